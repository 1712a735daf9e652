// The validation rules on a schema that binds each rule word to a tag or a
// container: configuration -> (passed, records). Every message-table entry
// n of the test table is "n|%s|%s|%s", so a record shows its arguments.
#include "engine_fixture.h"

#include "contentdata/RootedPath.h"
#include "contentdata/TagContainer.h"
#include "tetlib/Tag.h"

#include <cmath>
#include <filesystem>

namespace {

using tetlibtest::Expand;
using tetlibtest::ParseConfig;
using Lines = std::vector<std::string>;

// Schema entries for the "rules" kind, appended to the fixture's kind file in SetUp. Most value
// words carry exactly one validation rule, so each case of TagRules exercises one rule. The "both"
// entry lists an unknown rule word between two known ones; its cases expect only the rule that
// fails to leave a record.
constexpr const char *kRuleKinds = R"(
rules
{
  top-level 1
  subpossibilities
  {
    kind { kind "value" type "string" }
    morvex-build { kind "value" type "float" }
    type { kind "value" type "string" }
    collate-meshes { kind "value" type "string" }
    pa { kind "value" type "string" }
    pb { kind "value" type "string" }
    ts { kind "value" type "string" validation { istracksidetype 1 } }
    cm { kind "value" type "string" validation { needcollatemeshes 1 } }
    pos { kind "value" type "string" validation { ispositive 1 } }
    nz { kind "value" type "string" validation { isnotzero 1 } }
    script { kind "value" type "string" validation { scriptfileexists 1 } }
    r01 { kind "value" type "string" validation { range { min "0" max "1" } } }
    rmin { kind "value" type "string" validation { range { min "0" } } }
    a3 { kind "value" type "string" validation { arraysize { size "3" } } }
    anosize { kind "value" type "string" validation { arraysize 1 } }
    pair { kind "value" type "string" validation { mustbepaired { 0 "pa" 1 "pb" } } }
    initial-count { kind "value" type "string" validation { mustbepaired { 0 "pa" 1 "pb" } } }
    both { kind "value" type "string" validation { ispositive 1 nosuchrule 1 isnotzero 1 } }
    lt { kind "value" type "string" validation { mustbeinlightcontainer 1 } }
    own { kind "value" type "string" validation { mustbeownparent 1 } }
    mt { kind "container" container-type0 "mtkind" }
    lights { kind "container" container-type0 "lightskind" }
    u { kind "container" container-type0 "ukind" }
    tex { kind "container" container-type0 "texkind" }
  }
}
)";

// Container kinds used by the "rules" entries. mtkind holds mkind, so the rules on "lt" and "own"
// run two levels below the top. ukind and texkind carry a rule on the container itself, not on a
// tag.
constexpr const char *kRuleContainers = R"(
mtkind
{
  top-level 0
  subpossibilities
  {
    m0 { kind "container" container-type0 "mkind" }
    mt { kind "value" type "string" validation { notownparent 1 } }
    other { kind "value" type "string" validation { notownparent 1 } }
  }
}
mkind
{
  top-level 0
  subpossibilities
  {
    lt { kind "value" type "string" validation { mustbeinlightcontainer 1 } }
    own { kind "value" type "string" validation { mustbeownparent 1 } }
  }
}
lightskind
{
  top-level 0
  subpossibilities
  {
    0 { kind "container" container-type0 "lightkind" }
    2 { kind "container" container-type0 "lightkind" }
  }
}
lightkind { top-level 0 subpossibilities { x { kind "value" type "float" } } }
ukind
{
  top-level 0
  validation { uniquenames 1 }
  subpossibilities { box { kind "container" container-type0 "lightkind" } kuid { kind "value" type "kuid" } }
}
texkind
{
  top-level 0
  validation { hasvalidtexturefile 1 }
  subpossibilities
  {
    texture { kind "value" type "string" }
    asset-filename { kind "value" type "string" }
    other { kind "value" type "string" }
  }
}
)";

