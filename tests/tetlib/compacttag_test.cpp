// Tags the schema does not know, and known tags with their configuration's
// value, are held in a compact form (their place in the walked
// configuration; a known one also its prototype) until something asks for
// the full tag. These tests show that the compact form answers as a full
// tag would: names and
// order, values, serial numbers of the findings, lookups by name from the
// rules, the export of a container mixing known and unknown tags, the
// removal of the findings when the container goes, and the live count.
// The rules a tag binds run in the order of its entry.
#include "engine_fixture.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tetlibtest {
namespace {

using Lines = std::vector<std::string>;

// Kinds of their own beside the fixture's: rules that look tags up by name.
constexpr const char *kRuleKinds = R"(
lookups
{
  top-level 1
  validation { uniquenames 1 }
  subpossibilities
  {
    kind { kind "value" type "string" compulsory 1 }
    morvex-build { kind "value" type "float" }
    left { kind "value" type "string" validation { mustbepaired { 0 "left" 1 "mate" } } }
    side { kind "value" type "string" validation { istracksidetype 1 } }
    many { kind "value" type "string" validation { ispositive 1 isnotzero 1 range { min "0" max "1" } } }
    one { kind "value" type "string" validation { isnotzero 1 } }
  }
}
)";

class CompactTagTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ZUDLib::DataManager::Destroy();
        WriteFile(schema_ + "kind.txt", Expand(kKinds) + Expand(kRuleKinds));
        ASSERT_TRUE(ZUDLib::DataManager::Create(schema_.c_str()));
        dm_ = ZUDLib::DataManager::Instance();
        dm_->EnsureSchemaLoaded();
    }

    // The tag list by name and serial number only (nothing is made).
    static Lines NamesOf(const ZUDLib::Container &c) {
        Lines names;
        for (size_t i = 0; i < c.TagCount(); ++i) names.emplace_back(static_cast<const char *>(c.TagNameAt(i)));
        return names;
    }
    static std::vector<bool> CompactOf(const ZUDLib::Container &c) {
        std::vector<bool> compact;
        for (size_t i = 0; i < c.TagCount(); ++i) compact.push_back(c.IsCompactTag(i));
        return compact;
    }
    // Each written tag as "name=value" in order.
    static Lines Written(const ACSChunkRef &out) {
        Lines lines;
        for (int32_t i = 0; i < out.ChildCount(); ++i) {
            const ACSChunkRef child = out.GetChildAt(i);
            std::string line = static_cast<const char *>(out.GetChildName(i));
            if (child->Type() == ACS_TYPE_CONTAINER) {
                line += "{";
                for (const std::string &inner : Written(child)) line += inner + ";";
                line += "}";
            } else {
                const char *text = out.GetString(out.GetChildName(i));
                line += "=" + std::string(text ? text : "");
            }
            lines.push_back(line);
        }
        return lines;
    }
};

