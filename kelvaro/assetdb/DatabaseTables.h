#pragma once
// The tables of the asset database as they live in memory and in
// `assets.tdx`: the records with their indexes, the two KUID remap tables,
// the settings and per-author containers, the builds and kept values, the
// archive record list, and the sections kept for the download-service
// client. The operations that find, add, refresh and scan records are built
// on this data; the file form is DatabaseFile.h.
//
// Callers hold the database guard: read access for lookups, write access
// for changes.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/KUID.h"
#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/KUIDRemapTable.h"
#include "vokbase/BulkMemory.h"
#include "kelvaro/support/KUIDHashTable.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <atomic>
#include <cstdint>
#include <vector>

class TStream;
namespace Vok {
class Rand;
}

// The program's own build; also the writer build of a fresh database.
constexpr uint32_t kProgramBuild = 38807;

// Dirty bits of the database.
constexpr uint32_t kDirtyRecords = 0x01;
constexpr uint32_t kDirtyDependencyStates = 0x02;
constexpr uint32_t kDirtyRevalidation = 0x10;
constexpr uint32_t kDirtyPerAuthor = 0x20;
constexpr uint32_t kDirtyLatestBuild = 0x80;
// Whether the database holds changes to save: dependency states computed
// for a display alone (kDirtyDependencyStates) do not call for a save of
// the whole file; they stay in memory and are written with the next save.
bool DatabaseNeedsSave();
// Notification flags raised by a load.
constexpr uint32_t kNotifyRevalidation = 0x10;
constexpr uint32_t kNotifySettingsReplaced = 0x40;
constexpr uint32_t kNotifyOlderWriter = 0x80;
// The change that the database log reports.
constexpr uint32_t kChangeLog = 256;

// An asset archive and the KUIDs of the assets it holds. This program keeps
// the records as read and writes them back for the programs that made them.
struct ArchiveRecord {
    uint8_t flag0 = 0;
    bool storedFlag = false;
    bool present = false;
    KUIDList kuids;
    int32_t storedNumber = 0;
    Vok::String path;
    Vok::String name;
    int32_t identifier = 0; // drawn at construction, replaced on load
    int32_t extra[3] = {0, 0, 0};
    ArchiveRecord();
};

// A list of record pointers.
using RecordList = Vok::BulkArray<QADAssetRecord *>;

struct QADDatabase {
    QADDatabase() = default;
    QADDatabase(const QADDatabase &) = delete;
    QADDatabase &operator=(const QADDatabase &) = delete;

    // Owns the records; lookup by KUID.
    KUIDAssetTable<QADAssetRecord, &QADAssetRecord::kuid> assets;
    KUIDRemapTable obsoleteLinks; // table B
    KUIDRemapTable resolution;    // table A
    // Every record in insertion order (the file's record order), and every
    // record sorted by display name (read through SortedAssetList: the
    // sort that a load or SortAssetList asks for is made there). Large
    // arrays of a load: in huge pages (BulkMemory).
    RecordList assetList;
    RecordList sortedList;
    // The records at the sorted list's front that are still to be put in
    // name order (SortAssetList); records appended since stay after them.
    std::atomic<size_t> unsortedRecords{0};
    uint64_t keptValueB = 0;
    bool revalidate = false;
    Vok::PString settingText1;
    Vok::PString settingText2;
    bool settingFlag1 = false;
    bool settingFlag2 = false; // read by the texture conversion
    uint32_t latestBuild = kProgramBuild;
    uint32_t writerBuild = kProgramBuild;
    uint64_t keptValueA = 0;
    ACSChunkRef settings;
    bool settingsLoaded = false;
    ACSChunkRef perAuthor;
    // Field kept for another component: a u32 and an f32.
    uint32_t keptInt = 0;
    float keptFloat = 0.0f;

    std::vector<ArchiveRecord *> archiveRecords;

    // The user-name cache section, kept byte for byte (eight zero bytes
    // when empty), and the download-service client state section.
    std::vector<uint8_t> userNameCache;
    std::vector<uint8_t> downloadState;

    std::atomic<uint32_t> dirty{0};
    std::atomic<uint32_t> pendingChanges{0};
    std::atomic<uint32_t> pendingNotifications{0};
    // Starts at 1, so that a record never checked (stamp 0) is not current.
    std::atomic<int32_t> changeCounter{1};
    std::atomic<uint64_t> lastActivity{0};
};

