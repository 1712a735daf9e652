#include "gscompiler/Symbols.h"

#include "vokbase/BulkMemory.h"
#include "vokbase/VokString.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define GS_SYMBOLS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GS_SYMBOLS_ASAN 1
#endif
#endif
#ifdef GS_SYMBOLS_ASAN
#include <sanitizer/asan_interface.h>
// The part of the symbols' stretch not carved yet is poisoned, as room not
// handed out is in the heap.
#define GS_SYMBOLS_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define GS_SYMBOLS_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define GS_SYMBOLS_POISON(p, n) ((void)(p), (void)(n))
#define GS_SYMBOLS_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace GSCompiler {

uint32_t NameHash(const char *text, size_t length) {
    uint32_t h = 0;
    for (size_t i = 0; i < length; ++i) h = h * 3 + uint32_t(int32_t(static_cast<signed char>(text[i])));
    return h;
}

uint64_t GSNameIndex::Mix(std::string_view name) {
    // FNV-1a, then a final mix so that the low bits (the slot) depend on
    // every byte: numbered names differ only in their last bytes.
    uint64_t h = 0xCBF29CE484222325ull;
    for (const char c : name) h = (h ^ uint8_t(c)) * 0x100000001B3ull;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 32);
}

bool GSNameIndex::Named(const GSSymbol *symbol, std::string_view name) {
    return std::strncmp(symbol->name, name.data(), name.size()) == 0 && symbol->name[name.size()] == '\0';
}

size_t GSNameIndex::Slot(std::string_view name) const {
    const size_t mask = capacity_ - 1;
    GSSymbol **const slots = room_.slots;
    for (size_t at = size_t(Mix(name)) & mask;; at = (at + 1) & mask)
        if (!slots[at] || Named(slots[at], name)) return at;
}

void GSNameIndex::Rehash(size_t capacity) {
    if (capacity > UINT32_MAX || capacity == 0) throw std::bad_alloc();
    GSSymbol **fresh = new GSSymbol *[capacity]();
    if (capacity_ == 0) {
        // The symbols held in the room go to the array that takes it.
        GSSymbol *held[kInline] = {room_.inline_[0], room_.inline_[1]};
        room_.slots = fresh;
        capacity_ = uint32_t(capacity);
        for (uint32_t i = 0; i < count_; ++i) fresh[Slot(held[i]->name)] = held[i];
        return;
    }
    GSSymbol **old = room_.slots;
    const uint32_t oldCapacity = capacity_;
    room_.slots = fresh;
    capacity_ = uint32_t(capacity);
    for (uint32_t i = 0; i < oldCapacity; ++i)
        if (old[i]) fresh[Slot(old[i]->name)] = old[i];
    delete[] old;
}

void GSNameIndex::Reserve(size_t count) {
    if (count <= kInline) return;
    size_t capacity = 4;
    while (count * 4 > capacity * 3) capacity *= 2;
    if (capacity > capacity_) Rehash(capacity);
}

bool GSNameIndex::Insert(GSSymbol *symbol) {
    if (capacity_ == 0 && count_ < kInline) {
        for (uint32_t i = 0; i < count_; ++i)
            if (std::strcmp(room_.inline_[i]->name, symbol->name) == 0) return false;
        room_.inline_[count_++] = symbol;
        return true;
    }
    if (capacity_ == 0 || (size_t(count_) + 1) * 4 > size_t(capacity_) * 3) {
        // Inline: a symbol already there is refused before the array is made.
        if (capacity_ == 0 && Find(symbol->name)) return false;
        Grow();
    }
    const size_t at = Slot(symbol->name);
    if (room_.slots[at]) return false;
    room_.slots[at] = symbol;
    ++count_;
    return true;
}

GSSymbol *GSNameIndex::Find(std::string_view name) const {
    if (capacity_ == 0) {
        for (uint32_t i = 0; i < count_; ++i)
            if (Named(room_.inline_[i], name)) return room_.inline_[i];
        return nullptr;
    }
    return room_.slots[Slot(name)];
}

