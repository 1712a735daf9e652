// The compiler driver: the message queue, the search for units on the
// include folders, the unit tree and its identities, and the switches.
#include "compile_helper.h"
#include "gsl_reader.h"
#include "gscompiler/CompilerContext.h"
#include "gscompiler/GSCompilerMain.h"
#include "gscompiler/MessageQueue.h"
#include "kelvaro/ScriptFile.h"
#include "vokbase/File.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace GSCompiler;

TEST(MessageQueue, GrowsAcrossTheWrapInOrder) {
    Utils::Queue q;
    std::vector<intptr_t> values;
    intptr_t next = 1, expect = 1;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.Push(reinterpret_cast<void *>(next++)));
    EXPECT_EQ(q.Capacity(), 128);
    for (int i = 0; i < 60; ++i) ASSERT_EQ(reinterpret_cast<intptr_t>(q.Pop()), expect++);
    // 88 more fill the ring with the write position wrapped to 60, the read
    // position: the next push grows it.
    for (int i = 0; i < 88; ++i) ASSERT_TRUE(q.Push(reinterpret_cast<void *>(next++)));
    EXPECT_EQ(q.Count(), 128);
    EXPECT_EQ(q.Capacity(), 128);
    EXPECT_EQ(q.ReadPosition(), 60);
    EXPECT_EQ(q.WritePosition(), 60);
    ASSERT_TRUE(q.Push(reinterpret_cast<void *>(next++)));
    EXPECT_EQ(q.Capacity(), 256);
    EXPECT_EQ(q.ReadPosition(), 0);
    EXPECT_EQ(q.WritePosition(), 129);
    while (void *item = q.Pop()) ASSERT_EQ(reinterpret_cast<intptr_t>(item), expect++);
    EXPECT_EQ(expect, next);
    EXPECT_EQ(q.Count(), 0);
}

// The ring doubles (a fixed step made n messages cost n squared copies).
TEST(MessageQueue, GrowsGeometrically) {
    Utils::Queue q;
    std::vector<int32_t> capacities;
    for (intptr_t i = 1; i <= 5000; ++i) {
        ASSERT_TRUE(q.Push(reinterpret_cast<void *>(i)));
        if (capacities.empty() || capacities.back() != q.Capacity()) capacities.push_back(q.Capacity());
    }
    EXPECT_EQ(capacities, (std::vector<int32_t>{128, 256, 512, 1024, 2048, 4096, 8192}));
    for (intptr_t i = 1; i <= 5000; ++i) ASSERT_EQ(reinterpret_cast<intptr_t>(q.Pop()), i);
}

// Every message of a run with tens of thousands of errors is kept, in
// order (a queue grown 128 entries at a time made such a run quadratic).
TEST(MessageQueue, ARunOfManyErrorsKeepsThemAllInOrder) {
    constexpr int kFunctions = 20000;
    std::string source = "class A {\n";
    for (int i = 0; i < kFunctions; ++i) source += "int f" + std::to_string(i) + "() { return q" + std::to_string(i) + "; }\n";
    source += "};\n";
    const gstest::Compiled r = gstest::Compile(source);
    ASSERT_EQ(r.messages.size(), size_t(kFunctions) + 2);
    for (int i = 0; i < kFunctions; i += 997) {
        const std::string line = std::to_string(i + 2);
        EXPECT_EQ(r.messages[size_t(i)], "t.gs(" + line + ") : variable q" + std::to_string(i) + " not declared, line " +
                                             line + ".");
    }
    EXPECT_EQ(r.messages[kFunctions], "(t.gs) " + std::to_string(kFunctions) + " semantic error(s)");
    EXPECT_EQ(r.result, kFunctions);
}

TEST(MessageQueue, KeepsEmptyTextsAndCutsLongOnes) {
    MessageQueue queue;
    queue.Add("first");
    queue.Add("");
    queue.Add(std::string(5000, 'z').c_str());
    queue.Add(nullptr);
    queue.Add("last");
    EXPECT_STREQ(queue.Next(), "first");
    EXPECT_STREQ(queue.Next(), "");
    EXPECT_EQ(std::string(queue.Next()), std::string(2047, 'z'));
    EXPECT_STREQ(queue.Next(), "last");
    EXPECT_EQ(queue.Next(), nullptr);
}

TEST(MessageQueue, TruncateDropsTheNewestAcrossTheWrap) {
    MessageQueue queue;
    for (int i = 0; i < 100; ++i) queue.Add(("old" + std::to_string(i)).c_str());
    for (int i = 0; i < 90; ++i) queue.Next();
    // The ring wraps: ten old texts at its end, then the new ones at its start.
    for (int i = 0; i < 50; ++i) queue.Add(("new" + std::to_string(i)).c_str());
    queue.Truncate(12);
    EXPECT_EQ(queue.Count(), 12);
    queue.Truncate(20); // nothing to drop
    EXPECT_EQ(queue.Count(), 12);
    queue.Add("after");
    std::vector<std::string> left;
    while (const char *m = queue.Next()) left.emplace_back(m);
    std::vector<std::string> expected;
    for (int i = 90; i < 100; ++i) expected.push_back("old" + std::to_string(i));
    expected.insert(expected.end(), {"new0", "new1", "after"});
    EXPECT_EQ(left, expected);
    queue.Truncate(0);
    EXPECT_EQ(queue.Next(), nullptr);
}

// A reserved place keeps its order among the texts added after it, also
// across the ring's wrap and growth; a place read or taken back since is
// not filled.
TEST(MessageQueue, AReservedPlaceIsFilledWhereItStands) {
    MessageQueue queue;
    for (int i = 0; i < 100; ++i) queue.Add(("old" + std::to_string(i)).c_str());
    for (int i = 0; i < 90; ++i) queue.Next();
    const MessageQueue::Place first = queue.Reserve();
    for (int i = 0; i < 300; ++i) queue.Add(("new" + std::to_string(i)).c_str()); // wraps, then grows
    const MessageQueue::Place second = queue.Reserve();
    queue.Add("last");
    queue.Fill(second, "second");
    queue.Fill(first, "first");
    std::vector<std::string> left;
    while (const char *m = queue.Next()) left.emplace_back(m);
    std::vector<std::string> expected;
    for (int i = 90; i < 100; ++i) expected.push_back("old" + std::to_string(i));
    expected.push_back("first");
    for (int i = 0; i < 300; ++i) expected.push_back("new" + std::to_string(i));
    expected.insert(expected.end(), {"second", "last"});
    EXPECT_EQ(left, expected);

    // Read already, or taken back: nothing changes.
    queue.Fill(first, "late");
    const MessageQueue::Place dropped = queue.Reserve();
    queue.Truncate(0);
    queue.Add("kept");
    queue.Fill(dropped, "dropped");
    EXPECT_STREQ(queue.Next(), "kept");
    EXPECT_EQ(queue.Next(), nullptr);
}

TEST(UnitIdentity, CrcPairs) {
    // IEEE CRC-32 (zlib's), not the archives' form.
    EXPECT_EQ(UnitNameCrc("t.gs"), 0x147A5EDBu);
    EXPECT_EQ(UnitNameCrc("Some/Folder\\T.GS"), 0x147A5EDBu);
    const char text[] = "class T {};\n";
    EXPECT_EQ(UnitCrc(text, sizeof text - 1), 0x0E10FC84u);
    EXPECT_EQ(UnitCrc("", 0), 0u);
}

std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes path + "e" (a ".gse") scrambled from text.
void WriteScrambled(const std::string &gsPath, const std::string &text) {
    gstest::WriteFile(gsPath, text);
    ScriptFile file;
    ASSERT_TRUE(file.Load(nullptr, gsPath.c_str()));
    ASSERT_TRUE(file.Save(nullptr, (gsPath + "e").c_str()));
    std::filesystem::remove(gsPath);
}

// One Build over the given include folders (searched in order).
struct BuildRun {
    CompilerContext context;
    MessageQueue queue;
    int result = -1;
    std::vector<std::string> messages;

    BuildRun(const std::vector<std::string> &folders, const char *unit) {
        IncludeList().clear();
        for (const std::string &f : folders) IncludeList().push_back({f, ""});
        result = CompilerContext::Build(unit, context, &queue);
        while (const char *m = queue.Next()) messages.emplace_back(m);
        IncludeList().clear();
    }
    const GSDependentSymbol *Unit(const char *name) { return context.symbols.FindUnit(name); }
};

const std::string kGood = "class Good {};\n";
const std::string kOther = "class Other {};\n";
const std::string kThird = "class Third {};\n";
const std::string kBroken = "class Broken {}\n";
// A build that parses and checks ends without a message.
const std::vector<std::string> kParsed = {};

TEST(Driver, OwnFolderIsSearchedBeforeIncludeFolders) {
    testutil::TempFolder dir;
    gstest::WriteFile(dir.File("src/a.gs"), "include \"b.gs\"\n" + kGood);
    gstest::WriteFile(dir.File("src/b.gs"), kOther);
    gstest::WriteFile(dir.File("inc/b.gs"), kBroken);
    BuildRun run({dir.File("src/"), dir.File("inc/")}, "a.gs");
    EXPECT_EQ(run.messages, kParsed);
    EXPECT_EQ(run.result, 0);
    ASSERT_NE(run.Unit("b.gs"), nullptr);
    EXPECT_EQ(run.Unit("b.gs")->sourceCrc, UnitCrc(kOther.data(), kOther.size()));
}

