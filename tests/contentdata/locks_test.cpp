// The three locks: CountedCriticalSection, ReadWriteLock and
// ThreadReadWriteLock, across threads, with short time-outs; the back-off
// and the 15-second housekeeping of main-thread waits on a fake clock.
//
// Every wait of these tests is bounded and every thread is joined
// (thread_test_util.h).
#include "contentdata/Locks.h"

#include "contentdata/CallbackQueue.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/thread_test_util.h"
#include "vokbase/Log.h"
#include "vokbase/PString.h"
#include "vokbase/platform/MessageQueue.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace threadtest;

// A fake clock: each pause records its length and moves the time on by
// step ms. Optionally calls a hook with the new time.
class FakeClock : public LockWaitClock {
public:
    // The fake time starts at start and moves by step on each pause, whatever length the pause
    // asks for. With step 1, a pause that asks for 20 ms still moves the clock by only 1 fake ms,
    // so a wait's number of passes equals its fake elapsed time.
    FakeClock(uint32_t start, uint32_t step) : now_(start), step_(step) {}
    uint32_t NowMs() override { return now_.load(); }
    // The asked-for length is recorded under m_ because the waiting thread writes delays_ while
    // the test thread may read it through Delays.
    void Delay(uint32_t ms) override {
        {
            std::lock_guard<std::mutex> lk(m_);
            delays_.push_back(ms);
        }
        // fetch_add gives the old time, so adding step_ again yields the new time. Example: start
        // 1000, step 1 gives 1001 on the first pause.
        const uint32_t now = now_.fetch_add(step_) + step_;
        // The hook runs after the time has moved, so it sees the same now that NowMs gives from
        // here on.
        if (onDelay_)
            onDelay_(now);
        // Yielding gives holder and poster threads a chance to run between fake pauses, which take
        // no real time.
        std::this_thread::yield();
    }
    // Gives a copy taken under the mutex, so the caller can index it while other pauses go on.
    std::vector<uint32_t> Delays() {
        std::lock_guard<std::mutex> lk(m_);
        return delays_;
    }
    // Tests set the hook before a wait and clear it afterwards, so it runs only in the pauses of
    // that wait.
    void OnDelay(std::function<void(uint32_t)> hook) { onDelay_ = std::move(hook); }

private:
    std::atomic<uint32_t> now_;
    const uint32_t step_;
    std::mutex m_;
    std::vector<uint32_t> delays_;
    std::function<void(uint32_t)> onDelay_;
};

// Installs a fake clock for one test.
class ClockScope {
public:
    // Declared after the clock in each test, so it is destroyed first. The destructor passes
    // nullptr, so the local fake clock is no longer installed once it goes out of scope.
    explicit ClockScope(LockWaitClock *clock) { SetLockWaitClock(clock); }
    ~ClockScope() { SetLockWaitClock(nullptr); }
};

// Records housekeeping passes.
class CountingHousekeeping : public LockWaitHousekeeping {
public:
    // Without a clock, Run records no times, and times stays empty.
    explicit CountingHousekeeping(LockWaitClock *clock = nullptr) : clock_(clock) {}
    // Each pass records its first flag, the fake time and the calling thread under one mutex, so
    // the three vectors stay the same length and line up by index.
    void Run(bool first) override {
        std::lock_guard<std::mutex> lk(m_);
        firsts.push_back(first);
        if (clock_)
            times.push_back(clock_->NowMs());
        threads.push_back(Vok::Platform::CurrentThreadId());
    }
    // Counts the ends of waits, which is separate from the passes.
    void WaitEnded() override { ended.fetch_add(1); }
    // The number of passes is the length of firsts.
    int Runs() {
        std::lock_guard<std::mutex> lk(m_);
        return int(firsts.size());
    }

    // The fields are public so tests can read them after the wait has returned. By then no further
    // pass runs, so reads without the mutex see a finished vector.
    std::mutex m_;
    std::vector<bool> firsts;
    std::vector<uint32_t> times;
    std::vector<uint32_t> threads;
    std::atomic<int> ended{0};

private:
    LockWaitClock *clock_;
};

class HousekeepingScope {
public:
    // Keeps what SetLockWaitHousekeeping returns and puts it back in the destructor. Unlike
    // ClockScope, it restores the previous object rather than nullptr.
    explicit HousekeepingScope(LockWaitHousekeeping *h) { previous_ = SetLockWaitHousekeeping(h); }
    ~HousekeepingScope() { SetLockWaitHousekeeping(previous_); }

private:
    LockWaitHousekeeping *previous_;
};

// Tests that run as the content library's main thread.
class MainThreadLock : public ::testing::Test {
protected:
    // Makes the test thread the recorded main thread and gives it a message queue, so its lock
    // waits do the main-thread work that the tests below check. Clearing the main notification
    // keeps one test's leftover from reaching the next.
    void SetUp() override {
        SetMainThread();
        Vok::Platform::MessageQueue::Ensure();
        CXCallbackQueue::ClearMainNotification();
    }
    // Undoes SetUp, so a test without the fixture does not find itself recorded as the main
    // thread.
    void TearDown() override {
        ClearMainThread();
        Vok::Platform::MessageQueue::Remove();
        CXCallbackQueue::ClearMainNotification();
    }
};

// A ThreadReadWriteLock held by another thread until Release (or the end
// of the scope).
struct HeldLock {
    // Declared before holder, so it is destroyed after it. The destructor joins holder through
    // Release before any member goes away.
    ThreadReadWriteLock lock;
    Signal held, release;
    std::unique_ptr<TestThread> holder;
    explicit HeldLock(bool exclusive = true) {
        // The holder takes the lock with TryLock on a free lock and reports it through held. It
        // keeps the lock until release is set, or for at most 20000 ms, so a test that fails early
        // cannot leave it waiting forever.
        holder = std::make_unique<TestThread>([this, exclusive] {
            EXPECT_TRUE(lock.TryLock(exclusive));
            held.Set();
            release.Wait(20000);
            lock.Unlock();
        });
        // The constructor returns only once the other thread holds the lock, so a caller's first
        // request always meets a held lock.
        EXPECT_TRUE(held.Wait());
    }
    // Lets the holder go and waits until it has.
    void Release() {
        // Several tests call Release before the end of scope to make the lock free midway. The
        // destructor then calls it a second time.
        release.Set();
        holder->Join();
    }
    ~HeldLock() { Release(); }
};

