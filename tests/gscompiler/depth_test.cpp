// Depths the input sets: chains of includes and of defines compile at any
// length without recursion (checked on a thread with a small stack, where a
// recursion per level would run out), and nesting stops at its limit with a
// message that names the line and the limit.
#include "compile_helper.h"
#include "gsl_reader.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Runs fn on a thread whose stack is stackBytes.
void OnSmallStack(size_t stackBytes, const std::function<void()> &fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
    pthread_t thread;
    auto *job = new std::function<void()>(fn);
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void *arg) -> void * {
                      auto *f = static_cast<std::function<void()> *>(arg);
                      (*f)();
                      delete f;
                      return nullptr;
                  },
                  job),
              0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

constexpr size_t kSmallStack = 1024 * 1024;

// The names of a library's classes, in the order of their indices.
std::vector<std::string> ClassNames(const gsltest::Library &lib) {
    std::vector<std::string> names;
    for (const auto &c : lib.classes) names.push_back(lib.strings.at(c.second));
    return names;
}

// The code of a function that returns the int constant v.
std::vector<uint8_t> ReturnsConstant(int v) { return {30, uint8_t(v), uint8_t(v >> 8), 0, 0, 110}; }

// Compiles source on a small stack: it compiles, and its first class's
// first function returns the int constant v.
void ExpectReturnsConstant(const std::string &source, int v) {
    gstest::Compiled r;
    OnSmallStack(kSmallStack, [&] { r = gstest::Compile(source); });
    ASSERT_EQ(r.result, 0) << v << (r.messages.empty() ? "" : r.messages[0]);
    gsltest::Library lib;
    ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "") << v;
    ASSERT_FALSE(lib.records.empty()) << v;
    EXPECT_EQ(lib.records[0].functions.at(0).code, ReturnsConstant(v)) << v;
}

// u0.gs includes u1.gs, which includes u2.gs, ... up to u<n-1>.gs; the unit
// numbered broken (none: -1) names an undeclared variable.
std::vector<std::pair<std::string, std::string>> IncludeChain(int n, int broken) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < n; ++i) {
        std::string text;
        if (i + 1 < n) text += "include \"u" + std::to_string(i + 1) + ".gs\"\n";
        text += "class C" + std::to_string(i) + " { int f() { return " +
                (i == broken ? std::string("q") : std::to_string(i)) + "; } };\n";
        files.emplace_back("u" + std::to_string(i) + ".gs", text);
    }
    return files;
}

TEST(Depth, IncludeChainsOfAnyLengthCompile) {
    for (int n : {1, 2, 64, 1000}) {
        gstest::Compiled r;
        OnSmallStack(kSmallStack, [&] { r = gstest::Compile(IncludeChain(n, -1)); });
        EXPECT_EQ(r.result, 0) << n;
        ASSERT_TRUE(r.written) << n;
        gsltest::Library lib;
        ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "") << n;
        EXPECT_EQ(lib.units.size(), size_t(n)) << n;
        EXPECT_EQ(lib.records.size(), 1u) << n; // the included units' classes are not generated
    }
}

TEST(Depth, AnErrorAtTheEndOfALongIncludeChainReachesTheRoot) {
    const int n = 1000;
    gstest::Compiled r;
    OnSmallStack(kSmallStack, [&] { r = gstest::Compile(IncludeChain(n, n - 1)); });
    EXPECT_EQ(r.result, 1);
    EXPECT_FALSE(r.written);
    const std::string last = "u" + std::to_string(n - 1) + ".gs";
    EXPECT_EQ(r.messages, (std::vector<std::string>{last + "(1) : variable q not declared, line 1.",
                                                    "(" + last + ") 1 semantic error(s)", "\nBuild Failed..."}));
}

// A unit in the middle of a chain waits for its includes without its tree,
// and is parsed again from its text for its checks: its messages, with
// their lines, come after the units it includes compiled.
TEST(Depth, AUnitInTheMiddleOfAChainIsCheckedAfterItsIncludes) {
    const gstest::Compiled r = gstest::Compile(IncludeChain(5, 2));
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.messages, (std::vector<std::string>{"u2.gs(2) : variable q not declared, line 2.",
                                                    "(u2.gs) 1 semantic error(s)", "\nBuild Failed..."}));
    const gstest::Compiled good = gstest::Compile(IncludeChain(5, -1));
    EXPECT_EQ(good.result, 0);
    EXPECT_TRUE(good.messages.empty());
}

