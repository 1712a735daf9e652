// The semantic checks: one source per message, with its exact text and
// line; folding; what the checks leave to code generation.
#include "compile_helper.h"
#include "gsl_reader.h"
#include "gscompiler/CodeGen.h"
#include "gscompiler/Symbols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

struct MessageCase {
    const char *source;
    const char *message; // the first message, as queued
};

// Each source is a whole unit; the message is the first one queued, and the
// unit fails with its count.
const MessageCase kMessages[] = {
    {"class A {};\nclass A {};\n", "t.gs(2) : Class A has already been declared, line 2."},
    {"public class A {};\n", "t.gs(1) : Class has illegal declaration specifiers, line 1."},
    {"final class B {};\nclass A isclass B {};\n", "t.gs(2) : Cannot extend final class B, line 2."},
    {"static class B {};\nclass A isclass B {};\n", "t.gs(2) : Cannot extend static class B, line 2."},
    {"class A isclass Nope {};\n", "t.gs(1) : Class Nope has not been declared, line 1."},
    {"class A isclass B {};\nclass B isclass A {};\n", "t.gs(2) : Class B and A causes cyclic derivation, line 2."},
    {"class A isclass A {};\n", "t.gs(1) : Class A and A causes cyclic derivation, line 1."},
    {"class A { static void f() {} };\n", "t.gs(1) : Function has illegal declaration specifiers, line 1."},
    {"class A { native thread void f(); };\n", "t.gs(1) : Function has illegal declaration specifiers, line 1."},
    {"class A { void f();\npublic void f() {} };\n", "t.gs(2) : Function specifiers differ from prototype, line 2."},
    {"class A { void f();\nint f() { return 1; } };\n", "t.gs(2) : Function differs only by return type, line 2."},
    {"class A { void f() {}\nvoid f() {} };\n", "t.gs(2) : Function f already declared, line 2."},
    {"class B { final void f() {} };\nclass A isclass B {\nvoid f() {} };\n",
     "t.gs(3) : Cannot override final function, line 3."},
    {"class A { thread int f() { return 1; } };\n", "t.gs(1) : thread function must return void, line 1."},
    {"class A { Nope x; };\n", "t.gs(1) : object<Nope> not declared, line 1."},
    {"class A { int x;\nfloat x; };\n", "t.gs(2) : Variable x already declared in this scope, line 2."},
    // A class's first two members are held without an array, the next in one.
    {"class A { int x; int y;\nfloat y; };\n", "t.gs(2) : Variable y already declared in this scope, line 2."},
    {"class A { int x; int y;\nfloat x; };\n", "t.gs(2) : Variable x already declared in this scope, line 2."},
    {"class A { int x; int y; int z;\nfloat x; };\n", "t.gs(2) : Variable x already declared in this scope, line 2."},
    {"class A { int x; int y; int z; int w; int v;\nint z; };\n",
     "t.gs(2) : Variable z already declared in this scope, line 2."},
    {"class A { int x; void f() {}\nvoid f() {} };\n", "t.gs(2) : Function f already declared, line 2."},
    {"class A { int x; int y; void f() {}\nvoid f() {} };\n", "t.gs(2) : Function f already declared, line 2."},
    {"class A { void f() { int x;\nint x; } };\n", "t.gs(2) : Variable x already declared in this scope, line 2."},
    {"class A { static int x; };\n", "t.gs(1) : member declaration has invalid specifiers, line 1."},
    {"class A { define int x; };\n", "t.gs(1) : define variable must have a const assignment, line 1."},
    {"class A { void f() {\nwhile (f()) {} } };\n", "t.gs(2) : invalid while expression, line 2."},
    {"class A { void f() { if (true) {} else if (f()) {} } };\n", "t.gs(1) : invalid if expression, line 1."},
    {"class A { void f() { g(); } };\n", "t.gs(1) : function g not declared, line 1."},
    {"class B {};\nclass A { void f(B b) {\nb.g(); } };\n",
     "t.gs(3) : function g not declared in class B or derivative, line 3."},
    {"class B { void g() {} };\nclass A { void f(B b) { b.g(); } };\n",
     "t.gs(2) : function g not public in object B, line 2."},
    {"class A { void g(int a) {} void g(bool a) {} void f() { g(1.5); } };\n",
     "t.gs(1) : function call g is ambiguous, line 1."},
    {"class A { void g(int a) {} void f() { g(y); } };\n", "t.gs(1) : variable y not declared, line 1."},
    {"class B { int y; };\nclass A { void f(B b) { int x; x = b.y; } };\n",
     "t.gs(2) : member y not public in object B, line 2."},
    {"class B { };\nclass A { void f(B b) { int x; x = b.y; } };\n",
     "t.gs(2) : member y does not exist in object B, line 2."},
    {"class A { void f(int i) { int x; x = i.y; } };\n",
     "t.gs(1) : . operator cannot be used on a non-reference type, line 1."},
    {"class A { void f(object o) { int x; x = o.y; } };\n", "t.gs(1) : unknown object class for '.' operator, line 1."},
    {"class A { void f(int i) { int x; x = i[0]; } };\n", "t.gs(1) : int not an array type for [] operator, line 1"},
    {"class A { void f(int[] a) { int x; x = a[1.5]; } };\n", "t.gs(1) : index not integral for [] operator, line 1"},
    {"class A { void f(float g) { float h; h = g[1,2]; } };\n",
     "t.gs(1) : float not an array type for [,] operator, line 1"},
    {"class A { void f(string s) { s = s[\"a\",]; } };\n", "t.gs(1) : left index not integral for [,] operator, line 1"},
    {"class A { void f(string s) { s = s[,true]; } };\n", "t.gs(1) : right index not integral for [,] operator, line 1"},
    {"class A { void f(int i) { int x; x = i.size(); } };\n", "t.gs(1) : .size operator requires an array type, line 1."},
    {"class A { void f(int v) { bool b; b = v.isclass(A); } };\n", "t.gs(1) : .isclass operator requires an object type, line 1."},
    {"class A { void f(object o) { bool b; b = o.isclass(Nope); } };\n",
     "t.gs(1) : class Nope not declared for .isclass operator, line 1."},
    {"static class S {};\nclass A { void f() { object o; o = new S(); } };\n",
     "t.gs(2) : cannot new static or game class, line 2."},
    {"class A { void f() { object o; o = new object(); } };\n", "t.gs(1) : cannot new unnamed object, line 1."},
    {"class A { void f() { int i; i = new int(); } };\n", "t.gs(1) : cannot new type int, line 1."},
    {"class A { void f() { object o; o = new Nope(); } };\n",
     "t.gs(1) : cannot find class Nope in this translation unit, line 1."},
    {"class A { void f() { object o; o = new A(1); } };\n", "t.gs(1) : constructors not yet supported, line 1."},
    {"class A { void f() { int[] a; a = new int[1.5]; } };\n", "t.gs(1) : non-integral expression for new[], line 1."},
    {"class A { void f() { wait() { } } };\n", "t.gs(1) : wait statement must have at least 1 on statement, line 1."},
    {"class A { void f() { wait() { on 1, \"b\": break; } } };\n",
     "t.gs(1) : on statement requires string constant for major and minor message types, line 1"},
    {"class A { void f(int i) { wait() { on \"a\", \"b\", i: break; } } };\n",
     "t.gs(1) : on statement requires object type for third parameter, line 1"},
    {"class S { public void g() {} };\nclass A { void f() { S.g(); } };\n", "t.gs(2) : class S is not static, line 2."},
    {"class A { void f(float v) { switch (v) { case 1: default: break; } } };\n",
     "t.gs(1) : switch expression not integral, line 1."},
    {"class A { void f(int v) { switch (v) { default: break; } } };\n", "t.gs(1) : switch statement without case, line 1."},
    {"class A { void f(int v) { switch (v) { case 1: break; } } };\n",
     "t.gs(1) : switch statement without default, line 1."},
    {"class A { void f(int v) { switch (v) { case v: break; default: break; } } };\n",
     "t.gs(1) : case expression not constant or integral, line 1."},
    {"class A { void f(int v) { case 1: v = 2; } };\n", "t.gs(1) : illegal case, line 1."},
    {"class A { void f(int v) { default: v = 2; } };\n", "t.gs(1) : illegal default, line 1."},
    {"class A { void f(int v) { switch (v) { case 1: default: break;\ndefault: break; } } };\n",
     "t.gs(2) : switch already has default, line 2."},
    {"class A { void f() { break; } };\n", "t.gs(1) : illegal break, line 1."},
    {"class A { void f() { continue; } };\n", "t.gs(1) : illegal continue, line 1."},
    {"class A { int f() { return \"s\"; } };\n", "t.gs(1) : return type mismatch, expecting int, line 1."},
    {"class A { void f() { return 1; } };\n", "t.gs(1) : return type mismatch, expecting void, line 1."},
    {"class A { int f() { int x;\n} };\n", "t.gs(2) : expecting return type of int, line 2."},
    {"class A { void f() { int x; x = \"s\"; } };\n", "t.gs(1) : cannot cast from string to int, line 1."},
    {"class B {};\nclass C {};\nclass A { void f(B b) { C c; c = b; } };\n",
     "t.gs(3) : cannot cast from object<B> to object<C>, line 3."},
    {"class A { void f() { 1 = 2; } };\n", "t.gs(1) : illegal l-value for assignment, line 1."},
    {"class A { void f() { int x; x = 1 - \"s\"; } };\n", "t.gs(1) : illegal types for operand -, line 1"},
    {"class A { void f() { bool b; b = null == 1; } };\n", "t.gs(1) : illegal types for operand ==, line 1"},
    {"class A { void f() { int x; x = -\"s\"; } };\n", "t.gs(1) : illegal types for unary operand -, line 1"},
    {"class A { void f() { 3++; } };\n", "t.gs(1) : expression not an l-value for ++ operator, line 1"},
    {"class A { void f() { int x; x = y; } };\n", "t.gs(1) : variable y not declared, line 1."},
    {"static class A { void f() { object o; o = me; } };\n", "t.gs(1) : me keyword invalid in static, line 1."},
    {"class A { void f() { object o; o = cast<Nope>(o); } };\n", "t.gs(1) : class Nope not defined, line 1."},
    // copy: both sides arrays (or strings) of one type; the target is stored into.
    {"class A { void f(int i, int[] a) { i.copy(a); } };\n", "t.gs(1) : .copy operator requires an array type, line 1."},
    {"class A { void f(int i, int[] a) { a.copy(i); } };\n", "t.gs(1) : .copy expression must be an array type, line 1."},
    {"class A { void f(float[] b, int[] a) {\na.copy(b); } };\n",
     "t.gs(2) : left and right types incompatible for .copy operator, line 2."},
    {"class B {};\nclass C {};\nclass A { void f(B[] b, C[] c) { b.copy(c); } };\n",
     "t.gs(3) : left and right types incompatible for .copy operator, line 3."},
    {"class A { int[] g() { return null; } void f(int[] a) { g().copy(a); } };\n",
     "t.gs(1) : illegal l-value for assignment, line 1."},
    // inherited: the base version of the current function.
    {"class B { void f() {} };\nclass A isclass B { void f() {\ninherited(1); } };\n",
     "t.gs(3) : 'inherited' can only be used on current function, line 3."},
    {"class B { public void f() {} };\nclass A isclass B { void f(A o) { o.inherited(); } };\n",
     "t.gs(2) : 'inherited' can only be used on current function, line 2."},
    {"class B { void f() {} };\nclass A isclass B { thread void f() { inherited(); } };\n",
     "t.gs(2) : 'inherited' can not be used on native or thread function, line 2."},
    {"class B { thread void f() {} };\nclass A isclass B { void g() {} void f() { inherited(); } };\n",
     "t.gs(2) : 'inherited' can not be used on native or thread function, line 2."},
    {"class A { int x = inherited(); };\n", "t.gs(1) : internal compiler error while parsing 'inherited', line 1."},
    {"class B { void f() {} };\nclass A isclass B { void f(int x) { inherited(x); } };\n",
     "t.gs(2) : function f not declared in class A or derivative, line 2."},
    // Class names as values and qualified names.
    {"class S {};\nclass A { void f() { object o; o = S; } };\n", "t.gs(2) : class S is not static, line 2."},
    {"class S { public int x; };\nclass A { void f() { int i; i = S.x; } };\n", "t.gs(2) : class S is not static, line 2."},
    {"class A { void f() { int x; x = Nope.y; } };\n",
     "t.gs(1) : Nope is not a static class or variable within this class, line 1."},
    {"class A { void f() { Nope.g(); } };\n", "t.gs(1) : Nope is not a static class or variable within this class, line 1."},
    {"static class S { int x; };\nclass A { void f() { int i; i = S.x; } };\n",
     "t.gs(2) : member x not public in object S, line 2."},
    {"class A { void f() { int x; x = (1, \"s\"); } };\n", "t.gs(1) : cannot cast from string to int, line 1."},
    {"class A { int f() { return 1, \"s\"; } };\n", "t.gs(1) : return type mismatch, expecting int, line 1."},
    {"class A { void f() { if (1, f()) {} } };\n", "t.gs(1) : invalid if expression, line 1."},
    {"class A { void f() { for (;\nf();) {} } };\n", "t.gs(2) : invalid for expression, line 2."},
    // A call of something that names no function.
    {"class A { void f(int[] a) { a[0](); } };\n", "Internal compiler error."},
};

