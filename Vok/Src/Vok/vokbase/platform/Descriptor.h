#pragma once
// Whole reads and writes on a file descriptor: short transfers are carried
// on and EINTR is retried, so a caller sees all of its bytes or a failure.
// The positioned forms never move the descriptor's own offset.
#include <cstddef>
#include <cstdint>

namespace Vok::Platform {

// Bytes read at offset: count, fewer where the file ends, -1 on an error.
int64_t ReadAt(int fd, uint64_t offset, void *data, size_t count);
// All count bytes at offset; false on an error or where the file ends first.
bool ReadExact(int fd, uint64_t offset, void *data, size_t count);
// All count bytes at offset.
bool WriteAt(int fd, uint64_t offset, const void *data, size_t count);
// All count bytes at the descriptor's position, which moves past them.
bool WriteAll(int fd, const void *data, size_t count);

} // namespace Vok::Platform
