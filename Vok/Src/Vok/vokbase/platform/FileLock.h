#pragma once
// Exclusive locks between processes on files (flock): a writer of a file
// that is replaced by rename() holds its lock while it works, and a file a
// run keeps open and locked tells others that the run is still going. The
// kernel drops a lock when its holder ends, however it ends.
#include <cstdint>

namespace Vok::Platform {

class PathLock {
public:
    enum class Result { kLocked, kMissing, kTimedOut, kError };

    PathLock() = default;
    ~PathLock();
    PathLock(const PathLock &) = delete;
    PathLock &operator=(const PathLock &) = delete;

    // Locks the file the path names, waiting up to waitMs for another
    // holder. A file replaced (renamed over) while this waited is locked
    // anew at the path, so the lock held is always that of the file the path
    // names now. kMissing when no file is there, kError with errno set.
    Result Acquire(const char *path, uint32_t waitMs);
    // Takes over a descriptor (already locked by TakeLock) as the held lock.
    void Adopt(int descriptor);
    void Release();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Locks an open descriptor without waiting: true when this holds the lock
// now, false when another holder has it (or on an error).
bool TakeLock(int descriptor);

} // namespace Vok::Platform
