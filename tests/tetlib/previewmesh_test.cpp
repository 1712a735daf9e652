// The validation's mesh loads through an installed loader: which files load
// as which kind of mesh and under what name, what the data manager keeps,
// the LOD checks and their exempt kinds, progressive meshes, animations,
// "mustbeownparent", names that would leave the asset folder, and the scene
// the LOD previews are attached to while they exist.
#include "engine_fixture.h"

#include "tetlib/PreviewMesh.h"
#include "tetlib/Tag.h"
#include "vokdraw/Display.h"
#include "vokdraw/RenderKernel.h"
#include "vokdraw/SceneObjects.h"

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;
using tetlibtest::Expand;
using tetlibtest::ParseConfig;

// A preview that is a particle, like the real ones; it counts its
// deletions in *deleted when given.
struct FakeMesh : Vok::Particle, ZUDLib::PreviewMesh {
    ~FakeMesh() override {
        if (deleted) ++*deleted;
    }
    Vok::Particle *GetSceneParticle() override { return this; }
    Vok::PString GetMeshName() const override { return Vok::PString("fake:mesh"); }
    std::vector<std::string> GetAttachmentNames() const override { return points; }
    bool HasAnimationSet() const override { return true; }
    bool AddAnimation(const char *name) override {
        log->push_back(std::string("anim ") + name);
        return true;
    }
    bool IsLOD() const override { return lod; }
    uint32_t GetLevelCount() const override { return levels; }
    bool HasLevelData() const override { return levels != 0; }
    float GetLODDistance() const override { return distance; }
    std::vector<std::string> points;
    bool lod = false;
    uint32_t levels = 0;
    float distance = 0;
    Lines *log = nullptr;
    int *deleted = nullptr;
};

// Loads every name that does not hold "bad"; logs what was asked.
struct FakeLoader : ZUDLib::PreviewMeshLoader {
    std::unique_ptr<ZUDLib::PreviewMesh> LoadMesh(const char *path, ZUDLib::Tag *) override {
        log.push_back(std::string("im ") + path);
        return Make(path, false);
    }
    std::unique_ptr<ZUDLib::PreviewMesh> LoadLODMesh(const char *path, ZUDLib::Tag *) override {
        log.push_back(std::string("lm ") + path);
        return Make(path, true);
    }
    std::unique_ptr<ZUDLib::PreviewMesh> Make(const char *path, bool lod) {
        if (std::string(path).find("bad") != std::string::npos) return nullptr;
        auto mesh = std::make_unique<FakeMesh>();
        mesh->lod = lod;
        mesh->levels = levels;
        mesh->distance = distance;
        mesh->points = points;
        mesh->log = &log;
        mesh->deleted = &deleted;
        return mesh;
    }
    Lines log;
    int deleted = 0;
    uint32_t levels = 1;
    float distance = 500;
    std::vector<std::string> points;
};

class PreviewMeshTest : public tetlibtest::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        previous_ = ZUDLib::SetPreviewMeshLoader(&loader_);
        dm_->SetAssetPath("/content/asset", "");
    }
    void TearDown() override {
        ZUDLib::SetPreviewMeshLoader(previous_);
        EngineTest::TearDown();
    }
    // A top-level container of that kind.
    std::unique_ptr<ZUDLib::Container> Top(const char *kind) {
        const ACSChunkRef config = ParseConfig(Expand(std::string("kind \"") + kind + "\""));
        return std::make_unique<ZUDLib::Container>(Vok::PString("top"), nullptr, Vok::PString(kind), 0, config, Vok::PString());
    }
    // Runs LoadPreviewMesh for a tag of that value on the container.
    void Load(ZUDLib::Container *container, const char *value) {
        ZUDLib::Tag tag(0, container, Vok::PString("mesh"));
        tag.SetValue(Vok::PString(value));
        dm_->LoadPreviewMesh(&tag, container);
    }
    Lines Texts() const {
        Lines out;
        for (const ZUDLib::ErrorRecord &r : eh_->GetRecords())
            out.push_back(std::string(static_cast<const char *>(r.text)) + (r.kind == 3 ? " E" : r.kind == 2 ? " W" : " N"));
        return out;
    }
    FakeLoader loader_;
    ZUDLib::PreviewMeshLoader *previous_ = nullptr;
};

