#include "vokbase/TextConvert.h"

#include "vokbase/Utf16.h"

#include <vector>

// Growing-string forms over the bounded converters of Utf16.h.

namespace Vok {

std::string Utf16ToUtf8(const char16_t *units, size_t count) {
    if (!units || count == 0) return std::string();
    std::vector<uint16_t> in(units, units + count);
    // A unit gives at most 3 bytes (a pair of units gives 4).
    std::string out(count * 3 + 1, '\0');
    size_t n = Utf16ToUtf8(in.data(), in.size(), out.data(), out.size());
    out.resize(n);
    return out;
}

std::u16string Utf8ToUtf16(const char *text, size_t length) {
    if (!text || length == 0) return std::u16string();
    // A byte gives at most one unit.
    std::vector<uint16_t> units(length);
    size_t n = Utf8ToUtf16(text, length, units.data(), units.size());
    return std::u16string(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string Utf16LEBytesToUtf8(const uint8_t *bytes, size_t size) {
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return Utf16ToUtf8(units.data(), units.size());
}

} // namespace Vok
