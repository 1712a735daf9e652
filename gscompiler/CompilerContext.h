#pragma once
// The compile of one source into one library: the include folders, the unit
// tree (the source and its includes, recursively), each unit's memory and
// identity, and the front end's diagnostics.
#include "contentdata/UtilsPool.h"
#include "gscompiler/CodeGen.h"
#include "gscompiler/MessageQueue.h"
#include "gscompiler/Symbols.h"
#include "gscompiler/SyntaxTree.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace GSCompiler {

class MessageQueue;

// Nodes and texts of one part of a unit's tree, taken in chunks and freed
// together.
struct GSRegion {
    std::vector<std::unique_ptr<GSNode[]>> nodeChunks; // a chunk freed early is null
    std::vector<uint32_t> chunkNodes; // nodes in use in each chunk
    size_t nodesLeft = 0; // free nodes in the last chunk
    size_t lastChunkSize = 0;
    size_t nodeCount = 0;
    std::vector<std::unique_ptr<char[]>> textChunks;
    size_t textLeft = 0; // free bytes in the last chunk
    size_t firstTextChunk = 0, lastTextChunk = 0; // their sizes
    GSNode *freeNodes = nullptr; // given back, taken first (linked through next; all in the last chunk in region 0)
    // Where each node chunk lies (first node, behind its last), by address:
    // a body's region takes back nodes of any of its chunks.
    std::vector<std::pair<const GSNode *, const GSNode *>> chunkSpans;
};

// Items numbered in keeping order, held in blocks of perBlock items (a
// block a little over 64 KB, so that a freed one serves the code store's
// and the symbols' chunks); those below a number can be let go, a block
// once all its items are. A number let go is not read again. The first
// block starts small and doubles up to its size: a unit of a few functions
// (one of a long chain of includes, all held at once) keeps a few items.
template <typename T, size_t perBlock> class GSNumberedList {
public:
    void push_back(const T &item) {
        if (next_ == end_) Grow();
        *next_++ = item;
        ++size_;
    }
    // Items kept so far, let go or not.
    size_t size() const { return size_; }
    T &operator[](size_t number) { return blocks_[number / perBlock][number % perBlock]; }
    const T &operator[](size_t number) const { return blocks_[number / perBlock][number % perBlock]; }
    // The first number not let go.
    size_t Kept() const { return released_; }
    void ReleaseBelow(size_t upTo) {
        if (upTo > size_) upTo = size_;
        if (upTo <= released_) return;
        released_ = upTo;
        for (; freedBlocks_ < released_ / perBlock; ++freedBlocks_) blocks_[freedBlocks_].reset();
    }
    void clear() {
        std::vector<std::unique_ptr<T[]>>().swap(blocks_);
        size_ = released_ = freedBlocks_ = firstCapacity_ = 0;
        next_ = end_ = nullptr;
    }

private:
    // Room for the next item: the first block doubles up to its size,
    // later blocks are made whole.
    void Grow() {
        if (size_ < perBlock) {
            const size_t capacity = std::min(perBlock, std::max<size_t>(8, 2 * firstCapacity_));
            std::unique_ptr<T[]> first(new T[capacity]);
            for (size_t i = 0; i < size_; ++i) first[i] = blocks_[0][i];
            if (blocks_.empty())
                blocks_.push_back(std::move(first));
            else
                blocks_[0] = std::move(first);
            firstCapacity_ = capacity;
            next_ = blocks_[0].get() + size_;
            end_ = blocks_[0].get() + capacity;
            return;
        }
        blocks_.emplace_back(new T[perBlock]);
        next_ = blocks_.back().get();
        end_ = next_ + perBlock;
    }
    T *next_ = nullptr, *end_ = nullptr; // the free room of the block being filled
    std::vector<std::unique_ptr<T[]>> blocks_;
    size_t firstCapacity_ = 0; // of blocks_[0]
    size_t size_ = 0;
    size_t released_ = 0;
    size_t freedBlocks_ = 0;
};

// The memory and results of one unit: its syntax-tree nodes and texts, its
// file name and identity, its top-level nodes and its counters.
//
// Nodes and texts live in regions. Region 0 holds everything outside
// function bodies (classes, members, signatures); each function body gets
// a region of its own while it is parsed, which is freed once the body is
// checked and its code made. So the tree of a large unit never lives whole.
class GSUnitMemory {
public:
    static constexpr uint32_t kTextFrame = 2048; // longest text: kTextFrame - 1

