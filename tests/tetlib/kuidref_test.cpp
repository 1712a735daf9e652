// KUID references checked against an asset database opened on a temporary
// root, its records added directly: not installed (166), known but not
// available here (168), of the wrong category (167, the only error) and
// the tags exempt from the category check. A KUID that the resolution
// table maps to another (an installed asset declared it obsolete) is
// checked as the asset it maps to.
#include "engine_fixture.h"

#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/DatabaseCore.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "tetlib/Tag.h"

#include <memory>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

class KUIDReferenceTest : public tetlibtest::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        root_ = tmp_.Path() + "/root";
        for (const char *f : {"editing", "local", "base", "settings", "cache"})
            std::filesystem::create_directories(root_ + "/" + f);
        QADOpenParams params;
        std::snprintf(params.rootPath, sizeof params.rootPath, "%s", root_.c_str());
        params.rebuildWhenUnreadable = false;
        ASSERT_TRUE(QADOpenDatabase(params));
        // A local scenery asset of category "BD" ...
        Add(KUID(7, 1, 0), "BD", "local/hash-07/a");
        // ... and one the database knows of but has no files of here.
        Add(KUID(7, 2, 0), "BD", "");
        // <kuid:7:50> and <kuid:7:51> were declared obsolete by them;
        // <kuid:7:52> only has an obsolete link (table B), which does not
        // resolve.
        QADDatabaseGuard guard(true, 0);
        ASSERT_TRUE(GetDatabase().resolution.Add(KUID(7, 50, 0), KUID(7, 1, 0)));
        ASSERT_TRUE(GetDatabase().resolution.Add(KUID(7, 51, 0), KUID(7, 2, 0)));
        ASSERT_TRUE(GetDatabase().obsoleteLinks.Add(KUID(7, 52, 0), KUID(7, 1, 0)));
    }
    void TearDown() override {
        GetDatabase().dirty = 0;
        QADCloseDatabase();
        EngineTest::TearDown();
    }

    void Add(const KUID &kuid, const char *categories, const char *localFolder) {
        QADDatabaseGuard guard(true, 0);
        auto *record = new QADAssetRecord();
        record->kuid = kuid;
        record->categories = Vok::String(categories);
        record->localFolder = Vok::String(localFolder);
        ASSERT_TRUE(InsertLoadedRecord(record));
    }

    std::string root_;
};

TEST_F(KUIDReferenceTest, AgainstTheDatabase) {
    const struct {
        const char *name;     // the tag's name
        const char *category; // the category its schema asks for ("" none)
        const char *value;
        bool ok;
        Lines records;
    } cases[] = {
        {"0", "", "<kuid:7:1>", true, {}},
        {"0", "", "<kuid:7:3>", true, {"166|<kuid:7:3>|| W ?"}},
        {"0", "", "<kuid:7:2>", true, {"168|<kuid:7:2>|| W ?"}},
        {"0", "", "", true, {"165|0|| W ?"}},
        {"bogey", "BD", "<kuid:7:1>", true, {}},
        {"bogey", "BD;-BG", "<kuid:7:1>", true, {}},                 // every token holds
        {"bogey", "BD;BR", "<kuid:7:1>", false, {"167|bogey|| E ?"}}, // BR does not
        {"bogey", "BG", "<kuid:7:1>", false, {"167|bogey|| E ?"}},
        {"mesh-asset", "BG", "<kuid:7:1>", true, {}}, // exempt from the category
        {"bogey", "BG", "<kuid:7:3>", true, {"166|<kuid:7:3>|| W ?"}}, // unknown: no category to compare
        // Through the resolution table.
        {"0", "", "<kuid:7:50>", true, {}},
        {"bogey", "BD", "<kuid:7:50>", true, {}},
        {"bogey", "BG", "<kuid:7:50>", false, {"167|bogey|| E ?"}},
        {"0", "", "<kuid:7:51>", true, {"168|<kuid:7:2>|| W ?"}},
        {"0", "", "<kuid:7:52>", true, {"166|<kuid:7:52>|| W ?"}},
    };
    for (const auto &c : cases) {
        eh_->Clear();
        ZUDLib::Container box(Vok::PString("kuid-table"), nullptr, Vok::PString("kuid-table"), 0, ACSChunkRef(), Vok::PString());
        ZUDLib::Tag tag(0, &box, Vok::PString(c.name));
        tag.SetCategory(Vok::PString(c.category));
        tag.SetValue(Vok::PString(c.value));
        EXPECT_EQ(ZUDLib::CheckKUIDReference(&tag), c.ok) << c.name << " " << c.value;
        EXPECT_EQ(Records(), c.records) << c.name << " " << c.category << " " << c.value;
    }
}

