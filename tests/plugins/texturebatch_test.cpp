// Batch texture conversion through the library: a folder under the content
// root, its outputs deleted again, and a folder outside the root.
#include "common/temp_folder.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/plugins/Registration.h"
#include "kelvaro/plugins/TextureBatch.h"
#include "vokstore/ResourceSystem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string Messages(const ResultsLog &log) {
    std::string out;
    for (auto p = log.GetMessages().Begin(); !p.IsEnd(); ++p) {
        const char *text = p->text;
        out += text ? text : "";
        out += "\n";
    }
    return out;
}

std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Fixture() {
    const char *data = std::getenv("MORVEX_TEST_DATA");
    return std::string(data ? data : ".") + "/red-4x4.png";
}

TEST(TextureBatch, ConvertsAndDeletesUnderTheContentRoot) {
    SetMainThread();
    VokGetPlugins();
    Vok::ResourceSystem system;
    system.Init(nullptr);
    testutil::TempFolder root;
    SetContentRootPath(root.Path().c_str());
    std::filesystem::create_directories(root.File("tex/sub"));
    for (const char *name : {"tex/a", "tex/sub/b"}) {
        std::filesystem::copy_file(Fixture(), root.File(std::string(name) + ".png"));
        std::ofstream(root.File(std::string(name) + ".texture.txt"))
            << "Primary=" << std::filesystem::path(name).filename().string() << ".png\n";
    }
    ResultsLog log;
    EXPECT_EQ(CompressTexturesInFolder(Vok::PString(), root.File("tex").c_str(), log), 2);
    EXPECT_EQ(log.GetErrorCount(), 0);
    EXPECT_TRUE(std::filesystem::exists(root.File("tex/a.texture")));
    EXPECT_TRUE(std::filesystem::exists(root.File("tex/sub/b.texture")));
    EXPECT_TRUE(std::filesystem::exists(root.File("tex/a.texture.txt")));

    EXPECT_TRUE(DeleteCompressedTextures(Vok::PString(), root.File("tex").c_str()));
    EXPECT_FALSE(std::filesystem::exists(root.File("tex/a.texture")));
    EXPECT_FALSE(std::filesystem::exists(root.File("tex/sub/b.texture")));
    EXPECT_TRUE(std::filesystem::exists(root.File("tex/sub/b.texture.txt")));
    // Nothing left to delete still succeeds; a missing folder does not.
    EXPECT_TRUE(DeleteCompressedTextures(Vok::PString(), root.File("tex").c_str()));
    EXPECT_FALSE(DeleteCompressedTextures(Vok::PString(), root.File("nosuch").c_str()));
}

TEST(TextureBatch, AFolderOutsideTheContentRootFailsEachJob) {
    SetMainThread();
    VokGetPlugins();
    Vok::ResourceSystem system;
    system.Init(nullptr);
    testutil::TempFolder root, elsewhere;
    SetContentRootPath(root.Path().c_str());
    std::filesystem::copy_file(Fixture(), elsewhere.File("a.png"));
    std::ofstream(elsewhere.File("a.texture.txt")) << "Primary=a.png\n";
    // No conversion ever renames a description out here: a conversion name
    // is someone else's file and stays as it is.
    std::ofstream(elsewhere.File("b.convert-tex.txt")) << "Primary=a.png\n";
    ResultsLog log;
    EXPECT_EQ(CompressTexturesInFolder(Vok::PString(), elsewhere.Path().c_str(), log), 0);
    EXPECT_GE(log.GetErrorCount(), 1);
    EXPECT_EQ(log.GetWarningCount(), 0);
    EXPECT_FALSE(std::filesystem::exists(elsewhere.File("a.texture")));
    EXPECT_TRUE(std::filesystem::exists(elsewhere.File("a.texture.txt")));
    EXPECT_TRUE(std::filesystem::exists(elsewhere.File("b.convert-tex.txt")));
    EXPECT_FALSE(std::filesystem::exists(elsewhere.File("b.texture.txt")));
}

// The plug-ins, a resource system and a content root of its own.
struct ConversionSetup {
    struct Plugins {
        Plugins() {
            SetMainThread();
            VokGetPlugins();
        }
    } plugins;
    Vok::ResourceSystem system;
    testutil::TempFolder root;
    ConversionSetup() {
        system.Init(nullptr);
        // Archives opened below an earlier test's root are not this one's.
        FlushAssetArchives();
        SetContentRootPath(root.Path().c_str());
    }
};

