// Tests of the end-to-end harness itself: the case file parser, the
// comparison reports and the process runner, on in-memory cases. Cases that
// must fail (mismatches, time-outs) live here, where the test asserts that
// the harness reports them.
#include "harness.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <cerrno>
#include <csignal>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace e2e {
namespace {

// Label passed to the parser in place of a file path. Every expected error message below starts
// with "memory.cases:", and test names start with its stem: case [second] becomes memory_second.
const char *kLabel = "memory.cases";

// Parses text that must be valid. A rejection is recorded as a non-fatal failure showing the
// parser's message, and the vector is still returned, so the callers' size assertions stop the
// test cleanly.
std::vector<Case> ParseOk(const std::string &text) {
    std::vector<Case> cases;
    std::string error;
    EXPECT_TRUE(ParseCases(text, kLabel, E2eDir(), SourceDir(), cases, error)) << error;
    return cases;
}

// Parses text that must be rejected. It also checks that the parser leaves no partial cases behind
// on failure, and returns the message so callers can compare its start.
std::string ParseError(const std::string &text) {
    std::vector<Case> cases;
    std::string error;
    EXPECT_FALSE(ParseCases(text, kLabel, E2eDir(), SourceDir(), cases, error)) << text;
    EXPECT_TRUE(cases.empty());
    return error;
}

// Parses a single case and runs it through the shared suite. When the text does not yield exactly
// one case, it records a failure and returns a default-constructed result instead of indexing past
// the vector.
CaseResult RunText(const std::string &text) {
    std::vector<Case> cases = ParseOk(text);
    if (cases.size() != 1) {
        ADD_FAILURE() << "expected one case in:\n" << text;
        return {};
    }
    return TheSuite().Run(cases[0]);
}

// Uses the steady clock, so the time-out tests measure elapsed time that clock adjustments cannot
// shift.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Placeholder values for Expand in the parser tests. As the rows below show, {root} becomes "/R",
// {bin} "/R/bin", {case} "/C" and {src} "/S"; the fifth field is left empty.
const Places kPlaces{"/R", "/R/bin", "/C", "/S", ""};

// ------------------------------------------------------------ escapes

TEST(HarnessEscape, ShowsEveryByteVisibly) {
    // Each row pairs raw bytes with their quoted-text form. Printable ASCII stays as it is, while
    // control bytes and bytes from 0x7F up become \xHH in upper case, so the UTF-8 "é" turns into
    // two escapes. Only a known placeholder such as {root} gets its brace escaped; {1}, {Bin} and
    // {} pass through unchanged.
    struct Row {
        std::string in, out;
    } rows[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a\n", "a\\n"},
        {"\r\t\\\"", "\\r\\t\\\\\\\""},
        {std::string("\x00\x01\x1f\x7f\x80\xff", 6), "\\x00\\x01\\x1F\\x7F\\x80\\xFF"},
        {"\xC3\xA9", "\\xC3\\xA9"},
        {"{root}", "\\{root}"},
        {"{1} { {Bin} {}", "{1} { {Bin} {}"},
    };
    // The stream message prints the expected form, so a failing row can be identified.
    for (const Row &r : rows) EXPECT_EQ(Escape(r.in), r.out) << r.out;
}

// Round trip through Escape and the parser: what Escape writes, read back inside double quotes and
// expanded, must give the original bytes with no placeholder substituted.
TEST(HarnessEscape, ReadsBackAsTheSameBytesInsideQuotes) {
    std::string all;
    // All 256 byte values, followed by every known placeholder name and a literal backslash-x-4
    // that looks like an incomplete hex escape.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    all += "{root}{bin}{case}{src}0\\x4";
    // The second string is a NUL followed by the digit '1', so the \x00 escape must not swallow a
    // following digit. The third puts a placeholder after an ordinary letter.
    for (const std::string &bytes : {all, std::string("\0" "1", 2), std::string("x{case}")}) {
        std::vector<Case> cases = ParseOk("[a]\nrun fixture \"" + Escape(bytes) + "\"\nstatus 0\n");
        ASSERT_EQ(cases.size(), 1u);
        ASSERT_EQ(cases[0].steps[0].args.size(), 1u);
        // Expanding with kPlaces would change any placeholder left unescaped, so equality shows
        // that every one was escaped.
        EXPECT_EQ(cases[0].steps[0].args[0].Expand(kPlaces), bytes);
    }
}

// Every byte outside letters, digits and '_' becomes one '_'. The two-byte "é" therefore yields
// two underscores: "x__y".
TEST(HarnessEscape, SanitizesTestNames) {
    EXPECT_EQ(SanitizeName("harness_echo args"), "harness_echo_args");
    EXPECT_EQ(SanitizeName("a-b.c/d:e"), "a_b_c_d_e");
    EXPECT_EQ(SanitizeName("x\xC3\xA9y"), "x__y");
    EXPECT_EQ(SanitizeName("Az09_"), "Az09_");
}

// ------------------------------------------------------------ parser

TEST(HarnessParse, SplitsWordsLikeAShell) {
    // Word splitting, with each row traced through Expand. Blanks separate words; quotes can join
    // pieces into one word ("a\"b c\"d" gives "ab cd"). Backslashes are escapes only inside
    // quotes, so C:\dir stays literal. Placeholders expand both inside and outside quotes, and
    // "\{" keeps them literal. '#' starts a comment only at the start of an unquoted word.
    struct Row {
        std::string line;
        std::vector<std::string> args;
    } rows[] = {
        {"a b", {"a", "b"}},
        {"a\t \tb  ", {"a", "b"}},
        {"\"\" x", {"", "x"}},
        {"\"\"\"\"", {""}},
        {"\"a b\"", {"a b"}},
        {"a\"b c\"d", {"ab cd"}},
        {"C:\\dir\\x.txt", {"C:\\dir\\x.txt"}},
        {"\"\\t\\x41\\\\\\\"\\'\\{\"", {"\t" "A\\\"'{"}},
        {"\"\\a\\b\\f\\v\\r\\n\"", {"\a\b\f\v\r\n"}},
        {"\"\\0\"", {std::string(1, '\0')}},
        {"{bin}/f \"{case}\" x{src}y {root}", {"/R/bin/f", "/C", "x/Sy", "/R"}},
        {"\"\\{bin}\"", {"{bin}"}},
        {"a#b \"#\" c # a comment", {"a#b", "#", "c"}},
        {"{1} { {Bin} {} }", {"{1}", "{", "{Bin}", "{}", "}"}},
        {"\"\xC3\xA9\"", {"\xC3\xA9"}},
    };
    for (const Row &r : rows) {
        // Each line is wrapped in the smallest valid case: one header, the run, and a status.
        std::vector<Case> cases = ParseOk("[a]\nrun fixture " + r.line + "\nstatus 0\n");
        ASSERT_EQ(cases.size(), 1u) << r.line;
        std::vector<std::string> got;
        // Expands every argument, so both the splitting and the placeholder substitution are
        // checked.
        for (const Text &t : cases[0].steps[0].args) got.push_back(t.Expand(kPlaces));
        EXPECT_EQ(got, r.args) << r.line;
    }
}

TEST(HarnessParse, ToleratesCarriageReturnsAByteOrderMarkAndTrailingBlanks) {
    // A leading UTF-8 byte order mark, CR before LF, and blanks around a header or directive are
    // all dropped. The blank inside the quotes of "y " is kept.
    std::vector<Case> cases = ParseOk("\xEF\xBB\xBF[a]  \r\n  run fixture x \r\n\tstatus 0\t\r\nout \"y \" \r\n");
    ASSERT_EQ(cases.size(), 1u);
    ASSERT_EQ(cases[0].steps.size(), 1u);
    const Step &s = cases[0].steps[0];
    ASSERT_EQ(s.args.size(), 1u);
    EXPECT_EQ(s.args[0].Expand(kPlaces), "x");
    EXPECT_EQ(s.out.text.Expand(kPlaces), "y ");
}

// One text exercises the directives. Setup lines (env, cwd, timeout, filesize) stay in force for
// later runs of the same case, file lines attach only to the run that follows them, and check
// lines follow a run's status.
TEST(HarnessParse, BuildsStepsWithTheirSetupAndExpectations) {
    std::vector<Case> cases = ParseOk(R"(# leading comment

[first case]   # a comment
env A=1
env B="x y"{case}
cwd {bin}
timeout 5
filesize 1073741824
file in/a.txt "one\n" "two"
file-from in/b.txt fixtures/harness_text.txt
run fixture args
out "[args]\n"
out-file fixtures/harness_text.txt
out "x"
err *
status 3
exists a
absent b
contains c "t" "u"
env A=2
file z ""
run fixture
status signal 9

[second]
run fixture
status 0
)");
    ASSERT_EQ(cases.size(), 2u);
    const Case &first = cases[0];
    EXPECT_EQ(first.name, "first case");
    // The test name is the label's stem, an underscore, and the sanitized case name: "memory" +
    // "_" + "first_case".
    EXPECT_EQ(first.testName, "memory_first_case");
    EXPECT_EQ(first.file, kLabel);
    // A case's line is its header line. The leading comment and blank line push it to 3.
    EXPECT_EQ(first.line, 3);
    ASSERT_EQ(first.steps.size(), 2u);

    std::string fixture;
    {
        // Read in binary so the comparisons below use the exact bytes that file-from and out-file
        // take in.
        std::ifstream in(E2eDir() + "/fixtures/harness_text.txt", std::ios::binary);
        fixture.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(fixture.empty());

    const Step &s1 = first.steps[0];
    // A step's line is the line of its run (11), not the first setup line before it. Reports use
    // this line as failedLine.
    EXPECT_EQ(s1.line, 11);
    EXPECT_EQ(s1.program, "fixture");
    ASSERT_EQ(s1.env.size(), 2u);
    EXPECT_EQ(s1.env[0].first, "A");
    EXPECT_EQ(s1.env[0].second.Expand(kPlaces), "1");
    EXPECT_EQ(s1.env[1].first, "B");
    // Text outside the quotes joins the quoted part of the value, and {case} expands there too: "x
    // y" + "/C".
    EXPECT_EQ(s1.env[1].second.Expand(kPlaces), "x y/C");
    ASSERT_TRUE(s1.cwd.has_value());
    EXPECT_EQ(s1.cwd->Expand(kPlaces), "/R/bin");
    EXPECT_EQ(s1.timeoutSeconds, 5);
    EXPECT_EQ(s1.fileSizeLimit, 1073741824);
    ASSERT_EQ(s1.files.size(), 2u);
    EXPECT_EQ(s1.files[0].path.Expand(kPlaces), "in/a.txt");
    // Several quoted texts on one file line are concatenated: "one\n" + "two".
    EXPECT_EQ(s1.files[0].content.Expand(kPlaces), "one\ntwo");
    EXPECT_EQ(s1.files[1].content.Expand(kPlaces), fixture);
    EXPECT_TRUE(s1.out.given);
    EXPECT_FALSE(s1.out.ignored);
    // Successive out lines append in order: the quoted text, then the whole fixture file from
    // out-file, then "x".
    EXPECT_EQ(s1.out.text.Expand(kPlaces), "[args]\n" + fixture + "x");
    EXPECT_TRUE(s1.err.ignored);
    ASSERT_TRUE(s1.status.has_value());
    EXPECT_FALSE(s1.status->signal);
    EXPECT_EQ(s1.status->value, 3);
    ASSERT_EQ(s1.checks.size(), 3u);
    EXPECT_EQ(s1.checks[0].kind, Check::Exists);
    EXPECT_EQ(s1.checks[1].kind, Check::Absent);
    EXPECT_EQ(s1.checks[2].kind, Check::Contains);
    // As with file, the texts of a contains line are concatenated ("t" + "u"), and the check keeps
    // its own line, 19.
    EXPECT_EQ(s1.checks[2].text.Expand(kPlaces), "tu");
    EXPECT_EQ(s1.checks[2].line, 19);

    // Setup stays in force; files belong to the run they precede.
    const Step &s2 = first.steps[1];
    // Still two entries: the later "env A=2" replaces A in place rather than adding a third entry,
    // and B carries over.
    ASSERT_EQ(s2.env.size(), 2u);
    EXPECT_EQ(s2.env[0].second.Expand(kPlaces), "2");
    EXPECT_EQ(s2.env[1].second.Expand(kPlaces), "x y/C");
    EXPECT_EQ(s2.cwd->Expand(kPlaces), "/R/bin");
    EXPECT_EQ(s2.timeoutSeconds, 5);
    EXPECT_EQ(s2.fileSizeLimit, 1073741824);
    // Only the file declared after the first run belongs to this step; in.txt and b.txt do not
    // repeat.
    ASSERT_EQ(s2.files.size(), 1u);
    EXPECT_EQ(s2.files[0].path.Expand(kPlaces), "z");
    // No out line means neither given nor ignored. The run tests show that such a stream is then
    // expected to be empty.
    EXPECT_FALSE(s2.out.given);
    EXPECT_FALSE(s2.out.ignored);
    EXPECT_TRUE(s2.status->signal);
    EXPECT_EQ(s2.status->value, 9);

    // A new case starts from the defaults.
    const Case &second = cases[1];
    EXPECT_EQ(second.testName, "memory_second");
    ASSERT_EQ(second.steps.size(), 1u);
    EXPECT_TRUE(second.steps[0].env.empty());
    EXPECT_FALSE(second.steps[0].cwd.has_value());
    // The defaults: a time-out of 60, -1 for the file size limit, no cwd, no environment entries
    // and no arguments.
    EXPECT_EQ(second.steps[0].timeoutSeconds, 60);
    EXPECT_EQ(second.steps[0].fileSizeLimit, -1);
    EXPECT_TRUE(second.steps[0].args.empty());
}

// Each row holds an invalid text and the start of its error message. The line number names the
// offending line: the header for a case without a run, the run line for a missing status at the
// end of a case, the next run line (which quotes the earlier line) when two runs meet. The
// accepted ranges checked here are status 0 to 255, signal 1 to 64, timeout 1 to 86400, and
// filesize up to 1073741824.
TEST(HarnessParse, ReportsEachFaultWithItsLine) {
    struct Row {
        std::string text, error;
    } rows[] = {
        {"", "memory.cases:1: the file holds no case"},
        {"# only a comment\n\n", "memory.cases:1: the file holds no case"},
        {"run fixture\n", "memory.cases:1: `run` before the first [case]"},
        {"[a\n", "memory.cases:1: case header without `]`"},
        {"[a] x\n", "memory.cases:1: text after the case header"},
        {"[ ]\n", "memory.cases:1: empty case name"},
        {"[a]\n", "memory.cases:1: case [a] has no `run`"},
        {"[a]\nrun fixture\nstatus 0\n[b]\n[c]\nrun fixture\nstatus 0\n", "memory.cases:4: case [b] has no `run`"},
        {"[a]\nfrobnicate x\n", "memory.cases:2: unknown directive `frobnicate`"},
        {"[a]\npeer\n", "memory.cases:2: usage: peer SCRIPT ARGS..."},
        {"[a]\npeer /tmp/p.py\n", "memory.cases:2: the peer script is a path below the source tree without `..`"},
        {"[a]\npeer x/../../p.py\n", "memory.cases:2: the peer script is a path below the source tree without `..`"},
        {"[a]\npeer a.py\npeer b.py\n", "memory.cases:3: one `peer` per case (the first is on line 2)"},
        {"[a]\n\"run\" fixture\n", "memory.cases:2: a line must start with a directive"},
        {"[a]\nrun fixture \"abc\n", "memory.cases:2: unterminated quoted string"},
        {"[a]\nrun fixture \"abc\\\"\n", "memory.cases:2: unterminated quoted string"},
        {"[a]\nrun fixture \"\\q\"\n", "memory.cases:2: unknown escape \\q"},
        {"[a]\nrun fixture \"\\x4\"\n", "memory.cases:2: \\x needs exactly two hex digits"},
        {"[a]\nrun fixture \"\\xg0\"\n", "memory.cases:2: \\x needs exactly two hex digits"},
        {"[a]\nrun fixture \"\\012\"\n", "memory.cases:2: octal escapes are not read"},
        {"[a]\nrun fixture {rot}\n", "memory.cases:2: unknown placeholder {rot}"},
        {"[a]\nrun fixture \"x{tmp}\"\n", "memory.cases:2: unknown placeholder {tmp}"},
        {"[a]\nrun\n", "memory.cases:2: usage: run PROGRAM"},
        {"[a]\nrun ../fixture\n", "memory.cases:2: bad program name `../fixture`"},
        {"[a]\nrun \"fix ture\"\n", "memory.cases:2: bad program name"},
        {"[a]\nrun {bin}\n", "memory.cases:2: bad program name"},
        {"[a]\nout \"x\"\n", "memory.cases:2: `out` before the first `run` of the case"},
        {"[a]\nstatus 0\n", "memory.cases:2: `status` before the first `run` of the case"},
        {"[a]\nrun fixture\nout \"x\"\n", "memory.cases:2: the run has no `status`"},
        {"[a]\nrun fixture\nrun fixture\nstatus 0\n", "memory.cases:3: the run on line 2 has no `status`"},
        {"[a]\nrun fixture\nstatus 0\n[b]\nrun fixture\n", "memory.cases:5: the run has no `status`"},
        {"[a]\nrun fixture\nstatus 0\nfile x \"y\"\n", "memory.cases:4: setup after the last `run`"},
        {"[a]\nrun fixture\nstatus 0\ntimeout 5\n[b]\nrun fixture\nstatus 0\n",
         "memory.cases:4: setup after the last `run`"},
        {"[a]\nrun fixture\nstatus 0\n[a]\nrun fixture\nstatus 0\n", "memory.cases:4: case [a] appears twice"},
        {"[a b]\nrun fixture\nstatus 0\n[a-b]\nrun fixture\nstatus 0\n",
         "memory.cases:4: case [a-b] has the same test name memory_a_b as [a b]"},
        {"[a]\nrun fixture\nstatus 256\n", "memory.cases:3: usage: status N"},
        {"[a]\nrun fixture\nstatus -1\n", "memory.cases:3: usage: status N"},
        {"[a]\nrun fixture\nstatus\n", "memory.cases:3: usage: status N"},
        {"[a]\nrun fixture\nstatus \"0\"\n", "memory.cases:3: usage: status N"},
        {"[a]\nrun fixture\nstatus signal 0\n", "memory.cases:3: usage: status N"},
        {"[a]\nrun fixture\nstatus signal 65\n", "memory.cases:3: usage: status N"},
        {"[a]\nrun fixture\nstatus 0\nstatus 0\n", "memory.cases:4: a second `status` for one run"},
        {"[a]\nrun fixture\nout \"x\"\nout *\nstatus 0\n", "memory.cases:4: `out *` must be the only `out` line"},
        {"[a]\nrun fixture\nerr *\nerr \"x\"\nstatus 0\n", "memory.cases:4: `err *` was given for this run already"},
        {"[a]\nrun fixture\nerr *\nerr *\nstatus 0\n", "memory.cases:4: `err *` must be the only"},
        {"[a]\nrun fixture\nout\nstatus 0\n", "memory.cases:3: usage: out \"TEXT\""},
        {"[a]\nrun fixture\nout x\nstatus 0\n", "memory.cases:3: expected a double-quoted text, got `x`"},
        {"[a]\nrun fixture\nout \"a\"b\nstatus 0\n", "memory.cases:3: expected a double-quoted text"},
        {"[a]\nrun fixture\nout-file fixtures/no-such-file\nstatus 0\n",
         "memory.cases:3: fixture: not a readable file"},
        {"[a]\nrun fixture\nerr-file\nstatus 0\n", "memory.cases:3: usage: err-file FIXTURE"},
        {"[a]\nfile-from x {case}/y\n", "memory.cases:2: a fixture path may use only {src}"},
        {"[a]\nfile-from x\n", "memory.cases:2: usage: file-from PATH FIXTURE"},
        {"[a]\nfile x\n", "memory.cases:2: usage: file PATH \"TEXT\""},
        {"[a]\nfile x y\n", "memory.cases:2: expected a double-quoted text, got `y`"},
        {"[a]\nfile \"\" \"y\"\n", "memory.cases:2: empty path"},
        {"[a]\ncwd\n", "memory.cases:2: usage: cwd PATH"},
        {"[a]\ncwd a b\n", "memory.cases:2: usage: cwd PATH"},
        {"[a]\ntimeout 0\n", "memory.cases:2: usage: timeout SECONDS"},
        {"[a]\ntimeout 5s\n", "memory.cases:2: usage: timeout SECONDS"},
        {"[a]\ntimeout 86401\n", "memory.cases:2: usage: timeout SECONDS"},
        {"[a]\nfilesize 1073741825\n", "memory.cases:2: usage: filesize BYTES"},
        {"[a]\nfilesize -1\n", "memory.cases:2: usage: filesize BYTES"},
        {"[a]\nfifo\n", "memory.cases:2: usage: fifo PATH"},
        {"[a]\nenv X\n", "memory.cases:2: usage: env NAME=VALUE"},
        {"[a]\nenv {case}=1\n", "memory.cases:2: usage: env NAME=VALUE"},
        {"[a]\nenv =x\n", "memory.cases:2: bad variable name ``"},
        {"[a]\nenv 1A=x\n", "memory.cases:2: bad variable name `1A`"},
        {"[a]\nenv A=x B=y\n", "memory.cases:2: usage: env NAME=VALUE"},
        {"[a]\nrun fixture\nstatus 0\nexists\n", "memory.cases:4: usage: exists PATH"},
        {"[a]\nrun fixture\nstatus 0\nabsent a b\n", "memory.cases:4: usage: absent PATH"},
        {"[a]\nrun fixture\nstatus 0\ncontains x\n", "memory.cases:4: usage: contains PATH \"TEXT\""},
        {"[a]\nrun fixture\nstatus 0\nsame x\n", "memory.cases:4: usage: same PATH PATH"},
        {"[a]\nrun fixture\nstatus 0\nholds x\n", "memory.cases:4: usage: holds PATH \"TEXT\""},
    };
    for (const Row &r : rows) {
        std::string error = ParseError(r.text);
        // Compares only the expected prefix, so a row can leave out the rest of a longer message.
        EXPECT_EQ(error.compare(0, r.error.size(), r.error), 0) << "input:\n" << r.text << "\nerror: " << error;
    }
}

// ------------------------------------------------------------ case folder

class HarnessLoad : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in the buffer in place, so dir_ is taken from the modified
        // string. A fatal assertion here stops the test before it uses a folder that was never
        // made.
        std::string pattern = (fs::temp_directory_path() / "e2e_load_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    void Write(const std::string &name, const std::string &text) {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before Load reads it. Binary mode writes the bytes unchanged.
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }
    std::vector<Case> Load(std::vector<std::string> &errors) {
        return LoadCaseFolder(dir_, E2eDir(), SourceDir(), errors);
    }
    std::string dir_;
};

// Only *.cases files load, and notes.txt is skipped. Files load in name order, so a.cases comes
// before b.cases even though it was written second. The file stem is prefixed to each test name,
// so [one] in both files does not clash, and file holds the full path.
TEST_F(HarnessLoad, LoadsEveryCaseFileInNameOrder) {
    Write("b.cases", "[one]\nrun fixture\nstatus 0\n");
    Write("a.cases", "[one]\nrun fixture\nstatus 0\n[two]\nrun fixture\nstatus 1\n");
    Write("notes.txt", "not a case file");
    std::vector<std::string> errors;
    std::vector<Case> cases = Load(errors);
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(cases.size(), 3u);
    EXPECT_EQ(cases[0].testName, "a_one");
    EXPECT_EQ(cases[1].testName, "a_two");
    EXPECT_EQ(cases[2].testName, "b_one");
    EXPECT_EQ(cases[2].file, dir_ + "/b.cases");
}

// The bad file yields one error, prefixed with its full path and the line of the faulty status.
// The valid file adds nothing.
TEST_F(HarnessLoad, NamesTheBadFileAndLine) {
    Write("good.cases", "[one]\nrun fixture\nstatus 0\n");
    Write("bad.cases", "[one]\nrun fixture\nstatus nine\n");
    std::vector<std::string> errors;
    Load(errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(dir_ + "/bad.cases:3: usage: status", 0), 0u) << errors[0];
}

// "a-b" and "a_b" both sanitize to a_b, so both [x] cases would be named a_b_x. The error is
// reported at the second file in name order ('-' sorts before '_') and points back to the first.
TEST_F(HarnessLoad, RefusesTestNamesThatClashAcrossFiles) {
    Write("a-b.cases", "[x]\nrun fixture\nstatus 0\n");
    Write("a_b.cases", "[x]\nrun fixture\nstatus 0\n");
    std::vector<std::string> errors;
    Load(errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("a_b.cases:1: test name a_b_x is also used at " + dir_ + "/a-b.cases:1"),
              std::string::npos)
        << errors[0];
}

// An empty folder and a folder that does not exist each give exactly one error, with different
// wording.
TEST_F(HarnessLoad, AFolderWithoutCaseFilesIsAFault) {
    std::vector<std::string> errors;
    EXPECT_TRUE(Load(errors).empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("no *.cases file"), std::string::npos);

    errors.clear();
    LoadCaseFolder(dir_ + "/missing", E2eDir(), SourceDir(), errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("cannot list the case folder"), std::string::npos);
}

TEST(HarnessLoadProject, TheProjectCaseFilesLoad) {
    std::vector<std::string> errors;
    // Loads the project's real case folder. Each load error is reported as its own failure, so
    // every broken line shows up at once.
    std::vector<Case> cases = LoadCaseFolder(E2eDir() + "/cases", E2eDir(), SourceDir(), errors);
    for (const std::string &e : errors) ADD_FAILURE() << e;
    EXPECT_FALSE(cases.empty());
}

// ------------------------------------------------------------ runs

TEST(HarnessRun, PassesAMatchingCase) {
    // As the expectations here show, the fixture's out=, err= and exit= words set its standard
    // output, standard error and exit status. A passing case leaves the report empty.
    CaseResult r = RunText("[ok]\nrun fixture \"out=a b \\n\" err=e exit=4\nout \"a b \\n\"\nerr \"e\"\nstatus 4\n");
    EXPECT_TRUE(r.passed) << r.report;
    EXPECT_TRUE(r.report.empty());
}

TEST(HarnessRun, ReportsEachKindOfMismatch) {
    struct Row {
        std::string text;
        int line;
        std::vector<std::string> fragments;
    } rows[] = {
        {"[c]\nrun fixture \"out=a b\\n\"\nout \"a b \\n\"\nstatus 0\n", 2,
         {"memory.cases:1: case [c]", "step 1 (line 2): run fixture \"out=a b\\n\"", "ended: exit status 0",
          "standard output differs at byte 3 (line 1, column 4; expected 5 bytes, got 4)",
          "expected:\n      \"a b \\n\"", "actual:\n      \"a b\\n\""}},
        {"[c]\nrun fixture \"out=x\\nz\\n\"\nout \"x\\n\" \"y\\n\"\nstatus 0\n", 2,
         {"standard output differs at byte 2 (line 2, column 1;", "      \"x\\n\"\n      \"y\\n\"\n",
          "      \"x\\n\"\n      \"z\\n\"\n"}},
        {"[c]\nrun fixture err=oops\nstatus 0\n", 2,
         {"standard error differs at byte 0", "expected:\n      (empty)", "actual:\n      \"oops\""}},
        {"[c]\nrun fixture \"out=\\x01\\r\\t\\xff\\{case}\"\nstatus 0\n", 2, {"\"\\x01\\r\\t\\xFF\\{case}\""}},
        {"[c]\nrun fixture exit=3\nstatus 0\n", 2, {"status: expected exit status 0, got exit status 3"}},
        {"[c]\nrun fixture exit=255\nstatus 0\n", 2, {"status: expected exit status 0, got exit status 255"}},
        {"[c]\nrun fixture kill=9\nstatus 9\n", 2, {"status: expected exit status 9, got signal 9"}},
        {"[c]\nrun fixture exit=9\nstatus signal 9\n", 2, {"status: expected signal 9, got exit status 9"}},
        {"[c]\nrun fixture\nstatus 0\nexists nothing\n", 2, {"line 4: missing: ", "/nothing\n"}},
        {"[c]\nrun fixture write=f:x\nstatus 0\nabsent f\n", 2, {"line 4: should not exist: ", "/f\n"}},
        {"[c]\nrun fixture write=f:hello\nstatus 0\ncontains f \"bye\"\n", 2,
         {"line 4: ", "/f does not contain \"bye\"; it holds:\n      \"hello\""}},
        {"[c]\nrun fixture\nstatus 0\ncontains nothing \"x\"\n", 2, {"line 4: not a readable file: "}},
        {"[c]\nrun fixture write=f:hello\nstatus 0\nholds f \"hell\"\n", 2,
         {"line 4: ", "/f does not hold exactly \"hell\"; it holds:\n      \"hello\""}},
        {"[c]\nfile a \"x\"\nfile b \"y\"\nrun fixture\nstatus 0\nsame a b\n", 4, {"line 6: ", "/a and ", "/b differ\n"}},
        {"[c]\nfile a \"x\"\nrun fixture\nstatus 0\nsame a nothing\n", 3, {"line 5: not a readable file: "}},
        {"[c]\nrun nosuch a\nstatus 0\n", 2, {"program `nosuch` is not part of this build"}},
        {"[c]\nfile ../x \"y\"\nrun fixture\nstatus 0\n", 2, {"is outside the case folder"}},
        {"[c]\nfile {src}/e2e_must_not_be_written \"y\"\nrun fixture\nstatus 0\n", 2, {"is outside the case folder"}},
        {"[c]\nremove ../x\nrun fixture\nstatus 0\n", 2, {"is outside the case folder"}},
        {"[c]\ncwd nowhere\nrun fixture\nstatus 0\n", 3, {"the run did not finish: not started: "}},
        {"[c]\nrun fixture out=x\nout *\nstatus 1\n", 2, {"status: expected exit status 1, got exit status 0"}},
    };
    for (const Row &r : rows) {
        CaseResult res = RunText(r.text);
        EXPECT_FALSE(res.passed) << r.text;
        EXPECT_EQ(res.failedLine, r.line) << r.text;
        for (const std::string &f : r.fragments)
            EXPECT_NE(res.report.find(f), std::string::npos) << "missing: " << f << "\nreport:\n" << res.report;
        // Every failure report names the case folder, so the leftover files can be inspected.
        EXPECT_NE(res.report.find("case folder: " + res.caseDir), std::string::npos) << res.report;
    }
    // The row that writes under {src} was refused, so nothing may appear in the source tree.
    EXPECT_FALSE(fs::exists(SourceDir() + "/e2e_must_not_be_written"));
}

TEST(HarnessRun, ListsEveryProblemOfTheFailingStep) {
    // Within the failing step, the status, both streams and the file check are all reported, not
    // only the first mismatch.
    CaseResult r = RunText("[c]\nrun fixture out=o err=e exit=1\nstatus 0\nexists nothing\n");
    EXPECT_FALSE(r.passed);
    for (const char *f : {"status: expected", "standard output differs", "standard error differs", "missing: "})
        EXPECT_NE(r.report.find(f), std::string::npos) << f << "\n" << r.report;
}

TEST(HarnessRun, StopsAtTheFirstFailingStep) {
    // The first run fails, so the second never starts: its file "later" is not created and the
    // report has no "step 2".
    CaseResult r = RunText("[c]\nrun fixture exit=1\nstatus 0\nrun fixture write=later:x\nstatus 0\n");
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.failedLine, 2);
    EXPECT_NE(r.report.find("step 1 (line 2)"), std::string::npos);
    EXPECT_EQ(r.report.find("step 2"), std::string::npos);
    EXPECT_FALSE(fs::exists(r.caseDir + "/later"));
}

