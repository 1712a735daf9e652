// The semantic checks' walker, shared by the files that hold its parts:
// classes (CheckClasses.cpp), functions and statements (Semantics.cpp),
// expressions (CheckExpressions.cpp).
#pragma once

#include "gscompiler/Backend.h"
#include "gscompiler/CompilerContext.h"
#include "gscompiler/Folding.h"
#include "gscompiler/Limits.h"
#include "gscompiler/Semantics.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

namespace GSCompiler::checks {

constexpr int32_t kMaxNesting = 128;
constexpr int32_t kMaxScopeLevel = 63;

inline bool IsArray(int32_t t) { return t >= kTypeBoolArray && t <= kTypeObjectArray; }
inline bool IsScalar(int32_t t) { return t >= kTypeBool && t <= kTypeString; }

// The node could not be typed because of an earlier error (or a construct
// the back end does not build): no further message about it.
inline bool Untyped(const GSNode *n) { return !n || n->valueType == kTypeNone; }

class Abort {};
// The rest of a dropped chain of operators (which the parse only scanned)
// does not parse: the body fails as a syntax error would.
class ChainSyntaxError {};

class Checker {
public:
    Checker(GSUnitMemory &unit, bool included);
    ~Checker();
    Checker(const Checker &) = delete;
    Checker &operator=(const Checker &) = delete;

    void Run();

private:
    template <typename... A> void Error(int32_t line, const char *format, A... args) {
        ReportUnit(unit_, line, true, format, args...);
    }
    void Plain(const char *text);

    // The walk recurses over statements and expressions, so it stops at
    // kMaxNesting levels (defines reached through others count too), with
    // the line of the node that passes it.
    struct Depth {
        Checker &c;
        Depth(Checker &c, const GSNode *n) : c(c) {
            if (++c.depth_ > kMaxNesting) {
                const int line = n ? int(n->line) : 0;
                c.Error(line, "Stack overflow; code nested too deep (at most %d levels), line %d.", int(kMaxNesting),
                        line);
                throw Abort();
            }
        }
        ~Depth() { --c.depth_; }
    };

    static GSDefineSymbol *AsDefine(GSVariableSymbol *v);

    // members: a class of a compact record (the unit's classWords) has
    // that many members from word on, each made in a scratch node as it is
    // read; else (SIZE_MAX) they are n's member list.
    void DeclareClass(GSNode *n, size_t word = 0, size_t members = SIZE_MAX);

    void DeclareMembers(GSClassSymbol *c, GSNode *list);

    GSVariableSymbol *DeclareMember(GSClassSymbol *c, uint32_t spec, const GSNode *type, const char *name,
                                    int32_t line);

    const GSUnitMemory::BodySpan *KeptParams(const GSNode *f) const;

    const std::vector<GSNode *> &ParamTypes(const GSNode *f);

    static std::string TypeKeyName(const GSNode *type);

    void DeclareFunction(GSClassSymbol *c, GSNode *f);

    // Resolves the class's bases (bases first, on a stack of our own, so a
    // long chain of classes declared before their bases needs no deep
    // recursion); false when the derivation is broken.
    // Classes seen (pointers, never null), through open addressing over a
    // power-of-two array at most half full: no block per class (a node of
    // a hash set each took an allocation per entry of every base list).
    class ClassSet {
    public:
        bool Insert(const GSClassSymbol *c) {
            if (2 * (count_ + 1) > slots_.size()) Grow();
            size_t i = Hash(c) & (slots_.size() - 1);
            while (slots_[i]) {
                if (slots_[i] == c) return false;
                i = (i + 1) & (slots_.size() - 1);
            }
            slots_[i] = c;
            ++count_;
            return true;
        }

