// The upgrade of configurations before build 2.9, as configuration text
// before and after, and the mesh-table builders with a fake mesh reader and
// without one.
#include "engine_fixture.h"

#include "contentdata/ConfigText.h"
#include "tetlib/Upgrade.h"

#include <algorithm>
#include <map>

namespace {

using tetlibtest::Expand;
using tetlibtest::ParseConfig;
using Lines = std::vector<std::string>;

// Renders one chunk as configuration text into a growing buffer and copies its bytes out. The
// stream lives in its own block, so it is gone before block is read.
std::string Write(const ACSChunkRef &config) {
    Vok::DynamicBuffer block;
    {
        TBuffer stream(&block);
        ConfigTextWrite(config, stream);
    }
    return std::string(reinterpret_cast<const char *>(block.data), block.size);
}

// The configuration as text, its top-level tags sorted by name: where the
// upgrade adds a new tag is not part of its contract, what it holds is.
std::string Text(const ACSChunkRef &config) {
    // Each top-level tag is written alone, so sorting moves only whole tags. The order of the tags
    // nested inside one stays as written and is still compared.
    std::vector<std::string> tags;
    for (int32_t i = 0; i < config.ChildCount(); ++i) {
        ACSChunkRef one;
        // A fresh chunk must exist before a child can be added to it.
        one.CreateIfEmpty();
        one->AddChild(config.GetChildName(i), config.GetChildAt(i));
        tags.push_back(Write(one));
    }
    std::sort(tags.begin(), tags.end());
    std::string text;
    for (const auto &t : tags) text += t;
    return text;
}

// What the upgrade adds to a configuration without categories.
constexpr const char *kCategories = " category-era \"1800s\" category-class \"ZX\" category-region \"00\"";

class UpgradeTest : public tetlibtest::EngineTest {
protected:
    // Clears any mesh reader a test installed, so a later test starts with none, then lets the
    // base fixture tear down.
    void TearDown() override {
        ZUDLib::SetUpgradeMeshReader(nullptr);
        EngineTest::TearDown();
    }
    // Parses the before text, upgrades it in place and renders it sorted.
    std::string Upgraded(const std::string &before) {
        ACSChunkRef config = ParseConfig(Expand(before));
        ZUDLib::UpgradeLegacyConfig(config);
        return Text(config);
    }
    // The after text takes the same parse and sorted rendering but skips the upgrade, so both
    // sides are compared in one form.
    static std::string Expected(const std::string &after) { return Text(ParseConfig(Expand(after))); }
};

// Each case exercises one upgrade step alone. For example, category-region-1 "eu" with
// category-region-2 "fr" becomes one category-region "EU;FR", upper-cased and joined by ';'. A gap
// after -1 instead leaves category-region-3 untouched and sets the region to "00".
TEST_F(UpgradeTest, StepByStep) {
    const struct {
        const char *before;
        const char *after; // followed by the default categories unless full
        // True where the case's own category values replace the defaults, so after already lists
        // all three category tags and kCategories is not appended.
        bool full;
    } cases[] = {
        // 1. User name.
        {"name \"n\"", "username \"n\"", false},
        {"asset-filename \"af\"", "username \"af\"", false},
        {"username \"u\" name \"n\"", "username \"u\"", false},
        // 2, 13. Regions of maps.
        {"kind \"map\" region \"x\"", "kind \"map\"", false},
        {"kind \"map\" region <kuid:7:5>", "kind \"map\" region <kuid:7:5>", false},
        {"kind \"thing\" region <kuid:7:5>", "kind \"thing\"", false},
        // 3.
        {"thumbnail \"t\" .cache 1 __filename \"f\" __dir \"d\" keep2 1", "keep2 1", false},
        // 4, 16.3. Regions.
        {"category-region-1 \"eu\" category-region-2 \"fr\"",
         "category-region \"EU;FR\" category-era \"1800s\" category-class \"ZX\"", true},
        {"category-region-0 \"eu\"", "category-region \"00\" category-era \"1800s\" category-class \"ZX\"", true},
        {"category-region \"all\"", "category-region \"00\" category-era \"1800s\" category-class \"ZX\"", true},
        {"category-region-1 \"eu\" category-region-3 \"fr\"",
         "category-region-3 \"fr\" category-region \"00\" category-era \"1800s\" category-class \"ZX\"", true},
        // 5, 16.1. Eras.
        {"category-era-0 \"1800\" category-era-1 \"1900s\"",
         "category-era \"1800s;1900s\" category-class \"ZX\" category-region \"00\"", true},
        // 6.
        {"license \"\"", "", false},
        {"license \"l\"", "license \"l\"", false},
        // 7. Colours of fewer than three parts.
        {"rgb \"1,2\"", "", false},
        {"rgb \"1,2,\"", "", false},
        {"rgb \"1,2,3\"", "rgb \"1,2,3\"", false},
        // 8.
        {"scriptlibrary \"s\" classlibrary \"c\"", "script \"s\" class \"c\"", false},
        // 10.2, 17. Thumbnails from the icon.
        {"kind \"behavior\" icon-texture \"i.tga\"",
         "kind \"behavior\" thumbnails { 0 { image \"i.tga\" width 64 height 64 } }", false},
        {"icon-texture \"i.tga\" thumbnails { 0 { image \"j\" } }", "icon-texture \"i.tga\" thumbnails { 0 { image \"j\" } }",
         false},
        // 10.1.
        {"kind \"bogey\" asset-filename \"b\" light 1",
         "kind \"bogey\" username \"b\" mesh-table { default { mesh \"b.pm\" auto-create 1 } "
         "shadow { mesh \"b_shadow/b_shadow.pm\" auto-create 0 } }",
         false},
        // 10.3.
        {"kind \"Texture\" asset-filename \"body\" rgb \"1,2,3\" light 1",
         "kind \"Texture\" username \"body\" texture \"body.texture\"", false},
        {"kind \"groundtexture\" asset-filename \"body\" texture \"t.texture\"",
         "kind \"groundtexture\" username \"body\" texture \"t.texture\"", false},
        // 10.4.
        {"kind \"mesh\" light 1", "kind \"mesh\"", false},
        // 10.5.
        {"kind \"mojunction\" asset-filename \"j\" mode0 \"Left\" mode1 \"Right\"",
         "kind \"mojunction\" username \"j\" mesh-table { left { mesh \"Left/Left.im\" auto-create \"1\" } "
         "right { mesh \"Right/Right.im\" auto-create \"0\" } }",
         false},
        // 10.8. Traincars and their bogeys.
        {"kind \"traincar\" asset-filename \"car\" bogey <kuid:7:1> bogey-1 <kuid:7:2> bogey-2-r <kuid:7:3> "
         "bogey-4 <kuid:7:4> running-numbers { 0 \"a\" }",
         "kind \"traincar\" username \"car\" bogey-4 <kuid:7:4> mesh-table { default { mesh \"car_body/car_body.pm\" "
         "auto-create 1 } shadow { mesh \"car_shadow/car_shadow.pm\" auto-create 0 } } bogeys { 0 { bogey "
         "<kuid:7:1> reversed 0 } 1 { bogey <kuid:7:2> reversed 0 } 2 { bogey <kuid:7:3> reversed 1 } }",
         false},
        {"kind \"traincar\" bogey-r <kuid:7:1>", "kind \"traincar\" bogeys { 0 { bogey <kuid:7:1> reversed 1 } }",
         false},
        // 10.9.
        {"kind \"track\" asset-filename \"t\" height 1 mini 1", "kind \"track\" username \"t\"", false},
        {"kind \"bridge\" height 1 mini 1", "kind \"bridge\" height 1 mini 1", false},
        // 10.10.
        {"kind \"scenery\" asset-filename \"s\" auto-animation 1 night \"n\" bendy 1",
         "kind \"scenery\" username \"s\" mesh-table { default { auto-create 1 mesh \"s.im\" anim \"anim.kin\" "
         "animation-loop-speed 1.0 } night { mesh \"n/n.im\" night-mesh-base \"default\" } }",
         false},
        // 10.11.
        {"kind \"interior\" asset-filename \"i\" mesh \"m.im\" attachment { seat { att \"a.s\" } door { att \"a.d\" "
         "att-parent \"body\" } } camera 1,2,3",
         "kind \"interior\" username \"i\" mesh-table { seat { att \"a.s\" att-parent \"default\" } door { att "
         "\"a.d\" att-parent \"body\" } default { mesh \"m.im\" auto-create 1 } } cameralist { camera0 1,2,3,0,0 } "
         "cameradefault 0",
         false},
        // 11, 12.
        {"fontsize 1 fontcolor 2 night 1 mesh-table { default { effects { label { kind \"name\" } other { kind "
         "\"text\" } } } }",
         "mesh-table { default { effects { label { kind \"name\" name \"label\" } other { kind \"text\" } } } }", false},
        // 13.
        {"type \"x\"", "", false},
        // 14. Sound lists.
        {"soundscript { s { sound { a.wav \"\" vol \"1\" b.wav \"\" } } }",
         "soundscript { s { sound { 0 \"a.wav\" vol \"1\" 2 \"b.wav\" } } }", false},
        // 15.
        {"kind \"mospeedboard\" function \"f\"", "kind \"mospeedboard\"", false},
        {"kind \"mosignal\" trackside 1 function \"f\"", "kind \"mosignal\" trackside 1 function \"f\"", false},
        {"kind \"thing\" trackside 1 function \"f\"", "kind \"thing\" trackside 1", false},
        // 18, 22.
        {"rem \"r\" licence \"l\" name-de \"d\" version 1 by 1 copyright 1 * 1 kept 1", "kept 1", false},
        // 19. Moved tags.
        {"auteur \"a\" author \"b\" organization \"o\" organisation \"p\" description: \"d\"",
         "author \"a\" organisation \"p\" description \"d\"", false},
        // 20. Words after the description up to the next known tag.
        {"description \"one\" two 1 three 1 plain \"p\" four 1", "description \"one\" plain \"p\" four 1", false},
        // 21.
        {"asset \"a\" asset-x \"1\" plain \"p\"", "plain \"p\"", false},
        // 23, 24.
        {"0 \"a\" 1 \"b\" 3 \"c\"", "3 \"c\"", false},
    };
    for (const auto &c : cases) {
        // For example, "name "n"" expects "username "n"" followed by the three default category
        // tags.
        const std::string after = c.full ? std::string(c.after) : std::string(c.after) + kCategories;
        // The before text names the case that failed.
        EXPECT_EQ(Upgraded(c.before), Expected(after)) << c.before;
    }
}

// Names holding quotes, braces or apostrophes cannot come from parsed text, so they are set
// directly. The upgrade drops all four, leaving only plain and the default categories.
TEST_F(UpgradeTest, OddNamesAreDropped) {
    ACSChunkRef config = ParseConfig(Expand("plain \"p\""));
    for (const char *name : {"a'b", "x{", "}", "q\"q"}) config.SetString(Vok::PString(name), "v");
    ZUDLib::UpgradeLegacyConfig(config);
    EXPECT_EQ(Text(config), Expected(std::string("plain \"p\"") + kCategories));
}

// Many thousands of loose words and numbered tags go in one pass each.
TEST_F(UpgradeTest, ManyLooseTags) {
    std::string text = "description \"d\"\n";
    // 20000 unknown words follow the description, and the step that drops such words removes all
    // of them up to plain.
    for (int i = 0; i < 20000; ++i) text += "w" + std::to_string(i) + " 1\n";
    text += "plain \"p\"\n"; // a known tag ends the description's words
    // The numbered tags run 0 to 19999 with no gap, so, unlike the step case where 3 follows a
    // gap, none of them is left.
    for (int i = 0; i < 20000; ++i) text += std::to_string(i) + " 1\n";
    // Every tag starting with "asset-" is dropped.
    for (int i = 0; i < 20000; ++i) text += "asset-" + std::to_string(i) + " 1\n";
    ACSChunkRef config = ParseConfig(text);
    ZUDLib::UpgradeLegacyConfig(config);
    EXPECT_EQ(Text(config), Expected(std::string("description \"d\" plain \"p\"") + kCategories));
}

// The answer depends on the name alone, not on any configuration.
TEST_F(UpgradeTest, KnownTopLevelNames) {
    EXPECT_TRUE(ZUDLib::IsTopLevelTagName("plain"));       // "thing"
    EXPECT_TRUE(ZUDLib::IsTopLevelTagName("username"));    // "base"
    EXPECT_FALSE(ZUDLib::IsTopLevelTagName("x"));          // only in container kinds
    EXPECT_FALSE(ZUDLib::IsTopLevelTagName("nonsense"));
}

// The fake meshes: path suffix -> attachment points.
std::map<std::string, Lines> &FakeMeshes() {
    // Function-local statics let FakeReader, a plain function with no captured state, reach the
    // table a test fills.
    static std::map<std::string, Lines> meshes;
    return meshes;
}
// Collects the animation argument of each call that found a mesh.
std::vector<std::string> &Animations() {
    static std::vector<std::string> added;
    return added;
}

// Stands in for the mesh reader. The first suffix in map order that ends path wins: its attachment
// points become names and true is returned. No match returns false, as for a mesh that fails to
// load.
bool FakeReader(const char *path, const char *animation, std::vector<std::string> &names) {
    const std::string text = path;
    for (const auto &[suffix, points] : FakeMeshes()) {
        // The size test comes first because otherwise text.size() - suffix.size() wraps around,
        // and compare throws std::out_of_range for a start position past the end.
        if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names = points;
            if (animation) Animations().push_back(animation);
            return true;
        }
    }
    return false;
}

