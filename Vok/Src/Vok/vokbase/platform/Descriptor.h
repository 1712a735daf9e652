#pragma once
// Whole reads and writes on a file descriptor: short transfers are carried
// on and EINTR is retried, so a caller sees all of its bytes or a failure.
// The positioned forms never move the descriptor's own offset.
#include <cstddef>
#include <cstdint>

struct stat;

namespace Vok::Platform {

// Bytes read at offset: count, fewer where the file ends, -1 on an error.
int64_t ReadAt(int fd, uint64_t offset, void *data, size_t count);
// All count bytes at offset; false on an error or where the file ends first.
bool ReadExact(int fd, uint64_t offset, void *data, size_t count);
// All count bytes at offset.
bool WriteAt(int fd, uint64_t offset, const void *data, size_t count);
// All count bytes at the descriptor's position, which moves past them.
bool WriteAll(int fd, const void *data, size_t count);
// Copies count bytes of one file at inOffset into another at outOffset
// inside the kernel (no copy through this process). kUnsupported, with
// nothing written, where the kernel cannot copy between the two: the
// caller writes the bytes itself. kFailed (errno set) on an error or where
// the source ends first.
enum class CopyResult { kDone, kUnsupported, kFailed };
CopyResult CopyRangeAt(int in, uint64_t inOffset, int out, uint64_t outOffset, size_t count);

// Opens path (flags as open(2), close-on-exec added) without waiting: a FIFO
// without a peer never blocks the open. What it opened is described in st,
// for the caller to refuse what is no file of the kind it wants; the
// descriptor then blocks as any other. -1 with errno on a failure.
int OpenWithoutWaiting(const char *path, int flags, struct stat &st, unsigned mode = 0);

} // namespace Vok::Platform