TEST(Driver, GsBeforeGseInEachFolderAndFolderBeforeExtension) {
    testutil::TempFolder dir;
    gstest::WriteFile(dir.File("src/a.gs"), "include \"b.gs\"\ninclude \"c.gs\"\n" + kGood);
    // b: a .gse in the own folder wins over a .gs in the include folder.
    WriteScrambled(dir.File("src/b.gs"), kOther);
    gstest::WriteFile(dir.File("inc/b.gs"), kBroken);
    // c: in one folder the .gs wins over a .gse that would not load.
    gstest::WriteFile(dir.File("inc/c.gs"), kThird);
    gstest::WriteFile(dir.File("inc/c.gse"), "not a scrambled file");
    BuildRun run({dir.File("src"), dir.File("inc")}, "a.gs");
    EXPECT_EQ(run.messages, kParsed);
    EXPECT_EQ(run.Unit("b.gs")->sourceCrc, UnitCrc(kOther.data(), kOther.size()));
    EXPECT_EQ(run.Unit("c.gs")->sourceCrc, UnitCrc(kThird.data(), kThird.size()));
}

// A unit is looked for under its name as written: the case-insensitive
// match serves only where that exact path does not exist.
TEST(Driver, TheNameAsWrittenWinsOverOneOfAnotherCase) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files; // beside each other
        const char *root;
        const char *unit;      // the unit whose source is checked
        const std::string *expected;
    };
    const Case cases[] = {
        {{{"Q.gs", kGood}, {"q.gs", kOther}}, "Q.gs", "q.gs", &kGood},
        {{{"Q.gs", kGood}, {"q.gs", kOther}}, "q.gs", "q.gs", &kOther},
        {{{"q.gs", kOther}, {"Q.gs", kGood}}, "Q.gs", "q.gs", &kGood},
        // Only another case on disk: found ignoring case.
        {{{"q.gs", kOther}}, "Q.GS", "q.gs", &kOther},
        // An include, as written in the source.
        {{{"a.gs", "include \"B.gs\"\n" + kThird}, {"B.gs", kGood}, {"b.gs", kOther}}, "a.gs", "b.gs", &kGood},
        {{{"a.gs", "include \"b.gs\"\n" + kThird}, {"B.gs", kGood}, {"b.gs", kOther}}, "a.gs", "b.gs", &kOther},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.root) + " beside " + c.files[1 % c.files.size()].first);
        testutil::TempFolder dir;
        for (const auto &f : c.files) gstest::WriteFile(dir.File(f.first), f.second);
        BuildRun run({dir.File("")}, c.root);
        EXPECT_EQ(run.messages, kParsed);
        ASSERT_NE(run.Unit(c.unit), nullptr);
        EXPECT_EQ(run.Unit(c.unit)->sourceCrc, UnitCrc(c.expected->data(), c.expected->size()));
    }
}

TEST(Driver, UnitTreeCompilesEachUnitOnce) {
    testutil::TempFolder dir;
    // Repeated, case-variant, foldered, self and mutual includes.
    gstest::WriteFile(dir.File("A.gs"), "include \"b.gs\"\ninclude \"B.GS\"\ninclude \"sub/b.gs\"\ninclude \"a.gs\"\n"
                                        "include \"c.gs\"\n" + kGood);
    gstest::WriteFile(dir.File("b.gs"), "include \"a.gs\"\ninclude \"c.gs\"\n" + kOther);
    gstest::WriteFile(dir.File("C.GS"), kThird);
    BuildRun run({dir.File("")}, "A.gs");
    EXPECT_EQ(run.messages, kParsed);
    EXPECT_EQ(run.context.symbols.GlobalCount(), 6); // three units, three classes
    EXPECT_EQ(run.context.unitCounter, 3);
    const std::string root = "include \"b.gs\"\ninclude \"B.GS\"\ninclude \"sub/b.gs\"\ninclude \"a.gs\"\n"
                             "include \"c.gs\"\n" + kGood;
    ASSERT_NE(run.Unit("a.gs"), nullptr);
    EXPECT_EQ(run.Unit("a.gs")->index, 0);
    EXPECT_EQ(run.Unit("a.gs")->sourceCrc, UnitCrc(root.data(), root.size()));
    EXPECT_EQ(run.Unit("a.gs")->nameCrc, UnitNameCrc("a.gs"));
    EXPECT_EQ(run.Unit("b.gs")->index, 1);
    EXPECT_EQ(run.Unit("c.gs")->index, 2);
    EXPECT_EQ(run.Unit("c.gs")->nameCrc, UnitNameCrc("c.gs"));
}

TEST(Driver, FailingIncludesAreSummedAndTheOthersStillCompile) {
    testutil::TempFolder dir;
    gstest::WriteFile(dir.File("a.gs"),
                      "include \"x.gs\"\ninclude \"bad.gs\"\ninclude \"ok.gs\"\ninclude \"y.gs\"\n" + kGood);
    gstest::WriteFile(dir.File("bad.gs"), "class Bad {\n};\nint\n");
    gstest::WriteFile(dir.File("ok.gs"), kOther);
    // y.gse does not unscramble.
    gstest::WriteFile(dir.File("y.gse"), std::string("\0\0\0\0\0\0\0\0\4\0\0\0\0\0\0\0abcd", 20));
    BuildRun run({dir.File("")}, "a.gs");
    EXPECT_EQ(run.result, 3);
    EXPECT_EQ(run.messages, (std::vector<std::string>{"Could not read file  x.gs.", "bad.gs(3) : parse error, line 3",
                                                      "Could not read file  y.gs.", "\nBuild Failed..."}));
    EXPECT_NE(run.Unit("ok.gs"), nullptr);
}

// An included unit that waits for includes of its own is read, its
// includes taken from its first lines, and parsed once they are compiled;
// where that parse fails (or reads other includes), the compile begins
// again parsing each unit as it is read. The messages and the result are
// those of the compile that parses each unit as it is read, in every case.
TEST(Driver, AWaitingUnitParsedAfterItsIncludesReportsAsBefore) {
    // The compile that parses each unit as it is read (CompileUnit alone).
    const auto unitByUnit = [](const std::string &folder) {
        IncludeList().clear();
        IncludeList().push_back({folder, ""});
        MessageQueue queue;
        CompilerContext context;
        context.root = new GSUnitMemory(&context.symbols, &queue);
        const int result = CompilerContext::CompileUnit(context, "a.gs", *context.root, true);
        std::vector<std::string> messages;
        while (const char *m = queue.Next()) messages.emplace_back(m);
        if (result != 0) messages.emplace_back("\nBuild Failed...");
        IncludeList().clear();
        return std::make_pair(result, messages);
    };
    std::string longBody = "class L {\n  int g(int a) {\n";
    for (int i = 0; i < 60; ++i) longBody += "    a = a + " + std::to_string(i) + ";\n";
    const std::string semantic = "class X {\n  int h() { return q; }\n};\n"; // an error of the checks
    struct Case {
        const char *label;
        std::string w; // included by a.gs; it includes x.gs, which is not compiled yet
        bool passes;
    };
    const Case cases[] = {
        {"sound", "include \"x.gs\"\nclass W { int f() { return 1; } };\n", true},
        {"comments around the include", "// c\ninclude /* \"y.gs\" */ \"x.gs\" // d\n/* e */ class W {};\n", true},
        {"two includes, one known", "include \"k.gs\"\ninclude \"x.gs\"\nclass W {};\n", true},
        {"an include in capitals", "include \"X.GS\"\nclass W {};\n", true},
        {"a wide string", "include L\"x.gs\"\nclass W {};\n", true},
        {"a long unit", "include \"x.gs\"\n" + longBody + "    return a;\n  }\n};\n", true},
        {"a syntax error in the class", "include \"x.gs\"\nclass W { int f( { } };\n", false},
        {"a syntax error in a body", "include \"x.gs\"\nclass W { int f() { return 1 +; } };\n", false},
        {"a syntax error in a long unit's body", "include \"x.gs\"\n" + longBody + "    return a +;\n  }\n};\n",
         false},
        {"something between the includes", "include \"x.gs\" junk include \"k.gs\"\nclass W {};\n", false},
        {"an include behind a class", "include \"x.gs\"\nclass W {};\ninclude \"k.gs\"\n", false},
        {"includes alone", "include \"x.gs\"\n", false},
        {"an unclosed comment", "include \"x.gs\"\n/* class W {};\n", false},
        {"an unclosed name", "include \"x.gs\nclass W {};\n", false},
        {"a name that holds a backslash", "include \"x\\.gs\"\nclass W {};\n", false},
        {"a semantic error", "include \"x.gs\"\nclass W { int f() { return z; } };\n", false},
    };
    for (const Case &c : cases) {
        for (const bool xFails : {false, true}) {
            testutil::TempFolder dir;
            // a.gs includes w, then x and k itself: x's messages come where
            // a parse of w in its turn puts them.
            gstest::WriteFile(dir.File("a.gs"), "include \"w.gs\"\ninclude \"x.gs\"\ninclude \"k.gs\"\n" + kGood);
            gstest::WriteFile(dir.File("k.gs"), kThird);
            gstest::WriteFile(dir.File("w.gs"), c.w);
            gstest::WriteFile(dir.File("x.gs"), xFails ? semantic : kOther);
            const std::string label = std::string(c.label) + (xFails ? ", x fails" : "");
            const auto before = unitByUnit(dir.File(""));
            BuildRun run({dir.File("")}, "a.gs");
            EXPECT_EQ(run.result, before.first) << label;
            EXPECT_EQ(run.messages, before.second) << label;
            EXPECT_EQ(run.result == 0, c.passes && !xFails) << label;
            if (run.result == 0) {
                EXPECT_EQ(run.context.unitCounter, 4) << label;
                ASSERT_NE(run.Unit("w.gs"), nullptr) << label;
                EXPECT_EQ(run.Unit("w.gs")->sourceCrc, UnitCrc(c.w.data(), c.w.size())) << label;
                EXPECT_EQ(run.Unit("w.gs")->nameCrc, UnitNameCrc("w.gs")) << label;
            }
        }
    }
}

