// Whole-file replacement: the target holds the old file or the new one, the
// folder holds nothing else afterwards, and the settling of claims removes
// exactly the file a dead replacement claimed.
#include "common/temp_folder.h"
#include "vokbase/platform/FileReplace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Only a regular file is replaced: a device, a FIFO, a folder, or a link to
// one of them, at the target's name stays as it is (as root, a rename over
// "/dev/null" would put a file in its place).
TEST_F(FileReplace, OnlyARegularFileIsReplaced) {
    Vok::Platform::SetReplaceClaimFolder(tmp.File("claims"));
    ASSERT_EQ(::mkfifo(tmp.File("data/fifo").c_str(), 0600), 0);
    fs::create_directories(tmp.File("data/folder"));
    fs::create_symlink("/dev/null", tmp.File("data/to-null"));
    fs::create_symlink(tmp.File("data/fifo"), tmp.File("data/to-fifo"));
    std::ofstream(tmp.File("data/file")) << "old";
    fs::create_symlink(tmp.File("data/file"), tmp.File("data/to-file"));
    const std::set<std::string> before = Names(tmp.File("data"));
    for (const char *name : {"fifo", "folder", "to-null", "to-fifo"}) {
        SCOPED_TRACE(name);
        FileReplacement r;
        EXPECT_FALSE(r.Begin(tmp.File(std::string("data/") + name)));
        EXPECT_FALSE(r.Commit());
        EXPECT_EQ(Names(tmp.File("data")), before);
    }
    EXPECT_TRUE(fs::is_fifo(tmp.File("data/fifo")));
    EXPECT_TRUE(fs::is_symlink(tmp.File("data/to-null")));
    // A link to a regular file is itself replaced; the file it named stays.
    FileReplacement r;
    ASSERT_TRUE(r.Begin(tmp.File("data/to-file")));
    ASSERT_EQ(::write(r.Descriptor(), "new", 3), 3);
    ASSERT_TRUE(r.Commit());
    EXPECT_FALSE(fs::is_symlink(tmp.File("data/to-file")));
    EXPECT_EQ(Read(tmp.File("data/to-file")), "new");
    EXPECT_EQ(Read(tmp.File("data/file")), "old");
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
// settling does with each: only a whole claim of this very folder, whose
// lock is free, naming a fresh name of ours below the folder that is still
// that very file, removes anything. A file that is not a whole claim
// (empty, cut short, a user's) is never removed for its name or its first
// bytes.
enum class Where { kBelow, kForeignHome, kThroughLink, kAbsolute, kDotDot };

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
    Where where = Where::kBelow;
};

