// Batch files: how a line becomes an argument vector, and the loop that runs
// each line as a command.
#include "common/temp_folder.h"
#include "kelvaro/Entry.h"
#include "kelvaro/InputFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

TEST(SplitBatchLine, ArgumentsFollowTheBatchRules) {
    struct Case {
        const char *line;
        Args args;
    };
    const Case cases[] = {
        {"echo a b", {"echo", "a", "b"}},
        {"\"echo\" \"a\" \"b\"", {"echo", "a", "b"}},
        {"status \"<kuid:5:100>\"", {"status", "<kuid:5:100>"}},
        {"status <kuid:5:100>", {"status", "<kuid:5:100>"}},
        {" echo a", {"echo", "a"}},                 // a leading blank is the separator itself
        {"echo  b", {"echo", "", "b"}},             // two blanks: an empty argument
        {"echo   b", {"echo", "", "", "b"}},
        {"echo \"a b\" c", {"echo", "a b", "c"}},   // a quoted blank belongs to the argument
        {"echo \"\"", {"echo", ""}},
        {"echo ab\"cd\"", {"echo", "cd"}},          // an opening quote drops what came before it
        {"echo \"open", {"echo"}},                  // a quote left open drops the rest
        {"echo \"cd\"ef g", {"echo", "cd", "g"}},   // text right after a closing quote is dropped
        {"", {""}},                                 // an empty line: one empty argument
        {"\n", {"\n"}},
        {"\r", {"\r"}},
        {"echo \" x\"", {"echo", " x"}},
    };
    for (const Case &c : cases) EXPECT_EQ(SplitBatchLine(c.line), c.args) << '[' << c.line << ']';
}

struct BatchRun {
    bool opened;
    uint8_t status;
    std::string out;
};

BatchRun RunBatch(const std::string &path) {
    EngineObjects engine;
    char argv0[] = "kelvaro";
    BatchRun run{};
    testing::internal::CaptureStdout();
    run.opened = RunBatchFile(path.c_str(), engine, argv0, run.status);
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

const char kOk[] = "OK (0 Errors, 0 Warnings)\n\n";

TEST(RunBatchFile, EachLineIsOneCommandWithItsOwnLog) {
    testutil::TempFolder tmp;
    struct Case {
        const char *name;
        std::string bytes;
        std::string out;
        uint8_t status;
    };
    const std::string longLine = "echo " + std::string(506, 'x'); // 511 characters
    const std::string fullLine = "echo " + std::string(505, 'x'); // 510 characters: still one line
    const Case cases[] = {
        {"two commands", "version\r\necho \"a\" \"b\"\r\n",
         std::string("Build 38807\n") + kOk + "a b \n" + kOk, 0},
        {"quotes or not", "\"echo\" \"x\" \"y\"\necho x y\n", std::string("x y \n") + kOk + "x y \n" + kOk, 0},
        {"empty lines skipped", "\r\n\nversion\n\r\n", std::string("Build 38807\n") + kOk, 0},
        {"last line without line end", "echo z", std::string("z \n") + kOk, 0},
        {"empty file", "",
         "- <NULL> : Invalid argument, please check the help for the list of valid argument\n\n"
         "OK (1 Errors, 0 Warnings)\n\n",
         255},
        {"failure keeps going", "nothing\nversion\n",
         std::string("- <NULL> : Invalid argument, please check the help for the list of valid argument\n\n"
                     "OK (1 Errors, 0 Warnings)\n\n") +
             "Build 38807\n" + kOk,
         255},
        {"a quoted argument starting with a blank skips the line", "echo \" a\"\nversion\n",
         std::string("Build 38807\n") + kOk, 0},
        {"510 characters run", fullLine + "\r\n", std::string(505, 'x') + " \n" + kOk, 0},
        {"a lone CR ends a line", "version\recho a\r\recho b",
         std::string("Build 38807\n") + kOk + "a \n" + kOk + "b \n" + kOk, 0},
        {"CR, LF and CR LF mixed", "echo a\recho b\r\necho c\n\r\necho d\r",
         std::string("a \n") + kOk + "b \n" + kOk + "c \n" + kOk + "d \n" + kOk, 0},
        {"over-long line fails whole", longLine + "\r\nversion\r\n",
         std::string("- <NULL> : Line 1 of the batch file is longer than 510 characters.\n"
                     "OK (1 Errors, 0 Warnings)\n\n") +
             "Build 38807\n" + kOk,
         255},
    };
    for (const Case &c : cases) {
        const std::string path = tmp.File("batch.txt");
        WriteFile(path, c.bytes);
        const BatchRun run = RunBatch(path);
        EXPECT_TRUE(run.opened) << c.name;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
    }
    EXPECT_FALSE(RunBatch(tmp.File("missing.txt")).opened);
    EXPECT_EQ(InspectInputFile(tmp.File("missing.txt").c_str()), InputFileKind::Missing);
}

// A FIFO (no writer ever comes) or a folder named as the batch file is
// refused at once, never waited on; the caller can tell it from a missing
// file.
TEST(RunBatchFile, NonRegularFilesAreRefusedWithoutWaiting) {
    testutil::TempFolder tmp;
    const std::string fifo = tmp.File("fifo.txt");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(tmp.File("folder.txt").c_str(), 0700), 0);
    for (const std::string &path : {fifo, tmp.File("folder.txt")}) {
        const BatchRun run = RunBatch(path);
        EXPECT_FALSE(run.opened) << path;
        EXPECT_EQ(run.out, "") << path;
        EXPECT_EQ(InspectInputFile(path.c_str()), InputFileKind::NotRegular) << path;
    }
    EXPECT_EQ(NotRegularFileText("/x/y.txt"), "/x/y.txt is not a regular file.");
    WriteFile(tmp.File("plain.txt"), "version\n");
    uint64_t size = 0;
    EXPECT_EQ(InspectInputFile(tmp.File("plain.txt").c_str(), &size), InputFileKind::Regular);
    EXPECT_EQ(size, 8u);
}

// encrypt says what is wrong with its input: a source over the size a
// script file takes (a sparse file, nothing is really written), a FIFO.
TEST(RunBatchFile, EncryptNamesWhatIsWrongWithItsInput) {
    testutil::TempFolder tmp;
    const std::string big = tmp.File("big.gs");
    {
        std::ofstream(big, std::ios::binary) << "x";
    }
    ASSERT_EQ(::truncate(big.c_str(), off_t(0x4000000) + 1), 0);
    const std::string fifo = tmp.File("fifo.gs");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    WriteFile(tmp.File("batch.txt"), "encrypt \"" + big + "\"\nencrypt \"" + fifo + "\"\n");
    const BatchRun run = RunBatch(tmp.File("batch.txt"));
    EXPECT_EQ(run.out, "- <NULL> : " + big + " is larger than 67108864 bytes, the most a script file may hold.\n"
                       "OK (1 Errors, 0 Warnings)\n\n"
                       "- <NULL> : " + fifo + " is not a regular file.\nOK (1 Errors, 0 Warnings)\n\n");
    EXPECT_EQ(run.status, 255);
    EXPECT_FALSE(std::filesystem::exists(tmp.File("big.gse")));
    EXPECT_FALSE(std::filesystem::exists(tmp.File("fifo.gse")));
}

} // namespace