// Unknown tags among known ones, in lists short enough to be scanned and
// long enough to be indexed by name, a repeated unknown name on either
// side of that change, a nested container with an unknown tag: the
// compact tags keep their places, the findings and their owners are those
// of full tags, and the full tag made later has the same name, value,
// serial number, place and state.
TEST_F(CompactTagTest, UnknownTagsAnswerLikeFullTags) {
    for (const int fillers : {0, 5, 13, 40}) {
        ACSChunkRef config =
            ParseConfig(Expand("kind \"thing\" morvex-build 3.1 name \"n\" alpha \"1\" plain \"p\" beta \"\" "
                               "box { x 1 zed \"2\" } gamma \"x y\" oldbox \"o\""));
        Lines names{"kuid", "kind", "morvex-build", "name", "alpha", "plain", "beta", "gamma", "oldbox"};
        // The unknown tags; the known ones with their configuration's value
        // are compact too (not the key tags, not "kind").
        std::vector<bool> unknown{false, false, false, false, true, false, true, true, true};
        std::vector<bool> compact{false, false, true, true, true, true, true, true, true};
        Lines values{"<kuid:7:1>", "thing", "3.1", "n", "1", "p", "", "x y", "o"};
        Lines records{"107|alpha|thing| E t:alpha", "107|beta|thing| E t:beta", "107|zed|box| E t:zed",
                      "107|gamma|thing| E t:gamma", "117|oldbox|thing| E t:oldbox"};
        for (int i = 0; i < fillers; ++i) {
            const std::string name = "u" + std::to_string(i);
            AppendTag(config, name + " \"v" + std::to_string(i) + "\"");
            names.push_back(name);
            unknown.push_back(true);
            compact.push_back(true);
            values.push_back("v" + std::to_string(i));
            records.push_back("107|" + name + "|thing| E t:" + name);
            if (i % 6 == 2) AppendTag(config, name + " \"again\""); // no second tag of a name
        }
        AppendTag(config, "alpha \"again\"");
        AppendTag(config, "kuid <kuid:7:1>");
        const int64_t liveBefore = ZUDLib::Tag::LiveCount();
        auto c = std::make_unique<ZUDLib::Container>();
        ASSERT_TRUE(c->Load(config)) << fillers;

        EXPECT_EQ(NamesOf(*c), names) << fillers;
        EXPECT_EQ(CompactOf(*c), compact) << fillers;
        ASSERT_EQ(c->GetNested().size(), 1u);
        const ZUDLib::Container &box = *c->GetNested()[0];
        EXPECT_EQ(NamesOf(box), (Lines{"x", "zed"}));
        EXPECT_EQ(CompactOf(box), (std::vector<bool>{true, true}));
        // Every tag counts as live, compact or not (the box's two and the
        // defaults made in full included; a default held by its name alone
        // is no tag).
        const int64_t live = ZUDLib::Tag::LiveCount() - liveBefore;
        EXPECT_EQ(size_t(live), c->TagCount() + box.TagCount() + c->FullDefaultTags().size() +
                                    box.FullDefaultTags().size())
            << fillers;

        // Serial numbers are distinct, and the full tag keeps its compact one.
        std::map<ZUDLib::OwnerId, int> ids;
        for (size_t i = 0; i < c->TagCount(); ++i) ++ids[c->TagIdAt(i)];
        for (const auto &[id, uses] : ids) EXPECT_EQ(uses, 1) << id;
        EXPECT_NE(c->TagIdAt(4), box.TagIdAt(1));
        for (size_t i = 0; i < c->TagCount(); ++i) {
            const ZUDLib::OwnerId id = c->TagIdAt(i);
            ZUDLib::Tag *tag = c->TagAt(i);
            ASSERT_NE(tag, nullptr);
            EXPECT_FALSE(c->IsCompactTag(i));
            EXPECT_EQ(c->TagAt(i), tag); // made once
            EXPECT_EQ(tag->GetId(), id) << names[i];
            EXPECT_EQ(std::string(static_cast<const char *>(tag->GetName())), names[i]);
            const char *value = tag->GetValue();
            EXPECT_EQ(std::string(value ? value : ""), values[i]) << names[i];
            EXPECT_EQ(tag->GetContainer(), c.get());
            if (!unknown[i]) continue;
            // An empty value holds no text, as a full tag's does.
            EXPECT_EQ(value == nullptr, values[i].empty()) << names[i];
            EXPECT_EQ(tag->GetType(), ZUDLib::kTypeNone);
            EXPECT_FALSE(tag->IsCompulsory());
            EXPECT_FALSE(tag->setupOk);
            EXPECT_EQ(tag->RuleCount(), 0u);
            // Its place in the list when it was made: the key tag that
            // came first was not in the list yet.
            EXPECT_EQ(tag->GetIndex(), int32_t(i) - 1) << names[i];
        }
        EXPECT_EQ(Records(c.get()), records) << fillers;
        EXPECT_EQ(ZUDLib::Tag::LiveCount() - liveBefore, live);

        // The container going removes one finding of each of its tags,
        // compact or made full, and every tag is counted out.
        c.reset();
        EXPECT_EQ(eh_->RecordCount(), 0u) << fillers;
        EXPECT_EQ(ZUDLib::Tag::LiveCount(), liveBefore) << fillers;
        eh_->Clear();
    }
}

