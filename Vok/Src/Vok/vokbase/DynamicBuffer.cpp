/*
 * Keeps a byte block that Write grows in whole steps, while Read, Write and SetPosition share one
 * position into it. SetExternal lends the caller's bytes for reading only. Clear resets every
 * count and frees the block only when the buffer allocated it.
 */
#include "vokbase/DynamicBuffer.h"

#include <cstdlib>
#include <cstring>

namespace Vok {

DynamicBuffer::DynamicBuffer(uint32_t growStep, uint32_t initialCapacity) : step(growStep ? growStep : 1) {
    // If the capacity is above kMaxSize or malloc fails, the buffer stays empty with capacity 0,
    // and the first Write allocates.
    if (initialCapacity > 0 && initialCapacity <= kMaxSize) {
        data = static_cast<uint8_t *>(std::malloc(initialCapacity));
        if (data)
            capacity = initialCapacity;
    }
}

DynamicBuffer::~DynamicBuffer() { Clear(); }

void DynamicBuffer::Clear() {
    if (!external)
        std::free(data);
    data = nullptr;
    position = capacity = size = 0;
    external = false;
}

void DynamicBuffer::SetExternal(const void *bytes, uint32_t byteCount) {
    Clear();
    if (!bytes)
        return;
    data = static_cast<uint8_t *>(const_cast<void *>(bytes));
    capacity = size = byteCount;
    external = true;
}

uint32_t DynamicBuffer::Read(void *out, uint32_t n) {
    if (!out || n == 0 || position >= size)
        return 0;
    // The check above ensures position is below size, so this never underflows: with position 10,
    // size 12 and n 5, 2 bytes are copied.
    const uint32_t count = n < size - position ? n : size - position;
    std::memcpy(out, data + position, count);
    position += count;
    return count;
}

uint32_t DynamicBuffer::Write(const void *in, uint32_t n) {
    if (!in || n == 0 || external)
        return 0;
    const uint64_t end = uint64_t(position) + n;
    if (end > kMaxSize)
        return 0;
    // SetPosition keeps position at most capacity, so this difference never wraps.
    if (capacity - position < n) {
        const uint64_t s = step ? step : 1;
        // Rounds end up to a multiple of step: with step 4096, position 0 and n 5000 this gives
        // 8192. If rounding would pass kMaxSize, exactly end bytes are taken.
        const uint64_t wanted = (end + s - 1) / s * s;
        const uint32_t newCapacity = uint32_t(wanted > kMaxSize ? end : wanted);
        auto *grown = static_cast<uint8_t *>(std::malloc(newCapacity));
        // On a failed malloc, the old block, its counts and the position stay as they were.
        if (!grown)
            return 0;
        if (data && capacity > 0)
            std::memcpy(grown, data, capacity);
        std::free(data);
        data = grown;
        capacity = newCapacity;
    }
    // A position past the content (after a seek beyond the end): the bytes
    // in between become zeros, never whatever the block held.
    if (position > size)
        std::memset(data + size, 0, position - size);
    std::memcpy(data + position, in, n);
    position += n;
    if (size < position)
        size = position;
    return n;
}

// An offset past capacity is cut to it, e.g. 9000 with capacity 8192 gives 8192. A later Write
// then zero-fills from size up to there.
void DynamicBuffer::SetPosition(uint32_t offset) { position = offset < capacity ? offset : capacity; }

} // namespace Vok
