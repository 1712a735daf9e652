#pragma once
// Vok::File: the kernel's file layer. For now the class carries only its
// nested path text, Vok::File::Path; the buffered file handle, the static
// file operations and the substitution list are added to this same class.
#include <cstddef>
#include <cstdint>

namespace Vok {

class FileSub;

class File {
public:
    // ------------------------------------------------------------------
    // Vok::File::Path: the kernel's path text.
    //
    // A fixed buffer of 260 characters, always NUL-terminated, edited in
    // place; no operation allocates. Both "\" and "/" are separators
    // everywhere. A ":" ends a drive ("C:") or substitution ("data:")
    // prefix. Case is compared ASCII-only: UTF-8 bytes are never changed.
    //
    // Length safety. The text holds at most kMaxLength (259) characters.
    // Any operation whose result would be longer keeps the first 259
    // characters, never writes past the buffer, and reports the cut:
    //   - the path's sticky Truncated() flag is set, and
    //   - the operation returns false (operations that can cut return bool:
    //     true when the whole result fitted).
    // The flag stays set through later in-place edits (a cut path stays a
    // cut path); only an operation that replaces the whole text (the
    // constructors, operator=, SetNext, the out path of Join and
    // JoinConfined) clears it again, setting it anew when that text is cut.
    // So a chain of appends can be checked once at its end.
    // ------------------------------------------------------------------
    class Path {
    public:
        static constexpr size_t kSize = 260;
        static constexpr size_t kMaxLength = kSize - 1;

        Path() { text_[0] = 0; }
        // Copies the text; null gives "".
        Path(const char *text) { Assign(text); } // NOLINT: implicit by design
        Path(const Path &other) = default;
        Path &operator=(const Path &other) = default;
        // Copies the text; null gives "". The text may point into this path.
        Path &operator=(const char *text) {
            Assign(text);
            return *this;
        }

        // Text access.
        const char *Text() const { return text_; }
        operator const char *() const { return text_; }
        size_t Length() const;
        // The last character, 0 for "".
        char LastChar() const;
        // True when an operation had to cut the text (see above).
        bool Truncated() const { return truncated_; }

        // Appends the text unchanged.
        bool Add(const char *text);
        // Appends name with exactly one separator between: a non-empty path
        // that does not end in a separator gets "/" first; then (only when
        // the path was non-empty) name's leading separators are skipped. A
        // null name changes nothing; an empty name only adds the separator.
        bool AddPath(const char *name);
        // The same, appending at most length characters of name (it stops
        // earlier at name's NUL). Each skipped leading separator counts
        // against length; skipping never goes beyond length.
        bool AddPath(const char *name, size_t length);
        // AddPath(""): a non-empty path that does not end in a separator gets "/".
        bool AddSlash();
        // Builds out from a base path and a name. A non-empty base is copied
        // and cut after its last separator; a base without any separator gets
        // ":" appended when it neither starts with "." nor holds ":" (a bare
        // word names a substitution), and then "/". One leading separator of
        // name is skipped and name appended. An empty or null base gives name
        // alone. Returns false when out had to be cut.
        static bool Join(const char *base, Path &out, const char *name);

        // Removes one trailing separator.
        void DelSlash();
        // Cuts the path after its last separator or ":" (keeping it); with
        // delSeparator the last separator itself is removed too (a ":" is
        // kept). A path with neither becomes "".
        void DelName(bool delSeparator = false);
        // Keeps only the file name: the text after the last separator or ":".
        void DelPath();
        // Removes the last folder before the file name: a/b/c.txt becomes
        // a/c.txt, a/b/ becomes a/, a/c.txt becomes c.txt. A path without
        // separator, or whose only folder is the root ("/c.txt", "C:/c.txt"),
        // is unchanged; a drive or substitution prefix is never removed.
        void PrevDir();
        // Deletes count characters at pos; nothing for count 0 or pos at or
        // past the end; a range past the end cuts at pos.
        void Del(size_t pos, size_t count);

        // Extensions: the text after the last "." of the file name (the part
        // after the last separator or ":"); a "." in a folder name or in a
        // prefix does not count.
        //
        // Removes the extension (with its "."); then, for a non-null ext,
        // appends "." unless ext starts with one, and ext.
        bool SetExt(const char *ext);
        // ASCII case-insensitive comparison of the extension with ext, whose
        // leading "." is optional. A path without extension gives false. A
        // null ext is true only for the empty path.
        bool IsExt(const char *ext) const;
        // Pointer to the text after the last "." of the file name, or null
        // when the file name has none.
        const char *GetExt() const;
        // Pointer to the text after the last separator or ":" (the whole
        // path when there is none).
        const char *GetFileName() const;
        // Removes the base name of the file part and keeps its extension:
        // dir/name.ext becomes dir/.ext, dir/name becomes dir/.
        void DelBaseName();

        // Returns the first component and removes it and the one separator
        // after it. A prefix up to a ":" (before any separator) and leading
        // separators are skipped and dropped, not returned. The last
        // component empties the path.
        Path ExtractFirstPath();
        // Rebuilds the path component by component with "/" between: "."
        // components and empty ones are dropped, ".." removes the previous
        // component (kept when there is none to remove, or it is a ".."
        // itself); a leading separator stays as "/", a drive or substitution
        // prefix stays, and a trailing separator stays as "/" when a
        // component remains. The result is never longer than the input.
        void Normalize();
        // Every "/" becomes "\".
        void ReplaceForwardSlashes();
        // Every "\" becomes "/".
        void ReplaceBackSlashes();

