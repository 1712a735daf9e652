// The compiler reads bodies, switches, operator chains, initialisers,
// defines and classes a part at a time, letting each part's nodes go: its
// library and messages are, byte for byte, those of the whole parse.
#include "compile_helper.h"
#include "gsl_reader.h"
#include "whole_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

// A class whose nodes the checks and code generation do not read again
// (no define, initialiser, prototype or class type; every body dropped)
// lets them go once it is declared, the classes that need theirs keep
// them; the library and the messages are those of the whole parse, which
// keeps every node, whatever the order of the two kinds.
TEST(Library, ClassNodesGoOnceDeclaredAndTheOutputStaysTheSame) {
    // Many small classes that keep nothing, around the given middle.
    const auto around = [](const std::string &middle, int count = 300) {
        std::string s;
        for (int c = 0; c < count; ++c) {
            s += "class P" + std::to_string(c) + " {\n  public int m;\n  int f(int a) { string t; t = \"p" +
                 std::to_string(c % 7) + "\"; return a + m; }\n";
            if (c == count / 2) s += "};\n" + middle + "class Q {\n";
            s += "};\n";
        }
        return s;
    };
    struct Case {
        std::string source;
        bool passes;
    };
    const Case cases[] = {
        // Classes named before they are declared, a class type in a body
        // only (its class keeps nothing), strings shared between classes.
        {around("class A { int f(int a) { B b; b = new B(); return b.g(a); } };\n"
                "class B { public int g(int x) { string s; s = \"p3\"; return x * 2; } };\n"),
         true},
        // Each kind of class that keeps its nodes: an initialiser, a define
        // used by an earlier class, a class-typed parameter, member and
        // return type, a prototype and a native, a base class.
        {around("class A { int f() { return C.K + 1; } };\n"
                "class B { int n = 3; string s = \"b\"; public int g(int x) { return x * n; } };\n"
                "static class C { public define int K = 4; };\n"
                "class D { B b; void p(B o, int c) { o.g(c); } B q() { return b; } };\n"
                "class E { native int q(int a); int r(string s); int r(string s) { return q(1); } };\n"
                "class F isclass B { public int g(int x) { return inherited(x) + n; } };\n"),
         true},
        // Errors in bodies of both kinds: the same messages in the same order.
        {around("class A { int f(int a) { return b; } };\n"
                "class B { int n = 3; int g(int x) { } };\n"
                "class C { int h(int x) { string s; s = x; return x; } };\n"
                "class D { void p(Z o) { } };\n"),
         false},
    };
    for (const Case &c : cases) {
        const gstest::Compiled whole = WholeParse(c.source);
        const gstest::Compiled compiled = gstest::Compile(c.source);
        EXPECT_EQ(compiled.result == 0, c.passes) << (compiled.messages.empty() ? "" : compiled.messages[0]);
        EXPECT_EQ(compiled.written, c.passes);
        EXPECT_EQ(whole.written, c.passes);
        ExpectWholeParsesOutput(compiled, whole, "");
        if (!c.passes) {
            EXPECT_GE(whole.messages.size(), 4u);
        }
    }

    // After the checks, the 3,000 small classes (9,000 nodes) hold none:
    // what is left is the chunk being filled, the middle class's chunks (at
    // most two of 683 nodes: it is small) and the shared types.
    const std::unique_ptr<Checked> checked =
        CheckOnly(around("class A { int n = 1; int p(); int p() { return n; } };\n", 3000));
    ASSERT_EQ(checked->result, 0);
    const GSCompiler::GSUnitMemory &root = *checked->context.root;
    EXPECT_LT(root.NodeCount(), 3u * 683u + 12u);
    ASSERT_EQ(root.classes.size(), 3002u);
    ASSERT_EQ(root.keptClassNodes.size(), 1u);
    EXPECT_STREQ(root.keptClassNodes[0]->text, "A");
}

// The compile's first parse keeps a class whose nodes nothing reads once
// it is declared as a compact record (see RecordClass): its declaration,
// made from the record a member at a time, gives the whole parse's
// messages (at their lines) and library, however such classes and those
// listed by their nodes are mixed, whatever each declaration refuses, and
// for a class whose record is larger than a block of the list.
TEST(Library, ClassesKeptAsRecordsGiveTheWholeParsesOutput) {
    const auto small = [](int from, int count) {
        std::string s;
        for (int c = from; c < from + count; ++c)
            s += "class S" + std::to_string(c) + " {\n  public int a, b = " + std::to_string(c) +
                 ";\n  define string T = \"t" + std::to_string(c % 5) + "\";\n  int f(int x) { return x + a; }\n"
                 "  float g(float y, bool z) { if (z) return y; return b; }\n};\n";
        return s;
    };
    std::string large = "class L {\n";
    for (int f = 0; f < 6000; ++f) large += "  int f" + std::to_string(f) + "(int a) { return a + " + std::to_string(f) + "; }\n";
    for (int m = 0; m < 3000; ++m) large += "  public int m" + std::to_string(m) + ";\n  float n" + std::to_string(m) + " = 1.5;\n";
    large += "};\n";
    // A class that keeps its nodes over several chunks, a record of
    // several chunks right behind it (its chunks go before its symbols
    // are made) and a class after both that reads them.
    std::string kept = "class K {\n  int p();\n  int p() { return 3; }\n";
    for (int f = 0; f < 1500; ++f) kept += "  int k" + std::to_string(f) + "(K o) { return " + std::to_string(f) + "; }\n";
    kept += "};\n";
    std::string compact = "class C {\n";
    for (int f = 0; f < 3000; ++f) compact += "  int g" + std::to_string(f) + "(int a) { return a * " + std::to_string(f) + "; }\n";
    compact += "};\n";
    const std::string after = "class M isclass K, C { M m; int h() { return p() + g5(2) + k7(m) + g2999(1); } };\n";
    struct Case {
        std::string source;
        bool passes;
    };
    const Case cases[] = {
        {small(0, 50), true},
        {small(0, 20) + large + small(20, 20), true},
        {small(0, 3) + kept + compact + after + small(3, 3), true},
        {compact + kept + compact.substr(0, 6) + "D" + compact.substr(7) + after + small(0, 3), true},
        // Records and nodes interleaved: prototypes, class types, bases.
        {small(0, 10) + "class P { int p(); int p() { return 3; } };\n" + small(10, 5) +
             "class Q isclass P { Q q; public int c; int h(Q o) { return o.c; } };\nclass E {};\n" + small(15, 5) +
             "class D isclass S2, S4 { int k() { return f(1) + a; } };\n",
         true},
        // Each refusal of a declaration, in records.
        {small(0, 5) + "public class X {};\nclass S1 { int f() { return 1; } };\n" + small(5, 3), false},
        {"class A {\n  public int a;\n  public int a;\n  int a() { return 1; }\n  int f() { return 1; }\n"
         "  int f() { return 2; }\n  float f() { return 1; }\n};\n" + small(0, 3),
         false},
        {"class A {\n  static int f() { return 1; }\n  thread int g() { return 1; }\n  native thread void h() { }\n"
         "  define int K = 1;\n  define int K = 2;\n  int k() { return K; }\n};\n" + small(0, 3),
         false},
        {"class A { int f(int a, int a) { return a; } int g(int b) { return c; } };\n" + small(0, 3), false},
        {small(0, 3) + "class A isclass Nope { int f() { return 1; } };\nclass B isclass A { };\n", false},
        // A syntax error behind classes kept as records.
        {small(0, 30) + "class Z { int f() { return 1 +; } };\n", false},
        {small(0, 30) + "class Z { int f() { return 1; } }\n", false},
    };
    for (const Case &c : cases) {
        const gstest::Compiled whole = WholeParse(c.source);
        const gstest::Compiled compiled = gstest::Compile(c.source);
        const std::string label = c.source.substr(0, 80);
        EXPECT_EQ(compiled.result == 0, c.passes) << label << (compiled.messages.empty() ? "" : compiled.messages[0])
                                                  << (whole.messages.empty() ? "" : whole.messages[0]);
        EXPECT_EQ(compiled.written, c.passes) << label;
        EXPECT_EQ(whole.written, c.passes) << label;
        ExpectWholeParsesOutput(compiled, whole, label);
        if (!c.passes) EXPECT_FALSE(whole.messages.empty()) << label;
    }
}

// The compile's first parse reads a class-level initialiser to its "," or
// ";" without parsing it (one that begins with a constant is parsed); the
// checks parse it. One that does not parse then, or that the checks never
// reach, makes the unit parse whole for its error: the library and the
// messages are the whole parse's, wherever the initialiser stands and
// whatever stops it.
TEST(Library, InitialisersReadToTheirEndGiveTheWholeParsesOutput) {
    // 1 + (1 + (...)): each operand nested on the right is a level.
    const auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "1 + (";
        return s + "1" + std::string(size_t(depth), ')');
    };
    struct Case {
        std::string source;
        bool passes;
    };
    const Case cases[] = {
        {"class A {\n  define int K = 4;\n  public int a = (1 + K) * 3 - (2 << 2), b = K, c;\n"
         "  public string s = \"x,y;\" + 5 + ',' /* ; */ + \"z\", t = \"u\";\n  int[] v;\n"
         "  public int d = 7 + K;\n  public bool e = !true;\n  public float f = -1.5;\n};\n",
         true},
        {"class A {\n  public int a = K\n    + 1;\n  define int K = N * 2;\n  define int N = 3;\n};\n", true},
        {"class A { public int a = " + nested(60) + "; };\n", true},
        {"class A { public int a = " + nested(127) + "; };\n", true},
        {"class A { public int a = " + nested(128) + "; };\n", false},
        {"class A { define int K = " + nested(128) + "; int f() { return K; } };\n", false},
        {"class A { public int a = " + nested(129) + " +; };\n", false},
        {"class A { public string s = \"a\" + ; };\n", false},
        {"class A { public int a = (1 + 2; };\n", false},
        {"class A { public int a = 1 + 2); };\n", false},
        {"class A { public int a = ; };\n", false},
        {"class A { public int a = b c; };\n", false},
        {"class A { public int a = 1 2; };\n", false},
        {"class A { public int a = f(1, ; };\n", false},
        {"class A { public int a = x[1, 2; };\n", false},
        {"class A { public int a = (1 + 2 };\n", false},
        {"class A { public int a = \"open; };\n", false},
        // A define used first in a body, before its class is checked.
        {"class B { int g() { return A.K; } };\nclass A { define int K = 1 +; };\n", false},
        // Classes whose checks stop before their initialisers.
        {"class A { public int a = 1; };\nclass A { public int b = 2 *; };\n", false},
        {"class A isclass Z { public int b = 2 *; };\n", false},
        // An error of the checks before a syntax error further on.
        {"class A { public int a = q; };\nclass B { public int b = (2; };\n", false},
        {"class A { public int a = q; };\nclass B { public int b = 2; int f() { return 1 +; } };\n", false},
        {"class A { public int a = q; int f() { return 1; } };\nclass B { public string s = \"b\" + r; };\n",
         false},
        // Defines each waiting for the one behind it (their trees let go
        // meanwhile and parsed again), with messages in front of and behind
        // the defines they name, and one that does not parse at the end.
        {"class A {\n  define int D0 = D1 + 1;\n  define int D1 = -(D2) * 2;\n  define float D2 = (float)D3 / 2;\n"
         "  define int D3 = 7;\n  public int m = D0 + D2;\n  int f() { return D0; }\n};\n",
         true},
        {"class A {\n  define int D0 = q + D1;\n  define int D1 = D2 + r;\n  define int D2 = s;\n"
         "  int f() { return D0; }\n};\n",
         false},
        {"class A {\n  define int D0 = D1 + 1;\n  define int D1 = D2 + 1;\n  define int D2 = 1 +;\n};\n", false},
    };
    for (const Case &c : cases) {
        const gstest::Compiled whole = WholeParse(c.source);
        const gstest::Compiled compiled = gstest::Compile(c.source);
        const std::string label = c.source.substr(0, 90);
        EXPECT_EQ(compiled.result == 0, c.passes) << label;
        EXPECT_EQ(whole.written, c.passes) << label;
        ExpectWholeParsesOutput(compiled, whole, label);
    }
}