TEST_F(PreviewMeshTest, EachExtensionLoadsItsKindOfMeshUnderTheAssetPath) {
    const struct {
        const char *value;
        Lines loads;
        bool kept;
        bool flag;
    } cases[] = {
        {"body.im", {"im /content/asset/body.im"}, true, false},
        {"sub/Body.IM", {"im /content/asset/sub/Body.IM"}, true, false},
        {"bad.im", {"im /content/asset/bad.im"}, false, true},
        {"ship.lm", {"lm /content/asset/ship.lm"}, true, false},
        {"ship.lm.txt", {"lm /content/asset/ship.lm.txt"}, true, false},
        {"bad.lm", {"lm /content/asset/bad.lm"}, false, true},
        {"notes.txt", {}, false, false},
        {"picture.tga", {}, false, false},
        {"noextension", {}, false, false},
        {"", {}, false, false},
    };
    for (const auto &c : cases) {
        auto top = Top("thing");
        loader_.log.clear();
        dm_->SetMeshReportFlag(false);
        Load(top.get(), c.value);
        EXPECT_EQ(loader_.log, c.loads) << c.value;
        EXPECT_EQ(dm_->GetPreviewMesh(top.get()) != nullptr, c.kept) << c.value;
        EXPECT_EQ(dm_->GetMeshReportFlag(), c.flag) << c.value;
        dm_->PurgeCaches();
        EXPECT_EQ(dm_->GetPreviewMesh(top.get()), nullptr);
    }
}

TEST_F(PreviewMeshTest, ARemovedContainerTakesItsMeshAlong) {
    auto top = Top("thing");
    Load(top.get(), "body.im");
    ASSERT_NE(dm_->GetPreviewMesh(top.get()), nullptr);
    EXPECT_EQ(dm_->GetRecentPreview(), dm_->GetPreviewMesh(top.get()));
    dm_->OnContainerRemoved(top.get());
    EXPECT_EQ(dm_->GetPreviewMesh(top.get()), nullptr);
    EXPECT_EQ(dm_->GetRecentPreview(), nullptr);
}

TEST_F(PreviewMeshTest, LodChecksWarnOutsideTheExemptKinds) {
    const struct {
        const char *kind;
        const char *value;
        uint32_t levels;
        float distance;
        Lines records;
    } cases[] = {
        {"scenery", "sub/ship.lm", 1, 500, {"200|sub/ship.lm|| W"}},
        {"scenery", "ship.lm", 3, 299, {"201|ship.lm|| W"}},
        {"scenery", "ship.lm", 3, 300, {}},
        {"scenery", "ship.lm", 0, 0, {"202|ship.lm|| W", "201|ship.lm|| W"}},
        {"thing", "ship.lm", 1, 100, {"200|ship.lm|| W", "201|ship.lm|| W"}},
        {"traincar", "ship.lm", 1, 100, {}},
        {"Bogey", "ship.lm", 1, 100, {}},
        {"interior", "ship.lm", 1, 100, {}},
        {"pantograph", "ship.lm", 1, 100, {}},
        {"drivercharacter", "ship.lm", 1, 100, {}},
        {"scenery", "ship.lm.txt", 1, 100, {}}, // the text form is not checked
    };
    for (const auto &c : cases) {
        auto top = Top(c.kind);
        eh_->Clear();
        loader_.levels = c.levels;
        loader_.distance = c.distance;
        Load(top.get(), c.value);
        EXPECT_EQ(Texts(), c.records) << c.kind << " " << c.value;
        dm_->PurgeCaches();
    }
}

TEST_F(PreviewMeshTest, ProgressiveMeshesAreReportedByBuildAndLoadedOnce) {
    const struct {
        float build;
        Lines records;
    } cases[] = {{2.9f, {"122|old.pm|| E"}}, {2.8f, {"122|old.pm|| W"}}};
    for (const auto &c : cases) {
        auto top = Top("thing");
        eh_->Clear();
        loader_.log.clear();
        dm_->SetBuildNumber(c.build);
        dm_->SetMeshReportFlag(false);
        Load(top.get(), "old.pm");
        EXPECT_EQ(Texts(), c.records);
        EXPECT_EQ(loader_.log, (Lines{"im /content/asset/old.pm"}));
        EXPECT_TRUE(dm_->GetMeshReportFlag());
        EXPECT_EQ(dm_->GetPreviewMesh(top.get()), nullptr); // not kept
    }
}