TEST_F(FileReplace, SettlingRemovesOnlyWhatADeadClaimNames) {
    const char *leaf = "pack.cdp.0123456789abcdef.partial";
    const SettleCase cases[] = {
        {"a dead claim", leaf, "whole", 0, false, false, "", true, true},
        {"its file is gone", "", "", 0, false, false, "", false, true},
        {"another file at the name", leaf, "other", 7, false, false, "", false, true},
        {"a name not ours", "pack.cdp.notes.partial", "notes", 0, false, false, "", false, true},
        {"a file with another name", leaf, "whole", 0, true, false, "", false, true},
        {"a live replacement", leaf, "whole", 0, false, true, "", false, false},
        {"named before it was made (no identity)", leaf, "", -1, false, false, "", false, true},
        {"inode 0, but written", leaf, "data", -1, false, false, "", false, true},
        {"cut short", leaf, "whole", 0, false, false, "vok file replacement\nhom", false, false},
        {"empty", leaf, "whole", 0, false, false, "\x01", false, false},
        {"not a claim", leaf, "whole", 0, false, false, "the user's notes", false, false},
        {"only the start of the first line", leaf, "whole", 0, false, false, "vok f", false, false},
        {"a claim of another folder (a copied root)", leaf, "whole", 0, false, false, "", false, true,
         Where::kForeignHome},
        {"a place through a link", leaf, "whole", 0, false, false, "", false, true, Where::kThroughLink},
        {"an absolute path (outside the folder)", leaf, "whole", 0, false, false, "", false, false, Where::kAbsolute},
        {"a path with ..", leaf, "whole", 0, false, false, "", false, false, Where::kDotDot},
    };
    for (const SettleCase &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.File("data"));
        fs::remove_all(tmp.File("claims"));
        fs::create_directories(tmp.File("data"));
        fs::create_directories(tmp.File("claims"));
        // The file lies below the claims' folder, or (through a link, or
        // named by an absolute path or "..") outside it.
        const bool outside = c.where == Where::kThroughLink || c.where == Where::kAbsolute || c.where == Where::kDotDot;
        if (c.where == Where::kThroughLink) fs::create_directory_symlink(tmp.File("data"), tmp.File("claims/data"));
        if (!outside) fs::create_directories(tmp.File("claims/data"));
        const std::string dataFolder = outside ? tmp.File("data") : tmp.File("claims/data");
        const std::string file = dataFolder + "/" + (*c.file ? c.file : leaf);
        if (*c.file) std::ofstream(file) << c.content;
        if (c.hardLinked) fs::create_hard_link(file, dataFolder + "/kept");
        struct stat st {}, home {};
        ::lstat(dataFolder.c_str(), &st);
        if (*c.file) ::lstat(file.c_str(), &st);
        ASSERT_EQ(::stat(tmp.File("claims").c_str(), &home), 0);
        Vok::Platform::FolderIdentity identity{(unsigned long long)(home.st_dev), (unsigned long long)(home.st_ino)};
        if (c.where == Where::kForeignHome) identity.inode += 1000003;
        const unsigned long long inode = c.inodeShift < 0 ? 0 : (unsigned long long)(st.st_ino) + c.inodeShift;
        const std::string named = c.where == Where::kAbsolute ? file
                                  : c.where == Where::kDotDot ? "../data/" + std::string(*c.file ? c.file : leaf)
                                                              : "data/" + std::string(*c.file ? c.file : leaf);
        const std::string claim = tmp.File("claims/0123456789abcdef.claim");
        std::string text = Vok::Platform::ReplaceClaimText(named, st.st_dev, inode, identity);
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
    const std::string file = tmp.File("claims/pack.cdp.0123456789abcdef.partial");
    std::ofstream(file) << "whole";
    struct stat st {}, home {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    ASSERT_EQ(::stat(tmp.File("claims").c_str(), &home), 0);
    const Vok::Platform::FolderIdentity identity{(unsigned long long)(home.st_dev), (unsigned long long)(home.st_ino)};
    const std::string text = Vok::Platform::ReplaceClaimText("pack.cdp.0123456789abcdef.partial", st.st_dev,
                                                             st.st_ino, identity);
    for (const char *name : {"notes.claim", "0123456789abcde.claim", "0123456789ABCDEF.claim", "x.partial.claim"})
        std::ofstream(tmp.File(std::string("claims/") + name)) << text;
    EXPECT_EQ(Vok::Platform::SettleReplaceClaims(tmp.File("claims")), 0);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(Names(tmp.File("claims")).size(), 5u);
    // Beside the file, under the file's own name.
    std::ofstream(file + ".claim") << text;
    EXPECT_EQ(Vok::Platform::SettleReplaceClaims(tmp.File("claims")), 1);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file + ".claim"));
}

// A replacement killed in its last window, in a folder copied whole while
// it ran (cp -a): the copy's claim names nothing in the copy (nor in the
// original), and the original's claim still removes the original's file.
TEST_F(FileReplace, ACopiedFoldersClaimRemovesNothing) {
    Vok::Platform::SetReplaceClaimFolder(tmp.File("claims"));
    fs::create_directories(tmp.File("claims/out"));
    const std::string target = tmp.File("claims/out/pack.cdp");
    std::ofstream(target) << "old";
    const pid_t child = ::fork();
    if (child == 0) {
        FileReplacement r;
        if (!r.Begin(target) || ::write(r.Descriptor(), "new", 3) != 3) ::_exit(1);
        ::fsync(r.Descriptor());
        // Names the finished file (and claims it) as the commit does, then
        // dies before the rename: what a kill there leaves.
        struct stat made {};
        ::fstat(r.Descriptor(), &made);
        const std::string partial = target + ".fedcba9876543210.partial";
        Vok::Platform::FolderIdentity home;
        struct stat h {};
        ::stat(tmp.File("claims").c_str(), &h);
        home = {(unsigned long long)(h.st_dev), (unsigned long long)(h.st_ino)};
        std::ofstream(tmp.File("claims/fedcba9876543210.claim"))
            << Vok::Platform::ReplaceClaimText("out/pack.cdp.fedcba9876543210.partial", made.st_dev, made.st_ino,
                                               home);
        const std::string handle = "/proc/self/fd/" + std::to_string(r.Descriptor());
        ::linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, partial.c_str(), AT_SYMLINK_FOLLOW);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string partial = "out/pack.cdp.fedcba9876543210.partial";
    ASSERT_TRUE(fs::exists(tmp.File("claims/" + partial)));
    fs::copy(tmp.File("claims"), tmp.File("copy"), fs::copy_options::recursive);
    EXPECT_EQ(Vok::Platform::SettleReplaceClaims(tmp.File("copy")), 0);
    EXPECT_TRUE(fs::exists(tmp.File("claims/" + partial)));
    EXPECT_TRUE(fs::exists(tmp.File("copy/" + partial)));
    EXPECT_FALSE(fs::exists(tmp.File("copy/fedcba9876543210.claim")));
    EXPECT_EQ(Read(tmp.File("copy/out/pack.cdp")), "old");
    EXPECT_EQ(Vok::Platform::SettleReplaceClaims(tmp.File("claims")), 1);
    EXPECT_FALSE(fs::exists(tmp.File("claims/" + partial)));
    EXPECT_EQ(Read(target), "old");
}