// The compile's first parse keeps base lists as names in the unit, not as
// nodes; the classes' base lists, their messages (at the base's line) and
// the library are those of the whole parse, whatever the list holds.
TEST(Library, BaseListsKeptWithoutNodesGiveTheWholeParsesOutput) {
    std::string many = "class R { public int r; int g(int a) { return a + r; } };\n";
    for (int b = 0; b < 40; ++b)
        many += "class B" + std::to_string(b) + " isclass R { public int m" + std::to_string(b) + "; };\n";
    for (int c = 0; c < 30; ++c) {
        many += "class D" + std::to_string(c) + " isclass B" + std::to_string(c);
        for (int k = 1; k < 20; ++k) many += ",\n  B" + std::to_string((c + k) % 40);
        many += " { int f(int a) { return g(a) + m" + std::to_string(c) + "; } };\n";
    }
    struct Case {
        std::string source;
        bool passes;
    };
    const Case cases[] = {
        {many, true},
        {"class A isclass B, C { int f() { return b + c; } };\nclass B isclass C { public int b; };\n"
         "class C { public int c; };\nclass E isclass A, B, C, A {};\n",
         true},
        {"class A isclass B,\n  Z { };\nclass B {};\n", false},
        {"class A isclass B { };\nclass B isclass\n  A { };\n", false},
        {"final class F {};\nclass A isclass F {};\nstatic class S {};\nclass B isclass\n S {};\n", false},
        {"class A {};\nclass A isclass B {};\nclass B isclass A {};\n", false},
        {"class A isclass B { int f() { return 1 +; } };\nclass B {};\n", false},
        {"class A isclass B, { };\nclass B {};\n", false},
        {many + "class Q isclass D0, Nope {};\n", false},
    };
    for (const Case &c : cases) {
        const gstest::Compiled whole = WholeParse(c.source);
        const gstest::Compiled compiled = gstest::Compile(c.source);
        const std::string label = c.source.substr(0, 60);
        EXPECT_EQ(compiled.result == 0, c.passes) << label;
        EXPECT_EQ(whole.written, c.passes) << label;
        ExpectWholeParsesOutput(compiled, whole, label);
    }
}

// A dropped body is read again a statement at a time (each checked, its
// code made, its nodes let go): the library and the messages are those of
// the whole parse, which keeps the body whole, also where a later
// statement changes what an earlier one's code holds (the temporary slot
// behind locals declared further on, a label after its goto, the closing
// return), or an error stops the code half way.
TEST(Library, BodiesReadAStatementAtATimeGiveTheWholeParsesOutput) {
    const auto wrap = [](const std::string &body, const std::string &type = "int") {
        return "class A {\n  public int m;\n  " + type + " f(int x) {\n" + body + "  }\n  int g() { return 1; }\n};\n";
    };
    struct Case {
        std::string source;
        bool passes;
    };
    const Case cases[] = {
        {wrap("    int y; y = x++; m++;\n    { int a, b; a = y--; b = a; }\n    { int c; string s; c = 1; s = \"t\"; }\n"
              "    return y;\n"),
         true},
        {wrap("    int i; i = 0;\n    goto done;\n    i = 2;\n  done:\n    i = i + 1;\n    return i;\n"), true},
        {wrap("    int y;\n    y = x * 2;\n    m = y;\n", "void"), true},
        {wrap("", "void"), true},
        {wrap("    int y; y = x; y++;\n"), false},
        {wrap("    int y; y = z;\n    string s; s = y;\n    y = x++;\n    return y;\n"), false},
        {wrap("    int y; y = 1;\n    goto nowhere;\n    return y;\n"), false},
        {wrap("    int y; y = 1;\n    int y;\n    return y;\n"), false},
        // A syntax error after statements already checked.
        {wrap("    int y; y = z;\n    y = 1 +;\n    return y;\n"), false},
    };
    for (const Case &c : cases) {
        const gstest::Compiled whole = WholeParse(c.source);
        const gstest::Compiled compiled = gstest::Compile(c.source);
        EXPECT_EQ(compiled.result == 0, c.passes) << c.source;
        EXPECT_EQ(compiled.written, c.passes) << c.source;
        ExpectWholeParsesOutput(compiled, whole, c.source);
    }
}

// A switch that is a statement of a body (or of such a switch) is read a
// statement at a time as well, its case labels counted ahead for its
// table: the library and the messages are the whole parse's, with cases
// in any order, fall-through, default anywhere, nested switches (read so
// or whole), loops around them, and each error a switch can have.
// The texts of a statement the body reader has taken go back to the body's
// region for the next statement's: names of locals declared meanwhile,
// labels, strings, a statement read with a token behind it (an if waiting
// for else), names in messages and in switches' cases all stay as the
// whole parse has them.
TEST(Library, StatementTextsReusedGiveTheWholeParsesOutput) {
    const auto wrap = [](const std::string &body) {
        return "class A {\n  public int m;\n  string s;\n  int f(int x) {\n" + body +
               "  }\n  int g(int a) { return a; }\n};\n";
    };
    std::string many = "    int total; total = 0;\n";
    for (int i = 0; i < 400; ++i) {
        many += "    total = total + g(x) * " + std::to_string(i) + ";\n";
        if (i % 50 == 0) many += "    int local" + std::to_string(i) + "; local" + std::to_string(i) + " = total;\n";
    }
    many += "    return total + local0 + local350;\n";
    struct Case {
        std::string source;
        bool passes;
    };
    const Case cases[] = {
        {wrap(many), true},
        {wrap("    int alpha; alpha = x;\n    alpha = alpha + 1;\n    int beta; beta = alpha;\n"
              "    if (beta > 2) alpha = 3;\n    gamma_is_not_declared = alpha;\n    int gamma; gamma = beta;\n"
              "    s = \"first text\"; s = \"second text\";\n    return alpha + beta + gamma;\n"),
         false},
        {wrap("    int alpha; alpha = x;\n    if (alpha > 2) alpha = 3;\n    alpha = alpha + 1;\n"
              "    while (alpha < 9) alpha = alpha + 1;\n    int beta; beta = alpha;\n"
              "    s = \"some text\";\n  there:\n    beta = beta - 1;\n    if (beta > 0) goto there;\n"
              "    { int inner; inner = beta; alpha = inner; }\n    return alpha + beta;\n"),
         true},
        {wrap("    int y; y = 0;\n    switch (x) {\n    case 1: y = g(y); break;\n    case 2: int z; z = 4; y = z; break;\n"
              "    case 3: y = y + m; break;\n    default: s = \"default text\"; break;\n    }\n"
              "    undeclared_one = y;\n    undeclared_two = y;\n    return y;\n"),
         false},
    };
    for (const Case &c : cases) {
        const gstest::Compiled whole = ExpectCaseAsTheWholeParse(c.source, c.passes);
        if (!c.passes) {
            EXPECT_FALSE(whole.messages.empty()) << c.source;
        }
    }
}

// A body's string operands keep each text once however often it is
// used: the library numbers the texts in the order of their first use
// as before, beside class operands, texts equal up to a NUL, the message
// types of a wait's handlers, texts in a long chain parsed again, and a
// body in error.
TEST(Library, StringOperandsKeptOnceGiveTheWholeParsesOutput) {
    const auto wrap = [](const std::string &body) {
        return "class B { public int n; };\ngame class A {\n  string s;\n  int g(string t) { return t.size(); }\n"
               "  void f(int x) {\n" + body + "  }\n};\n";
    };
    std::string chain = "s";
    for (int i = 0; i < 24; ++i) chain += std::string(" + \"") + (i % 3 == 0 ? "one" : i % 3 == 1 ? "two" : "x") + "\"";
    std::string many;
    for (int i = 0; i < 300; ++i) many += "    s = \"text " + std::to_string(i % 7) + "\";\n";
    const std::string cases[] = {
        wrap("    s = \"a\"; s = \"b\"; s = \"a\";\n    B o; o = new B();\n    s = \"b\" + \"a\" + x;\n"
             "    o = cast<B> o;\n    s = \"\";\n    s = \"\"; s = \"c\";\n"),
        wrap("    s = \"ab\\0cd\"; s = \"ab\"; s = \"ab\\0ef\";\n"),
        wrap("    x = g(" + chain + ");\n    if (g(" + chain + ") > x) s = \"one\";\n    s = \"two\";\n"),
        wrap(many),
        wrap("    s = \"a\"; s = missing; s = \"a\"; s = \"b\";\n"),
        "game class A {\n  int y;\n  thread void T(void) {\n    wait() {\n"
        "      on \"M\", \"m\": y = y + 1; continue;\n      on \"N\", \"m\":\n        y = y + 2;\n        continue;\n"
        "      on \"M\", \"n\": { string t; t = \"m\"; } continue;\n    }\n    on \"M\", \"m\": y = 0;\n  }\n};\n",
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string &source = cases[i];
        const gstest::Compiled whole = WholeParse(source);
        const gstest::Compiled compiled = gstest::Compile(source);
        // The fifth names a variable never declared.
        EXPECT_EQ(compiled.written, i != 4) << source << (compiled.messages.empty() ? "" : compiled.messages[0]);
        ExpectWholeParsesOutput(compiled, whole, source);
    }
}

// The checks keep their containers from one compile of a thread to the
// next: a compile after ones that stopped with scopes open (a nesting
// too deep, an error), declared many locals or shadowed names gives the
// same messages and library as one in a thread of its own.
TEST(Library, CompilesAfterOthersInAThreadGiveTheSameOutput) {
    std::string deep = "class A {\n  int f(int x) {\n    int a = x;\n";
    for (int i = 0; i < 140; ++i) deep += "    { int a = " + std::to_string(i) + ";\n";
    for (int i = 0; i < 140; ++i) deep += "    }\n";
    deep += "    return a;\n  }\n};\n";
    std::string many = "class A {\n  int f(int x) {\n    int y = 0;\n";
    for (int i = 0; i < 600; ++i) many += "    int v" + std::to_string(i) + " = x; y = y + v" + std::to_string(i) + ";\n";
    many += "    return y;\n  }\n};\n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"t.gs", "include \"u.gs\"\nclass A {\n  int f(int a) {\n    int v0 = a;\n"
                 "    { int a = 2; v0 = v0 + a; }\n    int y = v0;\n    return y + a;\n  }\n"
                 "  int g(int v1) { int v0; v0 = v1; return v0 + w; }\n};\n"},
        {"u.gs", "class U {\n  int h(int a) { int v0 = a; return v0; }\n};\n"},
    };
    gstest::Compiled alone;
    std::thread([&] { alone = gstest::Compile(files); }).join();
    gstest::Compiled after;
    std::thread([&] {
        gstest::Compile(deep);
        gstest::Compile(many);
        gstest::Compile("class A {\n  int f(int v0) {\n    int v1 = v0;\n    { int v0 = 1; v1 = v2; }\n  }\n};\n");
        after = gstest::Compile(files);
    }).join();
    EXPECT_EQ(after.messages, alone.messages);
    EXPECT_EQ(after.library, alone.library);
    EXPECT_EQ(alone.messages.size(), 3u) << (alone.messages.empty() ? "" : alone.messages[0]);
    // And one that passes.
    std::vector<std::pair<std::string, std::string>> good = files;
    good[0].second.replace(good[0].second.find(" + w;"), 5, ";");
    std::thread([&] { alone = gstest::Compile(good); }).join();
    std::thread([&] {
        gstest::Compile(deep);
        gstest::Compile(many);
        after = gstest::Compile(good);
    }).join();
    EXPECT_TRUE(alone.written);
    EXPECT_EQ(after.messages, alone.messages);
    EXPECT_EQ(after.library, alone.library);
}

