// Whole small files read at an exact disk path (one open, fstat and read)
// and a folder's names found ignoring case, beside the file layer's own
// answers for the same names.
#include "vokbase/FileWhole.h"

#include "vokbase/FileSubstList.h"
#include "vokbase/filetest_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace filetest;
using Names = Vok::FileDisk::FolderNames;
using Vok::FileDisk::ReadWhole;
using Vok::FileDisk::WholeRead;

namespace {

struct Block {
    std::string data;
    int calls = 0;
};

char *Allocate(void *context, size_t size) {
    Block &b = *static_cast<Block *>(context);
    ++b.calls;
    b.data.assign(size, '\0');
    return b.data.data();
}

WholeRead Read(const std::string &path, uint32_t maxSize, Block &block) {
    uint32_t length = 0;
    const WholeRead r = ReadWhole(path.c_str(), maxSize, Allocate, &block, length);
    if (r == WholeRead::kRead) {
        EXPECT_EQ(length, block.data.size());
    } else {
        EXPECT_EQ(length, 0u);
    }
    return r;
}

TEST(FileWhole, ReadsARegularFileWholeAndRefusesTheRest) {
    TempDir dir;
    WriteFileText(dir / "a.gs", "class A {};\n");
    WriteFileText(dir / "empty.gs", "");
    WriteFileText(dir / "big.gs", std::string(101, 'x'));
    // A "CFIL" file (12 bytes or more) is the file layer's to unpack; a
    // shorter one is plain text.
    WriteFileBytes(dir / "packed.gs", {'C', 'F', 'I', 'L', 1, 1, 0, 0, 0, 0, 0, 0});
    WriteFileText(dir / "short.gs", "CFIL1234567");
    ASSERT_EQ(mkdir((dir / "folder.gs").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((dir / "fifo.gs").c_str(), 0600), 0);
    ASSERT_EQ(symlink((dir / "a.gs").c_str(), (dir / "link.gs").c_str()), 0);
    ASSERT_EQ(symlink((dir / "none.gs").c_str(), (dir / "dangling.gs").c_str()), 0);

    struct Case {
        std::string path;
        uint32_t maxSize;
        WholeRead result;
        std::string text; // where read
    };
    const Case cases[] = {
        {dir / "a.gs", 100, WholeRead::kRead, "class A {};\n"},
        {dir / "link.gs", 100, WholeRead::kRead, "class A {};\n"},
        {dir / "empty.gs", 100, WholeRead::kRead, ""},
        {dir / "short.gs", 100, WholeRead::kRead, "CFIL1234567"},
        {dir / "big.gs", 100, WholeRead::kOther, ""},
        {dir / "big.gs", 101, WholeRead::kRead, std::string(101, 'x')},
        {dir / "packed.gs", 100, WholeRead::kOther, ""},
        {dir / "folder.gs", 100, WholeRead::kOther, ""},
        {dir / "fifo.gs", 100, WholeRead::kOther, ""}, // never waited on
        {dir / "none.gs", 100, WholeRead::kAbsent, ""},
        {dir / "dangling.gs", 100, WholeRead::kAbsent, ""},
        {dir / "none/a.gs", 100, WholeRead::kAbsent, ""},
        {dir / "a.gs/x.gs", 100, WholeRead::kAbsent, ""}, // a file as a folder
        {dir / "A.GS", 100, WholeRead::kAbsent, ""},      // no case lookup here
        // Drives, "\" and substitutions are the file layer's.
        {"C:" + (dir / "a.gs"), 100, WholeRead::kOther, ""},
        {dir.Path() + "\\a.gs", 100, WholeRead::kOther, ""},
        {"", 100, WholeRead::kOther, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " at most " + std::to_string(c.maxSize));
        Block block;
        EXPECT_EQ(Read(c.path, c.maxSize, block), c.result);
        if (c.result == WholeRead::kRead) {
            EXPECT_EQ(block.data, c.text);
        }
        // A file refused before it is read takes no block.
        if (c.path.find("big") != std::string::npos && c.result != WholeRead::kRead) {
            EXPECT_EQ(block.calls, 0);
        }
    }
}

TEST(FileWhole, FolderNamesFindAsTheFileLayerFinds) {
    TempDir dir;
    for (const char *name : {"b.gs", "B.gs", "c.GS", "d.gse", "long-name.gs", "x", "unit-number-10.gs",
                             "Unit-Number-1.gs", "unit-number-1.gs", "unit-number-1.gse", "UNIT-NUMBER-2.GS"})
        WriteFileText(dir / name, name);
    ASSERT_EQ(mkdir((dir / "Sub").c_str(), 0700), 0);
    Names names;
    ASSERT_TRUE(names.Load((dir.Path() + "/").c_str()));
    struct Case {
        const char *asked;
        const char *found; // "" for none
    };
    const Case cases[] = {
        {"b.gs", "B.gs"}, // the first in byte order of those equal under case
        {"B.GS", "B.gs"}, {"C.gs", "c.GS"}, {"d.GSE", "d.gse"}, {"D.GS", ""},   {"sub", "Sub"},
        {"LONG-NAME.GS", "long-name.gs"}, {"long-name.g", ""},   {"X", "x"},    {"", ""},
        {"xx", ""},       {".", ""},      {"..", ""},
        // Names alike in their first eight bytes and more.
        {"UNIT-NUMBER-1.GS", "Unit-Number-1.gs"}, {"unit-number-10.GS", "unit-number-10.gs"},
        {"unit-number-1.GSE", "unit-number-1.gse"}, {"unit-number-2.gs", "UNIT-NUMBER-2.GS"},
        {"unit-number-1", ""}, {"unit-number-100.gs", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(std::string(names.Find(c.asked)), c.found);
        // The file layer's lookup of a path that does not exist exactly
        // comes to the same name.
        if (*c.found && !PathExists(dir / c.asked)) {
            Vok::File::Path resolved;
            ASSERT_TRUE(Vok::FileDisk::Resolve((dir / c.asked).c_str(), resolved));
            EXPECT_EQ(std::string(resolved.Text()), dir / c.found);
        }
    }
    EXPECT_TRUE(names.Contains("b.gs"));
    EXPECT_TRUE(names.Contains("B.gs"));
    EXPECT_FALSE(names.Contains("B.GS"));
    EXPECT_TRUE(names.Contains("Sub"));
    EXPECT_FALSE(names.Contains("sub"));
    Names missing;
    EXPECT_FALSE(missing.Load((dir / "none/").c_str()));
    EXPECT_TRUE(missing.Find("b.gs").empty());
    Names empty;
    ASSERT_TRUE(empty.Load((dir / "Sub").c_str()));
    EXPECT_TRUE(empty.Find("b.gs").empty());
}

} // namespace
