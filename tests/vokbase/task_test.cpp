// Tasks, the task manager, the log task, KernelInit / KernelShutdown, the
// static name table and ReferenceCount.
#include "vokbase/Kernel.h"
#include "vokbase/KernelInit.h"
#include "vokbase/Log.h"
#include "vokbase/OS.h"
#include "vokbase/Options.h"
#include "vokbase/PString.h"
#include "vokbase/ReferenceCount.h"
#include "vokbase/Sync.h"
#include "vokbase/Task.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Counts CountedTask destructor runs, so a test can tell how many tasks the manager deleted; SetUp
// resets it to zero before each test.
int g_destroyed = 0;

// Passes the name, flag and priority straight to Vok::Task; the destructor's only extra work is
// bumping g_destroyed.
class CountedTask : public Vok::Task {
public:
    CountedTask(const char *name, bool flag = false, float priority = 1.0f)
        : Vok::Task(flag, Vok::PString(name), priority) {}
    ~CountedTask() override { ++g_destroyed; }
};

// Searches the current manager's task list number `list` for the pointer; it needs a live manager,
// since TaskManager::Get() is dereferenced without a check.
bool Registered(const Vok::Task *task, int list) {
    const auto &l = Vok::TaskManager::Get()->TaskList(list);
    return std::find(l.begin(), l.end(), task) != l.end();
}

// Reads the PString through its const char* conversion and maps a null pointer to an empty
// std::string, so comparing a name with no node does not build a string from null.
std::string Text(const Vok::PString &p) {
    const char *t = p;
    return t ? std::string(t) : std::string();
}

// Each test starts from a fresh KernelInit and ends with KernelShutdown;
// ShutdownDeletesRunListTasks shuts down early, which is fine because a second shutdown does
// nothing.
class TaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_destroyed = 0;
        // KernelInit makes the task manager, the log task and the kernel lists that the tests
        // below inspect.
        Vok::KernelInit();
        ASSERT_NE(Vok::TaskManager::Get(), nullptr);
    }
    void TearDown() override { Vok::KernelShutdown(); }
};

TEST_F(TaskTest, KernelInitMakesItsObjects) {
    EXPECT_EQ(Vok::MainThreadId(), Vok::Platform::CurrentThreadId());
    EXPECT_NE(Vok::PString::cache, nullptr);

    Vok::TaskManager *m = Vok::TaskManager::Get();
    // No OS object is attached until SetOS is called, as LogTaskStartsTheLogWithTheOptions does.
    EXPECT_EQ(m->GetOS(), nullptr);
    // The flag is already set after init because KernelInit registers the log task.
    EXPECT_TRUE(m->GetFlags() & Vok::TaskManager::kFlagTaskAdded);
    EXPECT_FALSE(m->GetFlags() & 1);
    EXPECT_EQ(m->RunListCount(), 0);
    EXPECT_EQ(m->FirstInRunList(), nullptr);

    Vok::LogTask *log = Vok::GetLogTask();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(Text(log->GetName()), "Log");
    EXPECT_EQ(log->GetName(), Vok::PString("Log"));
    EXPECT_EQ(log->GetFlags(), 0);
    EXPECT_EQ(log->GetPriority(), 0.0f);
    // The log task is the only task after init, and it sits in both task lists.
    EXPECT_EQ(m->TaskList(0), std::vector<Vok::Task *>{log});
    EXPECT_EQ(m->TaskList(1), std::vector<Vok::Task *>{log});

    Vok::KernelLists *lists = Vok::GetKernelLists();
    ASSERT_NE(lists, nullptr);
    // Right after init the kernel lists hold first = 1 and second = 0, and every list in the array
    // is empty.
    EXPECT_EQ(lists->first, 1);
    EXPECT_EQ(lists->second, 0);
    for (const auto &l : lists->lists) {
        EXPECT_EQ(l.Count(), 0);
        EXPECT_EQ(l.First(), nullptr);
    }
}

