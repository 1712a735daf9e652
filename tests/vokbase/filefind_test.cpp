// Vok::File::Find over disk folders and the mounts of a substitution.
#include "vokbase/FileFind.h"

#include "vokbase/Exception.h"
#include "vokbase/File.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/PString.h"
#include "vokbase/filetest_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

using namespace filetest;
using Vok::File;
using Vok::PString;

namespace {

// Substitutions are registered through static calls, so clearing them before and after each test
// keeps one test's mounts out of the next.
class Find : public ::testing::Test {
protected:
    void SetUp() override { Vok::FileSubstList::RemoveAll(); }
    void TearDown() override { Vok::FileSubstList::RemoveAll(); }
};

// One entry's state, copied from the Find while it stands on that entry, so it can be checked
// after the search has moved on.
struct Entry {
    uint32_t size;
    bool folder;
    std::string path; // GetNameAndPath
};

// Every entry of a search: name -> entry. Fails on a name reported twice.
std::map<std::string, Entry> Collect(File::Find &find, bool first) {
    std::map<std::string, Entry> all;
    // The loop starts from Open's result, so an Open that returns false yields an empty map and
    // Next is never called.
    for (bool more = first; more; more = find.Next()) {
        std::string name = find.GetName();
        // The check runs before the assignment, since the map would otherwise overwrite a second
        // report of the same name without any sign.
        EXPECT_TRUE(all.find(name) == all.end()) << name << " reported twice";
        all[name] = {find.GetSize(), find.IsFolder(), find.GetNameAndPath().Text()};
    }
    return all;
}

// A fresh Find for each pattern, so no state from an earlier search carries over.
std::map<std::string, Entry> Search(const char *pattern) {
    File::Find find;
    return Collect(find, find.Open(pattern));
}

// The keys come back in the map's byte order, so uppercase sorts before lowercase ("README.TXT"
// before "Readme.txt"), and the expected vectors are written in that order.
std::vector<std::string> Names(const std::map<std::string, Entry> &m) {
    std::vector<std::string> v;
    for (auto &kv : m)
        v.push_back(kv.first);
    return v;
}

} // namespace

TEST_F(Find, DiskFolderWithPatterns) {
    TempDir dir;
    WriteFileText(dir / "a.txt", "aaaa");
    WriteFileText(dir / "b.TXT", "bb");
    WriteFileText(dir / "c.dat", "c");
    WriteFileText(dir / "noext", "n");
    ASSERT_TRUE(File::Md((dir / "sub").c_str()));

    // "b.TXT" matches "*.txt", so matching of disk names ignores case.
    auto txt = Search((dir / "*.txt").c_str());
    EXPECT_EQ(Names(txt), (std::vector<std::string>{"a.txt", "b.TXT"}));
    EXPECT_EQ(txt["a.txt"].size, 4u);
    EXPECT_FALSE(txt["a.txt"].folder);
    // For a disk pattern the name-and-path is the pattern's folder joined with the entry's name.
    EXPECT_EQ(txt["a.txt"].path, dir / "a.txt");

    auto all = Search((dir / "*").c_str());
    EXPECT_EQ(Names(all), (std::vector<std::string>{"a.txt", "b.TXT", "c.dat", "noext", "sub"}));
    EXPECT_TRUE(all["sub"].folder);

    // "*.*" in the Windows sense: also names without an extension.
    EXPECT_EQ(Names(Search((dir / "*.*").c_str())), Names(all));
    // A trailing ".*" also matches a name with no dot at all.
    EXPECT_EQ(Names(Search((dir / "noext.*").c_str())), std::vector<std::string>{"noext"});
    // Alternatives.
    EXPECT_EQ(Names(Search((dir / "*.dat;a*").c_str())), (std::vector<std::string>{"a.txt", "c.dat"}));
    // Backslashes and a drive prefix.
    EXPECT_EQ(Names(Search(("C:" + dir.Path() + "\\*.TXT").c_str())),
              (std::vector<std::string>{"a.txt", "b.TXT"}));
    // Nothing matches.
    EXPECT_TRUE(Search((dir / "*.none").c_str()).empty());
    // A missing folder.
    EXPECT_TRUE(Search((dir / "missing/*").c_str()).empty());
}

