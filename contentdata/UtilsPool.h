#pragma once
// Memory pools of the Utils namespace, for places where many small objects
// live and die together. All memory comes from Vok::Alloc; a failed
// allocation gives null (or -1 from BlockMemory::AddBlock), never an
// exception.
//
// Utils::FrameMemory is a bump allocator over frames of frameSize payload
// bytes (2048 unless the owner asks for another size); single allocations are
// never returned, FreeAll frees every frame at once.
//
// Utils::BlockMemory is a pool of fixed-size slots kept in blocks of
// slotsPerBlock slots. Each block has a bit map of free slots: slot k is bit
// 31 - (k mod 32) of word k / 32, a set bit marks a free slot. The table of
// blocks is kept sorted by slot-area address so that Free finds a slot's
// block by binary search.
#include <cstddef>
#include <cstdint>

namespace Utils {

class FrameMemory {
public:
    static constexpr uint32_t kDefaultFrameSize = 2048;

    // One allocation of this header followed by frameSize payload bytes.
    struct Frame {
        char *data;    // first payload byte
        uint32_t used; // bytes handed out from this frame, alignment padding included
        Frame *next;   // next frame or null
    };

    // Allocates the first frame (used 0) and makes it first and current;
    // counters 0. When that allocation fails, every Alloc gives null.
    explicit FrameMemory(uint32_t frameSize = kDefaultFrameSize);
    FrameMemory(const FrameMemory &) = delete;
    FrameMemory &operator=(const FrameMemory &) = delete;
    virtual ~FrameMemory();

    // size bytes at a multiple of alignment (0 counts as 1), or null: with no
    // current frame, or when size + alignment - 1 exceeds the frame size, or
    // when a new frame cannot be allocated. A request that does not fit the
    // rest of the current frame goes to the next frame, which is made when
    // there is none.
    void *Alloc(size_t size, size_t alignment);
    // Copy of the zero-terminated text (length + 1 bytes, alignment 1); null
    // for null text or when Alloc fails.
    char *StrDup(const char *text);
    // Frees every frame; the current frame becomes null and the counters and
    // the frame size 0, so later requests give null.
    void FreeAll();

    const Frame *FirstFrame() const { return firstFrame_; }
    const Frame *CurrentFrame() const { return currentFrame_; }
    uint32_t BytesAllocated() const { return bytesAllocated_; }
    uint32_t AllocationCount() const { return allocationCount_; }
    uint32_t FrameSize() const { return frameSize_; }

private:
    Frame *NewFrame();

    Frame *firstFrame_ = nullptr;
    Frame *currentFrame_ = nullptr;
    uint32_t bytesAllocated_ = 0;
    uint32_t allocationCount_ = 0;
    uint32_t frameSize_ = 0;
};

class BlockMemory {
public:
    struct Block {
        char *raw;          // the slot-area allocation
        char *base;         // first slot: raw rounded up to the alignment
        char *end;          // behind the last slot
        uint32_t *freeBits; // bitmapWords words; a set bit marks a free slot
        int32_t inUse;      // slots in use in this block
    };

    BlockMemory() = default;
    BlockMemory(const BlockMemory &) = delete;
    BlockMemory &operator=(const BlockMemory &) = delete;
    virtual ~BlockMemory();

    // Frees whatever the pool holds, then stores the allowance, the slot size
    // rounded up to a multiple of 4 and the slot count rounded up to a
    // multiple of 32, with no block and a block table of capacity 1. False
    // (and the pool left empty) for a slot size or count below 1, a block too
    // large for 32-bit sizes, or a failed allocation of the table.
    bool Init(int32_t freeAllowance, int32_t slotSize, int32_t slotsPerBlock);

    // A free slot, or null: from the current block (a new block when there is
    // none); when that block is then full another current block is chosen.
    void *Alloc();
    // Adds an empty block and returns its index in the table, or -1 when an
    // allocation fails. A full table grows first (room for capacity + 4
    // entries, capacity + 1).
    int32_t AddBlock();
    // The lowest free slot of the highest bit-map word that has one, or null
    // when the block is full.
    void *AllocFromBlock(Block *block);
    // Frees the slot holding pointer: true when it was in use. A block left
    // empty is released when the free slots of the other blocks exceed the
    // allowance.
    bool Free(void *pointer);
    // The current block becomes the not-full block with the most slots in
    // use (ties: the later table entry); null when none.
    void SelectCurrentBlock();
    // Frees every block and the table; every field 0.
    void FreeAll();

    int32_t BlockCount() const { return blockCount_; }
    int32_t BlockCapacity() const { return blockCapacity_; }
    Block *BlockAt(int32_t i) const { return blocks_[i]; }
    Block *CurrentBlock() const { return currentBlock_; }
    int32_t FreeAllowance() const { return freeAllowance_; }
    int32_t SlotsPerBlock() const { return slotsPerBlock_; }
    int32_t BitmapWords() const { return bitmapWords_; }
    int32_t SlotSize() const { return slotSize_; }
    int32_t Alignment() const { return alignment_; }
    int32_t SlotsInUse() const { return slotsInUse_; }

private:
    static void FreeBlock(Block *block);
    void ReleaseBlock(int32_t index);

    Block **blocks_ = nullptr;
    int32_t blockCount_ = 0;
    int32_t blockCapacity_ = 0;
    Block *currentBlock_ = nullptr;
    int32_t freeAllowance_ = 0;
    int32_t slotsPerBlock_ = 0;
    int32_t bitmapWords_ = 0;
    int32_t slotSize_ = 0;
    int32_t alignment_ = 0;
    int32_t slotsInUse_ = 0;
};

} // namespace Utils
