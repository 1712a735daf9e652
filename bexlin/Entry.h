#pragma once
// bexlin's entry: starts the engine kernel and hands `patchdiff` and
// `patchapply` to the patch converter. Exit codes: 0 success, 1 a missing or
// unknown command or rejected arguments, 2 a run that failed.
int BexlinMain(int argc, char **argv);
