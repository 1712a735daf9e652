#include "kelvaro/assetdb/QADDatabase.h"

#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "vokbase/Exception.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

struct DatabaseState {
    std::mutex lock;
    bool attached = false;
    bool patcher = false;
    std::string databasePath;
    std::string clientName;
    bool open = false;
    QADOpenParams params;
    Vok::File::Path userDataRoot;
};

DatabaseState &State() {
    static DatabaseState *state = new DatabaseState(); // lives to the end of the process
    return *state;
}

// What a change that the database cannot make says: into the log when
// there is one, else as one line on the error stream.
void ReportUnavailable(ResultsLog *log, const char *text) {
    if (log) {
        log->AddMessage(3, MorvexPropertyRef(), Vok::PString(text));
    } else {
        std::fprintf(stderr, "- %s\n", text);
        std::fflush(stderr);
    }
}

} // namespace

// ---------------------------------------------------------------------------

bool IPCAttach(const char *databasePath, bool patcher) {
    if (!databasePath) return false;
    const size_t length = std::strlen(databasePath);
    static const char kName[] = "assets.tdx";
    const size_t nameLength = sizeof kName - 1;
    if (length < nameLength || strcasecmp(databasePath + length - nameLength, kName) != 0) return false;
    if (length > nameLength) {
        const char before = databasePath[length - nameLength - 1];
        if (before != '/' && before != '\\') return false;
    }
    Vok::File::Path folder(databasePath);
    folder.DelName();
    if (folder.Truncated() || (folder.Length() > 0 && Vok::File::Exists(folder.Text()).Failed())) return false;
    DatabaseState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.attached = true;
    s.patcher = patcher;
    s.databasePath = databasePath;
    return true;
}

bool IPCIsAttached() {
    DatabaseState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.attached;
}

bool IPCIsPatcher() {
    DatabaseState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.patcher;
}

void QADSetClientName(const char *name) {
    {
        DatabaseState &s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        s.clientName = name ? name : "";
    }
    QADSetMainThread();
}

const char *QADGetClientName() {
    return State().clientName.c_str();
}

void QADSetMainThread() {
    SetMainThread();
}

void SetUpUserDataFolders(const char *root) {
    if (!root || !*root) return;
    static const char *const kFolders[] = {
        "cache", "trash", "local", "editing", "settings",
        "cache/libraries", "cache/syslibs", "cache/bookmarks", "cache/sessions", "cache/water",
    };
    for (const char *name : kFolders) {
        Vok::File::Path path(root);
        if (!path.AddPath(name) || path.Truncated()) continue;
        Vok::File::Md(path.Text());
    }
}

void ReleaseUserDataFolders() {
    // The mount exists only once a library of scripts was opened.
    try {
        Vok::File::Subst("scripts", nullptr);
    } catch (const Vok::FileEx &) {
    }
}

// ---------------------------------------------------------------------------

bool QADOpenDatabase(const QADOpenParams &params) {
    const size_t length = strnlen(params.rootPath, sizeof params.rootPath);
    if (length == 0 || length >= sizeof params.rootPath) return false;
    SetContentRootPath(params.rootPath);
    DatabaseState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.params = params;
    s.open = true;
    return true;
}

void QADCloseDatabase() {
    DatabaseState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.open = false;
    s.params = QADOpenParams();
}

bool QADIsDatabaseOpen() {
    DatabaseState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.open;
}

void SetUserDataRoot(const char *root) {
    DatabaseState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.userDataRoot = root ? root : "";
}

Vok::File::Path GetUserDataRoot() {
    DatabaseState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.userDataRoot;
}

Vok::PString QADTryGetSetting(const char *, const char *) {
    return Vok::PString();
}

bool QADTrySetSetting(const char *, const char *, const char *, int) {
    ReportUnavailable(nullptr, "The asset database cannot store settings in this build.");
    return false;
}

// ---------------------------------------------------------------------------

