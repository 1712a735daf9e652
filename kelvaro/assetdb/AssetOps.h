#pragma once
// Operations on single assets: open read-only or for editing, create,
// commit the edits into the asset's local copy, revert them, delete an
// asset's local files, and what the database knows of an asset.
//
// An asset's files can lie in three places: the editing folder (under
// "editing"), the local folder (under "local/hash-XX") and the installed
// location (a library and a path inside it). Every operation takes the
// database guard for its whole run: a write guard for those that change
// records, a read guard for the others.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/KUID.h"
#include "kelvaro/support/ResultsLog.h"
#include "vokbase/File.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <vector>

class QADAssetRecord;

// A reference to an opened asset. It names the asset by its KUID and looks
// the record up under the guard each time it is used, so that it never
// points at a record that a reload of the database has replaced.
class QADAssetRef {
public:
    QADAssetRef() = default;
    QADAssetRef(const KUID &kuid, bool forEdit) : valid_(true), forEdit_(forEdit), kuid_(kuid) {}
    bool IsEmpty() const { return !valid_; }
    bool IsValid() const { return valid_; }
    bool IsForEdit() const { return valid_ && forEdit_; }
    // The asset's KUID; the NULL KUID for an empty reference.
    KUID GetKUID() const { return valid_ ? kuid_ : KUID::Null(); }

    // A reference opened for edit: the content root joined with the
    // editing folder. Otherwise the content root joined with the local
    // folder when one is set, else the installed location: the library's
    // folder on disk joined with the installed path (archiveName empty), or,
    // for a library kept as a ".vka" archive, its name and the path inside.
    // False with an empty path when the location is not set.
    static bool GetFolder(const QADAssetRef &ref, Vok::PString &archiveName, Vok::File::Path &folder);

private:
    bool valid_ = false;
    bool forEdit_ = false;
    KUID kuid_ = KUID::Null();
};

// Commit flags.
constexpr uint32_t kCommitKeepEditing = 1;
constexpr uint32_t kCommitConvertLocal = 2;
constexpr uint32_t kCommitSkipNameCheck = 4;
constexpr uint32_t kCommitNoCompression = 8;

QADAssetRef QADOpenAsset(const KUID &kuid, bool forEdit, ResultsLog *log);
// A new asset open for edit with an empty editing folder; the NULL KUID asks
// for a new KUID; with writeConfig a "config.txt" holding "kuid" and
// "kind" "unknown" is written there.
QADAssetRef QADCreateAsset(const KUID &kuid, bool writeConfig, const char *name);
bool QADCommitAssetEdits(const QADAssetRef &ref, uint32_t flags, ResultsLog *log, bool &editingLeftBehind);
inline bool QADCommitAssetEdits(const QADAssetRef &ref, uint32_t flags, ResultsLog &log, bool &left) {
    return QADCommitAssetEdits(ref, flags, &log, left);
}
bool QADRevertAsset(QADAssetRef ref, ResultsLog *log);
// Why this thread's last QADOpenAsset for edit (or QADCreateAsset) could not
// make an editing folder, for callers that passed no log; empty when it gave
// no reason.
const std::string &QADLastOpenFailure();
bool QADDeleteAsset(const KUID &kuid, bool removeRecord, ResultsLog *log);
// An asset installed into its folder without a commit: drops locations that
// vanished and, when its files changed, fills the record again from its
// configuration (kind, category, name, dependencies). False for an unknown
// KUID or when the check reports failure.
bool QADCheckAssetLocations(const KUID &kuid);
// Closes an edit that a failed command opened: the editing folder goes,
// the record stays (even one that has no other folder).
bool QADUndoOpenForEdit(const KUID &kuid);

// While one lives, this thread's QADCommitAssetEdits prepares each commit
// (the new content built beside the local folder, the editing folder held
// aside, the record changed in memory) and returns true without saving or
// reporting; Save() records all of them in one save, then puts each new
// content in its place. A batch that ends unsaved (or whose save fails)
// puts every prepared commit back. A process killed at any point leaves,
// after the next start, every commit of the batch done or none.
class QADCommitBatch {
public:
    struct Pending;
    QADCommitBatch();
    ~QADCommitBatch();
    QADCommitBatch(const QADCommitBatch &) = delete;
    QADCommitBatch &operator=(const QADCommitBatch &) = delete;
    // False when the save failed: nothing was committed.
    bool Save();
    // Puts every prepared commit back (nothing committed).
    void Abandon();
    // Each prepared commit's asset and the modified time its saved record
    // will carry.
    std::vector<std::pair<KUID, uint64_t>> Prepared() const;

private:
    friend bool QADCommitAssetEdits(const QADAssetRef &, uint32_t, ResultsLog *, bool &);
    std::vector<std::shared_ptr<Pending>> pending_;
    QADCommitBatch *previous_;
    bool saved_ = false;
};

