/*
 * Decodes image files into 32-bit B, G, R, A bitmaps, and resamples them or replaces their alpha
 * in place. Load reads a whole file through the engine's file layer and hands the bytes to Decode.
 * Decode checks emptiness, kind, declared size limits and wholeness before it calls the image
 * library, which Images loads once, on first use. Each refusal writes its cause into why. ReadSize
 * reads at most a header's worth of bytes to find the size without decoding. ApplyAlpha and Scale
 * work only on formats 2 and 3.
 */
#include "vokdraw/Bitmap.h"

#include "vokbase/File.h"
#include "vokbase/Log.h"
#include "vokbase/ShownText.h"
#include "vokbase/platform/Module.h"
#include "vokdraw/ImageIntegrity.h"

#include <stb/stb_image.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace Vok {

namespace {

// The image library is loaded when the first image is decoded, not at the
// program's start: most commands decode none.
struct ImageCalls {
    // Each pointer takes its type from the library's own declaration, so the casts below match its
    // signatures.
    decltype(&::stbi_info_from_memory) info = nullptr;
    decltype(&::stbi_load_from_memory) load = nullptr;
    decltype(&::stbi_image_free) free = nullptr;
};

// Null when the library cannot be loaded: no image can then be decoded.
const ImageCalls *Images() {
    // The lambda runs once, on the first call, as a function-local static. Later calls return its
    // result, null included, and never try to load again.
    static const ImageCalls *const calls = []() -> const ImageCalls * {
        // This is static so the returned pointer stays valid after the lambda returns.
        static ImageCalls loaded;
        std::string error;
        void *library = Platform::OpenSystemLibrary("libstb.so.0", error);
        if (library) {
            loaded.info = reinterpret_cast<decltype(loaded.info)>(Platform::ModuleSymbol(library, "stbi_info_from_memory"));
            loaded.load = reinterpret_cast<decltype(loaded.load)>(Platform::ModuleSymbol(library, "stbi_load_from_memory"));
            loaded.free = reinterpret_cast<decltype(loaded.free)>(Platform::ModuleSymbol(library, "stbi_image_free"));
            // All three calls are needed; if any one is missing, calls stays null.
            if (loaded.info && loaded.load && loaded.free) return &loaded;
            error = "libstb.so.0 lacks a decoding call";
        }
        // Said once: every image then reads as unreadable, and the findings
        // alone would not tell why.
        if (LogClient *client = Log::GetClient("Render"); client && client->GetLevel() >= 1) {
            client->SetLineLevel(1);
            client->Printf("Bitmap> cannot load the image library: %s", error.c_str());
        }
        return nullptr;
    }();
    return calls;
}

} // namespace

Bitmap::Bitmap(uint32_t width, uint32_t height, int format, uint32_t bytes)
    : width_(width), height_(height), format_(format), data_(bytes, 0) {}

Bitmap::Bitmap(uint32_t width, uint32_t height, int format, uint32_t bytes, Uninitialised)
    : width_(width), height_(height), format_(format), data_(bytes) {}

Bitmap *Bitmap::Decode(const uint8_t *data, size_t size) { return Decode(data, size, nullptr); }

