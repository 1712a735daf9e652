// Download tasks and the download manager against a keep-alive loopback
// HTTP peer: the cache index, task reuse, redirects, cancelling, the
// finished list, local file names and the index file read back.
#include "net/DownloadManager.h"
#include "http_peer.h"
#include "net/HTTPConnection.h"
#include "vokbase/platform/FileLock.h"

#include "common/log_capture.h"
#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace nettest;
using Net::DownloadManager;
using Net::DownloadTask;

namespace {

int64_t g_now = 1000000;
int64_t FakeClock() { return g_now; }

URL Url(const std::string &text) {
    URL url;
    EXPECT_EQ(url.Parse(text.c_str()), URL::kParseComplete) << text;
    return url;
}

// A manager on a fresh download folder, destroyed with the fixture.
class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        DownloadManager::SetClock(&FakeClock);
        Net::DownloadSettings settings;
        settings.folder = folder.File("downloads");
        manager = DownloadManager::Create(settings);
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override {
        DownloadManager::Destroy();
        DownloadManager::SetClock(nullptr);
        DownloadManager::SetContentRoot("");
    }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(peer.Port()); }
    // Waits (at most 5 s) for the task to finish.
    static bool Wait(DownloadTask *task) {
        for (int i = 0; i < 500 && !DownloadTask::IsFinished(task); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int i = 0; i < 500 && task->GetState() != DownloadTask::kDone && task->GetState() != DownloadTask::kFailed;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return DownloadTask::IsFinished(task);
    }
    DownloadTask *Fetch(const std::string &text, uint32_t flags = 0) {
        DownloadTask *task = manager->RequestDownload(Url(text), flags, -1);
        EXPECT_NE(task, nullptr);
        if (task) {
            EXPECT_TRUE(Wait(task));
        }
        return task;
    }
    std::string FileOf(DownloadTask *task) {
        std::string path, mount;
        return DownloadTask::GetFile(task, path, mount) ? ReadFile(path) : "<no file>";
    }

    testutil::TempFolder folder;
    HttpPeer peer;
    DownloadManager *manager = nullptr;
};

TEST_F(Downloads, CompletedFilesAreRecordedByKind) {
    peer.Set("/pack.zip", {200, "", "zip-bytes"});
    peer.Set("/page.php", {200, "", "<html>"});
    DownloadTask *zip = Fetch(Base() + "/pack.zip");
    DownloadTask *php = Fetch(Base() + "/page.php");
    EXPECT_EQ(FileOf(zip), "zip-bytes");
    EXPECT_EQ(FileOf(php), "<html>");
    EXPECT_EQ(DownloadTask::GetResult(zip), 0);
    std::string path, mount;
    ASSERT_TRUE(DownloadTask::GetFile(zip, path, mount));
    EXPECT_EQ(path.substr(path.size() - 4), ".zip");
    EXPECT_TRUE(mount.empty());

    auto entries = manager->IndexEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].key, Base() + "/pack.zip");
    EXPECT_EQ(entries[0].state, 3);
    EXPECT_EQ(entries[0].size, 9);
    EXPECT_EQ(entries[0].downloaded, 1000000);
    EXPECT_EQ(entries[1].state, 2);
    EXPECT_EQ(entries[1].size, 6);
    // Both transfers used one kept-alive connection.
    EXPECT_EQ(peer.Connections(), 1);
    DownloadTask::Release(zip);
    DownloadTask::Release(php);
}

TEST_F(Downloads, RequestsShareRunningAndFinishedTasks) {
    peer.Set("/slow.bin", {200, "", "slow", true});
    DownloadTask *a = manager->RequestDownload(Url(Base() + "/slow.bin"), 0, -1);
    DownloadTask *b = manager->RequestDownload(Url(Base() + "/slow.bin"), 0, -1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->GetReferences(), 2);
    peer.Release();
    ASSERT_TRUE(Wait(a));
    DownloadTask::Release(a);
    DownloadTask::Release(b);
    manager->Update();
    EXPECT_EQ(manager->FinishedCount(), 1u);
    EXPECT_EQ(manager->ActiveCount(), 0u);

    // Taken again from the finished list: no new transfer.
    DownloadTask *again = manager->RequestDownload(Url(Base() + "/slow.bin"), 0, -1);
    EXPECT_EQ(again, a);
    EXPECT_EQ(FileOf(again), "slow");
    EXPECT_EQ(peer.Requests().size(), 1u);
    DownloadTask::Release(again);
    manager->Update();

    // Flag bit 1: a fresh transfer, and the task is not kept afterwards.
    DownloadTask *fresh = Fetch(Base() + "/slow.bin", 2);
    EXPECT_NE(fresh, a);
    EXPECT_EQ(peer.Requests().size(), 2u);
    DownloadTask::Release(fresh);
}

TEST_F(Downloads, CacheHitNeedsNoTransfer) {
    peer.Set("/a.dat", {200, "", "abc"});
    DownloadTask *first = Fetch(Base() + "/a.dat", 2);
    DownloadTask::Release(first);
    manager->Update();   // bit 1: deleted, its cache entry with it
    EXPECT_TRUE(manager->IndexEntries().empty());

    DownloadTask *second = Fetch(Base() + "/a.dat");
    DownloadTask::Release(second);
    manager->Update();
    ASSERT_EQ(manager->IndexEntries().size(), 1u);
    DownloadTask::Release(manager->RequestDownload(Url(Base() + "/a.dat"), 0, -1));
    manager->Update();
    // A new manager reads the index: the URL is served from the cache.
    DownloadManager::Destroy();
    Net::DownloadSettings settings;
    settings.folder = folder.File("downloads");
    manager = DownloadManager::Create(settings);
    DownloadTask *cached = Fetch(Base() + "/a.dat");
    EXPECT_EQ(FileOf(cached), "abc");
    EXPECT_EQ(peer.Requests().size(), 2u);
    DownloadTask::Release(cached);
}

