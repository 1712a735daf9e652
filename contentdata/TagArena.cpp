#include "contentdata/TagArena.h"

#include "vokbase/Alloc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// A block's header is one word beside the allocator's: where the block
// lies in its slab (in 8-byte steps, so the slab is found without a
// pointer) and its payload size. Eight bytes, not the allocator's sixteen:
// a read configuration is mostly tags of 32 bytes.
constexpr size_t kHeader = 8;
constexpr size_t kGrain = 8;
struct BlockHeader {
    uint16_t offset; // from the slab's start to this header, in kGrain steps
    uint16_t size;   // payload bytes
    uint32_t word;   // TagArena::kBlockWord, where Vok::Alloc keeps its word
};
static_assert(sizeof(BlockHeader) == kHeader, "one word of place and size, then the header word");
static_assert(TagArena::kMaxBlock <= UINT16_MAX, "a block's size fits its header");
static_assert(TagArena::kChunkSlab > TagArena::kSlabMax, "chunks come after the heap's slabs");
static_assert((TagArena::kChunkSlab + TagArena::kMaxBlock + 64) / kGrain <= UINT16_MAX,
              "every block's place in its slab fits its header");
// A current slab's count starts this high, so that blocks freed while the
// reader still cuts from it never bring it to 0; Retire takes back what
// was never handed out.
constexpr int64_t kSlabBias = int64_t(1) << 40;
// The open drop batch of this thread: the slab of the last freed arena
// block and how many of its blocks were freed since, not yet taken from
// its count.
struct DropBatch {
    bool open = false;
    void *slab = nullptr;
    int64_t freed = 0;
};
thread_local DropBatch t_batch;

uint64_t Load8(const char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
uint32_t Load4(const char *p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// The bytes of a short text (1 to 8 bytes) in one word: overlapping loads
// of fixed width, no call and no loop.
uint64_t ShortWord(const char *p, size_t n) {
    if (n >= 4) return uint64_t(Load4(p)) << 32 | Load4(p + n - 4);
    return uint64_t(uint8_t(p[0])) << 16 | uint64_t(uint8_t(p[n / 2])) << 8 | uint8_t(p[n - 1]);
}

// The name table's hash: tag names are short, so the text goes in eight
// bytes at a time and the last (up to) eight in one fixed-width step.
uint32_t NameHash(const char *p, size_t n) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t h = n * kMul;
    while (n > 8) {
        h = (h ^ Load8(p)) * kMul;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    h = (h ^ ShortWord(p, n)) * 0xFF51AFD7ED558CCDull;
    return uint32_t(h >> 32) ^ uint32_t(h);
}

// The hash of a name of at most 16 bytes from its two words.
uint32_t MixWords(uint64_t head, uint64_t tail, size_t n) {
    uint64_t h = (head ^ n) * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ tail) * 0xFF51AFD7ED558CCDull;
    return uint32_t(h >> 32) ^ uint32_t(h);
}

// Equal bytes, for texts of one length (at least 1).
bool SameBytes(const char *a, const char *b, size_t n) {
    while (n > 8) {
        if (Load8(a) != Load8(b)) return false;
        a += 8;
        b += 8;
        n -= 8;
    }
    return ShortWord(a, n) == ShortWord(b, n);
}

} // namespace

namespace {

// The names met by the arenas of this thread, held: the next tree of the
// same few names (a rebuild reads thousands of configurations of one
// vocabulary) finds each here by its hash, without the pool's lock, its
// hash and its chain. One slot per hash's low bits, the last name put
// there kept; short names only. The references go when the thread ends
// (a pool that is gone by then is left alone by the pooled string).
struct RecentName {
    uint32_t hash = 0;
    Vok::PString name;
};
constexpr size_t kRecentNames = 512;
constexpr uint32_t kRecentLongest = 48;
// The thread's kept things, and whether they went already (the thread
// ends): a flag without a destructor stays readable after them.
thread_local bool t_keptGone = false;
struct Kept {
    std::unique_ptr<RecentName[]> names;
    std::vector<TagArena::NameSlot, ReaderAllocator<TagArena::NameSlot>> table;
    ~Kept() { t_keptGone = true; }
};
thread_local Kept t_kept;

} // namespace

