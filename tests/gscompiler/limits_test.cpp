// The library's limits: each is reported where it first becomes known, at
// its line and with its value, and nothing is written past it; a source at
// the limit still compiles, with operands that do not wrap.
#include "compile_helper.h"
#include "gsl_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// count pieces made by piece(i), each followed by separator.
std::string Repeat(int count, const std::function<std::string(int)> &piece, const char *separator = " ") {
    std::string s;
    for (int i = 0; i < count; ++i) s += piece(i) + separator;
    return s;
}

std::string Params(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += (i ? ", int p" : "int p") + std::to_string(i);
    return s;
}

std::string Args(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += i ? ", 1" : "1";
    return s;
}

// A chain of classes C0 <- C1 <- ... <- C{levels}, one a line, declared
// from the base down or from the most derived up.
std::string Chain(int levels, bool derivedFirst) {
    std::vector<std::string> lines;
    lines.push_back("class C0 {};\n");
    for (int i = 1; i <= levels; ++i)
        lines.push_back("class C" + std::to_string(i) + " isclass C" + std::to_string(i - 1) + " {};\n");
    std::string s;
    if (derivedFirst)
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) s += *it;
    else
        for (const std::string &line : lines) s += line;
    return s;
}

// Classes that each derive twice from the one before: the base list of
// level k holds 2^(k+1) - 2 entries.
std::string Doubling(int levels) {
    std::string s = "class L0 {};\n";
    for (int i = 1; i <= levels; ++i) {
        const std::string base = "L" + std::to_string(i - 1);
        s += "class L" + std::to_string(i) + " isclass " + base + ", " + base + " {};\n";
    }
    return s;
}

std::vector<std::string> Failed(const std::string &message) {
    return {"t.gs(" + message.substr(message.rfind("line ") + 5, message.size() - message.rfind("line ") - 6) +
                ") : " + message,
            "(t.gs) 1 semantic error(s)", "\nBuild Failed..."};
}

