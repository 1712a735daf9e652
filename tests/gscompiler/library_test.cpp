// The library image: a hand-computed fixture, the reader's checks, byte
// code of small functions and the string table's order.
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
#include <thread>

#include <zlib.h>

namespace {

struct Bytes {
    std::vector<uint8_t> b;
    Bytes &W(std::initializer_list<uint32_t> words) {
        for (uint32_t v : words)
            for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Bytes &S(const char *text, size_t n) {
        b.insert(b.end(), text, text + n);
        return *this;
    }
};

// "class A { };\n" as t.gs, worked out from the layout tables.
std::vector<uint8_t> EmptyClassFixture() {
    Bytes f;
    f.W({276, 0xF762575D, 0x3F828F5C, 0x66C7C380, 0x147A5EDB, 5}).S("t.gs", 5); // header, 29 bytes
    f.W({20, 2, 1, 0x66C7C380, 0x147A5EDB});                                    // units at 29
    f.W({31, 3, 2, 0, 2}).S("A\0::A()\0\0\0\0", 11);                            // strings at 49
    f.W({20, 4, 1, 0, 0});                                                      // classes at 80
    f.W({12, 5, 0});                                                            // functions at 100
    f.W({164, 6, 1});                                                           // records at 112
    f.W({152, 7, 0, 0, 0});                                                     // class A
    f.W({76, 8, 1});                                                            // functions + initialiser
    f.W({64, 9, 1, 0, 0xFFFFFFFF, 0x20, 0xFFFFFFFF, 4, 0, 1, 4, 1, 0, 0, 0, 0}); // "::A()", no code
    f.W({12, 10, 0});                                                           // variables
    f.W({12, 11, 0});                                                           // method table
    f.W({32, 12, 3, 1, 1, 1, 0, 0});                                            // layout
    return f.b;
}

TEST(Library, EmptyClassIsTheHandFixture) {
    const std::vector<uint8_t> fixture = EmptyClassFixture();
    ASSERT_EQ(fixture.size(), 276u);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef *>("class A { };\n"), 13), 0x66C7C380u);
    const gstest::Compiled r = gstest::Compile("class A { };\n");
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.messages.empty());
    ASSERT_TRUE(r.written);
    EXPECT_EQ(gsltest::Hex(r.library), gsltest::Hex(fixture));
    gsltest::Library lib;
    EXPECT_EQ(gsltest::Reader(fixture.data(), fixture.size()).Read(lib), "");
}

TEST(Library, DumpOfTheHandFixture) {
    const std::vector<uint8_t> fixture = EmptyClassFixture();
    gsltest::Library lib;
    ASSERT_EQ(gsltest::Reader(fixture.data(), fixture.size()).Read(lib), "");
    EXPECT_EQ(gsltest::Dump(lib), "library t.gs size 276 crc 66C7C380 name 147A5EDB\n"
                                  "unit 0 66C7C380 147A5EDB\n"
                                  "string 0 \"A\"\n"
                                  "string 1 \"::A()\"\n"
                                  "class 0 unit 0 name 0\n"
                                  "record name 0 flags 0 bases 0\n"
                                  "  fn name 1 type 0 class -1 flags 32 slot -1 frame 4 0 1 4 1 0 0 0\n"
                                  "  code \n"
                                  "  layout 3 1 1 1 0 0\n");
}

TEST(Library, ReaderRejectsBrokenImages) {
    const std::vector<uint8_t> good = EmptyClassFixture();
    struct Fault {
        size_t at;
        uint8_t value;
        const char *what;
    };
    const Fault faults[] = {
        {0, 0x15, "total size differs from the file size"},
        {4, 0, "bad magic"},
        {33, 3, "tag 2 expected at 29"},
        {57, 3, "string offset beyond the text area"}, // count 3: offsets eat the text
        {65, 1, "text area has a gap or overlap"},
        {96, 9, "string index out of range"},
        {240, 1, "tag 11 size is not 8n+12"},
        {176, 0, "last record is not the initialiser"},
    };
    for (const Fault &f : faults) {
        std::vector<uint8_t> bad = good;
        bad[f.at] = f.value;
        gsltest::Library lib;
        EXPECT_EQ(gsltest::Reader(bad.data(), bad.size()).Read(lib), f.what) << f.at;
    }
    for (size_t cut = 0; cut < good.size(); cut += 7) {
        gsltest::Library lib;
        EXPECT_NE(gsltest::Reader(good.data(), cut).Read(lib), "") << cut;
    }
}

gsltest::Library Library(const std::string &source) {
    const gstest::Compiled r = gstest::Compile(source);
    EXPECT_TRUE(r.written) << (r.messages.empty() ? "" : r.messages[0]);
    gsltest::Library lib;
    EXPECT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "");
    return lib;
}

TEST(Library, FunctionRecordOfAFoldedReturn) {
    const gsltest::Library lib = Library("class A { int f() { return 1 + 2; } };\n");
    ASSERT_EQ(lib.records.size(), 1u);
    ASSERT_EQ(lib.records[0].functions.size(), 2u);
    const gsltest::Function &f = lib.records[0].functions[0];
    EXPECT_EQ(gsltest::Hex(f.code), "1E 03 00 00 00 6E");
    // A = 1, B = 0, C = 0, D = 1, E = 0.
    EXPECT_EQ(std::vector<uint32_t>(f.frame, f.frame + 8), (std::vector<uint32_t>{4, 0, 1, 5, 1, 0, 0, 0}));
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], (std::pair<uint32_t, uint32_t>{0, 1}));
    EXPECT_EQ(f.returnType, 2u);
    EXPECT_EQ(f.slot, 0u);
    // f has function index 0 from the method table; class A index 0.
    ASSERT_EQ(lib.functions.size(), 3u);
    EXPECT_EQ(lib.functions[0], 0u);
    ASSERT_LT(lib.functions[1], lib.strings.size());
    EXPECT_EQ(lib.strings[lib.functions[1]], "f");
    EXPECT_EQ(lib.functions[2], 0u);
    EXPECT_EQ(lib.records[0].methods, (std::vector<uint32_t>{0, 0}));
}