// A unit named in another case than its file is found as the file layer
// finds it (the exact name first, else the name equal under ASCII case,
// the first in byte order), its folder read once for all such names; a
// name that is no regular file, or a ".gse" twin, is the file layer's
// answer as before.
TEST(Driver, IncludesInAnotherCaseAreFoundAsTheFileLayerFindsThem) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files; // beside a.gs
        std::string root; // a.gs
        const char *unit; // the unit whose source is checked (null: none)
        const std::string *expected;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"capitals", {{"b.gs", kOther}}, "include \"B.GS\"\n" + kGood, "b.gs", &kOther, kParsed},
        {"two files of that name under case: the first in byte order",
         {{"b.gs", kOther}, {"B.gs", kThird}}, "include \"B.GS\"\n" + kGood, "b.gs", &kThird, kParsed},
        {"mixed case, many units",
         {{"b.gs", "include \"C.Gs\"\n" + kOther}, {"c.gs", kThird}}, "include \"B.gS\"\n" + kGood, "c.gs",
         &kThird, kParsed},
        {"a folder of that name",
         {{"b.gs/x", ""}}, "include \"B.GS\"\n" + kGood, nullptr, nullptr,
         {"Could not read file  b.gs.", "\nBuild Failed..."}},
        {"nothing of that name", {{"c.gs", kOther}}, "include \"B.GS\"\n" + kGood, nullptr, nullptr,
         {"Could not read file  b.gs.", "\nBuild Failed..."}},
        {"a folder in another case", {{"sub/b.gs", kOther}, {"sub/B.gs", kThird}}, "include \"SUB/b.gs\"\n" + kGood,
         "b.gs", &kOther, kParsed},
        {"a folder and a name in another case", {{"sub/b.gs", kOther}}, "include \"Sub/B.GS\"\n" + kGood, "b.gs",
         &kOther, kParsed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempFolder dir;
        gstest::WriteFile(dir.File("a.gs"), c.root);
        for (const auto &f : c.files) gstest::WriteFile(dir.File(f.first), f.second);
        BuildRun run({dir.File("")}, "a.gs");
        EXPECT_EQ(run.messages, c.messages);
        if (!c.unit) continue;
        ASSERT_NE(run.Unit(c.unit), nullptr);
        EXPECT_EQ(run.Unit(c.unit)->sourceCrc, UnitCrc(c.expected->data(), c.expected->size()));
    }
    // A scrambled twin in another case, in the second folder.
    {
        testutil::TempFolder dir;
        gstest::WriteFile(dir.File("src/a.gs"), "include \"B.GS\"\n" + kGood);
        WriteScrambled(dir.File("inc/b.gs"), kOther);
        BuildRun run({dir.File("src/"), dir.File("inc/")}, "a.gs");
        EXPECT_EQ(run.messages, kParsed);
        ASSERT_NE(run.Unit("b.gs"), nullptr);
        EXPECT_EQ(run.Unit("b.gs")->sourceCrc, UnitCrc(kOther.data(), kOther.size()));
    }
}

// Once a unit in capitals has made the compile list its folder, the
// listing says which name the next units open (no open of the name as
// written first): the result is the file layer's all the same.
TEST(Driver, AListedFolderFindsTheNamesTheFileLayerFinds) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files; // beside a.gs and x.gs
        std::string includes; // of a.gs, behind "X.GS", which lists the folder
        const char *unit;     // the unit whose source is checked (null: none)
        const std::string *expected;
        std::vector<std::string> messages;
    };
    const std::vector<std::string> unread = {"Could not read file  b.gs.", "\nBuild Failed..."};
    const Case cases[] = {
        {"the exact name before one of another case, first in byte order", {{"B.gs", kThird}, {"b.gs", kOther}},
         "include \"b.gs\"\n", "b.gs", &kOther, kParsed},
        {"the exact name alone", {{"b.gs", kOther}}, "include \"b.gs\"\n", "b.gs", &kOther, kParsed},
        {"capitals", {{"b.gs", kOther}}, "include \"B.GS\"\n", "b.gs", &kOther, kParsed},
        {"two of that name under case: the first in byte order", {{"b.gs", kOther}, {"B.gs", kThird}},
         "include \"b.GS\"\n", "b.gs", &kThird, kParsed},
        {"a folder of the exact name", {{"b.gs/x", ""}}, "include \"b.gs\"\n", nullptr, nullptr, unread},
        {"a folder of that name under case", {{"b.gs/x", ""}}, "include \"B.GS\"\n", nullptr, nullptr, unread},
        {"nothing of that name", {{"c.gs", kOther}}, "include \"B.GS\"\n", nullptr, nullptr, unread},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempFolder dir;
        gstest::WriteFile(dir.File("a.gs"), "include \"X.GS\"\n" + c.includes + kGood);
        gstest::WriteFile(dir.File("x.gs"), "class X {};\n");
        for (const auto &f : c.files) gstest::WriteFile(dir.File(f.first), f.second);
        BuildRun run({dir.File("")}, "a.gs");
        EXPECT_EQ(run.messages, c.messages);
        if (!c.unit) continue;
        ASSERT_NE(run.Unit(c.unit), nullptr);
        EXPECT_EQ(run.Unit(c.unit)->sourceCrc, UnitCrc(c.expected->data(), c.expected->size()));
    }
    // A link that leads nowhere at the name as written, and a FIFO, in a
    // listed folder: not read, as before.
    testutil::TempFolder dir;
    gstest::WriteFile(dir.File("a.gs"), "include \"X.GS\"\ninclude \"b.gs\"\ninclude \"C.GS\"\n" + kGood);
    gstest::WriteFile(dir.File("x.gs"), "class X {};\n");
    gstest::WriteFile(dir.File("B.gs"), kOther);
    ASSERT_EQ(symlink(dir.File("none.gs").c_str(), dir.File("b.gs").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.File("c.gs").c_str(), 0600), 0);
    BuildRun run({dir.File("")}, "a.gs");
    EXPECT_EQ(run.messages, (std::vector<std::string>{"Could not read file  b.gs.", "Could not read file  c.gs.",
                                                      "\nBuild Failed..."}));
}

// A link that leads nowhere at the name as written is that name (the file
// layer's lookup ignoring case does not go past it to a file of another
// case), so the unit is not found.
TEST(Driver, ALinkLeadingNowhereIsNotPassedForANameOfAnotherCase) {
    testutil::TempFolder dir;
    gstest::WriteFile(dir.File("a.gs"), "include \"b.gs\"\n" + kGood);
    gstest::WriteFile(dir.File("B.gs"), kOther);
    ASSERT_EQ(symlink(dir.File("none.gs").c_str(), dir.File("b.gs").c_str()), 0);
    BuildRun run({dir.File("")}, "a.gs");
    EXPECT_EQ(run.messages, (std::vector<std::string>{"Could not read file  b.gs.", "\nBuild Failed..."}));
}

// A FIFO at a unit's name is refused at once (never waited on), as any
// name that is no regular file.
TEST(Driver, AFifoAtAnIncludedNameIsRefusedWithoutWaiting) {
    testutil::TempFolder dir;
    gstest::WriteFile(dir.File("a.gs"), "include \"b.gs\"\ninclude \"C.GS\"\n" + kGood);
    ASSERT_EQ(mkfifo(dir.File("b.gs").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.File("c.gs").c_str(), 0600), 0);
    BuildRun run({dir.File("")}, "a.gs");
    EXPECT_EQ(run.messages, (std::vector<std::string>{"Could not read file  b.gs.", "Could not read file  c.gs.",
                                                      "\nBuild Failed..."}));
    EXPECT_EQ(run.result, 2);
}

