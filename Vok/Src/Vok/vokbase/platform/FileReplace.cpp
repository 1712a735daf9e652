// Whole-file replacement through an unnamed file, and the claims that make
// the one file a killed replacement can leave provably its own.
#include "vokbase/platform/FileReplace.h"

#include "vokbase/platform/Descriptor.h"
#include "vokbase/platform/FileLock.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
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

// The folders (device, inode) whose claims this process has settled, and
// how many it read for that.
std::mutex g_settledLock;
std::set<std::pair<unsigned long long, unsigned long long>> g_settled;
unsigned long g_settledCount = 0;

int SettleClaimsIn(int dir);

// Settles the claims in the folder of a file about to be replaced, the
// first time this process replaces a file there: a claim that lies beside
// its file (bexlin's files, a program's outputs outside its claim folder)
// is otherwise settled by nobody. The folder is read once, however many
// files go into it; it is opened as the write reaches it (links on the way
// followed), and every claim there proves itself against the folder's own
// identity.
void SettleFolderOnce(const std::string &folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    {
        std::lock_guard<std::mutex> hold(g_settledLock);
        if (!g_settled.insert({(unsigned long long)(st.st_dev), (unsigned long long)(st.st_ino)}).second) return;
        ++g_settledCount;
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) SettleClaimsIn(dir);
}

} // namespace

unsigned long ReplaceFoldersSettled() {
    std::lock_guard<std::mutex> hold(g_settledLock);
    return g_settledCount;
}

void ForgetSettledFolders() {
    std::lock_guard<std::mutex> hold(g_settledLock);
    g_settled.clear();
}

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

std::string ReplaceClaimText(const std::string &path, unsigned long long device, unsigned long long inode,
                             const FolderIdentity &home) {
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "home %llu %llu\ndevice %llu\ninode %llu\nlength %zu\n", home.device,
                  home.inode, device, inode, path.size());
    return std::string(kClaimMagic) + numbers + path + "\n";
}

namespace {

// Plain decimal digits, as the writer gives them (no sign, no leading zero).
bool ParseNumber(const std::string &digits, unsigned long long &value) {
    if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0'))
        return false;
    errno = 0;
    value = std::strtoull(digits.c_str(), nullptr, 10);
    return errno != ERANGE;
}

// Whether path is a place below a folder: parts joined by single '/', none
// empty, "." or "..", no NUL.
bool IsBelow(const std::string &path) {
    if (path.empty() || path.front() == '/' || path.back() == '/' || path.find('\0') != std::string::npos)
        return false;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

} // namespace

bool ParseReplaceClaim(const std::string &text, std::string &path, unsigned long long &device,
                       unsigned long long &inode, FolderIdentity &home) {
    const size_t magic = std::strlen(kClaimMagic);
    if (text.compare(0, magic, kClaimMagic) != 0) return false;
    size_t at = magic;
    // "home <device> <inode>", then one number per line.
    const char *keys[4] = {"home ", "device ", "inode ", "length "};
    unsigned long long values[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const size_t key = std::strlen(keys[i]);
        const size_t end = text.find('\n', at);
        if (end == std::string::npos || text.compare(at, key, keys[i]) != 0) return false;
        const std::string digits = text.substr(at + key, end - at - key);
        if (i == 0) {
            const size_t space = digits.find(' ');
            if (space == std::string::npos || !ParseNumber(digits.substr(0, space), values[0]) ||
                !ParseNumber(digits.substr(space + 1), values[1]))
                return false;
        } else if (!ParseNumber(digits, values[i + 1])) {
            return false;
        }
        at = end + 1;
    }
    const unsigned long long length = values[4];
    if (length == 0 || length > text.size() || text.size() - at != length + 1 || text.back() != '\n') return false;
    path = text.substr(at, size_t(length));
    if (!IsBelow(path)) return false;
    home.device = values[0];
    home.inode = values[1];
    device = values[2];
    inode = values[3];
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
    // Only a regular file (or nothing) is replaced: a device, a FIFO, a
    // folder or a socket at the name is never swapped for a file (as root,
    // "/dev/null" would be), nor is a link to one of those.
    struct stat there {};
    if (::lstat(target_.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
        struct stat to {};
        if (!S_ISLNK(there.st_mode) || (::stat(target_.c_str(), &to) == 0 && !S_ISREG(to.st_mode))) {
            errno = S_ISDIR(there.st_mode) ? EISDIR : EINVAL;
            return false;
        }
    }
    SettleFolderOnce(folder_);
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

namespace {

// The identity of the folder a path lies in (0 0 when it cannot be read).
FolderIdentity IdentityOfFolder(const std::string &folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderIdentity();
    return FolderIdentity{(unsigned long long)(st.st_dev), (unsigned long long)(st.st_ino)};
}

// A new claim at path, whole and locked from the moment it has its name:
// written without a name in its folder, locked, then linked there (an
// existing name is never taken). Where the folder has no unnamed files, it
// is created exclusively, locked before its text is written (a kill can
// then leave it cut short: a claim that names nothing and is left alone).
// The locked descriptor, or -1 with errno.
int NewClaimFile(const std::string &folder, const std::string &path, const std::string &text, bool flush) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const bool unnamed = fd >= 0;
    if (!unnamed) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
    }
    int error = 0;
    if (!TakeLock(fd) || !WriteAll(fd, text.data(), text.size()) || (flush && ::fsync(fd) != 0))
        error = errno ? errno : EIO;
    if (!error && unnamed) {
        const std::string handle = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) error = errno;
    }
    if (!error) return fd;
    if (!unnamed) {
        // Only while the name is still this file.
        struct stat held {}, now {};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
            held.st_dev == now.st_dev)
            ::unlink(path.c_str());
    }
    ::close(fd);
    errno = error;
    return -1;
}

} // namespace

