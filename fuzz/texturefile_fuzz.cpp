// ".texture" files: the header, level records and sizes.
#include "vokdraw/TextureResource.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Vok::TextureFileData texture;
    if (Vok::ReadTextureFile(data, size, texture) == Vok::kTextureFileOk) {
        uint64_t total = 0;
        for (const auto &mip : texture.mips) total += mip.bytes.size();
        // The level byte counts of an accepted file, summed in 64 bits, must not exceed the input
        // length; otherwise the target traps.
        if (total > size) __builtin_trap();
    }
    return 0;
}
