// FTP connections against a scripted loopback FTP server that records each
// command, and the reply parsers as tables.
#include "net/DownloadManager.h"
#include "net/FTPConnection.h"
#include "net_test_util.h"

#include "common/log_capture.h"
#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>
#include <vector>

using namespace nettest;

namespace {

std::string RecvLine(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n')
            return line;
        if (c != '\r')
            line += c;
    }
    return line.empty() ? std::string("\x01") : line;
}

struct FTPScript {
    std::string greeting = "220 test server ready\r\n";
    std::string password = "secret";
    std::string file;
    bool refuseSize = false;
    bool missing = false;   // size and retr answer 550
    size_t announcedExtra = 0;   // size announces this many bytes more than are sent
    std::string pasvAddress = "10,0,0,9"; // ignored: data goes to the control host
};

// Serves one control connection; fills commands.
std::function<void(int)> FTPServer(const FTPScript &script, std::vector<std::string> &commands) {
    return [&script, &commands](int fd) {
        SendAll(fd, script.greeting);
        std::unique_ptr<Listener> data;
        size_t rest = 0;
        for (;;) {
            std::string line = RecvLine(fd);
            if (line == "\x01")
                return;
            commands.push_back(line);
            std::string verb = line.substr(0, line.find(' '));
            std::string argument = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
            if (verb == "user")
                SendAll(fd, "331 password please\r\n");
            else if (verb == "pass")
                SendAll(fd, argument == script.password ? "230 logged in\r\n" : "530 login incorrect\r\n");
            else if (verb == "PWD")
                SendAll(fd, "257 \"/\" is the current directory\r\n");
            else if (verb == "type")
                SendAll(fd, "200 binary\r\n");
            else if (verb == "pasv") {
                data = std::make_unique<Listener>();
                SendAll(fd, "227 Entering Passive Mode (" + script.pasvAddress + "," + std::to_string(data->Port() / 256) +
                                "," + std::to_string(data->Port() % 256) + ")\r\n");
            } else if (verb == "size")
                SendAll(fd, script.refuseSize || script.missing
                                ? "550 SIZE not allowed\r\n"
                                : "213 " + std::to_string(script.file.size() + script.announcedExtra) + "\r\n");
            else if (verb == "rest") {
                rest = std::stoul(argument);
                SendAll(fd, "350 restarting\r\n");
            } else if (verb == "retr" && script.missing) {
                SendAll(fd, "550 no such file\r\n");
            } else if (verb == "retr" && data) {
                SendAll(fd, "150 opening data connection\r\n");
                int d = data->Accept();
                SendAll(d, script.file.substr(std::min(rest, script.file.size())));
                close(d);
                SendAll(fd, "226 transfer complete\r\n");
            } else if (verb == "quit") {
                SendAll(fd, "221 bye\r\n");
                return;
            } else
                SendAll(fd, "500 unknown\r\n");
        }
    };
}

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

Net::FTPConnection *Connect(int port) {
    auto *connection = new Net::FTPConnection;
    connection->SetTransport(new Net::TCPTransport("127.0.0.1", port, nullptr, 0));
    return connection;
}

} // namespace

TEST(FTPConnection, LoginDirectoryAndWholeFile) {
    FTPScript script;
    script.file = Pattern(50000);
    std::vector<std::string> commands;
    testutil::TempFolder folder;
    std::string local = folder.File("f.bin");
    {
        OneShotServer server(FTPServer(script, commands));
        std::unique_ptr<Net::FTPConnection> ftp(Connect(server.Port()));
        ASSERT_TRUE(ftp->Login("anna", "secret"));
        ASSERT_TRUE(ftp->ConfirmDirectory());
        EXPECT_TRUE(ftp->IsDirectoryConfirmed());
        ASSERT_TRUE(ftp->Retrieve(0, "/pub/f.bin", local.c_str()));
        EXPECT_EQ(ftp->GetReceived(), 50000);
        EXPECT_EQ(ftp->GetExpected(), 50000);
        EXPECT_TRUE(ftp->Quit());
        EXPECT_TRUE(ftp->ExpectReply(221));
    }
    EXPECT_EQ(ReadFile(local), script.file);
    std::vector<std::string> expected = {"user anna", "pass secret", "PWD", "type i", "pasv", "size /pub/f.bin",
                                         "retr /pub/f.bin", "quit"};
    EXPECT_EQ(commands, expected);
}

