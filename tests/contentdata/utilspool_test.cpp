/*
 * Exercises two pool allocators. FrameMemory hands out aligned requests from a chain of fixed-size
 * frames, always from the current frame, and opens a new frame when a request does not fit.
 * BlockMemory hands out fixed-size slots from blocks whose free slots are tracked in a bitmap of
 * 32-bit words, and keeps a table of blocks and a current block to allocate from. Free can give
 * emptied blocks back and can pick a new current block. The small helpers turn pointers into
 * integer addresses so tests can check frame bounds and slot indices.
 */
#include "contentdata/UtilsPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using Utils::BlockMemory;
using Utils::FrameMemory;

namespace {

uintptr_t Addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

bool InFrame(const FrameMemory::Frame *f, const void *p, size_t size, uint32_t frameSize) {
    // True when the whole range [p, p + size) lies inside the frame's data area of frameSize
    // bytes, compared as integers.
    return Addr(p) >= Addr(f->data) && Addr(p) + size <= Addr(f->data) + frameSize;
}

int SlotOf(const BlockMemory &pool, const BlockMemory::Block *b, const void *p) {
    // Slot index is the byte offset from the block base divided by the slot size; e.g. offset 224
    // with 112-byte slots gives slot 2.
    return int((Addr(p) - Addr(b->base)) / uintptr_t(pool.SlotSize()));
}

} // namespace

// ---------------------------------------------------------------- FrameMemory

TEST(FrameMemory, NewPoolHasOneEmptyFrame) {
    FrameMemory m;
    EXPECT_EQ(m.FrameSize(), 2048u);
    ASSERT_NE(m.FirstFrame(), nullptr);
    EXPECT_EQ(m.FirstFrame(), m.CurrentFrame());
    EXPECT_EQ(m.FirstFrame()->used, 0u);
    EXPECT_EQ(m.FirstFrame()->next, nullptr);
    // The payload starts right after the Frame header, so header and data share one allocation.
    EXPECT_EQ(m.FirstFrame()->data, reinterpret_cast<const char *>(m.FirstFrame() + 1));
    EXPECT_EQ(m.BytesAllocated(), 0u);
    EXPECT_EQ(m.AllocationCount(), 0u);
}

TEST(FrameMemory, RequestsUpToTheFrameSize) {
    struct Case {
        size_t size;
        size_t alignment;
        bool succeeds;
    };
    // A request needs size + alignment - 1 bytes, room for the worst-case padding, and that must
    // be at most 2048: 2045 with alignment 4 needs exactly 2048 and fits, 2046 needs 2049 and
    // fails. The SIZE_MAX cases must fail rather than wrap around to a small need.
    const Case cases[] = {
        {2048, 1, true},   // need 2048
        {2048, 4, false},  // need 2051
        {2045, 4, true},   // need 2048
        {2046, 4, false},  // need 2049
        {2049, 1, false},
        {0, 1, true},
        {0, 2049, true},   // need 2048
        {0, 2050, false},
        {SIZE_MAX, 1, false},
        {1, SIZE_MAX, false},
        {SIZE_MAX, SIZE_MAX, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "/" << c.alignment);
        FrameMemory m;
        void *p = m.Alloc(c.size, c.alignment);
        EXPECT_EQ(p != nullptr, c.succeeds);
        if (c.succeeds) {
            EXPECT_EQ(m.AllocationCount(), 1u);
            // The recorded bytes are the full reservation, padding included, not just size; e.g.
            // size 0 with alignment 2049 counts 2048.
            EXPECT_EQ(m.BytesAllocated(), uint32_t(c.size + c.alignment - 1));
            EXPECT_TRUE(InFrame(m.CurrentFrame(), p, c.size, 2048));
            // Writing the bytes checks that the returned range is really usable.
            if (c.size) std::memset(p, 0xAB, c.size);
        } else {
            EXPECT_EQ(m.AllocationCount(), 0u);
            EXPECT_EQ(m.BytesAllocated(), 0u);
            // A refused request leaves the chain at one frame and the counters at zero.
            EXPECT_EQ(m.FirstFrame()->next, nullptr);
        }
    }
}

