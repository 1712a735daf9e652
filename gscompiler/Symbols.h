#pragma once
// Symbols of a compile: compiled units, classes, their functions and
// variables, and the symbol table that holds them and the scopes of the
// function being checked.
#include "contentdata/UtilsPool.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace GSCompiler {

// The hash of the symbol table and of the library's string table:
// h = h * 3 + c over the bytes (signed), from 0.
uint32_t NameHash(const char *text, size_t length);

// A growable array of trivially copyable items in one block: a pointer and
// two 32-bit counts, 16 bytes where a std::vector takes 24 (a class holds
// several, and a source may declare tens of thousands of classes).
template <typename T> class GSCompactList {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    GSCompactList() = default;
    GSCompactList(const GSCompactList &) = delete;
    GSCompactList &operator=(const GSCompactList &other) {
        if (this != &other) {
            clear();
            reserve(other.size());
            for (const T &item : other) push_back(item);
        }
        return *this;
    }
    ~GSCompactList() {
        if (!Borrowed()) std::free(data_);
    }

    void push_back(const T &item) {
        const T copy = item; // item may live in this list
        if (size_ == capacity()) Reserve(capacity() == 0 ? 1 : capacity() * 2);
        data_[size_++] = copy;
    }
    void reserve(size_t count) {
        if (count > capacity()) Reserve(count);
    }
    // Takes room for count items in storage the list does not own (the
    // symbols' memory, which goes with them: no block of the allocator's
    // per list); growing past it moves the items to a block of its own.
    void Borrow(T *storage, size_t count) {
        release();
        if (count > kMaxCount) throw std::bad_alloc();
        data_ = storage;
        capacity_ = uint32_t(count) | kBorrowed;
    }
    void clear() { size_ = 0; }
    // Frees the block (one of its own).
    void release() {
        if (!Borrowed()) std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_ & ~kBorrowed; }
    bool empty() const { return size_ == 0; }
    T *begin() { return data_; }
    T *end() { return data_ + size_; }
    const T *begin() const { return data_; }
    const T *end() const { return data_ + size_; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }
    T &back() { return data_[size_ - 1]; }

private:
    static constexpr uint32_t kBorrowed = 0x80000000u; // in capacity_: the storage is not ours
    static constexpr size_t kMaxCount = 0x7FFFFFFFu;
    bool Borrowed() const { return (capacity_ & kBorrowed) != 0; }
    void Reserve(size_t count) {
        if (count > kMaxCount) throw std::bad_alloc();
        T *grown;
        if (Borrowed()) {
            grown = static_cast<T *>(std::malloc(count * sizeof(T)));
            if (grown && size_ != 0) std::memcpy(static_cast<void *>(grown), data_, size_ * sizeof(T));
        } else {
            grown = static_cast<T *>(std::realloc(static_cast<void *>(data_), count * sizeof(T)));
        }
        if (!grown) throw std::bad_alloc();
        data_ = grown;
        capacity_ = uint32_t(count);
    }
    T *data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};

// A growable array of trivially copyable items that is most often empty:
// one pointer (8 bytes), null while empty, to a block that holds the two
// 32-bit counts before the items (a class's bases and its functions sorted
// by name, which most classes never fill).
template <typename T> class GSSparseList {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8);

