// The substitution list and the static file operations: mounts newest
// first, prefixes (drive, substitution, unknown), removal with Hook, the
// list order, Md, Prune, Rename, Unlink, GetTime and Cd.
#include "vokbase/File.h"

#include "vokbase/Exception.h"
#include "vokbase/FileSubPath.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/filetest_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace filetest;
using Vok::File;
using Vok::PString;

namespace {

// Every test starts and ends with an empty substitution list.
class Subst : public ::testing::Test {
protected:
    void SetUp() override { Vok::FileSubstList::RemoveAll(); }
    void TearDown() override { Vok::FileSubstList::RemoveAll(); }
};

// A mount that counts the calls the list makes on it.
struct CountingMount : Vok::FileSub {
    std::atomic<int> *hooks;
    std::atomic<int> *destroyed;
    CountingMount(std::atomic<int> *h, std::atomic<int> *d) : hooks(h), destroyed(d) {}
    ~CountingMount() override { ++*destroyed; }
    void Hook() override { ++*hooks; }
};

std::string ReadAllThrough(const char *name, uint32_t mode = 16) {
    File f;
    if (int(f.Open(name, mode)) != 0)
        return "<not opened>";
    Bytes b = ReadThrough(f);
    return std::string(b.begin(), b.end());
}

// Changes the working folder for one test and goes back afterwards.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::string &path) {
        EXPECT_NE(getcwd(old_, sizeof(old_)), nullptr);
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~WorkingFolder() { EXPECT_EQ(chdir(old_), 0); }

private:
    char old_[4096];
};

} // namespace

TEST_F(Subst, AddOpenAndRemove) {
    TempDir dir;
    WriteFileText(dir / "a.txt", "from the folder");
    ASSERT_TRUE(File::Subst("data", (dir.Path() + "/").c_str()));
    EXPECT_EQ(Vok::FileSubstList::Count(), 1u);
    EXPECT_EQ(ReadAllThrough("data:a.txt"), "from the folder");
    EXPECT_EQ(ReadAllThrough("data:/a.txt"), "from the folder");   // one separator dropped
    EXPECT_EQ(ReadAllThrough("data:\\a.txt"), "from the folder");
    File f;
    ASSERT_EQ(int(f.Open(PString("data"), "a.txt", 16)), 0);
    EXPECT_EQ(int(f.Open(PString("data"), "a.txt", 16)), 3);
    f.Close();
    EXPECT_EQ(int(f.Open(PString("data"), "missing.txt", 16)), 2);
    EXPECT_TRUE(File::Subst("data", nullptr));
    EXPECT_EQ(Vok::FileSubstList::Count(), 0u);
    // Now "data:a.txt" is a disk path that does not exist.
    EXPECT_EQ(int(f.Open("data:a.txt", 16)), 2);
    EXPECT_FALSE(File::Subst(nullptr, "x/"));
    EXPECT_FALSE(File::Subst("", "x/"));
}

TEST_F(Subst, RemovingAnUnknownSubstitutionThrows) {
    try {
        File::Subst("nosuch", nullptr);
        FAIL() << "no exception";
    } catch (const Vok::FileEx &e) {
        EXPECT_STREQ(e.Reason(), "Subst(nosuch) Closing non-existant subst?");
        EXPECT_STREQ(e.File(), "Vok/Src/Vok/vokbase/FileSubstList");
        EXPECT_EQ(e.Line(), 72);
    }
}

TEST_F(Subst, RemovalHooksEveryMountOfEverySubstitution) {
    std::atomic<int> hooks{0}, destroyed{0};
    Vok::FileSubstList::AddMount(PString("one"), new CountingMount(&hooks, &destroyed));
    Vok::FileSubstList::AddMount(PString("one"), new CountingMount(&hooks, &destroyed));
    Vok::FileSubstList::AddMount(PString("two"), new CountingMount(&hooks, &destroyed));
    EXPECT_TRUE(File::Subst("one", nullptr));
    EXPECT_EQ(hooks.load(), 3);     // all three mounts, also those of "two"
    EXPECT_EQ(destroyed.load(), 2); // the two mounts of "one"
    EXPECT_TRUE(File::Subst("two", nullptr));
    EXPECT_EQ(hooks.load(), 4);
    EXPECT_EQ(destroyed.load(), 3);
}

