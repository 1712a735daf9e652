#include "gscompiler/SyntaxTree.h"

#include "gscompiler/CompilerContext.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

namespace GSCompiler {

GSNode *NewNode(GSUnitMemory &unit, int32_t category, int32_t kind, int32_t subKind, int32_t line) {
    GSNode *node = unit.AllocNode();
    if (!node) return nullptr;
    std::memset(static_cast<void *>(node), 0, sizeof *node);
    node->category = category;
    node->kind = kind;
    node->subKind = subKind;
    node->line = line;
    node->valueType = kTypeNone;
    return node;
}

char *CopyText(GSUnitMemory &unit, const char *text, size_t length) {
    const size_t room = GSUnitMemory::kTextFrame - 1;
    if (length > room) length = room;
    char *copy = unit.AllocText(length + 1);
    if (!copy) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

GSList MakeList(GSNode *node) { return Append(GSList{nullptr, nullptr}, node); }

GSList Append(GSList list, GSNode *node) {
    if (!node) return list;
    GSNode *tail = node;
    while (tail->next) tail = tail->next;
    if (list.tail)
        list.tail->next = node;
    else
        list.head = node;
    list.tail = tail;
    return list;
}

namespace {

constexpr int64_t kIntMax = 2147483647;

int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int32_t Saturated(const char *text, int base) {
    int64_t value = 0;
    for (const char *p = text; *p; ++p) {
        const int d = Digit(*p);
        if (d < 0 || d >= base) break;
        value = value * base + d;
        if (value > kIntMax) return int32_t(kIntMax);
    }
    return int32_t(value);
}

} // namespace

int32_t HexConstant(const char *text) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    return Saturated(text, 16);
}

int32_t DecimalConstant(const char *text) { return Saturated(text, 10); }

float FloatConstant(const char *text) {
    // from_chars reads the C locale's form whatever the process's locale is.
    // The text is rounded to the nearest float once: through a double first,
    // a value just beside a halfway point between two floats would round
    // twice and could land on the wrong one (just below the halfway point
    // above the largest float would become infinity).
    float value = 0;
    const char *end = text + std::strlen(text);
    if (end > text && end[-1] == 'f') --end;
    if (std::from_chars(text, end, value, std::chars_format::fixed).ec == std::errc::result_out_of_range) {
        // Beyond the float's range: a non-zero digit before the point makes
        // it too large (infinity), else it is too small (0). The constant
        // has no sign of its own.
        bool large = false;
        for (const char *p = text; p < end && *p != '.'; ++p)
            if (*p >= '1' && *p <= '9') large = true;
        value = large ? std::numeric_limits<float>::infinity() : 0.0f;
    }
    return value;
}

namespace {

// Digits of a constant from position `at`, without its leading zeros (at
// least one digit stays when there were any).
size_t SkipZeros(const char *text, size_t at, size_t end, bool hex = false) {
    const auto digit = [hex](char c) {
        return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    };
    while (at + 1 < end && text[at] == '0' && digit(text[at + 1])) ++at;
    return at;
}

} // namespace

std::string NumberText(const char *text, size_t length, size_t room) {
    if (length <= room) return std::string(text, length);
    const bool hex = length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *dot = static_cast<const char *>(std::memchr(text, '.', length));
    if (hex) {
        // Only the first digits matter: more than 8 saturate.
        const size_t at = SkipZeros(text, 2, length, true);
        return std::string(text, 2) + std::string(text + at, std::min(length - at, room - 2));
    }
    if (!dot) {
        // Decimal digits: more than 10 saturate.
        const size_t at = SkipZeros(text, 0, length);
        return std::string(text + at, std::min(length - at, room));
    }
    // Floating-point: integer digits, ".", fraction digits, perhaps "f".
    const size_t point = size_t(dot - text);
    size_t fractionEnd = length;
    if (fractionEnd > point + 1 && text[fractionEnd - 1] == 'f') --fractionEnd;
    size_t at = point > 0 ? SkipZeros(text, 0, point) : 0;
    constexpr size_t kInfiniteDigits = 400;               // far beyond a double's range
    if (point - at > kInfiniteDigits) return std::string(text + at, kInfiniteDigits) + ".";
    std::string out(text + at, point - at);
    out += '.';
    const size_t keep = std::min(fractionEnd - point - 1, room - out.size());
    out.append(text + point + 1, keep);
    bool dropped = false;
    for (size_t i = point + 1 + keep; i < fractionEnd && !dropped; ++i) dropped = text[i] != '0';
    // A value past the kept digits still rounds as it did: a last digit
    // of 0 becomes 1 (over a thousand digits in, far beyond any halfway
    // point of a float or a double).
    if (dropped && out.back() == '0') out.back() = '1';
    return out;
}

std::string FloatText(float value) {
    if (value != value) return "nan";
    if (value == std::numeric_limits<float>::infinity()) return "inf";
    if (value == -std::numeric_limits<float>::infinity()) return "-inf";
    // The shortest digits that read back ("d.ddde±x"), placed around the
    // point: 1e20 is "100000000000000000000.0", not its exact value.
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string form(buffer, r.ptr);
    const size_t e = form.find('e');
    std::string text;
    size_t at = 0;
    if (form[0] == '-') {
        text = "-";
        at = 1;
    }
    std::string digits;
    for (size_t i = at; i < e; ++i)
        if (form[i] != '.') digits += form[i];
    int exponent = 0;
    std::from_chars(form.data() + e + (form[e + 1] == '+' ? 2 : 1), form.data() + form.size(), exponent);
    // The point stands behind exponent + 1 digits.
    const int point = exponent + 1;
    if (point <= 0) {
        text += "0." + std::string(size_t(-point), '0') + digits;
    } else if (size_t(point) >= digits.size()) {
        text += digits + std::string(size_t(point) - digits.size(), '0') + ".0";
    } else {
        text += digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
    }
    return text;
}

size_t DecodeLiteral(const char *text, size_t length, char (&out)[kMaxLiteral + 1], bool decodeEscapes) {
    // At most kMaxLiteral bytes of the text are read, up to a NUL; a quote
    // at their end closes the literal. The characters between escapes are
    // copied a run at a time (a byte a step took 11 instructions a byte of
    // a long string).
    size_t n = std::min(length, kMaxLiteral);
    if (const void *end = std::memchr(text, 0, n)) n = size_t(static_cast<const char *>(end) - text);
    if (n > 0 && (text[n - 1] == '"' || text[n - 1] == '\'')) --n;
    const char *p = text;
    const char *const end = text + n;
    if (p < end && *p == 'L') ++p;
    out[0] = 0;
    if (p == end || (*p != '"' && *p != '\'')) return 0;
    ++p;
    size_t o = 0;
    while (p < end && o < kMaxLiteral) {
        const void *escape = decodeEscapes ? std::memchr(p, '\\', size_t(end - p)) : nullptr;
        const char *const stop = escape ? static_cast<const char *>(escape) : end;
        const size_t run = std::min(size_t(stop - p), kMaxLiteral - o);
        std::memcpy(out + o, p, run);
        o += run;
        p += run;
        if (p == end || o == kMaxLiteral) break;
        // An escape: the backslash and the character behind it (none: the
        // text ends, as "\0" ends it).
        ++p;
        const char e = p < end ? *p++ : 0;
        char c;
        switch (e) {
        case 'n': c = '\n'; break;
        case 't': c = '\t'; break;
        case 'v': c = '\v'; break;
        case 'r': c = '\r'; break;
        case 'f': c = '\f'; break;
        case 'b': c = '\b'; break;
        case 'a': c = '\a'; break;
        case '0': c = 0; break;
        default: c = e; break; // \\ \' \" and any other character stand for themselves
        }
        if (c == 0) break; // "\0" ends the text
        out[o++] = c;
    }
    out[o] = 0;
    return o;
}

} // namespace GSCompiler
