// The validation engine's singletons as start-up and shut-down drive them.
#include "common/temp_folder.h"
#include "contentdata/RootedPath.h"
#include "tetlib/DataManager.h"
#include "tetlib/ErrorHandler.h"
#include "vokbase/Exception.h"
#include "vokbase/FileSubPath.h"
#include "vokbase/FileSubstList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(DataManager, CreateNeedsTheSchemaFolder) {
    testutil::TempFolder tmp;
    ZUDLib::DataManager::Destroy();
    EXPECT_FALSE(ZUDLib::DataManager::Create((tmp.Path() + "/ZUDData/").c_str()));
    // A failed create leaves no data manager behind.
    try {
        ZUDLib::DataManager::Instance();
        ADD_FAILURE() << "Instance without a data manager must throw";
    } catch (const Vok::Exception &e) {
        EXPECT_STREQ(e.Reason(), "DataManager::Instance> datamanger not initialised");
    }

    ASSERT_TRUE(ZUDLib::DataManager::Create((tmp.Path() + "/").c_str()));
    EXPECT_FALSE(ZUDLib::DataManager::Create((tmp.Path() + "/").c_str())); // one per process
    ZUDLib::DataManager *dm = ZUDLib::DataManager::Instance();
    EXPECT_STREQ(static_cast<const char *>(dm->GetSchemaFolder()), (tmp.Path() + "/").c_str());
    EXPECT_FLOAT_EQ(dm->GetBuildNumber(), 3.1f);

    EngineObjects engine;
    engine.reserved1 = 7;
    EXPECT_TRUE(dm->InitRenderContext(engine));
    EXPECT_EQ(dm->GetRenderContext().reserved1, 7u);

    ZUDLib::DataManager::RegisterMorvexBumpVertexType();
    EXPECT_TRUE(ZUDLib::DataManager::BumpVertexTypesRegistered());
    ZUDLib::DataManager::UnregisterMorvexBumpVertexTypes();
    EXPECT_FALSE(ZUDLib::DataManager::BumpVertexTypesRegistered());

    ZUDLib::DataManager::Destroy();
    ZUDLib::DataManager::Destroy(); // nothing left: no effect
    EXPECT_THROW(ZUDLib::DataManager::Instance(), Vok::Exception);
}

// The schema folder's files are listed and opened at the create, their
// lines (and the message table) read at the first call that asks for them:
// what is there then is what they say. A file that cannot be opened fails
// the create, as before.
TEST(DataManager, SchemaFileLinesAreReadAtFirstUse) {
    testutil::TempFolder tmp;
    const std::string folder = tmp.Path() + "/";
    std::ofstream(folder + "colours.txt") << "red warm\r\ngreen\r\n";
    std::ofstream(folder + "newFormTemplate.txt") << "Scenery\r\n";
    std::ofstream(folder + "stringtable.txt") << "0 \"\"\r\n1 \"old\"\r\n";
    ZUDLib::DataManager::Destroy();
    ASSERT_TRUE(ZUDLib::DataManager::Create(folder.c_str()));
    std::ofstream(folder + "colours.txt") << "blue sky\r\n";
    std::ofstream(folder + "stringtable.txt") << "0 \"\"\r\n1 \"one %s\"\r\n2 \"two\"\r\n";
    ZUDLib::DataManager *dm = ZUDLib::DataManager::Instance();
    EXPECT_EQ(dm->GetMessageCount(), 3u);
    EXPECT_STREQ(static_cast<const char *>(dm->GetMessage(1)), "one %s");
    EXPECT_EQ(dm->GetMessage(3).Length(), 0u);
    const auto *lines = dm->GetTemplate("colours.txt");
    ASSERT_NE(lines, nullptr);
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_STREQ(static_cast<const char *>((*lines)[0].first), "blue");
    EXPECT_STREQ(static_cast<const char *>((*lines)[0].rest), "sky");
    EXPECT_TRUE(dm->TemplateHasWord("colours.txt", "BLUE"));
    EXPECT_FALSE(dm->TemplateHasWord("colours.txt", "red"));
    EXPECT_EQ(dm->GetTemplates().size(), 3u);
    std::vector<std::string> kinds;
    for (const auto &k : dm->GetNewFormKinds()) kinds.push_back(static_cast<const char *>(k));
    EXPECT_EQ(kinds, (std::vector<std::string>{"scenery", "bridge"}));
    ZUDLib::DataManager::Destroy();

    // A name listed that does not open (a link to nothing) fails the create.
    std::filesystem::create_symlink(folder + "gone", folder + "broken.txt");
    EXPECT_FALSE(ZUDLib::DataManager::Create(folder.c_str()));
    ZUDLib::DataManager::Destroy();
}

