/*
 * Computes the MD5 digest incrementally: update gathers bytes into 64-byte blocks and runs
 * transform on each full one, finalize pads the message, appends its bit length and writes state_
 * out as the digest, and hex_digest renders that digest as text. Calls must come in that order,
 * and after finalize the object takes no more bytes. FileMD5 drives the whole sequence for a file
 * on disk.
 */
#include "bexlin/MD5.h"

#include <cstring>

namespace {

// Copied into state_ by the constructor as the chaining value before the first block.
constexpr uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// One constant per step, indexed by the step number 0 to 63 in transform.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Every shift transform passes is between 4 and 23, so neither shift here reaches 32.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t Le32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    // Message words are little-endian: on a little-endian host the copied word is used as is,
    // otherwise the bytes are assembled by hand.
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) return v;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void PutLe32(unsigned char *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace

MD5::MD5() {
    std::memcpy(state_, kInit, sizeof state_);
    count_[0] = count_[1] = 0;
    std::memset(buffer_, 0, sizeof buffer_);
    std::memset(digest_, 0, sizeof digest_);
}

// A null stream is skipped by update, so the result is then the digest of the empty message.
MD5::MD5(FILE *stream) : MD5() {
    update(stream);
    finalize();
}

// The word and the constant are added first: they do not wait for the
// previous step, so only the round function stays on the critical path.
#define MD5_STEP(f, a, b, c, d, x, t, s)                                                                     \
    a += (x) + (t);                                                                                          \
    a += f(b, c, d);                                                                                         \
    a = Rotl(a, s) + b;
// The second round's function as two disjoint halves, (b & d) + (c & ~d):
// the half without b (the newest value) is added before b is ready.
#define MD5_STEP_G(a, b, c, d, x, t, s)                                                                      \
    a += (x) + (t) + ((c) & ~(d));                                                                           \
    a += (b) & (d);                                                                                          \
    a = Rotl(a, s) + b;
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

void MD5::transform(const unsigned char block[64]) {
    uint32_t x[16];
    // The block is read as sixteen words; a, b, c and d swap roles each step through the macro
    // arguments rather than by moving values.
    for (int i = 0; i < 16; ++i) x[i] = Le32(block + 4 * i);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // Four rounds of sixteen steps; the word order of each round is that of
    // RFC 1321 (i, 5i + 1, 3i + 5, 7i modulo 16).
    for (int i = 0; i < 16; i += 4) {
        MD5_STEP(MD5_F, a, b, c, d, x[i], kSine[i], 7)
        MD5_STEP(MD5_F, d, a, b, c, x[i + 1], kSine[i + 1], 12)
        MD5_STEP(MD5_F, c, d, a, b, x[i + 2], kSine[i + 2], 17)
        MD5_STEP(MD5_F, b, c, d, a, x[i + 3], kSine[i + 3], 22)
    }
    for (int i = 16; i < 32; i += 4) {
        // Word index of step i: at i = 16 the four steps take words 1, 6, 11 and 0.
        MD5_STEP_G(a, b, c, d, x[(5 * i + 1) & 15], kSine[i], 5)
        MD5_STEP_G(d, a, b, c, x[(5 * i + 6) & 15], kSine[i + 1], 9)
        MD5_STEP_G(c, d, a, b, x[(5 * i + 11) & 15], kSine[i + 2], 14)
        MD5_STEP_G(b, c, d, a, x[(5 * i + 16) & 15], kSine[i + 3], 20)
    }
    for (int i = 32; i < 48; i += 4) {
        MD5_STEP(MD5_H, a, b, c, d, x[(3 * i + 5) & 15], kSine[i], 4)
        MD5_STEP(MD5_H, d, a, b, c, x[(3 * i + 8) & 15], kSine[i + 1], 11)
        MD5_STEP(MD5_H, c, d, a, b, x[(3 * i + 11) & 15], kSine[i + 2], 16)
        MD5_STEP(MD5_H, b, c, d, a, x[(3 * i + 14) & 15], kSine[i + 3], 23)
    }
    for (int i = 48; i < 64; i += 4) {
        MD5_STEP(MD5_I, a, b, c, d, x[(7 * i) & 15], kSine[i], 6)
        MD5_STEP(MD5_I, d, a, b, c, x[(7 * i + 7) & 15], kSine[i + 1], 10)
        MD5_STEP(MD5_I, c, d, a, b, x[(7 * i + 14) & 15], kSine[i + 2], 15)
        MD5_STEP(MD5_I, b, c, d, a, x[(7 * i + 21) & 15], kSine[i + 3], 21)
    }
    // Adding the round results to the previous state chains this block to the ones before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void MD5::update(const unsigned char *bytes, uint32_t count) {
    if (finalized_) {
        std::fprintf(stderr, "MD5::update:  Can't update a finalized digest!\n");
        return;
    }
    // index is the number of bytes already waiting in buffer_: after 70 bytes the count is 560
    // bits, giving 6.
    uint32_t index = (count_[0] >> 3) & 0x3F;
    // The bit count spans two words: a carry out of the low word bumps the high one, and count >>
    // 29 adds the bits of count * 8 above 32; for count 0x20000000 the low word is unchanged and
    // the high word gains 1.
    const uint32_t low = count_[0] + (count << 3);
    if (low < count_[0]) ++count_[1];
    count_[0] = low;
    count_[1] += count >> 29;

    const uint32_t space = 64 - index;
    uint32_t i = 0;
    // Once the buffer can be filled it is completed and transformed, then whole 64-byte blocks are
    // transformed straight from the input; only the tail is buffered.
    if (count >= space) {
        std::memcpy(buffer_ + index, bytes, space);
        transform(buffer_);
        for (i = space; i + 63 < count; i += 64) transform(bytes + i);
        index = 0;
    }
    if (count > i) std::memcpy(buffer_ + index, bytes + i, count - i);
}

void MD5::update(FILE *stream) {
    if (!stream) return;
    unsigned char chunk[1024];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) update(chunk, uint32_t(n));
    // The stream is closed here, so the caller must not close it again.
    std::fclose(stream);
}