// Every include shape compiles each unit once, with its identity, in the
// order its includes are met (units waiting for theirs let their trees go).
TEST(Driver, IncludeShapesGiveEachUnitItsIdentity) {
    const auto unitText = [](int i, const std::string &includes) {
        return includes + "class C" + std::to_string(i) + " {\n  int f(int a) { return a + " + std::to_string(i) +
               "; }\n};\n";
    };
    struct Shape {
        const char *what;
        std::function<std::string(int)> includes; // of unit i (of 31)
    };
    const Shape shapes[] = {
        {"a chain", [](int i) { return i + 1 < 31 ? "include \"u" + std::to_string(i + 1) + ".gs\"\n" : std::string(); }},
        {"a tree",
         [](int i) {
             std::string s;
             for (int child = 2 * i + 1; child <= 2 * i + 2 && child < 31; ++child)
                 s += "include \"U" + std::to_string(child) + ".GS\"\n";
             return s;
         }},
        {"all from the root, each also including the last",
         [](int i) {
             std::string s;
             if (i == 0)
                 for (int u = 1; u < 31; ++u) s += "include \"u" + std::to_string(u) + ".gs\"\n";
             else if (i < 30)
                 s = "include \"u30.gs\"\n";
             return s;
         }},
    };
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.what);
        testutil::TempFolder dir;
        std::vector<std::string> texts;
        for (int i = 0; i < 31; ++i) {
            texts.push_back(unitText(i, shape.includes(i)));
            gstest::WriteFile(dir.File("u" + std::to_string(i) + ".gs"), texts.back());
        }
        BuildRun run({dir.File("")}, "u0.gs");
        EXPECT_EQ(run.messages, kParsed);
        EXPECT_EQ(run.context.unitCounter, 31);
        std::vector<int> seen(31, 0);
        for (int i = 0; i < 31; ++i) {
            const std::string name = "u" + std::to_string(i) + ".gs";
            const GSDependentSymbol *u = run.Unit(name.c_str());
            ASSERT_NE(u, nullptr) << name;
            EXPECT_EQ(u->sourceCrc, UnitCrc(texts[size_t(i)].data(), texts[size_t(i)].size())) << name;
            EXPECT_EQ(u->nameCrc, UnitNameCrc(name.c_str())) << name;
            ASSERT_GE(u->index, 0);
            ASSERT_LT(u->index, 31);
            ++seen[size_t(u->index)];
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 31);
        EXPECT_EQ(run.Unit("u0.gs")->index, 0);
        if (std::string(shape.what) == "a chain") {
            for (int i = 0; i < 31; ++i) {
                EXPECT_EQ(run.Unit(("u" + std::to_string(i) + ".gs").c_str())->index, i);
            }
        }
    }
}

// The root unit's first parse reads function bodies without parsing them;
// each is parsed as it is checked. A syntax error in any body is still the
// build's only message, as when the whole unit was parsed first: what the
// checks and the includes reported before it is taken back.
TEST(Driver, SyntaxErrorInABodyIsTheOnlyMessage) {
    struct Case {
        const char *name;
        std::string source;
        std::string included; // inc.gs
        std::vector<std::string> messages;
    };
    const std::string badInclude = "class Inc {\n  int g() { return nope; }\n};\n";
    const Case cases[] = {
        {"after a semantic error in an earlier body",
         "class A {\n  int f() { return q; }\n  int g() { return 1 +; }\n};\n", "",
         {"t.gs(3) : parse error, line 3", "\nBuild Failed..."}},
        {"after an include with errors",
         "include \"inc.gs\"\nclass A {\n  int f() { return 1; }\n  int g() { int i i; return 1; }\n};\n", badInclude,
         {"t.gs(4) : parse error, line 4", "\nBuild Failed..."}},
        {"after an include that is missing",
         "include \"missing.gs\"\nclass A {\n  int f() {\n    return 1\n  }\n};\n", "",
         {"t.gs(5) : parse error, line 5", "\nBuild Failed..."}},
        {"in a class the checks skip (declared twice)",
         "class A {\n  int f() { return 1; }\n};\nclass A {\n  int g() { return (1; }\n};\n", "",
         {"t.gs(5) : parse error, line 5", "\nBuild Failed..."}},
        {"after a member initialiser's error",
         "class A {\n  int m = \"s\";\n  void f() { }\n  void g() { if (m { } }\n};\n", "",
         {"t.gs(4) : parse error, line 4", "\nBuild Failed..."}},
        {"before a syntax error outside bodies",
         "class A {\n  int f() { return 1 +; }\n};\nclass B { int }\n", "",
         {"t.gs(2) : parse error, line 2", "\nBuild Failed..."}},
        {"a body that does not close",
         "class A {\n  int f() { return q; }\n  void g() { {\n};\n", "",
         {"t.gs(5) : parse error, line 5", "\nBuild Failed..."}},
        {"an open comment in a body",
         "class A {\n  int f() { return q; }\n  void g() { /* }\n};\n", "",
         {"t.gs(5) : parse error, line 5", "\nBuild Failed..."}},
        {"semantic errors alone are all reported",
         "include \"inc.gs\"\nclass A {\n  int f() { return q; }\n  int g() { return 1; }\n};\n", badInclude,
         {"inc.gs(2) : variable nope not declared, line 2.", "(inc.gs) 1 semantic error(s)", "\nBuild Failed..."}},
    };
    for (const Case &c : cases) {
        std::vector<std::pair<std::string, std::string>> files = {{"t.gs", c.source}};
        if (!c.included.empty()) files.push_back({"inc.gs", c.included});
        const gstest::Compiled run = gstest::Compile(files);
        EXPECT_NE(run.result, 0) << c.name;
        EXPECT_EQ(run.messages, c.messages) << c.name;
    }
}

// Reading a body for its closing brace finds the brace the parse finds:
// braces, quotes and slashes inside constants and comments do not count,
// and line feeds inside them do.
TEST(Driver, SkippedBodiesEndWhereTheParseEndsThem) {
    const std::string source =
        "class A {\n"
        "  string f(int a) {\n"
        "    string s; int c;\n"
        "    s = \"}{ // /* \\\" }\";\n"
        "    s = L\"wide }\" + \"two\n"
        "lines }\";\n"
        "    c = '}'; c = '\\''; c = L'{';\n"
        "    /* } { \" '\n"
        "       */ // } \" '\n"
        "    if (a / 2 > 1) { { s = s + \"{\"; } }\n"
        "    return s;\n"
        "  }\n"
        "  int m = 1 / 1;\n"
        "  void g() { }\n"
        "};\n";
    std::vector<GSUnitMemory::BodySpan> spans[2];
    for (int skip = 0; skip < 2; ++skip) {
        GSSymbolTable symbols;
        MessageQueue queue;
        GSUnitMemory unit(&symbols, &queue);
        unit.fileName = "t.gs";
        unit.discardBodies = true;
        unit.bodiesSkipped = skip == 1;
        ASSERT_EQ(ParseUnitText(unit, source.data(), source.size()), 0) << skip;
        for (size_t i = 0; i < unit.bodySpans.size(); ++i) spans[skip].push_back(unit.bodySpans[i]);
    }
    ASSERT_EQ(spans[1].size(), 2u);
    ASSERT_EQ(spans[0].size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(spans[1][i].start, spans[0][i].start) << i;
        EXPECT_EQ(spans[1][i].end, spans[0][i].end) << i;
        EXPECT_EQ(spans[1][i].line, spans[0][i].line) << i;
        EXPECT_EQ(spans[1][i].depth, spans[0][i].depth) << i;
    }
    EXPECT_EQ(source.substr(spans[1][0].start, 1), "{");
    EXPECT_EQ(source.substr(spans[1][0].end - 3, 3), "  }");
    EXPECT_EQ(spans[1][0].line, 2);
    EXPECT_EQ(spans[1][1].line, 14);

    // A build takes that way: it does not fall back to the whole parse.
    testutil::TempFolder dir;
    gstest::WriteFile(dir.File("t.gs"), source);
    BuildRun run({dir.File("")}, "t.gs");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.messages, kParsed);
    ASSERT_NE(run.context.root, nullptr);
    EXPECT_TRUE(run.context.root->bodiesSkipped);
}

// Bodies are read again through one buffer kept from body to body; a long
// token (longer than that buffer) in one body changes nothing in the
// bodies read before or after it.
TEST(Driver, BodiesAroundALongTokenReadTheSame) {
    const std::string longComment = "/*" + std::string(100000, 'x') + "*/";
    const std::string longString = "\"" + std::string(50000, 'y') + "\"";
    const auto source = [](const std::string &in1, const std::string &in2) {
        return "class A {\n  int f(int a) { return a + 1; }\n  int g(int a) { " + in1 +
               " return a * 2; }\n  string h() { string s; s = \"t\"" + in2 + "; return s; }\n"
               "  int k(int b) { if (b > 3) return b; return f(b) + g(b); }\n};\n";
    };
    const gstest::Compiled plain = gstest::Compile(source("", ""));
    const gstest::Compiled longer = gstest::Compile(source(longComment, " + " + longString));
    ASSERT_TRUE(plain.written);
    ASSERT_TRUE(longer.written);
    gsltest::Library a, b;
    ASSERT_EQ(gsltest::Reader(plain.library.data(), plain.library.size()).Read(a), "");
    ASSERT_EQ(gsltest::Reader(longer.library.data(), longer.library.size()).Read(b), "");
    ASSERT_EQ(a.records.size(), 1u);
    ASSERT_EQ(b.records.size(), 1u);
    ASSERT_EQ(a.records[0].functions.size(), b.records[0].functions.size());
    for (size_t i = 0; i < a.records[0].functions.size(); ++i) {
        EXPECT_EQ(a.records[0].functions[i].code, b.records[0].functions[i].code) << i;
        EXPECT_EQ(a.records[0].functions[i].lines, b.records[0].functions[i].lines) << i;
    }
    // The join with the long string folds into the one constant (cut to a
    // literal's 2047 characters); the other texts are the same.
    ASSERT_EQ(b.strings.size(), a.strings.size());
    size_t differing = 0;
    for (size_t i = 0; i < a.strings.size(); ++i)
        if (a.strings[i] != b.strings[i]) {
            ++differing;
            EXPECT_EQ(a.strings[i], "t");
            EXPECT_EQ(b.strings[i], "t" + std::string(2046, 'y'));
        }
    EXPECT_EQ(differing, 1u);
}

