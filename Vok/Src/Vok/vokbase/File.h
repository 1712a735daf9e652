#pragma once
// Vok::File: the kernel's file layer: the path text Vok::File::Path, the
// buffered file handle with transparent "CFIL" compression, the static file
// operations and the process-wide substitution list of mounts. The directory
// search Vok::File::Find is in vokbase/FileFind.h.
#include "vokbase/ResultClass.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vok {

class FileSub;
class PString;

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
    // The buffered file handle.
    //
    // Names. A name "sub:rest" whose prefix is longer than one character and
    // holds no separator selects the substitution "sub" (a process-wide named
    // list of mounts, see Subst) and rest is looked up in its mounts; one
    // leading separator of rest is dropped. Every other name is a disk path:
    //   - "\" and "/" both separate; the disk sees "/"; a leading separator
    //     makes the path absolute;
    //   - a drive prefix ("C:\x", "C:x") is recognised and dropped: "C:\x"
    //     is "/x", "C:x" is "x" below the working folder;
    //   - when the path does not exist exactly, it is looked up component by
    //     component ignoring ASCII case (an exact match wins; among several
    //     matches the first in byte order is taken); the components that
    //     are not found keep the case that was asked for (new files get it);
    //   - a path that does not fit the 259 characters of Path is never cut
    //     and used: the operation fails.
    // A prefix that names no substitution makes the whole text a disk path,
    // in Open, Exists, Find and every other static operation alike.
    //
    // Open mode word: bits 0-3 write (0 read only, 2 write compressed: the
    // file is packed into "CFIL" when it is closed, any other value read and
    // write); bits 4-7 read (0x00 no reading, 0x10 detect "CFIL", 0x20
    // plain, 0x30 must be "CFIL"); bits 8-11 (0x000 existing file, 0x100
    // create or truncate, 0x200 open or create at the end, 0x300 create a
    // new file only); bits 12-15 equal to 0x1000 are not supported. Windows
    // share modes have no meaning here and are not emulated; new files get
    // 0666 less the umask.
    //
    // Positions and sizes are 32-bit as in the data model: a file longer
    // than 0x7FFFFFFF bytes is refused at open (RES_UNKNOWN), and a write
    // that would reach past that length is cut.
    // ------------------------------------------------------------------

    class Find; // directory search, vokbase/FileFind.h

    // Result codes of Open and Exists; 0 is success.
    enum Results : int {
        RES_UNKNOWN = 1,
        RES_FILENOTFOUND = 2,
        RES_ALREADYOPEN = 3,
        RES_MODENOTSUPPORTED = 4,
        RES_CANTWRITECOMPRESSED = 5,
        RES_NOTCOMPRESSED = 6,
        RES_SUBSTNOTFOUND = 7,
        RES_FILEALREADYEXISTS = 8,
        RES_READONLY = 9,
    };
    // {name, message} of codes 1..9 in order, then an all-null pair.
    static const ResultPair results[10];
    static ResultClass Result(int code) { return ResultClass(code, results); }

    // Mode word fields.
    static constexpr uint32_t kWriteMask = 0x000F;
    static constexpr uint32_t kWriteCompressed = 0x0002;
    static constexpr uint32_t kReadMask = 0x00F0;
    static constexpr uint32_t kReadDetect = 0x0010;
    static constexpr uint32_t kReadPlain = 0x0020;
    static constexpr uint32_t kReadCompressed = 0x0030;
    static constexpr uint32_t kCreateMask = 0x0F00;
    static constexpr uint32_t kCreateTruncate = 0x0100;
    static constexpr uint32_t kOpenAppend = 0x0200;
    static constexpr uint32_t kCreateNew = 0x0300;
    static constexpr uint32_t kUnsupportedMask = 0xF000;
    static constexpr uint32_t kUnsupported = 0x1000;

    // Bytes of the file's buffer and plain bytes of every "CFIL" chunk but
    // the last.
    static constexpr uint32_t kBufferSize = 0x4000;

    // Closed, descriptor -1, size -1, encoding 1, with its own 16 KB buffer.
    File();
    // Closes the file when open (errors are not reported) and frees the buffer.
    ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // Opens name with the mode word above; encoding 0 means 1 (ANSI), 2 is
    // UTF-16 for ReadLine. A one-letter prefix is always a drive here.
    ResultClass Open(const char *name, uint32_t mode, int32_t encoding = 0);
    // The same with the substitution given apart; a null or empty handle, or
    // one that names no substitution, opens name as Open(name, ...) does.
    ResultClass Open(const PString &subst, const char *name, uint32_t mode, int32_t encoding = 0);
    // After an Open for reading that failed because the name is there but
    // is no regular file: what it is ("a FIFO (named pipe)", "a device",
    // "a socket", "a folder"); null otherwise.
    const char *RefusedKind() const { return refusedKind_; }

    // Flushes, packs a compressed write (below), closes. Returns 0; -1 when
    // written data could not be flushed, when packing failed, or when an
    // archive mount could not commit the member. Packing
    // writes the packed file without a name beside the file and puts it over
    // the file in one step only when it is complete
    // (Platform::FileReplacement; it then has the file's permission bits):
    // on any failure or a kill the plain data stay in place and no file is
    // left beside them. A file marked with PackInPlace is packed in memory
    // and written back over itself instead. Closing a closed file returns 0.
    int Close();
    // Says that the open disk file is the caller's own new file that nobody
    // else sees yet (the unnamed file of a Platform::FileReplacement, opened
    // through its Handle(), which the caller puts in place itself): a
    // compressed write is then packed over the file itself at close, as
    // replacing it would replace the handle, not the file. Until the next
    // open.
    void PackInPlace() { flags_ |= kPackInPlace; }
    // Closes a file opened for writing without keeping what was written to
    // it: an archive member is not committed (an earlier member of its name
    // stays), a file written compressed is not packed; a disk file keeps
    // the bytes that reached it. Otherwise as Close.
    int Discard();

    // Reads count items of size bytes; returns the bytes read divided by
    // size. Throws FileEx when the file is not open or not open for reading.
    uint32_t Read(void *data, uint32_t count, uint32_t size);
    // Reads the next count bytes into out (its bytes replaced), growing it
    // only as the bytes come: a length that a header states (a packed
    // file's, an archive member's record) is outside input, and one whose
    // bytes are not there costs a piece, not the length. The room is taken
    // at once only for a plain disk file, whose length the system gives.
    // False when fewer bytes come (out holds those that did); throws as
    // Read.
    bool ReadAll(std::string &out, uint32_t count);
    bool ReadAll(std::vector<uint8_t> &out, uint32_t count);
    // Writes count items of size bytes; returns the bytes written divided by
    // size. Throws FileEx when the file is not open or not open for writing.
    uint32_t Write(const void *data, uint32_t count, uint32_t size);
    // New position; whence 0 from the start, 1 from the current position, 2
    // back from the end (size - offset). Any other whence, a target outside
    // 0..0x7FFFFFFF, a closed file, or a "CFIL" chunk that cannot be read
    // gives -1. Throws FileEx on a file opened for compressed writing.
    int32_t Seek(int32_t offset, int whence);
    // Plain length (cached). Throws FileEx when it cannot be had.
    int32_t Size();
    // One text line into buffer (size bytes, NUL-terminated): ANSI bytes as
    // they are, or UTF-16 converted to UTF-8; encoding 0 means the file's.
    // Returns the bytes stored (the line end included), 0 at the end of the
    // file, for a size below 2, or for a file not open for reading. The rest
    // of a line longer than the buffer is read and dropped.
    int ReadLine(char *buffer, int size, int32_t encoding = 0);
    // Reads two bytes: FF FE sets encoding 2 (UTF-16) and stays after them;
    // anything else sets encoding 1 and goes back. Returns the encoding.
    int32_t DetectEncoding();
    // True when nothing more can be read: at the end of a file opened for
    // reading, or for a file that is closed or not open for reading.
    bool Eof();
    // Writes the buffered data; with commit, also asks the system to put the
    // file on the disk. True on success.
    bool Flush(bool commit = false);

    bool IsOpen() const { return descriptor_ >= 0; }
    int32_t GetEncoding() const { return encoding_; }
    // The disk path that was opened ("" for an archive member).
    const Path &GetPath() const { return path_; }

    // Number of files open in the process.
    static int32_t OpenFileCount();

    // ------------------------------------------------------------------
    // Static operations. For these a one-letter prefix followed by a name
    // ("a:x") selects the substitution "a"; a one-letter prefix followed by
    // a separator ("C:\x") is a drive.
    // ------------------------------------------------------------------

    // Adds a mount for path under name, creating the substitution on first
    // use; the new mount is searched first. A path ending in "\" or "/"
    // makes a folder mount (FileSubPath), any other path an archive mount
    // (FileSubArchive, which may throw). A null path removes the whole
    // substitution with all its mounts (Hook is called on every mount of
    // every substitution first); removing a name that has no substitution
    // throws FileEx "Subst(name) Closing non-existant subst?". Mounts must
    // have no open files and no running search when they are removed. False
    // for a null or empty name. At process exit every substitution is removed.
    static bool Subst(const char *name, const char *path, bool writable = false);
    // 0 when the file or folder exists, RES_FILENOTFOUND otherwise.
    static ResultClass Exists(const char *path);
    // The same below the named substitution; a null, empty or unknown name
    // gives Exists(path).
    static ResultClass Exists(const PString &subst, const char *path);
    // Deletes a file (through every writable mount of a substitution); true
    // when deleted.
    static bool Unlink(const char *path);
    // Renames a file or folder; fails when the target exists (also under
    // another case). Both names must be disk paths, or both name the same
    // substitution.
    static bool Rename(const char *from, const char *to);
    // Changes the working folder; true on success.
    static bool Cd(const char *path);
    // The working folder; false (out empty) when it cannot be had or does
    // not fit a path.
    static bool GetCwd(Path &out);
    // Makes a folder with all missing parents; true when it exists afterwards.
    static bool Md(const char *path);
    // Deletes a folder tree; true when everything was deleted. Symbolic
    // links are removed themselves, never followed; a link given as path is
    // removed. The root folder is refused.
    static bool Prune(const char *path);
    // Modification time of a file in seconds since 1970 (low 32 bits);
    // true when found.
    static bool GetTime(const char *path, uint32_t &time);

    // The process-wide counter behind temporary names "%08X.T%08X" (process
    // id, counter); every call gives a new value (atomic).
    static uint32_t NextTempCounter();

