// The file layer over archive mounts: writing and reading members through
// Vok::File, packed members, an archive beside a folder mount, and the
// directory search across both.
#include "filetest_util.h"

#include "vokbase/FileFind.h"
#include "vokbase/FileSubArchive.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/PString.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace filetest;
using Vok::File;

namespace {

// The mount list is process-wide, so it is cleared both before and after each test to keep mounts
// from leaking between tests.
class Vfs : public ::testing::Test {
protected:
    void SetUp() override { Vok::FileSubstList::RemoveAll(); }
    void TearDown() override { Vok::FileSubstList::RemoveAll(); }

    std::string Arc() const { return dir.Path() + "/pack.vka"; }
    // The trailing slash lets the folder be used directly as a mount target and joined with a file
    // name, as WriteFileText does.
    std::string Folder() const { return dir.Path() + "/loose/"; }

    // Empty data skips the Write call. Close runs even after a failed write and must return 0,
    // since a packed member is compressed when it is closed.
    static bool WriteThrough(const char *name, const Bytes &data, uint32_t mode) {
        File f;
        if (int(f.Open(name, mode)) != 0) return false;
        bool ok = data.empty() || f.Write(data.data(), uint32_t(data.size()), 1) == data.size();
        return f.Close() == 0 && ok;
    }

    // Mode 16 is the read mode the tests use; a failed Open returns empty Bytes, so a caller that
    // must tell a missing file from an empty one passes `result`.
    static Bytes ReadAll(const char *name, uint32_t mode = 16, int *result = nullptr) {
        File f;
        int r = int(f.Open(name, mode));
        if (result) *result = r;
        if (r != 0) return Bytes();
        return ReadThrough(f);
    }

    TempDir dir;
};

TEST_F(Vfs, MembersWrittenAndReadThroughTheFileLayer) {
    ASSERT_TRUE(File::Subst("arc", Arc().c_str(), true));
    const Bytes text = TextBytes(40000);
    const Bytes noise = NoiseBytes(5000);
    ASSERT_TRUE(WriteThrough("arc:Docs/Readme.TXT", text, 257));  // plain member
    ASSERT_TRUE(WriteThrough("arc:docs/packed.txt", text, 258));  // packed on close
    ASSERT_TRUE(WriteThrough("arc:noise.bin", noise, 258));       // stored as raw blocks

    EXPECT_EQ(ReadAll("arc:Docs/Readme.TXT"), text);
    EXPECT_EQ(ReadAll("arc:docs\\readme.txt"), text) << "lookup ignores case and separator kind";
    EXPECT_EQ(ReadAll("arc:DOCS/PACKED.TXT"), text);
    EXPECT_EQ(ReadAll("arc:noise.bin"), noise);
    // Exists returns 0 for a member or a member's folder and 2 for a name that is not there.
    EXPECT_EQ(int(File::Exists("arc:docs/packed.txt")), 0);
    EXPECT_EQ(int(File::Exists("arc:docs")), 0) << "a member's folder exists";
    EXPECT_EQ(int(File::Exists("arc:missing.txt")), 2);

    // Mode 32 reads a packed member's stored bytes, which start with "CFIL".
    Bytes raw = ReadAll("arc:docs/packed.txt", 32);
    ASSERT_GE(raw.size(), 12u);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "CFIL");
    // The stored bytes are shorter than the 40000-byte text, which shows the member was actually
    // packed.
    EXPECT_LT(raw.size(), text.size());
    int result = 0;
    ReadAll("arc:Docs/Readme.TXT", 48, &result);
    EXPECT_EQ(result, 6) << "a plain member is not compressed";

    // Seeking inside a packed member.
    File f;
    ASSERT_EQ(int(f.Open("arc:docs/packed.txt", 16)), 0);
    EXPECT_EQ(f.Size(), int32_t(text.size()));
    // Seek(10, 2) counts from the end: 40000 − 10 = 39990, and the read then returns the last 10
    // bytes.
    EXPECT_EQ(f.Seek(10, 2), int32_t(text.size() - 10));
    uint8_t tail[10];
    EXPECT_EQ(f.Read(tail, 10, 1), 10u);
    EXPECT_TRUE(std::equal(tail, tail + 10, text.end() - 10));
    EXPECT_EQ(f.Seek(20000, 0), 20000);
    uint8_t mid[4];
    EXPECT_EQ(f.Read(mid, 4, 1), 4u);
    EXPECT_TRUE(std::equal(mid, mid + 4, text.begin() + 20000));
    f.Close();

