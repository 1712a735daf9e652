/*
 * Resolves RootedPath places to text the file layer accepts and runs file operations on them.
 * WithPlace is the one entry point. It uses the "folder:path" form while holding the substitution
 * list's guard; otherwise it asks ResolveOnDisk for a confined disk path under the content root.
 * Only then does it call the operation, so a place that cannot be resolved fails before any file
 * is touched. The content root is a mutex-guarded copy that each resolution reads anew.
 * ArchiveFileExists caches answers per thread while an ArchiveLookupScope lives.
 * CreateTemporaryFilePath combines these operations with a shared seeded generator to find a free
 * name.
 */
#include "contentdata/RootedPath.h"

#include "contentdata/MorvexLog.h"
#include "contentdata/Utilities.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/Rand.h"
#include "vokbase/platform/Platform.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include <sys/stat.h>

namespace {

std::mutex g_rootLock;
Vok::File::Path g_root;

std::atomic<int32_t> g_tempCounter{0};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The same folder: ASCII case and the separator kinds ignored, and so are
// trailing separators.
bool SameFolder(const char *a, const char *b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    while (la > 1 && IsSeparator(a[la - 1]))
        --la;
    while (lb > 1 && IsSeparator(b[lb - 1]))
        --lb;
    if (la != lb)
        return false;
    for (size_t i = 0; i < la; ++i) {
        if (IsSeparator(a[i]) && IsSeparator(b[i]))
            continue;
        if (Vok::AsciiToLower(a[i]) != Vok::AsciiToLower(b[i]))
            return false;
    }
    return true;
}

// Whether a place may be the folder itself (the content root, a library
// folder or a mount's top) or must lie below it.
enum class Scope { FolderItself, BelowOnly };

// A place on disk below the content root.
bool ResolveOnDisk(const RootedPath &where, Scope scope, Vok::File::Path &out) {
    // The root is copied once, so the whole resolution uses one value even if another thread sets
    // a new root meanwhile.
    const Vok::File::Path root = GetContentRootPath();
    if (root.Length() == 0)
        return false; // nothing is named relative to the working folder
    const char *path = where.path.Text();
    if (where.folder.Length() > 0) {
        Vok::File::Path base;
        if (!Vok::File::Path::JoinConfined(root, where.folder, base))
            return false;
        // An empty path means the folder itself, which is allowed only when the caller accepts
        // FolderItself.
        if (*path == 0) {
            if (scope == Scope::BelowOnly)
                return false;
            out = base;
            return true;
        }
        return Vok::File::Path::JoinConfined(base, path, out);
    }
    if (!IsAbsolutePath(path))
        return false;
    // An absolute path equal to the root is the root itself. Any other path is made relative and
    // joined back through JoinConfined, so a path that only looks as if it lies below the root is
    // still refused by the confined join.
    if (SameFolder(path, root)) {
        if (scope == Scope::BelowOnly)
            return false;
        out = root;
        return true;
    }
    Vok::File::Path relative = where.path;
    if (!relative.MakeRelativeTo(root))
        return false; // outside the content root
    return Vok::File::Path::JoinConfined(root, relative, out);
}

// Resolves the place and runs op(text, substitution, inside) on the text
// the file layer gets: "folder:path" when folder names a substitution (the
// list stays locked meanwhile, so the name cannot change its meaning), else
// the disk path. substitution and inside are the pair a search takes.
template <typename Op>
bool WithPlace(const RootedPath &where, Scope scope, Op op) {
    // The guard is taken before Lookup and lives until op returns, so the substitution that was
    // found is the one the operation uses.
    if (where.folder.Length() > 0) {
        Vok::FileSubstList::Guard guard;
        if (Vok::FileSubstList::Lookup(where.folder)) {
            const char *path = where.path.Text();
            // Inside a substitution, an empty path names the mount's top and is allowed only for
            // FolderItself; a non-empty path must be a safe relative name.
            if (*path == 0 ? scope == Scope::BelowOnly : !Vok::File::Path::IsSafeRelativeName(path))
                return false;
            Vok::File::Path text(where.folder);
            text.Add(":");
            text.Add(path);
            // A truncated "folder:path" would name a different place, so it is refused.
            if (text.Truncated())
                return false;
            return op(text, where.folder, path);
        }
    }
    Vok::File::Path disk;
    if (!ResolveOnDisk(where, scope, disk))
        return false;
    // Disk places have no substitution: an empty PString and the full disk path are passed as the
    // substitution and inside pair.
    return op(disk, Vok::PString(), disk.Text());
}

Vok::Rand &TempRand() {
    static Vok::Rand rand;
    return rand;
}
std::mutex g_randLock;
bool g_randSeeded = false;

// The shared generator is seeded on first use, and every draw takes the lock so that concurrent
// callers never interleave its state. Each draw is scaled into 0..35: 0 to 9 give digits and 10 to
// 35 give 'a' to 'z'; r = 2147483648 gives d = 17, so 'h'.
char RandomDigit() {
    std::lock_guard<std::mutex> lock(g_randLock);
    if (!g_randSeeded) {
        TempRand().Randomise();
        g_randSeeded = true;
    }
    const uint32_t r = uint32_t(TempRand().NextInt());
    const uint32_t d = uint32_t(uint64_t(r) * 35 / 4294967295u);
    return d < 10 ? char('0' + d) : char('a' + (d - 10));
}

} // namespace

