#pragma once
// Three small locks of the content library:
//
//  - CountedCriticalSection: a recursive lock that counts its holds;
//  - ReadWriteLock: shared or exclusive holds with writer preference; it
//    does not know which threads hold it, so any thread may release a hold
//    (the callback queue releases the lock of a cancelled item);
//  - ThreadReadWriteLock: re-entrant shared or exclusive holds that know
//    their threads, with a time-out. It is the lock of the interface-text
//    table and of the asset database guard. While the main thread waits for
//    it, the thread keeps the program alive: it runs queued callbacks
//    (CallbackQueue.h) and, every 15000 ms, the housekeeping.
//
// Waits are built so that a release is never missed: ReadWriteLock waiters
// sleep on a condition variable with a predicate; ThreadReadWriteLock
// waiters try again after every pause of a short back-off, and a pause ends
// early on a wake-up (the lock they wait for becoming free, a writer of it
// that stops waiting, and, for the main thread, a call queued for it), so
// that a waiter goes on as soon as there is something to do.
//
// The housekeeping is pooled-string garbage collection. A program that has
// more to do while its main thread waits (the content tool also shows the
// wait screen and drops unused cached resources) installs its own with
// SetLockWaitHousekeeping. The clock and the pauses of the waits come from
// a replaceable LockWaitClock, so that tests can run the 15-second rule on
// a fake clock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

// ---------------------------------------------------------------------------
// Clock and housekeeping of lock waits

// The time source and the pause of ThreadReadWriteLock waits.
class LockWaitClock {
public:
    virtual ~LockWaitClock() = default;
    // Milliseconds of a monotonic clock; only differences are used, so it
    // may wrap.
    virtual uint32_t NowMs() = 0;
    // Pauses the calling thread for ms milliseconds (0: gives up the rest of
    // its time slice).
    virtual void Delay(uint32_t ms) = 0;
    // One pause of a wait: at most ms milliseconds, ended early by a wake-up
    // given after ticket (WaitWakeTicket). This one is Delay(ms), which
    // never ends early (a fake clock's time stands still meanwhile); the
    // real clock's ends at the wake-up.
    virtual void Pause(uint32_t ms, uint64_t ticket) {
        (void)ticket;
        Delay(ms);
    }
};

// Installs the clock used by every ThreadReadWriteLock wait from now on;
// null restores the real one (Vok::Time). The object must outlive its use.
void SetLockWaitClock(LockWaitClock *clock);
LockWaitClock &GetLockWaitClock();

// What the main thread does every 15000 ms while it waits for a
// ThreadReadWriteLock.
class LockWaitHousekeeping {
public:
    virtual ~LockWaitHousekeeping() = default;
    // One housekeeping pass; first is true for the first pass of this wait.
    virtual void Run(bool first) = 0;
    // The wait ended (taken or timed out) after at least one pass.
    virtual void WaitEnded() {}
};

// Installs the housekeeping of main-thread lock waits; null restores the
// default (CollectPooledStringGarbage). Gives the previous one (null for the
// default). The object must outlive its use.
LockWaitHousekeeping *SetLockWaitHousekeeping(LockWaitHousekeeping *housekeeping);
// The default housekeeping: one step of the pooled-string garbage
// collection (Vok::PStringCache::CollectGarbage), when the cache exists.
void CollectPooledStringGarbage();

// Wake-ups of waits that keep a thread serving: a ThreadReadWriteLock wait
// and CXCallbackQueue::RunUntil (CallbackQueue.h). Such a wait counts itself
// (WakeableWait) and takes a ticket before it looks at what it waits for
// (the lock, its condition, the queued calls); a wake-up given after that
// ends its next pause at once, or as soon as the pause has begun. Wake-ups
// are given by the release that frees a lock that has waiters, by a writer
// that stops waiting, by CXCallbackQueue::Post for every call queued for
// the main thread, and by whatever makes a RunUntil condition true. Nothing
// is done while no thread waits so.
uint64_t WaitWakeTicket();
void WakeWaits();
// Pauses the calling thread for at most ms milliseconds, less when a
// wake-up comes (or came) after ticket; true when one did.
bool PauseUntilWake(uint64_t ticket, uint32_t ms);
// Counts the calling thread among the waits that wake-ups are given to, for
// its lifetime.
class WakeableWait {
public:
    WakeableWait();
    ~WakeableWait();
    WakeableWait(const WakeableWait &) = delete;
    WakeableWait &operator=(const WakeableWait &) = delete;
};

// ---------------------------------------------------------------------------
// CountedCriticalSection

// A recursive lock and the depth of its holds. The holder may take it again;
// each hold needs its Unlock.
class CountedCriticalSection {
public:
    CountedCriticalSection() = default;
    CountedCriticalSection(const CountedCriticalSection &) = delete;
    CountedCriticalSection &operator=(const CountedCriticalSection &) = delete;

    // Waits without limit; depth + 1.
    void Lock();
    // Tries once; depth + 1 on success.
    bool TryLock();
    // Depth - 1 and one hold released. A thread that does not hold the lock
    // is refused (false) and the refusal logged.
    bool Unlock();
    // Some thread holds it (depth != 0).
    bool IsLocked() const { return depth_.load() != 0; }
    int32_t Depth() const { return depth_.load(); }
    // The calling thread holds it.
    bool IsHeldByCaller() const;

private:
    std::recursive_mutex mutex_;
    std::atomic<uint32_t> owner_{0};
    std::atomic<int32_t> depth_{0};
};