TEST_F(Subst, ListIsOrderedByTheNameHandle) {
    const char *names[] = {"zeta", "alpha", "mid", "beta", "omega", "kappa", "delta"};
    std::atomic<int> hooks{0}, destroyed{0};
    for (const char *n : names)
        Vok::FileSubstList::AddMount(PString(n), new CountingMount(&hooks, &destroyed));
    Vok::FileSubstList::AddMount(PString("mid"), new CountingMount(&hooks, &destroyed));
    EXPECT_EQ(Vok::FileSubstList::Count(), 7u);
    Vok::FileSubstList::Guard guard;
    uintptr_t last = 0;
    int nodes = 0;
    for (Vok::SubstNode *n = Vok::FileSubstList::First(); n; n = n->next, ++nodes) {
        uintptr_t key = reinterpret_cast<uintptr_t>(n->name.GetNode());
        EXPECT_GT(key, last);
        last = key;
        EXPECT_EQ(n->mountCount, std::strcmp(n->name, "mid") == 0 ? 2u : 1u);
    }
    EXPECT_EQ(nodes, 7);
    EXPECT_NE(Vok::FileSubstList::Lookup(PString("kappa")), nullptr);
    EXPECT_EQ(Vok::FileSubstList::Lookup(PString("Kappa")), nullptr); // names are exact
}

TEST_F(Subst, NewestMountWinsOnOpenAndWritesSkipReadOnlyMounts) {
    TempDir older, newer;
    WriteFileText(older / "same.txt", "older");
    WriteFileText(newer / "same.txt", "newer");
    WriteFileText(older / "only-old.txt", "old only");
    ASSERT_TRUE(File::Subst("mm", (older.Path() + "/").c_str(), true));
    ASSERT_TRUE(File::Subst("mm", (newer.Path() + "/").c_str(), false)); // read-only, newest
    EXPECT_EQ(ReadAllThrough("mm:same.txt"), "newer");
    EXPECT_EQ(ReadAllThrough("mm:only-old.txt"), "old only");
    // Writing skips the read-only newest mount.
    File f;
    ASSERT_EQ(int(f.Open("mm:written.txt", 257)), 0);
    f.Write("w", 1, 1);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_TRUE(PathExists(older / "written.txt"));
    EXPECT_FALSE(PathExists(newer / "written.txt"));
    // A read-write open never goes to a read-only mount, even when it holds
    // the file: here it reaches the older, writable one.
    ASSERT_EQ(int(f.Open("mm:same.txt", 0x21)), 0);
    EXPECT_EQ(std::string(f.GetPath().Text()), older / "same.txt");
    f.Close();
    // Mode 770 on an existing file through a mount gives 8.
    EXPECT_EQ(int(f.Open("mm:written.txt", 770)), 8);
}

TEST_F(Subst, ExistsThroughMountsAndByName) {
    TempDir a, b;
    WriteFileText(a / "in-a.txt", "a");
    WriteFileText(b / "in-b.txt", "b");
    ASSERT_TRUE(File::Subst("res", (a.Path() + "/").c_str()));
    ASSERT_TRUE(File::Subst("res", (b.Path() + "\\").c_str()));
    EXPECT_EQ(int(File::Exists("res:in-a.txt")), 0);
    EXPECT_EQ(int(File::Exists("res:in-b.txt")), 0);
    EXPECT_EQ(int(File::Exists("res:nothing.txt")), 2);
    EXPECT_EQ(int(File::Exists(PString("res"), "in-a.txt")), 0);
    EXPECT_EQ(int(File::Exists(PString("res"), "/in-b.txt")), 0);
    EXPECT_EQ(int(File::Exists(PString("res"), "nothing")), 2);
    // An empty or unknown name falls back to the disk path.
    EXPECT_EQ(int(File::Exists(PString(), (a / "in-a.txt").c_str())), 0);
    EXPECT_EQ(int(File::Exists(PString("unknown"), (a / "in-a.txt").c_str())), 0);
    EXPECT_EQ(int(File::Exists(PString("unknown"), "in-a.txt")), 2);
}

