#include "contentdata/TagContainer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

// A name's hash in the name index: the upper half of a multiplicative
// hash of its node. Its top bits are the name's first slot in a table of
// any power-of-two size up to 2^32.
uint32_t NameHash(const Vok::PStringCache::Node *node) {
    return uint32_t((uint64_t(reinterpret_cast<uintptr_t>(node)) * 0x9E3779B97F4A7C15ull) >> 32);
}
size_t HomeSlot(uint32_t hash, unsigned shift) {
    return size_t(hash >> shift);
}

// Chunks waiting to be released by the outermost container destructor of
// this thread; null while no container is being destroyed here. A plain
// pointer to a vector on that destructor's stack, so nothing here has to be
// destroyed at thread or process exit.
thread_local std::vector<ACSChunk *> *t_pendingRelease = nullptr;
constexpr size_t kReleaseLookahead = 6;
constexpr size_t kKeptReleaseList = 64 * 1024;
// The release list an outermost destructor of this thread used last, kept
// for the next. A tree dropped while the thread ends, after the list went,
// makes a list of its own (the flag has no destructor: it stays readable).
thread_local bool t_releaseListGone = false;
struct ReleaseList {
    std::vector<ACSChunk *> list;
    ~ReleaseList() { t_releaseListGone = true; }
};
thread_local ReleaseList t_releaseList;

// Byte order of two names, unsigned, a prefix first; the null name counts
// as the empty text.
bool NameLess(const Vok::PStringCache::Node *na, const Vok::PStringCache::Node *nb) {
    const size_t la = na ? na->length : 0;
    const size_t lb = nb ? nb->length : 0;
    const size_t common = std::min(la, lb);
    if (common) {
        const int c = std::memcmp(na->Text(), nb->Text(), common);
        if (c != 0) return c < 0;
    }
    return la < lb;
}

} // namespace

ACSChunkRef TDBContainerTag::Create() { return ACSChunkRef::Adopt(new TDBContainerTag); }

ACSChunkRef TDBContainerTag::CreateIn(TagArena *arena) {
    void *block = arena ? arena->New(sizeof(TDBContainerTag)) : nullptr;
    if (!block) return Create();
    return ACSChunkRef::Adopt(::new (block) TDBContainerTag(arena));
}

TDBContainerTag::~TDBContainerTag() {
    if (t_pendingRelease) {
        // An outer destructor of this thread is draining: hand the children
        // to it instead of releasing them here (which could recurse).
        for (TagEntry &e : entries_)
            if (ACSChunk *c = e.chunk.Detach()) t_pendingRelease->push_back(c);
        return;
    }
    // Released last in, first out, so the list holds this container's
    // children and the children of the containers on one path below it;
    // the headroom keeps it from growing in most trees. The entries' own
    // block goes first, while few small blocks have been freed: freeing a
    // large block after many small ones makes the C library sort its free
    // lists, which costs more than the whole release.
    // The list is the thread's, kept from tree to tree (a rebuild drops
    // thousands of small trees, each made a block of it anew); a list grown
    // large by a deep tree is given back.
    std::vector<ACSChunk *> pending;
    const bool kept = !t_releaseListGone;
    if (kept) pending.swap(t_releaseList.list);
    pending.clear();
    pending.reserve(entries_.size() + 1024);
    for (TagEntry &e : entries_)
        if (ACSChunk *c = e.chunk.Detach()) pending.push_back(c);
    EntryList().swap(entries_);
    t_pendingRelease = &pending;
    const bool batch = TagArena::BeginDropBatch();
    while (!pending.empty()) {
        ACSChunk *c = pending.back();
        pending.pop_back();
        // Each release first reads the chunk's count, seldom still in the
        // cache when a large tree goes: the chunks a few steps on are
        // fetched meanwhile.
        if (pending.size() >= kReleaseLookahead) __builtin_prefetch(pending[pending.size() - kReleaseLookahead], 1);
        c->Release();
    }
    if (batch) TagArena::EndDropBatch();
    t_pendingRelease = nullptr;
    if (kept && !t_releaseListGone && pending.capacity() <= kKeptReleaseList) pending.swap(t_releaseList.list);
}