TEST(HarnessRun, ATimeOutFailsTheCaseAndKillsTheProgram) {
    auto start = std::chrono::steady_clock::now();
    CaseResult r = RunText("[c]\ntimeout 2\nrun fixture out=early sleep=30000\nstatus 0\n");
    double took = SecondsSince(start);
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.failedLine, 3);
    EXPECT_NE(r.report.find("the run did not finish: timed out after 2 s (killed)"), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("standard output so far:\n      \"early\""), std::string::npos) << r.report;
    // The lower bound allows timer slack around the 2 s limit. The upper bound shows the harness
    // did not wait for the program's sleep to end.
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 15.0);
}

TEST(HarnessRun, ATimeOutAlsoEndsWhatTheProgramStarted) {
    // The program ends at once, but its child keeps the output pipes open.
    auto start = std::chrono::steady_clock::now();
    CaseResult r = RunText("[c]\ntimeout 2\nrun fixture fork-sleep=30000 out=x\nout \"x\"\nstatus 0\n");
    double took = SecondsSince(start);
    EXPECT_FALSE(r.passed);
    EXPECT_NE(r.report.find("timed out after 2 s"), std::string::npos) << r.report;
    // The same upper bound shows the harness did not wait for the child to close the pipes.
    EXPECT_LT(took, 15.0);
}

