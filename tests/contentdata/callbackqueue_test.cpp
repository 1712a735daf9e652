// The deferred-callback queue across threads: calls run at once, calls for
// the main thread, calls for workers, fire and forget, cancelling with
// waiting posters, at most four workers and their end when idle.
//
// Every wait of these tests is bounded and every thread is joined
// (thread_test_util.h).
#include "contentdata/CallbackQueue.h"

#include "contentdata/Locks.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/thread_test_util.h"
#include "vokbase/Log.h"
#include "vokbase/platform/MessageQueue.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace threadtest;
using Gate = Signal;

// What the calls of one test saw.
struct Record {
    // Guards args and threads only; the counters are atomics and are read without taking it.
    std::mutex m;
    std::vector<int32_t> args;         // in the order the calls ran
    std::vector<uint32_t> threads;     // thread of each call
    std::atomic<int> calls{0};
    std::atomic<int> deleted{0};
    // runningNow counts calls that are inside Call right now, and mostAtOnce keeps its highest
    // value; the worker-cap tests compare that peak with four.
    std::atomic<int> runningNow{0};
    std::atomic<int> mostAtOnce{0};

    // Returns a copy made under the lock, so a test can read while workers still append. Duplicate
    // ids collapse, so comparing with a one-element set checks that every call ran on that one
    // thread.
    std::set<uint32_t> Threads() {
        std::lock_guard<std::mutex> lk(m);
        return std::set<uint32_t>(threads.begin(), threads.end());
    }
    // Copies under the lock, keeping the running order in which calls appended their arguments.
    std::vector<int32_t> Args() {
        std::lock_guard<std::mutex> lk(m);
        return args;
    }
};

// A call that records itself, may wait at a gate first and may throw.
class TestCall : public CXCallbackBase {
public:
    TestCall(Record *record, Gate *gate = nullptr, bool throws = false)
        : record_(record), gate_(gate), throws_(throws) {}
    // Counting deletions lets tests tell that the queue disposed of a callback, whether it ran,
    // threw or was cancelled unrun.
    ~TestCall() override { record_->deleted.fetch_add(1); }
    int32_t Call(int32_t arg) override {
        // now includes this call: if two calls are already inside, fetch_add returns 2 and now is
        // 3.
        const int now = record_->runningNow.fetch_add(1) + 1;
        int most = record_->mostAtOnce.load();
        // Raises mostAtOnce to now unless another thread already stored a larger value. A failed
        // compare_exchange_weak reloads most, and weak may fail spuriously, hence the loop; it
        // stops once most is at least now or the store succeeds.
        while (now > most && !record_->mostAtOnce.compare_exchange_weak(most, now)) {
        }
        {
            // Argument and thread are recorded before the gate, so a test can see which thread
            // took a call that is still blocked.
            std::lock_guard<std::mutex> lk(record_->m);
            record_->args.push_back(arg);
            record_->threads.push_back(Vok::Platform::CurrentThreadId());
        }
        if (gate_) {
            // Bounded wait: if the gate never opens within 10000 ms the call still finishes and
            // the test fails instead of hanging.
            EXPECT_TRUE(gate_->Wait(10000)) << "gate not opened";
        }
        // calls rises only after the gate, so calls == 0 with a recorded argument means started
        // but not finished. runningNow drops before any throw, so a throwing call does not leave
        // it raised.
        record_->calls.fetch_add(1);
        record_->runningNow.fetch_sub(1);
        if (throws_)
            throw std::runtime_error("call failed");
        return arg;
    }

private:
    Record *record_;
    Gate *gate_;
    bool throws_;
};

// Takes the calling thread's oldest message, waiting up to timeoutMs.
bool NextMessage(Vok::Platform::ThreadMessage &out, uint32_t timeoutMs) {
    // Returns false when nothing arrives within timeoutMs; otherwise Peek with true takes the
    // message out.
    if (!Vok::Platform::MessageQueue::Wait(timeoutMs))
        return false;
    return Vok::Platform::MessageQueue::Peek(out, true);
}

// Drains the calling thread's message queue, counting only messages with the given id. Since it
// removes them, a second call sees only messages posted after the first.
int CountMessages(uint32_t message) {
    int n = 0;
    Vok::Platform::ThreadMessage m;
    while (Vok::Platform::MessageQueue::Peek(m, true))
        if (m.message == message)
            ++n;
    return n;
}