void GSNameIndex::Clear() {
    if (capacity_ != 0) {
        delete[] room_.slots;
        room_.inline_[0] = room_.inline_[1] = nullptr;
    }
    // Symbols held in the room stay there (a list may have borrowed it).
    capacity_ = count_ = 0;
}

size_t GSPlaceIndex::Slot(std::string_view name) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = size_t(GSNameIndex::Mix(name)) & mask;; at = (at + 1) & mask)
        if (slots_[at] == 0 || GSNameIndex::Named(places_[slots_[at] - 1], name)) return at;
}

void GSPlaceIndex::Rehash(size_t capacity) {
    if (capacity > UINT32_MAX) throw std::bad_alloc();
    std::vector<uint32_t> old;
    old.swap(slots_);
    slots_.assign(capacity, 0);
    for (const uint32_t place : old)
        if (place != 0) slots_[Slot(places_[place - 1]->name)] = place;
}

void GSPlaceIndex::Reserve(size_t count) {
    size_t capacity = 16;
    while (count * 4 > capacity * 3) capacity *= 2;
    if (capacity > slots_.size()) Rehash(capacity);
}

bool GSPlaceIndex::Insert(GSSymbol *symbol, size_t place) {
    if (place >= UINT32_MAX) throw std::bad_alloc();
    if (slots_.empty() || (count_ + 1) * 4 > slots_.size() * 3) Rehash(slots_.empty() ? 16 : slots_.size() * 2);
    const size_t at = Slot(symbol->name);
    if (slots_[at] != 0) return false;
    slots_[at] = uint32_t(place + 1);
    ++count_;
    return true;
}

GSSymbol *GSPlaceIndex::Find(std::string_view name) const {
    if (slots_.empty()) return nullptr;
    const uint32_t place = slots_[Slot(name)];
    return place != 0 ? places_[place - 1] : nullptr;
}

void GSPlaceIndex::Clear() {
    std::vector<uint32_t>().swap(slots_);
    count_ = 0;
}

GSMemberTable::~GSMemberTable() {
    if (Released()) {
        for (GSSymbol *member : ordered_) GSSymbolTable::Drop(member);
        return;
    }
    index_.ForEach([](GSSymbol *member) { GSSymbolTable::Drop(member); });
}

void GSMemberTable::ReleaseIndex() {
    if (!OrderedValid() || Released()) return;
    index_.Clear();
}

bool GSMemberTable::Insert(GSSymbol *member) {
    return index_.Insert(member); // the order is made again: it no longer counts every member
}

