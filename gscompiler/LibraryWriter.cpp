// The script library writer: the whole .gsl image in one buffer. Sections 4
// to 6 are built first (they fill the string table), then the header and
// sections 2 and 3 are written and the rest appended.
#include "gscompiler/Backend.h"
#include "gscompiler/CodeGen.h"
#include "gscompiler/CompilerContext.h"
#include "gscompiler/MessageQueue.h"

#include <cstring>
#include <vector>

namespace GSCompiler {

namespace {

constexpr uint32_t kMagic = 0xF762575D;
constexpr float kVersion = 1.02f;
constexpr uint32_t kDebugMarker = 0x6462676C; // "lgbd"
constexpr uint32_t kNone = 0xFFFFFFFF;

// A growable little-endian byte buffer with back-patching; a back-patch
// beyond the written length sets error bit 1.
class ByteBuffer {
public:
    void U32(uint32_t v) {
        const uint8_t word[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        bytes.insert(bytes.end(), word, word + 4);
    }
    void F32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        U32(v);
    }
    void Bytes(const void *data, size_t n) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        bytes.insert(bytes.end(), p, p + n);
    }
    void Pad(uint8_t fill, size_t base = 0) {
        while ((bytes.size() - base) % 4 != 0) bytes.push_back(fill);
    }
    size_t Here() const { return bytes.size(); }
    void PatchU32(size_t at, uint32_t v) {
        if (at + 4 > bytes.size()) {
            errors |= 2;
            return;
        }
        for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (8 * i));
    }
    // Reserves a section's size word and writes its tag; gives the start.
    size_t Open(uint32_t tag) {
        const size_t start = Here();
        U32(0);
        U32(tag);
        return start;
    }
    // A section beyond a 32-bit size sets bit 2: no wrapped size is written.
    void Close(size_t start) {
        if (Here() - start > 0xFFFFFFFFu) errors |= 4;
        PatchU32(start, uint32_t(Here() - start));
    }

    std::vector<uint8_t> bytes;
    uint32_t errors = 0;
};

uint32_t ClassIndex(GSSymbolTable &table, const char *name) {
    if (!name || !*name) return kNone;
    GSClassSymbol *c = table.LookupClass(name, false);
    return c && c->classOrFunctionIndex >= 0 ? uint32_t(c->classOrFunctionIndex) : kNone;
}

uint32_t Slot(const GSFunctionSymbol *f) {
    if (!f->owner) return kNone;
    return uint32_t(int32_t(int16_t(uint16_t(f->owner->firstFunctionSlot + f->index))));
}

class Writer {
public:
    Writer(CompilerContext &context, GSCodeRecords &records)
        : context_(context), table_(context.symbols), strings_(records.strings), records_(records) {}

