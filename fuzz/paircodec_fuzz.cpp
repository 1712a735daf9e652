// Byte-pair codec: expansion of arbitrary bytes must end with a length or an
// error without reading or writing out of bounds; an input of at most one
// chunk must survive coding and expansion unchanged.
#include "vokbase/PairCodec.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > size_t(1) << 20)
        return 0;
    const int length = int(size);

    // Expansion into the chunk buffer of the file layer, sized exactly so that
    // the address sanitizer sees any write past it.
    std::vector<uint8_t> plain(Vok::kPairChunkSize);
    int n = Vok::PairExpand(plain.data(), data, length);
    if (n > Vok::kPairChunkSize || n < Vok::kPairBadArgument)
        __builtin_trap();

    // A small output buffer as well.
    uint8_t small[64];
    n = Vok::PairExpand(small, int(sizeof small), data, length);
    if (n > int(sizeof small) || n < Vok::kPairBadArgument)
        __builtin_trap();

    if (length > Vok::kPairChunkSize)
        return 0;
    std::vector<uint8_t> coded(size); // the coder never writes more than the input
    const int codedLength = Vok::PairCompress(coded.data(), data, length);
    if (codedLength < 0 || codedLength > length)
        __builtin_trap();
    if (codedLength == length) {
        if (length > 0 && std::memcmp(coded.data(), data, size) != 0)
            __builtin_trap();
        return 0;
    }
    n = Vok::PairExpand(plain.data(), coded.data(), codedLength);
    if (n != length || std::memcmp(plain.data(), data, size) != 0)
        __builtin_trap();
    return 0;
}
