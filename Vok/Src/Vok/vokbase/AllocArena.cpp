#include "vokbase/AllocArena.h"

#include "vokbase/Alloc.h"
#include "vokbase/BulkMemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VOK_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOK_ARENA_ASAN 1
#endif
#endif
#ifdef VOK_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
// Room not handed out and cells deleted are poisoned: a use after Delete
// is caught although the chunk stays.
#define ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
// Cells hold pointers to heap blocks (a record's texts): the leak checker
// scans the stretches, as it scans heap blocks.
#define ARENA_SCANNED(p, n) __lsan_register_root_region((p), (n))
#else
#define ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#define ARENA_SCANNED(p, n) ((void)(p), (void)(n))
#endif

namespace Vok {

struct AllocArena::Chunk {
    // Live cells, plus one while an arena carves from the chunk (with the
    // cells it reserved, below).
    std::atomic<int64_t> refs;
    // Kept chunks are chained through here.
    Chunk *nextKept;
};

namespace {

constexpr size_t kChunkHeader = 16;

// Cell header: the chunk's address (bytes 0-7), the payload size (8-11)
// and the allocator's header word (12-15).
struct CellHeader {
    void *chunk;
    uint32_t size;
    uint32_t word;
};
static_assert(sizeof(CellHeader) == Alloc::kHeaderSize);

// Chunks come from 2 MB stretches of address space asked to lie in 2 MB
// pages (one page fault per 2 MB where the system gives them, instead of
// one per 4 KB). Chunks given back beyond those kept are spare: their
// memory goes back to the system a whole stretch at a time, once every
// chunk of the stretch is spare. Returning one chunk's memory would split
// its huge page into 4 KB pages (on a virtual machine each split, and every
// access after it, costs dearly: letting 200,000 loaded records go took
// longer than loading them); a stretch whose memory went back keeps its
// addresses for a later one.
constexpr size_t kSlabBytes = size_t(2) << 20;
constexpr uint32_t kChunksPerSlab = uint32_t(kSlabBytes / AllocArena::kChunkBytes);
static_assert(kSlabBytes % AllocArena::kChunkBytes == 0 && kChunksPerSlab <= 32);
constexpr uint32_t kWholeSlab = kChunksPerSlab == 32 ? ~0u : (1u << kChunksPerSlab) - 1;

// A stretch mapped for chunks: its address, the chunks of it that are
// spare (a bit each), and whether its memory went back to the system.
struct Stretch {
    uintptr_t base;
    uint32_t spare;
    bool emptied;
};

struct Kept {
    std::mutex lock;
    void *head = nullptr;
    size_t count = 0;
    // Every stretch mapped, in address order. It grows only when a stretch
    // is mapped: giving a chunk back asks the heap for nothing (it runs in
    // destructors, where nothing may fail).
    std::vector<Stretch> stretches;
    size_t spareChunks = 0;
    size_t emptiedStretches = 0;
    // Chunks carved from or holding live cells.
    size_t inUse = 0;
    // The rest of the last stretch taken, not handed out yet.
    char *slabNext = nullptr;
    char *slabEnd = nullptr;
};

Kept &kept() {
    // Never destroyed: cells may be deleted by exit-time destructors.
    static Kept *k = new Kept;
    return *k;
}

Stretch *StretchOf(Kept &k, uintptr_t base) {
    auto it = std::lower_bound(k.stretches.begin(), k.stretches.end(), base,
                               [](const Stretch &s, uintptr_t b) { return s.base < b; });
    return it != k.stretches.end() && it->base == base ? &*it : nullptr;
}

} // namespace

// A chunk not in use and not kept: a spare one (its memory in place), else
// one from the rest of the last stretch, else from a stretch whose memory
// went back or a new one; under the lock.
void *NewChunkLocked(Kept &k) {
    if (k.spareChunks > 0) {
        for (Stretch &s : k.stretches) {
            if (!s.spare) continue;
            const uint32_t at = uint32_t(__builtin_ctz(s.spare));
            s.spare &= s.spare - 1;
            --k.spareChunks;
            return reinterpret_cast<char *>(s.base) + size_t(at) * AllocArena::kChunkBytes;
        }
    }
    if (k.slabNext == k.slabEnd) {
        Stretch *reuse = nullptr;
        if (k.emptiedStretches > 0)
            for (Stretch &s : k.stretches)
                if (s.emptied) {
                    reuse = &s;
                    break;
                }
        if (reuse) {
            reuse->emptied = false;
            --k.emptiedStretches;
            k.slabNext = reinterpret_cast<char *>(reuse->base);
        } else {
            // (Only advice: in 4 KB pages the chunks work the same.)
            void *stretch = HugePages::Map(kSlabBytes);
            if (!stretch) return nullptr;
            const Stretch made{reinterpret_cast<uintptr_t>(stretch), 0, false};
            try {
                k.stretches.insert(std::upper_bound(k.stretches.begin(), k.stretches.end(), made.base,
                                                    [](uintptr_t b, const Stretch &s) { return b < s.base; }),
                                   made);
            } catch (const std::bad_alloc &) {
                HugePages::Unmap(stretch, kSlabBytes);
                return nullptr;
            }
            ARENA_SCANNED(stretch, kSlabBytes);
            k.slabNext = static_cast<char *>(stretch);
        }
        k.slabEnd = k.slabNext + kSlabBytes;
    }
    void *c = k.slabNext;
    k.slabNext += AllocArena::kChunkBytes;
    return c;
}

// A chunk beyond those kept: spare until its whole stretch is, which then
// gives its memory back; under the lock.
void SpareLocked(Kept &k, void *c) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(c);
    const uintptr_t base = at & ~uintptr_t(kSlabBytes - 1);
    Stretch *s = StretchOf(k, base);
    if (!s) return; // never: every chunk comes from a stretch of the list
    s->spare |= 1u << ((at - base) / AllocArena::kChunkBytes);
    ++k.spareChunks;
    if (s->spare != kWholeSlab) return;
    madvise(reinterpret_cast<void *>(base), kSlabBytes, MADV_DONTNEED);
    s->spare = 0;
    s->emptied = true;
    k.spareChunks -= kChunksPerSlab;
    ++k.emptiedStretches;
}

