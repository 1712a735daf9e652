#pragma once
// The in-memory tag kinds: a container of named children and a typed value.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/TagArena.h"

#include "vokbase/Alloc.h"

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

// Tag objects and their child lists come from the kernel's allocator (a
// tree is many blocks of a few sizes, which its per-size free lists serve
// and take back without the C library's sorting of free blocks), or, for a
// tree a reader lays out in one go, from that read's TagArena. Blocks of
// either kind go back through TagArena::Delete, which tells them apart.
template <class T>
struct TagAllocator {
    using value_type = T;
    // Any allocator frees any block, whoever made it.
    using is_always_equal = std::true_type;
    TagAllocator() = default;
    explicit TagAllocator(TagArena *from) : arena(from) {}
    template <class U>
    TagAllocator(const TagAllocator<U> &other) : arena(other.arena) {}
    T *allocate(size_t n) {
        if (arena)
            if (void *p = arena->New(n * sizeof(T))) return static_cast<T *>(p);
        return static_cast<T *>(Vok::Alloc::New(n * sizeof(T)));
    }
    void deallocate(T *p, size_t) { TagArena::Delete(p); }
    template <class U>
    bool operator==(const TagAllocator<U> &) const { return true; }

    TagArena *arena = nullptr; // while it is open, blocks come from it
};

// One child of a container: its name and its chunk. The entry holds a
// reference to its name of its own, or, in a container laid out in an
// arena, uses the arena's (the arena outlives every block cut from it).
class TagEntry {
public:
    TagEntry(const Vok::PString &entryName, ACSChunkRef entryChunk)
        : name_(Hold(entryName.GetNode())), chunk(std::move(entryChunk)) {}
    struct ArenaName {};
    TagEntry(Vok::PStringCache::Node *heldName, ArenaName, ACSChunkRef entryChunk)
        : name_(heldName ? reinterpret_cast<uintptr_t>(heldName) | kArenaHeld : 0), chunk(std::move(entryChunk)) {}
    TagEntry(TagEntry &&other) noexcept : name_(std::exchange(other.name_, 0)), chunk(std::move(other.chunk)) {}
    TagEntry &operator=(TagEntry &&other) noexcept {
        std::swap(name_, other.name_);
        chunk.Swap(other.chunk);
        return *this;
    }
    TagEntry(const TagEntry &) = delete;
    TagEntry &operator=(const TagEntry &) = delete;
    ~TagEntry() {
        if (name_ && !(name_ & kArenaHeld) && Vok::PString::cache) Vok::PString::cache->Destroy(Node());
    }

    Vok::PStringCache::Node *Node() const { return reinterpret_cast<Vok::PStringCache::Node *>(name_ & ~kArenaHeld); }
    // The name with a reference of the caller's own.
    Vok::PString Name() const { return Vok::PString::Share(Node()); }

private:
    // Pooled nodes are blocks of the kernel's allocator, at least 8-byte
    // aligned: the low bit is free.
    static constexpr uintptr_t kArenaHeld = 1;
    // A reference of the entry's own, as a PString copy takes it.
    static uintptr_t Hold(Vok::PStringCache::Node *node) {
        if (!node || !Vok::PString::cache) return 0;
        Vok::PString::cache->AddReference(node);
        return reinterpret_cast<uintptr_t>(node);
    }
    uintptr_t name_;

public:
    ACSChunkRef chunk;
};

// A container of named children kept in insertion order. Several children
// may share one name; lookups by name give the first of them.
class TDBContainerTag : public ACSChunk {
public:
    TDBContainerTag() = default;
    // A new empty container in a handle.
    static ACSChunkRef Create();
    // The same in a block of the arena (while it is open), whose child list
    // is cut from the arena too; Create() when the arena gives no block.
    static ACSChunkRef CreateIn(TagArena *arena);