    GSUnitMemory(GSSymbolTable *symbols, MessageQueue *sink);
    GSUnitMemory(const GSUnitMemory &) = delete;
    GSUnitMemory &operator=(const GSUnitMemory &) = delete;

    // A node of the current region (uninitialised), or null when memory runs out.
    GSNode *AllocNode() {
        GSRegion &r = *regions_[size_t(current_)];
        if (GSNode *node = r.freeNodes) {
            r.freeNodes = node->next;
            ++r.nodeCount;
            ++r.chunkNodes.back();
            return node;
        }
        return AllocNodeInChunk();
    }
    // Gives a node of the current region back for its next AllocNode (a
    // node of an earlier chunk than the one being filled stays where it
    // is: a later node is never placed in an earlier chunk).
    void FreeNode(GSNode *node);
    // The node of region 0's shared type of valueType (uninitialised; one
    // per type, outside the chunks, so that no class holds it).
    GSNode *SharedTypeNode(int32_t valueType) { return &sharedTypeNodes_[valueType]; }
    // size bytes of the current region (size at most kTextFrame).
    char *AllocText(size_t size) {
        GSRegion &r = *regions_[size_t(current_)];
        if (size > r.textLeft) return AllocTextInChunk(size);
        char *text = r.textChunks.back().get() + (r.lastTextChunk - r.textLeft);
        r.textLeft -= size;
        return text;
    }
    // Gives back a text (NUL-ended) of the current region where it is the
    // last one taken in the chunk being filled (nothing may read it again).
    // length: the text's (its NUL behind it).
    void GiveBackText(const char *text, size_t length) {
        GSRegion &r = *regions_[size_t(current_)];
        if (r.textChunks.empty() || !text) return;
        const char *const top = r.textChunks.back().get() + (r.lastTextChunk - r.textLeft);
        const size_t size = length + 1;
        if (text < top && size_t(top - text) == size) r.textLeft += size;
    }
    // Where the current region's texts stand; GiveBackTexts gives back the
    // texts taken since (none of which may be read again) where they lie
    // in the chunk being filled then.
    struct TextMark {
        size_t chunks;
        size_t left;
    };
    TextMark MarkTexts() const;
    void GiveBackTexts(const TextMark &mark);
    // Nodes in use in every region (the shared types too).
    size_t NodeCount() const;
    // Gives back the nodes of a statement's tree (root, its children and
    // their lists, not root's own list link) that lie in the current
    // region's node chunk being filled: what a later AllocNode takes first.
    // Nothing of the tree may be read again.
    void FreeTree(GSNode *root);
    // The same for a tree the checks have walked: a dropped chain of
    // operators in it that they did not parse again (they stopped short of
    // it) is noted in uncheckedChains, where lies the rest of it, which
    // the parse only scanned: it is parsed for its syntax then (see
    // ParseNotedChains in the checks).
    void FreeCheckedTree(GSNode *root);
    struct ChainSpan {
        uint32_t tail;  // offset of its first operator
        int32_t line;   // that operator's line
        uint32_t end;   // offset of the token behind it
        int32_t depth;  // the entries its parse's stacks may grow to
    };
    std::vector<ChainSpan> uncheckedChains;
    // Chains dropped so far (whether a tree parsed holds any).
    uint64_t chainsDropped = 0;

    // Where set, each statement of a function body parsed again
    // (ParseBodyText) is handed over as soon as it is read, alone (its list
    // link cleared), and the body's block keeps none of them: the reader
    // checks it, makes its code and lets its nodes go, so a long body's
    // tree never lives whole. false stops the parse (which then fails).
    struct BodyReader {
        virtual bool Statement(GSNode *statement) = 0;
        // A switch that is a statement the reader takes one at a time:
        // its value (checked and made here; its nodes may go) and the
        // number of its case labels, before its statements, which come one
        // at a time as well. Gives 1 when they will, 0 when the switch is to
        // be read whole (handed over as a statement), -1 to stop.
        virtual int BeginSwitch(GSNode *value, uint32_t cases) = 0;
        // Such a switch ends: its node (its line; no children left). False: stop.
        virtual bool EndSwitch(GSNode *node) = 0;
        // A binary operator is read whose left operand begins a statement
        // the reader takes (form 0: an expression statement; 1: the value
        // assigned to target, a variable; 2: a return's value or an if's
        // condition): it may be checked and made now, its operands let go
        // (kFlagChecked, kFlagCodeMade), so a long chain of operators never
        // stands whole.
        // False: stop.
        virtual bool Operator(GSNode *op, GSNode *target, int form) = 0;