struct CodeCase {
    const char *source;
    const char *code; // of the class's first function
};

const CodeCase kCode[] = {
    {"class A { bool g(int a, int b) { return a != b; } };\n", "1F 01 00 1F 02 00 09 73 6E"},
    {"class A { bool g(int a, int b) { return a == b; } };\n", "1F 01 00 1F 02 00 09 0C 6E"},
    // 8 before 19: the int operand becomes a float.
    {"class A { float f(int a) { return a + 1.5; } };\n", "1F 01 00 08 1E 00 00 C0 3F 13 6E"},
    // A for without condition pushes 1 before its conditional jump.
    {"class A { void f() { for (;;) { break; } } };\n", "0B 2C 10 00 00 00 2B 10 00 00 00 2B 00 00 00 00 6D"},
    // if/else: A jumps behind B, B to the end; a void function gets 109.
    {"class A { void f(bool c) { int x; if (c) x = 1; else x = 2; } };\n",
     "1F 01 00 2C 15 00 00 00 1E 01 00 00 00 21 02 00 2B 1D 00 00 00 1E 02 00 00 00 21 02 00 6D"},
    // while: condition, 44 to the end, body, 43 to the start.
    {"class A { void f(int i) { while (i) i = i - 1; } };\n",
     "1F 01 00 2C 19 00 00 00 1F 01 00 1E 01 00 00 00 01 21 01 00 2B 00 00 00 00 6D"},
    // and: left, 46 to the end, 37, right.
    {"class A { bool f(bool a, bool b) { return a and b; } };\n", "1F 01 00 2E 0C 00 00 00 25 1F 02 00 6E"},
    // A string range with only its lower bound: -1 for the upper one, then 82.
    {"class A { string f(string s) { return s[2,]; } };\n", "20 01 00 1E 02 00 00 00 1E FF FF FF FF 52 6F"},
    // Elements: load 60 from an int[], store 61 (popping); size of a string 78.
    {"class A { int f(int[] a, string s) { a[0] = a[1]; return s.size(); } };\n",
     "20 01 00 1E 00 00 00 00 20 01 00 1E 01 00 00 00 3C 3D 20 02 00 4E 6E"},
    // Switch: cases 3, 1, 2 stored as 1, 2, 3 with their offsets in the same
    // order, then the default's; break goes to the end.
    {"class A { void f(int x) { switch (x) { case 3: x = 0; case 1: break; case 2: default: x = 1; } } };\n",
     "1F 01 00 71 03 00 01 00 00 00 02 00 00 00 03 00 00 00 2A 00 00 00 2F 00 00 00 22 00 00 00 2F 00 00 00 "
     "1E 00 00 00 00 21 01 00 2B 37 00 00 00 1E 01 00 00 00 21 01 00 6D"},
    // default is not a case value: case 2147483647 beside it is no duplicate.
    {"class A { void f(int x) { switch (x) { case 2147483647: default: break; } } };\n",
     "1F 01 00 71 01 00 FF FF FF 7F 12 00 00 00 12 00 00 00 2B 17 00 00 00 6D"},
    // In a switch inside a while, break leaves the switch, continue goes to the loop start.
    {"class A { void f(int x) { while (x) { switch (x) { case 1: continue; default: break; } } } };\n",
     "1F 01 00 2C 29 00 00 00 1F 01 00 71 01 00 01 00 00 00 1A 00 00 00 1F 00 00 00 "
     "2B 00 00 00 00 2B 24 00 00 00 2B 00 00 00 00 6D"},
    // new: an object of a class (88 with its class index 0), an int array (56), a string (72); isclass 87.
    {"class A { bool f() { A a; int[] n; string s; a = new A(); n = new int[3]; s = new string(); return a.isclass(A); } };\n",
     "58 00 00 23 01 00 1E 03 00 00 00 38 23 02 00 48 23 03 00 20 01 00 57 00 00 6E"},
    // goto: 43 to its label's offset, backwards and forwards.
    {"class A { void f() { top: goto end; goto top; end: ; } };\n", "2B 0A 00 00 00 2B 00 00 00 00 6D"},
    // wait: 112, the count, the string pairs, the handler offsets; the second
    // handler first leaves the wait; a handler without variable drops the message.
    {"class A { void f(object m) { wait() { on \"a\", \"b\": ; on \"a\", \"c\", m: continue; } } };\n",
     "70 02 00 00 00 01 00 00 00 02 00 13 00 00 00 19 00 00 00 26 2B 21 00 00 00 23 01 00 2B 00 00 00 00 6D"},
    // Empty bodies (";") of an if and a while.
    {"class A { void f(int x) { if (x) ; while (x) ; } };\n",
     "1F 01 00 2C 08 00 00 00 1F 01 00 2C 15 00 00 00 2B 08 00 00 00 6D"},
    // A string value is discarded with 38, an int with 37.
    {"class A { void f(string s, int i) { s; i; } };\n", "20 01 00 26 1F 02 00 25 6D"},
};