TEST_F(PreviewMeshTest, AnimationsGoToTheMostRecentMesh) {
    auto top = Top("thing");
    Load(top.get(), "walk.kin");
    EXPECT_EQ(Texts(), (Lines{"88|walk.kin|| E"}));
    EXPECT_TRUE(dm_->GetMeshReportFlag());
    eh_->Clear();
    Load(top.get(), "walk.kin"); // the flag is set: said once
    EXPECT_EQ(Texts(), Lines{});
    dm_->SetMeshReportFlag(false);
    dm_->SetAliasFlag(true);
    Load(top.get(), "walk.kin");
    EXPECT_EQ(Texts(), Lines{});
    dm_->SetAliasFlag(false);

    Load(top.get(), "body.im");
    loader_.log.clear();
    Load(top.get(), "anim/Walk.kin");
    EXPECT_EQ(loader_.log, (Lines{"anim /content/asset/anim/Walk.kin"}));
    EXPECT_EQ(Texts(), Lines{});
}

TEST_F(PreviewMeshTest, NamesThatWouldLeaveTheAssetFolderLoadNothing) {
    for (const char *value : {"../other/body.im", "a/../../body.im", "x:body.im"}) {
        auto top = Top("thing");
        eh_->Clear();
        loader_.log.clear();
        dm_->SetMeshReportFlag(false);
        Load(top.get(), value);
        EXPECT_EQ(loader_.log, Lines{}) << value;
        EXPECT_EQ(Texts(), (Lines{"131|" + std::string(value) + "|| E"})) << value;
        EXPECT_TRUE(dm_->GetMeshReportFlag()) << value;
    }
}

TEST_F(PreviewMeshTest, RootedWindowsPathsAreTakenBelowTheArchiveFolder) {
    dm_->SetAssetPath("hash-01/x", "local");
    auto top = Top("thing");
    Load(top.get(), "C:\\elsewhere\\body.im");
    ASSERT_EQ(loader_.log.size(), 1u);
    EXPECT_EQ(loader_.log[0], "im /elsewhere/body.im");
    loader_.log.clear();
    Load(top.get(), "body.im");
    EXPECT_EQ(loader_.log, (Lines{"im hash-01/x/body.im"}));
    // An LOD mesh outside the asset path is named whole in its findings,
    // one below it without the asset path.
    const struct {
        const char *value;
        Lines records;
    } lods[] = {
        {"C:\\far\\away\\ship.lm", {"200|/far/away/ship.lm|| W"}},
        {"sub/ship.lm", {"200|sub/ship.lm|| W"}},
    };
    for (const auto &c : lods) {
        eh_->Clear();
        Load(top.get(), c.value);
        EXPECT_EQ(Texts(), c.records) << c.value;
    }
}

TEST_F(PreviewMeshTest, MustBeOwnParentReadsTheGrandparentsMesh) {
    auto top = Top("thing");
    loader_.points = {"a.track0a", "a.Front"};
    Load(top.get(), "body.im");
    ZUDLib::Container middle(Vok::PString("mt"), top.get(), Vok::PString(""), 0, ACSChunkRef(),
                             Vok::PString());
    ZUDLib::Container inner(Vok::PString("m0"), &middle, Vok::PString(""), 0, ACSChunkRef(),
                            Vok::PString());
    ZUDLib::TagRule rule = nullptr;
    for (const auto &entry : ZUDLib::TagRuleTable())
        if (std::string(entry.name) == "mustbeownparent") rule = entry.check;
    ASSERT_NE(rule, nullptr);
    const struct {
        const char *value;
        bool ok;
        Lines records;
    } cases[] = {
        {"a.track0a", true, {}},
        {"A.FRONT", true, {}},
        {"a.missing", false, {"161|a.missing|fake:mesh| E"}},
    };
    for (const auto &c : cases) {
        eh_->Clear();
        ZUDLib::Tag tag(0, &inner, Vok::PString("own"));
        tag.SetValue(Vok::PString(c.value));
        EXPECT_EQ(rule(&tag, ACSChunkRef()), c.ok) << c.value;
        EXPECT_EQ(Texts(), c.records) << c.value;
    }
    // Without a mesh for the grandparent: a silent failure.
    dm_->PurgeCaches();
    eh_->Clear();
    ZUDLib::Tag tag(0, &inner, Vok::PString("own"));
    tag.SetValue(Vok::PString("a.track0a"));
    EXPECT_FALSE(rule(&tag, ACSChunkRef()));
    EXPECT_EQ(Texts(), Lines{});
}

