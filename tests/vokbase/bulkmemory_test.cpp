// Huge-page memory for large arrays: blocks shared out of regions, regions
// given back when their last block goes, from any thread in any order.
#include "vokbase/BulkMemory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <thread>
#include <vector>

using Vok::BulkArray;
using Vok::BulkMemory;

namespace {

constexpr size_t kRegion = BulkMemory::kRegionBytes;

struct Block {
    uint8_t *p;
    size_t bytes;
    uint8_t mark;
};

// Every byte of a block holds its mark, so blocks that overlap show.
Block Make(size_t bytes, uint8_t mark) {
    auto *p = static_cast<uint8_t *>(BulkMemory::New(bytes));
    std::memset(p, mark, bytes);
    return {p, bytes, mark};
}

bool Intact(const Block &b) {
    return std::all_of(b.p, b.p + b.bytes, [&](uint8_t v) { return v == b.mark; });
}

// Starts each case with nothing live and nothing kept.
class BulkMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        BulkMemory::ReleaseKept();
        const BulkMemory::Stats s = BulkMemory::GetStats();
        ASSERT_EQ(s.liveBlocks, 0u);
        ASSERT_EQ(s.regions, 0u);
        ASSERT_EQ(s.mappedBytes, 0u);
    }
    void TearDown() override { BulkMemory::ReleaseKept(); }
};

} // namespace

TEST_F(BulkMemoryTest, SmallRequestsAreHeapBlocksAndZeroSizeWorks) {
    const size_t sizes[] = {0, 1, 4096, BulkMemory::kSmallest - 1};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        void *p = BulkMemory::New(size);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5A, size);
        EXPECT_EQ(BulkMemory::GetStats().regions, 0u);
        BulkMemory::Delete(p, size);
    }
    Vok::BulkAllocator<float> alloc;
    float *none = alloc.allocate(0);
    ASSERT_NE(none, nullptr);
    alloc.deallocate(none, 0);
    BulkMemory::Delete(nullptr, 1 << 20); // ignored
    EXPECT_EQ(BulkMemory::GetStats().mappedBytes, 0u);
}

TEST_F(BulkMemoryTest, LargeBlocksAreAlignedAndApart) {
    // Sizes that are and are not multiples of the alignment share a region.
    const size_t sizes[] = {BulkMemory::kSmallest, BulkMemory::kSmallest + 1, 100003, 1 << 20, 3 * 65536 + 17};
    std::vector<Block> blocks;
    uint8_t mark = 1;
    for (size_t size : sizes) blocks.push_back(Make(size, mark++));
    for (const Block &b : blocks) {
        SCOPED_TRACE(b.bytes);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.p) % BulkMemory::kAlignment, 0u);
        EXPECT_TRUE(Intact(b));
    }
    const BulkMemory::Stats s = BulkMemory::GetStats();
    EXPECT_EQ(s.regions, 1u);
    EXPECT_EQ(s.liveBlocks, blocks.size());
    EXPECT_EQ(s.mappedBytes, kRegion);
    for (const Block &b : blocks) BulkMemory::Delete(b.p, b.bytes);
    EXPECT_EQ(BulkMemory::GetStats().liveBlocks, 0u);
}

TEST_F(BulkMemoryTest, RegionGoesBackWithItsLastBlock) {
    // Blocks of 12 MB: two share a region.
    const size_t size = size_t(12) << 20;
    void *a = BulkMemory::New(size);
    void *b = BulkMemory::New(size);
    EXPECT_EQ(BulkMemory::GetStats().regions, 1u);
    // One block gone: its region still holds the other.
    BulkMemory::Delete(a, size);
    EXPECT_EQ(BulkMemory::GetStats().regions, 1u);
    EXPECT_EQ(BulkMemory::GetStats().keptRegions, 0u);
    // Both gone: the region is emptied and kept for the next load.
    BulkMemory::Delete(b, size);
    BulkMemory::Stats s = BulkMemory::GetStats();
    EXPECT_EQ(s.regions, 0u);
    EXPECT_EQ(s.keptRegions, 1u);
    EXPECT_EQ(s.mappedBytes, kRegion);

    // More regions than are kept, emptied in another order than made: no
    // more than kKeptRegions stay mapped. Blocks of 20 MB: one a region.
    const size_t large = size_t(20) << 20;
    const size_t count = BulkMemory::kKeptRegions + 2;
    std::vector<void *> blocks;
    for (size_t i = 0; i < count; ++i) blocks.push_back(BulkMemory::New(large));
    s = BulkMemory::GetStats();
    EXPECT_EQ(s.regions, count);
    EXPECT_EQ(s.keptRegions, 0u); // the kept one served first
    EXPECT_EQ(s.mappedBytes, count * kRegion);
    std::swap(blocks.front(), blocks.back());
    std::swap(blocks[1], blocks[3]);
    for (void *p : blocks) BulkMemory::Delete(p, large);
    s = BulkMemory::GetStats();
    EXPECT_EQ(s.regions, 0u);
    EXPECT_EQ(s.liveBlocks, 0u);
    EXPECT_EQ(s.keptRegions, BulkMemory::kKeptRegions);
    EXPECT_EQ(s.mappedBytes, BulkMemory::kKeptRegions * kRegion);

    // A kept region serves again without a new mapping.
    void *f = BulkMemory::New(size);
    s = BulkMemory::GetStats();
    EXPECT_EQ(s.regions, 1u);
    EXPECT_EQ(s.keptRegions, BulkMemory::kKeptRegions - 1);
    EXPECT_EQ(s.mappedBytes, BulkMemory::kKeptRegions * kRegion);
    BulkMemory::Delete(f, size);
    BulkMemory::ReleaseKept();
    EXPECT_EQ(BulkMemory::GetStats().mappedBytes, 0u);
}

