// The download-service client and the web lookup caches: the two database
// sections against hand-computed bytes, the caches' rules with an injected
// clock, and whole exchanges with a TLS loopback peer standing in for the
// web service (search answer, gzip asset list, thumbnail, user names).
#include "net/Depotrix.h"
#include "net/DownloadManager.h"
#include "net/NetServices.h"
#include "net/NetTransport.h"
#include "net/WebLookup.h"
#include "http_peer.h"
#include "localhost_service.h"

#include "common/hex_bytes.h"
#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "contentdata/ACSChunkRef.h"
#include "contentdata/ConfigText.h"
#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/DatabaseFile.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "vokbase/Log.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <csignal>
#include <filesystem>

using namespace nettest;
using Net::DownloadManager;
using Net::DownloadTask;
using Net::QADDepotrix;
using testutil::HexBytes;

namespace {

double g_clock = 1000.0;
double TestClock() { return g_clock; }
uint64_t g_time = 1300000000;
uint64_t TestTime() { return g_time; }

std::vector<uint8_t> Bytes(const std::string &text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> Append(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs f on a memory stream holding bytes; gives what f wrote when asked.
struct Memory {
    Vok::DynamicBuffer block;
    TBuffer stream{&block};
    explicit Memory(const std::vector<uint8_t> &bytes = {}) {
        if (!bytes.empty()) stream.Write(bytes.data(), uint32_t(bytes.size()));
        stream.Seek(0, 0);
    }
    std::vector<uint8_t> Written() {
        const uint32_t size = stream.GetSize();
        stream.Seek(0, 0);
        std::vector<uint8_t> out(size);
        stream.Read(out.data(), size);
        return out;
    }
};

std::string Gzip(const std::string &text) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

ACSChunkRef ConfigText(const std::string &text) {
    Vok::DynamicBuffer block;
    if (!text.empty()) block.SetExternal(text.data(), uint32_t(text.size()));
    TBuffer stream(&block);
    ACSChunkRef answer;
    ConfigTextRead(answer, stream, false);
    return answer;
}

std::string WrittenState() {
    Memory out;
    QADDepotrix::Write(out.stream);
    const auto bytes = out.Written();
    return std::string(bytes.begin(), bytes.end());
}

class Sections : public ::testing::Test {
protected:
    static void ApplyAnswer(const std::string &text) { QADDepotrix::ApplySearchAnswer(ConfigText(text), "test"); }
    void SetUp() override {
        Net::SetLookupClock(&TestClock);
        QADDepotrix::SetTimeSource(&TestTime);
        Net::ClearUserNameCache();
        QADDepotrix::Reset();
    }
    void TearDown() override {
        Net::ClearUserNameCache();
        Net::ClearAssetThumbnailCache();
        Net::ResetAssetDescriptionCache();
        QADDepotrix::Reset();
        QADDepotrix::SetTimeSource(nullptr);
        Net::SetLookupClock(nullptr);
    }
};

TEST_F(Sections, UserNameRecordByHand) {
    const auto bytes = Append(HexBytes("00000000 01000000 06000000"),
                              Append(Bytes(std::string("alice", 6)), HexBytes("2A000000 2A000000")));
    Memory in(bytes);
    ASSERT_TRUE(Net::LoadUserNameCache(in.stream));
    EXPECT_STREQ(static_cast<const char *>(Net::LookUpUserName(42)), "alice");
    EXPECT_EQ(Net::FindUserIdByName("ALICE"), 42);
    Memory out;
    Net::SaveUserNameCache(out.stream);
    EXPECT_EQ(out.Written(), bytes);

    // Names are kept lower-cased.
    Net::ClearUserNameCache();
    Net::AddUserName("Bob", 7, 8);
    Memory bob;
    Net::SaveUserNameCache(bob.stream);
    EXPECT_EQ(bob.Written(), Append(HexBytes("00000000 01000000 04000000"),
                                    Append(Bytes(std::string("bob", 4)), HexBytes("07000000 08000000"))));

    Memory empty(HexBytes("00000000 00000000"));
    EXPECT_TRUE(Net::LoadUserNameCache(empty.stream));
}

TEST_F(Sections, DamagedUserNameRecordsLoadNothing) {
    const char *cases[] = {
        "01000000 00000000",                                     // version 1
        "00000000 01000000 06000000 616C69636500 FFFFFFFF 2A000000",   // first number -1
        "00000000 01000000 00000000 05000000 FFFFFFFF",          // empty name, id -1
        "00000000 02000000 06000000 616C69636500 2A000000 2A000000",   // count past the end
        "00000000 FFFFFFFF",                                     // impossible count
    };
    for (const char *hex : cases) {
        Net::AddUserName("kept", 1, 1);
        Memory in(HexBytes(hex));
        EXPECT_FALSE(Net::LoadUserNameCache(in.stream)) << hex;
        EXPECT_FALSE(Net::GetCachedUserName(1).GetNode()) << hex;
    }
}

TEST_F(Sections, ClientStateByHand) {
    const auto bytes = Append(HexBytes("01000000 02000000 5431 100E000000000000 01000000 0B000000"),
                              Bytes(std::string("http://a/b", 11)));
    Memory in(bytes);
    ASSERT_TRUE(QADDepotrix::Read(in.stream));
    EXPECT_EQ(QADDepotrix::GetMarker(), "T1");
    EXPECT_EQ(QADDepotrix::GetLastSearchTime(), 3600u);
    EXPECT_EQ(QADDepotrix::QueuedURLs(), std::vector<std::string>{"http://a/b"});
    Memory out;
    QADDepotrix::Write(out.stream);
    EXPECT_EQ(out.Written(), bytes);
}

TEST_F(Sections, ClientStateEdges) {
    testutil::LogCapture log;
    // Another version fails (the database load fails with it).
    Memory other(HexBytes("02000000"));
    EXPECT_FALSE(QADDepotrix::Read(other.stream));
    EXPECT_EQ(log.Count("QADDepotrix::Read> unknown file format version 2"), 1u);
    // A search time in the future reads as 0.
    Memory future(HexBytes("01000000 00000000 FFFFFFFF00000000 00000000"));
    ASSERT_TRUE(QADDepotrix::Read(future.stream));
    EXPECT_EQ(QADDepotrix::GetLastSearchTime(), 0u);
    EXPECT_EQ(log.Count("future-dated timestamp, resetting"), 1u);
    // A queued URL that is not a service URL is never kept: a "file" one,
    // or one whose text form reads back as another one (after an empty
    // password "@h" would be the host, and "ftp://u@@h/l.gz" has none).
    const struct {
        const char *length;
        std::string dropped;
    } cases[] = {{"15000000", "file://morvex/x/y.gz"}, {"11000000", "ftp://u:@@h/l.gz"}};
    for (const auto &[length, dropped] : cases) {
        const auto bytes = Append(HexBytes("01000000 00000000 0000000000000000 02000000"),
                                  Append(Append(HexBytes(length), Bytes(dropped + '\0')),
                                         Append(HexBytes("0D000000"), Bytes(std::string("ftp://h/l.gz", 13)))));
        Memory in(bytes);
        ASSERT_TRUE(QADDepotrix::Read(in.stream)) << dropped;
        EXPECT_EQ(QADDepotrix::QueuedURLs(), std::vector<std::string>{"ftp://h/l.gz"}) << dropped;
    }
    // Short streams fail.
    Memory cut(HexBytes("01000000 05000000 5431"));
    EXPECT_FALSE(QADDepotrix::Read(cut.stream));
}

// The queue as it stands is what the database saves: Shutdown (which comes
// before the save) keeps it, and a password never reaches the saved state
// (the URL is fetched again without one; its user name stays). A URL the
// client would never send (a blank or a control byte in it) is dropped
// alone, the URLs behind it stay.
TEST_F(Sections, QueueIsSavedAsItStandsWithoutPasswords) {
    ApplyAnswer("timestamp \"T\"\r\nfiles\r\n{\r\n"
                "  0 \"https://agent:L1stS3cret@h/one.gz\"\r\n"
                "  1 \"http://h/with blank.gz\"\r\n"
                "  2 \"http://h/bell\a.gz\"\r\n"
                "  3 \"ftp://h/two.gz\"\r\n}\r\n");
    EXPECT_EQ(QADDepotrix::QueuedURLs(),
              (std::vector<std::string>{"https://agent:L1stS3cret@h/one.gz", "ftp://h/two.gz"}));
    QADDepotrix::Shutdown();
    EXPECT_EQ(QADDepotrix::QueuedURLs().size(), 2u);
    const std::string state = WrittenState();
    EXPECT_EQ(state.find("L1stS3cret"), std::string::npos);
    EXPECT_NE(state.find("https://agent@h/one.gz"), std::string::npos);
    EXPECT_NE(state.find("ftp://h/two.gz"), std::string::npos);
    // A state an older run saved with a password is read without it; an
    // unusable URL between two good ones drops alone.
    const std::string urls[] = {"https://u:pw@h/a.gz", "http://h/a b.gz", "http://h/c.gz"};
    std::vector<uint8_t> bytes = HexBytes("01000000 00000000 0000000000000000 03000000");
    for (const std::string &url : urls) {
        const uint32_t length = uint32_t(url.size() + 1);
        bytes = Append(bytes, {uint8_t(length), 0, 0, 0});
        bytes = Append(bytes, Bytes(url + '\0'));
    }
    Memory in(bytes);
    ASSERT_TRUE(QADDepotrix::Read(in.stream));
    EXPECT_EQ(QADDepotrix::QueuedURLs(), (std::vector<std::string>{"https://u@h/a.gz", "http://h/c.gz"}));
}

// A search answer over 16 MiB is refused saying so and naming the cap (a
// byte over it is enough); a small one is read.
TEST_F(Sections, SearchAnswerOverTheCapIsRefusedSayingSo) {
    testutil::TempFolder folder;
    testutil::LogCapture log;
    const std::string head = "timestamp \"T9\"\r\nfiles\r\n{\r\n}\r\n";
    const std::string over = folder.File("over.txt"), at = folder.File("at.txt");
    WriteFile(over, head + std::string(QADDepotrix::kMaxSearchAnswer + 1 - head.size(), ' '));
    WriteFile(at, head);
    EXPECT_FALSE(QADDepotrix::ParseSearchResults(over, ""));
    EXPECT_EQ(log.Count("QADDepotrix::ParseSearchResults> '" + over + "' is over 16 MiB: refused\r\n"), 1u) << log.Text();
    EXPECT_EQ(QADDepotrix::GetMarker(), "");
    EXPECT_TRUE(QADDepotrix::ParseSearchResults(at, ""));
    EXPECT_EQ(QADDepotrix::GetMarker(), "T9");
}

// URLs already queued are not queued again (compared as URL::Equals does:
// scheme, user and host without regard to case), also within one answer;
// the marker keeps no control bytes.
TEST_F(Sections, SearchAnswerQueuesEachURLOnce) {
    ApplyAnswer("timestamp \"T1\"\r\nfiles\r\n{\r\n  0 \"http://H/a.gz\"\r\n}\r\n");
    ApplyAnswer("timestamp \"T\x1b]2;x\a2\"\r\nfiles\r\n{\r\n  0 \"HTTP://h/a.gz\"\r\n  1 \"http://h/A.gz\"\r\n"
                "  2 \"http://h/A.gz\"\r\n  3 \"http://h:80/a.gz\"\r\n}\r\n");
    EXPECT_EQ(QADDepotrix::QueuedURLs(),
              (std::vector<std::string>{"http://H/a.gz", "http://h/A.gz", "http://h:80/a.gz"}));
    EXPECT_EQ(QADDepotrix::GetMarker(), "T]2;x2");
}

// Names from the service (or stored from it) hold no control bytes: one
// line each, nothing that steers a terminal, also after a database load.
TEST_F(Sections, UserNamesLoseControlBytes) {
    Net::AddUserName("Al\rice\n+ <kuid:666:1> : injected\x1b[31m\a", 42, 42);
    EXPECT_STREQ(static_cast<const char *>(Net::LookUpUserName(42)), "alice+ <kuid:666:1> : injected[31m");
    const std::string stored = "B\x7f\x1bob\r\n";
    Memory in(Append(Append(HexBytes("00000000 01000000"), {uint8_t(stored.size() + 1), 0, 0, 0}),
                     Append(Bytes(stored + '\0'), HexBytes("07000000 07000000"))));
    ASSERT_TRUE(Net::LoadUserNameCache(in.stream));
    EXPECT_STREQ(static_cast<const char *>(Net::LookUpUserName(7)), "bob");
}

TEST_F(Sections, DatabaseFileCarriesBothSections) {
    Net::InstallDatabaseHooks();
    Net::AddUserName("Alice", 42, 42);
    Memory state(Append(HexBytes("01000000 02000000 5431 100E000000000000 01000000 0B000000"),
                        Bytes(std::string("http://a/b", 11))));
    ASSERT_TRUE(QADDepotrix::Read(state.stream));
    Memory file;
    ASSERT_TRUE(WriteDatabase(file.stream));
    Net::ClearUserNameCache();
    QADDepotrix::Reset();
    file.stream.Seek(0, 0);
    ASSERT_TRUE(ReadDatabase(file.stream));
    EXPECT_STREQ(static_cast<const char *>(Net::LookUpUserName(42)), "alice");
    EXPECT_EQ(QADDepotrix::GetMarker(), "T1");
    EXPECT_EQ(QADDepotrix::QueuedURLs().size(), 1u);
    SetNetworkSectionHooks(nullptr);
    ClearTables();
}

TEST_F(Sections, UserNameLookups) {
    struct Case {
        int32_t id;
        const char *name;
    } cases[] = {{0, "-"}, {-2, "unknown"}, {-7, "Velmo"}, {-1, "Velmo"}, {42, "#42"}};
    for (const Case &c : cases) EXPECT_STREQ(static_cast<const char *>(Net::LookUpUserName(c.id)), c.name) << c.id;
    EXPECT_EQ(Net::QueuedUserIdsText(), "42");
    Net::LookUpUserName(42);
    EXPECT_EQ(Net::QueuedUserIdsText(), "42");
    // 33 queued; the 34th distinct id drops the oldest.
    for (int id = 100; id < 132; ++id) Net::LookUpUserName(id);
    EXPECT_EQ(Net::QueuedUserIdsText().substr(0, 3), "42,");
    Net::LookUpUserName(500);
    const std::string queued = Net::QueuedUserIdsText();
    EXPECT_EQ(queued.substr(0, 4), "100,");
    EXPECT_EQ(queued.substr(queued.size() - 4), ",500");
    // The dropped id can be queued again.
    Net::LookUpUserName(42);
    EXPECT_EQ(queued.find("42,"), std::string::npos);
    EXPECT_NE(Net::QueuedUserIdsText().find(",42"), std::string::npos);
}

TEST_F(Sections, ThumbnailAndDescriptionSpacing) {
    // Without a manager the requests are noted but nothing is sent.
    const KUID a(5, 1, 0), b(5, 2, 0), c(5, 3, 0);
    EXPECT_FALSE(Net::RequestAssetThumbnail(KUID(-3, 1, 0)));
    EXPECT_TRUE(Net::RequestAssetThumbnail(a));
    EXPECT_EQ(Net::GetAssetThumbnailState(a), 0);
    g_clock += 1.0;
    EXPECT_TRUE(Net::RequestAssetThumbnail(b));   // 1 s later: nothing asked
    EXPECT_EQ(Net::GetAssetThumbnailState(b), -1);
    g_clock += 2.0;   // exactly 3 s: still too soon
    EXPECT_TRUE(Net::RequestAssetThumbnail(b));
    EXPECT_EQ(Net::GetAssetThumbnailState(b), -1);
    g_clock += 0.5;
    EXPECT_TRUE(Net::RequestAssetThumbnail(b));
    EXPECT_EQ(Net::GetAssetThumbnailState(b), 0);

    Net::RequestAssetDescription(a);
    g_clock += 10.0;
    Net::RequestAssetDescription(a);   // the KUID asked last: ignored
    Net::RequestAssetDescription(c);
    g_clock += 10.0;
    Net::RequestAssetDescription(a);   // already asked
    std::string text;
    EXPECT_FALSE(Net::GetAssetDescription(a, text));
    EXPECT_EQ(Net::KUIDPlainText(KUID(5, 1, 0)), "5:1");
    EXPECT_EQ(Net::KUIDPlainText(KUID(5, 1, 3)), "5:1:3");
    EXPECT_EQ(Net::KUIDPlainText(KUID::Null()), "NULLKUID");
}

class WebService : public Sections {
protected:
    void SetUp() override {
        Sections::SetUp();
        EXPECT_TRUE(LocalhostService::Get().trusted);
        // Past the spacing of lookups an earlier test made.
        g_clock += 10.0;
        peer = std::make_unique<HttpPeer>(&LocalhostService::Get().server);
        Net::SetWebServiceHost("localhost:" + std::to_string(peer->Port()));
        Net::DownloadSettings settings;
        settings.folder = root.File("cache/downloads");
        DownloadManager::Create(settings);
        QADDepotrix::SetLineYield(0);
        ClearTables();
    }
    void TearDown() override {
        QADDepotrix::Shutdown();
        Net::ClearUserNameCache();
        Net::ClearAssetThumbnailCache();
        Net::ResetAssetDescriptionCache();
        DownloadManager::Destroy();
        peer.reset();
        Net::SetWebServiceHost("");
        QADDepotrix::SetSearchDue(false);
        QADDepotrix::SetRetryTime(30.0f);
        QADDepotrix::SetLineYield(10);
        ClearTables();
        Sections::TearDown();
    }
    std::string Host() const { return "https://localhost:" + std::to_string(peer->Port()); }
    // Answers the search with the one list and runs the client until the
    // answer is taken and the queue is empty again (at most 5 s).
    bool SearchUntilQueueEmpty(const std::string &list) {
        peer->Set("/games/gamefiles/morvex/scripts/RecordManager/client.php?LASTRECEIVEDFILE=",
                  {200, "", "timestamp \"M\"\r\nfiles\r\n{\r\n  0 \"" + list + "\"\r\n}\r\n"});
        QADDepotrix::SetSearchDue(true);
        QADDepotrix::SetRetryTime(0.0f);
        return Until([] { return QADDepotrix::GetMarker() == "M" && QADDepotrix::QueuedURLs().empty(); }, true);
    }
    // Services the lookups until pred holds (at most 5 s).
    template <class Pred> bool Until(Pred pred, bool idle = false) {
        for (int i = 0; i < 500; ++i) {
            if (idle) QADDepotrix::Idle();
            Net::ServiceWebLookups(root.Path());
            DownloadManager::Get()->Update();
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    testutil::TempFolder root;
    std::unique_ptr<HttpPeer> peer;
};

TEST_F(WebService, ThumbnailsAreStoredOrMarkedMissing) {
    const KUID a(424242, 7, 0), b(424242, 8, 0);
    peer->Set("/games/gamefiles/morvex/scripts/asset_thumbnail.php?SearchCriteria=424242:7", {200, "", "JPEGDATA"});
    EXPECT_TRUE(Net::RequestAssetThumbnail(a));
    ASSERT_TRUE(Until([&] { return Net::GetAssetThumbnailState(a) != 0; }));
    EXPECT_EQ(Net::GetAssetThumbnailState(a), 1);
    EXPECT_EQ(ReadFile(Net::ThumbnailPath(root.Path(), a)), "JPEGDATA");
    EXPECT_EQ(Net::ThumbnailPath("/r", a), "/r/cache/thumbnails/424242_7.jpg");

    g_clock += 5;
    EXPECT_TRUE(Net::RequestAssetThumbnail(b));   // the peer has none: 404
    ASSERT_TRUE(Until([&] { return Net::GetAssetThumbnailState(b) != 0; }));
    EXPECT_EQ(Net::GetAssetThumbnailState(b), 3);
    EXPECT_FALSE(Net::RequestAssetThumbnail(b));
}

TEST_F(WebService, DescriptionsAnswered) {
    const KUID a(424242, 7, 0);
    peer->Set("/games/gamefiles/morvex/scripts/asset_description.php?SearchCriteria=424242:7",
              {200, "", "A train.\r\n\x1b[2JSecond\a line."});
    Net::RequestAssetDescription(a);
    std::string text;
    ASSERT_TRUE(Until([&] { return Net::GetAssetDescription(a, text); }));
    // Its lines stay (the printer escapes them); no other control byte.
    EXPECT_EQ(text, "A train.\r\n[2JSecond line.");
}

TEST_F(WebService, QueuedUserIdsGoOutTogether) {
    peer->Set("/games/gamefiles/morvex/scripts/user_name.php?SearchCriteria=42,43",
              {200, "", "42 \"Alice\"\r\n43 \"tester\"\r\n99 \"not asked\"\r\n"});
    EXPECT_STREQ(static_cast<const char *>(Net::LookUpUserName(42)), "#42");
    Net::LookUpUserName(43);
    ASSERT_TRUE(Until([] { return Net::GetCachedUserName(43).GetNode() != nullptr; }));
    EXPECT_STREQ(static_cast<const char *>(Net::LookUpUserName(42)), "alice");
    EXPECT_STREQ(static_cast<const char *>(Net::LookUpUserName(43)), "tester");
    EXPECT_FALSE(Net::GetCachedUserName(99).GetNode());
    EXPECT_EQ(peer->Requests().size(), 1u);
}

TEST_F(WebService, SearchThenListMergesIntoTheDatabase) {
    testutil::LogCapture log;
    const std::string list = Host() + "/lists/l1.gz";
    peer->Set("/games/gamefiles/morvex/scripts/RecordManager/client.php?LASTRECEIVEDFILE=",
              {200, "", "timestamp \"T 2\"\r\nfiles\r\n{\r\n  0 \"" + list + "\"\r\n  1 \"" + list +
                            "\"\r\n  2 \"file://morvex/cache/x\"\r\n}\r\n"});
    peer->Set("/lists/l1.gz", {200, "",
                               Gzip("<kuid:424242:7> FT 1300000000 Test Asset\n"
                                    "\n"
                                    "<NULL> FT 1 Null Asset\n"
                                    "<kuid:424242:8> FT 12x Bad Number\n"
                                    "<kuid:424242:9> FT\n"
                                    "<kuid:424242:10> FT 99999999999 Too Big\n"
                                    "<kuid:424242:11> ZZ 5 Other Code\r\n")});
    QADDepotrix::SetSearchDue(true);
    QADDepotrix::SetRetryTime(0.0f);
    ASSERT_TRUE(Until([] { return FindRecord(KUID(424242, 11, 0)) != nullptr; }, true));
    EXPECT_EQ(QADDepotrix::GetMarker(), "T 2");
    EXPECT_EQ(QADDepotrix::GetLastSearchTime(), g_time);
    ASSERT_TRUE(Until([] { return QADDepotrix::QueuedURLs().empty(); }, true));

    const QADAssetRecord *r = FindRecord(KUID(424242, 7, 0));
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(static_cast<const char *>(r->name), "Test Asset");
    EXPECT_STREQ(static_cast<const char *>(r->categories), "FL;SCEN");
    EXPECT_EQ(r->installedTime, 1300000000u);
    EXPECT_TRUE(r->flags.load() & QADAssetRecord::kOnDownloadService);
    for (int bad : {8, 9, 10}) EXPECT_EQ(FindRecord(KUID(424242, bad, 0)), nullptr) << bad;
    EXPECT_EQ(log.Count("QADDepotrix::ParseSearchResults> 3 files"), 1u);
    EXPECT_EQ(log.Count("QADDepotrix::Idle> Downloading asset list: " + list), 1u);

    // A second search within 6 h asks nothing.
    const size_t asked = peer->Requests().size();
    QADDepotrix::SetSearchDue(true);
    QADDepotrix::Idle();
    EXPECT_EQ(log.Count("too soon for auto-update"), 1u);
    EXPECT_EQ(peer->Requests().size(), asked);
    EXPECT_FALSE(QADDepotrix::IsBusy());
    // 6 h later the marker goes with the search, percent-encoded.
    g_time += QADDepotrix::kSearchInterval;
    EXPECT_EQ(QADDepotrix::SearchURL(), Host() + "/games/gamefiles/morvex/scripts/RecordManager/client.php?"
                                                 "LASTRECEIVEDFILE=T%202");
}

// A list the server refuses (404) keeps its place in the queue and is asked
// for again 2 minutes later; that is kept in this run alone (the next run
// asks again at once).
TEST_F(WebService, FailedListStaysFirstAndWaits) {
    testutil::LogCapture log;
    QADDepotrix::Reset();
    const std::string gone = Host() + "/lists/gone.gz";
    peer->Set("/games/gamefiles/morvex/scripts/RecordManager/client.php?LASTRECEIVEDFILE=",
              {200, "", "timestamp \"M\"\r\nfiles\r\n{\r\n  0 \"" + gone + "\"\r\n}\r\n"});
    QADDepotrix::SetSearchDue(true);
    QADDepotrix::SetRetryTime(0.0f);
    ASSERT_TRUE(Until([&] { return QADDepotrix::BackOffUntil(gone) > 0; }, true));
    EXPECT_EQ(log.Count("QADDepotrix::Idle> Failed download of '" + gone + "'. Retrying in 2 minutes."), 1u);
    EXPECT_EQ(QADDepotrix::BackOffUntil(gone), g_time + 120);
    EXPECT_EQ(QADDepotrix::QueuedURLs().size(), 1u);
    const size_t asked = peer->Requests().size();
    for (int i = 0; i < 5; ++i) QADDepotrix::Idle();
    EXPECT_EQ(peer->Requests().size(), asked);
    EXPECT_FALSE(QADDepotrix::IsBusy());
    // Not kept for the next run.
    EXPECT_EQ(ReadFile(root.File("cache/downloads/cachefile.failures")), "");
    g_time += 121;
    EXPECT_TRUE(QADDepotrix::IsBusy());
    ASSERT_TRUE(Until([&] { return peer->Requests().size() > asked; }, true));
}

// A list cut short (its gzip stream ends early) is not taken as read: it
// stays first in the queue, its copy leaves the cache (so that it is
// fetched again), and the lines before the cut stay merged.
TEST_F(WebService, CutListStaysQueuedAndLeavesTheCache) {
    testutil::LogCapture log;
    const std::string list = Host() + "/lists/cut.gz";
    std::string lines;
    for (int i = 1; i <= 4000; ++i) lines += "<kuid:424243:" + std::to_string(i) + "> FT 5 Asset " + std::to_string(i) + "\n";
    const std::string whole = Gzip(lines);
    peer->Set("/games/gamefiles/morvex/scripts/RecordManager/client.php?LASTRECEIVEDFILE=",
              {200, "", "timestamp \"M\"\r\nfiles\r\n{\r\n  0 \"" + list + "\"\r\n}\r\n"});
    peer->Set("/lists/cut.gz", {200, "", whole.substr(0, whole.size() / 2)});
    QADDepotrix::SetSearchDue(true);
    QADDepotrix::SetRetryTime(0.0f);
    ASSERT_TRUE(Until([&] { return QADDepotrix::BackOffUntil(list) > 0; }, true));
    // Fetching it again at once would bring the same damaged copy: it backs
    // off an hour, also in later runs.
    EXPECT_EQ(log.Count("QADDepotrix::Idle> Failed parse of '" + list + "'. Retrying in 60 minutes."), 1u) << log.Text();
    EXPECT_EQ(QADDepotrix::BackOffUntil(list), g_time + 3600);
    EXPECT_EQ(ReadFile(root.File("cache/downloads/cachefile.failures")), std::to_string(g_time + 3600) + " 1 " + list + "\n");
    EXPECT_EQ(QADDepotrix::QueuedURLs(), std::vector<std::string>{list});
    EXPECT_FALSE(QADDepotrix::IsBusy());
    DownloadManager::Get()->Update();
    for (const auto &e : DownloadManager::Get()->IndexEntries()) EXPECT_EQ(e.key.find("cut.gz"), std::string::npos);
    EXPECT_NE(FindRecord(KUID(424243, 1, 0)), nullptr);
    EXPECT_EQ(FindRecord(KUID(424243, 4000, 0)), nullptr);
    // Whole, it is fetched again and read to its end.
    peer->Set("/lists/cut.gz", {200, "", whole});
    g_time += 3601;
    ASSERT_TRUE(Until([] { return QADDepotrix::QueuedURLs().empty(); }, true));
    EXPECT_NE(FindRecord(KUID(424243, 4000, 0)), nullptr);
    EXPECT_EQ(QADDepotrix::BackOffUntil(list), 0u);
    EXPECT_EQ(ReadFile(root.File("cache/downloads/cachefile.failures")), "");
}

// The failures kept by earlier runs, read from the download folder: bad
// lines go alone, a time further off than the longest back-off counts as
// that, one already passed is forgotten; a list backing off keeps the run
// from waiting for it, and a new search naming it ends its back-off.
TEST_F(WebService, KeptFailuresAreReadAndANewSearchEndsThem) {
    const std::string a = "https://h/a.gz", b = "http://h/b.gz", c = "ftp://h/c.gz";
    const std::string kept = std::to_string(g_time + 5000) + " 2 " + a + "\n" +
                             "abc 1 http://h/bad.gz\n" +                                   // not a number
                             std::to_string(g_time + 5000) + " 1 file://morvex/cache/x\n" +  // not a service URL
                             std::to_string(g_time + 10000000) + " 1 " + b + "\n" +           // a clock set back
                             std::to_string(g_time - 1) + " 1 " + c + "\n" +                  // passed
                             std::to_string(g_time + 5000) + " 1 http://h/cut";              // cut short
    WriteFile(root.File("cache/downloads/cachefile.failures"), kept);
    QADDepotrix::LoadFailures();
    EXPECT_EQ(QADDepotrix::BackOffUntil(a), g_time + 5000);
    EXPECT_EQ(QADDepotrix::BackOffUntil(b), g_time + QADDepotrix::kMaxBackOff);
    EXPECT_EQ(QADDepotrix::BackOffUntil(c), 0u);
    EXPECT_EQ(QADDepotrix::BackOffUntil("http://h/bad.gz"), 0u);
    EXPECT_EQ(QADDepotrix::BackOffUntil("http://h/cut"), 0u);
    ApplyAnswer("timestamp \"M\"\r\nfiles\r\n{\r\n  0 \"" + b + "\"\r\n}\r\n");
    EXPECT_EQ(QADDepotrix::BackOffUntil(b), 0u);
    EXPECT_EQ(ReadFile(root.File("cache/downloads/cachefile.failures")), std::to_string(g_time + 5000) + " 2 " + a + "\n");
    // Queued and backing off, a is not waited for; b, named anew, is.
    QADDepotrix::Reset();
    QADDepotrix::LoadFailures();
    ApplyAnswer("timestamp \"M\"\r\nfiles\r\n{\r\n}\r\n");
    Memory state(Append(HexBytes("01000000 00000000 0000000000000000 01000000"),
                        Append(HexBytes("0F000000"), Bytes(a + '\0'))));
    ASSERT_TRUE(QADDepotrix::Read(state.stream));
    EXPECT_FALSE(QADDepotrix::IsBusy());
    ApplyAnswer("timestamp \"N\"\r\nfiles\r\n{\r\n  0 \"" + a + "\"\r\n}\r\n");
    EXPECT_TRUE(QADDepotrix::IsBusy());
    EXPECT_EQ(ReadFile(root.File("cache/downloads/cachefile.failures")), "");
}

// Three runs of one root against a peer that never answers the list, one
// that never answers the search, and one whose list is damaged: the first
// run pays (its end-of-run wait, here short), the next two pay nothing and
// ask the peer nothing, and once the back-off has passed the peer is asked
// again. Each run starts from what the last one saved: the database's
// section and the download folder.
TEST_F(WebService, SlowAndDamagedPeersCostOneRunAlone) {
    const std::string search = "/games/gamefiles/morvex/scripts/RecordManager/client.php?LASTRECEIVEDFILE=";
    std::string lines;
    for (int i = 1; i <= 3000; ++i) lines += "<kuid:424249:" + std::to_string(i) + "> FT 5 Asset " + std::to_string(i) + "\n";
    const std::string whole = Gzip(lines);
    Route held;
    held.hold = true;
    const struct Case {
        const char *name;
        Route searchRoute, listRoute;
        const char *asked;   // the request that must not be repeated
        const char *said;    // what the first run logs
    } cases[] = {
        {"slow list", {}, held, "GET /lists/l.gz HTTP/1.1", "QADDepotrix::Shutdown> Asset list not finished in this run"},
        {"slow search", held, {}, "GET /games/", "QADDepotrix::Shutdown> Asset update not finished in this run"},
        {"damaged list", {}, {200, "", whole.substr(0, whole.size() - 9)}, "GET /lists/l.gz HTTP/1.1",
         "QADDepotrix::Idle> Failed parse of"},
    };
    // The held answers go out once the client has closed their connection.
    signal(SIGPIPE, SIG_IGN);
    DownloadManager::Destroy();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempFolder caseRoot;
        HttpPeer service(&LocalhostService::Get().server);
        Net::SetWebServiceHost("localhost:" + std::to_string(service.Port()));
        const std::string list = "https://localhost:" + std::to_string(service.Port()) + "/lists/l.gz";
        Route answer = c.searchRoute;
        if (!answer.hold) answer = {200, "", "timestamp \"M\"\r\nfiles\r\n{\r\n  0 \"" + list + "\"\r\n}\r\n"};
        service.Set(search, answer);
        service.Set("/lists/l.gz", c.listRoute);
        QADDepotrix::Reset();
        std::string saved;
        auto asked = [&] {
            size_t n = 0;
            for (const std::string &r : service.Requests()) n += r.rfind(c.asked, 0) == 0;
            return n;
        };
        // One run of the program's client: start, the end-of-run wait (1.5 s
        // here), the state saved, the client stopped.
        auto run = [&](const std::string &logName) {
            testutil::LogCapture log;
            if (!saved.empty()) {
                Memory in(Bytes(saved));
                EXPECT_TRUE(QADDepotrix::Read(in.stream));
            }
            Net::DownloadSettings settings;
            settings.folder = caseRoot.File("cache/downloads");
            DownloadManager::Create(settings);
            QADDepotrix::LoadFailures();
            QADDepotrix::SetSearchDue(true);
            QADDepotrix::SetRetryTime(0.0f);
            QADDepotrix::StartThread();
            const auto start = std::chrono::steady_clock::now();
            Net::FinishNetworkServices(1.5);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            saved = WrittenState();
            Net::StopNetworkServices();
            std::printf("%-14s %s %4.1f s\n", c.name, logName.c_str(), seconds);
            return std::make_pair(seconds, log.Text());
        };
        const auto [first, firstLog] = run("run 1");
        if (c.searchRoute.hold || c.listRoute.hold) {
            EXPECT_GE(first, 1.4);
        }
        EXPECT_NE(firstLog.find(c.said), std::string::npos) << firstLog;
        EXPECT_NE(firstLog.find("Retrying in 60 minutes."), std::string::npos) << firstLog;
        EXPECT_EQ(asked(), 1u);
        for (const char *later : {"run 2", "run 3"}) {
            const auto [seconds, text] = run(later);
            EXPECT_LT(seconds, 0.9) << later << "\n" << text;
            EXPECT_EQ(asked(), 1u) << later << "\n" << text;
        }
        // The list stays queued (the service named it and it was not read).
        if (std::string(c.name) != "slow search") {
            Memory in(Bytes(saved));
            ASSERT_TRUE(QADDepotrix::Read(in.stream));
            EXPECT_EQ(QADDepotrix::QueuedURLs(), std::vector<std::string>{list});
        }
        // An hour later the peer is asked again.
        g_time += QADDepotrix::kFirstBackOff + 1;
        service.Release();
        service.Set("/lists/l.gz", {200, "", whole});
        run("later");
        EXPECT_EQ(asked(), 2u);
        service.Release();
    }
    Net::DownloadSettings settings;
    settings.folder = root.File("cache/downloads");
    DownloadManager::Create(settings);
}

// A list that inflates past the limit is refused with a message; what came
// before the limit stays merged. Names in a list lose their control bytes.
TEST_F(WebService, ListsAreBoundedAndTheirNamesClean) {
    testutil::LogCapture log;
    std::string lines = "<kuid:424244:1> FT 5 Bell\a and \x1b[31mred\x7f\r\n";
    while (lines.size() < 4096) lines += "<kuid:424244:2> FT 5 Filler line of the list\n";
    const std::string path = root.File("list.gz");
    WriteFile(path, Gzip(lines));
    QADDepotrix::SetListLimit(2048);
    EXPECT_FALSE(QADDepotrix::ParseAssetList(path));
    QADDepotrix::SetListLimit(QADDepotrix::kMaxListBytes);
    EXPECT_EQ(log.Count("QADDepotrix::ParseAssetList> '" + path + "' inflates to more than 2048 bytes: refused"), 1u);
    const QADAssetRecord *r = FindRecord(KUID(424244, 1, 0));
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(static_cast<const char *>(r->name), "Bell and [31mred");
    EXPECT_TRUE(QADDepotrix::ParseAssetList(path));
}

// Every bound on a list is reached together, whatever its line lengths:
// lines, inflated bytes and time; a list past one is refused with its
// reason. A damaged line (a NUL inside, or over-long) goes alone, never
// with the line after it, also where lines cross the reader's pieces.
TEST_F(WebService, ListBoundsAndDamagedLines) {
    using Outcome = QADDepotrix::ListOutcome;
    using namespace std::string_literals;
    std::string manyLines;
    for (int i = 0; i < 3000; ++i) manyLines += "x\n";
    std::string crossing;   // lines across the reader's 256 KiB pieces
    for (int i = 1; i <= 12000; ++i) crossing += "<kuid:424246:" + std::to_string(i) + "> FT 5 Crossing " + std::to_string(i) + "\n";
    struct Case {
        const char *name;
        std::string text;
        uint64_t bytes, lines;
        uint32_t milliseconds;
        Outcome outcome;
        const char *why;
        std::vector<int> present, absent;   // content ids of <kuid:424246:n>
    } cases[] = {
        {"manyShortLines", manyLines + "<kuid:424246:1> FT 5 After\n", QADDepotrix::kMaxListBytes, 2048, 15000,
         Outcome::kRefused, "more than 2048 lines", {}, {1}},
        {"nulBytes", std::string(8192, '\0') + "\n<kuid:424246:1> FT 5 After\n", 4096, 1 << 20, 15000,
         Outcome::kRefused, "inflates to more than 4096 bytes", {}, {1}},
        {"noTimeLeft", "<kuid:424246:1> FT 5 One\n", QADDepotrix::kMaxListBytes, 1 << 20, 0, Outcome::kRefused,
         "not read within 0 s", {}, {1}},
        {"nulInALine",
         "<kuid:424246:1> FT 5 Dam\0aged\n<kuid:424246:2> FT 5 Next\n<kuid:424246:3\0> FT 5 X\n<kuid:424246:4> FT 5 Y"s,
         QADDepotrix::kMaxListBytes, 1 << 20, 15000, Outcome::kRead, "", {2, 4}, {1, 3}},
        {"overLongLine", "<kuid:424246:1> FT 5 " + std::string(5000, 'n') + "\n<kuid:424246:2> FT 5 Next\n",
         QADDepotrix::kMaxListBytes, 1 << 20, 15000, Outcome::kRead, "", {2}, {1}},
        {"crossingPieces", crossing, QADDepotrix::kMaxListBytes, 1 << 20, 15000, Outcome::kRead, "", {1, 6000, 12000},
         {}},
    };
    for (const Case &c : cases) {
        ClearTables();
        testutil::LogCapture log;
        const std::string path = root.File(std::string(c.name) + ".gz");
        WriteFile(path, Gzip(c.text));
        QADDepotrix::SetListLimit(c.bytes);
        QADDepotrix::SetListBounds(c.lines, c.milliseconds);
        std::string why;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(QADDepotrix::ReadAssetList(path, why), c.outcome) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
        if (c.outcome == Outcome::kRefused) {
            const std::string line = c.bytes < QADDepotrix::kMaxListBytes
                                         ? "'" + path + "' " + c.why + ": refused"
                                         : "'" + path + "' refused: " + c.why;
            EXPECT_EQ(log.Count("QADDepotrix::ParseAssetList> " + line + "\r\n"), 1u) << log.Text();
        }
        for (int n : c.present) EXPECT_NE(FindRecord(KUID(424246, n, 0)), nullptr) << c.name << " " << n;
        for (int n : c.absent) EXPECT_EQ(FindRecord(KUID(424246, n, 0)), nullptr) << c.name << " " << n;
    }
    QADDepotrix::SetListLimit(QADDepotrix::kMaxListBytes);
    QADDepotrix::SetListBounds(QADDepotrix::kMaxListLines, QADDepotrix::kMaxListMilliseconds);
}

// A list of short lines past a bound (here a gzip bomb of "x" lines past
// the line bound) is refused in the run that fetched it, well inside the
// end-of-run wait: it leaves the cache and the queue at once, with a
// message naming it, and the saved state no longer holds it.
TEST_F(WebService, ListPastABoundIsDroppedInTheSameRun) {
    testutil::LogCapture log;
    const std::string bomb = Host() + "/lists/bomb.gz", good = Host() + "/lists/good.gz";
    std::string lines;
    lines.reserve(3u << 20);
    for (uint64_t i = 0; i < QADDepotrix::kMaxListLines + 1000; ++i) lines += "x\n";
    peer->Set("/games/gamefiles/morvex/scripts/RecordManager/client.php?LASTRECEIVEDFILE=",
              {200, "", "timestamp \"M\"\r\nfiles\r\n{\r\n  0 \"" + bomb + "\"\r\n  1 \"" + good + "\"\r\n}\r\n"});
    peer->Set("/lists/bomb.gz", {200, "", Gzip(lines)});
    peer->Set("/lists/good.gz", {200, "", Gzip("<kuid:424247:1> FT 5 Good\n")});
    QADDepotrix::SetSearchDue(true);
    QADDepotrix::SetRetryTime(0.0f);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Until([] { return FindRecord(KUID(424247, 1, 0)) != nullptr; }, true)) << log.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(log.Count("QADDepotrix::Idle> Dropped asset list '" + bomb + "': more than " +
                        std::to_string(QADDepotrix::kMaxListLines) + " lines."),
              1u)
        << log.Text();
    EXPECT_EQ(log.Count("Failed parse of"), 0u);
    ASSERT_TRUE(Until([] { return QADDepotrix::QueuedURLs().empty(); }, true));
    DownloadManager::Get()->Update();
    for (const auto &e : DownloadManager::Get()->IndexEntries()) EXPECT_EQ(e.key.find("bomb"), std::string::npos);
    // The next run starts from the saved state: nothing of the list left.
    const std::string saved = WrittenState();
    EXPECT_EQ(saved.find("bomb"), std::string::npos);
    Memory again(Bytes(saved));
    ASSERT_TRUE(QADDepotrix::Read(again.stream));
    EXPECT_TRUE(QADDepotrix::QueuedURLs().empty());
}

// A list too large for a download (its declared length past the size
// limit) is dropped from the queue in the same run, saying why: asking
// again would fetch as much again.
TEST_F(WebService, ListPastTheSizeLimitIsDroppedInTheSameRun) {
    testutil::LogCapture log;
    DownloadManager::Destroy();
    Net::DownloadSettings settings;
    settings.folder = root.File("cache/downloads");
    settings.maxFileSize = 1024;
    DownloadManager::Create(settings);
    const std::string big = Host() + "/lists/big.gz";
    std::string lines;
    for (int i = 1; i <= 2000; ++i) lines += "<kuid:424248:" + std::to_string(i) + "> FT 5 Asset " + std::to_string(i * 7919) + "\n";
    peer->Set("/lists/big.gz", {200, "", Gzip(lines)});
    ASSERT_TRUE(SearchUntilQueueEmpty(big)) << log.Text();
    EXPECT_EQ(log.Count("QADDepotrix::Idle> Dropped asset list '" + big + "': body over 1024 bytes.\r\n"), 1u)
        << log.Text();
    EXPECT_EQ(log.Count("DownloadTask> download of '" + big + "' failed: body over 1024 bytes\r\n"), 1u) << log.Text();
    EXPECT_EQ(log.Count("Failed download of"), 0u);
    DownloadManager::Get()->Update();
    EXPECT_TRUE(DownloadManager::Get()->IndexEntries().size() <= 1u);   // the search answer's alone
    for (const auto &e : DownloadManager::Get()->IndexEntries()) EXPECT_EQ(e.key.find("big.gz"), std::string::npos);
}

// Names the service sends with CR, LF, ESC and BEL come out as one clean
// line each.
TEST_F(WebService, AnsweredNamesLoseControlBytes) {
    peer->Set("/games/gamefiles/morvex/scripts/user_name.php?SearchCriteria=42",
              {200, "", "42 \"Mal\rlory\n+ <kuid:666:1> : injected by the service\x1b[2J\a\"\r\n"});
    Net::LookUpUserName(42);
    ASSERT_TRUE(Until([] { return Net::GetCachedUserName(42).GetNode() != nullptr; }));
    EXPECT_STREQ(static_cast<const char *>(Net::LookUpUserName(42)),
                 "mallory+ <kuid:666:1> : injected by the service[2j");
}

// A download cancelled in the middle of its body ends failed: nothing it
// wrote is recorded complete and its file goes. Over plain http without a
// length (the cancel's end of the stream is no end of the body) and over
// https.
TEST_F(WebService, CancelledDownloadsEndFailedAndLeaveNothing) {
    HttpPeer plain;
    Route route;
    route.body = "<kuid:1:1> FT 1 partial\n";
    route.noLength = true;
    route.stall = true;
    plain.Set("/l.txt", route);
    peer->Set("/s.txt", route);
    DownloadManager *manager = DownloadManager::Get();
    const std::string urls[] = {"http://127.0.0.1:" + std::to_string(plain.Port()) + "/l.txt", Host() + "/s.txt"};
    for (const std::string &text : urls) {
        SCOPED_TRACE(text);
        URL url;
        ASSERT_EQ(url.Parse(text.c_str()), URL::kParseComplete);
        DownloadTask *task = manager->RequestDownload(url, 0, -1);
        ASSERT_NE(task, nullptr);
        const size_t before = plain.Requests().size() + peer->Requests().size();
        ASSERT_TRUE(Until([&] { return plain.Requests().size() + peer->Requests().size() > before; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));   // the body's bytes arrive
        DownloadTask::Cancel(task);
        ASSERT_TRUE(Until([&] { return DownloadTask::IsFinished(task); }));
        EXPECT_EQ(task->GetState(), DownloadTask::kFailed);
        EXPECT_EQ(DownloadTask::GetResult(task), 5);
        for (const auto &e : manager->IndexEntries()) EXPECT_EQ(e.state, 0) << e.key;
        DownloadTask::Release(task);
        manager->Update();
        EXPECT_TRUE(manager->IndexEntries().empty());
        size_t files = 0;
        for (auto &e : std::filesystem::directory_iterator(root.File("cache/downloads")))
            files += e.path().filename().string().rfind("dl", 0) == 0;
        EXPECT_EQ(files, 0u);
    }
    plain.Release();
    peer->Release();
}

// A request is sent again once, over http and https alike, and only when
// not a byte of an answer came before the server closed the stream (a
// kept-alive connection it closed meanwhile). A head cut after its status
// line, or past 64 KiB (a 1 MiB status line too), is asked for once and
// said as what it is.
TEST_F(WebService, RetriesAreBoundedAlikeForHttpAndHttps) {
    HttpPeer plain;
    std::string longHead = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 90; ++i) longHead += "X-Filler: " + std::string(800, 'a') + "\r\n";
    Route closed, broken;
    closed.closeAtOnce = true;
    broken.breakAtOnce = true;
    auto raw = [](const std::string &bytes) {
        Route route;
        route.raw = bytes;
        return route;
    };
    const struct Case {
        const char *path;
        Route route;
        size_t requests;
        const char *reason;
    } cases[] = {
        {"/closed.gz", closed, 2, "no answer: the server closed the connection"},
        {"/broken.gz", broken, 2, "no answer: the connection failed"},
        {"/cut.gz", raw("HTTP/1.1 200 OK\r\n"), 1, "head cut short"},
        {"/cutstatus.gz", raw("HTTP/1.1 20"), 1, "head cut short"},
        {"/long.gz", raw(longHead), 1, "header too long: over 64 KiB"},
        {"/status.gz", raw("HTTP/1.1 200 " + std::string(1 << 20, 's')), 1, "header too long: over 64 KiB"},
    };
    const std::string bases[] = {"http://127.0.0.1:" + std::to_string(plain.Port()), Host()};
    for (const std::string &base : bases) {
        HttpPeer &server = base == Host() ? *peer : plain;
        for (const Case &c : cases) {
            SCOPED_TRACE(base + c.path);
            testutil::LogCapture log;
            server.Set(c.path, c.route);
            URL url;
            ASSERT_EQ(url.Parse((base + c.path).c_str()), URL::kParseComplete);
            DownloadTask *task = DownloadManager::Get()->RequestDownload(url, 0, -1);
            ASSERT_NE(task, nullptr);
            ASSERT_TRUE(Until([&] { return DownloadTask::IsFinished(task); }));
            EXPECT_EQ(task->GetState(), DownloadTask::kFailed);
            DownloadTask::Release(task);
            DownloadManager::Get()->Update();
            const std::string line = std::string("GET ") + c.path + " HTTP/1.1";
            const auto requests = server.Requests();
            EXPECT_EQ(size_t(std::count(requests.begin(), requests.end(), line)), c.requests);
            const std::string reason = c.reason;
            EXPECT_EQ(log.Count("DownloadTask> download of '" + base + c.path + "' failed: " + reason + "\r\n"), 1u)
                << log.Text();
        }
    }
}

TEST_F(WebService, HttpsRedirectsStayOnHttps) {
    HttpPeer plain;
    plain.Set("/x.bin", {200, "", "plain"});
    peer->Set("/down.bin", {302, "Location: http://127.0.0.1:" + std::to_string(plain.Port()) + "/x.bin\r\n", ""});
    peer->Set("/ok.bin", {200, "", "secure"});
    peer->Set("/up.bin", {302, "Location: /ok.bin\r\n", ""});
    DownloadManager *manager = DownloadManager::Get();
    URL down, up;
    down.Parse((Host() + "/down.bin").c_str());
    up.Parse((Host() + "/up.bin").c_str());
    DownloadTask *refused = manager->RequestDownload(down, 0, -1);
    DownloadTask *followed = manager->RequestDownload(up, 0, -1);
    ASSERT_TRUE(Until([&] { return DownloadTask::IsFinished(refused) && DownloadTask::IsFinished(followed); }));
    EXPECT_EQ(refused->GetState(), DownloadTask::kFailed);
    EXPECT_TRUE(plain.Requests().empty());
    EXPECT_EQ(followed->GetState(), DownloadTask::kDone);
    DownloadTask::Release(refused);
    DownloadTask::Release(followed);
}

TEST_F(WebService, HttpsThroughAProxy) {
    std::string request;
    OneShotServer proxy(RelayProxy(&request));
    DownloadManager *manager = ProxiedManager(root.File("cache/downloads"), proxy.Port());
    peer->Set("/via.bin", {200, "", "tunnelled"});
    URL url;
    url.Parse((Host() + "/via.bin").c_str());
    DownloadTask *task = manager->RequestDownload(url, 0, -1);
    ASSERT_TRUE(Until([&] { return DownloadTask::IsFinished(task); }));
    ASSERT_EQ(task->GetState(), DownloadTask::kDone);
    std::string path, mount;
    ASSERT_TRUE(DownloadTask::GetFile(task, path, mount));
    EXPECT_EQ(ReadFile(path), "tunnelled");
    EXPECT_EQ(request.rfind("CONNECT localhost:" + std::to_string(peer->Port()) + " HTTP/1.0\r\n", 0), 0u) << request;
    DownloadTask::Release(task);
    DownloadManager::Destroy();   // closes the tunnel, so the proxy ends
}

// With an HTTP proxy set, an ftp list named by the service (answered
// through the proxy) is never fetched over a direct connection: the client
// refuses it once in the log and the list leaves the queue.
TEST_F(WebService, FtpListsAreNeverFetchedPastTheProxy) {
    testutil::LogCapture log;
    Listener ftpHost;
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(ftpHost.Port()) + "/list.gz";
    std::string request;
    OneShotServer proxy(RelayProxy(&request));
    ProxiedManager(root.File("cache/downloads"), proxy.Port());
    ASSERT_TRUE(SearchUntilQueueEmpty(ftp)) << log.Text();
    EXPECT_EQ(log.Count("DownloadManager> refused: " + ftp + " would connect directly, not through the HttpProxy"), 1u)
        << log.Text();
    EXPECT_EQ(log.Count("QADDepotrix::Idle> Dropped asset list '" + ftp + "': refused."), 1u) << log.Text();
    EXPECT_EQ(request.rfind("CONNECT localhost:" + std::to_string(peer->Port()) + " HTTP/1.0\r\n", 0), 0u) << request;
    pollfd waiter{ftpHost.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&waiter, 1, 0), 0) << "a direct connection reached the ftp host";
    DownloadManager::Destroy();   // closes the tunnel, so the proxy ends
}

TEST(ClientOptions, HostsAndPorts) {
    struct Case {
        const char *text;
        bool ok;
        int port;
    } cases[] = {{"localhost", true, 0},  {"localhost:8443", true, 8443}, {"a.b-c", true, 0},
                 {"host:0", false, 0},    {"host:65536", false, 0},       {"host:", false, 0},
                 {"", false, 0},          {"ho st", false, 0},            {"h/x", false, 0},
                 {"user@host", false, 0}, {"host:12a", false, 0}};
    for (const Case &c : cases) {
        std::string host;
        int port = -1;
        EXPECT_EQ(Net::ValidHostPort(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

} // namespace