TEST(Semantics, EachMessageWithItsTextAndLine) {
    for (const MessageCase &c : kMessages) {
        if (!c.message) continue;
        SCOPED_TRACE(c.source);
        const gstest::Compiled r = gstest::Compile(c.source);
        EXPECT_NE(r.result, 0);
        EXPECT_FALSE(r.written);
        ASSERT_GE(r.messages.size(), 3u);
        EXPECT_EQ(r.messages[0], c.message);
        EXPECT_EQ(r.messages.back(), "\nBuild Failed...");
        EXPECT_EQ(r.messages[r.messages.size() - 2].rfind("(t.gs) ", 0), 0u) << r.messages[r.messages.size() - 2];
    }
}

TEST(Semantics, AFailingArgumentIsAnErrorInTheCall) {
    const gstest::Compiled r = gstest::Compile("class A { void g(int a) {} void f() { g(y); } };\n");
    ASSERT_GE(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[1], "t.gs(1) : Error in expression, line 1.");
}

TEST(Semantics, ErrorsAreCountedPerUnit) {
    const gstest::Compiled r = gstest::Compile("class A { void f() { int x; x = \"s\";\nx = y; } };\n");
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(r.messages, (std::vector<std::string>{"t.gs(1) : cannot cast from string to int, line 1.",
                                                    "t.gs(2) : variable y not declared, line 2.",
                                                    "(t.gs) 2 semantic error(s)", "\nBuild Failed..."}));
}

