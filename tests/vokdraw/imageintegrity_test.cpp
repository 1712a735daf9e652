// Whole and damaged image files: each format's bytes made by hand here (the
// PNG with a stored deflate block whose checksums this file computes on its
// own), then cut, flipped or left whole.
#include "vokdraw/Bitmap.h"
#include "vokdraw/ImageIntegrity.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Crc32(const Bytes &data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t Adler32(const Bytes &data) {
    uint32_t a = 1, b = 0;
    for (uint8_t x : data) {
        a = (a + x) % 65521u;
        b = (b + a) % 65521u;
    }
    return b << 16 | a;
}

void Be32(Bytes &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void Chunk(Bytes &png, const char *type, const Bytes &body, bool rightCrc = true) {
    Be32(png, uint32_t(body.size()));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    png.insert(png.end(), typed.begin(), typed.end());
    Be32(png, Crc32(typed) ^ (rightCrc ? 0u : 1u));
}

struct PngParts {
    bool idatCrc = true;
    bool textCrc = true;
    bool adler = true;
    bool end = true;
};

// A 2 x 1 RGB PNG: filter byte 0, then two pixels, in one stored deflate
// block (header 78 01, block 01 len ~len, data, Adler-32).
Bytes Png(const PngParts &parts) {
    const Bytes raw = {0, 255, 0, 0, 0, 0, 255};
    Bytes zlib = {0x78, 0x01, 0x01, uint8_t(raw.size()), 0x00, uint8_t(~raw.size()), 0xFF};
    zlib.insert(zlib.end(), raw.begin(), raw.end());
    Be32(zlib, Adler32(raw) ^ (parts.adler ? 0u : 0x10u));
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Chunk(png, "IHDR", {0, 0, 0, 2, 0, 0, 0, 1, 8, 2, 0, 0, 0});
    Chunk(png, "tEXt", {'a', 0, 'b'}, parts.textCrc);
    Chunk(png, "IDAT", zlib, parts.idatCrc);
    if (parts.end) Chunk(png, "IEND", {});
    return png;
}

// 2x1 uncompressed true-colour TGA, 32 bits; the same as RLE (one run of
// two pixels, 24 bits); 1x1 BMP, 24 bits with its row padded to 4 bytes.
const Bytes kTga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 32, 0x28, 10, 20, 30, 40, 50, 60, 70, 80};
const Bytes kRleTga = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 24, 0x20, 0x81, 1, 2, 3};
const Bytes kRawPacketTga = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 24, 0x20, 0x01, 1, 2, 3, 4, 5, 6};
const Bytes kBmp = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0,
                    0, 0, 0, 0, 4, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    7, 8, 9, 0};
// The marker structure of a JPEG: SOI, an APP0 segment, SOS and entropy
// bytes with a stuffed 0xFF and a restart marker, then EOI.
const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xDA, 0x00, 0x04, 0x00, 0x00,
                     0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78, 0xFF, 0xD9};

Bytes Cut(const Bytes &b, size_t drop) { return Bytes(b.begin(), b.end() - long(drop)); }
Bytes With(Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
}

TEST(ImageIntegrity, WholeAndDamagedFilesOfEachFormat) {
    Bytes trailing = Png({});
    trailing.push_back(0);
    const struct {
        const char *what;
        Bytes bytes;
        bool whole;
    } cases[] = {
        {"png", Png({}), true},
        {"png with bytes after IEND", trailing, true},
        {"png with a damaged ancillary chunk", Png({.textCrc = false}), true},
        {"png with a damaged IDAT crc", Png({.idatCrc = false}), false},
        {"png whose zlib data fails its Adler-32", Png({.adler = false}), false},
        {"png without IEND", Png({.end = false}), false},
        {"png cut inside IDAT", Cut(Png({}), 20), false},
        {"tga", kTga, true},
        {"tga one byte short", Cut(kTga, 1), false},
        {"rle tga", kRleTga, true},
        {"rle tga without its run pixel", Cut(kRleTga, 3), false},
        {"rle tga with a raw packet", kRawPacketTga, true},
        {"rle tga whose raw packet ends early", Cut(kRawPacketTga, 1), false},
        {"rle tga that runs out of packets", With(kRleTga, 18, 0x80), false},
        {"bmp", kBmp, true},
        {"bmp without the last row's padding", Cut(kBmp, 1), true},
        {"bmp missing a pixel byte", Cut(kBmp, 2), false},
        {"jpeg", kJpeg, true},
        {"jpeg cut before EOI", Cut(kJpeg, 2), false},
        {"jpeg cut inside the scan", Cut(kJpeg, 6), false},
        {"jpeg whose segment runs past the end", Cut(kJpeg, 19), false},
        {"jpeg without a scan", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, false},
        {"gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Vok::ImageDataIsWhole(c.bytes.data(), c.bytes.size()), c.whole) << c.what;
        // A damaged file never decodes.
        if (!c.whole) {
            EXPECT_EQ(std::unique_ptr<Vok::Bitmap>(Vok::Bitmap::Decode(c.bytes.data(), c.bytes.size())), nullptr)
                << c.what;
        }
    }
}

TEST(ImageIntegrity, TheHandMadePngDecodes) {
    const Bytes png = Png({});
    std::unique_ptr<Vok::Bitmap> bitmap(Vok::Bitmap::Decode(png.data(), png.size()));
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->GetWidth(), 2u);
    // B, G, R, A: a red pixel, then a blue one.
    EXPECT_EQ(Bytes(bitmap->GetData(), bitmap->GetData() + 8), (Bytes{0, 0, 255, 255, 255, 0, 0, 255}));
}

} // namespace
