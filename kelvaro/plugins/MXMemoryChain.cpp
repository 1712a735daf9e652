/*
 * Hands out fixed-size elements by moving a cursor through large blocks linked in a chain.
 * Allocate moves to the next block, or opens a new one, when the current block is full. Clear and
 * the destructor free the whole chain at once, so elements are never given back one by one.
 */
#include "kelvaro/plugins/MXMemoryChain.h"

#include <new>

MXMemoryChain::MXMemoryChain(uint32_t blockSize, uint32_t elementSize)
    : blockSize_(blockSize), elementSize_(elementSize) {}

MXMemoryChain::~MXMemoryChain() { Clear(); }

void *MXMemoryChain::Allocate() {
    // A null current block means nothing was handed out since construction or Clear. A block is
    // full once one more element would pass its end: with 80000-byte blocks and 40-byte elements,
    // the 2001st element goes to a second block.
    if (!current_ || current_->cursor + elementSize_ > current_->end) {
        if (elementSize_ > blockSize_) return nullptr; // would never fit a block
        // A block already linked after the current one is reused from its start instead of
        // allocating a new one.
        if (current_ && current_->next) {
            // A block kept from before: start it over.
            current_ = current_->next;
            current_->cursor = current_->start;
        } else {
            // Header and data area in one allocation; the data follows the
            // header at a multiple of the strictest alignment.
            constexpr size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                      alignof(std::max_align_t);
            auto *raw = static_cast<uint8_t *>(::operator new(header + blockSize_));
            auto *block = reinterpret_cast<Block *>(raw);
            block->next = nullptr;
            block->previous = current_;
            block->start = raw + header;
            block->cursor = block->start;
            block->end = block->start + blockSize_;
            // The first block also becomes the head of the chain, which is where Clear and
            // BlockCount start walking.
            if (current_) current_->next = block;
            else first_ = block;
            current_ = block;
        }
    }
    void *element = current_->cursor;
    current_->cursor += elementSize_;
    return element;
}

void MXMemoryChain::Clear() {
    Block *block = first_;
    while (block) {
        // The next link is read before the block is deleted, because the link lives inside the
        // freed memory.
        Block *next = block->next;
        ::operator delete(static_cast<void *>(block));
        block = next;
    }
    first_ = current_ = nullptr;
}

uint32_t MXMemoryChain::BlockCount() const {
    uint32_t count = 0;
    for (const Block *block = first_; block; block = block->next) ++count;
    return count;
}
