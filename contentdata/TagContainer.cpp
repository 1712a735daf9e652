#include "contentdata/TagContainer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Chunks waiting to be released by the outermost container destructor of
// this thread; null while no container is being destroyed here. A plain
// pointer to a vector on that destructor's stack, so nothing here has to be
// destroyed at thread or process exit.
thread_local std::vector<ACSChunk *> *t_pendingRelease = nullptr;

// Byte order of two names, unsigned, a prefix first; the null name counts
// as the empty text.
bool NameLess(const Vok::PString &a, const Vok::PString &b) {
    const Vok::PStringCache::Node *na = a.GetNode();
    const Vok::PStringCache::Node *nb = b.GetNode();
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
    while (!pending.empty()) {
        ACSChunk *c = pending.back();
        pending.pop_back();
        c->Release();
    }
    t_pendingRelease = nullptr;
}

void TDBContainerTag::CountName(const Vok::PString &name, int delta) {
    if (!indexed_) return;
    const auto *key = name.GetNode();
    if (delta > 0) {
        ++nameCounts_[key];
        return;
    }
    auto it = nameCounts_.find(key);
    if (it == nameCounts_.end()) return;
    if (--it->second == 0) nameCounts_.erase(it);
}

int64_t TDBContainerTag::FirstIndexOf(const Vok::PString &name) const {
    if (indexed_ && nameCounts_.find(name.GetNode()) == nameCounts_.end()) return -1;
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].name == name) return int64_t(i);
    return -1;
}

void TDBContainerTag::EraseAt(size_t index) {
    // The chunk is released after the entry has left the list, so that a
    // destructor running from that release sees a consistent container.
    ACSChunkRef dropped = std::move(entries_[index].chunk);
    CountName(entries_[index].name, -1);
    entries_.erase(entries_.begin() + std::ptrdiff_t(index));
}

ACSChunkRef TDBContainerTag::GetChild(const Vok::PString &name) {
    const int64_t i = FirstIndexOf(name);
    return i < 0 ? GetNullChunk() : entries_[size_t(i)].chunk;
}

ACSChunkRef TDBContainerTag::FindChild(const Vok::PString &name) { return GetChild(name); }

int32_t TDBContainerTag::ChildCount() { return int32_t(std::min<size_t>(entries_.size(), INT32_MAX)); }

Vok::PString TDBContainerTag::ChildName(int32_t index) {
    const auto i = uint32_t(index);
    return i < entries_.size() ? entries_[i].name : Vok::PString();
}

ACSChunkRef TDBContainerTag::ChildAt(int32_t index) {
    const auto i = uint32_t(index);
    return i < entries_.size() ? entries_[i].chunk : GetNullChunk();
}

void TDBContainerTag::SortChildren() {
    if (entries_.size() <= 1) return;
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const TagEntry &a, const TagEntry &b) { return NameLess(a.name, b.name); });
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
    // Room for a block of 13 children at first (most containers are small).
    if (entries_.capacity() == 0) entries_.reserve(13);
    entries_.emplace_back(name, std::move(chunk)); // the name is copied once, in place
    if (indexed_) {
        CountName(name, +1);
    } else if (entries_.size() >= kIndexThreshold) {
        indexed_ = true;
        for (const TagEntry &e : entries_) ++nameCounts_[e.name.GetNode()];
    }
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
    const int64_t i = FirstIndexOf(name);
    if (i >= 0) EraseAt(size_t(i));
    AddChild(name, std::move(chunk));
}

bool TDBContainerTag::WalkNext(TagChildWalk &walk) {
    TagChildWalkState &s = walk.State();
    if (s.position >= entries_.size()) return false;
    const TagEntry &e = entries_[size_t(s.position++)];
    ACSChunk *c = e.chunk.GetPointer(); // never empty: AddChild adds no empty handle
    const Vok::PStringCache::Node *node = e.name.GetNode();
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
    return i < entries_.size() ? entries_[size_t(i)].name : Vok::PString();
}

TDBDataTag::TDBDataTag(int32_t type, const void *bytes, uint32_t size) : type_(type) {
    if (bytes && size) {
        std::memcpy(inline_, bytes, size);
        data_ = inline_;
        size_ = size;
    }
}

ACSChunkRef TDBDataTag::CreateCopy(int32_t type, const void *bytes, uint32_t size) {
    if (!bytes || size <= kInlineBytes) return ACSChunkRef::Adopt(new TDBDataTag(type, bytes, size));
    // The bytes right behind the tag, in the same block; never changed.
    void *block = Vok::Alloc::New(sizeof(TDBDataTag) + size);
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
