// What the texture description reader and the image loader accept: regular
// files only, bounded, whatever the line ends; every refusal says what the
// file is or which limit it passed.
#include "vokdraw/Bitmap.h"
#include "vokdraw/TextureResource.h"

#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A special file of each kind, made in the folder under the name; false
// when this kind cannot be made here (an unreadable file for root).
enum class Special { kFifo, kDevZeroLink, kFolder, kUnreadable };

bool Make(Special kind, const std::string &path) {
    switch (kind) {
    case Special::kFifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case Special::kDevZeroLink: fs::create_symlink("/dev/zero", path); return true;
    case Special::kFolder: fs::create_directory(path); return true;
    case Special::kUnreadable:
        // Root reads whatever the permission bits say.
        if (::geteuid() == 0) return false;
        std::ofstream(path) << "Primary=a.png\n";
        return ::chmod(path.c_str(), 0) == 0;
    }
    return false;
}

struct SpecialCase {
    Special kind;
    const char *cause;
};
const SpecialCase kSpecials[] = {
    {Special::kFifo, "it is a FIFO (named pipe), not a regular file"},
    {Special::kDevZeroLink, "it is a device, not a regular file"},
    {Special::kFolder, "it is a folder, not a regular file"},
    {Special::kUnreadable, "Permission denied"},
};

TEST(TextureDescription, OnlyARegularFileIsReadWithEveryOtherKindNamed) {
    testutil::TempFolder dir;
    int n = 0;
    for (const SpecialCase &c : kSpecials) {
        const std::string path = dir.File("d" + std::to_string(n++) + ".texture.txt");
        if (!Make(c.kind, path)) continue;
        SCOPED_TRACE(c.cause);
        std::string text = "stale", why;
        // Returns at once: nothing waits for a FIFO's writer or reads a
        // device without end.
        EXPECT_FALSE(Vok::ReadTextureDescription(path.c_str(), text, why));
        EXPECT_EQ(why, c.cause);
        EXPECT_EQ(text, "");

        // The load says the same.
        Vok::AsciiTextureResource resource(Vok::PString("d.texture.txt"), nullptr);
        EXPECT_NE(resource.LoadTxt(path.c_str()), 0);
        EXPECT_EQ(resource.GetLoadError(), std::string("the description cannot be read: ") + c.cause);
    }
    std::string text, why;
    EXPECT_FALSE(Vok::ReadTextureDescription(dir.File("none.texture.txt").c_str(), text, why));
    EXPECT_EQ(why, "it does not exist");
}

TEST(TextureDescription, ADescriptionAboveTheLimitIsRefusedUnread) {
    testutil::TempFolder dir;
    const std::string path = dir.File("big.texture.txt");
    {
        std::ofstream out(path, std::ios::binary);
        out << "Primary=a.png\n" << std::string(Vok::kMaxDescriptionBytes - 14, ';');
    }
    std::string text, why;
    EXPECT_TRUE(Vok::ReadTextureDescription(path.c_str(), text, why)) << why;
    EXPECT_EQ(text.size(), Vok::kMaxDescriptionBytes);
    std::ofstream(path, std::ios::binary | std::ios::app) << ";";
    EXPECT_FALSE(Vok::ReadTextureDescription(path.c_str(), text, why));
    EXPECT_EQ(why, "it holds 1048577 bytes, above the limit of 1 MiB for a description");
}

// The images the load decodes, and so the ones the conversion's memory
// budget counts, whatever the line ends, a byte-order mark or the comments
// before them.
TEST(TextureDescription, ImagesAreFoundWithEveryLineEnd) {
    const std::string comments = [] {
        std::string text;
        for (int i = 0; i < 1500; ++i) text += "; comment line\n";
        return text;
    }();
    struct Case {
        const char *what;
        std::string text;
    };
    const Case cases[] = {
        {"line feeds", "Primary=a.png\nAlpha=b.png\n"},
        {"carriage returns and line feeds", "Primary=a.png\r\nAlpha=b.png\r\n"},
        {"carriage returns alone", "Primary=a.png\rAlpha=b.png\r"},
        {"a byte-order mark", "\xEF\xBB\xBFPrimary=a.png\nAlpha=b.png"},
        {"a byte-order mark and carriage returns", "\xEF\xBB\xBF; c\rPrimary=a.png\rAlpha=b.png"},
        {"1,500 comment lines first", comments + "Primary=a.png\nAlpha=b.png\n"},
        {"names in another case and blanks", "  PRIMARY =  a.png \n alpha= b.png\n"},
    };
    testutil::TempFolder dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir.File("t.texture.txt"), std::ios::binary | std::ios::trunc) << c.text;
        std::string text, why;
        ASSERT_TRUE(Vok::ReadTextureDescription(dir.File("t.texture.txt").c_str(), text, why)) << why;
        EXPECT_EQ(Vok::DescribedImagePaths(text, "tex:"), (std::vector<std::string>{"tex:a.png", "tex:b.png"}));
    }
    // Names the load refuses are not counted either; without Primary there
    // is nothing to decode.
    EXPECT_EQ(Vok::DescribedImagePaths("Primary=../a.png\nAlpha=b.png\n", "d/"), (std::vector<std::string>{"d/b.png"}));
    EXPECT_TRUE(Vok::DescribedImagePaths("Hint=dxt1\n", "d/").empty());
    EXPECT_EQ(Vok::DescriptionFolder("tex:sub/a.convert-tex.txt"), "tex:sub/");
    EXPECT_EQ(Vok::DescriptionFolder("a.texture.txt"), "");
}

