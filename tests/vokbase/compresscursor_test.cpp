// The compression read cursor and its byte sources.
#include "vokbase/CompressCursor.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using Vok::Compress::IOSlave;
using Vok::Compress::IOSlaveFile;
using Vok::Compress::IOSlaveMemory;
using Vok::Compress::IOSlaveReadCursor;

namespace {

// Byte i is i*31+7 modulo 256, so every offset has a known value that differs from its neighbours.
std::vector<uint8_t> Sequence(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 31 + 7);
    return v;
}

// A memory source that counts the calls the cursor makes.
class CountingSource : public IOSlave {
public:
    // The memory source reads straight from the vector's bytes, so the vector must outlive the
    // source.
    explicit CountingSource(const std::vector<uint8_t> &data) : memory_(data.data(), uint32_t(data.size())) {}
    bool Seek(uint32_t position) override {
        ++seeks;
        lastSeek = position;
        // The seek is counted even when failSeek forces a failure, which lets a test make the
        // cursor see a seek error.
        return !failSeek && memory_.Seek(position);
    }
    uint32_t Size() override { return memory_.Size(); }
    uint32_t Read(void *buffer, uint32_t count) override {
        ++reads;
        // Records the number of bytes asked for, not the number delivered, so tests can see how
        // much the cursor requested.
        lastAsked = count;
        return memory_.Read(buffer, count);
    }
    int seeks = 0;
    int reads = 0;
    uint32_t lastSeek = 0;
    uint32_t lastAsked = 0;
    bool failSeek = false;

private:
    IOSlaveMemory memory_;
};

// Access returns length bytes starting offset bytes past the cursor position, or null when they
// cannot be had.
const uint8_t *At(IOSlaveReadCursor &c, uint32_t offset, uint32_t length) {
    return static_cast<const uint8_t *>(c.Access(offset, length));
}

} // namespace

TEST(IOSlaveMemory, SeekAndRead) {
    const auto data = Sequence(10);
    IOSlaveMemory m(data.data(), 10);
    EXPECT_EQ(m.Size(), 10u);
    uint8_t buf[16];
    EXPECT_EQ(m.Read(buf, 4), 4u);
    EXPECT_EQ(std::memcmp(buf, data.data(), 4), 0);
    EXPECT_TRUE(m.Seek(8));
    // Only bytes 8 and 9 remain of the 10, so 2 are delivered.
    EXPECT_EQ(m.Read(buf, 16), 2u);
    EXPECT_EQ(buf[0], data[8]);
    EXPECT_EQ(m.Read(buf, 16), 0u);
    // Seeking to the size succeeds; one past it fails.
    EXPECT_TRUE(m.Seek(10)); // the end itself
    EXPECT_FALSE(m.Seek(11));
    // A null data pointer gives a size of 0, whatever size is passed.
    IOSlaveMemory none(nullptr, 5);
    EXPECT_EQ(none.Size(), 0u);
    EXPECT_EQ(none.Read(buf, 4), 0u);
}

TEST(IOSlaveReadCursor, RequestInsideTheWindowCostsNoSourceCall) {
    const auto data = Sequence(100);
    CountingSource src(data);
    IOSlaveReadCursor c(&src);
    const uint8_t *p = At(c, 0, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, data.data(), 10), 0);
    // The first access makes one seek to 0 and one read of exactly the 10 bytes asked for, and
    // sizes the buffer to match.
    EXPECT_EQ(src.reads, 1);
    EXPECT_EQ(src.lastAsked, 10u);
    EXPECT_EQ(c.Capacity(), 10u);
    EXPECT_EQ(c.Filled(), 10u);

    // Ending exactly at filled: answered from the window.
    const uint8_t *q = At(c, 5, 5);
    EXPECT_EQ(q, p + 5);
    // Advancing within the window only moves the position: offset 0 now maps to p+3, and
    // AccessByte(6) reads window byte 9.
    c += 3;
    EXPECT_EQ(At(c, 0, 7), p + 3);
    EXPECT_EQ(c.AccessByte(6), data[9]);
    EXPECT_EQ(src.reads, 1);
    EXPECT_EQ(src.seeks, 1);
}

