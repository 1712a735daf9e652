#pragma once
// Byte streams: TStream, the buffered base under every binary and text
// format of the content data library, and its two back ends TFile (over a
// Vok::File) and TBuffer (over a growable memory block, Vok::DynamicBuffer).
//
// Read-ahead. TStream keeps a 4096-byte buffer of bytes read from the
// underlying object and not yet handed out: `avail` unread bytes starting at
// buffer[index]. The underlying object is always ahead of the reader by
// `avail` bytes, so the logical position (Tell) is the underlying position
// minus `avail`. The bytes before buffer[index] are always bytes of the
// stream that directly precede the logical position, so a short step back
// (such as ReadLine's one byte) is served from the buffer without touching
// the underlying object.
//
// Every write, and every seek that cannot be served inside the buffer, first
// drops the read-ahead: the underlying position is moved back to the logical
// position and the buffer emptied. A write after reads therefore lands where
// the reader stands, never at the end of the last refill.
//
// Stored forms. Every value is little-endian and of fixed width, written
// and read through explicit byte helpers (never a struct or a pointer);
// floats are IEEE single precision. Nothing is framed unless said: arrays
// carry no count. Strings with their length are a uint32 n (the characters
// plus the terminating NUL) followed by the n bytes, so "ab" is
// 03 00 00 00 61 62 00; a string without a text buffer is a uint32 0 alone.
//
// Failures. Streams do not throw. A short read gives the shorter count and
// leaves the rest of the destination as it was (typed reads do not report
// it: callers test Eof or the TFile error flag). Reading a string never
// yields bytes beyond those actually read. A string too long for the stored
// form (65535 bytes with its NUL) is written as an empty one and reported
// through MorvexLogError. A stored string length of 65536 or more reads as
// the empty string and its bytes are skipped (to the end of the stream at
// most).
//
// A stream object is used by one thread at a time.
#include "contentdata/WorldPosition.h"
#include "vokbase/DynamicBuffer.h"
#include "vokbase/File.h"
#include "vokbase/PString.h"
#include "vokbase/ResultClass.h"
#include "vokbase/VokString.h"

#include <cstdint>

class TStream {
public:
    static constexpr int32_t kBufferSize = 4096;
    // Bytes kept in front of a refill so that a reader can step back.
    static constexpr int32_t kKeepBack = 16;
    // Requests of this many bytes or more bypass the buffer.
    static constexpr int32_t kDirectRead = kBufferSize - kKeepBack;
    // Placeholder written by BeginSizedBlock.
    static constexpr uint32_t kSizedBlockMark = 0xFEEDCEEB;
    // Largest stored string length (characters plus NUL).
    static constexpr uint32_t kMaxStringBytes = 65535;
    // Stored string lengths below this are read without a heap block.
    static constexpr uint32_t kLocalStringBytes = 511;

    TStream() = default;
    TStream(const TStream &) = delete;
    TStream &operator=(const TStream &) = delete;
    virtual ~TStream();

    // ---- Back-end operations ----
    // Starts again on the same object (see the back ends).
    virtual void Reopen() = 0;
    // The logical position.
    virtual int32_t Tell() = 0;
    // True when the stream has something to work on.
    virtual bool IsOpen() = 0;
    // Size in bytes: goes to the end (dropping the read-ahead), takes the
    // position there and returns to the logical position. The logical
    // position does not change.
    virtual uint32_t GetSize();
    // Writes n bytes at the underlying position; gives the count written.
    virtual int32_t WriteRaw(const void *data, int32_t n) = 0;
    // Reads up to n bytes from the underlying position; gives the count.
    virtual int32_t ReadRaw(void *data, int32_t n) = 0;
    // Moves the underlying position: whence 0 absolute, 1 relative to the
    // logical position, 2 from the end backwards (size - offset).
    virtual void SeekRaw(int32_t offset, int whence) = 0;
    // Nothing more can be read.
    virtual bool Eof() = 0;

    // ---- Reading ----
    // Up to n bytes; gives the count read (0 for n = 0). Served from the
    // buffer inline when it holds them.
    uint32_t Read(void *dst, uint32_t n) {
        if (n == 0)
            return 0;
        // (A request larger than the buffer never fits in it.)
        if (n <= uint32_t(kBufferSize) && uint32_t(avail) >= n) {
            __builtin_memcpy(dst, buffer + index, n);
            index += int32_t(n);
            avail -= int32_t(n);
            return n;
        }
        return ReadBuffered(dst, n);
    }
    // The refill path of Read: hands out what the buffer holds, then reads
    // n >= 4080 directly past the buffer, else refills the buffer (keeping
    // the last 16 bytes in front when it was used up to its end).
    uint32_t ReadBuffered(void *dst, uint32_t n);

