// Sharing one database between processes: the ownership record, handing
// ownership over at a save, dead owners, the guard's flags against another
// process, and saves that are killed or fail half-way.
#ifdef KELVARO_PATH
#include "common/kelvaro_tree.h"
#endif
#include "common/temp_folder.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "vokbase/SharedMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// A driver process (or another program) with its standard output on a
// pipe; with bothOutputs its standard error goes to the same pipe.
class Driver {
public:
    explicit Driver(const std::vector<std::string> &args, const std::string &program = DB_DRIVER,
                    bool bothOutputs = false) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        if (bothOutputs) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<char *> argv;
        std::string prog = program;
        argv.push_back(prog.data());
        std::vector<std::string> copy = args;
        for (std::string &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~Driver() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        if (fd_ >= 0) ::close(fd_);
    }
    // The next line, or "" at the end of the output or after timeoutMs.
    std::string Line(int timeoutMs = 20000) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) return "";
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, size_t(n));
        }
    }
    std::vector<std::string> Rest() {
        std::vector<std::string> lines;
        for (std::string l = Line(); !l.empty(); l = Line()) lines.push_back(l);
        return lines;
    }
    // The exit status (-1 after a signal).
    int Wait() {
        if (pid_ <= 0) return status_;
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }
    bool Running() {
        if (pid_ <= 0) return false;
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == 0) return true;
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
    }
    void Kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        Wait();
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
    std::string buffer_;
};

class OwnershipTest : public ::testing::Test {
protected:
    void TearDown() override {
        QADSetDatabaseOpenFlag(false);
        IPCDetach();
        Vok::SharedMemory::Remove((IPCMutexName(Real().c_str()) + "/-ipc2").c_str());
    }
    std::string Real() const { return std::filesystem::canonical(tmp.Path()).string(); }
#ifdef KELVARO_PATH
    // The real kelvaro in an install tree whose root is the test's folder:
    // <root>/bin/kelvaro beside its data. Gives the program's path.
    std::string InstallKelvaro() { return testutil::LayOutKelvaro(tmp.File("bin")); }
#endif
    std::string Db() const { return tmp.File("assets.tdx"); }
    size_t CountIn(const std::string &root) {
        Driver d({root, "open", "count", "close"});
        EXPECT_EQ(d.Line(), "opened");
        const std::string line = d.Line();
        EXPECT_EQ(d.Wait(), 0);
        return line.rfind("count ", 0) == 0 ? size_t(std::stoul(line.substr(6))) : size_t(-1);
    }
    testutil::TempFolder tmp;
};