TEST(FrameMemory, RequestThatDoesNotFitGoesToANewFrame) {
    // 2000 bytes used leaves 48, too few for 100, so the next request opens a second frame and
    // makes it current.
    FrameMemory m;
    char *a = static_cast<char *>(m.Alloc(2000, 1));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, m.FirstFrame()->data);
    char *b = static_cast<char *>(m.Alloc(100, 1));
    ASSERT_NE(b, nullptr);
    const FrameMemory::Frame *second = m.FirstFrame()->next;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(m.CurrentFrame(), second);
    EXPECT_EQ(b, second->data);
    EXPECT_EQ(m.FirstFrame()->used, 2000u);
    EXPECT_EQ(second->used, 100u);
    EXPECT_EQ(m.BytesAllocated(), 2100u);
    EXPECT_EQ(m.AllocationCount(), 2u);
    // The earlier frame is not revisited.
    char *c = static_cast<char *>(m.Alloc(10, 1));
    // The first frame still has 48 bytes free, yet the 10 bytes come from the current frame right
    // after the 100 already there.
    EXPECT_EQ(c, second->data + 100);
}

TEST(FrameMemory, AlignmentPaddingCountsAsUsed) {
    FrameMemory m;
    char *a = static_cast<char *>(m.Alloc(3, 1));
    void *b = m.Alloc(8, 16);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Addr(b) % 16, 0u);
    EXPECT_GE(Addr(b), Addr(a + 3));
    EXPECT_LE(Addr(b), Addr(a + 3) + 15);
    // Used grows by 3, then by 8 + 16 - 1 = 23, whatever padding the address actually needed.
    EXPECT_EQ(m.CurrentFrame()->used, 3u + 23u);
    void *c = m.Alloc(4, 0); // alignment 0 counts as 1
    // With alignment taken as 1 the need is just 4, so the block starts right at offset 26.
    EXPECT_EQ(c, m.CurrentFrame()->data + 26);
    void *d = m.Alloc(1, 12); // any alignment, not only powers of two
    // Size 1 with alignment 12 reserves 1 + 12 - 1 = 12 bytes, which the total below counts.
    EXPECT_EQ(Addr(d) % 12, 0u);
    EXPECT_EQ(m.AllocationCount(), 4u);
    EXPECT_EQ(m.BytesAllocated(), 3u + 23u + 4u + 12u);
}

TEST(FrameMemory, ManyAllocationsNeverOverlap) {
    FrameMemory m;
    struct Piece {
        unsigned char *p;
        size_t size;
        unsigned char fill;
    };
    std::vector<Piece> pieces;
    // Sizes cycle through 0 to 299 and alignments through 1, 2, 4, 8 and 16. Each piece is filled
    // with its own byte, so any overlap shows up later as an overwritten byte.
    for (int i = 0; i < 3000; ++i) {
        const size_t size = size_t((i * 37) % 300);
        const size_t alignment = size_t(1) << (i % 5);
        auto *p = static_cast<unsigned char *>(m.Alloc(size, alignment));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(Addr(p) % alignment, 0u);
        std::memset(p, i & 0xFF, size);
        pieces.push_back({p, size, static_cast<unsigned char>(i & 0xFF)});
    }
    for (const Piece &pc : pieces)
        for (size_t k = 0; k < pc.size; ++k) ASSERT_EQ(pc.p[k], pc.fill);
    uint32_t total = 0;
    int frames = 0;
    // The per-frame used counts must add up to BytesAllocated, and about 450 KB of requests over 2
    // KB frames spread across well over 100 frames.
    for (const FrameMemory::Frame *f = m.FirstFrame(); f; f = f->next) {
        EXPECT_LE(f->used, 2048u);
        total += f->used;
        ++frames;
    }
    EXPECT_EQ(total, m.BytesAllocated());
    EXPECT_GT(frames, 100);
}