    ACSChunkRef GetChild(const Vok::PString &name) override;
    ACSChunkRef FindChild(const Vok::PString &name) override;
    bool LendChild(const Vok::PString &name, ACSChunk *&child) override;
    int32_t ChildCount() override;
    Vok::PString ChildName(int32_t index) override;
    // Byte order of the names (unsigned, a prefix before every longer name
    // that begins with it). The sort is stable: children sharing one name
    // keep their order, so the first of them stays the one found by name.
    void SortChildren() override;
    // Exchanges the chunks of the last entry holding a and the last entry
    // holding b when both exist and differ; the names stay in place.
    void SwapChildren(ACSChunkRef a, ACSChunkRef b) override;
    // Appends {name, chunk}; a null pointer adds nothing. The shared null
    // chunk is added as a new value-less tag of its own, so that every entry
    // holds a chunk no other entry holds.
    void AddChild(const Vok::PString &name, ACSChunkRef chunk) override;
    // Removes the first entry holding that chunk (identity).
    void RemoveChild(ACSChunkRef chunk) override;
    // Type 1: a new empty container; any other type: a new value tag.
    ACSChunkRef CreateChunk(int32_t type, ACSRawDataRef raw) override;
    int32_t Type() override { return ACS_TYPE_CONTAINER; }
    ACSChunkRef ChildAt(int32_t index) override;
    ACSChunkRef CreateValueChunk(int32_t type, const void *bytes, uint32_t size) override;
    bool WalkNext(TagChildWalk &walk) override;
    ACSChunkRef WalkChunk(TagChildWalk &walk) override;
    ACSRawDataRef WalkValue(TagChildWalk &walk) override;
    Vok::PString WalkName(TagChildWalk &walk) override;

    // What a setter does in one step: removes the first child of that name,
    // when there is one, and appends {name, chunk}. A block without a child
    // of that name (the common case while a tree is read) only appends.
    void ReplaceChild(const Vok::PString &name, ACSChunkRef chunk);
    // The same with a name the arena holds, for a container made by
    // CreateIn with that arena: the entry uses the arena's reference.
    void ReplaceChildNamedInArena(Vok::PStringCache::Node *name, ACSChunkRef chunk);
    // Only appends: for a reader that knows no child of that name is here.
    void AppendChildNamedInArena(Vok::PStringCache::Node *name, ACSChunkRef chunk);

    // The position of the first child of that name, -1 when none: from the
    // index of names once there is one.
    int64_t FirstChildIndex(const Vok::PString &name) const { return FirstIndexOf(name.GetNode()); }

    // Room for that many children in all (a reader that knows how many
    // it adds); nothing when the list has room already.
    void ReserveChildren(size_t count) { entries_.reserve(count); }

    using EntryList = std::vector<TagEntry, TagAllocator<TagEntry>>;
    // The entries in order.
    const EntryList &Entries() const { return entries_; }

    static void *operator new(size_t size) { return Vok::Alloc::New(size); }
    static void operator delete(void *p) { TagArena::Delete(p); }

protected:
    // Children are released without recursion, so that dropping a very deep
    // tree does not exhaust the stack.
    ~TDBContainerTag() override;

private:
    // With many children an index from each pooled name to the position of
    // its first child makes every lookup by name constant time, so that
    // adding n distinct children costs time linear in n. Open addressing,
    // a power-of-two table at most half full; built when the container
    // reaches kIndexThreshold children and kept exact by every change of the
    // entries from then on. A slot holds the position alone (four bytes):
    // the name is the entry's, and its hash comes from the pooled node's
    // address. A container of a million children spends 8 MB on it.
    static constexpr size_t kIndexThreshold = 32;
    static constexpr uint32_t kNoSlot = UINT32_MAX;
    struct IndexSlot {
        uint32_t first = kNoSlot; // kNoSlot: an empty slot
    };

    explicit TDBContainerTag(TagArena *arena) : entries_(TagAllocator<TagEntry>(arena)) {}
    int64_t FirstIndexOf(const Vok::PStringCache::Node *name) const;
    void Append(TagEntry entry);
    void EraseAt(size_t index);
    // Where the name (of that hash) is or would go.
    size_t SlotOf(const Vok::PStringCache::Node *node, uint32_t hash) const;
    void IndexAdd(const Vok::PStringCache::Node *node, uint32_t position);
    void IndexEraseSlot(size_t slot);
    // Places every entry again (the table keeps its size unless it must
    // grow); drops nothing when there is no index.
    void RebuildIndex();

    EntryList entries_;
    // Its own block, which most containers (a handful of children) never
    // take; null while not indexed.
    struct NameIndex {
        std::vector<IndexSlot> slots;
        size_t used = 0;
        unsigned shift = 32;
    };
    std::unique_ptr<NameIndex> index_;
};

