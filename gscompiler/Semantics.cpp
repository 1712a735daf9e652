// The semantic checks: classes, their members and functions enter the
// symbol table; every function body is walked, names are resolved, each
// expression gets its value type, constant expressions are folded and every
// broken rule is reported as an error of the unit.
#include "gscompiler/Backend.h"
#include "gscompiler/CompilerContext.h"
#include "gscompiler/Folding.h"
#include "gscompiler/Limits.h"
#include "gscompiler/Semantics.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

namespace GSCompiler {

namespace {

constexpr int32_t kMaxNesting = 128;
constexpr int32_t kMaxScopeLevel = 63;

bool IsArray(int32_t t) { return t >= kTypeBoolArray && t <= kTypeObjectArray; }
bool IsScalar(int32_t t) { return t >= kTypeBool && t <= kTypeString; }

// The node could not be typed because of an earlier error (or a construct
// the back end does not build): no further message about it.
bool Untyped(const GSNode *n) { return !n || n->valueType == kTypeNone; }

class Abort {};

class Checker {
public:
    Checker(GSUnitMemory &unit, bool included) : unit_(unit), table_(*unit.symbols), included_(included) {}

    void Run() {
        try {
            // Room for the unit's classes and each class's members before
            // they are entered: no index grows while they are declared.
            size_t classes = 0;
            for (GSNode *n = unit_.topLevel.head; n; n = n->next)
                if (n->category == kCatDeclaration && n->kind == kDeclClass) ++classes;
            table_.ReserveGlobals(classes);
            unit_.classes.clear();
            unit_.keptClassNodes.clear();
            unit_.classes.reserve(classes);
            uint32_t previousChunk = 0; // where the class before ends
            for (GSNode *n = unit_.topLevel.head; n;) {
                GSNode *const next = n->next;
                if (n->category == kCatDeclaration && n->kind == kDeclClass) {
                    // A class's nodes go as it is declared (member by
                    // member), unless the checks or code generation read
                    // them (see NodesNeeded); those of the classes before it
                    // that are not kept go with them.
                    const uint32_t chunk = uint32_t(n->index);
                    const bool needed = NodesNeeded(n);
                    if (needed) unit_.KeepClassChunks(previousChunk, chunk);
                    releasing_ = !needed;
                    DeclareClass(n);
                    releasing_ = false;
                    // The class's kept member names are not read again.
                    unit_.ReleaseMemberNames(keptNamesRead_);
                    GSClassSymbol *const c = static_cast<GSClassSymbol *>(n->table);
                    unit_.classes.push_back(c);
                    if (needed && c) {
                        unit_.keptClassNodes.push_back(n);
                        c->data = kClassNodeKept;
                    }
                    unit_.ReleaseClassChunks(chunk);
                    previousChunk = chunk;
                }
                n = next;
            }
            // The top-level list is no longer whole.
            if (unit_.ClassChunksReleased()) unit_.topLevel = GSList{nullptr, nullptr};
            for (GSClassSymbol *c : unit_.classes) CheckClass(c);
        } catch (const Abort &) {
        }
        // A define left unchecked (the checks stopped early) must not point
        // into this unit's tree, which goes before other units are checked.
        for (GSDefineSymbol *v : defines_)
            if (v->defineKind == kDefinePending || v->defineKind == kDefineEvaluating) {
                v->defineKind = kDefineFailed;
                LetDeclGo(v);
            }
    }

private:
    template <typename... A> void Error(int32_t line, const char *format, A... args) {
        ReportUnit(unit_, line, true, format, args...);
    }
    void Plain(const char *text) {
        ++unit_.errors;
        ReportPlain(unit_.sink, "%s", text);
    }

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

    // ---- Classes ----

    // A member with the define specifier is made as a define symbol.
    static GSDefineSymbol *AsDefine(GSVariableSymbol *v) { return static_cast<GSDefineSymbol *>(v); }

    void DeclareClass(GSNode *n) {
        const uint32_t spec = n->flags & 0xFF;
        if (spec & (kSpecPublic | kSpecNative | kSpecThread | kSpecDefine | kSpecConstructor)) {
            Error(n->line, "Class has illegal declaration specifiers, line %d.", int(n->line));
            return;
        }
        if (table_.LookupClass(n->text, false)) {
            Error(n->line, "Class %s has already been declared, line %d.", n->text, int(n->line));
            n->table = nullptr;
            return;
        }
        // The root unit's texts live as long as the compile; an included
        // unit's go when it is checked, so its names are copied.
        GSClassSymbol *c = table_.Make<GSClassSymbol>(included_ ? table_.CopyName(n->text) : n->text);
        c->specifiers = spec;
        c->SetUnitIndex(table_.currentUnit ? table_.currentUnit->index : 0);
        if (!table_.InsertGlobal(c)) {
            GSSymbolTable::Drop(c);
            Error(n->line, "Class %s has already been declared, line %d.", n->text, int(n->line));
            return;
        }
        n->table = c;
        size_t bases = 0;
        for (GSNode *b = n->child[0]; b; b = b->next) ++bases;
        if (bases != 0)
            c->baseNames.Borrow(table_.MakeArray<uint64_t>(GSSparseList<GSClassSymbol::BaseName>::Words(bases)), bases);
        for (GSNode *b = n->child[0]; b; b = b->next) {
            const char *base = b->text ? b->text : "";
            c->baseNames.push_back({included_ ? table_.CopyName(base) : base, b->line});
        }
        size_t members = 0, functions = 0;
        for (GSNode *m = n->child[1]; m; m = m->next) {
            if (m->category != kCatDeclaration) continue;
            if (m->kind == kDeclVarList && (m->flags & kFlagNamesKept))
                members += size_t(m->index);
            else if (m->kind == kDeclVarList)
                for (GSNode *d = m->child[1]; d; d = d->next) ++members;
            else if (m->kind == kDeclFunction || m->kind == kDeclPrototype)
                ++functions;
        }
        c->members.Reserve(members + functions);
        if (functions != 0) c->functions.Borrow(table_.MakeArray<GSFunctionSymbol *>(functions), functions);
        laterInClass_ = false;
        const size_t spansBefore = spans_.size();
        const size_t laterBefore = laterMembers_.size();
        for (GSNode *m = n->child[1]; m;) {
            GSNode *const next = m->next;
            if (m->category == kCatDeclaration && m->kind == kDeclVarList)
                DeclareMembers(c, m);
            else if (m->category == kCatDeclaration && (m->kind == kDeclFunction || m->kind == kDeclPrototype))
                DeclareFunction(c, m);
            // The members before this one are declared: a class whose nodes
            // go lets their chunks go (the next members' nodes lie in this
            // one's chunk or behind it).
            if (releasing_) unit_.ReleaseClassChunksBefore(m);
            m = next;
        }
        if (laterInClass_ && c->functions.empty()) {
            spans_.resize(spansBefore);
            bool defines = false;
            for (size_t i = laterBefore; i < laterMembers_.size(); ++i)
                defines = defines || (laterMembers_[i]->specifiers & kSpecDefine);
            if (!defines) {
                // Only initialised members: their order is their slots'
                // (found through the class when it is checked).
                laterMembers_.resize(laterBefore);
                c->data = kLaterBySlot;
            } else {
                // Only later members: they are the next in laterMembers_
                // whose owner it is (no entries in spans_).
                c->data = kLaterOnly;
            }
        } else if (laterInClass_) {
            // Its entries in spans_ end with a 0 (members come among its
            // functions); data says so until it is checked.
            spans_.push_back(0);
            c->data = kLaterInSpans;
        }
    }

    void DeclareMembers(GSClassSymbol *c, GSNode *list) {
        const uint32_t spec = list->flags & 0xFF;
        if (spec & ~uint32_t(kSpecPublic | kSpecDefine)) {
            Error(list->line, "member declaration has invalid specifiers, line %d.", int(list->line));
            return;
        }
        GSNode *type = list->child[0];
        if (list->flags & kFlagNamesKept) {
            // The members checked later (defines and initialised members)
            // are noted in order with where their initialisers lie: the
            // symbol's data is the initialiser's number + 1 (a define
            // without one: minus its line).
            int32_t later = 0;
            for (int32_t i = 0; i < list->index; ++i) {
                const GSUnitMemory::MemberName &m = unit_.KeptMemberName(list->value.i + i);
                GSVariableSymbol *v = DeclareMember(c, spec, type, m.name, m.line);
                if (!v || (!(spec & kSpecDefine) && m.init < 0)) continue;
                v->data = m.init >= 0 ? m.init + 1 : -m.line;
                if (spec & kSpecDefine) {
                    GSDefineSymbol *define = AsDefine(v);
                    define->defineKind = kDefinePending;
                    define->decl = nullptr;
                    defines_.push_back(define);
                }
                laterMembers_.push_back(v);
                ++later;
            }
            keptNamesRead_ = std::max(keptNamesRead_, list->value.i + list->index);
            // For the class pass: how many (its node, or spans_ where the
            // node goes).
            list->subKind = later;
            if (releasing_ && later > 0) {
                spans_.push_back(-later);
                laterInClass_ = true;
            }
            return;
        }
        for (GSNode *d = list->child[1]; d; d = d->next) {
            GSVariableSymbol *v = DeclareMember(c, spec, type, d->text, d->line);
            if (!v) continue;
            d->table = v;
            if (spec & kSpecDefine) {
                // Checked when its class is checked, or first used.
                GSDefineSymbol *define = AsDefine(v);
                define->defineKind = kDefinePending;
                define->decl = d;
                defines_.push_back(define);
            }
        }
    }

    // A member variable of the class (a define gets no slot); null when
    // one of that name is there.
    GSVariableSymbol *DeclareMember(GSClassSymbol *c, uint32_t spec, const GSNode *type, const char *name,
                                    int32_t line) {
        // The root unit's texts live as long as the compile; an included
        // unit's go when it is checked, so its names are copied.
        const char *kept = included_ ? table_.CopyName(name) : name;
        GSVariableSymbol *v = (spec & kSpecDefine) ? table_.Make<GSDefineSymbol>(kept) : table_.Make<GSVariableSymbol>(kept);
        v->valueType = type->subKind;
        if (type->text) v->className = included_ ? table_.CopyName(type->text) : type->text;
        v->specifiers = spec;
        v->owner = c;
        v->scopeLevel = 0;
        if (!c->AddMember(v)) {
            GSSymbolTable::Drop(v);
            Error(line, "Variable %s already declared in this scope, line %d.", name, int(line));
            return nullptr;
        }
        if (!(spec & kSpecDefine)) {
            if (c->variableCount == kMaxMemberVariables)
                Error(line, "too many member variables in class %s (at most %d), line %d.", c->name,
                      int(kMaxMemberVariables), int(line));
            v->index = c->variableCount++;
        }
        return v;
    }

