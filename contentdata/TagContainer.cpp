#include "contentdata/TagContainer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace {

// The first slot of a name's probe run in a name index of 2^(64 - shift)
// slots.
size_t HomeSlot(const Vok::PStringCache::Node *node, unsigned shift) {
    return size_t((uint64_t(reinterpret_cast<uintptr_t>(node)) * 0x9E3779B97F4A7C15ull) >> shift);
}

// Chunks waiting to be released by the outermost container destructor of
// this thread; null while no container is being destroyed here. A plain
// pointer to a vector on that destructor's stack, so nothing here has to be
// destroyed at thread or process exit.
thread_local std::vector<ACSChunk *> *t_pendingRelease = nullptr;
constexpr size_t kReleaseLookahead = 6;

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
    std::vector<ACSChunk *> pending;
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
}

size_t TDBContainerTag::SlotOf(const Vok::PStringCache::Node *node) const {
    const size_t mask = index_.size() - 1;
    size_t i = HomeSlot(node, indexShift_);
    while (index_[i] != kNoSlot && entries_[index_[i]].Node() != node) i = (i + 1) & mask;
    return i;
}

void TDBContainerTag::IndexAdd(const Vok::PStringCache::Node *node, uint32_t position) {
    if ((indexUsed_ + 1) * 2 > index_.size()) {
        // Twice the size, the names placed again by their first positions.
        std::vector<uint32_t> old(index_.size() ? index_.size() * 2 : 2 * kIndexThreshold, kNoSlot);
        old.swap(index_);
        indexShift_ = 64 - unsigned(std::countr_zero(index_.size()));
        for (const uint32_t first : old)
            if (first != kNoSlot) index_[SlotOf(entries_[first].Node())] = first;
    }
    uint32_t &slot = index_[SlotOf(node)];
    if (slot != kNoSlot) return; // an earlier child has that name
    slot = position;
    ++indexUsed_;
}

void TDBContainerTag::RebuildIndex() {
    // The table stays as large as it was (at least half empty once it holds
    // these entries); each name goes in at its first position.
    size_t size = index_.empty() ? 2 * kIndexThreshold : index_.size();
    while (entries_.size() * 2 > size) size *= 2;
    if (index_.size() != size) {
        std::vector<uint32_t>(size, kNoSlot).swap(index_);
        indexShift_ = 64 - unsigned(std::countr_zero(size));
    } else {
        std::fill(index_.begin(), index_.end(), kNoSlot);
    }
    indexUsed_ = 0;
    for (size_t i = 0; i < entries_.size(); ++i) IndexAdd(entries_[i].Node(), uint32_t(i));
}

int64_t TDBContainerTag::FirstIndexOf(const Vok::PStringCache::Node *name) const {
    if (!index_.empty()) {
        const uint32_t first = index_[SlotOf(name)];
        return first == kNoSlot ? -1 : int64_t(first);
    }
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].Node() == name) return int64_t(i);
    return -1;
}

void TDBContainerTag::IndexEraseSlot(size_t slot) {
    // Backward shift: later slots of the same probe run move up, so that no
    // search stops early at the hole.
    const size_t mask = index_.size() - 1;
    size_t hole = slot;
    for (size_t i = (hole + 1) & mask; index_[i] != kNoSlot; i = (i + 1) & mask) {
        const size_t home = HomeSlot(entries_[index_[i]].Node(), indexShift_);
        // Movable when its home is not inside (hole, i], cyclically.
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            index_[hole] = index_[i];
            hole = i;
        }
    }
    index_[hole] = kNoSlot;
    --indexUsed_;
}

void TDBContainerTag::EraseAt(size_t index) {
    // Every first position behind the removed entry moves down by one; when
    // the removed entry was the first of its name, the next child of that
    // name (if any) becomes the first. The slots are found while the
    // entries are as the slots say, and changed once the entry is gone.
    std::vector<std::pair<size_t, uint32_t>> moves;
    size_t goneSlot = 0;
    bool goneIsFirst = false;
    if (!index_.empty()) {
        const Vok::PStringCache::Node *gone = entries_[index].Node();
        goneSlot = SlotOf(gone);
        goneIsFirst = index_[goneSlot] == uint32_t(index);
        moves.reserve(entries_.size() - index - 1);
        for (size_t j = index + 1; j < entries_.size(); ++j) {
            const Vok::PStringCache::Node *node = entries_[j].Node();
            if (goneIsFirst && node == gone) {
                moves.emplace_back(goneSlot, uint32_t(j - 1));
                goneIsFirst = false;
                continue;
            }
            const size_t slot = SlotOf(node);
            if (index_[slot] == uint32_t(j)) moves.emplace_back(slot, uint32_t(j - 1));
        }
    }
    // The chunk is released after the entry has left the list, so that a
    // destructor running from that release sees a consistent container.
    ACSChunkRef dropped = std::move(entries_[index].chunk);
    entries_.erase(entries_.begin() + std::ptrdiff_t(index));
    for (const auto &[slot, first] : moves) index_[slot] = first;
    if (goneIsFirst) IndexEraseSlot(goneSlot);
}

ACSChunkRef TDBContainerTag::GetChild(const Vok::PString &name) {
    const int64_t i = FirstIndexOf(name.GetNode());
    return i < 0 ? GetNullChunk() : entries_[size_t(i)].chunk;
}

ACSChunkRef TDBContainerTag::FindChild(const Vok::PString &name) { return GetChild(name); }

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
    if (!index_.empty()) RebuildIndex();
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
    if (!index_.empty())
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

TDBDataTag::TDBDataTag(int32_t type, const void *bytes, uint32_t size) : type_(type) {
    if (bytes && size) {
        std::memcpy(inline_, bytes, size);
        data_ = inline_;
        size_ = size;
    }
}

ACSChunkRef TDBDataTag::CreateCopy(int32_t type, const void *bytes, uint32_t size) {
    return CreateCopyIn(nullptr, type, bytes, size);
}

ACSChunkRef TDBDataTag::CreateCopyIn(TagArena *arena, int32_t type, const void *bytes, uint32_t size) {
    const bool inside = !bytes || size <= kInlineBytes;
    const size_t blockSize = inside ? sizeof(TDBDataTag) : sizeof(TDBDataTag) + size_t(size);
    void *block = arena ? arena->New(blockSize) : nullptr;
    if (!block) block = Vok::Alloc::New(blockSize);
    if (inside) return ACSChunkRef::Adopt(::new (block) TDBDataTag(type, bytes, size));
    // The bytes right behind the tag, in the same block; never changed.
    auto *tag = ::new (block) TDBDataTag(type, nullptr, 0);
    auto *tail = static_cast<uint8_t *>(block) + sizeof(TDBDataTag);
    std::memcpy(tail, bytes, size);
    tag->data_ = tail;
    tag->size_ = size;
    return ACSChunkRef::Adopt(tag);
}

void TDBDataTag::SetValue(int32_t type, ACSRawDataRef raw) {
    type_ = type;
    raw_ = std::move(raw);
    data_ = raw_ ? raw_->Data() : nullptr;
    size_ = raw_ ? raw_->Size() : 0;
}

ACSRawDataRef TDBDataTag::BorrowValue() {
    if (raw_ || !data_) return raw_;
    return ACSRawDataCore::View(data_, size_, ReferenceKeeper::Share(this));
}
