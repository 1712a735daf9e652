// Opening, loading, recovering, rebuilding, saving and closing the asset
// database.
#include "kelvaro/assetdb/DatabaseOpen.h"

#include "contentdata/CallbackQueue.h"
#include "contentdata/Locks.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "contentdata/Stream.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/assetdb/AssetCopy.h"
#include "kelvaro/assetdb/DatabaseCore.h"
#include "kelvaro/assetdb/DatabaseFile.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "kelvaro/assetdb/QADLog.h"
#include "kelvaro/assetdb/SpecRegistry.h"
#include "vokbase/DynamicBuffer.h"
#include "vokbase/Thread.h"
#include "vokbase/platform/FileReplace.h"
#include "vokbase/platform/MessageQueue.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The database thread and whether its procedure has returned (told before
// the thread itself has ended, with a wake-up of the main thread's wait).
struct LoaderThread {
    std::atomic<bool> finished{false};
    Vok::Thread *thread = nullptr;
};

struct OpenState {
    std::recursive_mutex lock;
    bool open = false;
    QADOpenParams params;
    LoaderThread *loader = nullptr;
};

OpenState &O() {
    static OpenState *state = new OpenState(); // lives to the end of the process
    return *state;
}

std::string RootFile(const char *name) {
    std::string path = GetContentRootPath().Text();
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
}

bool Exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void NotifyHook(uint32_t bits) {
    void (*notify)(int32_t) = O().params.notify;
    if (notify) notify(int32_t(bits));
}

// Sets the revalidation flag, marking 0x10 when it changes.
void SetRevalidation() {
    QADDatabase &db = GetDatabase();
    if (db.revalidate) return;
    db.revalidate = true;
    MarkDatabaseChanged(kDirtyRevalidation);
}

unsigned int DatabaseThreadProc(void *argument) {
    {
        // The acquire loads the database (the generation or the first load).
        QADDatabaseGuard guard(true, 0);
    }
    // The main thread may wait for this in StopDatabaseThread.
    static_cast<LoaderThread *>(argument)->finished.store(true);
    WakeWaits();
    return 0;
}

// Under the open state's lock, with no database thread in the slot.
void StartLoaderLocked(OpenState &o) {
    auto *loader = new LoaderThread;
    loader->thread = new Vok::Thread(&DatabaseThreadProc, loader, true);
    o.loader = loader;
}

void RecordsChanged() { DeleteDatabaseFiles(); }
// The staging folders of processes that died, only while no other process
// is on the root (one that lives may be filling its own). The claims of
// file replacements prove by their own locks whether their writer still
// runs: a dead one's file goes whoever else is on the root.
void CleanUpAfterDeadProcesses(bool databaseKnown) {
    Vok::Platform::SettleReplaceClaims(Vok::Platform::ReplaceClaimFolder());
    if (IPCIsOnlyProcess()) RemoveStagingLeftovers(databaseKnown);
}

} // namespace

// ---------------------------------------------------------------------------

bool QADOpenDatabase(const QADOpenParams &params) {
    OpenState &o = O();
    std::lock_guard<std::recursive_mutex> hold(o.lock);
    if (o.open) return true;
    const size_t length = strnlen(params.rootPath, sizeof params.rootPath);
    if (length == 0 || length >= sizeof params.rootPath) return false;
    Vok::File::Path root(params.rootPath);
    root.DelSlash();
    std::string file = root.Text();
    if (file.empty() || file.back() != '/') file += '/';
    file += "assets.tdx";
    if (!IPCAttach(file.c_str(), false)) return false;
    IPCEndWaits(false);
    SetContentRootPath(root.Text());
    // A replaced file's claim lies in the root, where every start settles
    // the claims of replacements that died.
    Vok::Platform::SetReplaceClaimFolder(root.Text());
    o.params = params;
    o.open = true;
    SetDatabaseChangeHook(&NotifyHook);
    SetRecordsChangedHook(&RecordsChanged);
    QADSetReloadHooks(&QADReloadDatabase, &StartDatabaseThread);
    QADCreateSpecRegistry();
    QADLog::Instance().Restart();
    QADRequireLoad(true);
    QADSetDatabaseOpenFlag(true);
    StartLoaderLocked(o);
    return true;
}

