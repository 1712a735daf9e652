// Constants: defines that use other defines, conversions of constants
// (implicit and cast alike), folding of string constants, and the message
// of an argument its parameter cannot take.
#include "compile_helper.h"
#include "gsl_reader.h"

#include "gscompiler/SyntaxTree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

struct Built {
    gstest::Compiled compiled;
    gsltest::Library lib;
};

Built Build(const std::string &source) {
    Built b;
    b.compiled = gstest::Compile(source);
    EXPECT_TRUE(b.compiled.written) << (b.compiled.messages.empty() ? "" : b.compiled.messages[0]);
    if (b.compiled.written) {
        EXPECT_EQ(gsltest::Reader(b.compiled.library.data(), b.compiled.library.size()).Read(b.lib), "");
    }
    return b;
}

// The code of a function (or of "::A()", the class initialiser) of class A.
std::string Code(const gsltest::Library &lib, const char *function) {
    for (const gsltest::ClassRecord &r : lib.records)
        if (r.name < lib.strings.size() && lib.strings[r.name] == "A")
            for (const gsltest::Function &f : r.functions)
                if (f.name < lib.strings.size() && lib.strings[f.name] == function) return gsltest::Hex(f.code);
    return "<no " + std::string(function) + ">";
}

std::string Code(const std::string &source, const char *function = "f") { return Code(Build(source).lib, function); }

std::vector<std::string> Messages(const std::string &source) {
    const gstest::Compiled r = gstest::Compile(source);
    EXPECT_FALSE(r.written);
    return r.messages;
}

// ---- Defines ----