// A wildcard is accepted only in the last part of the pattern; with one in a folder part, Open
// returns false, on disk and through a substitution alike.
TEST_F(Find, WildcardInTheFolderPartGivesFalse) {
    TempDir dir;
    ASSERT_TRUE(File::Md((dir / "sub").c_str()));
    WriteFileText(dir / "sub/x.txt", "x");
    File::Find find;
    EXPECT_FALSE(find.Open((dir / "s*/x.txt").c_str()));
    EXPECT_FALSE(find.Open((dir / "su?/*.txt").c_str()));
    EXPECT_TRUE(find.Open((dir / "sub/*.txt").c_str()));
    // The mounted folder is given with a trailing slash, as in every Subst call here.
    ASSERT_TRUE(File::Subst("w", (dir.Path() + "/").c_str()));
    EXPECT_FALSE(find.Open("w:s*/x.txt"));
    EXPECT_FALSE(find.Open("*/x.txt", PString("w")));
}

// On a case-sensitive disk both files exist, yet by default only one of the two names is reported.
TEST_F(Find, NamesDifferingInCaseCountOnce) {
    TempDir dir;
    WriteFileText(dir / "Readme.txt", "1");
    WriteFileText(dir / "README.TXT", "22");
    auto found = Search((dir / "*.txt").c_str());
    // Only the count is checked, since which spelling survives is not pinned here.
    EXPECT_EQ(found.size(), 1u);
}

// Keeping case twins applies within one disk folder; merging across mounts still folds case.
TEST_F(Find, KeepCaseTwinsReportsEveryNameOfOneDiskFolderOnly) {
    TempDir dir, older, newer;
    WriteFileText(dir / "Readme.txt", "1");
    WriteFileText(dir / "README.TXT", "22");
    File::Find find;
    find.SetKeepCaseTwins(true);
    auto both = Collect(find, find.Open((dir / "*.txt").c_str()));
    EXPECT_EQ(Names(both), (std::vector<std::string>{"README.TXT", "Readme.txt"}));
    // Across mounts a name is still reported once.
    WriteFileText(older / "a.txt", "1");
    WriteFileText(newer / "A.txt", "22");
    ASSERT_TRUE(File::Subst("twins", (older.Path() + "/").c_str()));
    ASSERT_TRUE(File::Subst("twins", (newer.Path() + "/").c_str()));
    // The same Find is reopened with the setting still on, so the single result shows that mounts
    // merge names without regard to case even then.
    auto once = Collect(find, find.Open("twins:*.txt"));
    EXPECT_EQ(once.size(), 1u);
}

// Two Subst calls on one name stack two mounts, the first registered being the older.
TEST_F(Find, TwoFolderMountsReportEachNameOnceFromTheOlderMount) {
    TempDir older, newer;
    WriteFileText(older / "shared.txt", "older!"); // 6 bytes
    WriteFileText(newer / "shared.txt", "new");    // 3 bytes
    WriteFileText(older / "Case.txt", "1");
    WriteFileText(newer / "CASE.TXT", "22");
    WriteFileText(older / "old-only.txt", "o");
    WriteFileText(newer / "new-only.txt", "n");
    ASSERT_TRUE(File::Subst("two", (older.Path() + "/").c_str()));
    ASSERT_TRUE(File::Subst("two", (newer.Path() + "/").c_str()));

    auto found = Search("two:*.txt");
    EXPECT_EQ(Names(found), (std::vector<std::string>{"Case.txt", "new-only.txt", "old-only.txt", "shared.txt"}));
    // A name in both mounts is listed from the older mount (6 bytes), and its path is relative to
    // the mount.
    EXPECT_EQ(found["shared.txt"].size, 6u); // the older mount's entry
    EXPECT_EQ(found["shared.txt"].path, "shared.txt");
    // Opening takes the newest mount's file.
    File f;
    ASSERT_EQ(int(f.Open("two:shared.txt", 16)), 0);
    // Open resolves the same name to the newer mount (3 bytes), so a search and an open can
    // describe different files.
    EXPECT_EQ(f.Size(), 3);
    f.Close();

    // The same with the substitution given apart.
    File::Find find;
    // Passing the substitution name as a separate argument gives the same merge as the "two:"
    // prefix.
    auto apart = Collect(find, find.Open("*.txt", PString("two")));
    EXPECT_EQ(Names(apart), Names(found));
}

