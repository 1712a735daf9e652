#pragma once
// Exact reads and the string form of the asset database file.
//
// The database file is outside input: every reader here reports whether
// the stream really held the bytes, and counts are checked against the
// bytes left before anything is allocated for them.
#include "contentdata/KUID.h"
#include "contentdata/Stream.h"
#include "vokbase/AllocArena.h"
#include "vokbase/PString.h"
#include "vokbase/RecordText.h"
#include "vokbase/VokString.h"

#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace AssetStream {

class BodyReader;

inline bool ReadBytes(TStream &s, void *out, uint32_t n) { return s.Read(out, n) == n; }

inline bool ReadU8(TStream &s, uint8_t &v) { return ReadBytes(s, &v, 1); }
inline bool ReadBool(TStream &s, bool &v) {
    uint8_t b = 0;
    if (!ReadU8(s, b)) return false;
    v = b != 0;
    return true;
}
inline bool ReadU16(TStream &s, uint16_t &v) {
    uint8_t b[2];
    if (!ReadBytes(s, b, 2)) return false;
    v = uint16_t(b[0] | b[1] << 8);
    return true;
}
inline bool ReadU32(TStream &s, uint32_t &v) {
    uint8_t b[4];
    if (!ReadBytes(s, b, 4)) return false;
    v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}
inline bool ReadI32(TStream &s, int32_t &v) {
    uint32_t u;
    if (!ReadU32(s, u)) return false;
    v = int32_t(u);
    return true;
}
inline bool ReadU64(TStream &s, uint64_t &v) {
    uint32_t lo, hi;
    if (!ReadU32(s, lo) || !ReadU32(s, hi)) return false;
    v = uint64_t(hi) << 32 | lo;
    return true;
}
inline bool ReadF32(TStream &s, float &v) {
    uint32_t u;
    if (!ReadU32(s, u)) return false;
    static_assert(sizeof(float) == 4);
    __builtin_memcpy(&v, &u, 4);
    return true;
}
// The 8-byte stream form: content id, then the packed word.
inline bool ReadKUID(TStream &s, KUID &v) {
    uint32_t content, word0;
    if (!ReadU32(s, content) || !ReadU32(s, word0)) return false;
    v = KUID::Unpack(word0, content);
    return true;
}

// Bytes between the stream's position and its end.
uint32_t BytesLeft(TStream &s);
// False when count items of at least itemBytes bytes each cannot fit in
// what is left of the stream.
bool CountFits(TStream &s, uint32_t count, uint32_t itemBytes);

// A string as u32 length and bytes; the stored length counts a NUL at the
// end, which the text drops. An empty text is written as u32 0.
void WriteText(TStream &s, const char *text, uint32_t length);
inline void WriteText(TStream &s, const Vok::String &text) {
    WriteText(s, text, uint32_t(text.Length()));
}
inline void WriteText(TStream &s, const Vok::PString &text) {
    WriteText(s, text.GetNode() ? static_cast<const char *>(text) : "", uint32_t(text.Length()));
}
// False when the stream ends inside the string or its length passes the
// bytes left. Texts stop at the first NUL.
bool ReadText(TStream &s, Vok::String &text);
bool ReadText(TStream &s, Vok::PString &text);
bool ReadText(BodyReader &s, Vok::String &text);
bool ReadText(BodyReader &s, Vok::PString &text);
// The same into a record's text: from a reader that keeps its bytes, the
// text is left in its block (its stored length word made the text's
// length; a text without a NUL in its stored bytes is copied), so the
// record must hold the reader's block; from another reader it is copied.
bool ReadRecordText(BodyReader &s, Vok::RecordText &text);

// The key of the database file's scrambling for one seed. A byte at
// absolute offset p of the file is stored as (p mod 256) XOR rotr8(b, r)
// XOR k, where k is the seed's low byte rotated right (p / 3) mod 8 times
// and r = (p + seed) mod 8: the XOR byte repeats after 768 positions and
// is kept per p mod 768 with the turn count.
class ScrambleKey {
public:
    explicit ScrambleKey(uint32_t seed = 0);
    uint32_t Seed() const { return seed_; }
    static uint8_t KeyByte(int32_t p, uint32_t seed);
    static unsigned TurnCount(int32_t p, uint32_t seed) { return unsigned((uint32_t(p) + seed) & 7); }
    // The n bytes stored from absolute offset p on, made plain in place.
    void Unscramble(uint8_t *bytes, size_t n, uint32_t p) const;
    // The n plain bytes for absolute offset p on, stored into out.
    void Scramble(const uint8_t *in, uint8_t *out, size_t n, uint32_t p) const;

private:
    size_t UnscrambleWide(uint8_t *bytes, size_t n, uint32_t &m) const;
    size_t ScrambleWide(const uint8_t *in, uint8_t *out, size_t n, uint32_t &m) const;
    uint32_t seed_;
    // Per p mod 768; the reader's tables run 32 entries past 768
    // (repeating the first ones) so that 32 positions from any start are
    // read in one piece; unturn_ is 2 to the power of the turn.
    uint8_t xor_[768 + 32];
    uint16_t unturn_[768 + 32];
    // 2 to the power of the turn that scrambling makes (8 less the turn).
    uint16_t turn_[768 + 32];
};

