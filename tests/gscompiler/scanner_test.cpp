// The scanner: source text to token codes, line counting, and the decoding
// of character and string literals.
#include "gscompiler/Scanner.h"
#include "gscompiler/SyntaxTree.h"

#include <FlexLexer.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Scanned {
    std::vector<int> tokens;
    std::vector<std::string> texts;
    std::vector<int> lines; // the line after each token
};

Scanned Scan(const std::string &source) {
    std::istringstream in(source);
    yyFlexLexer lexer(&in);
    Scanned out;
    for (int guard = 0; guard < 1000000; ++guard) {
        const int token = lexer.yylex();
        if (token == 0) break;
        out.tokens.push_back(token);
        out.texts.emplace_back(lexer.YYText(), size_t(lexer.YYLeng()));
        out.lines.push_back(lexer.lineno());
    }
    return out;
}

struct TokenCase {
    std::string source;
    std::vector<int> tokens;
    std::vector<std::string> texts; // empty: not compared
};

TEST(Scanner, TokenTable) {
    const std::vector<TokenCase> cases = {
        {"<=", {308}, {}},
        {"< =", {'<', '='}, {}},
        {"[]", {303}, {}},
        {"[ ]", {'[', ']'}, {}},
        {"1.5e3", {301, 297}, {"1.5", "e3"}},
        {"1.5F", {301, 297}, {"1.5", "F"}},
        {"1.5f", {301}, {"1.5f"}},
        {".5", {301}, {".5"}},
        {"5.", {301}, {"5."}},
        {"5.f", {301}, {"5.f"}},
        {"0x", {299, 297}, {"0", "x"}},
        {"0x1F 0Xab", {298, 298}, {"0x1F", "0Xab"}},
        {"007", {299}, {"007"}},
        {"12abc", {299, 297}, {"12", "abc"}},
        {"''", {312, 312}, {"'", "'"}},
        {"'a'", {300}, {}},
        {"L'a'", {300}, {}},
        {"'ab'", {300}, {}},
        {"'\\''", {300}, {}},
        {"\"abc", {312, 297}, {"\"", "abc"}},
        {"\"a\\\"b\"", {302}, {}},
        {"L\"x\"", {302}, {"L\"x\""}},
        {"\"\"", {302}, {}},
        {"Lfoo", {297}, {}},
        {"If if WHILE while", {297, 265, 297, 269}, {}},
        {"_a1 b_2", {297, 297}, {}},
        {">> << ++ -- >= == != = ! ~", {304, 305, 306, 307, 309, 310, 311, '=', '!', '~'}, {}},
        {"a+++b", {297, 306, '+', 297}, {}},
        {";:{},()[ ].&-+*/%<>^|", {';', ':', '{', '}', ',', '(', ')', '[', ']', '.', '&', '-', '+', '*', '/', '%',
                                  '<', '>', '^', '|'},
         {}},
        {"# ? @ $ \\ ` \f \v", {312, 312, 312, 312, 312, 312, 312, 312}, {}},
        {std::string("a\0b", 3), {297, 312, 297}, {}},
        {"a /* x * / ** */ b", {297, 297}, {}},
        {"a /* never closed", {297}, {}},
        {"a // to the end\nb", {297, 297}, {}},
        {"class", {280}, {}},
    };
    for (const TokenCase &c : cases) {
        const Scanned s = Scan(c.source);
        EXPECT_EQ(s.tokens, c.tokens) << "source: " << c.source;
        if (!c.texts.empty()) {
            EXPECT_EQ(s.texts, c.texts) << "source: " << c.source;
        }
    }
}

