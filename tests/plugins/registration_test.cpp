// The content tool as a plug-in module: this program is linked like kelvaro
// (its symbols exported), so the shipped catalogue's "*" entries reach its
// VokGetPlugins.
#include "kelvaro/plugins/MaterialPlugins.h"
#include "kelvaro/plugins/MeshResources.h"
#include "kelvaro/plugins/Registration.h"

#include "common/temp_folder.h"
#include "vokbase/File.h"
#include "vokdraw/Display.h"
#include "vokstore/Resource.h"
#include "vokstore/ResourceDatabase.h"
#include "vokstore/ResourceSystem.h"
#include "vokstore/ResourceType.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Answers QueryCapability from a fixed list and records every capability asked, in call order and
// with repeats, so a test can check which queries IsSupported made and in what order, not only its
// result.
class FakeDisplay : public Vok::Display {
public:
    FakeDisplay(std::vector<int> caps, int stages) : caps_(std::move(caps)), stages_(stages) {}
    bool QueryCapability(int capability) const override {
        // asked is mutable because QueryCapability is const; each call appends one entry.
        asked.push_back(capability);
        return std::find(caps_.begin(), caps_.end(), capability) != caps_.end();
    }
    int GetTextureStageCount() const override { return stages_; }
    mutable std::vector<int> asked;

private:
    std::vector<int> caps_;
    int stages_;
};

// The shipped catalogue, read from install-data.
class Registration : public ::testing::Test {
protected:
    // Runs once before any test in the suite, so the catalogue folder is set before the first
    // lookup reaches the catalogue.
    static void SetUpTestSuite() { Vok::PluginSystem::SetCatalogueFolder(MORVEX_INSTALL_DATA); }
    // Records a non-fatal failure naming the plugin when the lookup's code is not RES_PLUGINOK. It
    // returns whatever pointer the lookup filled in, which stays nullptr when nothing was found.
    // The tests release each type they get back with ReleaseReference.
    Vok::PluginType *Find(const Vok::UId &family, const char *name) {
        Vok::PluginType *type = nullptr;
        EXPECT_EQ(Vok::PluginBase::LookupPluginType(type, family, Vok::PString(name)), Vok::RES_PLUGINOK) << name;
        return type;
    }
};

TEST_F(Registration, TheShippedCatalogueReachesTheTwelveObjectsWithOneCall) {
    // A count of zero here needs this test to reach the catalogue before any other test in the
    // process; the later tests call VokGetPlugins themselves.
    ASSERT_EQ(MorvexPluginRegistrations(), 0);
    // Looking up one resource type by name is enough to register all twelve objects, and the
    // registration counter goes from 0 to 1.
    Vok::PluginType *convert = Find(Vok::ResourceTypeFamily(), "convert-tex.txt");
    ASSERT_NE(convert, nullptr);
    EXPECT_EQ(MorvexPluginRegistrations(), 1);
    Vok::PluginSystem *system = Vok::PluginSystem::Instance();
    ASSERT_NE(system, nullptr);
    // The rows are in registration order, so row i must match RegisteredType(i). morvex.lm.txt and
    // morvex.lm share one id.
    const struct {
        const char *name;
        const char *id;
        bool material;
    } table[] = {
        {"tbumpgloss", "F7478888-C721-48AB-B3C0-19621E66554E", true},
        {"tbumptex", "E34011F3-C721-48ba-B3C0-19621E408CBD", true},
        {"tbumpenv", "0ECEE41C-76E7-47fd-ADBB-0E938E809C03", true},
        {"tonetexnoalpha", "4BB6C98F-6FDF-4cb9-9CE2-7E40B2A78626", true},
        {"tglossrust", "AFCA4E1B-811A-56EE-89E4-CAB13F9B6712", true},
        {"tmpfx", "643AFE90-426A-46EE-C19F-FFA0A471ABD7", true},
        {"nofogtex", "AB84944B-00A6-4a18-8BAF-4664E98075AA", true},
        {"morvex.im", "B9E68EA1-56A3-4a6d-9D5D-C5C020F944E6", false},
        {"morvex.pm", "2E8739F0-412F-48c2-9F71-912B659C58B6", false},
        {"morvex.lm.txt", "8FCC40D7-8BDD-4d14-B528-65692F5DF710", false},
        {"morvex.lm", "8FCC40D7-8BDD-4d14-B528-65692F5DF710", false},
        {"convert-tex.txt", "A6805E60-4C54-1278-1111-00010251467D", false},
    };
    ASSERT_EQ(system->RegisteredTypeCount(), 12);
    for (int i = 0; i < 12; ++i) {
        Vok::PluginType *type = system->RegisteredType(i);
        ASSERT_NE(type, nullptr);
        EXPECT_STREQ(type->GetName(), table[i].name) << i;
        EXPECT_EQ(type->GetId(), Vok::UId(table[i].id)) << table[i].name;
        // Each material is in MaterialFamily and is a MaterialPlugin. Each other entry is in the
        // resource-type family and is a ResourceTypeBase; none is both.
        EXPECT_EQ(type->GetFamily(), table[i].material ? Vok::MaterialFamily() : Vok::ResourceTypeFamily());
        EXPECT_EQ(dynamic_cast<Vok::MaterialPlugin *>(type) != nullptr, table[i].material) << table[i].name;
        EXPECT_EQ(dynamic_cast<Vok::ResourceTypeBase *>(type) != nullptr, !table[i].material) << table[i].name;
    }
    // The lookup hands back the very object that was registered at index 11.
    EXPECT_EQ(convert, system->RegisteredType(11));
    convert->ReleaseReference();

    // Once per process.
    VokGetPlugins();
    EXPECT_EQ(system->RegisteredTypeCount(), 12);
    EXPECT_EQ(MorvexPluginRegistrations(), 1);

    // Materials by family and name; resource types by extension, also
    // without the "morvex." prefix.
    Vok::PluginType *bump = Find(Vok::MaterialFamily(), "tbumpgloss");
    ASSERT_NE(bump, nullptr);
    // With null arguments, CreateMaterialInstance gives nullptr.
    EXPECT_EQ(static_cast<Vok::MaterialPlugin *>(bump)->CreateMaterialInstance(nullptr, nullptr), nullptr);
    bump->ReleaseReference();
    // Resource types are found by extension alone: "im" reaches morvex.im and "lm.txt" reaches
    // morvex.lm.txt.
    for (const char *ext : {"im", "pm", "lm", "lm.txt", "convert-tex.txt"}) {
        Vok::ResourceTypeBase *type = Vok::LookupResourceType(ext);
        ASSERT_NE(type, nullptr) << ext;
        type->ReleaseReference();
    }
    EXPECT_EQ(Vok::LookupResourceType("bmp"), nullptr);
}

