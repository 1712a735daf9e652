// Source bytes through the compiler's first parse, which reads function
// bodies only for their closing brace, beside the whole parse: what the
// compile relies on holds. The first parse never accepts what the whole
// parse rejects unless a body then fails on its own; when both accept, they
// find the same bodies (offsets, lines, stack depths) and parameters; and
// a body parses on its own exactly when the whole parse got through it.
// Class-level initialisers, which the first parse reads to their "," or
// ";" without parsing them (unless they begin with a constant), lie at the
// same places, and one that does not parse on its own fails BodiesParse.
#include "gscompiler/CompilerContext.h"
#include "gscompiler/MessageQueue.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace GSCompiler;

namespace {

struct Parse {
    GSSymbolTable symbols;
    MessageQueue queue;
    GSUnitMemory unit{&symbols, &queue};
    int result;
    Parse(const uint8_t *data, size_t size, bool skip) {
        unit.fileName = "fuzz.gs";
        unit.discardBodies = true;
        unit.bodiesSkipped = skip;
        unit.source = reinterpret_cast<const char *>(data);
        unit.sourceLength = size;
        result = ParseUnitText(unit, unit.source, size);
    }
    // Every body parses on its own.
    bool BodiesParse() { return GSCompiler::BodiesParse(unit); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Parse whole(data, size, false);
    Parse skip(data, size, true);
    if (skip.result != 0 && skip.queue.Count() != 0) std::abort(); // the first parse reports nothing
    if (whole.result == 0 && skip.result != 0) std::abort();
    if (skip.result != 0) return 0;
    if (whole.result != 0) {
        // Only a body can hold what the whole parse rejects.
        if (skip.BodiesParse()) std::abort();
        return 0;
    }
    const auto &a = whole.unit.bodySpans, &b = skip.unit.bodySpans;
    if (a.size() != b.size() || whole.unit.params.size() != skip.unit.params.size()) std::abort();
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].line != b[i].line || a[i].depth != b[i].depth ||
            a[i].firstParam != b[i].firstParam || a[i].paramCount != b[i].paramCount)
            std::abort();
    for (size_t i = 0; i < whole.unit.params.size(); ++i)
        if (std::strcmp(whole.unit.params[i].name, skip.unit.params[i].name) != 0 ||
            whole.unit.params[i].line != skip.unit.params[i].line ||
            whole.unit.ParamType(whole.unit.params[i])->subKind != skip.unit.ParamType(skip.unit.params[i])->subKind)
            std::abort();
    const auto &c = whole.unit.initSpans, &d = skip.unit.initSpans;
    if (c.size() != d.size()) std::abort();
    for (size_t i = 0; i < c.size(); ++i)
        if (c[i].start != d[i].start || c[i].end != d[i].end || c[i].line != d[i].line ||
            c[i].declLine != d[i].declLine)
            std::abort();
    if (!skip.BodiesParse()) std::abort();
    return 0;
}
