#pragma once
// The VaduRoveza parser: reads the tokens of the current unit with the
// current scanner and builds the unit's syntax tree (its top-level list of
// includes and classes) in the unit's memory. Syntax only: names and types
// are checked later.
class yyFlexLexer;

namespace GSCompiler {

// Parses the current unit (CurrentUnit()) with the current scanner; 0 when
// the input was accepted, 1 after a syntax error (or a scanner fault), 2 when
// the parser's stacks would grow beyond 10000 entries. The error is reported
// on the unit as "parse error, line %d" or "parser stack overflow, line %d".
int ParseScript();

// The scanner ParseScript reads from (process-wide, set by the loader).
yyFlexLexer *CurrentScanner();
void SetCurrentScanner(yyFlexLexer *scanner);

} // namespace GSCompiler
