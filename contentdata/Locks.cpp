/*
 * Provides the wait clock, a shared wake-up channel for paused waits, an owner-tracking critical
 * section, a reader-writer lock that holds back new readers while a writer waits, and a
 * thread-aware reader-writer lock that lets a thread nest its holds. ThreadReadWriteLock::Lock
 * tries once, then registers as a waiter and loops: pause until a wake-up or timeout, retry, and
 * on the main thread run housekeeping and queued callbacks. A release that frees the lock calls
 * WakeWaits, which bumps a shared count so that any pause holding an older ticket ends at once.
 * The clock and the housekeeping can be replaced through setters.
 */
#include "contentdata/Locks.h"

#include "contentdata/CallbackQueue.h"
#include "contentdata/MorvexLog.h"
#include "vokbase/PString.h"
#include "vokbase/Sync.h"
#include "vokbase/platform/Platform.h"

#include <algorithm>
#include <chrono>

// ---------------------------------------------------------------------------
// Clock and housekeeping

namespace {

// Used whenever no clock is set; Pause waits on the wake ticket for at most ms milliseconds.
class RealLockWaitClock : public LockWaitClock {
public:
    uint32_t NowMs() override { return Vok::Time::Ms(); }
    void Delay(uint32_t ms) override { Vok::Time::Delay(ms); }
    void Pause(uint32_t ms, uint64_t ticket) override { PauseUntilWake(ticket, ms); }
};

// The wake-ups of waits: a count of them, bumped under the mutex, and the
// number of threads in a wakeable wait (no wake-up is given while it is 0).
// Made once and never destroyed: a lock may be released at exit after
// static objects went away.
struct LockWake {
    std::mutex mutex;
    std::condition_variable woken;
    std::atomic<uint64_t> count{0};
    std::atomic<int32_t> waiting{0};
};

LockWake &Wake() {
    static LockWake *wake = new LockWake;
    return *wake;
}

RealLockWaitClock g_realClock;
// Null means GetLockWaitClock falls back to g_realClock.
std::atomic<LockWaitClock *> g_clock{nullptr};
std::atomic<LockWaitHousekeeping *> g_housekeeping{nullptr};

// first is true only on the first run within one wait; with no housekeeping installed, only the
// pooled string cache collects garbage.
void RunHousekeeping(bool first) {
    if (LockWaitHousekeeping *h = g_housekeeping.load())
        h->Run(first);
    else
        CollectPooledStringGarbage();
}

// Called once at the end of each wait that ran housekeeping at least once.
void EndHousekeeping() {
    if (LockWaitHousekeeping *h = g_housekeeping.load())
        h->WaitEnded();
}

} // namespace

void SetLockWaitClock(LockWaitClock *clock) { g_clock.store(clock); }

LockWaitClock &GetLockWaitClock() {
    LockWaitClock *clock = g_clock.load();
    return clock ? *clock : g_realClock;
}

// Gives back the housekeeping installed before, so a caller can restore it; null restores the
// default.
LockWaitHousekeeping *SetLockWaitHousekeeping(LockWaitHousekeeping *housekeeping) {
    return g_housekeeping.exchange(housekeeping);
}

WakeableWait::WakeableWait() { Wake().waiting.fetch_add(1); }
WakeableWait::~WakeableWait() { Wake().waiting.fetch_sub(1); }

// A later WakeWaits makes this value stale, and that is what ends a pause taken with it.
uint64_t WaitWakeTicket() { return Wake().count.load(); }

void WakeWaits() {
    LockWake &wake = Wake();
    // A wait counts itself before it takes its ticket and tries the lock
    // (or looks for queued calls), and the waker changes what the wait
    // looks at before it gets here: either the wait sees the change or this
    // sees the wait.
    if (wake.waiting.load() == 0)
        return;
    {
        std::lock_guard<std::mutex> lk(wake.mutex);
        // Bumped under the mutex so that a waiter between its predicate check and its sleep inside
        // wait_for cannot miss the change.
        wake.count.fetch_add(1);
    }
    wake.woken.notify_all();
}

// True when woken, false on timeout. Example: ticket 5 with count still 5 waits up to ms; a
// WakeWaits makes the count 6, the predicate holds and the result is true.
bool PauseUntilWake(uint64_t ticket, uint32_t ms) {
    LockWake &wake = Wake();
    if (wake.count.load() != ticket)
        return true;
    // With no time to wait, it yields once and reports any wake-up without taking the mutex.
    if (ms == 0) {
        Vok::Time::Delay(0);
        return wake.count.load() != ticket;
    }
    std::unique_lock<std::mutex> lk(wake.mutex);
    return wake.woken.wait_for(lk, std::chrono::milliseconds(ms), [&] { return wake.count.load() != ticket; });
}

void CollectPooledStringGarbage() {
    if (Vok::PStringCache *cache = Vok::PString::cache)
        cache->CollectGarbage();
}

// ---------------------------------------------------------------------------
// CountedCriticalSection

