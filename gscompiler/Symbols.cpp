#include "gscompiler/Symbols.h"

#include "vokbase/VokString.h"

#include <algorithm>
#include <cstring>
#include <functional>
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

size_t GSMemberTable::NameHasher::operator()(const GSSymbol *s) const { return std::hash<std::string_view>()(s->name); }
size_t GSMemberTable::NameHasher::operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
bool GSMemberTable::NameEqual::operator()(const GSSymbol *a, const GSSymbol *b) const {
    return std::strcmp(a->name, b->name) == 0;
}
bool GSMemberTable::NameEqual::operator()(const GSSymbol *a, std::string_view b) const { return a->name == b; }
bool GSMemberTable::NameEqual::operator()(std::string_view a, const GSSymbol *b) const { return a == b->name; }

GSMemberTable::~GSMemberTable() {
    for (GSSymbol *member : set_) GSSymbolTable::Drop(member);
}

bool GSMemberTable::Insert(GSSymbol *member) {
    if (!set_.insert(member).second) return false;
    orderedValid_ = false;
    return true;
}

GSSymbol *GSMemberTable::Find(const char *name) const {
    const auto found = set_.find(std::string_view(name));
    return found == set_.end() ? nullptr : *found;
}

const std::vector<GSSymbol *> &GSMemberTable::Ordered() {
    if (orderedValid_) return ordered_;
    // Each member's bucket once, then one sort: bucket, then strcmp.
    std::vector<std::pair<uint32_t, GSSymbol *>> keyed;
    keyed.reserve(set_.size());
    for (GSSymbol *member : set_) keyed.emplace_back(NameHash(member->name, std::strlen(member->name)) % kBuckets, member);
    std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        if (a.first != b.first) return a.first < b.first;
        return std::strcmp(a.second->name, b.second->name) < 0;
    });
    ordered_.clear();
    ordered_.reserve(keyed.size());
    for (const auto &k : keyed) ordered_.push_back(k.second);
    orderedValid_ = true;
    return ordered_;
}

const std::vector<GSFunctionSymbol *> &GSClassSymbol::ByName() {
    if (byName_.size() != functions.size()) {
        byName_ = functions;
        std::stable_sort(byName_.begin(), byName_.end(), [](const GSFunctionSymbol *a, const GSFunctionSymbol *b) {
            return std::strcmp(a->plainName, b->plainName) < 0;
        });
    }
    return byName_;
}

std::vector<GSFunctionSymbol *> GSClassSymbol::FindFunctions(const char *name, int32_t count) {
    const auto matching = [name, count](GSClassSymbol *c, std::vector<GSFunctionSymbol *> &found) {
        const std::vector<GSFunctionSymbol *> &sorted = c->ByName();
        auto at = std::lower_bound(sorted.begin(), sorted.end(), name, [](const GSFunctionSymbol *f, const char *n) {
            return std::strcmp(f->plainName, n) < 0;
        });
        for (; at != sorted.end() && std::strcmp((*at)->plainName, name) == 0; ++at)
            if (int32_t((*at)->parameters.size()) == count) found.push_back(*at);
    };
    std::vector<GSFunctionSymbol *> found;
    matching(this, found);
    for (size_t i = 0; found.empty() && i < bases.size(); ++i) matching(bases[i].symbol, found);
    return found;
}

void *GSSymbolMemory::Alloc(size_t size, size_t align) {
    size_t at = (used_ + align - 1) / align * align;
    if (chunks_.empty() || at + size > kChunk) {
        if (size > kChunk) throw std::bad_alloc();
        chunks_.emplace_back(new unsigned char[kChunk]);
        at = 0;
    }
    used_ = at + size;
    return chunks_.back().get() + at;
}

void GSSymbolMemory::Clear() {
    chunks_.clear();
    used_ = kChunk;
}

GSSymbolTable::GSSymbolTable() { Reset(); }

GSClassSymbol *GSSymbolTable::LookupClass(const char *name, bool assignIndex) {
    const auto found = names_.find(std::string_view(name));
    if (found == names_.end() || found->second->kind != kSymClass) return nullptr;
    GSClassSymbol *c = static_cast<GSClassSymbol *>(found->second);
    if (assignIndex && c->classOrFunctionIndex == -1) c->classOrFunctionIndex = classCounter++;
    return c;
}

void GSSymbolTable::AssignIndex(GSFunctionSymbol *function) {
    if (function->classOrFunctionIndex == -1) function->classOrFunctionIndex = functionCounter++;
    if (function->owner && function->owner->classOrFunctionIndex == -1)
        function->owner->classOrFunctionIndex = classCounter++;
}

GSSymbolTable::~GSSymbolTable() {
    FreeSymbols();
    delete texts_;
}

void GSSymbolTable::FreeSymbols() {
    names_.clear();
    units_.clear();
    for (GSSymbol *symbol : order_) Drop(symbol);
    order_.clear();
    symbolMemory_.Clear();
    currentUnit = nullptr;
}

void GSSymbolTable::Reset() {
    FreeSymbols();
    delete texts_;
    texts_ = new Utils::FrameMemory(kTextFrame);
    classCounter = functionCounter = 0;
}

const char *GSSymbolTable::CopyName(const char *name) {
    char *copy = texts_->StrDup(name);
    return copy ? copy : "";
}

namespace {
std::string LowerName(const char *name) {
    std::string lower(name);
    for (char &c : lower) c = Vok::AsciiToLower(c);
    return lower;
}
} // namespace

bool GSSymbolTable::InsertGlobal(GSSymbol *symbol) {
    symbol->scopeLevel = 0;
    if (symbol->kind == kSymUnit) {
        if (!units_.emplace(LowerName(symbol->name), static_cast<GSDependentSymbol *>(symbol)).second) return false;
    } else if (!names_.emplace(std::string_view(symbol->name), symbol).second) {
        return false;
    }
    order_.push_back(symbol);
    return true;
}

GSDependentSymbol *GSSymbolTable::FindUnit(const char *name) {
    const auto found = units_.find(LowerName(name));
    return found == units_.end() ? nullptr : found->second;
}

void GSSymbolTable::ClearIndices() {
    for (GSSymbol *s : order_) {
        if (s->kind == kSymClass || s->kind == kSymFunction) s->classOrFunctionIndex = -1;
        if (s->kind == kSymClass) {
            GSClassSymbol *c = static_cast<GSClassSymbol *>(s);
            for (GSFunctionSymbol *f : c->functions) f->classOrFunctionIndex = -1;
        }
    }
    classCounter = functionCounter = 0;
}

} // namespace GSCompiler
