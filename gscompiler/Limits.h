#pragma once
// The limits a script library sets: operands of 16 bits (slots, string and
// class indices, case and handler counts, a call's 1 - k) and a function
// slot that the function table keeps as a signed 16-bit value. Each is
// checked where it first becomes known, with a message that names it and
// gives the line, so nothing is built past it and no operand wraps.
#include <cstdint>

namespace GSCompiler {

// Local slots (parameters from 1, then locals, then the one temporary slot
// of code generation) are 16-bit operands.
constexpr int32_t kMaxLocalSlots = 65534;
// A call's first operand is 1 - k (k = arguments + 1) as a signed 16-bit
// value; a function takes no more parameters than a call can pass.
constexpr int32_t kMaxArguments = 32768;
// The case count of 113 and the handler count of 112 are 16-bit operands.
constexpr int32_t kMaxCaseLabels = 65535;
constexpr int32_t kMaxHandlers = 65535;
// Member slots (the bases' variables first) are 16-bit operands.
constexpr int32_t kMaxMemberVariables = 65536;
// Function slots (the bases' functions first) are signed 16-bit values.
constexpr int32_t kMaxFunctions = 32768;
// Levels of derivation below a class, and the entries of its base list
// (its bases, each followed by its own).
constexpr int32_t kMaxDerivationDepth = 256;
constexpr int32_t kMaxBaseEntries = 65535;
// The base lists of all the classes a library holds: each entry takes 36
// bytes (its tag 7 entry and its two tag 12 triples), and the library's
// sizes are 32-bit.
constexpr int64_t kMaxLibraryBaseEntries = 0xFFFFFFFFll / 36;
// String and class indices are 16-bit operands.
constexpr uint32_t kMaxStringConstants = 65536;
constexpr uint32_t kMaxClassesUsed = 65536;

} // namespace GSCompiler
