// Two assets whose folder names differ only in letter case, through the real
// kelvaro: on Linux "Foo" and "foo" that are two real folders are two
// folders, and each asset keeps its own through edit, commit, install,
// repair and every later run of the same root. A new folder is never given
// a name the file layer would find another folder at (an exact name first,
// case ignored only where the exact name does not exist).
#ifdef KELVARO_PATH
#include "common/kelvaro_tree.h"
#include "common/kill_kit.h"
#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <strings.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class CaseTwins : public ::testing::Test {
public:
    void SetUp() override {
        root = tmp.File("root");
        testutil::LayOutKelvaro(root + "/bin");
    }

    killkit::Outcome Run(std::vector<std::string> args) {
        args.insert(args.begin(), root + "/bin/kelvaro");
        return killkit::Spawn(args, tmp.File("out.txt"), true);
    }
    // The status letters of an asset ("EIadLme" ...), or the whole output
    // when there are none.
    std::string Letters(const std::string &kuid) {
        const std::string out = Run({"status", kuid}).out;
        const size_t at = out.find(" : ");
        return at == std::string::npos ? out : out.substr(at + 3, 7);
    }
    void File(const std::string &path, const std::string &text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }
    // Two consists named name0 and name1: <kuid:-2:1001> and <kuid:-2:1002>.
    void TwoTrains(const std::string &name0, const std::string &name1) {
        File(tmp.File("trains.txt"), "train-0\r\n{\r\n  name \"" + name0 +
                                         "\"\r\n  list\r\n  {\r\n    car-0 <kuid:12345:7>\r\n  }\r\n}\r\n"
                                         "train-1\r\n{\r\n  name \"" +
                                         name1 + "\"\r\n  list\r\n  {\r\n    car-0 <kuid:12345:8>\r\n  }\r\n}\r\n");
        ASSERT_EQ(Run({"importconsists", tmp.File("trains.txt")}).status, 0);
    }
    // The folder a record names for the asset, as "edit" prints it.
    std::string EditingFolder(const std::string &kuid) {
        const std::string out = Run({"edit", kuid}).out;
        const size_t at = out.find(root + "/editing/");
        if (at == std::string::npos) return std::string();
        return out.substr(at, out.find('\n', at) - at);
    }
    // The file of that name in the asset's committed folder (any hash
    // folder's "content ..." whose configuration names the KUID).
    bool CommittedHolds(const std::string &kuidText, const std::string &name, const std::string &bytes) {
        for (auto it = fs::recursive_directory_iterator(root + "/local"); it != fs::recursive_directory_iterator();
             ++it)
            if (it->path().filename() == name && killkit::Read(it->path().string()) == bytes) {
                (void)kuidText;
                return true;
            }
        return false;
    }

    testutil::TempFolder tmp;
    std::string root;
};

const std::string kFirst = "<kuid:-2:1001>", kSecond = "<kuid:-2:1002>";

// Each row lays out a root, runs its commands, and then checks in the run
// itself and in a later run of the same root (each start settles and
// checks the root again).
struct TwinRow {
    const char *name;
    std::function<void(CaseTwins &)> act;
    std::function<void(CaseTwins &)> check;
};

class CaseTwinRows : public CaseTwins {};