TEST(FrameMemory, StrDupCopiesText) {
    FrameMemory m;
    char *s = m.StrDup("symbol_name");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "symbol_name");
    // StrDup reserves the text plus its terminator: 11 characters + 1 = 12 bytes.
    EXPECT_EQ(m.BytesAllocated(), 12u);
    char *e = m.StrDup("");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], '\0');
    EXPECT_EQ(m.StrDup(nullptr), nullptr);
    // 2047 characters + terminator fill one 2048-byte frame exactly; 2048 characters need 2049 and
    // are refused.
    std::string longest(2047, 'x');
    EXPECT_NE(m.StrDup(longest.c_str()), nullptr);
    std::string tooLong(2048, 'x');
    EXPECT_EQ(m.StrDup(tooLong.c_str()), nullptr);
}

TEST(FrameMemory, FreeAllClearsEverything) {
    FrameMemory m;
    for (int i = 0; i < 50; ++i) m.Alloc(500, 8);
    // After FreeAll there are no frames and the frame size is 0, so Alloc and StrDup return null
    // instead of opening a frame; a second FreeAll is harmless.
    m.FreeAll();
    EXPECT_EQ(m.FirstFrame(), nullptr);
    EXPECT_EQ(m.CurrentFrame(), nullptr);
    EXPECT_EQ(m.BytesAllocated(), 0u);
    EXPECT_EQ(m.AllocationCount(), 0u);
    EXPECT_EQ(m.FrameSize(), 0u);
    EXPECT_EQ(m.Alloc(1, 1), nullptr);
    EXPECT_EQ(m.StrDup("a"), nullptr);
    m.FreeAll();
}

TEST(FrameMemory, OwnerChosenFrameSize) {
    // With 64-byte frames, 64 bytes fills the first frame and 65 is refused outright. 60 with
    // alignment 4 needs 63, so it opens a second frame.
    FrameMemory m(64);
    EXPECT_EQ(m.FrameSize(), 64u);
    EXPECT_NE(m.Alloc(64, 1), nullptr);
    EXPECT_EQ(m.Alloc(65, 1), nullptr);
    EXPECT_NE(m.Alloc(60, 4), nullptr);
    EXPECT_NE(m.FirstFrame()->next, nullptr);
}

// ---------------------------------------------------------------- BlockMemory

TEST(BlockMemory, InitRoundsSizes) {
    struct Case {
        int32_t allowance, slotSize, slots;
        int32_t wantSize, wantSlots, wantWords;
    };
    // Slot size is rounded up to a multiple of the 4-byte alignment, slots per block up to a
    // multiple of 32, and the bitmap has one word per 32 slots: 5 and 33 become 8, 64 and 2 words,
    // and 1 and 1 become 4, 32 and 1 word. No block exists yet, but the table has room for one.
    const Case cases[] = {
        {256, 112, 128, 112, 128, 4},
        {4096, 68, 256, 68, 256, 8},
        {0, 5, 33, 8, 64, 2},
        {1, 1, 1, 4, 32, 1},
    };
    for (const Case &c : cases) {
        BlockMemory pool;
        ASSERT_TRUE(pool.Init(c.allowance, c.slotSize, c.slots));
        EXPECT_EQ(pool.FreeAllowance(), c.allowance);
        EXPECT_EQ(pool.SlotSize(), c.wantSize);
        EXPECT_EQ(pool.SlotsPerBlock(), c.wantSlots);
        EXPECT_EQ(pool.BitmapWords(), c.wantWords);
        EXPECT_EQ(pool.Alignment(), 4);
        EXPECT_EQ(pool.BlockCount(), 0);
        EXPECT_EQ(pool.BlockCapacity(), 1);
        EXPECT_EQ(pool.CurrentBlock(), nullptr);
        EXPECT_EQ(pool.SlotsInUse(), 0);
    }
}