// A unit of "t.gs" parsed as the compiler parses it (bodies dropped);
// skipBodies: the root unit's first parse, which reads bodies to their "}".
struct FirstParse {
    explicit FirstParse(bool skipBodies) {
        unit.fileName = "t.gs";
        unit.discardBodies = true;
        unit.bodiesSkipped = skipBodies;
    }
    int Parse(const std::string &source) { return ParseUnitText(unit, source.data(), source.size()); }
    GSSymbolTable symbols;
    MessageQueue queue;
    GSUnitMemory unit{&symbols, &queue};
};

// A source of many includes keeps no node for them: only its classes are
// in the tree while the includes are compiled.
TEST(Driver, IncludesKeepNoNodes) {
    std::string source;
    for (int i = 0; i < 500; ++i) source += "include \"u" + std::to_string(i) + ".gs\"\n";
    source += "class A {\n  int f() { return 1; }\n};\n";
    FirstParse parse(true);
    parse.unit.compactIncludes = true;
    ASSERT_EQ(parse.Parse(source), 0);
    EXPECT_EQ(parse.unit.NodeCount(), 1u + 1u + 1u); // the class, its function, the int type
    ASSERT_EQ(parse.unit.includes.size(), 500u);
    EXPECT_STREQ(parse.unit.includes[0], "u0.gs");
    EXPECT_STREQ(parse.unit.includes[499], "u499.gs");
    // The names as written (the file is looked for under them).
    FirstParse again(true);
    again.unit.compactIncludes = true;
    ASSERT_EQ(again.Parse("include \"Sub\\\\X.GS\"\nclass A {};\n"), 0);
    ASSERT_EQ(again.unit.includes.size(), 1u);
    EXPECT_STREQ(again.unit.includes[0], "Sub\\\\X.GS");
}

// What the compiler's first parse keeps of a class: the class, one node per
// function and one per primitive type; bodies and parameter nodes go (the
// parameters' names, types and lines stay in the unit).
TEST(Driver, FirstParseKeepsOnlyClassLevelNodes) {
    std::string source = "class A {\n";
    for (int f = 0; f < 100; ++f)
        source += "  int f" + std::to_string(f) + "(int a,\n    string b) { a = a + 1; return a; }\n";
    source += "  void p(int x, float[] y);\n};\n";
    FirstParse parse(true);
    GSUnitMemory &unit = parse.unit;
    ASSERT_EQ(parse.Parse(source), 0);
    // The class, 101 functions, the prototype's two parameters, and the
    // types int, string, void and float[].
    EXPECT_EQ(unit.NodeCount(), 1u + 101u + 2u + 4u);
    ASSERT_EQ(unit.params.size(), 200u);
    EXPECT_STREQ(unit.params[198].name, "a");
    EXPECT_EQ(unit.params[198].line, 2 + 2 * 99);
    EXPECT_EQ(unit.ParamType(unit.params[199])->subKind, kTypeString);
    EXPECT_EQ(unit.params[199].line, 3 + 2 * 99);
    EXPECT_EQ(unit.params[0].type, unit.params[198].type); // one int node
    ASSERT_EQ(unit.bodySpans.size(), 100u);
    EXPECT_EQ(unit.bodySpans[99].firstParam, 198u);
    EXPECT_EQ(unit.bodySpans[99].paramCount, 2u);
}

// Base lists keep no nodes in the first parse: each class's names and
// lines stand in the unit, then an entry of no name; the class node notes
// where they start.
TEST(Driver, FirstParseKeepsBaseNamesWithoutNodes) {
    std::string source = "class A isclass B0";
    for (int b = 1; b < 300; ++b) source += ",\n  B" + std::to_string(b);
    source += " {};\nclass C {};\nclass D isclass C { int f() { return 1; } };\n";
    FirstParse parse(true);
    GSUnitMemory &unit = parse.unit;
    ASSERT_EQ(parse.Parse(source), 0);
    EXPECT_EQ(unit.NodeCount(), 3u + 1u + 1u); // the classes, D's function, the int type
    ASSERT_EQ(unit.KeptBaseCount(), 300u + 1u + 2u);
    const GSNode *a = unit.topLevel.head;
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a->flags & kFlagBasesKept, 0u);
    EXPECT_EQ(a->child[0], nullptr);
    EXPECT_EQ(a->value.i, 0);
    EXPECT_STREQ(unit.KeptBaseName(299).name, "B299");
    EXPECT_EQ(unit.KeptBaseName(299).line, 300);
    EXPECT_EQ(unit.KeptBaseName(300).name, nullptr);
    EXPECT_EQ(a->next->flags & kFlagBasesKept, 0u);
    EXPECT_EQ(a->next->next->value.i, 301);
    EXPECT_STREQ(unit.KeptBaseName(301).name, "C");
}

// The compile's own parse lists its classes apart, and a class whose
// nodes nothing reads once it is declared (kept member names, dropped
// bodies, shared primitive types, bases kept as names) keeps none: its
// class node, member lists and functions go back to the region as it is
// read, and a few words stand for them. A class with a prototype, an
// initialiser kept as a tree or a class type is listed by its node.
TEST(Driver, FirstParseKeepsSmallClassesAsRecords) {
    std::string source;
    for (int c = 0; c < 2000; ++c)
        source += "class C" + std::to_string(c) + " isclass B {\n  public int a, b = " + std::to_string(c) +
                  ";\n  define int K = 3;\n  float f(int x, string s) { return x; }\n  void g() { }\n};\n";
    source += "class P { int p(); };\nclass Q { Q q; };\nclass R {};\n";
    FirstParse parse(true);
    parse.unit.compactClasses = true;
    ASSERT_EQ(parse.Parse(source), 0);
    EXPECT_EQ(parse.unit.classRecords, 2003u);
    EXPECT_EQ(parse.unit.topLevel.head, nullptr);
    // P's and Q's nodes, the shared types, and what the free list holds
    // (at most a class's worth, where a class began in the chunk before).
    EXPECT_LT(parse.unit.NodeCount(), 20u);
    size_t word = 0, nodes = 0;
    for (size_t k = 0; k < parse.unit.classRecords; ++k) {
        GSNode scratch{}, member{};
        size_t first = 0, members = 0;
        const GSNode *n = parse.unit.ReadClassRecord(word, scratch, first, members);
        if (n != &scratch) {
            ++nodes;
            EXPECT_TRUE(std::strcmp(n->text, "P") == 0 || std::strcmp(n->text, "Q") == 0) << n->text;
            continue;
        }
        if (k == 7) {
            EXPECT_STREQ(n->text, "C7");
            EXPECT_EQ(n->line, 6 * 7 + 6);
            EXPECT_NE(n->flags & kFlagBasesKept, 0u);
            ASSERT_EQ(members, 4u);
            parse.unit.NextRecordMember(first, member);
            EXPECT_EQ(member.kind, kDeclVarList);
            EXPECT_EQ(member.index, 2); // a and b
            EXPECT_EQ(member.child[0]->subKind, kTypeInt);
            parse.unit.NextRecordMember(first, member);
            EXPECT_EQ(member.kind, kDeclVarList);
            EXPECT_NE(member.flags & kSpecDefine, 0u);
            parse.unit.NextRecordMember(first, member);
            EXPECT_EQ(member.kind, kDeclFunction);
            EXPECT_STREQ(member.text, "f");
            EXPECT_EQ(member.line, 6 * 7 + 4);
            EXPECT_EQ(member.child[0]->subKind, kTypeFloat);
            EXPECT_EQ(member.value.i, 2 * 7 + 1); // its body's span + 1
            parse.unit.NextRecordMember(first, member);
            EXPECT_STREQ(member.text, "g");
        }
    }
    EXPECT_EQ(nodes, 2u);
    EXPECT_EQ(word, parse.unit.classWords.size());
}

