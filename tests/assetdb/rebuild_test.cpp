// Rebuilding the database by scanning the asset folders, recovering it from
// the cache copies, and the files of the open, change and save cycle.
#include "common/temp_folder.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/assetdb/DatabaseCore.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseOpen.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "kelvaro/assetdb/QADLog.h"
#include "kelvaro/assetdb/UserData.h"
#include "vokstore/ResourceSystem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string S(const Vok::String &s) {
    const char *p = s;
    return p ? p : "";
}
std::string S(const Vok::RecordText &s) {
    const char *p = s;
    return p ? p : "";
}
std::string S(const Vok::PString &s) { return s.GetNode() ? static_cast<const char *>(s) : ""; }

void AcceptEverything(const Vok::PString &, const char *, const char *, ResultsLog &) {}

class Rebuild : public ::testing::Test {
protected:
    void SetUp() override {
        QADSetValidationRunner(&AcceptEverything);
        SetUpUserDataFolders(tmp.Path().c_str());
    }
    void TearDown() override {
        QADCloseDatabase();
        QADSetValidationRunner(nullptr);
        ReleaseUserDataFolders();
        SetUserDataRoot(nullptr);
    }

    // An asset folder with a config.txt (and a second file).
    void Asset(const std::string &folder, const std::string &kuid, const std::string &name = "Thing") {
        fs::create_directories(tmp.File(folder));
        std::ofstream(tmp.File(folder + "/config.txt"))
            << "kuid " << kuid << "\nusername \"" << name << "\"\nkind \"scenery\"\n";
        std::ofstream(tmp.File(folder + "/mesh.im")) << "mesh bytes";
    }

    bool Open(bool rebuild = true) {
        QADOpenParams params;
        std::snprintf(params.rootPath, sizeof params.rootPath, "%s", tmp.Path().c_str());
        params.rebuildWhenUnreadable = rebuild;
        if (!QADOpenDatabase(params)) return false;
        QADDatabaseGuard wait(false, 0); // the load is over once this holds
        return wait.IsHeld();
    }

    QADAssetRecord *Find(const KUID &kuid) {
        QADDatabaseGuard guard(false, 0);
        return FindRecord(kuid);
    }

    size_t Count() {
        QADDatabaseGuard guard(false, 0);
        size_t n = 0;
        while (GetRecordAt(n)) ++n;
        return n;
    }

    testutil::TempFolder tmp;
};

TEST_F(Rebuild, ScansEveryLibraryIntoItsForm) {
    Asset("local/hash-61/content a", "<kuid:5:100>", "Local One");
    Asset("editing/edit b", "<kuid:5:101>", "Editing One");
    Asset("base/base c", "<kuid:-1:200>", "Base One");
    Asset("builtin/2/built d", "<kuid:-1:201>", "Builtin One");
    Asset("local/hash-04/content e", "<kuid2:7:3:2>", "Versioned");
    // Not a hash folder: never scanned.
    Asset("local/elsewhere/x", "<kuid:5:102>");
    // In the hash folder of another KUID: a record could not keep that
    // folder, so it is left in place, unknown.
    Asset("local/hash-05/stray", "<kuid:5:103>");
    ASSERT_TRUE(Open());
    EXPECT_EQ(Count(), 5u);
    EXPECT_EQ(Find(KUID(5, 103, 0)), nullptr);
    EXPECT_TRUE(fs::exists(tmp.File("local/hash-05/stray/config.txt")));

    QADAssetRecord *local = Find(KUID(5, 100, 0));
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(S(local->localFolder), "local/hash-61/content a");
    EXPECT_EQ(S(local->installedPath), "");
    EXPECT_FALSE(local->IsBuiltIn()); // user assets stay deletable after a rebuild
    EXPECT_EQ(S(local->name), "Local One");
    EXPECT_NE(local->filesChecksum, 0);
    EXPECT_EQ(local->filesChecksum, ComputeFilesChecksum(*local));
    EXPECT_EQ(local->size, int32_t(std::string("mesh bytes").size() + fs::file_size(tmp.File("local/hash-61/content a/config.txt"))));

    QADAssetRecord *editing = Find(KUID(5, 101, 0));
    ASSERT_NE(editing, nullptr);
    EXPECT_EQ(S(editing->editingFolder), "editing/edit b");
    EXPECT_FALSE(editing->IsBuiltIn());

    for (const auto &[kuid, library, path] :
         {std::tuple{KUID(-1, 200, 127), "base", "base c"}, std::tuple{KUID(-1, 201, 127), "builtin/2", "built d"}}) {
        QADAssetRecord *r = Find(kuid);
        ASSERT_NE(r, nullptr) << library;
        EXPECT_EQ(S(r->library), library);
        EXPECT_EQ(S(r->installedPath), path);
        EXPECT_TRUE(r->IsBuiltIn()) << library;
        EXPECT_NE(r->flags.load() & QADAssetRecord::kKeptInstalled, 0) << library;
    }

    // Earlier versions point at the asset.
    {
        QADDatabaseGuard guard(false, 0);
        EXPECT_EQ(GetDatabase().obsoleteLinks.Resolve(KUID(7, 3, 0)), KUID(7, 3, 2));
        EXPECT_EQ(GetDatabase().obsoleteLinks.Resolve(KUID(7, 3, 1)), KUID(7, 3, 2));
        EXPECT_TRUE(GetDatabase().revalidate);
    }

    // The rebuilt database is saved at the close and loads as it was.
    QADCloseDatabase();
    ASSERT_TRUE(fs::exists(tmp.File("assets.tdx")));
    fs::remove_all(tmp.File("local/hash-61"));
    ASSERT_TRUE(Open());
    EXPECT_EQ(Count(), 5u); // loaded, not scanned
    QADAssetRecord *back = Find(KUID(-1, 201, 127));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(S(back->library), "builtin/2");
    EXPECT_TRUE(back->IsBuiltIn());
}

