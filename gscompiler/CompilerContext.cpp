#include "gscompiler/CompilerContext.h"
#include "gscompiler/Semantics.h"

#include "gscompiler/Backend.h"
#include "gscompiler/CodeGen.h"
#include "gscompiler/MessageQueue.h"
#include "kelvaro/ScriptFile.h"
#include "vokbase/File.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/FileWhole.h"
#include "vokbase/BulkMemory.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <new>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace GSCompiler {

namespace {

GSUnitMemory *g_currentUnit = nullptr;

// Forgets the folders read for lookups ignoring case (see LoadSource).
void ForgetFolders();

bool ReadSource(const char *searched, std::shared_ptr<char[]> &block, uint32_t &length, const char *&mount);
int ParseSource(const char *unitName, GSUnitMemory &unit, bool skipBodies, std::shared_ptr<char[]> block,
                size_t length);

// The largest included unit whose first parse keeps its bodies' trees (a
// few kilobytes of nodes at most).
constexpr size_t kWholeUnitBytes = 1024;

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
// the region's next use (a first node chunk freed early goes too).
// keepSecond: a region that outgrew its first node chunk keeps its second
// (twice the size) instead, so its next use of that size (an initialiser
// of a few operators) takes no chunk of the allocator (not for region 0,
// whose chunks' sizes follow their numbers).
void Empty(GSRegion &r, bool keepSecond = false) {
    // A region of one chunk of each kind (an initialiser's, most bodies'):
    // its lists stay as they are.
    if (r.nodeChunks.size() == 1 && r.nodeChunks[0] && r.chunkNodes.size() == 1 && r.chunkSpans.size() == 1 &&
        r.textChunks.size() <= 1) {
        r.chunkNodes[0] = 0;
        r.nodesLeft = r.lastChunkSize = size_t(r.chunkSpans[0].second - r.chunkSpans[0].first);
        r.textLeft = r.lastTextChunk = r.textChunks.empty() ? 0 : r.firstTextChunk;
        r.nodeCount = 0;
        r.freeNodes = nullptr;
        return;
    }
    size_t kept = kFirstNodeChunk;
    if (keepSecond && r.nodeChunks.size() > 1 && r.nodeChunks[1]) {
        std::swap(r.nodeChunks[0], r.nodeChunks[1]);
        kept = std::min(kLargestNodeChunk, kFirstNodeChunk << 1);
    }
    if (r.nodeChunks.size() > 1) r.nodeChunks.resize(1);
    if (!r.nodeChunks.empty() && !r.nodeChunks[0]) r.nodeChunks.clear();
    r.chunkNodes.assign(r.nodeChunks.size(), 0);
    r.chunkSpans.clear();
    if (!r.nodeChunks.empty())
        r.chunkSpans.emplace_back(r.nodeChunks[0].get(), r.nodeChunks[0].get() + kept);
    if (r.textChunks.size() > 1) r.textChunks.resize(1);
    r.nodesLeft = r.lastChunkSize = r.nodeChunks.empty() ? 0 : kept;
    r.textLeft = r.lastTextChunk = r.textChunks.empty() ? 0 : r.firstTextChunk;
    r.nodeCount = 0;
    r.freeNodes = nullptr;
}
} // namespace

GSNode *GSUnitMemory::AllocNodeInChunk() {
    GSRegion &r = *regions_[size_t(current_)];
    if (r.nodesLeft == 0) {
        // Chunks double up to a limit: small bodies stay small.
        const size_t largest = current_ == 0 ? kLargestClassNodeChunk : kLargestNodeChunk;
        const size_t size =
            std::min(largest, kFirstNodeChunk << std::min<size_t>(r.nodeChunks.size(), kNodeChunkDoublings));
        GSNode *chunk = new (std::nothrow) GSNode[size];
        if (!chunk) return nullptr;
        r.nodeChunks.emplace_back(chunk);
        r.chunkNodes.push_back(0);
        const std::pair<const GSNode *, const GSNode *> span(chunk, chunk + size);
        r.chunkSpans.insert(std::upper_bound(r.chunkSpans.begin(), r.chunkSpans.end(), span), span);
        r.nodesLeft = r.lastChunkSize = size;
        r.freeNodes = nullptr; // nodes given back are all in the last chunk
    }
    ++r.nodeCount;
    ++r.chunkNodes.back();
    return r.nodeChunks.back().get() + (r.lastChunkSize - r.nodesLeft--);
}

int32_t GSUnitMemory::KeepMemberName(const char *name, int32_t line, int32_t init) {
    if (!memberNames_) memberNames_ = std::make_unique<std::deque<MemberName>>();
    memberNames_->push_back({name, line, init});
    return int32_t(KeptNameCount() - 1);
}

void GSUnitMemory::ReleaseMemberNames(int32_t upTo) {
    if (!memberNames_) return;
    while (!memberNames_->empty() && releasedNames_ < size_t(upTo)) {
        memberNames_->pop_front();
        ++releasedNames_;
    }
    if (memberNames_->empty()) memberNames_.reset();
}

namespace {
void PushPointer(GSNumberedList<uint32_t, 16384> &words, const void *pointer) {
    const uint64_t bits = uint64_t(reinterpret_cast<uintptr_t>(pointer));
    words.push_back(uint32_t(bits));
    words.push_back(uint32_t(bits >> 32));
}
template <typename T> T *ReadPointer(const GSNumberedList<uint32_t, 16384> &words, size_t &word) {
    const uint64_t bits = uint64_t(words[word]) | uint64_t(words[word + 1]) << 32;
    word += 2;
    return reinterpret_cast<T *>(uintptr_t(bits));
}
} // namespace

