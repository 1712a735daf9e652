// The script library writer. Sections 4 to 6 are first counted without
// being written (that fills the string table), then the header and
// sections 2 and 3 are made and the whole library is written in order,
// to memory or streamed to a file.
#include "gscompiler/Backend.h"
#include "gscompiler/CodeGen.h"
#include "gscompiler/CompilerContext.h"
#include "gscompiler/MessageQueue.h"

#include "vokbase/File.h"
#include "vokbase/platform/FileReplace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace GSCompiler {

namespace {

constexpr uint32_t kMagic = 0xF762575D;
constexpr float kVersion = 1.02f;
constexpr uint32_t kDebugMarker = 0x6462676C; // "lgbd"
constexpr uint32_t kNone = 0xFFFFFFFF;

// Where the library's bytes go: memory, a file, or nowhere (a count).
// Put appends; Patch rewrites 4 bytes already put; Here is the count put.
class MemorySink {
public:
    explicit MemorySink(std::vector<uint8_t> &bytes) : bytes_(bytes) {}
    void Put(const void *data, size_t n) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        bytes_.insert(bytes_.end(), p, p + n);
    }
    void Patch(size_t at, const uint8_t (&word)[4]) { std::memcpy(bytes_.data() + at, word, 4); }
    size_t Here() const { return bytes_.size(); }

private:
    std::vector<uint8_t> &bytes_;
};

class CountSink {
public:
    void Put(const void *, size_t n) { count_ += n; }
    void Patch(size_t, const uint8_t (&)[4]) {}
    size_t Here() const { return count_; }

private:
    size_t count_ = 0;
};

// Writes through a buffer to an open file; a patch of bytes that have left
// the buffer is written in place. failed: a write did not take.
class FileSink {
public:
    static constexpr size_t kBuffer = size_t(256) << 10;
    explicit FileSink(int descriptor) : descriptor_(descriptor), buffer_(new uint8_t[kBuffer]) {}
    void Put(const void *data, size_t n) {
        if (n <= kBuffer - used_) { // most puts are a word
            std::memcpy(buffer_.get() + used_, data, n);
            used_ += n;
            return;
        }
        const uint8_t *p = static_cast<const uint8_t *>(data);
        while (n > 0) {
            if (used_ == kBuffer) Flush();
            const size_t step = std::min(n, kBuffer - used_);
            std::memcpy(buffer_.get() + used_, p, step);
            used_ += step;
            p += step;
            n -= step;
        }
    }
    void Patch(size_t at, const uint8_t (&word)[4]) {
        if (at >= flushed_) {
            std::memcpy(buffer_.get() + (at - flushed_), word, 4);
            return;
        }
        // Bytes already in the file (a word may straddle the buffer's start).
        const size_t inFile = std::min<size_t>(4, flushed_ - at);
        if (!WriteAt(word, inFile, at)) failed = true;
        if (inFile < 4) std::memcpy(buffer_.get(), word + inFile, 4 - inFile);
    }
    size_t Here() const { return flushed_ + used_; }
    // Writes what the buffer holds; false when a write failed (then or before).
    bool Flush() {
        if (!WriteAt(buffer_.get(), used_, flushed_)) failed = true;
        flushed_ += used_;
        used_ = 0;
        return !failed;
    }
    bool failed = false;

private:
    bool WriteAt(const uint8_t *data, size_t n, size_t at) {
        while (n > 0) {
            const ssize_t done = pwrite(descriptor_, data, n, off_t(at));
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) return false;
            data += done;
            at += size_t(done);
            n -= size_t(done);
        }
        return true;
    }
    int descriptor_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t used_ = 0; // bytes in the buffer
    size_t flushed_ = 0;
};