TEST(BlockMemory, InitRefusesUnusableSizes) {
    struct Case {
        int32_t slotSize, slots;
    };
    // Refused are zero or negative sizes and sizes too large to round or multiply within 32 bits,
    // e.g. 2^20 slots of 2^20 bytes.
    const Case cases[] = {{0, 32}, {-4, 32}, {4, 0}, {4, -1}, {INT32_MAX, 32}, {1 << 20, 1 << 20}, {4, INT32_MAX}};
    for (const Case &c : cases) {
        BlockMemory pool;
        EXPECT_FALSE(pool.Init(0, c.slotSize, c.slots)) << c.slotSize << " " << c.slots;
        EXPECT_EQ(pool.Alloc(), nullptr);
        EXPECT_EQ(pool.BlockCount(), 0);
    }
    // A pool that was never initialised refuses Alloc and Free, and AddBlock reports -1.
    BlockMemory never;
    EXPECT_EQ(never.Alloc(), nullptr);
    int x = 0;
    EXPECT_FALSE(never.Free(&x));
    EXPECT_EQ(never.AddBlock(), -1);
}

TEST(BlockMemory, NewBlockHandsOutTheHighestGroupOf32First) {
    BlockMemory pool;
    ASSERT_TRUE(pool.Init(256, 112, 128));
    std::vector<int> order;
    // The expected order walks the bitmap words from the highest (slots 96 to 127) down to word 0.
    // Within each word the slots come in ascending order, because bit 31 stands for the group's
    // lowest slot.
    for (int i = 0; i < 128; ++i) {
        void *p = pool.Alloc();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Addr(p) % 4, 0u);
        order.push_back(SlotOf(pool, pool.BlockAt(0), p));
    }
    std::vector<int> expected;
    for (int group = 3; group >= 0; --group)
        for (int k = 0; k < 32; ++k) expected.push_back(group * 32 + k);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(pool.BlockCount(), 1);
    EXPECT_EQ(pool.SlotsInUse(), 128);
    // A full block is no longer current, so the next Alloc adds a block and the table grows from 1
    // entry to 2.
    EXPECT_EQ(pool.CurrentBlock(), nullptr); // the only block is full
    for (int w = 0; w < 4; ++w) EXPECT_EQ(pool.BlockAt(0)->freeBits[w], 0u);
    // The next request makes a second block.
    void *p = pool.Alloc();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool.BlockCount(), 2);
    EXPECT_EQ(pool.BlockCapacity(), 2);
}

TEST(BlockMemory, BitMapMarksFreeSlotsMostSignificantFirst) {
    BlockMemory pool;
    ASSERT_TRUE(pool.Init(0, 4, 64));
    // Bit 31 of word w is slot w * 32. Taking slot 32 clears word 1's top bit (0x7FFFFFFF), slot
    // 33 clears bit 30 (0x3FFFFFFF), and freeing slot 32 sets bit 31 again (0xBFFFFFFF).
    void *p = pool.Alloc(); // slot 32: word 1, bit 31
    BlockMemory::Block *b = pool.BlockAt(0);
    EXPECT_EQ(SlotOf(pool, b, p), 32);
    EXPECT_EQ(b->freeBits[1], 0x7FFFFFFFu);
    EXPECT_EQ(b->freeBits[0], 0xFFFFFFFFu);
    void *q = pool.Alloc(); // slot 33: bit 30
    EXPECT_EQ(b->freeBits[1], 0x3FFFFFFFu);
    EXPECT_TRUE(pool.Free(p));
    EXPECT_EQ(b->freeBits[1], 0xBFFFFFFFu);
    // The most significant set bit is bit 31 again, so the freed slot 32 comes back first.
    EXPECT_EQ(pool.Alloc(), p); // the lowest free slot of the word again
    EXPECT_EQ(b->inUse, 2);
    (void)q;
}