// Member declarations keep only their names and lines (and where their
// initialisers lie): a run of them of one type and specifiers is one list
// node, whatever its length; another type or a define starts a list of
// its own.
TEST(Driver, FirstParseKeepsMemberNamesWithoutNodes) {
    struct Case {
        std::string members;
        size_t nodes; // besides the class node
        size_t names;
    };
    std::string thousand;
    for (int m = 0; m < 1000; ++m) thousand += "  int m" + std::to_string(m) + ";\n";
    const Case cases[] = {
        {thousand, 2, 1000},                              // one list, the int type
        {"  int a, b, c;\n  int d;\n", 2, 4},
        {"  int a;\n  public int b;\n  public int c;\n", 3, 3}, // two lists, one type
        {"  int a;\n  float b;\n  int c;\n", 5, 3},      // three lists, two types
        // An initialiser keeps no node: the run goes on.
        {"  int a;\n  int b = 1, c;\n  int d;\n", 2, 4},
        {"  int a = (1 + 2) * 3, b = \"x\" + (int) 2.5;\n  int d = -a;\n", 2, 3},
        // A define list is one of its own (other specifiers).
        {"  define int D = 1;\n  int a;\n", 3, 2},
    };
    for (const Case &c : cases) {
        const std::string source = "class A {\n" + c.members + "};\n";
        FirstParse parse(true);
        ASSERT_EQ(parse.Parse(source), 0) << source;
        EXPECT_EQ(parse.unit.NodeCount(), 1 + c.nodes) << source;
        EXPECT_EQ(parse.unit.KeptNameCount(), c.names) << source;
    }
    // Every kept name with its line (in a whole parse too).
    FirstParse parse(false);
    GSUnitMemory &unit = parse.unit;
    ASSERT_EQ(parse.Parse("class A {\n" + thousand + "};\n"), 0);
    ASSERT_EQ(unit.KeptNameCount(), 1000u);
    EXPECT_STREQ(unit.KeptMemberName(999).name, "m999");
    EXPECT_EQ(unit.KeptMemberName(999).line, 1001);
    unit.ReleaseMemberNames(500);
    EXPECT_STREQ(unit.KeptMemberName(500).name, "m500");
    EXPECT_EQ(unit.KeptMemberName(500).line, 502);
}

// A class-level initialiser keeps no node, only where it lies: from behind
// its "=" to the "," or ";" behind it (comments and line feeds within),
// with the line of the "=" and of its declarator; the checks parse it
// again from there. One bool, int or float constant is kept as it is. A
// local's initialiser stays in its body.
TEST(Driver, FirstParseKeepsWhereInitialisersLie) {
    const std::string source = "class A {\n  int a = 1, b\n  =\n  2 /* ; , */ + 3;\n"
                               "  define string S = \"x;\" + 1;\n  int f() { int c = 4; return c; }\n};\n";
    for (const bool skipBodies : {true, false}) {
        FirstParse parse(skipBodies);
        GSUnitMemory &unit = parse.unit;
        ASSERT_EQ(parse.Parse(source), 0);
        ASSERT_EQ(unit.initSpans.size(), 3u);
        const auto text = [&](size_t i) {
            return source.substr(unit.initSpans[i].start, unit.initSpans[i].end - unit.initSpans[i].start);
        };
        ASSERT_TRUE(unit.initSpans[0].IsConstant());
        EXPECT_EQ(unit.initSpans[0].end - unit.initSpans[0].kConstantEnd, uint32_t(kConstInt));
        EXPECT_EQ(unit.initSpans[0].start, 1u);
        EXPECT_EQ(unit.initSpans[0].line, 2);
        EXPECT_EQ(unit.initSpans[0].declLine, 2);
        EXPECT_FALSE(unit.initSpans[1].IsConstant());
        EXPECT_EQ(text(1), "\n  2 /* ; , */ + 3");
        EXPECT_EQ(unit.initSpans[1].line, 3);
        EXPECT_EQ(unit.initSpans[1].declLine, 4);
        EXPECT_EQ(text(2), " \"x;\" + 1");
        EXPECT_EQ(unit.initSpans[2].line, 5);
        ASSERT_EQ(unit.KeptNameCount(), 3u);
        EXPECT_EQ(unit.KeptMemberName(0).init, 0);
        EXPECT_EQ(unit.KeptMemberName(1).init, 1);
        EXPECT_EQ(unit.KeptMemberName(2).init, 2);
        // Parsed again, each is the expression alone.
        unit.source = source.data();
        unit.sourceLength = source.size();
        GSNode *init = ParseInitText(unit, unit.initSpans[1]);
        ASSERT_NE(init, nullptr);
        EXPECT_EQ(init->kind, kExprOperator);
        EXPECT_EQ(init->subKind, kOpAdd);
        EXPECT_EQ(init->line, 4);
        unit.source = nullptr;
        unit.sourceLength = 0;
    }
}

// A body parsed on its own starts with a shorter parser stack than in the
// whole unit: it still overflows exactly where the whole unit's parse does.
TEST(Driver, DeepBodiesOverflowAsInTheWholeUnit) {
    const std::string contexts[] = {
        "class A {\n  int f() {\nBODY\n  }\n};\n",
        "class B {};\nclass C {};\nclass A isclass B, C {\n  int m;\n  thread void f(int a, string b) {\nBODY\n  }\n};\n",
    };
    for (const std::string &context : contexts) {
        bool overflowed = false, fitted = false;
        for (int depth = 9975; depth <= 10000; ++depth) {
            std::string source = context;
            source.replace(source.find("BODY"), 4,
                           std::string(size_t(depth), '{') + std::string(size_t(depth), '}'));
            // The whole unit's parse, bodies and all.
            GSSymbolTable symbols;
            MessageQueue queue;
            GSUnitMemory unit(&symbols, &queue);
            unit.fileName = "t.gs";
            unit.discardBodies = true;
            const int whole = ParseUnitText(unit, source.data(), source.size());
            std::vector<std::string> expected;
            while (const char *m = queue.Next()) expected.emplace_back(m);

            const gstest::Compiled run = gstest::Compile(source);
            if (whole == 2) {
                overflowed = true;
                expected.push_back("\nBuild Failed...");
                EXPECT_EQ(run.messages, expected) << depth;
            } else {
                fitted = true;
                ASSERT_EQ(whole, 0) << depth;
                // The checks' own limit ends it.
                ASSERT_FALSE(run.messages.empty()) << depth;
                EXPECT_NE(run.messages[0].find(") : Stack overflow; code nested too deep (at most 128 levels), line "),
                          std::string::npos)
                    << depth;
            }
        }
        EXPECT_TRUE(overflowed && fitted) << "the depths straddle the stack's limit";
    }
}

TEST(Driver, OnlyAGseNameLosesItsLastLetter) {
    testutil::TempFolder dir;
    WriteScrambled(dir.File("x.gs"), kGood);
    BuildRun gse({dir.File("")}, "X.GSE");
    EXPECT_EQ(gse.messages, kParsed);
    gstest::WriteFile(dir.File("house"), kGood);
    BuildRun house({dir.File("")}, "house");
    EXPECT_EQ(house.messages, (std::vector<std::string>{"Could not read file  house.", "\nBuild Failed..."}));
}

// GSCompilerMain with the arguments as a command line would pass them.
struct MainRun {
    int result;
    std::string out;
    explicit MainRun(std::vector<std::string> args) {
        args.insert(args.begin(), "/opt/tools/kelvaro");
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        result = GSCompilerMain(int(args.size()), argv.data());
        out = testing::internal::GetCapturedStdout();
    }
};

const char kUsage[] = "VELMO VaduRoveza Compiler V1.02\n\n"
                      "kelvaro returns number of compile errors\n"
                      "kelvaro <option> <option>..\n"
                      "where <option> is one of the following\n\n"
                      "<-d> print documentation, u might wanna pipe it to a text document =)\n"
                      "<-s> silent\n"
                      "<-bfilename> dump the build info (compile log) to file\n"
                      "<-ppathname> output path\n"
                      "<-ofilename> output library filename\n"
                      "<filename> input source file\n"
                      "<-ipathname> additional include path\n";

TEST(CompilerMain, UsageWhenThereIsNoInput) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {""}, {"-s"}, {"", "-ifolder", "-ooutput"}}) {
        MainRun run(args);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.out, kUsage);
    }
}

TEST(CompilerMain, DocumentSwitchPrintsOnlyTheDocument) {
    testutil::TempFolder dir;
    const std::string log = dir.File("build.log");
    MainRun run({"-b" + log, "nothing.gs", "-d", "-s"});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, std::string(kLanguageDocument, kLanguageDocumentSize) + "\n");
    EXPECT_GT(kLanguageDocumentSize, 1000u);
    EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(CompilerMain, SilentBuildLogAppends) {
    testutil::TempFolder dir;
    gstest::WriteFile(dir.File("t.gs"), "class A {\n}\nclass B {};\n");
    const std::string log = dir.File("build.log");
    gstest::WriteFile(log, "earlier run\n");
    MainRun run({"", "first.gs", dir.File("t.gs"), "-s", "-b" + log, "-q"});
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadText(log), "earlier run\nt.gs(3) : parse error, line 3\n\nBuild Failed...\n");
    // Without -s the same messages reach the console too; a log that cannot
    // be opened is skipped.
    MainRun loud({dir.File("t.gs"), "-b" + dir.File("no/such/folder/log")});
    EXPECT_EQ(loud.result, 1);
    EXPECT_EQ(loud.out, "t.gs(3) : parse error, line 3\n\nBuild Failed...\n");
}

