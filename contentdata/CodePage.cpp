/*
 * Converts text between the Windows-1252 code page and Unicode, and supplies the UTF-8 primitives
 * used beside it. AnsiToUtf8 maps each byte through AnsiToUnicode into UTF-16 and hands that to
 * the kernel converter; Utf8ToAnsi takes the reverse path and folds each character through
 * UnicodeToAnsi. The in-place wrappers measure the text with strnlen, convert it into a separate
 * string, and copy it back only when the result and its NUL fit. DecodeUtf8 takes the sequence
 * length from TrailingBytes, checks it with IsLegalUtf8, and then removes the lead and marker bits
 * using kOffsets.
 */
#include "contentdata/CodePage.h"

#include "vokbase/TextConvert.h"

#include <cstring>

namespace {

// Windows-1252 bytes 0x80 to 0x9F.
constexpr char16_t kHigh[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, // 88-8F
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178, // 98-9F
};

// Trailing bytes after a lead byte, and the value the lead and trailing
// bytes add up to beyond the code point, by sequence length.
constexpr uint8_t TrailingBytes(uint8_t b) {
    // For example, 0xE2 gives 2. Leads from 0xF8 up give 4 or 5, and IsLegalUtf8 rejects those
    // because their length is above 4.
    return b < 0xC0 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : b < 0xF8 ? 3 : b < 0xFC ? 4 : 5;
}
// Each entry is the lead-byte prefix and the 0x80 marker of every trailing byte, summed with the
// same shifts DecodeUtf8 uses. For two bytes: (0xC0 << 6) + 0x80 = 0x3080.
constexpr uint32_t kOffsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                  0x03C82080u, 0xFA082080u, 0x82082080u};

} // namespace

char16_t AnsiToUnicode(uint8_t byte) {
    if (byte >= 0x80 && byte < 0xA0)
        return kHigh[byte - 0x80];
    return char16_t(byte);
}

uint8_t UnicodeToAnsi(uint32_t codePoint) {
    // Code points 0x80 to 0x9F are not in the table, so they fall through to '?'.
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF))
        return uint8_t(codePoint);
    // The table holds U+FFFD for the unassigned bytes, so without this test U+FFFD would come back
    // as byte 0x81.
    if (codePoint != 0xFFFD)
        for (int i = 0; i < 32; ++i)
            if (kHigh[i] == codePoint)
                return uint8_t(0x80 + i);
    return '?';
}

std::string AnsiToUtf8(const char *text, size_t length) {
    if (!text || length == 0)
        return std::string();
    // The table holds only BMP values, so each byte fills exactly one UTF-16 unit.
    std::u16string units(length, u'\0');
    for (size_t i = 0; i < length; ++i)
        units[i] = AnsiToUnicode(uint8_t(text[i]));
    return Vok::Utf16ToUtf8(units.data(), units.size());
}

std::string Utf8ToAnsi(const char *text, size_t length) {
    if (!text || length == 0)
        return std::string();
    const std::u16string units = Vok::Utf8ToUtf16(text, length);
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        // A valid pair is one character, so the low half is skipped. A lone surrogate becomes
        // U+FFFD and then '?'.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
            ++i; // one character beyond the code page: one '?'
        out.push_back(char(UnicodeToAnsi(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u)));
    }
    return out;
}

namespace {
int32_t ReplaceInPlace(char *buffer, int32_t size, const std::string &converted) {
    // The 64-bit sum cannot overflow, and the size reported back is capped at INT32_MAX. Example:
    // size 4 holding "ab\xE9" becomes "ab\xC3\xA9", so needed is 5, 5 is returned, and the buffer
    // is untouched.
    const int64_t needed = int64_t(converted.size()) + 1;
    if (needed > size)
        return needed > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(needed);
    std::memcpy(buffer, converted.data(), converted.size());
    buffer[converted.size()] = 0;
    return 0;
}
} // namespace