// A copy the index records as whole is used only while its size is the
// recorded one: cut short, emptied or gone (a crash before the disk had
// it), it is fetched again in the next run, said once, and its new record
// is whole.
TEST_F(Downloads, ShortOrEmptyCachedFilesAreFetchedAgain) {
    peer.Set("/list.gz", {200, "", "0123456789"});
    const struct {
        const char *name;
        int64_t size;   // -1: the file is gone
        const char *said;
    } cases[] = {{"short", 7, "is 7 bytes"}, {"empty", 0, "is 0 bytes"}, {"gone", -1, "is 0 bytes"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DownloadTask::Release(Fetch(Base() + "/list.gz"));
        manager->Update();
        auto entries = manager->IndexEntries();
        ASSERT_EQ(entries.size(), 1u);
        ASSERT_EQ(entries[0].state, 3);
        ASSERT_EQ(entries[0].size, 10);
        const std::string file = folder.File("downloads/" + entries[0].fileName);
        DownloadManager::Destroy();
        if (c.size < 0)
            std::filesystem::remove(file);
        else
            std::filesystem::resize_file(file, uintmax_t(c.size));
        testutil::LogCapture log;
        Net::DownloadSettings settings;
        settings.folder = folder.File("downloads");
        manager = DownloadManager::Create(settings);
        const size_t asked = peer.Requests().size();
        DownloadTask *again = Fetch(Base() + "/list.gz");
        EXPECT_EQ(FileOf(again), "0123456789");
        EXPECT_EQ(peer.Requests().size(), asked + 1);
        EXPECT_EQ(log.Count("DownloadManager> cached copy of '" + Base() + "/list.gz' " + c.said +
                            ", not the 10 recorded: fetched again"),
                  1u)
            << log.Text();
        DownloadTask::Release(again);
        manager->Update();
        entries = manager->IndexEntries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].size, 10);
        // A whole copy is taken as it is: no transfer.
        DownloadTask::Release(Fetch(Base() + "/list.gz"));
        manager->Update();
        EXPECT_EQ(peer.Requests().size(), asked + 1);
        // Cut short in this run, the finished task is not handed out
        // again: the URL is fetched anew.
        std::filesystem::resize_file(folder.File("downloads/" + manager->IndexEntries()[0].fileName), 4);
        DownloadTask *fresh = Fetch(Base() + "/list.gz");
        EXPECT_EQ(FileOf(fresh), "0123456789");
        EXPECT_EQ(peer.Requests().size(), asked + 2);
        DownloadTask::Release(fresh);
        manager->Update();
        // The next round starts from nothing cached.
        manager->ClearDownloadCache();
        manager->Update();
    }
}

TEST_F(Downloads, FailuresGiveTheirCodes) {
    DownloadTask *missing = Fetch(Base() + "/nothing.zip");
    EXPECT_EQ(missing->GetState(), DownloadTask::kFailed);
    EXPECT_EQ(DownloadTask::GetResult(missing), 4);
    DownloadTask::Release(missing);
    peer.Set("/empty.zip", {200, "", ""});
    DownloadTask *empty = Fetch(Base() + "/empty.zip");
    EXPECT_EQ(empty->GetState(), DownloadTask::kFailed);
    DownloadTask::Release(empty);
    // Nothing listens there.
    Listener closed;
    const int port = closed.Port();
    closed.Stop();
    DownloadTask *refused = Fetch("http://127.0.0.1:" + std::to_string(port) + "/x.zip");
    EXPECT_EQ(refused->GetState(), DownloadTask::kFailed);
    EXPECT_NE(DownloadTask::GetResult(refused), 0);
    DownloadTask::Release(refused);
    manager->Update();
    // Failed tasks leave neither entries nor files.
    EXPECT_TRUE(manager->IndexEntries().empty());
    size_t files = 0;
    for (auto &e : std::filesystem::directory_iterator(folder.File("downloads")))
        files += e.path().filename() != "cachefile.txt" &&
                     e.path().filename().string().rfind("cachefile.claims.", 0) != 0;   // the run's claims
    EXPECT_EQ(files, 0u);
}

TEST_F(Downloads, RedirectsAreBoundedAndNeverReachFiles) {
    // A chain of n redirects ending in a file.
    for (int i = 0; i < 11; ++i)
        peer.Set("/r" + std::to_string(i), {302, "Location: /r" + std::to_string(i + 1) + "\r\n", ""});
    peer.Set("/r11", {200, "", "end"});
    DownloadTask *ten = Fetch(Base() + "/r1");   // 10 redirects
    EXPECT_EQ(FileOf(ten), "end");
    DownloadTask *eleven = Fetch(Base() + "/r0");   // 11 redirects
    EXPECT_EQ(eleven->GetState(), DownloadTask::kFailed);
    EXPECT_EQ(DownloadTask::GetResult(eleven), 8);

    peer.Set("/tofile", {302, "Location: file://morvex/cache/secret.txt\r\n", ""});
    std::ofstream(folder.File("secret.txt")) << "secret";
    DownloadManager::SetContentRoot(folder.Path());
    DownloadTask *file = Fetch(Base() + "/tofile");
    EXPECT_EQ(file->GetState(), DownloadTask::kFailed);
    peer.Set("/abs", {301, "Location: http://127.0.0.1:" + std::to_string(peer.Port()) + "/r11\r\n", ""});
    DownloadTask *absolute = Fetch(Base() + "/abs");
    EXPECT_EQ(FileOf(absolute), "end");
    for (DownloadTask *t : {ten, eleven, file, absolute}) DownloadTask::Release(t);
}

