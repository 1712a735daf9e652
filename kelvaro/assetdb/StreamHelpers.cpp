// Exact reads and strings of the asset database file.
#include "kelvaro/assetdb/StreamHelpers.h"

#include "vokbase/BulkMemory.h"

#include <algorithm>
#include <cstring>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace AssetStream {

uint32_t BytesLeft(TStream &s) {
    const int64_t size = int64_t(s.GetSize());
    const int64_t pos = int64_t(s.Tell());
    return size > pos ? uint32_t(size - pos) : 0;
}

bool CountFits(TStream &s, uint32_t count, uint32_t itemBytes) {
    return uint64_t(count) * itemBytes <= BytesLeft(s);
}

void WriteText(TStream &s, const char *text, uint32_t length) {
    if (length == 0 || length + 1 > TStream::kMaxStringBytes) {
        s.WriteUInt(0);
        return;
    }
    s.WriteUInt(length + 1);
    s.Write(text, length);
    const uint8_t nul = 0;
    s.Write(&nul, 1);
}

namespace {
// The length of the text in n bytes: up to the first NUL, else n. Read
// eight bytes at a time (the bytes were just stored by a copy whose wide
// stores a library scan would wait on).
size_t TextLength(const char *p, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first byte is the lowest");
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t v;
        std::memcpy(&v, p + k, 8);
        // The lowest byte flagged is the first NUL (flags above it may be
        // false).
        if (const uint64_t zero = (v - kOnes) & ~v & (kOnes * 0x80)) return k + size_t(__builtin_ctzll(zero) >> 3);
    }
    for (; k < n; ++k)
        if (!p[k]) return k;
    return n;
}

// Reads a stored string and hands its text (up to the first NUL) to take
// as pointer and length, straight from the reader's window.
template <class Take> bool ReadStored(BodyReader &s, Take take) {
    const uint8_t *head = s.Take(4);
    if (!head) return false;
    const uint32_t n = LoadU32(head);
    if (n == 0) return take(nullptr, 0);
    // (A length past the bytes left gives null before the window grows.)
    const auto *p = reinterpret_cast<const char *>(s.Take(n));
    return p && take(p, TextLength(p, n));
}

// The same from a stream: short ones from a local buffer, long ones from a
// heap block once their length has been checked against the bytes left;
// the text is always followed by a NUL.
template <class Take> bool ReadStored(TStream &s, Take take) {
    uint32_t n = 0;
    if (!ReadU32(s, n)) return false;
    if (n == 0) return take(nullptr, 0);
    char local[513];
    // Only a long string needs the size check: a short one is read into the
    // local buffer and the read itself tells whether the bytes were there.
    if (n < sizeof(local)) {
        if (!ReadBytes(s, local, n)) return false;
        local[n] = 0;
        return take(local, TextLength(local, n));
    }
    if (n > BytesLeft(s)) return false;
    std::vector<char> heap(size_t(n) + 1, 0);
    if (!ReadBytes(s, heap.data(), n)) return false;
    return take(heap.data(), TextLength(heap.data(), n));
}

// A stored string as a text or a pooled text, from a stream or a reader.
template <class Source> bool ReadStringText(Source &s, Vok::String &text) {
    return ReadStored(s, [&](const char *p, size_t n) {
        // Assigned in place: no second string and no count changes.
        if (n == 0)
            text = nullptr;
        else
            text.Assign(p, n);
        return true;
    });
}

template <class Source> bool ReadPooledText(Source &s, Vok::PString &text) {
    return ReadStored(s, [&](const char *p, size_t n) {
        if (n == 0)
            text = Vok::PString();
        else
            text = Vok::PString(p, int(n));
        return true;
    });
}
} // namespace

bool ReadRecordTextAnyWay(BodyReader &s, Vok::RecordText &text) {
    const uint8_t *head = s.Take(4);
    if (!head) return false;
    const uint32_t n = LoadU32(head);
    if (n == 0) {
        text.Clear();
        return true;
    }
    const auto *p = reinterpret_cast<const char *>(s.Take(n));
    if (!p) return false;
    const size_t length = TextLength(p, n);
    if (length == 0) {
        text.Clear();
    } else if (length < n && s.block_) {
        // The reader's own bytes, not read again: the length word becomes
        // the text's length, and the NUL found ends it.
        const uint32_t stored = uint32_t(length);
        std::memcpy(const_cast<uint8_t *>(head), &stored, 4);
        text.Refer(p);
    } else {
        text = Vok::String(p, int(length));
    }
    return true;
}

bool ReadText(TStream &s, Vok::String &text) { return ReadStringText(s, text); }
bool ReadText(BodyReader &s, Vok::String &text) { return ReadStringText(s, text); }
bool ReadText(TStream &s, Vok::PString &text) { return ReadPooledText(s, text); }
bool ReadText(BodyReader &s, Vok::PString &text) { return ReadPooledText(s, text); }

