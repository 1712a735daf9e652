#pragma once
// CompressAsciiResource, the resource type "convert-tex.txt": reads a
// texture description like the engine's text texture resource and, while
// its mips are locked, holds every image compressed by the NVIDIA Texture
// Tools library (nvtt), ready to be written as a ".texture" file.
#include "vokdraw/TextureResource.h"

#include <string>
#include <vector>

namespace Vok {
class Options;
}

// The compressed mip levels of one image (one raw bitmap a level).
class TextureCompress {
public:
    TextureCompress() = default;
    TextureCompress(const TextureCompress &) = delete;
    TextureCompress &operator=(const TextureCompress &) = delete;
    virtual ~TextureCompress();

    // Compresses bitmap (pixel format 2 or 3) into format code 1, 3, 10,
    // 11 or 12. Pixels of an opaque bitmap or of code 3 get alpha 255
    // (zero pixels stay zero). error: the compressor's error text on
    // failure. True on success.
    bool Compress(Vok::Bitmap &bitmap, int format, bool alpha, bool wrap, bool normalMap, bool mipmaps, bool cuda,
                  std::string &error);

    std::vector<Vok::Bitmap *> levels;
};

class CompressAsciiResource : public Vok::AsciiTextureResource {
public:
    CompressAsciiResource(const Vok::PString &name, Vok::ResourceDatabase *database);
    ~CompressAsciiResource() override;

    // The conversion options (not owned; they must outlive the load and
    // the lock). Without them the description does not load.
    void SetOptions(Vok::Options *options) { options_ = options; }

    int LoadTxt(const char *file) override;
    void GetSize(uint32_t &width, uint32_t &height) const override;
    int GetFormat() override { return ChooseCompressionFormat(); }
    int ChooseCompressionFormat();
    uint32_t GetNumMipLevels() const override;
    bool GetMipLock() override;
    Vok::Bitmap *GetMip(uint32_t level, uint32_t layer, uint32_t width, uint32_t height) override;
    bool GetMipUnlock() override;

    // Compresses every layer into the compressed array: true when all were.
    bool CompressAllLayers(bool cuda);
    // Compresses all layers and writes the texture file at path, through a
    // temporary file beside it that is renamed when complete: true on
    // success (nothing is left at path otherwise).
    bool WriteOutputFile(const char *path, bool cuda);
    // Compresses all layers and writes the texture file into a file opened
    // for writing, flushed: true on success.
    bool WriteOutputTo(Vok::File &file, bool cuda);
    // Locks the mips, writes the file, unlocks.
    bool SaveToFile(const char *path, Vok::Display *display);

    // The compressor's error text of this resource's last compression
    // (each resource keeps its own, so concurrent jobs never mix them up).
    const std::string &GetLastError() const { return lastError_; }
    bool GetAlphaFlag() const { return alpha_; }
    uint32_t GetMaxWidth() const { return maxWidth_; }
    uint32_t GetMaxHeight() const { return maxHeight_; }

    // Base loading, without the options (for the engine's own text form).
    int LoadBaseTxt(const char *file) { return AsciiTextureResource::LoadTxt(file); }

private:
    // Writes the compressed layers as a texture file into the open file, flushed.
    bool WriteLockedTo(Vok::File &file);
    bool MipsMatchSize() const;

    std::vector<TextureCompress *> compressed_;
    Vok::Options *options_ = nullptr;
    bool forceOptions_ = false;
    bool alpha_ = true;
    uint32_t maxWidth_ = 0xFFFFFFFFu;
    uint32_t maxHeight_ = 0xFFFFFFFFu;
    std::string lastError_;
};

// Parses the "Compression" keywords (comma-separated, up to three, case
// ignored) into the three (format, alpha) slots: 0 without alpha, 1 one-bit
// mask, 2 full alpha.
void ParseCompressionKeywords(const char *text, int formats[3], bool alphas[3]);
