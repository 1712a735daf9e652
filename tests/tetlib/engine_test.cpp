// The validation engine's core on a small test schema: the error handler's
// duplicate rules, the data manager's tables, the build codes, the kind
// lookup, the value writers and the tag walk, as configuration -> records.
#include "engine_fixture.h"

#include "tetlib/BuildCode.h"
#include "tetlib/MessageFormat.h"
#include "vokbase/Exception.h"

#include <algorithm>

#include <cmath>
#include <functional>
#include <memory>
#include <limits>
#include <set>

namespace {

using tetlibtest::EngineTest;
using tetlibtest::Expand;
using tetlibtest::ParseConfig;
using Lines = std::vector<std::string>;

// A repeatable stream of picks below n (a linear congruential generator),
// for the long random mixes checked against a plain model.
class SeededPicks {
public:
    explicit SeededPicks(uint64_t seed) : seed_(seed) {}
    size_t operator()(uint64_t n) {
        seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
        return size_t((seed_ >> 33) % n);
    }

private:
    uint64_t seed_;
};

// What the handler does when an owner goes, on the plain model of its
// list: the owner's oldest record still held (the first that pred accepts)
// is dropped.
// A plain model of findings about tags: the tag and the text, in order.
using TagModel = std::vector<std::pair<ZUDLib::OwnerId, std::string>>;

// The handler's list holds the model's findings, in its order, byte for byte.
::testing::AssertionResult RecordsFollow(const std::vector<ZUDLib::ErrorRecord> &records, const TagModel &model) {
    if (records.size() != model.size())
        return ::testing::AssertionFailure() << records.size() << " records, " << model.size() << " in the model";
    for (size_t i = 0; i < model.size(); ++i) {
        const std::string_view text(static_cast<const char *>(records[i].text), size_t(records[i].text.Length()));
        if (records[i].tag != model[i].first || text != model[i].second)
            return ::testing::AssertionFailure() << "record " << i << ": tag " << records[i].tag << " '" << text
                                                 << "', model tag " << model[i].first << " '" << model[i].second << "'";
    }
    return ::testing::AssertionSuccess();
}

template <class List, class Pred>
void EraseFirst(List &model, Pred pred) {
    auto it = std::find_if(model.begin(), model.end(), pred);
    if (it != model.end()) model.erase(it);
}

// The handler's duplicate rule on a plain list of {container, tag, text}
// records: a text repeats a record of the same container when the finding
// has one, else of the same tag, else any record of that text.
template <class List>
bool RepeatsARecord(const List &model, const std::string &text, ZUDLib::OwnerId container, ZUDLib::OwnerId tag) {
    for (const auto &m : model)
        if (m.text == text && (container ? m.container == container : tag ? m.tag == tag : true)) return true;
    return false;
}

// Containers and tags to own findings, made in turn (so their serial
// numbers interleave).
struct FindingOwners {
    std::vector<std::unique_ptr<ZUDLib::Container>> containers;
    std::vector<std::unique_ptr<ZUDLib::Tag>> tags;
    explicit FindingOwners(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            containers.push_back(std::make_unique<ZUDLib::Container>());
            tags.push_back(std::make_unique<ZUDLib::Tag>());
        }
    }
};

// An owner goes: the handler drops its oldest record, and so does the
// plain list. Exactly one of container and tag is given.
template <class List>
void RemoveOwner(List &model, ZUDLib::ErrorHandler *eh, ZUDLib::Container *container, ZUDLib::Tag *tag) {
    const ZUDLib::OwnerId id = container ? container->GetId() : tag->GetId();
    EraseFirst(model, [&](const auto &m) { return (container ? m.container : m.tag) == id; });
    if (container)
        eh->OnContainerRemoved(container);
    else
        eh->OnTagRemoved(tag);
}

// The handler's list against the plain one: owners and texts in order.
template <class List>
::testing::AssertionResult SameRecords(const std::vector<ZUDLib::ErrorRecord> &records, const List &model) {
    if (records.size() != model.size())
        return ::testing::AssertionFailure() << records.size() << " records, model " << model.size();
    for (size_t i = 0; i < model.size(); ++i) {
        const char *text = records[i].text;
        if (records[i].container != model[i].container || records[i].tag != model[i].tag ||
            model[i].text != (text ? text : ""))
            return ::testing::AssertionFailure() << "record " << i << ": " << records[i].container << "/"
                                                 << records[i].tag << " '" << (text ? text : "") << "', model "
                                                 << model[i].container << "/" << model[i].tag << " '"
                                                 << model[i].text << "'";
    }
    return ::testing::AssertionSuccess();
}

TEST_F(EngineTest, ErrorHandlerSuppressesDuplicatesByOwnerAndText) {
    ZUDLib::Container a;
    ZUDLib::Container b;
    const Vok::PString text("same");
    EXPECT_TRUE(eh_->ReportContainerError(text, &a));
    EXPECT_FALSE(eh_->ReportContainerError(text, &a));    // same owner, same text
    EXPECT_FALSE(eh_->ReportContainerWarning(text, &a));  // the kind plays no part
    EXPECT_TRUE(eh_->ReportContainerError(text, &b));     // another owner
    EXPECT_FALSE(eh_->ReportError(text));                 // ownerless: any record with the text
    EXPECT_TRUE(eh_->ReportWarning(Vok::PString("other")));
    EXPECT_FALSE(eh_->ReportNote(Vok::PString("other")));
    EXPECT_FALSE(eh_->IsNewText(text));
    EXPECT_TRUE(eh_->IsNewText(Vok::PString("new")));
    EXPECT_EQ(eh_->GetRecords().size(), 3u);

    // Removing an owner removes its first record only.
    EXPECT_TRUE(eh_->ReportContainerError(Vok::PString("two"), &a));
    EXPECT_TRUE(eh_->ReportContainerError(Vok::PString("three"), &a));
    eh_->OnContainerRemoved(&a);
    Lines texts;
    for (const auto &r : eh_->GetRecords()) texts.push_back(static_cast<const char *>(r.text));
    EXPECT_EQ(texts, (Lines{"same", "other", "two", "three"}));
    // The removed record's text may be reported about that owner again.
    EXPECT_FALSE(eh_->ReportContainerError(Vok::PString("two"), &a));

    eh_->Clear();
    EXPECT_TRUE(eh_->GetRecords().empty());
    EXPECT_TRUE(eh_->ReportContainerError(text, &a));
}

// Owners with many records, removed one at a time between new reports,
// with and without the list read in between (a read drops the removed
// records and renumbers the rest): each removal takes that owner's oldest
// record still held, as a plain list in report order says.
TEST_F(EngineTest, ErrorHandlerRemovesEachOwnersOldestRecordInTurn) {
    ZUDLib::Container owners[3];
    struct Step {
        int owner;
        int reports; // 0: one removal
        bool read;   // the list is read after the step
    };
    const Step steps[] = {{0, 40, false}, {1, 1, false}, {2, 3, false}, {0, 0, false}, {0, 0, true},
                          {1, 0, false},  {1, 0, false}, {2, 0, false}, {0, 25, false}, {0, 0, false},
                          {2, 2, true},   {0, 0, false}, {0, 0, false}, {0, 0, true},  {2, 0, false},
                          {2, 0, false},  {2, 0, false}, {2, 0, false}, {1, 2, false}, {1, 0, false}};
    std::vector<std::pair<int, std::string>> model;
    int serial = 0;
    for (const Step &s : steps) {
        if (s.reports == 0) {
            eh_->OnContainerRemoved(&owners[s.owner]);
            EraseFirst(model, [&](const auto &m) { return m.first == s.owner; });
        }
        for (int i = 0; i < s.reports; ++i) {
            const std::string text = "t" + std::to_string(serial++);
            EXPECT_TRUE(eh_->ReportContainerWarning(Vok::PString(text.c_str()), &owners[s.owner]));
            model.emplace_back(s.owner, text);
        }
        if (s.read) eh_->GetRecords();
    }
    // Owner 0 lost its 6 oldest of 65 records; owner 1 its one record (a
    // second removal found nothing), then the older of its two new ones;
    // owner 2 all 5 of its records.
    Lines expected, texts;
    for (const auto &m : model) expected.push_back(m.second);
    for (const auto &r : eh_->GetRecords()) texts.push_back(static_cast<const char *>(r.text));
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(texts.size(), 60u);
    // Owner 2 has nothing left: a further removal changes nothing.
    eh_->OnContainerRemoved(&owners[2]);
    EXPECT_EQ(eh_->GetRecords().size(), 60u);
    eh_->Clear();
}

