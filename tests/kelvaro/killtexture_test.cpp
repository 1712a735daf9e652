// A texture conversion killed while its descriptions carry their conversion
// names: SIGTERM gives every name back before the program ends; after
// SIGKILL the next run restores the names the dead run left and converts
// every description. And killed at each file-changing system call in turn
// (strace's fault injection): nothing is lost, an old output is there or
// the new one (never neither), nothing is left that the next run does not
// finish (a finished output not yet in place only under a claim's name), and
// no other file changes. Runs the real
// kelvaro in a temporary install tree.
#include "common/kelvaro_tree.h"
#include "common/kill_sweep.h"
#include "common/temp_folder.h"
#include "vokbase/platform/FileReplace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;
namespace fs = std::filesystem;

namespace {

constexpr int kDescriptions = 16;

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts kelvaro with its output in the file out (errors discarded) and
// SIGINT and SIGTERM at their default: the signals the test sends must reach
// the program's own handling, whatever the test runner ignores.
pid_t Start(const std::string &program, const std::vector<std::string> &args, const std::string &out) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv(words.size() + 1, nullptr);
    std::transform(words.begin(), words.end(), argv.begin(), [](std::string &w) { return w.data(); });
    const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0) return -1;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, output, 1);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &files, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    ::close(output);
    return pid;
}

int WaitStatus(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A 128 x 128 true-colour TGA with varied pixels (so compression takes a
// while), and its description.
void WriteTexture(const std::string &folder, int n) {
    std::string tga(18, '\0');
    tga[2] = 2;
    tga[12] = char(128); // width 128
    tga[14] = char(128); // height 128
    tga[16] = 32;
    tga[17] = 0x28;
    uint32_t state = 12345u + uint32_t(n);
    for (int i = 0; i < 128 * 128 * 4; ++i) {
        state = state * 1103515245u + 12345u;
        tga.push_back(char(state >> 24));
    }
    const std::string name = "t" + std::to_string(n);
    std::ofstream(folder + "/" + name + ".tga", std::ios::binary) << tga;
    std::ofstream(folder + "/" + name + ".texture.txt", std::ios::binary) << "Primary=" << name << ".tga\nHint=dxt1\n";
}

int CountEnding(const std::string &folder, const std::string &ending) {
    int n = 0;
    for (const auto &e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) ++n;
    }
    return n;
}

// Waits until a description carries its conversion name; false after 60 s.
bool WaitForConversionName(const std::string &folder) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (CountEnding(folder, ".convert-tex.txt") > 0) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

TEST(KilledTextureConversion, NoDescriptionIsLost) {
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        testutil::TempFolder tmp;
        const std::string kelvaro = testutil::LayOutKelvaro(tmp.Path() + "/root/bin");
        const std::string tex = tmp.Path() + "/root/tex";
        fs::create_directories(tex);
        for (int n = 0; n < kDescriptions; ++n) WriteTexture(tex, n);

        const std::string out = tmp.Path() + "/out.txt";
        const pid_t pid = Start(kelvaro, {"compresstexture", tex}, out);
        ASSERT_GT(pid, 0);
        const bool caught = WaitForConversionName(tex);
        ::kill(pid, signal);
        const int status = WaitStatus(pid);
        ASSERT_TRUE(caught) << "no description was ever renamed";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the signal: " << ReadFile(out);
        EXPECT_EQ(WTERMSIG(status), signal);
        const int left = CountEnding(tex, ".convert-tex.txt");
        if (signal == SIGTERM) {
            EXPECT_EQ(left, 0);
            EXPECT_EQ(CountEnding(tex, ".texture.txt"), kDescriptions);
        } else {
            EXPECT_EQ(CountEnding(tex, ".texture.txt") + left, kDescriptions);
        }

        // The next run restores what is left and converts everything.
        const pid_t again = Start(kelvaro, {"compresstexture", tex}, out);
        ASSERT_GT(again, 0);
        const int next = WaitStatus(again);
        const std::string printed = ReadFile(out);
        ASSERT_TRUE(WIFEXITED(next)) << printed;
        EXPECT_EQ(WEXITSTATUS(next), 0) << printed;
        EXPECT_EQ(CountEnding(tex, ".convert-tex.txt"), 0);
        EXPECT_EQ(CountEnding(tex, ".texture.partial"), 0);
        EXPECT_EQ(CountEnding(tex, ".texture.txt"), kDescriptions);
        EXPECT_EQ(CountEnding(tex, ".texture"), kDescriptions);
        for (int n = 0; n < kDescriptions; ++n) {
            const std::string name = "t" + std::to_string(n);
            EXPECT_EQ(ReadFile(tex + "/" + name + ".texture.txt"), "Primary=" + name + ".tga\nHint=dxt1\n");
        }
        int restored = 0;
        for (size_t at = printed.find("Restored '"); at != std::string::npos; at = printed.find("Restored '", at + 1))
            ++restored;
        EXPECT_EQ(restored, left) << printed;
    }
}

