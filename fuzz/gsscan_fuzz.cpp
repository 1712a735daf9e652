// Source bytes through the script compiler's scanner twice: as a unit's
// parse reads them (the common tokens without the generated tables) and
// through the tables alone. Both give the same tokens, texts, lines and
// offsets, and the same fault; so do both reads of the bytes as a skipped
// function body's or class-level initialiser's.
#include "gscompiler/Scanner.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    std::string fastFault, tablesFault;
    const auto fast = GSCompiler::ScanTokens(text, size, false, &fastFault);
    const auto tables = GSCompiler::ScanTokens(text, size, true, &tablesFault);
    if (fast != tables || fastFault != tablesFault) std::abort();
    // Read as a function body skipped for its closing brace, and as a
    // class-level initialiser skipped for its end.
    for (const auto skipped : {GSCompiler::SkippedText::kBody, GSCompiler::SkippedText::kInitialiser}) {
        fastFault.clear();
        tablesFault.clear();
        const auto fastSkipped = GSCompiler::ScanTokens(text, size, false, &fastFault, skipped);
        const auto tablesSkipped = GSCompiler::ScanTokens(text, size, true, &tablesFault, skipped);
        if (fastSkipped != tablesSkipped || fastFault != tablesFault) std::abort();
    }
    return 0;
}