// Plain bytes of a stream taken in pieces from a window: the stream is read
// a window at a time (made plain with the key when one is given), and a
// reader takes pieces of the window by pointer, without a call per field.
// A piece larger than the window grows it (never past the bytes left).
// Used by one thread; the stream is not touched by others meanwhile.
//
// A reader that keeps the bytes (keep set) reads them into one TextBlock
// of all the bytes left, a window at a time, and never moves them: what
// it took stays where it was, and texts may be left in the block
// (ReadRecordText).
class BodyReader {
public:
    // From the stream's position on; key may be null (plain bytes).
    BodyReader(TStream &stream, const ScrambleKey *key, uint32_t window, bool keep = false);
    BodyReader(const BodyReader &) = delete;
    BodyReader &operator=(const BodyReader &) = delete;
    ~BodyReader();

    // The next n bytes, valid until the next Take; null (nothing taken)
    // when the stream ends first.
    const uint8_t *Take(uint32_t n) {
        if (end_ - pos_ >= n) {
            const uint8_t *p = buffer_ + pos_;
            pos_ += n;
            return p;
        }
        return Refill(n);
    }
    // Takes a stored empty text (a length of 0) when one comes next in the
    // window; false (nothing taken) otherwise.
    inline bool TakeEmptyText();
    // Bytes between the position and the stream's end.
    uint32_t Left() const { return (end_ - pos_) + streamLeft_; }
    // The position in the stream.
    uint32_t Position() const { return start_ + pos_; }
    // Leaves the stream at the position (the bytes read ahead are given
    // back). A reader that kept its bytes lets its block go (its holders
    // keep it).
    void Finish();
    // The block of a reader that keeps its bytes (else empty).
    const Vok::TextBlock::Ref &Block() const { return block_; }
    // A holder of that block for a record whose texts lie in it: counted
    // in batches (one atomic step per batch, not per record).
    Vok::TextBlock::Ref ShareBlock() {
        if (spareShares_ == 0) {
            block_.AddHolders(kShareBatch);
            spareShares_ = kShareBatch;
        }
        --spareShares_;
        return Vok::TextBlock::Ref::Counted(block_);
    }

private:
    friend bool ReadRecordText(BodyReader &s, Vok::RecordText &text);
    friend bool ReadRecordTextAnyWay(BodyReader &s, Vok::RecordText &text);
    const uint8_t *Refill(uint32_t n);
    Vok::TextBlock::Ref block_;
    static constexpr int64_t kShareBatch = 64;
    int64_t spareShares_ = 0;
    uint32_t window_ = 0;
    TStream &stream_;
    const ScrambleKey *key_;
    uint8_t *buffer_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t pos_ = 0;
    uint32_t end_ = 0;
    uint32_t start_ = 0;      // stream position of buffer_[0]
    uint32_t streamLeft_ = 0; // bytes of the stream not yet read
};

// The stored forms put by pointer into room already made; each gives the
// position after what it put. Little-endian numbers; a KUID as its content
// id, then the packed word; a text as WriteText puts it.
inline uint8_t *StoreU8(uint8_t *p, uint8_t v) {
    *p = v;
    return p + 1;
}
inline uint8_t *StoreU32(uint8_t *p, uint32_t v) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored little-endian");
    __builtin_memcpy(p, &v, 4);
    return p + 4;
}
inline uint8_t *StoreU64(uint8_t *p, uint64_t v) {
    __builtin_memcpy(p, &v, 8);
    return p + 8;
}
inline uint8_t *StoreF32(uint8_t *p, float v) {
    __builtin_memcpy(p, &v, 4);
    return p + 4;
}
inline uint8_t *StoreKUID(uint8_t *p, const KUID &k) {
    const KUID::Packed packed = KUID::Pack(k);
    p = StoreU32(p, packed.word1);
    return StoreU32(p, packed.word0);
}
// Bytes StoreText puts for a text of this length.
inline uint32_t StoredTextBytes(uint32_t length) {
    return length == 0 || length + 1 > TStream::kMaxStringBytes ? 4 : length + 5;
}
inline uint8_t *StoreText(uint8_t *p, const char *text, uint32_t length) {
    if (length == 0 || length + 1 > TStream::kMaxStringBytes) return StoreU32(p, 0);
    p = StoreU32(p, length + 1);
    std::memcpy(p, text, length);
    p[length] = 0;
    return p + length + 1;
}
inline const char *TextBytes(const Vok::String &text) { return text; }
inline const char *TextBytes(const Vok::RecordText &text) { return text; }
inline const char *TextBytes(const Vok::PString &text) {
    return text.GetNode() ? static_cast<const char *>(text) : "";
}

