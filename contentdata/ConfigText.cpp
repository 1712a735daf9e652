#include "contentdata/ConfigText.h"

#include "contentdata/CodePage.h"
#include "contentdata/KUID.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/TagArena.h"
#include "contentdata/TagContainer.h"
#include "contentdata/ValueConvert.h"
#include "vokbase/BulkMemory.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The value kinds of the reader, by their codes.
enum ConfigTextKind : int32_t {
    CONFIGTEXT_NONE = 0,      // a tag without a value
    CONFIGTEXT_CONTAINER = 1, // a block in braces
    CONFIGTEXT_FLOAT = 2,     // one float
    CONFIGTEXT_STRING = 3,    // text, or a KUID
    CONFIGTEXT_LIST = 4,      // a float list
    CONFIGTEXT_INT = 5,       // one int
};

// ---------------------------------------------------------------------------
// Reading primitives
// ---------------------------------------------------------------------------

// Room for the bytes of a text read from a stream. A large text gets a
// mapping of its own, given back to the system when the read is done:
// through the heap, a block of many megabytes freed after the read would
// raise the heap's own bound for such blocks, and the next large text
// would then stay in the heap's pages after its read (a rebuild reads a
// huge configuration twice and held a copy of its text to the end).
class TextRoom {
public:
    static constexpr size_t kMappedFrom = size_t(1) << 20;
    TextRoom() = default;
    explicit TextRoom(size_t bytes) {
        if (bytes >= kMappedFrom && mapped_.Map(bytes)) return;
        heap_.reset(new char[bytes]);
    }
    char *Data() const { return heap_ ? heap_.get() : static_cast<char *>(mapped_.Data()); }

private:
    Vok::HugePages::Mapping mapped_;
    std::unique_ptr<char[]> heap_;
};

// The text being read: the bytes from the stream's position to the end of
// the stream or its first NUL byte, whichever comes first (a NUL is never
// handed out nor stepped over). A memory stream is read in place; any other
// stream is read once into a block of our own. The reader walks the bytes
// with a pointer, reading each line once; kind detection looks ahead on the
// line and returns by moving the pointer back.
class ConfigTextSource {
public:
    explicit ConfigTextSource(TStream &stream) : stream_(stream), start_(stream.Tell()) {
        auto *memory = dynamic_cast<TBuffer *>(&stream);
        const Vok::DynamicBuffer *block = memory ? memory->GetBuffer() : nullptr;
        if (block && start_ >= 0 && uint64_t(start_) <= block->size) {
            begin_ = reinterpret_cast<const char *>(block->data) + start_;
            length_ = block->size - uint32_t(start_);
        } else {
            // Room for the bytes the stream says it holds and one more (the
            // read that finds the end), grown when it holds more. The room
            // is not cleared: only bytes read into it are used. (A config
            // file is a few hundred bytes: a cleared piece of a fixed size
            // cost more than the read.)
            const uint32_t size = stream.GetSize();
            const size_t expected = start_ >= 0 && size > uint64_t(start_) ? size - uint32_t(start_) : 0;
            size_t room = expected ? expected + 1 : 64 * 1024;
            own_ = TextRoom(room);
            size_t have = 0;
            for (;;) {
                if (have == room) {
                    TextRoom bigger(room * 2);
                    std::memcpy(bigger.Data(), own_.Data(), have);
                    own_ = std::move(bigger);
                    room *= 2;
                }
                const uint32_t want = uint32_t(std::min<size_t>(room - have, 256 * 1024));
                const uint32_t got = stream.Read(own_.Data() + have, want);
                if (got == 0) break;
                have += got;
            }
            begin_ = own_.Data();
            length_ = have;
        }
        if (!begin_) length_ = 0;
        const void *nul = length_ ? std::memchr(begin_, 0, length_) : nullptr;
        if (nul) length_ = size_t(static_cast<const char *>(nul) - begin_);
    }
    ConfigTextSource(const ConfigTextSource &) = delete;
    ConfigTextSource &operator=(const ConfigTextSource &) = delete;

    const char *Begin() const { return begin_ ? begin_ : ""; }
    const char *End() const { return Begin() + length_; }
    // Leaves the stream behind the last byte used (at p).
    void Finish(const char *p) { stream_.Seek(int32_t(start_ + int64_t(p - Begin())), 0); }

private:
    TStream &stream_;
    int64_t start_;
    const char *begin_ = nullptr;
    size_t length_ = 0;
    TextRoom own_;
};