// The test thread is the content library's main thread, with a message
// queue; each test has its own queue (with the default idle time unless it
// sets another).
class CallbackQueueTest : public ::testing::Test {
protected:
    // The main thread and its message queue are set up before the queue is built. The process-wide
    // notified flag is cleared so an earlier test's wake message cannot suppress this test's.
    void SetUp() override {
        SetMainThread();
        Vok::Platform::MessageQueue::Ensure();
        CXCallbackQueue::ClearMainNotification();
        queue = std::make_unique<CXCallbackQueue>("test");
    }
    void TearDown() override {
        // The queue goes first, so its destructor runs while the main thread and its message queue
        // still exist.
        queue.reset();
        ClearMainThread();
        Vok::Platform::MessageQueue::Remove();
        CXCallbackQueue::ClearMainNotification();
    }
    CXCallbackQueue &Q() { return *queue; }
    // A fresh queue whose workers end after idleMs; call before any thread
    // uses the queue.
    CXCallbackQueue &UseIdleTime(uint32_t idleMs) {
        // Assigning destroys the previous queue before this one is used, which is why no thread
        // may have touched it yet.
        queue = std::make_unique<CXCallbackQueue>("test", idleMs);
        return *queue;
    }
    std::unique_ptr<CXCallbackQueue> queue;
    // gtest builds a new fixture per test, so every count starts at zero.
    Record rec;
    // Captured while the fixture is built on the test thread, which SetUp then records as the main
    // thread.
    const uint32_t self = Vok::Platform::CurrentThreadId();
};

} // namespace

// ===========================================================================
// Pieces

TEST(CXCallbackQueue, SingletonIsNamed) {
    // Two calls yield the same object, and Existing reports that object rather than any other live
    // queue.
    EXPECT_EQ(&CXCallbackQueue::Singleton(), &CXCallbackQueue::Singleton());
    EXPECT_STREQ(CXCallbackQueue::Singleton().Name(), "singleton");
    EXPECT_EQ(CXCallbackQueue::Existing(), &CXCallbackQueue::Singleton());
    {
        CXCallbackQueue other("other");
        EXPECT_EQ(CXCallbackQueue::Existing(), &CXCallbackQueue::Singleton()) << "only the process's queue";
    }
    EXPECT_EQ(CXCallbackQueue::Existing(), &CXCallbackQueue::Singleton());
    // These constants are checked so the timing tests below can rely on four workers and a 5000 ms
    // default idle time.
    EXPECT_EQ(CXCallbackQueue::kMaxWorkers, 4);
    EXPECT_EQ(CXCallbackQueue::kWorkerIdleMs, 5000u);
    EXPECT_EQ(kCallbackWakeMessage, 3524u);
}

TEST(CXCallbackCPPVoidPtr, CallsTheMemberWithTheArgument) {
    struct Target {
        int32_t got = 0;
        void Take(int32_t v) { got = v; }
    } target;
    // Wraps a member function taking the argument; for a void member, Call returns 0.
    CXCallbackCPPVoidPtr<Target> call(&target, &Target::Take);
    EXPECT_EQ(call.Call(1234), 0);
    EXPECT_EQ(target.got, 1234);
}

TEST_F(CallbackQueueTest, CallerMaskTellsTheMainThreadApart) {
    // On the main thread the mask is kCallbackNotOnMain and elsewhere kCallbackMainThread,
    // matching the flag the run-at-once cases below leave out for each caller.
    EXPECT_EQ(CXCallbackQueue::CallerMask(), kCallbackNotOnMain);
    std::atomic<int32_t> other{0};
    TestThread t([&] { other = CXCallbackQueue::CallerMask(); });
    ASSERT_TRUE(t.Join());
    EXPECT_EQ(other.load(), kCallbackMainThread);
    ClearMainThread();
    // Once no main thread is recorded, the test thread gets the non-main mask too.
    EXPECT_EQ(CXCallbackQueue::CallerMask(), kCallbackMainThread);
}

// ===========================================================================
// Calls that run at once on the poster

TEST_F(CallbackQueueTest, CallsTheCallerMayRunRunAtOnce) {
    struct Case {
        const char *what;
        bool onMain;
        int32_t flags;
    };
    // No case carries the flag its caller's mask names, so each Post is expected to run the call
    // on the poster before returning.
    const Case cases[] = {
        {"main, no flags", true, 0},
        {"main, main-thread call", true, kCallbackMainThread},
        {"main, not in lock wait", true, kCallbackNotInLockWait},
        {"other, no flags", false, 0},
        {"other, not on main", false, kCallbackNotOnMain},
        {"other, not in lock wait", false, kCallbackNotInLockWait},
    };
    for (const Case &c : cases) {
        // A fresh Record per case keeps counts and thread ids from mixing between cases.
        Record r;
        bool ok = false;
        uint32_t poster = 0;
        auto post = [&] {
            poster = Vok::Platform::CurrentThreadId();
            ok = Q().Post(c.flags, new TestCall(&r), 5);
        };
        // The other-thread case is joined before the checks, so poster and ok are settled when
        // read.
        if (c.onMain) {
            post();
        } else {
            TestThread t(post);
            ASSERT_TRUE(t.Join());
        }
        EXPECT_TRUE(ok) << c.what;
        EXPECT_EQ(r.calls.load(), 1) << c.what;
        EXPECT_EQ(r.deleted.load(), 1) << c.what << ": the callback is deleted after the run";
        EXPECT_EQ(r.Threads(), std::set<uint32_t>{poster}) << c.what;
        EXPECT_EQ(Q().PendingCount(), 0) << c.what;
        EXPECT_EQ(Q().ActiveWorkerCount(), 0) << c.what;
    }
    // Calls that ran at once must not have sent the main thread a wake message.
    EXPECT_EQ(CountMessages(kCallbackWakeMessage), 0);
}