// One finding about each of 100 000 tags (as an asset of that many tags the
// schema does not know gives), reported as the validation reports them: the
// handler's own bookkeeping, the text's copy included, stays about two
// hundred bytes a record, not a block per owner, and nothing goes into the
// string pool (whose table never shrinks) until the list is read.
// The heap bytes per record that n new reports leave in the emptied
// handler; none of them may pool a text (the list is not read).
size_t BytesPerRecord(int n, const std::function<bool(int)> &report) {
    ZUDLib::ErrorHandler *eh = ZUDLib::ErrorHandler::Instance();
    eh->Clear();
    const uint64_t pooledBefore = Vok::PString::cache->GetStats().inserts;
    const size_t before = tetlibtest::HeapBytesInUse();
    for (int i = 0; i < n; ++i) EXPECT_TRUE(report(i)) << i;
    const size_t after = tetlibtest::HeapBytesInUse();
    EXPECT_EQ(Vok::PString::cache->GetStats().inserts, pooledBefore) << "texts pooled before the list is read";
    EXPECT_GE(after, before);
    return after > before ? (after - before) / size_t(n) : 0;
}

TEST_F(EngineTest, ErrorHandlerHoldsManyOwnersCompactly) {
    constexpr int kOwners = 100000;
    auto textOf = [](int i) { return "Tag 'unknown-tag-" + std::to_string(i) + "' is not valid in 'traincar'."; };
    const uint64_t pooledBefore = Vok::PString::cache->GetStats().inserts;
    const size_t perRecord = BytesPerRecord(kOwners, [&](int i) {
        return eh_->ReportText(ZUDLib::kWarning, 0, ZUDLib::OwnerId(i + 1), textOf(i));
    });
    // About 65, the copy of a text of 50 bytes included (owners in order
    // need no owner table). Before, about 250 with a text index and an
    // owner table; earlier still, the handler alone took 276 and each text
    // was pooled besides (a block of about 110 bytes and its share of the
    // pool's table).
    EXPECT_LT(perRecord, 120u) << "bytes per record";
    // Counting reads no text either; reading the list makes them.
    EXPECT_EQ(eh_->RecordCount(), size_t(kOwners));
    EXPECT_EQ(Vok::PString::cache->GetStats().inserts, pooledBefore);
    const auto &records = eh_->GetRecords();
    ASSERT_EQ(records.size(), size_t(kOwners));
    for (int i : {0, 1, 4711, kOwners - 1}) EXPECT_STREQ(static_cast<const char *>(records[size_t(i)].text), textOf(i).c_str());
    eh_->Clear();
}

// A finding reported as an entry about an unknown tag (its name already
// pooled, the container's name the same for all) holds no text: its owner,
// the place of its data, the entry's format and the two names by
// reference. Nothing is formatted or pooled until the list is read.
TEST_F(EngineTest, ErrorHandlerHoldsManyEntryFindingsCompactly) {
    constexpr int kOwners = 100000;
    std::vector<Vok::PString> names;
    names.reserve(kOwners);
    for (int i = 0; i < kOwners; ++i) names.emplace_back(("unknown-tag-" + std::to_string(i)).c_str());
    const Vok::PString container("traincar");
    const uint64_t pooledBefore = Vok::PString::cache->GetStats().inserts;
    const size_t perRecord = BytesPerRecord(kOwners, [&](int i) {
        return eh_->ReportEntry(ZUDLib::kError, 0, ZUDLib::OwnerId(i + 1), 107, {names[size_t(i)], container});
    });
    // About 31: twelve for the record, nine of data (the name's index a
    // varint), eight for the name's handle. A copy of the text took about 250.
    EXPECT_LT(perRecord, 40u) << "bytes per record";
    EXPECT_EQ(eh_->RecordCount(), size_t(kOwners));
    EXPECT_EQ(Vok::PString::cache->GetStats().inserts, pooledBefore);
    const auto &records = eh_->GetRecords();
    ASSERT_EQ(records.size(), size_t(kOwners));
    for (int i : {0, 1, 4711, kOwners - 1})
        EXPECT_EQ(std::string(static_cast<const char *>(records[size_t(i)].text)),
                  "107|unknown-tag-" + std::to_string(i) + "|traincar|");
    eh_->Clear();
}

// Reports about containers, tags and both at once, removals of each
// owner's oldest record and reads of the list in a long random mix, against
// a plain list: the handler's owner tables (grown, and emptied slot by slot)
// keep every owner's records in list order and every duplicate check right.
TEST_F(EngineTest, ErrorHandlerOwnerTablesFollowAPlainList) {
    constexpr size_t kOwners = 300;
    FindingOwners owners(kOwners);
    auto &containers = owners.containers;
    auto &tags = owners.tags;
    struct Model {
        ZUDLib::OwnerId container, tag;
        std::string text;
    };
    std::vector<Model> model;
    eh_->Clear();
    SeededPicks next(12345);
    for (int step = 0; step < 20000; ++step) {
        const size_t what = next(11);
        const size_t owner = next(kOwners);
        if (what < 7) {
            // Containers, tags, both (the container's duplicate rule), or
            // no owner (any record of the text); a text shared by many
            // records, or one that few or none share.
            const ZUDLib::OwnerId container = what < 3 || what == 5 ? containers[owner]->GetId() : 0;
            const ZUDLib::OwnerId tag =
                what == 5 ? tags[next(kOwners)]->GetId() : what == 3 || what == 4 ? tags[owner]->GetId() : 0;
            const std::string text = next(2) ? "t" + std::to_string(next(8)) : "u" + std::to_string(next(5000));
            const bool duplicate = RepeatsARecord(model, text, container, tag);
            EXPECT_EQ(eh_->ReportText(ZUDLib::kError, container, tag, text), !duplicate) << step;
            if (!duplicate) model.push_back(Model{container, tag, text});
        } else if (what < 10) {
            const bool isTag = what == 9;
            RemoveOwner(model, eh_, isTag ? nullptr : containers[owner].get(), isTag ? tags[owner].get() : nullptr);
        } else {
            ASSERT_EQ(eh_->RecordCount(), model.size()) << step;
        }
    }
    EXPECT_TRUE(SameRecords(eh_->GetRecords(), model));
    eh_->Clear();
}

// The handler's copies of texts of every length, from the empty one up to
// past a quarter of a text block (those get a block of their own), mixed so
// that many blocks fill and texts end right at a block's edge: each one
// still finds its duplicates, is told apart from texts one byte longer or
// shorter, and reads back byte for byte, as a plain list does.
TEST_F(EngineTest, ErrorHandlerTextCopiesOfAllLengthsFollowAPlainList) {
    const size_t lengths[] = {0, 1, 2, 7, 100, 1000, 4095, 16382, 16383, 16384, 16385, 20000, 65535};
    auto textOf = [](size_t length, size_t variant) {
        std::string text(length, char('a' + variant % 26));
        for (size_t i = 0; i < length; i += 97) text[i] = char('A' + (i / 97 + variant) % 26);
        return text;
    };
    std::vector<std::unique_ptr<ZUDLib::Tag>> tags;
    for (int i = 0; i < 4; ++i) tags.push_back(std::make_unique<ZUDLib::Tag>());
    TagModel model;
    eh_->Clear();
    SeededPicks next(777);
    for (int step = 0; step < 3000; ++step) {
        const std::string text = textOf(lengths[next(std::size(lengths))], next(40));
        const ZUDLib::OwnerId tag = tags[next(tags.size())]->GetId();
        bool duplicate = false, known = false;
        for (const auto &m : model) {
            known = known || m.second == text;
            duplicate = duplicate || (m.first == tag && m.second == text);
        }
        EXPECT_EQ(eh_->IsNewText(Vok::PString(text.c_str())), !known) << step;
        EXPECT_EQ(eh_->ReportText(ZUDLib::kWarning, 0, tag, text), !duplicate) << step;
        if (!duplicate) model.emplace_back(tag, text);
        if (next(10) == 0) {
            // The first record of a tag goes.
            const size_t which = next(tags.size());
            EraseFirst(model, [&](const auto &m) { return m.first == tags[which]->GetId(); });
            eh_->OnTagRemoved(tags[which].get());
        }
    }
    EXPECT_TRUE(RecordsFollow(eh_->GetRecords(), model));
    eh_->Clear();
}

