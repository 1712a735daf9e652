#include "vokbase/Format.h"

#include "vokbase/Alloc.h"

#include <cstdio>

namespace Vok {
namespace {

int formatInto(char *buffer, size_t size, const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int r = std::vsnprintf(buffer, size, format, copy);
    va_end(copy);
    return r;
}

} // namespace

FormatBuffer::FormatBuffer(const char *format, va_list args) {
    stack_[0] = 0;
    if (!format) return;
    int r = formatInto(stack_, kStackSize, format, args);
    if (r >= 0 && r < kStackSize) {
        length_ = size_t(r);
        return;
    }
    if (r >= kStackSize) {
        // The text did not fit and its exact length is known.
        size_t size = size_t(r) + 1;
        if (size > kMaxSize) {
            stack_[0] = 0;
            return;
        }
        heap_ = static_cast<char *>(Alloc::New(size));
        int again = formatInto(heap_, size, format, args);
        if (again >= 0 && size_t(again) < size) {
            text_ = heap_;
            length_ = size_t(again);
            return;
        }
        // The arguments gave a different text the second time; fall back to
        // the loop below.
        Alloc::Delete(heap_);
        heap_ = nullptr;
    }
    for (size_t size = kFirstHeapSize; size <= kMaxSize; size *= 4) {
        heap_ = static_cast<char *>(Alloc::New(size));
        int n = formatInto(heap_, size, format, args);
        if (n >= 0 && size_t(n) < size) {
            text_ = heap_;
            length_ = size_t(n);
            return;
        }
        Alloc::Delete(heap_);
        heap_ = nullptr;
    }
    // Nothing fitted: the empty text.
    stack_[0] = 0;
}

FormatBuffer::~FormatBuffer() { Alloc::Delete(heap_); }

} // namespace Vok
