#pragma once
// What the semantic checks leave for code generation and the tests: the
// names diagnostics print and the flags the checks set on nodes.
#include <cstdint>
#include <string>

namespace GSCompiler {

// A node that can be assigned to (a variable or a member).
constexpr uint32_t kFlagLValue = 0x20000000;
// A variable node that names a member of the current object.
constexpr uint32_t kFlagMember = 0x40000000;
// A variable node that names a static class (a class name used as a value,
// the object of S.f() and S.x).
constexpr uint32_t kFlagStaticClass = 0x80000000;
// A call node that calls the base version of the current function
// ("inherited(...)").
constexpr uint32_t kFlagInherited = 0x08000000;
// A binary operator checked (its type set) while its statement was still
// being read (a long chain of operators is read, checked and made an
// operator at a time): its operands are gone; the checks take it as it is.
constexpr uint32_t kFlagChecked = 0x00400000;
// Such an operator whose code is made too (value.i: the line its code
// ended on): code generation makes nothing more for it.
constexpr uint32_t kFlagCodeMade = 0x00800000;
// Such an operator that is a join of constants (or of such joins) too
// long to fold (see IsLongJoin), whose operands are gone; and a dropped
// chain that became one.
constexpr uint32_t kFlagLongJoin = 0x00010000;

// The name of a value type as diagnostics print it ("object" and "object[]"
// become the class name when one is given).
std::string TypeName(int32_t type, const char *className);
// The name of an operator code ("" for an unknown code).
const char *OperatorName(int32_t op);
// The result type of a binary operator for two operand types (12: refused).
int32_t BinaryResultType(int32_t op, int32_t left, int32_t right);
// The result type of a unary operator for its operand's type (12: refused).
int32_t UnaryResultType(int32_t op, int32_t type);

} // namespace GSCompiler