TEST_F(Registration, IsSupportedOnAFakeDisplay) {
    // Calls VokGetPlugins directly so this test does not depend on the first one having run. A
    // repeat call only adds to nothing, as the first test shows.
    VokGetPlugins();
    // Each row gives the fake display's capabilities and stage count, the expected answer, the
    // fallback name expected when unsupported, and the exact sequence of queries. For example,
    // tbumpgloss on a display with only 14 asks for 18, gets false, never asks for 14, and falls
    // back to tglossrust. tmpfx asks nothing at all: it is supported with 2 stages and not with 1.
    const struct {
        const char *plugin;
        std::vector<int> caps;
        int stages;
        bool supported;
        const char *fallback; // when not supported
        std::vector<int> asked;
    } cases[] = {
        {"tbumpgloss", {14, 18}, 1, true, "", {18, 14}},
        {"tbumpgloss", {14}, 1, false, "tglossrust", {18}},
        {"tbumpgloss", {18}, 1, false, "tglossrust", {18, 14}},
        {"tbumptex", {}, 1, false, "onetex", {18}},
        {"tbumptex", {18, 14}, 1, true, "", {18, 14}},
        {"tbumpenv", {1}, 1, false, "tonetexnoalpha", {18}},
        {"tglossrust", {1}, 1, true, "", {1}},
        {"tglossrust", {18, 14}, 4, false, "onetex", {1}},
        {"tmpfx", {}, 2, true, "", {}},
        {"tmpfx", {1, 14, 18}, 1, false, "onetex", {}},
        {"tonetexnoalpha", {}, 1, true, "", {}},
        {"nofogtex", {}, 1, true, "", {}},
    };
    for (const auto &c : cases) {
        Vok::PluginType *type = Find(Vok::MaterialFamily(), c.plugin);
        ASSERT_NE(type, nullptr);
        // A fresh display per case starts with an empty asked list.
        FakeDisplay display(c.caps, c.stages);
        Vok::PString fallback;
        const bool supported = static_cast<Vok::MaterialPlugin *>(type)->IsSupported(&display, fallback);
        EXPECT_EQ(supported, c.supported) << c.plugin;
        if (!c.supported) {
            EXPECT_STREQ(fallback, c.fallback) << c.plugin;
        }
        EXPECT_EQ(display.asked, c.asked) << c.plugin;
        type->ReleaseReference();
    }
}

TEST_F(Registration, AMeshResourceWithoutRenderContextFails) {
    VokGetPlugins();
    testutil::TempFolder dir;
    // A tiny file with the .im extension; the database chooses the resource type from the
    // extension, not the content.
    std::ofstream(dir.File("bogey.im")) << "VIRF";
    Vok::ResourceSystem system;
    // Initialised with nullptr, so there is no render context for the mesh load.
    system.Init(nullptr);
    {
        // Maps the "meshes" prefix to the temp folder; the trailing slash makes "meshes:bogey.im"
        // resolve to a file inside it.
        ASSERT_TRUE(Vok::File::Subst("meshes", (dir.Path() + "/").c_str(), true));
        Vok::ResourceDatabase db(Vok::PString("meshes"));
        // kGetNoQueue returns the resource object right away; the load itself happens at Lock.
        Vok::Resource *mesh = db.Get(Vok::PString("bogey.im"), Vok::ResourceDatabase::kGetNoQueue);
        ASSERT_NE(mesh, nullptr);
        EXPECT_NE(dynamic_cast<MorvexIndexedMeshResource *>(mesh), nullptr);
        // Without a render context the load fails, and the resource records kFailed as its state.
        EXPECT_EQ(mesh->Lock(), Vok::RES_FAILED_TO_LOAD);
        EXPECT_EQ(mesh->GetState(), Vok::Resource::kFailed);
        mesh->ReleaseReference();
    }
}

} // namespace