// ---------------------------------------------------------------------------
// ReadWriteLock

class ReadWriteLock {
public:
    ReadWriteLock() = default;
    ReadWriteLock(const ReadWriteLock &) = delete;
    ReadWriteLock &operator=(const ReadWriteLock &) = delete;

    // An exclusive request succeeds only when nobody holds the lock; a
    // shared one only when it is not held exclusively and no writer waits.
    // Success: count + 1, the exclusive flag = the request.
    bool TryLock(bool exclusive);
    // TryLock; when that fails, waits without limit until it succeeds. An
    // exclusive request counts as a waiting writer meanwhile, which keeps
    // new shared requests out.
    void Lock(bool exclusive);
    void LockExclusive() { Lock(true); }
    // Releases one hold: count - 1, the exclusive flag cleared, waiters
    // woken. Any thread may release a hold. When the lock is not held the
    // call is refused (false) and logged.
    bool Unlock();

    // Inspection.
    int32_t Count();
    bool IsExclusive();
    int32_t WaitingWriters();

private:
    bool TryLockLocked(bool exclusive);

    std::mutex guard_;
    std::condition_variable released_;
    int32_t count_ = 0;
    bool exclusive_ = false;
    int32_t waitingWriters_ = 0;
};

// ---------------------------------------------------------------------------
// ThreadReadWriteLock

class ThreadReadWriteLock {
public:
    // The main thread's housekeeping interval during a wait.
    static constexpr uint32_t kHousekeepingMs = 15000;
    // Most ms of one pause of a wait.
    static constexpr int32_t kMaxPauseMs = 20;
    // Passes of a wait that pause 0 ms before the pause starts to grow.
    static constexpr int32_t kSpinPasses = 100;

    ThreadReadWriteLock() = default;
    ThreadReadWriteLock(const ThreadReadWriteLock &) = delete;
    ThreadReadWriteLock &operator=(const ThreadReadWriteLock &) = delete;

    // Free lock: an exclusive request succeeds; a shared one when no writer
    // waits. Held, the calling thread among the holders: a shared request
    // succeeds (nested); an exclusive one only when every hold is the
    // calling thread's and the lock is held exclusively (holding it shared
    // does not allow taking it exclusive). Held by other threads only: an
    // exclusive request fails; a shared one succeeds when the lock is not
    // held exclusively and no writer waits.
    // Success: count + 1; exclusive set by an exclusive request (a shared
    // one leaves it as it is); the calling thread recorded as a holder.
    bool TryLock(bool exclusive);
    // The calling thread holds the lock, and for exclusive it is held
    // exclusively.
    bool IsHeld(bool exclusive);
    // Takes the lock, waiting up to timeoutMs ms (-1, or any negative value:
    // without limit; 0: one try). The wait tries again after each pause: at
    // most 0 ms for the first 100 passes, then 1, 2, ... up to 20 ms. A
    // pause ends early at a wake-up (WaitWakeTicket): this lock becoming
    // free, a writer of it that stops waiting, a call queued for the main
    // thread.
    // An exclusive request counts as a waiting writer while it waits.
    // On the main thread (IsMainThread) every pass also runs one queued
    // callback of the process's queue, when it exists
    // (CXCallbackQueue::Existing()->RunNext(kCallbackNotInLockWait)); when
    // more wait behind the one it ran, the next pause is 0 ms. Every
    // 15000 ms the housekeeping runs. The time-out counts from the start of
    // the wait, whatever the housekeeping does.
    // A thread that holds the lock shared and asks for it exclusive without
    // limit would wait for ever; it gets false at once and an error is
    // logged.
    bool Lock(bool exclusive, int32_t timeoutMs = -1);
    // Releases one hold of the calling thread: count - 1; when the count
    // reaches 0 the lock is free again and the result is true, else false.
    // A thread that does not hold the lock is refused (false, nothing
    // changes) and the refusal logged.
    bool Unlock();
    // Releases every hold of the calling thread; gives their number.
    int32_t UnlockAll();

    // Inspection.
    int32_t Count();
    bool IsExclusive();
    int32_t WaitingWriters();
    // Holds of the calling thread.
    int32_t HoldsOfCaller();

    // The pause of pass i of a wait, counting from -100: i cut to 0..20.
    static uint32_t PauseMs(int32_t i) { return uint32_t(i < 0 ? 0 : (i > kMaxPauseMs ? kMaxPauseMs : i)); }

private:
    bool TryLockAs(bool exclusive, uint32_t self);
    int32_t HoldsOf(uint32_t self) const; // under guard_

    std::mutex guard_;
    int32_t count_ = 0;
    bool exclusive_ = false;
    int32_t waitingWriters_ = 0;
    // Threads in Lock's wait for this lock: a release wakes them.
    int32_t waiters_ = 0;
    // One entry per hold: the holding thread's id.
    std::vector<uint32_t> owners_;
};
