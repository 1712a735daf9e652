#include "gscompiler/Symbols.h"

#include "vokbase/VokString.h"

#include <cstring>
#include <new>
#include <vector>

namespace GSCompiler {

uint32_t NameHash(const char *text, size_t length) {
    uint32_t h = 0;
    for (size_t i = 0; i < length; ++i) h = h * 3 + uint32_t(int32_t(static_cast<signed char>(text[i])));
    return h;
}

uint32_t GSSymbol::Hash() const { return NameHash(name, std::strlen(name)); }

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
    const int c = Vok::AsciiCompareIgnoreCase(name, o.name);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

GSClassSymbol::GSClassSymbol(const char *name) : GSSymbol(name, kSymClass) { members.Init(kMemberBuckets); }

GSClassSymbol::~GSClassSymbol() {
    // Collected first: the iterator's link lives in the previous node.
    std::vector<Utils::IHashNode *> nodes;
    for (Utils::HashTableIterator it = members.Begin(); !it.IsDone(); it.Next()) nodes.push_back(it.Node());
    members.FreeBuckets();
    for (Utils::IHashNode *node : nodes) delete node;
}

GSSymbol *GSClassSymbol::FindMember(const char *name) {
    GSSymbol key(name, 0);
    Utils::HashTableIterator position;
    if (!members.Find(key, position)) return nullptr;
    return static_cast<GSSymbol *>(position.Node());
}

std::vector<GSFunctionSymbol *> GSClassSymbol::FindFunctions(const char *name, int32_t count) {
    std::vector<GSFunctionSymbol *> found;
    for (GSFunctionSymbol *f : functions)
        if (std::strcmp(f->plainName, name) == 0 && int32_t(f->parameters.size()) == count) found.push_back(f);
    if (!found.empty()) return found;
    for (const Base &base : bases) {
        for (GSFunctionSymbol *f : base.symbol->functions)
            if (std::strcmp(f->plainName, name) == 0 && int32_t(f->parameters.size()) == count) found.push_back(f);
        if (!found.empty()) return found;
    }
    return found;
}

GSSymbolTable::GSSymbolTable() { Reset(); }

GSClassSymbol *GSSymbolTable::LookupClass(const char *name, bool assignIndex) {
    GSSymbol key(name, 0);
    Utils::HashTableIterator position;
    if (!globals_.Find(key, position)) return nullptr;
    GSSymbol *found = static_cast<GSSymbol *>(position.Node());
    if (found->kind != kSymClass) return nullptr;
    if (assignIndex && found->classOrFunctionIndex == -1) found->classOrFunctionIndex = classCounter++;
    return static_cast<GSClassSymbol *>(found);
}

void GSSymbolTable::AssignIndex(GSFunctionSymbol *function) {
    if (function->classOrFunctionIndex == -1) function->classOrFunctionIndex = functionCounter++;
    if (function->owner && function->owner->classOrFunctionIndex == -1)
        function->owner->classOrFunctionIndex = classCounter++;
}

std::vector<GSSymbol *> GSSymbolTable::Globals() {
    std::vector<GSSymbol *> all;
    for (Utils::HashTableIterator it = globals_.Begin(); !it.IsDone(); it.Next())
        all.push_back(static_cast<GSSymbol *>(it.Node()));
    return all;
}

GSSymbolTable::~GSSymbolTable() {
    FreeSymbols();
    delete texts_;
}

void GSSymbolTable::FreeSymbols() {
    // Collected first: the iterator's link lives in the previous node.
    std::vector<Utils::IHashNode *> nodes;
    for (Utils::HashTableIterator it = globals_.Begin(); !it.IsDone(); it.Next()) nodes.push_back(it.Node());
    globals_.FreeBuckets();
    for (Utils::IHashNode *node : nodes) delete node;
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
        if (s->kind == kSymClass) {
            GSClassSymbol *c = static_cast<GSClassSymbol *>(s);
            for (GSFunctionSymbol *f : c->functions) f->classOrFunctionIndex = -1;
        }
    }
    classCounter = functionCounter = 0;
}

} // namespace GSCompiler