TEST_F(CallbackQueueTest, ACallThatThrowsCountsAsRun) {
    // A throwing call still makes Post return true and is deleted; the exception is not seen by
    // the test.
    EXPECT_TRUE(Q().Post(0, new TestCall(&rec, nullptr, true), 1));
    EXPECT_EQ(rec.deleted.load(), 1);
    // Also when it runs queued, for a waiting poster.
    std::atomic<bool> ok{false};
    // A non-main poster asking for the main thread is queued and blocks until the main thread runs
    // it.
    TestThread poster([&] { ok = Q().Post(kCallbackMainThread, new TestCall(&rec, nullptr, true), 2); });
    ASSERT_TRUE(WaitUntil([&] { return Q().PendingCount() == 1; }));
    // The main thread runs the throwing item and gets 0 items left; the poster is then released
    // with true.
    EXPECT_EQ(Q().RunNext(0), 0);
    ASSERT_TRUE(poster.Join());
    EXPECT_TRUE(ok.load());
    EXPECT_EQ(rec.calls.load(), 2);
    EXPECT_EQ(rec.deleted.load(), 2);
}

TEST_F(CallbackQueueTest, NullCallbackAndImpossibleFlagsAreRefused) {
    // Captures log output for the check that a refusal is logged.
    LogCapture log;
    EXPECT_FALSE(Q().Post(0, nullptr, 1));
    ReadWriteLock held;
    // Locked once, so Count() is 1 before the refused post.
    held.Lock(true);
    // MainThread together with NotOnMain leaves no thread allowed to run the call. Post returns
    // false, deletes it unrun and lets the passed lock go.
    EXPECT_FALSE(Q().Post(kCallbackMainThread | kCallbackNotOnMain, new TestCall(&rec), 1, &held));
    EXPECT_EQ(rec.calls.load(), 0);
    EXPECT_EQ(rec.deleted.load(), 1);
    EXPECT_EQ(held.Count(), 0) << "the held lock is let go";
    EXPECT_EQ(Q().PendingCount(), 0);
    EXPECT_NE(log.Text().find("CXCallbackQueue::Post>"), std::string::npos);
}

// ===========================================================================
// Calls for the main thread

TEST_F(CallbackQueueTest, OtherThreadPostingForTheMainThreadBlocksUntilItRan) {
    std::atomic<bool> returned{false};
    std::atomic<bool> ok{false};
    TestThread poster([&] {
        ok = Q().Post(kCallbackMainThread, new TestCall(&rec), 42);
        returned = true;
    });
    // The main thread hears of it through its message queue.
    Vok::Platform::ThreadMessage m;
    // The wake message reaches the main thread's own queue within 5000 ms.
    ASSERT_TRUE(NextMessage(m, 5000));
    EXPECT_EQ(m.message, 3524u);
    // The wake message carries no parameters; both are zero.
    EXPECT_EQ(m.wParam, 0u);
    EXPECT_EQ(m.lParam, 0);
    EXPECT_TRUE(CXCallbackQueue::IsMainNotified());
    ASSERT_TRUE(WaitUntil([&] { return Q().PendingCount() == 1; }));
    // A 30 ms pause shows the poster stays blocked while the item only sits queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load()) << "the poster waits";
    EXPECT_EQ(rec.calls.load(), 0);
    // Main-thread items start no worker.
    EXPECT_EQ(Q().ActiveWorkerCount(), 0) << "no worker for a main-thread call";

    // Another thread cannot run it.
    std::atomic<int32_t> otherRan{-1};
    // RunNext on a non-main thread returns 0 and leaves the main-thread item untouched.
    TestThread other([&] { otherRan = Q().RunNext(0); });
    ASSERT_TRUE(other.Join());
    EXPECT_EQ(otherRan.load(), 0);
    EXPECT_EQ(rec.calls.load(), 0);

    // RunNext runs one item and returns how many remain.
    EXPECT_EQ(Q().RunNext(0), 0); // one was pending: 1 - 1
    ASSERT_TRUE(poster.Join());
    EXPECT_TRUE(ok.load());
    EXPECT_EQ(rec.Threads(), std::set<uint32_t>{self});
    EXPECT_EQ(rec.Args(), std::vector<int32_t>{42});
    EXPECT_EQ(rec.deleted.load(), 1);
}

