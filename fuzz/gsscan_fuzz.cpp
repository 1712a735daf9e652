// Source bytes through the script compiler's scanner twice: as a unit's
// parse reads them (the common tokens without the generated tables) and
// through the tables alone. Both give the same tokens, texts, lines and
// offsets, and the same fault.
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
    return 0;
}