// A claim is whole at its name from the start: a replacement's claim in
// the claim folder is read back as written, naming its place below it.
TEST_F(FileReplace, AClaimNamesItsPlaceBelowItsFolder) {
    Vok::Platform::SetReplaceClaimFolder(tmp.File("claims"));
    fs::create_directories(tmp.File("claims/out"));
    const std::string target = tmp.File("claims/out/pack.cdp");
    std::ofstream(target) << "old";
    // (The second named one spells the target with "." and "..".)
    for (int round = 0; round < 3; ++round) {
        const bool named = round > 0;
        SCOPED_TRACE(round);
        FileReplacement r;
        if (named) r.ForceNamedFile();
        ASSERT_TRUE(r.Begin(round == 2 ? tmp.File("claims/./out/../out/pack.cdp") : target));
        if (named) {
            std::string claimText;
            for (const auto &e : fs::directory_iterator(tmp.File("claims")))
                if (e.path().extension() == ".claim") claimText = Read(e.path().string());
            std::string path;
            unsigned long long device = 0, inode = 0;
            Vok::Platform::FolderIdentity home;
            ASSERT_TRUE(Vok::Platform::ParseReplaceClaim(claimText, path, device, inode, home)) << claimText;
            EXPECT_EQ(path.rfind("out/pack.cdp.", 0), 0u) << path;
            EXPECT_NE(inode, 0u);
            struct stat h {};
            ::stat(tmp.File("claims").c_str(), &h);
            EXPECT_EQ(home.inode, (unsigned long long)(h.st_ino));
        }
        ASSERT_EQ(::write(r.Descriptor(), "new", 3), 3);
        ASSERT_TRUE(r.Commit());
        EXPECT_EQ(Read(target), "new");
        std::ofstream(target) << "old";
    }
    EXPECT_EQ(Names(tmp.File("claims")), std::set<std::string>({"out"}));
}

// A claim beside its file, as a replacement killed between naming its
// finished file and the rename leaves it: "<target>.<token>.partial" and
// "<that>.claim", naming the file by its place below the claim's folder.
// home is that folder's identity (another folder's for a claim copied from
// elsewhere). The claim's path.
std::string LeaveClaimBeside(const std::string &target, const std::string &token, const std::string &bytes,
                             const std::string &homeFolder) {
    const std::string partial = target + "." + token + ".partial";
    std::ofstream(partial) << bytes;
    struct stat made {}, home {};
    ::lstat(partial.c_str(), &made);
    ::stat(homeFolder.c_str(), &home);
    const std::string claim = partial + ".claim";
    std::ofstream(claim) << Vok::Platform::ReplaceClaimText(fs::path(partial).filename().string(), made.st_dev,
                                                            made.st_ino, {(unsigned long long)(home.st_dev),
                                                                          (unsigned long long)(home.st_ino)});
    return claim;
}

bool Replace(const std::string &target, const std::string &bytes, bool named = false) {
    FileReplacement r;
    if (named) r.ForceNamedFile();
    return r.Begin(target) && ::write(r.Descriptor(), bytes.data(), bytes.size()) == ssize_t(bytes.size()) &&
           r.Commit();
}

// A claim that lies beside its file (a program without a claim folder, an
// output outside the claim folder) is settled by the next replacement into
// its folder, in whatever process: the dead one's file and claim go, a live
// one's stay, a claim of another folder goes alone, and nothing else in
// the folder is touched.
struct BesideCase {
    const char *name;
    const char *target;   // what the next replacement writes, in "out/"
    bool live;            // the claim's lock is held
    bool foreignHome;     // the claim names another folder as its home
    bool claimFolder;     // a claim folder is set, which "out/" lies outside
    bool throughLink;     // the next replacement reaches "out/" through a link
    bool named;           // the next replacement takes the path without unnamed files
    bool partialGoes;
    bool claimGoes;
};