void CountedCriticalSection::Lock() {
    // The owner is recorded only after the mutex is taken; depth counts each Lock, so each Lock
    // needs its own Unlock.
    mutex_.lock();
    owner_.store(Vok::Platform::CurrentThreadId());
    depth_.fetch_add(1);
}

bool CountedCriticalSection::TryLock() {
    if (!mutex_.try_lock())
        return false;
    owner_.store(Vok::Platform::CurrentThreadId());
    depth_.fetch_add(1);
    return true;
}

// A thread that is not the owner gets a logged false and the mutex is left untouched; the owner is
// cleared when depth drops from 1 to 0.
bool CountedCriticalSection::Unlock() {
    const uint32_t self = Vok::Platform::CurrentThreadId();
    if (owner_.load() != self || depth_.load() <= 0) {
        MorvexLogError("CountedCriticalSection::Unlock> thread %u does not hold the lock", self);
        return false;
    }
    if (depth_.fetch_sub(1) == 1)
        owner_.store(0);
    mutex_.unlock();
    return true;
}

bool CountedCriticalSection::IsHeldByCaller() const {
    return depth_.load() > 0 && owner_.load() == Vok::Platform::CurrentThreadId();
}

// ---------------------------------------------------------------------------
// ReadWriteLock

bool ReadWriteLock::TryLockLocked(bool exclusive) {
    // Exclusive needs no holder at all; shared needs no exclusive holder and no waiting writer.
    // Example: two readers hold it and a writer waits, so a third reader is refused.
    const bool ok = exclusive ? count_ == 0 : (!exclusive_ && waitingWriters_ == 0);
    if (ok) {
        ++count_;
        exclusive_ = exclusive;
    }
    return ok;
}

bool ReadWriteLock::TryLock(bool exclusive) {
    std::lock_guard<std::mutex> lk(guard_);
    return TryLockLocked(exclusive);
}

void ReadWriteLock::Lock(bool exclusive) {
    std::unique_lock<std::mutex> lk(guard_);
    if (TryLockLocked(exclusive))
        return;
    if (exclusive)
        ++waitingWriters_;
    // The predicate runs under guard_ on each wake-up, so the check and the take are one step.
    released_.wait(lk, [&] { return TryLockLocked(exclusive); });
    if (exclusive)
        --waitingWriters_; // the readers it held back wait for its release
}

bool ReadWriteLock::Unlock() {
    {
        std::lock_guard<std::mutex> lk(guard_);
        if (count_ <= 0) {
            MorvexLogError("ReadWriteLock::Unlock> the lock is not held");
            return false;
        }
        --count_;
        // Clearing on every release is sound: an exclusive take needs count_ 0, so an exclusive
        // holder is always the only one.
        exclusive_ = false;
    }
    released_.notify_all();
    return true;
}

int32_t ReadWriteLock::Count() {
    std::lock_guard<std::mutex> lk(guard_);
    return count_;
}

bool ReadWriteLock::IsExclusive() {
    std::lock_guard<std::mutex> lk(guard_);
    return exclusive_;
}

int32_t ReadWriteLock::WaitingWriters() {
    std::lock_guard<std::mutex> lk(guard_);
    return waitingWriters_;
}

// ---------------------------------------------------------------------------
// ThreadReadWriteLock

int32_t ThreadReadWriteLock::HoldsOf(uint32_t self) const {
    // owners_ has one entry per hold, so this is the thread's nesting depth.
    return int32_t(std::count(owners_.begin(), owners_.end(), self));
}

bool ThreadReadWriteLock::TryLockAs(bool exclusive, uint32_t self) {
    std::lock_guard<std::mutex> lk(guard_);
    bool ok;
    // A free lock always admits a writer, and a reader only while no writer waits.
    if (count_ == 0) {
        ok = exclusive || waitingWriters_ == 0;
    } else if (HoldsOf(self) > 0) {
        ok = !exclusive || (exclusive_ && HoldsOf(self) == int32_t(owners_.size()));
    } else {
        // With other threads holding it, only a shared take can succeed, and only with no
        // exclusive holder and no waiting writer.
        ok = !exclusive && !exclusive_ && waitingWriters_ == 0;
    }
    if (ok) {
        ++count_;
        // exclusive_ stays set through nested shared holds of the exclusive holder and clears only
        // when count_ reaches 0.
        if (exclusive)
            exclusive_ = true;
        owners_.push_back(self);
    }
    return ok;
}

bool ThreadReadWriteLock::TryLock(bool exclusive) { return TryLockAs(exclusive, Vok::Platform::CurrentThreadId()); }

bool ThreadReadWriteLock::IsHeld(bool exclusive) {
    const uint32_t self = Vok::Platform::CurrentThreadId();
    std::lock_guard<std::mutex> lk(guard_);
    return HoldsOf(self) > 0 && (!exclusive || exclusive_);
}