// The deepest a configuration may nest containers. A content package holds
// an asset's configuration two levels down ("assets", then the asset's
// entry), and no tag file holds more than kMaxTagDepth levels: a deeper
// configuration could be edited and committed but never packaged whole.
// Every command that reads or writes a configuration refuses a deeper one.
constexpr int kMaxConfigDepth = kMaxTagDepth - 2;
// How many levels of containers nest below the root (0: values only); at
// most kMaxTagDepth + 1.
int TagNestingDepth(const ACSChunkRef &root);
// When the configuration read from folder (cutsBefore: TagDepthCuts()
// before the read) nests deeper than kMaxConfigDepth, or lost containers
// when it was read: the refusal's text, which ends with "so " and what was
// not done ("the asset <kuid> was not committed."). Empty when it fits.
std::string ConfigDepthRefusal(const ACSChunkRef &config, uint32_t cutsBefore, const char *folder,
                               const std::string &outcome);

// While one lives, the asset services this thread calls are steps of one
// operation (an install): the editing folders they make keep kelvaro's
// marker, naming the operation, until the scope ends; it then saves the
// database and drops the markers. A process killed before that is undone
// by the next start as a whole. A scope opened inside another is a step of
// the outer one: its folders keep their markers until the outer scope ends.
class QADOperationScope {
public:
    explicit QADOperationScope(const char *operation);
    ~QADOperationScope();
    QADOperationScope(const QADOperationScope &) = delete;
    QADOperationScope &operator=(const QADOperationScope &) = delete;

private:
    const char *previous_;
    std::vector<std::string> *previousFolders_;
    std::vector<std::string> folders_;
};
// Sets both the installed and the modified time of the record; false for
// an unknown KUID.
bool QADSetAssetTimes(const KUID &kuid, uint64_t time);

// The status of one asset.
struct QADAssetState {
    Vok::String displayName;
    Vok::String regions;
    // bit 0 up to date; bit 2 locally modified; bit 3 local; bit 4
    // built-in; bit 5 kept installed; bit 6 offered by the download
    // service; bit 7 in an archive.
    uint8_t flags1 = 0;
    // bit 0 open for edit; bit 1 faulty; bit 2 has warnings; bit 3 missing
    // dependencies; bit 4 faulty dependencies; bits 5, 6 the links; bit 7
    // edit permitted.
    uint8_t flags2 = 0;
    uint8_t flags3 = 0; // bit 0 commit permitted; bit 1 listing privilege
    int32_t userId = 0;
    Vok::String eras;
    int32_t size = -1;
    const char *categoryText = nullptr;
    Vok::String categories;
    uint8_t flags4 = 0;
    uint8_t rating = 255;
    float build = 0.0f;
    uint64_t installedTime = 0;
    uint64_t modifiedTime = 0;
    bool valid = false;

    static constexpr uint8_t kUpToDate = 0x01;
    static constexpr uint8_t kLocallyModified = 0x04;
    static constexpr uint8_t kLocal = 0x08;
    static constexpr uint8_t kBuiltIn = 0x10;
    static constexpr uint8_t kOnDownloadService = 0x40;
    static constexpr uint8_t kInArchive = 0x80;
    static constexpr uint8_t kOpenForEdit = 0x01;
    static constexpr uint8_t kFaulty = 0x02;
    static constexpr uint8_t kMissingDependencies = 0x08;
};

// Option bits of QADGetAssetInfo.
constexpr int kInfoName = 1;
constexpr int kInfoCategoryText = 2;
constexpr int kInfoTexts = 4;
constexpr int kInfoDependencyStates = 8;
constexpr int kInfoArchive = 0x10;

// False when the database does not know the KUID.
bool QADGetAssetInfo(const KUID &kuid, QADAssetState &state, int options);
// The asset's configuration (a registered specification's first), or an
// empty handle.
ACSChunkRef QADGetAssetConfig(const KUID &kuid, int flags = 0);
Vok::PString QADGetAssetName(const KUID &kuid);
Vok::String QADGetAssetRegions(const KUID &kuid);
Vok::String QADGetAssetEras(const KUID &kuid);
bool QADIsAssetFaulty(const KUID &kuid);
bool QADCheckMissingDependencies(const KUID &kuid, bool def);
bool QADIsFaultyOrHasFaultyDependencies(const KUID &kuid);
// The default for an unknown KUID, else its missing-dependency state.
bool QADIsDependencyFaulty(const KUID &kuid, bool def);
// Known, installed path or editing folder set, and the files changed since
// the stored checksum was taken.
bool QADIsAssetLocallyModified(const KUID &kuid);
bool QADGetLinkedKUIDs(const KUID &kuid, KUIDList &out);
bool QADGetAssetDependencies(const KUID &kuid, KUIDList &out);
bool QADGetRelatedKUIDs(const KUID &kuid, KUIDList &out);

// ---------------------------------------------------------------------------
// Places of a record's files (the database core, DatabaseCore.h, does the
// rest). Callers hold the guard.

// Place of a record's location on disk or in a library archive.
struct AssetLocation {
    Vok::PString archive;  // a mounted ".vka" library, else empty
    Vok::File::Path path;  // inside the archive, else absolute
};
// The installed location of the record in that form; false when unset.
bool InstalledLocationOf(const QADAssetRecord &record, AssetLocation &out);
// The folder's configuration: "config.chump", else "config.txt".
ACSChunkRef LoadFolderConfig(const AssetLocation &where);
