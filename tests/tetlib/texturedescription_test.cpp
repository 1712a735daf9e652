// The texture description reader that the texture pass and the mesh loads'
// texture check share: which lines name the images, what is cut, and what
// a long or packed file gives.
#include "common/temp_folder.h"
#include "tetlib/TextureDescription.h"
#include "vokbase/File.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// Each case writes its text to the same file and reads it back. Every read must succeed, and each
// name is exactly what followed "Primary=" or "Alpha=" on the last such line, untrimmed.
TEST(TextureDescription, LinesBeginningWithTheWordsNameTheImages) {
    testutil::TempFolder tmp;
    // The cut keeps 8 + 503 = 511 characters, so the name stops before "tail", and the Alpha line
    // after it is still read from its own start.
    const std::string long503(503, 'n'); // 511 characters with "Primary="
    const struct {
        const char *name;
        std::string text;
        std::string primary;
        std::string alpha;
    } cases[] = {
        {"both, CR LF", "Primary=a.png\r\nAlpha=b.png\r\nHint=dxt1\r\n", "a.png", "b.png"},
        {"alpha first, LF, no last end", "Alpha=b.tga\nPrimary=a.tga", "a.tga", "b.tga"},
        {"the words exactly, at the line's start", "primary=a.png\n Primary=b.png\nALPHA=c.png\nPrimary = d.png\n", "",
         ""},
        {"a later line wins", "Primary=a.png\nPrimary=c.png\n", "c.png", ""},
        {"blanks inside and after are kept", "Primary=my file.png \r\n", "my file.png ", ""},
        {"an empty name", "Primary=\nAlpha=\r\n", "", ""},
        {"quotes are kept", "Primary=\"a.png\"\n", "\"a.png\"", ""},
        {"after a line of 3000 characters", std::string(3000, 'y') + "\nPrimary=x.bmp\n", "x.bmp", ""},
        {"a line is cut at 511 characters", "Primary=" + long503 + "tail\nAlpha=b.png\n", long503, "b.png"},
        {"empty file", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same file name serves every case, and trunc leaves only that case's text in it.
        const std::string path = tmp.File("d.texture.txt");
        // Binary mode keeps each "\r\n" as two bytes, so the CR LF cases reach the reader as
        // written.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        ZUDLib::TextureDescriptionImages images;
        // The cases with no Primary line expect an empty name, so this leftover must be gone after
        // the read.
        images.primary = "stale";
        ASSERT_TRUE(ZUDLib::ReadTextureDescription(path.c_str(), images));
        EXPECT_EQ(images.primary, c.primary);
        EXPECT_EQ(images.alpha, c.alpha);
    }
}

TEST(TextureDescription, APackedFileIsReadExpanded) {
    testutil::TempFolder tmp;
    const std::string path = tmp.File("p.texture.txt");
    {
        Vok::File out;
        // The file is written packed, and the reader must still give back the plain names.
        ASSERT_TRUE(out.Open(path.c_str(), Vok::File::kWriteCompressed | Vok::File::kCreateTruncate).Succeeded());
        const std::string text = "Primary=p.png\r\nAlpha=q.png\r\n";
        ASSERT_EQ(out.Write(text.data(), uint32_t(text.size()), 1), text.size());
        out.Close();
    }
    ZUDLib::TextureDescriptionImages images;
    ASSERT_TRUE(ZUDLib::ReadTextureDescription(path.c_str(), images));
    EXPECT_EQ(images.primary, "p.png");
    EXPECT_EQ(images.alpha, "q.png");
}

TEST(TextureDescription, AFileThatCannotBeOpenedGivesFalseAndNoNames) {
    testutil::TempFolder tmp;
    // Both names start filled, so the checks below show that a failed open clears them.
    ZUDLib::TextureDescriptionImages images{"x", "y"};
    EXPECT_FALSE(ZUDLib::ReadTextureDescription(tmp.File("none.texture.txt").c_str(), images));
    EXPECT_EQ(images.primary, "");
    EXPECT_EQ(images.alpha, "");
    // The temp folder's own path names a folder, not a file.
    EXPECT_FALSE(ZUDLib::ReadTextureDescription(tmp.Path().c_str(), images)); // a folder
    EXPECT_FALSE(ZUDLib::ReadTextureDescription(nullptr, images));
}

} // namespace
