// The shared utilities: text tests and folding, number parsing, the rooted
// file operations and their confinement to the content root, temporary
// names, folder walks that do not follow links, copying through streams,
// starting programs, byte-size texts and the Windows-1252 code page.
#include "common/log_capture.h"
#include "contentdata/Utilities.h"

#include "contentdata/TextKeys.h"
#include "vokbase/File.h"
#include "vokbase/Log.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the whole file as raw bytes through stream iterators; a file that cannot be opened yields
// an empty vector, because the iterator over a failed stream already equals the end iterator.
Bytes ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file and writes the bytes unchanged; stream failures are not reported,
// so callers check the result with ReadFileBytes or Exists.
void WriteFileBytes(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

void WriteText(const std::string &path, const std::string &text) { WriteFileBytes(path, Bytes(text.begin(), text.end())); }

// Uses symlink_status, so a link counts as present without being followed, even when its target is
// gone; any error from the query is treated as absent.
bool Exists(const std::string &path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Copies using the stored length rather than stopping at the first NUL, so embedded zero bytes
// survive; a null text pointer gives an empty string.
std::string Str(const Vok::String &s) {
    const char *t = s;
    return t ? std::string(t, size_t(s.Length())) : std::string();
}

// Reads up to the first NUL; a null text pointer gives an empty string.
std::string Str(const Vok::PString &s) {
    const char *t = s;
    return t ? std::string(t) : std::string();
}

using testutil::LogCapture;

// mkdtemp needs a writable NUL-terminated buffer whose last six characters are "XXXXXX". It
// replaces them with unique characters and creates the folder. On failure the empty result makes
// the callers' ASSERT_FALSE(empty) stop the test.
std::string MakeTempFolder(const char *name) {
    std::string pattern = Vok::Platform::TempFolder() + "/" + name + "_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    const char *made = ::mkdtemp(buf.data());
    return made ? std::string(made) : std::string();
}

// A temporary folder set as the content root for the test; a sibling
// folder "outside" lies next to it, outside the root.
class RootedTest : public ::testing::Test {
protected:
    // The root is handed over with a trailing slash on purpose;
    // ContentRootDropsItsTrailingSeparator checks that it comes back without one. outside/keep.txt
    // is the sentinel that the refusal tests check has survived.
    void SetUp() override {
        top_ = MakeTempFolder("rooted");
        ASSERT_FALSE(top_.empty());
        root_ = top_ + "/Root";
        outside_ = top_ + "/outside";
        fs::create_directories(root_);
        fs::create_directories(outside_);
        WriteText(outside_ + "/keep.txt", "keep");
        SetContentRootPath((root_ + "/").c_str());
    }
    // Clears the content root before deleting the tree, so no later test or suite sees a root that
    // no longer exists. The error_code overload keeps remove_all from throwing.
    void TearDown() override {
        SetContentRootPath("");
        std::error_code ec;
        fs::remove_all(top_, ec);
    }
    // Builds an absolute path below the content root from a root-relative one.
    std::string R(const std::string &rel) const { return root_ + "/" + rel; }

    std::string top_, root_, outside_;
};

// The lookup that the byte-size tests install with SetInterfaceTextLookup. The megabyte rate text
// holds the placeholder twice so a test can show that only the first one is replaced. Any other
// key gets nullptr.
const char *TestTexts(const char *key) {
    static const struct {
        const char *key, *text;
    } texts[] = {{"$cm_general_bytes", "bytes"},        {"$cm_general_kilobytes", "KB"},
                 {"$cm_general_megabytes", "MB"},       {"$cm_general_gigabytes", "GB"},
                 {"$cm_unknown", "unknown"},            {"$cm_general_bps", "$(BYTES) B/s"},
                 {"$cm_general_kbps", "$(KILOBYTES) KB/s"}, {"$cm_general_mbps", "at $(MEGABYTES) MB/s $(MEGABYTES)"}};
    // Linear search by exact, case-sensitive key; the table is small enough that order does not
    // matter.
    for (const auto &t : texts)
        if (std::strcmp(t.key, key) == 0)
            return t.text;
    return nullptr;
}

// stat follows links, so for a link this reads its target's time. The mtime is cut to 32 bits
// before conversion, and only the low 32 bits of the converted value are kept, which matches the
// word the folder hash mixes in.
uint32_t FileTimeLow(const std::string &path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return uint32_t(Vok::Platform::UnixToFileTime(int64_t(uint32_t(st.st_mtime))));
}

// Sets both access and modification time to t. A failing ASSERT inside this void helper ends only
// the helper, not the calling test.
void SetTime(const std::string &path, time_t t) {
    struct utimbuf times {
        t, t
    };
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

} // namespace

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

TEST(UtilitiesText, MatchPatternNoCase) {
    // Each case gives a text, a pattern, whether the text may run on past the pattern, and the
    // expected match.
    struct Case {
        const char *text, *pattern;
        bool allowPrefix, result;
    };
    const Case cases[] = {
        {"Config.TXT", "config.???", false, true}, {"Config.TXT", "config", false, false},
        {"Config.TXT", "config", true, true},       {"conf", "config", true, false},
        {"abc", "a?c", false, true},                {"ab", "ab?", false, false},
        {"", "", false, true},                      {"x", "", false, false},
        {"x", "", true, true},                      {"A*C", "a*c", false, true},
        {"abc", "a*", false, false}, // no wildcard star
        {"\xC3\x89", "\xC3\xA9", false, false},      // UTF-8 bytes are not folded
    };
    // The cases show that '?' stands for exactly one character and '*' is literal. With
    // allowPrefix the pattern only has to match the start of the text, but a text shorter than the
    // pattern still fails. Folding is ASCII-only.
    for (const Case &c : cases)
        EXPECT_EQ(MatchPatternNoCase(c.text, c.pattern, c.allowPrefix), c.result) << c.text << " / " << c.pattern;
    // A null text or null pattern never matches, even when a prefix would be enough.
    EXPECT_FALSE(MatchPatternNoCase(nullptr, "a", true));
    EXPECT_FALSE(MatchPatternNoCase("a", nullptr, true));
}

// Besides found or not, the function reports a length and whether the match begins at offset zero.
TEST(UtilitiesText, FindTextNoCase) {
    struct Case {
        const char *text, *sought;
        bool found;
        int32_t length;
        bool atStart;
    };
    // On a miss the length is the longest partial match, for example 3 for "hel" in "Hello"
    // against "help", and 2 for "de" cut off at the end of "abcde". "aab"/"ab" shows that the
    // search restarts correctly after a failed partial match. An empty sought text is found at the
    // start with length 0.
    const Case cases[] = {
        {"Hello World", "WORLD", true, 5, false}, {"Hello", "he", true, 2, true},   {"Hello", "help", false, 3, false},
        {"abc", "xyz", false, 0, false},          {"abcde", "dexy", false, 2, false}, {"aab", "ab", true, 2, false},
        {"", "a", false, 0, false},               {"abc", "", true, 0, true},
    };
    for (const Case &c : cases) {
        // Both outputs start at values the function must overwrite, so each case proves that both
        // are written and not just left alone.
        int32_t length = -1;
        bool atStart = !c.atStart;
        EXPECT_EQ(FindTextNoCase(c.text, c.sought, length, atStart), c.found) << c.text << " / " << c.sought;
        EXPECT_EQ(length, c.length) << c.text << " / " << c.sought;
        EXPECT_EQ(atStart, c.atStart) << c.text << " / " << c.sought;
    }
    // Starting from length 9 and atStart true shows that a null text resets both outputs to 0 and
    // false.
    int32_t length = 9;
    bool atStart = true;
    EXPECT_FALSE(FindTextNoCase(nullptr, "a", length, atStart));
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(atStart);
    // A null sought text also fails; the outputs are not checked again here.
    EXPECT_FALSE(FindTextNoCase("a", nullptr, length, atStart));
}

TEST(UtilitiesText, ComptagstrAndEqualNoCase) {
    // Compares exactly the counted bytes of the first text with the whole second text, ignoring
    // ASCII case. A longer second text fails, while extra bytes in the first beyond the count are
    // ignored.
    EXPECT_TRUE(comptagstr("Name", 4, "nAME"));
    EXPECT_FALSE(comptagstr("Name", 4, "names"));
    EXPECT_FALSE(comptagstr("Nam", 3, "name"));
    EXPECT_TRUE(comptagstr("Names", 4, "name")); // only the counted bytes
    EXPECT_TRUE(comptagstr("", 0, ""));
    EXPECT_FALSE(comptagstr("\xC3\x89", 2, "\xC3\xA9"));
    EXPECT_FALSE(comptagstr(nullptr, 1, "a"));
    {
        // LogCapture collects everything logged while it is in scope. The exact message, ending in
        // CR LF, is part of the behaviour being pinned.
        LogCapture log;
        EXPECT_FALSE(comptagstr("a", 1, nullptr));
        EXPECT_EQ(log.Text(), "comptagstr> null str\r\n");
    }
    // Both lengths must match as well as the bytes. Two null texts of length zero count as equal,
    // but a null text with a nonzero length does not.
    EXPECT_TRUE(EqualNoCase("ABC", 3, "abc", 3));
    EXPECT_FALSE(EqualNoCase("ABC", 3, "abd", 3));
    EXPECT_FALSE(EqualNoCase("ABC", 3, "abc", 2));
    EXPECT_TRUE(EqualNoCase(nullptr, 0, nullptr, 0));
    EXPECT_FALSE(EqualNoCase(nullptr, 1, "a", 1));
}

TEST(UtilitiesText, FoldTextAndLowerCase) {
    char text[] = "MiXeD \xC3\x89 Z";
    // sizeof includes the terminating NUL, so the whole string is folded. Only ASCII letters
    // change, and the UTF-8 bytes are left as they are.
    EXPECT_TRUE(FoldText(text, int32_t(sizeof text)));
    EXPECT_STREQ(text, "mixed \xC3\x89 z");
    // With no NUL inside the given size, the first size-1 bytes are still folded and the last byte
    // is overwritten with NUL, yet false is returned.
    char full[4] = {'A', 'B', 'C', 'D'}; // no NUL within the size
    EXPECT_FALSE(FoldText(full, 4));
    EXPECT_EQ(std::string(full, 3), "abc");
    EXPECT_EQ(full[3], 0);

    // The lowering works in place on the PString. Text with no ASCII capitals, including the
    // non-ASCII word below and the empty value, counts as lower case.
    Vok::PString pooled("Hello WORLD");
    EXPECT_FALSE(IsLowerCasePString(pooled));
    EXPECT_TRUE(ToLowerPString(pooled));
    EXPECT_TRUE(pooled == Vok::PString("hello world"));
    EXPECT_TRUE(IsLowerCasePString(pooled));
    Vok::PString empty;
    EXPECT_TRUE(ToLowerPString(empty));
    EXPECT_TRUE(IsLowerCasePString(empty));
    EXPECT_TRUE(IsLowerCasePString(Vok::PString("\xC3\x89t\xC3\xA9")));

    // An empty String succeeds and stays in its shared empty state rather than being given storage
    // of its own.
    Vok::String s("ABC def");
    EXPECT_TRUE(ToLowerString(s));
    EXPECT_EQ(Str(s), "abc def");
    Vok::String none;
    EXPECT_TRUE(ToLowerString(none));
    EXPECT_TRUE(none.IsSharedEmpty());
}

TEST(UtilitiesText, ReplaceInPString) {
    // Only the first match is replaced and the search is case-sensitive. A missing or empty search
    // text returns false and leaves the value untouched.
    Vok::PString p("one two one");
    EXPECT_TRUE(ReplaceInPString(p, "one", "1"));
    EXPECT_EQ(Str(p), "1 two one");
    EXPECT_FALSE(ReplaceInPString(p, "ONE", "x")); // case-sensitive
    EXPECT_FALSE(ReplaceInPString(p, "three", "3"));
    EXPECT_FALSE(ReplaceInPString(p, "", "3"));
    EXPECT_EQ(Str(p), "1 two one");
    // The printf-style form builds the replacement from the format and arguments; here "two"
    // becomes "2+x".
    EXPECT_TRUE(ReplaceInPStringf(p, "two", "%d+%s", 2, "x"));
    EXPECT_EQ(Str(p), "1 2+x one");
    // A null replacement removes the match.
    EXPECT_TRUE(ReplaceInPString(p, " one", nullptr));
    EXPECT_EQ(Str(p), "1 2+x");
    Vok::PString empty;
    EXPECT_FALSE(ReplaceInPString(empty, "a", "b"));
}

TEST(UtilitiesText, MakeSafeNameAndExtensions) {
    struct Case {
        const char *in, *out;
    };
    // Each unsafe character becomes '_': colon, dot, slash, backslash, tab and every byte of a
    // UTF-8 sequence, so an accented letter gives "__". Trailing spaces are trimmed, and a name of
    // only spaces becomes empty.
    for (const Case &c : {Case{"My Asset: v1.2  ", "My Asset_ v1_2"}, Case{"..\\x/y", "___x_y"},
                          Case{"caf\xC3\xA9", "caf__"}, Case{"   ", ""}, Case{"a\tb_c", "a_b_c"}})
        EXPECT_EQ(Str(MakeSafeName(c.in)), c.out) << c.in;
    // A null input gives the shared empty String.
    EXPECT_TRUE(MakeSafeName(nullptr).IsSharedEmpty());

    // The extension is compared ignoring case, and its leading dot is optional. The name must
    // contain a dot right before it, so "atxt", a partial extension and a bare "txt" all fail.
    EXPECT_TRUE(HasFileExtension("a.TXT", "txt"));
    EXPECT_TRUE(HasFileExtension("dir/a.txt", ".TxT"));
    EXPECT_FALSE(HasFileExtension("atxt", "txt"));
    EXPECT_FALSE(HasFileExtension("a.txt", "xt"));
    EXPECT_FALSE(HasFileExtension("txt", "txt"));
    EXPECT_FALSE(HasFileExtension(nullptr, "txt"));

    // When ext already holds a value, that value wins over the path and only its leading dot is
    // dropped.
    Vok::String ext(".abc");
    EXPECT_TRUE(FindExtension("x.png", ext)); // given: kept
    EXPECT_EQ(Str(ext), "abc");
    ext = Vok::String();
    // Otherwise everything after a dot in the path is taken, even across separators, as "c/d"
    // shows. With no dot the result is false and ext stays empty.
    EXPECT_TRUE(FindExtension("a/b.c/d", ext)); // across separators
    EXPECT_EQ(Str(ext), "c/d");
    ext = Vok::String();
    EXPECT_TRUE(FindExtension("config.chump", ext));
    EXPECT_EQ(Str(ext), "chump");
    ext = Vok::String();
    EXPECT_FALSE(FindExtension("noext", ext));
    EXPECT_EQ(Str(ext), "");
    EXPECT_FALSE(FindExtension(nullptr, ext));

    // Only "." and ".." qualify; longer runs of dots, dotted names and null do not.
    EXPECT_TRUE(IsDotEntry("."));
    EXPECT_TRUE(IsDotEntry(".."));
    EXPECT_FALSE(IsDotEntry("..."));
    EXPECT_FALSE(IsDotEntry(".a"));
    EXPECT_FALSE(IsDotEntry(nullptr));
}

TEST(UtilitiesText, AbsoluteAndCachePaths) {
    struct Case {
        const char *path;
        bool absolute;
    };
    // A leading slash or backslash, a drive letter followed by either separator, or a UNC prefix
    // makes a path absolute. "C:x" is relative to a drive and does not count, and neither does an
    // empty path.
    for (const Case &c : {Case{"/x", true}, Case{"C:\\x", true}, Case{"c:/x", true}, Case{"\\\\server\\x", true},
                          Case{"\\x", true}, Case{"C:x", false}, Case{"rel/x", false}, Case{"", false}})
        EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
    EXPECT_FALSE(IsAbsolutePath(nullptr));

    // The first component must be "cache" in any case, with a separator of either kind before and
    // after it, and something must follow. "/cachex", "cache/x" without a leading separator, and a
    // bare "/cache" all fail.
    EXPECT_TRUE(IsCachePath("/cache/x"));
    EXPECT_TRUE(IsCachePath("/CACHE/x"));
    EXPECT_TRUE(IsCachePath("\\Cache\\x"));
    EXPECT_FALSE(IsCachePath("/cachex"));
    EXPECT_FALSE(IsCachePath("cache/x"));
    EXPECT_FALSE(IsCachePath("/cache"));
    EXPECT_FALSE(IsCachePath(nullptr));
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

TEST(UtilitiesNumbers, ParseIntText) {
    // Each case gives the text, the number of bytes to read, and the expected value.
    struct Case {
        const char *text;
        int32_t count;
        int32_t value;
    };
    // Exactly count bytes are parsed. Only a leading '-' is allowed besides digits, so '+', a
    // space or a stray letter gives 0. A shorter count parses a prefix, and a count of 0 or a lone
    // "-" gives 0. Both int32 extremes parse.
    for (const Case &c : {Case{"-12", 3, -12}, Case{"12a", 3, 0}, Case{"123", 2, 12}, Case{"7", 0, 0}, Case{"-", 1, 0},
                          Case{"+5", 2, 0}, Case{" 5", 2, 0}, Case{"2147483647", 10, 2147483647},
                          Case{"-2147483648", 11, int32_t(0x80000000u)}, Case{"0", 1, 0}})
        EXPECT_EQ(ParseIntText(c.text, c.count), c.value) << c.text;
    EXPECT_EQ(ParseIntText(nullptr, 3), 0);
    // There is no overflow check: 99999999999 is 23 * 4294967296 + 1215752191, so the result wraps
    // to 1215752191.
    EXPECT_EQ(ParseIntText("99999999999", 11), int32_t(uint32_t(99999999999ULL))); // wraps, no overflow trap
}

TEST(UtilitiesNumbers, ParseFloatText) {
    struct Case {
        const char *text;
        float value;
    };
    // A second dot or an exponent makes the whole result 0. A leading or trailing dot is accepted,
    // and empty text or a lone minus gives 0.
    for (const Case &c : {Case{"1.2.3", 0.0f}, Case{"-1.5", -1.5f}, Case{"3", 3.0f}, Case{".5", 0.5f}, Case{"2.", 2.0f},
                          Case{"1e5", 0.0f}, Case{"", 0.0f}, Case{"-", 0.0f}, Case{"12.25", 12.25f}})
        EXPECT_FLOAT_EQ(ParseFloatText(c.text, int32_t(std::strlen(c.text))), c.value) << c.text;
    // Digit by digit in single precision.
    const float expect = ((1.0f * 10.0f + 2.0f) + 3.0f * 0.1f) + 4.0f * (0.1f * 0.1f);
    // An exact comparison, not a near one, pins that single-precision order; parsing another way,
    // for example in double, could change the last bit.
    EXPECT_EQ(ParseFloatText("12.34", 5), expect);
    // A count of 2 stops before the dot, giving the integer part alone.
    EXPECT_EQ(ParseFloatText("12.34", 2), 12.0f);
    EXPECT_EQ(ParseFloatText(nullptr, 2), 0.0f);
}

TEST(UtilitiesNumbers, PowersOfTwo) {
    // Zero counts as a power of two here, as does the top bit 0x80000000.
    for (uint32_t v : {0u, 1u, 2u, 4u, 1024u, 0x80000000u})
        EXPECT_TRUE(IsPowerOfTwo(v)) << v;
    for (uint32_t v : {3u, 5u, 6u, 1023u, 0xFFFFFFFFu})
        EXPECT_FALSE(IsPowerOfTwo(v)) << v;
    struct Case {
        uint32_t in, out;
    };
    // 0 maps to 0 and exact powers map to themselves. Above 0x80000000 there is no 32-bit power
    // left, so 0x80000001 gives 0.
    for (const Case &c : {Case{0, 0}, Case{1, 1}, Case{5, 8}, Case{8, 8}, Case{1000, 1024}, Case{0x40000001u, 0x80000000u},
                          Case{0x80000000u, 0x80000000u}, Case{0x80000001u, 0}})
        EXPECT_EQ(NextPowerOfTwo(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------------------
// Rooted file operations
// ---------------------------------------------------------------------------

TEST_F(RootedTest, ContentRootDropsItsTrailingSeparator) {
    // SetUp passed root_ with a trailing slash; the stored root is read back without it.
    EXPECT_STREQ(GetContentRootPath().Text(), root_.c_str());
}

TEST_F(RootedTest, DeleteFileAtFilesFoldersAndRefusals) {
    fs::create_directories(R("lib/tree/sub"));
    WriteText(R("lib/tree/sub/f.txt"), "x");
    WriteText(R("lib/file.txt"), "x");
    WriteText(R("top.txt"), "x");
    // A relative folder name such as "lib" resolves below the content root, so this names
    // Root/lib.
    const Vok::PString lib("lib");

    // Deletes a single file, then a whole folder tree with its contents. A missing target returns
    // false.
    EXPECT_TRUE(DeleteFileAt(RootedPath(lib, "file.txt")));
    EXPECT_FALSE(Exists(R("lib/file.txt")));
    EXPECT_TRUE(DeleteFileAt(RootedPath(lib, "tree")));
    EXPECT_FALSE(Exists(R("lib/tree")));
    EXPECT_FALSE(DeleteFileAt(RootedPath(lib, "missing")));
    // With no folder, an absolute path below the root is accepted.
    EXPECT_TRUE(DeleteFileAt(RootedPath(Vok::PString(), R("top.txt").c_str())));
    EXPECT_FALSE(Exists(R("top.txt")));

    // Refused, and nothing touched.
    const RootedPath refused[] = {
        RootedPath(lib, ""),                                     // empty path
        RootedPath(Vok::PString(), "lib"),                       // relative without a folder
        RootedPath(lib, "../../outside/keep.txt"),               // climbs out
        RootedPath(lib, "..\\..\\outside\\keep.txt"),
        RootedPath(Vok::PString("../outside"), "keep.txt"),      // the folder climbs out
        RootedPath(lib, (outside_ + "/keep.txt").c_str()),       // absolute below a folder
        RootedPath(Vok::PString(), (outside_ + "/keep.txt").c_str()), // absolute outside the root
        RootedPath(Vok::PString(), (root_ + "/../outside/keep.txt").c_str()),
        RootedPath(Vok::PString(), root_.c_str()),               // the root itself
        RootedPath(Vok::PString(), (root_ + "/").c_str()),
        RootedPath(Vok::PString(), top_.c_str()),                // a parent of the root
        RootedPath(lib, "."),
        RootedPath(Vok::PString("x:"), "y"),
    };
    // Every refused path must fail. The checks after the loop prove that neither the sentinel
    // outside, nor the root, nor lib was removed by any of them.
    for (const RootedPath &p : refused)
        EXPECT_FALSE(DeleteFileAt(p)) << p.folder << " | " << p.path.Text();
    EXPECT_TRUE(Exists(outside_ + "/keep.txt"));
    EXPECT_TRUE(Exists(root_));
    EXPECT_TRUE(Exists(R("lib")));
}

// Moving into top_, where "outside" is a real folder, means the refusals below can only come from
// the missing content root and not from the target being absent.
TEST_F(RootedTest, NothingIsNamedWithoutAContentRoot) {
    // With no root, a folder-relative place would be the working folder.
    const std::string cwd = fs::current_path().string();
    fs::current_path(top_);
    SetContentRootPath("");
    EXPECT_FALSE(FileExistsAt(RootedPath(Vok::PString("outside"), "keep.txt")));
    EXPECT_FALSE(DeleteFileAt(RootedPath(Vok::PString("outside"), "keep.txt")));
    EXPECT_FALSE(MakeDirAt(RootedPath(Vok::PString("made"), "")));
    RootedPath out;
    EXPECT_FALSE(CreateTemporaryFilePath(RootedPath(Vok::PString("outside"), ""), "t", nullptr, "tmp", out));
    // The working folder is restored before the remaining checks so it never leaks into later
    // tests; the EXPECTs above do not abort, so this line is always reached.
    fs::current_path(cwd);
    EXPECT_TRUE(Exists(outside_ + "/keep.txt"));
    EXPECT_FALSE(Exists(top_ + "/made"));
    // outside still holds only keep.txt, so the failed temporary-name call created nothing there.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
}

TEST_F(RootedTest, ExistsRenameAndMakeDir) {
    const Vok::PString lib("lib");
    // Missing intermediate folders are created. Making the root itself succeeds, while targets
    // outside the root, whether absolute or reached by climbing, are refused and not created.
    EXPECT_TRUE(MakeDirAt(RootedPath(lib, "a/b/c")));
    EXPECT_TRUE(fs::is_directory(R("lib/a/b/c")));
    EXPECT_TRUE(MakeDirAt(RootedPath(Vok::PString(), root_.c_str()))); // the root itself may be made
    EXPECT_FALSE(MakeDirAt(RootedPath(Vok::PString(), (outside_ + "/new").c_str())));
    EXPECT_FALSE(MakeDirAt(RootedPath(lib, "../../outside/new")));
    EXPECT_FALSE(Exists(outside_ + "/new"));

    WriteText(R("lib/a/f.txt"), "f");
    EXPECT_TRUE(FileExistsAt(RootedPath(lib, "a/f.txt")));
    // Name lookup ignores case, so upper-case spellings find the lower-case file.
    EXPECT_TRUE(FileExistsAt(RootedPath(lib, "A/F.TXT"))); // names ignore case
    // An empty path names the folder itself, which exists.
    EXPECT_TRUE(FileExistsAt(RootedPath(lib, "")));
    EXPECT_TRUE(FileExistsAt(RootedPath(Vok::PString(), R("lib/a/f.txt").c_str())));
    EXPECT_FALSE(FileExistsAt(RootedPath(lib, "a/none.txt")));
    EXPECT_FALSE(FileExistsAt(RootedPath(lib, "../../outside/keep.txt")));
    EXPECT_FALSE(FileExistsAt(RootedPath(Vok::PString(), (outside_ + "/keep.txt").c_str())));

    // The new name is taken relative to the same folder. The rename fails when the target exists
    // or when it would leave the root.
    EXPECT_TRUE(RenameFileAt(RootedPath(lib, "a/f.txt"), "a/g.txt"));
    EXPECT_TRUE(Exists(R("lib/a/g.txt")));
    WriteText(R("lib/a/h.txt"), "h");
    EXPECT_FALSE(RenameFileAt(RootedPath(lib, "a/g.txt"), "a/h.txt")); // the target exists
    EXPECT_FALSE(RenameFileAt(RootedPath(lib, "a/g.txt"), "../../outside/g.txt"));
    EXPECT_FALSE(Exists(outside_ + "/g.txt"));
    // With no folder both names are absolute; both must lie below the root, so a target in outside
    // fails.
    EXPECT_TRUE(RenameFileAt(RootedPath(Vok::PString(), R("lib/a/g.txt").c_str()), R("moved.txt").c_str()));
    EXPECT_TRUE(Exists(R("moved.txt")));
    EXPECT_FALSE(RenameFileAt(RootedPath(Vok::PString(), R("moved.txt").c_str()), (outside_ + "/m.txt").c_str()));

    fs::create_directories(R("other"));
    // Moves between two rooted places with different folder forms: an absolute source and a
    // folder-relative target.
    EXPECT_TRUE(RenameFileBetween(RootedPath(Vok::PString(), R("moved.txt").c_str()),
                                  RootedPath(Vok::PString("other"), "x.txt")));
    EXPECT_TRUE(Exists(R("other/x.txt")));
    // A target outside the root is refused and the source stays where it was.
    EXPECT_FALSE(RenameFileBetween(RootedPath(Vok::PString("other"), "x.txt"),
                                   RootedPath(Vok::PString(), (outside_ + "/x.txt").c_str())));
    EXPECT_TRUE(Exists(R("other/x.txt")));

    WriteText(R("pack.vka"), "");
    // The name is looked up at the root with its extension set to "vka", whether it had none or
    // another one; a name that climbs out of the root is refused even when the file is there.
    EXPECT_TRUE(ArchiveFileExists("pack"));
    EXPECT_TRUE(ArchiveFileExists("pack.zip")); // the extension becomes "vka"
    EXPECT_FALSE(ArchiveFileExists("none"));
    WriteText(top_ + "/up.vka", "");
    EXPECT_FALSE(ArchiveFileExists("../up"));
    EXPECT_FALSE(ArchiveFileExists(nullptr));
}

TEST_F(RootedTest, FolderThatNamesAMountGoesThroughIt) {
    // The mounted folder lies beside Root, not inside it, so every operation below succeeds only
    // because the folder name matches the mount.
    const std::string mounted = top_ + "/mounted";
    fs::create_directories(mounted);
    WriteText(mounted + "/in.txt", "in");
    ASSERT_TRUE(Vok::File::Subst("rootedlib", (mounted + "/").c_str(), true));
    const Vok::PString lib("rootedlib");
    EXPECT_TRUE(FileExistsAt(RootedPath(lib, "in.txt")));
    EXPECT_TRUE(RenameFileAt(RootedPath(lib, "in.txt"), "renamed.txt"));
    EXPECT_TRUE(Exists(mounted + "/renamed.txt"));
    EXPECT_TRUE(MakeDirAt(RootedPath(lib, "made/deeper")));
    EXPECT_TRUE(fs::is_directory(mounted + "/made/deeper"));
    // "../outside" from the mount would reach a real file, yet it is refused and keep.txt
    // survives.
    EXPECT_FALSE(DeleteFileAt(RootedPath(lib, "../outside/keep.txt")));
    EXPECT_TRUE(DeleteFileAt(RootedPath(lib, "renamed.txt")));
    EXPECT_FALSE(Exists(mounted + "/renamed.txt"));
    EXPECT_TRUE(DeleteFileAt(RootedPath(lib, "made")));
    EXPECT_FALSE(Exists(mounted + "/made"));
    EXPECT_TRUE(Exists(outside_ + "/keep.txt"));
    // Passing nullptr removes the mount.
    Vok::File::Subst("rootedlib", nullptr);
    // Without the mount the name is a folder of the content root again.
    EXPECT_FALSE(FileExistsAt(RootedPath(lib, "in.txt")));
}

TEST_F(RootedTest, TemporaryNameTakesTheWantedNameAndDeletesWhatIsThere) {
    const Vok::PString lib("lib");
    fs::create_directories(R("lib/editing"));
    WriteText(R("lib/editing/My Asset_ 1.tmp"), "old");
    RootedPath out;
    // With a wanted name, that name is passed through MakeSafeName (the colon becomes '_') and the
    // extension is added; the prefix is not used. A file already at that place is deleted. The
    // result keeps the input folder and a path relative to it.
    ASSERT_TRUE(CreateTemporaryFilePath(RootedPath(lib, "editing"), "edit ", "My Asset: 1", "tmp", out));
    EXPECT_TRUE(out.folder == lib);
    EXPECT_STREQ(out.path.Text(), "editing/My Asset_ 1.tmp");
    EXPECT_FALSE(Exists(R("lib/editing/My Asset_ 1.tmp"))); // the old file is gone

    // A folder holding files is kept and a random name chosen instead.
    fs::create_directories(R("lib/editing/Busy"));
    WriteText(R("lib/editing/Busy/f.txt"), "f");
    // A folder with files under the wanted name is kept, and a random name that starts with the
    // prefix is used instead.
    ASSERT_TRUE(CreateTemporaryFilePath(RootedPath(lib, "editing"), "edit ", "Busy", nullptr, out));
    EXPECT_TRUE(Exists(R("lib/editing/Busy/f.txt")));
    EXPECT_STRNE(out.path.Text(), "editing/Busy");
    EXPECT_EQ(std::string(out.path.Text()).rfind("editing/edit ", 0), 0u);

    // A folder holding only empty folders is removed.
    fs::create_directories(R("lib/editing/Hollow/a/b"));
    // A folder holding only empty folders is removed and its name is used; with a null extension
    // nothing is appended.
    ASSERT_TRUE(CreateTemporaryFilePath(RootedPath(lib, "editing"), "edit ", "Hollow", nullptr, out));
    EXPECT_STREQ(out.path.Text(), "editing/Hollow");
    EXPECT_FALSE(Exists(R("lib/editing/Hollow")));
}

TEST_F(RootedTest, TemporaryRandomNames) {
    const Vok::PString lib("lib");
    std::set<std::string> names;
    // Twenty calls in a row must all give distinct names, and none of them may create the file.
    for (int i = 0; i < 20; ++i) {
        RootedPath out;
        ASSERT_TRUE(CreateTemporaryFilePath(RootedPath(lib, "temp/deep"), "temp", nullptr, "tmp", out));
        const std::string path = out.path.Text();
        // folder/ + prefix + 8 characters of 0-9a-z + the counter + ".tmp"
        ASSERT_EQ(path.rfind("temp/deep/temp", 0), 0u) << path;
        const std::string rest = path.substr(std::strlen("temp/deep/temp"));
        // More than 8+4 characters means at least one counter digit sits between the random part
        // and ".tmp".
        ASSERT_GT(rest.size(), 8u + 4u);
        for (int k = 0; k < 8; ++k)
            EXPECT_TRUE((rest[size_t(k)] >= '0' && rest[size_t(k)] <= '9') || (rest[size_t(k)] >= 'a' && rest[size_t(k)] <= 'z'))
                << path;
        EXPECT_EQ(rest.substr(rest.size() - 4), ".tmp");
        // The counter is whatever lies between the eight random characters and the four-character
        // extension.
        const std::string counter = rest.substr(8, rest.size() - 12);
        EXPECT_EQ(counter.find_first_not_of("0123456789"), std::string::npos) << path;
        names.insert(path);
        EXPECT_FALSE(Exists(R("lib/" + path)));
    }
    EXPECT_EQ(names.size(), 20u);
    // The missing folders "temp/deep" were created along the way.
    EXPECT_TRUE(fs::is_directory(R("lib/temp/deep"))); // the folder was made
    // An absolute folder below the root works; one outside is refused.
    RootedPath out;
    // An absolute folder below the root gives an absolute result; one outside the root, or a
    // relative folder with no folder name, is refused.
    EXPECT_TRUE(CreateTemporaryFilePath(RootedPath(Vok::PString(), R("abs").c_str()), "t", nullptr, nullptr, out));
    EXPECT_EQ(std::string(out.path.Text()).rfind(R("abs/t"), 0), 0u);
    EXPECT_FALSE(CreateTemporaryFilePath(RootedPath(Vok::PString(), outside_.c_str()), "t", nullptr, nullptr, out));
    EXPECT_FALSE(CreateTemporaryFilePath(RootedPath(Vok::PString(), "relative"), "t", nullptr, nullptr, out));
}

TEST_F(RootedTest, TemporaryNameLogsAfterAHundredTries) {
    // A folder that fits below the root, but with no room for a name in it.
    const size_t room = Vok::File::Path::kMaxLength - root_.size() - std::strlen("/lib/");
    ASSERT_GT(room, 10u);
    const std::string longFolder(room - 4, 'd');
    LogCapture log;
    RootedPath out;
    EXPECT_FALSE(CreateTemporaryFilePath(RootedPath(Vok::PString("lib"), longFolder.c_str()), "prefix", nullptr, "tmp", out));
    // After 100 failed tries the call logs this exact line, CR LF included, and returns false.
    EXPECT_EQ(log.Text(), "CreateTemporaryFilePath> unable to form valid temp path in 100 tries, at path '" + longFolder +
                              "' with prefix 'prefix'\r\n");
}

TEST(UtilitiesProgramRoot, NoBinFolderGivesFalseAndStays) {
    // The test program lies in <build>/tests; <build> holds no "bin" folder.
    const std::string exe = Vok::Platform::ExecutablePath();
    // The parent of the folder holding the test program; the check below skips the test when that
    // folder has a "bin" folder.
    const fs::path parent = fs::path(exe).parent_path().parent_path();
    if (fs::is_directory(parent / "bin"))
        GTEST_SKIP() << "the build folder holds a bin folder";
    const std::string cwd = fs::current_path().string();
    // Without a bin folder the call fails and the working folder must stay as it was.
    EXPECT_FALSE(ChangeToProgramRoot());
    EXPECT_EQ(fs::current_path().string(), cwd);
}

// ---------------------------------------------------------------------------
// Folder walks
// ---------------------------------------------------------------------------

class FolderTest : public ::testing::Test {
protected:
    // Each test gets its own fresh temporary folder; no content root is set for these tests.
    void SetUp() override {
        dir_ = MakeTempFolder("walks");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Builds an absolute path inside the test folder.
    std::string P(const std::string &rel) const { return dir_ + "/" + rel; }
    std::string dir_;
};

TEST_F(FolderTest, FolderHasFiles) {
    const Vok::PString none;
    fs::create_directories(P("empty"));
    fs::create_directories(P("hollow/a/b"));
    fs::create_directories(P("deep/a/b"));
    WriteText(P("deep/a/b/f.txt"), "f");
    // The search goes into sub-folders: a tree of only empty folders counts as having no files,
    // while a file three levels down does. A trailing slash makes no difference, and a missing
    // folder gives false.
    EXPECT_FALSE(FolderHasFiles(none, P("empty").c_str()));
    EXPECT_FALSE(FolderHasFiles(none, P("hollow").c_str()));
    EXPECT_TRUE(FolderHasFiles(none, P("deep").c_str()));
    EXPECT_TRUE(FolderHasFiles(none, (P("deep") + "/").c_str()));
    EXPECT_FALSE(FolderHasFiles(none, P("missing").c_str()));
    // An unmounted folder name with a relative path gives false.
    EXPECT_FALSE(FolderHasFiles(Vok::PString("nosuchsubstitution"), "x"));

    // Through a mount the path is taken relative to the mounted folder.
    ASSERT_TRUE(Vok::File::Subst("walkmount", (dir_ + "/").c_str()));
    EXPECT_TRUE(FolderHasFiles(Vok::PString("walkmount"), "deep"));
    EXPECT_FALSE(FolderHasFiles(Vok::PString("walkmount"), "hollow"));
    Vok::File::Subst("walkmount", nullptr);
}

TEST_F(FolderTest, HashFolderTreeValues) {
    const Vok::PString none;
    fs::create_directories(P("empty"));
    // An empty folder, a missing folder and an unknown folder name all give 1.
    EXPECT_EQ(HashFolderTree(none, P("empty").c_str()), 1u);
    EXPECT_EQ(HashFolderTree(none, P("missing").c_str()), 1u);
    EXPECT_EQ(HashFolderTree(Vok::PString("nosuchsubstitution"), "x"), 1u);

    // One file: rotl(0, 5) xor the low word of its FILETIME.
    fs::create_directories(P("one"));
    WriteText(P("one/f.txt"), "f");
    SetTime(P("one/f.txt"), 1234567890);
    const uint32_t fileWord = uint32_t(Vok::Platform::UnixToFileTime(1234567890));
    EXPECT_EQ(HashFolderTree(none, P("one").c_str()), fileWord ? fileWord : 1u);

    // One sub-folder holding that file: rotl(0, 6) xor (its hash + 11).
    fs::create_directories(P("outer/one"));
    WriteText(P("outer/one/f.txt"), "f");
    SetTime(P("outer/one/f.txt"), 1234567890);
    // The sub-folder's own hash plus 11 is mixed in after a rotation by 6 of 0, giving fileWord +
    // 11.
    EXPECT_EQ(HashFolderTree(none, P("outer").c_str()), fileWord + 11);
    // A sub-folder that is empty contributes 1 + 11.
    fs::create_directories(P("outer2/e"));
    // The empty sub-folder hashes to 1, so the result is rotl(0, 6) xor (1 + 11) = 12.
    EXPECT_EQ(HashFolderTree(none, P("outer2").c_str()), 12u);

    // A changed time changes the signature.
    SetTime(P("outer/one/f.txt"), 1234567891);
    // A one-second change in the file's time shows through two levels of folders.
    EXPECT_NE(HashFolderTree(none, P("outer").c_str()), fileWord + 11);
}

TEST_F(FolderTest, WalksDoNotFollowLinksToFolders) {
    const Vok::PString none;
    fs::create_directories(P("a"));
    fs::create_directories(P("b/s"));
    // a/link points to b, and a/self points back to a, so a walk that followed links would never
    // end.
    fs::create_directory_symlink(P("b"), P("a/link"));
    fs::create_directory_symlink(P("a"), P("a/self")); // a loop
    // The link entries enter the hash through their targets' times. Writing into b/s changes b/s's
    // time but not b's, so only a walk that went through the link could notice the new file.
    const uint32_t before = HashFolderTree(none, P("a").c_str());
    WriteText(P("b/s/new.txt"), "n"); // inside the linked tree, below its top
    EXPECT_EQ(HashFolderTree(none, P("a").c_str()), before);

    // A folder whose only entry is a link to a folder full of files: the
    // link counts as an entry, the files behind it are never searched.
    fs::create_directories(P("c"));
    fs::create_directory_symlink(P("b"), P("c/link"));
    const uint32_t h = HashFolderTree(none, P("c").c_str());
    // The link is mixed in like a file, with the target's time as read by stat, so the hash equals
    // b's low time word, or 1 when that word is 0.
    EXPECT_EQ(h, FileTimeLow(P("b")) ? FileTimeLow(P("b")) : 1u);
    // The link itself counts as a file entry, even though nothing behind it is searched.
    EXPECT_TRUE(FolderHasFiles(none, P("c").c_str()));
}

// ---------------------------------------------------------------------------
// Copying through streams
// ---------------------------------------------------------------------------

TEST_F(FolderTest, CopyFileByStreamsCopiesEveryByte) {
    const Vok::PString none;
    // A non-constant byte pattern, so a block copied to the wrong place or dropped would show up
    // in the comparison.
    Bytes data(100000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 31 + i / 7);
    WriteFileBytes(P("src.bin"), data);
    EXPECT_TRUE(CopyFileByStreams(none, P("src.bin").c_str(), none, P("dst.bin").c_str()));
    EXPECT_EQ(ReadFileBytes(P("dst.bin")), data);

    WriteFileBytes(P("empty.bin"), Bytes());
    // An empty source still produces an empty target file.
    EXPECT_TRUE(CopyFileByStreams(none, P("empty.bin").c_str(), none, P("empty2.bin").c_str()));
    EXPECT_TRUE(Exists(P("empty2.bin")));

    // The target must be new; an existing one is left alone.
    WriteText(P("exists.bin"), "mine");
    // The copy refuses an existing target and leaves its contents alone. A missing source fails
    // without creating the target.
    EXPECT_FALSE(CopyFileByStreams(none, P("src.bin").c_str(), none, P("exists.bin").c_str()));
    EXPECT_EQ(ReadFileBytes(P("exists.bin")), (Bytes{'m', 'i', 'n', 'e'}));
    EXPECT_FALSE(CopyFileByStreams(none, P("missing.bin").c_str(), none, P("x.bin").c_str()));
    EXPECT_FALSE(Exists(P("x.bin")));

    // Through mounts on both sides.
    fs::create_directories(P("m1"));
    fs::create_directories(P("m2"));
    WriteFileBytes(P("m1/in.bin"), data);
    // Source and target go through different mounts; the bytes must arrive in the second mounted
    // folder.
    ASSERT_TRUE(Vok::File::Subst("copyfrom", (P("m1") + "/").c_str()));
    ASSERT_TRUE(Vok::File::Subst("copyto", (P("m2") + "/").c_str(), true));
    EXPECT_TRUE(CopyFileByStreams(Vok::PString("copyfrom"), "in.bin", Vok::PString("copyto"), "out.bin"));
    EXPECT_EQ(ReadFileBytes(P("m2/out.bin")), data);
    Vok::File::Subst("copyfrom", nullptr);
    Vok::File::Subst("copyto", nullptr);
}

TEST_F(FolderTest, CopyFileByStreamsReportsAShortRead) {
    // A compressed file whose header promises 10 plain bytes but holds 3.
    const Bytes cut{'C', 'F', 'I', 'L', 0x01, 0x01, 0, 0, 10, 0, 0, 0, 0x03, 0x80, 'a', 'b', 'c'};
    WriteFileBytes(P("cut.bin"), cut);
    const Vok::PString none;
    // The copy reads fewer bytes than the header announced, so it reports failure instead of
    // leaving a short file.
    EXPECT_FALSE(CopyFileByStreams(none, P("cut.bin").c_str(), none, P("copy.bin").c_str()));
    EXPECT_FALSE(Exists(P("copy.bin"))); // the incomplete target is removed
}

// Runs in a child process whose files may not grow past 50000 bytes: exits
// with 0 when the copy reports failure and leaves no target behind.
[[noreturn]] void CopyWithFileSizeLimit(const std::string &from, const std::string &to) {
    // Ignoring SIGXFSZ makes a write past the size limit fail with an error instead of killing the
    // process, so the copy can see the failure.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 50000;
    // 50000 bytes is well below the 200000-byte source, so the write fails part way through.
    setrlimit(RLIMIT_FSIZE, &limit);
    const bool copied = CopyFileByStreams(Vok::PString(), from.c_str(), Vok::PString(), to.c_str());
    // _Exit ends the child without running exit handlers or test teardown; the exit code is 0 only
    // when the copy failed and removed its partial target.
    std::_Exit(!copied && !Exists(to) ? 0 : 1);
}

TEST_F(FolderTest, CopyFileByStreamsReportsAShortWrite) {
    Bytes data(200000, 0x5A);
    WriteFileBytes(P("big.bin"), data);
    // The threadsafe style re-runs the test program for the child rather than continuing from a
    // plain fork of the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CopyWithFileSizeLimit(P("big.bin"), P("limited.bin")), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

TEST(UtilitiesProcess, ExitCodesAndArgumentVector) {
    // When waiting, the program's exit code is returned as is, up to 255. Death by a signal is
    // reported as 128 plus the signal number, here 137.
    EXPECT_EQ(RunProcess("/bin/sh", {"-c", "exit 7"}, true), 7);
    EXPECT_EQ(RunProcess("/bin/sh", {"-c", "exit 255"}, true), 255);
    EXPECT_EQ(RunProcess("/bin/sh", {"-c", "kill -9 $$"}, true), 128 + 9);
    // Arguments reach the program one by one, shell characters untouched.
    const std::string tricky = "a b; $(touch nope) `x` \"q\" 'r' *";
    // After "-c" and the script, "sh" becomes $0 and the two copies of the tricky text become $1
    // and $2. Equal values and $# being 2 prove that each argument arrived whole, with no shell
    // expansion.
    EXPECT_EQ(RunProcess("/bin/sh", {"-c", "test \"$1\" = \"$2\" && test $# = 2", "sh", tricky, tricky}, true), 0);
    EXPECT_EQ(RunProcess("/bin/sh", {"-c", "test \"$1\" = \"$2\"", "sh", tricky, "a"}, true), 1);
    EXPECT_FALSE(Exists("nope"));
    // No shell and no search: a command line is not a program.
    EXPECT_EQ(RunProcess("echo hi; touch nope", {}, true), -1);
    EXPECT_EQ(RunProcess("sh", {"-c", "exit 0"}, true), -1);
    errno = 0;
    EXPECT_EQ(RunProcess("/nonexistent/program", {}, true), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(RunProcess(nullptr, {}, true), -1);
    // "nope" is checked relative to the working folder; its absence shows that no text was ever
    // run as a shell command.
    EXPECT_FALSE(Exists("nope"));
}

TEST(UtilitiesProcess, WithoutWaitingTheProgramRunsOnItsOwn) {
    const std::string dir = MakeTempFolder("proc");
    ASSERT_FALSE(dir.empty());
    const std::string mark = dir + "/mark";
    // Without waiting, 0 comes back at once, whatever the program's own exit code (3 here).
    EXPECT_EQ(RunProcess("/bin/sh", {"-c", "echo done > \"$1\"; exit 3", "sh", mark}, false), 0);
    bool seen = false;
    // Polls for up to 200 times 10 ms. A size above zero is required because the file exists as
    // soon as the shell opens it, before echo writes to it.
    for (int i = 0; i < 200 && !seen; ++i) {
        seen = Exists(mark) && fs::file_size(mark) > 0;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// ---------------------------------------------------------------------------
// Byte sizes and rates
// ---------------------------------------------------------------------------

TEST(UtilitiesTexts, KeysPrintAsThemselvesUntilTheDatabaseExists) {
    // With no lookup installed, a key prints as itself and null prints as "". The formatters then
    // build their text around the raw keys. -1 maps to the unknown key, and a rate text with no
    // placeholder is left as it is.
    EXPECT_STREQ(LookupInterfaceText("$cm_general_bytes"), "$cm_general_bytes");
    EXPECT_STREQ(LookupInterfaceText(nullptr), "");
    EXPECT_EQ(Str(FormatByteSize(1023)), "1023 $cm_general_bytes");
    EXPECT_EQ(Str(FormatByteSize(1536)), "1.50 $cm_general_kilobytes");
    EXPECT_EQ(Str(FormatByteSize(-1)), "$cm_unknown");
    EXPECT_EQ(Str(FormatByteRate(100)), "$cm_general_bps");
}

TEST(UtilitiesTexts, FormatByteSizeTable) {
    // Installed for this test only and removed at the end. EXPECT failures do not abort, so the
    // removal always runs.
    SetInterfaceTextLookup(TestTexts);
    struct Case {
        int64_t bytes;
        const char *text;
    };
    // The value is divided by 1024 only while it is strictly above 1024, for example 1536 / 1024 =
    // 1.50 KB. 1048576 is exactly 1024 KB, so it stays in KB. Anything beyond gigabytes stays in
    // GB: 5 << 40 is 5120 GB. Plain bytes print without decimals.
    const Case cases[] = {
        {-1, "unknown"},
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048576, "1024.00 KB"}, // not above 1024: no next unit
        {1048577, "1.00 MB"},
        {int64_t(5) << 30, "5.00 GB"},
        {int64_t(5) << 40, "5120.00 GB"}, // no unit beyond gigabytes
    };
    for (const Case &c : cases)
        EXPECT_EQ(Str(FormatByteSize(c.bytes)), c.text) << c.bytes;
    SetInterfaceTextLookup(nullptr);
}

TEST(UtilitiesTexts, FormatByteRateTable) {
    SetInterfaceTextLookup(TestTexts);
    struct Case {
        int64_t rate;
        const char *text;
    };
    // Rates always show two decimals, including plain bytes per second. 2048 becomes 2.00 KB/s,
    // and 1048576 stays at 1024.00 KB/s because it is not above 1024 KB. At 3 MB/s only the first
    // $(MEGABYTES) in the text is replaced.
    const Case cases[] = {
        {100, "100.00 B/s"},
        {0, "0.00 B/s"},
        {1023, "1023.00 B/s"},
        {2048, "2.00 KB/s"},
        {1048576, "1024.00 KB/s"},
        {3 * 1048576, "at 3.00 MB/s $(MEGABYTES)"}, // only the first placeholder
    };
    for (const Case &c : cases)
        EXPECT_EQ(Str(FormatByteRate(c.rate)), c.text) << c.rate;
    SetInterfaceTextLookup(nullptr);
}

// ---------------------------------------------------------------------------
// Code page
// ---------------------------------------------------------------------------

TEST(UtilitiesCodePage, Windows1252Table) {
    struct Case {
        uint8_t byte;
        const char *utf8;
    };
    // Assigned bytes map to their code points. The five unassigned bytes map to U+FFFD, which
    // appears here as its three-byte UTF-8 form.
    const Case cases[] = {
        {0x41, "A"},           {0xE9, "\xC3\xA9"},     {0x80, "\xE2\x82\xAC"}, {0x81, "\xEF\xBF\xBD"},
        {0x8D, "\xEF\xBF\xBD"}, {0x8F, "\xEF\xBF\xBD"}, {0x90, "\xEF\xBF\xBD"}, {0x9D, "\xEF\xBF\xBD"},
        {0x9F, "\xC5\xB8"},     {0x99, "\xE2\x84\xA2"}, {0xA0, "\xC2\xA0"},     {0xFF, "\xC3\xBF"},
    };
    for (const Case &c : cases) {
        // A single byte is passed with an explicit length of 1, so no NUL terminator is needed.
        const char in = char(c.byte);
        EXPECT_EQ(AnsiToUtf8(&in, 1), c.utf8) << int(c.byte);
    }
    // Every assigned byte comes back; the five unassigned ones cannot.
    for (int b = 0; b < 256; ++b) {
        const bool unassigned = b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
        EXPECT_EQ(AnsiToUnicode(uint8_t(b)) == 0xFFFD, unassigned) << b;
        if (!unassigned) {
            EXPECT_EQ(UnicodeToAnsi(AnsiToUnicode(uint8_t(b))), b) << b;
        }
    }
    // Code points with no byte come back as '?'. Byte 0x85 decodes to another code point in the
    // round trip above, so the code point 0x85 itself has no byte.
    EXPECT_EQ(UnicodeToAnsi(0xFFFD), '?');
    EXPECT_EQ(UnicodeToAnsi(0x85), '?'); // a C1 control is not in the code page
    EXPECT_EQ(UnicodeToAnsi(0x65E5), '?');
}

TEST(UtilitiesCodePage, InPlaceConversions) {
    char buffer[16] = "caf\xE9 \x80";
    // On success the call returns 0 and the text is replaced in place. Converting back restores
    // the original bytes exactly.
    EXPECT_EQ(ConvertAnsiToUtf8InPlace(buffer, 16), 0);
    EXPECT_STREQ(buffer, "caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(ConvertUtf8ToAnsiInPlace(buffer, 16), 0);
    EXPECT_STREQ(buffer, "caf\xE9 \x80");

    // Too small: the needed size comes back and the buffer stays.
    char small[6] = "caf\xE9";
    // The UTF-8 form needs 6 bytes: "caf" takes 3, the accented letter takes 2 and the NUL takes
    // 1. With room for 5 that size is returned and the buffer is left unchanged; with 6 the
    // conversion succeeds.
    EXPECT_EQ(ConvertAnsiToUtf8InPlace(small, 5), 6);
    EXPECT_STREQ(small, "caf\xE9");
    EXPECT_EQ(ConvertAnsiToUtf8InPlace(small, 6), 0);
    EXPECT_STREQ(small, "caf\xC3\xA9");
    // No NUL within the size: never read past it, nothing changed.
    char full[3] = {'a', char(0xE9), 'b'};
    // Without a NUL inside the 3 bytes, the needed size 1 + 2 + 1 + 1 = 5 is returned, counting a
    // NUL that must be added, and nothing is written. A null buffer or a size of 0 gives -1.
    EXPECT_EQ(ConvertAnsiToUtf8InPlace(full, 3), 5);
    EXPECT_EQ(full[1], char(0xE9));
    EXPECT_EQ(ConvertAnsiToUtf8InPlace(nullptr, 3), -1);
    EXPECT_EQ(ConvertAnsiToUtf8InPlace(full, 0), -1);

    // Characters beyond the code page and broken sequences become '?'.
    char text[32] = "\xE6\x97\xA5 \xF0\x9F\x98\x80 \xC3 x";
    // Each character outside the code page, and each broken sequence, becomes a single '?'. The
    // truncated lead byte before " x" turns into one '?', and the space after it is kept.
    EXPECT_EQ(ConvertUtf8ToAnsiInPlace(text, 32), 0);
    EXPECT_STREQ(text, "? ? ? x");
}

TEST(UtilitiesCodePage, Utf8Primitives) {
    struct Enc {
        uint32_t cp;
        const char *bytes;
    };
    for (const Enc &e : {Enc{0x41, "A"}, Enc{0xE9, "\xC3\xA9"}, Enc{0x7FF, "\xDF\xBF"}, Enc{0x20AC, "\xE2\x82\xAC"},
                         Enc{0x1F600, "\xF0\x9F\x98\x80"}, Enc{0x1FFFFF, "\xF7\xBF\xBF\xBF"}, Enc{0x200000, "?"}}) {
        // Four bytes is the most EncodeUtf8 writes; no NUL is added, so the returned count
        // delimits the result.
        char out[4];
        // Code points up to 0x1FFFFF get the four-byte form even beyond the Unicode range;
        // 0x200000 and above become a single '?'.
        const int n = EncodeUtf8(e.cp, out);
        EXPECT_EQ(std::string(out, size_t(n)), e.bytes) << e.cp;
    }

    struct Legal {
        const char *bytes;
        bool legal;
    };
    // Overlong forms, encoded surrogates, values above 0x10FFFF, lead bytes from F5 up, a lone
    // continuation byte and a bad continuation byte are all rejected.
    for (const Legal &l : {Legal{"A", true}, Legal{"\xC3\xA9", true}, Legal{"\xE2\x82\xAC", true},
                           Legal{"\xF0\x9F\x98\x80", true}, Legal{"\xF4\x8F\xBF\xBF", true},
                           Legal{"\xC0\x80", false}, Legal{"\xC1\xBF", false}, Legal{"\xE0\x80\x80", false},
                           Legal{"\xED\xA0\x80", false}, Legal{"\xF0\x80\x80\x80", false},
                           Legal{"\xF4\x90\x80\x80", false}, Legal{"\xF5\x80\x80\x80", false}, Legal{"\x80", false},
                           Legal{"\xC3\x28", false}})
        EXPECT_EQ(IsLegalUtf8(l.bytes, int(std::strlen(l.bytes))), l.legal) << l.bytes;
    // The given length must equal the sequence length the lead byte announces.
    EXPECT_FALSE(IsLegalUtf8("\xC3\xA9", 1)); // length and lead byte disagree
    EXPECT_FALSE(IsLegalUtf8(nullptr, 1));

    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC0\x80z\xE2\x82";
    const char *p = text.data();
    const char *end = p + text.size();
    std::vector<uint32_t> cps;
    // DecodeUtf8 moves p past what it consumed. An overlong pair and a sequence cut off at the end
    // each give one U+FFFD per byte, which is why the cut three-byte sequence at the end yields
    // two.
    while (p < end)
        cps.push_back(DecodeUtf8(p, end));
    EXPECT_EQ(cps, (std::vector<uint32_t>{'a', 0xE9, 0x20AC, 0x1F600, 0xFFFD, 0xFFFD, 'z', 0xFFFD, 0xFFFD}));
    EXPECT_EQ(p, end);
    // At the end, 0 is returned and p does not move.
    EXPECT_EQ(DecodeUtf8(p, end), 0u); // at the end: nothing, no move
    EXPECT_EQ(p, end);

    const std::string four = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // Counts characters rather than bytes. A sequence whose tail lies past the end still counts
    // once, and an empty range counts 0.
    EXPECT_EQ(CountUtf8Chars(four.data(), four.data() + four.size()), 4);
    EXPECT_EQ(CountUtf8Chars(four.data(), four.data() + 4), 3); // a sequence cut by the end counts once
    EXPECT_EQ(CountUtf8Chars(four.data(), four.data()), 0);
    // The length is read from the lead byte; a continuation byte is given a length of 1.
    EXPECT_EQ(Utf8SequenceLength(0xF0), 4);
    EXPECT_EQ(Utf8SequenceLength(0x80), 1);
}
