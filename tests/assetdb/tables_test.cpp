// The fixed tables of the asset database, and the list and pattern
// operations over them.
#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/KeywordUtils.h"
#include "kelvaro/assetdb/StaticTables.h"

#include <gtest/gtest.h>

#include <string>

using namespace AssetTables;

namespace {

// A null text reads as "", so results compare with string literals and print in failure messages.
std::string S(const Vok::String &s) {
    const char *p = s;
    return p ? p : "";
}
// A PString without a node reads as "".
std::string S(const Vok::PString &s) { return s.GetNode() ? static_cast<const char *>(s) : ""; }

// The counts include each table's closing record.
TEST(StaticTables, CountsAndTerminators) {
    EXPECT_EQ(sizeof(kRegions) / sizeof(kRegions[0]), 264u);
    EXPECT_EQ(sizeof(kCategories) / sizeof(kCategories[0]), 36u);
    EXPECT_EQ(sizeof(kKinds) / sizeof(kKinds[0]), 54u);
    EXPECT_EQ(sizeof(kLegacyKindCodes) / sizeof(kLegacyKindCodes[0]), 163u);
    EXPECT_EQ(sizeof(kCategoryTypes) / sizeof(kCategoryTypes[0]), 26u);
    // The last records end their tables.
    EXPECT_STREQ(kKinds[53].kind, "");
    EXPECT_EQ(kLegacyKindCodes[162].code, nullptr);
    EXPECT_STREQ(kCategoryTypes[25].pattern, "");
    EXPECT_STREQ(kCategoryTypes[25].type, "misc");
    EXPECT_EQ(kCategoryTypes[25].priority, -1);
    // Spot checks at both ends of each table.
    EXPECT_EQ(kRegions[0].code, 0x20204144u); // AD
    EXPECT_STREQ(kRegions[0].name, "Andorra");
    EXPECT_EQ(kRegions[263].code, RegionCode('E', 'S'));
    EXPECT_STREQ(kRegions[263].name, "ESP");
    EXPECT_STREQ(kRegions[244].name, "Generic");
    EXPECT_STREQ(kCategories[31].codes, "TR;CMP;ESPC");
    EXPECT_STREQ(kKinds[1].legacyWords, "road;tunnels");
    EXPECT_STREQ(kLegacyKindCodes[0].codes, "TR;TV;LOC;ELEC");
    EXPECT_STREQ(kLegacyKindCodes[161].kind, "pigmora-skin");
}

// kConfigWords and ConfigWordName must agree index by index.
TEST(StaticTables, TheTwentyEightConfigurationWords) {
    const char *expected[] = {
        "category-class", "category-region-0", "origin", "mesh-table", "class", "scriptclass", "region",
        "kuid-table", "type", "istrack", "isroad", "isfreeway", "trackside", "product-type", "category-era",
        "category-keyword", "company", "privileges", "permit-commit", "permit-edit", "permit-listing", "engine",
        "traincar", "tender", "mojunction", "speedboard", "signal", "custom-category-list"};
    // ASSERT stops the test before the loop could read past expected when kConfigWordCount
    // changes.
    ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), size_t(kConfigWordCount));
    for (int i = 0; i < kConfigWordCount; ++i) {
        EXPECT_STREQ(kConfigWords[i], expected[i]);
        EXPECT_STREQ(static_cast<const char *>(ConfigWordName(i)), expected[i]);
        EXPECT_TRUE(ConfigWordName(i) == Vok::PString(expected[i])); // one pooled node
    }
}

