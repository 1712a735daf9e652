// Whole-file replacement: the target holds the old file or the new one, the
// folder holds nothing else afterwards, and the settling of claims removes
// exactly the file a dead replacement claimed.
#include "common/temp_folder.h"
#include "vokbase/platform/FileReplace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;
using Vok::Platform::FileReplacement;

namespace {

std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Names(const std::string &folder) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

class FileReplace : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp.File("data"));
        fs::create_directories(tmp.File("claims"));
    }
    void TearDown() override { Vok::Platform::SetReplaceClaimFolder(""); }
    testutil::TempFolder tmp;
};

struct ReplaceCase {
    const char *name;
    bool targetExists;  // an old file at the target
    bool named;         // the path of a file system without unnamed files
    bool claimFolder;   // claims kept in a folder of their own
    bool commit;        // committed, or abandoned
};

TEST_F(FileReplace, LeavesTheOldOrTheNewFileAndNothingElse) {
    const ReplaceCase cases[] = {
        {"new file", false, false, false, true},
        {"over an old file", true, false, false, true},
        {"over an old file, claims apart", true, false, true, true},
        {"named, new file", false, true, false, true},
        {"named, over an old file", true, true, false, true},
        {"named, over an old file, claims apart", true, true, true, true},
        {"abandoned over an old file", true, false, false, false},
        {"named, abandoned over an old file", true, true, true, false},
        {"abandoned, no old file", false, true, false, false},
    };
    for (const ReplaceCase &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.File("data"));
        fs::create_directories(tmp.File("data"));
        Vok::Platform::SetReplaceClaimFolder(c.claimFolder ? tmp.File("claims") : "");
        const std::string target = tmp.File("data/pack.cdp");
        if (c.targetExists) {
            std::ofstream(target) << "old";
            // A reader that holds the old file keeps it whole.
            fs::create_hard_link(target, tmp.File("data/reader"));
        }
        // The user's files at names like a temporary one are never touched.
        std::ofstream(tmp.File("data/pack.tmp")) << "the user's";
        std::ofstream(tmp.File("data/pack.cdp.partial")) << "the user's too";
        const std::set<std::string> before = Names(tmp.File("data"));
        {
            FileReplacement r;
            if (c.named) r.ForceNamedFile();
            ASSERT_TRUE(r.Begin(target));
            ASSERT_GE(r.Descriptor(), 0);
            ASSERT_EQ(::write(r.Descriptor(), "new", 3), 3);
            if (c.commit) {
                ASSERT_TRUE(r.Commit());
            }
        }
        std::set<std::string> expected = before;
        if (c.commit) expected.insert("pack.cdp");
        EXPECT_EQ(Names(tmp.File("data")), expected);
        EXPECT_TRUE(Names(tmp.File("claims")).empty());
        if (c.commit) {
            EXPECT_EQ(Read(target), "new");
        } else if (c.targetExists) {
            EXPECT_EQ(Read(target), "old");
        }
        if (c.targetExists) {
            EXPECT_EQ(Read(tmp.File("data/reader")), "old");
        }
        EXPECT_EQ(Read(tmp.File("data/pack.tmp")), "the user's");
        EXPECT_EQ(Read(tmp.File("data/pack.cdp.partial")), "the user's too");
    }
}

TEST_F(FileReplace, AFailedBeginLeavesNothing) {
    Vok::Platform::SetReplaceClaimFolder(tmp.File("claims"));
    for (bool named : {false, true}) {
        FileReplacement r;
        if (named) r.ForceNamedFile();
        EXPECT_FALSE(r.Begin(tmp.File("missing/pack.cdp")));
        EXPECT_FALSE(r.Commit());
    }
    EXPECT_TRUE(Names(tmp.File("claims")).empty());
}

// The claims a replacement killed in its last window leaves, and what the
// settling does with each: only a whole claim whose lock is free, naming a
// fresh name of ours that is still that very file, removes anything.
struct SettleCase {
    const char *name;
    const char *file;     // the leaf of the claimed file ("" for none)
    const char *content;  // its bytes
    int inodeShift;       // added to the real inode in the claim (-1: claim inode 0)
    bool hardLinked;      // the file has another name too
    bool locked;          // the claim's lock is held (a live replacement)
    const char *claimText; // the claim's own text ("" for the written one)
    bool fileGoes;
    bool claimGoes;
};

