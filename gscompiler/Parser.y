/* The VaduRoveza grammar. The actions build the unit's syntax tree (see
   SyntaxTree.h for each node's fields). Two conflicts, both shifts: dangling
   else (the shift binds "else" to the nearest "if"), and an operand in
   parentheses, whose ")" is shifted behind the operand itself (the rules
   '(' binary_expression ')' and '(' postfix_expression ')') rather than
   behind the expression list the operand also makes: the same node, two
   or three reductions less a level. */
%require "3.0"
%define api.prefix {gs}
%define api.pure full
%expect 3
%parse-param {GSParseState *ps}
%lex-param {GSParseState *ps}

%code requires {
#include "gscompiler/CompilerContext.h"
#include "gscompiler/SyntaxTree.h"
#include <cstdint>
#include <string>
#include <vector>
class yyFlexLexer;
struct GSParseState {
    yyFlexLexer *lexer;
    GSCompiler::GSUnitMemory *unit;
    int errorLine;
    std::string scanError; // a scanner fault's text, when one ended the parse
    int braces = 0;        // open braces: 1 in a class body, 2 in a function body
    bool bodyMode = false; // parsing one function body again (ParseBody), or an initialiser (ParseInit)
    bool initMode = false; // with bodyMode: the text is a member's initialiser
    size_t initStart = 0;  // behind the "=" of the class-level declarator being read, and its line
    int initLine = 0;
    size_t initTextChunks = 0, initTextLeft = 0; // where the unit's texts stood there
    bool started = false;  // the body token has been given
    GSCompiler::GSNode *body = nullptr;
    size_t bodyStart = 0;  // offsets of the last function body's "{" and behind its "}", its line
    size_t bodyEnd = 0;
    int bodyLine = 0;
    int bodyDepth = 0;     // the parser's stack depth when that "{" was read
    bool skipBodies = false; // function bodies are read to their "}" but not parsed
    bool skipping = false;   // the next token ends a skipped body
    // With skipBodies: the next token begins a class-level initialiser,
    // which is read to its "," or ";" without being parsed (see
    // SkipInitialiser), and the token read behind it (0: none).
    bool skipInit = false;
    int pendingToken = 0;
    // The class being read keeps its base list in the unit from firstBase.
    bool basesKept = false;
    int32_t firstBase = 0;
    long maxDepth = 10000;   // the stacks grow to at most this many entries
    int fullDepth = 0;       // body mode: the depth at the "{" in the whole unit's parse
    GSCompiler::GSNode droppedBlock{}; // the block of a function body the parse drops
    bool readerStopped = false; // body mode: the unit's body reader refused a statement
    // Body mode: the reader stopped while a statement read a statement at a
    // time waits for its end's line (a message about its condition): the
    // parse goes on to there, the reader taking nothing more.
    bool draining = false;
    // Body mode with a body reader: the statements whose blocks'
    // statements go to the reader one at a time, innermost last: a block or
    // a switch's block (the stack position of its "{"; the body's own, at
    // 2, is not listed), or an if, a loop, a label or a case label (the
    // position of its first symbol) whose arm is being read (see
    // StreamChain); and the
    // case labels of the body's switches counted ahead, by their number in
    // the body (from firstCounted).
    struct OpenStatement {
        int pos;
        int kind;      // kOpenBlock...
        int state = 0; // an if's: kThenArm, kThenDone, kElseArm
    };
    std::vector<OpenStatement> open = {};
    size_t textEnd = 0;        // the body's end in the unit's source
    uint32_t switches = 0;     // switches begun so far
    uint32_t firstCounted = 0;
    std::vector<uint32_t> caseCounts = {};
    // The on statements of the last wait counted ahead and of the waits
    // nested in it, by the place behind each one's "{" in the unit's
    // source (in the order of the text).
    std::vector<std::pair<size_t, uint32_t>> waitCounts = {};
    int number = 0; // the place of the last numeric constant's text (NumberPlace)
    // Body mode with a body reader: where the body's texts stood when the
    // reader last took a statement (see BodyStatement).
    size_t textMarkChunks = 0, textMarkLeft = 0; // a GSUnitMemory::TextMark
    bool textMarked = false;
    // A long chain of binary operators parsed again (ParseChain): its
    // first operand (given as token T_LEFT, before the text from its first
    // operator on) and the reader its operators go to one at a time.
    // Reading a class-level initialiser whose tree goes once it is read
    // (InitAside): its binary operators let their operands go at once, so a
    // long chain never stands whole (the checks parse the text again).
    bool asideInit = false;
    bool chainMode = false;
    bool initChains = false; // an initialiser's parse drops its long chains too
    bool leftGiven = false; // K_CHAIN given (T_LEFT follows)
    bool endGiven = false; // K_CHAIN_END, at the end of the chain's text
    GSCompiler::GSNode *chainFirst = nullptr;
    GSCompiler::GSUnitMemory::ChainReader *chainReader = nullptr;
    char (*numbers)[GSCompiler::kMaxLiteral] = nullptr; // the places of numeric constants' texts (NumberPlace)
    // A dropped chain goes on: the rest of it is only scanned (SkipChain,
    // where pendingToken is kSkipRest), up to an operator that binds no
    // tighter than skipBound (or the end of its operands); the token found
    // there comes after the operand the parser is given for the rest
    // (pendingToken; kEndBehind: the end of the text).
    static constexpr int kSkipRest = -2;
    static constexpr int kEndBehind = -3;
    int skipBound = 0;
    // A chain dropped at the top of an initialiser parsed again (textEnd:
    // where its text ends) runs to that end: its rest is not scanned.
    bool restToEnd = false;
};
// Where a token starts in the unit's source, and its line (kept in the
// value of the tokens that carry no text).
struct GSTokenPos {
    uint32_t offset;
    int32_t line;
};
}

