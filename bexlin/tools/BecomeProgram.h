#pragma once
// Runs one program by its absolute path with the given arguments and passes
// its end on as an exit code: its own exit code, 128 + n for signal n, 127
// when it cannot be started.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

inline int RunChild(const char *program, char **argv) {
    pid_t pid;
    const int error = posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
    if (error != 0) {
        std::fprintf(stderr, "%s: cannot start %s: %s\n", argv[0], program, std::strerror(error));
        return 127;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}