// ---------------------------------------------------------------------------
// Killed at each file-changing step

const char *const kStrace = "/usr/bin/strace";
const char *const kSteps = "rename,renameat,renameat2,mkdir,mkdirat,rmdir,unlink,unlinkat,link,linkat,fsync,pwrite64";

// Exit status, or 128 + the signal; the output in out.
int RunToEnd(const std::vector<std::string> &words, const std::string &out) {
    const pid_t pid = Start(words[0], std::vector<std::string>(words.begin() + 1, words.end()), out);
    if (pid <= 0) return -1;
    const int status = WaitStatus(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every file below the folder with its bytes, by path relative to it.
std::map<std::string, std::string> Files(const std::string &folder) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = ReadFile(it->path().string());
    return files;
}

// The files the claims in the root name, as places below the root (a
// replacement's finished file before it is moved over the old one); every
// claim counts, whole or not.
std::set<std::string> ClaimedFiles(const std::string &root) {
    std::set<std::string> files;
    for (const auto &entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= 6 || name.compare(name.size() - 6, 6, ".claim") != 0) continue;
        std::string path;
        unsigned long long device = 0, inode = 0;
        Vok::Platform::FolderIdentity home;
        files.insert(Vok::Platform::ParseReplaceClaim(ReadFile(entry.path().string()), path, device, inode, home)
                         ? path
                         : "(a claim cut short) " + name);
    }
    return files;
}

// The steps a run is killed at: each one for a full sweep
// (MORVEX_KILL_SWEEP=full), otherwise a spread sample that still reaches the
// end of the run.
bool NextStep(int &step) {
    if (killsweep::Full()) {
        ++step;
    } else {
        step = step < 4 ? step + 1 : step + step / 2;
    }
    return step < 2000;
}

