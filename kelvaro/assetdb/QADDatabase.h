#pragma once
// The asset database as the content tool's front end uses it: attaching to
// the database of an install root, opening and closing it, looking assets
// up, changing them, searching and the long jobs.
//
// The database of a root is shared with the other processes that open it
// (see DatabaseGuard.h); it is loaded from "assets.tdx" and saved back
// safely, recovered from its cache copies or rebuilt by scanning the asset
// folders. The lookups below do not reach the records yet: every
// lookup finds nothing (every KUID is unknown, searches match
// nothing), and every operation that would change the database or the
// asset folders fails and says so, in the results log it is given, or on
// the error stream as a line beginning "- " when it has none. Nothing here
// reports a success that did not happen.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/KUID.h"
#include "kelvaro/support/ResultsLog.h"
#include "vokbase/File.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <cstdint>
#include <memory>
#include <vector>

// ---------------------------------------------------------------------------
// Attaching, client identity and the user-data folders

// Attaches to the ownership record of the database file databasePath (which
// must end in "assets.tdx", ignoring case) for this process; patcher marks
// the repair run of the patcher. False when the name is wrong or its folder
// does not exist.
bool IPCAttach(const char *databasePath, bool patcher);
bool IPCIsAttached();
bool IPCIsPatcher();

// Stores the client program's name and records the calling thread as the
// process's main thread (for the deferred-callback queue and the database).
void QADSetClientName(const char *name);
const char *QADGetClientName();
// Records the calling thread as the main thread.
void QADSetMainThread();

// Stores root as the user-data root (SetUserDataRoot), creates the folder
// tree under it: "cache", "trash", below "cache": "bookmarks", "libraries",
// "syslibs", "sessions", "water", then "local", "editing", "settings"
// (folders that cannot be made are skipped), acquires the user libraries
// "data", "video", "local", "trash", "editing", "cache" and "settings" of
// the root (mounted under those names while they are held), and maps the
// "scripts" and "libraries" folders of the root.
void SetUpUserDataFolders(const char *root);
// Releases the user libraries (closing every unused archive) and removes
// the "scripts" mount.
void ReleaseUserDataFolders();

// ---------------------------------------------------------------------------
// Open and close

struct QADOpenParams {
    // The user-data root: it holds "assets.tdx" and the user-data folders.
    char rootPath[260] = {0};
    // Receives the database's change bits (the database log reports 256).
    void (*notify)(int32_t) = nullptr;
    // When the database file cannot be loaded: recover it from the cache
    // copies, else rebuild it by scanning the asset folders. When false the
    // database stays empty.
    bool rebuildWhenUnreadable = true;
    bool startDownloadClient = true;
};

// Opens the database under the root: attaches to "assets.tdx" there (false
// when that fails), sets the content root (GetContentRootPath) and starts
// the database thread, which takes ownership (waiting for another process
// to hand it over) and loads the file, else recovers it, else rebuilds it
// (DatabaseOpen.h). Returns before the load is over: every guard waits for
// it. True when already open; false for an empty or over-long root.
bool QADOpenDatabase(const QADOpenParams &params);
// Writes the database to "cache/assets.tdx", then moves it over
// "assets.tdx"; hands ownership to a waiting process. False (the previous
// file kept, the database still dirty) when it cannot be written.
bool QADSaveDatabase();
// Stops the database thread, saves when dirty, empties the tables and
// leaves the shared ownership; nothing when not open.
void QADCloseDatabase();
bool QADIsDatabaseOpen();
// Stores the user-data root and reads the KUID counter of its
// "settings/kuid.txt".
void SetUserDataRoot(const char *root);
// The root; empty when none was set.
Vok::File::Path GetUserDataRoot();

// Settings: the value as a pooled string, null when the database cannot be
// locked or has no such setting. Storing fails here (no database file).
Vok::PString QADTryGetSetting(const char *group, const char *key);
bool QADTrySetSetting(const char *group, const char *key, const char *value, int guardFlags);

// ---------------------------------------------------------------------------
// Assets

// A reference to an opened asset; empty when the asset is unknown or could
// not be opened.
class QADAssetRef {
public:
    QADAssetRef() = default;
    bool IsEmpty() const { return !valid_; }
    const KUID &GetKUID() const { return kuid_; }

    // The asset's editing or installed folder (archiveName empty), or its
    // archive; false when the asset has no folder (always for an empty
    // reference).
    static bool GetFolder(const QADAssetRef &ref, Vok::PString &archiveName, Vok::File::Path &folder);

private:
    bool valid_ = false;
    KUID kuid_;
};

QADAssetRef QADOpenAsset(const KUID &kuid, bool forEdit, ResultsLog *log);
// A new asset with a "config.txt" (the NULL KUID asks for a new KUID).
QADAssetRef QADCreateAsset(const KUID &kuid, int flags, const char *name);
bool QADCommitAssetEdits(const QADAssetRef &ref, int flags, ResultsLog &log, bool &answer);
bool QADRevertAsset(QADAssetRef ref, int flags);
bool QADDeleteAsset(const KUID &kuid, int flags, int options);
// The next unused KUID of the user's base (kept in "settings/kuid.txt");
// the NULL KUID when none can be had or the counter cannot be written.
KUID AllocateKUID();

