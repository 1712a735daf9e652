/*
 * Maps thread and process ids, clocks, file-time conversion, program and temp paths, the user name
 * and a no-replace rename onto Linux calls; the functions are independent and keep no state beyond
 * a per-thread id cache.
 */
#include "vokbase/platform/Platform.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace Vok::Platform {

uint32_t CurrentThreadId() {
    // Cached per thread, so gettid runs only once in each thread.
    static thread_local uint32_t id = uint32_t(::syscall(SYS_gettid));
    return id;
}

int CurrentProcessId() { return int(::getpid()); }

bool IsProcessAlive(int pid) {
    if (pid <= 0) return false;
    // Signal 0 only checks the target; EPERM means the process exists but belongs to another user.
    if (::kill(pid_t(pid), 0) == 0) return true;
    return errno == EPERM;
}

uint64_t MonotonicMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

double MonotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Seconds between 1601-01-01 and 1970-01-01.
static constexpr uint64_t kEpochDelta = 11644473600ull;

uint64_t UnixToFileTime(int64_t unixSeconds, uint32_t nanoseconds) {
    // Example: unixSeconds 0 gives 11644473600 * 10000000 ticks of 100 ns, and 1500 ns adds 15
    // more.
    return uint64_t(unixSeconds + int64_t(kEpochDelta)) * 10000000ull + nanoseconds / 100;
}

// Integer division drops the sub-second ticks.
int64_t FileTimeToUnix(uint64_t fileTime) { return int64_t(fileTime / 10000000ull) - int64_t(kEpochDelta); }

uint64_t FileTimeNow() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return UnixToFileTime(ts.tv_sec, uint32_t(ts.tv_nsec));
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ExecutablePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    return std::string(buf, size_t(n));
}

std::string ExecutableFolder() {
    std::string path = ExecutablePath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    // A program at the root, like /prog, yields "/" rather than an empty folder.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string TempFolder() {
    const char *t = std::getenv("TMPDIR");
    struct stat st;
    if (t && *t && ::stat(t, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string s(t);
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    }
    return "/tmp";
}

std::string UserName() {
    struct passwd pw, *res = nullptr;
    char buf[1024];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof(buf), &res) == 0 && res && res->pw_name) return res->pw_name;
    const char *u = std::getenv("USER");
    return (u && *u) ? u : "Unknown";
}

bool RenameNoReplace(const char *from, const char *to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    // Only these errors mean the call or flag is unsupported; any other failure, EEXIST included,
    // is final.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    // The file system cannot refuse the replace itself.
    struct stat st;
    if (lstat(from, &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        // A hard link fails when the target exists; then drop the old name.
        if (link(from, to) == 0) {
            // If the old name cannot be removed, the new link is undone so that nothing appears
            // renamed.
            if (unlink(from) == 0)
                return true;
            unlink(to);
            return false;
        }
        if (errno == EEXIST)
            return false;
    }
    struct stat target;
    // Folders get only a check-then-rename; an lstat error other than ENOENT counts as failure.
    if (lstat(to, &target) == 0 || errno != ENOENT)
        return false;
    return rename(from, to) == 0;
}

} // namespace Vok::Platform