QADDatabase &GetDatabase();
// The database's random generator (seeds, identifiers).
Vok::Rand &DatabaseRand();

// The record of the KUID, or null.
QADAssetRecord *FindRecord(const KUID &kuid);
// The KUID that table A gives; unmapped KUIDs and the NULL KUID come back
// unchanged.
KUID ResolveKUID(const KUID &kuid);
// The record at index n of the asset list, or null.
QADAssetRecord *GetRecordAt(size_t n);

// Takes a record read from the file into the tables: appended to the
// asset list, the table and the sorted list. A KUID already present is
// merged into the record there (MergeLocations); false on a conflict, with
// the record deleted. The tables take the record. With knownNew the caller
// vouches that the KUID is not in the table yet (the lookup is skipped).
bool InsertLoadedRecord(QADAssetRecord *record, bool knownNew = false);
// The merge InsertLoadedRecord makes of a record whose KUID the tables
// hold already, in known: false on a conflict. The record is deleted.
bool MergeLoadedRecord(QADAssetRecord *known, QADAssetRecord *record);
// Sorts the sorted list by display name (AsciiCompareIgnoreCase); records
// of equal names keep their order in the list (after a load: the file's).
// The sort is made when the list is next read, through SortedAssetList:
// most commands never read it. The order is the same as a sort made here:
// records appended meanwhile stay after the ones the sort covers, and
// records removed meanwhile leave the others' order as it would be.
void SortAssetList();
// The sorted list, first put in the order SortAssetList asked for. Callers
// hold the database guard (read access is enough: one sort is made at a
// time, and the list is not changed again under read access).
const RecordList &SortedAssetList();
// Empties every table: records, both remap tables, the lists, the
// dependency table, the user-name cache, the archive records, the log, the
// settings and per-author containers; clears the dirty bits and the
// revalidation flag.
void ClearTables();

// ORs the bits into the dirty word and the pending changes and records the
// time of the last activity. When kDirtyRecords is newly set, the hook for
// retiring the saved database file runs.
void MarkDatabaseChanged(uint32_t bits);
// Raises notification flags without marking anything dirty.
void RaiseNotifications(uint32_t bits);
// Records the time of the last activity.
void TouchDatabase();
// The action run when the records are first marked changed after a save
// (moving `assets.tdx` aside). Unset, nothing runs.
void SetRecordsChangedHook(void (*hook)());

// The hook that receives change bits (the database log reports 256 there).
// Unset, nothing happens.
void SetDatabaseChangeHook(void (*hook)(uint32_t));
void CallDatabaseChangeHook(uint32_t bits);

// Archive record list.
bool ArchiveRecordListContains(const QADAssetRecord &record);
void ClearArchiveRecords();
void SaveArchiveRecords(TStream &stream);
// Clears, then reads; false (list cleared) for a wrong version, a wrong
// end tag, a path of 260 bytes or more, or a short stream.
bool LoadArchiveRecords(TStream &stream);
constexpr uint32_t kArchiveRecordEndTag = 0x41494E65;

// The user-name cache section: u32 0, u32 count, per entry a string with
// its length and two i32. Read only to find its end and kept as read.
void SaveUserNameCache(TStream &stream);
bool LoadUserNameCache(TStream &stream);
void ClearUserNameCache();
// The download-service client state: u32 version 1, a string, u64, u32 URL
// count, each URL a string with its length. Another version fails.
void WriteDownloadState(TStream &stream);
bool ReadDownloadState(TStream &stream);

// The network client's own forms of the two sections above and the
// caches the database clears with its tables. Set by the program at
// start-up; unset, the sections are kept as read and written back as they
// were.
struct NetworkSectionHooks {
    void (*saveUserNames)(TStream &stream);
    bool (*loadUserNames)(TStream &stream);
    void (*clearUserNames)();
    void (*writeClientState)(TStream &stream);
    bool (*readClientState)(TStream &stream);
    // Thumbnail and description caches.
    void (*clearLookups)();
};
void SetNetworkSectionHooks(const NetworkSectionHooks *hooks);

// The hook through which a record's dependencies are collected from its
// configuration (the front end's collector). Unset, a record's
// dependencies cannot be told and its dependency caches stay invalid.
using DependencyCollector = bool (*)(const QADAssetRecord &record, KUIDList &out);
void SetDependencyCollector(DependencyCollector collector);
DependencyCollector GetDependencyCollector();