TEST(Semantics, ValidSourcesPass) {
    const char *const ok[] = {
        "class A { void f() { string s; s = \"a\" + 1; } };\n",      // string + int is a string
        "class A { void f() { string s; bool b; b = s == null; b = null == null; } };\n",
        "class A { int f(string s, int[] a) { return s[0] + a[1] + s.size(); } };\n", // indexing gives ints
        "class A { void f() { int x; while (x < 3) { if (x == 2) break; x++; } } };\n",
        "class A { int x; void f() { x = 2; } };\n",
        "class A { define int N = 4; int f() { return N * 2; } };\n",
        "class A { void f(); };\nclass B { void g() {} };\n", // a prototype only fails in code generation
    };
    for (const char *s : ok) {
        SCOPED_TRACE(s);
        const gstest::Compiled r = gstest::Compile(s);
        for (const std::string &m : r.messages) EXPECT_EQ(m.find("line"), std::string::npos) << m;
    }
}

// The folded constant reaches the byte code: push of the float or int.
std::vector<uint8_t> FirstCode(const std::string &source) {
    const gstest::Compiled r = gstest::Compile(source);
    EXPECT_TRUE(r.written) << (r.messages.empty() ? "" : r.messages[0]);
    gsltest::Library lib;
    EXPECT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "");
    if (lib.records.empty() || lib.records[0].functions.empty()) return {};
    return lib.records[0].functions[0].code;
}

