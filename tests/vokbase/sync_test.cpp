// Events, semaphores, mutexes, critical sections, the lock helpers and the
// time helpers. Every wait is bounded; threads are joined before the end of
// each test.
#include "vokbase/Sync.h"
#include "vokbase/platform/NativeSync.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound for something that should happen at once.
constexpr uint32_t kLong = 5000;

// Gets the platform waitable behind a SyncObject by converting the object to void* first and then
// to Waitable*. The void* conversion is what the SyncObject exposes. An object with no native
// counterpart, such as a critical section, gives null here.
Vok::Platform::Waitable *Native(Vok::SyncObject &object) {
    return static_cast<Vok::Platform::Waitable *>(static_cast<void *>(object));
}

// Waits (bounded) until count threads wait on the object.
bool WaitForWaiters(Vok::Platform::Waitable *object, int count) {
    // Polls every millisecond for at most five seconds. A lost wake-up or a thread that never
    // starts waiting then fails the caller's ASSERT instead of hanging the whole run.
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
        // Uses >= rather than == so that a waiter which registered before the check still counts.
        if (object->WaiterCount() >= count) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Same bounded polling as WaitForWaiters, but for any condition, such as an atomic counter
// reaching a value set by other threads.
template <typename Pred>
bool Eventually(Pred pred) {
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // Checks once more after the deadline, so a condition that became true during the last sleep
    // still passes.
    return pred();
}

long ElapsedMs(Clock::time_point start) {
    // Truncates to whole milliseconds, so lower bounds in the tests leave a few milliseconds of
    // slack.
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// ---------------------------------------------------------------- events

TEST(WEvent, LockZeroOnUnsetEventFailsAtOnce) {
    Vok::WEvent manual(true, false);
    Vok::WEvent automatic(false, false);
    const auto start = Clock::now();
    EXPECT_FALSE(manual.Lock(0));
    EXPECT_FALSE(automatic.Lock(0));
    EXPECT_LT(ElapsedMs(start), 100);
}

TEST(WEvent, TimedWaitRunsOut) {
    Vok::WEvent event(false, false);
    const auto start = Clock::now();
    EXPECT_FALSE(event.Lock(60));
    // The lower bound is 55 rather than 60 to allow for timer granularity and the truncation in
    // ElapsedMs.
    EXPECT_GE(ElapsedMs(start), 55);
}

// On a manual-reset event a successful wait does not clear the state. Both Lock(0) calls succeed
// until Reset is called.
TEST(WEvent, ManualResetStaysSetUntilReset) {
    Vok::WEvent event(true, false);
    EXPECT_TRUE(event.Set());
    EXPECT_TRUE(event.Lock(0));
    EXPECT_TRUE(event.Lock(0));
    EXPECT_TRUE(event.Reset());
    EXPECT_FALSE(event.Lock(0));
}

// On an auto-reset event one successful wait consumes the signal, so the second Lock(0) fails.
TEST(WEvent, AutoResetIsTakenByOneWait) {
    Vok::WEvent event(false, false);
    event.Set();
    EXPECT_TRUE(event.Lock(0));
    EXPECT_FALSE(event.Lock(0));
}

TEST(WEvent, InitialState) {
    Vok::WEvent set(true, true);
    // A name argument is accepted, and the object still behaves as an ordinary auto-reset event
    // that starts set.
    Vok::WEvent autoSet(false, true, "named");
    EXPECT_TRUE(set.Lock(0));
    EXPECT_TRUE(autoSet.Lock(0));
    EXPECT_FALSE(autoSet.Lock(0));
    Vok::WEvent defaults;
    EXPECT_FALSE(defaults.Lock(0));
    defaults.Set();
    EXPECT_TRUE(defaults.Lock(0));
    EXPECT_FALSE(defaults.Lock(0)); // auto reset by default
}

TEST(WEvent, SetWakesAWaitingThread) {
    Vok::WEvent event(false, false);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = event.Lock(kLong) ? 1 : 0; });
    // Waits until the thread is actually blocked in Lock, so Set has to wake a waiter rather than
    // leave the event set for a later wait.
    ASSERT_TRUE(WaitForWaiters(Native(event), 1));
    event.Set();
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    // The auto-reset signal was consumed by the waiter, so nothing is left for this thread.
    EXPECT_FALSE(event.Lock(0)); // taken by the waiter
}