TEST(Library, SwitchesReadAStatementAtATimeGiveTheWholeParsesOutput) {
    const auto wrap = [](const std::string &body, const std::string &type = "int") {
        return "class A {\n  public int m;\n  " + type + " f(int x) {\n" + body + "  }\n  int g() { return 1; }\n};\n";
    };
    // Many cases: groups falling through, the default among them, the
    // values out of order.
    std::string many = "    int y; y = 0;\n    switch (x) {\n";
    for (int i = 0; i < 3000; ++i) {
        many += "    case " + std::to_string((i * 7919) % 3001 - 1500) + ":\n";
        if (i % 3 == 2) many += "      y = y + " + std::to_string(i) + "; break;\n";
        if (i == 1500) many += "    default: y = -1;\n";
    }
    many += "    }\n    return y;\n";
    const std::string nested =
        "    switch (x) {\n    case 1: switch (x) { case 5: x = 1; default: x = 2; }\n"
        "    case 2: { switch (x) { case 7: case 8: x = 3; break; default: break; } }\n"
        "    default:\n      switch (x + 1) {\n      case 1: x = 9; break;\n      default: switch (m) { case 0: m = 1; default: ; }\n      }\n"
        "    }\n    return x;\n";
    struct Case {
        std::string source;
        bool passes;
    };
    const Case cases[] = {
        {wrap(many), true},
        {wrap(nested), true},
        // Break leaves the switch, continue goes to the loop around it.
        {wrap("    while (x > 0) {\n      switch (x) {\n      case 1: x = 2; continue;\n      case 3: if (x) break; x = 4;\n"
              "      default: x = x - 1; break;\n      }\n    }\n    return x;\n"),
         true},
        // Locals of its block, a label and its goto across it, a return last.
        {wrap("    switch (x) { case 1: int y; y = 2; goto out; default: int z; z = 1; }\n  out:\n"
              "    switch (x) { case 1: return 1; default: return 2; }\n"),
         false}, // no return after the last switch
        {wrap("    switch (x) { case 1: int y; y = 2; goto out; default: int z; z = 1; }\n  out:\n"
              "    switch (x) { case 1: return 1; default: x = 2; }\n    return x;\n"),
         true},
        {wrap("    switch (x) { case 1: wait() { on \"a\", \"b\": x = 1; case 2: x = 2; } default: break; }\n", "void"), true},
        {wrap("    string s;\n    switch (s) {\n    case 1: x = 2; break;\n    default: x = q;\n    }\n    return x;\n"), false},
        {wrap("    switch (x) {\n    case 1: x = 2; break;\n    case 2: x = 3;\n    }\n    return x;\n"), false},
        {wrap("    switch (x) {\n    default: x = 2; break;\n    }\n    return x;\n"), false},
        {wrap("    switch (x) { }\n    return x;\n"), false},
        {wrap("    switch (x) {\n    case 1: x = 2; break;\n    case 3: x = 3;\n    case 1: x = 4;\n    default: break;\n    }\n"
              "    return x;\n"),
         false},
        {wrap("    switch (x) {\n    case 1: x = 2; break;\n    default: x = 3;\n    default: x = 4;\n    }\n    return x;\n"), false},
        {wrap("    switch (x) {\n    case x: x = 2; break;\n    default: x = 3;\n    }\n    return x;\n"), false},
        {wrap("    string s;\n    switch (x) {\n    case 1: switch (s) { case 5: x = 1; default: x = 2; }\n"
              "    case 2: switch (s) {\n case 7: x = 3; break;\n default: break; }\n    default: y = 1;\n    }\n    return x;\n"),
         false},
        {wrap("    case 1: x = 2;\n    switch (x) { case 1: x = 2; default: break; }\n    default: x = 3;\n    return x;\n"), false},
        {wrap("    switch (x) { case 1: continue; default: break; }\n    return x;\n"), false},
        // A syntax error inside: the whole parse reports it.
        {wrap("    string s;\n    switch (s) {\n    case 1: x = 2 break;\n    default: x = q;\n    }\n    return x;\n"), false},
    };
    for (const Case &c : cases) {
        ExpectCaseAsTheWholeParse(c.source, c.passes);
    }
    // Switches nested around the nesting limit (two levels each: the
    // switch and its block), read a statement at a time while they fit:
    // the same messages as the whole parse at every depth.
    for (int depth : {62, 63, 64, 65, 70}) {
        std::string open, close;
        for (int i = 0; i < depth; ++i) {
            open += "    switch (x) { default: break;\n";
            close += "    case " + std::to_string(i) + ": break; }\n";
        }
        const std::string source = wrap(open + "    x = 1;\n" + close + "    return x;\n");
        const gstest::Compiled whole = WholeParse(source);
        const gstest::Compiled compiled = gstest::Compile(source);
        EXPECT_EQ(compiled.result == 0, whole.result == 0) << depth;
        ExpectWholeParsesOutput(compiled, whole, std::to_string(depth));
    }
}

// A chain of binary operators that heads a statement of a body (an
// expression statement, the value of a return, the condition of an if, or
// the value of an assignment to a variable) is checked and made an operator at a time as it is read: the
// library and the messages are the whole parse's, with constants folded
// at its start, conversions, strings, "and"/"or", operators of higher
// precedence inside, errors anywhere in it and in its target, and chains
// inside a switch read a statement at a time.
TEST(Library, OperatorChainsReadAnOperatorAtATimeGiveTheWholeParsesOutput) {
    const auto wrap = [](const std::string &body, const std::string &type = "int") {
        return "class A {\n  public int m;\n  public float g;\n  " + type + " f(int x) {\n" + body + "  }\n};\n";
    };
    std::string longSum = "x";
    for (int i = 0; i < 2000; ++i) longSum += (i % 7 == 0 ? "\n      + x * " : " - ") + std::to_string(i % 13);
    struct Case {
        std::string source;
        bool passes;
    };
    const Case cases[] = {
        {wrap("    int y;\n    y = " + longSum + ";\n    return " + longSum + ";\n"), true},
        {wrap("    int y;\n    y = 1 + 2 * 3 + x + 4\n      + 5;\n    m = y + x + 1;\n    g = x + 1 + 2;\n    return y;\n"), true},
        {wrap("    x + 1 + m;\n    x = x * 2 - 1, m = m + 1 + x;\n    return 1 + 2 + 3;\n"), true},
        {wrap("    string s;\n    s = \"a\" + \"b\" + x + \"c\" + 1.5 + s;\n    return x;\n"), true},
        {wrap("    bool b;\n    b = x > 1 and x < 5 or x == 7 and m != 2;\n    return x > 0 and m > 0 or b;\n", "bool"), true},
        {wrap("    float h;\n    h = x + 1.5 - g * 2;\n    return x / 2 + x % 3 << 1 >> 1 & 7 | 8 ^ 3;\n"), true},
        {wrap("    switch (x) {\n    case 1: x = x + 1 + m; return x + 2 + m;\n    default: x + 1 + 2;\n    }\n    return 0;\n"), true},
        {wrap("    int y;\n    y = q + 1 + 2;\n    return y;\n"), false},
        {wrap("    int y;\n    z = x + 1 + 2;\n    y = x + \"s\" - 1 + w;\n    return y + 1 + v;\n"), false},
        {wrap("    string s;\n    s = x + 1 - s;\n    x = s + 1 + 2;\n    return x;\n"), false},
        {wrap("    x + 1 + 2;\n    return x + 1 + 2;\n", "void"), false},
        {wrap("    int y;\n    y = x + 1 +\n 2;\n    y = x + + ;\n    return y;\n"), false},
        // An if's condition, its arms, an else-if, a "," chain, inside a
        // switch; a loop's condition and an argument are held whole.
        {wrap("    int y;\n    y = 0;\n    if (" + longSum + " > 0) y = 1;\n    if (" + longSum +
              ")\n      y = 2;\n    else if (" + longSum + " == 3) y = 3;\n    else y = 4;\n"
              "    if (" + longSum + ", x > 1) { int z; z = y; y = z + 1; }\n    while (" + longSum +
              " > 9) x = x - 1;\n    switch (x) { case 1: if (" + longSum + " < 2) return 1; default: break; }\n"
              "    return y;\n"),
         true},
        {wrap("    bool b;\n    if (x > 1 and x < 5 or x == 7 and m != 2 or x > 9 and x < 11 or x == 20 and m == 1 or "
              "x == 3 or x == 4 or x == 5 or x == 6 or x == 8 or x == 12) b = true;\n    return b;\n", "bool"),
         true},
        {wrap("    if (" + longSum + " + q) x = 1;\n    if (\"a\" + x + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 1 + 2 + 3 + 4 + 5 + 6"
              " + 7) x = 2;\n    if (" + longSum + ") x = 3 + s;\n    return x;\n"),
         false},
    };
    for (const Case &c : cases) {
        ExpectCaseAsTheWholeParse(c.source, c.passes);
    }
}

// A long chain of binary operators anywhere else in a body (an argument,
// two in one call, a method's argument, a loop's condition or a for's
// parts, an else-if's condition, an index, a value assigned to a member or
// an element, a compound assignment, a local's initialiser, a parenthesised
// operand, a unary operand, a return or condition in a nested block, a
// switch's value, a case label) keeps no nodes: the checks parse it again
// where they reach it, an operator at a time, and its code is made apart
// and put in place. Every position with every kind of chain (around the
// 16 operators from which a chain is read so, and far past them), errors
// included: the library and the messages are the whole parse's.
std::string Chain(const std::string &kind, int terms) {
    std::string s;
    for (int i = 0; i < terms; ++i) {
        const std::string k = std::to_string(i % 13 + 1);
        if (i % 3 == 2) s += "\n        ";
        if (kind == "sum") s += i == 0 ? "x" : (i % 2 ? " + x * " : " - ") + k;
        else if (kind == "float") s += i == 0 ? "fl" : (i % 2 ? " * 1.5 + x / " : " - fl % ") + k;
        else if (kind == "logic") s += (i == 0 ? "" : i % 2 ? " or " : " and ") + std::string("x > ") + k + (i % 3 ? " == m < x" : "");
        else if (kind == "bits") s += i == 0 ? "x" : (i % 3 == 0 ? " | x << " : i % 3 == 1 ? " & " : " ^ x >> ") + k;
        else if (kind == "string") s += i == 0 ? "\"a\"" : (i % 2 ? " + x + \"t" : " + \"u") + k + "\"";
        else if (kind == "const") s += i == 0 ? "1" : (i % 2 ? " + 2 * " : " - ") + k;
        else if (kind == "paren") s += i == 0 ? "(x + 1)" : " + (x * " + k + " - (m + 1))";
        else if (kind == "calls") s += i == 0 ? "h(x)" : " + h(x + " + k + ") * b.m(x - " + k + ")";
        else if (kind == "error") s += i == 0 ? "x" : i == terms / 2 ? " + s" : i == terms / 2 + 1 ? " - q" : " + x * " + k;
    }
    return s;
}