void SetContentRootPath(const char *path) {
    Vok::File::Path root(path);
    root.DelSlash();
    std::lock_guard<std::mutex> lock(g_rootLock);
    g_root = root;
}

Vok::File::Path GetContentRootPath() {
    std::lock_guard<std::mutex> lock(g_rootLock);
    return g_root;
}

bool IsAbsolutePath(const char *path) {
    if (!path || !*path)
        return false;
    if (IsSeparator(path[0]))
        return true;
    return path[1] == ':' && IsSeparator(path[2]);
}

bool DeleteFileAt(const RootedPath &where) {
    // An empty path is refused before resolving, and BelowOnly then keeps the root, a library
    // folder or a mount's top from being deleted.
    if (where.path.Length() == 0)
        return false;
    return WithPlace(where, Scope::BelowOnly, [](const char *text, const Vok::PString &, const char *) {
        // Prune is tried first so that a folder tree goes whole; Unlink runs only when Prune
        // removed nothing.
        return Vok::File::Prune(text) || Vok::File::Unlink(text);
    });
}

bool FileExistsAt(const RootedPath &where) {
    return WithPlace(where, Scope::FolderItself, [](const char *text, const Vok::PString &, const char *) {
        // Code 0 from Exists means present; any other code counts as absent.
        return Vok::File::Exists(text).Code() == 0;
    });
}

bool RenameFileAt(const RootedPath &from, const char *to) {
    if (!to)
        return false;
    // The target takes from's folder, so to is resolved in the same substitution or on the same
    // disk base.
    const RootedPath target(from.folder, to);
    return WithPlace(from, Scope::BelowOnly, [&](const char *fromText, const Vok::PString &fromSubst, const char *) {
        return WithPlace(target, Scope::BelowOnly, [&](const char *toText, const Vok::PString &toSubst, const char *) {
            // The two substitutions must match (both empty for disk), so a rename never crosses
            // between a mount and the disk or between two mounts.
            return fromSubst == toSubst && Vok::File::Rename(fromText, toText);
        });
    });
}

bool RenameFileBetween(const RootedPath &from, const RootedPath &to) {
    // Unlike RenameFileAt, the two substitutions are not compared; each place only has to resolve
    // on its own.
    return WithPlace(from, Scope::BelowOnly, [&](const char *fromText, const Vok::PString &, const char *) {
        return WithPlace(to, Scope::BelowOnly, [&](const char *toText, const Vok::PString &, const char *) {
            return Vok::File::Rename(fromText, toText);
        });
    });
}

bool MakeDirAt(const RootedPath &where) {
    return WithPlace(where, Scope::FolderItself,
                     [](const char *text, const Vok::PString &, const char *) { return Vok::File::Md(text); });
}

namespace {
// Kept per thread, so scopes on different threads never share counts or answers. answers is keyed
// by the formed path, byName by the raw name asked for.
struct ArchiveLookups {
    int scopes = 0;
    std::unordered_map<std::string, bool> answers;
    // The same answers by the name asked for (a scan asks for the few
    // library names over and over): found before any path is formed.
    std::vector<std::pair<std::string, bool>> byName;
};
thread_local ArchiveLookups t_archiveLookups;
} // namespace

ArchiveLookupScope::ArchiveLookupScope() { ++t_archiveLookups.scopes; }

ArchiveLookupScope::~ArchiveLookupScope() {
    // Only the outermost scope clears, so nested scopes keep the answers gathered by the scopes
    // around them.
    if (--t_archiveLookups.scopes == 0) {
        t_archiveLookups.answers.clear();
        t_archiveLookups.byName.clear();
    }
}

