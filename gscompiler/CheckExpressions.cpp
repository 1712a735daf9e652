// The checks of expressions, assignments and conversions.
#include "gscompiler/Checker.h"
#include "gscompiler/Folding.h"
#include "gscompiler/Parser.h"

#include <cstring>

namespace GSCompiler::checks {

namespace {

// Whether a text is made only of names, int and float constants,
// parentheses and the operators + - * / in a sound order (operators of
// ints and floats, whose check reports nothing): gives each name to
// name, in order, which says whether it is an int or float operand the
// check finds silently; false at anything else (a quote, a comment, a
// ".", a keyword, a call, a bracket, another operator, a name that is
// no such operand, a deep nesting), where the caller reads the text
// otherwise or stops. afterOperand: the text goes on from an operand
// (a chain's rest begins with its operator).
template <typename Name> bool NumbersOnly(const char *text, size_t length, bool afterOperand, Name &&name) {
    static const char *const kWords[] = {"null",   "and",   "or",     "true",    "false",  "void",   "bool",
                                         "int",    "float", "string", "object",  "me",     "break",  "case",
                                         "continue", "default", "else", "for",   "goto",   "if",     "return",
                                         "switch", "while", "class",  "include", "define", "static", "public",
                                         "native", "final", "thread", "game",    "size",   "isclass", "copy",
                                         "new",    "cast",  "wait",   "on"};
    constexpr int kMaxNesting = 32; // parentheses or signs in a row (the check's nesting is bounded)
    const auto isWord = [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    };
    const auto isDigit = [](char ch) { return ch >= '0' && ch <= '9'; };
    const auto isHex = [isDigit](char ch) {
        return isDigit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    };
    bool operand = afterOperand; // the last token ends an operand: an operator or ")" is next
    int open = 0, signs = 0;
    size_t i = 0;
    while (i < length) {
        const char ch = text[i];
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
            ++i;
            continue;
        }
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_') {
            if (operand) return false;
            size_t end = i + 1;
            while (end < length && isWord(text[end])) ++end;
            const size_t n = end - i;
            if (n >= 256) return false;
            char word[256];
            std::memcpy(word, text + i, n);
            word[n] = 0;
            if (n >= 2 && n <= 8 && ch >= 'a' && ch <= 'z')
                for (const char *k : kWords)
                    if (k[0] == ch && std::strcmp(word, k) == 0) return false;
            // (An "L" before a quote begins a constant: the quote fails.)
            if (!name(static_cast<const char *>(word))) return false;
            i = end;
            operand = true;
            signs = 0;
            continue;
        }
        if (isDigit(ch) || (ch == '.' && i + 1 < length && isDigit(text[i + 1]))) {
            if (operand) return false;
            // As the scanner reads it whole: decimal, hexadecimal, or
            // float ("1.5", ".5", "1.", each with an optional "f").
            size_t end = i;
            if (ch == '0' && i + 2 < length && (text[i + 1] == 'x' || text[i + 1] == 'X') && isHex(text[i + 2])) {
                end = i + 2;
                while (end < length && isHex(text[end])) ++end;
            } else {
                while (end < length && isDigit(text[end])) ++end;
                if (end < length && text[end] == '.') {
                    ++end;
                    while (end < length && isDigit(text[end])) ++end;
                    if (end < length && text[end] == 'f') ++end;
                }
            }
            if (end < length && (isWord(text[end]) || text[end] == '.')) return false;
            i = end;
            operand = true;
            signs = 0;
            continue;
        }
        switch (ch) {
        case '(':
            if (operand || ++open > kMaxNesting) return false;
            signs = 0;
            break;
        case ')':
            if (!operand || --open < 0) return false;
            break;
        case '+':
        case '-':
            if (i + 1 < length && (text[i + 1] == ch || text[i + 1] == '=')) return false; // "++", "+=", ...
            if (!operand && ++signs > kMaxNesting) return false;
            operand = false;
            break;
        case '*':
        case '/':
            if (!operand || (i + 1 < length && (text[i + 1] == '/' || text[i + 1] == '*' || text[i + 1] == '=')))
                return false;
            operand = false;
            signs = 0;
            break;
        default:
            return false;
        }
        ++i;
    }
    return operand && open == 0;
}

} // namespace

