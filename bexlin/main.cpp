/*
 * Hands the process arguments to BexlinMain and exits with its result.
 */
#include "bexlin/Entry.h"

int main(int argc, char **argv) { return BexlinMain(argc, argv); }