// A class of n defines, each using the one declared after it (the last is
// 1, so D0 is n); cyclic: the last uses D0.
std::string DefineChain(int n, bool cyclic) {
    std::string s = "class A {\n";
    for (int i = 0; i + 1 < n; ++i)
        s += "  define int D" + std::to_string(i) + " = D" + std::to_string(i + 1) + " + 1;\n";
    s += "  define int D" + std::to_string(n - 1) + " = " + (cyclic ? "D0 + 1" : "1") + ";\n";
    s += "  int f() { return D0; }\n};\n";
    return s;
}

TEST(Depth, DefineChainsOfAnyLengthCompile) {
    for (int n : {1, 63, 64, 65, 66, 129, 5000}) {
        gstest::Compiled r;
        OnSmallStack(kSmallStack, [&] { r = gstest::Compile(DefineChain(n, false)); });
        EXPECT_EQ(r.result, 0) << n << (r.messages.empty() ? "" : r.messages[0]);
        ASSERT_TRUE(r.written) << n;
        gsltest::Library lib;
        ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "") << n;
        ASSERT_EQ(lib.records.size(), 1u);
        ASSERT_EQ(lib.records[0].functions.size(), 2u); // f and the initialiser
        // 30 pushes the int n, 110 returns it.
        EXPECT_EQ(lib.records[0].functions[0].code,
                  ReturnsConstant(n))
            << n;
    }
}

TEST(Depth, ACycleOfDefinesIsReportedOnceByTheDefineThatClosesIt) {
    // The define whose initialiser reaches one being evaluated reports it;
    // the others through it stay silent.
    for (int n : {2, 65, 3000}) {
        gstest::Compiled r;
        OnSmallStack(kSmallStack, [&] { r = gstest::Compile(DefineChain(n, true)); });
        EXPECT_NE(r.result, 0) << n;
        const std::string line = std::to_string(n + 1);
        EXPECT_EQ(r.messages, (std::vector<std::string>{"t.gs(" + line +
                                                            ") : define variable must have a const assignment, line " +
                                                            line + ".",
                                                        "(t.gs) 1 semantic error(s)", "\nBuild Failed..."}))
            << n;
    }
}

// The first expression nesting that fails, and its message, with the
// expression on line 2.
TEST(Depth, NestingStopsAtTheLimitWithItsLine) {
    const auto nested = [](int depth) {
        // Nested on the right ("(1 + (1 + x))"): a chain on the left is
        // one level however long (see OperatorAndElseIfChainsOfAnyLength).
        std::string e = "x";
        for (int i = 0; i < depth; ++i) e = "(1 + " + e + ")";
        return "class A { int f() { int x;\nreturn " + e + "; } };\n";
    };
    int firstFailing = -1;
    for (int depth = 110; depth <= 140; ++depth) {
        const gstest::Compiled r = gstest::Compile(nested(depth));
        if (r.result == 0) {
            EXPECT_EQ(firstFailing, -1) << "nesting " << depth << " compiles after a smaller one failed";
            continue;
        }
        if (firstFailing < 0) firstFailing = depth;
        EXPECT_FALSE(r.written);
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages[0], "t.gs(2) : Stack overflow; code nested too deep (at most 128 levels), line 2.");
    }
    EXPECT_GT(firstFailing, 110) << "the depths straddle the limit";

    // Statements count too: nested blocks, the innermost on line k + 1.
    const auto blocks = [](int depth) {
        std::string s = "class A { void f() {\n";
        for (int i = 0; i < depth; ++i) s += "{\n";
        for (int i = 0; i < depth; ++i) s += "}\n";
        return s + "} };\n";
    };
    bool fitted = false, stopped = false;
    for (int depth = 120; depth <= 135; ++depth) {
        const gstest::Compiled r = gstest::Compile(blocks(depth));
        if (r.result == 0) {
            fitted = true;
            continue;
        }
        stopped = true;
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages[0].find("t.gs("), 0u) << r.messages[0];
        EXPECT_NE(r.messages[0].find(") : Stack overflow; code nested too deep (at most 128 levels), line "),
                  std::string::npos)
            << r.messages[0];
    }
    EXPECT_TRUE(fitted && stopped);
}