constexpr size_t kNameBuffer = 512;
constexpr size_t kNumberChars = 31;

// Byte classes, one table lookup per byte.
enum : uint8_t {
    kBlank = 1,    // ' ', '\t'
    kLineEnd = 2,  // '\r', '\n'
    kNumber = 4,   // a byte a number shape may hold: digits, blanks, ',', '-', '.', 'e', '+'
    kNameEnd = 8,  // ends a name: blank, line end, '}'
    kValueEnd = 16, // ends or interrupts an unquoted value: line end, '}', '\\'
    kExponent = 32, // 'e' and '+': the only number bytes that need a closer look
};

struct ByteClasses {
    uint8_t of[256] = {};
    constexpr ByteClasses() {
        of[uint8_t(' ')] = of[uint8_t('\t')] = kBlank | kNumber | kNameEnd;
        of[uint8_t('\r')] = of[uint8_t('\n')] = kLineEnd | kNameEnd | kValueEnd;
        of[uint8_t('}')] = kNameEnd | kValueEnd;
        of[uint8_t('\\')] = kValueEnd;
        for (int c = '0'; c <= '9'; ++c) of[c] = kNumber;
        of[uint8_t(',')] = of[uint8_t('-')] = of[uint8_t('.')] = kNumber;
        of[uint8_t('e')] = of[uint8_t('+')] = kNumber | kExponent;
    }
};
constexpr ByteClasses kClasses;

inline uint8_t ClassOf(char c) { return kClasses.of[uint8_t(c)]; }
bool IsBlank(int c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(int c) { return c == '\r' || c == '\n'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

#if defined(__SSE2__)
// Sixteen bytes at a time where sixteen are left: one bit per byte.
using Bytes16 = __m128i;
inline Bytes16 Load16(const char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline Bytes16 Equal16(Bytes16 v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
inline uint32_t Bits16(Bytes16 m) { return uint32_t(_mm_movemask_epi8(m)); }
// Bytes in lo..hi (both below 0x80; bytes of 0x80 and above never are).
inline Bytes16 Range16(Bytes16 v, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(char(lo - 1))), _mm_cmplt_epi8(v, _mm_set1_epi8(char(hi + 1))));
}
inline Bytes16 Blanks16(Bytes16 v, bool lineEnds) {
    Bytes16 m = _mm_or_si128(Equal16(v, ' '), Equal16(v, '\t'));
    if (lineEnds) m = _mm_or_si128(m, _mm_or_si128(Equal16(v, '\r'), Equal16(v, '\n')));
    return m;
}
#endif

// Skips blanks (and line ends with the mask kBlank | kLineEnd) from p.
inline const char *SkipClass(const char *p, const char *end, uint8_t mask) {
#if defined(__SSE2__)
    const bool lineEnds = (mask & kLineEnd) != 0;
    while (end - p >= 16) {
        const uint32_t other = Bits16(Blanks16(Load16(p), lineEnds)) ^ 0xFFFFu;
        if (other) return p + std::countr_zero(other);
        p += 16;
    }
#endif
    while (p < end && (ClassOf(*p) & mask)) ++p;
    return p;
}

// The first byte from p that ends a name (blank, line end, '}'), or end.
inline const char *FindNameEnd(const char *p, const char *end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const Bytes16 v = Load16(p);
        const uint32_t stop = Bits16(_mm_or_si128(Blanks16(v, true), Equal16(v, '}')));
        if (stop) return p + std::countr_zero(stop);
        p += 16;
    }
#endif
    while (p < end && !(ClassOf(*p) & kNameEnd)) ++p;
    return p;
}

// The reading position over the text.
struct ConfigTextCursor {
    const char *p;
    const char *end;

    void SkipBlanks() { p = SkipClass(p, end, kBlank); }
    void SkipSpace() { p = SkipClass(p, end, kBlank | kLineEnd); }
};

// Reads the next tag name into name (kNameBuffer bytes), lower-cased, at
// most 511 bytes and a NUL; the rest of a longer name is read and dropped.
// Gives the length; 0 at a '}' (left for the caller) or the end.
size_t ConfigTextReadTagName(ConfigTextCursor &in, char *name) {
    in.SkipSpace();
    const char *start = in.p;
    in.p = FindNameEnd(in.p, in.end);
    const size_t n = std::min(size_t(in.p - start), kNameBuffer - 1);
    size_t i = 0;
#if defined(__SSE2__)
    // Whole pieces of sixteen while the text holds them (the buffer always
    // does: n is below its size, a multiple of sixteen).
    static_assert(kNameBuffer % 16 == 0);
    for (; i < n && in.end - (start + i) >= 16; i += 16) {
        const Bytes16 v = Load16(start + i);
        const Bytes16 upper = Range16(v, 'A', 'Z');
        _mm_storeu_si128(reinterpret_cast<__m128i *>(name + i),
                         _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8('a' - 'A'))));
    }
