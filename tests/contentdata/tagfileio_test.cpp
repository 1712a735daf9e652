// Loading and saving tag trees by extension: the form chosen by the
// extension, the places (disk folders, mounts, complete paths), the safe
// save through a temporary file beside the target, the safe load that takes
// over a left-over temporary file, the KUID of a config file and the
// console printout.
#include "contentdata/TagFileIO.h"

#include "contentdata/ACSFile.h"
#include "contentdata/KUID.h"
#include "vokbase/File.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
std::string ReadText(const std::string &path) {
    const Bytes b = ReadBytes(path);
    return std::string(b.begin(), b.end());
}
void WriteBytes(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}
void WriteText(const std::string &path, const std::string &text) { WriteBytes(path, Bytes(text.begin(), text.end())); }
bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
ino_t Inode(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
}
std::string S(const Vok::PString &p) {
    const char *t = p;
    return t ? std::string(t) : std::string();
}

// The tree {package-version = 1, kind = "archive"}.
ACSChunkRef SampleTree() {
    ACSChunkRef r;
    r.SetInt("package-version", 1);
    r.SetString("kind", "archive");
    return r;
}

// Its binary file, composed by hand: header (magic, version 1, 0, body size
// 45), then the two records of 26 and 19 bytes.
const Bytes kSampleBinary = {
    0x41, 0x43, 0x53, 0x24, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2D, 0x00, 0x00, 0x00,
    // "package-version" = int 1
    0x16, 0x00, 0x00, 0x00, 0x10, 'p', 'a', 'c', 'k', 'a', 'g', 'e', '-', 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x00,
    0x01, 0x01, 0x00, 0x00, 0x00,
    // "kind" = "archive"
    0x0F, 0x00, 0x00, 0x00, 0x05, 'k', 'i', 'n', 'd', 0x00, 0x03, 'a', 'r', 'c', 'h', 'i', 'v', 'e', 0x00};

// Its config text: the byte-order mark, CR LF, each value at column 40.
const std::string kSampleText = "\xEF\xBB\xBF\r\n"
                                "package-version                         1\r\n"
                                "kind                                    \"archive\"\r\n";