void GSUnitMemory::RecordClass(GSNode *n) {
    // Whether nothing of the class's nodes is read once it is declared
    // (as the checks' NodesNeeded asks): its bases kept as names, each
    // member a list of kept names or a function whose body and parameter
    // nodes were dropped, every type a shared primitive one.
    const auto shared = [this](const GSNode *type) {
        return type && type->subKind >= 0 && type->subKind < kSharedTypes && sharedTypes[type->subKind] == type;
    };
    bool compact = discardBodies && current_ == 0 && !n->child[0];
    size_t members = 0;
    for (const GSNode *m = n->child[1]; compact && m; m = m->next, ++members) {
        if (m->category != kCatDeclaration) {
            compact = false;
        } else if (m->kind == kDeclVarList) {
            compact = (m->flags & kFlagNamesKept) && !m->child[1] && shared(m->child[0]);
        } else if (m->kind == kDeclFunction) {
            compact = !m->child[1] && !m->child[2] && m->value.i > 0 && size_t(m->value.i) <= bodySpans.size() &&
                      shared(m->child[0]);
            if (!compact) break;
            const BodySpan &span = bodySpans[size_t(m->value.i - 1)];
            for (uint32_t i = 0; compact && i < span.paramCount; ++i)
                compact = params[span.firstParam + i].type < uint32_t(kSharedTypes);
        } else {
            compact = false;
        }
    }
    ++classRecords;
    if (!compact || members > UINT32_MAX) {
        classWords.push_back(ClassRecord::kClassNode);
        PushPointer(classWords, n);
        return;
    }
    classWords.push_back(ClassRecord::kClassCompact);
    PushPointer(classWords, n->text);
    classWords.push_back(uint32_t(n->line));
    classWords.push_back(n->flags);
    classWords.push_back(uint32_t(n->value.i));
    classWords.push_back(uint32_t(n->index));
    classWords.push_back(uint32_t(members));
    for (GSNode *m = n->child[1]; m;) {
        GSNode *const next = m->next;
        classWords.push_back(uint32_t(m->kind) | uint32_t(m->child[0]->subKind) << 8);
        classWords.push_back(m->flags);
        classWords.push_back(uint32_t(m->line));
        classWords.push_back(uint32_t(m->value.i));
        if (m->kind == kDeclVarList)
            classWords.push_back(uint32_t(m->index));
        else
            PushPointer(classWords, m->text);
        FreeNode(m);
        m = next;
    }
    FreeNode(n);
}

GSNode *GSUnitMemory::ReadClassRecord(size_t &word, GSNode &scratch, size_t &firstMember, size_t &members) const {
    const uint32_t kind = classWords[word++];
    firstMember = 0;
    members = SIZE_MAX;
    if (kind == ClassRecord::kClassNode) return ReadPointer<GSNode>(classWords, word);
    scratch = GSNode{};
    scratch.category = kCatDeclaration;
    scratch.kind = kDeclClass;
    scratch.subKind = -1;
    scratch.text = ReadPointer<char>(classWords, word);
    scratch.line = int32_t(classWords[word++]);
    scratch.flags = classWords[word++];
    scratch.value.i = int32_t(classWords[word++]);
    scratch.index = int32_t(classWords[word++]);
    scratch.valueType = kTypeNone;
    members = classWords[word++];
    firstMember = word;
    // Behind its members: a list of names takes 5 words, a function 6.
    for (size_t i = 0; i < members; ++i) word += (classWords[word] & 0xFF) == uint32_t(kDeclVarList) ? 5 : 6;
    return &scratch;
}

void GSUnitMemory::NextRecordMember(size_t &word, GSNode &scratch) const {
    const uint32_t head = classWords[word++];
    scratch = GSNode{};
    scratch.category = kCatDeclaration;
    scratch.kind = int32_t(head & 0xFF);
    scratch.subKind = -1;
    scratch.child[0] = sharedTypes[head >> 8];
    scratch.flags = classWords[word++];
    scratch.line = int32_t(classWords[word++]);
    scratch.value.i = int32_t(classWords[word++]);
    scratch.valueType = kTypeNone;
    if (scratch.kind == kDeclVarList)
        scratch.index = int32_t(classWords[word++]);
    else
        scratch.text = ReadPointer<char>(classWords, word);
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
    GSRegion &r = *regions_[size_t(current_)];
    GSNode *const last = r.nodeChunks.empty() ? nullptr : r.nodeChunks.back().get();
    if (!last) return;
    GSNode *const limit = last + r.lastChunkSize;
    // A node taken is marked (category -1) so that one reached twice goes
    // back once; one outside the region's chunks (a shared type, a
    // parameter's type) is neither freed nor walked. Region 0 takes back
    // only nodes of the chunk being filled (see ReleaseClassChunks); a
    // body's region those of any chunk, so a statement larger than a chunk
    // leaves none behind. Each goes back as it is taken from the walk, its
    // links read first.
    const bool anyChunk = current_ != 0 && r.chunkSpans.size() > 1;
    // The chunk last found (a statement's nodes lie in few chunks).
    const GSNode *seenFirst = last, *seenEnd = limit;
    const auto inRegion = [&](const GSNode *n) {
        if (n >= last && n < limit) return true;
        if (!anyChunk) return false;
        if (n >= seenFirst && n < seenEnd) return true;
        auto at = std::upper_bound(r.chunkSpans.begin(), r.chunkSpans.end(), n,
                                   [](const GSNode *p, const std::pair<const GSNode *, const GSNode *> &span) {
                                       return p < span.first;
                                   });
        if (at == r.chunkSpans.begin() || n >= (at - 1)->second) return false;
        seenFirst = (at - 1)->first;
        seenEnd = (at - 1)->second;
        return true;
    };
    // The nodes still to walk are linked through their table word (a node
    // going back keeps nothing else of its own).
    GSNode *pending = nullptr;
    const auto take = [&](GSNode *n) {
        if (!n || !inRegion(n) || n->category == -1) return;
        if (noteChains_ && n->category == kCatExpression && n->kind == kExprChain && !(n->flags & kFlagChecked))
            uncheckedChains.push_back({uint32_t(n->value.i), n->subKind, uint32_t(n->index), n->valueType});
        n->category = -1;
        n->table = pending;
        pending = n;
    };
    take(root);
    size_t freed = 0;
    while (pending) {
        GSNode *const n = pending;
        pending = static_cast<GSNode *>(n->table);
        take(n->child[0]);
        take(n->child[1]);
        take(n->child[2]);
        take(n->child[3]);
        if (n != root) take(n->next);
        n->next = r.freeNodes;
        r.freeNodes = n;
        ++freed;
    }
    // (Counts by chunk serve region 0 alone, where every node freed is in
    // the last.)
    r.nodeCount -= freed;
    r.chunkNodes.back() -= uint32_t(freed);
}