TEST(FTPConnection, ResumesFromAPartialFile) {
    FTPScript script;
    script.file = Pattern(30000);
    script.password = "x@y";
    std::vector<std::string> commands;
    testutil::TempFolder folder;
    std::string local = folder.File("f.bin");
    WriteFile(local, script.file.substr(0, 1000));
    {
        OneShotServer server(FTPServer(script, commands));
        std::unique_ptr<Net::FTPConnection> ftp(Connect(server.Port()));
        ASSERT_TRUE(ftp->Login("", "x@y")) << ftp->GetReply();
        ASSERT_TRUE(ftp->Retrieve(1000, "f.bin", local.c_str()));
        EXPECT_EQ(ftp->GetReceived(), 30000);
    }
    EXPECT_EQ(ReadFile(local), script.file);
    ASSERT_GE(commands.size(), 6u);
    EXPECT_EQ(commands[0], "user anonymous");
    EXPECT_EQ(commands[5], "rest 1000");
    EXPECT_EQ(commands[6], "retr f.bin");
}

TEST(FTPConnection, CompleteFileEndsWithoutRetrieving) {
    FTPScript script;
    script.file = Pattern(500);
    std::vector<std::string> commands;
    testutil::TempFolder folder;
    std::string local = folder.File("f.bin");
    WriteFile(local, script.file);
    {
        OneShotServer server(FTPServer(script, commands));
        std::unique_ptr<Net::FTPConnection> ftp(Connect(server.Port()));
        ASSERT_TRUE(ftp->Login("anna", "secret"));
        EXPECT_TRUE(ftp->Retrieve(500, "f.bin", local.c_str()));
    }
    EXPECT_EQ(ReadFile(local), script.file);
    for (const std::string &command : commands)
        EXPECT_EQ(command.find("retr"), std::string::npos) << command;
}

TEST(FTPConnection, WithoutSizeTheDataRunsToItsEnd) {
    FTPScript script;
    script.file = Pattern(40000);
    script.refuseSize = true;
    std::vector<std::string> commands;
    testutil::TempFolder folder;
    std::string local = folder.File("f.bin");
    {
        OneShotServer server(FTPServer(script, commands));
        std::unique_ptr<Net::FTPConnection> ftp(Connect(server.Port()));
        ASSERT_TRUE(ftp->Login("anna", "secret"));
        ASSERT_TRUE(ftp->Retrieve(0, "f.bin", local.c_str()));
    }
    EXPECT_EQ(ReadFile(local), script.file);
}

TEST(FTPConnection, RefusedLoginsAndReplies) {
    testutil::TempFolder folder;
    {
        FTPScript script;
        std::vector<std::string> commands;
        OneShotServer server(FTPServer(script, commands));
        std::unique_ptr<Net::FTPConnection> ftp(Connect(server.Port()));
        EXPECT_FALSE(ftp->Login("anna", "wrong"));
        EXPECT_EQ(ftp->GetError(), Net::kNetLoginRefused);
    }
    {
        // A multi-line greeting is read to its last line.
        FTPScript script;
        script.greeting = "220-Welcome\r\n220-to the\r\n220 test server\r\n";
        std::vector<std::string> commands;
        OneShotServer server(FTPServer(script, commands));
        std::unique_ptr<Net::FTPConnection> ftp(Connect(server.Port()));
        EXPECT_TRUE(ftp->Login("anna", "secret"));
        EXPECT_EQ(ftp->GetError(), 0);
    }
    {
        // An endless multi-line reply fails instead of being read forever.
        FTPScript script;
        script.greeting = "220-hello\r\n";
        for (int i = 0; i < 200; ++i)
            script.greeting += "still greeting\r\n";
        std::vector<std::string> commands;
        OneShotServer server(FTPServer(script, commands));
        std::unique_ptr<Net::FTPConnection> ftp(Connect(server.Port()));
        EXPECT_FALSE(ftp->Login("anna", "secret"));
    }
    {
        // Arguments that would end the command line are never sent.
        FTPScript script;
        std::vector<std::string> commands;
        {
            OneShotServer server(FTPServer(script, commands));
            std::unique_ptr<Net::FTPConnection> ftp(Connect(server.Port()));
            EXPECT_FALSE(ftp->Login("anna\r\nDELE x", "secret"));
            EXPECT_EQ(ftp->GetError(), Net::kNetFailed);
            ASSERT_FALSE(ftp->Retrieve(0, "f\r\nDELE x", folder.File("x").c_str()));
            EXPECT_EQ(ftp->GetError(), Net::kNetFailed);
        }
        EXPECT_TRUE(commands.empty());
    }
    {
        // A bad passive reply fails the transfer.
        FTPScript script;
        script.pasvAddress = "1,2,3";
        script.file = "abc";
        std::vector<std::string> commands;
        OneShotServer server(FTPServer(script, commands));
        std::unique_ptr<Net::FTPConnection> ftp(Connect(server.Port()));
        ASSERT_TRUE(ftp->Login("anna", "secret"));
        EXPECT_FALSE(ftp->Retrieve(0, "f.bin", folder.File("y").c_str()));
        EXPECT_EQ(ftp->GetError(), Net::kNetFailed);
    }
    {
        // Resuming needs the local file to hold exactly the offset's bytes.
        FTPScript script;
        script.file = Pattern(100);
        std::vector<std::string> commands;
        std::string local = folder.File("short.bin");
        WriteFile(local, "12345");
        OneShotServer server(FTPServer(script, commands));
        std::unique_ptr<Net::FTPConnection> ftp(Connect(server.Port()));
        ASSERT_TRUE(ftp->Login("anna", "secret"));
        EXPECT_FALSE(ftp->Retrieve(50, "f.bin", local.c_str()));
        EXPECT_EQ(ReadFile(local), "12345");
        EXPECT_EQ(ftp->GetError(), Net::kNetFailed);
    }
}