namespace {
// Whether n bytes (1 <= n) at a and b are equal: eight at a time, the last
// eight (or four, or the three bytes first, middle, last) read whole,
// overlapping those before them (no call for a few bytes).
bool SameShort(const char *a, const char *b, size_t n) {
    const auto *x = reinterpret_cast<const uint8_t *>(a);
    const auto *y = reinterpret_cast<const uint8_t *>(b);
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8)
            if (LoadU64(x + i) != LoadU64(y + i)) return false;
        return LoadU64(x + n - 8) == LoadU64(y + n - 8);
    }
    if (n >= 4) return LoadU32(x) == LoadU32(y) && LoadU32(x + n - 4) == LoadU32(y + n - 4);
    return x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1];
}
} // namespace

SharedTexts::~SharedTexts() {
    for (Kept &kept : lastPooled_) Forget(kept);
}

void SharedTexts::Forget(Kept &kept) {
    if (kept.ahead && Vok::PString::cache) Vok::PString::cache->DropReferences(kept.text.GetNode(), kept.ahead);
    kept.ahead = 0;
    kept.text = Vok::PString();
}

Vok::PString SharedTexts::Hand(Kept &kept) {
    Vok::PStringCache::Node *node = kept.text.GetNode();
    if (kept.ahead == 0 && Vok::PString::cache) {
        constexpr uint32_t kAhead = 64;
        Vok::PString::cache->AddReferences(node, kAhead);
        kept.ahead = kAhead;
    }
    if (kept.ahead == 0) return kept.text;
    --kept.ahead;
    return Vok::PString::Adopt(node);
}

bool SharedTexts::ReadPooled(BodyReader &s, Vok::PString &text) {
    const uint8_t *head = s.Take(4);
    if (!head) return false;
    const uint32_t n = LoadU32(head);
    if (n == 0) {
        text = Vok::PString();
        return true;
    }
    // (A length past the bytes left gives null before the window grows.)
    const auto *p = reinterpret_cast<const char *>(s.Take(n));
    if (!p) return false;
    // Records name few libraries: a name read lately is taken without the
    // pool's lookup, and its references are counted 64 at a time. A stored
    // name equal to a kept one with its NUL is that name (the kept texts
    // hold no NUL), the one matched last tried first.
    for (unsigned i = 0; i < 4; ++i) {
        Kept &kept = lastPooled_[(lastHit_ + i) % 4];
        if (kept.text.Length() > 0 && uint32_t(kept.text.Length()) + 1 == n &&
            SameShort(static_cast<const char *>(kept.text), p, n)) {
            lastHit_ = (lastHit_ + i) % 4;
            if (text.GetNode() != kept.text.GetNode()) text = Hand(kept);
            return true;
        }
    }
    const size_t length = TextLength(p, n);
    if (length == 0) {
        text = Vok::PString();
        return true;
    }
    for (Kept &kept : lastPooled_)
        if (size_t(kept.text.Length()) == length && SameShort(static_cast<const char *>(kept.text), p, length)) {
            if (text.GetNode() != kept.text.GetNode()) text = Hand(kept);
            return true;
        }
    text = Vok::PString(p, int(length));
    lastHit_ = nextPooled_++ % 4;
    Kept &slot = lastPooled_[lastHit_];
    Forget(slot);
    slot.text = text;
    return true;
}

// ---------------------------------------------------------------------------
// Scrambling key

namespace {
uint8_t Rotr8(uint8_t b, unsigned r) { return uint8_t((b >> r) | (b << ((8 - r) & 7))); }
} // namespace

uint8_t ScrambleKey::KeyByte(int32_t p, uint32_t seed) { return Rotr8(uint8_t(seed), (uint32_t(p) / 3) % 8); }