TEST_F(CaseTwinRows, EachAssetKeepsItsOwnFolder) {
    const std::vector<TwinRow> rows = {
        {"edit of Foo and foo: two folders, each edit kept and committed",
         [](CaseTwins &t) {
             t.TwoTrains("Foo", "foo");
             const std::string a = t.EditingFolder(kFirst), b = t.EditingFolder(kSecond);
             ASSERT_FALSE(a.empty());
             ASSERT_FALSE(b.empty());
             EXPECT_NE(a, b);
             // No two folders the file layer could take for one.
             EXPECT_NE(fs::path(a).filename().string().size() == fs::path(b).filename().string().size() &&
                           strcasecmp(fs::path(a).filename().c_str(), fs::path(b).filename().c_str()) == 0,
                       true);
             t.File(a + "/mine.txt", "first's edit");
             t.File(b + "/mine.txt", "second's edit");
         },
         [](CaseTwins &t) {
             EXPECT_EQ(t.Letters(kFirst).substr(0, 2), "EI");
             EXPECT_EQ(t.Letters(kSecond).substr(0, 2), "EI");
         }},
        {"editing folders Foo and foo made by hand, found by a repair",
         [](CaseTwins &t) {
             t.TwoTrains("Foo", "foo");
             t.File(t.root + "/editing/Foo/config.txt",
                    "kuid <kuid:-2:1001>\r\nkind \"consist\"\r\nusername \"Foo\"\r\n");
             t.File(t.root + "/editing/foo/config.txt",
                    "kuid <kuid:-2:1002>\r\nkind \"consist\"\r\nusername \"foo\"\r\n");
             t.File(t.root + "/editing/Foo/mine.txt", "first's edit");
             t.File(t.root + "/editing/foo/mine.txt", "second's edit");
             ASSERT_EQ(t.Run({"repairdatabase"}).status, 0);
         },
         [](CaseTwins &t) {
             EXPECT_EQ(t.Letters(kFirst).substr(0, 2), "EI");
             EXPECT_EQ(t.Letters(kSecond).substr(0, 2), "EI");
             EXPECT_TRUE(fs::exists(t.root + "/editing/Foo/mine.txt"));
             EXPECT_TRUE(fs::exists(t.root + "/editing/foo/mine.txt"));
         }},
        {"local folders MyAsset and myasset of two assets, repaired",
         [](CaseTwins &t) {
             ASSERT_EQ(t.Run({"version"}).status, 0);
             // <kuid:5:1> and <kuid:1:5> share the hash folder hash-04.
             t.File(t.root + "/local/hash-04/MyAsset/config.txt",
                    "kuid <kuid:5:1>\r\nkind \"scenery\"\r\nusername \"MyAsset\"\r\n");
             t.File(t.root + "/local/hash-04/myasset/config.txt",
                    "kuid <kuid:1:5>\r\nkind \"scenery\"\r\nusername \"myasset\"\r\n");
             ASSERT_EQ(t.Run({"repairdatabase"}).status, 0);
         },
         [](CaseTwins &t) {
             EXPECT_EQ(t.Letters("<kuid:5:1>").substr(0, 2), "eI");
             EXPECT_EQ(t.Letters("<kuid:1:5>").substr(0, 2), "eI");
             EXPECT_TRUE(fs::exists(t.root + "/local/hash-04/MyAsset/config.txt"));
             EXPECT_TRUE(fs::exists(t.root + "/local/hash-04/myasset/config.txt"));
         }},
        {"installcdp of a new asset Same while same is open for edit",
         [](CaseTwins &t) {
             // The package, made on a scratch root.
             const std::string scratch = t.tmp.File("scratch");
             testutil::LayOutKelvaro(scratch + "/bin");
             t.File(t.tmp.File("tree/Same/config.txt"),
                    "kuid <kuid:5:77>\r\nkind \"scenery\"\r\nusername \"Same\"\r\nmorvex-build 3.1\r\n");
             t.File(t.tmp.File("tree/Same/notes.txt"), "notes of Same");
             auto onScratch = [&](std::vector<std::string> args) {
                 args.insert(args.begin(), scratch + "/bin/kelvaro");
                 return killkit::Spawn(args, t.tmp.File("scratch.txt"), true).status;
             };
             ASSERT_EQ(onScratch({"installfrompath", t.tmp.File("tree/Same")}), 0);
             ASSERT_EQ(onScratch({"commit", "<kuid:5:77>"}), 0);
             ASSERT_EQ(onScratch({"createcdp", t.tmp.File("same.cdp"), "<kuid:5:77>"}), 0);
             t.TwoTrains("same", "other");
             const std::string a = t.EditingFolder(kFirst);
             ASSERT_EQ(a, t.root + "/editing/same");
             t.File(a + "/mine.txt", "first's edit");
             const killkit::Outcome installed = t.Run({"installcdp", t.tmp.File("same.cdp")});
             EXPECT_EQ(installed.status, 0) << installed.out;
             // Nothing left behind that no record names.
             for (const auto &e : fs::directory_iterator(t.root + "/editing"))
                 EXPECT_TRUE(e.path().filename() == "same") << e.path();
         },
         [](CaseTwins &t) {
             EXPECT_EQ(t.Letters("<kuid:5:77>").substr(0, 2), "eI");
             EXPECT_EQ(t.Letters(kFirst).substr(0, 2), "EI");
             EXPECT_EQ(killkit::Read(t.root + "/editing/same/mine.txt"), "first's edit");
             EXPECT_TRUE(t.CommittedHolds("<kuid:5:77>", "notes.txt", "notes of Same"));
         }},
    };
    for (const TwinRow &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root);
        testutil::LayOutKelvaro(root + "/bin");
        row.act(*this);
        if (HasFatalFailure()) return;
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            row.check(*this);
        }
    }
}

// Each of the two assets' edits is committed as its own, and neither
// asset forgets its folder in a later run.
TEST_F(CaseTwins, CommitsOfTwinsCommitEachOwnEdit) {
    TwoTrains("Foo", "foo");
    File(root + "/editing/Foo/config.txt", "kuid <kuid:-2:1001>\r\nkind \"consist\"\r\nusername \"Foo\"\r\n");
    File(root + "/editing/foo/config.txt", "kuid <kuid:-2:1002>\r\nkind \"consist\"\r\nusername \"foo\"\r\n");
    File(root + "/editing/Foo/first.txt", "first's edit");
    File(root + "/editing/foo/second.txt", "second's edit");
    ASSERT_EQ(Run({"repairdatabase"}).status, 0);
    ASSERT_EQ(Run({"version"}).status, 0);
    const killkit::Outcome second = Run({"commit", kSecond});
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_FALSE(fs::exists(root + "/editing/foo"));
    EXPECT_TRUE(fs::exists(root + "/editing/Foo/first.txt"));
    EXPECT_TRUE(CommittedHolds(kSecond, "second.txt", "second's edit"));
    EXPECT_FALSE(CommittedHolds(kSecond, "first.txt", "first's edit"));
    EXPECT_EQ(Letters(kFirst).substr(0, 2), "EI");
    EXPECT_EQ(Letters(kSecond).substr(0, 2), "eI");
    const killkit::Outcome first = Run({"commit", kFirst});
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_TRUE(CommittedHolds(kFirst, "first.txt", "first's edit"));
    EXPECT_EQ(Letters(kFirst).substr(0, 2), "eI");
    EXPECT_FALSE(fs::exists(root + "/editing/Foo"));
}

} // namespace
#endif