bool ArchiveFileExists(const char *name) {
    ArchiveLookups &scoped = t_archiveLookups;
    // The name list is searched only inside a scope; a hit returns before the root is read or a
    // path is formed.
    if (scoped.scopes && name)
        for (const auto &[asked, exists] : scoped.byName)
            if (asked == name) return exists;
    const Vok::File::Path root = GetContentRootPath();
    Vok::File::Path path;
    if (root.Length() == 0 || !Vok::File::Path::JoinConfined(root, name, path))
        return false;
    if (!path.SetExt("vka"))
        return false;
    ArchiveLookups &lookups = t_archiveLookups;
    // Outside a scope, every call asks the disk.
    if (lookups.scopes == 0)
        return Vok::File::Exists(path).Code() == 0;
    const auto known = lookups.answers.find(path.Text());
    const bool exists = known != lookups.answers.end() ? known->second : Vok::File::Exists(path).Code() == 0;
    if (known == lookups.answers.end()) lookups.answers.emplace(path.Text(), exists);
    // byName grows to at most 64 entries. Later names still get a cached answer from the path map,
    // but only after their path is formed.
    if (lookups.byName.size() < 64) lookups.byName.emplace_back(name, exists);
    return exists;
}

bool CreateTemporaryFilePath(const RootedPath &folder, const char *prefix, const char *wantedName,
                             const char *extension, RootedPath &out) {
    // The counter is raised before anything is checked, so even a refused folder uses up a number
    // and each call gets its own value.
    const int32_t counter = ++g_tempCounter;
    // An operation that always succeeds only tests that the folder resolves. MakeDirAt's result is
    // ignored because the folder may already exist.
    if (!WithPlace(folder, Scope::FolderItself, [](const char *, const Vok::PString &, const char *) { return true; }))
        return false; // refused before any file operation
    MakeDirAt(folder);
    const bool hasExtension = extension && *extension;

    // Nothing exists at the place, and the place can be named.
    auto isFree = [](const RootedPath &place) {
        // free starts false and is set only inside op, so a place that cannot be resolved counts
        // as taken.
        bool free = false;
        WithPlace(place, Scope::BelowOnly, [&](const char *text, const Vok::PString &, const char *) {
            free = Vok::File::Exists(text).Code() != 0;
            return true;
        });
        return free;
    };

    // The candidate name in the folder; false when it cannot be formed.
    auto form = [&](const char *name) {
        Vok::File::Path path = folder.path;
        Vok::File::Path file(name);
        // A missing dot is added, so "tmp" and ".tmp" give the same name.
        if (hasExtension) {
            if (*extension != '.')
                file.Add(".");
            file.Add(extension);
        }
        // The name alone must be a safe relative name, so a wanted name or prefix containing
        // separators never forms a candidate.
        if (file.Truncated() || !Vok::File::Path::IsSafeRelativeName(file))
            return false;
        path.AddPath(file);
        if (path.Truncated())
            return false;
        out = RootedPath(folder.folder, path);
        return true;
    };

    if (wantedName && *wantedName) {
        const Vok::String safe = MakeSafeName(wantedName);
        if (safe.Length() > 0 && form(safe)) {
            // What is at the wanted name goes, unless it is a folder holding files.
            const bool keep = WithPlace(out, Scope::BelowOnly,
                                        [](const char *, const Vok::PString &subst, const char *inside) {
                                            return FolderHasFiles(subst, inside);
                                        });
            // When the wanted place cannot be resolved, keep is false and DeleteFileAt fails the
            // same way. isFree then gives false and the random names are tried.
            if (!keep)
                DeleteFileAt(out);
            if (isFree(out))
                return true;
        }
    }

    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[Vok::File::Path::kSize];
        char random[9];
        for (int i = 0; i < 8; ++i)
            random[i] = RandomDigit();
        random[8] = 0;
        // For instance, prefix "tmp", characters "k3a09zq1" and counter 7 give "tmpk3a09zq17".
        // snprintf cuts an over-long name to the buffer, and form judges what is left.
        std::snprintf(name, sizeof name, "%s%s%d", prefix ? prefix : "", random, int(counter));
        if (form(name) && isFree(out))
            return true;
    }
    // After this failure, out may still hold the last candidate that form built.
    MorvexLogError("CreateTemporaryFilePath> unable to form valid temp path in 100 tries, at path '%s' with prefix '%s'",
                   folder.path.Text(), prefix ? prefix : "");
    return false;
}

bool ChangeToProgramRoot() {
    Vok::File::Path root(Vok::Platform::ExecutablePath().c_str());
    // With the program at <root>/bin/program, dropping the name and going up one folder leaves
    // <root>.
    root.DelName();
    root.PrevDir();
    if (root.Truncated() || root.Length() == 0)
        return false;
    Vok::File::Path bin = root;
    bin.AddPath("bin");
    struct stat st;
    // stat with S_ISDIR makes sure "bin" is a folder, not a file of that name, before the working
    // folder changes.
    if (bin.Truncated() || stat(bin, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return Vok::File::Cd(root);
}