size_t TDBContainerTag::SlotOf(const Vok::PStringCache::Node *node, uint32_t hash) const {
    const std::vector<IndexSlot> &slots = index_->slots;
    const size_t mask = slots.size() - 1;
    size_t i = HomeSlot(hash, index_->shift);
    while (slots[i].first != kNoSlot && entries_[slots[i].first].Node() != node) i = (i + 1) & mask;
    return i;
}

void TDBContainerTag::IndexAdd(const Vok::PStringCache::Node *node, uint32_t position) {
    if ((index_->used + 1) * 2 > index_->slots.size()) {
        // Twice the size, the names placed again by their hashes (distinct
        // names: each goes to the first free slot of its run).
        std::vector<IndexSlot> old(index_->slots.size() ? index_->slots.size() * 2 : 2 * kIndexThreshold, IndexSlot{});
        old.swap(index_->slots);
        index_->shift = 32 - unsigned(std::countr_zero(index_->slots.size()));
        const size_t mask = index_->slots.size() - 1;
        for (const IndexSlot &s : old) {
            if (s.first == kNoSlot) continue;
            size_t i = HomeSlot(NameHash(entries_[s.first].Node()), index_->shift);
            while (index_->slots[i].first != kNoSlot) i = (i + 1) & mask;
            index_->slots[i] = s;
        }
    }
    const uint32_t hash = NameHash(node);
    IndexSlot &slot = index_->slots[SlotOf(node, hash)];
    if (slot.first != kNoSlot) return; // an earlier child has that name
    slot = IndexSlot{position};
    ++index_->used;
}

void TDBContainerTag::RebuildIndex() {
    // The table stays as large as it was (at least half empty once it holds
    // these entries); each name goes in at its first position.
    if (!index_) index_ = std::make_unique<NameIndex>();
    size_t size = index_->slots.empty() ? 2 * kIndexThreshold : index_->slots.size();
    while (entries_.size() * 2 > size) size *= 2;
    if (index_->slots.size() != size) {
        std::vector<IndexSlot>(size, IndexSlot{}).swap(index_->slots);
        index_->shift = 32 - unsigned(std::countr_zero(size));
    } else {
        std::fill(index_->slots.begin(), index_->slots.end(), IndexSlot{});
    }
    index_->used = 0;
    for (size_t i = 0; i < entries_.size(); ++i) IndexAdd(entries_[i].Node(), uint32_t(i));
}

int64_t TDBContainerTag::FirstIndexOf(const Vok::PStringCache::Node *name) const {
    if (index_) {
        const uint32_t first = index_->slots[SlotOf(name, NameHash(name))].first;
        return first == kNoSlot ? -1 : int64_t(first);
    }
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].Node() == name) return int64_t(i);
    return -1;
}

void TDBContainerTag::IndexEraseSlot(size_t slot) {
    // Backward shift: later slots of the same probe run move up, so that no
    // search stops early at the hole.
    const size_t mask = index_->slots.size() - 1;
    size_t hole = slot;
    for (size_t i = (hole + 1) & mask; index_->slots[i].first != kNoSlot; i = (i + 1) & mask) {
        const size_t home = HomeSlot(NameHash(entries_[index_->slots[i].first].Node()), index_->shift);
        // Movable when its home is not inside (hole, i], cyclically.
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            index_->slots[hole] = index_->slots[i];
            hole = i;
        }
    }
    index_->slots[hole] = IndexSlot{};
    --index_->used;
}