// The prefixes of the static operations and of Open.
TEST_F(Subst, PrefixesDriveSubstitutionAndUnknown) {
    TempDir dir, mount;
    WriteFileText(mount / "f.txt", "mounted");
    WriteFileText(dir / "f.txt", "on disk");
    WriteFileText(dir / "nosuch:f.txt", "literal name");
    ASSERT_TRUE(File::Subst("q", (mount.Path() + "/").c_str(), true));
    ASSERT_TRUE(File::Subst("long", (mount.Path() + "/").c_str()));
    WorkingFolder cwd(dir.Path());

    struct Case {
        const char *path;
        int exists;          // File::Exists
        const char *content; // read through Open
    };
    const Case cases[] = {
        // A longer prefix selects its substitution everywhere.
        {"long:f.txt", 0, "mounted"},
        // A one-letter prefix and a name: the substitution "q" for the static
        // operations; Open takes every one-letter prefix as a drive, so it
        // reads "f.txt" of the working folder.
        {"q:f.txt", 0, "on disk"},
        // A one-letter prefix and a separator: a drive, the rest is a disk path.
        {"C:f.txt", 0, "on disk"},
        // An unknown prefix: the whole text is a disk path for Open and the
        // static operations alike.
        {"nosuch:f.txt", 0, "literal name"},
        {"other:f.txt", 2, "<not opened>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(int(File::Exists(c.path)), c.exists);
        EXPECT_EQ(ReadAllThrough(c.path), c.content);
    }
    // A drive letter, a colon and a separator: a disk path.
    EXPECT_EQ(int(File::Exists(("q:" + dir.Path() + "/f.txt").c_str())), 0);
    EXPECT_EQ(int(File::Exists(("q:" + mount.Path() + "/f.txt").c_str())), 0);
    EXPECT_EQ(int(File::Exists("q:/no/such/file")), 2);

    // The other static operations see the same prefixes.
    uint32_t t = 0;
    EXPECT_TRUE(File::GetTime("q:f.txt", t));
    EXPECT_TRUE(File::GetTime("nosuch:f.txt", t));
    EXPECT_FALSE(File::GetTime("other:f.txt", t));
    EXPECT_TRUE(File::Md("q:newfolder"));
    EXPECT_TRUE(PathExists(mount / "newfolder"));
    EXPECT_TRUE(File::Md("other:folder"));
    EXPECT_TRUE(PathExists(dir / "other:folder"));
    EXPECT_TRUE(File::Unlink("nosuch:f.txt"));
    EXPECT_FALSE(PathExists(dir / "nosuch:f.txt"));
    EXPECT_TRUE(File::Unlink("q:f.txt"));
    EXPECT_FALSE(PathExists(mount / "f.txt"));
    EXPECT_TRUE(PathExists(dir / "f.txt"));
}

TEST_F(Subst, UnlinkRenameMdAndTimeThroughMounts) {
    TempDir a, b, ro;
    WriteFileText(a / "x.txt", "a");
    WriteFileText(b / "x.txt", "b");
    WriteFileText(ro / "x.txt", "ro");
    ASSERT_TRUE(File::Subst("s", (ro.Path() + "/").c_str(), false));
    ASSERT_TRUE(File::Subst("s", (a.Path() + "/").c_str(), true));
    ASSERT_TRUE(File::Subst("s", (b.Path() + "/").c_str(), true));
    // Unlink reaches every writable mount, never the read-only one.
    EXPECT_TRUE(File::Unlink("s:x.txt"));
    EXPECT_FALSE(PathExists(a / "x.txt"));
    EXPECT_FALSE(PathExists(b / "x.txt"));
    EXPECT_TRUE(PathExists(ro / "x.txt"));
    EXPECT_FALSE(File::Unlink("s:nothing.txt"));
    // Rename: the first writable mount that can.
    WriteFileText(a / "r.txt", "r");
    EXPECT_TRUE(File::Rename("s:r.txt", "s:renamed.txt"));
    EXPECT_TRUE(PathExists(a / "renamed.txt"));
    WriteFileText(a / "other.txt", "o");
    EXPECT_FALSE(File::Rename("s:other.txt", "s:renamed.txt")); // the target exists
    EXPECT_FALSE(File::Rename("s:other.txt", (a / "disk.txt").c_str())); // not the same place
    // Md: the first writable mount.
    EXPECT_TRUE(File::Md("s:deep/er/folder"));
    EXPECT_TRUE(PathExists(b / "deep/er/folder"));
    // GetTime: the first mount that has the file.
    uint32_t t = 0;
    EXPECT_TRUE(File::GetTime("s:x.txt", t));
    struct stat st;
    ASSERT_EQ(stat((ro / "x.txt").c_str(), &st), 0);
    EXPECT_EQ(t, uint32_t(st.st_mtime));
    EXPECT_FALSE(File::GetTime("s:none", t));
}

TEST_F(Subst, MdMakesAllParents) {
    TempDir dir;
    EXPECT_TRUE(File::Md((dir / "a/b/c").c_str()));
    EXPECT_TRUE(PathExists(dir / "a/b/c"));
    EXPECT_TRUE(File::Md((dir / "a/b/c").c_str())); // already there
    EXPECT_TRUE(File::Md((dir.Path() + "\\x\\y\\").c_str()));
    EXPECT_TRUE(PathExists(dir / "x/y"));
    EXPECT_TRUE(File::Md(("C:" + dir.Path() + "/drive/form").c_str()));
    EXPECT_TRUE(PathExists(dir / "drive/form"));
    // Existing parents are found ignoring case; new ones get the case asked for.
    EXPECT_TRUE(File::Md((dir / "A/B/NewOne").c_str()));
    EXPECT_TRUE(PathExists(dir / "a/b/NewOne"));
    // A file in the way.
    WriteFileText(dir / "file", "x");
    EXPECT_FALSE(File::Md((dir / "file/sub").c_str()));
    EXPECT_FALSE(File::Md(""));
}

TEST_F(Subst, PruneNeverFollowsALinkToAFolder) {
    TempDir dir;
    ASSERT_TRUE(File::Md((dir / "tree/sub/deeper").c_str()));
    ASSERT_TRUE(File::Md((dir / "outside").c_str()));
    WriteFileText(dir / "outside/keep.txt", "keep");
    WriteFileText(dir / "tree/a.txt", "a");
    WriteFileText(dir / "tree/sub/deeper/b.txt", "b");
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "tree/sub/link").c_str()), 0);
    ASSERT_EQ(symlink((dir / "outside/keep.txt").c_str(), (dir / "tree/filelink").c_str()), 0);
    ASSERT_EQ(chmod((dir / "tree/a.txt").c_str(), 0444), 0);
    EXPECT_TRUE(File::Prune((dir / "tree").c_str()));
    EXPECT_FALSE(PathExists(dir / "tree"));
    EXPECT_TRUE(PathExists(dir / "outside/keep.txt"));
    EXPECT_EQ(ReadFileBytes(dir / "outside/keep.txt"), ToBytes("keep"));

    // A link given as the path is removed, its target stays.
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "toplink").c_str()), 0);
    EXPECT_TRUE(File::Prune((dir / "toplink/").c_str()));
    EXPECT_FALSE(PathExists(dir / "toplink"));
    EXPECT_TRUE(PathExists(dir / "outside/keep.txt"));

    EXPECT_FALSE(File::Prune((dir / "missing").c_str()));
    EXPECT_FALSE(File::Prune((dir / "outside/keep.txt").c_str()));
    EXPECT_FALSE(File::Prune("/"));
    EXPECT_FALSE(File::Prune("C:\\"));
    // Through a substitution.
    ASSERT_TRUE(File::Md((dir / "mnt/gone/x").c_str()));
    ASSERT_TRUE(File::Subst("p", (dir / "mnt/").c_str(), true));
    EXPECT_TRUE(File::Prune("p:gone"));
    EXPECT_FALSE(PathExists(dir / "mnt/gone"));
    EXPECT_TRUE(PathExists(dir / "mnt"));
}