TEST(Semantics, FoldingGivesTheConstants) {
    // 3.5f = 0x40600000, 1.5f = 0x3FC00000; 110 returns the value.
    EXPECT_EQ(FirstCode("class A { float f() { return 1 + 2.5; } };\n"),
              (std::vector<uint8_t>{30, 0x00, 0x00, 0x60, 0x40, 110}));
    EXPECT_EQ(FirstCode("class A { int f() { return 7 / 2; } };\n"), (std::vector<uint8_t>{30, 3, 0, 0, 0, 110}));
    EXPECT_EQ(FirstCode("class A { float f() { return 5.5 % 2; } };\n"),
              (std::vector<uint8_t>{30, 0x00, 0x00, 0xC0, 0x3F, 110}));
    // Wrapping at 32 bits, shift counts masked to 5 bits.
    EXPECT_EQ(FirstCode("class A { int f() { return 2147483647 + 1; } };\n"),
              (std::vector<uint8_t>{30, 0, 0, 0, 0x80, 110}));
    EXPECT_EQ(FirstCode("class A { int f() { return 1 << 33; } };\n"), (std::vector<uint8_t>{30, 2, 0, 0, 0, 110}));
    // Division by the constant 0 stays for run time, without a message.
    EXPECT_EQ(FirstCode("class A { int f() { return 1 / 0; } };\n"),
              (std::vector<uint8_t>{30, 1, 0, 0, 0, 30, 0, 0, 0, 0, 3, 110}));
    // A comparison folds to a bool constant.
    EXPECT_EQ(FirstCode("class A { bool f() { return 2 < 3; } };\n"), (std::vector<uint8_t>{11, 110}));
}

