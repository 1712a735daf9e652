// The tool base: tokenizing and parsing command texts, argument files,
// wildcard expansion with exclusions, -r, -k and -p, and the per-file loop.
#include "bexlin/Tool.h"

#include "vokbase/File.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Records each file the base hands to ProcessFile as "sourceFolder|name|destFolder", so tests can
// check which folders were chosen. It reports failure only for the name stored in failOn; an empty
// failOn lets every file succeed. Usage only counts its calls, so tests can tell when the usage
// text would have been shown.
class TestTool : public Vok::Tool {
public:
    void Usage() override { ++usages; }
    bool ProcessFile(Vok::ToolCommand &, Vok::FileEntry &entry) override {
        seen.push_back(entry.sourceFolder + "|" + entry.record.name + "|" + entry.destFolder);
        return failOn.empty() || std::string(entry.record.name) != failOn;
    }
    int usages = 0;
    std::vector<std::string> seen;
    std::string failOn;
};

class Folder {
public:
    Folder() {
        std::string templ = (fs::temp_directory_path() / "tooltestXXXXXX").string();
        path = mkdtemp(templ.data());
    }
    ~Folder() { fs::remove_all(path); }
    // Parent folders are created first so that names such as "foo/a.tmp" can be written directly.
    // Binary mode keeps the bytes exactly as given, which the UTF-16 argument-file test depends
    // on.
    void Write(const std::string &name, const std::string &text) {
        fs::create_directories(fs::path(path + "/" + name).parent_path());
        std::ofstream(path + "/" + name, std::ios::binary) << text;
    }
    std::string path;
};

TEST(ToolTokenize, Table) {
    const struct {
        const char *text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a arc \"My Folder/*.txt\"", {"a", "arc", "My Folder/*.txt"}},
        {"  one\r\ntwo  ", {"one", "two"}},
        {"x \"\" y", {"x", "y"}},               // an empty quoted token adds nothing
        {"x \"open y", {"x"}},                  // a quote without its partner ends the scan
        {"ab\"cd\"ef", {"ab", "cd", "ef"}},     // a quote ends a plain token
        {"", {}},
    };
    for (const auto &c : cases) {
        // Seeding the vector with "stale" checks that Tokenize replaces the vector's contents
        // instead of appending to them. It also checks that the return value equals the number of
        // tokens it produced.
        std::vector<std::string> out{"stale"};
        EXPECT_EQ(Vok::Tool::Tokenize(out, c.text, "\r\n ", '"'), int(c.tokens.size())) << c.text;
        EXPECT_EQ(out, c.tokens) << c.text;
    }
}

// With these flags the first token becomes commandWord, the second becomes archiveName, and the
// rest become path patterns. When no pattern is given, "*" is used, as the "e arc" case shows.
TEST(ToolParse, CommandWordArchiveAndPatterns) {
    TestTool tool;
    tool.SetFlags(Vok::Tool::kExpectsCommandWord | Vok::Tool::kExpectsArchiveName | Vok::Tool::kSearchesArchive);
    Vok::ToolCommand &command = tool.GetCommand();
    EXPECT_TRUE(tool.Parse(command, "a arc \"My Folder/*.txt\""));
    EXPECT_EQ(command.commandWord, "a");
    EXPECT_EQ(command.archiveName, "arc");
    EXPECT_EQ(command.pathPatterns, std::vector<std::string>{"My Folder/*.txt"});
    EXPECT_FALSE(command.searchesArchive); // "a" adds from the disk

    TestTool other;
    other.SetFlags(Vok::Tool::kExpectsCommandWord | Vok::Tool::kExpectsArchiveName | Vok::Tool::kSearchesArchive);
    EXPECT_TRUE(other.Parse(other.GetCommand(), "e arc"));
    EXPECT_EQ(other.GetCommand().pathPatterns, std::vector<std::string>{"*"});
    EXPECT_TRUE(other.GetCommand().searchesArchive);
}

