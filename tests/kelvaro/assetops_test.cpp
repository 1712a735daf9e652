// Asset operations over records added straight into a database opened in a
// temporary root, with the real packing and extraction behind the folder
// copy: open for edit, commit, revert, delete, the folder copy's swap, the
// filters and search, the repair task and the keyword files.
#include "common/temp_folder.h"
#include "contentdata/InterfaceText.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/AssetServices.h"
#include "kelvaro/PackageInstall.h"
#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/DatabaseCore.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/KeywordUtils.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "kelvaro/assetdb/SpecRegistry.h"
#include "kelvaro/assetdb/UserData.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void WriteFile(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ConfigText(const KUID &kuid, const char *extra = "") {
    std::string text = "kuid ";
    text += static_cast<const char *>(kuid.ToTagText());
    text += "\nkind \"traincar\"\nusername \"Test Loco\"\ncategory-class \"AS\"\n";
    return text + extra;
}

// The text a key gives in a results log.
std::string KeyText(const char *key) {
    const Vok::PString text = GetInterfaceText(Vok::PString(key));
    return text.Length() ? static_cast<const char *>(text) : key;
}

int CountMessages(ResultsLog &log, int level, const char *key) {
    int n = 0;
    for (auto p = log.GetMessages().Begin(); !p.IsEnd(); ++p) {
        const ResultsLogMessage &m = *p;
        const char *text = m.text;
        if (m.level == level && KeyText(key) == (text ? text : "")) ++n;
    }
    return n;
}

class AssetOps : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.Path().empty());
        root_ = tmp_.Path();
        for (const char *f : {"editing", "local", "base", "settings", "cache"}) fs::create_directories(root_ + "/" + f);
        QADOpenParams params;
        std::snprintf(params.rootPath, sizeof params.rootPath, "%s", root_.c_str());
        // The records are added by the tests themselves: no rebuild by scan.
        params.rebuildWhenUnreadable = false;
        ASSERT_TRUE(QADOpenDatabase(params));
        SetUserDataRoot(root_.c_str());
        RegisterAssetServices();
    }
    void TearDown() override {
        GetDatabase().dirty = 0; // nothing of a test is kept
        QADCloseDatabase();
        UnregisterAssetServices();
        ResetKUIDCounter();
    }

    // A record whose files lie in root/<where>/<folder> (where: "editing",
    // a local hash folder, or a library).
    QADAssetRecord *Add(const KUID &kuid, const std::string &where, const std::string &folder,
                        const std::string &config, bool builtIn = false) {
        const std::string path = root_ + "/" + where + "/" + folder;
        WriteFile(path + (where == "base" || where.rfind("local", 0) == 0 ? "/config.chump.txt" : "/config.txt"),
                  config);
        if (where == "base" || where.rfind("local", 0) == 0) {
            // Installed and local copies hold the compiled configuration.
            ACSChunkRef c;
            EXPECT_TRUE(c.LoadFromFile(Vok::PString(), (path + "/config.chump.txt").c_str(), "txt"));
            fs::remove(path + "/config.chump.txt");
            EXPECT_TRUE(c.SaveToFile(Vok::PString(), (path + "/config.chump").c_str()));
        }
        QADDatabaseGuard guard(true, 0);
        auto *record = new QADAssetRecord();
        record->kuid = kuid;
        ACSChunkRef c;
        EXPECT_TRUE(c.LoadFromFile(Vok::PString(), (path + (fs::exists(path + "/config.chump") ? "/config.chump" : "/config.txt")).c_str()));
        EXPECT_TRUE(record->FillFromConfig(c, false));
        if (where == "editing") {
            record->editingFolder = Vok::String(("editing/" + folder).c_str());
        } else if (where == "base") {
            record->library = Vok::PString("base");
            record->installedPath = Vok::String(folder.c_str());
            if (builtIn) record->stateFlags.fetch_or(QADAssetRecord::kBuiltIn);
        } else {
            record->localFolder = Vok::String((where + "/" + folder).c_str());
        }
        record->BuildKeywordList();
        EXPECT_TRUE(InsertLoadedRecord(record));
        record->filesChecksum = ComputeFilesChecksum(*record);
        return record;
    }

    std::vector<std::string> LocalContentFolders() {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_ + "/local", ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_directory() && it->path().filename().string().rfind("content", 0) == 0)
                out.push_back(it->path().string());
        return out;
    }

    testutil::TempFolder tmp_;
    std::string root_;
};

const KUID kLoco(-2, 1001, 127);
const KUID kHouse(12345, 7, 0);

} // namespace