%code {
#include "gscompiler/CompilerContext.h"
#include "gscompiler/Parser.h"
#include "gscompiler/Scanner.h"
#include "gscompiler/Semantics.h"
#include "vokbase/VokString.h"

#include <FlexLexer.h>

#include <algorithm>
#include <cstring>

/* The stacks start with 200 entries and double, to at most 10000 (a body
   parsed on its own stops where it would in the whole unit: see NextToken). */
#define YYINITDEPTH 200
#define YYMAXDEPTH (ps->maxDepth)

using namespace GSCompiler;

namespace {

/* In line in the parser (its one caller): a call per token costs. */
__attribute__((always_inline)) inline int NextToken(GSSTYPE *value, GSParseState *ps, int depth);
/* The scanner is also told how deep the parser's stack is. */
#define gslex(value, state) NextToken(value, state, int(yyssp - yyss))
void gserror(GSParseState *ps, const char *message);

int Line(GSParseState *ps) { return ps->lexer ? ps->lexer->lineno() : 0; }

// NewNode's work, here where the parser's actions can have it in line.
GSNode *Node(GSParseState *ps, int32_t category, int32_t kind, int32_t subKind = -1) {
    GSNode *node = ps->unit->AllocNode();
    if (!node) throw ScannerError("out of memory for the syntax tree");
    std::memset(static_cast<void *>(node), 0, sizeof *node);
    node->category = category;
    node->kind = kind;
    node->subKind = subKind;
    node->line = Line(ps);
    node->valueType = kTypeNone;
    return node;
}

GSNode *Decl(GSParseState *ps, int32_t kind, int32_t subKind = -1) { return Node(ps, kCatDeclaration, kind, subKind); }
GSNode *Stmt(GSParseState *ps, int32_t kind) { return Node(ps, kCatStatement, kind); }
GSNode *Expr(GSParseState *ps, int32_t kind, int32_t subKind = -1) { return Node(ps, kCatExpression, kind, subKind); }

GSNode *Op(GSParseState *ps, int32_t op, GSNode *a, GSNode *b = nullptr, GSNode *c = nullptr) {
    GSNode *node = Expr(ps, kExprOperator, op);
    node->child[0] = a;
    node->child[1] = b;
    node->child[2] = c;
    return node;
}

GSNode *TypeNode(GSParseState *ps, int32_t valueType, char *className = nullptr) {
    // Outside function bodies (member, return and parameter types) one node
    // per primitive type serves the whole unit: type nodes are only read,
    // and only a class type's line is ever reported.
    const bool shared = !className && !ps->bodyMode && ps->braces == 1 && ps->unit->CurrentRegion() == 0 &&
                        valueType >= 0 && valueType < GSUnitMemory::kSharedTypes;
    if (shared && ps->unit->sharedTypes[valueType]) return ps->unit->sharedTypes[valueType];
    if (shared) {
        // Kept outside the chunks of region 0: no class holds it.
        GSNode *node = ps->unit->SharedTypeNode(valueType);
        std::memset(static_cast<void *>(node), 0, sizeof *node);
        node->category = kCatDeclaration;
        node->kind = kDeclType;
        node->subKind = valueType;
        node->line = Line(ps);
        node->valueType = kTypeNone;
        ps->unit->sharedTypes[valueType] = node;
        return node;
    }
    GSNode *node = Decl(ps, kDeclType, valueType);
    node->text = className;
    return node;
}

// A name of a class's base list. The compiler's parse keeps the names in
// the unit (GSUnitMemory::KeepBaseName) instead of a type node each: a
// source of many classes naming many bases held them all until its classes
// were declared.
GSList BaseName(GSParseState *ps, GSList list, char *name, bool first) {
    GSUnitMemory &unit = *ps->unit;
    if (first)
        ps->basesKept = unit.discardBodies && !ps->bodyMode && ps->braces == 0 && unit.CurrentRegion() == 0 &&
                        unit.KeptBaseCount() < size_t(INT32_MAX / 2);
    if (!ps->basesKept) return first ? MakeList(TypeNode(ps, kTypeObject, name)) : Append(list, TypeNode(ps, kTypeObject, name));
    const int32_t number = unit.KeepBaseName(name, Line(ps));
    if (first) ps->firstBase = number;
    return list;
}

GSNode *ClassDecl(GSParseState *ps, uint32_t specifiers, char *name, GSNode *bases, GSNode *members) {
    GSNode *node = Decl(ps, kDeclClass);
    // The chunk that holds it (see GSUnitMemory::ClassChunk).
    node->index = int32_t(ps->unit->ClassChunk());
    node->flags = specifiers;
    if (ps->basesKept) {
        ps->basesKept = false;
        ps->unit->KeepBaseName(nullptr, 0);
        node->flags |= kFlagBasesKept;
        node->value.i = ps->firstBase;
    }
    node->text = name;
    node->child[0] = bases;
    node->child[1] = members;
    if (ps->unit->compactClasses && !ps->bodyMode) {
        // Listed apart (its nodes may go now: see RecordClass).
        ps->unit->RecordClass(node);
        return nullptr;
    }
    return node;
}

// Whether a class-level declarator's initialiser is kept as its place in
// the source instead of its nodes (the compiler's parse, which drops
// bodies: see Declarator).
bool InitAside(GSParseState *ps) {
    return ps->unit->discardBodies && !ps->bodyMode && ps->braces == 1 && ps->unit->CurrentRegion() == 0;
}

// Where a declarator's initialiser starts (behind its "=").
void InitStart(GSParseState *ps) {
    // Its tree goes once read (see Declarator) where its place is sure to
    // be kept: its operators need not keep their operands meanwhile.
    ps->asideInit = InitAside(ps) && ps->unit->sourceLength < GSUnitMemory::InitSpan::kConstantEnd &&
                    ps->unit->initSpans.size() < size_t(INT32_MAX / 2);
    ps->initStart = ScanOffset();
    ps->initLine = Line(ps);
    const GSUnitMemory::TextMark mark = ps->unit->MarkTexts();
    ps->initTextChunks = mark.chunks;
    ps->initTextLeft = mark.left;
}

// A declarator. At class level, in the compiler's parse, an initialiser
// keeps no nodes: they go back to the region at once, and the declarator
// keeps the number of its place in the source (initSpans) + 1 in its
// value word; the checks parse it again from there. lookahead is the token
// read behind the initialiser ("," or ";" where it parsed).
GSNode *Declarator(GSParseState *ps, char *name, GSNode *init, int lookahead) {
    GSUnitMemory &unit = *ps->unit;
    const bool aside = ps->asideInit;
    ps->asideInit = false;
    int32_t kept = 0;
    if (init && (aside || InitAside(ps)) && (lookahead == ',' || lookahead == ';' || aside) &&
        ScanOffset() > ps->initStart && ScanOffset() < GSUnitMemory::InitSpan::kConstantEnd &&
        unit.initSpans.size() < size_t(INT32_MAX / 2)) {
        GSUnitMemory::InitSpan span{uint32_t(ps->initStart), uint32_t(ScanOffset() - 1), ps->initLine, Line(ps)};
        if (init->category == kCatExpression && init->kind == kExprConstant && init->subKind != kConstString) {
            // One constant: kept as it is.
            uint32_t bits;
            std::memcpy(&bits, &init->value, sizeof bits);
            span.start = bits;
            span.end = GSUnitMemory::InitSpan::kConstantEnd + uint32_t(init->subKind);
            span.line = init->line;
        }
        unit.FreeTree(init);
        unit.GiveBackTexts({ps->initTextChunks, ps->initTextLeft}); // its constants' and names' texts too
        init = nullptr;
        unit.initSpans.push_back(span);
        kept = int32_t(unit.initSpans.size());
    }
    GSNode *node = Decl(ps, kDeclVariable);
    node->text = name;
    node->child[0] = init;
    node->value.i = kept;
    return node;
}

// A member list of no specifier but public and define keeps its names (and
// where its initialisers lie) in the unit and gives its declarator nodes
// back (the compiler's parse only: its class level holds every member of
// the unit).
GSNode *MemberList(GSParseState *ps, GSNode *list, uint32_t specifiers) {
    list->flags |= specifiers | kFlagMemberList;
    GSUnitMemory &unit = *ps->unit;
    if (!unit.discardBodies || ps->bodyMode || ps->braces != 1 || unit.CurrentRegion() != 0 ||
        (specifiers & 0xFF & ~uint32_t(kSpecPublic | kSpecDefine)) != 0 ||
        unit.KeptNameCount() >= size_t(INT32_MAX / 2))
        return list;
    for (GSNode *d = list->child[1]; d; d = d->next)
        if (d->child[0]) return list;
    list->value.i = int32_t(unit.KeptNameCount());
    list->index = 0;
    for (GSNode *d = list->child[1]; d;) {
        GSNode *next = d->next;
        unit.KeepMemberName(d->text, d->line, d->value.i - 1);
        unit.FreeNode(d);
        ++list->index;
        d = next;
    }
    list->child[1] = nullptr;
    list->flags |= kFlagNamesKept;
    return list;
}

// Appends a class's member; a list of kept names right behind one of the
// same type node and flags joins it (one node for a run of declarations).
GSList AppendMember(GSParseState *ps, GSList list, GSNode *member) {
    GSNode *tail = list.tail;
    if (tail && member && ps->unit->CurrentRegion() == 0 && (tail->flags & kFlagNamesKept) &&
        (member->flags & kFlagNamesKept) && tail->flags == member->flags && tail->child[0] == member->child[0] &&
        !member->next && int64_t(tail->value.i) + tail->index == member->value.i) {
        tail->index += member->index;
        ps->unit->FreeNode(member);
        return list;
    }
    return Append(list, member);
}

// Whether a class-level parameter's node goes to the parameter region
// (the compiler's parse, which drops bodies; see Function).
bool ParamAside(GSParseState *ps) {
    return ps->unit->discardBodies && !ps->bodyMode && ps->braces == 1 && ps->unit->CurrentRegion() == 0;
}

GSNode *Param(GSParseState *ps, GSNode *type, char *name) {
    const bool aside = ParamAside(ps);
    if (aside) ps->unit->UseRegion(ps->unit->ParamRegion());
    GSNode *node = Decl(ps, kDeclParameter);
    if (aside) ps->unit->UseRegion(0);
    node->text = name;
    node->child[0] = type;
    return node;
}

GSNode *Function(GSParseState *ps, int32_t kind, GSNode *type, char *name, GSNode *params, GSNode *body) {
    GSNode *node = Decl(ps, kind);
    if (ParamAside(ps) && kind == kDeclPrototype) {
        // A prototype keeps its parameter nodes: copied to region 0.
        GSList copies{nullptr, nullptr};
        for (GSNode *p = params; p; p = p->next) {
            GSNode *copy = Decl(ps, kDeclParameter);
            *copy = *p;
            copy->next = nullptr;
            copies = Append(copies, copy);
        }
        params = copies.head;
        ps->unit->ClearParamRegion();
    }
    if (kind == kDeclFunction && ps->unit->discardBodies) {
        // The body is checked syntactically now and parsed again when it is
        // checked (ParseBody): the body's region is freed at once, and the
        // node keeps where the body starts (offset + 1) and its line.
        ps->unit->ReleaseRegion(ps->unit->TakeBody());
        // Offsets are kept in 32 bits (the compiler reads sources of at
        // most 64 MiB).
        if (ps->bodyEnd > UINT32_MAX) throw ScannerError("out of memory for the syntax tree");
        GSUnitMemory::BodySpan span{uint32_t(ps->bodyStart), uint32_t(ps->bodyEnd), ps->bodyLine, ps->bodyDepth};
        if (ParamAside(ps)) {
            // Its parameters are kept without their nodes.
            span.firstParam = uint32_t(ps->unit->params.size());
            for (GSNode *p = params; p; p = p->next) {
                ps->unit->KeepParam(p->text, p->child[0], p->line);
                ++span.paramCount;
            }
            params = nullptr;
            ps->unit->ClearParamRegion();
        }
        ps->unit->bodySpans.push_back(span);
        node->value.i = int32_t(ps->unit->bodySpans.size());
        body = nullptr;
    } else if (kind == kDeclFunction) {
        ps->unit->TakeBody();
    }
    node->text = name;
    node->child[0] = type;
    node->child[1] = params;
    node->child[2] = body;
    return node;
}

// A block. The outermost block of a function body that the parse drops
// (see Function) is read after the body's "}", where nodes would land in
// region 0 and stay: it gets no node of its own.
GSNode *Block(GSParseState *ps, GSNode *statements) {
    GSNode *node;
    if (ps->unit->discardBodies && !ps->bodyMode && ps->braces == 1) {
        node = &ps->droppedBlock;
        *node = GSNode{};
        node->category = kCatStatement;
        node->kind = kStmtBlock;
        node->subKind = -1;
        node->line = Line(ps);
        node->valueType = kTypeNone;
    } else {
        node = Stmt(ps, kStmtBlock);
    }
    node->child[0] = statements;
    return node;
}

// Whether nothing reads a statement's texts once the reader has taken it:
// an expression, a jump, or a case label of one (a declaration's names
// stay with its locals, a label's with the code that jumps to it).
bool TextsGoWith(const GSNode *s) {
    while (s && s->category == kCatStatement && (s->kind == kStmtCase || s->kind == kStmtDefault))
        s = s->kind == kStmtCase ? s->child[1] : s->child[0];
    return !s || s->category == kCatExpression ||
           (s->category == kCatStatement &&
            (s->kind == kStmtReturn || s->kind == kStmtBreak || s->kind == kStmtContinue || s->kind == kStmtGoto));
}

// The reader refused something: the parse stops, unless a statement read
// a statement at a time waits for the line of its end (see draining).
void Stop(GSParseState *ps) {
    if (ps->unit->bodyReader->Pending())
        ps->draining = true;
    else
        ps->readerStopped = true;
}

// A statement of a body parsed again: appended to the list, or, where the
// unit has a body reader, handed to it (each of a chain on its own). Its
// texts then go back to the body's region where nothing reads them again
// and no token behind it has been read (lookahead: a token that has; its
// text lies behind the statement's), so a long body reuses the same few
// bytes for its names instead of touching fresh memory statement by
// statement.
GSList BodyStatement(GSParseState *ps, GSList list, GSNode *statement, bool lookahead) {
    GSUnitMemory::BodyReader *const reader = ps->unit->bodyReader;
    if (!reader) return Append(list, statement);
    bool textsGo = ps->textMarked && !lookahead;
    for (GSNode *s = statement; s;) {
        GSNode *const next = s->next;
        s->next = nullptr;
        textsGo = textsGo && TextsGoWith(s);
        if (!reader->Statement(s)) {
            Stop(ps);
            if (ps->readerStopped) break;
        }
        s = next;
    }
    if (textsGo) {
        ps->unit->GiveBackTexts({ps->textMarkChunks, ps->textMarkLeft});
    } else {
        const GSUnitMemory::TextMark mark = ps->unit->MarkTexts();
        ps->textMarkChunks = mark.chunks;
        ps->textMarkLeft = mark.left;
    }
    ps->textMarked = true;
    return list;
}

// Body mode with a body reader: the texts of numeric constants, in two
// places used in turn (no two stand side by side in a valid source), read
// only as the constant is made; its node keeps no text.
// A chain parsed again while the parse around it waits (its lookahead's
// text may stand in one of those places) has places of its own.
thread_local char g_numbers[2][kMaxLiteral];
char *NumberPlace(GSParseState *ps) { return (ps->numbers ? ps->numbers : g_numbers)[ps->number ^= 1]; }

[[gnu::always_inline]] inline GSNode *Constant(GSParseState *ps, int32_t constKind, char *text) {
    GSNode *node = Expr(ps, kExprConstant, constKind);
    char (*const numbers)[kMaxLiteral] = ps->numbers ? ps->numbers : g_numbers;
    node->text = text == numbers[0] || text == numbers[1] ? nullptr : text;
    return node;
}

GSNode *StringConstant(GSParseState *ps, const char *text) {
    static char decoded[kMaxLiteral + 1];
    const size_t length = DecodeLiteral(text, std::strlen(text), decoded, true);
    return Constant(ps, kConstString, CopyText(*ps->unit, decoded, length));
}

GSNode *CharConstant(GSParseState *ps, char *text) {
    static char decoded[kMaxLiteral + 1];
    DecodeLiteral(text, std::strlen(text), decoded, true);
    GSNode *node = Constant(ps, kConstInt, text);
    node->value.i = static_cast<signed char>(decoded[0]);
    return node;
}

GSNode *IncludeDecl(GSParseState *ps, const char *text) {
    static char name[kMaxLiteral + 1];
    const size_t length = DecodeLiteral(text, std::strlen(text), name, false);
    // The include keeps the name as written (the file is looked for under
    // it first); its name node holds it lower-cased, the unit's key.
    if (ps->unit->compactIncludes && !ps->bodyMode) {
        // The compiler's own parse keeps the name alone (see
        // GSUnitMemory::includes); the list gets no node.
        const char *written = CopyText(*ps->unit, name, length);
        if (!written) throw ScannerError("out of memory for the syntax tree");
        ps->unit->includes.push_back(written);
        return nullptr;
    }
    GSNode *node = Decl(ps, kDeclInclude);
    node->text = CopyText(*ps->unit, name, length);
    for (size_t i = 0; i < length; ++i) name[i] = Vok::AsciiToLower(name[i]);
    GSNode *file = Decl(ps, kDeclIncludeName);
    file->text = CopyText(*ps->unit, name, length);
    node->child[0] = file;
    return node;
}

// Whether the parse reads long chains of operators without their nodes
// (a body read with a reader, a member's initialiser parsed again, or a
// chain of either parsed again).
inline bool ReadsChains(const GSParseState *ps) {
    return ps->bodyMode && (ps->chainMode || (ps->initMode ? ps->initChains : ps->unit->bodyReader != nullptr));
}

// Marks every expression of a chain as one whose value is not used.
void MarkUnused(GSNode *chain) {
    for (GSNode *n = chain; n; n = n->next) n->flags |= kFlagValueUnused;
}

// A parenthesised expression: one element stays itself; a "," chain is
// wrapped, so it stays one operand (of an operator, or in an argument list).
GSNode *Sequence(GSParseState *ps, GSList chain) {
    if (!chain.head || !chain.head->next) {
        // A chain of operators in parentheses is one operand of the chain
        // around it (see DropChain).
        if (chain.head && ReadsChains(ps)) chain.head->flags |= kFlagParenthesised;
        return chain.head;
    }
    GSNode *node = Expr(ps, kExprSequence);
    node->child[0] = chain.head;
    node->line = chain.head->line;
    return node;
}

GSNode *Last(GSNode *chain) {
    while (chain && chain->next) chain = chain->next;
    return chain;
}

enum { kOpenBlock, kOpenSwitch, kOpenIf, kOpenWhile, kOpenFor, kOpenLabel, kOpenCase, kOpenDefault, kOpenWait, kOpenOn };
enum { kThenArm, kThenDone, kElseArm };

// The "{" of the innermost block whose statements go to the body reader
// one at a time (2: the body's own; -1: none, no reader, or the innermost
// statement so read is an if, a loop or a label, whose arm is no statement
// of a block).
int ReadBlock(GSParseState *ps) {
    if (!ps->bodyMode || !ps->unit->bodyReader) return -1;
    if (ps->open.empty()) return 2;
    const GSParseState::OpenStatement &open = ps->open.back();
    return open.kind == kOpenBlock || open.kind == kOpenSwitch ? open.pos : -1;
}

// A compound statement whose block's statements go to the reader one at a
// time (see StreamChain, defined behind the grammar: it reads the
// parser's stack): a block's "{" is read (gives whether its statements go
// so), a switch's value is read (whether the statements that enclose it
// are begun and its own may be), an if, a loop, a label or a block so
// read ends (the node of its statement; the else arm of an if read whole).
template <typename State> int BlockOpen(GSParseState *ps, const State *yyss, GSSTYPE *yyvs, int brace);
template <typename State> bool StreamChain(GSParseState *ps, const State *yyss, GSSTYPE *yyvs, int at, int levels);
GSNode *StreamedEnd(GSParseState *ps, int32_t kind, GSNode *elseWhole);

// Whether the statement whose first symbol stands at pos is of that kind
// and read so.
bool Streamed(GSParseState *ps, int pos, int kind) {
    return !ps->open.empty() && ps->open.back().pos == pos && ps->open.back().kind == kind;
}

// Within the parser's actions: whether the symbol at stack position at
// begins a statement of the block read a statement at a time whose "{"
// stands at brace (behind the "{", or behind its statement list).
#define STATEMENT_AT(brace, at)                                                                   \
    ((brace) >= 0 && ((at) == (brace) + 1 ||                                                      \
                      ((at) == (brace) + 2 &&                                                     \
                       (YY_ACCESSING_SYMBOL(yyss[(brace) + 1]) == YYSYMBOL_statement_list ||       \
                        YY_ACCESSING_SYMBOL(yyss[(brace) + 1]) == YYSYMBOL_body_statements))))

// A binary operator: its node. In a body read with a reader: where its
// left operand (2 below the top) begins such a statement, or the value of
// its return, the condition of its if (checked and made first, at the
// level of a return's value) or the value of its assignment to a variable,
// it goes to the reader at once (a long chain of operators is checked and
// made an operator at a time); anywhere else a long chain keeps no nodes
// (DropChain): the checks parse it again from its place in the source. In
// such a parse (ParseChain) each operator of the chain itself goes to the
// chain's reader as it is read.
#define BINARY(op)                                                                                  \
    do {                                                                                            \
        GSNode *const left_ = yyvsp[-2].node, *const right_ = yyvsp[0].node;                        \
        yyval.node = Op(ps, op, left_, right_);                                                     \
        if (ps->asideInit) {                                                                        \
            /* Once long, an operator's operands go at once. */                                     \
            if (LongChain(left_)) {                                                                 \
                ps->unit->FreeTree(left_);                                                          \
                ps->unit->FreeTree(right_);                                                         \
                yyval.node->child[0] = yyval.node->child[1] = nullptr;                              \
            }                                                                                       \
            break;                                                                                  \
        }                                                                                           \
        if (!ReadsChains(ps)) break;                                                                \
        right_->flags &= ~kFlagChainOpen;                                                           \
        if (ps->chainMode && (left_ == ps->chainFirst || (left_->flags & kFlagChecked))) {          \
            /* (The first operand's node goes back to the region: the next */                       \
            /* node may take it.) */                                                                \
            ps->chainFirst = nullptr;                                                               \
            if (!ps->chainReader->Operator(yyval.node)) {                                           \
                ps->readerStopped = true;                                                           \
                YYABORT;                                                                            \
            }                                                                                       \
            break;                                                                                  \
        }                                                                                           \
        if (!(left_->flags & kFlagChainOpen) && (!IsBinaryOperator(left_) || (left_->flags & kFlagParenthesised))) {                         \
            /* The first operator of a chain: where it stands. */                                   \
            yyval.node->value.i = int32_t(yyvsp[-1].pos.offset);                                    \
            yyval.node->index = yyvsp[-1].pos.line;                                                 \
            yyval.node->flags |= kFlagPosKept;                                                      \
        }                                                                                           \
        if (!LongChain(left_)) break;                                                               \
        int form_ = -1;                                                                             \
        GSNode *target_ = nullptr;                                                                  \
        const int brace_ = ps->chainMode ? -1 : ReadBlock(ps);                                      \
        const int at_ = int(yyssp - yyss) - 2;                                                      \
        if (brace_ < 0) {                                                                           \
        } else if (STATEMENT_AT(brace_, at_)) {                                                     \
            form_ = 0;                                                                              \
        } else if (at_ >= 2 && YY_ACCESSING_SYMBOL(yyss[at_ - 1]) == YYSYMBOL_K_RETURN &&           \
                   STATEMENT_AT(brace_, at_ - 1)) {                                                 \
            form_ = 2;                                                                              \
        } else if (at_ >= 3 && YY_ACCESSING_SYMBOL(yyss[at_ - 1]) == YYTRANSLATE(int{'('}) &&       \
                   YY_ACCESSING_SYMBOL(yyss[at_ - 2]) == YYSYMBOL_K_IF && STATEMENT_AT(brace_, at_ - 2)) { \
            form_ = 2;                                                                              \
        } else if (at_ >= 3 && YY_ACCESSING_SYMBOL(yyss[at_ - 1]) == YYTRANSLATE(int{'='}) &&       \
                   YY_ACCESSING_SYMBOL(yyss[at_ - 2]) == YYSYMBOL_unary_expression &&               \
                   STATEMENT_AT(brace_, at_ - 2) && yyvsp[-4].node &&                               \
                   yyvsp[-4].node->category == kCatExpression && yyvsp[-4].node->kind == kExprVariable) { \
            form_ = 1;                                                                              \
            target_ = yyvsp[-4].node;                                                               \
        }                                                                                           \
        if (form_ >= 0 && !(left_->flags & kFlagChainOpen)) {                                       \
            if (!ps->unit->bodyReader->Operator(yyval.node, target_, form_)) {                      \
                Stop(ps);                                                                           \
                if (ps->readerStopped) YYABORT;                                                     \
            }                                                                                       \
            break;                                                                                  \
        }                                                                                           \
        yyval.node = DropChain(ps, yyval.node, yychar != GSEMPTY ? yychar : -1,                     \
                               at_ >= 1 ? SymbolPrecedence(YY_ACCESSING_SYMBOL(yyss[at_ - 1])) : 0, at_,    \
                               ps->initMode && ps->textEnd != 0 && at_ >= 1 &&                               \
                                   YY_ACCESSING_SYMBOL(yyss[at_ - 1]) == YYSYMBOL_K_INIT);                   \
    } while (0)

// Whether a binary operator's left operand is a chain worth reading an
// operator at a time: one already read so (an operator the reader has
// checked, or a chain whose nodes are dropped), or one of 16 binary
// operators down its left operands (a short chain is checked whole with
// its statement, which costs less). An operator in parentheses is one
// operand of the chain around it: the count stops there (operators nested
// in parentheses, "((1 + 1) + 1) + 1", are no chain).
constexpr int kOperatorsReadWhole = 16;
bool LongChain(const GSNode *left) {
    if (left->flags & (kFlagChecked | kFlagChainOpen)) return true;
    int length = 0;
    for (const GSNode *n = left; length < kOperatorsReadWhole && n && n->category == kCatExpression &&
                                 n->kind == kExprOperator && n->subKind >= kOpMul && n->subKind <= kOpOr &&
                                 !(n->flags & kFlagParenthesised);
         n = n->child[0])
        ++length;
    return length == kOperatorsReadWhole;
}

// The precedence of a binary operator's token (1: "or", the loosest, to
// 10: "*", "/", "%"); 0 for any other token.
int TokenPrecedence(int token) {
    switch (token) {
    case K_OR: return 1;
    case K_AND: return 2;
    case '|': return 3;
    case '^': return 4;
    case '&': return 5;
    case T_EQ: case T_NE: return 6;
    case '<': case '>': case T_LE: case T_GE: return 7;
    case T_SHL: case T_SHR: return 8;
    case '+': case '-': return 9;
    case '*': case '/': case '%': return 10;
    default: return 0;
    }
}

// The same for a symbol of the parser's stack (below).
int SymbolPrecedence(int symbol);

// Where the chain goes on behind the operator read (it binds tighter than
// the operator below the chain), the rest is scanned, not parsed.
void SkipRest(GSParseState *ps, int lookahead, int bound) {
    const int precedence = TokenPrecedence(lookahead);
    if (precedence > bound && ps->unit->source) {
        ps->pendingToken = GSParseState::kSkipRest;
        ps->skipBound = bound;
    }
}

// A long chain of binary operators that no reader takes as it is read (an
// argument, a loop's condition, an index, a value assigned to a member or
// an element, a local's initialiser, an operand...) keeps no nodes: from
// its 16th operator on the operators and their operands go back to the
// region as they are read, and the chain becomes one node (kExprChain)
// that keeps its first operand and where the rest of it lies in the
// source: from its first operator (value.i, its line in subKind) to the
// token behind it (index). The checks parse that text again (ParseChain)
// where they reach the node, each operator checked and made as it is
// read. The chain stays open (kFlagChainOpen) while operators join it.
//
// Once dropped, the rest of the chain is only scanned: the parser is given
// one operand for it (SkipChain). bound: the precedence of the operator
// the chain is the right operand of (0: none); lookahead: the token read
// behind the operator just reduced.
// position: the chain's on the stack (its parse again starts lower: its
// stacks stop growing that much earlier, so it overflows where this parse
// would have; the limit is kept in the node's value type until the checks).
GSNode *DropChain(GSParseState *ps, GSNode *op, int lookahead, int bound, int position, bool whole) {
    GSNode *const left = op->child[0], *const right = op->child[1];
    const size_t at = ScanOffset();
    // The end of the text read (where the token behind the chain is none).
    const size_t length = lookahead == 0 || lookahead == K_CHAIN_END ? 0 : size_t(ps->lexer->YYLeng());
    if (lookahead < 0 || at < length || at > UINT32_MAX) {
        // (Never behind a scanned rest: the parser reads the token behind it.)
        if (right->category == kCatExpression && right->kind == kExprNull && (right->flags & kFlagSkipped))
            throw ScannerError("a chain of operators was read without its end");
        left->flags &= ~kFlagChainOpen;
        return op;
    }
    const uint32_t end = uint32_t(at - length);
    GSUnitMemory &unit = *ps->unit;
    if (left->flags & kFlagChainOpen) {
        unit.FreeTree(right);
        unit.FreeNode(op);
        left->index = int32_t(end);
        left->line = Line(ps);
        SkipRest(ps, lookahead, bound);
        return left;
    }
    GSNode *first = left;
    while (IsBinaryOperator(first->child[0]) && !(first->child[0]->flags & (kFlagChecked | kFlagParenthesised)))
        first = first->child[0];
    if (!(first->flags & kFlagPosKept) || uint32_t(first->value.i) > end) return op;
    const uint32_t tail = uint32_t(first->value.i);
    const int32_t tailLine = first->index;
    GSNode *const operand = first->child[0];
    first->child[0] = nullptr;
    unit.FreeTree(left);
    unit.FreeTree(right);
    op->kind = kExprChain;
    ++unit.chainsDropped;
    op->subKind = tailLine;
    op->value.i = int32_t(tail);
    op->index = int32_t(end);
    op->child[0] = operand;
    op->child[1] = nullptr;
    op->flags = kFlagChainOpen;
    op->valueType = int32_t(std::max<long>(ps->maxDepth - std::max(position - 2, 0), 1));
    SkipRest(ps, lookahead, bound);
    // The whole of an initialiser (the grammar lets nothing follow it
    // there): its rest runs to the text's end.
    if (whole && ps->pendingToken == GSParseState::kSkipRest && ps->textEnd >= at) ps->restToEnd = true;
    return op;
}

// A binary expression used as a whole (no operator joins it any more).
GSNode *Closed(GSNode *n) {
    n->flags &= ~kFlagChainOpen;
    return n;
}

// One operand in parentheses: what Sequence makes of the list of it alone.
GSNode *Parenthesised(GSParseState *ps, GSNode *operand) {
    Closed(operand);
    if (operand->next) return Sequence(ps, MakeList(operand));
    if (ReadsChains(ps)) operand->flags |= kFlagParenthesised;
    return operand;
}

// A statement read so has ended: an if whose then arm it was waits for
// its else.
void ArmRead(GSParseState *ps) {
    if (!ps->open.empty() && ps->open.back().kind == kOpenIf && ps->open.back().state == kThenArm)
        ps->open.back().state = kThenDone;
}

int CountedCases(GSParseState *ps, uint32_t ordinal, int64_t &cases) {
    if (ordinal < ps->firstCounted || ordinal - ps->firstCounted >= ps->caseCounts.size()) return 0;
    cases = ps->caseCounts[ordinal - ps->firstCounted];
    return 1;
}

// The count of the on statements of the wait whose block was just opened
// (the scanner stands behind its "{"): counted ahead on the source, for
// that wait and those nested in it at once, so that a nested wait's is
// found by its place and no text is counted again at each level. False
// when its block does not close.
bool CountedHandlers(GSParseState *ps, uint32_t &handlers) {
    const size_t from = ScanOffset();
    auto &known = ps->waitCounts;
    const auto at = std::lower_bound(known.begin(), known.end(), from,
                                     [](const std::pair<size_t, uint32_t> &e, size_t offset) { return e.first < offset; });
    if (at != known.end() && at->first == from) {
        handlers = at->second;
        return true;
    }
    known.clear();
    if (!ps->unit->source || from == 0 || from > ps->textEnd || ps->textEnd > ps->unit->sourceLength) return false;
    thread_local std::vector<uint32_t> counts;
    thread_local std::vector<size_t> opens;
    if (!CountSwitchCases(ps->unit->source + from, ps->textEnd - from, true, counts, K_WAIT, K_ON, &opens) ||
        counts.empty() || opens.size() != counts.size())
        return false;
    for (size_t i = 0; i < counts.size(); ++i)
        // (a wait whose "{" did not follow it holds no place)
        if (i == 0 || opens[i] != 0) known.emplace_back(from + opens[i], counts[i]);
    handlers = counts[0];
    return true;
}

// A switch's value is read: where the switch is a statement of a block
// read one statement at a time (direct), its statements are read so too,
// unless the reader takes it whole. The reader needs the count of its case
// labels first (the table of the code stands before them): counted ahead
// on the source for the switch and those nested in it. Gives whether it is
// read a statement at a time.
template <typename State>
int SwitchHead(GSParseState *ps, const State *yyss, GSSTYPE *yyvs, GSNode *value, int at, int lookahead, int brace) {
    const uint32_t ordinal = ps->switches++;
    if (!ps->bodyMode || !ps->unit->bodyReader) return 0;
    if (lookahead != 0 && lookahead != '{') return 0;
    if (!StreamChain(ps, yyss, yyvs, at, -1)) return 0;
    int64_t cases = 0;
    if (!CountedCases(ps, ordinal, cases)) {
        const size_t from = ScanOffset();
        ps->caseCounts.clear();
        ps->firstCounted = ordinal;
        if (!ps->unit->source || from == 0 || from > ps->textEnd || ps->textEnd > ps->unit->sourceLength ||
            !CountSwitchCases(ps->unit->source + from, ps->textEnd - from, lookahead == '{', ps->caseCounts) ||
            !CountedCases(ps, ordinal, cases)) {
            ps->caseCounts.clear();
            return 0;
        }
    }
    // The statements around it begin (unless the switch would pass the
    // nesting limit: then it is read whole with them).
    if (!StreamChain(ps, yyss, yyvs, at, 2)) return 0;
    const int taken = ps->unit->bodyReader->BeginSwitch(value, uint32_t(cases));
    if (taken < 0) Stop(ps);
    if (taken <= 0) return 0;
    ps->open.push_back({brace, kOpenSwitch});
    return 1;
}

GSNode *SwitchEnd(GSParseState *ps, int read, GSNode *value, GSNode *block) {
    GSNode *node = Stmt(ps, kStmtSwitch);
    node->child[1] = block;
    if (!read) {
        node->child[0] = value;
        return node;
    }
    // Its value went at its head, its statements one by one.
    ps->open.pop_back();
    ArmRead(ps);
    if (!ps->unit->bodyReader->EndSwitch(node)) Stop(ps);
    ps->unit->FreeTree(node);
    if (ps->draining && !ps->unit->bodyReader->Pending()) ps->readerStopped = true; // no line waits any more
    return nullptr;
}

// A statement list whose "{" stands at that position: its statements go
// to the reader (each of a chain on its own) instead of the list.
GSList BlockStatement(GSParseState *ps, GSList list, GSNode *statement, int brace, bool lookahead) {
    if (brace != ReadBlock(ps) || brace == 2) return Append(list, statement);
    return BodyStatement(ps, list, statement, lookahead);
}


} // namespace
}