TEST_F(Rebuild, FoldersWithoutAnAssetGoToTheTrash) {
    Asset("local/hash-04/good", "<kuid:5:1>");
    // No configuration, but files: moved to the trash.
    fs::create_directories(tmp.File("local/hash-01/junk/sub"));
    std::ofstream(tmp.File("local/hash-01/junk/sub/file.bin")) << "x";
    // Only empty folders: deleted.
    fs::create_directories(tmp.File("local/hash-01/hollow/a/b"));
    // A NULL KUID and a garbage configuration: trash.
    Asset("local/hash-02/null", "<NULL>");
    fs::create_directories(tmp.File("local/hash-02/garbage"));
    std::ofstream(tmp.File("local/hash-02/garbage/config.txt")) << "{{{{ \"\"\" <kuid:\n\x01\x02";
    // The same KUID in two local folders cannot merge: both stay.
    Asset("local/hash-06/twin a", "<kuid:5:3>");
    Asset("local/hash-06/twin b", "<kuid:5:3>");
    // A link to a folder elsewhere is not followed.
    Asset("outside/linked", "<kuid:5:4>");
    fs::create_directories(tmp.File("local/hash-04"));
    fs::create_directory_symlink(tmp.File("outside/linked"), tmp.File("local/hash-04/link"));
    ASSERT_TRUE(Open());
    EXPECT_NE(Find(KUID(5, 1, 0)), nullptr);
    EXPECT_EQ(Find(KUID(5, 4, 0)), nullptr);
    QADAssetRecord *twin = Find(KUID(5, 3, 0));
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(S(twin->localFolder), "local/hash-06/twin a");
    EXPECT_TRUE(fs::exists(tmp.File("local/hash-06/twin b/config.txt")));
    EXPECT_EQ(Count(), 2u);

    EXPECT_FALSE(fs::exists(tmp.File("local/hash-01/junk")));
    EXPECT_TRUE(fs::exists(tmp.File("trash/junk/sub/file.bin")));
    EXPECT_FALSE(fs::exists(tmp.File("local/hash-01/hollow")));
    EXPECT_FALSE(fs::exists(tmp.File("trash/hollow")));
    EXPECT_TRUE(fs::exists(tmp.File("trash/null/config.txt")));
    EXPECT_TRUE(fs::exists(tmp.File("trash/garbage/config.txt")));
    EXPECT_TRUE(fs::exists(tmp.File("outside/linked/config.txt")));
    EXPECT_TRUE(fs::is_symlink(tmp.File("local/hash-04/link")));
}