TEST(IOSlaveReadCursor, RequestEqualToCapacityReplacesTheBuffer) {
    const auto data = Sequence(100);
    CountingSource src(data);
    IOSlaveReadCursor c(&src);
    ASSERT_NE(At(c, 0, 10), nullptr);
    const uint8_t *before = c.Buffer();
    c += 4;
    // After += 4 the request ends at 4+10=14, past capacity 10, so a new buffer of the same size
    // is made and bytes 4 to 9 move to its start.
    const uint8_t *p = At(c, 0, 10); // offset + length == capacity
    ASSERT_NE(p, nullptr);
    EXPECT_NE(c.Buffer(), before); // a new block of the same size
    EXPECT_EQ(c.Capacity(), 10u);
    EXPECT_EQ(c.WindowStart(), 4u);
    EXPECT_EQ(c.Position(), 0u);
    EXPECT_EQ(std::memcmp(p, data.data() + 4, 10), 0);
    // The six kept bytes were copied; the source was asked for the rest only.
    EXPECT_EQ(src.lastSeek, 10u);
    EXPECT_EQ(src.lastAsked, 4u);
}

TEST(IOSlaveReadCursor, SmallerRequestMovesTheKeptBytes) {
    const auto data = Sequence(100);
    CountingSource src(data);
    IOSlaveReadCursor c(&src);
    ASSERT_NE(At(c, 0, 16), nullptr);
    const uint8_t *buffer = c.Buffer();
    c += 10;
    // The request ends at 10+2+8=20, past filled 16, but the 6 kept bytes plus 10 more fit in
    // capacity 16, so the bytes move within the same buffer.
    const uint8_t *p = At(c, 2, 8); // needs 10 < capacity 16
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(c.Buffer(), buffer); // no new block
    EXPECT_EQ(p, buffer + 2);
    EXPECT_EQ(c.WindowStart(), 10u);
    EXPECT_EQ(c.Filled(), 16u);
    // The seek resumes at the old filled end, 16.
    EXPECT_EQ(src.lastSeek, 16u);
    // 16 minus the 6 kept bytes: the window is topped up to full capacity, not just to the 10
    // bytes needed.
    EXPECT_EQ(src.lastAsked, 10u);
    EXPECT_EQ(std::memcmp(p, data.data() + 12, 8), 0);
}

TEST(IOSlaveReadCursor, BufferGrowsToTheLargestRequest) {
    const auto data = Sequence(1000);
    CountingSource src(data);
    IOSlaveReadCursor c(&src);
    ASSERT_NE(At(c, 0, 4), nullptr);
    // Needing 100 bytes against capacity 4 grows the buffer to exactly 100.
    ASSERT_NE(At(c, 10, 90), nullptr);
    EXPECT_EQ(c.Capacity(), 100u);
    EXPECT_EQ(std::memcmp(At(c, 10, 90), data.data() + 10, 90), 0);
    c += 50;
    ASSERT_NE(At(c, 0, 20), nullptr);
    EXPECT_EQ(c.Capacity(), 100u); // never shrinks
}

TEST(IOSlaveReadCursor, EndOfInputDetachesAndFreesTheWindow) {
    const auto data = Sequence(20);
    CountingSource src(data);
    IOSlaveReadCursor c(&src);
    ASSERT_NE(At(c, 0, 10), nullptr);
    c += 8;
    // Position 8 plus 30 reaches 38, past the 20 input bytes, so the read comes up short.
    EXPECT_EQ(At(c, 0, 30), nullptr); // the input ends inside the range
    EXPECT_EQ(c.Source(), nullptr);
    EXPECT_EQ(c.Buffer(), nullptr);
    EXPECT_EQ(c.Capacity(), 0u);
    EXPECT_EQ(c.Filled(), 0u);
    EXPECT_EQ(c.Position(), 0u);
    // AbsolutePosition is still 8 after the detach.
    EXPECT_EQ(c.WindowStart(), 8u); // kept
    // Bytes that had been in the window are gone too.
    const int reads = src.reads;
    EXPECT_EQ(At(c, 0, 1), nullptr);
    EXPECT_EQ(c.AccessByte(0), 0);
    EXPECT_EQ(src.reads, reads);
    // Binding again brings it back, from position 0.
    c = &src;
    ASSERT_NE(At(c, 0, 20), nullptr);
    EXPECT_EQ(std::memcmp(At(c, 0, 20), data.data(), 20), 0);
}

TEST(IOSlaveReadCursor, AccessBytePastTheEndGivesZero) {
    const std::vector<uint8_t> data{0x11, 0x22, 0x33};
    CountingSource src(data);
    IOSlaveReadCursor c(&src);
    EXPECT_EQ(c.AccessByte(2), 0x33);
    EXPECT_EQ(c.AccessByte(0), 0x11);
    // Offset 3 is past the third and last byte, so the result is 0 and the cursor detaches.
    EXPECT_EQ(c.AccessByte(3), 0);
    EXPECT_EQ(c.Source(), nullptr);
}

