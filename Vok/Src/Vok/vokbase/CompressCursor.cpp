/*
 * Implements the two byte sources and the windowed read cursor. The cursor calls a source's Seek
 * and Read only from Access, when a request runs past the bytes it holds. Access moves the unread
 * bytes to the front of the buffer, grows the buffer when the request needs it, seeks the source
 * to just past the kept bytes and reads once. Any failure frees the buffer and detaches the
 * cursor. operator+= either moves within the window or empties it, so the next Access reads from
 * the new absolute position.
 */
#include "vokbase/CompressCursor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace Vok::Compress {

// ---------------------------------------------------------------------------
// Sources
// ---------------------------------------------------------------------------

IOSlave::~IOSlave() = default;

// A null block gets size 0, so Seek accepts only 0 and Read always returns 0.
IOSlaveMemory::IOSlaveMemory(const void *data, uint32_t size)
    : data_(static_cast<const uint8_t *>(data)), size_(data ? size : 0) {}

bool IOSlaveMemory::Seek(uint32_t position) {
    if (position > size_)
        return false;
    position_ = position;
    return true;
}

// Seek keeps position_ at most size_, so this subtraction cannot wrap; at the end it is 0.
uint32_t IOSlaveMemory::Read(void *buffer, uint32_t count) {
    uint32_t n = size_ - position_;
    if (n > count)
        n = count;
    if (n > 0)
        std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return n;
}

IOSlaveFile::IOSlaveFile(int descriptor) : descriptor_(descriptor), owned_(false) {}

IOSlaveFile::IOSlaveFile(const char *path)
    : descriptor_(path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1), owned_(true) {}

IOSlaveFile::~IOSlaveFile() {
    if (owned_ && descriptor_ >= 0)
        ::close(descriptor_);
}

bool IOSlaveFile::Seek(uint32_t position) {
    if (descriptor_ < 0)
        return false;
    return ::lseek(descriptor_, off_t(position), SEEK_SET) == off_t(position);
}

uint32_t IOSlaveFile::Size() {
    struct stat st;
    if (descriptor_ < 0 || ::fstat(descriptor_, &st) != 0 || st.st_size < 0)
        return 0;
    // Files of 4 GB or more report 0xFFFFFFFF, the largest value the return type holds.
    return st.st_size > off_t(0xFFFFFFFF) ? 0xFFFFFFFFu : uint32_t(st.st_size);
}

