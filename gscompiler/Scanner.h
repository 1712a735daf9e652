#pragma once
// The scanner's side of the front end: the error its internal faults throw
// (the generated scanner is a yyFlexLexer, made by CompilerContext's loader).
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace GSCompiler {

class ScannerError : public std::runtime_error {
public:
    explicit ScannerError(const char *text) : std::runtime_error(text) {}
};

// A token as the scanner of a unit read it: its code, its text, and the line
// and the offset in the text behind it.
struct ScannedToken {
    int token;
    std::string text;
    int line;
    size_t offset;
    bool operator==(const ScannedToken &) const = default;
};

// The tokens of a text, up to the end or a scanner fault (whose text goes
// to fault), through the scanner a unit's parse uses; tablesOnly: every
// token through the generated tables (the common tokens are read without
// them otherwise). Both must give the same tokens. skipped: the text is
// read as a skipped function body (or class-level initialiser) is, and only
// the tokens such a read acts on are given (braces, and 312, a character
// that starts no rule; an initialiser's parentheses, brackets, commas and
// semicolons too).
enum class SkippedText { kNone, kBody, kInitialiser };
std::vector<ScannedToken> ScanTokens(const char *text, size_t length, bool tablesOnly, std::string *fault = nullptr,
                                     SkippedText skipped = SkippedText::kNone);

} // namespace GSCompiler