TEST(WEvent, ManualPulseWakesAllWaitersAndStaysReset) {
    Vok::WEvent event(true, false);
    constexpr int kWaiters = 4;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i)
        threads.emplace_back([&] {
            if (event.Lock(kLong)) ++woken;
        });
    // All four threads must be registered before the pulse, because a pulse only releases threads
    // already waiting.
    ASSERT_TRUE(WaitForWaiters(Native(event), kWaiters));
    EXPECT_TRUE(event.Pulse());
    for (auto &t : threads) t.join();
    EXPECT_EQ(woken.load(), kWaiters);
    // After the pulse releases every waiter, the manual event is left reset, unlike Set.
    EXPECT_FALSE(event.Lock(0));
}

TEST(WEvent, AutoPulseWakesOneWaiter) {
    Vok::WEvent event(false, false);
    constexpr int kWaiters = 3;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i)
        threads.emplace_back([&] {
            if (event.Lock(kLong)) ++woken;
        });
    ASSERT_TRUE(WaitForWaiters(Native(event), kWaiters));
    event.Pulse();
    // An auto-reset pulse frees exactly one of the three waiters. The native waiter count drops
    // from 3 to 2, and the event is not left set.
    ASSERT_TRUE(Eventually([&] { return woken.load() == 1; }));
    EXPECT_EQ(Native(event)->WaiterCount(), kWaiters - 1);
    EXPECT_FALSE(event.Lock(0));
    // Each further Set releases exactly one of the others.
    event.Set();
    ASSERT_TRUE(Eventually([&] { return woken.load() == 2; }));
    EXPECT_EQ(Native(event)->WaiterCount(), kWaiters - 2);
    event.Set();
    // The last Set frees the third waiter, so every thread is joined with woken == 3.
    for (auto &t : threads) t.join();
    EXPECT_EQ(woken.load(), kWaiters);
}

TEST(WEvent, PulseWithoutWaitersLeavesEventReset) {
    Vok::WEvent manual(true, false);
    Vok::WEvent automatic(false, false);
    // With no waiters a pulse releases nobody and leaves both kinds of event unset.
    manual.Pulse();
    automatic.Pulse();
    EXPECT_FALSE(manual.Lock(0));
    EXPECT_FALSE(automatic.Lock(0));
    // A pulse of a set event resets it too.
    manual.Set();
    manual.Pulse();
    EXPECT_FALSE(manual.Lock(0));
}

TEST(WEvent, UnlockIsASuccessfulNoOp) {
    Vok::WEvent event(true, true);
    // The parameterless Unlock on an event is accepted and changes nothing, while Unlock(1) is
    // refused.
    EXPECT_TRUE(event.Unlock());
    EXPECT_FALSE(event.Unlock(1));
    {
        Vok::SingleLock lock(&event, true);
        EXPECT_TRUE(lock.IsLocked());
    }
    // Taking a manual-reset event does not clear it, and the lock's release does not reset it, so
    // it is still set.
    EXPECT_TRUE(event.Lock(0)); // a SingleLock over an event releases nothing
}

// ---------------------------------------------------------------- semaphores

TEST(Semaphore, CountsAndMaximum) {
    // The arguments are (initial count, maximum, name).
    Vok::Semaphore s(2, 3, "ignored");
    ASSERT_NE(static_cast<void *>(s), nullptr);
    EXPECT_TRUE(s.Lock(0));
    EXPECT_TRUE(s.Lock(0));
    EXPECT_FALSE(s.Lock(0));
    // The count here is 0, and releasing 3 raises it to exactly the maximum, so the call succeeds.
    EXPECT_TRUE(s.Unlock(3));  // 0 -> 3, the maximum
    EXPECT_FALSE(s.Unlock());  // past the maximum: refused
    EXPECT_FALSE(s.Unlock(1));
    EXPECT_TRUE(s.Lock(0));    // 3 -> 2
    // A release that would overshoot the maximum is refused as a whole. No partial release
    // happens, so the count stays 2.
    EXPECT_FALSE(s.Unlock(2)); // 2 + 2 > 3: refused, count unchanged
    EXPECT_TRUE(s.Unlock());   // 2 -> 3
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.Lock(0));
    EXPECT_FALSE(s.Lock(0));
    // Zero and negative release counts are refused.
    EXPECT_FALSE(s.Unlock(0));
    EXPECT_FALSE(s.Unlock(-1));
}

