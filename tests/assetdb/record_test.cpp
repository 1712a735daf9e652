// The asset record (filling from a configuration, keywords, its stream
// form, locations and cached tests), the KUID remap table and the
// dependency table.
#include "common/temp_folder.h"
#include "contentdata/InterfaceText.h"
#include "contentdata/RootedPath.h"
#include "contentdata/Stream.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/DependencyTable.h"
#include "kelvaro/assetdb/KUIDRemapTable.h"
#include "kelvaro/assetdb/KeywordUtils.h"

#include "vokbase/BulkMemory.h"
#include "vokbase/File.h"
#include "vokstore/ResourceSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

namespace {

// Checks how an asset record is filled from a configuration chunk, how it builds its keyword list,
// how it writes and reads its stream form across versions, how it cleans stored locations, how it
// sizes its files and how it caches its database tests. It also checks the KUID remap table, and
// the dependency table with its link sets. Small helpers turn texts into std::string, build
// configuration chunks, compare records field by field and dump buffers to bytes. Most tests run a
// table of cases through the same steps. Tests that touch the global database use a fixture that
// clears the tables and the dependency collector before and after each test, and location tests
// set the content root and reset it to empty at the end.
std::string S(const Vok::String &s) {
    // A text with no buffer converts to a null pointer, so each S overload maps it to the empty
    // string, and a missing text and an empty one compare equal in the expectations.
    const char *p = s;
    return p ? p : "";
}
std::string S(const Vok::RecordText &s) {
    const char *p = s;
    return p ? p : "";
}
std::string S(const Vok::PString &s) {
    const char *p = s;
    return p ? p : "";
}

using Value = std::variant<const char *, int, float>;
// One configuration key and its value. The value is a string, an integer or a float, and the
// alternative it holds chooses which setter writes it.
struct Entry {
    const char *key;
    Value value;
};

// Builds a fresh chunk from key/value pairs in the given order. CreateIfEmpty runs first, so even
// an empty list yields a usable chunk; FillFromConfig rejects a default ACSChunkRef.
ACSChunkRef Config(std::initializer_list<Entry> entries) {
    ACSChunkRef c;
    c.CreateIfEmpty();
    for (const Entry &e : entries) {
        const Vok::PString key(e.key);
        if (auto *t = std::get_if<const char *>(&e.value))
            c.SetString(key, *t);
        else if (auto *i = std::get_if<int>(&e.value))
            c.SetInt(key, *i);
        else
            c.SetFloat(key, std::get<float>(e.value));
    }
    return c;
}

// Looks up the interface text for the untitled key. The fill cases expect this looked-up text as
// the name whenever the configuration gives no usable name.
std::string Untitled() { return S(GetInterfaceText(Vok::PString("$cm_general_untitled"))); }

// One fill case: a label printed on failure, the keys written, then the expected name, era list
// and region list.
struct FillCase {
    const char *what;
    std::vector<Entry> entries;
    const char *name;
    const char *eras;
    const char *regions;
};

TEST(FillFromConfig, NamesErasAndRegions) {
    const std::string untitled = Untitled();
    // Eras traced: "1950s" is kept as 1950 and " 75 " is trimmed to 75, but the range "1900-1950"
    // is dropped. Numbered keys stop at the first missing index, so era 2 is never read after a
    // gap at 1. A whole "category-era" list wins over numbered keys and is taken as it stands,
    // even when empty. Regions traced: names and codes both map to codes and unknown names are
    // dropped. "to" below build 2.5 becomes "00". A "region" value in angle brackets is ignored,
    // and "origin" is not used in its place.
    const FillCase cases[] = {
        {"no name key", {{"kind", "scenery"}}, untitled.c_str(), "", ""},
        {"blank name", {{"name", "  \t "}}, untitled.c_str(), "", ""},
        {"single quotes", {{"name", "'Big Engine'"}}, "Big Engine", "", ""},
        {"double quotes, blanks around", {{"name", " \"Big Engine\"\r\n"}}, "Big Engine", "", ""},
        {"a lone quote stays", {{"name", "12\" gauge"}}, "12\" gauge", "", ""},
        {"username first", {{"name", "B"}, {"username", "A"}}, "A", "", ""},
        {"asset-filename last", {{"asset-filename", "file_name"}}, "file name", "", ""},
        {"build 2.8 underscores", {{"name", "My_Loco"}, {"morvex-build", 2.8f}}, "My Loco", "", ""},
        {"build 2.9 keeps them", {{"name", "My_Loco"}, {"morvex-build", 2.9f}}, "My_Loco", "", ""},
        {"eras",
         {{"category-era-0", "1950s"}, {"category-era-1", " 75 "}, {"category-era-2", "1900-1950"}},
         untitled.c_str(), "1950;75", ""},
        {"eras stop at the first gap", {{"category-era-0", "1950"}, {"category-era-2", "1960"}}, untitled.c_str(),
         "1950", ""},
        {"era list as it stands", {{"category-era", "1800s;x"}, {"category-era-0", "1950"}}, untitled.c_str(),
         "1800s;x", ""},
        {"TO below 2.5", {{"category-region-0", "to"}, {"morvex-build", 2.4f}}, untitled.c_str(), "", "00"},
        {"TO from 2.5", {{"category-region-0", "TO"}, {"morvex-build", 2.5f}}, untitled.c_str(), "", "TO"},
        {"region names and codes",
         {{"category-region-0", "Germany"}, {"category-region-1", "DE "}, {"category-region-2", "Atlantis"},
          {"category-region-3", "usa"}},
         untitled.c_str(), "", "DE;US"},
        {"region list as it stands", {{"category-region", "xx;YY"}}, untitled.c_str(), "", "xx;YY"},
        {"region key", {{"region", "Australia"}}, untitled.c_str(), "", "AU"},
        {"region key in angle brackets", {{"region", "<none>"}, {"origin", "Japan"}}, untitled.c_str(), "", ""},
        {"origin", {{"origin", "Japan"}}, untitled.c_str(), "", "JP"},
        // Values of other types read as their text.
        {"era list a number", {{"category-era", 1950}}, untitled.c_str(), "1950", ""},
        {"era list a float", {{"category-era", 1950.5f}}, untitled.c_str(), "1950.5", ""},
        {"empty era list", {{"category-era", ""}, {"category-era-0", "1950"}}, untitled.c_str(), "", ""},
    };
    // Names traced: blanks around the name and one matching pair of quotes are removed, while a
    // lone quote stays. "username" wins over "name". An "asset-filename" alone gives the name with
    // its underscores turned to spaces. A name with build 2.8 has its underscores turned to
    // spaces, while build 2.9 keeps them.
    for (const FillCase &c : cases) {
        ACSChunkRef config = Config({});
        // Writes the case's entries into a fresh chunk. The float check comes before the int check
        // here, but each Value holds only one alternative, so the chunk matches what Config
        // builds.
        for (const Entry &e : c.entries) {
            const Vok::PString key(e.key);
            if (auto *t = std::get_if<const char *>(&e.value))
                config.SetString(key, *t);
            else if (auto *f = std::get_if<float>(&e.value))
                config.SetFloat(key, *f);
            else
                config.SetInt(key, std::get<int>(e.value));
        }
        QADAssetRecord r;
        // The second argument false means no KUID is required, so these configurations carry none
        // and still fill.
        ASSERT_TRUE(r.FillFromConfig(config, false)) << c.what;
        EXPECT_EQ(S(r.name), c.name) << c.what;
        EXPECT_EQ(S(r.eras), c.eras) << c.what;
        EXPECT_EQ(S(r.regions), c.regions) << c.what;
    }
}

TEST(FillFromConfig, BuildNumber) {
    struct Case {
        ACSChunkRef config;
        float build;
    };
    // A build of 3.5 reads back as 3.505. A build of 0.5 beside a "class" key, a build of 100
    // beside a "mesh-table" key, or no build beside a "scriptclass" key each give 2.0. A
    // configuration with none of these keys gives 1.3.
    const Case cases[] = {
        {Config({{"morvex-build", 3.5f}}), 3.505f},
        {Config({{"morvex-build", 0.5f}, {"class", "x"}}), 2.0f},
        {Config({{"morvex-build", 100.0f}, {"mesh-table", "x"}}), 2.0f},
        {Config({{"scriptclass", "x"}}), 2.0f},
        {Config({{"name", "x"}}), 1.3f},
    };
    for (const Case &c : cases) {
        QADAssetRecord r;
        ASSERT_TRUE(r.FillFromConfig(c.config, false));
        // EXPECT_FLOAT_EQ allows a few units in the last place, so 3.505 is not compared bit for
        // bit.
        EXPECT_FLOAT_EQ(r.build, c.build);
    }
}

TEST(FillFromConfig, TraincarCategoriesTypeAndKeywords) {
    QADAssetRecord r;
    // A traincar with class candidate AS and an engine key. The KUID is present, but the false
    // argument means it is not read into the record.
    ASSERT_TRUE(r.FillFromConfig(Config({{"kind", "traincar"},
                                         {"category-class", "AS"},
                                         {"engine", 1},
                                         {"name", "Test Loco"},
                                         {"kuid", "<kuid:1234:5>"}}),
                                 false));
    // Splits the category text on ';' and sorts the codes, so the check does not depend on the
    // order in which FillFromConfig writes them. An empty text would give one empty code, not
    // none.
    std::vector<std::string> codes;
    const std::string cats = S(r.categories);
    for (size_t b = 0; b <= cats.size();) {
        const size_t e = cats.find(';', b);
        codes.push_back(cats.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"LOCO", "TDR", "TR", "TV"}));
    EXPECT_EQ(S(GetCategoryTypeText(r)), "train");
    // The list holds the name's lowered words, then "locomotive" added for the LOCO category.
    EXPECT_EQ(S(r.KeywordList()), "test;loco;locomotive");
    EXPECT_TRUE(r.kuid.IsNull()); // the KUID was not asked for
}