// In a long list, the name of a compact tag that is the first child of its
// name is found through the configuration's own index; one that follows a
// container tag of that name is kept with the other names. Either way a
// second value of that name makes no tag, before and after the list grows
// past a scan, and a known tag of a name seen before is still refused.
TEST_F(CompactTagTest, RepeatedNamesInLongLists) {
    for (const int fillers : {3, 20, 70}) {
        ACSChunkRef config = ParseConfig(Expand("kind \"thing\" morvex-build 3.1 name \"n\""));
        AppendTag(config, "dup { x 1 }");
        AppendTag(config, "dup \"first value\"");
        Lines names{"kuid", "kind", "morvex-build", "name", "dup"};
        Lines records{"107|dup|thing| E c:thing", "107|dup|thing| E t:dup"};
        for (int i = 0; i < fillers; ++i) {
            const std::string name = "u" + std::to_string(i);
            AppendTag(config, name + " \"" + std::to_string(i) + "\"");
            names.push_back(name);
            records.push_back("107|" + name + "|thing| E t:" + name);
        }
        AppendTag(config, "dup \"second value\"");
        AppendTag(config, "u1 \"again\"");
        AppendTag(config, "u2 { }");
        records.push_back("107|u2|thing| E c:thing");
        AppendTag(config, "u2 \"again\"");
        AppendTag(config, "name \"m\"");
        AppendTag(config, "plain \"p\"");
        names.push_back("plain");
        records.push_back("114|kuid|| W t:kuid"); // the compulsory tag it lacks
        ZUDLib::Container c;
        ASSERT_TRUE(c.Load(config)) << fillers;
        EXPECT_EQ(NamesOf(c), names) << fillers;
        EXPECT_STREQ(c.TagAt(4)->GetValue(), "first value");
        EXPECT_STREQ(c.TagAt(6)->GetValue(), "1");
        EXPECT_EQ(Records(&c), records) << fillers;
        eh_->Clear();
    }
}

// The findings about many unknown tags keep their message and the two
// names, not a text each: long names cost the handler no more than short
// ones, and nothing is formatted until the list is read.
TEST_F(CompactTagTest, FindingsOfManyUnknownTagsHoldNoText) {
    constexpr int kTags = 20000;
    const std::string padding(48, 'x');
    ACSChunkRef config = ParseConfig(Expand("kind \"thing\" morvex-build 3.1 name \"n\""));
    for (int i = 0; i < kTags; ++i) AppendTag(config, "u" + std::to_string(i) + padding + " 1");
    ZUDLib::Container c;
    eh_->Clear();
    const size_t before = HeapBytesInUse();
    ASSERT_TRUE(c.Load(config));
    const size_t perTag = (HeapBytesInUse() - before) / kTags;
    EXPECT_EQ(eh_->RecordCount(), size_t(kTags + 1));
    // About 40: the container's word for the tag, the record, its data and
    // the name's handle. A copy of each finding's text made it about 93.
    EXPECT_LT(perTag, 60u) << "bytes per unknown tag";
    const auto &records = eh_->GetRecords();
    ASSERT_EQ(records.size(), size_t(kTags + 1));
    EXPECT_EQ(std::string(static_cast<const char *>(records[4711].text)), "107|u4711" + padding + "|thing|");
    eh_->Clear();
}

// A table of many small nested containers (each a box of one known and one
// unknown tag) costs each box its container, its tag list, its walk and its
// one default: the name tables of long lists, nested containers and
// deferred rules that few containers have are not in every container, and
// no room is kept for the defaults its tags replaced.
TEST_F(CompactTagTest, ManySmallNestedContainersTakeLittleEach) {
    constexpr int kBoxes = 5000;
    ACSChunkRef config = ParseConfig(Expand("kind \"thing\" morvex-build 3.1 name \"n\""));
    for (int i = 0; i < kBoxes; ++i) AppendTag(config, "box { x " + std::to_string(i) + " q 2 }");
    auto c = std::make_unique<ZUDLib::Container>();
    eh_->Clear();
    const size_t before = HeapBytesInUse();
    ASSERT_TRUE(c->Load(config));
    const size_t perBox = (HeapBytesInUse() - before) / kBoxes;
    ASSERT_EQ(c->GetNested().size(), size_t(kBoxes));
    const ZUDLib::Container &last = *c->GetNested().back();
    EXPECT_EQ(NamesOf(last), (Lines{"x", "q"}));
    EXPECT_EQ(CompactOf(last), (std::vector<bool>{true, true}));
    EXPECT_TRUE(last.GetNested().empty());
    EXPECT_EQ(last.DeferredCheckCount(), 0u);
    // About 330 with the unknown tag's finding; with the known tag full
    // and a list of a byte per child for the walk it was about 465, and with
    // those tables in every container and room for every default about 560.
    EXPECT_LT(perBox, 380u) << "bytes per nested container";
    c.reset();
    eh_->Clear();
}

