#pragma once
// The records code generation makes and the library writer stores: one
// class code record per class of the root unit, holding one function code
// record per function, and the string table that both fill.
#include "gscompiler/Symbols.h"
#include "vokbase/BulkMemory.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace GSCompiler {

class GSClassSymbol;
class GSFunctionSymbol;

// The library's string table: 61 buckets keyed by h = h * 3 + c (signed
// bytes), each chain in ascending strcmp order; indices in order of first use.
class GSStringTable {
public:
    static constexpr uint32_t kBuckets = 61;
    // The index of text, interned on first use.
    uint32_t Intern(std::string_view text);
    uint32_t Count() const { return uint32_t(texts_.size()); }
    // The text of an index; its data is followed by a NUL.
    std::string_view Text(uint32_t index) const { return Data(texts_[index]); }
    // Calls visit(index) for every index in text-area order: bucket 0 to
    // 60, each chain in order. Only a byte a text and one chain are held
    // (no list of every index), so it is walked again where needed.
    template <typename F> void VisitAreaOrder(F &&visit) const { VisitAreaOrder(Buckets(), visit); }
    // The same with each text's bucket, by index, worked out once
    // (Buckets) for walks that follow each other.
    template <typename F> void VisitAreaOrder(const std::vector<uint8_t> &bucketOf, F &&visit) const {
        std::vector<uint32_t> chain;
        for (uint32_t b = 0; b < kBuckets; ++b) {
            SortedChain(bucketOf, b, chain);
            for (uint32_t index : chain) visit(index);
        }
    }
    static uint32_t Hash(std::string_view text);
    // Lets go of what finds a text's index (every text the library writes
    // is interned): an Intern after it finds its way again.
    void ReleaseLookup() { std::vector<Slot>().swap(slots_); }

    // Each text's bucket, by index (a byte a text).
    std::vector<uint8_t> Buckets() const;

private:
    // Found through open addressing over a power-of-two array, at most
    // three quarters full: each slot the text's index + 1 (0: empty), 4
    // bytes (a text's hash is worked out again where the array grows).
    using Slot = uint32_t;
    // A text, kept NUL-ended in the table's chunks (its size is where the
    // NUL is: a text holds none): its chunk's number (high 16 bits) and
    // its offset there (low 16 bits), 4 bytes a text.
    struct Entry {
        uint32_t at;
    };
    // Whether the entry holds text.
    bool Holds(const Entry &entry, std::string_view text) const {
        const char *data = Data(entry);
        return std::strncmp(data, text.data(), text.size()) == 0 && data[text.size()] == 0;
    }
    static constexpr size_t kChunk = 64 * 1024;
    const char *Data(const Entry &entry) const { return chunks_[entry.at >> 16].get() + (entry.at & 0xFFFF); }
    static uint32_t Mix(std::string_view text);
    // The indices of bucket's chain, in strcmp order of their texts.
    void SortedChain(const std::vector<uint8_t> &bucketOf, uint32_t bucket, std::vector<uint32_t> &chain) const;
    void Grow();
    // Keeps a copy of text; gives where it is.
    uint32_t Keep(std::string_view text);
    std::deque<Entry> texts_;
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<char[]>> chunks_; // the texts, taken kChunk at a time (a longer one alone)
    char *chunk_ = nullptr;                       // the chunk being filled
    size_t chunkUsed_ = kChunk;
};