    // What the parse kept of the parameters of a function whose body (and
    // parameter nodes) it dropped; null for a function with its chain.
    const GSUnitMemory::BodySpan *KeptParams(const GSNode *f) const {
        if (f->kind != kDeclFunction || f->child[1] || f->value.i <= 0 || size_t(f->value.i) > unit_.bodySpans.size())
            return nullptr;
        const GSUnitMemory::BodySpan &span = unit_.bodySpans[size_t(f->value.i - 1)];
        return span.paramCount > 0 ? &span : nullptr;
    }

    // The type nodes of a function's parameters, in order (in a buffer
    // kept from function to function).
    const std::vector<GSNode *> &ParamTypes(const GSNode *f) {
        std::vector<GSNode *> &types = paramTypes_;
        types.clear();
        for (GSNode *p = f->child[1]; p; p = p->next) types.push_back(p->child[0]);
        if (const GSUnitMemory::BodySpan *span = KeptParams(f))
            for (uint32_t i = 0; i < span->paramCount; ++i) types.push_back(unit_.params[span->firstParam + i].type);
        return types;
    }

    static std::string TypeKeyName(const GSNode *type) {
        if ((type->subKind == kTypeObject || type->subKind == kTypeObjectArray) && type->text)
            return type->subKind == kTypeObjectArray ? std::string(type->text) + "[]" : std::string(type->text);
        return TypeName(type->subKind, nullptr);
    }

    void DeclareFunction(GSClassSymbol *c, GSNode *f) {
        const uint32_t spec = f->flags & 0xFF;
        if ((spec & (kSpecStatic | kSpecGame | kSpecDefine)) ||
            ((spec & kSpecNative) && (spec & kSpecThread))) {
            Error(f->line, "Function has illegal declaration specifiers, line %d.", int(f->line));
            return;
        }
        GSNode *ret = f->child[0];
        if ((spec & kSpecThread) && ret->subKind != kTypeVoid) {
            Error(f->line, "thread function must return void, line %d.", int(f->line));
            return;
        }
        const std::vector<GSNode *> &paramTypes = ParamTypes(f);
        if (paramTypes.size() > size_t(kMaxArguments)) {
            Error(f->line, "too many parameters (at most %d), line %d.", int(kMaxArguments), int(f->line));
            return;
        }
        std::string key = std::string("::") + f->text + "(";
        bool first = true;
        for (GSNode *type : paramTypes) {
            if (!first) key += ",";
            first = false;
            key += TypeKeyName(type);
        }
        key += ")";
        std::string signature = "$";
        signature += TypeKeyName(ret);
        signature += '@';
        signature += key;
        if (GSSymbol *old = c->FindMember(key.c_str())) {
            GSFunctionSymbol *o = static_cast<GSFunctionSymbol *>(old);
            if (old->kind != kSymFunction) return;
            if (signature != o->signature) {
                Error(f->line, "Function differs only by return type, line %d.", int(f->line));
                return;
            }
            if (!(o->specifiers & kSpecPrototype) || f->kind == kDeclPrototype) {
                Error(f->line, "Function %s already declared, line %d.", f->text, int(f->line));
                return;
            }
            if ((o->specifiers & 0xFF) != spec) {
                Error(f->line, "Function specifiers differ from prototype, line %d.", int(f->line));
                return;
            }
            o->specifiers &= ~kSpecPrototype;
            o->line = f->line;
            f->table = o;
            return;
        }
        // The key is the signature's end: one copy serves both (a signature
        // too long for the table's texts is "", and the key is copied alone).
        const char *signatureCopy = table_.CopyName(signature.c_str());
        const char *keyCopy =
            *signatureCopy ? signatureCopy + (signature.size() - key.size()) : table_.CopyName(key.c_str());
        GSFunctionSymbol *fn = table_.Make<GSFunctionSymbol>(keyCopy);
        // The root unit's texts live as long as the compile; an included
        // unit's go when it is checked, so its names are copied.
        fn->plainName = included_ ? table_.CopyName(f->text) : f->text;
        fn->signature = signatureCopy;
        fn->valueType = ret->subKind;
        if (ret->text) fn->className = included_ ? table_.CopyName(ret->text) : ret->text;
        fn->specifiers = spec | (f->kind == kDeclPrototype ? kSpecPrototype : 0);
        fn->owner = c;
        fn->scopeLevel = 0;
        if (!paramTypes.empty()) {
            GSFunctionSymbol::Parameter *parameters = table_.MakeArray<GSFunctionSymbol::Parameter>(paramTypes.size());
            for (size_t i = 0; i < paramTypes.size(); ++i)
                parameters[i] = {paramTypes[i]->subKind, paramTypes[i]->text ? table_.CopyName(paramTypes[i]->text) : ""};
            fn->parameterList = parameters;
            fn->parameterCount = uint32_t(paramTypes.size());
        }
        fn->line = f->line;
        fn->data = int32_t(paramTypes.size()); // parameter slots, with or without a body
        if (!c->AddMember(fn)) {
            GSSymbolTable::Drop(fn);
            Error(f->line, "Function %s already declared, line %d.", f->text, int(f->line));
            return;
        }
        if (c->FunctionCount() == kMaxFunctions)
            Error(f->line, "too many functions in class %s (at most %d), line %d.", c->name, int(kMaxFunctions),
                  int(f->line));
        fn->index = c->FunctionCount();
        c->functions.push_back(fn);
        if (releasing_) spans_.push_back(f->value.i); // checked from its span
        if (spec & kSpecThread) {
            c->hasThread = true;
            c->specifiers |= kSpecGame;
        }
        f->table = fn;
    }

    // Resolves the class's bases (bases first, on a stack of our own, so a
    // long chain of classes declared before their bases needs no deep
    // recursion); false when the derivation is broken.
    struct ResolveFrame {
        GSClassSymbol *c;
        size_t next = 0; // the base being resolved
        int32_t variables = 0, functions = 0, depth = 0, depthLine = 0;
        bool ok = true;
        std::unordered_set<const GSClassSymbol *> seen = {}; // the classes in c's list of bases
    };
    bool Resolve(GSClassSymbol *top) {
        if (top->resolveState == 2) return true;
        if (top->resolveState == 3) return false;
        std::vector<ResolveFrame> &stack = resolveStack_; // kept from class to class
        stack.clear();
        top->resolveState = 1;
        stack.push_back({top});
        while (!stack.empty()) {
            ResolveFrame &f = stack.back();
            GSClassSymbol *c = f.c;
            if (f.next == c->baseNames.size()) {
                FinishResolve(f.c, f.ok, f.variables, f.functions, f.depth, f.depthLine);
                stack.pop_back();
                continue;
            }
            const size_t i = f.next;
            const char *name = c->baseNames[i].name;
            const int line = int(c->baseNames[i].line);
            GSClassSymbol *b = table_.LookupClass(name);
            if (!b) {
                Error(line, "Class %s has not been declared, line %d.", name, line);
            } else if (b->resolveState == 1 || b == c) {
                Error(line, "Class %s and %s causes cyclic derivation, line %d.", c->name, name, line);
            } else if (b->specifiers & kSpecFinal) {
                Error(line, "Cannot extend final class %s, line %d.", name, line);
            } else if (b->specifiers & kSpecStatic) {
                Error(line, "Cannot extend static class %s, line %d.", name, line);
            } else if (b->resolveState == 0) {
                // The base first; this base is looked at again once it is done.
                b->resolveState = 1;
                stack.push_back({b});
                continue;
            } else if (b->resolveState == 2) {
                ++f.next;
                // The base list's limits are checked on its length before
                // anything of it is made: the list can double with each
                // class that names one base twice.
                const int64_t entries = int64_t(c->baseEntries) + 1 + int64_t(b->baseEntries);
                if (entries > kMaxBaseEntries) {
                    Error(line, "class %s has too many base classes with theirs (at most %d), line %d.", c->name,
                          int(kMaxBaseEntries), line);
                    f.ok = false;
                    continue;
                }
                // The root unit's classes are written to the library, each
                // entry of their base lists in 36 bytes; its sizes are
                // 32-bit.
                if (c->UnitIndex() == 0 && libraryBaseEntries_ + 1 + int64_t(b->baseEntries) > kMaxLibraryBaseEntries) {
                    if (f.ok) // once a class
                        Error(line, "class %s has too many base classes with theirs for one library (at most %lld in all), line %d.",
                          c->name, (long long)kMaxLibraryBaseEntries, line);
                    f.ok = false;
                    continue;
                }
                if (c->UnitIndex() == 0) libraryBaseEntries_ += 1 + int64_t(b->baseEntries);
                c->baseEntries = uint32_t(entries);
                c->baseNames[i].symbol = b;
                if (b->depth + 1 > f.depth) {
                    f.depth = b->depth + 1;
                    f.depthLine = line;
                }
                // Each class once, where the list first names it.
                AddBase(f, {b, f.variables + b->firstVariableSlot, f.functions + b->firstFunctionSlot});
                for (const GSClassSymbol::Base &e : b->bases)
                    AddBase(f, {e.symbol, f.variables + e.variableSlot, f.functions + e.functionSlot});
                f.variables += b->firstVariableSlot + b->variableCount;
                f.functions += b->firstFunctionSlot + b->FunctionCount();
                continue;
            }
            // A broken base (reported here, or silently when its own
            // derivation was reported).
            ++f.next;
            f.ok = false;
        }
        return top->resolveState == 2;
    }

    // Adds a base to the list of the frame's class unless the list holds
    // it already.
    static void AddBase(ResolveFrame &f, const GSClassSymbol::Base &base) {
        if (f.seen.insert(base.symbol).second) f.c->bases.push_back(base);
    }

    // A class whose bases are all resolved: its slots follow theirs, within
    // the library's limits.
    void FinishResolve(GSClassSymbol *c, bool ok, int32_t variables, int32_t functions, int32_t depth, int32_t line) {
        c->firstVariableSlot = variables;
        c->firstFunctionSlot = functions;
        c->depth = int16_t(depth);
        if (ok && depth > kMaxDerivationDepth) {
            Error(line, "class %s derives through more than %d levels of classes, line %d.", c->name,
                  int(kMaxDerivationDepth), int(line));
            ok = false;
        }
        // A class too large by itself was reported at its member.
        if (ok && c->variableCount <= kMaxMemberVariables &&
            int64_t(variables) + c->variableCount > kMaxMemberVariables) {
            Error(line, "too many member variables in class %s (at most %d), line %d.", c->name,
                  int(kMaxMemberVariables), int(line));
            ok = false;
        }
        if (ok && c->FunctionCount() <= kMaxFunctions && int64_t(functions) + c->FunctionCount() > kMaxFunctions) {
            Error(line, "too many functions in class %s (at most %d), line %d.", c->name, int(kMaxFunctions),
                  int(line));
            ok = false;
        }
        c->resolveState = ok ? 2 : 3;
    }