TEST(Limits, EachLimitIsReportedAtItsLineWithItsValue) {
    struct Case {
        const char *what;
        std::string source;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"parameters", "class A {\nnative void g(" + Params(32769) + "); };\n",
         Failed("too many parameters (at most 32768), line 2.")},
        {"call arguments", "class A { void f() {\ng(" + Args(32769) + "); } };\n",
         Failed("too many arguments in call (at most 32768), line 2.")},
        {"locals", "class A { void f(int a) { " + Repeat(65533, [](int i) { return "int v" + std::to_string(i) + ";"; }) +
                       "\nint last; } };\n",
         Failed("too many local variables (at most 65534 with the parameters), line 2.")},
        {"case labels", "class A { void f(int v) { switch (v) { " +
                            Repeat(65535, [](int i) { return "case " + std::to_string(i) + ": break;"; }) +
                            "\ncase -1: default: break; } } };\n",
         Failed("too many case labels in switch (at most 65535), line 2.")},
        {"on handlers", "class A { void f() { wait() { " + Repeat(65535, [](int) { return "on \"a\", \"b\": ;"; }) +
                            "\non \"a\", \"c\": ; } } };\n",
         Failed("too many on statements in wait (at most 65535), line 2.")},
        {"member variables", "class A { " + Repeat(65536, [](int i) { return "int m" + std::to_string(i) + ";"; }) +
                                 "\nint last; };\n",
         Failed("too many member variables in class A (at most 65536), line 2.")},
        {"member variables with the bases'",
         "class B { " + Repeat(40000, [](int i) { return "int b" + std::to_string(i) + ";"; }) +
             "};\nclass A isclass\nB { " + Repeat(30000, [](int i) { return "int a" + std::to_string(i) + ";"; }) + "};\n",
         Failed("too many member variables in class A (at most 65536), line 3.")},
        {"functions", "class A { " + Repeat(32768, [](int i) { return "native void f" + std::to_string(i) + "();"; }) +
                          "\nnative void last(); };\n",
         Failed("too many functions in class A (at most 32768), line 2.")},
        {"functions with the bases'",
         "class B { " + Repeat(20000, [](int i) { return "native void b" + std::to_string(i) + "();"; }) +
             "};\nclass A isclass\nB { " + Repeat(20000, [](int i) { return "native void a" + std::to_string(i) + "();"; }) +
             "};\n",
         Failed("too many functions in class A (at most 32768), line 3.")},
        {"derivation depth", Chain(257, false), Failed("class C257 derives through more than 256 levels of classes, line 258.")},
        {"derivation depth, derived classes first", Chain(257, true),
         Failed("class C257 derives through more than 256 levels of classes, line 1.")},
        {"a long chain declared derived first", Chain(20000, true),
         Failed("class C257 derives through more than 256 levels of classes, line 19744.")},
        {"base list entries", Doubling(16), Failed("class L16 has too many base classes with theirs (at most 65535), line 17.")},
        // Said once, at the base that passes it, however many follow it
        // (each of them was a message of its own).
        {"base list entries, bases behind the one that passes the limit",
         "class B { int v; };\nclass A isclass " + Repeat(65535, [](int) { return std::string("B, "); }) +
             "\nB,\n" + Repeat(70000, [](int) { return std::string("B, "); }) + "B {};\n",
         Failed("class A has too many base classes with theirs (at most 65535), line 3.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const gstest::Compiled r = gstest::Compile(c.source);
        EXPECT_FALSE(r.written);
        EXPECT_EQ(r.messages, c.messages);
    }
}

// The base lists of all a library's classes: each entry is 36 bytes of
// the library, whose sizes are 32-bit, so at most 119,304,647 entries in
// all. Classes of 65,534 entries (two bases of 32,767) pass it at the
// 1,820th; each class past it says so once, before its list is made.
TEST(Limits, TheLibrarysBaseListsAreBoundedWhereTheyAreRead) {
    std::string source = Doubling(14); // L14's list: 32,766 entries; L1 to L14: 65,504 in all
    for (int i = 0; i < 1850; ++i) source += "class X" + std::to_string(i) + " isclass L14, L14 {};\n";
    const gstest::Compiled r = gstest::Compile(source);
    EXPECT_NE(r.result, 0);
    EXPECT_FALSE(r.written);
    std::vector<std::string> expected;
    for (int i = 1819; i < 1850; ++i) {
        const std::string line = std::to_string(16 + i);
        expected.push_back("t.gs(" + line + ") : class X" + std::to_string(i) +
                           " has too many base classes with theirs for one library (at most 119304647 in all), line " +
                           line + ".");
    }
    expected.push_back("(t.gs) 31 semantic error(s)");
    expected.push_back("\nBuild Failed...");
    EXPECT_EQ(r.messages, expected);
}

// A base list names a class as often as it is reached, each time with the
// slots of that place, though the compiler keeps each class once.
TEST(Limits, ABaseNamedTwiceIsWrittenTwiceWithItsSlots) {
    const gstest::Compiled r = gstest::Compile(
        "class C0 { public int a; };\nclass C1 isclass C0, C0 {};\nclass C2 isclass C1, C0 { public int b; };\n");
    ASSERT_TRUE(r.written) << (r.messages.empty() ? "" : r.messages[0]);
    gsltest::Library lib;
    ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "");
    ASSERT_EQ(lib.records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_LT(lib.records[i].name, lib.strings.size());
        const std::string name = lib.strings[lib.records[i].name];
        ASSERT_EQ(name, "C" + std::to_string(i));
    }
    // C1: C0 at slot 0, C0 again at slot 1. C2: C1 at slot 2 (behind the
    // two C0 of its list), C0 at 0 and 1 (C1's), C0 at 2 (its own second
    // base, behind C1's two slots).
    const std::vector<uint32_t> &b1 = lib.records[1].bases;
    const std::vector<uint32_t> &b2 = lib.records[2].bases;
    ASSERT_EQ(b1.size(), 6u);
    ASSERT_EQ(b2.size(), 12u);
    const uint32_t c0 = b1[0], c1 = b2[0];
    EXPECT_EQ(b1, (std::vector<uint32_t>{c0, 0, 0, c0, 1, 0}));
    EXPECT_EQ(b2, (std::vector<uint32_t>{c1, 2, 0, c0, 0, 0, c0, 1, 0, c0, 2, 0}));
    EXPECT_NE(c0, c1);
    // Tag 12: V, 2n + 1, then per entry (0, s, -s) and (1, s + 1, f).
    const std::vector<uint32_t> &l2 = lib.records[2].layout;
    ASSERT_GE(l2.size(), 2u + 6 * 4);
    EXPECT_EQ(l2[0], 3u + 3 + 1); // C2's first own slot 3, one variable, + 3
    EXPECT_EQ(l2[1], 9u);
    const uint32_t slots[4] = {2, 0, 1, 2};
    for (int e = 0; e < 4; ++e) {
        EXPECT_EQ(l2[2 + 6 * e + 0], 0u);
        EXPECT_EQ(l2[2 + 6 * e + 1], slots[e]);
        EXPECT_EQ(l2[2 + 6 * e + 2], uint32_t(-int32_t(slots[e])));
        EXPECT_EQ(l2[2 + 6 * e + 3], 1u);
        EXPECT_EQ(l2[2 + 6 * e + 4], slots[e] + 1);
        EXPECT_EQ(l2[2 + 6 * e + 5], 0u);
    }
}

