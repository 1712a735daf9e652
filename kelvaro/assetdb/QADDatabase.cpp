#include "kelvaro/assetdb/QADDatabase.h"

#include "kelvaro/assetdb/DatabaseGuard.h"

#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "vokbase/Exception.h"

#include "kelvaro/assetdb/DatabaseFile.h"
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
    bool open = false;
    QADOpenParams params;
};

DatabaseState &State() {
    static DatabaseState *state = new DatabaseState(); // lives to the end of the process
    return *state;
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

namespace {

std::string DatabaseFilePath(const char *root, const char *name) {
    std::string path = root;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    return path + name;
}

// Reloads the database from its file (a guard found the shared generation
// moved): the file, else the copy a save left in "cache"; else empty.
void ReloadDatabaseFromFile() {
    DatabaseState &s = State();
    const std::string root = s.params.rootPath;
    const std::string file = DatabaseFilePath(root.c_str(), "assets.tdx");
    if (LoadDatabaseFile(file.c_str())) return;
    if (::access(file.c_str(), F_OK) == 0) {
        // A file that does not load is kept aside, never overwritten by the
        // next save.
        const std::string aside = DatabaseFilePath(root.c_str(), "cache/assets.bku");
        ::mkdir(DatabaseFilePath(root.c_str(), "cache").c_str(), 0777);
        if (::rename(file.c_str(), aside.c_str()) == 0)
            MorvexLogError("QADOpenDatabase> '%s' does not load; moved to '%s'\n", file.c_str(), aside.c_str());
    }
    if (LoadDatabaseFile(DatabaseFilePath(root.c_str(), "cache/assets.tdx").c_str())) {
        MorvexLogError("QADOpenDatabase> recovered the database from cache/assets.tdx\n");
        return;
    }
    ClearTables();
}

} // namespace

bool QADOpenDatabase(const QADOpenParams &params) {
    const size_t length = strnlen(params.rootPath, sizeof params.rootPath);
    if (length == 0 || length >= sizeof params.rootPath) return false;
    if (!IPCAttach(DatabaseFilePath(params.rootPath, "assets.tdx").c_str(), false)) return false;
    SetContentRootPath(params.rootPath);
    {
        DatabaseState &s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        s.params = params;
        s.open = true;
    }
    QADSetReloadHooks(&ReloadDatabaseFromFile, nullptr);
    QADCreateSpecRegistry();
    QADSetDatabaseOpenFlag(true);
    // The first guard takes ownership (waiting for another process to hand
    // it over) and loads the file once, whatever the shared generation says.
    QADDatabaseGuard guard(true, 0);
    if (guard.IsHeld()) {
        ReloadDatabaseFromFile();
        IPCMarkGeneration();
    }
    return true;
}

bool QADSaveDatabase() {
    DatabaseState &s = State();
    if (!QADIsDatabaseOpen()) return false;
    const bool handOver = IPCRequesterWaiting();
    QADDatabaseGuard guard(handOver, 8);
    if (!guard.IsHeld()) return false;
    const std::string root = s.params.rootPath;
    const std::string target = DatabaseFilePath(root.c_str(), "assets.tdx");
    const std::string temp = DatabaseFilePath(root.c_str(), "cache/assets.tdx");
    // A copy left by a save that died: this process owns the database and
    // holds it whole, so the copy is replaced.
    ::mkdir(DatabaseFilePath(root.c_str(), "cache").c_str(), 0777);
    ::unlink(temp.c_str());
    // The whole file is made in memory first, so that every failure of the
    // disk (a full disk, a file-size limit) is seen by the writes below.
    Vok::DynamicBuffer bytes(1 << 16);
    bool ok;
    {
        TBuffer stream(&bytes);
        ok = WriteDatabase(stream);
    }
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        MorvexLogError("QADSaveDatabase> unable to create '%s'\n", temp.c_str());
        return false;
    }
    for (uint32_t done = 0; ok && done < bytes.size;) {
        const ssize_t n = ::write(fd, bytes.data + done, bytes.size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += uint32_t(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        MorvexLogError("QADSaveDatabase> unable to write the database file '%s'\n", target.c_str());
        ::unlink(temp.c_str());
        return false;
    }
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    GetDatabase().dirty = 0;
    IPCBumpGeneration();
    if (handOver) IPCReleaseOwnership();
    return true;
}

void QADCloseDatabase() {
    if (QADIsDatabaseOpen() && GetDatabase().dirty.load() != 0) QADSaveDatabase();
    QADSetDatabaseOpenFlag(false);
    IPCDetach();
    QADSetReloadHooks(nullptr, nullptr);
    QADDestroySpecRegistry();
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

Vok::PString QADTryGetSetting(const char *group, const char *key) {
    if (!group || !key) return Vok::PString();
    QADDatabaseGuard guard(false, 0);
    if (!guard.IsHeld()) return Vok::PString();
    ACSChunkRef container = GetDatabase().settings.GetContainer(Vok::PString(group));
    if (container.IsEmpty() || !container.HasChild(Vok::PString(key))) return Vok::PString();
    return container.GetString(Vok::PString(key));
}

bool QADTrySetSetting(const char *group, const char *key, const char *value, int guardFlags) {
    if (!group || !key) return false;
    QADDatabaseGuard guard(true, uint32_t(guardFlags));
    if (!guard.IsHeld()) return false;
    QADDatabase &db = GetDatabase();
    db.settings.CreateIfEmpty();
    ACSChunkRef container = db.settings.GetContainer(Vok::PString(group));
    if (container.IsEmpty()) {
        db.settings.SetContainer(Vok::PString(group), ACSChunkRef());
        container = db.settings.GetContainer(Vok::PString(group));
    }
    container.SetString(Vok::PString(key), value ? value : "");
    // A change of settings moves no file: bit 0x20.
    MarkDatabaseChanged(0x20);
    QADAddPendingChanges(0x20);
    return true;
}
