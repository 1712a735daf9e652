#include "kelvaro/assetdb/QADDatabase.h"

#include "kelvaro/assetdb/DatabaseGuard.h"

#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "vokbase/Exception.h"

#include "kelvaro/assetdb/DatabaseCore.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/SpecRegistry.h"

#include "contentdata/Stream.h"
#include "vokbase/DynamicBuffer.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

struct DatabaseState {
    std::mutex lock;
    std::string clientName;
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

// ---------------------------------------------------------------------------

Vok::PString QADTryGetSetting(const char *group, const char *key) {
    if (!group || !key) return Vok::PString();
    QADDatabaseGuard guard(false, 0);
    if (!guard.IsHeld()) return Vok::PString();
    return GetSetting(group, key);
}

bool QADTrySetSetting(const char *group, const char *key, const char *value, int guardFlags) {
    if (!group || !key) return false;
    QADDatabaseGuard guard(true, uint32_t(guardFlags));
    if (!guard.IsHeld()) return false;
    SetSetting(group, key, value);
    return true;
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