// The scan tries only the configuration names the folder's walk listed, in
// any case; a damaged config.chump still gives way to config.txt.
TEST_F(Rebuild, ConfigurationNamesInAnyCase) {
    Asset("local/hash-10/upper", "<kuid:5:21>", "Upper");
    fs::rename(tmp.File("local/hash-10/upper/config.txt"), tmp.File("local/hash-10/upper/CONFIG.TXT"));
    Asset("local/hash-13/chump", "<kuid:5:22>", "Beside");
    std::ofstream(tmp.File("local/hash-13/chump/Config.Chump")) << "not a tag file";
    Asset("local/hash-12/plain", "<kuid:5:23>", "Plain");
    ASSERT_TRUE(Open());
    for (int id : {21, 22, 23}) EXPECT_NE(Find(KUID(5, id, 0)), nullptr) << id;
    EXPECT_EQ(Count(), 3u);
}

// A config.txt that is a FIFO without a writer is no configuration: the
// scan goes on past it instead of waiting for a writer for good.
TEST_F(Rebuild, AConfigurationThatIsAFifoDoesNotHoldTheScan) {
    Asset("local/hash-2C/good", "<kuid:5:41>", "Good");
    fs::create_directories(tmp.File("local/hash-01/pipe"));
    const std::string fifo = tmp.File("local/hash-01/pipe/config.txt");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto opened = std::async(std::launch::async, [this] { return Open(); });
    if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the scan waits on the FIFO";
        // Let the waiting reader see an end, so the test can finish.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    ASSERT_TRUE(opened.get());
    EXPECT_NE(Find(KUID(5, 41, 0)), nullptr);
}

// Configurations of any length are read whole: past the scan's reused
// buffer, and past what it holds at all (the file layer reads those). The
// name stands after the padding, so a cut text would lose it.
TEST_F(Rebuild, LongConfigurationsAreReadWhole) {
    for (const auto &[id, padding] : {std::pair{31, size_t(100)}, std::pair{32, size_t(40000)},
                                      std::pair{33, size_t(1300000)}}) {
        const std::string folder = "local/" + HashFolderName(KUID(5, id, 0)) + "/long " + std::to_string(id);
        fs::create_directories(tmp.File(folder));
        std::ofstream(tmp.File(folder + "/config.txt"))
            << "kuid <kuid:5:" << id << ">\nkind \"scenery\"\ndescription \"" << std::string(padding, 'x')
            << "\"\nusername \"Name after " << padding << "\"\n";
    }
    ASSERT_TRUE(Open());
    for (const auto &[id, padding] : {std::pair{31, 100}, std::pair{32, 40000}, std::pair{33, 1300000}}) {
        QADAssetRecord *r = Find(KUID(5, id, 0));
        ASSERT_NE(r, nullptr) << id;
        EXPECT_EQ(S(r->name), "Name after " + std::to_string(padding));
    }
}

// The refresh of a scanned asset lends the dependency collector the tree
// the scan read (the file is not read a second time: a collector that
// changes the file first still sees the scanned text), for that record
// only, and holds no reference to it once the validation runs, so a large
// configuration is never held twice. Both a text the scan reads itself and
// one too large for its buffer (read by the file layer) go this way.
namespace lent {
std::string root;
std::vector<std::string> seen;   // the user name each collector call saw
std::vector<bool> otherRead;     // whether another record was read from its file
ACSChunkRef tree;                // the tree the collector was last given
std::vector<int32_t> references; // its references when the validation ran

bool Collect(const QADAssetRecord &record, KUIDList &) {
    const std::string file = root + "/" + S(record.localFolder) + "/config.txt";
    std::ofstream(file) << "kuid " << static_cast<const char *>(record.kuid.ToTagText()) << "\nkind \"scenery\"\nusername \"Changed\"\n";
    ACSChunkRef config;
    if (!LoadRecordConfig(record, config)) return false;
    seen.push_back(S(config.GetString(Vok::PString("username"))));
    tree = config;
    // Another record of that folder is read from the file, as before.
    QADAssetRecord other;
    other.kuid = KUID(5, 49, 0);
    other.localFolder = record.localFolder;
    ACSChunkRef read;
    otherRead.push_back(LoadRecordConfig(other, read) && S(read.GetString(Vok::PString("username"))) == "Changed");
    return true;
}

void Validate(const Vok::PString &, const char *, const char *, ResultsLog &) {
    references.push_back(tree.IsEmpty() ? -1 : tree->ReferenceCount());
}
} // namespace lent

