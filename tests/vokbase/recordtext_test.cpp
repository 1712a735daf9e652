#include "vokbase/PString.h"
#include "vokbase/RecordText.h"
#include "vokbase/VokString.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using Vok::RecordText;
using Vok::String;
using Vok::TextBlock;

namespace {

std::string TextOf(const RecordText &t) {
    const char *p = t;
    return p ? std::string(p, size_t(t.Length())) : std::string("<null>");
}

// A block holding texts as a loaded file holds them: a 4-byte length, the
// bytes and a NUL; gives each text's first byte.
std::vector<const char *> LayTexts(TextBlock::Ref &block, const std::vector<std::string> &texts) {
    size_t bytes = 0;
    for (const std::string &t : texts) bytes += 4 + t.size() + 1;
    block = TextBlock::Make(bytes);
    std::vector<const char *> at;
    uint8_t *p = block.Data();
    for (const std::string &t : texts) {
        const uint32_t n = uint32_t(t.size());
        std::memcpy(p, &n, 4);
        std::memcpy(p + 4, t.c_str(), t.size() + 1);
        at.push_back(reinterpret_cast<const char *>(p + 4));
        p += 4 + t.size() + 1;
    }
    return at;
}

} // namespace

// Every kind of text (none, an own block of "" or of text, a text in a
// block) reads the same through each reader, and compares as String does.
TEST(RecordText, EachKindReadsAndComparesAsAString) {
    TextBlock::Ref block;
    const std::vector<const char *> laid = LayTexts(block, {"Steam Loco", "hash-0B/x"});
    struct Case {
        const char *what;
        RecordText text;
        String same; // the String the text stands for
    };
    std::vector<Case> cases;
    cases.push_back({"none", RecordText(), String()});
    cases.push_back({"own empty", RecordText(String("")), String("")});
    cases.push_back({"own", RecordText("Coach"), String("Coach")});
    RecordText inBlock;
    inBlock.Refer(laid[0]);
    cases.push_back({"in block", RecordText(), String("Steam Loco")});
    cases.back().text.ShareFrom(inBlock);
    const char *const others[] = {nullptr, "", "Coach", "coach", "Steam Loco", "steam loco", "Steam", "Z"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *text = c.text;
        const char *expected = c.same;
        EXPECT_EQ(text == nullptr, expected == nullptr);
        if (text) {
            EXPECT_STREQ(text, expected);
        }
        EXPECT_EQ(c.text.Length(), c.same.Length());
        EXPECT_EQ(c.text.IsSharedEmpty(), c.same.IsSharedEmpty());
        EXPECT_EQ(c.text.Str().CompareWith(c.same), String::Equal);
        EXPECT_EQ(c.text.Find('o'), c.same.Find('o'));
        EXPECT_EQ(c.text.Find('o', 3), c.same.Find('o', 3));
        for (const char *other : others) {
            const String o(other);
            EXPECT_EQ(c.text.CompareWith(other), c.same.CompareWith(other)) << (other ? other : "<null>");
            EXPECT_EQ(c.text.CompareWith(o), c.same.CompareWith(o)) << (other ? other : "<null>");
            EXPECT_EQ(c.text.CompareWithIgnoreCase(o), c.same.CompareWithIgnoreCase(o)) << (other ? other : "<null>");
            EXPECT_EQ(c.text.EqualsIgnoreCase(other), c.same.EqualsIgnoreCase(other)) << (other ? other : "<null>");
        }
        for (const Case &d : cases)
            EXPECT_EQ(c.text.CompareWith(d.text), c.same.CompareWith(d.same)) << d.what;
    }
}