// An archive access as the program installs it: "lib" is an archive whose
// files are reached through the mount "zzlib" (here a folder mount).
struct FakeArchives {
    static std::vector<std::string> &Calls() {
        static std::vector<std::string> calls;
        return calls;
    }
    static void *Open(const Vok::PString &name, Vok::PString &mount) {
        const std::string text = static_cast<const char *>(name);
        Calls().push_back("open " + text);
        if (text != "lib") return nullptr;
        mount = Vok::PString("zzlib");
        return &Calls();
    }
    static void Release(void *handle) {
        EXPECT_EQ(handle, &Calls());
        Calls().push_back("release");
    }
};

TEST(DataManager, TheAssetsArchiveIsHeldAndItsFilesReadThroughItsMount) {
    testutil::TempFolder tmp;
    const std::string root = tmp.Path() + "/root";
    std::filesystem::create_directories(root + "/inside/thing");
    std::filesystem::create_directories(root + "/lib/thing"); // the disk beside the archive
    std::filesystem::create_directories(root + "/local/hash-00/a");
    std::ofstream(root + "/inside/thing/body.im") << "x";
    std::ofstream(root + "/lib/thing/disk.im") << "x";
    std::ofstream(root + "/local/hash-00/a/loose.im") << "x";
    SetContentRootPath(root.c_str());
    Vok::FileSubstList::AddMount(Vok::PString("zzlib"), new Vok::FileSubPath((root + "/inside/").c_str(), false));

    ZUDLib::DataManager::Destroy();
    ASSERT_TRUE(ZUDLib::DataManager::Create((tmp.Path() + "/").c_str()));
    ZUDLib::DataManager *dm = ZUDLib::DataManager::Instance();
    const ZUDLib::DataManager::ArchiveAccess previous =
        ZUDLib::DataManager::SetArchiveAccess({&FakeArchives::Open, &FakeArchives::Release});
    FakeArchives::Calls().clear();

    dm->SetAssetPath("thing", "lib");
    EXPECT_STREQ(static_cast<const char *>(dm->GetArchiveMount()), "zzlib");
    EXPECT_TRUE(dm->AssetFileExists("body.im"));   // inside the archive
    EXPECT_FALSE(dm->AssetFileExists("disk.im"));  // a loose file beside it does not count
    EXPECT_FALSE(dm->AssetFileExists("../thing/body.im")); // confined to the asset

    // A folder below the content root: its first component is the archive
    // name; "local" has no archive, so the disk is read.
    dm->SetAssetPath((root + "/local/hash-00/a").c_str(), "");
    EXPECT_EQ(dm->GetArchiveMount().Length(), 0u);
    EXPECT_TRUE(dm->AssetFileExists("loose.im"));
    EXPECT_FALSE(dm->AssetFileExists("body.im"));

    // An archive name that is a mount already is read through it.
    dm->SetAssetPath("thing", "zzlib");
    EXPECT_TRUE(dm->AssetFileExists("body.im"));

    dm->SetAssetPath("thing", "lib");
    ZUDLib::DataManager::Destroy(); // gives the archive back
    EXPECT_EQ(FakeArchives::Calls(), (std::vector<std::string>{"open lib", "release", "open local", "open zzlib",
                                                               "open lib", "release"}));
    ZUDLib::DataManager::SetArchiveAccess(previous);
    Vok::FileSubstList::Remove(Vok::PString("zzlib"));
    SetContentRootPath("");
}

TEST(ErrorHandler, OneAtATime) {
    ZUDLib::ErrorHandler::Destroy();
    EXPECT_EQ(ZUDLib::ErrorHandler::Instance(), nullptr);
    EXPECT_TRUE(ZUDLib::ErrorHandler::Create());
    EXPECT_FALSE(ZUDLib::ErrorHandler::Create());
    EXPECT_NE(ZUDLib::ErrorHandler::Instance(), nullptr);
    ZUDLib::ErrorHandler::Destroy();
    EXPECT_EQ(ZUDLib::ErrorHandler::Instance(), nullptr);
}

} // namespace