TEST(Semaphore, BadCountsMakeNoObject) {
    struct Case {
        int32_t initial, maximum;
    } cases[] = {{-1, 3}, {4, 3}, {0, 0}, {0, -5}};
    for (const Case &c : cases) {
        Vok::Semaphore s(c.initial, c.maximum);
        // A bad count leaves the semaphore without a native object. Every later Lock and Unlock
        // then fails instead of touching it.
        EXPECT_EQ(static_cast<void *>(s), nullptr) << c.initial << "/" << c.maximum;
        EXPECT_FALSE(s.Lock(0));
        EXPECT_FALSE(s.Unlock());
        EXPECT_FALSE(s.Unlock(1));
    }
}

TEST(Semaphore, ReleaseWakesWaiters) {
    Vok::Semaphore s(0, 10);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            if (s.Lock(kLong)) ++taken;
        });
    ASSERT_TRUE(WaitForWaiters(Native(s), 3));
    // Releasing 2 with three waiters lets exactly two of them through, and leaves the count at 0
    // for the Lock(0) below.
    EXPECT_TRUE(s.Unlock(2));
    ASSERT_TRUE(Eventually([&] { return taken.load() == 2; }));
    EXPECT_FALSE(s.Lock(0));
    EXPECT_TRUE(s.Unlock(5));
    for (auto &t : threads) t.join();
    EXPECT_EQ(taken.load(), 3);
    // Trace: the count goes 0 + 5 = 5, then the third waiter takes one, leaving 4.
    EXPECT_EQ(static_cast<Vok::Platform::Semaphore *>(Native(s))->Count(), 4);
}

// ---------------------------------------------------------------- mutexes

TEST(Mutex, RecursionAndOwner) {
    Vok::Mutex m;
    // The native mutex exposes its owner thread id and recursion depth, which the test inspects
    // directly.
    auto *native = static_cast<Vok::Platform::Mutex *>(Native(m));
    EXPECT_TRUE(m.Lock(0));
    EXPECT_TRUE(m.Lock(0));
    EXPECT_TRUE(m.Lock(kLong));
    EXPECT_EQ(native->Owner(), Vok::Platform::CurrentThreadId());
    // Three successful locks by the owning thread nest rather than block, so the depth is 3.
    EXPECT_EQ(native->Recursion(), 3u);

    // Another thread can neither take nor release it.
    bool otherLocked = true, otherUnlocked = true;
    std::thread other([&] {
        // Another thread's Lock(0) fails while the mutex is owned, and its Unlock fails because it
        // is not the owner. The plain bools are read only after join, which orders the accesses.
        otherLocked = m.Lock(0);
        otherUnlocked = m.Unlock();
    });
    other.join();
    EXPECT_FALSE(otherLocked);
    EXPECT_FALSE(otherUnlocked);

    EXPECT_TRUE(m.Unlock());
    // The count passed to a mutex Unlock is ignored. This call removes one level, like the others,
    // so three calls in all free the mutex.
    EXPECT_TRUE(m.Unlock(7)); // the count is not used: one release
    EXPECT_TRUE(m.Unlock());
    EXPECT_FALSE(m.Unlock()); // not owned any more
    // Owner 0 means unowned.
    EXPECT_EQ(native->Owner(), 0u);

    std::thread taker([&] {
        // Once the mutex is free, a different thread can take it at once.
        otherLocked = m.Lock(0);
        if (otherLocked) m.Unlock();
    });
    taker.join();
    EXPECT_TRUE(otherLocked);
}