TEST(FillFromConfig, CategoryDerivation) {
    struct Case {
        const char *what;
        ACSChunkRef config;
        const char *categories;
    };
    // Traced: a traincar gets TR;TV, plus TEND with a tender key or ROLL without one. A class
    // candidate of another kind is dropped. Scenery with a trackside key becomes just TO, with or
    // without a candidate. A track with istrack 0 gets SPLN. A mospeedboard keeps ?WS without TO.
    // A custom list is upper-cased and added without repeating SY. The long list here is 68
    // characters, so it is ignored. An unknown kind gives no categories.
    const Case cases[] = {
        {"no candidate", Config({{"kind", "traincar"}, {"tender", 1}}), "TR;TV;TEND"},
        {"rolling stock", Config({{"kind", "traincar"}}), "TR;TV;ROLL"},
        {"candidate of another kind is dropped", Config({{"kind", "scenery"}, {"category-class", "AS"}}), "SY;SCEN"},
        {"trackside scenery", Config({{"kind", "scenery"}, {"trackside", 0}}), "TO"},
        {"trackside candidate kept", Config({{"kind", "scenery"}, {"category-class", "WX"}, {"trackside", 0}}),
         "TO"},
        {"track type", Config({{"kind", "track"}, {"istrack", 1}}), "TK"},
        {"road when istrack is 0", Config({{"kind", "track"}, {"istrack", 0}}), "SPLN"},
        {"TO removed when not trackside", Config({{"kind", "mospeedboard"}}), "?WS"},
        {"custom list merged upper-cased", Config({{"kind", "scenery"}, {"custom-category-list", "ab;SY"}}),
         "SY;SCEN;AB"},
        {"custom list over 64 characters ignored",
         Config({{"kind", "scenery"},
                 {"custom-category-list", "A123456789;B123456789;C123456789;D123456789;E123456789;F123456789;G1"}}),
         "SY;SCEN"},
        {"unknown kind", Config({{"kind", "spaceship"}}), ""},
    };
    for (const Case &c : cases) {
        QADAssetRecord r;
        ASSERT_TRUE(r.FillFromConfig(c.config, false)) << c.what;
        EXPECT_EQ(S(r.categories), c.categories) << c.what;
    }
}

TEST(FillFromConfig, PrivilegesAndSecret) {
    constexpr uint8_t C = QADAssetRecord::kCommitPermitted, E = QADAssetRecord::kEditPermitted,
                      L = QADAssetRecord::kListingPrivilege;
    // Every permit key is set to 0. The same chunk becomes the "privileges" container of two
    // otherwise equal configurations, which differ only in whether the record is marked built-in
    // before filling.
    ACSChunkRef denyAll = Config({{"permit-commit", 0}, {"permit-edit", 0}, {"permit-listing", 0}});
    ACSChunkRef withPrivileges = Config({{"morvex-build", 3.5f}});
    withPrivileges.SetContainer(Vok::PString("privileges"), denyAll);
    ACSChunkRef builtInNoListing = Config({{"morvex-build", 3.5f}});
    builtInNoListing.SetContainer(Vok::PString("privileges"), denyAll);
    struct Case {
        const char *what;
        ACSChunkRef config;
        bool builtIn;
        uint8_t links;
    };
    // Traced: a new build grants commit, edit and listing. A privileges container denying all
    // three takes away only listing when the record is not built-in, but all three when it is
    // built-in. secret 1 removes listing and secret 0 keeps it. An old build grants all three
    // unless it is secret or a template product.
    const Case cases[] = {
        {"new build defaults", Config({{"morvex-build", 3.5f}}), false, uint8_t(C | E | L)},
        {"container, not built-in", withPrivileges, false, uint8_t(C | E)},
        {"container, built-in", builtInNoListing, true, 0},
        {"secret 1", Config({{"morvex-build", 3.5f}, {"secret", 1}}), false, uint8_t(C | E)},
        {"secret 0 grants listing", Config({{"morvex-build", 3.5f}, {"secret", 0}}), false, uint8_t(C | E | L)},
        {"old build", Config({{"name", "x"}}), false, uint8_t(C | E | L)},
        {"old secret", Config({{"secret", 1}}), false, uint8_t(C | E)},
        {"old template", Config({{"product-type", "template"}}), false, uint8_t(C | E)},
    };
    for (const Case &c : cases) {
        QADAssetRecord r;
        // Starts with the two low link bits and every privilege bit set. The fill rewrites only
        // the privilege bits, so the expectation ORs 0x03 back in.
        r.links.store(0x03 | C | E | L); // link bits stay
        if (c.builtIn) r.stateFlags.store(QADAssetRecord::kBuiltIn);
        ASSERT_TRUE(r.FillFromConfig(c.config, false)) << c.what;
        EXPECT_EQ(int(r.links.load()), 0x03 | c.links) << c.what;
    }
    // A ReSkin product sets kFromPigmora. Of the starting 0x22, only 0x02 survives, because 0x20
    // is cleared.
    QADAssetRecord reskin;
    reskin.flags.store(0x22);
    ASSERT_TRUE(reskin.FillFromConfig(Config({{"product-type", "ReSkin"}}), false));
    EXPECT_EQ(int(reskin.flags.load()), 0x02 | QADAssetRecord::kFromPigmora); // in-archive bit to be recomputed
}

TEST(FillFromConfig, KuidAndMapKuidAndKeywords) {
    QADAssetRecord r;
    // A default chunk reference fails at once. With the KUID required, a configuration that has
    // none fails too.
    EXPECT_FALSE(r.FillFromConfig(ACSChunkRef(), false));
    EXPECT_FALSE(r.FillFromConfig(Config({{"name", "x"}}), true)); // NULL KUID
    // A profile gets category SS and has its map-kuid read. The company text is split at
    // non-letters and lowered into user keywords stored with a trailing ';'. The keyword list puts
    // the name first and drops that trailing separator.
    ACSChunkRef route = Config({{"kind", "profile"}, {"name", "Run"}, {"company", "Acme (Rail)"}});
    route.SetKUID(Vok::PString("kuid"), KUID(7, 8, 0));
    route.SetKUID(Vok::PString("map-kuid"), KUID(7, 9, 0));
    ASSERT_TRUE(r.FillFromConfig(route, true));
    EXPECT_EQ(r.kuid, KUID(7, 8, 0));
    EXPECT_EQ(S(r.categories), "SS");
    EXPECT_EQ(r.mapKuid, KUID(7, 9, 0));
    EXPECT_EQ(S(r.userKeywords), "acme;rail;");
    EXPECT_EQ(S(r.KeywordList()), "run;acme;rail");

    QADAssetRecord plain;
    // For scenery, map-kuid is not read. category-keyword "Tree;OAK" is lowered to "tree;oak" with
    // no trailing ';', unlike the company-derived text above.
    ACSChunkRef scenery = Config({{"kind", "scenery"}, {"category-keyword", "Tree;OAK"}});
    scenery.SetKUID(Vok::PString("map-kuid"), KUID(7, 9, 0));
    ASSERT_TRUE(plain.FillFromConfig(scenery, false));
    EXPECT_TRUE(plain.mapKuid.IsNull());
    EXPECT_EQ(S(plain.userKeywords), "tree;oak");
}

// ---------------------------------------------------------------------------
// Stream form

QADAssetRecord Sample() {
    // A record with every stored field set to a distinct value. The round-trip test uses it, and
    // the location cases use it as their base. Its flag and state bytes include bits that Load
    // recomputes.
    QADAssetRecord r;
    r.kuid = KUID(100, 200, 3);
    r.categories = "TR;TV";
    r.name = "Name";
    r.regions = "US";
    r.eras = "1950";
    r.userKeywords = "a;b";
    r.editingFolder = "editing/x";
    r.installedPath = "in lib";
    r.library = Vok::PString("builtin/3");
    r.localFolder = "local/hash-AC/y"; // the hash folder of <kuid2:100:200:3>
    r.mapKuid = KUID(1, 2, 0);
    r.flags.store(0xC5);
    r.stateFlags.store(0xB9);
    r.links.store(0x1B);
    r.hasScripts = true;
    r.size = 1234;
    r.build = 3.5f;
    r.rating = 7;
    r.installedTime = 0x0102030405060708ull;
    r.modifiedTime = 99;
    r.description = "desc";
    r.nameOverride = "Override";
    r.filesChecksum = -5;
    return r;
}

// Compares every field the stream form carries, except obsoleteStamp, which Load sets by its own
// rule. Texts are compared through S, so a null text and an empty one count as equal.
bool Same(const QADAssetRecord &a, const QADAssetRecord &b) {
    return a.kuid == b.kuid && S(a.categories) == S(b.categories) && S(a.name) == S(b.name) &&
           S(a.regions) == S(b.regions) && S(a.eras) == S(b.eras) && S(a.userKeywords) == S(b.userKeywords) &&
           S(a.editingFolder) == S(b.editingFolder) && S(a.installedPath) == S(b.installedPath) &&
           a.library == b.library && S(a.localFolder) == S(b.localFolder) && a.mapKuid == b.mapKuid &&
           a.flags.load() == b.flags.load() && a.stateFlags.load() == b.stateFlags.load() &&
           a.links.load() == b.links.load() && a.hasScripts == b.hasScripts && a.size == b.size &&
           a.build == b.build && a.rating == b.rating && a.installedTime == b.installedTime &&
           a.modifiedTime == b.modifiedTime && S(a.description) == S(b.description) &&
           S(a.nameOverride) == S(b.nameOverride) && a.filesChecksum == b.filesChecksum;
}

// Copies a buffer's whole content from the start into a vector. The read position is left at the
// end, so a caller that then loads from the same buffer seeks back to 0 first.
std::vector<uint8_t> Bytes(TBuffer &buffer) {
    const uint32_t n = buffer.GetSize();
    std::vector<uint8_t> out(n);
    buffer.Seek(0, 0);
    buffer.Read(out.data(), n);
    return out;
}