// The unit's scanner reads the common tokens without the generated tables:
// it must give what the tables give (codes, texts, lines, offsets), also
// where a token meets the end of the 16 KB buffer.
void ExpectAsTheTables(const std::string &source) {
    std::string fastFault, tablesFault;
    const auto fast = GSCompiler::ScanTokens(source.data(), source.size(), false, &fastFault);
    const auto tables = GSCompiler::ScanTokens(source.data(), source.size(), true, &tablesFault);
    EXPECT_EQ(fastFault, tablesFault);
    ASSERT_EQ(fast.size(), tables.size()) << "source: " << source.substr(0, 200);
    // A plain scanner over a stream fills its buffer through the tables'
    // own reads (the unit's scanner fills it itself when it restarts).
    if (fastFault.empty()) {
        const Scanned plain = Scan(source);
        ASSERT_EQ(plain.tokens.size(), fast.size()) << "source: " << source.substr(0, 200);
        for (size_t i = 0; i < fast.size(); ++i) {
            EXPECT_EQ(plain.tokens[i], fast[i].token) << "token " << i;
            EXPECT_EQ(plain.texts[i], fast[i].text) << "token " << i;
            EXPECT_EQ(plain.lines[i], fast[i].line) << "token " << i;
        }
    }
    for (size_t i = 0; i < fast.size(); ++i) {
        if (fast[i] == tables[i]) continue;
        ADD_FAILURE() << "token " << i << ": " << fast[i].token << " \"" << fast[i].text << "\" line "
                      << fast[i].line << " offset " << fast[i].offset << ", the tables: " << tables[i].token << " \""
                      << tables[i].text << "\" line " << tables[i].line << " offset " << tables[i].offset;
        return;
    }
}

// Pieces of source of every kind, the common tokens' neighbours included.
const std::vector<std::string> kPieces = {
    "a", "_b1", "L", "Lx", "if", "iff", "continue", "continues", "isclass", "class", "me", "on", "x9",
    "0", "12", "007", "0x1F", "0x", "1.5", "5.", ".5", "5.f", "12abc",
    ";", ":", "{", "}", ",", "=", "==", "(", ")", "[", "]", "[]", ".", "&", "!", "!=", "~", "-", "--",
    "+", "++", "*", "/", "%", "<", "<<", "<=", ">", ">>", ">=", "^", "|",
    "\"s\"", "\"a\\\"b\"", "\"two\nlines\"", "\"esc\\\nline\"", "\"\"", "L\"w\"", "'c'", "L'c'", "'\\''",
    "\"open", "'open", "// note\n", "//\n", "/* block\n */", "/**/", "/", "#", "$", "\xc3\xa9", std::string("\0", 1),
    " ", "  ", "\t", "\n", "\r\n", "\n\n",
};

TEST(Scanner, CommonTokensAsTheTablesReadThem) {
    for (const std::string &piece : kPieces) {
        ExpectAsTheTables(piece);
        ExpectAsTheTables(" " + piece + " ");
        ExpectAsTheTables(piece + piece);
        ExpectAsTheTables("a" + piece + "1");
    }
    // Each piece at the buffer's end: its first characters in one read,
    // the rest in the next.
    for (size_t back = 0; back <= 12; ++back) {
        for (const std::string &piece : {std::string("continue"), std::string("a1"), std::string("12345"),
                                         std::string(">="), std::string("[]"), std::string("// c\n"),
                                         std::string("\"str\\\"ing\""), std::string("0x12"), std::string("5.5"),
                                         std::string("/*x*/"), std::string("/*x\n*/"), std::string("/**/")}) {
            std::string source(16384 - back, ' ');
            for (size_t i = 0; i < source.size(); i += 61) source[i] = '\n';
            ExpectAsTheTables(source + piece + " b\n");
        }
    }
}

TEST(Scanner, KeywordsAndNearNamesAsTheTablesReadThem) {
    const char *const words[] = {"break", "case", "continue", "default", "else", "for", "goto", "if", "null",
                                 "return", "switch", "while", "and", "or", "true", "false", "void", "bool",
                                 "int", "float", "string", "object", "class", "include", "define", "static",
                                 "public", "native", "final", "thread", "game", "size", "isclass", "copy",
                                 "me", "new", "cast", "wait", "on"};
    std::string source;
    for (const char *word : words) {
        const std::string w(word);
        std::string capital = w;
        capital[0] = char(capital[0] - 'a' + 'A');
        // The keyword, longer and shorter names, and its capitalised form.
        source += w + " " + w + "s " + w.substr(0, w.size() - 1) + " " + w.substr(1) + " " + capital + " _" + w + " " +
                  w + "9\n";
    }
    source += "ab abc abcdefgh abcdefghi continuex x1234567 x12345678\n";
    ExpectAsTheTables(source);
    const auto tokens = GSCompiler::ScanTokens(source.data(), source.size(), false);
    for (size_t i = 0; i < std::size(words); ++i) EXPECT_EQ(tokens.at(i * 7).token, 258 + int(i)) << words[i];
}

