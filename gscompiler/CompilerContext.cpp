#include "gscompiler/CompilerContext.h"

#include "gscompiler/Backend.h"
#include "gscompiler/CodeGen.h"
#include "gscompiler/MessageQueue.h"
#include "kelvaro/ScriptFile.h"
#include "vokbase/File.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace GSCompiler {

namespace {

GSUnitMemory *g_currentUnit = nullptr;

std::vector<IncludeEntry> g_includeList;

// The text after the last "/", "\" or ":".
const char *WithoutFolder(const char *name) {
    const char *base = name;
    for (const char *p = name; *p; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    return base;
}

std::string Lowered(const char *name) {
    std::string s(name);
    for (char &c : s) c = Vok::AsciiToLower(c);
    return s;
}

bool Exists(const std::string &mount, const char *path) {
    if (mount.empty()) return Vok::File::Exists(path) == 0;
    return Vok::File::Exists(Vok::PString(mount.c_str()), path) == 0;
}

} // namespace

GSUnitMemory::GSUnitMemory(GSSymbolTable *symbols, MessageQueue *sink) : symbols(symbols), sink(sink) {
    regions_.push_back(std::make_unique<GSRegion>());
}

namespace {
// Chunks start small and double: a unit or a body of a few nodes and
// texts (a long chain of includes holds every unit at once) takes little.
constexpr size_t kFirstNodeChunk = 8;
constexpr size_t kNodeChunkDoublings = 9;
constexpr size_t kLargestNodeChunk = 4096;
// Region 0's chunks stay about 64 KB: chunks no class needs any more are
// freed while others stay, and the memory freed serves the symbols' and
// the code's chunks of the same size.
constexpr size_t kLargestClassNodeChunk = 683;
constexpr size_t kFirstTextChunk = 256;
constexpr size_t kTextChunk = 8192;

// Frees a region's nodes and texts; the first chunk of each kind stays for
// the region's next use.
void Empty(GSRegion &r) {
    if (r.nodeChunks.size() > 1) r.nodeChunks.resize(1);
    r.chunkNodes.assign(r.nodeChunks.size(), 0);
    if (r.textChunks.size() > 1) r.textChunks.resize(1);
    r.nodesLeft = r.lastChunkSize = r.nodeChunks.empty() ? 0 : kFirstNodeChunk;
    r.textLeft = r.lastTextChunk = r.textChunks.empty() ? 0 : r.firstTextChunk;
    r.nodeCount = 0;
    r.freeNodes = nullptr;
}
} // namespace

GSNode *GSUnitMemory::AllocNode() {
    GSRegion &r = *regions_[size_t(current_)];
    if (GSNode *node = r.freeNodes) {
        r.freeNodes = node->next;
        ++r.nodeCount;
        ++r.chunkNodes.back();
        return node;
    }
    if (r.nodesLeft == 0) {
        // Chunks double up to a limit: small bodies stay small.
        const size_t largest = current_ == 0 ? kLargestClassNodeChunk : kLargestNodeChunk;
        const size_t size =
            std::min(largest, kFirstNodeChunk << std::min<size_t>(r.nodeChunks.size(), kNodeChunkDoublings));
        GSNode *chunk = new (std::nothrow) GSNode[size];
        if (!chunk) return nullptr;
        r.nodeChunks.emplace_back(chunk);
        r.chunkNodes.push_back(0);
        r.nodesLeft = r.lastChunkSize = size;
        r.freeNodes = nullptr; // nodes given back are all in the last chunk
    }
    ++r.nodeCount;
    ++r.chunkNodes.back();
    return r.nodeChunks.back().get() + (r.lastChunkSize - r.nodesLeft--);
}

int32_t GSUnitMemory::KeepMemberName(const char *name, int32_t line, int32_t init) {
    memberNames_.push_back({name, line, init});
    return int32_t(KeptNameCount() - 1);
}

void GSUnitMemory::ReleaseMemberNames(int32_t upTo) {
    while (!memberNames_.empty() && releasedNames_ < size_t(upTo)) {
        memberNames_.pop_front();
        ++releasedNames_;
    }
    if (memberNames_.empty()) std::deque<MemberName>().swap(memberNames_);
}

void GSUnitMemory::FreeNode(GSNode *node) {
    GSRegion &r = *regions_[size_t(current_)];
    const GSNode *last = r.nodeChunks.empty() ? nullptr : r.nodeChunks.back().get();
    if (!last || node < last || node >= last + r.lastChunkSize) return;
    node->next = r.freeNodes;
    r.freeNodes = node;
    --r.nodeCount;
    --r.chunkNodes.back();
}

void GSUnitMemory::FreeTree(GSNode *root) {
    const GSRegion &r = *regions_[size_t(current_)];
    const GSNode *last = r.nodeChunks.empty() ? nullptr : r.nodeChunks.back().get();
    if (!last) return;
    // A node taken is marked (category -1) so that one reached twice goes
    // back once; one outside the chunk (a shared type, a parameter's type)
    // is neither freed nor walked.
    std::vector<GSNode *> &walk = freeWalk_;
    walk.clear();
    const auto take = [&](GSNode *n) {
        if (!n || n < last || n >= last + r.lastChunkSize || n->category == -1) return;
        n->category = -1;
        walk.push_back(n);
    };
    take(root);
    for (size_t i = 0; i < walk.size(); ++i) {
        GSNode *const n = walk[i];
        for (GSNode *c : n->child) take(c);
        if (n != root) take(n->next);
    }
    for (GSNode *n : walk) FreeNode(n);
    walk.clear();
}

void GSUnitMemory::ReleaseClassChunksBefore(const GSNode *node) {
    const GSRegion &r = *regions_[0];
    for (size_t i = releaseCursor_; i < r.nodeChunks.size(); ++i) {
        const GSNode *chunk = r.nodeChunks[i].get();
        const size_t size = std::min(kLargestClassNodeChunk, kFirstNodeChunk << std::min<size_t>(i, kNodeChunkDoublings));
        if (chunk && node >= chunk && node < chunk + size) {
            ReleaseClassChunks(uint32_t(i));
            return;
        }
    }
}

uint32_t GSUnitMemory::ClassChunk() const {
    const GSRegion &r = *regions_[0];
    return r.nodeChunks.empty() ? 0 : uint32_t(r.nodeChunks.size() - 1);
}

void GSUnitMemory::KeepClassChunks(uint32_t from, uint32_t to) {
    if (keptChunks_.size() <= to) keptChunks_.resize(size_t(to) + 1, false);
    for (uint32_t i = from; i <= to; ++i) keptChunks_[i] = true;
}

void GSUnitMemory::ReleaseClassChunks(uint32_t below) {
    GSRegion &r = *regions_[0];
    // The chunk being filled always stays.
    if (!r.nodeChunks.empty()) below = std::min(below, uint32_t(r.nodeChunks.size() - 1));
    for (; releaseCursor_ < below; ++releaseCursor_) {
        const uint32_t i = releaseCursor_;
        if ((i < keptChunks_.size() && keptChunks_[i]) || !r.nodeChunks[i]) continue;
        r.nodeChunks[i].reset();
        r.nodeCount -= r.chunkNodes[i];
        r.chunkNodes[i] = 0;
        ++releasedChunks_;
    }
}

char *GSUnitMemory::AllocText(size_t size) {
    GSRegion &r = *regions_[size_t(current_)];
    if (size > r.textLeft) {
        const size_t next =
            std::max(size, r.textChunks.empty() ? kFirstTextChunk : std::min(kTextChunk, 2 * r.lastTextChunk));
        char *chunk = new (std::nothrow) char[next];
        if (!chunk) return nullptr;
        if (r.textChunks.empty()) r.firstTextChunk = next;
        r.textChunks.emplace_back(chunk);
        r.textLeft = r.lastTextChunk = next;
    }
    char *text = r.textChunks.back().get() + (r.lastTextChunk - r.textLeft);
    r.textLeft -= size;
    return text;
}

GSUnitMemory::TextMark GSUnitMemory::MarkTexts() const {
    const GSRegion &r = *regions_[size_t(current_)];
    return {r.textChunks.size(), r.textLeft};
}

void GSUnitMemory::GiveBackTexts(const TextMark &mark) {
    GSRegion &r = *regions_[size_t(current_)];
    if (r.textChunks.size() == mark.chunks && mark.left >= r.textLeft) r.textLeft = mark.left;
}

size_t GSUnitMemory::NodeCount() const {
    size_t n = 0;
    for (const auto &r : regions_)
        if (r) n += r->nodeCount;
    for (const GSNode *type : sharedTypes)
        if (type) ++n;
    return n;
}

int32_t GSUnitMemory::NewRegion() {
    if (!spare_.empty()) {
        const int32_t region = spare_.back();
        spare_.pop_back();
        return region;
    }
    regions_.push_back(std::make_unique<GSRegion>());
    return int32_t(regions_.size() - 1);
}

int32_t GSUnitMemory::ParamRegion() {
    if (paramRegion_ == 0) {
        regions_.push_back(std::make_unique<GSRegion>());
        paramRegion_ = int32_t(regions_.size() - 1);
    }
    return paramRegion_;
}

void GSUnitMemory::ClearParamRegion() {
    if (paramRegion_ != 0) Empty(*regions_[size_t(paramRegion_)]);
}

void GSUnitMemory::BeginBody() {
    if (depth_++ != 0) return;
    current_ = NewRegion();
}

void GSUnitMemory::EndBody() {
    if (depth_ == 0 || --depth_ != 0) return;
    lastBody_ = current_;
    current_ = 0;
}

int32_t GSUnitMemory::TakeBody() {
    const int32_t body = lastBody_;
    lastBody_ = 0;
    return body;
}

void GSUnitMemory::UseRegion(int32_t region) {
    current_ = region > 0 && size_t(region) < regions_.size() ? region : 0;
    if (current_ == 0) depth_ = 0; // a parse that stopped inside a body ends it
}

void GSUnitMemory::ReleaseRegion(int32_t region) {
    if (region <= 0 || size_t(region) >= regions_.size() || region == current_) return;
    Empty(*regions_[size_t(region)]);
    spare_.push_back(region);
}

void GSUnitMemory::FreeNodes() {
    for (const auto &r : regions_) {
        if (!r) continue;
        r->nodeChunks.clear();
        r->nodeChunks.shrink_to_fit();
        r->chunkNodes.clear();
        r->chunkNodes.shrink_to_fit();
        r->nodesLeft = r->lastChunkSize = r->nodeCount = 0;
        r->freeNodes = nullptr;
    }
    topLevel = GSList{nullptr, nullptr};
    for (GSNode *&type : sharedTypes) type = nullptr;
    std::vector<GSClassSymbol *>().swap(classes);
    std::vector<GSNode *>().swap(keptClassNodes);
    std::vector<bool>().swap(keptChunks_);
    releaseCursor_ = 0;
}

GSUnitMemory *CurrentUnit() { return g_currentUnit; }
void SetCurrentUnit(GSUnitMemory *unit) { g_currentUnit = unit; }

std::vector<IncludeEntry> &IncludeList() { return g_includeList; }

void ReportUnit(GSUnitMemory &unit, int32_t line, bool error, const char *format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (error)
        ++unit.errors;
    else
        ++unit.warnings;
    if (unit.sink) {
        char message[MessageQueue::kFrameSize];
        std::snprintf(message, sizeof message, "%s(%d) : %s", unit.fileName, int(line), text);
        unit.sink->Add(message);
    }
}

void ReportPlain(MessageQueue *sink, const char *format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (sink) sink->Add(text);
}

uint32_t UnitCrc(const void *data, size_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const Bytef *p = static_cast<const Bytef *>(data);
    while (length > 0) {
        const uInt step = length > 0x40000000 ? 0x40000000 : uInt(length);
        crc = crc32(crc, p, step);
        p += step;
        length -= step;
    }
    return uint32_t(crc);
}

uint32_t UnitNameCrc(const char *name) {
    const std::string base = Lowered(WithoutFolder(name));
    return UnitCrc(base.data(), base.size());
}

CompilerContext::~CompilerContext() {
    delete root;
}

int CompilerContext::Build(const char *unitName, CompilerContext &context, MessageQueue *queue) {
    // A ".gse" source is looked up as ".gs" first; the loader tries ".gse".
    std::string name(unitName);
    if (name.size() >= 4 && Vok::AsciiCompareIgnoreCase(name.c_str() + name.size() - 4, ".gse") == 0) name.pop_back();

    context.symbols.Reset();
    context.unitCounter = 0;
    delete context.root;
    context.root = new GSUnitMemory(&context.symbols, queue);

    const int result = CompileUnit(context, name.c_str(), *context.root, true);
    if (result != 0) {
        ReportPlain(queue, "%s", "\nBuild Failed...");
        return result;
    }
    // Every body has been checked (parsed again from the source) by now:
    // the source text goes before the code is gathered.
    context.root->sourceHolder.reset();
    context.root->source = nullptr;
    context.root->sourceLength = 0;
    context.root->bodySpans.clear();
    context.root->params.clear();
    context.root->initSpans.clear();
    context.root->ReleaseMemberNames(int32_t(context.root->KeptNameCount()));
    if (!GenerateCode(context)) {
        ReportPlain(queue, "%s", "\nInternal Code Generation Error...");
        return 1;
    }
    // The code is made: the tree is not read again, and the library is
    // written without it; no member is looked up by name again.
    context.root->FreeNodes();
    for (GSSymbol *s : context.symbols.Globals())
        if (s->kind == kSymClass) static_cast<GSClassSymbol *>(s)->ReleaseLookups();
    return 0;
}

bool BodiesParse(GSUnitMemory &unit) {
    if (unit.bodyFailed) return false;
    for (size_t number = unit.bodySpans.Kept(); number < unit.bodySpans.size(); ++number) {
        const GSUnitMemory::BodySpan &span = unit.bodySpans[number];
        if (span.parsed) continue;
        const int32_t region = unit.NewRegion();
        unit.UseRegion(region);
        const bool parsed = ParseBodyText(unit, span) != nullptr;
        unit.UseRegion(0);
        unit.ReleaseRegion(region);
        if (!parsed) return false;
    }
    return true;
}

namespace {

// One unit of the include tree being compiled: its record (owned, except
// the root's), its key in the symbol table, the next top-level node to look
// at for an include, and the results of its includes so far.
//
// An included unit that waits for includes of its own lets its tree go
// meanwhile (a chain of includes would hold every unit's tree at once): it
// keeps its source, its identity and the names it includes, and is parsed
// again from the same text once they are compiled.
struct UnitFrame {
    std::unique_ptr<GSUnitMemory> owned;
    GSUnitMemory *unit;
    std::string lower;
    const char *key = nullptr;
    GSNode *next = nullptr;
    int includeErrors = 0;
    int32_t mark = 0; // messages queued before the unit's own checks
    bool root;
    // While the tree is let go (unit null): the names it includes, as
    // written and as keyed, and what parsing it again needs.
    std::vector<std::pair<std::string, std::string>> includes = {};
    size_t nextInclude = 0;
    MessageQueue *sink = nullptr;
    std::shared_ptr<const void> sourceHolder = nullptr;
    const char *source = nullptr;
    size_t sourceLength = 0;
    uint32_t sourceCrc = 0, nameCrc = 0;
};

// Lets an included unit's tree go while its includes are compiled (see
// UnitFrame), when any of them is still to be compiled.
void LetTreeGo(UnitFrame &f, GSSymbolTable &symbols) {
    GSUnitMemory &u = *f.unit;
    bool waits = false;
    for (GSNode *node = u.topLevel.head; node; node = node->next) {
        if (node->category != kCatDeclaration || node->kind != kDeclInclude || !node->child[0]) continue;
        const char *included = node->child[0]->text;
        std::string key = Lowered(WithoutFolder(included));
        waits = waits || !symbols.FindUnit(key.c_str());
        f.includes.emplace_back(node->text ? node->text : included, std::move(key));
    }
    if (!waits || u.bodiesSkipped) {
        std::vector<std::pair<std::string, std::string>>().swap(f.includes);
        return;
    }
    f.sink = u.sink;
    // The text alone (the file's container, with its paths, goes).
    std::shared_ptr<char[]> text(new (std::nothrow) char[u.sourceLength ? u.sourceLength : 1]);
    if (!text) {
        std::vector<std::pair<std::string, std::string>>().swap(f.includes);
        return;
    }
    if (u.sourceLength) std::memcpy(text.get(), u.source, u.sourceLength);
    f.source = text.get();
    f.sourceHolder = std::move(text);
    f.sourceLength = u.sourceLength;
    f.sourceCrc = u.sourceCrc;
    f.nameCrc = u.nameCrc;
    f.next = nullptr;
    f.owned.reset();
    f.unit = nullptr;
}

// Parses a unit whose tree was let go again from its text: 0, or 1 (a
// parse that fails now did not fail before: the text is the same).
int ParseAgain(UnitFrame &f, GSSymbolTable &symbols) {
    f.owned = std::make_unique<GSUnitMemory>(&symbols, f.sink);
    GSUnitMemory &u = *f.owned;
    f.unit = &u;
    SetCurrentUnit(&u);
    u.fileName = CopyText(u, f.lower.c_str(), f.lower.size());
    u.discardBodies = true;
    u.bodiesSkipped = false;
    u.sourceHolder = std::move(f.sourceHolder);
    u.source = f.source;
    u.sourceLength = f.sourceLength;
    u.sourceCrc = f.sourceCrc;
    u.nameCrc = f.nameCrc;
    const int parsed = ParseUnitText(u, f.source, f.sourceLength);
    SetCurrentUnit(nullptr);
    if (parsed == 0) return 0;
    ReportPlain(u.sink, "%s", "Internal Compiler Error.");
    return 1;
}

} // namespace

// The include tree is walked on a stack of our own, not by recursion: a
// chain of includes of any length compiles without running out of stack.
// Each unit is loaded and entered when it is reached, its includes are
// compiled in source order, and its checks run once they all have.
int CompilerContext::CompileUnit(CompilerContext &context, const char *unitName, GSUnitMemory &unit, bool root) {
    GSSymbolTable &symbols = context.symbols;
    std::vector<UnitFrame> stack;

    // Loads a unit and enters it in the symbol table; its result when that
    // already ends it (then nothing is pushed), else -1.
    const auto begin = [&](const char *name, GSUnitMemory &u, std::unique_ptr<GSUnitMemory> owned,
                           bool isRoot) -> int {
        UnitFrame f{std::move(owned), &u, Lowered(name), nullptr, nullptr, 0, 0, isRoot};
        if (LoadSource(f.lower.c_str(), u, isRoot, name) != 0) return 1;
        f.mark = u.sink ? u.sink->Count() : 0;
        f.key = symbols.CopyName(WithoutFolder(f.lower.c_str()));
        GSDependentSymbol *symbol = symbols.Make<GSDependentSymbol>(f.key);
        if (!symbols.InsertGlobal(symbol)) {
            GSSymbolTable::Drop(symbol);
            ReportPlain(u.sink, "%s", "Internal Compiler Error.");
            return u.bodiesSkipped ? FinishSkipped(u, 1, f.mark) : 1;
        }
        symbol->sourceCrc = u.sourceCrc;
        symbol->nameCrc = u.nameCrc;
        symbol->index = context.unitCounter++;
        f.next = u.topLevel.head;
        if (!isRoot) LetTreeGo(f, symbols);
        stack.push_back(std::move(f));
        return -1;
    };

    int result = begin(unitName, unit, nullptr, root);
    if (result >= 0) return result;
    while (!stack.empty()) {
        UnitFrame &f = stack.back();
        // The next include of this unit not compiled yet (nor being compiled).
        std::string include;
        if (!f.unit) {
            for (; f.nextInclude < f.includes.size() && include.empty(); ++f.nextInclude)
                if (!symbols.FindUnit(f.includes[f.nextInclude].second.c_str()))
                    include = f.includes[f.nextInclude].first;
        }
        while (f.next && include.empty()) {
            GSNode *node = f.next;
            f.next = node->next;
            if (node->category != kCatDeclaration || node->kind != kDeclInclude || !node->child[0]) continue;
            const char *included = node->child[0]->text;
            if (symbols.FindUnit(Lowered(WithoutFolder(included)).c_str())) continue;
            include = node->text ? node->text : included;
        }
        if (!include.empty()) {
            auto record = std::make_unique<GSUnitMemory>(&symbols, f.unit ? f.unit->sink : f.sink);
            GSUnitMemory &u = *record;
            const int done = begin(include.c_str(), u, std::move(record), false);
            if (done >= 0) stack.back().includeErrors += done;
            continue;
        }
        // Every include is compiled: the unit's own checks.
        symbols.ClearIndices();
        if (f.includeErrors != 0) {
            result = f.includeErrors;
        } else if (!f.unit && ParseAgain(f, symbols) != 0) {
            result = 1;
        } else if (GSDependentSymbol *again = symbols.FindUnit(f.key)) {
            symbols.currentUnit = again;
            symbols.recordIndexed = !f.root; // no clear follows the root's indices
            f.unit->errors = 0;
            // A root unit without bodies whose initialisers are all kept as
            // constants reads nothing of its source again: it goes now.
            if (f.root && f.unit->bodySpans.size() == 0) {
                GSUnitMemory &u = *f.unit;
                bool constants = true;
                for (size_t i = u.initSpans.Kept(); constants && i < u.initSpans.size(); ++i)
                    constants = u.initSpans[i].IsConstant();
                if (constants) {
                    u.sourceHolder.reset();
                    u.source = nullptr;
                    u.sourceLength = 0;
                }
            }
            result = CheckSemantics(*f.unit, !f.root);
        } else {
            result = 1;
        }
        if (f.unit && f.unit->bodiesSkipped) result = FinishSkipped(*f.unit, result, f.mark);
        stack.pop_back();
        if (stack.empty()) return result;
        stack.back().includeErrors += result;
    }
    return result;
}

// The root's bodies were read but not parsed: each is parsed as it is
// checked. A syntax error in any of them is the unit's only message, as if
// the whole unit had been parsed first: what was reported since its source
// was read is taken back, and the unit is parsed whole, which reports the
// error.
int CompilerContext::FinishSkipped(GSUnitMemory &unit, int result, int32_t mark) {
    if (BodiesParse(unit)) return result;
    if (unit.sink) unit.sink->Truncate(mark);
    unit.bodiesSkipped = false;
    unit.bodySpans.clear();
    unit.params.clear();
    unit.UseRegion(0);
    unit.errors = 0;
    if (ParseUnitText(unit, unit.source, unit.sourceLength) == 0)
        ReportPlain(unit.sink, "%s", "Internal compiler error.");
    return 1;
}

int CompilerContext::LoadSource(const char *unitName, GSUnitMemory &unit, bool skipBodies, const char *typed) {
    SetCurrentUnit(&unit);
    unit.fileName = CopyText(unit, unitName, std::strlen(unitName));
    // The name as written reaches the file layer, which takes an exact match
    // before one that ignores case: "Q.gs" is Q.gs even where q.gs stands
    // beside it.
    const char *searched = typed ? typed : unitName;

    const IncludeEntry *found = nullptr;
    Vok::File::Path path;
    for (const IncludeEntry &entry : IncludeList()) {
        path = entry.path.c_str();
        path.AddPath(searched);
        if (path.Truncated()) continue;
        if (Exists(entry.mount, path.Text())) {
            found = &entry;
            break;
        }
        if (path.IsExt("gs")) {
            path.SetExt("gse");
            if (!path.Truncated() && Exists(entry.mount, path.Text())) {
                found = &entry;
                break;
            }
        }
    }

    auto held = std::make_shared<ScriptFile>();
    ScriptFile &file = *held;
    const char *mount = found ? found->mount.c_str() : "";
    bool loaded = false;
    if (found) {
        file.Clear();
        loaded = file.Load(*mount ? mount : nullptr, path.Text());
    }
    // A scrambled file that does not unscramble is as unreadable as a
    // missing one.
    if (loaded && file.IsScrambled()) loaded = file.Decrypt();
    if (!loaded) {
        ReportPlain(unit.sink, "Could not read file %s %s.", mount, unitName);
        ++unit.errors;
        file.Clear();
        SetCurrentUnit(nullptr);
        return 1;
    }

    const char *text = reinterpret_cast<const char *>(file.GetData());
    const size_t length = file.GetLength();
    // Bodies are parsed again from the source as they are checked.
    unit.discardBodies = true;
    unit.bodiesSkipped = skipBodies;
    unit.source = text;
    unit.sourceLength = length;
    int result = ParseUnitText(unit, text, length);
    if (result != 0 && unit.bodiesSkipped) {
        // The parse that skips bodies reports nothing: the whole parse
        // finds the first error.
        unit.bodiesSkipped = false;
        unit.bodySpans.clear();
        unit.params.clear();
        unit.initSpans.clear();
        unit.UseRegion(0);
        result = ParseUnitText(unit, text, length);
    }
    unit.errors += result;
    if (result == 0) {
        unit.sourceCrc = UnitCrc(text, length);
        unit.nameCrc = UnitNameCrc(unitName);
        unit.sourceHolder = held;
    } else {
        unit.source = nullptr;
        unit.sourceLength = 0;
        file.Clear();
    }
    SetCurrentUnit(nullptr);
    return result == 0 ? 0 : 1;
}

int CompileScriptFile(const char *input, const char *outputPath, const std::vector<std::string> &includes,
                      MessageQueue *queue) {
    std::vector<IncludeEntry> &list = IncludeList();
    list.clear();
    Vok::File::Path folder(input);
    folder.DelName();
    list.push_back({folder.Text(), ""});
    for (const std::string &include : includes) list.push_back({include, ""});

    Vok::File::Path unitName(WithoutFolder(input));
    CompilerContext context;
    int result = CompilerContext::Build(unitName.Text(), context, queue);

    Vok::File::Path output(outputPath ? outputPath : input);
    output.DelName();
    unitName.SetExt(nullptr);

    if (result == 0) {
        // The folder is found as the file layer finds the source: exactly,
        // else ignoring case part by part, so "SUB/q.gs" read from "sub/q.gs"
        // writes its library there too. An older library of another case is
        // the one replaced, unless it is the library of another source
        // beside this one ("Q.gs" and "q.gs" each have their own).
        std::string asked(output.Text());
        if (!asked.empty() && asked.back() != '/' && asked.back() != '\\') asked += '/';
        asked += unitName.Text();
        asked += ".gsl";
        Vok::File::Path onDisk;
        const std::string name = Vok::FileDisk::ResolveOutput(asked.c_str(), input, onDisk) ? onDisk.Text() : asked;
        // What the compile let go goes back to the system before the
        // library's tables are made: the allocator's free pages among its
        // blocks would otherwise stay counted as used.
        malloc_trim(0);
        switch (WriteScriptLibraryFile(name, context, queue, input)) {
        case LibraryWrite::kWritten: break;
        case LibraryWrite::kInternalError:
            ReportPlain(queue, "%s", "Internal Compiler Error.\n");
            result = 1;
            break;
        case LibraryWrite::kOpenFailed:
            ReportPlain(queue, "%s", "Unable to open output file.\n");
            result = 1;
            break;
        case LibraryWrite::kWriteFailed:
            ReportPlain(queue, "%s", "Unable to write output file.\n");
            result = 1;
            break;
        }
    }
    list.clear();
    return result;
}

} // namespace GSCompiler
