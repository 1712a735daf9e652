// Runs a program as a fresh process for a benchmark and gives what it cost:
// wall time, CPU time (user + system, with the children it waited for) and
// its peak resident size.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

struct ChildUsage {
    double seconds = 0; // wall
    double cpu = 0;     // user + system
    double system = 0;  // system alone
    long maxKb = 0;
    int status = -1; // the exit status, -1 when it did not exit
};

struct ChildOptions {
    std::string folder;  // where it runs; empty: here
    bool quiet = true;   // its standard output thrown away
    // The peak as the program's own VmHWM, read from /proc while it runs,
    // once its status names the program. ru_maxrss would also count the
    // memory the child had before exec: the bench's own, when the bench
    // holds much. Otherwise ru_maxrss.
    bool peakWhileRunning = false;
};

// args[0] is a path, or a name looked up in PATH. fork, not posix_spawn: a
// child that shares our memory until exec would report our peak as its own.
inline ChildUsage RunChild(const std::vector<std::string> &args, const ChildOptions &options = {}) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const size_t slash = args[0].find_last_of('/');
    const char *base = args[0].c_str() + (slash == std::string::npos ? 0 : slash + 1);
    const std::string name(base, strnlen(base, 15)); // the kernel keeps 15 bytes of it
    ChildUsage usage;
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return usage;
    if (pid == 0) {
        if (!options.folder.empty() && chdir(options.folder.c_str()) != 0) _exit(126);
        if (options.quiet) {
            const int null = open("/dev/null", O_WRONLY);
            if (null < 0 || dup2(null, 1) < 0) _exit(126);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    if (options.peakWhileRunning) {
        const std::string statusFile = "/proc/" + std::to_string(pid) + "/status";
        pid_t done = 0;
        while ((done = wait4(pid, &status, WNOHANG, &ru)) == 0) {
            if (FILE *f = std::fopen(statusFile.c_str(), "r")) {
                char line[256];
                bool after = false;
                long kb = 0;
                while (std::fgets(line, sizeof line, f)) {
                    if (std::strncmp(line, "Name:", 5) == 0) after = std::strstr(line, name.c_str()) != nullptr;
                    if (after && std::sscanf(line, "VmHWM: %ld", &kb) == 1 && kb > usage.maxKb) usage.maxKb = kb;
                }
                std::fclose(f);
            }
            usleep(2000);
        }
        if (done != pid) return usage;
    } else {
        pid_t done = 0;
        while ((done = wait4(pid, &status, 0, &ru)) < 0 && errno == EINTR) {
        }
        if (done != pid) return usage;
        usage.maxKb = ru.ru_maxrss;
    }
    usage.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    usage.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    usage.system = double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
    usage.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return usage;
}

} // namespace bench