uint32_t IOSlaveFile::Read(void *buffer, uint32_t count) {
    if (descriptor_ < 0)
        return 0;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    // A read cut short by a signal is retried; end of file (0) or any other error stops the loop,
    // and the bytes gathered so far are returned.
    while (done < count) {
        ssize_t n = ::read(descriptor_, out + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += uint32_t(n);
    }
    return done;
}

// ---------------------------------------------------------------------------
// The cursor
// ---------------------------------------------------------------------------

IOSlaveReadCursor::IOSlaveReadCursor() = default;

IOSlaveReadCursor::IOSlaveReadCursor(IOSlave *source) : source_(source) {}

IOSlaveReadCursor::IOSlaveReadCursor(const IOSlaveReadCursor &other) { *this = other; }

IOSlaveReadCursor::~IOSlaveReadCursor() { FreeBuffer(); }

void IOSlaveReadCursor::FreeBuffer() {
    ::operator delete(buffer_);
    buffer_ = nullptr;
}

// Buffer and capacity stay, so rebinding reuses the allocation; the next Access refills from
// absolute position 0.
IOSlaveReadCursor &IOSlaveReadCursor::operator=(IOSlave *source) {
    source_ = source;
    windowStart_ = 0;
    position_ = 0;
    filled_ = 0;
    return *this;
}

IOSlaveReadCursor &IOSlaveReadCursor::operator=(const IOSlaveReadCursor &other) {
    if (this == &other)
        return *this;
    FreeBuffer();
    source_ = other.source_;
    windowStart_ = other.windowStart_;
    position_ = 0;
    filled_ = 0;
    capacity_ = 0;
    if (other.buffer_) {
        // Only the filled bytes are copied, but the full capacity is allocated, so the copy has
        // the same room to refill.
        buffer_ = static_cast<uint8_t *>(::operator new(other.capacity_, std::nothrow));
        if (!buffer_) {
            source_ = nullptr; // detached, without a window
            return *this;
        }
        std::memcpy(buffer_, other.buffer_, other.filled_);
        capacity_ = other.capacity_;
        filled_ = other.filled_;
        position_ = other.position_;
    }
    return *this;
}

// Every failing path of Access ends here; until a source is bound again, every request fails at
// step 2 because the window is empty.
const void *IOSlaveReadCursor::Fail() {
    FreeBuffer();
    source_ = nullptr;
    position_ = 0;
    filled_ = 0;
    capacity_ = 0;
    return nullptr;
}

const void *IOSlaveReadCursor::Access(uint32_t offset, uint32_t length) {
    const uint64_t need = uint64_t(offset) + length; // bytes from the position
    // 1. Inside the window.
    if (position_ + need <= filled_ && buffer_)
        return buffer_ + position_ + offset;
    // 2. Nothing to refill from.
    if (!source_)
        return Fail();
    if (need > 0xFFFFFFFFu)
        return Fail();
    // 3. Keep the bytes not yet passed, at the start of the buffer.
    const uint32_t kept = filled_ - position_;
    // Only a strictly smaller request reuses the buffer. An equal or larger one gets a new block
    // of exactly need bytes, so the capacity never shrinks.
    if (need < capacity_) {
        if (kept > 0 && position_ > 0)
            std::memmove(buffer_, buffer_ + position_, kept);
    } else {
        uint8_t *block = static_cast<uint8_t *>(::operator new(size_t(need), std::nothrow));
        if (!block)
            return Fail();
        if (kept > 0)
            std::memcpy(block, buffer_ + position_, kept);
        FreeBuffer();
        buffer_ = block;
        capacity_ = uint32_t(need);
    }
    // Example: with windowStart 100, position 30, filled 50 and capacity 64, a request at offset
    // 10 of length 20 has need 30. Twenty kept bytes move to the front and windowStart becomes
    // 130. The source seeks to 150 and up to 44 bytes are read; with all 44 in, filled is 64 and
    // buffer + 10 is returned.
    windowStart_ += position_;
    filled_ = kept;
    position_ = 0;
    // 4. The source continues just after the kept bytes.
    const uint64_t next = uint64_t(windowStart_) + filled_;
    if (next > 0xFFFFFFFFu || !source_->Seek(uint32_t(next)))
        return Fail();
    // 5. One read fills the rest of the buffer.
    const uint32_t room = capacity_ - filled_;
    if (room > 0) {
        uint32_t got = source_->Read(buffer_ + filled_, room);
        filled_ += got < room ? got : room;
    }
    // 6. The whole range must be there now.
    if (need <= filled_)
        return buffer_ + offset;
    // A short read, at the end of the input or on an error, leaves fewer than need bytes and
    // detaches the cursor.
    return Fail();
}

uint8_t IOSlaveReadCursor::AccessByte(uint32_t offset) {
    const uint8_t *p = static_cast<const uint8_t *>(Access(offset, 1));
    return p ? *p : 0;
}

uint32_t IOSlaveReadCursor::AccessUInt32(uint32_t offset) {
    const uint8_t *p = static_cast<const uint8_t *>(Access(offset, 4));
    if (!p)
        return 0;
    // Assembled byte by byte, so the result depends neither on the host's byte order nor on the
    // alignment of p.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

IOSlaveReadCursor &IOSlaveReadCursor::operator+=(uint32_t n) {
    // Landing exactly at filled_ still keeps the window; the next Access then refills with no
    // bytes kept.
    if (uint64_t(position_) + n <= filled_) {
        position_ += n;
        return *this;
    }
    // Past the window: it is emptied and starts at the new absolute position.
    uint64_t absolute = uint64_t(windowStart_) + position_ + n;
    windowStart_ = absolute > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(absolute);
    position_ = 0;
    filled_ = 0;
    return *this;
}

void IOSlaveReadCursor::operator++(int) { *this += 1; }

} // namespace Vok::Compress
