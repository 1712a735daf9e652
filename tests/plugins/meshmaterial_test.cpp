// Meshes load with the material manager's real materials: a decorated name
// "owner*folder*<name>m.<type>" gets the plug-in's material of that type
// (or the engine's own type), its chunks are made by that material, and a
// type that nothing makes falls back to the manager's own when the
// resource allows it.
#include "meshtestkit.h"

#include "common/temp_folder.h"
#include "kelvaro/plugins/MeshResources.h"
#include "kelvaro/plugins/MorvexMaterials.h"
#include "kelvaro/plugins/Registration.h"
#include "vokbase/File.h"
#include "vokdraw/MaterialPlugin.h"
#include "vokdraw/RenderKernel.h"
#include "vokdraw/TextureResource.h"
#include "vokstore/ResourceDatabase.h"
#include "vokstore/ResourceSystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using namespace meshkit;

namespace {

class MeshMaterials : public ::testing::Test {
protected:
    static void SetUpTestSuite() { VokGetPlugins(); }

    // Loads an ".im" of one chunk per stored material name, each with one
    // texture, through the kernel's material manager.
    int Load(std::initializer_list<std::string> names, bool allowFallback = false) {
        Bytes body = InfoIm(103, uint32_t(names.size()));
        for (const std::string &name : names)
            body = Cat({body, Chnk(Matl(103, name, 0.5f, 20.0f, {"wood.tga"}), GeomChunk(Geom()))});
        bytes = Im({body});
        resource = std::make_unique<MorvexIndexedMeshResource>(Vok::PString("x/y/mesh.im"), nullptr);
        resource->SetAllowFallbackMaterial(allowFallback);
        resource->SetPriority(3.5f);
        def = std::make_unique<MorvexIndexedMeshDefinition>(MeshSettings());
        def->SetFileData(bytes.data(), bytes.size());
        return def->Load(&display, &kernel.GetMaterialManager(), resource.get(), Vok::PString("x/y/mesh.im"),
                         0xFFFFFFFFu);
    }
    Vok::MeshMaterial *MaterialOf(size_t chunk) const { return (*def->GetMaterials())[chunk].get(); }
    Vok::GeometryChunk *ChunkOf(size_t chunk) const { return (*def->GetChunks())[chunk].get(); }

    Vok::RenderKernel kernel{nullptr, 8.0f};
    Display display;
    Bytes bytes;
    std::unique_ptr<MorvexIndexedMeshResource> resource;
    std::unique_ptr<MorvexIndexedMeshDefinition> def;
};

} // namespace