// A text in a block is valid while its holder keeps the block: a copy (as
// a RecordText or a String) gets a block of its own and outlives it; a
// holder of the same block shares the text as it lies.
TEST(RecordText, CopiesOfATextInABlockOutliveTheBlock) {
    const size_t liveBefore = TextBlock::Live();
    RecordText copied, shared;
    String asString;
    {
        TextBlock::Ref block;
        const std::vector<const char *> laid = LayTexts(block, {"Red Wagon"});
        EXPECT_EQ(TextBlock::Live(), liveBefore + 1);
        RecordText inBlock;
        inBlock.Refer(laid[0]);
        EXPECT_TRUE(inBlock.InBlock());
        EXPECT_EQ(static_cast<const char *>(inBlock), laid[0]);
        copied = inBlock;
        asString = inBlock.Str();
        shared.ShareFrom(inBlock);
        EXPECT_FALSE(copied.InBlock());
        EXPECT_TRUE(shared.InBlock());
        EXPECT_EQ(static_cast<const char *>(shared), laid[0]);
        shared = RecordText(shared); // a copy of its own before the block goes
        // An assignment replaces the text; the block is not written.
        inBlock = "Blue Wagon";
        EXPECT_FALSE(inBlock.InBlock());
        EXPECT_STREQ(laid[0], "Red Wagon");
    }
    EXPECT_EQ(TextBlock::Live(), liveBefore);
    EXPECT_EQ(TextOf(copied), "Red Wagon");
    EXPECT_EQ(TextOf(shared), "Red Wagon");
    EXPECT_STREQ(static_cast<const char *>(asString), "Red Wagon");
    // Own blocks are shared by copies and counted.
    RecordText again = copied;
    EXPECT_EQ(static_cast<const char *>(again), static_cast<const char *>(copied));
    copied.Clear();
    EXPECT_TRUE(copied.IsSharedEmpty());
    EXPECT_EQ(TextOf(again), "Red Wagon");
    again = Vok::PString("pooled");
    EXPECT_EQ(TextOf(again), "pooled");
    again = static_cast<const char *>(nullptr);
    EXPECT_TRUE(again.IsSharedEmpty());
}

// Readers on several threads read the same texts (in a block and of their
// own) at once, and make Strings of them, while the holder keeps them.
TEST(RecordText, ReadersOnSeveralThreadsReadTheSameTexts) {
    TextBlock::Ref block;
    const std::vector<const char *> laid = LayTexts(block, {"editing/Steam Loco", "Tree"});
    RecordText texts[3];
    texts[0].Refer(laid[0]);
    texts[1].Refer(laid[1]);
    texts[2] = "local/hash-0B/Red Wagon";
    const std::string expected[3] = {"editing/Steam Loco", "Tree", "local/hash-0B/Red Wagon"};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&] {
            for (int round = 0; round < 2000; ++round)
                for (int i = 0; i < 3; ++i) {
                    if (TextOf(texts[i]) != expected[i]) ++wrong;
                    const String s = texts[i].Str();
                    if (std::string(static_cast<const char *>(s)) != expected[i]) ++wrong;
                    if (texts[i].CompareWith(expected[i].c_str()) != String::Equal) ++wrong;
                    RecordText copy = texts[i];
                    if (TextOf(copy) != expected[i]) ++wrong;
                }
        });
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A block goes with its last holder, whichever it is.
TEST(RecordText, TheLastHolderGivesTheBlockBack) {
    const size_t liveBefore = TextBlock::Live();
    TextBlock::Ref a = TextBlock::Make(100);
    TextBlock::Ref b = a;
    TextBlock::Ref c;
    c = b;
    EXPECT_TRUE(a == c);
    EXPECT_EQ(a.Size(), 100u);
    a.Reset();
    b = TextBlock::Ref();
    EXPECT_EQ(TextBlock::Live(), liveBefore + 1);
    TextBlock::Ref moved = std::move(c);
    EXPECT_FALSE(c);
    EXPECT_EQ(TextBlock::Live(), liveBefore + 1);
    std::thread([held = std::move(moved)]() mutable { held.Reset(); }).join();
    EXPECT_EQ(TextBlock::Live(), liveBefore);
}

// A batch takes holders of runs of blocks and gives their counts back one
// step per run: a block goes at the batch's end only when no holder is
// left outside it, runs alternate between blocks, and an empty Ref is
// passed over.
TEST(RecordText, ADropBatchGivesEachRunsCountsBack) {
    const size_t liveBefore = TextBlock::Live();
    TextBlock::Ref first = TextBlock::Make(64);
    TextBlock::Ref second = TextBlock::Make(64);
    std::vector<TextBlock::Ref> holders;
    // first x3, second x2, first x2, an empty one, second x1.
    for (const int which : {1, 1, 1, 2, 2, 1, 1, 0, 2}) holders.push_back(which == 0 ? TextBlock::Ref()
                                                                            : which == 1 ? first
                                                                                         : second);
    const TextBlock::Ref kept = first; // a holder outside the batch
    first.Reset();
    second.Reset();
    {
        TextBlock::DropBatch batch;
        for (TextBlock::Ref &h : holders) {
            batch.Take(h);
            EXPECT_FALSE(h);
        }
        EXPECT_EQ(TextBlock::Live(), liveBefore + 2) << "the last run's counts are still held";
    }
    EXPECT_EQ(TextBlock::Live(), liveBefore + 1) << "the second block had no holder left";
    EXPECT_EQ(kept.Size(), 64u);
    TextBlock::Ref last = kept;
    {
        TextBlock::DropBatch batch;
        batch.Take(last);
        batch.Flush();
        EXPECT_EQ(TextBlock::Live(), liveBefore + 1);
    }
}
