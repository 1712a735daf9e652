#include "vokbase/BulkMemory.h"

#include <sys/mman.h>

#include <limits>
#include <mutex>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define VOK_BULK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOK_BULK_ASAN 1
#endif
#endif
#ifdef VOK_BULK_ASAN
#include <sanitizer/asan_interface.h>
// Room not handed out and blocks freed are poisoned, so a read past a
// block's end or after its Delete is caught although the region stays.
#define BULK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define BULK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define BULK_POISON(p, n) ((void)(p), (void)(n))
#define BULK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Vok {

// ---------------------------------------------------------------------------
// HugePages

void *HugePages::Map(size_t bytes, size_t alignment) {
    const size_t size = Round(bytes ? bytes : 1);
    if (size < bytes || alignment < kSize || size > std::numeric_limits<size_t>::max() - alignment) return nullptr;
    // Map one alignment more than asked and cut off what lies outside the
    // aligned range.
    void *p = ::mmap(nullptr, size + alignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto *raw = static_cast<char *>(p);
    const uintptr_t at = reinterpret_cast<uintptr_t>(raw);
    char *aligned = raw + (((at + alignment - 1) & ~uintptr_t(alignment - 1)) - at);
    if (aligned > raw) ::munmap(raw, size_t(aligned - raw));
    const size_t after = size_t(raw + size + alignment - (aligned + size));
    if (after) ::munmap(aligned + size, after);
    Advise(aligned, size);
    return aligned;
}

void *HugePages::MapPlain(size_t bytes) {
    void *p = ::mmap(nullptr, bytes ? bytes : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void HugePages::UnmapPlain(void *p, size_t bytes) {
    if (p) ::munmap(p, bytes ? bytes : 1);
}

void HugePages::Unmap(void *p, size_t bytes) {
    if (p) ::munmap(p, Round(bytes ? bytes : 1));
}

HugePages::Mapping &HugePages::Mapping::operator=(Mapping &&other) noexcept {
    if (this != &other) {
        Release();
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool HugePages::Mapping::Map(size_t bytes) {
    Release();
    data_ = HugePages::Map(bytes);
    bytes_ = data_ ? bytes : 0;
    return data_ != nullptr;
}

void HugePages::Mapping::Release() {
    HugePages::Unmap(std::exchange(data_, nullptr), std::exchange(bytes_, 0));
}

void HugePages::Advise(void *p, size_t bytes) {
#ifdef MADV_HUGEPAGE
    ::madvise(p, bytes, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// ---------------------------------------------------------------------------
// BulkMemory

namespace {

// Lies in a region's first cache line; blocks follow. Regions are aligned
// to kRegionBytes and every block starts within the first kRegionBytes of
// its region (a request larger than a region is the only block of its own
// mapping), so a block's address masked gives its region.
struct Region {
    size_t bytes; // mapped
    char *next;   // first byte not handed out
    char *end;
    size_t live;  // blocks not yet freed
    Region *nextKept;
};
static_assert(sizeof(Region) <= BulkMemory::kAlignment);

constexpr size_t RoundBlock(size_t bytes) {
    return (bytes + BulkMemory::kAlignment - 1) & ~(BulkMemory::kAlignment - 1);
}

struct State {
    std::mutex lock;
    Region *current = nullptr; // blocks are carved from here
    Region *kept = nullptr;
    size_t keptCount = 0;
    size_t regions = 0;
    size_t liveBlocks = 0;
    size_t mappedBytes = 0;
};

State &state() {
    // Never destroyed: arrays may be freed by exit-time destructors.
    static State *s = new State;
    return *s;
}

char *Payload(Region *r) { return reinterpret_cast<char *>(r) + BulkMemory::kAlignment; }

// A fresh region of at least bytes (header included); null when the system
// gives none. Called with the lock held.
Region *MapRegion(State &s, size_t bytes) {
    void *p = HugePages::Map(bytes, BulkMemory::kRegionBytes);
    if (!p) return nullptr;
    auto *r = new (p) Region{HugePages::Round(bytes), nullptr, nullptr, 0, nullptr};
    r->next = Payload(r);
    r->end = reinterpret_cast<char *>(r) + r->bytes;
    BULK_POISON(r->next, size_t(r->end - r->next));
    ++s.regions;
    s.mappedBytes += r->bytes;
    return r;
}

// Gives a region's mapping back; called with the lock held. The poison
// goes first: the addresses may serve the next mapping of anyone.
void UnmapRegion(State &s, Region *r) {
    const size_t bytes = r->bytes;
    s.mappedBytes -= bytes;
    BULK_UNPOISON(r, bytes);
    HugePages::Unmap(r, bytes);
}

// An emptied region: kept for reuse while there is room, else unmapped.
// Called with the lock held.
void Release(State &s, Region *r) {
    if (s.current == r) s.current = nullptr;
    --s.regions;
    r->next = Payload(r);
    BULK_POISON(r->next, size_t(r->end - r->next));
    if (r->bytes == BulkMemory::kRegionBytes && s.keptCount < BulkMemory::kKeptRegions) {
        r->nextKept = s.kept;
        s.kept = r;
        ++s.keptCount;
        return;
    }
    UnmapRegion(s, r);
}

} // namespace

void *BulkMemory::New(size_t bytes) {
    if (bytes < kSmallest) return ::operator new(bytes);
    const size_t size = RoundBlock(bytes);
    if (size < bytes) throw std::bad_alloc();
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    Region *r = nullptr;
    if (size > kRegionBytes - kAlignment) {
        if (size > std::numeric_limits<size_t>::max() - kRegionBytes) throw std::bad_alloc();
        r = MapRegion(s, size + kAlignment);
        if (!r) throw std::bad_alloc();
    } else {
        r = s.current;
        if (!r || size_t(r->end - r->next) < size) {
            // The region left keeps its blocks; it goes back when they do.
            if (s.kept) {
                r = s.kept;
                s.kept = r->nextKept;
                --s.keptCount;
                ++s.regions;
            } else {
                r = MapRegion(s, kRegionBytes);
                if (!r) throw std::bad_alloc();
            }
            s.current = r;
        }
    }
    char *at = r->next;
    r->next += size;
    ++r->live;
    ++s.liveBlocks;
    BULK_UNPOISON(at, bytes);
    return at;
}

void BulkMemory::Delete(void *p, size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kSmallest) {
        ::operator delete(p);
        return;
    }
    auto *at = static_cast<char *>(p);
    auto *r = reinterpret_cast<Region *>(reinterpret_cast<uintptr_t>(at) & ~uintptr_t(kRegionBytes - 1));
    const size_t size = RoundBlock(bytes);
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    BULK_POISON(at, bytes);
    if (at + size == r->next) r->next = at;
    --s.liveBlocks;
    if (--r->live == 0) Release(s, r);
}

BulkMemory::Stats BulkMemory::GetStats() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return {s.regions, s.keptCount, s.liveBlocks, s.mappedBytes};
}

void BulkMemory::ReleaseKept() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    while (Region *r = s.kept) {
        s.kept = r->nextKept;
        --s.keptCount;
        UnmapRegion(s, r);
    }
}

} // namespace Vok
