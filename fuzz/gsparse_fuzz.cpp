// Source bytes through the script compiler's scanner and parser: never a
// crash, a hang or an exit, a result of 0, 1 or 2, one message for a
// rejected source, and a tree whose links all lead to nodes of the unit
// (shared type nodes aside, each reached once).
#include "gscompiler/CompilerContext.h"
#include "gscompiler/MessageQueue.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace GSCompiler;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    GSSymbolTable symbols;
    MessageQueue queue;
    GSUnitMemory unit(&symbols, &queue);
    unit.fileName = "fuzz.gs";
    const int result = ParseUnitText(unit, reinterpret_cast<const char *>(data), size);
    if (result < 0 || result > 2) std::abort();
    if (result == 0 && (!unit.topLevel.head || unit.errors != 0 || queue.Count() != 0)) std::abort();
    if (result != 0 && (unit.errors != 1 || queue.Count() != 1)) std::abort();

    // Walk every node without recursion (trees may be thousands deep).
    std::vector<const GSNode *> pending;
    for (const GSNode *n = unit.topLevel.head; n; n = n->next) pending.push_back(n);
    size_t visited = 0;
    while (!pending.empty()) {
        const GSNode *n = pending.back();
        pending.pop_back();
        if (n->category == kCatDeclaration && n->kind == kDeclType && !n->text && n->subKind < kTypeNone) {
            // A primitive type outside bodies is one node for the unit,
            // reached from every use: always a leaf.
            if (n->next || n->child[0] || n->child[1] || n->child[2] || n->child[3]) std::abort();
            continue;
        }
        if (++visited > size_t(unit.NodeCount())) std::abort(); // a cycle
        if (n->category < 0 || n->category > 2 || n->valueType != kTypeNone) std::abort();
        for (const GSNode *c : n->child)
            for (const GSNode *s = c; s; s = s->next) pending.push_back(s);
    }
    return 0;
}
