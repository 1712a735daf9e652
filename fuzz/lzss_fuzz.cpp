// Decodes arbitrary bytes as an LZSS stream into a bounded buffer and into
// an unbounded one: never a crash, a hang or a write past the buffer. A
// stream that decodes is also re-encoded at a level taken from the input and
// must come back unchanged.
#include "kelvaro/LZSSCompress.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// An output slave without a bound that keeps the bytes in a vector, up to
// a cap that stands for a disk running full.
class VectorOut : public Vok::Compress::IOSlaveOut {
public:
    bool WriteByte(uint8_t value) override { return Write(&value, 1) == 1; }
    uint32_t Write(const void *data, uint32_t count) override {
        if (bytes.size() + count > (64u << 20))
            return 0;
        const uint8_t *p = static_cast<const uint8_t *>(data);
        bytes.insert(bytes.end(), p, p + count);
        return count;
    }
    uint64_t Position() override { return bytes.size(); }
    bool SeekTo(uint64_t position) override {
        if (position > bytes.size())
            return false;
        bytes.resize(size_t(position));
        return true;
    }
    std::vector<uint8_t> bytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20))
        return 0;
    std::vector<uint8_t> out(4096);
    {
        Vok::LZSSCompress coder;
        coder.DecompressBlock(out.data(), uint32_t(out.size()), data, uint32_t(size));
    }
    VectorOut all;
    Vok::Compress::IOSlaveMemory in(data, uint32_t(size));
    Vok::LZSSCompress coder;
    if (!coder.DoDecompress(&all, &in, uint32_t(size)) || all.bytes.size() > (1u << 20))
        return 0;
    const uint32_t level = size > 0 ? data[size - 1] % 10 : 9;
    std::vector<uint8_t> packed(all.bytes.size() + 1);
    const uint32_t n = coder.CompressBlock(packed.data(), uint32_t(packed.size()), all.bytes.data(),
                                           uint32_t(all.bytes.size()), level);
    if (n == 0)
        std::abort();
    std::vector<uint8_t> back(all.bytes.size());
    if (coder.DecompressBlock(back.data(), uint32_t(back.size()), packed.data(), n) != int64_t(back.size()) ||
        back != all.bytes)
        std::abort();
    return 0;
}
