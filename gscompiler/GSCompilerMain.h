#pragma once
// The script compiler's command-line entry: turns VaduRoveza sources into
// ".gsl" script libraries. argv[0] is the program name, the rest are the
// compiler's switches and sources as the user typed them. Gives 0 on
// success, 1 for the usage text, otherwise the failing stage's result.
//
// This build has no compiler: every call says so on the error stream and
// gives 1.
int GSCompilerMain(int argc, char **argv);