TEST(Semantics, NestingBeyondTheWalkerStackFails) {
    // Nested on the right: a chain on the left ("((1 + 1) + 1)") is one
    // level however long it is.
    std::string expr = "1";
    for (int i = 0; i < 200; ++i) expr = "(1 + " + expr + ")";
    // Not folded away first: the walker stops before it reaches the leaves.
    const gstest::Compiled r = gstest::Compile("class A { int f() { int x; return x + " + expr + "; } };\n");
    EXPECT_NE(r.result, 0);
    EXPECT_FALSE(r.written);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages[0], "t.gs(1) : Stack overflow; code nested too deep (at most 128 levels), line 1.");
}

TEST(Semantics, ManyLocalsAreCheckedAndTheLocalPastTheLimitIsReported) {
    // 70,000 locals: declaring and finding them costs no scan of the others;
    // slot 65,535 and above cannot be encoded in 16 bits beside the
    // temporary slot, so the local that passes the limit is reported, once.
    std::string source = "class A { void f() { int v0";
    for (int i = 1; i < 70000; ++i) source += ", v" + std::to_string(i);
    source += ";\nv1 = 1; v69999 = 2; } };\n";
    const gstest::Compiled r = gstest::Compile(source);
    EXPECT_FALSE(r.written);
    EXPECT_EQ(r.messages, (std::vector<std::string>{
                              "t.gs(1) : too many local variables (at most 65534 with the parameters), line 1.",
                              "(t.gs) 1 semantic error(s)", "\nBuild Failed..."}));
    // A redeclaration in the same block is still found, one in an inner block is allowed.
    const gstest::Compiled twice = gstest::Compile("class A { void f(int a) { int b; { int a; int b; }\nint b; } };\n");
    ASSERT_FALSE(twice.messages.empty());
    EXPECT_EQ(twice.messages[0], "t.gs(2) : Variable b already declared in this scope, line 2.");
    EXPECT_EQ(twice.result, 1);
}

// Each name finds its innermost local while blocks open and close: many
// names of outer blocks hidden by inner ones of other types, names that
// leave with their block (whichever order they were entered, so the
// lookup's slots are taken back in any order), and parameters hidden in
// a block. Each use of a wrong type is an error at its line, and only
// those are.
TEST(Semantics, LocalsHiddenAndLeavingWithTheirBlocksAreFoundByName) {
    std::string body;
    std::vector<std::string> expected;
    int line = 2;
    const auto add = [&](const std::string &text, bool fails, const char *message = "cannot cast from string to int") {
        body += text + "\n";
        if (fails) expected.push_back("t.gs(" + std::to_string(line) + ") : " + message + ", line " + std::to_string(line) + ".");
        ++line;
    };
    for (int i = 0; i < 300; ++i) add("int n" + std::to_string(i) + ";", false);
    add("{", false);
    for (int i = 0; i < 300; i += 2) add("string n" + std::to_string(i) + "; string m" + std::to_string(i) + ";", false);
    add("n0 = \"s\"; n1 = 1; n298 = \"t\"; m2 = \"u\"; p = \"v\";", false);
    add("n1 = \"x\";", true);
    add("{ int p; p = \"y\"; }", true);
    add("}", false);
    add("n0 = 1; n298 = 2; n1 = 3; p = \"w\";", false);
    add("n0 = \"z\";", true);
    add("m2 = 1;", true, "variable m2 not declared");
    for (int i = 0; i < 300; i += 7) add("n" + std::to_string(i) + " = " + std::to_string(i) + ";", false);
    const gstest::Compiled r = gstest::Compile("class A { void f(string p) {\n" + body + "} };\n");
    ASSERT_GE(r.messages.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(r.messages.begin(), r.messages.begin() + std::ptrdiff_t(expected.size())),
              expected);
    EXPECT_EQ(r.result, int(expected.size()));
}