// Full names, lowercase aliases and underscore names map to their codes. "USX" is kept whole
// because its first two characters are a code. Unknown or empty text gives "".
TEST(StaticTables, RegionLookups) {
    struct Case {
        const char *text;
        const char *pattern;
    };
    const Case cases[] = {
        {"United States", "US"}, {"usa", "US"},       {"Generic", "00"},
        {"US", "US"},            {"USX", "USX"},      {"Swiss_Alps", "CH"},      {"Atlantis", ""},
        {"", ""},                {"britain", "UK"},   {"GB", "GB"},
    };
    for (const Case &c : cases) EXPECT_EQ(S(RegionPatternFromText(c.text)), c.pattern) << c.text;
    EXPECT_TRUE(IsRegionCode("US"));
    // Only a known two-character code passes: "USA" is too long and "XQ" is not in the table.
    EXPECT_FALSE(IsRegionCode("USA"));
    EXPECT_FALSE(IsRegionCode("XQ"));
    // An unknown name gives 0.
    EXPECT_EQ(RegionCodeForName("nowhere"), 0u);
    // The country row and its aliases share the code.
    for (const char *name : {"United States", "USA", "THIRD_PARTY_USA"})
        EXPECT_EQ(RegionCodeForName(name), RegionCode('U', 'S')) << name;
    // A search text whose first two characters are a code is taken as it
    // stands ("TH" is Thailand's).
    EXPECT_EQ(S(RegionPatternFromText("THIRD_PARTY_USA")), "THIRD_PARTY_USA");
}

// The kind of the first matching record in kKinds wins, so table order decides ties. No match, or
// empty text, gives "".
TEST(StaticTables, KindsAreSearchedInOrder) {
    EXPECT_STREQ(KindFromCategories("SPLN;TUN"), "bridge");
    EXPECT_STREQ(KindFromCategories("TR;TV;LOCO"), "traincar");
    EXPECT_STREQ(KindFromCategories("TO;?WX"), "scenery"); // record 18 (TO) before mojunction
    EXPECT_STREQ(KindFromCategories("ZZ"), "");
    EXPECT_STREQ(KindFromCategories(""), "");
}

// The highest priority wins, and among equal priorities the earlier record wins. The closing
// record's priority of -1 makes it the fallback.
TEST(StaticTables, CategoryTypeTakesTheHighestPriority) {
    EXPECT_STREQ(CategoryTypeFromCategories("TX;ENV"), "textureenv");
    EXPECT_STREQ(CategoryTypeFromCategories("TX"), "texturenonenv");
    EXPECT_STREQ(CategoryTypeFromCategories("TR;TV;LOCO"), "train");
    // The empty pattern of the last record matches every text.
    EXPECT_STREQ(CategoryTypeFromCategories("QQ"), "misc");
    EXPECT_STREQ(CategoryTypeFromCategories("BD;TO"), "building"); // equal priority: the earlier record
}

// The first record whose code matches without regard to case wins. A null or empty kind matches
// any record, and so does a record without a kind. No match gives "".
TEST(StaticTables, LegacyTypeToCategory) {
    struct Case {
        const char *kind;
        const char *code;
        const char *codes;
    };
    const Case cases[] = {
        {"traincar", "AS", "TR;TV;TDR"},   // the first of the two AS records
        {"TRAINCAR", "as", "TR;TV;TDR"},   // case does not matter
        {"scenery", "BR", "BD;RRD"},       // first BR record
        {"", "BR", "BD;RRD"},              // an empty kind matches any record
        {nullptr, "TR", "TK;RLS"},         // track TR comes first
        {"bridge", "TR", "TK;RLS"},
        {"anything", "FT", "FL;SCEN"},     // a record without kind matches any kind
        {"traincar", "FT", "FL;SCEN"},
        {"scenery", "AS", ""},             // kind differs
        {"traincar", "QQ", ""},
        {"traincar", "", ""},
    };
    // Asked again, in both orders (more pairs than the thread keeps
    // answers for): the answers stay the table's.
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < std::size(cases); ++i) {
            // Rounds 0 and 2 run forward and round 1 backward, so each pair is asked again after
            // different pairs came before it.
            const Case &c = cases[round == 1 ? std::size(cases) - 1 - i : i];
            EXPECT_STREQ(LegacyTypeToCategory(c.kind, c.code), c.codes)
                << (c.kind ? c.kind : "(null)") << " " << c.code << " round " << round;
        }
}

