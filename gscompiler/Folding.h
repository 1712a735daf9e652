// Constant folding for the checks.
#pragma once

#include "gscompiler/SyntaxTree.h"

namespace GSCompiler {

class GSUnitMemory;

// A join of constants (or of such joins) that did not fold: its text is
// longer than a constant's text may be.
bool IsLongJoin(const GSNode *n);
// A checked unary operator, a conversion (of an assignment, an argument,
// a return or an explicit cast) and a checked binary operator whose
// operands are constants become the constant they compute; what run time
// must decide (division by 0, INT_MIN / -1, a text longer than a literal
// holds) stays. FoldCast and FoldBinary give false only when a folded
// text could not be kept in the unit's memory.
void FoldUnary(GSNode *n);
bool FoldCast(GSUnitMemory &unit, GSNode *n);
bool FoldBinary(GSUnitMemory &unit, GSNode *n);

} // namespace GSCompiler
