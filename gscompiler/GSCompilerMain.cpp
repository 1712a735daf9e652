#include "gscompiler/GSCompilerMain.h"

#include <cstdio>

int GSCompilerMain(int argc, char **argv) {
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "- The script compiler is not available in this build.\n");
    std::fflush(stderr);
    return 1;
}
