// The texture compression resource: format choice, size limits, the
// description keys, nvtt's output (decoded with libsquish, an independent
// DXT decoder) and concurrent compression.
#include "kelvaro/plugins/TextureCompress.h"
#include "vokbase/Options.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <stb/stb_image_write.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Declared so posix_spawnp can pass this process's environment to the child.
extern char **environ;

namespace {

// Creates a unique folder with mkdtemp and removes it with its contents in the destructor through
// the shell; the path is single-quoted in that command. operator/ joins a file name onto the
// folder.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/texture_test.XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// RGBA pixels of a generated image.
std::vector<uint8_t> Pattern(int w, int h, int seed, bool alpha) {
    // Red ramps from 0 to 255 across the width and green across the height; blue comes from x+y
    // and the seed and wraps at 256. For w=4, x=3 gives 3*255/3 = 255. The w>1 and h>1 guards
    // avoid dividing by zero for one-pixel images. Alpha varies with the seed unless the image is
    // opaque.
    std::vector<uint8_t> p(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *q = &p[(size_t(y) * w + x) * 4];
            q[0] = uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
            q[1] = uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
            q[2] = uint8_t((x + y) * 2 + seed);
            q[3] = alpha ? uint8_t((x + y + seed) * 5 & 255) : 255;
        }
    return p;
}

// Copies only the first channels bytes of each RGBA pixel. With channels = 3 the PNG has no alpha
// channel at all, and the row stride is w*channels bytes.
void WritePng(const std::string &path, int w, int h, const std::vector<uint8_t> &rgba, int channels = 4) {
    std::vector<uint8_t> data;
    for (size_t i = 0; i < size_t(w) * h; ++i)
        for (int c = 0; c < channels; ++c) data.push_back(rgba[i * 4 + c]);
    ASSERT_NE(stbi_write_png(path.c_str(), w, h, channels, data.data(), w * channels), 0);
}

void WriteText(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

std::vector<uint8_t> Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    std::vector<uint8_t> p(size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; ++i) p[i * 4] = r, p[i * 4 + 1] = g, p[i * 4 + 2] = b, p[i * 4 + 3] = a;
    return p;
}

// A loaded resource with its options (kept alive together).
struct Loaded {
    // options is declared before resource, so it is destroyed after it. The resource keeps a
    // pointer to it through SetOptions.
    Vok::Options options;
    std::unique_ptr<CompressAsciiResource> resource{new CompressAsciiResource(Vok::PString("t"), nullptr)};
    // Stays -1 until LoadTxt has run.
    int result = -1;
};

// Options are processed only when the pointer is not null; an empty string still gives the
// resource an (empty) option set. The description is written to the same t.texture.txt on every
// call, so each load must finish before the next call overwrites it.
std::unique_ptr<Loaded> Load(const TempDir &dir, const std::string &description, const char *options) {
    auto loaded = std::make_unique<Loaded>();
    if (options) {
        loaded->options.ProcessRaw(options);
        loaded->resource->SetOptions(&loaded->options);
    }
    WriteText(dir / "t.texture.txt", description);
    loaded->result = loaded->resource->LoadTxt((dir / "t.texture.txt").c_str());
    return loaded;
}

// ---------------------------------------------------------------------------

struct FormatRow {
    const char *what;
    int w, h;
    // 0 does not mean transparent here: the test loop turns it into an alternating 0/255 mask. Any
    // other value fills every pixel with that alpha.
    uint8_t alpha; // 255: opaque pixels
    const char *description;
    const char *options;
    int format;
    bool alphaFlag;
};

// Checks the format and alpha flag chosen after loading, without compressing anything.
// -Compression names one format per slot: opaque, mask alpha and full alpha. With "dxt5,dxt1", an
// opaque texture takes slot 0 and gets 12 with the alpha flag set. A texture with alpha 100 is
// full alpha and takes slot 2, which is left at 1. A 64x64 or 130-wide image is not given a DXT
// format even when hinted.
TEST(TextureFormatChoice, Table) {
    const FormatRow rows[] = {
        {"64x64 with hint dxt1 stays uncompressed", 64, 64, 255, "Hint=dxt1\n", "-Compression=auto", 3, false},
        {"64x64 with alpha and hint dxt1", 64, 64, 128, "Hint=dxt1\n", "-Compression=auto", 1, true},
        {"128x64 with hint dxt1 is DXT1", 128, 64, 255, "Hint=dxt1\n", "-Compression=auto", 10, false},
        {"hint dxt3", 128, 128, 255, "Hint=dxt3\n", "-Compression=auto", 11, true},
        {"hint dxt5", 128, 128, 255, "Hint=dxt5\n", "-Compression=auto", 12, true},
        {"130x128 DXT5 is uncompressed with alpha", 130, 128, 255, "Hint=dxt5\n", "-Compression=auto", 1, true},
        {"auto hint, opaque: slot 0", 128, 128, 255, "", "-Compression=auto", 10, false},
        {"auto hint, mask alpha: slot 1", 128, 128, 0, "AlphaHint=mask\n", "-Compression=auto", 10, true},
        {"auto hint, full alpha: slot 2", 128, 128, 100, "", "-Compression=auto", 12, true},
        {"dxt5 then dxt1 on an opaque texture picks slot 0", 128, 128, 255, "", "-Compression=dxt5,dxt1", 12, true},
        {"dxt5 then dxt1: slot 2 stays (1, alpha)", 128, 128, 100, "", "-Compression=dxt5,dxt1", 1, true},
        {"no Compression option: format 1, the alpha flag stays set", 128, 128, 255, "", "", 1, true},
        {"hint none, opaque", 128, 128, 255, "Hint=none\n", "-Compression=auto", 3, false},
        {"hint none, alpha", 128, 128, 100, "Hint=none\n", "-Compression=auto", 1, true},
        {"numeric hint other than 0..3 keeps the pick", 128, 128, 255, "Hint=7\n", "-Compression=dxt3", 11, true},
        {"normal map mask counts as full alpha", 128, 128, 0, "NormalMap=1\nAlphaHint=mask\n", "-Compression=auto", 12,
         true},
        {"force options: the pick wins over the hint", 128, 128, 255, "Hint=dxt1\n", "-Compression=dxt5 -forceOptions",
         12, true},
        {"force options without Compression", 128, 128, 255, "Hint=dxt1\n", "-forceOptions", 1, false},
    };
    TempDir dir;
    for (const FormatRow &row : rows) {
        SCOPED_TRACE(row.what);
        auto pixels = Solid(row.w, row.h, 10, 20, 30, row.alpha);
        // Alternating 0 and 255 gives an alpha made only of those two values.
        if (row.alpha == 0) // a one-bit mask: half 0, half 255
            for (size_t i = 0; i < pixels.size() / 4; ++i) pixels[i * 4 + 3] = (i % 2) ? 255 : 0;
        WritePng(dir / "i.png", row.w, row.h, pixels);
        auto loaded = Load(dir, std::string("Primary=i.png\n") + row.description, row.options);
        ASSERT_EQ(loaded->result, 0);
        EXPECT_EQ(loaded->resource->ChooseCompressionFormat(), row.format);
        EXPECT_EQ(loaded->resource->GetAlphaFlag(), row.alphaFlag);
    }
}

TEST(TextureFormatChoice, WithoutOptionsOrAlphaKindTheFormatIsOne) {
    CompressAsciiResource resource(Vok::PString("t"), nullptr);
    // With no options and no loaded image, the choice is 1.
    EXPECT_EQ(resource.ChooseCompressionFormat(), 1);
    EXPECT_EQ(resource.LoadTxt("/nonexistent"), 1); // no options: never loads
}

// Keywords are case-insensitive and fill the three slots in order. Keywords after the third are
// ignored: "dxt1,dxt1,dxt1,dxt5" keeps 10 everywhere. "auto" expands to 10, 10, 12 and outweighs
// what follows it. An unknown keyword or a missing entry gives format 1 with alpha set;
// "bogus,dxt5", for example, gives 1, 12, 1. dxt1a gives 10 with alpha set.
TEST(TextureFormatChoice, CompressionKeywords) {
    struct Row {
        const char *text;
        int f0, f1, f2;
        bool a0, a1, a2;
    } rows[] = {
        {"auto", 10, 10, 12, false, true, true},
        {"AUTO,dxt3", 10, 10, 12, false, true, true},
        {"none,auto", 1, 1, 1, true, true, true},
        {"dxt1,dxt1a,dxt3", 10, 10, 11, false, true, true},
        {"dxt5,dxt1", 12, 10, 1, true, false, true},
        {"bogus,dxt5", 1, 12, 1, true, true, true},
        {"dxt1,dxt1,dxt1,dxt5", 10, 10, 10, false, false, false},
        {"", 1, 1, 1, true, true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        int f[3];
        bool a[3];
        ParseCompressionKeywords(r.text, f, a);
        EXPECT_EQ(f[0], r.f0);
        EXPECT_EQ(f[1], r.f1);
        EXPECT_EQ(f[2], r.f2);
        EXPECT_EQ(a[0], r.a0);
        EXPECT_EQ(a[1], r.a1);
        EXPECT_EQ(a[2], r.a2);
    }
}

// Each row expects both sides to shrink by the same power of two until the limits hold, with no
// side below 1. With one number, it limits both sides: 1024x512 with 256 becomes 256x128. With two
// numbers, "1024,256" shrinks 1024x512 to 512x256. A 0 or negative entry sets no limit, so "-5,16"
// turns 64x32 into 32x16. Shrinking stops at 1 per side: 64x8 with limit 1 ends at 1x1.
TEST(TextureSize, MaxTextureSizeTable) {
    struct Row {
        const char *options;
        int w, h;
        uint32_t ew, eh;
    } rows[] = {
        {"-MaxTextureSize=256", 1024, 512, 256, 128},
        {"-MaxTextureSize=1024,256", 1024, 512, 512, 256},
        {"-MaxTextureSize=2048", 1024, 512, 1024, 512},
        {"-MaxTextureSize=0", 64, 32, 64, 32},
        {"-MaxTextureSize=-5,16", 64, 32, 32, 16},
        {"-MaxTextureSize=1", 64, 8, 1, 1},
        {"-MaxTextureSize=64,1", 1, 64, 1, 1},
    };
    TempDir dir;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.options);
        WritePng(dir / "i.png", r.w, r.h, Solid(r.w, r.h, 1, 2, 3));
        auto loaded = Load(dir, "Primary=i.png\n", r.options);
        ASSERT_EQ(loaded->result, 0);
        uint32_t w = 0, h = 0;
        loaded->resource->GetSize(w, h);
        EXPECT_EQ(w, r.ew);
        EXPECT_EQ(h, r.eh);
    }
}