bool QADAssetRef::GetFolder(const QADAssetRef &ref, Vok::PString &archiveName, Vok::File::Path &folder) {
    archiveName = Vok::PString();
    folder = "";
    (void)ref;
    return false;
}

QADAssetRef QADOpenAsset(const KUID &, bool, ResultsLog *) {
    return QADAssetRef();
}

QADAssetRef QADCreateAsset(const KUID &, int, const char *) {
    ReportUnavailable(nullptr, "The asset database cannot create assets in this build.");
    return QADAssetRef();
}

bool QADCommitAssetEdits(const QADAssetRef &, int, ResultsLog &log, bool &answer) {
    answer = false;
    ReportUnavailable(&log, "The asset database cannot commit assets in this build.");
    return false;
}

bool QADRevertAsset(QADAssetRef, int) {
    ReportUnavailable(nullptr, "The asset database cannot revert assets in this build.");
    return false;
}

bool QADDeleteAsset(const KUID &, int, int) {
    ReportUnavailable(nullptr, "The asset database cannot delete assets in this build.");
    return false;
}

KUID AllocateKUID() {
    ReportUnavailable(nullptr, "The asset database cannot allocate KUIDs in this build.");
    return KUID::Null();
}

bool QADGetAssetInfo(const KUID &, QADAssetState &state, int) {
    state = QADAssetState();
    return false;
}

bool QADIsDependencyFaulty(const KUID &, bool def) {
    return def;
}

bool QADIsAssetLocallyModified(const KUID &) {
    return false;
}

ACSChunkRef QADGetAssetConfig(const KUID &, int) {
    return ACSChunkRef();
}

Vok::PString QADGetAssetName(const KUID &) {
    return Vok::PString();
}

namespace {
QADValidationRunner g_validationRunner = nullptr;
} // namespace

void QADSetValidationRunner(QADValidationRunner runner) {
    g_validationRunner = runner;
}

bool QADValidateAsset(const Vok::PString &archiveName, const char *folder, ResultsLog &log) {
    if (!g_validationRunner) {
        ReportUnavailable(&log, "The asset database cannot validate assets in this build.");
        return false;
    }
    const int32_t errors = log.GetErrorCount();
    // "config.chump" when the asset has one, else "config.txt"; with
    // neither there is nothing to validate.
    const char *configFileName = nullptr;
    for (const char *name : {"config.chump", "config.txt"}) {
        Vok::File::Path path(folder);
        path.AddPath(name);
        const bool exists = archiveName.Length() ? FileExistsAt(RootedPath(archiveName, path.Text()))
                                                 : Vok::File::Exists(path.Text()).Succeeded();
        if (!path.Truncated() && exists) {
            configFileName = name;
            break;
        }
    }
    if (!configFileName) return false;
    g_validationRunner(archiveName, folder, configFileName, log);
    return log.GetErrorCount() == errors;
}

bool QADBackupKeywords(const char *, const char *, const char *) {
    ReportUnavailable(nullptr, "The asset database cannot back up keywords in this build.");
    return false;
}

bool QADImportKeywords(const char *, const char *, const char *) {
    ReportUnavailable(nullptr, "The asset database cannot import keywords in this build.");
    return false;
}

// ---------------------------------------------------------------------------

QADAssetSearch::QADAssetSearch() {
    for (uint8_t &selector : selectors) selector = 2;
}

QADAssetSearch::~QADAssetSearch() = default;

bool QADFindAssets(const QADAssetSearch &, KUIDList &out) {
    out.Clear();
    return false;
}

QADFilterElement::~QADFilterElement() = default;

void QADFilterAssets(const QADFilterElement &, KUIDList &out) {
    out.Clear();
}

// ---------------------------------------------------------------------------

QADTask::~QADTask() = default;

QADTaskThread::~QADTaskThread() = default;

void QADTaskThread::RunInline(QADTask *owner) {
    owner_ = owner;
    Run();
}

void QADTaskRepairDatabase::Run() {
    ReportUnavailable(owner_, "The asset database cannot be repaired in this build.");
}
