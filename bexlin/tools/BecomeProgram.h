#pragma once
// Replaces the running program by another (execv, by its absolute path, the
// environment kept): its exit code, or its signal, is then this program's
// end. 127 with a message when it cannot be started.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

inline int BecomeProgram(const char *program, char **argv) {
    std::fflush(nullptr);
    ::execv(program, argv);
    std::fprintf(stderr, "%s: cannot start %s: %s\n", argv[0], program, std::strerror(errno));
    return 127;
}
