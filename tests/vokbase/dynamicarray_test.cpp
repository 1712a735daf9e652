/*
 * Tests a block-ring array. Items sit in fixed-capacity blocks, the blocks are linked both ways in
 * a ring, and the array object holds only a pointer to its first block. Each test drives the array
 * through PushBack, PushFront, InsertBefore, InsertFirstFree, the erase calls, Find, At and
 * CopyFrom. It then checks the items in order and also the ring's shape, using helpers that walk
 * the ring (BlockCounts), flatten the items (Items) and turn a position into a global index
 * (IndexOf). Tracked counts live instances and PString counts references, so each test can confirm
 * that every item is constructed and destroyed exactly as often as stored. RunModel replays
 * thousands of random operations against a plain vector.
 */
#include "vokbase/DynamicArray.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using Vok::DynamicArray;
using Vok::FastDynamicArray;
using Vok::PString;

namespace {

// An item with its own copy and destruction that counts live instances and
// catches use of destroyed ones.
struct Tracked {
    // One counter shared by every Tracked in every test, so the model test can require it to be
    // back at zero after both runs; a leak or a double destruction leaves it off.
    static inline int live = 0;
    // Marker held only while an instance is alive; the destructor overwrites it, so copying from,
    // moving from or destroying a dead item fails an EXPECT.
    static constexpr uint32_t kAlive = 0xA11CEu;
    int value;
    uint32_t magic;

    // The default argument and the implicit conversion from int let Fill, PushBack(i) and
    // RunModel's T(next) build Tracked items just like ints.
    Tracked(int v = 0) : value(v), magic(kAlive) { ++live; }
    // Copying checks that the source is still alive, catching a copy made from a slot the array
    // already destroyed.
    Tracked(const Tracked &o) : value(o.value), magic(kAlive) {
        EXPECT_EQ(o.magic, kAlive);
        ++live;
    }
    // A move leaves the source's value and marker in place, so the source still counts as live
    // until its own destructor runs.
    Tracked(Tracked &&o) noexcept : value(o.value), magic(kAlive) {
        EXPECT_EQ(o.magic, kAlive);
        ++live;
    }
    // Assignment is deleted, so the array can only fill a slot by constructing into it; any code
    // path that assigns over an item fails to compile for this type.
    Tracked &operator=(const Tracked &) = delete;
    // Checks the marker before poisoning it, so a second destruction of the same storage is
    // reported.
    ~Tracked() {
        EXPECT_EQ(magic, kAlive);
        magic = 0xDEADu;
        --live;
    }
    // Compares only the value, which is what Find and EraseValue need when they look for a
    // Tracked.
    bool operator==(const Tracked &o) const { return value == o.value; }
};
// Keeps Tracked non-trivially copyable, so the tests using it run real copy constructors and
// destructors rather than byte copies.
static_assert(!std::is_trivially_copyable_v<Tracked>);

// ValueOf overloads let Items and RunModel read int, Tracked and pointer items as plain ints.
int ValueOf(int v) { return v; }
int ValueOf(const Tracked &t) { return t.value; }
int ValueOf(void *p) { return int(reinterpret_cast<intptr_t>(p)); }
// Ptr(i) turns small integers into pointer bits, so pointer arrays can be compared against Range
// and read back with ValueOf.
void *Ptr(intptr_t v) { return reinterpret_cast<void *>(v); }

// Walks the ring: checks the links both ways, that no block is empty or
// overfull, and returns the block counts in ring order.
template <typename A>
std::vector<uint32_t> BlockCounts(const A &a) {
    std::vector<uint32_t> counts;
    auto *first = a.FirstBlock();
    // An empty array has no first block and therefore no ring, so there is nothing to walk.
    if (!first) return counts;
    auto *b = first;
    do {
        // Each block's neighbours must point back to it; a one-way break in the links fails here.
        EXPECT_EQ(b->next->prev, b);
        EXPECT_EQ(b->prev->next, b);
        // A block in the ring may never be empty, because the erase calls unlink a block once it
        // is emptied, and may never exceed the capacity.
        EXPECT_GE(b->count, 1u);
        EXPECT_LE(b->count, A::kBlockCapacity);
        counts.push_back(b->count);
        b = b->next;
        // Caps the walk, so links that never return to the first block end in a failure instead of
        // an endless loop.
        if (counts.size() > 1000000) {
            ADD_FAILURE() << "ring does not close";
            break;
        }
    } while (b != first);
    return counts;
}

// The items in order.
template <typename A>
std::vector<int> Items(const A &a) {
    std::vector<int> out;
    // Walks positions from Begin until IsEnd, crossing block boundaries, and reads each item
    // through ValueOf.
    for (auto p = a.Begin(); !p.IsEnd(); ++p) out.push_back(ValueOf(*p));
    return out;
}

template <typename A>
void Fill(A &a, int from, int to) {
    // Appends from up to to minus one; with capacity 4, Fill(a, 0, 6) gives blocks [0..3] [4,5].
    for (int i = from; i < to; ++i) a.PushBack(i);
}

std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

// Global index of the item a position points at.
template <typename A, typename P>
int IndexOf(const A &a, const P &pos) {
    // Compares item addresses, not values, so the index found is the position's own slot even when
    // values repeat; a position matching no item gives -1.
    int i = 0;
    for (auto p = a.Begin(); !p.IsEnd(); ++p, ++i)
        if (p.Item() == pos.Item()) return i;
    return -1;
}

} // namespace

