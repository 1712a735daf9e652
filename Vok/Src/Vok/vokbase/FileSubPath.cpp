/*
 * Implements the folder mount: each method first turns its name into a disk path with JoinName,
 * which drops leading separators, normalises the name, refuses any ".." component and appends it
 * to the folder path; the file layer then opens, deletes, renames or stats that path. A flag byte
 * (read-only, present, broken) is set in the constructor and raised to present by OpenWrite and
 * MakeDir, and it alone decides IsValid. OpenRead and OpenWrite raise the open-file count and
 * CloseFile lowers it.
 */
#include "vokbase/FileSubPath.h"

#include "vokbase/Exception.h"
#include "vokbase/FileSubstList.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace Vok {

namespace {

inline bool IsSep(char c) { return c == '/' || c == '\\'; }

// True when a component of the (normalised) text is "..".
bool ClimbsOut(const char *text) {
    const char *p = text;
    while (*p) {
        while (IsSep(*p))
            ++p;
        const char *start = p;
        while (*p && !IsSep(*p))
            ++p;
        if (p - start == 2 && start[0] == '.' && start[1] == '.')
            return true;
    }
    return false;
}

bool WantsWrite(int openFlags) {
    // Any access mode other than read-only, or a create or truncate flag, counts as a write.
    return (openFlags & O_ACCMODE) != O_RDONLY || (openFlags & (O_CREAT | O_TRUNC)) != 0;
}

} // namespace

FileSubPath::FileSubPath(const char *path, bool writable) {
    uint8_t flags = writable ? 0 : kReadOnly;
    // A null path, or one CopyToField reports as not fitting, gives a broken mount that is never
    // valid; a null path leaves the field empty.
    if (!path || CopyToField(path_, int(sizeof(path_)), path)) {
        if (!path)
            path_[0] = 0;
        flags |= kBroken;
    } else if (File::Exists(path_) == 0) {
        flags |= kPresent;
    }
    flags_.store(flags);
}

FileSubPath::~FileSubPath() = default;

bool FileSubPath::IsReadOnly() const { return (flags_.load() & kReadOnly) != 0; }
bool FileSubPath::IsValid() const {
    uint8_t f = flags_.load();
    return (f & kPresent) && !(f & kBroken);
}
int FileSubPath::GetVersion() const { return 258; }
bool FileSubPath::IsKind(int kind) const { return kind == 1; }

bool FileSubPath::JoinName(const char *name, File::Path &out) const {
    out = "";
    if (flags_.load() & kBroken)
        return false;
    if (!name)
        name = "";
    while (IsSep(*name))
        ++name;
    File::Path rel(name);
    // A name longer than a Path is refused rather than cut short.
    if (rel.Truncated())
        return false;
    rel.Normalize();
    // The check runs after Normalize, so a ".." that survives it, as in "a/../../x", is refused.
    if (ClimbsOut(rel))
        return false;
    File::Path joined(path_);
    // An empty name yields the folder path itself.
    if ((rel.Length() > 0 && !joined.AddPath(rel)) || joined.Truncated())
        return false;
    out = joined;
    return true;
}

bool FileSubPath::OpenWrite(File &file, const char *name, int openFlags, int permission) {
    if (IsReadOnly())
        return false;
    File::Path joined;
    if (!JoinName(name, joined))
        return false;
    File::Path folder(joined);
    folder.DelName();
    // A missing parent folder is made first; if that fails, nothing is opened.
    if (folder.Length() > 0 && File::Exists(folder) != 0 && !File::Md(folder))
        return false;
    // The flag is set before the open: the folder was just found or made, so the mount stays
    // present even when OpenDisk fails.
    flags_.fetch_or(kPresent);
    if (!file.OpenDisk(joined, openFlags, permission))
        return false;
    file.mount_ = this;
    openFiles_.fetch_add(1);
    return true;
}

bool FileSubPath::OpenRead(File &file, const char *name, int openFlags, int permission) {
    if (IsReadOnly() && WantsWrite(openFlags))
        return false;
    File::Path joined;
    if (!JoinName(name, joined))
        return false;
    if (!file.OpenDisk(joined, openFlags, permission))
        return false;
    file.mount_ = this;
    openFiles_.fetch_add(1);
    return true;
}

void FileSubPath::CloseFile(File &file) {
    // A failed finish is recorded on the file, and the count is lowered either way.
    if (!file.FinishDescriptor())
        file.closeFailed_ = true;
    openFiles_.fetch_sub(1);
}

bool FileSubPath::Exists(PString &, const char *name) {
    File::Path joined;
    return JoinName(name, joined) && File::Exists(joined) == 0;
}

bool FileSubPath::Delete(const char *name) {
    File::Path joined;
    if (IsReadOnly() || !JoinName(name, joined))
        return false;
    return File::Unlink(joined);
}

bool FileSubPath::Rename(const char *from, const char *to) {
    File::Path a, b;
    if (IsReadOnly() || !JoinName(from, a) || !JoinName(to, b))
        return false;
    return File::Rename(a, b);
}

bool FileSubPath::MakeDir(const char *name) {
    File::Path joined;
    if (IsReadOnly() || !JoinName(name, joined))
        return false;
    if (!File::Md(joined))
        return false;
    flags_.fetch_or(kPresent);
    return true;
}

bool FileSubPath::GetFullPath(char *name) {
    if (!name)
        return false;
    File::Path joined;
    if (!JoinName(name, joined) || File::Exists(joined) != 0)
        return false;
    // The caller's buffer is overwritten with the joined path, cut to Path::kSize.
    CopyToField(name, int(File::Path::kSize), joined);
    return true;
}

bool FileSubPath::GetTime(uint32_t &time, const char *name) {
    File::Path joined;
    return JoinName(name, joined) && File::GetTime(joined, time);
}

void FileSubPath::SetReadOnly(const char *name, bool flag) {
    File::Path joined, disk;
    if (!JoinName(name, joined) || !FileDisk::Resolve(joined, disk))
        return;
    struct stat st;
    // A link is left alone: changing it would change its target.
    if (lstat(disk, &st) != 0 || S_ISLNK(st.st_mode))
        return;
    mode_t mode = st.st_mode & 07777;
    // Setting the flag clears every write bit (0664 becomes 0444); clearing it adds only the
    // owner's write bit (0444 becomes 0644).
    mode = flag ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
    chmod(disk, mode);
}

void FileSubPath::AddTo(std::vector<FileSub *> &list) { list.push_back(this); }

// A null text never matches.
bool FileSubPath::IsPath(const char *text) const { return text && std::strcmp(text, path_) == 0; }

} // namespace Vok