    // Whether the checks or code generation read a class's nodes again
    // once it is declared: a define, an initialiser, a prototype, a type
    // that is no primitive type shared by the unit (a class type is looked
    // up and its line reported), a function whose body or parameter nodes
    // stayed. Otherwise the checks need only each declared function's
    // span, which its declaration notes in spans_ (in member order, as the
    // class's functions are listed).
    bool NodesNeeded(const GSNode *n) const {
        if (!unit_.discardBodies) return true;
        const auto shared = [this](const GSNode *type) {
            return type && type->subKind >= 0 && type->subKind < GSUnitMemory::kSharedTypes &&
                   unit_.sharedTypes[type->subKind] == type;
        };
        for (const GSNode *m = n->child[1]; m; m = m->next) {
            if (m->category != kCatDeclaration) return true;
            if (m->kind == kDeclVarList) {
                if (!shared(m->child[0])) return true;
                if ((m->flags & kSpecDefine) && !(m->flags & kFlagNamesKept)) return true;
                for (const GSNode *d = m->child[1]; d; d = d->next)
                    if (d->child[0]) return true;
            } else if (m->kind == kDeclFunction) {
                if (m->child[1] || m->child[2] || m->value.i <= 0 || size_t(m->value.i) > unit_.bodySpans.size() ||
                    !shared(m->child[0]))
                    return true;
                if (const GSUnitMemory::BodySpan *kept = KeptParams(m))
                    for (uint32_t i = 0; i < kept->paramCount; ++i)
                        if (!shared(unit_.params[kept->firstParam + i].type)) return true;
            } else {
                return true;
            }
        }
        return false;
    }

    void CheckClass(GSClassSymbol *c) {
        if (!c) return;
        const bool laterInSpans = c->data == kLaterInSpans;
        const bool laterOnly = c->data == kLaterOnly;
        const bool laterBySlot = c->data == kLaterBySlot;
        GSNode *const node = c->data == kClassNodeKept && nextKeptNode_ < unit_.keptClassNodes.size()
                                 ? unit_.keptClassNodes[nextKeptNode_++]
                                 : nullptr;
        c->data = 0;
        // The root unit's class initialiser is made as the members are
        // checked (not after an error: no library is written then).
        initialiser_ = !included_;
        if (initialiser_) BeginInitialiserCode(table_);
        if (!node) {
            // Its nodes are gone: each function is checked from its symbol
            // and its body's span, the members with initialisers (and the
            // defines) from what their declaration noted.
            cls_ = c;
            if (Resolve(c)) CheckOverrides(c);
            size_t function = 0;
            if (laterOnly) {
                size_t count = 0;
                while (nextLater_ + count < laterMembers_.size() && laterMembers_[nextLater_ + count]->owner == c) ++count;
                CheckLaterMembers(int32_t(count));
            } else if (laterBySlot) {
                // Each in its slot's place (its own variables are numbered
                // from 0 in declaration order).
                std::vector<GSVariableSymbol *> &members = bySlot_;
                members.assign(size_t(c->variableCount), nullptr);
                c->members.ForEachIndexed([&members](GSSymbol *m) {
                    if (m->kind == kSymVariable && m->data > 0 && m->index >= 0 && size_t(m->index) < members.size())
                        members[size_t(m->index)] = static_cast<GSVariableSymbol *>(m);
                });
                for (GSVariableSymbol *v : members)
                    if (v) CheckLaterMember(v);
            }
            for (;;) {
                int32_t number;
                if (laterInSpans) {
                    number = spans_[nextSpan_++];
                    if (number == 0) break;
                    if (number < 0) {
                        CheckLaterMembers(-number);
                        continue;
                    }
                } else {
                    if (function == c->functions.size()) break;
                    number = spans_[nextSpan_++];
                }
                if (function == c->functions.size()) throw Abort();
                GSFunctionSymbol *fn = c->functions[function++];
                GSNode f;
                std::memset(static_cast<void *>(&f), 0, sizeof f);
                f.category = kCatDeclaration;
                f.kind = kDeclFunction;
                f.line = fn->line;
                f.value.i = number;
                CheckFunction(fn, &f);
            }
            EndClassInitialiser(c);
            cls_ = nullptr;
            return;
        }
        GSNode *n = node;
        cls_ = c;
        if (Resolve(c)) CheckOverrides(c);
        for (GSNode *m = n->child[1]; m; m = m->next) {
            if (m->category != kCatDeclaration) continue;
            if (m->kind == kDeclVarList) {
                CheckClassType(m->child[0]);
                if (m->flags & kFlagNamesKept) {
                    if (m->subKind > 0) CheckLaterMembers(m->subKind);
                    continue;
                }
                if (m->flags & kSpecDefine) {
                    for (GSNode *d = m->child[1]; d; d = d->next)
                        if (d->table) EvaluateDefine(AsDefine(static_cast<GSVariableSymbol *>(d->table)));
                    continue;
                }
                for (GSNode *d = m->child[1]; d; d = d->next)
                    if (d->child[0] && d->table) {
                        d->child[0] = CheckInitialiser(static_cast<GSVariableSymbol *>(d->table), d->child[0], d->line);
                    }
            } else if (m->kind == kDeclFunction && m->table) {
                CheckFunction(static_cast<GSFunctionSymbol *>(m->table), m);
            } else if (m->kind == kDeclPrototype) {
                CheckClassType(m->child[0]);
            }
        }
        EndClassInitialiser(c);
        cls_ = nullptr;
    }

    // A member's initialiser: checked, converted to the member's type and,
    // in the root unit while no error was found, its code made.
    GSNode *CheckInitialiser(GSVariableSymbol *v, GSNode *init, int32_t line) {
        CheckExpr(init);
        init = Convert(init, v->valueType, v->className, line);
        if (initialiser_ && unit_.errors == 0)
            InitialiserCode(init, cls_->firstVariableSlot + v->index, IsReference(v->valueType), line);
        return init;
    }
    static bool IsReference(int32_t t) {
        return (t >= kTypeString && t <= kTypeObject) || (t >= kTypeBoolArray && t <= kTypeObjectArray) ||
               t == kTypeNull;
    }

    // The class's initialiser is complete: its record (when it has code)
    // is noted in the class's data (+ 1) for the class pass.
    void EndClassInitialiser(GSClassSymbol *c) {
        if (!initialiser_) return;
        initialiser_ = false;
        const int32_t number = EndInitialiserCode(unit_.bodies);
        if (number >= 0 && unit_.errors == 0) c->data = number + 1;
    }

    // The next count members noted at declaration (laterMembers_): each
    // define is evaluated, each other member's initialiser parsed again
    // from the source, checked, its code made, and its nodes let go.
    void CheckLaterMembers(int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            if (nextLater_ >= laterMembers_.size()) throw Abort();
            CheckLaterMember(laterMembers_[nextLater_++]);
        }
    }
    void CheckLaterMember(GSVariableSymbol *v) {
        {
            if (v->specifiers & kSpecDefine) {
                EvaluateDefine(AsDefine(v));
                return;
            }
            const int32_t number = v->data - 1;
            v->data = 0;
            if (number < 0 || size_t(number) >= unit_.initSpans.size() || size_t(number) < unit_.initSpans.Kept()) {
                Plain("Internal compiler error.");
                return;
            }
            const GSUnitMemory::InitSpan span = unit_.initSpans[size_t(number)];
            const int32_t outer = unit_.CurrentRegion();
            const int32_t region = unit_.NewRegion();
            unit_.UseRegion(region);
            if (GSNode *init = InitialiserTree(span))
                CheckInitialiser(v, init, span.declLine);
            else
                Plain("Internal compiler error.");
            unit_.UseRegion(outer);
            unit_.ReleaseRegion(region);
            // Members are checked in source order (a define used first
            // elsewhere lies behind): no initialiser up to this one is
            // read again.
            unit_.initSpans.ReleaseBelow(size_t(number) + 1);
        }
    }

    // An initialiser's tree in the current region: its constant, or its
    // text parsed again; null when that fails.
    GSNode *InitialiserTree(const GSUnitMemory::InitSpan &span) {
        if (!span.IsConstant()) return ParseInitText(unit_, span);
        GSNode *n = NewNode(unit_, kCatExpression, kExprConstant, int32_t(span.end - span.kConstantEnd), span.line);
        if (!n) return nullptr;
        std::memcpy(&n->value, &span.start, sizeof span.start);
        return n;
    }

    // A define's declarator: its node, or one made in a region of its own
    // from its initialiser's place in the source (the region is the node's
    // index; it goes with LetDeclGo). Null for a define of no declarator.
    GSNode *DefineDecl(GSDefineSymbol *v) {
        if (v->decl || v->data == 0) return v->decl;
        const int32_t number = v->data > 0 ? v->data - 1 : -1;
        const int32_t outer = unit_.CurrentRegion();
        const int32_t region = unit_.NewRegion();
        unit_.UseRegion(region);
        GSNode *init = nullptr;
        int32_t line = -v->data;
        if (number >= 0) {
            if (size_t(number) >= unit_.initSpans.size() || size_t(number) < unit_.initSpans.Kept()) {
                unit_.UseRegion(outer);
                unit_.ReleaseRegion(region);
                return nullptr;
            }
            const GSUnitMemory::InitSpan span = unit_.initSpans[size_t(number)];
            line = span.declLine;
            init = InitialiserTree(span);
        }
        GSNode *d = (number < 0 || init) ? NewNode(unit_, kCatDeclaration, kDeclVariable, -1, line) : nullptr;
        unit_.UseRegion(outer);
        if (!d) {
            unit_.ReleaseRegion(region);
            return nullptr;
        }
        d->text = const_cast<char *>(v->name);
        d->child[0] = init;
        d->index = region;
        d->flags |= kFlagOwnRegion;
        v->data = 0;
        v->decl = d;
        return d;
    }
    // A define's declarator goes (with its region, where it has one).
    void LetDeclGo(GSDefineSymbol *v) {
        GSNode *d = v->decl;
        v->decl = nullptr;
        v->data = 0;
        if (d && (d->flags & kFlagOwnRegion)) unit_.ReleaseRegion(d->index);
    }

    void CheckOverrides(GSClassSymbol *c) {
        for (GSFunctionSymbol *f : c->functions)
            for (const GSClassSymbol::Base &b : c->bases)
                if (GSSymbol *s = b.symbol->FindMember(f->name))
                    if (s->kind == kSymFunction && (s->specifiers & kSpecFinal)) {
                        Error(f->line, "Cannot override final function, line %d.", int(f->line));
                        break;
                    }
    }

    // A class type must name a declared class.
    bool CheckClassType(GSNode *type) {
        if (!type || !type->text || (type->subKind != kTypeObject && type->subKind != kTypeObjectArray)) return true;
        if (table_.LookupClass(type->text)) return true;
        Error(type->line, "object<%s> not declared, line %d.", type->text, int(type->line));
        return false;
    }

    // ---- Functions ----

