#include "net/LocalFiles.h"

#include "vokbase/platform/Descriptor.h"
#include "vokbase/platform/FileReplace.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Net {

namespace {

// A file the client may read or write in its folders.
bool UsableFile(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

} // namespace

int OpenOwnFile(const std::string &path, int flags) {
    // Non-blocking: a FIFO put in a file's place never stalls the open.
    struct stat st{};
    const int fd = Vok::Platform::OpenWithoutWaiting(path.c_str(), flags | O_NOFOLLOW | O_NOCTTY, st);
    if (fd < 0) return -1;
    if (!UsableFile(st)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int OpenOrMakeOwnFile(const std::string &path, int flags) {
    const int fd = OpenOwnFile(path, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    return ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

int64_t OwnFileSize(const std::string &path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !UsableFile(st)) return -1;
    return int64_t(st.st_size);
}

bool SyncOwnFile(const std::string &path, uint64_t device, uint64_t inode) {
    const int fd = OpenOwnFile(path, O_RDONLY);
    if (fd < 0)
        return false;
    struct stat st{};
    const bool synced = ::fstat(fd, &st) == 0 && uint64_t(st.st_dev) == device && uint64_t(st.st_ino) == inode &&
                        ::fdatasync(fd) == 0;
    ::close(fd);
    return synced;
}

void SyncOwnFiles(const std::vector<OwnFileId> &files, std::vector<bool> &synced) {
    synced.assign(files.size(), false);
    // In groups of a bounded number of descriptors: the writes of a group
    // are started together, then each file's wait finds most of its data
    // written already.
    constexpr size_t kGroup = 64;
    for (size_t first = 0; first < files.size(); first += kGroup) {
        const size_t end = std::min(files.size(), first + kGroup);
        std::vector<int> fds(end - first, -1);
        for (size_t i = first; i < end; ++i) {
            const int fd = OpenOwnFile(files[i].path, O_RDONLY);
            struct stat st{};
            if (fd < 0) continue;
            if (::fstat(fd, &st) != 0 || uint64_t(st.st_dev) != files[i].device ||
                uint64_t(st.st_ino) != files[i].inode) {
                ::close(fd);
                continue;
            }
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            fds[i - first] = fd;
        }
        for (size_t i = first; i < end; ++i) {
            const int fd = fds[i - first];
            if (fd < 0) continue;
            synced[i] = ::fdatasync(fd) == 0;
            ::close(fd);
        }
    }
}

bool FileSystemSync::Open(const std::string &folder) {
    Close();
    struct stat st{};
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0 && ::fstat(fd_, &st) != 0) Close();
    device_ = fd_ >= 0 ? uint64_t(st.st_dev) : 0;
    return fd_ >= 0;
}

void FileSystemSync::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    device_ = 0;
}

bool ForeignFile(const std::string &path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && !UsableFile(st);
}

bool ReadRegularFile(const std::string &path, size_t limit, std::string &out) {
    out.clear();
    const int fd = OpenOwnFile(path, O_RDONLY);
    if (fd < 0) return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) > limit) {
        ::close(fd);
        return false;
    }
    out.resize(size_t(st.st_size));
    // A read that fails is a failure, not a shorter file.
    const int64_t got = Vok::Platform::ReadAt(fd, 0, out.data(), out.size());
    ::close(fd);
    if (got < 0) return false;
    out.resize(size_t(got));
    return true;
}

bool ReplaceFile(const std::string &path, const std::string &bytes) {
    // Written without a name beside the target and moved over it in one
    // step: nothing that already lies beside it (a link, another file) is
    // written through or removed, and a kill leaves the old file or the new
    // one (the one copy it can leave is claimed for the next start).
    Vok::Platform::FileReplacement replacement;
    return replacement.Begin(path, 0600) &&
           Vok::Platform::WriteAll(replacement.Descriptor(), bytes.data(), bytes.size()) && replacement.Commit();
}

bool TargetFile::Open(const char *path, int64_t offset) {
    Close();
    if (!path || offset < 0)
        return false;
    fd_ = offset == 0 ? OpenOrMakeOwnFile(path, O_WRONLY | O_APPEND) : OpenOwnFile(path, O_WRONLY | O_APPEND);
    if (fd_ < 0)
        return false;
    struct stat st{};
    if (::fstat(fd_, &st) != 0 || (offset != 0 && st.st_size != offset) ||
        (offset == 0 && st.st_size != 0 && ::ftruncate(fd_, 0) != 0)) {
        Close();
        return false;
    }
    return true;
}

bool TargetFile::Write(const void *data, int length) {
    if (length <= 0)
        return true;
    return fd_ >= 0 && Vok::Platform::WriteAll(fd_, data, size_t(length));
}

bool TargetFile::Close() {
    if (fd_ < 0)
        return true;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
}

std::string WithoutControls(const char *text, size_t length, bool keepLineEnds) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= 0x20 && c != 0x7F) || (keepLineEnds && (c == '\r' || c == '\n'))) out += char(c);
    }
    return out;
}

} // namespace Net