TEST_F(AssetOps, OpenForEditCopiesOnceAndRefusesWhatItMay) {
    Add(kHouse, "base", "myhouse", "kuid <kuid:12345:7>\nkind \"buildable\"\nusername \"My House\"\n");
    WriteFile(root_ + "/base/myhouse/wall.texture.txt", "Primary=wall.bmp\n");
    WriteFile(root_ + "/base/myhouse/wall.texture", "compiled");
    WriteFile(root_ + "/base/myhouse/sub/a.txt", "hello");

    ResultsLog log;
    QADAssetRef ref = QADOpenAsset(kHouse, true, &log);
    ASSERT_TRUE(ref.IsForEdit());
    EXPECT_EQ(CountMessages(log, 4, "$qad_log_openforedit_success"), 1);
    Vok::PString archive;
    Vok::File::Path folder;
    ASSERT_TRUE(QADAssetRef::GetFolder(ref, archive, folder));
    EXPECT_EQ(std::string(folder.Text()), root_ + "/editing/My House");
    // A plain copy: the configuration as text, compiled textures dropped.
    EXPECT_TRUE(fs::exists(root_ + "/editing/My House/config.txt"));
    EXPECT_FALSE(fs::exists(root_ + "/editing/My House/config.chump"));
    EXPECT_FALSE(fs::exists(root_ + "/editing/My House/wall.texture"));
    EXPECT_EQ(ReadFile(root_ + "/editing/My House/sub/a.txt"), "hello");

    // A second open copies nothing and reports nothing.
    ResultsLog again;
    EXPECT_TRUE(QADOpenAsset(kHouse, true, &again).IsForEdit());
    EXPECT_EQ(again.MessageCount(), 0u);

    // An asset that exists only as an editing folder is not committed.
    Add(kLoco, "editing", "myloco", ConfigText(kLoco));
    ResultsLog readOnly;
    EXPECT_TRUE(QADOpenAsset(kLoco, false, &readOnly).IsEmpty());
    EXPECT_EQ(CountMessages(readOnly, 3, "$qad_not_committed"), 1);

    // Without the edit-permitted bit.
    const KUID other(12345, 8, 0);
    QADAssetRecord *r = Add(other, "base", "other", "kuid <kuid:12345:8>\nkind \"buildable\"\n");
    r->links.fetch_and(uint8_t(~QADAssetRecord::kEditPermitted));
    ResultsLog perm;
    EXPECT_TRUE(QADOpenAsset(other, true, &perm).IsEmpty());
    EXPECT_EQ(CountMessages(perm, 3, "$qad_edit_perm"), 1);
}

TEST_F(AssetOps, PreferredEditingNameNeverTakesAnExistingFolder) {
    Add(kHouse, "base", "myhouse", "kuid <kuid:12345:7>\nkind \"buildable\"\nusername \"My House\"\n");
    WriteFile(root_ + "/editing/My House/keep.txt", "mine");
    WriteFile(root_ + "/editing/My House2/x", "");
    QADAssetRef ref = QADOpenAsset(kHouse, true, nullptr);
    Vok::PString archive;
    Vok::File::Path folder;
    ASSERT_TRUE(QADAssetRef::GetFolder(ref, archive, folder));
    EXPECT_NE(std::string(folder.Text()), root_ + "/editing/My House");
    EXPECT_EQ(fs::path(folder.Text()).filename().string().rfind("edit ", 0), 0u) << folder.Text();
    EXPECT_EQ(ReadFile(root_ + "/editing/My House/keep.txt"), "mine");
}