// Folders that are not plainly below the content root: reached through a
// link to the root, a link inside the root that leads out, or a path with a
// dot-dot component. Each is refused as a whole before any file in it is
// changed: the old output and the description stay as they were.
TEST(TextureBatch, AFolderNotProvenBelowTheRootChangesNothing) {
    const ConversionSetup setup;
    const testutil::TempFolder &root = setup.root;
    testutil::TempFolder elsewhere, links;
    namespace fs = std::filesystem;
    fs::create_directories(root.File("tex"));
    fs::create_directories(root.File("bin"));
    for (const std::string &folder : {root.File("tex"), elsewhere.Path()}) {
        fs::copy_file(Fixture(), folder + "/a.png");
        std::ofstream(folder + "/a.texture.txt") << "Primary=a.png\n";
        std::ofstream(folder + "/a.texture") << "old";
    }
    fs::create_directory_symlink(root.Path(), links.File("root"));
    fs::create_directory_symlink(elsewhere.Path(), root.File("out"));
    struct Case {
        std::string folder;
        const char *cause;
    };
    const Case cases[] = {
        {links.File("root") + "/tex", "is not below the content root"},
        {root.File("out"), "outside the content root"},
        {root.File("bin") + "/../tex", "holds a '..' component"},
        {root.File("tex") + "/.", "holds a '.' component"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        ResultsLog log;
        EXPECT_EQ(CompressTexturesInFolder(Vok::PString(), c.folder.c_str(), log), 0);
        EXPECT_NE(Messages(log).find(c.cause), std::string::npos) << Messages(log);
        EXPECT_EQ(log.GetErrorCount(), 1) << Messages(log);
        EXPECT_FALSE(DeleteCompressedTextures(Vok::PString(), c.folder.c_str()));
        for (const std::string &folder : {root.File("tex"), elsewhere.Path()}) {
            EXPECT_EQ(ReadText(folder + "/a.texture"), "old");
            EXPECT_EQ(ReadText(folder + "/a.texture.txt"), "Primary=a.png\n");
        }
    }
}

// A folder another conversion is working in (its lock held) is refused with
// a message; nothing in it is restored, converted or deleted. Once the lock
// is gone the same folder converts, the leftover restored.
TEST(TextureBatch, AFolderInUseByAnotherConversionIsLeftToIt) {
    const ConversionSetup setup;
    const testutil::TempFolder &root = setup.root;
    namespace fs = std::filesystem;
    fs::create_directories(root.File("tex"));
    fs::copy_file(Fixture(), root.File("tex/a.png"));
    std::ofstream(root.File("tex/a.texture.txt")) << "Primary=a.png\n";
    std::ofstream(root.File("tex/a.texture")) << "old";
    // In flight in the other conversion: renamed, its description absent.
    std::ofstream(root.File("tex/b.convert-tex.txt")) << "Primary=a.png\n";
    const int held = ::open(root.File("tex").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    ResultsLog log;
    EXPECT_EQ(CompressTexturesInFolder(Vok::PString(), root.File("tex").c_str(), log), 0);
    EXPECT_NE(Messages(log).find("another conversion is running there"), std::string::npos) << Messages(log);
    EXPECT_EQ(log.GetErrorCount(), 1);
    EXPECT_EQ(ReadText(root.File("tex/a.texture")), "old");
    EXPECT_TRUE(fs::exists(root.File("tex/b.convert-tex.txt")));
    EXPECT_FALSE(fs::exists(root.File("tex/b.texture.txt")));
    ::close(held);

    ResultsLog again;
    EXPECT_EQ(CompressTexturesInFolder(Vok::PString(), root.File("tex").c_str(), again), 2) << Messages(again);
    EXPECT_EQ(again.GetWarningCount(), 1) << Messages(again);
    EXPECT_NE(ReadText(root.File("tex/a.texture")), "old");
    EXPECT_TRUE(fs::exists(root.File("tex/b.texture")));
    EXPECT_TRUE(fs::exists(root.File("tex/b.texture.txt")));
    EXPECT_FALSE(fs::exists(root.File("tex/b.convert-tex.txt")));
}

// Images that cannot be read say why: a link to nothing, a folder.
TEST(TextureBatch, AnImageThatCannotBeReadSaysWhy) {
    const ConversionSetup setup;
    const testutil::TempFolder &root = setup.root;
    namespace fs = std::filesystem;
    fs::create_directories(root.File("tex"));
    fs::create_symlink("gone.png", root.File("tex/a.png"));
    std::ofstream(root.File("tex/a.texture.txt")) << "Primary=a.png\n";
    ResultsLog log;
    EXPECT_EQ(CompressTexturesInFolder(Vok::PString(), root.File("tex").c_str(), log), 0);
    EXPECT_NE(Messages(log).find("the image a.png does not exist: a.png is a symbolic link to 'gone.png', which does not exist"), std::string::npos)
        << Messages(log);
    EXPECT_TRUE(fs::exists(root.File("tex/a.texture.txt")));
}

} // namespace