// (The collector here keeps a hold on the tree, so the validation is not
// given it: the refresh drops its own before the validation reads.)
TEST_F(Rebuild, TheRefreshLendsTheScannedTreeAndDropsAHeldOneBeforeValidation) {
    for (const auto &[id, padding] : {std::pair{40, size_t(10)}, std::pair{41, size_t(1300000)}}) {
        const std::string folder = "local/" + HashFolderName(KUID(5, id, 0)) + "/lent " + std::to_string(id);
        fs::create_directories(tmp.File(folder));
        std::ofstream(tmp.File(folder + "/config.txt")) << "kuid <kuid:5:" << id << ">\nkind \"scenery\"\ndescription \""
                                                         << std::string(padding, 'x') << "\"\nusername \"Scanned\"\n";
    }
    lent::root = tmp.Path();
    SetDependencyCollector(&lent::Collect);
    QADSetValidationRunner(&lent::Validate);
    const bool opened = Open();
    SetDependencyCollector(nullptr);
    QADSetValidationRunner(&AcceptEverything);
    lent::tree.Reset();
    ASSERT_TRUE(opened);
    EXPECT_EQ(lent::seen, (std::vector<std::string>{"Scanned", "Scanned"}));
    EXPECT_EQ(lent::otherRead, (std::vector<bool>{true, true}));
    EXPECT_EQ(lent::references, (std::vector<int32_t>{1, 1})); // the test's own
    EXPECT_EQ(S(Find(KUID(5, 40, 0))->name), "Scanned");
}

namespace taken {
struct Seen {
    std::string file;     // the configuration file the validation was given
    bool took = false;    // whether a tree was lent for exactly that file
    std::string username; // from that tree
    int32_t references = 0;
    bool tookElsewhere = false; // whether one was lent for another name
};
std::vector<Seen> seen;

void Validate(const Vok::PString &, const char *folder, const char *configFileName, ResultsLog &) {
    Seen s;
    s.file = configFileName;
    Vok::File::Path path(folder);
    path.AddPath(configFileName);
    ACSChunkRef tree;
    s.took = QADTakeLentConfig(path.Text(), tree);
    if (s.took) {
        s.username = S(tree.GetString(Vok::PString("username")));
        s.references = tree->ReferenceCount();
    }
    // Taken once: a second ask gets nothing.
    ACSChunkRef again;
    s.tookElsewhere = QADTakeLentConfig(path.Text(), again);
    for (const char *other : {"config.txt", "config.chump"}) {
        Vok::File::Path elsewhere(folder);
        elsewhere.AddPath(other);
        s.tookElsewhere = s.tookElsewhere || QADTakeLentConfig(elsewhere.Text(), again);
    }
    seen.push_back(s);
}
} // namespace taken

// The validation of a scanned asset takes the tree the scan read when it
// would read that same file, so the file is parsed once; where it would
// read another file (a "config.chump" that does not read, beside the
// "config.txt" the scan fell back to), it is given nothing and reads its
// own. Nothing stays lent after the validation.
TEST_F(Rebuild, TheValidationTakesTheScannedTreeOfItsOwnFile) {
    const std::string plain = "local/" + HashFolderName(KUID(5, 60, 0)) + "/plain";
    Asset(plain, "<kuid:5:60>", "Scanned");
    const std::string both = "local/" + HashFolderName(KUID(5, 61, 0)) + "/both";
    Asset(both, "<kuid:5:61>", "Beside");
    std::ofstream(tmp.File(both + "/config.chump")) << "not a tag file";
    taken::seen.clear();
    QADSetValidationRunner(&taken::Validate);
    const bool opened = Open();
    QADSetValidationRunner(&AcceptEverything);
    ASSERT_TRUE(opened);
    ASSERT_EQ(taken::seen.size(), 2u);
    std::sort(taken::seen.begin(), taken::seen.end(), [](const auto &a, const auto &b) { return a.file > b.file; });
    EXPECT_EQ(taken::seen[0].file, "config.txt");
    EXPECT_TRUE(taken::seen[0].took);
    EXPECT_EQ(taken::seen[0].username, "Scanned");
    EXPECT_EQ(taken::seen[0].references, 1) << "the validation's alone";
    EXPECT_FALSE(taken::seen[0].tookElsewhere);
    EXPECT_EQ(taken::seen[1].file, "config.chump");
    EXPECT_FALSE(taken::seen[1].took);
    EXPECT_FALSE(taken::seen[1].tookElsewhere);
    EXPECT_EQ(S(Find(KUID(5, 61, 0))->name), "Beside");
    ACSChunkRef none;
    Vok::File::Path path(tmp.File(plain).c_str());
    path.AddPath("config.txt");
    EXPECT_FALSE(QADTakeLentConfig(path.Text(), none));
}

