#include "vokbase/Crc32.h"

#include <array>

namespace Vok {

namespace {

// Tables of the register's top byte shifted through eight steps of the
// polynomial division (table 0), and through 8 * k more zero bits (table k),
// built at compile time: eight bytes are then taken with eight lookups that
// do not wait for each other.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) ? (r << 1) ^ Crc32::kPolynomial : r << 1;
        t[0][i] = r;
    }
    for (size_t k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

constexpr Tables kTables = MakeTables();

inline uint32_t BigEndian32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

} // namespace

void Crc32::Update(const void *data, size_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t r = register_;
    const auto &t = kTables;
    for (; length >= 8; p += 8, length -= 8) {
        const uint32_t x = r ^ BigEndian32(p);
        const uint32_t y = BigEndian32(p + 4);
        r = t[7][x >> 24] ^ t[6][(x >> 16) & 255] ^ t[5][(x >> 8) & 255] ^ t[4][x & 255] ^ t[3][y >> 24] ^
            t[2][(y >> 16) & 255] ^ t[1][(y >> 8) & 255] ^ t[0][y & 255];
    }
    for (size_t i = 0; i < length; ++i)
        r = (r << 8) ^ t[0][(r >> 24) ^ p[i]];
    register_ = r;
}

uint32_t Crc32::Of(const void *data, size_t length) {
    Crc32 crc;
    crc.Update(data, length);
    return crc.Value();
}

} // namespace Vok