        // A compound statement of a statement the reader takes (or of such
        // a compound statement, at any depth) whose own block's statements
        // come one at a time: what checking and making the statement does
        // before its block (a loop's head, an if's test, a label) is done
        // when the block's "{" is read, what it does after when the
        // statement ends. Fits: whether that many levels of nesting fit
        // below the limit (a chain that would pass it is read whole). The
        // others give false to stop. An if is begun with its condition and,
        // when it is begun at its else arm, its then arm whole (continued:
        // it is the else arm of an if begun so, and takes no level of its
        // own); Else begins the else arm of the innermost if; EndIf gives
        // the else arm whole, or null (none, or read a statement at a time).
        // A for's step stays until its end. The nodes given go with the call
        // (the head's) or at the end (the step).
        virtual bool Fits(int levels) = 0;
        // Whether a compound statement begun so waits for the line of its
        // end (a message about its condition): then a reader that stopped
        // takes statements on (and lets them go) and ends such statements
        // until none waits, so the message takes the whole parse's line.
        virtual bool Pending() const = 0;
        virtual bool BeginBlock() = 0;
        virtual bool EndBlock(GSNode *block) = 0;
        virtual bool BeginIf(GSNode *condition, bool continued, GSNode *thenWhole, bool thenGiven) = 0;
        virtual bool Else() = 0;
        virtual bool EndIf(GSNode *node, GSNode *elseWhole) = 0;
        virtual bool BeginWhile(GSNode *condition) = 0;
        virtual bool EndWhile(GSNode *node) = 0;
        virtual bool BeginFor(GSNode *init, GSNode *condition, GSNode *step) = 0;
        virtual bool EndFor(GSNode *node) = 0;
        virtual bool BeginLabel(const char *name) = 0;
        virtual bool EndLabel(GSNode *node) = 0;
        // A case label's statement (value: null for default), read so only
        // within a switch (InSwitch: one encloses the block read so).
        virtual bool InSwitch() const = 0;
        virtual bool BeginCase(GSNode *value) = 0;
        virtual bool EndCase(GSNode *node) = 0;
        // A wait's block (its on statements counted ahead, for its table),
        // and an on statement's statement (its message types, string
        // constants, and its third part, or null). BeginOn gives 0 where
        // its statement is not to be checked (its third part is wrong):
        // then it is read whole and EndOn gets it.
        virtual bool BeginWait(uint32_t handlers) = 0;
        virtual bool EndWait(GSNode *node) = 0;
        virtual int BeginOn(GSNode *major, GSNode *minor, GSNode *object) = 0;
        virtual bool EndOn(GSNode *node, GSNode *statementWhole) = 0;

    protected:
        ~BodyReader() = default;
    };
    BodyReader *bodyReader = nullptr;

    // A long chain of operators parsed again (ParseChainText) hands each
    // of its own operators over as it is read (its left operand the
    // chain's first operand or the operator before): checked and made at
    // once, its operands let go. False stops the parse (which then fails).
    struct ChainReader {
        virtual bool Operator(GSNode *op) = 0;

    protected:
        ~ChainReader() = default;
    };

    // Region 0's nodes are taken in chunks in the order the parse makes
    // them, so a class's nodes lie in the chunks from the one that holds
    // the class before it (or the first) to its own (a class node keeps the
    // number of its chunk in its index). Once classes are declared, the
    // chunks no class still needs can go: KeepClassChunks marks chunks as
    // needed; ReleaseClassChunks frees every chunk below a number that no
    // mark holds. Nothing in a freed chunk may be read again.
    uint32_t ClassChunk() const;
    void KeepClassChunks(uint32_t from, uint32_t to);
    void ReleaseClassChunks(uint32_t below);
    // ReleaseClassChunks below the chunk that holds node (a node of region
    // 0's chunks at or behind the last chunk looked at; else nothing goes).
    void ReleaseClassChunksBefore(const GSNode *node);
    // Whether a chunk has been freed early (the unit's top-level list is
    // then no longer whole).
    bool ClassChunksReleased() const { return releasedChunks_ != 0; }