TEST_F(CallbackQueueTest, TheWakeMessageGoesOutOnceUntilCleared) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Q().Post(kCallbackMainThread | kCallbackNoWait, new TestCall(&rec), i));
    // Three posts produce one message, because the notified flag is set by the first.
    EXPECT_EQ(CountMessages(kCallbackWakeMessage), 1);
    EXPECT_TRUE(CXCallbackQueue::IsMainNotified());
    // Clearing the flag lets the next post send a new message.
    CXCallbackQueue::ClearMainNotification();
    ASSERT_TRUE(Q().Post(kCallbackMainThread | kCallbackNoWait, new TestCall(&rec), 3));
    EXPECT_EQ(CountMessages(kCallbackWakeMessage), 1);
    // The main thread finds every item when it polls, in posting order.
    Q().RunPending();
    EXPECT_EQ(rec.Args(), (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(Q().PendingCount(), 0);
}

TEST_F(CallbackQueueTest, AWakeMessageThatCannotBeDeliveredIsTriedAgain) {
    // With no queue, delivery fails and the notified flag stays false, so the next post after
    // Ensure sends the message.
    Vok::Platform::MessageQueue::Remove(); // the main thread has no queue now
    ASSERT_TRUE(Q().Post(kCallbackMainThread | kCallbackNoWait, new TestCall(&rec), 1));
    EXPECT_FALSE(CXCallbackQueue::IsMainNotified());
    Vok::Platform::MessageQueue::Ensure();
    ASSERT_TRUE(Q().Post(kCallbackMainThread | kCallbackNoWait, new TestCall(&rec), 2));
    EXPECT_EQ(CountMessages(kCallbackWakeMessage), 1);
    Q().RunPending();
    EXPECT_EQ(rec.calls.load(), 2);
}

TEST_F(CallbackQueueTest, RunNextGivesTheCountLeftAndRunPendingRunsThemAll) {
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(Q().Post(kCallbackMainThread | kCallbackNoWait, new TestCall(&rec), i));
    // Five queued: the first RunNext leaves 4, the next leaves 3.
    EXPECT_EQ(Q().RunNext(0), 4);
    EXPECT_EQ(Q().RunNext(0), 3);
    Q().RunPending();
    EXPECT_EQ(rec.calls.load(), 5);
    EXPECT_EQ(Q().RunNext(0), 0) << "nothing left";
}

TEST_F(CallbackQueueTest, RunNextWithMask4SkipsThoseItemsAndServicesWorkers) {
    // Item 1 carries kCallbackNotInLockWait; item 2 does not.
    ASSERT_TRUE(Q().Post(kCallbackMainThread | kCallbackNotInLockWait | kCallbackNoWait, new TestCall(&rec), 1));
    ASSERT_TRUE(Q().Post(kCallbackMainThread | kCallbackNoWait, new TestCall(&rec), 2));
    EXPECT_EQ(Q().ActiveWorkerCount(), 0);
    // Skips item 1 (flag 4), runs item 2.
    EXPECT_EQ(Q().RunNext(kCallbackNotInLockWait), 1);
    EXPECT_EQ(rec.Args(), std::vector<int32_t>{2});
    EXPECT_EQ(Q().ActiveWorkerCount(), 1) << "passing an item over starts a worker";
    EXPECT_EQ(Q().RunNext(kCallbackNotInLockWait), 0);
    EXPECT_EQ(Q().PendingCount(), 1);
    // The worker cannot take a call for the main thread; the main thread
    // outside a lock wait runs it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rec.calls.load(), 1);
    // With mask 0 the main thread runs the passed-over item, so the order is 2 then 1.
    EXPECT_EQ(Q().RunNext(0), 0);
    EXPECT_EQ(rec.Args(), (std::vector<int32_t>{2, 1}));
}

// ===========================================================================
// Calls for workers

TEST_F(CallbackQueueTest, MainThreadPostingNotOnMainWaitsForAWorker) {
    // Without NoWait the main thread blocks until a worker has run and deleted the call, so the
    // checks need no waiting.
    EXPECT_TRUE(Q().Post(kCallbackNotOnMain, new TestCall(&rec), 7));
    EXPECT_EQ(rec.calls.load(), 1);
    EXPECT_EQ(rec.deleted.load(), 1);
    const std::set<uint32_t> threads = rec.Threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), self);
    // The worker outlives its call, waiting for more work until its idle time ends.
    EXPECT_EQ(Q().ActiveWorkerCount(), 1);
    EXPECT_EQ(CountMessages(kCallbackWakeMessage), 0);
}