void StartDatabaseThread() {
    OpenState &o = O();
    std::lock_guard<std::recursive_mutex> hold(o.lock);
    if (!o.open) return;
    if (o.loader && !o.loader->thread->IsDone()) return;
    StopDatabaseThread();
    StartLoaderLocked(o);
}

void StopDatabaseThread() {
    LoaderThread *loader;
    {
        OpenState &o = O();
        std::lock_guard<std::recursive_mutex> hold(o.lock);
        loader = o.loader;
        o.loader = nullptr;
    }
    if (!loader) return;
    Vok::Thread *thread = loader->thread;
    // The loader may wait for calls it posted to the main thread: the main
    // thread runs them as they come while it waits (at most 10 ms between
    // looks at the thread; a post or the loader's end wakes it at once).
    if (IsMainThread())
        CXCallbackQueue::RunExistingUntil([&] { return loader->finished.load() || thread->End(0); }, 0, 10);
    thread->Terminate();
    delete thread;
    delete loader;
}

void QADReloadDatabase() {
    QADDatabaseGuard guard(true, 0);
    DropAssetConfigCache(nullptr);
    ClearTables();
    LoadOrRebuildDatabase();
}

int32_t LoadOrRebuildDatabase() {
    QADDatabaseGuard guard(true, 0);
    if (LoadDatabaseFile(RootFile("assets.tdx").c_str())) {
        CleanUpAfterDeadProcesses(true);
        return 0;
    }
    SetRevalidation();
    if (!O().params.rebuildWhenUnreadable) return 0;
    if (!RecoverDatabase()) {
        CleanUpAfterDeadProcesses(false);
        RebuildDatabase();
    }
    return 0;
}

bool RecoverDatabase() {
    const std::string temp = RootFile("cache/assets.tdx");
    const std::string backup = RootFile("cache/assets.bku");
    if (LoadDatabaseFile(temp.c_str())) {
        SetRevalidation();
        ::unlink(backup.c_str());
        ::rename(temp.c_str(), backup.c_str());
        MorvexLogError("QADDatabase::RecoverDatabase> recovered the database from '%s'\n", temp.c_str());
    } else if (LoadDatabaseFile(backup.c_str())) {
        SetRevalidation();
        MorvexLogError("QADDatabase::RecoverDatabase> recovered the database from '%s'\n", backup.c_str());
    } else {
        SetRevalidation();
        return false;
    }
    CleanUpAfterDeadProcesses(true);
    QADPathSet set;
    IndexLocations(set);
    ScanFolder(set, Vok::PString(), "editing", kScanEditing, nullptr);
    {
        QADDatabaseGuard guard(true, 0);
        SortAssetList();
        MarkDatabaseChanged(kDirtyRecords);
    }
    QADThread_WriteDatabaseLocal();
    return true;
}

void RebuildDatabase() {
    {
        QADDatabaseGuard guard(true, 0);
        ResetTables();
    }
    QADPathSet set;
    for (const char *library : {"base", "builtin/1", "builtin/2", "builtin/3", "builtin/4"})
        ScanArchiveLibrary(set, Vok::PString(library), nullptr);
    ScanHashFolders(Vok::PString("local"), set, nullptr);
    ScanFolder(set, Vok::PString(), "editing", kScanEditing, nullptr);
    QADDatabaseGuard guard(true, 0);
    SortAssetList();
    SetRevalidation();
    MarkDatabaseChanged(kDirtyRecords);
}

bool HasFreeDiskSpace(const char *folder) {
    struct statvfs st;
    if (!folder || ::statvfs(folder, &st) != 0) return false;
    return uint64_t(st.f_bavail) * uint64_t(st.f_frsize) >= 52428800ULL;
}

bool QADThread_WriteDatabaseLocal() { return WriteDatabaseLocal(true); }

bool QADSaveDatabaseKeepingOwnership() { return WriteDatabaseLocal(false); }