TEST(Library, ByteCodeOfSmallFunctions) {
    for (const CodeCase &c : kCode) {
        SCOPED_TRACE(c.source);
        const gsltest::Library lib = Library(c.source);
        ASSERT_EQ(lib.records.size(), 1u);
        ASSERT_GE(lib.records[0].functions.size(), 2u);
        EXPECT_EQ(gsltest::Hex(lib.records[0].functions[0].code), c.code);
    }
}

// The named function of any class record.
const gsltest::Function *Named(const gsltest::Library &lib, const char *name) {
    for (const gsltest::ClassRecord &r : lib.records)
        for (const gsltest::Function &f : r.functions)
            if (f.name < lib.strings.size() && lib.strings[f.name] == name) return &f;
    return nullptr;
}

TEST(Library, CallsPushTheObjectThenTheArguments) {
    const gsltest::Library lib = Library("class A { int g(int a) { return a; }\nint f() { return g(2); } };\n");
    const gsltest::Function *f = Named(lib, "f");
    ASSERT_NE(f, nullptr);
    // 32 slot 0, the argument, 94 with 1 - k = -1 and g's slot 0; D = 2.
    EXPECT_EQ(gsltest::Hex(f->code), "20 00 00 1E 02 00 00 00 5E FF FF 00 00 6E");
    EXPECT_EQ(f->frame[3], 2u + 4u);
    EXPECT_EQ(f->lines, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}}));
    // Both functions have indices: g by the call (0), f by the method table.
    EXPECT_EQ(lib.functions.size(), 6u);
    EXPECT_EQ(lib.strings[lib.functions[1]], "g");
}

TEST(Library, MembersOfAnotherObject) {
    const gsltest::Library lib =
        Library("class B { public int y; };\nclass A { int f(B b) { b.y = 3; return b.y; } };\n");
    ASSERT_EQ(lib.records.size(), 2u); // both are classes of the root unit
    const gsltest::Function *f = Named(lib, "f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(gsltest::Hex(f->code), "20 01 00 1E 03 00 00 00 63 00 00 20 01 00 61 00 00 6E");
    EXPECT_EQ(f->refSlots, (std::vector<uint32_t>{1}));
    // B is named by the parameter's check first: index 0, A index 1.
    ASSERT_EQ(lib.classes.size(), 2u);
    EXPECT_EQ(lib.strings[lib.classes[0].second], "B");
}

TEST(Library, DuplicateCaseValuesFailTheSwitch) {
    const gstest::Compiled r =
        gstest::Compile("class A { void f(int x) { switch (x) { case 1: break;\ncase 1: break; default: break; } } };\n");
    EXPECT_NE(r.result, 0);
    EXPECT_FALSE(r.written);
    EXPECT_EQ(r.messages, (std::vector<std::string>{"t.gs(2) : case has duplicate value, line 2",
                                                    "\nInternal Code Generation Error..."}));
}

TEST(Library, StaticClassFunctionsPushTheClass) {
    // S is found by the check of the call (index 0), A by code generation (1).
    const gsltest::Library lib = Library("class A { void f() { S.g(1); } };\nstatic class S { public void g(int a) {} };\n");
    ASSERT_EQ(lib.records.size(), 2u);
    EXPECT_EQ(lib.strings[lib.classes.at(0).second], "S");
    const gsltest::Function *f = Named(lib, "f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(gsltest::Hex(f->code), "59 00 00 1E 01 00 00 00 5E FF FF 00 00 6D");
    EXPECT_EQ(lib.records[1].flags, 4u); // static
}

TEST(Library, GotoWithoutItsLabelOrALabelTwiceFails) {
    EXPECT_EQ(gstest::Compile("class A { void f() {\ngoto nowhere; } };\n").messages,
              (std::vector<std::string>{"t.gs(2) : no matching label, line 2", "\nInternal Code Generation Error..."}));
    EXPECT_EQ(gstest::Compile("class A { void f() { x: ; x: ; } };\n").messages,
              (std::vector<std::string>{"\nInternal Code Generation Error..."}));
}

TEST(Library, FunctionsWithoutBodiesAndNativeBodiesFail) {
    EXPECT_EQ(gstest::Compile("class A { void f(); };\n").messages,
              (std::vector<std::string>{"Function f not implemented", "\nInternal Code Generation Error..."}));
    EXPECT_EQ(gstest::Compile("class A { native void f() {} };\n").messages,
              (std::vector<std::string>{"Native function f has been implemented", "\nInternal Code Generation Error..."}));
    // A native prototype gets a record without code.
    const gsltest::Library lib = Library("class A { native int f(); };\n");
    const gsltest::Function *f = Named(lib, "f");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->code.empty());
    EXPECT_EQ(f->flags, 2u);
}

// Frame words worked out by hand: A = parameters + 1, B = locals, C = 0,
// D = the deepest stack, E = reference parameters and locals; the words are
// B + C + 4, 1 - A, B + C + 1, D + B + C + 4, A, B, C, E. Natives have no
// code (D = 0) but the same frame as any function of their parameters.
TEST(Library, FrameWordsCountTheParametersOfEveryFunction) {
    const gsltest::Library lib = Library("class A { native int Q(int a, float b); native void P(string s, object o);\n"
                                         "native void N(); int F(int a, string s) { int x; string t; return a; } };\n");
    struct Want {
        const char *name;
        std::vector<uint32_t> frame;
        std::vector<uint32_t> refs;
    };
    const Want wants[] = {
        {"Q", {4, 0xFFFFFFFE, 1, 4, 3, 0, 0, 0}, {}},
        {"P", {4, 0xFFFFFFFE, 1, 4, 3, 0, 0, 2}, {1, 2}},
        {"N", {4, 0, 1, 4, 1, 0, 0, 0}, {}},
        // D = 1 (a); slots: a 1, s 2, x 3, t 4.
        {"F", {6, 0xFFFFFFFE, 3, 7, 3, 2, 0, 2}, {2, 4}},
    };
    for (const Want &w : wants) {
        SCOPED_TRACE(w.name);
        const gsltest::Function *f = Named(lib, w.name);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::vector<uint32_t>(f->frame, f->frame + 8), w.frame);
        EXPECT_EQ(f->refSlots, w.refs);
    }
}