void Checker::SetType(GSNode *n, int32_t type, const char *className) {
    n->valueType = type;
    n->className = const_cast<char *>(className);
}

void Checker::CheckExpr(GSNode *n) {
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
    case kExprChain:
        CheckDroppedChain(n);
        return;
    default:
        Plain("Internal compiler error.");
        SetType(n, kTypeNone);
        return;
    }
}

// A node folded to a constant lets the operands it had go back to the
// region (as FoldBinary does), so a long chain read an operator at a
// time keeps none of them.
void Checker::FreeFolded(GSNode *n, GSNode *a, GSNode *b) {
    if (n->category != kCatExpression || n->kind != kExprConstant) return;
    if (a) unit_.FreeTree(a);
    if (b) unit_.FreeTree(b);
}

void Checker::CheckVariable(GSNode *n) {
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

// Evaluates a define: the defines its initialiser names in front of
// anything its check could report are evaluated first (see
// EvaluateDependenciesFirst), then its initialiser is checked.
void Checker::EvaluateDefine(GSDefineSymbol *v) {
    if (v->defineKind != kDefinePending) return;
    if (ConstantDefine(v)) return;
    // (One whose initialiser is a constant names nothing: nothing to order.)
    if (const GSNode *const decl = DefineDecl(v);
        !(decl && decl->child[0] && decl->child[0]->category == kCatExpression &&
          decl->child[0]->kind == kExprConstant)) {
        // One reached by the check of a define being ordered (behind the
        // part where the search stopped) is ordered apart.
        const bool outer = orderingDefines_;
        std::unique_ptr<DefineOrdering> own;
        if (outer) own = std::make_unique<DefineOrdering>();
        orderingDefines_ = true;
        try {
            EvaluateDependenciesFirst(v, outer ? *own : defineOrdering_);
        } catch (...) {
            orderingDefines_ = outer;
            throw;
        }
        orderingDefines_ = outer;
        if (v->defineKind != kDefinePending) return;
    }
    CheckDefine(v);
}

// Checks a define's initialiser (in its own class, outside any function)
// and keeps its constant, converted to the define's type as an
// assignment converts it.
void Checker::CheckDefine(GSDefineSymbol *v) {
    v->defineKind = kDefineEvaluating;
    --pendingDefines_;
    GSNode *d = DefineDecl(v);
    if (!d) {
        v->defineKind = kDefineFailed;
        if (!unit_.bodyFailed) Plain("Internal compiler error.");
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
    // Its long chains of operators were dropped: parsed again where the
    // checks reach them, and folded an operator at a time (a define makes
    // no code).
    const bool outerCode = chainCode_;
    std::vector<GSUnitMemory::ChainSpan> outerChains;
    const bool ownChains = init && (d->flags & kFlagHoldsChains);
    const auto restore = [&] {
        chainCode_ = outerCode;
        if (ownChains) unit_.uncheckedChains.swap(outerChains);
        cls_ = outerClass;
        fn_ = outerFunction;
        unit_.UseRegion(outerRegion);
    };
    if (init) {
        if (ownChains) {
            chainCode_ = false;
            outerChains.swap(unit_.uncheckedChains);
        }
        try {
            CheckExpr(init);
            d->child[0] = init = Convert(init, v->valueType, v->className, d->line);
        } catch (const ChainSyntaxError &) {
            // The rest of a chain the parse only scanned does not parse:
            // the unit is parsed whole for its error.
            restore();
            if (!InitSyntaxError()) Plain("Internal compiler error.");
            v->defineKind = kDefineFailed;
            v->decl = d;
            LetDeclGo(v);
            return;
        } catch (...) {
            restore();
            throw;
        }
    }
    restore();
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
    // Where the unit's first parse read the initialiser without parsing
    // it, a chain the checks did not reach is parsed for its syntax now.
    if (ownChains && unit_.bodiesSkipped && (d->flags & kFlagOwnRegion)) {
        unit_.UseRegion(d->index);
        outerChains.clear();
        outerChains.swap(unit_.uncheckedChains);
        try {
            unit_.FreeCheckedTree(init);
            d->child[0] = nullptr;
            ParseNotedChains();
        } catch (const ChainSyntaxError &) {
            InitSyntaxError();
        } catch (...) {
            unit_.uncheckedChains.swap(outerChains);
            unit_.UseRegion(outerRegion);
            throw;
        }
        unit_.uncheckedChains.swap(outerChains);
        unit_.UseRegion(outerRegion);
    }
    v->decl = d;
    LetDeclGo(v); // the constant is kept: the tree is not read again
}

// A define whose initialiser was kept as a constant of its own type
// (`define int K = 3;`) takes the constant as it is: it names nothing,
// needs no conversion and reports nothing, so no tree is made for it
// (a region, a declarator and a constant node a define). Its class's
// bases are resolved as the checks of the tree would.
bool Checker::ConstantDefine(GSDefineSymbol *v) {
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
    --pendingDefines_;
    v->defineInt = value.i;
    v->defineFloat = value.f;
    v->data = 0;
    return true;
}

void Checker::EvaluateDependenciesFirst(GSDefineSymbol *top, DefineOrdering &ordering) {
    std::deque<DefineLink> &links = ordering.links;
    DefineNameList &names = ordering.names;
    size_t depth = 0; // the links in use: the chain
    const auto push = [this, &links, &depth](GSDefineSymbol *d) {
        d->defineKind = kDefineEvaluating;
        --pendingDefines_;
        if (depth == links.size()) links.emplace_back();
        links[depth++] = {d, 0, kUnread};
    };
    // Below the top, an initialiser that is not plain numbers is parsed
    // for its names in a region of the ordering's own and let go at once:
    // it is parsed again when its define's turn comes (the top's tree is
    // kept for its check).
    struct Scratch {
        GSUnitMemory &unit;
        int32_t region = -1;
        ~Scratch() {
            if (region > 0) unit.ReleaseRegion(region);
        }
    } scratch{unit_};
    names.clear();
    push(top);
    while (depth != 0) {
        DefineLink &link = links[depth - 1];
        GSDefineSymbol *const owner = link.define;
        Resolve(owner->owner); // members of its bases are found through the base list
        if (link.end == kUnread) {
            link.next = uint32_t(names.size());
            const int32_t outer = unit_.CurrentRegion();
            try {
                if (depth == 1 || owner->decl || owner->data <= 0) {
                    GSNode *const decl = DefineDecl(owner);
                    if (decl && decl->child[0]) {
                        if (decl->flags & kFlagOwnRegion) unit_.UseRegion(decl->index);
                        DefinesInFront(owner, decl->child[0], names);
                    }
                } else if (const size_t number = size_t(owner->data - 1);
                           number < unit_.initSpans.size() && number >= unit_.initSpans.Kept()) {
                    const GSUnitMemory::InitSpan span = unit_.initSpans[number];
                    if (!span.IsConstant() && span.start <= span.end && span.end <= unit_.sourceLength &&
                        unit_.source) {
                        // Plain numbers: all its names are in front, in
                        // the order of its text.
                        const size_t from = names.size();
                        if (ListNumbers(owner->owner, unit_.source + span.start, span.end - span.start, false,
                                        names)) {
                            Unlist(names, from);
                        } else {
                            if (scratch.region < 0) scratch.region = unit_.NewRegion();
                            unit_.UseRegion(scratch.region);
                            const GSUnitMemory::TextMark mark = unit_.MarkTexts();
                            if (GSNode *const init = InitialiserTree(span, number, true)) {
                                DefinesInFront(owner, init, names);
                                unit_.FreeTree(init);
                            }
                            unit_.GiveBackTexts(mark);
                        }
                    }
                }
            } catch (...) {
                unit_.UseRegion(outer);
                throw;
            }
            unit_.UseRegion(outer);
            if (names.size() >= kUnread) throw Abort();
            link.end = uint32_t(names.size());
        }
        GSDefineSymbol *dep = nullptr;
        while (!dep && link.next < link.end) {
            GSDefineSymbol *const d = names[link.next++];
            // (One kept as a constant of its own type takes it at once.)
            if (d->defineKind == kDefinePending && !ConstantDefine(d)) dep = d;
        }
        if (dep) {
            push(dep);
            continue;
        }
        // Everything it names in front is evaluated (or on the stack): it
        // is next (the top is left to the caller).
        --depth;
        names.resize(depth != 0 ? links[depth - 1].end : 0);
        owner->defineKind = kDefinePending;
        ++pendingDefines_;
        if (depth != 0) CheckDefine(owner);
    }
}

// The defines listed from `from` on are pending again (see ListNumbers).
void Checker::Unlist(DefineNameList &names, size_t from) {
    for (size_t i = from; i < names.size(); ++i) names[i]->defineKind = kDefinePending;
}

// Lists the pending defines a text of plain numbers names (see
// NumbersOnly), in order, each once (marked kDefineListed until the
// caller unlists them); false, with nothing listed, where the text is
// not plain numbers.
bool Checker::ListNumbers(GSClassSymbol *c, const char *text, size_t length, bool afterOperand,
                          DefineNameList &names) {
    const size_t from = names.size();
    const auto number = [this, c, &names](const char *name) {
        if (FindLocal(name)) return false;
        GSVariableSymbol *m = FindMemberVariable(c, name);
        if (!m || !(m->specifiers & kSpecDefine) || (m->valueType != kTypeInt && m->valueType != kTypeFloat))
            return false;
        if (AsDefine(m)->defineKind == kDefinePending) {
            AsDefine(m)->defineKind = kDefineListed;
            names.push_back(AsDefine(m));
        }
        return true;
    };
    bool plain;
    try {
        plain = NumbersOnly(text, length, afterOperand, number);
    } catch (...) {
        Unlist(names, from);
        names.resize(from);
        throw;
    }
    if (!plain) {
        Unlist(names, from);
        names.resize(from);
    }
    return plain;
}

// The defines v's initialiser names that are evaluated before it is
// checked, appended to names in the order its check reaches them, each
// once. The initialiser is walked in the check's order (operands before
// their operator); the walk stops at the first part whose check could
// report something or give a class its index (a name that is nothing
// or a class, a call, an index, a class type, an operator not of ints
// and floats once its operands are read): what stands behind it is
// reached by the check itself. A static class named through "." in
// front gets its index (and its bases) here, where the check would give
// it. A long chain's rest (its nodes dropped) counts only where it is
// plain numbers, its names then in the order of its text; else the
// walk stops at it.
void Checker::DefinesInFront(GSDefineSymbol *v, const GSNode *init, DefineNameList &names) {
    GSClassSymbol *const owner = v->owner;
    const size_t first = names.size(); // v's list begins here
    Resolve(owner);
    std::vector<DefineStep> &walk = defineWalk_;
    std::vector<uint8_t> &numeric = defineNumeric_;
    walk.clear();
    numeric.clear();
    walk.push_back({init, false});
    const auto isNumber = [](int32_t type) { return type == kTypeInt || type == kTypeFloat; };
    const auto define = [&](GSVariableSymbol *m) {
        GSDefineSymbol *d = AsDefine(m);
        if (d->defineKind == kDefinePending) {
            d->defineKind = kDefineListed;
            names.push_back(d);
        }
        numeric.push_back(isNumber(m->valueType));
    };
    try {
        while (!walk.empty()) {
            const DefineStep step = walk.back();
            walk.pop_back();
            const GSNode *n = step.node;
            if (step.done && n->kind == kExprChain) {
                // Its first operand is read: its rest goes on from it.
                if (numeric.empty() || !numeric.back()) break;
                numeric.pop_back();
                if (pendingDefines_ <= 0) break; // nothing more to find
                const GSUnitMemory::ChainSpan rest{uint32_t(n->value.i), n->subKind, uint32_t(n->index),
                                                   n->valueType};
                if (!unit_.source || rest.tail > rest.end || rest.end > unit_.sourceLength ||
                    !ListNumbers(owner, unit_.source + rest.tail, rest.end - rest.tail, true, names))
                    break;
                numeric.push_back(1);
                continue;
            }
            if (step.done) {
                // An operator whose operands are read: one of ints and floats
                // reports nothing.
                const bool binary = n->subKind != kOpPlus && n->subKind != kOpNeg;
                const size_t count = binary ? 2 : 1;
                if (numeric.size() < count) break;
                const bool a = numeric[numeric.size() - count] != 0, b = numeric.back() != 0;
                numeric.resize(numeric.size() - count);
                bool silent = false, result = false;
                switch (n->subKind) {
                case kOpPlus:
                case kOpNeg:
                    silent = result = a;
                    break;
                case kOpCast: // the type, then the operand
                case kOpMul:
                case kOpDiv:
                case kOpAdd:
                case kOpSub:
                    silent = result = a && b;
                    break;
                case kOpLess:
                case kOpGreater:
                case kOpLessEq:
                case kOpGreaterEq:
                case kOpEq:
                case kOpNotEq:
                    silent = a && b;
                    break;
                default:
                    break;
                }
                if (!silent) break;
                numeric.push_back(result);
                continue;
            }
            if (n->category == kCatDeclaration && n->kind == kDeclType) {
                if (n->text && *n->text) break; // a class type is looked up
                numeric.push_back(isNumber(n->subKind));
                continue;
            }
            if (n->category != kCatExpression) break;
            if (n->kind == kExprConstant) {
                numeric.push_back(n->subKind == kConstInt || n->subKind == kConstFloat);
                continue;
            }
            if (n->kind == kExprNull) {
                numeric.push_back(false);
                continue;
            }
            if (n->kind == kExprVariable) {
                if (!n->text || FindLocal(n->text)) break;
                GSVariableSymbol *m = FindMemberVariable(owner, n->text);
                if (!m) break; // a class's name (its index) or nothing (a message)
                if (m->specifiers & kSpecDefine)
                    define(m);
                else
                    numeric.push_back(false);
                continue;
            }
            if (n->kind == kExprChain) {
                if ((n->flags & kFlagChecked) || !n->child[0]) break;
                walk.push_back({n, true});
                walk.push_back({n->child[0], false});
                continue;
            }
            if (n->kind != kExprOperator) break;
            if (n->subKind == kOpDot) {
                // A define of a static class. What the check does first
                // there, before it evaluates the define, is done here in its
                // place: the class gets its index (when it has none) and its
                // bases are resolved (with their messages); the check then
                // finds both done.
                const GSNode *object = n->child[0];
                const GSNode *member = n->child[1];
                if (!object || !member || !member->text || object->category != kCatExpression ||
                    object->kind != kExprVariable || !object->text || FindLocal(object->text) ||
                    FindMemberVariable(owner, object->text))
                    break;
                GSClassSymbol *c = table_.LookupClass(object->text, false);
                if (!c || !(c->specifiers & kSpecStatic)) break;
                // Behind a define it waits for, what the check does there
                // comes after that define's evaluation: left to the check.
                if ((c->classOrFunctionIndex == -1 || c->resolveState != 2) && names.size() != first) break;
                table_.LookupClass(object->text);
                if (!Resolve(c)) break;
                GSVariableSymbol *m = FindMemberVariable(c, member->text);
                if (!m || !(m->specifiers & kSpecDefine) || (!(m->specifiers & kSpecPublic) && m->owner != owner))
                    break;
                define(m);
                continue;
            }
            const bool unary = n->subKind == kOpPlus || n->subKind == kOpNeg;
            const bool binary = n->subKind == kOpCast || (n->subKind >= kOpMul && n->subKind <= kOpOr);
            if ((!unary && !binary) || !n->child[0] || (binary && !n->child[1])) break;
            walk.push_back({n, true});
            if (binary) walk.push_back({n->child[1], false});
            walk.push_back({n->child[0], false});
        }
    } catch (...) {
        Unlist(names, first);
        walk.clear();
        numeric.clear();
        throw;
    }
    Unlist(names, first);
    walk.clear();
    numeric.clear();
}

// The node (a name of a "define" member) becomes the member's constant.
void Checker::DefineConstant(GSNode *n, GSDefineSymbol *m) {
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
    // (The object and name of "." go back to the region: a long chain of
    // such operands, read an operator at a time, keeps none of them.)
    for (GSNode *&child : n->child) {
        if (child) unit_.FreeTree(child);
        child = nullptr;
    }
    n->value.i = m->defineInt;
    if (m->defineKind == kConstFloat) n->value.f = m->defineFloat;
    n->text = m->defineKind == kConstString ? CopyText(unit_, m->defineText, std::strlen(m->defineText)) : nullptr;
    CheckExpr(n);
}

// The object on the left of ".": a plain name that is neither a
// variable nor a class is reported as a qualified name.
void Checker::CheckQualifier(GSNode *object) {
    if (object->category == kCatExpression && object->kind == kExprVariable && object->text &&
        !IsVariableName(object->text) && !table_.LookupClass(object->text, false)) {
        Error(object->line, "%s is not a static class or variable within this class, line %d.", object->text,
              int(object->line));
        return SetType(object, kTypeNone);
    }
    CheckExpr(object);
}

// A local, parameter or member of the current class (or its bases).
bool Checker::IsVariableName(const char *name) {
    if (FindLocal(name)) return true;
    return cls_ && FindMemberVariable(cls_, name);
}

// The class an object-typed operand of "." names; reports and gives null
// when there is none.
GSClassSymbol * Checker::ObjectClass(GSNode *object, int32_t line) {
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
int32_t Checker::MemberSlot(GSClassSymbol *c, GSVariableSymbol *m) {
    if (m->owner == c) return c->firstVariableSlot + m->index;
    for (const GSClassSymbol::Base &b : c->Bases())
        if (b.symbol == m->owner) return b.variableSlot + m->index;
    return -1;
}

// The slot of a function within an object of class c.
int32_t Checker::FunctionSlot(GSClassSymbol *c, GSFunctionSymbol *f) {
    if (f->owner == c) return c->firstFunctionSlot + f->index;
    for (const GSClassSymbol::Base &b : c->Bases())
        if (b.symbol == f->owner) return b.functionSlot + f->index;
    return -1;
}

void Checker::CheckDot(GSNode *n) {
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

void Checker::CheckNew(GSNode *n) {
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
bool Checker::IsClassName(const GSNode *n) {
    if (n->category != kCatExpression || n->kind != kExprVariable || !n->text) return false;
    if (IsVariableName(n->text)) return false;
    return table_.LookupClass(n->text, false) != nullptr;
}

bool Checker::SameParameter(const GSFunctionSymbol *f, size_t i, const GSNode *arg) {
    if (f->Parameters()[i].type != arg->valueType) return false;
    if (!*f->Parameters()[i].className || !arg->className) return true;
    return std::strcmp(f->Parameters()[i].className, arg->className) == 0;
}

void Checker::CheckCall(GSNode *n) {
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
bool Checker::CheckArguments(GSNode *n, std::vector<GSNode *> &args) {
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
bool Checker::ConvertArguments(GSNode *n, const std::vector<GSNode *> &args, GSFunctionSymbol *f) {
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
void Checker::CheckInherited(GSNode *n, bool viaObject) {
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
        for (const GSClassSymbol::Base &b : cls_->Bases()) {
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

GSVariableSymbol * Checker::FindMemberVariable(GSClassSymbol *c, const char *name) {
    GSSymbol *s = c->FindMember(name);
    if (s && s->kind == kSymVariable) return static_cast<GSVariableSymbol *>(s);
    for (const GSClassSymbol::Base &b : c->Bases()) {
        s = b.symbol->FindMember(name);
        if (s && s->kind == kSymVariable) return static_cast<GSVariableSymbol *>(s);
    }
    return nullptr;
}

void Checker::CheckOperator(GSNode *n) {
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
        if (!step) {
            FoldUnary(n);
            FreeFolded(n, a);
        }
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
        FreeFolded(n, type, a);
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
void Checker::CheckBinaryChain(GSNode *top) {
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

// A chain whose nodes the parse dropped: parsed again here (an operator
// at a time, see ChainReader), it becomes what the chain's last operator
// became: a constant it folded to, or a checked node of its type whose code
// was made apart (value.i its number; -1: none made).
void Checker::CheckDroppedChain(GSNode *n) {
    const int32_t level = depth_;
    ChainReader reader(*this, level, chainCode_, n->child[0]);
    const bool code = chainCode_ && unit_.errors == 0;
    if (code) BeginChainCode(table_, size_t(uint32_t(n->index) - uint32_t(n->value.i)));
    GSNode *const top = ParseChainText(unit_, n, &reader);
    depth_ = level;
    const int32_t made = code ? EndChainCode() : -1;
    if (reader.failure) std::rethrow_exception(reader.failure);
    n->child[0] = nullptr;
    if (!top) throw ChainSyntaxError(); // the rest was only scanned
    if (!(top->flags & kFlagChecked)) {
        Plain("Internal compiler error.");
        return SetType(n, kTypeNone);
    }
    const uint32_t flags = (n->flags & ~kFlagChainOpen) | kFlagChecked;
    GSNode *const next = n->next;
    if (top->category == kCatExpression && top->kind == kExprConstant) {
        *n = *top;
        n->next = next;
        n->flags = flags;
    } else {
        n->value.i = made;
        n->flags = flags | (top->flags & kFlagLongJoin);
        SetType(n, top->valueType, top->className);
    }
    unit_.FreeCheckedTree(top);
    ParseNotedChains();
}

void Checker::ParseNotedChains() {
    while (!unit_.uncheckedChains.empty()) {
        const GSUnitMemory::ChainSpan span = unit_.uncheckedChains.back();
        unit_.uncheckedChains.pop_back();
        GSNode *const first = NewNode(unit_, kCatExpression, kExprNull, -1, span.line);
        if (!first) throw Abort();
        GSNode chain{};
        chain.category = kCatExpression;
        chain.kind = kExprChain;
        chain.value.i = int32_t(span.tail);
        chain.subKind = span.line;
        chain.index = int32_t(span.end);
        chain.valueType = span.depth;
        chain.child[0] = first;
        SyntaxReader reader(unit_);
        GSNode *const top = ParseChainText(unit_, &chain, &reader);
        if (!top) {
            unit_.uncheckedChains.clear();
            throw ChainSyntaxError();
        }
        unit_.FreeCheckedTree(top);
    }
}

// A binary operator whose operands are checked: its type, folded where
// both are constants.
void Checker::TypeBinary(GSNode *op) {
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
void Checker::CheckCopy(GSNode *n) {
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

bool Checker::Derives(const char *source, const char *target) {
    if (std::strcmp(source, target) == 0) return true;
    GSClassSymbol *s = table_.LookupClass(source);
    if (!s || !Resolve(s)) return false;
    for (const GSClassSymbol::Base &b : s->Bases())
        if (std::strcmp(b.symbol->name, target) == 0) return true;
    return false;
}

// Whether a value of the node's type may be assigned to the target type;
// with a line, the refusal is reported.
bool Checker::Assignable(int32_t target, const char *targetClass, GSNode *value, int32_t line) {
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
GSNode * Checker::Convert(GSNode *value, int32_t target, const char *targetClass, int32_t line) {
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
    FreeFolded(cast, type, value);
    return cast;
}

} // namespace GSCompiler::checks