// Binary operators group to the left, so "x + x + ... + x" is a tree as
// deep as the statement is long, and so is an "else if" chain: both are
// checked and made without a level of recursion (or of the nesting limit)
// per operator or arm, on a small stack. An "else if" chain is bounded by
// the parser's stacks instead (6 entries an arm of 10000).
TEST(Depth, OperatorAndElseIfChainsOfAnyLength) {
    for (int n : {1, 2, 127, 128, 129, 300, 20000}) {
        // return x + x + ... + x: 31 (x), then 31 (x) and 0 (+) n - 1 times, 110.
        std::string sum = "x";
        for (int i = 1; i < n; ++i) sum += i % 2 ? " + x" : "\n + x";
        gstest::Compiled r;
        OnSmallStack(kSmallStack, [&] { r = gstest::Compile("class A { int f(int x) {\nreturn " + sum + "; } };\n"); });
        ASSERT_EQ(r.result, 0) << n << (r.messages.empty() ? "" : r.messages[0]);
        gsltest::Library lib;
        ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "") << n;
        const std::vector<uint8_t> &code = lib.records[0].functions[0].code;
        ASSERT_EQ(code.size(), 3u + 4u * size_t(n - 1) + 1u) << n;
        EXPECT_EQ(code[0], 31);
        for (int i = 1; i < n; ++i) {
            EXPECT_EQ(code[size_t(4 * i - 1)], 31) << n << " " << i;
            EXPECT_EQ(code[size_t(4 * i + 2)], 0) << n << " " << i;
        }
        EXPECT_EQ(code.back(), 110);

        // The same with "and": each further operand behind a 46 to the end
        // of its operator and a 37.
        std::string both = "x > 0";
        for (int i = 1; i < n; ++i) both += " and x > " + std::to_string(i);
        OnSmallStack(kSmallStack, [&] { r = gstest::Compile("class A { bool f(int x) { return " + both + "; } };\n"); });
        EXPECT_EQ(r.result, 0) << n << (r.messages.empty() ? "" : r.messages[0]);
    }
    // "if ... else if ... else": y = 0 (8 bytes), 28 bytes an arm (x == k:
    // 31, 30, 9, 12; 44; y = k + 1: 30, 33; 43), the else (8), return y (4).
    for (int n : {1, 2, 127, 128, 129, 1000}) {
        std::string chain = "  if (x == 0) y = 1;\n";
        for (int i = 1; i < n; ++i)
            chain += "  else if (x == " + std::to_string(i) + ") y = " + std::to_string(i + 1) + ";\n";
        chain += "  else y = 0;\n";
        gstest::Compiled r;
        OnSmallStack(kSmallStack, [&] {
            r = gstest::Compile("class A { int f(int x) {\n  int y; y = 0;\n" + chain + "  return y;\n} };\n");
        });
        ASSERT_EQ(r.result, 0) << n << (r.messages.empty() ? "" : r.messages[0]);
        gsltest::Library lib;
        ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "") << n;
        const std::vector<uint8_t> &code = lib.records[0].functions[0].code;
        const size_t end = 8u + 28u * size_t(n) + 8u;
        ASSERT_EQ(code.size(), end + 4u) << n;
        const auto operand = [&](size_t at) {
            return uint32_t(code[at]) | uint32_t(code[at + 1]) << 8 | uint32_t(code[at + 2]) << 16 |
                   uint32_t(code[at + 3]) << 24;
        };
        for (int i = 0; i < n; ++i) {
            const size_t arm = 8u + 28u * size_t(i);
            ASSERT_EQ(code[arm + 10], 44) << n << " " << i;
            EXPECT_EQ(operand(arm + 11), arm + 28u) << n << " " << i; // the next arm
            ASSERT_EQ(code[arm + 23], 43) << n << " " << i;
            EXPECT_EQ(operand(arm + 24), end) << n << " " << i;        // behind the else
        }
    }
    // Past what the parser's stacks hold: its own message, at its line.
    std::string chain = "  if (x == 0) y = 1;\n";
    for (int i = 1; i < 3000; ++i) chain += "  else if (x == " + std::to_string(i) + ") y = 1;\n";
    gstest::Compiled r;
    OnSmallStack(kSmallStack, [&] {
        r = gstest::Compile("class A { int f(int x) {\n  int y;\n" + chain + "  return y;\n} };\n");
    });
    EXPECT_NE(r.result, 0);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages[0].find("t.gs("), 0u) << r.messages[0];
    EXPECT_NE(r.messages[0].find(") : parser stack overflow, line "), std::string::npos) << r.messages[0];
}