// The bytes of a function's code as they are made: a block of the C heap
// with room in front for its packed record's header (GSCBody), so that the
// code store keeps a long body's code where it was made instead of copying
// it (a copy touches as many fresh pages again).
class GSCodeBytes {
public:
    static constexpr size_t kHead = 24; // sizeof(GSCBody)
    GSCodeBytes() = default;
    GSCodeBytes(const GSCodeBytes &) = delete;
    GSCodeBytes &operator=(const GSCodeBytes &) = delete;
    GSCodeBytes(GSCodeBytes &&other) noexcept { *this = std::move(other); }
    GSCodeBytes &operator=(GSCodeBytes &&other) noexcept {
        if (this != &other) {
            std::free(block_);
            block_ = std::exchange(other.block_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~GSCodeBytes() { std::free(block_); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return capacity_; }
    uint8_t *data() { return block_ ? block_ + kHead : nullptr; }
    const uint8_t *data() const { return block_ ? block_ + kHead : nullptr; }
    uint8_t &operator[](size_t at) { return block_[kHead + at]; }
    void clear() { size_ = 0; }
    void reserve(size_t bytes) {
        if (bytes > capacity_) Grow(bytes);
    }
    void push_back(uint8_t byte) {
        if (size_ == capacity_) Grow(size_ < 512 ? 1024 : 2 * size_);
        block_[kHead + size_++] = byte;
    }
    void resize(size_t bytes, uint8_t fill) {
        reserve(bytes);
        if (bytes > size_) std::memset(block_ + kHead + size_, fill, bytes - size_);
        size_ = bytes;
    }
    // Hands the block over, grown to total bytes (the header's room
    // included): it is the caller's to free (std::free); the buffer is
    // empty and holds no block then.
    uint8_t *Release(size_t total) {
        if (total > kHead + capacity_) Grow(total - kHead);
        size_ = capacity_ = 0;
        return std::exchange(block_, nullptr);
    }

private:
    // Grows by realloc; a block of 2 MB or more made while little is in it
    // (a long body's room reserved at its start) is made afresh in huge
    // pages (see Grow in CodeGen.cpp).
    void Grow(size_t bytes);
    uint8_t *block_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Where a long body's arrays live: a block of 1 MB or more in huge pages
// (aligned to 2 MB and advised so: a page fault per 2 MB, not per 4 KB),
// a smaller one on the C heap. Smaller blocks stay small pages, so a short
// source does not pay a 2 MB page for a few hundred kilobytes.
template <class T> class GSLargeAllocator {
public:
    using value_type = T;
    static constexpr size_t kLarge = size_t(1) << 20;
    GSLargeAllocator() noexcept = default;
    template <class U> GSLargeAllocator(const GSLargeAllocator<U> &) noexcept {}
    T *allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        const size_t bytes = n * sizeof(T);
        if (bytes >= kLarge) {
            const size_t total = Vok::HugePages::Round(bytes);
            if (void *block = std::aligned_alloc(Vok::HugePages::kSize, total)) {
                Vok::HugePages::Advise(block, total);
                return static_cast<T *>(block);
            }
        }
        void *block = std::malloc(bytes ? bytes : 1);
        if (!block) throw std::bad_alloc();
        return static_cast<T *>(block);
    }
    void deallocate(T *block, size_t) noexcept { std::free(block); }
    template <class U> bool operator==(const GSLargeAllocator<U> &) const noexcept { return true; }
};

struct GSCFunction {
    struct LineDebugInfo {
        uint32_t offset;
        int32_t line;
    };
    GSFunctionSymbol *symbol = nullptr;
    GSCodeBytes code;
    std::vector<int32_t> refSlots; // reference-typed parameters, then locals
    // A long body's entries are megabytes: in huge pages (see GSCodeBytes).
    std::vector<LineDebugInfo, GSLargeAllocator<LineDebugInfo>> lines;
    int32_t depth = 0;
    int32_t maxDepth = 0;
    int32_t currentLine = 0;
    int32_t parameterSlots = 0;   // parameters (slot 0 not counted)
    int32_t localSlots = 0;
    int32_t highestTemporary = 0; // C: starts at 0, the highest temporary slot used

    // A body made while its tree was there: its string and class operands
    // (a text, or a class) at code offsets, filled in by the class pass, and
    // its messages. Held only by a body that has any, and let go once the
    // class pass has completed it: most records carry just this pointer.
    // A reference is 16 bytes: a string operand names its text in the
    // body's texts, where each text stands once however often the body
    // uses it (a body of 100,000 uses of a few texts held a copy a use).
    struct Ref {
        uint32_t at;
        int32_t line; // of the instruction, for a message about its operand
        // A class (aligned, so its low bit is clear), or a text's offset in
        // the body's texts shifted up one with the low bit set.
        uintptr_t what;
        bool IsClass() const { return (what & 1) == 0; }
        GSClassSymbol *Class() const { return reinterpret_cast<GSClassSymbol *>(what); }
        uint32_t TextAt() const { return uint32_t(what >> 1); }
    };
    static_assert(sizeof(void *) != 8 || sizeof(Ref) == 16, "an operand left for the class pass is 16 bytes");
    struct Message {
        bool unit; // a unit's error with its line, else a plain text
        int32_t line;
        std::string text;
    };
    // The references of a body, in blocks that double from 2 to 256
    // references (4 KB) and then stay that size: a long body's grow
    // without a copy, and a body of one string operand holds 32 bytes for
    // it (a deque took a block of 512 and its map of 64).
    class RefList {
    public:
        size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        Ref &operator[](size_t i) {
            const auto [block, at] = Where(i);
            return blocks_[block][at];
        }
        const Ref &operator[](size_t i) const { return const_cast<RefList &>(*this)[i]; }
        void push_back(const Ref &ref) {
            const auto [block, at] = Where(size_);
            if (block == blocks_.size()) blocks_.emplace_back(new Ref[block < kDoublings ? size_t(2) << block : kLargest]);
            blocks_[block][at] = ref;
            ++size_;
        }
        void swap(RefList &other) noexcept {
            blocks_.swap(other.blocks_);
            std::swap(size_, other.size_);
        }
        template <typename L, typename R> class Iterator {
        public:
            Iterator(L *list, size_t at) : list_(list), at_(at) {}
            R &operator*() const { return (*list_)[at_]; }
            Iterator &operator++() {
                ++at_;
                return *this;
            }
            bool operator!=(const Iterator &other) const { return at_ != other.at_; }

        private:
            L *list_;
            size_t at_;
        };
        Iterator<RefList, Ref> begin() { return {this, 0}; }
        Iterator<RefList, Ref> end() { return {this, size_}; }
        Iterator<const RefList, const Ref> begin() const { return {this, 0}; }
        Iterator<const RefList, const Ref> end() const { return {this, size_}; }

    private:
        static constexpr size_t kDoublings = 8, kLargest = 256;
        static constexpr size_t kDoubled = 510; // 2 + 4 + ... + 256
        // The block of reference i and its place there.
        static std::pair<size_t, size_t> Where(size_t i) {
            if (i >= kDoubled) return {kDoublings + (i - kDoubled) / kLargest, (i - kDoubled) % kLargest};
            const size_t block = size_t(std::bit_width(i + 2)) - 2; // blocks before it hold 2^(block+1) - 2
            return {block, i - ((size_t(2) << block) - 2)};
        }
        std::vector<std::unique_ptr<Ref[]>> blocks_;
        size_t size_ = 0;
    };
    struct Deferred {
        RefList refs;
        std::vector<Message> messages;
        // The texts of the string operands, each NUL-ended and kept once
        // (found again through slots: each a text's hash and offset + 1,
        // 0 empty, at most half full), in the order first used.
        std::string texts;
        std::vector<uint64_t> slots;
        uint32_t textCount = 0;
        // The offset of text (up to its first NUL) in texts, kept there on
        // first use.
        uint32_t KeepText(const char *text);
        std::string_view Text(uint32_t at) const { return std::string_view(texts.data() + at); }
    };
    std::unique_ptr<Deferred> deferred;
    bool recordLines = false;
    // Whether the body failed (its messages say why).
    bool failed = false;
};
static_assert(sizeof(void *) != 8 || sizeof(GSCFunction) == 120, "a function code record is 120 bytes");

// A finished function record, packed: this header, then its code bytes
// (to a 4-byte bound), its reference slots (int32) and its lines (offset,
// line), in one block of the code store's chunks (no block of its own per
// vector), or, for a record larger than a chunk, in the block its code was
// made in.
struct GSCBody {
    // Slots are 16-bit operands, so the counts of slots fit 16 bits (a
    // record whose counts do not is made as a failed one).
    uint16_t parameterSlots; // parameters (slot 0 not counted)
    uint16_t localSlots;
    uint16_t highestTemporary;
    uint16_t refCount;
    uint32_t maxDepth;
    uint32_t lineCount;
    uint32_t codeSize;
    uint32_t deferred : 31; // its block of deferred operands and messages in the store + 1; 0: none
    uint32_t failed : 1;

    static size_t CodeRoom(size_t codeSize) { return (codeSize + 3) & ~size_t(3); }
    uint8_t *Code() { return reinterpret_cast<uint8_t *>(this + 1); }
    const uint8_t *Code() const { return reinterpret_cast<const uint8_t *>(this + 1); }
    const int32_t *RefSlots() const { return reinterpret_cast<const int32_t *>(Code() + CodeRoom(codeSize)); }
    const GSCFunction::LineDebugInfo *Lines() const {
        return reinterpret_cast<const GSCFunction::LineDebugInfo *>(RefSlots() + refCount);
    }
};
static_assert(alignof(GSCBody) == 4 && sizeof(GSCBody) == 24, "records are packed on 4-byte bounds, a 24-byte header");
static_assert(sizeof(GSCBody) == GSCodeBytes::kHead, "the code's block has room for its record's header");

// The function records of a compile, packed one behind the other in 64 KB
// chunks (a larger record in a block of its own) and freed together. The
// deferred operands and messages of a body made before the class pass are
// kept aside until the class pass takes them.
class GSCodeStore {
public:
    GSCodeStore() = default;
    // A store moved from is empty (it fills no chunk it no longer owns).
    GSCodeStore(GSCodeStore &&other) noexcept { *this = std::move(other); }
    GSCodeStore &operator=(GSCodeStore &&other) noexcept {
        records_ = std::move(other.records_);
        deferred_ = std::move(other.deferred_);
        chunks_ = std::move(other.chunks_);
        chunk_ = std::exchange(other.chunk_, nullptr);
        chunkLeft_ = std::exchange(other.chunkLeft_, 0);
        chunkNumber_ = std::exchange(other.chunkNumber_, 0);
        other.records_.clear();
        other.deferred_.clear();
        other.chunks_.clear();
        return *this;
    }
    // Packs code (its deferred block is taken over); gives the record's number.
    uint32_t Add(GSCFunction &code);
    GSCBody *operator[](uint32_t number) const {
        const uint32_t at = records_[number];
        return reinterpret_cast<GSCBody *>(chunks_[at >> kOffsetBits].get() + (at & kOffsetMask));
    }
    uint32_t Count() const { return uint32_t(records_.size()); }
    // Takes a record's deferred block (null: none).
    std::unique_ptr<GSCFunction::Deferred> TakeDeferred(GSCBody &body);

private:
    static constexpr size_t kChunk = 64 * 1024;
    // Where each record starts: its chunk's number (high bits) and its
    // offset in 4-byte words (low 14 bits: a chunk is 16,384 words; a
    // larger record starts its own chunk), 4 bytes a record.
    static constexpr uint32_t kOffsetBits = 14;
    static constexpr uint32_t kOffsetMask = (1u << kOffsetBits) - 1;
    static_assert(kChunk / 4 == (1u << kOffsetBits));
    std::vector<uint32_t> records_;
    std::vector<std::unique_ptr<GSCFunction::Deferred>> deferred_;
    // The chunks, blocks of the C heap: a record larger than a chunk is
    // kept in the block its code was made in, as a chunk of its own.
    struct Free {
        void operator()(uint32_t *block) const { std::free(block); }
    };
    std::vector<std::unique_ptr<uint32_t, Free>> chunks_;
    uint32_t *chunk_ = nullptr; // the chunk being filled (in 4-byte words)
    size_t chunkLeft_ = 0;      // its free words
    uint32_t chunkNumber_ = 0;  // its number in chunks_
};

struct GSCMethod {
    GSFunctionSymbol *function; // in force
    GSClassSymbol *provider;    // the class that provides it
    int32_t slot;
};

// What a class's record holds beyond its symbol, where it has any: its
// method table and its reference-typed member slots, each array in the
// records' memory (no block of its own). (A class's initialiser is found
// through its symbol: GSCodeRecords::Initialiser.)
struct GSCClassExtra {
    const GSClassSymbol *symbol = nullptr; // the class it belongs to
    // The method table: the function in force at each slot (its owner
    // provides it), ascending slot order; null for a class without bases,
    // whose table is its own functions as listed. Or (prefixed) for a class
    // of one base whose table is its base's table followed by its own
    // functions as listed (none overrides), where the base's record holds
    // its table: that record, then the class's functions (a chain of
    // classes each deriving from the one before held each class's whole
    // chain); methodCount is the whole table's. Or (composed) for a class
    // whose bases have no bases of their own and whose table is their
    // functions as listed, base by base as written, followed by its own
    // (none overrides): nothing is held but the count.
    union {
        GSFunctionSymbol *const *methods = nullptr;
        const GSCClassExtra *prefix;
    };
    const int32_t *refMembers = nullptr; // slots of reference-typed member variables
    uint32_t methodCount : 30 = 0;
    uint32_t prefixed : 1 = 0;
    uint32_t composed : 1 = 0;
    uint32_t refMemberCount = 0;

    std::span<GSFunctionSymbol *const> Methods() const {
        if (prefixed || composed || !methods) return {};
        return {methods, methodCount};
    }
    bool HasTable() const { return prefixed || composed || methods != nullptr; }
    // Calls visit(f) for each function of the table in slot order (the
    // depth of a chain of prefixes is the derivation's, which the checks
    // bound).
    template <typename Visit> void ForEachMethod(Visit &&visit) const {
        if (composed) {
            for (const GSClassSymbol::BaseName &written : symbol->baseNames)
                for (GSFunctionSymbol *f : written.Symbol()->functions) visit(f);
        } else if (prefixed) {
            prefix->ForEachMethod(visit);
        } else {
            for (GSFunctionSymbol *f : Methods()) visit(f);
            return;
        }
        for (GSFunctionSymbol *f : symbol->functions) visit(f);
    }
    std::span<const int32_t> RefMembers() const { return {refMembers, refMemberCount}; }
};
static_assert(sizeof(void *) != 8 || sizeof(GSCClassExtra) == 32, "a class's extra record is 32 bytes");


class GSSymbolTable;
struct GSNode;

// The code of one checked function body (its block node), made while its
// tree is there and packed into store; the class pass of code generation
// completes it. Gives its number in the store.
uint32_t GenerateBody(GSCodeStore &store, GSSymbolTable &table, GSFunctionSymbol *f, GSNode *body);
// The same a statement at a time, while the checks read the body (each
// statement's nodes may go once its code is made): BeginBodyCode, then
// BodyStatementCode for each statement of the body in order, then
// EndBodyCode once the function's local slots are known, which stores the
// record and gives its number. One body at a time per thread; sourceBytes:
// the body's length in the source, a hint for the room its code takes.
void BeginBodyCode(GSSymbolTable &table, GSFunctionSymbol *f, size_t sourceBytes = 0);
void BodyStatementCode(GSNode *statement);
// A switch of the body whose statements come one at a time: its value and
// its count of case labels before them (BodyStatementCode), its end after.
void BodySwitchHeadCode(GSNode *value, uint32_t cases);
void BodySwitchTailCode();
// A compound statement of the body whose block's statements come one at a
// time: its code before them (head) and after (tail). An if's head takes
// its then arm whole where it is given (then its else arm follows);
// BodyElseCode begins the else arm of the innermost if; its tail takes the
// else arm whole, or null. A for without a first part or a condition
// takes its own line at its tail (the line of its head's code).
void BodyBlockHeadCode();
void BodyBlockTailCode(int32_t line);
void BodyIfHeadCode(GSNode *condition, GSNode *thenWhole, bool thenGiven);
void BodyElseCode();
void BodyIfTailCode(GSNode *elseWhole);
void BodyWhileHeadCode(GSNode *condition);
void BodyWhileTailCode();
void BodyForHeadCode(GSNode *init, GSNode *condition);
void BodyForTailCode(GSNode *step, int32_t line);
void BodyLabelHeadCode(const char *name);
// A case label (value: null for default) whose statement comes so; its
// tail takes the case's line.
void BodyCaseHeadCode(GSNode *value);
void BodyCaseTailCode(int32_t line);
// A wait (its count of on statements) whose block's statements come so;
// its tail takes its line (its head's code carries it). An on statement
// whose statement comes so.
void BodyWaitHeadCode(uint32_t handlers);
void BodyWaitTailCode(int32_t line);
void BodyOnHeadCode(GSNode *major, GSNode *minor, GSNode *object);
void BodyOnTailCode(int32_t line);
// A binary operator heading a statement still being read, checked: its
// code (its left operand's too, unless made before).
void BodyOperatorCode(GSNode *op);
uint32_t EndBodyCode(GSCodeStore &store, GSFunctionSymbol *f);
// A long chain of operators parsed again while the checks reach it (a
// kExprChain node) is made apart, an operator at a time, while its
// statement is still being checked: BeginChainCode, ChainOperatorCode for
// each of its operators in order (as BodyOperatorCode), EndChainCode, which
// gives the number of its code. Where the statement's code reaches the
// node (value.i that number), the code is put in its place: its jumps,
// line entries, stack depth, operands and messages as if made there.
// Chains within chains nest; a body's chains made and never put in place
// go when the next body begins. sourceBytes: the chain's length in the
// source, a hint for the room its code takes.
void BeginChainCode(GSSymbolTable &table, size_t sourceBytes = 0);
void ChainOperatorCode(GSNode *op);
int32_t EndChainCode();

// A class initialiser's code, made while the checks hold each member's
// initialiser (whose nodes may go once its code is made):
// BeginInitialiserCode, then InitialiserCode for each member with an
// initialiser in declaration order (its value, converted to the member's
// type; the member's slot in the object; whether the member is of a
// reference type; its line), then EndInitialiserCode, which stores the
// record and gives its number (-1: no initialiser). One at a time per
// thread (beside a body's); the class pass completes it.
void BeginInitialiserCode(GSSymbolTable &table);
void InitialiserCode(GSNode *value, int32_t slot, bool reference, int32_t line);
int32_t EndInitialiserCode(GSCodeStore &store);

struct GSCodeRecords {
    GSCodeStore code; // the root unit's bodies, then the other function records
    GSSymbolMemory memory; // the classes' arrays
    // The classes of the root unit in record order (8 bytes a class): a
    // class's function records are those of its functions in member-table
    // order, each in the code store under its bodyCode.
    std::vector<GSClassSymbol *> classes;
    // The extras of the classes that have one (bases or reference-typed
    // members), in the classes' order: each names its class, so a walk of
    // the classes in order finds them (most classes have none).
    std::deque<GSCClassExtra> extras;
    // A class's initialiser in the code store (made while the class was
    // checked, its number + 1 in the symbol's data), or null: none.
    GSCBody *Initialiser(const GSClassSymbol *c) const {
        return c->data > 0 && uint32_t(c->data - 1) < code.Count() ? code[uint32_t(c->data - 1)] : nullptr;
    }
    GSStringTable strings;
    bool failed = false; // a method table could not be built: the writer fails
};

} // namespace GSCompiler
