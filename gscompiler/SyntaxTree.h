#pragma once
// The syntax tree of one VaduRoveza unit: the node record the parser builds
// and the checker and code generator walk, the codes of its categories,
// kinds, value types and operators, and the helpers the parser's actions use
// to make nodes and decode constants.
#include <cstddef>
#include <cstdint>
#include <string>

namespace GSCompiler {

class GSUnitMemory;

// Node categories.
enum GSCategory : int32_t { kCatDeclaration = 0, kCatStatement = 1, kCatExpression = 2 };

// Declaration kinds.
enum GSDeclKind : int32_t {
    kDeclFunction = 0,  // text name; child 0 return type, 1 parameters, 2 body (null once
                        // dropped: value.i then numbers its span in the unit + 1)
    kDeclPrototype = 1, // as a function without body
    kDeclInclude = 2,   // child 0: the kind-8 file name node
    kDeclClass = 3,     // text name; flags specifiers; child 0 bases (type nodes), 1 members;
                        // index the chunk of region 0 that holds it
    kDeclVarList = 4,   // flags specifiers; child 0 type, 1 chain of kind-5 declarators
    kDeclVariable = 5,  // text name; child 0 initialiser or null
    kDeclType = 6,      // sub-kind value type; text the class name of a class type
    kDeclParameter = 7, // text name; child 0 type
    kDeclIncludeName = 8, // text: the file name as written, lower-cased
};

// Statement kinds.
enum GSStmtKind : int32_t {
    kStmtReturn = 0,   // child 0 value or null
    kStmtBreak = 1,
    kStmtContinue = 2,
    kStmtGoto = 3,     // text label
    kStmtFor = 4,      // child 0 init, 1 condition, 2 step (each may be null), 3 body
    kStmtWhile = 5,    // child 0 condition, 1 body
    kStmtSwitch = 6,   // child 0 value, 1 block
    kStmtIf = 7,       // child 0 condition, 1 then, 2 else or null
    kStmtDefault = 8,  // child 0 statement
    kStmtCase = 9,     // child 0 value, 1 statement
    kStmtLabel = 10,   // text label; child 0 statement
    kStmtBlock = 11,   // child 0 statement list or null
    kStmtWait = 12,    // child 0 block
    kStmtOn = 13,      // child 0 message, 1 minor (constants), 2 variable or null, 3 statement
};

// Expression kinds.
enum GSExprKind : int32_t {
    kExprOperator = 0, // sub-kind: operator code
    kExprConstant = 1, // sub-kind: kConstBool..kConstString
    kExprVariable = 2, // text name
    kExprCall = 3,     // child 0 the called expression, 1 arguments or null
    kExprNone = 4,
    kExprMe = 5,
    kExprNull = 6,
    // A parenthesised "," chain used as one value (ours; the parser's other
    // chains stay sibling lists): child 0 the chain, whose last element
    // gives the value.
    kExprSequence = 7,
    // A long chain of binary operators whose nodes the parse dropped (ours;
    // see DropChain in Parser.y): child 0 its first operand; value.i the
    // offset in the unit's source of its first operator, subKind that
    // operator's line, index the offset of the token behind the chain,
    // valueType (until checked) how deep its parse's stacks may grow. Once
    // checked (the text parsed again), value.i numbers the code made for it
    // (see BeginChainCode), or a folded chain is the constant it folded to.
    kExprChain = 8,
};

enum GSConstKind : int32_t { kConstBool = 0, kConstInt = 1, kConstFloat = 2, kConstString = 3 };

// Value types.
enum GSValueType : int32_t {
    kTypeVoid = 0, kTypeBool = 1, kTypeInt = 2, kTypeFloat = 3, kTypeString = 4, kTypeObject = 5,
    kTypeVoidArray = 6, kTypeBoolArray = 7, kTypeIntArray = 8, kTypeFloatArray = 9,
    kTypeStringArray = 10, kTypeObjectArray = 11, kTypeNone = 12, kTypeNull = 13,
};
// A type followed by "[]" is the type's code plus this.
constexpr int32_t kArrayOffset = 6;

// Operator codes (sub-kind of an operator expression). Children: unary and
// postfix forms child 0; binary forms child 0 left, child 1 right; "." child 0
// object, child 1 the member's name as a variable node; "[,]" child 0 operand,
// 1 lower and 2 upper bound (either may be null); "[]" child 0 operand,
// 1 index; casts child 0 type node, 1 operand; "size" child 0; "isclass"
// child 0, text the class name; "copy" child 0, 1 source; "new" child 0 type
// node, 1 arguments (for "(...)"), 2 element count (for "[...]").
enum GSOperator : int32_t {
    kOpPostDec = 0, kOpPostInc = 1, kOpDot = 2, kOpPlus = 3, kOpNeg = 4, kOpNot = 5, kOpCompl = 6,
    kOpPreDec = 7, kOpPreInc = 8, kOpRange = 9, kOpIndex = 10, kOpCast = 11,
    kOpMul = 12, kOpDiv = 13, kOpMod = 14, kOpAdd = 15, kOpSub = 16, kOpShl = 17, kOpShr = 18,
    kOpLess = 19, kOpGreater = 20, kOpLessEq = 21, kOpGreaterEq = 22, kOpEq = 23, kOpNotEq = 24,
    kOpBitAnd = 25, kOpBitXor = 26, kOpBitOr = 27, kOpAnd = 28, kOpOr = 29, kOpAssign = 30,
    kOpSize = 31, kOpIsClass = 32, kOpCopy = 33, kOpNew = 34,
};

// Specifier bits of declarations (flag word).
enum GSSpecifier : uint32_t {
    kSpecPublic = 0x01, kSpecNative = 0x02, kSpecStatic = 0x04, kSpecFinal = 0x08,
    kSpecThread = 0x10, kSpecConstructor = 0x20, kSpecGame = 0x40, kSpecDefine = 0x80,
};
// A variable declaration list among a class's members.
constexpr uint32_t kFlagMemberList = 0x4000000;
// A member list whose declarators (names without initialiser) are kept in
// the unit's memberNames instead of nodes: value.i the first, index the count.
constexpr uint32_t kFlagNamesKept = 0x1000000;
// A class whose base list is kept in the unit's baseNames instead of
// nodes (the compiler's parse): value.i is the number of its first name.
constexpr uint32_t kFlagBasesKept = 0x00020000;
// A declarator the checks made for a define from its initialiser's place
// in the source: index is the region that holds it and its tree.
constexpr uint32_t kFlagOwnRegion = 0x2000000;
// Such a declarator whose initialiser's parse dropped a long chain.
constexpr uint32_t kFlagHoldsChains = 0x00008000;
// A chain of operators whose nodes are dropped, while operators join it
// (kExprChain).
constexpr uint32_t kFlagChainOpen = 0x00200000;
// A binary operator whose left operand is no binary operator: value.i is
// where its operator token stands in the source, index that token's line
// (the parse that drops long chains notes it).
constexpr uint32_t kFlagPosKept = 0x00100000;
// The operand the parser is given for the rest of a dropped chain, which
// was only scanned (a null node).
constexpr uint32_t kFlagSkipped = 0x00040000;
// A binary operator written in parentheses (noted where long chains are
// dropped: it is one operand of the chain around it).
constexpr uint32_t kFlagParenthesised = 0x00080000;
// An expression whose value is not used (expression statements, the left
// operand of ",").
constexpr uint32_t kFlagValueUnused = 0x10000000;

// One node: the fields of the tree's record that the compiler uses, in the
// record's order except the kind, which sits beside the category to save
// padding. The record's parent link, list link and the node link in its
// value word are left out (nothing here reads them); links and texts are
// pointers, so a node is 96 bytes on 64-bit Linux (the tree is most of a
// compile's memory).
struct GSNode {
    GSNode *child[4];
    GSNode *next;   // next sibling in a list
    int32_t category;
    int32_t kind;
    char *text;     // identifier, label or literal, in the unit's memory
    union {
        int32_t i;
        float f;
    } value;
    int32_t subKind;
    int32_t line;
    uint32_t flags;
    int32_t index;
    int32_t valueType;
    char *className;
    void *table;
};

// Whether n is a binary operator (multiplication to "or"): all of them
// group to the left, so a chain of them is a left-deep tree.
inline bool IsBinaryOperator(const GSNode *n) {
    return n && n->category == kCatExpression && n->kind == kExprOperator && n->subKind >= kOpMul &&
           n->subKind <= kOpOr;
}
static_assert(sizeof(void *) != 8 || sizeof(GSNode) == 96, "a node is 96 bytes on 64-bit Linux");
static_assert(sizeof(GSNode) % alignof(GSNode) == 0);

// A list under construction: first and last node of a sibling chain.
struct GSList {
    GSNode *head;
    GSNode *tail;
};

// ---- Building (used by the parser's actions) ----

// A node from the unit's pool: links empty, the given category, kind and
// sub-kind, the scanner's current line, flags 0, index 0, value type 12.
// Null when the pool is exhausted.
GSNode *NewNode(GSUnitMemory &unit, int32_t category, int32_t kind, int32_t subKind, int32_t line);
// Copies length bytes of text into the unit's text memory, cut to what one
// frame holds (2047 characters); never null unless memory runs out.
char *CopyText(GSUnitMemory &unit, const char *text, size_t length);

GSList MakeList(GSNode *node);
// Appends node (which may itself head a chain) to the list; a null node
// leaves the list as it is.
GSList Append(GSList list, GSNode *node);

// ---- Constants ----

// Digits after "0x" as a signed 32-bit value in base 16; values above
// 0x7FFFFFFF give 2147483647.
int32_t HexConstant(const char *text);
// Decimal digits; values above 2147483647 give 2147483647.
int32_t DecimalConstant(const char *text);
// A floating-point constant (digits, ".", digits, optional "f"), read in the
// C locale whatever the user's locale is, and rounded to the nearest float in
// one step (never through a double). A value beyond the float range is
// +infinity; one too small for the smallest float is 0.
float FloatConstant(const char *text);
// A numeric constant as the scanner matched it (hexadecimal, decimal or
// floating-point), in at most `room` characters with the same value: leading
// zeros go first, then digits that cannot change the value (those of a
// saturated integer, of an infinite float, or fraction digits far beyond a
// float's precision, of which a non-zero one is kept as a last non-zero
// digit so that rounding stays the same). room is at least 64.
std::string NumberText(const char *text, size_t length, size_t room);
// The shortest text that reads back to the same float, in the constants'
// own form (digits, ".", digits; "2.0", "0.1", "100000000000000000000.0"),
// "inf", "-inf" or "nan".
std::string FloatText(float value);

// Largest text a literal decodes to.
constexpr size_t kMaxLiteral = 2048;
// Decodes a character or string constant as the scanner matched it: at most
// 2048 characters are taken; a closing quote at the end is removed, a leading
// "L" skipped; a text that does not then begin with a quote gives "";
// otherwise the opening quote is skipped and, with decodeEscapes, each
// backslash pair is replaced (\\ \n \t \v \r \f \b \a \' \" and \0, which
// ends the text; a backslash before any other character gives that
// character). out receives at most 2048 characters and a NUL; returns the
// length.
size_t DecodeLiteral(const char *text, size_t length, char (&out)[kMaxLiteral + 1], bool decodeEscapes);

} // namespace GSCompiler
