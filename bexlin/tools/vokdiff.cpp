// vokdiff <old> <new> <output>: writes the binary difference of two files
// (bsdiff). The program becomes bsdiff (no second process): its exit code
// is bsdiff's.
#include "BecomeProgram.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: vokdiff <old> <new> <output>\n");
        return 1;
    }
    char *args[] = {const_cast<char *>("bsdiff"), argv[1], argv[2], argv[3], nullptr};
    return BecomeProgram("/usr/bin/bsdiff", args);
}
