// Large arrays in 2 MB pages.
#include "kelvaro/assetdb/LargePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace AssetStream {

namespace {
constexpr size_t kLargeBytes = size_t(1) << 20;
constexpr size_t kHugePage = size_t(2) << 20;

// The mapping holds a 2 MB-aligned stretch of the size rounded up to 2 MB;
// the word before the block keeps the mapping's start.
size_t MappedBytes(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage + kHugePage; }
} // namespace

void *NewLarge(size_t bytes) {
    if (bytes < kLargeBytes) return ::operator new(bytes);
    const size_t mapped = MappedBytes(bytes);
    void *base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    // The block starts at the first 2 MB boundary past the start (there is
    // always room for the word before it: the start is page-aligned and a
    // whole 2 MB is spare).
    const uintptr_t block = (reinterpret_cast<uintptr_t>(base) + 16 + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    // (Only advice: without 2 MB pages the block works the same.)
    madvise(reinterpret_cast<void *>(block), mapped - kHugePage, MADV_HUGEPAGE);
    *reinterpret_cast<void **>(block - 16) = base;
    return reinterpret_cast<void *>(block);
}

void DeleteLarge(void *p, size_t bytes) {
    if (!p) return;
    if (bytes < kLargeBytes) {
        ::operator delete(p);
        return;
    }
    void *base = *reinterpret_cast<void **>(static_cast<char *>(p) - 16);
    munmap(base, MappedBytes(bytes));
}

} // namespace AssetStream
