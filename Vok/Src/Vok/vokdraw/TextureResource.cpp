/*
 * Loads textures three ways and writes the binary form. TextureResource parses a whole ".texture"
 * file into a TextureFileData held in loaded_ and hands out fresh Bitmap copies of its levels.
 * AsciiTextureResource reads a keyed-text description, applies its options, decodes the Primary
 * and optional Alpha images relative to the description's folder, and classifies the alpha.
 * ImageTextureResource decodes one image file, and each loader goes through OpenedName so a
 * resource with a database reads the database's file name. SaveLockedInternal writes the body,
 * VIRFWriteHeader frames it and patches in its size on destruction, and ReadTextureFile checks
 * that same layout back.
 */
#include "vokdraw/TextureResource.h"

#include "vokbase/ConfigParser.h"
#include "vokbase/File.h"
#include "vokbase/ShownText.h"
#include "vokstore/ResourceDatabase.h"
#include "vokstore/ResourceType.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Vok {

namespace {

// Little-endian, low byte first: 0x01020304 goes out as 04 03 02 01, the order the u32 lambda in
// ReadTextureFile reassembles; true only when Write reports all 4 bytes.
bool WriteU32(File &file, uint32_t value) {
    uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return file.Write(b, 4, 1) == 4;
}

// Lowers only ASCII A to Z; every other byte passes through unchanged, so names and values match
// case-insensitively only for ASCII letters.
std::string Lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// A whole number in text, or false.
bool Number(const std::string &text, int &value) {
    // An empty string would pass the end check below, because strtol leaves end at the terminator,
    // so it is refused first.
    if (text.empty()) return false;
    char *end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // Trailing text such as "3x" stops end short of the terminator and fails; the bounds keep the
    // value within int and refuse -0x80000000 even though int could hold it.
    if (*end != '\0' || v < -0x7FFFFFFF || v > 0x7FFFFFFF) return false;
    value = int(v);
    return true;
}

// A plain relative name: no root, no drive or mount prefix, no "..".
bool SafeImageName(const std::string &name) {
    // Absolute paths and any colon, which covers drive letters and mount prefixes, are refused
    // before the component scan.
    if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos) return false;
    size_t start = 0;
    // The <= bound makes the final component, after the last separator, checked too; "a/../b"
    // fails on its second component, while "a..b" or "..x" pass because only a component exactly
    // equal to ".." is refused.
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// A copy of the image at width x height (caller owns it); null when it
// cannot be scaled.
Bitmap *ScaledCopy(const Bitmap &image, uint32_t width, uint32_t height) {
    // Scale is called only when the requested size differs from the image's; a failed Scale frees
    // the copy, so the caller gets either an owned bitmap or null.
    auto *copy = new Bitmap(image);
    if ((width != copy->GetWidth() || height != copy->GetHeight()) && !copy->Scale(width, height)) {
        delete copy;
        return nullptr;
    }
    return copy;
}

// The file a resource reads: through its database when it has one.
std::string OpenedName(const Resource &resource, const char *file) {
    // A null name becomes the empty string, and with a database the name is replaced by its
    // GetFileName result.
    std::string opened = file ? file : "";
    if (ResourceDatabase *database = resource.GetDatabase())
        opened = static_cast<const char *>(database->GetFileName(PString(opened.c_str())));
    return opened;
}

} // namespace

