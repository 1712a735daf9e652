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

// With the unit's bodiesSkipped set, function bodies are only read to the
// "}" that closes them, and a failed parse reports nothing: the caller
// parses the whole unit then, for the error.
//
// Parses one function body (a block) with the current scanner, placed at
// its "{", into the current unit's current region; null when it does not
// parse. fullDepth is the parser's stack depth at the body's "{" in the
// whole unit's parse (0: unknown), so the stacks overflow as they would
// have there.
struct GSNode;
GSNode *ParseBody(int fullDepth);
// Parses a member's initialiser (an expression that ends the input) with
// the current scanner into the current unit's current region; null when it
// does not parse.
GSNode *ParseInit();

// The scanner's offset in its input behind the last token scanned (for the
// scanner ParseUnitText made; 0 otherwise).
size_t ScanOffset();

// While on, the unit's scanner (made by ParseUnitText; others ignore it)
// returns only braces, constants and slashes: the rest of a function body is
// read in pieces that make no token.
void SkipText(yyFlexLexer *scanner, bool on);

// The scanner ParseScript reads from (process-wide, set by the loader).
yyFlexLexer *CurrentScanner();
void SetCurrentScanner(yyFlexLexer *scanner);

} // namespace GSCompiler
