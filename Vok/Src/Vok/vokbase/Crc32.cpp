#include "vokbase/Crc32.h"

#include <array>

namespace Vok {

namespace {

// Table of the register's top byte shifted through eight steps of the
// polynomial division, built at compile time.
constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) ? (r << 1) ^ Crc32::kPolynomial : r << 1;
        table[i] = r;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

} // namespace

void Crc32::Update(const void *data, size_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t r = register_;
    for (size_t i = 0; i < length; ++i)
        r = (r << 8) ^ kTable[(r >> 24) ^ p[i]];
    register_ = r;
}

uint32_t Crc32::Of(const void *data, size_t length) {
    Crc32 crc;
    crc.Update(data, length);
    return crc.Value();
}

} // namespace Vok
