#pragma once
// The formatting buffer: turns a printf-style format and its arguments into
// text of any length. Used by String::Setf/Addf, PString::Setf/Addf and the log.
//
// 1. The text is formatted into a 1024-byte buffer inside the object (at most
//    1023 characters and a NUL). A result of 0..1023 is the text.
// 2. A result of 1024 or more tells the exact length: a heap block of
//    length + 1 bytes is taken and the text formatted again into it.
// 3. A negative result (a formatting error) starts a heap loop: 32768 bytes,
//    formatted with a limit of size - 1; a result that fits is taken,
//    otherwise the size grows four times (32 KB, 128 KB, ... 32 MB).
// 4. A text that would need more than 0x7FFFFFC bytes, or a loop that runs
//    past that size, gives the empty text with length 0. So does a null
//    format.
// The heap block, if any, is freed with the object.
#include <cstdarg>
#include <cstddef>

namespace Vok {

class FormatBuffer {
public:
    static constexpr int kStackSize = 1024;
    static constexpr size_t kFirstHeapSize = 32768;
    static constexpr size_t kMaxSize = 0x7FFFFFC;

    // args is copied (va_copy) for every attempt; the caller still owns it
    // and ends it.
    FormatBuffer(const char *format, va_list args);
    FormatBuffer(const FormatBuffer &) = delete;
    FormatBuffer &operator=(const FormatBuffer &) = delete;
    ~FormatBuffer();

    // The formatted text, never null, NUL-terminated.
    const char *Text() const { return text_; }
    // Its length in bytes (it may hold NULs made by %c).
    size_t Length() const { return length_; }
    // True when the text lives in a heap block.
    bool OnHeap() const { return heap_ != nullptr; }

private:
    char stack_[kStackSize];
    char *heap_ = nullptr;
    const char *text_ = stack_;
    size_t length_ = 0;
};

} // namespace Vok
