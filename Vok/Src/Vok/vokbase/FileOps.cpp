// The static file operations of Vok::File and the disk-path rules behind
// them: drive prefixes, both separators and the case-insensitive fallback
// lookup of paths that do not exist exactly.
#include "vokbase/File.h"

#include "vokbase/Exception.h"
#include "vokbase/FileExact.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/platform/Platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace Vok {

namespace {

using FileSubstList::PrefixRule;

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Compares exactly length bytes and never looks for a terminator, so both a and b must hold at
// least length characters.
bool EqualIgnoreCase(const char *a, const char *b, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

// Looks up, in folder dir, an entry whose name equals name[0, length) under
// ASCII case; among several the first in byte order. Copies it over name.
bool MatchInFolder(const std::string &dir, char *name, size_t length) {
    // When the folder cannot be opened, the result is false and name keeps its bytes.
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    std::string best;
    while (struct dirent *e = readdir(d)) {
        // Checking the length first means EqualIgnoreCase never reads past the end of a shorter
        // entry name.
        if (std::strlen(e->d_name) != length || !EqualIgnoreCase(e->d_name, name, length))
            continue;
        // Among several case variants, the smallest in byte order wins. For example, with "Readme"
        // and "README" both present, "README" is kept because 'E' (0x45) sorts before 'e' (0x65).
        if (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0)
            best = e->d_name;
    }
    closedir(d);
    if (best.empty())
        return false;
    // Only length bytes are copied, since the match has the same length, so the terminator already
    // in name stays where it is.
    std::memcpy(name, best.data(), length);
    return true;
}

// Resolves the path component by component ignoring ASCII case when it does
// not exist exactly. A component that cannot be found ends the lookup; it
// and the rest keep the case they were given. Lengths never change.
void ResolveCase(File::Path &path) {
    struct stat st;
    // A path that exists exactly is left alone. So is one whose lookup fails for any reason other
    // than a missing component, such as a permission error.
    if (lstat(path, &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
        return;
    char s[File::Path::kSize];
    std::memcpy(s, path.Text(), path.Length() + 1);
    size_t i = 0;
    // Leading slashes are skipped, so the first component of an absolute path is looked up in "/"
    // and that of a relative path in ".".
    while (s[i] == '/')
        ++i;
    while (s[i]) {
        size_t start = i;
        while (s[i] && s[i] != '/')
            ++i;
        size_t length = i - start;
        // "." and ".." are kept as given and never looked up.
        bool dots = (length == 1 && s[start] == '.') ||
                    (length == 2 && s[start] == '.' && s[start + 1] == '.');
        if (length > 0 && !dots) {
            char saved = s[i];
            s[i] = 0;
            // The component is briefly terminated so that lstat sees only the prefix ending with
            // it.
            bool exact = lstat(s, &st) == 0;
            s[i] = saved;
            if (!exact) {
                std::string dir = start == 0 ? std::string(".") : std::string(s, start);
                // Example: on a disk holding "/data/README.txt", "/Data/readme.TXT" first turns
                // into "/data/readme.TXT" (found in "/"), then into "/data/README.txt" (found in
                // "/data/").
                if (!MatchInFolder(dir, s + start, length))
                    break;
            }
        }
        while (s[i] == '/')
            ++i;
    }
    // A path that was only partly resolved is stored too, with its unresolved rest in the case it
    // was given.
    path = s;
}

// A disk path of the kernel without its drive prefix and with "/" only.
bool ToDisk(const char *text, File::Path &out) {
    // Clearing out first means every false result leaves it empty.
    out = "";
    if (!text)
        return false;
    // Only a single letter followed by ":" counts as a drive prefix, so "C:" alone becomes empty
    // and fails.
    if (IsLetter(text[0]) && text[1] == ':')
        text += 2;
    if (!*text)
        return false;
    File::Path p(text);
    // Text that does not fit a Path is rejected instead of being cut.
    if (p.Truncated())
        return false;
    p.ReplaceBackSlashes();
    out = p;
    return true;
}


// Folders nested deeper than this are not opened; PruneInside then reports failure and leaves them
// in place.
constexpr int kMaxPruneDepth = 256;

// Deletes everything inside the open folder fd (taken over and closed).
// Links are unlinked, never followed.
bool PruneInside(int fd, int depth) {
    // On success fdopendir takes over fd, and closedir later closes it; on failure it is closed
    // here.
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    bool ok = true;
    // Each lookup, open and unlink below is made relative to the open folder, never by a path
    // rebuilt from text.
    const int dfd = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // The entry's type as the folder gives it saves a stat per file;
        // only a file system that does not give it is asked.
        bool folder = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            // With AT_SYMLINK_NOFOLLOW, a link to a folder is seen as a link and gets unlinked in
            // the else branch.
            if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ok = false;
                continue;
            }
            folder = S_ISDIR(st.st_mode);
        }
        if (folder) {
            // O_NOFOLLOW makes the open fail if the entry is a link by then; the failure is
            // counted and the entry is left.
            int child = depth < kMaxPruneDepth
                            ? openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                            : -1;
            // A failing subfolder only clears ok; the loop still deletes the remaining entries.
            if (child < 0 || !PruneInside(child, depth + 1)) {
                ok = false;
                continue;
            }
            // A folder is removed only after everything inside it has been pruned.
            if (unlinkat(dfd, name, AT_REMOVEDIR) != 0)
                ok = false;
        } else if (unlinkat(dfd, name, 0) != 0) {
            ok = false;
        }
    }
    closedir(d);
    return ok;
}

bool PruneDisk(const char *text) {
    File::Path path;
    if (!FileDisk::Resolve(text, path))
        return false;
    // Trailing slashes are removed so that lstat sees a link itself: "link/" would resolve to its
    // target.
    while (path.Length() > 1 && path.LastChar() == '/')
        path.DelSlash();
    if (std::strcmp(path, "/") == 0)
        return false; // never the whole file system
    struct stat st;
    if (lstat(path, &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return unlink(path) == 0; // the link goes, its target stays
    if (!S_ISDIR(st.st_mode))
        return false;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = PruneInside(fd, 0);
    // rmdir is tried even after partial failure; it fails while any entry remains.
    return rmdir(path) == 0 && ok;
}

// Creates each missing folder of the path in turn from the top, so "a/b/c" makes "a", then "a/b",
// then "a/b/c".
bool MdDisk(const char *text) {
    File::Path path;
    if (!FileDisk::Resolve(text, path))
        return false;
    char s[File::Path::kSize];
    std::memcpy(s, path.Text(), path.Length() + 1);
    size_t i = 0;
    while (s[i] == '/')
        ++i;
    while (s[i]) {
        while (s[i] && s[i] != '/')
            ++i;
        char saved = s[i];
        s[i] = 0;
        struct stat st;
        // stat follows links, so a link to a folder counts as an existing folder.
        if (stat(s, &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return false;
        } else if (errno != ENOENT || mkdir(s, 0777) != 0) {
            // Creation is also accepted when mkdir fails with EEXIST but the prefix is a folder by
            // now.
            if (errno != EEXIST || stat(s, &st) != 0 || !S_ISDIR(st.st_mode))
                return false;
        }
        s[i] = saved;
        while (s[i] == '/')
            ++i;
    }
    // A path made only of slashes creates nothing and succeeds.
    return true;
}

bool RenameDisk(const char *from, const char *to) {
    File::Path a, b, asked;
    // asked holds the target as given, without case lookup; ResolveCase never changes lengths, so
    // asked and b have the same length.
    if (!FileDisk::Resolve(from, a) || !FileDisk::Resolve(to, b) || !ToDisk(to, asked))
        return false;
    struct stat sa, sb;
    if (lstat(a, &sa) != 0)
        return false;
    // Example: renaming "/d/readme.txt" to "/d/README.txt" makes b resolve to the source,
    // "/d/readme.txt" (same inode, a equals b, b differs from asked). The rename then goes to
    // "/d/README.txt".
    if (lstat(b, &sb) == 0) {
        // The target exists, perhaps under another case. Only the source
        // itself found under the new case may take that case.
        if (sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino || std::strcmp(a, b) != 0 ||
            std::strcmp(b, asked) == 0)
            return false;
        File::Path target(b);
        const char *name = asked.GetFileName();
        // The name is replaced at the end of b, which works because asked's last component has the
        // same length as b's.
        size_t at = target.Length() - std::strlen(name);
        target.Del(at, target.Length());
        target.Add(name);
        return Platform::RenameNoReplace(a, target);
    }
    // The target was not found under any case.
    return Platform::RenameNoReplace(a, b);
}

} // namespace

namespace FileDisk {

bool Resolve(const char *text, File::Path &out) {
    if (!ToDisk(text, out))
        return false;
    ResolveCase(out);
    return true;
}

bool Exact(const char *text, File::Path &out) { return ToDisk(text, out); }

namespace {
// The folder part (with its last "/", or "") and the name of a disk path.
size_t NameStart(const File::Path &path) {
    // Examples: "a/b.txt" gives 2, "name" gives 0, and "dir/" gives 4, equal to the length.
    size_t cut = path.Length();
    while (cut > 0 && path.Text()[cut - 1] != '/')
        --cut;
    return cut;
}
} // namespace

// Looks up the case of the folder part only; the last name keeps the case it was given, as suits a
// file about to be created.
bool ResolveFolder(const char *text, File::Path &out) {
    if (!ToDisk(text, out))
        return false;
    const size_t length = out.Length();
    const size_t cut = NameStart(out);
    if (cut == length) {
        ResolveCase(out); // a folder only
        return true;
    }
    if (cut == 0)
        return true; // a name without a folder
    const std::string name(out.Text() + cut, length - cut);
    out.Del(cut, length - cut);
    ResolveCase(out);
    out.Add(name.c_str());
    // Re-adding the name fails only if the Path overflows.
    return !out.Truncated();
}

namespace {

// Whether the folder of the disk path holds another entry whose name
// equals the path's own under ASCII case.
bool HasCaseTwin(const File::Path &path) {
    const size_t cut = NameStart(path);
    const char *name = path.Text() + cut;
    const size_t length = path.Length() - cut;
    if (length == 0)
        return false;
    // The temporary string lives until the end of the full expression, so its c_str stays valid
    // for opendir.
    DIR *d = opendir(cut == 0 ? "." : std::string(path.Text(), cut).c_str());
    if (!d)
        return false;
    bool twin = false;
    while (struct dirent *e = readdir(d)) {
        if (std::strlen(e->d_name) == length && EqualIgnoreCase(e->d_name, name, length) &&
            std::memcmp(e->d_name, name, length) != 0) {
            twin = true;
            break;
        }
    }
    closedir(d);
    return twin;
}

// The extension of a name (from its last '.', or "").
const char *ExtensionOf(const char *name) {
    // "a.b.txt" gives ".txt"; "readme" gives the empty string at its end.
    const char *dot = std::strrchr(name, '.');
    return dot ? dot : name + std::strlen(name);
}
} // namespace

bool ResolveOutput(const char *text, const char *source, File::Path &out) {
    if (!ResolveFolder(text, out))
        return false;
    const size_t cut = NameStart(out);
    struct stat st;
    // Nothing more is done when the output is a folder, when it exists as asked, or when lstat
    // fails for a reason other than a missing entry.
    if (cut == out.Length() || lstat(out, &st) == 0 || errno != ENOENT)
        return true; // a folder, or the file as asked
    File::Path found;
    // Example: asked "out/data.bin" with source "in/data.txt" found as "in/Data.txt", where
    // "in/DATA.txt" also exists. The output becomes "out/Data.bin".
    if (source && Resolve(source, found) && lstat(found, &st) == 0 && S_ISREG(st.st_mode) && HasCaseTwin(found)) {
        // Named as the source found, with the output's own extension.
        const std::string extension = ExtensionOf(out.Text() + cut);
        const char *sourceName = found.Text() + NameStart(found);
        std::string name(sourceName, size_t(ExtensionOf(sourceName) - sourceName));
        name += extension;
        out.Del(cut, out.Length() - cut);
        out.Add(name.c_str());
        return !out.Truncated();
    }
    // Without a source that has a case twin, the whole output path gets the usual case lookup.
    ResolveCase(out);
    return true;
}

} // namespace FileDisk

// Creates one folder at the path as given, with no case lookup and no parent folders.
bool FileExact::MakeFolder(const char *path) {
    File::Path disk;
    if (!path || !FileDisk::Exact(path, disk))
        return false;
    return mkdir(disk, 0777) == 0;
}

ResultClass File::Exists(const char *path) {
    if (!path)
        return Result(RES_FILENOTFOUND);
    // While the depth guard reports not Ok, the path counts as not found.
    FileSubstList::DepthGuard depth;
    if (!depth.Ok())
        return Result(RES_FILENOTFOUND);
    {
        FileSubstList::Guard guard;
        const char *rest;
        // When the prefix names a substitution, the mounts give the final answer and the disk is
        // never tried.
        if (SubstNode *node = FileSubstList::Resolve(path, PrefixRule::Static, rest)) {
            PString result;
            for (FileSub *m = node->mounts; m; m = static_cast<FileSub *>(m->next))
                if (m->IsValid() && m->Exists(result, rest))
                    return Result(0);
            return Result(RES_FILENOTFOUND);
        }
    }
    File::Path disk;
    struct stat st;
    // stat follows links, so a link whose target is missing does not exist.
    if (FileDisk::Resolve(path, disk) && stat(disk, &st) == 0)
        return Result(0);
    return Result(RES_FILENOTFOUND);
}

ResultClass File::Exists(const PString &subst, const char *path) {
    // An empty substitution or a null path falls back to the one-argument form.
    if (subst.Length() == 0 || !path)
        return Exists(path);
    FileSubstList::DepthGuard depth;
    if (!depth.Ok())
        return Result(RES_FILENOTFOUND);
    {
        FileSubstList::Guard guard;
        if (SubstNode *node = FileSubstList::Lookup(subst)) {
            const char *rest = path;
            // One leading separator is dropped so that the rest is relative to the mounts.
            if (*rest == '/' || *rest == '\\')
                ++rest;
            PString result;
            for (FileSub *m = node->mounts; m; m = static_cast<FileSub *>(m->next))
                if (m->IsValid() && m->Exists(result, rest))
                    return Result(0);
            return Result(RES_FILENOTFOUND);
        }
    }
    // A substitution name that is not found makes the path a plain disk or prefixed path.
    return Exists(path);
}

bool File::Unlink(const char *path) {
    if (!path)
        return false;
    FileSubstList::DepthGuard depth;
    if (!depth.Ok())
        return false;
    {
        FileSubstList::Guard guard;
        const char *rest;
        if (SubstNode *node = FileSubstList::Resolve(path, PrefixRule::Static, rest)) {
            bool any = false;
            // The name is deleted from every valid writable mount, not only the first; the result
            // is true when any deletion succeeded.
            for (FileSub *m = node->mounts; m; m = static_cast<FileSub *>(m->next))
                if (m->IsValid() && !m->IsReadOnly() && m->Delete(rest))
                    any = true;
            return any;
        }
    }
    File::Path disk;
    return FileDisk::Resolve(path, disk) && unlink(disk) == 0;
}

bool File::Rename(const char *from, const char *to) {
    if (!from || !to)
        return false;
    FileSubstList::DepthGuard depth;
    if (!depth.Ok())
        return false;
    {
        FileSubstList::Guard guard;
        const char *restFrom, *restTo;
        SubstNode *a = FileSubstList::Resolve(from, PrefixRule::Static, restFrom);
        SubstNode *b = FileSubstList::Resolve(to, PrefixRule::Static, restTo);
        if (a || b) {
            // Both names must resolve to the same substitution; a rename between a substitution
            // and the disk, or between two substitutions, fails.
            if (a != b)
                return false;
            for (FileSub *m = a->mounts; m; m = static_cast<FileSub *>(m->next))
                if (m->IsValid() && !m->IsReadOnly() && m->Rename(restFrom, restTo))
                    return true;
            return false;
        }
    }
    return RenameDisk(from, to);
}

// The disk path of a name of a substitution: the first valid mount (and
// writable, when asked) that can give a full path for it.
static bool FullPathInSubst(SubstNode *node, const char *rest, bool writable, File::Path &out) {
    for (FileSub *m = node->mounts; m; m = static_cast<FileSub *>(m->next)) {
        if (!m->IsValid() || (writable && m->IsReadOnly()))
            continue;
        char name[File::Path::kSize];
        // A nonzero result of CopyToField ends the whole search with false.
        if (CopyToField(name, int(sizeof(name)), rest))
            return false;
        // GetFullPath rewrites name in place into the mount's full path.
        if (m->GetFullPath(name)) {
            out = name;
            return true;
        }
    }
    return false;
}

bool File::GetCwd(Path &out) {
    out = "";
    char buffer[4096];
    // A working folder longer than kMaxLength fails and leaves out empty, instead of being cut.
    if (!::getcwd(buffer, sizeof buffer) || std::strlen(buffer) > Path::kMaxLength)
        return false;
    out = buffer;
    return true;
}

bool File::Cd(const char *path) {
    if (!path)
        return false;
    FileSubstList::DepthGuard depth;
    if (!depth.Ok())
        return false;
    File::Path target;
    {
        FileSubstList::Guard guard;
        const char *rest;
        if (SubstNode *node = FileSubstList::Resolve(path, PrefixRule::Static, rest)) {
            if (!FullPathInSubst(node, rest, false, target))
                return false;
            // target lives until the function returns, so path stays valid through the disk
            // resolution below.
            path = target; // a disk path of the kernel
        }
    }
    File::Path disk;
    return FileDisk::Resolve(path, disk) && chdir(disk) == 0;
}

bool File::Md(const char *path) {
    if (!path)
        return false;
    FileSubstList::DepthGuard depth;
    if (!depth.Ok())
        return false;
    {
        FileSubstList::Guard guard;
        const char *rest;
        if (SubstNode *node = FileSubstList::Resolve(path, PrefixRule::Static, rest)) {
            for (FileSub *m = node->mounts; m; m = static_cast<FileSub *>(m->next))
                if (m->IsValid() && !m->IsReadOnly() && m->MakeDir(rest))
                    return true;
            return false;
        }
    }
    return MdDisk(path);
}

bool File::Prune(const char *path) {
    if (!path)
        return false;
    FileSubstList::DepthGuard depth;
    if (!depth.Ok())
        return false;
    File::Path target;
    {
        FileSubstList::Guard guard;
        const char *rest;
        if (SubstNode *node = FileSubstList::Resolve(path, PrefixRule::Static, rest)) {
            // Only a writable mount is pruned, through its disk path.
            if (!FullPathInSubst(node, rest, true, target))
                return false;
            path = target;
        }
    }
    return PruneDisk(path);
}

bool File::GetTime(const char *path, uint32_t &time) {
    if (!path)
        return false;
    FileSubstList::DepthGuard depth;
    if (!depth.Ok())
        return false;
    {
        FileSubstList::Guard guard;
        const char *rest;
        if (SubstNode *node = FileSubstList::Resolve(path, PrefixRule::Static, rest)) {
            for (FileSub *m = node->mounts; m; m = static_cast<FileSub *>(m->next))
                if (m->IsValid() && m->GetTime(time, rest))
                    return true;
            return false;
        }
    }
    File::Path disk;
    struct stat st;
    if (!FileDisk::Resolve(path, disk) || stat(disk, &st) != 0)
        return false;
    // The stored value is the low 32 bits of the seconds since 1970; for example, 2^32 + 5 seconds
    // gives 5.
    time = uint32_t(uint64_t(st.st_mtime));
    return true;
}

} // namespace Vok