TEST_F(AssetOps, CommitRefusalsMakeNothing) {
    struct Case {
        const char *name;
        std::string config;
        const char *extraFile;
        const char *key;
    };
    const Case cases[] = {
        {"wrong kuid", ConfigText(KUID(-2, 1009, 127)), nullptr, "$qad_commit_wrong_kuid"},
        {"no config", "", nullptr, "$qad_commit_missing_config"},
        {"bad file name", ConfigText(kLoco), " bad.txt", "$qad_commit_invalid_files"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Add(kLoco, "editing", "myloco", ConfigText(kLoco));
        if (c.config.empty())
            fs::remove(root_ + "/editing/myloco/config.txt");
        else
            WriteFile(root_ + "/editing/myloco/config.txt", c.config);
        if (c.extraFile) WriteFile(root_ + "/editing/myloco/" + c.extraFile, "x");
        ResultsLog log;
        bool left = true;
        EXPECT_FALSE(QADCommitAssetEdits(QADOpenAsset(kLoco, true, nullptr), 0, log, left));
        EXPECT_FALSE(left);
        EXPECT_EQ(CountMessages(log, 3, c.key), 1);
        EXPECT_TRUE(fs::exists(root_ + "/editing/myloco"));
        EXPECT_TRUE(LocalContentFolders().empty());
        QADAssetState state;
        ASSERT_TRUE(QADGetAssetInfo(kLoco, state, -1));
        EXPECT_TRUE(state.flags2 & QADAssetState::kOpenForEdit);
        EXPECT_FALSE(state.flags1 & QADAssetState::kLocallyModified);
        // Start the next case afresh.
        RemoveRecord(kLoco);
        fs::remove_all(root_ + "/editing/myloco");
    }
}

TEST_F(AssetOps, CommitCompilesIntoALocalFolder) {
    Add(kLoco, "editing", "myloco", ConfigText(kLoco, "morvex-build 2.4\nengine 1\n"));
    WriteFile(root_ + "/editing/myloco/body.txt", "body");
    WriteFile(root_ + "/editing/myloco/scripts/x.gs", "class X {};");
    WriteFile(root_ + "/editing/myloco/scripts/x.gse", "stale");
    ResultsLog log;
    bool left = true;
    ASSERT_TRUE(QADCommitAssetEdits(QADOpenAsset(kLoco, true, nullptr), 0, log, left)) << log.GetErrorCount();
    EXPECT_FALSE(left);
    EXPECT_EQ(CountMessages(log, 4, "$qad_log_commit_success"), 1);
    EXPECT_FALSE(fs::exists(root_ + "/editing/myloco"));
    const std::vector<std::string> local = LocalContentFolders();
    ASSERT_EQ(local.size(), 1u);
    EXPECT_NE(local[0].find("/local/hash-"), std::string::npos);
    EXPECT_TRUE(fs::exists(local[0] + "/config.chump"));
    EXPECT_FALSE(fs::exists(local[0] + "/config.txt"));
    EXPECT_EQ(ReadFile(local[0] + "/body.txt"), "body");
    EXPECT_TRUE(fs::exists(local[0] + "/scripts/x.gs"));
    EXPECT_FALSE(fs::exists(local[0] + "/scripts/x.gse"));

    ACSChunkRef config = QADGetAssetConfig(kLoco);
    ASSERT_FALSE(config.IsEmpty());
    EXPECT_STREQ(static_cast<const char *>(config.GetString(Vok::PString("asset-filename"))), "myloco");

    QADAssetState state;
    ASSERT_TRUE(QADGetAssetInfo(kLoco, state, -1));
    EXPECT_FALSE(state.flags2 & QADAssetState::kOpenForEdit);
    EXPECT_TRUE(state.flags1 & QADAssetState::kLocallyModified);
    EXPECT_TRUE(state.flags1 & QADAssetState::kLocal);
    EXPECT_FALSE(QADIsAssetLocallyModified(kLoco));

    // Open again (a copy of the local folder), commit keeping the editing
    // folder: the asset stays open for edit.
    ASSERT_TRUE(QADOpenAsset(kLoco, true, nullptr).IsForEdit());
    EXPECT_TRUE(QADCommitAssetEdits(QADOpenAsset(kLoco, true, nullptr), kCommitKeepEditing, nullptr, left));
    ASSERT_TRUE(QADGetAssetInfo(kLoco, state, -1));
    EXPECT_TRUE(state.flags2 & QADAssetState::kOpenForEdit);
    EXPECT_EQ(LocalContentFolders().size(), 1u);
    // Revert drops the editing folder and keeps the committed asset.
    EXPECT_TRUE(QADRevertAsset(QADOpenAsset(kLoco, false, nullptr), nullptr));
    ASSERT_TRUE(QADGetAssetInfo(kLoco, state, -1));
    EXPECT_FALSE(state.flags2 & QADAssetState::kOpenForEdit);
    EXPECT_TRUE(state.flags1 & QADAssetState::kLocallyModified);
}

TEST_F(AssetOps, CreateThenRevertRemovesTheRecord) {
    QADAssetRef ref = QADCreateAsset(KUID(-2, 5000, 127), true, "");
    ASSERT_TRUE(ref.IsForEdit());
    EXPECT_STREQ(static_cast<const char *>(QADGetAssetName(KUID(-2, 5000, 127))), "New Asset");
    Vok::PString archive;
    Vok::File::Path folder;
    ASSERT_TRUE(QADAssetRef::GetFolder(ref, archive, folder));
    ACSChunkRef config;
    ASSERT_TRUE(config.LoadFromFile(Vok::PString(), (std::string(folder.Text()) + "/config.txt").c_str()));
    EXPECT_EQ(config.GetKUID(Vok::PString("kuid"), KUID::Null()), KUID(-2, 5000, 127));
    // A KUID already known gives no asset.
    EXPECT_TRUE(QADCreateAsset(KUID(-2, 5000, 127), true, "").IsEmpty());

    ResultsLog log;
    EXPECT_TRUE(QADRevertAsset(ref, &log));
    EXPECT_EQ(CountMessages(log, 4, "$qad_log_revert_success"), 1);
    QADAssetState state;
    EXPECT_FALSE(QADGetAssetInfo(KUID(-2, 5000, 127), state, 0));
    EXPECT_FALSE(fs::exists(folder.Text()));
}

TEST_F(AssetOps, DeleteKeepsOrRemovesAndRefusesWhatItCannot) {
    // Keep the record: its locations go.
    Add(kLoco, "editing", "myloco", ConfigText(kLoco));
    ResultsLog log;
    EXPECT_TRUE(QADDeleteAsset(kLoco, false, &log));
    EXPECT_EQ(CountMessages(log, 4, "$qad_log_delete_success"), 1);
    QADAssetState state;
    ASSERT_TRUE(QADGetAssetInfo(kLoco, state, 0));
    EXPECT_FALSE(state.flags1 & QADAssetState::kLocal);
    EXPECT_FALSE(fs::exists(root_ + "/editing/myloco"));
    // Nothing left to remove: the delete did nothing and says so by failing.
    EXPECT_FALSE(QADDeleteAsset(kLoco, false, nullptr));
    // Remove the record.
    EXPECT_TRUE(QADDeleteAsset(kLoco, true, nullptr));
    EXPECT_FALSE(QADGetAssetInfo(kLoco, state, 0));

    // A built-in asset keeps its files and its record.
    Add(kHouse, "base", "myhouse", "kuid <kuid:12345:7>\nkind \"buildable\"\n", true);
    EXPECT_FALSE(QADDeleteAsset(kHouse, true, nullptr));
    EXPECT_TRUE(fs::exists(root_ + "/base/myhouse/config.chump"));
    EXPECT_TRUE(QADGetAssetInfo(kHouse, state, 0));

    // An asset of a library archive is refused.
    const KUID archived(12345, 9, 0);
    QADAssetRecord *r = Add(archived, "base", "arch", "kuid <kuid:12345:9>\nkind \"buildable\"\n");
    r->flags.fetch_or(QADAssetRecord::kInArchive | QADAssetRecord::kInArchiveValid);
    ResultsLog refused;
    EXPECT_FALSE(QADDeleteAsset(archived, true, &refused));
    EXPECT_EQ(CountMessages(refused, 3, "$qad_log_delete_err_archive"), 1);
    EXPECT_TRUE(fs::exists(root_ + "/base/arch/config.chump"));

    // A folder that cannot be deleted keeps its location and fails.
    if (::geteuid() != 0) {
        Add(kLoco, "editing", "stuck", ConfigText(kLoco));
        WriteFile(root_ + "/editing/stuck/inner/f.txt", "x");
        ::chmod((root_ + "/editing/stuck/inner").c_str(), 0500);
        ResultsLog stuck;
        EXPECT_FALSE(QADDeleteAsset(kLoco, true, &stuck));
        EXPECT_EQ(CountMessages(stuck, 3, "$qad_log_delete_err_folder"), 1);
        ASSERT_TRUE(QADGetAssetInfo(kLoco, state, 0));
        ::chmod((root_ + "/editing/stuck/inner").c_str(), 0700);
    }
}

TEST_F(AssetOps, CopyAssetFolderKeepsTheTargetOnFailure) {
    WriteFile(root_ + "/src/config.txt", ConfigText(kLoco));
    WriteFile(root_ + "/src/a.txt", "new");
    WriteFile(root_ + "/dst/a.txt", "old");
    WriteFile(root_ + "/dst/config.txt", "kuid <kuid:-2:1001>\n");
    // A bad name in the source: the packing fails, the target is untouched.
    WriteFile(root_ + "/src/%bad.txt", "x");
    EXPECT_FALSE(CopyAssetFolder(Vok::PString(), (root_ + "/src").c_str(), (root_ + "/dst").c_str(), nullptr, 0));
    EXPECT_EQ(ReadFile(root_ + "/dst/a.txt"), "old");
    fs::remove(root_ + "/src/%bad.txt");
    // A read-only configuration in the target blocks the copy before a
    // staging folder is made.
    if (::geteuid() != 0) {
        ::chmod((root_ + "/dst/config.txt").c_str(), 0400);
        EXPECT_FALSE(CopyAssetFolder(Vok::PString(), (root_ + "/src").c_str(), (root_ + "/dst").c_str(), nullptr, 0));
        size_t entries = 0;
        for (auto &e : fs::directory_iterator(root_)) entries += e.path().filename().string().rfind("temp", 0) == 0;
        EXPECT_EQ(entries, 0u);
        ::chmod((root_ + "/dst/config.txt").c_str(), 0600);
    }
    ASSERT_TRUE(CopyAssetFolder(Vok::PString(), (root_ + "/src").c_str(), (root_ + "/dst").c_str(), nullptr, 0));
    EXPECT_EQ(ReadFile(root_ + "/dst/a.txt"), "new");
    // Nothing of the staging or holding folders is left beside the target.
    for (auto &e : fs::directory_iterator(root_)) EXPECT_NE(e.path().filename().string().rfind("temp", 0), 0u);
}

TEST_F(AssetOps, FilterTreesAndSearch) {
    QADAssetRecord *loco = Add(kLoco, "editing", "myloco", ConfigText(kLoco));
    QADAssetRecord *house = Add(kHouse, "base", "myhouse",
                                "kuid <kuid:12345:7>\nkind \"buildable\"\nusername \"My House\"\nregion \"Germany\"\n");
    loco->categories = Vok::String("TR;AS");
    house->categories = Vok::String("BU");
    house->regions = Vok::String("DE");
    loco->rating = 3;
    house->rating = 7;

    auto run = [](const QADFilterElement &e) {
        KUIDList out;
        QADFilterAssets(e, out);
        std::vector<KUID> v(out.begin(), out.end());
        return v;
    };
    QADFilterElementGroup empty;
    EXPECT_EQ(run(empty).size(), 2u);
    QADFilterElementGroup negatedEmpty;
    negatedEmpty.SetNegated(true);
    EXPECT_TRUE(run(negatedEmpty).empty());
    EXPECT_EQ(run(QADFilterElementString(0, "loco")), std::vector<KUID>{kLoco});
    EXPECT_TRUE(run(QADFilterElementString(0, "\"loco\"")).empty());
    EXPECT_EQ(run(QADFilterElementString(0, "\"test LOCO\"")), std::vector<KUID>{kLoco});
    EXPECT_EQ(run(QADFilterElementString(1, "TR;AS|BU")).size(), 2u);
    EXPECT_TRUE(run(QADFilterElementBool(1)).empty()); // depotrix: both are local
    QADFilterElementGroup anyOf;
    anyOf.SetAllOf(false);
    anyOf.Add(std::make_unique<QADFilterElementBool>(8));
    anyOf.Add(std::make_unique<QADFilterElementBool>(15));
    EXPECT_EQ(run(anyOf), std::vector<KUID>{kLoco});
    EXPECT_EQ(std::string(static_cast<const char *>(anyOf.ValueText())), "(open-for-edit:truebuiltin:true)");
    QADFilterElementGroup same;
    same.SetAllOf(false);
    same.Add(std::make_unique<QADFilterElementBool>(8));
    same.Add(std::make_unique<QADFilterElementBool>(15));
    EXPECT_TRUE(anyOf.Equals(same));
    same.SetNegated(true);
    EXPECT_FALSE(anyOf.Equals(same));

    struct SearchCase {
        const char *name;
        void (*set)(QADAssetSearch &);
        std::vector<KUID> expected;
    };
    const SearchCase cases[] = {
        {"category", [](QADAssetSearch &s) { s.categoryPattern = Vok::PString("TR;-BU"); }, {kLoco}},
        {"local only", [](QADAssetSearch &s) { s.selectors[QADAssetSearch::kLocal] = 0; }, {kLoco, kHouse}},
        {"region name", [](QADAssetSearch &s) { s.regionPattern = Vok::String("germany"); }, {kHouse}},
        {"unknown region name", [](QADAssetSearch &s) { s.regionPattern = Vok::String("Atlantis"); }, {kLoco, kHouse}},
        {"rating range", [](QADAssetSearch &s) { s.minRating = 5; s.maxRating = 9; }, {kHouse}},
        {"rating range reversed", [](QADAssetSearch &s) { s.minRating = 9; s.maxRating = 5; }, {kLoco, kHouse}},
        {"author", [](QADAssetSearch &s) { s.author = 12345; }, {kHouse}},
        {"name exact", [](QADAssetSearch &s) { s.nameMode = 0; s.nameText = Vok::String("MY HOUSE"); }, {kHouse}},
        {"open for edit", [](QADAssetSearch &s) { s.selectors[QADAssetSearch::kOpenForEdit] = 1; }, {kHouse}},
    };
    for (const SearchCase &c : cases) {
        SCOPED_TRACE(c.name);
        QADAssetSearch search;
        c.set(search);
        KUIDList out;
        EXPECT_EQ(QADFindAssets(search, out), !c.expected.empty());
        EXPECT_EQ(std::vector<KUID>(out.begin(), out.end()), c.expected);
    }
}

namespace {
// Records what the repair shows.
class RecordingTask : public QADTask {
public:
    void SetProgress(float f) override { progress.push_back(f); }
    void SetStatus(const char *text) override { statuses.push_back(text); }
    std::vector<float> progress;
    std::vector<std::string> statuses;
};

bool Reached(const std::vector<float> &p, float value) {
    for (float f : p)
        if (f > value - 1e-4f && f < value + 1e-4f) return true;
    return false;
}
} // namespace

TEST_F(AssetOps, RepairProgressAndChangedFiles) {
    {
        // An empty database: no division by zero, every mark passed.
        RecordingTask task;
        QADTaskRepairDatabase repair(1);
        repair.RunInline(&task);
        for (float mark : {0.1f, 0.35f, 0.5f}) EXPECT_TRUE(Reached(task.progress, mark)) << mark;
        for (float f : task.progress) EXPECT_TRUE(f >= 0.0f && f <= 1.0f) << f;
        EXPECT_EQ(task.GetErrorCount(), 0);
    }
    Add(kHouse, "base", "myhouse", "kuid <kuid:12345:7>\nkind \"buildable\"\n", true);
    Add(kLoco, "editing", "myloco", ConfigText(kLoco));
    {
        RecordingTask task;
        QADTaskRepairDatabase repair(0);
        repair.RunInline(&task);
        EXPECT_EQ(task.GetErrorCount(), 0);
        EXPECT_TRUE(Reached(task.progress, 0.35f));
        // No obsolete step in mode 0: from 0.85 straight to the dependencies.
        for (float f : task.progress) EXPECT_FALSE(f > 0.851f && f < 0.949f) << f;
    }
    // A new file in the installed folder: read again and reported.
    ::sleep(1);
    WriteFile(root_ + "/base/myhouse/new.txt", "x");
    {
        RecordingTask task;
        QADTaskRepairDatabase repair(0);
        repair.RunInline(&task);
        EXPECT_EQ(task.GetErrorCount(), 1);
        EXPECT_EQ(CountMessages(task, 3, "$qadtask_repair_damaged"), 1);
    }
    {
        QADTask task;
        QADTaskRepairDatabase repair(0);
        repair.RunInline(&task);
        EXPECT_EQ(task.GetErrorCount(), 0);
    }
    // An installed folder that lost its configuration loses that copy.
    fs::remove(root_ + "/base/myhouse/config.chump");
    {
        QADTask task;
        QADTaskRepairDatabase repair(2);
        repair.RunInline(&task);
    }
    QADAssetState state;
    ASSERT_TRUE(QADGetAssetInfo(kHouse, state, 0));
    EXPECT_FALSE(state.flags1 & QADAssetState::kLocal);
}

TEST_F(AssetOps, KeywordFilesRoundTrip) {
    Add(kLoco, "editing", "myloco", ConfigText(kLoco));
    WriteFile(root_ + "/KeywordsDump.dat",
              "<kuid:-2:1001> \"steam;blue\"\n<kuid:9:9> \"skipped\"\nnot-a-kuid \"x\"\n");
    EXPECT_TRUE(QADImportKeywords(root_.c_str(), "KeywordsDump.dat", "txt"));
    EXPECT_NE(GetDatabase().dirty.load() & kDirtyRecords, 0u);
    EXPECT_FALSE(QADImportKeywords(root_.c_str(), "missing.dat", "txt"));
    ASSERT_TRUE(QADBackupKeywords(root_.c_str(), "KeywordsBackup.dat", "txt"));
    const std::string backup = ReadFile(root_ + "/KeywordsBackup.dat");
    EXPECT_NE(backup.find("<kuid:-2:1001>"), std::string::npos) << backup;
    EXPECT_NE(backup.find("steam;blue"), std::string::npos) << backup;
    EXPECT_EQ(backup.find("9:9"), std::string::npos) << backup;
}

TEST_F(AssetOps, ThumbnailClosestSideFirstListedWins) {
    Add(kHouse, "base", "myhouse",
        "kuid <kuid:12345:7>\nkind \"buildable\"\nthumbnails {\n 0 {\n  image \"small.jpg\"\n  width 64\n  height 64\n }\n"
        " 1 {\n  image \"big.jpg\"\n  width 256\n  height 256\n }\n 2 {\n  image \"../../escape.jpg\"\n  width 512\n  height 512\n }\n}\n");
    WriteFile(root_ + "/base/myhouse/small.jpg", "s");
    WriteFile(root_ + "/base/myhouse/big.jpg", "b");
    WriteFile(root_ + "/escape.jpg", "e");
    Vok::PString library;
    Vok::File::Path path;
    // 64 and 256 are both 128 away from 128 (a smaller side counts twice):
    // the first listed wins.
    EXPECT_EQ(QADGetAssetThumbnail(kHouse, 128, library, path), 1);
    EXPECT_STREQ(path.Text(), "myhouse/small.jpg");
    // 512 is exact for the escaping name, which is never used.
    EXPECT_EQ(QADGetAssetThumbnail(kHouse, 512, library, path), 0);
    EXPECT_EQ(QADGetAssetThumbnail(kHouse, 200, library, path), 1);
    EXPECT_STREQ(static_cast<const char *>(library), "base");
    EXPECT_STREQ(path.Text(), "myhouse/big.jpg");
    // Not in the table, nothing cached, no download service: none.
    EXPECT_EQ(QADGetAssetThumbnail(KUID(1, 2, 0), 64, library, path), 0);
    // A cached thumbnail wins without a look at the asset.
    WriteFile(root_ + "/cache/thumbnails/1_2.jpg", "c");
    EXPECT_EQ(QADGetAssetThumbnail(KUID(1, 2, 0), 64, library, path), 1);
    EXPECT_STREQ(static_cast<const char *>(library), "cache");
}

namespace {
class FinishingTask : public QADTask {
public:
    void Finished() override { finished.store(true); }
    std::atomic<bool> finished{false};
};
} // namespace

TEST_F(AssetOps, RepairOnItsOwnThreadFinishesAndCancels) {
    Add(kLoco, "editing", "myloco", ConfigText(kLoco));
    {
        FinishingTask task;
        auto *repair = new QADTaskRepairDatabase(0);
        ASSERT_TRUE(repair->Start(&task));
        task.Attach(repair); // the task waits for it and deletes it
        repair->Join();
        EXPECT_TRUE(task.finished.load());
        EXPECT_FALSE(task.running.load());
    }
    {
        // A cancel before the start: no step runs, nothing is reported.
        QADTask task;
        task.cancelRequested = true;
        QADTaskRepairDatabase repair(1);
        repair.RunInline(&task);
        EXPECT_EQ(task.MessageCount(), 0u);
    }
}

namespace {
// A specification standing in for an asset: a configuration of its own,
// and it counts the commit notices and its own deletion.
class CountingSpec : public GlimmeraxSpec {
public:
    CountingSpec(const KUID &kuid, const char *username, int *deleted)
        : GlimmeraxSpec(kuid), deleted_(deleted) {
        config_.CreateIfEmpty();
        config_.SetKUID(Vok::PString("kuid"), kuid);
        config_.SetString(Vok::PString("username"), username);
    }
    ~CountingSpec() override { ++*deleted_; }
    ACSChunkRef GetConfig() const override { return config_; }
    void MarkPrepared() override { ++prepared; }
    void Committed() override { ++commits; }
    int prepared = 0;
    int commits = 0;

private:
    ACSChunkRef config_;
    int *deleted_;
};

std::string UserName(const ACSChunkRef &config) {
    const Vok::PString name = config.IsEmpty() ? Vok::PString() : config.GetString(Vok::PString("username"));
    return name.Length() ? static_cast<const char *>(name) : "";
}
} // namespace

TEST_F(AssetOps, RegisteredSpecificationsAreAskedFirst) {
    // Empty registry: the record's own configuration.
    Add(kLoco, "editing", "myloco", ConfigText(kLoco, "morvex-build 2.4\n"));
    EXPECT_EQ(UserName(QADGetAssetConfig(kLoco)), "Test Loco");

    int deleted = 0;
    auto *spec = new CountingSpec(kLoco, "From the registry", &deleted);
    ASSERT_TRUE(QADRegisterSpec(spec));
    EXPECT_EQ(UserName(QADGetAssetConfig(kLoco)), "From the registry");
    EXPECT_EQ(UserName(QADGetAssetConfig(kLoco)), "From the registry");
    EXPECT_EQ(spec->prepared, 1); // prepared once, at the first use
    // Also for a KUID the records do not hold.
    const KUID elsewhere(4242, 1, 0);
    ASSERT_TRUE(QADRegisterSpec(new CountingSpec(elsewhere, "Only registered", &deleted)));
    EXPECT_EQ(UserName(QADGetAssetConfig(elsewhere)), "Only registered");

    // A commit reads the editing folder, not the registry, and sends the
    // notice once.
    bool left = false;
    ASSERT_TRUE(QADCommitAssetEdits(QADOpenAsset(kLoco, true, nullptr), 0, nullptr, left));
    EXPECT_EQ(spec->commits, 1);
    // A refused commit sends none.
    EXPECT_FALSE(QADCommitAssetEdits(QADOpenAsset(kLoco, false, nullptr), 0, nullptr, left));
    EXPECT_EQ(spec->commits, 1);

    // A delete deletes the entry with the asset; the records answer again.
    ASSERT_TRUE(QADDeleteAsset(kLoco, false, nullptr));
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(QADFindSpec(kLoco), nullptr);
    // An asset of a library archive is refused before the registry is
    // touched.
    const KUID archived(12345, 9, 0);
    QADAssetRecord *r = Add(archived, "base", "arch", "kuid <kuid:12345:9>\nkind \"buildable\"\n");
    r->flags.fetch_or(QADAssetRecord::kInArchive | QADAssetRecord::kInArchiveValid);
    ASSERT_TRUE(QADRegisterSpec(new CountingSpec(archived, "Archived", &deleted)));
    EXPECT_FALSE(QADDeleteAsset(archived, true, nullptr));
    EXPECT_NE(QADFindSpec(archived), nullptr);
    EXPECT_EQ(deleted, 1);
    // Closing the database deletes the rest (the entries of 4242 and of the
    // archived asset). It is closed here, while the count the entries'
    // destructors write to is still alive.
    GetDatabase().dirty = 0;
    QADCloseDatabase();
    EXPECT_EQ(deleted, 3);
}

TEST_F(AssetOps, RepairKeepsTheChosenLanguage) {
    ASSERT_TRUE(QADTrySetSetting("internet", "language", "fr", 0));
    {
        QADDatabaseGuard guard(true, 0);
        SetSetting("other", "derived", "1");
    }
    QADTask task;
    QADTaskRepairDatabase repair(0);
    repair.RunInline(&task);
    EXPECT_STREQ(static_cast<const char *>(QADTryGetSetting("internet", "language")), "fr");
    // The rest of the settings are cleared as before.
    EXPECT_TRUE(static_cast<const char *>(QADTryGetSetting("other", "derived")) == nullptr);
}

namespace {
ino_t Inode(const std::string &path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

bool NeverLinks(const char *, const char *, ResultsLog &) { return false; }
} // namespace

TEST_F(AssetOps, CommitLendsTheEditingFilesOnlyWhenTheFolderGoes) {
    Add(kLoco, "editing", "myloco", ConfigText(kLoco, "morvex-build 2.4\n"));
    WriteFile(root_ + "/editing/myloco/body.txt", "body");
    WriteFile(root_ + "/editing/myloco/sub/deep.txt", "deep");
    WriteFile(root_ + "/editing/myloco/thumbs.db", "ignored");
    const ino_t body = Inode(root_ + "/editing/myloco/body.txt");
    bool left = false;
    ASSERT_TRUE(QADCommitAssetEdits(QADOpenAsset(kLoco, true, nullptr), 0, nullptr, left));
    std::vector<std::string> local = LocalContentFolders();
    ASSERT_EQ(local.size(), 1u);
    // The editing folder went: its files moved over without a copy.
    EXPECT_EQ(Inode(local[0] + "/body.txt"), body);
    EXPECT_EQ(ReadFile(local[0] + "/sub/deep.txt"), "deep");
    EXPECT_FALSE(fs::exists(local[0] + "/thumbs.db"));
    EXPECT_FALSE(fs::exists(local[0] + "/config.txt"));
    EXPECT_TRUE(fs::exists(local[0] + "/config.chump"));

    // Opened again: the editing folder is a copy of its own.
    ASSERT_TRUE(QADOpenAsset(kLoco, true, nullptr).IsForEdit());
    Vok::PString archive;
    Vok::File::Path editing;
    ASSERT_TRUE(QADAssetRef::GetFolder(QADOpenAsset(kLoco, true, nullptr), archive, editing));
    const std::string edited = std::string(editing.Text()) + "/body.txt";
    EXPECT_NE(Inode(edited), Inode(local[0] + "/body.txt"));
    // A commit that keeps the editing folder copies: later edits stay out
    // of the committed files.
    ASSERT_TRUE(QADCommitAssetEdits(QADOpenAsset(kLoco, true, nullptr), kCommitKeepEditing, nullptr, left));
    local = LocalContentFolders();
    ASSERT_EQ(local.size(), 1u);
    EXPECT_NE(Inode(edited), Inode(local[0] + "/body.txt"));
    WriteFile(edited, "changed after the commit");
    EXPECT_EQ(ReadFile(local[0] + "/body.txt"), "body");

    // Where files cannot be linked the commit copies them.
    QADFolderServices services = QADGetFolderServices();
    services.linkFolder = &NeverLinks;
    QADSetFolderServices(&services);
    ASSERT_TRUE(QADCommitAssetEdits(QADOpenAsset(kLoco, true, nullptr), 0, nullptr, left));
    local = LocalContentFolders();
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(ReadFile(local[0] + "/body.txt"), "changed after the commit");
    EXPECT_EQ(ReadFile(local[0] + "/sub/deep.txt"), "deep");
    EXPECT_FALSE(fs::exists(editing.Text()));
}

// ---------------------------------------------------------------------------
// Installing package entries into the database

namespace {

// A package entry of kLoco: its configuration, stored files.
ACSChunkRef LocoEntry(const char *kind, ACSChunkRef files) {
    ACSChunkRef entry;
    entry.SetKUID("kuid", kLoco);
    entry.SetString("kind", kind);
    entry.SetString("username", "Test Loco");
    entry.SetFloat("morvex-build", 3.1f);
    entry.SetString("compression", "");
    entry.SetContainer("files", files);
    return entry;
}

ACSRawDataRef Data(const std::string &bytes) { return ACSRawDataCore::Copy(bytes.data(), uint32_t(bytes.size())); }

} // namespace

TEST_F(AssetOps, InstalledEntriesKeepOnlyTheirOwnConfiguration) {
    // A planted configuration (either name, any case) at the top of the
    // files tree never reaches the asset's folder; one further down is an
    // ordinary file of the asset.
    ACSChunkRef planted;
    planted.SetString("kind", "mesh");
    planted.SetKUID("kuid", kLoco);
    const std::string chumpPath = root_ + "/planted.chump";
    ASSERT_TRUE(planted.SaveToFile(Vok::PString(), chumpPath.c_str()));
    const std::string chumpBytes = ReadFile(chumpPath);
    for (const char *names : {"config.chump|config.txt", "CONFIG.CHUMP|Config.Txt"}) {
        SCOPED_TRACE(names);
        const std::string both = names;
        const std::string chumpName = both.substr(0, both.find('|'));
        const std::string txtName = both.substr(both.find('|') + 1);
        ACSChunkRef files;
        files.SetRawData("body.txt", Data("body"));
        files.SetRawData(chumpName.c_str(), Data(chumpBytes));
        files.SetRawData(txtName.c_str(), Data("kuid <kuid:-3:10001>\r\nkind \"mesh\"\r\n"));
        ACSChunkRef sub;
        sub.SetRawData("config.txt", Data("not the asset's"));
        files.SetContainer("sub", sub);
        ResultsLog log;
        bool answer = false;
        // Fresh: committed with its configuration as "config.chump".
        ASSERT_EQ(InstallAssetFolder(LocoEntry("traincar", files), log, kInstallCommit, answer, nullptr), kLoco)
            << log.GetErrorCount();
        std::vector<std::string> local = LocalContentFolders();
        ASSERT_EQ(local.size(), 1u);
        std::vector<std::string> top;
        for (const auto &e : fs::directory_iterator(local[0])) top.push_back(e.path().filename().string());
        std::sort(top.begin(), top.end());
        EXPECT_EQ(top, (std::vector<std::string>{"body.txt", "config.chump", "sub"}));
        EXPECT_EQ(ReadFile(local[0] + "/sub/config.txt"), "not the asset's");
        // Over the installed asset: written as "config.txt" into an editing
        // folder, without a commit; the next commit takes the entry's kind.
        ASSERT_EQ(InstallAssetFolder(LocoEntry("traincar", files), log, kInstallCommit, answer, nullptr), kLoco);
        Vok::PString archive;
        Vok::File::Path editing;
        ASSERT_TRUE(QADAssetRef::GetFolder(QADOpenAsset(kLoco, true, nullptr), archive, editing));
        top.clear();
        for (const auto &e : fs::directory_iterator(editing.Text())) top.push_back(e.path().filename().string());
        std::sort(top.begin(), top.end());
        EXPECT_EQ(top, (std::vector<std::string>{"body.txt", "config.txt", "sub"}));
        ASSERT_TRUE(QADCommitAssetEdits(QADOpenAsset(kLoco, true, nullptr), 0, log, answer));
        ACSChunkRef config = QADGetAssetConfig(kLoco);
        EXPECT_STREQ(static_cast<const char *>(config.GetString(Vok::PString("kind"))), "traincar");
        EXPECT_TRUE(config.GetContainer(Vok::PString("kuid-table")).IsEmpty());
        EXPECT_EQ(log.GetErrorCount(), 0);
        EXPECT_TRUE(QADDeleteAsset(kLoco, true, nullptr));
    }
}

TEST_F(AssetOps, InstallFindingsNameTheAssetAndItsFinalFolder) {
    // A texture description whose image is missing: the commit still
    // installs the asset, and its finding names the asset and the folder
    // the asset ends up in, not the staging folder of the commit.
    ACSChunkRef files;
    files.SetRawData("wall.texture.txt", Data("Primary=wall.png\r\nHint=dxt1\r\n"));
    ResultsLog log;
    bool answer = false;
    ASSERT_EQ(InstallAssetFolder(LocoEntry("traincar", files), log, kInstallCommit, answer, nullptr), kLoco);
    const std::vector<std::string> local = LocalContentFolders();
    ASSERT_EQ(local.size(), 1u);
    const std::string folderName = fs::path(local[0]).filename().string();
    int findings = 0;
    for (auto p = log.GetMessages().Begin(); !p.IsEnd(); ++p) {
        const ResultsLogMessage &m = *p;
        if (m.level != 3) continue;
        ++findings;
        const std::string text = static_cast<const char *>(m.text);
        EXPECT_EQ(text.find("/temp"), std::string::npos) << text;
        EXPECT_NE(text.find(folderName + "/wall."), std::string::npos) << text;
        ASSERT_FALSE(m.property.IsEmpty()) << text;
        EXPECT_EQ(KUID::Parse(m.property.ToString(), false), kLoco) << text;
    }
    EXPECT_EQ(findings, 1);
}

// A commit that fails changes nothing: an edit opened only for it (here on
// a record with no folder at all, so the new editing folder is empty) is
// closed again, and the record stays as it was.
TEST_F(AssetOps, AnEditOpenedForAFailedCommitIsClosedAgain) {
    {
        QADDatabaseGuard guard(true, 0);
        auto *record = new QADAssetRecord();
        record->kuid = KUID(-2, 6000, 127);
        record->name = Vok::String("No Folder");
        ASSERT_TRUE(InsertLoadedRecord(record));
    }
    QADAssetRef ref = QADOpenAsset(KUID(-2, 6000, 127), true, nullptr);
    ASSERT_TRUE(ref.IsForEdit());
    ASSERT_TRUE(fs::exists(root_ + "/editing/No Folder"));
    ResultsLog log;
    bool left = false;
    EXPECT_FALSE(QADCommitAssetEdits(ref, 0, &log, left));
    EXPECT_EQ(CountMessages(log, 3, "$qad_commit_missing_config"), 1);
    EXPECT_TRUE(QADUndoOpenForEdit(KUID(-2, 6000, 127)));
    QADAssetState state;
    ASSERT_TRUE(QADGetAssetInfo(KUID(-2, 6000, 127), state, 0));
    EXPECT_FALSE(state.flags2 & QADAssetState::kOpenForEdit);
    EXPECT_TRUE(fs::is_empty(root_ + "/editing"));
    EXPECT_TRUE(LocalContentFolders().empty());
}