// Keys are case-insensitive, spaces around '=' and CRLF endings are accepted, and ';' starts a
// comment. Unknown keys such as MagFilter are ignored. Without keys, both wraps are 2 and the hint
// is 4. Tile=s turns off only the T wrap (2, 1), and Tile=none gives 1, 1. A separate Alpha image
// sets alpha kind 1. Any bad value, a missing or escaping path, a line without '=' or a non-image
// makes LoadTxt return 1.
TEST(TextureDescription, KeysAndBadInput) {
    TempDir dir;
    WritePng(dir / "i.png", 8, 8, Solid(8, 8, 1, 2, 3));
    WritePng(dir / "small.png", 4, 4, Solid(4, 4, 1, 2, 3));
    WritePng(dir / "grey.png", 8, 8, Solid(8, 8, 128, 128, 128));
    struct Row {
        const char *description;
        int result;
        int wrapS, wrapT, normal, modify, alphaKind, hint;
    } rows[] = {
        {"Primary=i.png\n", 0, 2, 2, 0, 0, 0, 4},
        {"primary = i.png\r\nTILE=s\r\n", 0, 2, 1, 0, 0, 0, 4},
        {"Primary=i.png\nTile=t\nNormalMap=1\nModifyMap=1\n", 0, 1, 2, 1, 1, 0, 4},
        {"Primary=i.png\nTile=none\nHint=dxt3\nAlphaHint=full\n", 0, 1, 1, 0, 0, 1, 2},
        {"; comment\nPrimary=i.png\nHint=2\nMagFilter=linear\nAnisotropy=4\n", 0, 2, 2, 0, 0, 0, 2},
        {"Primary=i.png\nAlpha=grey.png\n", 0, 2, 2, 0, 0, 1, 4},
        {"Hint=dxt1\n", 1, 0, 0, 0, 0, 0, 0},                 // no Primary
        {"Primary=i.png\nAlpha=small.png\n", 1, 0, 0, 0, 0, 0, 0}, // alpha of another size
        {"Primary=missing.png\n", 1, 0, 0, 0, 0, 0, 0},
        {"Primary=../i.png\n", 1, 0, 0, 0, 0, 0, 0},            // leaves the folder
        {"Primary=/etc/passwd\n", 1, 0, 0, 0, 0, 0, 0},
        {"Primary=i.png\nTile=diagonal\n", 1, 0, 0, 0, 0, 0, 0},
        {"Primary=i.png\nHint=dxt9\n", 1, 0, 0, 0, 0, 0, 0},
        {"Primary=i.png\nno equals sign\n", 1, 0, 0, 0, 0, 0, 0},
        {"Primary=i.texture.txt\n", 1, 0, 0, 0, 0, 0, 0}, // not an image
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.description);
        auto loaded = Load(dir, r.description, "-Compression=auto");
        ASSERT_EQ(loaded->result, r.result);
        if (r.result != 0) continue;
        const CompressAsciiResource &t = *loaded->resource;
        EXPECT_EQ(t.GetWrapS(), r.wrapS);
        EXPECT_EQ(t.GetWrapT(), r.wrapT);
        EXPECT_EQ(t.GetNormalMapHint(), r.normal);
        EXPECT_EQ(t.GetModifyMap(), r.modify);
        EXPECT_EQ(t.GetAlphaKind(), r.alphaKind);
        EXPECT_EQ(t.GetFormatHint(), r.hint);
    }
}