TEST_F(TaskTest, StaticNameTable) {
    const char *expected[] = {"OnMinZoom",      "OnMaxZoom",      "OnMinPitch",       "OnMaxPitch",
                              "OnMinYaw",       "OnMaxYaw",       "OnMinRoll",        "OnMaxRoll",
                              "OnMinTargetPitch", "OnMaxTargetPitch", "OnMinTargetYaw", "OnMaxTargetYaw",
                              "undefined",      "default",        "MCP",              "NULL",
                              "BaseLandscape",  "Sky",            "Main_void",        "UserInterface",
                              ""};
    // Fails the build if the expected table and kStaticNameCount ever differ in length.
    static_assert(sizeof(expected) / sizeof(expected[0]) == Vok::kStaticNameCount);
    for (int i = 0; i < Vok::kStaticNameCount; ++i) {
        EXPECT_EQ(Text(Vok::StaticName(i)), expected[i]) << i;
        EXPECT_EQ(Vok::StaticName(i), Vok::PString(expected[i])) << i; // pooled: the same node
    }
    // Indexes below 0 or at kStaticNameCount and above give a PString with no node rather than
    // reading past the table.
    EXPECT_EQ(Vok::StaticName(-1).GetNode(), nullptr);
    EXPECT_EQ(Vok::StaticName(Vok::kStaticNameCount).GetNode(), nullptr);
}

// Passing true as the flag sets kFlagGiven; the default false leaves the flags at zero, as Beta
// shows.
TEST_F(TaskTest, NewTaskRegistersInBothLists) {
    const double before = Vok::Time::GetSeconds();
    CountedTask task("Alpha", true, 2.5f);
    const double after = Vok::Time::GetSeconds();
    EXPECT_EQ(Text(task.GetName()), "Alpha");
    EXPECT_EQ(task.GetFlags(), Vok::Task::kFlagGiven);
    EXPECT_EQ(task.GetPriority(), 2.5f);
    // The start time is expected to be the clock minus one second: with before = 100.0 and after =
    // 100.2, it must fall between 99.0 and 99.2.
    EXPECT_GE(task.GetStartTime(), before - 1.0);
    EXPECT_LE(task.GetStartTime(), after - 1.0);
    // A new task is registered in both task lists but not linked into the run list, so its links
    // stay null.
    EXPECT_EQ(task.prev, nullptr);
    EXPECT_EQ(task.next, nullptr);
    Vok::TaskManager *m = Vok::TaskManager::Get();
    EXPECT_EQ(m->TaskList(0).back(), &task);
    EXPECT_EQ(m->TaskList(1).back(), &task);
    EXPECT_TRUE(m->GetFlags() & Vok::TaskManager::kFlagTaskAdded);

    CountedTask plain("Beta");
    EXPECT_EQ(plain.GetFlags(), 0);
}

// With a null OS the base Init returns true and sets only kFlagInitDone; Done leaves the flags
// alone, and Update returns 0.
TEST_F(TaskTest, VirtualOperations) {
    CountedTask task("Ops");
    EXPECT_TRUE(task.Init(nullptr));
    EXPECT_EQ(task.GetFlags(), Vok::Task::kFlagInitDone);
    task.Done();
    EXPECT_EQ(task.GetFlags(), Vok::Task::kFlagInitDone);
    EXPECT_EQ(task.Update(), 0);
}

TEST_F(TaskTest, RunList) {
    Vok::TaskManager *m = Vok::TaskManager::Get();
    CountedTask a("A"), b("B");
    m->AddToRunList(&a);
    // Adding a task that is already in the run list changes nothing, so the count stays at 2.
    m->AddToRunList(&a); // already there
    m->AddToRunList(&b);
    EXPECT_EQ(m->RunListCount(), 2);
    // The run list keeps insertion order, so the first task added is at the head.
    EXPECT_EQ(m->FirstInRunList(), &a);
    EXPECT_TRUE(a.GetFlags() & Vok::Task::kFlagInRunList);
    m->RemoveFromRunList(&a);
    // Removing a task that is not in the list is a no-op; the count stays at 1.
    m->RemoveFromRunList(&a); // not there any more
    EXPECT_EQ(m->RunListCount(), 1);
    EXPECT_EQ(m->FirstInRunList(), &b);
    EXPECT_FALSE(a.GetFlags() & Vok::Task::kFlagInRunList);
    // Removal clears the task's run-list links along with kFlagInRunList.
    EXPECT_EQ(a.prev, nullptr);
    EXPECT_EQ(a.next, nullptr);
}