%union {
    char *text;
    GSCompiler::GSNode *node;
    GSCompiler::GSList list;
    int32_t ival;
    GSTokenPos pos;
}

%token K_BREAK 258 K_CASE 259 K_CONTINUE 260 K_DEFAULT 261 K_ELSE 262 K_FOR 263 K_GOTO 264
%token K_IF 265 K_NULL 266 K_RETURN 267 K_SWITCH 268 K_WHILE 269 K_AND 270 K_OR 271
%token K_TRUE 272 K_FALSE 273 K_VOID 274 K_BOOL 275 K_INT 276 K_FLOAT 277 K_STRING 278
%token K_OBJECT 279 K_CLASS 280 K_INCLUDE 281 K_DEFINE 282 K_STATIC 283 K_PUBLIC 284
%token K_NATIVE 285 K_FINAL 286 K_THREAD 287 K_GAME 288 K_SIZE 289 K_ISCLASS 290 K_COPY 291
%token K_ME 292 K_NEW 293 K_CAST 294 K_WAIT 295 K_ON 296
%token <text> T_IDENTIFIER 297 T_HEX 298 T_DECIMAL 299 T_CHAR 300 T_FLOAT 301 T_STRING 302
%token T_BRACKETS 303 T_SHR 304 T_SHL 305 T_INC 306 T_DEC 307 T_LE 308 T_GE 309 T_EQ 310 T_NE 311
%token T_OTHER 312
%token K_BODY 313
%token K_INIT 314
%token K_CHAIN 315
%token <node> T_LEFT 316
%token K_CHAIN_END 317

