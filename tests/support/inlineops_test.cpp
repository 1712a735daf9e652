// The small operations over pooled strings, counted objects, floats and tag
// handles, with the edge behaviour their callers rely on.
#include "kelvaro/support/InlineOps.h"

#include "contentdata/KUID.h"
#include "contentdata/Stream.h"
#include "vokbase/Alloc.h"
#include "vokbase/DynamicBuffer.h"
#include "vokbase/PString.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Maps a null text to "<null>" so the tables can tell a handle without a node from one holding the
// empty text, and so no std::string is ever built from a null pointer.
std::string Str(const Vok::PString &s) {
    const char *t = s;
    return t ? std::string(t) : std::string("<null>");
}

} // namespace

// ---------------------------------------------------------------------------
// Pooled strings

TEST(PStringOps, SizeAndText) {
    const Vok::PString empty;
    EXPECT_EQ(PStringOps::Size(empty), 0u);
    EXPECT_EQ(PStringOps::Text(empty), nullptr) << "null, not \"\"";
    const Vok::PString abc("abc");
    EXPECT_EQ(PStringOps::Size(abc), 3u);
    EXPECT_STREQ(PStringOps::Text(abc), "abc");
    // The empty text gives the pooled node of "" or none; either way size 0.
    const Vok::PString blank("");
    EXPECT_EQ(PStringOps::Size(blank), 0u);
}

TEST(PStringOps, EqualsIgnoreCaseTable) {
    struct Case {
        const char *value; // null: the empty string
        const char *text;
        bool expect;
    };
    const Case cases[] = {
        {nullptr, nullptr, true},   // an empty string equals only null
        {nullptr, "", false},
        {nullptr, "a", false},
        {"Abc", "aBC", true},
        {"Abc", "abc", true},
        {"Abc", "abcd", false},
        {"Abc", "ab", false},
        {"Abc", nullptr, false},
        {"Abc", "", false},
        {"\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9", true}, // bytes above 0x7F compare as they are
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},
    };
    for (const Case &c : cases) {
        // A null value builds a default handle with no node, which is the "empty string" the table
        // rows mean, not a handle made from "".
        const Vok::PString s = c.value ? Vok::PString(c.value) : Vok::PString();
        EXPECT_EQ(PStringOps::EqualsIgnoreCase(s, c.text), c.expect)
            << (c.value ? c.value : "<empty>") << " vs " << (c.text ? c.text : "<null>");
    }
}

TEST(PStringOps, ToLowerAndToUpperReplaceTheNodeInPlace) {
    Vok::PString s("MiXed Case 123");
    // Copying a handle shares its node, so ToLower must give s a different node rather than
    // rewrite the shared text; the next checks show the copy keeps "MiXed Case 123".
    const Vok::PString other = s; // shares the node
    Vok::PStringCache::Node *lower = PStringOps::ToLower(s);
    EXPECT_EQ(lower, s.GetNode());
    EXPECT_EQ(Str(s), "mixed case 123");
    EXPECT_EQ(Str(other), "MiXed Case 123") << "another handle keeps the old text";
    // Equality with a freshly built PString of the lowered text shows the new node is the one the
    // cache holds for that text.
    EXPECT_EQ(s, Vok::PString("mixed case 123")) << "the interned node";
    PStringOps::ToUpper(s);
    EXPECT_EQ(Str(s), "MIXED CASE 123");

    Vok::PString empty;
    EXPECT_EQ(PStringOps::ToLower(empty), nullptr);
    EXPECT_EQ(PStringOps::ToUpper(empty), nullptr);

    // With no letters to change, ToLower hands back the node the handle already had.
    Vok::PString nothingToChange("123 ---");
    Vok::PStringCache::Node *node = nothingToChange.GetNode();
    EXPECT_EQ(PStringOps::ToLower(nothingToChange), node);
    EXPECT_EQ(Str(nothingToChange), "123 ---");

    Vok::PString utf8("\xC3\x89T\xC3\x89");
    PStringOps::ToLower(utf8);
    EXPECT_EQ(Str(utf8), "\xC3\x89t\xC3\x89") << "only ASCII letters change";
}