TEST(ToolParse, SwitchesOptionsAndExclusions) {
    TestTool tool;
    Vok::ToolCommand &command = tool.GetCommand();
    // A switch letter carries its value directly after it. A lone "-" becomes neither a switch nor
    // a pattern. An -s option splits on "=", and one with three parts is dropped. An -x exclusion
    // containing "/" or a backslash is a path exclusion; otherwise it is a name exclusion.
    EXPECT_TRUE(tool.Parse(command, "-r -pout -pnew - -sname -skey=value -sa=b=c -xfoo/*.tmp -x*.bak -x\\x\\*.o f.txt"));
    EXPECT_TRUE(command.HasSwitch('r'));
    EXPECT_EQ(command.GetSwitch('r'), "");
    EXPECT_EQ(command.GetSwitch('p'), "new"); // a later switch replaces the value
    EXPECT_FALSE(command.HasSwitch('q'));
    EXPECT_EQ(command.GetSwitch('q'), "");
    EXPECT_TRUE(command.HasOption("name"));
    EXPECT_EQ(command.GetOption("name"), "");
    EXPECT_EQ(command.GetOption("key"), "value");
    EXPECT_FALSE(command.HasOption("a")); // three parts are ignored
    EXPECT_EQ(command.pathExclusions, (std::vector<std::string>{"foo/*.tmp", "\\x\\*.o"}));
    EXPECT_EQ(command.nameExclusions, std::vector<std::string>{"*.bak"});
    EXPECT_EQ(command.pathPatterns, std::vector<std::string>{"f.txt"});
}

// All four expectations fit rounding the sum of the first two arguments up past the next multiple
// of 128. For example, 127+2=129 gives 256, 0+1=1 gives 128, and 128+128=256 gives 384. So even an
// exact multiple gains one more step of 128.
TEST(ToolArray, GrowsInStepsOf128) {
    EXPECT_EQ(Vok::ToolArrayCapacity(127, 2, 128), 256u);
    EXPECT_EQ(Vok::ToolArrayCapacity(0, 1, 0), 128u);
    EXPECT_EQ(Vok::ToolArrayCapacity(10, 1, 128), 128u);
    EXPECT_EQ(Vok::ToolArrayCapacity(128, 128, 128), 384u);
}

// A set of full paths makes the comparison independent of the order in which expansion found the
// files.
std::set<std::string> Names(const Vok::ToolCommand &command) {
    std::set<std::string> names;
    for (const auto &entry : command.fileEntries) names.insert(entry->sourceFolder + "/" + entry->record.name);
    return names;
}

TEST(ToolExpand, RecursionExclusionsAndLinks) {
    Folder dir;
    dir.Write("a.txt", "1");
    dir.Write("b.tmp", "2");
    dir.Write("foo/a.tmp", "3");
    dir.Write("foo/c.txt", "4");
    dir.Write("real/d.txt", "5");
    fs::create_directory_symlink(dir.path + "/real", dir.path + "/link");
    const std::string d = dir.path;
    const struct {
        std::string text;
        std::set<std::string> files;
    } cases[] = {
        {d + "/*", {d + "/a.txt", d + "/b.tmp"}},
        {"-r " + d + "/*", {d + "/a.txt", d + "/b.tmp", d + "/foo/a.tmp", d + "/foo/c.txt", d + "/real/d.txt"}},
        {"-r -xfoo/*.tmp " + d + "/*", {d + "/a.txt", d + "/b.tmp", d + "/foo/c.txt", d + "/real/d.txt"}},
        {"-r -x*.tmp " + d + "/*", {d + "/a.txt", d + "/foo/c.txt", d + "/real/d.txt"}},
        {"-r " + d + "/*.txt", {d + "/a.txt", d + "/foo/c.txt", d + "/real/d.txt"}},
    };
    for (const auto &c : cases) {
        TestTool tool;
        Vok::ToolCommand &command = tool.GetCommand();
        tool.Parse(command, c.text.c_str());
        // Switches are read before expansion, because -r and the -x exclusions shape what
        // ExpandPaths collects.
        tool.ReadSwitches(command);
        tool.ExpandPaths(command);
        EXPECT_EQ(Names(command), c.files) << c.text;
    }
}

