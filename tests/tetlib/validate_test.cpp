// The validation entry on asset folders: future, obsolete and archived
// configurations are screened, the engine's findings reach the results
// log, the texture pass and the crash guard, and the asset database's
// QADValidateAsset runs the engine once the data manager exists.
#include "engine_fixture.h"

#include "contentdata/RootedPath.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "tetlib/ValidateAsset.h"

namespace {

using tetlibtest::EngineTest;
using tetlibtest::Expand;
using Lines = std::vector<std::string>;

Lines Messages(ResultsLog &log) {
    ResultsLog::Guard guard(log);
    Lines out;
    for (auto p = log.GetMessages().Begin(); !p.IsEnd(); ++p) {
        const char *text = p->text;
        out.push_back(std::to_string(p->level) + " " + (text ? text : ""));
    }
    return out;
}

class EntryTest : public EngineTest {
protected:
    // Writes the asset's config.txt; gives its path.
    std::string Asset(const std::string &config) {
        const std::string folder = tmp_.Path() + "/asset";
        std::filesystem::create_directories(folder);
        tetlibtest::WriteFile(folder + "/config.txt", Expand(config));
        return folder + "/config.txt";
    }
};

TEST_F(EntryTest, ScreensAndLoads) {
    const struct {
        const char *config;
        bool archived;
        bool result;
        Lines messages;
    } cases[] = {
        {"kind \"thing\" morvex-build 3.2", false, false, {"3 $zud_future_asset"}},
        {"kind \"thing\" morvex-build 1000000000000000000000000000000000000000000", false, false, {"3 $zud_future_asset"}},
        {"kind \"WaTeR\" morvex-build 3.1", false, true, {"2 $zud_obsolete_water"}},
        {"kind \"Pigmora-Skin\" morvex-build 3.1", false, true, {"2 $zud_obsolete_pigmora"}},
        {"kind \"thing\" morvex-build 2.8 bogus 1", true, true, {}},
        {"kind \"thing\" morvex-build 2.8 bogus 1", false, true,
         {"3 107|bogus|thing|", "3 107|category-era|thing|", "3 107|category-class|thing|",
          "3 107|category-region|thing|", "2 114|kuid||",
          "2 114|name||"}},
        {"kind \"thing\" morvex-build 3.1 kuid <kuid:7:1> name \"n\"", false, true, {}},
        {"morvex-build 3.1", false, false, {"3 115|||"}},
    };
    for (const auto &c : cases) {
        dm_->SetArchivedAsset(c.archived);
        ResultsLog log;
        EXPECT_EQ(ZUDLib::ValidateAssetConfig(Vok::PString(), Asset(c.config).c_str(), log, nullptr), c.result)
            << c.config;
        EXPECT_EQ(Messages(log), c.messages) << c.config;
    }
}

TEST_F(EntryTest, AnUnreadableConfigurationIsAnError) {
    ResultsLog log;
    const std::string missing = tmp_.Path() + "/none/config.txt";
    EXPECT_FALSE(ZUDLib::ValidateAssetConfig(Vok::PString(), missing.c_str(), log, nullptr));
    EXPECT_EQ(Messages(log), (Lines{"3 $zud_unreadable_config"}));
    const std::string path = tmp_.Path() + "/cut.chump";
    tetlibtest::WriteFile(path, "ACS$\x01\x00\x00\x00");
    ResultsLog second;
    EXPECT_FALSE(ZUDLib::ValidateAssetConfig(Vok::PString(), path.c_str(), second, nullptr));
    EXPECT_EQ(Messages(second), (Lines{"3 $zud_unreadable_config"}));
}

TEST_F(EntryTest, TexturePassAndExport) {
    const std::string config = Asset("kind \"thing\" morvex-build 3.1 kuid <kuid:7:1> name \"n\" vec \"1 2\"");
    tetlibtest::WriteFile(tmp_.Path() + "/asset/skin.texture", "x");
    ResultsLog log;
    ZUDLib::Container container;
    ASSERT_TRUE(ZUDLib::ValidateAssetConfig(Vok::PString(), config.c_str(), log, &container));
    EXPECT_EQ(Messages(log), Lines{});
    EXPECT_FALSE(ZUDLib::ConvertAssetTextures(container, log));
    EXPECT_EQ(Messages(log), (Lines{"3 186|" + tmp_.Path() + "/asset/skin.texture||", "3 198|vec|3|2"}));

    // A container that holds no configuration: nothing to do.
    ZUDLib::Container empty;
    ResultsLog quiet;
    EXPECT_TRUE(ZUDLib::ConvertAssetTextures(empty, quiet));
    EXPECT_EQ(Messages(quiet), Lines{});
}

TEST_F(EntryTest, TheAssetDatabaseRunsTheEngine) {
    const std::string config = Asset("kind \"thing\" morvex-build 3.1 kuid <kuid:7:1> name \"n\" vec \"1 2\"");
    const std::string folder = tmp_.Path() + "/asset";
    ResultsLog log;
    EXPECT_FALSE(QADValidateAsset(Vok::PString(), folder.c_str(), log)); // an error was added
    EXPECT_EQ(Messages(log), (Lines{"3 198|vec|3|2"}));
    EXPECT_FALSE(dm_->GetMeshReportFlag());

    // The log keeps the findings; the handler holds none of them once the
    // validation is done, not even one without an owner (a large
    // configuration's findings are not kept while its tree goes, nor until
    // the next asset).
    tetlibtest::WriteFile(folder + "/skin.texture", "x");
    ResultsLog again;
    EXPECT_FALSE(QADValidateAsset(Vok::PString(), folder.c_str(), again));
    EXPECT_EQ(Messages(again), (Lines{"3 186|" + folder + "/skin.texture||", "3 198|vec|3|2"}));
    EXPECT_EQ(ZUDLib::ErrorHandler::Instance()->RecordCount(), 0u);
    std::filesystem::remove(folder + "/skin.texture");

    // No configuration file: false without a message.
    ResultsLog none;
    const std::string empty = tmp_.Path() + "/empty";
    std::filesystem::create_directories(empty);
    EXPECT_FALSE(QADValidateAsset(Vok::PString(), empty.c_str(), none));
    EXPECT_EQ(Messages(none), Lines{});

    // Without the engine the database says it cannot validate.
    ZUDLib::DataManager::Destroy();
    ResultsLog gone;
    EXPECT_FALSE(QADValidateAsset(Vok::PString(), folder.c_str(), gone));
    EXPECT_EQ(Messages(gone).size(), 1u);
}

// A folder the rebuild's walk found flat and without texture files is not
// listed again by the texture check: the findings are those of the check
// that lists it (a finding of the export among them). Told of a folder that
// does hold a texture, the check is skipped: the rebuild tells it only of
// folders it listed whole (tests/assetdb/rebuild_calls_test.cpp).
TEST_F(EntryTest, AFolderToldFlatWithoutTexturesKeepsItsFindings) {
    Asset("kind \"thing\" morvex-build 2.8 kuid <kuid:7:1> vec \"1 2\"");
    const std::string folder = tmp_.Path() + "/asset";
    tetlibtest::WriteFile(folder + "/mesh.im", "x");
    ResultsLog looked;
    const bool lookedValid = QADValidateAsset(Vok::PString(), folder.c_str(), looked);
    ResultsLog told;
    bool toldValid = false;
    {
        const QADFlatFolderWithoutTextures flat(folder);
        toldValid = QADValidateAsset(Vok::PString(), folder.c_str(), told);
    }
    EXPECT_EQ(toldValid, lookedValid);
    EXPECT_FALSE(Messages(looked).empty());
    EXPECT_EQ(Messages(told), Messages(looked));

    tetlibtest::WriteFile(folder + "/skin.texture", "x");
    ResultsLog withTexture;
    QADValidateAsset(Vok::PString(), folder.c_str(), withTexture);
    EXPECT_EQ(Messages(withTexture).size(), Messages(looked).size() + 1);
    ResultsLog toldWrongly;
    {
        const QADFlatFolderWithoutTextures flat(folder);
        QADValidateAsset(Vok::PString(), folder.c_str(), toldWrongly);
    }
    EXPECT_EQ(Messages(toldWrongly), Messages(looked)) << "the hint is taken for exactly that folder";
}

// An asset of a library is read through the library's own archive, opened
// for the check: "builtin/1" (mounted as "builtin-1") as well as "base",
// and after every cached archive was closed; a library kept as a folder is
// read on disk.
TEST_F(EntryTest, AnAssetOfALibraryIsReadThroughItsOwnArchive) {
    const std::string root = tmp_.Path() + "/root";
    std::filesystem::create_directories(root + "/builtin");
    const std::string config = Expand("kind \"thing\" morvex-build 3.1 kuid <kuid:7:1> name \"n\" vec \"1 2\"");
    // Each archive is written through a writable mount of its file.
    for (const char *archive : {"/builtin/1.vka", "/base.vka"}) {
        ASSERT_TRUE(Vok::File::Subst("packing", (root + archive).c_str(), true));
        Vok::File f;
        ASSERT_TRUE(f.Open("packing:asset/config.txt", 257).Succeeded());
        ASSERT_EQ(f.Write(config.data(), uint32_t(config.size()), 1), uint32_t(config.size()));
        f.Close();
        Vok::File::Subst("packing", nullptr);
    }
    std::filesystem::create_directories(root + "/plain/asset");
    std::filesystem::create_directories(root + "/base/asset");
    tetlibtest::WriteFile(root + "/plain/asset/config.txt", config);
    // The same files on disk beside the archives are not read.
    tetlibtest::WriteFile(root + "/base/asset/config.txt", Expand("kind \"thing\" morvex-build 3.1"));
    SetContentRootPath(root.c_str());
    const struct {
        const char *library;
        const char *folder;
        bool checked;
        Lines messages;
    } cases[] = {
        {"builtin/1", "asset", true, {"3 198|vec|3|2"}},
        {"base", "asset", true, {"3 198|vec|3|2"}},
        {"plain", "asset", true, {"3 198|vec|3|2"}},
        {"builtin/1", "absent", false, {}},
        {"../root/base", "asset", false, {"3 $qad_library_unreadable"}},
    };
    for (int run = 0; run < 2; ++run) {
        for (const auto &c : cases) {
            ResultsLog log;
            bool checked = !c.checked;
            EXPECT_FALSE(QADValidateAsset(Vok::PString(c.library), c.folder, log, &checked)) << c.library;
            EXPECT_EQ(checked, c.checked) << c.library;
            EXPECT_EQ(Messages(log), c.messages) << c.library << " " << c.folder;
        }
        // The next round opens every archive anew.
        FlushAssetArchives();
    }
    SetContentRootPath("");
}

TEST_F(EntryTest, ACrashIsReportedNotPropagated) {
    const std::string folder = tmp_.Path() + "/asset";
    Asset("kind \"thing\" morvex-build 3.1");
    ZUDLib::DataManager::Destroy(); // the engine's Instance now throws
    ResultsLog log;
    EXPECT_NO_THROW(ZUDLib::RunAssetValidation(Vok::PString(), folder.c_str(), "config.txt", log));
    EXPECT_EQ(Messages(log), (Lines{"3 $qad_validating_crash"}));
}

TEST_F(EntryTest, AssetPathAndArchiveName) {
    const std::string root = tmp_.Path() + "/root";
    std::filesystem::create_directories(root + "/local/hash-63/a");
    const Vok::File::Path before = GetContentRootPath();
    SetContentRootPath(root.c_str());
    dm_->SetAssetPath((root + "/local/hash-63/a").c_str(), "");
    EXPECT_STREQ(dm_->GetArchiveNameRaw(), "local");
    EXPECT_STREQ(dm_->GetAssetPath(), "hash-63/a");
    EXPECT_STREQ(dm_->GetAssetFolder().Text(), (root + "/local/hash-63/a").c_str());
    dm_->SetAssetPath("inside/x", "lib");
    EXPECT_STREQ(dm_->GetArchiveName(), "lib");
    EXPECT_STREQ(dm_->GetAssetPath(), "inside/x");
    dm_->SetAssetPath("/elsewhere/y", "");
    EXPECT_STREQ(dm_->GetArchiveName(), root.c_str()); // none set: the content root
    EXPECT_STREQ(dm_->GetAssetFolder().Text(), "/elsewhere/y");
    SetContentRootPath(before.Text());
}

} // namespace