%type <list> include_list class_decl_list class_list decl_list declarator_list param_list
%type <list> statement_list body_statements expression argument_list
%type <node> include_decl class_decl declaration function_decl function_proto var_decl_list declarator
%type <node> type param compound_statement body_block statement labeled_statement expression_statement
%type <node> selection_statement iteration_statement jump_statement constant_expression
%type <node> assignment_expression binary_expression cast_expression cast_form
%type <node> unary_expression prefix_expression postfix_expression new_expression constant
%type <ival> specifiers primitive_type block_open

/* Binary operators, loosest first; all group to the left. */
%left K_OR
%left K_AND
%left '|'
%left '^'
%left '&'
%left T_EQ T_NE
%left '<' '>' T_LE T_GE
%left T_SHL T_SHR
%left '+' '-'
%left '*' '/' '%'

%start program

%%

program
    : include_list class_decl_list  { ps->unit->topLevel = Append($1, $2.head); }
    | class_decl_list               { ps->unit->topLevel = $1; }
    | K_BODY body_block             { ps->body = $2; YYACCEPT; }
    /* The initialiser's text holds it alone: the parse ends at the end of
       the text (one read without being parsed may hold more). */
    | K_INIT constant_expression    { ps->body = $2; }
    | K_CHAIN binary_expression K_CHAIN_END { ps->body = $2; YYACCEPT; }
    ;

/* A function body parsed again: its statements go one at a time to the
   unit's body reader, where one is set. */
body_block
    : '{' '}'                       { $$ = Block(ps, nullptr); }
    | '{' body_statements '}'       { $$ = Block(ps, $2.head); }
    ;

body_statements
    : statement
            {
                $$ = BodyStatement(ps, GSList{nullptr, nullptr}, $1, yychar != GSEMPTY);
                if (ps->readerStopped) YYABORT;
            }
    | body_statements statement
            {
                $$ = BodyStatement(ps, $1, $2, yychar != GSEMPTY);
                if (ps->readerStopped) YYABORT;
            }
    ;

include_list
    : include_decl                  { $$ = MakeList($1); }
    | include_list include_decl     { $$ = Append($1, $2); }
    ;

include_decl
    : K_INCLUDE T_STRING            { $$ = IncludeDecl(ps, $2); }
    ;

class_decl_list
    : class_decl                    { $$ = MakeList($1); }
    | class_decl_list class_decl    { $$ = Append($1, $2); }
    ;

class_decl
    : specifiers K_CLASS T_IDENTIFIER K_ISCLASS class_list '{' decl_list '}' ';'
                                    { $$ = ClassDecl(ps, uint32_t($1), $3, $5.head, $7.head); }
    | specifiers K_CLASS T_IDENTIFIER K_ISCLASS class_list '{' '}' ';'
                                    { $$ = ClassDecl(ps, uint32_t($1), $3, $5.head, nullptr); }
    | specifiers K_CLASS T_IDENTIFIER '{' decl_list '}' ';'
                                    { $$ = ClassDecl(ps, uint32_t($1), $3, nullptr, $5.head); }
    | specifiers K_CLASS T_IDENTIFIER '{' '}' ';'
                                    { $$ = ClassDecl(ps, uint32_t($1), $3, nullptr, nullptr); }
    | K_CLASS T_IDENTIFIER K_ISCLASS class_list '{' decl_list '}' ';'
                                    { $$ = ClassDecl(ps, 0, $2, $4.head, $6.head); }
    | K_CLASS T_IDENTIFIER K_ISCLASS class_list '{' '}' ';'
                                    { $$ = ClassDecl(ps, 0, $2, $4.head, nullptr); }
    | K_CLASS T_IDENTIFIER '{' decl_list '}' ';'
                                    { $$ = ClassDecl(ps, 0, $2, nullptr, $4.head); }
    | K_CLASS T_IDENTIFIER '{' '}' ';'
                                    { $$ = ClassDecl(ps, 0, $2, nullptr, nullptr); }
    ;