// Trace for B/foo/y.txt: its destination is B with no switches, B/foo with -k, B/pre with -ppre,
// and B/pre/foo with both. So -k keeps the subfolder below the pattern's folder, and -p inserts
// the prefix before that subfolder.
TEST(ToolExpand, KeepFoldersAndPrefix) {
    Folder dir;
    dir.Write("B/x.txt", "1");
    dir.Write("B/foo/y.txt", "2");
    const std::string b = dir.path + "/B";
    const struct {
        const char *switches;
        std::set<std::string> seen;
    } cases[] = {
        {"-r", {b + "|x.txt|" + b, b + "/foo|y.txt|" + b}},
        {"-r -k", {b + "|x.txt|" + b, b + "/foo|y.txt|" + b + "/foo"}},
        {"-r -ppre", {b + "|x.txt|" + b + "/pre", b + "/foo|y.txt|" + b + "/pre"}},
        {"-r -k -ppre", {b + "|x.txt|" + b + "/pre", b + "/foo|y.txt|" + b + "/pre/foo"}},
    };
    for (const auto &c : cases) {
        TestTool tool;
        Vok::ToolCommand &command = tool.GetCommand();
        const std::string text = std::string(c.switches) + " " + b + "/*";
        testing::internal::CaptureStdout();
        EXPECT_TRUE(tool.ProcessCommandLine(command, text.c_str())) << text;
        // A fully successful run prints only the summary line with the file count.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nProcessed 2 files.\n");
        EXPECT_EQ(std::set<std::string>(tool.seen.begin(), tool.seen.end()), c.seen) << text;
    }
}

// A pattern without a folder yields "./" as both the source and the destination folder. The
// working folder is restored before the assertion, so a failing check does not leave the process
// elsewhere.
TEST(ToolExpand, RootFolderIsDotSlash) {
    Folder dir;
    dir.Write("only.txt", "1");
    Vok::File::Path cwd;
    ASSERT_TRUE(Vok::File::GetCwd(cwd));
    ASSERT_TRUE(Vok::File::Cd(dir.path.c_str()));
    TestTool tool;
    testing::internal::CaptureStdout();
    tool.ProcessCommandLine(tool.GetCommand(), "*.txt");
    testing::internal::GetCapturedStdout();
    Vok::File::Cd(cwd.Text());
    EXPECT_EQ(tool.seen, std::vector<std::string>{"./|only.txt|./"});
}

// The failure on a.txt does not stop b.txt from being processed. The run still returns false and
// prints the command text in quotes after the summary.
TEST(ToolRun, EveryFileIsProcessedAfterAFailure) {
    Folder dir;
    dir.Write("a.txt", "1");
    dir.Write("b.txt", "2");
    TestTool tool;
    tool.failOn = "a.txt";
    const std::string text = dir.path + "/*.txt";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tool.ProcessCommandLine(tool.GetCommand(), text.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nProcessed 2 files.\nTool::ProcessCommandLine(): Command execution failed:\n\"" + text + "\"\n\n");
    EXPECT_EQ(tool.seen.size(), 2u);
}

// Each run with no matches prints its own warning, yet Usage is called only once across the two
// runs. A null command text calls Usage again.
TEST(ToolRun, NoInputFilesWarnsAndShowsUsageOnce) {
    Folder dir;
    TestTool tool;
    const std::string text = dir.path + "/*.none";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tool.ProcessCommandLine(tool.GetCommand(), text.c_str()));
    EXPECT_FALSE(tool.ProcessCommandLine(tool.GetCommand(), text.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "- Warning, no input files found: command '" + text + "'\n" +
                                                         "- Warning, no input files found: command '" + text + "'\n");
    EXPECT_EQ(tool.usages, 1);
    EXPECT_FALSE(tool.ProcessCommandLine(tool.GetCommand(), nullptr));
    EXPECT_EQ(tool.usages, 2); // no text: always the usage
}