// A function whose body the first parse drops keeps its parameters without
// their nodes; they are checked, declared and reported as before, with their
// own lines.
TEST(Semantics, ParametersOfDroppedBodies) {
    struct Case {
        const char *source;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"class A { void f(int a,\nint a) { } };\n",
         {"t.gs(2) : Variable a already declared in this scope, line 2.", "(t.gs) 1 semantic error(s)",
          "\nBuild Failed..."}},
        {"class A { void f(int a,\nNope b) { } };\n",
         {"t.gs(2) : object<Nope> not declared, line 2.", "(t.gs) 1 semantic error(s)", "\nBuild Failed..."}},
        {"class A { void f(int a) { int a; } };\n",
         {"t.gs(1) : Variable a already declared in this scope, line 1.", "(t.gs) 1 semantic error(s)",
          "\nBuild Failed..."}},
        // A prototype keeps its parameter nodes; its definition does not.
        {"class A { void f(int a);\nvoid g() { f(\"s\"); }\nvoid f(int b) { b = c; } };\n",
         {"t.gs(2) : Error in expression, line 2.", "t.gs(3) : variable c not declared, line 3.",
          "(t.gs) 2 semantic error(s)", "\nBuild Failed..."}},
        {"class B {};\nclass A { int f(B b,\nint[] c) { return c[0] + b; } };\n",
         {"t.gs(3) : illegal types for operand +, line 3", "(t.gs) 1 semantic error(s)", "\nBuild Failed..."}},
        // Overloads told apart by their parameters' classes.
        {"class B {};\nclass C isclass B {};\nclass A { int f(B b) { return 1; }\nint f(C c) { return 2; }\n"
         "int g() { return f(new C()); } };\n",
         {}},
        {"class A { native int n(string s, object o);\nint g(object o) { return n(1, o); } };\n", {}},
    };
    for (const Case &c : cases) {
        const gstest::Compiled r = gstest::Compile(c.source);
        EXPECT_EQ(r.messages, c.messages) << c.source;
        EXPECT_EQ(r.written, c.messages.empty()) << c.source;
    }
}

// Plain member declarations (names without initialiser) are kept as names
// and runs of them share one list node; every member keeps its slot, type,
// class and visibility, in declaration order among the others, and a
// repeated name is reported at its own line.
TEST(Semantics, MemberRunsKeepSlotsTypesAndLines) {
    struct Member {
        const char *name;
        uint32_t type;
        bool isPublic;
        uint32_t slot;
        bool ofClassB;
    };
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> messages;
        std::vector<Member> members; // of class A
    };
    const std::string plain = "class A {\n int a;\n int b, c;\n public int d;\n int e = 4;\n int f;\n"
                              " string s;\n define int D = 2;\n int g;\n B o;\n B p;\n int[] h;\n public int i;\n"
                              " int j;\n int f2() { return a + j + D; }\n};\nclass B {};\n";
    const std::vector<Member> plainMembers = {
        {"a", 2, false, 0, false}, {"b", 2, false, 1, false}, {"c", 2, false, 2, false}, {"d", 2, true, 3, false},
        {"e", 2, false, 4, false}, {"f", 2, false, 5, false}, {"s", 4, false, 6, false}, {"g", 2, false, 7, false},
        {"o", 5, false, 8, true},  {"p", 5, false, 9, true},  {"h", 8, false, 10, false}, {"i", 2, true, 11, false},
        {"j", 2, false, 12, false},
    };
    const Case cases[] = {
        {{{"t.gs", plain}}, {}, plainMembers},
        // Repeats inside a run and across runs, at their own lines.
        {{{"t.gs", "class A {\n int a;\n int b;\n int a;\n int c, b;\n int d; };\n"}},
         {"t.gs(4) : Variable a already declared in this scope, line 4.",
          "t.gs(5) : Variable b already declared in this scope, line 5.", "(t.gs) 2 semantic error(s)",
          "\nBuild Failed..."},
         {}},
        // An unknown class type is reported for each declaration.
        {{{"t.gs", "class A {\n Nope x;\n Nope y;\n int z; };\n"}},
         {"t.gs(2) : object<Nope> not declared, line 2.", "t.gs(3) : object<Nope> not declared, line 3.",
          "(t.gs) 2 semantic error(s)", "\nBuild Failed..."},
         {}},
        // An included unit's runs: its texts go once it is checked, its
        // members' names stay.
        {{{"t.gs", "include \"lib.gs\"\nclass A isclass L {\n int z;\n int f() { return x + y + z; }\n};\n"},
          {"lib.gs", "class L {\n int x;\n int y;\n};\n"}},
         {},
         {{"z", 2, false, 2, false}}},
    };
    for (const Case &c : cases) {
        const gstest::Compiled r = gstest::Compile(c.files);
        EXPECT_EQ(r.messages, c.messages) << c.files[0].second;
        if (!c.messages.empty()) continue;
        ASSERT_TRUE(r.written) << c.files[0].second;
        gsltest::Library lib;
        ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "");
        const gsltest::ClassRecord *a = nullptr;
        uint32_t classB = 0xFFFFFFFF;
        for (size_t i = 0; i < lib.classes.size(); ++i)
            if (lib.strings[lib.classes[i].second] == "B") classB = uint32_t(i);
        for (const gsltest::ClassRecord &record : lib.records)
            if (lib.strings[record.name] == "A") a = &record;
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->variables.size(), 5 * c.members.size()) << c.files[0].second;
        for (const Member &m : c.members) {
            bool found = false;
            for (size_t v = 0; v < a->variables.size(); v += 5) {
                if (lib.strings[a->variables[v]] != m.name) continue;
                found = true;
                EXPECT_EQ(a->variables[v + 1], m.type) << m.name;
                EXPECT_EQ(a->variables[v + 2], m.ofClassB ? classB : 0xFFFFFFFF) << m.name;
                EXPECT_EQ(a->variables[v + 3], m.isPublic ? 1u : 0u) << m.name;
                EXPECT_EQ(a->variables[v + 4], m.slot) << m.name;
            }
            EXPECT_TRUE(found) << m.name;
        }
    }
}