TEST(KilledTextureConversion, EachFileChangeLeavesOldOrNew) {
    if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << "no strace";
    testutil::TempFolder tmp;
    if (RunToEnd({kStrace, "-f", "-o", "/dev/null", "/bin/true"}, tmp.Path() + "/probe.txt") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    // Three descriptions in a folder and one in a sub-folder; one has an old
    // output. A folder beside it is never touched.
    const std::string pristine = tmp.Path() + "/pristine";
    fs::create_directories(pristine + "/tex/sub");
    fs::create_directories(pristine + "/other");
    for (int n = 0; n < 3; ++n) WriteTexture(pristine + "/tex", n);
    WriteTexture(pristine + "/tex/sub", 3);
    std::ofstream(pristine + "/tex/t0.texture", std::ios::binary) << "old";
    WriteTexture(pristine + "/other", 4);
    const std::map<std::string, std::string> before = Files(pristine);

    int steps = 0;
    bool finished = false;
    for (int step = 1; !finished;) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        const std::string root = tmp.Path() + "/run";
        fs::remove_all(root);
        fs::copy(pristine, root, fs::copy_options::recursive);
        const std::string kelvaro = testutil::LayOutKelvaro(root + "/bin");
        const std::string out = tmp.Path() + "/out.txt";
        const int killed = RunToEnd({kStrace, "-f", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + kSteps,
                                     "-e", std::string("inject=") + kSteps + ":signal=KILL:when=" + std::to_string(step),
                                     kelvaro, "compresstexture", root + "/tex"},
                                    out);
        finished = killed != 128 + SIGKILL;
        ++steps;
        if (finished) {
            EXPECT_EQ(killed, 0) << ReadFile(out);
        }

        // Right after the kill: every description is there under its name
        // or its conversion name, and nothing else of the tree changed
        // (an old output may be gone, or replaced by the new one).
        std::map<std::string, std::string> after = Files(root);
        for (auto it = after.begin(); it != after.end();) {
            if (it->first.rfind("tex/", 0) != 0 && it->first.rfind("other/", 0) != 0) {
                it = after.erase(it); // the program, its database and logs
            } else {
                ++it;
            }
        }
        for (const auto &[path, bytes] : before) {
            if (path.size() > 12 && path.compare(path.size() - 12, 12, ".texture.txt") == 0) {
                const std::string renamed = path.substr(0, path.size() - 12) + ".convert-tex.txt";
                const bool kept = after.count(path) && after[path] == bytes;
                const bool inFlight = after.count(renamed) && after[renamed] == bytes;
                EXPECT_TRUE(kept != inFlight) << path;
            } else if (path == "tex/t0.texture") {
                // The old output or the new one, never neither.
                ASSERT_TRUE(after.count(path)) << "the old output is gone and no new one took its place";
                EXPECT_TRUE(after[path] == bytes || after[path].compare(0, 4, "VIRF") == 0) << after[path];
            } else {
                EXPECT_EQ(after[path], bytes) << path;
            }
        }
        // A finished output not yet moved over the old one may stand beside
        // it, under the name a claim in the root gives it (the next start
        // removes it); nothing else is new.
        const std::set<std::string> claimed = ClaimedFiles(root);
        for (const auto &[path, bytes] : after) {
            const bool known = before.count(path) || path.find(".convert-tex.txt") != std::string::npos ||
                               (path.size() > 8 && path.compare(path.size() - 8, 8, ".texture") == 0 &&
                                bytes.compare(0, 4, "VIRF") == 0) ||
                               (claimed.count(path) && bytes.compare(0, 4, "VIRF") == 0);
            EXPECT_TRUE(known) << "left behind: " << path;
        }

        // The next run restores and converts everything.
        EXPECT_EQ(RunToEnd({kelvaro, "compresstexture", root + "/tex"}, out), 0) << ReadFile(out);
        std::map<std::string, std::string> done = Files(root);
        for (const auto &[path, bytes] : before) {
            if (path == "tex/t0.texture") continue;
            EXPECT_EQ(done[path], bytes) << path;
        }
        for (const std::string output : {"tex/t0.texture", "tex/t1.texture", "tex/t2.texture", "tex/sub/t3.texture"})
            EXPECT_EQ(done[output].compare(0, 4, "VIRF"), 0) << output;
        EXPECT_FALSE(fs::exists(root + "/other/t4.texture"));
        EXPECT_TRUE(ClaimedFiles(root).empty()) << "a claim outlived the next start";
        for (const auto &[path, bytes] : done) {
            if (path.rfind("tex/", 0) != 0 && path.rfind("other/", 0) != 0) continue;
            const bool known = before.count(path) || path == "tex/t1.texture" || path == "tex/t2.texture" ||
                               path == "tex/sub/t3.texture";
            EXPECT_TRUE(known) << "left behind: " << path;
        }
        if (!finished && !NextStep(step)) {
            ADD_FAILURE() << "the run never ended";
            break;
        }
    }
    EXPECT_GT(steps, 3);
}

} // namespace
