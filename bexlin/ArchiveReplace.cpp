#include "bexlin/ArchiveReplace.h"

#include "vokbase/File.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/platform/Descriptor.h"
#include "vokbase/platform/Platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A work folder ".bexlin-work-XXXXXX" has its marker beside it, the same
// name with this suffix. Earlier versions named it after the target
// (".<stem>-work-XXXXXX"): their leftovers are found too, and proven by
// their markers alike.
const char kWorkPrefix[] = ".bexlin";
const char kWorkInfix[] = "-work-";
const char kMarkerSuffix[] = ".mark";
constexpr size_t kSuffixLength = 6;
const char kMarkerHead[] = "bexlin work folder\n";

// The work folder's name when name is the name of a marker: "." + any text
// + "-work-" + six characters + ".mark"; else "".
std::string WorkNameOfMarker(const std::string &name) {
    const size_t suffix = sizeof kMarkerSuffix - 1, infix = sizeof kWorkInfix - 1;
    if (name.size() < 1 + infix + kSuffixLength + suffix || name[0] != '.') return "";
    const size_t end = name.size() - suffix;
    if (name.compare(end, suffix, kMarkerSuffix) != 0) return "";
    if (name.compare(end - kSuffixLength - infix, infix, kWorkInfix) != 0) return "";
    return name.substr(0, end);
}

// Removes a work folder's tree below the open folder parent; links are
// removed, never followed. True when all of it went.
bool PruneAt(int parent, const char *name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    std::vector<std::string> names;
    while (dirent *entry = ::readdir(dir)) {
        const std::string child = entry->d_name;
        if (child != "." && child != "..") names.push_back(child);
    }
    for (const std::string &child : names) {
        struct stat info;
        if (::fstatat(fd, child.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) ok = PruneAt(fd, child.c_str()) && ok;
        else if (::unlinkat(fd, child.c_str(), 0) != 0) ok = false;
    }
    ::closedir(dir);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}

std::string FolderOf(const std::string &path) {
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    if (cut == 0) return "/";
    return path.substr(0, cut);
}

std::string FileNameOf(const std::string &path) {
    const size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string Reason() { return std::strerror(errno ? errno : EIO); }

// The marker's text: what it proves is the target it names.
std::string MarkerText(const std::string &finalPath) { return kMarkerHead + finalPath + "\n"; }

void SyncFolder(const std::string &folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Copies a whole file; false with errno set.
bool CopyFile(int in, int out) {
    while (true) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (n == 0) return true;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
        break;
    }
    // The kernel cannot copy between these files: copy through a buffer.
    std::vector<char> buffer(size_t(1) << 20);
    while (true) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!Vok::Platform::WriteAll(out, buffer.data(), size_t(n))) return false;
    }
}


} // namespace

ArchiveReplace::~ArchiveReplace() { End(); }

std::string ArchiveReplace::WorkPath(const std::string &name) const { return work_ + "/" + name; }

std::string ArchiveReplace::MountPath(const std::string &name) const {
    const std::string path = WorkPath(name);
    if (path.size() <= kMaxPathLength || folder_ < 0) return path;
    // The same file through the folder held open: a short path whatever the
    // folder's own length.
    return "/proc/self/fd/" + std::to_string(folder_) + "/" + workName_ + "/" + name;
}

std::string ArchiveReplace::FinalName() const { return FileNameOf(final_); }

std::string ArchiveReplace::Stem(const std::string &target) {
    std::string stem = FileNameOf(target);
    const size_t dot = stem.find_last_of('.');
    if (dot != std::string::npos && dot != 0) stem.erase(dot);
    for (char &c : stem)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return stem;
}