#endif
    for (; i < n; ++i) {
        const char c = start[i];
        name[i] = c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
    }
    name[n] = 0;
    return n;
}

// The shape of a line that holds only digits, blanks, tabs, ',', '-', '.',
// 'e' and '+'.
bool HasNumberShape(std::string_view line, bool &hasDot) {
    size_t i = 0;
    const size_t n = line.size();
    if (i < n && line[i] == '-') ++i;
    hasDot = false;
    while (i < n && (IsDigit(line[i]) || line[i] == '.')) {
        if (line[i] == '.') hasDot = true;
        ++i;
    }
    // The exponent of FormatTagFloat's form: 'e', a sign, digits, behind a '.'.
    if (hasDot && i + 2 < n && line[i] == 'e' && (line[i + 1] == '+' || line[i + 1] == '-') && IsDigit(line[i + 2])) {
        i += 3;
        while (i < n && IsDigit(line[i])) ++i;
    }
    while (i < n && IsBlank(line[i])) ++i;
    return i == n;
}

bool HasListShape(std::string_view line) {
    const size_t n = line.size();
    bool dotInToken = false;
    bool exponentInToken = false;
    for (size_t i = 0; i < n; ++i) {
        const char c = line[i];
        if (IsDigit(c) || c == '-') continue;
        if (c == '.') {
            dotInToken = true;
            continue;
        }
        if (IsBlank(c) || c == ',') {
            dotInToken = exponentInToken = false;
            continue;
        }
        // 'e' and its sign: only as the exponent of a number with a '.'.
        if (c == 'e' && dotInToken && !exponentInToken && i > 0 && (IsDigit(line[i - 1]) || line[i - 1] == '.') &&
            i + 2 < n && (line[i + 1] == '+' || line[i + 1] == '-') && IsDigit(line[i + 2])) {
            exponentInToken = true;
            ++i; // the sign
            continue;
        }
        return false;
    }
    return true;
}

// The kind of the value behind a name (the cursor stands just behind it).
// For a container the cursor moves behind its '{'; for a number kind
// (float, int, list) line receives the value text (from its first byte that
// is not blank to the line end) and the cursor moves to the line end, the
// value having been read; for a string and a tag without a value the cursor
// stays behind the name.
ConfigTextKind ConfigTextDetectKind(ConfigTextCursor &in, std::string_view &line) {
    const char *q = SkipClass(in.p, in.end, kBlank);
    if (q == in.end || *q == '}') return CONFIGTEXT_NONE;
    if (*q == '{') {
        in.p = q + 1;
        return CONFIGTEXT_CONTAINER;
    }
    if (IsLineEnd(*q)) {
        q = SkipClass(q, in.end, kBlank | kLineEnd);
        if (q < in.end && *q == '{') {
            in.p = q + 1;
            return CONFIGTEXT_CONTAINER;
        }
        return CONFIGTEXT_NONE;
    }
    // The rest of the line, as long as it holds only bytes that a number
    // shape may have; anything else makes it a string at once.
    const char *e = q;
    uint8_t seen = 0;
#if defined(__SSE2__)
    for (; in.end - e >= 16; e += 16) {
        const Bytes16 v = Load16(e);
        const Bytes16 exponent = _mm_or_si128(Equal16(v, 'e'), Equal16(v, '+'));
        const Bytes16 signs = _mm_or_si128(_mm_or_si128(Equal16(v, ','), Equal16(v, '-')), Equal16(v, '.'));
        const Bytes16 number =
            _mm_or_si128(_mm_or_si128(Range16(v, '0', '9'), Blanks16(v, false)), _mm_or_si128(signs, exponent));
        const uint32_t stop = Bits16(number) ^ 0xFFFFu;
        const uint32_t before = stop ? (1u << std::countr_zero(stop)) - 1 : 0xFFFFu;
        if (Bits16(exponent) & before) seen |= kExponent;
        if (stop) {
            e += std::countr_zero(stop);
            break;
        }
    }
#endif
    for (; e < in.end; ++e) {
        const uint8_t k = ClassOf(*e);
        if (k & kLineEnd) break;
        if (!(k & kNumber)) return CONFIGTEXT_STRING;
        seen |= k;
    }
    line = std::string_view(q, size_t(e - q));
    bool hasDot = false;
    ConfigTextKind kind;
    // Digits, '-', '.', blanks and commas alone always have the list shape.
    if (HasNumberShape(line, hasDot))
        kind = hasDot ? CONFIGTEXT_FLOAT : CONFIGTEXT_INT;
    else if (!(seen & kExponent) || HasListShape(line))
        kind = CONFIGTEXT_LIST;
    else
        return CONFIGTEXT_STRING;
    in.p = e;
    return kind;
}

