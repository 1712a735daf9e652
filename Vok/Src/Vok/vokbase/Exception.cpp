/*
 * Fills the fixed-size reason and call-stack fields of kernel exceptions, copying or formatting
 * text with truncation so each field stays NUL-terminated. Both constructors store the
 * no-call-stack text before setting the reason, and copies duplicate both fields whole.
 */
#include "vokbase/Exception.h"

#include <cstdio>
#include <cstring>

namespace Vok {

bool CopyToField(char *field, int size, const char *text) {
    // With no room nothing is written, but the result still says whether non-empty text would have
    // been cut.
    if (size <= 0) return text && *text;
    if (!text) text = "";
    size_t len = std::strlen(text);
    // Size 4 with "hello": 5 > 3, so "hel" is stored and true is returned.
    bool cut = len > size_t(size - 1);
    if (cut) len = size_t(size - 1);
    std::memcpy(field, text, len);
    field[len] = 0;
    return cut;
}

Exception::Exception(const char *file, int line, const char *reason) : line_(line), file_(file) {
    CopyToField(callStack_, kCallStackSize, kNoCallStack);
    SetReason(reason);
}

Exception::Exception(FormattedTag, const char *file, int line, const char *format, ...)
    : line_(line), file_(file) {
    CopyToField(callStack_, kCallStackSize, kNoCallStack);
    va_list args;
    va_start(args, format);
    SetReasonV(format, args);
    va_end(args);
}

// Delegates to assignment, which overwrites every field, so the uninitialised arrays are filled
// before any use.
Exception::Exception(const Exception &other) { *this = other; }

Exception &Exception::operator=(const Exception &other) {
    if (this != &other) {
        std::memcpy(callStack_, other.callStack_, kCallStackSize);
        std::memcpy(reason_, other.reason_, kReasonSize);
        hardware_ = other.hardware_;
        line_ = other.line_;
        // Only the pointer is copied, so the file name text must outlive every copy.
        file_ = other.file_;
    }
    return *this;
}

Exception::~Exception() = default;

const char *Exception::ClassName() const { return "Unknown"; }
bool Exception::IsHardwareException() const { return hardware_; }
const char *Exception::Description() const { return callStack_; }
const char *Exception::Reason() const { return reason_; }

void Exception::SetCallStack(const char *text) { CopyToField(callStack_, kCallStackSize, text); }

void Exception::SetReason(const char *reason) { CopyToField(reason_, kReasonSize, reason); }

void Exception::SetReasonV(const char *format, va_list args) {
    if (!format) {
        // A null format gives an empty reason without calling vsnprintf.
        reason_[0] = 0;
        return;
    }
    // vsnprintf cuts the text to the field and always terminates it.
    std::vsnprintf(reason_, kReasonSize, format, args);
}

FileEx::FileEx(FormattedTag, const char *file, int line, const char *format, ...)
    : Exception(file, line, "") {
    va_list args;
    va_start(args, format);
    SetReasonV(format, args);
    va_end(args);
}

const char *FileEx::ClassName() const { return "File"; }

} // namespace Vok
