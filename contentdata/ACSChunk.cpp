/*
 * Implements the counted value-byte cores, the process-wide shared null chunk, the do-nothing base
 * chunk and the child walk. Every ACSRawDataCore maker gives an empty handle for a null pointer or
 * a zero size; owned blocks come from Vok::Alloc::New and go back through Vok::Alloc::Delete. The
 * null chunk is made once and dropped at exit by a static object; later callers get a fresh one.
 * TagChildWalk drives its container's Walk* steps, and the base WalkNext holds the current child
 * in the walk state so the data it reports stays alive.
 */
#include "contentdata/ACSChunk.h"

#include "contentdata/ACSChunkRef.h"

#include "vokbase/Alloc.h"

#include <algorithm>
#include <atomic>
#include <mutex>

// --- ACSRawDataCore ---

ACSRawDataCore::ACSRawDataCore(const uint8_t *data, uint32_t size, bool owned, ReferenceKeeper keeper)
    : data_(data), size_(size), owned_(owned), keeper_(std::move(keeper)) {}

ACSRawDataCore::~ACSRawDataCore() {
    // Only owned blocks are freed here; borrowed bytes belong to the keeper, which the member
    // destructor releases after this body.
    if (owned_) Vok::Alloc::Delete(const_cast<uint8_t *>(data_));
}

ACSRawDataRef ACSRawDataCore::Copy(const void *bytes, uint32_t size) {
    // Empty input gives an empty handle, so no zero-byte block is ever allocated.
    if (!bytes || size == 0) return {};
    auto *block = static_cast<uint8_t *>(Vok::Alloc::New(size));
    std::memcpy(block, bytes, size);
    // A new core starts at count 1; Adopt takes over that reference, so the returned handle is its
    // only owner.
    return ACSRawDataRef::Adopt(new ACSRawDataCore(block, size, true, {}));
}

ACSRawDataRef ACSRawDataCore::Adopt(void *block, uint32_t size) {
    if (!block) return {};
    // The block belongs to the core even when it is refused, so it is freed here rather than left
    // to the caller.
    if (size == 0) {
        Vok::Alloc::Delete(block);
        return {};
    }
    return ACSRawDataRef::Adopt(new ACSRawDataCore(static_cast<uint8_t *>(block), size, true, {}));
}

ACSRawDataRef ACSRawDataCore::View(const void *data, uint32_t size, ReferenceKeeper keeper) {
    if (!data || size == 0) return {};
    return ACSRawDataRef::Adopt(new ACSRawDataCore(static_cast<const uint8_t *>(data), size, false, std::move(keeper)));
}

ACSRawDataRef ACSRawDataCore::ViewOfChunk(const ACSChunkRef &chunk) {
    if (chunk.IsEmpty()) return {};
    ACSChunk *c = chunk.GetPointer();
    // Sharing the chunk as keeper adds a reference, so the view keeps the chunk alive after the
    // caller drops its own handle.
    return View(c->Data(), c->DataSize(), ReferenceKeeper::Share(c));
}

ACSRawDataRef ACSRawDataCore::Allocate(uint32_t size, uint8_t **bytes) {
    *bytes = nullptr;
    if (size == 0) return {};
    auto *block = static_cast<uint8_t *>(Vok::Alloc::New(size));
    *bytes = block;
    return ACSRawDataRef::Adopt(new ACSRawDataCore(block, size, true, {}));
}

// --- The shared null chunk ---

namespace {

std::atomic<ACSChunk *> g_nullChunk{nullptr};
std::once_flag g_nullOnce;

// Drops the global's reference at exit. Handles still held elsewhere keep
// the object until they go; IsNull still recognises it by its type.
struct NullChunkDropper {
    ~NullChunkDropper() {
        // Taking and clearing the pointer in one step releases the global reference at most once,
        // and later GetNullChunk calls see null.
        if (ACSChunk *c = g_nullChunk.exchange(nullptr)) c->Release();
    }
} g_nullChunkDropper;

} // namespace

ACSChunkRef GetNullChunk() {
    // call_once makes exactly one null chunk even when several threads call first; the global
    // keeps the creator's reference.
    std::call_once(g_nullOnce, [] { g_nullChunk.store(new ACSChunk); });
    if (ACSChunk *c = g_nullChunk.load()) return ACSChunkRef::Share(c);
    // Only after the exit-time drop: a fresh null chunk for this caller.
    return ACSChunkRef::Adopt(new ACSChunk);
}

// The null check keeps a null argument from matching once the exit-time drop has cleared the
// global.
bool IsSharedNullChunk(const ACSChunk *chunk) { return chunk && chunk == g_nullChunk.load(); }

// --- ACSChunk: the base behaviour ---