TEST(TextureDescription, OptionsAndDescriptionPrecedence) {
    TempDir dir;
    WritePng(dir / "i.png", 128, 128, Solid(128, 128, 1, 2, 3));
    // The description wins over the options...
    auto plain = Load(dir, "Primary=i.png\nHint=dxt3\n", "-Hint=dxt1 -Tile=none -Compression=auto");
    ASSERT_EQ(plain->result, 0);
    EXPECT_EQ(plain->resource->GetFormatHint(), 2);
    EXPECT_EQ(plain->resource->GetWrapS(), 1); // the options' Tile, not overridden
    // ...unless the options are forced.
    auto forced = Load(dir, "Primary=i.png\nHint=dxt3\n", "-Hint=dxt1 -forceOptions");
    ASSERT_EQ(forced->result, 0);
    EXPECT_EQ(forced->resource->GetFormatHint(), 1);
    // With forced options a description that cannot be read fails.
    auto broken = Load(dir, "Hint=dxt1\n", "-Hint=dxt1 -forceOptions -Compression=auto");
    EXPECT_EQ(broken->result, 1);
    // Alpha kind from the pixels: all 255 none, only 0/255 mask, else full.
    auto mask = Solid(8, 8, 1, 2, 3);
    mask[3] = 0;
    WritePng(dir / "m.png", 8, 8, mask);
    EXPECT_EQ(Load(dir, "Primary=m.png\n", "")->resource->GetAlphaKind(), 2);
    mask[7] = 9;
    WritePng(dir / "m.png", 8, 8, mask);
    EXPECT_EQ(Load(dir, "Primary=m.png\n", "")->resource->GetAlphaKind(), 1);
    WritePng(dir / "m.png", 8, 8, Solid(8, 8, 1, 2, 3), 3);
    EXPECT_EQ(Load(dir, "Primary=m.png\n", "")->resource->GetAlphaKind(), 0);
}