TEST_F(MeshMaterials, DecoratedNamesGetThePluginsMaterials) {
    ASSERT_EQ(Load({"body.m.tbumptex", "glass.m.TGlossRust", "lamp.m.tmpfx", "base.m.gloss", "t.m.onetex"}), 0);
    ASSERT_EQ(def->GetNumChunks(), 5u);

    auto *bump = dynamic_cast<Vok::MorvexBumpMaterial *>(MaterialOf(0));
    ASSERT_NE(bump, nullptr);
    EXPECT_STREQ(bump->GetName(), "x/y/mesh.im*x/y*body.m.tbumptex");
    EXPECT_EQ(bump->GetType(), "tbumptex");
    EXPECT_FLOAT_EQ(bump->GetResourcePriority(), 3.5f);
    // The plug-in's programs are the material's: it was made by the plug-in.
    ASSERT_TRUE(bump->parallel.program);
    EXPECT_EQ(bump->parallel.program->name, "MorvexBump_ParallelLight");
    // The MATL values reach the same object.
    EXPECT_FLOAT_EQ(bump->GetDisplayMaterial().colours[0][0], 0.5f);
    EXPECT_FLOAT_EQ(bump->GetDisplayMaterial().power, 20.0f);

    // The type part is matched without regard to case.
    ASSERT_NE(dynamic_cast<Vok::MorvexGlossRustMaterial *>(MaterialOf(1)), nullptr);
    EXPECT_EQ(MaterialOf(1)->GetType(), "tglossrust");
    ASSERT_NE(dynamic_cast<Vok::MorvexMultiPFXMaterial *>(MaterialOf(2)), nullptr);
    // The engine's own types are plain one-texture records of that type.
    auto *gloss = dynamic_cast<Vok::OneTextureMaterial *>(MaterialOf(3));
    ASSERT_NE(gloss, nullptr);
    EXPECT_STREQ(gloss->GetTypeName(), "gloss");
    EXPECT_STREQ(MaterialOf(4)->GetTypeName(), "onetex");

    // Chunks come from the family's chunk creation, then get the mesh data.
    EXPECT_EQ(ChunkOf(0)->vertexLayout, "PNTA");
    EXPECT_TRUE(ChunkOf(1)->HasProperty("RustAge"));
    EXPECT_EQ(ChunkOf(2)->vertexType, Vok::MorvexMultiPFXMaterial::kVertexTypeId);
    EXPECT_EQ(ChunkOf(2)->vertexLayout, "PCT");
    EXPECT_EQ(ChunkOf(4)->vertexLayout, "PNT");
    for (size_t c = 0; c < 5; ++c) {
        EXPECT_EQ(ChunkOf(c)->GetVertexCount(), 3u) << c;
        EXPECT_EQ(ChunkOf(c)->indices, (Vok::BulkArray<uint16_t>{0, 1, 2})) << c;
        EXPECT_NE(Vok::ItemFloats(*ChunkOf(c), Vok::kItemTexture0), nullptr) << c;
    }
    EXPECT_FLOAT_EQ(ChunkOf(0)->positions[3], 1.0f);
}

TEST_F(MeshMaterials, TexturesAreTakenByTheFamily) {
    auto wood = std::make_shared<Vok::Texture>("x/y/wood.tga");
    kernel.GetMaterialManager().GetTextureManager().Register("x/y/wood.tga", wood);
    ASSERT_EQ(Load({"body.m.tbumptex", "t.m.onetex"}), 0);
    def->ResolveTextures();
    EXPECT_TRUE(def->GetFailedTextures().empty());
    auto *bump = dynamic_cast<Vok::MorvexBumpMaterial *>(MaterialOf(0));
    ASSERT_NE(bump, nullptr);
    EXPECT_EQ(bump->GetTexture(0), wood);
    // One record of the texture, read by the mesh queries and the writer.
    ASSERT_EQ(MaterialOf(0)->GetTextures().size(), 1u);
    EXPECT_EQ(MaterialOf(0)->GetTextures()[0].name, "x/y/wood.tga");
    EXPECT_EQ(def->GetMaterialTextures(1).size(), 1u);
    EXPECT_FLOAT_EQ(wood->GetPriority(), 3.5f);
}

TEST_F(MeshMaterials, ATextureTheManagerCannotFindFails) {
    ASSERT_EQ(Load({"body.m.tbumptex"}), 0);
    def->ResolveTextures();
    ASSERT_EQ(def->GetFailedTextures().size(), 1u);
    EXPECT_EQ(def->GetFailedTextures()[0].name, "wood.tga");
    EXPECT_EQ(dynamic_cast<Vok::OneTextureMaterial *>(MaterialOf(0))->GetTexture(0), nullptr);
}

TEST_F(MeshMaterials, UnknownTypesFallBackToTheManagersOwn) {
    // Without fallback a type nothing makes fails the load (code 3: 6).
    EXPECT_EQ(Load({"body.m.nosuchtype"}), 6);
    ASSERT_EQ(resource->GetMissingMaterials().size(), 1u);
    EXPECT_STREQ(resource->GetMissingMaterials()[0], "x/y/mesh.im*x/y*body.m.nosuchtype");
    // A stored name without a type part is not found either.
    EXPECT_EQ(Load({"plain"}), 6);

    // With fallback the manager's own type ("onetex") stands in.
    ASSERT_EQ(Load({"body.m.nosuchtype", "plain", "wheelm.tbumpenv"}, true), 0);
    EXPECT_EQ(resource->GetMissingMaterials().size(), 2u);
    for (size_t c = 0; c < 2; ++c) {
        EXPECT_STREQ(MaterialOf(c)->GetTypeName(), "onetex") << c;
        EXPECT_EQ(MaterialOf(c)->GetType(), "onetex") << c;
    }
    EXPECT_STREQ(MaterialOf(0)->GetName(), "body.m.onetex");
    EXPECT_STREQ(MaterialOf(0)->GetRequestName(), "x/y/mesh.im*x/y*body.m.nosuchtype");
    EXPECT_STREQ(MaterialOf(1)->GetName(), "plainm.onetex");
    // The type follows the last "m." of the stored name, dot or not.
    EXPECT_NE(dynamic_cast<Vok::MorvexBumpEnvMaterial *>(MaterialOf(2)), nullptr);
}

