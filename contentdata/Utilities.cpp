/*
 * Small helpers of the library: ASCII case folding and matching, extension checks, number parsing,
 * folder walks, a stream-based file copy, child processes and byte counts in the interface
 * language. All case-insensitive work runs through one compile-time fold table that maps only A to
 * Z, so bytes above 127 compare exactly. The folder helpers share ListFolder, which gathers a
 * folder's entries before the caller goes deeper. The text helpers build their results in
 * std::string before turning them into the pooled or owned string types.
 */
#include "contentdata/Utilities.h"

#include "contentdata/MorvexLog.h"
#include "contentdata/Stream.h"
#include "contentdata/TextKeys.h"
#include "vokbase/Exception.h"
#include "vokbase/FileFind.h"
#include "vokbase/Format.h"
#include "vokbase/platform/Platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

// The fold table: A to Z onto a to z, every other byte onto itself.
struct FoldTable {
    uint8_t map[256];
    constexpr FoldTable() : map() {
        for (int i = 0; i < 256; ++i)
            map[i] = uint8_t(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
    }
};
constexpr FoldTable kFold;

// The cast to uint8_t keeps bytes above 127, which are negative as char, inside the 256 entries.
inline uint8_t Fold(char c) { return kFold.map[uint8_t(c)]; }

// Callers pass 5 or 6. n must stay between 1 and 31, since a shift by 32 is not defined for
// uint32_t.
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Copies exactly length bytes, NULs included, before folding.
std::string Folded(const char *text, size_t length) {
    std::string s(text, length);
    for (char &c : s)
        c = char(Fold(c));
    return s;
}

} // namespace

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

bool MatchPatternNoCase(const char *text, const char *pattern, bool allowPrefix) {
    if (!text || !pattern)
        return false;
    // '?' in the pattern matches any one character but never the end of the text. Example: "ab?"
    // matches "abc", and matches "abcd" only with allowPrefix.
    for (; *pattern; ++pattern, ++text) {
        if (!*text)
            return false;
        if (*pattern != '?' && Fold(*pattern) != Fold(*text))
            return false;
    }
    return allowPrefix || !*text;
}

// An empty sought matches at the start. On a miss, length reports the longest run of sought's
// first bytes found anywhere: text "abx" with sought "abc" gives false and length 2.
bool FindTextNoCase(const char *text, const char *sought, int32_t &length, bool &atStart) {
    length = 0;
    atStart = false;
    if (!text || !sought)
        return false;
    const size_t n = std::strlen(sought);
    if (n == 0) {
        atStart = true;
        return true;
    }
    size_t best = 0;
    for (size_t i = 0; text[i]; ++i) {
        size_t m = 0;
        while (m < n && text[i + m] && Fold(text[i + m]) == Fold(sought[m]))
            ++m;
        if (m == n) {
            length = int32_t(n);
            atStart = i == 0;
            return true;
        }
        if (m > best)
            best = m;
    }
    length = int32_t(best);
    return false;
}

// True only when the count bytes equal text ignoring case and text ends right after them. Example:
// bytes "KUID" with count 4 against "kuid" is true, against "kuids" false. A null bytes fails
// silently; a null text is logged.
bool comptagstr(const char *bytes, int32_t count, const char *text) {
    if (!bytes)
        return false;
    if (!text) {
        MorvexLogError("comptagstr> null str");
        return false;
    }
    if (count < 0)
        return false;
    for (int32_t i = 0; i < count; ++i) {
        if (!text[i] || Fold(text[i]) != Fold(bytes[i]))
            return false;
    }
    return text[count] == 0;
}