void TDBContainerTag::EraseAt(size_t index) {
    // Every first position behind the removed entry moves down by one; when
    // the removed entry was the first of its name, the next child of that
    // name (if any) becomes the first. The slots are found while the
    // entries are as the slots say, and changed once the entry is gone.
    std::vector<std::pair<size_t, uint32_t>> moves;
    size_t goneSlot = 0;
    bool goneIsFirst = false;
    if (index_) {
        const Vok::PStringCache::Node *gone = entries_[index].Node();
        goneSlot = SlotOf(gone, NameHash(gone));
        goneIsFirst = index_->slots[goneSlot].first == uint32_t(index);
        moves.reserve(entries_.size() - index - 1);
        for (size_t j = index + 1; j < entries_.size(); ++j) {
            const Vok::PStringCache::Node *node = entries_[j].Node();
            if (goneIsFirst && node == gone) {
                moves.emplace_back(goneSlot, uint32_t(j - 1));
                goneIsFirst = false;
                continue;
            }
            const size_t slot = SlotOf(node, NameHash(node));
            if (index_->slots[slot].first == uint32_t(j)) moves.emplace_back(slot, uint32_t(j - 1));
        }
    }
    // The chunk is released after the entry has left the list, so that a
    // destructor running from that release sees a consistent container.
    ACSChunkRef dropped = std::move(entries_[index].chunk);
    entries_.erase(entries_.begin() + std::ptrdiff_t(index));
    for (const auto &[slot, first] : moves) index_->slots[slot].first = first;
    if (goneIsFirst) IndexEraseSlot(goneSlot);
}

ACSChunkRef TDBContainerTag::GetChild(const Vok::PString &name) {
    const int64_t i = FirstIndexOf(name.GetNode());
    return i < 0 ? GetNullChunk() : entries_[size_t(i)].chunk;
}

ACSChunkRef TDBContainerTag::FindChild(const Vok::PString &name) { return GetChild(name); }

bool TDBContainerTag::LendChild(const Vok::PString &name, ACSChunk *&child) {
    const int64_t i = FirstIndexOf(name.GetNode());
    child = i < 0 ? nullptr : entries_[size_t(i)].chunk.GetPointer();
    return true;
}

int32_t TDBContainerTag::ChildCount() { return int32_t(std::min<size_t>(entries_.size(), INT32_MAX)); }

Vok::PString TDBContainerTag::ChildName(int32_t index) {
    const auto i = uint32_t(index);
    return i < entries_.size() ? entries_[i].Name() : Vok::PString();
}

ACSChunkRef TDBContainerTag::ChildAt(int32_t index) {
    const auto i = uint32_t(index);
    return i < entries_.size() ? entries_[i].chunk : GetNullChunk();
}

void TDBContainerTag::SortChildren() {
    if (entries_.size() <= 1) return;
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const TagEntry &a, const TagEntry &b) { return NameLess(a.Node(), b.Node()); });
    if (index_) RebuildIndex();
}

void TDBContainerTag::SwapChildren(ACSChunkRef a, ACSChunkRef b) {
    int64_t ia = -1, ib = -1;
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].chunk == a) ia = int64_t(i);
        if (entries_[i].chunk == b) ib = int64_t(i);
    }
    if (ia < 0 || ib < 0 || ia == ib) return;
    entries_[size_t(ia)].chunk.Swap(entries_[size_t(ib)].chunk);
}

void TDBContainerTag::AddChild(const Vok::PString &name, ACSChunkRef chunk) {
    if (chunk.IsEmpty()) return;
    if (IsSharedNullChunk(chunk.GetPointer())) chunk = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_NONE, {}));
    Append(TagEntry(name, std::move(chunk)));
}

void TDBContainerTag::Append(TagEntry entry) {
    // Room for a block of 13 children at first (most containers are small).
    if (entries_.capacity() == 0) entries_.reserve(13);
    entries_.push_back(std::move(entry));
    if (index_)
        IndexAdd(entries_.back().Node(), uint32_t(entries_.size() - 1));
    else if (entries_.size() >= kIndexThreshold)
        RebuildIndex();
}

void TDBContainerTag::RemoveChild(ACSChunkRef chunk) {
    if (chunk.IsEmpty()) return;
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].chunk == chunk) {
            EraseAt(i);
            return;
        }
}

ACSChunkRef TDBContainerTag::CreateChunk(int32_t type, ACSRawDataRef raw) {
    if (type == ACS_TYPE_CONTAINER) return Create();
    return ACSChunkRef::Adopt(new TDBDataTag(type, std::move(raw)));
}

