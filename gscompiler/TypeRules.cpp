// The language's type rules for operators and the names diagnostics print
// for types and operators.
#include "gscompiler/Semantics.h"
#include "gscompiler/SyntaxTree.h"

namespace GSCompiler {

namespace {
bool IsArray(int32_t t) { return t >= kTypeBoolArray && t <= kTypeObjectArray; }
bool IsScalar(int32_t t) { return t >= kTypeBool && t <= kTypeString; }
bool IsNumber(int32_t t) { return t == kTypeInt || t == kTypeFloat; }
} // namespace

std::string TypeName(int32_t type, const char *className) {
    static const char *const names[] = {"void", "bool", "int", "float", "string", "object", "void[]",
                                        "bool[]", "int[]", "float[]", "string[]", "object[]", "", "null"};
    if (type == kTypeObject && className && *className) return className;
    if (type == kTypeObjectArray && className && *className) return std::string(className) + "[]";
    if (type < 0 || type > 13) return "illegal type";
    return names[type];
}

const char *OperatorName(int32_t op) {
    static const char *const names[] = {"--", "++", ".", "+", "-", "!", "~", "--", "++", "[,]", "[]", "()",
                                        "*", "/", "%", "+", "-", "<<", ">>", "<", ">", "<=", ">=", "==",
                                        "!=", "&", "^", "|", "and", "or", "=", "size", "isclass", "copy", "new"};
    if (op < 0 || op > 34) return "";
    return names[op];
}

// The operand's type is kept for increments, decrements and signs (float in, float out); every
// operand an operator does not accept gives kTypeNone, e.g. "~" on float.
int32_t UnaryResultType(int32_t op, int32_t t) {
    switch (op) {
    case kOpPostDec: case kOpPostInc: case kOpPreDec: case kOpPreInc: case kOpPlus: case kOpNeg:
        return IsNumber(t) ? t : kTypeNone;
    case kOpNot:
        // "!" takes any scalar, an object or an array (from bool[] up) and always yields bool.
        return (IsScalar(t) || t == kTypeObject || IsArray(t)) ? kTypeBool : kTypeNone;
    case kOpCompl:
        return t == kTypeInt ? kTypeInt : kTypeNone;
    default:
        return kTypeNone;
    }
}

// Arithmetic widens to float when either side is float: int * int gives int, int * float gives
// float, and string + bool gives string.
int32_t BinaryResultType(int32_t op, int32_t l, int32_t r) {
    switch (op) {
    case kOpMul: case kOpDiv: case kOpMod: case kOpSub: case kOpAdd:
        if (l == kTypeInt && r == kTypeInt) return kTypeInt;
        if (IsNumber(l) && IsNumber(r)) return kTypeFloat;
        // Only "+" joins text: one side a string and the other any scalar, so object + string
        // gives kTypeNone.
        if (op == kOpAdd && ((l == kTypeString && IsScalar(r)) || (r == kTypeString && IsScalar(l))))
            return kTypeString;
        return kTypeNone;
    case kOpShl: case kOpShr: case kOpBitAnd: case kOpBitXor: case kOpBitOr:
        return l == kTypeInt && r == kTypeInt ? kTypeInt : kTypeNone;
    // The six comparisons share one rule; ordering operators accept the same operand pairs as
    // "==".
    case kOpLess: case kOpGreater: case kOpLessEq: case kOpGreaterEq: case kOpEq: case kOpNotEq: {
        if (IsScalar(l) && IsScalar(r)) return kTypeBool;
        if (l == kTypeObject && r == kTypeObject) return kTypeBool;
        // Arrays compare only with the same array type: int[] against float[] gives kTypeNone.
        if (IsArray(l) && l == r) return kTypeBool;
        // Null compares with strings, objects, arrays and null itself, but not with bool, int or
        // float.
        auto nullable = [](int32_t t) { return t == kTypeString || t == kTypeObject || IsArray(t); };
        if ((nullable(l) && r == kTypeNull) || (l == kTypeNull && nullable(r)) || (l == kTypeNull && r == kTypeNull))
            return kTypeBool;
        return kTypeNone;
    }
    case kOpAnd: case kOpOr: {
        // "and" and "or" accept the same operand types as "!", checked on each side.
        auto ok = [](int32_t t) { return IsScalar(t) || t == kTypeObject || IsArray(t); };
        return ok(l) && ok(r) ? kTypeBool : kTypeNone;
    }
    default:
        return kTypeNone;
    }
}

} // namespace GSCompiler
