#pragma once
// The scanner's side of the front end: the error its internal faults throw
// (the generated scanner is a yyFlexLexer, made by CompilerContext's loader).
#include <stdexcept>

namespace GSCompiler {

class ScannerError : public std::runtime_error {
public:
    explicit ScannerError(const char *text) : std::runtime_error(text) {}
};

} // namespace GSCompiler
