// The asset database as the front end reaches it: attaching, the user-data
// tree, and the empty database in which every KUID is unknown.
#include "common/temp_folder.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/QADDatabase.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(IPCAttach, NeedsTheDatabaseFileNameInAnExistingFolder) {
    testutil::TempFolder tmp;
    struct Case {
        std::string path;
        bool ok;
    };
    std::filesystem::create_directory(tmp.File("Root With Capitals"));
    const Case cases[] = {
        {tmp.File("assets.tdx"), true},
        {tmp.File("Root With Capitals/assets.tdx"), true},
        {tmp.File("Root With Capitals/Assets.Tdx"), true},
        {tmp.File("ASSETS.TDX"), true},
        {tmp.File("assets.tdx.bak"), false},
        {tmp.File("myassets.tdx"), false},
        {tmp.File("missing/assets.tdx"), false},
        {"", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IPCAttach(c.path.c_str(), false), c.ok) << c.path;
        EXPECT_EQ(IPCIsAttached(), c.ok) << c.path;
        IPCDetach();
    }
    EXPECT_FALSE(IPCAttach(nullptr, false));
    ASSERT_TRUE(IPCAttach(tmp.File("assets.tdx").c_str(), true));
    EXPECT_TRUE(IPCIsAttached());
    EXPECT_TRUE(IPCIsPatcher());
    // A second attach, to any path, is the first one.
    EXPECT_TRUE(IPCAttach("elsewhere", false));
    EXPECT_TRUE(IPCDetach());
    EXPECT_FALSE(IPCIsAttached());
    EXPECT_FALSE(IPCDetach());
}

TEST(UserDataFolders, TheTreeIsMadeUnderTheRoot) {
    testutil::TempFolder tmp;
    SetUpUserDataFolders(tmp.Path().c_str());
    for (const char *name : {"cache", "trash", "local", "editing", "settings", "cache/libraries", "cache/syslibs",
                             "cache/bookmarks", "cache/sessions", "cache/water"})
        EXPECT_TRUE(std::filesystem::is_directory(tmp.File(name))) << name;
    ReleaseUserDataFolders(); // no "scripts" mount: nothing to remove, no throw
}

TEST(EmptyDatabase, EveryKUIDIsUnknownAndChangesFail) {
    testutil::TempFolder tmp;
    QADOpenParams params;
    std::snprintf(params.rootPath, sizeof params.rootPath, "%s", tmp.Path().c_str());
    ASSERT_TRUE(QADOpenDatabase(params));
    EXPECT_TRUE(QADIsDatabaseOpen());
    EXPECT_STREQ(GetContentRootPath().Text(), tmp.Path().c_str());

    const KUID kuid(5, 100, 0);
    QADAssetState state;
    state.size = 7;
    EXPECT_FALSE(QADGetAssetInfo(kuid, state, -1));
    EXPECT_EQ(state.size, -1); // reset to a fresh record
    EXPECT_FALSE(state.valid);
    EXPECT_TRUE(QADOpenAsset(kuid, true, nullptr).IsEmpty());
    EXPECT_TRUE(QADGetAssetConfig(kuid).IsEmpty());
    EXPECT_TRUE(QADIsDependencyFaulty(kuid, true));
    EXPECT_FALSE(QADIsDependencyFaulty(kuid, false));
    EXPECT_FALSE(QADIsAssetLocallyModified(kuid));

    QADAssetSearch search;
    for (uint8_t s : search.selectors) EXPECT_EQ(s, 2);
    EXPECT_TRUE(search.kuid.IsNull());
    KUIDList found;
    found.Add(kuid);
    EXPECT_FALSE(QADFindAssets(search, found));
    EXPECT_TRUE(found.IsEmpty());

    ResultsLog log;
    bool answer = true;
    EXPECT_FALSE(QADCommitAssetEdits(QADAssetRef(), 0, log, answer));
    EXPECT_FALSE(answer);
    EXPECT_EQ(log.GetErrorCount(), 1);

    QADTask task;
    QADTaskRepairDatabase repair(0);
    repair.RunInline(&task);
    EXPECT_EQ(task.GetErrorCount(), 1);

    testing::internal::CaptureStderr();
    EXPECT_TRUE(AllocateKUID().IsNull());
    EXPECT_FALSE(QADDeleteAsset(kuid, 1, 0));
    EXPECT_FALSE(QADTrySetSetting("internet", "language", "fr", 0));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("- The asset database cannot allocate KUIDs in this build.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("- The asset database cannot delete assets in this build.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("- The asset database cannot store settings in this build.\n"), std::string::npos) << err;

    QADCloseDatabase();
    EXPECT_FALSE(QADIsDatabaseOpen());
}

} // namespace