TEST(Library, OperatorChainsInEveryPositionGiveTheWholeParsesOutput) {
    const auto wrap = [](const std::string &body) {
        return "class B { public int v; public int m(int p) { return p; } };\n"
               "class A {\n  public int m;\n  public float fl;\n  int[] a;\n  string s;\n  B b;\n"
               "  int h(int p) { return p; }\n  int h2(int p, float q) { return p; }\n"
               "  void hs(string t) { }\n  bool hb(bool c) { return c; }\n"
               "  int f(int x) {\n    int y; y = 0;\n" + body + "    return y;\n  }\n};\n";
    };
    // @ stands for the chain.
    const char *positions[] = {
        "    y = h(@);\n",
        "    y = h2(@, @);\n",
        "    y = b.m(@) + b.m(x);\n",
        "    hs(@);\n    hb(@);\n",
        "    while (@) x = x - 1;\n",
        "    for (x = @; @; x = @) y = 1;\n",
        "    if (x > 1) y = 2;\n    else if (@) y = 3;\n    else y = @;\n",
        "    a[@] = @;\n    y = a[@] + 1;\n",
        "    b.v = @;\n    a[x] = a[x] + @;\n",
        "    int z = @, w = z + @;\n    string t = @;\n",
        "    y = (@) * 2;\n    y = -(@);\n    y = !(@);\n",
        "    if (x > 2) { while (x > 3) { x = x - 1; if (x == 5) return @; } }\n",
        "    while (x > 0) { switch (@) { case 1: y = @; break; default: y = 2; } x = x - 1; }\n",
        ("    switch (x) { case 1 + 2 * 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11 + 12 + 13 + 14 + 15 + 16 + 17 + 18: y = 1;"
         " default: y = h(@); }\n"),
        "    y = h(h(@) + @);\n",
        "    y = h(x) + @;\n    y = x * (@) - @;\n",
    };
    const auto check = [&](const std::vector<const char *> &at, const std::string &kind, int terms) {
        std::string body;
        for (const char *position : at) body += position;
        const std::string chain = Chain(kind, terms);
        for (size_t found = body.find('@'); found != std::string::npos; found = body.find('@', found + chain.size()))
            body.replace(found, 1, chain);
        const std::string source = wrap(body);
        const gstest::Compiled whole = WholeParse(source);
        const gstest::Compiled compiled = gstest::Compile(source);
        EXPECT_EQ(compiled.result == 0, whole.result == 0) << source;
        EXPECT_EQ(compiled.written, whole.written) << source;
        ExpectWholeParsesOutput(compiled, whole, source);
        return whole.written;
    };
    // Chains of ints fit every position: all of them in one body, whose
    // library is compared.
    const std::vector<const char *> all(std::begin(positions), std::end(positions));
    for (const char *kind : {"sum", "bits", "const", "paren", "calls"})
        for (int terms : {3, 16, 17, 18, 120}) EXPECT_TRUE(check(all, kind, terms)) << kind << terms;
    // Others fit some positions and not others (an index, a switch's value):
    // all in one body (the messages compared), then a position at a time,
    // so that each one's code is compared where it compiles.
    for (const char *kind : {"float", "logic", "string", "error"})
        for (int terms : {3, 17, 40}) check(all, kind, terms);
    for (const char *kind : {"float", "logic", "string"})
        for (const char *position : positions) check({position}, kind, 40);
}

// Chains nested in parentheses and calls around the nesting limit: the
// same messages (the limit's line) and library as the whole parse at every
// depth; constant chains fold as they would whole (a join too long for a
// constant stays a join); syntax errors inside a chain are the whole
// parse's.
TEST(Library, OperatorChainsNestedAndFoldedGiveTheWholeParsesOutput) {
    const auto wrap = [](const std::string &body) {
        return "class A {\n  string s;\n  int h(int p) { return p; }\n  void hs(string t) { }\n"
               "  int f(int x) {\n    int y; y = 0;\n" + body + "    return y;\n  }\n};\n";
    };
    std::vector<std::string> bodies;
    for (int depth : {120, 124, 125, 126, 127, 128, 129, 130}) {
        std::string open, close;
        for (int i = 0; i < depth; ++i) {
            open += i % 2 ? "(" : "h(";
            close += ")";
        }
        bodies.push_back("    y = h(" + open + Chain("sum", 40) + close + " + " + Chain("sum", 30) + ");\n");
        bodies.push_back("    y = h(" + Chain("sum", 30) + " + " + open + Chain("sum", 20) + close + ");\n");
        bodies.push_back("    while (" + open + "x" + close + Chain("sum", 25).substr(1) + ") y = 1;\n");
    }
    std::string joined = "\"" + std::string(100, 'j') + "\"";
    for (int i = 0; i < 30; ++i) joined += " + \"" + std::string(100, 'a' + i % 26) + "\"";
    bodies.push_back("    hs(" + joined + ");\n    hs(\"x\" + " + joined + ");\n");
    bodies.push_back("    hs(\"a\" + \"b\" + 1 + 2.5 + true + \"c\" + \"d\" + \"e\" + \"f\" + \"g\" + \"h\" + \"i\" + \"j\" + \"k\""
                     " + \"l\" + \"m\" + \"n\" + \"o\" + \"p\" + \"q\");\n");
    bodies.push_back("    y = h(" + Chain("const", 300) + ");\n    y = h(1 / 0 + " + Chain("const", 30) + ");\n");
    bodies.push_back("    y = h(" + Chain("sum", 40) + " +);\n");
    bodies.push_back("    y = h(" + Chain("sum", 40) + " " + Chain("sum", 3) + ");\n");
    bodies.push_back("    y = h(x++ + " + Chain("sum", 40) + " + y++);\n    y = h(" + Chain("sum", 40) + " + x--);\n");
    // A chain that is the last operand of another (both long), and the
    // first: each read on to where the other ends.
    bodies.push_back("    y = h(" + Chain("logic", 30) + " or " + Chain("sum", 40) + ");\n    y = h(" + Chain("sum", 40) +
                     " < " + Chain("sum", 30) + " and " + Chain("bits", 30) + ");\n");
    bodies.push_back("    y = h(x - -x - -(x) - - " + Chain("sum", 40) + " * - -x++ - cast<int>(x) - (int)x);\n");
    // Parentheses in the rest of a chain around the depth where the
    // parser's stacks overflow (the chain's parse again starts lower).
    for (int parentheses = 9972; parentheses <= 9984; parentheses += 2)
        bodies.push_back("    y = h(" + Chain("sum", 30) + " + " + std::string(size_t(parentheses), '(') + "x" +
                         std::string(size_t(parentheses), ')') + ");\n");
    // Syntax errors in the rest of a chain that the checks never parse
    // again (they stop short of it): still the whole parse's error.
    bodies.push_back("    Z z = h(" + Chain("sum", 40) + " " + Chain("sum", 3) + ");\n");
    bodies.push_back("    y = nothere(" + Chain("sum", 40) + " " + Chain("sum", 3) + ");\n");
    bodies.push_back("    y = q + h(" + Chain("sum", 40) + " " + Chain("sum", 3) + ");\n");
    bodies.push_back("    y = h(" + Chain("sum", 40) + " + (x " + Chain("sum", 3) + "));\n");
    bodies.push_back("    y = h(" + Chain("sum", 40) + " + h(x, " + Chain("sum", 30) + " x));\n");
    for (const std::string &body : bodies) {
        const std::string source = wrap(body);
        const gstest::Compiled whole = WholeParse(source);
        const gstest::Compiled compiled = gstest::Compile(source);
        EXPECT_EQ(compiled.result == 0, whole.result == 0) << source;
        EXPECT_EQ(compiled.written, whole.written) << source;
        ExpectWholeParsesOutput(compiled, whole, source);
    }
}

// A member's initialiser parsed again drops its long chains too: the
// checks parse each again where they reach it and make its code apart for
// the class's initialiser. Defines used in them (declared before or
// after), strings, folded constants, errors and their lines: the whole
// parse's (a define's own long chains: see below).
TEST(Library, OperatorChainsInMemberInitialisersGiveTheWholeParsesOutput) {
    const auto chain = [](int terms, const std::string &name, const char *plus = " + ", const char *times = " * ") {
        std::string s = name;
        for (int i = 1; i < terms; ++i)
            s += (i % 2 ? plus + name + times : std::string(" - ")) + std::to_string(i % 13 + 1) + (i % 5 == 4 ? "\n    " : "");
        return s;
    };
    std::string logic;
    for (int i = 0; i < 30; ++i) logic += (i ? " or " : "") + std::string("K > ") + std::to_string(i) + " and K < D";
    std::string join = "\"a\"";
    for (int i = 0; i < 40; ++i) join += " + K + \"t" + std::to_string(i) + "\"";
    const std::string sources[] = {
        "class A {\n  define int K = 3;\n  public int m1 = " + chain(40, "K") + ";\n  public float m2 = 1.5 + " +
            chain(30, "K") + ";\n  public string s1 = " + join + ";\n  public bool b1 = " + logic +
            ";\n  public int m3 = " + chain(20, "D") + ";\n  define int D = 4;\n  public int m4 = " + chain(300, "1") +
            ";\n  int f() { return m1; }\n};\n",
        "class A {\n  define int K = 3;\n  public int m1 = " + chain(40, "K") + " + q;\n  public int m2 = " +
            chain(30, "K") + " + \"s\";\n  public string s = " + chain(20, "K") + ";\n  define int D = " +
            chain(30, "K") + ";\n  public int m3 = D + " + chain(17, "D") + ";\n};\n",
        "static class B { public define int E = 2; };\nclass A {\n  public int m = " + chain(50, "B.E") +
            ";\n  public int n = " + chain(50, "(B.E + 1)") + " + " + chain(20, "K") + ";\n  define int K = " +
            chain(16, "7") + ";\n};\n",
    };
    for (const std::string &source : sources) {
        const gstest::Compiled whole = WholeParse(source);
        const gstest::Compiled compiled = gstest::Compile(source);
        EXPECT_EQ(compiled.result == 0, whole.result == 0) << source;
        EXPECT_EQ(compiled.written, whole.written) << source;
        EXPECT_EQ(whole.written, &source != &sources[1]) << (whole.messages.empty() ? "" : whole.messages[0]) << source;
        ExpectWholeParsesOutput(compiled, whole, source);
    }
    // The root's first parse reads its initialisers without parsing them:
    // the checks' parse, which only scans a long chain's rest, is their
    // first. A rest that does not parse, where the checks reach it or not
    // (an argument of a call on an unknown name, which they never reach;
    // an unknown function's argument, an unknown name's operand), or an
    // initialiser that stops short, is the whole parse's syntax error.
    const std::string errors[] = {
        "class A {\n  public int m = " + chain(40, "K") + " + (3 4);\n  define int K = 3;\n};\n",
        "class A {\n  public int m = " + chain(40, "K") + " + 3 +;\n  define int K = 3;\n};\n",
        "class A {\n  public int m = nf(" + chain(40, "2") + " + ) + 1;\n};\n",
        "class A {\n  public int m = q + (" + chain(40, "2") + " * * 2);\n  int f() { return m; }\n};\n",
        "class A {\n  public int m = nf(" + chain(40, "2") + " + 3) + 1, n = " + chain(30, "2") + " 7;\n};\n",
        "class A {\n  public int m = " + chain(40, "2") + ";\n  int f() { return m +; }\n};\n",
        "class A {\n  public int m = nf(" + chain(40, "2") + " + 3);\n  public int n = " + chain(40, "q") + ";\n};\n",
        "class A {\n  public int m = q.g(" + chain(40, "2") + " + ) + 1;\n};\n",
        "class A {\n  public int m = q.g(" + chain(40, "2") + ") + 1, n = q.g(" + chain(40, "2") + " 3);\n};\n",
    };
    for (const std::string &source : errors) {
        ExpectFailsAsTheWholeParse(source);
    }
}