// Configurations whose sizes lie on either side of the scan's reused
// buffer (as first made, and as kept after a larger one) are read whole:
// the last line, which names the asset, is never cut off.
TEST_F(Rebuild, ConfigurationsAtTheReadBufferEdges) {
    const size_t sizes[] = {16383, 16384, 16385, 70000, 65535, 65536, 65537, 16384, 200};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::string folder = "local/" + HashFolderName(KUID(5, int32_t(60 + i), 0)) + "/edge " + std::to_string(i);
        fs::create_directories(tmp.File(folder));
        const std::string head = "kuid <kuid:5:" + std::to_string(60 + i) + ">\nkind \"scenery\"\ndescription \"";
        const std::string tail = "\"\nusername \"Edge " + std::to_string(i) + "\"\n";
        const size_t padding = sizes[i] - head.size() - tail.size();
        const std::string text = head + std::string(padding, 'e') + tail;
        ASSERT_EQ(text.size(), sizes[i]);
        std::ofstream(tmp.File(folder + "/config.txt"), std::ios::binary) << text;
    }
    ASSERT_TRUE(Open());
    for (size_t i = 0; i < std::size(sizes); ++i) {
        QADAssetRecord *r = Find(KUID(5, int32_t(60 + i), 0));
        ASSERT_NE(r, nullptr) << i;
        EXPECT_EQ(S(r->name), "Edge " + std::to_string(i)) << i;
    }
}

// The walk of an asset's folder: files at any depth and folders that take
// more than one listing call count; links, to files or to folders, do
// not; a link in the place of a hash folder is not followed either.
TEST_F(Rebuild, TheWalkCountsFilesNotLinks) {
    Asset("local/hash-2C/deep", "<kuid:5:41>");
    fs::create_directories(tmp.File("local/hash-2C/deep/one/two"));
    std::ofstream(tmp.File("local/hash-2C/deep/one/two/three.bin")) << "0123456789";
    // Names long enough that the folder is listed in several calls.
    fs::create_directories(tmp.File("local/hash-2C/deep/many"));
    for (int i = 0; i < 400; ++i)
        std::ofstream(tmp.File("local/hash-2C/deep/many/" + std::to_string(i) + std::string(200, 'n'))) << "m";
    fs::create_directories(tmp.File("outside/folder"));
    std::ofstream(tmp.File("outside/folder/big.bin")) << std::string(5000, 'b');
    fs::create_symlink(tmp.File("outside/folder/big.bin"), tmp.File("local/hash-2C/deep/file link"));
    fs::create_directory_symlink(tmp.File("outside/folder"), tmp.File("local/hash-2C/deep/folder link"));
    // A hash folder of assets with long names: its listing takes several
    // calls (user ^ content is 3 for each: all in "hash-03").
    for (int i = 0; i < 150; ++i)
        Asset("local/hash-03/" + std::to_string(i) + std::string(200, 'a'),
              "<kuid:" + std::to_string(100 + i) + ":" + std::to_string((100 + i) ^ 3) + ">");
    // A link as hash folder.
    Asset("outside/hashed/thing", "<kuid:5:42>");
    fs::create_directory_symlink(tmp.File("outside/hashed"), tmp.File("local/hash-04"));
    ASSERT_TRUE(Open());

    QADAssetRecord *deep = Find(KUID(5, 41, 0));
    ASSERT_NE(deep, nullptr);
    const auto configSize = fs::file_size(tmp.File("local/hash-2C/deep/config.txt"));
    EXPECT_EQ(deep->size, int32_t(configSize + std::string("mesh bytes").size() + 10 + 400));
    EXPECT_EQ(deep->filesChecksum, ComputeFilesChecksum(*deep));
    for (int i = 0; i < 150; ++i) EXPECT_NE(Find(KUID(100 + i, (100 + i) ^ 3, 0)), nullptr) << i;
    EXPECT_EQ(Find(KUID(5, 42, 0)), nullptr);
    EXPECT_EQ(Count(), 151u);

    // A changed file deep down changes the checksum.
    const int32_t before = deep->filesChecksum;
    std::ofstream(tmp.File("local/hash-2C/deep/one/two/three.bin")) << "01234567890";
    EXPECT_NE(ComputeFilesChecksum(*deep), before);
}