    void ReadByte(uint8_t &value);
    void ReadInt(int32_t &value);
    void ReadUInt(uint32_t &value);
    void ReadInt64(int64_t &value);
    void ReadUInt64(uint64_t &value);
    void ReadFloat(float &value);
    void ReadIntPair(int32_t &a, int32_t &b);
    void ReadVec3(Vec3 &value);
    // A Vec3 and a fourth 4-byte value (16 bytes).
    void ReadVec4(Vec3 &value, float &w);
    void ReadVec4(Vec3 &value, int32_t &w);
    // Four 4-byte values (16 bytes).
    void ReadFourInts(int32_t values[4]);
    void ReadFourFloats(float values[4]);
    // Tile coordinates: int16 x, int16 y.
    void ReadTileCoords(TileCoords &value);
    // int16 tile x, int16 tile y, float x, y, z (16 bytes); the normalised
    // flag is cleared.
    void ReadWorldPosition(WorldPosition &value);
    // count elements, no count in the stream.
    void ReadInts(int32_t *values, uint32_t count);
    void ReadFloats(float *values, uint32_t count);
    void ReadInt16s(int16_t *values, uint32_t count);
    void ReadUInt16s(uint16_t *values, uint32_t count);
    void ReadVec3s(Vec3 *values, uint32_t count);
    // count colour triples of 3 bytes (rgb holds 3 x count bytes).
    void ReadColours(uint8_t *rgb, uint32_t count);

    // uint32 n, then: 0 the empty string; up to 510 bytes read into a local
    // buffer; up to 65535 into a heap block; more: the empty string, the
    // bytes skipped. The text ends at the first NUL stored (or at the bytes
    // actually read).
    void ReadString(Vok::String &value);
    // The same as a pooled string; the empty result is the null string.
    void ReadPString(Vok::PString &value);
    // The characters up to the first CR or LF; CR LF and LF CR end a line
    // as one, two CRs or two LFs in a row as two. At the end of the stream
    // it stops with what it has; a line break that ends the stream is
    // consumed, so reading stops there instead of giving empty lines.
    void ReadLine(Vok::String &value);

    // ---- Writing (each drops the read-ahead first) ----
    // Gives the count written.
    int32_t Write(const void *src, uint32_t n);

    void WriteByte(uint8_t value);
    void WriteInt(int32_t value);
    void WriteUInt(uint32_t value);
    void WriteInt64(int64_t value);
    void WriteUInt64(uint64_t value);
    void WriteFloat(float value);
    void WriteIntPair(int32_t a, int32_t b);
    void WriteVec3(const Vec3 &value);
    void WriteVec4(const Vec3 &value, float w);
    void WriteVec4(const Vec3 &value, int32_t w);
    void WriteFourInts(const int32_t values[4]);
    void WriteFourFloats(const float values[4]);
    void WriteTileCoords(const TileCoords &value);
    // The position is normalised first (the caller's value is not changed).
    void WriteWorldPosition(const WorldPosition &value);
    void WriteInts(const int32_t *values, uint32_t count);
    void WriteFloats(const float *values, uint32_t count);
    void WriteInt16s(const int16_t *values, uint32_t count);
    void WriteUInt16s(const uint16_t *values, uint32_t count);
    void WriteVec3s(const Vec3 *values, uint32_t count);
    void WriteColours(const uint8_t *rgb, uint32_t count);

