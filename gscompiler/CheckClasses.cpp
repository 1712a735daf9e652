// The checks of classes: their declarations, members, bases and
// initialisers.
#include "gscompiler/Checker.h"
#include "gscompiler/Folding.h"

#include <algorithm>
#include <cstring>

namespace GSCompiler::checks {

namespace {

// Makes room for one more item of a list that may yet take up to more
// items: where it is full, its next block is large enough for all of them
// (at least twice the last). A large block is mapped fresh and only the
// pages written are touched, so room never used costs no memory, while
// each doubling copied the list into fresh pages, a page fault per 4 KB.
template <typename T> void RoomForOneOf(std::vector<T> &list, size_t more) {
    if (list.size() < list.capacity()) return;
    list.reserve(std::max(list.size() + std::max<size_t>(more, 1), list.capacity() * 2));
}

} // namespace

// A member with the define specifier is made as a define symbol.
GSDefineSymbol * Checker::AsDefine(GSVariableSymbol *v) { return static_cast<GSDefineSymbol *>(v); }

void Checker::DeclareClass(GSNode *n, size_t word, size_t recordMembers) {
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
    // The names as the parse kept them: nodes, or (kFlagBasesKept) the
    // unit's list from value.i to the end of the class's.
    const bool kept = (n->flags & kFlagBasesKept) != 0;
    if (kept)
        while (unit_.KeptBaseName(n->value.i + int32_t(bases)).name) ++bases;
    for (GSNode *b = n->child[0]; b; b = b->next) ++bases;
    if (bases != 0)
        c->baseNames.Borrow(table_.MakeArray<uint64_t>(GSSparseList<GSClassSymbol::BaseName>::Words(bases)), bases);
    const auto name = [this](const char *base) -> const char * {
        if (!base) base = "";
        return included_ ? table_.ShareName(base) : base;
    };
    for (int32_t k = 0; kept && unit_.KeptBaseName(n->value.i + k).name; ++k) {
        const GSUnitMemory::BaseName &b = unit_.KeptBaseName(n->value.i + k);
        c->baseNames.push_back({name(b.name), b.line, false});
    }
    for (GSNode *b = n->child[0]; b; b = b->next) c->baseNames.push_back({name(b->text), b->line, false});
    // The members, from the node's list or the compact record (one at a
    // time, in one scratch node).
    const bool record = recordMembers != SIZE_MAX;
    size_t nextWord = word, left = recordMembers;
    const auto first = [&]() -> GSNode * {
        if (!record) return n->child[1];
        nextWord = word;
        left = recordMembers;
        if (left == 0) return nullptr;
        --left;
        unit_.NextRecordMember(nextWord, recordMember_);
        return &recordMember_;
    };
    const auto following = [&](GSNode *m) -> GSNode * {
        if (!record) return m->next;
        if (left == 0) return nullptr;
        --left;
        unit_.NextRecordMember(nextWord, recordMember_);
        return &recordMember_;
    };
    size_t members = 0, functions = 0;
    for (GSNode *m = first(); m; m = following(m)) {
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
    for (GSNode *m = first(); m;) {
        GSNode *const next = record ? nullptr : m->next;
        if (m->category == kCatDeclaration && m->kind == kDeclVarList)
            DeclareMembers(c, m);
        else if (m->category == kCatDeclaration && (m->kind == kDeclFunction || m->kind == kDeclPrototype))
            DeclareFunction(c, m);
        // The members before this one are declared: a class whose nodes
        // go lets their chunks go (the next members' nodes lie in this
        // one's chunk or behind it).
        if (releasing_ && !record) unit_.ReleaseClassChunksBefore(m);
        m = record ? following(m) : next;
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

void Checker::DeclareMembers(GSClassSymbol *c, GSNode *list) {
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
            // The unit's names from this one on bound what both lists
            // take yet.
            const size_t namesLeft = unit_.KeptNameCount() - size_t(list->value.i + i);
            if (spec & kSpecDefine) {
                GSDefineSymbol *define = AsDefine(v);
                define->defineKind = kDefinePending;
                ++pendingDefines_;
                define->decl = nullptr;
                RoomForOneOf(defines_, namesLeft);
                defines_.push_back(define);
            }
            RoomForOneOf(laterMembers_, namesLeft);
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
            ++pendingDefines_;
            define->decl = d;
            defines_.push_back(define);
        }
    }
}

// A member variable of the class (a define gets no slot); null when
// one of that name is there.
GSVariableSymbol * Checker::DeclareMember(GSClassSymbol *c, uint32_t spec, const GSNode *type, const char *name,
                                int32_t line) {
    // The root unit's texts live as long as the compile; an included
    // unit's go when it is checked, so its names are copied.
    const char *kept = included_ ? table_.ShareName(name) : name;
    GSVariableSymbol *v = (spec & kSpecDefine) ? table_.Make<GSDefineSymbol>(kept) : table_.Make<GSVariableSymbol>(kept);
    v->valueType = type->subKind;
    if (type->text) v->className = included_ ? table_.ShareName(type->text) : type->text;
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
const GSUnitMemory::BodySpan * Checker::KeptParams(const GSNode *f) const {
    if (f->kind != kDeclFunction || f->child[1] || f->value.i <= 0 || size_t(f->value.i) > unit_.bodySpans.size())
        return nullptr;
    const GSUnitMemory::BodySpan &span = unit_.bodySpans[size_t(f->value.i - 1)];
    return span.paramCount > 0 ? &span : nullptr;
}

// The type nodes of a function's parameters, in order (in a buffer
// kept from function to function).
const std::vector<GSNode *> & Checker::ParamTypes(const GSNode *f) {
    std::vector<GSNode *> &types = paramTypes_;
    types.clear();
    for (GSNode *p = f->child[1]; p; p = p->next) types.push_back(p->child[0]);
    if (const GSUnitMemory::BodySpan *span = KeptParams(f))
        for (uint32_t i = 0; i < span->paramCount; ++i) types.push_back(unit_.ParamType(unit_.params[span->firstParam + i]));
    return types;
}

std::string Checker::TypeKeyName(const GSNode *type) {
    if ((type->subKind == kTypeObject || type->subKind == kTypeObjectArray) && type->text)
        return type->subKind == kTypeObjectArray ? std::string(type->text) + "[]" : std::string(type->text);
    return TypeName(type->subKind, nullptr);
}

void Checker::DeclareFunction(GSClassSymbol *c, GSNode *f) {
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
    const char *signatureCopy = table_.ShareName(signature.c_str());
    const char *keyCopy =
        *signatureCopy ? signatureCopy + (signature.size() - key.size()) : table_.CopyName(key.c_str());
    GSFunctionSymbol *fn = table_.Make<GSFunctionSymbol>(keyCopy);
    // The root unit's texts live as long as the compile; an included
    // unit's go when it is checked, so its names are copied.
    fn->plainName = included_ ? table_.ShareName(f->text) : f->text;
    fn->signature = signatureCopy;
    fn->valueType = ret->subKind;
    if (ret->text) fn->className = included_ ? table_.ShareName(ret->text) : ret->text;
    fn->specifiers = spec | (f->kind == kDeclPrototype ? kSpecPrototype : 0);
    fn->owner = c;
    fn->scopeLevel = 0;
    if (!paramTypes.empty()) {
        // The count first (at most kMaxArguments), then the types.
        GSFunctionSymbol::Parameter *parameters =
            table_.MakeArray<GSFunctionSymbol::Parameter>(paramTypes.size() + 1);
        parameters[0] = {int32_t(paramTypes.size()), ""};
        for (size_t i = 0; i < paramTypes.size(); ++i)
            parameters[i + 1] = {paramTypes[i]->subKind,
                                 paramTypes[i]->text ? table_.ShareName(paramTypes[i]->text) : ""};
        fn->parameterList = parameters + 1;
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

bool Checker::Resolve(GSClassSymbol *top) {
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
        const char *name = c->baseNames[i].Name();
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
                // Once, at the base that passes it (each base behind it
                // passes it too).
                if (!f.tooMany)
                    Error(line, "class %s has too many base classes with theirs (at most %d), line %d.", c->name,
                          int(kMaxBaseEntries), line);
                f.tooMany = true;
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
            c->baseNames[i].named = b;
            c->baseNames[i].resolved = true;
            if (b->depth + 1 > f.depth) {
                f.depth = b->depth + 1;
                f.depthLine = line;
            }
            // Each class once, where the list first names it. Room for
            // this base's entries and one for each base still to come
            // (the list is made to size in the usual case of bases that
            // share none; FinishResolve gives back what stays unused).
            const size_t want = c->bases.size() + 1 + b->Bases().size();
            if (want > c->bases.capacity())
                c->bases.reserve(std::max(2 * c->bases.capacity(), want + (c->baseNames.size() - i - 1)));
            AddBase(f, {b, f.variables + b->firstVariableSlot, f.functions + b->firstFunctionSlot});
            for (const GSClassSymbol::Base &e : b->Bases())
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
void Checker::AddBase(ResolveFrame &f, const GSClassSymbol::Base &base) {
    if (f.seen.Insert(base.symbol)) f.c->bases.push_back(base);
}

// A class whose bases are all resolved: its slots follow theirs, within
// the library's limits.
void Checker::FinishResolve(GSClassSymbol *c, bool ok, int32_t variables, int32_t functions, int32_t depth, int32_t line) {
    // The list is whole: the room its doubling left behind goes (a class
    // of 20 bases held 32 entries).
    c->bases.ShrinkToFit();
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
    // Bases that are the bases as written (as most are), or one base and
    // its own, are not held: the list is walked through the names (see
    // GSClassSymbol::Bases), where the walk gives the very list resolved.
    if (ok && !c->bases.empty() && c->bases.size() == c->baseEntries) {
        bool walks = c->baseNames.size() == 1;
        for (size_t i = 0; !walks && i < c->baseNames.size(); ++i) {
            const GSClassSymbol *b = c->baseNames[i].Symbol();
            if (!b || !b->Bases().empty()) break;
            walks = i + 1 == c->baseNames.size();
        }
        if (walks) {
            c->basesWalked = true;
            size_t i = 0;
            for (const GSClassSymbol::Base &walked : c->Bases()) {
                if (i == c->bases.size()) {
                    walks = false;
                    break;
                }
                const GSClassSymbol::Base &held = c->bases[i++];
                walks = walks && walked.symbol == held.symbol && walked.variableSlot == held.variableSlot &&
                        walked.functionSlot == held.functionSlot;
            }
            walks = walks && i == c->bases.size();
            c->basesWalked = walks;
        }
        if (walks) c->bases.release();
    }
}

// Whether the checks or code generation read a class's nodes again
// once it is declared: a define, an initialiser, a prototype, a type
// that is no primitive type shared by the unit (a class type is looked
// up and its line reported), a function whose body or parameter nodes
// stayed. Otherwise the checks need only each declared function's
// span, which its declaration notes in spans_ (in member order, as the
// class's functions are listed).
bool Checker::NodesNeeded(const GSNode *n) const {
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
                    if (!shared(unit_.ParamType(unit_.params[kept->firstParam + i]))) return true;
        } else {
            return true;
        }
    }
    return false;
}

void Checker::CheckClass(GSClassSymbol *c) {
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
GSNode * Checker::CheckInitialiser(GSVariableSymbol *v, GSNode *init, int32_t line) {
    CheckExpr(init);
    init = Convert(init, v->valueType, v->className, line);
    if (initialiser_ && unit_.errors == 0)
        InitialiserCode(init, cls_->firstVariableSlot + v->index, IsReference(v->valueType), line);
    return init;
}

bool Checker::IsReference(int32_t t) {
    return (t >= kTypeString && t <= kTypeObject) || (t >= kTypeBoolArray && t <= kTypeObjectArray) ||
           t == kTypeNull;
}

// The class's initialiser is complete: its record (when it has code)
// is noted in the class's data (+ 1) for the class pass.
void Checker::EndClassInitialiser(GSClassSymbol *c) {
    if (!initialiser_) return;
    initialiser_ = false;
    const int32_t number = EndInitialiserCode(unit_.bodies);
    if (number >= 0 && unit_.errors == 0) c->data = number + 1;
}

// The next count members noted at declaration (laterMembers_): each
// define is evaluated, each other member's initialiser parsed again
// from the source, checked, its code made, and its nodes let go.
void Checker::CheckLaterMembers(int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (nextLater_ >= laterMembers_.size()) throw Abort();
        CheckLaterMember(laterMembers_[nextLater_++]);
    }
}

void Checker::CheckLaterMember(GSVariableSymbol *v) {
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
        // Its long chains of operators keep no nodes: parsed again where the
        // checks reach them, their code made apart for the initialiser's.
        if (GSNode *init = InitialiserTree(span, size_t(number), true)) {
            const bool outerCode = chainCode_;
            chainCode_ = initialiser_;
            std::vector<GSUnitMemory::ChainSpan> outerChains;
            outerChains.swap(unit_.uncheckedChains);
            try {
                init = CheckInitialiser(v, init, span.declLine);
                // Where the unit's first parse read the initialiser without
                // parsing it, a chain the checks did not reach is parsed
                // for its syntax now.
                if (unit_.bodiesSkipped) {
                    unit_.FreeCheckedTree(init);
                    ParseNotedChains();
                }
            } catch (const ChainSyntaxError &) {
                // The rest of a chain the parse only scanned does not parse.
                if (!InitSyntaxError()) Plain("Internal compiler error.");
            } catch (...) {
                chainCode_ = outerCode;
                unit_.uncheckedChains.swap(outerChains);
                throw;
            }
            chainCode_ = outerCode;
            unit_.uncheckedChains.swap(outerChains);
        } else if (!unit_.bodyFailed) {
            Plain("Internal compiler error.");
        }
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
GSNode * Checker::InitialiserTree(const GSUnitMemory::InitSpan &span, size_t number, bool dropChains) {
    if (!span.IsConstant()) {
        GSNode *init = ParseInitText(unit_, span, dropChains);
        if (!init) InitSyntaxError();
        if (init && unit_.bodiesSkipped) unit_.InitParsed(number);
        return init;
    }
    GSNode *n = NewNode(unit_, kCatExpression, kExprConstant, int32_t(span.end - span.kConstantEnd), span.line);
    if (!n) return nullptr;
    std::memcpy(&n->value, &span.start, sizeof span.start);
    return n;
}

// An initialiser (or a chain in it) that does not parse: where the unit's
// first parse read it without parsing it, a syntax error, which the whole
// parse reports (see FinishSkipped); true then.
bool Checker::InitSyntaxError() {
    if (!unit_.bodiesSkipped) return false;
    if (!unit_.bodyFailed) {
        unit_.bodyFailed = true;
        ++unit_.errors;
    }
    return true;
}

// A define's declarator: its node, or one made in a region of its own
// from its initialiser's place in the source (the region is the node's
// index; it goes with LetDeclGo). Null for a define of no declarator.
GSNode * Checker::DefineDecl(GSDefineSymbol *v) {
    if (v->decl || v->data == 0) return v->decl;
    const int32_t number = v->data > 0 ? v->data - 1 : -1;
    const int32_t outer = unit_.CurrentRegion();
    const int32_t region = unit_.NewRegion();
    unit_.UseRegion(region);
    GSNode *init = nullptr;
    int32_t line = -v->data;
    const uint64_t dropped = unit_.chainsDropped;
    if (number >= 0) {
        if (size_t(number) >= unit_.initSpans.size() || size_t(number) < unit_.initSpans.Kept()) {
            unit_.UseRegion(outer);
            unit_.ReleaseRegion(region);
            return nullptr;
        }
        const GSUnitMemory::InitSpan span = unit_.initSpans[size_t(number)];
        line = span.declLine;
        // Its long chains keep no nodes (see EvaluateDefine).
        init = InitialiserTree(span, size_t(number), true);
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
    if (unit_.chainsDropped != dropped) d->flags |= kFlagHoldsChains;
    v->data = 0;
    v->decl = d;
    return d;
}

// A define's declarator goes (with its region, where it has one).
void Checker::LetDeclGo(GSDefineSymbol *v) {
    GSNode *d = v->decl;
    v->decl = nullptr;
    v->data = 0;
    if (d && (d->flags & kFlagOwnRegion)) unit_.ReleaseRegion(d->index);
}

void Checker::CheckOverrides(GSClassSymbol *c) {
    for (GSFunctionSymbol *f : c->functions)
        for (const GSClassSymbol::Base &b : c->Bases())
            if (GSSymbol *s = b.symbol->FindMember(f->name))
                if (s->kind == kSymFunction && (s->specifiers & kSpecFinal)) {
                    Error(f->line, "Cannot override final function, line %d.", int(f->line));
                    break;
                }
}

// A class type must name a declared class.
bool Checker::CheckClassType(GSNode *type) {
    if (!type || !type->text || (type->subKind != kTypeObject && type->subKind != kTypeObjectArray)) return true;
    if (table_.LookupClass(type->text)) return true;
    Error(type->line, "object<%s> not declared, line %d.", type->text, int(type->line));
    return false;
}

} // namespace GSCompiler::checks
