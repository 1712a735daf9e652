// Image decoding (PNG, JPEG, TGA, BMP) with the size limits, then a scale.
#include "vokdraw/Bitmap.h"

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::unique_ptr<Vok::Bitmap> bitmap(Vok::Bitmap::Decode(data, size));
    if (!bitmap) return 0;
    if (uint64_t(bitmap->GetWidth()) * bitmap->GetHeight() <= 4096) bitmap->Scale(3, 2);
    return 0;
}
