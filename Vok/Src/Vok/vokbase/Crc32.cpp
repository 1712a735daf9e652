#include "vokbase/Crc32.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

namespace {

// Eight bytes a step through the tables; the register as it stands.
uint32_t UpdateTables(uint32_t r, const uint8_t *p, size_t length) {
    const auto &t = kTables;
    for (; length >= 8; p += 8, length -= 8) {
        const uint32_t x = r ^ BigEndian32(p);
        const uint32_t y = BigEndian32(p + 4);
        r = t[7][x >> 24] ^ t[6][(x >> 16) & 255] ^ t[5][(x >> 8) & 255] ^ t[4][x & 255] ^ t[3][y >> 24] ^
            t[2][(y >> 16) & 255] ^ t[1][(y >> 8) & 255] ^ t[0][y & 255];
    }
    for (size_t i = 0; i < length; ++i)
        r = (r << 8) ^ t[0][(r >> 24) ^ p[i]];
    return r;
}

#if defined(__x86_64__)
// x^n modulo the polynomial, as a register value (bit 31 is x^31).
constexpr uint32_t PowerOfX(unsigned n) {
    uint32_t v = 1;
    for (unsigned i = 0; i < n; ++i)
        v = (v & 0x80000000u) ? (v << 1) ^ Crc32::kPolynomial : v << 1;
    return v;
}

// Long runs fold 16 bytes a step with carry-less multiplication: with the
// bytes read as one polynomial (first bit highest), a 128-bit remainder A
// moved on by 128 bits is A_high * (x^192 mod P) + A_low * (x^128 mod P),
// each product below 96 bits, and the next 16 bytes are added to it. The
// register enters as the first four bytes' sum; at the end the 16 bytes of
// the remainder go through the tables from a register of 0, which
// multiplies them by x^32 and reduces them, as the tables do for any bytes.
__attribute__((target("pclmul,ssse3"))) uint32_t UpdateFolded(uint32_t r, const uint8_t *p, size_t length) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i constants = _mm_set_epi64x(static_cast<long long>(PowerOfX(192)), static_cast<long long>(PowerOfX(128)));
    __m128i sum = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
    sum = _mm_xor_si128(sum, _mm_set_epi32(static_cast<int>(r), 0, 0, 0));
    const size_t blocks = length / 16;
    for (size_t i = 1; i < blocks; ++i) {
        const __m128i next = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), reverse);
        const __m128i high = _mm_clmulepi64_si128(sum, constants, 0x11);
        const __m128i low = _mm_clmulepi64_si128(sum, constants, 0x00);
        sum = _mm_xor_si128(_mm_xor_si128(high, low), next);
    }
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(bytes), _mm_shuffle_epi8(sum, reverse));
    r = UpdateTables(0, bytes, 16);
    return UpdateTables(r, p + 16 * blocks, length - 16 * blocks);
}

bool CanFold() {
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return can;
}
#endif

} // namespace

void Crc32::Update(const void *data, size_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
#if defined(__x86_64__)
    if (length >= 64 && CanFold()) {
        register_ = UpdateFolded(register_, p, length);
        return;
    }
#endif
    register_ = UpdateTables(register_, p, length);
}

uint32_t Crc32::Of(const void *data, size_t length) {
    Crc32 crc;
    crc.Update(data, length);
    return crc.Value();
}

} // namespace Vok