const GSCompactList<GSSymbol *> &GSMemberTable::Ordered(GSSymbolTable *memory) {
    if (OrderedValid()) return ordered_;
    // Each member's bucket once, then the members sorted by bucket, then
    // strcmp. The first 8 bytes of the name, big-endian, order as strcmp
    // orders them, so most comparisons need no strcmp.
    struct Keyed {
        uint32_t bucket;
        uint64_t prefix;
        GSSymbol *member;
    };
    thread_local std::vector<Keyed> keyed; // kept from table to table
    keyed.clear();
    // Its size is known: one block, not a chain of doublings each copied
    // into fresh pages (a large one is mapped anew by the allocator, a page
    // fault per 4 KB touched).
    keyed.reserve(index_.Count());
    index_.ForEach([](GSSymbol *member) { keyed.push_back({0, 0, member}); });
    const auto before = [](const Keyed &x, const Keyed &y) {
        if (x.prefix != y.prefix) return x.prefix < y.prefix;
        // Equal first 8 bytes: a name shorter than 8 ends there (and so
        // does the other), else the rest decides.
        if ((x.prefix & 0xFF) == 0) return false;
        return std::strcmp(x.member->name + 8, y.member->name + 8) < 0;
    };
    // The slots are in hash order, so the symbols and their names are
    // read in no order of memory: each is fetched a few members ahead.
    uint32_t counts[kBuckets] = {};
    for (size_t k = 0; k < keyed.size(); ++k) {
        if (k + 16 < keyed.size()) __builtin_prefetch(keyed[k + 16].member);
        if (k + 8 < keyed.size()) __builtin_prefetch(keyed[k + 8].member->name);
        const char *name = keyed[k].member->name;
        const size_t length = std::strlen(name);
        uint64_t prefix = 0;
        for (size_t i = 0; i < 8; ++i) prefix = prefix << 8 | (i < length ? uint8_t(name[i]) : 0);
        keyed[k].bucket = NameHash(name, length) % kBuckets;
        keyed[k].prefix = prefix;
        ++counts[keyed[k].bucket];
    }
    const std::vector<Keyed> *sorted = &keyed;
    thread_local std::vector<Keyed> placed; // kept from table to table
    if (keyed.size() <= 32) {
        // A few members: one sort on (bucket, name).
        std::sort(keyed.begin(), keyed.end(), [&before](const Keyed &x, const Keyed &y) {
            return x.bucket != y.bucket ? x.bucket < y.bucket : before(x, y);
        });
    } else {
        // Placed by bucket, then each bucket sorted on its own.
        uint32_t starts[kBuckets + 1] = {};
        for (uint32_t b = 0; b < kBuckets; ++b) starts[b + 1] = starts[b] + counts[b];
        if (placed.capacity() < keyed.size()) {
            std::vector<Keyed>().swap(placed);
            placed.reserve(keyed.size());
        }
        placed.resize(keyed.size());
        uint32_t next[kBuckets];
        std::copy(starts, starts + kBuckets, next);
        for (const Keyed &k : keyed) placed[next[k.bucket]++] = k;
        for (uint32_t b = 0; b < kBuckets; ++b)
            std::sort(placed.begin() + starts[b], placed.begin() + starts[b + 1], before);
        sorted = &placed;
    }
    if (GSSymbol **own = index_.Inline(); own && !sorted->empty()) {
        // Up to two members: the index's own room holds them in this order
        // (it finds them there in any order), so no list is made for them.
        ordered_.Borrow(own, sorted->size());
    } else if (ordered_.capacity() != sorted->size()) {
        ordered_.release();
        if (memory && !sorted->empty())
            ordered_.Borrow(memory->MakeArray<GSSymbol *>(sorted->size()), sorted->size());
    }
    ordered_.clear();
    ordered_.reserve(sorted->size());
    for (const Keyed &k : *sorted) ordered_.push_back(k.member);
    // The buffers of a large table go (a small one's are kept for the next).
    if (keyed.size() > 1024) {
        std::vector<Keyed>().swap(keyed);
        std::vector<Keyed>().swap(placed);
    }
    return ordered_;
}

const std::vector<GSFunctionSymbol *> &GSClassSymbol::ByNameCache::Sorted(const GSClassSymbol *c) {
    std::vector<GSFunctionSymbol *> &sorted = sorted_[c];
    if (sorted.size() != c->functions.size()) {
        sorted.assign(c->functions.begin(), c->functions.end());
        std::stable_sort(sorted.begin(), sorted.end(), [](const GSFunctionSymbol *a, const GSFunctionSymbol *b) {
            return std::strcmp(a->plainName, b->plainName) < 0;
        });
    }
    return sorted;
}

std::vector<GSFunctionSymbol *> GSClassSymbol::FindFunctions(const char *name, int32_t count, ByNameCache &cache) {
    const auto matching = [name, count, &cache](GSClassSymbol *c, std::vector<GSFunctionSymbol *> &found) {
        // A few functions are searched as listed (the sorted list keeps
        // equal names in that order too).
        constexpr size_t kSearchedAsListed = 16;
        if (c->functions.size() <= kSearchedAsListed) {
            for (GSFunctionSymbol *f : c->functions)
                if (std::strcmp(f->plainName, name) == 0 && int32_t(f->Parameters().size()) == count) found.push_back(f);
            return;
        }
        const std::vector<GSFunctionSymbol *> &sorted = cache.Sorted(c);
        auto at = std::lower_bound(sorted.begin(), sorted.end(), name, [](const GSFunctionSymbol *f, const char *n) {
            return std::strcmp(f->plainName, n) < 0;
        });
        for (; at != sorted.end() && std::strcmp((*at)->plainName, name) == 0; ++at)
            if (int32_t((*at)->Parameters().size()) == count) found.push_back(*at);
    };
    std::vector<GSFunctionSymbol *> found;
    matching(this, found);
    for (const Base &b : Bases()) {
        if (!found.empty()) break;
        matching(b.symbol, found);
    }
    return found;
}