TEST_F(Downloads, CancelEndsABlockedReceiveAtOnce) {
    peer.Set("/hang.bin", {200, "", "late", true});
    DownloadTask *task = manager->RequestDownload(Url(Base() + "/hang.bin"), 0, -1);
    while (peer.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    DownloadTask::Cancel(task);
    ASSERT_TRUE(Wait(task));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(DownloadTask::GetResult(task), 5);
    DownloadTask::Release(task);
    manager->Update();
    EXPECT_EQ(manager->ActiveCount(), 0u);
    peer.Release();
}

TEST_F(Downloads, FileURLsResolveBelowTheCacheOnly) {
    DownloadManager::SetContentRoot(folder.Path());
    std::filesystem::create_directories(folder.File("cache"));
    std::ofstream(folder.File("cache/list.gz")) << "data";
    std::ofstream(folder.File("outside.txt")) << "no";
    struct Case {
        const char *url;
        int state;
    } cases[] = {
        {"file://morvex/cache/list.gz", DownloadTask::kDone},
        {"file://MORVEX/Cache/list.gz", DownloadTask::kDone},
        {"file://other/cache/list.gz", DownloadTask::kFailed},
        {"file://morvex/cache/../outside.txt", DownloadTask::kFailed},
        {"file://morvex/cache/absent.gz", DownloadTask::kFailed},
        {"file://morvex/outside.txt", DownloadTask::kFailed},   // no resolver
    };
    for (const Case &c : cases) {
        DownloadTask *task = Fetch(c.url);
        EXPECT_EQ(task->GetState(), c.state) << c.url;
        DownloadTask::Release(task);
    }
}

TEST_F(Downloads, HundredFinishedTasksAtMost) {
    DownloadManager::SetContentRoot(folder.Path());
    std::filesystem::create_directories(folder.File("cache"));
    for (int i = 0; i <= 100; ++i) {
        const std::string name = "f" + std::to_string(i);
        std::ofstream(folder.File("cache/" + name)) << name;
        DownloadTask *task = Fetch("file://morvex/cache/" + name);
        DownloadTask::Release(task);
        manager->Update();
    }
    EXPECT_EQ(manager->FinishedCount(), 100u);
    // The oldest went: asking for it makes a new task.
    DownloadTask *first = manager->RequestDownload(Url("file://morvex/cache/f0"), 0, -1);
    EXPECT_EQ(manager->FinishedCount(), 100u);
    DownloadTask::Release(first);
    Wait(first);
}

TEST_F(Downloads, UnrecordedFilesGoWithTheirTasks) {
    // Flag bit 1: the task is deleted at the next Update, with its entry
    // and its file; a finished task's recorded file stays.
    peer.Set("/gone.zip", {200, "", "gone"});
    peer.Set("/kept.zip", {200, "", "kept"});
    DownloadTask *gone = Fetch(Base() + "/gone.zip", 2);
    DownloadTask *kept = Fetch(Base() + "/kept.zip");
    EXPECT_EQ(FileOf(gone), "gone");
    DownloadTask::Release(gone);
    DownloadTask::Release(kept);
    manager->Update();
    EXPECT_EQ(manager->FinishedCount(), 1u);
    DownloadManager::Destroy();
    std::vector<std::string> left;
    for (auto &e : std::filesystem::directory_iterator(folder.File("downloads")))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], "cachefile.txt");
    EXPECT_EQ(ReadFile(folder.File("downloads/" + left[1])), "kept");
    Net::DownloadSettings settings;
    settings.folder = folder.File("downloads");
    manager = DownloadManager::Create(settings);
}

TEST_F(Downloads, LocalNamesTakeOnlyAPlainLastExtension) {
    peer.Set("/a.b/x", {200, "", "1"});
    peer.Set("/dir/file.TXT", {200, "", "2"});
    peer.Set("/dir/file.toolongext", {200, "", "3"});
    struct Case {
        const char *path;
        const char *suffix;
    } cases[] = {{"/a.b/x", "/dl"}, {"/dir/file.TXT", ".TXT"}, {"/dir/file.toolongext", "/dl"}};
    for (const Case &c : cases) {
        DownloadTask *task = Fetch(Base() + c.path);
        std::string path, mount;
        ASSERT_TRUE(DownloadTask::GetFile(task, path, mount)) << c.path;
        EXPECT_EQ(path.rfind(folder.File("downloads") + "/", 0), 0u);
        if (std::string(c.suffix) == "/dl") {
            EXPECT_EQ(path.find('.', path.rfind('/')), std::string::npos) << path;
        } else {
            EXPECT_EQ(path.substr(path.size() - 4), c.suffix);
        }
        DownloadTask::Release(task);
    }
}

TEST_F(Downloads, PasswordsNeverReachTheIndex) {
    EXPECT_EQ(DownloadManager::CacheKey(Url("ftp://user:secret@host/a.gz")), "ftp://user@host/a.gz");
    manager->RecordDownload(Url("ftp://user:secret@host/a.gz"), folder.File("downloads/a.gz"), false);
    EXPECT_EQ(manager->IndexText().find("secret"), std::string::npos);
    manager->Update();
    EXPECT_EQ(ReadFile(folder.File("downloads/cachefile.txt")).find("secret"), std::string::npos);
}

