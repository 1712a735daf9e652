#pragma once
// Texture resources of the render stand-in: Vok::TextureResource (a texture
// whose mips can be locked and written as a ".texture" file) and
// Vok::AsciiTextureResource (a texture described by a text description,
// "X.texture.txt", whose images are read when it loads). Nothing is
// uploaded anywhere: the pixels stay in memory.
//
// Description keys (names ignore case, "name=value" a line, ";" comments):
// Primary (required), Alpha (luminance image of the same size), Hint,
// AlphaHint, Tile, AutoMip, NormalMap, ModifyMap; MagFilter, MinFilter,
// MipFilter and Anisotropy are kept only. docs/textures.md has the values.
#include "vokdraw/Bitmap.h"
#include "vokdraw/RenderState.h"
#include "vokstore/Resource.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vok {

class ConfigData;
class Display;
class File;

// Writes the engine resource file header: "VIRF", the size of what follows
// it (completed by the destructor), then the type code.
class VIRFWriteHeader {
public:
    VIRFWriteHeader(File &file, uint32_t type);
    ~VIRFWriteHeader();
    VIRFWriteHeader(const VIRFWriteHeader &) = delete;
    VIRFWriteHeader &operator=(const VIRFWriteHeader &) = delete;

private:
    File &file_;
    int32_t start_;
};

// ".texture" body type code ("MMTF").
inline constexpr uint32_t kTextureFileType = 0x46544D4D;

// A ".texture" file read into memory: the body's header and every level of
// every layer (layer after layer, level 0 first).
struct TextureFileData {
    struct Level {
        uint32_t width = 0;
        uint32_t height = 0;
        std::vector<uint8_t> bytes;
    };
    uint32_t format = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t layers = 0;
    uint32_t levels = 0;
    uint32_t flags = 0;
    std::vector<Level> mips;
};

// Results of reading a ".texture" file.
enum TextureFileResult : int { kTextureFileOk = 0, kTextureFileUnreadable = 2, kTextureFileMalformed = 3 };

// Reads the bytes of a ".texture" file: "VIRF", the size of the rest (which
// must be exactly what follows), "MMTF", version 1, a known format code (1,
// 3, 10, 11, 12), sides of 1 to 16384, one layer, 1 to the full chain of
// levels, flags below 8; each level must have the halved size of the one
// before (at least 1) and the byte count its format and size give. Anything
// else, trailing bytes included, is malformed (3).
int ReadTextureFile(const uint8_t *data, size_t size, TextureFileData &out);
// The byte count of one level of that format and size (0 for an unknown
// format).
uint64_t TextureLevelBytes(uint32_t format, uint32_t width, uint32_t height);

// The largest texture description read (a description is a few lines).
inline constexpr uint32_t kMaxDescriptionBytes = 1u << 20;

// Reads a texture description through the file layer: a regular file of at
// most kMaxDescriptionBytes, whatever its line ends; a FIFO, a device or a
// folder is refused without being read. False with why ("it is a FIFO
// (named pipe), not a regular file", the system's error text, the limit
// passed) otherwise. Every reader of descriptions (the load below, the
// batch conversion's memory budget) goes through it.
bool ReadTextureDescription(const char *path, std::string &text, std::string &why);
// The folder part of a description's path, which its image names are
// relative to ("mount:", "mount:dir/", "dir/" or "").
std::string DescriptionFolder(const std::string &path);
// The images the description text names and its load decodes, Primary then
// Alpha, each as folder + name; names that would leave the folder (which
// the load refuses) are left out, and so is everything when the text is
// not keyed text.
std::vector<std::string> DescribedImagePaths(const std::string &text, const std::string &folder);

class TextureResource : public Resource {
public:
    using Resource::Resource;

    // Texture format codes of the engine.
    enum FormatCode : int { kFormatRGBA = 1, kFormatRGB = 3, kFormatDXT1 = 10, kFormatDXT3 = 11, kFormatDXT5 = 12 };

    // Reads a ".texture" file (through the database's file name when the
    // resource has a database): 0, else RES_FAILED_TO_LOAD. The loaded
    // texture answers the queries below.
    int Load(const char *file) override;
    const TextureFileData *GetLoadedFile() const { return loaded_.get(); }

    virtual void GetSize(uint32_t &width, uint32_t &height) const;
    virtual int GetFormat() { return loaded_ ? int(loaded_->format) : kFormatRGBA; }
    virtual uint32_t GetNumMipLevels() const { return loaded_ ? loaded_->levels : 1; }
    virtual uint32_t GetDepth() const { return loaded_ ? loaded_->layers : 1; }
    // A new bitmap of mip level `level` of layer `layer` (caller owns it);
    // null when there is none. width and height: the size wanted.
    virtual Bitmap *GetMip(uint32_t level, uint32_t layer, uint32_t width, uint32_t height);
    virtual bool GetMipLock();
    virtual bool GetMipUnlock();
    virtual int GetWrapS() const { return loaded_ && (loaded_->flags & 1) ? 2 : 1; }
    virtual int GetWrapT() const { return loaded_ && (loaded_->flags & 2) ? 2 : 1; }
    virtual int GetNormalMapHint() const { return loaded_ && (loaded_->flags & 4) ? 1 : 0; }

