#pragma once
// Conversion between the ANSI code page and UTF-8.
//
// The ANSI code page is Windows-1252, built in as a table: bytes below 0x80
// and from 0xA0 on are the code points of the same value; 0x80 to 0x9F are
// the typographic characters of the code page, and its five unassigned
// bytes (0x81, 0x8D, 0x8F, 0x90, 0x9D) become U+FFFD. The way back gives '?'
// for every character the code page does not hold. UTF-16 to and from UTF-8
// is the kernel's own converter (vokbase/TextConvert.h).
//
// The UTF-8 primitives at the end work over the usual tables of trailing-
// byte counts and offsets.
#include <cstddef>
#include <cstdint>
#include <string>

// The character of an ANSI byte (U+FFFD for the unassigned ones).
char16_t AnsiToUnicode(uint8_t byte);
// The ANSI byte of a character, '?' when the code page has none.
uint8_t UnicodeToAnsi(uint32_t codePoint);

// length bytes of ANSI text as UTF-8 (a NUL byte is converted like any
// other).
std::string AnsiToUtf8(const char *text, size_t length);
// length bytes of UTF-8 as ANSI: each character the code page lacks, and
// each broken sequence, becomes '?'.
std::string Utf8ToAnsi(const char *text, size_t length);

// Converts the NUL-terminated ANSI text in buffer (size bytes) to UTF-8 in
// place. 0 on success; when the result with its NUL needs more than size
// bytes (or the buffer holds no NUL), the needed size is returned and the
// buffer is left as it was. -1 for a null buffer or a size below 1.
int32_t ConvertAnsiToUtf8InPlace(char *buffer, int32_t size);
// The same from UTF-8 to ANSI (the result is never longer than the text).
int32_t ConvertUtf8ToAnsiInPlace(char *buffer, int32_t size);

// ---- UTF-8 primitives ----
// Bytes of the sequence that a lead byte starts (1 to 6 by the table; 1 for
// a trailing byte).
int Utf8SequenceLength(uint8_t lead);
// Writes codePoint as 1 to 4 bytes into out (room for 4) and gives the
// count; a code point above 0x1FFFFF is written as '?'.
int EncodeUtf8(uint32_t codePoint, char *out);
// Decodes the sequence at p (never reading at or past end) and advances p
// past it. A broken, illegal or cut sequence gives U+FFFD and advances one
// byte. p at end gives 0 and does not move.
uint32_t DecodeUtf8(const char *&p, const char *end);
// True when the length bytes at sequence are one legal UTF-8 sequence
// (length 1 to 4, shortest form, no surrogate, at most U+10FFFF).
bool IsLegalUtf8(const char *sequence, int length);
// Characters in [begin, end): one per lead byte, each stepping over its
// trailing bytes (a sequence cut by end counts as one).
int32_t CountUtf8Chars(const char *begin, const char *end);