TEST(Mutex, WaiterGetsItOnRelease) {
    Vok::Mutex m;
    ASSERT_TRUE(m.Lock(0));
    std::atomic<uint32_t> owner{0};
    std::atomic<bool> released{false};
    std::thread waiter([&] {
        if (m.Lock(kLong)) {
            // The waiter records the owner it sees while holding the mutex. That value must be its
            // own id, neither 0 nor the releasing thread's id, which shows ownership passed on
            // release.
            owner = static_cast<Vok::Platform::Mutex *>(Native(m))->Owner();
            released = m.Unlock();
        }
    });
    ASSERT_TRUE(WaitForWaiters(Native(m), 1));
    EXPECT_TRUE(m.Unlock());
    waiter.join();
    EXPECT_NE(owner.load(), 0u);
    EXPECT_NE(owner.load(), Vok::Platform::CurrentThreadId());
    EXPECT_TRUE(released.load());
}

// ---------------------------------------------------------------- critical sections

TEST(CriticalSection, LockZeroBlocksUntilFreeAndReturnsTrue) {
    Vok::CriticalSection cs("unused");
    // The name is accepted but unused. A critical section has no native object, so its void*
    // conversion is null.
    EXPECT_EQ(static_cast<void *>(cs), nullptr);
    std::atomic<bool> held{false};
    std::thread holder([&] {
        cs.Lock();
        held = true;
        std::this_thread::sleep_for(120ms);
        cs.Unlock();
    });
    ASSERT_TRUE(Eventually([&] { return held.load(); }));
    const auto start = Clock::now();
    // Lock(0) does not mean "try" here: it blocks until the holder leaves after about 120 ms and
    // then returns true. The 50 ms lower bound shows it really waited.
    EXPECT_TRUE(cs.Lock(0));
    EXPECT_GE(ElapsedMs(start), 50);
    EXPECT_TRUE(cs.Unlock());
    holder.join();
}

TEST(CriticalSection, RecursiveAndUnlockByCountFails) {
    Vok::CriticalSection cs;
    EXPECT_TRUE(cs.Lock());
    EXPECT_TRUE(cs.Lock(5));
    // Unlock with a count is refused and releases nothing. Two plain Unlock calls are still needed
    // to balance the two locks.
    EXPECT_FALSE(cs.Unlock(1));
    EXPECT_TRUE(cs.Unlock());
    EXPECT_TRUE(cs.Unlock());
    // Signal maps to Unlock, and fails because the critical section is no longer held.
    EXPECT_FALSE(cs.Signal());
}

// ---------------------------------------------------------------- Wait and Signal

TEST(SyncObject, WaitAndSignalWrappers) {
    Vok::WEvent event(false, false);
    // Wait acts as Lock and Signal acts as the object's release: Set for an event, release one for
    // a semaphore, and unlock for a mutex.
    EXPECT_FALSE(event.Wait(0));
    EXPECT_TRUE(event.Signal());
    EXPECT_TRUE(event.Wait(0));

    Vok::Semaphore s(0, 1);
    EXPECT_TRUE(s.Signal());
    // Trace: the semaphore goes 0 to 1 on the first Signal, and the second Signal would make 2,
    // above the maximum of 1.
    EXPECT_FALSE(s.Signal()); // past the maximum
    EXPECT_TRUE(s.Wait(0));

    Vok::Mutex m;
    // Signalling a mutex this thread does not own fails, exactly like Unlock.
    EXPECT_FALSE(m.Signal()); // not owned
    EXPECT_TRUE(m.Wait(0));
    EXPECT_TRUE(m.Signal());
    EXPECT_FALSE(m.Signal());
}

// ---------------------------------------------------------------- SingleLock