// Defines evaluated ahead of the define that names them come in the order
// its check reaches them: what the check of the initialiser reports or
// looks up in front of a define it names comes first.
TEST(Depth, DefinesNamedInAChainReportInTheOrderOfTheirInitialisers) {
    struct Case {
        const char *source;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        // q stands in front of D1: its message comes before D1's.
        {"class A {\n define int D0 = q + D1;\n define int D1 = r;\n int f() { return D0; }\n};\n",
         {"t.gs(2) : variable q not declared, line 2.", "t.gs(3) : variable r not declared, line 3.",
          "(t.gs) 2 semantic error(s)", "\nBuild Failed..."}},
        // D1 stands in front of q: D1 is evaluated first.
        {"class A {\n define int D0 = D1 + q;\n define int D1 = r;\n int f() { return D0; }\n};\n",
         {"t.gs(3) : variable r not declared, line 3.", "t.gs(2) : variable q not declared, line 2.",
          "(t.gs) 2 semantic error(s)", "\nBuild Failed..."}},
        // The same through a chain: each define's unknown name in front of
        // the next define.
        {"class A {\n define int D0 = q0 + D1;\n define int D1 = q1 + D2;\n define int D2 = q2;\n"
         " int f() { return D0; }\n};\n",
         {"t.gs(2) : variable q0 not declared, line 2.", "t.gs(3) : variable q1 not declared, line 3.",
          "t.gs(4) : variable q2 not declared, line 4.", "(t.gs) 3 semantic error(s)", "\nBuild Failed..."}},
        // An operator whose operands are read before D1 and that reports
        // something: its message comes first.
        {"class A {\n define int D0 = (true * 8) + D1;\n define int D1 = r;\n int f() { return D0; }\n};\n",
         {"t.gs(2) : illegal types for operand *, line 2", "t.gs(3) : variable r not declared, line 3.",
          "(t.gs) 2 semantic error(s)", "\nBuild Failed..."}},
        // A define used first in a body, the defines it names behind it.
        {"class A {\n int f() { return D0 + q; }\n define int D0 = D1 * 2 + z;\n define int D1 = y;\n};\n",
         {"t.gs(4) : variable y not declared, line 4.", "t.gs(3) : variable z not declared, line 3.",
          "t.gs(2) : variable q not declared, line 2.", "(t.gs) 3 semantic error(s)", "\nBuild Failed..."}},
    };
    for (const Case &c : cases) {
        const gstest::Compiled r = gstest::Compile(c.source);
        EXPECT_NE(r.result, 0) << c.source;
        EXPECT_EQ(r.messages, c.messages) << c.source;
    }
}

// The same where the defines stand in long chains whose operands the
// parse let go (the rest of such a chain is read again for its names): a
// rest of plain numbers is in front of what follows it, another stops the
// search, and the check reaches what it names in its order.
TEST(Depth, DefinesNamedInLongChainsReportInTheOrderOfTheirInitialisers) {
    std::string ones = "1";
    for (int i = 0; i < 24; ++i) ones += " + 1";
    struct Case {
        std::string source;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        // q in the rest in front of D1.
        {"class A {\n define int D0 = " + ones + " + q + D1;\n define int D1 = r;\n int f() { return D0; }\n};\n",
         {"t.gs(2) : variable q not declared, line 2.", "t.gs(3) : variable r not declared, line 3.",
          "(t.gs) 2 semantic error(s)", "\nBuild Failed..."}},
        // D1 in the rest in front of q.
        {"class A {\n define int D0 = " + ones + " + D1 + q;\n define int D1 = r;\n int f() { return D0; }\n};\n",
         {"t.gs(3) : variable r not declared, line 3.", "t.gs(2) : variable q not declared, line 2.",
          "(t.gs) 2 semantic error(s)", "\nBuild Failed..."}},
        // A rest of plain numbers in front of q: D1 (and D2, which D1's own
        // rest names) first.
        {"class A {\n define int D0 = (" + ones + " + D1) * q;\n define int D1 = " + ones +
             " - D2 + r;\n define float D2 = s;\n int f() { return D0; }\n};\n",
         {"t.gs(4) : variable s not declared, line 4.", "t.gs(3) : variable r not declared, line 3.",
          "t.gs(2) : variable q not declared, line 2.", "(t.gs) 3 semantic error(s)", "\nBuild Failed..."}},
        // Something reported in the chain's first operands, before the rest.
        {"class A {\n define int D0 = (true * 8) + " + ones + " + D1;\n define int D1 = r;\n int f() { return D0; }\n};\n",
         {"t.gs(2) : illegal types for operand *, line 2", "t.gs(3) : variable r not declared, line 3.",
          "(t.gs) 2 semantic error(s)", "\nBuild Failed..."}},
        // A rest that is not plain numbers (a bool define in it) with a
        // define behind it: the check's order.
        {"class A {\n define int D0 = " + ones + " + B + D1;\n define bool B = true;\n"
             " define int D1 = r;\n int f() { return D0; }\n};\n",
         {"t.gs(2) : illegal types for operand +, line 2", "t.gs(4) : variable r not declared, line 4.",
          "(t.gs) 2 semantic error(s)", "\nBuild Failed..."}},
    };
    for (const Case &c : cases) {
        const gstest::Compiled r = gstest::Compile(c.source);
        EXPECT_NE(r.result, 0) << c.source;
        EXPECT_EQ(r.messages, c.messages) << c.source;
    }
}