// ---------------------------------------------------------------------------

std::vector<uint8_t> DecodeLevel(const Vok::Bitmap &level, int format) {
    // Formats 1 and 3 hold four bytes per pixel in B, G, R, A order, swapped here to RGBA. Other
    // formats go through libsquish's block decoder.
    const int w = int(level.GetWidth()), h = int(level.GetHeight());
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    if (format == 1 || format == 3) {
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            const uint8_t *b = level.GetData() + i * 4;
            rgba[i * 4] = b[2], rgba[i * 4 + 1] = b[1], rgba[i * 4 + 2] = b[0], rgba[i * 4 + 3] = b[3];
        }
        return rgba;
    }
    // libsquish is opened privately: nvtt carries squish code of its own
    // under the same names, which a linked libsquish would replace.
    using Decompress = void (*)(uint8_t *, int, int, const void *, int);
    // The decoder is resolved once per process and the library stays loaded. The function is
    // looked up by its mangled C++ name because dlsym needs the exact symbol.
    static Decompress decompress = [] {
        void *library = dlopen("libsquish.so.0", RTLD_NOW | RTLD_LOCAL);
        return library ? reinterpret_cast<Decompress>(dlsym(library, "_ZN6squish15DecompressImageEPhiiPKvi")) : nullptr;
    }();
    EXPECT_NE(decompress, nullptr) << "libsquish.so.0 (libsquish-dev) is needed";
    // When the decoder is missing, the failure is recorded and all-zero pixels come back so the
    // caller can continue.
    if (!decompress) return rgba;
    const int flags = format == 10 ? 1 : format == 11 ? 2 : 4; // kDxt1, kDxt3, kDxt5
    decompress(rgba.data(), w, h, level.GetData(), flags);
    return rgba;
}