TEST_F(FileReplace, SettlingRemovesOnlyWhatADeadClaimNames) {
    const SettleCase cases[] = {
        {"a dead claim", "pack.cdp.0123456789abcdef.partial", "whole", 0, false, false, "", true, true},
        {"its file is gone", "", "", 0, false, false, "", false, true},
        {"another file at the name", "pack.cdp.0123456789abcdef.partial", "other", 7, false, false, "", false, true},
        {"a name not ours", "pack.cdp.notes.partial", "notes", 0, false, false, "", false, true},
        {"a file with another name", "pack.cdp.0123456789abcdef.partial", "whole", 0, true, false, "", false, true},
        {"a live replacement", "pack.cdp.0123456789abcdef.partial", "whole", 0, false, true, "", false, false},
        {"named before it was made", "pack.cdp.0123456789abcdef.partial", "", -1, false, false, "", true, true},
        {"inode 0, but written", "pack.cdp.0123456789abcdef.partial", "data", -1, false, false, "", false, true},
        {"cut short", "pack.cdp.0123456789abcdef.partial", "whole", 0, false, false, "vok file replacement\ndev",
         false, true},
        {"empty", "pack.cdp.0123456789abcdef.partial", "whole", 0, false, false, "\x01", false, true},
        {"not a claim", "pack.cdp.0123456789abcdef.partial", "whole", 0, false, false, "the user's notes", false,
         false},
        {"only the start of the first line", "pack.cdp.0123456789abcdef.partial", "whole", 0, false, false,
         "vok f", false, false},
    };
    for (const SettleCase &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.File("data"));
        fs::remove_all(tmp.File("claims"));
        fs::create_directories(tmp.File("data"));
        fs::create_directories(tmp.File("claims"));
        const std::string file = tmp.File(std::string("data/") + (*c.file ? c.file : "pack.cdp.0123456789abcdef.partial"));
        if (*c.file) std::ofstream(file) << c.content;
        if (c.hardLinked) fs::create_hard_link(file, tmp.File("data/kept"));
        struct stat st {};
        ::lstat(tmp.File("data").c_str(), &st);
        if (*c.file) ::lstat(file.c_str(), &st);
        const unsigned long long inode = c.inodeShift < 0 ? 0 : (unsigned long long)(st.st_ino) + c.inodeShift;
        const std::string claim = tmp.File("claims/0123456789abcdef.claim");
        std::string text = Vok::Platform::ReplaceClaimText(file, st.st_dev, inode);
        if (*c.claimText) text = std::string(c.claimText) == "\x01" ? std::string() : c.claimText;
        std::ofstream(claim) << text;
        int held = -1;
        if (c.locked) {
            held = ::open(claim.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        }
        const int removed = Vok::Platform::SettleReplaceClaims(tmp.File("claims"));
        if (held >= 0) ::close(held);
        EXPECT_EQ(removed, c.fileGoes ? 1 : 0);
        if (*c.file) {
            EXPECT_EQ(fs::exists(file), !c.fileGoes);
        }
        EXPECT_EQ(fs::exists(claim), !c.claimGoes);
    }
}

// Only names this layer gives a claim are read: a user's file called
// "notes.claim" stays, whatever it holds.
TEST_F(FileReplace, SettlingReadsOnlyClaimNames) {
    const std::string file = tmp.File("data/pack.cdp.0123456789abcdef.partial");
    std::ofstream(file) << "whole";
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    const std::string text = Vok::Platform::ReplaceClaimText(file, st.st_dev, st.st_ino);
    for (const char *name : {"notes.claim", "0123456789abcde.claim", "0123456789ABCDEF.claim", "x.partial.claim"})
        std::ofstream(tmp.File(std::string("claims/") + name)) << text;
    EXPECT_EQ(Vok::Platform::SettleReplaceClaims(tmp.File("claims")), 0);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(Names(tmp.File("claims")).size(), 4u);
    // Beside the file, under the file's own name.
    std::ofstream(file + ".claim") << text;
    EXPECT_EQ(Vok::Platform::SettleReplaceClaims(tmp.File("data")), 1);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file + ".claim"));
}

// The claim's text, by hand: the reader takes exactly what the writer gives.
TEST_F(FileReplace, ClaimText) {
    EXPECT_EQ(Vok::Platform::ReplaceClaimText("/r/a.partial", 2049, 131),
              "vok file replacement\ndevice 2049\ninode 131\nlength 12\n/r/a.partial\n");
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"vok file replacement\ndevice 2049\ninode 131\nlength 12\n/r/a.partial\n", true},
        {"vok file replacement\ndevice 2049\ninode 131\nlength 12\n/r/a.partial", false},
        {"vok file replacement\ndevice 2049\ninode 131\nlength 11\n/r/a.partial\n", false},
        {"vok file replacement\ndevice 02049\ninode 131\nlength 12\n/r/a.partial\n", false},
        {"vok file replacement\ndevice -1\ninode 131\nlength 12\n/r/a.partial\n", false},
        {"vok file replacement\ndevice 1\ninode 131\nlength 10\nr/a.partial\n", false},
        {"vok file replacement\ninode 131\ndevice 1\nlength 12\n/r/a.partial\n", false},
        {"vok file replacement\ndevice 1\ninode 99999999999999999999\nlength 12\n/r/a.partial\n", false},
        {"vok file replacement\ndevice 1\ninode 2\nlength 0\n\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string path;
        unsigned long long device = 0, inode = 0;
        EXPECT_EQ(Vok::Platform::ParseReplaceClaim(c.text, path, device, inode), c.ok);
    }
    std::string path;
    unsigned long long device = 0, inode = 0;
    ASSERT_TRUE(Vok::Platform::ParseReplaceClaim(Vok::Platform::ReplaceClaimText("/a\nb", 0, 18446744073709551615ull),
                                                 path, device, inode));
    EXPECT_EQ(path, "/a\nb");
    EXPECT_EQ(inode, 18446744073709551615ull);
}

TEST_F(FileReplace, FreshTokensDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string token = Vok::Platform::FreshToken();
        EXPECT_EQ(token.size(), 16u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 64u);
}

} // namespace