TEST_F(TaskTest, DestroyingTasks) {
    Vok::TaskManager *m = Vok::TaskManager::Get();
    auto *running = new CountedTask("Running");
    auto *idle = new CountedTask("Idle");
    auto *last = new CountedTask("Last");
    m->AddToRunList(running);
    m->AddToRunList(last);
    ASSERT_EQ(m->RunListCount(), 2);

    // Not in the run list: the count stays.
    delete idle;
    EXPECT_EQ(m->RunListCount(), 2);
    // A task that was never in the run list is still dropped from both task lists by its
    // destructor: 4 registered minus Idle leaves 3.
    EXPECT_EQ(m->TaskList(0).size(), 3u); // the log task, Running, Last
    EXPECT_EQ(m->TaskList(1).size(), 3u);

    // In the run list: unlinked, the count lowered.
    delete running;
    EXPECT_EQ(m->RunListCount(), 1);
    EXPECT_EQ(m->FirstInRunList(), last);
    // Running was the head, so unlinking it makes Last the head and clears Last's back link.
    EXPECT_EQ(last->prev, nullptr);
    EXPECT_FALSE(Registered(running, 0));
    EXPECT_FALSE(Registered(running, 1));
    delete last;
    EXPECT_EQ(m->RunListCount(), 0);
    EXPECT_EQ(m->TaskList(0), std::vector<Vok::Task *>{Vok::GetLogTask()});
    // The destructor ran once for each of the three deleted tasks.
    EXPECT_EQ(g_destroyed, 3);
}

// A second KernelInit without a shutdown replaces the manager and the log task but keeps the same
// KernelLists object and its contents.
TEST_F(TaskTest, SecondKernelInitReplacesManagerAndLogTaskKeepsLists) {
    Vok::TaskManager *oldManager = Vok::TaskManager::Get();
    Vok::LogTask *oldLog = Vok::GetLogTask();
    Vok::KernelLists *lists = Vok::GetKernelLists();
    // Setting second to 7 makes it visible whether the lists object was rebuilt, since a fresh one
    // starts at 0.
    lists->second = 7; // a mark that shows the object is kept
    auto *running = new CountedTask("Running");
    CountedTask idle("Idle");
    oldManager->AddToRunList(running);

    Vok::KernelInit();
    Vok::TaskManager *m = Vok::TaskManager::Get();
    EXPECT_NE(m, oldManager);
    EXPECT_NE(Vok::GetLogTask(), oldLog);
    ASSERT_NE(Vok::GetLogTask(), nullptr);
    EXPECT_EQ(Vok::GetKernelLists(), lists);
    EXPECT_EQ(lists->second, 7);

    // The tasks made before stay registered, the run list with them; the old
    // log task is gone, the new one registered once.
    EXPECT_TRUE(Registered(running, 0));
    EXPECT_TRUE(Registered(&idle, 1));
    EXPECT_EQ(m->RunListCount(), 1);
    EXPECT_EQ(m->FirstInRunList(), running);
    EXPECT_EQ(std::count(m->TaskList(0).begin(), m->TaskList(0).end(), Vok::GetLogTask()), 1);
    // The 3 entries are Running, Idle and the new log task; the old log task is not among them.
    EXPECT_EQ(m->TaskList(0).size(), 3u);

    // Deleting Running lowers the new manager's run count, which shows the run list moved over
    // with the tasks.
    delete running;
    EXPECT_EQ(m->RunListCount(), 0);
}

// Shutdown deletes the tasks in the run list (A and B, giving 2) and leaves Idle for the test to
// delete.
TEST_F(TaskTest, ShutdownDeletesRunListTasks) {
    Vok::TaskManager *m = Vok::TaskManager::Get();
    auto *a = new CountedTask("A");
    auto *b = new CountedTask("B");
    auto *idle = new CountedTask("Idle");
    m->AddToRunList(a);
    m->AddToRunList(b);

    Vok::KernelShutdown();
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(Vok::TaskManager::Get(), nullptr);
    EXPECT_EQ(Vok::GetLogTask(), nullptr);
    EXPECT_EQ(Vok::GetKernelLists(), nullptr);
    Vok::KernelShutdown(); // a second one finds nothing to do

    // A task outlives the manager; destroying it touches no freed list.
    delete idle;
    EXPECT_EQ(g_destroyed, 3);
    // Without a manager a task is not registered anywhere.
    CountedTask orphan("Orphan");
    EXPECT_EQ(orphan.GetFlags(), 0);
}

