#include "kelvaro/assetdb/DatabaseGuard.h"

#include "contentdata/Locks.h"
#include "contentdata/MorvexLog.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "vokbase/File.h"
#include "vokbase/SharedMemory.h"
#include "vokbase/Thread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr char kMutexPrefix[] = "09731AC6-B611-4e2a-B181-578073F64F24";
constexpr size_t kRecordSize = 32;
constexpr size_t kCaretaker = 0, kOwner = 4, kRequester = 8, kGeneration = 12, kLayout = 16, kCount = 20,
                 kBusy = 24, kAllowJoin = 28;

struct IPCState {
    std::recursive_mutex local;  // the process's half of the named mutex
    int depth = 0;               // holds of the named mutex (under local)
    int lockFd = -1;             // the lock file; -1: not attached
    std::unique_ptr<Vok::SharedMemory> memory;
    uint8_t *record = nullptr;
    std::string memoryName;
    int ownPid = 0;
    std::atomic<bool> caretaker{false};
    bool patcher = false;
    uint32_t localGeneration = 0;
};

IPCState &S() {
    static IPCState *state = new IPCState(); // lives to the end of the process
    return *state;
}

int32_t Load32(size_t at) {
    return __atomic_load_n(reinterpret_cast<int32_t *>(S().record + at), __ATOMIC_SEQ_CST);
}
void Store32(size_t at, int32_t value) {
    __atomic_store_n(reinterpret_cast<int32_t *>(S().record + at), value, __ATOMIC_SEQ_CST);
}
uint8_t Load8(size_t at) { return __atomic_load_n(S().record + at, __ATOMIC_SEQ_CST); }
void Store8(size_t at, uint8_t value) { __atomic_store_n(S().record + at, value, __ATOMIC_SEQ_CST); }

bool Alive(int32_t pid) { return pid > 0 && Vok::Thread::IsProcessAlive(pid); }

bool FileLock(int fd, short type, off_t start, bool wait) {
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = 1;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Database-open flag, change flags and the main-thread waiter count.
std::atomic<bool> g_open{false};
uint32_t g_pendingChanges = 0;
uint32_t g_extraChanges = 0;
std::atomic<int32_t> g_mainWaiters{0};
void (*g_reload)() = nullptr;
void (*g_backgroundReload)() = nullptr;
// Set at open: the first guard loads the database whatever the shared
// generation says.
std::atomic<bool> g_needsLoad{false};

ThreadReadWriteLock &DatabaseLock() {
    static ThreadReadWriteLock *lock = new ThreadReadWriteLock();
    return *lock;
}

} // namespace

// ---------------------------------------------------------------------------
// The named mutex

void IPCLockMutex() {
    IPCState &s = S();
    s.local.lock();
    if (s.lockFd < 0) {
        s.local.unlock();
        return;
    }
    if (s.depth++ == 0) FileLock(s.lockFd, F_WRLCK, 0, true);
}

void IPCUnlockMutex() {
    IPCState &s = S();
    if (s.lockFd < 0) return;
    if (--s.depth == 0) FileLock(s.lockFd, F_UNLCK, 0, false);
    s.local.unlock();
}