// 128x64 halves down to 1x1 in 7 steps, giving 8 levels. Each DXT1 level takes 8 bytes per 4x4
// block, rounded up. Level 5 is 4x2, which is one block, so 8 bytes; level 7 at 1x1 still needs
// one block.
TEST(TextureCompression, Dxt1OfASolidImageDecodesToItsColourWithEightLevels) {
    TempDir dir;
    WritePng(dir / "r.png", 128, 64, Solid(128, 64, 255, 0, 0));
    auto loaded = Load(dir, "Primary=r.png\nHint=dxt1\n", "-Compression=auto");
    ASSERT_EQ(loaded->result, 0);
    CompressAsciiResource &t = *loaded->resource;
    EXPECT_EQ(t.GetNumMipLevels(), 8u);
    ASSERT_TRUE(t.GetMipLock());
    for (uint32_t level = 0; level < 8; ++level) {
        SCOPED_TRACE(level);
        std::unique_ptr<Vok::Bitmap> mip(t.GetMip(level, 0, 0, 0));
        ASSERT_TRUE(mip);
        EXPECT_EQ(mip->GetFormat(), 10);
        EXPECT_EQ(mip->GetWidth(), std::max(1u, 128u >> level));
        EXPECT_EQ(mip->GetHeight(), std::max(1u, 64u >> level));
        const uint32_t blocks = ((mip->GetWidth() + 3) / 4) * ((mip->GetHeight() + 3) / 4);
        EXPECT_EQ(mip->GetDataSize(), blocks * 8);
        const auto rgba = DecodeLevel(*mip, 10);
        for (size_t i = 0; i < rgba.size() / 4; ++i) {
            ASSERT_EQ(rgba[i * 4], 255);
            ASSERT_EQ(rgba[i * 4 + 1], 0);
            ASSERT_EQ(rgba[i * 4 + 2], 0);
        }
    }
    // A level past the last gives an empty bitmap rather than nullptr, while layer 1, which does
    // not exist, gives nullptr.
    std::unique_ptr<Vok::Bitmap> none(t.GetMip(8, 0, 0, 0));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->GetDataSize(), 0u);
    EXPECT_EQ(t.GetMip(0, 1, 0, 0), nullptr);
    EXPECT_TRUE(t.GetMipUnlock());
    EXPECT_EQ(t.GetMip(0, 0, 0, 0), nullptr); // the compressed data is gone
}

