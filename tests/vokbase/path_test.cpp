/*
 * Pins the behavior of the fixed-capacity path text class Vok::File::Path with GoogleTest, mostly
 * through tables of inputs and expected results. Each test builds a Path, applies one operation,
 * and checks the resulting text, the return value and the truncation flag. Guarded places sentinel
 * bytes right after a Path so that tests at the 259-character limit can detect writes beyond the
 * buffer. The wildcard tests share CheckWild, which calls MatchWildcard both with and without its
 * folder-end out-parameter. Later sections check that JoinConfined refuses escaping names, and
 * that every lengthening operation cuts at kMaxLength and reports the cut.
 */
#include "vokbase/File.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

using Path = Vok::File::Path;

namespace {

// Turns a null pointer into "(null)" so trace labels can be built with std::string concatenation
// even for rows whose optional field is null; adding a null char pointer to a std::string is
// undefined behavior.
const char *Str(const char *s) { return s ? s : "(null)"; }

// A path followed by guard bytes: nothing may ever be written past it.
struct Guarded {
    // Declared first so the guard array follows the path's storage inside the struct.
    Path path;
    unsigned char guard[32];
    // Every guard byte starts as 0xA5; the Path member starts empty through its own default
    // constructor.
    Guarded() { std::memset(guard, 0xA5, sizeof guard); }
    // Returns true only if all 32 bytes still hold 0xA5, so an overrun that reached them shows up
    // as false.
    bool GuardIntact() const {
        for (unsigned char b : guard)
            if (b != 0xA5)
                return false;
        return true;
    }
};

// Builds texts of an exact length, for example Repeat('x', 3) is "xxx"; used to sit just below, at
// or above the 259-character limit.
std::string Repeat(char c, size_t n) { return std::string(n, c); }

} // namespace

// ---------------------------------------------------------------------------
// Construction, assignment and text access
// ---------------------------------------------------------------------------

TEST(Path, ConstructAndAssign) {
    // Default and null construction both read back as an empty string, never as a null pointer.
    Path empty;
    EXPECT_STREQ(empty.Text(), "");
    Path fromNull(nullptr);
    // EXPECT_STREQ accepts the Path directly, so Path converts implicitly to its const char* text.
    EXPECT_STREQ(fromNull, "");
    Path p("a/b.txt");
    EXPECT_STREQ(p, "a/b.txt");
    // Length counts the bytes without the terminator: "a/b.txt" is 7.
    EXPECT_EQ(p.Length(), 7u);
    EXPECT_FALSE(p.Truncated());
    p = "x";
    EXPECT_STREQ(p, "x");
    // Assigning a null text empties the path, just as constructing from null does.
    p = static_cast<const char *>(nullptr);
    EXPECT_STREQ(p, "");
    // Assigning a text that lies in the path itself.
    p = "abc/def";
    // The source points at "def" inside p's own buffer, so source and destination overlap; the
    // expected "def" shows the overlapping text is read correctly.
    p = p.Text() + 4;
    EXPECT_STREQ(p, "def");
    // Copy construction carries the text over.
    Path q(p);
    EXPECT_STREQ(q, "def");
}

TEST(Path, LastCharAndLength) {
    // LastChar reports 0 for an empty text and otherwise the final byte, which may be a separator.
    EXPECT_EQ(Path("").LastChar(), 0);
    EXPECT_EQ(Path("ab").LastChar(), 'b');
    EXPECT_EQ(Path("a/").LastChar(), '/');
    EXPECT_EQ(Path("").Length(), 0u);
    EXPECT_EQ(Path("abc").Length(), 3u);
}

TEST(Path, Add) {
    Path p("a");
    // Add appends raw text without inserting or unifying separators, so both '/' and '\\' survive
    // as given.
    EXPECT_TRUE(p.Add("/b\\c"));
    EXPECT_STREQ(p, "a/b\\c");
    // Null and empty arguments both count as success and leave the text unchanged.
    EXPECT_TRUE(p.Add(nullptr));
    EXPECT_STREQ(p, "a/b\\c");
    EXPECT_TRUE(p.Add(""));
    EXPECT_STREQ(p, "a/b\\c");
    // Appending the path's own text.
    Path self("ab");
    // The argument is the path's own buffer, which is being extended; the expected "abab" shows
    // the original two bytes are appended whole.
    EXPECT_TRUE(self.Add(self.Text()));
    EXPECT_STREQ(self, "abab");
}

// ---------------------------------------------------------------------------
// AddPath, AddSlash, Join
// ---------------------------------------------------------------------------

struct AddPathCase {
    // The text the Path starts from; never null in these tables.
    const char *path;
    // The name to append; may be null.
    const char *name;
    const char *expected;
};

// AddPath puts exactly one separator between path and name. A trailing '/' or '\\' on the path is
// reused, and a path ending in ':' still gets a '/' ("data:" + "x" gives "data:/x"). Leading
// separators of the name are dropped when the path is non-empty ("a/" + "//x" gives "a/x"), but an
// empty path takes the name unchanged ("" + "//x" gives "//x"). An empty name still adds the
// separator ("a" gives "a/"), while a null name changes nothing.
TEST(Path, AddPath) {
    const AddPathCase cases[] = {
        {"", "/x", "/x"},        // empty path: the leading separator stays
        {"a", "/x", "a/x"},      {"a/", "x", "a/x"},       {"a/", "//x", "a/x"},
        {"a\\", "\\x", "a\\x"},  {"a", "x", "a/x"},        {"a", "", "a/"},
        {"a/", "", "a/"},        {"", "", ""},             {"a", nullptr, "a"},
        {"", nullptr, ""},       {"data:", "x", "data:/x"}, {"", "//x", "//x"},
        {"a", "b/c", "a/b/c"},   {"/", "x", "/x"},
    };
    for (const auto &c : cases) {
        // Only name can be null in this table, so only it goes through Str.
        SCOPED_TRACE(std::string(c.path) + " + " + Str(c.name));
        Path p(c.path);
        EXPECT_TRUE(p.AddPath(c.name));
        EXPECT_STREQ(p, c.expected);
        // None of these results come near the limit, so the flag must stay clear.
        EXPECT_FALSE(p.Truncated());
    }
}

struct AddPathLengthCase {
    const char *path;
    const char *name;
    // Upper bound on the bytes of name consumed, counted from the name's start and including any
    // separators that get skipped.
    size_t length;
    const char *expected;
};