namespace {
// A plug-in of another make whose materials are no mesh materials.
class PlainPlugin : public Vok::MaterialPlugin {
public:
    PlainPlugin() : MaterialPlugin(Vok::PString("plainmat"), Vok::UId("5D0C9E21-7B3A-4F08-9E6D-1A2B3C4D5E6F")) {}
    Vok::Material *CreateMaterialInstance(const void *, Vok::RenderKernel *) override {
        auto *material = new Vok::Material;
        material->AddReference(); // the caller's
        return material;
    }
};
} // namespace

TEST_F(MeshMaterials, AMaterialThatIsNoMeshMaterialIsAFailure) {
    static PlainPlugin *plugin = new PlainPlugin; // registered for the process
    (void)plugin;
    int code = 0;
    // Made, then released again (the sanitizer build sees a leak otherwise).
    EXPECT_EQ(kernel.GetMaterialManager().GetMaterial(Vok::PString("o*f*a.m.plainmat"), code), nullptr);
    EXPECT_EQ(code, 7);
    // The load fails with 7; with fallback allowed the manager's own type
    // stands in.
    EXPECT_EQ(Load({"a.m.plainmat"}), 7);
    EXPECT_EQ(Load({"a.m.plainmat"}, true), 0);
    EXPECT_STREQ(MaterialOf(0)->GetTypeName(), "onetex");
}

TEST_F(MeshMaterials, EqualLevelsShareAndDifferentValuesDoNot) {
    // Two plug-in materials compare by the family's state and the mesh
    // values together.
    ASSERT_EQ(Load({"a.m.tbumptex", "b.m.tbumptex"}), 0);
    EXPECT_TRUE(MaterialOf(0)->Equals(*MaterialOf(1)));
    MaterialOf(1)->SetMaterialValue(0.5f);
    EXPECT_FALSE(MaterialOf(0)->Equals(*MaterialOf(1)));
    MaterialOf(1)->SetMaterialValue(1.0f);
    MaterialOf(1)->SetProperty("k", "v");
    EXPECT_FALSE(MaterialOf(0)->Equals(*MaterialOf(1)));
}

TEST_F(MeshMaterials, MaterialsLiveAsLongAsTheMeshHoldsThem) {
    ASSERT_EQ(Load({"body.m.tbumptex"}), 0);
    std::shared_ptr<Vok::MeshMaterial> kept = (*def->GetMaterials())[0];
    // The made material's one reference is held by the shared owners.
    EXPECT_EQ(kept->GetReferenceCount(), 1);
    def.reset();
    EXPECT_EQ(kept->GetReferenceCount(), 1);
    EXPECT_STREQ(kept->GetTypeName(), "tbumptex");
}

namespace {
// 2x1 uncompressed true-colour TGA, 32 bits, top-left origin.
const Bytes kWoodTga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 32, 0x28, 10, 20, 30, 40, 50, 60, 70, 80};

void Put(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}
} // namespace