// A container that goes while its unknown tags are still compact removes
// their findings as it would remove those of full tags: each tag takes the
// first finding about it and leaves the later ones of other owners.
TEST_F(CompactTagTest, RemovalOfCompactTagsTakesTheirFindings) {
    const int64_t live = ZUDLib::Tag::LiveCount();
    auto c = std::make_unique<ZUDLib::Container>();
    ASSERT_TRUE(c->Load(ParseConfig(Expand("kind \"solo\" morvex-build 3.1 one \"1\" two \"2\" box { x 1 q 2 }"))));
    eh_->ReportText(ZUDLib::kWarning, 0, 0, "kept");
    eh_->ReportText(ZUDLib::kError, 0, c->TagIdAt(3), "second about two");
    EXPECT_EQ(eh_->RecordCount(), 5u); // one, two, q, and the two above
    EXPECT_EQ(CompactOf(*c), (std::vector<bool>{false, true, true, true}));
    EXPECT_TRUE(c->GetNested()[0]->IsCompactTag(1));
    c.reset();
    EXPECT_EQ(ZUDLib::Tag::LiveCount(), live);
    Lines texts;
    for (const ZUDLib::ErrorRecord &r : eh_->GetRecords()) texts.emplace_back(static_cast<const char *>(r.text));
    EXPECT_EQ(texts, (Lines{"kept", "second about two"}));
}

// The export of a container mixing known and unknown tags writes the known
// ones in order and nothing for the unknown ones, whether they are compact
// or were made full; a "kind" the schema does not know is renamed as any
// kind is. Both give the same result and the same findings.
TEST_F(CompactTagTest, ExportOfMixedTags) {
    const std::string text = "kind \"thing\" morvex-build 3.1 kuid <kuid:7:1> name \"n\" a1 \"x\" plain \"p\" "
                             "box { x 1 zed 2 } a2 \"\" count 4 vec \"1 2\" a3 \"3\"";
    const Lines written{"kuid=<kuid:7:1>", "kind=thing", "morvex-build=3.1", "name=n", "plain=p", "count=4",
                        "vec=1,2", "box{x=1;}"};
    for (const bool makeFull : {false, true}) {
        ZUDLib::Container c;
        ASSERT_TRUE(c.Load(ParseConfig(Expand(text))));
        if (makeFull)
            for (size_t i = 0; i < c.TagCount(); ++i) c.TagAt(i);
        const std::vector<bool> compact{false, false, true, true, true, true, true, true, true, true};
        EXPECT_EQ(CompactOf(c), makeFull ? std::vector<bool>(10, false) : compact);
        eh_->Clear();
        ACSChunkRef out;
        const bool ok = c.Export(out);
        const Lines records = Records(&c);
        EXPECT_FALSE(ok) << makeFull; // the vector's element count
        EXPECT_EQ(records, (Lines{"198|vec|3|2 E t:vec"})) << makeFull;
        EXPECT_EQ(Written(out), written) << makeFull;
        eh_->Clear();
    }

    // An unknown "kind" in a nested container: renamed by the export.
    ZUDLib::Container other;
    ASSERT_TRUE(other.Load(ParseConfig(Expand("kind \"solo\" morvex-build 3.1 box { kind \"chunky-track\" }"))));
    ASSERT_EQ(other.GetNested().size(), 1u);
    const ZUDLib::Container &box = *other.GetNested()[0];
    ASSERT_EQ(box.TagCount(), 1u);
    EXPECT_FALSE(box.IsCompactTag(0)); // the box knows "kind"
    ACSChunkRef out;
    other.Export(out);
    EXPECT_STREQ(box.GetTags()[0]->GetValue(), "track");
}

