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
#include "vokbase/VokString.h"

#include <cstdint>

namespace AssetStream {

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

// The texts of one file's records, read by one thread.
//
// Short texts read before are kept for sharing: the records of one file
// repeat their categories, regions, eras and keywords, and a text equal to
// a kept one takes that one's buffer (one use more, copied on its first
// edit as every shared text is) instead of a block of its own. The others
// are made in the arena given (the load's), or on the heap without one.
// The last library names read are kept too.
class SharedTexts {
public:
    explicit SharedTexts(Vok::AllocArena *arena = nullptr) : arena_(arena) {}
    // Texts up to this length are kept.
    static constexpr uint32_t kMaxBytes = 40;
    // The same as ReadText; Read shares short texts, ReadOwn does not.
    bool Read(TStream &s, Vok::String &text);
    bool ReadOwn(TStream &s, Vok::String &text);
    bool ReadPooled(TStream &s, Vok::PString &text);

private:
    void Take(const char *p, size_t n, Vok::String &text);
    Vok::AllocArena *arena_;
    Vok::PString lastPooled_[4];
    unsigned nextPooled_ = 0;
    static constexpr size_t kSlots = 256;
    struct Slot {
        uint32_t length = 0;
        char bytes[kMaxBytes];
        Vok::String text;
    };
    Slot slots_[kSlots];
};

} // namespace AssetStream
