// The mesh resources, requested by file name through a resource database:
// the render context, the settings they load with, missing and fallback
// materials, and what IsAllLoaded reports.
#include "meshtestkit.h"

#include "kelvaro/plugins/Registration.h"

#include "common/temp_folder.h"
#include "vokbase/ConfigParser.h"
#include "vokbase/File.h"
#include "vokstore/ResourceDatabase.h"
#include "vokstore/ResourceSystem.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace meshkit;

namespace {

// Reads a fixture from "<MORVEX_TEST_DATA>/mesh/", giving empty bytes when it cannot be opened.
Bytes Fixture(const char *name) {
    std::ifstream in(std::string(std::getenv("MORVEX_TEST_DATA")) + "/mesh/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary folder is mounted under the name "meshes", and a database is opened on it. The
// render context points at the fake display and materials that every Lock in these tests loads
// with.
class MeshResources : public ::testing::Test {
protected:
    // Called once for the suite, before any database is made.
    static void SetUpTestSuite() { VokGetPlugins(); }
    void SetUp() override {
        system.Init(nullptr);
        std::filesystem::create_directories(dir.File("x"));
        // The same triangle bytes are stored as ".im" and ".pm"; the extension alone decides which
        // resource class Get returns.
        Put("x/body.im", Fixture("triangle.im"));
        Put("x/body.pm", Fixture("triangle.im"));
        Put("x/plain.im", Fixture("triangle.im"));
        // Only the text form exists; "x/ship.lm" is requested by its binary name.
        std::ofstream(dir.File("x/ship.lm.txt")) << "version=1.00\nmesh=10\n{\nname=plain.im\n}\n";
        // The trailing slash is part of the substituted path.
        ASSERT_TRUE(Vok::File::Subst("meshes", (dir.Path() + "/").c_str(), true));
        db = std::make_unique<Vok::ResourceDatabase>(Vok::PString("meshes"));
        context.display = &display;
        context.materials = &materials;
    }
    // The database is dropped at TearDown, ahead of the remaining members.
    void TearDown() override { db.reset(); }
    void Put(const std::string &name, const Bytes &bytes) {
        std::ofstream(dir.File(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    MorvexGeometryBaseResource *Get(const char *name) {
        // kGetNoQueue asks for the resource directly; the caller owns the returned reference and
        // must call ReleaseReference.
        Vok::Resource *r = db->Get(Vok::PString(name), Vok::ResourceDatabase::kGetNoQueue);
        auto *mesh = dynamic_cast<MorvexGeometryBaseResource *>(r);
        // A resource of another class is released here so it does not leak, and null is returned.
        if (r && !mesh) r->ReleaseReference();
        return mesh;
    }
    testutil::TempFolder dir;
    Vok::ResourceSystem system;
    std::unique_ptr<Vok::ResourceDatabase> db;
    Materials materials;
    Display display;
    MeshRenderContext context;
};

} // namespace

TEST_F(MeshResources, AnIndexedMeshByFileName) {
    MorvexGeometryBaseResource *mesh = Get("x/body.im");
    ASSERT_NE(mesh, nullptr);
    ASSERT_NE(dynamic_cast<MorvexIndexedMeshResource *>(mesh), nullptr);
    // The context must be set before Lock; WithoutRenderContextNothingLoads shows Lock failing
    // without it.
    mesh->SetRenderContext(&context);
    ASSERT_EQ(mesh->Lock(), Vok::RES_RESOURCEOK);
    ASSERT_NE(mesh->GetDefinition(), nullptr);
    EXPECT_EQ(mesh->GetDefinition()->GetNumChunks(), 1u);
    // The definition's name carries the database name as a prefix.
    EXPECT_STREQ(mesh->GetDefinition()->GetName(), "meshes:x/body.im");
    // Stored material names are requested decorated as "<mesh path>*<folder>*<stored name>", here
    // "x/body.im", "x", "t.m.onetex".
    EXPECT_EQ(mesh->GetDefinition()->GetMaterialName(0), "x/body.im*x*t.m.onetex");
    EXPECT_FALSE(mesh->GetDefinition()->GetSettings().given[MeshSettings::DynamicIndex]);
    EXPECT_GT(mesh->CalculateDataSize(), 252u);
    EXPECT_EQ(mesh->IsAllLoaded(), 0);
    std::unique_ptr<Vok::Particle> instance(mesh->CreateDynamicInstance());
    EXPECT_NE(instance, nullptr); // meshinstance_test has the classes
    // The instance is destroyed before the mesh is unlocked and released.
    instance.reset();
    mesh->Unlock();
    mesh->ReleaseReference();
}

TEST_F(MeshResources, WithoutRenderContextNothingLoads) {
    MorvexGeometryBaseResource *mesh = Get("x/body.im");
    ASSERT_NE(mesh, nullptr);
    // Without a context the load fails and no definition is created.
    EXPECT_EQ(mesh->Lock(), Vok::RES_FAILED_TO_LOAD);
    EXPECT_EQ(mesh->GetDefinition(), nullptr);
    mesh->ReleaseReference();
}

TEST_F(MeshResources, ALodMeshFoundThroughItsTextForm) {
    MorvexGeometryBaseResource *mesh = Get("x/ship.lm");
    ASSERT_NE(mesh, nullptr);
    auto *lod = dynamic_cast<MorvexIndexedMeshLODResource *>(mesh);
    ASSERT_NE(lod, nullptr);
    mesh->SetRenderContext(&context);
    ASSERT_EQ(mesh->Lock(), Vok::RES_RESOURCEOK);
    ASSERT_NE(lod->GetLODDefinition(), nullptr);
    EXPECT_EQ(lod->GetLODDefinition()->GetLevelCount(), 1u);
    EXPECT_EQ(lod->GetLODDefinition()->GetNumChunks(), 1u);
    EXPECT_EQ(mesh->IsAllLoaded(), 0);
    mesh->Unlock();
    mesh->ReleaseReference();
}

// A text description the keyed-text reader refuses says why: the limit it
// passed (a sparse file, nothing written), what it is, or that its text
// does not parse.
TEST_F(MeshResources, ALodTextThatCannotBeReadSaysWhy) {
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;
        const char *cause;
    };
    const uint32_t limit = Vok::ConfigParser::kMaxFileSize;
    const Case cases[] = {
        {"one byte above the limit", [&](const std::string &path) { std::filesystem::resize_file(path, limit + 1); },
         "it holds 67108865 bytes, above the limit of 64 MiB for a text description"},
        {"a FIFO",
         [](const std::string &path) {
             std::filesystem::remove(path);
             // The regular file is replaced by a FIFO at the same path.
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         "it is a FIFO (named pipe), not a regular file"},
        {"unbalanced", [](const std::string &path) { std::ofstream(path) << "mesh=10\n{\nname=plain.im\n"; },
         "it is not keyed text (line 3)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.File("x/ship.lm.txt");
        // Every case starts from a valid description, and make then alters it.
        std::filesystem::remove(path);
        std::ofstream(path) << "version=1.00\nmesh=10\n{\nname=plain.im\n}\n";
        c.make(path);
        // Unused cached resources are dropped, so Get does not hand back the previous case's
        // released resource and the changed file is read.
        Vok::ResourceSystem::Get()->DumpUnusedResourcesFromCache();
        MorvexGeometryBaseResource *mesh = Get("x/ship.lm");
        ASSERT_NE(mesh, nullptr);
        mesh->SetRenderContext(&context);
        // Any failing code passes; only the reported cause is compared.
        EXPECT_NE(mesh->Lock(), Vok::RES_RESOURCEOK);
        EXPECT_EQ(mesh->GetLoadError(), c.cause);
        mesh->ReleaseReference();
    }
}

TEST_F(MeshResources, AProgressiveMeshForcesDynamicIndex) {
    MorvexGeometryBaseResource *mesh = Get("x/body.pm");
    ASSERT_NE(mesh, nullptr);
    ASSERT_NE(dynamic_cast<MorvexProgressiveMeshResource *>(mesh), nullptr);
    mesh->SetRenderContext(&context);
    ASSERT_EQ(mesh->Lock(), Vok::RES_RESOURCEOK);
    const MeshSettings &s = mesh->GetDefinition()->GetSettings();
    // For ".pm" the definition's DynamicIndex is both given and set, while the resource's own
    // settings remain unset.
    EXPECT_TRUE(s.given[MeshSettings::DynamicIndex]);
    EXPECT_TRUE(s.value[MeshSettings::DynamicIndex]);
    // Unlike the ".im" definition, this name has no database prefix.
    EXPECT_STREQ(mesh->GetDefinition()->GetName(), "body.pm");
    EXPECT_FALSE(mesh->GetSettings().given[MeshSettings::DynamicIndex]); // the resource's own stay
    mesh->Unlock();
    mesh->ReleaseReference();
}

TEST_F(MeshResources, MissingAndFallbackMaterials) {
    // The fake manager refuses this decorated name with code 3, so Lock fails, the name is listed
    // as missing, and no definition remains.
    materials.refuse["x/body.im*x*t.m.onetex"] = 3;
    MorvexGeometryBaseResource *mesh = Get("x/body.im");
    ASSERT_NE(mesh, nullptr);
    mesh->SetRenderContext(&context);
    EXPECT_EQ(mesh->Lock(), Vok::RES_FAILED_TO_LOAD);
    ASSERT_EQ(mesh->GetMissingMaterials().size(), 1u);
    EXPECT_STREQ(mesh->GetMissingMaterials()[0], "x/body.im*x*t.m.onetex");
    EXPECT_EQ(mesh->GetDefinition(), nullptr);
    mesh->ReleaseReference();

    // With fallback allowed the manager's own material stands in.
    Put("x/other.im", Fixture("triangle.im"));
    materials.refuse["x/other.im*x*t.m.onetex"] = 3;
    mesh = Get("x/other.im");
    ASSERT_NE(mesh, nullptr);
    mesh->SetRenderContext(&context);
    // Fallback must be allowed before Lock for it to apply.
    mesh->SetAllowFallbackMaterial(true);
    ASSERT_EQ(mesh->Lock(), Vok::RES_RESOURCEOK);
    // After the refusal the manager is asked for "t.m.default", its own material.
    EXPECT_EQ(materials.asked.back(), "t.m.default");
    EXPECT_EQ(mesh->GetMissingMaterials().size(), 1u);
    const auto materialsOf = mesh->GetDefinition()->GetMaterials();
    EXPECT_STREQ((*materialsOf)[0]->GetRequestName(), "x/other.im*x*t.m.onetex");
    mesh->ClearMissingMaterials();
    EXPECT_TRUE(mesh->GetMissingMaterials().empty());
    mesh->Unlock();
    mesh->ReleaseReference();
}

namespace {
// A material waiting for its texture, which is in the given state.
class Waiting : public Vok::MeshMaterial {
public:
    // Reports load state 4 unconditionally and returns the same texture resource for every slot
    // index.
    Waiting(const Vok::PString &name, Vok::Resource *texture) : MeshMaterial(name), texture_(texture) {}
    int GetLoadState() const override { return 4; }
    Vok::Resource *GetTextureResource(uint32_t) const override { return texture_; }

private:
    Vok::Resource *texture_;
};
class WaitingMaterials : public Materials {
public:
    // Every name succeeds with code 0, giving a material with texture slot 0 named "wood.tga".
    std::shared_ptr<Vok::MeshMaterial> GetMaterial(const Vok::PString &name, int &code) override {
        code = 0;
        auto m = std::make_shared<Waiting>(name, texture);
        m->SetTexture(0, nullptr, "wood.tga", 1.0f);
        return m;
    }
    // Set by the test before Get, so each material made reports it.
    Vok::Resource *texture = nullptr;
};
} // namespace

TEST_F(MeshResources, IsAllLoadedLooksAtWaitingTextures) {
    WaitingMaterials waiting;
    context.materials = &waiting;
    // A texture still loading: 5.
    auto *loading = new Vok::Resource(Vok::PString("loading.texture"), nullptr);
    waiting.texture = loading;
    MorvexGeometryBaseResource *mesh = Get("x/body.im");
    ASSERT_NE(mesh, nullptr);
    mesh->SetRenderContext(&context);
    ASSERT_EQ(mesh->Lock(), Vok::RES_RESOURCEOK);
    EXPECT_EQ(mesh->IsAllLoaded(), 5);
    // The texture failed: 1.
    EXPECT_NE(loading->Lock(), Vok::RES_RESOURCEOK);
    EXPECT_EQ(loading->GetState(), Vok::Resource::kFailed);
    EXPECT_EQ(mesh->IsAllLoaded(), 1);
    mesh->Unlock();
    mesh->ReleaseReference();
    // Deleted only after the mesh is released, because the materials still point at it.
    delete loading;
}