bool ThreadReadWriteLock::Lock(bool exclusive, int32_t timeoutMs) {
    const uint32_t self = Vok::Platform::CurrentThreadId();
    // 1.
    if (TryLockAs(exclusive, self))
        return true;
    if (timeoutMs == 0)
        return false;
    // Only a wait without a timeout is refused here; a timed wait simply runs out.
    if (exclusive && timeoutMs < 0) {
        // Holding it shared, the thread can never take it exclusive: the
        // wait would not end.
        bool holds;
        {
            std::lock_guard<std::mutex> lk(guard_);
            holds = HoldsOf(self) > 0;
        }
        if (holds) {
            MorvexLogError("ThreadReadWriteLock::Lock> thread %u holds the lock shared and cannot take it exclusive",
                           self);
            return false;
        }
    }

    // 2.
    LockWaitClock &clock = GetLockWaitClock();
    const bool onMain = IsMainThread();
    const uint32_t waitStart = clock.NowMs();
    uint32_t housekeepingStart = waitStart;
    bool housekeepingRan = false;
    WakeableWait waiting;
    {
        std::lock_guard<std::mutex> lk(guard_);
        // waiters_ lets a release skip WakeWaits when nobody waits; waitingWriters_ holds back new
        // readers from now on.
        ++waiters_;
        if (exclusive)
            ++waitingWriters_;
    }

    // 3. The ticket is taken before each try of the lock and each look for
    //    queued calls: a release or a post after it ends the next pause.
    bool taken = false;
    bool moreQueued = false;
    // The index starts kSpinPasses below zero and rises by one each pass until kMaxPauseMs, and
    // PauseMs maps it to the pause length.
    int32_t i = -kSpinPasses;
    uint64_t ticket = WaitWakeTicket();
    while (!(taken = TryLockAs(exclusive, self))) {
        // After a queued callback ran, the pause is 0 so the next queued call runs soon.
        clock.Pause(moreQueued ? 0 : PauseMs(i), ticket);
        const uint32_t now = clock.NowMs();
        // The unsigned difference stays right across a wrap of the millisecond counter; a negative
        // timeout never ends the wait.
        if (timeoutMs >= 0 && now - waitStart > uint32_t(timeoutMs))
            break;
        if (i < kMaxPauseMs)
            ++i;
        ticket = WaitWakeTicket();
        moreQueued = false;
        if (onMain) {
            // On the main thread housekeeping runs at most once per kHousekeepingMs, and first is
            // passed true only once.
            if (now - housekeepingStart > kHousekeepingMs) {
                RunHousekeeping(!housekeepingRan);
                housekeepingRan = true;
                housekeepingStart = now;
            }
            if (CXCallbackQueue *queue = CXCallbackQueue::Existing())
                moreQueued = queue->RunNext(kCallbackNotInLockWait) > 0;
        }
    }

    // 4. A writer that gives up lets the readers it held back go.
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(guard_);
        --waiters_;
        if (exclusive) {
            --waitingWriters_;
            // A writer that got the lock wakes others when it releases; one that gave up as the
            // last waiting writer wakes the readers its count held back.
            wake = !taken && waitingWriters_ == 0 && waiters_ > 0;
        }
    }
    if (wake)
        WakeWaits();
    if (housekeepingRan)
        EndHousekeeping();
    // 5.
    return taken;
}

// True only when this release freed the lock entirely; a caller holding nothing gets a logged
// false.
bool ThreadReadWriteLock::Unlock() {
    const uint32_t self = Vok::Platform::CurrentThreadId();
    bool freed = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(guard_);
        auto it = std::find(owners_.begin(), owners_.end(), self);
        if (it == owners_.end()) {
            MorvexLogError("ThreadReadWriteLock::Unlock> thread %u does not hold the lock", self);
            return false;
        }
        owners_.erase(it);
        --count_;
        if (count_ == 0) {
            exclusive_ = false;
            freed = true;
        }
        // Only a free lock lets a waiter in: an inner release of a nested
        // hold changes nothing a waiter looks at.
        wake = freed && waiters_ > 0;
    }
    if (wake)
        WakeWaits();
    return freed;
}

int32_t ThreadReadWriteLock::UnlockAll() {
    const uint32_t self = Vok::Platform::CurrentThreadId();
    int32_t released = 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(guard_);
        // Drops every hold of the caller at once. Example: owners A, B, A and caller A gives
        // released 2 and count_ 1, with no wake-up.
        const auto end = std::remove(owners_.begin(), owners_.end(), self);
        released = int32_t(owners_.end() - end);
        owners_.erase(end, owners_.end());
        count_ -= released;
        if (count_ == 0)
            exclusive_ = false;
        wake = released > 0 && count_ == 0 && waiters_ > 0;
    }
    if (wake)
        WakeWaits();
    return released;
}

int32_t ThreadReadWriteLock::Count() {
    std::lock_guard<std::mutex> lk(guard_);
    return count_;
}

bool ThreadReadWriteLock::IsExclusive() {
    std::lock_guard<std::mutex> lk(guard_);
    return exclusive_;
}

int32_t ThreadReadWriteLock::WaitingWriters() {
    std::lock_guard<std::mutex> lk(guard_);
    return waitingWriters_;
}

int32_t ThreadReadWriteLock::HoldsOfCaller() {
    const uint32_t self = Vok::Platform::CurrentThreadId();
    std::lock_guard<std::mutex> lk(guard_);
    return HoldsOf(self);
}