bool ReadTextureDescription(const char *path, std::string &text, std::string &why) {
    text.clear();
    why.clear();
    File file;
    // errno is cleared so that a value seen after a failed Open belongs to this attempt.
    errno = 0;
    if (!path || file.Open(path, File::kReadDetect).Failed()) {
        const int error = errno;
        // The reason is chosen in order: a refused non-regular kind, then any system error other
        // than ENOENT, then a path that exists yet would not open, and otherwise absence.
        if (file.RefusedKind())
            why = std::string("it is ") + file.RefusedKind() + ", not a regular file";
        else if (error != 0 && error != ENOENT)
            why = std::strerror(error);
        else if (path && File::Exists(path).Succeeded())
            why = "it cannot be opened";
        else
            why = "it does not exist";
        return false;
    }
    const int32_t size = file.Size();
    if (size < 0) {
        why = "its length cannot be read";
        return false;
    }
    // The negative case is already gone, so the unsigned cast is exact; the message states the
    // limit in MiB, (1 << 20) >> 20 = 1.
    if (uint32_t(size) > kMaxDescriptionBytes) {
        why = "it holds " + std::to_string(size) + " bytes, above the limit of " +
              std::to_string(kMaxDescriptionBytes >> 20) + " MiB for a description";
        return false;
    }
    text.resize(size_t(size));
    errno = 0;
    // An empty file never calls Read and yields empty text; otherwise success needs the full count
    // from one call.
    const bool read = size == 0 || file.Read(text.data(), uint32_t(size), 1) == uint32_t(size);
    const int error = errno;
    file.Close();
    if (!read) {
        // text is cleared so a failed read never leaves a partial description behind.
        text.clear();
        why = error ? std::strerror(error) : "it cannot be read whole";
        return false;
    }
    return true;
}