// A reply that does not come whole says what happened: closed, too long
// (with the cap), never "refused".
TEST(FTPConnection, RepliesThatNeverComeWholeSayWhy) {
    std::string endless = "220-hello\r\n";
    for (int i = 0; i < 200; ++i) endless += "still greeting\r\n";
    const struct {
        const char *name;
        std::string sent;   // then the server closes
        const char *reason;
    } cases[] = {
        {"nothing", "", "no reply: the server closed the connection"},
        {"cutMultiLine", "220-hello\r\nstill\r\n", "no reply: the server closed the connection"},
        {"endlessMultiLine", endless, "reply too long: over 100 lines"},
        {"hugeLine", "220 " + std::string(70000, 'x'), "reply too long: over 64 KiB"},
    };
    for (const auto &c : cases) {
        OneShotServer server([&](int fd) {
            ReadUntil(fd, "\r\n");   // the user command, so the close is clean
            SendAll(fd, c.sent);
        });
        std::unique_ptr<Net::FTPConnection> ftp(Connect(server.Port()));
        EXPECT_FALSE(ftp->Login("anna", "secret")) << c.name;
        EXPECT_NE(ftp->GetError(), 0) << c.name;
        EXPECT_EQ(ftp->GetReason(), c.reason) << c.name;
    }
}

// A failed retrieve never reads as success: its code says why, and the
// next one that succeeds clears it.
TEST(FTPConnection, FailedRetrieveHasACode) {
    testutil::TempFolder folder;
    {
        // The server refuses the file (550): file missing, 4.
        FTPScript script;
        script.missing = true;
        std::vector<std::string> commands;
        OneShotServer server(FTPServer(script, commands));
        std::unique_ptr<Net::FTPConnection> ftp(Connect(server.Port()));
        ASSERT_TRUE(ftp->Login("anna", "secret"));
        EXPECT_FALSE(ftp->Retrieve(0, "gone.bin", folder.File("gone").c_str()));
        EXPECT_EQ(ftp->GetError(), Net::kNetHTTPError);
    }
    {
        // The data end before the announced size: a receive failure, 7.
        FTPScript script;
        script.file = Pattern(3000);
        script.announcedExtra = 100;
        std::vector<std::string> commands;
        OneShotServer server(FTPServer(script, commands));
        std::unique_ptr<Net::FTPConnection> ftp(Connect(server.Port()));
        ASSERT_TRUE(ftp->Login("anna", "secret"));
        EXPECT_FALSE(ftp->Retrieve(0, "f.bin", folder.File("cut").c_str()));
        EXPECT_EQ(ftp->GetError(), Net::kNetReceiveFailed);
    }
    {
        // A local file that cannot be made: 8; then a good retrieve: 0,
        // into a file whose longer old bytes it replaces.
        FTPScript script;
        script.file = Pattern(700);
        std::vector<std::string> commands;
        OneShotServer server(FTPServer(script, commands));
        std::unique_ptr<Net::FTPConnection> ftp(Connect(server.Port()));
        ASSERT_TRUE(ftp->Login("anna", "secret"));
        EXPECT_FALSE(ftp->Retrieve(0, "f.bin", folder.File("no/such/folder/f").c_str()));
        EXPECT_EQ(ftp->GetError(), Net::kNetFailed);
        WriteFile(folder.File("good"), std::string(2000, 'x'));
        ASSERT_TRUE(ftp->Retrieve(0, "f.bin", folder.File("good").c_str()));
        EXPECT_EQ(ftp->GetError(), 0);
        EXPECT_EQ(ReadFile(folder.File("good")), script.file);
    }
}