public:
    GSSparseList() = default;
    GSSparseList(const GSSparseList &) = delete;
    GSSparseList &operator=(const GSSparseList &) = delete;
    ~GSSparseList() { release(); }

    // The bytes a list of count items takes (8-byte words), for Borrow.
    static constexpr size_t Words(size_t count) { return (kItems + count * sizeof(T) + 7) / 8; }
    // Takes room for count items in storage the list does not own (Words(count)
    // words of the symbols' memory, which goes with them: no block of the
    // allocator's per list); growing past it moves the items to a block of
    // its own.
    void Borrow(uint64_t *storage, size_t count) {
        release();
        if (count > kMaxCount) throw std::bad_alloc();
        block_ = reinterpret_cast<Block *>(storage);
        block_->size = 0;
        block_->capacity = uint32_t(count) | kBorrowed;
    }

    void push_back(const T &item) {
        const T copy = item; // item may live in this list
        if (size() == capacity()) Reserve(capacity() == 0 ? 1 : capacity() * 2);
        Items()[block_->size++] = copy;
    }
    // The list becomes count items copied from items.
    void Assign(const T *items, size_t count) {
        if (count > capacity()) Reserve(count);
        if (count == 0) {
            if (block_) block_->size = 0;
            return;
        }
        std::memcpy(static_cast<void *>(Items()), items, count * sizeof(T));
        block_->size = uint32_t(count);
    }
    void release() {
        if (block_ && !(block_->capacity & kBorrowed)) std::free(block_);
        block_ = nullptr;
    }
    // Room for at least count items.
    void reserve(size_t count) {
        if (count > capacity()) Reserve(count);
    }
    // Gives back the room behind the items of a block of its own (a list
    // that grew by doubling and will not grow again).
    void ShrinkToFit() {
        if (!block_ || (block_->capacity & kBorrowed) || block_->capacity == block_->size) return;
        if (block_->size == 0) {
            release();
            return;
        }
        if (void *shrunk = std::realloc(block_, kItems + size_t(block_->size) * sizeof(T))) {
            block_ = static_cast<Block *>(shrunk);
            block_->capacity = block_->size;
        }
    }
    size_t size() const { return block_ ? block_->size : 0; }
    size_t capacity() const { return block_ ? block_->capacity & ~kBorrowed : 0; }
    bool empty() const { return size() == 0; }
    T *begin() { return block_ ? Items() : nullptr; }
    T *end() { return begin() + size(); }
    const T *begin() const { return block_ ? Items() : nullptr; }
    const T *end() const { return begin() + size(); }
    T &operator[](size_t i) { return Items()[i]; }
    const T &operator[](size_t i) const { return Items()[i]; }

private:
    struct Block {
        uint32_t size;
        uint32_t capacity;
    };
    static constexpr uint32_t kBorrowed = 0x80000000u; // in capacity: the storage is not ours
    static constexpr size_t kMaxCount = 0x7FFFFFFFu;
    static constexpr size_t kItems = (sizeof(Block) + alignof(T) - 1) / alignof(T) * alignof(T);
    T *Items() const { return reinterpret_cast<T *>(reinterpret_cast<unsigned char *>(block_) + kItems); }
    void Reserve(size_t count) {
        if (count > kMaxCount) throw std::bad_alloc();
        const uint32_t size = uint32_t(this->size());
        Block *grown;
        if (block_ && (block_->capacity & kBorrowed)) {
            grown = static_cast<Block *>(std::malloc(kItems + count * sizeof(T)));
            if (grown && size != 0) std::memcpy(static_cast<void *>(grown), block_, kItems + size * sizeof(T));
        } else {
            grown = static_cast<Block *>(std::realloc(static_cast<void *>(block_), kItems + count * sizeof(T)));
        }
        if (!grown) throw std::bad_alloc();
        block_ = grown;
        block_->size = size;
        block_->capacity = uint32_t(count);
    }
    Block *block_ = nullptr;
};

enum GSSymbolKind : int32_t { kSymUnit = 1, kSymVariable = 2, kSymFunction = 3, kSymClass = 4 };

// Symbols are found through the table's hashes of names (never chained
// through themselves) and ended by GSSymbolTable::Drop by their kind, so a
// symbol holds only what it says: no links, no table of virtual functions
// (a member variable is 48 bytes, the most numerous symbol of a large
// class).
class GSSymbol {
public:
    // name must outlive the symbol (it lives in the table's text memory).
    GSSymbol(const char *name, int32_t kind) : name(name), kind(int16_t(kind)) {}
    GSSymbol(const GSSymbol &) = delete;
    GSSymbol &operator=(const GSSymbol &) = delete;

    const char *name;
    int32_t index = -1;
    int32_t classOrFunctionIndex = -1;
    uint32_t specifiers = 0;
    int32_t data = 0;
    int16_t valueType = 12;
    int16_t scopeLevel = -1;
    int16_t kind;
};

// A compiled unit: named by its file name without folder; unit names compare
// without regard to case.
class GSDependentSymbol : public GSSymbol {
public:
    explicit GSDependentSymbol(const char *name) : GSSymbol(name, kSymUnit) {}

    uint32_t sourceCrc = 0;
    uint32_t nameCrc = 0;
};

struct GSNode;
class GSClassSymbol;
class GSSymbolTable;