    struct Scope {
        std::vector<GSVariableSymbol *> symbols;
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
            try {
                checker.CheckStatement(s);
                lastIsReturn = s->category == kCatStatement && s->kind == kStmtReturn;
                if (generate && checker.unit_.errors == 0) BodyStatementCode(s);
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
            checker.unit_.FreeTree(s);
            return true;
        }

        // A switch read a statement at a time: what CheckStatement does
        // before and after its block's statements, which come in between.
        // Its value's message (its line is the switch's, known at its end)
        // keeps its place among the messages.
        struct OpenSwitch {
            MessageQueue::Place place; // "switch expression not integral" waiting for its line
            bool reported = false;
            bool code = false;   // its head was made
            int32_t line = 0;    // its value's (where a stop leaves the message)
        };
        std::vector<OpenSwitch> switches;

        int BeginSwitch(GSNode *value, uint32_t cases) override {
            // The switch and its block are two levels: one that would pass
            // the limit is read whole, and the checks stop at its node.
            if (checker.depth_ + 2 > kMaxNesting) return 0;
            try {
                ++checker.depth_;
                OpenSwitch open;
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
                switches.push_back(open);
            } catch (...) {
                failure = std::current_exception();
                return -1;
            }
            for (GSNode *e = value; e;) {
                GSNode *const next = e->next;
                checker.unit_.FreeTree(e);
                e = next;
            }
            return 1;
        }

        bool EndSwitch(GSNode *node) override {
            try {
                const OpenSwitch open = switches.back();
                switches.pop_back();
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
            checker.unit_.FreeTree(l);
            checker.unit_.FreeTree(r);
            if (op->kind == kExprOperator) op->child[0] = op->child[1] = nullptr;
            return true;
        }

        // The switches still open when the body's reading stopped: their
        // scopes close, and a waiting message takes its value's line.
        void Unwind() {
            while (!switches.empty()) {
                const OpenSwitch &open = switches.back();
                if (open.reported)
                    FillUnitReport(checker.unit_, open.place, open.line, "switch expression not integral, line %d.",
                                   int(open.line));
                checker.CloseScope();
                checker.switches_.pop_back();
                checker.depth_ -= 2;
                switches.pop_back();
            }
        }
    };

    // A function's checks begin: its return type, then a scope holding its
    // parameters, whose slots come first.
    void BeginFunction(GSFunctionSymbol *fn, GSNode *f) {
        fn_ = fn;
        nextSlot_ = 1;
        loops_ = 0;
        switches_.clear();
        waits_.clear();
        CheckClassType(f->child[0]);
        OpenScope();
        for (GSNode *p = f->child[1]; p; p = p->next) {
            CheckClassType(p->child[0]);
            Declare(p, p->child[0]);
        }
        fn->data = nextSlot_ - 1; // parameter slots
    }

    void CheckDroppedFunction(GSFunctionSymbol *fn, GSNode *f) {
        const int32_t region = unit_.NewRegion();
        unit_.UseRegion(region);
        GSUnitMemory::BodySpan &span = unit_.bodySpans[size_t(f->value.i - 1)];
        // Parameters kept without their nodes get nodes in the body's
        // region while it is checked.
        const GSUnitMemory::BodySpan *kept = KeptParams(f);
        if (kept) {
            GSList chain{nullptr, nullptr};
            for (uint32_t i = 0; i < kept->paramCount; ++i) {
                const GSUnitMemory::Param &param = unit_.params[kept->firstParam + i];
                GSNode *p = NewNode(unit_, kCatDeclaration, kDeclParameter, -1, param.line);
                if (!p) throw Abort();
                p->text = const_cast<char *>(param.name);
                p->child[0] = param.type;
                chain = Append(chain, p);
            }
            f->child[1] = chain.head;
        }
        BeginFunction(fn, f);
        // The root unit's code is made while the body is read (not after an
        // error: no library is written then).
        StatementReader reader(*this, !included_);
        if (reader.generate) BeginBodyCode(table_, fn, span.end - span.start);
        unit_.bodyReader = &reader;
        GSNode *const body = ParseBodyText(unit_, span);
        unit_.bodyReader = nullptr;
        const auto letGo = [&] {
            reader.Unwind();
            CloseScope();
            for (auto &local : owned_) spareSymbols_.push_back(std::move(local));
            owned_.clear();
            fn_ = nullptr;
            unit_.UseRegion(0);
            unit_.ReleaseRegion(region);
            if (kept) f->child[1] = nullptr;
        };
        if (reader.failure) {
            letGo();
            std::rethrow_exception(reader.failure);
        }
        span.parsed = body != nullptr;
        if (!body) {
            letGo();
            if (unit_.bodiesSkipped) {
                // A syntax error: the unit is parsed whole again, which
                // reports it (and nothing checked here).
                unit_.bodyFailed = true;
                ++unit_.errors;
            } else {
                Plain("Internal compiler error.");
            }
            return;
        }
        if (!reader.lastIsReturn) {
            if (fn->valueType != kTypeVoid) {
                const int line = int(body->line);
                Error(line, "expecting return type of %s, line %d.", TypeName(fn->valueType, fn->className).c_str(),
                      line);
            } else {
                GSNode *ret = NewNode(unit_, kCatStatement, kStmtReturn, 0, body->line);
                if (!ret) throw Abort();
                if (reader.generate && unit_.errors == 0) BodyStatementCode(ret);
            }
        }
        CloseScope();
        // The tree keeps what code generation needs (slots, types, class
        // names in the unit's texts): the local symbols go now (their
        // memory is kept for the next function's).
        for (auto &local : owned_) spareSymbols_.push_back(std::move(local));
        owned_.clear();
        // Locals: every slot after the parameters.
        fn->localSlots = nextSlot_ - 1 - fn->data;
        fn_ = nullptr;
        if (reader.generate && unit_.errors == 0) fn->bodyCode = int32_t(EndBodyCode(unit_.bodies, fn));
        unit_.UseRegion(0);
        unit_.ReleaseRegion(region);
        f->child[2] = nullptr;
        if (kept) {
            f->child[1] = nullptr;
            // Functions are checked in source order: no kept parameter up
            // to these is read again.
            unit_.params.ReleaseBelow(kept->firstParam + kept->paramCount);
        }
        unit_.ReleaseParsedSpans();
    }

    void CheckFunction(GSFunctionSymbol *fn, GSNode *f) {
        if (!f->child[2] && f->value.i > 0 && size_t(f->value.i) <= unit_.bodySpans.size()) {
            CheckDroppedFunction(fn, f);
            return;
        }
        // A body the parse kept (a whole parse): checked as it stands.
        BeginFunction(fn, f);
        GSNode *body = f->child[2];
        GSNode *last = nullptr;
        if (body) {
            for (GSNode *s = body->child[0]; s; s = s->next) {
                CheckStatement(s);
                last = s;
            }
        }
        if (!last || last->category != kCatStatement || last->kind != kStmtReturn) {
            if (fn->valueType != kTypeVoid) {
                const int line = int(body ? body->line : f->line);
                Error(line, "expecting return type of %s, line %d.",
                      TypeName(fn->valueType, fn->className).c_str(), line);
            } else if (body) {
                GSNode *ret = NewNode(unit_, kCatStatement, kStmtReturn, 0, body->line);
                if (!ret) throw Abort();
                if (last)
                    last->next = ret;
                else
                    body->child[0] = ret;
            }
        }
        CloseScope();
        // The tree keeps what code generation needs (slots, types, class
        // names in the unit's texts): the local symbols go now (their
        // memory is kept for the next function's).
        for (auto &local : owned_) spareSymbols_.push_back(std::move(local));
        owned_.clear();
        // Locals: every slot after the parameters.
        fn->localSlots = nextSlot_ - 1 - fn->data;
        fn_ = nullptr;
        // The root unit's code of the body is made now, while its tree is
        // here (not after an error: no library is written then); then the
        // body's nodes and texts go.
        if (!included_ && unit_.errors == 0 && body) {
            fn->bodyCode = int32_t(GenerateBody(unit_.bodies, table_, fn, body));
        }
        unit_.UseRegion(0);
        f->child[2] = nullptr;
    }

    // Scopes, the table's entries and local symbols are reused from
    // function to function: checking a body allocates nothing once the
    // first bodies have been checked.
    void OpenScope() {
        if (openScopes_ == scopes_.size()) scopes_.emplace_back();
        scopes_[openScopes_++].symbols.clear();
    }
    void CloseScope() {
        for (GSVariableSymbol *v : scopes_[openScopes_ - 1].symbols) {
            auto it = locals_.find(v->name);
            it->second.pop_back();
            if (it->second.empty()) spareNames_.push_back(locals_.extract(it));
        }
        --openScopes_;
    }

    // The innermost local of that name, or null. Locals are kept by name
    // (each name's stack of declarations), so thousands of locals cost no
    // scan of every scope per name.
    GSVariableSymbol *FindLocal(const char *name) const {
        auto it = locals_.find(name);
        return it == locals_.end() ? nullptr : it->second.back();
    }

    GSVariableSymbol *Declare(GSNode *decl, GSNode *type) {
        const int32_t depth = int32_t(openScopes_);
        if (GSVariableSymbol *old = FindLocal(decl->text); old && old->data == depth) {
            Error(decl->line, "Variable %s already declared in this scope, line %d.", decl->text, int(decl->line));
            return nullptr;
        }
        // Local symbols live while their function is checked; their names
        // and class names stay in the unit's texts, which the tree uses.
        if (spareSymbols_.empty()) {
            owned_.emplace_back(new GSVariableSymbol(decl->text));
        } else {
            owned_.push_back(std::move(spareSymbols_.back()));
            spareSymbols_.pop_back();
            std::destroy_at(owned_.back().get());
            std::construct_at(owned_.back().get(), decl->text);
        }
        GSVariableSymbol *v = owned_.back().get();
        v->valueType = type->subKind;
        if (type->text) v->className = type->text;
        if (nextSlot_ == kMaxLocalSlots + 1)
            Error(decl->line, "too many local variables (at most %d with the parameters), line %d.",
                  int(kMaxLocalSlots), int(decl->line));
        v->index = nextSlot_++;
        v->scopeLevel = depth > kMaxScopeLevel ? kMaxScopeLevel : depth;
        v->data = depth; // the block it belongs to
        scopes_[openScopes_ - 1].symbols.push_back(v);
        auto named = locals_.find(v->name);
        if (named == locals_.end() && !spareNames_.empty()) {
            auto entry = std::move(spareNames_.back());
            spareNames_.pop_back();
            entry.key() = v->name;
            named = locals_.insert(std::move(entry)).position;
        } else if (named == locals_.end()) {
            named = locals_.emplace(v->name, std::vector<GSVariableSymbol *>()).first;
        }
        named->second.push_back(v);
        decl->index = v->index;
        return v;
    }

    // ---- Statements ----

