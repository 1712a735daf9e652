#pragma once
// The compression read cursor: lets a coder look at its input as if it lay in
// one block of memory. The coder asks for `length` bytes at `offset` bytes
// past the cursor's position and gets a pointer to them; the cursor keeps a
// window of the input in a heap buffer and refills it from its byte source as
// the requests move forward. A request inside the window costs no source call.
#include <cstdint>

namespace Vok::Compress {

// A byte source of the cursor. Positions are absolute byte offsets.
class IOSlave {
public:
    IOSlave() = default;
    IOSlave(const IOSlave &) = delete;
    IOSlave &operator=(const IOSlave &) = delete;

    // Positions the source; false is a failure (the cursor then detaches).
    virtual bool Seek(uint32_t position) = 0;
    // Length of the whole input in bytes (0 when it cannot be told).
    virtual uint32_t Size() = 0;
    // Reads at most count bytes from the source's position into buffer and
    // moves the position past them; returns the number read (fewer at the end
    // of the input, 0 on an error).
    virtual uint32_t Read(void *buffer, uint32_t count) = 0;
    // The length bytes from position on where the source holds them in
    // memory already, so that a coder can read them in place instead of
    // through a cursor's copy; null when the source has no such block (the
    // default) or the range is not all inside it.
    virtual const uint8_t *InPlace(uint32_t position, uint32_t length) {
        (void)position;
        (void)length;
        return nullptr;
    }
    virtual ~IOSlave();
};

// A source over a block of memory that the caller keeps alive.
class IOSlaveMemory : public IOSlave {
public:
    IOSlaveMemory(const void *data, uint32_t size);
    // A position past the end of the block fails.
    bool Seek(uint32_t position) override;
    uint32_t Size() override { return size_; }
    uint32_t Read(void *buffer, uint32_t count) override;
    const uint8_t *InPlace(uint32_t position, uint32_t length) override {
        if (!data_ || position > size_ || length > size_ - position) return nullptr;
        return data_ + position;
    }

private:
    const uint8_t *data_;
    uint32_t size_;
    uint32_t position_ = 0;
};

// A source over a disk file, read through a POSIX descriptor. Built either
// over a descriptor the caller owns (it is used at its own offset: Seek moves
// it) or over a path that the source opens read-only and closes itself.
// (A source over a Vok::File takes the same shape once the callers need it;
// the compressor of the tool chain reads memory sources.)
class IOSlaveFile : public IOSlave {
public:
    // The descriptor stays the caller's; it is not closed.
    explicit IOSlaveFile(int descriptor);
    // Opens path read-only; IsOpen() tells whether that worked.
    explicit IOSlaveFile(const char *path);
    ~IOSlaveFile() override;

    bool IsOpen() const { return descriptor_ >= 0; }
    bool Seek(uint32_t position) override;
    uint32_t Size() override;
    // Reads until count bytes are in, the end of the file, or an error.
    uint32_t Read(void *buffer, uint32_t count) override;

private:
    int descriptor_;
    bool owned_;
};

// The cursor. Fields (in this order): the source (null when detached), the
// absolute source position of the buffer's first byte, the buffer (plain
// operator new/delete), the position as an offset into the buffer, the bytes
// of the buffer that hold source data, and the buffer's size.
// Invariant: position <= filled <= capacity; buffer byte i is source byte
// windowStart + i.
class IOSlaveReadCursor {
public:
    // A cursor without a source: every request outside the (empty) window fails.
    IOSlaveReadCursor();
    // A cursor bound to source (null gives a detached cursor), at absolute
    // position 0 with an empty window.
    explicit IOSlaveReadCursor(IOSlave *source);
    // A copy holds its own copy of the window (a failed allocation gives a
    // detached cursor without a window).
    IOSlaveReadCursor(const IOSlaveReadCursor &other);
    ~IOSlaveReadCursor();

    // Binds to source (null detaches): the cursor starts again at absolute
    // position 0 with an empty window; the buffer is kept for reuse.
    IOSlaveReadCursor &operator=(IOSlave *source);
    // Takes the other cursor's source, window and position (the window's
    // bytes are copied).
    IOSlaveReadCursor &operator=(const IOSlaveReadCursor &other);

    // Pointer to length bytes that start offset bytes past the position, or
    // null on failure. A failure (the input ends inside the range, the source
    // cannot seek, or memory runs out) frees the window and detaches the
    // cursor. The pointer is valid until the next call that refills, grows or
    // fails.
    const void *Access(uint32_t offset, uint32_t length);
    // The byte at offset past the position; 0 when Access fails.
    uint8_t AccessByte(uint32_t offset);
    // The little-endian 32-bit value at offset past the position; 0 when
    // Access fails.
    uint32_t AccessUInt32(uint32_t offset);

    // Moves the position forward by n bytes. Moving past the bytes in the
    // window empties the window (the buffer is kept); the next request reads
    // from the new absolute position. The absolute position stops at
    // 0xFFFFFFFF.
    IOSlaveReadCursor &operator+=(uint32_t n);
    // Moves the position forward by one byte.
    void operator++(int);

    // Read-only views of the state.
    IOSlave *Source() const { return source_; }
    uint32_t WindowStart() const { return windowStart_; }
    uint32_t Position() const { return position_; }
    uint32_t Filled() const { return filled_; }
    uint32_t Capacity() const { return capacity_; }
    // Absolute source position of the cursor.
    uint64_t AbsolutePosition() const { return uint64_t(windowStart_) + position_; }
    const uint8_t *Buffer() const { return buffer_; }

private:
    const void *Fail();
    void FreeBuffer();

    IOSlave *source_ = nullptr;
    uint32_t windowStart_ = 0;
    uint8_t *buffer_ = nullptr;
    uint32_t position_ = 0;
    uint32_t filled_ = 0;
    uint32_t capacity_ = 0;
};

} // namespace Vok::Compress
