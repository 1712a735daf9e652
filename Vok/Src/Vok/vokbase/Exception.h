#pragma once
// Kernel exceptions. Kernel operations throw Vok::FileEx (file layer) or
// Vok::Exception by value with the source path, line and reason; callers
// catch Vok::Exception &.
#include <cstdarg>

namespace Vok {

// Tag that selects the printf-style constructor.
struct FormattedTag {};
inline constexpr FormattedTag Formatted{};

class Exception {
public:
    static constexpr int kCallStackSize = 4096;
    static constexpr int kReasonSize = 256;
    static constexpr const char *kNoCallStack = "No call stack available\r\n";

    Exception(const char *file, int line, const char *reason);
    Exception(FormattedTag, const char *file, int line, const char *format, ...)
        __attribute__((format(printf, 5, 6)));
    Exception(const Exception &other);
    Exception &operator=(const Exception &other);
    virtual ~Exception();

    virtual const char *ClassName() const;
    virtual bool IsHardwareException() const;
    virtual const char *Description() const; // the call-stack text
    virtual const char *Reason() const;

    const char *File() const { return file_; }
    int Line() const { return line_; }

    // Replaces the call-stack text (cut to its field).
    void SetCallStack(const char *text);
    // Marks an exception made from a processor fault.
    void SetHardware(bool hardware) { hardware_ = hardware; }

protected:
    void SetReasonV(const char *format, va_list args);
    void SetReason(const char *reason);

private:
    char callStack_[kCallStackSize];
    char reason_[kReasonSize];
    bool hardware_ = false;
    int line_ = 0;
    const char *file_ = nullptr;
};

class FileEx : public Exception {
public:
    FileEx(const char *file, int line, const char *reason) : Exception(file, line, reason) {}
    FileEx(FormattedTag, const char *file, int line, const char *format, ...)
        __attribute__((format(printf, 5, 6)));
    const char *ClassName() const override;
};

// Copies text into a fixed field of size bytes, cutting it when it does not
// fit; the field always ends with a NUL. Returns true when the text was cut.
bool CopyToField(char *field, int size, const char *text);

} // namespace Vok
