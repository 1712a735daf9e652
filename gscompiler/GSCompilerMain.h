#pragma once
// The script compiler's command-line entry: turns a VaduRoveza source (with
// everything it includes) into a ".gsl" script library. argv[0] is the
// program name, the rest are the compiler's switches and sources as the user
// typed them. Gives 0 on success and for -d, 1 for the usage text, otherwise
// the failing stage's result. Messages go to standard output (unless -s) and
// to the build log (-b).
int GSCompilerMain(int argc, char **argv);

namespace GSCompiler {
// The language document that -d prints.
extern const char kLanguageDocument[];
extern const unsigned long kLanguageDocumentSize;
} // namespace GSCompiler
