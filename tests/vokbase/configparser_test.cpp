// Keyed text configuration: items, blocks, comments, line ends, the
// version, the malformed forms and reads that leave their target alone.
#include "vokbase/ConfigParser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Passes the length explicitly, so the text needs no terminator.
int Parse(Vok::ConfigParser &parser, const std::string &text) { return parser.ParseText(text.data(), text.size()); }

TEST(ConfigParser, ItemsBlocksAndComments) {
    Vok::ConfigParser parser;
    // The text mixes LF, CRLF, a lone CR and a last line with no newline. Names and values are
    // trimmed, and a line splits at its first '='.
    ASSERT_EQ(Parse(parser, "; a comment\n"
                            "  Name = a value = with equals  \r\n"
                            "\n"
                            "mesh=body.im\n"
                            "{\n"
                            "  lod = 2\n"
                            "  ; inner comment\n"
                            "  part =\n"
                            "  {\n"
                            "    deep=1\n"
                            "  }\n"
                            "}\n"
                            "name=second\r"
                            "last=x"),
              Vok::ConfigParser::kOk);
    const Vok::ConfigData &root = parser.GetRoot();
    // A block belongs to the item just before it, so the root has only Name, mesh, name and last.
    ASSERT_EQ(root.GetChildCount(), 4u);
    EXPECT_EQ(root.GetChild(0).GetName(), "Name");
    EXPECT_EQ(root.GetChild(0).GetValue(), "a value = with equals");
    // Names ignore case; the first of a repeated name is found.
    EXPECT_EQ(root["NAME"].GetValue(), "a value = with equals");
    // Child 2 is the second item called name, kept as its own entry.
    EXPECT_EQ(root.GetChild(2).GetValue(), "second");
    EXPECT_EQ(root["last"].GetValue(), "x");
    const Vok::ConfigData &mesh = root["mesh"];
    ASSERT_EQ(mesh.GetChildCount(), 2u);
    EXPECT_EQ(mesh["lod"].GetValue(), "2");
    // An item with an empty value can still own a block.
    EXPECT_EQ(mesh["part"].GetValue(), "");
    EXPECT_EQ(mesh["part"]["deep"].GetValue(), "1");
    EXPECT_TRUE(root["missing"].IsUnknown());
    // A missing name yields an unknown node that can be indexed further without failing.
    EXPECT_TRUE(root["missing"]["deeper"].IsUnknown());
    // Without a version item the version is 1.0.
    EXPECT_FLOAT_EQ(parser.GetVersion(), 1.0f);
}

TEST(ConfigParser, VersionAndByteOrderMark) {
    Vok::ConfigParser parser;
    // The UTF-8 byte order mark is skipped; the top-level version item sets the version and also
    // stays as an ordinary child.
    ASSERT_EQ(Parse(parser, "\xEF\xBB\xBFversion=1.25\nx=1\n"), Vok::ConfigParser::kOk);
    EXPECT_FLOAT_EQ(parser.GetVersion(), 1.25f);
    EXPECT_EQ(parser.GetRoot().GetChild(0).GetName(), "version");
    // A nested "version" is an ordinary item.
    ASSERT_EQ(Parse(parser, "a=1\n{\nversion=3\n}\n"), Vok::ConfigParser::kOk);
    // Each parse starts again from 1.0, so the 1.25 from the previous text is gone.
    EXPECT_FLOAT_EQ(parser.GetVersion(), 1.0f);
    // An empty text is a file without items.
    ASSERT_EQ(Parse(parser, ""), Vok::ConfigParser::kOk);
    EXPECT_TRUE(parser.GetRoot().IsEmpty());
}

TEST(ConfigParser, MalformedTexts) {
    struct Row {
        const char *text;
        int line;
    } rows[] = {
        {"a=1\nno equals\n", 2},
        {"=value\n", 1},
        {"  = value\n", 1},
        {"{\na=1\n}\n", 1},          // "{" before any item
        {"a=1\n{\n{\n}\n}\n", 3},    // "{" right after "{"
        {"a=1\n{\n}\n{\n}\n", 4},    // "{" right after "}"
        {"a=1\n}\n", 2},             // unbalanced close
        {"a=1\n{\nb=2\n", 3},        // block never closed
        {"a=1\n{ b=2\n}\n", 3},      // "{ b" is a name: the "}" has no block
    };
    for (const Row &r : rows) {
        Vok::ConfigParser parser;
        // On failure the parser reports the offending line counting from 1 and leaves the root
        // empty.
        EXPECT_EQ(Parse(parser, r.text), Vok::ConfigParser::kMalformed) << r.text;
        EXPECT_EQ(parser.GetErrorLine(), r.line) << r.text;
        EXPECT_TRUE(parser.GetRoot().IsEmpty()) << r.text;
    }
}

