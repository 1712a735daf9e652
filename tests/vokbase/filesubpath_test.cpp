// Folder mounts: joining and confinement of names, the slots of the mount
// interface, compressed writes packed at close, case-insensitive lookup.
#include "vokbase/FileSubPath.h"

#include "vokbase/File.h"
#include "vokbase/Exception.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/PString.h"
#include "vokbase/filetest_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

using namespace filetest;
using Vok::File;
using Vok::FileSubPath;
using Vok::PString;

namespace {

// Every test gets its own temporary folder, and the substitution list is emptied before and after
// it, so mounts made with File::Subst in one test never reach another.
class FolderMount : public ::testing::Test {
protected:
    void SetUp() override { Vok::FileSubstList::RemoveAll(); }
    void TearDown() override { Vok::FileSubstList::RemoveAll(); }
    TempDir dir;
    // Gives the folder with a trailing '/'. IsPath compares exact text, so the mounts here are
    // built from this form and not from the bare path.
    std::string Folder() const { return dir.Path() + "/"; }
};

} // namespace

TEST_F(FolderMount, SlotsOfTheFolderMount) {
    FileSubPath rw(Folder().c_str(), true);
    FileSubPath ro(Folder().c_str(), false);
    EXPECT_TRUE(rw.IsValid());
    EXPECT_FALSE(rw.IsReadOnly());
    EXPECT_TRUE(ro.IsReadOnly());
    // GetVersion and IsKind are checked against fixed values only, so a change to either shows up
    // as a failure here.
    EXPECT_EQ(rw.GetVersion(), 258);
    EXPECT_TRUE(rw.IsKind(1));
    EXPECT_FALSE(rw.IsKind(0));
    EXPECT_TRUE(rw.IsPath(Folder().c_str()));
    EXPECT_FALSE(rw.IsPath((dir.Path() + "\\").c_str())); // exact text
    EXPECT_FALSE(rw.IsPath(nullptr));
    EXPECT_STREQ(rw.FolderPath(), Folder().c_str());
    std::vector<Vok::FileSub *> queue;
    // AddTo appends the mount itself to the queue, so the pointers come out in call order: rw
    // first, then ro.
    rw.AddTo(queue);
    ro.AddTo(queue);
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0], &rw);
    // Lock and Unlock do nothing; base Resolve copies the name.
    rw.Lock();
    rw.Unlock();
    WriteFileText(dir / "r.txt", "r");
    char full[260];
    // The file exists, yet Resolve still hands back "r.txt" unchanged rather than a joined path.
    EXPECT_TRUE(rw.Resolve("r.txt", full));
    EXPECT_STREQ(full, "r.txt");
}

TEST_F(FolderMount, JoinDropsLeadingSeparatorsAndRefusesEscapes) {
    FileSubPath m(Folder().c_str(), true);
    File::Path out;
    // A leading '/' is dropped before joining, so the result has exactly one separator after the
    // folder.
    EXPECT_TRUE(m.JoinName("/x.txt", out));
    EXPECT_EQ(std::string(out.Text()), dir / "x.txt"); // no doubled separator
    // Both leading backslashes are dropped, and the inner backslash becomes '/', so the result is
    // dir/a/b.txt.
    EXPECT_TRUE(m.JoinName("\\\\a\\b.txt", out));
    EXPECT_EQ(std::string(out.Text()), dir / "a/b.txt");
    EXPECT_TRUE(m.JoinName("a/../b.txt", out)); // stays inside
    EXPECT_EQ(std::string(out.Text()), dir / "b.txt");
    // An empty name joins to the folder itself, trailing separator included.
    EXPECT_TRUE(m.JoinName("", out));
    EXPECT_EQ(std::string(out.Text()), Folder());
    // Each case climbs above the mount folder: with either separator, after a "." step, after a
    // leading separator, or after first going down a level.
    const char *escapes[] = {"..", "../x", "a/../../x", "..\\x", "a\\..\\..\\x", "./../x", "/../x"};
    for (const char *name : escapes) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(m.JoinName(name, out));
        // A refused join also clears out, so a caller never keeps the path from an earlier
        // successful join.
        EXPECT_STREQ(out.Text(), "");
    }
    // A 300-character name makes the join fail instead of giving a cut-short path.
    std::string longName(300, 'n');
    EXPECT_FALSE(m.JoinName(longName.c_str(), out));
    // A folder path made without its final separator still joins with one.
    FileSubPath bare(dir.Path().c_str(), true);
    EXPECT_TRUE(bare.JoinName("x.txt", out));
    EXPECT_EQ(std::string(out.Text()), dir / "x.txt");
}