TEST(TextureDescription, AnImageThatIsNoRegularFileSaysWhat) {
    testutil::TempFolder dir;
    int n = 0;
    for (const SpecialCase &c : kSpecials) {
        const std::string path = dir.File("i" + std::to_string(n++) + ".png");
        if (!Make(c.kind, path)) continue;
        SCOPED_TRACE(c.cause);
        std::string why;
        EXPECT_EQ(std::unique_ptr<Vok::Bitmap>(Vok::Bitmap::Load(path.c_str(), &why)), nullptr);
        EXPECT_EQ(why, std::string(": ") + c.cause);
        uint32_t width = 1, height = 1;
        EXPECT_FALSE(Vok::Bitmap::ReadSize(path.c_str(), width, height));

        // Named in the description's load error.
        std::ofstream(dir.File("t.texture.txt"), std::ios::trunc) << "Primary=" << fs::path(path).filename().string();
        Vok::AsciiTextureResource resource(Vok::PString("t.texture.txt"), nullptr);
        EXPECT_NE(resource.LoadTxt(dir.File("t.texture.txt").c_str()), 0);
        EXPECT_EQ(resource.GetLoadError(), fs::path(path).filename().string() + " cannot be used as a texture: " + c.cause);
    }
}

// Bytes that are no image of the four formats, or one above the limits,
// say so rather than "damaged".
TEST(TextureDescription, ImageRefusalsNameTheFormatOrTheLimit) {
    const Bytes pngHeader = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                             0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 8, 6, 0, 0, 0, 0, 0, 0, 0};
    Bytes bmp = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 0x20, 0x4E, 0, 0, 1, 0, 0, 0,
                 1, 0, 24, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9, 0};
    // Bottom-up BMP heights are negative.
    Bytes tallBmp = bmp;
    tallBmp[18] = 1, tallBmp[19] = 0;
    tallBmp[22] = 0xE0, tallBmp[23] = 0xB1, tallBmp[24] = 0xFF, tallBmp[25] = 0xFF; // -20000
    const Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 32, 0x28, 1, 2, 3, 4};
    // SOI, APP0 (empty), SOF0 of 8 bits, 20000 high and 16 wide.
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 2, 0xFF, 0xC0, 0, 11, 8, 0x4E, 0x20, 0, 16, 1, 1, 0x11, 0, 0xFF, 0xD9};
    // 8192 x 8192 is within the sides and exactly the decoded limit; one
    // more row is above it.
    Bytes square = pngHeader;
    square[18] = 0x20, square[19] = 0x00, square[22] = 0x20, square[23] = 0x01;
    struct Case {
        const char *what;
        Bytes bytes;
        const char *cause;
    };
    const std::string text = "Primary=a.png\n";
    const Case cases[] = {
        {"GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'}, ": it is a GIF image, not a PNG, JPEG, TGA or BMP image"},
        {"WebP", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}, ": it is a WebP image, not a PNG, JPEG, TGA or BMP image"},
        {"text", Bytes(text.begin(), text.end()), ": it is no PNG, JPEG, TGA or BMP image"},
        {"PNG 65535 x 65535", pngHeader, ": 65535 x 65535 pixels is above the limit of 16384 a side"},
        {"PNG 8192 x 8193", square, ": 8192 x 8193 pixels is above the limit of 256 MiB decoded"},
        {"BMP 20000 wide", bmp, ": 20000 x 1 pixels is above the limit of 16384 a side"},
        {"BMP 20000 high, bottom up", tallBmp, ": 1 x 20000 pixels is above the limit of 16384 a side"},
        {"TGA 65535 x 65535", tga, ": 65535 x 65535 pixels is above the limit of 16384 a side"},
        {"JPEG 16 x 20000", jpeg, ": 16 x 20000 pixels is above the limit of 16384 a side"},
        {"PNG cut in its signature", Bytes(pngHeader.begin(), pngHeader.begin() + 6), ": it is no PNG, JPEG, TGA or BMP image"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_EQ(std::unique_ptr<Vok::Bitmap>(Vok::Bitmap::Decode(c.bytes.data(), c.bytes.size(), &why)), nullptr);
        EXPECT_EQ(why, c.cause);
    }
}

} // namespace