TEST_F(CallbackQueueTest, FireAndForgetReturnsAtOnce) {
    Gate gate;
    std::atomic<bool> ok{false};
    // Written by the poster thread and read only after Join, which orders the accesses.
    int64_t took = 0;
    TestThread poster([&] {
        const auto start = Clock::now();
        ok = Q().Post(kCallbackNoWait, new TestCall(&rec, &gate), 3);
        took = MsSince(start);
    });
    ASSERT_TRUE(poster.Join());
    EXPECT_TRUE(ok.load());
    // 2000 ms is far below the 10000 ms the gated call could block, so a blocking Post would fail
    // this.
    EXPECT_LT(took, 2000);
    // IsRunning looks up the running call by its argument, here 3.
    ASSERT_TRUE(WaitUntil([&] { return Q().IsRunning(3); }));
    EXPECT_EQ(rec.calls.load(), 0);
    gate.Set();
    ASSERT_TRUE(WaitUntil([&] { return rec.deleted.load() == 1; }));
    EXPECT_EQ(rec.calls.load(), 1);
    // Once the callback is deleted the argument no longer counts as running.
    EXPECT_FALSE(Q().IsRunning(3));
}

TEST_F(CallbackQueueTest, AtMostFourWorkersAndTheMainThreadSkipsWorkerItems) {
    Gate gate;
    constexpr int kItems = 6;
    for (int i = 0; i < kItems; ++i)
        ASSERT_TRUE(Q().Post(kCallbackNotOnMain | kCallbackNoWait, new TestCall(&rec, &gate), 100 + i));
    ASSERT_TRUE(WaitUntil([&] { return rec.runningNow.load() == 4; }));
    // The 50 ms pause gives a fifth worker time to appear if the cap were not kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rec.runningNow.load(), 4);
    EXPECT_EQ(Q().ActiveWorkerCount(), 4);
    // Worker objects may outnumber neither the cap nor the active count's limit.
    EXPECT_LE(Q().WorkerObjectCount(), 4);
    EXPECT_EQ(Q().PendingCount(), 2);
    // The main thread may not run them.
    EXPECT_EQ(Q().RunNext(0), 0);
    EXPECT_EQ(Q().PendingCount(), 2);
    EXPECT_EQ(Q().ActiveWorkerCount(), 4) << "servicing starts no fifth worker";

    gate.Set();
    ASSERT_TRUE(WaitUntil([&] { return rec.deleted.load() == kItems; }));
    EXPECT_EQ(rec.calls.load(), kItems);
    // A peak of exactly four shows the cap was reached and never passed.
    EXPECT_EQ(rec.mostAtOnce.load(), 4);
    EXPECT_LE(rec.Threads().size(), 4u);
    EXPECT_EQ(rec.Threads().count(self), 0u);
    EXPECT_LE(Q().WorkerObjectCount(), 4);
}

TEST_F(CallbackQueueTest, ManyPostersFromManyThreadsAllRun) {
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    std::atomic<int> failures{0};
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<TestThread>([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Mixed: waiting and not, worker-only and any thread.
                const int32_t flags = (i % 2 ? kCallbackNoWait : 0) | kCallbackNotOnMain |
                                      (i % 3 == 0 ? kCallbackNoWait : 0);
                // Arguments t * 1000 + i are unique across the eight threads.
                if (!Q().Post(flags, new TestCall(&rec), t * 1000 + i))
                    failures.fetch_add(1);
            }
        }));
    }
    // Each join is bounded at 30000 ms, because waiting posts block their thread.
    for (auto &t : threads)
        ASSERT_TRUE(t->Join(30000));
    ASSERT_TRUE(WaitUntil([&] { return rec.deleted.load() == kThreads * kEach; }, 30000));
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(rec.calls.load(), kThreads * kEach);
    // Posters off the main thread may run NotOnMain calls themselves, so the peak bound is the
    // four workers plus the eight posters.
    EXPECT_LE(rec.mostAtOnce.load(), 4 + kThreads) << "workers plus posters running their own";
    EXPECT_LE(Q().ActiveWorkerCount(), 4);
}

TEST_F(CallbackQueueTest, AnIdleWorkerEndsAfterTheIdleTime) {
    // With 1000 ms the end of the idle worker falls well inside the 5000 ms wait.
    CXCallbackQueue &q = UseIdleTime(1000);
    ASSERT_TRUE(q.Post(kCallbackNotOnMain, new TestCall(&rec), 1));
    EXPECT_EQ(q.ActiveWorkerCount(), 1);
    // 50 ms is far below the idle time, so the worker is still alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(q.ActiveWorkerCount(), 1) << "still waiting for work";
    ASSERT_TRUE(WaitUntil([&] { return q.ActiveWorkerCount() == 0; }, 5000));
    // An ended worker's object stays until ReapWorkers removes it, so the loop keeps reaping until
    // the count reaches zero.
    q.ReapWorkers();
    ASSERT_TRUE(WaitUntil([&] {
        q.ReapWorkers();
        return q.WorkerObjectCount() == 0;
    }));
    // Work after that starts a new worker.
    ASSERT_TRUE(q.Post(kCallbackNotOnMain, new TestCall(&rec), 2));
    EXPECT_EQ(rec.calls.load(), 2);
    EXPECT_EQ(q.ActiveWorkerCount(), 1);
}