TEST(Defines, ADefineIsTheConstantOfAnyOtherDefine) {
    struct Case {
        const char *source;
        const char *code; // of A.f
    };
    const Case cases[] = {
        // An earlier define of the same class, through a chain.
        {"class A { define int X = 3; define int Z = X; define int Y = Z + 1; int f() { return Y; } };\n",
         "1E 04 00 00 00 6E"},
        // A later one.
        {"class A { define int Z = X * 2; define int X = 3; int f() { return Z; } };\n", "1E 06 00 00 00 6E"},
        // A base class's, and another class's through ".", declared after the user.
        {"class B { public define int N = 5; };\nclass A isclass B { define int M = N - 1; int f() { return M; } };\n",
         "1E 04 00 00 00 6E"},
        {"class A { define int M = S.K + 1; int f() { return M; } };\nstatic class S { public define int K = 6; };\n",
         "1E 07 00 00 00 6E"},
        // A define has its declared type: F is the float 1, so F / 2 is 0.5.
        {"class A { define float F = 1; float f() { return F / 2; } };\n", "1E 00 00 00 3F 6E"},
        {"class A { define bool B = 7; bool f() { return B; } };\n", "0B 6E"},
        // Strings fold into one constant (string index 0).
        {"class A { define string S = \"v\" + 1; define string T = S + \"w\"; string f() { return T; } };\n",
         "49 00 00 6F"},
        // A case label may be a define.
        {"class A { define int K = 2; void f(int v) { switch (v) { case K: default: break; } } };\n",
         "1F 01 00 71 01 00 02 00 00 00 12 00 00 00 12 00 00 00 2B 17 00 00 00 6D"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(Code(c.source), c.code);
    }
}

TEST(Defines, AMemberInitialiserUsesADefine) {
    const Built b = Build("class A { define int X = 3; define int Z = X; int w = X; int v = Z; };\n");
    // w (slot 0) and v (slot 1) get 3 each, then 109.
    EXPECT_EQ(Code(b.lib, "::A()"), "1E 03 00 00 00 69 00 00 1E 03 00 00 00 69 01 00 6D");
}

TEST(Defines, AStringDefineIsFoldedText) {
    const Built b = Build("class A { define string S = \"v\" + 1; string f() { return S; } };\n");
    ASSERT_FALSE(b.lib.strings.empty());
    EXPECT_EQ(b.lib.strings[0], "v1");
}

TEST(Defines, WithoutAConstantTheDefineMessage) {
    struct Case {
        const char *source;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"class A { int y;\ndefine int x = y; };\n",
         {"t.gs(2) : define variable must have a const assignment, line 2.", "(t.gs) 1 semantic error(s)",
          "\nBuild Failed..."}},
        {"class A { define int x; };\n",
         {"t.gs(1) : define variable must have a const assignment, line 1.", "(t.gs) 1 semantic error(s)",
          "\nBuild Failed..."}},
        {"class A { int g() { return 1; }\ndefine int x = g(); };\n",
         {"t.gs(2) : define variable must have a const assignment, line 2.", "(t.gs) 1 semantic error(s)",
          "\nBuild Failed..."}},
        // A define in its own initialiser, directly or through another: one message.
        {"class A { define int X = X + 1; };\n",
         {"t.gs(1) : define variable must have a const assignment, line 1.", "(t.gs) 1 semantic error(s)",
          "\nBuild Failed..."}},
        {"class A { define int X = Y;\ndefine int Y = X; };\n",
         {"t.gs(2) : define variable must have a const assignment, line 2.", "(t.gs) 1 semantic error(s)",
          "\nBuild Failed..."}},
        // A value the define's type cannot take is the conversion's refusal.
        {"class A { define int X = \"s\"; };\n",
         {"t.gs(1) : cannot cast from string to int, line 1.", "(t.gs) 1 semantic error(s)", "\nBuild Failed..."}},
        // A failed define is reported once, not at each use.
        {"class A { int y; define int X = y;\nint f() { return X; } };\n",
         {"t.gs(1) : define variable must have a const assignment, line 1.", "(t.gs) 1 semantic error(s)",
          "\nBuild Failed..."}},
        // An unknown name stays "not declared".
        {"class A { define int x = nope; };\n",
         {"t.gs(1) : variable nope not declared, line 1.", "(t.gs) 1 semantic error(s)", "\nBuild Failed..."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(Messages(c.source), c.messages);
    }
    // A join of constants whose text is longer than a constant's text may
    // be says so, whatever the types joined; one just short of it folds.
    const std::string x1500(1500, 'x'), x548(548, 'x'), x547(547, 'x'), x546(546, 'x');
    const std::string tooLong[] = {
        "\"" + x1500 + "\" + \"" + x548 + "\"",
        "\"" + x1500 + x546 + "\" + 1.5",
        "\"" + x1500 + x546 + "\" + true",
        "\"" + x1500 + "\" + \"" + x1500 + "\" + 7",
    };
    for (const std::string &join : tooLong) {
        SCOPED_TRACE(join.substr(join.size() - 20));
        EXPECT_EQ(Messages("class A {\ndefine string S = " + join + "; };\n"),
                  (std::vector<std::string>{"t.gs(2) : define string longer than 2047 characters, line 2.",
                                            "(t.gs) 1 semantic error(s)", "\nBuild Failed..."}));
    }
    const Built b = Build("class A { define string S = \"" + x1500 + "\" + \"" + x547 + "\"; string f() { return S; } };\n");
    ASSERT_FALSE(b.lib.strings.empty());
    EXPECT_EQ(b.lib.strings[0].size(), 2047u);
}

TEST(Defines, ADefineOfAnIncludedUnit) {
    const gstest::Compiled r = gstest::Compile(
        {{"a.gs", "include \"b.gs\"\nclass A { define int M = B.N + B.K; int f() { return M; } };\n"},
         {"b.gs", "static class B { public define int K = N + 1; public define int N = 2; };\n"}});
    ASSERT_TRUE(r.written) << (r.messages.empty() ? "" : r.messages[0]);
    gsltest::Library lib;
    ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "");
    EXPECT_EQ(Code(lib, "f"), "1E 05 00 00 00 6E");
}

// ---- Conversions of constants: implicit and cast give one code ----

TEST(Conversions, ACastOfAConstantGivesTheCodeOfTheImplicitForm) {
    struct Case {
        const char *declarations; // the class's members
        const char *implicit;     // body of f
        const char *cast;         // the same with a cast
        const char *code;         // of f, worked out by hand
    };
    const Case cases[] = {
        // bool from int and float: 0 or 1 (10 / 11), stored with 33.
        {"", "bool b; b = 7;", "bool b; b = (bool) 7;", "0B 21 01 00 6D"},
        {"", "bool b; b = 7;", "bool b; b = cast<bool> 7;", "0B 21 01 00 6D"},
        {"", "bool b; b = 0.5;", "bool b; b = (bool) 0.5;", "0B 21 01 00 6D"},
        {"", "bool b; b = 0;", "bool b; b = (bool) 0;", "0A 21 01 00 6D"},
        // float from int and bool: the float constant (1.0f = 0x3F800000).
        {"", "float x; x = 1;", "float x; x = (float) 1;", "1E 00 00 80 3F 21 01 00 6D"},
        {"", "float x; x = true;", "float x; x = (float) true;", "1E 00 00 80 3F 21 01 00 6D"},
        // int from float (toward zero) and bool.
        {"", "int i; i = 2.7;", "int i; i = (int) 2.7;", "1E 02 00 00 00 21 01 00 6D"},
        {"", "int i; i = -2.7;", "int i; i = (int) -2.7;", "1E FE FF FF FF 21 01 00 6D"},
        {"", "int i; i = true;", "int i; i = (int) true;", "1E 01 00 00 00 21 01 00 6D"},
        // string from int: the decimal text ("5", string 0), stored with 35.
        {"", "string s; s = 5;", "string s; s = (string) 5;", "49 00 00 23 01 00 6D"},
        // string from float and bool: their texts ("1.5", "true"), string 0.
        {"", "string s; s = 1.5;", "string s; s = (string) 1.5;", "49 00 00 23 01 00 6D"},
        {"", "string s; s = true;", "string s; s = (string) true;", "49 00 00 23 01 00 6D"},
        // Local initialisers.
        {"", "bool b = 7;", "bool b = (bool) 7;", "0B 21 01 00 6D"},
        {"", "float x = 2;", "float x = (float) 2;", "1E 00 00 00 40 21 01 00 6D"},
        // An argument: the object, the converted constant, the call.
        {"void g(float x) {}", "g(1);", "g((float) 1);", "20 00 00 1E 00 00 80 3F 5E FF FF 00 00 6D"},
        {"void g(bool x) {}", "g(7);", "g((bool) 7);", "20 00 00 0B 5E FF FF 00 00 6D"},
        // Operands of operators: the folded cast folds the operator too.
        {"", "float x; x = 1 / 2;", "float x; x = (float) 1 / 2;", nullptr},
    };
    for (const Case &c : cases) {
        const std::string implicit = std::string("class A { ") + c.declarations + " void f() { " + c.implicit + " } };\n";
        const std::string cast = std::string("class A { ") + c.declarations + " void f() { " + c.cast + " } };\n";
        SCOPED_TRACE(cast);
        const std::string a = Code(implicit), b = Code(cast);
        if (c.code) {
            EXPECT_EQ(a, c.code);
            EXPECT_EQ(b, c.code);
        } else {
            // 1 / 2 is the int 0 converted; (float) 1 / 2 is 0.5.
            EXPECT_EQ(a, "1E 00 00 00 00 21 01 00 6D");
            EXPECT_EQ(b, "1E 00 00 00 3F 21 01 00 6D");
        }
    }
}

TEST(Conversions, ReturnsAndMemberInitialisersFoldAlike) {
    EXPECT_EQ(Code("class A { float f() { return 1; } };\n"), "1E 00 00 80 3F 6E");
    EXPECT_EQ(Code("class A { float f() { return (float) 1; } };\n"), "1E 00 00 80 3F 6E");
    EXPECT_EQ(Code("class A { bool m = 7; };\n", "::A()"), "0B 69 00 00 6D");
    EXPECT_EQ(Code("class A { bool m = (bool) 7; };\n", "::A()"), "0B 69 00 00 6D");
    // A cast constant is a constant: a case label, a define.
    EXPECT_EQ(Code("class A { define int K = (int) 2.5; int f() { return K; } };\n"), "1E 02 00 00 00 6E");
}

// ---- String folding ----

TEST(StringFolding, OperatorsOfStringConstantsFold) {
    struct Case {
        const char *expression;
        const char *type; // of f
        const char *code;
        const char *text; // string 0, when the result is a string
    };
    const Case cases[] = {
        {"\"a\" + \"b\"", "string", "49 00 00 6F", "ab"},
        {"\"v\" + 1", "string", "49 00 00 6F", "v1"},
        {"-3 + \"v\"", "string", "49 00 00 6F", "-3v"},
        {"\"a\" + 1 + 2", "string", "49 00 00 6F", "a12"},
        {"\"a\" == \"b\"", "bool", "0A 6E", nullptr},
        {"\"a\" != \"b\"", "bool", "0B 6E", nullptr},
        {"\"a\" < \"b\"", "bool", "0B 6E", nullptr},
        {"\"b\" <= \"a\"", "bool", "0A 6E", nullptr},
        {"\"abc\" >= \"abc\"", "bool", "0B 6E", nullptr},
        {"\"10\" == 10", "bool", "0B 6E", nullptr},
        // A string constant is never null: true.
        {"!\"a\"", "bool", "0A 6E", nullptr},
        {"\"\" and 0", "bool", "0A 6E", nullptr},
        {"0 or \"\"", "bool", "0B 6E", nullptr},
        // A float's shortest text that reads back to it; a bool's word.
        {"\"x\" + 1.5", "string", "49 00 00 6F", "x1.5"},
        {"\"v\" + 2.0", "string", "49 00 00 6F", "v2.0"},
        {"0.1 + \"v\"", "string", "49 00 00 6F", "0.1v"},
        {"\"v\" + -0.5", "string", "49 00 00 6F", "v-0.5"},
        {"\"v\" + 3.14159265", "string", "49 00 00 6F", "v3.1415927"},
        {"\"v\" + 16777217.0", "string", "49 00 00 6F", "v16777216.0"},
        {"\"v\" + 100000000000000000000.0", "string", "49 00 00 6F", "v100000000000000000000.0"},
        {"\"v\" + 1.0 / 3", "string", "49 00 00 6F", "v0.33333334"},
        {"\"x\" + true", "string", "49 00 00 6F", "xtrue"},
        {"false + \"x\"", "string", "49 00 00 6F", "falsex"},
        {"\"v\" + (1 < 2)", "string", "49 00 00 6F", "vtrue"},
        {"\"1.5\" == 1.5", "bool", "0B 6E", nullptr},
        {"\"true\" == true", "bool", "0B 6E", nullptr},
    };
    for (const Case &c : cases) {
        const std::string source = std::string("class A { ") + c.type + " f() { return " + c.expression + "; } };\n";
        SCOPED_TRACE(source);
        const Built b = Build(source);
        EXPECT_EQ(Code(b.lib, "f"), c.code);
        if (c.text) {
            ASSERT_FALSE(b.lib.strings.empty());
            EXPECT_EQ(b.lib.strings[0], c.text);
        }
    }
}

TEST(StringFolding, DefinesOfEveryConstantTypeJoin) {
    const Built b = Build("class A { define string S = \"v\" + 1.5; define string T = \"w\" + true;\n"
                          "define string U = S + T + 7; string f() { return U; } };\n");
    EXPECT_EQ(Code(b.lib, "f"), "49 00 00 6F");
    ASSERT_FALSE(b.lib.strings.empty());
    EXPECT_EQ(b.lib.strings[0], "v1.5wtrue7");
}

// The float's text: the shortest digits that read back to the same float,
// in the constants' own form.
TEST(StringFolding, AFloatsTextReadsBackToTheSameFloat) {
    struct Case {
        float value;
        const char *text;
    };
    const Case cases[] = {
        {1.5f, "1.5"},
        {2.0f, "2.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.1f, "0.1"},
        {1e20f, "100000000000000000000.0"},
        {3.4028235e38f, "340282350000000000000000000000000000000.0"},
        {1e-45f, "0.000000000000000000000000000000000000000000001"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(GSCompiler::FloatText(c.value), c.text);
    }
    // Every kind of float reads back: a walk over the bit patterns.
    for (uint64_t bits = 0; bits < 0x7F800000u; bits += 0x10001u) {
        float f;
        const uint32_t b32 = uint32_t(bits);
        std::memcpy(&f, &b32, sizeof f);
        const std::string text = GSCompiler::FloatText(f);
        ASSERT_EQ(GSCompiler::FloatConstant(text.c_str()), f) << text;
    }
}

TEST(StringFolding, AJoinLongerThanALiteralIsLeftToRunTime) {
    const std::string half(1500, 'x');
    const Built b = Build("class A { string f() { return \"" + half + "\" + \"" + half + "\"; } };\n");
    // Both halves are one string (index 0), pushed twice and joined (86).
    EXPECT_EQ(Code(b.lib, "f"), "49 00 00 49 00 00 56 6F");
}

// ---- Numeric constants ----

TEST(NumericConstants, AValueBeyondTheRangeIsInfinityAndLongTextsKeepTheirValue) {
    const std::string zeros309(309, '0'), zeros3000(3000, '0');
    struct Case {
        std::string expression;
        const char *type; // of f
        const char *code;
    };
    const Case cases[] = {
        // Beyond the double range: +infinity (0x7F800000), as beyond the float's.
        {"1" + zeros309 + ".0", "float", "1E 00 00 80 7F 6E"},
        {"1" + zeros309.substr(1) + ".0", "float", "1E 00 00 80 7F 6E"},
        {"-1" + zeros309 + ".0", "float", "1E 00 00 80 FF 6E"},
        {"(int) 1" + zeros309 + ".0", "int", "1E FF FF FF 7F 6E"},
        {"(int) -1" + zeros309 + ".0", "int", "1E 00 00 00 80 6E"},
        {"1" + zeros309 + ".0 > 1.0", "bool", "0B 6E"},
        {std::string(5000, '1') + ".5", "float", "1E 00 00 80 7F 6E"},
        {std::string(5000, '1') + ".5f", "float", "1E 00 00 80 7F 6E"},
        // Too small for a double: 0.
        {"0." + std::string(400, '0') + "1", "float", "1E 00 00 00 00 6E"},
        // Leading zeros and long fractions beyond what a text holds keep the value.
        {zeros3000 + "1.5", "float", "1E 00 00 C0 3F 6E"},
        {"1.5" + zeros3000 + "1", "float", "1E 00 00 C0 3F 6E"},
        {zeros3000 + "7", "int", "1E 07 00 00 00 6E"},
        {"0x" + zeros3000 + "1F", "int", "1E 1F 00 00 00 6E"},
        {std::string(3000, '9'), "int", "1E FF FF FF 7F 6E"},
        // Just above 1 by a digit past the text's length: rounds as written
        // (to 1.0: the digit is far below a float's precision).
        {"1." + zeros3000 + "1", "float", "1E 00 00 80 3F 6E"},
        // Rounded to the float once, not to a double first: a text a hair
        // above a halfway point rounds up, one a hair below it down, and
        // only the exact halfway point goes to the even neighbour.
        {"1.000000059604644775390625", "float", "1E 00 00 80 3F 6E"},
        {"1.00000005960464477539062500000000001", "float", "1E 01 00 80 3F 6E"},
        {"1.000000178813934326171875", "float", "1E 02 00 80 3F 6E"},
        {"1.00000017881393432617187499999999999", "float", "1E 01 00 80 3F 6E"},
        // The largest float, and the halfway point above it: a hair below it
        // is still the largest float, the point itself is infinity.
        {"340282346638528859811704183484516925440.0", "float", "1E FF FF 7F 7F 6E"},
        {"340282356779733661637539395458142568447.9", "float", "1E FF FF 7F 7F 6E"},
        {"340282356779733661637539395458142568448.0", "float", "1E 00 00 80 7F 6E"},
        {"-340282356779733661637539395458142568447.9", "float", "1E FF FF 7F FF 6E"},
        {"(int) 340282356779733661637539395458142568447.9", "int", "1E FF FF FF 7F 6E"},
        {"340282356779733661637539395458142568447.9 < 1" + zeros309.substr(1) + ".0", "bool", "0B 6E"},
        // The smallest float, and half of it: a hair above the half rounds
        // up to it, the half itself to 0.
        {"0." + std::string(44, '0') + "1401298464324817070923729583289916131280", "float", "1E 01 00 00 00 6E"},
        {"0." + std::string(45, '0') + "70064923216240853546186479164495806564013097093825788587853414194489554134293030074331909418106079101562501",
         "float", "1E 01 00 00 00 6E"},
        {"0." + std::string(45, '0') + "7006492321624085354618647916449580656401309709382578858785341419448955413429303007433190941810607910156250",
         "float", "1E 00 00 00 00 6E"},
    };
    for (const Case &c : cases) {
        const std::string source = std::string("class A { ") + c.type + " f() { return " + c.expression + "; } };\n";
        SCOPED_TRACE(c.expression.substr(0, 60));
        EXPECT_EQ(Code(source), c.code);
    }
}

TEST(NumericConstants, ALongConstantsTextKeepsItsValue) {
    struct Case {
        std::string text;
        std::string shortened;
    };
    const std::string zeros(3000, '0');
    const Case cases[] = {
        {"12.5", "12.5"},
        {zeros + "12", "12"},
        {"0x" + zeros + "AB", "0xAB"},
        {zeros + "1.25f", "1.25"},
        {"0." + zeros + "5", "0." + zeros.substr(0, 61) + "1"},
        {"0." + zeros, "0." + zeros.substr(0, 62)},
        {std::string(500, '7') + ".5", std::string(400, '7') + "."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(GSCompiler::NumberText(c.text.data(), c.text.size(), 64), c.shortened);
    }
}

// ---- Arguments ----

TEST(Arguments, AnArgumentTheParameterCannotTakeIsAnErrorInExpression) {
    struct Case {
        const char *source;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"class A { void g(int a) {}\nvoid f() { g(\"s\"); } };\n",
         {"t.gs(2) : Error in expression, line 2.", "(t.gs) 1 semantic error(s)", "\nBuild Failed..."}},
        {"class B {};\nclass C {};\nclass A { void g(B b) {}\nvoid f(C c) { g(c); } };\n",
         {"t.gs(4) : Error in expression, line 4.", "(t.gs) 1 semantic error(s)", "\nBuild Failed..."}},
        {"class A { void g(int[] a) {}\nvoid f(float[] b) { g(b); } };\n",
         {"t.gs(2) : Error in expression, line 2.", "(t.gs) 1 semantic error(s)", "\nBuild Failed..."}},
        // One message for each argument that fails.
        {"class A { void g(int a, int b, int c) {}\nvoid f() { g(\"s\", 1, null); } };\n",
         {"t.gs(2) : Error in expression, line 2.", "t.gs(2) : Error in expression, line 2.",
          "(t.gs) 2 semantic error(s)", "\nBuild Failed..."}},
        // Through an object, and inherited.
        {"class B { public void g(string s) {} };\nclass A { void f(B b, object o) {\nb.g(o); } };\n",
         {"t.gs(3) : Error in expression, line 3.", "(t.gs) 1 semantic error(s)", "\nBuild Failed..."}},
        {"class B { void f(int x) {} };\nclass A isclass B { void f(int x) {\ninherited(\"s\"); } };\n",
         {"t.gs(3) : Error in expression, line 3.", "(t.gs) 1 semantic error(s)", "\nBuild Failed..."}},
        // An argument whose own check failed: its message, then the call's.
        {"class A { void g(int a) {}\nvoid f() { g(y); } };\n",
         {"t.gs(2) : variable y not declared, line 2.", "t.gs(2) : Error in expression, line 2.",
          "(t.gs) 2 semantic error(s)", "\nBuild Failed..."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(Messages(c.source), c.messages);
    }
}

} // namespace