namespace {
struct MutexHold {
    MutexHold() { IPCLockMutex(); }
    ~MutexHold() { IPCUnlockMutex(); }
};

// Set while the database closes: a wait for another process's ownership
// gives up (a process that never got the database changed nothing in it).
std::atomic<bool> g_waitsEnded{false};

// Takes the named mutex as IPCLockMutex does, but gives up (false, nothing
// held) once waits have ended while another process keeps it longer than
// any process of ours holds it (a few milliseconds at most; 200 are
// allowed). The steps that serve only a wait for ownership, and the
// close's own bookkeeping, use it: a process whose command is done never
// waits at its exit for a mutex that another process keeps.
bool LockMutexUnlessEnded() {
    IPCState &s = S();
    s.local.lock();
    if (s.lockFd < 0) {
        s.local.unlock();
        return false;
    }
    if (s.depth > 0) {
        ++s.depth;
        return true;
    }
    constexpr int kGraceMs = 200, kStepMs = 2;
    int triedSinceEnd = 0;
    while (!FileLock(s.lockFd, F_WRLCK, 0, false)) {
        if (g_waitsEnded && (triedSinceEnd += kStepMs) > kGraceMs) {
            s.local.unlock();
            return false;
        }
        SleepMs(kStepMs);
    }
    s.depth = 1;
    return true;
}

struct WaitingMutexHold {
    const bool held = LockMutexUnlessEnded();
    WaitingMutexHold() = default;
    WaitingMutexHold(const WaitingMutexHold &) = delete;
    WaitingMutexHold &operator=(const WaitingMutexHold &) = delete;
    ~WaitingMutexHold() {
        if (held) IPCUnlockMutex();
    }
};

// Empties a slot of the record that holds this process's id, in one
// exchange: no other process writes a slot that holds a live process's id.
void ClearOwnSlot(size_t at) {
    int32_t own = S().ownPid;
    __atomic_compare_exchange_n(reinterpret_cast<int32_t *>(S().record + at), &own, -1, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
}
} // namespace

std::string IPCMutexName(const char *folder) {
    std::string name = kMutexPrefix;
    if (folder && *folder) {
        if (folder[0] != '/' && folder[0] != '\\') name += '/';
        name += folder;
    }
    for (char &c : name)
        if (c == '\\') c = '/';
    return name;
}

// ---------------------------------------------------------------------------
// Attach and detach

namespace {
int g_attachWaitMs = -1;
bool g_attachGaveUp = false;

// IPCLockMutex for an attach: gives up (false, nothing held) when the
// mutex does not come within the attach's wait.
bool LockMutexForAttach() {
    if (g_attachWaitMs < 0) {
        IPCLockMutex();
        return true;
    }
    IPCState &s = S();
    s.local.lock();
    if (s.depth > 0) {
        ++s.depth;
        return true;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_attachWaitMs);
    while (!FileLock(s.lockFd, F_WRLCK, 0, false)) {
        if (std::chrono::steady_clock::now() >= until) {
            s.local.unlock();
            return false;
        }
        SleepMs(2);
    }
    s.depth = 1;
    return true;
}
} // namespace

void IPCSetAttachWait(int milliseconds) { g_attachWaitMs = milliseconds < 0 ? -1 : milliseconds; }
bool IPCAttachGaveUp() { return g_attachGaveUp; }

bool IPCAttach(const char *databasePath, bool joinWhileBusy) {
    IPCState &s = S();
    std::lock_guard<std::recursive_mutex> hold(s.local);
    if (s.lockFd >= 0) return true;
    if (!databasePath) return false;
    // The name "assets.tdx" (any case) after a separator, or alone.
    const size_t length = std::strlen(databasePath);
    static const char kName[] = "assets.tdx";
    const size_t nameLength = sizeof kName - 1;
    if (length < nameLength || strcasecmp(databasePath + length - nameLength, kName) != 0) return false;
    std::string folder(databasePath, length - nameLength);
    if (!folder.empty()) {
        const char before = folder.back();
        if (before != '/' && before != '\\') return false;
        if (folder.size() > 1) folder.pop_back();
    } else {
        folder.assign(1, '.');
    }
    for (char &c : folder)
        if (c == '\\') c = '/';
    if (Vok::File::Exists(folder.c_str()).Failed()) return false;
    char real[PATH_MAX];
    if (!::realpath(folder.c_str(), real)) return false;

    const std::string lockPath = std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + "assets.tdx.lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    s.memoryName = IPCMutexName(real) + "/-ipc2";
    s.ownPid = Vok::Thread::GetProcessId();
    s.lockFd = fd;
    s.depth = 0;

    g_attachGaveUp = false;
    if (!LockMutexForAttach()) {
        ::close(fd);
        s.lockFd = -1;
        g_attachGaveUp = true;
        return false;
    }
    // Nobody else attached: this process creates the record afresh.
    const bool creator = FileLock(fd, F_WRLCK, 1, false);
    if (!FileLock(fd, F_RDLCK, 1, false)) {
        IPCUnlockMutex();
        ::close(fd);
        s.lockFd = -1;
        return false;
    }
    if (creator) Vok::SharedMemory::Remove(s.memoryName.c_str());
    s.memory = std::make_unique<Vok::SharedMemory>(s.memoryName.c_str(), kRecordSize);
    if (!s.memory->ProcessAttach()) {
        s.memory.reset();
        IPCUnlockMutex();
        ::close(fd); // drops both locks
        s.lockFd = -1;
        return false;
    }
    s.record = static_cast<uint8_t *>(s.memory->Data());
    s.patcher = joinWhileBusy;
    if (creator) {
        s.caretaker = true;
        std::memset(s.record, 0, kRecordSize);
        Store32(kCaretaker, s.ownPid);
        Store32(kOwner, -1);
        Store32(kRequester, -1);
        Store32(kGeneration, 0);
        Store32(kLayout, 2);
        Store8(kCount, 1);
        IPCUnlockMutex();
        return true;
    }
    if (Load32(kBusy) != 0 && !(joinWhileBusy && Load8(kAllowJoin) != 0)) {
        IPCUnlockMutex();
        IPCDetach();
        return false;
    }
    if (Load32(kLayout) >= 1)
        Store8(kCount, uint8_t(Load8(kCount) + 1));
    else
        Store8(kCount, 255);
    IPCUnlockMutex();
    return true;
}

bool IPCDetach() {
    IPCState &s = S();
    std::lock_guard<std::recursive_mutex> hold(s.local);
    if (s.lockFd < 0) return false;
    if (!LockMutexUnlessEnded()) {
        // Another process keeps the mutex past this process's close: it
        // leaves without waiting. Its own slots are emptied; the record
        // stays for the others, and an attach that finds itself alone
        // makes it afresh, so nothing stale is ever inherited.
        if (s.record) {
            ClearOwnSlot(kOwner);
            ClearOwnSlot(kRequester);
            if (s.caretaker) ClearOwnSlot(kCaretaker);
        }
        if (s.memory) s.memory->ProcessDetach();
        s.memory.reset();
        s.record = nullptr;
        const bool closed = ::close(s.lockFd) == 0;
        s.lockFd = -1;
        s.caretaker = false;
        s.patcher = false;
        return closed;
    }
    if (Load32(kOwner) == s.ownPid) Store32(kOwner, -1);
    if (Load32(kRequester) == s.ownPid) Store32(kRequester, -1);
    if (s.caretaker) {
        Store32(kCaretaker, -1);
        if (Load32(kLayout) >= 1) Store8(kCount, uint8_t(Load8(kCount) - 1));
    }
    s.memory->ProcessDetach();
    s.memory.reset();
    s.record = nullptr;
    // The last process to leave removes the record; a later attach creates
    // it again.
    FileLock(s.lockFd, F_UNLCK, 1, false);
    if (FileLock(s.lockFd, F_WRLCK, 1, false)) Vok::SharedMemory::Remove(s.memoryName.c_str());
    IPCUnlockMutex();
    const bool closed = ::close(s.lockFd) == 0;
    s.lockFd = -1;
    s.caretaker = false;
    s.patcher = false;
    return closed;
}

bool IPCIsOnlyProcess() {
    IPCState &s = S();
    std::lock_guard<std::recursive_mutex> hold(s.local);
    if (s.lockFd < 0) return false;
    MutexHold mutex;
    // Every attached process holds a read lock on byte 1: this one's can
    // become a write lock only when no other process holds one.
    if (!FileLock(s.lockFd, F_WRLCK, 1, false)) return false;
    FileLock(s.lockFd, F_RDLCK, 1, false);
    return true;
}

bool IPCIsAttached() {
    IPCState &s = S();
    std::lock_guard<std::recursive_mutex> hold(s.local);
    return s.lockFd >= 0;
}

bool IPCIsPatcher() {
    IPCState &s = S();
    std::lock_guard<std::recursive_mutex> hold(s.local);
    return s.patcher;
}

bool IPCReadRecord(IPCRecordView &out) {
    IPCState &s = S();
    std::lock_guard<std::recursive_mutex> hold(s.local);
    if (!s.record) return false;
    out.caretaker = Load32(kCaretaker);
    out.owner = Load32(kOwner);
    out.requester = Load32(kRequester);
    out.generation = uint32_t(Load32(kGeneration));
    out.layoutMark = uint32_t(Load32(kLayout));
    out.attachCount = Load8(kCount);
    out.busy = uint32_t(Load32(kBusy));
    out.allowJoin = Load8(kAllowJoin);
    return true;
}

bool IPCSetBusy(uint32_t busy, uint8_t allowJoin) {
    IPCState &s = S();
    std::lock_guard<std::recursive_mutex> hold(s.local);
    if (!s.record) return false;
    MutexHold mutex;
    Store32(kBusy, int32_t(busy));
    Store8(kAllowJoin, allowJoin);
    return true;
}

// ---------------------------------------------------------------------------
// Ownership

bool IPCTryAcquire(bool queue) {
    IPCState &s = S();
    if (!s.record) return false;
    if (Load32(kOwner) == s.ownPid) return true;
    WaitingMutexHold mutex;
    if (!mutex.held) return false;
    const int32_t requester = Load32(kRequester);
    if (Load32(kOwner) == -1 && (requester == -1 || requester == s.ownPid)) {
        Store32(kOwner, s.ownPid);
        Store32(kRequester, -1);
        return true;
    }
    if (requester == -1 && queue) Store32(kRequester, s.ownPid);
    return false;
}

namespace {
// Gives up the requester slot when this process holds it, so that another
// process can queue.
void LeaveQueue() {
    IPCState &s = S();
    WaitingMutexHold mutex;
    if (!mutex.held) return ClearOwnSlot(kRequester);
    if (Load32(kRequester) == s.ownPid) Store32(kRequester, -1);
}
} // namespace

void IPCEndWaits(bool end) { g_waitsEnded = end; }

bool IPCWaitAcquire() {
    IPCState &s = S();
    if (!s.record) return false;
    for (;;) {
        if (g_waitsEnded) {
            LeaveQueue();
            return false;
        }
        // Step 1: take it when free, else queue when nobody is queued.
        {
            WaitingMutexHold mutex;
            if (!mutex.held) continue; // waits ended: leaves above
            const int32_t requester = Load32(kRequester);
            if (Load32(kOwner) == -1 && (requester == -1 || requester == s.ownPid)) {
                Store32(kOwner, s.ownPid);
                Store32(kRequester, -1);
                return true;
            }
            if (requester == -1) Store32(kRequester, s.ownPid);
        }
        // Wait for the requester slot.
        while (Load32(kRequester) != s.ownPid) {
            if (g_waitsEnded) return false;
            if (Load32(kRequester) == -1) {
                WaitingMutexHold mutex;
                if (mutex.held && Load32(kRequester) == -1) Store32(kRequester, s.ownPid);
                continue;
            }
            SleepMs(50);
            IPCIdle();
        }
        // Queued: wait for the owner to go.
        for (;;) {
            const int32_t owner = Load32(kOwner);
            if (owner == s.ownPid) return true;
            if (owner == -1) {
                WaitingMutexHold mutex;
                if (!mutex.held) {
                    LeaveQueue();
                    return false;
                }
                if (Load32(kOwner) == -1) {
                    Store32(kOwner, s.ownPid);
                    Store32(kRequester, -1);
                    return true;
                }
                continue;
            }
            if (Load32(kRequester) != s.ownPid) break; // cleared or taken: start again
            if (g_waitsEnded) {
                LeaveQueue();
                return false;
            }
            SleepMs(50);
            IPCIdle();
        }
        if (Load32(kOwner) == s.ownPid) return true;
    }
}

void IPCClaimCaretaker() {
    IPCState &s = S();
    if (!s.record) return;
    WaitingMutexHold mutex;
    if (!mutex.held) return;
    const int32_t caretaker = Load32(kCaretaker);
    if (caretaker == -1 || caretaker == s.ownPid || !Alive(caretaker)) {
        Store32(kCaretaker, s.ownPid);
        s.caretaker = true;
    }
}

void IPCIdle() {
    IPCState &s = S();
    if (!s.record) return;
    if (!s.caretaker) {
        const int32_t caretaker = Load32(kCaretaker);
        if (caretaker == -1 || !Alive(caretaker)) IPCClaimCaretaker();
        return;
    }
    const int32_t owner = Load32(kOwner);
    if (owner != -1 && owner != s.ownPid && !Alive(owner)) {
        WaitingMutexHold mutex;
        if (mutex.held && Load32(kOwner) == owner) {
            MorvexLogError("IPCIdle> clearing dead database owner (owner processID was %d)\n", owner);
            Store32(kOwner, -1);
        }
    }
    const int32_t requester = Load32(kRequester);
    if (requester != -1 && requester != s.ownPid && !Alive(requester)) {
        WaitingMutexHold mutex;
        if (mutex.held && Load32(kRequester) == requester) {
            MorvexLogError("IPCIdle> clearing dead database requester (requester processID was %d)\n", requester);
            Store32(kRequester, -1);
        }
    }
    if (requester == s.ownPid && owner == s.ownPid) {
        WaitingMutexHold mutex;
        if (mutex.held && Load32(kRequester) == s.ownPid && Load32(kOwner) == s.ownPid) Store32(kRequester, -1);
    }
}

bool IPCIsOwner() {
    IPCState &s = S();
    return s.record && Load32(kOwner) == s.ownPid;
}

void IPCReleaseOwnership() {
    IPCState &s = S();
    if (s.record && Load32(kOwner) == s.ownPid) Store32(kOwner, -1);
}

bool IPCRequesterWaiting() {
    IPCState &s = S();
    return s.record && Load32(kOwner) == s.ownPid && Load32(kRequester) != -1;
}

void IPCMarkGeneration() {
    IPCState &s = S();
    if (s.record) s.localGeneration = uint32_t(Load32(kGeneration));
}

bool IPCGenerationChanged() {
    IPCState &s = S();
    return s.record && s.localGeneration != uint32_t(Load32(kGeneration));
}

void IPCBumpGeneration() {
    IPCState &s = S();
    if (!s.record) return;
    MutexHold mutex;
    const uint32_t next = uint32_t(Load32(kGeneration)) + 1;
    Store32(kGeneration, int32_t(next));
    s.localGeneration = next;
}

uint32_t IPCLocalGeneration() { return S().localGeneration; }

// ---------------------------------------------------------------------------
// The guard

void QADSetDatabaseOpenFlag(bool open) { g_open = open; }
void QADRequireLoad(bool required) { g_needsLoad = required; }
bool QADLoadPending() { return g_needsLoad; }
bool QADGetDatabaseOpenFlag() { return g_open; }
void QADAddPendingChanges(uint32_t bits) { g_pendingChanges |= bits; }
void QADAddExtraChanges(uint32_t bits) { g_extraChanges |= bits; }

void QADSetReloadHooks(void (*reload)(), void (*backgroundReload)()) {
    g_reload = reload;
    g_backgroundReload = backgroundReload;
}

uint32_t QADGetMainThreadId() { return GetMainThreadId(); }
bool QADIsMainThread() { return IsMainThread(); }

void QADDatabaseGuard::Acquire(bool write, uint32_t flags) {
    Release();
    bits_ = 0;
    if (!g_open) return;
    if (write) bits_ |= 2;
    const bool main = IsMainThread();
    if (main) ++g_mainWaiters;
    bool locked;
    if (flags & kTryOnce)
        locked = DatabaseLock().TryLock(write);
    else
        locked = DatabaseLock().Lock(write, (flags & kWait3s) ? 3000 : -1);
    if (main) --g_mainWaiters;
    if (!locked) {
        bits_ = 0;
        return;
    }
    const bool quick = (flags & (kTryOnce | kWait3s)) != 0;
    if (IPCIsAttached() && !IPCIsOwner()) {
        if (!IPCTryAcquire((flags & kNoQueue) == 0)) {
            if (quick) {
                DatabaseLock().Unlock();
                bits_ = 0;
                return;
            }
            if (!IPCWaitAcquire()) {
                DatabaseLock().Unlock();
                bits_ = 0;
                return;
            }
        }
    }
    bits_ |= 1;
    if (!IPCGenerationChanged() && !g_needsLoad) return;
    if (quick) {
        DatabaseLock().Unlock();
        bits_ = 0;
        if (g_backgroundReload) g_backgroundReload();
        return;
    }
    if (!write) {
        // Reloading needs the lock exclusively; the outermost shared hold
        // of this thread is traded for an exclusive one.
        DatabaseLock().Unlock();
        if (!DatabaseLock().Lock(true, -1)) {
            // An outer shared hold of this thread: stay shared, unreloaded.
            DatabaseLock().Lock(false, -1);
            return;
        }
        bits_ |= 2;
    }
    if (IPCGenerationChanged() || g_needsLoad) {
        IPCMarkGeneration();
        g_needsLoad = false;
        if (g_reload) g_reload();
    }
}

void QADDatabaseGuard::Release() {
    if (!(bits_ & 1)) return;
    uint32_t changes = 0;
    if (bits_ & 2) {
        changes = g_pendingChanges;
        g_pendingChanges = 0;
    }
    const bool free = DatabaseLock().Unlock();
    bits_ = 0;
    if (changes == 0) return;
    if (free) {
        CallDatabaseChangeHook(changes | g_extraChanges);
        g_extraChanges = 0;
        if (g_mainWaiters != 0) SleepMs(10);
    } else {
        g_pendingChanges |= changes;
    }
}