TEST_F(CallbackQueueTest, AnIdleWorkerEndsFiveSecondsAfterTheQueueWentEmpty) {
    // The worker goes idle after this moment.
    const auto before = Clock::now();
    ASSERT_TRUE(Q().Post(kCallbackNotOnMain, new TestCall(&rec), 1));
    EXPECT_EQ(Q().ActiveWorkerCount(), 1);
    // After 4000 ms, still under the 5000 ms default, the worker must still be active.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    EXPECT_EQ(Q().ActiveWorkerCount(), 1) << "not before 5000 ms";
    ASSERT_TRUE(WaitUntil([&] { return Q().ActiveWorkerCount() == 0; }, 10000));
    // before is taken ahead of the post, so the measured span covers the call plus at least the
    // 5000 ms idle time.
    EXPECT_GE(MsSince(before), 5000);
}

TEST_F(CallbackQueueTest, AWorkerAboutToEndNeverStrandsAnItem) {
    // Posts land around the moment idle workers give up; every one runs.
    CXCallbackQueue &q = UseIdleTime(2);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(q.Post(kCallbackNotOnMain | kCallbackNoWait, new TestCall(&rec), i));
        // The pause is (i % 7) * 400 microseconds, from 0 up to 2400 when i % 7 is 6, so posts
        // land both before and after a worker's 2 ms idle time runs out.
        std::this_thread::sleep_for(std::chrono::microseconds((i % 7) * 400));
    }
    ASSERT_TRUE(WaitUntil([&] { return rec.deleted.load() == 200; }, 10000));
    EXPECT_EQ(rec.calls.load(), 200);
}

// ===========================================================================
// Cancel

TEST_F(CallbackQueueTest, CancelEndsTheWaitOfEveryCancelledPoster) {
    // -1 marks a poster that has not returned yet.
    std::atomic<int> results[3] = {{-1}, {-1}, {-1}};
    // Two posters share argument 7, so one Cancel must end both waits.
    const int32_t args[3] = {7, 7, 8};
    std::vector<std::unique_ptr<TestThread>> posters;
    for (int i = 0; i < 3; ++i) {
        posters.push_back(std::make_unique<TestThread>([&, i] {
            results[i] = Q().Post(kCallbackMainThread, new TestCall(&rec), args[i]) ? 1 : 0;
        }));
    }
    ASSERT_TRUE(WaitUntil([&] { return Q().PendingCount() == 3; }));
    // Cancel without wait removes every queued item with argument 7; their posters return false.
    Q().Cancel(7, false);
    ASSERT_TRUE(posters[0]->Join());
    ASSERT_TRUE(posters[1]->Join());
    EXPECT_EQ(results[0].load(), 0) << "cancelled: false";
    EXPECT_EQ(results[1].load(), 0);
    EXPECT_EQ(rec.deleted.load(), 2) << "the cancelled callbacks are deleted";
    EXPECT_EQ(rec.calls.load(), 0);
    EXPECT_EQ(Q().PendingCount(), 1);
    // Done checks without joining, so a still-blocked poster does not stall the test.
    EXPECT_FALSE(posters[2]->Done()) << "the other arg still waits";
    // The remaining item, argument 8, runs normally and its poster gets true.
    EXPECT_EQ(Q().RunNext(0), 0);
    ASSERT_TRUE(posters[2]->Join());
    EXPECT_EQ(results[2].load(), 1);
    EXPECT_EQ(rec.Args(), std::vector<int32_t>{8});
}

TEST_F(CallbackQueueTest, CancelLetsTheHeldLockGo) {
    ReadWriteLock held;
    held.Lock(true);
    // NoWait with a held lock: the queue keeps the lock while the item waits, so its count stays
    // 1.
    ASSERT_TRUE(Q().Post(kCallbackMainThread | kCallbackNoWait, new TestCall(&rec), 5, &held));
    EXPECT_EQ(held.Count(), 1);
    Q().Cancel(5, true);
    EXPECT_EQ(held.Count(), 0);
    EXPECT_EQ(rec.deleted.load(), 1);
    EXPECT_EQ(rec.calls.load(), 0);
    // A second Cancel with wait finds nothing queued or running.
    Q().Cancel(5, true); // nothing left: returns at once
}

TEST_F(CallbackQueueTest, CancelWithWaitReturnsOnlyAfterTheRunningCallEnded) {
    Gate gate;
    ASSERT_TRUE(Q().Post(kCallbackNotOnMain | kCallbackNoWait, new TestCall(&rec, &gate), 9));
    // The call is blocked at the gate, so it counts as running for argument 9.
    ASSERT_TRUE(WaitUntil([&] { return Q().IsRunning(9); }));
    std::atomic<bool> cancelled{false};
    // Cancel with wait runs on another thread because it blocks until the gated call ends.
    TestThread canceller([&] {
        Q().Cancel(9, true);
        cancelled = true;
    });
    // 50 ms with the gate shut shows the canceller still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(cancelled.load()) << "waits for the running call";
    gate.Set();
    ASSERT_TRUE(canceller.Join());
    EXPECT_TRUE(cancelled.load());
    EXPECT_FALSE(Q().IsRunning(9));
    EXPECT_EQ(rec.calls.load(), 1);

    // Without wait it returns while the call runs.
    Gate gate2;
    ASSERT_TRUE(Q().Post(kCallbackNotOnMain | kCallbackNoWait, new TestCall(&rec, &gate2), 10));
    ASSERT_TRUE(WaitUntil([&] { return Q().IsRunning(10); }));
    // Without wait, Cancel returns while the call runs, and the call is left to finish.
    Q().Cancel(10, false);
    EXPECT_TRUE(Q().IsRunning(10));
    gate2.Set();
    ASSERT_TRUE(WaitUntil([&] { return rec.deleted.load() == 2; }));
}