class_list
    : T_IDENTIFIER                  { $$ = BaseName(ps, GSList{nullptr, nullptr}, $1, true); }
    | class_list ',' T_IDENTIFIER   { $$ = BaseName(ps, $1, $3, false); }
    ;

decl_list
    : declaration                   { $$ = MakeList($1); }
    | decl_list declaration         { $$ = AppendMember(ps, $1, $2); }
    ;

declaration
    : specifiers function_decl      { $$ = $2; $$->flags |= uint32_t($1); }
    | specifiers function_proto     { $$ = $2; $$->flags |= uint32_t($1); }
    /* A member list's own rules (one reduction less for every list). */
    | specifiers type declarator_list ';'
            { $$ = Decl(ps, kDeclVarList); $$->child[0] = $2; $$->child[1] = $3.head; $$ = MemberList(ps, $$, uint32_t($1)); }
    | function_decl                 { $$ = $1; }
    | function_proto                { $$ = $1; }
    | type declarator_list ';'
            { $$ = Decl(ps, kDeclVarList); $$->child[0] = $1; $$->child[1] = $2.head; $$ = MemberList(ps, $$, 0); }
    ;

/* Each specifier is read by the list's own rules (one reduction less for
   every specifier). */
specifiers
    : K_PUBLIC              { $$ = kSpecPublic; }
    | K_NATIVE              { $$ = kSpecNative; }
    | K_FINAL               { $$ = kSpecFinal; }
    | K_THREAD              { $$ = kSpecThread; }
    | K_STATIC              { $$ = kSpecStatic; }
    | K_GAME                { $$ = kSpecGame; }
    | K_DEFINE              { $$ = kSpecDefine; }
    | specifiers K_PUBLIC   { $$ = $1 | kSpecPublic; }
    | specifiers K_NATIVE   { $$ = $1 | kSpecNative; }
    | specifiers K_FINAL    { $$ = $1 | kSpecFinal; }
    | specifiers K_THREAD   { $$ = $1 | kSpecThread; }
    | specifiers K_STATIC   { $$ = $1 | kSpecStatic; }
    | specifiers K_GAME     { $$ = $1 | kSpecGame; }
    | specifiers K_DEFINE   { $$ = $1 | kSpecDefine; }
    ;

function_proto
    : type T_IDENTIFIER '(' ')' ';'             { $$ = Function(ps, kDeclPrototype, $1, $2, nullptr, nullptr); }
    | type T_IDENTIFIER '(' K_VOID ')' ';'      { $$ = Function(ps, kDeclPrototype, $1, $2, nullptr, nullptr); }
    | type T_IDENTIFIER '(' param_list ')' ';'  { $$ = Function(ps, kDeclPrototype, $1, $2, $4.head, nullptr); }
    ;

function_decl
    : type T_IDENTIFIER '(' ')' compound_statement
                                    { $$ = Function(ps, kDeclFunction, $1, $2, nullptr, $5); }
    | type T_IDENTIFIER '(' K_VOID ')' compound_statement
                                    { $$ = Function(ps, kDeclFunction, $1, $2, nullptr, $6); }
    | type T_IDENTIFIER '(' param_list ')' compound_statement
                                    { $$ = Function(ps, kDeclFunction, $1, $2, $4.head, $6); }
    ;

var_decl_list
    : type declarator_list ';'      { $$ = Decl(ps, kDeclVarList); $$->child[0] = $1; $$->child[1] = $2.head; }
    ;

declarator_list
    : declarator                        { $$ = MakeList($1); }
    | declarator_list ',' declarator    { $$ = Append($1, $3); }
    ;

declarator
    : T_IDENTIFIER                          { $$ = Decl(ps, kDeclVariable); $$->text = $1; }
    | T_IDENTIFIER '=' { InitStart(ps); } constant_expression
                                            { $$ = Declarator(ps, $1, $4, yychar); }
    ;

/* A type's keyword is read by its own rules (one reduction less for every
   declaration); primitive_type serves casts and new. */
type
    : K_VOID                        { $$ = TypeNode(ps, kTypeVoid); }
    | K_BOOL                        { $$ = TypeNode(ps, kTypeBool); }
    | K_INT                         { $$ = TypeNode(ps, kTypeInt); }
    | K_FLOAT                       { $$ = TypeNode(ps, kTypeFloat); }
    | K_STRING                      { $$ = TypeNode(ps, kTypeString); }
    | K_OBJECT                      { $$ = TypeNode(ps, kTypeObject); }
    | K_VOID T_BRACKETS             { $$ = TypeNode(ps, kTypeVoid + kArrayOffset); }
    | K_BOOL T_BRACKETS             { $$ = TypeNode(ps, kTypeBool + kArrayOffset); }
    | K_INT T_BRACKETS              { $$ = TypeNode(ps, kTypeInt + kArrayOffset); }
    | K_FLOAT T_BRACKETS            { $$ = TypeNode(ps, kTypeFloat + kArrayOffset); }
    | K_STRING T_BRACKETS           { $$ = TypeNode(ps, kTypeString + kArrayOffset); }
    | K_OBJECT T_BRACKETS           { $$ = TypeNode(ps, kTypeObject + kArrayOffset); }
    | T_IDENTIFIER                  { $$ = TypeNode(ps, kTypeObject, $1); }
    | T_IDENTIFIER T_BRACKETS       { $$ = TypeNode(ps, kTypeObjectArray, $1); }
    ;

primitive_type
    : K_VOID    { $$ = kTypeVoid; }
    | K_BOOL    { $$ = kTypeBool; }
    | K_INT     { $$ = kTypeInt; }
    | K_FLOAT   { $$ = kTypeFloat; }
    | K_STRING  { $$ = kTypeString; }
    | K_OBJECT  { $$ = kTypeObject; }
    ;

param_list
    : param                         { $$ = MakeList($1); }
    | param_list ',' param          { $$ = Append($1, $3); }
    ;

param
    : type T_IDENTIFIER             { $$ = Param(ps, $1, $2); }
    ;

compound_statement
    : block_open '}'
            { $$ = $1 ? StreamedEnd(ps, kStmtBlock, nullptr) : Block(ps, nullptr); if (ps->readerStopped) YYABORT; }
    | block_open statement_list '}'
            { $$ = $1 ? StreamedEnd(ps, kStmtBlock, nullptr) : Block(ps, $2.head); if (ps->readerStopped) YYABORT; }
    ;

/* A block's "{": where the block is a statement read a statement at a
   time, or the arm of one, its statements are read so too. */
block_open
    : '{'   { $$ = BlockOpen(ps, yyss, yyvs, int(yyssp - yyss)); if (ps->readerStopped) YYABORT; }
    ;

/* The "{" stands just below the list. */
statement_list
    : statement
            {
                $$ = BlockStatement(ps, GSList{nullptr, nullptr}, $1, int(yyssp - yyss) - 1, yychar != GSEMPTY);
                if (ps->readerStopped) YYABORT;
            }
    | statement_list statement
            {
                $$ = BlockStatement(ps, $1, $2, int(yyssp - yyss) - 2, yychar != GSEMPTY);
                if (ps->readerStopped) YYABORT;
            }
    ;

statement
    : var_decl_list                 { $$ = $1; }
    | labeled_statement             { $$ = $1; }
    | compound_statement            { $$ = $1; }
    | expression_statement          { $$ = $1; }
    | selection_statement           { $$ = $1; }
    | iteration_statement           { $$ = $1; }
    | jump_statement                { $$ = $1; }
    ;

labeled_statement
    : T_IDENTIFIER ':' statement
            {
                if (Streamed(ps, int(yyssp - yyss) - 2, kOpenLabel)) {
                    $$ = StreamedEnd(ps, kStmtLabel, nullptr);
                    if (ps->readerStopped) YYABORT;
                } else {
                    $$ = Stmt(ps, kStmtLabel); $$->text = $1; $$->child[0] = $3;
                }
            }
    | K_CASE constant_expression ':' statement
            {
                if (Streamed(ps, int(yyssp - yyss) - 3, kOpenCase)) {
                    $$ = StreamedEnd(ps, kStmtCase, nullptr);
                    if (ps->readerStopped) YYABORT;
                } else {
                    $$ = Stmt(ps, kStmtCase); $$->child[0] = $2; $$->child[1] = $4;
                }
            }
    | K_DEFAULT ':' statement
            {
                if (Streamed(ps, int(yyssp - yyss) - 2, kOpenDefault)) {
                    $$ = StreamedEnd(ps, kStmtDefault, nullptr);
                    if (ps->readerStopped) YYABORT;
                } else {
                    $$ = Stmt(ps, kStmtDefault); $$->child[0] = $3;
                }
            }
    | K_ON constant ',' constant ':' statement
            {
                if (Streamed(ps, int(yyssp - yyss) - 5, kOpenOn)) {
                    $$ = StreamedEnd(ps, kStmtOn, $6);
                    if (ps->readerStopped) YYABORT;
                } else {
                    $$ = Stmt(ps, kStmtOn); $$->child[0] = $2; $$->child[1] = $4; $$->child[3] = $6;
                }
            }
    | K_ON constant ',' constant ',' unary_expression ':' statement
            {
                if (Streamed(ps, int(yyssp - yyss) - 7, kOpenOn)) {
                    $$ = StreamedEnd(ps, kStmtOn, $8);
                    if (ps->readerStopped) YYABORT;
                } else {
                    $$ = Stmt(ps, kStmtOn); $$->child[0] = $2; $$->child[1] = $4; $$->child[2] = $6; $$->child[3] = $8;
                }
            }
    ;

expression_statement
    : ';'                           { $$ = nullptr; }
    | expression ';'                { $$ = $1.head; MarkUnused($$); }
    ;

selection_statement
    : K_IF '(' expression ')' statement
            {
                if (Streamed(ps, int(yyssp - yyss) - 4, kOpenIf)) {
                    $$ = StreamedEnd(ps, kStmtIf, nullptr);
                    if (ps->readerStopped) YYABORT;
                } else {
                    $$ = Stmt(ps, kStmtIf); $$->child[0] = $3.head; $$->child[1] = $5;
                }
            }
    | K_IF '(' expression ')' statement K_ELSE statement
            {
                if (Streamed(ps, int(yyssp - yyss) - 6, kOpenIf)) {
                    /* Its else arm was read a statement at a time, or is here whole. */
                    $$ = StreamedEnd(ps, kStmtIf, ps->open.back().state == kElseArm ? nullptr : $7);
                    if (ps->readerStopped) YYABORT;
                } else {
                    $$ = Stmt(ps, kStmtIf); $$->child[0] = $3.head; $$->child[1] = $5; $$->child[2] = $7;
                }
            }
    | K_SWITCH '(' expression ')'
            {
                /* Whether the switch (3 below the top) is a statement read
                   a statement at a time (see StreamChain). Its block's "{"
                   will stand 2 above the top. */
                $<ival>$ = SwitchHead(ps, yyss, yyvs, $3.head, int(yyssp - yyss) - 3, yychar == GSEMPTY ? 0 : yychar,
                                      int(yyssp - yyss) + 2);
                if (ps->readerStopped) YYABORT;
            }
      compound_statement
            { $$ = SwitchEnd(ps, $<ival>5, $3.head, $6); if (ps->readerStopped) YYABORT; }
    | K_WAIT '(' ')' compound_statement
            {
                if (Streamed(ps, int(yyssp - yyss) - 3, kOpenWait)) {
                    $$ = StreamedEnd(ps, kStmtWait, nullptr);
                    if (ps->readerStopped) YYABORT;
                } else {
                    $$ = Stmt(ps, kStmtWait); $$->child[0] = $4;
                }
            }
    ;

