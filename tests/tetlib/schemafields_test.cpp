// Tags bound to one schema entry hold the same schema texts and rules, so
// they share one block of them; a tag whose texts or rules differ has its
// own, a change to a shared block is made on a copy, and the block goes
// with the last tag that holds it, in any order.
#include "engine_fixture.h"

#include <memory>
#include <string>
#include <vector>

namespace tetlibtest {
namespace {

constexpr const char *kEntries = R"(
mass
{
  kind "value"
  type "float"
  source "a"
  datatype "kg"
  validation
  {
    ispositive 1
    isnotzero 1
  }
}
length
{
  kind "value"
  type "float"
  source "a"
  datatype "kg"
  validation
  {
    ispositive 1
  }
}
plain
{
  kind "value"
  type "string"
}
)";

class SchemaFieldsTest : public EngineTest {
protected:
    std::unique_ptr<ZUDLib::Tag> Bound(const char *entry, const char *value, const char *filter = nullptr) {
        auto tag = std::make_unique<ZUDLib::Tag>(0, nullptr, Vok::PString(entry));
        const ACSChunkRef definition = entries_.GetContainer(entry);
        tag->SetSource(definition.GetString("source"));
        tag->SetDatatype(definition.GetString("datatype"));
        if (filter) tag->SetFilter(Vok::PString(filter));
        tag->SetValue(Vok::PString(value));
        tag->BindRules(definition);
        return tag;
    }
    ACSChunkRef entries_ = ParseConfig(kEntries);
};

TEST_F(SchemaFieldsTest, TagsOfOneEntryShareTheirSchemaFields) {
    std::vector<std::unique_ptr<ZUDLib::Tag>> masses;
    for (int i = 0; i < 5; ++i) masses.push_back(Bound("mass", i % 2 ? "1" : "0"));
    for (const auto &tag : masses) {
        EXPECT_EQ(tag->SchemaFieldsForTest(), masses[0]->SchemaFieldsForTest());
        EXPECT_STREQ(static_cast<const char *>(tag->Source()), "a");
        EXPECT_STREQ(static_cast<const char *>(tag->Datatype()), "kg");
        EXPECT_EQ(tag->RuleCount(), 2u);
    }
    // The rules run on each tag's own value.
    EXPECT_FALSE(masses[0]->RunRules());
    EXPECT_TRUE(masses[1]->RunRules());

    // Other rules, another text, or nothing at all: not the same block.
    auto length = Bound("length", "1");
    auto filtered = Bound("mass", "1", "*.im");
    auto plain = Bound("plain", "x");
    EXPECT_NE(length->SchemaFieldsForTest(), masses[0]->SchemaFieldsForTest());
    EXPECT_NE(filtered->SchemaFieldsForTest(), masses[0]->SchemaFieldsForTest());
    EXPECT_EQ(plain->SchemaFieldsForTest(), nullptr);
    EXPECT_EQ(length->RuleCount(), 1u);
    EXPECT_STREQ(static_cast<const char *>(filtered->Filter()), "*.im");
    EXPECT_EQ(Bound("mass", "1", "*.im")->SchemaFieldsForTest(), filtered->SchemaFieldsForTest());

    // A change to one tag of a shared block is its own.
    masses[2]->SetFilter(Vok::PString("*.txt"));
    EXPECT_NE(masses[2]->SchemaFieldsForTest(), masses[0]->SchemaFieldsForTest());
    EXPECT_STREQ(static_cast<const char *>(masses[2]->Filter()), "*.txt");
    EXPECT_EQ(masses[2]->RuleCount(), 2u);
    for (size_t i : {0u, 1u, 3u, 4u}) EXPECT_EQ(masses[i]->Filter().GetNode(), nullptr) << i;

    // Tags go in any order; the last one takes the block (the leak check
    // and the address checker see a block that goes early or never).
    masses.erase(masses.begin());
    masses.pop_back();
    EXPECT_TRUE(masses[0]->RunRules());
    masses.clear();
    auto again = Bound("mass", "2");
    EXPECT_EQ(again->RuleCount(), 2u);
    EXPECT_TRUE(again->RunRules());
}

} // namespace
} // namespace tetlibtest
