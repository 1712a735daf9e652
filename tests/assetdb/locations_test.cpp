// Where a record's files lie comes from the database file, which is outside
// input: a stored location that is not exactly one asset folder of its kind
// is dropped at the load and never reaches a delete; the folders that a
// process killed half-way through a copy, commit, revert or delete leaves
// are finished or undone by the next start-up.
#include "common/temp_folder.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/assetdb/AssetCopy.h"
#include "kelvaro/assetdb/AssetOps.h"
#include "kelvaro/assetdb/DatabaseCore.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseOpen.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/Ownership.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "kelvaro/assetdb/UserData.h"
#include "vokbase/platform/FileReplace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string S(const Vok::RecordText &s) {
    const char *p = s;
    return p ? p : "";
}

void AcceptEverything(const Vok::PString &, const char *, const char *, ResultsLog &) {}

class Locations : public ::testing::Test {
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

    void Asset(const std::string &folder, const std::string &kuid, const std::string &name = "Thing") {
        fs::create_directories(tmp.File(folder));
        std::ofstream(tmp.File(folder + "/config.txt"))
            << "kuid " << kuid << "\nusername \"" << name << "\"\nkind \"scenery\"\n";
        std::ofstream(tmp.File(folder + "/mesh.im")) << "mesh bytes of " << folder;
    }

    bool Open() {
        QADOpenParams params;
        std::snprintf(params.rootPath, sizeof params.rootPath, "%s", tmp.Path().c_str());
        params.rebuildWhenUnreadable = true;
        if (!QADOpenDatabase(params)) return false;
        QADDatabaseGuard wait(false, 0);
        return wait.IsHeld();
    }

    QADAssetRecord *Find(const KUID &kuid) {
        QADDatabaseGuard guard(false, 0);
        return FindRecord(kuid);
    }

    // Every folder and file below the root but the database's own files:
    // path -> bytes ("<folder>" for a folder).
    std::map<std::string, std::string> Snapshot() {
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(tmp.Path()); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), tmp.Path()).string();
            if (rel.rfind("assets.tdx", 0) == 0 || rel.rfind("cache", 0) == 0) continue;
            if (it->is_directory()) {
                out[rel] = "<folder>";
            } else {
                std::ifstream in(it->path(), std::ios::binary);
                std::stringstream bytes;
                bytes << in.rdbuf();
                out[rel] = bytes.str();
            }
        }
        return out;
    }

    testutil::TempFolder tmp;
};

const KUID kMine(5, 1, 0);    // hash-04
const KUID kEdited(5, 2, 0);  // hash-07
const KUID kHouse(-1, 7, 127);
const KUID kVictim(5, 9, 0);  // hash-0C