std::string DescriptionFolder(const std::string &path) {
    // The colon counts as a separator, so "mount:a.txt" gives "mount:", "dir/sub/a.txt" gives
    // "dir/sub/" and a bare "a.txt" gives "".
    const size_t cut = path.find_last_of("/\\:");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::vector<std::string> DescribedImagePaths(const std::string &text, const std::string &folder) {
    std::vector<std::string> paths;
    std::map<std::string, std::string> keys;
    if (!AsciiTextureResource::ParseKeys(text, keys)) return paths;
    // Primary comes before Alpha, the order LoadDescription decodes them; empty or unsafe names
    // are dropped instead of emptying the whole list.
    for (const char *key : {"primary", "alpha"}) {
        auto found = keys.find(key);
        if (found != keys.end() && !found->second.empty() && SafeImageName(found->second))
            paths.push_back(folder + found->second);
    }
    return paths;
}

// ---------------------------------------------------------------------------

VIRFWriteHeader::VIRFWriteHeader(File &file, uint32_t type) : file_(file), start_(file.Seek(0, SEEK_CUR)) {
    // The size field is written as 0 here and patched by the destructor once the body length is
    // known; start_ was taken before these 12 bytes.
    file_.Write("VIRF", 4, 1);
    WriteU32(file_, 0);
    WriteU32(file_, type);
}

VIRFWriteHeader::~VIRFWriteHeader() {
    const int32_t end = file_.Seek(0, SEEK_CUR);
    // Nothing is patched when fewer than 8 bytes follow start_. The stored size counts all bytes
    // after the size field: a 28-byte body ends at start_ + 40, so 32 is stored, the type plus the
    // body, matching ReadTextureFile's rest == size - 8.
    if (end < start_ + 8) return;
    file_.Seek(start_ + 4, SEEK_SET);
    WriteU32(file_, uint32_t(end - start_ - 8));
    // The position returns to the end so later writes append after the body.
    file_.Seek(end, SEEK_SET);
}

// ---------------------------------------------------------------------------

uint64_t TextureLevelBytes(uint32_t format, uint32_t width, uint32_t height) {
    // Block formats round each side up to a multiple of 4: a 5x3 level is 2x1 blocks, so 16 bytes
    // as DXT1 and 32 as DXT3 or DXT5.
    const uint64_t blocks = uint64_t((width + 3) / 4) * ((height + 3) / 4);
    switch (format) {
    case TextureResource::kFormatRGBA:
    // RGB is stored at four bytes per pixel like RGBA, so a 2x2 RGB level is 16 bytes.
    case TextureResource::kFormatRGB: return uint64_t(width) * height * 4;
    case TextureResource::kFormatDXT1: return blocks * 8;
    case TextureResource::kFormatDXT3:
    case TextureResource::kFormatDXT5: return blocks * 16;
    default: return 0;
    }
}

int ReadTextureFile(const uint8_t *data, size_t size, TextureFileData &out) {
    size_t at = 0;
    auto u32 = [&](uint32_t &value) {
        // at never passes size, so size - at cannot wrap; a short tail fails the read instead of
        // reading past the end.
        if (size - at < 4) return false;
        value = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
                uint32_t(data[at + 3]) << 24;
        at += 4;
        return true;
    };
    // out is reset first so nothing earlier survives; after a failure it may hold the fields read
    // so far.
    out = TextureFileData();
    // Null data with size 0 is let through and then fails as malformed at the first read.
    if (!data && size) return kTextureFileUnreadable;
    uint32_t magic = 0, rest = 0, type = 0, version = 0;
    // rest must equal everything after the size field, so a truncated or padded file fails before
    // its body is read.
    if (!u32(magic) || magic != 0x46524956 /* "VIRF" */ || !u32(rest) || rest != size - 8 || !u32(type) ||
        type != kTextureFileType || !u32(version) || version != 1)
        return kTextureFileMalformed;
    if (!u32(out.format) || !u32(out.width) || !u32(out.height) || !u32(out.layers) || !u32(out.levels) ||
        !u32(out.flags))
        return kTextureFileMalformed;
    // TextureLevelBytes of a 1x1 level is nonzero only for a known format code, so it serves as
    // the format check; flags above 7 use bits that neither the save nor the wrap and normal-map
    // getters define.
    if (TextureLevelBytes(out.format, 1, 1) == 0 || out.width == 0 || out.height == 0 ||
        out.width > Bitmap::kMaxSide || out.height > Bitmap::kMaxSide || out.layers != 1 || out.levels == 0 ||
        out.levels > TextureResource::FullMipCount(out.width, out.height) || out.flags > 7)
        return kTextureFileMalformed;
    out.mips.reserve(size_t(out.layers) * out.levels);
    for (uint32_t layer = 0; layer < out.layers; ++layer) {
        for (uint32_t level = 0; level < out.levels; ++level) {
            TextureFileData::Level mip;
            uint32_t count = 0;
            if (!u32(mip.width) || !u32(mip.height) || !u32(count)) return kTextureFileMalformed;
            // Expected sides halve per level and stop at 1: for 16x4, level 3 is 2x1 and level 4
            // is 1x1.
            const uint32_t w = out.width >> level, h = out.height >> level;
            // The byte count must match the format and size exactly, and the remaining length is
            // checked before the copy.
            if (mip.width != (w ? w : 1) || mip.height != (h ? h : 1) ||
                count != TextureLevelBytes(out.format, mip.width, mip.height) || size - at < count)
                return kTextureFileMalformed;
            mip.bytes.assign(data + at, data + at + count);
            at += count;
            out.mips.push_back(std::move(mip));
        }
    }
    // Bytes left after the last level make the file malformed.
    return at == size ? kTextureFileOk : kTextureFileMalformed;
}

int TextureResource::Load(const char *file) {
    const std::string opened = OpenedName(*this, file);
    File in;
    if (in.Open(opened.c_str(), File::kReadDetect).Failed()) return RES_FAILED_TO_LOAD;
    // Every level of the largest texture the reader accepts fits in twice
    // the decoded-image limit.
    const int32_t size = in.Size();
    // A negative size means the length could not be read.
    if (size < 0 || uint64_t(size) > 2 * Bitmap::kMaxBytes) {
        in.Close();
        return RES_FAILED_TO_LOAD;
    }
    // (A packed file's length is its header's: the room grows as its bytes
    // come.)
    std::vector<uint8_t> bytes;
    const bool read = in.ReadAll(bytes, uint32_t(size));
    in.Close();
    if (!read) return RES_FAILED_TO_LOAD;
    // The parse fills a fresh object that replaces loaded_ only on success, so a failed Load keeps
    // any texture loaded before it.
    auto loaded = std::make_unique<TextureFileData>();
    if (ReadTextureFile(bytes.data(), bytes.size(), *loaded) != kTextureFileOk) return RES_FAILED_TO_LOAD;
    loaded_ = std::move(loaded);
    return RES_RESOURCEOK;
}

void TextureResource::GetSize(uint32_t &width, uint32_t &height) const {
    width = loaded_ ? loaded_->width : 0;
    height = loaded_ ? loaded_->height : 0;
}

Bitmap *TextureResource::GetMip(uint32_t level, uint32_t layer, uint32_t, uint32_t) {
    // Levels are stored layer-major, at layer * levels + level, the order ReadTextureFile appends
    // them; the requested width and height are ignored and the stored level size is returned.
    if (!loaded_ || layer >= loaded_->layers || level >= loaded_->levels) return nullptr;
    const TextureFileData::Level &mip = loaded_->mips[size_t(layer) * loaded_->levels + level];
    // Codes 10 to 12 are the block formats and become raw bitmaps; RGB becomes opaque and RGBA a
    // bitmap with alpha.
    const bool raw = loaded_->format >= kFormatDXT1;
    auto *bitmap = new Bitmap(mip.width, mip.height, raw ? Bitmap::kRaw : loaded_->format == kFormatRGB
                                                                              ? Bitmap::kOpaque
                                                                              : Bitmap::kAlpha,
                              uint32_t(mip.bytes.size()));
    if (!mip.bytes.empty()) std::memcpy(bitmap->GetData(), mip.bytes.data(), mip.bytes.size());
    return bitmap;
}

bool TextureResource::GetMipLock() {
    ++mipLocks_;
    return true;
}

bool TextureResource::GetMipUnlock() {
    // Only a counter: an unlock without a matching lock returns false instead of going negative.
    if (mipLocks_ <= 0) return false;
    --mipLocks_;
    return true;
}

// Counts halvings of the larger side down to 1, plus one: for 16x4 that is 16, 8, 4, 2, 1, so 5;
// 1x1 and 0x0 both give 1.
uint32_t TextureResource::FullMipCount(uint32_t width, uint32_t height) {
    uint32_t side = width > height ? width : height;
    uint32_t levels = 1;
    while (side > 1) {
        side >>= 1;
        ++levels;
    }
    return levels;
}

bool TextureResource::SaveLockedInternal(File &file, Display *) {
    uint32_t width = 0, height = 0;
    GetSize(width, height);
    const uint32_t layers = GetDepth();
    const uint32_t levels = GetNumMipLevels();
    // Wrap mode 2 sets a bit and any other mode leaves it clear, the inverse of how
    // TextureResource's GetWrapS and GetWrapT read the flags.
    const uint32_t flags = (GetWrapS() == 2 ? 1u : 0u) | (GetWrapT() == 2 ? 2u : 0u) | (GetNormalMapHint() ? 4u : 0u);
    // Only the body is written, starting at the version; ReadTextureFile expects the VIRF magic,
    // size and type before it.
    bool ok = WriteU32(file, 1) && WriteU32(file, uint32_t(GetFormat())) && WriteU32(file, width) &&
              WriteU32(file, height) && WriteU32(file, layers) && WriteU32(file, levels) && WriteU32(file, flags);
    for (uint32_t layer = 0; ok && layer < layers; ++layer) {
        for (uint32_t level = 0; ok && level < levels; ++level) {
            // Requested sizes follow the same halving-to-1 rule ReadTextureFile checks; the width
            // and height written are the bitmap's own.
            uint32_t w = width >> level, h = height >> level;
            if (w == 0) w = 1;
            if (h == 0) h = 1;
            std::unique_ptr<Bitmap> mip(GetMip(level, layer, w, h));
            // A missing or empty mip ends the save at once, leaving a partly written body in the
            // file.
            if (!mip || mip->GetDataSize() == 0) return false;
            ok = WriteU32(file, mip->GetWidth()) && WriteU32(file, mip->GetHeight()) &&
                 WriteU32(file, mip->GetDataSize()) &&
                 file.Write(mip->GetData(), mip->GetDataSize(), 1) == mip->GetDataSize();
        }
    }
    return ok;
}

// ---------------------------------------------------------------------------

namespace {
void CollectKeys(const ConfigData &data, std::map<std::string, std::string> &keys) {
    for (size_t i = 0; i < data.GetChildCount(); ++i) {
        const ConfigData &item = data.GetChild(i);
        // Only direct children are collected; a later item with the same lower-cased name
        // overwrites an earlier one.
        keys[Lower(item.GetName())] = item.GetValue();
    }
}
} // namespace

bool AsciiTextureResource::ParseKeys(const std::string &text, std::map<std::string, std::string> &keys) {
    ConfigParser parser;
    // On success keys are added to whatever the map already holds; it is not cleared first.
    if (parser.ParseText(text.data(), text.size()) != ConfigParser::kOk) return false;
    CollectKeys(parser.GetRoot(), keys);
    return true;
}

int AsciiTextureResource::LoadTextureOptions(const ConfigData &data) {
    std::map<std::string, std::string> keys;
    CollectKeys(data, keys);
    return LoadTextureOptions(keys);
}

int AsciiTextureResource::LoadTextureOptions(const std::map<std::string, std::string> &keys) {
    // Keys apply in the map's sorted name order and stop at the first bad value; options applied
    // before it stay set.
    for (const auto &[name, raw] : keys) {
        if (ApplyTextureOption(name, raw) != 0) {
            loadError_ = "the value '" + raw + "' of " + name + " is not valid";
            return 1;
        }
    }
    return 0;
}

int AsciiTextureResource::ApplyTextureOption(const std::string &name, const std::string &raw) {
    {
        // Choices compare case-insensitively, while primary, alpha and unknown keys keep the raw
        // text.
        const std::string value = Lower(raw);
        int n = 0;
        if (name == "primary") {
            primary_ = raw;
        } else if (name == "alpha") {
            alpha_ = raw;
        } else if (name == "hint") {
            // Named hints map to 0 to 4; any other whole number is stored as given, with no range
            // check.
            if (value == "none") hint_ = 0;
            else if (value == "dxt1") hint_ = 1;
            else if (value == "dxt3") hint_ = 2;
            else if (value == "dxt5") hint_ = 3;
            else if (value == "auto") hint_ = 4;
            else if (Number(value, n)) hint_ = n;
            else return 1;
        } else if (name == "alphahint") {
            if (value == "none") alphaHint_ = 0;
            else if (value == "full") alphaHint_ = 1;
            else if (value == "mask") alphaHint_ = 2;
            else return 1;
        } else if (name == "tile") {
            // 2 means tiled and 1 not tiled; "s" tiles only S and "t" only T.
            if (value == "st") wrapS_ = wrapT_ = 2;
            else if (value == "s") wrapS_ = 2, wrapT_ = 1;
            else if (value == "t") wrapS_ = 1, wrapT_ = 2;
            else if (value == "none") wrapS_ = wrapT_ = 1;
            else return 1;
        } else if (name == "automip") {
            // Any non-empty AutoMip value is accepted; only "none" turns mips off through
            // UseMipMaps.
            if (value.empty()) return 1;
            autoMip_ = value;
        } else if (name == "normalmap" || name == "modifymap") {
            // Only "0" or "1" are accepted; the conditional picks which member receives the
            // result.
            if (value != "0" && value != "1") return 1;
            (name == "normalmap" ? normalMap_ : modifyMap_) = value == "1";
        } else {
            // Unknown names are kept verbatim instead of being refused.
            kept_[name] = raw;
        }
    }
    return 0;
}

int AsciiTextureResource::LoadDescription(const std::string &text, const std::string &folder) {
    std::map<std::string, std::string> keys;
    if (!ParseKeys(text, keys)) {
        loadError_ = "the description is not keyed text";
        return 1;
    }
    if (LoadTextureOptions(keys) != 0) return 1;
    // Checked after the options, so a bad value is reported ahead of a missing Primary.
    if (primary_.empty()) {
        loadError_ = "the description names no Primary image";
        return 1;
    }
    for (const std::string *name : {&primary_, &alpha_}) {
        if (!name->empty() && !SafeImageName(*name)) {
            loadError_ = "the image name '" + ShownText(*name) + "' does not lie in the description's folder";
            return 1;
        }
    }
    // The same names and places that DescribedImagePaths gives.
    auto place = [&folder](const std::string &name) { return folder + name; };
    auto load = [&](const std::string &name) -> std::unique_ptr<Bitmap> {
        std::string why;
        std::unique_ptr<Bitmap> loaded(Bitmap::Load(place(name).c_str(), &why));
        if (!loaded) {
            const std::string shown = ShownText(name);
            // Whether the file exists picks the message, and the decoder's why text is appended as
            // is.
            if (File::Exists(place(name).c_str()).Failed())
                loadError_ = "the image " + shown + " does not exist" + why;
            else
                loadError_ = shown + " cannot be used as a texture" + why;
        }
        return loaded;
    };
    std::unique_ptr<Bitmap> image = load(primary_);
    if (!image) return 1;
    if (!alpha_.empty()) {
        std::unique_ptr<Bitmap> alpha = load(alpha_);
        if (!alpha) return 1;
        if (!image->ApplyAlpha(*alpha)) {
            loadError_ = "the Alpha image " + alpha_ + " differs in size from the Primary image " + primary_;
            return 1;
        }
    }
    // An explicit AlphaHint wins; otherwise an image without alpha is kAlphaNone and one with
    // alpha is scanned.
    if (alphaHint_ >= 0) {
        alphaKind_ = alphaHint_;
    } else if (image->GetFormat() != Bitmap::kAlpha) {
        alphaKind_ = kAlphaNone;
    } else {
        bool all255 = true, binary = true;
        const uint8_t *p = image->GetData();
        // Reads byte 3 of each four-byte pixel: all 255 means none, only 0 and 255 means mask,
        // anything else means full; alphas 255, 0, 255 give mask and 255, 128 give full.
        for (uint32_t i = 0, n = image->GetWidth() * image->GetHeight(); i < n; ++i) {
            const uint8_t a = p[i * 4 + 3];
            if (a != 255) all255 = false;
            if (a != 0 && a != 255) binary = false;
        }
        alphaKind_ = all255 ? kAlphaNone : binary ? kAlphaMask : kAlphaFull;
    }
    // image_ is replaced only on success; options applied before a later failure stay set.
    image_ = std::move(image);
    return 0;
}

int AsciiTextureResource::LoadTxt(const char *file) {
    const std::string opened = OpenedName(*this, file);
    std::string text, why;
    if (!ReadTextureDescription(opened.c_str(), text, why)) {
        loadError_ = "the description cannot be read: " + why;
        return 1;
    }
    // Image names are resolved against the folder of the opened name, the database's file when
    // there is one.
    return LoadDescription(text, DescriptionFolder(opened));
}

void AsciiTextureResource::GetSize(uint32_t &width, uint32_t &height) const {
    width = image_ ? image_->GetWidth() : 0;
    height = image_ ? image_->GetHeight() : 0;
}

uint32_t AsciiTextureResource::GetNumMipLevels() const {
    if (!image_) return 0;
    // Mips are on unless AutoMip is "none", in which case one level is reported.
    if (!UseMipMaps()) return 1;
    return FullMipCount(image_->GetWidth(), image_->GetHeight());
}

Bitmap *AsciiTextureResource::GetMip(uint32_t level, uint32_t layer, uint32_t width, uint32_t height) {
    // Only level 0 of layer 0 is served, as a copy scaled to the requested size.
    if (!image_ || layer != 0 || level != 0) return nullptr;
    return ScaledCopy(*image_, width, height);
}

// ---------------------------------------------------------------------------

int ImageTextureResource::Load(const char *file) {
    std::unique_ptr<Bitmap> image(Bitmap::Load(OpenedName(*this, file).c_str()));
    if (!image) return RES_FAILED_TO_LOAD;
    image_ = std::move(image);
    return RES_RESOURCEOK;
}

void ImageTextureResource::GetSize(uint32_t &width, uint32_t &height) const {
    width = image_ ? image_->GetWidth() : 0;
    height = image_ ? image_->GetHeight() : 0;
}

int ImageTextureResource::GetFormat() {
    // Only an opaque bitmap reports RGB; no image, or one with alpha, reports RGBA.
    return image_ && image_->GetFormat() == Bitmap::kOpaque ? kFormatRGB : kFormatRGBA;
}

Bitmap *ImageTextureResource::GetMip(uint32_t level, uint32_t layer, uint32_t width, uint32_t height) {
    if (!image_ || layer != 0 || level != 0) return nullptr;
    return ScaledCopy(*image_, width, height);
}

void RegisterTextureResourceTypes() {
    // call_once makes repeated or concurrent calls register the types a single time.
    static std::once_flag once;
    std::call_once(once, [] {
        // Registered for the process: the plug-in tables own them.
        const UId &family = ResourceTypeFamily();
        new ResourceType<TextureResource>(PString("texture"), UId("6E1D2A40-3C57-4B1E-9A0F-2C7B5E8D1A01"), family);
        new ResourceType<AsciiTextureResource>(PString("texture.txt"), UId("6E1D2A40-3C57-4B1E-9A0F-2C7B5E8D1A02"),
                                               family);
        const char *const images[] = {"tga", "bmp", "png", "jpg"};
        for (int i = 0; i < 4; ++i) {
            char id[] = "6E1D2A40-3C57-4B1E-9A0F-2C7B5E8D1A10";
            // The image ids differ only in their last character, replaced by '0' + i, so "tga"
            // gets '0' and "jpg" gets '3'.
            id[sizeof id - 2] = char('0' + i);
            new ResourceType<ImageTextureResource>(PString(images[i]), UId(id), family);
        }
    });
}

// ---------------------------------------------------------------------------

ResourceTexture::ResourceTexture(std::string name, Resource *resource)
    : Texture(std::move(name)), resource_(resource) {
    // Starts unloaded; the reference taken over here is held until destruction.
    SetLoaded(false);
}

ResourceTexture::~ResourceTexture() {
    if (!resource_) return;
    // The lock is dropped before the reference, and only when Load obtained one.
    if (locked_) resource_->Unlock();
    resource_->ReleaseReference();
}

bool ResourceTexture::Load() {
    std::call_once(loadOnce_, [this] {
        // Runs once per texture; concurrent callers wait for it, and a failed lock is not retried
        // on later calls.
        locked_ = resource_ && resource_->Lock() == RES_RESOURCEOK;
        SetLoaded(locked_);
    });
    return locked_;
}

void ResourceTexture::SetPriority(float priority) {
    Texture::SetPriority(priority);
    if (resource_) resource_->SetPriority(priority);
}

std::shared_ptr<Texture> ResourceTexture::Duplicate() const {
    // The copy's constructor takes over one reference, so one is added first; its priority goes to
    // the Texture base only, and Load takes a separate lock.
    if (resource_) resource_->AddReference();
    auto copy = std::make_shared<ResourceTexture>(GetName(), resource_);
    copy->Texture::SetPriority(GetPriority());
    copy->Load();
    return copy;
}

} // namespace Vok