// A define's long chains of operators keep no nodes either: the defines
// it names are found by reading its chains' rests again (a rest nested in
// a rest in its place), evaluated first in the order its whole tree holds
// them, and its chains are folded an operator at a time. Constants of
// every type, parentheses and unary operators, defines of other classes,
// later defines, a define first used in a body or in another chain, long
// chains of defines each using the next, and errors deep inside (a type
// error, a cycle, a text too long, a division by 0, nesting too deep, a
// class that is not static): the whole parse's library and messages,
// lines and order.
TEST(Library, LongChainsInDefinesGiveTheWholeParsesOutput) {
    // first, then count - 1 terms: "#" in a term is 1 to 13, "@" its number.
    const auto terms = [](int count, const std::string &first, const std::string &term) {
        std::string s = first;
        for (int i = 1; i < count; ++i) {
            std::string t = term;
            for (size_t at; (at = t.find('#')) != std::string::npos;) t.replace(at, 1, std::to_string(i % 13 + 1));
            for (size_t at; (at = t.find('@')) != std::string::npos;) t.replace(at, 1, std::to_string(i));
            s += t + (i % 5 == 4 ? "\n    " : "");
        }
        return s;
    };
    const auto laterDefines = [](int count, const char *value) {
        std::string s;
        for (int i = 0; i < count; ++i) s += "  define int E" + std::to_string(i) + " = " + value + ";\n";
        return s;
    };
    std::string nested = "1";
    for (int i = 0; i < 100; ++i) nested = "(" + nested + " + 1)";
    std::string tooDeep = "1";
    for (int i = 0; i < 140; ++i) tooDeep = "-(" + tooDeep + " + 1)";
    std::string linked = "class A {\n";
    for (int i = 0; i < 200; ++i)
        linked += "  define int L" + std::to_string(i) + " = " + terms(20, "L" + std::to_string(i + 1), " + #") + ";\n";
    linked += "  define int L200 = 1;\n  int v = L0;\n};\n";
    // The same, each naming the next in its chain's rest, in a
    // parenthesised chain of it, twice, or in a rest that is parsed again
    // for its names (it names a member of another class).
    std::string linkedInRests = "static class B { public define int K = 2; };\nclass A {\n";
    for (int i = 0; i < 200; ++i) {
        const std::string next = "R" + std::to_string(i + 1);
        linkedInRests += "  define int R" + std::to_string(i) + " = " +
                         (i % 4 == 0   ? terms(20, "1", " + 1") + " + " + next
                          : i % 4 == 1 ? terms(20, "2", " - 1") + " * (" + terms(20, "1", " + 1") + " + " + next + ")"
                          : i % 4 == 2 ? terms(20, next, " + 1") + " + " + next
                                       : terms(20, "1", " + B.K") + " + " + next) +
                         ";\n";
    }
    linkedInRests += "  define int R200 = 1;\n  int v = R0;\n};\n";
    std::string linked65 = "class A {\n";
    for (int i = 0; i < 65; ++i)
        linked65 += "  define int L" + std::to_string(i) + " = " + terms(17, "2", " * 1") + " + L" + std::to_string(i + 1) + ";\n";
    linked65 += "  define int L65 = 1;\n  int v = L0;\n};\n";
    struct Case {
        std::string source;
        bool passes;
    };
    const Case cases[] = {
        {"class A {\n  define int K = 3;\n  define int D = " + terms(40, "K", " + K * #") + ";\n  define float F = " +
             terms(30, "1.5", " + K * #.25") + ";\n  define string S = " + terms(40, "\"a\"", " + \"\"") +
             " + K;\n  define bool B = " + terms(30, "K > 0", " or K > # and K < # + K * 2") +
             ";\n  define int U = " + terms(30, "-K", " + (K * # - ~K) * -(K + #)") + ";\n  define int H = " +
             terms(20, "0x10", " - 'a' % # << 1") + " | " + terms(20, "1", " ^ #") + ";\n  define int N = " + nested +
             ";\n  public int m = D;\n  public float f = F + D;\n  public string s = S;\n  public bool b = B;\n"
             "  public int u = U + H + N;\n  int g() { return D + U; }\n};\n",
         true},
        // Later defines named in the chain's rest, in a parenthesised chain
        // within it, and after that chain; one used twice.
        {"class A {\n  define int D = " + terms(40, "E0", " + E@") + " + (" + terms(20, "E40", " - E#") + ") * E45 + E3;\n" +
             laterDefines(46, "7") + "  public int v = D;\n};\n",
         true},
        // Names in comments, and constants the scanner reads whole or
        // splits, are no names: Y9 is evaluated when its class reaches it,
        // after Y3 and Y4 (their messages show the order), in a rest and
        // in a define read for its names below the top of the chain.
        {"class A {\n  define int D = " + terms(20, "1", " + 0x1F") + " + Y3 /* Y9 */ + 'c' + 1.5f + .5 + 2. - Y4 // Y9\n"
             "    + Z;\n  define int Z = " + terms(20, "Y4", " * 1") + " + 0x1F /* Y9 */ + Y3;\n"
             "  define int Y3 = \"c\" - 1;\n  define int Y4 = \"d\" - 1;\n  define int Y9 = \"e\" - 1;\n  int v = D;\n};\n",
         false},
        // A rest that is not only names and operators (a member of another
        // class, a cast) is parsed again for its names: in order, with a
        // parenthesised chain within it.
        {"static class B { public define int K = 2; };\nclass A {\n  define int D = " +
             terms(20, "E0", " + B.K * E@") + " + (" + terms(20, "(int) E30", " - E#") + ") * E45 + E3;\n" +
             laterDefines(46, "7") + "  public int v = D;\n};\n",
         true},
        // The order in which the defines a chain names are evaluated shows
        // in their messages: X1 inside the parenthesised chain, then X2,
        // X3 behind it; X2 again at the end (in a rest only scanned, and
        // in one parsed again).
        {"class A {\n  define int D = 1" + terms(20, "", " + 2") + " + (X1" + terms(20, "", " + 3") + " + X2) + X3" +
             terms(20, "", " * 2") + " + X2;\n  define int X3 = \"c\" - 1;\n  define int X2 = \"b\" - 1;\n"
             "  define int X1 = \"a\" - 1;\n  int v = D;\n};\n",
         false},
        {"static class B { public define int K = 2; };\nclass A {\n  define int D = 1" + terms(20, "", " + B.K") +
             " + (X1" + terms(20, "", " + 3") + " + X2) + X3" + terms(20, "", " * B.K") +
             " + X2;\n  define int X3 = \"c\" - 1;\n  define int X2 = \"b\" - 1;\n"
             "  define int X1 = \"a\" - 1;\n  int v = D;\n};\n",
         false},
        // A cycle through a long chain, and a member initialiser's chain
        // naming a define whose chain names a later one.
        {"class A {\n  public int m = " + terms(30, "1", " + D") + ";\n  define int D = " + terms(30, "1", " + 1") +
             " + E" + terms(30, "", " + 2") + ";\n  define int E = " + terms(20, "2", " * 1") +
             " + D;\n  int f() { return D + E; }\n};\n",
         false},
        {"class A {\n  public int m = " + terms(30, "1", " + D") + ";\n  define int D = " + terms(30, "E", " + E") +
             ";\n  define int E = " + terms(20, "G", " * 1") + ";\n  define int G = 4;\n};\n",
         true},
        // A type error deep in a chain, a division by 0, a member's value.
        {"class A {\n  define int K = 3;\n  define int D = " + terms(30, "K", " + K") + " - \"s\"" +
             terms(30, "", " + K") + ";\n  define int Z = " + terms(20, "K", " + K") + " / 0" + terms(20, "", " + 1") +
             ";\n  int w;\n  define int W = " + terms(20, "K", " + 1") + " + w;\n  int f() { return D + Z + W; }\n};\n",
         false},
        // Overflow wraps; a join too long for a constant, as a define and
        // as a member.
        {"class A {\n  define int O = 2147483647" + terms(20, "", " + 1") + ";\n  int v = O;\n};\n", true},
        {"class A {\n  define string S = " + terms(300, "\"abcdefghij\"", " + \"abcdefghij\"") +
             ";\n  define string T = \"x\" + (" + terms(250, "\"abcdefghij\"", " + \"klmnopqrst\"") +
             ");\n  string m = " + terms(300, "\"abcdefghij\"", " + 'c'") + ";\n  int f() { return 1; }\n};\n",
         false},
        // Defines of another class: static (its own chains), and not.
        {"static class B {\n  public define int K = " + terms(20, "1", " + 1") + ";\n  public define int L = " +
             terms(20, "K", " + K") + ";\n};\nclass A {\n  define int D = " + terms(40, "B.L", " + B.K * #") +
             ";\n  int f() { return D; }\n};\n",
         true},
        {"class C { public define int K = 2; };\nclass A {\n  define int D = " + terms(40, "1", " + C.K") +
             ";\n  int f() { return D; }\n};\n",
         false},
        // First used in a body, while the body is read.
        {"class A { int f() {\n  int x;\n  x = B.K + 1;\n  x = x" + terms(20, "", " + B.L") +
             ";\n  return x;\n  }\n};\nstatic class B { public define int K = " + terms(30, "1", " + 2") +
             "; public define int L = " + terms(30, "K", " - 1") + "; };\n",
         true},
        // Nesting: too deep inside a define's chain.
        {"class A {\n  define int D = " + terms(20, "1", " + 1") + " + " + tooDeep + ";\n  int v = D;\n};\n", false},
        // Operators nested in parentheses are no chain (each is one
        // operand of the one around it): in a member's initialiser and in
        // a body, as an operand and as a statement's value.
        {"class A {\n  public int m = 2 * " + nested + ";\n  int f(int x) {\n    x = 3 * " + nested +
             ";\n    x = " + nested + ";\n    return x * " + nested + ";\n  }\n};\n",
         true},
        // Messages and class indices in the order of the check, whether a
        // define stands in front of what reports (or of a static class)
        // or behind it, in a rest of plain numbers or in another.
        {"class A {\n  define int D0 = " + terms(20, "1", " + 1") + " + q + D1;\n  define int D1 = r;\n"
             "  define int D2 = " + terms(20, "1", " * 1") + " + D3 + q;\n  define int D3 = " +
             terms(20, "D4", " - 1") + ";\n  define float D4 = s;\n  int f() { return D0 + D2; }\n};\n",
         false},
        {"static class S { public define int K = 1; };\nstatic class T { public define int K = 2; };\n"
         "static class U { public define int K = 3; };\nclass A {\n  define int D0 = " +
             terms(20, "1", " + 1") + " + S.K + D1 + U.K;\n  define int D1 = " + terms(20, "(int)1.5", " + D2") +
             ";\n  define int D2 = T.K;\n  int f() { return D0; }\n};\n",
         true},
        // Chains of defines, each using the next through a long chain.
        {linked, true},
        {linkedInRests, true},
        {linked65, true},
    };
    for (const Case &c : cases) {
        const gstest::Compiled whole = ExpectCaseAsTheWholeParse(c.source, c.passes);
        EXPECT_EQ(whole.written, c.passes) << c.source;
        if (!c.passes) {
            EXPECT_GE(whole.messages.size(), 2u) << c.source;
        }
    }
    // Syntax errors in a define's chain, which the root's first parse read
    // without parsing: where the checks reach it, in a nested rest, in a
    // rest read for its names (it names a later define), or behind a
    // name the checks stop at: the whole parse's message alone.
    const std::string errors[] = {
        "class A {\n  define int D = " + terms(40, "K", " + K") + " + (3 4);\n  define int K = 3;\n};\n",
        "class A {\n  define int D = 1 + (" + terms(40, "2", " + 2") + " + ) + 1;\n  int v = D;\n};\n",
        "class A {\n  define int D = " + terms(40, "E", " + E") + " * / 2;\n  define int E = 3;\n  int v = D;\n};\n",
        "class A {\n  define int D = q + (" + terms(40, "2", " + 2") + " 2);\n  int v = D;\n};\n",
        "class A {\n  define int D = nf(" + terms(40, "2", " + 2") + " + );\n};\n",
    };
    for (const std::string &source : errors) {
        ExpectFailsAsTheWholeParse(source);
    }
}