// Counts by name node, added and dropped in a long random mix over many
// names (the table grows, and drops empty slots in the middle of probe
// runs), against a plain map.
TEST(NameCounts, FollowAPlainMap) {
    static char nodes[2000];
    ZUDLib::NameCounts counts;
    std::map<const void *, uint32_t> model;
    SeededPicks next(99);
    for (int step = 0; step < 50000; ++step) {
        // Nodes 8 bytes apart (as pooled nodes are at least), and null.
        const size_t pick = next(251);
        const void *node = pick == 250 ? nullptr : &nodes[pick * 8];
        if (next(5) < 3) {
            EXPECT_EQ(counts.Add(node), model[node]++) << step;
        } else {
            counts.Drop(node);
            auto it = model.find(node);
            if (it != model.end() && --it->second == 0) model.erase(it);
        }
        if (step % 97 == 0) {
            ASSERT_EQ(counts.Size(), model.size()) << step;
            for (size_t i = 0; i <= 250; ++i) {
                const void *n = i == 250 ? nullptr : &nodes[i * 8];
                const auto it = model.find(n);
                ASSERT_EQ(counts.Count(n), it == model.end() ? 0u : it->second) << step << " " << i;
            }
        }
    }
}

TEST(NameSet, FollowsAPlainSet) {
    // Enough nodes to grow the table many times, with repeats and the null
    // name; every lookup answers as a plain set does.
    static char nodes[80000];
    ZUDLib::NameSet names;
    std::set<const void *> model;
    SeededPicks next(7);
    for (int step = 0; step < 30000; ++step) {
        const size_t pick = next(10001);
        const void *node = pick == 10000 ? nullptr : &nodes[pick * 8];
        EXPECT_EQ(names.Insert(node), model.insert(node).second) << step;
        if (step % 997 == 0) {
            ASSERT_EQ(names.Size(), model.size()) << step;
            for (size_t i = 0; i <= 10000; ++i) {
                const void *n = i == 10000 ? nullptr : &nodes[i * 8];
                ASSERT_EQ(names.Contains(n), model.count(n) != 0) << step << " " << i;
            }
        }
    }
}

// A text given as bytes and the same text given pooled are one text to the
// duplicate checks, whichever comes first; a NUL ends a text given as bytes
// (as it ends the pooled text made from it), and the null text is not the
// empty one.
TEST_F(EngineTest, ErrorHandlerComparesTextsGivenEitherWay) {
    eh_->Clear();
    ZUDLib::Tag a, b;
    EXPECT_TRUE(eh_->ReportText(ZUDLib::kError, 0, a.GetId(), "same"));
    EXPECT_FALSE(eh_->Report(ZUDLib::kError, 0, a.GetId(), Vok::PString("same")));
    EXPECT_FALSE(eh_->ReportText(ZUDLib::kWarning, 0, a.GetId(), std::string_view("same\0tail", 9)));
    EXPECT_TRUE(eh_->Report(ZUDLib::kError, 0, b.GetId(), Vok::PString("other")));
    EXPECT_FALSE(eh_->ReportText(ZUDLib::kError, 0, b.GetId(), "other"));
    EXPECT_TRUE(eh_->ReportText(ZUDLib::kError, 0, b.GetId(), "same"));
    EXPECT_FALSE(eh_->IsNewText(Vok::PString("same")));
    EXPECT_TRUE(eh_->IsNewText(Vok::PString("new")));
    // Ownerless: one record per text; the null text is not the empty one.
    EXPECT_TRUE(eh_->ReportText(ZUDLib::kWarning, 0, 0, "free"));
    EXPECT_FALSE(eh_->ReportWarning(Vok::PString("free")));
    EXPECT_TRUE(eh_->ReportWarning(Vok::PString()));
    EXPECT_FALSE(eh_->ReportWarning(Vok::PString()));
    EXPECT_TRUE(eh_->ReportText(ZUDLib::kWarning, 0, 0, ""));
    EXPECT_FALSE(eh_->ReportWarning(Vok::PString("")));
    // A removed record frees its text for its owner, and for everyone when
    // no other record holds it.
    eh_->OnTagRemoved(&a);
    EXPECT_FALSE(eh_->IsNewText(Vok::PString("same"))); // b's record holds it
    EXPECT_TRUE(eh_->ReportText(ZUDLib::kNote, 0, a.GetId(), "same"));
    ASSERT_EQ(eh_->RecordCount(), 6u);
    const auto &records = eh_->GetRecords();
    std::vector<std::string> texts;
    for (const auto &r : records) texts.push_back(r.text ? static_cast<const char *>(r.text) : "<null>");
    EXPECT_EQ(texts, (std::vector<std::string>{"other", "same", "free", "<null>", "", "same"}));
    EXPECT_EQ(records[4].text.Length(), 0);
    EXPECT_NE(records[4].text.GetNode(), nullptr);
    EXPECT_EQ(records[1].text.GetNode(), records[5].text.GetNode());
    EXPECT_EQ(eh_->RecordKind(0), ZUDLib::kError);
    EXPECT_EQ(eh_->RecordKind(2), ZUDLib::kWarning);
    EXPECT_EQ(eh_->RecordKind(5), ZUDLib::kNote);
    eh_->Clear();
}

// Findings reported as an entry and its arguments (kept unformatted until
// the list is read or a check compares them) against a plain list of the
// texts the entry makes: texts that come out equal from other arguments (a
// number and its digits, "a|b" and "" against "a" and "b|"), from another
// way of reporting (bytes or a pooled text), or from an entry the table
// lacks, are duplicates as any equal text is; owners with many records,
// both owners, no owner, removals, kinds and reads in the middle of the run
// all answer as the plain list does.
TEST_F(EngineTest, ErrorHandlerEntryFindingsFollowAPlainList) {
    constexpr size_t kOwners = 40;
    FindingOwners owners(kOwners);
    auto &containers = owners.containers;
    auto &tags = owners.tags;
    const std::vector<Vok::PString> names = {Vok::PString("a"), Vok::PString("b"), Vok::PString("a|b"),
                                             Vok::PString(""), Vok::PString("b|"), Vok::PString("3")};
    struct Model {
        ZUDLib::OwnerId container, tag;
        std::string text;
        int32_t kind;
    };
    std::vector<Model> model;
    eh_->Clear();
    SeededPicks next(4242);
    const int32_t kinds[] = {ZUDLib::kError, ZUDLib::kWarning, ZUDLib::kNote};
    auto check = [&](int step) {
        ASSERT_EQ(eh_->RecordCount(), model.size()) << step;
        for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(eh_->RecordKind(i), model[i].kind) << step;
        const auto &records = eh_->GetRecords();
        ASSERT_TRUE(SameRecords(records, model)) << step;
        for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(records[i].kind, model[i].kind) << step << " " << i;
    };
    for (int step = 0; step < 12000; ++step) {
        const size_t what = next(20);
        // Most findings about a few owners, so that some hold many records.
        const size_t owner = next(3) ? next(4) : next(kOwners);
        if (what < 14) {
            const size_t ownerKind = next(8);
            const ZUDLib::OwnerId container =
                ownerKind < 3 || ownerKind == 6 ? containers[owner]->GetId() : 0;
            const ZUDLib::OwnerId tag =
                ownerKind == 6 ? tags[next(kOwners)]->GetId() : ownerKind < 6 && ownerKind >= 3 ? tags[owner]->GetId() : 0;
            const int32_t kind = kinds[next(3)];
            // The entry (one the table lacks now and then) and its
            // arguments: pooled names, texts, integers and numbers.
            const int entry = next(12) == 0 ? 300 : int(next(3));
            const Vok::PString &first = names[next(names.size())];
            const Vok::PString &second = names[next(names.size())];
            const std::string plain = next(2) ? "3" : "a|b";
            std::string expected;
            bool added = false;
            switch (next(7)) {
            case 0:
                expected = ZUDLib::FormatEntryText(entry, {first, second});
                added = eh_->ReportEntry(kind, container, tag, entry, {first, second});
                break;
            case 1:
                expected = ZUDLib::FormatEntryText(entry, {first, plain});
                added = eh_->ReportEntry(kind, container, tag, entry, {first, plain});
                break;
            case 2:
                expected = ZUDLib::FormatEntryText(entry, {3, first});
                added = eh_->ReportEntry(kind, container, tag, entry, {3, first});
                break;
            case 3:
                expected = ZUDLib::FormatEntryText(entry, {3.0, first, int64_t(7)});
                added = eh_->ReportEntry(kind, container, tag, entry, {3.0, first, int64_t(7)});
                break;
            case 4:
                expected = ZUDLib::FormatEntryText(entry, {first});
                added = eh_->ReportEntry(kind, container, tag, entry, {first});
                break;
            case 5:
                // The same text as bytes.
                expected = ZUDLib::FormatEntryText(entry, {first, second});
                added = eh_->ReportText(kind, container, tag, expected);
                break;
            default:
                // ... or as a pooled text.
                expected = ZUDLib::FormatEntryText(entry, {second});
                added = eh_->Report(kind, container, tag, Vok::PString(expected.c_str()));
                break;
            }
            const bool duplicate = RepeatsARecord(model, expected, container, tag);
            ASSERT_EQ(added, !duplicate) << step << " " << expected;
            if (!duplicate) model.push_back(Model{container, tag, expected, kind});
        } else if (what < 17) {
            const bool isTag = what == 16;
            RemoveOwner(model, eh_, isTag ? nullptr : containers[owner].get(), isTag ? tags[owner].get() : nullptr);
        } else if (what == 17) {
            const std::string text = ZUDLib::FormatEntryText(int(next(3)), {names[next(names.size())]});
            bool known = false;
            for (const Model &m : model) known = known || m.text == text;
            ASSERT_EQ(eh_->IsNewText(Vok::PString(text.c_str())), !known) << step;
        } else if (what == 18 && next(20) == 0) {
            check(step);
        } else {
            ASSERT_EQ(eh_->RecordCount(), model.size()) << step;
        }
    }
    check(-1);
    // A list given back holds the same texts, and checks them as its own.
    const std::vector<ZUDLib::ErrorRecord> copy = eh_->GetRecords();
    eh_->AssignRecords(copy);
    check(-2);
    if (!model.empty()) {
        const Model &m = model.front();
        EXPECT_FALSE(eh_->ReportText(ZUDLib::kError, m.container, m.tag, m.text));
    }
    eh_->Clear();
}