// The member table's order: 31 buckets of h = h * 3 + c, each in strcmp
// order, for names that share long beginnings, differ only past their 8th
// byte, or are the beginning of another; and for classes of a hundred and
// of thousands of members, one after another (the sort's buffers are let
// go after a large class and made again for the next).
TEST(Semantics, MemberTableOrderOfNamesWithLongBeginnings) {
    const std::vector<std::string> shortNames = {
        "abcdefgh", "abcdefghA", "abcdefghX", "abcdefg", "abcdefgi", "abcdefghAA", "abcdefghAB", "zz",
        "Z", "a", "abcdefghijklmnopq", "abcdefghijklmnopr", "m1", "m10", "m100", "m2", "x_12345678", "x_1234567"};
    std::vector<std::string> manyNames = shortNames;
    for (int i = 0; i < 3000; ++i) {
        manyNames.push_back("m" + std::to_string(i * 7));
        if (i % 3 == 0) manyNames.push_back("abcdefgh_" + std::to_string(i));
    }
    // A few names are sorted at once, more are placed by bucket first.
    const std::vector<std::string> someNames(manyNames.begin(), manyNames.begin() + 100);
    const std::vector<std::vector<std::vector<std::string>>> cases = {
        {shortNames},
        {someNames},
        {manyNames},
        {manyNames, shortNames, someNames, manyNames},
    };
    const auto bucket = [](const std::string &n) {
        uint32_t h = 0;
        for (char c : n) h = h * 3 + uint32_t(int32_t(static_cast<signed char>(c)));
        return h % 31;
    };
    for (const std::vector<std::vector<std::string>> &classes : cases) {
        std::string source;
        for (size_t c = 0; c < classes.size(); ++c) {
            source += "class A" + std::to_string(c) + " {\n";
            for (const std::string &n : classes[c]) source += "  int " + n + ";\n";
            source += "};\n";
        }
        const gstest::Compiled r = gstest::Compile(source);
        ASSERT_TRUE(r.written) << (r.messages.empty() ? "" : r.messages[0]);
        gsltest::Library lib;
        ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "");
        ASSERT_EQ(lib.records.size(), classes.size());
        for (size_t c = 0; c < classes.size(); ++c) {
            std::vector<std::string> written;
            for (size_t v = 0; v < lib.records[c].variables.size(); v += 5)
                written.push_back(lib.strings[lib.records[c].variables[v]]);
            std::vector<std::string> expected = classes[c];
            std::sort(expected.begin(), expected.end(), [&](const std::string &a, const std::string &b) {
                if (bucket(a) != bucket(b)) return bucket(a) < bucket(b);
                return std::strcmp(a.c_str(), b.c_str()) < 0;
            });
            EXPECT_EQ(written, expected) << "class " << c << " of " << classes.size();
        }
    }
}

TEST(Semantics, AFunctionWithoutBodyStillFailsInCodeGeneration) {
    const gstest::Compiled r = gstest::Compile("class A { void f(); };\n");
    EXPECT_NE(r.result, 0);
    EXPECT_FALSE(r.written);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back(), "\nInternal Code Generation Error...");
}