TEST(SingleLock, LocksUnlocksAndReleasesInDestructor) {
    Vok::Semaphore s(1, 1);
    {
        Vok::SingleLock lock(&s);
        // Without the second constructor argument the lock does not take the object until Lock is
        // called.
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_TRUE(lock.Lock(0));
        EXPECT_TRUE(lock.IsLocked());
        // Lock on an already locked SingleLock reports success without taking the semaphore again.
        // The direct Lock(0) below then finds the count still at 0.
        EXPECT_TRUE(lock.Lock(0)); // kept, not taken twice
        EXPECT_FALSE(s.Lock(0));
    }
    // The destructor released the single count, so it can be taken here, and it stays held by this
    // thread for the next block.
    EXPECT_TRUE(s.Lock(0)); // released by the destructor
    {
        Vok::SingleLock lock(&s, false);
        // The count was taken directly above, so this times out after 10 ms and the lock stays
        // unlocked.
        EXPECT_FALSE(lock.Lock(10)); // held above
        EXPECT_FALSE(lock.IsLocked());
        // Unlock on a SingleLock that holds nothing succeeds without releasing anything.
        EXPECT_TRUE(lock.Unlock()); // not locked: nothing to do
    }
    // Gives back the count taken before the previous block.
    EXPECT_TRUE(s.Unlock());
    {
        Vok::SingleLock lock(&s, true);
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_TRUE(lock.Unlock());
        EXPECT_FALSE(lock.IsLocked());
    }
    EXPECT_TRUE(s.Lock(0));
    EXPECT_TRUE(s.Unlock());
}

TEST(SingleLock, StaysLockedWhenUnlockFails) {
    Vok::Semaphore s(1, 1);
    // The true argument takes the semaphore at construction.
    Vok::SingleLock lock(&s, true);
    ASSERT_TRUE(lock.IsLocked());
    EXPECT_TRUE(s.Unlock()); // released behind the lock's back
    // The semaphore is already at its maximum of 1, so the lock's own release is refused. The lock
    // then still reports itself locked, and its destructor would try again.
    EXPECT_FALSE(lock.Unlock()); // now the release is past the maximum
    EXPECT_TRUE(lock.IsLocked());
    // Taking the count back makes the next release fit, which clears the lock, so the destructor
    // has nothing left to release.
    EXPECT_TRUE(s.Lock(0));
    EXPECT_TRUE(lock.Unlock());
}

TEST(SingleLock, CriticalSectionAcrossThreads) {
    Vok::CriticalSection cs;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // The counter is a plain int, so only the critical section serialises the
                // increments. Four threads times 2000 iterations must give 8000 exactly.
                Vok::SingleLock lock(&cs, true);
                ++counter;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 8000);
}

// ---------------------------------------------------------------- MultiLock

TEST(MultiLock, AnyReturnsLowestSignalledIndex) {
    Vok::WEvent e0(false, false), e1(false, false), e2(false, false);
    Vok::SyncObject *objects[] = {&e0, &e1, &e2};
    Vok::MultiLock lock(objects, 3);
    // Lock(timeout, waitAll) returns kWaitTimeout, or kWaitObject0 plus the index of the object
    // that was taken.
    EXPECT_EQ(lock.Lock(0, false), Vok::kWaitTimeout);
    e2.Set();
    EXPECT_EQ(lock.Lock(0, false), Vok::kWaitObject0 + 2);
    EXPECT_TRUE(lock.IsLocked(2));
    EXPECT_FALSE(lock.IsLocked(0));
    // An index past the object count is reported as not locked rather than rejected.
    EXPECT_FALSE(lock.IsLocked(3));
    e1.Set();
    e0.Set();
    // With e0 and e1 both set, the lowest index wins. Each auto-reset event is consumed by the
    // wait that reports it, so three calls return 0, then 1, then the timeout.
    EXPECT_EQ(lock.Lock(0, false), Vok::kWaitObject0 + 0);
    EXPECT_EQ(lock.Lock(0, false), Vok::kWaitObject0 + 1);
    EXPECT_EQ(lock.Lock(0, false), Vok::kWaitTimeout);
    // Unlock clears every per-object flag, even though releasing an event does nothing.
    EXPECT_TRUE(lock.Unlock()); // events: Unlock is a successful no-op
    EXPECT_FALSE(lock.IsLocked(0));
    EXPECT_FALSE(lock.IsLocked(2));
}