ACSChunkRef TDBContainerTag::CreateValueChunk(int32_t type, const void *bytes, uint32_t size) {
    if (type == ACS_TYPE_CONTAINER) return Create();
    return TDBDataTag::CreateCopy(type, bytes, size);
}

void TDBContainerTag::ReplaceChild(const Vok::PString &name, ACSChunkRef chunk) {
    const int64_t i = FirstIndexOf(name.GetNode());
    if (i >= 0) EraseAt(size_t(i));
    AddChild(name, std::move(chunk));
}

void TDBContainerTag::ReplaceChildNamedInArena(Vok::PStringCache::Node *name, ACSChunkRef chunk) {
    if (!entries_.get_allocator().arena) {
        // Not laid out in an arena: the entry takes a reference of its own.
        ReplaceChild(Vok::PString::Share(name), std::move(chunk));
        return;
    }
    if (chunk.IsEmpty()) return;
    if (IsSharedNullChunk(chunk.GetPointer())) chunk = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_NONE, {}));
    const int64_t i = FirstIndexOf(name);
    if (i >= 0) EraseAt(size_t(i));
    Append(TagEntry(name, TagEntry::ArenaName{}, std::move(chunk)));
}

void TDBContainerTag::AppendChildNamedInArena(Vok::PStringCache::Node *name, ACSChunkRef chunk) {
    if (!entries_.get_allocator().arena) {
        AddChild(Vok::PString::Share(name), std::move(chunk));
        return;
    }
    if (chunk.IsEmpty()) return;
    if (IsSharedNullChunk(chunk.GetPointer())) chunk = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_NONE, {}));
    Append(TagEntry(name, TagEntry::ArenaName{}, std::move(chunk)));
}

bool TDBContainerTag::WalkNext(TagChildWalk &walk) {
    TagChildWalkState &s = walk.State();
    if (s.position >= entries_.size()) return false;
    const TagEntry &e = entries_[size_t(s.position++)];
    ACSChunk *c = e.chunk.GetPointer(); // never empty: AddChild adds no empty handle
    const Vok::PStringCache::Node *node = e.Node();
    walk.SetChild(node ? node->Text() : nullptr, node ? node->length : 0, c->Type(), c->Data(), c->DataSize());
    return true;
}

ACSChunkRef TDBContainerTag::WalkChunk(TagChildWalk &walk) {
    const uint64_t i = walk.State().position - 1;
    return i < entries_.size() ? entries_[size_t(i)].chunk : GetNullChunk();
}

ACSRawDataRef TDBContainerTag::WalkValue(TagChildWalk &walk) {
    const uint64_t i = walk.State().position - 1;
    return i < entries_.size() ? entries_[size_t(i)].chunk->BorrowValue() : ACSRawDataRef();
}

Vok::PString TDBContainerTag::WalkName(TagChildWalk &walk) {
    const uint64_t i = walk.State().position - 1;
    return i < entries_.size() ? entries_[size_t(i)].Name() : Vok::PString();
}

// A value tag is 48 bytes with 8-byte pointers (a block of 64).
static_assert(sizeof(void *) != 8 || sizeof(TDBDataTag) <= 48, "a value tag grew");

TDBDataTag::TDBDataTag(int32_t type, const void *bytes, uint32_t size) : type_(type) {
    if (bytes && size) {
        std::memcpy(inline_, bytes, size);
        size_ = size;
    }
}

ACSChunkRef TDBDataTag::CreateCopy(int32_t type, const void *bytes, uint32_t size) {
    return CreateCopyIn(nullptr, type, bytes, size);
}