// The scan opens every folder it lists and every configuration it reads
// through descriptors of its own: none is left open, whatever the folder
// held (an asset, a damaged one, an empty folder, a link).
TEST_F(Rebuild, TheScanLeavesNoFolderOpen) {
    auto openDescriptors = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    Asset("local/hash-36/a", "<kuid:5:51>");
    Asset("local/hash-01/b", "<NULL>");
    fs::create_directories(tmp.File("local/hash-02/empty/inside"));
    Asset("editing/c", "<kuid:5:52>");
    fs::create_directory_symlink(tmp.File("local/hash-01"), tmp.File("local/hash-03"));
    const size_t before = openDescriptors();
    ASSERT_TRUE(Open());
    EXPECT_EQ(Count(), 2u);
    QADCloseDatabase();
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Rebuild, AKnownLocationIsNotAddedTwice) {
    Asset("local/hash-04/a", "<kuid:5:1>");
    ASSERT_TRUE(Open());
    QADPathSet set;
    IndexLocations(set);
    EXPECT_EQ(set.count("local:hash-04/a"), 1u);
    // The folder now says another KUID, but its key is known: skipped.
    Asset("local/hash-04/a", "<kuid:5:2>");
    ScanHashFolders(Vok::PString("local"), set, nullptr);
    EXPECT_EQ(Find(KUID(5, 2, 0)), nullptr);
    std::atomic<bool> cancel{true};
    Asset("local/hash-06/b", "<kuid:5:3>");
    ScanFolder(set, Vok::PString("local"), "hash-06", kScanLibrary, &cancel);
    EXPECT_EQ(Find(KUID(5, 3, 0)), nullptr);
    ScanFolder(set, Vok::PString("local"), "hash-06", kScanLibrary, nullptr);
    EXPECT_NE(Find(KUID(5, 3, 0)), nullptr);
}

TEST_F(Rebuild, RecoversFromTheBackupAndRescansEditing) {
    Asset("local/hash-04/a", "<kuid:5:1>");
    ASSERT_TRUE(Open());
    QADCloseDatabase();
    fs::create_directories(tmp.File("cache"));
    fs::rename(tmp.File("assets.tdx"), tmp.File("cache/assets.bku"));
    Asset("editing/new", "<kuid:5:9>");
    fs::remove_all(tmp.File("local/hash-04/a")); // not rescanned: the backup keeps it
    ASSERT_TRUE(Open());
    EXPECT_NE(Find(KUID(5, 1, 0)), nullptr);
    EXPECT_NE(Find(KUID(5, 9, 0)), nullptr);
    // Written at once.
    EXPECT_TRUE(fs::exists(tmp.File("assets.tdx")));
    EXPECT_TRUE(fs::exists(tmp.File("cache/assets.bku")));
    {
        QADDatabaseGuard guard(false, 0);
        EXPECT_TRUE(GetDatabase().revalidate);
    }
}