// Files an ended run made and never recorded are settled by the next start,
// proven that run's by its claims (device and inode), never by their
// names: a claimed file the index names stays, so does one whose name now
// holds another file or has a second name, a file nobody claimed, and
// everything a run that still lives (its claims file locked) claimed.
TEST_F(Downloads, ClaimedFilesOfEndedRunsAreSettled) {
    DownloadManager::Destroy();
    const std::string dir = folder.File("downloads");
    auto make = [&](const std::string &name) {
        std::ofstream(dir + "/" + name) << "bytes of " << name;
        struct stat st {};
        ::stat((dir + "/" + name).c_str(), &st);
        return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + name + "\n";
    };
    const std::string unnamed = make("dl00000001.php"), recorded = make("dl00000002.gz"),
                      replaced = make("dl00000003.txt"), linked = make("dl00000004.bin"), live = make("dl00000005.php");
    make("user.txt");
    // dl00000003.txt now holds another file; dl00000004.bin has a second name.
    make("new.txt");   // made while the old file still holds its inode
    std::filesystem::rename(dir + "/new.txt", dir + "/dl00000003.txt");
    std::filesystem::create_hard_link(dir + "/dl00000004.bin", dir + "/other-name.bin");
    std::ofstream(dir + "/cachefile.claims.00000000000000aa")
        << unnamed << recorded << replaced << linked << "123 45";   // the last line cut short
    std::ofstream(dir + "/cachefile.claims.00000000000000bb") << live;
    std::ofstream(dir + "/cachefile.txt") << "http://h/l.gz\r\n{\r\n  cachefilename \"dl00000002.gz\"\r\n"
                                             "  cachestate 3\r\n  cachefilesize 21\r\n}\r\n";
    // A run that still lives holds its claims file locked.
    const int held = ::open((dir + "/cachefile.claims.00000000000000bb").c_str(), O_RDONLY);
    ASSERT_TRUE(Vok::Platform::TakeLock(held));
    testutil::LogCapture log;
    Net::DownloadSettings settings;
    settings.folder = dir;
    manager = DownloadManager::Create(settings);
    EXPECT_EQ(log.Count("DownloadManager> removed 1 unfinished download of an earlier run"), 1u) << log.Text();
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cachefile.claims.00000000000000bb", "cachefile.txt", "dl00000002.gz",
                                               "dl00000003.txt", "dl00000004.bin", "dl00000005.php", "other-name.bin",
                                               "user.txt"}));
    ::close(held);
    // Its lock gone, the live run's claim is settled by the next start.
    DownloadManager::Destroy();
    manager = DownloadManager::Create(settings);
    EXPECT_FALSE(std::filesystem::exists(dir + "/dl00000005.php"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/cachefile.claims.00000000000000bb"));
    // The files this manager makes are claimed while it lives, and its
    // claims go with it once they are recorded or removed.
    peer.Set("/x.php", {200, "", "page"});
    DownloadTask::Release(Fetch(Base() + "/x.php", 2));
    size_t claims = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        claims += e.path().filename().string().rfind("cachefile.claims.", 0) == 0;
    EXPECT_EQ(claims, 1u);
    DownloadManager::Destroy();
    for (const auto &e : std::filesystem::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().rfind("cachefile.claims.", 0), 0u) << e.path();
    manager = DownloadManager::Create(settings);
}

TEST_F(Downloads, IndexFileKeyByKey) {
    std::ofstream(folder.File("downloads/a.zip")) << "12345";
    manager->RecordDownload(Url("http://h/a.zip"), folder.File("downloads/a.zip"), true);
    manager->RecordDownload(Url("http://h/p.php?x=1"), folder.File("downloads/p.php"), false);
    // Records change the index in memory; the next Update writes it once.
    EXPECT_EQ(ReadFile(folder.File("downloads/cachefile.txt")), "");
    manager->Update();
    auto line = [](std::string name, const std::string &value) {
        name = "  " + name;
        name.resize(40, ' ');
        return name + value + "\r\n";
    };
    EXPECT_EQ(ReadFile(folder.File("downloads/cachefile.txt")),
              "\xEF\xBB\xBF\r\nhttp://h/a.zip\r\n{\r\n" + line("cachefilename", "\"a.zip\"") +
                  line("datedownloaded", "1000000") + line("datelastreferenced", "1000000") + line("cachestate", "3") +
                  line("cachefilesize", "5") + "}\r\n\r\nhttp://h/p.php?x=1\r\n{\r\n" +
                  line("cachefilename", "\"p.php\"") + line("datedownloaded", "1000000") +
                  line("datelastreferenced", "1000000") + line("cachestate", "0") + "}\r\n");
    g_now = 1000500;
    std::string path;
    int32_t state = 0;
    EXPECT_TRUE(manager->CacheLookup(Url("http://h/a.zip"), path, state));
    EXPECT_EQ(state, DownloadTask::kDone);
    EXPECT_EQ(path, folder.File("downloads/a.zip"));
    EXPECT_TRUE(manager->CacheLookup(Url("http://h/p.php?x=1"), path, state));
    EXPECT_EQ(state, DownloadTask::kPartial);
    EXPECT_FALSE(manager->CacheLookup(Url("http://h/other"), path, state));
    EXPECT_EQ(state, DownloadTask::kFetch);
    EXPECT_EQ(manager->IndexEntries()[0].referenced, 1000500);
    EXPECT_EQ(manager->PartialSize(Url("http://h/a.zip")), 5);
    EXPECT_EQ(manager->PartialSize(Url("http://h/none")), 0);
    g_now = 1000000;

    // Removing deletes the file; clearing goes entry by entry.
    manager->RemoveCachedDownload(Url("http://h/a.zip"));
    EXPECT_FALSE(std::filesystem::exists(folder.File("downloads/a.zip")));
    manager->LoadIndexText("k1\n{\ncachefilename \"x\"\n}\nHTTP://Odd Key\n{\n}\n");
    manager->ClearDownloadCache();
    EXPECT_TRUE(manager->IndexEntries().empty());
    EXPECT_TRUE(manager->SaveCacheIndex());
    EXPECT_EQ(ReadFile(folder.File("downloads/cachefile.txt")), "\xEF\xBB\xBF\r\n");
}

TEST_F(Downloads, TamperedIndexLinesAreDropped) {
    std::ofstream(folder.Path() + "/victim") << "keep";
    manager->LoadIndexText("http://h/a\n{\n  cachefilename \"../../victim\"\n  cachestate 3\n}\n"
                           "http://h/b\n{\n  cachefilename \"/etc/passwd\"\n}\n"
                           "http://h/c\n{\n  cachefilename \"ok.bin\"\n  cachestate 9\n}\n"
                           "http://h/d\n{\n  cachefilename \"good.bin\"\n  cachestate 3\n  cachefilesize zz\n}\n"
                           "http://h/d\n{\n  cachefilename \"second.bin\"\n}\n"
                           // The index's own files, and a file another entry names.
                           "http://h/e\n{\n  cachefilename \"cachefile.txt\"\n}\n"
                           "http://h/f\n{\n  cachefilename \"CacheFile.Journal\"\n}\n"
                           "http://h/g\n{\n  cachefilename \"cachefile.txt.partial.a1b2c3\"\n}\n"
                           "http://h/h\n{\n  cachefilename \"good.bin\"\n}\n"
                           "}\n{\nstray\n");
    auto entries = manager->IndexEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].key, "http://h/d");
    EXPECT_EQ(entries[0].fileName, "good.bin");
    manager->ClearDownloadCache();
    EXPECT_EQ(ReadFile(folder.Path() + "/victim"), "keep");
}