ScrambleKey::ScrambleKey(uint32_t seed) : seed_(seed) {
    for (int32_t m = 0; m < 768; ++m) {
        // Positions p and p mod 768 share the key byte and the low byte;
        // the turn count follows p + seed.
        xor_[m] = uint8_t(uint8_t(m) ^ KeyByte(m, seed));
        unturn_[m] = uint16_t(1u << TurnCount(m, seed));
        turn_[m] = uint16_t(1u << ((8 - TurnCount(m, seed)) & 7));
    }
    for (int32_t m = 0; m < 32; ++m) {
        xor_[768 + m] = xor_[m];
        unturn_[768 + m] = unturn_[m];
        turn_[768 + m] = turn_[m];
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace {
const bool g_avx2 = __builtin_cpu_supports("avx2");

// Each of 32 bytes turned by its factor (2 to the power of the turn, see
// Unscramble). Unpacking works within each 16-byte half: the low eight
// bytes of both halves (factors 0-7 and 16-23), then the high eight (8-15
// and 24-31), each beside its factors.
__attribute__((target("avx2"))) inline __m256i TurnWide(__m256i x, const uint16_t *factors) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    const auto *f = reinterpret_cast<const __m128i *>(factors);
    const __m256i factorsLo =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(f)), _mm_loadu_si128(f + 2), 1);
    const __m256i factorsHi =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(f + 1)), _mm_loadu_si128(f + 3), 1);
    const __m256i lo = _mm256_mullo_epi16(_mm256_unpacklo_epi8(x, zero), factorsLo);
    const __m256i hi = _mm256_mullo_epi16(_mm256_unpackhi_epi8(x, zero), factorsHi);
    const __m256i turnedLo = _mm256_or_si256(_mm256_and_si256(lo, lowBytes), _mm256_srli_epi16(lo, 8));
    const __m256i turnedHi = _mm256_or_si256(_mm256_and_si256(hi, lowBytes), _mm256_srli_epi16(hi, 8));
    return _mm256_packus_epi16(turnedLo, turnedHi);
}
} // namespace

// Scramble 32 bytes at a time, on processors with AVX2; gives the bytes
// done (a multiple of 32) and leaves m at the position after them.
__attribute__((target("avx2"))) size_t ScrambleKey::ScrambleWide(const uint8_t *in, uint8_t *out, size_t n,
                                                                 uint32_t &m) const {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i),
                            _mm256_xor_si256(TurnWide(x, turn_ + m),
                                             _mm256_loadu_si256(reinterpret_cast<const __m256i *>(xor_ + m))));
        m += 32;
        if (m >= 768) m -= 768;
    }
    return i;
}
#endif

void ScrambleKey::Scramble(const uint8_t *in, uint8_t *out, size_t n, uint32_t p) const {
    uint32_t m = p % 768;
    size_t i = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (g_avx2 && n >= 32) i = ScrambleWide(in, out, n, m);
#endif
#ifdef __SSE2__
    // Turned right by r is turned left by 8 - r: the byte widened and
    // multiplied by 2^(8 - r) holds both parts (see Unscramble), then the
    // key byte is XORed in. 16 bytes at a time.
    const __m128i zero = _mm_setzero_si128();
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i lo = _mm_mullo_epi16(_mm_unpacklo_epi8(x, zero),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i *>(turn_ + m)));
        const __m128i hi = _mm_mullo_epi16(_mm_unpackhi_epi8(x, zero),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i *>(turn_ + m + 8)));
        const __m128i turnedLo = _mm_or_si128(_mm_and_si128(lo, lowBytes), _mm_srli_epi16(lo, 8));
        const __m128i turnedHi = _mm_or_si128(_mm_and_si128(hi, lowBytes), _mm_srli_epi16(hi, 8));
        const __m128i turned = _mm_packus_epi16(turnedLo, turnedHi);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                         _mm_xor_si128(turned, _mm_loadu_si128(reinterpret_cast<const __m128i *>(xor_ + m))));
        m += 16;
        if (m >= 768) m -= 768;
    }
#endif
    for (; i < n; ++i) {
        out[i] = uint8_t(xor_[m] ^ Rotr8(in[i], unsigned((p + uint32_t(i) + seed_) & 7)));
        if (++m == 768) m = 0;
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same 32 bytes at a time, on processors with AVX2; gives the bytes
// done (a multiple of 32) and leaves m at the position after them.
__attribute__((target("avx2"))) size_t ScrambleKey::UnscrambleWide(uint8_t *bytes, size_t n, uint32_t &m) const {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i *>(xor_ + m)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(bytes + i), TurnWide(x, unturn_ + m));
        m += 32;
        if (m >= 768) m -= 768;
    }
    return i;
}

#endif

void ScrambleKey::Unscramble(uint8_t *bytes, size_t n, uint32_t p) const {
    // A byte turned left by r, widened to 16 bits and multiplied by 2^r,
    // holds the bits that stay in its low byte and those that wrap round in
    // its high byte: the turn is the OR of the two.
    uint32_t m = p % 768;
    size_t i = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (g_avx2 && n >= 32) i = UnscrambleWide(bytes, n, m);
#endif
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        x = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(xor_ + m)));
        const __m128i lo = _mm_mullo_epi16(_mm_unpacklo_epi8(x, zero),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i *>(unturn_ + m)));
        const __m128i hi = _mm_mullo_epi16(_mm_unpackhi_epi8(x, zero),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i *>(unturn_ + m + 8)));
        const __m128i turnedLo = _mm_or_si128(_mm_and_si128(lo, lowBytes), _mm_srli_epi16(lo, 8));
        const __m128i turnedHi = _mm_or_si128(_mm_and_si128(hi, lowBytes), _mm_srli_epi16(hi, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes + i), _mm_packus_epi16(turnedLo, turnedHi));
        m += 16;
        if (m >= 768) m -= 768;
    }
