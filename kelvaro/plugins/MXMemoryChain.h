#pragma once
// A chain of large blocks handing out fixed-size elements that are never freed
// one by one: welding millions of vertices costs one allocation per block.
#include <cstddef>
#include <cstdint>

class MXMemoryChain {
public:
    MXMemoryChain(uint32_t blockSize, uint32_t elementSize);
    MXMemoryChain(const MXMemoryChain &) = delete;
    MXMemoryChain &operator=(const MXMemoryChain &) = delete;
    virtual ~MXMemoryChain();

    // One element of the element size, aligned as the block's data area is
    // when the element size is a multiple of the alignment.
    void *Allocate();
    // Frees every block.
    void Clear();

    uint32_t BlockCount() const;

private:
    struct Block {
        Block *next;
        Block *previous;
        uint8_t *cursor;
        uint8_t *start;
        uint8_t *end;
    };

    uint32_t blockSize_;
    uint32_t elementSize_;
    Block *current_ = nullptr;
    Block *first_ = nullptr;
};