// The process id a file of the case folder holds, or -1.
int PidIn(const std::string &path) {
    // A file that cannot be opened leaves pid at -1. Callers accept only positive ids.
    std::ifstream in(path);
    int pid = -1;
    in >> pid;
    return pid;
}

// True when the process is gone (a killed orphan is reaped by the system
// soon after).
bool Ends(int pid) {
    // Polls for up to about 2 s, 200 checks 10 ms apart. kill with signal 0 sends nothing and only
    // tests whether the process exists, and ESRCH means it does not. Any other error, such as a
    // permission error, counts as still present.
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(HarnessRun, APeerGivesItsPortAndEndsWithTheCase) {
    // The fake peer is given 31337 as its port, and {port} expands to it both in file content and
    // in run arguments, across both runs of the case.
    CaseResult r = RunText("[p]\npeer tests/e2e/fixtures/peer_fake.py 31337\nfile got.txt \"{port}\"\n"
                           "run fixture out={port}\nout \"31337\"\nstatus 0\nholds got.txt \"31337\"\n"
                           "run fixture \"out=again {port}\"\nout \"again 31337\"\nstatus 0\n");
    EXPECT_TRUE(r.passed) << r.report;
    // The fake peer writes its own id and its child's id into the case folder. Both must be gone
    // after the case ends.
    const int peer = PidIn(r.caseDir + "/peer.pid"), child = PidIn(r.caseDir + "/peer.child");
    ASSERT_GT(peer, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(Ends(peer));
    EXPECT_TRUE(Ends(child));
}

// RunText parses with ParseOk, so {port} without a peer is accepted by the parser and fails only
// at run time. A peer that dies has its output quoted in the report, and ports 0 and 70000 are
// rejected.
TEST(HarnessRun, APeerThatFailsFailsTheCase) {
    struct Row {
        std::string text, report;
    } rows[] = {
        {"[d]\npeer tests/e2e/fixtures/peer_fake.py die\nrun fixture\nstatus 0\n", "ended before writing"},
        {"[o]\npeer tests/e2e/fixtures/peer_fake.py die\nrun fixture\nstatus 0\n", "\"giving up\\n\""},
        {"[z]\npeer tests/e2e/fixtures/peer_fake.py 0\nrun fixture\nstatus 0\n", "wrote a bad port: \"0\""},
        {"[n]\npeer tests/e2e/fixtures/peer_fake.py 70000\nrun fixture\nstatus 0\n", "wrote a bad port"},
        {"[u]\nrun fixture out={port}\nstatus 0\n", "{port} is used before a `peer` started"},
        {"[f]\nfile x \"{port}\"\nrun fixture\nstatus 0\n", "{port} is used before a `peer` started"},
    };
    for (const Row &row : rows) {
        CaseResult r = RunText(row.text);
        EXPECT_FALSE(r.passed) << row.text;
        EXPECT_NE(r.report.find(row.report), std::string::npos) << r.report;
        const int peer = PidIn(r.caseDir + "/peer.pid"), child = PidIn(r.caseDir + "/peer.child");
        // The id files are written by the peer itself, so they may be missing when it ended early.
        // Only ids that were read are checked.
        if (peer > 0) {
            EXPECT_TRUE(Ends(peer)) << row.text;
        }
        if (child > 0) {
            EXPECT_TRUE(Ends(child)) << row.text;
        }
    }
}

TEST(HarnessRun, GivesTheProgramOnlyItsOwnEnvironment) {
    // A variable set in the test process just before the run must not reach the program. As
    // expected below, HOME is the case folder, TMPDIR is its tmp folder, LANG is C, and PATH is
    // the caller's own.
    ASSERT_EQ(::setenv("E2E_CALLER_ONLY", "leak", 1), 0);
    CaseResult r = RunText(
        "[c]\nrun fixture env=E2E_CALLER_ONLY env=HOME env=TMPDIR env=LANG env=PATH\n"
        "out \"E2E_CALLER_ONLY unset\\nHOME={case}\\nTMPDIR={case}/tmp\\nLANG=C\\n\"\n"
        "out \"PATH=" + Escape(std::getenv("PATH") ? std::getenv("PATH") : "") + "\\n\"\nstatus 0\n");
    ::unsetenv("E2E_CALLER_ONLY");
    // The variable is unset before this check, so it does not reach later tests even when this one
    // fails.
    EXPECT_TRUE(r.passed) << r.report;
}

TEST(HarnessRun, HardLinksTheProgramsIntoEachTree) {
    // "self" makes the fixture print its own path, which must lie in the case's bin folder.
    CaseResult r = RunText("[c]\nrun fixture self\nout \"{bin}/fixture\\n\"\nstatus 0\n");
    ASSERT_TRUE(r.passed) << r.report;
    struct stat inTree, master;
    // lstat does not follow links, so S_ISREG rules out a symbolic link. The same inode as the
    // suite's master copy and a link count of at least 2 show a hard link.
    ASSERT_EQ(::lstat((r.caseDir + "/root/bin/fixture").c_str(), &inTree), 0);
    ASSERT_EQ(::stat((TheSuite().Folder() + "/programs/fixture").c_str(), &master), 0);
    EXPECT_TRUE(S_ISREG(inTree.st_mode));
    EXPECT_EQ(inTree.st_ino, master.st_ino);
    EXPECT_GE(inTree.st_nlink, 2u);
    // The build's own binary is not the master: a case cannot change it.
    struct stat built;
    ASSERT_EQ(::stat(BuiltPrograms().at("fixture").c_str(), &built), 0);
    // The master has a different inode from the build's binary, so a case that writes through its
    // link changes only the suite's copy.
    EXPECT_NE(built.st_ino, master.st_ino);
}

TEST(HarnessRun, EachCaseGetsAFreshFolder) {
    // The same case runs twice. "absent mark2" would fail in the second run if it reused the first
    // run's folder, where mark2 already exists.
    std::vector<Case> cases = ParseOk("[c]\nrun fixture write=mark:x\nstatus 0\nabsent mark2\n"
                                      "run fixture write=mark2:x\nstatus 0\n");
    ASSERT_EQ(cases.size(), 1u);
    CaseResult a = TheSuite().Run(cases[0]);
    CaseResult b = TheSuite().Run(cases[0]);
    EXPECT_TRUE(a.passed) << a.report;
    EXPECT_TRUE(b.passed) << b.report;
    EXPECT_NE(a.caseDir, b.caseDir);
}

// ------------------------------------------------------------ processes

TEST(HarnessProcess, CapturesLargeOutputOnBothStreamsWithoutBlocking) {
    std::string prog = BuiltPrograms().at("fixture");
    // A million bytes on each stream is more than a pipe buffer usually holds, so the program
    // finishes only if both streams are drained while it runs. It must also still end with exit
    // status 7.
    ProcessResult r = RunProcess({prog, "flood=1000000", "exit=7"}, {"PATH=/usr/bin:/bin"}, "/", 60000);
    EXPECT_EQ(r.end.kind, ProcessEnd::Exited);
    EXPECT_EQ(r.end.value, 7);
    EXPECT_EQ(r.out, std::string(1000000, 'o'));
    EXPECT_EQ(r.err, std::string(1000000, 'e'));
    EXPECT_FALSE(r.outCut);
}

TEST(HarnessProcess, CutsOutputBeyondTheCaptureLimit) {
    std::string prog = BuiltPrograms().at("fixture");
    ProcessResult r =
        RunProcess({prog, "flood=" + std::to_string(kMaxCapture + 5000)}, {"PATH=/usr/bin:/bin"}, "/", 60000);
    EXPECT_EQ(r.end.kind, ProcessEnd::Exited);
    EXPECT_EQ(r.out.size(), kMaxCapture);
    EXPECT_EQ(r.err.size(), kMaxCapture);
    EXPECT_TRUE(r.outCut);
    EXPECT_TRUE(r.errCut);
}

TEST(HarnessProcess, ReportsHowTheProgramEnded) {
    std::string prog = BuiltPrograms().at("fixture");
    struct Row {
        std::vector<std::string> args;
        ProcessEnd::Kind kind;
        int value;
        std::string described;
    } rows[] = {
        {{"exit=0"}, ProcessEnd::Exited, 0, "exit status 0"},
        {{"exit=255"}, ProcessEnd::Exited, 255, "exit status 255"},
        {{"exit=156"}, ProcessEnd::Exited, 156, "exit status 156"},
        {{"kill=9"}, ProcessEnd::Signaled, 9, "signal 9"},
        {{"kill=15"}, ProcessEnd::Signaled, 15, "signal 15"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> argv{prog};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        ProcessResult r = RunProcess(argv, {}, "/", 60000);
        EXPECT_EQ(r.end.kind, row.kind) << row.described;
        EXPECT_EQ(r.end.value, row.value) << row.described;
        EXPECT_EQ(r.end.Describe(60), row.described);
    }
    // A path that cannot be executed ends as NotStarted, and its description names the path.
    ProcessResult missing = RunProcess({"/nonexistent/program"}, {}, "/", 60000);
    EXPECT_EQ(missing.end.kind, ProcessEnd::NotStarted);
    EXPECT_NE(missing.end.Describe(60).find("not started: /nonexistent/program"), std::string::npos);
}

TEST(HarnessProcess, StandardInputIsEmpty) {
    // The fixture's "stdin" word reports how many bytes it read. Zero shows that the program gets
    // an empty standard input.
    ProcessResult r = RunProcess({BuiltPrograms().at("fixture"), "stdin"}, {}, "/", 60000);
    EXPECT_EQ(r.out, "stdin 0 bytes\n");
}

} // namespace
} // namespace e2e