// The reference checks' findings (a configuration may hold very many
// references) go to the handler as bytes: nothing is pooled until the list
// is read, and then the texts are those of the table above.
TEST_F(KUIDReferenceTest, FindingsArePooledOnlyWhenRead) {
    eh_->Clear();
    ZUDLib::Container box(Vok::PString("kuid-table"), nullptr, Vok::PString("kuid-table"), 0, ACSChunkRef(), Vok::PString());
    ZUDLib::Tag unparsed(0, &box, Vok::PString("ref-not-a-kuid"));
    unparsed.SetValue(Vok::PString(""));
    ZUDLib::Tag wrongCategory(1, &box, Vok::PString("ref-wrong-category"));
    wrongCategory.SetCategory(Vok::PString("BG"));
    wrongCategory.SetValue(Vok::PString("<kuid:7:1>"));
    const uint64_t pooledBefore = Vok::PString::cache->GetStats().inserts;
    EXPECT_TRUE(ZUDLib::CheckKUIDReference(&unparsed));
    EXPECT_FALSE(ZUDLib::CheckKUIDReference(&wrongCategory));
    EXPECT_EQ(eh_->RecordCount(), 2u);
    EXPECT_EQ(Vok::PString::cache->GetStats().inserts, pooledBefore);
    EXPECT_EQ(Records(), (Lines{"165|ref-not-a-kuid|| W ?", "167|ref-wrong-category|| E ?"}));
}

// References as a configuration holds them (KUID values, read through
// their tags): checking them pools neither the values' texts nor the KUIDs
// named in the findings (a table of a million KUIDs pooled a million of
// each), and the texts are those of the values.
TEST_F(KUIDReferenceTest, ReferencesReadFromTheConfigurationPoolNothing) {
    eh_->Clear();
    ZUDLib::Container box(Vok::PString("kuid-table"), nullptr, Vok::PString("kuid-table"), 0, ACSChunkRef(), Vok::PString());
    const struct {
        const char *name;
        KUID kuid;
    } refs[] = {{"0", KUID(7, 3, 0)}, {"1", KUID(7, 3000, 5)}, {"2", KUID(7, 2, 0)}, {"3", KUID(7, 1, 0)}};
    ACSChunkRef config;
    std::vector<std::unique_ptr<ZUDLib::Tag>> tags;
    for (const auto &r : refs) config.SetKUID(Vok::PString(r.name), r.kuid);
    for (int32_t i = 0; i < 4; ++i) {
        tags.push_back(std::make_unique<ZUDLib::Tag>(i, &box, Vok::PString(refs[i].name)));
        tags.back()->SetValueFromChunk(config.GetChild(Vok::PString(refs[i].name)));
    }
    const uint64_t pooledBefore = Vok::PString::cache->GetStats().inserts;
    for (const auto &tag : tags) EXPECT_TRUE(ZUDLib::CheckKUIDReference(tag.get()));
    EXPECT_EQ(Vok::PString::cache->GetStats().inserts, pooledBefore);
    EXPECT_EQ(Records(), (Lines{"166|<kuid:7:3>|| W ?", "166|<kuid2:7:3000:5>|| W ?", "168|<kuid:7:2>|| W ?"}));
    // Read in full afterwards, each value is its KUID's text.
    for (size_t i = 0; i < tags.size(); ++i)
        EXPECT_STREQ(tags[i]->GetValue(), static_cast<const char *>(refs[i].kuid.ToTagText()));
}

} // namespace