    // The unit's classes in source order, as the checks declared them (null
    // where a declaration failed), 8 bytes a class; and the nodes of those
    // whose nodes stayed after declaration, in the same order (most go: the
    // checks and code generation need nothing of them but their functions'
    // spans and what the declaration noted: see Semantics.cpp).
    std::vector<GSClassSymbol *> classes;
    std::vector<GSNode *> keptClassNodes;

    // The parser: a function body starts (its region becomes current) or
    // ends (region 0 becomes current again); TakeBody gives the region of
    // the body that ended last (0: none) and forgets it.
    void BeginBody();
    void EndBody();
    int32_t TakeBody();
    // The checks: work in a body's region, or in region 0; free a body.
    void UseRegion(int32_t region);
    void ReleaseRegion(int32_t region);
    int32_t CurrentRegion() const { return current_; }
    // A region of its own for a body parsed again (not made current).
    int32_t NewRegion();
    // The parser's region for a function's parameters until the function
    // is read (its nodes are kept elsewhere then), and its clearing.
    int32_t ParamRegion();
    void ClearParamRegion();
    // A record that is done gives its regions (with their first chunks)
    // to the next one made (AdoptRegions, right after it is made): a
    // compile of thousands of small units made and freed them for each.
    std::vector<std::unique_ptr<GSRegion>> TakeRegions() { return std::move(regions_); }
    void AdoptRegions(std::vector<std::unique_ptr<GSRegion>> regions);
    // Frees the nodes of every region once the unit's code is made (the
    // texts stay: names and the file name are read when the library is
    // written). The tree is gone after this: topLevel is empty.
    void FreeNodes();

    // Region 0's type node of each primitive type (and array of one), made
    // on first use outside function bodies.
    static constexpr int32_t kSharedTypes = 12;
    GSNode *sharedTypes[kSharedTypes] = {};