TEST_F(OwnershipTest, TheCreatorFillsTheRecordAndJoinersCount) {
    ASSERT_TRUE(IPCAttach(Db().c_str(), false));
    EXPECT_TRUE(std::filesystem::exists(tmp.File("assets.tdx.lock")));
    EXPECT_EQ(std::filesystem::status(tmp.File("assets.tdx.lock")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    IPCRecordView r;
    ASSERT_TRUE(IPCReadRecord(r));
    EXPECT_EQ(r.caretaker, ::getpid());
    EXPECT_EQ(r.owner, -1);
    EXPECT_EQ(r.requester, -1);
    EXPECT_EQ(r.generation, 0u);
    EXPECT_EQ(r.layoutMark, 2u);
    EXPECT_EQ(r.attachCount, 1);

    Driver d({tmp.Path(), "open", "ready", "pause:5000"});
    ASSERT_EQ(d.Line(), "opened");
    ASSERT_EQ(d.Line(), "ready");
    ASSERT_TRUE(IPCReadRecord(r));
    EXPECT_EQ(r.owner, d.Pid());
    EXPECT_EQ(r.attachCount, 2);
    d.Kill();
}

TEST_F(OwnershipTest, ARecordLeftByAnotherProgramIsMadeAfresh) {
    // Garbage of the wrong size under the record's name, nobody attached.
    const std::string name = IPCMutexName(Real().c_str()) + "/-ipc2";
    {
        Vok::SharedMemory junk(name.c_str(), 8);
        ASSERT_TRUE(junk.ProcessAttach());
        std::memset(junk.Data(), 0x7f, 8);
        junk.ProcessDetach();
    }
    ASSERT_TRUE(IPCAttach(Db().c_str(), false));
    IPCRecordView r;
    ASSERT_TRUE(IPCReadRecord(r));
    EXPECT_EQ(r.caretaker, ::getpid());
    EXPECT_EQ(r.owner, -1);
    EXPECT_EQ(r.busy, 0u);
}

TEST_F(OwnershipTest, ABusyRecordRefusesNewProcesses) {
    ASSERT_TRUE(IPCAttach(Db().c_str(), false));
    ASSERT_TRUE(IPCSetBusy(1, 0));
    Driver d({tmp.Path(), "open"});
    EXPECT_EQ(d.Line(), "open failed");
    EXPECT_EQ(d.Wait(), 1);
    IPCRecordView r;
    ASSERT_TRUE(IPCReadRecord(r));
    EXPECT_EQ(r.attachCount, 1);
}

TEST_F(OwnershipTest, TheOwnerHandsOverAtItsNextSave) {
    Driver a({tmp.Path(), "open", "add:1:5", "ready", "waitrequester", "add:1:5", "pause:4000"});
    ASSERT_EQ(a.Line(), "opened");
    ASSERT_EQ(a.Line(), "added 5 1");
    ASSERT_EQ(a.Line(), "ready");
    Driver b({tmp.Path(), "open", "count"});
    // b waits for a's second save, then reloads and sees both records.
    EXPECT_EQ(b.Line(), "opened");
    EXPECT_EQ(b.Line(), "count 2");
    EXPECT_EQ(b.Wait(), 0);
    EXPECT_TRUE(a.Running()); // handed over at the save, not at a's end
    EXPECT_EQ(a.Line(), "added 5 2");
}

TEST_F(OwnershipTest, AWaiterGoesOnWhenTheOwnerIsKilled) {
    Driver a({tmp.Path(), "open", "ready", "pause:60000"});
    ASSERT_EQ(a.Line(), "opened");
    ASSERT_EQ(a.Line(), "ready");
    Driver b({tmp.Path(), "open", "count"});
    ::usleep(200 * 1000);
    a.Kill();
    const auto start = Clock::now();
    EXPECT_EQ(b.Line(3000), "opened");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(b.Line(), "count 0");
    EXPECT_EQ(b.Wait(), 0);
}

// The close ends a wait for another process's ownership: the waiter gives
// up, leaves the queue, and a guard that would wait is not held.
TEST_F(OwnershipTest, EndedWaitsGiveUpAndLeaveTheQueue) {
    Driver a({tmp.Path(), "open", "ready", "pause:30000"});
    ASSERT_EQ(a.Line(), "opened");
    ASSERT_EQ(a.Line(), "ready");
    ASSERT_TRUE(IPCAttach(Db().c_str(), false));
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = IPCWaitAcquire() ? 1 : 0; });
    IPCRecordView r;
    for (int k = 0; k < 2000 && !(IPCReadRecord(r) && r.requester == ::getpid()); ++k) ::usleep(10 * 1000);
    ASSERT_EQ(r.requester, ::getpid());
    const auto start = Clock::now();
    IPCEndWaits(true);
    waiter.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(result.load(), 0);
    ASSERT_TRUE(IPCReadRecord(r));
    EXPECT_EQ(r.owner, a.Pid());
    EXPECT_EQ(r.requester, -1);
    QADSetDatabaseOpenFlag(true);
    {
        QADDatabaseGuard guard(false, 0);
        EXPECT_FALSE(guard.IsHeld());
    }
    ASSERT_TRUE(IPCReadRecord(r));
    EXPECT_EQ(r.requester, -1);
    IPCEndWaits(false);
    EXPECT_TRUE(a.Running());
}

TEST_F(OwnershipTest, FourProcessesAddingTogetherLoseNothing) {
    std::vector<std::unique_ptr<Driver>> drivers;
    for (int user = 1; user <= 4; ++user)
        drivers.push_back(std::make_unique<Driver>(std::vector<std::string>{tmp.Path(), "open", "add:50:" + std::to_string(user), "close"}));
    for (auto &d : drivers) {
        const std::vector<std::string> lines = d->Rest();
        EXPECT_EQ(lines.size(), 51u);
        EXPECT_EQ(d->Wait(), 0);
    }
    EXPECT_EQ(CountIn(tmp.Path()), 200u);
}

TEST_F(OwnershipTest, KilledSavesLoseNoSavedRecord) {
    std::random_device device;
    const unsigned seed = device();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::set<int> printed;
    for (int round = 0; round < 20; ++round) {
        Driver d({tmp.Path(), "open", "add:200:7"});
        const auto killAt = Clock::now() + std::chrono::milliseconds(20 + rng() % 150);
        while (Clock::now() < killAt) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(killAt - Clock::now()).count());
            const std::string line = d.Line(left > 0 ? left : 1);
            if (line.rfind("added 7 ", 0) == 0) printed.insert(std::stoi(line.substr(8)));
            if (line.empty() && !d.Running()) break;
        }
        d.Kill();
    }
    // Every printed record was saved before it was printed.
    Driver check({tmp.Path(), "open", "count"});
    ASSERT_EQ(check.Line(), "opened");
    const std::string line = check.Line();
    ASSERT_EQ(check.Wait(), 0);
    ASSERT_EQ(line.rfind("count ", 0), 0u) << line;
    const size_t count = std::stoul(line.substr(6));
    EXPECT_GE(count, printed.size());
    if (!printed.empty()) {
        EXPECT_GE(int(count), *printed.rbegin()); // ids are 1..count
    }
}