static_assert(std::is_trivially_destructible_v<GSVariableSymbol> && std::is_trivially_destructible_v<GSDefineSymbol> &&
              std::is_trivially_destructible_v<GSDependentSymbol>);

void GSSymbolTable::Drop(GSSymbol *symbol) {
    switch (symbol->kind) {
    case kSymClass: static_cast<GSClassSymbol *>(symbol)->~GSClassSymbol(); break;
    case kSymFunction: static_cast<GSFunctionSymbol *>(symbol)->~GSFunctionSymbol(); break;
    default: break; // variables, defines and units hold nothing to end
    }
}

void *GSSymbolMemory::Alloc(size_t size, size_t align) {
    if (size > kChunk / 4) {
        // A large block (a long parameter list) gets a block of its own;
        // the chunk being filled stays current.
        chunks_.emplace_back(new unsigned char[size]);
        return chunks_.back().get();
    }
    size_t at = (used_ + align - 1) / align * align;
    if (!current_ || at + size > kChunk) {
        if (stretchBytes_ - stretchUsed_ >= kChunk) {
            current_ = stretch_ + stretchUsed_;
            stretchUsed_ += kChunk;
            GS_SYMBOLS_UNPOISON(current_, kChunk);
        } else {
            chunks_.emplace_back(new unsigned char[kChunk]);
            current_ = chunks_.back().get();
        }
        at = 0;
    }
    used_ = at + size;
    return current_ + at;
}

void GSSymbolMemory::Expect(size_t bytes) {
    // One stretch a compile: the first guess bounds what is kept.
    if (stretch_) return;
    const size_t whole = bytes / Vok::HugePages::kSize * Vok::HugePages::kSize;
    if (whole < kSmallestStretch) return;
    void *p = Vok::HugePages::Map(whole);
    if (!p) return; // the chunks come from the heap as before
    stretch_ = static_cast<unsigned char *>(p);
    stretchBytes_ = whole;
    stretchUsed_ = 0;
    GS_SYMBOLS_POISON(stretch_, stretchBytes_);
}

void GSSymbolMemory::Clear() {
    chunks_.clear();
    current_ = nullptr;
    used_ = kChunk;
    if (stretch_) {
        GS_SYMBOLS_UNPOISON(stretch_, stretchBytes_);
        Vok::HugePages::Unmap(stretch_, stretchBytes_);
    }
    stretch_ = nullptr;
    stretchBytes_ = stretchUsed_ = 0;
}

GSSymbolTable::GSSymbolTable() { Reset(); }

GSClassSymbol *GSSymbolTable::LookupClass(const char *name, bool assignIndex) {
    GSSymbol *found = names_.Find(name);
    if (!found || found->kind != kSymClass) return nullptr;
    GSClassSymbol *c = static_cast<GSClassSymbol *>(found);
    if (assignIndex && c->classOrFunctionIndex == -1) {
        c->classOrFunctionIndex = classCounter++;
        if (recordIndexed) indexed_.push_back(c);
    }
    return c;
}

void GSSymbolTable::AssignIndex(GSFunctionSymbol *function) {
    if (function->classOrFunctionIndex == -1) {
        function->classOrFunctionIndex = functionCounter++;
        if (recordIndexed) indexed_.push_back(function);
    }
    if (function->owner && function->owner->classOrFunctionIndex == -1) {
        function->owner->classOrFunctionIndex = classCounter++;
        if (recordIndexed) indexed_.push_back(function->owner);
    }
}

GSSymbolTable::~GSSymbolTable() {
    FreeSymbols();
    delete texts_;
}

