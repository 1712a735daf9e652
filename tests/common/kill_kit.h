#pragma once
// Running the real kelvaro and killing it at a chosen file-changing system
// call (strace's fault injection), for the tests that check what a killed
// command leaves: the old state or the new one.
//
// A kill point is a system call of the set and its occurrence (strace
// counts each call per thread). The points of a command are read from one
// traced run that kills nothing. MORVEX_KILL_SWEEP=full tries every
// point (kill_sweep.h); otherwise a bounded sample is tried
// (KELVARO_KILL_POINTS of them when set): the first, the last and a spread
// between them, shifted by KELVARO_KILL_SEED (or the day) so that runs on
// different days try different points.
#include "common/kill_sweep.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace killkit {

inline const char *const kStrace = "/usr/bin/strace";
inline const char *const kSteps = "rename,renameat,renameat2,mkdir,mkdirat,rmdir,unlink,unlinkat,link,linkat,"
                                  "fsync,fdatasync,pwrite64,write,ftruncate,fchmod";

struct Outcome {
    int status = -1; // exit status, or 128 + signal
    std::string out;
};

inline std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs args with its output (both streams) on outFile, read back after.
inline Outcome Spawn(const std::vector<std::string> &args, const std::string &outFile, bool withErrors = false) {
    Outcome run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (withErrors)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = Read(outFile);
    return run;
}

// Whether strace is there and may trace here (not in every container).
inline bool CanTrace(const std::string &scratch) {
    if (::access(kStrace, X_OK) != 0) return false;
    return Spawn({kStrace, "-f", "-o", "/dev/null", "/bin/true"}, scratch).status == 0;
}

struct Point {
    std::string call;
    int occurrence = 0;
};

// The prefix that runs program under strace, killing it at point.
inline std::vector<std::string> KillPrefix(const Point &point) {
    return {kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + point.call,
            "-e", "inject=" + point.call + ":signal=KILL:when=" + std::to_string(point.occurrence)};
}

// The kill points of a run of args: every call of the set up to its
// largest count in any one thread.
inline std::vector<Point> PointsOf(const std::vector<std::string> &args, const std::string &scratch) {
    const std::string log = scratch + ".trace";
    std::vector<std::string> traced = {kStrace, "-f", "-qq", "-o", log, "-e", std::string("trace=") + kSteps};
    traced.insert(traced.end(), args.begin(), args.end());
    Spawn(traced, scratch);
    std::map<std::pair<std::string, std::string>, int> counts; // (thread, call) -> calls
    std::istringstream lines(Read(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("resumed>") != std::string::npos) continue; // the second half of one call
        std::istringstream words(line);
        std::string thread, rest;
        words >> thread;
        std::getline(words, rest);
        const size_t start = rest.find_first_not_of(' ');
        const size_t paren = rest.find('(');
        if (start == std::string::npos || paren == std::string::npos || paren <= start) continue;
        ++counts[{thread, rest.substr(start, paren - start)}];
    }
    std::map<std::string, int> most;
    for (const auto &[key, n] : counts) most[key.second] = std::max(most[key.second], n);
    std::vector<Point> points;
    for (const auto &[call, n] : most)
        for (int i = 1; i <= n; ++i) points.push_back({call, i});
    return points;
}

inline bool FullSweep() { return killsweep::Full(); }

// The points to try: all of them for a full sweep, else at most limit of
// them (the first, the last, and a spread between them, shifted by the
// seed).
inline std::vector<Point> Sample(const std::vector<Point> &points, size_t limit) {
    if (const char *wanted = std::getenv("KELVARO_KILL_POINTS")) limit = std::strtoul(wanted, nullptr, 10);
    if (FullSweep() || points.size() <= limit || limit < 2) return points;
    const char *seedText = std::getenv("KELVARO_KILL_SEED");
    const unsigned long seed = seedText ? std::strtoul(seedText, nullptr, 10) : static_cast<unsigned long>(std::time(nullptr) / 86400);
    std::vector<Point> chosen = {points.front()};
    const size_t inner = points.size() - 2, want = limit - 2;
    for (size_t i = 0; i < want; ++i) {
        const size_t at = 1 + (i * inner / want + seed) % inner;
        chosen.push_back(points[at]);
    }
    chosen.push_back(points.back());
    return chosen;
}

// A fresh copy of a pristine root at root (its program folder and lock left
// out: the caller lays the program out again, as /proc/self/exe must name
// the copy's own).
inline void CopyRoot(const std::string &pristine, const std::string &root) {
    namespace fs = std::filesystem;
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto &entry : fs::directory_iterator(pristine)) {
        const std::string leaf = entry.path().filename().string();
        if (leaf == "bin" || leaf == "assets.tdx.lock") continue;
        fs::copy(entry.path(), root + "/" + leaf, fs::copy_options::recursive);
    }
}

inline std::string Describe(const Point &point) {
    return point.call + " #" + std::to_string(point.occurrence);
}

} // namespace killkit