ACSChunkRef TDBDataTag::CreateCopyIn(TagArena *arena, int32_t type, const void *bytes, uint32_t size) {
    if (TDBSmallDataTag::Fits(type, bytes ? size : 0)) {
        void *block = arena ? arena->New(sizeof(TDBSmallDataTag)) : nullptr;
        if (!block) block = Vok::Alloc::New(sizeof(TDBSmallDataTag));
        return ACSChunkRef::Adopt(::new (block) TDBSmallDataTag(type, bytes, bytes ? size : 0));
    }
    const bool inside = !bytes || size <= kInlineBytes;
    const size_t blockSize = inside ? sizeof(TDBDataTag) : sizeof(TDBDataTag) + size_t(size);
    void *block = arena ? arena->New(blockSize) : nullptr;
    if (!block) block = Vok::Alloc::New(blockSize);
    if (inside) return ACSChunkRef::Adopt(::new (block) TDBDataTag(type, bytes, size));
    // The bytes right behind the tag, in the same block; never changed.
    auto *tag = ::new (block) TDBDataTag(type, nullptr, 0);
    auto *tail = static_cast<uint8_t *>(block) + sizeof(TDBDataTag);
    std::memcpy(tail, bytes, size);
    tag->size_ = size;
    return ACSChunkRef::Adopt(tag);
}

void TDBDataTag::SetValue(int32_t type, ACSRawDataRef raw) {
    type_ = type;
    raw_ = std::move(raw);
    size_ = raw_ ? raw_->Size() : 0;
}

ACSRawDataRef TDBDataTag::BorrowValue() {
    if (raw_ || !size_) return raw_;
    return ACSRawDataCore::View(Bytes(), size_, ReferenceKeeper::Share(this));
}

// --- Small value tags ---

static_assert(sizeof(void *) != 8 || sizeof(TDBSmallDataTag) <= 32, "a small value tag grew");

namespace {

// The values SetValue gave small tags, by tag.
struct ReplacedValue {
    int32_t type;
    ACSRawDataRef raw;
};
struct ReplacedValues {
    std::mutex mutex;
    std::unordered_map<const void *, ReplacedValue> values;
};
ReplacedValues &Replaced() {
    static ReplacedValues *table = new ReplacedValues; // used by tags dropped at exit too
    return *table;
}

} // namespace

TDBSmallDataTag::TDBSmallDataTag(int32_t type, const void *bytes, uint32_t size)
    : type_(int16_t(type)), size_(uint8_t(size)) {
    if (size) std::memcpy(inline_, bytes, size);
}

TDBSmallDataTag::~TDBSmallDataTag() {
    if (!replaced_) return;
    ReplacedValues &table = Replaced();
    ACSRawDataRef gone; // released outside the lock
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.values.find(this);
    if (it == table.values.end()) return;
    gone = std::move(it->second.raw);
    table.values.erase(it);
}

const void *TDBSmallDataTag::ReplacedData() const {
    ReplacedValues &table = Replaced();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.values.find(this);
    return it != table.values.end() && it->second.raw ? it->second.raw->Data() : nullptr;
}

uint32_t TDBSmallDataTag::ReplacedSize() const {
    ReplacedValues &table = Replaced();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.values.find(this);
    return it != table.values.end() && it->second.raw ? it->second.raw->Size() : 0;
}

int32_t TDBSmallDataTag::ReplacedType() const {
    ReplacedValues &table = Replaced();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.values.find(this);
    return it != table.values.end() ? it->second.type : int32_t(ACS_TYPE_NONE);
}

void TDBSmallDataTag::SetValue(int32_t type, ACSRawDataRef raw) {
    ReplacedValues &table = Replaced();
    ACSRawDataRef old; // released outside the lock
    std::lock_guard<std::mutex> lock(table.mutex);
    ReplacedValue &value = table.values[this];
    old = std::exchange(value.raw, std::move(raw));
    value.type = type;
    replaced_ = true;
}

ACSRawDataRef TDBSmallDataTag::BorrowValue() {
    if (replaced_) {
        ReplacedValues &table = Replaced();
        std::lock_guard<std::mutex> lock(table.mutex);
        const auto it = table.values.find(this);
        return it != table.values.end() ? it->second.raw : ACSRawDataRef();
    }
    if (!size_) return ACSRawDataRef();
    return ACSRawDataCore::View(inline_, size_, ReferenceKeeper::Share(this));
}
