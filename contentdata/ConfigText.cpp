#include "contentdata/ConfigText.h"

#include "contentdata/CodePage.h"
#include "contentdata/KUID.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/ValueConvert.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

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

// The reader's view of the stream: a window of bytes read from it in large
// pieces, with a few bytes of the previous window kept in front so that the
// reader can always step back over the byte it has just taken. Positions
// are the stream's own. Returning to a position outside the window seeks
// the stream there and starts a fresh window.
//
// The text ends where the stream ends or at its first NUL byte, whichever
// comes first: a NUL is never handed out nor stepped over.
class ConfigTextInput {
public:
    static constexpr size_t kWindow = 64 * 1024;
    static constexpr size_t kKeepBack = 16;

    explicit ConfigTextInput(TStream &stream) : stream_(stream), buffer_(kWindow), base_(stream.Tell()) {}
    ConfigTextInput(const ConfigTextInput &) = delete;
    ConfigTextInput &operator=(const ConfigTextInput &) = delete;

    // The next byte (1 to 255), or 0 at the end of the text.
    int Get() {
        if (next_ == length_ && !Refill()) {
            atEnd_ = true;
            return 0;
        }
        const uint8_t c = buffer_[next_];
        if (c == 0) {
            atEnd_ = true;
            return 0;
        }
        ++next_;
        atEnd_ = false;
        return c;
    }

    // Steps back over the byte the last Get gave; after a Get that met the
    // end it does nothing.
    void Unget() {
        if (atEnd_) {
            atEnd_ = false;
            return;
        }
        if (next_ > 0) --next_;
    }

    int64_t Position() const { return base_ + int64_t(next_); }

    void Seek(int64_t position) {
        atEnd_ = false;
        if (position >= base_ && position <= base_ + int64_t(length_)) {
            next_ = size_t(position - base_);
            return;
        }
        stream_.Seek(int32_t(position), 0);
        base_ = position;
        next_ = length_ = 0;
        ended_ = false;
    }

    // Leaves the stream at the reader's position.
    void Finish() { stream_.Seek(int32_t(Position()), 0); }

private:
    bool Refill() {
        if (ended_) return false;
        const size_t keep = next_ < kKeepBack ? next_ : kKeepBack;
        std::memmove(buffer_.data(), buffer_.data() + next_ - keep, keep);
        base_ += int64_t(next_ - keep);
        next_ = length_ = keep;
        const uint32_t got = stream_.Read(buffer_.data() + length_, uint32_t(buffer_.size() - length_));
        if (got == 0) {
            ended_ = true;
            return false;
        }
        length_ += got;
        return true;
    }

    TStream &stream_;
    std::vector<uint8_t> buffer_;
    int64_t base_;        // stream position of buffer_[0]
    size_t length_ = 0;   // bytes held
    size_t next_ = 0;     // index of the next byte
    bool ended_ = false;  // the stream gave nothing more
    bool atEnd_ = false;  // the last Get met the end
};

constexpr size_t kNameBuffer = 512;
constexpr size_t kNumberChars = 31;