TEST_F(Downloads, IndexChangesSurviveARunThatNeverSaves) {
    std::ofstream(folder.File("downloads/a.zip")) << "12345";
    std::ofstream(folder.File("downloads/c.zip")) << "1";
    manager->RecordDownload(Url("http://h/a.zip"), folder.File("downloads/a.zip"), true);
    manager->RecordDownload(Url("http://h/b.bin"), folder.File("downloads/b.bin"), false);
    manager->RecordDownload(Url("http://h/c.zip"), folder.File("downloads/c.zip"), true);
    manager->RemoveCachedDownload(Url("http://h/c.zip"));
    // Each change is one journal line; the index file is not written yet.
    // The records of whole files wait until their files are on the disk
    // (the next save), and one removed meanwhile is never written.
    EXPECT_FALSE(std::filesystem::exists(folder.File("downloads/cachefile.txt")));
    EXPECT_EQ(ReadFile(folder.File("downloads/cachefile.journal")),
              "+ http://h/b.bin b.bin 1000000 1000000 0 0\n"
              "- http://h/c.zip\n");
    // The folder as a run that dies now leaves it.
    std::filesystem::copy(folder.File("downloads"), folder.File("crashed"));
    // A save writes every change into the index and drops the journal.
    manager->Update();
    EXPECT_FALSE(std::filesystem::exists(folder.File("downloads/cachefile.journal")));
    const std::string saved = ReadFile(folder.File("downloads/cachefile.txt"));
    EXPECT_NE(saved.find("http://h/a.zip"), std::string::npos);
    EXPECT_NE(saved.find("http://h/b.bin"), std::string::npos);
    DownloadManager::Destroy();

    // The next run over the crashed folder starts from the entries its
    // journal holds (not the whole file whose record was still waiting) and
    // saves them at its first Update.
    Net::DownloadSettings settings;
    settings.folder = folder.File("crashed");
    manager = DownloadManager::Create(settings);
    const auto entries = manager->IndexEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].key, "http://h/b.bin");
    EXPECT_EQ(entries[0].state, 0);
    manager->Update();
    const std::string recovered = ReadFile(folder.File("crashed/cachefile.txt"));
    EXPECT_NE(recovered.find("http://h/b.bin"), std::string::npos);
    EXPECT_EQ(recovered.find("http://h/a.zip"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder.File("crashed/cachefile.journal")));
    DownloadManager::Destroy();

    // A crash in the middle of a line: that line is dropped, and a change
    // of the next run appended after it is kept.
    std::ofstream(folder.File("crashed/cachefile.journal")) << "- http://h/b.bin\n+ http://h/a.zip a.z";
    manager = DownloadManager::Create(settings);
    manager->RecordDownload(Url("http://h/d.bin"), folder.File("crashed/d.bin"), false);
    std::filesystem::copy(folder.File("crashed"), folder.File("again"));
    settings.folder = folder.File("again");
    DownloadManager::Destroy();
    manager = DownloadManager::Create(settings);
    std::vector<std::string> keys;
    for (const auto &e : manager->IndexEntries()) keys.push_back(e.key + " " + e.fileName);
    EXPECT_EQ(keys, (std::vector<std::string>{"http://h/d.bin d.bin"}));
}

namespace {

// Seen by the injected sync: the files of each call, and every file that
// the disk's journal or index already recorded whole when it came.
std::string g_syncFolder;
std::vector<std::vector<std::string>> g_syncCalls;
std::vector<std::string> g_recordedBeforeSync;
bool g_syncWorks = true;

// Whether the journal or the index on the disk records the file whole.
bool RecordedWhole(const std::string &folder, const std::string &name) {
    std::istringstream journal(ReadFile(folder + "/cachefile.journal"));
    for (std::string line; std::getline(journal, line);) {
        std::istringstream words(line);
        std::string plus, key, file, downloaded, referenced, state;
        if (words >> plus >> key >> file >> downloaded >> referenced >> state && plus == "+" && file == name &&
            state != "0")
            return true;
    }
    const std::string index = ReadFile(folder + "/cachefile.txt");
    const size_t at = index.find("\"" + name + "\"");
    if (at == std::string::npos) return false;
    // "  cachestate" padded with blanks, then the number.
    const size_t state = index.find("cachestate", at), end = index.find('}', at);
    if (state >= end) return false;
    const size_t number = index.find_first_not_of(' ', state + 10);
    return number < end && index[number] != '0';
}

bool WatchedSync(const std::vector<std::string> &paths) {
    g_syncCalls.emplace_back();
    for (const std::string &path : paths) {
        const std::string name = path.substr(path.rfind('/') + 1);
        g_syncCalls.back().push_back(name);
        if (RecordedWhole(g_syncFolder, name)) g_recordedBeforeSync.push_back(name);
    }
    return g_syncWorks;
}

} // namespace

