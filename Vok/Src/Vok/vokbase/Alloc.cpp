#include "vokbase/Alloc.h"

#include "vokbase/AllocArena.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define VOK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOK_ASAN 1
#endif
#endif
#ifdef VOK_ASAN
#include <sanitizer/asan_interface.h>
// Free cells are poisoned so that a use after Delete is caught even though
// the cell stays in the pool.
#define VOK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VOK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define VOK_POISON(p, n) ((void)(p), (void)(n))
#define VOK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Vok {
namespace {

struct FreeCell {
    FreeCell *next;
};

struct ClassList {
    FreeCell *head = nullptr;
    // Free cells: those on the list and the newest slab's fresh ones.
    uint32_t count = 0;
    // The newest slab's cells never handed out yet, from the next one on.
    // They are carved one at a time once the list is empty, so a slab's
    // pages are touched only as its cells come into use: a slab is not
    // walked to chain its cells when it is made (at a program's start, most
    // slabs hold a few live cells).
    char *fresh = nullptr;
    uint32_t freshCells = 0;
    // Every slab of the class, newest first, chained through the unused first
    // word of each slab's first cell header. Slabs are never given back; the
    // chain keeps them reachable for leak checkers, which do not follow the
    // links of poisoned free cells.
    void *slabs = nullptr;
    // Cells handed out, counted under the class's lock (no atomic step of
    // its own on the allocation path).
    uint64_t allocations = 0;
};

// Process-wide pool state. Built on first use so that static initialisers of
// other translation units may allocate before this one is initialised.
struct Pools {
    ClassList lists[Alloc::kFirstLargeClass];
    std::recursive_mutex locks[16];
    std::atomic<uint64_t> largeAllocations{0};
    std::atomic<int64_t> largeBytes{0};
};

Pools &pools() {
    // Never destroyed: blocks may be released by exit-time destructors that
    // run after this unit's statics are gone.
    static Pools *p = new Pools;
    return *p;
}

[[noreturn]] void outOfMemory() {
    std::fputs("Alloc::New> out of memory!\n", stderr);
    throw std::bad_alloc();
}

void *systemAlloc(size_t bytes) {
    void *p = std::aligned_alloc(16, (bytes + 15) & ~size_t(15));
    return p;
}

// The slabs are carved one after another from 2 MB stretches of the system
// heap, aligned and advised as huge pages: filling slabs then costs one
// page fault per 2 MB instead of one per 4 KB page (each a trap that a
// virtual machine makes dear). A stretch is an ordinary heap block, so leak
// checkers still scan the cells in it. Slabs are never given back, and
// neither are stretches.
constexpr size_t kStretchBytes = size_t(2) << 20;

void *slabAlloc(size_t bytes) {
    static std::mutex lock;
    static char *stretch = nullptr;
    static size_t left = 0;
    bytes = (bytes + 15) & ~size_t(15);
    std::lock_guard<std::mutex> guard(lock);
    if (left < bytes) {
        char *fresh = static_cast<char *>(std::aligned_alloc(kStretchBytes, kStretchBytes));
        if (!fresh) return systemAlloc(bytes);
#ifdef MADV_HUGEPAGE
        ::madvise(fresh, kStretchBytes, MADV_HUGEPAGE);
#endif
        stretch = fresh;
        left = kStretchBytes;
    }
    char *slab = stretch;
    stretch += bytes;
    left -= bytes;
    return slab;
}

void setHeader(char *block, uint32_t word) {
    *reinterpret_cast<uint32_t *>(block + Alloc::kHeaderSize - 4) = word;
}

// The header before a cell's payload: 16 bytes in the even classes, 8 in
// the odd (packed) ones.
size_t headerOf(uint32_t cls) { return (cls & 1) ? Alloc::kPackedHeaderSize : Alloc::kHeaderSize; }

// A cell of the class from its free list, else the newest slab's next fresh
// cell, else from a new slab. Under the class's lock. A slab's first 8 bytes
// chain the class's slabs (for leak checkers); in the even classes they lie
// in the first cell's header, unused there, in the odd ones before the first
// cell. Cells are handed out in the slab's order.
void *takeCell(Pools &P, uint32_t cls) {
    ClassList &list = P.lists[cls];
    const size_t r = size_t(cls) * 8;
    const size_t header = headerOf(cls);
    void *cell;
    if (FreeCell *fc = list.head) {
        VOK_UNPOISON(fc, r - header);
        list.head = fc->next;
        // The next cell of the class is fetched now: long after it was freed
        // it is seldom in the cache, and the next request would wait for it.
        if (list.head) __builtin_prefetch(list.head, 1);
        cell = fc;
    } else {
        if (list.freshCells == 0) {
            const size_t lead = (cls & 1) ? sizeof(void *) : 0;
            const size_t cells = (Alloc::kSlabSize - lead) / r;
            char *slab = static_cast<char *>(slabAlloc(lead + cells * r));
            if (!slab) outOfMemory();
            *reinterpret_cast<void **>(slab) = list.slabs;
            list.slabs = slab;
            list.fresh = slab + lead;
            list.freshCells = uint32_t(cells);
            list.count += uint32_t(cells);
            // Everything past the chain word is unused until carved.
            VOK_POISON(slab + sizeof(void *), lead + cells * r - sizeof(void *));
        }
        char *fresh = list.fresh;
        VOK_UNPOISON(fresh, r);
        list.fresh += r;
        --list.freshCells;
        *reinterpret_cast<uint32_t *>(fresh + header - 4) = cls | Alloc::kPooledBit;
        cell = fresh + header;
    }
    --list.count;
    ++list.allocations;
    return cell;
}

} // namespace