TEST(FTPReplies, PassivePortAndSize) {
    struct PortCase {
        const char *reply;
        int port;
    } ports[] = {
        {"227 Entering Passive Mode (127,0,0,1,19,137)", 19 * 256 + 137},
        {"227 =10,0,0,9,0,21", 21},
        {"227 Entering Passive Mode (127,0,0,1,0,0)", -1},
        {"227 Entering Passive Mode (127,0,0,1,256,1)", -1},
        {"227 Entering Passive Mode (127,0,0,1,1)", -1},
        {"227 Entering Passive Mode", -1},
        {"227 (1,2,3,4,5,1000000000000)", -1},
        {"", -1},
    };
    for (const PortCase &c : ports)
        EXPECT_EQ(Net::FTPConnection::ParsePassivePort(c.reply), c.port) << c.reply;
    struct SizeCase {
        const char *reply;
        int64_t size;
    } sizes[] = {
        {"213 1234", 1234},
        {"213 0", 0},
        {"213  77", 77},
        {"213 5000000000", 5000000000},
        {"213 99999999999999999999999", -1},
        {"213 abc", -1},
        {"550 nope", -1},
    };
    for (const SizeCase &c : sizes)
        EXPECT_EQ(Net::FTPConnection::ParseSize(c.reply), c.size) << c.reply;
}

// The download manager in a scratch folder and the URL of /pub/f.bin on
// the scripted server with the given "user:password".
struct ManagedFTP {
    testutil::TempFolder folder;
    Net::DownloadManager *manager = nullptr;
    URL url;
    ManagedFTP(int port, const std::string &login) {
        Net::DownloadSettings settings;
        settings.folder = folder.File("d");
        manager = Net::DownloadManager::Create(settings);
        url.Parse(("ftp://" + login + "@127.0.0.1:" + std::to_string(port) + "/pub/f.bin").c_str());
    }
    ~ManagedFTP() { Net::DownloadManager::Destroy(); }
    // Requests the URL and waits (5 s at most) until the task ends.
    Net::DownloadTask *Fetch() {
        Net::DownloadTask *task = manager->RequestDownload(url, 0, -1);
        for (int i = 0; i < 500 && task && !Net::DownloadTask::IsFinished(task); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return task;
    }
};

// Through the download manager: a partial file recorded in the cache is
// resumed from its size, and the whole file is then recorded complete. It is
// resumed only when it is a regular file of its own: a link or a hard link
// in its place is never appended to; the whole file goes into a new file of
// the folder instead and the file outside stays as it was.
TEST(FTPDownload, ResumesOnlyItsOwnPartialFile) {
    enum Kind { kOwnFile, kLink, kHardLink };
    for (Kind kind : {kOwnFile, kLink, kHardLink}) {
        SCOPED_TRACE(kind);
        FTPScript script;
        script.file = Pattern(5000);
        std::vector<std::string> commands;
        {
            OneShotServer server(FTPServer(script, commands));
            ManagedFTP ftp(server.Port(), "anna:secret");
            const std::string partial = ftp.folder.File("d/part.bin");
            const std::string outside = ftp.folder.File("outside.bin");
            WriteFile(kind == kOwnFile ? partial : outside, script.file.substr(0, 1000));
            if (kind == kLink) std::filesystem::create_symlink(outside, partial);
            if (kind == kHardLink) std::filesystem::create_hard_link(outside, partial);
            ftp.manager->RecordDownload(ftp.url, partial, false);
            Net::DownloadTask *task = ftp.Fetch();
            ASSERT_NE(task, nullptr);
            EXPECT_EQ(task->GetState(), Net::DownloadTask::kDone);
            std::string path, mount;
            ASSERT_TRUE(Net::DownloadTask::GetFile(task, path, mount));
            EXPECT_EQ(path == partial, kind == kOwnFile) << path;
            EXPECT_EQ(ReadFile(path), script.file);
            if (kind != kOwnFile) {
                EXPECT_EQ(ReadFile(outside), script.file.substr(0, 1000));
            }
            const auto entries = ftp.manager->IndexEntries();
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].state, 3);
            EXPECT_EQ(entries[0].size, 5000);
            EXPECT_EQ(entries[0].key.find("secret"), std::string::npos);
            Net::DownloadTask::Release(task);
        }
        EXPECT_EQ(std::find(commands.begin(), commands.end(), "rest 1000") != commands.end(), kind == kOwnFile);
        EXPECT_EQ(commands.back(), "quit");
    }
}