// A variable: a local (index = its slot; parameters from 1) or a member of
// a class (index = its number among the class's own variables; a "define"
// member keeps its constant instead: defineKind is the constant's sub-kind,
// or one of the kDefine states below).
class GSVariableSymbol : public GSSymbol {
public:
    explicit GSVariableSymbol(const char *name) : GSSymbol(name, kSymVariable) {}
    // Class of a class-typed variable, else "" (a member's in the table's
    // text memory, a local's in the unit's text).
    const char *className = "";
    GSClassSymbol *owner = nullptr;
};

// A "define" member: a member variable with the state of its initialiser
// and its constant (only defines are made as this kind).
class GSDefineSymbol : public GSVariableSymbol {
public:
    explicit GSDefineSymbol(const char *name) : GSVariableSymbol(name) {}
    GSNode *decl = nullptr; // while pending: its declarator (owner unit's tree)
    int32_t defineKind = 0; // its constant sub-kind, or a kDefine state
    int32_t defineInt = 0;
    float defineFloat = 0;
    const char *defineText = ""; // a string constant's text (the table's text memory)
};
static_assert(sizeof(void *) != 8 || sizeof(GSVariableSymbol) == 48, "a member variable is 48 bytes");

// States of a "define" member before (or instead of) its constant: its
// initialiser is checked the first time the define is used, or when its
// class is checked, so a define may use any other define.
constexpr int32_t kDefineFailed = -1;     // no constant: every use is untyped
constexpr int32_t kDefinePending = -2;    // not checked yet
constexpr int32_t kDefineEvaluating = -3; // being checked (a use now is a cycle)
constexpr int32_t kDefineListed = -4;     // pending, and listed in the names being found (see DefinesInFront)

// A function of a class, entered under its key "::name(types)"; index is its
// own slot index in the class, classOrFunctionIndex its function index.
class GSFunctionSymbol : public GSSymbol {
public:
    explicit GSFunctionSymbol(const char *key) : GSSymbol(key, kSymFunction) {}
    // Local variable slots of the body (data: parameter slots). A body
    // within the limit has at most kMaxLocalSlots, so 16 bits serve (first:
    // it takes the room the common part leaves at its end); more (a body
    // past the limit, already reported) is kept as 0xFFFF and read back as
    // more than a slot operand holds.
    void SetLocalSlots(int32_t slots) { localSlots_ = uint16_t(slots < 0xFFFF ? slots : 0xFFFF); }
    int32_t LocalSlots() const { return localSlots_ == 0xFFFF ? 0x10000 : localSlots_; }
    uint16_t localSlots_ = 0;
    // Texts in the table's memory.
    const char *plainName = "";
    const char *className = ""; // class of a class-typed return value ("" for none)
    const char *signature = ""; // "$" + return type name + "@" + key
    struct Parameter {
        int32_t type;
        const char *className; // "" for a parameter of no class type
    };
    // The parameters' types (in the table's symbol memory): an entry
    // whose type is their count stands in front of them, so a function
    // without parameters holds no count.
    std::span<const Parameter> Parameters() const {
        if (!parameterList) return {};
        return {parameterList, size_t(uint32_t(parameterList[-1].type))};
    }
    const Parameter *parameterList = nullptr;
    GSClassSymbol *owner = nullptr;
    int32_t line = 0;
    int32_t bodyCode = -1; // its record in the code store, once made (a body's as it is checked,
                           // a native's by the class pass)
};
static_assert(sizeof(void *) != 8 || sizeof(GSFunctionSymbol) == 80, "a function is 80 bytes");

// Prototype bit on function symbols: declared without a body.
constexpr uint32_t kSpecPrototype = 0x2000000;