void GSUnitMemory::FreeCheckedTree(GSNode *root) {
    noteChains_ = true;
    FreeTree(root);
    noteChains_ = false;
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

char *GSUnitMemory::AllocTextInChunk(size_t size) {
    GSRegion &r = *regions_[size_t(current_)];
    {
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
        if (!spare_.empty()) {
            paramRegion_ = spare_.back();
            spare_.pop_back();
        } else {
            regions_.push_back(std::make_unique<GSRegion>());
            paramRegion_ = int32_t(regions_.size() - 1);
        }
    }
    return paramRegion_;
}

void GSUnitMemory::AdoptRegions(std::vector<std::unique_ptr<GSRegion>> regions) {
    if (regions.empty() || regions_.size() != 1 || current_ != 0 || paramRegion_ != 0 || !spare_.empty()) return;
    for (auto &r : regions)
        if (r) Empty(*r);
    if (!regions[0]) return;
    regions_ = std::move(regions);
    for (size_t i = regions_.size(); i-- > 1;)
        if (regions_[i]) spare_.push_back(int32_t(i));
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
    Empty(*regions_[size_t(region)], true);
    spare_.push_back(region);
}

void GSUnitMemory::FreeNodes() {
    for (const auto &r : regions_) {
        if (!r) continue;
        r->nodeChunks.clear();
        r->nodeChunks.shrink_to_fit();
        r->chunkNodes.clear();
        r->chunkNodes.shrink_to_fit();
        std::vector<std::pair<const GSNode *, const GSNode *>>().swap(r->chunkSpans);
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

MessageQueue::Place ReserveUnitReport(GSUnitMemory &unit) {
    ++unit.errors;
    return unit.sink ? unit.sink->Reserve() : MessageQueue::Place{};
}

void FillUnitReport(GSUnitMemory &unit, const MessageQueue::Place &place, int32_t line, const char *format, ...) {
    if (!unit.sink || place.at < 0) return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char message[MessageQueue::kFrameSize];
    std::snprintf(message, sizeof message, "%s(%d) : %s", unit.fileName, int(line), text);
    unit.sink->Fill(place, message);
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

    ForgetFolders(); // a folder's names are read anew for each compile
    const int32_t mark = queue ? queue->Count() : 0;
    int result = 0;
    for (const bool defer : {true, false}) {
        context.symbols.Reset();
        context.unitCounter = 0;
        delete context.root;
        context.root = nullptr;
        context.root = new GSUnitMemory(&context.symbols, queue);
        context.deferIncludeParses = defer;
        context.deferredParseFailed = false;
        result = CompileUnit(context, name.c_str(), *context.root, true);
        if (!context.deferredParseFailed) break;
        // An included unit whose parse was put off does not parse: what
        // was reported since goes, and the compile begins again.
        if (queue) queue->Truncate(mark);
    }
    context.deferIncludeParses = false;
    ForgetFolders();
    std::vector<const char *>().swap(context.root->includes);
    context.symbols.ShrinkGlobals();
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
    context.root->ClearParams();
    context.root->initSpans.clear();
    std::vector<bool>().swap(context.root->initsParsed);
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
    // So is every initialiser the first parse read without parsing it.
    for (size_t number = unit.initSpans.Kept(); number < unit.initSpans.size(); ++number) {
        const GSUnitMemory::InitSpan span = unit.initSpans[number];
        if (span.IsConstant() || (number < unit.initsParsed.size() && unit.initsParsed[number])) continue;
        const int32_t region = unit.NewRegion();
        unit.UseRegion(region);
        const bool parsed = ParseInitText(unit, span) != nullptr;
        unit.UseRegion(0);
        unit.ReleaseRegion(region);
        if (!parsed) return false;
    }
    return true;
}

namespace {

// One unit of the include tree being compiled: its record (owned, except
// the root's), its names, the next top-level node to look at for an
// include, and the results of its includes so far.
//
// An included unit that waits for includes of its own lets its tree and
// record go meanwhile (a chain of includes would hold every unit's tree at
// once): it keeps its source text (the block it was read into), and the
// names it includes, and is parsed again from the same text once they are
// compiled. Its identity stays in its unit symbol.
// Included units' records are made in storage kept for the next one: a
// record is large (its shared type nodes), and a block of that size taken
// for every unit made the allocator gather its freed small blocks each
// time.
struct RecordStorage {
    std::vector<void *> spare;
    std::vector<std::unique_ptr<GSRegion>> regions; // of the last record ended
    RecordStorage() = default;
    RecordStorage(const RecordStorage &) = delete;
    RecordStorage &operator=(const RecordStorage &) = delete;
    ~RecordStorage() {
        for (void *p : spare) ::operator delete(p);
    }
};

struct RecordDeleter {
    RecordStorage *storage = nullptr;
    void operator()(GSUnitMemory *record) const {
        storage->regions = record->TakeRegions();
        record->~GSUnitMemory();
        try {
            storage->spare.push_back(record);
        } catch (const std::bad_alloc &) {
            ::operator delete(record);
        }
    }
};

using Record = std::unique_ptr<GSUnitMemory, RecordDeleter>;

Record MakeRecord(RecordStorage &storage, GSSymbolTable *symbols, MessageQueue *sink) {
    void *room;
    if (storage.spare.empty()) {
        room = ::operator new(sizeof(GSUnitMemory));
    } else {
        room = storage.spare.back();
        storage.spare.pop_back();
    }
    GSUnitMemory *record;
    try {
        record = new (room) GSUnitMemory(symbols, sink);
    } catch (...) {
        ::operator delete(room);
        throw;
    }
    record->AdoptRegions(std::move(storage.regions));
    storage.regions.clear();
    return Record(record, RecordDeleter{&storage});
}

// Memory taken and given back in stack order, in chunks of 64 KB: the
// frames of the units being compiled, and what the units waiting for their
// includes keep. A chain of includes holds thousands of them at once; as
// small blocks of the allocator's, given back between the blocks that
// stay (the symbols' texts), they served nothing later, where a chunk
// given back serves the symbols' and the code store's chunks of the same
// size.
class StackStore {
public:
    struct Mark {
        size_t chunks = 0;
        size_t used = 0;
    };
    StackStore() = default;
    StackStore(const StackStore &) = delete;
    StackStore &operator=(const StackStore &) = delete;
    Mark Here() const { return {chunks_.size(), used_}; }
    // size bytes, aligned for any object.
    void *Take(size_t size) {
        size = (size + 15) & ~size_t(15);
        if (chunks_.empty() || size > chunks_.back().size - used_) {
            const size_t n = std::max(kChunk, size);
            chunks_.push_back({std::unique_ptr<char[]>(new char[n]), n});
            used_ = 0;
        }
        void *p = chunks_.back().data.get() + used_;
        used_ += size;
        return p;
    }
    // Gives back everything taken since the mark.
    void Release(const Mark &mark) {
        while (chunks_.size() > mark.chunks) chunks_.pop_back();
        used_ = mark.used;
    }

private:
    static constexpr size_t kChunk = 64 * 1024;
    struct Chunk {
        std::unique_ptr<char[]> data;
        size_t size;
    };
    std::vector<Chunk> chunks_;
    size_t used_ = 0; // in the last chunk
};

struct UnitFrame {
    StackStore::Mark taken; // the store before this frame
    Record owned;
    GSUnitMemory *unit;
    const char *lower = nullptr; // the name as written, lower-cased (the symbols' texts)
    const char *key = nullptr;   // the same without folder: the unit symbol's name
    size_t next = 0; // in unit->includes
    int includeErrors = 0;
    int32_t mark = 0; // messages queued before the unit's own checks
    bool root = false;
    // While the record is let go (unit null): the names it includes as
    // written, each NUL-ended, and where the next one to look at starts.
    uint32_t includesLength = 0;
    uint32_t nextInclude = 0;
    const char *includes = nullptr; // in the store
    const char *source = nullptr;   // in the store
    uint32_t sourceLength = 0;
    // Not parsed yet: its includes were read off its first lines
    // (LeadingIncludes), and it is parsed once they are compiled.
    bool deferred = false;
};

// Lets an included unit's record go while its includes are compiled (see
// UnitFrame), when any of them is still to be compiled.
void LetTreeGo(UnitFrame &f, GSSymbolTable &symbols, StackStore &store) {
    GSUnitMemory &u = *f.unit;
    if (u.bodiesSkipped) return;
    bool waits = false;
    size_t length = 0;
    for (const char *name : u.includes) {
        waits = waits || !symbols.FindUnit(Lowered(WithoutFolder(name)).c_str());
        length += std::strlen(name) + 1;
    }
    if (!waits || length > UINT32_MAX || u.sourceLength > UINT32_MAX) return;
    char *names = static_cast<char *>(store.Take(length));
    char *at = names;
    for (const char *name : u.includes) {
        const size_t n = std::strlen(name) + 1;
        std::memcpy(at, name, n);
        at += n;
    }
    f.includes = names;
    f.includesLength = uint32_t(length);
    f.nextInclude = 0;
    // The text alone stays.
    char *text = static_cast<char *>(store.Take(u.sourceLength ? u.sourceLength : 1));
    if (u.sourceLength) std::memcpy(text, u.source, u.sourceLength);
    f.source = text;
    f.sourceLength = uint32_t(u.sourceLength);
    f.owned.reset();
    f.unit = nullptr;
}

// Parses a unit whose record was let go again from its text: 0, or 1 (a
// parse that fails now did not fail before: the text is the same). A unit
// whose parse was put off (deferred) gives 2 where it does not parse, or
// its parse reads other includes than its first lines gave (nothing is
// reported: the compile begins again, parsing each unit as it is read; see
// Build).
int ParseAgain(UnitFrame &f, GSSymbolTable &symbols, MessageQueue *sink, RecordStorage &storage) {
    f.owned = MakeRecord(storage, &symbols, sink);
    GSUnitMemory &u = *f.owned;
    f.unit = &u;
    SetCurrentUnit(&u);
    u.fileName = CopyText(u, f.lower, std::strlen(f.lower));
    // As its first parse: a unit of a few lines keeps its bodies' trees.
    // Else the first parse found every body sound, and this one only reads
    // each to its "}" (the checks parse it from its span); a unit not
    // parsed before has its bodies parsed (and dropped) now.
    u.discardBodies = f.sourceLength > kWholeUnitBytes;
    u.compactIncludes = true;
    u.compactClasses = true;
    u.bodiesSkipped = u.discardBodies && !f.deferred;
    u.source = f.source; // the store keeps it while the unit is checked
    u.sourceLength = f.sourceLength;
    if (const GSDependentSymbol *symbol = symbols.FindUnit(f.key)) {
        u.sourceCrc = symbol->sourceCrc;
        u.nameCrc = symbol->nameCrc;
    }
    const int parsed = ParseUnitText(u, u.source, u.sourceLength);
    u.bodiesSkipped = false;
    SetCurrentUnit(nullptr);
    if (f.deferred) {
        bool same = parsed == 0;
        const char *name = f.includes;
        for (size_t i = 0; same && i < u.includes.size(); ++i) {
            same = name < f.includes + f.includesLength && std::strcmp(name, u.includes[i]) == 0;
            name += std::strlen(name) + 1;
        }
        return same && name == f.includes + f.includesLength ? 0 : 2;
    }
    if (parsed == 0) return 0;
    ReportPlain(u.sink, "%s", "Internal Compiler Error.");
    return 1;
}

// The names a source includes, read off its first lines without the
// parser, for a unit whose parse waits until its includes are compiled
// (see CompileUnit). Only the plain forms are read: blanks, comments, the
// word include and a quoted name of no backslash or line end, up to the
// first letter or "_" of something else (the declarations); false where
// anything else stands there or the text ends first. The parse reads the
// same names or tells the walk to begin again (see ParseAgain).
bool LeadingIncludes(const char *text, size_t length, std::vector<std::string_view> &names) {
    names.clear();
    const auto idChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    // Skips blanks and comments from i; false where a comment is left open.
    const auto skip = [&](size_t &i) {
        while (i < length) {
            const char c = text[i];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++i;
            } else if (c == '/' && i + 1 < length && text[i + 1] == '/') {
                while (i < length && text[i] != '\n') ++i;
            } else if (c == '/' && i + 1 < length && text[i + 1] == '*') {
                const char *end = nullptr;
                for (size_t j = i + 2; j + 1 < length && !end; ++j)
                    if (text[j] == '*' && text[j + 1] == '/') end = text + j + 2;
                if (!end) return false;
                i = size_t(end - text);
            } else {
                break;
            }
        }
        return true;
    };
    constexpr size_t kWord = 7; // "include"
    size_t i = 0;
    for (;;) {
        if (!skip(i) || i >= length) return false;
        const char c = text[i];
        if (!(idChar(c) && !(c >= '0' && c <= '9'))) return false;
        if (length - i <= kWord || std::memcmp(text + i, "include", kWord) != 0 || idChar(text[i + kWord]))
            return true; // a declaration begins
        i += kWord;
        if (!skip(i) || i >= length || text[i] != '"') return false;
        const size_t start = ++i;
        while (i < length && text[i] != '"' && text[i] != '\\' && text[i] != '\n') ++i;
        if (i >= length || text[i] != '"' || i - start > 1024) return false;
        names.emplace_back(text + start, i - start);
        ++i;
    }
}

} // namespace

// The include tree is walked on a stack of our own, not by recursion: a
// chain of includes of any length compiles without running out of stack.
// Each unit is loaded and entered when it is reached, its includes are
// compiled in source order, and its checks run once they all have.
int CompilerContext::CompileUnit(CompilerContext &context, const char *unitName, GSUnitMemory &unit, bool root) {
    GSSymbolTable &symbols = context.symbols;
    MessageQueue *const sink = unit.sink; // every unit's (a record made for an include takes its parent's)
    RecordStorage storage; // outlives the frames
    StackStore store;      // the frames and what waiting units keep
    std::vector<UnitFrame *> stack;
    const auto pop = [&] {
        UnitFrame *f = stack.back();
        stack.pop_back();
        const StackStore::Mark taken = f->taken;
        f->~UnitFrame();
        store.Release(taken);
    };

    std::vector<std::string_view> leading; // LeadingIncludes' names, reused
    std::string leadingKey;
    // Loads a unit (the first one's record is given; an include's is made) and
    // enters it in the symbol table; its result when that already ends it
    // (then nothing is pushed), else -1. Where the context allows it, an
    // included unit whose first lines name an include not compiled yet is
    // only read: it is parsed once its includes are (it would let its tree
    // go meanwhile, and be parsed twice).
    const auto begin = [&](const char *name, GSUnitMemory *given, bool isRoot) -> int {
        const std::string lower = Lowered(name);
        Record owned(nullptr, RecordDeleter{&storage});
        GSUnitMemory *u = given;
        UnitFrame f;
        uint32_t sourceCrc = 0, nameCrc = 0;
        if (!given && context.deferIncludeParses) {
            std::shared_ptr<char[]> block;
            uint32_t length = 0;
            const char *mount = "";
            if (!ReadSource(name, block, length, mount)) {
                ReportPlain(sink, "Could not read file %s %s.", mount, lower.c_str());
                return 1;
            }
            bool waits = false;
            if (LeadingIncludes(block.get(), length, leading))
                for (const std::string_view include : leading) {
                    // The unit's key: the name without folder, lower-cased.
                    size_t from = include.size();
                    while (from > 0 && include[from - 1] != '/' && include[from - 1] != '\\' && include[from - 1] != ':')
                        --from;
                    leadingKey.assign(include.substr(from));
                    for (char &c : leadingKey) c = Vok::AsciiToLower(c);
                    if (!symbols.FindUnit(leadingKey.c_str())) {
                        waits = true;
                        break;
                    }
                }
            if (waits) {
                f.deferred = true;
                sourceCrc = UnitCrc(block.get(), length);
                nameCrc = UnitNameCrc(lower.c_str());
                size_t names = 0;
                for (const std::string_view include : leading) names += include.size() + 1;
                f.taken = store.Here();
                char *kept = static_cast<char *>(store.Take(names + (length ? length : 1)));
                char *at = kept;
                for (const std::string_view include : leading) {
                    std::memcpy(at, include.data(), include.size());
                    at[include.size()] = 0;
                    at += include.size() + 1;
                }
                f.includes = kept;
                f.includesLength = uint32_t(names);
                if (length) std::memcpy(at, block.get(), length);
                f.source = at;
                f.sourceLength = length;
            } else {
                owned = MakeRecord(storage, &symbols, sink);
                u = owned.get();
                u->fileName = CopyText(*u, lower.c_str(), lower.size());
                if (ParseSource(lower.c_str(), *u, false, std::move(block), length) != 0) return 1;
            }
        } else {
            if (!given) {
                owned = MakeRecord(storage, &symbols, sink);
                u = owned.get();
            }
            if (LoadSource(lower.c_str(), *u, isRoot, name) != 0) return 1;
        }
        if (u) {
            f.taken = store.Here();
            sourceCrc = u->sourceCrc;
            nameCrc = u->nameCrc;
        }
        f.owned = std::move(owned);
        f.unit = u;
        f.root = isRoot;
        f.mark = sink ? sink->Count() : 0;
        const char *base = WithoutFolder(lower.c_str());
        f.key = symbols.CopyName(base);
        f.lower = base == lower.c_str() ? f.key : symbols.CopyName(lower.c_str());
        GSDependentSymbol *symbol = symbols.Make<GSDependentSymbol>(f.key);
        if (!symbols.InsertGlobal(symbol)) {
            GSSymbolTable::Drop(symbol);
            if (f.deferred) {
                // Its parse would have come first: begin again.
                store.Release(f.taken);
                context.deferredParseFailed = true;
                return 1;
            }
            ReportPlain(sink, "%s", "Internal Compiler Error.");
            return u->bodiesSkipped ? FinishSkipped(*u, 1, f.mark) : 1;
        }
        symbol->sourceCrc = sourceCrc;
        symbol->nameCrc = nameCrc;
        symbol->index = context.unitCounter++;
        if (stack.size() == stack.capacity()) stack.reserve(std::max<size_t>(16, 2 * stack.capacity()));
        const StackStore::Mark taken = f.taken;
        UnitFrame *placed = new (store.Take(sizeof(UnitFrame))) UnitFrame(std::move(f));
        placed->taken = taken;
        stack.push_back(placed);
        if (!isRoot && placed->unit) LetTreeGo(*placed, symbols, store);
        return -1;
    };
    // Frames left by a failure (out of memory) are ended all the same.
    struct Unwind {
        std::vector<UnitFrame *> &stack;
        const std::function<void()> &pop;
        ~Unwind() {
            while (!stack.empty()) pop();
        }
    };
    const std::function<void()> popFrame = pop;
    const Unwind unwind{stack, popFrame};

    int result = begin(unitName, &unit, root);
    if (result >= 0) return result;
    std::string key;
    while (!stack.empty()) {
        UnitFrame &f = *stack.back();
        // The next include of this unit not compiled yet (nor being compiled).
        const char *include = nullptr;
        if (!f.unit) {
            while (f.nextInclude < f.includesLength && !include) {
                const char *name = f.includes + f.nextInclude;
                f.nextInclude += uint32_t(std::strlen(name) + 1);
                key = Lowered(WithoutFolder(name));
                if (!symbols.FindUnit(key.c_str())) include = name;
            }
        }
        while (f.unit && f.next < f.unit->includes.size() && !include) {
            const char *name = f.unit->includes[f.next++];
            key = Lowered(WithoutFolder(name));
            if (!symbols.FindUnit(key.c_str())) include = name;
        }
        if (include) {
            const int done = begin(include, nullptr, false);
            if (context.deferredParseFailed) return 1;
            if (done >= 0) stack.back()->includeErrors += done;
            continue;
        }
        // Every include is compiled: the unit's own checks.
        symbols.ClearIndices();
        if (f.deferred && ParseAgain(f, symbols, sink, storage) != 0) {
            // A parse in its turn would have failed before its includes
            // were compiled.
            context.deferredParseFailed = true;
            return 1;
        }
        if (f.includeErrors != 0) {
            result = f.includeErrors;
        } else if (!f.unit && ParseAgain(f, symbols, sink, storage) != 0) {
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
        pop();
        if (stack.empty()) return result;
        stack.back()->includeErrors += result;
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
    unit.ClearParams();
    unit.UseRegion(0);
    unit.errors = 0;
    if (ParseUnitText(unit, unit.source, unit.sourceLength) == 0)
        ReportPlain(unit.sink, "%s", "Internal compiler error.");
    return 1;
}

namespace {

// The names of the folders a compile looked a unit up in ignoring case,
// each read once (a folder of thousands of units, each included under
// another case, was read again for each of them), by the folder as
// written: where it is on the disk (found as the file layer finds it when
// it is written in another case) and its names.
struct KnownFolder {
    std::string onDisk;
    std::unique_ptr<Vok::FileDisk::FolderNames> names; // null: not readable
};
std::unordered_map<std::string, KnownFolder> g_folders;

const KnownFolder *Folder(const std::string &folder) {
    const auto known = g_folders.find(folder);
    if (known != g_folders.end()) return known->second.names ? &known->second : nullptr;
    KnownFolder entry{folder, std::make_unique<Vok::FileDisk::FolderNames>()};
    if (!entry.names->Load(folder.c_str())) {
        Vok::File::Path resolved;
        if (!folder.empty() && Vok::FileDisk::Resolve(folder.c_str(), resolved) && resolved.Text() != folder &&
            entry.names->Load(resolved.Text()))
            entry.onDisk = resolved.Text();
        else
            entry.names.reset();
    }
    const KnownFolder &made = g_folders.emplace(folder, std::move(entry)).first->second;
    return made.names ? &made : nullptr;
}

char *AllocateSource(void *context, size_t size) {
    auto &block = *static_cast<std::shared_ptr<char[]> *>(context);
    try {
        // A source of 2 MB or more is read into huge pages: the read fills
        // fresh memory at a page fault per 2 MB instead of one per 4 KB (a
        // long source's faults were most of a compile's system time in a
        // virtual machine). Its last part of less than 1 MB stays in small
        // pages, so the block never holds more than half a huge page unread.
        constexpr size_t kHuge = Vok::HugePages::kSize;
        void *huge = nullptr;
        const size_t whole = size & ~(kHuge - 1);
        const size_t room = size - whole >= kHuge / 2 ? Vok::HugePages::Round(size) : size;
        if (size >= kHuge && posix_memalign(&huge, kHuge, room) == 0) {
            Vok::HugePages::Advise(huge, room > size ? room : whole);
            block = std::shared_ptr<char[]>(static_cast<char *>(huge), [](char *p) { std::free(p); });
        } else {
            block = std::make_shared_for_overwrite<char[]>(size ? size : 1);
        }
    } catch (const std::bad_alloc &) {
        block.reset();
    }
    return block.get();
}

enum class Quick { kRead, kAbsent, kGeneral };

// Reads a unit's ".gs" file on the disk at path as the file layer would
// find it, with one open, fstat and read: the exact name, else the one
// equal under ASCII case in its folder (read once). kAbsent where the
// file layer would find neither it nor its ".gse" twin there; kGeneral
// for everything else (a ".gse", no regular file, a packed file, a path
// of drives, "\" or substitutions), which the file layer answers.
Quick ReadQuick(const Vok::File::Path &path, std::shared_ptr<char[]> &block, uint32_t &length) {
    using Vok::FileDisk::WholeRead;
    if (!path.IsExt("gs")) return Quick::kGeneral;
    const char *name = path.GetFileName();
    const std::string folder(path.Text(), size_t(name - path.Text()));
    WholeRead read;
    // A folder this compile has listed already says which name to open:
    // the name as written where it is listed, else the one equal under
    // ASCII case (a folder of units each included in capitals cost an open
    // that failed before each was found). The file opened is checked as
    // any other; a name gone since the listing is looked up as below.
    const auto listed = g_folders.find(folder);
    if (listed != g_folders.end() && listed->second.names) {
        const KnownFolder &known = listed->second;
        const bool exact = known.names->Contains(name);
        const std::string_view found = exact ? std::string_view(name) : known.names->Find(name);
        if (!found.empty()) {
            Vok::File::Path onDisk(known.onDisk.c_str());
            const char *at = path.Text();
            if (!exact || known.onDisk != folder) {
                onDisk.Add(std::string(found).c_str());
                at = onDisk.Truncated() ? nullptr : onDisk.Text();
            }
            if (at) {
                read = Vok::FileDisk::ReadWhole(at, ScriptFile::kMaxSize, AllocateSource, &block, length);
                if (read == WholeRead::kRead) return Quick::kRead;
                if (read != WholeRead::kAbsent) return Quick::kGeneral;
            }
        }
    }
    read = Vok::FileDisk::ReadWhole(path.Text(), ScriptFile::kMaxSize, AllocateSource, &block, length);
    if (read == WholeRead::kRead) return Quick::kRead;
    if (read != WholeRead::kAbsent) return Quick::kGeneral;
    if (folder.find(':') != std::string::npos || folder.find('\\') != std::string::npos) return Quick::kGeneral;
    const KnownFolder *known = Folder(folder);
    if (!known) return Quick::kGeneral;
    const Vok::FileDisk::FolderNames &names = *known->names;
    if (known->onDisk != folder) {
        // The folder is on the disk in another case: the name as written
        // there first.
        Vok::File::Path inFolder(known->onDisk.c_str());
        inFolder.Add(name);
        if (inFolder.Truncated()) return Quick::kGeneral;
        read = Vok::FileDisk::ReadWhole(inFolder.Text(), ScriptFile::kMaxSize, AllocateSource, &block, length);
        if (read == WholeRead::kRead) return Quick::kRead;
        if (read != WholeRead::kAbsent) return Quick::kGeneral;
    }
    // The name itself is there but did not open (a link that leads
    // nowhere): the file layer's answer.
    if (names.Contains(name)) return Quick::kGeneral;
    const std::string_view found = names.Find(name);
    if (found.empty()) {
        Vok::File::Path twin(path);
        twin.SetExt("gse");
        return twin.Truncated() || !names.Find(twin.GetFileName()).empty() ? Quick::kGeneral : Quick::kAbsent;
    }
    Vok::File::Path onDisk(known->onDisk.c_str());
    onDisk.Add(std::string(found).c_str());
    if (onDisk.Truncated()) return Quick::kGeneral;
    read = Vok::FileDisk::ReadWhole(onDisk.Text(), ScriptFile::kMaxSize, AllocateSource, &block, length);
    return read == WholeRead::kRead ? Quick::kRead : Quick::kGeneral;
}

void ForgetFolders() { decltype(g_folders)().swap(g_folders); }

} // namespace

namespace {

// Finds a unit's file on the include list (under the name as written first:
// the file layer takes an exact match before one that ignores case, so
// "Q.gs" is Q.gs even where q.gs stands beside it) and reads its plain
// text into block; false when it is not found or not readable. mount: the
// mount name of the entry searched last.
bool ReadSource(const char *searched, std::shared_ptr<char[]> &block, uint32_t &length, const char *&mount) {
    const IncludeEntry *found = nullptr;
    bool quick = false;
    length = 0;
    Vok::File::Path path;
    for (const IncludeEntry &entry : IncludeList()) {
        path = entry.path.c_str();
        path.AddPath(searched);
        if (path.Truncated()) continue;
        if (entry.mount.empty()) {
            const Quick read = ReadQuick(path, block, length);
            if (read == Quick::kRead) {
                found = &entry;
                quick = true;
                break;
            }
            block.reset();
            if (read == Quick::kAbsent) continue;
        }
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

    mount = found ? found->mount.c_str() : "";
    bool loaded = quick;
    if (found && !quick) {
        ScriptFile file;
        loaded = file.Load(*mount ? mount : nullptr, path.Text());
        // A scrambled file that does not unscramble is as unreadable as a
        // missing one.
        if (loaded && file.IsScrambled()) loaded = file.Decrypt();
        if (loaded) {
            // The text alone is kept (the container holds two paths).
            length = file.GetLength();
            loaded = AllocateSource(&block, length) != nullptr;
            if (loaded && length) std::memcpy(block.get(), file.GetData(), length);
        }
    }
    return loaded;
}

// Parses a unit's text read by ReadSource (see LoadSource).
int ParseSource(const char *unitName, GSUnitMemory &unit, bool skipBodies, std::shared_ptr<char[]> block,
                size_t length) {
    SetCurrentUnit(&unit);
    const char *text = block.get();
    // Bodies are parsed again from the source as they are checked; an
    // included unit of a few lines keeps its bodies' trees instead (its
    // checks follow at once, or it lets its tree go while it waits for its
    // includes), so its bodies are not read a second time.
    unit.discardBodies = skipBodies || length > kWholeUnitBytes;
    unit.compactIncludes = true;
    unit.compactClasses = true;
    unit.bodiesSkipped = skipBodies;
    unit.source = text;
    unit.sourceLength = length;
    int result = ParseUnitText(unit, text, length);
    if (result != 0 && unit.bodiesSkipped) {
        // The parse that skips bodies reports nothing: the whole parse
        // finds the first error.
        unit.bodiesSkipped = false;
        unit.bodySpans.clear();
        unit.ClearParams();
        unit.initSpans.clear();
        unit.UseRegion(0);
        result = ParseUnitText(unit, text, length);
    }
    unit.errors += result;
    if (result == 0) {
        unit.sourceCrc = UnitCrc(text, length);
        unit.nameCrc = UnitNameCrc(unitName);
        unit.sourceHolder = std::move(block);
    } else {
        unit.source = nullptr;
        unit.sourceLength = 0;
    }
    SetCurrentUnit(nullptr);
    return result == 0 ? 0 : 1;
}

} // namespace

int CompilerContext::LoadSource(const char *unitName, GSUnitMemory &unit, bool skipBodies, const char *typed) {
    unit.fileName = CopyText(unit, unitName, std::strlen(unitName));
    std::shared_ptr<char[]> block;
    uint32_t length = 0;
    const char *mount = "";
    if (!ReadSource(typed ? typed : unitName, block, length, mount)) {
        ReportPlain(unit.sink, "Could not read file %s %s.", mount, unitName);
        ++unit.errors;
        SetCurrentUnit(nullptr);
        return 1;
    }
    return ParseSource(unitName, unit, skipBodies, std::move(block), length);
}

int CompileScriptFile(const char *input, const char *outputPath, const std::vector<std::string> &includes,
                      MessageQueue *queue) {
    std::vector<IncludeEntry> &list = IncludeList();
    list.clear();
    ForgetFolders();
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
