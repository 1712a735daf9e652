// The schema folder we ship (install-data/ZUDData): every kind has a
// schema, a minimal configuration of each validates clean, every message
// entry the engine uses is there with the conversions its callers pass, and
// nothing in the schemas points at a kind, container type or source list
// that is not there.
#include "engine_fixture.h"

#include "kelvaro/assetdb/StaticTables.h"
#include "tetlib/Tag.h"
#include "tetlib/Upgrade.h"
#include "tetlib/ValidateAsset.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

namespace {

using Lines = std::vector<std::string>;

// Derives the shipped schema folder from the test-data path; the result always ends in a slash.
std::string ShippedFolder() {
    // MORVEX_TEST_DATA is <checkout>/tests/tetlib/data (which need not exist).
    const char *data = std::getenv("MORVEX_TEST_DATA");
    // Without MORVEX_TEST_DATA the relative default is used, so the path then depends on the
    // working directory.
    std::filesystem::path root(data ? data : "tests/tetlib/data");
    // Three parent steps climb from tests/tetlib/data to the checkout root; with the relative
    // default they run tests/tetlib, tests, then the empty path, so the result becomes
    // "install-data/ZUDData/".
    root = root.parent_path().parent_path().parent_path();
    return (root / "install-data" / "ZUDData").string() + "/";
}

// Each kind word is checked for a schema, a clean minimal configuration and known top-level tags;
// the last several are spellings that the configuration builder maps onto another kind word.
const char *const kKinds[] = {
    "fixedtrack", "bridge", "spline", "track", "groundbrush", "groundtexture", "map", "industry", "profile",
    "scenery", "mospeedboard", "mosignal", "mojunction", "mocrossing", "buildable", "turntable", "traincar",
    "consist", "water2", "environment", "engine", "steam-engine", "bogey", "interior", "pantograph", "hornsound",
    "enginesound", "region", "activity", "behavior", "drivercharacter", "drivercommand", "library", "servlet",
    "product", "product-category", "html-asset", "htmlasset", "pigmora-template", "mesh", "texture", "tracksound", "texture-group", "tunnel",
    "double-track", "chunky-track", "mesh-reducing-track", "obsolete-track", "scenery-trackside"};

class ShippedSchemas : public ::testing::Test {
protected:
    void SetUp() override {
        // Both singletons are destroyed before being created, so each test starts fresh whatever
        // an earlier test or a failed TearDown left behind; the error handler is created first.
        ZUDLib::DataManager::Destroy();
        ZUDLib::ErrorHandler::Destroy();
        ASSERT_TRUE(ZUDLib::ErrorHandler::Create());
        ASSERT_TRUE(ZUDLib::DataManager::Create(ShippedFolder().c_str())) << ShippedFolder();
        dm_ = ZUDLib::DataManager::Instance();
        // The schemas are loaded here, before any test body asks for entries, templates or
        // messages.
        dm_->EnsureSchemaLoaded();
    }
    void TearDown() override {
        ZUDLib::DataManager::Destroy();
        ZUDLib::ErrorHandler::Destroy();
    }
    ZUDLib::DataManager *dm_ = nullptr;
};

// The texture file is written because the texture kinds' configurations name "t.texture" and are
// expected to draw no error records.
TEST_F(ShippedSchemas, EveryKindHasASchemaAndItsMinimalConfigIsClean) {
    // Texture kinds name their texture file, which the asset folder holds.
    testutil::TempFolder asset;
    tetlibtest::WriteFile(asset.Path() + "/t.texture", "x");
    dm_->SetAssetPath(asset.Path().c_str(), "");
    for (const char *kind : kKinds) {
        ACSChunkRef schema = dm_->GetSchemaEntry(Vok::PString(kind));
        // The default of 0 makes a schema that lacks the top-level flag fail exactly as a missing
        // value would.
        EXPECT_EQ(schema.GetInt("top-level", 0), 1) << kind;
        // The lookup kind comes from the configuration's own kind word.
        std::string word = kind;
        std::string extra;
        // A tunnel is written as a bridge with height 1. The bridge-only rule below leaves this
        // tunnel's extra line unchanged because it tests the listed kind itself.
        if (word == "tunnel") word = "bridge", extra = "height 1\n";
        if (word == "double-track") word = "bridge";
        if (word == "bridge") extra += "";
        if (word == "chunky-track") word = "track", extra = "chunky_mesh \"m\"\n";
        if (word == "mesh-reducing-track") word = "track", extra = "unit_mesh \"m\"\n";
        if (word == "obsolete-track") word = "track";
        if (word == "scenery-trackside") word = "scenery", extra = "trackside 1\n";
        // Only the plain bridge kind gets height -1; double-track reaches here as word "bridge"
        // but with an empty extra line.
        if (word == "bridge" && std::string(kind) == "bridge") extra = "height -1\n";
        if (word == "texture" || word == "groundtexture") extra = "texture \"t.texture\"\n";
        // The substring test also matches "scenery-trackside" (it holds "-trackside"), so that
        // kind is written with build 2.8 like chunky-, mesh-reducing- and obsolete-track;
        // double-track is excluded and gets 3.1.
        const bool legacyTrack = std::string(kind).find("-track") != std::string::npos &&
                                 std::string(kind) != "double-track";
        const std::string text = "kuid <kuid:7:100>\nusername \"minimal\"\nkind \"" + word + "\"\nmorvex-build " +
                                 (legacyTrack ? "2.8" : "3.1") + "\n" + extra;
        ZUDLib::Container container;
        EXPECT_TRUE(container.Load(tetlibtest::ParseConfig(text))) << kind;
        // The name is compared with the listed kind, not with the word written, so the mapping
        // from configuration contents back to the kind is what is tested.
        EXPECT_STREQ(container.GetName(), kind);
        ACSChunkRef out;
        EXPECT_TRUE(container.Export(out)) << kind;
        // All three steps must succeed, and afterwards any error record at all fails the test for
        // this kind.
        EXPECT_TRUE(container.RunDeferredChecks()) << kind;
        // Legacy track kinds are of builds before 2.9: the upgrade leaves
        // them clean too.
        for (const auto &r : ZUDLib::ErrorHandler::Instance()->GetRecords())
            ADD_FAILURE() << kind << ": " << static_cast<const char *>(r.text);
        // The records are cleared so that each kind's failures name only that kind.
        ZUDLib::ErrorHandler::Instance()->Clear();
    }
}

TEST_F(ShippedSchemas, MessageEntriesExistWithTheirConversions) {
    // entry -> the conversions its callers fill, in order.
    const std::map<int, std::string> used = {
        {88, "s"},    {94, "sss"},  {95, "sss"},  {96, "ss"},   {97, "sss"},  {101, "ss"},  {102, "ss"},
        {103, "ss"},  {104, "sss"}, {107, "ss"},  {108, ""},    {109, "ss"},  {110, "s"},   {112, "s"},
        {113, "s"},   {114, "s"},   {115, ""},    {117, "ss"},  {118, "sss"}, {119, ""},    {122, "s"},
        {125, ""},    {126, ""},    {127, ""},    {131, "s"},   {132, "s"},   {133, "ss"},  {138, "s"},   {139, "s"},
        {140, "s"},   {141, "s"},   {142, "s"},   {143, "s"},   {144, "ss"},  {145, ""},    {149, "ss"},
        {153, "sss"}, {154, "sss"}, {155, "ss"},  {156, "s"},   {157, "s"},   {158, "sgg"}, {160, ""},
        {161, "ss"},  {162, "d"},   {163, ""},    {164, "ss"},  {165, "s"},   {166, "s"},   {167, "s"},
        {168, "s"},   {186, "s"},   {189, "s"},   {190, "s"},   {191, "s"},   {197, "s"},   {198, "sdd"},
        {200, "s"},   {201, "s"},   {202, "s"},   {203, "s"},   {204, ""},    {205, "s"},   {206, "ss"}};
    for (const auto &[entry, conversions] : used) {
        const char *text = dm_->GetMessage(entry);
        // ASSERT ends the test at the first message that is missing or empty, since its
        // conversions cannot be read.
        ASSERT_TRUE(text && *text) << entry;
        std::string found;
        // Each '%' is followed past any flags, width and precision characters, and the next
        // character is taken as the conversion; "%%" adds nothing. For example, "%-5s of %d%%"
        // gives "sd".
        for (const char *p = text; *p; ++p) {
            if (*p != '%') continue;
            ++p;
            while (*p && std::strchr("-+ #0123456789.", *p)) ++p;
            if (*p && *p != '%') found += *p;
            // Stops at a '%' that ends the text, so the loop's increment never steps past the
            // terminator.
            if (!*p) break;
        }
        EXPECT_EQ(found, conversions) << entry << ": " << text;
    }
}

TEST_F(ShippedSchemas, NothingDangles) {
    const ACSChunkRef &schemas = dm_->GetSchemaContainer();
    const int32_t count = schemas.ChildCount();
    // Checking for more than 40 entries guards against an empty or partly loaded folder passing
    // the walk with nothing to check.
    ASSERT_GT(count, 40);
    // A kind counts as known exactly when its schema entry is not null.
    auto known = [&](const char *kind) { return !dm_->GetSchemaEntry(Vok::PString(kind)).IsNull(); };
    std::function<void(const ACSChunkRef &, const std::string &)> walk = [&](const ACSChunkRef &c,
                                                                              const std::string &where) {
        for (int32_t i = 0; i < c.ChildCount(); ++i) {
            const std::string name = static_cast<const char *>(c.GetChildName(i));
            ACSChunkRef child = c.GetChildAt(i);
            // The walk recurses into nested containers and extends the reported path, so a failure
            // reads like "kind/sub/name".
            if (child->Type() == ACS_TYPE_CONTAINER) {
                walk(child, where + "/" + name);
                continue;
            }
            const char *value = c.GetString(c.GetChildName(i));
            // The rfind at position 0 is a prefix test, so "container-type" and every name that
            // begins with it must each name a known kind.
            if (name == "element-type" || name.rfind("container-type", 0) == 0) {
                EXPECT_TRUE(known(value)) << where << " " << name << " " << value;
            }
            if (name == "source") {
                // Each source must be a loaded template; "mesh-table" is the one name accepted
                // without one.
                EXPECT_TRUE(dm_->GetTemplate(value) || std::string(value) == "mesh-table") << where << " " << value;
            }
        }
    };
    for (int32_t i = 0; i < count; ++i) {
        const std::string kind = static_cast<const char *>(schemas.GetChildName(i));
        ACSChunkRef schema = schemas.GetChildAt(i);
        // Each child name under inherit is itself a kind and must have a schema.
        ACSChunkRef inherit = schema.GetContainer("inherit");
        for (int32_t j = 0; j < inherit.ChildCount(); ++j)
            EXPECT_TRUE(known(inherit.GetChildName(j))) << kind << " inherits " << inherit.GetChildName(j);
        walk(schema, kind);
    }
    // The category lists the category tags name.
    EXPECT_TRUE(dm_->TemplateHasWord("categories.txt", "TR"));
    EXPECT_TRUE(dm_->TemplateHasWord("categories.txt", "ZX"));
    EXPECT_TRUE(dm_->TemplateHasWord("regions.txt", "00"));
    EXPECT_TRUE(dm_->TemplateHasWord("eras.txt", "1800s"));
}

// Every rule the engine has is named by some schema, so each can report to
// a user.
TEST_F(ShippedSchemas, EveryRuleWordIsUsed) {
    std::set<std::string> used;
    std::function<void(const ACSChunkRef &)> walk = [&](const ACSChunkRef &c) {
        for (int32_t i = 0; i < c.ChildCount(); ++i) {
            ACSChunkRef child = c.GetChildAt(i);
            if (child->Type() != ACS_TYPE_CONTAINER) continue;
            // Names are gathered from every container named "validation" at any depth. The
            // recursion also continues into those containers.
            if (std::string(static_cast<const char *>(c.GetChildName(i))) == "validation")
                for (int32_t j = 0; j < child.ChildCount(); ++j)
                    used.insert(static_cast<const char *>(child.GetChildName(j)));
            walk(child);
        }
    };
    walk(dm_->GetSchemaContainer());
    // Every rule in both tables must appear in some schema's validation list; a rule that no
    // schema names fails here.
    for (const ZUDLib::RuleEntry &rule : ZUDLib::TagRuleTable()) EXPECT_TRUE(used.count(rule.name)) << rule.name;
    for (const ZUDLib::ContainerRuleEntry &rule : ZUDLib::ContainerRuleTable())
        EXPECT_TRUE(used.count(rule.name)) << rule.name;
}

// The category and region lists repeat the asset database's tables: every
// category code, every legacy two-letter code (the upgrade keeps a known
// one) and every region code is there.
TEST_F(ShippedSchemas, SourceListsHoldTheDatabaseCodes) {
    for (const AssetTables::Category &category : AssetTables::kCategories) {
        std::string codes = category.codes;
        for (size_t start = 0; start < codes.size();) {
            // find returns npos for the last token, and min clamps it to the string's size. With
            // "TR;ZX" the tokens are "TR" then "ZX", and start ends at 6, which stops the loop.
            const size_t end = std::min(codes.find(';', start), codes.size());
            const std::string token = codes.substr(start, end - start);
            // Empty tokens from ";;" or a trailing ';' are skipped rather than looked up.
            if (!token.empty()) {
                EXPECT_TRUE(dm_->TemplateHasWord("categories.txt", token.c_str())) << token;
            }
            start = end + 1;
        }
    }
    for (const AssetTables::LegacyKindCode &legacy : AssetTables::kLegacyKindCodes)
        if (legacy.code) {
            EXPECT_TRUE(dm_->TemplateHasWord("categories.txt", legacy.code)) << legacy.code;
        }
    for (const AssetTables::Region &region : AssetTables::kRegions) {
        const Vok::String code = AssetTables::RegionCodeText(region.code);
        EXPECT_TRUE(dm_->TemplateHasWord("regions.txt", code)) << static_cast<const char *>(code);
    }
}

// A configuration that keeps a legacy code as its category class draws no
// "not in the list" error.
TEST_F(ShippedSchemas, LegacyCategoryCodesPass) {
    // Only Load and Export run here, so only records from those two steps can fail a code.
    for (const char *code : {"AA", "AC", "XT", "ZB"}) {
        const std::string text = std::string("kuid <kuid:7:100>\nusername \"minimal\"\nkind \"scenery\"\n"
                                             "morvex-build 3.1\ncategory-class \"") + code + "\"\n";
        ZUDLib::Container container;
        EXPECT_TRUE(container.Load(tetlibtest::ParseConfig(text))) << code;
        ACSChunkRef out;
        EXPECT_TRUE(container.Export(out)) << code;
        for (const auto &r : ZUDLib::ErrorHandler::Instance()->GetRecords())
            ADD_FAILURE() << code << ": " << static_cast<const char *>(r.text);
        ZUDLib::ErrorHandler::Instance()->Clear();
    }
}

} // namespace