TEST(Depth, DefineChainsThroughLongChainsOfAnyLengthCompile) {
    // Each define names the next in the rest of a long chain of plain
    // numbers (its operands let go by the parse): evaluated without
    // recursion. D(n-1) is 1, each one before it adds 1 (its chain's
    // terms in front of the define make 0).
    for (int n : {2, 129, 2000}) {
        std::string s = "class A {\n";
        for (int i = 0; i + 1 < n; ++i) {
            // (A cast in front: the initialiser is parsed for its rest.)
            s += "  define int D" + std::to_string(i) + " = " + (i % 2 ? "(int)1.5" : "1");
            for (int k = 0; k < 23; ++k) s += k % 2 ? " + 1" : " - (1.0 * 1)";
            s += " * 2 / 2 + D" + std::to_string(i + 1) + " + 1;\n";
        }
        s += "  define int D" + std::to_string(n - 1) + " = 1;\n  int f() { return D0; }\n};\n";
        ExpectReturnsConstant(s, n);
    }
}

TEST(Depth, StaticClassesNamedInLongChainsOfDefinesGetTheirIndicesInTheCheckOrder) {
    // S stands in D0's rest in front of D1 (which names T), S2 behind D3
    // (which names T2): S, T, then T2, S2, then A.
    std::string ones = "1";
    for (int i = 0; i < 24; ++i) ones += " + 1";
    const gstest::Compiled r = gstest::Compile(
        "static class S { public define int K = 1; };\nstatic class T { public define int K = 2; };\n"
        "static class S2 { public define int K = 1; };\nstatic class T2 { public define int K = 2; };\n"
        "class A {\n define int D0 = " + ones + " + S.K + D1;\n define int D1 = T.K;\n"
        " define int D2 = " + ones + " + D3 + S2.K;\n define int D3 = " + ones + " + T2.K;\n"
        " int f() { return D0 + D2; }\n};\n");
    ASSERT_EQ(r.result, 0) << (r.messages.empty() ? "" : r.messages[0]);
    gsltest::Library lib;
    ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "");
    EXPECT_EQ(ClassNames(lib), (std::vector<std::string>{"S", "T", "T2", "S2", "A"}));
}

TEST(Depth, ClassesNamedInDefinesGetTheirIndicesInTheOrderOfTheInitialisers) {
    // S is named in D0's initialiser in front of D1, T in D1's: S gets its
    // index first, then T, then A (code generation).
    const gstest::Compiled r = gstest::Compile(
        "static class S { public define int K = 1; };\nstatic class T { public define int K = 2; };\n"
        "class A {\n define int D0 = S.K + D1;\n define int D1 = T.K;\n int f() { return D0; }\n};\n");
    ASSERT_EQ(r.result, 0) << (r.messages.empty() ? "" : r.messages[0]);
    gsltest::Library lib;
    ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "");
    EXPECT_EQ(ClassNames(lib), (std::vector<std::string>{"S", "T", "A"}));
}

