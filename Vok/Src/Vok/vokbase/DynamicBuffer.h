#pragma once
// Vok::DynamicBuffer: a growable block of memory with a read and write
// position, the store behind the memory stream (TBuffer).
//
// Fields: data (the block), position (next byte read or written), capacity
// (bytes allocated), size (bytes of content: the high-water mark of writes),
// step (growth granularity, at least 1) and external (data belongs to
// someone else: writes are refused and the block is never freed).
//
// A write that does not fit makes a new block of
// step x ceil((position + n) / step) bytes, copies the old capacity bytes
// into it and frees the old one. When the position stands past the content
// (a seek beyond the end), the gap between the content and the position is
// zero-filled before the write, so no byte of the content is ever
// uninitialised memory. Positions and sizes stay below 2^31: a write that
// would reach past 0x7FFFFFFF bytes, or whose block cannot be allocated, is
// refused (0 bytes written).
#include <cstdint>

namespace Vok {

class DynamicBuffer {
public:
    static constexpr uint32_t kMaxSize = 0x7FFFFFFF;

    // An empty block (no data, counts 0, not external) that grows in steps
    // of step bytes (0 counts as 1); initialCapacity bytes are allocated at
    // once when it is above 0.
    explicit DynamicBuffer(uint32_t step = 4096, uint32_t initialCapacity = 0);
    // Frees the block unless it is external.
    ~DynamicBuffer();
    DynamicBuffer(const DynamicBuffer &) = delete;
    DynamicBuffer &operator=(const DynamicBuffer &) = delete;

    // Frees the block (unless external) and sets data, position, capacity
    // and size to 0 and external to false; step is kept.
    void Clear();
    // Reads from size bytes that belong to the caller: the block becomes
    // external (capacity and size = size, position 0). The bytes must live
    // as long as the block uses them.
    void SetExternal(const void *bytes, uint32_t size);

    // Copies min(n, size - position) bytes at the position and advances it;
    // 0 for null data, n = 0 or a position at or past the size.
    uint32_t Read(void *out, uint32_t n);
    // Writes n bytes at the position (growing the block, see above),
    // advances it and raises size to it; gives n, or 0 when nothing was
    // written (null data, n = 0, external, too large, no memory).
    uint32_t Write(const void *in, uint32_t n);
    // Moves the position to offset, cut to the capacity.
    void SetPosition(uint32_t offset);

    uint8_t *data = nullptr;
    uint32_t position = 0;
    uint32_t capacity = 0;
    uint32_t size = 0;
    uint32_t step = 1;
    bool external = false;
};

} // namespace Vok
