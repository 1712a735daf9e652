// The archive tool: command texts, the copy in 128 KB pieces, the progress
// line and its redraw interval, prefixes, listing and failed extractions.
#include "bexlin/VokArchive.h"

#include "vokbase/File.h"
#include "vokbase/FileSubArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFlags =
    Vok::Tool::kExpectsCommandWord | Vok::Tool::kExpectsArchiveName | Vok::Tool::kSearchesArchive;

// A fresh folder that is the working folder while the object lives.
class WorkFolder {
public:
    WorkFolder() {
        std::string templ = (fs::temp_directory_path() / "archivetestXXXXXX").string();
        path = mkdtemp(templ.data());
        Vok::File::GetCwd(old_);
        Vok::File::Cd(path.c_str());
    }
    ~WorkFolder() {
        Vok::File::Cd(old_.Text());
        fs::remove_all(path);
    }
    void Write(const std::string &name, const std::string &bytes) {
        fs::create_directories(fs::path(path + "/" + name).parent_path());
        std::ofstream(path + "/" + name, std::ios::binary) << bytes;
    }
    std::string Read(const std::string &name) const {
        std::ifstream in(path + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string path;

private:
    Vok::File::Path old_;
};

uint64_t g_now = 0;
uint64_t FakeClock() { return g_now; }

// Runs one command text on a fresh tool; returns what it printed.
std::string RunTool(const std::string &text, bool expectOk = true) {
    Vok::VokArchive tool;
    tool.SetFlags(kFlags);
    testing::internal::CaptureStdout();
    const bool ok = tool.ProcessCommandLine(tool.GetCommand(), text.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, expectOk) << text << "\n" << out;
    tool.Shutdown();
    return out;
}

class ArchiveTool : public testing::Test {
protected:
    void SetUp() override {
        g_now = 0;
        Vok::VokArchive::SetClock(&FakeClock);
        Vok::VokArchive::ResetUsageShown();
    }
    void TearDown() override { Vok::VokArchive::SetClock(nullptr); }
    WorkFolder dir;
};

TEST_F(ArchiveTool, CommandTexts) {
    const struct {
        const char *text;
        const char *word;
        const char *archive;
        std::vector<std::string> patterns;
        bool searchesArchive;
    } cases[] = {
        {"a MyArchive Data/*.txt", "a", "MyArchive.vka", {"Data/*.txt"}, false},
        {"e arc.vka", "e", "arc.vka", {"*"}, true},
        {"l dir.d/arc x.txt", "l", "dir.d/arc.vka", {"x.txt"}, true},
        // "b" takes files, no archive name.
        {"b blk.bin other.bin", "b", "", {"blk.bin", "other.bin"}, false},
    };
    for (const auto &c : cases) {
        Vok::VokArchive tool;
        tool.SetFlags(kFlags);
        Vok::ToolCommand &command = tool.GetCommand();
        EXPECT_TRUE(tool.Parse(command, c.text));
        EXPECT_EQ(command.commandWord, c.word) << c.text;
        EXPECT_EQ(command.archiveName, c.archive) << c.text;
        EXPECT_EQ(command.pathPatterns, c.patterns) << c.text;
        EXPECT_EQ(command.searchesArchive, c.searchesArchive) << c.text;
        EXPECT_FALSE(command.expectsArchiveName) << c.text;
    }
}

TEST_F(ArchiveTool, Switches) {
    const struct {
        const char *text;
        bool prefixSet;
        const char *prefix;
        bool compression;
        bool fullPaths;
    } cases[] = {
        {"-p e x.vka", true, "", false, false}, // a bare -p sets an empty prefix
        {"-pout/sub -c e x.vka", true, "out/sub", true, false},
        {"-P e x.vka", false, "", false, true},
        {"e x.vka", false, "", false, false},
    };
    for (const auto &c : cases) {
        Vok::VokArchive tool;
        tool.SetFlags(kFlags);
        Vok::ToolCommand &command = tool.GetCommand();
        tool.Parse(command, c.text);
        tool.ReadSwitches(command);
        EXPECT_EQ(tool.PrefixSet(), c.prefixSet) << c.text;
        EXPECT_EQ(tool.PathPrefix(), c.prefix) << c.text;
        EXPECT_EQ(tool.Compression(), c.compression) << c.text;
        EXPECT_EQ(tool.FullPaths(), c.fullPaths) << c.text;
    }
}

TEST_F(ArchiveTool, CopiesInPiecesOf128K) {
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
    dir.Write("big.bin", data);
    const std::string out = RunTool("-v a big.vka big.bin");
    // One "\rAdd:" per piece (131072, 131072, 37856 bytes), then the
    // progress of the member's commit: the first block, and 100 % (the
    // clock stands still, so nothing in between is redrawn).
    const std::string head = "Add:     0k      /  292k .. " + std::string("big.vka") + std::string(43, ' ') + " ";
    EXPECT_EQ(out, head + "\rAdd:   128k\rAdd:   256k\rAdd:   292k" + "\rAdd:    16k   0%     0kbs" +
                       "\rAdd:   292k   0%     0kbs" + "\n\nProcessed 1 files.\n");
    EXPECT_EQ(RunTool("e big.vka big.bin"), "  292k 100%/  292k .. ./big.bin\n\nProcessed 1 files.\n");
    EXPECT_EQ(dir.Read("big.bin"), data);
}

TEST_F(ArchiveTool, ProgressRedrawnEvery200MsUntilDone) {
    Vok::VokArchive tool;
    tool.SetFlags(kFlags);
    tool.BeginProgress(100 * 1024);
    testing::internal::CaptureStdout();
    const struct {
        uint64_t now;
        uint32_t in, out;
    } calls[] = {
        {0, 16384, 0},          // drawn: the first line
        {100, 32768, 0},        // 100 ms later: not drawn
        {199, 49152, 0},        // 199 ms: not drawn
        {200, 65536, 0},        // 200 ms: drawn
        {210, 102400, 0},       // 100 %: drawn at once
        {215, 102400, 20480},   // 100 % of a compressed member: stored size and ratio
    };
    for (const auto &c : calls) {
        g_now = c.now;
        EXPECT_TRUE(tool.ShowAddProgress(c.in, c.out));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\rAdd:    16k\rAdd:    64k\rAdd:   100k\rAdd:    20k  20%");

    // A compressed member below 100 % shows the share done.
    tool.BeginProgress(100 * 1024);
    testing::internal::CaptureStdout();
    tool.ShowAddProgress(51200, 10240);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\rAdd:    60k  50%");
    tool.Shutdown();
}

TEST_F(ArchiveTool, NamePrefixAndEmptyMembers) {
    dir.Write("hello.txt", "hello");
    dir.Write("empty.txt", "");
    RunTool("a arc hello.txt empty.txt");
    EXPECT_EQ(Vok::g_archiveProgressHook, nullptr); // set only while the tool adds
    // An empty member is listed as fully stored; the CRC of nothing is 0.
    EXPECT_EQ(RunTool("l arc.vka empty.txt"), "    0k/    0k 100% 00000000 .. ./empty.txt\n\nProcessed 1 files.\n");
    // -n: extraction below a folder named after the archive.
    EXPECT_EQ(RunTool("-n e arc.vka hello.txt"), "    0k 100%/    0k .. arc/hello.txt\n\nProcessed 1 files.\n");
    EXPECT_EQ(dir.Read("arc/hello.txt"), "hello");
    // -p: below the prefix once.
    EXPECT_EQ(RunTool("-pout e arc.vka hello.txt"), "    0k 100%/    0k .. out/hello.txt\n\nProcessed 1 files.\n");
    EXPECT_EQ(dir.Read("out/hello.txt"), "hello");
}

// A compressed member whose raw block claims more bytes than the member
// holds: the copy fails and the older file stays as it was, with no
// temporary file left.
TEST_F(ArchiveTool, FailedExtractionKeepsTheOlderFile) {
    auto put32 = [](std::string &s, uint32_t v) {
        for (int i = 0; i < 4; ++i) s += char(v >> (8 * i));
    };
    std::string data = "CFIL";
    put32(data, 257);
    put32(data, 100);
    data += "\x64\x80short"; // a raw block of 100 bytes, 5 of them there
    std::string arc = "ARCHINFO";
    put32(arc, 32);
    put32(arc, 0x41524330u);
    put32(arc, 258);
    put32(arc, 0);
    put32(arc, 0);
    arc.append(16, '\0');
    arc += "FIL ";
    put32(arc, uint32_t(288 + data.size()));
    std::string record = "x.txt";
    record.resize(260, '\0');
    put32(record, 100);                 // plain size
    put32(record, uint32_t(data.size())); // stored size
    record.append(16, '\0');
    put32(record, 0x80); // flags: compressed
    arc += record + data;
    dir.Write("cut.vka", arc);
    dir.Write("x.txt", "old");
    const std::string out = RunTool("e cut.vka x.txt", false);
    EXPECT_EQ(out, "    0k 100%/    0k .. ./x.txt" "Error, Cannot copy the whole file!\n"
                   "\nProcessed 1 files.\n"
                   "Tool::ProcessCommandLine(): Command execution failed:\n\"e cut.vka x.txt\"\n\n");
    EXPECT_EQ(dir.Read("x.txt"), "old");
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cut.vka", "x.txt"}));
}

TEST_F(ArchiveTool, UnknownCommandWordFails) {
    dir.Write("hello.txt", "hello");
    RunTool("a t hello.txt");
    EXPECT_EQ(RunTool("z t.vka *", false), "VokArchive::Execute(): No command specified.\n"
                                       "Tool::ProcessCommandLine(): Command execution failed:\n\"z t.vka *\"\n\n");
}

TEST_F(ArchiveTool, UsageOncePerProcess) {
    Vok::VokArchive tool;
    testing::internal::CaptureStdout();
    tool.Usage();
    tool.Usage();
    Vok::VokArchive other;
    other.Usage();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Vok::VokArchive::UsageText());
}

} // namespace