// The length test comes before the null test, so two empty ranges are equal even with null
// pointers.
bool EqualNoCase(const char *a, int32_t countA, const char *b, int32_t countB) {
    if (countA != countB || countA < 0)
        return false;
    if (countA == 0)
        return true;
    if (!a || !b)
        return false;
    for (int32_t i = 0; i < countA; ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

// Folds up to the first NUL within size bytes. When none lies inside, the last byte is overwritten
// with a NUL and the result is false: size 3 over "ABC" leaves "ab".
bool FoldText(char *buffer, int32_t size) {
    if (!buffer || size <= 0)
        return false;
    for (int32_t i = 0; i < size; ++i) {
        if (!buffer[i])
            return true;
        buffer[i] = char(Fold(buffer[i]));
    }
    buffer[size - 1] = 0;
    return false;
}

bool ToLowerPString(Vok::PString &value) {
    if (value.Length() == 0)
        return true;
    // The pooled value is rebuilt from a folded copy; an empty value is left as it is and the
    // result is always true.
    const std::string folded = Folded(value, size_t(value.Length()));
    value = Vok::PString(folded.c_str());
    return true;
}

bool ToLowerString(Vok::String &value) {
    if (value.IsSharedEmpty() || value.Length() == 0)
        return true;
    // Rebuilt from data and size, so the whole length is kept. The shared empty string is left
    // untouched.
    const std::string folded = Folded(value, size_t(value.Length()));
    value = Vok::String(folded.data(), int(folded.size()));
    return true;
}

// Only A to Z make the result false; an empty or null text counts as lower case.
bool IsLowerCasePString(const Vok::PString &value) {
    const char *text = value;
    for (int i = 0; text && i < value.Length(); ++i)
        if (text[i] >= 'A' && text[i] <= 'Z')
            return false;
    return true;
}

// Only the first occurrence is replaced, and a null replacement removes it. Example: "a.tmp.tmp"
// with ".tmp" and "" gives "a.tmp".
bool ReplaceInPString(Vok::PString &value, const char *sought, const char *replacement) {
    const char *text = value;
    if (!text || !sought || !*sought)
        return false;
    const char *at = std::strstr(text, sought);
    if (!at)
        return false;
    std::string result(text, size_t(at - text));
    result += replacement ? replacement : "";
    result += at + std::strlen(sought);
    value = Vok::PString(result.c_str());
    return true;
}

// The replacement is formatted before the search, then handed to ReplaceInPString, so the same
// first-occurrence and empty-sought rules hold.
bool ReplaceInPStringf(Vok::PString &value, const char *sought, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Vok::FormatBuffer replacement(format, args);
    va_end(args);
    return ReplaceInPString(value, sought, replacement.Text());
}

// Any byte other than a digit, an ASCII letter, '_' or a space becomes '_', then trailing spaces
// are dropped: "a/b c " gives "a_b c". Leading spaces stay.
Vok::String MakeSafeName(const char *text) {
    if (!text)
        return Vok::String();
    std::string s(text);
    for (char &c : s) {
        const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                          c == ' ';
        if (!keep)
            c = '_';
    }
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return Vok::String(s.c_str());
}

bool HasFileExtension(const char *name, const char *extension) {
    if (!name || !extension)
        return false;
    if (*extension == '.')
        ++extension;
    const size_t n = std::strlen(name), e = std::strlen(extension);
    // A '.' must sit right before the extension: "cfg.TXT" with ".txt" is true, "txt" with "txt"
    // is false, and ".txt" with "txt" is true.
    if (n < e + 1 || name[n - e - 1] != '.')
        return false;
    return Vok::AsciiCompareIgnoreCase(name + n - e, extension) == 0;
}

// A non-empty extension argument wins and loses only one leading '.'. Otherwise the result is the
// text after the last '.' of path, which is empty for "name." and still gives true.
bool FindExtension(const char *path, Vok::String &extension) {
    if (extension.Length() > 0) {
        const char *text = extension;
        if (*text == '.')
            extension = Vok::String(text + 1);
        return true;
    }
    const char *dot = path ? std::strrchr(path, '.') : nullptr;
    if (!dot) {
        extension = Vok::String();
        return false;
    }
    extension = Vok::String(dot + 1);
    return true;
}

bool IsDotEntry(const char *name) {
    return name && name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Tests only the start of path, where either slash kind is accepted at each '/' and letters in any
// case: "\\Cache\\x" matches, "a/cache/" does not. A shorter path fails at its NUL.
bool IsCachePath(const char *path) {
    if (!path)
        return false;
    static const char kCache[] = "/cache/";
    for (int i = 0; kCache[i]; ++i) {
        const char c = path[i];
        if (kCache[i] == '/') {
            if (c != '/' && c != '\\')
                return false;
        } else if (Fold(c) != uint8_t(kCache[i])) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

int32_t ParseIntText(const char *text, int32_t count) {
    if (!text || count <= 0)
        return 0;
    int32_t i = 0;
    bool negative = false;
    if (text[0] == '-') {
        negative = true;
        i = 1;
    }
    uint32_t value = 0;
    for (; i < count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return 0;
        value = value * 10u + uint32_t(c - '0');
    }
    return int32_t(negative ? 0u - value : value);
}

// Each digit after the '.' adds digit times a factor that shrinks tenfold: "2.5" gives 2 + 5 *
// 0.1. A second '.' or any other byte gives 0.
float ParseFloatText(const char *text, int32_t count) {
    if (!text || count <= 0)
        return 0.0f;
    int32_t i = 0;
    bool negative = false;
    if (text[0] == '-') {
        negative = true;
        i = 1;
    }
    float value = 0.0f;
    float factor = 0.1f;
    bool fraction = false;
    for (; i < count; ++i) {
        const char c = text[i];
        if (c == '.') {
            if (fraction)
                return 0.0f;
            fraction = true;
            continue;
        }
        if (c < '0' || c > '9')
            return 0.0f;
        const float digit = float(c - '0');
        if (fraction) {
            value += digit * factor;
            factor *= 0.1f;
        } else {
            value = value * 10.0f + digit;
        }
    }
    return negative ? -value : value;
}

// Zero counts as a power of two here, since 0 & (0 - 1) is 0.
bool IsPowerOfTwo(uint32_t value) { return (value & (value - 1)) == 0; }

// Example: 5 rounds to 8 and 0 stays 0. For a value above 2^31, p shifts out to 0, which is
// returned.
uint32_t NextPowerOfTwo(uint32_t value) {
    if (IsPowerOfTwo(value))
        return value;
    uint32_t p = 1;
    while (p != 0 && p < value)
        p <<= 1;
    return p;
}

// ---------------------------------------------------------------------------
// Folders and files
// ---------------------------------------------------------------------------

namespace {

struct Entry {
    std::string name;
    bool folder;
    uint32_t time;
};

// Lists folder below the substitution ("." and ".." skipped); false when the
// search cannot start. The search is closed before the caller goes deeper.
bool ListFolder(const Vok::PString &substitution, const char *folder, std::vector<Entry> &entries) {
    // The "*" pattern is added with AddPath; a truncated pattern fails the listing before any
    // search starts.
    Vok::File::Path pattern(folder ? folder : "");
    pattern.AddPath("*");
    if (pattern.Truncated())
        return false;
    try {
        Vok::File::Find find;
        if (!find.Open(pattern, substitution))
            return false;
        do {
            if (!IsDotEntry(find.GetName()))
                entries.push_back({find.GetName(), find.IsFolder(), find.GetTime()});
        } while (find.Next());
    } catch (const Vok::Exception &) {
        return false; // an unknown substitution
    }
    return true;
}

} // namespace

// Files at this level are checked before any subfolder is entered. A subfolder name that
// JoinConfined refuses is skipped, and a folder that cannot be listed counts as having no files.
bool FolderHasFiles(const Vok::PString &substitution, const char *folder) {
    std::vector<Entry> entries;
    if (!ListFolder(substitution, folder, entries))
        return false;
    for (const Entry &e : entries)
        if (!e.folder)
            return true;
    for (const Entry &e : entries) {
        Vok::File::Path sub;
        if (Vok::File::Path::JoinConfined(folder, e.name.c_str(), sub) && FolderHasFiles(substitution, sub))
            return true;
    }
    return false;
}

// Only entry kinds and times enter the hash, not names, in the order the listing gives. Each file
// rotates the hash by 5 and mixes in the low 32 bits of its file time; each subfolder rotates by 6
// and mixes in its own hash plus 11. A folder that cannot be listed gives 1, and a zero result is
// turned into 1, so 0 never comes out.
uint32_t HashFolderTree(const Vok::PString &substitution, const char *folder) {
    std::vector<Entry> entries;
    if (!ListFolder(substitution, folder, entries))
        return 1;
    uint32_t h = 0;
    for (const Entry &e : entries) {
        if (e.folder) {
            Vok::File::Path sub;
            const uint32_t inner = Vok::File::Path::JoinConfined(folder, e.name.c_str(), sub)
                                       ? HashFolderTree(substitution, sub)
                                       : 1;
            h = Rotl(h, 6) ^ (inner + 11);
        } else {
            const uint64_t fileTime = Vok::Platform::UnixToFileTime(int64_t(e.time));
            h = Rotl(h, 5) ^ uint32_t(fileTime);
        }
    }
    return h ? h : 1;
}

bool CopyFileByStreams(const Vok::PString &substitutionFrom, const char *pathFrom,
                       const Vok::PString &substitutionTo, const char *pathTo) {
    if (!pathFrom || !pathTo)
        return false;
    TFile source;
    // 16 is the read-detect mode and 769 the create-new write mode, as TagFileIO.cpp names them.
    // An existing target makes the second open fail, so nothing is overwritten.
    if (source.Open(substitutionFrom, pathFrom, 16, 0).Code() != 0)
        return false;
    TFile target;
    if (target.Open(substitutionTo, pathTo, 769, 0).Code() != 0)
        return false;

    // The copy runs through one buffer of at most 16777216 bytes: a 40 MiB file is read and
    // written in pieces of 16, 16 and 8 MiB.
    constexpr uint32_t kPiece = 16777216;
    const uint32_t size = source.GetSize();
    bool ok = source.GetError() == 0;
    if (ok && size > 0) {
        const uint32_t bufferSize = size < kPiece ? size : kPiece;
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bufferSize]);
        // A failed allocation fails the copy instead of throwing.
        ok = buffer != nullptr;
        for (uint32_t done = 0; ok && done < size;) {
            const uint32_t piece = size - done < bufferSize ? size - done : bufferSize;
            // A short read or write sets ok to false, which ends the loop.
            ok = source.Read(buffer.get(), piece) == piece &&
                 target.Write(buffer.get(), piece) == int32_t(piece);
            done += piece;
        }
    }

    // The target was created by this copy (mode 769 makes a new file only);
    // an incomplete one is removed.
    Vok::File *file = target.GetFile();
    const Vok::File::Path written = file->GetPath();
    // Close is evaluated first, so the target is closed even when the copy has already failed.
    ok = file->Close() == 0 && ok && target.GetError() == 0;
    if (!ok) {
        // An empty disk path means the target is a member of a mount, so it is removed by its
        // "substitution:path" name.
        if (written.Length() > 0) {
            Vok::File::Unlink(written);
        } else {
            Vok::File::Path member(substitutionTo);
            member.Add(":");
            member.Add(pathTo);
            if (!member.Truncated())
                Vok::File::Unlink(member);
        }
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

int32_t RunProcess(const char *program, const std::vector<std::string> &arguments, bool wait) {
    // Returns the exit status of a waited child, 128 plus the signal number when a signal ended
    // it, 0 at once when not waiting, and -1 when the child cannot be started or waited for.
    // program is used as the path to run and also becomes argv[0].
    if (!program || !*program)
        return -1;
    std::vector<char *> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char *>(program));
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The child inherits the standard streams and nothing else.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // Flushing first makes the parent's pending output appear before anything the child writes to
    // the inherited streams.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno, so it is copied there for the
        // caller.
        errno = rc;
        return -1;
    }

    if (!wait) {
        // Nobody waits for it: a background thread reaps it so that it does
        // not stay behind as a zombie.
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return 0;
    }
    int status = 0;
    pid_t r;
    // waitpid is retried whenever a signal interrupts it.
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// ---------------------------------------------------------------------------
// Texts in the interface language
// ---------------------------------------------------------------------------

Vok::String FormatByteSize(int64_t bytes) {
    Vok::String text;
    if (bytes < 0) {
        text = LookupInterfaceText("$cm_unknown");
        return text;
    }
    // Below 1024 bytes the count prints as an integer, and a negative size prints the unknown
    // text. Above that, the value is divided by 1024 while it exceeds 1024, up to gigabytes: 1536
    // gives "1.50" kilobytes, and exactly 1 MiB gives "1024.00" kilobytes.
    if (bytes < 1024) {
        text.Setf("%d %s", int(bytes), LookupInterfaceText("$cm_general_bytes"));
        return text;
    }
    double v = double(bytes) / 1024.0;
    const char *unit = "$cm_general_kilobytes";
    if (v > 1024.0) {
        v /= 1024.0;
        unit = "$cm_general_megabytes";
        if (v > 1024.0) {
            v /= 1024.0;
            unit = "$cm_general_gigabytes";
        }
    }
    text.Setf("%.2f %s", v, LookupInterfaceText(unit));
    return text;
}

Vok::PString FormatByteRate(int64_t bytesPerSecond) {
    const char *key = "$cm_general_bps";
    const char *placeholder = "$(BYTES)";
    double v = double(bytesPerSecond);
    // Negative rates stay in bytes. Example: 2048 gives "2.00" placed into the kbps text.
    if (bytesPerSecond >= 1024) {
        v /= 1024.0;
        key = "$cm_general_kbps";
        placeholder = "$(KILOBYTES)";
        if (v > 1024.0) {
            v /= 1024.0;
            key = "$cm_general_mbps";
            placeholder = "$(MEGABYTES)";
        }
    }
    std::string text = LookupInterfaceText(key);
    char number[64];
    std::snprintf(number, sizeof number, "%.2f", v);
    // Only the first placeholder is replaced; a text without one is returned unchanged, with no
    // number.
    const size_t at = text.find(placeholder);
    if (at != std::string::npos)
        text.replace(at, std::strlen(placeholder), number);
    return Vok::PString(text.c_str());
}