TEST_F(Rebuild, AFailedRenameLeavesTheTemporaryCopyForRecovery) {
    Asset("local/hash-04/a", "<kuid:5:1>");
    ASSERT_TRUE(Open());
    // A folder in the database file's place makes the rename fail.
    fs::create_directories(tmp.File("assets.tdx/blocker"));
    EXPECT_FALSE(QADSaveDatabase());
    EXPECT_TRUE(fs::exists(tmp.File("cache/assets.tdx")));
    EXPECT_NE(GetDatabase().dirty.load() & kDirtyRecords, 0u);
    QADCloseDatabase(); // tries once more, fails again
    fs::remove_all(tmp.File("assets.tdx"));
    fs::remove_all(tmp.File("local/hash-04/a"));
    ASSERT_TRUE(Open());
    EXPECT_NE(Find(KUID(5, 1, 0)), nullptr); // from cache/assets.tdx
    EXPECT_TRUE(fs::exists(tmp.File("cache/assets.bku")));
    EXPECT_FALSE(fs::exists(tmp.File("cache/assets.tdx")));
}

TEST_F(Rebuild, WithoutRebuildTheDatabaseOpensEmpty) {
    Asset("local/hash-04/a", "<kuid:5:1>");
    ASSERT_TRUE(Open(false));
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(GetDatabase().dirty.load(), kDirtyRevalidation);
}

TEST_F(Rebuild, OpeningTwiceAndClosingClosed) {
    ASSERT_TRUE(Open());
    ASSERT_TRUE(Open()); // nothing the second time
    QADCloseDatabase();
    QADCloseDatabase();
    EXPECT_FALSE(QADIsDatabaseOpen());
}

TEST_F(Rebuild, TheFirstChangeAfterASaveMovesTheFileAside) {
    ASSERT_TRUE(Open());
    ASSERT_TRUE(QADSaveDatabase());
    ASSERT_TRUE(fs::exists(tmp.File("assets.tdx")));
    std::ofstream(tmp.File("cache/assets.tdx")) << "left over";
    {
        QADDatabaseGuard guard(true, 0);
        ASSERT_NE(NewAssetRecord(KUID(5, 50, 0), ""), nullptr);
    }
    EXPECT_FALSE(fs::exists(tmp.File("assets.tdx")));
    EXPECT_TRUE(fs::exists(tmp.File("cache/assets.bku")));
    EXPECT_FALSE(fs::exists(tmp.File("cache/assets.tdx")));
    const auto moved = fs::last_write_time(tmp.File("cache/assets.bku"));
    {
        QADDatabaseGuard guard(true, 0);
        ASSERT_NE(NewAssetRecord(KUID(5, 51, 0), "Named"), nullptr);
    }
    EXPECT_EQ(fs::last_write_time(tmp.File("cache/assets.bku")), moved);
    ASSERT_TRUE(QADSaveDatabase());
    EXPECT_TRUE(fs::exists(tmp.File("assets.tdx")));
}

