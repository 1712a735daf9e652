// Vok::File::Path: in-place operations on the kernel's 260-character path
// text, the wildcard matcher of the folder and archive searches, and the
// confinement helper for names read from files.
#include "vokbase/File.h"

#include <cstring>

namespace Vok {

namespace {

inline bool IsSep(char c) { return c == '/' || c == '\\'; }

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Characters compare ASCII case-insensitively, and "\" equals "/".
inline bool SameChar(char a, char b) {
    if (IsSep(a) && IsSep(b))
        return true;
    return Lower(a) == Lower(b);
}

// Index of the last separator in text[0, len), or -1.
long LastSep(const char *text, size_t len) {
    for (size_t i = len; i > 0; --i)
        if (IsSep(text[i - 1]))
            return long(i - 1);
    return -1;
}

// Index where the file name starts: after the last separator or ":".
size_t FileNameStart(const char *text) {
    size_t start = 0;
    for (size_t i = 0; text[i]; ++i)
        if (IsSep(text[i]) || text[i] == ':')
            start = i + 1;
    return start;
}

// Index of the "." that starts the extension of the file name, or -1.
long ExtDot(const char *text) {
    size_t start = FileNameStart(text);
    const char *dot = std::strrchr(text + start, '.');
    return dot ? long(dot - text) : -1;
}

// Length of a drive or substitution prefix: the text up to and including the
// first ":" when no separator comes before it; 0 when there is none.
size_t PrefixLength(const char *text) {
    for (size_t i = 0; text[i]; ++i) {
        if (IsSep(text[i]))
            return 0;
        if (text[i] == ':')
            return i + 1;
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Assignment and appending
// ---------------------------------------------------------------------------

bool File::Path::Assign(const char *text) {
    truncated_ = false;
    if (!text) {
        text_[0] = 0;
        return true;
    }
    size_t n = strnlen(text, kMaxLength + 1);
    bool fits = n <= kMaxLength;
    if (!fits)
        n = kMaxLength;
    std::memmove(text_, text, n); // the text may lie in this path
    text_[n] = 0;
    truncated_ = !fits;
    return fits;
}

bool File::Path::Append(const char *text, size_t count) {
    size_t len = Length();
    size_t room = kMaxLength - len;
    bool fits = count <= room;
    if (!fits)
        count = room;
    std::memmove(text_ + len, text, count);
    text_[len + count] = 0;
    if (!fits)
        truncated_ = true;
    return fits;
}

size_t File::Path::Length() const { return strnlen(text_, kMaxLength); }

char File::Path::LastChar() const {
    size_t len = Length();
    return len ? text_[len - 1] : 0;
}

bool File::Path::Add(const char *text) {
    if (!text)
        return true;
    // Only as much of text is measured as could possibly fit.
    return Append(text, strnlen(text, kMaxLength + 1));
}

bool File::Path::AddPath(const char *name) {
    if (!name)
        return true;
    return AddPath(name, std::strlen(name));
}

bool File::Path::AddPath(const char *name, size_t length) {
    if (!name)
        return true;
    bool fits = true;
    bool wasEmpty = text_[0] == 0;
    if (!wasEmpty && !IsSep(LastChar()))
        fits = Append("/", 1);
    if (!wasEmpty) {
        // Each skipped separator counts against the given length; the skip
        // never runs past it.
        while (length > 0 && IsSep(*name)) {
            ++name;
            --length;
        }
    }
    size_t n = strnlen(name, length);
    if (!Append(name, n))
        fits = false;
    return fits;
}

bool File::Path::AddSlash() { return AddPath(""); }

bool File::Path::Join(const char *base, Path &out, const char *name) {
    if (!name)
        name = "";
    if (!base || !*base) {
        out = name;
        return !out.truncated_;
    }
    out = base;
    bool fits = !out.truncated_;
    size_t len = out.Length();
    long sep = LastSep(out.text_, len);
    if (sep >= 0) {
        out.text_[sep + 1] = 0;
    } else {
        // A bare word names a substitution: "data" becomes "data:/".
        if (out.text_[0] != '.' && !std::strchr(out.text_, ':'))
            fits = out.Append(":", 1) && fits;
        fits = out.Append("/", 1) && fits;
    }
    if (IsSep(*name))
        ++name;
    fits = out.Add(name) && fits;
    return fits;
}

// ---------------------------------------------------------------------------
// Cutting
// ---------------------------------------------------------------------------

void File::Path::DelSlash() {
    size_t len = Length();
    if (len && IsSep(text_[len - 1]))
        text_[len - 1] = 0;
}

void File::Path::DelName(bool delSeparator) {
    size_t len = Length();
    size_t i = len;
    while (i > 0 && !IsSep(text_[i - 1]) && text_[i - 1] != ':')
        --i;
    if (i == 0) {
        text_[0] = 0;
        return;
    }
    // text_[i - 1] is the last separator or ":".
    if (delSeparator && IsSep(text_[i - 1]))
        text_[i - 1] = 0;
    else
        text_[i] = 0;
}

void File::Path::DelPath() {
    size_t start = FileNameStart(text_);
    if (start)
        std::memmove(text_, text_ + start, Length() - start + 1);
}

void File::Path::PrevDir() {
    size_t len = Length();
    long last = LastSep(text_, len);
    if (last < 0)
        return;
    size_t prefix = PrefixLength(text_);
    // Start of the folder that ends at the last separator.
    size_t start = prefix;
    long prev = LastSep(text_, size_t(last));
    if (prev >= 0 && size_t(prev) + 1 > start)
        start = size_t(prev) + 1;
    if (start == size_t(last) && start == prefix)
        return; // the only folder is the root: nothing to remove
    // Remove text_[start .. last] (the folder and its separator).
    std::memmove(text_ + start, text_ + last + 1, len - size_t(last));
}

void File::Path::Del(size_t pos, size_t count) {
    size_t len = Length();
    if (count == 0 || pos >= len)
        return;
    if (count >= len - pos) {
        text_[pos] = 0;
        return;
    }
    std::memmove(text_ + pos, text_ + pos + count, len - pos - count + 1);
}

// ---------------------------------------------------------------------------
// Extensions and file names
// ---------------------------------------------------------------------------

bool File::Path::SetExt(const char *ext) {
    long dot = ExtDot(text_);
    if (dot >= 0)
        text_[dot] = 0;
    if (!ext)
        return true;
    bool fits = true;
    if (*ext != '.')
        fits = Append(".", 1);
    fits = Add(ext) && fits;
    return fits;
}

bool File::Path::IsExt(const char *ext) const {
    if (!ext)
        return text_[0] == 0;
    long dot = ExtDot(text_);
    if (dot < 0)
        return false;
    if (*ext == '.')
        ++ext;
    const char *mine = text_ + dot + 1;
    while (*mine && *ext) {
        if (Lower(*mine) != Lower(*ext))
            return false;
        ++mine;
        ++ext;
    }
    return *mine == 0 && *ext == 0;
}

const char *File::Path::GetExt() const {
    long dot = ExtDot(text_);
    return dot >= 0 ? text_ + dot + 1 : nullptr;
}

const char *File::Path::GetFileName() const { return text_ + FileNameStart(text_); }

void File::Path::DelBaseName() {
    size_t start = FileNameStart(text_);
    long dot = ExtDot(text_);
    if (dot < 0) {
        text_[start] = 0;
        return;
    }
    std::memmove(text_ + start, text_ + dot, Length() - size_t(dot) + 1);
}

// ---------------------------------------------------------------------------
// Components
// ---------------------------------------------------------------------------

File::Path File::Path::ExtractFirstPath() {
    Path first;
    size_t i = PrefixLength(text_);
    while (IsSep(text_[i]))
        ++i;
    size_t begin = i;
    while (text_[i] && !IsSep(text_[i]))
        ++i;
    std::memcpy(first.text_, text_ + begin, i - begin);
    first.text_[i - begin] = 0;
    if (text_[i])
        ++i; // the separator after the component
    std::memmove(text_, text_ + i, Length() - i + 1);
    return first;
}

void File::Path::Normalize() {
    char out[kSize];
    size_t o = 0;
    const char *s = text_;
    size_t prefix = PrefixLength(s);
    std::memcpy(out, s, prefix);
    o = prefix;
    s += prefix;
    if (IsSep(*s)) {
        out[o++] = '/';
        while (IsSep(*s))
            ++s;
    }
    const size_t root = o; // components start here
    size_t len = std::strlen(s);
    bool trailing = len > 0 && IsSep(s[len - 1]);

    while (*s) {
        const char *c = s;
        while (*s && !IsSep(*s))
            ++s;
        size_t n = size_t(s - c);
        while (IsSep(*s))
            ++s;
        if (n == 0 || (n == 1 && c[0] == '.'))
            continue;
        if (n == 2 && c[0] == '.' && c[1] == '.' && o > root) {
            // The last component of the output starts after its last "/".
            size_t start = o;
            while (start > root && out[start - 1] != '/')
                --start;
            bool lastIsUp = o - start == 2 && out[start] == '.' && out[start + 1] == '.';
            if (!lastIsUp) {
                o = start > root ? start - 1 : root; // drop it and its "/"
                continue;
            }
        }
        // Never longer than the input, but stay inside the buffer regardless.
        if (o > root && o < kMaxLength)
            out[o++] = '/';
        size_t room = kMaxLength - o;
        if (n > room)
            n = room;
        std::memcpy(out + o, c, n);
        o += n;
    }
    if (trailing && o > root && o < kMaxLength)
        out[o++] = '/';
    out[o] = 0;
    std::memcpy(text_, out, o + 1);
}

void File::Path::ReplaceForwardSlashes() {
    for (char *p = text_; *p; ++p)
        if (*p == '/')
            *p = '\\';
}

void File::Path::ReplaceBackSlashes() {
    for (char *p = text_; *p; ++p)
        if (*p == '\\')
            *p = '/';
}

const char *File::Path::SetNext(const char *list) {
    Assign(list);
    if (!list)
        return nullptr;
    return list + std::strlen(list) + 1;
}

bool File::Path::MakeRelativeTo(const char *folder) {
    if (!folder || !*folder)
        return false;
    size_t flen = std::strlen(folder);
    // Trailing separators of the folder do not take part in the comparison.
    while (flen > 0 && IsSep(folder[flen - 1]))
        --flen;
    size_t i = 0;
    for (; i < flen; ++i) {
        if (!text_[i] || !SameChar(text_[i], folder[i]))
            return false;
    }
    // The folder must end at a component boundary of the path.
    bool boundary = IsSep(text_[i]) || (flen > 0 && folder[flen - 1] == ':');
    if (!boundary)
        return false;
    while (IsSep(text_[i]))
        ++i;
    if (!text_[i])
        return false; // the folder itself does not lie below it
    std::memmove(text_, text_ + i, Length() - i + 1);
    return true;
}

// ---------------------------------------------------------------------------
// Wildcard matching
// ---------------------------------------------------------------------------

namespace {

// Matches the name from n against the pattern range [p, end), where end points
// at the terminator of the range: in the folder part the pattern's last
// separator, in the file part the ";" or NUL that ends the alternative.
//
// Folder part: succeeds when the pattern reaches end while the name stands at
// a separator; n is left on that separator.
// File part: succeeds when the name ends with the pattern at end, or at "*"
// or "*." directly before end. When the pattern reaches end while the name
// continues with a separator, *folderEnd (when not yet set) gets that
// separator.
bool MatchRun(const char *&n, const char *p, const char *end, bool folderPart,
              const char **folderEnd) {
    const char *backStar = nullptr; // the star of the backtrack point
    const char *backName = nullptr; // where that star tentatively ended
    for (;;) {
        bool mismatch = false;
        if (p == end) {
            if (folderPart) {
                if (IsSep(*n))
                    return true;
                mismatch = true;
            } else if (*n == 0) {
                return true;
            } else {
                if (IsSep(*n) && folderEnd && !*folderEnd)
                    *folderEnd = n;
                mismatch = true;
            }
        } else if (*p == '*') {
            // The star takes characters up to a separator or the name's end,
            // or up to the first character that the pattern after it matches.
            const char *after = p + 1;
            while (*n && !IsSep(*n)) {
                if (after != end &&
                    (*after == '*' || (*after == '?') || SameChar(*after, *n))) {
                    backStar = p;
                    backName = n;
                    break;
                }
                ++n;
            }
            if (*n == 0 && !folderPart) {
                // The name ends inside the star: "*" or "*." closing the run.
                if (after == end || (*after == '.' && after + 1 == end))
                    return true;
            }
            p = after;
            continue;
        } else if (*n == 0) {
            mismatch = true;
        } else if (*p == '?') {
            if (!IsSep(*n))
                ++n;
            ++p;
            continue;
        } else if (SameChar(*p, *n)) {
            ++p;
            ++n;
            continue;
        } else {
            mismatch = true;
        }

        if (mismatch) {
            if (!backStar)
                return false;
            // The star takes one more character and matching resumes there.
            p = backStar;
            n = backName + 1;
            backStar = nullptr;
            backName = nullptr;
        }
    }
}

const char *SkipDotSlash(const char *s) {
    if (s[0] == '.' && IsSep(s[1]))
        return s + 2;
    return s;
}

const char *AlternativeEnd(const char *p) {
    while (*p && *p != ';')
        ++p;
    return p;
}

} // namespace

bool File::Path::MatchWildcard(const char *name, const char *patterns,
                               const char **folderEnd) {
    if (folderEnd)
        *folderEnd = nullptr;
    if (!name || !patterns)
        return false;
    name = SkipDotSlash(name);
    const char *p = SkipDotSlash(patterns);
    const char *altEnd = AlternativeEnd(p);

    // Folder part: up to the last separator of the first alternative.
    const char *lastSep = nullptr;
    for (const char *q = p; q < altEnd; ++q)
        if (IsSep(*q))
            lastSep = q;
    const char *file = name;
    if (lastSep) {
        const char *n = name;
        if (!MatchRun(n, p, lastSep, true, folderEnd))
            return false;
        if (lastSep + 1 == altEnd && folderEnd && !*folderEnd)
            *folderEnd = n; // the pattern names a folder above the name
        file = n + 1;
        p = lastSep + 1;
    }

    for (;;) {
        const char *n = file;
        if (MatchRun(n, p, altEnd, false, folderEnd))
            return true;
        if (*altEnd == 0)
            return false;
        p = altEnd + 1;
        altEnd = AlternativeEnd(p);
    }
}

// ---------------------------------------------------------------------------
// Confinement
// ---------------------------------------------------------------------------

bool File::Path::IsSafeRelativeName(const char *name) {
    if (!name || !*name)
        return false;
    if (IsSep(name[0]))
        return false; // absolute
    // No ":" anywhere: it would be a drive or substitution prefix, and one
    // further in could become one once "." components are dropped
    // ("./C:x"). A Windows file name never holds ":".
    if (std::strchr(name, ':'))
        return false;
    bool named = false; // some component other than "." or empty
    const char *s = name;
    while (*s) {
        const char *c = s;
        while (*s && !IsSep(*s))
            ++s;
        size_t n = size_t(s - c);
        if (n == 2 && c[0] == '.' && c[1] == '.')
            return false;
        if (n > 0 && !(n == 1 && c[0] == '.'))
            named = true;
        while (IsSep(*s))
            ++s;
    }
    return named;
}

bool File::Path::JoinConfined(const char *folder, const char *name, Path &out) {
    if (!IsSafeRelativeName(name)) {
        out = "";
        return false;
    }
    out = folder; // null gives ""
    bool fits = !out.truncated_ && out.AddPath(name);
    if (!fits) {
        out = "";
        return false;
    }
    return true;
}

} // namespace Vok
