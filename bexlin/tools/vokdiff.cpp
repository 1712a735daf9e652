// vokdiff <old> <new> <output>: writes the binary difference of two files
// (bsdiff).
#include "RunChild.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: vokdiff <old> <new> <output>\n");
        return 1;
    }
    char *args[] = {const_cast<char *>("bsdiff"), argv[1], argv[2], argv[3], nullptr};
    return RunChild("/usr/bin/bsdiff", args);
}