TEST_F(UpgradeTest, MeshBuildersWithMeshes) {
    // Mesh paths reach the reader under this folder. Each suffix begins with '/', so "/c/c.im"
    // matches only c.im inside folder c.
    const std::string asset = tmp_.Path() + "/asset";
    dm_->SetAssetPath(asset.c_str(), "");
    // The crossing gets road0 and track0 from the a/b point pairs of c.im, while track1 has only
    // an 'a' point and is left out. Likewise a.name3 follows a gap at 2, so the scenery gets
    // effects 0 and 1 only.
    FakeMeshes() = {
        {"/c/c.im", {"a.road0a", "a.road0b", "a.track0a", "a.track0b", "a.track1a"}},
        {"/o/o.im", {"a.otrack0a", "a.otrack0b"}},
        {"/i/i.im", {"a.itrack0a", "a.itrack0b", "a.itrack1a", "a.itrack1b"}},
        {"/s.im", {"a.name0", "a.name1", "a.name3"}},
    };
    Animations().clear();
    // Installed for this test only, since TearDown removes it.
    ZUDLib::SetUpgradeMeshReader(FakeReader);
    const struct {
        const char *before;
        const char *after;
    } cases[] = {
        {"kind \"mocrossing\" asset-filename \"x\" mode0 \"c\" mode1 \"d\" track <kuid:7:1> road <kuid:7:2>",
         "kind \"mocrossing\" username \"x\" mesh-table { default { mesh \"c/c.im\" anim \"c/anim.kin\" auto-create 1 "
         "} } attached-track { road0 { track <kuid:7:2> vertices { 0 \"a.road0a\" 1 \"a.road0b\" } "
         "useadjoiningtracktype 1 } track0 { track <kuid:7:1> vertices { 0 \"a.track0a\" 1 \"a.track0b\" } "
         "useadjoiningtracktype 1 } }"},
        {"kind \"turntable\" asset-filename \"x\" mode0 \"o\" mode1 \"i\" track <kuid:7:1>",
         "kind \"turntable\" username \"x\" mesh-table { default { mesh \"o/o.im\" auto-create 1 } turntable { mesh "
         "\"i/i.im\" } } attached-track { tracko0 { track <kuid:7:1> vertices { 0 \"a.otrack0a\" 1 \"a.otrack0b\" } "
         "useadjoiningtracktype 0 } tracki0 { track <kuid:7:1> vertices { 0 \"a.itrack0a\" 1 \"a.itrack0b\" } "
         "useadjoiningtracktype 0 } tracki1 { track <kuid:7:1> vertices { 0 \"a.itrack1a\" 1 \"a.itrack1b\" } "
         "useadjoiningtracktype 0 } }"},
        {"kind \"scenery\" asset-filename \"s\" fontcolor \"red\"",
         "kind \"scenery\" username \"s\" mesh-table { default { auto-create 1 mesh \"s.im\" effects { 0 { kind "
         "\"name\" att \"a.name0\" fontcolor \"red\" name \"name\" } 1 { kind \"name\" att \"a.name1\" fontcolor "
         "\"red\" name \"name\" } } } }"},
        // A mesh that does not load leaves its part out, silently.
        {"kind \"mocrossing\" asset-filename \"x\" mode0 \"none\"",
         "kind \"mocrossing\" username \"x\" mesh-table { default { mesh \"none/none.im\" anim \"none/anim.kin\" "
         "auto-create 1 } }"},
        // A mode that would leave the asset folder loads nothing.
        {"kind \"mocrossing\" asset-filename \"x\" mode0 \"..\"",
         "kind \"mocrossing\" username \"x\" mesh-table { default { mesh \"../...im\" anim \"../anim.kin\" "
         "auto-create 1 } }"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Upgraded(c.before), Expected(std::string(c.after) + kCategories)) << c.before;
        // Meshes that load and meshes that fail both leave no recorded findings.
        EXPECT_EQ(Records(), Lines{}) << c.before;
    }
    // Exactly one animation reached the reader, the first crossing's, as a full path under the
    // asset folder. The turntable and scenery meshes were found without one.
    EXPECT_EQ(Animations(), (Lines{asset + "/c/anim.kin"}));
}

