/*
 * Checks the platform layer through its public calls: time conversions, the monotonic clock,
 * thread and process ids, the program's own path, a named shared memory block seen by a forked
 * child, per-thread message queues and opening system libraries by file name. Tests that fork have
 * the child leave with _exit, then reap it with waitpid before checking what it did. A message
 * queue is made with Ensure on its own thread, filled by Post from any thread, read with Wait and
 * Peek, and ended with Remove.
 */
#include "vokbase/SharedMemory.h"
#include "vokbase/platform/MessageQueue.h"
#include "vokbase/platform/Module.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace P = Vok::Platform;

TEST(Platform, FileTimeConversions) {
    // 1970-01-01 is 116444736000000000 in FILETIME units.
    EXPECT_EQ(P::UnixToFileTime(0), 116444736000000000ull);
    // The second argument is in nanoseconds: one second adds 10,000,000 ticks of 100 ns, and 500
    // ns adds 5, giving ...010000005.
    EXPECT_EQ(P::UnixToFileTime(1, 500), 116444736010000005ull);
    EXPECT_EQ(P::FileTimeToUnix(116444736000000000ull), 0);
    EXPECT_EQ(P::FileTimeToUnix(P::UnixToFileTime(1700000000)), 1700000000);
    uint64_t now = P::FileTimeNow();
    EXPECT_GT(now, P::UnixToFileTime(1700000000));
}

TEST(Platform, MonotonicClockAndThreadIds) {
    uint64_t a = P::MonotonicMs();
    P::SleepMs(20);
    uint64_t b = P::MonotonicMs();
    // One millisecond below the 20 slept is allowed, since two readings in whole milliseconds can
    // measure 20 ms as 19.
    EXPECT_GE(b - a, 19u);
    // On Linux the main thread's kernel thread id equals the process id, so this checks that
    // CurrentThreadId gives kernel thread ids.
    EXPECT_EQ(P::CurrentThreadId(), uint32_t(getpid())); // the test's main thread
    uint32_t other = 0;
    std::thread t([&] { other = P::CurrentThreadId(); });
    t.join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, P::CurrentThreadId());
}

TEST(Platform, ProcessLiveness) {
    EXPECT_TRUE(P::IsProcessAlive(P::CurrentProcessId()));
    // Zero and negative ids never count as a live process.
    EXPECT_FALSE(P::IsProcessAlive(0));
    EXPECT_FALSE(P::IsProcessAlive(-5));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status;
    // Once reaped, the child's id names no process, and IsProcessAlive must say so.
    waitpid(child, &status, 0);
    EXPECT_FALSE(P::IsProcessAlive(child));
}

TEST(Platform, ExecutablePath) {
    std::string exe = P::ExecutablePath();
    EXPECT_EQ(exe.front(), '/');
    EXPECT_NE(exe.find("vokbase_platform_test"), std::string::npos);
    // ExecutableFolder has no trailing slash: it, plus "/" and the file name, must equal the full
    // path.
    EXPECT_EQ(P::ExecutableFolder() + "/vokbase_platform_test", exe);
}

TEST(SharedMemory, ProcessesShareOneBlock) {
    // The pid keeps parallel runs apart; the '/' and '\\' must be mapped by ObjectName.
    const std::string name = "morvex-test-" + std::to_string(getpid()) + "/db\\-ipc2";
    // Clears a block left by an earlier run, so the attach below creates it and Created is true.
    Vok::SharedMemory::Remove(name.c_str());
    Vok::SharedMemory a(name.c_str(), 32);
    ASSERT_TRUE(a.ProcessAttach());
    EXPECT_TRUE(a.Created());
    unsigned char zero[32] = {};
    EXPECT_EQ(std::memcmp(a.Data(), zero, 32), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Vok::SharedMemory b(name.c_str(), 32);
        // The child must attach to the parent's block, not create one; exit code 1 reports
        // otherwise.
        if (!b.ProcessAttach() || b.Created()) _exit(1);
        static_cast<char *>(b.Data())[5] = 'x';
        _exit(0);
    }
    int status;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(static_cast<char *>(a.Data())[5], 'x');
    // A larger request than the existing block is refused, not mapped short.
    Vok::SharedMemory big(name.c_str(), 4096 * 4);
    EXPECT_FALSE(big.ProcessAttach());
    a.ProcessDetach();
    EXPECT_EQ(a.Data(), nullptr);
    EXPECT_TRUE(Vok::SharedMemory::Remove(name.c_str()));
}

