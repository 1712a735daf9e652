// Large arrays in 2 MB pages.
#include "kelvaro/assetdb/LargePages.h"

#include "vokbase/BulkMemory.h"

namespace AssetStream {

namespace {
constexpr size_t kLargeBytes = size_t(1) << 20;
} // namespace

void *NewLarge(size_t bytes) {
    if (bytes < kLargeBytes) return ::operator new(bytes);
    // (Only advice: without 2 MB pages the block works the same.)
    void *p = Vok::HugePages::Map(bytes);
    if (!p) throw std::bad_alloc();
    return p;
}

void DeleteLarge(void *p, size_t bytes) {
    if (!p) return;
    if (bytes < kLargeBytes) {
        ::operator delete(p);
        return;
    }
    Vok::HugePages::Unmap(p, bytes);
}

} // namespace AssetStream