// Builds a data manager whose schema is the fixture's schema plus the two tables above, and an
// asset folder that the script and texture rules resolve names against.
class RulesTest : public tetlibtest::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The manager is destroyed and created again after the schema files are extended, so the
        // loaded schema includes the appended rule entries.
        ZUDLib::DataManager::Destroy();
        // The files are opened with ios::app, so the fixture's own entries stay and the rule
        // entries are added after them.
        std::ofstream(schema_ + "kind.txt", std::ios::app) << Expand(kRuleKinds);
        std::ofstream(schema_ + "container.txt", std::ios::app) << Expand(kRuleContainers);
        ASSERT_TRUE(ZUDLib::DataManager::Create(schema_.c_str()));
        dm_ = ZUDLib::DataManager::Instance();
        dm_->EnsureSchemaLoaded();
        asset_ = tmp_.Path() + "/asset";
        // The "sub" folder lets the cases check lookups through a relative path and a backslash
        // separator.
        std::filesystem::create_directories(asset_ + "/sub");
        // An empty library name marks the asset as loose, so its script and texture files are
        // actually looked for in asset_.
        dm_->SetAssetPath(asset_.c_str(), "");
    }

    // Loads and exports config (a "rules" configuration of build 3.1 unless
    // it names its own build) and runs the top container's deferred checks;
    // records the outcome and the records.
    bool Run(ACSChunkRef config, Lines &records) {
        // Clearing the handler first means the returned records come only from this run.
        eh_->Clear();
        ZUDLib::Container container;
        container.Load(config);
        ACSChunkRef out;
        bool ok = container.Export(out);
        // The deferred checks run even when the export has already failed, so their records are
        // always collected; either step failing makes the result false.
        if (!container.RunDeferredChecks()) ok = false;
        records = Records(&container);
        return ok;
    }
    // Puts the kind and build first, so the top container binds to the "rules" entry. For example,
    // Config("pos \"1\"") parses `kind "rules" morvex-build 3.1 pos "1"`.
    static ACSChunkRef Config(const std::string &tags, const char *build = "3.1") {
        return ParseConfig(Expand(std::string("kind \"rules\" morvex-build ") + build + " " + tags));
    }

    std::string asset_;
};

// Tokens split on commas, and on spaces only when there is no comma. An empty or unreadable token
// becomes 0: "1,,2" gives 1 0 2, and " 1 " gives 0 1 0 because of its outer spaces. Spaces around
// a comma are dropped, so "1 , 2" gives 1 2.
TEST(NumberLists, SeparatorsAndEmptyTokens) {
    const struct {
        const char *text;
        std::vector<float> numbers;
    } cases[] = {
        {"", {0}},          {"1", {1}},          {"1,2", {1, 2}}, {"1, 2, 3", {1, 2, 3}}, {"1,,2", {1, 0, 2}},
        {" 1 ", {0, 1, 0}}, {"1 2", {1, 2}},     {"1 , 2", {1, 2}}, {"1, ,2", {1, 0, 2}}, {"x", {0}},
    };
    for (const auto &c : cases) EXPECT_EQ(ZUDLib::ParseNumberList(c.text), c.numbers) << '"' << c.text << '"';
    // NaN is checked on its own because NaN never compares equal, so the vector comparison above
    // could not match it.
    const std::vector<float> nan = ZUDLib::ParseNumberList("nan");
    ASSERT_EQ(nan.size(), 1u);
    EXPECT_TRUE(std::isnan(nan[0]));
}