// From the cases: '|' separates alternatives, ';' tokens must all be present in any order, and '-'
// requires a token's absence. Tokens match whole and with case. Empty tokens are skipped, and an
// empty pattern or empty alternative matches. In the data only the part before the first '|'
// counts, as "Y" on "X;Y|Z" and "X" on "A;B|X" show.
TEST(MatchCategoryList, Patterns) {
    struct Case {
        const char *pattern;
        const char *data;
        bool match;
    };
    const Case cases[] = {
        {"X;Y|Z", "X;Y", true},   {"X;Y|Z", "Z", true},     {"X;Y|Z", "X", false},
        {"-Z", "X", true},        {"-Z", "Z", false},       {"", "X", true},
        {"X", "", false},         {"-X", "", false},        {"TK;BRG", "TK;BRG;X", true},
        {"TK;BRG", "TK", false},  {"X;;Y", "Y;X", true},    {"X", "XY", false},
        {"XY", "X", false},       {"x", "X", false},        {"X", "A;B|X", false},
        {"A|", "B", true},        {"A||B", "B", true},      {"X;-Y", "X;Y", false},
        {"X;-Y", "X;Z", true},    {"Y", "X;Y|Z", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MatchCategoryList(c.pattern, c.data), c.match) << "'" << c.pattern << "' on '" << c.data << "'";
    // A null pattern matches anything, but null data matches nothing.
    EXPECT_TRUE(MatchCategoryList(nullptr, "X"));
    EXPECT_FALSE(MatchCategoryList("X", nullptr));
}

TEST(ListUtilities, ContainsTokensAndAppendListToken) {
    // Each pattern token must begin some data token ("loc" begins "locomotive"), with case, and
    // '|' gives alternatives. A pattern with no tokens is true.
    EXPECT_TRUE(ContainsTokens("loc;ste", "steam;locomotive"));
    EXPECT_FALSE(ContainsTokens("loc;diesel", "steam;locomotive"));
    EXPECT_TRUE(ContainsTokens("diesel|steam", "steam;locomotive"));
    EXPECT_TRUE(ContainsTokens("", "x"));
    EXPECT_TRUE(ContainsTokens(";;", "x"));
    EXPECT_FALSE(ContainsTokens("Steam", "steam"));

    Vok::String list;
    // Only the text before the first ';' or '|' is appended, joined with ';'. "AB;CD", "|x" and
    // "EF|GH" therefore give "AB;EF".
    AppendListToken("AB;CD", list);
    AppendListToken("|x", list); // an empty token adds nothing
    AppendListToken("EF|GH", list);
    EXPECT_EQ(S(list), "AB;EF");
    // The result is the text before the first ';' or '|', which may be empty.
    EXPECT_EQ(S(FirstListToken("abc|d")), "abc");
    EXPECT_EQ(S(FirstListToken(";x")), "");
}

// Capitals are lowered, and spaces, brackets, commas and quotes split tokens, joined by ';'.
// Leading spaces add nothing, but a trailing space leaves an empty last token ("steam " gives
// "steam;"), and text of only whitespace gives "".
TEST(ListUtilities, NormaliseKeywords) {
    struct Case {
        const char *text;
        const char *list;
    };
    const Case cases[] = {
        {"  Big (Red), 'Engine'|x", "big;red;engine;x"},
        {"steam ", "steam;"},
        {"", ""},
        {"\t\r\n", ""},
        {"A\"B", "a;b"},
        {"Gro\xc3\x9f", "gro\xc3\x9f"}, // bytes above 0x7F are kept
    };
    for (const Case &c : cases) EXPECT_EQ(S(NormaliseKeywords(c.text)), c.list) << c.text;
}

TEST(ListUtilities, Merges) {
    // The first list is kept as it stands, duplicates included. Tokens of the second that are
    // missing are appended once each and empty ones are skipped, so "a;a;b" with "b;c;a;c" gives
    // "a;a;b;c".
    EXPECT_EQ(S(AppendMissingTokens("x;y", "y;;z;x")), "x;y;z");
    EXPECT_EQ(S(AppendMissingTokens("", "a;a")), "a");
    EXPECT_EQ(S(AppendMissingTokens("a", "")), "a");
    EXPECT_EQ(S(AppendMissingTokens("a;a;b", "b;c;a;c")), "a;a;b;c");
    // Lists longer than a short search: entries met early and late, in
    // either list, are still found.
    for (int inA : {3, 15, 16, 17, 40}) {
        std::string a, b, expected;
        for (int i = 0; i < inA; ++i) a += (a.empty() ? "" : ";") + std::to_string(i);
        expected = a;
        for (int i = 0; i < 60; i += 3) {
            b += (b.empty() ? "" : ";") + std::to_string(i) + ";" + std::to_string(i);
            if (i >= inA) expected += (expected.empty() ? "" : ";") + std::to_string(i);
        }
        b += ";0;" + std::to_string(inA - 1) + ";57";
        EXPECT_EQ(S(AppendMissingTokens(a.c_str(), b.c_str())), expected) << inA;
    }
    // Tokens of the second list are compared and appended with '#' before them, so "a" meets "#a"
    // and only "#b" is added.
    EXPECT_EQ(S(AppendMissingHashTokens("#a", "a;b")), "#a;#b");
    Vok::String out("k");
    // Tokens of the first list missing from the second are appended to out, empty ones skipped.
    CollectMissingTokens("a;b;;c", "b", out);
    EXPECT_EQ(S(out), "k;a;c");
}

// The legacy words pick among a kind's codes: ";locomotive" gives "TR;TV;LOCO", and empty or null
// gives "TR;TV". An unknown kind or a PString without a node gives "".
TEST(ListUtilities, CategoryForKind) {
    const Vok::PString traincar("traincar"), bridge("bridge"), nothing("no-such-kind"), none;
    const struct {
        const Vok::PString &kind;
        const char *legacy;
        const char *codes;
    } cases[] = {
        {traincar, ";locomotive", "TR;TV;LOCO"}, {traincar, ";tender", "TR;TV;TEND"}, {traincar, "", "TR;TV"},
        {traincar, nullptr, "TR;TV"},            {bridge, "road;tunnels", "SPLN;TUN"}, {bridge, "road", "SPLN;BRG"},
        {nothing, "x", ""},                      {none, "x", ""},                      {bridge, "tunnels", "TK;TUN"},
        {traincar, ";rollingstock", "TR;TV;ROLL"},
    };
    // Asked again, in both orders (more pairs than the thread keeps
    // answers for), and by the kind's text: the answers stay the table's.
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < std::size(cases); ++i) {
            const auto &c = cases[round == 1 ? std::size(cases) - 1 - i : i];
            EXPECT_EQ(S(CategoryForKind(c.kind, c.legacy)), c.codes) << S(c.kind) << " " << (c.legacy ? c.legacy : "");
            // Asked by text, the kind must give the same answer. A PString without a node is asked
            // as "".
            EXPECT_EQ(S(CategoryForKindText(S(c.kind).c_str(), c.legacy)), c.codes) << S(c.kind);
        }
}

TEST(ListUtilities, CategoryTypeOfARecordAndResolvedLists) {
    // The record's categories go through the same priorities as CategoryTypeFromCategories.
    QADAssetRecord r;
    r.categories = "TX;ENV";
    EXPECT_EQ(S(GetCategoryTypeText(r)), "textureenv");

    ClearTables();
    const KUID a(5, 1, 0), b(5, 2, 0), c(5, 3, 0);
    // With a resolving to b, the list becomes b then c. The unresolved KUID is kept, and order is
    // kept.
    ASSERT_TRUE(GetDatabase().resolution.Add(a, b));
    KUIDList list;
    list.Add(a);
    list.Add(c);
    ResolveKUIDList(list);
    std::vector<KUID> got(list.begin(), list.end());
    EXPECT_EQ(got, (std::vector<KUID>{b, c}));
    // The resolution entry must not reach later tests.
    ClearTables();

    Vok::String empty, full("x");
    // False for a null pointer and for an empty string.
    EXPECT_FALSE(StringIsNotEmpty(nullptr));
    EXPECT_FALSE(StringIsNotEmpty(&empty));
    EXPECT_TRUE(StringIsNotEmpty(&full));
}

} // namespace