TEST(MultiLock, AllTakesEverythingAtOnceOrNothing) {
    Vok::Semaphore s(1, 1);
    Vok::WEvent e(false, false);
    Vok::Mutex m;
    Vok::SyncObject *objects[] = {&s, &e, &m};
    {
        Vok::MultiLock lock(objects, 3);
        // The event is unset, so the wait for all three times out after 20 ms.
        EXPECT_EQ(lock.Lock(20, true), Vok::kWaitTimeout);
        // Nothing was taken by the failed wait.
        for (uint32_t i = 0; i < 3; ++i) EXPECT_FALSE(lock.IsLocked(i));
        // The semaphore count and mutex owner show that a failed wait-all takes nothing, not even
        // the objects that were free.
        EXPECT_EQ(static_cast<Vok::Platform::Semaphore *>(Native(s))->Count(), 1);
        EXPECT_EQ(static_cast<Vok::Platform::Mutex *>(Native(m))->Owner(), 0u);

        e.Set();
        // When waiting for all, success is reported as kWaitObject0 alone, with no index offset.
        EXPECT_EQ(lock.Lock(0, true), Vok::kWaitObject0);
        for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(lock.IsLocked(i));
        EXPECT_EQ(static_cast<Vok::Platform::Semaphore *>(Native(s))->Count(), 0);
        EXPECT_EQ(static_cast<Vok::Platform::Mutex *>(Native(m))->Owner(), Vok::Platform::CurrentThreadId());
        // The auto-reset event was consumed by the combined wait.
        EXPECT_FALSE(e.Lock(0));
    }
    // The destructor released the semaphore and the mutex.
    EXPECT_EQ(static_cast<Vok::Platform::Semaphore *>(Native(s))->Count(), 1);
    EXPECT_EQ(static_cast<Vok::Platform::Mutex *>(Native(m))->Owner(), 0u);
}

TEST(MultiLock, InitialLockWaitsForAll) {
    Vok::WEvent a(true, true), b(true, true);
    Vok::SyncObject *objects[] = {&a, &b};
    // The third argument locks at construction by waiting for all objects. Both events are manual
    // and set, so it succeeds at once.
    Vok::MultiLock lock(objects, 2, true);
    EXPECT_TRUE(lock.IsLocked(0));
    EXPECT_TRUE(lock.IsLocked(1));
}

TEST(MultiLock, WaitForAllAcrossThreads) {
    Vok::WEvent a(false, false), b(false, false), c(false, false);
    Vok::SyncObject *objects[] = {&a, &b, &c};
    std::atomic<uint32_t> result{12345};
    std::thread waiter([&] {
        Vok::MultiLock lock(objects, 3);
        result = lock.Lock(kLong, true);
    });
    // The combined wait registers the thread as a waiter on every object, so a waiter on c shows
    // that the thread is inside the wait.
    ASSERT_TRUE(WaitForWaiters(Native(c), 1));
    a.Set();
    b.Set();
    std::this_thread::sleep_for(30ms);
    // With a and b set but c not, the combined wait must still be blocked after 30 ms.
    EXPECT_EQ(result.load(), 12345u); // still waiting for c
    c.Set();
    waiter.join();
    EXPECT_EQ(result.load(), Vok::kWaitObject0);
    EXPECT_FALSE(a.Lock(0));
    EXPECT_FALSE(b.Lock(0));
    // Once the wait-all succeeded, all three auto-reset events were consumed together.
    EXPECT_FALSE(c.Lock(0));
}

TEST(MultiLock, WaitForAllNeverHoldsPartOfItsObjects) {
    // One thread waits for {s1, s2} together, another for s1 alone. When only
    // s1 is released, the lone waiter must get it.
    Vok::Semaphore s1(0, 1), s2(0, 1);
    Vok::SyncObject *both[] = {&s1, &s2};
    std::atomic<uint32_t> allResult{12345};
    std::atomic<int> loneResult{-1};
    std::thread all([&] {
        Vok::MultiLock lock(both, 2);
        allResult = lock.Lock(kLong, true);
    });
    // The lone thread starts only after the combined waiter is registered on s1. Both are then
    // waiting when s1 is released.
    ASSERT_TRUE(WaitForWaiters(Native(s1), 1));
    std::thread lone([&] { loneResult = s1.Lock(kLong) ? 1 : 0; });
    ASSERT_TRUE(WaitForWaiters(Native(s1), 2));
    s1.Unlock();
    lone.join();
    EXPECT_EQ(loneResult.load(), 1);
    // The combined waiter must not have taken s1 while s2 was still unavailable.
    EXPECT_EQ(allResult.load(), 12345u);
    s1.Unlock();
    s2.Unlock();
    all.join();
    EXPECT_EQ(allResult.load(), Vok::kWaitObject0);
}

