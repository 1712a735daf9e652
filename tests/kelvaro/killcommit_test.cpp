// Batches of commits killed at random: every commit whose success line was
// printed is in the database afterwards (kelvaro saves before it prints).
// Runs the real kelvaro in a temporary install tree.
#include "common/kelvaro_tree.h"
#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char **environ;
namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts kelvaro with stdout to a file; returns the process id.
pid_t Start(const std::string &program, const std::vector<std::string> &args, const std::string &out) {
    std::vector<char *> argv;
    std::vector<std::string> storage{program};
    storage.insert(storage.end(), args.begin(), args.end());
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An install tree under tmp/root; gives the path of its kelvaro.
std::string LayOutTree(const testutil::TempFolder &tmp) { return testutil::LayOutKelvaro(tmp.Path() + "/root/bin"); }

// A batch file of `lines` lines, each making, committing and saving one
// consist (<kuid:-2:1001> first); gives its path.
std::string CommitBatch(const testutil::TempFolder &tmp, int lines) {
    std::string batch;
    for (int train = 0; train < lines; ++train) {
        const std::string file = tmp.Path() + "/t" + std::to_string(train) + ".txt";
        std::ofstream(file) << "train-0\n{\n  name \"Train " << train << "\"\n  list\n  {\n  }\n}\n";
        batch += "importconsists " + file + "\n";
    }
    std::ofstream(tmp.Path() + "/batch.txt") << batch;
    return tmp.Path() + "/batch.txt";
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

} // namespace

TEST(KilledCommits, EveryPrintedCommitIsSaved) {
    testutil::TempFolder tmp;
    const std::string kelvaro = LayOutTree(tmp);
    CommitBatch(tmp, 60);

    std::mt19937 rng(11);
    std::set<std::string> printed;
    for (int round = 0; round < 3; ++round) {
        const std::string out = tmp.Path() + "/out" + std::to_string(round) + ".txt";
        const pid_t pid = Start(kelvaro, {"@" + tmp.Path() + "/batch.txt"}, out);
        ASSERT_GT(pid, 0);
        // Killed at a random moment after its first commit was printed.
        for (int waited = 0; waited < 30000 && ReadFile(out).find(" : Committed ") == std::string::npos; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
        ::kill(pid, SIGKILL);
        Wait(pid);
        const std::string text = ReadFile(out);
        // "+ <kuid:-2:N> : Committed the asset <kuid:-2:N>."
        for (size_t at = text.find("+ <kuid:"); at != std::string::npos; at = text.find("+ <kuid:", at + 1)) {
            const size_t end = text.find('>', at);
            if (end == std::string::npos) break;
            if (text.compare(end + 1, 13, " : Committed ") == 0) printed.insert(text.substr(at + 2, end - at - 1));
        }
    }
    std::printf("%zu commits printed before the kills\n", printed.size());
    ASSERT_FALSE(printed.empty()) << "no commit finished before a kill; nothing was shown";
    // One batch of status lines: it exits 0 only when every KUID is known.
    std::string check;
    for (const std::string &kuid : printed) check += "status " + kuid + "\n";
    std::ofstream(tmp.Path() + "/check.txt") << check;
    const std::string out = tmp.Path() + "/status.txt";
    const pid_t pid = Start(kelvaro, {"@" + tmp.Path() + "/check.txt"}, out);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Wait(pid), 0) << ReadFile(out);
}

// A second kelvaro asking for a status while a batch commits: it waits for
// the batch's next save (the batch hands the database over after saving),
// reads the saved file and shows the committed asset; the batch then takes
// the database back and finishes every commit.
TEST(KilledCommits, StatusDuringACommittingBatchShowsTheSavedState) {
    testutil::TempFolder tmp;
    const std::string kelvaro = LayOutTree(tmp);
    constexpr int kLines = 40;
    const std::string batch = CommitBatch(tmp, kLines);
    const std::string batchOut = tmp.Path() + "/batch-out.txt";
    const pid_t pid = Start(kelvaro, {"@" + batch}, batchOut);
    ASSERT_GT(pid, 0);
    for (int waited = 0; waited < 30000 && ReadFile(batchOut).find(" : Committed ") == std::string::npos; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const std::string statusOut = tmp.Path() + "/status-out.txt";
    const pid_t status = Start(kelvaro, {"status", "<kuid:-2:1001>"}, statusOut);
    ASSERT_GT(status, 0);
    EXPECT_EQ(Wait(status), 0);
    const size_t committedWhenShown = Count(ReadFile(batchOut), " : Committed ");
    EXPECT_EQ(ReadFile(statusOut), "+ <kuid:-2:1001> : eIadLme : misc : unknown\nOK (0 Errors, 0 Warnings)\n");

    EXPECT_EQ(Wait(pid), 0);
    const std::string text = ReadFile(batchOut);
    EXPECT_EQ(Count(text, " : Committed "), size_t(kLines)) << text;
    // The status did not wait for the whole batch.
    std::printf("status shown after %zu of %d commits\n", committedWhenShown, kLines);
    EXPECT_LT(committedWhenShown, size_t(kLines));
}