TEST(PStringOps, ReferencesStayBalanced) {
    Vok::PString s("Balance Check Text");
    // The loop copies, changes and concatenates 50 times; every handle dies at the end of its
    // round, so the cache's reference total must return to its starting value, and any lost or
    // extra release shows up as drift.
    Vok::PStringCache *cache = Vok::PString::cache;
    ASSERT_NE(cache, nullptr);
    const int64_t before = cache->GetStats().references;
    for (int i = 0; i < 50; ++i) {
        Vok::PString t = s;
        PStringOps::ToLower(t);
        PStringOps::ToUpper(t);
        PStringOps::Left(t, 7);
        PStringOps::Right(t, 3);
        Vok::PString u = t + "x" + t;
    }
    EXPECT_EQ(cache->GetStats().references, before);
    EXPECT_EQ(Str(s), "Balance Check Text");
}

TEST(PStringOps, LeftAndRightTable) {
    struct Case {
        const char *value;
        bool left;
        uint32_t n;
        const char *expect;
    };
    // Worked cases: Left("abcd", 3) keeps the first three characters, "abc"; Right("abc", 2) keeps
    // the last two, "bc"; a count at or past the length leaves the text whole; a count of 0 gives
    // the empty text, which Str prints as "" rather than "<null>".
    const Case cases[] = {
        {"abcd", true, 10, "abcd"}, // n at or past the length: unchanged
        {"abcd", true, 4, "abcd"},
        {"abcd", true, 3, "abc"},
        {"abcd", true, 1, "a"},
        {"abcd", true, 0, ""}, // nothing left: the cache's node of the empty text
        {"abc", false, 1, "c"},
        {"abc", false, 2, "bc"},
        {"abc", false, 3, "abc"},
        {"abc", false, 10, "abc"},
        {"abc", false, 0, ""},
    };
    for (const Case &c : cases) {
        Vok::PString s(c.value);
        if (c.left)
            PStringOps::Left(s, c.n);
        else
            PStringOps::Right(s, c.n);
        EXPECT_EQ(Str(s), c.expect) << (c.left ? "Left(" : "Right(") << c.n << ") of " << c.value;
    }
    // A handle without a node stays without one whatever the count.
    Vok::PString empty;
    PStringOps::Left(empty, 0);
    PStringOps::Right(empty, 3);
    EXPECT_EQ(empty.GetNode(), nullptr);
}

TEST(PStringOps, LeftLeavesOtherHandlesAlone) {
    const Vok::PString original("shared text");
    Vok::PString s = original;
    // Only s is cut; original still shares nothing of the change.
    PStringOps::Left(s, 6);
    EXPECT_EQ(Str(s), "shared");
    EXPECT_EQ(Str(original), "shared text");
}

TEST(PStringPlus, Table) {
    struct Case {
        const char *a; // null: the empty string
        const char *b; // null: a null text
        const char *expect;
    };
    // A null b or an empty b adds nothing: "ab" stays "ab", and a nodeless a stays nodeless,
    // printed as "<null>", while a nodeless a plus "x" gives "x".
    const Case cases[] = {
        {nullptr, "x", "x"},
        {"ab", "cd", "abcd"},
        {"ab", nullptr, "ab"},
        {"ab", "", "ab"},
        {nullptr, nullptr, "<null>"},
        {nullptr, "", "<null>"},
    };
    for (const Case &c : cases) {
        const Vok::PString a = c.a ? Vok::PString(c.a) : Vok::PString();
        const Vok::PString r = a + c.b;
        EXPECT_EQ(Str(r), c.expect) << (c.a ? c.a : "<empty>") << " + " << (c.b ? c.b : "<null>");
        EXPECT_EQ(Str(a), c.a ? c.a : "<null>") << "the left string is not changed";
        // The same with a pooled second string.
        const Vok::PString b = c.b ? Vok::PString(c.b) : Vok::PString();
        EXPECT_EQ(Str(a + b), c.expect);
    }
    // The result is the interned node.
    const Vok::PString ab = Vok::PString("a") + "b";
    EXPECT_EQ(ab, Vok::PString("ab"));
    // A copy, not the same handle, when nothing is appended.
    const Vok::PString one("one");
    // Appending the empty text yields a handle equal to the left one.
    const Vok::PString same = one + "";
    EXPECT_EQ(same, one);
}