// Symbols found by name (without owning them): up to two held in the
// index itself (most classes have a few members: no block of their own),
// more through open addressing over a power-of-two array, at most three
// quarters full, a pointer a slot and no node per symbol.
class GSNameIndex {
public:
    GSNameIndex() = default;
    GSNameIndex(const GSNameIndex &) = delete;
    GSNameIndex &operator=(const GSNameIndex &) = delete;
    ~GSNameIndex() { Clear(); }
    // Adds a symbol; false (not added) when one of that name is there.
    bool Insert(GSSymbol *symbol);
    GSSymbol *Find(std::string_view name) const;
    size_t Count() const { return count_; }
    // Room for count symbols in all, so that inserting up to that many
    // never grows the array again.
    void Reserve(size_t count);
    // Every symbol, in no particular order.
    template <typename F> void ForEach(F &&f) const {
        if (capacity_ == 0) {
            for (uint32_t i = 0; i < count_; ++i) f(room_.inline_[i]);
            return;
        }
        for (uint32_t i = 0; i < capacity_; ++i)
            if (room_.slots[i]) f(room_.slots[i]);
    }
    // Frees the array; the symbols held in the index itself stay where
    // they are (a list may have borrowed that room), uncounted.
    void Clear();
    // The room of the symbols held in the index itself, null where they
    // are in the array: a list of them in another order may borrow it.
    GSSymbol **Inline() { return capacity_ != 0 ? nullptr : room_.inline_; }

    // The hash the slots are placed by, and whether a symbol has the name.
    static uint64_t Mix(std::string_view name);
    static bool Named(const GSSymbol *symbol, std::string_view name);

private:
    static constexpr uint32_t kInline = 2;
    // The slot holding name, or the empty slot where it would go.
    size_t Slot(std::string_view name) const;
    void Grow() { Rehash(capacity_ != 0 ? size_t(capacity_) * 2 : 4); }
    void Rehash(size_t capacity);
    // Up to kInline symbols in the index itself (capacity_ 0), or the
    // array of capacity_ slots: one room serves both (24 bytes an index).
    union Room {
        GSSymbol *inline_[2];
        GSSymbol **slots;
    };
    static_assert(kInline == 2);
    Room room_ = {{nullptr, nullptr}};
    uint32_t capacity_ = 0;
    uint32_t count_ = 0;
};

// The global scope's symbols found by name, through open addressing over a
// power-of-two array, at most three quarters full, of 4-byte slots: each
// the symbol's place in the list of every global symbol + 1 (0: empty).
// (The scope holds every class of a compile: half the room of pointers.)
class GSPlaceIndex {
public:
    explicit GSPlaceIndex(const std::vector<GSSymbol *> &places) : places_(places) {}
    GSPlaceIndex(const GSPlaceIndex &) = delete;
    GSPlaceIndex &operator=(const GSPlaceIndex &) = delete;
    // Adds the symbol at place; false (not added) when one of that name is there.
    bool Insert(GSSymbol *symbol, size_t place);
    GSSymbol *Find(std::string_view name) const;
    size_t Count() const { return count_; }
    // Room for count symbols in all.
    void Reserve(size_t count);
    void Clear();

private:
    size_t Slot(std::string_view name) const;
    void Rehash(size_t capacity);
    const std::vector<GSSymbol *> &places_;
    std::vector<uint32_t> slots_;
    size_t count_ = 0;
};

// The members of a class, found by name; their order is that of the
// library's member table: 31 buckets by NameHash, each in strcmp order.
// The table ends its members (made by GSSymbolTable::Make, whose memory
// holds them).
class GSMemberTable {
public:
    static constexpr uint32_t kBuckets = 31;
    GSMemberTable() = default;
    GSMemberTable(const GSMemberTable &) = delete;
    GSMemberTable &operator=(const GSMemberTable &) = delete;
    ~GSMemberTable();
    // Adds a member; false (the member not taken) when one of that name is there.
    bool Insert(GSSymbol *member);
    // Room for count members in all (a class's declarations, counted first).
    void Reserve(size_t count) { index_.Reserve(count); }
    // Null once the index is let go.
    GSSymbol *Find(const char *name) const { return index_.Find(name); }
    // Every member, in no particular order, while the index is there.
    template <typename F> void ForEachIndexed(F &&f) const { index_.ForEach(f); }
    size_t Count() const { return Released() ? ordered_.size() : index_.Count(); }
    // Every member in the member table's order (sorted once after a change;
    // with memory, a list made there keeps its items in it).
    const GSCompactList<GSSymbol *> &Ordered(GSSymbolTable *memory = nullptr);
    // Lets the index go once the order is made and no member is looked up
    // by name again (code generation is done): Find finds nothing then,
    // Ordered and Count stay.
    void ReleaseIndex();

private:
    // No flags of their own (a class symbol is smaller without them): the
    // index only grows until it is let go, and the order holds every
    // member once made, so the counts tell both states.
    bool Released() const { return index_.Count() == 0 && !ordered_.empty(); }
    bool OrderedValid() const { return ordered_.size() == index_.Count() || Released(); }
    GSNameIndex index_;
    GSCompactList<GSSymbol *> ordered_;
};

