#include "bexlin/ArchiveReplace.h"

#include "vokbase/File.h"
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

// A work folder ".<stem>-work-XXXXXX" has its marker beside it, the same
// name with this suffix.
const char kMarkerSuffix[] = ".mark";
constexpr size_t kSuffixLength = 6;
const char kMarkerHead[] = "bexlin work folder\n";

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

std::string ArchiveReplace::FinalName() const { return FileNameOf(final_); }

std::string ArchiveReplace::Stem(const std::string &target) {
    std::string stem = FileNameOf(target);
    const size_t dot = stem.find_last_of('.');
    if (dot != std::string::npos && dot != 0) stem.erase(dot);
    for (char &c : stem)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return stem;
}

std::string ArchiveReplace::RealTarget(const std::string &target) {
    // Through a symbolic link its target is replaced, and the link stays.
    char *real = ::realpath(target.c_str(), nullptr);
    std::string out;
    if (real) {
        out = real;
    } else {
        char *folder = ::realpath(FolderOf(target).c_str(), nullptr);
        out = folder ? std::string(folder) + "/" + FileNameOf(target) : target;
        std::free(folder);
    }
    std::free(real);
    return out;
}

int ArchiveReplace::RemoveLeftovers(const std::string &finalPath, const std::string &stem) {
    const std::string folder = FolderOf(finalPath);
    const std::string prefix = "." + stem + "-work-";
    const std::string expected = MarkerText(finalPath);
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    std::vector<std::string> found; // the work folders' names, from their markers
    while (dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const size_t length = prefix.size() + kSuffixLength;
        if (name.size() == length + sizeof kMarkerSuffix - 1 && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(length, std::string::npos, kMarkerSuffix) == 0)
            found.push_back(name.substr(0, length));
    }
    ::closedir(dir);
    int removed = 0;
    for (const std::string &name : found) {
        const std::string path = folder + "/" + name;
        const std::string markerPath = path + kMarkerSuffix;
        const int marker = ::open(markerPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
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
        if (ours && Vok::Platform::TakeLock(marker) && ::lstat(markerPath.c_str(), &atName) == 0 &&
            atName.st_dev == markerInfo.st_dev && atName.st_ino == markerInfo.st_ino) {
            // The folder goes first: a kill between the two leaves the
            // marker, which proves the rest next time.
            struct stat info;
            const bool folderThere = ::lstat(path.c_str(), &info) == 0;
            if (!folderThere || (S_ISDIR(info.st_mode) && Vok::File::Prune(path.c_str()))) {
                if (::unlink(markerPath.c_str()) == 0) ++removed;
            }
        }
        ::close(marker);
    }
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

bool ArchiveReplace::Begin(const std::string &target, const std::string &stem, bool lockWriters, bool copyOld,
                           uint32_t waitMs) {
    End();
    error_.clear();
    stem_ = stem;
    waitMs_ = waitMs;
    lockWriters_ = lockWriters;
    final_ = RealTarget(target);
    if (lockWriters) {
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
    RemoveLeftovers(final_, stem_);

    if (!MakeWorkFolder()) return false;
    if (copyOld && existed_ && !CopyTarget()) return false;
    return true;
}

bool ArchiveReplace::MakeWorkFolder() {
    // The marker appears whole (written unnamed, then linked in) and locked
    // before its folder is made: a kill at any step leaves nothing, or a
    // marker that proves what is there.
    const std::string parent = FolderOf(final_);
    const std::string text = MarkerText(final_);
    marker_ = ::open(parent.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const bool unnamed = marker_ >= 0;
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100 && work_.empty(); ++attempt) {
        std::string name = parent + "/." + stem_ + "-work-";
        uint64_t bits = Vok::Platform::MonotonicMs() * 6364136223846793005ull + uint64_t(::getpid()) * 1442695040888963407ull +
                        uint64_t(attempt) * 0x9E3779B97F4A7C15ull + uint64_t(reinterpret_cast<uintptr_t>(&name));
        for (size_t i = 0; i < kSuffixLength; ++i) {
            name += kLetters[bits % (sizeof kLetters - 1)];
            bits /= sizeof kLetters - 1;
        }
        const std::string markerPath = name + kMarkerSuffix;
        if (unnamed) {
            if (attempt == 0 && (!Vok::Platform::TakeLock(marker_) || !Vok::Platform::WriteAll(marker_, text.data(), text.size()))) break;
            const std::string self = "/proc/self/fd/" + std::to_string(marker_);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, markerPath.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                if (errno == EEXIST) continue;
                break;
            }
        } else {
            // The file system makes no unnamed files: the marker is made
            // under its name and written at once.
            marker_ = ::open(markerPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (marker_ < 0) {
                if (errno == EEXIST) continue;
                break;
            }
            if (!Vok::Platform::TakeLock(marker_) || !Vok::Platform::WriteAll(marker_, text.data(), text.size())) {
                ::unlink(markerPath.c_str());
                break;
            }
        }
        markerPath_ = markerPath;
        if (::mkdir(name.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                ::unlink(markerPath.c_str());
                markerPath_.clear();
                if (!unnamed) {
                    ::close(marker_);
                    marker_ = -1;
                }
                continue;
            }
            break;
        }
        work_ = name;
    }
    if (work_.empty()) {
        error_ = "Unable to write in \"" + parent + "\": " + Reason();
        return false;
    }
    return true;
}

bool ArchiveReplace::CopyTarget() {
    const std::string copy = WorkPath(FileNameOf(final_));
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
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
    if (!work_.empty()) Vok::File::Prune(work_.c_str());
    work_.clear();
    if (!markerPath_.empty()) ::unlink(markerPath_.c_str());
    markerPath_.clear();
    if (marker_ >= 0) ::close(marker_);
    marker_ = -1;
    lock_.Release();
}