// Known tags with their configuration's value are held in their compact
// form: the full tag made from it has everything the walk gave the tag
// (type, flags, schema texts and rules, value, serial number, place, the
// set-up's verdict), the findings and the export are those of tags kept
// full, and the export leaves them compact. A key tag, "kind", a file
// handed to the preview and a tag whose value the set-up replaced stay
// full. Tables of many entries of alike tags, nested or not.
TEST_F(CompactTagTest, KnownTagsAnswerLikeFullTags) {
    struct Snapshot {
        std::string name, value, source, filter, datatype, category;
        int32_t type, index;
        bool compulsory, isFile, unique, disabled, setupOk;
        size_t rules;
        bool operator==(const Snapshot &) const = default;
    };
    auto snap = [](const ZUDLib::Tag &t) {
        auto text = [](const Vok::PString &p) { return std::string(p ? static_cast<const char *>(p) : ""); };
        return Snapshot{text(t.GetName()), text(t.GetValue()), text(t.Source()), text(t.Filter()),
                        text(t.Datatype()), text(t.Category()), t.GetType(), t.GetIndex(), t.IsCompulsory(),
                        t.isFile, t.unique, t.disabled, t.setupOk, t.RuleCount()};
    };
    for (const int entries : {1, 3, 40}) {
        std::string text = "kind \"thing\" morvex-build 3.1 kuid <kuid:7:1> plain \"p\" flag 1 count 4 ratio 0.5 "
                           "colour \"red\" colours \"red;pink\" image \"missing.jpg\" off \"x.im\" other \"m\" "
                           "mesh \"a.im\" tail \"0.5\" k <kuid:1:2> ref <kuid:1:3> vec \"1 2\" icombo \"\" ds \"\"";
        for (int i = 0; i < entries; ++i)
            text += " box { x " + std::to_string(i) + " kind \"box\" } list { y " + std::to_string(i) + " }";
        std::vector<std::vector<Snapshot>> tags[2];
        std::vector<bool> compact;
        Lines loadRecords[2], exportRecords[2], written[2];
        const int64_t liveBefore = ZUDLib::Tag::LiveCount();
        for (const bool keepFull : {true, false}) {
            ZUDLib::Container::KeepKnownTagsFullForTest(keepFull);
            auto c = std::make_unique<ZUDLib::Container>();
            const bool loaded = c->Load(ParseConfig(Expand(text)));
            ZUDLib::Container::KeepKnownTagsFullForTest(false);
            ASSERT_TRUE(loaded) << entries;
            std::vector<const ZUDLib::Container *> all{c.get()};
            for (const auto &n : c->GetNested()) all.push_back(n.get());
            if (!keepFull) {
                for (size_t i = 0; i < c->TagCount(); ++i) compact.push_back(c->IsCompactTag(i));
                for (const ZUDLib::Container *n : all)
                    for (size_t i = 0; n != c.get() && i < n->TagCount(); ++i)
                        EXPECT_EQ(n->IsCompactTag(i), n->TagNameAt(i) != Vok::PString("kind")) << entries;
            }
            ACSChunkRef out;
            c->Export(out);
            c->RunDeferredChecks();
            written[keepFull] = Written(out);
            if (!keepFull) {
                // Compact again after the export.
                for (size_t i = 0; i < c->TagCount(); ++i) EXPECT_EQ(c->IsCompactTag(i), compact[i]) << i;
            }
            for (const ZUDLib::Container *n : all) {
                tags[keepFull].emplace_back();
                for (size_t i = 0; i < n->TagCount(); ++i) {
                    EXPECT_EQ(n->TagAt(i)->GetId(), n->TagIdAt(i));
                    tags[keepFull].back().push_back(snap(*n->TagAt(i)));
                }
            }
            exportRecords[keepFull] = Records(c.get());
            c.reset();
            // Every finding goes with its tag; every tag is counted out.
            EXPECT_EQ(eh_->RecordCount(), 0u) << keepFull;
            EXPECT_EQ(ZUDLib::Tag::LiveCount(), liveBefore) << keepFull;
            eh_->Clear();
        }
        ASSERT_EQ(tags[0].size(), tags[1].size());
        for (size_t n = 0; n < tags[0].size(); ++n) {
            ASSERT_EQ(tags[0][n].size(), tags[1][n].size()) << n;
            for (size_t i = 0; i < tags[0][n].size(); ++i)
                EXPECT_TRUE(tags[0][n][i] == tags[1][n][i]) << entries << " " << n << " " << tags[1][n][i].name;
        }
        EXPECT_EQ(exportRecords[0], exportRecords[1]) << entries;
        EXPECT_EQ(written[0], written[1]) << entries;
        EXPECT_FALSE(exportRecords[0].empty());
        // Which stayed full: the key tag, "kind", the files handed to the
        // preview (or that would be, were they checked), the tags whose empty
        // value the set-up kept or replaced, and the compulsory tag the
        // configuration lacks.
        Lines full;
        for (size_t i = 0; i < compact.size(); ++i)
            if (!compact[i]) full.push_back(tags[0][0][i].name);
        EXPECT_EQ(full, (Lines{"kuid", "kind", "off", "mesh", "icombo", "ds", "name"})) << entries;
    }
}