// The compiler's own log grows past any size one would hold in memory (a
// run of 400,000 messages writes 40 MB of it): a log of 65 MiB (sparse
// here) is appended to as any other, copied a block at a time, not left
// alone as no log of the compiler's (every later run then said "Unable to
// write the build log").
TEST(CompilerMain, ALargeBuildLogIsAppendedTo) {
    testutil::TempFolder dir;
    gstest::WriteFile(dir.File("t.gs"), "class A {\n}\nclass B {};\n");
    const std::string log = dir.File("build.log");
    const off_t earlier = (off_t(65) << 20) + 3;
    {
        std::ofstream(log, std::ios::binary) << "first line\n";
        ASSERT_EQ(::truncate(log.c_str(), earlier), 0);
    }
    MainRun run({dir.File("t.gs"), "-s", "-b" + log});
    EXPECT_EQ(run.result, 1);
    const std::string added = "t.gs(3) : parse error, line 3\n\nBuild Failed...\n";
    ASSERT_EQ(std::filesystem::file_size(log), uintmax_t(earlier) + added.size());
    std::ifstream in(log, std::ios::binary);
    std::string head(11, '\0'), tail(added.size(), '\0');
    in.read(head.data(), std::streamsize(head.size()));
    in.seekg(earlier);
    in.read(tail.data(), std::streamsize(tail.size()));
    EXPECT_EQ(head, "first line\n");
    EXPECT_EQ(tail, added);
}

TEST(CompilerMain, EmptyIncludeSwitchIsTheWorkingFolder) {
    testutil::TempFolder dir;
    gstest::WriteFile(dir.File("src/a.gs"), "include \"lib.gs\"\n" + kGood);
    gstest::WriteFile(dir.File("lib.gs"), kBroken);
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    MainRun run({"src/a.gs", "-i"});
    std::filesystem::current_path(cwd);
    EXPECT_EQ(run.out, "lib.gs(2) : parse error, line 2\n\nBuild Failed...\n");
}

// The library goes through a new temporary file beside the target: a link
// already under the next temporary name is neither followed nor replaced.
TEST(CompileScriptFile, TemporaryFileIsCreatedNew) {
    testutil::TempFolder dir;
    gstest::WriteFile(dir.File("t.gs"), "class A { };\n");
    const std::string victim = dir.File("victim");
    gstest::WriteFile(victim, "keep me");
    char name[32];
    std::snprintf(name, sizeof name, "%08X.T%08X", unsigned(getpid()), Vok::File::NextTempCounter() + 1);
    std::filesystem::create_symlink(victim, dir.File(name));
    MessageQueue queue;
    EXPECT_EQ(CompileScriptFile(dir.File("t.gs").c_str(), nullptr, {}, &queue), 0);
    EXPECT_EQ(queue.Next(), nullptr);
    EXPECT_EQ(ReadText(victim), "keep me");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File(name)));
    EXPECT_FALSE(std::filesystem::is_symlink(dir.File("t.gsl")));
    const std::string library = ReadText(dir.File("t.gsl"));
    ASSERT_GE(library.size(), 8u);
    EXPECT_EQ(library.substr(4, 4), "\x5D\x57\x62\xF7"); // the library's magic
}

// The library is streamed to its file through a buffer: the file holds
// the bytes the writer makes in memory, also where a section's size word
// had already left the buffer when the section closed (a class of 60,000
// members is more than the buffer holds; so is the head of 40,000 texts,
// which is written as it is made), in a first and a later compile of the
// same folder, and no temporary file stays.
TEST(CompileScriptFile, StreamedLibraryIsTheImageInMemory) {
    std::string large = "class A {\n";
    for (int m = 0; m < 60000; ++m) large += "  int m" + std::to_string(m) + ";\n";
    large += "  string f() { return \"a\" + m59999; }\n};\nclass B isclass A { int g() { return m0; } };\n";
    std::string many;
    for (int c = 0; c < 3000; ++c)
        many += "class C" + std::to_string(c) + " {\n  public int m;\n  int f(int a) { return a + m; }\n"
                "  string s() { return \"c" + std::to_string(c) + "\"; }\n};\n";
    std::string texts = "class T {\n";
    for (int f = 0; f < 20000; ++f)
        texts += "  string t" + std::to_string(f) + "() { return \"a text of the head " + std::to_string(f) + "\"; }\n";
    texts += "};\n";
    const std::string sources[] = {"class A { };\n", large, many, texts};
    for (const std::string &source : sources) {
        testutil::TempFolder dir;
        gstest::WriteFile(dir.File("t.gs"), source);
        const std::string input = dir.File("t.gs");
        // The image in memory, for the same input path.
        IncludeList().clear();
        IncludeList().push_back({dir.Path() + "/", ""});
        MessageQueue memoryQueue;
        CompilerContext context;
        ASSERT_EQ(CompilerContext::Build("t.gs", context, &memoryQueue), 0);
        std::vector<uint8_t> image;
        ASSERT_TRUE(WriteScriptLibrary(image, context, &memoryQueue, input.c_str()));
        IncludeList().clear();
        for (int run = 0; run < 2; ++run) {
            MessageQueue queue;
            ASSERT_EQ(CompileScriptFile(input.c_str(), nullptr, {}, &queue), 0) << run;
            EXPECT_EQ(queue.Next(), nullptr);
            EXPECT_EQ(ReadText(dir.File("t.gsl")), std::string(image.begin(), image.end())) << run;
            std::vector<std::string> names;
            for (const auto &entry : std::filesystem::directory_iterator(dir.Path()))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{"t.gs", "t.gsl"})) << run;
        }
    }
}

// A library that cannot be put in place (a folder stands under its name)
// fails as an output that does not open: the folder stays and no temporary
// file is left.
TEST(CompileScriptFile, FailedPlacementLeavesNoFile) {
    std::string source = "class A {\n";
    for (int m = 0; m < 60000; ++m) source += "  int m" + std::to_string(m) + ";\n";
    source += "};\n";
    testutil::TempFolder dir;
    gstest::WriteFile(dir.File("t.gs"), source);
    std::filesystem::create_directories(dir.File("t.gsl/inside"));
    MessageQueue queue;
    EXPECT_EQ(CompileScriptFile(dir.File("t.gs").c_str(), nullptr, {}, &queue), 1);
    const char *message = queue.Next();
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, "Unable to open output file.\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("t.gsl/inside")));
    size_t entries = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.Path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2u); // t.gs and the folder
}

} // namespace

// A compact list on storage it does not own (the symbols' memory) keeps
// its items when it grows past that room into a block of its own, and
// frees only that block; a list copied from it has its own.
TEST(Containers, CompactListOnBorrowedStorage) {
    struct Case {
        size_t room;
        size_t items;
    };
    const Case cases[] = {{1, 1}, {4, 3}, {4, 4}, {4, 5}, {2, 100}};
    for (const Case &c : cases) {
        std::vector<int32_t> storage(c.room, -1);
        GSCompactList<int32_t> list;
        list.Borrow(storage.data(), c.room);
        EXPECT_EQ(list.capacity(), c.room);
        for (size_t i = 0; i < c.items; ++i) list.push_back(int32_t(i * 3));
        ASSERT_EQ(list.size(), c.items) << c.room;
        for (size_t i = 0; i < c.items; ++i) EXPECT_EQ(list[i], int32_t(i * 3)) << c.room << " " << i;
        // Within its room the list writes the storage; past it, no more.
        EXPECT_EQ(list.begin() == storage.data(), c.items <= c.room) << c.room;
        if (c.items > c.room) {
            for (size_t i = 0; i < c.room; ++i) EXPECT_EQ(storage[i], int32_t(i * 3));
        }
        GSCompactList<int32_t> copy;
        copy = list;
        EXPECT_NE(copy.begin(), list.begin());
        EXPECT_EQ(copy.size(), c.items);
        list.release();
        EXPECT_EQ(list.size(), 0u);
        EXPECT_EQ(list.capacity(), 0u);
    }
}

// Numbered items in blocks: numbers stay as kept, those let go are below
// the first kept one, a block goes once all its items are let go (and
// never the items behind it), and clearing numbers from 0 again.
TEST(Containers, NumberedListLetsGoWholeBlocks) {
    GSNumberedList<int32_t, 4> list;
    for (int32_t i = 0; i < 10; ++i) list.push_back(i * 2);
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list.Kept(), 0u);
    const struct {
        size_t releaseBelow;
        size_t kept;
    } steps[] = {{3, 3}, {2, 3}, {4, 4}, {9, 9}, {20, 10}};
    for (const auto &step : steps) {
        list.ReleaseBelow(step.releaseBelow);
        EXPECT_EQ(list.Kept(), step.kept) << step.releaseBelow;
        for (size_t i = list.Kept(); i < list.size(); ++i) EXPECT_EQ(list[i], int32_t(i * 2)) << i;
    }
    list.push_back(20);
    EXPECT_EQ(list.size(), 11u);
    EXPECT_EQ(list[10], 20);
    list.clear();
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.Kept(), 0u);
    list.push_back(7);
    EXPECT_EQ(list[0], 7);
}