    private:
        static size_t Hash(const GSClassSymbol *c) {
            return size_t((uint64_t(reinterpret_cast<uintptr_t>(c)) >> 3) * 0x9E3779B97F4A7C15ull >> 16);
        }
        void Grow() {
            std::vector<const GSClassSymbol *> old(std::max<size_t>(16, 2 * slots_.size()), nullptr);
            old.swap(slots_);
            count_ = 0;
            for (const GSClassSymbol *c : old)
                if (c) Insert(c);
        }
        std::vector<const GSClassSymbol *> slots_;
        size_t count_ = 0;
    };
    struct ResolveFrame {
        GSClassSymbol *c;
        size_t next = 0; // the base being resolved
        int32_t variables = 0, functions = 0, depth = 0, depthLine = 0;
        bool ok = true;
        bool tooMany = false; // its list passed the limit of entries (said once)
        ClassSet seen = {}; // the classes in c's list of bases
    };
    bool Resolve(GSClassSymbol *top);

    static void AddBase(ResolveFrame &f, const GSClassSymbol::Base &base);

    void FinishResolve(GSClassSymbol *c, bool ok, int32_t variables, int32_t functions, int32_t depth, int32_t line);

    bool NodesNeeded(const GSNode *n) const;

    void CheckClass(GSClassSymbol *c);

    GSNode *CheckInitialiser(GSVariableSymbol *v, GSNode *init, int32_t line);
    static bool IsReference(int32_t t);

    void EndClassInitialiser(GSClassSymbol *c);

    void CheckLaterMembers(int32_t count);
    void CheckLaterMember(GSVariableSymbol *v);

    GSNode *InitialiserTree(const GSUnitMemory::InitSpan &span, size_t number, bool dropChains = false);
    bool InitSyntaxError();

    GSNode *DefineDecl(GSDefineSymbol *v);
    void LetDeclGo(GSDefineSymbol *v);

    void CheckOverrides(GSClassSymbol *c);

    bool CheckClassType(GSNode *type);

    struct Scope {
        size_t first; // its locals' first entry in declared_
    };
    // The innermost local of each name of the open scopes, found by the
    // name's text: open addressing over a power-of-two array at most half
    // full, each slot the local and its name's hash (a map entry and a
    // vector a name took about 100 bytes a local).
    class LocalTable {
    public:
        GSVariableSymbol *Find(const char *name) const;
        // Makes v the innermost local of its name; gives the one it hides
        // (null: none).
        GSVariableSymbol *Enter(GSVariableSymbol *v);
        // v, the innermost local of its name, leaves; hidden (what Enter
        // gave) is the innermost again.
        void Leave(GSVariableSymbol *v, GSVariableSymbol *hidden);
        void Clear();
        size_t Room() const { return slots_.size(); }
        void Release();

    private:
        struct Slot {
            GSVariableSymbol *local = nullptr;
            size_t hash = 0;
        };
        // The slot of name, or the empty slot where it would go.
        size_t At(const char *name, size_t hash) const;
        std::vector<Slot> slots_;
        size_t used_ = 0;
    };
    // A local of an open scope and the local of its name it hides.
    struct Declared {
        GSVariableSymbol *local;
        GSVariableSymbol *hidden;
    };