TEST_F(RulesTest, TagRules) {
    // The script is upper-case and has a different extension in "sub", so "sub/t" passes only if
    // the lookup ignores case and accepts that extension. The file at the temporary root lies
    // outside the asset folder, so "../outside" must not find it.
    tetlibtest::WriteFile(asset_ + "/s.gs", "x");
    tetlibtest::WriteFile(asset_ + "/sub/T.GSE", "x");
    tetlibtest::WriteFile(tmp_.Path() + "/outside.gs", "x");
    const struct {
        const char *tags;
        bool ok;
        Lines records;
    } cases[] = {
        {"ts \"x\" type \"trackside\"", true, {}},
        {"ts \"x\" type \"road\"", false, {"153|type|trackside|ts E t:type"}},
        {"ts \"x\"", false, {"154|ts|type|trackside E t:ts"}},
        {"cm \"x\" collate-meshes \"1\"", true, {}},
        {"cm \"x\"", false, {"155|cm|collate-meshes| E t:cm"}},
        {"pos \"0, 1.5\"", true, {}},
        {"pos \"1,-2\"", false, {"156|pos|| E t:pos"}},
        {"pos \"\"", false, {"96|pos|rules| W t:pos"}},
        {"pos \"nan\"", false, {"206|pos|nan| E t:pos"}},
        {"pos \"inf\"", false, {"206|pos|inf| E t:pos"}},
        {"nz \"1, 2\"", true, {}},
        {"nz \"1,,2\"", false, {"157|nz|| E t:nz"}},
        {"nz \"-1 3\"", true, {}},
        {"nz \"nan\"", false, {"206|nz|nan| E t:nz"}},
        {"r01 \"0,1\"", true, {}},
        {"r01 \"0, 1\"", true, {}},
        {"r01 \"1.5\"", false, {"158|r01|0|1 E t:r01"}},
        {"r01 \"2 3\"", false, {"158|r01|0|1 E t:r01"}},
        {"r01 \"-inf\"", false, {"206|r01|-inf| E t:r01"}},
        {"rmin \"0\"", true, {}},
        {"rmin \"0.5\"", false, {"158|rmin|0|0 E t:rmin"}},
        {"a3 \"1,2,3\"", true, {}},
        {"a3 \"1, 2, 3\"", true, {}},
        {"a3 \"1, 2\"", false, {"198|a3|3|2 E t:a3"}},
        {"anosize \"1\"", false, {}},
        {"pair \"x\" pa \"1\" pb \"2\"", true, {}},
        {"pair \"x\" pa \"1\"", false, {"164|pa|pb| E t:pair"}},
        {"pair \"x\" pb \"1\"", false, {"164|pb|pa| E t:pair"}},
        {"pair \"x\"", false, {"164|pb|pa| E t:pair", "164|pa|pb| E t:pair"}},
        {"initial-count \"0\"", true, {}},
        {"initial-count \"1\"", false, {"164|pb|pa| E t:initial-count", "164|pa|pb| E t:initial-count"}},
        {"both \"0\"", false, {"157|both|| E t:both"}},
        {"both \"-1\"", false, {"156|both|| E t:both"}},
        {"script \"s\"", true, {}},
        {"script \"sub/t\"", true, {}},
        {"script \"sub\\t\"", true, {}},
        {"script \"/anything\"", true, {}},
        {"script \"none\"", false, {"197|none|| E t:script"}},
        {"script \"../outside\"", false, {"197|../outside|| E t:script"}},
        {"lt \"1\"", false, {"163||| E t:lt"}},
        {"own \"a.att\"", false, {}},
    };
    // Each case builds a fresh configuration. The tags text is streamed after each expectation so
    // a failure names its case.
    for (const auto &c : cases) {
        Lines records;
        EXPECT_EQ(Run(Config(c.tags), records), c.ok) << c.tags;
        EXPECT_EQ(records, c.records) << c.tags;
    }
}

