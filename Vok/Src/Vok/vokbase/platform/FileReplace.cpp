// Whole-file replacement through an unnamed file, and the claims that make
// the one file a killed replacement can leave provably its own.
#include "vokbase/platform/FileReplace.h"

#include "vokbase/platform/Descriptor.h"
#include "vokbase/platform/FileLock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Vok::Platform {

namespace {

constexpr const char kClaimMagic[] = "vok file replacement\n";
constexpr const char kClaimSuffix[] = ".claim";
constexpr const char kPartialSuffix[] = ".partial";
constexpr size_t kTokenLength = 16;

std::mutex g_folderLock;
std::string g_claimFolder;

} // namespace

std::string FreshToken() {
    unsigned char bytes[kTokenLength / 2];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    if (got < sizeof bytes) {
        // No random source: the clock and the address of a local still make
        // a name nobody else picks by chance (and every create is exclusive).
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long long mix = (unsigned long long)(now.tv_nsec) ^ ((unsigned long long)(now.tv_sec) << 30) ^
                                 (unsigned long long)(uintptr_t(&now)) ^ (unsigned long long)(::getpid());
        for (unsigned char &b : bytes) {
            b = static_cast<unsigned char>(mix);
            mix = (mix >> 8) | (mix << 56);
        }
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

namespace {

std::string FolderOf(const std::string &path) {
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

std::string LeafOf(const std::string &path) {
    const size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool EndsWith(const std::string &text, const char *suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Whether the leaf is a fresh name this layer gives: "<name>.<16 hex>.partial".
bool IsFreshName(const std::string &leaf) {
    const size_t suffix = std::strlen(kPartialSuffix);
    if (leaf.size() < kTokenLength + suffix + 2 || !EndsWith(leaf, kPartialSuffix)) return false;
    const size_t start = leaf.size() - suffix - kTokenLength;
    if (leaf[start - 1] != '.') return false;
    for (size_t i = start; i < start + kTokenLength; ++i)
        if (!std::strchr("0123456789abcdef", leaf[i])) return false;
    return true;
}

void SyncFolder(const std::string &folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Reads a small file through its descriptor (a claim is far below the cap).
bool ReadSmall(int fd, std::string &text) {
    char buffer[8192];
    const int64_t got = ReadAt(fd, 0, buffer, sizeof buffer);
    if (got < 0) return false;
    text.assign(buffer, size_t(got));
    return true;
}

// Whether text is a claim cut short while it was written: empty (killed
// between the create and the one write), or its first line whole and the
// rest not.
bool CutShortClaim(const std::string &text) {
    const size_t n = std::strlen(kClaimMagic);
    return text.empty() || text.compare(0, n, kClaimMagic) == 0;
}

bool IsHexToken(const std::string &text, size_t at) {
    if (text.size() < at + kTokenLength) return false;
    for (size_t i = at; i < at + kTokenLength; ++i)
        if (!std::strchr("0123456789abcdef", text[i])) return false;
    return true;
}

// Whether a name is one this layer gives a claim: "<16 hex>.claim" in a
// claim folder, "<fresh name>.claim" beside the file.
bool IsClaimName(const std::string &name) {
    const size_t suffix = std::strlen(kClaimSuffix);
    if (name.size() <= suffix || !EndsWith(name, kClaimSuffix)) return false;
    const std::string stem = name.substr(0, name.size() - suffix);
    return (stem.size() == kTokenLength && IsHexToken(stem, 0)) || IsFreshName(stem);
}

} // namespace

void SetReplaceClaimFolder(const std::string &folder) {
    std::lock_guard<std::mutex> hold(g_folderLock);
    g_claimFolder = folder;
    while (g_claimFolder.size() > 1 && g_claimFolder.back() == '/') g_claimFolder.pop_back();
}

std::string ReplaceClaimFolder() {
    std::lock_guard<std::mutex> hold(g_folderLock);
    return g_claimFolder;
}

std::string ReplaceClaimText(const std::string &path, unsigned long long device, unsigned long long inode) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "device %llu\ninode %llu\nlength %zu\n", device, inode, path.size());
    return std::string(kClaimMagic) + numbers + path + "\n";
}

bool ParseReplaceClaim(const std::string &text, std::string &path, unsigned long long &device,
                       unsigned long long &inode) {
    const size_t magic = std::strlen(kClaimMagic);
    if (text.compare(0, magic, kClaimMagic) != 0) return false;
    size_t at = magic;
    unsigned long long values[3] = {0, 0, 0};
    const char *keys[3] = {"device ", "inode ", "length "};
    for (int i = 0; i < 3; ++i) {
        const size_t key = std::strlen(keys[i]);
        const size_t end = text.find('\n', at);
        if (end == std::string::npos || text.compare(at, key, keys[i]) != 0) return false;
        const std::string digits = text.substr(at + key, end - at - key);
        // Plain decimal digits, as the writer gives them (no sign, no
        // leading zero).
        if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos ||
            (digits.size() > 1 && digits[0] == '0'))
            return false;
        errno = 0;
        values[i] = std::strtoull(digits.c_str(), nullptr, 10);
        if (errno == ERANGE) return false;
        at = end + 1;
    }
    const unsigned long long length = values[2];
    if (length == 0 || length > text.size() || text.size() - at != length + 1 || text.back() != '\n') return false;
    path = text.substr(at, size_t(length));
    if (path[0] != '/' || path.find('\0') != std::string::npos) return false;
    device = values[0];
    inode = values[1];
    return true;
}

// ---------------------------------------------------------------------------

FileReplacement::~FileReplacement() { Abandon(); }

std::string FileReplacement::Handle() const { return "/proc/self/fd/" + std::to_string(fd_); }

bool FileReplacement::Begin(const std::string &target, unsigned mode) {
    Abandon();
    if (target.empty() || target.back() == '/') {
        errno = EINVAL;
        return false;
    }
    // The claim names an absolute path: a relative target is taken from the
    // working folder as it is now.
    target_ = target;
    if (target_[0] != '/') {
        char here[4096];
        if (!::getcwd(here, sizeof here)) return false;
        target_ = std::string(here) + "/" + target_;
    }
    folder_ = FolderOf(target_);
    if (!forceNamed_) {
        fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode_t(mode));
        if (fd_ >= 0) return true;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    }
    // A file system without unnamed files: a fresh name, claimed before the
    // file is made there.
    struct stat where {};
    if (::stat(folder_.c_str(), &where) != 0) return false;
    if (!ClaimFreshName((unsigned long long)(where.st_dev), 0)) return false;
    fd_ = ::open(named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
    struct stat made {};
    if (fd_ < 0 || ::fstat(fd_, &made) != 0 ||
        !WriteClaim((unsigned long long)(made.st_dev), (unsigned long long)(made.st_ino))) {
        const int error = errno;
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
            ::unlink(named_.c_str());
        }
        named_.clear();
        DropClaim();
        errno = error;
        return false;
    }
    return true;
}

bool FileReplacement::ClaimFreshName(unsigned long long device, unsigned long long inode) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        named_ = target_ + "." + FreshToken() + kPartialSuffix;
        if (WriteClaim(device, inode)) return true;
        const int error = errno;
        named_.clear();
        // Another claim took the name, or a settler removed this one before
        // it was locked: a fresh name again.
        if (error != EEXIST && error != EAGAIN) {
            errno = error;
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

bool FileReplacement::WriteClaim(unsigned long long device, unsigned long long inode) {
    const std::string text = ReplaceClaimText(named_, device, inode);
    if (claimFd_ >= 0) {
        // The claim is rewritten in place (its text only grows: the inode
        // was 0); it stays locked throughout.
        return WriteAt(claimFd_, 0, text.data(), text.size()) && ::fsync(claimFd_) == 0;
    }
    // In the claim folder when it takes the claim (a read-only or full one
    // does not stop the save), else beside the file.
    const std::string folder = ReplaceClaimFolder();
    std::string claim;
    int fd = -1;
    if (!folder.empty()) {
        struct stat st {};
        if ((::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) && ::lstat(folder.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode)) {
            const std::string leaf = LeafOf(named_);
            claim = folder + "/" +
                    leaf.substr(leaf.size() - std::strlen(kPartialSuffix) - kTokenLength, kTokenLength) + kClaimSuffix;
            fd = ::open(claim.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST) return false;
        }
    }
    if (fd < 0) {
        claim = named_ + kClaimSuffix;
        fd = ::open(claim.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) return false;
    // Locked before its text is written: a settler that finds it unlocked
    // and empty may remove it, and the check below then sees that.
    int error = 0;
    if (!TakeLock(fd) || !WriteAll(fd, text.data(), text.size()) || ::fsync(fd) != 0) error = errno ? errno : EIO;
    struct stat held {}, now {};
    const bool atItsName = ::fstat(fd, &held) == 0 && ::lstat(claim.c_str(), &now) == 0 &&
                           held.st_ino == now.st_ino && held.st_dev == now.st_dev;
    if (error || !atItsName) {
        if (atItsName) ::unlink(claim.c_str());
        ::close(fd);
        errno = error ? error : EAGAIN;
        return false;
    }
    claimFd_ = fd;
    claim_ = claim;
    return true;
}

void FileReplacement::DropClaim() {
    if (claimFd_ < 0) return;
    ::unlink(claim_.c_str());
    ::close(claimFd_);
    claimFd_ = -1;
    claim_.clear();
}

bool FileReplacement::Commit() {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    auto fail = [this]() {
        const int error = errno;
        Abandon();
        errno = error;
        return false;
    };
    if (::fsync(fd_) != 0) return fail();
    if (named_.empty()) {
        const std::string handle = Handle();
        // A free target takes the file at once: no window at all.
        if (::linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            ::close(fd_);
            fd_ = -1;
            SyncFolder(folder_);
            return true;
        }
        if (errno != EEXIST) return fail();
        struct stat made {};
        if (::fstat(fd_, &made) != 0) return fail();
        for (int attempt = 0; attempt < 4 && named_.empty(); ++attempt) {
            if (!ClaimFreshName((unsigned long long)(made.st_dev), (unsigned long long)(made.st_ino))) return fail();
            if (::linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, named_.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
            const int error = errno;
            named_.clear();
            DropClaim();
            if (error != EEXIST) {
                errno = error;
                return fail();
            }
        }
        if (named_.empty()) return fail();
    }
    if (::rename(named_.c_str(), target_.c_str()) != 0) return fail();
    named_.clear();
    ::close(fd_);
    fd_ = -1;
    SyncFolder(folder_);
    DropClaim();
    return true;
}

void FileReplacement::Abandon() {
    if (!named_.empty()) {
        // Only while the name is still this file.
        struct stat mine {}, there {};
        if (fd_ >= 0 && ::fstat(fd_, &mine) == 0 && ::lstat(named_.c_str(), &there) == 0 &&
            mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
            ::unlink(named_.c_str());
        named_.clear();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    DropClaim();
}

// ---------------------------------------------------------------------------

int SettleReplaceClaims(const std::string &folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return 0;
    std::vector<std::string> claims;
    DIR *d = ::fdopendir(dir);
    if (!d) {
        ::close(dir);
        return 0;
    }
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (IsClaimName(name)) claims.push_back(name);
    }
    int removed = 0;
    for (const std::string &name : claims) {
        const int fd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {}, now {};
        // A claim in use is locked by its replacement; one whose name was
        // given to another file meanwhile is not this one.
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || !TakeLock(fd) ||
            ::fstatat(::dirfd(d), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != held.st_ino ||
            now.st_dev != held.st_dev) {
            ::close(fd);
            continue;
        }
        std::string text, path;
        unsigned long long device = 0, inode = 0;
        if (!ReadSmall(fd, text)) {
            ::close(fd);
            continue;
        }
        if (ParseReplaceClaim(text, path, device, inode)) {
            struct stat file {};
            // The file it names, only while it is that very file: a regular
            // file with no other name, under a fresh name of ours. With
            // inode 0 the file was about to be made: only an empty one.
            if (IsFreshName(LeafOf(path)) && ::lstat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
                file.st_nlink == 1 && (unsigned long long)(file.st_dev) == device &&
                (inode != 0 ? (unsigned long long)(file.st_ino) == inode : file.st_size == 0) &&
                ::unlink(path.c_str()) == 0)
                ++removed;
            ::unlinkat(::dirfd(d), name.c_str(), 0);
        } else if (CutShortClaim(text)) {
            // Cut short while it was written: nothing was named yet.
            ::unlinkat(::dirfd(d), name.c_str(), 0);
        }
        ::close(fd);
    }
    ::closedir(d);
    return removed;
}

} // namespace Vok::Platform
