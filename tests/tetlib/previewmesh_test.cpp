// The validation's mesh loads through an installed loader: which files load
// as which kind of mesh and under what name, what the data manager keeps,
// the LOD checks and their exempt kinds, progressive meshes, animations,
// "mustbeownparent", and names that would leave the asset folder.
#include "engine_fixture.h"

#include "tetlib/PreviewMesh.h"
#include "tetlib/Tag.h"

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;
using tetlibtest::Expand;
using tetlibtest::ParseConfig;

struct FakeMesh : ZUDLib::PreviewMesh {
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
        return mesh;
    }
    Lines log;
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
        return std::make_unique<ZUDLib::Container>(Vok::PString("top"), nullptr, Vok::PString(kind), 0, ACSChunkRef(),
                                                   config, Vok::PString());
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
    ZUDLib::Container middle(Vok::PString("mt"), top.get(), Vok::PString(""), 0, ACSChunkRef(), ACSChunkRef(),
                             Vok::PString());
    ZUDLib::Container inner(Vok::PString("m0"), &middle, Vok::PString(""), 0, ACSChunkRef(), ACSChunkRef(),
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

} // namespace