TEST_F(Find, SubstitutionSearchInASubfolder) {
    TempDir a, b;
    ASSERT_TRUE(File::Md((a / "maps/deep").c_str()));
    ASSERT_TRUE(File::Md((b / "Maps").c_str()));
    WriteFileText(a / "maps/one.map", "1");
    WriteFileText(b / "Maps/two.map", "2");
    WriteFileText(b / "Maps/skip.txt", "s");
    ASSERT_TRUE(File::Subst("world", (a.Path() + "/").c_str()));
    ASSERT_TRUE(File::Subst("world", (b.Path() + "/").c_str()));
    // "/maps" matches both "maps" in a and "Maps" in b, so folder parts also merge without regard
    // to case.
    auto found = Search("world:/maps/*.map");
    EXPECT_EQ(Names(found), (std::vector<std::string>{"one.map", "two.map"}));
    // The path is spelled from the pattern ("maps/"), not from b's "Maps".
    EXPECT_EQ(found["two.map"].path, "maps/two.map");
    auto folders = Search("world:maps\\*");
    EXPECT_TRUE(folders["deep"].folder);
    // The four entries are one.map, deep, two.map and skip.txt.
    EXPECT_EQ(folders.size(), 4u);
}

// ".." cannot climb above the mounted folder, so secret.txt, one level up, is never listed.
TEST_F(Find, SubstitutionSearchStaysInsideTheMount) {
    TempDir dir;
    ASSERT_TRUE(File::Md((dir / "in").c_str()));
    WriteFileText(dir / "secret.txt", "s");
    ASSERT_TRUE(File::Subst("jail", (dir / "in/").c_str()));
    EXPECT_TRUE(Search("jail:../*").empty());
    EXPECT_TRUE(Search("jail:x/../../*").empty());
}

// A substitution name passed as a separate argument must exist; an unknown one throws instead of
// returning false.
TEST_F(Find, UnknownSubstitutionGivenApartThrows) {
    File::Find find;
    try {
        find.Open("*", PString("nosuch"));
        FAIL() << "no exception";
    } catch (const Vok::FileEx &e) {
        EXPECT_STREQ(e.Reason(), "Open() Subst not found");
        EXPECT_STREQ(e.File(), "Vok/Src/Vok/vokbase/FileFind");
        // The exception's source file and position are pinned, so editing the throwing code can
        // change them.
        EXPECT_EQ(e.Line(), 62);
    }
    // As a prefix, an unknown name is a disk path, as for Open.
    TempDir dir;
    // A disk file whose name contains a colon; the relative pattern below is read against the
    // working folder.
    WriteFileText(dir / "nosuch:file.txt", "x");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    auto found = Search("nosuch:*");
    // The old folder is restored before the names are checked, so a failed check does not leave
    // the process in the temporary folder.
    EXPECT_EQ(chdir(old), 0);
    EXPECT_EQ(Names(found), std::vector<std::string>{"nosuch:file.txt"});
}

// Links are stat'ed through for size, but never counted as folders.
TEST_F(Find, LinksToFoldersAreNotReportedAsFolders) {
    TempDir dir;
    ASSERT_TRUE(File::Md((dir / "real").c_str()));
    WriteFileText(dir / "file.txt", "12345");
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "dirlink").c_str()), 0);
    ASSERT_EQ(symlink((dir / "file.txt").c_str(), (dir / "filelink").c_str()), 0);
    ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    auto found = Search((dir / "*").c_str());
    EXPECT_TRUE(found["real"].folder);
    EXPECT_FALSE(found["dirlink"].folder);
    EXPECT_FALSE(found["filelink"].folder);
    EXPECT_EQ(found["filelink"].size, 5u); // the file it names
    EXPECT_EQ(found.count("dangling"), 1u);
    // Five entries: real, file.txt, dirlink, filelink and the dangling link, which is listed
    // although its target is gone.
    EXPECT_EQ(found.size(), 5u);
    // IsLink tells every kind of link from the entries they name.
    File::Find find;
    std::map<std::string, bool> links;
    for (bool more = find.Open((dir / "*").c_str()); more; more = find.Next()) links[find.GetName()] = find.IsLink();
    const std::map<std::string, bool> expected = {
        {"dangling", true}, {"dirlink", true}, {"file.txt", false}, {"filelink", true}, {"real", false}};
    EXPECT_EQ(links, expected);
}