private:
    // The mounts fill these fields when they open a file for the file layer.
    friend class FileSub;
    friend class FileSubPath;
    friend class FileSubArchive;

    // Open in two steps: the checks and the walk over the mounts (under the
    // list's lock for a substitution), then compression and the position.
    ResultClass OpenStart(struct SubstNode *node, const char *name, uint32_t mode, int32_t encoding);
    ResultClass OpenFinish();
    // Opens a disk path (the name rules above) with open(2) flags and
    // permission; the path opened is kept in path_. Directories are refused.
    bool OpenDisk(const char *name, int openFlags, int permission);
    // Undoes a successful open that Open then refuses.
    void AbortOpen();
    void ResetState();
    // Closes the descriptor (unless it is the archive's) and, for a file
    // written compressed, packs it first. False when packing failed.
    bool FinishDescriptor();
    bool PackCompressed();
    bool FlushPending();
    // Reads raw bytes at an offset of the underlying file; the archive
    // mount's lock brackets it for a shared descriptor. Returns the bytes
    // read (short at the end), -1 on error.
    int64_t RawRead(void *data, uint32_t count, uint64_t offset);
    bool RawWrite(const void *data, uint32_t count, uint64_t offset);
    // Reads and expands the "CFIL" chunk at rawPosition_ into out (16384
    // bytes); the plain length, or -1.
    int32_t ReadChunk(uint8_t *out);
    // Refills the empty buffer from the position; false at the end.
    bool Refill();
    uint32_t Available() const;
    bool IsCompressedRead() const { return (mode_ & kReadMask) == kReadCompressed; }
    // The plain length of a "CFIL" file whose header does not hold it.
    int32_t ScanCompressedLength();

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
    uint8_t flags_ = 0;            // kOwnsBuffer, kArchiveDescriptor, kPackInPlace
    Path path_;                    // the disk path that was opened
    Path memberName_;              // the member's name inside an archive mount
    // Set by the file layer or a mount's CloseFile when written data could
    // not be stored (flush, packing or commit failed); Close then returns -1.
    bool closeFailed_ = false;
    // Set by OpenDisk when it refuses a name that is no regular file.
    const char *refusedKind_ = nullptr;
    // Read-ahead of the raw bytes of a "CFIL" file (read side), made on first
    // use: kAheadSize bytes from aheadStart_, aheadFill_ of them valid.
    uint8_t *ahead_ = nullptr;
    uint64_t aheadStart_ = 0;
    uint32_t aheadFill_ = 0;
    static constexpr uint32_t kAheadSize = 0x10000; // holds the largest chunk (2 + 32767 bytes) and more
    // The count raw bytes at offset, from the read-ahead (refilled with one
    // read at offset when they are not all in it); null when the file ends
    // before them or the read fails.
    const uint8_t *RawAhead(uint64_t offset, uint32_t count);

    static constexpr uint8_t kOwnsBuffer = 1;        // the file frees its buffer
    static constexpr uint8_t kArchiveDescriptor = 2; // the descriptor is the archive's; not closed by the file
    static constexpr uint8_t kPackInPlace = 4;       // see PackInPlace
};

} // namespace Vok