// With no reader the builders still write the mesh table and record one 205 finding per mesh. They
// build no attachment lists, so the turntable keeps its track tag.
TEST_F(UpgradeTest, MeshBuildersWithoutAMeshReader) {
    const std::string asset = tmp_.Path() + "/asset";
    dm_->SetAssetPath(asset.c_str(), "");
    const struct {
        const char *before;
        const char *after;
        Lines records;
    } cases[] = {
        {"kind \"mocrossing\" asset-filename \"x\" mode0 \"c\"",
         "kind \"mocrossing\" username \"x\" mesh-table { default { mesh \"c/c.im\" anim \"c/anim.kin\" auto-create 1 "
         "} }",
         {"205|c/c.im|| W -"}},
        {"kind \"turntable\" asset-filename \"x\" mode0 \"o\" mode1 \"i\" track <kuid:7:1>",
         "kind \"turntable\" username \"x\" track <kuid:7:1> mesh-table { default { mesh \"o/o.im\" auto-create 1 } "
         "turntable { mesh \"i/i.im\" } }",
         {"205|o/o.im|| W -", "205|i/i.im|| W -"}},
        {"kind \"scenery\" asset-filename \"s\"",
         "kind \"scenery\" username \"s\" mesh-table { default { auto-create 1 mesh \"s.im\" } }",
         {"205|s.im|| W -"}},
    };
    for (const auto &c : cases) {
        // Clears earlier findings so each case's records are compared alone.
        eh_->Clear();
        EXPECT_EQ(Upgraded(c.before), Expected(std::string(c.after) + kCategories)) << c.before;
        // Each mesh named in the table gives one record, in the order the table lists them.
        EXPECT_EQ(Records(), c.records) << c.before;
    }
}

} // namespace
