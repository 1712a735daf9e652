#include "contentdata/TagArena.h"

#include "vokbase/Alloc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define TAG_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAG_ARENA_ASAN 1
#endif
#endif
#ifdef TAG_ARENA_ASAN
#include <sanitizer/asan_interface.h>
// A freed block stays inside its slab: poisoned, a use after the release is
// still caught.
#define TAG_ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#else
#define TAG_ARENA_POISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kHeader = Vok::Alloc::kHeaderSize;
// A current slab's count starts this high, so that blocks freed while the
// reader still cuts from it never bring it to 0; Retire takes back what
// was never handed out.
constexpr int64_t kSlabBias = int64_t(1) << 40;

struct BlockHeader {
    void *slab;
    uint32_t size; // payload bytes
    uint32_t word; // TagArena::kBlockWord, where Vok::Alloc keeps its word
};
static_assert(sizeof(BlockHeader) == kHeader, "arena blocks carry the kernel allocator's header size");

// The open drop batch of this thread: the slab of the last freed arena
// block and how many of its blocks were freed since, not yet taken from
// its count.
struct DropBatch {
    bool open = false;
    void *slab = nullptr;
    int64_t freed = 0;
};
thread_local DropBatch t_batch;

} // namespace

struct alignas(16) TagArena::Slab {
    std::atomic<int64_t> live;
    TagArena *arena;
};

TagArena *TagArena::Open(size_t textBytes) {
    // About two bytes of blocks per byte of text.
    const size_t first = std::clamp(textBytes * 2 + 256, kFirstSlabMin, kSlabMax);
    return new TagArena(first);
}

void TagArena::Close() {
    if (!open_) return;
    open_ = false;
    Retire();
    std::vector<NameSlot>().swap(table_);
    names_.shrink_to_fit();
    Release();
}

void TagArena::Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void TagArena::Retire() {
    Slab *slab = std::exchange(slab_, nullptr);
    next_ = limit_ = nullptr;
    if (!slab) return;
    const int64_t unused = kSlabBias - std::exchange(handed_, 0);
    if (slab->live.fetch_sub(unused, std::memory_order_acq_rel) == unused) FreeSlab(slab);
}

bool TagArena::NewSlab(size_t need) {
    Retire();
    size_t size = nextSlab_;
    nextSlab_ = std::min(nextSlab_ * 2, kSlabMax);
    if (size < sizeof(Slab) + need) size = sizeof(Slab) + need;
    void *p = std::malloc(size);
    if (!p) return false;
    auto *slab = ::new (p) Slab{{kSlabBias}, this};
    refs_.fetch_add(1, std::memory_order_relaxed);
    slab_ = slab;
    next_ = static_cast<char *>(p) + sizeof(Slab);
    limit_ = static_cast<char *>(p) + size;
    return true;
}

void TagArena::FreeSlab(Slab *slab) {
    TagArena *arena = slab->arena;
    slab->~Slab();
    std::free(slab);
    arena->Release();
}

void *TagArena::New(size_t size) {
    if (!open_ || size > kMaxBlock) return nullptr;
    const size_t need = kHeader + ((size + 15) & ~size_t(15));
    if (size_t(limit_ - next_) < need && !NewSlab(need)) return nullptr;
    auto *header = reinterpret_cast<BlockHeader *>(next_);
    *header = BlockHeader{slab_, uint32_t(size), kBlockWord};
    next_ += need;
    ++handed_;
    return header + 1;
}

bool TagArena::Owns(const void *p) { return p && Vok::Alloc::HeaderOf(p) == kBlockWord; }

void TagArena::Delete(void *p) {
    if (!p) return;
    if (!Owns(p)) {
        Vok::Alloc::Delete(p);
        return;
    }
    const BlockHeader *header = static_cast<const BlockHeader *>(p) - 1;
    auto *slab = static_cast<Slab *>(header->slab);
    TAG_ARENA_POISON(p, header->size);
    DropBatch &batch = t_batch;
    if (batch.open) {
        if (batch.slab == slab) {
            ++batch.freed;
            return;
        }
        Slab *done = static_cast<Slab *>(std::exchange(batch.slab, slab));
        const int64_t freed = std::exchange(batch.freed, 1);
        if (done && done->live.fetch_sub(freed, std::memory_order_acq_rel) == freed) FreeSlab(done);
        return;
    }
    if (slab->live.fetch_sub(1, std::memory_order_acq_rel) == 1) FreeSlab(slab);
}

bool TagArena::BeginDropBatch() {
    if (t_batch.open) return false;
    t_batch = DropBatch{true, nullptr, 0};
    return true;
}

void TagArena::EndDropBatch() {
    DropBatch &batch = t_batch;
    if (!batch.open) return;
    auto *slab = static_cast<Slab *>(batch.slab);
    const int64_t freed = batch.freed;
    batch = DropBatch{};
    // Freeing the slab may free the arena and its names: nothing of the
    // batch is used after this.
    if (slab && slab->live.fetch_sub(freed, std::memory_order_acq_rel) == freed) FreeSlab(slab);
}

void TagArena::GrowTable() {
    std::vector<NameSlot> grown(table_.empty() ? 64 : table_.size() * 2, NameSlot{0, 0});
    const size_t mask = grown.size() - 1;
    for (const NameSlot &s : table_) {
        if (!s.index) continue;
        size_t i = s.hash & mask;
        while (grown[i].index) i = (i + 1) & mask;
        grown[i] = s;
    }
    table_.swap(grown);
}

Vok::PStringCache::Node *TagArena::Name(const char *bytes, uint32_t length) {
    if (!bytes || length == 0) return nullptr;
    if ((names_.size() + 1) * 2 > table_.size()) GrowTable();
    const uint32_t hash = Vok::PStringCache::WideHash(bytes, length);
    const size_t mask = table_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        NameSlot &slot = table_[i];
        if (!slot.index) {
            Vok::PString name(bytes, int(length));
            Vok::PStringCache::Node *node = name.GetNode();
            if (!node) return nullptr; // no pool any more (exit)
            names_.push_back(std::move(name));
            slot = NameSlot{hash, uint32_t(names_.size())};
            return node;
        }
        if (slot.hash != hash) continue;
        Vok::PStringCache::Node *node = names_[slot.index - 1].GetNode();
        if (node->length == length && std::memcmp(node->Text(), bytes, length) == 0) return node;
    }
}