// A sparse list is a pointer, null while empty; it keeps its items as it
// grows, takes another list's items in place of its own (fewer or more)
// and is empty again once released.
TEST(Containers, SparseListGrowsAndAssigns) {
    static_assert(sizeof(GSSparseList<GSClassSymbol::Base>) == sizeof(void *));
    struct Case {
        size_t items;
        size_t assigned;
    };
    const Case cases[] = {{0, 0}, {0, 3}, {1, 0}, {1, 1}, {2, 7}, {5, 2}, {100, 1000}};
    for (const Case &c : cases) {
        GSSparseList<GSClassSymbol::Base> list;
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(list.begin(), list.end());
        for (size_t i = 0; i < c.items; ++i) list.push_back({nullptr, int32_t(i), -int32_t(i)});
        ASSERT_EQ(list.size(), c.items);
        size_t seen = 0;
        for (const GSClassSymbol::Base &base : list) {
            EXPECT_EQ(base.variableSlot, int32_t(seen));
            EXPECT_EQ(base.functionSlot, -int32_t(seen));
            ++seen;
        }
        EXPECT_EQ(seen, c.items);
        std::vector<GSClassSymbol::Base> other;
        for (size_t i = 0; i < c.assigned; ++i) other.push_back({nullptr, int32_t(i + 7), 0});
        list.Assign(other.data(), other.size());
        ASSERT_EQ(list.size(), c.assigned) << c.items;
        for (size_t i = 0; i < c.assigned; ++i) EXPECT_EQ(list[i].variableSlot, int32_t(i + 7));
        list.release();
        EXPECT_TRUE(list.empty());
        list.push_back({nullptr, 42, 0});
        EXPECT_EQ(list[0].variableSlot, 42);
    }
}

// The string table keeps every text whole wherever it lies (texts that
// fill many chunks, one as long as a chunk, one longer, the empty text),
// finds each one's index again after it let go of its lookup (and gives a
// new text the next index), and walks the text area by bucket, each
// bucket's texts in strcmp order, every index once.
TEST(StringTable, TextsLookupAndAreaOrder) {
    std::vector<std::string> texts = {"", "a", std::string(65535, 'x'), std::string(70000, 'y'), "b"};
    for (int i = 0; i < 20000; ++i) texts.push_back("text" + std::to_string(i) + "_long_enough");
    texts.push_back(std::string(65536, 'z'));
    texts.push_back("after");
    for (const bool release : {false, true}) {
        GSStringTable table;
        for (uint32_t i = 0; i < texts.size(); ++i) ASSERT_EQ(table.Intern(texts[i]), i);
        if (release) table.ReleaseLookup();
        for (uint32_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(table.Intern(texts[i]), i) << release << " " << i;
            ASSERT_EQ(table.Text(i), texts[i]) << i;
            EXPECT_EQ(table.Text(i).data()[texts[i].size()], '\0') << i;
        }
        EXPECT_EQ(table.Intern("new"), uint32_t(texts.size()));
        EXPECT_EQ(table.Intern("new"), uint32_t(texts.size()));
        std::vector<uint32_t> order;
        table.VisitAreaOrder([&](uint32_t index) { order.push_back(index); });
        ASSERT_EQ(order.size(), texts.size() + 1);
        std::vector<uint32_t> expected(order.size());
        for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
        std::sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
            const uint32_t ba = GSStringTable::Hash(table.Text(a)) % GSStringTable::kBuckets;
            const uint32_t bb = GSStringTable::Hash(table.Text(b)) % GSStringTable::kBuckets;
            if (ba != bb) return ba < bb;
            return std::strcmp(table.Text(a).data(), table.Text(b).data()) < 0;
        });
        EXPECT_EQ(order, expected);
    }
}

// A class's member order is the member table's (31 buckets by the name
// hash, each in strcmp order) for one or two members (held in the index
// itself) as for more, made again after a member is added, and kept once
// the index is let go, when no name is found and the count stays.
TEST(MemberTable, OrderBeforeAndAfterReleasingTheIndex) {
    const std::vector<std::vector<const char *>> cases = {
        {"m"}, {"b", "a"}, {"a", "b"}, {"zz", "m", "f"}, {"f", "m", "x1", "x2", "x3"}};
    for (const std::vector<const char *> &names : cases) {
        GSSymbolTable table;
        GSClassSymbol *c = table.Make<GSClassSymbol>(table.CopyName("C"));
        std::vector<std::string> expected;
        for (const char *name : names) {
            ASSERT_TRUE(c->AddMember(table.Make<GSVariableSymbol>(table.CopyName(name))));
            EXPECT_FALSE(c->AddMember(table.Make<GSVariableSymbol>(table.CopyName(name)))) << name;
            expected.push_back(name);
            std::sort(expected.begin(), expected.end(), [](const std::string &a, const std::string &b) {
                const uint32_t ba = NameHash(a.data(), a.size()) % GSMemberTable::kBuckets;
                const uint32_t bb = NameHash(b.data(), b.size()) % GSMemberTable::kBuckets;
                return ba != bb ? ba < bb : a < b;
            });
            std::vector<std::string> ordered;
            for (GSSymbol *m : c->members.Ordered(&table)) ordered.push_back(m->name);
            EXPECT_EQ(ordered, expected) << names.size();
            EXPECT_EQ(c->members.Count(), expected.size());
        }
        c->ReleaseLookups();
        EXPECT_EQ(c->FindMember(names[0]), nullptr);
        EXPECT_EQ(c->members.Count(), names.size());
        std::vector<std::string> ordered;
        for (GSSymbol *m : c->members.Ordered(&table)) ordered.push_back(m->name);
        EXPECT_EQ(ordered, expected);
        GSSymbolTable::Drop(c);
    }
}

// Tables of a few, many and a few members again, one after another (the
// sort's buffers are sized once a table, a large table's go, a small
// one's stay): each in the member table's order.
TEST(MemberTable, OrderOfLargeAndSmallTablesInTurn) {
    GSSymbolTable table;
    for (const size_t count : {size_t(40), size_t(3000), size_t(10), size_t(1500), size_t(700), size_t(33)}) {
        GSClassSymbol *c = table.Make<GSClassSymbol>(table.CopyName("C"));
        std::vector<std::string> expected;
        for (size_t i = 0; i < count; ++i) {
            // Names that share their first 8 bytes, and shorter ones.
            const std::string name = (i % 2 ? "member__" : "m") + std::to_string(i * 7919 % 100003);
            ASSERT_TRUE(c->AddMember(table.Make<GSVariableSymbol>(table.CopyName(name.c_str()))));
            expected.push_back(name);
        }
        std::sort(expected.begin(), expected.end(), [](const std::string &a, const std::string &b) {
            const uint32_t ba = NameHash(a.data(), a.size()) % GSMemberTable::kBuckets;
            const uint32_t bb = NameHash(b.data(), b.size()) % GSMemberTable::kBuckets;
            return ba != bb ? ba < bb : a < b;
        });
        std::vector<std::string> ordered;
        for (GSSymbol *m : c->members.Ordered(&table)) ordered.push_back(m->name);
        EXPECT_EQ(ordered, expected) << count;
        GSSymbolTable::Drop(c);
    }
}

// Symbol memory told that many bytes will be taken carves its chunks from
// one stretch of whole huge pages no larger than that, then goes on with
// chunks of its own; too little expected takes no stretch, a second guess
// none either, and a table reset lets the stretch go.
TEST(SymbolMemory, ExpectedBytesComeFromOneStretchThenChunks) {
    constexpr size_t kHuge = size_t(2) << 20;
    GSSymbolMemory small;
    small.Expect(GSSymbolMemory::kSmallestStretch - 1);
    EXPECT_EQ(small.StretchBytes(), 0u);
    EXPECT_NE(small.Alloc(64, 8), nullptr);

    GSSymbolMemory memory;
    memory.Expect(GSSymbolMemory::kSmallestStretch + kHuge + 12345);
    // Where the system gives no stretch the chunks come as before.
    const size_t stretch = memory.StretchBytes();
    EXPECT_TRUE(stretch == 0 || stretch == GSSymbolMemory::kSmallestStretch + kHuge) << stretch;
    memory.Expect(size_t(64) << 20);
    EXPECT_EQ(memory.StretchBytes(), stretch);
    // Three times the stretch in blocks of several sizes and alignments:
    // each aligned, writable and apart from the others.
    std::vector<std::pair<unsigned char *, size_t>> blocks;
    size_t taken = 0;
    for (size_t i = 0; taken < 3 * (stretch + kHuge); ++i) {
        const size_t size = 24 + (i % 5) * 40;
        const size_t align = i % 3 ? 8 : 16;
        auto *p = static_cast<unsigned char *>(memory.Alloc(size, align));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
        std::memset(p, int(i & 0xFF), size);
        blocks.emplace_back(p, size);
        taken += size;
    }
    for (size_t i = 0; i < blocks.size(); i += 997)
        for (size_t k = 0; k < blocks[i].second; ++k) ASSERT_EQ(blocks[i].first[k], (i & 0xFF)) << i;
    std::vector<std::pair<unsigned char *, size_t>> sorted = blocks;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i) ASSERT_LE(sorted[i - 1].first + sorted[i - 1].second, sorted[i].first);
    memory.Clear();
    EXPECT_EQ(memory.StretchBytes(), 0u);
    // Cleared, it may take a stretch again.
    memory.Expect(GSSymbolMemory::kSmallestStretch);
    EXPECT_TRUE(memory.StretchBytes() == 0 || memory.StretchBytes() == GSSymbolMemory::kSmallestStretch);
    EXPECT_NE(memory.Alloc(48, 8), nullptr);
}
