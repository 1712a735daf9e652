// Build numbers right at the thresholds, through the code that compares
// them: a record stores the configuration's value + 0.005 and compares that
// as it stands (obsolete links into the resolution table up to 3.1,
// privileges from 2.5), while the display name (underscores below 2.9) and
// the "TO" region list (below 2.5) read the configuration's own value with
// 0.005 added once. Adding it twice put builds of exactly 3.1 on the wrong
// side.
#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/DatabaseCore.h"
#include "kelvaro/assetdb/DatabaseTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

std::string S(const Vok::String &s) {
    const char *p = s;
    return p ? p : "";
}
std::string S(const Vok::RecordText &s) {
    const char *p = s;
    return p ? p : "";
}

ACSChunkRef BuildConfig(float build) {
    ACSChunkRef c;
    c.CreateIfEmpty();
    c.SetString(Vok::PString("kind"), "scenery");
    c.SetFloat(Vok::PString("morvex-build"), build);
    return c;
}

TEST(BuildThresholds, DisplayNameUnderscoresBelow29) {
    const struct {
        float build;
        const char *name;
    } cases[] = {
        {2.8f, "My Loco"},   {2.894f, "My Loco"}, // int((2.894 + 0.005) x 100) = 289
        {2.896f, "My_Loco"}, {2.899f, "My_Loco"}, // 290.1, 290.4: a build of 2.9
        {2.9f, "My_Loco"},   {2.901f, "My_Loco"}, {3.1f, "My_Loco"},
    };
    for (const auto &c : cases) {
        ACSChunkRef config = BuildConfig(c.build);
        config.SetString(Vok::PString("username"), "My_Loco");
        QADAssetRecord r;
        ASSERT_TRUE(r.FillFromConfig(config, false));
        EXPECT_EQ(S(r.name), c.name) << c.build;
        EXPECT_EQ(S(GetAssetNameFromConfig(config)), c.name) << c.build;
    }
    // Without a usable value the record's default build (1.3, or 2.0 for
    // configurations with a mesh table or a class) is below 2.9.
    ACSChunkRef none;
    none.CreateIfEmpty();
    none.SetString(Vok::PString("username"), "My_Loco");
    none.SetString(Vok::PString("class"), "x");
    EXPECT_EQ(S(GetAssetNameFromConfig(none)), "My Loco");
}

TEST(BuildThresholds, RegionListTOBelow25) {
    const struct {
        float build;
        const char *regions;
    } cases[] = {
        {2.4f, "00"}, {2.494f, "00"}, {2.496f, "TO"}, {2.499f, "TO"}, {2.5f, "TO"}, {2.501f, "TO"}, {3.1f, "TO"},
    };
    for (const auto &c : cases) {
        ACSChunkRef config = BuildConfig(c.build);
        config.SetString(Vok::PString("category-region-0"), "to");
        QADAssetRecord r;
        ASSERT_TRUE(r.FillFromConfig(config, false));
        EXPECT_EQ(S(r.regions), c.regions) << c.build;
    }
}

TEST(BuildThresholds, PrivilegesFrom25) {
    // A template without a privileges container: listed only under the
    // rules of 2.5 and later.
    const struct {
        float build;
        bool listed;
    } cases[] = {
        {2.4f, false}, {2.494f, false}, {2.496f, true}, {2.499f, true}, {2.5f, true}, {2.501f, true},
    };
    for (const auto &c : cases) {
        ACSChunkRef config = BuildConfig(c.build);
        config.SetString(Vok::PString("product-type"), "template");
        QADAssetRecord r;
        ASSERT_TRUE(r.FillFromConfig(config, false));
        EXPECT_EQ((r.links.load() & QADAssetRecord::kListingPrivilege) != 0, c.listed) << c.build;
    }
}

class ObsoleteLinks : public ::testing::Test {
protected:
    void SetUp() override { ClearTables(); }
    void TearDown() override { ClearTables(); }
};

TEST_F(ObsoleteLinks, ResolutionTableUpToBuild31) {
    // The asset <kuid:7:300> declares <kuid:7:298> obsolete.
    const struct {
        float build;
        bool resolves;
    } cases[] = {
        {3.0f, true},  {3.099f, true},
        {3.1f, true},                // stored 3.105: int(310.5) = 310
        {3.101f, true}, {3.104f, true}, // 310.6, 310.9
        {3.106f, false}, {3.2f, false}, {3.5f, false},
    };
    const KUID own(7, 300, 0), old(7, 298, 0);
    for (const auto &c : cases) {
        ClearTables();
        ACSChunkRef config = BuildConfig(c.build);
        ACSChunkRef table;
        table.CreateIfEmpty();
        table.SetKUID(Vok::PString("0"), old);
        config.SetContainer(Vok::PString("obsolete-table"), table);

        auto *record = new QADAssetRecord();
        record->kuid = own;
        record->localFolder = Vok::String("local/hash-00/a");
        record->flags.store(QADAssetRecord::kLocallyEnabled);
        ASSERT_TRUE(record->FillFromConfig(config, false));
        ASSERT_TRUE(InsertLoadedRecord(record));
        RegisterObsoletes(*record, config);

        EXPECT_EQ(GetDatabase().obsoleteLinks.Resolve(old), own) << c.build; // table B always
        EXPECT_EQ(ResolveKUID(old), c.resolves ? own : old) << c.build;
    }
}

TEST(BuildThresholds, Helpers) {
    EXPECT_EQ(ConfigBuildHundredths(2.9f), 290);
    EXPECT_EQ(ConfigBuildHundredths(2.894f), 289);
    EXPECT_EQ(StoredBuildHundredths(3.105f), 310);
    EXPECT_EQ(StoredBuildHundredths(3.11f), 311);
    // Never an out-of-range cast.
    EXPECT_EQ(StoredBuildHundredths(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(StoredBuildHundredths(std::numeric_limits<float>::infinity()), INT32_MAX);
    EXPECT_EQ(ConfigBuildHundredths(-1e30f), INT32_MIN);
}

} // namespace