TEST(Symbols, SharedNamesAreCopiesOfTheirOwnTextAlone) {
    GSCompiler::GSSymbolTable table;
    // Far more texts than the cache has slots, each asked for twice in
    // turn and again later: every answer holds the text asked for, and one
    // asked for right after itself is the same copy.
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i) names.push_back("$int@::f" + std::to_string(i % 7000) + "(C" + std::to_string(i) + ")");
    for (const std::string &name : names) {
        const char *first = table.ShareName(name.c_str());
        const char *again = table.ShareName(name.c_str());
        ASSERT_STREQ(first, name.c_str());
        EXPECT_EQ(first, again);
        EXPECT_NE(first, name.c_str());
    }
    for (const std::string &name : names) ASSERT_STREQ(table.ShareName(name.c_str()), name.c_str());
    EXPECT_STREQ(table.ShareName(""), "");
    // The texts go with the table's reset: what is shared after it is new.
    table.Reset();
    for (int i = 0; i < 300; ++i) {
        const std::string name = "P" + std::to_string(i);
        ASSERT_STREQ(table.ShareName(name.c_str()), name.c_str());
    }
}

TEST(Symbols, ClassesOfTheSameSignaturesInAnIncludedUnitKeepTheirOverloads) {
    // Many classes of one include declare the same overloads told apart by
    // their parameters' classes and returning either: each call takes the
    // overload its argument names, and the return types stay each its own.
    std::string unit = "class P { };\nclass Q { };\n";
    for (int i = 0; i < 600; ++i)
        unit += "class K" + std::to_string(i) + " { public P g(P p) { return p; } public Q g(Q q) { return q; } public int h(P p, Q q) { return " +
                std::to_string(i) + "; } };\n";
    std::string root = "include \"u.gs\"\nclass R { void f(P p, Q q) {\n";
    for (int i = 0; i < 600; i += 37) {
        const std::string k = "K" + std::to_string(i);
        root += k + " k" + std::to_string(i) + " = new " + k + "(); P a" + std::to_string(i) + " = k" + std::to_string(i) +
                ".g(p); Q b" + std::to_string(i) + " = k" + std::to_string(i) + ".g(q); int c" + std::to_string(i) +
                " = k" + std::to_string(i) + ".h(p, q);\n";
    }
    root += "} };\n";
    const gstest::Compiled r = gstest::Compile({{"t.gs", root}, {"u.gs", unit}});
    ASSERT_EQ(r.result, 0) << (r.messages.empty() ? "" : r.messages[0]);
    EXPECT_TRUE(r.written);
    // Crossed: a Q where the P overload's result goes is refused.
    const gstest::Compiled crossed =
        gstest::Compile({{"t.gs", "include \"u.gs\"\nclass R { void f(Q q) { K599 k = new K599();\nP a = k.g(q); } };\n"},
                         {"u.gs", unit}});
    EXPECT_NE(crossed.result, 0);
    ASSERT_FALSE(crossed.messages.empty());
    EXPECT_EQ(crossed.messages[0].rfind("t.gs(3) : ", 0), 0u) << crossed.messages[0];
    EXPECT_EQ(crossed.messages[0].find("parse"), std::string::npos) << crossed.messages[0];
}

TEST(CodeRecords, ABodysReferencesKeepTheirOrderAcrossEveryBlock) {
    // Around each block's end (2, 6, ... 510, then 256 a block).
    for (const size_t count : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(6), size_t(7), size_t(509),
                               size_t(510), size_t(511), size_t(765), size_t(766), size_t(767), size_t(3000)}) {
        SCOPED_TRACE(count);
        GSCompiler::GSCFunction::RefList refs;
        for (size_t i = 0; i < count; ++i) refs.push_back({uint32_t(i), int32_t(i * 3), uintptr_t(i * 2 + 1)});
        ASSERT_EQ(refs.size(), count);
        EXPECT_EQ(refs.empty(), count == 0);
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(refs[i].at, uint32_t(i));
            ASSERT_EQ(refs[i].line, int32_t(i * 3));
            ASSERT_EQ(refs[i].TextAt(), uint32_t(i));
        }
        for (GSCompiler::GSCFunction::Ref &ref : refs) ref.at += 7;
        size_t seen = 0;
        const GSCompiler::GSCFunction::RefList &read = refs;
        for (const GSCompiler::GSCFunction::Ref &ref : read) ASSERT_EQ(ref.at, uint32_t(seen++ + 7));
        EXPECT_EQ(seen, count);
        GSCompiler::GSCFunction::RefList taken;
        taken.push_back({1, 1, 1});
        taken.swap(refs);
        EXPECT_EQ(taken.size(), count);
        ASSERT_EQ(refs.size(), 1u);
        EXPECT_EQ(refs[0].at, 1u);
        if (count) EXPECT_EQ(taken[count - 1].at, uint32_t(count - 1 + 7));
    }
}

} // namespace