// Rules that look a tag up by name find an unknown tag, compact or not,
// and report about it with its own serial number; the container rule over
// all names makes none of the compact tags full.
TEST_F(CompactTagTest, RulesFindUnknownTagsByName) {
    struct Case {
        const char *tags;
        bool ok;
        Lines records;
    };
    const Case cases[] = {
        {"left \"l\" mate \"m\"", true, {}},
        {"left \"l\"", false, {"164|left|mate| E t:left"}},
        {"mate \"m\" left \"l\" side \"s\" type \"scenery\"", false, {"153|type|trackside|side E t:type"}},
        {"type \"trackside\" side \"s\"", true, {}},
        {"side \"s\"", false, {"154|side|type|trackside E t:side"}},
    };
    for (const Case &c : cases) {
        std::string text = std::string("kind \"lookups\" morvex-build 3.1 ") + c.tags;
        for (int i = 0; i < 20; ++i) text += " f" + std::to_string(i) + " \"" + std::to_string(i) + "\"";
        ZUDLib::Container container;
        ASSERT_TRUE(container.Load(ParseConfig(Expand(text)))) << c.tags;
        eh_->Clear();
        ACSChunkRef out;
        bool ok = container.Export(out);
        ok = container.RunDeferredChecks() && ok;
        // Only what a rule asked for became full: "mate" and "type".
        size_t compact = 0;
        for (size_t i = 0; i < container.TagCount(); ++i) {
            const std::string name = static_cast<const char *>(container.TagNameAt(i));
            if (container.IsCompactTag(i)) ++compact;
            else EXPECT_TRUE(name == "kind" || name == "morvex-build" || name == "left" || name == "side" ||
                             name == "mate" || name == "type")
                     << name;
        }
        EXPECT_GE(compact, 20u) << c.tags;
        EXPECT_EQ(ok, c.ok) << c.tags;
        EXPECT_EQ(Records(&container), c.records) << c.tags;
        eh_->Clear();
    }
}

// An obsolete name is an error from build 2.9 on and a warning before
// (the set-up then stays good); comment words and the key tags stay full
// tags.
TEST_F(CompactTagTest, ObsoleteCommentAndKeyNames) {
    ZUDLib::Container c;
    ASSERT_TRUE(c.Load(ParseConfig(Expand("kind \"solo\" morvex-build 2.95 oldbox \"o\" username \"u\" fresh 1"))));
    EXPECT_EQ(NamesOf(c), (Lines{"username", "kind", "morvex-build", "oldbox", "fresh"}));
    EXPECT_EQ(CompactOf(c), (std::vector<bool>{false, false, true, true, true}));
    EXPECT_EQ(Records(&c), (Lines{"117|oldbox|solo| E t:oldbox", "107|username|solo| E t:username",
                                  "107|fresh|solo| E t:fresh"}));
    EXPECT_FALSE(c.TagAt(3)->setupOk);
    eh_->Clear();

    ZUDLib::Container before;
    ASSERT_TRUE(before.Load(ParseConfig(Expand("kind \"solo\" morvex-build 2.8 oldbox \"o\" fresh 1"))));
    const Lines names = NamesOf(before);
    const auto at = std::find(names.begin(), names.end(), "oldbox") - names.begin();
    ASSERT_LT(size_t(at), names.size());
    EXPECT_TRUE(before.IsCompactTag(at));
    const Lines records = Records(&before);
    EXPECT_NE(std::find(records.begin(), records.end(), "117|oldbox|solo| W t:oldbox"), records.end());
    EXPECT_TRUE(before.TagAt(at)->setupOk);
    EXPECT_FALSE(before.TagAt(at + 1)->setupOk);
    eh_->Clear();

    ZUDLib::Container old;
    ASSERT_TRUE(old.Load(ParseConfig(Expand("kind \"solo\" morvex-build 2.95 rem \"r\""))));
    ASSERT_EQ(NamesOf(old), (Lines{"kind", "morvex-build", "rem"}));
    EXPECT_FALSE(old.IsCompactTag(2));
}