    const char *fileName = "";
    uint32_t sourceCrc = 0;
    uint32_t nameCrc = 0;
    GSSymbolTable *symbols;
    GSList topLevel = {nullptr, nullptr};
    int32_t errors = 0;
    int32_t warnings = 0;
    MessageQueue *sink;
    // The local variables the checks made; the tree's variable nodes point at them.
    std::vector<std::unique_ptr<GSVariableSymbol>> localSymbols;
    // The code of each function body of the root unit, made as the body is
    // checked (its tree is freed then); the generator takes it over.
    GSCodeStore bodies; // by GSFunctionSymbol::bodyCode
    // Function bodies are parsed (for their syntax) and dropped, then
    // parsed again from the source when they are checked: a large unit's
    // tree never lives whole. Off, every body's tree stays (ParseUnitText).
    bool discardBodies = false;
    struct BodySpan { // 24 bytes: one per function of the source (its offsets
                      // 32-bit: the parse refuses to drop a body beyond 4 GB)
        uint32_t start; // the "{"
        uint32_t end;   // behind the "}"
        int32_t line;
        int32_t depth; // the parser's stack depth at the "{"
        uint32_t firstParam = 0; // its function's parameters in params
        uint32_t paramCount : 31 = 0;
        uint32_t parsed : 1 = 0; // parsed again (so its syntax is known to be right)
    };
    // The parameters of functions whose body was dropped: their nodes go
    // with the first parse (a function node then has no parameter chain),
    // and their name, type node (in region 0) and line stay here.
    struct Param { // 16 bytes (a function may have hundreds)
        const char *name;
        int32_t line;
        uint32_t type; // a shared type's value type, or kSharedTypes + the number of its node in paramTypeNodes
    };
    // Numbered in keeping order; the checks let go of those below a number
    // once the functions they belong to are checked (in source order).
    GSNumberedList<Param, 4096> params;
    // The type nodes of kept parameters of no shared type (a class type),
    // in keeping order.
    std::vector<GSNode *> paramTypeNodes;
    void KeepParam(const char *name, GSNode *type, int32_t line) {
        uint32_t ref;
        if (type && type->subKind >= 0 && type->subKind < kSharedTypes && sharedTypes[type->subKind] == type) {
            ref = uint32_t(type->subKind);
        } else {
            ref = uint32_t(kSharedTypes + paramTypeNodes.size());
            paramTypeNodes.push_back(type);
        }
        params.push_back({name, line, ref});
    }
    GSNode *ParamType(const Param &param) const {
        return param.type < uint32_t(kSharedTypes) ? sharedTypes[param.type] : paramTypeNodes[param.type - kSharedTypes];
    }
    void ClearParams() {
        params.clear();
        std::vector<GSNode *>().swap(paramTypeNodes);
    }
    // The names of member variables declared without initialiser: the
    // parse keeps a run of such declarations of one type and specifiers as
    // one list node (kFlagNamesKept: value.i the number of its first name,
    // index their count) instead of a node for each name. Each class's
    // names are let go once the class is declared.
    struct MemberName {
        const char *name;
        int32_t line;
        int32_t init; // its initialiser's number in initSpans, or -1
    };
    // Keeps a name; its number (names are numbered from 0 in keeping order).
    int32_t KeepMemberName(const char *name, int32_t line, int32_t init = -1);
    const MemberName &KeptMemberName(int32_t number) const {
        return (*memberNames_)[size_t(number) - releasedNames_];
    }
    // Names kept so far, let go or not.
    size_t KeptNameCount() const { return releasedNames_ + (memberNames_ ? memberNames_->size() : 0); }
    // Lets go of the names numbered below upTo.
    void ReleaseMemberNames(int32_t upTo);
    // The base lists of the unit's classes in the compiler's parse, which
    // keeps them without nodes (a node is 96 bytes, and a class may name
    // many bases): each class's names in order, then one of no name. Let
    // go once the classes are declared.
    struct BaseName {
        const char *name; // null: the end of a class's list
        int32_t line;
    };
    // Keeps a name (or a list's end); its number.
    int32_t KeepBaseName(const char *name, int32_t line) {
        baseNames_.push_back({name, line});
        return int32_t(KeptBaseCount() - 1);
    }
    const BaseName &KeptBaseName(int32_t number) const {
        return baseNames_[size_t(number)];
    }
    // Names kept so far, let go or not.
    size_t KeptBaseCount() const { return baseNames_.size(); }
    // Lets go of the names numbered below upTo (all: every class is declared).
    void ReleaseBaseNames(size_t upTo = SIZE_MAX) {
        baseNames_.ReleaseBelow(upTo);
    }
    // Where a member's initialiser lies in the source: the compiler's parse
    // keeps no nodes of it (they go back to the region as soon as it is
    // read), and the checks parse it again from here (ParseInitText), check
    // it and make its code, then let its nodes go. Numbered in source
    // order; the checks let go of those below a number once the members
    // they belong to are checked.
    // An initialiser that is one bool, int or float constant keeps the
    // constant instead (nothing to parse again): end is kConstantEnd + its
    // sub-kind, start its value's bits, line the constant's line.
    struct InitSpan { // 16 bytes (a source of 4 GB or more keeps its initialisers' nodes)
        uint32_t start;   // behind the "="
        uint32_t end;     // at the "," or ";" behind it
        int32_t line;     // of the "="
        int32_t declLine; // of its declarator
        static constexpr uint32_t kConstantEnd = 0xFFFFFFF0u;
        bool IsConstant() const { return end >= kConstantEnd; }
    };
    GSNumberedList<InitSpan, 4096> initSpans;
    // Where the first parse read initialisers without parsing them: those
    // the checks have parsed (by number), which BodiesParse need not read.
    std::vector<bool> initsParsed;
    void InitParsed(size_t number) {
        if (initsParsed.size() <= number) initsParsed.resize(std::max(number + 1, 2 * initsParsed.size()));
        initsParsed[number] = true;
    }
    // A dropped body's node keeps its number + 1. The checks let go of the
    // spans up to the first one not parsed again (ReleaseParsedSpans).
    GSNumberedList<BodySpan, 2731> bodySpans;
    void ReleaseParsedSpans() {
        size_t parsed = bodySpans.Kept();
        while (parsed < bodySpans.size() && bodySpans[parsed].parsed) ++parsed;
        bodySpans.ReleaseBelow(parsed);
    }
    // The root unit's first parse reads its bodies to their "}" without
    // parsing them; their syntax is checked when they are parsed again.
    // bodyFailed: one of them did not parse.
    bool bodiesSkipped = false;
    bool bodyFailed = false;
    // Where set (the compiler's own parse), an include declaration keeps no
    // nodes (two a line, where a source of thousands of includes holds
    // them while they are compiled): the name as written stays in the
    // unit's texts, listed here in source order, and the top-level list
    // holds the classes alone.
    bool compactIncludes = false;
    std::vector<const char *> includes;
    // Where set (the compiler's own parse, which drops bodies), the unit's
    // classes are listed here in source order instead of in the top-level
    // list, and a class whose nodes the checks would let go as soon as it
    // is declared (no node of it is read again: see NodesNeeded in the
    // checks) keeps none until then: its class node, member lists and
    // functions go back to region 0 as it is read, and what the
    // declaration reads of them stays here in a few words (a node is 96
    // bytes, and a source of many small classes held two or more a class
    // until every class was read). A class whose nodes stay is listed by
    // its node. Let go class by class as they are declared.
    bool compactClasses = false;
    struct ClassRecord {
        // Words of a record: its kind, then (kClassNode) the node, or
        // (kClassCompact) the class's name, line, flags, first base name,
        // chunk (see ClassChunk) and member count, then each member: its
        // kind and type (kDeclVarList: a list of kept names; kDeclFunction),
        // flags, line, value word, then a function's name.
        static constexpr uint32_t kClassNode = 1;
        static constexpr uint32_t kClassCompact = 2;
    };
    GSNumberedList<uint32_t, 16384> classWords;
    size_t classRecords = 0; // classes listed in classWords
    // Lists a class read by the parse (a node of region 0, which may go).
    void RecordClass(GSNode *node);
    // Reads the class record at word (moved behind it): its class node
    // (for a compact record, one made of it in scratch, whose members are
    // read with NextRecordMember from firstMember on, members of them; a
    // class listed by its node: members SIZE_MAX).
    GSNode *ReadClassRecord(size_t &word, GSNode &scratch, size_t &firstMember, size_t &members) const;
    // A member of a compact record at word (moved behind it), made in scratch.
    void NextRecordMember(size_t &word, GSNode &scratch) const;
    // The source text, kept while the unit is checked.
    std::shared_ptr<const void> sourceHolder;
    const char *source = nullptr;
    size_t sourceLength = 0;

private:
    bool noteChains_ = false; // FreeTree notes unchecked chains (FreeCheckedTree)
    GSNode sharedTypeNodes_[kSharedTypes];
    std::vector<bool> keptChunks_;  // region 0's chunks a class still needs
    uint32_t releaseCursor_ = 0;    // chunks below it were looked at by ReleaseClassChunks
    uint32_t releasedChunks_ = 0;
    // Made with the first name (a deque takes two blocks as it is made,
    // and a unit of no plain members needs none).
    std::unique_ptr<std::deque<MemberName>> memberNames_;
    size_t releasedNames_ = 0;
    // In blocks of 64 KB, numbered in keeping order (see GSNumberedList):
    // a block let go serves the symbols' chunks, where the declarations
    // copy the names meanwhile (the small blocks of a deque served nothing
    // later).
    GSNumberedList<BaseName, 4096> baseNames_;
    GSNode *AllocNodeInChunk();
    char *AllocTextInChunk(size_t size);
    std::vector<std::unique_ptr<GSRegion>> regions_;
    std::vector<int32_t> spare_; // released regions, kept for reuse
    int32_t current_ = 0;
    int32_t lastBody_ = 0;
    int32_t paramRegion_ = 0;
    int32_t depth_ = 0; // bodies begun and not ended (nested only after a syntax error)
};