TEST_F(BulkMemoryTest, TopBlockGivesItsRoomBackAtOnce) {
    // A growing array frees its old block and asks for a larger one: the
    // old room at the top is reused instead of left dead in the region.
    void *keep = BulkMemory::New(1 << 20);
    void *a = BulkMemory::New(1 << 20);
    BulkMemory::Delete(a, 1 << 20);
    void *b = BulkMemory::New(2 << 20);
    EXPECT_EQ(b, a);
    // A block below the top leaves the top where it is.
    void *c = BulkMemory::New(1 << 20);
    BulkMemory::Delete(b, 2 << 20);
    void *d = BulkMemory::New(1 << 20);
    EXPECT_GT(static_cast<char *>(d), static_cast<char *>(c));
    for (void *p : {keep, c, d}) BulkMemory::Delete(p, 1 << 20);
    EXPECT_EQ(BulkMemory::GetStats().regions, 0u);

    // An array grown step by step keeps its values; the blocks it left
    // behind go back with it.
    {
        BulkArray<uint32_t> grown;
        for (uint32_t i = 0; i < (2u << 20); ++i) grown.push_back(i * 3u);
        bool same = true;
        for (uint32_t i = 0; i < grown.size(); ++i) same = same && grown[i] == i * 3u;
        EXPECT_TRUE(same);
        EXPECT_EQ(BulkMemory::GetStats().liveBlocks, 1u);
    }
    EXPECT_EQ(BulkMemory::GetStats().regions, 0u);
}

TEST_F(BulkMemoryTest, HugeArrayGetsAMappingOfItsOwn) {
    const size_t size = kRegion + 12345;
    Block big = Make(size, 0xC3);
    Block small = Make(1 << 20, 0x3C);
    BulkMemory::Stats s = BulkMemory::GetStats();
    EXPECT_EQ(s.regions, 2u);
    EXPECT_EQ(s.mappedBytes, kRegion + Vok::HugePages::Round(size + BulkMemory::kAlignment));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big.p) % BulkMemory::kAlignment, 0u);
    EXPECT_TRUE(Intact(big));
    EXPECT_TRUE(Intact(small));
    // Its mapping goes back whole, never kept.
    BulkMemory::Delete(big.p, big.bytes);
    s = BulkMemory::GetStats();
    EXPECT_EQ(s.regions, 1u);
    EXPECT_EQ(s.keptRegions, 0u);
    EXPECT_EQ(s.mappedBytes, kRegion);
    BulkMemory::Delete(small.p, small.bytes);
}

TEST_F(BulkMemoryTest, SizesPastTheAddressSpaceThrow) {
    Vok::BulkAllocator<uint32_t> alloc;
    EXPECT_THROW(alloc.allocate(std::numeric_limits<size_t>::max() / 2), std::bad_array_new_length);
    EXPECT_THROW(BulkMemory::New(std::numeric_limits<size_t>::max() - 10), std::bad_alloc);
    EXPECT_THROW(BulkMemory::New(std::numeric_limits<size_t>::max() - (size_t(33) << 20)), std::bad_alloc);
    EXPECT_EQ(Vok::HugePages::Map(std::numeric_limits<size_t>::max() - 5), nullptr);
    EXPECT_EQ(BulkMemory::GetStats().regions, 0u);
}

namespace {
// Whether the page at p is mapped (mincore refuses an unmapped range).
bool Mapped(const void *p) {
    unsigned char in = 0;
    return ::mincore(const_cast<void *>(p), 4096, &in) == 0;
}
} // namespace

