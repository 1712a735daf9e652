// What a rebuild asks of the system for each asset: the scan's own walk of
// the folder and read of its configuration, and nothing more. The
// validation that follows is handed the configuration names the walk
// listed (the very names the file layer would find), and whether the root
// holds a library's archive is asked once per scan. With the real kelvaro
// (where strace can trace), the calls per asset are about ten and do not
// grow with the depth of the root's own path.
#include "common/temp_folder.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/assetdb/AssetCopy.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "kelvaro/assetdb/UserData.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifdef KELVARO_PATH
#include "common/kelvaro_tree.h"
#endif

extern char **environ;
namespace fs = std::filesystem;

namespace {

// The configuration file each validation was handed, by folder, and
// whether the folder was told flat and without textures.
std::map<std::string, std::string> g_handed;
std::map<std::string, bool> g_flat;

void Record(const Vok::PString &, const char *folder, const char *configFileName, ResultsLog &) {
    g_handed[folder] = configFileName;
    g_flat[folder] = QADIsFlatFolderWithoutTextures(folder);
}

class RebuildCalls : public ::testing::Test {
protected:
    void SetUp() override {
        QADSetValidationRunner(&Record);
        SetUpUserDataFolders(tmp.Path().c_str());
    }
    void TearDown() override {
        QADCloseDatabase();
        QADSetValidationRunner(nullptr);
        ReleaseUserDataFolders();
        SetUserDataRoot(nullptr);
    }
    bool Open() {
        QADOpenParams params;
        std::snprintf(params.rootPath, sizeof params.rootPath, "%s", tmp.Path().c_str());
        params.rebuildWhenUnreadable = true;
        if (!QADOpenDatabase(params)) return false;
        QADDatabaseGuard wait(false, 0);
        return wait.IsHeld();
    }
    testutil::TempFolder tmp;
};

std::string ConfigText(int content) {
    return "kuid <kuid:5:" + std::to_string(content) + ">\nusername \"Thing\"\nkind \"scenery\"\n";
}

// Every shape of configuration names a folder can hold: the validation of
// the rebuild is handed the same file as a validation that looks for the
// names itself.
TEST_F(RebuildCalls, TheValidationIsHandedTheFileTheFileLayerFinds) {
    struct Shape {
        const char *name;
        void (*lay)(const std::string &folder, const std::string &text);
    };
    const Shape shapes[] = {
        {"text", [](const std::string &f, const std::string &t) { std::ofstream(f + "/config.txt") << t; }},
        {"both", [](const std::string &f, const std::string &t) {
             std::ofstream(f + "/config.txt") << t;
             std::ofstream(f + "/config.chump") << "not a tag file";
         }},
        {"upper", [](const std::string &f, const std::string &t) { std::ofstream(f + "/CONFIG.TXT") << t; }},
        {"mixed chump", [](const std::string &f, const std::string &t) {
             std::ofstream(f + "/config.txt") << t;
             std::ofstream(f + "/Config.Chump") << "not a tag file";
         }},
        {"chump folder", [](const std::string &f, const std::string &t) {
             std::ofstream(f + "/config.txt") << t;
             fs::create_directories(f + "/config.chump");
         }},
        {"linked", [](const std::string &f, const std::string &t) {
             std::ofstream(f + "/real.txt") << t;
             fs::create_symlink("real.txt", f + "/config.txt");
         }},
        {"dangling chump", [](const std::string &f, const std::string &t) {
             std::ofstream(f + "/config.txt") << t;
             fs::create_symlink("nowhere", f + "/config.chump");
         }},
    };
    std::vector<std::string> folders;
    int content = 70;
    for (const Shape &shape : shapes) {
        const KUID kuid(5, content, 0);
        const std::string folder = tmp.File("local/" + HashFolderName(kuid) + "/" + shape.name);
        fs::create_directories(folder);
        shape.lay(folder, ConfigText(content++));
        folders.push_back(folder);
    }
    g_handed.clear();
    ASSERT_TRUE(Open());
    const std::map<std::string, std::string> rebuilt = g_handed;
    EXPECT_GE(rebuilt.size(), 5u);
    for (const std::string &folder : folders) {
        SCOPED_TRACE(folder);
        g_handed.clear();
        ResultsLog log;
        QADValidateAsset(Vok::PString(), folder.c_str(), log);
        const auto scanned = rebuilt.find(folder);
        const auto asked = g_handed.find(folder);
        if (scanned == rebuilt.end()) continue; // not an asset of the scan
        ASSERT_NE(asked, g_handed.end());
        EXPECT_EQ(scanned->second, asked->second);
    }
}

// The validation's texture check is spared only a folder that the walk
// listed whole: no sub-folder and no entry named as a texture file, its
// description or a conversion's.
TEST_F(RebuildCalls, OnlyAFlatFolderWithoutTexturesIsToldSo) {
    const struct {
        const char *name;
        const char *extra; // a file, or a folder when it ends in "/"
        bool flat;
    } cases[] = {
        {"plain", "mesh.im", true},
        {"texture", "skin.texture", false},
        {"description", "skin.TEXTURE.TXT", false},
        {"conversion", "skin.convert-tex.txt", false},
        {"sub-folder", "parts/", false},
        {"dotted", ".texture", true}, // no name before the dot: no texture file
    };
    std::vector<std::pair<std::string, bool>> expected;
    int content = 90;
    for (const auto &c : cases) {
        const KUID kuid(5, content, 0);
        const std::string folder = tmp.File("local/" + HashFolderName(kuid) + "/" + c.name);
        fs::create_directories(folder);
        std::ofstream(folder + "/config.txt") << ConfigText(content++);
        const std::string extra = c.extra;
        if (extra.back() == '/')
            fs::create_directories(folder + "/" + extra);
        else
            std::ofstream(folder + "/" + extra) << "x";
        expected.emplace_back(folder, c.flat);
    }
    g_flat.clear();
    ASSERT_TRUE(Open());
    for (const auto &[folder, flat] : expected) {
        ASSERT_TRUE(g_flat.count(folder)) << folder;
        EXPECT_EQ(g_flat[folder], flat) << folder;
    }
    EXPECT_FALSE(QADIsFlatFolderWithoutTextures(expected[0].first.c_str())) << "only while the validation runs";
}

// The answer for a library's archive is the disk's outside a scope, and the
// first answer inside one until the outermost scope ends.
TEST_F(RebuildCalls, ArchiveLookupsAreAskedOncePerScope) {
    ASSERT_TRUE(Open()); // the content root
    const std::string archive = tmp.File("lib.vka");
    EXPECT_FALSE(ArchiveFileExists("lib"));
    {
        const ArchiveLookupScope outer;
        EXPECT_FALSE(ArchiveFileExists("lib"));
        std::ofstream(archive) << "x";
        {
            const ArchiveLookupScope inner;
            EXPECT_FALSE(ArchiveFileExists("lib")) << "the first answer of the scan";
        }
        EXPECT_FALSE(ArchiveFileExists("lib"));
    }
    EXPECT_TRUE(ArchiveFileExists("lib"));
    {
        const ArchiveLookupScope scope;
        EXPECT_TRUE(ArchiveFileExists("lib"));
        fs::remove(archive);
        EXPECT_TRUE(ArchiveFileExists("lib"));
    }
    EXPECT_FALSE(ArchiveFileExists("lib"));
}

#ifdef KELVARO_PATH

// The file system calls of `kelvaro version` on root, counted by
// strace; -1 where strace cannot trace here.
long CountCalls(const std::string &root, const std::string &scratch) {
    const std::string summary = scratch + "/calls.txt";
    std::vector<std::string> args = {"/usr/bin/strace", "-f", "-qq", "-c", "-o", summary, "-e",
                                     "trace=%file,read,pread64,write,pwrite64,getdents64,close,lseek", root + "/bin/kelvaro", "version"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool started = ::access(argv[0], X_OK) == 0 &&
                         posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    std::ifstream in(summary);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find("total") != std::string::npos) last = line;
    std::istringstream words(last);
    std::string percent, seconds, usecs;
    long calls = -1;
    words >> percent >> seconds >> usecs >> calls;
    return calls;
}

// A root of count local assets (a config.txt and two files each) at root.
void MakeRoot(const std::string &root, int count) {
    fs::remove_all(root);
    testutil::LayOutKelvaro(root + "/bin");
    for (int i = 0; i < count; ++i) {
        // user XOR content is the same for all: one hash folder holds them.
        const KUID kuid(0x1234 ^ (100 + i), 100 + i, 0);
        const std::string folder = root + "/local/" + HashFolderName(kuid) + "/content " + std::to_string(i);
        fs::create_directories(folder);
        std::ofstream(folder + "/config.txt")
            << "kuid <kuid:" << kuid.userId << ":" << kuid.contentId << ">\nusername \"Thing\"\nkind \"scenery\"\n";
        std::ofstream(folder + "/mesh.im") << "mesh";
        std::ofstream(folder + "/thumbnail.jpg") << "picture";
    }
}

// Per asset: the scan's ten (open, list, a status per file, the read of
// config.txt, closes), and nothing for the validation of a flat folder,
// counted between roots of 10 and 40 assets in one hash folder (the
// schema's one-time load falls out), at two depths of the root.
TEST(RebuildCallsPerAsset, AboutTenAndNoneForTheRootsDepth) {
    testutil::TempFolder tmp;
    constexpr int kFew = 10, kMany = 40;
    const std::string shallow = tmp.File("r"), deep = tmp.File("a/b/c/d/e/f/g/h/r");
    long perAsset[2] = {0, 0};
    int at = 0;
    for (const std::string &root : {shallow, deep}) {
        MakeRoot(root, kFew);
        const long few = CountCalls(root, tmp.Path());
        if (few < 0) GTEST_SKIP() << "strace cannot trace here";
        MakeRoot(root, kMany);
        const long many = CountCalls(root, tmp.Path());
        ASSERT_GT(many, few);
        perAsset[at++] = (many - few + (kMany - kFew) / 2) / (kMany - kFew);
    }
    EXPECT_LE(perAsset[0], 11) << "calls per asset";
    EXPECT_EQ(perAsset[0], perAsset[1]) << "a root eight folders deeper";
}

#endif

} // namespace
