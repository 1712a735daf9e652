/*
 * Loops pread, pwrite, write and copy_file_range until the whole count is moved, retrying EINTR
 * and carrying on after short transfers. Reads stop early only at end of file. A write that moves
 * zero bytes counts as a failure. OpenWithoutWaiting adds O_NONBLOCK only for the open itself.
 */
#include "vokbase/platform/Descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vok::Platform {

int64_t ReadAt(int fd, uint64_t offset, void *data, size_t count) {
    auto *out = static_cast<uint8_t *>(data);
    size_t done = 0;
    while (done < count) {
        // The offset moves with done: for count 100, if the first pread gives 60, the next reads
        // 40 bytes at offset + 60.
        const ssize_t n = ::pread(fd, out + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // Zero bytes means end of file: the bytes got so far are returned, and ReadExact then sees
        // a short count and fails.
        if (n == 0)
            break;
        done += size_t(n);
    }
    return int64_t(done);
}

bool ReadExact(int fd, uint64_t offset, void *data, size_t count) {
    return ReadAt(fd, offset, data, count) == int64_t(count);
}

bool WriteAt(int fd, uint64_t offset, const void *data, size_t count) {
    const auto *in = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(fd, in + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

CopyResult CopyRangeAt(int in, uint64_t inOffset, int out, uint64_t outOffset, size_t count) {
    off64_t from = off64_t(inOffset), to = off64_t(outOffset);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::copy_file_range(in, &from, out, &to, count - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Only before any byte is copied, so kUnsupported always means nothing was written; the
        // same errno after a partial copy gives kFailed.
        if (n < 0 && done == 0 &&
            (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF))
            return CopyResult::kUnsupported;
        if (n < 0)
            return CopyResult::kFailed;
        // The source ended before count bytes; EIO is set so the caller still has an errno.
        if (n == 0) {
            errno = EIO;
            return CopyResult::kFailed;
        }
        done += size_t(n);
    }
    return CopyResult::kDone;
}

bool WriteAll(int fd, const void *data, size_t count) {
    const auto *in = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, in + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

int OpenWithoutWaiting(const char *path, int flags, struct stat &st, unsigned mode) {
    const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode_t(mode));
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0) {
        // errno is saved because close may overwrite it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    // O_NONBLOCK is cleared unless the caller asked for it, so later reads and writes block as
    // usual.
    if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace Vok::Platform