// The binary file of an empty tree: the header with body size 0.
const Bytes kEmptyBinary = {0x41, 0x43, 0x53, 0x24, 0x01, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

void ExpectSample(const ACSChunkRef &r) {
    ASSERT_FALSE(r.IsNull());
    EXPECT_EQ(r.ChildCount(), 2);
    EXPECT_EQ(r.GetInt("package-version", -1), 1);
    EXPECT_EQ(S(r.GetString("kind")), "archive");
}

// A temporary folder per test; the working folder is restored afterwards.
class TagFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = Vok::Platform::TempFolder() + "/tagfileio_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        const char *made = ::mkdtemp(buf.data());
        ASSERT_NE(made, nullptr);
        dir_ = made;
        folder_ = Vok::PString(dir_.c_str());
        cwd_ = fs::current_path();
    }
    void TearDown() override {
        fs::current_path(cwd_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string P(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
    Vok::PString folder_;
    fs::path cwd_;
};

// ---------------------------------------------------------------------------
// The form by extension
// ---------------------------------------------------------------------------

TEST(TagFileForms, ExtensionTable) {
    struct Case {
        const char *name;
        const char *extension;
        TagFileForm form;
    } cases[] = {
        {"config.txt", nullptr, TagFileForm::ConfigText},
        {"config.TXT", nullptr, TagFileForm::ConfigText},
        {"config.chump", nullptr, TagFileForm::Binary},
        {"config.CHUMP", nullptr, TagFileForm::Binary},
        {"package.cdp", nullptr, TagFileForm::Binary},
        {"package.Cdp2", nullptr, TagFileForm::Binary},
        {"dir.x/config.cdp2", nullptr, TagFileForm::Binary},
        {"config.chump", "txt", TagFileForm::ConfigText},
        {"config.chump", ".txt", TagFileForm::ConfigText},
        {"KeywordsBackup.dat", "txt", TagFileForm::ConfigText},
        {"config.txt", "cdp", TagFileForm::Binary},
        {"config.txt", "", TagFileForm::ConfigText},
        {"config.txt", "doc", TagFileForm::None},
        {"config", nullptr, TagFileForm::None},
        {"config.", nullptr, TagFileForm::None},
        {"config.tx", nullptr, TagFileForm::None},
        {"config.txt.bak", nullptr, TagFileForm::None},
        {"config.chumps", nullptr, TagFileForm::None},
        {"config.cdp3", nullptr, TagFileForm::None},
        {"config.tmp", nullptr, TagFileForm::None},
        {"dir.txt/config", nullptr, TagFileForm::None},
        {nullptr, nullptr, TagFileForm::None},
        {nullptr, "chump", TagFileForm::Binary},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TagFileFormOf(c.name, c.extension), c.form)
            << (c.name ? c.name : "(null)") << " / " << (c.extension ? c.extension : "(null)");
}

// ---------------------------------------------------------------------------
// LoadFromFile and SaveToFile
// ---------------------------------------------------------------------------

TEST_F(TagFileTest, EachExtensionWritesItsFormExactly) {
    const ACSChunkRef tree = SampleTree();
    struct Case {
        const char *name;
        bool binary;
    } cases[] = {{"a.txt", false}, {"b.chump", true}, {"c.cdp", true}, {"d.cdp2", true},
                 {"e.CHUMP", true}, {"f.Txt", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(tree.SaveToFile(folder_, c.name));
        if (c.binary) {
            EXPECT_EQ(ReadBytes(P(c.name)), kSampleBinary);
        } else {
            EXPECT_EQ(ReadText(P(c.name)), kSampleText);
        }
        ACSChunkRef loaded;
        ASSERT_TRUE(loaded.LoadFromFile(folder_, c.name));
        ExpectSample(loaded);
    }
}

TEST_F(TagFileTest, HandMadeFilesLoad) {
    WriteBytes(P("hand.chump"), kSampleBinary);
    WriteText(P("hand.txt"), kSampleText);
    ACSChunkRef a, b;
    ASSERT_TRUE(a.LoadFromFile(folder_, "hand.chump"));
    ASSERT_TRUE(b.LoadFromFile(folder_, "hand.txt"));
    ExpectSample(a);
    ExpectSample(b);
}

TEST_F(TagFileTest, TheExtensionArgumentWins) {
    // Text in a file named .chump, read as text through the argument.
    WriteText(P("text.chump"), kSampleText);
    ACSChunkRef r;
    ASSERT_TRUE(r.LoadFromFile(folder_, "text.chump", "txt"));
    ExpectSample(r);
    // Read by its own extension the text is no binary file: true, empty.
    ACSChunkRef b;
    ASSERT_TRUE(b.LoadFromFile(folder_, "text.chump"));
    EXPECT_TRUE(b.IsEmpty());

    // A name without extension saved and loaded with the argument.
    ASSERT_TRUE(SampleTree().SaveToFile(folder_, "KeywordsBackup.dat", ".txt"));
    EXPECT_EQ(ReadText(P("KeywordsBackup.dat")), kSampleText);
    ACSChunkRef k;
    ASSERT_TRUE(k.LoadFromFile(folder_, "KeywordsBackup.dat", "txt"));
    ExpectSample(k);
}

TEST_F(TagFileTest, FailedLoadsKeepTheHandle) {
    ACSChunkRef r = SampleTree();
    ACSChunk *before = r.GetPointer();
    // Missing file.
    EXPECT_FALSE(r.LoadFromFile(folder_, "missing.txt"));
    EXPECT_EQ(r.GetPointer(), before);
    // A file with another extension (or none) is not read, even when it is there.
    WriteText(P("notes.doc"), kSampleText);
    WriteText(P("noext"), kSampleText);
    EXPECT_FALSE(r.LoadFromFile(folder_, "notes.doc"));
    EXPECT_FALSE(r.LoadFromFile(folder_, "noext"));
    EXPECT_FALSE(r.LoadFromFile(folder_, "notes.txt", "doc"));
    EXPECT_EQ(r.GetPointer(), before);
    // A folder is not a file.
    fs::create_directory(P("folder.txt"));
    EXPECT_FALSE(r.LoadFromFile(folder_, "folder.txt"));
    // Null and empty names.
    EXPECT_FALSE(r.LoadFromFile(folder_, nullptr));
    EXPECT_FALSE(r.LoadFromFile(folder_, ""));
    EXPECT_EQ(r.GetPointer(), before);
    ExpectSample(r);
}

TEST_F(TagFileTest, DamagedBinaryFilesGiveTrueAndAnEmptyHandle) {
    Bytes truncated(kSampleBinary.begin(), kSampleBinary.end() - 3);
    Bytes badMagic = kSampleBinary;
    badMagic[0] = 'X';
    Bytes trailing = kSampleBinary;
    trailing.push_back(0); // a file is exactly its body (see ACSFile.h); extra bytes are ignored
    const struct {
        const char *name;
        Bytes bytes;
        bool loads;
    } cases[] = {{"truncated.cdp", truncated, false},
                 {"magic.cdp", badMagic, false},
                 {"nothing.cdp", {}, false},
                 {"header.cdp", kEmptyBinary, false},
                 {"trailing.cdp", trailing, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(P(c.name), c.bytes);
        ACSChunkRef r = SampleTree();
        ASSERT_TRUE(r.LoadFromFile(folder_, c.name));
        if (c.loads) {
            ExpectSample(r);
        } else {
            EXPECT_TRUE(r.IsEmpty());
        }
    }
}

TEST_F(TagFileTest, EmptyHandlesSave) {
    ACSChunkRef empty;
    ASSERT_TRUE(empty.SaveToFile(folder_, "empty.chump"));
    EXPECT_EQ(ReadBytes(P("empty.chump")), kEmptyBinary);
    ASSERT_TRUE(empty.SaveToFile(folder_, "empty.txt"));
    EXPECT_TRUE(ReadBytes(P("empty.txt")).empty());
    // An empty text file loads as an empty handle.
    ACSChunkRef r = SampleTree();
    ASSERT_TRUE(r.LoadFromFile(folder_, "empty.txt"));
    EXPECT_TRUE(r.IsEmpty());
}

TEST_F(TagFileTest, SaveToFileReplacesTheContentsAndRefusesOtherExtensions) {
    WriteText(P("old.txt"), std::string(5000, 'x'));
    ASSERT_TRUE(SampleTree().SaveToFile(folder_, "old.txt"));
    EXPECT_EQ(ReadText(P("old.txt")), kSampleText);

    EXPECT_FALSE(SampleTree().SaveToFile(folder_, "new.doc"));
    EXPECT_FALSE(SampleTree().SaveToFile(folder_, "new"));
    EXPECT_FALSE(Exists(P("new.doc")));
    EXPECT_FALSE(Exists(P("new")));
    // No folder to write into.
    EXPECT_FALSE(SampleTree().SaveToFile(folder_, "no/such/folder.txt"));
}

TEST_F(TagFileTest, AShortWriteIsAFailedSave) {
    if (!Exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    fs::create_symlink("/dev/full", P("full.txt"));
    EXPECT_FALSE(SampleTree().SaveToFile(folder_, "full.txt"));
    fs::remove(P("full.txt"));
    fs::create_symlink("/dev/full", P("full.chump"));
    EXPECT_FALSE(SampleTree().SaveToFile(folder_, "full.chump"));
}

TEST_F(TagFileTest, Places) {
    const ACSChunkRef tree = SampleTree();
    // An empty folder: the name is the complete path.
    ASSERT_TRUE(tree.SaveToFile(Vok::PString(), P("whole.chump").c_str()));
    ACSChunkRef a;
    ASSERT_TRUE(a.LoadFromFile(Vok::PString(), P("whole.chump").c_str()));
    ExpectSample(a);

    // A folder that is no mount: a disk folder, absolute or relative to the
    // working folder; file names may hold sub-folders.
    fs::create_directories(P("sub/deeper"));
    ASSERT_TRUE(tree.SaveToFile(folder_, "sub/deeper/x.txt"));
    EXPECT_EQ(ReadText(P("sub/deeper/x.txt")), kSampleText);
    fs::current_path(dir_);
    ACSChunkRef b;
    ASSERT_TRUE(b.LoadFromFile("sub", "deeper/x.txt"));
    ExpectSample(b);
    ACSChunkRef c;
    ASSERT_TRUE(c.LoadFromFile(Vok::PString(), "sub/deeper/x.txt"));
    ExpectSample(c);

    // Names that would leave the folder are refused with a folder.
    ACSChunkRef d;
    EXPECT_FALSE(d.LoadFromFile("sub", "../whole.chump"));
    EXPECT_FALSE(d.LoadFromFile(folder_, P("whole.chump").c_str()));
    EXPECT_FALSE(d.LoadFromFile(folder_, "C:whole.chump"));
    EXPECT_FALSE(tree.SaveToFile("sub", "../escape.txt"));
    EXPECT_FALSE(tree.SaveToFileSafe("sub", "../escape.txt"));
    EXPECT_FALSE(Exists(P("escape.txt")));
    EXPECT_TRUE(d.IsEmpty());
}

TEST_F(TagFileTest, FilesInsideAMount) {
    ASSERT_TRUE(Vok::File::Subst("tfiomount", (dir_ + "/").c_str(), true));
    const ACSChunkRef tree = SampleTree();
    ASSERT_TRUE(tree.SaveToFile("tfiomount", "m.chump"));
    EXPECT_EQ(ReadBytes(P("m.chump")), kSampleBinary);
    ACSChunkRef r;
    ASSERT_TRUE(r.LoadFromFile("tfiomount", "m.chump"));
    ExpectSample(r);
    // The safe save through the mount replaces the file beside it.
    ACSChunkRef other;
    other.SetInt("n", 7);
    ASSERT_TRUE(other.SaveToFileSafe("tfiomount", "m.chump"));
    EXPECT_FALSE(Exists(P("m.tmp")));
    ACSChunkRef s;
    ASSERT_TRUE(s.LoadFromFileSafe("tfiomount", "m.chump"));
    EXPECT_EQ(s.GetInt("n", 0), 7);
    EXPECT_FALSE(r.LoadFromFile("tfiomount", "../m.chump"));
    Vok::File::Subst("tfiomount", nullptr);
}

// ---------------------------------------------------------------------------
// The safe save
// ---------------------------------------------------------------------------

TEST_F(TagFileTest, SafeSaveReplacesTheTargetThroughATemporaryFileBesideIt) {
    WriteText(P("config.chump"), "old contents");
    // A hard link keeps the old file: a reader that has it open sees it whole.
    fs::create_hard_link(P("config.chump"), P("reader-view"));
    const ino_t oldInode = Inode(P("config.chump"));

    ASSERT_TRUE(SampleTree().SaveToFileSafe(folder_, "config.chump"));
    EXPECT_EQ(ReadBytes(P("config.chump")), kSampleBinary);
    EXPECT_NE(Inode(P("config.chump")), oldInode) << "the target is replaced, not rewritten";
    EXPECT_EQ(ReadText(P("reader-view")), "old contents");
    EXPECT_FALSE(Exists(P("config.tmp"))) << "the temporary file is gone";
    // Nothing else was left in the folder.
    size_t entries = 0;
    for (const auto &e : fs::directory_iterator(dir_)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);
}

// The former fixed temporary name is nobody's but the user's: a file, a
// link or a folder there is neither written through nor removed.
TEST_F(TagFileTest, SafeSaveLeavesFilesAtTheFormerTemporaryNameAlone) {
    WriteText(P("config.tmp"), "the user's own notes");
    ASSERT_TRUE(SampleTree().SaveToFileSafe(folder_, "config.txt"));
    EXPECT_EQ(ReadText(P("config.txt")), kSampleText);
    EXPECT_EQ(ReadText(P("config.tmp")), "the user's own notes");
    fs::remove(P("config.tmp"));
    WriteText(P("elsewhere"), "keep");
    fs::create_symlink(P("elsewhere"), P("config.tmp"));
    ASSERT_TRUE(SampleTree().SaveToFileSafe(folder_, "config.txt"));
    EXPECT_EQ(ReadText(P("elsewhere")), "keep");
    EXPECT_TRUE(fs::is_symlink(P("config.tmp")));
    fs::remove(P("config.tmp"));
    fs::create_directory(P("config.tmp"));
    WriteText(P("config.tmp/inside"), "x");
    WriteText(P("config.chump"), "old contents");
    ASSERT_TRUE(SampleTree().SaveToFileSafe(folder_, "config.chump"));
    EXPECT_EQ(ReadBytes(P("config.chump")), kSampleBinary);
    EXPECT_EQ(ReadText(P("config.tmp/inside")), "x");
    // Nothing else was left beside them.
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"config.chump", "config.tmp", "config.txt", "elsewhere"}));
}

// Savers of one target at once never share a temporary file: every save
// succeeds, the target is one whole tree, and nothing else is left.
TEST_F(TagFileTest, SafeSavesOfOneTargetAtOnceNeverCollide) {
    std::vector<std::thread> savers;
    std::atomic<int> failed{0};
    for (int t = 0; t < 6; ++t)
        savers.emplace_back([&, t]() {
            ACSChunkRef tree = SampleTree();
            tree.SetInt("saver", t);
            for (int i = 0; i < 20; ++i)
                if (!tree.SaveToFileSafe(folder_, "config.chump")) ++failed;
        });
    for (std::thread &s : savers) s.join();
    EXPECT_EQ(failed.load(), 0);
    ACSChunkRef r;
    ASSERT_TRUE(r.LoadFromFile(folder_, "config.chump"));
    EXPECT_GE(r.GetInt("saver", -1), 0);
    size_t entries = 0;
    for (const auto &e : fs::directory_iterator(dir_)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(TagFileTest, SafeSaveKeepsTheOldFileWhenItFails) {
    WriteText(P("config.chump"), "old contents");
    // The target's folder is missing: nothing is made anywhere.
    EXPECT_FALSE(SampleTree().SaveToFileSafe(folder_, "missing/config.chump"));
    EXPECT_FALSE(Exists(P("missing")));
    // The target is a folder holding a file: it is not replaced.
    fs::create_directory(P("held.chump"));
    WriteText(P("held.chump/inside"), "x");
    EXPECT_FALSE(SampleTree().SaveToFileSafe(folder_, "held.chump"));
    EXPECT_EQ(ReadText(P("held.chump/inside")), "x");
    fs::remove_all(P("held.chump"));

    // A read-only mount of the folder: no temporary file, no change.
    ASSERT_TRUE(Vok::File::Subst("tfioro", (dir_ + "/").c_str(), false));
    EXPECT_FALSE(SampleTree().SaveToFileSafe("tfioro", "config.chump"));
    EXPECT_FALSE(SampleTree().SaveToFile("tfioro", "config.chump"));
    EXPECT_EQ(ReadText(P("config.chump")), "old contents");
    EXPECT_FALSE(Exists(P("config.tmp")));
    Vok::File::Subst("tfioro", nullptr);

    // Other extensions never touch the disk.
    EXPECT_FALSE(SampleTree().SaveToFileSafe(folder_, "config.doc"));
    EXPECT_FALSE(Exists(P("config.doc")));
    EXPECT_FALSE(Exists(P("config.tmp")));

    // A target named .tmp has no temporary name of its own.
    WriteText(P("x.tmp"), "keep");
    EXPECT_FALSE(SampleTree().SaveToFileSafe(folder_, "x.tmp", "txt"));
    EXPECT_EQ(ReadText(P("x.tmp")), "keep");
}

// Runs in a child process: a file size limit makes every write of the big
// tree fall short.
[[noreturn]] void SafeSaveUnderASizeLimit(const std::string &dir) {
    std::signal(SIGXFSZ, SIG_IGN);
    ACSChunkRef big;
    std::string value(1000, 'v');
    for (int i = 0; i < 200; ++i)
        big.SetString(Vok::PString(("tag" + std::to_string(i)).c_str()), value.c_str());
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 50000;
    setrlimit(RLIMIT_FSIZE, &limit);
    const Vok::PString folder(dir.c_str());
    const bool savedText = big.SaveToFileSafe(folder, "config.txt");
    const bool savedBinary = big.SaveToFileSafe(folder, "config.chump");
    const bool plain = big.SaveToFile(folder, "plain.txt");
    const bool ok = !savedText && !savedBinary && !plain && ReadText(dir + "/config.txt") == "old text" &&
                    ReadText(dir + "/config.chump") == "old binary" && !Exists(dir + "/config.tmp");
    std::fflush(nullptr);
    std::_Exit(ok ? 0 : 1);
}

TEST_F(TagFileTest, SafeSaveOfATreeThatCannotBeWrittenKeepsTheOldFile) {
    WriteText(P("config.txt"), "old text");
    WriteText(P("config.chump"), "old binary");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(SafeSaveUnderASizeLimit(dir_), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// The safe load
// ---------------------------------------------------------------------------

TEST_F(TagFileTest, SafeLoadTable) {
    const std::string target = "config.chump", temp = "config.tmp";
    Bytes other = kSampleBinary;
    other[other.size() - 2] = 'x'; // "archivx"
    const Bytes corrupt = {'A', 'C', 'S', '$', 9, 9};
    struct Case {
        const char *what;
        bool withTarget;
        Bytes targetBytes;
        bool withTemp;
        Bytes tempBytes;
        bool result;
        const char *kind;           // expected "kind", null for an empty handle
        bool targetAfter;           // target exists afterwards
        Bytes targetBytesAfter;     // when it does
        bool tempAfter;
    } cases[] = {
        {"target only", true, kSampleBinary, false, {}, true, "archive", true, kSampleBinary, false},
        {"target and temp: the target wins, the temp goes", true, kSampleBinary, true, other, true, "archive", true,
         kSampleBinary, false},
        {"corrupt target and temp: the target loads (empty), the temp goes", true, corrupt, true, other, true,
         nullptr, true, corrupt, false},
        {"temp only: loaded and renamed to the target", false, {}, true, other, true, "archivx", true, other, false},
        {"corrupt temp only: loaded empty and renamed", false, {}, true, corrupt, true, nullptr, true, corrupt,
         false},
        {"neither", false, {}, false, {}, false, "keep", false, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(P(target));
        fs::remove(P(temp));
        if (c.withTarget)
            WriteBytes(P(target), c.targetBytes);
        if (c.withTemp)
            WriteBytes(P(temp), c.tempBytes);
        ACSChunkRef r;
        r.SetString("kind", "keep");
        EXPECT_EQ(r.LoadFromFileSafe(folder_, target.c_str()), c.result);
        if (c.kind) {
            EXPECT_EQ(S(r.GetString("kind")), c.kind);
        } else {
            EXPECT_TRUE(r.IsEmpty());
        }
        EXPECT_EQ(Exists(P(target)), c.targetAfter);
        if (c.targetAfter) {
            EXPECT_EQ(ReadBytes(P(target)), c.targetBytesAfter);
        }
        EXPECT_EQ(Exists(P(temp)), c.tempAfter);
    }
}

TEST_F(TagFileTest, SafeLoadNeverDeletesWhatItCannotRead) {
    // Another extension: nothing is read and nothing deleted.
    WriteText(P("notes.doc"), "keep");
    WriteText(P("notes.tmp"), "keep too");
    ACSChunkRef r;
    EXPECT_FALSE(r.LoadFromFileSafe(folder_, "notes.doc"));
    EXPECT_TRUE(Exists(P("notes.doc")));
    EXPECT_TRUE(Exists(P("notes.tmp")));

    // A target that cannot be opened (here a folder) is not deleted; the
    // temporary file cannot replace it either, but its tree is taken.
    fs::create_directory(P("config.txt"));
    WriteText(P("config.txt/inside"), "x");
    WriteText(P("config.tmp"), kSampleText);
    EXPECT_TRUE(r.LoadFromFileSafe(folder_, "config.txt"));
    ExpectSample(r);
    EXPECT_EQ(ReadText(P("config.txt/inside")), "x");

    // A target named .tmp is loaded as it is, and kept.
    WriteText(P("x.tmp"), kSampleText);
    ACSChunkRef t;
    EXPECT_TRUE(t.LoadFromFileSafe(folder_, "x.tmp", "txt"));
    ExpectSample(t);
    EXPECT_TRUE(Exists(P("x.tmp")));
}

TEST_F(TagFileTest, SafeSaveThenSafeLoadRoundTrip) {
    for (const char *name : {"round.txt", "round.chump", "round.cdp", "round.cdp2"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(SampleTree().SaveToFileSafe(folder_, name));
        ACSChunkRef r;
        ASSERT_TRUE(r.LoadFromFileSafe(folder_, name));
        ExpectSample(r);
        EXPECT_FALSE(Exists(P("round.tmp")));
    }
}

// ---------------------------------------------------------------------------
// LoadKUIDFromFile
// ---------------------------------------------------------------------------

TEST_F(TagFileTest, LoadKUIDFromFile) {
    fs::create_directories(P("a/b/c"));
    WriteText(P("a/b/c/config.txt"), "kuid                                    <kuid2:123:456:2>\r\n"
                                     "kind                                    \"scenery\"\r\n");
    EXPECT_EQ(LoadKUIDFromFile(P("a/b/c/config.txt").c_str()), KUID(123, 456, 2));

    ACSChunkRef binary;
    binary.SetKUID("kuid", KUID(-3, 77, 127));
    ASSERT_TRUE(binary.SaveToFile(folder_, "a/config.chump"));
    EXPECT_EQ(LoadKUIDFromFile(P("a/config.chump").c_str()), KUID(-3, 77, 127));

    // Relative to the working folder.
    fs::current_path(dir_);
    EXPECT_EQ(LoadKUIDFromFile("a/b/c/config.txt"), KUID(123, 456, 2));

    WriteText(P("nokuid.txt"), "kind \"scenery\"\r\n");
    WriteText(P("other.doc"), "kuid <kuid:1:2>\r\n");
    EXPECT_TRUE(LoadKUIDFromFile(P("nokuid.txt").c_str()).IsNull());
    EXPECT_TRUE(LoadKUIDFromFile(P("missing.txt").c_str()).IsNull());
    EXPECT_TRUE(LoadKUIDFromFile(P("other.doc").c_str()).IsNull());
    EXPECT_TRUE(LoadKUIDFromFile("").IsNull());
    EXPECT_TRUE(LoadKUIDFromFile(nullptr).IsNull());
}

// ---------------------------------------------------------------------------
// PrintToConsole
// ---------------------------------------------------------------------------

TEST(TagFilePrint, PrintsTheConfigTextAndAnEndOfLine) {
    ACSChunkRef tree = SampleTree();
    ACSChunkRef inner;
    inner.SetFloat("f", 2.5f);
    tree.SetContainer("mesh-table", inner);
    testing::internal::CaptureStdout();
    tree.PrintToConsole();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\xEF\xBB\xBF\r\n"
                   "package-version                         1\r\n"
                   "kind                                    \"archive\"\r\n"
                   "\r\n"
                   "mesh-table\r\n"
                   "{\r\n"
                   "  f                                     2.5\r\n"
                   "}\r\n"
                   "\n");
}

TEST(TagFilePrint, AnEmptyHandlePrintsAnEmptyLine) {
    testing::internal::CaptureStdout();
    ACSChunkRef().PrintToConsole();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
}

// Longer than the writer's 64 KB pieces: the pieces follow each other whole.
TEST(TagFilePrint, ALongTreePrintsWhole) {
    ACSChunkRef tree;
    std::string expected = "\xEF\xBB\xBF\r\n";
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "n" + std::to_string(i);
        tree.SetInt(Vok::PString(name.c_str()), i);
        expected += name + std::string(40 - name.size(), ' ') + std::to_string(i) + "\r\n";
    }
    expected += "\n";
    testing::internal::CaptureStdout();
    tree.PrintToConsole();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

} // namespace