// The array object is a single pointer for both array kinds. The block header is next, prev and
// count, each in a pointer-sized place, with storage starting right after them.
TEST(DynamicArrayLayout, ArrayIsOnePointerAndBlockHeaderIsLinksThenCount) {
    using A = FastDynamicArray<void *, 13>;
    static_assert(sizeof(A) == sizeof(void *));
    static_assert(sizeof(DynamicArray<int, 7>) == sizeof(void *));
    static_assert(offsetof(A::Block, next) == 0);
    static_assert(offsetof(A::Block, prev) == sizeof(void *));
    static_assert(offsetof(A::Block, count) == 2 * sizeof(void *));
    static_assert(offsetof(A::Block, storage) == 3 * sizeof(void *));
    A a;
    EXPECT_EQ(a.FirstBlock(), nullptr);
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.Count(), 0u);
    EXPECT_TRUE(a.Begin().IsEnd());
}

// Thirteen pointers fill the first block, so the fourteenth opens a second block and its returned
// slot starts again at 0.
TEST(DynamicArrayPushBack, FourteenPointersIntoThirteenMakeTwoBlocks) {
    FastDynamicArray<void *, 13> a;
    std::vector<uint32_t> slots;
    for (int i = 1; i <= 14; ++i) slots.push_back(a.PushBack(Ptr(i)));
    EXPECT_EQ(BlockCounts(a), (std::vector<uint32_t>{13, 1}));
    EXPECT_EQ(a.Count(), 14u);
    EXPECT_FALSE(a.IsEmpty());
    // PushBack returns the slot index in the last block.
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 13; ++i) expected.push_back(i);
    expected.push_back(0);
    EXPECT_EQ(slots, expected);
    EXPECT_EQ(Items(a), Range(1, 15));
    auto *first = a.FirstBlock();
    // With exactly two blocks, the first block's prev and next are both the second block.
    EXPECT_EQ(first->prev, first->next); // two blocks: each is the other's neighbour both ways
    EXPECT_EQ(first->next->next, first);
}

// A single block forms a ring of one, pointing to itself both ways.
TEST(DynamicArrayPushBack, SingleBlockLinksToItself) {
    FastDynamicArray<int, 4> a;
    a.PushBack(7);
    auto *b = a.FirstBlock();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->next, b);
    EXPECT_EQ(b->prev, b);
    EXPECT_EQ(b->count, 1u);
}

// Every byte of the block's storage after the first record must be zero, so the slots of a fresh
// block start out zero-filled.
TEST(DynamicArrayPushBack, NewBlockSlotsAreZeroFilled) {
    struct Record {
        int a;
        void *b;
        int c;
    };
    FastDynamicArray<Record, 13> a;
    a.PushBack(Record{1, Ptr(2), 3});
    const auto *b = a.FirstBlock();
    for (size_t i = sizeof(Record); i < sizeof(b->storage); ++i) EXPECT_EQ(b->storage[i], 0) << i;
}

