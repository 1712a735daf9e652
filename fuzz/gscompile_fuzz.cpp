// Source bytes through the whole compile into memory (parse, checks, code
// generation, library writer): never a crash or a hang, and every library
// written passes the test reader's structure checks. The same source
// through the compiler's own way (bodies read only for their closing
// brace, parsed again as they are checked; a class's nodes let go as it
// is read where nothing reads them again, a few words standing for them
// until it is declared) gives the same messages and
// the same library whenever the whole parse accepts it.
#include "../tests/gscompiler/gsl_reader.h"
#include "gscompiler/Backend.h"
#include "gscompiler/CompilerContext.h"
#include "gscompiler/MessageQueue.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace GSCompiler;

namespace {

struct Result {
    bool parsed = false;
    bool written = false;
    std::vector<std::string> messages;
    std::vector<uint8_t> library;
};

// skipBodies: the compiler's first parse, then each body parsed again as
// it is checked (a body that does not parse on its own ends the compile).
Result Compile(const uint8_t *data, size_t size, bool skipBodies) {
    Result out;
    MessageQueue queue;
    CompilerContext context;
    context.root = new GSUnitMemory(&context.symbols, &queue);
    GSUnitMemory &unit = *context.root;
    unit.fileName = "fuzz.gs";
    if (skipBodies) {
        unit.discardBodies = true;
        unit.bodiesSkipped = true;
        unit.compactClasses = true;
        unit.source = reinterpret_cast<const char *>(data);
        unit.sourceLength = size;
    }
    SetCurrentUnit(&unit);
    out.parsed = ParseUnitText(unit, reinterpret_cast<const char *>(data), size) == 0;
    SetCurrentUnit(nullptr);
    if (out.parsed) {
        unit.sourceCrc = UnitCrc(data, size);
        unit.nameCrc = UnitNameCrc("fuzz.gs");
        GSDependentSymbol *symbol = context.symbols.Make<GSDependentSymbol>(context.symbols.CopyName("fuzz.gs"));
        if (!context.symbols.InsertGlobal(symbol)) std::abort();
        symbol->sourceCrc = unit.sourceCrc;
        symbol->nameCrc = unit.nameCrc;
        symbol->index = context.unitCounter++;
        context.symbols.currentUnit = symbol;
        const int errors = CheckSemantics(unit, false);
        if (errors < 0) std::abort();
        if (skipBodies && !BodiesParse(unit)) {
            out.parsed = false;
            return out;
        }
        if (errors == 0 && GenerateCode(context)) {
            out.written = WriteScriptLibrary(out.library, context, &queue, "fuzz.gs");
            if (out.written) {
                gsltest::Library lib;
                if (!gsltest::Reader(out.library.data(), out.library.size()).Read(lib).empty()) std::abort();
            }
        }
    }
    while (const char *m = queue.Next()) out.messages.emplace_back(m);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Result whole = Compile(data, size, false);
    if (!whole.parsed) return 0;
    const Result compiled = Compile(data, size, true);
    // What the whole parse accepts, the first parse and every body accept.
    if (!compiled.parsed) std::abort();
    if (compiled.messages != whole.messages || compiled.written != whole.written ||
        compiled.library != whole.library)
        std::abort();
    return 0;
}
