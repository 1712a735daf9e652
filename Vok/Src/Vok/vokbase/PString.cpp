#include "vokbase/PString.h"

#include "vokbase/Alloc.h"
#include "vokbase/BulkMemory.h"
#include "vokbase/Format.h"
#include "vokbase/Kernel.h"
#include "vokbase/VokString.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string_view>

namespace Vok {

namespace {

// Longest text a node holds; its block size still fits 32 bits.
constexpr size_t kMaxLength = 0x7FFFFF00;

// Head arrays of a grown table. It is read at random places, one per
// lookup; a large one is aligned to a huge page and advised as such where
// the system offers them, which spares most of the address-translation
// misses. It stays an ordinary heap block (not a private mapping), so leak
// checkers that scan the heap still see the nodes it holds.
PStringCache::Node **NewHeads(size_t count) {
    const size_t bytes = count * sizeof(PStringCache::Node *);
    if (bytes < HugePages::kSize)
        return new (std::nothrow) PStringCache::Node *[count]();
    const size_t rounded = HugePages::Round(bytes);
    void *p = std::aligned_alloc(HugePages::kSize, rounded);
    if (!p)
        return nullptr;
    HugePages::Advise(p, rounded);
    std::memset(p, 0, bytes); // every chain empty
    return static_cast<PStringCache::Node **>(p);
}

void FreeHeads(PStringCache::Node **heads, size_t count) {
    const size_t bytes = count * sizeof(PStringCache::Node *);
    if (bytes < HugePages::kSize)
        delete[] heads;
    else
        std::free(heads);
}

// Puts node at the head of the chain b.
void PushHead(PStringCache::Bucket &b, PStringCache::Node *node) {
    node->next = b.head;
    if (!b.head) b.tail = node;
    b.head = node;
    ++b.count;
}

} // namespace

struct PStringCache::Guard {
    explicit Guard(PStringCache &c) : cache(c) { cache.Lock(); }
    ~Guard() { cache.Unlock(); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    PStringCache &cache;
};

PStringCache::PStringCache() : lock_("PStringCache"), buckets_(new Bucket[kBucketCount]()) {}

PStringCache::~PStringCache() {
    for (uint32_t b = 0; b < bucketCount_; ++b) {
        Node *n = Head(b);
        while (n) {
            Node *next = n->next;
            FreeNode(n);
            n = next;
        }
    }
    delete[] buckets_;
    if (heads_) FreeHeads(heads_, bucketCount_);
}

void PStringCache::Lock() { lock_.Lock(); }
void PStringCache::Unlock() { lock_.Unlock(); }

uint32_t PStringCache::Hash(const char *text, size_t length) {
    uint32_t h = 0;
    for (size_t i = length > 16 ? length - 16 : 0; i < length; ++i)
        h = uint32_t(static_cast<unsigned char>(text[i])) ^ (h * 8u);
    return h;
}

uint32_t PStringCache::BucketOf(const char *text) { return text ? BucketOf(text, std::strlen(text)) : 0; }

uint32_t PStringCache::WideHash(const char *text, size_t length) {
    // Eight bytes at a time, each step a multiply and a shift; the rest in
    // one last word; then a full mix, so that the low bits that pick the
    // bucket depend on every byte.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, text + i, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    uint64_t w = 0;
    std::memcpy(&w, text + i, length - i);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
    return uint32_t(h);
}

static_assert(offsetof(PStringCache::Node, refs) + sizeof(uint32_t) == PStringCache::kNodeHeaderSize,
              "a node's text starts right after its reference count");

PStringCache::Node *PStringCache::NewNode(size_t length) {
    if (length > kMaxLength) throw std::length_error("Vok::PStringCache: text too long");
    const size_t size = BlockSize(length);
    // A node needs 8-byte alignment only: its block takes the allocator's
    // one-word header (a node of 32 bytes is a cell of 40, not 48).
    void *p = Alloc::NewPacked(size);
    Node *n = new (p) Node{nullptr, 0, uint32_t(size - kNodeHeaderSize), 0};
    n->Text()[0] = 0;
    return n;
}

void PStringCache::FreeNode(Node *node) {
    node->~Node();
    Alloc::Delete(node);
}

void PStringCache::LinkAtHead(Node *node, uint32_t bucket) {
    if (wide_) {
        node->next = heads_[bucket];
        heads_[bucket] = node;
    } else {
        PushHead(buckets_[bucket], node);
    }
    ++nodes_;
}

void PStringCache::Unlink(Node *node, uint32_t bucket, Node *before) {
    (before ? before->next : HeadLink(bucket)) = node->next;
    if (!wide_) {
        Bucket &b = buckets_[bucket];
        if (b.tail == node) b.tail = before;
        --b.count;
    }
    node->next = nullptr;
    --nodes_;
}

PStringCache::Node *PStringCache::Before(const Node *node, uint32_t bucket) const {
    Node *before = nullptr;
    for (Node *n = Head(bucket); n && n != node; n = n->next) before = n;
    return before;
}

void PStringCache::GrowIfFull(uint32_t bucket) {
    const uint64_t load = wide_ ? kWideGrowLoad : kGrowLoad;
    // Texts that differ only before their last 16 bytes share one bucket of
    // the table as made, however many buckets it has: a long chain there
    // moves the table to the whole-text hash early.
    const bool longChain = !wide_ && buckets_[bucket].count > kLongChain;
    if (nodes_ <= load * bucketCount_ && !longChain)
        return;
    // A grown table doubles: it holds one to two nodes per bucket, never
    // fewer than half a node (a quarter of a table's memory per node).
    uint64_t count = kFirstWideCount;
    while (count * kWideGrowLoad < uint64_t(nodes_))
        count <<= 1;
    if (count > (uint64_t(1) << 31))
        return; // as large as the bucket indexes go; chains grow instead
    Node **grown = NewHeads(size_t(count));
    if (!grown)
        return; // stay with the table there is
    // Every chain is turned round, then walked from its old tail, each node
    // put at the head of its new chain, so nodes that meet again keep their
    // order.
    const uint32_t mask = uint32_t(count - 1);
    for (uint32_t b = 0; b < bucketCount_; ++b) {
        Node *reversed = nullptr;
        for (Node *n = Head(b); n;) {
            Node *next = n->next;
            n->next = reversed;
            reversed = n;
            n = next;
        }
        for (Node *n = reversed; n;) {
            Node *next = n->next;
            Node *&head = grown[WideHash(n->Text(), n->length) & mask];
            n->next = head;
            head = n;
            n = next;
        }
    }
    if (wide_) {
        FreeHeads(heads_, bucketCount_);
    } else {
        delete[] buckets_;
        buckets_ = nullptr;
    }
    heads_ = grown;
    bucketCount_ = uint32_t(count);
    wide_ = true;
    // The cursor keeps its index: it lies inside the larger table and the
    // sweep goes on from there.
}

PStringCache::Node *PStringCache::LookupLocked(const char *text, size_t length, uint32_t bucket, Node **before) {
    *before = nullptr;
    for (Node *n = Head(bucket); n; n = n->next) {
        if (n->length == length && std::memcmp(n->Text(), text, length) == 0) return n;
        ++stats_.probes;
        *before = n;
    }
    return nullptr;
}

PStringCache::Node *PStringCache::PoolLocked(const char *text, size_t length, Node *work) {
    const uint32_t bucket = BucketIndex(text, length);
    Node *before;
    Node *n = LookupLocked(text, length, bucket, &before);
    if (n) {
        if (before) {
            Unlink(n, bucket, before);
            LinkAtHead(n, bucket);
        }
        ++stats_.hits;
        n->refs.fetch_add(1, std::memory_order_relaxed);
        if (work) FreeNode(work); // (text lies in it)
        return n;
    }
    if (work) {
        n = work;
    } else {
        n = NewNode(length);
        std::memcpy(n->Text(), text, length);
        n->Text()[length] = 0;
        n->length = uint32_t(length);
    }
    n->refs = 1;
    LinkAtHead(n, bucket);
    ++stats_.inserts;
    GrowIfFull(bucket);
    return n;
}

PStringCache::Node *PStringCache::CreateLocked(const char *text, size_t length) {
    return PoolLocked(text, length, nullptr);
}

PStringCache::Node *PStringCache::Create(const char *text, int length) {
    if (!text) return nullptr;
    const size_t n = length < 0 ? std::strlen(text) : size_t(length);
    Guard guard(*this);
    return CreateLocked(text, n);
}

PStringCache::Node *PStringCache::Create(const char *text) { return Create(text, -1); }

PStringCache::Node *PStringCache::CreateN(const char *text, int n) {
    if (!text) return nullptr;
    const size_t length = n < 0 ? std::strlen(text) : strnlen(text, size_t(n));
    Guard guard(*this);
    return CreateLocked(text, length);
}

void PStringCache::ReleaseLocked(Node *node) {
    // Also used without the lock (Destroy): one atomic step on the count;
    // the node is not touched after it.
    uint32_t refs = node->refs.load(std::memory_order_relaxed);
    do {
        if (refs == 0) return; // not held: nothing to drop
    } while (!node->refs.compare_exchange_weak(refs, refs - 1, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
}

void PStringCache::Destroy(Node *node) {
    if (!node) return;
    ReleaseLocked(node);
}

void PStringCache::AddReference(Node *node) {
    if (!node) return;
    // A held node (count above 0) takes one more reference without the lock.
    uint32_t refs = node->refs.load(std::memory_order_relaxed);
    while (refs != 0) {
        if (node->refs.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed)) return;
    }
    // Only cached: raised under the lock, where the sweep cannot free it.
    Guard guard(*this);
    node->refs.fetch_add(1, std::memory_order_relaxed);
}

void PStringCache::AddReferences(Node *node, uint32_t n) {
    if (!node || n == 0) return;
    uint32_t refs = node->refs.load(std::memory_order_relaxed);
    while (refs != 0) {
        if (node->refs.compare_exchange_weak(refs, refs + n, std::memory_order_relaxed)) return;
    }
    Guard guard(*this);
    node->refs.fetch_add(n, std::memory_order_relaxed);
}

void PStringCache::DropReferences(Node *node, uint32_t n) {
    if (!node || n == 0) return;
    uint32_t refs = node->refs.load(std::memory_order_relaxed);
    do {
        if (refs == 0) return;
    } while (!node->refs.compare_exchange_weak(refs, refs > n ? refs - n : 0, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
}

void PStringCache::CollectGarbage() {
    Guard guard(*this);
    cursor_ = (cursor_ + 1) % bucketCount_;
    Node *before = nullptr;
    for (Node *n = Head(cursor_); n;) {
        Node *next = n->next;
        if (n->refs == 0) {
            Unlink(n, cursor_, before);
            FreeNode(n);
        } else {
            before = n;
        }
        n = next;
    }
}

PStringCache::Node *PStringCache::TakeForEdit(Node *node, size_t newLength) {
    // The capacity counts the NUL, so editing in place needs capacity above
    // the new length.
    if (node->refs > 1 || node->capacity <= newLength) {
        Node *w = NewNode(newLength > node->length ? newLength : node->length);
        std::memcpy(w->Text(), node->Text(), size_t(node->length) + 1);
        w->length = node->length;
        w->refs = 1;
        ReleaseLocked(node);
        return w;
    }
    // Held only by the caller and large enough: take it out of its bucket
    // and of the counters, and edit it in place.
    const uint32_t bucket = BucketIndex(node->Text(), node->length);
    Unlink(node, bucket, Before(node, bucket));
    return node;
}

PStringCache::Node *PStringCache::Intern(Node *work) { return PoolLocked(work->Text(), work->length, work); }

PStringCache::Node *PStringCache::InsertBytes(Node *node, const char *text, size_t length, size_t pos) {
    // Under the lock.
    const char *begin = node->Text();
    const bool inside = std::less_equal<const char *>()(begin, text) &&
                        std::less<const char *>()(text, begin + node->capacity);
    const size_t newLength = size_t(node->length) + length;
    if (newLength > kMaxLength) throw std::length_error("Vok::PStringCache: text too long");
    Node *w;
    if (inside) {
        // The text lies in the node itself: edit a copy so that it stays put.
        // The old node is not freed while the lock is held.
        w = NewNode(newLength);
        std::memcpy(w->Text(), node->Text(), size_t(node->length) + 1);
        w->length = node->length;
        w->refs = 1;
        ReleaseLocked(node);
    } else {
        w = TakeForEdit(node, newLength);
    }
    char *t = w->Text();
    std::memmove(t + pos + length, t + pos, size_t(w->length) - pos + 1);
    std::memcpy(t + pos, text, length);
    w->length = uint32_t(newLength);
    return Intern(w);
}

PStringCache::Node *PStringCache::Ins(Node *node, const char *text, int pos) {
    if (!node) return Create(text);
    if (!text || !*text || pos < 0 || uint32_t(pos) > node->length) return node;
    Guard guard(*this);
    return InsertBytes(node, text, std::strlen(text), size_t(pos));
}

PStringCache::Node *PStringCache::Append(Node *node, const char *text, size_t length) {
    if (!text || length == 0) return node;
    if (length > kMaxLength) throw std::length_error("Vok::PStringCache: text too long");
    Guard guard(*this);
    if (!node) return CreateLocked(text, length);
    return InsertBytes(node, text, length, node->length);
}

PStringCache::Node *PStringCache::Del(Node *node, int pos, int count) {
    if (!node || count <= 0 || pos < 0 || uint32_t(pos) >= node->length) return node;
    Guard guard(*this);
    const size_t length = node->length;
    const bool cut = uint64_t(pos) + uint64_t(count) >= length;
    const size_t newLength = cut ? size_t(pos) : length - size_t(count);
    Node *w = TakeForEdit(node, newLength);
    char *t = w->Text();
    if (!cut) std::memmove(t + pos, t + pos + count, length - size_t(pos) - size_t(count));
    t[newLength] = 0;
    w->length = uint32_t(newLength);
    return Intern(w);
}

PStringCache::Node *PStringCache::MapCase(Node *node, CaseMap map) {
    if (!node || node->length == 0) return node;
    auto convert = [map](char c) { return map == CaseMap::Lower ? AsciiToLower(c) : AsciiToUpper(c); };
    const char *text = node->Text();
    size_t first = 0;
    while (first < node->length && convert(text[first]) == text[first]) ++first;
    if (first == node->length) return node; // already in that case
    Guard guard(*this);
    Node *w = TakeForEdit(node, node->length);
    char *t = w->Text();
    for (size_t i = first; i < w->length; ++i) t[i] = convert(t[i]);
    return Intern(w);
}

PStringCache::Node *PStringCache::ToLower(Node *node) { return MapCase(node, CaseMap::Lower); }
PStringCache::Node *PStringCache::ToUpper(Node *node) { return MapCase(node, CaseMap::Upper); }

int PStringCache::Find(const Node *node, const char *text, int start) {
    if (!node || !text) return -1;
    if (start < 0) start = 0;
    if (uint32_t(start) > node->length) return -1;
    const size_t at = std::string_view(node->Text(), node->length).find(std::string_view(text), size_t(start));
    return at == std::string_view::npos ? -1 : int(at);
}

int PStringCache::Find(const Node *node, char ch, int start) {
    if (!node) return -1;
    if (start < 0) start = 0;
    if (uint32_t(start) >= node->length) return -1;
    const void *hit = std::memchr(node->Text() + start, ch, node->length - uint32_t(start));
    return hit ? int(static_cast<const char *>(hit) - node->Text()) : -1;
}

int PStringCache::CopyText(const Node *node, char *buffer, int size) {
    if (!buffer || size < 1) return 0;
    if (!node || size < 2) {
        buffer[0] = 0;
        return 0;
    }
    size_t n = node->length;
    if (size_t(size - 1) < n) n = size_t(size - 1);
    std::memcpy(buffer, node->Text(), n);
    buffer[n] = 0;
    return int(n);
}

PStringCache::Stats PStringCache::GetStats() {
    Guard guard(*this);
    // The two counts that follow references are taken from the nodes, so
    // that copying and dropping a handle changes one count only.
    Stats stats = stats_;
    stats.liveNodes = 0;
    stats.references = 0;
    for (uint32_t b = 0; b < bucketCount_; ++b)
        for (const Node *n = Head(b); n; n = n->next) {
            const uint32_t refs = n->refs.load(std::memory_order_relaxed);
            stats.liveNodes += refs > 0 ? 1 : 0;
            stats.references += refs;
        }
    return stats;
}

uint32_t PStringCache::Cursor() {
    Guard guard(*this);
    return cursor_;
}

uint32_t PStringCache::BucketCount() {
    Guard guard(*this);
    return bucketCount_;
}

PStringCache::Bucket PStringCache::BucketInfo(uint32_t bucket) {
    Guard guard(*this);
    if (bucket >= bucketCount_) return Bucket{nullptr, nullptr, 0};
    if (!wide_) return buckets_[bucket];
    Bucket b{heads_[bucket], nullptr, 0};
    for (Node *n = b.head; n; n = n->next) {
        b.tail = n;
        ++b.count;
    }
    return b;
}

// ---------------------------------------------------------------------------

PStringCache *PString::cache = nullptr;

PStringCache *PString::EnsureCache() {
    KernelOnceInit();
    return cache;
}

PString::PString(const char *text) : node_(nullptr) {
    if (!text) return;
    if (PStringCache *c = EnsureCache()) node_ = c->Create(text);
}

PString::PString(const char *text, int n) : node_(nullptr) {
    if (!text) return;
    if (PStringCache *c = EnsureCache()) node_ = c->CreateN(text, n);
}

PString::PString(const PString &other) : node_(nullptr) {
    // A null node copies without the lock.
    if (other.node_ && cache) {
        cache->AddReference(other.node_);
        node_ = other.node_;
    }
}

PString PString::Share(PStringCache::Node *node) {
    PString shared;
    if (node && cache) {
        cache->AddReference(node);
        shared.node_ = node;
    }
    return shared;
}

PString::~PString() {
    if (node_ && cache) cache->Destroy(node_);
}

void PString::Take(PStringCache::Node *node) {
    PStringCache::Node *old = node_;
    node_ = node;
    if (old && cache) cache->Destroy(old);
}

PString &PString::operator=(const PString &other) {
    PStringCache::Node *node = nullptr;
    if (other.node_ && cache) {
        cache->AddReference(other.node_);
        node = other.node_;
    }
    Take(node);
    return *this;
}

PString &PString::operator=(const char *text) {
    PStringCache::Node *node = nullptr;
    if (text)
        if (PStringCache *c = EnsureCache()) node = c->Create(text);
    Take(node);
    return *this;
}

void PString::Setf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    FormatBuffer text(format, args);
    va_end(args);
    PStringCache::Node *node = nullptr;
    if (text.Length() > 0)
        if (PStringCache *c = EnsureCache()) node = c->Create(text.Text(), int(text.Length()));
    Take(node);
}

int PString::Addf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    FormatBuffer text(format, args);
    va_end(args);
    if (text.Length() == 0) return 0;
    PStringCache *c = EnsureCache();
    if (!c) return 0;
    node_ = c->Append(node_, text.Text(), text.Length());
    return int(text.Length());
}

bool PString::operator<(const PString &other) const {
    if (!other.node_ || node_ == other.node_) return false;
    if (!node_) return true;
    const size_t a = node_->length, b = other.node_->length;
    int c = std::memcmp(node_->Text(), other.node_->Text(), a < b ? a : b);
    return c < 0 || (c == 0 && a < b);
}

int PString::CompareIgnoreCase(const char *text) const {
    if (!node_) return (text && *text) ? -1 : 0;
    if (!text) return node_->length > 0 ? 1 : 0;
    return AsciiCompareIgnoreCase(node_->Text(), text);
}

} // namespace Vok
