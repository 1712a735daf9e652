// The database's description and thumbnail requests through the front
// end's services to the web lookups, against a TLS loopback peer standing
// in for the web service: a non-local asset's description and thumbnail
// are asked for, answered and then given by the database's own calls; a
// local asset and a program without a web service ask nothing.
#include "net/http_peer.h"
#include "net/localhost_service.h"

#include "common/temp_folder.h"
#include "kelvaro/AssetServices.h"
#include "kelvaro/assetdb/AssetDescriptions.h"
#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "kelvaro/assetdb/UserData.h"
#include "net/DownloadManager.h"
#include "net/NetTransport.h"
#include "net/WebLookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using nettest::HttpPeer;

namespace {

double g_clock = 1000.0;
double TestClock() { return g_clock; }

const KUID kOffered(424242, 7, 0);  // known, not local: the service has it
const KUID kUnknown(424242, 8, 0);  // the service has nothing for it
const KUID kLocal(424242, 9, 0);    // local, with a description of its own
const char *kDescriptionPath = "/games/gamefiles/morvex/scripts/asset_description.php?SearchCriteria=";
const char *kThumbnailPath = "/games/gamefiles/morvex/scripts/asset_thumbnail.php?SearchCriteria=";

class WebRequests : public testing::Test {
protected:
    void SetUp() override {
        root_ = tmp_.Path();
        for (const char *f : {"editing", "local", "settings", "cache"}) fs::create_directories(root_ + "/" + f);
        QADOpenParams params;
        std::snprintf(params.rootPath, sizeof params.rootPath, "%s", root_.c_str());
        params.rebuildWhenUnreadable = false;
        ASSERT_TRUE(QADOpenDatabase(params));
        SetUserDataRoot(root_.c_str());
        RegisterAssetServices();
        g_clock += 10; // clear of the last test's requests
        Net::SetLookupClock(&TestClock);
        Net::ClearAssetThumbnailCache();
        Net::ResetAssetDescriptionCache();

        Add(kOffered, "");
        Add(kUnknown, "");
        fs::create_directories(root_ + "/editing/mine");
        std::ofstream(root_ + "/editing/mine/config.txt")
            << "kuid <kuid:424242:9>\nkind \"scenery\"\ndescription \"My own.\"\n";
        Add(kLocal, "editing/mine");
    }
    void TearDown() override {
        StopService();
        Net::ClearAssetThumbnailCache();
        Net::ResetAssetDescriptionCache();
        Net::SetLookupClock(nullptr);
        UnregisterAssetServices();
        GetDatabase().dirty = 0;
        QADCloseDatabase();
        ResetKUIDCounter();
    }

    void Add(const KUID &kuid, const char *editing) {
        QADDatabaseGuard guard(true, 0);
        auto *record = new QADAssetRecord();
        record->kuid = kuid;
        if (editing[0]) record->editingFolder = Vok::String(editing);
        ASSERT_TRUE(InsertLoadedRecord(record));
    }

    void StartService() {
        EXPECT_TRUE(nettest::LocalhostService::Get().trusted);
        peer_ = std::make_unique<HttpPeer>(&nettest::LocalhostService::Get().server);
        Net::SetWebServiceHost("localhost:" + std::to_string(peer_->Port()));
        Net::DownloadSettings settings;
        settings.folder = root_ + "/cache/downloads";
        Net::DownloadManager::Create(settings);
    }
    void StopService() {
        Net::ClearAssetThumbnailCache();
        Net::ResetAssetDescriptionCache();
        Net::DownloadManager::Destroy();
        peer_.reset();
        Net::SetWebServiceHost("");
    }

    // Services the lookups as the program does after each command, until
    // pred holds (at most 5 s).
    template <class Pred> bool Until(Pred pred) {
        for (int i = 0; i < 500; ++i) {
            Net::ServiceWebLookups(root_);
            Net::DownloadManager::Get()->Update();
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static std::string Text(const Vok::String &s) {
        const char *t = s;
        return t ? t : "";
    }

    int RequestsFor(const std::string &target) {
        int n = 0;
        for (const std::string &line : peer_->Requests()) n += line.find(target) != std::string::npos;
        return n;
    }

    testutil::TempFolder tmp_;
    std::string root_;
    std::unique_ptr<HttpPeer> peer_;
};

} // namespace

TEST_F(WebRequests, DescriptionIsAskedForThenGiven) {
    StartService();
    peer_->Set(std::string(kDescriptionPath) + "424242:7", {200, "", "A fast train."});
    EXPECT_EQ(Text(QADGetAssetDescription(kOffered)), ""); // asked for now
    ASSERT_TRUE(Until([&] { return Text(QADGetAssetDescription(kOffered)) == "A fast train."; }));
    EXPECT_EQ(RequestsFor(std::string(kDescriptionPath) + "424242:7"), 1);

    // A local asset has its own text: nothing is asked.
    g_clock += 5;
    EXPECT_EQ(Text(QADGetAssetDescription(kLocal)), "My own.");
    EXPECT_EQ(RequestsFor("424242:9"), 0);
    // Not in the table: nothing is asked either.
    EXPECT_EQ(Text(QADGetAssetDescription(KUID(424242, 10, 0))), "");
    EXPECT_EQ(RequestsFor("424242:10"), 0);
}

TEST_F(WebRequests, ThumbnailIsRequestedThenFoundInTheCache) {
    StartService();
    peer_->Set(std::string(kThumbnailPath) + "424242:7", {200, "", "JPEGDATA"});
    Vok::PString library;
    Vok::File::Path path;
    EXPECT_EQ(QADGetAssetThumbnail(kOffered, 128, library, path), -1); // requested
    ASSERT_TRUE(Until([&] { return Net::GetAssetThumbnailState(kOffered) != 0; }));
    ASSERT_EQ(QADGetAssetThumbnail(kOffered, 128, library, path), 1);
    EXPECT_STREQ(static_cast<const char *>(library), "cache");
    EXPECT_STREQ(path.Text(), "thumbnails/424242_7.jpg");
    EXPECT_EQ(nettest::ReadFile(root_ + "/cache/thumbnails/424242_7.jpg"), "JPEGDATA");

    // The service has none (404): after the answer the database says none.
    g_clock += 5;
    EXPECT_EQ(QADGetAssetThumbnail(kUnknown, 128, library, path), -1);
    ASSERT_TRUE(Until([&] { return Net::GetAssetThumbnailState(kUnknown) != 0; }));
    EXPECT_EQ(QADGetAssetThumbnail(kUnknown, 128, library, path), 0);
    EXPECT_EQ(RequestsFor(std::string(kThumbnailPath) + "424242:8"), 1);
}

TEST_F(WebRequests, WithoutAWebServiceNothingIsPending) {
    Vok::PString library;
    Vok::File::Path path;
    EXPECT_EQ(QADGetAssetThumbnail(kOffered, 128, library, path), 0);
    EXPECT_EQ(Text(QADGetAssetDescription(kOffered)), "");
    EXPECT_EQ(Net::GetAssetThumbnailState(kOffered), -1);
    // Without the front end's services the database takes no request.
    UnregisterAssetServices();
    StartService();
    EXPECT_EQ(QADGetAssetThumbnail(kOffered, 128, library, path), 0);
    EXPECT_EQ(Net::GetAssetThumbnailState(kOffered), -1);
}