#endif
    for (; i < n; ++i) {
        const uint32_t y = uint32_t(uint8_t(bytes[i] ^ xor_[m])) * unturn_[m];
        bytes[i] = uint8_t(y | (y >> 8));
        if (++m == 768) m = 0;
    }
}

// ---------------------------------------------------------------------------
// Body writer and reader

BodyWriter::BodyWriter(TStream &stream, uint32_t block) : stream_(stream) {
    capacity_ = std::max<uint32_t>(block, 64);
    buffer_ = static_cast<uint8_t *>(Vok::BulkMemory::New(capacity_));
}

BodyWriter::~BodyWriter() {
    Flush();
    Vok::BulkMemory::Delete(buffer_, capacity_);
}

void BodyWriter::Flush() {
    if (pos_) stream_.Write(buffer_, pos_);
    pos_ = 0;
}

void BodyWriter::Make(uint32_t n) {
    Flush();
    if (capacity_ >= n) return;
    Vok::BulkMemory::Delete(buffer_, capacity_);
    capacity_ = n;
    buffer_ = static_cast<uint8_t *>(Vok::BulkMemory::New(capacity_));
}

void BodyWriter::PutLarge(const void *data, uint32_t n) {
    Flush();
    if (n < capacity_) {
        std::memcpy(buffer_, data, n);
        pos_ = n;
    } else {
        stream_.Write(data, n);
    }
}

BodyReader::BodyReader(TStream &stream, const ScrambleKey *key, uint32_t window, bool keep)
    : window_(std::max<uint32_t>(window, 64)), stream_(stream), key_(key), capacity_(window_) {
    start_ = uint32_t(stream.Tell());
    streamLeft_ = BytesLeft(stream);
    if (keep) {
        // Room for every byte left, filled a window at a time, and 16 bytes
        // that a text's length reads past the end.
        block_ = Vok::TextBlock::Make(size_t(streamLeft_) + 16);
        buffer_ = block_.Data();
        std::memset(buffer_ + streamLeft_, 0, 16);
        capacity_ = streamLeft_;
        return;
    }
    // No larger than the stream needs.
    capacity_ = std::min(capacity_, std::max<uint32_t>(streamLeft_, 64));
    buffer_ = static_cast<uint8_t *>(Vok::BulkMemory::New(capacity_));
}

BodyReader::~BodyReader() {
    if (!block_) Vok::BulkMemory::Delete(buffer_, capacity_);
    block_.DropHolders(spareShares_);
}

void BodyReader::Finish() {
    stream_.Seek(int32_t(Position()), 0);
    start_ += pos_;
    streamLeft_ += end_ - pos_;
    pos_ = end_ = 0;
    if (block_) {
        // The block's bytes are its holders' now: nothing is read into it
        // again.
        block_.DropHolders(spareShares_);
        spareShares_ = 0;
        block_.Reset();
        buffer_ = nullptr;
        capacity_ = 0;
    }
}

const uint8_t *BodyReader::Refill(uint32_t n) {
    if (n > Left()) return nullptr;
    if (block_) {
        // The bytes stay where they are: the next window (or the n bytes
        // asked for, when more) is read after them.
        const uint32_t kept = end_ - pos_;
        const uint32_t want = std::min(std::max(window_, n - kept), std::min(capacity_ - end_, streamLeft_));
        const uint32_t got = want ? stream_.Read(buffer_ + end_, want) : 0;
        if (key_) key_->Unscramble(buffer_ + end_, got, start_ + end_);
        end_ += got;
        streamLeft_ = got == want ? streamLeft_ - got : 0;
        if (end_ - pos_ < n) return nullptr;
        const uint8_t *p = buffer_ + pos_;
        pos_ += n;
        return p;
    }
    // What is left of the window moves to its front.
    const uint32_t kept = end_ - pos_;
    if (kept) std::memmove(buffer_, buffer_ + pos_, kept);
    start_ += pos_;
    pos_ = 0;
    end_ = kept;
    if (n > capacity_) {
        auto *grown = static_cast<uint8_t *>(Vok::BulkMemory::New(n));
        if (kept) std::memcpy(grown, buffer_, kept);
        Vok::BulkMemory::Delete(buffer_, capacity_);
        buffer_ = grown;
        capacity_ = n;
    }
    const uint32_t want = std::min(capacity_ - end_, streamLeft_);
    const uint32_t got = stream_.Read(buffer_ + end_, want);
    if (key_) key_->Unscramble(buffer_ + end_, got, start_ + end_);
    end_ += got;
    // A stream that gives fewer bytes than it said it held has ended.
    streamLeft_ = got == want ? streamLeft_ - got : 0;
    if (end_ < n) return nullptr;
    pos_ = n;
    return buffer_;
}

} // namespace AssetStream