// The keyword list: the display name's words lowered and joined by ';'
// (runs of separators give one, none at either end), then each user
// keyword the list lacks, then "interactive", "locomotive", "tender",
// "rollingstock" for the categories ACTV, LOCO, TEND, ROLL (whole codes
// only) when the list lacks them.
TEST(RecordKeywords, ListFromNameKeywordsAndCategories) {
    // Traced: "  (Big)  \"Red\", 'Bus'|x  " splits at blanks, brackets, quotes, commas and '|'
    // into big;red;bus;x. A nonempty override replaces the name. User keywords
    // "two;three;;one;four;" add only three and four, skipping empty entries and words already
    // listed. Category words follow a fixed order whatever the input order. "LOCOS", "XLOCO" and
    // lower-case "loco" add nothing, and "locomotive" from the name is not added twice.
    struct Case {
        const char *name, *override_, *keywords, *categories, *list;
    } const cases[] = {
        {"Test Loco", "", "", "TR;LOCO", "test;loco;locomotive"},
        {"  (Big)  \"Red\", 'Bus'|x  ", "", "", "", "big;red;bus;x"},
        {"A\tB\r\nC", "", "", "", "a;b;c"},
        {"Old", "New Name", "", "", "new;name"},
        {"one two", "", "two;three;;one;four;", "", "one;two;three;four"},
        {"", "", "alpha;beta", "", "alpha;beta"},
        {"", "", "", "ROLL;TEND;ACTV;LOCO", "interactive;locomotive;tender;rollingstock"},
        {"Steam locomotive", "", "", "LOCO;LOCOS;XLOCO;loco", "steam;locomotive"},
        {"x", "", "", "LOC;LOCOS;ACT", "x"},
        {"\xC4PFEL Zug", "", "TENDER", "TEND", "\xC4pfel;zug;TENDER;tender"},
        {"''", "", "", "", ""},
    };
    for (const Case &c : cases) {
        QADAssetRecord r;
        r.name = c.name;
        r.nameOverride = c.override_;
        r.userKeywords = c.keywords;
        r.categories = c.categories;
        // Built explicitly because only the fields were set here; FillFromConfig builds the list
        // on its own. In the non-ASCII case the byte above 0x7F is kept as it is while the ASCII
        // letters are lowered. The user keyword "TENDER" does not stop "tender" from being added,
        // since the comparison keeps case.
        r.BuildKeywordList();
        EXPECT_EQ(S(r.KeywordList()), c.list) << c.name;
    }
    // A long name and many keywords fit.
    QADAssetRecord r;
    // Builds 300 words whose separators alternate between " , " and a blank, plus 300 user
    // keywords k0 to k299. The expected list is word0 to word299, then k0 to k299, then
    // interactive for ACTV, with nothing cut off.
    std::string name, keywords, expected;
    for (int i = 0; i < 300; ++i) {
        const std::string number = std::to_string(i);
        name.append("Word").append(number).append(i % 2 ? " , " : " ");
        keywords.append("k").append(number).append(";");
        expected.append(i ? ";word" : "word").append(number);
    }
    for (int i = 0; i < 300; ++i) expected.append(";k").append(std::to_string(i));
    r.name = name.c_str();
    r.userKeywords = keywords.c_str();
    r.categories = "ACTV";
    r.BuildKeywordList();
    EXPECT_EQ(S(r.KeywordList()), expected + ";interactive");
}

TEST(RecordStream, RoundTripAndFieldGates) {
    const QADAssetRecord r = Sample();
    {
        // A save with no version argument, loaded as version 36, gives back every field that Same
        // compares.
        TBuffer buffer(new Vok::DynamicBuffer, true);
        r.Save(buffer);
        buffer.Seek(0, 0);
        QADAssetRecord back;
        ASSERT_TRUE(back.Load(buffer, 36, 1));
        EXPECT_TRUE(Same(r, back));
        EXPECT_EQ(back.obsoleteStamp.load(), 0); // the sample's stamp is not the counter
    }
    // What a record saved and loaded at one version keeps of the sample's state, links, scripts
    // flag and checksum.
    struct Case {
        int32_t version;
        uint8_t state;
        uint8_t links;
        bool scripts;
        int32_t checksum;
    };
    // What each version keeps of state 0xB9, links 0x1B, scripts, checksum.
    const Case cases[] = {
        {36, 0xB9, 0x1B, true, -5}, {33, 0xB9, 0x1B, true, -5}, {32, 0xB9, 0x1B, false, -5},
        {29, 0xB9, 0x1B, false, -5}, {28, 0xB9, 0x18, false, -5}, {27, 0xA9, 0x18, false, -5},
        {23, 0xA9, 0x18, false, -5},
        {22, 0x29, 0x18, false, -5}, {21, 0x29, 0x18, false, -5}, {20, 0x29, 0x18, false, 0},
    };
    // Traced from the sample: hasScripts survives only from version 33 up. Below 29 the low two
    // link bits drop (0x1B to 0x18). Below 28 state bit 0x10 drops (0xB9 to 0xA9), and below 23
    // bit 0x80 drops as well (0x29). Below 21 the checksum reads as 0. The Tell check shows that
    // each load consumes exactly what the same version's save wrote.
    for (const Case &c : cases) {
        TBuffer buffer(new Vok::DynamicBuffer, true);
        r.Save(buffer, c.version);
        buffer.Seek(0, 0);
        QADAssetRecord back;
        ASSERT_TRUE(back.Load(buffer, c.version, 1)) << c.version;
        EXPECT_EQ(int(back.stateFlags.load()), c.state) << c.version;
        EXPECT_EQ(int(back.links.load()), c.links) << c.version;
        EXPECT_EQ(back.hasScripts, c.scripts) << c.version;
        EXPECT_EQ(back.filesChecksum, c.checksum) << c.version;
        EXPECT_EQ(back.obsoleteStamp.load(), 0) << c.version;
        EXPECT_EQ(buffer.Tell(), int32_t(buffer.GetSize())) << c.version;
    }
    TBuffer buffer(new Vok::DynamicBuffer, true);
    // A stream saved as version 19 is refused by Load.
    r.Save(buffer, 19);
    buffer.Seek(0, 0);
    QADAssetRecord back;
    EXPECT_FALSE(back.Load(buffer, 19, 1));
}

// Each stored flag byte sets its bit when it is not 0, whatever its value
// (bytes of 0x01 beside 0x00, 0x7F, 0x80, 0xFF). The record has no
// installed path, so the kept-installed and built-in bits stay clear.
TEST(RecordStream, AnyFlagByteNotZeroSetsItsBit) {
    // Each case writes its eight bytes into both the flag and the state positions. Traced:
    // {0xFF,0,0x80,0,0x7F,0,0x01,0} sets bits 0, 2, 4 and 6, giving 0x55, and the state shows 0x54
    // because bit 0 stays clear. With every byte nonzero, flag bit 7 and state bit 0 stay clear,
    // giving 0x7F and 0xFE.
    const struct {
        uint8_t bytes[8];
        uint8_t flags;
        uint8_t state;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0x00, 0x00},
        {{1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80}, 0x7F, 0xFE},
        {{0xFF, 0, 0x80, 0, 0x7F, 0, 0x01, 0}, 0x55, 0x54},
        {{0, 0x80, 0, 0xFF, 0, 0x01, 0, 0x7F}, 0x2A, 0xAA},
        {{0x01, 0, 0, 0, 0, 0, 0, 0}, 0x01, 0x00},
        {{0, 0x01, 0, 0x01, 0, 0, 0, 0}, 0x0A, 0x0A},
    };
    QADAssetRecord plain;
    plain.kuid = KUID(7, 8, 0);
    plain.flags.store(0);
    TBuffer saved(new Vok::DynamicBuffer, true);
    plain.Save(saved);
    std::vector<uint8_t> bytes = Bytes(saved);
    // KUID, nine empty texts, map KUID: the eight flag bytes, then the eight
    // state bytes.
    constexpr size_t kFlagsAt = 8 + 9 * 4 + 8;
    // The saved stream must reach past both eight-byte groups before they are overwritten.
    ASSERT_GT(bytes.size(), kFlagsAt + 16);
    for (const auto &c : cases) {
        std::copy(c.bytes, c.bytes + 8, bytes.begin() + long(kFlagsAt));
        std::copy(c.bytes, c.bytes + 8, bytes.begin() + long(kFlagsAt + 8));
        TBuffer in(new Vok::DynamicBuffer, true);
        in.Write(bytes.data(), uint32_t(bytes.size()));
        in.Seek(0, 0);
        QADAssetRecord back;
        ASSERT_TRUE(back.Load(in, 36, 1));
        EXPECT_EQ(int(back.flags.load()), c.flags) << int(c.flags);
        EXPECT_EQ(int(back.stateFlags.load()), c.state) << int(c.state);
    }
}

TEST(RecordStream, CurrentStampAndShortStreams) {
    QADAssetRecord r = Sample();
    // Stamping the record with the current change counter makes Load store its third argument, 42,
    // as the stamp. A stamp that is not the counter loads as 0, as in the round-trip test.
    r.obsoleteStamp.store(GetDatabase().changeCounter.load());
    TBuffer buffer(new Vok::DynamicBuffer, true);
    r.Save(buffer);
    const std::vector<uint8_t> bytes = Bytes(buffer);
    {
        TBuffer in(new Vok::DynamicBuffer, true);
        in.Write(bytes.data(), uint32_t(bytes.size()));
        in.Seek(0, 0);
        QADAssetRecord back;
        ASSERT_TRUE(back.Load(in, 36, 42));
        EXPECT_EQ(back.obsoleteStamp.load(), 42);
    }
    // Two records and a trailing word in one stream: each load stops right
    // after its record (the bytes it read ahead are given back).
    {
        TBuffer in(new Vok::DynamicBuffer, true);
        in.Write(bytes.data(), uint32_t(bytes.size()));
        in.Write(bytes.data(), uint32_t(bytes.size()));
        in.WriteUInt(0xC0FFEE);
        in.Seek(0, 0);
        // Each load must stop exactly at its record's end, so the second record, and then the
        // trailing word, are read from where the previous read stopped.
        for (int i = 0; i < 2; ++i) {
            QADAssetRecord back;
            ASSERT_TRUE(back.Load(in, 36, 42)) << i;
            EXPECT_EQ(size_t(in.Tell()), bytes.size() * size_t(i + 1)) << i;
            EXPECT_EQ(S(back.name), S(r.name)) << i;
        }
        uint32_t word = 0;
        in.ReadUInt(word);
        EXPECT_EQ(word, 0xC0FFEEu);
    }
    // Every cut of the stream fails; none reads past what is there.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        // Every prefix, from empty up to one byte short, must make Load fail.
        TBuffer in(new Vok::DynamicBuffer, true);
        in.Write(bytes.data(), uint32_t(cut));
        in.Seek(0, 0);
        QADAssetRecord back;
        EXPECT_FALSE(back.Load(in, 36, 1)) << cut;
    }
}