// Reads the string value behind a name into out. Leading blanks and tabs
// are skipped. A quoted value runs to the next double quote (dropped) or
// the end, across line ends, each stored as CR LF. An unquoted value runs to
// the line end, a '}' or the end (the ending byte is left for the next
// step); backslash and n become CR LF there.
void ConfigTextReadValue(ConfigTextCursor &in, std::string &out) {
    out.clear();
    in.SkipBlanks();
    if (in.p < in.end && *in.p == '"') {
        ++in.p;
        for (;;) {
            const auto *quote = static_cast<const char *>(std::memchr(in.p, '"', size_t(in.end - in.p)));
            const char *stop = quote ? quote : in.end;
            // Copy the runs between line ends; each line end becomes CR LF.
            const char *run = in.p;
            for (const char *c = run; c < stop;) {
                if (!IsLineEnd(*c)) {
                    ++c;
                    continue;
                }
                out.append(run, size_t(c - run));
                out.append("\r\n", 2);
                const char other = *c == '\r' ? '\n' : '\r';
                ++c;
                if (c < stop && *c == other) ++c;
                run = c;
            }
            out.append(run, size_t(stop - run));
            in.p = quote ? quote + 1 : in.end;
            return;
        }
    }
    const char *run = in.p;
    while (in.p < in.end) {
        const char c = *in.p;
        if (!(ClassOf(c) & kValueEnd)) {
            ++in.p;
            continue;
        }
        if (c != '\\') break;
        if (in.p + 1 < in.end && in.p[1] == 'n') {
            out.append(run, size_t(in.p - run));
            out.append("\r\n", 2);
            in.p += 2;
            run = in.p;
            continue;
        }
        ++in.p;
    }
    out.append(run, size_t(in.p - run));
}

// Skips blanks and line ends and takes a '}'; stays where it started when
// something else follows.
void ConfigTextSkipClosingBrace(ConfigTextCursor &in) {
    const char *q = SkipClass(in.p, in.end, kBlank | kLineEnd);
    if (q < in.end && *q == '}') in.p = q + 1;
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

// "%f" scanning: the nearest float of the number at the start of [p, end),
// without regard to the locale. Values too large for a float give infinity
// and values too small zero, keeping the sign. Text without a number at
// its start gives 0.
float ScanFloat(const char *p, const char *end) {
    while (p < end && IsBlank(*p)) ++p;
    // The common short form (a sign, at most 9 digits, at most 8 of them
    // behind the '.', no exponent): the digits and the power of ten are
    // exact doubles, so one division gives the nearest double, and with so
    // few digits no such number lies close enough to the middle between two
    // floats for the second rounding to differ from the nearest float.
    {
        const char *q = p;
        const bool negative = q < end && *q == '-';
        if (negative) ++q;
        uint32_t digits = 0, fraction = 0;
        uint64_t mantissa = 0;
        bool dot = false;
        for (; q < end; ++q) {
            if (IsDigit(*q)) {
                if (++digits > 9) break;
                mantissa = mantissa * 10 + uint64_t(*q - '0');
                if (dot) ++fraction;
            } else if (*q == '.' && !dot) {
                dot = true;
            } else {
                break;
            }
        }
        if (digits > 0 && digits <= 9 && fraction <= 8 && (q == end || (*q != 'e' && *q != 'E'))) {
            static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
            const auto value = float(double(mantissa) / kPowers[fraction]);
            return negative ? -value : value;
        }
    }
    float f = 0;
    auto r = std::from_chars(p, end, f, std::chars_format::general);
    if (r.ec == std::errc()) return f;
    if (r.ec != std::errc::result_out_of_range) return 0.0f;
    const bool negative = *p == '-';
    bool huge;
    double d = 0;
    auto rd = std::from_chars(p, end, d, std::chars_format::general);
    if (rd.ec == std::errc()) {
        huge = std::fabs(d) > 1.0;
    } else {
        const char *e = static_cast<const char *>(std::memchr(p, 'e', size_t(end - p)));
        huge = !(e && e + 1 < end && e[1] == '-');
    }
    const float magnitude = huge ? std::numeric_limits<float>::infinity() : 0.0f;
    return negative ? -magnitude : magnitude;
}

// "%d" scanning: an optional '-' and digits; beyond the int32 range the
// nearest end of the range; no digits give 0.
int32_t ScanInt(const char *p, const char *end) {
    while (p < end && IsBlank(*p)) ++p;
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    int64_t v = 0;
    for (; p < end && IsDigit(*p); ++p) {
        v = v * 10 + (*p - '0');
        if (v > int64_t(INT32_MAX) + 1) v = int64_t(INT32_MAX) + 1;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return int32_t(v);
}

// The tokens of a number list, cut at blanks, tabs and commas, each scanned
// as a float (a token without a number gives 0).
void ScanFloatList(std::string_view text, std::vector<float> &values) {
    values.clear();
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end) {
        while (p < end && (IsBlank(*p) || *p == ',')) ++p;
        const char *start = p;
        while (p < end && !IsBlank(*p) && *p != ',') ++p;
        // The vector grows geometrically: a list of n values costs O(n), not
        // the O(n^2) of growing by a fixed step.
        if (p > start) values.push_back(ScanFloat(start, p));
    }
}

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

bool StartsWithNoCase(const std::string &text, const char *prefix) {
    const size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
        if (c != prefix[i]) return false;
    }
    return true;
}