// Trace "a" + "//bcd" with length 3: the two slashes use 2 of the 3 bytes, so only "b" follows the
// single inserted separator, giving "a/b". With "///bcd" and length 2, both counted bytes are
// slashes and only "a/" remains. A length larger than the name stops at its terminator: "bc" with
// 10 gives "a/bc".
TEST(Path, AddPathWithLength) {
    const AddPathLengthCase cases[] = {
        {"a", "bcd", 2, "a/bc"},
        {"a", "bc", 10, "a/bc"},   // stops at the name's end
        {"a", "//bcd", 3, "a/b"},  // skipped separators count against the length
        {"a", "///bcd", 2, "a/"},  // the skip never runs past the length
        {"a", "bcd", 0, "a/"},
        {"", "//bcd", 3, "//b"},   // empty path: nothing skipped
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " + " + c.name + " / " + std::to_string(c.length));
        Path p(c.path);
        EXPECT_TRUE(p.AddPath(c.name, c.length));
        EXPECT_STREQ(p, c.expected);
    }
}

// AddSlash follows AddPath's separator rule with no name: "a" becomes "a/", a path already ending
// in '/' or '\\' is unchanged, "data:" gains '/', and an empty path gets no root slash invented.
// The table reuses AddPathCase with name always null.
TEST(Path, AddSlash) {
    const AddPathCase cases[] = {
        {"", nullptr, ""},          {"a", nullptr, "a/"},   {"a/", nullptr, "a/"},
        {"a\\", nullptr, "a\\"},    {"data:", nullptr, "data:/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Path p(c.path);
        EXPECT_TRUE(p.AddSlash());
        EXPECT_STREQ(p, c.expected);
    }
}

struct JoinCase {
    const char *base;
    const char *name;
    const char *expected;
};

// Join keeps base up to and including its last separator and appends name, dropping at most one
// leading separator of name ("a/b/" + "//d" gives "a/b//d"). A bare word base with no separator,
// no ':' and no leading '.' is treated as a prefix name and gets ":/" ("data" + "x.txt" gives
// "data:/x.txt"). A base holding ':' or starting with '.' is kept whole and joined with '/'. A
// null base acts as empty, and a null name leaves just the base's folder with its separator.
TEST(Path, Join) {
    const JoinCase cases[] = {
        {"a/b/c.txt", "d.txt", "a/b/d.txt"}, // cut after the last separator
        {"a/b/", "/d", "a/b/d"},             // one leading separator skipped
        {"a/b/", "//d", "a/b//d"},           // only one
        {"a\\b", "c", "a\\c"},
        {"data", "x.txt", "data:/x.txt"}, // a bare word names a substitution
        {"data", "/x.txt", "data:/x.txt"},
        {".hidden", "x", ".hidden/x"},    // starts with "."
        {"data:file", "x", "data:file/x"}, // holds ":"
        {"data:", "x", "data:/x"},
        {"/", "x", "/x"},
        {"", "x", "x"},      // empty base: name alone
        {nullptr, "/x", "/x"},
        {"data", nullptr, "data:/"},
        {"", nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(Str(c.base)) + " + " + Str(c.name));
        // Starting from a non-empty text shows that Join replaces out rather than appending to it.
        Path out("old contents");
        EXPECT_TRUE(Path::Join(c.base, out, c.name));
        EXPECT_STREQ(out, c.expected);
        EXPECT_FALSE(out.Truncated());
    }
}

// ---------------------------------------------------------------------------
// Cutting
// ---------------------------------------------------------------------------

struct EditCase {
    const char *in;
    // Null in GetExt's rows, meaning no extension is expected.
    const char *expected;
};

// DelSlash removes one trailing separator of either kind and no more: "a//" becomes "a/", and "/"
// becomes "".
TEST(Path, DelSlash) {
    const EditCase cases[] = {
        {"a/", "a"}, {"a//", "a/"}, {"a\\", "a"}, {"a", "a"}, {"", ""}, {"/", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        Path p(c.in);
        p.DelSlash();
        EXPECT_STREQ(p, c.expected);
    }
}

struct DelNameCase {
    const char *in;
    // Result of DelName(false): the cut keeps the separator.
    const char *keepSeparator;
    // Result of DelName(true): the separator goes too, except a ':', which stays either way.
    const char *dropSeparator;
};

// DelName cuts the file name after the last '/', '\\' or ':'. A name with no separator leaves "".
// For "a/b/" the name is already empty, so only the separator-dropping call changes it.
TEST(Path, DelName) {
    const DelNameCase cases[] = {
        {"a/b/c.txt", "a/b/", "a/b"},
        {"c.txt", "", ""},
        {"a\\b\\c", "a\\b\\", "a\\b"},
        {"data:x", "data:", "data:"},     // a ":" is kept
        {"data:a/b", "data:a/", "data:a"},
        {"/x", "/", ""},
        {"a/b/", "a/b/", "a/b"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        Path p(c.in);
        p.DelName(false);
        EXPECT_STREQ(p, c.keepSeparator);
        Path q(c.in);
        q.DelName(true);
        EXPECT_STREQ(q, c.dropSeparator);
        Path d(c.in);
        // The default argument behaves like false.
        d.DelName();
        EXPECT_STREQ(d, c.keepSeparator);
    }
}

// DelPath keeps only what follows the last '/', '\\' or ':'; a trailing separator leaves "", and a
// text without any of them is kept whole.
TEST(Path, DelPath) {
    const EditCase cases[] = {
        {"a/b/c.txt", "c.txt"}, {"a\\b\\c.txt", "c.txt"}, {"data:c.txt", "c.txt"},
        {"data:x/c.txt", "c.txt"}, {"c.txt", "c.txt"}, {"a/", ""}, {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        Path p(c.in);
        p.DelPath();
        EXPECT_STREQ(p, c.expected);
    }
}

// PrevDir removes the folder component right before the file name along with one separator:
// "r/a/b/c" becomes "r/a/c". A leading root "/" or drive "C:/" is never taken as that folder.
// After a "data:" prefix the folder and its slash go, leaving "data:c". In "a//c" the empty
// component between the slashes is the one removed.
TEST(Path, PrevDir) {
    const EditCase cases[] = {
        {"a/b/c.txt", "a/c.txt"},
        {"a/b/", "a/"},
        {"a\\b\\c.txt", "a\\c.txt"},
        {"r/a/b/c", "r/a/c"},
        {"a/c.txt", "c.txt"},
        {"a/", ""},
        {"c.txt", "c.txt"},   // no separator: unchanged
        {"/c.txt", "/c.txt"}, // the root is not a folder to remove
        {"C:/c.txt", "C:/c.txt"},
        {"C:/a/c.txt", "C:/c.txt"},
        {"data:x/c", "data:c"}, // the prefix stays
        {"a//c", "a/c"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        Path p(c.in);
        p.PrevDir();
        EXPECT_STREQ(p, c.expected);
    }
}

struct DelCase {
    // Start offset into "abcdef".
    size_t pos;
    // Number of bytes to remove starting at pos.
    size_t count;
    const char *expected;
};

// Del clamps both arguments to the text. A pos at or past the end (6, 10, SIZE_MAX) changes
// nothing, and a count running past the end cuts to the end. The pos + count sum can overflow
// size_t, as with 4 and SIZE_MAX, and must still yield "abcd".
TEST(Path, Del) {
    const DelCase cases[] = {
        {2, 2, "abef"},   {0, 0, "abcdef"}, {3, 0, "abcdef"}, {6, 1, "abcdef"},
        {10, 1, "abcdef"}, {4, 100, "abcd"}, {4, SIZE_MAX, "abcd"}, {0, 6, ""},
        {5, 1, "abcde"},  {0, 1, "bcdef"},  {SIZE_MAX, SIZE_MAX, "abcdef"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.count));
        Path p("abcdef");
        p.Del(c.pos, c.count);
        EXPECT_STREQ(p, c.expected);
    }
}

// ---------------------------------------------------------------------------
// Extensions and file names
// ---------------------------------------------------------------------------

struct SetExtCase {
    const char *in;
    const char *ext;
    const char *expected;
};

// SetExt replaces what follows the last '.' of the file name, where the file name starts after the
// last '/', '\\' or ':', so a '.' in a folder or prefix is ignored. A leading '.' in the argument
// is optional, and null removes the extension together with its dot ("a.txt" becomes "a"). Only
// the final extension changes: "a.tar.gz" with "zip" gives "a.tar.zip", and an empty path gains
// ".txt".
TEST(Path, SetExt) {
    const SetExtCase cases[] = {
        {"a.b", ".txt", "a.txt"},
        {"a.b", "txt", "a.txt"},        // with and without "." alike
        {"a.b/c", nullptr, "a.b/c"},    // the "." is in a folder name
        {"a.b/c", "txt", "a.b/c.txt"},
        {"a.tar.gz", "zip", "a.tar.zip"},
        {"a", nullptr, "a"},
        {"a.txt", nullptr, "a"},
        {"dir\\a.b", "c", "dir\\a.c"},
        {"my.sub:file", "txt", "my.sub:file.txt"}, // a "." in a prefix does not count
        {"", "txt", ".txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.in) + " ext " + Str(c.ext));
        Path p(c.in);
        EXPECT_TRUE(p.SetExt(c.ext));
        EXPECT_STREQ(p, c.expected);
    }
}

struct IsExtCase {
    const char *in;
    const char *ext;
    bool expected;
};

// IsExt compares ASCII letters case-insensitively against the text after the file name's last '.',
// and ext's leading '.' is optional. So "tar.gz" fails against "a.tar.gz" because the comparison
// starts after the final dot. "a." has an empty extension and matches "" and ".", while "a" has no
// dot and fails "". In these rows a null ext is true only for the empty path.
TEST(Path, IsExt) {
    const IsExtCase cases[] = {
        {"A.TXT", "txt", true},  {"a.txt", ".TXT", true}, {"a.txt", "tx", false},
        {"a.txt", "txt2", false}, {"a", "", false},       {"a.", "", true},
        {"a.", ".", true},        {"a.b/c", "b", false},  {"dir/a.tar.gz", "gz", true},
        {"dir/a.tar.gz", "tar.gz", false},
        {"", nullptr, true},      {"a", nullptr, false},  {"a.txt", nullptr, false},
        {"a.\xC3\x84", "\xC3\xA4", false}, // ASCII-only case mapping
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.in) + " ext " + Str(c.ext));
        EXPECT_EQ(Path(c.in).IsExt(c.ext), c.expected);
    }
}

// GetExt returns the text after the file name's last '.', or null when the file name has no '.'.
// So "a." yields an empty non-null string, telling a trailing dot apart from no dot. A ':' bounds
// the file name like a separator: "data:a.b" gives "b".
TEST(Path, GetExt) {
    const EditCase cases[] = {
        {"a.b/c", nullptr}, {"a.txt", "txt"}, {"a.", ""}, {"dir/a.tar.gz", "gz"},
        {"c", nullptr},     {"", nullptr},    {"a\\b.x\\c", nullptr}, {"data:a.b", "b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        Path p(c.in);
        const char *ext = p.GetExt();
        if (!c.expected) {
            EXPECT_EQ(ext, nullptr);
        } else {
            ASSERT_NE(ext, nullptr);
            EXPECT_STREQ(ext, c.expected);
            // The range checks show the result points into p's own buffer, so any later edit of p
            // changes what it points at.
            EXPECT_GE(ext, p.Text()); // points into the path
            EXPECT_LE(ext, p.Text() + p.Length());
        }
    }
}

// GetFileName returns the text after the last '/', '\\' or ':', the whole text if there is none,
// and "" after a trailing separator.
TEST(Path, GetFileName) {
    const EditCase cases[] = {
        {"a/b/c.txt", "c.txt"}, {"a\\c", "c"}, {"data:x", "x"}, {"c", "c"}, {"a/", ""}, {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        Path p(c.in);
        EXPECT_STREQ(p.GetFileName(), c.expected);
    }
    Path p("a/b");
    // The result is a pointer into the buffer, not a copy: for "a/b" it is Text() + 2.
    EXPECT_EQ(p.GetFileName(), p.Text() + 2);
}

// DelBaseName removes the file name up to but not including its last '.', keeping the folder and
// the extension: "name.a.b" becomes ".b". A name without a dot is removed entirely ("dir/name"
// becomes "dir/"), and a name that already starts at its dot is unchanged.
TEST(Path, DelBaseName) {
    const EditCase cases[] = {
        {"dir/name.ext", "dir/.ext"}, {"dir/name", "dir/"}, {"name.a.b", ".b"},
        {"dir/.ext", "dir/.ext"},     {"a.b/c", "a.b/"},   {"", ""},
        {"data:x.y", "data:.y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        Path p(c.in);
        p.DelBaseName();
        EXPECT_STREQ(p, c.expected);
    }
}

// ---------------------------------------------------------------------------
// Components
// ---------------------------------------------------------------------------

TEST(Path, ExtractFirstPath) {
    struct Case {
        const char *in;
        // Each pair is the component returned by one call and the text left in p afterwards.
        std::vector<std::pair<const char *, const char *>> steps; // first, rest
    };
    // ExtractFirstPath returns the leading component and removes it along with one separator after
    // it. A "data:" prefix, a "C:" drive and leading separators are skipped before the component.
    // Trace "/x//y": the leading slash is skipped and "x" returned, one slash removed leaves "/y",
    // and the next call skips that slash to return "y". An empty text, or "//", gives an empty
    // component and an empty rest.
    const Case cases[] = {
        {"a/b/c", {{"a", "b/c"}, {"b", "c"}, {"c", ""}}},
        {"data:/a/b", {{"a", "b"}, {"b", ""}}},
        {"data:a", {{"a", ""}}},
        {"C:\\x\\y", {{"x", "y"}, {"y", ""}}},
        {"/x//y", {{"x", "/y"}, {"y", ""}}},
        {"a/", {{"a", ""}}},
        {"", {{"", ""}}},
        {"//", {{"", ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        Path p(c.in);
        // Each step calls again on the shortened p, so the steps depend on running in this order.
        for (const auto &[first, rest] : c.steps) {
            Path got = p.ExtractFirstPath();
            EXPECT_STREQ(got, first);
            EXPECT_STREQ(p, rest);
        }
    }
}

// Normalize turns '\\' into '/', merges runs of separators, drops "." components, and cancels ".."
// against a preceding real component. A ".." with nothing left to cancel stays, including after a
// root ("/../x"). Prefixes and drives are kept, so "C:a/../b" becomes "C:b". A trailing separator
// survives only if something remains before it, and "//" reduces to "/".
TEST(Path, Normalize) {
    // Trace "a/b/../../..": the first two ".." cancel b and a, and the third has nothing to
    // cancel, leaving "..". Names that only contain dots, such as "..." or "..a", are ordinary
    // components.
    const EditCase cases[] = {
        {"a/./b/../c", "a/c"},
        {"../x", "../x"},
        {"a/../../x", "../x"},
        {"../../x", "../../x"},
        {"a\\b\\..\\c", "a/c"},
        {"/a/../b", "/b"},
        {"/../x", "/../x"},
        {"\\\\a\\b", "/a/b"},
        {"C:\\a\\..\\b", "C:/b"},
        {"C:a/../b", "C:b"},
        {"data:x/./y", "data:x/y"},
        {"data:/x/../y", "data:/y"},
        {"a//b///c", "a/b/c"},
        {"a/b/", "a/b/"},
        {"a/b\\\\", "a/b/"},
        {"a/..", ""},
        {"a/../", ""},
        {"./", ""},
        {".", ""},
        {"", ""},
        {"//", "/"},
        {"a/b/../../..", ".."},
        {"..\\..\\", "../../"},
        {"./a", "a"},
        {"...", "..."},
        {"..a/../b", "b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        Path p(c.in);
        p.Normalize();
        EXPECT_STREQ(p, c.expected);
        EXPECT_FALSE(p.Truncated());
    }
}

// The loop adds "a/" while two more bytes fit, and the final "b" fills the last byte, so with the
// 259 limit there are 129 "a/" pairs plus "b".
TEST(Path, NormalizeLongestInput) {
    // Many short components at the buffer's limit: the result is never longer.
    std::string in;
    while (in.size() + 2 <= Path::kMaxLength)
        in += "a/";
    in += "b";
    // The assertion ties the built length to kMaxLength, so this input sits exactly at capacity.
    ASSERT_EQ(in.size(), Path::kMaxLength);
    Guarded g;
    g.path = in.c_str();
    g.path.Normalize();
    // The input is already normal, so Normalize must return it unchanged and, per the guard, stay
    // inside the buffer while working.
    EXPECT_STREQ(g.path, in.c_str());
    EXPECT_TRUE(g.GuardIntact());
}

// Each call converts every separator of one kind, trailing ones included.
TEST(Path, ReplaceSlashes) {
    Path p("a/b\\c/");
    p.ReplaceForwardSlashes();
    EXPECT_STREQ(p, "a\\b\\c\\");
    p.ReplaceBackSlashes();
    EXPECT_STREQ(p, "a/b/c/");
}

// SetNext copies the entry at the pointer into the path and returns the address just past that
// entry's terminator. Trace the literal: "one" ends at index 3, so next is 4; "two/x" ends at 9,
// so next is 10. Index 10 holds an empty entry, the list's end marker, which yields "" and returns
// 11; the literal's implicit terminator keeps index 11 readable. A null pointer returns null and
// empties the path.
TEST(Path, SetNext) {
    static const char list[] = "one\0two/x\0\0";
    Path p("old");
    const char *next = p.SetNext(list);
    EXPECT_STREQ(p, "one");
    EXPECT_EQ(next, list + 4);
    next = p.SetNext(next);
    EXPECT_STREQ(p, "two/x");
    EXPECT_EQ(next, list + 10);
    next = p.SetNext(next); // the list's end marker
    EXPECT_STREQ(p, "");
    EXPECT_EQ(next, list + 11);
    EXPECT_EQ(p.SetNext(nullptr), nullptr);
    EXPECT_STREQ(p, "");
}

// ---------------------------------------------------------------------------
// MakeRelativeTo
// ---------------------------------------------------------------------------

struct RelativeCase {
    const char *path;
    const char *folder;
    bool ok;
    // Compared for every row, so a refused call must leave the path as it was.
    const char *expected; // the path afterwards
};

// MakeRelativeTo strips folder from the front of the path and returns true. The comparison is
// ASCII case-insensitive with '/' and '\\' treated as equal, and the match must end at a component
// boundary with something after it. Every separator after the match is removed ("/root//a" becomes
// "a"). A trailing separator on folder is optional, and a "data:" folder also takes the slash
// after the prefix ("data:/x" becomes "x"). The call is refused for the folder itself, a partial
// component ("/rootx"), a different folder, or an empty or null folder. A relative path against
// "/" is refused too.
TEST(Path, MakeRelativeTo) {
    const RelativeCase cases[] = {
        {"C:/Root/lib/x.txt", "c:\\root", true, "lib/x.txt"},
        {"C:/Root/lib/x.txt", "C:/Root/", true, "lib/x.txt"},
        {"ROOT\\Lib\\X", "root/lib", true, "X"}, // the path keeps its own bytes
        {"/root/lib/", "/root/", true, "lib/"},
        {"/root//a", "/root", true, "a"},
        {"/a/b", "/", true, "a/b"},
        {"data:x/y", "data:", true, "x/y"},
        {"data:/x", "data:", true, "x"},
        {"/root", "/root", false, "/root"},   // the folder itself
        {"/root/", "/root", false, "/root/"},
        {"/rootx/a", "/root", false, "/rootx/a"}, // not at a component boundary
        {"/ro", "/root", false, "/ro"},
        {"/other/a", "/root", false, "/other/a"},
        {"a/b", "", false, "a/b"},
        {"a/b", nullptr, false, "a/b"},
        {"a/b", "/", false, "a/b"},
        {"/\xC3\x84/x", "/\xC3\xA4", false, "/\xC3\x84/x"}, // ASCII-only case
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " to " + Str(c.folder));
        Path p(c.path);
        EXPECT_EQ(p.MakeRelativeTo(c.folder), c.ok);
        EXPECT_STREQ(p, c.expected);
    }
}

// ---------------------------------------------------------------------------
// Wildcard matching
// ---------------------------------------------------------------------------

struct WildCase {
    const char *name;
    // One or more alternatives separated by ';'.
    const char *patterns;
    bool expected;
    int folderEnd; // offset of *folderEnd in name, -1 for null
};

// Runs every row twice, with and without the out-parameter, so both forms must agree on the
// result.
void CheckWild(const WildCase *cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const WildCase &c = cases[i];
        SCOPED_TRACE(std::string("name '") + c.name + "' patterns '" + c.patterns + "'");
        const char *folderEnd = "sentinel"; // must be reset to null first
        EXPECT_EQ(Path::MatchWildcard(c.name, c.patterns, &folderEnd), c.expected);
        if (c.folderEnd < 0) {
            EXPECT_EQ(folderEnd, nullptr);
        } else {
            // On success or failure alike, folderEnd is compared as a pointer into c.name, not as
            // text.
            EXPECT_EQ(folderEnd, c.name + c.folderEnd);
        }
        // Without the out-parameter the answer is the same.
        EXPECT_EQ(Path::MatchWildcard(c.name, c.patterns), c.expected);
    }
}

// Shows the basics together: ASCII case-insensitive letters, '*' that does not cross a separator,
// '/' matching '\\', and ';' between alternatives.
TEST(PathWildcard, DocumentedExamples) {
    const WildCase cases[] = {
        {"A.TXT", "*.txt", true, -1},
        {"dir/a.txt", "*.txt", false, -1},
        {"dir\\a.txt", "dir/*.txt", true, -1},
        {"x.ini", "*.txt;*.ini", true, -1},
    };
    CheckWild(cases, std::size(cases));
}

// A single leading "./" or ".\\" is ignored on either side. A second one, or "../", remains
// literal and makes the match fail. A '.' not followed by a separator is an ordinary character.
TEST(PathWildcard, Rule1LeadingDotSlash) {
    const WildCase cases[] = {
        {"./a.txt", "*.txt", true, -1},
        {"a.txt", "./*.txt", true, -1},
        {".\\a.txt", ".\\*.txt", true, -1},
        {"./dir/a.txt", "dir/*.txt", true, -1},
        {"dir/a.txt", "./dir/*.txt", true, -1},
        {"././a.txt", "*.txt", false, -1}, // only one is ignored
        {"../a.txt", "*.txt", false, -1},
        {".a", ".a", true, -1},           // "." without separator is a character
    };
    CheckWild(cases, std::size(cases));
}

// Letters compare ASCII case-insensitively, '/' and '\\' are interchangeable, and every other byte
// must match exactly.
TEST(PathWildcard, Rule2CaseAndSeparators) {
    const WildCase cases[] = {
        {"a.txt", "*.TXT", true, -1},
        {"DIR/A.Txt", "dir/*.txt", true, -1},
        {"dir/a.txt", "dir\\*.txt", true, -1},
        {"dir\\a.txt", "DIR\\A.TXT", true, -1},
        {"abc", "abd", false, -1},
        {"\xC3\x84.txt", "\xC3\xA4.txt", false, -1}, // UTF-8 bytes are not case-mapped
        {"\xC3\x84.txt", "\xC3\x84.TXT", true, -1},
    };
    CheckWild(cases, std::size(cases));
}

TEST(PathWildcard, Rule3QuestionMark) {
    const WildCase cases[] = {
        {"abc", "a?c", true, -1},
        {"ac", "a?c", false, -1},      // "?" takes one character
        {"a", "a?", false, -1},        // nothing left for "?"
        {"abc", "???", true, -1},
        {"abcd", "???", false, -1},
        {"a/c", "a?/c", true, -1},     // at a separator "?" matches nothing
        {"a\\c", "a??\\c", true, -1},
        {"ab/x", "a??", false, 2},     // "?" skips the separator, the pattern ends there
        {"a/b", "a?b", false, -1},     // "?" never takes the separator itself
    };
    CheckWild(cases, std::size(cases));
}

// '*' takes any run of non-separator characters and backtracks when a later part fails. For
// "a.b.txt" with "*.txt", stopping at the first '.' leaves ".b.txt" against ".txt", which fails,
// so the star extends. When a star reaches a separator the alternative fails, and folderEnd marks
// that separator, as with "dir/a.txt" and "*", offset 3.
TEST(PathWildcard, Rule4Star) {
    const WildCase cases[] = {
        {"abc.txt", "*.txt", true, -1},
        {"a.b.txt", "*.txt", true, -1},   // backtracks past the first "."
        {"aab", "*ab", true, -1},
        {"abab", "*ab", true, -1},
        {"ab", "*b*", true, -1},
        {"axb", "*a*b", true, -1},
        {"x.tar.gz", "*.gz", true, -1},
        {"x.gz.tar", "*.gz", false, -1},
        {"abc", "a*c", true, -1},
        {"ac", "a*c", true, -1},
        {"abcbd", "a*c*d", true, -1},
        {"abcbd", "a*c*e", false, -1},
        {"abc", "**", true, -1},
        {"abc", "a**c", true, -1},
        {"ab.txt", "*?.txt", true, -1},
        {".txt", "*?.txt", false, -1},
        {"a/b.txt", "*b.txt", false, -1},  // never crosses a separator
        {"dir/a.txt", "*", false, 3},      // stops at the separator
        {"dir/a.txt", "d*", false, 3},
        {"ab/x", "*b", false, 2},          // the backtrack cannot take the separator
        {"mississippi", "*ss*ppi", true, -1},
        {"mississippi", "m*iss*i", true, -1},
        {"mississippi", "m*x*i", false, -1},
    };
    CheckWild(cases, std::size(cases));
}

TEST(PathWildcard, Rule5FolderPart) {
    const WildCase cases[] = {
        {"dir/a.txt", "dir/*.txt", true, -1},
        {"dir/sub/a.txt", "dir/*.txt", false, -1},
        {"dir/sub/a.txt", "dir/*/*.txt", true, -1},
        {"dir/sub/a.txt", "*/sub/*.txt", true, -1},
        {"dirx/a.txt", "dir*/*.txt", true, -1},
        {"dirx/a.txt", "dir/*.txt", false, -1},
        {"other/a.txt", "dir/*.txt", false, -1},
        {"dir", "dir/*.txt", false, -1},           // name ends inside the folder part
        {"dir/a.txt", "dir/", false, 3},           // pattern names a folder above the name
        {"dir/", "dir/", true, 3},
        {"dir/sub/x", "dir/", false, 3},
        {"DIR\\SUB\\", "dir/sub/", true, 7},
        {"dir", "dir/", false, -1},
        {"/a.txt", "/*.txt", true, -1},
        {"a/b", "a?/b", true, -1},
        {"abcb/x", "a*b/x", true, -1},             // backtracking inside the folder part
    };
    CheckWild(cases, std::size(cases));
}

// Where the file part ends, a trailing "*" or "*." may match nothing, but a lone "." before the
// end needs the star ("abc." fails "abc"). When an alternative ends where the name continues with
// a separator, the result is false and folderEnd marks that separator in the name ("dir/x" with
// "dir" gives offset 3). An empty pattern matches only an empty name.
TEST(PathWildcard, Rule6FilePartEnd) {
    const WildCase cases[] = {
        {"abc", "abc", true, -1},
        {"abc", "abc;x", true, -1},
        {"abc", "abc*", true, -1},
        {"abc", "abc*;x", true, -1},
        {"abc", "abc*.", true, -1},
        {"abc", "abc*.;x", true, -1},
        {"abc", "*.", true, -1},
        {"a.b", "*.", true, -1},     // "*." closes the pattern once the name ends in the star
        {"abc", "*.*", false, -1},   // "*.*" needs a "."
        {"a.b", "*.*", true, -1},
        {"abc", "abc.", false, -1},  // "." then end closes only after "*"
        {"abc", "abcd", false, -1},
        {"abcd", "abc", false, -1},
        {"dir/x", "dir", false, 3},  // pattern ends, name continues with a separator
        {"dir\\x", "DIR", false, 3},
        {"dir/x", "dir;*", false, 3},  // the first position is kept
        {"dir/x", "x;dir", false, 3},
        {"", "", true, -1},
        {"", "*", true, -1},
        {"", "*.", true, -1},
        {"", "?", false, -1},
        {"a", "", false, -1},
    };
    CheckWild(cases, std::size(cases));
}

TEST(PathWildcard, Rule7Alternatives) {
    const WildCase cases[] = {
        {"x.ini", "*.txt;*.ini", true, -1},
        {"x.txt", "*.txt;*.ini", true, -1},
        {"x.bin", "*.txt;*.ini", false, -1},
        {"x.ini", "*.txt;;*.ini", true, -1},   // an empty alternative fails
        {"dir/x.ini", "dir/*.txt;*.ini", true, -1},   // shares the folder part
        {"dir/x.ini", "dir/*.txt;x*", true, -1},
        {"x.ini", "dir/*.txt;*.ini", false, -1},      // the folder part fails for all
        {"other/x.ini", "dir/*.txt;*.ini", false, -1},
        {"sub/x.ini", "*.txt;sub/*.ini", true, -1},   // the first has no folder part
        {"a.b", "*.x;a*", true, -1},
        {"a", "b;c;d;a", true, -1},
        {"a", "b;c;d;", false, -1},
        {"", "b;", true, -1},
    };
    CheckWild(cases, std::size(cases));
}

// A null name or null patterns gives false and still sets folderEnd to null, overwriting the
// non-null start value.
TEST(PathWildcard, NullArguments) {
    const char *folderEnd = "x";
    EXPECT_FALSE(Path::MatchWildcard(nullptr, "*", &folderEnd));
    EXPECT_EQ(folderEnd, nullptr);
    folderEnd = "x";
    EXPECT_FALSE(Path::MatchWildcard("a", nullptr, &folderEnd));
    EXPECT_EQ(folderEnd, nullptr);
}

TEST(PathWildcard, LongInputsFinish) {
    // Many stars against a long name that almost matches: bounded work.
    std::string name(4000, 'a');
    std::string pattern;
    for (int i = 0; i < 200; ++i)
        pattern += "*a";
    pattern += "b";
    EXPECT_FALSE(Path::MatchWildcard(name.c_str(), pattern.c_str()));
    name += "b";
    EXPECT_TRUE(Path::MatchWildcard(name.c_str(), pattern.c_str()));
}

// ---------------------------------------------------------------------------
// Confinement
// ---------------------------------------------------------------------------

struct ConfinedCase {
    const char *name;
    bool safe;
    // Null for refused rows, where the expected output is "" instead.
    const char *joined; // with folder "base", when safe
};

// IsSafeRelativeName refuses names that could leave the folder or name it. That means any ".."
// component with either separator, a leading '/' or '\\', any ':' anywhere (drives, prefixes,
// "a/b:c"), and empty or "."-only names. Names that merely contain dots ("..foo", "foo..", "...")
// pass. JoinConfined gives the same verdict, joins with exactly one separator, and copies the name
// verbatim, keeping "." components and backslashes.
TEST(PathConfinement, Table) {
    const ConfinedCase cases[] = {
        {"x.txt", true, "base/x.txt"},
        {"a/b/c", true, "base/a/b/c"},
        {"a\\b", true, "base/a\\b"},
        {"a/./b", true, "base/a/./b"}, // "." components are kept as they are
        {"./a", true, "base/./a"},
        {"..foo", true, "base/..foo"}, // a legitimate name
        {"foo..", true, "base/foo.."},
        {"a/..b/c", true, "base/a/..b/c"},
        {"...", true, "base/..."},
        {"dir/", true, "base/dir/"},
        {"../../x", false, nullptr},
        {"a/../../x", false, nullptr},
        {"a\\..\\x", false, nullptr},
        {"a/..", false, nullptr},
        {"a\\..", false, nullptr},
        {"..", false, nullptr},
        {"../", false, nullptr},
        {"a/b/../c", false, nullptr},
        {"/etc/passwd", false, nullptr},
        {"\\etc\\passwd", false, nullptr},
        {"//server/share", false, nullptr},
        {"C:\\x", false, nullptr},
        {"C:x", false, nullptr},
        {"C:", false, nullptr},
        {"data:x", false, nullptr},
        {"./C:x", false, nullptr}, // would become a drive once "." is dropped
        {"a/b:c", false, nullptr},
        {"", false, nullptr},
        {".", false, nullptr},     // names the folder itself
        {"./", false, nullptr},
        {"./.", false, nullptr},
        {nullptr, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Str(c.name));
        EXPECT_EQ(Path::IsSafeRelativeName(c.name), c.safe);
        Path out("previous");
        EXPECT_EQ(Path::JoinConfined("base", c.name, out), c.safe);
        // A refused join empties out instead of leaving "previous".
        EXPECT_STREQ(out, c.safe ? c.joined : "");
        Path out2("previous");
        // "base" and "base/" must give the same result, so an existing trailing separator is
        // reused, not doubled.
        EXPECT_EQ(Path::JoinConfined("base/", c.name, out2), c.safe);
        EXPECT_STREQ(out2, c.safe ? c.joined : "");
    }
}

// A trailing '\\' on the folder is reused. An empty or null folder gives the name alone, with no
// leading slash. "/" yields "/x", and a "data:" folder gets a '/' after its colon.
TEST(PathConfinement, FolderForms) {
    Path out;
    EXPECT_TRUE(Path::JoinConfined("base\\", "x", out));
    EXPECT_STREQ(out, "base\\x");
    EXPECT_TRUE(Path::JoinConfined("", "x", out)); // never "/x"
    EXPECT_STREQ(out, "x");
    EXPECT_TRUE(Path::JoinConfined(nullptr, "a/b", out));
    EXPECT_STREQ(out, "a/b");
    EXPECT_TRUE(Path::JoinConfined("/", "x", out));
    EXPECT_STREQ(out, "/x");
    EXPECT_TRUE(Path::JoinConfined("data:", "x", out));
    EXPECT_STREQ(out, "data:/x");
}

TEST(PathConfinement, TooLongIsRefused) {
    std::string folder(200, 'f');
    // Refused rather than cut: out is emptied, not filled with the first 259 bytes.
    std::string name(59, 'n'); // 200 + "/" + 59 = 260: one too many
    Guarded g;
    EXPECT_FALSE(Path::JoinConfined(folder.c_str(), name.c_str(), g.path));
    EXPECT_STREQ(g.path, "");
    EXPECT_TRUE(g.GuardIntact());
    // 200 + 1 + 58 is 259, exactly the capacity, so this one fits.
    name.pop_back(); // exactly 259
    EXPECT_TRUE(Path::JoinConfined(folder.c_str(), name.c_str(), g.path));
    EXPECT_EQ(g.path.Length(), 259u);
    EXPECT_FALSE(g.path.Truncated());
    // A folder that is already too long.
    std::string hugeFolder(300, 'f');
    // A folder already over the limit is refused whatever the name, and out is emptied again.
    EXPECT_FALSE(Path::JoinConfined(hugeFolder.c_str(), "x", g.path));
    EXPECT_STREQ(g.path, "");
    EXPECT_TRUE(g.GuardIntact());
}

// ---------------------------------------------------------------------------
// Truncation: every operation that lengthens the text
// ---------------------------------------------------------------------------

TEST(PathTruncation, AssignmentCuts) {
    std::string longText = Repeat('x', 300);
    Guarded g;
    // 300 bytes are cut to the first 259 with the flag set, and the guard shows nothing spilled
    // past the buffer.
    g.path = longText.c_str();
    EXPECT_TRUE(g.path.Truncated());
    EXPECT_EQ(g.path.Length(), Path::kMaxLength);
    EXPECT_EQ(std::string(g.path.Text()), longText.substr(0, 259));
    EXPECT_TRUE(g.GuardIntact());

    Path constructed(longText.c_str());
    EXPECT_TRUE(constructed.Truncated());
    EXPECT_EQ(constructed.Length(), 259u);

    // Exactly 259 characters fit.
    std::string exact = Repeat('y', 259);
    g.path = exact.c_str(); // replacing the text clears the flag
    EXPECT_FALSE(g.path.Truncated());
    EXPECT_STREQ(g.path, exact.c_str());
    // 260 characters do not.
    std::string over = Repeat('z', 260);
    g.path = over.c_str();
    EXPECT_TRUE(g.path.Truncated());
    EXPECT_EQ(g.path.Length(), 259u);
    EXPECT_TRUE(g.GuardIntact());
}

// Each appending operation starting from a path of start characters.
struct AppendOp {
    const char *label;
    // Capture-free lambdas below convert to this plain function pointer.
    bool (*run)(Path &p, const char *arg);
};

const AppendOp kAppendOps[] = {
    {"Add", [](Path &p, const char *a) { return p.Add(a); }},
    {"AddPath", [](Path &p, const char *a) { return p.AddPath(a); }},
    {"AddPathLength", [](Path &p, const char *a) { return p.AddPath(a, std::strlen(a)); }},
    {"SetExt", [](Path &p, const char *a) { return p.SetExt(a); }},
};

// For each operation, start length and argument, the test rebuilds the full uncut result and
// expects the path to hold its first 259 bytes, with ok true exactly when it fit. Starts of 258
// and 259 leave one byte and no room, the points where a separator or a '.' may not fit.
TEST(PathTruncation, AppendingOperationsCut) {
    const std::string longArg = Repeat('n', 300);
    const std::string shortArg = "abc";
    for (const auto &op : kAppendOps) {
        for (size_t start : {0u, 1u, 200u, 255u, 256u, 258u, 259u}) {
            for (const std::string *arg : {&longArg, &shortArg}) {
                SCOPED_TRACE(std::string(op.label) + " start " + std::to_string(start) +
                             " arg " + std::to_string(arg->size()));
                Guarded g;
                g.path = Repeat('p', start).c_str();
                ASSERT_FALSE(g.path.Truncated());
                bool ok = op.run(g.path, arg->c_str());
                EXPECT_TRUE(g.GuardIntact());
                EXPECT_LE(g.path.Length(), Path::kMaxLength);
                EXPECT_EQ(ok, !g.path.Truncated());
                // Whatever was kept is a prefix of the whole result.
                std::string full = Repeat('p', start);
                if (std::string(op.label) == "Add")
                    full += *arg;
                else if (std::string(op.label) == "SetExt")
                    full += "." + *arg;
                else
                    full += (start ? "/" : "") + *arg;
                EXPECT_EQ(ok, full.size() <= Path::kMaxLength);
                EXPECT_EQ(std::string(g.path.Text()), full.substr(0, Path::kMaxLength));
            }
        }
    }
}

TEST(PathTruncation, AddSlashAtTheLimit) {
    Guarded g;
    g.path = Repeat('p', 258).c_str();
    // 258 bytes plus '/' is exactly 259, so this still fits.
    EXPECT_TRUE(g.path.AddSlash());
    EXPECT_EQ(g.path.LastChar(), '/');
    EXPECT_EQ(g.path.Length(), 259u);
    g.path = Repeat('p', 259).c_str();
    // At 259 there is no room: the call fails, the flag is set, and the text keeps its last 'p'.
    EXPECT_FALSE(g.path.AddSlash());
    EXPECT_TRUE(g.path.Truncated());
    EXPECT_EQ(g.path.Length(), 259u);
    EXPECT_EQ(g.path.LastChar(), 'p');
    EXPECT_TRUE(g.GuardIntact());
}

TEST(PathTruncation, AddPathSeparatorDoesNotFit) {
    Guarded g;
    g.path = Repeat('p', 259).c_str();
    // The separator itself does not fit, so nothing of "x" is appended either.
    EXPECT_FALSE(g.path.AddPath("x"));
    EXPECT_TRUE(g.path.Truncated());
    EXPECT_EQ(std::string(g.path.Text()), Repeat('p', 259));
    EXPECT_TRUE(g.GuardIntact());
}

TEST(PathTruncation, SelfAppendCuts) {
    Guarded g;
    g.path = Repeat('s', 200).c_str();
    // 200 + 200 is 400, so only the first 59 bytes of the path's own text get appended before the
    // cut.
    EXPECT_FALSE(g.path.Add(g.path.Text()));
    EXPECT_EQ(std::string(g.path.Text()), Repeat('s', 259));
    EXPECT_TRUE(g.GuardIntact());
}

TEST(PathTruncation, Join) {
    struct Case {
        std::string base, name;
        bool fits;
    };
    const Case cases[] = {
        {Repeat('b', 300), "x", false},                 // base itself too long, no separator
        {Repeat('b', 300) + "/", "x", false},
        {"dir/" + Repeat('f', 10), Repeat('n', 300), false},
        {Repeat('b', 257), "x", false},                 // "b...b:/x" is 261
        {Repeat('b', 256), "", true},                   // "b...b:/" is 258
        {Repeat('b', 257), "", true},                   // 259
        {Repeat('b', 258), "", false},
        {"d/" + Repeat('f', 100), Repeat('n', 257), true}, // "d/" + 257 = 259
        {"d/" + Repeat('f', 100), Repeat('n', 258), false},
        {"", Repeat('n', 260), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.base.size()) + " + " + std::to_string(c.name.size()));
        Guarded g;
        // Starting from a fresh Guarded each time, the return value, the flag and the guard must
        // agree for every row.
        EXPECT_EQ(Path::Join(c.base.c_str(), g.path, c.name.c_str()), c.fits);
        EXPECT_EQ(g.path.Truncated(), !c.fits);
        EXPECT_LE(g.path.Length(), Path::kMaxLength);
        EXPECT_TRUE(g.GuardIntact());
    }
}

// The first entry is 400 bytes, cut to 259 with the flag set, yet the returned pointer still skips
// the whole entry to index 401. The next call therefore starts at "next" and clears the flag,
// since it assigns new text.
TEST(PathTruncation, SetNextCutsAndStaysInStep) {
    std::string list = Repeat('l', 400);
    list.push_back('\0');
    list += "next";
    list.push_back('\0');
    Guarded g;
    const char *next = g.path.SetNext(list.data());
    EXPECT_TRUE(g.path.Truncated());
    EXPECT_EQ(g.path.Length(), 259u);
    EXPECT_EQ(next, list.data() + 401);
    next = g.path.SetNext(next);
    EXPECT_FALSE(g.path.Truncated());
    EXPECT_STREQ(g.path, "next");
    EXPECT_TRUE(g.GuardIntact());
}

// The flag survives in-place edits and copying and is cleared only by assigning new text. A
// successful AddPath afterwards does not set it again.
TEST(PathTruncation, FlagIsSticky) {
    Path p(Repeat('x', 300).c_str());
    ASSERT_TRUE(p.Truncated());
    p.DelName(); // in-place edits keep the report
    p.Normalize();
    EXPECT_TRUE(p.Truncated());
    Path copy(p);
    EXPECT_TRUE(copy.Truncated());
    p = "fresh"; // a new text clears it
    EXPECT_FALSE(p.Truncated());
    EXPECT_TRUE(p.AddPath("x"));
    EXPECT_FALSE(p.Truncated());
    // A chain of appends is checked once at its end.
    Path chain("root");
    // "root" plus 40 times "/component" is 404 bytes, so the flag is set and Length is 259;
    // callers can check once after the whole chain.
    for (int i = 0; i < 40; ++i)
        chain.AddPath("component");
    EXPECT_TRUE(chain.Truncated());
    EXPECT_EQ(chain.Length(), 259u);
}

TEST(PathTruncation, ShrinkingOperationsOnAFullBuffer) {
    // Every in-place operation on a 259-character text stays inside the buffer.
    std::string full;
    // Places '/' where the size is 6 mod 7 and '.' where it is 10 mod 11, so the text starts
    // "aaaaaa/aaa.aa/" and every cutting operation has separators and dots to work on.
    while (full.size() < 259)
        full += (full.size() % 7 == 6) ? '/' : (full.size() % 11 == 10 ? '.' : 'a');
    full.resize(259);
    // Only the text is reset between calls; the guard is not, so the single check at the end
    // covers every call above it.
    auto fresh = [&](Guarded &g) { g.path = full.c_str(); };
    Guarded g;
    fresh(g); g.path.DelSlash();
    fresh(g); g.path.DelName(true);
    fresh(g); g.path.DelPath();
    fresh(g); g.path.PrevDir();
    fresh(g); g.path.Del(100, 500);
    fresh(g); g.path.DelBaseName();
    fresh(g); g.path.Normalize();
    fresh(g); g.path.ReplaceForwardSlashes();
    fresh(g); g.path.ReplaceBackSlashes();
    fresh(g); (void)g.path.ExtractFirstPath();
    fresh(g); (void)g.path.MakeRelativeTo("aaaaaa");
    // With 259 bytes in use, the longer extension cannot fit, so SetExt must fail.
    fresh(g); EXPECT_FALSE(g.path.SetExt("longextension"));
    EXPECT_TRUE(g.GuardIntact());
    EXPECT_LE(g.path.Length(), 259u);
}