    // With withLength: uint32 0 for a string without a text buffer (the
    // shared empty Vok::String, the null pooled string); otherwise
    // n = length + 1, and uint32 n followed by the text and its NUL; a
    // string whose n would pass 65535 is written as uint32 0 and reported
    // as an error. Without withLength: only the characters.
    void WriteString(const Vok::String &value, bool withLength);
    void WritePString(const Vok::PString &value, bool withLength);
    // uint32 length (no NUL) and the characters; a string of 65536 bytes or
    // more is written as uint32 0 and reported as an error. Reads back with
    // ReadString / ReadPString.
    void WriteAnsiString(const Vok::AnsiString &value);
    // The formatted text without a terminating NUL.
    void Printf(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // ---- Sized blocks ----
    // p = Tell; writes the placeholder 0xFEEDCEEB; returns p.
    int32_t BeginSizedBlock();
    // Stores at p the number of bytes written after its placeholder and
    // returns to the end.
    void EndSizedBlock(int32_t p);
    // Stores value as uint32 at p and returns to where the stream stood.
    void WriteUInt32At(int32_t p, uint32_t value);

    // ---- Positioning ----
    // whence 0 absolute, 1 relative, 2 from the end backwards; served inside
    // the read-ahead when the target lies in it.
    void Seek(int32_t offset, int whence);
    // Gives the unread bytes back to the underlying object (its position
    // becomes the logical position) and empties the read-ahead.
    void DropReadAhead();
    // Unread bytes held in the read-ahead.
    int32_t ReadAheadCount() const { return avail; }
    // 0, or 1 after a TFile without a file, or whose read or write moved
    // fewer bytes than asked; cleared by the next open or close.
    int32_t GetError() const { return error; }

protected:
    // Takes w bytes (w <= 8) into bytes: from the buffer when it holds them,
    // else through ReadBuffered. Bytes not read keep their value.
    void ReadFixed(uint8_t *bytes, uint32_t w) {
        if (uint32_t(avail) >= w) {
            for (uint32_t i = 0; i < w; ++i)
                bytes[i] = buffer[index + int32_t(i)];
            index += int32_t(w);
            avail -= int32_t(w);
        } else {
            ReadBuffered(bytes, w);
        }
    }
    void EmptyReadAhead() { avail = index = 0; }

    int32_t avail = 0;  // unread bytes in the buffer
    int32_t index = 0;  // index of the next unread byte (0 to 4096)
    uint8_t buffer[kBufferSize];
    int32_t error = 0;
};

// TStream over a Vok::File.
class TFile : public TStream {
public:
    // Attaches file (may be null); with owned the TFile deletes it when it
    // lets it go.
    explicit TFile(Vok::File *file = nullptr, bool owned = false);
    ~TFile() override;

    // Lets the current file go (as Close) and attaches another one; the
    // read-ahead is emptied.
    void Attach(Vok::File *file, bool owned);
    // Close, then a new owned Vok::File opened with Vok::File::Open.
    Vok::ResultClass Open(const char *path, uint32_t mode, int32_t encoding = 0);
    Vok::ResultClass Open(const Vok::PString &mount, const char *path, uint32_t mode, int32_t encoding = 0);
    // The file object; a closed one is created and owned on first use.
    Vok::File *GetFile();
    // An owned file is deleted (which closes it); a borrowed one is moved
    // back by the unread bytes, so that its position is the logical
    // position, and forgotten. The error flag becomes 0. Returns 0; -1 when
    // an owned file could not store what was written to it (its buffered
    // bytes could not be flushed, see Vok::File::Close).
    int Close();

    // When open: closes and opens the same path again with mode 257 and
    // the same encoding.
    void Reopen() override;
    // The file position minus the unread bytes; 0 without a file.
    int32_t Tell() override;
    bool IsOpen() override;
    int32_t WriteRaw(const void *data, int32_t n) override;
    int32_t ReadRaw(void *data, int32_t n) override;
    void SeekRaw(int32_t offset, int whence) override;
    // True without a file; false while the read-ahead holds bytes; else the
    // file's end test.
    bool Eof() override;

private:
    Vok::File *file_ = nullptr;
    bool owned_ = false;
};

// TStream over a Vok::DynamicBuffer.
class TBuffer : public TStream {
public:
    // With owned the TBuffer deletes the block when it is destroyed.
    explicit TBuffer(Vok::DynamicBuffer *dynbuf, bool owned = false);
    ~TBuffer() override;

    Vok::DynamicBuffer *GetBuffer() const { return dynbuf_; }

    // Empties the block (position and size 0) and the read-ahead.
    void Reopen() override;
    int32_t Tell() override;
    bool IsOpen() override { return true; }
    // Grows the block when needed; a gap left by a seek past the end is
    // zero-filled. 0 for an external block.
    int32_t WriteRaw(const void *data, int32_t n) override;
    int32_t ReadRaw(void *data, int32_t n) override;
    // The new position (position - avail + offset, offset, or size -
    // offset) compared unsigned and cut to the capacity.
    void SeekRaw(int32_t offset, int whence) override;
    bool Eof() override;

private:
    Vok::DynamicBuffer *dynbuf_;
    bool owned_;
};