Bitmap *Bitmap::Decode(const uint8_t *data, size_t size, std::string *why) {
    // Prefixes the cause with ": " so callers can append it after a file name, and returns null so
    // each check fits on one line.
    auto refuse = [why](std::string cause) -> Bitmap * {
        if (why) *why = ": " + cause;
        return nullptr;
    };
    if (!data || size == 0) return refuse("the file is empty");
    // The library takes an int size, and int(size) is used below.
    if (size > 0x7FFFFFFF) return refuse("the file is larger than 2 GiB");
    if (DetectImageKind(data, size) == ImageKind::kUnknown) {
        if (const char *other = ForeignImageKind(data, size))
            return refuse(std::string("it is a ") + other + " image, not a PNG, JPEG, TGA or BMP image");
        return refuse("it is no PNG, JPEG, TGA or BMP image");
    }
    // The size its header declares is checked first: the library's own
    // header reader refuses large sizes as if the file were no image.
    uint32_t declaredWidth = 0, declaredHeight = 0;
    // When no declared size is found, these checks are skipped, and the library's checks after
    // info apply instead.
    if (DeclaredImageSize(data, size, declaredWidth, declaredHeight)) {
        if (declaredWidth > kMaxSide || declaredHeight > kMaxSide)
            return refuse(std::to_string(declaredWidth) + " x " + std::to_string(declaredHeight) +
                          " pixels is above the limit of " + std::to_string(kMaxSide) + " a side");
        // For example, 16384 x 16384 x 4 is 1 GiB, which is refused. 8192 x 8192 x 4 is exactly
        // 256 MiB; that is not above the limit, so it passes.
        if (uint64_t(declaredWidth) * declaredHeight * 4 > kMaxBytes)
            return refuse(std::to_string(declaredWidth) + " x " + std::to_string(declaredHeight) +
                          " pixels is above the limit of " + std::to_string(kMaxBytes >> 20) + " MiB decoded");
    }
    // A cut or damaged file is refused, not decoded with zeros in its place.
    if (!ImageDataIsWhole(data, size)) return refuse("it is no whole PNG, JPEG, TGA or BMP image (damaged or cut short)");
    const ImageCalls *images = Images();
    if (!images) return refuse("the image library libstb.so.0 cannot be loaded");
    int w = 0, h = 0, channels = 0;
    // info reads the header only. The channel count that is used comes from load.
    if (!images->info(data, int(size), &w, &h, &channels)) return refuse("it is no PNG, JPEG, TGA or BMP image");
    if (w <= 0 || h <= 0) return refuse("it declares no size");
    if (uint32_t(w) > kMaxSide || uint32_t(h) > kMaxSide)
        return refuse(std::to_string(w) + " x " + std::to_string(h) + " pixels is above the limit of " +
                      std::to_string(kMaxSide) + " a side");
    if (uint64_t(w) * uint64_t(h) * 4 > kMaxBytes)
        return refuse(std::to_string(w) + " x " + std::to_string(h) + " pixels is above the limit of " +
                      std::to_string(kMaxBytes >> 20) + " MiB decoded");
    int dw = 0, dh = 0, dc = 0;
    // The last argument asks for four channels per pixel whatever the file holds; dc receives the
    // file's own channel count.
    stbi_uc *pixels = images->load(data, int(size), &dw, &dh, &dc, 4);
    if (!pixels) return refuse("its data cannot be decoded");
    // The decoded size must equal the size info reported, so the limits checked above also hold
    // for this buffer.
    if (dw != w || dh != h) {
        images->free(pixels);
        return refuse("its data do not have the size its header declares");
    }
    // In stb's channel counts, 2 is grey with alpha and 4 is RGBA; 1 and 3 have no alpha.
    const bool alpha = dc == 2 || dc == 4;
    // The byte count fits in 32 bits because w * h * 4 is at most 256 MiB after the checks above.
    auto *bitmap = new Bitmap(uint32_t(w), uint32_t(h), alpha ? kAlpha : kOpaque, uint32_t(w) * uint32_t(h) * 4,
                              Uninitialised());
    uint8_t *out = bitmap->data_.data();
    const size_t count = size_t(w) * size_t(h);
    // The library gives R, G, B, A, and the bitmap stores B, G, R, A, so bytes 0 and 2 are
    // swapped. Opaque images get alpha 255 whatever load wrote there.
    for (size_t i = 0; i < count; ++i) {
        out[i * 4 + 0] = pixels[i * 4 + 2];
        out[i * 4 + 1] = pixels[i * 4 + 1];
        out[i * 4 + 2] = pixels[i * 4 + 0];
        out[i * 4 + 3] = alpha ? pixels[i * 4 + 3] : 255;
    }
    images->free(pixels);
    return bitmap;
}

Bitmap *Bitmap::Load(const char *path) { return Load(path, nullptr); }

Bitmap *Bitmap::Load(const char *path, std::string *why) {
    // why is cleared first, so a file that simply does not exist leaves it empty.
    if (why) why->clear();
    if (!path) return nullptr;
    File file;
    // errno is reset so that the value read after a failure belongs to this open.
    errno = 0;
    if (file.Open(path, File::kReadDetect).Failed()) {
        const int error = errno;
        if (!why) return nullptr;
        std::error_code ignored;
        const std::filesystem::path disk(path);
        // Causes are tried in order: the file layer's refusal of a non-regular file, then a
        // symbolic link to nothing, then any errno but ENOENT. A plain missing file leaves why
        // empty.
        if (file.RefusedKind())
            *why = std::string(": it is ") + file.RefusedKind() + ", not a regular file";
        else if (std::filesystem::is_symlink(std::filesystem::symlink_status(disk, ignored)) &&
            !std::filesystem::exists(disk, ignored))
            *why = ": it is a symbolic link to '" + ShownText(std::filesystem::read_symlink(disk, ignored).string()) +
                   "', which does not exist";
        else if (error != 0 && error != ENOENT)
            *why = std::string(": ") + std::strerror(error);
        return nullptr;
    }
    const int32_t size = file.Size();
    // A compressed image is never larger than its decoded limit.
    if (size <= 0) {
        if (why) *why = ": the file is empty";
        return nullptr;
    }
    // The file's own size is compared with the decoded limit, as the comment above explains.
    if (uint64_t(size) > kMaxBytes) {
        if (why) *why = ": the file is larger than the limit of " + std::to_string(kMaxBytes >> 20) + " MiB";
        return nullptr;
    }
    // (A packed file's length is its header's: the room grows as its bytes
    // come.)
    std::vector<uint8_t> bytes;
    errno = 0;
    const bool read = file.ReadAll(bytes, uint32_t(size));
    // errno is taken before Close, so Close cannot change it.
    const int error = errno;
    file.Close();
    if (!read) {
        if (why) *why = ": " + (error ? std::string(std::strerror(error)) : std::string("the file cannot be read whole"));
        return nullptr;
    }
    // Decode fills why itself when it refuses.
    return Decode(bytes.data(), bytes.size(), why);
}

