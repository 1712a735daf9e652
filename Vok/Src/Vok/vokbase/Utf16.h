#pragma once
// UTF-16 (little-endian units, as files hold them) to and from UTF-8. Our own
// conversion: both directions write into the caller's buffer and never past it.
#include <cstddef>
#include <cstdint>

namespace Vok {

// Converts count UTF-16 units to UTF-8 in out, which holds outSize bytes.
// At most outSize - 1 bytes of text are written, never a part of a
// character, and a NUL always follows them (nothing is written when outSize
// is 0). A surrogate pair becomes one 4-byte character; a lone surrogate
// becomes U+FFFD. Returns the number of bytes of text written.
size_t Utf16ToUtf8(const uint16_t *in, size_t count, char *out, size_t outSize);

// Converts length bytes of UTF-8 to UTF-16 units in out, which holds
// outCount units. Characters that do not fit are left out whole (a pair is
// never split). A malformed or overlong sequence, an encoded surrogate and a
// value above U+10FFFF each give one U+FFFD for the bytes examined. No NUL is
// appended. Returns the number of units written.
size_t Utf8ToUtf16(const char *in, size_t length, uint16_t *out, size_t outCount);

} // namespace Vok