TEST(BlockMemory, BlocksStaySortedAndEverySlotIsDistinct) {
    BlockMemory pool;
    // The large allowance keeps every block; 640 slots at 32 per block make 20 blocks.
    ASSERT_TRUE(pool.Init(1000000, 20, 32));
    std::set<uintptr_t> seen;
    std::vector<void *> all;
    for (int i = 0; i < 32 * 20; ++i) {
        void *p = pool.Alloc();
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(seen.insert(Addr(p)).second);
        std::memset(p, i & 0xFF, 20);
        all.push_back(p);
    }
    EXPECT_EQ(pool.BlockCount(), 20);
    EXPECT_EQ(pool.BlockCapacity(), 20);
    // The block table is kept in ascending order of base address, whatever order the blocks were
    // allocated in.
    for (int i = 1; i < pool.BlockCount(); ++i) EXPECT_LT(Addr(pool.BlockAt(i - 1)->base), Addr(pool.BlockAt(i)->base));
    for (int i = 0; i < pool.BlockCount(); ++i) {
        const BlockMemory::Block *b = pool.BlockAt(i);
        // Each block spans exactly slot size times slots: 20 * 32 = 640 bytes.
        EXPECT_EQ(b->end - b->base, 20 * 32);
        EXPECT_EQ(Addr(b->base) % 4, 0u);
    }
    for (size_t i = 0; i < all.size(); ++i) {
        // The last byte of each slot still holds its own fill after all later writes, so no two
        // slots overlap.
        ASSERT_EQ(static_cast<unsigned char *>(all[i])[19], static_cast<unsigned char>(i & 0xFF));
        ASSERT_TRUE(pool.Free(all[i]));
    }
    EXPECT_EQ(pool.SlotsInUse(), 0);
}

TEST(BlockMemory, FreeChecksPointerAndSlot) {
    BlockMemory pool;
    ASSERT_TRUE(pool.Init(0, 16, 32));
    void *p = pool.Alloc();
    void *q = pool.Alloc();
    EXPECT_EQ(pool.SlotsInUse(), 2);
    int outside = 0;
    EXPECT_FALSE(pool.Free(&outside));
    EXPECT_FALSE(pool.Free(nullptr));
    // The block end lies one past the last slot, outside every slot, so it is refused; a pointer
    // inside a slot (q + 5 below) frees that slot.
    EXPECT_FALSE(pool.Free(pool.BlockAt(0)->end)); // one past the last slot
    EXPECT_TRUE(pool.Free(p));
    EXPECT_FALSE(pool.Free(p)); // already free
    EXPECT_EQ(pool.SlotsInUse(), 1);
    // A pointer inside a slot frees that slot.
    EXPECT_TRUE(pool.Free(static_cast<char *>(q) + 5));
    EXPECT_EQ(pool.SlotsInUse(), 0);
}

TEST(BlockMemory, FreeingTheOnlyUsedSlotKeepsTheOnlyBlock) {
    BlockMemory pool;
    ASSERT_TRUE(pool.Init(0, 8, 32));
    void *p = pool.Alloc();
    ASSERT_TRUE(pool.Free(p));
    EXPECT_EQ(pool.BlockCount(), 1);
    // Even with allowance 0 the only block is kept and becomes current again, so the next Alloc
    // returns the same address.
    EXPECT_EQ(pool.CurrentBlock(), pool.BlockAt(0));
    EXPECT_EQ(pool.Alloc(), p);
}

TEST(BlockMemory, EmptiedBlockIsReleasedAboveTheAllowance) {
    struct Case {
        int32_t allowance;
        bool released;
    };
    // Two blocks of 32; the second holds one slot, so freeing the whole first
    // block leaves 31 free slots elsewhere.
    for (const Case &c : {Case{0, true}, Case{30, true}, Case{31, false}, Case{100, false}}) {
        // An emptied block is released only when the free slots in the other blocks, here 31,
        // exceed the allowance: 31 > 30 releases it, 31 > 31 does not.
        SCOPED_TRACE(c.allowance);
        BlockMemory pool;
        ASSERT_TRUE(pool.Init(c.allowance, 4, 32));
        std::vector<void *> first;
        for (int i = 0; i < 32; ++i) first.push_back(pool.Alloc());
        void *other = pool.Alloc();
        ASSERT_EQ(pool.BlockCount(), 2);
        for (void *p : first) EXPECT_TRUE(pool.Free(p));
        EXPECT_EQ(pool.BlockCount(), c.released ? 1 : 2);
        ASSERT_NE(pool.CurrentBlock(), nullptr);
        EXPECT_TRUE(pool.Free(other));
        EXPECT_EQ(pool.SlotsInUse(), 0);
    }
}

