// The patch converter's pieces: list files, the outside-program runner and
// the archive database registry.
#include "bexlin/PatchConverter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string kA = "5d41402abc4b2a76b9719d911017c592";
const std::string kB = "d41d8cd98f00b204e9800998ecf8427e";

TEST(PatchList, WellFormedLists) {
    std::map<std::string, std::string> out;
    EXPECT_TRUE(ParsePatchList("", 2, out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(ParsePatchList("add.txt\n" + kA + "\nsub/e.txt\n" + kB + "\n", 2, out));
    EXPECT_EQ(out, (std::map<std::string, std::string>{{"add.txt", kA}, {"sub/e.txt", kB}}));
    ASSERT_TRUE(ParsePatchList("chg.txt\n" + kA + "\n" + kB + "\n", 3, out));
    EXPECT_EQ(out, (std::map<std::string, std::string>{{"chg.txt", kA + "\n" + kB}}));
}

TEST(PatchList, MalformedListsAreRefused) {
    const struct {
        std::string text;
        int fields;
    } cases[] = {
        {"add.txt\n" + kA, 2},                         // the last field does not end with "\n"
        {"add.txt\n" + kA + "\nmore.txt\n", 2},         // odd field count
        {"chg.txt\n" + kA + "\n", 3},                   // a missing digest
        {"\n" + kA + "\n", 2},                          // empty path
        {"add.txt\n\n", 2},                             // empty digest
        {"../x.txt\n" + kA + "\n", 2},                  // leaves the archive
        {"sub/../../x\n" + kA + "\n", 2},
        {"/etc/passwd\n" + kA + "\n", 2},               // absolute
        {"C:x.txt\n" + kA + "\n", 2},                   // drive
        {"a\\b.txt\n" + kA + "\n", 2},                  // only "/" separators
        {"add.txt\nnot-a-digest\n", 2},
        {"add.txt\n" + std::string(32, 'A') + "\n", 2}, // upper case
        {"add.txt\n" + kA + "\r\n", 2},                 // no "\r"
        {"add.txt\n" + kA + "\nadd.txt\n" + kB + "\n", 2}, // one path twice
        {std::string("a.txt\0x\n", 8) + kA + "\n", 2},     // a NUL inside a path
        {std::string("\0\n", 2) + kA + "\n", 2},
        {"a\r.txt\n" + kA + "\n", 2},                        // a line break inside a path
        {"./a.txt\n" + kA + "\n", 2},                        // "." and empty components
        {"a//b.txt\n" + kA + "\n", 2},
        {"a/\n" + kA + "\n", 2},
        {"a/./b\n" + kA + "\n", 2},
    };
    for (const auto &c : cases) {
        std::map<std::string, std::string> out;
        EXPECT_FALSE(ParsePatchList(c.text, c.fields, out)) << c.text;
    }
}

TEST(PatchRegistry, SharesOneDatabasePerMountName) {
    std::string templ = (fs::temp_directory_path() / "regtestXXXXXX").string();
    const std::string dir = mkdtemp(templ.data());
    fs::create_directories(dir + "/asset/");
    std::ofstream(dir + "/asset/f.txt") << "x";
    MorvexResourceDatabase *first = bexlin::AcquireAssetArchive(Vok::PString("asset"), Vok::PString(dir.c_str()));
    MorvexResourceDatabase *second = bexlin::AcquireAssetArchive(Vok::PString("asset"), Vok::PString(dir.c_str()));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first->IsMounted());
    EXPECT_FALSE(first->IsArchive()); // no asset.vka: the folder is mounted
    bexlin::ReleaseAssetArchive(first);
    bexlin::ReleaseAssetArchive(second);
    bexlin::ReleaseAssetArchive(nullptr);
    bexlin::ShutdownAssetArchives();
    fs::remove_all(dir);
}

} // namespace