TEST(RecordStream, EmptyStringsAreWrittenAsZero) {
    QADAssetRecord r;
    // With this KUID and an empty name held in a real buffer, the record takes 112 bytes. Bytes 8
    // to 43, the nine text lengths, are all zero, so an empty text is stored like a missing one.
    r.kuid = KUID(-2, 1001, 127);
    r.name = Vok::String(""); // a real empty buffer, not the shared one
    TBuffer buffer(new Vok::DynamicBuffer, true);
    r.Save(buffer);
    const std::vector<uint8_t> bytes = Bytes(buffer);
    ASSERT_EQ(bytes.size(), 112u);
    for (size_t i = 8; i < 44; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(RecordStream, BitsValidOnlyWithAnInstalledPathAndUnsafeLocations) {
    struct Case {
        const char *what;
        const char *editing;
        const char *local;
        const char *installed;
        const char *library;
        const char *editingAfter;
        const char *localAfter;
        const char *installedAfter;
        const char *libraryAfter;
    };
    // A stored location names exactly one asset folder of its kind, or it
    // is dropped. The sample's KUID has the hash folder "hash-AC".
    const Case cases[] = {
        {"sound", "editing/a", "local/hash-AC/b", "c", "base", "editing/a", "local/hash-AC/b", "c", "base"},
        {"local library", "editing/a", "local/hash-AC/b", "hash-AC/c", "local", "editing/a", "local/hash-AC/b",
         "hash-AC/c", "local"},
        {"built-in library", "editing/a", "local/hash-ac/b", "c", "builtin/2", "editing/a", "local/hash-ac/b", "c",
         "builtin/2"},
        {"normalised", "editing//a/", "local/./hash-AC//b/.", "./c/", "base", "editing/a", "local/hash-AC/b", "c",
         "base"},
        {"backslashes", "editing\\a", "LOCAL\\hash-AC\\b", "c\\", "base", "editing/a", "LOCAL/hash-AC/b", "c",
         "base"},
        {"dots inside names", "editing/some.folder", "local/hash-AC/a.b.c", "Loco.v2", "base", "editing/some.folder",
         "local/hash-AC/a.b.c", "Loco.v2", "base"},
        {"dots not a part", "editing/abc..def", "local/hash-AC/x..", "..c", "base", "editing/abc..def",
         "local/hash-AC/x..", "..c", "base"},
        {"climbing back in", "editing/x/../a", "local/hash-AC/../hash-AC/b", "d/../c", "base", "editing/a",
         "local/hash-AC/b", "c", "base"},
        // Whole folders of their kind.
        {"the roots", "editing/", "local/", ".", "base", "", "", "", ""},
        {"the roots with dots", "editing/.", "local/./", "./", "base", "", "", "", ""},
        {"the roots doubled", "editing//", "local//hash-AC//", "//", "base", "", "", "", ""},
        {"the roots climbed to", "editing/a/..", "local/hash-AC/b/..", "c/..", "base", "", "", "", ""},
        {"another hash folder", "editing/a", "local/hash-01", "hash-AC", "local", "editing/a", "", "", ""},
        {"another asset's hash folder", "editing/a", "local/hash-01/b", "hash-01/c", "local", "editing/a", "", "",
         ""},
        {"too deep", "editing/a/b", "local/hash-AC/b/c", "c/d", "base", "", "", "", ""},
        {"climbing", "editing/../../etc", "local/../x", "../x", "base", "", "", "", ""},
        {"absolute", "/editing/a", "local/hash-AC/b", "/etc/passwd", "base", "", "local/hash-AC/b", "", ""},
        {"wrong root", "local/hash-AC/a", "editing/b", "c", "base", "", "", "c", "base"},
        {"across roots", "editing/../local/hash-AC/a", "local/../editing/b", "c", "base", "", "", "c", "base"},
        {"prefixes", "editing/C:x", "local/hash-AC/b", "C:\\x", "base", "", "local/hash-AC/b", "", ""},
        {"substitution", "editing/a", "local/hash-AC/b", "cache:x", "base", "editing/a", "local/hash-AC/b", "", ""},
        {"library names", "editing/a", "local/hash-AC/b", "c", "../lib", "editing/a", "local/hash-AC/b", "", ""},
        {"library with a backslash", "editing/a", "local/hash-AC/b", "c", "a\\b", "editing/a", "local/hash-AC/b", "",
         ""},
        {"library of no kind", "editing/a", "local/hash-AC/b", "c", "mylib", "editing/a", "local/hash-AC/b", "", ""},
        {"library climbing", "editing/a", "local/hash-AC/b", "c", "builtin/../..", "editing/a", "local/hash-AC/b", "",
         ""},
        {"no library", "editing/a", "local/hash-AC/b", "c", "", "editing/a", "local/hash-AC/b", "", ""},
    };
    // Each case saves the sample with new locations and loads it back. Backslashes become '/', and
    // repeated slashes, '.' parts, climbs that stay inside, and trailing slashes are folded away.
    // An editing folder must be one folder under "editing", and a local folder one folder under
    // the record's hash folder in "local", matched without case. An installed path must be one
    // part, or a hash folder and one part under a "local" library. A root itself, an absolute
    // path, or a drive or substitution prefix clears that field.
    for (const Case &c : cases) {
        QADAssetRecord r = Sample();
        r.editingFolder = c.editing;
        r.localFolder = c.local;
        r.installedPath = c.installed;
        r.library = Vok::PString(c.library);
        TBuffer buffer(new Vok::DynamicBuffer, true);
        r.Save(buffer);
        buffer.Seek(0, 0);
        QADAssetRecord back;
        ASSERT_TRUE(back.Load(buffer, 36, 1)) << c.what;
        EXPECT_EQ(S(back.editingFolder), c.editingAfter) << c.what;
        EXPECT_EQ(S(back.localFolder), c.localAfter) << c.what;
        EXPECT_EQ(S(back.installedPath), c.installedAfter) << c.what;
        EXPECT_EQ(S(back.library), c.libraryAfter) << c.what;
        // The installed path and the library survive or go together; for example, a library not of
        // the base, local or builtin/N form clears the path too. The kept-installed flag bit and
        // the built-in state bit are set exactly when the path survives, whatever bytes the sample
        // held.
        const bool installed = c.installedAfter[0] != 0;
        EXPECT_EQ((back.flags.load() & QADAssetRecord::kKeptInstalled) != 0, installed) << c.what;
        EXPECT_EQ(back.IsBuiltIn(), installed) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Locations and merging

TEST(RecordLocations, SettersAndLocalOnly) {
    testutil::TempFolder tmp;
    SetContentRootPath(tmp.Path().c_str());
    QADAssetRecord r;
    // Takes a path under the content root and stores it relative and without the trailing slash,
    // setting both times. A path outside the root fails and leaves the field as it was.
    ASSERT_TRUE(r.SetEditingFolder((tmp.Path() + "/editing/a/").c_str()));
    EXPECT_EQ(S(r.editingFolder), "editing/a");
    EXPECT_NE(r.modifiedTime, 0u);
    EXPECT_NE(r.installedTime, 0u);
    EXPECT_FALSE(r.SetEditingFolder("/elsewhere/x"));
    EXPECT_EQ(S(r.editingFolder), "editing/a");

    r.filesChecksum = 9;
    // Setting a local folder also resets filesChecksum to 0.
    ASSERT_TRUE(r.SetLocalFolder((tmp.Path() + "/local/abc").c_str()));
    EXPECT_EQ(S(r.localFolder), "local/abc");
    EXPECT_EQ(r.filesChecksum, 0);

    // Turns the local folder into an installed path of its last part under the "local" library,
    // and clears the local folder.
    r.ConvertLocalOnly();
    EXPECT_EQ(S(r.installedPath), "abc");
    EXPECT_EQ(S(r.library), "local");
    EXPECT_EQ(S(r.localFolder), "");

    // ClearInstalledLocation clears the path, the library node, the checksum and the built-in bit.
    // Of flags 0xA2 it leaves 0x22, clearing 0x80.
    r.stateFlags.store(QADAssetRecord::kBuiltIn);
    r.flags.store(0xA2);
    r.filesChecksum = 3;
    r.ClearInstalledLocation();
    EXPECT_EQ(S(r.installedPath), "");
    EXPECT_EQ(r.library.GetNode(), nullptr);
    EXPECT_EQ(r.filesChecksum, 0);
    EXPECT_FALSE(r.IsBuiltIn());
    EXPECT_EQ(int(r.flags.load()), 0x22);
    // Resetting the content root keeps this test's temporary folder out of later tests.
    SetContentRootPath("");
}

TEST(RecordLocations, SizeAndScripts) {
    testutil::TempFolder tmp;
    SetContentRootPath(tmp.Path().c_str());
    // local/a holds 5 bytes in one.txt and 3 in sub/two.GSE, so the size summed through the
    // subfolder is 8.
    std::filesystem::create_directories(tmp.File("local/a/sub"));
    std::ofstream(tmp.File("local/a/one.txt")) << "12345";
    std::ofstream(tmp.File("local/a/sub/two.GSE")) << "123";
    QADAssetRecord r;
    // No location at all gives -1. A built-in record gives 0 without looking at its files.
    EXPECT_EQ(r.ComputeSize(), -1);
    r.localFolder = "local/a";
    EXPECT_EQ(r.ComputeSize(), 8);
    // HasScripts finds the upper-case .GSE file one folder down. It is false when given a plain
    // file instead of a folder.
    EXPECT_TRUE(QADAssetRecord::HasScripts(tmp.File("local/a").c_str()));
    EXPECT_FALSE(QADAssetRecord::HasScripts(tmp.File("local/a/one.txt").c_str()));
    QADAssetRecord builtIn;
    builtIn.stateFlags.store(QADAssetRecord::kBuiltIn);
    EXPECT_EQ(builtIn.ComputeSize(), 0);
    SetContentRootPath("");
}

TEST(RecordLocations, SizeInsideALibraryArchive) {
    // The resource system is set up first so that Vok::File can mount and open archive paths.
    Vok::ResourceSystem system;
    system.Init(nullptr);
    testutil::TempFolder tmp;
    SetContentRootPath(tmp.Path().c_str());
    // "<root>/extra.vka" holding thing/a.txt (5 bytes) and thing/sub/b.txt
    // (3 bytes), packed through a writable mount.
    ASSERT_TRUE(Vok::File::Subst("packing", tmp.File("extra.vka").c_str(), true));
    // Each file is written through the "packing:" prefix into the archive that Subst mounted just
    // above.
    for (const auto &[name, text] : {std::pair{"thing/a.txt", "12345"}, std::pair{"thing/sub/b.txt", "123"}}) {
        Vok::File f;
        ASSERT_TRUE(f.Open((std::string("packing:") + name).c_str(), 257).Succeeded());
        ASSERT_EQ(f.Write(text, uint32_t(strlen(text)), 1), uint32_t(strlen(text)));
        f.Close();
    }
    // The mount is removed before any record reads the archive.
    Vok::File::Subst("packing", nullptr);
    // A folder of the same name beside the archive is not what is counted.
    std::filesystem::create_directories(tmp.File("extra/thing"));
    std::ofstream(tmp.File("extra/thing/c.txt")) << "not counted";

    // With library "extra", ComputeSize counts files inside extra.vka. "thing" sums 5 and 3 to 8,
    // "thing/sub" gives 3, and an absent or climbing path gives -1. The 11-byte c.txt in the
    // folder beside the archive is never added.
    QADAssetRecord r;
    r.library = Vok::PString("extra");
    r.installedPath = "thing";
    EXPECT_EQ(r.ComputeSize(), 8);
    r.installedPath = "thing/sub";
    EXPECT_EQ(r.ComputeSize(), 3);
    r.installedPath = "absent";
    EXPECT_EQ(r.ComputeSize(), -1);
    r.installedPath = "../thing";
    EXPECT_EQ(r.ComputeSize(), -1);
    // A built-in asset counts 0 wherever it lies.
    r.installedPath = "thing";
    r.stateFlags.store(QADAssetRecord::kBuiltIn);
    EXPECT_EQ(r.ComputeSize(), 0);
    EXPECT_EQ(FlushAssetArchives(), 0);
    SetContentRootPath("");
}

TEST(RecordLocations, MergeLocations) {
    // The merge copies other's installed path, library, flag bits and built-in state into base,
    // and keeps base's editing folder.
    QADAssetRecord base;
    base.kuid = KUID(1, 1, 0);
    base.editingFolder = "editing/a";
    QADAssetRecord other;
    other.kuid = KUID(1, 1, 0);
    other.installedPath = "p";
    other.library = Vok::PString("lib");
    other.flags.store(0x40 | 0x80);
    other.stateFlags.store(QADAssetRecord::kBuiltIn);
    ASSERT_TRUE(base.MergeLocations(other));
    EXPECT_EQ(S(base.installedPath), "p");
    EXPECT_EQ(S(base.library), "lib");
    EXPECT_EQ(S(base.editingFolder), "editing/a");
    EXPECT_EQ(int(base.flags.load()), 0x02 | 0x40 | 0x80); // in-archive bit invalid
    EXPECT_TRUE(base.IsBuiltIn());

    // A merge fails and leaves base as it was when the editing folders differ, when the libraries
    // differ for the same installed path, or when the KUIDs differ.
    QADAssetRecord conflict;
    conflict.kuid = KUID(1, 1, 0);
    conflict.editingFolder = "editing/b";
    EXPECT_FALSE(base.MergeLocations(conflict));
    EXPECT_EQ(S(base.editingFolder), "editing/a");
    QADAssetRecord otherLib;
    otherLib.kuid = KUID(1, 1, 0);
    otherLib.installedPath = "p";
    otherLib.library = Vok::PString("lib2");
    EXPECT_FALSE(base.MergeLocations(otherLib));
    QADAssetRecord otherKuid;
    otherKuid.kuid = KUID(1, 2, 0);
    EXPECT_FALSE(base.MergeLocations(otherKuid));
}

// ---------------------------------------------------------------------------
// Remap table

TEST(KUIDRemapTable, ChainsCyclesAndRemoval) {
    KUIDRemapTable t;
    const KUID x(1, 1, 0), y(1, 2, 0), z(1, 3, 0), w(1, 4, 0);
    // A null source, a null target or a KUID mapped to itself is refused.
    EXPECT_FALSE(t.Add(KUID::Null(), y));
    EXPECT_FALSE(t.Add(x, KUID::Null()));
    EXPECT_FALSE(t.Add(x, x));
    ASSERT_TRUE(t.Add(x, y));
    // Adding y -> z re-points the existing x -> y entry, so x resolves to z in one step.
    ASSERT_TRUE(t.Add(y, z));
    EXPECT_EQ(t.Resolve(x), z); // re-pointed
    EXPECT_EQ(t.Resolve(y), z);
    // z -> x would lead z back to itself through x, so it is refused. y -> x is accepted because
    // x's final target, z, is stored instead.
    EXPECT_FALSE(t.Add(z, x));  // x resolves to z: a cycle
    EXPECT_TRUE(t.Add(y, x));   // x resolves to z: y -> z again, no cycle
    EXPECT_EQ(t.Resolve(y), z);
    ASSERT_TRUE(t.Add(w, x));   // the target resolves first
    EXPECT_EQ(t.Resolve(w), z);
    // z appears only as a target, so it has no entry and resolves to null.
    EXPECT_TRUE(t.Resolve(z).IsNull());
    KUIDList sources;
    // x, y and w all resolve to z.
    t.CollectSources(z, sources);
    EXPECT_EQ(sources.Count(), 3u);
    // Adding source x again replaces its entry instead of adding one, so the count stays at 3: x,
    // y and w.
    ASSERT_TRUE(t.Add(x, w)); // replaces x's record: w resolves to z
    EXPECT_EQ(t.Resolve(x), z);
    EXPECT_EQ(t.Count(), 3);
    // Removing by target z drops every entry that points at it.
    t.RemoveByTarget(z);
    EXPECT_EQ(t.Count(), 0);
    EXPECT_TRUE(t.Resolve(x).IsNull());
}

TEST(KUIDRemapTable, StreamForm) {
    KUIDRemapTable t;
    TBuffer empty(new Vok::DynamicBuffer, true);
    t.Save(empty);
    std::vector<uint8_t> bytes = Bytes(empty);
    // The empty table is a zero version word followed by the terminator, a null KUID stored as
    // eight 0xFF bytes.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    empty.Seek(0, 0);
    EXPECT_TRUE(t.Load(empty));

    const KUID x(1, 1, 0), y(1, 2, 0);
    ASSERT_TRUE(t.Add(x, y));
    TBuffer one(new Vok::DynamicBuffer, true);
    t.Save(one);
    // One entry is stored as the target y, then the source x, each KUID as two little-endian words
    // with the content id first, then the terminator.
    EXPECT_EQ(Bytes(one), (std::vector<uint8_t>{0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    KUIDRemapTable back;
    one.Seek(0, 0);
    ASSERT_TRUE(back.Load(one));
    EXPECT_EQ(back.Resolve(x), y);

    // A version other than 0 carries the requested target as a third KUID.
    TBuffer v1(new Vok::DynamicBuffer, true);
    // The third KUID of a version 1 entry does not change resolution: x still maps to y.
    v1.WriteUInt(1);
    y.WriteToStream(v1);
    x.WriteToStream(v1);
    KUID(1, 9, 0).WriteToStream(v1);
    KUID::Null().WriteToStream(v1);
    v1.Seek(0, 0);
    ASSERT_TRUE(back.Load(v1));
    EXPECT_EQ(back.Resolve(x), y);

    // A cycle, a missing terminator: the load fails and the table is empty.
    TBuffer cycle(new Vok::DynamicBuffer, true);
    // y <- x followed by x <- y forms a cycle, so the whole load fails and leaves the table empty
    // rather than half filled.
    cycle.WriteUInt(0);
    y.WriteToStream(cycle);
    x.WriteToStream(cycle);
    x.WriteToStream(cycle);
    y.WriteToStream(cycle);
    KUID::Null().WriteToStream(cycle);
    cycle.Seek(0, 0);
    EXPECT_FALSE(back.Load(cycle));
    EXPECT_EQ(back.Count(), 0);
    TBuffer cut(new Vok::DynamicBuffer, true);
    cut.WriteUInt(0);
    y.WriteToStream(cut);
    x.WriteToStream(cut);
    cut.Seek(0, 0);
    // Without the terminator the load fails, and again nothing is kept.
    EXPECT_FALSE(back.Load(cut));
    EXPECT_EQ(back.Count(), 0);
}

// ---------------------------------------------------------------------------
// Dependency table and the cached tests over the database

class DatabaseTest : public ::testing::Test {
protected:
    // Both set-up and tear-down clear the global tables and the dependency collector, so records
    // and links from one test never reach the next.
    void SetUp() override {
        ClearTables();
        SetDependencyCollector(nullptr);
    }
    void TearDown() override {
        ClearTables();
        SetDependencyCollector(nullptr);
    }
    // Inserts a record with an installed path and library "lib". Without both, the record counts
    // as not local and its dependencies are never computed. EXPECT_TRUE reports a refused insert
    // without stopping the test.
    QADAssetRecord *Add(const KUID &k, const char *installed = "p") {
        auto *r = new QADAssetRecord;
        r->kuid = k;
        r->installedPath = installed;
        r->library = Vok::PString("lib");
        EXPECT_TRUE(InsertLoadedRecord(r));
        return r;
    }
};

TEST_F(DatabaseTest, SetDependenciesKeepsLinkBits) {
    // a needs c and a KUID that has no record; b needs c.
    const KUID a(1, 1, 0), b(1, 2, 0), c(1, 3, 0), missing(1, 9, 0);
    QADAssetRecord *ra = Add(a);
    QADAssetRecord *rb = Add(b);
    QADAssetRecord *rc = Add(c);
    KUIDList needs;
    needs.Add(c);
    needs.Add(missing);
    QADDependencyTable::SetDependencies(*ra, needs);
    KUIDList needsC;
    needsC.Add(c);
    QADDependencyTable::SetDependencies(*rb, needsC);

    // Only the low two link bits are checked: a depends on others, and c is depended on.
    EXPECT_EQ(int(ra->links.load() & 3), QADAssetRecord::kDependsOnOthers);
    EXPECT_EQ(int(rc->links.load() & 3), QADAssetRecord::kOthersDependOnIt);
    KUIDList dependents;
    QADDependencyTable::CollectDependents(c, dependents);
    EXPECT_EQ(dependents.Count(), 2u); // both depend on c
    // Count 4: a, b, c and the missing KUID each have a node.
    EXPECT_TRUE(QADDependencyTable::Find(missing) != nullptr); // never installed, still a node
    EXPECT_EQ(QADDependencyTable::Count(), 4);

    // Dropping every dependency clears bit 0 and marks both caches valid and false.
    ra->stateFlags.store(QADAssetRecord::kMissingDeps | QADAssetRecord::kFaultyDeps);
    QADDependencyTable::SetDependencies(*ra, KUIDList());
    EXPECT_EQ(int(ra->links.load() & 3), 0);
    EXPECT_EQ(int(ra->stateFlags.load()), QADAssetRecord::kMissingDepsValid | QADAssetRecord::kFaultyDepsValid);
    KUIDList out;
    QADDependencyTable::CollectDependencies(a, out);
    EXPECT_TRUE(out.IsEmpty());
    // A fresh list is assigned before collecting again, so earlier results do not add up.
    QADDependencyTable::CollectDependents(c, dependents = KUIDList());
    EXPECT_EQ(dependents.Count(), 1u);
    EXPECT_EQ(int(rc->links.load() & 3), QADAssetRecord::kOthersDependOnIt); // b still needs c
    // The last asset that needed c lets it go: c's record no longer says
    // that others depend on it.
    QADDependencyTable::SetDependencies(*rb, KUIDList());
    // c's bit drops only when its last dependent, b, lets it go, and returns when b needs c once
    // more.
    EXPECT_EQ(int(rc->links.load() & 3), 0);
    QADDependencyTable::SetDependencies(*rb, needsC);
    EXPECT_EQ(int(rc->links.load() & 3), QADAssetRecord::kOthersDependOnIt);

    // Dependents through the remap tables.
    ASSERT_TRUE(GetDatabase().resolution.Add(KUID(1, 8, 0), c));
    QADAssetRecord *rd = Add(KUID(1, 4, 0));
    KUIDList needsOld;
    needsOld.Add(KUID(1, 8, 0));
    QADDependencyTable::SetDependencies(*rd, needsOld);
    KUIDList viaRemap;
    QADDependencyTable::CollectDependents(c, viaRemap);
    EXPECT_EQ(viaRemap.Count(), 2u);
}

TEST_F(DatabaseTest, DependencyStreamForm) {
    // An empty table is the version bytes 1, 0 and a zero node count.
    TBuffer empty(new Vok::DynamicBuffer, true);
    QADDependencyTable::Save(empty);
    EXPECT_EQ(Bytes(empty), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0}));

    QADAssetRecord *ra = Add(KUID(1, 1, 0));
    KUIDList needs;
    needs.Add(KUID(1, 2, 0));
    QADDependencyTable::SetDependencies(*ra, needs);
    TBuffer saved(new Vok::DynamicBuffer, true);
    QADDependencyTable::Save(saved);
    const std::vector<uint8_t> bytes = Bytes(saved);
    // 6 header bytes plus two nodes of 24 bytes each: the KUID's 8, the dependency count's 4, one
    // linked KUID's 8, and the other count's 4.
    EXPECT_EQ(bytes.size(), 6u + 2 * (8 + 4 + 8 + 4));
    // In bucket order (hash (content << 5) ^ version ^ user: 33, then 65):
    // the node's KUID (content id, packed word), its dependencies, its
    // dependents.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 0, 2, 0, 0, 0,
                                           1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                           2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
    // The table is cleared before Load, so the dependency found afterwards comes from the stream
    // and not from SetDependencies.
    QADDependencyTable::Clear();
    saved.Seek(0, 0);
    ASSERT_TRUE(QADDependencyTable::Load(saved));
    KUIDList out;
    QADDependencyTable::CollectDependencies(KUID(1, 1, 0), out);
    ASSERT_EQ(out.Count(), 1u);
    EXPECT_EQ(*out.begin(), KUID(1, 2, 0));

    TBuffer wrong(new Vok::DynamicBuffer, true);
    // Version 2 is refused.
    wrong.Write("\x02\x00\x00\x00\x00\x00", 6);
    wrong.Seek(0, 0);
    EXPECT_FALSE(QADDependencyTable::Load(wrong));
    // A count that the stream cannot hold fails without allocating for it.
    TBuffer huge(new Vok::DynamicBuffer, true);
    // Version 1 with a count of 0x7FFFFFFF nodes. The six-byte stream cannot hold them, so Load
    // fails and leaves no node.
    huge.Write("\x01\x00\xFF\xFF\xFF\x7F", 6);
    huge.Seek(0, 0);
    EXPECT_FALSE(QADDependencyTable::Load(huge));
    EXPECT_EQ(QADDependencyTable::Count(), 0);
}

// A section read back builds the table that linking each entry's KUIDs
// one by one builds: lists in order (taken whole), out of order or with a
// repeat, a node listed twice, negative user ids (their order is signed),
// far more KUIDs in the links than nodes in the count, and more nodes
// than the table's first buckets hold, and sections whose entries are as
// many as their nodes but not in the table's order. The loaded table then takes a new
// node as the other does; a section cut short leaves no node behind.
TEST_F(DatabaseTest, DependencySectionReadsAsLinkingOneByOne) {
    // One section entry: a node's KUID and its two link lists, written in the given order, which
    // need not be sorted.
    struct Entry {
        KUID kuid;
        std::vector<KUID> dependencies, dependents;
    };
    // Writes a dependency section by hand: version bytes 1, 0, then the entry count. Each entry
    // follows as its packed KUID, word1 before word0, then each list as a count and its packed
    // KUIDs.
    const auto section = [](const std::vector<Entry> &entries) {
        TBuffer out(new Vok::DynamicBuffer, true);
        const uint8_t version[2] = {1, 0};
        out.Write(version, 2);
        out.WriteUInt(uint32_t(entries.size()));
        const auto put = [&out](const KUID &k) {
            const KUID::Packed p = KUID::Pack(k);
            out.WriteUInt(p.word1);
            out.WriteUInt(p.word0);
        };
        for (const Entry &e : entries) {
            put(e.kuid);
            for (const std::vector<KUID> *list : {&e.dependencies, &e.dependents}) {
                out.WriteUInt(uint32_t(list->size()));
                for (const KUID &k : *list) put(k);
            }
        }
        return Bytes(out);
    };
    // Saves the current table; two tables are compared through these bytes.
    const auto savedTable = [] {
        TBuffer saved(new Vok::DynamicBuffer, true);
        QADDependencyTable::Save(saved);
        return Bytes(saved);
    };
    // Two entries that depend on 1500 KUIDs each, all of distinct users and none with an entry of
    // its own.
    std::vector<Entry> many(2);
    many[0].kuid = KUID(9, 1, 0);
    many[1].kuid = KUID(9, 2, 0);
    for (int32_t i = 0; i < 3000; ++i) many[i % 2].dependencies.push_back(KUID(10 + i, i, 0));
    // More nodes than the table's first buckets hold (it grows once while
    // linking one by one); half the dependencies name KUIDs that have no
    // entry of their own, so the load finds more nodes than its count.
    std::vector<Entry> grown(36000);
    // Traced: entry i has KUID (100 + i % 50, i, i % 3) and one dependency with content (i * 7) %
    // 72000, which often names no entry. Every fifth entry also lists two dependents.
    for (int32_t i = 0; i < int32_t(grown.size()); ++i) {
        grown[size_t(i)].kuid = KUID(100 + i % 50, i, i % 3);
        grown[size_t(i)].dependencies.push_back(KUID(100 + (i * 31) % 50, (i * 7) % 72000, 0));
        if (i % 5 == 0)
            grown[size_t(i)].dependents = {KUID(100 + i % 50, (i + 1) % 36000, (i + 1) % 3),
                                           KUID(101 + i % 50, i, 2)};
    }
    // Cases: unsorted lists with a dependent of another user, a list with a repeat, one KUID given
    // twice with different lists, negative users, a short out-of-order list, then many and grown.
    const std::vector<std::vector<Entry>> cases = {
        {{KUID(1, 1, 0), {KUID(1, 2, 0), KUID(1, 3, 0), KUID(2, 1, 0)}, {KUID(5, 5, 1)}},
         {KUID(1, 2, 0), {}, {KUID(1, 1, 0)}}},
        {{KUID(1, 1, 0), {KUID(2, 1, 0), KUID(1, 3, 0), KUID(1, 3, 0), KUID(1, 2, 0)}, {}}},
        {{KUID(1, 1, 0), {KUID(1, 2, 0), KUID(1, 4, 0)}, {}}, {KUID(1, 1, 0), {KUID(1, 3, 0), KUID(1, 5, 0)}, {}}},
        {{KUID(1, 1, 0), {KUID(-5, 1, 127), KUID(-1, 2, 127), KUID(3, 1, 0)}, {KUID(-2, 0, 127), KUID(0, 0, 0)}}},
        {{KUID(1, 1, 0), {KUID(3, 1, 0), KUID(-1, 2, 127)}, {}}},
        many,
        grown,
        // Two KUIDs of one bucket (hash 33), against their order; a node
        // listed twice beside a node only linked (as many entries as nodes).
        {{KUID(33, 0, 0), {}, {}}, {KUID(1, 1, 0), {}, {}}},
        {{KUID(1, 1, 0), {}, {}}, {KUID(1, 1, 0), {KUID(5, 5, 0)}, {}}},
    };
    // For each case, the expected bytes and node count come from linking every KUID one by one
    // through FindOrCreate. The table is then cleared and the same entries are read from a
    // section, which must save the same bytes.
    for (size_t c = 0; c < cases.size(); ++c) {
        QADDependencyTable::Clear();
        for (const Entry &e : cases[c]) {
            QADDependencyTable::DependencyInfo *node = QADDependencyTable::FindOrCreate(e.kuid);
            for (const KUID &k : e.dependencies) node->dependencies.insert(QADDependencyTable::FindOrCreate(k));
            for (const KUID &k : e.dependents) node->dependents.insert(QADDependencyTable::FindOrCreate(k));
        }
        const std::vector<uint8_t> expected = savedTable();
        const int32_t nodes = QADDependencyTable::Count();
        if (cases[c].size() == grown.size()) {
            // Confirms that grown really holds more than eight nodes per starting bucket.
            EXPECT_GT(nodes, 8 * QADDependencyTable::kBucketCount);
        }
        QADDependencyTable::Clear();
        const std::vector<uint8_t> bytes = section(cases[c]);
        TBuffer in(new Vok::DynamicBuffer, true);
        in.Write(bytes.data(), uint32_t(bytes.size()));
        in.Seek(0, 0);
        ASSERT_TRUE(QADDependencyTable::Load(in)) << c;
        EXPECT_EQ(QADDependencyTable::Count(), nodes) << c;
        EXPECT_EQ(savedTable(), expected) << c;
        // Every node is found in its chain, and the table takes new nodes
        // as one built link by link does.
        for (const Entry &e : cases[c]) {
            ASSERT_NE(QADDependencyTable::Find(e.kuid), nullptr) << c;
            for (const KUID &k : e.dependencies) ASSERT_NE(QADDependencyTable::Find(k), nullptr) << c;
        }
        // One more node is added after the load and after the one-by-one build. Equal bytes show
        // that the loaded buckets and chains take a new node just as the built ones do.
        QADDependencyTable::FindOrCreate(KUID(77, 5, 0))->dependencies.insert(
            QADDependencyTable::Find(cases[c].front().kuid));
        const std::vector<uint8_t> loadedThenLinked = savedTable();
        QADDependencyTable::Clear();
        for (const Entry &e : cases[c]) {
            QADDependencyTable::DependencyInfo *node = QADDependencyTable::FindOrCreate(e.kuid);
            for (const KUID &k : e.dependencies) node->dependencies.insert(QADDependencyTable::FindOrCreate(k));
            for (const KUID &k : e.dependents) node->dependents.insert(QADDependencyTable::FindOrCreate(k));
        }
        QADDependencyTable::FindOrCreate(KUID(77, 5, 0))->dependencies.insert(
            QADDependencyTable::Find(cases[c].front().kuid));
        EXPECT_EQ(loadedThenLinked, savedTable()) << c;
        QADDependencyTable::Clear();
        // A section cut short anywhere is refused and leaves no node.
        for (const size_t cut : {size_t(7), bytes.size() / 3, bytes.size() - 1}) {
            // Cuts at 7 bytes, at a third and at one byte short; each must fail and leave the
            // table empty.
            TBuffer part(new Vok::DynamicBuffer, true);
            part.Write(bytes.data(), uint32_t(cut));
            part.Seek(0, 0);
            EXPECT_FALSE(QADDependencyTable::Load(part)) << c << " " << cut;
            EXPECT_EQ(QADDependencyTable::Count(), 0) << c << " " << cut;
        }
        // The full section is loaded again for the checks below.
        in.Seek(0, 0);
        ASSERT_TRUE(QADDependencyTable::Load(in)) << c;
        EXPECT_EQ(savedTable(), expected) << c;
        // The saved table itself (its nodes in the table's own order) reads
        // back to the same table, followed by the bytes after it.
        TBuffer again(new Vok::DynamicBuffer, true);
        // The table's own saved bytes, followed by "tail", load to the same table and leave the
        // read position at the tail.
        again.Write(expected.data(), uint32_t(expected.size()));
        again.Write("tail", 4);
        again.Seek(0, 0);
        ASSERT_TRUE(QADDependencyTable::Load(again)) << c;
        EXPECT_EQ(QADDependencyTable::Count(), nodes) << c;
        EXPECT_EQ(savedTable(), expected) << c;
        char tail[4] = {};
        EXPECT_EQ(again.Read(tail, 4), 4u) << c;
        EXPECT_EQ(std::string(tail, 4), "tail") << c;
        // Its lists of two or more are runs in the load's store. Each
        // dependency list loses its first link and takes it back: the table
        // saves the same bytes.
        std::set<const QADDependencyTable::DependencyInfo *> changed;
        for (const Entry &e : cases[c]) {
            QADDependencyTable::DependencyInfo *node = QADDependencyTable::Find(e.kuid);
            // A node listed twice is visited only once, and lists shorter than two are skipped.
            // Erasing the first link moves the list out of the store into its own block; putting
            // the link back restores the same links, so the saved bytes do not change.
            if (node->dependencies.size() < 2 || !changed.insert(node).second) continue;
            EXPECT_TRUE(node->dependencies.IsRunForTest()) << c;
            QADDependencyTable::DependencyInfo *first = *node->dependencies.begin();
            node->dependencies.erase(first);
            EXPECT_FALSE(node->dependencies.IsRunForTest()) << c;
            node->dependencies.insert(first);
        }
        EXPECT_EQ(savedTable(), expected) << c;
        // Each node's links in NodeOrder, without repeats.
        for (const Entry &e : cases[c]) {
            const QADDependencyTable::DependencyInfo *node = QADDependencyTable::Find(e.kuid);
            ASSERT_NE(node, nullptr);
            const QADDependencyTable::DependencyInfo *previous = nullptr;
            for (const QADDependencyTable::DependencyInfo *d : node->dependencies) {
                if (previous) {
                    // A negative Compare for each neighbouring pair means the links iterate
                    // strictly in NodeOrder, with no repeats.
                    EXPECT_LT(previous->Compare(*d), 0) << c;
                }
                previous = d;
            }
        }
        // A record's dependencies set again over the loaded links.
        if (cases[c].size() == many.size() && cases[c].front().kuid == many.front().kuid) {
            QADAssetRecord *record = Add(many.front().kuid);
            KUIDList fewer;
            fewer.Add(many.front().dependencies[2]);
            // Replacing a loaded list of 1500 with one KUID leaves one dependency, and that KUID
            // keeps only this record as its dependent.
            QADDependencyTable::SetDependencies(*record, fewer);
            KUIDList out;
            QADDependencyTable::CollectDependencies(many.front().kuid, out);
            ASSERT_EQ(out.Count(), 1u) << c;
            KUIDList dependents;
            QADDependencyTable::CollectDependents(many.front().dependencies[2], dependents);
            ASSERT_EQ(dependents.Count(), 1u) << c;
            EXPECT_EQ(*dependents.begin(), many.front().kuid) << c;
            // Drops the inserted record so that the next case starts from an empty database.
            ClearTables();
        }
    }
    QADDependencyTable::Clear();
    // The load's store of links goes when the table is cleared.
    const size_t live = Vok::BulkMemory::GetStats().liveBlocks;
    const std::vector<uint8_t> bytes = section(grown);
    TBuffer in(new Vok::DynamicBuffer, true);
    in.Write(bytes.data(), uint32_t(bytes.size()));
    in.Seek(0, 0);
    ASSERT_TRUE(QADDependencyTable::Load(in));
    EXPECT_TRUE(QADDependencyTable::Find(grown.front().kuid)->dependents.IsRunForTest());
    EXPECT_GT(Vok::BulkMemory::GetStats().liveBlocks, live);
    QADDependencyTable::Clear();
    EXPECT_EQ(Vok::BulkMemory::GetStats().liveBlocks, live);
}

// A node's links hold none or one in place, a sorted array from the second
// on, and a set once a long array is changed out of order: against a plain
// set in NodeOrder, in long random mixes of inserts (repeats included),
// appends in order, erases, whole lists assigned and clears, they hold the
// same nodes in the same order. A node whose links are one each way takes
// no block for them.
TEST(DependencyLinks, FollowAPlainSet) {
    using QADDependencyTable::DependencyInfo;
    using QADDependencyTable::LinkSet;
    // Weights out of 16 for each operation in one mix; a larger append weight builds long lists in
    // order.
    struct Mix {
        int nodes;       // distinct KUIDs
        uint32_t insert; // of 16: inserts at random
        uint32_t append; // of 16: the next node in order after the largest held
        uint32_t erase;  // of 16 (the rest: assign a random list, now and then clear)
    };
    // Small sets, so the one-link form comes and goes; arrays around the
    // length where they turn into sets; long lists built in order, then
    // changed.
    for (const Mix mix : {Mix{12, 6, 0, 9}, Mix{150, 8, 2, 5}, Mix{400, 2, 10, 3}, Mix{3000, 1, 13, 1}}) {
        // Node i gets content id (i * 7) % nodes. These are distinct, because 7 shares no factor
        // with any node count used. ordered holds the same nodes sorted by NodeOrder.
        std::vector<std::unique_ptr<DependencyInfo>> nodes;
        for (int i = 0; i < mix.nodes; ++i)
            nodes.push_back(std::make_unique<DependencyInfo>(KUID(3, (i * 7) % mix.nodes, i % 2)));
        std::vector<DependencyInfo *> ordered;
        for (const auto &n : nodes) ordered.push_back(n.get());
        std::sort(ordered.begin(), ordered.end(), QADDependencyTable::NodeOrder());
        LinkSet links;
        std::set<DependencyInfo *, QADDependencyTable::NodeOrder> plain;
        uint32_t seed = 12345;
        bool sawArray = false, sawSet = false;
        for (int step = 0; step < 20000; ++step) {
            // A linear congruential step from a fixed seed makes every run repeat exactly.
            // Different bit ranges of the seed choose the node and the operation.
            seed = seed * 1664525u + 1013904223u;
            DependencyInfo *node = nodes[(seed >> 8) % nodes.size()].get();
            const uint32_t op = (seed >> 20) % 16;
            // While fewer than two links are held, three more of the 16 values insert, so small
            // sets keep crossing the one-link form.
            if (op < mix.insert || (plain.size() < 2 && op < mix.insert + 3)) {
                links.insert(node);
                plain.insert(node);
            } else if (op < mix.insert + mix.append) {
                // Appends the node just after the largest held one in NodeOrder, wrapping to the
                // first when the largest is last, so growing lists arrive in order.
                auto next = plain.empty() ? ordered.begin()
                                          : std::upper_bound(ordered.begin(), ordered.end(), *plain.rbegin(),
                                                             QADDependencyTable::NodeOrder());
                if (next == ordered.end()) next = ordered.begin();
                links.insert(*next);
                plain.insert(*next);
            } else if (op < mix.insert + mix.append + mix.erase) {
                // Now and then the largest, which an array drops in place.
                DependencyInfo *gone = (op & 1) && !plain.empty() ? *plain.rbegin() : node;
                links.erase(gone);
                plain.erase(gone);
            } else if ((seed >> 4) % 8 == 0) {
                links.clear();
                plain.clear();
            } else {
                // Assigns a list of nodes picked from ordered by seed bits, so it arrives already
                // sorted.
                std::vector<DependencyInfo *> list;
                for (DependencyInfo *n : ordered)
                    if ((seed >> (n->kuid.contentId % 13)) & 1) list.push_back(n);
                plain = decltype(plain)(list.begin(), list.end());
                links.assign(std::move(list));
            }
            ASSERT_EQ(links.size(), plain.size()) << step;
            ASSERT_EQ(links.empty(), plain.empty()) << step;
            // After every step the link set must match the plain set in size, emptiness and order.
            ASSERT_TRUE(std::equal(links.begin(), links.end(), plain.begin(), plain.end())) << step;
            sawArray = sawArray || links.IsArrayForTest();
            sawSet = sawSet || (links.size() > 1 && !links.IsArrayForTest());
        }
        EXPECT_TRUE(sawArray) << mix.nodes;
        // The set form appears only in mixes with more nodes than LinkSet::kArrayEdits; smaller
        // mixes stay as arrays or single links.
        EXPECT_EQ(sawSet, mix.nodes > int(LinkSet::kArrayEdits)) << mix.nodes;
    }
    // A node with its links in one word each: 48 bytes, a heap block of 64
    // with the allocator's word (80 with a word for the link and one for
    // the block each way).
    EXPECT_LE(sizeof(QADDependencyTable::DependencyInfo), 48u);
}

// A long list that comes in order, or whole, stays an array (a word a
// link); one insert out of order makes it a set with the same links.
// A run of links that lies in a load's store is read where it lies; its
// first change (an insert, a repeat, an erase, a clear, a whole list)
// leaves the store as it was and goes on as a block: the same nodes in the
// same order as a plain set, at every length around the array's edit limit.
TEST(DependencyLinks, RunsInAStoreChangeAsTheirOwnBlock) {
    using QADDependencyTable::DependencyInfo;
    using QADDependencyTable::LinkSet;
    // Nodes have even content ids 2 to 400, so the outside node, with content 1, sorts before all
    // of them.
    std::vector<std::unique_ptr<DependencyInfo>> nodes;
    for (int i = 0; i < 200; ++i) nodes.push_back(std::make_unique<DependencyInfo>(KUID(6, 2 * i + 2, 0)));
    DependencyInfo outside(KUID(6, 1, 0)); // before every other
    enum Change { Insert, InsertHeld, InsertFirst, Erase, EraseLast, Clear, Assign };
    for (const size_t length : {size_t(2), size_t(3), size_t(63), size_t(64), size_t(65), size_t(150)}) {
        for (const Change change : {Insert, InsertHeld, InsertFirst, Erase, EraseLast, Clear, Assign}) {
            SCOPED_TRACE(testing::Message() << length << " " << int(change));
            // The store: a length word, then the run's nodes, then a word
            // after it that no change may touch.
            std::vector<DependencyInfo *> store;
            // The store given to TakeRun starts with the run's length stored as a pointer-sized
            // word, then the nodes, then nodes[199] as a guard.
            store.push_back(reinterpret_cast<DependencyInfo *>(uintptr_t(length)));
            std::set<DependencyInfo *, QADDependencyTable::NodeOrder> plain;
            for (size_t i = 0; i < length; ++i) {
                store.push_back(nodes[i].get());
                plain.insert(nodes[i].get());
            }
            store.push_back(nodes[199].get());
            const std::vector<DependencyInfo *> before = store;
            LinkSet links;
            // TakeRun makes the link set read the nodes where they lie in the store.
            links.TakeRun(store.data());
            EXPECT_TRUE(links.IsRunForTest());
            ASSERT_EQ(links.size(), length);
            EXPECT_TRUE(std::equal(links.begin(), links.end(), plain.begin(), plain.end()));
            switch (change) {
            case Insert:
                links.insert(nodes[length].get());
                plain.insert(nodes[length].get());
                break;
            case InsertHeld:
                links.insert(nodes[length / 2].get());
                break;
            case InsertFirst:
                links.insert(&outside);
                plain.insert(&outside);
                break;
            case Erase:
                links.erase(nodes[length / 2].get());
                plain.erase(nodes[length / 2].get());
                break;
            case EraseLast:
                links.erase(nodes[length - 1].get());
                plain.erase(nodes[length - 1].get());
                break;
            case Clear:
                links.clear();
                plain.clear();
                break;
            case Assign:
                links.assign(std::vector<DependencyInfo *>{nodes[7].get(), nodes[9].get()});
                plain = {nodes[7].get(), nodes[9].get()};
                break;
            }
            // No change may write into the store. Every change except inserting a node already
            // held moves the list out of the run into a block of its own.
            EXPECT_EQ(store, before);
            if (change != InsertHeld) {
                EXPECT_FALSE(links.IsRunForTest());
            }
            ASSERT_EQ(links.size(), plain.size());
            EXPECT_TRUE(std::equal(links.begin(), links.end(), plain.begin(), plain.end()));
            // Later changes go on as for any list.
            links.insert(nodes[198].get());
            plain.insert(nodes[198].get());
            links.erase(nodes[1].get());
            plain.erase(nodes[1].get());
            ASSERT_EQ(links.size(), plain.size());
            EXPECT_TRUE(std::equal(links.begin(), links.end(), plain.begin(), plain.end()));
        }
    }
}

TEST(DependencyLinks, LongListsInOrderStayArrays) {
    using QADDependencyTable::DependencyInfo;
    std::vector<std::unique_ptr<DependencyInfo>> nodes;
    for (int i = 0; i < 10000; ++i) nodes.push_back(std::make_unique<DependencyInfo>(KUID(5, i + 1, 0)));
    QADDependencyTable::LinkSet links;
    // Inserting contents 2 to 10000 in ascending order, then a repeat, keeps the array form.
    for (int i = 1; i < 10000; ++i) links.insert(nodes[size_t(i)].get());
    links.insert(nodes[5000].get()); // already held
    EXPECT_TRUE(links.IsArrayForTest());
    EXPECT_EQ(links.size(), 9999u);
    // nodes[0] sorts before every held link. This out-of-order insert turns the array into a set,
    // while iteration stays in order.
    links.insert(nodes[0].get()); // before every other
    EXPECT_FALSE(links.IsArrayForTest());
    ASSERT_EQ(links.size(), 10000u);
    size_t i = 0;
    for (DependencyInfo *d : links) EXPECT_EQ(d, nodes[i++].get());
    std::vector<DependencyInfo *> whole;
    for (const auto &n : nodes) whole.push_back(n.get());
    // Assigning a whole sorted list brings back the array form.
    links.assign(std::move(whole));
    EXPECT_TRUE(links.IsArrayForTest());
    EXPECT_EQ(links.size(), 10000u);
}

TEST_F(DatabaseTest, ObsoleteUpToDateAndInArchive) {
    // fresh differs from old only in its version.
    const KUID old(1, 1, 0), fresh(1, 1, 1);
    QADAssetRecord *r = Add(old);
    EXPECT_FALSE(r->IsObsolete());
    EXPECT_TRUE(r->IsUpToDate());
    // The remap makes old obsolete, but IsObsolete keeps its cached answer until the database
    // change counter moves.
    ASSERT_TRUE(GetDatabase().resolution.Add(old, fresh));
    EXPECT_FALSE(r->IsObsolete()); // cached until the counter moves
    GetDatabase().changeCounter.fetch_add(1);
    EXPECT_TRUE(r->IsObsolete());
    EXPECT_FALSE(r->IsUpToDate());

    EXPECT_FALSE(r->IsInArchive());
    auto *archive = new ArchiveRecord;
    archive->present = true;
    archive->kuids.Add(old);
    GetDatabase().archiveRecords.push_back(archive);
    EXPECT_FALSE(r->IsInArchive()); // cached
    // Clearing only kInArchiveValid makes the next IsInArchive look at the archive records again,
    // and it then finds old.
    r->flags.fetch_and(uint8_t(~QADAssetRecord::kInArchiveValid));
    EXPECT_TRUE(r->IsInArchive());
}

// Reads the leading number of the user keywords with atoi as a content id of user 1. A record
// without keywords adds nothing and still reports success.
bool CollectFromKeywords(const QADAssetRecord &record, KUIDList &out) {
    // The test's collector: the user keywords name content ids of user 1.
    const char *p = record.userKeywords;
    if (!p) return true;
    out.Add(KUID(1, atoi(p), 0));
    return true;
}

TEST_F(DatabaseTest, MissingAndFaultyDependencies) {
    QADAssetRecord *r = Add(KUID(1, 1, 0));
    EXPECT_FALSE(r->HasMissingDependencies()); // no collector: cannot tell
    // The valid bit stays clear, so the answer is computed afresh once a collector is set.
    EXPECT_EQ(r->stateFlags.load() & QADAssetRecord::kMissingDepsValid, 0);

    SetDependencyCollector(&CollectFromKeywords);
    r->userKeywords = "7";
    // Keyword "7" names KUID(1,7,0), which has no record yet.
    EXPECT_TRUE(r->HasMissingDependencies());
    EXPECT_FALSE(r->HasFaultyDependencies());
    QADAssetRecord *dep = Add(KUID(1, 7, 0));
    EXPECT_TRUE(r->HasMissingDependencies()); // cached
    // Clearing the state drops the cached answers. Now the dependency exists but is marked faulty.
    r->stateFlags.store(0);
    dep->stateFlags.store(QADAssetRecord::kFaulty);
    EXPECT_FALSE(r->HasMissingDependencies());
    EXPECT_TRUE(r->HasFaultyDependencies());
    // A record that is not local is never computed.
    QADAssetRecord *remote = Add(KUID(1, 5, 0), "");
    // An empty installed path and no library make the record not local.
    remote->library = Vok::PString();
    remote->userKeywords = "99";
    EXPECT_FALSE(remote->HasMissingDependencies());
}

TEST_F(DatabaseTest, LoadedRecordsMergeOrConflict) {
    auto *first = new QADAssetRecord;
    first->kuid = KUID(3, 3, 0);
    first->editingFolder = "editing/a";
    ASSERT_TRUE(InsertLoadedRecord(first));
    auto *second = new QADAssetRecord;
    second->kuid = KUID(3, 3, 0);
    second->localFolder = "local/b";
    // A second record with the same KUID and a local folder merges into the first, so one record
    // remains, now holding the local folder.
    EXPECT_TRUE(InsertLoadedRecord(second));
    EXPECT_EQ(GetDatabase().assetList.size(), 1u);
    EXPECT_EQ(S(FindRecord(KUID(3, 3, 0))->localFolder), "local/b");
    auto *third = new QADAssetRecord;
    third->kuid = KUID(3, 3, 0);
    third->editingFolder = "editing/c";
    // A third record with a different editing folder conflicts with the first and is refused.
    EXPECT_FALSE(InsertLoadedRecord(third));
    auto *null = new QADAssetRecord;
    // A record with a null KUID is refused.
    EXPECT_FALSE(InsertLoadedRecord(null));
}

} // namespace