// Plain bytes gathered in a block of this writer's and handed to a stream
// in large pieces: the fields of many small records are put by pointer,
// with no call to the stream per field. The bytes are the same as the
// stream's own writes would give. What is still held goes out at Flush
// and at the end of the writer's life.
class BodyWriter {
public:
    explicit BodyWriter(TStream &stream, uint32_t block = 64u << 10);
    BodyWriter(const BodyWriter &) = delete;
    BodyWriter &operator=(const BodyWriter &) = delete;
    ~BodyWriter();

    // Room for n bytes at once (the block grows for a larger n): the
    // caller stores at most n bytes from the pointer given, then hands
    // the end to Advance.
    uint8_t *Reserve(uint32_t n) {
        if (capacity_ - pos_ < n) Make(n);
        return buffer_ + pos_;
    }
    void Advance(uint8_t *end) { pos_ = uint32_t(end - buffer_); }

    void PutU8(uint8_t v) { Advance(StoreU8(Reserve(1), v)); }
    void PutU32(uint32_t v) { Advance(StoreU32(Reserve(4), v)); }
    void PutU64(uint64_t v) { Advance(StoreU64(Reserve(8), v)); }
    void PutF32(float v) { Advance(StoreF32(Reserve(4), v)); }
    void PutKUID(const KUID &k) { Advance(StoreKUID(Reserve(8), k)); }
    void PutBytes(const void *data, uint32_t n) {
        if (capacity_ - pos_ >= n) {
            if (n) std::memcpy(buffer_ + pos_, data, n);
            pos_ += n;
            return;
        }
        PutLarge(data, n);
    }
    // As WriteText.
    void PutText(const char *text, uint32_t length) {
        Advance(StoreText(Reserve(StoredTextBytes(length)), text, length));
    }
    void PutText(const Vok::String &text) { PutText(TextBytes(text), uint32_t(text.Length())); }
    void PutText(const Vok::RecordText &text) { PutText(TextBytes(text), uint32_t(text.Length())); }
    void PutText(const Vok::PString &text) { PutText(TextBytes(text), uint32_t(text.Length())); }
    // Hands the bytes held to the stream.
    void Flush();

private:
    // Flushes, and grows the block when n is larger.
    void Make(uint32_t n);
    void PutLarge(const void *data, uint32_t n);
    TStream &stream_;
    uint8_t *buffer_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t pos_ = 0;
};

inline uint32_t LoadU32(const uint8_t *p) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored little-endian");
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
inline uint64_t LoadU64(const uint8_t *p) {
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return v;
}

inline bool BodyReader::TakeEmptyText() {
    if (end_ - pos_ < 4 || LoadU32(buffer_ + pos_) != 0) return false;
    pos_ += 4;
    return true;
}

// The length of a stored text of n bytes (1 <= n) lying in a kept block:
// up to its first NUL, else n. 16 bytes at a time: a kept block has room
// for 16 bytes read past its end.
inline size_t KeptTextLength(const char *p, uint32_t n) {
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t k = 0; k < n; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
        if (const unsigned nul = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))) {
            const uint32_t at = k + uint32_t(__builtin_ctz(nul));
            return at < n ? at : n;
        }
    }
    return n;
#else
    const void *nul = std::memchr(p, 0, n);
    return nul ? size_t(static_cast<const char *>(nul) - p) : n;
#endif
}

// Any stored text (ReadRecordText's way for all but a text of a kept
// block that lies whole in the bytes read).
bool ReadRecordTextAnyWay(BodyReader &s, Vok::RecordText &text);

inline bool ReadRecordText(BodyReader &s, Vok::RecordText &text) {
    const uint32_t held = s.end_ - s.pos_;
    if (s.block_ && held >= 4) {
        uint8_t *head = s.buffer_ + s.pos_;
        const uint32_t n = LoadU32(head);
        // 1 <= n and the n bytes read already.
        if (n - 1 < held - 4) {
            const char *p = reinterpret_cast<const char *>(head + 4);
            const size_t length = KeptTextLength(p, n);
            if (length && length < n) {
                // The length word becomes the text's length; the NUL found
                // ends it.
                StoreU32(head, uint32_t(length));
                s.pos_ += 4 + n;
                text.Refer(p);
                return true;
            }
        }
    }
    return ReadRecordTextAnyWay(s, text);
}

// The library names of one file's records, read by one thread: records
// name few libraries, so the last names read are kept and a name equal to
// one of them takes it without the pool's lookup.
class SharedTexts {
public:
    SharedTexts() = default;
    SharedTexts(const SharedTexts &) = delete;
    SharedTexts &operator=(const SharedTexts &) = delete;
    // Gives back the references taken ahead and not handed out.
    ~SharedTexts();
    // As ReadText.
    bool ReadPooled(BodyReader &s, Vok::PString &text);

private:
    // A name read lately, with references to it taken ahead in one step
    // (one each for the records that will name it next).
    struct Kept {
        Vok::PString text;
        uint32_t ahead = 0;
    };
    void Forget(Kept &kept);
    // A handle of the kept name, on a reference taken ahead.
    Vok::PString Hand(Kept &kept);
    Kept lastPooled_[4];
    unsigned nextPooled_ = 0;
    unsigned lastHit_ = 0;
};

} // namespace AssetStream