    void CheckStatement(GSNode *s) {
        Depth guard(*this, s);
        if (s->category == kCatExpression) {
            CheckExpr(s);
            return;
        }
        if (s->category == kCatDeclaration) {
            if (s->kind != kDeclVarList) {
                Plain("Internal compiler error.");
                return;
            }
            if (s->flags & 0xFF) {
                Error(s->line, "variable declaration has illegal specifiers, line %d.", int(s->line));
                return;
            }
            if (!CheckClassType(s->child[0])) return;
            for (GSNode *d = s->child[1]; d; d = d->next) {
                if (d->child[0]) {
                    CheckExpr(d->child[0]);
                    d->child[0] = Convert(d->child[0], s->child[0]->subKind, s->child[0]->text, d->line);
                }
                Declare(d, s->child[0]);
            }
            return;
        }
        switch (s->kind) {
        case kStmtReturn: {
            GSNode *value = s->child[0] ? CheckChain(s->child[0]) : nullptr;
            const int32_t want = fn_->valueType;
            if (!value) {
                if (want != kTypeVoid)
                    Error(s->line, "return type mismatch, expecting %s, line %d.",
                          TypeName(want, fn_->className).c_str(), int(s->line));
            } else if (!Untyped(value)) {
                if (want == kTypeVoid || !Assignable(want, fn_->className, value))
                    Error(s->line, "return type mismatch, expecting %s, line %d.",
                          TypeName(want, fn_->className).c_str(), int(s->line));
                else
                    ReplaceLast(s->child[0], value, Convert(value, want, fn_->className, s->line));
            }
            return;
        }
        case kStmtBreak:
            if (loops_ == 0 && switches_.empty()) Error(s->line, "illegal break, line %d.", int(s->line));
            return;
        case kStmtContinue:
            if (loops_ == 0) Error(s->line, "illegal continue, line %d.", int(s->line));
            return;
        case kStmtIf:
        case kStmtWhile:
            // An "else if" chain is one statement nested as deep as it is
            // long: its arms are checked in turn, each at the first one's
            // level.
            for (;;) {
                GSNode *cond = s->child[0] ? CheckChain(s->child[0]) : nullptr;
                if (!cond || (!Untyped(cond) && (cond->valueType == kTypeVoid || cond->valueType == kTypeVoidArray)))
                    Error(s->line,
                          s->kind == kStmtIf ? "invalid if expression, line %d." : "invalid while expression, line %d.",
                          int(s->line));
                if (s->kind == kStmtWhile) ++loops_;
                if (s->child[1]) CheckStatement(s->child[1]);
                if (s->kind == kStmtWhile) --loops_;
                GSNode *const otherwise = s->child[2];
                if (otherwise && s->kind == kStmtIf && otherwise->category == kCatStatement &&
                    otherwise->kind == kStmtIf) {
                    s = otherwise;
                    continue;
                }
                if (otherwise) CheckStatement(otherwise);
                return;
            }
        case kStmtFor: {
            if (s->child[0]) CheckChain(s->child[0]);
            GSNode *cond = s->child[1] ? CheckChain(s->child[1]) : nullptr;
            if (cond && !Untyped(cond) && (cond->valueType == kTypeVoid || cond->valueType == kTypeVoidArray))
                Error(s->line, "invalid for expression, line %d.", int(s->line));
            if (s->child[2]) CheckChain(s->child[2]);
            ++loops_;
            if (s->child[3]) CheckStatement(s->child[3]);
            --loops_;
            return;
        }
        case kStmtSwitch: {
            GSNode *value = s->child[0] ? CheckChain(s->child[0]) : nullptr;
            if (value && !Untyped(value) && value->valueType != kTypeInt)
                Error(s->line, "switch expression not integral, line %d.", int(s->line));
            switches_.push_back({0, false});
            if (s->child[1]) CheckStatement(s->child[1]);
            const SwitchState state = switches_.back();
            switches_.pop_back();
            s->index = state.cases;
            if (state.cases == 0) Error(s->line, "switch statement without case, line %d.", int(s->line));
            else if (!state.hasDefault) Error(s->line, "switch statement without default, line %d.", int(s->line));
            return;
        }
        case kStmtCase: {
            if (switches_.empty()) {
                Error(s->line, "illegal case, line %d.", int(s->line));
                return;
            }
            GSNode *value = s->child[0];
            CheckExpr(value);
            if (!Untyped(value) && (value->kind != kExprConstant || value->subKind != kConstInt))
                Error(s->line, "case expression not constant or integral, line %d.", int(s->line));
            if (++switches_.back().cases == kMaxCaseLabels + 1)
                Error(s->line, "too many case labels in switch (at most %d), line %d.", int(kMaxCaseLabels),
                      int(s->line));
            if (s->child[1]) CheckStatement(s->child[1]);
            return;
        }
        case kStmtDefault:
            if (switches_.empty()) {
                Error(s->line, "illegal default, line %d.", int(s->line));
                return;
            }
            if (switches_.back().hasDefault) Error(s->line, "switch already has default, line %d.", int(s->line));
            switches_.back().hasDefault = true;
            if (s->child[0]) CheckStatement(s->child[0]);
            return;
        case kStmtLabel:
            if (s->child[0]) CheckStatement(s->child[0]);
            return;
        case kStmtWait: {
            waits_.push_back(0);
            ++loops_; // continue waits again, break leaves the wait
            if (s->child[0]) CheckStatement(s->child[0]);
            --loops_;
            s->index = waits_.back();
            waits_.pop_back();
            if (s->index == 0) Error(s->line, "wait statement must have at least 1 on statement, line %d.", int(s->line));
            return;
        }
        case kStmtOn: {
            GSNode *major = s->child[0], *minor = s->child[1];
            if (!major || !minor || major->kind != kExprConstant || major->subKind != kConstString ||
                minor->kind != kExprConstant || minor->subKind != kConstString) {
                Error(s->line, "on statement requires string constant for major and minor message types, line %d",
                      int(s->line));
                return;
            }
            if (GSNode *v = s->child[2]) {
                CheckExpr(v);
                if (!Untyped(v) && (v->valueType != kTypeObject || !(v->flags & kFlagLValue) || v->kind != kExprVariable)) {
                    Error(s->line, "on statement requires object type for third parameter, line %d", int(s->line));
                    return;
                }
            }
            if (!waits_.empty() && ++waits_.back() == kMaxHandlers + 1)
                Error(s->line, "too many on statements in wait (at most %d), line %d.", int(kMaxHandlers),
                      int(s->line));
            if (s->child[3]) CheckStatement(s->child[3]);
            return;
        }
        case kStmtGoto:
            return; // the label is found when code is generated
        case kStmtBlock:
            OpenScope();
            for (GSNode *c = s->child[0]; c; c = c->next) CheckStatement(c);
            CloseScope();
            return;
        default:
            Plain("Internal compiler error.");
            return;
        }
    }

    // Checks every expression of a "," chain; gives the last.
    GSNode *CheckChain(GSNode *head) {
        GSNode *last = head;
        for (GSNode *n = head; n; n = n->next) {
            CheckExpr(n);
            last = n;
        }
        return last;
    }

    // Puts replacement (a conversion of the chain's last element) in its place.
    static void ReplaceLast(GSNode *&head, GSNode *last, GSNode *replacement) {
        if (head == last) {
            head = replacement;
            return;
        }
        for (GSNode *n = head; n; n = n->next)
            if (n->next == last) {
                n->next = replacement;
                return;
            }
    }

    // ---- Expressions ----

    static void SetType(GSNode *n, int32_t type, const char *className = nullptr) {
        n->valueType = type;
        n->className = const_cast<char *>(className);
    }

    void CheckExpr(GSNode *n) {
        Depth guard(*this, n);
        if (n->flags & kFlagChecked) return; // checked as its statement was read
        if (n->category != kCatExpression) {
            Plain("Internal compiler error.");
            SetType(n, kTypeNone);
            return;
        }
        switch (n->kind) {
        case kExprConstant:
            SetType(n, n->subKind == kConstBool ? kTypeBool
                       : n->subKind == kConstInt ? kTypeInt
                       : n->subKind == kConstFloat ? kTypeFloat : kTypeString);
            return;
        case kExprNull:
            SetType(n, kTypeNull);
            return;
        case kExprMe:
            if (cls_ && (cls_->specifiers & kSpecStatic)) {
                Error(n->line, "me keyword invalid in static, line %d.", int(n->line));
                SetType(n, kTypeNone);
                return;
            }
            SetType(n, kTypeObject, cls_ ? cls_->name : nullptr);
            return;
        case kExprVariable:
            CheckVariable(n);
            return;
        case kExprOperator:
            CheckOperator(n);
            return;
        case kExprCall:
            CheckCall(n);
            return;
        case kExprSequence: {
            GSNode *last = CheckChain(n->child[0]);
            if (Untyped(last)) return SetType(n, kTypeNone);
            SetType(n, last->valueType, last->className);
            return;
        }
        default:
            Plain("Internal compiler error.");
            SetType(n, kTypeNone);
            return;
        }
    }

    void CheckVariable(GSNode *n) {
        if (GSVariableSymbol *v = FindLocal(n->text)) {
            n->index = v->index;
            n->flags |= kFlagLValue;
            SetType(n, v->valueType, *v->className ? v->className : nullptr);
            return;
        }
        if (cls_) {
            GSVariableSymbol *m = FindMemberVariable(cls_, n->text);
            if (m) {
                if (m->specifiers & kSpecDefine) return DefineConstant(n, AsDefine(m));
                n->table = m;
                n->index = m->index;
                n->value.i = MemberSlot(cls_, m);
                n->flags |= kFlagLValue | kFlagMember;
                SetType(n, m->valueType, *m->className ? m->className : nullptr);
                return;
            }
        }
        if (GSClassSymbol *c = table_.LookupClass(n->text)) {
            // A class name used as a value: the class-level object of a static class.
            if (!(c->specifiers & kSpecStatic)) {
                Error(n->line, "class %s is not static, line %d.", n->text, int(n->line));
                return SetType(n, kTypeNone);
            }
            if (!Resolve(c)) return SetType(n, kTypeNone);
            n->flags |= kFlagStaticClass;
            return SetType(n, kTypeObject, c->name);
        }
        Error(n->line, "variable %s not declared, line %d.", n->text, int(n->line));
        SetType(n, kTypeNone);
    }