TEST_F(TaskTest, LogTaskStartsTheLogWithTheOptions) {
    // mkdtemp needs a writable, NUL-terminated buffer ending in XXXXXX, so the pattern is copied
    // into a vector before the call.
    std::string pattern = Vok::Platform::TempFolder() + "/voktask_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    const std::string folder = buf.data();
    const std::string logPath = folder + "/task log.txt";

    // The path is quoted because the file name contains a space; -NoLog makes the log write only
    // its banner and a disabled notice.
    const std::string commandLine = "-LogFile=\"" + logPath + "\" -NoLog";
    Vok::OS os(commandLine.c_str(), "TaskTestProgram", nullptr, nullptr);
    os.Init();
    // LogTask::Init reads its options from the OS object it is given; SetOS attaches the same
    // object to the manager.
    Vok::TaskManager::Get()->SetOS(&os);
    EXPECT_EQ(Vok::TaskManager::Get()->GetOS(), &os);
    Vok::LogTask *log = Vok::GetLogTask();
    EXPECT_TRUE(log->Init(&os));
    EXPECT_TRUE(log->GetFlags() & Vok::Task::kFlagInitDone);
    EXPECT_TRUE(Vok::Log::IsStarted());
    // The log is ended before the file is read, and the file is compared byte for byte, including
    // the \r\n line end.
    Vok::Log::Done();

    std::ifstream f(logPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), std::string(Vok::Log::Banner()) + "Log Disabled.\r\n");
    std::remove(logPath.c_str());

    // Without an OS object the log starts with no options (VokLog.txt in the
    // working folder).
    char *cwd = ::getcwd(nullptr, 0);
    const std::string old = cwd ? cwd : "/";
    std::free(cwd);
    // Changing into the temp folder makes the default log file land there; the old folder is
    // restored before cleanup.
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    EXPECT_TRUE(log->Init(nullptr));
    EXPECT_TRUE(Vok::Log::HasFile());
    Vok::Log::Done();
    ASSERT_EQ(::chdir(old.c_str()), 0);
    std::remove((folder + "/VokLog.txt").c_str());
    ::rmdir(folder.c_str());
}

// ---- ReferenceCount ----

int g_refDeleted = 0;
// Counts calls to CustomDelete::DeleteThis, to show that ReleaseReference goes through the virtual
// call.
int g_deleteThisCalls = 0;

// Bumps g_refDeleted in its destructor, so a test can see when the last release destroys the
// object.
class Counted : public Vok::ReferenceCount {
public:
    ~Counted() override { ++g_refDeleted; }
};

class CustomDelete : public Vok::ReferenceCount {
public:
    // Counts the call, then hands off to the base DeleteThis, which destroys the object.
    void DeleteThis() override {
        ++g_deleteThisCalls;
        Vok::ReferenceCount::DeleteThis();
    }
};

// The count starts at 0 and AddReference returns the new count: 0→1→2. The first release returns
// false and leaves 1; the second releases the last reference, so it returns true and the object is
// destroyed.
TEST(ReferenceCount, ReleaseAtOneDeletes) {
    g_refDeleted = 0;
    auto *c = new Counted;
    EXPECT_EQ(c->GetReferenceCount(), 0);
    EXPECT_EQ(c->AddReference(), 1);
    EXPECT_EQ(c->AddReference(), 2);
    EXPECT_FALSE(c->ReleaseReference());
    EXPECT_EQ(c->GetReferenceCount(), 1);
    EXPECT_EQ(g_refDeleted, 0);
    EXPECT_TRUE(c->ReleaseReference());
    EXPECT_EQ(g_refDeleted, 1);
}

TEST(ReferenceCount, DeleteThisIsVirtual) {
    g_deleteThisCalls = 0;
    auto *c = new CustomDelete;
    c->AddReference();
    EXPECT_TRUE(c->ReleaseReference());
    EXPECT_EQ(g_deleteThisCalls, 1);
}

// Copy construction gives b a count of 0, and copy assignment keeps b's own count of 1, so counts
// never travel with the object's value.
TEST(ReferenceCount, CopyStartsUnreferenced) {
    Counted a;
    a.AddReference();
    a.AddReference();
    Counted b(a);
    EXPECT_EQ(b.GetReferenceCount(), 0);
    b.AddReference();
    b = a;
    EXPECT_EQ(b.GetReferenceCount(), 1);
    EXPECT_EQ(a.GetReferenceCount(), 2);
}

// 8 threads each do 10000 add/release pairs while the creator's reference keeps the count at 1 or
// more; no release may report a deletion, and the count must end at exactly 1.
TEST(ReferenceCount, ConcurrentReferences) {
    g_refDeleted = 0;
    auto *c = new Counted;
    c->AddReference(); // the creator's
    constexpr int kThreads = 8;
    constexpr int kRounds = 10000;
    std::atomic<int> deletions{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([c, &deletions] {
            for (int i = 0; i < kRounds; ++i) {
                c->AddReference();
                if (c->ReleaseReference()) deletions.fetch_add(1);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(deletions.load(), 0);
    EXPECT_EQ(c->GetReferenceCount(), 1);
    EXPECT_TRUE(c->ReleaseReference());
    EXPECT_EQ(g_refDeleted, 1);
}

} // namespace
