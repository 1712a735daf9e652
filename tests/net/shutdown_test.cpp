// The end of a run with the network client busy: the real kelvaro against
// peers on 127.0.0.1 that stall it (tests/net/peers/stall.py) must still
// end within its 30 s end-of-run wait plus a margin, exit 0, leave no
// half-written download and write its cache index. The runs of the table
// go in parallel, so the whole table costs one wait. Also: a proxy option
// with credentials is refused without any network use and its password is
// written nowhere.
#include "common/kelvaro_tree.h"
#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char **environ;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string &path, const std::string &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs program with args, the environment plus `extra`, stdout and stderr
// to files, in a process group of its own; gives the process id.
pid_t Spawn(const std::vector<std::string> &command, const std::vector<std::string> &extra, const std::string &out,
            const std::string &err) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "Options=", 8) != 0) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char *> envp, argv;
    for (std::string &s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = command;
    for (std::string &s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits at most limitSeconds; kills the group past it. The exit status, 128
// + the signal for a signal, -1 when it had to be killed.
int WaitFor(pid_t pid, int limitSeconds) {
    const auto end = Clock::now() + std::chrono::seconds(limitSeconds);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (Clock::now() > end) {
            ::kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A peer script of tests/net/peers in folder; killed with its group when
// it goes.
class Peer {
public:
    Peer(const std::vector<std::string> &args, const std::string &folder) : folder_(folder) {
        fs::create_directories(folder);
        std::vector<std::string> command{"python3"};
        for (const std::string &a : args) command.push_back(a);
        pid_ = Spawn(command, {}, folder + "/peer.out", folder + "/peer.err");
    }
    // Waits (20 s at most) until the peer listens; its port, 0 when it
    // did not start.
    int WaitForPort() {
        for (int waited = 0; pid_ > 0 && port_ == 0 && waited < 20000; waited += 50) {
            const std::string text = ReadFile(folder_ + "/port");
            if (!text.empty()) {
                port_ = std::stoi(text);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return port_;
    }
    ~Peer() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    int Port() const { return port_; }

private:
    std::string folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

std::string Peers() { return std::string(PEERS_DIR); }

// The files of the download folder whose names begin with "dl".
std::vector<std::string> Downloads(const std::string &root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(root + "/cache/downloads", ec))
        if (entry.path().filename().string().rfind("dl", 0) == 0) found.push_back(entry.path().filename().string());
    return found;
}

struct StallCase {
    const char *name;
    const char *mode;
    bool throughProxy;   // the peer is the proxy; the service is never reached
    bool plainList;      // the search answer (from webservice.py) names a plain-http list on the peer
};

struct StallRun {
    std::unique_ptr<testutil::TempFolder> tmp;
    std::unique_ptr<Peer> peer, service;
    std::string root;
    std::string options;
    pid_t pid = -1;
    Clock::time_point started;
    int status = -1;
    double seconds = 0;
};

} // namespace

// Every way a peer can hold the client up ends with the run's own wait.
TEST(EndOfRun, StallingPeersEndWithinTheWait) {
    const StallCase cases[] = {
        {"slow answer head", "head", false, false},
        {"slow ServerHello", "hello", false, false},
        {"slow proxy answer", "proxy", true, false},
        {"silence after accept", "silent", false, false},
        {"TLS silence after the handshake", "tls-silent", false, false},
        {"HTTPS answer without length, never ending", "body", false, false},
        {"plain-http list without length, never ending", "plain-body", false, true},
    };
    std::vector<StallRun> runs(std::size(cases));
    // The peers start together (each makes its certificates first).
    for (size_t i = 0; i < runs.size(); ++i) {
        const StallCase &c = cases[i];
        StallRun &r = runs[i];
        r.tmp = std::make_unique<testutil::TempFolder>();
        const std::string base = r.tmp->Path();
        r.peer = std::make_unique<Peer>(std::vector<std::string>{Peers() + "/stall.py", c.mode, base + "/peer"},
                                        base + "/peer");
        if (c.plainList)
            r.service = std::make_unique<Peer>(std::vector<std::string>{Peers() + "/webservice.py", base + "/service"},
                                               base + "/service");
        r.root = base + "/root";
        testutil::LayOutKelvaro(r.root + "/bin");
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const StallCase &c = cases[i];
        StallRun &r = runs[i];
        const std::string base = r.tmp->Path();
        ASSERT_GT(r.peer->WaitForPort(), 0) << c.name << ": the peer did not start";
        std::string host = "localhost:" + std::to_string(r.peer->Port());
        std::string ca = base + "/peer/ca.pem";
        if (c.plainList) {
            // The service answers the search with one list on the peer.
            WriteFile(base + "/service/web/games/gamefiles/morvex/scripts/RecordManager/client.php?LASTRECEIVEDFILE=",
                      "timestamp \"T1\"\r\nfiles\r\n{\r\n  0 \"http://127.0.0.1:" + std::to_string(r.peer->Port()) +
                          "/lists/l1.gz\"\r\n}\r\n");
            ASSERT_GT(r.service->WaitForPort(), 0) << c.name << ": the service did not start";
            host = "localhost:" + std::to_string(r.service->Port());
            ca = base + "/service/ca.pem";
        }
        std::string options = "-LogFile=" + base + "/k.log -WebCAFile=" + ca;
        if (c.throughProxy)
            options += " -WebServiceHost=localhost:9 -HttpProxy=127.0.0.1:" + std::to_string(r.peer->Port());
        else
            options += " -WebServiceHost=" + host;
        r.options = options;
    }
    // The runs start together once every peer listens.
    for (StallRun &r : runs) {
        const std::string base = r.tmp->Path();
        r.started = Clock::now();
        r.pid = Spawn({r.root + "/bin/kelvaro", "version"}, {"Options=" + r.options}, base + "/out.txt",
                      base + "/err.txt");
        ASSERT_GT(r.pid, 0);
    }
    std::vector<std::thread> waiters;
    for (StallRun &r : runs)
        waiters.emplace_back([&r] {
            r.status = WaitFor(r.pid, 90);
            r.seconds = std::chrono::duration<double>(Clock::now() - r.started).count();
        });
    for (std::thread &t : waiters) t.join();

    for (size_t i = 0; i < runs.size(); ++i) {
        const StallCase &c = cases[i];
        const StallRun &r = runs[i];
        SCOPED_TRACE(c.name);
        const std::string base = r.tmp->Path();
        EXPECT_EQ(r.status, 0) << ReadFile(base + "/err.txt");
        // The wait is 30 s (unloaded, such a run takes 30.6 s); the margin
        // is for sanitized builds on a loaded machine. Without a cancel
        // that reaches every phase these runs took 100 to 220 s.
        EXPECT_LT(r.seconds, 45.0);
        std::printf("%-48s %5.1f s\n", c.name, r.seconds);
        EXPECT_EQ(ReadFile(base + "/out.txt"), "Build 38807\nOK (0 Errors, 0 Warnings)\n");
        // The peer was reached (the stall is real), nothing half-written
        // stayed, the index was written and records nothing complete.
        if (!c.throughProxy && std::strcmp(c.mode, "hello") != 0 && std::strcmp(c.mode, "silent") != 0) {
            EXPECT_NE(ReadFile(base + "/peer/requests.log"), "");
        }
        EXPECT_EQ(Downloads(r.root), std::vector<std::string>{});
        EXPECT_TRUE(fs::exists(r.root + "/cache/downloads/cachefile.txt"));
        EXPECT_FALSE(fs::exists(r.root + "/cache/downloads/cachefile.journal"));
        const std::string index = ReadFile(r.root + "/cache/downloads/cachefile.txt");
        EXPECT_EQ(index.find("cachefilesize"), std::string::npos) << index;
        if (c.plainList) {
            EXPECT_NE(ReadFile(base + "/peer/requests.log").find("GET /lists/l1.gz HTTP/1.1"), std::string::npos);
            EXPECT_EQ(index.find("l1.gz"), std::string::npos) << index;
        }
    }

    // The next two runs of each root pay nothing for the peer that held the
    // first one up: what it stalled backs off (kept in the download folder)
    // and it is not asked again.
    std::vector<std::string> asked;
    for (const StallRun &r : runs) asked.push_back(ReadFile(r.tmp->Path() + "/peer/requests.log"));
    for (int later = 2; later <= 3; ++later) {
        for (StallRun &r : runs) {
            const std::string base = r.tmp->Path();
            r.started = Clock::now();
            r.pid = Spawn({r.root + "/bin/kelvaro", "version"},
                          {"Options=" + r.options + " -LogFile=" + base + "/k" + std::to_string(later) + ".log"},
                          base + "/out.txt", base + "/err.txt");
            ASSERT_GT(r.pid, 0);
        }
        std::vector<std::thread> again;
        for (StallRun &r : runs)
            again.emplace_back([&r] {
                r.status = WaitFor(r.pid, 90);
                r.seconds = std::chrono::duration<double>(Clock::now() - r.started).count();
            });
        for (std::thread &t : again) t.join();
        for (size_t i = 0; i < runs.size(); ++i) {
            const StallRun &r = runs[i];
            SCOPED_TRACE(std::string(cases[i].name) + ", run " + std::to_string(later));
            const std::string base = r.tmp->Path();
            EXPECT_EQ(r.status, 0) << ReadFile(base + "/err.txt");
            // Unloaded, such a run takes well under a second.
            EXPECT_LT(r.seconds, 10.0) << ReadFile(base + "/k" + std::to_string(later) + ".log");
            std::printf("%-48s %5.1f s (run %d)\n", cases[i].name, r.seconds, later);
            EXPECT_EQ(ReadFile(base + "/peer/requests.log"), asked[i]);
            EXPECT_EQ(Downloads(r.root), std::vector<std::string>{});
        }
    }
}

// A proxy setting holding a user name and password is refused: no
// connection at all (neither to the proxy nor straight to the service),
// said once, and the password appears in no file under the root nor in
// the log or the output. The same for a service host with credentials.
TEST(EndOfRun, RefusedCredentialsNeverLeakAndNothingGoesOut) {
    testutil::TempFolder tmp;
    const std::string base = tmp.Path();
    Peer service({Peers() + "/webservice.py", base + "/service"}, base + "/service");
    ASSERT_GT(service.WaitForPort(), 0);
    const std::string port = std::to_string(service.Port());
    struct Setting {
        const char *name;
        std::string options;
    };
    const Setting settings[] = {
        {"proxy", "-WebServiceHost=localhost:" + port + " -HttpProxy=agent:Pr0xyS3cret@127.0.0.1:" + port},
        {"service", "-WebServiceHost=agent:Pr0xyS3cret@localhost:" + port},
    };
    for (const Setting &s : settings) {
        SCOPED_TRACE(s.name);
        const std::string run = base + "/" + s.name;
        const std::string root = run + "/root";
        const std::string kelvaro = testutil::LayOutKelvaro(root + "/bin");
        const std::string options = "-LogFile=" + run + "/k.log -WebCAFile=" + base + "/service/ca.pem " + s.options;
        const pid_t pid = Spawn({kelvaro, "version"}, {"Options=" + options}, run + "/out.txt", run + "/err.txt");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(WaitFor(pid, 60), 0);
        EXPECT_EQ(ReadFile(run + "/out.txt"), "Build 38807\nOK (0 Errors, 0 Warnings)\n");
        const std::string log = ReadFile(run + "/k.log");
        EXPECT_NE(log.find(std::string(s.name) == "proxy" ? "HttpProxy> refused" : "WebServiceHost> ignored"),
                  std::string::npos)
            << log;
        for (const auto &entry : fs::recursive_directory_iterator(run)) {
            if (!entry.is_regular_file() || entry.path().filename() == "kelvaro") continue;
            EXPECT_EQ(ReadFile(entry.path()).find("Pr0xyS3cret"), std::string::npos) << entry.path();
        }
    }
    // Nothing reached the service, straight or through the proxy.
    EXPECT_FALSE(fs::exists(base + "/service/requests.log")) << ReadFile(base + "/service/requests.log");
}