// Takes n counts from the chunk; the last one gives the chunk back.
void AllocArena::Drop(Chunk *c, int64_t n) {
    if (c->refs.fetch_sub(n, std::memory_order_acq_rel) != n) return;
    Keep(c);
}

// A chunk no longer in use: kept for the next arena while fewer than
// kKeptChunks are, else its memory goes back to the system.
void AllocArena::Keep(Chunk *c) {
    ARENA_POISON(reinterpret_cast<char *>(c) + kChunkHeader, kChunkBytes - kChunkHeader);
    Kept &k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    --k.inUse;
    if (k.count < kKeptChunks) {
        c->nextKept = static_cast<Chunk *>(k.head);
        k.head = c;
        ++k.count;
        return;
    }
    SpareLocked(k, c);
}

// A kept chunk, else a fresh one (its room past the header poisoned).
AllocArena::Chunk *AllocArena::Acquire() {
    Chunk *c = nullptr;
    bool fresh = false;
    {
        Kept &k = kept();
        std::lock_guard<std::mutex> guard(k.lock);
        ++k.inUse;
        if (k.head) {
            c = static_cast<Chunk *>(k.head);
            k.head = c->nextKept;
            --k.count;
        } else {
            c = static_cast<Chunk *>(NewChunkLocked(k));
            if (!c) {
                --k.inUse;
                throw std::bad_alloc();
            }
            fresh = true;
        }
    }
    if (fresh) {
        ARENA_UNPOISON(c, kChunkHeader);
        ARENA_POISON(reinterpret_cast<char *>(c) + kChunkHeader, kChunkBytes - kChunkHeader);
    }
    return c;
}