bool WriteDatabaseLocal(bool mayHandOver) {
    if (!QADGetDatabaseOpenFlag()) return false;
    const bool handOver = mayHandOver && IPCRequesterWaiting();
    QADDatabaseGuard guard(handOver || !mayHandOver, 0);
    if (!guard.IsHeld()) return false;
    QADDatabase &db = GetDatabase();
    const uint32_t dirty = db.dirty.exchange(0);
    const std::string root = GetContentRootPath().Text();
    const std::string target = RootFile("assets.tdx");
    const std::string temp = RootFile("cache/assets.tdx");
    Vok::File::Md(RootFile("cache").c_str());
    // A copy left by a save that died: this process owns the database and
    // holds it whole, so the copy is replaced.
    ::unlink(temp.c_str());
    // The file is written as it is made, a block at a time (a copy of the
    // whole file in memory would cost a page fault per 4 KB). Every failure
    // of the disk (a full disk, a file-size limit) is seen by those writes.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0 && WriteDatabaseToDescriptor(fd);
    if (fd >= 0) {
        if (ok && ::fsync(fd) != 0) ok = false;
        if (::close(fd) != 0) ok = false;
    }
    auto fail = [&] {
        // Dirty again; the saved file stays where it is.
        db.dirty.fetch_or(dirty | kDirtyRecords);
        return false;
    };
    if (!ok) {
        MorvexLogError("QADThread_WriteDatabaseLocal> gQadAssetIndex.WriteDatabase(\"%s\" failed\n", temp.c_str());
        ::unlink(temp.c_str());
        if (!HasFreeDiskSpace(RootFile("cache").c_str()))
            Vok::Platform::MessageQueue::Post(QADGetMainThreadId(), kDiskFullMessage, 0, 0);
        return fail();
    }
    // rename(2) replaces assets.tdx in one step: there is never an instant
    // without a database file.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        MorvexLogError("QADThread_WriteDatabaseLocal> Rename(\"%s\", \"%s\") failed\n", temp.c_str(), target.c_str());
        return fail();
    }
    const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    IPCBumpGeneration();
    if (handOver) IPCReleaseOwnership();
    return true;
}

bool QADSaveDatabase() { return QADThread_WriteDatabaseLocal(); }

void QADHandOverWhenAsked() {
    // Nothing unsaved: the file is what this process holds, so another
    // process that waits may take the database at once.
    // A process that never got the database has nothing to hand over, and
    // its loader may still be queued for it: taking the guard would wait.
    if (!QADGetDatabaseOpenFlag() || DatabaseNeedsSave() || !IPCIsOwner()) return;
    QADDatabaseGuard guard(true, 0);
    if (guard.IsHeld() && !DatabaseNeedsSave() && IPCRequesterWaiting()) IPCReleaseOwnership();
}

bool DeleteDatabaseFiles() {
    const std::string file = RootFile("assets.tdx");
    if (!Exists(file)) return true;
    ::unlink(RootFile("cache/assets.tdx").c_str());
    ::unlink(RootFile("cache/assets.bku").c_str());
    Vok::File::Md(RootFile("cache").c_str());
    return ::rename(file.c_str(), RootFile("cache/assets.bku").c_str()) == 0;
}

void QADCloseDatabase() {
    OpenState &o = O();
    {
        std::lock_guard<std::recursive_mutex> hold(o.lock);
        if (!o.open) return;
    }
    // A loader still waiting for another process to give the database up
    // stops waiting: this process never had the database, so it changed
    // nothing in it, and its exit does not wait for the other's command.
    IPCEndWaits(true);
    StopDatabaseThread();
    // Open log entries are closed and kept, the log trimmed at once (before
    // the save, which stores it); later changes to it are ignored.
    QADLog &log = QADLog::Instance();
    log.Shutdown();
    log.JoinTrimThread();
    if (QADGetDatabaseOpenFlag() && DatabaseNeedsSave()) QADThread_WriteDatabaseLocal();
    std::lock_guard<std::recursive_mutex> hold(o.lock);
    QADSetDatabaseOpenFlag(false);
    QADDestroySpecRegistry();
    DropAssetConfigCache(nullptr);
    ClearTables();
    FlushAssetArchives();
    QADRequireLoad(false);
    QADSetReloadHooks(nullptr, nullptr);
    SetRecordsChangedHook(nullptr);
    SetDatabaseChangeHook(nullptr);
    o.open = false;
    o.params = QADOpenParams();
    IPCDetach();
}

bool QADIsDatabaseOpen() {
    OpenState &o = O();
    std::lock_guard<std::recursive_mutex> hold(o.lock);
    return o.open;
}