// ---------------------------------------------------------------------------
// The scene of the render context

// A view that says when it is deleted.
struct CountedView : Vok::View {
    CountedView(Vok::Display *display, bool *gone) : Vok::View(display), gone_(gone) {}
    ~CountedView() override { *gone_ = true; }
    bool *gone_;
};

class PreviewSceneTest : public PreviewMeshTest {
protected:
    void SetUp() override {
        PreviewMeshTest::SetUp();
        engine_.renderKernel = &kernel_;
    }
    // Hands the record to the data manager with a view of the display.
    void InitWithView(bool *viewGone) {
        auto *view = new CountedView(&display_, viewGone);
        view->colour = {0.25f, 0.5f, 0.75f, 1.0f};
        engine_.view = view;
        ASSERT_TRUE(dm_->InitRenderContext(engine_));
    }
    const Vok::SceneRoot &Root() const { return *dm_->GetSceneRoot(); }
    // What hangs below the root besides the light.
    std::vector<const Vok::Particle *> Previews() const {
        std::vector<const Vok::Particle *> out;
        for (const Vok::Particle *p : Root().GetAttached())
            if (p != dm_->GetLight()) out.push_back(p);
        return out;
    }
    const Vok::Particle *Shown(const ZUDLib::Container *c) const {
        ZUDLib::PreviewMesh *mesh = dm_->GetPreviewMesh(c);
        return mesh ? mesh->GetSceneParticle() : nullptr;
    }

    Vok::RenderKernel kernel_{nullptr, 8.0f};
    Vok::Display display_;
    EngineObjects engine_;
};

TEST_F(PreviewSceneTest, TheRootIsMadeOnceAndTheViewLightsIt) {
    bool viewGone = false;
    InitWithView(&viewGone);
    const Vok::SceneRoot *root = dm_->GetSceneRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(kernel_.GetSceneGraph()->GetRoots(), std::vector<Vok::Particle *>{const_cast<Vok::SceneRoot *>(root)});
    EXPECT_EQ(engine_.view->GetScene(), root);

    const Vok::ParallelLight *light = dm_->GetLight();
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(root->GetAttached(), std::vector<Vok::Particle *>{const_cast<Vok::ParallelLight *>(light)});
    EXPECT_EQ(light->parent, nullptr); // attached, not owned
    for (int k = 0; k < 3; ++k) EXPECT_EQ(light->position[k], 0.0f);
    EXPECT_EQ(std::vector<float>(light->orientation, light->orientation + 4), (std::vector<float>{0, 0, 0, 1}));
    EXPECT_EQ(light->range, 100000.0f);
    EXPECT_EQ(light->colour, (Vok::Colour{0.25f, 0.5f, 0.75f, 1.0f}));
    EXPECT_EQ(light->lightType, 3u);
    EXPECT_EQ(light->lightFlags, 2u);
    EXPECT_EQ(light->sceneFlags, 0u); // the light stays in the scene
    EXPECT_EQ(light->ambient, (Vok::Colour{0.1f, 0.1f, 0.1f, 1.0f}));
    EXPECT_EQ(light->diffuse, (Vok::Colour{0.7f, 0.7f, 0.7f, 1.0f}));
    EXPECT_EQ(light->specular, (Vok::Colour{0.6f, 0.6f, 0.6f, 1.0f}));
    EXPECT_EQ(display_.GetFogDensity(), 1e-18f);
    EXPECT_EQ(display_.GetFogMode(), 3);
    EXPECT_EQ(display_.GetCalls(), (Lines{"SetFogDensity(1e-18)", "SetFogMode(3)"}));

    // The same record again: still one root, one light, the view kept.
    display_.ClearCalls();
    ASSERT_TRUE(dm_->InitRenderContext(engine_));
    EXPECT_EQ(dm_->GetSceneRoot(), root);
    EXPECT_EQ(dm_->GetLight(), light);
    EXPECT_EQ(kernel_.GetSceneGraph()->GetRoots().size(), 1u);
    EXPECT_EQ(root->GetAttached().size(), 1u);
    EXPECT_FALSE(viewGone);

    // Another kernel: the root moves to its graph.
    Vok::RenderKernel other(nullptr, 8.0f);
    engine_.renderKernel = &other;
    ASSERT_TRUE(dm_->InitRenderContext(engine_));
    EXPECT_TRUE(kernel_.GetSceneGraph()->GetRoots().empty());
    EXPECT_EQ(other.GetSceneGraph()->GetRoots().size(), 1u);

    // Shut-down: the root leaves the graph, the view goes with the data
    // manager.
    ZUDLib::DataManager::Destroy();
    EXPECT_TRUE(other.GetSceneGraph()->GetRoots().empty());
    EXPECT_TRUE(viewGone);
}