// A class: its member table, its bases, its functions as listed, the
// defining unit and the member counters.
class GSClassSymbol : public GSSymbol {
public:
    struct Base {
        GSClassSymbol *symbol;
        int32_t variableSlot; // slot of the base's first member variable
        int32_t functionSlot; // first function slot of the base
    };

    explicit GSClassSymbol(const char *name) : GSSymbol(name, kSymClass) {}

    // Adds a member; false when one of that name is there.
    bool AddMember(GSSymbol *member) { return members.Insert(member); }
    GSSymbol *FindMember(const char *name) const { return members.Find(name); }
    // The functions of classes of many functions sorted by plain name
    // (equal names as listed), made once per class for the finder's
    // lookups (a class of a few functions is searched as listed: no list
    // of its own).
    class ByNameCache {
    public:
        const std::vector<GSFunctionSymbol *> &Sorted(const GSClassSymbol *c);

    private:
        std::unordered_map<const GSClassSymbol *, std::vector<GSFunctionSymbol *>> sorted_;
    };
    // A function of this class or its bases by plain name and argument count,
    // in the order listed (the class's own, else the first base's that has one).
    std::vector<GSFunctionSymbol *> FindFunctions(const char *name, int32_t count, ByNameCache &cache);

    // A base as written (16 bytes: a class may name thousands): its name
    // (in the table's text memory) and line, its name standing for its
    // class once resolved.
    struct BaseName {
        const void *named; // the name's text, or (resolved) the class
        int32_t line;
        bool resolved;
        const char *Name() const {
            return resolved ? static_cast<const GSClassSymbol *>(named)->name : static_cast<const char *>(named);
        }
        GSClassSymbol *Symbol() const {
            return resolved ? const_cast<GSClassSymbol *>(static_cast<const GSClassSymbol *>(named)) : nullptr;
        }
    };

    // Calls visit(base, variableSlot, functionSlot) for each entry of the
    // base list in order: each base as written, followed by its own list
    // (the bases are resolved; the depth of the walk is the derivation's,
    // which the checks bound).
    template <typename Visit>
    void ForEachBaseEntry(Visit &&visit, int32_t variableOffset = 0, int32_t functionOffset = 0) const {
        int32_t variables = variableOffset, functions = functionOffset;
        for (const BaseName &written : baseNames) {
            const GSClassSymbol *b = written.Symbol();
            if (!b) continue;
            visit(*b, variables + b->firstVariableSlot, functions + b->firstFunctionSlot);
            b->ForEachBaseEntry(visit, variables, functions);
            variables += b->firstVariableSlot + b->variableCount;
            functions += b->firstFunctionSlot + b->FunctionCount();
        }
    }

    GSMemberTable members;
    GSSparseList<BaseName> baseNames;
    // Resolved: each class among its bases once, where it first stands in
    // the base list (its bases, each followed by its own), with the slots
    // it has there. The list itself, which names a class as often as it is
    // reached (a class that names one base twice doubles its list), is
    // never held: baseEntries counts it, and the writer walks it through
    // the bases as written (ForEachBaseEntry).
    GSSparseList<Base> bases;
    GSCompactList<GSFunctionSymbol *> functions;
    // The index of the defining unit (kept in the symbol's index, which a
    // class does not use otherwise).
    int32_t UnitIndex() const { return index; }
    void SetUnitIndex(int32_t unit) { index = unit; }
    // Its own functions (each function's index is its place in the list).
    int32_t FunctionCount() const { return int32_t(functions.size()); }
    int32_t variableCount = 0;
    int32_t firstVariableSlot = 0;
    int32_t firstFunctionSlot = 0;
    int32_t depth : 10 = 0;             // levels of derivation below it (0: no bases; at most 257)
    int32_t resolveState : 3 = 0;       // 0 not resolved, 1 resolving, 2 done, 3 failed
    uint32_t hasThread : 1 = 0;
    uint32_t baseEntries : 17 = 0;      // the entries of its base list (at most 65535)
    // Resolved, its bases are not held but walked (see Bases): its bases
    // as written where none has bases of its own, or its one base followed
    // by that base's own bases (a chain of classes each deriving from the
    // one before held each class's whole chain), none named twice.
    uint32_t basesWalked : 1 = 0;