size_t CountOccurrences(const std::string &text, const char *sought, size_t stopAt) {
    size_t count = 0;
    const size_t n = std::strlen(sought);
    for (size_t at = text.find(sought); at != std::string::npos && count < stopAt; at = text.find(sought, at + n))
        ++count;
    return count;
}

// A string value that is one KUID tag: not empty, at most one "<kuid:" or
// "<kuid2:" (written in lower case) in all, and beginning with "<kuid:",
// "<kuid2:" or "<null>" in any case.
bool IsKUIDText(const std::string &text) {
    if (text.empty() || text[0] != '<') return false;
    if (!StartsWithNoCase(text, "<kuid:") && !StartsWithNoCase(text, "<kuid2:") && !StartsWithNoCase(text, "<null>"))
        return false;
    return CountOccurrences(text, "<kuid:", 2) + CountOccurrences(text, "<kuid2:", 2) <= 1;
}

bool HasHighBytes(const std::string &text) {
    for (const char c : text)
        if (uint8_t(c) >= 0x80) return true;
    return false;
}

// ---------------------------------------------------------------------------
// The reader
// ---------------------------------------------------------------------------

struct ConfigTextReader {
    ConfigTextReader(ConfigTextCursor cursor, bool isUtf8)
        : in(cursor), utf8(isUtf8), arena(TagArena::Open(size_t(cursor.end - cursor.p))) {}
    ~ConfigTextReader() { arena->Close(); }
    ConfigTextReader(const ConfigTextReader &) = delete;
    ConfigTextReader &operator=(const ConfigTextReader &) = delete;

    ConfigTextCursor in;
    bool utf8;
    bool cut = false;
    char name[kNameBuffer];
    std::string value;
    std::vector<float> floats;
    // The tree's tags, child lists and names (each distinct name pooled
    // once per read and held by the arena).
    TagArena *arena;
    // The children of the open blocks that are not in their container yet,
    // the innermost block's last (see BlockBuilder).
    struct PendingChild {
        Vok::PStringCache::Node *name;
        ACSChunkRef chunk;
    };
    std::vector<PendingChild> pending;
};

// Reads and drops the tags of a block whose '{' has been taken, up to its
// matching '}' (left for the caller) or the end. No recursion: nested
// blocks are counted.
void SkipBlock(ConfigTextReader &r) {
    int32_t level = 1;
    std::string_view line;
    for (;;) {
        if (ConfigTextReadTagName(r.in, r.name) == 0) {
            if (r.in.p == r.in.end) return; // the end
            if (--level == 0) return;       // the '}' is left for the caller
            ++r.in.p;
            continue;
        }
        switch (ConfigTextDetectKind(r.in, line)) {
        case CONFIGTEXT_NONE: break;
        case CONFIGTEXT_CONTAINER: ++level; break;
        case CONFIGTEXT_STRING: ConfigTextReadValue(r.in, r.value); break;
        default: break; // a number kind: its line has been read
        }
    }
}

