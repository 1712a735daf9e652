#pragma once
// Bytes written as hex pairs, spaces ignored ("0A0B 0C"), for hand-computed
// byte fixtures.
#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

inline std::vector<uint8_t> HexBytes(const char *text) {
    std::vector<uint8_t> out;
    for (const char *p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

} // namespace testutil