// Owners in ascending order, each with one finding or a few (the shape a
// validation gives), in a few passes over the same owners: duplicates
// about earlier owners, removals anywhere in the list (the search starts
// where the last one ended), reads in the middle; then one finding out of
// order, a two-owner one and an ownerless one, after which the same checks
// go on. Answered as a plain list does.
TEST_F(EngineTest, ErrorHandlerOwnersInOrderFollowAPlainList) {
    FindingOwners owners(3000);
    auto &containers = owners.containers;
    auto &tags = owners.tags;
    // Owner k: container k/2 or tag k/2, in the order they were made.
    auto ownerOf = [&](size_t k) {
        return k % 2 ? std::make_pair(ZUDLib::OwnerId(0), tags[k / 2]->GetId())
                     : std::make_pair(containers[k / 2]->GetId(), ZUDLib::OwnerId(0));
    };
    struct Model {
        ZUDLib::OwnerId container, tag;
        std::string text;
    };
    std::vector<Model> model;
    const std::vector<Vok::PString> names = {Vok::PString("a"), Vok::PString("b"), Vok::PString("a|b")};
    eh_->Clear();
    SeededPicks next(99);
    size_t cursor = 0;
    auto report = [&](ZUDLib::OwnerId container, ZUDLib::OwnerId tag, const Vok::PString &name, int entry) {
        const std::string expected = ZUDLib::FormatEntryText(entry, {name, names[2]});
        const bool duplicate = RepeatsARecord(model, expected, container, tag);
        const bool added = eh_->ReportEntry(ZUDLib::kError, container, tag, entry, {name, names[2]});
        if (!duplicate) model.push_back(Model{container, tag, expected});
        return added == !duplicate;
    };
    for (int step = 0; step < 16000; ++step) {
        if (step == 8000) {
            // Out of order from here on.
            const auto [c, t] = ownerOf(1);
            ASSERT_TRUE(report(c, t, names[0], 5)) << step;
            ASSERT_TRUE(report(containers[2]->GetId(), tags[1]->GetId(), names[1], 6)) << step;
            ASSERT_TRUE(report(0, 0, names[0], 7)) << step;
        }
        if (step == 2000 || step == 4000 || step == 6000) cursor = next(20); // another pass
        const size_t what = next(10);
        if (what < 5) {
            if (next(3) == 0 && cursor + 1 < 6000) ++cursor;
            const auto [c, t] = ownerOf(cursor);
            ASSERT_TRUE(report(c, t, names[next(names.size())], int(next(2)))) << step;
        } else if (what < 7) {
            // Again about an earlier owner (a duplicate before the switch).
            const size_t k = next(cursor + 1);
            const auto [c, t] = ownerOf(k);
            const std::string first = ZUDLib::FormatEntryText(0, {names[0], names[2]});
            bool has = false;
            for (const Model &m : model) has = has || (m.container == c && m.tag == t && m.text == first);
            if (has || step >= 8000) {
                ASSERT_TRUE(report(c, t, names[0], 0)) << step;
            }
        } else if (what < 9) {
            const size_t k = next(cursor + 2);
            const ZUDLib::OwnerId c = ownerOf(k).first;
            RemoveOwner(model, eh_, c ? containers[k / 2].get() : nullptr, c ? nullptr : tags[k / 2].get());
        } else if (next(50) == 0) {
            ASSERT_TRUE(SameRecords(eh_->GetRecords(), model)) << step;
        } else {
            ASSERT_EQ(eh_->RecordCount(), model.size()) << step;
        }
    }
    EXPECT_TRUE(SameRecords(eh_->GetRecords(), model));
    eh_->Clear();
}

// Many passes over the same owners, each adding a finding to every owner
// (past eight passes the handler keeps an owner table instead), with
// removals and duplicates between: the same answers as a plain list.
TEST_F(EngineTest, ErrorHandlerPassesOverTheSameOwnersFollowAPlainList) {
    std::vector<std::unique_ptr<ZUDLib::Tag>> tags;
    for (size_t i = 0; i < 60; ++i) tags.push_back(std::make_unique<ZUDLib::Tag>());
    TagModel model;
    eh_->Clear();
    SeededPicks next(5150);
    for (int pass = 0; pass < 12; ++pass) {
        for (size_t i = 0; i < tags.size(); ++i) {
            const ZUDLib::OwnerId id = tags[i]->GetId();
            for (int again = 0; again < 2; ++again) {
                // A text of this pass or of an earlier one.
                const std::string argument = "p" + std::to_string(again ? next(size_t(pass) + 1) : size_t(pass));
                const std::string text = ZUDLib::FormatEntryText(1, {argument});
                bool duplicate = false;
                for (const auto &m : model) duplicate = duplicate || (m.first == id && m.second == text);
                ASSERT_EQ(eh_->ReportEntry(ZUDLib::kWarning, 0, id, 1, {argument}), !duplicate) << pass << " " << i;
                if (!duplicate) model.emplace_back(id, text);
            }
            if (next(7) == 0) {
                const size_t which = next(tags.size());
                EraseFirst(model, [&](const auto &m) { return m.first == tags[which]->GetId(); });
                eh_->OnTagRemoved(tags[which].get());
            }
        }
        ASSERT_TRUE(RecordsFollow(eh_->GetRecords(), model)) << pass;
    }
    eh_->Clear();
}

// Counts only: a long run's records answer their number and kinds
// without any text being made, and owners stay apart.
TEST_F(EngineTest, ErrorHandlerEntryFindingsOfManyOwnersCountWithoutTexts) {
    eh_->Clear();
    const Vok::PString container("box");
    std::vector<Vok::PString> names;
    for (int i = 0; i < 1000; ++i) names.emplace_back(("name" + std::to_string(i)).c_str());
    for (ZUDLib::OwnerId id = 1; id <= 20000; ++id) {
        ASSERT_TRUE(eh_->ReportEntry(id % 3 ? ZUDLib::kError : ZUDLib::kWarning, 0, id * 7, 107,
                                     {names[id % names.size()], container}));
        ASSERT_FALSE(eh_->ReportEntry(ZUDLib::kError, 0, id * 7, 107, {names[id % names.size()], container}));
    }
    // Owners seen out of order later still find their records.
    for (ZUDLib::OwnerId id = 20000; id >= 997; id -= 997)
        ASSERT_FALSE(eh_->ReportEntry(ZUDLib::kNote, 0, id * 7, 107, {names[id % names.size()], container}));
    ASSERT_EQ(eh_->RecordCount(), 20000u);
    EXPECT_EQ(eh_->RecordKind(0), ZUDLib::kError);
    EXPECT_EQ(eh_->RecordKind(2), ZUDLib::kWarning);
    const auto &records = eh_->GetRecords();
    EXPECT_STREQ(static_cast<const char *>(records[4].text), "107|name5|box|");
    EXPECT_EQ(records[4].tag, 35u);
    eh_->Clear();
}