// A record whose stored location is a whole folder of user content (the
// root of its kind, a hash folder, another asset's folder), written as it
// stands or with "." "..", doubled and trailing separators: the load drops
// it; delete and revert of the record then leave every other asset's files
// as they were, and so do they when such a location is set in memory.
TEST_F(Locations, HostileStoredLocationsAreDroppedAndNeverDeleted) {
    enum Kind { Editing, Local, Installed };
    struct Case {
        Kind kind;
        const char *where;
        const char *library;
    } const cases[] = {
        {Local, "local/", ""},
        {Local, "local/./", ""},
        {Local, "local//", ""},
        {Local, "local", ""},
        {Local, "local/hash-04", ""},
        {Local, "local/hash-04/", ""},
        {Local, "local/hash-0C/../hash-04", ""},
        {Local, "local/hash-04/mine/..", ""},
        {Local, "local/hash-04/mine", ""}, // another KUID's hash folder
        {Local, "local/hash-0C/../../editing/edited", ""},
        {Editing, "editing/", ""},
        {Editing, "editing/.", ""},
        {Editing, "editing//", ""},
        {Editing, "editing", ""},
        {Editing, "editing/edited/..", ""},
        {Editing, "editing/./../editing", ""},
        {Editing, "editing/../local/hash-04/mine", ""},
        {Installed, ".", "base"},
        {Installed, "./", "base"},
        {Installed, "myhouse/..", "base"},
        {Installed, "//", "base"},
        {Installed, "..", "base"},
        {Installed, "../local", "base"},
        {Installed, "hash-04", "local"},
        {Installed, "hash-04/mine", "local"}, // another KUID's hash folder
        {Installed, "myhouse", "editing/.."},
        {Installed, "edited", "editing"},
    };
    Asset("local/hash-04/mine", "<kuid:5:1>", "Mine");
    Asset("editing/edited", "<kuid:5:2>", "Edited");
    Asset("base/myhouse", "<kuid:-1:7>", "My House");
    Asset("local/hash-0C/victim", "<kuid:5:9>", "Victim");
    ASSERT_TRUE(Open());
    QADCloseDatabase();

    for (const Case &c : cases) {
        const std::string what = std::string(c.where) + " in '" + c.library + "'";
        auto setHostile = [&](QADAssetRecord &r) {
            r.ClearEditingFolder();
            r.ClearLocalFolder();
            r.ClearInstalledLocation();
            if (c.kind == Editing) r.editingFolder = c.where;
            if (c.kind == Local) r.localFolder = c.where;
            if (c.kind == Installed) {
                r.installedPath = c.where;
                r.library = Vok::PString(c.library);
            }
        };
        // Stored, then loaded: dropped.
        ASSERT_TRUE(Open()) << what;
        {
            QADDatabaseGuard guard(true, 0);
            QADAssetRecord *r = FindRecord(kVictim);
            ASSERT_NE(r, nullptr) << what;
            setHostile(*r);
            MarkDatabaseChanged(kDirtyRecords);
        }
        ASSERT_TRUE(QADSaveDatabase()) << what;
        QADCloseDatabase();
        const auto before = Snapshot();
        ASSERT_TRUE(Open()) << what;
        QADAssetRecord *r = Find(kVictim);
        ASSERT_NE(r, nullptr) << what;
        EXPECT_EQ(S(r->editingFolder), "") << what;
        EXPECT_EQ(S(r->localFolder), "") << what;
        EXPECT_EQ(S(r->installedPath), "") << what;
        EXPECT_FALSE(QADRevertAsset(QADAssetRef(kVictim, true), nullptr)) << what;
        QADDeleteAsset(kVictim, false, nullptr);
        EXPECT_EQ(Snapshot(), before) << what;

        // Set in memory (as no load would leave it): still not deleted.
        {
            QADDatabaseGuard guard(true, 0);
            QADAssetRecord *v = FindRecord(kVictim);
            ASSERT_NE(v, nullptr) << what;
            setHostile(*v);
        }
        QADDeleteAsset(kVictim, false, nullptr);
        EXPECT_EQ(Snapshot(), before) << what;
        if (c.kind == Editing) {
            // Reverted, with its own local folder kept (so the record stays).
            {
                QADDatabaseGuard guard(true, 0);
                QADAssetRecord *v = FindRecord(kVictim);
                ASSERT_NE(v, nullptr) << what;
                setHostile(*v);
                v->localFolder = "local/hash-0C/victim";
            }
            EXPECT_TRUE(QADRevertAsset(QADAssetRef(kVictim, true), nullptr)) << what;
            EXPECT_EQ(Snapshot(), before) << what;
        }
        QADCloseDatabase();
    }
    // The other assets are all still known with their own folders.
    ASSERT_TRUE(Open());
    ASSERT_NE(Find(kMine), nullptr);
    EXPECT_EQ(S(Find(kMine)->localFolder), "local/hash-04/mine");
    ASSERT_NE(Find(kEdited), nullptr);
    EXPECT_EQ(S(Find(kEdited)->editingFolder), "editing/edited");
    ASSERT_NE(Find(kHouse), nullptr);
}