// A mapping's owner gives it back when it goes, when it maps again, and
// when another is moved over it; a moved-from owner gives back nothing.
TEST_F(BulkMemoryTest, MappingsGoWithTheirOwner) {
    Vok::HugePages::Mapping a;
    EXPECT_EQ(a.Data(), nullptr);
    ASSERT_TRUE(a.Map(3u << 20));
    auto *pa = static_cast<char *>(a.Data());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pa) % Vok::HugePages::kSize, 0u);
    pa[0] = 1;
    pa[(3u << 20) - 1] = 2;
    Vok::HugePages::Mapping b(std::move(a));
    EXPECT_EQ(a.Data(), nullptr);
    EXPECT_EQ(b.Data(), pa);
    Vok::HugePages::Mapping c;
    ASSERT_TRUE(c.Map(100));
    void *pc = c.Data();
    c = std::move(b); // c's own goes
    EXPECT_FALSE(Mapped(pc));
    EXPECT_EQ(c.Data(), pa);
    EXPECT_EQ(pa[(3u << 20) - 1], 2);
    c.Release();
    EXPECT_FALSE(Mapped(pa));
    EXPECT_EQ(c.Data(), nullptr);
    {
        Vok::HugePages::Mapping d;
        ASSERT_TRUE(d.Map(10));
        pc = d.Data();
        EXPECT_TRUE(Mapped(pc));
    }
    EXPECT_FALSE(Mapped(pc));
    EXPECT_FALSE(c.Map(std::numeric_limits<size_t>::max() - 5));
    EXPECT_EQ(c.Data(), nullptr);
}

TEST_F(BulkMemoryTest, BlocksFromManyThreadsFreedInAnyOrder) {
    // Each thread makes blocks of its own sizes and marks; half are freed
    // by their maker, the rest by another thread after all are made.
    constexpr int kThreads = 8;
    constexpr int kBlocks = 24;
    std::vector<std::vector<Block>> made(kThreads);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(uint32_t(t) * 7919u + 1);
            std::vector<Block> mine;
            for (int i = 0; i < kBlocks; ++i) {
                const size_t size = BulkMemory::kSmallest / 2 + random() % (400 * 1024);
                mine.push_back(Make(size, uint8_t(t * kBlocks + i + 1)));
                if (random() % 3 == 0) {
                    const size_t pick = random() % mine.size();
                    if (!Intact(mine[pick])) ++bad;
                    BulkMemory::Delete(mine[pick].p, mine[pick].bytes);
                    mine.erase(mine.begin() + long(pick));
                }
            }
            made[size_t(t)] = std::move(mine);
        });
    }
    for (auto &th : threads) th.join();
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<Block> theirs = made[size_t((t + 1) % kThreads)];
            std::shuffle(theirs.begin(), theirs.end(), std::mt19937(uint32_t(t)));
            for (const Block &b : theirs) {
                if (!Intact(b)) ++bad;
                BulkMemory::Delete(b.p, b.bytes);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    const BulkMemory::Stats s = BulkMemory::GetStats();
    EXPECT_EQ(s.liveBlocks, 0u);
    EXPECT_EQ(s.regions, 0u);
    EXPECT_LE(s.keptRegions, BulkMemory::kKeptRegions);
}

TEST_F(BulkMemoryTest, ArraysFromReusedRegionsStartZeroed) {
    // A kept region still holds the last load's bytes; a new array's
    // elements are value-initialised all the same.
    Block old = Make(kRegion - 4 * BulkMemory::kAlignment, 0xFF);
    BulkMemory::Delete(old.p, old.bytes);
    ASSERT_EQ(BulkMemory::GetStats().keptRegions, 1u);
    BulkArray<uint32_t> fresh(1 << 20);
    EXPECT_EQ(BulkMemory::GetStats().keptRegions, 0u);
    EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(), [](uint32_t v) { return v == 0; }));

    // And they behave as vectors: copies compare equal and own their room.
    fresh[12345] = 77;
    BulkArray<uint32_t> copy = fresh;
    EXPECT_EQ(copy, fresh);
    EXPECT_NE(copy.data(), fresh.data());
    copy[12345] = 78;
    EXPECT_NE(copy, fresh);
    EXPECT_EQ(BulkMemory::GetStats().liveBlocks, 2u);
}

TEST_F(BulkMemoryTest, AddressesGivenBackServeLaterMappings) {
    // A mapping given back leaves its addresses ordinary memory to whoever
    // maps them next (a file read, another load's pages): nothing of the
    // blocks once carved there, freed or not handed out, clings to them.
    struct Case {
        const char *what;
        size_t bytes;
        bool release; // the region is kept until ReleaseKept
    };
    const Case cases[] = {
        {"own mapping", kRegion + 12345, false},
        {"kept region", BulkMemory::kSmallest, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        void *p = BulkMemory::New(c.bytes);
        auto *base = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(kRegion - 1));
        const size_t mapped = BulkMemory::GetStats().mappedBytes;
        BulkMemory::Delete(p, c.bytes);
        if (c.release) BulkMemory::ReleaseKept();
        ASSERT_EQ(BulkMemory::GetStats().mappedBytes, 0u);
        void *again = ::mmap(base, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                             -1, 0);
        if (again == MAP_FAILED) continue; // taken meanwhile by another mapping
        if (again != base) {
            ::munmap(again, mapped);
            continue;
        }
        std::memset(base, 0x5A, mapped);
        EXPECT_EQ(base[mapped - 1], 0x5A);
        ::munmap(base, mapped);
    }
}