// Long chains as the conditions, values and parts of compound statements
// that are themselves read a statement at a time (in the blocks of ifs,
// loops, labels, else arms and on statements, at several depths): each
// chain is parsed again where the checks reach it, its code made apart and
// put in place, and a loop's start stands before its condition's code.
TEST(Library, OperatorChainsInCompoundStatementsReadAStatementAtATimeGiveTheWholeParsesOutput) {
    const std::string sum = Chain("sum", 40), logic = Chain("logic", 30), error = Chain("error", 40);
    const auto wrap = [&](const std::string &body) {
        return "class A {\n  public int m;\n  int h(int p) { return p; }\n  int f(int x) {\n    int y; y = 0;\n" +
               body + "    return y;\n  }\n  thread void t(int x) {\n    int y;\n    wait() {\n      on \"a\", \"b\": {\n" +
               "        while (" + logic + ") { x = x - 1; y = " + sum + "; }\n      }\n      on \"c\", \"d\": {\n" +
               "        if (" + sum + " > 2) continue;\n        y = h(" + sum + ");\n      }\n    }\n  }\n};\n";
    };
    const std::string bodies[] = {
        "    if (x > 1) {\n      while (" + logic + ") { x = x - 1; y = y + h(" + sum + "); }\n    }\n",
        "    while (x > 0) {\n      for (y = " + sum + "; " + logic + "; y = " + sum + ") { x = x - 1; break; }\n"
        "      x = x - 1;\n    }\n",
        "    if (x > 1) { y = 1; }\n    else if (" + logic + ") {\n      if (" + sum + " > 3) { y = " + sum +
            "; } else { y = h(" + sum + "); }\n    }\n    else { while (" + logic + ") { x = x - 1; continue; } }\n",
        "    out: {\n      while (x > 0) {\n        if (" + logic + ") break;\n        x = x - 1;\n"
        "        switch (" + sum + ") { case 1: y = " + sum + "; break; default: y = 2; }\n      }\n    }\n",
        "    { { while (" + sum + " > 0) { x = x - 1; y = h(" + error + "); } } }\n",
        "    if (x > 1) {\n      while (x > 0) { x = x - 1; y = y + (" + sum + " +); }\n    }\n",
    };
    for (const std::string &body : bodies) {
        const std::string source = wrap(body);
        const gstest::Compiled whole = WholeParse(source);
        const gstest::Compiled compiled = gstest::Compile(source);
        // The first four compile: their code is compared.
        EXPECT_EQ(whole.written, &body - bodies < 4) << (whole.messages.empty() ? "" : whole.messages[0]) << source;
        EXPECT_EQ(compiled.result == 0, whole.result == 0) << source;
        EXPECT_EQ(compiled.written, whole.written) << source;
        ExpectWholeParsesOutput(compiled, whole, source);
    }
}

// The block of a compound statement that is a statement read a statement
// at a time (an if's arms, a loop's body, a label's statement, a plain
// block, at any depth, and a switch in any of them) is read a statement
// at a time as well, the statement's own code made before and after it:
// the library and the messages, their order and lines, are the whole
// parse's, with break and continue at several depths, labels, else-if
// chains of blocks and single statements, empty blocks, locals of nested
// scopes, errors of every kind deep inside (a syntax error too), and
// nesting around the limit.
TEST(Library, CompoundStatementsReadAStatementAtATimeGiveTheWholeParsesOutput) {
    const auto wrap = [](const std::string &body, const std::string &type = "int") {
        return "class A {\n  public int m;\n  void v() { }\n  " + type + " f(int x) {\n" + body +
               "  }\n  int g(int a) { return a; }\n};\n";
    };
    std::string many;
    for (int i = 0; i < 300; ++i) many += "      x = x + " + std::to_string(i % 9) + "; m = g(x);\n";
    std::string cases = "      switch (x) {\n";
    for (int i = 0; i < 200; ++i) cases += "      case " + std::to_string((i * 37) % 211) + ": x = x + 1; break;\n";
    cases += "      default: m = 1;\n      }\n";
    struct Case {
        std::string source;
        bool passes;
    };
    const Case table[] = {
        {wrap("    if (x > 0) {\n" + many + "    }\n    return x;\n"), true},
        {wrap("    if (x > 0) {\n" + many + "    } else {\n" + many + "    }\n    return x;\n"), true},
        {wrap("    while (x < 1000) {\n" + many + "      if (x > 5) break;\n      continue;\n    }\n    return x;\n"),
         true},
        {wrap("    for (x = 0; x < 9; x++) {\n" + many + "    }\n    for (;;) {\n      x = x + 1;\n      if (x > 3) break;\n"
              "    }\n    for (; x < 3;) { x++; }\n    for (x = 1;;) { break; }\n    for (;; x++)\n    {\n      if (x) break;\n    }\n"
              "    for (;;) { }\n    return x;\n"),
         true},
        {wrap("    {\n      {\n" + many + "      }\n      int y; y = x;\n      { int y; y = 2; x = y; }\n    }\n"
              "    while (x) { while (m) { m = m - 1; if (m == 3) continue; if (m == 2) break; }\n"
              "      x = x - 1; if (x == 7) { break; } }\n    return x;\n"),
         true},
        // Switches in an if, an else, a loop, behind a label, in blocks,
        // and in a loop inside a switch.
        {wrap("    if (x) {\n" + cases + "    }\n    if (m) x = 2; else {\n" + cases + "    }\n    while (x > 3) {\n" +
              cases + "      if (x) continue;\n    }\n  there:\n    {\n" + cases + "    }\n    here: switch (x) { case 1: x = 2; "
              "default: break; }\n    { { switch (m) { case 3: m = 1; default: ; } } }\n"
              "    switch (x) {\n    case 1: while (m) { switch (x) { case 4: continue; default: break; } m = m - 1; }\n"
              "    default: if (x) { switch (m) { case 1: break; default: x = 2; } }\n    }\n    if (x) goto there;\n"
              "    return x;\n"),
         true},
        // Else-if chains: blocks, single statements, switches, loops.
        {wrap("    if (x == 1) {\n      x = 2;\n    } else if (x == 2) x = 3;\n    else if (x == 3) {\n      x = 4;\n    }\n"
              "    else if (x == 4) switch (x) { case 4: x = 5; default: break; }\n    else while (x < 10) { x++; }\n"
              "    if (x) x = 1; else if (m) { m = 2; } else x = 3;\n    if (x) { } else { }\n    if (x) ; else { x = 1; }\n"
              "    if (x) { x = 1; } else ;\n    if (x) { x = 2; }\n    else\n      if (m)\n        x = 3;\n"
              "    if (x) if (m) { m = 1; } else { m = 2; }\n    if (x) while (m) for (;;) { break; }\n    return x;\n"),
         true},
        // Blocks of case labels and defaults, a loop as a case's statement,
        // a switch in a case's block, duplicates and bad values.
        {wrap("    switch (x) {\n    case 1: {\n" + many + "      break;\n    }\n    case 2: while (x > 1) {\n" + cases +
              "      x = x - 1;\n    }\n    case 1 + 2: { x = 1; }\n    default: {\n      m = 2;\n    }\n    }\n"
              "    while (x) { switch (m) { case 4: { if (x) continue; break; } default: { x = 0; } } }\n    return x;\n"),
         true},
        {wrap("    switch (x) {\n    case 1: {\n      x = q;\n    }\n    case x: {\n      x = 2;\n    }\n    case 1: { x = 3; }\n"
              "    default: { x = 4; }\n    default: {\n      x = 5;\n    }\n    }\n    while (x) { case 7: { x = 1; } }\n"
              "    return x;\n"),
         false},
        {wrap("    switch (x) {\n    case 1: { x = 1; }\n    case 2: {\n      x = 2;\n    }\n    case 1: {\n      x = 3;\n    }\n"
              "    default: break;\n    }\n    return x;\n"),
         false},
        // Waits and on statements: blocks of many statements, the third
        // part, a wait in a handler, break and continue, a switch inside.
        {wrap("    object o;\n    wait() {\n    on \"a\", \"b\": {\n" + many + "      if (x) continue;\n    }\n"
              "    on \"c\", \"d\", o: {\n      x = 2;\n      wait() { on \"e\", \"f\": { break; } on \"g\", \"h\": x = 3; }\n    }\n"
              "    on \"i\", \"j\": while (x) {\n" + cases + "      x = x - 1;\n    }\n    }\n"
              "    if (x) { on \"k\", \"l\": { x = 4; } }\n    return x;\n"),
         true},
        {wrap("    object o; string t;\n    wait() {\n      x = 1;\n    }\n    wait() {\n    on 1, \"b\": {\n      x = q;\n    }\n"
              "    on \"c\", \"d\", t: {\n      x = w;\n    }\n    on \"e\", \"f\", u: {\n      x = r;\n    }\n"
              "    on \"g\", \"h\", o: {\n      x = s;\n    }\n    }\n    return x;\n"),
         false},
        // Labels, gotos across blocks, a label on a block, loops.
        {wrap("    int i; i = 0;\n  top: {\n      i++;\n      if (i < 3) goto top;\n    }\n  loop: while (i < 9) { i++; if (i == 5) goto out; }\n"
              "  out:\n    for (i = 0; i < 2; i++) { lab: { i = i + 0; } }\n    return i;\n"),
         true},
        // Empty blocks everywhere, a void function ending in a block.
        {wrap("    if (x) {} while (m) {} { } { ; } {{}}\n    if (x) { m = 1; } else { m = 2; }\n", "void"), true},
        // The last statement is an if whose block ends in a return.
        {wrap("    if (x) {\n      return 1;\n    }\n"), false},
        {wrap("    if (x) {\n      return 1;\n    } else {\n      return 2;\n    }\n"), false},
        // Errors: conditions (their message at the statement's line, which
        // its end gives), deep inside nested blocks, break and continue.
        {wrap("    if (v()) {\n      x = q;\n      { { y = 2; } }\n    }\n    else {\n      m = w;\n    }\n    return x;\n"), false},
        {wrap("    while (v()) {\n      x = q;\n    }\n    for (x = z; v(); x = u) {\n      x = r;\n    }\n"
              "    for (;;) { if (v()) { x = 1; } else if (v()) { x = 2; } else { x = 3; } }\n    return x;\n"),
         false},
        {wrap("    if (x) {\n      { { while (x) { { int y; int y; string s; s = x; } } } }\n    }\n"
              "    if (m) { break; }\n    switch (x) { case 1: if (x) { continue; } default: break; }\n    return x;\n"),
         false},
        {wrap("    int y;\n    if (x) {\n      x = 1;\n      { int y; y = 2; }\n    }\n    int y;\n    if (x) goto nowhere;\n"
              "    if (m) { same: x = 1; }\n    if (x) { same: x = 2; }\n    return y;\n"),
         false},
        {wrap("    while (x) {\n      switch (v()) {\n      case 1: x = q; break;\n      }\n      if (v()) { switch (m) { } }\n    }\n"
              "    return x;\n"),
         false},
        // A syntax error deep inside: the whole parse reports it.
        {wrap("    if (x) {\n      x = q;\n      while (x) {\n        { x = 1 +; }\n      }\n    }\n    return x;\n"), false},
        {wrap("    if (x) {\n      x = 1;\n    } else {\n      for (;;) { x = 2\n      }\n    }\n    return x;\n"), false},
    };
    for (const Case &c : table) {
        const gstest::Compiled whole = ExpectCaseAsTheWholeParse(c.source, c.passes);
        if (!c.passes) {
            EXPECT_FALSE(whole.messages.empty()) << c.source;
        }
    }
    // Nesting around the limit (128 levels): blocks, ifs with blocks (two
    // levels each), loops, else-if chains of blocks, a switch innermost,
    // and an error at the innermost level: the same messages as the whole
    // parse at every depth.
    const auto nest = [](int depth, const std::string &open, const std::string &close, const std::string &inner) {
        std::string o, c;
        for (int i = 0; i < depth; ++i) {
            o += open;
            c += close;
        }
        return o + inner + c;
    };
    const std::string sw = "switch (x) { case 1: x = 2; default: break; }\n";
    std::string chain = "x";
    for (int i = 0; i < 24; ++i) chain += i % 2 ? " + x" : " - " + std::to_string(i);
    // (depth: levels, about; each nest below holds one to four levels.)
    for (int depth : {126, 127, 128, 129, 130}) {
        std::vector<std::string> bodies = {
            nest(depth, "{\n", "}\n", "x = 1;\n"),
            nest(depth / 2, "if (x) {\n", "}\n", "x = 1;\n"),
            nest(depth / 2, "while (x) {\n", "}\n", sw),
            nest(depth / 2, "if (x) { x = 1; } else {\n", "}\n", "x = q;\n"),
            nest(depth / 2, "if (x) { x = 1; } else if (m) {\n", "} else { x = 3; }\n", "x = q;\n"),
            nest(depth, "if (v())\n", "", "{ x = q; }\n"),
            nest(depth / 2, "while (v()) {\n", "}\n", "x = q;\n"),
            nest(depth / 2, "if (v()) { x = 1; } else {\n", "}\n", "x = q;\n"),
            nest(depth / 3, "switch (v()) { default: \n", "}\n", "x = q;\n"),
            nest(depth / 4, "switch (x) { case 1: {\n", "} default: break; }\n", "x = q;\n"),
            nest(depth / 2, "if (v()) {\n", "} else { x = 2; }\n", "x = q;\n"),
            nest(depth / 2, "if (v()) {\n", "} else x = 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 1 + 2 + (1 + (2 + (3 + (4 + 5))));\n", "x = q;\n"),
            // Long chains (dropped, parsed again where the checks reach
            // them) as the conditions and parts of the statements nested.
            nest(depth / 2, "while (" + chain + ") {\n", "}\n", "x = q;\n"),
            nest(depth / 2, "if (x) { x = 1; } else if (" + chain + ") {\n", "} else { x = 3; }\n", "x = 1;\n"),
            nest(depth / 2, "for (x = " + chain + "; x < " + chain + "; x = " + chain + ") {\n", "}\n", "x = 1;\n"),
        };
        // Labels of their own names (a name defined twice fails the code).
        std::string labelled;
        for (int i = 0; i < depth / 4; ++i) labelled += "for (;;) { l" + std::to_string(i) + ": {\n";
        labelled += "break;\n";
        for (int i = 0; i < depth / 4; ++i) labelled += "} }\n";
        bodies.push_back(labelled);
        for (const std::string &body : bodies) {
            const std::string source = wrap(body + "    return x;\n");
            const gstest::Compiled whole = WholeParse(source);
            const gstest::Compiled compiled = gstest::Compile(source);
            EXPECT_EQ(compiled.result == 0, whole.result == 0) << depth << body.substr(0, 40);
            ExpectWholeParsesOutput(compiled, whole, std::to_string(depth) + " " + body.substr(0, 40));
        }
    }
}

