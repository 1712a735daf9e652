// Whole and damaged image files: each format's bytes made by hand here (the
// PNG with a stored deflate block whose checksums this file computes on its
// own), then cut, flipped or left whole.
#include "vokdraw/Bitmap.h"
#include "vokdraw/ImageIntegrity.h"

#include <gtest/gtest.h>

#include <initializer_list>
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
// An 8x8 grey JPEG, baseline, one component: SOI; DQT (table 0, all ones);
// SOF0 (8 bits, 8x8, one component, id 1, 1x1 sampling, table 0); DHT DC
// table 0 and AC table 0, each one code of length 1 for the value 0; SOS
// (component 1, tables 0/0, spectrum 0-63); entropy bits 0 (DC difference
// 0) and 0 (end of block), padded with ones; EOI. Every pixel is 128.
Bytes JpegHead(uint8_t sof = 0xC0) {
    Bytes b = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    b.insert(b.end(), 64, 0x01);
    b.insert(b.end(), {0xFF, sof, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00});
    return b;
}
Bytes JpegHuffman(uint8_t classAndId) {
    Bytes b = {0xFF, 0xC4, 0x00, 0x14, classAndId, 0x01};
    b.insert(b.end(), 15, 0x00);
    b.push_back(0x00);
    return b;
}
Bytes JpegScan(uint8_t tables = 0x00, uint8_t start = 0x00, uint8_t end = 0x3F) {
    return {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, tables, start, end, 0x00};
}
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
const Bytes kJpegEnd = {0x3F, 0xFF, 0xD9};
const Bytes kJpeg = Join({JpegHead(), JpegHuffman(0x00), JpegHuffman(0x10), JpegScan(), kJpegEnd});
// The same head, with scan bytes holding a stuffed 0xFF and a restart marker.
const Bytes kJpegStuffed = Join({JpegHead(), JpegHuffman(0x00), JpegHuffman(0x10), JpegScan(),
                                 {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78, 0xFF, 0xD9}});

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
        {"jpeg with stuffed bytes and a restart marker", kJpegStuffed, true},
        {"jpeg cut before EOI", Cut(kJpeg, 2), false},
        {"jpeg cut inside the scan", Cut(kJpegStuffed, 6), false},
        {"jpeg whose segment runs past the end", Cut(kJpeg, 8), false},
        {"jpeg without a scan", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, false},
        // Tables a scan needs that no segment defined.
        {"jpeg without its AC table", Join({JpegHead(), JpegHuffman(0x00), JpegScan(), kJpegEnd}), false},
        {"jpeg without its DC table", Join({JpegHead(), JpegHuffman(0x10), JpegScan(), kJpegEnd}), false},
        {"jpeg whose scan names table 1", Join({JpegHead(), JpegHuffman(0x00), JpegHuffman(0x10), JpegScan(0x11), kJpegEnd}), false},
        {"jpeg whose tables come after the scan", Join({JpegHead(), JpegScan(), kJpegEnd, JpegHuffman(0x00), JpegHuffman(0x10)}), false},
        {"jpeg without its quantisation table",
         Join({Bytes(kJpeg.begin(), kJpeg.begin() + 2), Bytes(kJpeg.begin() + 71, kJpeg.end())}), false},
        {"jpeg whose scan names another component", With(kJpeg, kJpeg.size() - 8, 0x02), false},
        {"jpeg scan before its frame", Join({Bytes{0xFF, 0xD8}, JpegHuffman(0x00), JpegHuffman(0x10), JpegScan(), kJpegEnd}), false},
        {"jpeg with a Huffman class 2", Join({JpegHead(), JpegHuffman(0x20), JpegHuffman(0x00), JpegHuffman(0x10), JpegScan(), kJpegEnd}), false},
        {"jpeg with Huffman table 4", Join({JpegHead(), JpegHuffman(0x04), JpegHuffman(0x00), JpegHuffman(0x10), JpegScan(), kJpegEnd}), false},
        {"jpeg whose Huffman values run past their segment",
         Join({JpegHead(), With(JpegHuffman(0x00), 6, 0x02), JpegHuffman(0x10), JpegScan(), kJpegEnd}), false},
        // A progressive frame's first DC scan needs no AC table; its AC scans do.
        {"progressive jpeg, DC scan only", Join({JpegHead(0xC2), JpegHuffman(0x00), JpegScan(0x00, 0, 0), kJpegEnd}), true},
        {"progressive jpeg, AC scan without its table",
         Join({JpegHead(0xC2), JpegHuffman(0x00), JpegScan(0x00, 1, 63), kJpegEnd}), false},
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

TEST(ImageIntegrity, TheHandMadeJpegDecodes) {
    std::unique_ptr<Vok::Bitmap> bitmap(Vok::Bitmap::Decode(kJpeg.data(), kJpeg.size()));
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->GetWidth(), 8u);
    EXPECT_EQ(bitmap->GetHeight(), 8u);
    EXPECT_EQ(Bytes(bitmap->GetData(), bitmap->GetData() + 4), (Bytes{128, 128, 128, 255}));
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
