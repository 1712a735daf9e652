#pragma once
// The tag model's base classes: the interlocked reference count shared by
// every tag object, the counted raw value bytes, and the abstract tag chunk.
//
// A tag tree is made of chunks. A chunk is either a container of named
// children (type 1) or a value of one chunk type (below). Chunks are shared
// through counted handles (ACSChunkRef, ACSRawDataRef); values are never
// changed in place: a setter replaces the whole child.
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

class ACSChunkRef;
class TagChildWalk;

// Chunk types, the value of ACSChunk::Type.
enum ACSChunkType : int32_t {
    ACS_TYPE_NONE = 0,      // the null chunk, or a tag without a value
    ACS_TYPE_CONTAINER = 1, // children instead of value bytes
    ACS_TYPE_RAW = 2,       // any bytes
    ACS_TYPE_FLOATS = 3,    // 4-byte IEEE floats, count = size / 4
    ACS_TYPE_STRING = 4,    // the text bytes and one NUL; an empty string has no bytes
    ACS_TYPE_INTS = 6,      // 4-byte signed integers, count = size / 4
    ACS_TYPE_KUID = 7,      // 8 bytes: the packed KUID, word 0 then word 1
};

// Deepest nesting of containers that any walk over a tag tree follows
// (copies, KUID collection, the structure check of loaded files). A tree is
// never supposed to contain itself; the limit keeps a walk finite and its
// stack bounded even when one does.
constexpr int kMaxTagDepth = 256;

// How many times this thread's tag readers, writers and copies left out
// containers nested deeper than kMaxTagDepth. A caller that stores what it
// read compares the count before and after, so that a tree that lost tags
// is refused rather than stored reduced.
uint32_t TagDepthCuts();
void NoteTagDepthCut();