// Threads that take a lock shared or exclusive in turn (every
// writerEvery-th round exclusive) and check that a writer is never inside
// with anybody else. take(exclusive) gives whether the lock was taken;
// whileExclusive runs inside each exclusive hold. Gives the number of takes
// that failed.
template <class Take, class Give>
int MixedStress(int threadCount, int rounds, int writerEvery, Take take, Give give,
                const std::function<void(int)> &whileExclusive = nullptr) {
    // All threads share these counters: how many are inside shared, how many inside exclusive, and
    // how many takes failed. broken latches the first overlap that is seen.
    std::atomic<int> readers{0}, writers{0}, failed{0};
    std::atomic<bool> broken{false};
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.push_back(std::make_unique<TestThread>([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Adding t staggers the exclusive rounds across threads. Example: with writerEvery
                // 3, thread 1 is exclusive in rounds 2, 5, 8 and so on, while thread 0 is
                // exclusive in rounds 0, 3, 6.
                const bool exclusive = (i + t) % writerEvery == 0;
                // A failed take skips give, because the thread holds nothing to release.
                if (!take(exclusive)) {
                    failed.fetch_add(1);
                    continue;
                }
                if (exclusive) {
                    // fetch_add gives the count before this writer entered. A non-zero value means
                    // a second writer is inside, and any reader count means a reader is.
                    if (writers.fetch_add(1) != 0 || readers.load() != 0)
                        broken = true;
                    // whileExclusive runs while writers is still raised, so work done there is
                    // covered by the same check.
                    if (whileExclusive)
                        whileExclusive(i);
                    writers.fetch_sub(1);
                } else {
                    // The reader announces itself before it looks at writers. A writer that enters
                    // meanwhile then sees it through readers.load, so an overlap is caught from
                    // one side or the other.
                    readers.fetch_add(1);
                    if (writers.load() != 0)
                        broken = true;
                    readers.fetch_sub(1);
                }
                // The counters are lowered before the lock is given back. Lowering them after give
                // would let the next holder see a thread that has already left and report a false
                // overlap.
                give();
            }
        }));
    }
    // Each join is bounded, so a lost wake-up shows as a failed join and not as a hung test run.
    for (auto &th : threads)
        EXPECT_TRUE(th->Join(60000));
    EXPECT_FALSE(broken.load()) << "a writer was inside with another holder";
    return failed.load();
}

} // namespace

// ===========================================================================
// CountedCriticalSection

TEST(CountedCriticalSection, NestedHoldsCountTheDepth) {
    // Lock, TryLock and Lock again on one thread each add a level, giving depth 3. Every Unlock by
    // the holder returns true, and only the third makes the section free.
    CountedCriticalSection cs;
    EXPECT_FALSE(cs.IsLocked());
    cs.Lock();
    EXPECT_TRUE(cs.TryLock());
    cs.Lock();
    EXPECT_EQ(cs.Depth(), 3);
    EXPECT_TRUE(cs.IsHeldByCaller());
    EXPECT_TRUE(cs.Unlock());
    EXPECT_TRUE(cs.Unlock());
    EXPECT_TRUE(cs.IsLocked());
    EXPECT_TRUE(cs.Unlock());
    EXPECT_FALSE(cs.IsLocked());
    EXPECT_EQ(cs.Depth(), 0);
}

TEST(CountedCriticalSection, OtherThreadsWaitOrFailToTry) {
    CountedCriticalSection cs;
    cs.Lock();
    // tried starts as true, so the check below fails if the thread never stored a result.
    std::atomic<bool> tried{true};
    std::atomic<bool> entered{false};
    // The TryLock comes from another thread while this thread holds the section, so it must fail
    // without blocking.
    TestThread t1([&] { tried = cs.TryLock(); });
    ASSERT_TRUE(t1.Join());
    EXPECT_FALSE(tried.load());
    EXPECT_TRUE(cs.IsLocked()) << "IsLocked is seen from every thread";

    // t2 blocks in Lock. The 30 ms sleep gives it time to get there, so entered still being false
    // shows it is waiting and not merely late.
    TestThread t2([&] {
        cs.Lock();
        entered = true;
        cs.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered.load());
    // Releasing the only level lets t2 in. Its Join then proves that the waiter was woken.
    EXPECT_TRUE(cs.Unlock());
    ASSERT_TRUE(t2.Join());
    EXPECT_TRUE(entered.load());
    EXPECT_FALSE(cs.IsLocked());
}

TEST(CountedCriticalSection, UnlockByAThreadThatDoesNotHoldItIsRefusedAndLogged) {
    LogCapture log;
    CountedCriticalSection cs;
    // Unlock of a section nobody holds returns false.
    EXPECT_FALSE(cs.Unlock()) << "free lock";
    cs.Lock();
    std::atomic<bool> result{true};
    // An Unlock from a thread other than the holder returns false and leaves the depth and the
    // owner unchanged.
    TestThread t([&] { result = cs.Unlock(); });
    ASSERT_TRUE(t.Join());
    EXPECT_FALSE(result.load());
    EXPECT_EQ(cs.Depth(), 1);
    EXPECT_TRUE(cs.IsHeldByCaller());
    EXPECT_TRUE(cs.Unlock());
    const std::string text = log.Text();
    EXPECT_NE(text.find("CountedCriticalSection::Unlock> thread"), std::string::npos) << text;
}

// ===========================================================================
// ReadWriteLock

TEST(ReadWriteLock, TryLockTable) {
    // Each case starts on a fresh lock, takes the listed holds on this thread, then makes one
    // request. Count rises by one only if the request is granted. Example: in "shared held,
    // exclusive" one hold is taken, the request fails, and Count stays 1. ReadWriteLock does not
    // tell threads apart, so two shared holds from one thread are simply two readers.
    struct Case {
        const char *what;
        std::vector<bool> held; // holds taken first, in order (true: exclusive)
        bool request;
        bool expect;
    };
    const Case cases[] = {
        {"free, shared", {}, false, true},
        {"free, exclusive", {}, true, true},
        {"shared held, shared", {false}, false, true},
        {"shared held, exclusive", {false}, true, false},
        {"two shared held, shared", {false, false}, false, true},
        {"exclusive held, shared", {true}, false, false},
        {"exclusive held, exclusive", {true}, true, false},
    };
    for (const Case &c : cases) {
        ReadWriteLock lock;
        for (bool h : c.held)
            ASSERT_TRUE(lock.TryLock(h)) << c.what;
        EXPECT_EQ(lock.TryLock(c.request), c.expect) << c.what;
        EXPECT_EQ(lock.Count(), int32_t(c.held.size()) + (c.expect ? 1 : 0)) << c.what;
    }
}

TEST(ReadWriteLock, SharedHoldsOnSeveralThreadsAtOnce) {
    ReadWriteLock lock;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    Signal release;
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int i = 0; i < 3; ++i) {
        // Each of the three threads takes a shared hold and then stays inside until release is
        // set, so all three can be inside at the same time.
        threads.push_back(std::make_unique<TestThread>([&] {
            lock.Lock(false);
            const int n = inside.fetch_add(1) + 1;
            int m = most.load();
            // compare_exchange_weak reloads m when it fails, so the loop raises most to n unless a
            // larger value is already there.
            while (n > m && !most.compare_exchange_weak(m, n)) {
            }
            release.Wait();
            inside.fetch_sub(1);
            lock.Unlock();
        }));
    }
    // Once all three are inside, the count is 3, no holder is exclusive, and an exclusive TryLock
    // from a fourth thread must fail.
    EXPECT_TRUE(WaitUntil([&] { return inside.load() == 3; }));
    EXPECT_EQ(lock.Count(), 3);
    EXPECT_FALSE(lock.IsExclusive());
    EXPECT_FALSE(lock.TryLock(true));
    release.Set();
    for (auto &t : threads)
        ASSERT_TRUE(t->Join());
    // most being 3 shows the three shared holds really overlapped, and did not just follow one
    // another.
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(lock.Count(), 0);
}