    bool Build(std::vector<uint8_t> &out, const char *inputPath) {
        // Classes and functions by index: every index below the counters
        // names one.
        if (table_.classCounter < 0 || table_.functionCounter < 0) return false;
        std::vector<GSClassSymbol *> classes(size_t(table_.classCounter), nullptr);
        std::vector<GSFunctionSymbol *> functions(size_t(table_.functionCounter), nullptr);
        for (GSSymbol *s : table_.Globals()) {
            if (s->kind != kSymClass) continue;
            GSClassSymbol *c = static_cast<GSClassSymbol *>(s);
            if (c->classOrFunctionIndex >= 0 && !Place(classes, c->classOrFunctionIndex, c)) return false;
            for (GSFunctionSymbol *f : c->functions)
                if (f->classOrFunctionIndex >= 0 && !Place(functions, f->classOrFunctionIndex, f)) return false;
        }
        for (GSClassSymbol *c : classes)
            if (!c) return false;
        for (GSFunctionSymbol *f : functions)
            if (!f) return false;

        // Sections 4 to 6 first (they name the strings of section 3). Room
        // for all of them and for the head is taken at once, and each
        // function's code is freed once it is written, so the image is
        // never held twice beside the code records.
        ByteBuffer rest;
        rest.bytes.reserve(Estimate(classes.size(), functions.size()));
        size_t start = rest.Open(4);
        rest.U32(uint32_t(classes.size()));
        for (GSClassSymbol *c : classes) {
            rest.U32(uint32_t(c->unitIndex));
            rest.U32(strings_.Intern(c->name));
        }
        rest.Close(start);

        start = rest.Open(5);
        rest.U32(uint32_t(functions.size()));
        for (GSFunctionSymbol *f : functions) {
            rest.U32(f->owner ? uint32_t(f->owner->classOrFunctionIndex) : kNone);
            rest.U32(strings_.Intern(f->plainName));
            rest.U32(Slot(f));
        }
        rest.Close(start);

        start = rest.Open(6);
        rest.U32(uint32_t(records_.classes.size()));
        for (const auto &record : records_.classes) ClassRecord(rest, *record);
        rest.Close(start);
        if (rest.errors) return false;

        ByteBuffer lib;
        lib.U32(0);
        lib.U32(kMagic);
        lib.F32(kVersion);
        lib.U32(context_.root->sourceCrc);
        lib.U32(context_.root->nameCrc);
        const size_t nameLength = std::strlen(inputPath) + 1;
        lib.U32(uint32_t(nameLength));
        lib.Bytes(inputPath, nameLength);

        start = lib.Open(2);
        lib.U32(uint32_t(context_.unitCounter));
        const size_t entries = lib.Here();
        lib.bytes.resize(entries + size_t(context_.unitCounter) * 8, 0);
        for (GSSymbol *s : table_.Globals()) {
            if (s->kind != kSymUnit || s->index < 0 || s->index >= context_.unitCounter) continue;
            const GSDependentSymbol *u = static_cast<const GSDependentSymbol *>(s);
            lib.PatchU32(entries + size_t(u->index) * 8, u->sourceCrc);
            lib.PatchU32(entries + size_t(u->index) * 8 + 4, u->nameCrc);
        }
        lib.Close(start);

        start = lib.Open(3);
        lib.U32(strings_.Count());
        if (strings_.Count() != 0) {
            const size_t offsets = lib.Here();
            lib.bytes.resize(offsets + size_t(strings_.Count()) * 4, 0);
            const size_t area = lib.Here();
            for (uint32_t index : strings_.AreaOrder()) {
                lib.PatchU32(offsets + size_t(index) * 4, uint32_t(lib.Here() - area));
                const std::string &text = strings_.Text(index);
                lib.Bytes(text.c_str(), text.size() + 1);
            }
            lib.Pad(0);
        }
        lib.Close(start);
        if (lib.errors) return false;
        // The head goes in front of sections 4 to 6, in the room kept for it.
        rest.bytes.insert(rest.bytes.begin(), lib.bytes.begin(), lib.bytes.end());
        if (rest.Here() > 0xFFFFFFFFu) return false; // the total size is a 32-bit word
        rest.PatchU32(0, uint32_t(rest.Here()));
        if (rest.errors) return false;
        out = std::move(rest.bytes);
        return true;
    }

private:
    // Puts a symbol at its index; false when the index is out of range or
    // taken by another.
    template <typename T> static bool Place(std::vector<T *> &byIndex, int32_t index, T *symbol) {
        if (size_t(index) >= byIndex.size() || (byIndex[size_t(index)] && byIndex[size_t(index)] != symbol))
            return false;
        byIndex[size_t(index)] = symbol;
        return true;
    }

    void FrameWords(ByteBuffer &b, uint32_t A, uint32_t B, uint32_t C, uint32_t D, uint32_t E) {
        const uint32_t words[8] = {B + C + 4, 1 - A, B + C + 1, D + B + C + 4, A, B, C, E};
        for (uint32_t w : words) b.U32(w);
    }

    // Bytes sections 4 to 6 and the head will take (a little more).
    size_t Estimate(size_t classes, size_t functions) const {
        size_t n = 4096 + std::strlen(context_.root->fileName) + 16 * (classes + functions) +
                   8 * size_t(context_.unitCounter);
        for (const auto &record : records_.classes) {
            n += 256 + 36 * record->symbol->bases.size() + 20 * size_t(record->symbol->variableCount) +
                 8 * record->methods.size() + 4 * record->refMembers.size() + record->initialiser.code.size();
            for (const auto &f : record->functions)
                n += 96 + 4 * f->refSlots.size() + f->code.size() + 8 * f->lines.size();
        }
        // The string table: offsets and texts.
        for (uint32_t i = 0; i < strings_.Count(); ++i) n += 5 + strings_.Text(i).size();
        return n;
    }