TEST_F(EngineTest, ErrorHandlerEchoesOnlyWhenAsked) {
    testing::internal::CaptureStdout();
    eh_->ReportError(Vok::PString("quiet"));
    eh_->SetEcho(true);
    eh_->ReportWarning(Vok::PString("loud"));
    eh_->ReportNote(Vok::PString("noted"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "W:loud\nN:noted\n");
}

TEST(ErrorHandlerAlone, DestroyWithoutCreateAndReportWithoutDataManager) {
    ZUDLib::DataManager::Destroy();
    ZUDLib::ErrorHandler::Destroy();
    ZUDLib::ErrorHandler::Destroy(); // nothing there: no effect
    ASSERT_TRUE(ZUDLib::ErrorHandler::Create());
    EXPECT_THROW(ZUDLib::ErrorHandler::Instance()->ReportError(Vok::PString("x")), Vok::Exception);
    EXPECT_TRUE(ZUDLib::ErrorHandler::Instance()->GetRecords().empty());
    ZUDLib::ErrorHandler::Destroy();
}

TEST(DataManagerTables, Locales) {
    const struct {
        const char *code;
        int32_t locale;
    } cases[] = {{"us", 3081}, {"US", 3081}, {"EN", 3081}, {"au", 3081}, {"UK", 2057}, {"DE", 1031},
                 {"fr", 1036}, {"IT", 1040}, {"RU", 1049}, {"CZ", 1029}, {"PL", 1045}, {"ES", 3082},
                 {"CH", 4108}, {"SE", 1053}, {"CN", 1028}, {"NL", 1043}, {"kr", 1042}, {"HU", 1038},
                 {"XX", 3081}, {"", 3081},   {nullptr, 3081}};
    for (const auto &c : cases)
        EXPECT_EQ(ZUDLib::DataManager::LocaleOfLanguage(c.code), c.locale) << (c.code ? c.code : "null");
}

TEST_F(EngineTest, TemplatesSplitAtTheFirstInnerBlank) {
    const auto *lines = dm_->GetTemplate("split.txt");
    ASSERT_NE(lines, nullptr);
    ASSERT_EQ(lines->size(), 3u);
    EXPECT_STREQ((*lines)[0].first, "a");
    EXPECT_STREQ((*lines)[0].rest, "b c");
    EXPECT_STREQ((*lines)[1].first, "abc "); // the blank is the last character
    EXPECT_STREQ((*lines)[1].rest, "");
    EXPECT_STREQ((*lines)[2].first, "solo");
    EXPECT_TRUE(dm_->TemplateHasWord("colours.txt", "GREEN"));
    EXPECT_TRUE(dm_->TemplateHasWord("colours.txt", "red"));
    EXPECT_FALSE(dm_->TemplateHasWord("colours.txt", "warm"));
    EXPECT_FALSE(dm_->TemplateHasWord("none.txt", "red"));
    // New-form kinds: lower-cased, then "bridge".
    Lines kinds;
    for (const auto &k : dm_->GetNewFormKinds()) kinds.push_back(static_cast<const char *>(k));
    EXPECT_EQ(kinds, (Lines{"thing", "solo", "bridge"}));
    // Message table: entry n by name.
    EXPECT_STREQ(dm_->GetMessage(107), "107|%s|%s|%s");
    EXPECT_EQ(dm_->GetMessageCount(), 207u);
}

TEST_F(EngineTest, SubFoldersAreNotTemplates) {
    std::filesystem::create_directories(schema_ + "sub");
    tetlibtest::WriteFile(schema_ + "sub/x.txt", "x\n");
    ZUDLib::DataManager::Destroy();
    ASSERT_TRUE(ZUDLib::DataManager::Create(schema_.c_str()));
    EXPECT_EQ(ZUDLib::DataManager::Instance()->GetTemplate("sub"), nullptr);
}

TEST(BuildCodes, ThreeFormulasAtTheThresholds) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float build;
        int32_t entry;
        int32_t load;
        bool counted;
    } cases[] = {
        {2.89f, 289, 289, true},  {2.899f, 289, 289, true}, {2.9f, 290, 290, true}, {3.1f, 310, 310, true},
        {3.2f, 320, 320, true},   {1.3f, 130, 130, false},  {2.8f, 280, 280, false}, {nan, 130, 130, false},
        {1e30f, INT32_MAX, INT32_MAX, true}, {inf, INT32_MAX, INT32_MAX, true}, {-1e30f, INT32_MIN, INT32_MIN, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZUDLib::EntryBuildCode(c.build), c.entry) << c.build;
        const float kept = ZUDLib::LoadBuildNumber(c.build);
        EXPECT_EQ(ZUDLib::LoadBuildCode(kept), c.load) << c.build;
        EXPECT_EQ(ZUDLib::ElementCountChecked(kept), c.counted) << c.build;
    }
    // The element count starts exactly at the float 2.89.
    EXPECT_TRUE(ZUDLib::ElementCountChecked(2.89f));
    EXPECT_FALSE(ZUDLib::ElementCountChecked(2.8899f));
}

TEST_F(EngineTest, KindLookup) {
    const struct {
        const char *config;
        const char *lookup;
        const char *exported;
    } cases[] = {
        {"kind \"bridge\" morvex-build 3.1 height -0.5", "bridge", "bridge"},
        {"kind \"bridge\" morvex-build 3.1 height 0.5", "tunnel", "bridge"},
        {"kind \"bridge\" morvex-build 3.1 height 0", "double-track", "bridge"},
        {"kind \"Bridge\" morvex-build 3.1", "double-track", "Bridge"},
        {"kind \"track\" morvex-build 2.8 chunky_mesh \"a\"", "chunky-track", "track"},
        {"kind \"track\" morvex-build 3.0 chunky_mesh \"a\"", "track", "track"},
        {"kind \"scenery\" morvex-build 3.1 trackside 1", "scenery-trackside", "scenery"},
        {"kind \"scenery\" morvex-build 3.1", "scenery", "scenery"},
    };
    for (const auto &c : cases) {
        ACSChunkRef config = ParseConfig(Expand(c.config));
        const Vok::PString original = config.GetString("kind");
        ZUDLib::Container container;
        EXPECT_TRUE(container.Load(config)) << c.config;
        EXPECT_STREQ(container.GetName(), c.lookup) << c.config;
        EXPECT_STREQ(config.GetString("kind"), original) << c.config; // the configuration keeps its kind
        ACSChunkRef out;
        container.Export(out);
        EXPECT_STREQ(out.GetString("kind"), c.exported) << c.config;
        eh_->Clear();
    }
}

TEST_F(EngineTest, LoadWithoutKindOrSchema) {
    {
        ZUDLib::Container c;
        EXPECT_FALSE(c.Load(ParseConfig(Expand("morvex-build 3.1 name \"x\""))));
        EXPECT_EQ(Records(), (Lines{"115||| E -"}));
    }
    eh_->Clear();
    {
        ZUDLib::Container c;
        EXPECT_FALSE(c.Load(ParseConfig(Expand("morvex-build 3.1 kind \"boxkind\"")))); // not top-level
        EXPECT_FALSE(c.Load(ParseConfig(Expand("morvex-build 3.1 kind \"WaTeR\""))));
        EXPECT_EQ(Records(), (Lines{"112|boxkind|| E -", "112|WaTeR|| E -"}));
    }
}

TEST_F(EngineTest, WritersConvertAndCheck) {
    const struct {
        const char *tag; // a value of the "thing" schema
        bool ok;
        const char *exported; // the exported value as text
        Lines records;
    } cases[] = {
        {"flag \"true\"", true, "0", {}},
        {"flag \"1\"", true, "1", {}},
        {"vec \"1 2\"", false, "1,2", {"198|vec|3|2 E t:vec"}},
        {"vec \"1, 2, 3\"", true, "1,2,3", {}},
        {"vec \"1,,3\"", true, "1,0,3", {}},
        {"count \"12x\"", true, "12", {}},
        {"count \"99999999999\"", true, "2147483647", {}},
        {"ratio \"\"", true, "0", {}},
        {"plain \"\"", true, "", {"96|plain|thing| W t:plain"}},
        {"colour \"Blue\"", true, "Blue", {}},
        {"colour \"pink\"", false, "pink", {"118|colour|thing|pink E t:colour"}},
        {"colours \"pink;green\"", true, "pink;green", {}},
        {"colours \"pink;grey\"", false, "pink;grey", {"118|colours|thing|pink;grey E t:colours"}},
        {"ref \"\"", true, "<NULL>", {"165|ref|| W t:ref"}},
        {"ref <kuid:7:100>", true, "<kuid:7:100>", {"166|<kuid:7:100>|| W t:ref"}},
        {"tail \"x\"", true, "x", {}},
        {"tail \"2\"", false, "2", {"158|tail|0|1 E t:tail"}},
        {"icombo \"\"", false, "0", {"101|icombo|thing| E t:icombo"}},
        {"icombo \"7\"", true, "7", {}},
        {"fl \"1 2 3 4 5 6\"", true, "1,2,3,4,5,6", {}},
        {"v2 \"1 2 3\"", false, "1,2,3", {"198|v2|2|3 E t:v2"}},
        {"k <kuid:7:3>", true, "<kuid:7:3>", {}},
        {"k \"\"", true, "<NULL>", {}},
        {"sk \"<kuid2:7:3:1>\"", true, "<kuid2:7:3:1>", {}},
        {"sk \"nonsense\"", false, "<NULL>", {"97|sk|thing|nonsense E t:sk"}},
        {"ds \"\"", true, "", {"96|ds|thing| W t:ds"}},
        {"off \"x.im\"", true, "", {}},
    };
    for (const auto &c : cases) {
        const std::string text = std::string("kind \"thing\" morvex-build 3.1 name \"n\" kuid <kuid:7:1> ") + c.tag;
        ZUDLib::Container container;
        ASSERT_TRUE(container.Load(ParseConfig(Expand(text)))) << c.tag;
        EXPECT_EQ(Records(&container), Lines{}) << c.tag;
        ACSChunkRef out;
        EXPECT_EQ(container.Export(out), c.ok) << c.tag;
        EXPECT_EQ(Records(&container), c.records) << c.tag;
        const Vok::PString name = container.GetTags().back()->GetName();
        const char *written = out.GetString(name);
        const std::string value = written ? written : "";
        EXPECT_EQ(value, c.exported) << c.tag;
        eh_->Clear();
    }
}