void GSSymbolTable::FreeSymbols() {
    names_.Clear();
    units_.Clear();
    for (GSSymbol *symbol : order_) Drop(symbol);
    order_.clear();
    symbolMemory_.Clear();
    currentUnit = nullptr;
}

void GSSymbolTable::Reset() {
    FreeSymbols();
    delete texts_;
    texts_ = new Utils::FrameMemory(kTextFrame);
    std::vector<const char *>().swap(shared_);
    sharedCopies_ = 0;
    classCounter = functionCounter = 0;
    std::vector<GSSymbol *>().swap(indexed_);
    recordIndexed = true;
}

const char *GSSymbolTable::CopyName(const char *name) {
    char *copy = texts_->StrDup(name);
    return copy ? copy : "";
}

const char *GSSymbolTable::ShareName(const char *name) {
    constexpr size_t kFirstSlots = 256, kMostSlots = 4096;
    const std::string_view text(name);
    const uint64_t hash = GSNameIndex::Mix(text);
    if (shared_.empty()) shared_.assign(kFirstSlots, nullptr);
    const char *&slot = shared_[size_t(hash) & (shared_.size() - 1)];
    if (slot && std::strcmp(slot, name) == 0) return slot;
    const char *copy = CopyName(name);
    if (!*copy) return copy;
    slot = copy;
    // More copies than slots: a larger cache (what it held is dropped but
    // this copy, later copies fill it).
    if (++sharedCopies_ > shared_.size() * 4 && shared_.size() < kMostSlots) {
        const size_t size = shared_.size() * 2;
        std::vector<const char *>().swap(shared_);
        shared_.assign(size, nullptr);
        shared_[size_t(hash) & (size - 1)] = copy;
        sharedCopies_ = 0;
    }
    return copy;
}

namespace {
std::string LowerName(const char *name) {
    std::string lower(name);
    for (char &c : lower) c = Vok::AsciiToLower(c);
    return lower;
}
} // namespace

namespace {
bool HasUpper(const char *name) {
    for (; *name; ++name)
        if (*name >= 'A' && *name <= 'Z') return true;
    return false;
}
} // namespace

bool GSSymbolTable::InsertGlobal(GSSymbol *symbol) {
    symbol->scopeLevel = 0;
    if (symbol->kind == kSymUnit) {
        // Units are keyed by their lower-cased name (a unit's name is read
        // by nothing else).
        if (HasUpper(symbol->name)) symbol->name = CopyName(LowerName(symbol->name).c_str());
        if (!units_.Insert(symbol)) return false;
    } else if (!names_.Insert(symbol, order_.size())) {
        return false;
    }
    order_.push_back(symbol);
    return true;
}

void GSSymbolTable::ReserveGlobals(size_t count) {
    names_.Reserve(names_.Count() + count);
    // Grown geometrically: each unit of a long chain of includes reserves
    // room for its few classes, and an exact reserve would copy the whole
    // order for every one of them.
    const size_t needed = order_.size() + count;
    if (needed > order_.capacity()) order_.reserve(std::max(needed, order_.capacity() * 2));
}

GSDependentSymbol *GSSymbolTable::FindUnit(const char *name) {
    if (!HasUpper(name)) return static_cast<GSDependentSymbol *>(units_.Find(name));
    return static_cast<GSDependentSymbol *>(units_.Find(LowerName(name)));
}

// Only the symbols given an index since the last clear hold one: the
// others are not walked (a walk of every symbol for every unit made a long
// chain of includes quadratic).
void GSSymbolTable::ClearIndices() {
    if (!recordIndexed) {
        for (GSSymbol *s : order_) {
            if (s->kind == kSymClass || s->kind == kSymFunction) s->classOrFunctionIndex = -1;
            if (s->kind == kSymClass)
                for (GSFunctionSymbol *f : static_cast<GSClassSymbol *>(s)->functions) f->classOrFunctionIndex = -1;
        }
    }
    for (GSSymbol *s : indexed_) s->classOrFunctionIndex = -1;
    indexed_.clear();
    classCounter = functionCounter = 0;
}

} // namespace GSCompiler