struct alignas(16) TagArena::Slab {
    std::atomic<int64_t> live;
    TagArena *arena;
    bool chunk; // a chunk of the kernel's arena, not a heap block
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
    // A small table is kept by the thread for its next arena (a rebuild
    // reads thousands of small trees, each made its table anew).
    if (table_.size() <= kKeptTable && !t_keptGone) {
        std::fill(table_.begin(), table_.end(), NameSlot{});
        t_kept.table.swap(table_);
    }
    decltype(table_)().swap(table_);
    // The names stay as long as the tree: a list much larger than they are
    // is cut to size, a few spare places are not worth a new block.
    if (names_.capacity() > names_.size() + 16) names_.shrink_to_fit();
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
    nextSlab_ = std::min(nextSlab_ * 2, kChunkSlab);
    if (size < sizeof(Slab) + need) size = sizeof(Slab) + need;
    const bool chunk = size > kSlabMax;
    void *p = nullptr;
    if (chunk) {
        size = kChunkSlab; // need is at most kMaxBlock and a header
        try {
            p = Vok::AllocArena::TakeChunk();
        } catch (const std::bad_alloc &) {
            return false;
        }
    } else {
        p = std::malloc(size);
    }
    if (!p) return false;
    auto *slab = ::new (p) Slab{{kSlabBias}, this, chunk};
    refs_.fetch_add(1, std::memory_order_relaxed);
    slab_ = slab;
    next_ = static_cast<char *>(p) + sizeof(Slab);
    limit_ = static_cast<char *>(p) + size;
    return true;
}

void TagArena::FreeSlab(Slab *slab) {
    TagArena *arena = slab->arena;
    const bool chunk = slab->chunk;
    slab->~Slab();
    if (chunk) Vok::AllocArena::GiveChunk(slab);
    else std::free(slab);
    arena->Release();
}

void *TagArena::New(size_t size) {
    if (!open_ || size > kMaxBlock) return nullptr;
    const size_t need = kHeader + ((size + kGrain - 1) & ~(kGrain - 1));
    if (size_t(limit_ - next_) < need && !NewSlab(need)) return nullptr;
    auto *header = reinterpret_cast<BlockHeader *>(next_);
    const size_t offset = size_t(next_ - reinterpret_cast<char *>(slab_)) / kGrain;
    *header = BlockHeader{uint16_t(offset), uint16_t(size), kBlockWord};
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
    auto *slab = reinterpret_cast<Slab *>(const_cast<char *>(reinterpret_cast<const char *>(header)) -
                                          size_t(header->offset) * kGrain);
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
    if (table_.empty()) {
        names_.reserve(16);
        if (!t_keptGone && !t_kept.table.empty()) {
            table_.swap(t_kept.table); // cleared when it was put aside
            return;
        }
    }
    decltype(table_) grown(table_.empty() ? 64 : table_.size() * 2, NameSlot{});
    const size_t mask = grown.size() - 1;
    for (const NameSlot &s : table_) {
        if (!s.place) continue;
        size_t i = s.hash & mask;
        while (grown[i].place) i = (i + 1) & mask;
        grown[i] = s;
    }
    table_.swap(grown);
}


Vok::PStringCache::Node *TagArena::Name(const char *bytes, uint32_t length) {
    if (!bytes || length == 0) return nullptr;
    if ((names_.size() + 1) * 2 > table_.size()) GrowTable();
    uint32_t hash;
    if (length > 16) {
        hash = NameHash(bytes, length);
    } else {
        // The first and last (up to) eight bytes are the whole of most names.
        const uint64_t head = length > 8 ? Load8(bytes) : ShortWord(bytes, length);
        const uint64_t tail = length > 8 ? Load8(bytes + length - 8) : 0;
        hash = MixWords(head, tail, length);
    }
    const size_t mask = table_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        NameSlot &slot = table_[i];
        if (!slot.place) {
            Vok::PString name;
            RecentName *recent = nullptr;
            if (length <= kRecentLongest && !t_keptGone) {
                std::unique_ptr<RecentName[]> &names = t_kept.names;
                if (!names) names.reset(new RecentName[kRecentNames]);
                recent = &names[hash & (kRecentNames - 1)];
                const Vok::PStringCache::Node *known = recent->name.GetNode();
                if (known && recent->hash == hash && known->length == length &&
                    SameBytes(known->Text(), bytes, length))
                    name = recent->name;
            }
            if (!name.GetNode()) {
                name = Vok::PString(bytes, int(length));
                if (recent && name.GetNode()) *recent = RecentName{hash, name};
            }
            Vok::PStringCache::Node *node = name.GetNode();
            if (!node) return nullptr; // no pool any more (exit)
            names_.push_back(std::move(name));
            slot = NameSlot{hash, uint32_t(names_.size())};
            return node;
        }
        if (slot.hash != hash) continue;
        Vok::PStringCache::Node *node = names_[slot.place - 1].GetNode();
        if (node->length == length && SameBytes(node->Text(), bytes, length)) return node;
    }
}