// Build 2.89 is the first build that counts elements. "1 2" has two elements against the three
// required, so the check fails and records "3|2".
TEST_F(RulesTest, ElementCountsBeforeBuild289PassUnchecked) {
    ZUDLib::Tag tag(0, nullptr, Vok::PString("a3"));
    tag.SetValue(Vok::PString("1 2"));
    dm_->SetBuildNumber(2.89f);
    EXPECT_FALSE(ZUDLib::CheckElementCount(&tag, 3));
    EXPECT_EQ(Records(), (Lines{"198|a3|3|2 E ?"})); // a tag of no container
    // Below 2.89 the same short value passes.
    dm_->SetBuildNumber(2.8f);
    EXPECT_TRUE(ZUDLib::CheckElementCount(&tag, 3));
    // An empty value still fails below 2.89, so only the count comparison is skipped there, not
    // the check as a whole.
    tag.SetValue(Vok::PString(""));
    EXPECT_FALSE(ZUDLib::CheckElementCount(&tag, 3));
}

// The rules on "lt", "own" and "mt" run on tags inside nested containers and look outward from
// them.
TEST_F(RulesTest, RulesTwoLevelsDown) {
    const struct {
        const char *tags;
        bool ok;
        Lines records;
    } cases[] = {
        {"mt { m0 { lt \"0, 2\" } } lights { 0 { x 1 } 2 { x 1 } }", true, {}},
        {"mt { m0 { lt \"0,1,,3\" } } lights { 0 { x 1 } 2 { x 1 } }", false,
         {"162|1|| E t:lt", "162|3|| E t:lt"}},
        {"mt { m0 { lt \"2\" } }", false, {"163||| E t:lt"}},
        // No mesh is loaded for checks in this build: said, never passed.
        {"mt { m0 { own \"a.att\" } }", false, {"205|a.att|| W t:own"}},
        {"mt { mt \"x\" other \"y\" }", false, {"160||| E t:mt"}},
    };
    for (const auto &c : cases) {
        Lines records;
        EXPECT_EQ(Run(Config(c.tags), records), c.ok) << c.tags;
        EXPECT_EQ(records, c.records) << c.tags;
    }
}

// The unique-name rule belongs to the container kind, so it runs on the container's children
// rather than on a single tag.
TEST_F(RulesTest, UniqueNames) {
    ACSChunkRef config = Config("u { box { x 1 } kuid <kuid:7:1> }");
    ACSChunkRef u = config.GetContainer("u");
    const ACSChunkRef box = u.GetContainer("box");
    // The same box chunk is appended twice more, and the kuid child at index 1 once more, giving
    // three boxes and two kuids. Only the repeats are recorded, not the first of each name.
    u->AddChild(Vok::PString("box"), box);
    u->AddChild(Vok::PString("box"), box);
    u->AddChild(Vok::PString("kuid"), u.GetChildAt(1));
    Lines records;
    EXPECT_FALSE(Run(config, records));
    // The second and the third box once each, the second kuid once.
    EXPECT_EQ(records, (Lines{"149|box|u| E c:box", "149|box|u| E c:box", "149|kuid|u| E t:kuid"}));
    // The same configuration without the added children passes and overwrites the records with
    // none.
    EXPECT_TRUE(Run(Config("u { box { x 1 } kuid <kuid:7:1> }"), records));
    EXPECT_EQ(records, Lines{});
}