TEST_F(FolderMount, NamesCannotLeaveTheFolder) {
    ASSERT_TRUE(File::Md((dir / "inside").c_str()));
    WriteFileText(dir / "secret.txt", "outside the mount");
    WriteFileText(dir / "inside/ok.txt", "ok");
    // The mount covers only inside/, so secret.txt sits one level above it.
    ASSERT_TRUE(File::Subst("box", (dir / "inside/").c_str(), true));
    File f;
    // An escaping name is answered with 2, the same result Open gives for a file that is not
    // there.
    EXPECT_EQ(int(f.Open("box:../secret.txt", 16)), 2);
    EXPECT_EQ(int(f.Open("box:sub/../../secret.txt", 16)), 2);
    EXPECT_EQ(int(f.Open("box:../escaped.txt", 257)), 2);
    // The create attempt must not have made a file in the parent folder as a side effect.
    EXPECT_FALSE(PathExists(dir / "escaped.txt"));
    EXPECT_EQ(int(File::Exists("box:../secret.txt")), 2);
    EXPECT_FALSE(File::Unlink("box:../secret.txt"));
    EXPECT_TRUE(PathExists(dir / "secret.txt"));
    EXPECT_FALSE(File::Rename("box:ok.txt", "box:../moved.txt"));
    EXPECT_FALSE(File::Md("box:../newdir"));
    EXPECT_FALSE(File::Prune("box:.."));
    EXPECT_TRUE(PathExists(dir / "inside/ok.txt"));
    // A ".." that stays within the mount is resolved normally.
    EXPECT_EQ(int(File::Exists("box:sub/../ok.txt")), 0);
}

TEST_F(FolderMount, MissingFolderIsValidOnlyAfterTheFirstWrite) {
    std::string missing = dir / "will/be/made/";
    ASSERT_TRUE(File::Subst("later", missing.c_str(), true));
    Vok::FileSub *mount;
    {
        Vok::FileSubstList::Guard guard;
        // The list is read while the Guard is held; mounts is the first mount of "later".
        mount = Vok::FileSubstList::Lookup(PString("later"))->mounts;
    }
    // The folder does not exist yet, so the mount reports itself invalid.
    EXPECT_FALSE(mount->IsValid());
    EXPECT_EQ(int(File::Exists("later:x.txt")), 2);
    File f;
    EXPECT_EQ(int(f.Open("later:x.txt", 16)), 2);
    ASSERT_EQ(int(f.Open("later:deeper/x.txt", 257)), 0); // makes the folders
    // The open file is counted on the mount until Close, which brings the count back to 0.
    EXPECT_EQ(mount->OpenFileCount(), 1);
    f.Write("x", 1, 1);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(mount->OpenFileCount(), 0);
    // The folders made by the create open make the mount valid from then on.
    EXPECT_TRUE(mount->IsValid());
    EXPECT_EQ(ReadFileBytes(dir / "will/be/made/deeper/x.txt"), ToBytes("x"));

    // A read-only mount of a missing folder stays invalid and makes nothing.
    ASSERT_TRUE(File::Subst("ro", (dir / "nothing/").c_str(), false));
    // A read-only mount of a missing folder refuses the create and makes no folder.
    EXPECT_EQ(int(f.Open("ro:y.txt", 257)), 2);
    EXPECT_FALSE(PathExists(dir / "nothing"));
}