iteration_statement
    : K_WHILE '(' expression ')' statement
            {
                if (Streamed(ps, int(yyssp - yyss) - 4, kOpenWhile)) {
                    $$ = StreamedEnd(ps, kStmtWhile, nullptr);
                    if (ps->readerStopped) YYABORT;
                } else {
                    $$ = Stmt(ps, kStmtWhile); $$->child[0] = $3.head; $$->child[1] = $5;
                }
            }
    | K_FOR '(' expression_statement expression_statement ')' statement
            {
                if (Streamed(ps, int(yyssp - yyss) - 5, kOpenFor)) {
                    $$ = StreamedEnd(ps, kStmtFor, nullptr);
                    if (ps->readerStopped) YYABORT;
                } else {
                    $$ = Stmt(ps, kStmtFor); $$->child[0] = $3; $$->child[1] = $4; $$->child[3] = $6;
                    if (GSNode *cond = Last($4)) cond->flags &= ~kFlagValueUnused; /* the condition's value is used */
                }
            }
    | K_FOR '(' expression_statement expression_statement expression ')' statement
            {
                if (Streamed(ps, int(yyssp - yyss) - 6, kOpenFor)) {
                    $$ = StreamedEnd(ps, kStmtFor, nullptr);
                    if (ps->readerStopped) YYABORT;
                } else {
                    $$ = Stmt(ps, kStmtFor); $$->child[0] = $3; $$->child[1] = $4; $$->child[3] = $7;
                    if (GSNode *cond = Last($4)) cond->flags &= ~kFlagValueUnused;
                    MarkUnused($5.head);
                    $$->child[2] = $5.head;
                }
            }
    ;

jump_statement
    : K_GOTO T_IDENTIFIER ';'       { $$ = Stmt(ps, kStmtGoto); $$->text = $2; }
    | K_CONTINUE ';'                { $$ = Stmt(ps, kStmtContinue); }
    | K_BREAK ';'                   { $$ = Stmt(ps, kStmtBreak); }
    | K_RETURN ';'                  { $$ = Stmt(ps, kStmtReturn); }
    | K_RETURN expression ';'       { $$ = Stmt(ps, kStmtReturn); $$->child[0] = $2.head; }
    ;

constant_expression
    : binary_expression             { $$ = Closed($1); }
    ;

expression
    : assignment_expression                 { $$ = MakeList($1); }
    | expression ',' assignment_expression  { $1.tail->flags |= kFlagValueUnused; $$ = Append($1, $3); }
    ;

assignment_expression
    : binary_expression                             { $$ = Closed($1); }
    | unary_expression '=' assignment_expression    { $$ = Op(ps, kOpAssign, $1, $3); }
    ;

/* An operand is taken as the postfix, prefix or cast expression it is
   (two reductions less for every operand than through unary and cast
   expressions). */
binary_expression
    : postfix_expression                                { $$ = $1; }
    | prefix_expression                                 { $$ = $1; }
    | cast_form                                         { $$ = $1; }
    | binary_expression K_OR binary_expression          { BINARY(kOpOr); }
    | binary_expression K_AND binary_expression         { BINARY(kOpAnd); }
    | binary_expression '|' binary_expression           { BINARY(kOpBitOr); }
    | binary_expression '^' binary_expression           { BINARY(kOpBitXor); }
    | binary_expression '&' binary_expression           { BINARY(kOpBitAnd); }
    | binary_expression T_EQ binary_expression          { BINARY(kOpEq); }
    | binary_expression T_NE binary_expression          { BINARY(kOpNotEq); }
    | binary_expression '<' binary_expression           { BINARY(kOpLess); }
    | binary_expression '>' binary_expression           { BINARY(kOpGreater); }
    | binary_expression T_LE binary_expression          { BINARY(kOpLessEq); }
    | binary_expression T_GE binary_expression          { BINARY(kOpGreaterEq); }
    | binary_expression T_SHL binary_expression         { BINARY(kOpShl); }
    | binary_expression T_SHR binary_expression         { BINARY(kOpShr); }
    | binary_expression '+' binary_expression           { BINARY(kOpAdd); }
    | binary_expression '-' binary_expression           { BINARY(kOpSub); }
    | binary_expression '*' binary_expression           { BINARY(kOpMul); }
    | binary_expression '/' binary_expression           { BINARY(kOpDiv); }
    | binary_expression '%' binary_expression           { BINARY(kOpMod); }
    ;

cast_expression
    : unary_expression                                      { $$ = $1; }
    | cast_form                                             { $$ = $1; }
    ;

cast_form
    : '(' primitive_type ')' cast_expression                { $$ = Op(ps, kOpCast, TypeNode(ps, $2), $4); }
    | '(' primitive_type T_BRACKETS ')' cast_expression     { $$ = Op(ps, kOpCast, TypeNode(ps, $2 + kArrayOffset), $5); }
    | K_CAST '<' type '>' cast_expression                   { $$ = Op(ps, kOpCast, $3, $5); }
    ;

unary_expression
    : postfix_expression            { $$ = $1; }
    | prefix_expression             { $$ = $1; }
    ;

prefix_expression
    : T_INC unary_expression        { $$ = Op(ps, kOpPreInc, $2); }
    | T_DEC unary_expression        { $$ = Op(ps, kOpPreDec, $2); }
    | '+' cast_expression           { $$ = Op(ps, kOpPlus, $2); }
    | '-' cast_expression           { $$ = Op(ps, kOpNeg, $2); }
    | '~' cast_expression           { $$ = Op(ps, kOpCompl, $2); }
    | '!' cast_expression           { $$ = Op(ps, kOpNot, $2); }
    ;

/* The primary expressions are postfix expressions' own first forms (one
   reduction less for every operand). */
postfix_expression
    : T_IDENTIFIER                  { $$ = Expr(ps, kExprVariable); $$->text = $1; }
    | K_ME                          { $$ = Expr(ps, kExprMe); }
    | K_NULL                        { $$ = Expr(ps, kExprNull); }
    /* The constants, as constant reads them (one reduction less for every
       constant operand; constant serves on statements). */
    | T_HEX                         { $$ = Constant(ps, kConstInt, $1); $$->value.i = HexConstant($1); }
    | T_DECIMAL                     { $$ = Constant(ps, kConstInt, $1); $$->value.i = DecimalConstant($1); }
    | T_CHAR                        { $$ = CharConstant(ps, $1); }
    | T_FLOAT                       { $$ = Constant(ps, kConstFloat, $1); $$->value.f = FloatConstant($1); }
    | T_STRING                      { $$ = StringConstant(ps, $1); }
    | K_TRUE                        { $$ = Constant(ps, kConstBool, nullptr); $$->value.i = 1; }
    | K_FALSE                       { $$ = Constant(ps, kConstBool, nullptr); $$->value.i = 0; }
    | new_expression                { $$ = $1; }
    | '(' expression ')'            { $$ = Sequence(ps, $2); }
    | '(' binary_expression ')'     { $$ = Parenthesised(ps, $2); }
    | '(' postfix_expression ')'    { $$ = Parenthesised(ps, $2); }
    | T_LEFT                        { $$ = $1; }
    | postfix_expression '[' ',' assignment_expression ']'
            { $$ = Op(ps, kOpRange, $1, nullptr, $4); }
    | postfix_expression '[' assignment_expression ',' ']'
            { $$ = Op(ps, kOpRange, $1, $3, nullptr); }
    | postfix_expression '[' assignment_expression ',' assignment_expression ']'
            { $$ = Op(ps, kOpRange, $1, $3, $5); }
    | postfix_expression '[' assignment_expression ']'
            { $$ = Op(ps, kOpIndex, $1, $3); }
    | postfix_expression '(' ')'
            { $$ = Expr(ps, kExprCall); $$->child[0] = $1; }
    | postfix_expression '(' argument_list ')'
            { $$ = Expr(ps, kExprCall); $$->child[0] = $1; $$->child[1] = $3.head; }
    | postfix_expression '.' T_IDENTIFIER
            { GSNode *member = Expr(ps, kExprVariable); member->text = $3; $$ = Op(ps, kOpDot, $1, member); }
    | postfix_expression T_INC      { $$ = Op(ps, kOpPostInc, $1); }
    | postfix_expression T_DEC      { $$ = Op(ps, kOpPostDec, $1); }
    | postfix_expression '.' K_SIZE '(' ')'
            { $$ = Op(ps, kOpSize, $1); }
    | postfix_expression '.' K_ISCLASS '(' T_IDENTIFIER ')'
            { $$ = Op(ps, kOpIsClass, $1); $$->text = $5; }
    | postfix_expression '.' K_COPY '(' assignment_expression ')'
            { $$ = Op(ps, kOpCopy, $1, $5); }
    ;

argument_list
    : assignment_expression                     { $$ = MakeList($1); }
    | argument_list ',' assignment_expression   { $$ = Append($1, $3); }
    ;

new_expression
    : K_NEW primitive_type '(' ')'                  { $$ = Op(ps, kOpNew, TypeNode(ps, $2)); }
    | K_NEW primitive_type '(' argument_list ')'    { $$ = Op(ps, kOpNew, TypeNode(ps, $2), $4.head); }
    | K_NEW primitive_type '[' expression ']'       { $$ = Op(ps, kOpNew, TypeNode(ps, $2), nullptr, $4.head); }
    | K_NEW T_IDENTIFIER '(' ')'                    { $$ = Op(ps, kOpNew, TypeNode(ps, kTypeObject, $2)); }
    | K_NEW T_IDENTIFIER '(' argument_list ')'      { $$ = Op(ps, kOpNew, TypeNode(ps, kTypeObject, $2), $4.head); }
    | K_NEW T_IDENTIFIER '[' expression ']'         { $$ = Op(ps, kOpNew, TypeNode(ps, kTypeObject, $2), nullptr, $4.head); }
    ;

constant
    : T_HEX         { $$ = Constant(ps, kConstInt, $1); $$->value.i = HexConstant($1); }
    | T_DECIMAL     { $$ = Constant(ps, kConstInt, $1); $$->value.i = DecimalConstant($1); }
    | T_CHAR        { $$ = CharConstant(ps, $1); }
    | T_FLOAT       { $$ = Constant(ps, kConstFloat, $1); $$->value.f = FloatConstant($1); }
    | T_STRING      { $$ = StringConstant(ps, $1); }
    | K_TRUE        { $$ = Constant(ps, kConstBool, nullptr); $$->value.i = 1; }
    | K_FALSE       { $$ = Constant(ps, kConstBool, nullptr); $$->value.i = 0; }
    ;

%%