TEST_F(OwnershipTest, AFailedSaveKeepsThePreviousFile) {
    Driver a({tmp.Path(), "open", "add:3:9", "limit:100", "add:1:9"});
    EXPECT_EQ(a.Line(), "opened");
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(a.Line(), "added 9 " + std::to_string(i));
    EXPECT_EQ(a.Line(), "save failed");
    EXPECT_EQ(a.Wait(), 1);
    EXPECT_FALSE(std::filesystem::exists(tmp.File("cache/assets.tdx")));
    EXPECT_EQ(CountIn(tmp.Path()), 3u);
}

TEST_F(OwnershipTest, GuardFlagsAgainstAnotherOwner) {
    Driver a({tmp.Path(), "open", "ready", "pause:1500", "close"});
    ASSERT_EQ(a.Line(), "opened");
    ASSERT_EQ(a.Line(), "ready");
    ASSERT_TRUE(IPCAttach(Db().c_str(), false));
    QADSetDatabaseOpenFlag(true);
    IPCRecordView r;
    struct Case {
        uint32_t flags;
        bool queued;
    };
    for (const Case &c : {Case{1 | 4, false}, Case{2 | 4, false}, Case{1, true}}) {
        QADDatabaseGuard g(false, c.flags);
        EXPECT_FALSE(g.IsHeld()) << c.flags;
        ASSERT_TRUE(IPCReadRecord(r));
        EXPECT_EQ(r.requester, c.queued ? ::getpid() : -1) << c.flags;
    }
    {
        // Waiting: held once a has closed.
        QADDatabaseGuard g(false, 0);
        EXPECT_TRUE(g.IsHeld());
        EXPECT_TRUE(IPCIsOwner());
    }
    EXPECT_EQ(a.Wait(), 0);
}

#ifdef KELVARO_PATH
// Polls until the shared record satisfies done (at most 20 s).
template <class Done> bool WaitForRecord(Done done) {
    IPCRecordView r;
    for (int k = 0; k < 2000; ++k) {
        if (IPCReadRecord(r) && done(r)) return true;
        ::usleep(10 * 1000);
    }
    return false;
}

// A command that reads the database waits for the owner's save.
TEST_F(OwnershipTest, KelvaroWaitsWhileTheDriverOwns) {
    const std::string kelvaro = InstallKelvaro();
    const std::string go = tmp.File("go");
    Driver a({tmp.Path(), "open", "add:1:5", "ready", "waitrequester", "ready", "waitfile:" + go, "add:1:5",
              "pause:5000"});
    ASSERT_EQ(a.Line(), "opened");
    ASSERT_EQ(a.Line(), "added 5 1");
    ASSERT_EQ(a.Line(), "ready");
    Driver k({"authors"}, kelvaro);
    ASSERT_EQ(a.Line(), "ready"); // kelvaro is queued for the database
    ::usleep(300 * 1000);
    EXPECT_TRUE(k.Running()) << "kelvaro ended while the driver owned the database";
    std::ofstream(go).close();
    EXPECT_EQ(k.Wait(), 0);
    const std::vector<std::string> lines = k.Rest();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "OK (0 Errors, 0 Warnings)");
    // Handed over at the driver's save, not at its end.
    EXPECT_TRUE(a.Running());
    EXPECT_EQ(a.Line(), "added 5 2");
    a.Kill();
    EXPECT_EQ(CountIn(tmp.Path()), 2u);
}

