// vokpatch <source> <difference> <output>: applies a difference written by
// vokdiff (bspatch). The program becomes bspatch (no second process): its
// exit code is bspatch's.
#include "BecomeProgram.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: vokpatch <source> <difference> <output>\n");
        return 1;
    }
    // bspatch takes the source, the output, then the difference.
    char *args[] = {const_cast<char *>("bspatch"), argv[1], argv[3], argv[2], nullptr};
    return BecomeProgram("/usr/bin/bspatch", args);
}