TEST_F(FolderMount, ReadOnlyMountRefusesWrites) {
    WriteFileText(dir / "f.txt", "keep");
    FileSubPath ro(Folder().c_str(), false);
    File f;
    EXPECT_FALSE(ro.OpenWrite(f, "n.txt", O_RDWR | O_CREAT, 0666));
    // OpenRead also refuses when the flags ask for writing, creating or truncating, and the next
    // line confirms the file was not truncated.
    EXPECT_FALSE(ro.OpenRead(f, "f.txt", O_RDWR | O_CREAT | O_TRUNC, 0666));
    EXPECT_EQ(ReadFileBytes(dir / "f.txt"), ToBytes("keep"));
    EXPECT_FALSE(ro.Delete("f.txt"));
    EXPECT_FALSE(ro.Rename("f.txt", "g.txt"));
    EXPECT_FALSE(ro.MakeDir("d"));
    ASSERT_TRUE(File::Subst("rom", Folder().c_str(), false));
    EXPECT_EQ(int(f.Open("rom:f.txt", 0x121)), 2); // read-write create: no mount takes it
    EXPECT_EQ(int(f.Open("rom:f.txt", 1)), 2);
    EXPECT_EQ(ReadFileBytes(dir / "f.txt"), ToBytes("keep"));
    // Mode 16, the mode reads use throughout these tests, still opens through the read-only mount.
    ASSERT_EQ(int(f.Open("rom:f.txt", 16)), 0);
    f.Close();
}

