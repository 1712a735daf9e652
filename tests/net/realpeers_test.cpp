// Transports and connections against real peers started as processes on
// 127.0.0.1: a scripted HTTP peer that records the exact request bytes and
// plays canned answers (also a proxy), Python's http.server, openssl
// s_server with certificates made here by the openssl tool, tinyproxy, and
// an FTP server (pyftpdlib) that records every command. Each peer runs in
// its own process group, killed when its fixture ends; every wait has a
// time-out.
#include "net/FTPConnection.h"
#include "net/HTTPConnection.h"
#include "net/NetTransport.h"

#include "common/temp_folder.h"
#include "net_test_util.h"
#include "contentdata/TagContainer.h"
#include "kelvaro/assetdb/QADDatabase.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawnp, so every peer and tool inherits this process's environment.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using nettest::ReadFile;
using nettest::WriteFile;

// True when the path exists, whatever its type or permissions; Request uses it to wait for the
// peer to write its record of a request.
bool Exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// A port on 127.0.0.1 that nothing listens on right now.
int FreePort() {
    // Binding to port 0 lets the system pick an unused port. The socket is closed before
    // returning, so the caller gets only the number, and the peer then binds it itself.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// Process groups of the peers alive now, for the watchdog.
std::mutex groupsLock;
// Shared by Process, which adds a pid on spawn and erases it in Kill, and by Watchdog, which kills
// each group; both sides take groupsLock. Each entry is also its group's id, because the child is
// put in a new group numbered by its own pid.
std::set<pid_t> groups;

// A program run in a process group of its own, its output in a log file.
// The destructor kills the group and reaps the program.
class Process {
public:
    // Sets up the child: stdin from /dev/null, stdout appended to log, an optional change of
    // folder, and a new process group.
    Process(const std::vector<std::string> &arguments, const std::string &folder, const std::string &log) {
        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // This dup2 runs after the open above, so stderr goes to the same log as stdout.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (!folder.empty())
            posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // POSIX_SPAWN_SETPGROUP with group 0 puts the child in a new group named by its own pid,
        // so kill(-pid_) also reaches anything it starts.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        // The lock is held across the spawn, so the watchdog cannot walk groups between the child
        // starting and its pid being recorded. A failed spawn leaves pid_ at -1, which makes
        // Running false, Kill a no-op and Wait return -1.
        std::lock_guard<std::mutex> hold(groupsLock);
        if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0)
            pid_ = -1;
        else
            groups.insert(pid_);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process() { Kill(); }

    // Polls without blocking. Once waitpid reaps the child, exited_ stays set and status_ holds
    // its status, so later calls never wait on a reaped pid again.
    bool Running() {
        if (pid_ <= 0 || exited_)
            return false;
        if (waitpid(pid_, &status_, WNOHANG) == pid_)
            exited_ = true;
        return !exited_;
    }
    // Waits for the program to end; its exit status, or -1 after the time-out
    // (the group is then killed).
    int Wait(std::chrono::milliseconds limit) {
        // Polls every 5 ms until the program ends or the limit passes. A program killed by a
        // signal also reports -1, since only a normal exit gives WEXITSTATUS.
        for (auto end = Clock::now() + limit; Running() && Clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (Running()) {
            Kill();
            return -1;
        }
        return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    // Sends SIGKILL to the whole group, then reaps the leader for up to 5 s. Either way the pid
    // leaves groups afterwards, so the watchdog no longer targets it.
    void Kill() {
        if (pid_ <= 0)
            return;
        if (!exited_) {
            kill(-pid_, SIGKILL);
            for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;) {
                if (waitpid(pid_, &status_, WNOHANG) != 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            exited_ = true;
        } else {
            kill(-pid_, SIGKILL); // anything the program left in its group
        }
        std::lock_guard<std::mutex> hold(groupsLock);
        groups.erase(pid_);
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

// Ends the program when it runs longer than a minute (a client waiting on a
// peer would otherwise wait for its own receive limit): kills every peer's
// group first, so none outlives the test.
class Watchdog : public ::testing::Environment {
public:
    // The thread waits up to 60 s for TearDown to set done_. The predicate form returns true as
    // soon as done_ is set, so a normal run ends the thread at once. On time-out it kills every
    // recorded group, then ends the process with status 1 through _exit, running no destructors or
    // remaining tests.
    void SetUp() override {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> hold(lock_);
            if (wake_.wait_for(hold, std::chrono::seconds(60), [this] { return done_; }))
                return;
            fprintf(stderr, "realpeers: still running after 60 s, stopping\n");
            {
                std::lock_guard<std::mutex> holdGroups(groupsLock);
                for (pid_t group : groups)
                    kill(-group, SIGKILL);
            }
            _exit(1);
        });
    }
    // done_ is set under lock_ before the notify, and the waiter checks it while holding the same
    // lock, so the wake-up cannot be missed.
    void TearDown() override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// Registered during static initialisation, so one watchdog covers every test in this program;
// gtest takes ownership of the environment.
const auto *watchdog = ::testing::AddGlobalTestEnvironment(new Watchdog);

// A peer listening on its own port of 127.0.0.1.
class Peer {
public:
    // Starts the program; arguments holding "{port}" get the port (a free
    // one unless given).
    Peer(std::vector<std::string> arguments, const std::string &folder, const std::string &log, int port = 0)
        : port_(port ? port : FreePort()) {
        for (std::string &argument : arguments)
            for (size_t at; (at = argument.find("{port}")) != std::string::npos;)
                argument.replace(at, 6, std::to_string(port_));
        // Only starts the program. Readiness is checked in Ready, so a suite can start several
        // peers at once and then wait on each.
        process_ = std::make_unique<Process>(arguments, folder, log);
        log_ = log;
    }
    // Waits (at most 10 s) until the peer accepts connections; false when
    // it ended or never did. Peers started together start in parallel.
    bool Ready() {
        // Stops as soon as a connect succeeds, after 10 s, or once the program has exited. ready_
        // stays true, so later calls return at once.
        for (auto end = Clock::now() + std::chrono::seconds(10); !ready_ && Clock::now() < end && process_->Running();) {
            if (Accepts(port_))
                ready_ = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ready_;
    }
    int Port() const { return port_; }
    // The peer's stdout and stderr together; ASSERT_READY prints them when a peer never started.
    std::string Log() const { return ReadFile(log_); }
    void Kill() { process_->Kill(); }

private:
    int port_;
    bool ready_ = false;
    std::string log_;
    std::unique_ptr<Process> process_;
};

// peer: a Peer pointer, null when its suite could not start it.
#define ASSERT_READY(peer) ASSERT_TRUE((peer) && (peer)->Ready()) << "peer did not start: " << ((peer) ? (peer)->Log() : "")

// Paths fixed at build time: kPeers is the folder holding the peer scripts, and kPython is the
// interpreter that runs them.
const std::string kPeers = MORVEX_NET_PEERS;
const std::string kPython = MORVEX_PYTHON3;

// Runs a short tool to its end; true on exit status 0.
bool Run(const std::vector<std::string> &arguments, const std::string &folder) {
    // Output is appended to tools.log in the tool's own folder; the certificate assertion prints
    // that file on failure. A tool still running after 20 s is killed and counts as failed.
    Process process(arguments, folder, folder + "/tools.log");
    return process.Wait(std::chrono::seconds(20)) == 0;
}

// The keys and certificates, made once per process (the TLS client context
// loads the CA file on its first use): a test CA with a certificate for
// DNS:localhost and IP:127.0.0.1 and one for another name; a second CA
// nobody trusts with a localhost certificate; a self-signed localhost one.
struct Certificates {
    // True only when every openssl step succeeded and the CA file was then loaded into the TLS
    // client.
    testutil::TempFolder folder;
    bool made = false;
    std::string File(const std::string &name) const { return folder.File(name); }

    Certificates() {
        const std::string dir = folder.File("");
        // One config serves both openssl req and openssl x509. [req] and [dn] let req run without
        // prompts, [ca] marks a certificate that may sign others, and [local] and [other] give the
        // leaf certificates the names the tests check.
        WriteFile(File("x509.cnf"), "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
                                    "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                                    "subjectKeyIdentifier = hash\n"
                                    "[local]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:localhost,IP:127.0.0.1\n"
                                    "[other]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:other.test\n");
        // Each key is a new P-256 EC key, written unencrypted (-nodes) to name.key.
        auto newKey = [](const std::string &name) {
            return std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                            "-keyout", name + ".key"};
        };
        // openssl req -x509 makes a key and a self-signed certificate name.pem in one step, with
        // the named section's extensions.
        auto selfSigned = [&](const std::string &name, const std::string &subject, const std::string &extensions) {
            std::vector<std::string> command{"openssl", "req", "-x509", "-config", "x509.cnf", "-extensions", extensions,
                                             "-days", "2", "-subj", subject, "-out", name + ".pem"};
            for (const std::string &argument : newKey(name))
                command.push_back(argument);
            return Run(command, dir);
        };
        // Runs two steps: first a key and signing request name.csr, then openssl x509 signs it
        // with ca.pem and ca.key, taking the extensions from the same config. Both steps run in
        // dir, so the relative file names resolve there.
        auto issued = [&](const std::string &name, const std::string &ca, const std::string &subject,
                          const std::string &extensions) {
            std::vector<std::string> request{"openssl", "req", "-new", "-config", "x509.cnf", "-subj", subject, "-out",
                                             name + ".csr"};
            for (const std::string &argument : newKey(name))
                request.push_back(argument);
            return Run(request, dir) &&
                   Run({"openssl", "x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                        "-set_serial", "7", "-days", "2", "-extfile", "x509.cnf", "-extensions", extensions, "-out",
                        name + ".pem"},
                       dir);
        };
        // The && chain stops at the first failing tool and leaves made false. The order matters:
        // good and other need ca to exist first, and unknown needs unknownca.
        made = selfSigned("ca", "/CN=Morvex Test CA", "ca") && issued("good", "ca", "/CN=localhost", "local") &&
               issued("other", "ca", "/CN=other.test", "other") &&
               selfSigned("unknownca", "/CN=Unknown CA", "ca") &&
               issued("unknown", "unknownca", "/CN=localhost", "local") &&
               selfSigned("self", "/CN=localhost", "local");
        // Only ca.pem is trusted, so unknown (signed by unknownca) and self (self-signed) must
        // fail verification.
        if (made)
            made = Net::SSLTransport::SetCAFile(File("ca.pem").c_str());
    }
};

// A function-local static builds the certificates on the first call only, and later calls reuse
// them; C++11 makes that construction thread-safe.
Certificates &Certs() {
    static Certificates certificates;
    return certificates;
}

// Request path through the connection into a file; the body, or "failed N".
std::string Fetch(Net::NetTransport *transport, const std::string &url, const char *path) {
    // url sets the server the connection names in its request, while transport is the stream
    // already opened to it. The body goes through a file in a temporary folder. Any failure in
    // Get, the head or the body returns "failed " plus GetError, for example "failed 4", which
    // matches no body served in these tests.
    Net::HTTPConnection connection;
    connection.server.Parse(url.c_str());
    connection.SetTransport(transport);
    testutil::TempFolder folder;
    std::string file = folder.File("body");
    if (connection.Get("%s", path) != 0 || !connection.ReadResponseHead() || !connection.ReceiveToFile(file.c_str()))
        return "failed " + std::to_string(connection.GetError());
    return ReadFile(file);
}

// A fixed starting state gives the same bytes in every run. Each byte is taken from bits 16 to 23
// of the state after one multiply-and-add step, so a shifted, lost or repeated piece of a transfer
// shows up as a mismatch.
std::string PatternBytes(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

// ---- The scripted HTTP peer ----

class ScriptedHTTP : public ::testing::Test {
protected:
    // Each test gets its own scripted peer. The peer reads its canned answers from folder_ and
    // writes the requests it receives there.
    void SetUp() override {
        QADSetClientName("Kelvaro");
        peer_ = std::make_unique<Peer>(std::vector<std::string>{kPython, kPeers + "/scripted_http.py", "{port}",
                                                                folder_.File("")},
                                       "", folder_.File("peer.log"));
    }
    // Killing the peer here ends it before the next test starts its own.
    void TearDown() override { peer_.reset(); }

    // Writes answer.N, the answer the peer plays for request N. An empty close.N beside it makes
    // the peer close the stream after that answer.
    void Answer(int number, const std::string &bytes, bool close = false) {
        WriteFile(folder_.File("answer." + std::to_string(number)), bytes);
        if (close)
            WriteFile(folder_.File("close." + std::to_string(number)), "");
    }
    // The bytes of request number, once the peer has recorded them.
    std::string Request(int number) {
        // Polls up to 5 s for request.N. After the time-out ReadFile gives "", so the comparison
        // fails instead of hanging.
        std::string path = folder_.File("request." + std::to_string(number));
        for (auto end = Clock::now() + std::chrono::seconds(5); !Exists(path) && Clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return ReadFile(path);
    }
    std::string Url() const { return "http://localhost:" + std::to_string(peer_->Port()) + "/"; }

    testutil::TempFolder folder_;
    std::unique_ptr<Peer> peer_;
};

// The stored string includes its terminating NUL (strlen + 1 bytes); the expected POST body below
// carries "42:100" without it.
ACSChunkRef Text(const char *text) {
    return ACSChunkRef::Adopt(
        new TDBDataTag(ACS_TYPE_STRING, ACSRawDataCore::Copy(text, static_cast<uint32_t>(strlen(text) + 1))));
}

TEST_F(ScriptedHTTP, PostArrivesByteExactWithItsAnnouncedLength) {
    ASSERT_READY(peer_.get());
    Answer(0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
    // Two fields: a plain string, and a container of filename and raw filedata, which the client
    // turns into a file part with binary headers and its own Content-Length.
    ACSChunkRef form = TDBContainerTag::Create();
    form->AddChild("kuid", Text("42:100"));
    ACSChunkRef part = TDBContainerTag::Create();
    part->AddChild("filename", Text("t.jpg"));
    part->AddChild("filedata", ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_RAW, ACSRawDataCore::Copy("AB", 2))));
    form->AddChild("thumb", part);
    Net::HTTPConnection connection;
    connection.server.Parse(Url().c_str());
    connection.SetTransport(new Net::TCPTransport("localhost", peer_->Port(), nullptr, 0));
    ASSERT_EQ(connection.Post("/upload", form.GetPointer()), 0);
    ASSERT_TRUE(connection.ReadResponseHead());
    EXPECT_EQ(connection.GetStatusCode(), 200);
    const std::string body = "--1E3N2D4\r\ncontent-disposition: form-data; name=\"kuid\"\r\n\r\n42:100\r\n"
                             "--1E3N2D4\r\ncontent-disposition: form-data; name=\"thumb\"; filename=\"t.jpg\"\r\n"
                             "Content-type: application/binary\r\nContent-Transfer-Encoding: binary\r\n"
                             "Content-Length: 2\r\n\r\nAB\r\n--1E3N2D4--\r\n";
    // The expected head announces Content-length: 248, so the literal's size is checked first. A
    // miscounted literal then fails here, not as an unclear mismatch of the whole request.
    ASSERT_EQ(body.size(), 248u);
    // Compared byte for byte, header order and case included: "Content-type" and "Content-length"
    // as the client writes them, with the boundary 1E3N2D4.
    EXPECT_EQ(Request(0), "POST /upload HTTP/1.1\r\nUser-Agent: Kelvaro/0 (PVN) Kelvaro/0\r\nHost: localhost:" +
                              std::to_string(peer_->Port()) +
                              "\r\nConnection: Close\r\nContent-type: multipart/form-data, boundary=1E3N2D4\r\n"
                              "Content-length: 248\r\n\r\n" +
                              body);
}

TEST_F(ScriptedHTTP, CannedAnswersOverASocket) {
    ASSERT_READY(peer_.get());
    // Each case plays one answer on a fresh connection. headOK is what ReadResponseHead must
    // return, state and error are what GetState and GetError must report afterwards, and body is
    // checked only when the head was accepted.
    struct Case {
        const char *name;
        std::string answer;
        bool close;          // the peer closes after the answer
        bool headOK;
        int32_t state;
        int32_t error;
        std::string body;    // when the head was read
    } cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         false, true, 0, 0, "hello world"},
        // The peer keeps the stream open: an empty body must not wait for its end.
        {"zeroLength", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, true, 0, 0, ""},
        {"closeDelimited", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nup to the end", true, true, 0, 0,
         "up to the end"},
        {"notFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", false, false, 2, 4, ""},
        // The status is the status line's: a later line reading like one
        // never makes a 404 a success.
        {"statusInALaterLine",
         "HTTP/1.1 404 Not Found\r\nX-A: b\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlist", false, false, 2,
         4, ""},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://localhost/moved.zip\r\nContent-Length: 0\r\n\r\n", false,
         true, 1, 0, ""},
    };
    int number = 0;
    // number is both the answer index and the request index, because the peer counts requests
    // across the whole test, not per connection.
    for (const Case &c : cases) {
        Answer(number, c.answer, c.close);
        Net::HTTPConnection connection;
        connection.server.Parse(Url().c_str());
        connection.SetTransport(new Net::TCPTransport("localhost", peer_->Port(), nullptr, 0));
        ASSERT_EQ(connection.Get("/f/%s", c.name), 0) << c.name;
        // The clock covers head and body. A client that waited for the stream to end on
        // zeroLength, where the peer keeps it open, would miss the 2 s bound.
        auto start = Clock::now();
        EXPECT_EQ(connection.ReadResponseHead(), c.headOK) << c.name;
        EXPECT_EQ(connection.GetState(), c.state) << c.name;
        EXPECT_EQ(connection.GetError(), c.error) << c.name;
        if (c.headOK) {
            testutil::TempFolder out;
            ASSERT_TRUE(connection.ReceiveToFile(out.File("body").c_str())) << c.name;
            EXPECT_EQ(ReadFile(out.File("body")), c.body) << c.name;
        }
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << c.name;
        // 18 is the length of "GET /f/" (7) plus " HTTP/1.1\r\n" (11). For "chunked", the first 25
        // bytes must be exactly the request line.
        EXPECT_EQ(Request(number).substr(0, 18 + strlen(c.name)), std::string("GET /f/") + c.name + " HTTP/1.1\r\n");
        if (std::string(c.name) == "redirect") {
            EXPECT_EQ(connection.GetRedirect(), "http://localhost/moved.zip");
        }
        ++number;
    }
}

TEST_F(ScriptedHTTP, KeptAliveAnswersAndCookiesOnOneStream) {
    ASSERT_READY(peer_.get());
    // Both answers are sent before the second request is read: the first
    // body must not swallow the second answer.
    Answer(0, "HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; path=/\r\nContent-Length: 3\r\n\r\none");
    Answer(1, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n");
    Net::HTTPConnection connection;
    connection.server.Parse(Url().c_str());
    connection.SetTransport(new Net::TCPTransport("localhost", peer_->Port(), nullptr, 0));
    testutil::TempFolder out;
    ASSERT_EQ(connection.Get("/1"), 0);
    ASSERT_TRUE(connection.ReadResponseHead());
    ASSERT_TRUE(connection.ReceiveToFile(out.File("1").c_str()));
    // The first answer's Set-Cookie is stored as name "sid" and value "abc" without its path
    // attribute. It must come back on the second request over the same stream, which is checked
    // last.
    ASSERT_EQ(connection.cookieCount, 1);
    EXPECT_STREQ(connection.cookieNames[0], "sid");
    EXPECT_STREQ(connection.cookieValues[0], "abc");
    ASSERT_EQ(connection.Get("/2"), 0);
    ASSERT_TRUE(connection.ReadResponseHead());
    ASSERT_TRUE(connection.ReceiveToFile(out.File("2").c_str()));
    EXPECT_EQ(ReadFile(out.File("1")), "one");
    EXPECT_EQ(ReadFile(out.File("2")), "two");
    EXPECT_NE(Request(1).find("\r\nCookie: sid=abc\r\n"), std::string::npos) << Request(1);
}

TEST_F(ScriptedHTTP, ProxyAnswers) {
    ASSERT_READY(peer_.get());
    // The scripted peer plays the proxy. The client asks it for a tunnel to localhost:8080, where
    // nothing needs to listen, because the peer also answers in the server's place.
    const std::string connect = "CONNECT localhost:8080 HTTP/1.0\r\nHost: localhost:8080\r\n\r\n";
    // A 407 is a refused tunnel.
    Answer(0, "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n\r\n");
    {
        // The constructor connects and asks for the tunnel before it returns, so the error is
        // already set. The block ends this transport before the next one opens.
        Net::TCPTransport transport("localhost", 8080, "127.0.0.1", peer_->Port());
        EXPECT_EQ(transport.GetError(), Net::kNetProxyFailed);
        EXPECT_EQ(Request(0), connect);
    }
    // A 200 with one header line opens the tunnel; what follows is the server's.
    Answer(1, "HTTP/1.0 200 Connection established\r\nProxy-agent: scripted\r\n\r\n");
    Answer(2, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    auto *transport = new Net::TCPTransport("localhost", 8080, "127.0.0.1", peer_->Port());
    ASSERT_EQ(transport->GetError(), 0);
    // The tunnelled GET travels on the same stream as CONNECT request 1, so the peer records it as
    // request 2.
    EXPECT_EQ(Fetch(transport, "http://localhost:8080/", "/in/tunnel"), "hello");
    EXPECT_EQ(Request(1), connect);
    // 27 bytes are the 23-byte request line, its CRLF and "Us", the start of the User-Agent
    // header. This checks the exact request line and that the headers follow it directly.
    EXPECT_EQ(Request(2).substr(0, 27), "GET /in/tunnel HTTP/1.1\r\nUs");
}

TEST_F(ScriptedHTTP, CloseWakesAReceiveBlockedOnASilentPeer) {
    ASSERT_READY(peer_.get());
    Net::HTTPConnection connection; // no answer.0: the peer stays silent
    connection.server.Parse(Url().c_str());
    connection.SetTransport(new Net::TCPTransport("localhost", peer_->Port(), nullptr, 0));
    ASSERT_EQ(connection.Get("/silent"), 0);
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    // ReadResponseHead runs on another thread and blocks, because the peer never answers; its
    // result comes back through the promise.
    std::thread reader([&] { done.set_value(connection.ReadResponseHead()); });
    // Request(0) returns once the peer has recorded the request. The 100 ms sleep gives the reader
    // time to enter its receive before Close is called.
    Request(0); // the request has arrived and the reader is (about to be) blocked
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto closed = Clock::now();
    connection.Close();
    bool woke = result.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    EXPECT_TRUE(woke) << "receive still blocked 1 s after Close";
    if (!woke)
        peer_->Kill(); // ends the stream so the thread can be joined
    reader.join();
    // Measured from Close, so the wake-up itself must come within 1 s; the blocked read then
    // reports false and the error kNetClosed.
    EXPECT_LT(Clock::now() - closed, std::chrono::seconds(1));
    EXPECT_FALSE(result.get());
    EXPECT_EQ(connection.GetError(), Net::kNetClosed);
}

TEST(Unreachable, ProxyGivesOneServerGivesTwo) {
    // Nothing listens on port. A direct connect reports kNetServerFailed, while the same refusal
    // at a proxy reports kNetProxyFailed, so callers can tell which hop failed.
    int port = FreePort();
    Net::TCPTransport server("127.0.0.1", port, nullptr, 0);
    EXPECT_EQ(server.GetError(), Net::kNetServerFailed);
    Net::TCPTransport proxy("localhost", 80, "127.0.0.1", port);
    EXPECT_EQ(proxy.GetError(), Net::kNetProxyFailed);
}

// ---- Python's http.server, openssl s_server and tinyproxy ----

class RealServers : public ::testing::Test {
protected:
    // Every peer of the suite starts here at once, and each test waits with ASSERT_READY only for
    // the peers it uses. A failed assertion here leaves the peers null, which ASSERT_READY turns
    // into a failure with an empty log.
    static void SetUpTestSuite() {
        Certificates &certs = Certs();
        ASSERT_TRUE(certs.made) << ReadFile(certs.File("tools.log"));
        files_ = new testutil::TempFolder;
        // 200000 bytes make a body that spans many reads, next to a one-line file.
        WriteFile(files_->File("file.bin"), PatternBytes(200000));
        WriteFile(files_->File("small.txt"), "served by a real peer\n");
        const std::string logs = files_->File("");
        // --protocol HTTP/1.1 makes http.server keep connections open, which the kept-alive test
        // needs.
        http_ = new Peer({kPython, "-m", "http.server", "--bind", "127.0.0.1", "--protocol", "HTTP/1.1",
                          "--directory", files_->File(""), "{port}"},
                         "", logs + "/http.log");
        // openssl s_server -WWW serves files relative to its working folder, so each instance runs
        // in files_ and serves the same files, each with a different certificate from Certs.
        auto tls = [&](const std::string &name) {
            return new Peer({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", certs.File(name + ".pem"),
                             "-key", certs.File(name + ".key"), "-WWW", "-quiet"},
                            files_->File(""), logs + "/" + name + ".log");
        };
        good_ = tls("good");
        other_ = tls("other");
        unknown_ = tls("unknown");
        self_ = tls("self");
        // The proxy's port is written into tinyproxy.conf, so it is chosen before the start and
        // passed to Peer instead of a {port} argument.
        proxyPort_ = FreePort();
        WriteFile(files_->File("tinyproxy.conf"), "Port " + std::to_string(proxyPort_) +
                                                      "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 10\n"
                                                      "MaxClients 16\n");
        // -d keeps tinyproxy in the foreground, so it stays the spawned process and killing its
        // group ends it.
        proxy_ = new Peer({"tinyproxy", "-d", "-c", files_->File("tinyproxy.conf")}, "", logs + "/tinyproxy.log",
                          proxyPort_);
    }
    static void TearDownTestSuite() {
        // Deleting each Peer kills its group; the pointers are then cleared so nothing refers to
        // the deleted peers.
        for (Peer *peer : {http_, good_, other_, unknown_, self_, proxy_})
            delete peer;
        http_ = good_ = other_ = unknown_ = self_ = proxy_ = nullptr;
        delete files_;
        files_ = nullptr;
    }
    // The bytes of the file as served, compared with what the client received.
    static std::string Body(const char *name) { return ReadFile(files_->File(name)); }

    static inline testutil::TempFolder *files_ = nullptr;
    static inline Peer *http_ = nullptr, *good_ = nullptr, *other_ = nullptr, *unknown_ = nullptr, *self_ = nullptr,
                       *proxy_ = nullptr;
    static inline int proxyPort_ = 0;
};

TEST_F(RealServers, PlainHTTPKeptAlive) {
    ASSERT_READY(http_);
    Net::HTTPConnection connection;
    connection.server.Parse(("http://127.0.0.1:" + std::to_string(http_->Port()) + "/").c_str());
    connection.SetTransport(new Net::TCPTransport("127.0.0.1", http_->Port(), nullptr, 0));
    testutil::TempFolder out;
    // Both files go over one connection in turn, so the second request depends on the first body
    // ending exactly at its Content-Length.
    for (const char *name : {"file.bin", "small.txt"}) {
        ASSERT_EQ(connection.Get("/%s", name), 0) << name;
        ASSERT_TRUE(connection.ReadResponseHead()) << name;
        ASSERT_TRUE(connection.ReceiveToFile(out.File(name).c_str())) << name;
        EXPECT_TRUE(ReadFile(out.File(name)) == Body(name)) << name;
    }
    // A second connection for a 404. ReadResponseHead fails, yet the status code is kept and the
    // error is kNetHTTPError.
    Net::HTTPConnection missing;
    missing.server.Parse(("http://127.0.0.1:" + std::to_string(http_->Port()) + "/").c_str());
    missing.SetTransport(new Net::TCPTransport("127.0.0.1", http_->Port(), nullptr, 0));
    ASSERT_EQ(missing.Get("/no-such-file"), 0);
    EXPECT_FALSE(missing.ReadResponseHead());
    EXPECT_EQ(missing.GetStatusCode(), 404);
    EXPECT_EQ(missing.GetError(), Net::kNetHTTPError);
}

TEST_F(RealServers, HTTPSWithTheTestCA) {
    ASSERT_READY(good_);
    for (const char *host : {"localhost", "127.0.0.1"}) {
        auto *transport = new Net::SSLTransport(host, good_->Port(), nullptr, 0);
        EXPECT_EQ(transport->GetError(), 0) << host << good_->Log();
        std::string url = std::string("https://") + host + ":" + std::to_string(good_->Port()) + "/";
        EXPECT_TRUE(Fetch(transport, url, "/file.bin") == Body("file.bin")) << host;
    }
}

TEST_F(RealServers, CertificatesThatMustBeRefused) {
    struct Case {
        const char *name;
        Peer *peer;
        const char *host;
    } cases[] = {
        {"wrongName", other_, "localhost"},
        {"wrongAddress", other_, "127.0.0.1"},
        {"unknownCA", unknown_, "localhost"},
        {"selfSigned", self_, "localhost"},
    };
    // other names only other.test, so it fails for localhost and for 127.0.0.1. unknown is signed
    // by an untrusted CA, and self signs itself. Each must fail in the constructor with
    // kNetServerFailed, and a later Receive must give no byte.
    for (const Case &c : cases) {
        ASSERT_READY(c.peer);
        Net::SSLTransport transport(c.host, c.peer->Port(), nullptr, 0);
        EXPECT_EQ(transport.GetError(), Net::kNetServerFailed) << c.name;
        char byte;
        EXPECT_LT(transport.Receive(&byte, 1), 1) << c.name;
    }
}

TEST_F(RealServers, ThroughTinyproxy) {
    ASSERT_READY(proxy_);
    ASSERT_READY(http_);
    ASSERT_READY(good_);
    {
        // Plain HTTP through tinyproxy. GetHostName reports the proxy's address, while the request
        // goes to localhost at the http.server port.
        auto *transport = new Net::TCPTransport("localhost", http_->Port(), "127.0.0.1", proxyPort_);
        ASSERT_EQ(transport->GetError(), 0) << proxy_->Log();
        EXPECT_STREQ(transport->GetHostName(), "127.0.0.1");
        EXPECT_TRUE(Fetch(transport, "http://localhost:" + std::to_string(http_->Port()) + "/", "/file.bin") ==
                    Body("file.bin"));
    }
    {
        // The certificate is checked against the server's name, not the proxy's.
        auto *transport = new Net::SSLTransport("localhost", good_->Port(), "127.0.0.1", proxyPort_);
        ASSERT_EQ(transport->GetError(), 0) << proxy_->Log();
        EXPECT_EQ(Fetch(transport, "https://localhost:" + std::to_string(good_->Port()) + "/", "/small.txt"),
                  Body("small.txt"));
    }
    {
        // tinyproxy cannot reach the server: the tunnel is refused.
        Net::TCPTransport transport("127.0.0.1", FreePort(), "127.0.0.1", proxyPort_);
        EXPECT_EQ(transport.GetError(), Net::kNetProxyFailed);
    }
}

// ---- pyftpdlib ----

// Two servers for the suite, serving one tree: one answering SIZE, one
// refusing it. Each test sees the commands received since it began.
class RealFTP : public ::testing::Test {
protected:
    // Both servers serve folder_ and append each command they receive to their own record file
    // there. data_ keeps the 5000 bytes for comparisons.
    static void SetUpTestSuite() {
        folder_ = new testutil::TempFolder;
        data_ = PatternBytes(5000);
        WriteFile(folder_->File("data.bin"), data_);
        // --no-size makes the second server refuse SIZE. Each server's log is its record name plus
        // ".log".
        auto start = [](const char *record, bool refuseSize) {
            std::vector<std::string> arguments{kPython, kPeers + "/ftp.py", "{port}", folder_->File(""),
                                               folder_->File(record)};
            if (refuseSize)
                arguments.push_back("--no-size");
            return new Peer(arguments, "", folder_->File(std::string(record) + ".log"));
        };
        withSize_ = start("commands", false);
        withoutSize_ = start("commands-nosize", true);
    }
    static void TearDownTestSuite() {
        delete withSize_;
        delete withoutSize_;
        withSize_ = withoutSize_ = nullptr;
        delete folder_;
        folder_ = nullptr;
    }
    // The record files grow across tests, so their sizes are taken at the start. Commands and
    // CommandsNoSize then return only what was appended after that.
    void SetUp() override {
        before_ = ReadFile(folder_->File("commands")).size();
        beforeNoSize_ = ReadFile(folder_->File("commands-nosize")).size();
    }

    // Each call opens a new control connection to the given server.
    static std::unique_ptr<Net::FTPConnection> Connect(Peer &peer) {
        auto connection = std::make_unique<Net::FTPConnection>();
        connection->SetTransport(new Net::TCPTransport("127.0.0.1", peer.Port(), nullptr, 0));
        return connection;
    }
    // The command lines a server received during this test, one per line.
    std::string Commands() const { return ReadFile(folder_->File("commands")).substr(before_); }
    std::string CommandsNoSize() const { return ReadFile(folder_->File("commands-nosize")).substr(beforeNoSize_); }

    static inline testutil::TempFolder *folder_ = nullptr;
    static inline std::string data_;
    static inline Peer *withSize_ = nullptr, *withoutSize_ = nullptr;
    testutil::TempFolder out_;
    size_t before_ = 0, beforeNoSize_ = 0;
};

TEST_F(RealFTP, LoginDirectoryAndWholeFile) {
    ASSERT_READY(withSize_);
    auto connection = Connect(*withSize_);
    ASSERT_TRUE(connection->Login("tester", "secret")) << connection->GetReply();
    ASSERT_TRUE(connection->ConfirmDirectory()) << connection->GetReply();
    EXPECT_TRUE(connection->IsDirectoryConfirmed());
    ASSERT_TRUE(connection->Retrieve(0, "data.bin", out_.File("whole").c_str())) << connection->GetReply();
    EXPECT_TRUE(ReadFile(out_.File("whole")) == data_);
    EXPECT_TRUE(connection->Quit()); // sent without waiting for the answer
    // Quit does not wait for the answer, so the server may record "quit" only after Quit returns.
    // Polling up to 2 s keeps the exact comparison below from racing it.
    for (auto end = Clock::now() + std::chrono::seconds(2);
         Commands().find("quit") == std::string::npos && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The exact order: login, PWD from ConfirmDirectory, binary type, passive mode, then SIZE
    // before RETR.
    EXPECT_EQ(Commands(), "user tester\npass secret\nPWD\ntype i\npasv\nsize data.bin\nretr data.bin\nquit\n");
}

TEST_F(RealFTP, ResumeAndNothingLeftToFetch) {
    ASSERT_READY(withSize_);
    auto connection = Connect(*withSize_);
    ASSERT_TRUE(connection->Login("tester", "secret"));
    // 1000 bytes are already on disk. Retrieve from offset 1000 must send REST 1000 and append the
    // rest, giving all 5000 bytes.
    WriteFile(out_.File("partial"), data_.substr(0, 1000));
    ASSERT_TRUE(connection->Retrieve(1000, "data.bin", out_.File("partial").c_str())) << connection->GetReply();
    EXPECT_TRUE(ReadFile(out_.File("partial")) == data_);
    EXPECT_NE(Commands().find("\nrest 1000\nretr data.bin\n"), std::string::npos) << Commands();
    // The whole file already here: no RETR.
    std::string before = Commands();
    // Offset 5000 equals the file's size. SIZE tells the client nothing is left, so it sends no
    // RETR and the file stays as it is.
    ASSERT_TRUE(connection->Retrieve(5000, "data.bin", out_.File("partial").c_str())) << connection->GetReply();
    EXPECT_TRUE(ReadFile(out_.File("partial")) == data_);
    std::string after = Commands().substr(before.size());
    EXPECT_EQ(after.find("retr"), std::string::npos) << after;
    EXPECT_NE(after.find("size data.bin"), std::string::npos) << after;
}

TEST_F(RealFTP, ServerWithoutSize) {
    ASSERT_READY(withoutSize_);
    auto connection = Connect(*withoutSize_);
    ASSERT_TRUE(connection->Login("tester", "secret"));
    // The server refuses SIZE, yet the client still sends RETR right after it and fetches the
    // whole file.
    ASSERT_TRUE(connection->Retrieve(0, "data.bin", out_.File("whole").c_str())) << connection->GetReply();
    EXPECT_TRUE(ReadFile(out_.File("whole")) == data_);
    EXPECT_NE(CommandsNoSize().find("size data.bin\nretr data.bin\n"), std::string::npos) << CommandsNoSize();
}

TEST_F(RealFTP, WrongPasswordAndMissingFile) {
    ASSERT_READY(withSize_);
    auto refused = Connect(*withSize_);
    // A wrong password fails Login with kNetLoginRefused; it uses a connection of its own so the
    // next login starts fresh.
    EXPECT_FALSE(refused->Login("tester", "wrong"));
    EXPECT_EQ(refused->GetError(), Net::kNetLoginRefused);
    auto connection = Connect(*withSize_);
    ASSERT_TRUE(connection->Login("tester", "secret"));
    // A missing file reports kNetHTTPError, the same code an HTTP error status gives.
    EXPECT_FALSE(connection->Retrieve(0, "missing.bin", out_.File("missing").c_str()));
    EXPECT_EQ(connection->GetError(), Net::kNetHTTPError);
    // The control connection stays usable.
    ASSERT_TRUE(connection->Retrieve(0, "data.bin", out_.File("whole").c_str())) << connection->GetReply();
    // The next successful Retrieve resets the error to 0.
    EXPECT_EQ(connection->GetError(), 0);
    EXPECT_TRUE(ReadFile(out_.File("whole")) == data_);
}

} // namespace
