#pragma once
// A name or path as a message shows it: whole when it is of a readable
// length, otherwise its start and its end with "..." between, so a very
// long name (a hostile file can hold one of any length) never floods the
// output yet still tells which file it is.
#include <cstddef>
#include <string>

namespace Vok {

inline constexpr size_t kShownTextLength = 200;

inline std::string ShownText(const std::string &text) {
    if (text.size() <= kShownTextLength) return text;
    const size_t keep = (kShownTextLength - 3) / 2;
    return text.substr(0, keep) + "..." + text.substr(text.size() - keep);
}

} // namespace Vok