// The block's container. The first children of a block are gathered on
// the reader's list and go into a container made at the block's end with
// room for exactly them: most blocks hold a handful of tags, and a child
// list cut from the arena never gives back the room it does not use. A
// block of more children gets its container as the list passes
// kGathered, and the rest go straight into it.
struct BlockBuilder {
    static constexpr size_t kGathered = 16;

    ACSChunkRef &handle;
    ConfigTextReader &r;
    size_t start = r.pending.size(); // the block's first gathered child
    TDBContainerTag *container = nullptr;

    // What a setter does: the first child of that name, if any, goes and
    // the new child is appended.
    void Put(Vok::PStringCache::Node *name, ACSChunkRef chunk) {
        if (container) {
            container->ReplaceChildNamedInArena(name, std::move(chunk));
            return;
        }
        std::vector<ConfigTextReader::PendingChild> &list = r.pending;
        for (size_t i = start; i < list.size(); ++i)
            if (list[i].name == name) {
                list.erase(list.begin() + std::ptrdiff_t(i));
                break;
            }
        list.push_back({name, std::move(chunk)});
        if (list.size() - start > kGathered) Settle(2 * kGathered);
    }
    void PutValue(Vok::PStringCache::Node *name, int32_t type, const void *bytes, uint32_t size) {
        Put(name, TDBDataTag::CreateCopyIn(r.arena, type, bytes, size));
    }
    // The block is read: its gathered children go into their container.
    void Finish() {
        if (!container && r.pending.size() > start) Settle(r.pending.size() - start);
    }

private:
    // Makes the container with room for that many children and moves the
    // gathered ones (of distinct names) into it, in order.
    void Settle(size_t room) {
        handle = TDBContainerTag::CreateIn(r.arena);
        container = static_cast<TDBContainerTag *>(handle.GetPointer());
        container->ReserveChildren(room);
        for (size_t i = start; i < r.pending.size(); ++i)
            container->AppendChildNamedInArena(r.pending[i].name, std::move(r.pending[i].chunk));
        r.pending.resize(start);
    }
};

