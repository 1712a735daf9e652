#pragma once
// Counted handles over reference-counted objects.
//
// Vok::AutoReference<T> is one pointer to an object of a class derived from
// Vok::ReferenceCount, or null. It works with any class that has the members
// AddReference() and ReleaseReference() (the latter deletes the object when
// the count reaches 0); a virtual base is reached through the ordinary member
// call.
//
// Vok::AutoReferenceArray<T> is one pointer to a block shared by copies of
// the handle, or null. The block holds, in order: the share count (int32),
// the element count (int32), two words kept for the engine (set to 0 when the
// block is made, never read here), then the elements. The room the block was
// made with is kept in front of the block (not part of the shared layout) so
// that PushNull never writes past it.
#include "vokbase/Alloc.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace Vok {

template <typename T>
class AutoReference {
public:
    AutoReference() = default;
    AutoReference(const AutoReference &other) : object_(other.object_) {
        if (object_) object_->AddReference();
    }
    AutoReference(AutoReference &&other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    // Releases the held object.
    ~AutoReference() {
        if (object_) object_->ReleaseReference();
    }

    AutoReference &operator=(const AutoReference &other) {
        Assign(other);
        return *this;
    }
    AutoReference &operator=(AutoReference &&other) noexcept {
        if (this != &other) {
            T *old = object_;
            object_ = other.object_;
            other.object_ = nullptr;
            if (old) old->ReleaseReference();
        }
        return *this;
    }

    // Holds other's object: adds a reference to it before releasing the old
    // one, so assigning a handle to itself is safe.
    void Assign(const AutoReference &other) { Assign(other.object_); }
    // Holds object (null allowed), adding a reference to it first.
    void Assign(T *object) {
        if (object) object->AddReference();
        T *old = object_;
        object_ = object;
        if (old) old->ReleaseReference();
    }
    // Releases the held object and stores object without adding a reference
    // (for objects that start with one reference that the handle takes over).
    void Attach(T *object) {
        T *old = object_;
        object_ = object;
        if (old) old->ReleaseReference();
    }

    T *Get() const { return object_; }
    T *operator->() const { return object_; }
    T &operator*() const { return *object_; }
    bool IsNull() const { return object_ == nullptr; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T *object_ = nullptr;
};

template <typename T>
class AutoReferenceArray {
    static_assert(alignof(T) <= 16, "Vok::Alloc hands out 16-byte aligned blocks");

public:
    struct Block {
        int32_t shareCount;
        int32_t count;
        uint32_t reserved[2]; // kept for the engine
    };
    static_assert(sizeof(Block) == 16, "the elements start 16 bytes into the block");

    AutoReferenceArray() = default;
    // Shares other's block.
    AutoReferenceArray(const AutoReferenceArray &other) : block_(other.block_) {
        if (block_) ++block_->shareCount;
    }
    AutoReferenceArray(AutoReferenceArray &&other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    ~AutoReferenceArray() { Release(); }

    AutoReferenceArray &operator=(const AutoReferenceArray &other) {
        Assign(other);
        return *this;
    }
    AutoReferenceArray &operator=(AutoReferenceArray &&other) noexcept {
        if (this != &other) {
            Release();
            block_ = other.block_;
            other.block_ = nullptr;
        }
        return *this;
    }

    // Nothing when both handles hold the same block; else releases this
    // handle's block and shares other's.
    void Assign(const AutoReferenceArray &other) {
        if (block_ == other.block_) return;
        Release();
        block_ = other.block_;
        if (block_) ++block_->shareCount;
    }

    // Drops this handle's share; the handle becomes null. When the last share
    // goes, every element is destroyed (counted references are released,
    // plain entries are left as they are), the block is freed and the result
    // is true.
    bool Release() {
        Block *b = block_;
        if (!b) return false;
        block_ = nullptr;
        if (--b->shareCount > 0) return false;
        if constexpr (!std::is_trivially_destructible_v<T>)
            for (int32_t i = 0; i < b->count; ++i) ElementsOf(b)[i].~T();
        Alloc::Delete(RawOf(b));
        return true;
    }

    // Releases, then makes a new block with room for n elements (share count
    // 1, element count 0). A negative n gives room for none.
    void Reallocate(int32_t n) {
        Release();
        const size_t room = n > 0 ? size_t(n) : 0;
        if (room > (SIZE_MAX - kPrefix - sizeof(Block)) / sizeof(T)) throw std::bad_alloc();
        void *raw = Alloc::New(kPrefix + sizeof(Block) + room * sizeof(T));
        *static_cast<size_t *>(raw) = room;
        Block *b = new (static_cast<char *>(raw) + kPrefix) Block();
        b->shareCount = 1;
        b->count = 0;
        block_ = b;
    }

    // Appends a null (value-initialised) element. False, and nothing written,
    // without a block or when the block has no room left.
    bool PushNull() {
        if (!block_ || size_t(block_->count) >= RoomOf(block_)) return false;
        new (ElementsOf(block_) + block_->count) T();
        ++block_->count;
        return true;
    }

    int32_t Size() const { return block_ ? block_->count : 0; }
    // The room of the block, 0 without one.
    int32_t Room() const { return block_ ? int32_t(RoomOf(block_)) : 0; }
    int32_t ShareCount() const { return block_ ? block_->shareCount : 0; }
    T *Data() const { return block_ ? ElementsOf(block_) : nullptr; }
    T &operator[](int32_t i) const { return ElementsOf(block_)[i]; }
    const Block *GetBlock() const { return block_; }

private:
    static constexpr size_t kPrefix = 16;

    static T *ElementsOf(Block *b) { return reinterpret_cast<T *>(reinterpret_cast<char *>(b) + sizeof(Block)); }
    static void *RawOf(Block *b) { return reinterpret_cast<char *>(b) - kPrefix; }
    static size_t RoomOf(Block *b) { return *static_cast<size_t *>(RawOf(b)); }

    Block *block_ = nullptr;
};

} // namespace Vok