TEST_F(CallbackQueueTest, ACallThatCancelsItsOwnArgDoesNotWaitForItself) {
    struct SelfCancel : CXCallbackBase {
        CXCallbackQueue *q;
        std::atomic<bool> *returned;
        SelfCancel(CXCallbackQueue *queue, std::atomic<bool> *r) : q(queue), returned(r) {}
        int32_t Call(int32_t arg) override {
            // Cancel with wait for the call's own argument must return; if it waited for the call
            // that issued it, the poster would never be joined.
            q->Cancel(arg, true);
            returned->store(true);
            return 0;
        }
    };
    std::atomic<bool> returned{false};
    std::atomic<bool> ok{false};
    // A blocking post, so returned is settled once the poster is joined.
    TestThread poster([&] { ok = Q().Post(kCallbackNotOnMain, new SelfCancel(&Q(), &returned), 11); });
    ASSERT_TRUE(poster.Join());
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(ok.load());
}

TEST_F(CallbackQueueTest, HasBacklogAboveTenPendingItems) {
    // Ten pending items is not a backlog; the eleventh makes one.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(Q().Post(kCallbackMainThread | kCallbackNoWait, new TestCall(&rec), i));
    EXPECT_FALSE(Q().HasBacklog());
    ASSERT_TRUE(Q().Post(kCallbackMainThread | kCallbackNoWait, new TestCall(&rec), 10));
    EXPECT_TRUE(Q().HasBacklog());
    // Draining the queue ends the backlog.
    Q().RunPending();
    EXPECT_FALSE(Q().HasBacklog());
    EXPECT_EQ(rec.calls.load(), 11);
}

// ===========================================================================
// No main thread recorded

TEST_F(CallbackQueueTest, WithoutAMainThreadACallForItRunsOnThePoster) {
    // With no main thread recorded, calls marked for it have no thread to wait for.
    ClearMainThread();
    struct Case {
        const char *what;
        int32_t flags;
    };
    const Case cases[] = {
        {"waiting", kCallbackMainThread},
        {"fire and forget", kCallbackMainThread | kCallbackNoWait},
    };
    for (const Case &c : cases) {
        Record r;
        std::atomic<bool> ok{false};
        std::atomic<uint32_t> poster{0};
        TestThread t([&] {
            poster = Vok::Platform::CurrentThreadId();
            ok = Q().Post(c.flags, new TestCall(&r), 1);
        });
        // The 3000 ms join bound shows neither Post blocked.
        ASSERT_TRUE(t.Join(3000)) << c.what << ": must not block";
        EXPECT_TRUE(ok.load()) << c.what;
        EXPECT_EQ(r.calls.load(), 1) << c.what;
        EXPECT_EQ(r.deleted.load(), 1) << c.what;
        EXPECT_EQ(r.Threads(), std::set<uint32_t>{poster.load()}) << c.what;
        EXPECT_EQ(Q().PendingCount(), 0) << c.what;
    }
    // No wake message was needed, so the notified flag stays clear.
    EXPECT_FALSE(CXCallbackQueue::IsMainNotified());
}

// ===========================================================================
// Destruction

TEST_F(CallbackQueueTest, DestroyingTheQueueEndsWaitingPostersWithFalse) {
    ReadWriteLock held;
    held.Lock(true);
    std::atomic<int> result{-1};
    // A waiting main-thread post holding a lock, to check what destruction does with both.
    TestThread poster([&] { result = Q().Post(kCallbackMainThread, new TestCall(&rec), 1, &held) ? 1 : 0; });
    ASSERT_TRUE(WaitUntil([&] { return Q().PendingCount() == 1; }));
    // Workers exist too, idle.
    ASSERT_TRUE(Q().Post(kCallbackNotOnMain, new TestCall(&rec), 2));
    // Destroying the queue releases the waiting poster with false, lets its lock go and deletes
    // its callback unrun; the deleted count of 2 covers both items.
    queue.reset();
    ASSERT_TRUE(poster.Join());
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(held.Count(), 0);
    EXPECT_EQ(rec.calls.load(), 1);
    EXPECT_EQ(rec.deleted.load(), 2);
}

