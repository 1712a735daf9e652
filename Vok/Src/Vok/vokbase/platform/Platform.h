#pragma once
// The platform layer: the one place where the kernel's Windows behaviour is
// mapped onto Linux. Everything above it speaks the kernel's own terms.
#include <cstdint>
#include <string>

namespace Vok::Platform {

// Linux thread id of the calling thread (gettid).
uint32_t CurrentThreadId();
// Process id of the calling process.
int CurrentProcessId();
// True while a process with this id exists (kill(pid, 0); EPERM counts as alive).
bool IsProcessAlive(int pid);

// Monotonic milliseconds since an arbitrary start (never goes backwards).
uint64_t MonotonicMs();
// Monotonic seconds with sub-millisecond resolution.
double MonotonicSeconds();
// Current wall-clock time in Windows FILETIME units (100 ns since 1601-01-01 UTC).
uint64_t FileTimeNow();
// Converts between FILETIME units and Unix seconds.
uint64_t UnixToFileTime(int64_t unixSeconds, uint32_t nanoseconds = 0);
int64_t FileTimeToUnix(uint64_t fileTime);
void SleepMs(uint32_t ms);

// Renames a file or folder of the disk unless the target exists (fails with
// EEXIST then). Only system calls: safe in a signal handler.
bool RenameNoReplace(const char *from, const char *to);

// Full path of the running program (/proc/self/exe, links resolved).
std::string ExecutablePath();
// Folder of the running program, without a trailing separator.
std::string ExecutableFolder();
// The temporary folder: $TMPDIR when it names a folder, else /tmp. No trailing separator.
std::string TempFolder();
// Login name of the user, or "Unknown".
std::string UserName();

} // namespace Vok::Platform