TEST(Scanner, RandomSourcesAsTheTablesReadThem) {
    std::mt19937 random(69);
    for (int round = 0; round < 8; ++round) {
        std::string source;
        while (source.size() < 70000) {
            const std::string &piece = kPieces[random() % kPieces.size()];
            // An open quote turns the constants' rules off to the end: half
            // the rounds have none.
            if (round % 2 == 0 && piece.find("open") != std::string::npos) continue;
            source += piece;
            if (random() % 3 == 0) source += ' ';
        }
        ExpectAsTheTables(source);
    }
}

// A function body read only for its closing brace gives its braces (and
// a character that starts no rule) at the tables' lines and offsets, a
// class-level initialiser read for its end its parentheses, brackets,
// commas and semicolons too; the text between them is read over without
// the tables.
void ExpectSkippedAsTheTables(const std::string &source,
                              GSCompiler::SkippedText skipped = GSCompiler::SkippedText::kBody) {
    std::string fastFault, tablesFault;
    const auto fast = GSCompiler::ScanTokens(source.data(), source.size(), false, &fastFault, skipped);
    const auto tables = GSCompiler::ScanTokens(source.data(), source.size(), true, &tablesFault, skipped);
    EXPECT_EQ(fastFault, tablesFault);
    ASSERT_EQ(fast.size(), tables.size()) << "source: " << source.substr(0, 200);
    for (size_t i = 0; i < fast.size(); ++i) {
        if (fast[i] == tables[i]) continue;
        ADD_FAILURE() << "token " << i << ": " << fast[i].token << " line " << fast[i].line << " offset "
                      << fast[i].offset << ", the tables: " << tables[i].token << " line " << tables[i].line
                      << " offset " << tables[i].offset << "; source: " << source.substr(0, 200);
        return;
    }
}

// Pieces a skipped body holds, beside the common ones.
const std::vector<std::string> kSkippedPieces = {
    "''", "L''", "'\\", "'\\'", "'a\nb'", "'{'", "\"}{\"", "\"a\\\\\"", "/*{*/", "/*/", "/**/", "/*\n*/",
    "/* a ** b */", "//{\n", "a/b", "a //", " \n  L\"s\"", "\n\tL'c'", "x\n \r\n {", "{ \n }", "\"open {",
    "'open }", "/* open {", "a[]", "[", "]", "[ ]", "(a, b)", "x[1];", "f(\"(\", ')');",
};

// Both skipped reads, with the text and at a 16 KB buffer's end.
void ExpectBothSkippedAsTheTables(const std::string &source) {
    ExpectSkippedAsTheTables(source, GSCompiler::SkippedText::kBody);
    ExpectSkippedAsTheTables(source, GSCompiler::SkippedText::kInitialiser);
}

TEST(Scanner, SkippedBodiesAndInitialisersAsTheTablesReadThem) {
    std::vector<std::string> pieces = kPieces;
    pieces.insert(pieces.end(), kSkippedPieces.begin(), kSkippedPieces.end());
    for (const std::string &piece : pieces) {
        ExpectBothSkippedAsTheTables(piece);
        ExpectBothSkippedAsTheTables("{ " + piece + " }");
        ExpectBothSkippedAsTheTables(piece + "\n" + piece);
        ExpectBothSkippedAsTheTables("a" + piece + "{1}");
        ExpectBothSkippedAsTheTables("L" + piece + "}");
    }
    // Each piece at the buffer's end: its first characters in one read,
    // the rest in the next.
    for (size_t back = 0; back <= 12; ++back) {
        for (const std::string &piece :
             {std::string("{"), std::string("\"str\\\"ing\""), std::string("'\\''"), std::string("// c{\n"),
              std::string("/*x\n{*/"), std::string("a/b"), std::string("\n   }"), std::string("L\"s\""), std::string("[]"), std::string("[1]"), std::string("(;,)")}) {
            std::string source(16384 - back, 'x');
            for (size_t i = 0; i < source.size(); i += 61) source[i] = '\n';
            ExpectBothSkippedAsTheTables(source + piece + " }\n");
        }
    }
    // A constant or comment longer than the buffer.
    ExpectBothSkippedAsTheTables("{\"" + std::string(40000, 's') + "\"}");
    ExpectBothSkippedAsTheTables("{/*" + std::string(40000, '\n') + "*/}");
    ExpectBothSkippedAsTheTables("{//" + std::string(40000, '/') + "\n}");
    std::mt19937 random(96);
    for (int round = 0; round < 8; ++round) {
        std::string source;
        while (source.size() < 70000) {
            const std::string &piece = pieces[random() % pieces.size()];
            if (round % 2 == 0 && piece.find("open") != std::string::npos) continue;
            source += piece;
            if (random() % 3 == 0) source += random() % 2 ? ' ' : '\n';
        }
        ExpectBothSkippedAsTheTables(source);
    }
}

