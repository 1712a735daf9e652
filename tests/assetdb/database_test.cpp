// The asset database as the front end reaches it: attaching, the user-data
// tree, and the empty database in which every KUID is unknown.
#include "common/temp_folder.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/SpecRegistry.h"
#include "kelvaro/assetdb/UserData.h"

#include <fstream>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Attaching succeeds only for a file named assets.tdx, in any letter case, inside a folder that
// exists; IPCIsAttached follows each result, and every case detaches so the next one starts
// unattached.
TEST(IPCAttach, NeedsTheDatabaseFileNameInAnExistingFolder) {
    testutil::TempFolder tmp;
    struct Case {
        std::string path;
        bool ok;
    };
    // Made so the nested cases have a real folder; "missing" is never created, so its case fails.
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
    // A null path is refused, as the empty one is.
    EXPECT_FALSE(IPCAttach(nullptr, false));
    // The second argument set to true is what makes IPCIsPatcher report true.
    ASSERT_TRUE(IPCAttach(tmp.File("assets.tdx").c_str(), true));
    EXPECT_TRUE(IPCIsAttached());
    EXPECT_TRUE(IPCIsPatcher());
    // A second attach, to any path, is the first one.
    EXPECT_TRUE(IPCAttach("elsewhere", false));
    // Detaching reports true only while attached, so the second detach returns false.
    EXPECT_TRUE(IPCDetach());
    EXPECT_FALSE(IPCIsAttached());
    EXPECT_FALSE(IPCDetach());
}

TEST(UserDataFolders, TheTreeIsMadeUnderTheRoot) {
    testutil::TempFolder tmp;
    SetUpUserDataFolders(tmp.Path().c_str());
    // Each top folder and each folder under cache must exist once setup has run.
    for (const char *name : {"cache", "trash", "local", "editing", "settings", "cache/libraries", "cache/syslibs",
                             "cache/bookmarks", "cache/sessions", "cache/water"})
        EXPECT_TRUE(std::filesystem::is_directory(tmp.File(name))) << name;
    ReleaseUserDataFolders(); // no "scripts" mount: nothing to remove, no throw
}

TEST(UserDataFolders, TheUserLibrariesAreMountedWhileSetUp) {
    testutil::TempFolder tmp;
    // The file is made before setup so that the "video:" mount, made by setup, has something to
    // find.
    std::filesystem::create_directories(tmp.File("video"));
    std::ofstream(tmp.File("video/clip.txt")) << "v";
    SetUpUserDataFolders(tmp.Path().c_str());
    EXPECT_EQ(GetUserLibrary(0), nullptr); // the root has no "data"
    // Slots 1 to 6 hold a library; slot 0 and slot 7 hold none.
    for (int slot = 1; slot < 7; ++slot) EXPECT_NE(GetUserLibrary(slot), nullptr) << slot;
    EXPECT_EQ(GetUserLibrary(7), nullptr);
    EXPECT_TRUE(Vok::File::Exists("video:clip.txt").Succeeded());
    ReleaseUserDataFolders();
    // After the release both the slot lookups and the "video:" mount fail.
    EXPECT_EQ(GetUserLibrary(1), nullptr);
    EXPECT_TRUE(Vok::File::Exists("video:clip.txt").Failed());
}

TEST(UserDataFolders, HashFolders) {
    struct Case {
        KUID kuid;
        const char *folder;
    };
    // The hash xors user and content ids, folds the upper half down, then xors the two low bytes:
    // 123456 ^ 7 = 0x1E247, ^ 1 = 0x1E246, 0x46 ^ 0xE2 = 0xA4.
    const Case cases[] = {
        {KUID(0, 1, 0), "hash-01"},
        {KUID(1, 1, 0), "hash-00"},
        {KUID(123456, 7, 0), "hash-A4"},
        // -2 ^ 1001 = 0xFFFFFC17; ^ >> 16: 0xFFFF03E8; 0xE8 ^ 0x03 = 0xEB
        {KUID(-2, 1001, 127), "hash-EB"},
    };
    for (const Case &c : cases) EXPECT_EQ(HashFolderName(c.kuid), c.folder);

    testutil::TempFolder tmp;
    // MakeHashFolder builds its path under "local" of this root and creates the folder.
    SetContentRootPath(tmp.Path().c_str());
    Vok::File::Path out;
    ASSERT_TRUE(MakeHashFolder(KUID(123456, 7, 0), out));
    EXPECT_EQ(std::string(out.Text()), tmp.File("local/hash-A4"));
    EXPECT_TRUE(std::filesystem::is_directory(out.Text()));
}

