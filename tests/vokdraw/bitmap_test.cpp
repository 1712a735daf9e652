// Vok::Bitmap: the four image formats into B, G, R, A bytes, the size
// limits, the alpha image and the box filter.
#include "vokdraw/Bitmap.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::unique_ptr<Vok::Bitmap> Decode(const Bytes &b) { return std::unique_ptr<Vok::Bitmap>(Vok::Bitmap::Decode(b.data(), b.size())); }

// 2x1 uncompressed true-colour TGA, 32 bits, top-left origin: pixels are
// stored B, G, R, A.
const Bytes kTga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 32, 0x28,
                    10, 20, 30, 40, 50, 60, 70, 80};
// The same as RLE: one run packet of two pixels (24 bits).
const Bytes kRleTga = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 24, 0x20, 0x81, 1, 2, 3};
// 1x1 BMP, 24 bits: B, G, R and a pad to 4 bytes.
const Bytes kBmp = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0,
                    0, 0, 0, 0, 4, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    7, 8, 9, 0};

TEST(Bitmap, DecodesTgaAndBmpIntoBgra) {
    auto tga = Decode(kTga);
    ASSERT_TRUE(tga);
    EXPECT_EQ(tga->GetWidth(), 2u);
    EXPECT_EQ(tga->GetHeight(), 1u);
    EXPECT_EQ(tga->GetFormat(), Vok::Bitmap::kAlpha);
    EXPECT_EQ(Bytes(tga->GetData(), tga->GetData() + 8), (Bytes{10, 20, 30, 40, 50, 60, 70, 80}));

    auto rle = Decode(kRleTga);
    ASSERT_TRUE(rle);
    EXPECT_EQ(rle->GetFormat(), Vok::Bitmap::kOpaque);
    EXPECT_EQ(Bytes(rle->GetData(), rle->GetData() + 8), (Bytes{1, 2, 3, 255, 1, 2, 3, 255}));

    auto bmp = Decode(kBmp);
    ASSERT_TRUE(bmp);
    EXPECT_EQ(bmp->GetFormat(), Vok::Bitmap::kOpaque);
    EXPECT_EQ(Bytes(bmp->GetData(), bmp->GetData() + 4), (Bytes{7, 8, 9, 255}));
}

TEST(Bitmap, RefusesBadTruncatedAndOversizedImages) {
    EXPECT_FALSE(Decode({}));
    EXPECT_FALSE(Decode({'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}));
    Bytes truncated(kBmp.begin(), kBmp.begin() + 40);
    EXPECT_FALSE(Decode(truncated));
    // A TGA header that claims 20000 x 1 pixels: above the side limit.
    Bytes wide = kTga;
    wide[12] = 0x20, wide[13] = 0x4E;
    EXPECT_FALSE(Decode(wide));
    EXPECT_FALSE(Vok::Bitmap::Load("/nonexistent/image.png"));
    EXPECT_FALSE(Vok::Bitmap::Load(nullptr));
}

TEST(Bitmap, AlphaImageAndBoxFilter) {
    auto image = Decode(kRleTga);
    ASSERT_TRUE(image);
    auto alpha = Decode(kTga); // same size: luminance of (R 30, G 20, B 10) and (70, 60, 50)
    ASSERT_TRUE(image->ApplyAlpha(*alpha));
    EXPECT_EQ(image->GetFormat(), Vok::Bitmap::kAlpha);
    EXPECT_EQ(image->GetData()[3], 22);  // (30*299 + 20*587 + 10*114 + 500) / 1000
    EXPECT_EQ(image->GetData()[7], 62);  // (70*299 + 60*587 + 50*114 + 500) / 1000
    auto other = Decode(kBmp);
    EXPECT_FALSE(image->ApplyAlpha(*other)); // another size

    ASSERT_TRUE(alpha->Scale(1, 1)); // the mean of the two pixels, rounded
    EXPECT_EQ(Bytes(alpha->GetData(), alpha->GetData() + 4), (Bytes{30, 40, 50, 60}));
    ASSERT_TRUE(alpha->Scale(3, 2)); // one source pixel everywhere
    for (int i = 0; i < 6; ++i) EXPECT_EQ(alpha->GetData()[i * 4], 30);
    EXPECT_FALSE(alpha->Scale(0, 1));
    Vok::Bitmap raw(1, 1, Vok::Bitmap::kRaw, 8);
    EXPECT_FALSE(raw.Scale(2, 2));
}

} // namespace
