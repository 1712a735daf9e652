// The start-up registration of the data manager: the program's alpha-blend
// caches and the fourteen start-up materials loaded through the render
// kernel's material manager, the failures it logs (the first nine go on,
// the last five stop it) and the references it releases at shut-down.
//
// The cases run in order: the material plug-ins are registered only by the
// last one (registration cannot be undone in a process).
#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "kelvaro/plugins/Registration.h"
#include "tetlib/DataManager.h"
#include "vokdraw/Material.h"
#include "vokdraw/RenderKernel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char *const kPrefix = "DataManager::RegisterMorvexBumpVertexType> Unable to load '";

class StartupMaterials : public ::testing::Test {
protected:
    void SetUp() override {
        ZUDLib::DataManager::Destroy();
        ASSERT_TRUE(ZUDLib::DataManager::Create((folder.Path() + "/").c_str()));
        engine.renderKernel = &kernel;
        ZUDLib::DataManager::Instance()->InitRenderContext(engine);
    }
    void TearDown() override {
        ZUDLib::DataManager::UnregisterMorvexBumpVertexTypes();
        ZUDLib::DataManager::Destroy();
    }
    // The names whose load was logged as failed, in order.
    std::vector<std::string> Failed() {
        std::vector<std::string> names;
        const std::string text = log.Text();
        for (size_t at = text.find(kPrefix); at != std::string::npos; at = text.find(kPrefix, at + 1)) {
            const size_t start = at + std::string(kPrefix).size();
            names.push_back(text.substr(start, text.find('\'', start) - start));
        }
        return names;
    }
    static std::string TypeOf(size_t index) {
        const Vok::Material *m = ZUDLib::DataManager::GetStartupMaterial(index);
        return m ? m->GetTypeName() : "(none)";
    }

    testutil::TempFolder folder;
    testutil::LogCapture log;
    Vok::RenderKernel kernel{nullptr, 8.0f};
    EngineObjects engine;
};

TEST_F(StartupMaterials, WithoutThePlugInsTheEngineTypesLoadAndNoFogStopsIt) {
    ZUDLib::DataManager::RegisterMorvexBumpVertexType();
    EXPECT_TRUE(ZUDLib::DataManager::BumpVertexTypesRegistered());
    // Each plug-in type of the first nine is logged and skipped; "nofogtex"
    // is one of the last five, so gloss and reflect are never tried.
    EXPECT_EQ(Failed(), (std::vector<std::string>{"m.tbumptex", "m.tbumpenv", "m.tonetexnoalpha", "m.tbumpgloss",
                                                  "m.tglossrust", "m.nofogtex"}));
    EXPECT_EQ(TypeOf(0), "(none)");
    EXPECT_EQ(TypeOf(1), "tbumpcoltex");
    EXPECT_EQ(TypeOf(5), "tgroundonetexvs");
    EXPECT_EQ(TypeOf(9), "notex");
    EXPECT_EQ(TypeOf(10), "onetex");
    EXPECT_EQ(TypeOf(12), "(none)");
    // The program's two caches and the engine's unsorted one are in the
    // kernel's cache manager.
    EXPECT_NE(kernel.GetRenderingCacheManager().FindCache("MorvexAlphaBlendCache"), nullptr);
    EXPECT_NE(kernel.GetRenderingCacheManager().FindCache("AlphaBlendCacheUnsorted"), nullptr);
    EXPECT_NE(kernel.GetRenderingCacheManager().FindCache("UnsortedAlphaBlendCache"), nullptr);
}

TEST_F(StartupMaterials, WithoutARenderKernelEveryLoadFails) {
    engine.renderKernel = nullptr;
    ZUDLib::DataManager::Instance()->InitRenderContext(engine);
    ZUDLib::DataManager::RegisterMorvexBumpVertexType();
    // Nine logged and skipped, then the tenth stops the registration.
    const std::vector<std::string> failed = Failed();
    ASSERT_EQ(failed.size(), 10u);
    EXPECT_EQ(failed[9], "m.notex");
    EXPECT_EQ(TypeOf(1), "(none)");
    EXPECT_EQ(kernel.GetRenderingCacheManager().Count(), 0u);
}

TEST_F(StartupMaterials, ThePlugInsMakeAllFourteenOnce) {
    VokGetPlugins();
    ZUDLib::DataManager::RegisterMorvexBumpVertexType();
    EXPECT_TRUE(Failed().empty()) << log.Text();
    const char *const expected[] = {"tbumptex",       "tbumpcoltex",    "tbumpglosscol", "tbumpenv",
                                    "tgroundonetex",  "tgroundonetexvs", "tonetexnoalpha", "tbumpgloss",
                                    "tglossrust",     "notex",          "onetex",        "nofogtex",
                                    "gloss",          "reflect"};
    for (size_t i = 0; i < 14; ++i) EXPECT_EQ(TypeOf(i), expected[i]) << i;
    EXPECT_EQ(TypeOf(14), "(none)");
    // The bump plug-ins made their three shared caches beside the program's
    // two and the engine's unsorted one.
    EXPECT_EQ(kernel.GetRenderingCacheManager().Count(), 6u);

    // A second call does nothing.
    const Vok::Material *first = ZUDLib::DataManager::GetStartupMaterial(0);
    ZUDLib::DataManager::RegisterMorvexBumpVertexType();
    EXPECT_EQ(ZUDLib::DataManager::GetStartupMaterial(0), first);

    // Shut-down releases every reference the registration held.
    Vok::Material *kept = const_cast<Vok::Material *>(ZUDLib::DataManager::GetStartupMaterial(13));
    kept->AddReference();
    ZUDLib::DataManager::UnregisterMorvexBumpVertexTypes();
    EXPECT_FALSE(ZUDLib::DataManager::BumpVertexTypesRegistered());
    EXPECT_EQ(ZUDLib::DataManager::GetStartupMaterial(0), nullptr);
    EXPECT_EQ(kept->GetReferenceCount(), 1);
    kept->ReleaseReference();
}

} // namespace