TEST(TextureCompression, RejectsWhatItCannotCompress) {
    TextureCompress c;
    std::string error;
    // 64 bytes is a 4x4 image at four bytes per pixel. Format 10 is refused for a kRaw bitmap and
    // format 2 for an opaque one, while format 3 is accepted and leaves one level.
    Vok::Bitmap raw(4, 4, Vok::Bitmap::kRaw, 64);
    EXPECT_FALSE(c.Compress(raw, 10, false, false, false, false, false, error));
    Vok::Bitmap opaque(4, 4, Vok::Bitmap::kOpaque, 64);
    EXPECT_FALSE(c.Compress(opaque, 2, false, false, false, false, false, error));
    EXPECT_TRUE(c.Compress(opaque, 3, false, false, false, false, false, error));
    ASSERT_EQ(c.levels.size(), 1u);
    // Zero pixels stay zero; the opaque format sets alpha elsewhere.
    EXPECT_EQ(c.levels[0]->GetData()[3], 0);
}

TEST(TextureCompression, AnOutputThatCannotBeOpenedGivesFalse) {
    TempDir dir;
    WritePng(dir / "r.png", 8, 8, Solid(8, 8, 255, 0, 0));
    auto loaded = Load(dir, "Primary=r.png\n", "-Compression=auto");
    ASSERT_EQ(loaded->result, 0);
    // A missing folder makes the write fail. A successful write leaves no .partial file next to
    // the output.
    EXPECT_FALSE(loaded->resource->WriteOutputFile((dir / "no/such/folder/r.texture").c_str(), false));
    EXPECT_TRUE(loaded->resource->WriteOutputFile((dir / "r.texture").c_str(), false));
    EXPECT_EQ(access((dir / "r.texture.partial").c_str(), F_OK), -1);
}

// Root mean square error over the channels counted (4: RGBA, 3: RGB).
double Rms(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int channels = 4) {
    // i % 4 is the channel index, so channels = 3 skips every alpha byte.
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (int(i % 4) >= channels) continue;
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        ++n;
    }
    return std::sqrt(sum / double(n));
}

// nvtt's DXT coder is not bit-stable from run to run: compare what the
// outputs decode to, within a small error. Three images (one a format) are
// compressed once alone, then 32 jobs over them at once.
TEST(TextureCompression, ConcurrentJobsDecodeLikeOneAtATime) {
    // kind cycles 0, 1, 2, giving widths 68, 72 and 76 at height 68. Only the first three
    // iterations write a PNG and load an alone resource, so the 32 together resources share three
    // images. Every load finishes before any thread starts, so only compression runs concurrently.
    TempDir dir;
    constexpr int kJobs = 32;
    const char *hints[] = {"dxt1", "dxt3", "dxt5"};
    std::vector<std::unique_ptr<Loaded>> alone, together;
    for (int i = 0; i < kJobs; ++i) {
        const int kind = i % 3;
        const int w = 64 + 4 * (kind + 1);
        const std::string image = "p" + std::to_string(kind) + ".png";
        if (i < 3) WritePng(dir / image, w, 68, Pattern(w, 68, kind, kind != 0));
        const std::string description = "Primary=" + image + "\nHint=" + hints[kind] + "\nAutoMip=none\n";
        if (i < 3) alone.push_back(Load(dir, description, "-Compression=auto"));
        together.push_back(Load(dir, description, "-Compression=auto"));
        ASSERT_EQ(together.back()->result, 0);
    }
    for (auto &l : alone) ASSERT_TRUE(l->resource->CompressAllLayers(false));
    std::vector<std::thread> threads;
    std::vector<int> ok(kJobs, 0);
    for (int i = 0; i < kJobs; ++i)
        threads.emplace_back([&, i] { ok[i] = together[i]->resource->CompressAllLayers(false); });
    for (auto &t : threads) t.join();
    for (int i = 0; i < kJobs; ++i) {
        SCOPED_TRACE(i);
        const int kind = i % 3;
        ASSERT_TRUE(ok[i]);
        const int format = together[i]->resource->ChooseCompressionFormat();
        // The hints dxt1, dxt3 and dxt5 map to formats 10, 11 and 12.
        EXPECT_EQ(format, 10 + kind);
        std::unique_ptr<Vok::Bitmap> a(alone[kind]->resource->GetMip(0, 0, 0, 0));
        std::unique_ptr<Vok::Bitmap> b(together[i]->resource->GetMip(0, 0, 0, 0));
        ASSERT_TRUE(a && b);
        const auto da = DecodeLevel(*a, format), db = DecodeLevel(*b, format);
        // The concurrent output may differ in bits, but its decoded pixels must stay within 0.5
        // RMS of the single run's.
        EXPECT_LE(Rms(da, db), 0.5);
        // The opaque DXT1 image decodes close to its source (nvtt weighs
        // colours by alpha, so the others are not compared with theirs).
        if (kind == 0) {
            // The source is rebuilt at the compressed width and compared on RGB only, allowing an
            // error of 8.
            EXPECT_LE(Rms(da, Pattern(int(a->GetWidth()), 68, 0, false), 3), 8.0);
        }
    }
}

