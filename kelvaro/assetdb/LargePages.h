#pragma once
// Room for the large arrays a database load makes and drops (sort items,
// the KUID filter, the read window): each array of 1 MB or more is mapped
// on its own and asked to lie in 2 MB pages, so that its first touch costs
// one page fault per 2 MB instead of one per 4 KB. Smaller arrays come from
// the ordinary heap.
#include <cstddef>
#include <new>

namespace AssetStream {

// A block of at least bytes (16-byte aligned) and its release; the size
// given back must be the size asked for.
void *NewLarge(size_t bytes);
void DeleteLarge(void *p, size_t bytes);

template <class T> struct LargePageAllocator {
    using value_type = T;
    LargePageAllocator() = default;
    template <class U> LargePageAllocator(const LargePageAllocator<U> &) {}
    T *allocate(size_t n) {
        if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T *>(NewLarge(n * sizeof(T)));
    }
    void deallocate(T *p, size_t n) { DeleteLarge(p, n * sizeof(T)); }
    template <class U> bool operator==(const LargePageAllocator<U> &) const { return true; }
    template <class U> bool operator!=(const LargePageAllocator<U> &) const { return false; }
};

} // namespace AssetStream
