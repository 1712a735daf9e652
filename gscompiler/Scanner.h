#pragma once
// The scanner's side of the front end: the error its internal faults throw
// (the generated scanner is a yyFlexLexer, made by CompilerContext's loader).
#include <stdexcept>

namespace GSCompiler {

class ScannerError : public std::runtime_error {
public:
    explicit ScannerError(const char *text) : std::runtime_error(text) {}
};

// Token codes of the scanner (the parser declares the same numbers).
enum GSToken : int {
    kTokIdentifier = 297,
    kTokHex = 298,
    kTokDecimal = 299,
    kTokChar = 300,
    kTokFloat = 301,
    kTokString = 302,
    kTokOther = 312,
};

} // namespace GSCompiler
