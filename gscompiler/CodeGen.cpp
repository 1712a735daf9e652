// Code generation: the checked trees of the root unit become class code
// records with the byte code of each function and of each class initialiser.
// Constructs the generator does not build yet make it fail, so no library is
// written for them.
#include "gscompiler/Backend.h"
#include "gscompiler/CodeGen.h"
#include "gscompiler/CompilerContext.h"
#include "gscompiler/Limits.h"
#include "gscompiler/Semantics.h"
#include "vokbase/BulkMemory.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

namespace GSCompiler {

// ---- String table ----

uint32_t GSStringTable::Hash(std::string_view text) { return NameHash(text.data(), text.size()); }

// A text's hash for the lookups of texts: eight bytes a step (a byte a
// step took 15 instructions a byte of a body's long strings, each hashed
// again as the slots grow), each word multiplied in and its high bits
// folded down, then mixed down to 32 bits; the length goes in first.
static uint32_t TextHash(std::string_view text) {
    uint64_t h = 0xCBF29CE484222325ull ^ text.size();
    const char *p = text.data();
    size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    if (n > 0) {
        uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return uint32_t(h ^ (h >> 32));
}

uint32_t GSStringTable::Mix(std::string_view text) { return TextHash(text); }

void GSStringTable::Grow() {
    // Room for one more text at most three quarters full, every text
    // placed again by its hash (the texts say where: the old slots go
    // before the new ones are made, so the two are never held at once).
    size_t size = slots_.empty() ? 16 : slots_.size() * 2;
    while ((texts_.size() + 1) * 4 > size * 3) size *= 2;
    std::vector<Slot>().swap(slots_);
    slots_.assign(size, 0);
    const size_t mask = size - 1;
    for (uint32_t index = 0; index < Count(); ++index) {
        size_t at = Mix(Text(index)) & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = index + 1;
    }
}

uint32_t GSStringTable::Keep(std::string_view text) {
    const size_t need = text.size() + 1;
    // A chunk's number is 16 bits: 4 GB of texts at the least.
    if (chunks_.size() >= 0xFFFF) throw std::bad_alloc();
    char *to;
    if (need > kChunk) {
        chunks_.push_back(std::make_unique<char[]>(need));
        to = chunks_.back().get();
        chunkUsed_ = kChunk; // the next text takes a chunk of its own
    } else {
        if (need > kChunk - chunkUsed_) {
            chunks_.push_back(std::make_unique<char[]>(kChunk));
            chunk_ = chunks_.back().get();
            chunkUsed_ = 0;
        }
        to = chunk_ + chunkUsed_;
        chunkUsed_ += need;
    }
    if (!text.empty()) std::memcpy(to, text.data(), text.size());
    to[text.size()] = '\0';
    return uint32_t(chunks_.size() - 1) << 16 | uint32_t(to - chunks_.back().get());
}

uint32_t GSStringTable::Intern(std::string_view text) {
    // A text ends at a NUL (the library stores them NUL-ended).
    if (const void *nul = std::memchr(text.data(), 0, text.size()))
        text = text.substr(0, size_t(static_cast<const char *>(nul) - text.data()));
    // Found through our own hash; the 61 chains (what the library stores)
    // are put in strcmp order once, when the text area is written.
    if (slots_.empty() || (texts_.size() + 1) * 4 > slots_.size() * 3) Grow();
    const uint32_t hash = Mix(text);
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    for (; slots_[at] != 0; at = (at + 1) & mask)
        if (Holds(texts_[slots_[at] - 1], text)) return slots_[at] - 1;
    const uint32_t index = uint32_t(texts_.size());
    texts_.push_back({Keep(text)});
    slots_[at] = index + 1;
    return index;
}

std::vector<uint8_t> GSStringTable::Buckets() const {
    // The chains are not kept while texts are interned: each text's
    // bucket is worked out when the area is written, and each chain holds
    // its texts in the order they were interned before it is sorted.
    std::vector<uint8_t> bucketOf(Count());
    for (uint32_t index = 0; index < Count(); ++index) bucketOf[index] = uint8_t(Hash(Text(index)) % kBuckets);
    return bucketOf;
}

void GSStringTable::SortedChain(const std::vector<uint8_t> &bucketOf, uint32_t bucket,
                                std::vector<uint32_t> &chain) const {
    // Sorted as strcmp orders the texts. The first 16 bytes up to the NUL,
    // big-endian, order as strcmp orders them, so most comparisons need no
    // strcmp (texts made by a program often share their first 8 bytes);
    // the comparison gives what strcmp gives for every pair, so the sort
    // makes the same order.
    struct Keyed {
        uint64_t high;
        uint64_t low;
        uint32_t index;
    };
    thread_local std::vector<Keyed> keyed; // kept from chain to chain
    keyed.clear();
    // The bucket's texts in index order, found with memchr over the byte a
    // text (each chain looks at every text's byte, not at every text).
    const uint8_t *const buckets = bucketOf.data();
    const size_t count = bucketOf.size();
    for (size_t at = 0; at < count;) {
        const void *found = std::memchr(buckets + at, int(bucket), count - at);
        if (!found) break;
        const uint32_t index = uint32_t(static_cast<const uint8_t *>(found) - buckets);
        at = size_t(index) + 1;
        // The text's first 16 bytes (zeros behind its NUL), big-endian.
        const char *text = Data(texts_[index]);
        unsigned char bytes[16] = {};
        for (size_t i = 0; i < 16 && text[i] != '\0'; ++i) bytes[i] = uint8_t(text[i]);
        uint64_t high, low;
        std::memcpy(&high, bytes, 8);
        std::memcpy(&low, bytes + 8, 8);
        if constexpr (std::endian::native == std::endian::little) {
            high = __builtin_bswap64(high);
            low = __builtin_bswap64(low);
        }
        keyed.push_back({high, low, index});
    }
    std::sort(keyed.begin(), keyed.end(), [this](const Keyed &a, const Keyed &b) {
        if (a.high != b.high) return a.high < b.high;
        if (a.low != b.low) return a.low < b.low;
        // Equal first 16 bytes: a text shorter than 16 ends there (and so
        // does the other), else the rest decides.
        if ((a.low & 0xFF) == 0) return false;
        return std::strcmp(Data(texts_[a.index]) + 16, Data(texts_[b.index]) + 16) < 0;
    });
    chain.clear();
    for (const Keyed &k : keyed) chain.push_back(k.index);
    if (keyed.size() > 4096) std::vector<Keyed>().swap(keyed);
}

// ---- Code bytes ----

void GSCodeBytes::Grow(size_t bytes) {
    // A long body's code (and the slots and lines that follow it in its
    // record) fills megabytes of fresh memory: in huge pages that is a page
    // fault per 2 MB instead of one per 4 KB, and each fault is dear in a
    // virtual machine. The block is taken aligned to 2 MB and made to a
    // multiple of it (room not written is not memory used) and advised so;
    // what it held is copied, which is cheap while little is in it (a
    // block already large grows in place by realloc).
    constexpr size_t kHuge = Vok::HugePages::kSize;
    if (kHead + bytes >= kHuge && size_ <= 64 * 1024 && bytes <= SIZE_MAX / 2) {
        const size_t total = Vok::HugePages::Round(kHead + bytes);
        if (void *fresh = std::aligned_alloc(kHuge, total)) {
            Vok::HugePages::Advise(fresh, total);
            if (block_) std::memcpy(fresh, block_, kHead + size_);
            std::free(block_);
            block_ = static_cast<uint8_t *>(fresh);
            capacity_ = total - kHead;
            return;
        }
    }
    void *grown = std::realloc(block_, kHead + bytes);
    if (!grown) throw std::bad_alloc();
    block_ = static_cast<uint8_t *>(grown);
    capacity_ = bytes;
}

// ---- Code store ----

uint32_t GSCodeStore::Add(GSCFunction &code) {
    const size_t codeSize = code.code.size();
    const size_t codeRoom = GSCBody::CodeRoom(codeSize);
    const size_t bytes = sizeof(GSCBody) + codeRoom + 4 * code.refSlots.size() +
                         sizeof(GSCFunction::LineDebugInfo) * code.lines.size();
    const size_t words = (bytes + 3) / 4;
    uint32_t *at;
    uint32_t locator;
    bool inPlace = false;
    // A chunk's number takes the bits above the offset.
    if (chunks_.size() >= (size_t(1) << (32 - kOffsetBits)) - 1) throw std::bad_alloc();
    if (words * 4 > kChunk) {
        // Larger than a chunk: kept in the block its code was made in (the
        // header in the room in front of the code, the rest behind it), a
        // chunk of its own.
        chunks_.reserve(chunks_.size() + 1);
        uint8_t *block = code.code.Release(words * 4);
        chunks_.emplace_back(reinterpret_cast<uint32_t *>(block));
        at = chunks_.back().get();
        locator = uint32_t(chunks_.size() - 1) << kOffsetBits;
        inPlace = true;
    } else {
        if (words > chunkLeft_) {
            chunks_.reserve(chunks_.size() + 1);
            uint32_t *fresh = static_cast<uint32_t *>(std::malloc(kChunk));
            if (!fresh) throw std::bad_alloc();
            chunks_.emplace_back(fresh);
            chunk_ = chunks_.back().get();
            chunkLeft_ = kChunk / 4;
            chunkNumber_ = uint32_t(chunks_.size() - 1);
        }
        at = chunk_;
        locator = chunkNumber_ << kOffsetBits | uint32_t(kChunk / 4 - chunkLeft_);
        chunk_ += words;
        chunkLeft_ -= words;
    }
    GSCBody *body = new (at) GSCBody{};
    const auto slots = [](int64_t v) { return v >= 0 && v <= 0xFFFF; };
    const bool fits = slots(code.parameterSlots) && slots(code.localSlots) && slots(code.highestTemporary) &&
                      slots(int64_t(code.refSlots.size())) && code.maxDepth >= 0;
    body->parameterSlots = uint16_t(code.parameterSlots);
    body->localSlots = uint16_t(code.localSlots);
    body->highestTemporary = uint16_t(code.highestTemporary);
    body->refCount = uint16_t(code.refSlots.size());
    body->maxDepth = uint32_t(code.maxDepth);
    body->lineCount = uint32_t(code.lines.size());
    body->codeSize = uint32_t(codeSize);
    body->failed = code.failed || !fits;
    if (!inPlace && codeSize != 0) std::memcpy(body->Code(), code.code.data(), codeSize);
    // The bytes between the code and its 4-byte bound.
    std::memset(body->Code() + codeSize, 0, codeRoom - codeSize);
    if (!code.refSlots.empty())
        std::memcpy(const_cast<int32_t *>(body->RefSlots()), code.refSlots.data(), 4 * code.refSlots.size());
    if (!code.lines.empty())
        std::memcpy(const_cast<GSCFunction::LineDebugInfo *>(body->Lines()), code.lines.data(),
                    sizeof(GSCFunction::LineDebugInfo) * code.lines.size());
    if (code.deferred) {
        deferred_.push_back(std::move(code.deferred));
        body->deferred = uint32_t(deferred_.size());
    }
    records_.push_back(locator);
    return uint32_t(records_.size() - 1);
}

// A reference tells a class from a text by the pointer's low bit.
static_assert(alignof(GSClassSymbol) >= 2);

uint32_t GSCFunction::Deferred::KeepText(const char *text) {
    const std::string_view view(text);
    // A slot: the text's hash (high 32 bits) and its offset + 1.
    if ((size_t(textCount) + 1) * 2 > slots.size()) {
        std::vector<uint64_t> grown(slots.empty() ? 8 : slots.size() * 2, 0);
        const size_t mask = grown.size() - 1;
        for (const uint64_t slot : slots) {
            if (slot == 0) continue;
            size_t at = size_t(slot >> 32) & mask;
            while (grown[at] != 0) at = (at + 1) & mask;
            grown[at] = slot;
        }
        slots.swap(grown);
    }
    const uint32_t hash = TextHash(view);
    const size_t mask = slots.size() - 1;
    size_t at = hash & mask;
    for (; slots[at] != 0; at = (at + 1) & mask)
        if (uint32_t(slots[at] >> 32) == hash && Text(uint32_t(slots[at]) - 1) == view) return uint32_t(slots[at]) - 1;
    // Offsets are 31 bits (the reference keeps one bit of its own).
    if (texts.size() + view.size() + 1 > 0x7FFFFFFFu) throw std::bad_alloc();
    const uint32_t offset = uint32_t(texts.size());
    texts.append(view);
    texts.push_back('\0');
    slots[at] = uint64_t(hash) << 32 | (offset + 1);
    ++textCount;
    return offset;
}

std::unique_ptr<GSCFunction::Deferred> GSCodeStore::TakeDeferred(GSCBody &body) {
    if (body.deferred == 0) return nullptr;
    std::unique_ptr<GSCFunction::Deferred> taken = std::move(deferred_[body.deferred - 1]);
    body.deferred = 0;
    return taken;
}

namespace {

constexpr uint32_t kMaxOperand = 0xFFFF;

// Stack effect of each opcode 0..115 (call instructions are adjusted by
// the call itself).
int32_t Effect(uint8_t op) {
    static const int8_t table[116] = {
        -1, -1, -1, -1, -1, 0, 0, 0, 0, -1,     // 0-9
        1, 1, 0, -1, -1, -1, 0, -1, -1, -1,     // 10-19
        -1, -1, -1, -1, 0, 0, 0, 0, -1, 0,      // 20-29
        1, 1, 1, -1, 0, -1, 0, -1, -1, 1,       // 30-39
        1, 2, 0, 0, -1, -1, 0, 0, -1, -1,       // 40-49
        -1, -1, 0, 0, 0, 0, 0, 0, 0, 0,         // 50-59
        -1, -3, -2, -1, -3, -2, -2, -4, -3, -2, // 60-69
        -4, -3, 1, 1, 0, 0, 0, 0, 0, -1,        // 70-79
        -3, -2, -2, -4, -3, -1, -1, 0, 1, 1,    // 80-89
        0, -1, 0, 0, 0, 0, 0, 0, 0, -2,         // 90-99
        -1, -2, -1, 1, 1, -1, -1, 0, 0, 0,      // 100-109
        -1, -1, 0, -1, 0, 0,                    // 110-115
    };
    return op < 116 ? table[op] : 0;
}

class CodeError {};

bool IsRef(int32_t t) { return (t >= kTypeString && t <= kTypeObject) || (t >= kTypeBoolArray && t <= kTypeObjectArray) || t == kTypeNull; }

// A function code record: every function's frame holds its parameters,
// native or not, and lists its reference-typed ones.
void NewRecord(GSCFunction &code, GSFunctionSymbol *f) {
    code.symbol = f;
    code.parameterSlots = int32_t(f->Parameters().size());
    code.localSlots = f->LocalSlots();
    for (size_t i = 0; i < f->Parameters().size(); ++i)
        if (IsRef(f->Parameters()[i].type)) code.refSlots.push_back(int32_t(i) + 1);
}

class Generator {
public:
    // The class pass: initialisers, function records, method tables.
    Generator(CompilerContext &context, GSCodeRecords &records)
        : context_(&context), table_(context.symbols), records_(&records) {}
    // One function body, made while the checks still hold its tree: string
    // and class operands are left as references and messages are kept, all
    // for the class pass, which interns, looks up and reports them in the
    // order in which the body made them.
    explicit Generator(GSSymbolTable &table) : table_(table), deferred_(true) {}

    // A body a statement at a time: BeginBody, BodyStatement for each in
    // order, EndBody once the function's local slots are known (the
    // temporary slot behind them is filled in then).
    void BeginBody(GSCFunction &code) {
        fn_ = &code;
        fn_->recordLines = true;
        labels_.clear();
        gotos_.clear();
        tempHoles_.clear();
        compounds_.clear();
        pendingLine_ = 0;
        stopped_ = false;
    }
    void BodyStatement(GSNode *s) {
        Guarded([this, s] { Statement(s); });
    }
    // A switch whose statements come one at a time (BodyStatement), between
    // its head and its tail.
    void BodySwitchHead(GSNode *value, uint32_t count) {
        Guarded([this, value, count] { SwitchHead(value, count); });
    }
    void BodySwitchTail() {
        Guarded([this] { SwitchTail(); });
    }
    // Compound statements whose blocks' statements come one at a time
    // (BodyStatement), between their heads and their tails: the code
    // Statement makes before and after the block, in the same order.
    template <typename Part> void Guarded(Part part) {
        if (stopped_) return;
        try {
            part();
        } catch (const CodeError &) {
            fn_->failed = true;
            stopped_ = true;
        }
    }
    void BodyBlockHead() {
        // Statement gives a block's line to the code behind an empty one
        // (a loop's jump back): known at its end.
        Guarded([&] {
            compounds_.push_back({});
            fn_->currentLine = kNoLineYet;
        });
    }
    void BodyBlockTail(int32_t line) {
        Guarded([&] {
            compounds_.pop_back();
            if (fn_->currentLine == kNoLineYet) fn_->currentLine = line;
        });
    }
    void BodyIfHead(GSNode *condition, GSNode *thenWhole, bool thenGiven) {
        Guarded([&] {
            OpenCompound open;
            Condition(condition);
            open.test = Hole(44);
            compounds_.push_back(open);
            if (thenGiven) {
                Statement(thenWhole);
                BodyElsePart();
            }
        });
    }
    void BodyElse() {
        Guarded([&] { BodyElsePart(); });
    }
    void BodyIfTail(GSNode *elseWhole) {
        Guarded([&] {
            if (elseWhole) {
                BodyElsePart();
                Statement(elseWhole);
            }
            const OpenCompound open = compounds_.back();
            compounds_.pop_back();
            Patch(open.hasElse ? open.exit : open.test, Here());
        });
    }
    void BodyWhileHead(GSNode *condition) {
        Guarded([&] {
            OpenCompound open;
            open.start = Here();
            Condition(condition);
            open.exit = Hole(44);
            compounds_.push_back(open);
            loops_.emplace_back();
        });
    }
    void BodyWhileTail() {
        Guarded([&] {
            const OpenCompound open = compounds_.back();
            compounds_.pop_back();
            EmitU32(43, open.start);
            Patch(open.exit, Here());
            Close(open.start, Here());
        });
    }
    void BodyForHead(GSNode *init, GSNode *condition) {
        Guarded([&] {
            OpenCompound open;
            for (GSNode *e = init; e; e = e->next) ExpressionStatement(e);
            open.start = Here();
            if (condition) {
                fn_->currentLine = condition->line;
                Condition(condition);
            } else {
                if (!init) {
                    // The line Statement gives it is the for's own, known at
                    // its end: a line of its own until then (see EndBody).
                    open.lineEntry = fn_->lines.size();
                    fn_->currentLine = --pendingLine_;
                    open.pendingLine = fn_->currentLine;
                }
                Emit(11);
            }
            open.exit = Hole(44);
            compounds_.push_back(open);
            loops_.emplace_back();
        });
    }
    void BodyForTail(GSNode *step, int32_t line) {
        Guarded([&] {
            const OpenCompound open = compounds_.back();
            compounds_.pop_back();
            if (open.pendingLine != 0) {
                for (size_t i = open.lineEntry; i < fn_->lines.size() && fn_->lines[i].line == open.pendingLine; ++i)
                    fn_->lines[i].line = line;
                if (fn_->currentLine == open.pendingLine) fn_->currentLine = line;
            }
            const uint32_t next = Here();
            for (GSNode *e = step; e; e = e->next) ExpressionStatement(e);
            EmitU32(43, open.start);
            Patch(open.exit, Here());
            Close(next, Here());
        });
    }
    void BodyLabelHead(const char *name) {
        Guarded([&] {
            if (!name || !labels_.emplace(name, Here()).second) throw CodeError();
        });
    }
    // A case label's entry takes its line (the duplicate's message) at
    // its end.
    void BodyCaseHead(GSNode *value) {
        Guarded([&] {
            if (switches_.empty()) throw CodeError();
            OpenCompound open;
            if (value) {
                if (value->kind != kExprConstant) throw CodeError();
                open.test = switches_.back().cases.size();
                switches_.back().cases.push_back({value->value.i, Here(), 0});
            } else {
                switches_.back().hasDefault = true;
                switches_.back().defaultOffset = Here();
                open.hasElse = true; // no entry
            }
            compounds_.push_back(open);
        });
    }
    void BodyWaitHead(uint32_t count) {
        Guarded([&] {
            OpenCompound open;
            open.start = Here();
            // Its instruction carries the wait's own line, known at its end.
            open.lineEntry = fn_->lines.size();
            fn_->currentLine = --pendingLine_;
            open.pendingLine = fn_->currentLine;
            Begin(112);
            Put16(Operand(count));
            const size_t table = fn_->code.size();
            fn_->code.resize(table + size_t(count) * 8, 0);
            loops_.emplace_back();
            waits_.push_back({table, count, 0});
            compounds_.push_back(open);
        });
    }
    void BodyWaitTail(int32_t line) {
        Guarded([&] {
            const OpenCompound open = compounds_.back();
            compounds_.pop_back();
            for (size_t i = open.lineEntry; i < fn_->lines.size() && fn_->lines[i].line == open.pendingLine; ++i)
                fn_->lines[i].line = line;
            if (fn_->currentLine == open.pendingLine) fn_->currentLine = line;
            const WaitTable wait = waits_.back();
            waits_.pop_back();
            if (wait.handlers != wait.count) throw CodeError();
            Close(open.start, Here());
        });
    }
    // What Statement makes of an on statement before its statement.
    // Its code carries the on statement's own line, known at its end (its
    // operands' references too).
    void BodyOnHead(GSNode *major, GSNode *minor, GSNode *object) {
        Guarded([&] {
            OpenCompound open;
            open.lineEntry = fn_->lines.size();
            open.refEntry = fn_->deferred ? fn_->deferred->refs.size() : 0;
            fn_->currentLine = --pendingLine_;
            open.pendingLine = fn_->currentLine;
            OnHead(major->text, minor->text, object);
            compounds_.push_back(open);
        });
    }
    void BodyOnTail(int32_t line) {
        Guarded([&] {
            const OpenCompound open = compounds_.back();
            compounds_.pop_back();
            for (size_t i = open.lineEntry; i < fn_->lines.size(); ++i)
                if (fn_->lines[i].line == open.pendingLine) fn_->lines[i].line = line;
            if (fn_->deferred)
                for (size_t i = open.refEntry; i < fn_->deferred->refs.size(); ++i)
                    if (fn_->deferred->refs[i].line == open.pendingLine) fn_->deferred->refs[i].line = line;
            if (fn_->currentLine == open.pendingLine) fn_->currentLine = line;
        });
    }
    void BodyCaseTail(int32_t line) {
        Guarded([&] {
            const OpenCompound open = compounds_.back();
            compounds_.pop_back();
            if (!open.hasElse) switches_.back().cases[open.test].line = line;
        });
    }

    void EndBody() {
        if (!stopped_) {
            try {
                const uint32_t temp = Operand(int64_t(fn_->parameterSlots) + 1 + fn_->localSlots);
                for (size_t at : tempHoles_) Patch16(fn_->code.data(), at, temp);
                ResolveGotos();
            } catch (const CodeError &) {
                fn_->failed = true;
            }
        }
        if (pendingLine_ != 0) {
            // A for's head took a line of its own until its end: the line
            // entries are those of its line from the start, one per run.
            auto &lines = fn_->lines;
            size_t kept = 0;
            for (size_t i = 0; i < lines.size(); ++i)
                if (kept == 0 || lines[kept - 1].line != lines[i].line) lines[kept++] = lines[i];
            lines.resize(kept);
            pendingLine_ = 0;
        }
        fn_->recordLines = false;
        fn_ = nullptr;
    }

    // A class initialiser's code, a member at a time, made while the checks
    // hold each initialiser's tree (its string and class operands are left
    // as references, as a body's): BeginInitialiser, InitialiserMember for
    // each member with an initialiser in declaration order, EndInitialiser.
    void BeginInitialiser(GSCFunction &code) {
        fn_ = &code;
        fn_->recordLines = false;
        tempHoles_.clear();
        stopped_ = false;
    }
    void InitialiserMember(GSNode *value, int32_t slot, bool ref, int32_t line) {
        if (stopped_) return;
        try {
            fn_->currentLine = line;
            Value(value);
            EmitU16(ref ? 106 : 105, Operand(slot));
        } catch (const CodeError &) {
            fn_->failed = true;
            stopped_ = true;
        }
    }
    // The initialiser ends (the temporary slot is the first behind the
    // object's); whether it holds any code.
    bool EndInitialiser() {
        if (!stopped_ && !fn_->code.empty()) {
            try {
                const uint32_t temp = Operand(int64_t(fn_->parameterSlots) + 1 + fn_->localSlots);
                for (size_t at : tempHoles_) Patch16(fn_->code.data(), at, temp);
                Emit(109);
            } catch (const CodeError &) {
                fn_->failed = true;
            }
        }
        const bool any = !fn_->code.empty() || fn_->failed;
        fn_ = nullptr;
        return any;
    }

    // A class. Its initialiser's code was made while it was checked (its
    // record in the code store is the symbol's data - 1; 0: none).
    void Class(GSClassSymbol *c) {
        if (!c) throw CodeError();
        table_.LookupClass(c->name);
        for (const GSClassSymbol::Base &base : c->Bases()) table_.AssignClassIndex(base.symbol);
        records_->classes.push_back(c);
        GSCClassExtra extra; // kept only when it holds anything
        extra.symbol = c;
        cls_ = c;

        // Member variables: reference slots, then the initialiser's
        // operands and messages, in the order it made them.
        refMembers_.clear();
        for (GSSymbol *m : c->members.Ordered(&table_)) {
            if (m->kind == kSymVariable && !(m->specifiers & kSpecDefine) && IsRef(m->valueType))
                refMembers_.push_back(c->firstVariableSlot + m->index);
        }
        extra.refMembers = Keep(refMembers_);
        extra.refMemberCount = uint32_t(refMembers_.size());
        if (c->data > 0) {
            GSCBody *initialiser = records_->Initialiser(c);
            if (!initialiser) throw CodeError();
            Complete(*initialiser);
        }

        // Functions, in member-table order: each record stays in the code
        // store under the function's bodyCode (a native's is made now).
        uint32_t functions = 0;
        for (GSSymbol *m : c->members.Ordered()) {
            if (m->kind != kSymFunction) continue;
            GSFunctionSymbol *f = static_cast<GSFunctionSymbol *>(m);
            const bool native = f->specifiers & kSpecNative;
            const bool hasBody = !(f->specifiers & kSpecPrototype);
            if (!native && !hasBody) {
                ReportPlain(context_->root->sink, "Function %s not implemented", f->plainName);
                throw CodeError();
            }
            if (native && hasBody) {
                ReportPlain(context_->root->sink, "Native function %s has been implemented", f->plainName);
                throw CodeError();
            }
            if (hasBody) {
                // The body's code was made as it was checked.
                if (f->bodyCode < 0 || uint32_t(f->bodyCode) >= records_->code.Count()) throw CodeError();
                Complete(*records_->code[uint32_t(f->bodyCode)]);
            } else {
                GSCFunction native;
                NewRecord(native, f);
                f->bodyCode = int32_t(records_->code.Add(native));
            }
            ++functions;
        }
        if (functions != uint32_t(c->FunctionCount())) throw CodeError();

        if (c->baseNames.empty()) {
            // Without bases the table is the class's own functions, listed
            // in slot order: the writer reads them there.
            for (GSFunctionSymbol *f : c->functions) table_.AssignIndex(f);
        } else {
            const uint64_t reportsBefore = tableReports_;
            std::vector<GSCMethod> methods = MethodTable(c);
            // The record keeps each slot's function (its owner provides it),
            // or where the table is the one base's, made just before,
            // followed by the class's own functions, that base's record.
            const GSCClassExtra *prefix = PrefixOf(c, methods);
            if (prefix) {
                extra.prefix = prefix;
                extra.prefixed = 1;
            } else if (Composed(c, methods)) {
                extra.composed = 1;
            } else {
                methodFunctions_.clear();
                for (const GSCMethod &m : methods) methodFunctions_.push_back(m.function);
                extra.methods = Keep(methodFunctions_);
            }
            extra.methodCount = uint32_t(methods.size());
            for (const GSCMethod &m : methods) table_.AssignIndex(m.function);
            // Kept for the classes that derive from this one.
            if (tableReports_ == reportsBefore) Remember(c, std::move(methods));
        }
        if (extra.HasTable() || extra.refMembers) records_->extras.push_back(extra);
        // Classes named by return and member types get their indices now,
        // before the writer's class table.
        for (GSFunctionSymbol *f : c->functions)
            if (*f->className) table_.LookupClass(f->className);
        for (GSSymbol *m : c->members.Ordered()) {
            if (m->kind != kSymVariable) continue;
            GSVariableSymbol *v = static_cast<GSVariableSymbol *>(m);
            if (*v->className) table_.LookupClass(v->className);
        }
        cls_ = nullptr;
    }

private:
    // The record of c's one base, made just before c's, where c's table
    // is that base's table followed by c's own functions as listed.
    const GSCClassExtra *PrefixOf(const GSClassSymbol *c, const std::vector<GSCMethod> &methods) const {
        if (c->baseNames.size() != 1 || records_->extras.empty()) return nullptr;
        const GSCClassExtra &last = records_->extras.back();
        if (last.symbol != c->baseNames[0].Symbol() || !last.HasTable() ||
            size_t(last.methodCount) + c->functions.size() != methods.size())
            return nullptr;
        size_t i = 0;
        bool same = true;
        last.ForEachMethod([&](const GSFunctionSymbol *f) { same = same && methods[i++].function == f; });
        for (GSFunctionSymbol *f : c->functions) same = same && methods[i++].function == f;
        return same ? &last : nullptr;
    }

    // Whether c's bases have no bases of their own and c's table is their
    // functions as listed, base by base as written, then c's own.
    static bool Composed(const GSClassSymbol *c, const std::vector<GSCMethod> &methods) {
        size_t i = 0;
        for (const GSClassSymbol::BaseName &written : c->baseNames) {
            const GSClassSymbol *b = written.Symbol();
            if (!b || !b->baseNames.empty()) return false;
            for (const GSFunctionSymbol *f : b->functions)
                if (i == methods.size() || methods[i++].function != f) return false;
        }
        for (const GSFunctionSymbol *f : c->functions)
            if (i == methods.size() || methods[i++].function != f) return false;
        return i == methods.size();
    }

    // A copy of a class's array in the records' memory (null when empty).
    template <typename T> const T *Keep(const std::vector<T> &items) {
        if (items.empty()) return nullptr;
        T *to = static_cast<T *>(records_->memory.Alloc(sizeof(T) * items.size(), alignof(T)));
        std::copy(items.begin(), items.end(), to);
        return to;
    }
    std::vector<int32_t> refMembers_;          // the class's, gathered before they are kept
    std::vector<GSFunctionSymbol *> methodFunctions_; // likewise
    // Method tables made lately (a few, in the order made): a class's
    // table starts from its bases' tables, and a chain of classes each
    // deriving from the one before made every base's table again at each
    // level (cubic in the chain's length). A table whose making reported
    // nothing is kept (one that reported is made, and reports, again).
    struct MadeTable {
        const GSClassSymbol *c;
        std::vector<GSCMethod> table;
    };
    std::vector<MadeTable> madeTables_; // (a generator is made for each body: no block until a table is kept)
    size_t madeEntries_ = 0;
    uint64_t tableReports_ = 0; // messages MethodTable reported so far
    std::vector<size_t> sameKey_; // kept from table to table
    static constexpr size_t kMadeTables = 32, kMadeEntries = 16384;

    // A body made before: its string and class operands get their indices
    // now, in the order the body used them; its messages are reported.
    void Complete(GSCBody &code) {
        const std::unique_ptr<GSCFunction::Deferred> deferred = records_->code.TakeDeferred(code);
        if (code.failed) {
            if (deferred)
                for (const GSCFunction::Message &m : deferred->messages) Report(m.unit, m.line, m.text);
            throw CodeError();
        }
        if (!deferred) return;
        for (const GSCFunction::Ref &ref : deferred->refs) {
            const uint32_t v = ref.IsClass() ? ClassOperand(ref.Class(), ref.line)
                                             : StringOperand(deferred->Text(ref.TextAt()), ref.line);
            Patch16(code.Code(), ref.at, v);
        }
    }

    // The index of a class (a 16-bit operand) used at that line.
    uint32_t ClassOperand(GSClassSymbol *c, int32_t line) {
        GSClassSymbol *found = table_.LookupClass(c->name);
        if (!found) throw CodeError();
        if (uint32_t(found->classOrFunctionIndex) >= kMaxClassesUsed) {
            Report(true, line, "too many classes in use (at most " + std::to_string(kMaxClassesUsed) + "), line " +
                                   std::to_string(line) + ".");
            throw CodeError();
        }
        return uint32_t(found->classOrFunctionIndex);
    }
    // The index of a string constant (a 16-bit operand) used at that line.
    uint32_t StringOperand(std::string_view text, int32_t line) {
        const uint32_t index = records_->strings.Intern(text);
        if (index >= kMaxStringConstants) {
            Report(true, line, "too many string constants (at most " + std::to_string(kMaxStringConstants) +
                                   "), line " + std::to_string(line) + ".");
            throw CodeError();
        }
        return index;
    }

    // A string operand at code offset at.
    void StringAt(size_t at, const char *text) {
        if (deferred_) {
            GSCFunction::Deferred &deferred = Deferred();
            const uint32_t offset = deferred.KeepText(text ? text : "");
            deferred.refs.push_back({uint32_t(at), fn_->currentLine, uintptr_t(offset) << 1 | 1});
            return;
        }
        Patch16(fn_->code.data(), at, StringOperand(text ? text : "", fn_->currentLine));
    }
    // An instruction with the index of the named class as its operand.
    void EmitClass(uint8_t op, const char *name) {
        GSClassSymbol *c = name ? table_.LookupClass(name, !deferred_) : nullptr;
        if (!c) throw CodeError();
        Begin(op);
        const size_t at = fn_->code.size();
        Put16(0);
        if (deferred_)
            Deferred().refs.push_back({uint32_t(at), fn_->currentLine, reinterpret_cast<uintptr_t>(c)});
        else
            Patch16(fn_->code.data(), at, ClassOperand(c, fn_->currentLine));
    }
    // The body's references and messages, made with its first one.
    GSCFunction::Deferred &Deferred() {
        if (!fn_->deferred) fn_->deferred = std::make_unique<GSCFunction::Deferred>();
        return *fn_->deferred;
    }
    // A 16-bit operand written over the room kept for it at code offset at.
    static void Patch16(uint8_t *code, size_t at, uint32_t v) {
        code[at] = uint8_t(v);
        code[at + 1] = uint8_t(v >> 8);
    }
    // A message of code generation: as a unit's error (with its line) or plain.
    void Report(bool unit, int32_t line, const std::string &text) {
        if (deferred_) {
            Deferred().messages.push_back({unit, line, text});
            return;
        }
        if (unit)
            ReportUnit(*context_->root, line, true, "%s", text.c_str());
        else
            ReportPlain(context_->root->sink, "%s", text.c_str());
    }

    // The method table of c: its bases' tables (in c's slot numbering), each
    // entry that c's own function of the same key overrides redirected to it,
    // then c's own functions; ascending slot order.
    std::vector<GSCMethod> MethodTable(GSClassSymbol *c, int depth = 0) {
        if (depth > kMaxDerivationDepth) throw CodeError(); // the checks stop deeper derivations
        // (A class without bases: its own functions, made at once.)
        const bool keep = !c->baseNames.empty();
        if (keep)
            for (const MadeTable &made : madeTables_)
                if (made.c == c) return made.table;
        const uint64_t reportsBefore = tableReports_;
        std::vector<GSCMethod> table;
        for (const GSClassSymbol::BaseName &base : c->baseNames) {
            GSClassSymbol *b = table_.LookupClass(base.Name(), false);
            if (!b) throw CodeError();
            int32_t offset = -1;
            for (const GSClassSymbol::Base &entry : c->Bases())
                if (entry.symbol == b) {
                    offset = entry.functionSlot - b->firstFunctionSlot;
                    break;
                }
            if (offset < 0) throw CodeError();
            // A base without functions (nor bases with any) adds nothing:
            // its table is not made (a base list that doubles per class
            // would make it as often as the list names it).
            if (b->firstFunctionSlot + b->FunctionCount() == 0) continue;
            for (GSCMethod m : MethodTable(b, depth + 1)) {
                m.slot += offset;
                table.push_back(m);
            }
        }
        // The inherited entries by key, each key's in table order (none
        // without bases): a few own functions look through the table (a
        // chain of classes made a map of the whole table at each level),
        // more through a map of it.
        std::unordered_map<std::string_view, std::vector<size_t>> byKey;
        const bool mapped = !c->functions.empty() && c->functions.size() * table.size() > 4096;
        if (mapped)
            for (size_t i = 0; i < table.size(); ++i) byKey[table[i].function->name].push_back(i);
        std::vector<size_t> &same = sameKey_;
        for (GSFunctionSymbol *f : table.empty() ? std::span<GSFunctionSymbol *>() : std::span(c->functions)) {
            same.clear();
            if (mapped) {
                const auto found = byKey.find(f->name);
                if (found != byKey.end()) same = found->second;
            } else {
                for (size_t i = 0; i < table.size(); ++i)
                    if (std::strcmp(table[i].function->name, f->name) == 0) same.push_back(i);
            }
            for (size_t i : same) {
                GSCMethod &m = table[i];
                // The return type part: "$" + type + "@".
                const auto returnPart = [](const char *signature) {
                    const char *at = std::strchr(signature, '@');
                    return at ? std::string(signature, size_t(at - signature) + 1) : std::string();
                };
                const std::string mine = returnPart(f->signature);
                const std::string theirs = returnPart(m.function->signature);
                if (mine != theirs) {
                    ++tableReports_;
                    ReportPlain(context_->root->sink, "%s", "Wrong return type on function: ");
                    ReportPlain(context_->root->sink, "%s", f->plainName);
                    ReportPlain(context_->root->sink, "%s", "\n");
                    records_->failed = true;
                    continue;
                }
                m.function = f;
                m.provider = c;
            }
        }
        for (GSFunctionSymbol *f : c->functions) table.push_back({f, c, c->firstFunctionSlot + f->index});
        const auto bySlot = [](const GSCMethod &a, const GSCMethod &b) { return a.slot < b.slot; };
        if (!std::is_sorted(table.begin(), table.end(), bySlot)) std::stable_sort(table.begin(), table.end(), bySlot);
        // A base's table is kept (a copy); the class's own is kept by
        // Class once it is done with it.
        if (keep && depth > 0 && tableReports_ == reportsBefore) Remember(c, std::vector<GSCMethod>(table));
        return table;
    }
    void Remember(const GSClassSymbol *c, std::vector<GSCMethod> &&table) {
        if (table.size() > kMadeEntries) return;
        for (const MadeTable &made : madeTables_)
            if (made.c == c) return;
        madeEntries_ += table.size();
        madeTables_.push_back({c, std::move(table)});
        size_t drop = 0;
        while (madeTables_.size() - drop > kMadeTables || madeEntries_ > kMadeEntries)
            madeEntries_ -= madeTables_[drop++].table.size();
        if (drop) madeTables_.erase(madeTables_.begin(), madeTables_.begin() + std::ptrdiff_t(drop));
    }

    // ---- Emitters ----

    void Begin(uint8_t op) {
        if (fn_->recordLines &&
            (fn_->lines.empty() || fn_->lines.back().line != fn_->currentLine))
            fn_->lines.push_back({uint32_t(fn_->code.size()), fn_->currentLine});
        fn_->depth += Effect(op);
        if (fn_->depth > fn_->maxDepth) fn_->maxDepth = fn_->depth;
        fn_->code.push_back(op);
    }
    void Put32(uint32_t v) {
        for (int i = 0; i < 4; ++i) fn_->code.push_back(uint8_t(v >> (8 * i)));
    }
    void Put16(uint32_t v) {
        fn_->code.push_back(uint8_t(v));
        fn_->code.push_back(uint8_t(v >> 8));
    }
    void Emit(uint8_t op) { Begin(op); }
    void EmitU32(uint8_t op, uint32_t v) {
        Begin(op);
        Put32(v);
    }
    void EmitU16(uint8_t op, uint32_t v) {
        Begin(op);
        Put16(v);
    }
    // A 5-byte jump whose target is patched later; gives the operand's position.
    size_t Hole(uint8_t op) {
        EmitU32(op, 0);
        if (jumps_) jumps_->push_back(fn_->code.size() - 4);
        return fn_->code.size() - 4;
    }
    void Patch(size_t at, uint32_t target) {
        for (int i = 0; i < 4; ++i) fn_->code[at + i] = uint8_t(target >> (8 * i));
    }
    uint32_t Here() const { return uint32_t(fn_->code.size()); }
    static uint32_t Operand(int64_t v) {
        if (v < 0 || v > int64_t(kMaxOperand)) throw CodeError();
        return uint32_t(v);
    }

    // ---- Statements ----

    struct Loop {
        std::vector<size_t> breaks;
        std::vector<size_t> continues;
        bool isSwitch = false;
    };
    struct SwitchTable {
        struct Case {
            int32_t value;
            uint32_t offset;
            int32_t line;
            bool operator<(const Case &o) const { return value < o.value; }
        };
        std::vector<Case> cases;
        bool hasDefault = false;
        uint32_t defaultOffset = 0;
        size_t table = 0;   // where its table is
        uint32_t count = 0; // its case labels, as the checks counted them
    };
    std::vector<SwitchTable> switches_;
    struct WaitTable {
        size_t table;
        uint32_t count;
        uint32_t handlers;
    };
    std::vector<WaitTable> waits_;
    // A compound statement of the body begun (see BodyBlockHead).
    struct OpenCompound {
        size_t test = 0;        // an if's jump over its then arm
        size_t exit = 0;        // a loop's exit, or an if's jump over its else arm
        uint32_t start = 0;     // a loop's start
        bool hasElse = false;
        int32_t pendingLine = 0; // a for's own line until its end (negative)
        size_t lineEntry = 0;    // the first line entry that may hold it
        size_t refEntry = 0;     // likewise the first operand reference (an on's)
    };
    std::vector<OpenCompound> compounds_;
    static constexpr int32_t kNoLineYet = INT32_MIN;
    int32_t pendingLine_ = 0; // the last pending line given (see BodyForHead)
    void BodyElsePart() {
        OpenCompound &open = compounds_.back();
        open.exit = Hole(43);
        open.hasElse = true;
        Patch(open.test, Here());
    }

    void Statement(GSNode *s) {
        if (!s) return; // the empty statement ";" (an if or loop body)
        fn_->currentLine = s->line;
        if (s->category == kCatExpression) {
            ExpressionStatement(s);
            return;
        }
        if (s->category == kCatDeclaration) {
            if (s->kind != kDeclVarList) throw CodeError();
            for (GSNode *d = s->child[1]; d; d = d->next) {
                fn_->currentLine = d->line;
                // The checks gave the declarator its slot (the local
                // symbols are gone by now).
                if (d->index <= 0) throw CodeError();
                const bool ref = IsRef(s->child[0]->subKind);
                if (ref) fn_->refSlots.push_back(d->index);
                if (d->child[0]) {
                    Value(d->child[0]);
                    EmitU16(ref ? 35 : 33, Operand(d->index));
                }
            }
            return;
        }
        switch (s->kind) {
        case kStmtReturn:
            if (!s->child[0]) {
                Emit(109);
            } else {
                GSNode *value = Leading(s->child[0]);
                Value(value);
                Emit(IsRef(value->valueType) ? 111 : 110);
            }
            return;
        case kStmtBreak:
        case kStmtContinue:
        {
            // break leaves the innermost loop or switch; continue goes to the innermost loop.
            auto it = loops_.rbegin();
            if (s->kind == kStmtContinue)
                while (it != loops_.rend() && it->isSwitch) ++it;
            if (it == loops_.rend()) throw CodeError();
            (s->kind == kStmtBreak ? it->breaks : it->continues).push_back(Hole(43));
            return;
        }
        case kStmtWait: {
            const uint32_t start = Here();
            const uint32_t count = uint32_t(s->index);
            Begin(112);
            Put16(Operand(count));
            const size_t table = fn_->code.size();
            fn_->code.resize(table + size_t(count) * 8, 0);
            loops_.emplace_back();
            waits_.push_back({table, count, 0});
            if (s->child[0]) Statement(s->child[0]);
            const WaitTable wait = waits_.back();
            waits_.pop_back();
            if (wait.handlers != count) throw CodeError();
            Close(start, Here());
            return;
        }
        case kStmtOn:
            OnHead(s->child[0]->text, s->child[1]->text, s->child[2]);
            if (s->child[3]) Statement(s->child[3]);
            return;
        case kStmtLabel:
            // A label defined twice makes generation fail.
            if (!s->text || !labels_.emplace(s->text, Here()).second) throw CodeError();
            if (s->child[0]) Statement(s->child[0]);
            return;
        case kStmtGoto:
            gotos_.push_back({Hole(43), s->text ? s->text : "", s->line});
            return;
        case kStmtSwitch:
            SwitchHead(s->child[0], uint32_t(s->index));
            if (s->child[1]) Statement(s->child[1]);
            SwitchTail();
            return;
        case kStmtCase:
            if (switches_.empty() || s->child[0]->kind != kExprConstant) throw CodeError();
            switches_.back().cases.push_back({s->child[0]->value.i, Here(), s->line});
            if (s->child[1]) Statement(s->child[1]);
            return;
        case kStmtDefault:
            if (switches_.empty()) throw CodeError();
            switches_.back().hasDefault = true;
            switches_.back().defaultOffset = Here();
            if (s->child[0]) Statement(s->child[0]);
            return;
        case kStmtBlock:
            for (GSNode *c = s->child[0]; c; c = c->next) Statement(c);
            return;
        case kStmtIf: {
            // An "else if" chain arm by arm (not a level of recursion per
            // arm); each arm's jump to the end is patched once it is made.
            const size_t base = elseExits_.size();
            for (;;) {
                Condition(s->child[0]);
                const size_t a = Hole(44);
                Statement(s->child[1]);
                GSNode *const otherwise = s->child[2];
                if (!otherwise) {
                    Patch(a, Here());
                    break;
                }
                elseExits_.push_back(Hole(43));
                Patch(a, Here());
                if (otherwise->category == kCatStatement && otherwise->kind == kStmtIf) {
                    s = otherwise;
                    fn_->currentLine = s->line;
                    continue;
                }
                Statement(otherwise);
                break;
            }
            for (size_t i = base; i < elseExits_.size(); ++i) Patch(elseExits_[i], Here());
            elseExits_.resize(base);
            return;
        }
        case kStmtWhile: {
            const uint32_t start = Here();
            Condition(s->child[0]);
            const size_t exit = Hole(44);
            loops_.emplace_back();
            Statement(s->child[1]);
            EmitU32(43, start);
            Patch(exit, Here());
            Close(start, Here());
            return;
        }
        case kStmtFor: {
            for (GSNode *e = s->child[0]; e; e = e->next) ExpressionStatement(e);
            const uint32_t start = Here();
            if (s->child[1]) {
                fn_->currentLine = s->child[1]->line;
                Condition(s->child[1]);
            } else {
                Emit(11);
            }
            const size_t exit = Hole(44);
            loops_.emplace_back();
            if (s->child[3]) Statement(s->child[3]);
            const uint32_t next = Here();
            for (GSNode *e = s->child[2]; e; e = e->next) ExpressionStatement(e);
            EmitU32(43, start);
            Patch(exit, Here());
            Close(next, Here());
            return;
        }
        default:
            throw CodeError();
        }
    }

    // An on statement up to its statement: its entry in the innermost
    // wait's table (or a wait of its own), the message stored or dropped.
    void OnHead(const char *major, const char *minor, GSNode *object) {
        if (waits_.empty()) {
            // Outside a wait: a wait of its own with this one handler.
            Begin(112);
            Put16(1);
            const size_t pair = fn_->code.size();
            Put16(0);
            Put16(0);
            Put32(Here() + 4);
            StringAt(pair, major);
            StringAt(pair + 2, minor);
        } else {
            WaitTable &wait = waits_.back();
            if (wait.handlers >= wait.count) throw CodeError();
            // Each handler after the first first leaves the wait.
            if (wait.handlers > 0) loops_.back().breaks.push_back(Hole(43));
            const size_t pair = wait.table + 4 * size_t(wait.handlers);
            StringAt(pair, major);
            StringAt(pair + 2, minor);
            Patch(wait.table + 4 * size_t(wait.count) + 4 * size_t(wait.handlers), Here());
            ++wait.handlers;
        }
        // The run time pushes the message.
        if (++fn_->depth > fn_->maxDepth) fn_->maxDepth = fn_->depth;
        if (GSNode *v = object) {
            if (v->className && *v->className) EmitClass(90, v->className);
            Store(v, false);
        } else {
            Emit(38);
        }
    }

    // A switch up to its statements: the value, 113 and the table of its
    // count of case labels, filled in by SwitchTail.
    void SwitchHead(GSNode *value, uint32_t count) {
        Value(Leading(value));
        Begin(113);
        Put16(Operand(count));
        const size_t table = fn_->code.size();
        fn_->code.resize(table + size_t(count) * 8 + 4, 0);
        loops_.emplace_back();
        loops_.back().isSwitch = true;
        switches_.emplace_back();
        switches_.back().table = table;
        switches_.back().count = count;
    }
    void SwitchTail() {
        const uint32_t end = Here();
        Close(end, end);
        SwitchTable cases = std::move(switches_.back());
        switches_.pop_back();
        std::stable_sort(cases.cases.begin(), cases.cases.end());
        for (size_t i = 1; i < cases.cases.size(); ++i)
            if (cases.cases[i].value == cases.cases[i - 1].value) {
                const int32_t line = std::max(cases.cases[i].line, cases.cases[i - 1].line);
                Report(true, line, "case has duplicate value, line " + std::to_string(line));
                throw CodeError();
            }
        const uint32_t count = cases.count;
        const size_t table = cases.table;
        if (cases.cases.size() != count) throw CodeError();
        for (size_t i = 0; i < count; ++i) {
            Patch(table + 4 * i, uint32_t(cases.cases[i].value));
            Patch(table + 4 * (count + i), cases.cases[i].offset);
        }
        Patch(table + 8 * size_t(count), cases.hasDefault ? cases.defaultOffset : end);
    }

    void Close(uint32_t continueTarget, uint32_t breakTarget) {
        if (!loops_.back().continues.empty() && loops_.back().isSwitch) throw CodeError();
        for (size_t at : loops_.back().continues) Patch(at, continueTarget);
        for (size_t at : loops_.back().breaks) Patch(at, breakTarget);
        loops_.pop_back();
    }

    // The elements of a "," chain before its last, as statements; gives the
    // last, whose value the chain stands for.
    GSNode *Leading(GSNode *head) {
        while (head->next) {
            ExpressionStatement(head);
            head = head->next;
        }
        return head;
    }

    void Condition(GSNode *e) {
        e = Leading(e);
        Value(e);
        if (IsRef(e->valueType)) Emit(93);
    }

    void ExpressionStatement(GSNode *e) {
        fn_->currentLine = e->line;
        if (e->category == kCatExpression && e->kind == kExprSequence) {
            for (GSNode *x = e->child[0]; x; x = x->next) ExpressionStatement(x);
            return;
        }
        if (e->category == kCatExpression && e->kind == kExprOperator &&
            (e->subKind == kOpAssign || e->subKind == kOpPreInc || e->subKind == kOpPreDec ||
             e->subKind == kOpPostInc || e->subKind == kOpPostDec)) {
            Expression(e, false);
            return;
        }
        Value(e);
        if (e->valueType == kTypeVoid) return;
        Emit(IsRef(e->valueType) ? 38 : 37);
    }

    // ---- Expressions ----

    void Value(GSNode *e) { Expression(e, true); }

    void Convert(int32_t from, int32_t to) {
        if (from == to) return;
        if (to == kTypeFloat && (from == kTypeInt || from == kTypeBool)) return Emit(8);
        if ((to == kTypeInt || to == kTypeBool) && from == kTypeFloat) return Emit(27);
        if (to == kTypeString) {
            if (from == kTypeInt) return Emit(74);
            if (from == kTypeBool) return Emit(75);
            if (from == kTypeFloat) return Emit(76);
            if (from == kTypeNull) return;
            Report(false, 0, "Compiler error GECTS");
            throw CodeError();
        }
        if ((to == kTypeInt || to == kTypeBool) && (from == kTypeInt || from == kTypeBool)) return;
        if (from == kTypeNull) return;
        throw CodeError();
    }

    void Store(GSNode *target, bool keep) {
        const bool ref = IsRef(target->valueType);
        if (target->flags & kFlagMember) {
            const uint32_t slot = Operand(target->value.i);
            EmitU16(ref ? (keep ? 108 : 106) : (keep ? 107 : 105), slot);
        } else {
            EmitU16(ref ? (keep ? 36 : 35) : (keep ? 34 : 33), Operand(target->index));
        }
    }

    void Load(GSNode *v) {
        const bool ref = IsRef(v->valueType);
        if (v->flags & kFlagMember)
            EmitU16(ref ? 104 : 103, Operand(v->value.i));
        else
            EmitU16(ref ? 32 : 31, Operand(v->index));
    }

    void Expression(GSNode *e, bool used) {
        if (e->category != kCatExpression) throw CodeError();
        if (e->flags & kFlagCodeMade) {
            // Made as its statement was read: the line its code ended on.
            fn_->currentLine = e->value.i;
            return;
        }
        fn_->currentLine = e->line;
        switch (e->kind) {
        case kExprConstant:
            switch (e->subKind) {
            case kConstBool:
                if (e->value.i != 0 && e->value.i != 1) {
                    Report(false, 0, "Compiler error GEC");
                    throw CodeError();
                }
                return Emit(e->value.i ? 11 : 10);
            case kConstInt: return EmitU32(30, uint32_t(e->value.i));
            case kConstFloat: {
                uint32_t bits;
                std::memcpy(&bits, &e->value.f, 4);
                return EmitU32(30, bits);
            }
            default:
                Begin(73);
                Put16(0);
                return StringAt(fn_->code.size() - 2, e->text);
            }
        case kExprNull: return Emit(10);
        case kExprMe: return EmitU16(32, 0);
        case kExprVariable:
            if (e->flags & kFlagStaticClass) return EmitClass(89, e->className);
            if (!(e->flags & kFlagLValue)) throw CodeError();
            return Load(e);
        case kExprOperator: break;
        case kExprCall: return Call(e);
        case kExprSequence: return Value(Leading(e->child[0]));
        case kExprChain: return PlaceChain(e);
        default: throw CodeError();
        }
        const int32_t op = e->subKind;
        GSNode *a = e->child[0], *b = e->child[1];
        switch (op) {
        case kOpPlus: return Value(a);
        case kOpNeg:
            Value(a);
            if (e->valueType == kTypeInt) return Emit(5);
            if (e->valueType == kTypeFloat) return Emit(24);
            Report(false, 0, "Compiler error GEOUM");
            throw CodeError();
        case kOpNot:
            Value(a);
            return Emit(a->valueType == kTypeFloat ? 29 : IsRef(a->valueType) ? 92 : 12);
        case kOpCompl: Value(a); return Emit(16);
        case kOpPreInc: case kOpPreDec: case kOpPostInc: case kOpPostDec: {
            const bool inc = op == kOpPreInc || op == kOpPostInc;
            const bool isFloat = a->valueType == kTypeFloat;
            const uint8_t step = isFloat ? (inc ? 25 : 26) : (inc ? 6 : 7);
            const bool viaObject = a->kind == kExprOperator && a->subKind == kOpDot;
            const bool element = a->kind == kExprOperator && a->subKind == kOpIndex;
            const bool chars = element && a->child[0]->valueType == kTypeString;
            // The place: a variable loads itself; a member of another object
            // keeps the object (40) and an element its array and index (41)
            // for the store.
            if (viaObject) {
                Value(a->child[0]);
                Emit(40);
                EmitU16(97, Operand(a->value.i));
            } else if (element) {
                Value(a->child[0]);
                Value(a->child[1]);
                Emit(41);
                Emit(chars ? 79 : 60);
            } else if (a->kind == kExprVariable && (a->flags & kFlagLValue)) {
                Load(a);
            } else {
                throw CodeError();
            }
            const bool keepOld = used && (op == kOpPostInc || op == kOpPostDec);
            // The old value waits in a temporary slot.
            // (In a body, filled in once its local slots are known.)
            const int32_t temp = fn_->parameterSlots + 1 + fn_->localSlots;
            const auto tempOperand = [&]() -> uint32_t {
                if (!deferred_) return Operand(temp);
                tempHoles_.push_back(fn_->code.size() + 1);
                return 0;
            };
            if (keepOld) EmitU16(34, tempOperand());
            Emit(step);
            const bool keep = used && !keepOld;
            if (viaObject)
                EmitU16(keep ? 100 : 99, Operand(a->value.i));
            else if (element)
                Emit(chars ? (keep ? 81 : 80) : (keep ? 62 : 61));
            else
                Store(a, keep);
            if (keepOld) EmitU16(31, tempOperand());
            return;
        }
        case kOpDot:
            Value(a);
            return EmitU16(IsRef(e->valueType) ? 98 : 97, Operand(e->value.i));
        case kOpIndex: {
            Value(a);
            Value(b);
            const int32_t t = a->valueType;
            return Emit(t == kTypeString ? 79 : IsRef(e->valueType) ? 63 : 60);
        }
        case kOpRange:
            RangeOperands(e);
            return Emit(a->valueType == kTypeString ? 82 : RefArray(a->valueType) ? 69 : 66);
        case kOpNew:
            if (e->child[2]) {
                Value(Leading(e->child[2]));
                return Emit(RefArray(e->valueType) ? 57 : 56);
            }
            if (e->valueType == kTypeString) return Emit(72);
            if (e->valueType == kTypeObject && e->className) return EmitClass(88, e->className);
            throw CodeError();
        case kOpIsClass: {
            Value(a);
            return EmitClass(87, e->text);
        }
        case kOpSize:
            Value(a);
            return Emit(a->valueType == kTypeString ? 78 : 58);
        case kOpAssign: return Assign(a, b, used, 0);
        case kOpCopy:
            // A copy of the source is stored into the target: nothing is left.
            return Assign(a, b, false, b->valueType == kTypeString ? 77 : 59);
        case kOpCast:
            Value(b);
            if (e->valueType == kTypeObject || e->valueType == kTypeObjectArray) {
                if (e->className && *e->className && b->valueType != kTypeNull &&
                    (!b->className || std::strcmp(b->className, e->className) != 0))
                    EmitClass(90, e->className);
                return;
            }
            return Convert(b->valueType, e->valueType);
        default: break;
        }
        if (op >= kOpMul && op <= kOpOr) return BinaryChain(e);
        throw CodeError();
    }

    // A binary operator and those down its left operands (a left-deep chain
    // as long as the statement): the innermost left operand, then each
    // operator's right side and instruction from the innermost up, as the
    // recursion made them, without a level of recursion per operator.
    void BinaryChain(GSNode *top) {
        const size_t base = chain_.size();
        GSNode *n = top;
        for (; IsBinaryOperator(n) && !(n->flags & kFlagCodeMade); n = n->child[0]) chain_.push_back(n);
        Value(n);
        for (size_t i = chain_.size(); i-- > base;) BinaryRest(chain_[i]);
        chain_.resize(base);
    }

public:
    // A binary operator of a chain made an operator at a time as its
    // statement is read (BodyOperatorCode): its left operand (unless made
    // before), the rest, and the line its code ends on.
    void BodyOperator(GSNode *op) {
        if (stopped_) return;
        try {
            Value(op->child[0]);
            BinaryRest(op);
            op->value.i = fn_->currentLine;
            op->flags |= kFlagCodeMade;
        } catch (const CodeError &) {
            fn_->failed = true;
            stopped_ = true;
        }
    }

    // A chain's code made apart (see BeginChainCode): the jumps it holds
    // (their targets are offsets in it) are listed in jumps.
    void BeginFragment(GSCFunction &code, std::vector<size_t> &jumps) {
        fn_ = &code;
        fn_->recordLines = true;
        jumps_ = &jumps;
        tempHoles_.clear();
        stopped_ = false;
    }
    bool Stopped() const { return stopped_; }
    std::vector<size_t> &TempHoles() { return tempHoles_; }

private:
    // The code of a chain made apart, put where the node stands.
    void PlaceChain(GSNode *e);

    // A binary operator whose left operand's value is made: the rest.
    void BinaryRest(GSNode *e) {
        const int32_t op = e->subKind;
        GSNode *a = e->child[0], *b = e->child[1];
        if (op == kOpAnd || op == kOpOr) {
            if (IsRef(a->valueType)) Emit(93);
            const size_t hole = Hole(op == kOpAnd ? 46 : 47);
            Emit(37);
            Value(b);
            if (IsRef(b->valueType)) Emit(93);
            Patch(hole, Here());
            return;
        }
        if (op >= kOpMul && op <= kOpBitOr) {
            const int32_t l = a->valueType, r = b->valueType;
            if (op >= kOpLess && op <= kOpNotEq) {
                int32_t common;
                uint8_t compare;
                if (l == kTypeString || r == kTypeString) {
                    common = kTypeString;
                    compare = 85;
                } else if (IsRef(l) || IsRef(r)) {
                    common = -1;
                    compare = 91;
                } else if (l == kTypeFloat || r == kTypeFloat) {
                    common = kTypeFloat;
                    compare = 28;
                } else {
                    common = kTypeInt;
                    compare = 9;
                }
                if (common >= 0 && l != kTypeNull) Convert(l == kTypeBool && common == kTypeInt ? kTypeInt : l, common);
                Value(b);
                if (common >= 0 && r != kTypeNull) Convert(r == kTypeBool && common == kTypeInt ? kTypeInt : r, common);
                Emit(compare);
                static const uint8_t after[] = {52, 54, 53, 55, 12, 115}; // < > <= >= == !=
                return Emit(after[op - kOpLess]);
            }
            const int32_t t = e->valueType;
            Convert(l, t);
            Value(b);
            Convert(r, t);
            if (t == kTypeString) {
                if (op != kOpAdd) throw CodeError();
                return Emit(86);
            }
            switch (op) {
            case kOpMul: return Emit(t == kTypeFloat ? 21 : 2);
            case kOpDiv: return Emit(t == kTypeFloat ? 22 : 3);
            case kOpMod: return Emit(t == kTypeFloat ? 23 : 4);
            case kOpAdd: return Emit(t == kTypeFloat ? 19 : 0);
            case kOpSub: return Emit(t == kTypeFloat ? 20 : 1);
            case kOpShl: return Emit(17);
            case kOpShr: return Emit(18);
            case kOpBitAnd: return Emit(13);
            case kOpBitXor: return Emit(15);
            case kOpBitOr: return Emit(14);
            default: break;
            }
        }
        throw CodeError();
    }

    static bool RefArray(int32_t t) { return t == kTypeStringArray || t == kTypeObjectArray; }

    // The node a value comes from, through parenthesised "," chains.
    static const GSNode *Source(const GSNode *n) {
        while (n->category == kCatExpression && n->kind == kExprSequence && n->child[0]) {
            n = n->child[0];
            while (n->next) n = n->next;
        }
        return n;
    }


    // Stores b into the l-value a: a variable, a member (of the current or
    // another object), an element or a range. copy 0: a plain assignment
    // (a string from an l-value, a call or a cast is copied with 77 first);
    // otherwise the copy opcode applied to the value before it is stored.
    void Assign(GSNode *a, GSNode *b, bool used, uint8_t copy) {
        const bool viaObject = a->kind == kExprOperator && a->subKind == kOpDot;
        const bool element = a->kind == kExprOperator && a->subKind == kOpIndex;
        const bool range = a->kind == kExprOperator && a->subKind == kOpRange;
        if (!viaObject && !element && !range && a->kind != kExprVariable) throw CodeError();
        if (viaObject) Value(a->child[0]);
        if (element) {
            Value(a->child[0]);
            Value(a->child[1]);
        }
        if (range) RangeOperands(a);
        Value(b);
        if (copy) {
            Emit(copy);
        } else {
            const GSNode *from = Source(b);
            if (b->valueType == kTypeString && a->valueType == kTypeString &&
                ((from->flags & kFlagLValue) || from->kind == kExprCall ||
                 (from->kind == kExprOperator && from->subKind == kOpCast)))
                Emit(77);
        }
        if (element) {
            const int32_t t = a->child[0]->valueType;
            if (t == kTypeString) return Emit(used ? 81 : 80);
            return Emit(IsRef(a->valueType) ? (used ? 65 : 64) : (used ? 62 : 61));
        }
        if (range) {
            const int32_t t = a->child[0]->valueType;
            if (t == kTypeString) return Emit(used ? 84 : 83);
            return Emit(RefArray(t) ? (used ? 71 : 70) : (used ? 68 : 67));
        }
        if (viaObject) {
            const bool ref = IsRef(a->valueType);
            return EmitU16(ref ? (used ? 102 : 101) : (used ? 100 : 99), Operand(a->value.i));
        }
        Store(a, used);
    }

    // The operand and both bounds of a range; a missing bound is -1.
    void RangeOperands(GSNode *e) {
        Value(e->child[0]);
        for (GSNode *bound : {e->child[1], e->child[2]}) {
            if (bound)
                Value(bound);
            else
                EmitU32(30, 0xFFFFFFFF);
        }
    }

    // The object first (the current object, or the "." operand), then the
    // arguments left to right; k = arguments + 1.
    void Call(GSNode *e) {
        GSFunctionSymbol *f = static_cast<GSFunctionSymbol *>(e->table);
        if (!f || !f->owner) throw CodeError();
        GSNode *callee = e->child[0];
        const bool inherited = e->flags & kFlagInherited;
        if (inherited)
            EmitU16(32, 0);
        else if (callee->kind == kExprOperator && callee->subKind == kOpDot && (callee->child[0]->flags & kFlagStaticClass))
            EmitClass(89, callee->child[0]->text);
        else if (callee->kind == kExprOperator && callee->subKind == kOpDot)
            Value(callee->child[0]);
        else
            EmitU16(32, 0);
        int32_t k = 1;
        for (GSNode *arg = e->child[1]; arg; arg = arg->next) {
            Value(arg);
            ++k;
        }
        // The checks keep k within a signed 16-bit 1 - k; never wrap it.
        if (k > kMaxArguments + 1) throw CodeError();
        if (inherited) {
            // The base version of the current function: no slot operand.
            Begin(114);
            Put16(uint32_t(1 - k) & 0xFFFF);
        } else {
            const uint8_t op = (f->specifiers & kSpecNative) ? 95 : (f->specifiers & kSpecThread) ? 96 : 94;
            Begin(op);
            Put16(uint32_t(1 - k) & 0xFFFF);
            Put16(Operand(e->value.i));
        }
        fn_->depth += -k + (f->valueType != kTypeVoid ? 1 : 0);
    }

    CompilerContext *context_ = nullptr;
    GSSymbolTable &table_;
    GSCodeRecords *records_ = nullptr;
    bool deferred_ = false;
    GSClassSymbol *cls_ = nullptr;
    GSCFunction *fn_ = nullptr;
    std::vector<Loop> loops_;
    std::vector<GSNode *> chain_;      // binary operators being made (BinaryChain), innermost last
    std::vector<size_t> elseExits_;    // the jumps to the end of "else if" chains being made
    struct Goto {
        size_t at;
        std::string label;
        int32_t line;
    };
    std::map<std::string, uint32_t> labels_;
    std::vector<Goto> gotos_;
    std::vector<size_t> tempHoles_; // a body's temporary slot operands
    bool stopped_ = false;          // a body's code failed
    std::vector<size_t> *jumps_ = nullptr; // a chain's code made apart: where its jumps' targets are

    // Every goto gets its label's offset; one without a label is an error.
    void ResolveGotos() {
        bool ok = true;
        for (const Goto &g : gotos_) {
            auto it = labels_.find(g.label);
            if (it == labels_.end()) {
                Report(true, g.line, "no matching label, line " + std::to_string(g.line));
                ok = false;
                continue;
            }
            Patch(g.at, it->second);
        }
        if (!ok) throw CodeError();
    }
};

} // namespace

namespace {

// The code of a chain made apart, until it is put in place.
struct ChainCode {
    GSCFunction code;
    std::vector<size_t> jumps;      // where jump targets (offsets in code) are
    std::vector<size_t> tempHoles;  // where the temporary slot goes
    bool failed = false;
    std::optional<Generator> generator; // while it is made
};
struct ChainCodes {
    std::vector<std::unique_ptr<ChainCode>> made; // by number; null once put in place
    std::vector<int32_t> free;                   // numbers to take again
    std::vector<int32_t> open;                   // being made, innermost last
    void Clear() {
        made.clear();
        free.clear();
        open.clear();
    }
};
thread_local ChainCodes g_chains;

} // namespace

namespace {

// The body whose code is being made (one at a time per thread; the code,
// lines and reference slots grow in a record kept from body to body, and
// the store takes a packed copy).
struct BodyInProgress {
    GSCFunction code;
    std::optional<Generator> generator;
};
thread_local BodyInProgress g_body;

} // namespace

void BeginBodyCode(GSSymbolTable &table, GSFunctionSymbol *f, size_t sourceBytes) {
    GSCFunction &code = g_body.code;
    code.code.clear();
    // About as many bytes of code as of source: a long body's code is not
    // copied at every doubling (room not written is not memory used).
    if (code.code.capacity() < sourceBytes) code.code.reserve(sourceBytes + sourceBytes / 2);
    // About a line entry per 16 source bytes: a long body's entries are
    // not copied at every doubling either (each copy touches fresh pages).
    if (code.lines.capacity() < sourceBytes / 16) code.lines.reserve(sourceBytes / 16);
    code.lines.clear();
    code.refSlots.clear();
    code.deferred.reset();
    code.depth = code.maxDepth = code.currentLine = code.highestTemporary = 0;
    code.failed = false;
    g_chains.Clear();
    NewRecord(code, f);
    g_body.generator.emplace(table);
    g_body.generator->BeginBody(code);
}

void BodyStatementCode(GSNode *statement) { g_body.generator->BodyStatement(statement); }
void BodySwitchHeadCode(GSNode *value, uint32_t cases) { g_body.generator->BodySwitchHead(value, cases); }
void BodySwitchTailCode() { g_body.generator->BodySwitchTail(); }
void BodyBlockHeadCode() { g_body.generator->BodyBlockHead(); }
void BodyBlockTailCode(int32_t line) { g_body.generator->BodyBlockTail(line); }
void BodyIfHeadCode(GSNode *condition, GSNode *thenWhole, bool thenGiven) {
    g_body.generator->BodyIfHead(condition, thenWhole, thenGiven);
}
void BodyElseCode() { g_body.generator->BodyElse(); }
void BodyIfTailCode(GSNode *elseWhole) { g_body.generator->BodyIfTail(elseWhole); }
void BodyWhileHeadCode(GSNode *condition) { g_body.generator->BodyWhileHead(condition); }
void BodyWhileTailCode() { g_body.generator->BodyWhileTail(); }
void BodyForHeadCode(GSNode *init, GSNode *condition) { g_body.generator->BodyForHead(init, condition); }
void BodyForTailCode(GSNode *step, int32_t line) { g_body.generator->BodyForTail(step, line); }
void BodyLabelHeadCode(const char *name) { g_body.generator->BodyLabelHead(name); }
void BodyCaseHeadCode(GSNode *value) { g_body.generator->BodyCaseHead(value); }
void BodyCaseTailCode(int32_t line) { g_body.generator->BodyCaseTail(line); }
void BodyWaitHeadCode(uint32_t handlers) { g_body.generator->BodyWaitHead(handlers); }
void BodyWaitTailCode(int32_t line) { g_body.generator->BodyWaitTail(line); }
void BodyOnHeadCode(GSNode *major, GSNode *minor, GSNode *object) { g_body.generator->BodyOnHead(major, minor, object); }
void BodyOnTailCode(int32_t line) { g_body.generator->BodyOnTail(line); }
void BodyOperatorCode(GSNode *op) { g_body.generator->BodyOperator(op); }


void BeginChainCode(GSSymbolTable &table, size_t sourceBytes) {
    int32_t number;
    if (!g_chains.free.empty()) {
        number = g_chains.free.back();
        g_chains.free.pop_back();
    } else {
        number = int32_t(g_chains.made.size());
        g_chains.made.emplace_back();
    }
    auto chain = std::make_unique<ChainCode>();
    // About as much code as source, and a line entry per 16 bytes (as a
    // body's room): a long chain's code is not copied at every doubling.
    if (sourceBytes > 4096) {
        chain->code.code.reserve(sourceBytes + sourceBytes / 2);
        chain->code.lines.reserve(sourceBytes / 16);
    }
    chain->generator.emplace(table);
    chain->generator->BeginFragment(chain->code, chain->jumps);
    g_chains.made[size_t(number)] = std::move(chain);
    g_chains.open.push_back(number);
}

void ChainOperatorCode(GSNode *op) {
    if (g_chains.open.empty()) return;
    g_chains.made[size_t(g_chains.open.back())]->generator->BodyOperator(op);
}

int32_t EndChainCode() {
    if (g_chains.open.empty()) return -1;
    const int32_t number = g_chains.open.back();
    g_chains.open.pop_back();
    ChainCode &chain = *g_chains.made[size_t(number)];
    chain.failed = chain.generator->Stopped() || chain.code.failed;
    chain.tempHoles = std::move(chain.generator->TempHoles());
    chain.generator.reset();
    return number;
}

void Generator::PlaceChain(GSNode *e) {
    const int32_t number = e->value.i;
    if (number < 0 || size_t(number) >= g_chains.made.size() || !g_chains.made[size_t(number)]) throw CodeError();
    const std::unique_ptr<ChainCode> chain = std::move(g_chains.made[size_t(number)]);
    g_chains.free.push_back(number);
    GSCFunction &from = chain->code;
    // Its messages come where they would have been made.
    if (from.deferred)
        for (GSCFunction::Message &m : from.deferred->messages) Report(m.unit, m.line, m.text);
    if (chain->failed) throw CodeError();
    const size_t base = fn_->code.size();
    const size_t size = from.code.size();
    fn_->code.resize(base + size, 0);
    if (size != 0) std::memcpy(fn_->code.data() + base, from.code.data(), size);
    for (size_t at : chain->jumps) {
        uint8_t *const p = fn_->code.data() + base + at;
        const uint32_t target = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        Patch(base + at, target + uint32_t(base));
        if (jumps_) jumps_->push_back(base + at);
    }
    for (size_t at : chain->tempHoles) tempHoles_.push_back(base + at);
    // A line entry where the line changes, as Begin records them.
    if (fn_->recordLines)
        for (const GSCFunction::LineDebugInfo &l : from.lines)
            if (fn_->lines.empty() || fn_->lines.back().line != l.line)
                fn_->lines.push_back({uint32_t(base + l.offset), l.line});
    fn_->maxDepth = std::max(fn_->maxDepth, fn_->depth + from.maxDepth);
    fn_->depth += from.depth;
    if (from.deferred && !from.deferred->refs.empty()) {
        GSCFunction::Deferred &to = Deferred();
        if (to.refs.empty() && to.texts.empty()) {
            // (Taken over, not copied: a long chain's are most of them.)
            to.refs.swap(from.deferred->refs);
            to.texts.swap(from.deferred->texts);
            to.slots.swap(from.deferred->slots);
            std::swap(to.textCount, from.deferred->textCount);
            for (GSCFunction::Ref &ref : to.refs) ref.at += uint32_t(base);
        } else {
            for (GSCFunction::Ref ref : from.deferred->refs) {
                ref.at += uint32_t(base);
                // A text moves into this body's texts.
                if (!ref.IsClass())
                    ref.what = uintptr_t(to.KeepText(from.deferred->Text(ref.TextAt()).data())) << 1 | 1;
                to.refs.push_back(ref);
            }
        }
    }
    fn_->currentLine = from.currentLine;
}

uint32_t EndBodyCode(GSCodeStore &store, GSFunctionSymbol *f) {
    g_body.code.localSlots = f->LocalSlots();
    g_body.generator->EndBody();
    g_body.generator.reset();
    return store.Add(g_body.code);
}

namespace {

// The class initialiser whose code is being made (one at a time per
// thread, beside a body's).
struct InitialiserInProgress {
    GSCFunction code;
    std::optional<Generator> generator;
};
thread_local InitialiserInProgress g_initialiser;

} // namespace

void BeginInitialiserCode(GSSymbolTable &table) {
    GSCFunction &code = g_initialiser.code;
    code = GSCFunction();
    g_initialiser.generator.emplace(table);
    g_initialiser.generator->BeginInitialiser(code);
}

void InitialiserCode(GSNode *value, int32_t slot, bool reference, int32_t line) {
    if (g_initialiser.generator) g_initialiser.generator->InitialiserMember(value, slot, reference, line);
}

int32_t EndInitialiserCode(GSCodeStore &store) {
    if (!g_initialiser.generator) return -1;
    const bool any = g_initialiser.generator->EndInitialiser();
    g_initialiser.generator.reset();
    const int32_t number = any ? int32_t(store.Add(g_initialiser.code)) : -1;
    g_initialiser.code = GSCFunction();
    return number;
}

uint32_t GenerateBody(GSCodeStore &store, GSSymbolTable &table, GSFunctionSymbol *f, GSNode *body) {
    BeginBodyCode(table, f);
    if (body)
        for (GSNode *s = body->child[0]; s; s = s->next) BodyStatementCode(s);
    return EndBodyCode(store, f);
}

bool GenerateCode(CompilerContext &context) {
    if (!context.root) return false;
    context.code = std::make_unique<GSCodeRecords>();
    // The bodies made while they were checked; the other records join them.
    context.code->code = std::move(context.root->bodies);
    Generator generator(context, *context.code);
    try {
        context.code->classes.reserve(context.root->classes.size());
        for (GSClassSymbol *c : context.root->classes) generator.Class(c);
    } catch (const CodeError &) {
        context.code.reset();
        return false;
    } catch (const std::bad_alloc &) {
        context.code.reset();
        return false;
    }
    return true;
}

} // namespace GSCompiler
