// Reading ".texture" files: the header, the per-level records and every
// way a file can be damaged, against byte fixtures written out by hand.
#include "vokdraw/TextureResource.h"
#include "vokstore/Resource.h"

#include "redtexture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// DXT1, 8 x 4, two levels, flags 4 (normal map): level 0 8 x 4 = two 8-byte
// blocks (16 bytes), level 1 4 x 2 = one block (8 bytes). Size of the rest:
// 4 + 28 + (12 + 16) + (12 + 8) = 80 = 0x50; 88 bytes in all.
Bytes DxtFile() {
    // The fixture is ten little-endian 32-bit header fields at the offsets RefusesDamagedFiles
    // overwrites (size at 4, format at 16, width at 20, height at 24, levels at 32, flags at 36),
    // followed by level 0's record of width, height and byte count at 40, 44 and 48.
    Bytes b = {0x56, 0x49, 0x52, 0x46, 0x50, 0x00, 0x00, 0x00, 0x4D, 0x4D, 0x54, 0x46, 0x01, 0x00, 0x00, 0x00,
               0x0A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
               0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
               // level 0
               0x08, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00};
    // Level 0's data counts up from 0 while level 1's runs from 0xA0, so a test can tell which
    // level's bytes it got back and check that none were shifted.
    for (int i = 0; i < 16; ++i) b.push_back(uint8_t(i));
    // Level 1's record starts at offset 68: width 4, height 2 and 8 bytes, one DXT1 block, the
    // count that "level 1 count" later damages.
    b.insert(b.end(), {0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00});
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(0xA0 + i));
    return b;
}

// The reader gets exactly the vector's size, so a cut or padded vector is precisely what it sees.
int Read(const Bytes &b, Vok::TextureFileData &out) { return Vok::ReadTextureFile(b.data(), b.size(), out); }

TEST(TextureFile, ReadsTheOneLevelRgbFile) {
    const Bytes file = RedTextureFile();
    ASSERT_EQ(file.size(), 116u);
    Vok::TextureFileData data;
    ASSERT_EQ(Read(file, data), Vok::kTextureFileOk);
    EXPECT_EQ(data.format, 3u);
    EXPECT_EQ(data.width, 4u);
    EXPECT_EQ(data.height, 4u);
    EXPECT_EQ(data.layers, 1u);
    EXPECT_EQ(data.levels, 1u);
    EXPECT_EQ(data.flags, 3u);
    ASSERT_EQ(data.mips.size(), 1u);
    EXPECT_EQ(data.mips[0].bytes.size(), 64u);
    EXPECT_EQ(Bytes(data.mips[0].bytes.begin(), data.mips[0].bytes.begin() + 4), (Bytes{0, 0, 0xFF, 0xFF}));
}