TEST(ReadWriteLock, ExclusiveHoldKeepsEveryoneOutUntilReleased) {
    ReadWriteLock lock;
    // The writer and reader threads start while this exclusive hold is kept. The 40 ms sleep gives
    // both time to block before the flags are checked.
    lock.LockExclusive();
    EXPECT_TRUE(lock.IsExclusive());
    std::atomic<bool> reader{false}, writer{false};
    TestThread r([&] {
        lock.Lock(false);
        reader = true;
        lock.Unlock();
    });
    TestThread w([&] {
        lock.Lock(true);
        writer = true;
        lock.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_FALSE(reader.load());
    EXPECT_FALSE(writer.load());
    // One Unlock frees the lock for both waiters. They may go in either order, but both must
    // finish.
    EXPECT_TRUE(lock.Unlock());
    ASSERT_TRUE(r.Join());
    ASSERT_TRUE(w.Join());
    EXPECT_TRUE(reader.load());
    EXPECT_TRUE(writer.load());
    EXPECT_EQ(lock.Count(), 0);
}

TEST(ReadWriteLock, AWaitingWriterKeepsNewReadersOut) {
    ReadWriteLock lock;
    ASSERT_TRUE(lock.TryLock(false)); // a reader holds it
    std::atomic<bool> writerIn{false};
    Signal writerRelease;
    // The writer blocks behind the shared hold. The test waits until WaitingWriters shows it
    // before it tests the writer preference.
    TestThread w([&] {
        lock.Lock(true);
        writerIn = true;
        writerRelease.Wait();
        lock.Unlock();
    });
    ASSERT_TRUE(WaitUntil([&] { return lock.WaitingWriters() == 1; }));
    // Writer preference: a new shared request fails while the writer waits.
    EXPECT_FALSE(lock.TryLock(false));
    std::atomic<bool> readerIn{false};
    // This reader starts while the writer is waiting, so it must stay out even though only a
    // shared hold is held.
    TestThread r([&] {
        lock.Lock(false);
        readerIn = true;
        lock.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(readerIn.load());
    EXPECT_FALSE(writerIn.load());
    // The first reader leaves: the writer goes first, the new reader after it.
    EXPECT_TRUE(lock.Unlock());
    ASSERT_TRUE(WaitUntil([&] { return writerIn.load(); }));
    EXPECT_EQ(lock.WaitingWriters(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(readerIn.load());
    writerRelease.Set();
    ASSERT_TRUE(w.Join());
    ASSERT_TRUE(r.Join());
    EXPECT_TRUE(readerIn.load());
    EXPECT_EQ(lock.Count(), 0);
}

TEST(ReadWriteLock, AnyThreadMayReleaseAHold) {
    ReadWriteLock lock;
    // Unlike CountedCriticalSection and ThreadReadWriteLock, ReadWriteLock accepts the release
    // from a thread that never took the hold.
    lock.Lock(true);
    std::atomic<bool> released{false};
    TestThread t([&] { released = lock.Unlock(); });
    ASSERT_TRUE(t.Join());
    EXPECT_TRUE(released.load());
    EXPECT_EQ(lock.Count(), 0);
    EXPECT_FALSE(lock.IsExclusive());
}

TEST(ReadWriteLock, UnlockOfAFreeLockIsRefusedAndLogged) {
    LogCapture log;
    ReadWriteLock lock;
    // The refused Unlock leaves the count at 0. The exclusive TryLock afterwards shows the lock
    // has not been left in a broken state.
    EXPECT_FALSE(lock.Unlock());
    EXPECT_EQ(lock.Count(), 0);
    EXPECT_NE(log.Text().find("ReadWriteLock::Unlock> the lock is not held"), std::string::npos);
    // The lock still works.
    EXPECT_TRUE(lock.TryLock(true));
    EXPECT_TRUE(lock.Unlock());
}

// Many threads, mixed requests: a writer is never inside with anybody else,
// and no waiter is left behind (every thread finishes in bounded time).
TEST(ReadWriteLock, MixedStressKeepsExclusionAndLosesNoWakeUp) {
    ReadWriteLock lock;
    // Six threads of 300 rounds each, every third round exclusive. Lock blocks until the lock is
    // granted, so take always returns true, and any failure count other than 0 would come from
    // elsewhere. WaitingWriters at 0 afterwards shows that no writer stayed counted as waiting.
    const int failed = MixedStress(
        6, 300, 3,
        [&](bool exclusive) {
            lock.Lock(exclusive);
            return true;
        },
        [&] { lock.Unlock(); });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(lock.Count(), 0);
    EXPECT_EQ(lock.WaitingWriters(), 0);
}

// ===========================================================================
// ThreadReadWriteLock

TEST(ThreadReadWriteLock, NestedExclusiveAndSharedHoldsEachNeedTheirUnlock) {
    ThreadReadWriteLock lock;
    // A thread with an exclusive hold may nest another exclusive hold, even with a time-out of 0,
    // and may add a shared one. Count counts every level.
    EXPECT_TRUE(lock.Lock(true));
    EXPECT_TRUE(lock.Lock(true, 0));
    EXPECT_TRUE(lock.Lock(false));
    EXPECT_EQ(lock.Count(), 3);
    EXPECT_TRUE(lock.IsExclusive());
    EXPECT_TRUE(lock.IsHeld(true));
    EXPECT_TRUE(lock.IsHeld(false));
    // Unlock gives false while this thread still holds levels, and the exclusive flag stays set
    // until all three are released.
    EXPECT_FALSE(lock.Unlock());
    EXPECT_FALSE(lock.Unlock());
    EXPECT_TRUE(lock.IsExclusive()) << "the flag is cleared only when the count reaches 0";
    EXPECT_TRUE(lock.Unlock()) << "only the last Unlock gives true";
    EXPECT_EQ(lock.Count(), 0);
    EXPECT_FALSE(lock.IsExclusive());
    EXPECT_FALSE(lock.IsHeld(false));
}

TEST(ThreadReadWriteLock, TryLockTableOnOneThread) {
    struct Case {
        const char *what;
        std::vector<bool> held; // holds of the calling thread (true: exclusive)
        bool request;
        bool expect;
    };
    // Each case uses a fresh lock and takes all holds from the calling thread. A shared holder
    // cannot ask for exclusive, while an exclusive holder may nest either kind. UnlockAll removes
    // this thread's holds before the lock goes out of scope.
    const Case cases[] = {
        {"free, shared", {}, false, true},
        {"free, exclusive", {}, true, true},
        {"own shared, shared (nested)", {false}, false, true},
        {"own shared, exclusive (no upgrade)", {false}, true, false},
        {"own exclusive, exclusive", {true}, true, true},
        {"own exclusive, shared", {true}, false, true},
        {"own exclusive then shared, exclusive", {true, false}, true, true},
    };
    for (const Case &c : cases) {
        ThreadReadWriteLock lock;
        for (bool h : c.held)
            ASSERT_TRUE(lock.TryLock(h)) << c.what;
        EXPECT_EQ(lock.TryLock(c.request), c.expect) << c.what;
        // HoldsOfCaller counts only this thread's levels. Example: in "own exclusive then shared,
        // exclusive" two holds are taken and the request is granted, giving 3.
        EXPECT_EQ(lock.HoldsOfCaller(), int32_t(c.held.size()) + (c.expect ? 1 : 0)) << c.what;
        lock.UnlockAll();
    }
}

TEST(ThreadReadWriteLock, TryLockAgainstOtherThreadsHolds) {
    struct Case {
        const char *what;
        bool otherExclusive;
        bool request;
        bool expect;
    };
    const Case cases[] = {
        {"other shared, shared", false, false, true},
        {"other shared, exclusive", false, true, false},
        {"other exclusive, shared", true, false, false},
        {"other exclusive, exclusive", true, true, false},
    };
    for (const Case &c : cases) {
        // Each case gets its own HeldLock, whose lock is held by another thread in the given mode.
        // The table row then states whether the test thread may join it.
        HeldLock other(c.otherExclusive);
        ThreadReadWriteLock &lock = other.lock;
        const bool got = lock.TryLock(c.request);
        EXPECT_EQ(got, c.expect) << c.what;
        // IsHeld(false) follows the result of the request, so it reports whether the caller holds
        // the lock in any mode.
        EXPECT_EQ(lock.IsHeld(false), got) << c.what;
        if (got)
            lock.Unlock();
        // Release joins the holder, after which the count must be back to 0 if the test thread's
        // hold was released as well.
        other.Release();
        EXPECT_EQ(lock.Count(), 0) << c.what;
    }
}

TEST(ThreadReadWriteLock, SharedOnSeveralThreadsAtOnce) {
    ThreadReadWriteLock lock;
    std::atomic<int> inside{0};
    Signal release;
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int i = 0; i < 3; ++i) {
        threads.push_back(std::make_unique<TestThread>([&] {
            // Each of the three threads takes a shared hold with a 2000 ms limit and stays inside
            // until release is set.
            EXPECT_TRUE(lock.Lock(false, 2000));
            inside.fetch_add(1);
            release.Wait();
            lock.Unlock();
        }));
    }
    EXPECT_TRUE(WaitUntil([&] { return inside.load() == 3; }));
    EXPECT_EQ(lock.Count(), 3);
    EXPECT_FALSE(lock.IsHeld(false)) << "the test thread holds nothing";
    // With three shared holders elsewhere, an exclusive request must give up after its 20 ms
    // limit.
    EXPECT_FALSE(lock.Lock(true, 20));
    release.Set();
    for (auto &t : threads)
        ASSERT_TRUE(t->Join());
    EXPECT_EQ(lock.Count(), 0);
}

TEST(ThreadReadWriteLock, ExclusiveWaitsForOtherHoldersWithoutLimit) {
    ThreadReadWriteLock lock;
    Signal held;
    // The holder keeps a shared hold for about 60 ms after signalling held. The exclusive Lock
    // below has no limit and must wait for the holder to leave.
    TestThread holder([&] {
        ASSERT_TRUE(lock.Lock(false));
        held.Set();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        lock.Unlock();
    });
    ASSERT_TRUE(held.Wait());
    const auto start = Clock::now();
    EXPECT_TRUE(lock.Lock(true)); // -1: no limit; ends when the holder leaves
    // The check allows at least 30 ms of the 60, so timer slack does not fail the test.
    // WaitingWriters goes back to 0 once the writer is in.
    EXPECT_GE(MsSince(start), 30);
    EXPECT_TRUE(lock.IsHeld(true));
    EXPECT_EQ(lock.WaitingWriters(), 0);
    EXPECT_TRUE(lock.Unlock());
    ASSERT_TRUE(holder.Join());
}

TEST(ThreadReadWriteLock, TimeOutsTable) {
    struct Case {
        const char *what;
        bool otherExclusive;
        bool request;
        int32_t timeoutMs;
    };
    const Case cases[] = {
        {"shared against exclusive, 0", true, false, 0},
        {"shared against exclusive, 40", true, false, 40},
        {"exclusive against shared, 40", false, true, 40},
        {"exclusive against exclusive, 25", true, true, 25},
    };
    // Each request must fail. It must not return before its limit, and it must return within 2000
    // ms after it. A time-out must also take the writer off WaitingWriters, while the other
    // thread's single hold stays counted.
    for (const Case &c : cases) {
        HeldLock other(c.otherExclusive);
        ThreadReadWriteLock &lock = other.lock;
        const auto start = Clock::now();
        EXPECT_FALSE(lock.Lock(c.request, c.timeoutMs)) << c.what;
        const int64_t took = MsSince(start);
        EXPECT_GE(took, c.timeoutMs) << c.what;
        EXPECT_LT(took, c.timeoutMs + 2000) << c.what;
        EXPECT_EQ(lock.WaitingWriters(), 0) << c.what;
        EXPECT_EQ(lock.Count(), 1) << c.what;
    }
}

TEST(ThreadReadWriteLock, SharedHolderAskingExclusiveWithATimeOutGetsFalseAfterIt) {
    ThreadReadWriteLock lock;
    ASSERT_TRUE(lock.Lock(false));
    const auto start = Clock::now();
    // An upgrade with a limit is not refused at once: it waits out the whole 50 ms, even with no
    // other holder, then gives false and keeps the shared hold.
    EXPECT_FALSE(lock.Lock(true, 50)); // even as the only holder
    const int64_t took = MsSince(start);
    EXPECT_GE(took, 50);
    EXPECT_LT(took, 2000);
    EXPECT_EQ(lock.Count(), 1);
    EXPECT_FALSE(lock.IsExclusive());
    EXPECT_EQ(lock.WaitingWriters(), 0);
    EXPECT_TRUE(lock.Unlock());
}

TEST(ThreadReadWriteLock, RefusedUpgradeWithoutTimeOutGivesFalseAndLogsInsteadOfHanging) {
    LogCapture log;
    ThreadReadWriteLock lock;
    ASSERT_TRUE(lock.Lock(false));
    ASSERT_TRUE(lock.Lock(false)); // nested shared
    std::atomic<bool> result{true};
    // The other thread also holds the lock shared and asks to upgrade without a limit, which must
    // be refused at once. If it were not, Join(3000) would fail.
    TestThread t([&] {
        // Another thread shares it too: no difference for the upgrade.
        ASSERT_TRUE(lock.Lock(false));
        result = lock.Lock(true); // no limit
        lock.UnlockAll();
    });
    ASSERT_TRUE(t.Join(3000));
    EXPECT_FALSE(result.load());
    const auto start = Clock::now();
    // -1 is the same unlimited request as Lock(true). It returns false at once and leaves this
    // thread's two shared levels in place.
    EXPECT_FALSE(lock.Lock(true, -1));
    EXPECT_LT(MsSince(start), 1000) << "returns at once";
    EXPECT_EQ(lock.Count(), 2);
    EXPECT_EQ(lock.WaitingWriters(), 0);
    EXPECT_FALSE(lock.IsExclusive());
    EXPECT_EQ(lock.UnlockAll(), 2);
    const std::string text = log.Text();
    EXPECT_NE(text.find("ThreadReadWriteLock::Lock> thread"), std::string::npos) << text;
    EXPECT_NE(text.find("holds the lock shared and cannot take it exclusive"), std::string::npos) << text;
}

TEST(ThreadReadWriteLock, AWaitingWriterKeepsNewReadersOutButNotNestedOnes) {
    ThreadReadWriteLock lock;
    ASSERT_TRUE(lock.Lock(false)); // this thread reads
    std::atomic<bool> writerIn{false};
    // The writer waits up to 5000 ms behind this thread's shared hold.
    TestThread w([&] {
        writerIn = lock.Lock(true, 5000);
        if (writerIn)
            lock.Unlock();
    });
    ASSERT_TRUE(WaitUntil([&] { return lock.WaitingWriters() == 1; }));
    std::atomic<bool> newReader{true};
    // A thread that does not yet hold the lock is kept out while the writer waits, and TryLock
    // returns false rather than waiting.
    TestThread r([&] { newReader = lock.TryLock(false); });
    ASSERT_TRUE(r.Join());
    EXPECT_FALSE(newReader.load()) << "a new reader waits behind the writer";
    // This thread already holds the lock, so it gets a nested shared hold past the waiting writer.
    // UnlockAll then releases both holds, which lets the writer in.
    EXPECT_TRUE(lock.TryLock(false)) << "a thread that already holds it gets a nested hold";
    EXPECT_EQ(lock.HoldsOfCaller(), 2);
    EXPECT_EQ(lock.UnlockAll(), 2);
    ASSERT_TRUE(w.Join());
    EXPECT_TRUE(writerIn.load());
    EXPECT_EQ(lock.Count(), 0);
}

TEST(ThreadReadWriteLock, UnlockAllReleasesEveryHoldOfTheCaller) {
    ThreadReadWriteLock lock;
    ASSERT_TRUE(lock.Lock(true));
    ASSERT_TRUE(lock.Lock(false));
    ASSERT_TRUE(lock.Lock(true));
    // UnlockAll gives the number of levels it released. Here that is three of mixed kinds, and the
    // exclusive flag is cleared with them.
    EXPECT_EQ(lock.UnlockAll(), 3);
    EXPECT_EQ(lock.Count(), 0);
    EXPECT_FALSE(lock.IsExclusive());
    EXPECT_EQ(lock.UnlockAll(), 0) << "nothing held";
    // Free again for others.
    std::atomic<bool> got{false};
    TestThread t([&] {
        // A time-out of 0 succeeds only if the lock is free at the moment of the request, which
        // shows UnlockAll really freed it.
        got = lock.Lock(true, 0);
        lock.Unlock();
    });
    ASSERT_TRUE(t.Join());
    EXPECT_TRUE(got.load());
}

TEST(ThreadReadWriteLock, UnlockAllLeavesOtherThreadsHolds) {
    HeldLock other(false);
    ThreadReadWriteLock &lock = other.lock;
    ASSERT_TRUE(lock.Lock(false));
    ASSERT_TRUE(lock.Lock(false));
    // Only this thread's two levels go. The other thread's shared hold keeps Count at 1 until
    // Release.
    EXPECT_EQ(lock.UnlockAll(), 2);
    EXPECT_EQ(lock.Count(), 1);
    other.Release();
    EXPECT_EQ(lock.Count(), 0);
}

TEST(ThreadReadWriteLock, UnlockByAThreadThatDoesNotHoldItIsRefusedAndLogged) {
    LogCapture log;
    ThreadReadWriteLock lock;
    EXPECT_FALSE(lock.Unlock()) << "free lock";
    ASSERT_TRUE(lock.Lock(true));
    std::atomic<bool> result{true};
    // A thread without a hold cannot release another thread's exclusive hold. Count and ownership
    // stay unchanged.
    TestThread t([&] { result = lock.Unlock(); });
    ASSERT_TRUE(t.Join());
    EXPECT_FALSE(result.load());
    EXPECT_EQ(lock.Count(), 1);
    EXPECT_TRUE(lock.IsHeld(true)) << "the holder keeps it";
    EXPECT_TRUE(lock.Unlock());
    const std::string text = log.Text();
    EXPECT_NE(text.find("ThreadReadWriteLock::Unlock> thread"), std::string::npos) << text;
    EXPECT_NE(text.find("does not hold the lock"), std::string::npos) << text;
}

TEST(ThreadReadWriteLock, ManyHoldersAndReleasesOutOfOrder) {
    // Many holds on many threads, released in another order.
    ThreadReadWriteLock lock;
    constexpr int kThreads = 6;
    Signal allIn;
    std::atomic<int> in{0};
    Signal go[kThreads];
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread takes two shared levels, the second with time-out 0, which always succeeds
        // as a nested hold. The last thread in signals allIn.
        threads.push_back(std::make_unique<TestThread>([&, i] {
            EXPECT_TRUE(lock.Lock(false, 2000));
            EXPECT_TRUE(lock.Lock(false, 0));
            if (in.fetch_add(1) + 1 == kThreads)
                allIn.Set();
            go[i].Wait();
            // The first Unlock of a thread leaves its second level held, so it gives false. The
            // second Unlock ends that thread's hold.
            EXPECT_FALSE(lock.Unlock());
            lock.Unlock();
        }));
    }
    ASSERT_TRUE(allIn.Wait());
    EXPECT_EQ(lock.Count(), 2 * kThreads);
    // Threads are released in an order unlike the order they entered. Each Join makes sure its two
    // levels are gone before the next is checked, leaving only thread 2's two holds.
    for (int i : {3, 0, 5, 1, 4}) {
        go[i].Set();
        ASSERT_TRUE(threads[size_t(i)]->Join());
    }
    EXPECT_EQ(lock.Count(), 2);
    go[2].Set();
    ASSERT_TRUE(threads[2]->Join());
    EXPECT_EQ(lock.Count(), 0);
}

TEST(ThreadReadWriteLock, MixedStressKeepsExclusion) {
    ThreadReadWriteLock lock;
    // Five threads of 150 rounds, every fourth round exclusive, with 5000 ms limits. In exclusive
    // rounds divisible by 10, a nested shared hold with time-out 0 must succeed, since the thread
    // already holds the lock exclusive.
    const int timeouts = MixedStress(
        5, 150, 4, [&](bool exclusive) { return lock.Lock(exclusive, 5000); }, [&] { lock.Unlock(); },
        [&](int round) {
            if (round % 10 == 0) { // nested while exclusive
                EXPECT_TRUE(lock.Lock(false, 0));
                lock.Unlock();
            }
        });
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(lock.Count(), 0);
    EXPECT_EQ(lock.WaitingWriters(), 0);
}

TEST(ThreadReadWriteLock, PauseSchedule) {
    // The schedule checked here: negative passes pause 0 ms, passes 0 to 20 pause their own number
    // of ms, and beyond that the pause stays at 20 ms.
    for (int32_t i = -100; i < 0; ++i)
        EXPECT_EQ(ThreadReadWriteLock::PauseMs(i), 0u);
    for (int32_t i = 0; i <= 20; ++i)
        EXPECT_EQ(ThreadReadWriteLock::PauseMs(i), uint32_t(i));
    EXPECT_EQ(ThreadReadWriteLock::PauseMs(21), 20u);
    EXPECT_EQ(ThreadReadWriteLock::PauseMs(1000000), 20u);
}

// The first 100 passes of a contended wait pause 0 ms; then 1, 2, ... 20.
TEST(ThreadReadWriteLock, ContendedWaitBacksOffOnTheFakeClock) {
    // Each pause moves the fake time by 1 ms, so a 150 ms limit runs out only when the elapsed
    // time exceeds it, at 151 pauses.
    FakeClock clock(1000, 1);
    ClockScope scope(&clock);
    HeldLock other;
    EXPECT_FALSE(other.lock.Lock(false, 150)); // 150 fake ms: 151 pauses of one fake ms

    const std::vector<uint32_t> d = clock.Delays();
    ASSERT_EQ(d.size(), 151u);
    // Pass k from 100 on pauses PauseMs(k - 100). Example: pass 100 pauses 0, pass 105 pauses 5,
    // and pass 130 pauses 20.
    for (size_t k = 0; k < 100; ++k)
        EXPECT_EQ(d[k], 0u) << "pass " << k;
    for (size_t k = 100; k <= 120; ++k)
        EXPECT_EQ(d[k], uint32_t(k - 100)) << "pass " << k;
    for (size_t k = 121; k < d.size(); ++k)
        EXPECT_EQ(d[k], 20u) << "pass " << k;
}

// A time-out is counted in differences, so a clock that wraps does not end
// the wait early or late.
TEST(ThreadReadWriteLock, TimeOutAcrossTheWrapOfTheClock) {
    // The clock starts 30 ms below the top of uint32_t and moves 10 a pause, so it wraps after the
    // fourth pause. The eleventh pause gives 110 elapsed, which is the first value over 100,
    // showing the unsigned difference still measures the wait correctly.
    FakeClock clock(0xFFFFFFFFu - 30, 10);
    ClockScope scope(&clock);
    HeldLock other;
    EXPECT_FALSE(other.lock.Lock(true, 100));
    EXPECT_EQ(clock.Delays().size(), 11u); // 110 fake ms > 100
}

// ===========================================================================
// Main-thread waits: housekeeping every 15000 ms and queued callbacks.

TEST_F(MainThreadLock, TimeOutCountsFromTheStartOfTheWaitWhateverTheHousekeepingDoes) {
    // Fake time moves 100 ms a pass, and a housekeeping pass comes at the first pause more than
    // 15000 ms after the start or the previous pass, so at 15100, 30200 and 45300. Example: a
    // 40000 limit ends at 40100, before the third mark, so it has 2 passes; a 45500 limit still
    // reaches 45300, so it has 3.
    struct Case {
        int32_t timeoutMs;
        int housekeepingPasses;
    };
    // Fake time moves 100 ms a pass.
    const Case cases[] = {
        {14000, 0},
        {20000, 1},
        {40000, 2},
        {45500, 3},
    };
    for (const Case &c : cases) {
        FakeClock clock(5000, 100);
        ClockScope scope(&clock);
        CountingHousekeeping hk(&clock);
        HousekeepingScope hs(&hk);
        HeldLock held;
        EXPECT_FALSE(held.lock.Lock(true, c.timeoutMs)) << c.timeoutMs;
        // Measured on the fake clock. The wait ends at the first pause past the limit, at most one
        // 100 ms step later, so housekeeping does not stretch the time-out.
        const uint32_t waited = clock.NowMs() - 5000;
        EXPECT_GT(waited, uint32_t(c.timeoutMs)) << c.timeoutMs;
        EXPECT_LE(waited, uint32_t(c.timeoutMs) + 100) << c.timeoutMs;
        ASSERT_EQ(hk.Runs(), c.housekeepingPasses) << c.timeoutMs;
        for (int k = 0; k < c.housekeepingPasses; ++k) {
            // Only the first pass of a wait gets first set to true.
            EXPECT_EQ(hk.firsts[size_t(k)], k == 0) << "pass " << k;
            // Each pass comes more than 15000 ms after the previous one (or
            // the start), at the first pause that passes the mark.
            const uint32_t since = k == 0 ? hk.times[0] - 5000 : hk.times[size_t(k)] - hk.times[size_t(k) - 1];
            EXPECT_EQ(since, 15100u) << "pass " << k;
            // Housekeeping runs on the waiting thread itself, which is the main thread here.
            EXPECT_EQ(hk.threads[size_t(k)], Vok::Platform::CurrentThreadId());
        }
        // WaitEnded comes once at the end of a wait that had any pass, and not at all for a wait
        // without one.
        EXPECT_EQ(hk.ended.load(), c.housekeepingPasses > 0 ? 1 : 0) << c.timeoutMs;
        EXPECT_EQ(held.lock.WaitingWriters(), 0);
    }
}

TEST_F(MainThreadLock, HousekeepingDuringAWaitThatSucceeds) {
    // Starting at 0 with 100 ms steps, passes come at 15100 and 30200, and the next would be at
    // 45300. Releasing at 31000 therefore gives exactly 2 passes.
    FakeClock clock(0, 100);
    ClockScope scope(&clock);
    CountingHousekeeping hk(&clock);
    HousekeepingScope hs(&hk);
    HeldLock held(false); // held shared elsewhere
    // At 31000 fake ms the holder lets go; the clock stands still until it
    // has, so that no further housekeeping pass slips in meanwhile.
    clock.OnDelay([&](uint32_t now) {
        if (now >= 31000 && !held.release.IsSet()) {
            held.release.Set();
            EXPECT_TRUE(WaitUntil([&] { return held.lock.Count() == 0; }));
        }
    });
    EXPECT_TRUE(held.lock.Lock(true)); // no limit
    // Clearing the hook keeps it from running in any later pause, after the lock has been taken.
    clock.OnDelay(nullptr);
    EXPECT_GE(clock.NowMs(), 31000u);
    EXPECT_EQ(hk.Runs(), 2);
    EXPECT_EQ(hk.ended.load(), 1);
    EXPECT_TRUE(held.lock.IsHeld(true));
    EXPECT_TRUE(held.lock.Unlock());
}

TEST(ThreadReadWriteLockHousekeeping, NoHousekeepingOffTheMainThread) {
    struct Case {
        const char *what;
        bool recordMain; // some other thread is the main thread
    };
    // Both cases wait on a thread that is not the recorded main thread. In the second case the
    // test thread is the main thread. With 500 ms steps, a 40000 ms wait would pass several 15000
    // marks, yet no pass and no WaitEnded must happen.
    for (const Case &c : {Case{"no main thread recorded", false}, Case{"another thread is main", true}}) {
        if (c.recordMain)
            SetMainThread();
        FakeClock clock(0, 500);
        ClockScope scope(&clock);
        CountingHousekeeping hk(&clock);
        HousekeepingScope hs(&hk);
        HeldLock held;
        std::atomic<bool> result{true};
        TestThread waiter([&] { result = held.lock.Lock(true, 40000); });
        ASSERT_TRUE(waiter.Join(20000)) << c.what;
        EXPECT_FALSE(result.load()) << c.what;
        EXPECT_EQ(hk.Runs(), 0) << c.what;
        EXPECT_EQ(hk.ended.load(), 0) << c.what;
        // Clearing the main thread after each case keeps the recorded thread from leaking into the
        // next case or test.
        ClearMainThread();
    }
}

TEST_F(MainThreadLock, DefaultHousekeepingCollectsPooledStringGarbage) {
    // Creating a PString first means the cache exists, so its Cursor can be read before and after
    // the wait.
    Vok::PString keep("make sure the cache exists");
    ASSERT_NE(Vok::PString::cache, nullptr);
    ASSERT_EQ(SetLockWaitHousekeeping(nullptr), nullptr) << "the default is installed";
    // With 1000 ms steps, the default housekeeping passes come at 16000, 32000 and 48000 during a
    // 50000 ms limit.
    FakeClock clock(0, 1000);
    ClockScope scope(&clock);
    HeldLock held;
    const uint32_t before = Vok::PString::cache->Cursor();
    EXPECT_FALSE(held.lock.Lock(true, 50000)); // passes at 16000, 32000 and 48000
    const uint32_t after = Vok::PString::cache->Cursor();
    // The difference is taken modulo the bucket count, so a cursor that wraps still counts right.
    // Example: before = kBucketCount - 1 and after = 2 give 3.
    EXPECT_EQ((after + Vok::PStringCache::kBucketCount - before) % Vok::PStringCache::kBucketCount, 3u);
}

TEST_F(MainThreadLock, WaitRunsQueuedCallbacksForTheMainThread) {
    HeldLock held;
    // The callback runs on whichever thread takes it from the queue. It records that thread's id
    // and lets the holder go, which is the only thing that ends the wait below.
    struct ReleaseCall : CXCallbackBase {
        HeldLock *held;
        std::atomic<uint32_t> *ranOn;
        ReleaseCall(HeldLock *h, std::atomic<uint32_t> *r) : held(h), ranOn(r) {}
        int32_t Call(int32_t) override {
            ranOn->store(Vok::Platform::CurrentThreadId());
            held->release.Set(); // lets the wait end
            return 0;
        }
    };
    std::atomic<uint32_t> ranOn{0};
    std::atomic<bool> posted{false};
    TestThread poster([&] {
        // The post comes from another thread for the main thread while the main thread is blocked
        // in Lock. Only the wait itself can run it.
        posted = CXCallbackQueue::Singleton().Post(kCallbackMainThread, new ReleaseCall(&held, &ranOn), 1);
    });
    EXPECT_TRUE(held.lock.Lock(true, 10000)) << "the callback run during the wait released the holder";
    ASSERT_TRUE(poster.Join());
    EXPECT_TRUE(posted.load());
    // The callback ran on the test thread, so it was run from inside the lock wait.
    EXPECT_EQ(ranOn.load(), Vok::Platform::CurrentThreadId());
    EXPECT_TRUE(held.lock.Unlock());
}

TEST_F(MainThreadLock, WaitSkipsCallbacksThatMustNotRunInALockWait) {
    std::atomic<int> ran{0};
    struct CountCall : CXCallbackBase {
        std::atomic<int> *ran;
        explicit CountCall(std::atomic<int> *r) : ran(r) {}
        int32_t Call(int32_t) override {
            ran->fetch_add(1);
            return 0;
        }
    };
    CXCallbackQueue &q = CXCallbackQueue::Singleton();
    // Posted by the main thread itself, fire and forget: queued.
    ASSERT_TRUE(q.Post(kCallbackMainThread | kCallbackNotInLockWait | kCallbackNoWait, new CountCall(&ran), 2));
    {
        HeldLock held;
        // The 60 ms wait must time out without running the queued call.
        EXPECT_FALSE(held.lock.Lock(true, 60));
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(q.PendingCount(), 1);
    // Run outside a lock wait, the call goes ahead and the queue empties.
    EXPECT_EQ(q.RunNext(0), 0); // outside the lock wait it runs
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(q.PendingCount(), 0);
}

// ===========================================================================
// Wake-ups: a wait that has backed off to its longest pauses goes on as soon
// as there is something to do, not at the end of the pause.

namespace {

using Micros = std::chrono::microseconds;

// The test below needs microsecond resolution because it measures delays that should be well under
// one 20 ms pause.
int64_t UsSince(Clock::time_point start) {
    return std::chrono::duration_cast<Micros>(Clock::now() - start).count();
}

// Long enough for a contended wait to reach its 20 ms pauses: 100 short
// passes, then 1 + 2 + ... + 20 ms.
constexpr int kBackedOffMs = 300;

} // namespace

// Each call posted to the main thread while it waits for a lock is run at
// once; the last one lets the holder go, and the wait takes the lock at once.
TEST_F(MainThreadLock, PostedCallsAreRunAtOnceWhileTheMainThreadWaits) {
    // The poster starts after kBackedOffMs, when the wait is on its 20 ms pauses, and posts 60
    // calls 3 ms apart. Each call stamps the time it ran.
    HeldLock held;
    struct StampCall : CXCallbackBase {
        std::atomic<int64_t> *ranAt;
        Clock::time_point origin;
        StampCall(std::atomic<int64_t> *r, Clock::time_point o) : ranAt(r), origin(o) {}
        int32_t Call(int32_t) override {
            ranAt->store(std::chrono::duration_cast<Micros>(Clock::now() - origin).count());
            return 0;
        }
    };
    constexpr int kPosts = 60;
    const Clock::time_point origin = Clock::now();
    std::atomic<int64_t> ranAt{0};
    std::atomic<int64_t> totalUs{0}, worstUs{0};
    std::atomic<int64_t> releasedAt{0};
    std::atomic<int> ran{0};
    TestThread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kBackedOffMs));
        for (int k = 0; k < kPosts; ++k) {
            const auto start = Clock::now();
            const int64_t postedAt = std::chrono::duration_cast<Micros>(start - origin).count();
            // Post counts as failed if it returns false, which ends the posting early and fails
            // the count check below.
            if (!CXCallbackQueue::Singleton().Post(kCallbackMainThread, new StampCall(&ranAt, origin), 7))
                break;
            ran.fetch_add(1);
            // ranAt is read right after Post returns, so the measured delay counts on a post
            // without kCallbackNoWait coming back only once the call has run.
            const int64_t us = ranAt.load() - postedAt;
            totalUs.fetch_add(us);
            if (us > worstUs.load())
                worstUs.store(us);
            // Between posts the wait goes back to a long pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        releasedAt.store(std::chrono::duration_cast<Micros>(Clock::now() - origin).count());
        held.release.Set();
    });
    EXPECT_TRUE(held.lock.Lock(true, 20000));
    const int64_t takenAt = std::chrono::duration_cast<Micros>(Clock::now() - origin).count();
    ASSERT_TRUE(poster.Join(20000));
    ASSERT_EQ(ran.load(), kPosts);
    // A poll of up to 20 ms would average about 10 ms a call.
    const int64_t averageUs = totalUs.load() / kPosts;
    // Pauses of up to 20 ms would give an average of about 10 ms, so an average under 5 ms shows
    // posts cut the pause short. The worst value is only reported.
    EXPECT_LT(averageUs, 5000) << "worst " << worstUs.load() << " us";
    // Release happens after the last post, and the wait must take the lock no earlier than that.
    EXPECT_GE(takenAt, releasedAt.load());
    EXPECT_TRUE(held.lock.Unlock());
}

// The real time and real pauses, which end at wake-ups, watched: tells when
// the watched thread begins a pause of the longest length; the jumping
// thread's pauses end at once when told to jump, and its time then jumps
// far ahead, so that its time-out ends its wait without a wake-up.
class WatchingClock : public LockWaitClock {
public:
    // Real elapsed time plus 1000. For the jumping thread, once jump is set, the value is 1000000
    // ms further on, so its limit is already past.
    uint32_t NowMs() override {
        const uint32_t now = uint32_t(MsSince(origin_)) + 1000;
        return IsJumper() && jump.load() ? now + 1000000 : now;
    }
    // Delay sleeps for the real time asked for.
    void Delay(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    // The jumping thread polls jump every ms rather than waiting for a wake, so its pause ends
    // within about 1 ms of the jump. Other threads pause in PauseUntilWake with their ticket.
    void Pause(uint32_t ms, uint64_t ticket) override {
        if (IsJumper()) {
            for (uint32_t k = 0; k < ms && !jump.load(); ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        // longPause is set when the watched thread starts a pause of kMaxPauseMs, the longest
        // length. That tells the test the wait has backed off fully.
        if (ms == uint32_t(ThreadReadWriteLock::kMaxPauseMs) && Vok::Platform::CurrentThreadId() == watched.load())
            longPause.Set();
        PauseUntilWake(ticket, ms);
    }

    std::atomic<uint32_t> watched{0};
    std::atomic<uint32_t> jumper{0};
    std::atomic<bool> jump{false};
    Signal longPause;

private:
    // The check against 0 keeps a thread from being taken for the jumper before any jumper id has
    // been stored.
    bool IsJumper() const { return jumper.load() != 0 && Vok::Platform::CurrentThreadId() == jumper.load(); }
    const Clock::time_point origin_ = Clock::now();
};

// A release ends the pause of a thread that waits for the lock at once.
// Timed from the unlock itself; on a busy machine a thread may still be
// scheduled late, so each case has three tries and one must be prompt (a
// wait that sleeps out its pause takes about 20 ms every time).
TEST(ThreadReadWriteLockWake, AReleaseEndsTheWaitersPause) {
    // Covers both an exclusive and a shared waiter. Up to three attempts are made, and the loop
    // stops as soon as one takes the lock less than 10 ms after the unlock.
    for (const bool exclusive : {true, false}) {
        int64_t bestUs = INT64_MAX;
        for (int attempt = 0; attempt < 3 && bestUs >= 10000; ++attempt) {
            WatchingClock clock;
            ClockScope scope(&clock);
            ThreadReadWriteLock lock;
            const Clock::time_point origin = Clock::now();
            std::atomic<int64_t> takenUs{0}, unlockedUs{0};
            Signal held;
            TestThread holder([&] {
                EXPECT_TRUE(lock.TryLock(true));
                held.Set();
                // The holder unlocks only once the waiter has begun a 20 ms pause, so a prompt
                // take can only come from a wake and not from the pause ending.
                EXPECT_TRUE(clock.longPause.Wait(10000));
                unlockedUs.store(UsSince(origin)); // within the waiter's pause of 20 ms
                lock.Unlock();
            });
            ASSERT_TRUE(held.Wait());
            TestThread waiter([&] {
                clock.watched.store(Vok::Platform::CurrentThreadId());
                EXPECT_TRUE(lock.Lock(exclusive, 20000));
                takenUs.store(UsSince(origin));
                lock.Unlock();
            });
            ASSERT_TRUE(holder.Join(20000));
            ASSERT_TRUE(waiter.Join(20000));
            // The delay runs from just before the unlock to the moment the waiter holds the lock.
            // The best attempt is kept.
            bestUs = std::min(bestUs, takenUs.load() - unlockedUs.load());
            EXPECT_EQ(lock.Count(), 0);
        }
        EXPECT_LT(bestUs, 10000) << (exclusive ? "exclusive" : "shared") << " waiter";
    }
}

// A writer that gives up lets a reader it held back in at once (three
// tries, as above).
TEST(ThreadReadWriteLockWake, AWriterThatGivesUpLetsTheReadersItHeldBackGo) {
    int64_t bestUs = INT64_MAX;
    for (int attempt = 0; attempt < 3 && bestUs >= 10000; ++attempt) {
        WatchingClock clock;
        ClockScope scope(&clock);
        // A reader holds the lock on the HeldLock thread. The writer below waits behind it, and a
        // second reader then waits behind the writer.
        HeldLock held(false); // a reader holds it
        const Clock::time_point origin = Clock::now();
        std::atomic<int64_t> writerGaveUpUs{0}, readerInUs{0};
        TestThread writer([&] {
            clock.jumper.store(Vok::Platform::CurrentThreadId());
            // The writer is the jumper. Its 60000 ms limit can only end early through the jump.
            EXPECT_FALSE(held.lock.Lock(true, 60000));
            writerGaveUpUs.store(UsSince(origin));
        });
        // The reader starts only once the writer is counted as waiting, so writer preference holds
        // it back.
        ASSERT_TRUE(WaitUntil([&] { return held.lock.WaitingWriters() == 1; }));
        TestThread reader([&] {
            clock.watched.store(Vok::Platform::CurrentThreadId());
            EXPECT_TRUE(held.lock.Lock(false, 20000)); // behind the writer
            readerInUs.store(UsSince(origin));
            held.lock.Unlock();
        });
        // The jump comes once the held-back reader is in a 20 ms pause. The writer's time-out must
        // then wake it, not the pause running out.
        ASSERT_TRUE(clock.longPause.Wait(10000));
        clock.jump.store(true); // the writer times out within about 1 ms
        ASSERT_TRUE(writer.Join(20000));
        ASSERT_TRUE(reader.Join(20000));
        // The delay runs from the writer giving up to the reader taking its shared hold, which it
        // may share with the first reader.
        bestUs = std::min(bestUs, readerInUs.load() - writerGaveUpUs.load());
        EXPECT_EQ(held.lock.WaitingWriters(), 0);
        // Once the reader has released, only the HeldLock reader's hold remains, and no writer is
        // left counted as waiting.
        EXPECT_EQ(held.lock.Count(), 1) << "the first reader still holds it";
    }
    EXPECT_LT(bestUs, 10000);
}
