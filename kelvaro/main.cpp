/*
 * Hands the arguments to KelvaroMain; its result becomes the process exit status.
 */
#include "kelvaro/Entry.h"

int main(int argc, char **argv) {
    return KelvaroMain(argc, argv);
}