TEST(SharedMemory, LongNamesStayDistinct) {
    std::string base(400, 'n');
    // Names of 401 characters that differ only in their last one must give different object names,
    // each under the length limit.
    std::string n1 = Vok::SharedMemory::ObjectName((base + "1").c_str());
    std::string n2 = Vok::SharedMemory::ObjectName((base + "2").c_str());
    EXPECT_LT(n1.size(), 255u);
    EXPECT_NE(n1, n2);
    EXPECT_EQ(Vok::SharedMemory::ObjectName("a/b\\c"), "/a_b_c");
}

TEST(MessageQueue, PostToAThreadWithAQueue) {
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> ready{false};
    Vok::Platform::ThreadMessage got;
    bool received = false;
    std::thread t([&] {
        // The queue must exist before tid is published, or the Post below could reach a thread
        // with no queue.
        Vok::Platform::MessageQueue::Ensure();
        tid = P::CurrentThreadId();
        ready = true;
        if (Vok::Platform::MessageQueue::Wait(5000)) received = Vok::Platform::MessageQueue::Peek(got);
        Vok::Platform::MessageQueue::Remove();
    });
    while (!ready) std::this_thread::yield();
    // Waits until the worker has its queue and has stored its id.
    EXPECT_TRUE(Vok::Platform::MessageQueue::Post(tid, 3524, 1, -2));
    t.join();
    EXPECT_TRUE(received);
    EXPECT_EQ(got.message, 3524u);
    EXPECT_EQ(got.wParam, 1u);
    EXPECT_EQ(got.lParam, -2);
    // The thread's queue is gone: a post fails.
    EXPECT_FALSE(Vok::Platform::MessageQueue::Post(tid, 3524));
}

TEST(MessageQueue, PeekKeepsOrderAndCanLeaveTheMessage) {
    Vok::Platform::MessageQueue::Ensure();
    uint32_t me = P::CurrentThreadId();
    ASSERT_TRUE(Vok::Platform::MessageQueue::Post(me, 1));
    ASSERT_TRUE(Vok::Platform::MessageQueue::Post(me, 2));
    Vok::Platform::ThreadMessage m;
    // With false the message stays at the front, so the next Peek sees 1 again.
    ASSERT_TRUE(Vok::Platform::MessageQueue::Peek(m, false));
    EXPECT_EQ(m.message, 1u);
    ASSERT_TRUE(Vok::Platform::MessageQueue::Peek(m));
    EXPECT_EQ(m.message, 1u);
    ASSERT_TRUE(Vok::Platform::MessageQueue::Peek(m));
    EXPECT_EQ(m.message, 2u);
    EXPECT_FALSE(Vok::Platform::MessageQueue::Peek(m));
    EXPECT_FALSE(Vok::Platform::MessageQueue::Wait(10));
    Vok::Platform::MessageQueue::Remove();
}

// Libraries that only some commands need are opened by their versioned file
// name from the system's library folders; never from a path, so neither the
// working folder nor any folder a caller names is searched.
TEST(SystemLibrary, OpensByFileNameOnly) {
    std::string error;
    void *zlib = Vok::Platform::OpenSystemLibrary("libz.so.1", error);
    ASSERT_NE(zlib, nullptr) << error;
    EXPECT_NE(Vok::Platform::ModuleSymbol(zlib, "zlibVersion"), nullptr);
    // Opening it again gives the same library.
    EXPECT_EQ(Vok::Platform::OpenSystemLibrary("libz.so.1", error), zlib);

    // Each name is empty or holds a '/', and each is refused with an error message.
    for (const char *refused : {"", "./libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1", "lib/libz.so.1"}) {
        error.clear();
        EXPECT_EQ(Vok::Platform::OpenSystemLibrary(refused, error), nullptr) << refused;
        EXPECT_FALSE(error.empty()) << refused;
    }
    error.clear();
    EXPECT_EQ(Vok::Platform::OpenSystemLibrary(nullptr, error), nullptr);
    EXPECT_FALSE(error.empty());

    error.clear();
    EXPECT_EQ(Vok::Platform::OpenSystemLibrary("libmorvex-not-there.so.7", error), nullptr);
    EXPECT_NE(error.find("libmorvex-not-there.so.7"), std::string::npos) << error;
}
