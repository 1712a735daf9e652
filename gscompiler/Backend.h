#pragma once
// The stages after parsing: semantic checks (Semantics.cpp), code
// generation (CodeGen.cpp) and the library writer (LibraryWriter.cpp).
#include <cstdint>
#include <string>
#include <vector>

namespace GSCompiler {

class CompilerContext;
class GSUnitMemory;
class MessageQueue;

// Checks the unit's tree; returns its error count.
int CheckSemantics(GSUnitMemory &unit, bool included);
// Generates code for every unit of the context; false on failure.
bool GenerateCode(CompilerContext &context);
// Writes the library of the context into buffer; false on failure.
bool WriteScriptLibrary(std::vector<uint8_t> &buffer, CompilerContext &context, MessageQueue *queue,
                        const char *inputPath);
// Writes the library of the context to the file path: streamed into a
// temporary file beside it, renamed over it once whole (no half library is
// ever left under path).
enum class LibraryWrite { kWritten, kInternalError, kOpenFailed, kWriteFailed };
LibraryWrite WriteScriptLibraryFile(const std::string &path, CompilerContext &context, MessageQueue *queue,
                                    const char *inputPath);

} // namespace GSCompiler