// What nvcompress (the library's own tool, same library) makes of a file.
std::vector<uint8_t> NvcompressDecoded(const std::string &png, const std::string &dds, const char *format, bool alpha,
                                       int w, int h, int code) {
    // -alpha goes right after the program name when needed. The child's stdout and stderr are sent
    // to /dev/null, and posix_spawnp finds nvcompress on PATH.
    std::vector<std::string> args = {"nvcompress", format, "-nomips", "-repeat", png, dds};
    if (alpha) args.insert(args.begin() + 1, "-alpha");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "nvcompress", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "nvcompress (libnvtt-bin) is needed";
    if (spawned != 0) return {};
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(dds, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A DDS file starts with a 128-byte magic and header. The body is 8 bytes per 4x4 block for
    // code 10 and 16 otherwise, so 128x96 DXT1 is 32*24 = 768 blocks, or 6144 bytes.
    const size_t body = size_t((w + 3) / 4) * ((h + 3) / 4) * (code == 10 ? 8 : 16);
    EXPECT_GE(bytes.size(), 128 + body);
    // An empty result signals failure; the caller asserts against it.
    if (bytes.size() < 128 + body) return {};
    Vok::Bitmap level(uint32_t(w), uint32_t(h), Vok::Bitmap::kRaw, uint32_t(body));
    std::memcpy(level.GetData(), bytes.data() + 128, body);
    return DecodeLevel(level, code);
}

TEST(TextureCompression, ErrorIsAtMostNvcompresssOwn) {
    TempDir dir;
    struct Row {
        const char *hint;
        const char *tool;
        int code;
        bool alpha;
    } rows[] = {{"dxt1", "-bc1", 10, false}, {"dxt3", "-bc2", 11, true}, {"dxt5", "-bc3", 12, true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.hint);
        const int w = 128, h = 96;
        // The seed is the format code, so each row compresses a different image.
        const auto source = Pattern(w, h, r.code, r.alpha);
        WritePng(dir / "g.png", w, h, source);
        auto loaded = Load(dir, std::string("Primary=g.png\nAutoMip=none\nHint=") + r.hint + "\n", "-Compression=auto");
        ASSERT_EQ(loaded->result, 0);
        ASSERT_TRUE(loaded->resource->CompressAllLayers(false));
        std::unique_ptr<Vok::Bitmap> ours(loaded->resource->GetMip(0, 0, 0, 0));
        ASSERT_TRUE(ours);
        const int channels = r.alpha ? 4 : 3;
        const double mine = Rms(DecodeLevel(*ours, r.code), source, channels);
        const auto theirs = NvcompressDecoded(dir / "g.png", dir / "g.dds", r.tool, r.alpha, w, h, r.code);
        ASSERT_FALSE(theirs.empty());
        // Our decoded error may exceed nvcompress's own by at most 0.5. Alpha rows count all four
        // channels; the DXT1 row counts RGB only.
        EXPECT_LE(mine, Rms(theirs, source, channels) + 0.5);
    }
}

} // namespace
