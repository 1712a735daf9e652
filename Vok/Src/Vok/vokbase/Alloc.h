#pragma once
// The kernel's allocator: small blocks from per-size free lists filled in
// 32 KB slabs, larger blocks from the system heap.
//
// Every block is preceded by a 16-byte header whose last word holds the size
// class (rounded block size / 8, header included) in bits 0-30 and, in bit 31,
// whether the block is a cell of a pooled slab. The header keeps every payload
// 16-byte aligned, so the rounded sizes are multiples of 16 (even classes;
// the odd classes are NewPacked's cells, whose header is 8 bytes):
//   New(0)   -> 32-byte cell, class 4 (the smallest cell: room for the free-list link)
//   New(992) -> 1008-byte cell, class 126, the largest pooled request
//   New(993) -> 1024 bytes from the system heap, class 128
// Header words below 4 are no size class and mark blocks of the arenas:
// kArenaCell a cell of an AllocArena chunk (Delete gives it back to its
// chunk), kTagArenaBlock a block of the tag reader's arena (freed only
// through its own Delete; the two words must stay apart).
#include <cstddef>
#include <cstdint>

namespace Vok {

class Alloc {
public:
    static constexpr size_t kHeaderSize = 16;
    static constexpr uint32_t kPooledBit = 0x80000000u;
    static constexpr uint32_t kFirstLargeClass = 128;
    static constexpr size_t kSlabSize = 32768;
    static constexpr uint32_t kArenaCell = 1;
    static constexpr uint32_t kTagArenaBlock = 2;

    // Block of at least size bytes; never null: exhaustion throws std::bad_alloc.
    static void *New(size_t size);
    // The same for a block that needs only 8-byte alignment and whose size
    // is a multiple of 16, at least 16 (a pooled string's node): its header is the one
    // word alone (8 bytes), so the cell is the size plus 8, an odd size
    // class that New never uses (a node of 48 bytes takes 56, not 64).
    // Larger requests than the pools serve this way get an ordinary block.
    // Freed by Delete as any block.
    static void *NewPacked(size_t size);
    static constexpr size_t kPackedHeaderSize = 8;
    static constexpr size_t kLargestPacked = 976;
    // Returns a block from New; null is ignored.
    static void Delete(void *p);

    // Rounded block size (header included) for a request of size bytes.
    static constexpr size_t RoundedSize(size_t size) {
        size_t r = (size + kHeaderSize + 15) & ~size_t(15);
        return r < 32 ? 32 : r;
    }
    static constexpr uint32_t SizeClass(size_t size) { return uint32_t(RoundedSize(size) / 8); }
    // Keep limit of a size class's free list.
    static constexpr uint32_t KeepLimit(uint32_t sizeClass) { return 8192 / (sizeClass * 8) + 1; }

    // The header word of a block handed out by New.
    static uint32_t HeaderOf(const void *p) {
        return *reinterpret_cast<const uint32_t *>(static_cast<const char *>(p) - 4);
    }

    struct Stats {
        uint64_t pooledAllocations;
        uint64_t largeAllocations;
        int64_t largeBytes;
    };
    static Stats GetStats();
    // Cells currently on the free list of a size class (1..127).
    static uint32_t FreeCount(uint32_t sizeClass);
};

} // namespace Vok