TEST(TextureFile, ReadsDxtLevelsWithHalvedSizes) {
    Vok::TextureFileData data;
    ASSERT_EQ(Read(DxtFile(), data), Vok::kTextureFileOk);
    EXPECT_EQ(data.format, 10u);
    EXPECT_EQ(data.flags, 4u);
    ASSERT_EQ(data.mips.size(), 2u);
    EXPECT_EQ(data.mips[0].width, 8u);
    EXPECT_EQ(data.mips[0].height, 4u);
    EXPECT_EQ(data.mips[0].bytes[15], 15);
    EXPECT_EQ(data.mips[1].width, 4u);
    EXPECT_EQ(data.mips[1].height, 2u);
    EXPECT_EQ(data.mips[1].bytes, (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
}

TEST(TextureFile, LevelByteCounts) {
    struct Row {
        uint32_t format, width, height;
        uint64_t bytes;
    } rows[] = {
        {1, 4, 4, 64},     {3, 1, 1, 4},      {10, 1, 1, 8},   {10, 5, 4, 16},  {10, 8, 8, 32},
        {11, 1, 1, 16},    {12, 8, 5, 64},    {2, 4, 4, 0},    {0, 4, 4, 0},    {13, 4, 4, 0},
        {3, 16384, 16384, 1073741824ull},
    };
    // Block formats round each side up to whole 4 x 4 blocks: format 10 at 5 x 4 is 2 x 1 blocks
    // of 8 bytes, 16, and format 12 at 8 x 5 is 2 x 2 blocks of 16 bytes, 64. Formats 0, 2 and 13
    // give 0, and 16384 x 16384 at 4 bytes a pixel is 2^30, which needs the 64-bit result.
    for (const Row &r : rows)
        EXPECT_EQ(Vok::TextureLevelBytes(r.format, r.width, r.height), r.bytes)
            << r.format << " " << r.width << "x" << r.height;
}

TEST(TextureFile, RefusesDamagedFiles) {
    // (offset of a 32-bit field, value written there) on the DXT file.
    struct Row {
        const char *what;
        size_t offset;
        uint32_t value;
    } rows[] = {
        {"magic", 0, 0x46524957},      {"size too large", 4, 0x51}, {"size too small", 4, 0x4F},
        {"type", 8, 0x46544D4E},       {"version 2", 12, 2},        {"version 0", 12, 0},
        {"format 2", 16, 2},           {"format 13", 16, 13},       {"width 0", 20, 0},
        {"width 16385", 20, 16385},    {"height 0", 24, 0},         {"two layers", 28, 2},
        {"no level", 32, 0},           {"five levels on 8x4", 32, 5}, {"flags 8", 36, 8},
        {"level 0 width", 40, 4},      {"level 0 height", 44, 8},   {"level 0 count", 48, 8},
        {"level 0 huge count", 48, 0xFFFFFFF0u}, {"level 1 width", 68, 2}, {"level 1 count", 76, 16},
    };
    for (const Row &r : rows) {
        Bytes file = DxtFile();
        // Each row overwrites one field, lowest byte first, and leaves the rest of a valid file as
        // it is, so a refusal can only come from that field.
        for (int i = 0; i < 4; ++i) file[r.offset + i] = uint8_t(r.value >> (8 * i));
        Vok::TextureFileData data;
        EXPECT_EQ(Read(file, data), Vok::kTextureFileMalformed) << r.what;
    }
    // Four levels on 8x4 is the full chain (8x4, 4x2, 2x1, 1x1): the level
    // count is fine, the missing levels are not.
    Bytes four = DxtFile();
    // The level count is the low byte of the field at 32.
    four[32] = 4;
    Vok::TextureFileData data;
    EXPECT_EQ(Read(four, data), Vok::kTextureFileMalformed);
    // Every cut, and one trailing byte with a matching size field.
    const Bytes whole = DxtFile();
    // Each prefix from the empty buffer up to 87 of the 88 bytes has to be refused.
    for (size_t cut = 0; cut < whole.size(); ++cut)
        EXPECT_EQ(Read(Bytes(whole.begin(), whole.begin() + cut), data), Vok::kTextureFileMalformed) << cut;
    Bytes longer = whole;
    longer.push_back(0);
    // 0x51 = 81 makes the size field agree with the 89-byte buffer, so only the byte beyond the
    // last level's data is left to refuse.
    longer[4] = 0x51;
    EXPECT_EQ(Read(longer, data), Vok::kTextureFileMalformed);
}

TEST(TextureFile, TextureResourceLoadsAndHandsOutMips) {
    // mkdtemp overwrites the six X's in place, so pattern becomes the folder's path and is used
    // again to remove it at the end.
    char pattern[] = "/tmp/texturefile_test.XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string path = std::string(pattern) + "/d.texture";
    const Bytes file = DxtFile();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
    Vok::TextureResource texture(Vok::PString("d.texture"), nullptr);
    ASSERT_EQ(texture.Load(path.c_str()), Vok::RES_RESOURCEOK);
    uint32_t w = 0, h = 0;
    texture.GetSize(w, h);
    EXPECT_EQ(w, 8u);
    EXPECT_EQ(h, 4u);
    EXPECT_EQ(texture.GetFormat(), 10);
    EXPECT_EQ(texture.GetNumMipLevels(), 2u);
    EXPECT_EQ(texture.GetWrapS(), 1);
    // Flags 4 in the header come out as the normal-map hint.
    EXPECT_EQ(texture.GetNormalMapHint(), 1);
    std::unique_ptr<Vok::Bitmap> mip(texture.GetMip(1, 0, 4, 2));
    ASSERT_TRUE(mip);
    EXPECT_EQ(mip->GetFormat(), Vok::Bitmap::kRaw);
    // Level 1 comes back as its 8 stored DXT bytes, raw and not decoded.
    EXPECT_EQ(mip->GetDataSize(), 8u);
    EXPECT_EQ(mip->GetData()[0], 0xA0);
    // A level past the two that are stored, or a layer past the one that is stored, gives null.
    EXPECT_EQ(texture.GetMip(2, 0, 1, 1), nullptr);
    EXPECT_EQ(texture.GetMip(0, 1, 8, 4), nullptr);

    // A damaged file fails and leaves nothing loaded.
    const Bytes cut(file.begin(), file.end() - 1);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(cut.data()), std::streamsize(cut.size()));
    // A second resource, so the failed load cannot be mixed up with the state of the loaded one.
    Vok::TextureResource damaged(Vok::PString("e.texture"), nullptr);
    EXPECT_EQ(damaged.Load(path.c_str()), Vok::RES_FAILED_TO_LOAD);
    EXPECT_EQ(damaged.GetLoadedFile(), nullptr);
    // A missing path fails in the same way as a damaged file.
    EXPECT_EQ(damaged.Load((std::string(pattern) + "/missing.texture").c_str()), Vok::RES_FAILED_TO_LOAD);
    // The file goes first, because rmdir removes only an empty folder.
    std::remove(path.c_str());
    rmdir(pattern);
}

} // namespace