TEST(Scanner, SkippedBodyGivesItsBracesAtTheirLinesAndOffsets) {
    const std::string source = "{ a = \"}\"; /* } */ b = '{'; // }\n c = d / e; { } }";
    const auto tokens =
        GSCompiler::ScanTokens(source.data(), source.size(), false, nullptr, GSCompiler::SkippedText::kBody);
    ASSERT_EQ(tokens.size(), 4u);
    const int codes[] = {'{', '{', '}', '}'};
    const size_t offsets[] = {1, source.size() - 4, source.size() - 2, source.size()};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(tokens[i].token, codes[i]) << i;
        EXPECT_EQ(tokens[i].offset, offsets[i]) << i;
        EXPECT_EQ(tokens[i].line, i == 0 ? 1 : 2) << i;
    }
    // '' starts no rule: the read stops there.
    const std::string bad = "{ x = ''; }";
    const auto stop = GSCompiler::ScanTokens(bad.data(), bad.size(), false, nullptr, GSCompiler::SkippedText::kBody);
    ASSERT_GE(stop.size(), 2u);
    EXPECT_EQ(stop[1].token, 312);
    EXPECT_EQ(stop[1].offset, 7u);
    // An initialiser's "[]" is one token; its other brackets are given.
    const std::string init = "a[] + b[(1)], c;";
    const auto marks =
        GSCompiler::ScanTokens(init.data(), init.size(), false, nullptr, GSCompiler::SkippedText::kInitialiser);
    std::string seen;
    for (const auto &token : marks) seen += char(token.token);
    EXPECT_EQ(seen, "[()],;");
    ASSERT_EQ(marks.size(), 6u);
    EXPECT_EQ(marks[0].offset, 8u);
    EXPECT_EQ(marks[5].offset, init.size());
}

TEST(Scanner, KeywordsInOrder) {
    const Scanned s = Scan("break case continue default else for goto if null return switch while and or "
                           "true false void bool int float string object class include define static "
                           "public native final thread game size isclass copy me new cast wait on");
    std::vector<int> expected;
    for (int code = 258; code <= 296; ++code) expected.push_back(code);
    EXPECT_EQ(s.tokens, expected);
}

TEST(Scanner, LinesCountEveryLineFeed) {
    // Comments and strings that span lines still count them; the line
    // number starts at 1.
    const Scanned s = Scan("a\n/* one\ntwo\n*/ b \"x\ny\" c // d\n\ne");
    ASSERT_EQ(s.tokens, (std::vector<int>{297, 297, 302, 297, 297}));
    EXPECT_EQ(s.lines, (std::vector<int>{1, 4, 5, 5, 7}));
    EXPECT_EQ(Scan("x").lines, std::vector<int>{1});
    // A character constant may hold a line end too.
    EXPECT_EQ(Scan("'\n' z").lines, (std::vector<int>{2, 2}));
}

TEST(Scanner, LongTokensGrowTheBuffer) {
    const std::string name(100000, 'n');
    const Scanned s = Scan(name + " x");
    ASSERT_EQ(s.tokens, (std::vector<int>{297, 297}));
    EXPECT_EQ(s.texts[0].size(), name.size());
}

TEST(Scanner, TokensLongerThanManyReadsKeepTheirTextsAndLines) {
    // One token of each kind spanning many refills of the 16 KB buffer (each
    // refill now reads as much as the grown buffer holds); line feeds inside
    // are counted once.
    const std::string body = std::string(300000, 'x') + "\n" + std::string(300000, 'y');
    struct Case {
        std::string source;
        std::vector<int> tokens;
        size_t textAt;   // the long token
        size_t textSize; // its text's size, 0: not compared
        std::vector<int> lines;
    };
    const Case cases[] = {
        {"a /*" + body + "*/ b", {297, 297}, 0, 0, {1, 2}},
        {"a \"" + body + "\" b", {297, 302, 297}, 1, body.size() + 2, {1, 2, 2}},
        {"a //" + std::string(600000, 'z') + "\nb", {297, 297}, 0, 0, {1, 2}},
        {std::string(600000, 'i') + "\nb", {297, 297}, 0, 600000, {1, 2}},
        {std::string(600000, '7') + ".5f", {301}, 0, 600003, {1}},
    };
    for (const Case &c : cases) {
        const Scanned s = Scan(c.source);
        EXPECT_EQ(s.tokens, c.tokens) << c.source.substr(0, 8);
        EXPECT_EQ(s.lines, c.lines) << c.source.substr(0, 8);
        if (c.textSize) {
            ASSERT_LT(c.textAt, s.texts.size()) << c.source.substr(0, 8);
            EXPECT_EQ(s.texts[c.textAt].size(), c.textSize) << c.source.substr(0, 8);
        }
    }
}

