// Keyed text configuration: lines, blocks and value reads.
#include "vokbase/ConfigParser.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
// Walks every node depth-first, calling each typed Read and a lookup by the node's own name;
// results are ignored, so only crashes or out-of-bounds reads count.
void Visit(const Vok::ConfigData &item, int depth) {
    // A tree deeper than the parser's limit allows traps, failing the run.
    if (depth > Vok::ConfigParser::kMaxDepth + 1) __builtin_trap();
    int32_t i = 0;
    uint32_t u = 0;
    float f = 0;
    bool b = false;
    std::string s;
    item.Read(i), item.Read(u), item.Read(f), item.Read(b), item.Read(s);
    item.Find(item.GetName().c_str());
    for (size_t c = 0; c < item.GetChildCount(); ++c) Visit(item.GetChild(c), depth + 1);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Vok::ConfigParser parser;
    // Only a parse returning kOk is walked.
    if (parser.ParseText(reinterpret_cast<const char *>(data), size) == Vok::ConfigParser::kOk)
        Visit(parser.GetRoot(), 0);
    return 0;
}
