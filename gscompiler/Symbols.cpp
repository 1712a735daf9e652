#include "gscompiler/Symbols.h"

#include <cstring>
#include <new>
#include <strings.h>

namespace GSCompiler {

uint32_t GSSymbol::Hash() const {
    uint32_t h = 0;
    for (const char *p = name; *p; ++p) h = h * 3 + uint32_t(int32_t(static_cast<signed char>(*p)));
    return h;
}

int32_t GSSymbol::Compare(const Utils::IHashNode &other) const {
    const GSSymbol &o = static_cast<const GSSymbol &>(other);
    const int c = std::strcmp(name, o.name);
    if (c != 0) return c < 0 ? -1 : 1;
    if (scopeLevel != -1 && o.scopeLevel != -1 && scopeLevel != o.scopeLevel)
        return scopeLevel > o.scopeLevel ? -1 : 1;
    return 0;
}

int32_t GSDependentSymbol::Compare(const Utils::IHashNode &other) const {
    const GSSymbol &o = static_cast<const GSSymbol &>(other);
    if (o.kind != kSymUnit) return GSSymbol::Compare(other);
    const int c = strcasecmp(name, o.name);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

GSSymbolTable::GSSymbolTable() { Reset(); }

GSSymbolTable::~GSSymbolTable() {
    FreeSymbols();
    delete texts_;
}

void GSSymbolTable::FreeSymbols() {
    for (Utils::HashTableIterator it = globals_.Begin(); !it.IsDone();) {
        Utils::IHashNode *node = it.Node();
        it.Next();
        delete node;
    }
    globals_.FreeBuckets();
    currentUnit = nullptr;
}

void GSSymbolTable::Reset() {
    FreeSymbols();
    delete texts_;
    texts_ = new Utils::FrameMemory(kTextFrame);
    globals_.Init(kBuckets);
    classCounter = functionCounter = 0;
}

const char *GSSymbolTable::CopyName(const char *name) {
    char *copy = texts_->StrDup(name);
    return copy ? copy : "";
}

bool GSSymbolTable::InsertGlobal(GSSymbol *symbol) {
    symbol->scopeLevel = 0;
    return globals_.Insert(symbol);
}

GSDependentSymbol *GSSymbolTable::FindUnit(const char *name) {
    GSDependentSymbol key(name);
    key.scopeLevel = 0;
    Utils::HashTableIterator position;
    if (!globals_.Find(key, position)) return nullptr;
    GSSymbol *found = static_cast<GSSymbol *>(position.Node());
    return found->kind == kSymUnit ? static_cast<GSDependentSymbol *>(found) : nullptr;
}

void GSSymbolTable::ClearIndices() {
    for (Utils::HashTableIterator it = globals_.Begin(); !it.IsDone(); it.Next()) {
        GSSymbol *s = static_cast<GSSymbol *>(it.Node());
        if (s->kind == kSymClass || s->kind == kSymFunction) s->classOrFunctionIndex = -1;
    }
    classCounter = functionCounter = 0;
}

} // namespace GSCompiler