// A typed value: a chunk type and a counted core (may be empty), or a value
// kept inside the tag's own block (made by CreateCopy: small values in the
// tag, larger ones right behind it), so that a value costs one block
// instead of three.
class TDBDataTag : public ACSChunk {
public:
    // Values of up to this many bytes are kept inside the tag.
    static constexpr uint32_t kInlineBytes = 16;

    TDBDataTag(int32_t type, ACSRawDataRef raw) : type_(type) { SetValue(type, std::move(raw)); }
    // A value tag holding a copy of size bytes.
    static ACSChunkRef CreateCopy(int32_t type, const void *bytes, uint32_t size);
    // The same in a block of the arena (while it is open; else CreateCopy).
    static ACSChunkRef CreateCopyIn(TagArena *arena, int32_t type, const void *bytes, uint32_t size);

    const void *Data() override { return Bytes(); }
    uint32_t DataSize() override { return size_; }
    int32_t Type() override { return type_; }
    // Stores both; the new core gains a reference, the old one is released.
    void SetValue(int32_t type, ACSRawDataRef raw) override;
    // The core that holds the value; for a value kept inside the tag, a
    // view whose keeper is the tag (made here, on demand).
    ACSRawDataRef BorrowValue() override;

    // Tags made by CreateCopy may be longer than the class: every tag goes
    // back through the unsized form.
    static void *operator new(size_t size) { return Vok::Alloc::New(size); }
    static void operator delete(void *p) { TagArena::Delete(p); }

protected:
    ~TDBDataTag() override = default;

private:
    TDBDataTag(int32_t type, const void *bytes, uint32_t size);

    // The value is the core's when there is one, else the bytes inside
    // the tag (up to kInlineBytes) or right behind it: no pointer is kept
    // for it. The size comes first, where the count's word leaves room, so
    // that a tag is 48 bytes.
    uint32_t size_ = 0;
    int32_t type_;
    // Never changed after construction: views handed out keep reading it.
    // On an 8-byte boundary, as texts kept in blocks are.
    alignas(8) uint8_t inline_[kInlineBytes];
    ACSRawDataRef raw_;

    const uint8_t *Bytes() const {
        if (raw_) return raw_->Data();
        if (!size_) return nullptr;
        return size_ <= kInlineBytes ? inline_ : reinterpret_cast<const uint8_t *>(this + 1);
    }
};

// A small value (up to 16 bytes, a type code of 16 bits) kept inside a tag
// of 32 bytes rather than 48: most values of a read
// configuration are short numbers and words. CreateCopy and CreateCopyIn
// make these for such values; readers see a value tag like any other.
// A later SetValue does not touch the bytes inside (views handed out keep
// reading them): the new type and core are kept for the tag in a table of
// the process's own until the tag goes.
class TDBSmallDataTag : public ACSChunk {
public:
    static constexpr uint32_t kBytes = 16;
    // Whether a value of that type and size is made in this form.
    static bool Fits(int32_t type, uint32_t size) { return size <= kBytes && type >= INT16_MIN && type <= INT16_MAX; }

    const void *Data() override {
        if (replaced_) return ReplacedData();
        return size_ ? inline_ : nullptr;
    }
    uint32_t DataSize() override { return replaced_ ? ReplacedSize() : size_; }
    int32_t Type() override { return replaced_ ? ReplacedType() : type_; }
    void SetValue(int32_t type, ACSRawDataRef raw) override;
    ACSRawDataRef BorrowValue() override;

    static void *operator new(size_t size) { return Vok::Alloc::New(size); }
    static void operator delete(void *p) { TagArena::Delete(p); }

protected:
    ~TDBSmallDataTag() override;

private:
    friend class TDBDataTag;
    // bytes and size as Fits allows.
    TDBSmallDataTag(int32_t type, const void *bytes, uint32_t size);
    // The value SetValue gave (from the process's table).
    const void *ReplacedData() const;
    uint32_t ReplacedSize() const;
    int32_t ReplacedType() const;

    // Type, size and whether SetValue replaced the value, in the word the
    // count leaves: a tag is 32 bytes.
    int16_t type_;
    uint8_t size_;
    bool replaced_ = false;
    // Never changed after construction: views handed out keep reading it.
    alignas(8) uint8_t inline_[kBytes];
};