namespace {

yyFlexLexer *g_currentScanner = nullptr;

int Scan(GSParseState *ps) {
    try {
        return (ps->lexer->yylex)(); // parenthesised: not the parser's gslex macro
    } catch (const std::exception &error) {
        // Token 312 starts no rule, so the parse ends here with result 1.
        ps->scanError = error.what();
        return T_OTHER;
    }
}

// Reads a function body's tokens up to the "}" that closes it (or the end
// of the input, or a scanner fault) without parsing them.
int SkipBody(GSParseState *ps) {
    SkipText(ps->lexer, true);
    int open = 0;
    int token;
    for (;;) {
        token = Scan(ps);
        if (token == 0 || token == T_OTHER) break;
        if (token == '{') {
            ++open;
        } else if (token == '}') {
            if (open == 0) break;
            --open;
        }
    }
    SkipText(ps->lexer, false);
    return token;
}

// Scans the rest of a dropped chain (behind one of its operators) up to the
// token that ends it, without parsing: outside parentheses and brackets, a
// binary operator that binds no tighter than bound, or a token that
// continues no operand ("," ";" ":" "=" a closing parenthesis or bracket,
// a brace, the end). That token is given. The checks parse the text again
// (and report what does not parse: see ParseNotedChains).
[[gnu::noinline]] int SkipChain(GSParseState *ps, int bound) {
    int depth = 0;
    bool operand = false; // the last token ended an operand ("+" and "-" behind it are binary)
    for (;;) {
        const int token = Scan(ps);
        if (token == 0 || token == T_OTHER) return token;
        switch (token) {
        case '(': case '[':
            ++depth;
            operand = false;
            continue;
        case ')': case ']':
            if (depth == 0) return token;
            --depth;
            operand = true;
            continue;
        case '{': case '}': case ';':
            return token;
        default:
            break;
        }
        if (depth > 0) continue;
        const int precedence = TokenPrecedence(token);
        if (precedence > 0 && (operand || (token != '+' && token != '-'))) {
            if (precedence <= bound) return token;
            operand = false;
            continue;
        }
        switch (token) {
        case T_IDENTIFIER: case T_HEX: case T_DECIMAL: case T_CHAR: case T_FLOAT: case T_STRING:
        case K_TRUE: case K_FALSE: case K_NULL: case K_ME: case T_BRACKETS:
        case K_VOID: case K_BOOL: case K_INT: case K_FLOAT: case K_STRING: case K_OBJECT:
            operand = true;
            continue;
        case T_INC: case T_DEC:
            continue; // behind an operand, it stays one
        case '+': case '-': case '!': case '~': case '.': case K_NEW: case K_SIZE: case K_ISCLASS: case K_COPY:
            operand = false;
            continue;
        case K_CAST:
            // cast<type>: its "<" and ">" are no operators.
            for (int t = Scan(ps); t != '>'; t = Scan(ps))
                if (t == 0 || t == T_OTHER || t == ';' || t == '{' || t == '}' || t == ')' || t == T_SHR) return t;
            operand = false;
            continue;
        default:
            return token;
        }
    }
}

// Reads a class-level initialiser from its first token (first) to the ","
// or ";" behind it (outside parentheses and brackets) without parsing it:
// the parser takes it as one name, and the "," or ";" comes next. Its
// place in the source is all the parse keeps of it (see Declarator); the
// checks parse it, and where it does not parse, the unit is parsed whole
// for the error (see InitialiserTree). A token that cannot stand there
// (the end, a brace, an unbalanced parenthesis, a fault) is given to the
// parser as it is: it fails, and the whole parse reports.
__attribute__((noinline)) int SkipInitialiser(GSSTYPE *value, GSParseState *ps, int first) {
    static char kNoName[1] = "";
    // The scanner takes the text between those tokens in pieces.
    struct Skipping {
        yyFlexLexer *lexer;
        explicit Skipping(yyFlexLexer *l) : lexer(l) { SkipInitText(lexer, true); }
        ~Skipping() { SkipInitText(lexer, false); }
    } skipping(ps->lexer);
    int depth = 0;
    for (int token = first;; token = Scan(ps)) {
        if (token == 0 || token == T_OTHER || token == '{' || token == '}') return token;
        if (token == '(' || token == '[') {
            ++depth;
        } else if (token == ')' || token == ']') {
            if (depth-- == 0) return token;
        } else if ((token == ',' || token == ';') && depth == 0) {
            if (token == first) return token;
            ps->pendingToken = token;
            value->text = kNoName;
            return T_IDENTIFIER;
        }
    }
}

// The token read ahead (pendingToken) or the token behind a class-level
// "=" of the first parse; direct: the parser takes it as it is. In a body
// (or a chain or an initialiser) parsed again, the rest of a dropped chain
// is given as one operand, then the token found behind it, which is read as
// any other (not direct). In the unit's first parse, the "," or ";" behind
// a skipped initialiser.
__attribute__((noinline)) int InitialiserToken(GSSTYPE *value, GSParseState *ps, bool &direct) {
    direct = true;
    if (ps->pendingToken == GSParseState::kSkipRest) {
        // The rest of a dropped chain: one operand for it, then the token
        // behind it (none where it runs to the text's end).
        int behind = 0;
        if (ps->restToEnd) {
            ps->restToEnd = false;
            SetScanOffset(ps->textEnd);
        } else {
            behind = SkipChain(ps, ps->skipBound);
        }
        ps->pendingToken = behind == 0 ? GSParseState::kEndBehind : behind;
        GSNode *operand = Node(ps, kCatExpression, kExprNull);
        operand->flags |= kFlagSkipped;
        value->node = operand;
        return T_LEFT;
    }
    if (ps->pendingToken) {
        const int pending = ps->pendingToken;
        ps->pendingToken = 0;
        if (ps->bodyMode) {
            direct = false;
            return pending == GSParseState::kEndBehind ? 0 : pending;
        }
        return pending;
    }
    // An initialiser that begins with a constant is parsed (one constant
    // is kept as it is, and its line is the token's).
    ps->skipInit = false;
    const int token = Scan(ps);
    if (token != T_HEX && token != T_DECIMAL && token != T_FLOAT && token != T_CHAR && token != K_TRUE &&
        token != K_FALSE)
        return SkipInitialiser(value, ps, token);
    direct = false;
    return token;
}

__attribute__((always_inline)) inline int NextToken(GSSTYPE *value, GSParseState *ps, int depth) {
    if (__builtin_expect(ps->bodyMode && !ps->started, 0)) {
        if (ps->chainMode && ps->leftGiven) {
            // The chain's first operand, kept from the parse that dropped it.
            ps->started = true;
            value->node = ps->chainFirst;
            return T_LEFT;
        }
        if (ps->chainMode) {
            ps->leftGiven = true;
            return K_CHAIN;
        }
        ps->started = true;
        return ps->initMode ? K_INIT : K_BODY;
    }
    int token;
    if (__builtin_expect(ps->pendingToken != 0 || ps->skipInit, 0)) {
        bool direct;
        token = InitialiserToken(value, ps, direct);
        if (direct) return token;
    } else if (ps->skipping) {
        // The parser takes a skipped body as "{ }".
        ps->skipping = false;
        token = SkipBody(ps);
        if (token != '}') return token;
    } else {
        token = Scan(ps);
    }
    // Braces at class level open and close function bodies: a body's nodes
    // and texts go to a region of their own, freed once it is checked.
    if (ps->bodyMode) {
        if (token == '{' && ps->fullDepth > depth) {
            // The stacks stop growing where they would have in the whole
            // unit's parse, so a body nested too deep fails here too.
            ps->maxDepth -= ps->fullDepth - depth;
            ps->fullDepth = 0;
        }
    } else if (token == '{') {
        if (++ps->braces == 2) {
            ps->unit->BeginBody();
            ps->bodyStart = ScanOffset() - 1;
            ps->bodyLine = Line(ps);
            ps->bodyDepth = depth;
            ps->skipping = ps->skipBodies;
        }
    } else if (token == '}') {
        if (ps->braces-- == 2) {
            ps->unit->EndBody();
            ps->bodyEnd = ScanOffset();
        }
    } else if (token == '=' && ps->skipBodies && InitAside(ps)) {
        ps->skipInit = true;
    }
    if ((token == T_HEX || token == T_DECIMAL || token == T_FLOAT) &&
        size_t(ps->lexer->YYLeng()) > GSUnitMemory::kTextFrame - 1) {
        // A long constant keeps its value: its text is cut where that
        // changes nothing (leading zeros first), not at the frame's end.
        const std::string number = NumberText(ps->lexer->YYText(), size_t(ps->lexer->YYLeng()),
                                              GSUnitMemory::kTextFrame - 1);
        value->text = CopyText(*ps->unit, number.data(), number.size());
    } else if ((token == T_HEX || token == T_DECIMAL || token == T_FLOAT) && ps->bodyMode && ps->unit->bodyReader) {
        // Its value is all the checks read: no copy in the unit's texts.
        char *const to = NumberPlace(ps);
        const size_t length = size_t(ps->lexer->YYLeng());
        std::memcpy(to, ps->lexer->YYText(), length);
        to[length] = 0;
        value->text = to;
    } else if (token >= T_IDENTIFIER && token <= T_STRING) {
        value->text = CopyText(*ps->unit, ps->lexer->YYText(), size_t(ps->lexer->YYLeng()));
    } else if (token == 0 && ps->chainMode && !ps->endGiven) {
        // A chain parsed again ends with its text: the parser must find it
        // whole there.
        ps->endGiven = true;
        return K_CHAIN_END;
    } else if (TokenPrecedence(token) != 0 && ReadsChains(ps)) {
        // Where an operator stands: a long chain is parsed again from its first.
        const size_t at = ScanOffset() - size_t(ps->lexer->YYLeng());
        value->pos = GSTokenPos{at > UINT32_MAX ? UINT32_MAX : uint32_t(at), Line(ps)};
    }
    return token;
}

void gserror(GSParseState *ps, const char *) { ps->errorLine = Line(ps); }

// The same for a symbol of the parser's stack (a binary operator there
// has a binary expression as its left operand: "-" and "+" are binary).
int SymbolPrecedence(int symbol) {
    switch (symbol) {
    case YYSYMBOL_K_OR: return 1;
    case YYSYMBOL_K_AND: return 2;
    case YYSYMBOL_T_EQ: case YYSYMBOL_T_NE: return 6;
    case YYSYMBOL_T_LE: case YYSYMBOL_T_GE: return 7;
    case YYSYMBOL_T_SHL: case YYSYMBOL_T_SHR: return 8;
    default: break;
    }
    for (const int c : {'|', '^', '&', '<', '>', '+', '-', '*', '/', '%'})
        if (symbol == YYTRANSLATE(c)) return TokenPrecedence(c);
    return 0;
}

// A link of the chain from a statement out to the statements read a
// statement at a time: the statement whose arm it is.
struct Arm {
    int kind = -1;        // kOpenIf, kOpenWhile, kOpenFor, kOpenLabel; -1: none
    int pos = 0;          // its first symbol's stack position
    bool elseArm = false; // an if's else arm (its then arm stands below)
    bool step = false;    // a for with a step
};

// The statement whose arm is the statement beginning at stack position at
// (by the symbols below it), if any.
template <typename State> Arm ArmOf(const State *yyss, int at) {
    const auto symbol = [&](int k) { return k >= 1 ? int(YY_ACCESSING_SYMBOL(yyss[k])) : -1; };
    const int open = YYTRANSLATE(int{'('}), close = YYTRANSLATE(int{')'}), comma = YYTRANSLATE(int{','});
    Arm arm;
    if (symbol(at - 1) == close) {
        if (symbol(at - 2) == open && symbol(at - 3) == YYSYMBOL_K_WAIT) arm = {kOpenWait, at - 3};
        if (symbol(at - 2) == YYSYMBOL_expression && symbol(at - 3) == open) {
            if (symbol(at - 4) == YYSYMBOL_K_IF) arm = {kOpenIf, at - 4};
            else if (symbol(at - 4) == YYSYMBOL_K_WHILE) arm = {kOpenWhile, at - 4};
        }
        if (symbol(at - 2) == YYSYMBOL_expression && symbol(at - 3) == YYSYMBOL_expression_statement &&
            symbol(at - 4) == YYSYMBOL_expression_statement && symbol(at - 5) == open && symbol(at - 6) == YYSYMBOL_K_FOR)
            arm = {kOpenFor, at - 6, false, true};
        if (symbol(at - 2) == YYSYMBOL_expression_statement && symbol(at - 3) == YYSYMBOL_expression_statement &&
            symbol(at - 4) == open && symbol(at - 5) == YYSYMBOL_K_FOR)
            arm = {kOpenFor, at - 5};
    } else if (symbol(at - 1) == YYSYMBOL_K_ELSE) {
        if (symbol(at - 2) == YYSYMBOL_statement && symbol(at - 3) == close && symbol(at - 4) == YYSYMBOL_expression &&
            symbol(at - 5) == open && symbol(at - 6) == YYSYMBOL_K_IF)
            arm = {kOpenIf, at - 6, true};
    } else if (symbol(at - 1) == YYTRANSLATE(int{':'})) {
        if (symbol(at - 2) == YYSYMBOL_T_IDENTIFIER) arm = {kOpenLabel, at - 2};
        else if (symbol(at - 2) == YYSYMBOL_K_DEFAULT) arm = {kOpenDefault, at - 2};
        else if (symbol(at - 2) == YYSYMBOL_constant_expression && symbol(at - 3) == YYSYMBOL_K_CASE)
            arm = {kOpenCase, at - 3};
        else if (symbol(at - 2) == YYSYMBOL_constant && symbol(at - 3) == comma && symbol(at - 4) == YYSYMBOL_constant &&
                 symbol(at - 5) == YYSYMBOL_K_ON)
            arm = {kOpenOn, at - 5};
        else if (symbol(at - 2) == YYSYMBOL_unary_expression && symbol(at - 3) == comma &&
                 symbol(at - 4) == YYSYMBOL_constant && symbol(at - 5) == comma && symbol(at - 6) == YYSYMBOL_constant &&
                 symbol(at - 7) == YYSYMBOL_K_ON)
            arm = {kOpenOn, at - 7, false, true};
    }
    return arm;
}

// Whether the statement beginning at stack position at is read a
// statement at a time: it is a statement of a block read so, or the arm of
// an if, a loop or a label that is (or of the if read so whose then arm is
// read). The chain of those statements out to that block or if is found
// on the parser's stack, and each not yet begun is begun, outermost first
// (an if begun at its else arm takes its then arm whole; an if that is an
// else arm is checked at the level of the if whose arm it is). A chain
// that with levels more (the statement's own) would pass the nesting
// limit is not begun: it is read whole. levels < 0: only whether there is
// such a chain.
template <typename State> bool StreamChain(GSParseState *ps, const State *yyss, GSSTYPE *yyvs, int at, int levels) {
    thread_local std::vector<Arm> chain;
    chain.clear();
    bool elseOfOpen = false; // the chain ends at the else arm of the innermost if read so
    for (;;) {
        const bool inBlock = ps->open.empty() || ps->open.back().kind == kOpenBlock || ps->open.back().kind == kOpenSwitch;
        const int inner = ps->open.empty() ? 2 : ps->open.back().pos;
        if (inBlock && STATEMENT_AT(inner, at)) break;
        const Arm arm = ArmOf(yyss, at);
        if (arm.kind < 0) return false;
        if (!inBlock && arm.pos == inner) {
            if (arm.kind != kOpenIf || !arm.elseArm || ps->open.back().state != kThenDone) return false;
            elseOfOpen = true;
            break;
        }
        if (arm.pos <= inner) return false;
        chain.push_back(arm);
        at = arm.pos;
    }
    if (levels < 0) return true;
    // An if that is the else arm of the next one out takes no level.
    const auto continued = [&](size_t i) {
        return chain[i].kind == kOpenIf && (i + 1 < chain.size() ? chain[i + 1].elseArm : elseOfOpen);
    };
    for (size_t i = 0; i < chain.size(); ++i)
        if (!continued(i)) ++levels;
    GSUnitMemory::BodyReader &reader = *ps->unit->bodyReader;
    if (!reader.Fits(levels)) return false;
    // A case label outside every switch is reported and its statement not
    // checked: read whole.
    uint32_t handlers = 0;
    for (const Arm &arm : chain) {
        if ((arm.kind == kOpenCase || arm.kind == kOpenDefault) && !reader.InSwitch()) return false;
        // An on statement whose message types are no string constants is
        // reported, its statement not checked: read whole.
        if (arm.kind == kOpenOn) {
            const GSNode *const major = yyvs[arm.pos + 1].node, *const minor = yyvs[arm.pos + 3].node;
            if (!major || !minor || major->kind != kExprConstant || major->subKind != kConstString ||
                minor->kind != kExprConstant || minor->subKind != kConstString)
                return false;
        }
        // A wait's block is the one being opened: its on statements are
        // counted ahead (its table stands before them), as a switch's cases.
        if (arm.kind == kOpenWait && !CountedHandlers(ps, handlers)) return false;
    }
    if (elseOfOpen) {
        ps->open.back().state = kElseArm;
        if (!reader.Else()) {
            Stop(ps);
            return false;
        }
    }
    for (size_t i = chain.size(); i-- > 0;) {
        const Arm &arm = chain[i];
        const int pos = arm.pos;
        bool ok = true;
        int state = 0;
        switch (arm.kind) {
        case kOpenIf:
            state = arm.elseArm ? kElseArm : kThenArm;
            ok = reader.BeginIf(yyvs[pos + 2].list.head, continued(i), arm.elseArm ? yyvs[pos + 4].node : nullptr,
                                arm.elseArm);
            break;
        case kOpenWhile:
            ok = reader.BeginWhile(yyvs[pos + 2].list.head);
            break;
        case kOpenFor: {
            // What the for's rule does to its parts.
            GSNode *const cond = yyvs[pos + 3].node;
            if (GSNode *last = Last(cond)) last->flags &= ~kFlagValueUnused;
            GSNode *const step = arm.step ? yyvs[pos + 4].list.head : nullptr;
            MarkUnused(step);
            ok = reader.BeginFor(yyvs[pos + 2].node, cond, step);
            break;
        }
        case kOpenCase:
            ok = reader.BeginCase(yyvs[pos + 1].node);
            break;
        case kOpenWait:
            ok = reader.BeginWait(handlers);
            break;
        case kOpenOn: {
            const int read = reader.BeginOn(yyvs[pos + 1].node, yyvs[pos + 3].node, arm.step ? yyvs[pos + 5].node : nullptr);
            if (read == 0) {
                // Begun, its statement read whole.
                ps->open.push_back({pos, arm.kind, state});
                return false;
            }
            ok = read > 0;
            break;
        }
        case kOpenDefault:
            ok = reader.BeginCase(nullptr);
            break;
        default:
            ok = reader.BeginLabel(yyvs[pos].text);
            break;
        }
        ps->open.push_back({pos, arm.kind, state});
        if (!ok) {
            Stop(ps);
            return false;
        }
    }
    return true;
}

template <typename State> int BlockOpen(GSParseState *ps, const State *yyss, GSSTYPE *yyvs, int brace) {
    if (!ps->bodyMode || !ps->unit->bodyReader) return 0;
    // A switch's block is the switch's own.
    if (!ps->open.empty() && ps->open.back().kind == kOpenSwitch && ps->open.back().pos == brace) return 0;
    if (!StreamChain(ps, yyss, yyvs, brace, 1)) return 0;
    if (!ps->unit->bodyReader->BeginBlock()) {
        Stop(ps);
        return 0;
    }
    ps->open.push_back({brace, kOpenBlock});
    // The texts so far stay (a for's step, read at its end, among them).
    const GSUnitMemory::TextMark mark = ps->unit->MarkTexts();
    ps->textMarkChunks = mark.chunks;
    ps->textMarkLeft = mark.left;
    ps->textMarked = true;
    return 1;
}

GSNode *StreamedEnd(GSParseState *ps, int32_t kind, GSNode *elseWhole) {
    GSNode *node = Stmt(ps, kind); // its line
    GSUnitMemory::BodyReader &reader = *ps->unit->bodyReader;
    bool ok;
    switch (kind) {
    case kStmtBlock: ok = reader.EndBlock(node); break;
    case kStmtIf: ok = reader.EndIf(node, elseWhole); break;
    case kStmtWhile: ok = reader.EndWhile(node); break;
    case kStmtFor: ok = reader.EndFor(node); break;
    case kStmtCase:
    case kStmtDefault: ok = reader.EndCase(node); break;
    case kStmtWait: ok = reader.EndWait(node); break;
    case kStmtOn: ok = reader.EndOn(node, elseWhole); break;
    default: ok = reader.EndLabel(node); break;
    }
    ps->unit->FreeTree(node);
    ps->open.pop_back();
    ArmRead(ps);
    if (!ok) Stop(ps);
    if (ps->draining && !reader.Pending()) ps->readerStopped = true; // no line waits any more
    return nullptr;
}

} // namespace

