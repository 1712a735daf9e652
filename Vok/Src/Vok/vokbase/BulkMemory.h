#pragma once
// Memory for large arrays made together and living about as long (the
// arrays of a loaded mesh), in huge pages: filling fresh memory costs one
// page fault per 2 MB instead of one per 4 KB page, and each fault is a trap
// that a virtual machine makes dear.
//
// Vok::HugePages is the one place that maps and advises huge pages.
//
// Vok::BulkMemory carves blocks one after another from 32 MB regions,
// aligned to their size and advised as huge pages. A region counts its live
// blocks and goes back when the last one is freed; up to kKeptRegions
// emptied regions are kept, their pages still in place, for the next load.
// A block freed at a region's top gives its room back at once (a growing
// array); other freed room waits for the whole region. A request larger
// than a region gets a mapping of its own; one below kSmallest is an
// ordinary heap block. Thread-safe: blocks may be made and freed on any
// thread, in any order.
//
// Vok::BulkArray<T> is a std::vector whose storage comes from BulkMemory.
// Region memory is not scanned by leak checkers: it holds numbers, or
// pointers that are never a block's only ones (the asset database's sort
// keys point at records the asset list holds too).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace Vok {

class HugePages {
public:
    static constexpr size_t kSize = size_t(2) << 20;
    static constexpr size_t Round(size_t bytes) { return (bytes + kSize - 1) & ~(kSize - 1); }

    // Round(bytes) bytes of fresh zeroed memory aligned to alignment (a
    // power of two, kSize at least), advised as huge pages; null when the
    // system gives no room.
    static void *Map(size_t bytes, size_t alignment = kSize);
    // Returns what Map gave (the same bytes).
    static void Unmap(void *p, size_t bytes);
    // Fresh zeroed memory of the system's own page size, not advised (a
    // block that grows and goes often, whose frees the C library's heap
    // should not see); null when the system gives none. UnmapPlain returns
    // what MapPlain gave (the same bytes).
    static void *MapPlain(size_t bytes);
    static void UnmapPlain(void *p, size_t bytes);
    // Advice only: where the system gives no huge pages, small pages serve.
    static void Advise(void *p, size_t bytes);

    // A mapping of Map's that its owner gives back when it goes (or moves
    // to another owner): a large block read in one step and released whole.
    class Mapping {
    public:
        Mapping() = default;
        Mapping(Mapping &&other) noexcept { *this = std::move(other); }
        Mapping &operator=(Mapping &&other) noexcept;
        Mapping(const Mapping &) = delete;
        Mapping &operator=(const Mapping &) = delete;
        ~Mapping() { Release(); }
        // Releases what it held, then maps bytes; false (holding nothing)
        // when the system gives no room.
        bool Map(size_t bytes);
        void Release();
        void *Data() const { return data_; }

    private:
        void *data_ = nullptr;
        size_t bytes_ = 0;
    };
};

class BulkMemory {
public:
    static constexpr size_t kRegionBytes = size_t(32) << 20;
    // Smaller requests are ordinary heap blocks.
    static constexpr size_t kSmallest = 64 * 1024;
    static constexpr size_t kKeptRegions = 4;
    // Every block from a region starts on a cache line.
    static constexpr size_t kAlignment = 64;

    // A block of at least bytes (any size, 0 included); never null:
    // exhaustion throws std::bad_alloc. Blocks of kSmallest bytes and more
    // are kAlignment-aligned, smaller ones as operator new gives.
    static void *New(size_t bytes);
    // Frees a block of New; bytes as given to New. Null is ignored.
    static void Delete(void *p, size_t bytes) noexcept;

    struct Stats {
        size_t regions;     // mapped regions in use (own mappings included)
        size_t keptRegions; // emptied regions kept for reuse
        size_t liveBlocks;  // blocks in regions not yet freed
        size_t mappedBytes; // all mapped bytes, kept regions included
    };
    static Stats GetStats();
    // Gives the kept regions back to the system (for tests and for a
    // caller that has finished loading for good).
    static void ReleaseKept();
};

template <class T>
class BulkAllocator {
public:
    using value_type = T;
    static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned element type");

    BulkAllocator() noexcept = default;
    template <class U>
    BulkAllocator(const BulkAllocator<U> &) noexcept {}

    T *allocate(size_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T *>(BulkMemory::New(n * sizeof(T)));
    }
    void deallocate(T *p, size_t n) noexcept { BulkMemory::Delete(p, n * sizeof(T)); }

    // Every allocator gives from the same memory.
    template <class U>
    bool operator==(const BulkAllocator<U> &) const noexcept { return true; }
};

template <class T>
using BulkArray = std::vector<T, BulkAllocator<T>>;

} // namespace Vok