std::string ArchiveReplace::RealTarget(const std::string &target, bool followLink) {
    // The name as the file layer finds it: exactly, or, when the exact name
    // does not exist, the one that differs only in case.
    // A file to be made anew keeps the name asked for (one that differs
    // only in case is another file), its folders found as the file layer
    // finds them.
    std::string named = target;
    struct stat info;
    if (::lstat(target.c_str(), &info) != 0) {
        Vok::File::Path disk;
        const bool found = followLink ? Vok::FileDisk::Resolve(target.c_str(), disk)
                                      : Vok::FileDisk::ResolveFolder(target.c_str(), disk);
        if (found && !disk.Truncated() && disk.Length() != 0) named = disk.Text();
    }
    std::string out;
    char *real = followLink ? ::realpath(named.c_str(), nullptr) : nullptr;
    if (real) {
        out = real;
    } else {
        // A file that does not exist yet (or a link at the name that is not
        // followed): its folder resolved, its name as it is.
        char *folder = ::realpath(FolderOf(named).c_str(), nullptr);
        out = folder ? std::string(folder) + (std::string(folder) == "/" ? "" : "/") + FileNameOf(named) : named;
        std::free(folder);
    }
    std::free(real);
    return out;
}

std::string ArchiveReplace::WriteRefusal(const std::string &path) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return Reason();
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 0222) == 0) return std::strerror(EACCES);
    return "";
}

std::string ArchiveReplace::LengthRefusal(const std::string &what, const std::string &path) {
    if (path.size() <= kMaxPathLength) return "";
    return what + " path too long: " + std::to_string(path.size()) + " bytes (at most " +
           std::to_string(kMaxPathLength) + ")";
}

