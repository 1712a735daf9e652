/*
 * PathLock keeps one descriptor to the locked file, and closing it drops the flock. Acquire opens
 * the path, retries TakeLock every 25 ms until the deadline, then checks that the locked inode is
 * still the one at the path. If not, it starts over on the new file.
 */
#include "vokbase/platform/FileLock.h"

#include "vokbase/platform/Platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vok::Platform {

namespace {
constexpr uint32_t kPollMs = 25;
}

bool TakeLock(int descriptor) {
    // EINTR is retried; any other failure returns false with errno left for the caller.
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

PathLock::~PathLock() { Release(); }

void PathLock::Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void PathLock::Adopt(int descriptor) {
    Release();
    fd_ = descriptor;
}

PathLock::Result PathLock::Acquire(const char *path, uint32_t waitMs) {
    Release();
    // The deadline uses the monotonic clock. With waitMs 0 the lock is tried once and then given
    // up.
    const uint64_t deadline = MonotonicMs() + waitMs;
    while (true) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return errno == ENOENT ? Result::kMissing : Result::kError;
        bool locked = false;
        while (!(locked = TakeLock(fd))) {
            // Any error other than EWOULDBLOCK ends the wait at once.
            if (errno != EWOULDBLOCK || MonotonicMs() >= deadline) break;
            SleepMs(kPollMs);
        }
        if (!locked) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return error == EWOULDBLOCK ? Result::kTimedOut : Result::kError;
        }
        struct stat held, now;
        // Device and inode must match, else the lock is on a replaced or removed file.
        if (::fstat(fd, &held) == 0 && ::stat(path, &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            fd_ = fd;
            return Result::kLocked;
        }
        // The file was replaced (or removed) while this waited: the lock
        // belongs to a file no longer at the path.
        ::close(fd);
    }
}

} // namespace Vok::Platform
