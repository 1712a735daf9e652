#pragma once
// Whole small files read at exactly the disk path given, and the names of a
// disk folder found ignoring case, for a reader of many small files (the
// script compiler's units) where the general file layer would look the path
// up again, stat it several times and buffer it for each file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace Vok {
namespace FileDisk {

enum class WholeRead {
    kRead,   // the file's bytes are in the block
    kAbsent, // nothing at exactly this path (a missing file or folder)
    kOther,  // anything else: no regular file, too large, a "CFIL" file,
             // unreadable, or a path that is no plain disk path; the general
             // file layer gives the answer
};

// Reads the regular file at exactly this disk path (no drive, no "\", no
// ":", no case lookup) whole: one open that never waits (a FIFO), one
// fstat (a regular file of at most maxSize bytes), one read into a block
// of allocate(context, size) (not called for a file refused before), one
// close. A file that starts with the "CFIL" packing is kOther: the file
// layer unpacks it.
WholeRead ReadWhole(const char *path, uint32_t maxSize, char *(*allocate)(void *context, size_t size),
                    void *context, uint32_t &length);

// The names in one disk folder, read once, found as the file layer's
// lookup finds the last part of a path that does not exist exactly: the
// name equal under ASCII case, the first in byte order among several.
class FolderNames {
public:
    FolderNames() = default;
    FolderNames(const FolderNames &) = delete;
    FolderNames &operator=(const FolderNames &) = delete;
    // Reads the folder (a disk path as ReadWhole takes it; "" is the
    // working folder); false when it cannot be read.
    bool Load(const char *folder);
    // The folder's name equal to name under ASCII case (the first in byte
    // order), or an empty view.
    std::string_view Find(std::string_view name) const;
    // Whether the folder holds exactly this name (any kind of entry, a
    // link that leads nowhere too).
    bool Contains(std::string_view name) const;
    // The memory the names take.
    size_t Bytes() const { return textSize_ + count_ * sizeof(uint32_t); }

private:
    std::unique_ptr<char[]> text_; // the names, each NUL-ended
    size_t textSize_ = 0;
    std::unique_ptr<uint32_t[]> order_; // offsets, by lower-cased name then bytes
    size_t count_ = 0;
};

} // namespace FileDisk
} // namespace Vok
