#pragma once
// Vok::Bitmap: an image in memory. Pixels of formats 2 and 3 are 32 bits,
// bytes B, G, R, A (the order the texture compressor takes); format 5 holds
// raw bytes (a compressed mip level).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <vector>

namespace Vok {

class Bitmap {
public:
    enum Format : int { kAlpha = 2, kOpaque = 3, kRaw = 5 };
    // Limits of a decoded image.
    static constexpr uint32_t kMaxSide = 16384;
    static constexpr uint64_t kMaxBytes = 256ull << 20;

    Bitmap() = default;
    Bitmap(uint32_t width, uint32_t height, int format, uint32_t bytes);

    // Decodes a PNG, JPEG, TGA (plain or RLE) or BMP file, read through the
    // engine's file layer (substitutions work). Format 2 when the image has
    // an alpha channel, else 3 (alpha 255). Null when the file cannot be
    // read, is no such image, is cut short or damaged (ImageDataIsWhole),
    // or is larger than the limits.
    static Bitmap *Load(const char *path);
    // The same; when null is returned, why receives the cause as ": cause"
    // (the system's error text, the limit crossed, the damage found), or
    // "" for a file that simply does not exist.
    static Bitmap *Load(const char *path, std::string *why);
    // Decodes image bytes held in memory (same rules), with the cause as
    // above.
    static Bitmap *Decode(const uint8_t *data, size_t size, std::string *why);
    // Decodes image bytes held in memory (same rules).
    static Bitmap *Decode(const uint8_t *data, size_t size);
    // The size an image file declares in its header, read without decoding
    // it (the first 256 KB at most). False when the file cannot be read or
    // no size is found there.
    static bool ReadSize(const char *path, uint32_t &width, uint32_t &height);
    // Replaces the alpha bytes by the luminance of the alpha image, which
    // must be of the same size; the result is format 2. False otherwise.
    bool ApplyAlpha(const Bitmap &alpha);

    // Resamples to width x height with a box filter (each target pixel the
    // mean of the source pixels it covers). 32-bit formats only.
    bool Scale(uint32_t width, uint32_t height);

    uint32_t GetWidth() const { return width_; }
    uint32_t GetHeight() const { return height_; }
    int GetFormat() const { return format_; }
    void SetFormat(int format) { format_ = format; }
    uint8_t *GetData() { return data_.data(); }
    const uint8_t *GetData() const { return data_.data(); }
    uint32_t GetDataSize() const { return uint32_t(data_.size()); }

private:
    // Bytes that are not zeroed when made: a decoded image writes every
    // byte anyway, and zeroing fresh pages first costs as much as decoding.
    template <class T>
    struct UninitialisedAllocator : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = UninitialisedAllocator<U>;
        };
        UninitialisedAllocator() = default;
        template <class U>
        UninitialisedAllocator(const UninitialisedAllocator<U> &) {}
        template <class U>
        void construct(U *p) {
            ::new (static_cast<void *>(p)) U;
        }
        template <class U, class... Args>
        void construct(U *p, Args &&...args) {
            ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
        }
    };
    using Bytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;
    struct Uninitialised {};
    Bitmap(uint32_t width, uint32_t height, int format, uint32_t bytes, Uninitialised);

    uint32_t width_ = 0;
    uint32_t height_ = 0;
    int format_ = kOpaque;
    Bytes data_;
};

} // namespace Vok