TEST(MultiLock, BadArgumentsFail) {
    Vok::WEvent e(true, true);
    Vok::CriticalSection cs;
    {
        Vok::SyncObject *objects[] = {&e, &cs}; // a critical section has no native object
        Vok::MultiLock lock(objects, 2);
        // One object without a native counterpart makes the whole wait fail in both modes.
        EXPECT_EQ(lock.Lock(0, false), Vok::kWaitFailed);
        EXPECT_EQ(lock.Lock(0, true), Vok::kWaitFailed);
    }
    {
        Vok::SyncObject *objects[] = {&e, &e};
        Vok::MultiLock lock(objects, 2);
        // Waiting for all on the same object twice is refused, while waiting for any of them takes
        // it at index 0.
        EXPECT_EQ(lock.Lock(0, true), Vok::kWaitFailed); // the same object twice
        EXPECT_EQ(lock.Lock(0, false), Vok::kWaitObject0); // fine for "any"
    }
    {
        std::vector<Vok::SyncObject *> many(65, &e);
        Vok::MultiLock lock(many.data(), 65);
        // Sixty-five objects are more than the wait accepts, so it fails before waiting.
        EXPECT_EQ(lock.Lock(0, false), Vok::kWaitFailed);
    }
    {
        Vok::MultiLock lock(nullptr, 0);
        EXPECT_EQ(lock.Lock(0, false), Vok::kWaitFailed);
        EXPECT_FALSE(lock.IsLocked(0));
        // An empty MultiLock fails to wait, but unlocking it succeeds with nothing to release.
        EXPECT_TRUE(lock.Unlock());
    }
}

TEST(NativeSync, WaitForMultipleArguments) {
    using namespace Vok::Platform;
    Event e(true, true);
    Waitable *one[] = {&e};
    Waitable *withNull[] = {&e, nullptr};
    // The native wait rejects a null array, a zero count and a null entry.
    EXPECT_EQ(WaitForMultiple(nullptr, 1, false, 0), kWaitFailed);
    EXPECT_EQ(WaitForMultiple(one, 0, false, 0), kWaitFailed);
    EXPECT_EQ(WaitForMultiple(withNull, 2, false, 0), kWaitFailed);
    EXPECT_EQ(WaitForMultiple(one, 1, true, 0), kWaitObject0);
    // kWaitInfinite is accepted as a timeout; the event is already set, so the call does not
    // block.
    EXPECT_EQ(WaitForMultiple(one, 1, false, kWaitInfinite), kWaitObject0);
}

TEST(NativeSync, DestroyingAWaitedObjectFailsTheWait) {
    // The event is allocated with new so it can be destroyed while the other thread waits on it.
    auto *event = new Vok::Platform::Event(false, false);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = event->Wait(kLong) ? 1 : 0; });
    ASSERT_TRUE(WaitForWaiters(event, 1));
    const auto start = Clock::now();
    delete event;
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    // Destroying the event must end the wait with failure well before the five-second timeout.
    EXPECT_LT(ElapsedMs(start), 2000);
}