// Each non-blank line of an argument file is run as its own command line, so there are two
// separate summaries. The CRLF and the blank line are skipped, and the 1500 leading spaces are not
// part of the file name. A missing argument file only warns and still returns true. A file that
// names itself is stopped with the nesting warning and a false result.
TEST(ToolArgumentFiles, LinesMissingFilesAndNesting) {
    Folder dir;
    dir.Write("a.txt", "1");
    dir.Write("b.txt", "2");
    const std::string d = dir.path;
    // Two command lines (CRLF, a blank line, a long line read whole).
    const std::string longName = std::string(1500, ' ') + d + "/b.txt";
    dir.Write("args.txt", d + "/a.txt\r\n\r\n" + longName + "\n");
    dir.Write("self.txt", "@" + d + "/self.txt\n");

    TestTool tool;
    const std::string text = "@" + d + "/args.txt";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(tool.ProcessCommandLine(tool.GetCommand(), text.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nProcessed 1 files.\n\nProcessed 1 files.\n");
    EXPECT_EQ(tool.seen, (std::vector<std::string>{d + "|a.txt|" + d, d + "|b.txt|" + d}));
    EXPECT_EQ(tool.usages, 0); // only argument files: their result, no usage

    TestTool missing;
    const std::string none = "@" + d + "/none.txt";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(missing.ProcessCommandLine(missing.GetCommand(), none.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "- Warning, can't open argument file [" + d + "/none.txt]\n");

    TestTool nested;
    const std::string self = "@" + d + "/self.txt";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(nested.ProcessCommandLine(nested.GetCommand(), self.c_str()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "- Warning, argument files nest too deep [" + d + "/self.txt]\n");
}

TEST(ToolArgumentFiles, Utf16WithByteOrderMark) {
    Folder dir;
    dir.Write("a.txt", "1");
    const std::string line = dir.path + "/a.txt\r\n";
    // The bytes FF FE followed by each ASCII character and a zero byte form little-endian UTF-16.
    // The expected result is the same path as the plain-text case.
    std::string utf16 = "\xFF\xFE";
    for (char c : line) {
        utf16 += c;
        utf16 += '\0';
    }
    dir.Write("wide.txt", utf16);
    TestTool tool;
    const std::string text = "@" + dir.path + "/wide.txt";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(tool.ProcessCommandLine(tool.GetCommand(), text.c_str()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tool.seen, std::vector<std::string>{dir.path + "|a.txt|" + dir.path});
}

} // namespace

namespace {

TEST(ToolInit, SetsUpTheEngineAndRunsTheCommandText) {
    Folder dir;
    Vok::File::Path cwd;
    ASSERT_TRUE(Vok::File::GetCwd(cwd));
    // The working folder is changed before the file is written and before Init, so the relative
    // "*.txt" and any log file would resolve inside the temporary folder.
    ASSERT_TRUE(Vok::File::Cd(dir.path.c_str()));
    dir.Write("in.txt", "1");
    {
        TestTool tool;
        tool.SetFlags(0);
        // Init takes the command text, a name, and extra options. Run then processes that text.
        // After an empty -LogFile= option, the test expects no VokLog.txt to appear in the working
        // folder.
        ASSERT_TRUE(tool.Init("*.txt", "BexlinToolTest", "-LogFile="));
        testing::internal::CaptureStdout();
        EXPECT_TRUE(tool.Run());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nProcessed 1 files.\n");
        EXPECT_EQ(tool.seen, std::vector<std::string>{"./|in.txt|./"});
        tool.Shutdown();
        // Calling Shutdown a second time is expected to do nothing more.
        tool.Shutdown(); // a second shut-down changes nothing
    }
    Vok::File::Cd(cwd.Text());
    EXPECT_FALSE(fs::exists(dir.path + "/VokLog.txt"));
}

} // namespace