// Random bodies of compound statements nested in every way (blocks, ifs
// with and without else, else-if chains, loops of each form, labels,
// switches, break and continue, locals, strings, now and then an error or
// a deep nest): the library and the messages are the whole parse's.
TEST(Library, RandomCompoundStatementsGiveTheWholeParsesOutput) {
    uint32_t seed = 12345;
    const auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    int labels = 0;
    std::function<std::string(int)> statement = [&](int depth) -> std::string {
        const auto block = [&](int d) {
            std::string b = "{\n";
            const uint32_t count = next(4);
            for (uint32_t i = 0; i < count; ++i) b += statement(d + 1);
            return b + "}\n";
        };
        const auto arm = [&](int d) { return next(3) == 0 ? statement(d + 1) : block(d); };
        const uint32_t kind = depth > 6 ? 10 + next(6) : next(17);
        switch (kind) {
        case 0: return block(depth);
        case 1: return "if (x > " + std::to_string(next(9)) + ") " + arm(depth);
        case 2: return "if (x == " + std::to_string(next(9)) + ") " + arm(depth) + "else " + arm(depth);
        case 3: return "if (x) " + arm(depth) + "else if (m) " + arm(depth) + "else " + arm(depth);
        case 4: return "while (x > " + std::to_string(next(5)) + ")\n" + arm(depth);
        case 5: return "for (x = 0; x < 3; x++) " + arm(depth);
        case 6: return "for (;;)\n" + arm(depth);
        case 7: return "l" + std::to_string(labels++) + ": " + arm(depth);
        case 8: {
            std::string sw = "switch (x) {\n";
            const uint32_t cases = 1 + next(3);
            for (uint32_t i = 0; i < cases; ++i) sw += "case " + std::to_string(i * 3 + next(3)) + ": " + arm(depth);
            return sw + "default: " + arm(depth) + "}\n";
        }
        case 9: return (next(4) == 0 ? "if (v())\n" : "if (m > 1)\n") + arm(depth);
        case 16: {
            std::string w = "wait() {\n";
            const uint32_t handlers = 1 + next(3);
            for (uint32_t i = 0; i < handlers; ++i)
                w += "on \"m" + std::to_string(i) + "\", \"n\"" + (next(3) == 0 ? ", o" : "") + ": " + arm(depth);
            return w + "}\n";
        }
        case 10: return next(2) ? "break;\n" : "continue;\n";
        case 11: {
            const std::string y = "y" + std::to_string(next(3));
            return "{ int " + y + "; " + y + " = x; }\n";
        }
        case 12: return "s = \"text " + std::to_string(next(50)) + "\";\n";
        case 13: return next(20) == 0 ? "x = q;\n" : "x = x + " + std::to_string(next(9)) + ";\n";
        case 14: return "m = g(x) * 2;\n";
        default: return next(80) == 0 ? "x = ;\n" : ";\n";
        }
    };
    int written = 0;
    for (int i = 0; i < 150; ++i) {
        labels = 0;
        std::string body = "    string s; object o;\n    while (x) {\n";
        const uint32_t count = 1 + next(5);
        for (uint32_t k = 0; k < count; ++k) body += statement(0);
        body += "    }\n    return x;\n";
        if (i % 30 == 29) {
            // A deep nest around the limit.
            std::string open, close;
            const uint32_t levels = 60 + next(8);
            for (uint32_t k = 0; k < levels; ++k) {
                open += next(2) ? "if (x) {\n" : "while (v()) {\n";
                close += "}\n";
            }
            body = open + "x = q;\n" + close + body;
        }
        const std::string source = "class A {\n  public int m;\n  void v() { }\n  int f(int x) {\n" + body +
                                   "  }\n  int g(int a) { return a; }\n};\n";
        const gstest::Compiled whole = WholeParse(source);
        const gstest::Compiled compiled = gstest::Compile(source);
        EXPECT_EQ(compiled.result == 0, whole.result == 0) << source;
        ExpectWholeParsesOutput(compiled, whole, source);
        written += compiled.written ? 1 : 0;
        if (HasFailure()) break;        // Every third one again with long chains of operators (dropped,
        // parsed again where the checks reach them) as the conditions and
        // the values assigned, wherever they stand.
        if (i % 3 == 0) {
            std::string sum = "x";
            for (int t = 0; t < 20; ++t) sum += t % 2 ? " + x" : " - " + std::to_string(t);
            std::string chained = source;
            // (The x that begins each: "(x > 3" becomes "(x - 0 + x ... > 3".)
            for (const char *from : {"(x > ", "(x == ", "x = x + "}) {
                const size_t length = std::strlen(from);
                for (size_t at = chained.find(from); at != std::string::npos; at = chained.find(from, at + length)) {
                    const size_t x = at + std::string(from).rfind('x', length - 3);
                    chained.replace(x, 1, sum);
                    at += sum.size();
                }
            }
            const gstest::Compiled chainedWhole = WholeParse(chained);
            const gstest::Compiled chainedCompiled = gstest::Compile(chained);
            EXPECT_EQ(chainedCompiled.result == 0, chainedWhole.result == 0) << chained;
            ExpectWholeParsesOutput(chainedCompiled, chainedWhole, chained);
            if (HasFailure()) break;
        }
    }
    // Most of them compile: their code is compared, not only messages.
    EXPECT_GT(written, 60) << written;
}

// The on statements of a wait and the cases of a switch are counted
// ahead for their tables, those of the waits and switches nested in them
// with them: nests of every depth up to the limit and past it, one after
// the other (counted again) and side by side with others, handlers with
// and without a variable or a block, waits in switches in waits, braces,
// "wait" and "on" in comments and strings, empty waits, too many handlers
// in an inner wait, and syntax errors inside give the whole parse's
// library and messages, lines included.
TEST(Library, NestedWaitsAndSwitchesCountedAheadGiveTheWholeParsesOutput) {
    const auto wrap = [](const std::string &body) {
        return "class B { };\ngame class A {\n  public int m;\n  void v() { }\n  thread void t(int x) {\n"
               "    object o; string s;\n" + body + "  }\n  int g(int a) { return a; }\n};\n";
    };
    // count nests of depth levels: open of level i, inner, close.
    const auto nests = [](int count, int depth, const std::function<std::string(int, int)> &open,
                          const std::string &inner, const std::string &close) {
        std::string s;
        for (int n = 0; n < count; ++n) {
            for (int i = 0; i < depth; ++i) s += open(n, i);
            s += inner;
            for (int i = 0; i < depth; ++i) s += close;
        }
        return s;
    };
    const auto handler = [](int n, int i) {
        return "on \"M" + std::to_string(i) + "\", \"n" + std::to_string(n) + "\"" + (i % 3 == 1 ? ", o" : "") + ": ";
    };
    std::vector<std::string> bodies;
    for (int depth : {1, 2, 5, 16, 30, 31, 32, 40, 41, 42, 43, 44, 63, 64, 65}) {
        // A handler's block holding the next wait, a handler before it.
        bodies.push_back(nests(3, depth, [&](int n, int i) {
            return "wait() {\n" + handler(n, i) + "x = " + std::to_string(i) + "; continue;\n" + handler(n, i + 1) + "{\n";
        }, "x = x + 1;\n", "break;\n}\n}\n"));
        // The next wait the handler's statement itself, handlers behind it.
        bodies.push_back(nests(3, depth, [&](int n, int i) { return "wait() {\n" + handler(n, i) + "\n"; },
                               "x = x + 1;\n", "on \"Z\", \"z\": break;\n}\n"));
        // Switches in waits in switches.
        bodies.push_back(nests(2, depth, [&](int n, int i) {
            return i % 2 ? "wait() { " + handler(n, i) + "x = 1; continue; " + handler(n, i + 7) + "{\n"
                         : "switch (x) { case 1: x = 2; break; case " + std::to_string(i + 2) + ": {\n";
        }, "x = x + 1;\n", "} }\n"));
    }
    // Waits side by side in a handler, nested ones among them, and a nest
    // whose inner wait has too many handlers for its table.
    std::string siblings = "wait() {\non \"A\", \"a\": {\n";
    for (int i = 0; i < 40; ++i)
        siblings += i % 4 ? "wait() { on \"B\", \"b\": x = 1; on \"C\", \"c\": wait() { on \"D\", \"d\": break; } }\n"
                          : "wait() { on \"E\", \"e\": { wait() { on \"F\", \"f\": x = 2; } } on \"G\", \"g\": ; }\n";
    siblings += "}\non \"H\", \"h\": break;\n}\n";
    bodies.push_back(siblings);
    std::string full = "wait() {\non \"A\", \"a\": {\nwait() {\n";
    for (int i = 0; i < 65537; ++i) full += "on \"I\", \"i\": ;\n";
    full += "}\n}\n}\n";
    bodies.push_back(full);
    const std::string tricky[] = {
        // Braces and the keywords in comments and strings, comments
        // between the wait's ")" and its "{".
        "wait() /* { on } */ {\non \"on\", \"{\": wait() // {\n{ on \"wait\", \"}\": { s = \"on { wait\"; } }\n"
        "on \"a\", \"b\": { /* on \"c\", \"d\": */ wait() { on \"e\", \"f\": ; on \"g\", \"h\": ; } }\n}\n",
        // A wait without on statements, nested and outer.
        "wait() {\non \"a\", \"b\": wait() { }\n}\n",
        "wait() { x = 1; }\nwait() { on \"a\", \"b\": wait() { on \"c\", \"d\": x = 2; } }\n",
        // A case and a block in a handler, an on statement outside a wait.
        "wait() { on \"a\", \"b\": { { { wait() { on \"c\", \"d\": { x = 1; } } } } } }\non \"e\", \"f\": x = 3;\n",
        "switch (x) { case 1: wait() { on \"a\", \"b\": switch (x) { case 2: wait() { on \"c\", \"d\": ; } "
        "default: break; } } default: break; }\n",
        // Syntax errors inside a nest, behind it, and an unclosed one.
        "wait() { on \"a\", \"b\": { wait() { on \"c\", \"d\": x = ; } } }\n",
        "wait() { on \"a\", \"b\": wait() { on \"c\" \"d\": x = 1; } }\n",
        "wait() { on \"a\", \"b\": wait() { on \"c\", \"d\": x = 1; } }\nx = ;\n",
        "wait() { on \"a\", \"b\": wait() { on \"c\", \"d\": { x = 1; }\n",
        "wait() { on \"a\", \"b\": wait() { on \"c\", \"d\": x = q; } }\nwait() { on \"e\", \"f\": x = 1; }\n",
        "wait() { on \"a\", \"b\": wait() { on \"c\", \"d\": s = \"open; } }\n",
    };
    for (const std::string &body : tricky) bodies.push_back(body);
    for (const std::string &body : bodies) {
        const std::string source = wrap(body);
        const gstest::Compiled whole = WholeParse(source);
        const gstest::Compiled compiled = gstest::Compile(source);
        EXPECT_EQ(compiled.result == 0, whole.result == 0) << body.substr(0, 200);
        EXPECT_EQ(compiled.written, whole.written) << body.substr(0, 200);
        ExpectWholeParsesOutput(compiled, whole, body.substr(0, 200));
        if (HasFailure()) break;
    }
}


