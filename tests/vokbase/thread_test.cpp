// Threads: suspended start, stopping through the destructor, the running
// flag and exit code, process ids, and the guarded call. Every procedure
// ends by itself within a few seconds, so no test can hang.
#include "vokbase/CrashReport.h"
#include "vokbase/Exception.h"
#include "vokbase/FatalError.h"
#include "vokbase/Thread.h"
#include "vokbase/platform/NativeSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls pred every millisecond for up to 5 s, then checks it once more after the deadline, so a
// predicate that turns true at the last moment still counts.
template <typename Pred>
bool Eventually(Pred pred) {
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// Report lines captured from the fatal-error report's log sink.
std::vector<std::string> g_lines;
// Counts shutdown requests made through the fatal-error sink; SetUp resets it.
int g_shutdowns = 0;
void CaptureLine(const char *line) { g_lines.emplace_back(line); }
void CaptureShutdown() { ++g_shutdowns; }

// Fatal-error state is reset before and after each test, because after one fatal error guarded
// calls stop running (see AfterAFatalErrorGuardedCallsDoNotRun), which would spoil later tests.
class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        Vok::FatalError::ResetForTests();
        g_lines.clear();
        g_shutdowns = 0;
        Vok::FatalErrorLogSink sink;
        sink.write = &CaptureLine;
        sink.shutdown = &CaptureShutdown;
        Vok::FatalError::SetLogSink(sink);
    }
    void TearDown() override {
        // An empty sink is installed so that no callback points at this file's capture functions
        // once the test ends.
        Vok::FatalError::SetLogSink(Vok::FatalErrorLogSink{});
        Vok::FatalError::ResetForTests();
    }
};

// The test and the worker thread both use this; the flags and the tick count are atomics because
// one thread writes them while the other reads them.
struct Work {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<int> ticks{0};
    // LoopUntilStopped dereferences this pointer, so it must be set before the procedure reaches
    // its loop.
    Vok::Thread *thread = nullptr;
    unsigned int result = 0;
};

// The thread's exit code is whatever w->result holds.
unsigned int MarkAndReturn(void *arg) {
    Work *w = static_cast<Work *>(arg);
    w->started = true;
    w->finished = true;
    return w->result;
}

// Waits on the stop event in short steps; gives up by itself after 5 s.
unsigned int LoopUntilStopped(void *arg) {
    Work *w = static_cast<Work *>(arg);
    w->started = true;
    for (int i = 0; i < 500; ++i) {
        // Lock(10) returns true once the stop event is set; each 10 ms timeout adds a tick, which
        // lets the test see that the loop is running.
        if (w->thread->StopEvent().Lock(10)) break;
        ++w->ticks;
    }
    w->finished = true;
    // EndAndTerminate checks for this exit code.
    return 77;
}