    // The members survive the mount: remount read-only and read again.
    Vok::FileSubstList::RemoveAll();
    // Passing false mounts the same archive read-only.
    ASSERT_TRUE(File::Subst("arc", Arc().c_str(), false));
    EXPECT_EQ(ReadAll("arc:docs/packed.txt"), text);
    EXPECT_FALSE(WriteThrough("arc:new.txt", text, 257)) << "a read-only mount takes no writes";
}

TEST_F(Vfs, RewrittenAndDeletedMembers) {
    ASSERT_TRUE(File::Subst("arc", Arc().c_str(), true));
    ASSERT_TRUE(WriteThrough("arc:a.txt", ToBytes("first"), 257));
    // The lookup ignores case, so A.TXT overwrites the member written as a.txt.
    ASSERT_TRUE(WriteThrough("arc:A.TXT", ToBytes("second"), 257));
    EXPECT_EQ(ReadAll("arc:a.txt"), ToBytes("second"));
    EXPECT_TRUE(File::Unlink("arc:a.txt"));
    EXPECT_EQ(int(File::Exists("arc:a.txt")), 2);
    // A second Unlink of the same member fails, because it is already gone.
    EXPECT_FALSE(File::Unlink("arc:a.txt"));
}

TEST_F(Vfs, ArchiveBesideAFolderMount) {
    ASSERT_TRUE(File::Subst("data", Arc().c_str(), true));
    ASSERT_TRUE(WriteThrough("data:shared.txt", ToBytes("from archive"), 257));
    ASSERT_TRUE(WriteThrough("data:only-archive.txt", ToBytes("A"), 257));
    // Two mounts now share the name "data": reads prefer the newer folder mount, while names found
    // only in the archive are still reachable.
    ASSERT_TRUE(File::Subst("data", Folder().c_str(), true)); // the newest mount
    ASSERT_TRUE(WriteThrough("data:shared.txt", ToBytes("from folder"), 257));
    WriteFileText(Folder() + "Only-Folder.TXT", "F");

    EXPECT_EQ(ReadAll("data:shared.txt"), ToBytes("from folder")) << "the newest mount wins";
    EXPECT_EQ(ReadAll("data:only-archive.txt"), ToBytes("A"));
    EXPECT_EQ(ReadAll("data:only-folder.txt"), ToBytes("F")) << "case-insensitive on disk";

    // The search reports each name once, from the oldest mount that has it.
    std::map<std::string, uint32_t> seen;
    File::Find find;
    for (bool more = find.Open("data:*.txt"); more; more = find.Next()) {
        std::string name = find.GetName();
        EXPECT_EQ(seen.count(name), 0u) << name << " reported twice";
        seen[name] = find.GetSize();
    }
    ASSERT_EQ(seen.size(), 3u);
    // 12 is the length of "from archive"; the folder's "from folder" would be 11, so the size
    // shows which mount's entry was reported.
    EXPECT_EQ(seen["shared.txt"], 12u) << "the archive (older mount) entry is reported";
    EXPECT_EQ(seen.count("only-archive.txt"), 1u);
    // The search keeps the on-disk case of the folder's file name, even though the lookup at 822
    // ignored case.
    EXPECT_EQ(seen.count("Only-Folder.TXT"), 1u);
}

TEST_F(Vfs, SearchListsArchiveFoldersAndMembers) {
    ASSERT_TRUE(File::Subst("arc", Arc().c_str(), true));
    ASSERT_TRUE(WriteThrough("arc:maps/one.txt", ToBytes("1"), 257));
    ASSERT_TRUE(WriteThrough("arc:maps/two.txt", ToBytes("2"), 257));
    ASSERT_TRUE(WriteThrough("arc:maps/deep/three.txt", ToBytes("3"), 257));
    ASSERT_TRUE(WriteThrough("arc:top.txt", ToBytes("t"), 257));

    std::map<std::string, bool> seen;
    File::Find find;
    // Only direct children of maps are listed: deep/three.txt shows up as the folder "deep", and
    // top.txt is outside the pattern.
    for (bool more = find.Open("arc:maps/*"); more; more = find.Next()) seen[find.GetName()] = find.IsFolder();
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen["one.txt"]);
    EXPECT_FALSE(seen["two.txt"]);
    EXPECT_TRUE(seen["deep"]) << "a member below the pattern's folder shows as a folder";
    EXPECT_FALSE(find.Open("arc:m*/*.txt")) << "no wildcard in the folder part";
}

} // namespace