TEST(IOSlaveReadCursor, AccessUInt32IsLittleEndian) {
    const std::vector<uint8_t> data{0x01, 0x02, 0x03, 0x04, 0x05, 0xFF};
    CountingSource src(data);
    IOSlaveReadCursor c(&src);
    EXPECT_EQ(c.AccessUInt32(0), 0x04030201u);
    // Bytes 03, 04, 05 and FF, lowest first.
    EXPECT_EQ(c.AccessUInt32(2), 0xFF050403u);
    c++;
    EXPECT_EQ(c.AccessUInt32(0), 0x05040302u);
    // At position 1, offset 2 needs bytes 3 to 6, but only 6 bytes exist.
    EXPECT_EQ(c.AccessUInt32(2), 0u); // one byte short
    EXPECT_EQ(c.Source(), nullptr);
}

TEST(IOSlaveReadCursor, FailedSeekDetaches) {
    const auto data = Sequence(50);
    CountingSource src(data);
    IOSlaveReadCursor c(&src);
    ASSERT_NE(At(c, 0, 10), nullptr);
    src.failSeek = true;
    // The range ends at 15, past filled 10, so the source is needed; the failed seek detaches the
    // cursor and frees its buffer.
    EXPECT_EQ(At(c, 5, 10), nullptr);
    EXPECT_EQ(c.Source(), nullptr);
    EXPECT_EQ(c.Buffer(), nullptr);
}

TEST(IOSlaveReadCursor, UnboundCursorAnswersNothing) {
    IOSlaveReadCursor c;
    EXPECT_EQ(c.Source(), nullptr);
    EXPECT_EQ(c.Access(0, 1), nullptr);
    EXPECT_EQ(c.AccessByte(0), 0);
    EXPECT_EQ(c.AccessUInt32(0), 0u);
    c += 5;
    c++;
    // An unbound cursor still counts moves: 5+1=6.
    EXPECT_EQ(c.AbsolutePosition(), 6u);
    IOSlaveReadCursor n(nullptr);
    EXPECT_EQ(n.Access(0, 4), nullptr);
}

TEST(IOSlaveReadCursor, MovingPastTheWindowReadsFromTheNewPosition) {
    const auto data = Sequence(200);
    CountingSource src(data);
    IOSlaveReadCursor c(&src);
    ASSERT_NE(At(c, 0, 8), nullptr);
    c += 5; // inside
    EXPECT_EQ(c.Position(), 5u);
    // 5+50=55 is past filled 8, so the window empties and the next access seeks to 55.
    c += 50; // past filled: the window is emptied
    EXPECT_EQ(c.Position(), 0u);
    EXPECT_EQ(c.Filled(), 0u);
    EXPECT_EQ(c.WindowStart(), 55u);
    EXPECT_EQ(c.AbsolutePosition(), 55u);
    EXPECT_EQ(c.AccessByte(0), data[55]);
    EXPECT_EQ(src.lastSeek, 55u);
    // Seven single steps move within the refilled window, to 55+7=62.
    for (int i = 0; i < 7; ++i)
        c++;
    EXPECT_EQ(c.AccessByte(0), data[62]);
    // The absolute position stops at the largest 32-bit value.
    c += 0xFFFFFFF0u;
    c += 0xFFu;
    EXPECT_EQ(c.AbsolutePosition(), 0xFFFFFFFFu);
    // Nothing lies at that position in a 200-byte input.
    EXPECT_EQ(c.Access(0, 1), nullptr);
}

TEST(IOSlaveReadCursor, CopiesHaveTheirOwnWindow) {
    const auto data = Sequence(64);
    CountingSource src(data);
    IOSlaveReadCursor a(&src);
    ASSERT_NE(At(a, 0, 32), nullptr);
    a += 4;
    // The copy gets its own buffer with the same window contents and position, so it answers
    // without calling the source.
    IOSlaveReadCursor b(a);
    EXPECT_NE(b.Buffer(), a.Buffer());
    EXPECT_EQ(b.Position(), 4u);
    EXPECT_EQ(b.Filled(), 32u);
    EXPECT_EQ(b.AccessByte(0), data[4]);
    const int reads = src.reads;
    {
        IOSlaveReadCursor c;
        c = b;
        c += 10;
        EXPECT_EQ(c.AccessByte(0), data[14]);
        IOSlaveReadCursor &same = c;
        c = same; // assigning the cursor to itself keeps the window
        EXPECT_EQ(c.AccessByte(0), data[14]);
    }
    // None of the copies' accesses went back to the source; each was answered from a copied
    // window.
    EXPECT_EQ(src.reads, reads);
    EXPECT_EQ(a.AccessByte(0), data[4]);
    // Assigning a source starts again at position 0, keeping the buffer.
    const uint8_t *buffer = a.Buffer();
    // Unlike a failure detach, this keeps the allocation and only empties it.
    a = &src;
    EXPECT_EQ(a.AbsolutePosition(), 0u);
    EXPECT_EQ(a.Filled(), 0u);
    EXPECT_EQ(a.Buffer(), buffer);
    EXPECT_EQ(a.AccessByte(0), data[0]);
    // A detached copy of a detached cursor.
    IOSlaveReadCursor d;
    IOSlaveReadCursor e(d);
    EXPECT_EQ(e.Source(), nullptr);
    EXPECT_EQ(e.Buffer(), nullptr);
}