TEST_F(Subst, RenameFailsWhenTheTargetExists) {
    TempDir dir;
    WriteFileText(dir / "from.txt", "from");
    WriteFileText(dir / "to.txt", "to");
    EXPECT_FALSE(File::Rename((dir / "from.txt").c_str(), (dir / "to.txt").c_str()));
    EXPECT_EQ(ReadFileBytes(dir / "to.txt"), ToBytes("to"));
    // Also under another case.
    EXPECT_FALSE(File::Rename((dir / "from.txt").c_str(), (dir / "TO.TXT").c_str()));
    EXPECT_TRUE(File::Rename((dir / "from.txt").c_str(), (dir / "new.txt").c_str()));
    EXPECT_EQ(ReadFileBytes(dir / "new.txt"), ToBytes("from"));
    EXPECT_FALSE(PathExists(dir / "from.txt"));
    // The source may be given in another case, and a file may take a new case.
    EXPECT_TRUE(File::Rename((dir / "NEW.txt").c_str(), (dir / "New.Txt").c_str()));
    EXPECT_TRUE(PathExists(dir / "New.Txt"));
    EXPECT_FALSE(PathExists(dir / "new.txt"));
    // Folders too; a missing source fails.
    ASSERT_TRUE(File::Md((dir / "d1").c_str()));
    ASSERT_TRUE(File::Md((dir / "d2").c_str()));
    EXPECT_FALSE(File::Rename((dir / "d1").c_str(), (dir / "d2").c_str()));
    EXPECT_TRUE(File::Rename((dir / "d1").c_str(), (dir / "d3").c_str()));
    EXPECT_FALSE(File::Rename((dir / "none").c_str(), (dir / "x").c_str()));
}