TEST(BlockMemory, AlreadyFreeSlotStillRunsTheReleaseTest) {
    BlockMemory pool;
    // Allowance 20 and three full blocks of 32 slots each.
    ASSERT_TRUE(pool.Init(20, 4, 32));
    std::vector<void *> slots;
    for (int i = 0; i < 96; ++i) slots.push_back(pool.Alloc());
    ASSERT_EQ(pool.BlockCount(), 3);
    const BlockMemory::Block *blockA = nullptr;
    // The block of the first 32 slots, wherever it sits in the table.
    for (int i = 0; i < 3; ++i)
        if (Addr(slots[0]) >= Addr(pool.BlockAt(i)->base) && Addr(slots[0]) < Addr(pool.BlockAt(i)->end))
            blockA = pool.BlockAt(i);
    ASSERT_NE(blockA, nullptr);
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(pool.Free(slots[i]));
    // Freeing a whole block with 0 free slots elsewhere keeps it, since 0 is not above 20.
    EXPECT_EQ(pool.BlockCount(), 3); // 0 free slots elsewhere: kept
    for (int i = 32; i < 57; ++i) EXPECT_TRUE(pool.Free(slots[i])); // 25 free in the second block
    EXPECT_EQ(pool.BlockCount(), 3);
    // Free refuses the already free slot and returns false, yet still runs the release test. The
    // empty block now sees 25 free slots elsewhere, more than 20, and is dropped from the table.
    EXPECT_FALSE(pool.Free(slots[0])); // already free, but now 25 > 20: released
    EXPECT_EQ(pool.BlockCount(), 2);
    for (int i = 0; i < 2; ++i) EXPECT_NE(pool.BlockAt(i), blockA);
    // The refused free does not change the count: 96 - 57 = 39.
    EXPECT_EQ(pool.SlotsInUse(), 96 - 57);
}

TEST(BlockMemory, SelectCurrentBlockPrefersTheFullestNotFullBlock) {
    BlockMemory pool;
    // Allowance 1000, so no emptied block is released during this test.
    ASSERT_TRUE(pool.Init(1000, 4, 32));
    std::vector<void *> slots;
    for (int i = 0; i < 96; ++i) slots.push_back(pool.Alloc());
    ASSERT_EQ(pool.BlockCount(), 3);
    EXPECT_EQ(pool.CurrentBlock(), nullptr); // every block full
    auto blockOf = [&](void *p) -> BlockMemory::Block * {
        for (int i = 0; i < pool.BlockCount(); ++i)
            if (Addr(p) >= Addr(pool.BlockAt(i)->base) && Addr(p) < Addr(pool.BlockAt(i)->end)) return pool.BlockAt(i);
        return nullptr;
    };
    BlockMemory::Block *a = blockOf(slots[0]);
    BlockMemory::Block *b = blockOf(slots[32]);
    BlockMemory::Block *c = blockOf(slots[64]);
    // a: 2 free, b: 1 free, c: 1 free.
    pool.Free(slots[0]);
    // After these frees a has 30 in use, b and c 31 each. SelectCurrentBlock picks the fullest
    // block that is not full, and a tie goes to the later table entry.
    pool.Free(slots[1]);
    pool.Free(slots[32]);
    pool.Free(slots[64]);
    pool.SelectCurrentBlock();
    // b and c tie with 31 in use: the later table entry wins.
    int ib = -1, ic = -1;
    for (int i = 0; i < 3; ++i) {
        if (pool.BlockAt(i) == b) ib = i;
        if (pool.BlockAt(i) == c) ic = i;
    }
    EXPECT_EQ(pool.CurrentBlock(), ib > ic ? b : c);
    EXPECT_NE(pool.CurrentBlock(), a);
    // Allocation fills the current block; when it is full, the next fullest.
    BlockMemory::Block *current = pool.CurrentBlock();
    // One Alloc fills the current block to 32, so the current block moves to the other 31-slot
    // block, which is still fuller than a.
    void *p = pool.Alloc();
    EXPECT_EQ(blockOf(p), current);
    EXPECT_EQ(pool.CurrentBlock(), current == b ? c : b);
}

