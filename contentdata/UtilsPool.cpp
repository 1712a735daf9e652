/*
 * Provides two allocators built on the kernel's allocator, each reporting exhaustion as null.
 * FrameMemory hands out pieces of fixed-size frames by advancing a used count, chains on a new
 * frame when the current one is too full, and gives memory back only in FreeAll. BlockMemory hands
 * out equal-sized slots from blocks that each track their free slots in a bitmap. It keeps its
 * block table sorted by address so that Free can find a pointer's block by binary search, and it
 * releases a block that becomes empty once enough free slots remain elsewhere. BlockMemory needs
 * Init before Alloc; after FreeAll, Alloc of either gives null.
 */
#include "contentdata/UtilsPool.h"

#include "vokbase/Alloc.h"

#include <bit>
#include <cstring>
#include <new>

namespace Utils {

namespace {

// Vok::Alloc::New, with exhaustion reported as null.
void *TryNew(size_t size) {
    try {
        return Vok::Alloc::New(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

} // namespace

// ---------------------------------------------------------------- FrameMemory

FrameMemory::FrameMemory(uint32_t frameSize) : frameSize_(frameSize) {
    // If the first frame cannot be had, both pointers are null and every Alloc gives null.
    firstFrame_ = currentFrame_ = NewFrame();
}

FrameMemory::~FrameMemory() { FreeAll(); }

FrameMemory::Frame *FrameMemory::NewFrame() {
    void *raw = TryNew(sizeof(Frame) + size_t(frameSize_));
    if (!raw) return nullptr;
    // The data area follows the header in the same allocation, so one Delete frees both.
    Frame *frame = new (raw) Frame;
    frame->data = reinterpret_cast<char *>(frame + 1);
    frame->used = 0;
    frame->next = nullptr;
    return frame;
}

void *FrameMemory::Alloc(size_t size, size_t alignment) {
    if (!currentFrame_) return nullptr;
    if (alignment == 0) alignment = 1;
    // need = size + alignment - 1, which must not exceed the frame size.
    if (size > frameSize_ || alignment - 1 > frameSize_ - size) return nullptr;
    const uint32_t need = uint32_t(size + alignment - 1);
    // Because need never exceeds the frame size, a fresh frame always fits and the loop ends.
    // Frames are only appended, so space left in a frame that was passed over is never used again.
    while (uint64_t(currentFrame_->used) + need > frameSize_) {
        if (!currentFrame_->next) {
            Frame *frame = NewFrame();
            if (!frame) return nullptr;
            currentFrame_->next = frame;
        }
        currentFrame_ = currentFrame_->next;
    }
    // Example: data at 0x1000, used 10, size 5, alignment 8: need is 12, at is 0x1011 rounded down
    // to 0x1010, and used becomes 22. The full alignment - 1 bytes are reserved whether or not the
    // padding is needed.
    uintptr_t at = reinterpret_cast<uintptr_t>(currentFrame_->data) + currentFrame_->used + alignment - 1;
    at -= at % alignment;
    currentFrame_->used += need;
    bytesAllocated_ += need;
    ++allocationCount_;
    return reinterpret_cast<void *>(at);
}

char *FrameMemory::StrDup(const char *text) {
    if (!text) return nullptr;
    const size_t length = std::strlen(text);
    char *copy = static_cast<char *>(Alloc(length + 1, 1));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

void FrameMemory::FreeAll() {
    Frame *frame = firstFrame_;
    while (frame) {
        Frame *next = frame->next;
        Vok::Alloc::Delete(frame);
        frame = next;
    }
    firstFrame_ = currentFrame_ = nullptr;
    // A frame size of 0 together with a null current frame makes later Alloc calls give null.
    bytesAllocated_ = allocationCount_ = frameSize_ = 0;
}

// ---------------------------------------------------------------- BlockMemory

BlockMemory::~BlockMemory() { FreeAll(); }

bool BlockMemory::Init(int32_t freeAllowance, int32_t slotSize, int32_t slotsPerBlock) {
    FreeAll();
    if (slotSize < 1 || slotsPerBlock < 1) return false;
    // Example: a slot size of 10 and 50 slots a block become 12 and 64, which need two bitmap
    // words.
    const int64_t size = (int64_t(slotSize) + 3) & ~int64_t(3);
    const int64_t slots = (int64_t(slotsPerBlock) + 31) & ~int64_t(31);
    const int32_t alignment = 4;
    // The slot area plus the alignment slack must fit in int32.
    if (size > INT32_MAX || slots > INT32_MAX || size * slots + alignment - 1 > INT32_MAX) return false;
    Block **table = static_cast<Block **>(TryNew(sizeof(Block *)));
    if (!table) return false;
    table[0] = nullptr;
    blocks_ = table;
    blockCount_ = 0;
    blockCapacity_ = 1;
    currentBlock_ = nullptr;
    freeAllowance_ = freeAllowance;
    slotSize_ = int32_t(size);
    slotsPerBlock_ = int32_t(slots);
    bitmapWords_ = int32_t(slots / 32);
    alignment_ = alignment;
    slotsInUse_ = 0;
    return true;
}

void *BlockMemory::Alloc() {
    if (slotSize_ <= 0) return nullptr; // not initialised
    if (!currentBlock_) {
        int32_t index = AddBlock();
        if (index < 0) return nullptr;
        // This takes blocks_[index] rather than the last entry, because AddBlock's insertion step
        // may have placed the new block earlier in the table.
        currentBlock_ = blocks_[index];
    }
    void *slot = AllocFromBlock(currentBlock_);
    // A full current block is replaced by the fullest block that still has room, or by null, in
    // which case the next Alloc adds a block.
    if (currentBlock_->inUse >= slotsPerBlock_) SelectCurrentBlock();
    return slot;
}

int32_t BlockMemory::AddBlock() {
    if (slotSize_ <= 0) return -1;
    while (blockCount_ >= blockCapacity_) {
        Block **table = static_cast<Block **>(TryNew((size_t(blockCapacity_) + 4) * sizeof(Block *)));
        if (!table) return -1;
        if (blockCount_) std::memcpy(table, blocks_, size_t(blockCount_) * sizeof(Block *));
        Vok::Alloc::Delete(blocks_);
        blocks_ = table;
        ++blockCapacity_;
    }
    Block *block = static_cast<Block *>(TryNew(sizeof(Block)));
    if (!block) return -1;
    const size_t area = size_t(slotSize_) * size_t(slotsPerBlock_);
    block->raw = static_cast<char *>(TryNew(area + size_t(alignment_) - 1));
    // The bitmap is only requested once the slot area was obtained.
    block->freeBits = block->raw ? static_cast<uint32_t *>(TryNew(size_t(bitmapWords_) * sizeof(uint32_t))) : nullptr;
    if (!block->raw || !block->freeBits) {
        Vok::Alloc::Delete(block->raw);
        Vok::Alloc::Delete(block);
        return -1;
    }
    // A set bit marks a free slot.
    for (int32_t w = 0; w < bitmapWords_; ++w) block->freeBits[w] = 0xFFFFFFFFu;
    block->inUse = 0;
    uintptr_t base = reinterpret_cast<uintptr_t>(block->raw) + uintptr_t(alignment_) - 1;
    base -= base % uintptr_t(alignment_);
    block->base = reinterpret_cast<char *>(base);
    block->end = block->base + area;
    // One insertion step keeps the table sorted by slot-area address.
    int32_t index = blockCount_;
    while (index > 0 && reinterpret_cast<uintptr_t>(blocks_[index - 1]->base) > base) {
        blocks_[index] = blocks_[index - 1];
        --index;
    }
    blocks_[index] = block;
    ++blockCount_;
    return index;
}

void *BlockMemory::AllocFromBlock(Block *block) {
    if (!block) return nullptr;
    // The scan starts at the last word, so a fresh block of 64 slots gives slot 32 first, then 33
    // to 63, then 0 to 31.
    for (int32_t w = bitmapWords_ - 1; w >= 0; --w) {
        const uint32_t bits = block->freeBits[w];
        if (!bits) continue;
        // Slot 32w + k is bit 31 - k: the lowest free slot is the highest set bit.
        const int k = std::countl_zero(bits);
        block->freeBits[w] = bits & ~(0x80000000u >> k);
        ++block->inUse;
        ++slotsInUse_;
        return block->base + (size_t(w) * 32 + size_t(k)) * size_t(slotSize_);
    }
    return nullptr;
}

bool BlockMemory::Free(void *pointer) {
    // The current block is chosen again whenever the count in use, taken before this free, is a
    // multiple of 16 (0 included).
    if (slotsInUse_ % 16 == 0) SelectCurrentBlock();
    const uintptr_t p = reinterpret_cast<uintptr_t>(pointer);
    int32_t lo = 0;
    int32_t hi = blockCount_ - 1;
    int32_t found = -1;
    // Binary search works because the blocks' slot areas lie in ascending address order and do not
    // overlap; a pointer outside all of them gives false.
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const Block *b = blocks_[mid];
        if (p < reinterpret_cast<uintptr_t>(b->base))
            hi = mid - 1;
        else if (p >= reinterpret_cast<uintptr_t>(b->end))
            lo = mid + 1;
        else {
            found = mid;
            break;
        }
    }
    if (found < 0) return false;
    Block *block = blocks_[found];
    // A pointer inside a slot but not at its start frees that slot.
    const uintptr_t slot = (p - reinterpret_cast<uintptr_t>(block->base)) / uintptr_t(slotSize_);
    bool freed = false;
    if (slot < uintptr_t(slotsPerBlock_)) {
        uint32_t &word = block->freeBits[slot / 32];
        const uint32_t bit = 0x80000000u >> (slot % 32);
        // A slot that is already free gives false and leaves the counts as they were.
        if (!(word & bit)) {
            word |= bit;
            --block->inUse;
            --slotsInUse_;
            freed = true;
        }
    }
    // The free slots that would remain in the other blocks.
    const int64_t freeElsewhere = int64_t(blockCount_ - 1) * slotsPerBlock_ - slotsInUse_;
    // Example: three blocks of 64 slots, 100 in use, allowance 20: the other two blocks hold 128 -
    // 100 = 28 free slots, more than 20, so the empty block is released.
    if (block->inUse == 0 && int64_t(freeAllowance_) < freeElsewhere) {
        ReleaseBlock(found);
        SelectCurrentBlock();
    }
    return freed;
}

void BlockMemory::SelectCurrentBlock() {
    Block *choice = nullptr;
    // Picks the non-full block with the most slots in use, and the highest index on a tie, so that
    // new slots fill partly used blocks and emptier blocks can become empty.
    for (int32_t i = blockCount_ - 1; i >= 0; --i) {
        Block *b = blocks_[i];
        if (b->inUse >= slotsPerBlock_) continue;
        if (!choice || b->inUse > choice->inUse) choice = b;
    }
    currentBlock_ = choice;
}

void BlockMemory::FreeBlock(Block *block) {
    Vok::Alloc::Delete(block->raw);
    Vok::Alloc::Delete(block->freeBits);
    Vok::Alloc::Delete(block);
}

void BlockMemory::ReleaseBlock(int32_t index) {
    Block *block = blocks_[index];
    if (currentBlock_ == block) currentBlock_ = nullptr;
    FreeBlock(block);
    // Shifting the later entries down keeps the table sorted; the table's capacity is not reduced.
    for (int32_t i = index + 1; i < blockCount_; ++i) blocks_[i - 1] = blocks_[i];
    --blockCount_;
}

void BlockMemory::FreeAll() {
    for (int32_t i = 0; i < blockCount_; ++i) FreeBlock(blocks_[i]);
    Vok::Alloc::Delete(blocks_);
    blocks_ = nullptr;
    blockCount_ = blockCapacity_ = 0;
    currentBlock_ = nullptr;
    // A slot size of 0 makes Alloc and AddBlock refuse until the next Init.
    freeAllowance_ = slotsPerBlock_ = bitmapWords_ = slotSize_ = alignment_ = slotsInUse_ = 0;
}

} // namespace Utils