    void ClassRecord(ByteBuffer &b, GSCClass &record) {
        GSClassSymbol *c = record.symbol;
        const size_t start = b.Open(7);
        b.U32(strings_.Intern(c->name));
        b.U32(c->specifiers & 0x4C);
        b.U32(uint32_t(c->bases.size()));
        for (const GSClassSymbol::Base &base : c->bases) {
            b.U32(uint32_t(base.symbol->classOrFunctionIndex));
            b.U32(uint32_t(base.variableSlot));
            b.U32(0);
        }

        const size_t functions = b.Open(8);
        b.U32(uint32_t(record.functions.size() + 1));
        // Each function's record goes once it is written.
        for (auto &f : record.functions) {
            FunctionRecord(b, *f);
            f.reset();
        }
        // The generated class initialiser.
        const size_t init = b.Open(9);
        b.U32(strings_.Intern("::" + std::string(c->name) + "()"));
        b.U32(0);
        b.U32(kNone);
        b.U32(0x20);
        b.U32(kNone);
        const GSCFunction &i = record.initialiser;
        FrameWords(b, 1, 0, uint32_t(i.highestTemporary), uint32_t(i.maxDepth), 0);
        b.U32(uint32_t(i.code.size()));
        b.Bytes(i.code.data(), i.code.size());
        b.Pad(0xFF);
        b.Close(init);
        b.Close(functions);

        const size_t variables = b.Open(10);
        const size_t count = b.Here();
        b.U32(0);
        uint32_t n = 0;
        for (GSSymbol *m : c->members.Ordered()) {
            if (m->kind != kSymVariable || (m->specifiers & kSpecDefine)) continue;
            GSVariableSymbol *v = static_cast<GSVariableSymbol *>(m);
            b.U32(strings_.Intern(v->name));
            b.U32(uint32_t(v->valueType));
            b.U32(ClassIndex(table_, v->className));
            b.U32((v->specifiers & kSpecPublic) ? 1 : 0);
            b.U32(uint32_t(c->firstVariableSlot + v->index));
            ++n;
        }
        b.PatchU32(count, n);
        b.Close(variables);

        const size_t methods = b.Open(11);
        b.U32(uint32_t(record.methods.size()));
        for (const GSCMethod &m : record.methods) {
            b.U32(uint32_t(m.function->classOrFunctionIndex));
            b.U32(uint32_t(m.provider->classOrFunctionIndex));
        }
        b.Close(methods);
        if (b.Here() - methods != 8 * record.methods.size() + 12) b.errors |= 4;

        const size_t layout = b.Open(12);
        b.U32(uint32_t(c->firstVariableSlot + c->variableCount + 3));
        b.U32(uint32_t(2 * c->bases.size() + 1));
        for (const GSClassSymbol::Base &base : c->bases) {
            b.U32(0);
            b.U32(uint32_t(base.variableSlot));
            b.U32(uint32_t(-base.variableSlot));
            b.U32(1);
            b.U32(uint32_t(base.variableSlot + 1));
            b.U32(uint32_t(base.functionSlot));
        }
        b.U32(1);
        b.U32(1);
        b.U32(0);
        b.U32(uint32_t(record.refMembers.size()));
        for (int32_t slot : record.refMembers) b.U32(uint32_t(slot));
        b.Close(layout);
        b.Close(start);
    }

    void FunctionRecord(ByteBuffer &b, GSCFunction &f) {
        const GSFunctionSymbol *s = f.symbol;
        const size_t start = b.Open(9);
        b.U32(strings_.Intern(s->plainName));
        b.U32(uint32_t(s->valueType));
        b.U32(ClassIndex(table_, s->className));
        b.U32(s->specifiers & 0x3B);
        b.U32(Slot(s));
        FrameWords(b, uint32_t(f.parameterSlots + 1), uint32_t(f.localSlots), uint32_t(f.highestTemporary),
                   uint32_t(f.maxDepth), uint32_t(f.refSlots.size()));
        for (int32_t slot : f.refSlots) b.U32(uint32_t(slot));
        b.U32(uint32_t(f.code.size()));
        b.Bytes(f.code.data(), f.code.size());
        b.Pad(0xFF);
        b.U32(kDebugMarker);
        b.U32(uint32_t(f.lines.size()));
        for (const GSCFunction::LineDebugInfo &line : f.lines) {
            b.U32(line.offset);
            b.U32(uint32_t(line.line));
        }
        b.Pad(0);
        b.Close(start);
        // Written: the record's code and lines are not needed again.
        std::vector<uint8_t>().swap(f.code);
        std::vector<GSCFunction::LineDebugInfo>().swap(f.lines);
    }

    CompilerContext &context_;
    GSSymbolTable &table_;
    GSStringTable &strings_;
    GSCodeRecords &records_;
};

} // namespace

bool WriteScriptLibrary(std::vector<uint8_t> &buffer, CompilerContext &context, MessageQueue *, const char *inputPath) {
    if (!context.code || !context.root || !inputPath || context.code->failed) return false;
    try {
        Writer writer(context, *context.code);
        return writer.Build(buffer, inputPath);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace GSCompiler