TEST(BlockMemory, FreeSelectsACurrentBlockAtEverySixteenthSlot) {
    BlockMemory pool;
    ASSERT_TRUE(pool.Init(1000, 4, 32));
    std::vector<void *> slots;
    for (int i = 0; i < 48; ++i) slots.push_back(pool.Alloc()); // first block full, second 16
    BlockMemory::Block *second = pool.CurrentBlock();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->inUse, 16);
    BlockMemory::Block *first = pool.BlockAt(0) == second ? pool.BlockAt(1) : pool.BlockAt(0);
    // A free with 48 in use, a multiple of 16, reselects. The test expects the second block to
    // stay current, so the choice sees the first block as still full: the freed slot is counted
    // after the selection.
    EXPECT_TRUE(pool.Free(slots[0])); // 48 in use: reselects first (still the second block)
    EXPECT_EQ(pool.CurrentBlock(), second);
    EXPECT_EQ(first->inUse, 31);
    // Frees from the second block with 47 down to 33 in use before them do
    // not reselect, although the first block is fuller.
    int next = 32;
    for (int inUse = 47; inUse > 32; --inUse) {
        EXPECT_TRUE(pool.Free(slots[size_t(next++)]));
        EXPECT_EQ(pool.CurrentBlock(), second) << inUse;
    }
    EXPECT_EQ(pool.SlotsInUse(), 32);
    // With 32 in use the next free reselects: the first block (31 in use).
    EXPECT_TRUE(pool.Free(slots[size_t(next)]));
    // Before this free, 32 in use triggers reselection. The first block (31 in use) beats the
    // second (1 in use), and the second then empties but stays, since the allowance is 1000.
    EXPECT_EQ(pool.CurrentBlock(), first);
    EXPECT_EQ(pool.BlockCount(), 2); // the emptied block is within the allowance
}

TEST(BlockMemory, FreeAllClearsEveryField) {
    BlockMemory pool;
    ASSERT_TRUE(pool.Init(7, 12, 64));
    for (int i = 0; i < 200; ++i) pool.Alloc();
    // FreeAll returns every size and count to 0, so Alloc fails until Init is called again.
    pool.FreeAll();
    EXPECT_EQ(pool.BlockCount(), 0);
    EXPECT_EQ(pool.BlockCapacity(), 0);
    EXPECT_EQ(pool.CurrentBlock(), nullptr);
    EXPECT_EQ(pool.FreeAllowance(), 0);
    EXPECT_EQ(pool.SlotsPerBlock(), 0);
    EXPECT_EQ(pool.BitmapWords(), 0);
    EXPECT_EQ(pool.SlotSize(), 0);
    EXPECT_EQ(pool.Alignment(), 0);
    EXPECT_EQ(pool.SlotsInUse(), 0);
    EXPECT_EQ(pool.Alloc(), nullptr);
    // Init again on a used pool frees the old blocks first.
    ASSERT_TRUE(pool.Init(0, 4, 32));
    for (int i = 0; i < 40; ++i) pool.Alloc();
    // Calling Init on a pool that holds blocks discards them: the new pool starts with no blocks
    // and no slots in use.
    ASSERT_TRUE(pool.Init(0, 8, 32));
    EXPECT_EQ(pool.BlockCount(), 0);
    EXPECT_EQ(pool.SlotsInUse(), 0);
}