// A file recorded whole is on the disk before any record on the disk says
// so: the records of files finished together wait for one sync of them
// all at the next save, then are written. A file that cannot be synced,
// or whose name is no longer the file recorded, is recorded not whole.
TEST_F(Downloads, WholeFilesReachTheDiskBeforeTheirRecords) {
    g_syncFolder = folder.File("downloads");
    g_syncCalls.clear();
    g_recordedBeforeSync.clear();
    g_syncWorks = true;
    DownloadManager::SetFileSync(&WatchedSync);
    struct Reset {
        ~Reset() { DownloadManager::SetFileSync(nullptr); }
    } reset;

    std::vector<DownloadTask *> tasks;
    for (const char *name : {"/a.bin", "/b.bin", "/c.bin"}) {
        peer.Set(name, {200, "", std::string("bytes of ") + name});
        tasks.push_back(Fetch(Base() + name));
    }
    std::ofstream(folder.File("downloads/direct.zip")) << "12345";
    manager->RecordDownload(Url("http://h/direct.zip"), folder.File("downloads/direct.zip"), true);
    manager->RecordDownload(Url("http://h/part.bin"), folder.File("downloads/part.bin"), false);
    std::vector<std::string> names;
    for (DownloadTask *task : tasks) {
        std::string path, mount;
        ASSERT_TRUE(DownloadTask::GetFile(task, path, mount));
        names.push_back(path.substr(path.rfind('/') + 1));
        DownloadTask::Release(task);
    }
    names.push_back("direct.zip");
    // Done and known in memory, on the disk not yet recorded whole; the
    // record of a file not whole is written at once.
    EXPECT_TRUE(g_syncCalls.empty());
    for (const std::string &name : names) EXPECT_FALSE(RecordedWhole(g_syncFolder, name)) << name;
    EXPECT_NE(ReadFile(g_syncFolder + "/cachefile.journal").find("+ http://h/part.bin part.bin"), std::string::npos);
    for (const auto &e : manager->IndexEntries()) {
        if (e.key != "http://h/part.bin") {
            EXPECT_EQ(e.state, 3) << e.key;
        }
    }

    // One sync of the four at the save, before the index names them.
    manager->Update();
    ASSERT_EQ(g_syncCalls.size(), 1u);
    std::vector<std::string> synced = g_syncCalls[0];
    std::sort(synced.begin(), synced.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(synced, names);
    EXPECT_TRUE(g_recordedBeforeSync.empty());
    for (const std::string &name : names) EXPECT_TRUE(RecordedWhole(g_syncFolder, name)) << name;
    manager->Update();
    EXPECT_EQ(g_syncCalls.size(), 1u);   // nothing waits: no sync

    // A sync that fails, and a name that is another file by then: both
    // recorded not whole, in memory too (so the next use fetches again).
    std::ofstream(folder.File("downloads/lost.zip")) << "123";
    std::ofstream(folder.File("downloads/swapped.zip")) << "1234";
    manager->RecordDownload(Url("http://h/swapped.zip"), folder.File("downloads/swapped.zip"), true);
    std::ofstream(folder.File("downloads/other")) << "4321";
    std::filesystem::rename(folder.File("downloads/other"), folder.File("downloads/swapped.zip"));
    g_syncWorks = false;
    {
        testutil::LogCapture log;
        manager->RecordDownload(Url("http://h/lost.zip"), folder.File("downloads/lost.zip"), true);
        EXPECT_TRUE(manager->SaveCacheIndex());
        EXPECT_EQ(log.Count("cannot write"), 2u) << log.Text();
    }
    ASSERT_EQ(g_syncCalls.size(), 2u);
    EXPECT_EQ(g_syncCalls[1], std::vector<std::string>{"lost.zip"});
    EXPECT_FALSE(RecordedWhole(g_syncFolder, "lost.zip"));
    EXPECT_FALSE(RecordedWhole(g_syncFolder, "swapped.zip"));
    for (const auto &e : manager->IndexEntries()) {
        if (e.fileName == "lost.zip" || e.fileName == "swapped.zip") {
            EXPECT_EQ(e.state, 0) << e.key;
        }
    }
    EXPECT_TRUE(g_recordedBeforeSync.empty());

    // An index that cannot be written (a folder in its place): the synced
    // records go to the journal, whole, after their one sync.
    g_syncWorks = true;
    std::filesystem::remove(folder.File("downloads/cachefile.txt"));
    std::filesystem::create_directory(folder.File("downloads/cachefile.txt"));
    std::ofstream(folder.File("downloads/late.zip")) << "1234567";
    manager->RecordDownload(Url("http://h/late.zip"), folder.File("downloads/late.zip"), true);
    {
        testutil::LogCapture log;
        EXPECT_FALSE(manager->SaveCacheIndex());
        EXPECT_EQ(log.Count("cannot write"), 0u) << log.Text();
    }
    ASSERT_EQ(g_syncCalls.size(), 3u);
    EXPECT_EQ(g_syncCalls[2], std::vector<std::string>{"late.zip"});
    EXPECT_NE(ReadFile(g_syncFolder + "/cachefile.journal").find("+ http://h/late.zip late.zip 1000000 1000000 3 7\n"),
              std::string::npos);
    EXPECT_TRUE(g_recordedBeforeSync.empty());
    std::filesystem::remove(folder.File("downloads/cachefile.txt"));
}

// The real syncs: a few files one by one, more (made by this run) in one
// call for the file system; a file this run did not make, alone.
TEST_F(Downloads, WaitingFilesAreSyncedOneByOneOrTogether) {
    for (int count : {1, 6}) {
        std::vector<DownloadTask *> tasks;
        for (int i = 0; i < count; ++i) {
            const std::string name = "/n" + std::to_string(count) + "_" + std::to_string(i) + ".bin";
            peer.Set(name, {200, "", "file " + name});
            tasks.push_back(Fetch(Base() + name));
        }
        std::ofstream(folder.File("downloads/old" + std::to_string(count) + ".zip")) << "older";
        manager->RecordDownload(Url("http://h/old" + std::to_string(count) + ".zip"),
                                folder.File("downloads/old" + std::to_string(count) + ".zip"), true);
        manager->Update();
        for (DownloadTask *task : tasks) {
            std::string path, mount;
            ASSERT_TRUE(DownloadTask::GetFile(task, path, mount));
            EXPECT_TRUE(RecordedWhole(folder.File("downloads"), path.substr(path.rfind('/') + 1))) << path;
            DownloadTask::Release(task);
        }
        EXPECT_TRUE(RecordedWhole(folder.File("downloads"), "old" + std::to_string(count) + ".zip"));
    }
    EXPECT_EQ(manager->IndexEntries().size(), 9u);
}

TEST_F(Downloads, JournalReplayIsSafeAndRepeatable) {
    const std::string index = "http://h/old\n{\n  cachefilename \"old.bin\"\n  cachestate 3\n}\n"
                              "http://h/kept\n{\n  cachefilename \"kept.bin\"\n  cachestate 3\n}\n";
    struct Case {
        const char *journal;
        std::vector<std::string> keys;   // the entries afterwards, in order
        const char *firstFile;
    } cases[] = {
        {"", {"http://h/old", "http://h/kept"}, "old.bin"},
        {"+ http://h/old new.bin 1 2 3 4\n", {"http://h/old", "http://h/kept"}, "new.bin"},
        {"- http://h/old\n+ http://h/n n.bin 1 2 0 0\n", {"http://h/kept", "http://h/n"}, "kept.bin"},
        {"+ http://h/n n.bin 1 2 0 0\n*\n+ http://h/m m.bin 1 2 2 9\n", {"http://h/m"}, "m.bin"},
        // A key added, removed and added again: the second replay puts it
        // after the entries added later, the same entries in another order.
        {"+ http://h/a a.zip 1 2 3 5\n- http://h/a\n+ http://h/a a.zip 1 2 3 5\n+ http://h/b b.bin 1 1 0 0\n",
         {"http://h/old", "http://h/kept", "http://h/a", "http://h/b"},
         "old.bin"},
        // Outside input: names that are not plain, odd states and numbers,
        // wrong word counts and a last line cut short change nothing.
        {"+ http://h/x ../../victim 1 2 3 4\n+ http://h/x /etc/passwd 1 2 3 4\n+ http://h/x x.bin 1 2 9 4\n"
         "+ http://h/x x.bin 1 2 3 zz\n+ http://h/x x.bin 1 2 3\n+  x.bin 1 2 3 4\n- http://h/old extra\n"
         "- http://h/none\n* *\n? http://h/old\n"
         // The index's own files, another entry's file.
         "+ http://h/x cachefile.txt 1 2 3 4\n+ http://h/x cachefile.journal 1 2 3 4\n"
         "+ http://h/y kept.bin 1 2 3 4\n+ http://h/old kept.bin 1 2 3 4\n- http://h/old",
         {"http://h/old", "http://h/kept"},
         "old.bin"},
    };
    for (const Case &c : cases) {
        manager->LoadIndexText(index);
        manager->ReplayIndexJournal(c.journal);
        const auto once = manager->IndexEntries();
        // A crash after the index was saved and before the journal went
        // replays it over the saved index: the same entries.
        manager->ReplayIndexJournal(c.journal);
        const auto twice = manager->IndexEntries();
        ASSERT_EQ(once.size(), c.keys.size()) << c.journal;
        ASSERT_EQ(twice.size(), c.keys.size()) << c.journal;
        // The order of the index carries nothing: entries are found by key.
        std::map<std::string, const DownloadManager::CacheEntry *> byKey;
        for (const auto &e : twice) byKey[e.key] = &e;
        ASSERT_EQ(byKey.size(), twice.size()) << c.journal;
        for (size_t i = 0; i < once.size(); ++i) {
            EXPECT_EQ(once[i].key, c.keys[i]) << c.journal;
            ASSERT_EQ(byKey.count(once[i].key), 1u) << c.journal;
            const auto &t = *byKey[once[i].key];
            EXPECT_EQ(t.fileName, once[i].fileName);
            EXPECT_EQ(t.state, once[i].state);
            EXPECT_EQ(t.size, once[i].size);
            EXPECT_EQ(t.downloaded, once[i].downloaded);
        }
        EXPECT_EQ(once[0].fileName, c.firstFile) << c.journal;
    }
}

// What a download folder holds besides the index (its journal and
// temporary files included), sorted.
std::vector<std::string> FolderFiles(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    names.erase(std::remove(names.begin(), names.end(), "cachefile.txt"), names.end());
    // The running manager's claims of the files it makes.
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string &n) { return n.rfind("cachefile.claims.", 0) == 0; }),
                names.end());
    return names;
}

