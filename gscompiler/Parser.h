#pragma once
// The VaduRoveza parser: reads the tokens of the current unit with the
// current scanner and builds the unit's syntax tree (its top-level list of
// includes and classes) in the unit's memory. Syntax only: names and types
// are checked later.
#include "gscompiler/CompilerContext.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>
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
// bodyEnd: the offset behind the body's "}" in the unit's source.
GSNode *ParseBody(int fullDepth, size_t bodyEnd);
// Parses a member's initialiser (an expression that ends the input) with
// the current scanner into the current unit's current region; null when it
// does not parse. dropChains: its long chains of operators keep no nodes
// (the checks parse them again; the scanner keeps its offset).
// textEnd: where the text ends in the unit's source (with dropChains: a
// chain that is the whole initialiser runs to it, its rest not scanned).
GSNode *ParseInit(bool dropChains = false, size_t textEnd = 0);
// Parses the rest of a long chain of binary operators with the current
// scanner (placed at the chain's first operator, its input ending behind
// the chain), first being its first operand; each operator of the chain
// goes to reader as it is read; its stacks grow to at most maxDepth
// entries. The chain's last operator, or null.
GSNode *ParseChain(GSNode *first, GSUnitMemory::ChainReader *reader, long maxDepth);

// The scanner's offset in the unit's source behind the last token scanned
// (for the scanners ParseUnitText and ParseBodyText made; 0 otherwise).
size_t ScanOffset();
// Sets it (the parse reads no token of that scanner after it).
void SetScanOffset(size_t offset);

// Counts ahead the case labels of a switch whose text starts at text (at
// its block's "{", or just inside it when open): into counts, its own
// first, then those of the switches nested in it in the order they are
// written. False when the text ends (or fails to scan) before its block
// closes. The same counts a wait's on statements (head: the wait token,
// label: the on token). With opens, each count's block's place too: the
// offset in the text behind its "{" (0 for an open one; 0 for a head whose
// "{" did not follow).
bool CountSwitchCases(const char *text, size_t length, bool open, std::vector<uint32_t> &counts, int head = 268,
                      int label = 259, std::vector<size_t> *opens = nullptr);

// While on, the unit's scanner (made by ParseUnitText; others ignore it)
// returns only braces, constants and slashes: the rest of a function body is
// read in pieces that make no token.
void SkipText(yyFlexLexer *scanner, bool on);
// The same for a class-level initialiser read to its end: the scanner
// returns only braces, parentheses, brackets, "," and ";", constants and
// slashes.
void SkipInitText(yyFlexLexer *scanner, bool on);

// The scanner ParseScript reads from (process-wide, set by the loader).
yyFlexLexer *CurrentScanner();
void SetCurrentScanner(yyFlexLexer *scanner);

} // namespace GSCompiler
