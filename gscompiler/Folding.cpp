// Constant folding for the checks: an operator or a conversion whose
// operands are constants becomes the constant the byte code would compute
// at run time.
#include "gscompiler/Folding.h"

#include "gscompiler/CompilerContext.h"
#include "gscompiler/Limits.h"
#include "gscompiler/Semantics.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace GSCompiler {

namespace {

// A string constant's text could not be kept.
class OutOfText {};

// A bool, int or float constant.
bool IsConst(const GSNode *n) {
    return n->kind == kExprConstant && n->subKind != kConstString && n->category == kCatExpression;
}
bool IsStringConst(const GSNode *n) {
    return n->kind == kExprConstant && n->subKind == kConstString && n->category == kCatExpression;
}
double Number(const GSNode *n) { return n->subKind == kConstFloat ? double(n->value.f) : double(n->value.i); }
// A string constant is a reference that is never null: true.
bool Truth(const GSNode *n) {
    if (n->subKind == kConstString) return true;
    return n->subKind == kConstFloat ? n->value.f != 0.0f : n->value.i != 0;
}
// The text a constant converts to where a string is wanted: a string's
// own text, an int's decimal digits, a bool's "true" or "false" and a
// float's shortest text that reads back to the same float.
bool ConstText(const GSNode *n, std::string &out) {
    switch (n->subKind) {
    case kConstString: out = n->text ? n->text : ""; return true;
    case kConstInt: out = std::to_string(n->value.i); return true;
    case kConstBool: out = n->value.i ? "true" : "false"; return true;
    case kConstFloat: out = FloatText(n->value.f); return true;
    default: return false;
    }
}

void MakeConst(GSNode *n, int32_t type, int32_t i, float f) {
    n->kind = kExprConstant;
    n->child[0] = n->child[1] = n->child[2] = n->child[3] = nullptr;
    n->text = nullptr;
    if (type == kTypeFloat) {
        n->subKind = kConstFloat;
        n->value.f = f;
    } else {
        n->subKind = type == kTypeBool ? kConstBool : kConstInt;
        n->value.i = type == kTypeBool ? (i != 0) : i;
    }
    n->valueType = type;
    n->className = nullptr;
}

// The node becomes a string constant; a text longer than a literal can
// hold is left to run time (false).
bool MakeString(GSUnitMemory &unit, GSNode *n, std::string_view text) {
    if (text.size() >= kMaxLiteral || text.find('\0') != std::string_view::npos) return false;
    char *copy = CopyText(unit, text.data(), text.size());
    if (!copy) throw OutOfText();
    n->kind = kExprConstant;
    n->subKind = kConstString;
    n->child[0] = n->child[1] = n->child[2] = n->child[3] = nullptr;
    n->text = copy;
    n->value.i = 0;
    n->valueType = kTypeString;
    n->className = nullptr;
    return true;
}

int32_t FloatToInt(float f) {
    if (!(f == f)) return 0;
    if (f >= 2147483647.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return int32_t(f);
}

// A conversion (of an assignment, an argument, a return or an explicit
// cast) of a constant.
void FoldCastIn(GSUnitMemory &unit, GSNode *n) {
    GSNode *a = n->child[1];
    if (IsConst(a)) {
        if (n->valueType == kTypeFloat) MakeConst(n, kTypeFloat, 0, float(Number(a)));
        else if (n->valueType == kTypeInt)
            MakeConst(n, kTypeInt, a->subKind == kConstFloat ? FloatToInt(a->value.f) : a->value.i, 0);
        else if (n->valueType == kTypeBool)
            MakeConst(n, kTypeBool, Truth(a), 0);
    }
    std::string text;
    if (n->valueType == kTypeString && (IsConst(a) || IsStringConst(a)) && ConstText(a, text)) MakeString(unit, n, text);
}



// An operator with a string constant operand: "+" joins, the
// comparisons compare the texts (the other side turned into text, as
// the byte code does), "and" and "or" take the string as true.
void FoldString(GSUnitMemory &unit, GSNode *n, GSNode *l, GSNode *r) {
    const int32_t op = n->subKind;
    if (op == kOpAnd || op == kOpOr) {
        MakeConst(n, kTypeBool, op == kOpAnd ? (Truth(l) && Truth(r)) : (Truth(l) || Truth(r)), 0);
        return;
    }
    if (op == kOpAdd && n->valueType == kTypeString && IsStringConst(l) && IsStringConst(r)) {
        // Two texts: joined without a string of the heap's (a long join
        // folds an operator at a time); the operands' texts go first
        // where they were the last taken, so the join takes the room of
        // its text once, not of every text it passed through.
        const char *const a = l->text ? l->text : "", *const b = r->text ? r->text : "";
        const size_t la = std::strlen(a), lb = std::strlen(b);
        if (la + lb >= kMaxLiteral) return; // left to run time
        char joined[kMaxLiteral];
        std::memcpy(joined, a, la);
        std::memcpy(joined + la, b, lb);
        unit.GiveBackText(r->text, lb);
        unit.GiveBackText(l->text, la);
        MakeString(unit, n, std::string_view(joined, la + lb));
        return;
    }
    std::string a, b;
    if (!ConstText(l, a) || !ConstText(r, b)) return;
    if (op == kOpAdd && n->valueType == kTypeString) {
        const std::string joined = a + b;
        if (joined.size() < kMaxLiteral && joined.find('\0') == std::string::npos) {
            // The operands' texts go first where they were the last taken:
            // a long join folded an operator at a time takes the room of
            // its text once, not of every text it passed through.
            if (IsStringConst(r) && r->text) unit.GiveBackText(r->text, b.size());
            if (IsStringConst(l) && l->text) unit.GiveBackText(l->text, a.size());
        }
        MakeString(unit, n, joined);
        return;
    }
    if (op < kOpLess || op > kOpNotEq) return;
    const int c = std::strcmp(a.c_str(), b.c_str());
    const bool v = op == kOpLess ? c < 0 : op == kOpGreater ? c > 0 : op == kOpLessEq ? c <= 0
                 : op == kOpGreaterEq ? c >= 0 : op == kOpEq ? c == 0 : c != 0;
    MakeConst(n, kTypeBool, v, 0);
}

void FoldBinaryIn(GSUnitMemory &unit, GSNode *n) {
    GSNode *l = n->child[0], *r = n->child[1];
    if ((IsStringConst(l) || IsStringConst(r)) && (IsConst(l) || IsStringConst(l)) &&
        (IsConst(r) || IsStringConst(r)))
        return FoldString(unit, n, l, r);
    if (!IsConst(l) || !IsConst(r)) return;
    const int32_t op = n->subKind;
    const bool floats = l->subKind == kConstFloat || r->subKind == kConstFloat;
    if (op >= kOpLess && op <= kOpNotEq) {
        bool v;
        if (floats) {
            const float a = float(Number(l)), b = float(Number(r));
            v = op == kOpLess ? a < b : op == kOpGreater ? a > b : op == kOpLessEq ? a <= b
              : op == kOpGreaterEq ? a >= b : op == kOpEq ? a == b : a != b;
        } else {
            const int32_t a = l->value.i, b = r->value.i;
            v = op == kOpLess ? a < b : op == kOpGreater ? a > b : op == kOpLessEq ? a <= b
              : op == kOpGreaterEq ? a >= b : op == kOpEq ? a == b : a != b;
        }
        MakeConst(n, kTypeBool, v, 0);
        return;
    }
    if (op == kOpAnd || op == kOpOr) {
        MakeConst(n, kTypeBool, op == kOpAnd ? (Truth(l) && Truth(r)) : (Truth(l) || Truth(r)), 0);
        return;
    }
    if (n->valueType == kTypeFloat) {
        const float a = float(Number(l)), b = float(Number(r));
        float v;
        switch (op) {
        case kOpMul: v = a * b; break;
        case kOpDiv: v = a / b; break;
        case kOpMod: v = std::fmod(a, b); break;
        case kOpAdd: v = a + b; break;
        default: v = a - b; break;
        }
        MakeConst(n, kTypeFloat, 0, v);
        return;
    }
    if (n->valueType != kTypeInt) return;
    const int32_t a = l->value.i, b = r->value.i;
    const uint32_t ua = uint32_t(a), ub = uint32_t(b);
    int32_t v;
    switch (op) {
    case kOpMul: v = int32_t(ua * ub); break;
    case kOpDiv:
    case kOpMod:
        // Left for run time: division by 0 and INT_MIN / -1.
        if (b == 0 || (a == INT32_MIN && b == -1)) return;
        v = op == kOpDiv ? a / b : a % b;
        break;
    case kOpAdd: v = int32_t(ua + ub); break;
    case kOpSub: v = int32_t(ua - ub); break;
    case kOpShl: v = int32_t(ua << (ub & 31)); break;
    case kOpShr: v = a >> (ub & 31); break;
    case kOpBitAnd: v = a & b; break;
    case kOpBitXor: v = a ^ b; break;
    case kOpBitOr: v = a | b; break;
    default: return;
    }
    MakeConst(n, kTypeInt, v, 0);
}

} // namespace

// Walked down its left operands without recursion (a chain of joins is
// as long as its statement); a right operand nests as deep as the
// checks allowed.
bool IsLongJoin(const GSNode *n) {
    for (;;) {
        // (One read an operator at a time was marked so as it was read.)
        if (n->category == kCatExpression && (n->flags & kFlagLongJoin) && n->valueType == kTypeString) return true;
        if (n->category != kCatExpression || n->kind != kExprOperator || n->subKind != kOpAdd ||
            n->valueType != kTypeString)
            return false;
        const GSNode *const left = n->child[0], *const right = n->child[1];
        if (!left || !right || !(IsConst(right) || IsStringConst(right) || IsLongJoin(right))) return false;
        if (IsConst(left) || IsStringConst(left)) return true;
        n = left;
    }
}

void FoldUnary(GSNode *n) {
    GSNode *a = n->child[0];
    if (n->subKind == kOpNot && IsStringConst(a)) return MakeConst(n, kTypeBool, !Truth(a), 0);
    if (!IsConst(a)) return;
    switch (n->subKind) {
    case kOpPlus: MakeConst(n, n->valueType, a->value.i, a->value.f); break;
    case kOpNeg:
        if (n->valueType == kTypeFloat) MakeConst(n, kTypeFloat, 0, -a->value.f);
        else MakeConst(n, kTypeInt, int32_t(0u - uint32_t(a->value.i)), 0);
        break;
    case kOpNot: MakeConst(n, kTypeBool, !Truth(a), 0); break;
    case kOpCompl: MakeConst(n, kTypeInt, ~a->value.i, 0); break;
    default: break;
    }
}

bool FoldCast(GSUnitMemory &unit, GSNode *n) {
    try {
        FoldCastIn(unit, n);
        return true;
    } catch (const OutOfText &) {
        return false;
    }
}

bool FoldBinary(GSUnitMemory &unit, GSNode *n) {
    GSNode *const l = n->child[0], *const r = n->child[1];
    try {
        FoldBinaryIn(unit, n);
    } catch (const OutOfText &) {
        return false;
    }
    // Folded: its operands (constants, without children) go back to the
    // region (a long chain of constants read an operator at a time keeps
    // none of them); marked as FreeTree marks what it takes, so that a
    // walk that reaches them later leaves them.
    if (n->kind == kExprConstant) {
        for (GSNode *operand : {l, r}) {
            unit.FreeNode(operand);
            operand->category = -1;
        }
    }
    return true;
}

} // namespace GSCompiler