TEST(PStringPair, DestroysBothStrings) {
    Vok::PStringCache *cache = Vok::PString::cache;
    // Building a string first makes sure the cache exists before its reference total is read,
    // since the pointer taken just above may still be null.
    Vok::PString warm("warm up the cache");
    ASSERT_NE(Vok::PString::cache, nullptr);
    cache = Vok::PString::cache;
    const int64_t before = cache->GetStats().references;
    {
        PStringPair p{Vok::PString("first of pair"), Vok::PString("second of pair")};
        EXPECT_EQ(Str(p.first), "first of pair");
        EXPECT_EQ(Str(p.second), "second of pair");
        // Each of the two pooled strings adds one reference, giving before + 2 while p is alive
        // and before again after it leaves scope.
        EXPECT_EQ(cache->GetStats().references, before + 2);
    }
    EXPECT_EQ(cache->GetStats().references, before);
    // Destruction order: second, then first (members go in reverse order).
    static std::vector<int> order;
    struct Probe {
        int id;
        ~Probe() { order.push_back(id); }
    };
    struct Like {
        Probe first{1};
        Probe second{2};
    };
    { Like l; }
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

// ---------------------------------------------------------------------------
// Objects in the engine allocator

TEST(VokAllocated, NewAndDeleteUseTheEngineAllocator) {
    // Deriving from VokAllocated routes new and delete for Thing through the engine allocator.
    struct Thing : VokAllocated {
        int64_t a = 1;
        char text[40] = "thing";
    };
    const Vok::Alloc::Stats before = Vok::Alloc::GetStats();
    Thing *t = new Thing;
    // Blocks from the allocator are expected on 16-byte boundaries.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % 16, 0u);
    // The header word holds the size class for sizeof(Thing) in its low bits, plus kPooledBit,
    // which must be set for a pooled block.
    const uint32_t header = Vok::Alloc::HeaderOf(t);
    EXPECT_EQ(header & ~Vok::Alloc::kPooledBit, Vok::Alloc::SizeClass(sizeof(Thing)));
    EXPECT_NE(header & Vok::Alloc::kPooledBit, 0u);
    EXPECT_GT(Vok::Alloc::GetStats().pooledAllocations, before.pooledAllocations);
    delete t;
    // Deleting a null pointer, directly or through operator delete, must return without touching
    // the allocator.
    Thing *none = nullptr;
    delete none; // nothing happens for null
    VokAllocated::operator delete(nullptr);
}

// ---------------------------------------------------------------------------
// Counted tag-file objects

namespace {
// The destructor bumps the caller's counter, so the test sees the exact release that deleted the
// object.
struct Counted : ReferenceCountMP {
    explicit Counted(int *deleted) : deleted_(deleted) {}
    ~Counted() override { ++*deleted_; }
    int *deleted_;
};
} // namespace

TEST(ReleaseTagObject, DeletesAtZeroAndSaysSo) {
    int deleted = 0;
    Counted *c = new Counted(&deleted); // count 1 for its creator
    // The count is now 2: the first release leaves 1 and returns false, the second reaches zero,
    // deletes the object and returns true.
    c->AddReference();
    EXPECT_FALSE(ReleaseTagObject(c));
    EXPECT_EQ(deleted, 0);
    EXPECT_TRUE(ReleaseTagObject(c));
    EXPECT_EQ(deleted, 1);
    // A null object is never deleted and reports false.
    EXPECT_FALSE(ReleaseTagObject(nullptr));
}

// ---------------------------------------------------------------------------
// Floats, KUIDs, streams

TEST(FloatByteOrder, ReturnsTheValueUnchanged) {
    // Signed zero, infinity and the smallest denormal are compared byte by byte, because == treats
    // -0.0f as equal to 0.0f and NaN as unequal to itself.
    const float values[] = {0.0f, -0.0f, 1.5f, -3.25e7f, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min()};
    for (float v : values) {
        const float r = FloatByteOrder(v);
        EXPECT_EQ(std::memcmp(&r, &v, 4), 0) << v;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float r = FloatByteOrder(nan);
    EXPECT_EQ(std::memcmp(&r, &nan, 4), 0);
}

// Changing any one of the three fields on its own must break equality, and a default KUID must
// equal KUID::Null().
TEST(KUIDEquality, AllThreeFieldsMustMatch) {
    const KUID a(12, 34, 5);
    EXPECT_TRUE(a == KUID(12, 34, 5));
    EXPECT_FALSE(a == KUID(13, 34, 5));
    EXPECT_FALSE(a == KUID(12, 35, 5));
    EXPECT_FALSE(a == KUID(12, 34, 6));
    EXPECT_TRUE(KUID() == KUID::Null());
}

// WriteInt right after a buffered read writes where the reader stands, not
// after the read-ahead.
TEST(TStreamWriteInt, AfterABufferedReadWritesAtTheLogicalPosition) {
    Vok::DynamicBuffer block;
    {
        // Sixteen ints of four bytes each fill the block to 64 bytes; int i lies at offset 4 * i.
        TBuffer w(&block);
        for (int32_t i = 0; i < 16; ++i)
            w.WriteInt(i);
    }
    // The block is rewound so the second stream reads it from the start.
    block.position = 0;
    TBuffer s(&block);
    int32_t v = -1;
    // The read returns only the first int, 0, but pulls more bytes into the read-ahead, so the
    // stream's logical position (4) is behind the block's.
    s.ReadInt(v);
    EXPECT_EQ(v, 0);
    EXPECT_GT(s.ReadAheadCount(), 0) << "the read filled the read-ahead";
    // The write must drop the read-ahead and land at offset 4, so Tell gives 8 and the block stays
    // 64 bytes, the value overwriting int 1 with its lowest byte first.
    s.WriteInt(0x11223344);
    EXPECT_EQ(s.ReadAheadCount(), 0);
    EXPECT_EQ(s.Tell(), 8);
    ASSERT_EQ(block.size, 64u);
    const uint8_t expect[4] = {0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(block.data + 4, expect, 4), 0);
    // Offset 8 holds int 2, so this read proves reading resumes right after the written value.
    s.ReadInt(v);
    EXPECT_EQ(v, 2) << "reading goes on after the written value";
}

// ---------------------------------------------------------------------------
// Tag handles

TEST(ACSChunkRefFromValid, KeepsOnlyChunksWithAType) {
    // An empty handle.
    EXPECT_TRUE(ACSChunkRefFromValid(ACSChunkRef()).IsEmpty());
    // The shared null chunk.
    EXPECT_TRUE(ACSChunkRefFromValid(GetNullChunk()).IsEmpty());
    // A missing child is the null chunk.
    ACSChunkRef root;
    // Setting a value gives root a real chunk with children; asking for an absent child yields the
    // null chunk.
    root.SetInt("value", 5);
    EXPECT_TRUE(ACSChunkRefFromValid(root.GetChild("missing")).IsEmpty());
    // A tag without a value (type 0).
    root.SetNull("nothing");
    ACSChunkRef nothing = root.GetChild("nothing");
    ASSERT_FALSE(nothing.IsEmpty());
    EXPECT_TRUE(ACSChunkRefFromValid(nothing).IsEmpty());

    // A value and a container come back with their reference.
    ACSChunkRef value = root.GetChild("value");
    // The baseline count; each kept handle adds one while it lives and gives it back when it dies.
    const int32_t refs = value->ReferenceCount();
    {
        ACSChunkRef kept = ACSChunkRefFromValid(value);
        EXPECT_EQ(kept.GetPointer(), value.GetPointer());
        EXPECT_EQ(value->ReferenceCount(), refs + 1);
    }
    EXPECT_EQ(value->ReferenceCount(), refs);
    {
        ACSChunkRef c = ACSChunkRefFromValid(root);
        EXPECT_EQ(c.GetPointer(), root.GetPointer());
    }
    // The handle passed in (moved in) is released: the count stays.
    {
        ACSChunkRef moved = value;
        // Moving the handle in empties moved and passes its reference on to kept, so the total
        // stays at refs + 1 instead of rising to refs + 2.
        ACSChunkRef kept = ACSChunkRefFromValid(std::move(moved));
        EXPECT_TRUE(moved.IsEmpty());
        EXPECT_EQ(value->ReferenceCount(), refs + 1);
    }
    EXPECT_EQ(value->ReferenceCount(), refs);
}