TEST(Library, ReaderRefusesReferenceSlotsOutsideTheFrame) {
    const gstest::Compiled r = gstest::Compile("class A { native void P(string s); };\n");
    ASSERT_TRUE(r.written);
    std::vector<uint8_t> image = r.library;
    // The one reference slot word (1) follows P's frame words (A = 2, B = 0,
    // C = 0, E = 1); raising it to A + B = 2 leaves the frame.
    const uint8_t frame[] = {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0,
                             0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    const auto at = std::search(image.begin(), image.end(), std::begin(frame), std::end(frame));
    ASSERT_NE(at, image.end());
    at[32] = 2;
    gsltest::Library lib;
    EXPECT_EQ(gsltest::Reader(image.data(), image.size()).Read(lib), "reference slot outside the frame");
}

// Bodies are parsed for their syntax, dropped, and parsed again one at a
// time as they are checked: after a compile only the classes' own nodes
// (members, signatures) are left, whatever the bodies hold.
TEST(Library, FunctionBodiesDoNotStayInMemory) {
    std::string source = "class A {\n";
    for (int f = 0; f < 500; ++f)
        source += "  int f" + std::to_string(f) + "(int a) {\n    int i; int r; r = 0;\n"
                  "    for (i = 0; i < a; i++) { if (i % 3 == 1) r = r + a; else r = r - 1; }\n"
                  "    return r + " + std::to_string(f) + ";\n  }\n";
    source += "};\n";
    {
        // Counted once every body is checked, before the build frees the
        // whole tree: a body holds about 40 nodes; a signature at most 4
        // (the function, its type, a parameter and its type: fewer now that
        // primitive types are shared and parameters are kept without nodes).
        const std::unique_ptr<Checked> checked = CheckOnly(source);
        ASSERT_EQ(checked->result, 0);
        EXPECT_LT(checked->context.root->NodeCount(), 500u * 12u);
    }
    testutil::TempFolder dir;
    gstest::WriteFile(dir.File("t.gs"), source);
    GSCompiler::IncludeList().clear();
    GSCompiler::IncludeList().push_back({dir.Path() + "/", ""});
    GSCompiler::MessageQueue queue;
    GSCompiler::CompilerContext context;
    ASSERT_EQ(GSCompiler::CompilerContext::Build("t.gs", context, &queue), 0);
    GSCompiler::IncludeList().clear();
    // Once the code is made, no node is left.
    EXPECT_EQ(context.root->NodeCount(), 0u);
    std::vector<uint8_t> image;
    ASSERT_TRUE(GSCompiler::WriteScriptLibrary(image, context, &queue, "t.gs"));
    gsltest::Library lib;
    ASSERT_EQ(gsltest::Reader(image.data(), image.size()).Read(lib), "");
    // Line entries still name the source lines of each body.
    const gsltest::Function *f = Named(lib, "f499");
    ASSERT_NE(f, nullptr);
    ASSERT_FALSE(f->lines.empty());
    EXPECT_EQ(f->lines.front().second, 2u + 499u * 5u + 1u);
    EXPECT_EQ(f->lines.back().second, 2u + 499u * 5u + 3u);
}


// Function records are packed one behind the other: a body whose record
// is larger than a chunk of the packing (64 KB) keeps its code, lines and
// reference slots whole, and so do the small records around it.
TEST(Library, ARecordLargerThanAChunkIsKeptWhole) {
    const auto body = [](int statements) {
        std::string s = "  void g(string s, int x) {\n";
        for (int i = 0; i < statements; ++i) s += "    x = x + 1;\n";
        return s + "  }\n";
    };
    const auto source = [&](int statements) {
        return "class A {\n  int f(string t) { return 1; }\n" + body(statements) + "  int h() { return 2; }\n};\n";
    };
    const auto code = [](const gsltest::Library &lib, const char *name) {
        const gsltest::Function *f = Named(lib, name);
        EXPECT_NE(f, nullptr) << name;
        return f ? *f : gsltest::Function();
    };
    // One and two statements give the statement's code and what follows it.
    const gsltest::Function one = code(Library(source(1)), "g"), two = code(Library(source(2)), "g");
    ASSERT_GT(two.code.size(), one.code.size());
    const size_t step = two.code.size() - one.code.size();
    const std::vector<uint8_t> statement(one.code.begin(), one.code.begin() + std::ptrdiff_t(step));
    const std::vector<uint8_t> end(one.code.begin() + std::ptrdiff_t(step), one.code.end());
    constexpr int kStatements = 12000;
    ASSERT_GT(step * kStatements, 65536u);
    const gsltest::Library lib = Library(source(kStatements));
    const gsltest::Function big = code(lib, "g");
    std::vector<uint8_t> expected;
    for (int i = 0; i < kStatements; ++i) expected.insert(expected.end(), statement.begin(), statement.end());
    expected.insert(expected.end(), end.begin(), end.end());
    EXPECT_EQ(big.code, expected);
    EXPECT_EQ(big.refSlots, std::vector<uint32_t>{1});
    ASSERT_EQ(big.lines.size(), size_t(kStatements) + (one.lines.size() - 1));
    EXPECT_EQ(big.lines[kStatements - 1], std::make_pair(uint32_t(step * (kStatements - 1)), uint32_t(3 + kStatements)));
    // The records before and after it are those of the small source.
    const gsltest::Library small = Library(source(1));
    for (const char *name : {"f", "h"}) {
        const gsltest::Function a = code(lib, name), b = code(small, name);
        EXPECT_EQ(a.code, b.code) << name;
        EXPECT_EQ(a.refSlots, b.refSlots) << name;
        EXPECT_EQ(a.lines.size(), b.lines.size()) << name;
    }
    EXPECT_EQ(code(lib, "f").refSlots, std::vector<uint32_t>{1});
}

// A class whose resolved bases are its bases as written (none named twice,
// none with bases of its own) holds no list of them: the list is walked
// through the names, each base's slots worked out as it goes. The code
// that reaches members and functions through such bases is the code made
// where the list is held: the same class over a base of its own (which
// adds nothing) in one base's place resolves to the same slots.
TEST(Library, BasesWalkedAsWrittenReachTheHeldListsSlots) {
    const std::string head = "class A { public int a1, a2; int fa() { return a1; } };\n"
                             "class B { public int b1; int fb(int x) { return x + b1; } int gb() { return 2; } };\n"
                             "class E { public string e1; };\n";
    const std::string body = " { public int c1;\n"
                             "  int f(C o) { return b1 + a2 + fa() + fb(c1) + gb() + o.a1 + o.b1; }\n"
                             "  string g() { return e1; }\n"
                             "  int h(object p) { if (cast<B> p) return 1; return a1; }\n};\n"
                             "class A2 isclass A {};\n";
    const auto own = [](const gsltest::Library &lib, const char *cls) {
        std::vector<std::vector<uint8_t>> code;
        for (const gsltest::ClassRecord &r : lib.records)
            if (lib.strings[r.name] == cls)
                for (const gsltest::Function &f : r.functions) code.push_back(f.code);
        return code;
    };
    // (B is named before A2, so that the classes' indices, which follow
    // the order code generation first names them in, are the same.)
    const char *orders[][2] = {{"B, E, A", "B, E, A2"}, {"E, B, A", "E, B, A2"}, {"B, A, E", "B, A2, E"}};
    for (const auto &order : orders) {
        const gsltest::Library walked = Library(head + "class C isclass " + order[0] + body);
        const gsltest::Library held = Library(head + "class C isclass " + order[1] + body);
        const auto a = own(walked, "C"), b = own(held, "C");
        ASSERT_EQ(a.size(), 4u) << order[0]; // f, g, h and the initialiser
        EXPECT_EQ(a, b) << order[0];
    }
}

// A method table is written whole whatever the compile keeps of it: the
// functions of bases that have none of their own followed by the class's
// (composed), its one base's table and its own functions (a prefix), or
// the table itself where an override redirects an entry.
TEST(Library, MethodTablesKeptInEachFormAreWrittenWhole) {
    const gsltest::Library lib = Library(
        "class A { int f() { return 1; } int g() { return 2; } };\nclass B { int h() { return 3; } };\n"
        "class C isclass A, B { int k() { return 4; } };\nclass D isclass C { int m() { return 5; } };\n"
        "class E isclass C { int f() { return 6; } };\nclass F isclass D { int n() { return 7; } };\n"
        "class G isclass B, B { };\n");
    const auto table = [&](const char *cls) {
        std::vector<std::string> entries;
        for (const gsltest::ClassRecord &r : lib.records) {
            if (lib.strings[r.name] != cls) continue;
            for (size_t k = 0; k + 1 < r.methods.size(); k += 2) {
                const uint32_t fn = r.methods[k], owner = r.methods[k + 1];
                entries.push_back(lib.strings[lib.classes.at(owner).second] + "." +
                                  lib.strings[lib.functions.at(3 * fn + 1)]);
            }
        }
        return entries;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(table("C"), (V{"A.f", "A.g", "B.h", "C.k"}));
    EXPECT_EQ(table("D"), (V{"A.f", "A.g", "B.h", "C.k", "D.m"}));
    EXPECT_EQ(table("E"), (V{"E.f", "A.g", "B.h", "C.k", "E.f"}));
    EXPECT_EQ(table("F"), (V{"A.f", "A.g", "B.h", "C.k", "D.m", "F.n"}));
    EXPECT_EQ(table("G"), (V{"B.h", "B.h"}));
}

TEST(Library, DerivedClassNumbersAfterItsBase) {
    const gsltest::Library lib = Library("class B { public int y; int g() { return y; } };\n"
                                         "class A isclass B { int z; int g() { return z + y; } int h() { return g(); } };\n");
    ASSERT_EQ(lib.records.size(), 2u);
    const gsltest::ClassRecord &a = lib.records[1];
    ASSERT_EQ(lib.strings[a.name], "A");
    uint32_t indexB = 0;
    for (size_t i = 0; i < lib.classes.size(); ++i)
        if (lib.strings[lib.classes[i].second] == "B") indexB = uint32_t(i);
    // One base entry: B, its variables from slot 0, flag word 0.
    EXPECT_EQ(a.bases, (std::vector<uint32_t>{indexB, 0, 0}));
    // V = 1 (B's variable) + 1 + 3; the base's two triples, then (1, 1, 0).
    EXPECT_EQ(a.layout, (std::vector<uint32_t>{5, 3, 0, 0, 0, 1, 1, 0, 1, 1, 0, 0}));
    // z is slot 1, y slot 0; A's own g is slot 1, h slot 2.
    const gsltest::Function *g = nullptr, *h = nullptr;
    for (const gsltest::Function &f : a.functions) {
        if (lib.strings[f.name] == "g") g = &f;
        if (lib.strings[f.name] == "h") h = &f;
    }
    ASSERT_TRUE(g && h);
    EXPECT_EQ(gsltest::Hex(g->code), "67 01 00 67 00 00 00 6E");
    EXPECT_EQ(g->slot, 1u);
    EXPECT_EQ(gsltest::Hex(h->code), "20 00 00 5E 00 00 01 00 6E");
    // The inherited slot 0 is redirected to A's g; then A's own g and h.
    ASSERT_EQ(a.methods.size(), 6u);
    const uint32_t indexA = lib.classes.size() == 2 && indexB == 0 ? 1 : 0;
    EXPECT_EQ(a.methods[1], indexA);
    EXPECT_EQ(a.methods[0], a.methods[2]);
    EXPECT_EQ(a.methods[3], indexA);
}

struct NamedCase {
    const char *source;
    const char *klass;    // the class record
    const char *function; // and its function
    const char *code;
};

const NamedCase kNamedCode[] = {
    // copy: the source, the copy opcode (59 arrays, 77 strings), the popping
    // store into the target (a local, a member, another object's member).
    {"class A { void f(int[] a, int[] b) { a.copy(b); } };\n", "A", "f", "20 02 00 3B 23 01 00 6D"},
    {"class A { string s; void f(string t) { s.copy(t); } };\n", "A", "f", "20 01 00 4D 6A 00 00 6D"},
    {"class B { public int[] v; };\nclass A { void f(B o, int[] w) { o.v.copy(w); } };\n", "A", "f",
     "20 01 00 20 02 00 3B 65 00 00 6D"},
    // inherited: the object, the arguments, 114 with 1 - k and no slot.
    {"class B { int g(int x) { return x; } };\nclass A isclass B { int g(int x) { return inherited(x + 1); } };\n",
     "A", "g", "20 00 00 1F 01 00 1E 01 00 00 00 00 72 FF FF 6E"},
    // Members of a static class: 89 pushes the class-level object (S has
    // class index 0, found first), then 99 / 97 as for any object.
    {"static class S { public int n; };\nclass A { int f() { S.n = 2; return S.n; } };\n", "A", "f",
     "59 00 00 1E 02 00 00 00 63 00 00 59 00 00 61 00 00 6E"},
    {"static class S { };\nclass A { object f() { return S; } };\n", "A", "f", "59 00 00 6F"},
    // A "define" member reached through "." is its constant.
    {"class B { public define int N = 7; };\nclass A { int f(B b) { return b.N; } };\n", "A", "f", "1E 07 00 00 00 6E"},
    {"static class S { public define string T = \"t\"; };\nclass A { string f() { return S.T; } };\n", "A", "f",
     "49 00 00 6F"},
    // "," chains: the earlier elements as statements, the last as the value.
    {"class A { int f(int a) { return a = 2, a + 1; } };\n", "A", "f",
     "1E 02 00 00 00 21 01 00 1F 01 00 1E 01 00 00 00 00 6E"},
    {"class A { void f(int a) { if (a++, a) a = 0; } };\n", "A", "f",
     "1F 01 00 06 21 01 00 1F 01 00 2C 17 00 00 00 1E 00 00 00 00 21 01 00 6D"},
    {"class A { int g(int x, int y) { return x; }\nint f(int a) { return g((a = 1, a), 2) + (a, 3); } };\n", "A",
     "f", "20 00 00 1E 01 00 00 00 21 01 00 1F 01 00 1E 02 00 00 00 5E FE FF 00 00 1F 01 00 25 1E 03 00 00 00 00 6E"},
    {"class A { int[] f(int n) { return new int[n = 2, n]; } };\n", "A", "f", "1E 02 00 00 00 21 01 00 1F 01 00 38 6F"},
    {"class A { void f(int n) { switch (n = 1, n) { case 1: default: break; } } };\n", "A", "f",
     "1E 01 00 00 00 21 01 00 1F 01 00 71 01 00 01 00 00 00 1A 00 00 00 1A 00 00 00 2B 1F 00 00 00 6D"},
    // ++ and -- of another object's member (40 keeps the object) and of an
    // element (41 keeps array and index); a used postfix keeps the old
    // value in the temporary slot (parameters + locals + 1 = 3).
    {"class B { public int y; };\nclass A { int f(B b, int[] v) { b.y++; return v[0]++; } };\n", "A", "f",
     "20 01 00 28 61 00 00 06 63 00 00 20 02 00 1E 00 00 00 00 29 3C 22 03 00 06 3D 1F 03 00 6E"},
    {"class A { int f(string s) { return --s[1]; } };\n", "A", "f", "20 01 00 1E 01 00 00 00 29 4F 07 51 6E"},
};

const gsltest::Function *InRecord(const gsltest::Library &lib, const char *klass, const char *function) {
    for (const gsltest::ClassRecord &r : lib.records)
        if (r.name < lib.strings.size() && lib.strings[r.name] == klass)
            for (const gsltest::Function &f : r.functions)
                if (f.name < lib.strings.size() && lib.strings[f.name] == function) return &f;
    return nullptr;
}

TEST(Library, ByteCodeOfCopyInheritedStaticMembersAndChains) {
    for (const NamedCase &c : kNamedCode) {
        SCOPED_TRACE(c.source);
        const gsltest::Library lib = Library(c.source);
        const gsltest::Function *f = InRecord(lib, c.klass, c.function);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(gsltest::Hex(f->code), c.code);
    }
}

TEST(Library, InheritedCallNamesTheBaseFunction) {
    const gsltest::Library lib =
        Library("class B { int g(int x) { return x; } };\nclass A isclass B { int g(int x) { return inherited(x + 1); } };\n");
    const gsltest::Function *g = InRecord(lib, "A", "g");
    ASSERT_NE(g, nullptr);
    // D = 3 (object, x, 1); the call leaves one value.
    EXPECT_EQ(g->frame[3], 3u + 4u);
    // B's g got its function index from the inherited lookup: index 0,
    // owned by B (class index 0: named by A's base list first).
    ASSERT_GE(lib.functions.size(), 3u);
    EXPECT_EQ(lib.strings[lib.functions[1]], "g");
    EXPECT_EQ(lib.strings[lib.classes.at(lib.functions[0]).second], "B");
}

TEST(Library, AnOverrideWithAnotherReturnTypeFailsTheWriter) {
    const gstest::Compiled r =
        gstest::Compile("class B { int g() { return 1; } };\nclass A isclass B { float g() { return 1.0; } };\n");
    EXPECT_FALSE(r.written);
    EXPECT_EQ(r.messages, (std::vector<std::string>{"Wrong return type on function: ", "g", "\n"}));
}

// The message is the method table's: each class whose table takes the
// base's wrong override reports it again, as its table is made from its
// bases' tables (a table made without a message is not made again).
TEST(Library, AnOverrideWithAnotherReturnTypeIsReportedForEachTableThatTakesIt) {
    const gstest::Compiled r = gstest::Compile(
        "class B { int g() { return 1; } };\nclass A isclass B { float g() { return 1.0; } };\n"
        "class C isclass A { int h() { return 2; } };\nclass D isclass C { };\nclass E isclass B { };\n");
    EXPECT_FALSE(r.written);
    const std::vector<std::string> once{"Wrong return type on function: ", "g", "\n"};
    std::vector<std::string> thrice;
    for (int i = 0; i < 3; ++i) thrice.insert(thrice.end(), once.begin(), once.end());
    EXPECT_EQ(r.messages, thrice); // A, C (through A) and D (through C and A); not E
}

// A chain of classes each deriving from the one before, as deep as the
// limit allows, beside chains that override, name a base twice or add a
// second base: each class's base entries and method table are written
// whole (they grow with the depth), while the compile holds neither (a
// class of one base walks its base's; a table that is its base's and its
// own functions is written from its base's record), and the library is the
// whole parse's.
TEST(Library, DeepChainsOfClassesGiveTheirWholeTables) {
    std::string source;
    for (int d = 0; d < 256; ++d) {
        source += "class K" + std::to_string(d) + (d ? " isclass K" + std::to_string(d - 1) : std::string()) +
                  " {\n  public int m" + std::to_string(d) + ";\n  int f" + std::to_string(d) +
                  "(int a) { return a + m" + std::to_string(d) + (d ? " + f" + std::to_string(d - 1) + "(a)" : std::string()) +
                  "; }\n";
        if (d % 50 == 7) source += "  int f" + std::to_string(d - 3) + "(int a) { return a; }\n"; // an override
        source += "};\n";
        if (d % 64 == 9) source += "class T" + std::to_string(d) + " isclass K" + std::to_string(d) + ", K0 { };\n";
        if (d % 64 == 17) source += "class U" + std::to_string(d) + " isclass K" + std::to_string(d) + ", X { };\n";
    }
    source += "class X { public string x; string gx() { return x; } };\n";
    const gstest::Compiled whole = WholeParse(source);
    const gstest::Compiled compiled = gstest::Compile(source);
    ASSERT_TRUE(compiled.written) << (compiled.messages.empty() ? "" : compiled.messages[0]);
    ExpectWholeParsesOutput(compiled, whole, "");
    gsltest::Library lib;
    ASSERT_EQ(gsltest::Reader(compiled.library.data(), compiled.library.size()).Read(lib), "");
    for (const gsltest::ClassRecord &r : lib.records) {
        const std::string name = lib.strings[r.name];
        if (name[0] != 'K') continue;
        const size_t depth = size_t(std::stoi(name.substr(1)));
        // Every class above it once, and a slot for every function of the
        // chain (an override has its own slot too, and its base's slot is
        // redirected to it).
        size_t overrides = 0;
        for (size_t d = 7; d <= depth; d += 50) ++overrides;
        EXPECT_EQ(r.bases.size(), 3 * depth) << name;
        EXPECT_EQ(r.methods.size(), 2 * (depth + 1 + overrides)) << name;
        if (depth > 0) EXPECT_EQ(lib.strings[lib.classes.at(r.bases[0]).second], "K" + std::to_string(depth - 1));
    }
}

TEST(Library, TextsOfOneBucketAreStoredInStrcmpOrder) {
    // "a" and "AU" both hash to bucket 36; "a" is interned first.
    const gsltest::Library lib = Library("class Z { void f() { string s; s = \"a\"; s = \"AU\"; } };\n");
    ASSERT_GE(lib.strings.size(), 2u);
    EXPECT_EQ(lib.strings[0], "a");
    EXPECT_EQ(lib.strings[1], "AU");
    EXPECT_LT(lib.stringOffsets[1], lib.stringOffsets[0]);
    // The reference-typed local is listed: E = 1, slot 1.
    EXPECT_EQ(lib.records[0].functions[0].refSlots, (std::vector<uint32_t>{1}));
}

// The text area holds bucket 0 to 60, each in strcmp order, also for
// texts that share their first 8 bytes or more, are the beginning of
// another or are shorter than 8.
TEST(Library, TheTextAreaIsInBucketAndStrcmpOrder) {
    std::vector<std::string> texts = {"abcdefgh", "abcdefghA", "abcdefghX", "abcdefg", "abcdefgi", "abcdefghAA",
                                      "abcdefghAB", "zz", "Z", "a", "abcdefghijklmnopq", "abcdefghijklmnopr", ""};
    for (int i = 0; i < 400; ++i) texts.push_back("text_" + std::to_string(i * 37) + (i % 2 ? "_tail" : ""));
    std::string source = "class Z { void f() { string s;\n";
    for (const std::string &t : texts) source += "  s = \"" + t + "\";\n";
    source += "} };\n";
    const gsltest::Library lib = Library(source);
    ASSERT_EQ(lib.strings.size(), lib.stringOffsets.size());
    const auto bucket = [](const std::string &t) {
        uint32_t h = 0;
        for (char c : t) h = h * 3 + uint32_t(int32_t(static_cast<signed char>(c)));
        return h % 61;
    };
    std::vector<uint32_t> byOffset(lib.strings.size()), expected(lib.strings.size());
    for (uint32_t i = 0; i < byOffset.size(); ++i) byOffset[i] = expected[i] = i;
    std::sort(byOffset.begin(), byOffset.end(),
              [&](uint32_t a, uint32_t b) { return lib.stringOffsets[a] < lib.stringOffsets[b]; });
    std::sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
        const std::string &x = lib.strings[a], &y = lib.strings[b];
        if (bucket(x) != bucket(y)) return bucket(x) < bucket(y);
        return std::strcmp(x.c_str(), y.c_str()) < 0;
    });
    EXPECT_EQ(byOffset, expected);
    for (const std::string &t : texts)
        EXPECT_NE(std::find(lib.strings.begin(), lib.strings.end(), t), lib.strings.end()) << t;
}

