#pragma once
// A name or path as a message shows it: every component of a readable
// length whole, a longer one as its start and its end with "..." between,
// so a very long name (a hostile file can hold one of any length) never
// floods the output yet still tells which file it is. The folders above it
// stay as they were written.
#include <cstddef>
#include <string>

namespace Vok {

inline constexpr size_t kShownComponentLength = 100;

inline std::string ShownText(const std::string &text) {
    std::string shown;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("/\\", start);
        if (end == std::string::npos) end = text.size();
        const size_t length = end - start;
        if (length <= kShownComponentLength) {
            shown.append(text, start, length);
        } else {
            const size_t keep = (kShownComponentLength - 3) / 2;
            shown.append(text, start, keep);
            shown += "...";
            shown.append(text, end - keep, keep);
        }
        if (end == text.size()) break;
        shown += text[end];
        start = end + 1;
    }
    return shown;
}

} // namespace Vok