// Hostile answers of a raw scripted peer: each download fails, says why in
// one log line, and leaves neither an index entry nor a file.
TEST_F(Downloads, HostileAnswersFailWithTheirReason) {
    std::string manyLines, longLines;
    for (int i = 0; i < 150; ++i) manyLines += "X-Filler: " + std::to_string(i) + "\r\n";
    for (int i = 0; i < 90; ++i) longLines += "X-Filler: " + std::string(800, 'a') + "\r\n";
    struct Case {
        const char *path;
        std::string answer;
        const char *reason;
        int32_t result;   // 4 an HTTP status or an empty body, 7 no whole head, 8 a refused body
    } cases[] = {
        {"/busy.gz", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", "HTTP 503 Service Unavailable", 4},
        // The status is the status line's: a header line never changes it.
        {"/status.gz", "HTTP/1.1 404 Not Found\r\nX-Note: a\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlist",
         "HTTP 404 Not Found", 4},
        {"/chunk.gz", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n0\r\n\r\n",
         "chunk size not a number", 8},
        {"/lines.gz", "HTTP/1.1 200 OK\r\n" + manyLines + "Content-Length: 2\r\n\r\nok", "header too long: over 100 lines", 4},
        {"/bytes.gz", "HTTP/1.1 200 OK\r\n" + longLines + "Content-Length: 2\r\n\r\nok", "header too long: over 64 KiB", 7},
        {"/big.gz", "HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\nabc", "body over 256 MiB", 8},
        // A chunk past the limit is refused before its data.
        {"/bigchunk.gz", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000001\r\nabc", "body over 256 MiB", 8},
        {"/cut.gz", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", "body cut short", 8},
        {"/lengths.gz", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "two different lengths", 8},
        {"/empty.gz", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "empty body", 4},
        {"/other.gz", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "not an HTTP answer", 4},
    };
    for (const Case &c : cases) {
        Route route;
        route.raw = c.answer;
        peer.Set(c.path, route);
    }
    for (const Case &c : cases) {
        testutil::LogCapture log;
        DownloadTask *task = Fetch(Base() + c.path);
        EXPECT_EQ(task->GetState(), DownloadTask::kFailed) << c.path;
        EXPECT_EQ(DownloadTask::GetResult(task), c.result) << c.path;
        DownloadTask::Release(task);
        manager->Update();
        EXPECT_EQ(log.Count("DownloadTask> download of '" + Base() + c.path + "' failed: " + c.reason + "\r\n"), 1u)
            << c.path << "\n" << log.Text();
        EXPECT_TRUE(manager->IndexEntries().empty()) << c.path;
        EXPECT_EQ(FolderFiles(folder.File("downloads")), std::vector<std::string>{}) << c.path;
    }
    // Nothing listens there: the connection's failure in words.
    Listener closed;
    const int port = closed.Port();
    closed.Stop();
    testutil::LogCapture log;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x.gz";
    DownloadTask::Release(Fetch(url));
    EXPECT_EQ(log.Count("DownloadTask> download of '" + url + "' failed: cannot connect to 127.0.0.1:" +
                        std::to_string(port) + "\r\n"),
              1u)
        << log.Text();
}

// With an HTTP proxy set nothing connects directly: an ftp URL is refused
// before any task exists, and a redirect to one (answered through the
// proxy) fails the task; the ftp host never sees a connection.
TEST_F(Downloads, WithAProxyNothingConnectsDirectly) {
    Listener ftpHost;
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(ftpHost.Port()) + "/list.gz";
    std::string tunnel;
    OneShotServer proxy(RelayProxy(&tunnel));
    manager = ProxiedManager(folder.File("downloads"), proxy.Port());

    testutil::LogCapture log;
    EXPECT_EQ(manager->RequestDownload(Url(ftp), 0, -1), nullptr);
    EXPECT_EQ(log.Count("DownloadManager> refused: " + ftp + " would connect directly, not through the HttpProxy"), 1u)
        << log.Text();

    peer.Set("/moved.gz", {302, "Location: " + ftp + "\r\n", ""});
    DownloadTask *task = Fetch(Base() + "/moved.gz");
    EXPECT_EQ(task->GetState(), DownloadTask::kFailed);
    DownloadTask::Release(task);
    manager->Update();
    EXPECT_EQ(log.Count("DownloadTask> download of '" + Base() + "/moved.gz' failed: redirect refused: " + ftp +
                        " would connect directly, not through the HttpProxy"),
              1u)
        << log.Text();
    // The redirect came through the proxy's tunnel.
    EXPECT_EQ(tunnel.rfind("CONNECT 127.0.0.1:" + std::to_string(peer.Port()) + " HTTP/1.0\r\n", 0), 0u) << tunnel;
    pollfd waiter{ftpHost.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&waiter, 1, 0), 0) << "a direct connection reached the ftp host";
    EXPECT_TRUE(manager->IndexEntries().empty());
    // The kept tunnel goes with its manager, before the proxy ends.
    DownloadManager::Destroy();
    Net::DownloadSettings settings;
    settings.folder = folder.File("downloads");
    manager = DownloadManager::Create(settings);
}

// Index entries are outside input: an entry naming a link, a hard link, the
// index or its journal, or a file another entry names, never leads a
// download's write anywhere but a new file of its own, in this run and in
// the next one over the same folder.
TEST_F(Downloads, IndexEntriesNeverLeadAWriteOutside) {
    DownloadManager::Destroy();
    const std::string d = folder.File("downloads");
    std::ofstream(folder.File("outside.txt")) << "keep";
    std::ofstream(folder.File("hard.txt")) << "keep too";
    std::filesystem::create_symlink(folder.File("outside.txt"), d + "/link.zip");
    std::filesystem::create_symlink(folder.File("outside.txt"), d + "/done.zip");
    std::filesystem::create_hard_link(folder.File("hard.txt"), d + "/hard.zip");
    std::ofstream(d + "/shared.zip") << "first";
    struct Case {
        const char *path;
        const char *fileName;
        int state;
    } cases[] = {
        {"/link.zip", "link.zip", 0},      // a refetch would write through the link
        {"/done.zip", "done.zip", 3},      // a complete entry naming a link
        {"/hard.zip", "hard.zip", 0},
        {"/self.zip", "cachefile.txt", 0},
        {"/partial.zip", "cachefile.txt.partial", 0},
        {"/journal.zip", "cachefile.journal", 0},
        {"/first.zip", "shared.zip", 3},
        {"/second.zip", "shared.zip", 0},  // names the file of /first.zip
    };
    std::string index;
    for (const Case &c : cases) {
        index += Base() + c.path + "\r\n{\r\n  cachefilename \"" + c.fileName + "\"\r\n  cachestate " +
                 std::to_string(c.state) + "\r\n}\r\n";
        peer.Set(c.path, {200, "", std::string("body of ") + c.path});
    }
    std::ofstream(d + "/cachefile.txt") << index;
    for (int run = 0; run < 2; ++run) {
        Net::DownloadSettings settings;
        settings.folder = d;
        manager = DownloadManager::Create(settings);
        for (const Case &c : cases) {
            if (std::string(c.path) == "/first.zip") continue;   // a hit of its own
            DownloadTask *task = Fetch(Base() + c.path);
            EXPECT_EQ(FileOf(task), std::string("body of ") + c.path) << c.path << " run " << run;
            std::string path, mount;
            ASSERT_TRUE(DownloadTask::GetFile(task, path, mount)) << c.path;
            EXPECT_EQ(path.rfind(d + "/dl", 0), 0u) << c.path << " " << path;
            DownloadTask::Release(task);
        }
        manager->Update();
        DownloadManager::Destroy();
        EXPECT_EQ(ReadFile(folder.File("outside.txt")), "keep") << run;
        EXPECT_EQ(ReadFile(folder.File("hard.txt")), "keep too") << run;
        EXPECT_EQ(ReadFile(d + "/shared.zip"), "first") << run;
        // The index is whole and names each URL's own file.
        const std::string saved = ReadFile(d + "/cachefile.txt");
        EXPECT_EQ(saved.find("cachefile.journal"), std::string::npos) << saved;
        EXPECT_EQ(saved.find("\"cachefile.txt"), std::string::npos) << saved;
        EXPECT_EQ(saved.find("\"link.zip\""), std::string::npos) << saved;
        EXPECT_EQ(saved.find("\"hard.zip\""), std::string::npos) << saved;
        EXPECT_EQ(saved.find("\"done.zip\""), std::string::npos) << saved;
        EXPECT_NE(saved.find(Base() + "/self.zip\r\n"), std::string::npos) << saved;
    }
    Net::DownloadSettings settings;
    settings.folder = d;
    manager = DownloadManager::Create(settings);
}

TEST(CookieStore, JarsArePerSchemeAndHost) {
    testutil::TempFolder folder;
    Net::DownloadSettings settings;
    settings.folder = folder.File("d");
    DownloadManager *manager = DownloadManager::Create(settings);
    Net::HTTPCookieJar secure;
    secure.server.Parse("https://Shop.example");
    secure.cookieCount = 1;
    strcpy(secure.cookieNames[0], "session");
    strcpy(secure.cookieValues[0], "s3cret");
    manager->StoreCookies(secure);

    Net::HTTPCookieJar plain;
    plain.server.Parse("http://shop.example");
    manager->LoadCookies(plain);
    EXPECT_EQ(plain.cookieCount, 0);
    Net::HTTPCookieJar again;
    again.server.Parse("https://shop.example/path");
    manager->LoadCookies(again);
    EXPECT_EQ(again.cookieCount, 1);
    EXPECT_STREQ(again.cookieValues[0], "s3cret");
    EXPECT_STREQ(again.server.path, "/path");
    DownloadManager::Destroy();
}

} // namespace
