// Source bytes through the whole compile into memory (parse, checks, code
// generation, library writer): never a crash or a hang, and every library
// written passes the test reader's structure checks.
#include "../tests/gscompiler/gsl_reader.h"
#include "gscompiler/Backend.h"
#include "gscompiler/CompilerContext.h"
#include "gscompiler/MessageQueue.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace GSCompiler;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MessageQueue queue;
    CompilerContext context;
    context.root = new GSUnitMemory(&context.symbols, &queue);
    GSUnitMemory &unit = *context.root;
    unit.fileName = "fuzz.gs";
    SetCurrentUnit(&unit);
    const int parsed = ParseUnitText(unit, reinterpret_cast<const char *>(data), size);
    SetCurrentUnit(nullptr);
    if (parsed != 0) return 0;
    unit.sourceCrc = UnitCrc(data, size);
    unit.nameCrc = UnitNameCrc("fuzz.gs");
    GSDependentSymbol *symbol = context.symbols.Make<GSDependentSymbol>(context.symbols.CopyName("fuzz.gs"));
    if (!context.symbols.InsertGlobal(symbol)) std::abort();
    symbol->index = context.unitCounter++;
    context.symbols.currentUnit = symbol;
    const int errors = CheckSemantics(unit, false);
    if (errors < 0) std::abort();
    if (errors != 0 || !GenerateCode(context)) return 0;
    std::vector<uint8_t> library;
    if (!WriteScriptLibrary(library, context, &queue, "fuzz.gs")) return 0;
    gsltest::Library lib;
    if (!gsltest::Reader(library.data(), library.size()).Read(lib).empty()) std::abort();
    return 0;
}