// An asset read through its archive's mount has its script and texture
// looked for inside the archive; only an archive that stands beside the
// content root but is read through no mount passes both rules unchecked.
// An asset that lies in an archive has its script and texture passed
// without a look, whichever library holds it and however it is reached:
// through a mount named as its library ("base"), through a mount named
// otherwise ("builtin/1" mounts as "builtin-1"), or by a library whose
// archive stands at <root>/<library>.vka. Only a loose asset is checked.
TEST_F(RulesTest, ScriptsAndTexturesOfAnArchivedAssetPassUnchecked) {
    // Two archives, one beside the root's "lib" folder and one inside it, each hold thing/s.gs.
    // Neither holds "none" or a texture, so passing the "none" cases shows the lookup was skipped.
    const std::string root = tmp_.Path() + "/root";
    std::filesystem::create_directories(root + "/lib");
    const std::string archive = root + "/lib.vka";
    const std::string below = root + "/lib/1.vka";
    for (const std::string &path : {archive, below}) {
        // "packing" is a temporary mount used only to write into the archive, and it is dropped
        // again after each write.
        ASSERT_TRUE(Vok::File::Subst("packing", path.c_str(), true));
        Vok::File f;
        ASSERT_TRUE(f.Open("packing:thing/s.gs", 257).Succeeded());
        ASSERT_EQ(f.Write("x", 1, 1), 1u);
        f.Close();
        Vok::File::Subst("packing", nullptr);
    }
    // The content root has to be set before the libraries are resolved, because the third way
    // finds its archive only as <root>/lib.vka.
    SetContentRootPath(root.c_str());
    const char *const tags[] = {"script \"s\"", "script \"none\"", "tex { texture \"none.tga\" }"};
    const struct {
        const char *mount;
        const std::string *archive;
        const char *library;
    } ways[] = {
        {"lib", &archive, "lib"},
        {"lib-1", &below, "lib-1"},
        {nullptr, nullptr, "lib"},
    };
    // Each way sets a mount (where it has one), points the asset into its library, runs every tag,
    // and then restores the loose asset and removes the mount. This keeps one way from leaking
    // into the next.
    for (const auto &way : ways) {
        if (way.mount) {
            ASSERT_TRUE(Vok::File::Subst(way.mount, way.archive->c_str()));
        }
        dm_->SetAssetPath("thing", way.library);
        for (const char *t : tags) {
            Lines records;
            EXPECT_TRUE(Run(Config(t), records)) << t << " in " << way.library;
            EXPECT_EQ(records, Lines{}) << t << " in " << way.library;
        }
        dm_->SetAssetPath(asset_.c_str(), "");
        if (way.mount) Vok::File::Subst(way.mount, nullptr);
    }
    // A loose asset below the root is looked for.
    dm_->SetAssetPath("thing", "loose");
    Lines records;
    EXPECT_FALSE(Run(Config("script \"none\""), records));
    EXPECT_EQ(records, Lines{"197|none|| E t:script"});
    dm_->SetAssetPath(asset_.c_str(), "");
    // Clearing the root leaves the fixture as later tests expect it.
    SetContentRootPath("");
}

TEST_F(RulesTest, TextureFiles) {
    // "body.tga" and "sub/skin.bmp" pass because the lookup tries the name with a ".texture"
    // extension and ignores case. The file at the temporary root must not satisfy
    // "../outside.tga".
    tetlibtest::WriteFile(asset_ + "/body.texture", "x");
    tetlibtest::WriteFile(asset_ + "/sub/Skin.Texture", "x");
    tetlibtest::WriteFile(tmp_.Path() + "/outside.texture", "x");
    const struct {
        const char *tags;
        bool ok;
        Lines records;
    } cases[] = {
        {"tex { texture \"body.tga\" }", true, {}},
        {"tex { asset-filename \"sub/skin.bmp\" }", true, {}},
        {"tex { texture \"none.tga\" asset-filename \"body\" }", false, {"203|none.tga|| E t:texture"}},
        {"tex { texture \"../outside.tga\" }", false, {"203|../outside.tga|| E t:texture"}},
        {"tex { other \"x\" }", false, {"204||| E -"}},
    };
    for (const auto &c : cases) {
        Lines records;
        EXPECT_EQ(Run(Config(c.tags), records), c.ok) << c.tags;
        EXPECT_EQ(records, c.records) << c.tags;
    }
}

} // namespace