    // Checks a define's initialiser (in its own class, outside any function)
    // and keeps its constant, converted to the define's type as an
    // assignment converts it.
    void EvaluateDefine(GSDefineSymbol *v) {
        if (v->defineKind != kDefinePending) return;
        if (ConstantDefine(v)) return;
        if (!orderingDefines_) {
            orderingDefines_ = true;
            EvaluateDependenciesFirst(v);
            orderingDefines_ = false;
            if (v->defineKind != kDefinePending) return;
        }
        v->defineKind = kDefineEvaluating;
        GSNode *d = DefineDecl(v);
        if (!d) {
            v->defineKind = kDefineFailed;
            Plain("Internal compiler error.");
            return;
        }
        GSNode *init = d->child[0];
        GSClassSymbol *const outerClass = cls_;
        GSFunctionSymbol *const outerFunction = fn_;
        const int32_t outerRegion = unit_.CurrentRegion();
        // The initialiser's nodes live with the class (or in their own
        // region), not in a body.
        unit_.UseRegion((d->flags & kFlagOwnRegion) ? d->index : 0);
        cls_ = v->owner;
        fn_ = nullptr;
        Resolve(v->owner); // its bases' defines are found through the base list
        if (init) {
            CheckExpr(init);
            d->child[0] = init = Convert(init, v->valueType, v->className, d->line);
        }
        cls_ = outerClass;
        fn_ = outerFunction;
        unit_.UseRegion(outerRegion);
        if (!init || init->category != kCatExpression || init->kind != kExprConstant) {
            // A join of constants stays a join only when its text is longer
            // than a constant's text may be: that is what is said.
            if (init && IsLongJoin(init))
                Error(d->line, "define string longer than %d characters, line %d.", int(kMaxLiteral - 1),
                      int(d->line));
            else if (!init || !Untyped(init))
                Error(d->line, "define variable must have a const assignment, line %d.", int(d->line));
            v->defineKind = kDefineFailed;
        } else {
            v->defineKind = init->subKind;
            v->defineInt = init->value.i;
            v->defineFloat = init->value.f;
            if (init->text) v->defineText = table_.CopyName(init->text);
        }
        v->decl = d;
        LetDeclGo(v); // the constant is kept: the tree is not read again
    }

    // A define whose initialiser was kept as a constant of its own type
    // (`define int K = 3;`) takes the constant as it is: it names nothing,
    // needs no conversion and reports nothing, so no tree is made for it
    // (a region, a declarator and a constant node a define). Its class's
    // bases are resolved as the checks of the tree would.
    bool ConstantDefine(GSDefineSymbol *v) {
        if (v->decl || v->data <= 0 || (v->className && *v->className)) return false;
        const size_t number = size_t(v->data - 1);
        if (number >= unit_.initSpans.size() || number < unit_.initSpans.Kept()) return false;
        const GSUnitMemory::InitSpan &span = unit_.initSpans[number];
        if (!span.IsConstant()) return false;
        const int32_t subKind = int32_t(span.end - span.kConstantEnd);
        const int32_t type = subKind == kConstBool    ? kTypeBool
                             : subKind == kConstInt   ? kTypeInt
                             : subKind == kConstFloat ? kTypeFloat
                                                      : kTypeNone;
        if (type == kTypeNone || type != v->valueType) return false;
        Resolve(v->owner);
        decltype(GSNode::value) value{};
        std::memcpy(&value, &span.start, sizeof span.start);
        v->defineKind = subKind;
        v->defineInt = value.i;
        v->defineFloat = value.f;
        v->data = 0;
        return true;
    }

    // The defines a define's initialiser names plainly (members of its
    // class or its bases) are evaluated before it, deepest first, on a
    // stack of our own: a chain of defines each using the next costs no
    // recursion, however long. The defines on the stack are marked as
    // being evaluated, as the recursion would have them, so a cycle is
    // reported by the same define; a define reached through "." recurses,
    // within the nesting limit.
    struct DefineLink {
        GSDefineSymbol *define;
        std::vector<const GSNode *> walk; // nodes of its initialiser still to look at
    };
    // The chain's links, kept (with their walks' room) from define to
    // define: one ordering runs at a time (orderingDefines_).
    std::vector<DefineLink> defineLinks_;
    void EvaluateDependenciesFirst(GSDefineSymbol *top) {
        std::vector<DefineLink> &links = defineLinks_;
        size_t depth = 0; // the links in use: the chain
        const auto push = [this, &links, &depth](GSDefineSymbol *d) {
            d->defineKind = kDefineEvaluating;
            if (depth == links.size()) links.emplace_back();
            DefineLink &link = links[depth++];
            link.define = d;
            link.walk.clear();
            if (GSNode *decl = DefineDecl(d); decl && decl->child[0]) link.walk.push_back(decl->child[0]);
        };
        push(top);
        while (depth != 0) {
            GSDefineSymbol *const owner = links[depth - 1].define;
            Resolve(owner->owner); // members of its bases are found through the base list
            GSDefineSymbol *dep = nullptr;
            std::vector<const GSNode *> &walk = links[depth - 1].walk;
            while (!walk.empty() && !dep) {
                const GSNode *n = walk.back();
                walk.pop_back();
                if (n->next) walk.push_back(n->next);
                for (int i = 3; i >= 0; --i)
                    if (n->child[i]) walk.push_back(n->child[i]);
                if (n->category != kCatExpression || n->kind != kExprVariable || !n->text) continue;
                GSVariableSymbol *m = FindMemberVariable(owner->owner, n->text);
                if (m && (m->specifiers & kSpecDefine) && AsDefine(m)->defineKind == kDefinePending)
                    dep = AsDefine(m);
            }
            if (dep) {
                push(dep);
                continue;
            }
            // Everything it names is evaluated (or on the stack): it is next
            // (the top is left to the caller).
            --depth;
            owner->defineKind = kDefinePending;
            if (depth != 0) EvaluateDefine(owner);
        }
    }

    // The node (a name of a "define" member) becomes the member's constant.
    void DefineConstant(GSNode *n, GSDefineSymbol *m) {
        EvaluateDefine(m);
        if (m->defineKind == kDefineEvaluating) {
            // A define used in its own initialiser (directly or through
            // others): the use is a value, not a constant.
            n->flags |= kFlagLValue;
            return SetType(n, m->valueType, *m->className ? m->className : nullptr);
        }
        if (m->defineKind < 0) return SetType(n, kTypeNone);
        n->kind = kExprConstant;
        n->subKind = m->defineKind;
        n->child[0] = n->child[1] = n->child[2] = n->child[3] = nullptr;
        n->value.i = m->defineInt;
        if (m->defineKind == kConstFloat) n->value.f = m->defineFloat;
        n->text = m->defineKind == kConstString ? CopyText(unit_, m->defineText, std::strlen(m->defineText)) : nullptr;
        CheckExpr(n);
    }

    // The object on the left of ".": a plain name that is neither a
    // variable nor a class is reported as a qualified name.
    void CheckQualifier(GSNode *object) {
        if (object->category == kCatExpression && object->kind == kExprVariable && object->text &&
            !IsVariableName(object->text) && !table_.LookupClass(object->text, false)) {
            Error(object->line, "%s is not a static class or variable within this class, line %d.", object->text,
                  int(object->line));
            return SetType(object, kTypeNone);
        }
        CheckExpr(object);
    }

    // A local, parameter or member of the current class (or its bases).
    bool IsVariableName(const char *name) {
        if (FindLocal(name)) return true;
        return cls_ && FindMemberVariable(cls_, name);
    }

    // The class an object-typed operand of "." names; reports and gives null
    // when there is none.
    GSClassSymbol *ObjectClass(GSNode *object, int32_t line) {
        const int32_t t = object->valueType;
        if (!(t == kTypeString || t == kTypeObject || (t >= kTypeBoolArray && t <= kTypeObjectArray) || t == kTypeNull)) {
            Error(line, ". operator cannot be used on a non-reference type, line %d.", int(line));
            return nullptr;
        }
        GSClassSymbol *c = nullptr;
        if (t == kTypeObject && object->className && *object->className) c = table_.LookupClass(object->className);
        if (!c) Error(line, "unknown object class for '.' operator, line %d.", int(line));
        if (c && !Resolve(c)) return nullptr;
        return c;
    }

    // The slot of a member variable within an object of class c.
    static int32_t MemberSlot(GSClassSymbol *c, GSVariableSymbol *m) {
        if (m->owner == c) return c->firstVariableSlot + m->index;
        for (const GSClassSymbol::Base &b : c->bases)
            if (b.symbol == m->owner) return b.variableSlot + m->index;
        return -1;
    }

    // The slot of a function within an object of class c.
    static int32_t FunctionSlot(GSClassSymbol *c, GSFunctionSymbol *f) {
        if (f->owner == c) return c->firstFunctionSlot + f->index;
        for (const GSClassSymbol::Base &b : c->bases)
            if (b.symbol == f->owner) return b.functionSlot + f->index;
        return -1;
    }

    void CheckDot(GSNode *n) {
        GSNode *object = n->child[0];
        CheckQualifier(object);
        if (Untyped(object)) return SetType(n, kTypeNone);
        GSClassSymbol *c = ObjectClass(object, n->line);
        if (!c) return SetType(n, kTypeNone);
        const char *name = n->child[1] ? n->child[1]->text : "";
        GSVariableSymbol *m = FindMemberVariable(c, name);
        if (!m) {
            Error(n->line, "member %s does not exist in object %s, line %d.", name, c->name, int(n->line));
            return SetType(n, kTypeNone);
        }
        if (!(m->specifiers & kSpecPublic) && m->owner != cls_) {
            Error(n->line, "member %s not public in object %s, line %d.", name, c->name, int(n->line));
            return SetType(n, kTypeNone);
        }
        // Replaced by its constant, as a plain member name would be.
        if (m->specifiers & kSpecDefine) return DefineConstant(n, AsDefine(m));
        n->table = m;
        n->index = m->index;
        n->value.i = MemberSlot(c, m);
        n->flags |= kFlagLValue;
        SetType(n, m->valueType, *m->className ? m->className : nullptr);
    }

    void CheckNew(GSNode *n) {
        GSNode *type = n->child[0];
        if (n->child[1]) {
            Error(n->line, "constructors not yet supported, line %d.", int(n->line));
            return SetType(n, kTypeNone);
        }
        const int32_t t = type->subKind;
        const char *cname = type->text && *type->text ? type->text : nullptr;
        if (n->child[2]) {
            GSNode *count = CheckChain(n->child[2]);
            if (Untyped(count)) return SetType(n, kTypeNone);
            if (count->valueType != kTypeInt) {
                Error(n->line, "non-integral expression for new[], line %d.", int(n->line));
                return SetType(n, kTypeNone);
            }
            if (t < kTypeBool || t > kTypeObject) {
                Error(n->line, "cannot new type %s, line %d.", TypeName(t + kArrayOffset, cname).c_str(), int(n->line));
                return SetType(n, kTypeNone);
            }
            if (cname && !table_.LookupClass(cname)) {
                Error(n->line, "cannot find class %s in this translation unit, line %d.", cname, int(n->line));
                return SetType(n, kTypeNone);
            }
            return SetType(n, t + kArrayOffset, cname);
        }
        if (t == kTypeString) return SetType(n, kTypeString);
        if (t != kTypeObject) {
            Error(n->line, "cannot new type %s, line %d.", TypeName(t, nullptr).c_str(), int(n->line));
            return SetType(n, kTypeNone);
        }
        if (!cname) {
            Error(n->line, "cannot new unnamed object, line %d.", int(n->line));
            return SetType(n, kTypeNone);
        }
        GSClassSymbol *c = table_.LookupClass(cname);
        if (!c) {
            Error(n->line, "cannot find class %s in this translation unit, line %d.", cname, int(n->line));
            return SetType(n, kTypeNone);
        }
        if (c->specifiers & (kSpecStatic | kSpecGame)) {
            Error(n->line, "cannot new static or game class, line %d.", int(n->line));
            return SetType(n, kTypeNone);
        }
        SetType(n, kTypeObject, c->name);
    }