void *AllocArena::TakeChunk() {
    Chunk *c = Acquire();
    ARENA_UNPOISON(c, kChunkBytes);
    return c;
}

void AllocArena::GiveChunk(void *chunk) {
    if (chunk) Keep(static_cast<Chunk *>(chunk));
}

namespace {
// A chunk taken for carving counts, besides the arena's own reference, as
// many cells as it can hold; the arena gives back those it did not hand out
// when it leaves the chunk. So a cell costs no atomic step when made, and
// the count never falls below the cells alive (a cell deleted while its
// chunk is carved from cannot free the chunk).
constexpr int64_t kReservedCells = int64_t(AllocArena::kChunkBytes / 32);
} // namespace

void AllocArena::Leave() {
    // The reserve not handed out, and the arena's own reference.
    // (Cells take 32 bytes at least: the reserve covers a whole chunk.)
    chunk_->refs.fetch_sub(kReservedCells - handedOut_, std::memory_order_acq_rel);
    Drop(chunk_);
    chunk_ = nullptr;
    // Nothing more is carved from it (a new chunk may fail to come).
    next_ = end_ = nullptr;
}

AllocArena::~AllocArena() {
    if (chunk_) Leave();
}

void *AllocArena::New(size_t size) {
    if (size > kLargestCell) return Alloc::New(size);
    // As Alloc's cells: the header, the request rounded up to 16, 32 bytes at least.
    const size_t cell = Alloc::RoundedSize(size);
    if (size_t(end_ - next_) < cell) {
        if (chunk_) {
            ARENA_POISON(next_, size_t(end_ - next_));
            Leave();
        }
        Chunk *c = Acquire();
        new (c) Chunk{{1 + kReservedCells}, nullptr};
        handedOut_ = 0;
        chunk_ = c;
        next_ = reinterpret_cast<char *>(c) + kChunkHeader;
        end_ = reinterpret_cast<char *>(c) + kChunkBytes;
    }
    char *at = next_;
    next_ += cell;
    ARENA_UNPOISON(at, cell);
    auto *header = reinterpret_cast<CellHeader *>(at);
    header->chunk = chunk_;
    header->size = uint32_t(cell - Alloc::kHeaderSize);
    header->word = Alloc::kArenaCell;
    ++handedOut_;
    return at + Alloc::kHeaderSize;
}

namespace {
// The counts a batch of deletes on this thread owes its last chunk.
struct Owed {
    int depth = 0;
    void *chunk = nullptr;
    int64_t count = 0;
};
thread_local Owed t_owed;
} // namespace

void AllocArena::DeleteCell(void *p) {
    auto *header = reinterpret_cast<CellHeader *>(static_cast<char *>(p) - Alloc::kHeaderSize);
    Chunk *c = static_cast<Chunk *>(header->chunk);
    ARENA_POISON(p, header->size);
    Owed &owed = t_owed;
    if (owed.depth == 0) {
        Drop(c);
        return;
    }
    // In a batch: counts owed a chunk are taken in one step when a cell of
    // another chunk comes, or at the batch's end (until then the chunk
    // stays, as if its cells were still alive).
    if (owed.chunk != c) {
        if (owed.chunk) Drop(static_cast<Chunk *>(owed.chunk), owed.count);
        owed.chunk = c;
        owed.count = 0;
    }
    ++owed.count;
}

AllocArena::DeleteBatch::DeleteBatch() { ++t_owed.depth; }

AllocArena::DeleteBatch::~DeleteBatch() {
    Owed &owed = t_owed;
    if (--owed.depth > 0 || !owed.chunk) return;
    Chunk *c = static_cast<Chunk *>(owed.chunk);
    const int64_t n = owed.count;
    owed.chunk = nullptr;
    owed.count = 0;
    Drop(c, n);
}

size_t AllocArena::ChunksInUse() {
    Kept &k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    return k.inUse;
}

size_t AllocArena::KeptChunks() {
    Kept &k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    return k.count;
}

} // namespace Vok