// The export that only checks (the rebuild's, whose written tree nobody
// reads) gives the same result and the same findings in the same order as
// the full export, nested containers and their deferred checks included;
// the full export still writes every nested container.
TEST_F(EngineTest, ExportChecksOnlyFindsWhatTheExportFinds) {
    const char *const configs[] = {
        "vec \"1 2\" colour \"pink\"",
        "box { x 1 } box { x 2 } list { y 3 }",
        "box { x 1 kind \"k\" } list { y 3 } box { x 2 } list { y 4 } colours \"pink;grey\" tail \"2\"",
        "box { x 1 } box { x 1 } vec \"1\" list { y 1 }",
        "box { kind \"\" x 1 } list { y 2 } box { kind \"\" } plain \"\"",
        "k <kuid:7:5> ref <kuid:7:6> sk \"<kuid:7:7>\" box { x 1 } ref \"not a kuid\"",
        "",
    };
    for (const char *tags : configs) {
        const std::string text = std::string("kind \"thing\" morvex-build 3.1 name \"n\" kuid <kuid:7:1> ") + tags;
        ZUDLib::Container full, checks;
        ASSERT_TRUE(full.Load(ParseConfig(Expand(text)))) << tags;
        ASSERT_TRUE(checks.Load(ParseConfig(Expand(text)))) << tags;
        eh_->Clear();
        ACSChunkRef out;
        const bool fullOk = full.Export(out);
        const bool fullDeferred = full.RunDeferredChecks();
        const Lines fullRecords = Records(&full);
        eh_->Clear();
        const bool checksOk = checks.ExportChecksOnly();
        const bool checksDeferred = checks.RunDeferredChecks();
        EXPECT_EQ(checksOk, fullOk) << tags;
        EXPECT_EQ(checksDeferred, fullDeferred) << tags;
        EXPECT_EQ(Records(&checks), fullRecords) << tags;
        for (const auto &nested : full.GetNested())
            EXPECT_TRUE(out.HasChild(nested->GetName())) << tags << ": " << static_cast<const char *>(nested->GetName());
        eh_->Clear();
    }
}

TEST_F(EngineTest, FileTags) {
    const std::string asset = tmp_.Path() + "/asset";
    std::filesystem::create_directories(asset + "/sub");
    tetlibtest::WriteFile(asset + "/sub/body.im", "x");
    tetlibtest::WriteFile(asset + "/old.pm", "x");
    tetlibtest::WriteFile(asset + "/skin.tga", "x");
    tetlibtest::WriteFile(tmp_.Path() + "/outside.im", "x");
    dm_->SetAssetPath(asset.c_str(), "");
    const struct {
        const char *tag;
        const char *build;
        Lines records; // after load and export
        bool meshFlag;
    } cases[] = {
        {"mesh \"sub\\body.im\"", "3.1", {"205|sub\\body.im|| W c:thing"}, true},
        {"mesh \"sub/BODY.txt\"", "3.1", {"95|mesh|thing|sub/BODY.txt E t:mesh"}, false},
        {"mesh \"sub/none.im\"", "3.1", {"94|mesh|thing|sub/none.im E t:mesh"}, false},
        {"mesh \"../outside.im\"", "3.1", {"94|mesh|thing|../outside.im E t:mesh"}, false},
        {"mesh \"/etc/passwd.im\"", "3.1", {"94|mesh|thing|/etc/passwd.im E t:mesh"}, false},
        {"mesh \"old.pm\"", "2.9", {"122|old.pm|| E c:thing", "205|old.pm|| W c:thing"}, true},
        {"mesh \"old.pm\"", "2.8",
         {"122|old.pm|| W c:thing", "205|old.pm|| W c:thing", "107|category-era|thing| E t:category-era",
          "107|category-class|thing| E t:category-class", "107|category-region|thing| E t:category-region",
          "114|name|| W t:name"},
         true},
        {"image \"skin.tga\"", "3.1", {}, false},
        {"image \"skin.im\"", "3.1", {"95|image|thing|skin.im E t:image"}, false},
        {"mesh \"\"", "3.1", {"96|mesh|thing| W t:mesh"}, false},
        {"other \"elsewhere.im\"", "3.1", {}, false},
    };
    for (const auto &c : cases) {
        dm_->SetMeshReportFlag(false);
        dm_->SetAliasFlag(false);
        const std::string text =
            std::string("kind \"thing\" morvex-build ") + c.build + " name \"n\" kuid <kuid:7:1> " + c.tag;
        ZUDLib::Container container;
        ASSERT_TRUE(container.Load(ParseConfig(Expand(text)))) << c.tag;
        ACSChunkRef out;
        container.Export(out);
        EXPECT_EQ(Records(&container), c.records) << c.tag;
        EXPECT_EQ(dm_->GetMeshReportFlag(), c.meshFlag) << c.tag;
        eh_->Clear();
    }
    // A file of another asset sets the third flag, as "alias" does.
    EXPECT_TRUE(dm_->GetAliasFlag());
}