// A sound location with extra separators and dots loads in its plain form,
// and delete removes exactly that folder.
TEST_F(Locations, ASoundLocationLoadsPlainAndDeletesOnlyItself) {
    Asset("local/hash-04/mine", "<kuid:5:1>", "Mine");
    Asset("local/hash-0C/victim", "<kuid:5:9>", "Victim");
    ASSERT_TRUE(Open());
    {
        QADDatabaseGuard guard(true, 0);
        FindRecord(kVictim)->localFolder = "local//./hash-0C/x/../victim/";
        MarkDatabaseChanged(kDirtyRecords);
    }
    QADCloseDatabase();
    ASSERT_TRUE(Open());
    EXPECT_EQ(S(Find(kVictim)->localFolder), "local/hash-0C/victim");
    EXPECT_TRUE(QADDeleteAsset(kVictim, true, nullptr));
    EXPECT_FALSE(fs::exists(tmp.File("local/hash-0C/victim")));
    EXPECT_TRUE(fs::exists(tmp.File("local/hash-0C")));
    EXPECT_TRUE(fs::exists(tmp.File("local/hash-04/mine/config.txt")));
    // The delete was saved before the folder went: nothing is left aside.
    EXPECT_TRUE(fs::is_empty(tmp.File("local/hash-0C")));
}

// ---------------------------------------------------------------------------
// What a dead process leaves

// The exchange asked of the kernel swaps two folders whole: both names
// stay, each with the other's content (a wrong flag fails with EEXIST or
// moves one over the other).
TEST_F(Locations, TheExchangeSwapsBothFolders) {
    fs::create_directories(tmp.File("a"));
    fs::create_directories(tmp.File("b"));
    std::ofstream(tmp.File("a/in a")) << "a";
    std::ofstream(tmp.File("b/in b")) << "b";
    struct stat a {}, b {};
    ASSERT_EQ(::stat(tmp.File("a").c_str(), &a), 0);
    ASSERT_EQ(::stat(tmp.File("b").c_str(), &b), 0);
    ASSERT_TRUE(ExchangeFolders(tmp.File("a").c_str(), tmp.File("b").c_str())) << std::strerror(errno);
    struct stat a2 {}, b2 {};
    ASSERT_EQ(::stat(tmp.File("a").c_str(), &a2), 0);
    ASSERT_EQ(::stat(tmp.File("b").c_str(), &b2), 0);
    EXPECT_EQ(a2.st_ino, b.st_ino);
    EXPECT_EQ(b2.st_ino, a.st_ino);
    EXPECT_TRUE(fs::exists(tmp.File("a/in b")));
    EXPECT_TRUE(fs::exists(tmp.File("b/in a")));
    // A missing side is an error of its own, not a fall-back case.
    errno = 0;
    EXPECT_FALSE(ExchangeFolders(tmp.File("a").c_str(), tmp.File("missing").c_str()));
    EXPECT_EQ(errno, ENOENT);
}

