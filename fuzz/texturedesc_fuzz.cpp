// Texture descriptions: the key reader and the key values, on any text.
#include "vokdraw/TextureResource.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::map<std::string, std::string> keys;
    // The images the conversion's memory budget counts, from the same text.
    for (const std::string &path : Vok::DescribedImagePaths(text, "tex:"))
        if (path.compare(0, 4, "tex:") != 0) __builtin_trap();
    if (!Vok::AsciiTextureResource::ParseKeys(text, keys)) return 0;
    auto *texture = new Vok::AsciiTextureResource(Vok::PString("fuzz"), nullptr);
    texture->LoadTextureOptions(keys);
    // Image names go through the confinement check; a folder that does not
    // exist keeps the fuzzer off the disk.
    texture->LoadDescription(text, "/nonexistent-fuzz-folder/");
    uint32_t w = 0, h = 0;
    texture->GetSize(w, h);
    delete texture;
    return 0;
}