// Each test starts with the folder tree made and the tables empty; teardown resets the counter and
// root so no kuid file carries into the next test.
class KUIDAllocation : public ::testing::Test {
protected:
    void SetUp() override {
        SetUpUserDataFolders(tmp.Path().c_str());
        ClearTables();
    }
    void TearDown() override {
        ClearTables();
        ResetKUIDCounter();
        ReleaseUserDataFolders();
        SetUserDataRoot(nullptr);
    }
    // The counter is reset before the root is set, so the next allocation reads this text instead
    // of a value left in memory.
    void WriteSettings(const std::string &text) {
        std::ofstream(tmp.File("settings/kuid.txt")) << text;
        ResetKUIDCounter();
        SetUserDataRoot(tmp.Path().c_str());
    }
    std::string Settings() {
        std::ifstream in(tmp.File("settings/kuid.txt"));
        // Reads the whole settings file back, to see what the allocator wrote.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    testutil::TempFolder tmp;
};

TEST_F(KUIDAllocation, TakesTheNextFreeNumberOfTheBaseUser) {
    WriteSettings("base-kuid <kuid:12345:1000>\n");
    EXPECT_EQ(GetBaseUserId(), 12345);
    // The number after the stored 1000 is taken, and the file is rewritten to hold it.
    EXPECT_EQ(AllocateKUID(), KUID(12345, 1001, 0));
    EXPECT_NE(Settings().find("<kuid:12345:1001>"), std::string::npos) << Settings();

    // Taken by a record.
    WriteSettings("base-kuid <kuid:12345:1000>\n");
    auto *record = new QADAssetRecord;
    record->kuid = KUID(12345, 1001, 0);
    ASSERT_TRUE(InsertLoadedRecord(record));
    EXPECT_EQ(AllocateKUID(), KUID(12345, 1002, 0));
}

TEST_F(KUIDAllocation, WithoutAFileTheUserIsMinusTwo) {
    // With no file the user is -2 and the version 127.
    EXPECT_EQ(AllocateKUID(), KUID(-2, 1001, 127));
    EXPECT_EQ(AllocateKUID(), KUID(-2, 1002, 127)); // the file carries the counter on
    // A garbage file is a NULL counter.
    WriteSettings("base-kuid {{{ garbage\n");
    // An unreadable file starts the count again at 1001.
    EXPECT_EQ(AllocateKUID(), KUID(-2, 1001, 127));
}

TEST_F(KUIDAllocation, BaseUserZeroIsNone) {
    WriteSettings("base-kuid <kuid:0:5>\n");
    // A stored user id of 0 reads back as -1.
    EXPECT_EQ(GetBaseUserId(), -1);
}

TEST_F(KUIDAllocation, AnUnwritableFileGivesNoKUID) {
    // A plain file where the settings folder should be means kuid.txt cannot be written, and the
    // allocation returns a null KUID.
    std::filesystem::remove_all(tmp.File("settings"));
    std::ofstream(tmp.File("settings")) << "a file where the folder should be";
    ResetKUIDCounter();
    EXPECT_TRUE(AllocateKUID().IsNull());
}

// Counts prepare calls and destructions through references into the test's own counters.
struct CountingSpec : GlimmeraxSpec {
    CountingSpec(const KUID &kuid, int &prepared, int &deleted) : GlimmeraxSpec(kuid), prepared_(prepared), deleted_(deleted) {}
    ~CountingSpec() override { ++deleted_; }
    void MarkPrepared() override { ++prepared_; }
    int &prepared_;
    int &deleted_;
};

TEST(SpecRegistry, LookupsPrepareOnceAndCloseDeletes) {
    int prepared = 0, deleted = 0;
    const KUID kuid(5, 100, 0);
    {
        // Lives on the stack, so leaving the block runs its destructor and bumps deleted; hence
        // the reset after it.
        CountingSpec loose(kuid, prepared, deleted);
        EXPECT_FALSE(QADRegisterSpec(&loose)); // no registry
    }
    deleted = 0;
    QADCreateSpecRegistry();
    EXPECT_EQ(QADFindSpec(kuid), nullptr); // empty: every lookup misses
    auto *spec = new CountingSpec(kuid, prepared, deleted);
    ASSERT_TRUE(QADRegisterSpec(spec));
    auto *twin = new CountingSpec(kuid, prepared, deleted);
    // A second spec with the same KUID is refused and stays owned by the caller, which deletes it.
    EXPECT_FALSE(QADRegisterSpec(twin));
    delete twin;
    // The null KUID and <-1:-2:127> are refused and never found.
    for (const KUID &reserved : {KUID::Null(), KUID(-1, -2, 127)}) {
        auto *r = new CountingSpec(reserved, prepared, deleted);
        EXPECT_FALSE(QADRegisterSpec(r));
        EXPECT_EQ(QADFindSpec(reserved), nullptr);
        delete r;
    }
    // Cleared after the manual deletes so that the check after destruction counts only the
    // registry's own deletion.
    deleted = 0;
    EXPECT_EQ(QADFindSpec(kuid), spec);
    EXPECT_EQ(prepared, 0);
    // Only the first prepared lookup calls MarkPrepared; the plain lookup before it calls none.
    EXPECT_EQ(QADFindAndPrepareSpec(kuid), spec);
    EXPECT_EQ(QADFindAndPrepareSpec(kuid), spec);
    EXPECT_EQ(prepared, 1);
    QADDestroySpecRegistry();
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(QADFindSpec(kuid), nullptr);
}

TEST(EmptyDatabase, EveryKUIDIsUnknown) {
    testutil::TempFolder tmp;
    QADOpenParams params;
    // snprintf cuts the path to the size of rootPath if it is longer.
    std::snprintf(params.rootPath, sizeof params.rootPath, "%s", tmp.Path().c_str());
    ASSERT_TRUE(QADOpenDatabase(params));
    EXPECT_TRUE(QADIsDatabaseOpen());
    EXPECT_STREQ(GetContentRootPath().Text(), tmp.Path().c_str());

    const KUID kuid(5, 100, 0);
    QADAssetState state;
    // Preset so that the -1 after the failed query shows the state was overwritten.
    state.size = 7;
    EXPECT_FALSE(QADGetAssetInfo(kuid, state, -1));
    EXPECT_EQ(state.size, -1); // reset to a fresh record
    EXPECT_FALSE(state.valid);
    EXPECT_TRUE(QADOpenAsset(kuid, true, nullptr).IsEmpty());
    EXPECT_TRUE(QADGetAssetConfig(kuid).IsEmpty());
    // A missing dependency counts as faulty when the second argument is true and not faulty when
    // it is false.
    EXPECT_TRUE(QADIsDependencyFaulty(kuid, true));
    EXPECT_FALSE(QADIsDependencyFaulty(kuid, false));
    EXPECT_FALSE(QADIsAssetLocallyModified(kuid));

    QADAssetSearch search;
    for (int32_t s : search.selectors) EXPECT_EQ(s, 2);
    EXPECT_TRUE(search.mapKuid.IsNull());
    KUIDList found;
    EXPECT_FALSE(QADFindAssets(search, found));
    EXPECT_TRUE(found.IsEmpty());

    ResultsLog log;
    // Preset to true to show the failed commit sets it false.
    bool answer = true;
    EXPECT_FALSE(QADCommitAssetEdits(QADAssetRef(), 0, log, answer));
    EXPECT_FALSE(answer);
    EXPECT_EQ(log.MessageCount(), 0u); // an empty reference: nothing to report

    EXPECT_FALSE(QADDeleteAsset(kuid, true, nullptr));

    // Settings are kept in the database and saved with it at the close.
    EXPECT_TRUE(static_cast<const char *>(QADTryGetSetting("internet", "language")) == nullptr);
    EXPECT_TRUE(QADTrySetSetting("internet", "language", "fr", 0));
    EXPECT_STREQ(static_cast<const char *>(QADTryGetSetting("internet", "language")), "fr");
    // The database file does not exist before the close; the close writes it at the root, not
    // under cache.
    EXPECT_FALSE(std::filesystem::exists(tmp.File("assets.tdx")));
    QADCloseDatabase();
    EXPECT_FALSE(QADIsDatabaseOpen());
    EXPECT_TRUE(std::filesystem::exists(tmp.File("assets.tdx")));
    EXPECT_FALSE(std::filesystem::exists(tmp.File("cache/assets.tdx")));
    EXPECT_TRUE(static_cast<const char *>(QADTryGetSetting("internet", "language")) == nullptr); // closed

    // Reopening reads the setting back from the file written at the close.
    ASSERT_TRUE(QADOpenDatabase(params));
    EXPECT_STREQ(static_cast<const char *>(QADTryGetSetting("internet", "language")), "fr");
    QADCloseDatabase();
}

} // namespace