// Member initialisers keep no nodes in the compiler's parse: each is
// parsed again from the source when its class is checked, its code made
// then. Initialisers of every kind (constants, expressions, joins, casts,
// defines of the class, of a base, of a later class, through "." and in
// chains), beside functions and in classes that keep their nodes (a
// prototype, a class type), give the whole parse's library byte for byte,
// and its messages at the same lines in the same order (classes declared
// before their bases, a cycle of defines, a cast refused, an initialiser
// over several lines, a comment holding "," and ";").
TEST(Library, InitialisersParsedAgainGiveTheWholeParsesOutput) {
    struct Case {
        std::string source;
        bool passes;
    };
    const Case cases[] = {
        {"class A {\n  public int i = 7, j = -3;\n  float f = 2.5;\n  bool b = true;\n  string s = \"text\";\n"
         "  int c = 'c';\n  float g = 1;\n  int h = (int) 9.75;\n  string n = null;\n  int[] a = new int[4];\n};\n",
         true},
        {"class A {\n  int a = (1 + 2) * 3 - (4 << 2), b = a + 1;\n  string s = \"v\" + 1 + 2.5 + true;\n"
         "  int f() { return a; }\n  string t = \"x\" + /* , ; */ \"y\"\n     + \"z\";\n  bool q = a > 3 and b < 9;\n"
         "  int g(int x) { return x + b; }\n  int k = a++;\n};\n",
         true},
        {"class D isclass C { public int x = K + B.L + M, y = E.N * 2; public define int M = K + 1; };\n"
         "class C { public define int K = 5; };\n"
         "static class B { public define int L = E.N + 1; };\n"
         "static class E { public define int N = 3; public define float F = N; public define string T = \"t\" + N; };\n"
         "class G { string s = E.T + E.F; int h(D d) { return d.M; } };\n",
         true},
        {"class P { int n = 3; int p(); Q q = new Q(); int p() { return n; } string s = \"p\"; };\n"
         "class Q { public int m = 1; };\n",
         true},
        // A chain of defines each using the next.
        {"class A { define int K0 = K1 + 1; define int K1 = K2 + 1; define int K2 = K3 + 1; define int K3 = 1;\n"
         "  int v = K0; };\n",
         true},
        // Errors: the same messages at the same lines.
        {"class D isclass C { public int x = K + Z; };\nclass C { public define int K = W; int u = \"s\";\n"
         "  int w =\n    1.5 + \"a\";\n};\n"
         "class E { define int A = B; define int B = A; int f() { return A; } int v = 2; };\n",
         false},
        {"class A { int v = f(); int f() { return 1; } string s = 3 - \"x\"; B b = new B(); };\n", false},
        // A define first used in a body, while the body is being read: its
        // initialiser is parsed then (the body's reading goes on after it).
        {"class A { int f() {\n  int x;\n  x = B.K;\n  x = x + B.L * 2;\n  return x + 1;\n  }\n};\n"
         "static class B { public define int K = (1 + 2) * 3; public define int L = K - 1; public define string S = \"s\" + L; };\n",
         true},
        {"class A { int f() {\n  int x;\n  x = B.K;\n  x = x + \"y\";\n  return x;\n  }\n};\n"
         "static class B { public define int K = (1 + 2) * \"3\"; };\n",
         false},
        // No body and only constants: the source goes before the checks.
        {"class A { int i = 7; float f = 2.5; bool b = true; define int K = 3; public int k = K; };\n"
         "class B isclass A { int j = 'c'; define float F = 1; };\n",
         true},
        {"class A { int i = 7; int i = 8; };\nclass B { define int K = 2.5; int j = 1; };\nclass A { int k = 2; };\n",
         false},
        // One constant kept as it is: each kind, negated, converted.
        {"class A { bool b = false; int i = 0x7FFFFFFF, j = 'z'; float f = 1.5, g = 3; int n = -2; bool c = 1; };\n", true},
        // Defines of one constant: of their own type (taken as they are),
        // converted, used in a body, an initialiser and another define.
        {"class A { public define int K = 4, N = -7, H = 0x10; public define float F = 2.5, G = 1;\n"
         "  public define bool T = true, U = 0; public define int C = 'c';\n"
         "  int f() { return K + N + H + C; } float v = F + G + K; bool t = T; define int L = K * 2; };\n"
         "class B { int w = E.L + E.K; float g = E.G; };\n"
         "static class E { public define int K = 9, L = K + 1; public define float G = 3; };\n",
         true},
        // Their classes' bases are resolved (and reported) as before.
        {"class A isclass Z { public define int K = 4; define float F = 2.5; int f() { return K; } };\n"
         "class B isclass C { define int L = 1; int w = L; };\nclass C isclass B { define bool M = false; };\n"
         "class D { define int I = 2.5; define string S = 3; define bool Q = 1.0; };\n",
         false},
    };
    for (const Case &c : cases) {
        const gstest::Compiled whole = ExpectCaseAsTheWholeParse(c.source, c.passes);
        EXPECT_EQ(whole.written, c.passes) << c.source;
        if (!c.passes) {
            EXPECT_GE(whole.messages.size(), 3u) << c.source;
        }
    }
}


// Large classes take their member lists and sort buffers sized once from
// what the parse counted: classes of many defines and initialised members,
// a few and many in turn (the buffers of a large table go, a small one's
// stay for the next), plain members between them and a name declared
// twice deep in a long list give the whole parse's library and messages.
TEST(Library, LargeMemberListsSizedOnceKeepTheOutput) {
    const auto members = [](const std::string &cls, int count, int duplicateAt) {
        std::string s = "class " + cls + " {\n";
        for (int i = 0; i < count; ++i) {
            const std::string n = std::to_string(i);
            if (i % 3 == 0)
                s += "  public define int K" + n + " = " + n + ";\n";
            else if (i % 3 == 1)
                s += "  public int m" + n + " = " + n + " + 1;\n";
            else
                s += "  int p" + n + ", q" + n + ";\n";
            if (i == duplicateAt) s += "  public int m1 = 2;\n";
        }
        return s + "  int f() { return K0 + m1; }\n};\n";
    };
    struct Case {
        std::string source;
        bool passes;
    };
    const Case cases[] = {
        {members("A", 1500, -1) + members("B", 4, -1) + members("C", 700, -1) + members("D", 2500, -1) +
             members("E", 30, -1),
         true},
        {members("A", 2500, -1) + members("B", 1200, 1100) + members("C", 3, -1), false},
    };
    for (const Case &c : cases) {
        const gstest::Compiled whole = WholeParse(c.source);
        const gstest::Compiled compiled = gstest::Compile(c.source);
        EXPECT_EQ(compiled.result == 0, c.passes) << (compiled.messages.empty() ? "" : compiled.messages[0]);
        EXPECT_EQ(whole.written, c.passes);
        ExpectWholeParsesOutput(compiled, whole, "");
    }
}

// An operand in parentheses is the operand itself: parentheses around a
// name, a constant, a call, an operand already in parentheses or a chain
// (long enough to be read an operator at a time, or not) change no byte of
// the library and no message, in bodies and in class-level initialisers,
// and the whole parse gives the same.
TEST(Library, ParenthesesAroundAnOperandChangeNoByte) {
    std::string chain = "x";
    for (int i = 0; i < 20; ++i) chain += " + " + std::to_string(i);
    struct Case {
        std::string plain, parenthesised;
        bool passes;
    };
    const Case cases[] = {
        {"x", "(x)", true},
        {"x", "((((x))))", true},
        {"-x", "-(x)", true},
        {"x * 3", "(x) * (3)", true},
        {"(x + 1) * 3", "(((x + 1))) * 3", true},
        {"x << 1 | 3", "((x) << (1)) | 3", true},
        {chain, "(" + chain + ")", true},
        {"1 + (" + chain + ")", "1 + (((" + chain + ")))", true},
        {"2 * (" + chain + ")", "2 * ((" + chain + "))", true},
        {"(x, 2)", "((x), (2))", true},
        {"g(x) + 1", "(g((x))) + (1)", true},
        {"\"t\"", "(\"t\")", false},           // a string for an int
        {"x ? 1", "(x) ? 1", false},           // a syntax error at the same line
    };
    for (const Case &c : cases) {
        const auto source = [](const std::string &e) {
            // At class level, a define k stands for the parameter x.
            std::string k = e;
            for (size_t at; (at = k.find('x')) != std::string::npos;) k[at] = 'k';
            return "class A {\n  define int k = 2;\n  public int n = " + k +
                   ";\n  int g(int v) { return v; }\n  int f(int x) {\n    int[] a = new int[3];\n    int y;\n"
                   "    y = " +
                   e + ";\n    return y;\n  }\n};\n";
        };
        const std::string plainSource = source(c.plain), parenthesisedSource = source(c.parenthesised);
        const gstest::Compiled plain = gstest::Compile(plainSource);
        const gstest::Compiled parenthesised = gstest::Compile(parenthesisedSource);
        EXPECT_EQ(parenthesised.result, plain.result) << c.parenthesised;
        EXPECT_EQ(plain.result == 0, c.passes) << c.plain << ": " << (plain.messages.empty() ? "" : plain.messages[0]);
        // The library without the checksums of the source text.
        auto code = [](const std::vector<uint8_t> &bytes) {
            gsltest::Library library;
            const std::string fault = gsltest::Reader(bytes.data(), bytes.size()).Read(library);
            library.sourceCrc = library.nameCrc = 0;
            for (auto &unit : library.units) unit = {};
            return fault + gsltest::Dump(library);
        };
        EXPECT_EQ(code(parenthesised.library), code(plain.library)) << c.parenthesised;
        EXPECT_EQ(parenthesised.messages, plain.messages) << c.parenthesised;
        ExpectWholeParsesOutput(parenthesised, WholeParse(parenthesisedSource), c.parenthesised);
    }
}