TEST_F(Rebuild, DeleteDatabaseFiles) {
    SetContentRootPath(tmp.Path().c_str());
    fs::create_directories(tmp.File("cache"));
    std::ofstream(tmp.File("cache/assets.tdx")) << "t";
    std::ofstream(tmp.File("cache/assets.bku")) << "b";
    EXPECT_TRUE(DeleteDatabaseFiles()); // no assets.tdx: nothing touched
    EXPECT_TRUE(fs::exists(tmp.File("cache/assets.tdx")));
    EXPECT_TRUE(fs::exists(tmp.File("cache/assets.bku")));
    std::ofstream(tmp.File("assets.tdx")) << "saved";
    EXPECT_TRUE(DeleteDatabaseFiles());
    EXPECT_FALSE(fs::exists(tmp.File("assets.tdx")));
    EXPECT_FALSE(fs::exists(tmp.File("cache/assets.tdx")));
    std::ifstream in(tmp.File("cache/assets.bku"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "saved");
}

TEST_F(Rebuild, NewRecordsAndConflicts) {
    ASSERT_TRUE(Open());
    QADDatabaseGuard guard(true, 0);
    QADAssetRecord *fresh = NewAssetRecord(KUID(5, 60, 0), "");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(S(fresh->name), "New Asset");
    EXPECT_EQ(S(fresh->categories), "?");
    EXPECT_EQ(NewAssetRecord(KUID(5, 60, 0), "again"), nullptr);

    QADAssetRecord a;
    a.kuid = KUID(5, 61, 0);
    a.editingFolder = Vok::String("editing/one");
    ASSERT_TRUE(AddRecord(a));
    QADAssetRecord b;
    b.kuid = a.kuid;
    b.editingFolder = Vok::String("editing/two");
    EXPECT_FALSE(AddRecord(b));
    EXPECT_EQ(S(FindRecord(a.kuid)->editingFolder), "editing/one");
    QADAssetRecord none;
    EXPECT_FALSE(AddRecord(none));

    RemoveRecord(a.kuid);
    EXPECT_EQ(FindRecord(a.kuid), nullptr);
    RemoveRecord(a.kuid); // unknown: nothing
}

TEST_F(Rebuild, CheckLocationsTakesChangedFilesIn) {
    Asset("local/hash-04/a", "<kuid:5:1>", "Before");
    ASSERT_TRUE(Open());
    QADDatabaseGuard guard(true, 0);
    QADAssetRecord *r = FindRecord(KUID(5, 1, 0));
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(CheckLocations(*r)); // unchanged
    EXPECT_EQ(S(r->name), "Before");
    Asset("local/hash-04/a", "<kuid:5:1>", "After, longer");
    std::ofstream(tmp.File("local/hash-04/a/run.gs")) << "script";
    EXPECT_TRUE(CheckLocations(*r));
    EXPECT_EQ(S(r->name), "After, longer");
    // Size, checksum and scripts of the changed files, from the one walk.
    EXPECT_EQ(r->size, int32_t(std::string("mesh bytes").size() + std::string("script").size() +
                               fs::file_size(tmp.File("local/hash-04/a/config.txt"))));
    EXPECT_EQ(r->filesChecksum, ComputeFilesChecksum(*r));
    EXPECT_TRUE(r->hasScripts);
    fs::remove_all(tmp.File("local/hash-04/a"));
    EXPECT_TRUE(CheckLocations(*r));
    EXPECT_EQ(S(r->localFolder), "");
}

TEST_F(Rebuild, CloseShutsTheLogDownBeforeItsSave) {
    ASSERT_TRUE(Open());
    QADLog &log = QADLog::Instance();
    ASSERT_NE(log.AddEntry(nullptr, "still running", nullptr, 0), nullptr);
    QADCloseDatabase();
    // Shut: later changes are ignored until the database opens again.
    EXPECT_EQ(log.AddEntry(nullptr, "after close", nullptr, 0), nullptr);
    EXPECT_EQ(log.OpenCount(), 0u);
    ASSERT_TRUE(Open());
    std::vector<QADLogEntry> kept;
    {
        QADDatabaseGuard guard(false, 0);
        kept = log.KeptEntries();
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(S(kept[0].text), "still running");
    EXPECT_FALSE(kept[0].open);
    QADLogEntry *again = log.AddEntry(nullptr, "open again", nullptr, 0);
    EXPECT_NE(again, nullptr);
    log.CloseEntry(again);
}

TEST(AssetArchiveCache, The257thArchiveWhileAllAreInUse) {
    Vok::ResourceSystem system;
    system.Init(nullptr);
    testutil::TempFolder dir;
    const Vok::PString folder(dir.Path().c_str());
    std::vector<MorvexResourceDatabase *> held;
    for (int i = 0; i < kAssetArchiveCacheSize; ++i) {
        const std::string name = "lib" + std::to_string(i);
        fs::create_directories(dir.File(name));
        MorvexResourceDatabase *db = AcquireAssetArchive(Vok::PString(name.c_str()), folder);
        ASSERT_NE(db, nullptr) << i;
        held.push_back(db);
    }
    fs::create_directories(dir.File("extra"));
    EXPECT_EQ(AcquireAssetArchive(Vok::PString("extra"), folder), nullptr);
    // A cached one is still shared.
    EXPECT_EQ(AcquireAssetArchive(Vok::PString("lib7"), folder), held[7]);
    ReleaseAssetArchive(held[7]);
    ReleaseAssetArchive(held[3]);
    MorvexResourceDatabase *extra = AcquireAssetArchive(Vok::PString("extra"), folder);
    EXPECT_NE(extra, nullptr);
    EXPECT_EQ(CachedAssetArchiveCount(), kAssetArchiveCacheSize);
    ReleaseAssetArchive(extra);
    for (size_t i = 0; i < held.size(); ++i)
        if (i != 3) ReleaseAssetArchive(held[i]);
    EXPECT_EQ(FlushAssetArchives(), 0);
}

} // namespace