namespace {

// Without a database answer every reference is unknown (166); a NULL KUID
// is 165; a reference in an obsolete table is not looked up at all.
TEST_F(RulesTest, KUIDReferences) {
    // CheckKUIDReference returns true in every case, so the result lies only in the warnings it
    // leaves.
    const struct {
        const char *container;
        const char *value;
        Lines records;
    } cases[] = {
        {"obsolete-table", "nonsense", {}},
        {"obsolete-table", "<kuid:7:1>", {}},
        {"kuid-table", "", {"165|0|| W ?"}},
        {"kuid-table", "<kuid:7:1>", {"166|<kuid:7:1>|| W ?"}},
        {"kuid-table", "<kuid2:7:1:2>", {"166|<kuid2:7:1:2>|| W ?"}},
    };
    for (const auto &c : cases) {
        eh_->Clear();
        // The container's kind is always "kuid-table"; only its name changes, and the name
        // "obsolete-table" alone is what skips the lookup.
        ZUDLib::Container box(Vok::PString(c.container), nullptr, Vok::PString("kuid-table"), 0, ACSChunkRef(), Vok::PString());
        ZUDLib::Tag tag(0, &box, Vok::PString("0"));
        tag.SetValue(Vok::PString(c.value));
        EXPECT_TRUE(ZUDLib::CheckKUIDReference(&tag)) << c.container << " " << c.value;
        EXPECT_EQ(Records(), c.records) << c.container << " " << c.value;
    }
}

} // namespace

// Every sequence runs on a fresh tag and ends with a read, so each case checks the reference count
// both before and after the value turns into text.
TEST(TagValue, FromAChunkOrAsTextInEveryOrder) {
    // The value is the configuration tag's text until something else is
    // set; the tag keeps the chunk alive only while it stands for the value,
    // and a tag dropped unread releases it.
    ACSChunkRef config = TDBContainerTag::Create();
    config.SetString(Vok::PString("a"), "first");
    config.SetString(Vok::PString("b"), "second");
    const ACSChunkRef a = config.GetChild(Vok::PString("a"));
    const ACSChunkRef b = config.GetChild(Vok::PString("b"));
    // The configuration already holds references to "a", so counts are compared against this
    // starting value, not against zero.
    const int32_t held = a->ReferenceCount();
    enum Step { FromA, FromB, SetText, SetNull, Read };
    const struct {
        std::vector<Step> steps;
        const char *value; // null: the null text
        // For example, FromA then FromB leaves 0, because taking b's value releases a.
        int32_t aHeld;     // references the tag adds to a at the end
    } cases[] = {
        {{}, nullptr, 0},
        {{FromA}, "first", 1},
        {{FromA, Read}, "first", 0},
        {{FromA, FromB}, "second", 0},
        {{FromA, SetText}, "text", 0},
        {{SetText, FromA}, "first", 1},
        {{FromA, SetNull}, nullptr, 0},
        {{FromA, Read, FromB, Read, SetText, FromA}, "first", 1},
    };
    for (const auto &c : cases) {
        {
            // The tag lives in an inner block, so its destructor runs before the checks at the end
            // of the loop.
            ZUDLib::Tag tag(0, nullptr, Vok::PString("t"));
            for (const Step s : c.steps) {
                switch (s) {
                case FromA: tag.SetValueFromChunk(a); break;
                case FromB: tag.SetValueFromChunk(b); break;
                case SetText: tag.SetValue(Vok::PString("text")); break;
                case SetNull: tag.SetValue(Vok::PString()); break;
                case Read: (void)tag.GetValue(); break;
                }
            }
            // This is checked before the final read, while a tag that has not been read may still
            // hold a.
            EXPECT_EQ(a->ReferenceCount(), held + c.aHeld) << c.steps.size();
            const char *value = tag.GetValue();
            if (c.value)
                EXPECT_STREQ(value, c.value);
            else
                EXPECT_EQ(value, nullptr);
            EXPECT_EQ(a->ReferenceCount(), held) << "read: the text stands for the value now";
        }
        // "b" is compared with a's starting count because both children were made the same way,
        // through SetString on the same configuration.
        EXPECT_EQ(a->ReferenceCount(), held);
        EXPECT_EQ(b->ReferenceCount(), held);
    }
}