// The status of one asset.
struct QADAssetState {
    Vok::String displayName;
    Vok::String regions;
    // bit 0 up to date; bit 2 locally modified; bit 3 local (installed);
    // bit 4 built-in; bit 5 kept as stored; bit 6 offered by the download
    // service; bit 7 in an archive.
    uint8_t flags1 = 1;
    // bit 0 open for edit; bit 1 faulty; bit 2 has warnings; bit 3 missing
    // dependencies; bit 4 faulty dependencies; bit 5 depends on others;
    // bit 6 others depend on it; bit 7 edit permitted.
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

    static constexpr uint8_t kLocallyModified = 0x04;
    static constexpr uint8_t kLocal = 0x08;
    static constexpr uint8_t kOnDownloadService = 0x40;
    static constexpr uint8_t kInArchive = 0x80;
    static constexpr uint8_t kOpenForEdit = 0x01;
};

// False when the database does not know the KUID.
bool QADGetAssetInfo(const KUID &kuid, QADAssetState &state, int parts);
bool QADIsDependencyFaulty(const KUID &kuid, bool def);
bool QADIsAssetLocallyModified(const KUID &kuid);
// The asset's configuration, or an empty handle.
ACSChunkRef QADGetAssetConfig(const KUID &kuid, int flags = 0);
Vok::PString QADGetAssetName(const KUID &kuid);

// Validates the asset's configuration; true when the log's error count did
// not grow.
bool QADValidateAsset(const Vok::PString &archiveName, const char *folder, ResultsLog &log);

// The validation engine lives above the database and hands it its run
// here while it exists: the run validates the asset in folder (archive name
// or empty) whose configuration file is configFileName, adding its findings
// to log. Null removes it; QADValidateAsset then fails and says so.
using QADValidationRunner = void (*)(const Vok::PString &archiveName, const char *folder,
                                     const char *configFileName, ResultsLog &log);
void QADSetValidationRunner(QADValidationRunner runner);

bool QADBackupKeywords(const char *folder, const char *fileName, const char *extension);
bool QADImportKeywords(const char *folder, const char *fileName, const char *extension);

// ---------------------------------------------------------------------------
// Search and filters

// Search criteria. A tri-state selector 0 requires the property, 1 requires
// its absence, 2 accepts either. Selector 0: a local copy (installed folder,
// archive or editing folder); selector 1: an installed or editing folder;
// selector 8: locally enabled.
struct QADAssetSearch {
    QADAssetSearch();
    ~QADAssetSearch();

    uint8_t selectors[16];
    int64_t timeRange1[2] = {0, 0};
    int64_t timeRange2[2] = {0, 0};
    int32_t rangeValue = 0;
    int32_t limit = -1;
    int32_t value1 = 1;
    int32_t value2 = 1;
    void *reserved = nullptr;
    Vok::PString text1;
    Vok::PString categoryPattern; // upper-case
    Vok::PString text3;
    Vok::PString text4;
    Vok::PString text5;
    int32_t buildMode = 2;
    float buildThreshold = 0.0f;
    void *reserved2 = nullptr;
    KUID kuid;
    KUIDList list;
};

// The KUIDs of the assets that satisfy the search; false when none does.
bool QADFindAssets(const QADAssetSearch &search, KUIDList &out);

class QADFilterElement {
public:
    virtual ~QADFilterElement();
    void SetNegated(bool negated) { negated_ = negated; }
    bool IsNegated() const { return negated_; }

private:
    bool negated_ = false;
};

// A flag of the asset record: 0 local, 3 locally available, 5 obsolete,
// 16 listing privilege.
class QADFilterElementBool : public QADFilterElement {
public:
    explicit QADFilterElementBool(int flag) : flag_(flag) {}
    int Flag() const { return flag_; }

private:
    int flag_;
};

// A text field (1: category list) holding a value.
class QADFilterElementString : public QADFilterElement {
public:
    QADFilterElementString(int field, const char *value) : field_(field), value_(value) {}
    int Field() const { return field_; }
    const Vok::PString &Value() const { return value_; }

private:
    int field_;
    Vok::PString value_;
};

// All of its elements must match; an empty group matches unless negated.
class QADFilterElementGroup : public QADFilterElement {
public:
    // The group owns what it is given.
    void Add(std::unique_ptr<QADFilterElement> element) { elements_.push_back(std::move(element)); }
    size_t Count() const { return elements_.size(); }

private:
    std::vector<std::unique_ptr<QADFilterElement>> elements_;
};

// Every asset that the element matches.
void QADFilterAssets(const QADFilterElement &element, KUIDList &out);

// ---------------------------------------------------------------------------
// Tasks

// A long database job's messages (it is a results log) and its cancel
// request.
class QADTask : public ResultsLog {
public:
    QADTask() = default;
    ~QADTask() override;
    bool cancelRequested = false;
    bool running = false;
};

// The job itself; RunInline runs it on the calling thread.
class QADTaskThread {
public:
    QADTaskThread() = default;
    virtual ~QADTaskThread();
    void RunInline(QADTask *owner);

protected:
    virtual void Run() {}
    QADTask *owner_ = nullptr;
};

// Rebuilds the database's picture of the asset folders. mode: 0 normal,
// 1 extended, 2 patcher.
class QADTaskRepairDatabase : public QADTaskThread {
public:
    explicit QADTaskRepairDatabase(int32_t mode) : mode_(mode) {}
    int32_t GetMode() const { return mode_; }

protected:
    void Run() override;

private:
    int32_t mode_;
};