TEST(Depth, DefineChainsBehindOperatorsOfNumbersOfAnyLengthCompile) {
    // Each define names the next behind an operator of ints and floats
    // (which reports nothing): the chain is still evaluated without
    // recursion. D(n-1) is 1, each one before it adds 1.
    for (int n : {2, 129, 1000}) {
        std::string s = "class A {\n";
        for (int i = 0; i + 1 < n; ++i)
            s += "  define int D" + std::to_string(i) + " = (int)(2 * 3.0 - 6) + -(1 - 2) * (int)1.5 + D" +
                 std::to_string(i + 1) + " - 0;\n";
        s += "  define int D" + std::to_string(n - 1) + " = 1;\n  int f() { return D0; }\n};\n";
        ExpectReturnsConstant(s, n);
    }
}

TEST(Depth, AStaticClassNamedBehindADefineGetsItsIndexAfterThatDefinesClasses) {
    // D0 names D1 (which names T) in front of S: T's index comes first.
    // D2 names S2 in front of D3 (which names T2): S2 first.
    const gstest::Compiled r = gstest::Compile(
        "static class S { public define int K = 1; };\nstatic class T { public define int K = 2; };\n"
        "static class S2 { public define int K = 1; };\nstatic class T2 { public define int K = 2; };\n"
        "class A {\n define int D0 = D1 + S.K;\n define int D1 = T.K;\n"
        " define int D2 = S2.K + D3;\n define int D3 = T2.K;\n int f() { return D0 + D2; }\n};\n");
    ASSERT_EQ(r.result, 0) << (r.messages.empty() ? "" : r.messages[0]);
    gsltest::Library lib;
    ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "");
    EXPECT_EQ(ClassNames(lib), (std::vector<std::string>{"T", "S", "S2", "T2", "A"}));
}

TEST(Depth, DefineChainsThroughAStaticClassOfAnyLengthCompile) {
    // Each define names S.K (S has its index once the first has named it)
    // in front of the next: the chain is still evaluated without recursion.
    for (int n : {2, 65, 1000}) {
        std::string s = "static class S { public define int K = 2; };\nclass A {\n";
        for (int i = 0; i + 1 < n; ++i)
            s += "  define int D" + std::to_string(i) + " = S.K + D" + std::to_string(i + 1) + ";\n";
        s += "  define int D" + std::to_string(n - 1) + " = S.K;\n  int f() { return D0; }\n};\n";
        gstest::Compiled r;
        OnSmallStack(kSmallStack, [&] { r = gstest::Compile(s); });
        ASSERT_EQ(r.result, 0) << n << (r.messages.empty() ? "" : r.messages[0]);
        gsltest::Library lib;
        ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "") << n;
        ASSERT_EQ(lib.records.size(), 2u); // S, then A
        const std::vector<uint8_t> &code = lib.records[1].functions.at(0).code;
        EXPECT_EQ(code, ReturnsConstant(2 * n)) << n;
    }
}

TEST(Depth, DefinesThroughOtherClassesOfAnyLengthCompile) {
    // S0.N uses S1.N, ... each through ".": evaluated deepest first without
    // recursion (this stopped at the nesting limit at the 64th class), the
    // classes given their indices in the order the checks name them: S1
    // to the last as S0 (checked first) evaluates its define, then S0
    // (named in f), then A (code generation).
    const auto chain = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += "static class S" + std::to_string(i) + " { public define int N = " +
                 (i + 1 < n ? "S" + std::to_string(i + 1) + ".N + 1" : std::string("1")) + "; };\n";
        return s + "class A { int f() { return S0.N; } };\n";
    };
    for (int n : {10, 65, 2000}) {
        gstest::Compiled r;
        OnSmallStack(kSmallStack, [&] { r = gstest::Compile(chain(n)); });
        ASSERT_EQ(r.result, 0) << n << (r.messages.empty() ? "" : r.messages[0]);
        gsltest::Library lib;
        ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "") << n;
        std::vector<std::string> expected;
        for (int i = 1; i < n; ++i) expected.push_back("S" + std::to_string(i));
        expected.push_back("S0");
        expected.push_back("A");
        EXPECT_EQ(ClassNames(lib), expected) << n;
        const std::vector<uint8_t> &code = lib.records.back().functions.at(0).code;
        EXPECT_EQ(code, ReturnsConstant(n)) << n;
    }
    // A class that is not static stops the chain with its message, at its
    // line (the defines behind it are reached by the checks themselves).
    std::string s = chain(5);
    s.replace(s.find("static class S3"), 15, "class S3");
    const gstest::Compiled r = gstest::Compile(s);
    EXPECT_NE(r.result, 0);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages[0], "t.gs(3) : class S3 is not static, line 3.");
}

} // namespace