    // Writes the ".texture" body of the locked mips: version 1, format,
    // width, height, layers, levels, flags (bit 0 wrap S, 1 wrap T, 2 normal
    // map), then per layer and level its width, height, byte count and
    // bytes. False when a mip is missing or a write fails.
    bool SaveLockedInternal(File &file, Display *display);

    // The mip-level count of a full chain for that size.
    static uint32_t FullMipCount(uint32_t width, uint32_t height);

protected:
    int mipLocks_ = 0;

private:
    std::unique_ptr<TextureFileData> loaded_;
};

class AsciiTextureResource : public TextureResource {
public:
    using TextureResource::TextureResource;

    // Alpha kinds.
    enum AlphaKind : int { kAlphaUndetermined = -1, kAlphaNone = 0, kAlphaFull = 1, kAlphaMask = 2 };

    // Reads the description file (looked up through the resource's
    // database) and its images: 0, else 1.
    int LoadTxt(const char *file) override;
    // Reads a description held in memory; folder: the prefix of its image
    // names ("", "dir/" or "mount:"). 0, else 1.
    int LoadDescription(const std::string &text, const std::string &folder);
    // Applies description keys (lower-case names): 0, else 1 for a bad
    // value.
    int LoadTextureOptions(const std::map<std::string, std::string> &keys);
    // The same from keyed text data: its top-level items (names ignore
    // case; a repeated name, the last).
    int LoadTextureOptions(const ConfigData &data);

    void GetSize(uint32_t &width, uint32_t &height) const override;
    uint32_t GetNumMipLevels() const override;
    Bitmap *GetMip(uint32_t level, uint32_t layer, uint32_t width, uint32_t height) override;
    int GetWrapS() const override { return wrapS_; }
    int GetWrapT() const override { return wrapT_; }
    int GetNormalMapHint() const override { return normalMap_; }
    int GetModifyMap() const { return modifyMap_; }
    bool UseMipMaps() const { return autoMip_ != "none"; }
    int GetAlphaKind() const { return alphaKind_; }
    void SetAlphaKind(int kind) { alphaKind_ = kind; }
    int GetFormatHint() const { return hint_; }
    const std::string &GetAutoMip() const { return autoMip_; }

    // Why the last LoadTxt, LoadDescription or LoadTextureOptions failed
    // (for example "a.png cannot be used as a texture"); "" when unknown.
    const std::string &GetLoadError() const { return loadError_; }

    // Parses description text (keyed text, Vok::ConfigParser) into its
    // top-level items with lower-case names (a repeated name: the last);
    // false when the text is malformed.
    static bool ParseKeys(const std::string &text, std::map<std::string, std::string> &keys);

private:
    int ApplyTextureOption(const std::string &name, const std::string &raw);

    std::unique_ptr<Bitmap> image_;
    std::string loadError_;
    std::string primary_;
    std::string alpha_;
    int hint_ = 4;
    int alphaHint_ = -1; // absent: from the pixels
    int alphaKind_ = kAlphaUndetermined;
    int wrapS_ = 2;
    int wrapT_ = 2;
    std::string autoMip_ = "mips";
    int normalMap_ = 0;
    int modifyMap_ = 0;
    std::map<std::string, std::string> kept_;
};

// A texture of one level read from an image file (PNG, JPEG, TGA or BMP).
class ImageTextureResource : public TextureResource {
public:
    using TextureResource::TextureResource;

    // Decodes the image (through the database's file name when the
    // resource has a database): 0, else RES_FAILED_TO_LOAD.
    int Load(const char *file) override;

    void GetSize(uint32_t &width, uint32_t &height) const override;
    int GetFormat() override;
    uint32_t GetNumMipLevels() const override { return image_ ? 1 : 0; }
    Bitmap *GetMip(uint32_t level, uint32_t layer, uint32_t width, uint32_t height) override;
    uint32_t CalculateDataSize() override { return image_ ? image_->GetDataSize() : 0; }

private:
    std::unique_ptr<Bitmap> image_;
};

// Registers the engine's texture resource types, once per process:
// "texture" (TextureResource), "texture.txt" (AsciiTextureResource) and
// "tga", "bmp", "png", "jpg" (ImageTextureResource). The render kernel does
// it when it starts; the texture manager before its first lookup.
void RegisterTextureResourceTypes();

// A texture the texture manager made from a texture resource of a
// database. It holds one reference on the resource for its life, and one
// lock once the resource loaded.
class ResourceTexture : public Texture {
public:
    // Takes over one reference on resource. Not loaded until Load.
    ResourceTexture(std::string name, Resource *resource);
    ~ResourceTexture() override;
    ResourceTexture(const ResourceTexture &) = delete;
    ResourceTexture &operator=(const ResourceTexture &) = delete;

    Resource *GetResource() const { return resource_; }
    // Loads the resource through its type's loader, the first call only
    // (later calls wait for it): true when it loaded. The texture reports
    // itself loaded or not accordingly.
    bool Load();
    // Also the resource's loading priority.
    void SetPriority(float priority) override;
    // A new texture of the same resource (its own reference and lock).
    std::shared_ptr<Texture> Duplicate() const override;

private:
    Resource *resource_;
    std::once_flag loadOnce_;
    bool locked_ = false;
};

} // namespace Vok
