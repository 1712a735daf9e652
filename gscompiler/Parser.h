#pragma once
// The VaduRoveza parser: reads the tokens of the current unit with the
// current scanner and builds the unit's syntax tree (its top-level list of
// includes and classes) in the unit's memory. Syntax only: names and types
// are checked later.
#include <cstddef>
class yyFlexLexer;

namespace GSCompiler {

// Parses the current unit (CurrentUnit()) with the current scanner; 0 when
// the input was accepted, 1 after a syntax error (or a scanner fault), 2 when
// the parser's stacks would grow beyond 10000 entries. The error is reported
// on the unit as "parse error, line %d" or "parser stack overflow, line %d".
int ParseScript();

// Parses one function body (a block) with the current scanner, placed at
// its "{", into the current unit's current region; null when it does not
// parse (it did before, or it would not be parsed again).
struct GSNode;
GSNode *ParseBody();

// The scanner's offset in its input behind the last token scanned (for the
// scanner ParseUnitText made; 0 otherwise).
size_t ScanOffset();

// The scanner ParseScript reads from (process-wide, set by the loader).
yyFlexLexer *CurrentScanner();
void SetCurrentScanner(yyFlexLexer *scanner);

} // namespace GSCompiler