TEST_F(FolderMount, OperationsThroughTheMount) {
    FileSubPath m(Folder().c_str(), true);
    WriteFileText(dir / "a.txt", "a");
    PString result;
    EXPECT_TRUE(m.Exists(result, "a.txt"));
    // Lookup inside the mount ignores case and drops a leading separator.
    EXPECT_TRUE(m.Exists(result, "/A.TXT"));
    EXPECT_FALSE(m.Exists(result, "b.txt"));
    EXPECT_TRUE(m.Rename("a.txt", "b.txt"));
    EXPECT_TRUE(m.Exists(result, "b.txt"));
    WriteFileText(dir / "c.txt", "c");
    // Rename refuses a target that already exists.
    EXPECT_FALSE(m.Rename("b.txt", "c.txt"));
    // MakeDir makes every missing level of x/y/z.
    EXPECT_TRUE(m.MakeDir("x/y/z"));
    EXPECT_TRUE(PathExists(dir / "x/y/z"));
    uint32_t t = 0;
    EXPECT_TRUE(m.GetTime(t, "b.txt"));
    EXPECT_GT(t, 0u);
    EXPECT_FALSE(m.GetTime(t, "none"));
    EXPECT_TRUE(m.Delete("b.txt"));
    // The second Delete fails because the file is already gone.
    EXPECT_FALSE(m.Delete("b.txt"));

    // GetFullPath replaces the name only when the file exists.
    char name[260] = "c.txt";
    EXPECT_TRUE(m.GetFullPath(name));
    EXPECT_EQ(std::string(name), dir / "c.txt");
    char missing[260] = "missing.txt";
    EXPECT_FALSE(m.GetFullPath(missing));
    EXPECT_STREQ(missing, "missing.txt");

    // SetReadOnly changes the permission; a link is left alone.
    m.SetReadOnly("c.txt", true);
    struct stat st;
    ASSERT_EQ(stat((dir / "c.txt").c_str(), &st), 0);
    // No write bit is left for user, group or others.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    m.SetReadOnly("c.txt", false);
    ASSERT_EQ(stat((dir / "c.txt").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    ASSERT_EQ(symlink((dir / "c.txt").c_str(), (dir / "link").c_str()), 0);
    // The call goes through the link name. The target's write bit, checked next, must stay set.
    m.SetReadOnly("link", true);
    ASSERT_EQ(stat((dir / "c.txt").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);

    // CloseFile of the base mount is a logic error.
    Vok::FileSub base;
    File f;
    EXPECT_THROW(base.CloseFile(f), Vok::FileEx);
}

TEST_F(FolderMount, CaseInsensitiveLookupInsideTheMount) {
    ASSERT_TRUE(File::Md((dir / "Textures/Sub").c_str()));
    WriteFileText(dir / "Textures/Sub/Wall.TGA", "wall");
    ASSERT_TRUE(File::Subst("art", Folder().c_str(), true));
    EXPECT_EQ(int(File::Exists("art:textures/sub/wall.tga")), 0);
    File f;
    // Backslashes and a mixed-case path still find Textures/Sub/Wall.TGA.
    ASSERT_EQ(int(f.Open("art:TEXTURES\\SUB\\WALL.tga", 16)), 0);
    EXPECT_EQ(ReadThrough(f), ToBytes("wall"));
    f.Close();
    // A new file in an existing folder of another case keeps its own case.
    ASSERT_EQ(int(f.Open("art:textures/NewFile.Txt", 257)), 0);
    f.Close();
    // The existing folder Textures is reused; no lower-case "textures" folder is made beside it.
    EXPECT_TRUE(PathExists(dir / "Textures/NewFile.Txt"));
}

TEST_F(FolderMount, CompressedWritesArePackedAtClose) {
    ASSERT_TRUE(File::Subst("pk", Folder().c_str(), true));
    {
        File f;
        ASSERT_EQ(int(f.Open("pk:empty.bin", 258)), 0);
        EXPECT_EQ(f.Close(), 0);
        // Even an empty file is packed at Close, and the bytes on disk must equal the stored
        // fixture exactly.
        EXPECT_EQ(ReadFileBytes(dir / "empty.bin"), Fixture("cfil_empty.bin"));
    }
    {
        File f;
        ASSERT_EQ(int(f.Open("pk:zeros.bin", 770)), 0);
        // 16384 zero bytes followed by "abc", 16387 bytes in all. The packed file must match its
        // fixture, and reading it back through the mount must give these bytes unchanged.
        Bytes zeros(16384, 0);
        zeros.push_back('a');
        zeros.push_back('b');
        zeros.push_back('c');
        ASSERT_EQ(f.Write(zeros.data(), uint32_t(zeros.size()), 1), zeros.size());
        EXPECT_EQ(f.Close(), 0);
        EXPECT_EQ(ReadFileBytes(dir / "zeros.bin"), Fixture("cfil_zeros_then_raw.bin"));
        ASSERT_EQ(int(f.Open("pk:zeros.bin", 16)), 0);
        EXPECT_EQ(ReadThrough(f), zeros);
    }
    // No temporary file is left beside the packed files.
    EXPECT_EQ(FolderNames(dir.Path()), (std::vector<std::string>{"empty.bin", "zeros.bin"}));
}

TEST_F(FolderMount, PackingFailureThroughTheMountLeavesPlainData) {
    ASSERT_TRUE(File::Md((dir / "m/inner").c_str()));
    ASSERT_TRUE(File::Subst("pf", (dir / "m/").c_str(), true));
    Bytes plain = TextBytes(20000);
    File f;
    ASSERT_EQ(int(f.Open("pf:inner/data.txt", 258)), 0);
    ASSERT_EQ(f.Write(plain.data(), uint32_t(plain.size()), 1), plain.size());
    // The folder holding the open file is renamed away, so the packing at Close cannot complete.
    ASSERT_EQ(rename((dir / "m/inner").c_str(), (dir / "m/away").c_str()), 0);
    // Close reports -1, yet the written bytes remain as plain data under the new folder name, and
    // no other file is left there.
    EXPECT_EQ(f.Close(), -1);
    EXPECT_EQ(ReadFileBytes(dir / "m/away/data.txt"), plain);
    EXPECT_EQ(FolderNames(dir / "m/away"), std::vector<std::string>{"data.txt"});
}

TEST_F(FolderMount, PathThatDoesNotFitMakesAnInvalidMount) {
    std::string longPath(300, 'p');
    longPath += "/";
    // A folder path too long to hold gives an invalid mount, so joins and writes through it are
    // refused.
    FileSubPath m(longPath.c_str(), true);
    EXPECT_FALSE(m.IsValid());
    File::Path out;
    EXPECT_FALSE(m.JoinName("x", out));
    File f;
    EXPECT_FALSE(m.OpenWrite(f, "x", O_RDWR | O_CREAT, 0666));
}