TEST_F(OwnershipTest, TwoKelvaroOnOneRootRunOneAfterTheOther) {
    const std::string kelvaro = InstallKelvaro();
    {
        // Makes and saves the database, so that neither run below saves.
        Driver first({"version"}, kelvaro);
        ASSERT_EQ(first.Wait(), 0);
    }
    // This process holds the database until both are started, the first
    // one queued.
    ASSERT_TRUE(IPCAttach(Db().c_str(), false));
    ASSERT_TRUE(IPCTryAcquire(false));
    Driver k1({"authors"}, kelvaro);
    ASSERT_TRUE(WaitForRecord([&](const IPCRecordView &r) { return r.requester == k1.Pid(); }));
    Driver k2({"authors"}, kelvaro);
    ASSERT_TRUE(WaitForRecord([&](const IPCRecordView &r) { return r.attachCount == 3; }));
    const pid_t first = k1.Pid(), second = k2.Pid();
    IPCReleaseOwnership();
    // Only the queued first may take the database (its command reads it);
    // it keeps it to its close (it has nothing to save), then the second
    // takes it. The owners seen
    // go first, then second: a poll may miss either, but never sees the
    // first after the second. (When the processes end is not compared: a
    // process's teardown after its close takes a time of its own.)
    std::vector<pid_t> owners;
    bool running = true;
    for (int step = 0; step < 60000 && running; ++step) {
        const bool firstRuns = k1.Running(), secondRuns = k2.Running();
        running = firstRuns || secondRuns;
        IPCRecordView r;
        if (IPCReadRecord(r) && (r.owner == first || r.owner == second) && (owners.empty() || owners.back() != r.owner))
            owners.push_back(r.owner);
        ::usleep(500);
    }
    ASSERT_FALSE(running);
    const auto secondOwned = std::find(owners.begin(), owners.end(), second);
    EXPECT_EQ(std::find(secondOwned, owners.end(), first), owners.end())
        << "the second kelvaro took the database before the first";
    EXPECT_EQ(k1.Wait(), 0);
    EXPECT_EQ(k2.Wait(), 0);
}

// Commands that do not touch the database end while another process owns
// it: their exit does not wait for the owner (its command may run for
// minutes), and they leave the queue to the others.
TEST_F(OwnershipTest, KelvaroCommandsThatChangeNothingDoNotWaitForTheOwner) {
    const std::string kelvaro = InstallKelvaro();
    const std::string source = tmp.File("x.gs");
    std::ofstream(source) << "class X {};\n";
    const std::string faulty = tmp.File("bad.gs");
    std::ofstream(faulty) << "class X { void f() { y; } };\n";
    const std::string batch = tmp.File("batch.txt");
    std::ofstream(batch) << "compile " << source << "\r\nencrypt " << source << "\r\nversion\r\n";
    Driver a({tmp.Path(), "open", "add:1:5", "ready", "pause:30000"});
    ASSERT_EQ(a.Line(), "opened");
    ASSERT_EQ(a.Line(), "added 5 1");
    ASSERT_EQ(a.Line(), "ready");
    // Succeeding and failing commands alike, alone and in a batch.
    const struct {
        std::vector<std::string> command;
        int status;
    } commands[] = {
        {{"version"}, 0},
        {{"echo", "x"}, 0},
        {{"help"}, 0},
        {{"compile", source}, 0},
        {{"compile", faulty}, 255},
        {{"compile", tmp.File("missing.gs")}, 255},
        {{"encrypt", source}, 0},
        {{"encrypt", tmp.File("missing.gs")}, 255},
        {{"@" + batch}, 0},
    };
    for (const auto &[command, status] : commands) {
        const auto start = Clock::now();
        Driver k(command, kelvaro);
        EXPECT_EQ(k.Wait(), status) << command[0];
        const std::vector<std::string> lines = k.Rest();
        ASSERT_FALSE(lines.empty()) << command[0];
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << command[0] << " waited for the owner";
        ASSERT_TRUE(a.Running()) << command[0];
        IPCRecordView r;
        ASSERT_TRUE(IPCAttach(Db().c_str(), false));
        ASSERT_TRUE(IPCReadRecord(r));
        EXPECT_EQ(r.owner, a.Pid()) << command[0];
        EXPECT_EQ(r.requester, -1) << command[0] << " left itself in the queue";
        IPCDetach();
    }
    a.Kill();
    EXPECT_EQ(CountIn(tmp.Path()), 1u);
}