// Reads the tags of one block into handle; depth is the block's nesting
// below the root (the root is 0).
void ReadBlock(ConfigTextReader &r, ACSChunkRef &handle, int32_t depth) {
    handle.Reset();
    BlockBuilder block{handle, r};
    std::string_view line;
    for (;;) {
        const size_t length = ConfigTextReadTagName(r.in, r.name);
        if (length == 0) {
            block.Finish();
            return;
        }
        Vok::PStringCache::Node *name = r.arena->Name(r.name, uint32_t(length));
        switch (ConfigTextDetectKind(r.in, line)) {
        case CONFIGTEXT_NONE: block.PutValue(name, ACS_TYPE_NONE, nullptr, 0); break;
        case CONFIGTEXT_CONTAINER: {
            ACSChunkRef child;
            if (depth + 1 > kMaxTagDepth) {
                SkipBlock(r);
                r.cut = true;
            } else {
                ReadBlock(r, child, depth + 1);
            }
            // A block without tags is an empty container.
            if (child.IsEmpty()) child = TDBContainerTag::CreateIn(r.arena);
            block.Put(name, std::move(child));
            ConfigTextSkipClosingBrace(r.in);
            break;
        }
        case CONFIGTEXT_FLOAT: {
            // Numbers are cut at 31 characters.
            const std::string_view text = line.substr(0, kNumberChars);
            uint8_t bytes[4];
            TagBytes::StoreFloat(bytes, ScanFloat(text.data(), text.data() + text.size()));
            block.PutValue(name, ACS_TYPE_FLOATS, bytes, 4);
            break;
        }
        case CONFIGTEXT_INT: {
            const std::string_view text = line.substr(0, kNumberChars);
            uint8_t bytes[4];
            TagBytes::StoreU32(bytes, uint32_t(ScanInt(text.data(), text.data() + text.size())));
            block.PutValue(name, ACS_TYPE_INTS, bytes, 4);
            break;
        }
        case CONFIGTEXT_LIST:
            // Read whole: a list cut at a fixed length would lose its last
            // values and could end in a number cut in the middle.
            ScanFloatList(line, r.floats);
            if (r.floats.empty()) {
                block.PutValue(name, ACS_TYPE_NONE, nullptr, 0);
            } else if (r.floats.size() > std::numeric_limits<uint32_t>::max() / 4) {
                MorvexLogError("ConfigTextRead> %zu values do not fit a tag value; the tag is left out", r.floats.size());
            } else {
                r.value.resize(r.floats.size() * 4);
                auto *bytes = reinterpret_cast<uint8_t *>(r.value.data());
                for (size_t i = 0; i < r.floats.size(); ++i) TagBytes::StoreFloat(bytes + i * 4, r.floats[i]);
                block.PutValue(name, ACS_TYPE_FLOATS, bytes, uint32_t(r.value.size()));
            }
            break;
        case CONFIGTEXT_STRING:
            ConfigTextReadValue(r.in, r.value);
            if (IsKUIDText(r.value)) {
                uint8_t bytes[8];
                KUID::PackBytes(KUID::Parse(r.value.data(), r.value.size(), false), bytes);
                block.PutValue(name, ACS_TYPE_KUID, bytes, 8);
                break;
            }
            if (!r.utf8 && HasHighBytes(r.value)) r.value = AnsiToUtf8(r.value.data(), r.value.size());
            if (r.value.size() >= std::numeric_limits<uint32_t>::max()) {
                MorvexLogError("ConfigTextRead> text of %zu bytes does not fit a tag value; the tag is left out",
                               r.value.size());
                break;
            }
            // The text and its NUL; an empty text stores a string tag
            // without bytes.
            if (r.value.empty()) {
                block.PutValue(name, ACS_TYPE_STRING, nullptr, 0);
            } else {
                r.value.push_back('\0');
                block.PutValue(name, ACS_TYPE_STRING, r.value.data(), uint32_t(r.value.size()));
            }
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// The writer
// ---------------------------------------------------------------------------

// Collects the text and hands it to the stream in large pieces.
class ConfigTextOutput {
public:
    static constexpr size_t kFlushAt = 64 * 1024;

    explicit ConfigTextOutput(TStream &stream) : stream_(stream) { text_.reserve(kFlushAt + 1024); }
    ConfigTextOutput(const ConfigTextOutput &) = delete;
    ConfigTextOutput &operator=(const ConfigTextOutput &) = delete;
    ~ConfigTextOutput() { Flush(); }

    void Put(const char *bytes, size_t n) {
        text_.append(bytes, n);
        if (text_.size() >= kFlushAt) Flush();
    }
    void Put(const char *text) { Put(text, std::strlen(text)); }
    void Put(char c) {
        text_.push_back(c);
        if (text_.size() >= kFlushAt) Flush();
    }
    void Blanks(size_t n) {
        text_.append(n, ' ');
        if (text_.size() >= kFlushAt) Flush();
    }
    void LineEnd() { Put("\r\n", 2); }

    void Flush() {
        const char *p = text_.data();
        size_t left = text_.size();
        while (left > 0) {
            const uint32_t piece = left > 0x40000000u ? 0x40000000u : uint32_t(left);
            stream_.Write(p, piece);
            p += piece;
            left -= piece;
        }
        text_.clear();
    }

    bool cut = false;

private:
    TStream &stream_;
    std::string text_;
};

void ConfigTextWriteTagName(ConfigTextOutput &out, std::string_view name, size_t &written) {
    char form[kTagNameMax];
    written = name.empty() ? 0 : ToTagName(name.data(), name.size(), form);
    out.Put(form, written);
}

// Empty text writes nothing; otherwise double quotes become apostrophes and
// the text is quoted when asked or when it holds a blank, tab, CR or LF.
void ConfigTextWriteValue(ConfigTextOutput &out, const char *text, size_t length, bool quote) {
    if (length == 0) return;
    if (!quote) {
        for (size_t i = 0; i < length && !quote; ++i)
            quote = IsBlank(text[i]) || IsLineEnd(text[i]);
    }
    if (quote) out.Put('"');
    const char *p = text;
    const char *end = text + length;
    while (p < end) {
        const char *q = static_cast<const char *>(std::memchr(p, '"', size_t(end - p)));
        if (!q) {
            out.Put(p, size_t(end - p));
            break;
        }
        out.Put(p, size_t(q - p));
        out.Put('\'');
        p = q + 1;
    }
    if (quote) out.Put('"');
}

void ConfigTextWriteChildren(ACSChunk *container, ConfigTextOutput &out, int32_t depth);

// The walk's current child.
void ConfigTextWriteTag(TagChildWalk &walk, ConfigTextOutput &out, int32_t depth) {
    const size_t indent = size_t(depth) * 2;
    size_t nameLength = 0;
    const int32_t type = walk.Type();
    out.Blanks(indent);
    ConfigTextWriteTagName(out, walk.Name(), nameLength);
    if (type == ACS_TYPE_CONTAINER) {
        out.LineEnd();
        out.Blanks(indent);
        out.Put('{');
        out.LineEnd();
        // A tag written at depth d is a container nested d + 1 levels below
        // the root.
        if (depth + 1 > kMaxTagDepth) {
            out.cut = true;
        } else {
            const ACSChunkRef child = walk.Container();
            if (!child.IsEmpty()) ConfigTextWriteChildren(child.GetPointer(), out, depth + 1);
        }
        out.Blanks(indent);
        out.Put('}');
        return;
    }
    const int64_t padding = 40 - int64_t(indent) - int64_t(nameLength);
    out.Blanks(padding < 1 ? 1 : size_t(padding));
    if (type == ACS_TYPE_NONE || !walk.Data()) return;
    if (type == ACS_TYPE_STRING) {
        // Already text: written from the value bytes themselves.
        const char *bytes = reinterpret_cast<const char *>(walk.Data());
        ConfigTextWriteValue(out, bytes, strnlen(bytes, walk.Size()), true);
        return;
    }
    ACSRawDataRef text;
    ACSConverterList::Convert(type, walk.BorrowValue(), ACS_TYPE_STRING, text);
    if (text) {
        const char *bytes = reinterpret_cast<const char *>(text->Data());
        const bool quote = type != ACS_TYPE_FLOATS && type != ACS_TYPE_INTS && type != ACS_TYPE_KUID;
        ConfigTextWriteValue(out, bytes, strnlen(bytes, text->Size()), quote);
    }
}

void ConfigTextWriteChildren(ACSChunk *container, ConfigTextOutput &out, int32_t depth) {
    for (TagChildWalk walk(container); walk.Next();) {
        // By position: children sharing a name each keep their own value.
        if (walk.Index() > 0 && walk.Type() == ACS_TYPE_CONTAINER) {
            out.Blanks(size_t(depth) * 2);
            out.LineEnd();
        }
        ConfigTextWriteTag(walk, out, depth);
        out.LineEnd();
    }
}

} // namespace

size_t ToTagName(const char *name, size_t length, char *out) {
    if (!name || !out) return 0;
    if (length > kTagNameMax) length = kTagNameMax;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = uint8_t(name[i]);
        if (c <= 32 || c >= 0x80)
            out[i] = '_';
        else if (c >= 'A' && c <= 'Z')
            out[i] = char(c + ('a' - 'A'));
        else
            out[i] = char(c);
    }
    return length;
}

Vok::PString ToTagName(const char *name) {
    if (!name || !*name) return Vok::PString();
    char form[kTagNameMax];
    const size_t n = ToTagName(name, strnlen(name, kTagNameMax), form);
    return Vok::PString(form, int(n));
}

void ConfigTextRead(ACSChunkRef &handle, TStream &stream, bool utf8) {
    handle.Reset();
    if (!stream.IsOpen()) return;
    ConfigTextSource source(stream);
    ConfigTextCursor in{source.Begin(), source.End()};
    if (!utf8 && in.end - in.p >= 3 && std::memcmp(in.p, "\xEF\xBB\xBF", 3) == 0) {
        utf8 = true;
        in.p += 3;
    }
    ConfigTextReader reader(in, utf8);
    ReadBlock(reader, handle, 0);
    source.Finish(reader.in.p);
    if (reader.cut) {
        NoteTagDepthCut();
        MorvexLogError("ConfigTextRead> containers nested deeper than %d levels; their tags are dropped", kMaxTagDepth);
    }
}

void ConfigTextWrite(const ACSChunkRef &handle, TStream &stream) {
    if (handle.IsEmpty() || handle->Type() != ACS_TYPE_CONTAINER) return;
    bool cut;
    {
        ConfigTextOutput out(stream);
        out.Put("\xEF\xBB\xBF\r\n", 5);
        ConfigTextWriteChildren(handle.GetPointer(), out, 0);
        cut = out.cut;
    }
    if (cut) {
        NoteTagDepthCut();
        MorvexLogError("ConfigTextWrite> tag tree nested deeper than %d levels; the deeper levels are written empty",
                       kMaxTagDepth);
    }
}