TEST_F(EngineTest, WalkEdgeCases) {
    const struct {
        const char *config;
        bool ok;
        Lines records;
        Lines tags; // the tag records in order, "name=value"
    } cases[] = {
        // Everything defined and present: no message.
        {"kind \"thing\" morvex-build 3.1 kuid <kuid:7:1> name \"n\" box { x 1 } list { y 2 }", true, {},
         {"kuid=<kuid:7:1>", "kind=thing", "morvex-build=3.1", "name=n"}},
        // description-fr uses "description", username-de "username"; both keep their names.
        {"kind \"thing\" morvex-build 3.1 kuid <kuid:7:1> name \"n\" description-fr \"d\" username-de \"u\"", true, {},
         {"kuid=<kuid:7:1>", "kind=thing", "morvex-build=3.1", "name=n", "description-fr=d", "username-de=u"}},
        // Numbered names: a sequence definition lends itself; a7 tries nothing.
        {"kind \"thing\" morvex-build 3.1 kuid <kuid:7:1> name \"n\" light12 \"a\" light7 \"b\" ab7 \"c\" a7 \"d\"", true,
         {"107|a7|thing| E t:a7"},
         {"kuid=<kuid:7:1>", "kind=thing", "morvex-build=3.1", "name=n", "light12=a", "light7=b", "ab7=c", "a7=d"}},
        // A missing compulsory tag: its default and a warning.
        {"kind \"thing\" morvex-build 3.1 kuid <kuid:7:1>", true, {"114|name|| W t:name"},
         {"kuid=<kuid:7:1>", "kind=thing", "morvex-build=3.1", "name=noname"}},
        // Undefined containers: .cache adds 145; an obsolete name in an inheriting kind is a warning.
        {"kind \"thing\" morvex-build 3.1 kuid <kuid:7:1> name \"n\" .cache { } oldbox { }", true,
         {"107|.cache|thing| E c:thing", "145||| E -", "117|oldbox|thing| W -"},
         {"kuid=<kuid:7:1>", "kind=thing", "morvex-build=3.1", "name=n"}},
        // ... and an error in a kind that inherits nothing.
        {"kind \"solo\" morvex-build 3.1 .cache { } oldbox { }", true,
         {"107|.cache|solo| E c:solo", "145||| E -", "107|oldbox|solo| E c:solo"}, {"kind=solo", "morvex-build=3.1"}},
        // A definition of an unknown container kind.
        {"kind \"thing\" morvex-build 3.1 kuid <kuid:7:1> name \"n\" weird { }", true, {"113|odd|| E c:thing"},
         {"kuid=<kuid:7:1>", "kind=thing", "morvex-build=3.1", "name=n"}},
        // A container kind without a schema ends the walk: later tags are not walked.
        {"kind \"thing\" morvex-build 3.1 kuid <kuid:7:1> ghost { } plain \"p\"", false, {"110|nokind|| E c:thing"},
         {"kind=thing", "morvex-build=3.1"}},
        // Smoke: with "file" no 114 for rate and lifetime; without, one each.
        {"kind \"thing\" morvex-build 3.1 kuid <kuid:7:1> name \"n\" smoke0 { file \"f\" colour \"1 2 3 4\" } "
         "smoke1 { colour \"1 2 3 4\" }",
         true, {"114|rate|| W t:rate", "114|lifetime|| W t:lifetime"},
         {"kuid=<kuid:7:1>", "kind=thing", "morvex-build=3.1", "name=n"}},
        // The tagarray serves every value tag without a definition.
        {"kind \"arr\" morvex-build 3.1 kuid <kuid:7:1> name \"n\" anything \"x\" light7 \"y\"", true, {},
         {"kuid=<kuid:7:1>", "kind=arr", "morvex-build=3.1", "name=n", "anything=x", "light7=y"}},
        // Inheritance cycles stop.
        {"kind \"loopa\" morvex-build 3.1 b \"x\"", true, {}, {"kind=loopa", "morvex-build=3.1", "b=x"}},
        // The upgrade of an old configuration drops "rem" and adds the
        // default categories (which this test schema does not know).
        {"kind \"solo\" morvex-build 2.4 rem \"old\"", true,
         {"107|category-era|solo| E t:category-era", "107|category-class|solo| E t:category-class",
          "107|category-region|solo| E t:category-region"},
         {"kind=solo", "category-era=1800s", "category-class=ZX", "category-region=00", "morvex-build=2.9"}},
        {"kind \"solo\" morvex-build 3.1 rem \"new\"", true, {"107|rem|solo| E t:rem"}, {"kind=solo", "morvex-build=3.1", "rem=new"}},
        {"kind \"solo\" morvex-build 3.1 category-era-0 \"x\"", true, {"117|category-era-0|solo| E t:category-era-0"},
         {"kind=solo", "morvex-build=3.1", "category-era-0=x"}},
    };
    for (const auto &c : cases) {
        ZUDLib::Container container;
        EXPECT_EQ(container.Load(ParseConfig(Expand(c.config))), c.ok) << c.config;
        EXPECT_EQ(Records(&container), c.records) << c.config;
        Lines tags;
        for (const auto &t : container.GetTags())
            tags.push_back(std::string(static_cast<const char *>(t->GetName())) + "=" +
                           (t->GetValue() ? static_cast<const char *>(t->GetValue()) : ""));
        EXPECT_EQ(tags, c.tags) << c.config;
        eh_->Clear();
    }
}

TEST_F(EngineTest, TagsOfOneName) {
    // Two value tags of one name: the second is skipped; two kuid tags are
    // both kept, and come first.
    ACSChunkRef config = ParseConfig(Expand("kind \"thing\" morvex-build 3.1 name \"n\" plain \"1\""));
    tetlibtest::AppendTag(config, "plain \"2\"");
    tetlibtest::AppendTag(config, "kuid <kuid:7:1>");
    tetlibtest::AppendTag(config, "kuid <kuid:7:2>");
    ZUDLib::Container c;
    ASSERT_TRUE(c.Load(config));
    Lines tags;
    for (const auto &t : c.GetTags())
        tags.push_back(std::string(static_cast<const char *>(t->GetName())) + "=" + static_cast<const char *>(t->GetValue()));
    EXPECT_EQ(tags, (Lines{"kuid=<kuid:7:1>", "kuid=<kuid:7:2>", "kind=thing", "morvex-build=3.1", "name=n", "plain=1"}));
    EXPECT_EQ(Records(&c), Lines{});
}

// The same rule on lists short enough to be scanned and long enough to be
// counted by name, a repeated name on either side of the change: only the
// first tag of a name is made, the key tags still come first.
TEST_F(EngineTest, TagsOfOneNameInLongLists) {
    for (const int fillers : {0, 10, 12, 13, 14, 40}) {
        ACSChunkRef config = ParseConfig(Expand("kind \"thing\" morvex-build 3.1 name \"n\" plain \"1\""));
        Lines expected{"kuid=<kuid:7:1>", "kuid=<kuid:7:2>", "kind=thing", "morvex-build=3.1", "name=n", "plain=1"};
        for (int i = 0; i < fillers; ++i) {
            const std::string name = "light" + std::to_string(i);
            tetlibtest::AppendTag(config, name + " \"a\"");
            expected.push_back(name + "=a");
            if (i % 7 == 3) tetlibtest::AppendTag(config, name + " \"b\""); // skipped
        }
        tetlibtest::AppendTag(config, "plain \"2\"");
        tetlibtest::AppendTag(config, "kuid <kuid:7:1>");
        tetlibtest::AppendTag(config, "kuid <kuid:7:2>");
        tetlibtest::AppendTag(config, "name \"m\"");
        ZUDLib::Container c;
        ASSERT_TRUE(c.Load(config)) << fillers;
        Lines tags;
        for (const auto &t : c.GetTags())
            tags.push_back(std::string(static_cast<const char *>(t->GetName())) + "=" + static_cast<const char *>(t->GetValue()));
        EXPECT_EQ(tags, expected) << fillers;
        eh_->Clear();
    }
}

TEST_F(EngineTest, NestedContainersAndDefaults) {
    ZUDLib::Container c;
    ACSChunkRef config = ParseConfig(
        Expand("kind \"thing\" morvex-build 3.1 kuid <kuid:7:1> name \"n\" box { x 1 } list { y 3 } opt 7"));
    tetlibtest::AppendTag(config, "box { x 2 }");
    ASSERT_TRUE(c.Load(config));
    // Two container tags of one name: two nested containers, each with its own contents.
    ASSERT_EQ(c.GetNested().size(), 3u);
    EXPECT_EQ(c.GetNested()[0]->GetIndex(), 0);
    EXPECT_EQ(c.GetNested()[1]->GetIndex(), 1);
    EXPECT_EQ(c.GetNested()[2]->GetIndex(), 2);
    EXPECT_STREQ(c.GetNested()[0]->GetTags()[0]->GetValue(), "1");
    EXPECT_STREQ(c.GetNested()[1]->GetKind(), "listkind");
    EXPECT_STREQ(c.GetNested()[2]->GetTags()[0]->GetValue(), "2");
    // Typed containers join list A under the owner's name; elements do not.
    EXPECT_TRUE(dm_->IsReferenced("box", Vok::PString("thing")));
    EXPECT_FALSE(dm_->IsReferenced("list", Vok::PString("thing")));
    // Optional value definitions leave default tags, except those the
    // configuration holds.
    Lines defaults;
    for (const Vok::PString &name : c.DefaultTagNames()) defaults.push_back(static_cast<const char *>(name));
    EXPECT_EQ(std::count(defaults.begin(), defaults.end(), "opt"), 0);
    EXPECT_EQ(std::count(defaults.begin(), defaults.end(), "plain"), 1);
    ACSChunkRef out;
    EXPECT_TRUE(c.Export(out));
    EXPECT_EQ(out.GetInt("opt", 0), 7);
    EXPECT_FLOAT_EQ(out.GetContainer("box").GetFloat("x", 0), 2.0f); // the later one replaces it
}

// A listed container that is gone no longer counts, whoever comes to its
// address after it; the others listed under the same name still do.
TEST_F(EngineTest, ListAForgetsContainersThatAreGone) {
    auto load = [this](const char *boxes) {
        auto c = std::make_unique<ZUDLib::Container>();
        EXPECT_TRUE(c->Load(ParseConfig(Expand(std::string("kind \"thing\" morvex-build 3.1 name \"n\" ") + boxes))));
        eh_->Clear();
        return c;
    };
    const Vok::PString owner("thing");
    for (int round = 0; round < 3; ++round) {
        auto first = load("box { x 1 }");
        EXPECT_TRUE(dm_->IsReferenced("box", owner)) << round;
        auto second = load("box { x 2 } box { x 3 }");
        first.reset();
        EXPECT_TRUE(dm_->IsReferenced("box", owner)) << round;
        second.reset();
        EXPECT_FALSE(dm_->IsReferenced("box", owner)) << round;
    }
}