// A second walk of another configuration by the same container makes full
// tags: the compact ones of the first walk keep answering from theirs.
TEST_F(CompactTagTest, SecondWalkOfAnotherConfiguration) {
    ZUDLib::Container c;
    ACSChunkRef first = ParseConfig(Expand("kind \"solo\" morvex-build 3.1 one \"1\""));
    ASSERT_TRUE(c.Load(first));
    ACSChunkRef second = ParseConfig(Expand("two \"2\" one \"x\""));
    ASSERT_TRUE(c.ProcessTags(second, dm_->GetSchemaEntry(Vok::PString("solo")), &c));
    EXPECT_EQ(NamesOf(c), (Lines{"kind", "morvex-build", "one", "two"}));
    EXPECT_EQ(CompactOf(c), (std::vector<bool>{false, true, true, false}));
    EXPECT_STREQ(c.TagAt(2)->GetValue(), "1");
    EXPECT_STREQ(c.TagAt(3)->GetValue(), "2");
    EXPECT_EQ(Records(&c), (Lines{"107|one|solo| E t:one", "107|two|solo| E t:two"}));
}

// A tag binds every rule its entry names and runs them in that order (the
// first is kept beside the tag's texts, the others in a list).
TEST_F(CompactTagTest, RulesOfOneTagRunInOrder) {
    struct Case {
        const char *value;
        bool ok;
        Lines records;
    };
    const Case cases[] = {
        {"-2", false, {"156|many|| E t:many", "158|many|0|1 E t:many"}},
        {"0", false, {"157|many|| E t:many"}},
        {"5", false, {"158|many|0|1 E t:many"}},
        {"0.5", true, {}},
    };
    for (const Case &c : cases) {
        ZUDLib::Container container;
        const std::string text = std::string("kind \"lookups\" morvex-build 3.1 many \"") + c.value + "\" one \"3\"";
        ASSERT_TRUE(container.Load(ParseConfig(Expand(text)))) << c.value;
        ASSERT_EQ(container.TagCount(), 4u);
        EXPECT_EQ(container.TagAt(2)->RuleCount(), 3u);
        EXPECT_EQ(container.TagAt(3)->RuleCount(), 1u);
        EXPECT_EQ(container.TagAt(0)->RuleCount(), 0u);
        ACSChunkRef out;
        EXPECT_EQ(container.Export(out), c.ok) << c.value;
        EXPECT_EQ(Records(&container), c.records) << c.value;
        eh_->Clear();
    }
}

// A container with a tree attached exports that tree as "extensions" and
// nothing else; the tree lives as long as the container holds it.
TEST_F(CompactTagTest, AttachedTreeIsTheExport) {
    ZUDLib::Container c;
    ASSERT_TRUE(c.Load(ParseConfig(Expand("kind \"solo\" morvex-build 3.1 one \"1\""))));
    ACSChunkRef plain;
    c.Export(plain);
    EXPECT_EQ(Written(plain), (Lines{"kind=solo", "morvex-build=3.1"}));

    ACSChunkRef tree = ParseConfig(Expand("a \"x\" b 2"));
    c.AttachChunk(tree);
    const int32_t held = tree->ReferenceCount();
    ACSChunkRef out;
    EXPECT_TRUE(c.Export(out));
    EXPECT_EQ(Written(out), (Lines{"extensions{a=x;b=2;}"}));
    tree.Reset();
    EXPECT_GE(held, 2);
    EXPECT_EQ(Written(out.GetContainer(Vok::PString("extensions"))), (Lines{"a=x", "b=2"}));
}

} // namespace
} // namespace tetlibtest