bool IsBlank(int c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(int c) { return c == '\r' || c == '\n'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

int ConfigTextGetChar(ConfigTextInput &in) { return in.Get(); }
void ConfigTextUngetChar(ConfigTextInput &in) { in.Unget(); }
void ConfigTextSeek(ConfigTextInput &in, int64_t position) { in.Seek(position); }

// Skips blanks and tabs (and CR and LF with overLineEnds) and gives the
// first other byte, consumed; 0 at the end.
int ConfigTextSkipBlanks(ConfigTextInput &in, bool overLineEnds) {
    for (;;) {
        const int c = ConfigTextGetChar(in);
        if (IsBlank(c) || (overLineEnds && IsLineEnd(c))) continue;
        return c;
    }
}

// Reads the next tag name into name (kNameBuffer bytes), lower-cased, at
// most 511 bytes and a NUL; the rest of a longer name is read and dropped.
// Gives the length; 0 at a '}' (left for the caller) or the end.
size_t ConfigTextReadTagName(ConfigTextInput &in, char *name) {
    int c = ConfigTextSkipBlanks(in, true);
    size_t n = 0;
    if (c == '}') ConfigTextUngetChar(in);
    if (c == 0 || c == '}') {
        name[0] = 0;
        return 0;
    }
    while (c != 0 && !IsBlank(c) && !IsLineEnd(c) && c != '}') {
        if (n < kNameBuffer - 1) name[n++] = char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        c = ConfigTextGetChar(in);
    }
    ConfigTextUngetChar(in);
    name[n] = 0;
    return n;
}

// The shape of a line that holds only digits, blanks, tabs, ',', '-', '.',
// 'e' and '+'.
bool HasNumberShape(const std::string &line, bool &hasDot) {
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

bool HasListShape(const std::string &line) {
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

// The kind of the value behind a name (the reader stands just behind it).
// Returns to that position for every kind but a container, whose '{' is
// consumed.
ConfigTextKind ConfigTextDetectKind(ConfigTextInput &in, std::string &scratch) {
    const int64_t mark = in.Position();
    int c = ConfigTextSkipBlanks(in, false);
    if (c == 0 || c == '}') {
        ConfigTextSeek(in, mark);
        return CONFIGTEXT_NONE;
    }
    if (c == '{') return CONFIGTEXT_CONTAINER;
    if (IsLineEnd(c)) {
        if (ConfigTextSkipBlanks(in, true) == '{') return CONFIGTEXT_CONTAINER;
        ConfigTextSeek(in, mark);
        return CONFIGTEXT_NONE;
    }
    // The rest of the line, as long as it holds only bytes that a number
    // shape may have; anything else makes it a string at once.
    scratch.clear();
    bool numeric = true;
    for (; c != 0 && !IsLineEnd(c); c = ConfigTextGetChar(in)) {
        if (!(IsDigit(c) || IsBlank(c) || c == ',' || c == '-' || c == '.' || c == 'e' || c == '+')) {
            numeric = false;
            break;
        }
        scratch.push_back(char(c));
    }
    ConfigTextSeek(in, mark);
    if (!numeric) return CONFIGTEXT_STRING;
    bool hasDot = false;
    if (HasNumberShape(scratch, hasDot)) return hasDot ? CONFIGTEXT_FLOAT : CONFIGTEXT_INT;
    if (HasListShape(scratch)) return CONFIGTEXT_LIST;
    return CONFIGTEXT_STRING;
}

// Reads the value text behind a name into out, keeping at most limit bytes
// (the rest is read and dropped). Leading blanks and tabs are skipped. A
// quoted value runs to the next double quote (dropped) or the end, across
// line ends, each stored as CR LF. An unquoted value runs to the line end,
// a '}' or the end (the ending byte is left for the next step); backslash
// and n become CR LF there.
void ConfigTextReadValue(ConfigTextInput &in, std::string &out, size_t limit) {
    out.clear();
    auto put = [&](char ch) {
        if (out.size() < limit) out.push_back(ch);
    };
    int c = ConfigTextSkipBlanks(in, false);
    if (c == '"') {
        for (;;) {
            c = ConfigTextGetChar(in);
            if (c == 0 || c == '"') return;
            if (IsLineEnd(c)) {
                const int other = c == '\r' ? '\n' : '\r';
                if (ConfigTextGetChar(in) != other) ConfigTextUngetChar(in);
                put('\r');
                put('\n');
                continue;
            }
            put(char(c));
        }
    }
    while (c != 0) {
        if (IsLineEnd(c) || c == '}') {
            ConfigTextUngetChar(in);
            return;
        }
        if (c == '\\') {
            const int following = ConfigTextGetChar(in);
            if (following == 'n') {
                put('\r');
                put('\n');
                c = ConfigTextGetChar(in);
                continue;
            }
            put('\\');
            c = following; // looked at again on its own
            continue;
        }
        put(char(c));
        c = ConfigTextGetChar(in);
    }
}

// The value text of a number kind: at most 31 bytes, a trailing backslash
// dropped.
void ConfigTextReadNumber(ConfigTextInput &in, std::string &out) {
    ConfigTextReadValue(in, out, kNumberChars);
    if (!out.empty() && out.back() == '\\') out.pop_back();
}

// Skips blanks and line ends and takes a '}'; returns to where it started
// when something else follows.
void ConfigTextSkipClosingBrace(ConfigTextInput &in) {
    const int64_t mark = in.Position();
    if (ConfigTextSkipBlanks(in, true) != '}') ConfigTextSeek(in, mark);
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
void ScanFloatList(const std::string &text, std::vector<float> &values) {
    values.clear();
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end) {
        while (p < end && (IsBlank(*p) || *p == ',')) ++p;
        const char *start = p;
        while (p < end && !IsBlank(*p) && *p != ',') ++p;
        if (p > start) {
            // Grows in steps of 128 values.
            if (values.size() == values.capacity()) values.reserve(values.size() + 128);
            values.push_back(ScanFloat(start, p));
        }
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
    if (text.empty()) return false;
    if (CountOccurrences(text, "<kuid:", 2) + CountOccurrences(text, "<kuid2:", 2) > 1) return false;
    return StartsWithNoCase(text, "<kuid:") || StartsWithNoCase(text, "<kuid2:") || StartsWithNoCase(text, "<null>");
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
    ConfigTextReader(ConfigTextInput &input, bool isUtf8) : in(input), utf8(isUtf8) {}

    ConfigTextInput &in;
    bool utf8;
    bool cut = false;
    char name[kNameBuffer];
    std::string value;
    std::string scratch;
    std::vector<float> floats;
};

// Reads and drops the tags of a block whose '{' has been taken, up to its
// matching '}' (left for the caller) or the end. No recursion: nested
// blocks are counted.
void SkipBlock(ConfigTextReader &r) {
    int32_t level = 1;
    for (;;) {
        if (ConfigTextReadTagName(r.in, r.name) == 0) {
            if (ConfigTextGetChar(r.in) != '}') return; // the end
            if (--level == 0) {
                ConfigTextUngetChar(r.in);
                return;
            }
            continue;
        }
        switch (ConfigTextDetectKind(r.in, r.scratch)) {
        case CONFIGTEXT_NONE: break;
        case CONFIGTEXT_CONTAINER: ++level; break;
        default: ConfigTextReadValue(r.in, r.value, 0); break;
        }
    }
}

// Reads the tags of one block into handle; depth is the block's nesting
// below the root (the root is 0).
void ReadBlock(ConfigTextReader &r, ACSChunkRef &handle, int32_t depth) {
    handle.Reset();
    for (;;) {
        const size_t length = ConfigTextReadTagName(r.in, r.name);
        if (length == 0) return;
        const Vok::PString name(r.name, int(length));
        switch (ConfigTextDetectKind(r.in, r.scratch)) {
        case CONFIGTEXT_NONE: handle.SetNull(name); break;
        case CONFIGTEXT_CONTAINER: {
            ACSChunkRef child;
            if (depth + 1 > kMaxTagDepth) {
                SkipBlock(r);
                r.cut = true;
            } else {
                ReadBlock(r, child, depth + 1);
            }
            handle.SetContainer(name, child);
            ConfigTextSkipClosingBrace(r.in);
            break;
        }
        case CONFIGTEXT_FLOAT:
            ConfigTextReadNumber(r.in, r.value);
            handle.SetFloat(name, ScanFloat(r.value.data(), r.value.data() + r.value.size()));
            break;
        case CONFIGTEXT_INT:
            ConfigTextReadNumber(r.in, r.value);
            handle.SetInt(name, ScanInt(r.value.data(), r.value.data() + r.value.size()));
            break;
        case CONFIGTEXT_LIST:
            // Read whole: a list cut at a fixed length would lose its last
            // values and could end in a number cut in the middle.
            ConfigTextReadValue(r.in, r.value, std::numeric_limits<size_t>::max());
            ScanFloatList(r.value, r.floats);
            if (r.floats.empty())
                handle.SetNull(name);
            else
                handle.SetFloatList(name, r.floats);
            break;
        case CONFIGTEXT_STRING:
            ConfigTextReadValue(r.in, r.value, std::numeric_limits<size_t>::max());
            if (IsKUIDText(r.value)) {
                handle.SetKUID(name, KUID::Parse(r.value.data(), r.value.size(), false));
            } else if (!r.utf8 && HasHighBytes(r.value)) {
                const std::string converted = AnsiToUtf8(r.value.data(), r.value.size());
                handle.SetString(name, converted.c_str());
            } else {
                handle.SetString(name, r.value.c_str());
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
    ConfigTextInput in(stream);
    if (!utf8) {
        const int64_t start = in.Position();
        const int a = ConfigTextGetChar(in);
        const int b = a ? ConfigTextGetChar(in) : 0;
        const int c = b ? ConfigTextGetChar(in) : 0;
        if (a == 0xEF && b == 0xBB && c == 0xBF)
            utf8 = true;
        else
            ConfigTextSeek(in, start);
    }
    ConfigTextReader reader(in, utf8);
    ReadBlock(reader, handle, 0);
    in.Finish();
    if (reader.cut)
        MorvexLogError("ConfigTextRead> containers nested deeper than %d levels; their tags are dropped", kMaxTagDepth);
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
    if (cut)
        MorvexLogError("ConfigTextWrite> tag tree nested deeper than %d levels; the deeper levels are written empty",
                       kMaxTagDepth);
}
