#pragma once
// Conversions between UTF-16 and UTF-8, the kernel's own code (no locale,
// no iconv).
//
// Both directions never fail: what cannot be converted becomes U+FFFD.
//  - UTF-16 -> UTF-8: a high surrogate followed by a low surrogate is one
//    code point; a surrogate without its partner becomes U+FFFD.
//  - UTF-8 -> UTF-16: a well-formed sequence (shortest form, not a
//    surrogate, at most U+10FFFF) is one code point; a broken sequence gives
//    one U+FFFD for the bytes examined (see Utf16.h, which these forms wrap).
// NUL units and bytes are converted like any other value.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Vok {

std::string Utf16ToUtf8(const char16_t *units, size_t count);
std::u16string Utf8ToUtf16(const char *text, size_t length);

// UTF-16 given as little-endian bytes (an odd last byte is ignored).
std::string Utf16LEBytesToUtf8(const uint8_t *bytes, size_t size);

} // namespace Vok