// Little-endian words and sections over a sink; a back-patch beyond what
// was put sets error bit 1.
template <typename Sink> class ByteBuffer {
public:
    explicit ByteBuffer(Sink &sink) : sink_(sink) {}
    void U32(uint32_t v) {
        const uint8_t word[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        sink_.Put(word, 4);
    }
    void F32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        U32(v);
    }
    void Bytes(const void *data, size_t n) { sink_.Put(data, n); }
    void Pad(uint8_t fill, size_t base = 0) {
        const uint8_t fills[3] = {fill, fill, fill};
        const size_t over = (Here() - base) % 4;
        if (over != 0) sink_.Put(fills, 4 - over);
    }
    size_t Here() const { return sink_.Here(); }
    void PatchU32(size_t at, uint32_t v) {
        if (at + 4 > Here()) {
            errors |= 2;
            return;
        }
        const uint8_t word[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        sink_.Patch(at, word);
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

    uint32_t errors = 0;

private:
    Sink &sink_;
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
    // releaseNames: the global scope's index goes once the classes the
    // records name as types are found (the compile writes one library;
    // nothing looks a class up by name after it).
    Writer(CompilerContext &context, GSCodeRecords &records, const char *inputPath, bool releaseNames = false)
        : context_(context), table_(context.symbols), strings_(records.strings), records_(records),
          inputPath_(inputPath), releaseNames_(releaseNames) {}

    // Classes and functions by index (every index below the counters names
    // one), then sections 4 to 6 counted, not written: that interns every
    // name they use, so the string table of the head is whole before any
    // byte is written; then the head counted too. False when the records
    // disagree.
    bool Prepare() {
        if (!ByIndex()) return false;
        const size_t indexed = classes_.size() + functions_.size();
        LetByIndexGo();
        // The class index of each class type the records name (a member's,
        // a function's return type): then the global scope's index may go
        // before the string table grows.
        for (GSClassSymbol *record : records_.classes)
            for (GSSymbol *m : record->members.Ordered()) {
                const char *type = m->kind == kSymVariable   ? static_cast<GSVariableSymbol *>(m)->className
                                   : m->kind == kSymFunction ? static_cast<GSFunctionSymbol *>(m)->className
                                                             : "";
                if (type && *type) typeIndex_.emplace(type, ClassIndex(table_, type));
            }
        typesFound_ = true;
        if (releaseNames_) table_.ReleaseGlobalIndex();
        // Room for every name the sections write, so the record of their
        // indices is made once: each class's name, initialiser and members
        // (at most), and each function's name in section 5.
        size_t names = indexed;
        for (GSClassSymbol *record : records_.classes) names += 2 + record->members.Count();
        names_.reserve(names);
        CountSink count;
        ByteBuffer<CountSink> rest(count);
        recording_ = true;
        Sections(rest);
        recording_ = false;
        // Every name is interned: what found them goes before the head's
        // offsets and order are made.
        strings_.ReleaseLookup();
        if (rest.errors) return false;
        restSize_ = rest.Here();
        CountSink headCount;
        ByteBuffer<CountSink> head(headCount);
        Head(head, true);
        headSize_ = head.Here();
        // The total size is a 32-bit word.
        return head.errors == 0 && headSize_ + restSize_ <= 0xFFFFFFFFu;
    }

    // The whole library into sink: the head, then sections 4 to 6. False
    // when what was written differs from what Prepare counted.
    template <typename Sink> bool Write(Sink &sink) {
        const size_t start = sink.Here();
        ByteBuffer<Sink> lib(sink);
        Head(lib, false);
        if (lib.errors != 0 || sink.Here() - start != headSize_) return false;
        Sections(lib);
        return lib.errors == 0 && sink.Here() - start == headSize_ + restSize_ && next_ == names_.size();
    }

    size_t TotalSize() const { return headSize_ + restSize_; }

private:
    // The header and sections 2 and 3, its first word the library's size
    // (written as it is made, never held whole: counting, the text area's
    // offsets and order are not worked out, only its size).
    template <typename Sink> void Head(ByteBuffer<Sink> &lib, bool counting) {
        lib.U32(uint32_t(headSize_ + restSize_));
        lib.U32(kMagic);
        lib.F32(kVersion);
        lib.U32(context_.root->sourceCrc);
        lib.U32(context_.root->nameCrc);
        const size_t nameLength = std::strlen(inputPath_) + 1;
        lib.U32(uint32_t(nameLength));
        lib.Bytes(inputPath_, nameLength);

        size_t start = lib.Open(2);
        lib.U32(uint32_t(context_.unitCounter));
        {
            std::vector<uint32_t> units(size_t(context_.unitCounter) * 2, 0);
            for (GSSymbol *s : table_.Globals()) {
                if (s->kind != kSymUnit || s->index < 0 || s->index >= context_.unitCounter) continue;
                const GSDependentSymbol *u = static_cast<const GSDependentSymbol *>(s);
                units[size_t(u->index) * 2] = u->sourceCrc;
                units[size_t(u->index) * 2 + 1] = u->nameCrc;
            }
            for (uint32_t word : units) lib.U32(word);
        }
        lib.Close(start);

        start = lib.Open(3);
        lib.U32(strings_.Count());
        if (strings_.Count() != 0) {
            if (counting) {
                for (uint32_t index = 0; index < strings_.Count(); ++index) lib.U32(0);
                for (uint32_t index = 0; index < strings_.Count(); ++index)
                    lib.Bytes(nullptr, strings_.Text(index).size() + 1);
            } else {
                // Each text's offset in the area, by index, then the area:
                // the order walked twice rather than held beside them.
                // Each text's bucket is worked out once for both walks.
                const std::vector<uint8_t> bucketOf = strings_.Buckets();
                std::vector<uint32_t> offsets(strings_.Count(), 0);
                uint32_t at = 0;
                strings_.VisitAreaOrder(bucketOf, [&](uint32_t index) {
                    offsets[index] = at;
                    at += uint32_t(strings_.Text(index).size() + 1);
                });
                for (uint32_t offset : offsets) lib.U32(offset);
                std::vector<uint32_t>().swap(offsets);
                strings_.VisitAreaOrder(bucketOf, [&](uint32_t index) {
                    const std::string_view text = strings_.Text(index);
                    lib.Bytes(text.data(), text.size() + 1);
                });
            }
            lib.Pad(0);
        }
        lib.Close(start);
    }

    // The string index of a name that the sections write (a class's, a
    // function's, an initialiser's or a member variable's): interned while
    // they are counted (in write order, which numbers the new ones), then
    // taken in the same order when they are written (a member's name is
    // then not looked up again: 4 bytes each, held while the source and
    // the tree, far larger, are already gone).
    uint32_t Name(std::string_view text) {
        if (!recording_) return next_ < names_.size() ? names_[next_++] : kNone;
        names_.push_back(strings_.Intern(text));
        return names_.back();
    }
    // The same for a NUL-ended name, measured only while counting.
    uint32_t Name(const char *text) {
        if (!recording_) return next_ < names_.size() ? names_[next_++] : kNone;
        return Name(std::string_view(text));
    }
    // A class initialiser's name, "::" + the class + "()".
    uint32_t InitialiserName(const char *className) {
        if (!recording_) return Name(std::string_view{});
        std::string &text = initialiserName_; // its room kept from class to class
        text.assign("::", 2);
        text += className;
        text.append("()", 2);
        return Name(text);
    }
    std::string initialiserName_;

    // The classes and functions by index (every index below the counters
    // names one); false when the records disagree. Held only while
    // sections 4 and 5 are made (the class records, which intern the most
    // names, come after them).
    bool ByIndex() {
        if (table_.classCounter < 0 || table_.functionCounter < 0) return false;
        classes_.assign(size_t(table_.classCounter), nullptr);
        functions_.assign(size_t(table_.functionCounter), nullptr);
        for (GSSymbol *s : table_.Globals()) {
            if (s->kind != kSymClass) continue;
            GSClassSymbol *c = static_cast<GSClassSymbol *>(s);
            if (c->classOrFunctionIndex >= 0 && !Place(classes_, c->classOrFunctionIndex, c)) return false;
            for (GSFunctionSymbol *f : c->functions)
                if (f->classOrFunctionIndex >= 0 && !Place(functions_, f->classOrFunctionIndex, f)) return false;
        }
        for (GSClassSymbol *c : classes_)
            if (!c) return false;
        for (GSFunctionSymbol *f : functions_)
            if (!f) return false;
        return true;
    }
    void LetByIndexGo() {
        std::vector<GSClassSymbol *>().swap(classes_);
        std::vector<GSFunctionSymbol *>().swap(functions_);
    }

    // Sections 4 to 6.
    template <typename Sink> void Sections(ByteBuffer<Sink> &rest) {
        if (!ByIndex()) {
            rest.errors |= 8;
            return;
        }
        size_t start = rest.Open(4);
        rest.U32(uint32_t(classes_.size()));
        for (GSClassSymbol *c : classes_) {
            rest.U32(uint32_t(c->UnitIndex()));
            rest.U32(Name(c->name));
        }
        rest.Close(start);

        start = rest.Open(5);
        rest.U32(uint32_t(functions_.size()));
        for (GSFunctionSymbol *f : functions_) {
            rest.U32(f->owner ? uint32_t(f->owner->classOrFunctionIndex) : kNone);
            rest.U32(Name(f->plainName));
            rest.U32(Slot(f));
        }
        rest.Close(start);
        LetByIndexGo();

        start = rest.Open(6);
        rest.U32(uint32_t(records_.classes.size()));
        nextExtra_ = 0;
        for (GSClassSymbol *record : records_.classes) ClassRecord(rest, record);
        rest.Close(start);
    }

    // Puts a symbol at its index; false when the index is out of range or
    // taken by another.
    template <typename T> static bool Place(std::vector<T *> &byIndex, int32_t index, T *symbol) {
        if (size_t(index) >= byIndex.size() || (byIndex[size_t(index)] && byIndex[size_t(index)] != symbol))
            return false;
        byIndex[size_t(index)] = symbol;
        return true;
    }

    template <typename Sink>
    void FrameWords(ByteBuffer<Sink> &b, uint32_t A, uint32_t B, uint32_t C, uint32_t D, uint32_t E) {
        const uint32_t words[8] = {B + C + 4, 1 - A, B + C + 1, D + B + C + 4, A, B, C, E};
        for (uint32_t w : words) b.U32(w);
    }

    // The extra of the class whose record is written next (the extras are
    // in the classes' order), or an empty one.
    const GSCClassExtra &ExtraOf(const GSClassSymbol *c) {
        static const GSCClassExtra kNoExtra{};
        if (nextExtra_ < records_.extras.size() && records_.extras[nextExtra_].symbol == c)
            return records_.extras[nextExtra_++];
        return kNoExtra;
    }

    template <typename Sink> void ClassRecord(ByteBuffer<Sink> &b, GSClassSymbol *c) {
        const GSCClassExtra &extra = ExtraOf(c);
        const size_t start = b.Open(7);
        b.U32(Name(c->name));
        b.U32(c->specifiers & 0x4C);
        b.U32(c->baseEntries);
        c->ForEachBaseEntry([&b](const GSClassSymbol &base, int32_t variableSlot, int32_t) {
            b.U32(uint32_t(base.classOrFunctionIndex));
            b.U32(uint32_t(variableSlot));
            b.U32(0);
        });

        const size_t functions = b.Open(8);
        const uint32_t functionCount = uint32_t(c->FunctionCount());
        b.U32(functionCount + 1);
        uint32_t written = 0;
        for (GSSymbol *m : c->members.Ordered()) {
            if (m->kind != kSymFunction) continue;
            const GSFunctionSymbol *f = static_cast<const GSFunctionSymbol *>(m);
            if (f->bodyCode < 0 || uint32_t(f->bodyCode) >= records_.code.Count()) {
                b.errors |= 8;
                continue;
            }
            FunctionRecord(b, f, *records_.code[uint32_t(f->bodyCode)]);
            ++written;
        }
        if (written != functionCount) b.errors |= 8;
        // The generated class initialiser.
        const size_t init = b.Open(9);
        b.U32(InitialiserName(c->name));
        b.U32(0);
        b.U32(kNone);
        b.U32(0x20);
        b.U32(kNone);
        static const GSCBody kNoCode{};
        const GSCBody *initialiser = records_.Initialiser(c);
        const GSCBody &i = initialiser ? *initialiser : kNoCode;
        FrameWords(b, 1, 0, uint32_t(i.highestTemporary), uint32_t(i.maxDepth), 0);
        b.U32(i.codeSize);
        b.Bytes(i.Code(), i.codeSize);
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
            b.U32(Name(v->name));
            b.U32(uint32_t(v->valueType));
            b.U32(typesFound_ ? TypeIndex(v->className) : ClassIndex(table_, v->className));
            b.U32((v->specifiers & kSpecPublic) ? 1 : 0);
            b.U32(uint32_t(c->firstVariableSlot + v->index));
            ++n;
        }
        b.PatchU32(count, n);
        b.Close(variables);

        const size_t methods = b.Open(11);
        const uint32_t methodCount = extra.HasTable() ? extra.methodCount : uint32_t(c->functions.size());
        b.U32(methodCount);
        if (extra.HasTable()) {
            extra.ForEachMethod([&b](const GSFunctionSymbol *f) {
                b.U32(uint32_t(f->classOrFunctionIndex));
                b.U32(uint32_t(f->owner->classOrFunctionIndex));
            });
        } else {
            for (const GSFunctionSymbol *f : c->functions) {
                b.U32(uint32_t(f->classOrFunctionIndex));
                b.U32(uint32_t(c->classOrFunctionIndex));
            }
        }
        b.Close(methods);
        if (b.Here() - methods != 8 * size_t(methodCount) + 12) b.errors |= 4;

        const size_t layout = b.Open(12);
        b.U32(uint32_t(c->firstVariableSlot + c->variableCount + 3));
        b.U32(2 * c->baseEntries + 1);
        c->ForEachBaseEntry([&b](const GSClassSymbol &, int32_t variableSlot, int32_t functionSlot) {
            b.U32(0);
            b.U32(uint32_t(variableSlot));
            b.U32(uint32_t(-variableSlot));
            b.U32(1);
            b.U32(uint32_t(variableSlot + 1));
            b.U32(uint32_t(functionSlot));
        });
        b.U32(1);
        b.U32(1);
        b.U32(0);
        b.U32(extra.refMemberCount);
        for (int32_t slot : extra.RefMembers()) b.U32(uint32_t(slot));
        b.Close(layout);
        b.Close(start);
    }

    template <typename Sink> void FunctionRecord(ByteBuffer<Sink> &b, const GSFunctionSymbol *s, const GSCBody &f) {
        const size_t start = b.Open(9);
        b.U32(Name(s->plainName));
        b.U32(uint32_t(s->valueType));
        b.U32(typesFound_ ? TypeIndex(s->className) : ClassIndex(table_, s->className));
        b.U32(s->specifiers & 0x3B);
        b.U32(Slot(s));
        FrameWords(b, uint32_t(f.parameterSlots + 1), uint32_t(f.localSlots), uint32_t(f.highestTemporary),
                   uint32_t(f.maxDepth), f.refCount);
        for (uint32_t i = 0; i < f.refCount; ++i) b.U32(uint32_t(f.RefSlots()[i]));
        b.U32(f.codeSize);
        b.Bytes(f.Code(), f.codeSize);
        b.Pad(0xFF);
        b.U32(kDebugMarker);
        b.U32(f.lineCount);
        for (uint32_t i = 0; i < f.lineCount; ++i) {
            b.U32(f.Lines()[i].offset);
            b.U32(uint32_t(f.Lines()[i].line));
        }
        b.Pad(0);
        b.Close(start);
    }

    CompilerContext &context_;
    GSSymbolTable &table_;
    GSStringTable &strings_;
    GSCodeRecords &records_;
    const char *inputPath_;
    bool releaseNames_;
    size_t nextExtra_ = 0; // the next class's extra, while the class records are walked
    // The class types the records name, by their texts (found before the
    // global scope's index may go).
    std::unordered_map<const char *, uint32_t> typeIndex_;
    bool typesFound_ = false;
    uint32_t TypeIndex(const char *name) const {
        if (!name || !*name) return kNone;
        const auto found = typeIndex_.find(name);
        return found == typeIndex_.end() ? kNone : found->second;
    }
    std::vector<GSClassSymbol *> classes_;
    std::vector<GSFunctionSymbol *> functions_;
    size_t headSize_ = 0;
    size_t restSize_ = 0;
    bool recording_ = false;
    std::vector<uint32_t> names_; // the names' indices in write order
    size_t next_ = 0;
};

} // namespace