// A record whose location names another asset's folder (an open edit, or
// a local folder in the same hash folder), in any spelling: delete and
// revert of it remove nothing and fail; the next load leaves the folder
// with the asset whose configuration it holds.
TEST_F(Locations, ARecordNamingAnotherAssetsFolderRemovesNothing) {
    const KUID kNeighbour(1, 5, 0); // hash-04, as kMine
    Asset("editing/b002", "<kuid:5:2>", "Edited");
    Asset("local/hash-04/mine", "<kuid:5:1>", "Mine");
    Asset("local/hash-04/other", "<kuid:1:5>", "Neighbour");
    ASSERT_TRUE(Open());
    ASSERT_EQ(S(Find(kEdited)->editingFolder), "editing/b002");
    const auto before = Snapshot();
    struct Case {
        const char *editing;
        const char *local;
    } const cases[] = {
        {"editing/b002", nullptr},      {"editing/B002", nullptr},          {nullptr, "local/hash-04/other"},
        {nullptr, "local/HASH-04/Other"}, {"editing/b002", "local/hash-04/mine"},
    };
    for (const Case &c : cases) {
        const std::string what = std::string(c.editing ? c.editing : "") + " " + (c.local ? c.local : "");
        auto claim = [&] {
            QADDatabaseGuard guard(true, 0);
            QADAssetRecord *r = FindRecord(kMine);
            ASSERT_NE(r, nullptr);
            if (c.editing) r->editingFolder = c.editing;
            r->localFolder = c.local ? c.local : "local/hash-04/mine";
        };
        claim();
        ResultsLog log;
        EXPECT_FALSE(QADDeleteAsset(kMine, true, &log)) << what;
        EXPECT_GT(log.GetErrorCount(), 0) << what;
        EXPECT_EQ(Snapshot(), before) << what;
        if (c.editing) {
            claim();
            EXPECT_FALSE(QADRevertAsset(QADAssetRef(kMine, true), nullptr)) << what;
            EXPECT_EQ(Snapshot(), before) << what;
        }
    }
    // Stored so and loaded again: the other asset keeps its folders.
    {
        QADDatabaseGuard guard(true, 0);
        QADAssetRecord *r = FindRecord(kMine);
        r->editingFolder = "editing/b002";
        r->localFolder = "local/hash-04/mine";
        QADAssetRecord *n = FindRecord(kNeighbour);
        n->localFolder = "local/hash-04/mine";
        MarkDatabaseChanged(kDirtyRecords);
    }
    QADCloseDatabase();
    ASSERT_TRUE(Open());
    EXPECT_EQ(S(Find(kMine)->editingFolder), "");
    EXPECT_EQ(S(Find(kMine)->localFolder), "local/hash-04/mine");
    EXPECT_EQ(S(Find(kEdited)->editingFolder), "editing/b002");
    EXPECT_EQ(S(Find(kNeighbour)->localFolder), "");
    EXPECT_TRUE(QADDeleteAsset(kNeighbour, true, nullptr));
    EXPECT_EQ(Snapshot(), before);
}

std::string IdText(const std::string &path, bool follow = false) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return "0 0";
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
}

// kelvaro's marker beside a work folder, as the program writes it (the
// process named is not this one): the root's identity, the folder's (as it
// stands now), and for a holding folder that of the folder inside.
void WriteMarker(const std::string &folder, const char *role, const char *kuid, const std::string &place,
                 uint64_t stamp = 0, uint64_t inode = 0, const std::string &former = "") {
    const std::string root = folder.substr(0, folder.find("/editing/") != std::string::npos
                                                  ? folder.find("/editing/")
                                                  : folder.find("/local/"));
    std::string formerId = former.empty() ? "0 0" : IdText(former);
    if (former.empty() && std::string(role) == "holding" && !place.empty())
        formerId = IdText(folder + "/" + place.substr(place.find_last_of('/') + 1));
    std::ofstream(folder + ".kelvaro-work") << "kelvaro work folder\noperation commit\nrole " << role << "\nkuid "
                                            << kuid << "\nplace " << place << "\nstamp " << stamp << "\ninode "
                                            << inode << "\npid 1\nroot " << IdText(root, true) << "\nfolder "
                                            << IdText(folder) << "\nformer " << formerId << "\n";
}