// Process-wide: the unit being loaded and checked (the scanner, parser and
// diagnostics find it here), and the scanner's line for diagnostics.
GSUnitMemory *CurrentUnit();
void SetCurrentUnit(GSUnitMemory *unit);

// A diagnostic of the unit: the text (at most 255 characters) counts as an
// error (or a warning) in the unit and, when the unit has a sink, is queued
// as "%s(%d) : %s" with the unit's file name and the line.
void ReportUnit(GSUnitMemory &unit, int32_t line, bool error, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// A plain report: formatted into 256 bytes and queued as it stands.
void ReportPlain(MessageQueue *sink, const char *format, ...) __attribute__((format(printf, 2, 3)));
// An error of the unit whose place among the messages is taken now and
// whose text (with its line) is put there later by FillUnitReport: counted
// now.
MessageQueue::Place ReserveUnitReport(GSUnitMemory &unit);
void FillUnitReport(GSUnitMemory &unit, const MessageQueue::Place &place, int32_t line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// CRC-32 as in IEEE 802.3 (reflected 0xEDB88320, start 0xFFFFFFFF, result
// complemented).
uint32_t UnitCrc(const void *data, size_t length);
// The CRC of a unit's name: the file name without folder, lower-cased.
uint32_t UnitNameCrc(const char *name);

// Parses text as the unit's source (a fresh scanner over the text); the
// result of ParseScript: 0 accepted, 1 syntax error, 2 stack overflow.
int ParseUnitText(GSUnitMemory &unit, const char *text, size_t length);
// Parses a function body of the unit again from the unit's source; its
// block node (in the current region), or null.
GSNode *ParseBodyText(GSUnitMemory &unit, const GSUnitMemory::BodySpan &span);
// Parses a member's initialiser of the unit again from the unit's source;
// its expression node (in the current region), or null. It may be called
// while a body is being parsed (a define first used there): it has a
// scanner of its own.
// dropChains: its long chains of operators keep no nodes (a member's: the
// checks parse them again where they reach them; not a define's, whose
// names the checks look for in its tree).
GSNode *ParseInitText(GSUnitMemory &unit, const GSUnitMemory::InitSpan &span, bool dropChains = false);
// Parses the rest of a long chain of operators whose nodes the parse
// dropped (a kExprChain node) again from the unit's source, its first
// operand the node's, each of its operators handed to reader as it is
// read; the chain's last operator (or what it folded to), or null. It is
// called while the body around it is being parsed: it has a scanner of its
// own (one per level of chains parsed within chains). Until it is checked,
// the node's value type holds the entries the parser's stacks may grow to
// (so that they overflow where the parse around it would have).
GSNode *ParseChainText(GSUnitMemory &unit, const GSNode *chain, GSUnitMemory::ChainReader *reader);
// Parses every body of the unit that the checks have not parsed (each in a
// region freed at once): true when none failed, then or in the checks.
bool BodiesParse(GSUnitMemory &unit);

// One include folder; the mount name (empty: the file system) names the
// archive mount below which the folder is looked up.
struct IncludeEntry {
    std::string path;
    std::string mount;
};

class CompilerContext {
public:
    CompilerContext() = default;
    CompilerContext(const CompilerContext &) = delete;
    CompilerContext &operator=(const CompilerContext &) = delete;

    // 0 on success; the unit tree's result, or 1 when code generation fails.
    static int Build(const char *unitName, CompilerContext &context, MessageQueue *queue);
    // 0 when the unit and its includes compiled without error; otherwise the
    // sum of the failing includes' results, the unit's semantic error count,
    // or 1.
    // The include tree is walked iteratively: any depth of includes.
    static int CompileUnit(CompilerContext &context, const char *unitName, GSUnitMemory &unit, bool root);
    // The end of a unit whose bodies were skipped by its first parse: each
    // body's syntax is checked; when one fails, the messages since mark are
    // taken back and the whole parse reports the error (result 1).
    static int FinishSkipped(GSUnitMemory &unit, int result, int32_t mark);
    // 0 when the file was found, read and parsed; 1 otherwise.
    // skipBodies: the first parse only reads function bodies to their "}"
    // (the root unit: CompileUnit checks their syntax before it reports).
    // unitName is the lower-cased name the unit is known by (its messages
    // and identity); the file is looked for under the name as written
    // (typed; null: unitName) in each include folder, and only where that
    // exact path does not exist under any spelling that ignores case.
    static int LoadSource(const char *unitName, GSUnitMemory &unit, bool skipBodies = false,
                          const char *typed = nullptr);

    GSSymbolTable symbols;
    GSUnitMemory *root = nullptr;
    int32_t unitCounter = 0;
    // Set by Build: an included unit that waits for includes of its own is
    // parsed only once they are compiled (its first lines give their
    // names). Where that parse fails, CompileUnit sets deferredParseFailed
    // and stops; Build then compiles again from the start, parsing each
    // unit as it is read, so the messages are those of that order.
    bool deferIncludeParses = false;
    bool deferredParseFailed = false;
    // What code generation made, for the library writer.
    std::unique_ptr<GSCodeRecords> code;

    ~CompilerContext();
};

// The process-wide include list, searched in order for every unit.
std::vector<IncludeEntry> &IncludeList();

// Compiles input (with everything it includes) into a library in the output
// folder: 0 on success, non-zero on failure. Messages go to queue (or
// nowhere).
int CompileScriptFile(const char *input, const char *outputPath, const std::vector<std::string> &includes,
                      MessageQueue *queue);

} // namespace GSCompiler
