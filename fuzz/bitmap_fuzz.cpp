// Image decoding (PNG, JPEG, TGA, BMP) with the size limits, then a scale.
#include "vokdraw/Bitmap.h"

#include <stb/stb_image.h>

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A few bytes of run-length TGA can stand for a picture of many millions of
    // pixels inside the size limits; filling it is the image library's time,
    // not a fault of ours, and would only make the fuzzer time out.
    int w = 0, h = 0, channels = 0;
    if (size > 0 && size < 0x7FFFFFFF && stbi_info_from_memory(data, int(size), &w, &h, &channels) &&
        uint64_t(w > 0 ? w : 0) * uint64_t(h > 0 ? h : 0) > (uint64_t(1) << 20))
        return 0;
    std::unique_ptr<Vok::Bitmap> bitmap(Vok::Bitmap::Decode(data, size));
    if (!bitmap) return 0;
    if (uint64_t(bitmap->GetWidth()) * bitmap->GetHeight() <= 4096) bitmap->Scale(3, 2);
    return 0;
}