TEST_F(ThreadTest, SuspendedThreadRunsNothingUntilResume) {
    Work w;
    w.result = 42;
    // Passing false creates the thread suspended: it counts as running but not done, its procedure
    // has not started, and Lock on the thread waits for it to end.
    Vok::Thread thread(&MarkAndReturn, &w, false);
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_FALSE(thread.IsDone());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(w.started.load());
    EXPECT_FALSE(thread.Lock(20)); // the thread has not ended
    unsigned int code = 1;
    EXPECT_FALSE(thread.GetExitCode(code));

    EXPECT_TRUE(thread.Resume());
    ASSERT_TRUE(thread.Lock(5000));
    EXPECT_TRUE(w.finished.load());
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_TRUE(thread.IsDone());
    ASSERT_TRUE(thread.GetExitCode(code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(thread.Resume()); // resuming an ended thread is harmless
    EXPECT_TRUE(thread.Lock(0));  // and it stays signalled
}

TEST_F(ThreadTest, StartedThreadRunsAtOnce) {
    Work w;
    w.result = 7;
    Vok::Thread thread(&MarkAndReturn, &w, true);
    ASSERT_TRUE(thread.Lock(5000));
    unsigned int code = 0;
    ASSERT_TRUE(thread.GetExitCode(code));
    EXPECT_EQ(code, 7u);
    // Unlock on a thread returns false, with or without a count.
    EXPECT_FALSE(thread.Unlock());
    EXPECT_FALSE(thread.Unlock(1));
}

TEST_F(ThreadTest, DestroyingASuspendedThreadResumesAndJoinsIt) {
    // The procedure checks the stop event first, so it does none of its work.
    struct Checked {
        Vok::Thread *thread = nullptr;
        std::atomic<bool> worked{false};
        std::atomic<bool> returned{false};
    } c;
    // The unary plus turns the captureless lambda into the plain function pointer that Vok::Thread
    // takes.
    auto procedure = +[](void *arg) -> unsigned int {
        Checked *c = static_cast<Checked *>(arg);
        if (!c->thread->StopEvent().Lock(0)) c->worked = true;
        c->returned = true;
        return 0;
    };
    auto thread = std::make_unique<Vok::Thread>(procedure, &c, false);
    c.thread = thread.get();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(c.returned.load());
    // The destructor sets the stop event before resuming the suspended thread, so the procedure
    // finds it set at once and skips its work.
    thread.reset();
    EXPECT_TRUE(c.returned.load());
    EXPECT_FALSE(c.worked.load());
}

TEST_F(ThreadTest, DestructorStopsARunningThread) {
    Work w;
    auto thread = std::make_unique<Vok::Thread>(&LoopUntilStopped, &w, false);
    w.thread = thread.get();
    thread->Resume();
    ASSERT_TRUE(Eventually([&] { return w.ticks.load() >= 2; }));
    EXPECT_TRUE(thread->IsRunning());
    const auto start = Clock::now();
    thread.reset();
    EXPECT_TRUE(w.finished.load());
    // Finishing in under 2 s shows the destructor stopped the loop through the stop event instead
    // of waiting out its 5 s limit.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 2000);
}

TEST_F(ThreadTest, EndAndTerminate) {
    Work w;
    Vok::Thread thread(&LoopUntilStopped, &w, false);
    w.thread = &thread;
    EXPECT_TRUE(thread.End(5000)); // resumes it, sets the stop event, waits
    EXPECT_TRUE(w.finished.load());
    unsigned int code = 0;
    ASSERT_TRUE(thread.GetExitCode(code));
    EXPECT_EQ(code, 77u);

    Work v;
    Vok::Thread second(&LoopUntilStopped, &v, true);
    v.thread = &second;
    ASSERT_TRUE(Eventually([&] { return v.started.load(); }));
    // Terminate ends the thread without its cooperation; afterwards it reports done and not
    // running.
    EXPECT_TRUE(second.Terminate());
    EXPECT_TRUE(second.IsDone());
    EXPECT_FALSE(second.IsRunning());
}

TEST_F(ThreadTest, EndWithTimeOutReportsAThreadStillRunning) {
    std::atomic<bool> release{false};
    auto procedure = +[](void *arg) -> unsigned int {
        auto *release = static_cast<std::atomic<bool> *>(arg);
        for (int i = 0; i < 500 && !release->load(); ++i) std::this_thread::sleep_for(10ms);
        return 3;
    };
    Vok::Thread thread(procedure, &release, true);
    // End(30) returns false because this procedure never looks at the stop event and is still
    // running after 30 ms; it returns once release is set.
    EXPECT_FALSE(thread.End(30)); // ignores the stop event
    EXPECT_TRUE(thread.IsRunning());
    release = true;
    EXPECT_TRUE(thread.End(5000));
}

TEST_F(ThreadTest, HandleOfAThreadIsItsStopEvent) {
    Work w;
    Vok::Thread thread(&LoopUntilStopped, &w, false);
    w.thread = &thread;
    // Converting the thread to void* gives the stop event's handle, so waiting on the thread as a
    // SyncObject waits on the stop event, not on the thread's end.
    EXPECT_EQ(static_cast<void *>(thread), static_cast<void *>(thread.StopEvent()));
    // A MultiLock over the thread waits on its stop event.
    Vok::SyncObject *objects[] = {&thread};
    Vok::MultiLock lock(objects, 1);
    EXPECT_EQ(lock.Lock(0, false), Vok::kWaitTimeout);
    thread.StopEvent().Set();
    EXPECT_EQ(lock.Lock(0, false), Vok::kWaitObject0);
}

TEST_F(ThreadTest, NoProcedureMakesNoThread) {
    Vok::Thread thread(nullptr, nullptr, true);
    // With a null procedure no thread is made; the handle is still the stop event, and End(0)
    // succeeds because there is nothing to wait for.
    EXPECT_EQ(static_cast<void *>(static_cast<Vok::SyncObject &>(thread)), static_cast<void *>(thread.StopEvent()));
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_TRUE(thread.IsDone());
    EXPECT_FALSE(thread.Resume());
    EXPECT_FALSE(thread.SetPriority(Vok::Thread::Normal));
    EXPECT_FALSE(thread.Lock(0));
    EXPECT_TRUE(thread.End(0));
    unsigned int code = 0;
    EXPECT_FALSE(thread.GetExitCode(code));
}

TEST_F(ThreadTest, PrioritiesAreAcceptedAndIgnored) {
    Work w;
    Vok::Thread thread(&MarkAndReturn, &w, false);
    for (auto p : {Vok::Thread::Idle, Vok::Thread::Lowest, Vok::Thread::BelowNormal, Vok::Thread::Normal,
                   Vok::Thread::AboveNormal, Vok::Thread::Highest, Vok::Thread::TimeCritical})
        EXPECT_TRUE(thread.SetPriority(p));
    // The priority values run from -15 for Idle to 15 for TimeCritical, and each one is accepted.
    EXPECT_EQ(int(Vok::Thread::TimeCritical), 15);
    EXPECT_EQ(int(Vok::Thread::Idle), -15);
    thread.Resume();
    EXPECT_TRUE(thread.Lock(5000));
}

TEST_F(ThreadTest, IdsAndProcesses) {
    // The id is compared with the Linux kernel thread id from gettid, not with a pthread handle.
    EXPECT_EQ(Vok::Thread::GetCurrentId(), uint32_t(::syscall(SYS_gettid)));
    EXPECT_EQ(Vok::Thread::GetProcessId(), int(::getpid()));
    EXPECT_TRUE(Vok::Thread::IsProcessAlive(Vok::Thread::GetProcessId()));
    EXPECT_FALSE(Vok::Thread::IsProcessAlive(0));
    EXPECT_FALSE(Vok::Thread::IsProcessAlive(-1));

    std::atomic<uint32_t> otherId{0};
    auto procedure = +[](void *arg) -> unsigned int {
        static_cast<std::atomic<uint32_t> *>(arg)->store(Vok::Thread::GetCurrentId());
        return 0;
    };
    {
        Vok::Thread thread(procedure, &otherId, true);
        ASSERT_TRUE(thread.Lock(5000));
    }
    EXPECT_NE(otherId.load(), 0u);
    EXPECT_NE(otherId.load(), Vok::Thread::GetCurrentId());

    // A child that has ended and been reaped is no longer alive.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child exits at once; waitpid reaps it, so its pid no longer names a live process.
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(Vok::Thread::IsProcessAlive(int(child)));
}

TEST_F(ThreadTest, ManyThreadsRunAndEnd) {
    std::atomic<int> sum{0};
    auto procedure = +[](void *arg) -> unsigned int {
        static_cast<std::atomic<int> *>(arg)->fetch_add(1);
        return 1;
    };
    {
        std::vector<std::unique_ptr<Vok::Thread>> threads;
        // Even indices start at once and odd ones are suspended; a sum of 16 shows every procedure
        // ran exactly once, including those started by their destructor.
        for (int i = 0; i < 16; ++i) threads.push_back(std::make_unique<Vok::Thread>(procedure, &sum, i % 2 == 0));
        // The odd ones are suspended; the destructors resume and join them.
    }
    EXPECT_EQ(sum.load(), 16);
}

// ---------------------------------------------------------------- guarded call

TEST_F(ThreadTest, GuardedRunReportsAnEngineException) {
    auto procedure = +[](void *) -> unsigned int {
        throw Vok::FileEx("Vok/Src/Vok/vokbase/File", 120, "Cannot read the file");
    };
    // The thread runs its procedure as a guarded call: the exception is caught, the exit code is
    // 0, the error becomes fatal, and the report goes to the sink as the lines below, with one
    // shutdown request.
    Vok::Thread thread(procedure, nullptr, true);
    ASSERT_TRUE(thread.Lock(5000));
    unsigned int code = 99;
    ASSERT_TRUE(thread.GetExitCode(code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(Vok::FatalError::IsFatal());
    const std::vector<std::string> expected = {
        "File: Vok/Src/Vok/vokbase/File",
        "Line: 120",
        "Class: File",
        "Reason: Cannot read the file",
        "Version: Vok vRRRRR.RR Build 1234.5.QQQQQ",
        "No call stack available",
    };
    EXPECT_EQ(g_lines, expected);
    EXPECT_EQ(g_shutdowns, 1);
}

TEST_F(ThreadTest, GuardedRunReturnsProcedureResult) {
    auto procedure = +[](void *arg) -> unsigned int { return *static_cast<unsigned int *>(arg); };
    unsigned int value = 1234;
    // GuardedRun returns the procedure's own result, and 0 for a null procedure, without marking
    // anything fatal.
    EXPECT_EQ(Vok::Thread::GuardedRun(procedure, &value), 1234u);
    EXPECT_EQ(Vok::Thread::GuardedRun(nullptr, nullptr), 0u);
    EXPECT_FALSE(Vok::FatalError::IsFatal());
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(ThreadTest, AssertExEndsTheCallQuietly) {
    // An AssertEx is caught without a report, a fatal mark or a shutdown; the call just returns 0.
    auto procedure = +[](void *) -> unsigned int { throw Vok::AssertEx(); };
    EXPECT_EQ(Vok::Thread::GuardedRun(procedure, nullptr), 0u);
    EXPECT_FALSE(Vok::FatalError::IsFatal());
    EXPECT_TRUE(g_lines.empty());
    EXPECT_EQ(g_shutdowns, 0);
}

// The first exception marks the error fatal; from then on a thread's guarded procedure does not
// run and exits with 0, and a later exception adds no report lines.
TEST_F(ThreadTest, AfterAFatalErrorGuardedCallsDoNotRun) {
    auto thrower = +[](void *) -> unsigned int { throw Vok::Exception("a.cpp", 1, "first"); };
    EXPECT_EQ(Vok::Thread::GuardedRun(thrower, nullptr), 0u);
    ASSERT_TRUE(Vok::FatalError::IsFatal());
    const size_t linesAfterFirst = g_lines.size();

    std::atomic<bool> ran{false};
    auto marker = +[](void *arg) -> unsigned int {
        static_cast<std::atomic<bool> *>(arg)->store(true);
        return 5;
    };
    Vok::Thread thread(marker, &ran, true);
    ASSERT_TRUE(thread.Lock(5000));
    unsigned int code = 99;
    ASSERT_TRUE(thread.GetExitCode(code));
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(ran.load());

    // A later exception shows no report.
    EXPECT_EQ(Vok::Thread::GuardedRun(thrower, nullptr), 0u);
    EXPECT_EQ(g_lines.size(), linesAfterFirst);
}

TEST_F(ThreadTest, GuardedCallsAreCountedAndRunOnAnAlternateSignalStack) {
    struct Seen {
        int running = 0;
        bool altStack = false;
    } seen;
    auto procedure = +[](void *arg) -> unsigned int {
        Seen *s = static_cast<Seen *>(arg);
        // Inside the guarded call the running-call count is one above what it was before the
        // thread started, and it drops back once the call ends.
        s->running = Vok::FatalError::RunningGuardedCalls();
        stack_t current;
        // sigaltstack with a null new stack only reads the current setting; SS_DISABLE being clear
        // means an alternate signal stack is in place on this thread.
        s->altStack = ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
        return 0;
    };
    const int before = Vok::FatalError::RunningGuardedCalls();
    Vok::Thread thread(procedure, &seen, true);
    ASSERT_TRUE(thread.Lock(5000));
    EXPECT_EQ(seen.running, before + 1);
    EXPECT_TRUE(seen.altStack);
    EXPECT_EQ(Vok::FatalError::RunningGuardedCalls(), before);
    EXPECT_TRUE(Vok::CrashReport::IsInstalled());
}

} // namespace