TEST(Scanner, OpenConstantsLeaveTheirQuotes) {
    // An open constant leaves its quote as token 312 and the rest scans as
    // tokens again, lines counted once.
    const Scanned s = Scan("\"a\\\"b\nc 'd\n");
    EXPECT_EQ(s.tokens, (std::vector<int>{312, 297, 312, 312, 297, 297, 312, 297}));
    EXPECT_EQ(s.lines, (std::vector<int>{1, 1, 1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(Scan("L\"x").tokens, (std::vector<int>{297, 312, 297}));
    EXPECT_EQ(Scan("L'x").tokens, (std::vector<int>{297, 312, 297}));
    // After an open string a character constant still scans, and after an
    // open character constant a string does.
    EXPECT_EQ(Scan("\" 'a'").tokens, (std::vector<int>{312, 300}));
    EXPECT_EQ(Scan("' \"a\"").tokens, (std::vector<int>{312, 302}));
    EXPECT_EQ(Scan("\" /* x */ \\\"").tokens, (std::vector<int>{312, 312, 312}));
}

TEST(Scanner, ManyOpenQuotesScanInOnePass) {
    // Every quote here is open to the end of the input: scanning to the end
    // again for each would take minutes.
    std::string source;
    for (int i = 0; i < 100000; ++i) source += "\"\\";
    const Scanned strings = Scan(source);
    EXPECT_EQ(strings.tokens, std::vector<int>(200000, 312));
    source.clear();
    for (int i = 0; i < 100000; ++i) source += "'\\";
    EXPECT_EQ(Scan(source).tokens, std::vector<int>(200000, 312));
}

struct LiteralCase {
    std::string text;
    std::string decoded;
    bool escapes;
};

std::string Decode(const std::string &text, bool escapes) {
    char out[GSCompiler::kMaxLiteral + 1];
    const size_t n = GSCompiler::DecodeLiteral(text.data(), text.size(), out, escapes);
    EXPECT_EQ(n, std::strlen(out));
    return std::string(out, n);
}

TEST(Scanner, LiteralDecoding) {
    const std::vector<LiteralCase> cases = {
        {"\"a\\\\b\"", "a\\b", true},
        {"\"\\n\\t\\v\\r\\f\\b\\a\"", "\n\t\v\r\f\b\a", true},
        {"\"\\'\\\"\"", "'\"", true},
        {"\"\\q\\%\"", "q%", true},
        {"\"ab\\0cd\"", "ab", true},
        {"L\"wide\"", "wide", true},
        {"'q'", "q", true},
        {"'\\n'", "\n", true},
        {"abc", "", true},
        {"L", "", true},
        {"\"", "", true},
        {"\"a\\nb\"", "a\\nb", false},
        {"\"Sub\\Dir.gs\"", "Sub\\Dir.gs", false},
    };
    for (const LiteralCase &c : cases) EXPECT_EQ(Decode(c.text, c.escapes), c.decoded) << c.text;
}

TEST(Scanner, LiteralsAreCutAt2048Characters) {
    // At most 2048 characters are taken: the closing quote of a longer
    // literal is then not among them.
    const std::string fits = "\"" + std::string(2046, 'x') + "\"";
    EXPECT_EQ(Decode(fits, true), std::string(2046, 'x'));
    const std::string over = "\"" + std::string(2047, 'x') + "\"";
    EXPECT_EQ(Decode(over, true), std::string(2047, 'x'));
    const std::string far = "\"" + std::string(5000, 'y') + "\"";
    EXPECT_EQ(Decode(far, true), std::string(2047, 'y'));
    // Escapes shorten the result but never make it read past the cut.
    std::string escaped = "\"";
    for (int i = 0; i < 1500; ++i) escaped += "\\n";
    escaped += "\"";
    EXPECT_EQ(Decode(escaped, true), std::string(1023, '\n'));
}

} // namespace