TEST_F(Subst, UnlinkGetTimeAndCdOnDisk) {
    TempDir dir;
    WriteFileText(dir / "f", "x");
    uint32_t t = 0;
    EXPECT_TRUE(File::GetTime((dir / "f").c_str(), t));
    EXPECT_FALSE(File::GetTime((dir / "g").c_str(), t));
    EXPECT_TRUE(File::Unlink((dir / "F").c_str())); // case fallback
    EXPECT_FALSE(File::Unlink((dir / "f").c_str()));
    ASSERT_TRUE(File::Md((dir / "sub").c_str()));
    EXPECT_FALSE(File::Unlink((dir / "sub").c_str())); // a folder is no file

    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    EXPECT_TRUE(File::Cd((dir / "SUB").c_str()));
    char now[4096];
    ASSERT_NE(getcwd(now, sizeof(now)), nullptr);
    EXPECT_EQ(std::string(now), dir / "sub");
    EXPECT_FALSE(File::Cd((dir / "none").c_str()));
    ASSERT_TRUE(File::Subst("cdm", (dir.Path() + "/").c_str()));
    ASSERT_TRUE(File::Cd(old));
    EXPECT_TRUE(File::Cd("cdm:sub"));
    ASSERT_NE(getcwd(now, sizeof(now)), nullptr);
    EXPECT_EQ(std::string(now), dir / "sub");
    EXPECT_FALSE(File::Cd("cdm:none"));
    ASSERT_TRUE(File::Cd(old));
}

TEST_F(Subst, ASubstitutionThatReachesItselfFails) {
    // A folder mount over a path of its own substitution: every lookup
    // through it reaches the same mount again. The nesting is bounded; the
    // lookup then goes on with the older mount.
    TempDir dir;
    ASSERT_TRUE(File::Md((dir / "inner").c_str()));
    WriteFileText(dir / "real.txt", "real");
    ASSERT_TRUE(File::Subst("loop", (dir.Path() + "/").c_str(), true));
    ASSERT_TRUE(File::Subst("loop", "loop:inner/", true));
    {
        Vok::FileSubstList::Guard guard;
        Vok::SubstNode *node = Vok::FileSubstList::Lookup(PString("loop"));
        ASSERT_NE(node, nullptr);
        ASSERT_TRUE(node->mounts->IsValid()); // the folder exists through the older mount
    }
    EXPECT_EQ(int(File::Exists("loop:a.txt")), 2);
    EXPECT_EQ(int(File::Exists("loop:real.txt")), 0);
    EXPECT_FALSE(File::Unlink("loop:a.txt"));
    uint32_t t;
    EXPECT_FALSE(File::GetTime("loop:a.txt", t));
    EXPECT_TRUE(File::GetTime("loop:real.txt", t));
    EXPECT_EQ(ReadAllThrough("loop:real.txt"), "real");
}

TEST_F(Subst, ConcurrentUseAndChangesOfTheList) {
    TempDir dir;
    WriteFileText(dir / "f.txt", "stable");
    ASSERT_TRUE(File::Subst("stable", (dir.Path() + "/").c_str()));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (ReadAllThrough("stable:f.txt") != "stable" || File::Exists("stable:f.txt") != 0)
                    ++failures;
                ++reads;
            }
        });
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int changes = 0;
    while (std::chrono::steady_clock::now() < until) {
        std::string name = "churn" + std::to_string(changes % 5);
        File::Subst(name.c_str(), (dir.Path() + "/").c_str());
        File::Subst(name.c_str(), nullptr);
        ++changes;
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(changes, 0);
}

namespace {

struct LoudMount : Vok::FileSub {
    ~LoudMount() override { std::fprintf(stderr, "destroyed\n"); }
    void Hook() override { std::fprintf(stderr, "hooked\n"); }
};

void AddMountsAndExit() {
    File::Subst("exitdata", "/nonexistent-folder/"); // registers the removal at exit
    Vok::FileSubstList::AddMount(PString("exitdata"), new LoudMount);
    std::exit(0);
}

} // namespace

TEST(SubstExit, EverySubstitutionIsRemovedAtExit) {
    EXPECT_EXIT(AddMountsAndExit(), ::testing::ExitedWithCode(0), "hooked\ndestroyed");
}
