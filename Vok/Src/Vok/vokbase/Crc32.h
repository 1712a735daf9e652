#pragma once
// CRC-32 of archive members: polynomial 0x04C11DB7 processed most-significant
// bit first, initial register 0xFFFFFFFF, final inversion (the parameters
// known as CRC-32/BZIP2). The check value of "123456789" is 0xFC891918.
#include <cstddef>
#include <cstdint>

namespace Vok {

class Crc32 {
public:
    static constexpr uint32_t kPolynomial = 0x04C11DB7u;
    static constexpr uint32_t kInitial = 0xFFFFFFFFu;

    Crc32() = default;
    // Feeds bytes into the running register; a null pointer with a zero
    // length is allowed.
    void Update(const void *data, size_t length);
    // The CRC of everything fed so far (the register inverted); the running
    // register is not changed, so more bytes may follow.
    uint32_t Value() const { return ~register_; }
    void Reset() { register_ = kInitial; }

    // The CRC of one block of bytes.
    static uint32_t Of(const void *data, size_t length);

private:
    uint32_t register_ = kInitial;
};

} // namespace Vok
