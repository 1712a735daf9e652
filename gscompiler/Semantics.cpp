// The semantic checks: classes, their members and functions enter the
// symbol table; every function body is walked, names are resolved, each
// expression gets its value type, constant expressions are folded and every
// broken rule is reported as an error of the unit.
#include "gscompiler/Checker.h"
#include "gscompiler/Folding.h"

#include <cstring>

namespace GSCompiler::checks {

Checker::Checker(GSUnitMemory &unit, bool included) : unit_(unit), table_(*unit.symbols), included_(included) {
    TakeKept();
}

void Checker::Run() {
    try {
        // The unit's classes: listed apart by the compiler's parse (each a
        // compact record or its node), else the top-level list.
        const bool recorded = unit_.classRecords != 0;
        // Room for the unit's classes and each class's members before
        // they are entered: no index grows while they are declared.
        size_t classes = unit_.classRecords;
        for (GSNode *n = recorded ? nullptr : unit_.topLevel.head; n; n = n->next)
            if (n->category == kCatDeclaration && n->kind == kDeclClass) ++classes;
        table_.ReserveGlobals(classes);
        // Each class and each member name the parse kept is made a symbol
        // (one declared twice too): no less than this is taken. What the
        // declarations let go meanwhile (region 0's node chunks, the kept
        // names) the symbols' heap chunks take again, so that much less.
        {
            const size_t symbols =
                classes * sizeof(GSClassSymbol) + unit_.KeptNameCount() * sizeof(GSVariableSymbol);
            const size_t freed = (size_t(unit_.ClassChunk()) + 1) * 64 * 1024 +
                                 unit_.KeptBaseCount() * sizeof(GSUnitMemory::BaseName);
            if (symbols > freed) table_.ExpectSymbols(symbols - freed);
        }
        unit_.classes.clear();
        unit_.keptClassNodes.clear();
        unit_.classes.reserve(classes);
        uint32_t previousChunk = 0; // where the class before ends
        const auto declare = [&](GSNode *n, size_t word, size_t members) {
            // A class's nodes go as it is declared (member by
            // member), unless the checks or code generation read
            // them (see NodesNeeded); those of the classes before it
            // that are not kept go with them. A compact record's
            // nodes went as it was read.
            const uint32_t chunk = uint32_t(n->index);
            const bool needed = members == SIZE_MAX && NodesNeeded(n);
            if (needed) unit_.KeepClassChunks(previousChunk, chunk);
            // A compact record's chunks hold none of its nodes: they go
            // before its symbols are made (a class of 32,768 functions
            // held its 3 MB of nodes beside them).
            if (members != SIZE_MAX) unit_.ReleaseClassChunks(chunk);
            releasing_ = !needed;
            DeclareClass(n, word, members);
            releasing_ = false;
            // The class's kept member and base names are not read again.
            unit_.ReleaseMemberNames(keptNamesRead_);
            if (n->flags & kFlagBasesKept) {
                size_t end = size_t(n->value.i);
                while (unit_.KeptBaseName(int32_t(end)).name) ++end;
                unit_.ReleaseBaseNames(end + 1);
            }
            GSClassSymbol *const c = static_cast<GSClassSymbol *>(n->table);
            unit_.classes.push_back(c);
            if (needed && c) {
                unit_.keptClassNodes.push_back(n);
                c->data = kClassNodeKept;
            }
            unit_.ReleaseClassChunks(chunk);
            previousChunk = chunk;
        };
        if (recorded) {
            size_t word = 0;
            for (size_t k = 0; k < unit_.classRecords; ++k) {
                size_t first = 0, members = SIZE_MAX;
                GSNode *n = unit_.ReadClassRecord(word, recordClass_, first, members);
                declare(n, first, members);
                unit_.classWords.ReleaseBelow(word);
            }
            unit_.classWords.clear();
        }
        for (GSNode *n = recorded ? nullptr : unit_.topLevel.head; n;) {
            GSNode *const next = n->next;
            if (n->category == kCatDeclaration && n->kind == kDeclClass) declare(n, 0, SIZE_MAX);
            n = next;
        }
        // The top-level list is no longer whole; the kept base names are
        // not read again.
        if (unit_.ClassChunksReleased()) unit_.topLevel = GSList{nullptr, nullptr};
        unit_.ReleaseBaseNames();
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

void Checker::Plain(const char *text) {
    ++unit_.errors;
    ReportPlain(unit_.sink, "%s", text);
}

// A function's checks begin: its return type, then a scope holding its
// parameters, whose slots come first.
void Checker::BeginFunction(GSFunctionSymbol *fn, GSNode *f) {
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

void Checker::CheckDroppedFunction(GSFunctionSymbol *fn, GSNode *f) {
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
            p->child[0] = unit_.ParamType(param);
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
    chainCode_ = reader.generate;
    unit_.uncheckedChains.clear();
    GSNode *body = ParseBodyText(unit_, span);
    chainCode_ = false;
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
        // The rest of a chain the parse only scanned does not parse: as a
        // body that does not.
        bool syntax = false;
        try {
            std::rethrow_exception(reader.failure);
        } catch (const ChainSyntaxError &) {
            syntax = true;
        } catch (...) {
        }
        if (!syntax) {
            letGo();
            std::rethrow_exception(reader.failure);
        }
        body = nullptr;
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
    fn->SetLocalSlots(nextSlot_ - 1 - fn->data);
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

void Checker::CheckFunction(GSFunctionSymbol *fn, GSNode *f) {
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
    fn->SetLocalSlots(nextSlot_ - 1 - fn->data);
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
void Checker::OpenScope() {
    if (openScopes_ == scopes_.size()) scopes_.emplace_back();
    scopes_[openScopes_++].first = declared_.size();
}

void Checker::CloseScope() {
    const size_t first = scopes_[openScopes_ - 1].first;
    for (size_t i = declared_.size(); i-- > first;) locals_.Leave(declared_[i].local, declared_[i].hidden);
    declared_.resize(first);
    --openScopes_;
}

size_t Checker::LocalTable::At(const char *name, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    for (; slots_[at].local; at = (at + 1) & mask)
        if (slots_[at].hash == hash && std::strcmp(slots_[at].local->name, name) == 0) break;
    return at;
}

GSVariableSymbol *Checker::LocalTable::Find(const char *name) const {
    if (used_ == 0) return nullptr;
    return slots_[At(name, std::hash<std::string_view>()(name))].local;
}

GSVariableSymbol *Checker::LocalTable::Enter(GSVariableSymbol *v) {
    if ((used_ + 1) * 2 > slots_.size()) {
        std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
        old.swap(slots_);
        for (const Slot &slot : old)
            if (slot.local) slots_[At(slot.local->name, slot.hash)] = slot;
    }
    const size_t hash = std::hash<std::string_view>()(v->name);
    Slot &slot = slots_[At(v->name, hash)];
    GSVariableSymbol *const hidden = slot.local;
    if (!hidden) ++used_;
    slot = {v, hash};
    return hidden;
}

void Checker::LocalTable::Leave(GSVariableSymbol *v, GSVariableSymbol *hidden) {
    const size_t mask = slots_.size() - 1;
    size_t at = At(v->name, std::hash<std::string_view>()(v->name));
    if (hidden) {
        slots_[at].local = hidden;
        return;
    }
    // The slots behind it that it kept from their first choice move up.
    for (size_t next = (at + 1) & mask; slots_[next].local; next = (next + 1) & mask) {
        const size_t home = slots_[next].hash & mask;
        const bool stays = at < next ? (home > at && home <= next) : (home > at || home <= next);
        if (stays) continue;
        slots_[at] = slots_[next];
        at = next;
    }
    slots_[at] = Slot{};
    --used_;
}

void Checker::LocalTable::Clear() {
    if (used_ != 0) std::fill(slots_.begin(), slots_.end(), Slot{});
    used_ = 0;
}

void Checker::LocalTable::Release() {
    std::vector<Slot>().swap(slots_);
    used_ = 0;
}

// The innermost local of that name, or null. Locals are kept by name
// (each name's innermost, the ones it hides in declared_), so thousands
// of locals cost no scan of every scope per name.
GSVariableSymbol * Checker::FindLocal(const char *name) const { return locals_.Find(name); }

GSVariableSymbol * Checker::Declare(GSNode *decl, GSNode *type) {
    const int32_t depth = int32_t(openScopes_);
    // The name is looked up once: its entry serves the check and the
    // declaration (a function of many parameters hashed each name three
    // times).
    const GSVariableSymbol *const inner = locals_.Find(decl->text);
    if (inner && inner->data == depth) {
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
    declared_.push_back({v, locals_.Enter(v)});
    decl->index = v->index;
    return v;
}

void Checker::CheckStatement(GSNode *s) {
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
        CheckIfArms(s);
        return;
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

// An "else if" chain is one statement nested as deep as it is long: its
// arms are checked in turn, each at the first one's level (a while is
// checked here too).
void Checker::CheckIfArms(GSNode *s) {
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
}

// Checks every expression of a "," chain; gives the last.
GSNode * Checker::CheckChain(GSNode *head) {
    GSNode *last = head;
    for (GSNode *n = head; n; n = n->next) {
        CheckExpr(n);
        last = n;
    }
    return last;
}

// Puts replacement (a conversion of the chain's last element) in its place.
void Checker::ReplaceLast(GSNode *&head, GSNode *last, GSNode *replacement) {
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

Checker::~Checker() { GiveKept(); }

// What the last Checker of this thread left (a Checker made while another
// holds it starts without it).
Checker::KeptSlot &Checker::Slot() {
    thread_local KeptSlot slot;
    return slot;
}

void Checker::TakeKept() {
    KeptSlot &slot = Slot();
    if (slot.taken) return;
    slot.taken = tookKept_ = true;
    Kept &kept = slot.kept;
    scopes_.swap(kept.scopes);
    std::swap(locals_, kept.locals);
    declared_.swap(kept.declared);
    spareSymbols_.swap(kept.spareSymbols);
    owned_.swap(kept.owned);
    paramTypes_.swap(kept.paramTypes);
    resolveStack_.swap(kept.resolveStack);
    chain_.swap(kept.chain);
}

void Checker::GiveKept() {
    if (!tookKept_) return;
    KeptSlot &slot = Slot();
    slot.taken = false;
    // Each goes back empty; what a large unit grew is let go rather than
    // held for the thread's later compiles (a few hundred entries stay).
    constexpr size_t kKeep = 256;
    const auto empty = [](auto &items) {
        items.clear();
        if (items.capacity() > kKeep) std::decay_t<decltype(items)>().swap(items);
    };
    Kept &kept = slot.kept;
    empty(scopes_);
    scopes_.swap(kept.scopes);
    // Scopes the checks left open (they stopped) leave no names behind.
    empty(declared_);
    declared_.swap(kept.declared);
    if (locals_.Room() > kKeep * 4)
        locals_.Release();
    else
        locals_.Clear();
    std::swap(locals_, kept.locals);
    // Symbols the unit did not keep (the tree's nodes point at those it
    // keeps, which CheckSemantics took from owned_).
    for (auto &local : owned_)
        if (local && spareSymbols_.size() < kKeep) spareSymbols_.push_back(std::move(local));
    if (spareSymbols_.size() > kKeep) spareSymbols_.resize(kKeep);
    spareSymbols_.swap(kept.spareSymbols);
    empty(owned_);
    owned_.swap(kept.owned);
    empty(paramTypes_);
    paramTypes_.swap(kept.paramTypes);
    empty(resolveStack_);
    resolveStack_.swap(kept.resolveStack);
    empty(chain_);
    chain_.swap(kept.chain);
}

} // namespace GSCompiler::checks

namespace GSCompiler {

int CheckSemantics(GSUnitMemory &unit, bool included) {
    if (!unit.symbols) return 1;
    checks::Checker checker(unit, included);
    checker.Run();
    unit.UseRegion(0);
    // The tree's variable nodes point at their local symbols: the unit keeps them.
    unit.localSymbols.insert(unit.localSymbols.end(), std::make_move_iterator(checker.owned_.begin()),
                             std::make_move_iterator(checker.owned_.end()));
    if (unit.errors != 0) ReportPlain(unit.sink, "(%s) %d semantic error(s)", unit.fileName, int(unit.errors));
    return unit.errors;
}

} // namespace GSCompiler