// An included unit's initialisers and defines are parsed again from its
// source while it is checked: the root uses its defines, and an error in
// one is reported with the included file's name and line.
TEST(Library, InitialisersOfAnIncludedUnit) {
    const gstest::Compiled good = gstest::Compile(
        {{"a.gs", "include \"b.gs\"\nclass A { int v = S.K + 1; int f() { return S.K * 2; } };\n"},
         {"b.gs", "static class S {\n  public define int K = (2 + 3) * 4;\n  int w = K - 1;\n  string t = \"k\" + K;\n};\n"}});
    EXPECT_EQ(good.result, 0) << (good.messages.empty() ? "" : good.messages[0]);
    EXPECT_TRUE(good.written);
    const gstest::Compiled bad = gstest::Compile(
        {{"a.gs", "include \"b.gs\"\nclass A { int v = S.K + 1; };\n"},
         {"b.gs", "static class S {\n  public define int K = 2;\n  int w =\n    K + \"x\";\n};\n"}});
    EXPECT_NE(bad.result, 0);
    ASSERT_FALSE(bad.messages.empty());
    EXPECT_EQ(bad.messages[0], "b.gs(4) : cannot cast from string to int, line 4.");
}

TEST(Library, MemberVariablesAndTheInitialiser) {
    const gsltest::Library lib = Library("class A { public int x = 3; string s; define int N = 2; };\n");
    ASSERT_EQ(lib.records.size(), 1u);
    const gsltest::ClassRecord &r = lib.records[0];
    // Two variables (the define is left out); s is a reference: tag 12 lists its slot.
    ASSERT_EQ(r.variables.size(), 10u);
    ASSERT_EQ(r.functions.size(), 1u);
    EXPECT_EQ(gsltest::Hex(r.functions[0].code), "1E 03 00 00 00 69 00 00 6D");
    EXPECT_EQ(r.layout, (std::vector<uint32_t>{5, 1, 1, 1, 0, 1, 1}));
}

TEST(Library, IncludedUnitsAreListed) {
    const gstest::Compiled r = gstest::Compile({{"a.gs", "include \"b.gs\"\ninclude \"B.GS\"\nclass A {};\n"},
                                                {"b.gs", "class B {};\n"}});
    ASSERT_TRUE(r.written);
    gsltest::Library lib;
    ASSERT_EQ(gsltest::Reader(r.library.data(), r.library.size()).Read(lib), "");
    EXPECT_EQ(lib.units.size(), 2u);
    EXPECT_EQ(lib.units[1].second, GSCompiler::UnitNameCrc("b.gs"));
    EXPECT_EQ(lib.records.size(), 1u); // only the root's classes get records
}

} // namespace