TEST(ConfigParser, DepthLimit) {
    auto nested = [](int depth) {
        std::string text;
        // Each level takes two lines: an item, then the "{" that opens its block.
        for (int i = 0; i < depth; ++i) text += "a=1\n{\n";
        text += "leaf=1\n";
        for (int i = 0; i < depth; ++i) text += "}\n";
        return text;
    };
    Vok::ConfigParser parser;
    EXPECT_EQ(Parse(parser, nested(Vok::ConfigParser::kMaxDepth)), Vok::ConfigParser::kOk);
    EXPECT_EQ(Parse(parser, nested(Vok::ConfigParser::kMaxDepth + 1)), Vok::ConfigParser::kMalformed);
    EXPECT_EQ(parser.GetErrorLine(), 2 * Vok::ConfigParser::kMaxDepth + 2);
}

TEST(ConfigParser, ReadsLeaveTheTargetAloneOnFailure) {
    Vok::ConfigParser parser;
    ASSERT_EQ(Parse(parser, "i=-12\nu=4000000000\nbig=2147483648\nf=2.5e1\nbad=2.5x\nt=TRUE\nz=0\nw=yes\n"
                            "neg=-1\nhuge=1e39\nempty=\n"),
              Vok::ConfigParser::kOk);
    const Vok::ConfigData &root = parser.GetRoot();
    int32_t i = 7;
    EXPECT_TRUE(root["i"].Read(i));
    EXPECT_EQ(i, -12);
    i = 7;
    // 2147483648 is one past the largest int32; 2.5e1 is not an integer, and empty or missing
    // values fail too.
    EXPECT_FALSE(root["big"].Read(i));
    EXPECT_FALSE(root["f"].Read(i));
    EXPECT_FALSE(root["empty"].Read(i));
    EXPECT_FALSE(root["missing"].Read(i));
    EXPECT_EQ(i, 7);
    uint32_t u = 7;
    EXPECT_TRUE(root["u"].Read(u));
    EXPECT_EQ(u, 4000000000u);
    u = 7;
    // A negative value is refused for an unsigned target rather than wrapped.
    EXPECT_FALSE(root["neg"].Read(u));
    EXPECT_EQ(u, 7u);
    float f = 7;
    EXPECT_TRUE(root["f"].Read(f));
    EXPECT_FLOAT_EQ(f, 25.0f);
    f = 7;
    EXPECT_FALSE(root["bad"].Read(f));
    // 1e39 is beyond the float range; 2.5x has trailing characters.
    EXPECT_FALSE(root["huge"].Read(f));
    EXPECT_FALSE(root["missing"].Read(f));
    EXPECT_EQ(f, 7.0f);
    bool b = false;
    // Upper-case TRUE reads as true and 0 as false, but yes is refused.
    EXPECT_TRUE(root["t"].Read(b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(root["z"].Read(b));
    EXPECT_FALSE(b);
    b = true;
    EXPECT_FALSE(root["w"].Read(b));
    EXPECT_TRUE(b);
    std::string s = "keep";
    EXPECT_FALSE(root["missing"].Read(s));
    EXPECT_EQ(s, "keep");
    // Unlike the number reads, an empty value is a valid string.
    EXPECT_TRUE(root["empty"].Read(s));
    EXPECT_EQ(s, "");
}

TEST(ConfigParser, ParsesFilesAndReportsUnreadableOnes) {
    char pattern[] = "/tmp/configparser_test.XXXXXX";
    // mkdtemp creates a fresh directory in place of the XXXXXX.
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string dir = pattern, good = dir + "/good.txt", bad = dir + "/bad.txt";
    std::ofstream(good) << "version=2\nmesh=a.im\n";
    std::ofstream(bad) << "mesh\n";
    Vok::ConfigParser parser;
    EXPECT_EQ(parser.Parse(good.c_str()), Vok::ConfigParser::kOk);
    EXPECT_EQ(parser.GetRoot()["mesh"].GetValue(), "a.im");
    EXPECT_FLOAT_EQ(parser.GetVersion(), 2.0f);
    EXPECT_EQ(parser.Parse(bad.c_str()), Vok::ConfigParser::kMalformed);
    EXPECT_EQ(parser.Parse((dir + "/missing.txt").c_str()), Vok::ConfigParser::kUnreadable);
    // A directory, like a missing path or nullptr, cannot be read as a file.
    EXPECT_EQ(parser.Parse(dir.c_str()), Vok::ConfigParser::kUnreadable);
    EXPECT_EQ(parser.Parse(nullptr), Vok::ConfigParser::kUnreadable);
    // The last, failed parse left the root empty.
    EXPECT_TRUE(parser.GetRoot().IsEmpty());
    std::remove(good.c_str());
    std::remove(bad.c_str());
    rmdir(pattern);
}

} // namespace