    // The resolved bases (see bases), held or (basesWalked) walked through
    // the bases as written, each entry's slots worked out as the walk goes
    // (16 bytes a base less for most classes).
    class BaseIterator {
    public:
        Base operator*() const {
            if (held_) return held_[at_];
            const GSClassSymbol *b = written_[at_].Symbol();
            return {const_cast<GSClassSymbol *>(b), variables_ + b->firstVariableSlot,
                    functions_ + b->firstFunctionSlot};
        }
        BaseIterator &operator++() {
            --left_;
            if (held_) {
                ++at_;
                return *this;
            }
            const GSClassSymbol *b = written_[at_].Symbol();
            if (linked_) {
                // The one base's own list follows it, at the same slots.
                *this = b->Bases().begin();
                return *this;
            }
            variables_ += b->firstVariableSlot + b->variableCount;
            functions_ += b->firstFunctionSlot + b->FunctionCount();
            ++at_;
            return *this;
        }
        bool operator!=(const BaseIterator &other) const { return left_ != other.left_; }

    private:
        friend class GSClassSymbol;
        BaseIterator() = default;
        const Base *held_ = nullptr;
        const BaseName *written_ = nullptr;
        size_t at_ = 0;
        size_t left_ = 0; // entries from here to the end of the whole walk
        int32_t variables_ = 0, functions_ = 0;
        bool linked_ = false;
    };
    struct BaseRange {
        BaseIterator first;
        size_t count;
        BaseIterator begin() const { return first; }
        BaseIterator end() const { return BaseIterator(); }
        size_t size() const { return count; }
        bool empty() const { return count == 0; }
    };
    BaseRange Bases() const {
        BaseIterator first;
        if (basesWalked) {
            first.written_ = baseNames.begin();
            first.linked_ = baseNames.size() == 1;
            first.left_ = baseEntries;
        } else {
            first.held_ = bases.begin();
            first.left_ = bases.size();
        }
        return {first, first.left_};
    }

    // Lets go of what finds members by name and of the resolved bases
    // (code generation is done: the writer walks the bases as written).
    void ReleaseLookups() {
        members.ReleaseIndex();
        bases.release();
    }
};
static_assert(sizeof(void *) != 8 || sizeof(GSClassSymbol) == 120, "a class is 120 bytes");

// Memory for the symbols of one compile, taken in chunks and freed
// together (a symbol is ended in place by its owner, never deleted).
class GSSymbolMemory {
public:
    GSSymbolMemory() = default;
    GSSymbolMemory(const GSSymbolMemory &) = delete;
    GSSymbolMemory &operator=(const GSSymbolMemory &) = delete;
    ~GSSymbolMemory() { Clear(); }

    void *Alloc(size_t size, size_t align);
    void Clear();
    // At least bytes more will be taken before the memory is cleared (the
    // symbols of the member names a parse kept): where that is a few huge
    // pages or more, the next chunks are carved from one stretch of whole
    // huge pages no larger than that, which costs a page fault per 2 MB
    // filled instead of one per 4 KB, and no memory beyond the 4 KB pages'
    // once it is filled (the part never touched is never given pages).
    // Where the system gives no stretch, chunks come as before.
    void Expect(size_t bytes);
    // What the stretch holds (0: none); for tests.
    size_t StretchBytes() const { return stretchBytes_; }

    // Below this, Expect takes no stretch.
    static constexpr size_t kSmallestStretch = size_t(4) << 20;

private:
    // 64 KB: the size of the syntax tree's chunks that the checks free
    // while symbols are made, so the symbols take that memory again.
    static constexpr size_t kChunk = 64 * 1024;
    std::vector<std::unique_ptr<unsigned char[]>> chunks_;
    unsigned char *current_ = nullptr; // the chunk being filled
    size_t used_ = kChunk;             // in it
    unsigned char *stretch_ = nullptr;  // huge pages, carved a chunk at a time
    size_t stretchBytes_ = 0;
    size_t stretchUsed_ = 0;
};

// The symbol table of one compile.
class GSSymbolTable {
public:
    static constexpr uint32_t kTextFrame = 4096;