void MD5::finalize() {
    if (finalized_) {
        std::fprintf(stderr, "MD5::finalize:  Already finalized this digest!\n");
        return;
    }
    unsigned char bits[8];
    // The bit count is captured before padding, since the update calls below advance count_.
    PutLe32(bits, count_[0]);
    PutLe32(bits + 4, count_[1]);
    const uint32_t index = (count_[0] >> 3) & 0x3F;
    // Padding brings the length to 56 modulo 64 so the 8-byte count ends a block: index 10 pads 46
    // bytes, index 56 pads 64; at least the 0x80 byte is always added and the rest of kPadding is
    // zero.
    const uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    static const unsigned char kPadding[64] = {0x80};
    update(kPadding, padLength);
    update(bits, 8);
    for (int i = 0; i < 4; ++i) PutLe32(digest_ + 4 * i, state_[i]);
    // The working state is wiped; finalized_ then refuses further updates and a second finalize.
    std::memset(buffer_, 0, sizeof buffer_);
    std::memset(state_, 0, sizeof state_);
    count_[0] = count_[1] = 0;
    finalized_ = true;
}

char *MD5::hex_digest() const {
    // Allocated even on failure, so the caller always owns a 33-byte buffer to delete[].
    char *text = new char[33];
    text[0] = 0;
    if (!finalized_) {
        std::fprintf(stderr, "MD5::hex_digest:  Can't get digest if you haven't finalized the digest!\n");
        return text;
    }
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // High nibble first, so the byte 0xab becomes the text ab.
        text[2 * i] = kHex[digest_[i] >> 4];
        text[2 * i + 1] = kHex[digest_[i] & 15];
    }
    text[32] = 0;
    return text;
}

Vok::PString FileMD5(const char *path) {
    FILE *stream = path ? std::fopen(path, "rb") : nullptr;
    if (!stream) return Vok::PString("");
    // The constructor reads the file, closes the stream and finalizes.
    MD5 digest(stream);
    char *text = digest.hex_digest();
    Vok::PString result(text);
    delete[] text;
    return result;
}