int ArchiveReplace::RemoveLeftovers(const std::string &finalPath) {
    const std::string folder = FolderOf(finalPath);
    const std::string expected = MarkerText(finalPath);
    const int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return 0;
    DIR *dir = ::fdopendir(::dup(parent));
    if (!dir) {
        ::close(parent);
        return 0;
    }
    std::vector<std::string> found; // the work folders' names, from their markers
    while (dirent *entry = ::readdir(dir)) {
        const std::string work = WorkNameOfMarker(entry->d_name);
        if (!work.empty()) found.push_back(work);
    }
    ::closedir(dir);
    int removed = 0;
    for (const std::string &name : found) {
        const std::string markerName = name + kMarkerSuffix;
        const int marker = ::openat(parent, markerName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (marker < 0) continue;
        char text[4200];
        const ssize_t n = ::read(marker, text, sizeof text);
        struct stat markerInfo;
        // Ours only when the marker is a plain file of this user naming this
        // target, and ended only when nobody holds its lock.
        const bool ours = n > 0 && std::string(text, size_t(n)) == expected && ::fstat(marker, &markerInfo) == 0 &&
                          S_ISREG(markerInfo.st_mode) && markerInfo.st_uid == ::geteuid();
        // Another run may have removed this marker while we waited for its
        // lock: what stands at the name now must be the file we locked.
        struct stat atName;
        if (ours && Vok::Platform::TakeLock(marker) &&
            ::fstatat(parent, markerName.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 &&
            atName.st_dev == markerInfo.st_dev && atName.st_ino == markerInfo.st_ino) {
            // The folder goes first: a kill between the two leaves the
            // marker, which proves the rest next time.
            struct stat info;
            const bool folderThere = ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
            if (!folderThere || (S_ISDIR(info.st_mode) && PruneAt(parent, name.c_str()))) {
                if (::unlinkat(parent, markerName.c_str(), 0) == 0) ++removed;
            }
        }
        ::close(marker);
    }
    ::close(parent);
    return removed;
}

bool ArchiveReplace::IsWorkFolder(const std::string &folder) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return IsMarker(path + kMarkerSuffix);
}

bool ArchiveReplace::IsMarker(const std::string &path) {
    const size_t suffix = sizeof kMarkerSuffix - 1;
    if (path.size() <= suffix || path.compare(path.size() - suffix, suffix, kMarkerSuffix) != 0) return false;
    const int marker = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (marker < 0) return false;
    char head[sizeof kMarkerHead - 1];
    struct stat info;
    const bool ours = ::fstat(marker, &info) == 0 && S_ISREG(info.st_mode) &&
                      Vok::Platform::ReadExact(marker, 0, head, sizeof head) &&
                      std::memcmp(head, kMarkerHead, sizeof head) == 0;
    ::close(marker);
    return ours;
}

bool ArchiveReplace::Begin(const std::string &target, Target kind, bool copyOld, uint32_t waitMs) {
    End();
    error_.clear();
    waitMs_ = waitMs;
    lockWriters_ = kind == Target::kArchive;
    final_ = RealTarget(target, kind == Target::kArchive);
    if (lockWriters_) {
        using Result = Vok::Platform::PathLock::Result;
        const Result locked = lock_.Acquire(final_.c_str(), waitMs);
        if (locked == Result::kTimedOut) {
            error_ = "\"" + target + "\" is being written by another run";
            return false;
        }
        if (locked == Result::kError) {
            error_ = "Unable to lock \"" + target + "\": " + Reason();
            return false;
        }
    }
    struct stat info;
    existed_ = ::stat(final_.c_str(), &info) == 0;
    // An archive the user made read-only stays as it is: the change would
    // open it for writing, which such a file refuses.
    if (lockWriters_ && existed_ && S_ISREG(info.st_mode)) {
        const std::string refusal = WriteRefusal(final_);
        if (!refusal.empty()) {
            error_ = "Unable to write \"" + target + "\": " + refusal;
            return false;
        }
    }
    RemoveLeftovers(final_);

    if (!MakeWorkFolder()) return false;
    if (copyOld && existed_ && !CopyTarget()) return false;
    return true;
}

bool ArchiveReplace::MakeWorkFolder() {
    // The marker appears whole (written unnamed, then linked in) and locked
    // before its folder is made: a kill at any step leaves nothing, or a
    // marker that proves what is there. Names are made below the folder held
    // open, so that no path grows with the folder's length.
    const std::string parent = FolderOf(final_);
    folder_ = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) {
        error_ = "Unable to write in \"" + parent + "\": " + Reason();
        return false;
    }
    const std::string text = MarkerText(final_);
    const std::string self = "/proc/self/fd/" + std::to_string(folder_);
    marker_ = ::open(self.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const bool unnamed = marker_ >= 0;
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string made;
    for (int attempt = 0; attempt < 100 && made.empty(); ++attempt) {
        std::string name = std::string(kWorkPrefix) + kWorkInfix;
        uint64_t bits = Vok::Platform::MonotonicMs() * 6364136223846793005ull + uint64_t(::getpid()) * 1442695040888963407ull +
                        uint64_t(attempt) * 0x9E3779B97F4A7C15ull + uint64_t(reinterpret_cast<uintptr_t>(&name));
        for (size_t i = 0; i < kSuffixLength; ++i) {
            name += kLetters[bits % (sizeof kLetters - 1)];
            bits /= sizeof kLetters - 1;
        }
        const std::string markerName = name + kMarkerSuffix;
        if (unnamed) {
            if (attempt == 0 && (!Vok::Platform::TakeLock(marker_) || !Vok::Platform::WriteAll(marker_, text.data(), text.size()))) break;
            const std::string handle = "/proc/self/fd/" + std::to_string(marker_);
            if (::linkat(AT_FDCWD, handle.c_str(), folder_, markerName.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                if (errno == EEXIST) continue;
                break;
            }
        } else {
            // The file system makes no unnamed files: the marker is made
            // under its name and written at once.
            marker_ = ::openat(folder_, markerName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (marker_ < 0) {
                if (errno == EEXIST) continue;
                break;
            }
            if (!Vok::Platform::TakeLock(marker_) || !Vok::Platform::WriteAll(marker_, text.data(), text.size())) {
                ::unlinkat(folder_, markerName.c_str(), 0);
                break;
            }
        }
        markerPath_ = parent + "/" + markerName;
        if (::mkdirat(folder_, name.c_str(), 0700) != 0) {
            const int error = errno;
            ::unlinkat(folder_, markerName.c_str(), 0);
            markerPath_.clear();
            if (!unnamed) {
                ::close(marker_);
                marker_ = -1;
            }
            errno = error;
            if (error == EEXIST) continue;
            break;
        }
        made = name;
    }
    if (made.empty()) {
        error_ = "Unable to write in \"" + parent + "\": " + Reason();
        return false;
    }
    workName_ = made;
    work_ = (parent == "/" ? "" : parent) + "/" + made;
    return true;
}

bool ArchiveReplace::CopyTarget() {
    const std::string copy = CopyPath();
    // The open never waits: a FIFO in the archive's place would block it.
    struct stat st;
    const int in = Vok::Platform::OpenWithoutWaiting(final_.c_str(), O_RDONLY, st);
    if (in < 0) {
        error_ = "Unable to read \"" + final_ + "\": " + Reason();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error_ = "Unable to read \"" + final_ + "\": not a regular file";
        ::close(in);
        return false;
    }
    const int out = ::openat(folder_, (workName_ + "/" + kCopyName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0 && CopyFile(in, out);
    if (!ok) error_ = "Unable to copy \"" + final_ + "\" to \"" + copy + "\": " + Reason();
    ::close(in);
    if (out >= 0 && ::close(out) != 0 && ok) {
        error_ = "Unable to copy \"" + final_ + "\" to \"" + copy + "\": " + Reason();
        ok = false;
    }
    return ok;
}

ArchiveReplace::Commit ArchiveReplace::Put(const std::string &built) {
    const int fd = ::open(built.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        error_ = "Unable to write \"" + built + "\": " + Reason();
        if (fd >= 0) ::close(fd);
        return Commit::kFailed;
    }
    struct stat old;
    if (::stat(final_.c_str(), &old) == 0) {
        // The new file takes the old one's permission bits and, where this
        // user may give it, its owner.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::fchown(fd, uid_t(-1), old.st_gid) != 0) {
            // Not permitted: the new file stays this user's.
        }
        if (::fchmod(fd, old.st_mode & 07777) != 0) {
            error_ = "Unable to replace \"" + final_ + "\": " + Reason();
            ::close(fd);
            return Commit::kFailed;
        }
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
    ::close(fd);
    // Without the writers' lock (a patch archive: the last one written
    // wins) the target is replaced whether or not it was there.
    if (existed_ || !lockWriters_) {
        if (std::rename(built.c_str(), final_.c_str()) != 0) {
            error_ = "Unable to replace \"" + final_ + "\": " + Reason();
            return Commit::kFailed;
        }
    } else if (!Vok::Platform::RenameNoReplace(built.c_str(), final_.c_str())) {
        if (errno == EEXIST) return Commit::kTargetAppeared;
        error_ = "Unable to write \"" + final_ + "\": " + Reason();
        return Commit::kFailed;
    }
    SyncFolder(FolderOf(final_));
    return Commit::kDone;
}

bool ArchiveReplace::TakeAppeared() {
    if (lockWriters_) {
        using Result = Vok::Platform::PathLock::Result;
        const Result locked = lock_.Acquire(final_.c_str(), waitMs_);
        if (locked != Result::kLocked) {
            error_ = locked == Result::kTimedOut ? "\"" + final_ + "\" is being written by another run"
                                                 : "Unable to lock \"" + final_ + "\": " + Reason();
            return false;
        }
    }
    existed_ = true;
    return CopyTarget();
}

void ArchiveReplace::End() {
    // The folder goes before its marker (see RemoveLeftovers).
    if (!work_.empty() && folder_ >= 0) PruneAt(folder_, workName_.c_str());
    work_.clear();
    workName_.clear();
    if (!markerPath_.empty() && folder_ >= 0) ::unlinkat(folder_, FileNameOf(markerPath_).c_str(), 0);
    markerPath_.clear();
    if (marker_ >= 0) ::close(marker_);
    marker_ = -1;
    if (folder_ >= 0) ::close(folder_);
    folder_ = -1;
    lock_.Release();
}