    // A variable node that names a class rather than a local or member.
    bool IsClassName(const GSNode *n) {
        if (n->category != kCatExpression || n->kind != kExprVariable || !n->text) return false;
        if (IsVariableName(n->text)) return false;
        return table_.LookupClass(n->text, false) != nullptr;
    }

    static bool SameParameter(const GSFunctionSymbol *f, size_t i, const GSNode *arg) {
        if (f->Parameters()[i].type != arg->valueType) return false;
        if (!*f->Parameters()[i].className || !arg->className) return true;
        return std::strcmp(f->Parameters()[i].className, arg->className) == 0;
    }

    void CheckCall(GSNode *n) {
        GSNode *callee = n->child[0];
        GSClassSymbol *target = cls_;
        bool viaObject = false;
        const char *name = nullptr;
        if (callee->category == kCatExpression && callee->kind == kExprVariable) {
            name = callee->text;
        } else if (callee->category == kCatExpression && callee->kind == kExprOperator && callee->subKind == kOpDot &&
                   IsClassName(callee->child[0])) {
            // A function of a static class: S.f(...).
            GSNode *named = callee->child[0];
            target = table_.LookupClass(named->text);
            if (!(target->specifiers & kSpecStatic)) {
                Error(n->line, "class %s is not static, line %d.", named->text, int(n->line));
                return SetType(n, kTypeNone);
            }
            if (!Resolve(target)) return SetType(n, kTypeNone);
            named->flags |= kFlagStaticClass;
            SetType(named, kTypeObject, target->name);
            name = callee->child[1] ? callee->child[1]->text : "";
            viaObject = true;
        } else if (callee->category == kCatExpression && callee->kind == kExprOperator && callee->subKind == kOpDot) {
            CheckQualifier(callee->child[0]);
            if (Untyped(callee->child[0])) return SetType(n, kTypeNone);
            target = ObjectClass(callee->child[0], n->line);
            if (!target) return SetType(n, kTypeNone);
            name = callee->child[1] ? callee->child[1]->text : "";
            viaObject = true;
        }
        if (name && std::strcmp(name, "inherited") == 0) return CheckInherited(n, viaObject);
        if (!name || !target) {
            // A call of something that names no function, as "(f)()" or "a[0]()".
            Plain("Internal compiler error.");
            return SetType(n, kTypeNone);
        }
        std::vector<GSNode *> args;
        if (!CheckArguments(n, args)) return SetType(n, kTypeNone);
        std::vector<GSFunctionSymbol *> found = target->FindFunctions(name, int32_t(args.size()), byName_);
        if (found.empty()) {
            if (viaObject)
                Error(n->line, "function %s not declared in class %s or derivative, line %d.", name, target->name,
                      int(n->line));
            else
                Error(n->line, "function %s not declared, line %d.", name, int(n->line));
            return SetType(n, kTypeNone);
        }
        GSFunctionSymbol *chosen = nullptr;
        for (GSFunctionSymbol *f : found) {
            bool exact = true;
            for (size_t i = 0; i < args.size() && exact; ++i) exact = SameParameter(f, i, args[i]);
            if (exact) {
                chosen = f;
                break;
            }
        }
        if (!chosen) {
            std::vector<GSFunctionSymbol *> accepted;
            for (GSFunctionSymbol *f : found) {
                bool ok = true;
                for (size_t i = 0; i < args.size() && ok; ++i)
                    ok = Assignable(f->Parameters()[i].type, f->Parameters()[i].className, args[i]);
                if (ok) accepted.push_back(f);
            }
            if (accepted.size() == 1) {
                chosen = accepted[0];
            } else if (found.size() == 1) {
                chosen = found[0]; // its refusal is reported below
            } else {
                Error(n->line, "function call %s is ambiguous, line %d.", name, int(n->line));
                return SetType(n, kTypeNone);
            }
        }
        if (viaObject && !(chosen->specifiers & kSpecPublic) && chosen->owner != cls_) {
            Error(n->line, "function %s not public in object %s, line %d.", name, target->name, int(n->line));
            return SetType(n, kTypeNone);
        }
        if (!ConvertArguments(n, args, chosen)) return SetType(n, kTypeNone);
        table_.AssignIndex(chosen);
        n->table = chosen;
        n->value.i = FunctionSlot(target, chosen);
        SetType(n, chosen->valueType, *chosen->className ? chosen->className : nullptr);
    }

    // Checks a call's arguments; false when one failed ("Error in
    // expression" when its check reported the error).
    bool CheckArguments(GSNode *n, std::vector<GSNode *> &args) {
        bool failed = false;
        for (GSNode *a = n->child[1]; a; a = a->next) {
            const int32_t before = unit_.errors;
            CheckExpr(a);
            if (Untyped(a)) {
                if (unit_.errors != before) Error(n->line, "Error in expression, line %d.", int(n->line));
                failed = true;
            }
            args.push_back(a);
        }
        if (args.size() > size_t(kMaxArguments)) {
            Error(n->line, "too many arguments in call (at most %d), line %d.", int(kMaxArguments), int(n->line));
            return false;
        }
        return !failed;
    }

    // Arguments of another type are converted to the parameter's type; an
    // argument the parameter cannot take is "Error in expression".
    bool ConvertArguments(GSNode *n, const std::vector<GSNode *> &args, GSFunctionSymbol *f) {
        bool ok = true;
        for (size_t i = 0; i < args.size(); ++i)
            if (!Assignable(f->Parameters()[i].type, f->Parameters()[i].className, args[i])) {
                Error(n->line, "Error in expression, line %d.", int(n->line));
                ok = false;
            }
        if (!ok) return false;
        GSNode **link = &n->child[1];
        for (size_t i = 0; i < args.size(); ++i) {
            GSNode *converted = Convert(args[i], f->Parameters()[i].type, f->Parameters()[i].className, n->line);
            if (Untyped(converted)) return false;
            *link = converted;
            link = &converted->next;
        }
        return true;
    }

    // "inherited(...)": the base version of the current function, called
    // with arguments for the current function's parameters.
    void CheckInherited(GSNode *n, bool viaObject) {
        const int line = int(n->line);
        if (viaObject) {
            Error(line, "'inherited' can only be used on current function, line %d.", line);
            return SetType(n, kTypeNone);
        }
        if (!fn_ || !cls_) { // a member initialiser has no current function
            Error(line, "internal compiler error while parsing 'inherited', line %d.", line);
            return SetType(n, kTypeNone);
        }
        if (fn_->specifiers & (kSpecNative | kSpecThread)) {
            Error(line, "'inherited' can not be used on native or thread function, line %d.", line);
            return SetType(n, kTypeNone);
        }
        std::vector<GSNode *> args;
        if (!CheckArguments(n, args)) return SetType(n, kTypeNone);
        if (args.size() != fn_->Parameters().size()) {
            Error(line, "'inherited' can only be used on current function, line %d.", line);
            return SetType(n, kTypeNone);
        }
        GSFunctionSymbol *base = nullptr;
        if (Resolve(cls_))
            for (const GSClassSymbol::Base &b : cls_->bases) {
                GSSymbol *s = b.symbol->FindMember(fn_->name);
                if (s && s->kind == kSymFunction) {
                    base = static_cast<GSFunctionSymbol *>(s);
                    break;
                }
            }
        if (!base) {
            Error(line, "function %s not declared in class %s or derivative, line %d.", fn_->plainName,
                  cls_->name, line);
            return SetType(n, kTypeNone);
        }
        if (base->specifiers & (kSpecNative | kSpecThread)) {
            Error(line, "'inherited' can not be used on native or thread function, line %d.", line);
            return SetType(n, kTypeNone);
        }
        if (!ConvertArguments(n, args, base)) return SetType(n, kTypeNone);
        table_.AssignIndex(base);
        n->table = base;
        n->value.i = FunctionSlot(cls_, base);
        n->flags |= kFlagInherited;
        SetType(n, base->valueType, *base->className ? base->className : nullptr);
    }

    static GSVariableSymbol *FindMemberVariable(GSClassSymbol *c, const char *name) {
        GSSymbol *s = c->FindMember(name);
        if (s && s->kind == kSymVariable) return static_cast<GSVariableSymbol *>(s);
        for (const GSClassSymbol::Base &b : c->bases) {
            s = b.symbol->FindMember(name);
            if (s && s->kind == kSymVariable) return static_cast<GSVariableSymbol *>(s);
        }
        return nullptr;
    }