TEST_F(CallbackQueueTest, DestroyingTheQueueWaitsForRunningCalls) {
    Gate gate;
    ASSERT_TRUE(Q().Post(kCallbackNotOnMain | kCallbackNoWait, new TestCall(&rec, &gate), 1));
    ASSERT_TRUE(WaitUntil([&] { return Q().IsRunning(1); }));
    std::atomic<bool> destroyed{false};
    // Destruction runs on another thread because it blocks until the gated call ends.
    TestThread destroyer([&] {
        queue.reset();
        destroyed = true;
    });
    // 40 ms with the gate shut shows destruction still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_FALSE(destroyed.load());
    gate.Set();
    ASSERT_TRUE(destroyer.Join());
    EXPECT_EQ(rec.calls.load(), 1);
    EXPECT_EQ(rec.deleted.load(), 1);
}

// ===========================================================================
// RunUntil: the waiting thread runs calls as they are posted and sees its
// condition as soon as it is woken, not at the end of a pause.

namespace {

// Microseconds, because the per-call times checked below are a few milliseconds.
int64_t MicrosSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

struct SetFlagCall : CXCallbackBase {
    std::atomic<bool> *flag;
    explicit SetFlagCall(std::atomic<bool> *f) : flag(f) {}
    // Sets the flag a RunUntil condition or a poster checks.
    int32_t Call(int32_t) override {
        flag->store(true);
        return 0;
    }
};

} // namespace

TEST_F(CallbackQueueTest, RunUntilRunsPostedCallsAtOnceAndEndsAtTheWakeUp) {
    // A 50 ms pause makes slow handling plain: each call would wait about 25 ms on average for the
    // next check.
    constexpr uint32_t kPauseMs = 50; // a poll would cost 25 ms a call on average
    constexpr int kPosts = 20;
    std::atomic<bool> ready{false};
    std::atomic<int64_t> totalUs{0}, readyAtUs{0};
    const Clock::time_point origin = Clock::now();
    TestThread poster([&] {
        std::atomic<bool> ran{false};
        for (int k = 0; k < kPosts; ++k) {
            ran = false;
            const auto start = Clock::now();
            // A blocking post from a non-main thread returns only after the main thread, inside
            // RunUntil, ran the call, so ran must be true.
            EXPECT_TRUE(Q().Post(kCallbackMainThread, new SetFlagCall(&ran), k));
            EXPECT_TRUE(ran.load());
            totalUs.fetch_add(MicrosSince(start));
            // The 2 ms gap makes each post arrive while RunUntil is in its pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        readyAtUs.store(MicrosSince(origin));
        ready.store(true);
        // Wakes RunUntil's pause, so it rechecks ready at once instead of after up to 50 ms.
        WakeWaits();
    });
    // Runs posted calls and checks the condition, pausing up to kPauseMs when neither happens.
    Q().RunUntil([&] { return ready.load(); }, 0, kPauseMs);
    const int64_t endedUs = MicrosSince(origin);
    ASSERT_TRUE(poster.Join(20000));
    // An average below 5000 microseconds, against about 25 ms for polling, shows each post woke
    // the pause.
    EXPECT_LT(totalUs.load() / kPosts, 5000);
    // Under 20 ms from ready to return, against the 50 ms pause, shows the wake-up ended the
    // pause.
    EXPECT_LT(endedUs - readyAtUs.load(), 20000) << "the wake-up ends the pause";
    EXPECT_EQ(Q().PendingCount(), 0);
}

TEST_F(CallbackQueueTest, RunUntilSeesAConditionThatTheCallItRanMadeTrue) {
    std::atomic<bool> ready{false};
    // Queued by the main thread itself: it runs in RunUntil, whose
    // condition is then true without any wake-up.
    ASSERT_TRUE(Q().Post(kCallbackMainThread | kCallbackNoWait, new SetFlagCall(&ready), 1));
    const auto start = Clock::now();
    // A 10000 ms pause; returning well under 5000 ms shows the condition was checked right after
    // the call ran.
    Q().RunUntil([&] { return ready.load(); }, 0, 10000);
    EXPECT_TRUE(ready.load());
    EXPECT_LT(MsSince(start), 5000) << "no pause after the call that made it ready";
}

TEST_F(CallbackQueueTest, RunUntilWithoutAWakeUpLooksAgainAfterEachPause) {
    std::atomic<bool> ready{false};
    TestThread setter([&] {
        // ready turns true after 20 ms with no wake-up, so only a recheck after a pause can see
        // it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ready.store(true); // no wake-up
    });
    const auto start = Clock::now();
    // With a 10 ms pause, RunUntil sees ready only on a recheck after the 20 ms mark, hence at
    // least 15 ms and far below 5000 ms.
    Q().RunUntil([&] { return ready.load(); }, 0, 10);
    EXPECT_GE(MsSince(start), 15);
    EXPECT_LT(MsSince(start), 5000);
    ASSERT_TRUE(setter.Join());
}