    GSSymbolTable();
    ~GSSymbolTable();
    GSSymbolTable(const GSSymbolTable &) = delete;
    GSSymbolTable &operator=(const GSSymbolTable &) = delete;

    // Empties the table: every symbol freed, fresh text memory.
    void Reset();
    // A symbol in the table's symbol memory. Entered into the global scope
    // or a member table, it is ended with it; one entered nowhere is ended
    // with Drop.
    template <typename T, typename... Args> T *Make(Args &&...args) {
        return new (symbolMemory_.Alloc(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
    }
    // An array of count trivially destructible T in the table's symbol
    // memory (uninitialised; it goes with the symbols).
    // At least bytes of symbols will be made (see GSSymbolMemory::Expect).
    void ExpectSymbols(size_t bytes) { symbolMemory_.Expect(bytes); }
    template <typename T> T *MakeArray(size_t count) {
        static_assert(std::is_trivially_destructible_v<T>);
        return static_cast<T *>(symbolMemory_.Alloc(sizeof(T) * count, alignof(T)));
    }
    // Ends a symbol made by Make (by its kind; variables and units hold
    // nothing that needs ending).
    static void Drop(GSSymbol *symbol);
    // A copy of name in the table's text memory.
    const char *CopyName(const char *name);
    // The same, shared with an equal text copied through it before where
    // one of the last few such copies had that text (the functions of many
    // classes carry the same signatures and parameter class names). "" for
    // a text too long for the table's texts, as CopyName.
    const char *ShareName(const char *name);
    // Enters a symbol into the global scope; false (the symbol not taken)
    // when an equal one is there.
    bool InsertGlobal(GSSymbol *symbol);
    // Room for count more global symbols (a unit's classes, counted first).
    void ReserveGlobals(size_t count);
    // Gives back the room of the global order no symbol took (every unit
    // is compiled).
    void ShrinkGlobals() { order_.shrink_to_fit(); }
    // The global unit symbol of that name, or null.
    GSDependentSymbol *FindUnit(const char *name);
    // Sets every class and function index back to -1 and both counters to 0.
    void ClearIndices();
    int32_t GlobalCount() const { return int32_t(order_.size()); }

    // The class of that name, or null; a found class without an index gets
    // the next class index.
    GSClassSymbol *LookupClass(const char *name, bool assignIndex = true);
    // The same for a class in hand (a base entry, found by its name when it
    // was resolved): no lookup by name.
    void AssignClassIndex(GSClassSymbol *c) {
        if (c->classOrFunctionIndex != -1) return;
        c->classOrFunctionIndex = classCounter++;
        if (recordIndexed) indexed_.push_back(c);
    }
    // Gives a function (and its class) an index when it has none.
    void AssignIndex(GSFunctionSymbol *function);
    // Lets go of the global scope's index (the library is being written and
    // no class is looked up by name again): LookupClass finds nothing
    // after it; the symbols stay.
    void ReleaseGlobalIndex() { names_.Clear(); }
    // Every symbol of the global table, in the order entered.
    const std::vector<GSSymbol *> &Globals() const { return order_; }

    GSDependentSymbol *currentUnit = nullptr;
    int32_t classCounter = 0;
    int32_t functionCounter = 0;
    // Whether the symbols given an index are noted for ClearIndices (else it
    // walks every symbol): cleared for the root unit's checks and code
    // generation, after which no clear comes.
    bool recordIndexed = true;

private:
    void FreeSymbols();
    std::vector<GSSymbol *> indexed_; // given an index since the last ClearIndices

    // The global scope, found by name through hashes of our own (its order
    // reaches no output: the writer places classes by index): units by
    // their name without regard to case, every other symbol by its name.
    std::vector<GSSymbol *> order_;
    GSPlaceIndex names_{order_};
    GSNameIndex units_; // by the lower-cased name
    Utils::FrameMemory *texts_ = nullptr;
    // ShareName's copies: a slot per hash (the last copy whose hash falls
    // there), doubled from 256 slots up to 4,096 as copies are made (a few
    // functions take a few kilobytes); emptied with the texts.
    std::vector<const char *> shared_;
    size_t sharedCopies_ = 0;
    GSSymbolMemory symbolMemory_;
};

} // namespace GSCompiler
