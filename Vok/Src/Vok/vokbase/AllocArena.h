#pragma once
// Vok::AllocArena: blocks for Alloc::Delete carved one after another from
// 256 KB chunks, for many small blocks made together and mostly freed
// together (the records of a loaded file and their texts). Making one is a
// step of a pointer: no lock, no free-list walk.
//
// A cell is an ordinary block to Alloc::Delete: its 16-byte header holds
// the chunk's address and, in its last word, Alloc::kArenaCell. A chunk
// counts its live cells, plus one while the arena still carves from it; it
// goes back when the count reaches 0. So cells may outlive the arena and
// be deleted in any order, on any thread; a single live cell keeps its
// whole chunk. Up to 32 MB of chunks given back are kept for the next
// arena (their pages stay in use, as the allocator's slabs do); chunks are
// carved from 2 MB stretches asked to lie in 2 MB pages, and those given
// back beyond the kept ones return their memory to the system a whole
// stretch at a time, when every chunk of it is back (a chunk's memory given
// back alone would split its huge page); a spare chunk is used again before
// new memory is touched.
//
// One arena is used by one thread at a time.
#include <cstddef>
#include <cstdint>

namespace Vok {

class AllocArena {
public:
    static constexpr size_t kChunkBytes = 256 * 1024;
    // Larger requests get an ordinary block from Alloc::New.
    static constexpr size_t kLargestCell = 4096;
    static constexpr size_t kKeptChunks = 128;

    AllocArena() = default;
    AllocArena(const AllocArena &) = delete;
    AllocArena &operator=(const AllocArena &) = delete;
    // Lets the current chunk go; cells still in use keep it.
    ~AllocArena();

    // A block of at least size bytes, 16-byte aligned; never null.
    void *New(size_t size);

    // Called by Alloc::Delete for a block whose header word is
    // Alloc::kArenaCell.
    static void DeleteCell(void *p);
    // While one lives, cells deleted on this thread take their counts from
    // their chunks in one step per run of cells of one chunk (deleting the
    // records of one load one after another). Chunks go back at the latest
    // when the batch ends. Batches may nest.
    class DeleteBatch {
    public:
        DeleteBatch();
        ~DeleteBatch();
        DeleteBatch(const DeleteBatch &) = delete;
        DeleteBatch &operator=(const DeleteBatch &) = delete;
    };

    // A whole chunk (kChunkBytes, 16-byte aligned) for an arena of another
    // kind of blocks: one kept, else fresh (in the same 2 MB pages); never
    // null (exhaustion throws std::bad_alloc). Its bytes are the caller's
    // until GiveChunk, which keeps it for the next arena of either kind (or
    // returns its memory beyond those kept). Its bytes are not cleared (a
    // kept one holds what its last user left). Any thread.
    static void *TakeChunk();
    static void GiveChunk(void *chunk);

    // Chunks given back and kept for reuse (for tests).
    static size_t KeptChunks();
    // Chunks being carved from or holding live cells (for measures).
    static size_t ChunksInUse();

private:
    struct Chunk;
    static void Drop(Chunk *c, int64_t n = 1);
    static void Keep(Chunk *c);
    static Chunk *Acquire();
    // Gives back the current chunk's unused reserve and the arena's count.
    void Leave();
    Chunk *chunk_ = nullptr;
    int64_t handedOut_ = 0;
    char *next_ = nullptr;
    char *end_ = nullptr;
};

} // namespace Vok