namespace GSCompiler {

yyFlexLexer *CurrentScanner() { return g_currentScanner; }
void SetCurrentScanner(yyFlexLexer *scanner) { g_currentScanner = scanner; }

GSNode *ParseBody(int fullDepth, size_t bodyEnd) {
    GSUnitMemory *unit = CurrentUnit();
    if (!unit || !g_currentScanner) return nullptr;
    GSParseState state{g_currentScanner, unit, 0, std::string(), 0};
    state.bodyMode = true;
    state.fullDepth = fullDepth;
    state.textEnd = bodyEnd;
    try {
        if (gsparse(&state) != 0) return nullptr;
    } catch (const std::exception &) {
        return nullptr;
    }
    return state.body;
}

GSNode *ParseInit(bool dropChains, size_t textEnd) {
    GSUnitMemory *unit = CurrentUnit();
    if (!unit || !g_currentScanner) return nullptr;
    GSParseState state{g_currentScanner, unit, 0, std::string(), 0};
    state.bodyMode = true;
    state.initMode = true;
    state.initChains = dropChains && ScanOffset() != 0;
    if (state.initChains) state.textEnd = textEnd;
    try {
        if (gsparse(&state) != 0) return nullptr;
    } catch (const std::exception &) {
        return nullptr;
    }
    return state.body;
}

GSNode *ParseChain(GSNode *first, GSUnitMemory::ChainReader *reader, long maxDepth) {
    GSUnitMemory *unit = CurrentUnit();
    if (!unit || !g_currentScanner || !reader) return nullptr;
    GSParseState state{g_currentScanner, unit, 0, std::string(), 0};
    state.bodyMode = true;
    state.chainMode = true;
    state.chainFirst = first;
    state.chainReader = reader;
    state.maxDepth = std::min(maxDepth, state.maxDepth);
    char numbers[2][kMaxLiteral];
    state.numbers = numbers;
    try {
        if (gsparse(&state) != 0) return nullptr;
    } catch (const std::exception &) {
        return nullptr;
    }
    return state.body;
}

int ParseScript() {
    GSUnitMemory *unit = CurrentUnit();
    if (!unit) return 1;
    GSParseState state{g_currentScanner, unit, 0, std::string(), 0};
    state.skipBodies = unit->bodiesSkipped;
    unit->topLevel = GSList{nullptr, nullptr};
    unit->includes.clear();
    unit->classWords.clear();
    unit->classRecords = 0;
    int result;
    try {
        result = gsparse(&state);
        unit->UseRegion(0);
    } catch (const std::exception &error) {
        /* Only running out of memory for the tree gets here. */
        state.scanError = error.what();
        state.errorLine = Line(&state);
        result = 1;
        unit->UseRegion(0);
    }
    if (result != 0 && state.skipBodies) return result; // the whole parse follows and reports
    if (result != 0) {
        const char *text = !state.scanError.empty() ? state.scanError.c_str()
                           : result == 2           ? "parser stack overflow"
                                                   : "parse error";
        if (state.lexer)
            ReportUnit(*unit, state.errorLine, true, "%s, line %d", text, state.errorLine);
        else
            ReportUnit(*unit, 0, true, "%s", text);
        result = result == 2 ? 2 : 1;
    }
    return result;
}

} // namespace GSCompiler