TEST_F(EngineTest, TextureFiles) {
    const std::string asset = tmp_.Path() + "/asset";
    std::filesystem::create_directories(asset + "/sub");
    tetlibtest::WriteFile(asset + "/a.texture", "x");
    tetlibtest::WriteFile(asset + "/b.texture", "x");
    tetlibtest::WriteFile(asset + "/b.texture.txt", "Primary=b.tga\r\nAlpha=../../etc/passwd\r\n");
    tetlibtest::WriteFile(asset + "/b.tga", "x");
    tetlibtest::WriteFile(asset + "/sub/x.convert-tex.txt", "x");
    tetlibtest::WriteFile(asset + "/sub/c.texture.txt", std::string(3000, 'y') + "\nPrimary=missing.bmp\n");
    const struct {
        float build;
        Lines records;
    } cases[] = {
        {2.8f, {"186|" + asset + "/a.texture|| W -"}},
        {2.9f, {"186|" + asset + "/a.texture|| E -"}},
    };
    for (const auto &c : cases) {
        ZUDLib::Container container;
        dm_->SetBuildNumber(ZUDLib::LoadBuildNumber(c.build));
        EXPECT_FALSE(container.ConvertTexture(asset.c_str()));
        Lines records = Records();
        std::sort(records.begin(), records.end());
        Lines expected = c.records;
        expected.push_back("133|" + asset + "/b.texture.txt|../../etc/passwd| E -");
        expected.push_back("133|" + asset + "/sub/c.texture.txt|missing.bmp| E -");
        expected.push_back("191|" + asset + "/sub/x.convert-tex.txt|| E -");
        expected.push_back("191|" + asset + "/b.texture.txt|| E -"); // b.tga is no image
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(records, expected) << c.build;
        eh_->Clear();
    }
    // An archived asset's ".texture" files need no description.
    dm_->SetArchivedAsset(true);
    ZUDLib::Container container;
    container.ConvertTexture(asset.c_str());
    for (const auto &line : Records()) EXPECT_NE(line.rfind("186|", 0), 0u) << line;
}

// An uncompressed 24-bit TGA of the given size.
std::string Tga(int width, int height) {
    std::string bytes(18, '\0');
    bytes[2] = 2; // true colour
    bytes[12] = char(width & 0xFF);
    bytes[13] = char(width >> 8);
    bytes[14] = char(height & 0xFF);
    bytes[15] = char(height >> 8);
    bytes[16] = 24;
    bytes.append(size_t(width) * size_t(height) * 3, '\x40');
    return bytes;
}

TEST_F(EngineTest, TextureImagesAreLoadedAndChecked) {
    const struct {
        const char *name;
        std::string primary; // image bytes; empty: no Primary line
        std::string alpha;   // empty: no Alpha line
        Lines records;       // with {d} for the description's path
    } cases[] = {
        {"4x4 clean", Tga(4, 4), "", {}},
        {"3x3 not a power of two", Tga(3, 3), "", {"190|{d}|| E -"}},
        {"4x3", Tga(4, 3), "", {"190|{d}|| E -"}},
        {"primary and alpha of one size", Tga(8, 4), Tga(8, 4), {}},
        {"4x4 with alpha 8x4", Tga(4, 4), Tga(8, 4), {"189|{d}|| E -"}},
        // The two 190 findings are the same message: the handler keeps one.
        {"both sides wrong and different", Tga(3, 3), Tga(5, 6), {"190|{d}|| E -", "189|{d}|| E -"}},
        {"undecodable", "not an image", "", {"191|{d}|| E -"}},
        {"undecodable alpha: no size compared", Tga(4, 4), "GIF89a", {"191|{d}|| E -"}},
        {"header cut short", Tga(4, 4).substr(0, 10), "", {"191|{d}|| E -"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string asset = tmp_.Path() + "/images" + std::to_string(n++);
        std::filesystem::create_directories(asset);
        std::string description;
        if (!c.primary.empty()) {
            tetlibtest::WriteFile(asset + "/p.tga", c.primary);
            description += "Primary=p.tga\r\n";
        }
        if (!c.alpha.empty()) {
            tetlibtest::WriteFile(asset + "/a.tga", c.alpha);
            description += "Alpha=a.tga\r\n";
        }
        const std::string path = asset + "/x.texture.txt";
        tetlibtest::WriteFile(path, description);
        ZUDLib::Container container;
        dm_->SetBuildNumber(ZUDLib::LoadBuildNumber(3.1f));
        EXPECT_EQ(container.ConvertTexture(asset.c_str()), c.records.empty()) << c.name;
        Lines expected;
        for (std::string line : c.records) expected.push_back(line.replace(line.find("{d}"), 3, path));
        EXPECT_EQ(Records(), expected) << c.name;
        eh_->Clear();
    }
}

TEST_F(EngineTest, MessagesAreFilledByTheirOwnConversions) {
    using ZUDLib::FormatMessage;
    EXPECT_EQ(FormatMessage("%s has %d of %d", {"a", 3}), "a has 3 of ");
    EXPECT_EQ(FormatMessage("%d|%s|%5.1f|%x|%%|%n|%*d|%c", {"12abc", 7, 2, 255, "q"}), "12|7|  2.0|ff|%|%n|%*d|q");
    EXPECT_EQ(FormatMessage("%-4s|%.2s|%s", {"ab", "xyz"}), "ab  |xy|");
    EXPECT_EQ(FormatMessage("%g", {std::nan("")}), "nan");
    EXPECT_EQ(FormatMessage("%d", {1e300}), "9223372036854775807");
    EXPECT_EQ(FormatMessage("%99999d", {1}), "%99999d");
    EXPECT_STREQ(ZUDLib::FormatEntry(300, {"x", 4}), "ZUDData message 300: x, 4");
    EXPECT_STREQ(ZUDLib::FormatEntry(107, {"a", "b"}), "107|a|b|");
}

// Optional definitions the configuration does not give leave default tags.
// Only those whose making can report something are made as tags: a file
// path with a value (checked, unless disabled) and a type the engine does
// not know. The findings are those of making every default in full.
TEST_F(EngineTest, DefaultTagsAreMadeInFullOnlyWhereMakingThemReports) {
    tetlibtest::WriteFile(schema_ + "kind.txt", Expand(std::string(tetlibtest::kKinds) + R"(
defaulted
{
  top-level 1
  inherit { base 1 }
  subpossibilities
  {
    dmesh { kind "value" type "filepath" filter "meshes" default "gone.im" }
    dempty { kind "value" type "filepath" }
    doff { kind "value" type "filepath" default "gone.im" disabled 1 }
    dtext { kind "value" type "string" default "x" }
    dodd { kind "value" type "mystery" default "1" }
    dself { kind "value" type "filepathedit" default "parent" }
  }
}
)"));
    ZUDLib::DataManager::Destroy();
    ASSERT_TRUE(ZUDLib::DataManager::Create(schema_.c_str()));
    dm_ = ZUDLib::DataManager::Instance();
    dm_->EnsureSchemaLoaded();
    const std::string asset = tmp_.Path() + "/asset";
    std::filesystem::create_directories(asset + "/sub");
    tetlibtest::WriteFile(asset + "/sub/body.im", "x");
    dm_->SetAssetPath(asset.c_str(), "");
    const struct {
        const char *tags;
        Lines records;
        Lines defaults; // every default tag's name, in order
        Lines full;     // those made as tags
    } cases[] = {
        {"",
         {"94|dmesh|defaulted|gone.im E t:dmesh", "107|dodd|defaulted| E t:dodd",
          "94|dself|defaulted|defaulted E t:dself"},
         {"username", "description", "opt", "dmesh", "dempty", "doff", "dtext", "dodd", "dself"},
         {"dmesh", "dodd", "dself"}},
        {"dmesh \"sub/body.im\" dodd \"2\" dtext \"y\" dself \"sub/body.im\"",
         {"205|sub/body.im|| W c:defaulted", "107|dodd|defaulted| E t:dodd"},
         {"username", "description", "opt", "dempty", "doff"},
         {}},
    };
    for (const auto &c : cases) {
        const std::string text = std::string("kind \"defaulted\" morvex-build 3.1 name \"n\" kuid <kuid:7:1> ") + c.tags;
        ZUDLib::Container container;
        ASSERT_TRUE(container.Load(ParseConfig(Expand(text)))) << c.tags;
        EXPECT_EQ(Records(&container), c.records) << c.tags;
        Lines defaults, full;
        for (const Vok::PString &name : container.DefaultTagNames()) defaults.push_back(static_cast<const char *>(name));
        for (const ZUDLib::Tag *tag : container.FullDefaultTags()) full.push_back(static_cast<const char *>(tag->GetName()));
        EXPECT_EQ(defaults, c.defaults) << c.tags;
        EXPECT_EQ(full, c.full) << c.tags;
        eh_->Clear();
    }
}

} // namespace