uint64_t InodeOf(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

// The start-up of the only process on the root finishes or undoes what
// kelvaro's markers say, and removes the marked work folders; a folder
// that only looks like one of them (a user's "temperature01", a folder of
// the staging pattern without a marker, one whose marker is not ours) is
// never touched.
TEST_F(Locations, MarkedLeftoversAreFinishedOrUndone) {
    Asset("local/hash-04/mine", "<kuid:5:1>", "Mine");
    Asset("editing/edited", "<kuid:5:2>", "Edited");
    Asset("local/hash-0C/content 123456781", "<kuid:5:9>", "Committed");
    Asset("local/hash-07/content 55", "<kuid:5:2>", "Edited, committed before");
    ASSERT_TRUE(Open());
    const uint64_t committedStamp = Find(kVictim)->modifiedTime;
    QADCloseDatabase();
    const auto before = Snapshot();

    auto folder = [&](const std::string &path) { fs::create_directories(tmp.File(path)); };
    auto file = [&](const std::string &path, const std::string &text) {
        fs::create_directories(fs::path(tmp.File(path)).parent_path());
        std::ofstream(tmp.File(path)) << text;
    };
    // A commit killed before its save had moved the editing folder aside:
    // the database names it, so it goes back.
    folder("editing/tempabcdefgh1");
    fs::rename(tmp.File("editing/edited"), tmp.File("editing/tempabcdefgh1/edited"));
    WriteMarker(tmp.File("editing/tempabcdefgh1"), "holding", "5 2 0", "editing/edited");
    // One killed after its save had not yet moved its new content in: the
    // saved record carries the stamp, so it takes its place.
    fs::rename(tmp.File("local/hash-0C/content 123456781"), tmp.File("local/hash-0C/temp123456781"));
    WriteMarker(tmp.File("local/hash-0C/temp123456781"), "new-content", "5 9 0", "local/hash-0C/content 123456781",
                committedStamp, InodeOf(tmp.File("local/hash-0C/temp123456781")));
    // A replacement had moved a local folder aside.
    folder("local/hash-07/tempwxyz44441");
    fs::rename(tmp.File("local/hash-07/content 55"), tmp.File("local/hash-07/tempwxyz44441/content 55"));
    WriteMarker(tmp.File("local/hash-07/tempwxyz44441"), "holding", "5 2 0", "local/hash-07/content 55");
    // A copy over an existing folder (no asset named in its marker) killed
    // before the new content took the place: the old content goes back.
    folder("local/hash-04/tempcopycopy1");
    fs::rename(tmp.File("local/hash-04/mine"), tmp.File("local/hash-04/tempcopycopy1/mine"));
    WriteMarker(tmp.File("local/hash-04/tempcopycopy1"), "holding", "-1 -1 127", "local/hash-04/mine");
    // Half-made copies, a folder a saved delete had moved aside, a copy
    // whose commit was never saved, and a rewrite of a marker cut short.
    file("editing/tempabcdefgh2/half/made.txt", "x");
    WriteMarker(tmp.File("editing/tempabcdefgh2"), "staging", "-1 -1 127", "");
    file("local/hash-04/temp3333aaaa3/config.txt", "kuid <kuid:5:1>\n");
    WriteMarker(tmp.File("local/hash-04/temp3333aaaa3"), "staging", "5 1 0", "");
    file("local/hash-04/temp5555bbbb5/gone/config.txt", "kuid <kuid:5:77>\n");
    WriteMarker(tmp.File("local/hash-04/temp5555bbbb5"), "holding", "5 77 0", "local/hash-04/gone");
    file("local/hash-04/temp6666cccc6/x", "x");
    WriteMarker(tmp.File("local/hash-04/temp6666cccc6"), "new-content", "5 1 0", "local/hash-04/mine", 12345,
                InodeOf(tmp.File("local/hash-04/temp6666cccc6")));
    // Not proven kelvaro's: kept (a file only begun like a marker, or
    // empty, proves nothing, whatever its name).
    const char *const kept[] = {"editing/temperature01/config.txt", "editing/templateset01/notes.txt",
                                "editing/tempabcdefgh9/x", "local/hash-80/tempabcdefgh1/y",
                                "local/hash-04/tempqqqqqqqq1/y", "local/hash-04/tempqqqqqqqq1.kelvaro-work",
                                "editing/tempzzzzzzzz1/z", "local/elsewhere/temp8888eeee8/z"};
    for (const char *path : kept) file(path, "the user's");
    file("local/hash-04/temp7777dddd7.kelvaro-work.new", "kelvaro work fol");
    file("editing/tempcutcutcu1.kelvaro-work", "kelvaro work folder\noper");
    file("editing/tempcutcutcu2.kelvaro-work", "");
    const char *const keptFiles[] = {"local/hash-04/temp7777dddd7.kelvaro-work.new",
                                     "editing/tempcutcutcu1.kelvaro-work", "editing/tempcutcutcu2.kelvaro-work"};
    // A marker of this process (an operation still running) is not settled.
    file("editing/tempzzzzzzzz1.kelvaro-work", "kelvaro work folder\noperation copy\nrole staging\nkuid -1 -1 "
                                                "127\nplace \nstamp 0\ninode 0\npid " +
                                                    std::to_string(::getpid()) + "\ntoken " +
                                                    ProcessMarkerToken() + "\n");
    // Markers of earlier runs that had this process's id (ids repeat, in a
    // container from run to run): settled like any other dead run's.
    for (const std::string &token : {std::string(), std::string("\ntoken 0123456789abcdef")}) {
        const std::string name = token.empty() ? "editing/tempsamepid1" : "editing/tempsamepid2";
        file(name + "/inside.txt", "a copy being built");
        file(name + ".kelvaro-work", "kelvaro work folder\noperation copy\nrole staging\nkuid -1 -1 127\nplace "
                                     "\nstamp 0\ninode 0\npid " +
                                         std::to_string(::getpid()) + token + "\nroot " +
                                         IdText(tmp.Path(), true) + "\nfolder " + IdText(tmp.File(name)) + "\n");
    }
    file("local/hash-04/tempsamepid3.kelvaro-work.new",
         "kelvaro work folder\noperation copy\nrole staging\nkuid -1 -1 127\nplace \nstamp 0\ninode 0\npid " +
             std::to_string(::getpid()) + "\n");
    auto expected = before;
    const auto withKept = Snapshot();
    for (const auto &[path, bytes] : withKept)
        for (const char *k : kept)
            if (std::string(k).rfind(path, 0) == 0) expected[path] = bytes;
    for (const char *k : keptFiles) expected[k] = withKept.at(k);
    expected["editing/tempzzzzzzzz1.kelvaro-work"] = withKept.at("editing/tempzzzzzzzz1.kelvaro-work");

    ASSERT_TRUE(Open());
    EXPECT_EQ(Snapshot(), expected);
    EXPECT_EQ(S(Find(kEdited)->editingFolder), "editing/edited");
    EXPECT_EQ(S(Find(kVictim)->localFolder), "local/hash-0C/content 123456781");
}

// Markers and claims that a start finds but that prove nothing (planted,
// brought from another root, a root copied or put back from a backup, a
// folder at the name that is not the one they made, a place outside the
// root): no folder, file or record is touched, whatever the role. A folder
// a saved record names is never removed by the settling, even for a marker
// that does record its identity.
// Identities written: "none" (no identity lines), "right" (this root, this
// folder), "foreign root", "foreign folder", "pending" (the folder not made
// yet).
TEST_F(Locations, PlantedMarkersAndClaimsTouchNothingTheyDoNotProve) {
    Asset("local/hash-04/mine", "<kuid:5:1>", "Mine");
    Asset("editing/edited", "<kuid:5:2>", "Edited");
    auto file = [&](const std::string &path, const std::string &text) {
        fs::create_directories(fs::path(tmp.File(path)).parent_path());
        std::ofstream(tmp.File(path)) << text;
    };
    file("editing/users/work.txt", "the user's work");
    file("local/hash-04/users-own/notes.txt", "the user's notes");
    file("../elsewhere/outside.txt", "outside the root");
    ASSERT_TRUE(Open());
    QADCloseDatabase();

    // Each row plants its marker beside every folder of the row at once
    // (one start per row).
    struct Row {
        std::string role, operation, identity;
        std::vector<std::pair<std::string, std::string>> markers; // beside, place
    };
    std::vector<Row> rows;
    const char *besides[] = {"editing/edited", "local/hash-04/mine", "editing/users", "local/hash-04/users-own"};
    const std::pair<const char *, const char *> roles[] = {
        {"staging", "copy"},  {"holding", "revert"},    {"new-edit", "edit"}, {"new-edit", "install"},
        {"new-edit", "commit"}, {"new-content", "commit"}, {"mystery", "unknown"}};
    const char *identities[] = {"none", "foreign root", "foreign folder", "right", "pending"};
    for (const auto &[role, operation] : roles)
        for (const char *identity : identities) {
            Row row{role, operation, identity, {}};
            for (const char *beside : besides) {
                // A marker that rightly records the folder of a new edit an
                // install or commit made is that operation's own: it undoes
                // it (the one case a marker may take a recorded folder).
                if (std::string(identity) == "right" && std::string(role) == "new-edit" &&
                    std::string(operation) != "edit" && std::string(beside) == "editing/edited")
                    continue;
                row.markers.emplace_back(beside, beside);
            }
            rows.push_back(row);
        }
    // Places outside the root or elsewhere in it, with the right identities.
    for (const auto &[role, operation] : roles)
        rows.push_back(Row{role,
                           operation,
                           "right",
                           {{"editing/users", "../elsewhere"},
                            {"local/hash-04/users-own", "/tmp"},
                            {"editing/edited", "local/hash-04/mine"},
                            {"local/hash-04/mine", "editing/edited"}}});

    const std::string otherRoot = tmp.File("../elsewhere");
    const auto before = Snapshot();
    for (const Row &row : rows) {
        const std::string what = row.role + "/" + row.operation + " identity " + row.identity;
        for (const auto &[beside, place] : row.markers) {
            const std::string folder = tmp.File(beside);
            std::string text = "kelvaro work folder\noperation " + row.operation + "\nrole " + row.role + "\nkuid " +
                               (beside.find("mine") != std::string::npos ? "5 1 0" : "5 2 0") + "\nplace " + place +
                               "\nstamp 0\ninode " + std::to_string(InodeOf(folder)) + "\npid 1\n";
            if (row.identity != "none") {
                text += "root " + (row.identity == "foreign root" ? IdText(otherRoot, true) : IdText(tmp.Path(), true)) +
                        "\n";
                text += "folder " + (row.identity == "foreign folder" ? IdText(tmp.File("editing"))
                                     : row.identity == "pending"      ? std::string("0 0")
                                                                      : IdText(folder)) +
                        "\n";
            }
            std::ofstream(folder + ".kelvaro-work") << text;
        }
        ASSERT_TRUE(Open()) << what;
        EXPECT_EQ(S(Find(kEdited)->editingFolder), "editing/edited") << what;
        EXPECT_EQ(S(Find(kMine)->localFolder), "local/hash-04/mine") << what;
        QADCloseDatabase();
        for (const auto &marker : row.markers) fs::remove(tmp.File(marker.first) + ".kelvaro-work");
        EXPECT_EQ(Snapshot(), before) << what;
    }

    // Claims in the root: one naming a file outside it by an absolute path,
    // one of another root (its recorded identity), one with no identity
    // (inode 0) naming an empty file of the fresh-name shape, an empty
    // claim and one begun like a claim: nothing else goes.
    file("out/pack.cdp.0123456789abcdef.partial", "");
    file("out/pack.cdp.fedcba9876543210.partial", "a finished package");
    file("../elsewhere/pack.cdp.1111222233334444.partial", "outside");
    const auto withFiles = Snapshot();
    struct stat st {}, outside {}, root {}, other {};
    ::lstat(tmp.File("out/pack.cdp.fedcba9876543210.partial").c_str(), &st);
    ::lstat(tmp.File("../elsewhere/pack.cdp.1111222233334444.partial").c_str(), &outside);
    ::stat(tmp.Path().c_str(), &root);
    ::stat(otherRoot.c_str(), &other);
    const Vok::Platform::FolderIdentity here{(unsigned long long)(root.st_dev), (unsigned long long)(root.st_ino)};
    const Vok::Platform::FolderIdentity there{(unsigned long long)(other.st_dev), (unsigned long long)(other.st_ino)};
    const std::string claims[] = {
        Vok::Platform::ReplaceClaimText(tmp.File("../elsewhere/pack.cdp.1111222233334444.partial"), outside.st_dev,
                                        outside.st_ino, here),
        Vok::Platform::ReplaceClaimText("../elsewhere/pack.cdp.1111222233334444.partial", outside.st_dev,
                                        outside.st_ino, here),
        Vok::Platform::ReplaceClaimText("out/pack.cdp.fedcba9876543210.partial", st.st_dev, st.st_ino, there),
        Vok::Platform::ReplaceClaimText("out/pack.cdp.0123456789abcdef.partial", st.st_dev, 0, here),
        "",
        "vok file replacement\nhome ",
    };
    for (const std::string &claim : claims) {
        std::ofstream(tmp.File("0123456789abcdef.claim")) << claim;
        ASSERT_TRUE(Open()) << claim;
        QADCloseDatabase();
        fs::remove(tmp.File("0123456789abcdef.claim"));
        EXPECT_EQ(Snapshot(), withFiles) << claim;
    }
    EXPECT_TRUE(fs::exists(tmp.File("../elsewhere/pack.cdp.1111222233334444.partial")));
}

// While another process is on the root, its staging folders may be in
// use: nothing is touched.
TEST_F(Locations, StagingFoldersStayWhileAnotherProcessIsOnTheRoot) {
    Asset("local/hash-04/mine", "<kuid:5:1>", "Mine");
    ASSERT_TRUE(Open());
    QADCloseDatabase();
    fs::create_directories(tmp.File("local/hash-04/temp3333aaaa3/inside"));
    WriteMarker(tmp.File("local/hash-04/temp3333aaaa3"), "staging", "5 1 0", "");
    const pid_t child = ::fork();
    if (child == 0) {
        // Attached to the root (its lock held) until killed.
        if (!IPCAttach((tmp.Path() + "/assets.tdx").c_str(), false)) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // Waits until the child is attached: it holds its lock on byte 1.
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(IPCAttach((tmp.Path() + "/assets.tdx").c_str(), false));
        const bool alone = IPCIsOnlyProcess();
        IPCDetach();
        if (!alone) break;
        ::usleep(10000);
    }
    ASSERT_TRUE(Open());
    EXPECT_TRUE(fs::exists(tmp.File("local/hash-04/temp3333aaaa3/inside")));
    QADCloseDatabase();
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(Open());
    EXPECT_FALSE(fs::exists(tmp.File("local/hash-04/temp3333aaaa3")));
    EXPECT_FALSE(fs::exists(tmp.File("local/hash-04/temp3333aaaa3.kelvaro-work")));
}

// A file replacement killed between naming its finished file and moving it
// over the target leaves that file and its claim in the root: the next
// start removes exactly the claimed file (the claim's lock is free; no
// process id is asked, so one that repeats changes nothing). Files that
// only look like it stay.
TEST_F(Locations, AClaimedCopyOfADeadReplacementGoesAtTheNextStart) {
    ASSERT_TRUE(Open());
    QADCloseDatabase();
    fs::create_directories(tmp.File("out"));
    const std::string claimed = tmp.File("out/pack.cdp.0123456789abcdef.partial");
    const std::string unclaimed = tmp.File("out/pack.cdp.fedcba9876543210.partial");
    const std::string older = tmp.File("out/pack.cdp." + std::to_string(::getpid()) + "-1.partial");
    for (const std::string &path : {claimed, unclaimed, older}) std::ofstream(path) << "a whole package";
    struct stat st {}, root {};
    ASSERT_EQ(::lstat(claimed.c_str(), &st), 0);
    ASSERT_EQ(::stat(tmp.Path().c_str(), &root), 0);
    const Vok::Platform::FolderIdentity home{(unsigned long long)(root.st_dev), (unsigned long long)(root.st_ino)};
    std::ofstream(tmp.File("0123456789abcdef.claim"))
        << Vok::Platform::ReplaceClaimText("out/pack.cdp.0123456789abcdef.partial", st.st_dev, st.st_ino, home);
    // A claim naming the unclaimed file with another inode is not its.
    std::ofstream(tmp.File("fedcba9876543210.claim"))
        << Vok::Platform::ReplaceClaimText("out/pack.cdp.fedcba9876543210.partial", st.st_dev, st.st_ino + 1000003,
                                           home);
    std::ofstream(tmp.File("notes.claim")) << "the user's notes";
    ASSERT_TRUE(Open());
    EXPECT_FALSE(fs::exists(claimed));
    EXPECT_FALSE(fs::exists(tmp.File("0123456789abcdef.claim")));
    EXPECT_FALSE(fs::exists(tmp.File("fedcba9876543210.claim")));
    EXPECT_TRUE(fs::exists(unclaimed));
    EXPECT_TRUE(fs::exists(older));
    EXPECT_TRUE(fs::exists(tmp.File("notes.claim")));
}

} // namespace
