#pragma once
// Symbols of a compile. This holds what the driver needs today: the symbol
// table's global scope and the symbols of compiled units (their identity is
// written into the library). Classes, functions and variables join when the
// semantic checks land.
#include "contentdata/UtilsHash.h"
#include "contentdata/UtilsPool.h"

#include <cstdint>

namespace GSCompiler {

enum GSSymbolKind : int32_t { kSymUnit = 1, kSymVariable = 2, kSymFunction = 3, kSymClass = 4 };

class GSSymbol : public Utils::IHashNode {
public:
    // name must outlive the symbol (it lives in the table's text memory).
    GSSymbol(const char *name, int32_t kind) : name(name), kind(kind) {}
    // h = h * 3 + c over the name's bytes (signed), from 0.
    uint32_t Hash() const override;
    // Names compare with strcmp; equal names order by scope level, the
    // higher first, when both levels are set.
    int32_t Compare(const Utils::IHashNode &other) const override;

    const char *name;
    int32_t index = -1;
    int32_t classOrFunctionIndex = -1;
    int32_t valueType = 12;
    int32_t scopeLevel = -1;
    uint32_t specifiers = 0;
    int32_t data = 0;
    int32_t kind;
};

// A compiled unit: named by its file name without folder; unit names compare
// without regard to case.
class GSDependentSymbol : public GSSymbol {
public:
    explicit GSDependentSymbol(const char *name) : GSSymbol(name, kSymUnit) {}
    int32_t Compare(const Utils::IHashNode &other) const override;

    uint32_t sourceCrc = 0;
    uint32_t nameCrc = 0;
};

// The symbol table of one compile.
class GSSymbolTable {
public:
    static constexpr int32_t kBuckets = 61;
    static constexpr uint32_t kTextFrame = 4096;

    GSSymbolTable();
    ~GSSymbolTable();
    GSSymbolTable(const GSSymbolTable &) = delete;
    GSSymbolTable &operator=(const GSSymbolTable &) = delete;

    // Empties the table: every symbol freed, fresh text memory, 61 buckets.
    void Reset();
    // A copy of name in the table's text memory.
    const char *CopyName(const char *name);
    // Enters a symbol into the global scope; false (the symbol not taken)
    // when an equal one is there.
    bool InsertGlobal(GSSymbol *symbol);
    // The global unit symbol of that name, or null.
    GSDependentSymbol *FindUnit(const char *name);
    // Sets every class and function index back to -1 and both counters to 0.
    void ClearIndices();
    int32_t GlobalCount() const { return globals_.Count(); }

    GSDependentSymbol *currentUnit = nullptr;
    int32_t classCounter = 0;
    int32_t functionCounter = 0;

private:
    void FreeSymbols();

    Utils::HashTable globals_;
    Utils::FrameMemory *texts_ = nullptr;
};

} // namespace GSCompiler