TEST_F(FileReplace, TheNextReplacementInAFolderSettlesItsClaims) {
    const BesideCase cases[] = {
        {"the same target", "pack.cdp", false, false, false, false, false, true, true},
        {"another file of the folder", "other.cdp", false, false, false, false, false, true, true},
        {"a new file of the folder", "new.cdp", false, false, false, false, false, true, true},
        {"without unnamed files", "pack.cdp", false, false, false, false, true, true, true},
        {"outside the claim folder", "pack.cdp", false, false, true, false, false, true, true},
        {"through a link to the folder", "pack.cdp", false, false, false, true, false, true, true},
        {"a live replacement", "pack.cdp", true, false, false, false, false, false, false},
        {"a live replacement, outside the claim folder", "other.cdp", true, false, true, false, false, false, false},
        {"a claim copied from another folder", "pack.cdp", false, true, false, false, false, false, true},
    };
    for (const BesideCase &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.File("out"));
        fs::remove_all(tmp.File("elsewhere"));
        fs::create_directories(tmp.File("out"));
        fs::create_directories(tmp.File("elsewhere"));
        Vok::Platform::ForgetSettledFolders();
        Vok::Platform::SetReplaceClaimFolder(c.claimFolder ? tmp.File("claims") : "");
        std::ofstream(tmp.File("out/pack.cdp")) << "old";
        std::ofstream(tmp.File("out/other.cdp")) << "other";
        // The user's own files, some with names like ours.
        std::ofstream(tmp.File("out/notes.claim")) << "the user's";
        std::ofstream(tmp.File("out/pack.cdp.partial")) << "the user's too";
        std::ofstream(tmp.File("out/pack.cdp.0123456789abcdef.partial")) << "unclaimed";
        const std::string claim = LeaveClaimBeside(tmp.File("out/pack.cdp"), "fedcba9876543210", "new",
                                                   tmp.File(c.foreignHome ? "elsewhere" : "out"));
        const std::string partial = claim.substr(0, claim.size() - 6);
        int held = -1;
        if (c.live) {
            held = ::open(claim.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        }
        if (c.throughLink) fs::create_directory_symlink(tmp.File("out"), tmp.File("elsewhere/link"));
        const std::string folder = tmp.File(c.throughLink ? "elsewhere/link/" : "out/");
        EXPECT_TRUE(Replace(folder + c.target, "written", c.named));
        if (held >= 0) ::close(held);
        EXPECT_EQ(fs::exists(partial), !c.partialGoes);
        EXPECT_EQ(fs::exists(claim), !c.claimGoes);
        EXPECT_EQ(Read(tmp.File(std::string("out/") + c.target)), "written");
        if (std::string(c.target) != "pack.cdp") {
            EXPECT_EQ(Read(tmp.File("out/pack.cdp")), "old");
        }
        EXPECT_EQ(Read(tmp.File("out/notes.claim")), "the user's");
        EXPECT_EQ(Read(tmp.File("out/pack.cdp.partial")), "the user's too");
        EXPECT_EQ(Read(tmp.File("out/pack.cdp.0123456789abcdef.partial")), "unclaimed");
        EXPECT_TRUE(Names(tmp.File("claims")).empty());
    }
}

// A folder is read for its claims once per process, however many files go
// into it and however its path is spelled: never once per file.
TEST_F(FileReplace, AFolderIsReadForItsClaimsOnce) {
    Vok::Platform::ForgetSettledFolders();
    fs::create_directories(tmp.File("data/sub"));
    fs::create_directory_symlink(tmp.File("data"), tmp.File("link"));
    const unsigned long before = Vok::Platform::ReplaceFoldersSettled();
    for (int i = 0; i < 40; ++i) {
        const std::string name = "file" + std::to_string(i % 10);
        const std::string spelled = i % 3 == 0 ? "data/" : i % 3 == 1 ? "data/./sub/../" : "link/";
        ASSERT_TRUE(Replace(tmp.File(spelled + name), std::to_string(i), i % 4 == 0));
    }
    EXPECT_EQ(Vok::Platform::ReplaceFoldersSettled() - before, 1u);
    ASSERT_TRUE(Replace(tmp.File("data/sub/file"), "x"));
    ASSERT_TRUE(Replace(tmp.File("data/sub/file"), "y"));
    EXPECT_EQ(Vok::Platform::ReplaceFoldersSettled() - before, 2u);
    // A dead claim that appears later in a folder already read waits for
    // the next process (or start afresh).
    const std::string claim = LeaveClaimBeside(tmp.File("data/file1"), "fedcba9876543210", "new", tmp.File("data"));
    ASSERT_TRUE(Replace(tmp.File("data/file1"), "again"));
    EXPECT_TRUE(fs::exists(claim));
    Vok::Platform::ForgetSettledFolders();
    ASSERT_TRUE(Replace(tmp.File("data/file1"), "once more"));
    EXPECT_FALSE(fs::exists(claim));
    EXPECT_EQ(Read(tmp.File("data/file1")), "once more");
}