TEST_F(PreviewSceneTest, WithoutAViewTheRootHasNoLight) {
    ASSERT_TRUE(dm_->InitRenderContext(engine_));
    ASSERT_NE(dm_->GetSceneRoot(), nullptr);
    EXPECT_EQ(dm_->GetLight(), nullptr);
    EXPECT_TRUE(Root().GetAttached().empty());
    EXPECT_EQ(kernel_.GetSceneGraph()->GetRoots().size(), 1u);
    // A view given later lights the same root.
    bool viewGone = false;
    InitWithView(&viewGone);
    EXPECT_EQ(kernel_.GetSceneGraph()->GetRoots().size(), 1u);
    ASSERT_NE(dm_->GetLight(), nullptr);
    EXPECT_TRUE(Root().IsAttached(dm_->GetLight()));
    EXPECT_EQ(engine_.view->GetScene(), dm_->GetSceneRoot());
    // A record without a view keeps the one held.
    Vok::View *held = engine_.view;
    engine_.view = nullptr;
    ASSERT_TRUE(dm_->InitRenderContext(engine_));
    EXPECT_EQ(dm_->GetRenderContext().view, held);
    EXPECT_FALSE(viewGone);
}

TEST_F(PreviewSceneTest, LODPreviewsHangBelowTheRootWhileTheyExist) {
    bool viewGone = false;
    InitWithView(&viewGone);
    auto top = Top("traincar");
    auto second = Top("traincar");

    // An indexed mesh is kept but not shown; LOD meshes, binary and text,
    // are attached.
    Load(top.get(), "body.im");
    ASSERT_NE(Shown(top.get()), nullptr);
    EXPECT_TRUE(Previews().empty());
    Load(top.get(), "ship.lm");
    EXPECT_EQ(loader_.deleted, 1); // the indexed one it replaced
    EXPECT_EQ(Previews(), std::vector<const Vok::Particle *>{Shown(top.get())});
    Load(second.get(), "boat.lm.txt");
    EXPECT_EQ(Previews(), (std::vector<const Vok::Particle *>{Shown(top.get()), Shown(second.get())}));

    // A second LOD load replaces the first without leaving it attached.
    const Vok::Particle *first = Shown(top.get());
    Load(top.get(), "other.lm");
    EXPECT_EQ(loader_.deleted, 2);
    EXPECT_NE(Shown(top.get()), first);
    EXPECT_EQ(Previews(), (std::vector<const Vok::Particle *>{Shown(second.get()), Shown(top.get())}));
    // An indexed mesh replacing an LOD one takes it out of the scene.
    Load(second.get(), "body.im");
    EXPECT_EQ(loader_.deleted, 3);
    EXPECT_EQ(Previews(), std::vector<const Vok::Particle *>{Shown(top.get())});
    // A failed load leaves the shown one as it was.
    Load(top.get(), "bad.lm");
    EXPECT_EQ(Previews(), std::vector<const Vok::Particle *>{Shown(top.get())});

    // The removal of a container detaches its preview before deleting it.
    dm_->OnContainerRemoved(top.get());
    EXPECT_EQ(loader_.deleted, 4);
    EXPECT_TRUE(Previews().empty());

    // A purge detaches every preview; the light stays.
    Load(top.get(), "ship.lm");
    Load(second.get(), "ship.lm");
    EXPECT_EQ(Previews().size(), 2u);
    dm_->PurgeCaches();
    EXPECT_EQ(loader_.deleted, 7);
    EXPECT_TRUE(Previews().empty());
    ASSERT_NE(dm_->GetLight(), nullptr);
    EXPECT_TRUE(Root().IsAttached(dm_->GetLight()));

    // Shut-down with a preview shown: deleted once, the root unlinked.
    Load(top.get(), "ship.lm");
    ZUDLib::DataManager::Destroy();
    EXPECT_EQ(loader_.deleted, 8);
    EXPECT_TRUE(kernel_.GetSceneGraph()->GetRoots().empty());
    EXPECT_TRUE(viewGone);
}

} // namespace