    void CheckOperator(GSNode *n) {
        const int32_t op = n->subKind;
        switch (op) {
        case kOpPostDec: case kOpPostInc: case kOpPreDec: case kOpPreInc:
        case kOpPlus: case kOpNeg: case kOpNot: case kOpCompl: {
            GSNode *a = n->child[0];
            CheckExpr(a);
            if (Untyped(a)) return SetType(n, kTypeNone);
            const int32_t t = UnaryResultType(op, a->valueType);
            if (t == kTypeNone) {
                Error(n->line, "illegal types for unary operand %s, line %d", OperatorName(op), int(n->line));
                return SetType(n, kTypeNone);
            }
            const bool step = op == kOpPostDec || op == kOpPostInc || op == kOpPreDec || op == kOpPreInc;
            if (step && !(a->flags & kFlagLValue)) {
                Error(n->line, "expression not an l-value for %s operator, line %d", OperatorName(op), int(n->line));
                return SetType(n, kTypeNone);
            }
            SetType(n, t);
            if (!step) FoldUnary(n);
            return;
        }
        case kOpAssign: {
            GSNode *target = n->child[0];
            CheckExpr(target);
            CheckExpr(n->child[1]);
            if (Untyped(target) || Untyped(n->child[1])) return SetType(n, kTypeNone);
            if (!(target->flags & kFlagLValue)) {
                Error(n->line, "illegal l-value for assignment, line %d.", int(n->line));
                return SetType(n, kTypeNone);
            }
            GSNode *value = Convert(n->child[1], target->valueType, target->className, n->line);
            if (Untyped(value)) return SetType(n, kTypeNone);
            n->child[1] = value;
            SetType(n, target->valueType, target->className);
            return;
        }
        case kOpCast: {
            GSNode *type = n->child[0];
            GSNode *a = n->child[1];
            CheckExpr(a);
            if (Untyped(a)) return SetType(n, kTypeNone);
            const char *cname = type->text;
            if (cname && (type->subKind == kTypeObject || type->subKind == kTypeObjectArray) &&
                !table_.LookupClass(cname)) {
                Error(n->line, "class %s not defined, line %d.", cname, int(n->line));
                return SetType(n, kTypeNone);
            }
            if (!Assignable(type->subKind, cname, a, n->line)) return SetType(n, kTypeNone);
            SetType(n, type->subKind, cname);
            // A constant converts here exactly as an assignment converts it.
            if (!FoldCast(unit_, n)) throw Abort();
            return;
        }
        case kOpDot:
            CheckDot(n);
            return;
        case kOpIndex: {
            GSNode *a = n->child[0], *i = n->child[1];
            CheckExpr(a);
            CheckExpr(i);
            if (Untyped(a) || Untyped(i)) return SetType(n, kTypeNone);
            const int32_t t = a->valueType;
            if (t != kTypeString && !IsArray(t)) {
                Error(n->line, "%s not an array type for [] operator, line %d", TypeName(t, a->className).c_str(),
                      int(n->line));
                return SetType(n, kTypeNone);
            }
            if (i->valueType != kTypeInt) {
                Error(n->line, "index not integral for [] operator, line %d", int(n->line));
                return SetType(n, kTypeNone);
            }
            n->flags |= kFlagLValue;
            if (t == kTypeString) return SetType(n, kTypeInt);
            return SetType(n, t - kArrayOffset, t == kTypeObjectArray ? a->className : nullptr);
        }
        case kOpRange: {
            GSNode *a = n->child[0], *lo = n->child[1], *hi = n->child[2];
            CheckExpr(a);
            if (lo) CheckExpr(lo);
            if (hi) CheckExpr(hi);
            if (Untyped(a) || (lo && Untyped(lo)) || (hi && Untyped(hi))) return SetType(n, kTypeNone);
            const int32_t t = a->valueType;
            if (t != kTypeString && !IsArray(t)) {
                Error(n->line, "%s not an array type for [,] operator, line %d", TypeName(t, a->className).c_str(),
                      int(n->line));
                return SetType(n, kTypeNone);
            }
            if (lo && lo->valueType != kTypeInt) {
                Error(n->line, "left index not integral for [,] operator, line %d", int(n->line));
                return SetType(n, kTypeNone);
            }
            if (hi && hi->valueType != kTypeInt) {
                Error(n->line, "right index not integral for [,] operator, line %d", int(n->line));
                return SetType(n, kTypeNone);
            }
            n->flags |= kFlagLValue;
            return SetType(n, t, a->className);
        }
        case kOpNew:
            CheckNew(n);
            return;
        case kOpIsClass: {
            GSNode *a = n->child[0];
            CheckExpr(a);
            if (Untyped(a)) return SetType(n, kTypeNone);
            if (a->valueType != kTypeObject) {
                Error(n->line, ".isclass operator requires an object type, line %d.", int(n->line));
                return SetType(n, kTypeNone);
            }
            if (!n->text || !table_.LookupClass(n->text)) {
                Error(n->line, "class %s not declared for .isclass operator, line %d.", n->text ? n->text : "",
                      int(n->line));
                return SetType(n, kTypeNone);
            }
            return SetType(n, kTypeBool);
        }
        case kOpSize: {
            GSNode *a = n->child[0];
            CheckExpr(a);
            if (Untyped(a)) return SetType(n, kTypeNone);
            if (a->valueType != kTypeString && !IsArray(a->valueType)) {
                Error(n->line, ".size operator requires an array type, line %d.", int(n->line));
                return SetType(n, kTypeNone);
            }
            return SetType(n, kTypeInt);
        }
        default:
            break;
        }
        if (op >= kOpMul && op <= kOpOr) return CheckBinaryChain(n);
        if (op == kOpCopy) return CheckCopy(n);
        Plain("Internal compiler error.");
        SetType(n, kTypeNone);
    }

    // A binary operator and the binary operators down its left operands
    // (all group to the left, so "a + b + c + ..." is a left-deep chain as
    // long as the statement): checked from the innermost up, without a
    // level of recursion (or of the nesting limit) per operator, in the
    // order the recursion took (each left side, its right side, then the
    // operator itself).
    void CheckBinaryChain(GSNode *top) {
        const size_t base = chain_.size();
        GSNode *n = top;
        for (; IsBinaryOperator(n) && !(n->flags & kFlagChecked); n = n->child[0]) chain_.push_back(n);
        CheckExpr(n);
        for (size_t i = chain_.size(); i-- > base;) {
            CheckExpr(chain_[i]->child[1]);
            TypeBinary(chain_[i]);
        }
        chain_.resize(base);
    }

    // A binary operator whose operands are checked: its type, folded where
    // both are constants.
    void TypeBinary(GSNode *op) {
        GSNode *const l = op->child[0], *const r = op->child[1];
        if (Untyped(l) || Untyped(r)) return SetType(op, kTypeNone);
        const int32_t t = BinaryResultType(op->subKind, l->valueType, r->valueType);
        if (t == kTypeNone) {
            Error(op->line, "illegal types for operand %s, line %d", OperatorName(op->subKind), int(op->line));
            return SetType(op, kTypeNone);
        }
        SetType(op, t);
        if (!FoldBinary(unit_, op)) throw Abort();
    }

    // "a.copy(b)": a copy of the array (or string) b is stored into a, which
    // must be an l-value of a compatible type; gives void.
    void CheckCopy(GSNode *n) {
        GSNode *a = n->child[0], *b = n->child[1];
        CheckExpr(a);
        CheckExpr(b);
        if (Untyped(a) || Untyped(b)) return SetType(n, kTypeNone);
        const int32_t t = a->valueType, u = b->valueType;
        if (t != kTypeString && !IsArray(t)) {
            Error(n->line, ".copy operator requires an array type, line %d.", int(n->line));
            return SetType(n, kTypeNone);
        }
        if (u != kTypeString && !IsArray(u)) {
            Error(n->line, ".copy expression must be an array type, line %d.", int(n->line));
            return SetType(n, kTypeNone);
        }
        if (t != u || (t == kTypeObjectArray && a->className && *a->className && b->className && *b->className &&
                       !Derives(b->className, a->className))) {
            Error(n->line, "left and right types incompatible for .copy operator, line %d.", int(n->line));
            return SetType(n, kTypeNone);
        }
        if (!(a->flags & kFlagLValue)) {
            Error(n->line, "illegal l-value for assignment, line %d.", int(n->line));
            return SetType(n, kTypeNone);
        }
        SetType(n, kTypeVoid);
    }

    // ---- Assignment and conversion ----

    bool Derives(const char *source, const char *target) {
        if (std::strcmp(source, target) == 0) return true;
        GSClassSymbol *s = table_.LookupClass(source);
        if (!s || !Resolve(s)) return false;
        for (const GSClassSymbol::Base &b : s->bases)
            if (std::strcmp(b.symbol->name, target) == 0) return true;
        return false;
    }

    // Whether a value of the node's type may be assigned to the target type;
    // with a line, the refusal is reported.
    bool Assignable(int32_t target, const char *targetClass, GSNode *value, int32_t line = -1) {
        const int32_t s = value->valueType;
        bool ok = false;
        switch (target) {
        case kTypeBool: case kTypeInt: case kTypeFloat: ok = s == kTypeBool || s == kTypeInt || s == kTypeFloat; break;
        case kTypeString: ok = IsScalar(s) || s == kTypeNull; break;
        case kTypeObject: ok = s == kTypeObject || s == kTypeNull; break;
        case kTypeBoolArray: case kTypeIntArray: case kTypeFloatArray: case kTypeStringArray: case kTypeObjectArray:
            ok = s == target || s == kTypeNull;
            break;
        case kTypeNull: ok = s == kTypeString || s == kTypeObject || IsArray(s); break;
        default: ok = false; break;
        }
        if (ok && (target == kTypeObject || target == kTypeObjectArray) && s == target && targetClass && *targetClass &&
            value->className && *value->className && !Derives(value->className, targetClass)) {
            if (line >= 0)
                Error(line, "cannot cast from object<%s> to object<%s>, line %d.", value->className, targetClass,
                      int(line));
            return false;
        }
        if (!ok && line >= 0)
            Error(line, "cannot cast from %s to %s, line %d.", TypeName(s, value->className).c_str(),
                  TypeName(target, targetClass).c_str(), int(line));
        return ok;
    }

    // Checks an assignment of value to the target type; where the types
    // differ, the value is wrapped in a cast node. Gives the node to use (its
    // type 12 after a refusal).
    GSNode *Convert(GSNode *value, int32_t target, const char *targetClass, int32_t line) {
        if (Untyped(value)) return value;
        if (!Assignable(target, targetClass, value, line)) {
            value->valueType = kTypeNone;
            return value;
        }
        if (value->valueType == target) return value;
        if (target == kTypeNull || value->valueType == kTypeNull) return value;
        GSNode *type = NewNode(unit_, kCatDeclaration, kDeclType, target, line);
        GSNode *cast = NewNode(unit_, kCatExpression, kExprOperator, kOpCast, line);
        if (!type || !cast) throw Abort();
        cast->child[0] = type;
        cast->child[1] = value;
        cast->next = value->next;
        cast->flags = value->flags & kFlagValueUnused;
        value->next = nullptr;
        SetType(cast, target, targetClass);
        if (!FoldCast(unit_, cast)) throw Abort();
        return cast;
    }

    GSUnitMemory &unit_;
    GSSymbolTable &table_;
    bool included_;
    GSClassSymbol *cls_ = nullptr;
    GSFunctionSymbol *fn_ = nullptr;
    std::vector<Scope> scopes_; // the first openScopes_ are open
    size_t openScopes_ = 0;
    using LocalTable = std::unordered_map<std::string_view, std::vector<GSVariableSymbol *>>;
    LocalTable locals_;
    std::vector<LocalTable::node_type> spareNames_; // entries of names no longer declared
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
    std::vector<int32_t> waits_; // handlers counted per open wait // loops inside a switch keep it: case labels go to the innermost switch
    int32_t depth_ = 0;
    std::vector<GSNode *> chain_; // binary operators being checked (CheckBinaryChain), innermost last
    bool orderingDefines_ = false;
    // The base lists' entries of the root unit's classes so far.
    int64_t libraryBaseEntries_ = 0;

public:
    std::vector<std::unique_ptr<GSVariableSymbol>> owned_;
};

} // namespace

int CheckSemantics(GSUnitMemory &unit, bool included) {
    if (!unit.symbols) return 1;
    Checker checker(unit, included);
    checker.Run();
    unit.UseRegion(0);
    // The tree's variable nodes point at their local symbols: the unit keeps them.
    unit.localSymbols.insert(unit.localSymbols.end(), std::make_move_iterator(checker.owned_.begin()),
                             std::make_move_iterator(checker.owned_.end()));
    if (unit.errors != 0) ReportPlain(unit.sink, "(%s) %d semantic error(s)", unit.fileName, int(unit.errors));
    return unit.errors;
}

} // namespace GSCompiler
