#include "vokbase/Plugin.h"

#include <cstring>

namespace Vok {

const ResultPair kPluginResults[5] = {
    {"RES_PLUGINIDNOTFOUND", "Plugin id not found"},
    {"RES_PLUGINGROUPIDNOTFOUND", "Plugin group id not found"},
    {"RES_PLUGINNAMENOTFOUND", "Plugin name not found"},
    {"RES_PLUGINLIBRARYNOTFOUND", "Plugin has no library associated or library was not found"},
    {nullptr, nullptr},
};

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads up to digits hexadecimal digits from text[pos..end); stops at the
// first other character. pos moves past what was read and past one '-'.
uint64_t ReadGroup(const char *text, size_t end, size_t &pos, int digits) {
    uint64_t value = 0;
    int read = 0;
    while (pos < end && read < digits) {
        const int d = HexDigit(text[pos]);
        if (d < 0) break;
        value = (value << 4) | uint64_t(d);
        ++pos;
        ++read;
    }
    // A malformed group: skip to its end so that the next group is read
    // from its own place.
    while (pos < end && text[pos] != '-') ++pos;
    if (pos < end && text[pos] == '-') ++pos;
    return value;
}

} // namespace

UId::UId(const char *text) {
    if (!text) return;
    const size_t end = strnlen(text, 37);
    size_t pos = 0;
    const uint32_t data1 = uint32_t(ReadGroup(text, end, pos, 8));
    const uint32_t data2 = uint32_t(ReadGroup(text, end, pos, 4));
    const uint32_t data3 = uint32_t(ReadGroup(text, end, pos, 4));
    const uint64_t group4 = ReadGroup(text, end, pos, 4);
    const uint64_t group5 = ReadGroup(text, end, pos, 12);
    uint8_t bytes[8];
    bytes[0] = uint8_t(group4 >> 8);
    bytes[1] = uint8_t(group4);
    for (int i = 0; i < 6; ++i) bytes[2 + i] = uint8_t(group5 >> (8 * (5 - i)));
    words_[0] = data1;
    words_[1] = (data2 & 0xFFFF) | (data3 << 16);
    words_[2] = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    words_[3] = uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 | uint32_t(bytes[7]) << 24;
}

bool UId::operator==(const UId &other) const {
    return std::memcmp(words_, other.words_, sizeof(words_)) == 0;
}

PluginType::~PluginType() = default;

int PluginBase::LookupPluginType(PluginType *&type, const UId &family, const PString &name) {
    (void)family;
    (void)name;
    type = nullptr;
    // No catalogue and no registered types: nothing of any family or name.
    return RES_PLUGINNAMENOTFOUND;
}

} // namespace Vok