// PushFront fills the first block while it has room. Once that block is full, it puts a new block
// in front instead of shifting items into the next block.
TEST(DynamicArrayPushFront, EmptyPartialAndFullFirstBlock) {
    FastDynamicArray<int, 4> a;
    a.PushFront(5); // empty: a new block
    EXPECT_EQ(BlockCounts(a), (std::vector<uint32_t>{1}));
    a.PushFront(4);
    a.PushFront(3);
    a.PushFront(2); // first block now full
    auto *oldFirst = a.FirstBlock();
    EXPECT_EQ(Items(a), (std::vector<int>{2, 3, 4, 5}));
    a.PushFront(1); // a new block becomes the first block
    EXPECT_NE(a.FirstBlock(), oldFirst);
    EXPECT_EQ(a.FirstBlock()->next, oldFirst);
    EXPECT_EQ(a.FirstBlock()->prev, oldFirst); // two blocks
    EXPECT_EQ(BlockCounts(a), (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(Items(a), (std::vector<int>{1, 2, 3, 4, 5}));
    a.PushFront(0); // the new first block has room
    EXPECT_EQ(BlockCounts(a), (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(Items(a), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(DynamicArrayInsertBefore, SplitOfAFull125BlockKeeps62AndMoves63) {
    struct Case {
        uint32_t slot;
        std::vector<uint32_t> counts;
        bool inNewBlock;
        uint32_t resultSlot;
    };
    // A full 125-item block splits into 62 items kept and 63 moved. Slots up to 62 put the new
    // item into the old block, giving 63 and 63. Higher slots land in the new block at slot minus
    // 62: slot 100 gives slot 38 and counts 62 and 64.
    const Case cases[] = {
        {1, {63, 63}, false, 1},    // low half: the old block gets the item
        {30, {63, 63}, false, 30},
        {62, {63, 63}, false, 62},  // slot floor(N/2) stays in the old block, after its 62 items
        {63, {62, 64}, true, 1},    // high half: the new block, slot i - 62
        {100, {62, 64}, true, 38},
        {124, {62, 64}, true, 62},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        FastDynamicArray<void *, 125> a;
        for (int i = 0; i < 125; ++i) a.PushBack(Ptr(i + 1));
        auto *oldBlock = a.FirstBlock();
        auto pos = a.Begin();
        pos.Advance(c.slot);
        auto result = a.InsertBefore(pos, Ptr(1000));
        EXPECT_EQ(BlockCounts(a), c.counts);
        // The new block from a split is linked after the old one, so the first block stays the
        // same.
        EXPECT_EQ(a.FirstBlock(), oldBlock); // the new block follows the old one
        EXPECT_EQ(result.GetBlock() == oldBlock, !c.inNewBlock);
        EXPECT_EQ(result.SlotIndex(), c.resultSlot);
        EXPECT_EQ(*result, Ptr(1000));
        std::vector<int> expected = Range(1, 126);
        expected.insert(expected.begin() + c.slot, 1000);
        EXPECT_EQ(Items(a), expected);
        EXPECT_EQ(a.Count(), 126u);
    }
}

// Capacity 13 keeps 6 and moves 7. Slot 3 goes into the old block, giving 7 and 7. Slot 9 goes
// into the new block, giving 6 and 8.
TEST(DynamicArrayInsertBefore, SplitOfAFull13BlockKeeps6AndMoves7) {
    FastDynamicArray<void *, 13> a;
    for (int i = 0; i < 13; ++i) a.PushBack(Ptr(i + 1));
    auto pos = a.Begin();
    pos.Advance(3);
    a.InsertBefore(pos, Ptr(99));
    EXPECT_EQ(BlockCounts(a), (std::vector<uint32_t>{7, 7}));
    FastDynamicArray<void *, 13> b;
    for (int i = 0; i < 13; ++i) b.PushBack(Ptr(i + 1));
    pos = b.Begin();
    pos.Advance(9);
    b.InsertBefore(pos, Ptr(99));
    EXPECT_EQ(BlockCounts(b), (std::vector<uint32_t>{6, 8}));
    std::vector<int> expected = Range(1, 14);
    expected.insert(expected.begin() + 9, 99);
    EXPECT_EQ(Items(b), expected);
}

TEST(DynamicArrayInsertBefore, AtEndAndAtFirstItem) {
    FastDynamicArray<int, 4> a;
    // InsertBefore(End) on an empty array acts like PushBack; on a full last block it starts a new
    // last block, shown by the count of 1 at the end.
    auto r = a.InsertBefore(a.End(), 1); // empty array: as PushBack
    EXPECT_EQ(*r, 1);
    Fill(a, 2, 5); // one full block 1..4
    r = a.InsertBefore(a.End(), 5);
    EXPECT_EQ(*r, 5);
    EXPECT_EQ(r.GetBlock(), a.FirstBlock()->prev); // last item of the last block
    EXPECT_EQ(r.SlotIndex(), 0u);
    // Inserting before the first item of a full first block puts a new first block in front,
    // holding just that item.
    r = a.InsertBefore(a.Begin(), 0); // first block full: a new first block
    EXPECT_EQ(r.GetBlock(), a.FirstBlock());
    EXPECT_EQ(r.SlotIndex(), 0u);
    EXPECT_EQ(BlockCounts(a), (std::vector<uint32_t>{1, 4, 1}));
    r = a.InsertBefore(a.Begin(), -1); // room in the first block
    EXPECT_EQ(r.GetBlock(), a.FirstBlock());
    EXPECT_EQ(r.SlotIndex(), 0u);
    EXPECT_EQ(Items(a), (std::vector<int>{-1, 0, 1, 2, 3, 4, 5}));
}

// There are three cases for inserting before slot 0 of a block that is not the first: the previous
// block has room, both blocks are full, or the target block itself has room.
TEST(DynamicArrayInsertBefore, FirstItemOfANonFirstFullBlock) {
    // Previous block has room: the value is appended to it.
    {
        FastDynamicArray<int, 4> a;
        Fill(a, 0, 8); // [0..3] [4..7]
        // Erasing the first item shifts the rest down, leaving [1,2,3] with room at slot 3.
        a.EraseAt(a.Begin()); // [1,2,3] [4..7]
        auto second = a.FirstBlock()->next;
        auto pos = a.Begin();
        pos.Advance(3);
        ASSERT_EQ(pos.GetBlock(), second);
        ASSERT_EQ(pos.SlotIndex(), 0u);
        // The value goes to the end of the previous block, slot 3, so the full block after it is
        // left untouched.
        auto r = a.InsertBefore(pos, 100);
        EXPECT_EQ(r.GetBlock(), a.FirstBlock());
        EXPECT_EQ(r.SlotIndex(), 3u);
        EXPECT_EQ(BlockCounts(a), (std::vector<uint32_t>{4, 4}));
        EXPECT_EQ(Items(a), (std::vector<int>{1, 2, 3, 100, 4, 5, 6, 7}));
    }
    // Previous block full too: a new block between the two.
    {
        FastDynamicArray<int, 4> a;
        Fill(a, 0, 8);
        auto first = a.FirstBlock();
        auto second = first->next;
        auto pos = a.Begin();
        pos.Advance(4);
        // Both neighbours are full, so a one-item block is linked between them and the result
        // points into it.
        auto r = a.InsertBefore(pos, 100);
        EXPECT_EQ(BlockCounts(a), (std::vector<uint32_t>{4, 1, 4}));
        EXPECT_EQ(r.GetBlock(), first->next);
        EXPECT_EQ(r.GetBlock()->next, second);
        EXPECT_EQ(r.SlotIndex(), 0u);
        EXPECT_EQ(Items(a), (std::vector<int>{0, 1, 2, 3, 100, 4, 5, 6, 7}));
    }
    // Block not full: the items of that block move up.
    {
        FastDynamicArray<int, 4> a;
        Fill(a, 0, 7); // [0..3] [4,5,6]
        auto pos = a.Begin();
        pos.Advance(4);
        // The target block has room, so its items move up one slot and the value takes slot 0.
        auto r = a.InsertBefore(pos, 100);
        EXPECT_EQ(BlockCounts(a), (std::vector<uint32_t>{4, 4}));
        EXPECT_EQ(r.GetBlock(), a.FirstBlock()->next);
        EXPECT_EQ(r.SlotIndex(), 0u);
        EXPECT_EQ(Items(a), (std::vector<int>{0, 1, 2, 3, 100, 4, 5, 6}));
    }
}

// InsertFirstFree ignores order: the item goes to the end of the first block that has room, and it
// is appended only when every block is full.
TEST(DynamicArrayInsertFirstFree, FillsTheFirstBlockWithRoomElseAppends) {
    FastDynamicArray<int, 4> a;
    auto r = a.InsertFirstFree(1); // empty: as PushBack
    EXPECT_EQ(*r, 1);
    Fill(a, 2, 13); // [1..4] [5..8] [9..12]
    auto pos = a.Begin();
    pos.Advance(5); // 6, in the second block
    // Removing 6 leaves the second block as [5,7,8], so 100 lands at its slot 3.
    a.EraseAt(pos);
    r = a.InsertFirstFree(100);
    EXPECT_EQ(r.GetBlock(), a.FirstBlock()->next);
    EXPECT_EQ(r.SlotIndex(), 3u);
    EXPECT_EQ(Items(a), (std::vector<int>{1, 2, 3, 4, 5, 7, 8, 100, 9, 10, 11, 12}));
    r = a.InsertFirstFree(200); // every block full: appended
    EXPECT_EQ(BlockCounts(a), (std::vector<uint32_t>{4, 4, 4, 1}));
    EXPECT_EQ(*a.At(12), 200);
    EXPECT_EQ(r.Item(), a.At(12));
}

// EraseAt returns the position of the item that followed the erased one, or end when none did.
// Emptied blocks are unlinked.
TEST(DynamicArrayEraseAt, ResultFollowsTheRules) {
    // Only item of the only block: empty array, end.
    {
        FastDynamicArray<void *, 13> a;
        a.PushBack(Ptr(1));
        auto r = a.EraseAt(a.Begin());
        EXPECT_TRUE(r.IsEnd());
        EXPECT_EQ(a.FirstBlock(), nullptr);
        EXPECT_TRUE(a.IsEmpty());
    }
    // Last item of the last block: end.
    {
        FastDynamicArray<int, 4> a;
        Fill(a, 0, 6); // [0..3] [4,5]
        // Advance returns the position, so calls can be chained on Begin.
        auto r = a.EraseAt(a.Begin().Advance(5));
        EXPECT_TRUE(r.IsEnd());
        EXPECT_EQ(BlockCounts(a), (std::vector<uint32_t>{4, 1}));
    }
    // Only item of the last block: the block goes, end.
    {
        FastDynamicArray<int, 4> a;
        Fill(a, 0, 5);
        auto r = a.EraseAt(a.Begin().Advance(4));
        EXPECT_TRUE(r.IsEnd());
        EXPECT_EQ(BlockCounts(a), (std::vector<uint32_t>{4}));
    }
    // Only item of the first block: the next block becomes first.
    {
        FastDynamicArray<int, 4> a;
        Fill(a, 0, 9);                     // [0..3] [4..7] [8]
        a.EraseAt(a.Begin());              // [1..3] ...
        a.EraseAt(a.Begin());              // [2,3]
        a.EraseAt(a.Begin());              // [3]
        auto second = a.FirstBlock()->next;
        auto r = a.EraseAt(a.Begin());
        EXPECT_EQ(a.FirstBlock(), second);
        EXPECT_EQ(r.GetBlock(), second);
        EXPECT_EQ(r.SlotIndex(), 0u);
        EXPECT_EQ(*r, 4);
        // The returned position keeps its own first-block pointer, and after the erase that
        // pointer names the new first block.
        EXPECT_EQ(r.FirstBlock(), second);
        EXPECT_EQ(BlockCounts(a), (std::vector<uint32_t>{4, 1}));
    }
    // Only item of a middle block: the first item of the block that followed.
    {
        FastDynamicArray<int, 4> a;
        Fill(a, 0, 8);
        // Both blocks are full, so this insert makes the middle one-item block [100] for the case
        // below.
        a.InsertBefore(a.Begin().Advance(4), 100); // [0..3] [100] [4..7]
        auto r = a.EraseAt(a.Begin().Advance(4));
        EXPECT_EQ(*r, 4);
        EXPECT_EQ(r.SlotIndex(), 0u);
        EXPECT_EQ(BlockCounts(a), (std::vector<uint32_t>{4, 4}));
    }
    // Last item of a block that is not the last: the next block's first item.
    {
        FastDynamicArray<int, 4> a;
        Fill(a, 0, 8);
        auto r = a.EraseAt(a.Begin().Advance(3));
        EXPECT_EQ(*r, 4);
        EXPECT_EQ(r.GetBlock(), a.FirstBlock()->next);
        EXPECT_EQ(Items(a), (std::vector<int>{0, 1, 2, 4, 5, 6, 7}));
    }
    // An inner item: the same slot, now holding the following item.
    {
        FastDynamicArray<int, 4> a;
        Fill(a, 0, 4);
        auto r = a.EraseAt(a.Begin().Advance(1));
        EXPECT_EQ(r.SlotIndex(), 1u);
        EXPECT_EQ(*r, 2);
        EXPECT_EQ(Items(a), (std::vector<int>{0, 2, 3}));
    }
}

// EraseUnordered fills the hole with the last item of the same block, not the array's last item:
// erasing 1 from [0..3] moves 3 into slot 1.
TEST(DynamicArrayEraseUnordered, LastItemMovesIntoTheHole) {
    FastDynamicArray<int, 4> a;
    Fill(a, 0, 6); // [0..3] [4,5]
    auto r = a.EraseUnordered(a.Begin().Advance(1));
    EXPECT_EQ(r.SlotIndex(), 1u);
    EXPECT_EQ(*r, 3);
    EXPECT_EQ(Items(a), (std::vector<int>{0, 3, 2, 4, 5}));
    // The block's last item: next block's first item.
    r = a.EraseUnordered(a.Begin().Advance(2));
    EXPECT_EQ(*r, 4);
    EXPECT_EQ(Items(a), (std::vector<int>{0, 3, 4, 5}));
    // The last item of the last block: end.
    r = a.EraseUnordered(a.Begin().Advance(3));
    EXPECT_TRUE(r.IsEnd());
    EXPECT_EQ(Items(a), (std::vector<int>{0, 3, 4}));
    // The only item of the last block: the block goes, end.
    r = a.EraseUnordered(a.Begin().Advance(2));
    EXPECT_TRUE(r.IsEnd());
    EXPECT_EQ(BlockCounts(a), (std::vector<uint32_t>{2}));
    // The only item of the only block: empty.
    a.EraseUnordered(a.Begin());
    r = a.EraseUnordered(a.Begin());
    EXPECT_TRUE(r.IsEnd());
    EXPECT_EQ(a.FirstBlock(), nullptr);
}

TEST(DynamicArrayPopFront, ReturnsAndRemovesTheFirstItem) {
    FastDynamicArray<void *, 13> a;
    for (int i = 1; i <= 14; ++i) a.PushBack(Ptr(i));
    // PopFront hands items back in order across the block boundary and releases each emptied
    // block, ending with no block at all.
    for (int i = 1; i <= 14; ++i) EXPECT_EQ(a.PopFront(), Ptr(i));
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.FirstBlock(), nullptr);
}

TEST(DynamicArrayFind, FindAndEraseValue) {
    FastDynamicArray<void *, 13> a;
    // The values run 1..19, 0, 1..10, so 5 appears at indices 4 and 24.
    for (int i = 1; i <= 30; ++i) a.PushBack(Ptr(i % 20)); // 1..19, 0, 1..10
    auto p = a.Find(Ptr(5));
    ASSERT_FALSE(p.IsEnd());
    EXPECT_EQ(IndexOf(a, p), 4); // the first equal item
    EXPECT_TRUE(a.Find(Ptr(77)).IsEnd());
    EXPECT_TRUE(a.EraseValue(Ptr(5)));
    // Erasing the first 5 shifts everything after it down by one, so the second 5 moves from index
    // 24 to 23.
    EXPECT_EQ(IndexOf(a, a.Find(Ptr(5))), 23); // the second 5 is now the first
    EXPECT_TRUE(a.EraseValue(Ptr(5)));
    EXPECT_FALSE(a.EraseValue(Ptr(5)));
    EXPECT_EQ(a.Count(), 28u);
    FastDynamicArray<void *, 13> empty;
    EXPECT_TRUE(empty.Find(Ptr(1)).IsEnd());
    EXPECT_FALSE(empty.EraseValue(Ptr(1)));
}

// Advance takes a signed count and crosses blocks both ways. Stepping past either end, even by
// LLONG_MAX or LLONG_MIN, gives end. For example {0, -1} is one step before the first item, which
// is end.
TEST(DynamicArrayPosition, AdvanceBothWaysAcrossBlocks) {
    FastDynamicArray<int, 4> a;
    Fill(a, 0, 10); // [0..3] [4..7] [8,9]
    struct Case {
        int start;
        long long n;
        int expected; // -1: end
    };
    const Case cases[] = {
        {0, 0, 0},   {0, 3, 3},    {0, 4, 4},   {0, 9, 9},    {0, 10, -1}, {2, 7, 9},  {2, 8, -1},
        {9, -1, 8},  {9, -9, 0},   {9, -10, -1}, {0, -1, -1}, {4, -1, 3},  {5, -5, 0}, {5, -6, -1},
        {3, 1, 4},   {8, -4, 4},   {6, -2, 4},   {0, LLONG_MAX, -1}, {9, LLONG_MIN, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " + " << c.n);
        auto p = a.Begin();
        p.Advance(c.start);
        ASSERT_EQ(*p, c.start);
        p.Advance(c.n);
        if (c.expected < 0)
            EXPECT_TRUE(p.IsEnd());
        else {
            ASSERT_FALSE(p.IsEnd());
            EXPECT_EQ(*p, c.expected);
        }
    }
    // An end position stays end whichever way it is advanced.
    auto end = a.End();
    EXPECT_TRUE(end.Advance(-3).IsEnd());
    EXPECT_TRUE(end.Advance(3).IsEnd());
}

// At takes a signed index and returns nullptr outside 0..Count-1. With capacity 21, At(21) is slot
// 0 of the second block.
TEST(DynamicArrayPosition, AtCountAndIsEmpty) {
    FastDynamicArray<void *, 21> a;
    EXPECT_EQ(a.At(0), nullptr);
    for (int i = 0; i < 50; ++i) a.PushBack(Ptr(i + 1));
    EXPECT_EQ(a.Count(), 50u);
    EXPECT_EQ(*a.At(0), Ptr(1));
    EXPECT_EQ(*a.At(21), Ptr(22));
    EXPECT_EQ(*a.At(49), Ptr(50));
    EXPECT_EQ(a.At(50), nullptr);
    EXPECT_EQ(a.At(-1), nullptr);
    a.FreeBlocks();
    EXPECT_EQ(a.FirstBlock(), nullptr);
    EXPECT_EQ(a.Count(), 0u);
}

// CopyFrom appends a copy of each source block with its own count, without repacking. The
// destination's partial block stays as it is: {2} followed by {4, 3, 2}.
TEST(DynamicArrayCopyFrom, AppendsBlockCopiesWithTheirCounts) {
    FastDynamicArray<int, 4> src;
    Fill(src, 0, 10);
    src.EraseAt(src.Begin().Advance(5)); // [0..3] [4,6,7] [8,9]
    FastDynamicArray<int, 4> empty;
    empty.CopyFrom(src);
    EXPECT_EQ(BlockCounts(empty), (std::vector<uint32_t>{4, 3, 2}));
    EXPECT_EQ(Items(empty), Items(src));
    EXPECT_NE(empty.FirstBlock(), src.FirstBlock());

    FastDynamicArray<int, 4> dst;
    Fill(dst, 100, 102);
    dst.CopyFrom(src);
    EXPECT_EQ(BlockCounts(dst), (std::vector<uint32_t>{2, 4, 3, 2}));
    std::vector<int> expected{100, 101};
    for (int v : Items(src)) expected.push_back(v);
    EXPECT_EQ(Items(dst), expected);

    FastDynamicArray<int, 4> none;
    dst.CopyFrom(none);
    EXPECT_EQ(Items(dst), expected);

    // Onto itself: the array's blocks are copied once.
    src.CopyFrom(src);
    EXPECT_EQ(BlockCounts(src), (std::vector<uint32_t>{4, 3, 2, 4, 3, 2}));
}

TEST(DynamicArrayOwnership, ItemsWithDestructorsAreCopiedAndDestroyedOneByOne) {
    ASSERT_EQ(Tracked::live, 0);
    {
        FastDynamicArray<Tracked, 5> a;
        std::vector<int> model;
        for (int i = 0; i < 23; ++i) {
            // Each temporary Tracked is destroyed after the push, so only the stored copies stay
            // live.
            a.PushBack(Tracked(i));
            model.push_back(i);
        }
        EXPECT_EQ(Tracked::live, 23);
        a.InsertBefore(a.Begin().Advance(7), Tracked(100)); // split of a full block
        model.insert(model.begin() + 7, 100);
        a.PushFront(Tracked(-1));
        model.insert(model.begin(), -1);
        a.EraseAt(a.Begin().Advance(3));
        model.erase(model.begin() + 3);
        EXPECT_EQ(Items(a), model);
        // 23 pushes, one insert and one PushFront, less one erase, leave 24 live items.
        EXPECT_EQ(Tracked::live, int(model.size()));
        // The popped item is moved into t and removed from the array, so the live count is
        // unchanged.
        Tracked t = a.PopFront();
        EXPECT_EQ(t.value, -1);
        EXPECT_EQ(Tracked::live, int(model.size()));
        FastDynamicArray<Tracked, 5> b;
        b.CopyFrom(a);
        // b copies the 23 items still in a, so the count is 24 plus 23, which is twice 24 minus
        // one.
        EXPECT_EQ(Tracked::live, 2 * int(model.size()) - 1);
        b.FreeAll();
        EXPECT_EQ(b.FirstBlock(), nullptr);
        EXPECT_EQ(Tracked::live, int(model.size()));
        a.FreeBlocks(); // the array owns its items: they are destroyed too
        // Only t is still live, because FreeBlocks destroyed every item that a held.
        EXPECT_EQ(Tracked::live, 1);
        FastDynamicArray<Tracked, 5> c;
        // c is left full so that leaving the scope must destroy its 12 items through the array's
        // destructor; the count of zero below shows it did.
        Fill(c, 0, 12);
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(DynamicArrayOwnership, PooledStringsGainAndDropReferences) {
    PString name("mesh-name-for-array-test");
    const auto *node = name.GetNode();
    ASSERT_NE(node, nullptr);
    const uint32_t base = node->refs;
    {
        FastDynamicArray<PString, 13> a;
        for (int i = 0; i < 20; ++i) a.PushBack(name);
        // Each stored copy of the pooled string adds one reference to the shared node.
        EXPECT_EQ(node->refs, base + 20);
        // The argument is an item stored in the array, and inserting at slot 3 of the full first
        // block splits it. The count of 21 shows the value was copied in exactly once.
        a.InsertBefore(a.Begin().Advance(3), a.Begin().Item()[0]); // value inside the array
        EXPECT_EQ(node->refs, base + 21);
        DynamicArray<PString, 13> copy;
        copy.CopyFrom(a);
        EXPECT_EQ(node->refs, base + 42);
        // ReleaseAndFreeBlocks drops the 21 references held by the copy.
        copy.ReleaseAndFreeBlocks();
        EXPECT_EQ(node->refs, base + 21);
        a.EraseAt(a.Begin());
        a.EraseUnordered(a.Begin());
        // EraseAt and EraseUnordered each destroy one item, taking the count from 21 to 19.
        EXPECT_EQ(node->refs, base + 19);
    }
    // Leaving the scope destroys the array's remaining items and returns the node to its starting
    // count.
    EXPECT_EQ(node->refs, base);
}

TEST(DynamicArrayOwnership, TextureDefRecordsWithAPooledString) {
    struct TextureDef {
        int32_t kind;
        PString name;
        int32_t flags;
        bool operator==(const TextureDef &o) const { return kind == o.kind && name == o.name && flags == o.flags; }
    };
    DynamicArray<TextureDef, 7> defs;
    for (int i = 0; i < 10; ++i) {
        PString n;
        n.Setf("texture%d", i);
        defs.PushBack(TextureDef{i, n, i * 2});
    }
    DynamicArray<TextureDef, 7> copy;
    copy.CopyFrom(defs);
    EXPECT_EQ(copy.Count(), 10u);
    EXPECT_STREQ(static_cast<const char *>(copy.At(9)->name), "texture9");
    EXPECT_EQ(copy.At(9)->flags, 18);
    // Each name node is held once by defs and once by copy; the loop's temporaries are gone by
    // now.
    EXPECT_EQ(copy.At(3)->name.GetNode()->refs, 2u);
    defs.ReleaseAndFreeBlocks();
    EXPECT_EQ(copy.At(3)->name.GetNode()->refs, 1u);
    // Find compares whole records with the record's operator==, so a freshly built record with
    // equal fields is found.
    EXPECT_FALSE(copy.Find(TextureDef{4, PString("texture4"), 8}).IsEnd());
}

TEST(DynamicArrayOwnership, MoveTakesTheRing) {
    FastDynamicArray<int, 4> a;
    Fill(a, 0, 6);
    auto *first = a.FirstBlock();
    // Moving takes the source's ring as it is and leaves the source empty; move assignment below
    // replaces c's own two items.
    FastDynamicArray<int, 4> b(std::move(a));
    EXPECT_EQ(b.FirstBlock(), first);
    EXPECT_EQ(a.FirstBlock(), nullptr);
    FastDynamicArray<int, 4> c;
    Fill(c, 0, 2);
    c = std::move(b);
    EXPECT_EQ(Items(c), Range(0, 6));
}

// Random operations against a plain vector; every operation's result and
// the ring's shape are checked after each step.
template <typename T, int N>
void RunModel(unsigned seed) {
    std::mt19937 rng(seed);
    FastDynamicArray<T, N> a;
    std::vector<int> model;
    int next = 1;
    for (int step = 0; step < 4000; ++step) {
        const int op = int(rng() % 9);
        const int size = int(model.size());
        // A valid index whenever the model is non-empty; ops that need an item skip the step when
        // it is empty.
        const int at = size ? int(rng() % unsigned(size)) : 0;
        switch (op) {
        case 0: {
            // The result is the new item's slot, one less than the last block's count.
            const uint32_t slot = a.PushBack(T(next));
            // PushBack's result is the slot in the last block, which is first->prev; after the
            // push that is that block's count minus one.
            EXPECT_EQ(slot, a.FirstBlock()->prev->count - 1);
            model.push_back(next++);
            break;
        }
        case 1:
            a.PushFront(T(next));
            model.insert(model.begin(), next++);
            break;
        case 2: {
            // Ranges over 0..size inclusive, and size stands for inserting at End.
            const int where = size ? int(rng() % unsigned(size + 1)) : 0;
            auto pos = where == size ? a.End() : a.Begin().Advance(where);
            auto r = a.InsertBefore(pos, T(next));
            model.insert(model.begin() + where, next);
            EXPECT_EQ(ValueOf(*r), next++);
            EXPECT_EQ(IndexOf(a, r), where);
            break;
        }
        case 3: {
            // Global index of the end of the first block with room.
            auto counts = BlockCounts(a);
            int index = 0;
            bool found = false;
            for (uint32_t c : counts) {
                index += int(c);
                if (c < uint32_t(N)) {
                    found = true;
                    break;
                }
            }
            if (!found) index = size;
            auto r = a.InsertFirstFree(T(next));
            model.insert(model.begin() + index, next);
            EXPECT_EQ(ValueOf(*r), next++);
            break;
        }
        case 4:
        case 5:
            if (size) {
                auto r = a.EraseAt(a.Begin().Advance(at));
                model.erase(model.begin() + at);
                // After EraseAt, the following item slides into the erased global index, so the
                // result is at the same index unless the last item went.
                if (at == size - 1)
                    EXPECT_TRUE(r.IsEnd());
                else
                    EXPECT_EQ(IndexOf(a, r), at);
            }
            break;
        case 6:
            if (size) {
                auto pos = a.Begin().Advance(at);
                // Global index of the last item in the same block. At index 5, slot 1 of a block
                // with 3 items, that is 5 + 3 - 1 - 1 = 6.
                const int blockEnd = at + int(pos.GetBlock()->count - 1 - pos.SlotIndex());
                auto r = a.EraseUnordered(pos);
                // Mirrors the array: the block's last item takes the hole and its old place is
                // removed.
                model[at] = model[blockEnd];
                model.erase(model.begin() + blockEnd);
                // When the hole is the block's own last item nothing moves, so the result is the
                // next item, or end when it was the array's last.
                if (at == blockEnd) {
                    if (at == size - 1)
                        EXPECT_TRUE(r.IsEnd());
                    else
                        EXPECT_EQ(IndexOf(a, r), at);
                } else {
                    EXPECT_EQ(IndexOf(a, r), at);
                }
            }
            break;
        case 7:
            if (size) {
                EXPECT_EQ(ValueOf(a.PopFront()), model.front());
                model.erase(model.begin());
            }
            break;
        case 8:
            if (size) {
                auto p = a.Find(T(model[at]));
                EXPECT_EQ(IndexOf(a, p), at); // values are unique
            }
            break;
        }
        ASSERT_EQ(Items(a), model) << "step " << step << " op " << op;
        ASSERT_EQ(a.Count(), model.size());
        // An emptied array must have released its last block.
        if (model.empty()) {
            ASSERT_EQ(a.FirstBlock(), nullptr);
        }
    }
}

TEST(DynamicArrayModel, RandomOperationsOnPlainItems) {
    // Capacities from 1 upward put block boundaries everywhere or rarely, covering one-item blocks
    // as well as splits of larger ones.
    RunModel<int, 1>(1);
    RunModel<int, 2>(2);
    RunModel<int, 4>(3);
    RunModel<int, 13>(4);
}

TEST(DynamicArrayModel, RandomOperationsOnItemsWithDestructors) {
    RunModel<Tracked, 3>(5);
    RunModel<Tracked, 7>(6);
    // Each RunModel's array is destroyed when the function returns, so zero live items here means
    // no leak and no extra destruction across both runs.
    EXPECT_EQ(Tracked::live, 0);
}

TEST(DynamicArrayModel, VokStringItems) {
    FastDynamicArray<Vok::String, 13> a;
    for (int i = 0; i < 40; ++i) {
        Vok::String s;
        s.Setf("item %d", i);
        // PushFront reverses the order, so item 39 comes first and item 0 last.
        a.PushFront(s);
    }
    // Inserting at index 20 puts "middle" there and pushes item 0 to index 40.
    a.InsertBefore(a.Begin().Advance(20), Vok::String("middle"));
    EXPECT_STREQ(static_cast<const char *>(*a.At(0)), "item 39");
    EXPECT_STREQ(static_cast<const char *>(*a.At(20)), "middle");
    EXPECT_STREQ(static_cast<const char *>(*a.At(40)), "item 0");
}