// A mesh of an asset, requested through the asset's resource database: the
// family materials find their textures as resources of the same database
// (the mesh's folder joined to the stored name), loaded from the asset's
// files; two materials naming one file share one texture.
TEST_F(MeshMaterials, TexturesOfAMeshAreTheAssetsFiles) {
    testutil::TempFolder dir;
    Vok::ResourceSystem system;
    system.Init(nullptr);
    std::filesystem::create_directories(dir.File("x/y"));
    Put(dir.File("x/y/mesh.im"),
        Im({InfoIm(103, 4), Chnk(Matl(103, "body.m.tbumptex", 1, 10, {"wood.tga"}), GeomChunk(Geom())),
            Chnk(Matl(103, "t.m.onetex", 1, 10, {"Wood.tga"}), GeomChunk(Geom())),
            Chnk(Matl(103, "glass.m.tglossrust", 1, 10, {"glass.texture"}), GeomChunk(Geom())),
            Chnk(Matl(103, "lamp.m.onetex", 1, 10, {"lamp.tga"}), GeomChunk(Geom()))}));
    Put(dir.File("x/y/wood.tga"), kWoodTga);
    std::ofstream(dir.File("x/y/glass.texture.txt")) << "Primary=wood.tga\r\nHint=dxt1\r\n";
    ASSERT_TRUE(Vok::File::Subst("asset", (dir.Path() + "/").c_str(), true));
    auto db = std::make_unique<Vok::ResourceDatabase>(Vok::PString("asset"));

    MeshRenderContext context;
    context.display = &display;
    context.materials = &kernel.GetMaterialManager();
    Vok::Resource *got = db->Get(Vok::PString("x/y/mesh.im"), Vok::ResourceDatabase::kGetNoQueue);
    auto *mesh = dynamic_cast<MorvexIndexedMeshResource *>(got);
    ASSERT_NE(mesh, nullptr);
    mesh->SetRenderContext(&context);
    ASSERT_EQ(mesh->Lock(), Vok::RES_RESOURCEOK);
    const MorvexIndexedMeshDefinition *loaded = mesh->GetDefinition();
    ASSERT_NE(loaded, nullptr);

    // Only the file the asset lacks is a failed texture.
    ASSERT_EQ(loaded->GetFailedTextures().size(), 1u);
    EXPECT_EQ(loaded->GetFailedTextures()[0].name, "lamp.tga");

    const auto &materials = *loaded->GetMaterials();
    ASSERT_EQ(materials.size(), 4u);
    auto *bump = dynamic_cast<Vok::MorvexBumpMaterial *>(materials[0].get());
    auto *plain = dynamic_cast<Vok::OneTextureMaterial *>(materials[1].get());
    auto *glass = dynamic_cast<Vok::MorvexGlossRustMaterial *>(materials[2].get());
    ASSERT_TRUE(bump && plain && glass);
    Vok::TexturePtr wood = bump->GetTexture(0);
    ASSERT_TRUE(wood);
    EXPECT_TRUE(wood->IsLoaded());
    EXPECT_EQ(wood->GetName(), "x/y/wood.tga");
    auto *woodTexture = dynamic_cast<Vok::ResourceTexture *>(wood.get());
    ASSERT_NE(woodTexture, nullptr);
    auto *image = dynamic_cast<Vok::ImageTextureResource *>(woodTexture->GetResource());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetDatabase(), db.get());
    uint32_t width = 0, height = 0;
    image->GetSize(width, height);
    EXPECT_EQ(width, 2u);
    EXPECT_EQ(height, 1u);
    // "Wood.tga" is looked up as the resource name "x/y/wood.tga": both
    // materials name one file and share its texture.
    EXPECT_EQ(plain->GetTexture(0), wood);
    // The mesh resource's priority reached the texture and its resource.
    EXPECT_FLOAT_EQ(image->GetPriority(), mesh->GetPriority());

    // A description named by its ".texture" name is read with its image.
    Vok::TexturePtr described = glass->GetTexture(0);
    ASSERT_TRUE(described);
    EXPECT_TRUE(described->IsLoaded());
    auto *ascii = dynamic_cast<Vok::AsciiTextureResource *>(
        static_cast<Vok::ResourceTexture *>(described.get())->GetResource());
    ASSERT_NE(ascii, nullptr);
    EXPECT_EQ(ascii->GetFormatHint(), 1);

    // Materials and textures go with the mesh; the database outlives none
    // of them.
    mesh->Unlock();
    mesh->ReleaseReference();
    db.reset();
}