bool Bitmap::ReadSize(const char *path, uint32_t &width, uint32_t &height) {
    width = height = 0;
    if (!path) return false;
    File file;
    if (file.Open(path, File::kReadDetect).Failed()) return false;
    const int32_t size = file.Size();
    // Headers (a JPEG's frame may follow large metadata segments) lie well
    // within this.
    constexpr int32_t kHeaderBytes = 256 * 1024;
    // For example, a 1 MiB JPEG reads its first 262144 bytes, and a 10 KB PNG is read whole.
    const int32_t wanted = size < kHeaderBytes ? size : kHeaderBytes;
    if (wanted <= 0) return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(wanted));
    // A short read is accepted; only the bytes actually got are examined.
    const uint32_t got = file.Read(bytes.data(), uint32_t(wanted), 1);
    file.Close();
    if (got == 0) return false;
    // The program's own header reader is tried first, and the library only when that finds no
    // size.
    if (DeclaredImageSize(bytes.data(), got, width, height)) return true;
    const ImageCalls *images = Images();
    if (!images) return false;
    int w = 0, h = 0, channels = 0;
    if (!images->info(bytes.data(), int(got), &w, &h, &channels) || w <= 0 || h <= 0) return false;
    width = uint32_t(w);
    height = uint32_t(h);
    return true;
}

bool Bitmap::ApplyAlpha(const Bitmap &alpha) {
    if (alpha.width_ != width_ || alpha.height_ != height_) return false;
    // Format 5 holds raw bytes, not pixels, so it is refused on either side.
    if ((format_ != kAlpha && format_ != kOpaque) || (alpha.format_ != kAlpha && alpha.format_ != kOpaque)) return false;
    const size_t count = size_t(width_) * height_;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *a = &alpha.data_[i * 4];
        // Luminance (ITU-R BT.601 weights, integer form).
        data_[i * 4 + 3] = uint8_t((a[2] * 299u + a[1] * 587u + a[0] * 114u + 500u) / 1000u);
    }
    // The result is format 2 even when this bitmap was opaque.
    format_ = kAlpha;
    return true;
}

bool Bitmap::Scale(uint32_t width, uint32_t height) {
    if (format_ != kAlpha && format_ != kOpaque) return false;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
    // The same size returns true and leaves the pixels untouched.
    if (width == width_ && height == height_) return true;
    Bytes out(size_t(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        // Source rows span [y0, y1). Shrinking a height of 10 to 4 gives rows 0-2, 2-5, 5-7 and
        // 7-10.
        const uint32_t y0 = uint32_t(uint64_t(y) * height_ / height);
        uint32_t y1 = uint32_t((uint64_t(y) + 1) * height_ / height);
        // When enlarging, a span can be empty. Growing a height of 2 to 4 gives y0 = y1 = 0 for y
        // = 0, which is widened here to one source row.
        if (y1 <= y0) y1 = y0 + 1;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t x0 = uint32_t(uint64_t(x) * width_ / width);
            uint32_t x1 = uint32_t((uint64_t(x) + 1) * width_ / width);
            if (x1 <= x0) x1 = x0 + 1;
            uint64_t sum[4] = {0, 0, 0, 0};
            for (uint32_t sy = y0; sy < y1; ++sy)
                for (uint32_t sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 4; ++c) sum[c] += data_[(size_t(sy) * width_ + sx) * 4 + c];
            const uint64_t n = uint64_t(y1 - y0) * (x1 - x0);
            // Adding n / 2 rounds the mean to the nearest value.
            for (int c = 0; c < 4; ++c) out[(size_t(y) * width + x) * 4 + c] = uint8_t((sum[c] + n / 2) / n);
        }
    }
    // The pixels are replaced only after the whole target is built, because the loop reads data_
    // throughout.
    data_.swap(out);
    width_ = width;
    height_ = height;
    return true;
}

} // namespace Vok
