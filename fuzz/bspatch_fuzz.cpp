// A difference as vokdiff writes it, applied in memory to an old file: the
// first byte gives the old file's length (at most 255), the old bytes
// follow, the rest is the difference. Nothing may be read or written
// outside the buffers, and an accepted result stays within its limit (a
// large one, so that a stated length without its bytes gets past the
// header's check).
#include "bexlin/BsPatch.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t oldSize = data[0] < size - 1 ? data[0] : size - 1;
    const unsigned char *old = data + 1;
    const unsigned char *diff = data + 1 + oldSize;
    const size_t diffSize = size - 1 - oldSize;
    constexpr uint64_t kLimit = uint64_t(1) << 26;
    std::string out;
    if (ApplyBsDiff(old, oldSize, diff, diffSize, kLimit, out) && out.size() > kLimit) std::abort();
    return 0;
}