namespace {

// Every tag a shipped kind accepts at its top level, its own and inherited
// ones, is a known top-level name: else the upgrade of an old configuration
// would take it for loose words after a description and drop it.
TEST_F(ShippedSchemas, AcceptedTopLevelTagsAreKnownToTheUpgrade) {
    std::function<void(const ACSChunkRef &, const char *, int)> check = [&](const ACSChunkRef &schema,
                                                                           const char *kind, int depth) {
        // The depth cap stops an inherit cycle from recursing without end. In a void lambda,
        // ASSERT returns from only that call.
        ASSERT_LT(depth, 16) << kind;
        const ACSChunkRef subs = schema.GetContainer("subpossibilities");
        for (int32_t i = 0; i < subs.ChildCount(); ++i)
            EXPECT_TRUE(ZUDLib::IsTopLevelTagName(subs.GetChildName(i)))
                << kind << ": " << static_cast<const char *>(subs.GetChildName(i));
        const ACSChunkRef inherit = schema.GetContainer("inherit");
        for (int32_t i = 0; i < inherit.ChildCount(); ++i)
            check(dm_->GetSchemaEntry(inherit.GetChildName(i)), kind, depth + 1);
    };
    for (const char *kind : kKinds) check(dm_->GetSchemaEntry(Vok::PString(kind)), kind, 0);
}

// The stub ignores both arguments and always returns the same four mesh point names, two for road0
// and two for track0.
bool CrossingMesh(const char *, const char *, std::vector<std::string> &names) {
    names = {"a.road0a", "a.road0b", "a.track0a", "a.track0b"};
    return true;
}

// An upgraded crossing, its attached tracks built from the mesh's points,
// fits the shipped schema: nothing but what this build cannot check.
TEST_F(ShippedSchemas, AnUpgradedCrossingFitsTheSchema) {
    testutil::TempFolder asset;
    std::filesystem::create_directories(asset.Path() + "/c");
    // The two files exist so that the only records expected about them say this build cannot check
    // them.
    tetlibtest::WriteFile(asset.Path() + "/c/c.im", "x");
    tetlibtest::WriteFile(asset.Path() + "/c/anim.kin", "x");
    dm_->SetAssetPath(asset.Path().c_str(), "");
    // The reader is installed before Load and removed after the deferred checks, so no other test
    // sees the stub.
    ZUDLib::SetUpgradeMeshReader(CrossingMesh);
    const std::string text = "kuid <kuid:7:100>\nkind \"mocrossing\"\nmorvex-build 2.4\nasset-filename \"x\"\n"
                             "mode0 \"c\"\ntrack <kuid:7:1>\nroad <kuid:7:2>\n";
    ZUDLib::Container container;
    EXPECT_TRUE(container.Load(tetlibtest::ParseConfig(text)));
    ACSChunkRef out;
    container.Export(out);
    container.RunDeferredChecks();
    ZUDLib::SetUpgradeMeshReader(nullptr);
    // The return values of Export and the checks are not asserted; the upgrade must still have
    // produced a non-empty road0 entry under attached-track.
    EXPECT_FALSE(out.GetContainer("attached-track").GetContainer("road0").IsEmpty());
    Lines lines;
    for (const auto &r : ZUDLib::ErrorHandler::Instance()->GetRecords())
        lines.push_back(std::to_string(r.kind) + " " + static_cast<const char *>(r.text));
    // Comparing vectors checks the order as well as the text: exactly these four kind-2 records
    // and no others.
    EXPECT_EQ(lines, (Lines{"2 cannot check c/c.im in this build", "2 cannot check c/anim.kin in this build",
                            "2 <kuid:7:2> is not installed", "2 <kuid:7:1> is not installed"}));
}

} // namespace
