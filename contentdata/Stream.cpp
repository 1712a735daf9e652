/*
 * Implements a buffered little-endian byte stream and two back ends, one over a file and one over
 * a growable memory block. Reads go through the inline Read, then ReadBuffered, which refills the
 * shared buffer through ReadRaw; typed values use ReadFixed, and arrays are encoded a chunk at a
 * time. Every write goes through Write, which first gives unread bytes back by moving the
 * underlying position to the logical one, and then calls WriteRaw. Seek moves inside the
 * read-ahead when it can, and otherwise uses SeekRaw. The back ends subtract avail in Tell and in
 * relative SeekRaw, so avail, index and buffer must stay consistent across all of these calls.
 */
#include "contentdata/Stream.h"

#include "contentdata/MorvexLog.h"
#include "vokbase/Exception.h"
#include "vokbase/Format.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

namespace {

// ---- Little-endian byte helpers: the only way values reach the bytes ----

void PutU16(uint8_t *p, uint16_t v) {
    // Low byte first: 0x1234 is stored as 34 12.
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void PutU32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
void PutU64(uint8_t *p, uint64_t v) {
    PutU32(p, uint32_t(v));
    PutU32(p + 4, uint32_t(v >> 32));
}
uint16_t GetU16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t GetU32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t GetU64(const uint8_t *p) { return uint64_t(GetU32(p)) | (uint64_t(GetU32(p + 4)) << 32); }

// memcpy copies the float's bit pattern into an integer without breaking the aliasing rules; the
// stored form is these raw IEEE bits.
uint32_t FloatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
float BitsFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

constexpr uint32_t kMaxCount = 0x7FFFFFFF;
// Caps a byte count so it still fits in int32_t when handed to ReadRaw or WriteRaw; 0x80000000
// becomes 0x7FFFFFFF.
uint32_t Clamp(uint32_t n) { return n > kMaxCount ? kMaxCount : n; }

// Elements are encoded into a chunk of this many bytes and written (or read
// and decoded) a chunk at a time.
constexpr uint32_t kChunkBytes = 1024;

} // namespace

TStream::~TStream() = default;

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

uint32_t TStream::ReadBuffered(void *dst, uint32_t n) {
    // Clamped first so that the int32_t conversions below can never turn negative.
    n = Clamp(n);
    auto *out = static_cast<uint8_t *>(dst);
    uint32_t done = 0;
    // 1. Whatever the buffer holds goes first. The buffer then counts as
    //    consumed up to the end of its data (which is its end only when it
    //    was full): only bytes that really precede the position may stay
    //    in front of a refill.
    if (avail > 0) {
        // first = min(avail, n): with avail 10 and n 30, 10 bytes are copied here and n drops to
        // 20. If n is still nonzero after this, avail is now 0.
        const uint32_t first = uint32_t(avail) < n ? uint32_t(avail) : n;
        std::memcpy(out, buffer + index, first);
        out += first;
        n -= first;
        done = first;
        index += int32_t(first);
        avail -= int32_t(first);
        if (n == 0)
            return done;
    }
    // 2. Large requests bypass the buffer.
    if (n >= uint32_t(kDirectRead)) {
        const int32_t got = ReadRaw(out, int32_t(n));
        // The bytes left in the buffer no longer precede the new position, so index returns to 0
        // and the next refill starts fresh, with no keep-back.
        EmptyReadAhead();
        return done + (got > 0 ? uint32_t(got) : 0);
    }
    int32_t start;
    int32_t got;
    // index == 4096 means a full buffer has been read to its end, so its last 16 bytes are exactly
    // the bytes just before the position. A partly filled buffer is refilled from 0 instead.
    if (index == kBufferSize) {
        // 3. Used up to its end: the last 16 bytes move to the front.
        std::memmove(buffer, buffer + kBufferSize - kKeepBack, kKeepBack);
        // 4080 bytes are read after the 16 kept bytes, so index and avail stay within the buffer.
        got = ReadRaw(buffer + kKeepBack, kBufferSize - kKeepBack);
        start = kKeepBack;
    } else {
        // 4. A fresh buffer.
        got = ReadRaw(buffer, kBufferSize);
        start = 0;
    }
    // A negative count from the back end counts as nothing read.
    avail = got > 0 ? got : 0;
    // 5. Hand out what was asked for.
    const uint32_t copied = uint32_t(avail) < n ? uint32_t(avail) : n;
    std::memcpy(out, buffer + start, copied);
    avail -= int32_t(copied);
    index = start + int32_t(copied);
    return done + copied;
}

void TStream::ReadByte(uint8_t &value) { ReadFixed(&value, 1); }

void TStream::ReadInt(int32_t &value) {
    uint8_t b[4];
    // The current value is encoded first, so bytes a short read does not reach keep their old
    // value. If only 2 bytes arrive, the low 16 bits change and the high 16 bits stay.
    PutU32(b, uint32_t(value));
    ReadFixed(b, 4);
    value = int32_t(GetU32(b));
}

void TStream::ReadUInt(uint32_t &value) {
    uint8_t b[4];
    PutU32(b, value);
    ReadFixed(b, 4);
    value = GetU32(b);
}

void TStream::ReadInt64(int64_t &value) {
    uint8_t b[8];
    PutU64(b, uint64_t(value));
    ReadFixed(b, 8);
    value = int64_t(GetU64(b));
}

void TStream::ReadUInt64(uint64_t &value) {
    uint8_t b[8];
    PutU64(b, value);
    ReadFixed(b, 8);
    value = GetU64(b);
}

void TStream::ReadFloat(float &value) {
    uint8_t b[4];
    PutU32(b, FloatBits(value));
    ReadFixed(b, 4);
    value = BitsFloat(GetU32(b));
}

// a comes before b, which is the same order WriteIntPair uses.
void TStream::ReadIntPair(int32_t &a, int32_t &b) {
    ReadInt(a);
    ReadInt(b);
}

void TStream::ReadVec3(Vec3 &value) {
    ReadFloat(value.x);
    ReadFloat(value.y);
    ReadFloat(value.z);
}

// Same 16-byte layout as WriteVec4: x, y, z, then w.
void TStream::ReadVec4(Vec3 &value, float &w) {
    ReadVec3(value);
    ReadFloat(w);
}

void TStream::ReadVec4(Vec3 &value, int32_t &w) {
    ReadVec3(value);
    ReadInt(w);
}

void TStream::ReadFourInts(int32_t values[4]) { ReadInts(values, 4); }

void TStream::ReadFourFloats(float values[4]) { ReadFloats(values, 4); }

void TStream::ReadTileCoords(TileCoords &value) {
    uint8_t b[4];
    // Only the low 16 bits of each coordinate take part.
    PutU16(b, uint16_t(value.x));
    PutU16(b + 2, uint16_t(value.y));
    ReadFixed(b, 4);
    value.x = int16_t(GetU16(b));
    value.y = int16_t(GetU16(b + 2));
}

void TStream::ReadWorldPosition(WorldPosition &value) {
    // The order is tile, then x, y, z, matching the 16 bytes written by WriteWorldPosition.
    ReadTileCoords(value.tile);
    ReadFloat(value.x);
    ReadFloat(value.y);
    ReadFloat(value.z);
    value.normalised = false;
}

// Reads count elements of width w into values: each chunk is first filled
// with the current values' bytes, so that elements a short read does not
// reach keep their value.
namespace {
template <typename T, typename Put, typename Get>
void ReadArray(TStream &s, T *values, uint32_t count, uint32_t w, Put put, Get get) {
    uint8_t chunk[kChunkBytes];
    // Elements per chunk: 256 for width 4, 512 for width 2, and 85 for width 12. For width 12 a
    // chunk uses only 1020 of its 1024 bytes.
    const uint32_t per = kChunkBytes / w;
    while (count > 0) {
        const uint32_t k = count < per ? count : per;
        for (uint32_t i = 0; i < k; ++i)
            put(chunk + i * w, values[i]);
        // The count returned is not checked; bytes that were not read keep their pre-filled
        // values.
        s.Read(chunk, k * w);
        for (uint32_t i = 0; i < k; ++i)
            values[i] = get(chunk + i * w);
        values += k;
        count -= k;
    }
}

template <typename T, typename Put>
void WriteArray(TStream &s, const T *values, uint32_t count, uint32_t w, Put put) {
    // Each chunk is sent with one Write call, so each chunk drops the read-ahead. Counts that
    // Write returns are ignored.
    uint8_t chunk[kChunkBytes];
    const uint32_t per = kChunkBytes / w;
    while (count > 0) {
        const uint32_t k = count < per ? count : per;
        for (uint32_t i = 0; i < k; ++i)
            put(chunk + i * w, values[i]);
        s.Write(chunk, k * w);
        values += k;
        count -= k;
    }
}
} // namespace

void TStream::ReadInts(int32_t *values, uint32_t count) {
    ReadArray(*this, values, count, 4, [](uint8_t *p, int32_t v) { PutU32(p, uint32_t(v)); },
              [](const uint8_t *p) { return int32_t(GetU32(p)); });
}

void TStream::ReadFloats(float *values, uint32_t count) {
    ReadArray(*this, values, count, 4, [](uint8_t *p, float v) { PutU32(p, FloatBits(v)); },
              [](const uint8_t *p) { return BitsFloat(GetU32(p)); });
}

void TStream::ReadInt16s(int16_t *values, uint32_t count) {
    ReadArray(*this, values, count, 2, [](uint8_t *p, int16_t v) { PutU16(p, uint16_t(v)); },
              [](const uint8_t *p) { return int16_t(GetU16(p)); });
}

void TStream::ReadUInt16s(uint16_t *values, uint32_t count) {
    ReadArray(*this, values, count, 2, [](uint8_t *p, uint16_t v) { PutU16(p, v); },
              [](const uint8_t *p) { return GetU16(p); });
}

// Each Vec3 is 12 bytes: x, y and z as float bits.
void TStream::ReadVec3s(Vec3 *values, uint32_t count) {
    ReadArray(
        *this, values, count, 12,
        [](uint8_t *p, const Vec3 &v) {
            PutU32(p, FloatBits(v.x));
            PutU32(p + 4, FloatBits(v.y));
            PutU32(p + 8, FloatBits(v.z));
        },
        [](const uint8_t *p) { return Vec3{BitsFloat(GetU32(p)), BitsFloat(GetU32(p + 4)), BitsFloat(GetU32(p + 8))}; });
}

void TStream::ReadColours(uint8_t *rgb, uint32_t count) {
    // Bytes need no conversion; read in pieces that stay within 32 bits.
    uint64_t left = uint64_t(count) * 3;
    while (left > 0) {
        const uint32_t k = left > kMaxCount ? kMaxCount : uint32_t(left);
        // rgb advances by k whatever Read returns.
        Read(rgb, k);
        rgb += k;
        left -= k;
    }
}

// ---- Strings ----

namespace {
// Reads the stored string form into text (up to the first NUL, never past
// the bytes read). Gives false when no bytes were stored (a length of 0, or
// one too large for the stored form).
bool ReadStoredString(TStream &s, std::string &text, char *local, uint32_t localSize) {
    // n starts at 0 and ReadUInt keeps bytes it does not reach, so a stream that is already at its
    // end yields n = 0 and the result false.
    uint32_t n = 0;
    s.ReadUInt(n);
    if (n == 0)
        return false;
    if (n > TStream::kMaxStringBytes) {
        // Too long for the stored form: skip the bytes, but never further
        // than the end of the stream and never backwards.
        const int64_t target = int64_t(s.Tell()) + int64_t(n);
        const int64_t end = int64_t(s.GetSize());
        // Seek(0, 2) is the end, because whence 2 counts back from size. In the other branch the
        // target stays within 0x7FFFFFFF and Tell is not negative, so n fits in int32_t.
        if (target >= end || target > 0x7FFFFFFF)
            s.Seek(0, 2);
        else
            s.Seek(int32_t(n), 1);
        return false;
    }
    char *bytes = local;
    std::unique_ptr<char[]> heap;
    // local holds n ≤ 510 bytes plus the NUL; n = 510 writes its terminator at local[510].
    // Anything larger gets a heap block of n + 1 bytes.
    if (n >= localSize) {
        heap.reset(new char[n + 1]);
        bytes = heap.get();
    }
    // got can be less than n; terminating at got stops the text from reaching bytes that were not
    // read.
    const uint32_t got = s.Read(bytes, n);
    bytes[got] = 0;
    // strlen stops at the stored NUL, normally the last byte. A stored n of 3 therefore gives a
    // 2-character text.
    text.assign(bytes, std::strlen(bytes));
    return true;
}
} // namespace

void TStream::ReadString(Vok::String &value) {
    char local[kLocalStringBytes];
    std::string text;
    // A false result (length 0, or too long and skipped) yields a default Vok::String.
    if (ReadStoredString(*this, text, local, kLocalStringBytes))
        value = text.c_str();
    else
        value = Vok::String();
}

void TStream::ReadPString(Vok::PString &value) {
    char local[kLocalStringBytes];
    std::string text;
    // A stored empty string (n = 1, a lone NUL) also becomes the null PString, the same result as
    // length 0.
    if (ReadStoredString(*this, text, local, kLocalStringBytes) && !text.empty())
        value = Vok::PString(text.c_str());
    else
        value = Vok::PString();
}

void TStream::ReadLine(Vok::String &value) {
    std::string line;
    uint8_t c = 0;
    for (;;) {
        // One byte at a time through the inline Read, so buffered lines cost no back-end calls.
        if (Read(&c, 1) != 1) {
            value = line.empty() ? Vok::String() : Vok::String(line.data(), int(line.size()));
            return; // the end of the stream: what we have
        }
        // c is kept to choose the partner character below.
        if (c == '\r' || c == '\n')
            break;
        line.push_back(char(c));
    }
    // One more character: the other half of CR LF or LF CR is consumed,
    // anything else is given back. At the end of the stream there is
    // nothing to give back (stepping back there would read the same line
    // break again, for ever).
    uint8_t next = 0;
    // For "a\r\n\r\n", the first call gives "a" and consumes \n, and the second gives an empty
    // line. For "\n\n", the second \n is not the partner and is given back.
    if (Read(&next, 1) == 1) {
        const uint8_t other = c == '\r' ? '\n' : '\r';
        if (next != other)
            Seek(-1, 1);
    }
    value = line.empty() ? Vok::String() : Vok::String(line.data(), int(line.size()));
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

void TStream::DropReadAhead() {
    // Back ends subtract avail for whence 1, so an offset of 0 moves the underlying position back
    // to the logical one. With avail 0 the two already agree.
    if (avail != 0)
        SeekRaw(0, 1); // relative to the logical position: the position itself
    // index is reset as well, so the bytes kept for stepping back are lost.
    EmptyReadAhead();
}

int32_t TStream::Write(const void *src, uint32_t n) {
    // The read-ahead is dropped even for n = 0, so any write call aligns the underlying position.
    DropReadAhead();
    if (n == 0)
        return 0;
    // Only the first 0x7FFFFFFF bytes of a larger request are written; the count from the back end
    // is returned.
    return WriteRaw(src, int32_t(Clamp(n)));
}

void TStream::WriteByte(uint8_t value) { Write(&value, 1); }

// The cast keeps the two's-complement bits: -1 is stored as FF FF FF FF.
void TStream::WriteInt(int32_t value) { WriteUInt(uint32_t(value)); }

void TStream::WriteUInt(uint32_t value) {
    uint8_t b[4];
    PutU32(b, value);
    Write(b, 4);
}

void TStream::WriteInt64(int64_t value) { WriteUInt64(uint64_t(value)); }

void TStream::WriteUInt64(uint64_t value) {
    uint8_t b[8];
    PutU64(b, value);
    Write(b, 8);
}

void TStream::WriteFloat(float value) { WriteUInt(FloatBits(value)); }

// Both values go out in one 8-byte Write.
void TStream::WriteIntPair(int32_t a, int32_t b) {
    uint8_t bytes[8];
    PutU32(bytes, uint32_t(a));
    PutU32(bytes + 4, uint32_t(b));
    Write(bytes, 8);
}

// A single-element array, giving the same 12 bytes that ReadVec3 expects.
void TStream::WriteVec3(const Vec3 &value) { WriteVec3s(&value, 1); }

void TStream::WriteVec4(const Vec3 &value, float w) {
    uint8_t b[16];
    PutU32(b, FloatBits(value.x));
    PutU32(b + 4, FloatBits(value.y));
    PutU32(b + 8, FloatBits(value.z));
    PutU32(b + 12, FloatBits(w));
    Write(b, 16);
}

void TStream::WriteVec4(const Vec3 &value, int32_t w) {
    uint8_t b[16];
    PutU32(b, FloatBits(value.x));
    PutU32(b + 4, FloatBits(value.y));
    PutU32(b + 8, FloatBits(value.z));
    PutU32(b + 12, uint32_t(w));
    Write(b, 16);
}

void TStream::WriteFourInts(const int32_t values[4]) { WriteInts(values, 4); }

void TStream::WriteFourFloats(const float values[4]) { WriteFloats(values, 4); }

void TStream::WriteTileCoords(const TileCoords &value) {
    uint8_t b[4];
    PutU16(b, uint16_t(value.x));
    PutU16(b + 2, uint16_t(value.y));
    Write(b, 4);
}

void TStream::WriteWorldPosition(const WorldPosition &value) {
    // A copy is normalised, so the caller's value is untouched.
    WorldPosition p = value;
    p.Normalize();
    // 2 + 2 bytes of tile, then three 4-byte floats, 16 in all.
    uint8_t b[16];
    PutU16(b, uint16_t(p.tile.x));
    PutU16(b + 2, uint16_t(p.tile.y));
    PutU32(b + 4, FloatBits(p.x));
    PutU32(b + 8, FloatBits(p.y));
    PutU32(b + 12, FloatBits(p.z));
    Write(b, 16);
}

void TStream::WriteInts(const int32_t *values, uint32_t count) {
    WriteArray(*this, values, count, 4, [](uint8_t *p, int32_t v) { PutU32(p, uint32_t(v)); });
}

void TStream::WriteFloats(const float *values, uint32_t count) {
    WriteArray(*this, values, count, 4, [](uint8_t *p, float v) { PutU32(p, FloatBits(v)); });
}

void TStream::WriteInt16s(const int16_t *values, uint32_t count) {
    WriteArray(*this, values, count, 2, [](uint8_t *p, int16_t v) { PutU16(p, uint16_t(v)); });
}

void TStream::WriteUInt16s(const uint16_t *values, uint32_t count) {
    WriteArray(*this, values, count, 2, [](uint8_t *p, uint16_t v) { PutU16(p, v); });
}

void TStream::WriteVec3s(const Vec3 *values, uint32_t count) {
    WriteArray(*this, values, count, 12, [](uint8_t *p, const Vec3 &v) {
        PutU32(p, FloatBits(v.x));
        PutU32(p + 4, FloatBits(v.y));
        PutU32(p + 8, FloatBits(v.z));
    });
}

void TStream::WriteColours(const uint8_t *rgb, uint32_t count) {
    // Same 64-bit byte count and pieces as ReadColours.
    uint64_t left = uint64_t(count) * 3;
    while (left > 0) {
        const uint32_t k = left > kMaxCount ? kMaxCount : uint32_t(left);
        Write(rgb, k);
        rgb += k;
        left -= k;
    }
}

namespace {
// The stored form of a text of length bytes that has a text buffer.
void WriteCounted(TStream &s, const char *text, uint32_t length, bool withLength, const char *who) {
    // Without a length, only the characters go out, with no count and no NUL.
    if (!withLength) {
        if (length > 0)
            s.Write(text, length);
        return;
    }
    // The addition is done in 64 bits so length 0xFFFFFFFF cannot wrap to 0. Length 65534 gives n
    // = 65535 and is stored; 65535 gives 65536 and is rejected.
    const uint64_t n = uint64_t(length) + 1;
    if (n > TStream::kMaxStringBytes) {
        MorvexLogError("%s> string of %u characters is too long to be stored; written as an empty string", who,
                       length);
        // A uint32 0 reads back as the empty string.
        s.WriteUInt(0);
        return;
    }
    s.WriteUInt(uint32_t(n));
    // A string with a text buffer but no characters stores n = 1 and a lone NUL.
    if (length > 0)
        s.Write(text, length);
    s.WriteByte(0);
}
} // namespace

void TStream::WriteString(const Vok::String &value, bool withLength) {
    // The shared empty string has no text buffer, so only the count 0 (or nothing) is written.
    if (value.IsSharedEmpty()) {
        if (withLength)
            WriteUInt(0);
        return;
    }
    WriteCounted(*this, static_cast<const char *>(value), uint32_t(value.Length()), withLength, "WriteString");
}

void TStream::WritePString(const Vok::PString &value, bool withLength) {
    // A PString without a node is the null string and is written like the shared empty one.
    if (!value.GetNode()) {
        if (withLength)
            WriteUInt(0);
        return;
    }
    WriteCounted(*this, static_cast<const char *>(value), uint32_t(value.Length()), withLength, "WritePString");
}

void TStream::WriteAnsiString(const Vok::AnsiString &value) {
    // The count excludes the NUL, so a length of 65535 is still written. ReadStoredString then
    // terminates it at the bytes read.
    const uint32_t length = value.IsSharedEmpty() ? 0 : uint32_t(value.Length());
    if (length > kMaxStringBytes) {
        MorvexLogError("WriteAnsiString> string of %u characters is too long to be stored; written as an empty string",
                       length);
        WriteUInt(0);
        return;
    }
    WriteUInt(length);
    if (length > 0)
        Write(static_cast<const char *>(value), length);
}

void TStream::Printf(const char *format, ...) {
    DropReadAhead();
    va_list args;
    va_start(args, format);
    Vok::FormatBuffer text(format, args);
    va_end(args);
    // Empty formatted text writes nothing at all.
    if (text.Length() > 0)
        Write(text.Text(), uint32_t(text.Length()));
}

// ---- Sized blocks ----

int32_t TStream::BeginSizedBlock() {
    // After the drop, Tell is the position where the placeholder lands.
    DropReadAhead();
    const int32_t p = Tell();
    WriteUInt(kSizedBlockMark);
    return p;
}

void TStream::EndSizedBlock(int32_t p) {
    DropReadAhead();
    const int32_t e = Tell();
    // Both seeks go to SeekRaw, because the read-ahead is empty here and cannot serve them.
    Seek(p, 0);
    // With p = 100 and 20 bytes written after the placeholder, e = 124 and the stored size is 124
    // − 100 − 4 = 20.
    WriteUInt(uint32_t(e - p - 4));
    Seek(e, 0);
}

void TStream::WriteUInt32At(int32_t p, uint32_t value) {
    DropReadAhead();
    const int32_t e = Tell();
    Seek(p, 0);
    // Overwrites the 4 bytes at p; p is expected to lie before e, inside what was written.
    WriteUInt(value);
    Seek(e, 0);
}

// ---------------------------------------------------------------------------
// Positioning
// ---------------------------------------------------------------------------

void TStream::Seek(int32_t offset, int whence) {
    // Only absolute and relative seeks can be served inside the read-ahead; whence 2 always
    // reaches the back end.
    if (whence == 0 || whence == 1) {
        const int64_t distance = whence == 1 ? int64_t(offset) : int64_t(offset) - int64_t(Tell());
        // This tests that the target lies between buffer[0] and the end of the unread data. With
        // index 100 and avail 50, Seek(-16, 1) leaves index 84 and avail 66, while Seek(60, 1)
        // goes to the back end. Stepping back within the buffer keeps valid the rule that bytes
        // before index precede the position.
        if (int64_t(index) + distance >= 0 && int64_t(avail) >= distance) {
            index += int32_t(distance);
            avail -= int32_t(distance);
            return;
        }
    }
    // SeekRaw runs before the buffer is emptied, because a relative SeekRaw still needs avail to
    // correct for the unread bytes.
    SeekRaw(offset, whence);
    EmptyReadAhead();
}

uint32_t TStream::GetSize() {
    const int32_t here = Tell();
    // Whence 2 is not corrected for avail; after emptying, Tell reports the raw end position, and
    // the absolute SeekRaw then restores the logical position.
    SeekRaw(0, 2);
    EmptyReadAhead();
    const int32_t size = Tell();
    SeekRaw(here, 0);
    return uint32_t(size);
}

// ---------------------------------------------------------------------------
// TFile
// ---------------------------------------------------------------------------

TFile::TFile(Vok::File *file, bool owned) : file_(file), owned_(owned) {}

TFile::~TFile() { Close(); }

void TFile::Attach(Vok::File *file, bool owned) {
    // For the same file only ownership changes. Dropping the read-ahead moves the file back to the
    // logical position.
    if (file == file_) {
        DropReadAhead();
        owned_ = owned;
        return;
    }
    Close();
    file_ = file;
    owned_ = owned;
    EmptyReadAhead();
}

Vok::ResultClass TFile::Open(const char *path, uint32_t mode, int32_t encoding) {
    Close();
    // The new file is owned and is kept even when Open fails; the failure is only in the returned
    // result.
    file_ = new Vok::File();
    owned_ = true;
    EmptyReadAhead();
    return file_->Open(path, mode, encoding);
}

Vok::ResultClass TFile::Open(const Vok::PString &mount, const char *path, uint32_t mode, int32_t encoding) {
    Close();
    file_ = new Vok::File();
    owned_ = true;
    EmptyReadAhead();
    return file_->Open(mount, path, mode, encoding);
}

Vok::File *TFile::GetFile() {
    if (!file_) {
        file_ = new Vok::File();
        owned_ = true;
        EmptyReadAhead();
    }
    return file_;
}

int TFile::Close() {
    int result = 0;
    if (file_) {
        // The owned file's Close result is returned, and the file is then deleted.
        if (owned_) {
            result = file_->Close();
            delete file_;
        } else if (avail > 0 && file_->IsOpen()) {
            try {
                // A borrowed file is moved back by the unread bytes, so whoever uses it next finds
                // it at the logical position.
                file_->Seek(-avail, 1);
            } catch (const Vok::Exception &) {
                // A file written compressed cannot seek; it has no read-ahead.
            }
        }
    }
    file_ = nullptr;
    owned_ = false;
    EmptyReadAhead();
    error = 0;
    return result;
}

void TFile::Reopen() {
    if (!IsOpen())
        return;
    // Path and encoding are taken before Close, which may delete file_. After Open the file is
    // owned even if the old one was borrowed.
    const Vok::File::Path path = file_->GetPath();
    const int32_t encoding = file_->GetEncoding();
    Close();
    error = 0;
    Open(path.Text(), 257, encoding);
}

int32_t TFile::Tell() {
    if (!file_)
        return 0;
    try {
        // The return of a zero relative Seek serves as the file position.
        const int32_t position = file_->Seek(0, 1);
        if (position < 0)
            return 0;
        // The file is ahead of the reader by avail bytes.
        return position - avail;
    } catch (const Vok::Exception &) {
        error = 1;
        return 0;
    }
}

bool TFile::IsOpen() { return file_ && file_->IsOpen(); }

int32_t TFile::WriteRaw(const void *data, int32_t n) {
    if (!file_) {
        error = 1;
        return 0;
    }
    if (n <= 0)
        return 0;
    uint32_t written = 0;
    try {
        written = file_->Write(data, uint32_t(n), 1);
    } catch (const Vok::Exception &) {
        written = 0;
    }
    // Any short count sets the error flag; the partial count is still returned.
    if (written != uint32_t(n))
        error = 1;
    return int32_t(written);
}

int32_t TFile::ReadRaw(void *data, int32_t n) {
    if (!file_) {
        error = 1;
        return 0;
    }
    if (n <= 0)
        return 0;
    uint32_t got = 0;
    try {
        got = file_->Read(data, uint32_t(n), 1);
    } catch (const Vok::Exception &) {
        got = 0;
    }
    // A refill asks for a full buffer, so a refill that reaches the end of the file sets the flag
    // too.
    if (got != uint32_t(n))
        error = 1;
    return int32_t(got);
}

void TFile::SeekRaw(int32_t offset, int whence) {
    if (!file_) {
        error = 1;
        return;
    }
    // With avail 200, a relative offset of 0 becomes a file Seek of -200. Whence 0 and 2 pass
    // through unchanged.
    if (whence == 1)
        offset -= avail; // the file is ahead by the buffered bytes
    try {
        file_->Seek(offset, whence);
    } catch (const Vok::Exception &) {
        error = 1;
    }
}

bool TFile::Eof() {
    if (!file_)
        return true;
    // The file can be at its end while buffered bytes remain unread, so the buffer is checked
    // first.
    if (avail > 0)
        return false;
    return file_->Eof();
}

// ---------------------------------------------------------------------------
// TBuffer
// ---------------------------------------------------------------------------

TBuffer::TBuffer(Vok::DynamicBuffer *dynbuf, bool owned) : dynbuf_(dynbuf), owned_(owned) {}

TBuffer::~TBuffer() {
    if (owned_)
        delete dynbuf_; // frees the block unless it is external
}

void TBuffer::Reopen() {
    if (dynbuf_)
        dynbuf_->position = dynbuf_->size = 0;
    EmptyReadAhead();
}

// position − avail gives the logical position, as in TFile.
int32_t TBuffer::Tell() { return dynbuf_ ? int32_t(dynbuf_->position) - avail : 0; }

int32_t TBuffer::WriteRaw(const void *data, int32_t n) {
    if (!dynbuf_ || n <= 0)
        return 0;
    return int32_t(dynbuf_->Write(data, uint32_t(n)));
}

int32_t TBuffer::ReadRaw(void *data, int32_t n) {
    if (!dynbuf_ || n <= 0)
        return 0;
    return int32_t(dynbuf_->Read(data, uint32_t(n)));
}

void TBuffer::SeekRaw(int32_t offset, int whence) {
    if (!dynbuf_)
        return;
    uint32_t target;
    switch (whence) {
    case 0:
        target = uint32_t(offset);
        break;
    case 1:
        // With position 500, avail 100 and offset -10, the target is 390.
        target = dynbuf_->position - uint32_t(avail) + uint32_t(offset);
        break;
    case 2:
        // size − offset, so Seek(0, 2) lands at the end.
        target = dynbuf_->size - uint32_t(offset);
        break;
    default:
        return;
    }
    dynbuf_->SetPosition(target); // unsigned: a negative target lands at the capacity
}

// Signed 64-bit arithmetic keeps position − avail from wrapping, and the logical position is
// compared with size.
bool TBuffer::Eof() { return !dynbuf_ || int64_t(dynbuf_->position) - avail >= int64_t(dynbuf_->size); }