// A disk entry fills the archive-style record: both sizes equal the file's length, crc stays 0,
// and mode 0444 sets the read-only flag.
TEST_F(Find, RecordOfADiskEntry) {
    TempDir dir;
    WriteFileText(dir / "r.bin", "0123456789");
    ASSERT_EQ(chmod((dir / "r.bin").c_str(), 0444), 0);
    File::Find find;
    ASSERT_TRUE(find.Open((dir / "r.bin").c_str()));
    const Vok::ArchiveMemberRecord &rec = find.GetRecord();
    EXPECT_STREQ(rec.name, "r.bin");
    EXPECT_EQ(rec.plainSize, 10u);
    EXPECT_EQ(rec.storedSize, 10u);
    EXPECT_EQ(rec.crc, 0u);
    struct stat st;
    ASSERT_EQ(stat((dir / "r.bin").c_str(), &st), 0);
    EXPECT_EQ(rec.time, uint32_t(st.st_mtime));
    EXPECT_EQ(rec.flags, File::Find::kReadOnlyFile);
    EXPECT_EQ(find.GetTime(), uint32_t(st.st_mtime));
    // Next keeps returning false past the end.
    EXPECT_FALSE(find.Next());
    EXPECT_FALSE(find.Next());
    find.Close();
    // After Close the name reads empty.
    EXPECT_STREQ(find.GetName(), "");
}

TEST_F(Find, TheRestOfTheRecordIsReadWhenAskedForAndIsTheCurrentEntrys) {
    // Names and types come from the listing; sizes, times and the
    // read-only flag are read when asked for, from the current entry, also
    // after entries whose record nobody asked for.
    TempDir dir;
    WriteFileText(dir / "a.txt", "abc");
    WriteFileText(dir / "b.txt", "12345");
    ASSERT_EQ(chmod((dir / "b.txt").c_str(), 0444), 0);
    ASSERT_TRUE(File::Md((dir / "d").c_str()));
    // Each pass reads the record of a different entry by listing position, so each of the three
    // entries is read lazily once, after others were skipped.
    for (int asked = 0; asked < 3; ++asked) {
        File::Find find;
        int index = 0;
        std::map<std::string, std::pair<uint32_t, uint16_t>> seen;
        for (bool more = find.Open((dir / "*").c_str()); more; more = find.Next(), ++index) {
            // IsFolder is right for every entry, including those whose record is never read.
            EXPECT_EQ(find.IsFolder(), std::string(find.GetName()) == "d");
            if (index != asked) continue;
            struct stat st;
            // lstat matches how the entry itself is described, not a link's target.
            ASSERT_EQ(lstat((dir / find.GetName()).c_str(), &st), 0);
            EXPECT_EQ(find.GetTime(), uint32_t(st.st_mtime)) << find.GetName();
            seen[find.GetName()] = {find.GetSize(), find.GetRecord().flags};
        }
        ASSERT_EQ(seen.size(), 1u);
        const std::map<std::string, std::pair<uint32_t, uint16_t>> expected = {
            {"a.txt", {3u, 0}}, {"b.txt", {5u, File::Find::kReadOnlyFile}}, {"d", {0u, File::Find::kFolder}}};
        EXPECT_EQ(seen.begin()->second, expected.at(seen.begin()->first)) << seen.begin()->first;
        // Past the end the record is not read again.
        EXPECT_FALSE(find.Next());
        // After the end the size still agrees with the last record read, showing that the record
        // is not read again.
        EXPECT_EQ(find.GetSize(), find.GetRecord().plainSize);
    }
}

TEST_F(Find, ReopenAndRelativeFolders) {
    TempDir dir;
    WriteFileText(dir / "x.txt", "x");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    File::Find find;
    EXPECT_TRUE(find.Open("*.txt"));
    // For a pattern with no folder part, the name-and-path is just the name.
    EXPECT_STREQ(find.GetNameAndPath().Text(), "x.txt");
    // A second Open starts over, so the same file is found again and then Next ends.
    EXPECT_TRUE(find.Open("./*.txt")); // a second Open starts over
    EXPECT_STREQ(find.GetName(), "x.txt");
    EXPECT_FALSE(find.Next());
    EXPECT_EQ(chdir(old), 0);
    // A null pattern gives false.
    EXPECT_FALSE(find.Open(nullptr));
}
