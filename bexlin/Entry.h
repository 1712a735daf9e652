#pragma once
// bexlin's entry: starts the engine kernel, hands `patchdiff` and
// `patchapply` to the patch converter and `archive` to the archive tool.
// Exit codes: 0 success, 1 a missing or unknown command or rejected
// arguments (for `archive`: any failure), 2 a patch run that failed.
int BexlinMain(int argc, char **argv);