    // A dropped body parsed again hands each statement over as it is read:
    // checked, its code made (the root unit's, while no error was found),
    // then its nodes go.
    struct StatementReader final : GSUnitMemory::BodyReader {
        Checker &checker;
        bool generate;
        bool lastIsReturn = false;
        std::exception_ptr failure; // what stopped the checks (rethrown after the parse)
        StatementReader(Checker &checker, bool generate) : checker(checker), generate(generate) {}
        bool Statement(GSNode *s) override {
            if (failure) {
                // Stopped: read on only to the end of a statement whose
                // message waits for its line (see Pending).
                checker.unit_.FreeTree(s);
                return true;
            }
            try {
                checker.CheckStatement(s);
                lastIsReturn = s->category == kCatStatement && s->kind == kStmtReturn;
                if (generate && checker.unit_.errors == 0) BodyStatementCode(s);
                checker.unit_.FreeCheckedTree(s);
                checker.ParseNotedChains();
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
            return true;
        }

        // A switch or another compound statement read a statement at a
        // time: what CheckStatement does before and after its block's
        // statements, which come in between. A message about its value or
        // condition (its line is the statement's, known at its end) keeps
        // its place among the messages.
        enum class Compound { kSwitch, kBlock, kIf, kWhile, kFor, kLabel, kCase, kDefault, kWait, kOn };
        struct OpenCompound {
            Compound kind = Compound::kSwitch;
            MessageQueue::Place place; // the message waiting for its line
            bool reported = false;
            MessageQueue::Place tooMany; // a case label's second message
            bool reportedTooMany = false;
            bool code = false;   // its head was made
            int32_t line = 0;    // its value's (where a stop leaves the message)
            int32_t levels = 0;  // the levels of nesting it holds open
            GSNode *step = nullptr; // a for's
        };
        std::vector<OpenCompound> compounds; // every compound statement open, innermost last

        int BeginSwitch(GSNode *value, uint32_t cases) override {
            // The switch and its block are two levels: one that would pass
            // the limit is read whole, and the checks stop at its node.
            if (failure || checker.depth_ + 2 > kMaxNesting) return 0;
            try {
                ++checker.depth_;
                OpenCompound open;
                open.levels = 2;
                open.line = value ? value->line : 0;
                GSNode *const v = value ? checker.CheckChain(value) : nullptr;
                if (v && !Untyped(v) && v->valueType != kTypeInt) {
                    open.place = ReserveUnitReport(checker.unit_);
                    open.reported = true;
                }
                checker.switches_.push_back({0, false});
                ++checker.depth_;
                checker.OpenScope();
                open.code = generate && checker.unit_.errors == 0;
                if (open.code) BodySwitchHeadCode(value, cases);
                compounds.push_back(open);
            } catch (...) {
                failure = std::current_exception();
                return -1;
            }
            try {
                for (GSNode *e = value; e;) {
                    GSNode *const next = e->next;
                    checker.unit_.FreeCheckedTree(e);
                    e = next;
                }
                checker.ParseNotedChains();
            } catch (...) {
                failure = std::current_exception();
                return -1;
            }
            return 1;
        }

        bool EndSwitch(GSNode *node) override {
            if (failure) {
                Drain(node->line);
                return true;
            }
            try {
                const OpenCompound open = compounds.back();
                compounds.pop_back();
                checker.CloseScope();
                --checker.depth_;
                const SwitchState state = checker.switches_.back();
                checker.switches_.pop_back();
                if (open.reported)
                    FillUnitReport(checker.unit_, open.place, node->line, "switch expression not integral, line %d.",
                                   int(node->line));
                node->index = state.cases;
                if (state.cases == 0)
                    checker.Error(node->line, "switch statement without case, line %d.", int(node->line));
                else if (!state.hasDefault)
                    checker.Error(node->line, "switch statement without default, line %d.", int(node->line));
                --checker.depth_;
                lastIsReturn = false;
                if (open.code && generate && checker.unit_.errors == 0) BodySwitchTailCode();
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
            return true;
        }

        // A binary operator heading a statement of the body (see
        // BodyReader::Operator): checked at the level the statement's
        // checks would reach it, its code made, its operands let go. One
        // whose checks would pass the nesting limit is left to them.
        bool Operator(GSNode *op, GSNode *target, int form) override {
            if (failure) return true;
            if (form == 1 && (!target || target->category != kCatExpression || target->kind != kExprVariable))
                return true;
            const int32_t base = checker.depth_;
            // The statement, (the assignment,) the operator's own level.
            const int32_t level = base + (form == 1 ? 3 : 2);
            if (level + 1 > kMaxNesting) return true;
            GSNode *const l = op->child[0], *const r = op->child[1];
            // The parser hands over a chain of 16 operators at once (a
            // short one is checked whole with its statement), then each
            // further operator.
            const bool chain = !(l->flags & kFlagChecked);
            try {
                if (form == 1 && !(target->flags & kFlagChecked)) {
                    checker.depth_ = base + 2;
                    checker.CheckExpr(target);
                    target->flags |= kFlagChecked;
                }
                // The chain's operators stand at its head's level, their
                // operands one below (see CheckBinaryChain).
                checker.depth_ = level;
                if (chain)
                    checker.CheckBinaryChain(l);
                else
                    checker.CheckExpr(l);
                checker.CheckExpr(r);
                checker.TypeBinary(op);
                checker.depth_ = base;
                op->flags |= kFlagChecked;
                if (generate && checker.unit_.errors == 0 && op->kind == kExprOperator) BodyOperatorCode(op);
            } catch (...) {
                checker.depth_ = base;
                failure = std::current_exception();
                return false;
            }
            try {
                checker.ReleaseOperands(op, l, r);
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
            return true;
        }

        // The compound statements still open when the body's reading
        // stopped: their scopes close, and a waiting message takes its
        // value's line.
        void Unwind();
        // Whether a compound statement open waits for its end's line.
        bool Pending() const override;

        bool Fits(int levels) override { return !failure && checker.depth_ + levels <= kMaxNesting; }
        bool BeginBlock() override;
        bool EndBlock(GSNode *block) override;
        bool BeginIf(GSNode *condition, bool continued, GSNode *thenWhole, bool thenGiven) override;
        bool Else() override;
        bool EndIf(GSNode *node, GSNode *elseWhole) override;
        bool BeginWhile(GSNode *condition) override;
        bool EndWhile(GSNode *node) override;
        bool BeginFor(GSNode *init, GSNode *condition, GSNode *step) override;
        bool EndFor(GSNode *node) override;
        bool BeginLabel(const char *name) override;
        bool EndLabel(GSNode *node) override;
        bool InSwitch() const override { return !checker.switches_.empty(); }
        bool BeginCase(GSNode *value) override;
        bool EndCase(GSNode *node) override;
        bool BeginWait(uint32_t handlers) override;
        bool EndWait(GSNode *node) override;
        int BeginOn(GSNode *major, GSNode *minor, GSNode *object) override;
        bool EndOn(GSNode *node, GSNode *statementWhole) override;

    private:
        // Runs a step of the reading; what it throws stops the checks (kept
        // in failure, rethrown after the parse). False when it threw.
        template <class Step> bool Guard(Step &&step) {
            try {
                step();
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
            return true;
        }
        // Reserves the place of a message about a condition, if it has one.
        void Reserve(OpenCompound &open, GSNode *condition, bool missing);
        void FreeChain(GSNode *head);
        // The compound statement ends: its waiting message takes the line.
        void Finish(OpenCompound &open, int32_t line);
        // The innermost compound statement open is let go (the checks
        // stopped): its scope closes, a waiting message takes the line.
        void Drain(int32_t line);
    };

    // A long chain of operators whose nodes the parse dropped, parsed again
    // where the checks reach it: each operator is checked as it is read at
    // the level CheckBinaryChain would reach it (the chain's own level, its
    // operands one below), its code made apart while no error was found,
    // then its operands let go.
    struct ChainReader final : GSUnitMemory::ChainReader {
        Checker &checker;
        int32_t level;
        bool generate;
        GSNode *first;
        std::exception_ptr failure;
        ChainReader(Checker &checker, int32_t level, bool generate, GSNode *first)
            : checker(checker), level(level), generate(generate), first(first) {}
        bool Operator(GSNode *op) override {
            GSNode *const l = op->child[0], *const r = op->child[1];
            rightText = nullptr;
            try {
                checker.depth_ = level;
                if (l == first) {
                    // Its node goes back below: a later node may take it.
                    first = nullptr;
                    checker.CheckExpr(l);
                }
                checker.CheckExpr(r);
                checker.TypeBinary(op);
                op->flags |= kFlagChecked;
                // A text of the right operand that the operator did not
                // fold goes back with it where it was the last taken (its
                // code keeps a copy): a long join of strings left to run
                // time takes no room a text.
                if (op->kind == kExprOperator && r->category == kCatExpression && r->kind == kExprConstant &&
                    r->subKind == kConstString && r->text) {
                    rightText = r->text;
                    rightLength = std::strlen(r->text);
                }
                if (op->kind == kExprOperator && op->valueType == kTypeString && IsLongJoin(op))
                    op->flags |= kFlagLongJoin;
                if (generate && checker.unit_.errors == 0 && op->kind == kExprOperator) ChainOperatorCode(op);
            } catch (...) {
                checker.depth_ = level;
                failure = std::current_exception();
                return false;
            }
            try {
                checker.ReleaseOperands(op, l, r);
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
            if (rightText) checker.unit_.GiveBackText(rightText, rightLength);
            rightText = nullptr;
            return true;
        }
        const char *rightText = nullptr;
        size_t rightLength = 0;
    };
    // An operator read an operator at a time, checked and its code made,
    // lets its operands go (what that parses again may throw).
    void ReleaseOperands(GSNode *op, GSNode *l, GSNode *r) {
        if (op->kind == kExprOperator) op->child[0] = op->child[1] = nullptr;
        // (A folded operator's operands went back already.)
        if (l->category != -1) unit_.FreeCheckedTree(l);
        if (r->category != -1) unit_.FreeCheckedTree(r);
        ParseNotedChains();
    }
    void CheckDroppedChain(GSNode *n);
    // Parses the rest of each chain noted unchecked (uncheckedChains) for
    // its syntax alone; throws ChainSyntaxError where one does not parse.
    void ParseNotedChains();
    // Its reader: the operators only go.
    struct SyntaxReader final : GSUnitMemory::ChainReader {
        GSUnitMemory &unit;
        explicit SyntaxReader(GSUnitMemory &unit) : unit(unit) {}
        bool Operator(GSNode *op) override {
            GSNode *const l = op->child[0], *const r = op->child[1];
            op->child[0] = op->child[1] = nullptr;
            op->flags |= kFlagChecked;
            unit.FreeCheckedTree(l);
            unit.FreeCheckedTree(r);
            return true;
        }
    };

    void BeginFunction(GSFunctionSymbol *fn, GSNode *f);

    void CheckDroppedFunction(GSFunctionSymbol *fn, GSNode *f);

    void CheckFunction(GSFunctionSymbol *fn, GSNode *f);

    void OpenScope();
    void CloseScope();

    GSVariableSymbol *FindLocal(const char *name) const;

    GSVariableSymbol *Declare(GSNode *decl, GSNode *type);

    void CheckStatement(GSNode *s);
    // An if and the arms of its "else if" chain, at the level of its
    // statement (held by the caller).
    void CheckIfArms(GSNode *s);

    GSNode *CheckChain(GSNode *head);

    static void ReplaceLast(GSNode *&head, GSNode *last, GSNode *replacement);

    static void SetType(GSNode *n, int32_t type, const char *className = nullptr);

    void CheckExpr(GSNode *n);

    void CheckVariable(GSNode *n);

    void FreeFolded(GSNode *n, GSNode *a, GSNode *b = nullptr);

    void EvaluateDefine(GSDefineSymbol *v);

    bool ConstantDefine(GSDefineSymbol *v);

    // Checks a define's initialiser once the defines it waits for are
    // evaluated, and keeps its constant.
    void CheckDefine(GSDefineSymbol *v);

    // The defines a define's initialiser names plainly (members of its
    // class or its bases, or a define of a static class through ".") are
    // evaluated before it, deepest first, on a stack of our own: a chain of
    // defines each using the next costs no recursion, however long. The
    // defines on the stack are marked as being evaluated, as the recursion
    // would have them, so a cycle is reported by the same define. Only the
    // names in front of the first part of the initialiser whose check
    // could report something are taken so (see DefinesInFront): the ones
    // behind it are reached by the check itself, within the nesting limit,
    // so the messages come in the order of the initialiser; a static class
    // named in front of a define it holds gets its index (and its bases)
    // where the check would give it.
    // A link's initialiser is read once for the defines it names, and its
    // tree goes while the defines it waits for are evaluated (it is parsed
    // again then): a long chain of defines holds a few words a link, not a
    // tree.
    using DefineNameList = std::deque<GSDefineSymbol *>;
    struct DefineLink {
        GSDefineSymbol *define;
        // The pending defines its initialiser names in front, in order:
        // from next to end in the ordering's names (each link's behind the
        // one's below it); end is kUnread until they are found.
        uint32_t next;
        uint32_t end;
    };
    static constexpr uint32_t kUnread = UINT32_MAX;
    // The chain's links and their names (in blocks: a long chain or list
    // grows without a copy).
    struct DefineOrdering {
        std::deque<DefineLink> links;
        DefineNameList names;
    };
    // Kept (with its room) from define to define; an ordering begun while
    // one runs (a define reached by the check of one being ordered) has one
    // of its own.
    DefineOrdering defineOrdering_;
    void EvaluateDependenciesFirst(GSDefineSymbol *top, DefineOrdering &ordering);
    // The pending defines v's initialiser names in front of anything its
    // check could report, in the order the check reaches them, each once,
    // appended to names.
    void DefinesInFront(GSDefineSymbol *v, const GSNode *init, DefineNameList &names);
    bool ListNumbers(GSClassSymbol *c, const char *text, size_t length, bool afterOperand, DefineNameList &names);
    static void Unlist(DefineNameList &names, size_t from);
    struct DefineStep {
        const GSNode *node;
        bool done; // its operands are walked: the operator itself is next
    };
    std::vector<DefineStep> defineWalk_;
    std::vector<uint8_t> defineNumeric_; // of each operand walked and not yet taken: an int or float
    // The unit's defines whose state is kDefinePending (or kDefineListed).
    int64_t pendingDefines_ = 0;

    void DefineConstant(GSNode *n, GSDefineSymbol *m);

    void CheckQualifier(GSNode *object);

    bool IsVariableName(const char *name);

    GSClassSymbol *ObjectClass(GSNode *object, int32_t line);

    static int32_t MemberSlot(GSClassSymbol *c, GSVariableSymbol *m);

    static int32_t FunctionSlot(GSClassSymbol *c, GSFunctionSymbol *f);

    void CheckDot(GSNode *n);

    void CheckNew(GSNode *n);

    bool IsClassName(const GSNode *n);

    static bool SameParameter(const GSFunctionSymbol *f, size_t i, const GSNode *arg);

    void CheckCall(GSNode *n);

    bool CheckArguments(GSNode *n, std::vector<GSNode *> &args);

    bool ConvertArguments(GSNode *n, const std::vector<GSNode *> &args, GSFunctionSymbol *f);

    void CheckInherited(GSNode *n, bool viaObject);

    static GSVariableSymbol *FindMemberVariable(GSClassSymbol *c, const char *name);

    void CheckOperator(GSNode *n);

    void CheckBinaryChain(GSNode *top);

    void TypeBinary(GSNode *op);

    void CheckCopy(GSNode *n);

    bool Derives(const char *source, const char *target);

    bool Assignable(int32_t target, const char *targetClass, GSNode *value, int32_t line = -1);

    GSNode *Convert(GSNode *value, int32_t target, const char *targetClass, int32_t line);

    GSUnitMemory &unit_;
    GSSymbolTable &table_;
    bool included_;
    GSClassSymbol *cls_ = nullptr;
    GSFunctionSymbol *fn_ = nullptr;
    std::vector<Scope> scopes_; // the first openScopes_ are open
    size_t openScopes_ = 0;
    LocalTable locals_;
    std::vector<Declared> declared_; // the open scopes' locals, in order
    std::vector<std::unique_ptr<GSVariableSymbol>> spareSymbols_;
    int32_t nextSlot_ = 1;
    int32_t loops_ = 0;
    struct SwitchState {
        int32_t cases;
        bool hasDefault;
    };
    std::vector<SwitchState> switches_;
    std::vector<GSDefineSymbol *> defines_; // the defines this unit declares
    std::vector<GSNode *> paramTypes_;
    GSClassSymbol::ByNameCache byName_; // classes of many functions, their functions sorted by name
    std::vector<ResolveFrame> resolveStack_;
    int32_t keptNamesRead_ = 0; // kept member names below this number are declared
    // Members of kept lists checked after the declarations (defines and
    // members with initialisers), in source order, and the next to check.
    std::vector<GSVariableSymbol *> laterMembers_;
    size_t nextLater_ = 0;
    size_t nextKeptNode_ = 0; // in unit_.keptClassNodes
    // A class's data between its declaration and its check: its nodes
    // stayed, or its entries in spans_ hold later members (and end with 0).
    static constexpr int32_t kClassNodeKept = -2;
    static constexpr int32_t kLaterInSpans = -1;
    static constexpr int32_t kLaterOnly = -3; // no functions: its later members are the next ones
    static constexpr int32_t kLaterBySlot = -4; // no functions, no defines: its initialised members in slot order
    std::vector<GSVariableSymbol *> bySlot_; // kept from class to class
    bool laterInClass_ = false; // the class being declared has some, and lets its nodes go
    bool initialiser_ = false;  // the class being checked makes its initialiser's code
    // The span numbers (+ 1) of the functions of classes whose nodes went
    // after declaration, in class and member order, and the next to check;
    // among them, where a class has later members, -n for n of them, and
    // a 0 behind the class's last entry.
    std::vector<int32_t> spans_;
    size_t nextSpan_ = 0;
    bool releasing_ = false; // the class being declared lets its nodes go
    GSNode recordClass_{}, recordMember_{}; // a compact class record's class and member being read
    std::vector<int32_t> waits_; // handlers counted per open wait // loops inside a switch keep it: case labels go to the innermost switch
    int32_t depth_ = 0;
    bool chainCode_ = false; // the body being read makes its code (so do the chains it drops)
    std::vector<GSNode *> chain_; // binary operators being checked (CheckBinaryChain), innermost last
    bool orderingDefines_ = false; // an ordering of defines runs (one begun within it has its own lists)
    // The base lists' entries of the root unit's classes so far.
    int64_t libraryBaseEntries_ = 0;

    // The containers each unit's checks fill and empty again, kept from
    // one Checker to the next of a thread (a chain of 5,000 small units
    // made and freed a dozen blocks each): see TakeKept and GiveKept.
    struct Kept {
        std::vector<Scope> scopes;
        LocalTable locals;
        std::vector<Declared> declared;
        std::vector<std::unique_ptr<GSVariableSymbol>> spareSymbols;
        std::vector<std::unique_ptr<GSVariableSymbol>> owned;
        std::vector<GSNode *> paramTypes;
        std::vector<ResolveFrame> resolveStack;
        std::vector<GSNode *> chain;
    };
    void TakeKept();
    void GiveKept();
    // This thread's, and whether a Checker holds what it kept.
    struct KeptSlot {
        Kept kept;
        bool taken = false;
    };
    static KeptSlot &Slot();
    bool tookKept_ = false;

public:
    std::vector<std::unique_ptr<GSVariableSymbol>> owned_;
};

} // namespace GSCompiler::checks