TEST(NativeSync, ManyThreadsShareASemaphoreFairly) {
    // A semaphore used as a bounded counter: every take has one release.
    Vok::Platform::Semaphore s(2, 2);
    std::atomic<int> inside{0}, most{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (!s.Wait(kLong)) return;
                const int now = ++inside;
                int seen = most.load();
                // compare_exchange_weak reloads seen when it fails. The loop ends once this thread
                // stores its value or another thread has stored one at least as large, so most
                // holds the highest occupancy seen.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --inside;
                s.Release(1);
                ++done;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(done.load(), 1200);
    EXPECT_LE(most.load(), 2);
    // Trace: 6 threads times 200 rounds gives 1200 takes, each matched by Release(1), so the count
    // returns to 2 and occupancy never passed 2.
    EXPECT_EQ(s.Count(), 2);
}

// ---------------------------------------------------------------- time

TEST(Time, MillisecondsAndSeconds) {
    const uint32_t a = Vok::Time::Ms();
    const double s = Vok::Time::GetSeconds();
    Vok::Time::Delay(25);
    const uint32_t b = Vok::Time::Ms();
    const double t = Vok::Time::GetSeconds();
    // The unsigned subtraction gives the right interval even if the 32-bit millisecond counter
    // wraps between the two reads. Using 24 instead of 25 allows for rounding.
    EXPECT_GE(uint32_t(b - a), 24u);
    EXPECT_LT(uint32_t(b - a), 2000u);
    EXPECT_GE(t - s, 0.024);
}

TEST(Time, DeadlineAndFixedTime) {
    // The fixed-time arithmetic below assumes the test starts with the live clock.
    ASSERT_FALSE(Vok::Time::IsFixedTime());
    const uint32_t before = Vok::Time::Ms();
    const uint32_t deadline = Vok::Time::Deadline();
    const uint32_t after = Vok::Time::Ms();
    // In normal mode the deadline is about 10 ms past the current time. It is checked against
    // readings taken before and after the call.
    EXPECT_GE(uint32_t(deadline - before), 10u);
    EXPECT_LE(uint32_t(deadline - after), 10u);

    // Fixed-time mode: the stored time x 0.001 + 10.
    Vok::Time::SetFixedTime(true, 123456);
    EXPECT_TRUE(Vok::Time::IsFixedTime());
    // Trace: 123456 x 0.001 = 123.456, plus 10 gives 133.456, stored as 133. A stored 0 gives 10,
    // and 4000000000 gives 4000000 + 10.
    EXPECT_EQ(Vok::Time::Deadline(), 133u);
    Vok::Time::SetFixedTime(true, 0);
    EXPECT_EQ(Vok::Time::Deadline(), 10u);
    Vok::Time::SetFixedTime(true, 4000000000u);
    EXPECT_EQ(Vok::Time::Deadline(), 4000010u);
    // Switches back to the live clock so the deadline again follows Ms.
    Vok::Time::SetFixedTime(false);
    EXPECT_FALSE(Vok::Time::IsFixedTime());
    EXPECT_GE(uint32_t(Vok::Time::Deadline() - before), 10u);
}

TEST(Time, TimeStampIsFileTimeAndStrictlyIncreasing) {
    const uint64_t wall = Vok::Platform::FileTimeNow();
    const uint64_t first = Vok::Time::TimeStamp();
    // Stamps are in FileTime units, where 10,000,000 ticks make one second, matching the test's
    // own comment.
    EXPECT_GE(first + 10000000ull, wall); // within a second of the wall clock
    EXPECT_LE(first, Vok::Platform::FileTimeNow() + 10000000ull);

    uint64_t last = first;
    for (int i = 0; i < 20000; ++i) {
        const uint64_t now = Vok::Time::TimeStamp();
        // Even calls made faster than the clock ticks must return strictly increasing values.
        ASSERT_GT(now, last);
        last = now;
    }

    // Across threads no two calls give the same stamp.
    constexpr int kThreads = 4, kCalls = 5000;
    std::vector<std::vector<uint64_t>> stamps(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&stamps, t] {
            for (int i = 0; i < kCalls; ++i) stamps[size_t(t)].push_back(Vok::Time::TimeStamp());
        });
    for (auto &t : threads) t.join();
    std::set<uint64_t> all;
    for (auto &v : stamps) {
        for (size_t i = 1; i < v.size(); ++i) EXPECT_GT(v[i], v[i - 1]);
        all.insert(v.begin(), v.end());
    }
    // The set collapses duplicates, so its size equals 4 x 5000 = 20000 only if no stamp was
    // returned twice across threads.
    EXPECT_EQ(all.size(), size_t(kThreads * kCalls));
}

} // namespace