// String and class indices are known once code is made: the message, then
// code generation's failure.
TEST(Limits, IndicesBeyondSixteenBitsFailCodeGeneration) {
    struct Case {
        const char *what;
        std::string source;
        std::string message;
    };
    const Case cases[] = {
        {"string constants",
         "class A { void f() { string s; " +
             Repeat(65536, [](int i) { return "s = \"s" + std::to_string(i) + "\";"; }) + "\ns = \"last\"; } };\n",
         "t.gs(2) : too many string constants (at most 65536), line 2."},
        {"classes in use",
         Repeat(65536, [](int i) { return "class C" + std::to_string(i) + " {};"; }, "\n") +
             "static class S { public int n; };\nclass A { " +
             Repeat(65536, [](int i) { return "C" + std::to_string(i) + " m" + std::to_string(i) + ";"; }) +
             "void f() {\nS.n = 1; } };\n",
         "t.gs(65539) : too many classes in use (at most 65536), line 65539."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const gstest::Compiled r = gstest::Compile(c.source);
        EXPECT_FALSE(r.written);
        EXPECT_EQ(r.messages, (std::vector<std::string>{c.message, "\nInternal Code Generation Error..."}));
    }
}

// The last value each limit allows compiles, and its operands are exact.
TEST(Limits, AtTheLimitTheLibraryIsWrittenWithoutWrapping) {
    // 32768 arguments: 1 - k = -32768 (00 80), slot 0.
    {
        const gstest::Compiled r =
            gstest::Compile("class A { void g(" + Params(32768) + ") {}\nvoid f() { g(" + Args(32768) + "); } };\n");
        ASSERT_TRUE(r.written) << (r.messages.empty() ? "" : r.messages[0]);
        gsltest::Library lib;
        ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "");
        bool found = false;
        for (const gsltest::ClassRecord &rec : lib.records)
            for (const gsltest::Function &f : rec.functions)
                if (lib.strings[f.name] == "f") {
                    const std::string code = gsltest::Hex(f.code);
                    EXPECT_EQ(code.substr(code.size() - 17), "5E 00 80 00 00 6D");
                    found = true;
                } else if (lib.strings[f.name] == "g") {
                    // The frame counts every parameter (slot 0 and 32768).
                    EXPECT_EQ(f.frame[4], 32769u);
                    EXPECT_EQ(f.frame[5], 0u);
                }
        EXPECT_TRUE(found);
    }
    // The most locals beside parameters: the frame keeps both counts whole.
    {
        const gstest::Compiled r = gstest::Compile(
            "class A { void f(int p, string q) { " +
            Repeat(65532, [](int i) { return "int v" + std::to_string(i) + ";"; }) + "} };\n");
        ASSERT_TRUE(r.written) << (r.messages.empty() ? "" : r.messages[0]);
        gsltest::Library lib;
        ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "");
        int found = 0;
        for (const gsltest::ClassRecord &rec : lib.records)
            for (const gsltest::Function &f : rec.functions)
                if (lib.strings[f.name] == "f") {
                    EXPECT_EQ(f.frame[4], 3u);
                    EXPECT_EQ(f.frame[5], 65532u);
                    ++found;
                }
        EXPECT_EQ(found, 1);
    }
    // 256 levels of derivation, 65534 locals, 65535 case labels, 65536
    // members, 65534 base entries.
    const std::string sources[] = {
        Chain(256, true),
        "class A { void f() { " + Repeat(65534, [](int i) { return "int v" + std::to_string(i) + ";"; }) + "} };\n",
        "class A { void f(int v) { switch (v) { " +
            Repeat(65535, [](int i) { return "case " + std::to_string(i) + ": break;"; }) + "default: break; } } };\n",
        "class A { " + Repeat(65536, [](int i) { return "int m" + std::to_string(i) + ";"; }) + "};\n",
        Doubling(15),
    };
    for (const std::string &source : sources) {
        SCOPED_TRACE(source.substr(0, 80));
        const gstest::Compiled r = gstest::Compile(source);
        EXPECT_TRUE(r.written) << (r.messages.empty() ? "" : r.messages[0]);
    }
}

} // namespace