ACSChunkRef ACSChunk::GetChild(const Vok::PString &) { return GetNullChunk(); }
ACSChunkRef ACSChunk::FindChild(const Vok::PString &) { return GetNullChunk(); }
// The base lends nothing and clears child, so callers fall back to GetChild.
bool ACSChunk::LendChild(const Vok::PString &, ACSChunk *&child) {
    child = nullptr;
    return false;
}
int32_t ACSChunk::ChildCount() { return 0; }
Vok::PString ACSChunk::ChildName(int32_t) { return Vok::PString(); }
void ACSChunk::SortChildren() {}
void ACSChunk::SwapChildren(ACSChunkRef, ACSChunkRef) {}
void ACSChunk::AddChild(const Vok::PString &, ACSChunkRef) {}
void ACSChunk::RemoveChild(ACSChunkRef) {}
ACSChunkRef ACSChunk::CreateChunk(int32_t, ACSRawDataRef) { return GetNullChunk(); }
const void *ACSChunk::Data() { return nullptr; }
uint32_t ACSChunk::DataSize() { return 0; }
int32_t ACSChunk::Type() { return ACS_TYPE_NONE; }
void ACSChunk::SetValue(int32_t, ACSRawDataRef) {}
ACSChunkRef ACSChunk::ChildAt(int32_t) { return GetNullChunk(); }

ACSRawDataRef ACSChunk::BorrowValue() {
    return ACSRawDataCore::View(Data(), DataSize(), ReferenceKeeper::Share(this));
}

ACSChunkRef ACSChunk::CreateValueChunk(int32_t type, const void *bytes, uint32_t size) {
    // Copy gives an empty handle for null bytes or a zero size, and CreateChunk then receives that
    // empty value.
    return CreateChunk(type, ACSRawDataCore::Copy(bytes, size));
}

// --- Walking children: the base forms, through the index operations ---

bool ACSChunk::WalkNext(TagChildWalk &walk) {
    TagChildWalkState &s = walk.State();
    // A negative ChildCount counts as 0. At the end the held child and name are cleared so the
    // walk no longer keeps them alive.
    if (s.position >= uint64_t(std::max<int32_t>(ChildCount(), 0))) {
        s.held.Reset();
        s.heldName = Vok::PString();
        return false;
    }
    // Post-increment leaves position at the next index: with 2 children, positions 0 and 1 give
    // children and the third call returns false.
    const auto i = int32_t(s.position++);
    s.heldName = ChildName(i);
    s.held = ChildAt(i);
    ACSChunk *c = s.held.GetPointer();
    // A null child reports type NONE, no data and size 0.
    walk.SetChild(s.heldName, uint32_t(s.heldName.Length()), c ? c->Type() : ACS_TYPE_NONE, c ? c->Data() : nullptr,
                  c ? c->DataSize() : 0);
    return true;
}

ACSChunkRef ACSChunk::WalkChunk(TagChildWalk &walk) {
    const ACSChunkRef &held = walk.State().held;
    // An empty held handle becomes the shared null chunk, so this step never returns an empty
    // handle.
    return held.IsEmpty() ? GetNullChunk() : held;
}

ACSRawDataRef ACSChunk::WalkValue(TagChildWalk &walk) {
    const ACSChunkRef &held = walk.State().held;
    return held.IsEmpty() ? ACSRawDataRef() : held->BorrowValue();
}

Vok::PString ACSChunk::WalkName(TagChildWalk &walk) { return walk.State().heldName; }

// --- TagChildWalk ---

TagChildWalk::TagChildWalk(const ACSChunkRef &container) : container_(container.GetPointer()), owned_(true) {
    // This constructor takes its own reference and releases it in the destructor; the raw-pointer
    // form below only borrows, so its caller must keep the container alive.
    if (container_) container_->AddReference();
}

TagChildWalk::TagChildWalk(ACSChunk *container) : container_(container) {}

TagChildWalk::~TagChildWalk() {
    // The step's own handles go before the container.
    state_.held.Reset();
    if (owned_ && container_) container_->Release();
}

bool TagChildWalk::Next() {
    if (!container_) return false;
    if (!container_->WalkNext(*this)) {
        // Setting index_ to -1 makes every accessor guarded by index_ < 0 return empty after the
        // end.
        SetChild(nullptr, 0, ACS_TYPE_NONE, nullptr, 0);
        index_ = -1;
        return false;
    }
    ++index_;
    return true;
}

ACSChunkRef TagChildWalk::Container() {
    // The type check avoids making a handle for a non-container child; the chunk's own type is
    // checked again after it is fetched.
    if (!container_ || index_ < 0 || type_ != ACS_TYPE_CONTAINER) return {};
    ACSChunkRef c = container_->WalkChunk(*this);
    if (c.IsEmpty() || c->Type() != ACS_TYPE_CONTAINER) return {};
    return c;
}

ACSChunkRef TagChildWalk::Chunk() {
    if (!container_ || index_ < 0) return {};
    return container_->WalkChunk(*this);
}

ACSRawDataRef TagChildWalk::BorrowValue() {
    // A child without value bytes returns empty without asking the container.
    if (!container_ || index_ < 0 || !data_) return {};
    return container_->WalkValue(*this);
}

Vok::PString TagChildWalk::PooledName() {
    if (!container_ || index_ < 0) return Vok::PString();
    return container_->WalkName(*this);
}

namespace {
// Each thread has its own count, so a caller's before-and-after comparison sees only its own cuts.
thread_local uint32_t t_tagDepthCuts = 0;
} // namespace

uint32_t TagDepthCuts() { return t_tagDepthCuts; }

void NoteTagDepthCut() { ++t_tagDepthCuts; }
