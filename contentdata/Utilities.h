#pragma once
// Small functions that the content data library and both programs share:
// text tests and case folding, number parsing, folder walks, copying a file
// through streams, starting a program, and byte-size and byte-rate texts in
// the interface language. The content root and the file operations on
// paths relative to it are in contentdata/RootedPath.h, the code-page
// conversion in contentdata/CodePage.h.
//
// Case folding maps only A to Z onto a to z; every other byte (UTF-8
// included) stays as it is.
#include "contentdata/CodePage.h"
#include "contentdata/RootedPath.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <cstdint>
#include <string>
#include <vector>

// ---- Text ----

// Walks the pattern: '?' matches any one character, letters match in either
// case, other characters themselves; the text running out first gives
// false. At the end of the pattern the result is true when allowPrefix is
// set or the text has ended too. There is no '*'. Null gives false.
bool MatchPatternNoCase(const char *text, const char *pattern, bool allowPrefix);
// Looks for sought inside text, case folded. Found: length = the length of
// sought, atStart = found at the first character, result true. Not found:
// length = the longest partial match seen, atStart false, result false.
// Null arguments give 0, false and false.
bool FindTextNoCase(const char *text, const char *sought, int32_t &length, bool &atStart);
// The count bytes equal the NUL-terminated text, case folded. Null bytes
// give false; a null text is logged ("comptagstr> null str") and gives false.
bool comptagstr(const char *bytes, int32_t count, const char *text);
// Equal counts and equal bytes, case folded.
bool EqualNoCase(const char *a, int32_t countA, const char *b, int32_t countB);
// Folds each byte up to the first NUL. When no NUL is met within size
// bytes, the last byte becomes NUL and the result is false.
bool FoldText(char *buffer, int32_t size);
// The text folded to lower case; an empty or null string gives true at once.
bool ToLowerPString(Vok::PString &value);
bool ToLowerString(Vok::String &value);
// The text holds no capital A to Z (its lower-cased pooled form is the
// same node). The null string is lower case.
bool IsLowerCasePString(const Vok::PString &value);
// Replaces the first occurrence of sought (case-sensitive); false when it
// is absent (or sought is null or empty). A null replacement removes it.
bool ReplaceInPString(Vok::PString &value, const char *sought, const char *replacement);
// The same with a formatted replacement.
bool ReplaceInPStringf(Vok::PString &value, const char *sought, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Every character that is not a digit, an ASCII letter, '_' or a blank
// becomes '_'; trailing blanks are cut.
Vok::String MakeSafeName(const char *text);
// The name ends in '.' and the extension (a leading '.' of it ignored),
// compared without regard to case.
bool HasFileExtension(const char *name, const char *extension);
// A non-empty extension given is kept (a leading '.' dropped) and gives
// true. Otherwise the text after the last '.' of the path (searched from
// its end, across separators) becomes the extension; no '.' (or a null
// path) gives the empty text and false.
bool FindExtension(const char *path, Vok::String &extension);
// "." or "..".
bool IsDotEntry(const char *name);
// The path begins with "/cache/" (either separator kind, letters in any
// case).
bool IsCachePath(const char *path);

// ---- Numbers ----

// An optional '-' then decimal digits only; anything else, a count of 0 or
// null text gives 0. Digits beyond the range wrap as 32-bit arithmetic does.
int32_t ParseIntText(const char *text, int32_t count);
// An optional '-', digits and at most one '.'; anything else gives 0. The
// value is built digit by digit in single precision: the integer part
// times 10 plus the digit; after the '.', each digit times a factor that
// starts at 0.1 and is multiplied by 0.1 per digit.
float ParseFloatText(const char *text, int32_t count);
// True for 0 and every power of two.
bool IsPowerOfTwo(uint32_t value);
// The value when it is a power of two (0 for 0), else the next power of two
// above it; 0 above 2^31 (no 32-bit power of two is larger).
uint32_t NextPowerOfTwo(uint32_t value);

// ---- Folders and files ----

// Searches folder + "/*" below the substitution (a null handle: on disk),
// skipping "." and "..": true as soon as an entry that is not a folder is
// found, searching sub-folders depth first; false when the search cannot
// start or finds only folders. A symbolic link to a folder is an entry, not
// a folder: it is never followed.
bool FolderHasFiles(const Vok::PString &substitution, const char *folder);
// A signature of a folder tree. h = 0; for every entry in search order: a
// file gives h = rotl(h, 5) xor (the low 32 bits of its last-write time as
// FILETIME); a sub-folder gives h = rotl(h, 6) xor (its own signature + 11).
// A folder that cannot be searched gives 1, and a result of 0 becomes 1.
// Symbolic links to folders count as files and are never followed.
uint32_t HashFolderTree(const Vok::PString &substitution, const char *folder);
// Copies a file through two TFile streams: the source opened with mode 16,
// the target with mode 769 (a new file), in pieces of at most 16 MiB. True
// only when every byte was read and written and the target was closed
// without error; a target left incomplete is deleted.
bool CopyFileByStreams(const Vok::PString &substitutionFrom, const char *pathFrom,
                       const Vok::PString &substitutionTo, const char *pathTo);

// ---- Processes ----

// Starts program with the argument vector arguments (argv[0] is program;
// no shell, no search of PATH), after flushing stdout and stderr so that
// what was written before comes first. -1 when it cannot start (errno
// tells why). With wait, waits
// for its end and gives its exit code (128 + the signal number when a
// signal ended it; -1 when the wait fails); without, gives 0 and the child
// is reaped in the background.
int32_t RunProcess(const char *program, const std::vector<std::string> &arguments, bool wait);

// ---- Texts in the interface language ----

// negative: the text of "$cm_unknown"; below 1024: "%d %s" with the count
// and "$cm_general_bytes"; otherwise "%.2f %s" in kilobytes, megabytes or
// gigabytes (each step taken while the value is above 1024; no larger unit).
Vok::String FormatByteSize(int64_t bytes);
// The text of "$cm_general_bps", "$cm_general_kbps" or "$cm_general_mbps"
// with its first "$(BYTES)", "$(KILOBYTES)" or "$(MEGABYTES)" replaced by
// the rate in that unit as "%.2f".
Vok::PString FormatByteRate(int64_t bytesPerSecond);