bool WriteScriptLibrary(std::vector<uint8_t> &buffer, CompilerContext &context, MessageQueue *, const char *inputPath) {
    buffer.clear();
    if (!context.code || !context.root || !inputPath || context.code->failed) return false;
    try {
        Writer writer(context, *context.code, inputPath);
        if (!writer.Prepare()) return false;
        buffer.reserve(writer.TotalSize());
        MemorySink sink(buffer);
        if (writer.Write(sink)) return true;
    } catch (const std::bad_alloc &) {
    }
    buffer.clear();
    return false;
}

LibraryWrite WriteScriptLibraryFile(const std::string &path, CompilerContext &context, MessageQueue *,
                                    const char *inputPath) {
    if (!context.code || !context.root || !inputPath || context.code->failed) return LibraryWrite::kInternalError;
    try {
        Writer writer(context, *context.code, inputPath, true);
        if (!writer.Prepare()) return LibraryWrite::kInternalError;
        // The library is written into a file without a name beside the
        // target and put over it in one step once whole: a failure or a kill
        // leaves the old library or the new one, and no file or link
        // already beside it is written through or removed.
        Vok::Platform::FileReplacement replacement;
        if (!replacement.Begin(path)) return LibraryWrite::kOpenFailed;
        FileSink sink(replacement.Descriptor());
        const bool whole = writer.Write(sink);
        const bool flushed = sink.Flush();
        if (!whole || !flushed || !replacement.Commit()) {
            replacement.Abandon();
            return whole ? LibraryWrite::kWriteFailed : LibraryWrite::kInternalError;
        }
        return LibraryWrite::kWritten;
    } catch (const std::bad_alloc &) {
    }
    return LibraryWrite::kInternalError;
}

} // namespace GSCompiler
