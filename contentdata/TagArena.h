#pragma once
// Blocks for the tags of one tree that a reader lays out in one go.
//
// A reader that builds a whole tree at once (the config text reader) takes
// its tags and child lists from a TagArena instead of the kernel's
// allocator: blocks are cut one after another from slabs, without a lock,
// and each name of the tree is held once by the arena instead of once by
// every child that bears it.
//
// Ownership stays what the tag model says: every tag is counted and may
// outlive the tree it was read into, and be dropped on any thread. So each
// block is freed on its own: a slab counts its live blocks (one atomic step
// per freed block) and goes back with its last block, and the arena, with
// the names it holds, goes with its last slab. A tag kept from a dropped
// tree keeps its own slab and the names alive, nothing more; slabs start
// small (sized from the text to read, from the heap) so that a small tree
// kept for long costs about what its blocks did before. Past kSlabMax a
// slab is a chunk of the kernel's arena (Vok::AllocArena::TakeChunk, in
// 2 MB pages, kept from tree to tree): a large tree read, dropped and read
// again reuses the same pages, where heap slabs went back to the system at
// each drop (the heap's top trimmed) and were faulted in again, page by
// page, at the next read.
//
// A block carries an 8-byte header whose last word lies where the kernel
// allocator keeps its own, with a value that allocator never writes (a size
// class below its smallest), so TagArena::Delete tells the two apart: every
// tag class frees through it, whichever made the block. The header's first
// word is the block's place in its slab and its size.
//
// An arena is filled by one thread, its reader's, between Open and Close;
// the tree is handed to others only after Close. From Close on the arena
// hands out nothing (New gives null and callers use the kernel's
// allocator): a container read into an arena and changed later grows its
// child list on the ordinary heap.
#include "vokbase/Alloc.h"
#include "vokbase/AllocArena.h"
#include "vokbase/BulkMemory.h"
#include "vokbase/PString.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// Storage of the reader's name table and list: large blocks are mappings of
// their own, so that the C library never sees them grow and go.
template <class T>
struct ReaderAllocator {
    using value_type = T;
    ReaderAllocator() = default;
    template <class U>
    ReaderAllocator(const ReaderAllocator<U> &) {}
    static constexpr size_t kMapped = 128 * 1024;
    T *allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < kMapped) return static_cast<T *>(::operator new(bytes));
        void *p = Vok::HugePages::MapPlain(bytes);
        if (!p) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < kMapped) ::operator delete(p);
        else Vok::HugePages::UnmapPlain(p, bytes);
    }
    template <class U>
    bool operator==(const ReaderAllocator<U> &) const { return true; }
    template <class U>
    bool operator!=(const ReaderAllocator<U> &) const { return false; }
};

class TagArena {
public:
    // The header word of arena blocks: one the kernel's allocator keeps
    // for this arena (its size classes are 4 and more, and its own
    // arena's cells have another word).
    static constexpr uint32_t kBlockWord = Vok::Alloc::kTagArenaBlock;
    // Larger requests are not taken (New gives null).
    static constexpr size_t kMaxBlock = 4096;
    static constexpr size_t kFirstSlabMin = 512;
    // The largest slab from the heap; later slabs are the kernel arena's
    // chunks.
    static constexpr size_t kSlabMax = 64 * 1024;
    static constexpr size_t kChunkSlab = Vok::AllocArena::kChunkBytes;

    // A new arena for a tree read from about textBytes of text, with one
    // reference: the reader's, dropped by Close.
    static TagArena *Open(size_t textBytes);
    // The reader is done: nothing more is handed out, the name table goes,
    // and the reader's reference is dropped (the arena may go with it when
    // no block is alive).
    void Close();

    // A block of at least size bytes, 8-byte aligned; null after Close or
    // for a size above kMaxBlock. Reader's thread only.
    void *New(size_t size);
    // True for a block handed out by an arena.
    static bool Owns(const void *p);
    // Frees a block of an arena or of the kernel's allocator (Vok::Alloc);
    // null is ignored. Any thread.
    static void Delete(void *p);

    // While a tree is dropped, the blocks freed on this thread are taken
    // from their slabs' counts in one step per run of blocks of one slab
    // (a slab goes only when the batch ends). Batches do not nest: Begin
    // gives false, and starts nothing, while one is open on this thread.
    static bool BeginDropBatch();
    static void EndDropBatch();

    // The pooled node of the name's bytes, held by the arena until the arena
    // goes; null for length 0. Reader's thread only, before Close.
    Vok::PStringCache::Node *Name(const char *bytes, uint32_t length);

    // Live slabs and names held (tests).
    int64_t ReferenceCountForTest() const { return refs_.load(); }
    size_t NameCountForTest() const { return names_.size(); }
    size_t NameTableBytesForTest() const { return table_.capacity() * sizeof(NameSlot); }

    TagArena(const TagArena &) = delete;
    TagArena &operator=(const TagArena &) = delete;

    // A slot of the reader's name table (below).
    struct NameSlot {
        uint32_t hash = 0;
        uint32_t place = 0;
    };

private:
    struct Slab;
    explicit TagArena(size_t firstSlab) : nextSlab_(firstSlab) {}
    ~TagArena() = default;

    void Release();
    // Gives up the current slab: its count drops the blocks never handed
    // out, and it goes at once when every handed-out block is gone.
    void Retire();
    bool NewSlab(size_t need);
    static void FreeSlab(Slab *slab);
    void GrowTable();
    // The cleared table of this thread's last arena is kept when this small.
    static constexpr size_t kKeptTable = 256;

    std::atomic<int64_t> refs_{1}; // the reader's, and one per live slab
    bool open_ = true;
    Slab *slab_ = nullptr; // the slab blocks are cut from
    char *next_ = nullptr;
    char *limit_ = nullptr;
    int64_t handed_ = 0; // blocks handed out of the current slab
    size_t nextSlab_;
    std::vector<Vok::PString, ReaderAllocator<Vok::PString>> names_;
    // Open addressing over the names held: a slot is the name's hash and
    // its place in names_ plus one (0: empty), eight bytes, so that a tree of
    // a million distinct names does not hold more in its table than in its
    // tags. A slot whose hash matches is checked against the node's own
    // length and bytes. Only while open.
    std::vector<NameSlot, ReaderAllocator<NameSlot>> table_;
};
