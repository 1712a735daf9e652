#pragma once
// The database guard and the ownership of a database shared between
// processes.
//
// Inside a process every operation on the database runs under a
// QADDatabaseGuard (a scoped shared or exclusive hold of the database lock).
// Between processes one process at a time owns the database: the owner
// keeps it until its next save while another process waits, and every save
// moves the write generation of the shared record on, so that a process that
// finds the generation moved reloads the database before it goes on.
//
// On this system the named mutex is an OFD write lock on byte 0 of the lock
// file "<root>/assets.tdx.lock" (plus a process-local mutex), and every
// attached process holds an OFD read lock on byte 1 of it. Both go with the
// process, so the kernel releases them when it dies. The shared record is a
// POSIX shared-memory block named after the root's real path.
#include <cstdint>
#include <string>

// The shared record (32 bytes, little-endian).
struct IPCRecordView {
    int32_t caretaker;
    int32_t owner;
    int32_t requester;
    uint32_t generation;
    uint32_t layoutMark;
    uint8_t attachCount;
    uint32_t busy;
    uint8_t allowJoin;
};

// Ownership.
bool IPCAttach(const char *databasePath, bool joinWhileBusy);
// How long an attach waits for the named mutex (another program can hold
// the lock file for ever): milliseconds, or -1 (the default) for no limit.
// An attach that gives up returns false and IPCAttachGaveUp says so.
void IPCSetAttachWait(int milliseconds);
bool IPCAttachGaveUp();
bool IPCDetach();
bool IPCIsAttached();
// True when no other process is attached to the root (checked under the
// named mutex).
bool IPCIsOnlyProcess();
bool IPCIsPatcher();
bool IPCTryAcquire(bool queue);
// Waits until this process owns the database; false when the waits were
// ended meanwhile (IPCEndWaits), with this process out of the queue.
bool IPCWaitAcquire();
// While set, IPCWaitAcquire gives up at once (and a guard that would wait
// for another process is not held). Set by the close: a process that does
// not own the database by then has changed nothing in it, so it does not
// wait for another process to finish.
void IPCEndWaits(bool end);
void IPCIdle();
void IPCClaimCaretaker();
bool IPCIsOwner();
void IPCReleaseOwnership();
bool IPCRequesterWaiting();
void IPCMarkGeneration();
bool IPCGenerationChanged();
void IPCBumpGeneration();
void IPCLockMutex();
void IPCUnlockMutex();
// The name of the named mutex for a database folder, and of its record.
std::string IPCMutexName(const char *folder);
// A copy of the shared record; false when not attached.
bool IPCReadRecord(IPCRecordView &out);
// Sets busy and allow-join (other programs do; tests use it).
bool IPCSetBusy(uint32_t busy, uint8_t allowJoin);
// This process's own generation.
uint32_t IPCLocalGeneration();

// The database-open flag: guards fail at once while it is clear.
void QADSetDatabaseOpenFlag(bool open);
bool QADGetDatabaseOpenFlag();
// While set, the next guard that can reload does (the first load after
// open), whatever the shared generation says.
void QADRequireLoad(bool required);
bool QADLoadPending();

// Change bits gathered while a write guard is held, and the loader's extra
// bits (0x10, 0x40, 0x80), reported at the outermost release.
void QADAddPendingChanges(uint32_t bits);
void QADAddExtraChanges(uint32_t bits);
// The database reload run by a waiting guard whose generation moved, and the
// background reload started by a try or timed guard in that case. Unset,
// nothing is reloaded.
void QADSetReloadHooks(void (*reload)(), void (*backgroundReload)());

uint32_t QADGetMainThreadId();
bool QADIsMainThread();

class QADDatabaseGuard {
public:
    static constexpr uint32_t kTryOnce = 1;
    static constexpr uint32_t kWait3s = 2;
    static constexpr uint32_t kNoQueue = 4;

    QADDatabaseGuard() = default;
    QADDatabaseGuard(bool write, uint32_t flags) { Acquire(write, flags); }
    QADDatabaseGuard(const QADDatabaseGuard &) = delete;
    QADDatabaseGuard &operator=(const QADDatabaseGuard &) = delete;
    ~QADDatabaseGuard() { Release(); }

    void Acquire(bool write, uint32_t flags);
    void Release();
    bool IsHeld() const { return (bits_ & 1) != 0; }
    bool IsWrite() const { return (bits_ & 2) != 0; }

private:
    uint8_t bits_ = 0;
};