// Two processes replacing files in one folder at once, one of them a
// settling first-comer again and again: each one's file ends whole, and
// neither removes the other's claim or file while it runs.
TEST_F(FileReplace, WritersInOneFolderAtOnceKeepTheirFiles) {
    constexpr int kRounds = 60;
    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
        children[w] = ::fork();
        if (children[w] == 0) {
            const std::string target = tmp.File("data/w" + std::to_string(w));
            std::ofstream(target) << "old";
            for (int i = 0; i < kRounds; ++i) {
                // Each round a first replacement in the folder for this
                // process: it reads the folder while the other writes.
                Vok::Platform::ForgetSettledFolders();
                const std::string text = std::string(3000, char('a' + w)) + std::to_string(i);
                if (!Replace(target, text, i % 2 == 1) || Read(target) != text) ::_exit(1);
            }
            ::_exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Names(tmp.File("data")), std::set<std::string>({"w0", "w1"}));
}

// The claim's text, by hand: the reader takes exactly what the writer gives.
TEST_F(FileReplace, ClaimText) {
    EXPECT_EQ(Vok::Platform::ReplaceClaimText("r/a.partial", 2049, 131, {2049, 7}),
              "vok file replacement\nhome 2049 7\ndevice 2049\ninode 131\nlength 11\nr/a.partial\n");
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"vok file replacement\nhome 1 7\ndevice 2049\ninode 131\nlength 11\nr/a.partial\n", true},
        {"vok file replacement\nhome 1 7\ndevice 2049\ninode 131\nlength 11\nr/a.partial", false},
        {"vok file replacement\nhome 1 7\ndevice 2049\ninode 131\nlength 10\nr/a.partial\n", false},
        {"vok file replacement\nhome 1 7\ndevice 02049\ninode 131\nlength 11\nr/a.partial\n", false},
        {"vok file replacement\nhome 1 7\ndevice -1\ninode 131\nlength 11\nr/a.partial\n", false},
        {"vok file replacement\nhome 1 7\ninode 131\ndevice 1\nlength 11\nr/a.partial\n", false},
        {"vok file replacement\nhome 1 7\ndevice 1\ninode 99999999999999999999\nlength 11\nr/a.partial\n", false},
        {"vok file replacement\nhome 1 7\ndevice 1\ninode 2\nlength 0\n\n", false},
        // Not a place below the claim's folder.
        {"vok file replacement\nhome 1 7\ndevice 1\ninode 2\nlength 12\n/r/a.partial\n", false},
        {"vok file replacement\nhome 1 7\ndevice 1\ninode 2\nlength 14\n../r/a.partial\n", false},
        {"vok file replacement\nhome 1 7\ndevice 1\ninode 2\nlength 12\nr//a.partial\n", false},
        {"vok file replacement\nhome 1 7\ndevice 1\ninode 2\nlength 13\nr/./a.partial\n", false},
        // Without the folder's identity (an older claim): not one.
        {"vok file replacement\ndevice 2049\ninode 131\nlength 12\n/r/a.partial\n", false},
        {"vok file replacement\nhome 1\ndevice 2049\ninode 131\nlength 11\nr/a.partial\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string path;
        unsigned long long device = 0, inode = 0;
        Vok::Platform::FolderIdentity home;
        EXPECT_EQ(Vok::Platform::ParseReplaceClaim(c.text, path, device, inode, home), c.ok);
    }
    std::string path;
    unsigned long long device = 0, inode = 0;
    Vok::Platform::FolderIdentity home;
    ASSERT_TRUE(Vok::Platform::ParseReplaceClaim(
        Vok::Platform::ReplaceClaimText("a\nb", 0, 18446744073709551615ull, {3, 4}), path, device, inode, home));
    EXPECT_EQ(path, "a\nb");
    EXPECT_EQ(inode, 18446744073709551615ull);
    EXPECT_EQ(home.device, 3u);
    EXPECT_EQ(home.inode, 4u);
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