// A process that keeps the named mutex (another program on the lock file,
// or a process stopped while it held it) does not keep a command that is
// done from ending: the close gives up the bookkeeping it needed the mutex
// for, and the next process on the root finds a sound record.
TEST_F(OwnershipTest, KelvaroEndsWhileAnotherProcessKeepsTheMutex) {
    const std::string kelvaro = InstallKelvaro();
    {
        Driver first({"version"}, kelvaro);
        ASSERT_EQ(first.Wait(), 0);
    }
    const std::string small = tmp.File("s.gs");
    std::ofstream(small) << "class S {};\n";
    const std::string big = tmp.File("b.gs");
    {
        std::ofstream out(big);
        out << "class B {\n";
        for (int i = 0; i < 20000; ++i) out << "void f" << i << "() { int a = " << i << "; a = a + 1; }\n";
        out << "};\n";
    }
    const std::string batch = tmp.File("batch.txt");
    std::ofstream(batch) << "compile " << small << "\r\ncompile " << big << "\r\nversion\r\n";
    Driver k({"@" + batch}, kelvaro);
    // The first compile is done: the process is attached to the root.
    ASSERT_EQ(k.Line(), "OK (0 Errors, 0 Warnings)");
    const int fd = ::open((Db() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLKW, &lock), 0);
    const auto start = Clock::now();
    while (k.Running() && Clock::now() - start < std::chrono::seconds(20)) ::usleep(20 * 1000);
    const bool ended = !k.Running();
    ::close(fd); // the mutex is free again
    EXPECT_TRUE(ended) << "kelvaro waited at its exit for the mutex another process kept";
    EXPECT_EQ(k.Wait(), 0);
    // The record it left serves the next process.
    Driver next({"version"}, kelvaro);
    EXPECT_EQ(next.Wait(), 0);
    EXPECT_EQ(next.Rest().back(), "OK (0 Errors, 0 Warnings)");
}

TEST_F(OwnershipTest, KelvaroRefusesABusyDatabaseUnlessThePatcherMayJoin) {
    const std::string kelvaro = InstallKelvaro();
    ASSERT_TRUE(IPCAttach(Db().c_str(), false));
    ASSERT_TRUE(IPCSetBusy(1, 0));
    for (const char *word : {"version", "repairdatabase"}) {
        Driver k({word, "patcher"}, kelvaro, true);
        EXPECT_EQ(k.Wait(), 255) << word;
        EXPECT_EQ(k.Rest(), std::vector<std::string>{"- Unable to open IPC controller " +
                                                     std::string(word[0] == 'r' ? "1" : "0")})
            << word;
    }
    ASSERT_TRUE(IPCSetBusy(1, 1));
    Driver other({"version"}, kelvaro, true);
    EXPECT_EQ(other.Wait(), 255);
    EXPECT_EQ(other.Rest(), std::vector<std::string>{"- Unable to open IPC controller 0"});
    Driver patcher({"repairdatabase", "patcher"}, kelvaro, true);
    EXPECT_EQ(patcher.Wait(), 0);
    EXPECT_EQ(patcher.Rest(), std::vector<std::string>{"OK (0 Errors, 0 Warnings)"});
}
#endif

int g_reloads = 0;
std::vector<uint32_t> g_reported;

TEST_F(OwnershipTest, AReadGuardEndsAsWriteAfterAReload) {
    {
        Driver a({tmp.Path(), "open", "save", "close"});
        EXPECT_EQ(a.Line(), "opened");
        EXPECT_EQ(a.Line(), "saved");
        EXPECT_EQ(a.Wait(), 0);
    }
    // a's save left the record? It was removed with the last process; open
    // one that stays and let it save while this process is attached.
    ASSERT_TRUE(IPCAttach(Db().c_str(), false));
    IPCMarkGeneration();
    {
        Driver a({tmp.Path(), "open", "save", "close"});
        EXPECT_EQ(a.Line(), "opened");
        EXPECT_EQ(a.Line(), "saved");
        EXPECT_EQ(a.Wait(), 0);
    }
    EXPECT_TRUE(IPCGenerationChanged());
    g_reloads = 0;
    QADSetReloadHooks([] { ++g_reloads; }, nullptr);
    QADSetDatabaseOpenFlag(true);
    {
        QADDatabaseGuard g(false, 0);
        EXPECT_TRUE(g.IsHeld());
        EXPECT_TRUE(g.IsWrite());
        EXPECT_EQ(g_reloads, 1);
    }
    {
        QADDatabaseGuard g(false, 0);
        EXPECT_FALSE(g.IsWrite());
        EXPECT_EQ(g_reloads, 1);
    }
    QADSetReloadHooks(nullptr, nullptr);
}

TEST_F(OwnershipTest, NestedWriteGuardsReportOnce) {
    ASSERT_TRUE(IPCAttach(Db().c_str(), false));
    QADSetDatabaseOpenFlag(true);
    g_reported.clear();
    SetDatabaseChangeHook([](uint32_t bits) { g_reported.push_back(bits); });
    {
        QADDatabaseGuard outer(true, 0);
        ASSERT_TRUE(outer.IsHeld());
        {
            QADDatabaseGuard inner(true, 0);
            QADAddPendingChanges(1);
        }
        EXPECT_TRUE(g_reported.empty());
        QADAddPendingChanges(4);
    }
    EXPECT_EQ(g_reported, std::vector<uint32_t>{5});
    SetDatabaseChangeHook(nullptr);
}

} // namespace