bool FileReplacement::WriteClaim(unsigned long long device, unsigned long long inode) {
    if (claimFd_ >= 0) {
        // The claim is rewritten in place (its text only grows: the inode
        // was 0); it stays locked throughout.
        const std::string text = ReplaceClaimText(claimNames_, device, inode, claimHome_);
        return WriteAt(claimFd_, 0, text.data(), text.size()) && (!flush_ || ::fsync(claimFd_) == 0);
    }
    // In the claim folder when the file lies below it and the folder takes
    // the claim (a read-only or full one does not stop the save), else
    // beside the file. A claim names its file by the place below its own
    // folder, and that folder by its identity: a copy of the folder, or a
    // claim brought from elsewhere, names nothing there.
    const std::string folder = ReplaceClaimFolder();
    const std::string leaf = LeafOf(named_);
    // The place below the claim folder, as the disk has it (however the
    // target was spelled: "." and ".." parts, links on the way).
    std::string below;
    if (!folder.empty()) {
        struct stat st {};
        if ((::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) && ::lstat(folder.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode)) {
            char *realClaims = ::realpath(folder.c_str(), nullptr);
            char *realFolder = ::realpath(folder_.c_str(), nullptr);
            if (realClaims && realFolder) {
                const std::string c = realClaims, f = realFolder;
                if (f == c)
                    below = leaf;
                else if (c != "/" && f.size() > c.size() + 1 && f.compare(0, c.size(), c) == 0 && f[c.size()] == '/')
                    below = f.substr(c.size() + 1) + "/" + leaf;
            }
            std::free(realClaims);
            std::free(realFolder);
        }
    }
    if (!below.empty()) {
        const std::string claim =
            folder + "/" + leaf.substr(leaf.size() - std::strlen(kPartialSuffix) - kTokenLength, kTokenLength) +
            kClaimSuffix;
        const FolderIdentity home = IdentityOfFolder(folder);
        const int fd = home.inode ? NewClaimFile(folder, claim, ReplaceClaimText(below, device, inode, home), flush_) : -1;
        if (fd >= 0) {
            claimFd_ = fd;
            claim_ = claim;
            claimNames_ = below;
            claimHome_ = home;
            return true;
        }
        if (errno == EEXIST) return false;
    }
    const FolderIdentity home = IdentityOfFolder(folder_);
    if (!home.inode) return false;
    const std::string claim = named_ + kClaimSuffix;
    const int fd = NewClaimFile(folder_, claim, ReplaceClaimText(leaf, device, inode, home), flush_);
    if (fd < 0) return false;
    claimFd_ = fd;
    claim_ = claim;
    claimNames_ = leaf;
    claimHome_ = home;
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
    if (flush_ && ::fsync(fd_) != 0) return fail();
    if (!flush_) {
        // Unflushed, a write error that a file system tells only at a close
        // (a network one) is still heard before the file takes its name.
        const int copy = ::dup(fd_);
        if (copy < 0 || ::close(copy) != 0) return fail();
    }
    if (named_.empty()) {
        const std::string handle = Handle();
        // A free target takes the file at once: no window at all.
        if (::linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            ::close(fd_);
            fd_ = -1;
            if (flush_) SyncFolder(folder_);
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
    if (flush_) SyncFolder(folder_);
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
    return SettleClaimsIn(dir);
}

namespace {

// Settles the claims in the open folder dir (taken over and closed).
int SettleClaimsIn(int dir) {
    struct stat self {};
    if (::fstat(dir, &self) != 0) {
        ::close(dir);
        return 0;
    }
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
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_size > 8192 || !TakeLock(fd) ||
            ::fstatat(::dirfd(d), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != held.st_ino ||
            now.st_dev != held.st_dev) {
            ::close(fd);
            continue;
        }
        std::string text, path;
        unsigned long long device = 0, inode = 0;
        FolderIdentity home;
        // Only a whole claim is acted on: a file that is empty or merely
        // begins like one (a user's, or a claim cut short where the folder
        // has no unnamed files, which named nothing) stays as it is.
        if (!ReadSmall(fd, text) || !ParseReplaceClaim(text, path, device, inode, home)) {
            ::close(fd);
            continue;
        }
        // A claim of this very folder, naming a file by its identity: only
        // then is the file it names removed, while the place below the
        // folder (no link followed on the way) is still that very file, a
        // regular file with no other name under a fresh name of ours. A
        // claim of another folder (a copy of the root, one brought from
        // elsewhere) or without an identity (inode 0: the file was about to
        // be made) goes alone.
        if (home.device == (unsigned long long)(self.st_dev) && home.inode == (unsigned long long)(self.st_ino) &&
            inode != 0 && IsFreshName(LeafOf(path))) {
            int parent = ::dup(::dirfd(d));
            size_t at = 0;
            for (size_t cut; parent >= 0 && (cut = path.find('/', at)) != std::string::npos; at = cut + 1) {
                const int next = ::openat(parent, path.substr(at, cut - at).c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                ::close(parent);
                parent = next;
            }
            struct stat file {};
            const std::string leaf = path.substr(at);
            if (parent >= 0 && ::fstatat(parent, leaf.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(file.st_mode) && file.st_nlink == 1 && (unsigned long long)(file.st_dev) == device &&
                (unsigned long long)(file.st_ino) == inode && ::unlinkat(parent, leaf.c_str(), 0) == 0)
                ++removed;
            if (parent >= 0) ::close(parent);
        }
        ::unlinkat(::dirfd(d), name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(d);
    return removed;
}

} // namespace

} // namespace Vok::Platform