int32_t ConvertAnsiToUtf8InPlace(char *buffer, int32_t size) {
    if (!buffer || size < 1)
        return -1;
    // Without a NUL in the buffer the text is all size bytes, and the result
    // with its NUL never fits.
    const size_t length = strnlen(buffer, size_t(size));
    // The conversion finishes before ReplaceInPlace writes, so the source bytes are never
    // overwritten while still being read.
    return ReplaceInPlace(buffer, size, AnsiToUtf8(buffer, length));
}

int32_t ConvertUtf8ToAnsiInPlace(char *buffer, int32_t size) {
    if (!buffer || size < 1)
        return -1;
    const size_t length = strnlen(buffer, size_t(size));
    return ReplaceInPlace(buffer, size, Utf8ToAnsi(buffer, length));
}

int Utf8SequenceLength(uint8_t lead) { return TrailingBytes(lead) + 1; }

int EncodeUtf8(uint32_t cp, char *out) {
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | (cp >> 6));
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = char(0xE0 | (cp >> 12));
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    if (cp <= 0x1FFFFF) {
        out[0] = char(0xF0 | (cp >> 18));
        out[1] = char(0x80 | ((cp >> 12) & 0x3F));
        out[2] = char(0x80 | ((cp >> 6) & 0x3F));
        out[3] = char(0x80 | (cp & 0x3F));
        return 4;
    }
    out[0] = '?';
    return 1;
}

bool IsLegalUtf8(const char *sequence, int length) {
    if (!sequence || length < 1 || length > 4)
        return false;
    const auto *s = reinterpret_cast<const uint8_t *>(sequence);
    // The length given must be exactly the one the lead byte announces.
    if (TrailingBytes(s[0]) + 1 != length)
        return false;
    // Trailing bytes 3 and 2 (when present) lie in 80..BF.
    for (int i = length - 1; i >= 2; --i)
        if (s[i] < 0x80 || s[i] > 0xBF)
            return false;
    if (length >= 2) {
        const uint8_t a = s[1];
        if (a > 0xBF)
            return false;
        // The allowed range of the second byte depends on the lead byte.
        switch (s[0]) {
        case 0xE0: // no overlong three-byte form
            if (a < 0xA0)
                return false;
            break;
        case 0xED: // no surrogate
            if (a > 0x9F)
                return false;
            break;
        case 0xF0: // no overlong four-byte form
            if (a < 0x90)
                return false;
            break;
        case 0xF4: // at most U+10FFFF
            if (a > 0x8F)
                return false;
            break;
        default:
            if (a < 0x80)
                return false;
        }
    }
    // Bytes 0x80 to 0xBF are trailing bytes, and leads 0xC0 and 0xC1 could only encode code points
    // below 0x80.
    if (s[0] >= 0x80 && s[0] < 0xC2)
        return false; // a trailing byte, or an overlong two-byte form
    return s[0] <= 0xF4;
}

uint32_t DecodeUtf8(const char *&p, const char *end) {
    if (!p || p >= end)
        return 0;
    const auto *s = reinterpret_cast<const uint8_t *>(p);
    const int length = TrailingBytes(s[0]) + 1;
    // For a cut or illegal sequence, stepping a single byte lets the next call resynchronise on
    // the following byte.
    if (length > end - p || !IsLegalUtf8(p, length)) {
        ++p;
        return 0xFFFD;
    }
    uint32_t cp = 0;
    for (int i = 0; i < length; ++i) {
        // The raw bytes are summed with shifts. For "C3 A9": (0xC3 << 6) + 0xA9 = 0x3169, and
        // subtracting 0x3080 leaves 0xE9.
        cp += s[i];
        if (i + 1 < length)
            cp <<= 6;
    }
    cp -= kOffsets[length - 1];
    p += length;
    return cp;
}

int32_t CountUtf8Chars(const char *begin, const char *end) {
    if (!begin || !end)
        return 0;
    int32_t count = 0;
    const char *p = begin;
    while (p < end) {
        const int length = TrailingBytes(uint8_t(*p)) + 1;
        ++count;
        // A sequence that reaches or runs past end is counted once and ends the walk.
        if (length >= end - p)
            break;
        p += length;
    }
    return count;
}