// Little-endian access to value bytes; values are kept in the byte order of
// the binary tag file whatever the machine.
namespace TagBytes {
inline uint32_t LoadU32(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline void StoreU32(void *p, uint32_t v) {
    auto *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
}
inline float LoadFloat(const void *p) {
    const uint32_t bits = LoadU32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
inline void StoreFloat(void *p, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    StoreU32(p, bits);
}
} // namespace TagBytes

// Base of every counted tag object. A new object has count 1, owned by its
// creator; the object deletes itself through the virtual destructor when a
// Release brings the count to 0. The count is changed only by interlocked
// increment and decrement, so references may be taken and dropped from
// several threads.
class ReferenceCountMP {
public:
    ReferenceCountMP() : refs_(1) {}
    ReferenceCountMP(const ReferenceCountMP &) = delete;
    ReferenceCountMP &operator=(const ReferenceCountMP &) = delete;

    void AddReference() { refs_.Increment(); }
    // Drops one reference; true when that deleted the object.
    bool Release() {
        // Holding the only reference, no other thread can add one (adding
        // takes a reference to copy from), so the object goes without the
        // interlocked step; the acquiring read sees every change made by
        // holders that dropped theirs.
        if (refs_.Get() != 1 && refs_.Decrement() != 0) return false;
        delete this;
        return true;
    }
    int32_t ReferenceCount() const { return refs_.Get(); }

protected:
    virtual ~ReferenceCountMP() = default;

private:
    Vok::ProtectedLong refs_;
};

// Counted pointer to a ReferenceCountMP object. Copying adds a reference,
// assignment adds the new reference before dropping the old one, and
// destruction drops it.
template <class T>
class CountedRef {
public:
    constexpr CountedRef() noexcept = default;
    constexpr CountedRef(std::nullptr_t) noexcept {}
    // Takes over a reference the caller owns (e.g. the creator's from new).
    static CountedRef Adopt(T *object) noexcept {
        CountedRef r;
        r.object_ = object;
        return r;
    }
    // Adds a reference of its own.
    static CountedRef Share(T *object) noexcept {
        if (object) object->AddReference();
        return Adopt(object);
    }
    CountedRef(const CountedRef &other) noexcept : object_(other.object_) {
        if (object_) object_->AddReference();
    }
    CountedRef(CountedRef &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    // From a reference to a derived class.
    template <class U>
    CountedRef(const CountedRef<U> &other) noexcept : object_(other.Get()) {
        if (object_) object_->AddReference();
    }
    ~CountedRef() {
        if (object_) object_->Release();
    }
    CountedRef &operator=(const CountedRef &other) noexcept {
        CountedRef copy(other);
        std::swap(object_, copy.object_);
        return *this;
    }
    CountedRef &operator=(CountedRef &&other) noexcept {
        CountedRef taken(std::move(other));
        std::swap(object_, taken.object_);
        return *this;
    }

    T *Get() const noexcept { return object_; }
    T *operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Gives up the reference without dropping it.
    T *Detach() noexcept { return std::exchange(object_, nullptr); }
    void Reset() noexcept {
        CountedRef dropped;
        std::swap(object_, dropped.object_);
    }
    bool operator==(const CountedRef &other) const noexcept { return object_ == other.object_; }

private:
    T *object_ = nullptr;
};

class ACSRawDataCore;
using ACSRawDataRef = CountedRef<ACSRawDataCore>;
// Whatever keeps borrowed bytes alive: a chunk, or the loaded body of a
// binary tag file.
using ReferenceKeeper = CountedRef<ReferenceCountMP>;

// Counted value bytes. Either owned (allocated for this core with
// Vok::Alloc::New and freed with it) or borrowed, in which case the keeper
// holds a reference to whatever owns them for as long as the core lives.
class ACSRawDataCore : public ReferenceCountMP {
public:
    // Every maker gives an empty handle when the pointer or the size is 0.
    // A copy of n bytes.
    static ACSRawDataRef Copy(const void *bytes, uint32_t size);
    // Takes a block of size bytes allocated with Vok::Alloc::New. The block
    // belongs to the core from now on, also when the result is empty (a
    // block with size 0 is freed at once).
    static ACSRawDataRef Adopt(void *block, uint32_t size);
    // Borrows the bytes. The keeper is held until the core goes; it may be
    // empty only when something else is sure to outlive the core.
    static ACSRawDataRef View(const void *data, uint32_t size, ReferenceKeeper keeper);
    // View(chunk's Data, chunk's DataSize, the chunk): the chunk outlives
    // the view.
    static ACSRawDataRef ViewOfChunk(const ACSChunkRef &chunk);
    // A new owned block of size bytes for the caller to fill through *bytes
    // before sharing the core; empty (and *bytes null) for size 0.
    static ACSRawDataRef Allocate(uint32_t size, uint8_t **bytes);

    const uint8_t *Data() const { return data_; }
    uint32_t Size() const { return size_; }
    bool Owned() const { return owned_; }
    const ReferenceKeeper &Keeper() const { return keeper_; }

protected:
    ~ACSRawDataCore() override;

private:
    ACSRawDataCore(const uint8_t *data, uint32_t size, bool owned, ReferenceKeeper keeper);

    const uint8_t *data_;
    uint32_t size_;
    bool owned_;
    ReferenceKeeper keeper_;
};

// The abstract tag. The base class is also the shared null chunk: type 0,
// no children, no value; its child operations do nothing.
//
// Chunk arguments and results are counted handles: a callee keeps or drops
// what it was given. Names are pooled strings, equal exactly when they are
// the same pooled node.
class ACSChunk : public ReferenceCountMP {
public:
    ACSChunk() = default;

    // The first child of that name; the shared null chunk when none.
    virtual ACSChunkRef GetChild(const Vok::PString &name);
    virtual ACSChunkRef FindChild(const Vok::PString &name);
    // GetChild without a counted handle, for a read that ends before this
    // chunk changes: true with child set to the first child of that name
    // (null when there is none, where GetChild gives the shared null
    // chunk), lent as long as this chunk holds it. False where the chunk
    // cannot lend one (it makes its children on demand): use GetChild.
    virtual bool LendChild(const Vok::PString &name, ACSChunk *&child);
    virtual int32_t ChildCount();
    // The name of child i (i is taken unsigned, so a negative index is out
    // of range); the empty pooled string when out of range.
    virtual Vok::PString ChildName(int32_t index);
    virtual void SortChildren();
    virtual void SwapChildren(ACSChunkRef a, ACSChunkRef b);
    virtual void AddChild(const Vok::PString &name, ACSChunkRef chunk);
    virtual void RemoveChild(ACSChunkRef chunk);
    // A new chunk of this chunk's family, not added anywhere.
    virtual ACSChunkRef CreateChunk(int32_t type, ACSRawDataRef raw);
    virtual const void *Data();
    virtual uint32_t DataSize();
    virtual int32_t Type();
    virtual void SetValue(int32_t type, ACSRawDataRef raw);

    // Child i itself (not the first child of its name), so that children
    // sharing one name are each reached; the shared null chunk when out of
    // range.
    virtual ACSChunkRef ChildAt(int32_t index);
    // A counted core over this chunk's value bytes that keeps them alive:
    // chunks that hold their value in a core share it, others give a view
    // whose keeper is the chunk. Empty when there are no value bytes.
    virtual ACSRawDataRef BorrowValue();

    // The steps of a TagChildWalk over this chunk's children (see below);
    // callers use TagChildWalk, not these. The base forms go through
    // ChildCount, ChildName and ChildAt, so every chunk can be walked.
    // Fills the walk's current child with the next one; false at the end.
    virtual bool WalkNext(TagChildWalk &walk);
    // The current child of the walk as a counted handle (a view of a
    // loaded file is made here); the shared null chunk when there is none.
    virtual ACSChunkRef WalkChunk(TagChildWalk &walk);
    // A core that keeps the current child's value alive; empty when it has
    // no value bytes.
    virtual ACSRawDataRef WalkValue(TagChildWalk &walk);
    // The current child's name as a pooled string.
    virtual Vok::PString WalkName(TagChildWalk &walk);
    // CreateChunk(type, a new owned copy of the bytes); the tag kinds of
    // this library keep small values inside the new tag instead.
    virtual ACSChunkRef CreateValueChunk(int32_t type, const void *bytes, uint32_t size);

protected:
    ~ACSChunk() override = default;
};

// True for the shared null chunk (by identity).
bool IsSharedNullChunk(const ACSChunk *chunk);
