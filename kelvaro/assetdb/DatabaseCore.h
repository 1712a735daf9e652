#pragma once
// The operations of the database core on its tables: adding, refreshing,
// checking and removing records, the scans of the library folders that
// discover assets, new records, the configuration cache and the settings.
//
// Callers hold the database guard (DatabaseGuard.h): read access for
// lookups, write access for changes. The scans take the write guard
// themselves for each asset they add.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/KUID.h"
#include "kelvaro/assetdb/AssetRecord.h"
#include "vokbase/File.h"
#include "vokbase/PString.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_set>

// Location keys of known asset folders ("local:hash-XX/name",
// "editing:name", "<library>:<installed path>").
using QADPathSet = std::unordered_set<std::string>;

// Kinds of AddAssetFromFolder and ScanFolder.
constexpr int kScanLibrary = 0; // a library folder (installed, or local-folder form in "local")
constexpr int kScanLocal = 1;   // a local folder
constexpr int kScanEditing = 2; // an editing folder

// The record's location keys, appended to out.
void AppendLocationKeys(const QADAssetRecord &record, QADPathSet &out);

// Adds a copy of the record (AddToTable): false for a NULL KUID. A known
// KUID gives the result of merging the record's locations into the
// existing one (false on a conflict, nothing changed); otherwise the copy
// is appended to the tables and refreshed in full.
bool AddRecord(const QADAssetRecord &record);
// Removes the record of the KUID with its links; an unknown KUID does
// nothing.
void RemoveRecord(const KUID &kuid);
// Removes every link of the remap tables that points at the KUID and
// appends the sources of those links to sources (the caller refreshes
// them).
void RemoveKuidLinks(const KUID &kuid, KUIDList &sources);
// Enters the configuration's "obsolete-table" and the earlier versions of
// the asset's KUID into the remap tables.
void RegisterObsoletes(QADAssetRecord &record, const ACSChunkRef &config);
// Re-reads the asset from its folder (full), then invalidates its
// dependency caches and those of its dependents.
void RefreshRecord(QADAssetRecord &record, bool full);
// Drops locations gone from the disk and takes the asset in again when its
// files changed; false when it cannot be taken in.
bool CheckLocations(QADAssetRecord &record);

// The folder of the record's location that the configuration is read from:
// local folder, else installed location, else editing folder. library is
// the library (a mount name when it has an archive) or empty for a disk
// path; false when the record has no location.
bool GetRecordFolder(const QADAssetRecord &record, Vok::PString &library, Vok::File::Path &folder);
// "config.chump", else "config.txt" of the asset folder (inside the
// library's archive when library is not empty; folder is then relative to
// it). False when neither loads as a container.
bool LoadAssetConfig(const Vok::PString &library, const char *folder, ACSChunkRef &out);
bool LoadRecordConfig(const QADAssetRecord &record, ACSChunkRef &out);
// A checksum over the names, sizes and times of the asset's files (local
// folder, else installed location); 1 when the record has neither. Never
// 0 for a folder that exists.
int32_t ComputeFilesChecksum(const QADAssetRecord &record);
// The total size in bytes of the same files (inside the library's archive
// when it has one); -1 when the record has neither location or its folder
// cannot be read. Links are not followed.
int64_t ComputeFilesSize(const QADAssetRecord &record);

// What AddAssetFromFolder did.
enum class AddResult {
    Added,      // new, or merged into a known record
    Unreadable, // no readable configuration or a NULL KUID: the folder may go to trash
    Kept,       // a conflicting KUID or another refusal: the folder stays
};
// Takes in the asset folder folder of library (kind as above). library is
// "" for the editing folder, "local" for the local library.
AddResult AddAssetFromFolder(const char *folder, const Vok::PString &library, int kind);
// Adds every sub-folder of folder not yet in set; folders that hold no
// readable asset go to the "trash" folder of the root (deleted when they
// hold no file). cancel, when not null, stops the scan between entries.
void ScanFolder(QADPathSet &set, const Vok::PString &library, const char *folder, int kind,
                const std::atomic<bool> *cancel);
// Scans "hash-00" .. "hash-FF" of the library with kind 0.
void ScanHashFolders(const Vok::PString &library, QADPathSet &set, const std::atomic<bool> *cancel);
// Scans every top-level folder of the library's archive (or folder) with
// kind 0.
void ScanArchiveLibrary(QADPathSet &set, const Vok::PString &library, const std::atomic<bool> *cancel);
// Puts the location keys of every record into set.
void IndexLocations(QADPathSet &set);

// A new record for the KUID (the NULL KUID allocates one) named name ("New
// Asset" when empty); null when the KUID is known or none can be had.
QADAssetRecord *NewAssetRecord(const KUID &kuid, const char *name);
// The record's configuration through the one-entry cache.
ACSChunkRef GetAssetConfig(QADAssetRecord &record);
// Forgets the cached configuration (of record, or of any record when null).
void DropAssetConfigCache(const QADAssetRecord *record);

// Clears every table, then marks the settings loaded.
void ResetTables();
// Settings: string values in named groups; a changed value marks the
// database changed (0x20).
Vok::PString GetSetting(const char *group, const char *key);
void SetSetting(const char *group, const char *key, const char *value);