// A refused login fails the task with 3, a file the server refuses with 4;
// neither leaves its empty file nor an index entry (nothing to resume).
TEST(FTPDownload, RefusedLoginAndMissingFile) {
    struct Row {
        const char *login;
        bool missing;
        int32_t result;
        const char *reason;   // the download's log line says it, without the password
    } rows[] = {
        {"anna:wrong", false, Net::kNetLoginRefused, "login refused (530)"},
        {"anna:secret", true, Net::kNetHTTPError, "file refused by the server (550)"},
    };
    for (const Row &row : rows) {
        FTPScript script;
        script.file = "abc";
        script.missing = row.missing;
        std::vector<std::string> commands;
        OneShotServer server(FTPServer(script, commands));
        ManagedFTP ftp(server.Port(), row.login);
        testutil::LogCapture log;
        Net::DownloadTask *task = ftp.Fetch();
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->GetState(), Net::DownloadTask::kFailed) << row.login;
        EXPECT_EQ(Net::DownloadTask::GetResult(task), row.result) << row.login;
        EXPECT_EQ(log.Count("DownloadTask> download of 'ftp://anna:****@127.0.0.1:" + std::to_string(server.Port()) +
                            "/pub/f.bin' failed: " + row.reason + "\r\n"),
                  1u)
            << log.Text();
        const std::string password = std::string(row.login).substr(5);
        EXPECT_EQ(log.Text().find(password), std::string::npos) << log.Text();
        Net::DownloadTask::Release(task);
        ftp.manager->Update();
        EXPECT_TRUE(ftp.manager->IndexEntries().empty()) << row.login;
        size_t files = 0;
        for (const auto &e : std::filesystem::directory_iterator(ftp.folder.File("d")))
            files += e.path().filename() != "cachefile.txt" &&
                     e.path().filename().string().rfind("cachefile.claims.", 0) != 0;   // the run's claims
        EXPECT_EQ(files, 0u) << row.login;
    }
}

// A download has a size limit: a declared size over it is refused before
// any data moves, and without a declared size the data stops at it.
TEST(FTPDownload, SizeLimit) {
    for (bool withSize : {true, false}) {
        FTPScript script;
        script.file = Pattern(5000);
        script.refuseSize = !withSize;
        std::vector<std::string> commands;
        OneShotServer server(FTPServer(script, commands));
        testutil::TempFolder folder;
        Net::DownloadSettings settings;
        settings.folder = folder.File("d");
        settings.maxFileSize = 4096;
        Net::DownloadManager *manager = Net::DownloadManager::Create(settings);
        URL url;
        url.Parse(("ftp://anna:secret@127.0.0.1:" + std::to_string(server.Port()) + "/pub/f.bin").c_str());
        Net::DownloadTask *task = manager->RequestDownload(url, 0, -1);
        for (int i = 0; i < 500 && !Net::DownloadTask::IsFinished(task); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(task->GetState(), Net::DownloadTask::kFailed) << withSize;
        Net::DownloadTask::Release(task);
        Net::DownloadManager::Destroy();
        if (withSize) {
            EXPECT_EQ(std::find(commands.begin(), commands.end(), "retr /pub/f.bin"), commands.end());
        }
    }
}
