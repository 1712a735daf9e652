// The mesh animation data in the validation's environment (the loader the
// program installs, on an asset folder on disk): what a load reports for
// missing, damaged, unshown and good meshes, what it collects, the texture
// check, animations, the upgrade's mesh reader, and the data manager's
// scene the LOD previews are shown in.
#include "meshtestkit.h"

#include "kelvaro/plugins/MeshData.h"
#include "kelvaro/plugins/Registration.h"
#include "tests/tetlib/engine_fixture.h"
#include "tetlib/Tag.h"
#include "tetlib/Upgrade.h"
#include "vokdraw/Display.h"
#include "vokdraw/RenderKernel.h"
#include "vokdraw/SceneObjects.h"
#include "contentdata/RootedPath.h"
#include "vokstore/ResourceSystem.h"
#include "vokstore/ResourceDatabase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace meshkit;

namespace {

using Lines = std::vector<std::string>;

Bytes Fixture(const char *name) {
    std::ifstream in(std::string(std::getenv("MORVEX_TEST_DATA")) + "/mesh/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stands in for the mesh instance classes: every load is shown by a plain
// particle.
template <class Base> class Shown : public Base {
public:
    using Base::Base;

protected:
    Vok::Particle *AcceptInstance(Vok::Particle *made) override {
        delete made;
        return new Vok::Particle();
    }
};

// A mesh of one textured triangle with two attachment points and two bones.
Bytes TexturedMesh(const std::vector<std::string> &textures, const std::string &material = "t.m.onetex") {
    Geom g;
    return Im({InfoIm(102, 1), Chnk(Matl(103, material, 1.0f, 10.0f, textures), GeomChunk(g)),
               Infl({Bone{"root", "", {}}, Bone{"arm", "root", {}}}), Atch({"a.front", "sub/a.back"})});
}

class MeshDataTest : public tetlibtest::EngineTest {
protected:
    static void SetUpTestSuite() { VokGetPlugins(); }
    void SetUp() override {
        EngineTest::SetUp();
        system_.Init(nullptr);
        // The asset lies in the library "lib" below the content root, as
        // every asset the database knows does.
        SetContentRootPath(tmp_.Path().c_str());
        asset_ = tmp_.Path() + "/lib/asset";
        std::filesystem::create_directories(asset_ + "/sub");
        dm_->SetAssetPath(asset_.c_str(), "");
        ASSERT_STREQ(dm_->GetArchiveNameRaw(), "lib");
        ASSERT_STREQ(dm_->GetAssetPath(), "asset");
        InstallPreviewMeshes();
        owner_ = std::make_unique<ZUDLib::Tag>(0, nullptr, Vok::PString("mesh"));
    }
    void TearDown() override {
        owner_.reset();
        dm_->PurgeCaches();
        UninstallPreviewMeshes();
        EngineTest::TearDown();
    }
    void Put(const std::string &name, const Bytes &bytes) {
        std::ofstream(asset_ + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    void PutText(const std::string &name, const std::string &text) { std::ofstream(asset_ + "/" + name) << text; }
    // The resource name below the library: the asset path and the name.
    static std::string Path(const std::string &name) { return "asset/" + name; }
    Lines Texts() const {
        Lines out;
        for (const ZUDLib::ErrorRecord &r : eh_->GetRecords())
            out.push_back(std::string(static_cast<const char *>(r.text)) + (r.kind == 3 ? " E" : r.kind == 2 ? " W" : " N") +
                          (r.tag ? " tag" : ""));
        return out;
    }

    Vok::ResourceSystem system_;
    std::string asset_;
    std::unique_ptr<ZUDLib::Tag> owner_;
};

TEST_F(MeshDataTest, WhatALoadReports) {
    Put("good.im", Fixture("triangle.im"));
    Bytes cut = Fixture("triangle.im");
    cut.resize(40);
    Put("cut.im", cut);
    Put("old.pm", Fixture("triangle.im"));
    Put("odd.im", TexturedMesh({}, "t.m.nosuchtype"));
    const struct {
        const char *name;
        bool withOwner;
        bool flag;
        bool lod;
        bool loaded;
        Lines records;
    } cases[] = {
        {"none.im", true, false, false, false, {"131|@none.im|| E tag"}},
        {"none.im", false, false, false, false, {}},
        {"none.im", true, true, false, false, {}}, // the mesh-report flag is set: said before
        {"cut.im", true, false, false, false, {"132|@cut.im|| E tag"}},
        // Shown by an indexed mesh instance; the note goes to the owner only.
        {"good.im", true, false, false, true, {"138|@good.im|| N tag"}},
        {"good.im", false, false, false, true, {}},
        {"good.im", true, false, true, false, {"132|@good.im|| E tag"}}, // no LOD mesh
        {"old.pm", true, false, false, true, {}},
        {"old.pm", true, false, true, false, {"131|@old.pm|| E tag"}},
        {"odd.im", true, false, false, false, {"132|@odd.im|| E tag"}}, // a material type nobody makes
    };
    for (const auto &c : cases) {
        eh_->Clear();
        dm_->SetMeshReportFlag(c.flag);
        std::unique_ptr<MeshData> mesh;
        if (c.lod)
            mesh = std::make_unique<LODMeshData>(PreviewEnvironment());
        else
            mesh = std::make_unique<MeshData>(PreviewEnvironment());
        EXPECT_EQ(mesh->Load(Path(c.name).c_str(), c.withOwner ? owner_.get() : nullptr), c.loaded) << c.name;
        Lines expected;
        for (std::string r : c.records) {
            const size_t at = r.find('@');
            expected.push_back(r.replace(at, 1, "asset/"));
        }
        EXPECT_EQ(Texts(), expected) << c.name;
        const bool shown = c.loaded && std::string(c.name) == "good.im";
        EXPECT_EQ(mesh->GetInstance() != nullptr, shown) << c.name;
    }
}

TEST_F(MeshDataTest, AShownMeshCollectsItsPointsAndParticles) {
    Put("sub/Body.im", TexturedMesh({}));
    Shown<MeshData> mesh(PreviewEnvironment());
    ASSERT_TRUE(mesh.Load(Path("sub/Body.im").c_str(), owner_.get()));
    EXPECT_TRUE(mesh.IsLoaded());
    EXPECT_EQ(std::string(static_cast<const char *>(mesh.GetResourceName())), Path("sub/body.im"));
    EXPECT_EQ(Texts(), (Lines{"138|" + Path("sub/Body.im") + "|| N tag"}));
    ASSERT_NE(mesh.GetInstance(), nullptr);
    EXPECT_EQ(mesh.children.size(), 1u);
    EXPECT_EQ(mesh.GetFaceCount(), 1u);
    EXPECT_EQ(mesh.GetAttachmentNames(), (Lines{"a.front", "a.back"}));
    EXPECT_EQ(mesh.GetAttachmentCount(), 2u);
    ASSERT_EQ(mesh.GetParticleCount(), 2u);
    EXPECT_STREQ(mesh.GetParticles()[0].name, "root");
    EXPECT_STREQ(mesh.GetParticles()[1].name, "arm");
    EXPECT_EQ(mesh.GetRecordCount(), 0u);
    EXPECT_STREQ(mesh.GetConstantName(), "some name");
    EXPECT_NE(mesh.GetSkeletonModifier(), nullptr);
    EXPECT_TRUE(mesh.HasAnimationSet());
    // A plain particle has no lighting to update.
    EXPECT_FALSE(mesh.UpdateLighting(nullptr, nullptr, Vok::IdentityMatrix(), false));
}

TEST_F(MeshDataTest, TheLightingUpdateReachesTheShownInstance) {
    Put("good.im", Fixture("triangle.im"));
    PutText("ship.lm.txt", "version=1.00\nmesh=10\n{\nname=good.im\n}\n");
    MeshData plain(PreviewEnvironment());
    ASSERT_TRUE(plain.Load(Path("good.im").c_str(), nullptr));
    LODMeshData lod(PreviewEnvironment());
    ASSERT_TRUE(lod.Load(Path("ship.lm").c_str(), nullptr));
    ASSERT_NE(lod.GetInstance(), nullptr);
    EXPECT_EQ(lod.GetInstance()->GetID(), 21);
    for (MeshData *mesh : {&plain, static_cast<MeshData *>(&lod)}) {
        auto *target = dynamic_cast<Vok::LightTarget *>(mesh->GetInstance());
        ASSERT_NE(target, nullptr);
        Vok::Display display;
        Vok::Viewport viewport;
        const Vok::Matrix4 matrix = Vok::IdentityMatrix();
        // Flagged since set-up: worked out now, then flagged again.
        EXPECT_TRUE(mesh->UpdateLighting(&display, &viewport, matrix, false));
        EXPECT_EQ(target->GetLightingCount(), 1u);
        EXPECT_EQ(display.GetCalls(), Lines{"CalculateLighting(1)"});
        EXPECT_TRUE(target->IsLightingOutOfDate());
        // The instance's own update clears the flag; an unforced one then
        // does nothing, a forced one works it out all the same.
        target->UpdateLighting(&display, &viewport, matrix, false);
        target->UpdateLighting(&display, &viewport, matrix, false);
        EXPECT_EQ(target->GetLightingCount(), 2u);
        EXPECT_TRUE(mesh->UpdateLighting(&display, &viewport, matrix, true));
        EXPECT_EQ(target->GetLightingCount(), 3u);
        EXPECT_TRUE(target->IsLightingOutOfDate());
    }
}

TEST_F(MeshDataTest, TheTextureCheckFollowsDescriptionsToTheirImages) {
    PutText("sub/described.texture.txt", "Primary=Skin.TGA\r\nAlpha=missing-alpha.tga\r\nTile=st\r\n");
    PutText("sub/skin.tga", "x");
    PutText("sub/whole.texture", "x");
    PutText("sub/plain.txt", "Primary=../../outside.tga\n");
    // Known to the render kernel's texture manager without a file: the
    // check asks the manager, so only the material's refusal (144) shows.
    MeshDataEnvironment environment = PreviewEnvironment();
    ASSERT_TRUE(environment.render && environment.render->materials);
    environment.render->materials->GetTextureManager().Register(
        Path("sub/registered.texture"), std::make_shared<Vok::Texture>(Path("sub/registered.texture")));
    const struct {
        std::vector<std::string> textures;
        Lines records;
    } cases[] = {
        {{"whole.texture"}, {}},
        {{"missing.texture"}, {"144|sub/missing.texture|@sub/body.im| E tag", "133|@sub/body.im|sub/missing.texture| E tag"}},
        {{"described.texture"}, {"133|sub/described.texture.txt|sub/missing-alpha.tga| E tag"}},
        // Never looked for outside; and a ".txt" that is no texture
        // description by name gives the texture manager no texture.
        {{"plain.txt"}, {"133|sub/plain.txt|../../outside.tga| E tag", "133|@sub/body.im|sub/plain.txt| E tag"}},
        {{"registered.texture"}, {"144|sub/registered.texture|@sub/body.im| E tag"}},
        // The mesh reader keeps a texture's file name only: looked for in
        // the mesh's folder, never outside.
        {{"../../../escape.texture"},
         {"144|sub/escape.texture|@sub/body.im| E tag", "133|@sub/body.im|sub/escape.texture| E tag"}},
    };
    for (const auto &c : cases) {
        dm_->PurgeCaches();
        system_.DumpUnusedResourcesFromCache(); // the mesh is read again
        Put("sub/body.im", TexturedMesh(c.textures));
        eh_->Clear();
        Shown<MeshData> mesh(PreviewEnvironment());
        ASSERT_TRUE(mesh.Load(Path("sub/body.im").c_str(), owner_.get())) << c.textures[0];
        Lines expected{"138|" + Path("sub/body.im") + "|| N tag"};
        for (std::string r : c.records) {
            const size_t at = r.find('@');
            if (at != std::string::npos) r.replace(at, 1, "asset/");
            expected.push_back(r);
        }
        EXPECT_EQ(Texts(), expected) << c.textures[0];
    }
}

TEST_F(MeshDataTest, AnimationsAreCheckedForAFileThatCanBeRead) {
    Put("body.im", Fixture("triangle.im"));
    PutText("walk.kin", "bytes");
    PutText("empty.kin", "");
    std::filesystem::create_directories(asset_ + "/folder.kin");
    MeshData unloaded(PreviewEnvironment());
    EXPECT_FALSE(unloaded.AddAnimation(Path("walk.kin").c_str()));
    EXPECT_EQ(Texts(), (Lines{"143|" + Path("walk.kin") + "|| E"}));

    Shown<MeshData> mesh(PreviewEnvironment());
    ASSERT_TRUE(mesh.Load(Path("body.im").c_str(), owner_.get()));
    const struct {
        const char *name;
        bool added;
        const char *entry;
        const char *kind;
    } cases[] = {
        {"none.kin", false, "142", " E tag"},
        {"empty.kin", false, "141", " E tag"},
        {"folder.kin", false, "141", " E tag"},
        {"Walk.kin", true, "139", " N tag"},
    };
    for (const auto &c : cases) {
        eh_->Clear();
        EXPECT_EQ(mesh.AddAnimation(Path(c.name).c_str()), c.added) << c.name;
        EXPECT_EQ(Texts(), (Lines{std::string(c.entry) + "|" + Path(c.name) + "||" + c.kind})) << c.name;
    }
    ASSERT_EQ(mesh.GetAnimations().size(), 1u);
    EXPECT_EQ(std::string(static_cast<const char *>(mesh.GetAnimations()[0])), Path("Walk.kin"));
}

TEST_F(MeshDataTest, TheUpgradeReaderLoadsThroughTheSameLoader) {
    Put("c.im", TexturedMesh({}));
    std::vector<std::string> names{"stale"};
    ZUDLib::MeshAttachmentReader reader = ZUDLib::SetUpgradeMeshReader(nullptr);
    ASSERT_NE(reader, nullptr);
    ZUDLib::SetUpgradeMeshReader(reader);
    EXPECT_TRUE(reader(Path("c.im").c_str(), nullptr, names));
    EXPECT_EQ(names, (std::vector<std::string>{"a.front", "a.back"}));
    EXPECT_EQ(Texts(), Lines{});
    EXPECT_FALSE(reader(Path("none.im").c_str(), nullptr, names));
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(Texts(), Lines{}); // no owner: a missing mesh is left out silently
}

TEST_F(MeshDataTest, TheDataManagerShowsLODPreviewsBelowItsSceneRoot) {
    Put("good.im", Fixture("triangle.im"));
    PutText("ship.lm.txt", "version=1.00\nmesh=10\n{\nname=good.im\n}\n");
    Vok::RenderKernel kernel(nullptr, 8.0f);
    EngineObjects engine;
    engine.renderKernel = &kernel;
    ASSERT_TRUE(dm_->InitRenderContext(engine));
    const Vok::SceneRoot *root = dm_->GetSceneRoot();
    ASSERT_NE(root, nullptr);
    ZUDLib::Container top(Vok::PString("top"), nullptr, Vok::PString("traincar"), 0, tetlibtest::ParseConfig("kind \"traincar\"\n"), Vok::PString());
    const auto load = [&](const char *value) {
        ZUDLib::Tag tag(0, &top, Vok::PString("mesh"));
        tag.SetValue(Vok::PString(value));
        dm_->LoadPreviewMesh(&tag, &top);
    };

    load("good.im");
    ASSERT_NE(dm_->GetPreviewMesh(&top), nullptr);
    EXPECT_TRUE(root->GetAttached().empty());
    for (const char *value : {"ship.lm", "ship.lm.txt"}) {
        load(value);
        auto *shown = dynamic_cast<LODMeshData *>(dm_->GetPreviewMesh(&top));
        ASSERT_NE(shown, nullptr) << value;
        ASSERT_NE(shown->GetInstance(), nullptr) << value;
        EXPECT_EQ(shown->GetInstance()->parent, shown) << value;
        // Only the newest preview is attached, the one it replaced is gone.
        EXPECT_EQ(root->GetAttached(), std::vector<Vok::Particle *>{shown}) << value;
    }
    dm_->PurgeCaches();
    EXPECT_TRUE(root->GetAttached().empty());
    load("ship.lm");
    EXPECT_EQ(root->GetAttached().size(), 1u);
    dm_->OnContainerRemoved(&top);
    EXPECT_TRUE(root->GetAttached().empty());

    // The kernel goes before the data manager here: the root leaves its
    // graph first.
    EXPECT_EQ(kernel.GetSceneGraph()->GetRoots().size(), 1u);
    ASSERT_TRUE(dm_->InitRenderContext(EngineObjects()));
    EXPECT_TRUE(kernel.GetSceneGraph()->GetRoots().empty());
}

} // namespace
