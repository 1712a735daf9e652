/*
 * Defines the stages after parsing with bodies that touch none of their arguments: the checks
 * report zero errors, while code generation and library writing report failure.
 */
#include "gscompiler/Backend.h"

namespace GSCompiler {

int CheckSemantics(GSUnitMemory &, bool) { return 0; }

bool GenerateCode(CompilerContext &) { return false; }

bool WriteScriptLibrary(std::vector<uint8_t> &, CompilerContext &, MessageQueue *, const char *) { return false; }

} // namespace GSCompiler
