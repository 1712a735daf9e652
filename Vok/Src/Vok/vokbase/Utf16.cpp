/*
 * Converts between UTF-16 units and UTF-8 bytes one code point at a time, through EncodeUtf8 for
 * output and a hand-written decoder for input. Both directions check for room before writing a
 * whole character, so output stops at the first character that does not fit and the rest of the
 * input is dropped.
 */
#include "vokbase/Utf16.h"

namespace Vok {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// The UTF-8 bytes of one code point into b; returns their count (1..4).
int EncodeUtf8(uint32_t cp, char b[4]) {
    if (cp < 0x80) {
        b[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        b[0] = char(0xC0 | (cp >> 6));
        b[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        b[0] = char(0xE0 | (cp >> 12));
        b[1] = char(0x80 | ((cp >> 6) & 0x3F));
        b[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    b[0] = char(0xF0 | (cp >> 18));
    b[1] = char(0x80 | ((cp >> 12) & 0x3F));
    b[2] = char(0x80 | ((cp >> 6) & 0x3F));
    b[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

inline bool IsHigh(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLow(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

} // namespace

size_t Utf16ToUtf8(const uint16_t *in, size_t count, char *out, size_t outSize) {
    if (!out || outSize == 0)
        return 0;
    size_t written = 0;
    // One byte is kept for the NUL, so the text never passes outSize - 1.
    const size_t room = outSize - 1;
    for (size_t i = 0; in && i < count; ++i) {
        uint32_t cp = in[i];
        if (IsHigh(in[i]) && i + 1 < count && IsLow(in[i + 1])) {
            // Example: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            cp = 0x10000 + ((uint32_t(in[i]) - 0xD800) << 10) + (uint32_t(in[i + 1]) - 0xDC00);
            ++i;
        } else if (IsHigh(in[i]) || IsLow(in[i])) {
            cp = kReplacement;
        }
        char b[4];
        int n = EncodeUtf8(cp, b);
        if (written + size_t(n) > room)
            break;
        for (int k = 0; k < n; ++k)
            out[written++] = b[k];
    }
    out[written] = 0;
    return written;
}

size_t Utf8ToUtf16(const char *in, size_t length, uint16_t *out, size_t outCount) {
    if (!in || !out)
        return 0;
    const auto *s = reinterpret_cast<const unsigned char *>(in);
    size_t i = 0, w = 0;
    while (i < length) {
        unsigned char c = s[i];
        uint32_t cp;
        size_t used;
        if (c < 0x80) {
            cp = c;
            used = 1;
        } else {
            int need;
            uint32_t min;
            // 0xC0, 0xC1 and leads above 0xF4 are left out: they could only give overlong forms or
            // values past U+10FFFF.
            if (c >= 0xC2 && c <= 0xDF) {
                need = 1;
                cp = c & 0x1F;
                min = 0x80;
            } else if (c >= 0xE0 && c <= 0xEF) {
                need = 2;
                cp = c & 0x0F;
                min = 0x800;
            } else if (c >= 0xF0 && c <= 0xF4) {
                need = 3;
                cp = c & 0x07;
                min = 0x10000;
            } else {
                need = -1; // a stray continuation byte or an invalid lead
                min = 0;
                cp = 0;
            }
            used = 1;
            if (need > 0) {
                int k = 0;
                // Stops at the end or at the first byte that is not a continuation; that byte is
                // not consumed and starts the next character.
                while (k < need && i + 1 + size_t(k) < length && (s[i + 1 + k] & 0xC0) == 0x80) {
                    cp = (cp << 6) | (s[i + 1 + k] & 0x3F);
                    ++k;
                }
                used = 1 + size_t(k);
                // Example: 0xE2 0x82 0x41 stops at k = 1, so 0xE2 0x82 become one U+FFFD and 'A'
                // follows; 0xE0 0x80 0x80 decodes to 0, below min, so it is rejected as overlong.
                if (k != need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                    cp = kReplacement;
            } else {
                cp = kReplacement;
            }
        }
        if (cp >= 0x10000) {
            if (w + 2 > outCount)
                break;
            cp -= 0x10000;
            out[w++] = uint16_t(0xD800 + (cp >> 10));
            // U+1F600 minus 0x10000 is 0xF600, giving 0xD800 + 0x3D and 0xDC00 + 0x200.
            out[w++] = uint16_t(0xDC00 + (cp & 0x3FF));
        } else {
            if (w + 1 > outCount)
                break;
            out[w++] = uint16_t(cp);
        }
        i += used;
    }
    return w;
}

} // namespace Vok