// A walk over a large input as a coder does it: every byte seen matches the
// source, and the source sees few, large reads.
TEST(IOSlaveReadCursor, SequentialWalkMatchesTheInput) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(200000);
    for (auto &b : data)
        b = uint8_t(rng());
    CountingSource src(data);
    IOSlaveReadCursor c(&src);
    // Sizes the buffer at 4114 bytes; later requests reach at most 7+18=25 bytes past the
    // position, so capacity never grows and each refill asks for nearly the whole buffer.
    ASSERT_NE(c.Access(0, 4096 + 18), nullptr); // the coder's look-ahead window
    size_t pos = 0;
    while (pos + 32 < data.size()) {
        uint32_t len = 1 + rng() % 18;
        uint32_t off = rng() % 8;
        // Stops before a request runs past the input, which would detach the cursor.
        if (pos + off + len > data.size())
            break;
        const uint8_t *p = At(c, off, len);
        ASSERT_NE(p, nullptr) << pos;
        ASSERT_EQ(std::memcmp(p, data.data() + pos + off, len), 0) << pos;
        uint32_t step = 1 + rng() % 9;
        c += step;
        pos += step;
    }
    EXPECT_EQ(c.Capacity(), 4096u + 18);
    // The limit is 200 reads for 200000 bytes; refills of about 4 KB need roughly 49.
    EXPECT_LT(src.reads, int(data.size() / 1000));
}

TEST(IOSlaveFile, ReadsThroughADescriptorOrAPath) {
    std::string tmpl = Vok::Platform::TempFolder() + "/cursor_test.XXXXXX";
    std::vector<char> nameBuf(tmpl.begin(), tmpl.end());
    nameBuf.push_back(0);
    char *name = nameBuf.data();
    // mkstemp rewrites the XXXXXX in place, so the name must sit in a writable, terminated buffer.
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    const auto data = Sequence(5000);
    ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));

    {
        IOSlaveFile byFd(fd);
        EXPECT_TRUE(byFd.IsOpen());
        // Reports the file's full size, even though the write left the descriptor's offset at the
        // end.
        EXPECT_EQ(byFd.Size(), 5000u);
        IOSlaveReadCursor c(&byFd);
        const uint8_t *p = At(c, 100, 1000);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::memcmp(p, data.data() + 100, 1000), 0);
        c += 4000;
        EXPECT_EQ(c.AccessUInt32(0), uint32_t(data[4000]) | uint32_t(data[4001]) << 8 |
                                         uint32_t(data[4002]) << 16 | uint32_t(data[4003]) << 24);
        // Position 4000 plus 990 plus 20 reaches 5010, past the 5000-byte file.
        EXPECT_EQ(At(c, 990, 20), nullptr); // past the end
    }
    // The caller's descriptor stays open.
    EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    ::close(fd);

    {
        IOSlaveFile byPath(name);
        ASSERT_TRUE(byPath.IsOpen());
        IOSlaveReadCursor c(&byPath);
        EXPECT_EQ(c.AccessByte(4999), data[4999]);
        // 5000 equals the size, so that offset lies past the last byte.
        EXPECT_EQ(c.AccessByte(5000), 0);
    }
    ::unlink(name);

    // An open failure leaves a source that answers false or 0 to everything, so a cursor over it
    // gets null.
    IOSlaveFile missing("/nonexistent/folder/file");
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_FALSE(missing.Seek(0));
    EXPECT_EQ(missing.Size(), 0u);
    uint8_t b;
    EXPECT_EQ(missing.Read(&b, 1), 0u);
    IOSlaveReadCursor c(&missing);
    EXPECT_EQ(c.Access(0, 1), nullptr);
}