        // Copies one text of a NUL-separated list into the path and returns
        // the pointer after it (past its NUL). Null gives "" and returns null.
        // A text longer than the buffer is cut (Truncated() is set); the
        // returned pointer still steps past the whole text.
        const char *SetNext(const char *list);

        // Makes the path relative to folder: when the path lies below folder
        // (the folder's text followed by a separator, comparing ASCII case
        // and separator kinds as equal; a folder ending in a separator or ":"
        // works as well), the path becomes the rest after the folder and its
        // separators, and the result is true. The folder itself, a path not
        // below it, and a null or empty folder give false and leave the path
        // unchanged.
        bool MakeRelativeTo(const char *folder);

        // True when name matches one of the ";"-separated patterns.
        //  1. A leading "./" or ".\" is ignored on the name and the patterns.
        //  2. Characters compare ASCII case-insensitively; "\" and "/" match.
        //  3. "?" matches one character that is not a separator; at a
        //     separator of the name it matches nothing.
        //  4. "*" never crosses a separator. It ends tentatively where the
        //     name's character matches the pattern character after it; one
        //     backtrack point is kept, and on a later mismatch the star takes
        //     one more character.
        //  5. When the first alternative holds a separator, the name is first
        //     matched up to that alternative's last separator, which must meet
        //     a separator of the name; when nothing follows it, *folderEnd
        //     receives the name's separator. The rest of the name (the file
        //     part) is matched against the rest of the patterns.
        //  6. The file part matches when the name ends with the pattern at its
        //     end or ";", or at "*" or "*." followed by the end or ";". When
        //     the pattern ends while the name continues with a separator,
        //     *folderEnd (when not yet set) receives that separator.
        //  7. A failed alternative hands over to the next one, matched against
        //     the file part from its start; alternatives share the folder part
        //     of the first.
        // A "?" or "*" right after a star ends that star at once (tentatively),
        // so "*?.txt" matches "ab.txt" and "**" acts as "*". A name without
        // "." matches "*." but not "*.*".
        // folderEnd, when given, is set to null first and, when set, points
        // into name. Null name or patterns give false.
        static bool MatchWildcard(const char *name, const char *patterns,
                                  const char **folderEnd = nullptr);

        // ---- Confinement of names taken from files ----
        // Every name read from a file (archive, package, config, download)
        // is joined to its folder only through JoinConfined.
        //
        // A safe relative name
        //  - is non-empty and does not start with a separator;
        //  - holds no ":" at all: no drive ("C:", "C:x"), no substitution
        //    ("data:x"), and none that a later edit could bring to the front
        //    ("./C:x" once "." is dropped); a Windows file name never has one;
        //  - has no component equal to ".." (splitting on both separators);
        //  - has a component other than "." (it never names the folder itself).
        // "." components, empty components and names such as "..foo" are
        // allowed; the name is joined as it is, not normalised.
        static bool IsSafeRelativeName(const char *name);
        // out = folder + "/" + name (one separator; a null or empty folder
        // gives name alone). False, with out set to "", when name is not a
        // safe relative name or the result does not fit the buffer.
        static bool JoinConfined(const char *folder, const char *name, Path &out);

    private:
        bool Assign(const char *text);
        // Appends count characters of text (text may point into this path);
        // cuts and reports when they do not fit.
        bool Append(const char *text, size_t count);

        char text_[kSize];
        bool truncated_ = false;
    };

    // ------------------------------------------------------------------
    // The buffered file handle and the static file operations go here.
    // ------------------------------------------------------------------

    // The process-wide counter behind temporary names "%08X.T%08X" (process
    // id, counter); every call gives a new value (atomic).
    static uint32_t NextTempCounter();

private:
    // The mounts fill these fields when they open a file for the file layer.
    friend class FileSub;
    friend class FileSubPath;
    friend class FileSubArchive;

    int descriptor_ = -1;          // -1 when closed
    uint8_t *cursor_ = nullptr;    // current place in the buffer
    uint32_t fill_ = 0;            // bytes of valid data in the buffer
    uint32_t mode_ = 0;            // open mode word, adjusted by Open
    int32_t size_ = -1;            // plain length; -1 while unknown
    uint32_t dataStart_ = 0;       // offset of the data in the underlying file
    uint32_t position_ = 0;        // logical (plain) position
    uint32_t rawPosition_ = 0;     // underlying position of the next raw read or write
    uint32_t pending_ = 0;         // bytes written into the buffer, not yet flushed
    struct SubstNode *substitution_ = nullptr; // substitution the file was opened through
    FileSub *mount_ = nullptr;     // the mount that opened the file (its CloseFile closes it)
    int32_t encoding_ = 1;         // ReadLine encoding: 1 ANSI, 2 UTF-16
    uint8_t *buffer_ = nullptr;    // the 16384-byte buffer
    uint8_t flags_ = 0;            // kOwnsBuffer, kArchiveDescriptor
    Path path_;                    // the disk path that was opened
    Path memberName_;              // the member's name inside an archive mount

    static constexpr uint8_t kOwnsBuffer = 1;        // the file frees its buffer
    static constexpr uint8_t kArchiveDescriptor = 2; // the descriptor is the archive's; not closed by the file
};

} // namespace Vok
