#include "bexlin/BsPatch.h"

#include <algorithm>
#include <bzlib.h>
#include <cstring>

namespace {

int64_t OffsetAt(const unsigned char *p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    const int64_t magnitude = int64_t(value & ~(uint64_t(1) << 63));
    return (value >> 63) ? -magnitude : magnitude;
}

// One bzip2 block of the difference, read in exact pieces.
class Block {
public:
    Block(const unsigned char *data, size_t size) {
        stream_.next_in = const_cast<char *>(reinterpret_cast<const char *>(data));
        stream_.avail_in = unsigned(size);
        ok_ = size <= 0xFFFFFFFFu && BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
        open_ = ok_;
    }
    ~Block() {
        if (open_) BZ2_bzDecompressEnd(&stream_);
    }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    // Exactly count bytes; false when the block ends first or is damaged.
    bool Read(unsigned char *out, size_t count) {
        while (ok_ && count > 0) {
            const unsigned piece = count > (1u << 30) ? (1u << 30) : unsigned(count);
            stream_.next_out = reinterpret_cast<char *>(out);
            stream_.avail_out = piece;
            const int result = BZ2_bzDecompress(&stream_);
            const size_t got = piece - stream_.avail_out;
            out += got;
            count -= got;
            if (result == BZ_STREAM_END) {
                ended_ = true;
                if (count > 0) ok_ = false;
            } else if (result != BZ_OK || (got == 0 && stream_.avail_in == 0)) {
                ok_ = false;
            }
        }
        return ok_;
    }

    // True when the block ends here, whole (its end marker read, no byte
    // left over).
    bool Ended() {
        if (!ok_) return false;
        if (ended_) return stream_.avail_in == 0;
        char spare;
        stream_.next_out = &spare;
        stream_.avail_out = 1;
        const int result = BZ2_bzDecompress(&stream_);
        ended_ = result == BZ_STREAM_END && stream_.avail_out == 1;
        return ended_ && stream_.avail_in == 0;
    }

private:
    bz_stream stream_{};
    bool ended_ = false;
    bool ok_ = false;
    bool open_ = false;
};

} // namespace

bool BsDiffNewSize(const unsigned char *head, size_t size, uint64_t &newSize) {
    if (size < 32 || std::memcmp(head, "BSDIFF40", 8) != 0) return false;
    const int64_t length = OffsetAt(head + 24);
    if (length < 0) return false;
    newSize = uint64_t(length);
    return true;
}

namespace {

// The most a block's bytes are taken in one piece: the output grows by at
// most this much before the block has given the bytes.
constexpr uint64_t kPiece = uint64_t(1) << 20;

// Appends count bytes of block to out, grown only as the block gives them
// (a length that a difference states but whose bytes never come costs one
// piece, not the length).
bool Append(Block &block, std::string &out, uint64_t count) {
    while (count > 0) {
        const size_t piece = size_t(count < kPiece ? count : kPiece);
        const size_t at = out.size();
        out.resize(at + piece);
        if (!block.Read(reinterpret_cast<unsigned char *>(out.data()) + at, piece)) return false;
        count -= piece;
    }
    return true;
}

} // namespace

bool ApplyBsDiff(const unsigned char *old, size_t oldSize, const unsigned char *diff, size_t diffSize,
                 uint64_t limit, std::string &out) {
    out.clear();
    if (diffSize < 32 || std::memcmp(diff, "BSDIFF40", 8) != 0) return false;
    const int64_t controlSize = OffsetAt(diff + 8), differenceSize = OffsetAt(diff + 16), newSize = OffsetAt(diff + 24);
    if (controlSize < 0 || differenceSize < 0 || newSize < 0 || uint64_t(newSize) > limit) return false;
    const uint64_t rest = diffSize - 32;
    if (uint64_t(controlSize) > rest || uint64_t(differenceSize) > rest - uint64_t(controlSize)) return false;
    const unsigned char *at = diff + 32;
    Block control(at, size_t(controlSize));
    Block difference(at + controlSize, size_t(differenceSize));
    Block extra(at + controlSize + differenceSize, size_t(rest - uint64_t(controlSize) - uint64_t(differenceSize)));
    // The length the header states is outside input: room is taken up
    // front only for what the inputs in hand make likely (a new file about
    // as long as the old one), and the output grows as the blocks give
    // their bytes.
    out.reserve(size_t(std::min<uint64_t>(uint64_t(newSize), uint64_t(oldSize) + diffSize + kPiece)));
    int64_t newPos = 0, oldPos = 0;
    while (newPos < newSize) {
        unsigned char triple[24];
        if (!control.Read(triple, sizeof triple)) return false;
        const int64_t add = OffsetAt(triple), copy = OffsetAt(triple + 8), seek = OffsetAt(triple + 16);
        if (add < 0 || copy < 0 || add > newSize - newPos) return false;
        if (!Append(difference, out, uint64_t(add))) return false;
        unsigned char *made = reinterpret_cast<unsigned char *>(out.data());
        for (int64_t i = 0; i < add; ++i) {
            // Old bytes outside the old file count as nothing.
            const int64_t from = oldPos + i;
            if (from >= 0 && uint64_t(from) < oldSize) made[newPos + i] = uint8_t(made[newPos + i] + old[from]);
        }
        newPos += add;
        oldPos += add;
        if (copy > newSize - newPos) return false;
        if (!Append(extra, out, uint64_t(copy))) return false;
        newPos += copy;
        // The position may leave the old file: reads there add nothing. Kept
        // within a range where the additions above cannot overflow.
        if ((seek > 0 && oldPos > INT64_MAX / 2 - seek) || (seek < 0 && oldPos < INT64_MIN / 2 - seek)) return false;
        oldPos += seek;
    }
    // Nothing may follow what the new file took: a block cut short or with
    // bytes behind it is not what vokdiff writes.
    return control.Ended() && difference.Ended() && extra.Ended();
}
