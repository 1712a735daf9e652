// The member CRC (CRC-32/BZIP2) against a bit-by-bit reference: every
// length around the folded path's edges, at every alignment, and fed in
// two pieces split anywhere, so that the table and the folded paths give
// one answer.
#include "vokbase/Crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

uint32_t BitByBit(const uint8_t *p, size_t n) {
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        r ^= uint32_t(p[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    }
    return ~r;
}

std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> out(n);
    uint32_t state = 12345;
    for (uint8_t &c : out) {
        state = state * 1664525u + 1013904223u;
        c = uint8_t(state >> 24);
    }
    return out;
}

TEST(Crc32, CheckValue) {
    const char text[] = "123456789";
    EXPECT_EQ(Vok::Crc32::Of(text, 9), 0xFC891918u);
    EXPECT_EQ(Vok::Crc32::Of(nullptr, 0), 0u);
}

TEST(Crc32, EveryLengthAndAlignmentMatchesTheReference) {
    const std::vector<uint8_t> data = Bytes(700);
    for (size_t offset = 0; offset < 16; ++offset)
        for (size_t n = 0; n + offset <= 600; ++n)
            ASSERT_EQ(Vok::Crc32::Of(data.data() + offset, n), BitByBit(data.data() + offset, n))
                << "offset " << offset << " length " << n;
}

TEST(Crc32, PiecesGiveTheWholeCrc) {
    const std::vector<uint8_t> data = Bytes(3000);
    for (size_t n : {size_t(64), size_t(65), size_t(200), size_t(2999)}) {
        for (size_t cut = 0; cut <= n; cut += (cut < 80 ? 1 : 37)) {
            Vok::Crc32 crc;
            crc.Update(data.data(), cut);
            crc.Update(data.data() + cut, n - cut);
            ASSERT_EQ(crc.Value(), BitByBit(data.data(), n)) << "length " << n << " cut " << cut;
        }
    }
}

} // namespace