void *Alloc::New(size_t size) {
    if (size > (size_t(1) << 40)) outOfMemory();
    const size_t r = RoundedSize(size);
    const uint32_t cls = uint32_t(r / 8);
    Pools &P = pools();
    if (cls >= kFirstLargeClass) {
        char *block = static_cast<char *>(systemAlloc(r));
        if (!block) outOfMemory();
        setHeader(block, cls);
        P.largeAllocations.fetch_add(1, std::memory_order_relaxed);
        P.largeBytes.fetch_add(int64_t(r), std::memory_order_relaxed);
        return block + kHeaderSize;
    }
    std::lock_guard<std::recursive_mutex> guard(P.locks[cls % 16]);
    return takeCell(P, cls);
}

void *Alloc::NewPacked(size_t size) {
    if (size < 16 || size > kLargestPacked || (size & 15) != 0) return New(size);
    const uint32_t cls = uint32_t((size + kPackedHeaderSize) / 8); // odd
    Pools &P = pools();
    std::lock_guard<std::recursive_mutex> guard(P.locks[cls % 16]);
    return takeCell(P, cls);
}

void Alloc::Delete(void *p) {
    if (!p) return;
    char *block = static_cast<char *>(p) - kHeaderSize;
    const uint32_t word = HeaderOf(p);
    if (word == kArenaCell) {
        AllocArena::DeleteCell(p);
        return;
    }
    const uint32_t cls = word & ~kPooledBit;
    Pools &P = pools();
    if (cls >= kFirstLargeClass) {
        P.largeBytes.fetch_sub(int64_t(cls) * 8, std::memory_order_relaxed);
        std::free(block);
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(P.locks[cls % 16]);
    ClassList &list = P.lists[cls];
    if ((word & kPooledBit) || list.count < KeepLimit(cls)) {
        FreeCell *fc = static_cast<FreeCell *>(p);
        fc->next = list.head;
        list.head = fc;
        ++list.count;
        VOK_POISON(fc, size_t(cls) * 8 - headerOf(cls));
    } else {
        std::free(block);
    }
}

Alloc::Stats Alloc::GetStats() {
    Pools &P = pools();
    uint64_t pooled = 0;
    for (uint32_t cls = 0; cls < kFirstLargeClass; ++cls) {
        std::lock_guard<std::recursive_mutex> guard(P.locks[cls % 16]);
        pooled += P.lists[cls].allocations;
    }
    return Stats{pooled, P.largeAllocations.load(), P.largeBytes.load()};
}

uint32_t Alloc::FreeCount(uint32_t sizeClass) {
    if (sizeClass == 0 || sizeClass >= kFirstLargeClass) return 0;
    Pools &P = pools();
    std::lock_guard<std::recursive_mutex> guard(P.locks[sizeClass % 16]);
    return P.lists[sizeClass].count;
}

} // namespace Vok
