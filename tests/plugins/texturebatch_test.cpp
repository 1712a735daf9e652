// Batch texture conversion through the library: a folder under the content
// root, its outputs deleted again, and a folder outside the root.
#include "common/temp_folder.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/plugins/Registration.h"
#include "kelvaro/plugins/TextureBatch.h"
#include "vokstore/ResourceSystem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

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

} // namespace
