// Byte-pair codec: see PairCodec.h for the coded layout.
#include "vokbase/PairCodec.h"

#include "vokbase/Alloc.h"

#include <algorithm>
#include <cstring>

namespace Vok {

namespace {

constexpr int kPieceSize = 2048;     // bytes of input per piece at most
constexpr int kMaxDistinct = 210;    // a piece ends once this many byte values were seen
constexpr int kHashSize = 4096;      // slots of the pair-count hash
constexpr int kMinPairCount = 3;     // a pair is replaced only when it occurs this often
constexpr int kFirstCode = 254;      // codes are tried from here down; 255 is never assigned
constexpr int kLiteralRunMax = 127;  // codes per run of self-mapping codes
constexpr int kPairRunMax = 127;     // codes added to a pair run after its first one
constexpr int kBridgeMax = 125;      // a pair run takes in a lone literal only below this

// Work area of one PairCompress call.
struct CoderWork {
    uint8_t piece[kPieceSize];
    // Pair table. While a piece is read, right[c] of a code that maps to
    // itself marks whether the byte value c occurs in the piece.
    uint8_t left[256];
    uint8_t right[256];
    // Pair-count hash, one array per column. A slot is free when its count is 0;
    // counts never fall back to 0 once raised, so probe chains stay intact.
    uint8_t hashLeft[kHashSize];
    uint8_t hashRight[kHashSize];
    uint8_t hashCount[kHashSize];
};

// Slot of the pair (a, b): (a XOR (b * 32)) & 4095, then the next slots in
// turn until one holds the pair or has count 0. A free slot found that way is
// claimed for the pair. Returns -1 only when all 4096 slots hold other pairs;
// the count update for the pair is then dropped (a piece of 2048 bytes does
// not come near that many different pairs, but the probe must end).
int Lookup(CoderWork &w, uint8_t a, uint8_t b) {
    unsigned slot = (unsigned(a) ^ (unsigned(b) << 5)) & (kHashSize - 1);
    for (int probes = 0; probes < kHashSize; ++probes) {
        if (w.hashCount[slot] == 0) {
            w.hashLeft[slot] = a;
            w.hashRight[slot] = b;
            return int(slot);
        }
        if (w.hashLeft[slot] == a && w.hashRight[slot] == b)
            return int(slot);
        slot = (slot + 1) & (kHashSize - 1);
    }
    return -1;
}

// Count of (a, b) up by one, saturating at 255.
void CountUp(CoderWork &w, uint8_t a, uint8_t b) {
    int slot = Lookup(w, a, b);
    if (slot >= 0 && w.hashCount[slot] < 255)
        ++w.hashCount[slot];
}

// Count of (a, b) down by one, not below 1 (a pair that was never counted
// stays at 0).
void CountDown(CoderWork &w, uint8_t a, uint8_t b) {
    int slot = Lookup(w, a, b);
    if (slot >= 0 && w.hashCount[slot] > 1)
        --w.hashCount[slot];
}

// Slot of the pair to replace next: the first slot (0 to 4095) holding the
// highest count, or -1 when no count reaches kMinPairCount. This is the scan
// "best starts at 2, a strictly greater count replaces it", done as a maximum
// followed by a search for its first slot.
int BestPair(const CoderWork &w) {
    uint8_t best = 0;
    for (int i = 0; i < kHashSize; ++i)
        best = std::max(best, w.hashCount[i]);
    if (best < kMinPairCount)
        return -1;
    const void *first = std::memchr(w.hashCount, best, kHashSize);
    return int(static_cast<const uint8_t *>(first) - w.hashCount);
}

// Reads the next piece from in[pos..length) and counts its pairs. Returns the
// number of bytes taken.
int ReadPiece(CoderWork &w, const uint8_t *in, int pos, int length) {
    for (int c = 0; c < 256; ++c) {
        w.left[c] = uint8_t(c);
        w.right[c] = 0;
    }
    std::memset(w.hashCount, 0, sizeof w.hashCount);
    int size = 0;
    int distinct = 0;
    // The byte that brings the count of different values to 210 is still part
    // of the piece; the piece ends after it. Pairs are counted inside the
    // piece only: the first byte has no previous one, even after an earlier
    // piece.
    while (size < kPieceSize && distinct < kMaxDistinct && pos < length) {
        uint8_t c = in[pos++];
        if (size > 0)
            CountUp(w, w.piece[size - 1], c);
        w.piece[size++] = c;
        if (!w.right[c]) {
            w.right[c] = 1;
            ++distinct;
        }
    }
    return size;
}

// Replaces pairs in the piece of `size` bytes; returns its new size.
int ReplacePairs(CoderWork &w, int size) {
    for (int code = kFirstCode; code >= 0; --code) {
        // Free: maps to itself and does not occur in the piece. A code once
        // assigned maps to a pair, so it is never taken twice.
        if (w.left[code] != code || w.right[code])
            continue;
        int best = BestPair(w);
        if (best < 0)
            break;
        const uint8_t a = w.hashLeft[best];
        const uint8_t b = w.hashRight[best];
        const uint8_t x = uint8_t(code);
        // Every non-overlapping (a, b) from left to right becomes x. "Previous"
        // is the byte before it in the piece as already rewritten, "next" the
        // byte after the pair as yet untouched.
        int out = 0;
        int r = 0;
        auto keep = [&](int n) { // bytes r..r+n-1 stay as they are
            if (out != r)
                std::memmove(w.piece + out, w.piece + r, size_t(n));
            out += n;
            r += n;
        };
        while (r < size) {
            // Skip to the next left byte that has a byte after it.
            const void *hit = size - 1 - r > 0
                                  ? std::memchr(w.piece + r, a, size_t(size - 1 - r))
                                  : nullptr;
            if (hit == nullptr) {
                keep(size - r);
                break;
            }
            const int p = int(static_cast<const uint8_t *>(hit) - w.piece);
            if (w.piece[p + 1] != b) {
                keep(p + 1 - r);
                continue;
            }
            keep(p - r);
            // (a, b) at r becomes x.
            if (out > 0) {
                const uint8_t prev = w.piece[out - 1];
                CountDown(w, prev, a);
                CountUp(w, prev, x);
            }
            if (r + 2 < size) {
                const uint8_t next = w.piece[r + 2];
                CountDown(w, b, next);
                CountUp(w, x, next);
            }
            w.piece[out++] = x;
            r += 2;
        }
        size = out;
        w.left[code] = a;
        w.right[code] = b;
        // Lookup never moves an existing pair, so the slot found above still
        // holds (a, b).
        w.hashCount[best] = 1;
    }
    return size;
}

} // namespace

namespace PairCodecInternal {

int WritePairTable(const uint8_t left[256], const uint8_t right[256], uint8_t *out,
                   int outCapacity) {
    int pos = 0;
    auto put = [&](uint8_t byte) {
        if (pos >= outCapacity)
            return false;
        out[pos++] = byte;
        return true;
    };
    auto maps_to_itself = [&](int c) { return left[c] == c; };
    int c = 0;
    while (c < 256) {
        if (maps_to_itself(c)) {
            // Run of self-mapping codes: count byte (n + 127), nothing after it.
            int n = 1;
            ++c;
            while (n < kLiteralRunMax && c < 256 && maps_to_itself(c)) {
                ++n;
                ++c;
            }
            if (!put(uint8_t(n + 127)))
                return -1;
            continue;
        }
        // Run of entries, opened at a code that maps to a pair. The next code
        // joins while fewer than 127 were added and it maps to a pair, or while
        // fewer than 125 were added and the code after it (at most 254) maps
        // to a pair: a lone self-mapping code costs one byte inside the run,
        // two when the run is closed and reopened around it.
        const int start = c;
        int added = 0;
        ++c;
        while (c < 256 && ((added < kPairRunMax && !maps_to_itself(c)) ||
                           (added < kBridgeMax && c + 1 <= 254 && !maps_to_itself(c + 1)))) {
            ++added;
            ++c;
        }
        if (!put(uint8_t(added)))
            return -1;
        for (int k = start; k <= start + added; ++k) {
            if (!put(left[k]))
                return -1;
            if (!maps_to_itself(k) && !put(right[k]))
                return -1;
        }
    }
    return pos;
}

} // namespace PairCodecInternal

int PairCompress(void *outVoid, const void *inVoid, int length) {
    if (length < 0 || (length > 0 && (outVoid == nullptr || inVoid == nullptr)))
        return -1;
    auto *out = static_cast<uint8_t *>(outVoid);
    const auto *in = static_cast<const uint8_t *>(inVoid);

    // The coded form must stay below the input length: `limit` is the most it
    // may hold. Reaching the input length makes the block raw.
    const int limit = length - 1;
    int pos = 0;
    bool raw = false;

    auto *work = static_cast<CoderWork *>(Alloc::New(sizeof(CoderWork)));
    struct Release {
        CoderWork *w;
        ~Release() { Alloc::Delete(w); }
    } release{work};

    int inPos = 0;
    while (inPos < length) {
        int size = ReadPiece(*work, in, inPos, length);
        inPos += size;
        size = ReplacePairs(*work, size);

        const int table =
            PairCodecInternal::WritePairTable(work->left, work->right, out + pos, limit - pos);
        if (table < 0 || limit - pos - table < 2 + size) {
            raw = true;
            break;
        }
        pos += table;
        out[pos++] = uint8_t(size >> 8);
        out[pos++] = uint8_t(size & 0xFF);
        std::memcpy(out + pos, work->piece, size_t(size));
        pos += size;
    }

    if (raw || length == 0) {
        if (length > 0)
            std::memcpy(out, in, size_t(length));
        return length;
    }
    return pos;
}

namespace {

// Expansion works through a table of each code's whole expansion, made once
// per piece: a code whose expansion is at most kWidth bytes is written with
// one copy of kWidth bytes and the output moves on by its true length.
// Longer codes are taken apart into their two halves until the parts fit,
// and near the end of the output buffer the parts are copied at their exact
// length, so that nothing is written past the buffer.
constexpr uint32_t kWidth = 16;
// A code's expansion is built from its halves with two copies of kWidth
// bytes, the second at the left half's length: a slot holds both.
constexpr uint32_t kSlot = 2 * kWidth;
// Lengths stop growing here; a longer expansion never fits an output buffer.
constexpr uint32_t kLengthCap = 0x80000000u;

struct ExpandTable {
    uint8_t left[256];
    uint8_t right[256];
    uint32_t length[256];           // plain bytes of each code's expansion, capped
    alignas(16) uint8_t bytes[256][kSlot]; // the expansion of each code of at most kWidth bytes
};

inline bool IsLiteral(const ExpandTable &t, uint8_t c) { return t.left[c] == c; }

// Length and bytes of pair code c from its halves, both already known.
inline void Build(ExpandTable &t, uint8_t c) {
    const uint8_t a = t.left[c];
    const uint8_t b = t.right[c];
    const uint64_t n = uint64_t(t.length[a]) + t.length[b];
    t.length[c] = n < kLengthCap ? uint32_t(n) : kLengthCap;
    if (n <= kWidth) {
        std::memcpy(t.bytes[c], t.bytes[a], kWidth);
        std::memcpy(t.bytes[c] + t.length[a], t.bytes[b], kWidth);
    }
}

// Builds the lengths and bytes of the pair codes listed in pairs (in
// ascending order), walking the table once; false when some code of the
// table expands through itself. A coder assigns codes downwards and a pair
// only holds bytes present when it was made, so the halves of a code are
// literals or higher codes: taken from 255 down, every code finds its halves
// built. Any other table takes the general walk, a depth-first search that
// finds cycles on the way.
bool BuildTable(ExpandTable &t, const uint8_t *pairs, int count) {
    bool ordered = true;
    for (int i = count - 1; i >= 0; --i) {
        const uint8_t c = pairs[i];
        const uint8_t a = t.left[c];
        const uint8_t b = t.right[c];
        if ((a <= c && !IsLiteral(t, a)) || (b <= c && !IsLiteral(t, b))) {
            ordered = false;
            break;
        }
        Build(t, c);
    }
    if (ordered)
        return true;

    uint8_t state[256] = {}; // 0 not seen, 1 on the current path, 2 built
    struct Frame {
        uint8_t code;
        uint8_t child; // halves visited so far
    };
    Frame stack[256]; // a code is on the path at most once
    for (int i = 0; i < count; ++i) {
        const uint8_t root = pairs[i];
        if (state[root] != 0)
            continue;
        int sp = 0;
        stack[sp++] = {root, 0};
        state[root] = 1;
        while (sp > 0) {
            Frame &f = stack[sp - 1];
            if (f.child == 2) {
                Build(t, f.code);
                state[f.code] = 2;
                --sp;
                continue;
            }
            const uint8_t ch = f.child == 0 ? t.left[f.code] : t.right[f.code];
            ++f.child;
            if (IsLiteral(t, ch) || state[ch] == 2)
                continue;
            if (state[ch] == 1)
                return false;
            state[ch] = 1;
            stack[sp++] = {ch, 0};
        }
    }
    return true;
}

// Writes the expansion of code c at out + op, taking it apart into halves
// until the parts have their bytes in the table; the parts are copied at
// their exact length. Stops at capacity: returns the new output position, or
// -1 when the expansion did not fit (the bytes that fit are written).
int64_t PutCode(const ExpandTable &t, uint8_t c, uint8_t *out, int64_t op, int64_t capacity) {
    // An acyclic table is at most 255 codes deep; each level leaves one
    // right half waiting, so 256 entries hold the deepest walk.
    uint8_t stack[260];
    int sp = 0;
    stack[sp++] = c;
    while (sp > 0) {
        const uint8_t code = stack[--sp];
        const uint32_t n = t.length[code];
        if (n <= kWidth) {
            const int64_t room = capacity - op;
            if (int64_t(n) > room) {
                std::memcpy(out + op, t.bytes[code], size_t(room));
                return -1;
            }
            if (op + int64_t(kWidth) <= capacity)
                std::memcpy(out + op, t.bytes[code], kWidth);
            else
                std::memcpy(out + op, t.bytes[code], n);
            op += n;
            continue;
        }
        stack[sp++] = t.right[code];
        stack[sp++] = t.left[code];
    }
    return op;
}

} // namespace

int PairExpand(void *outVoid, int outCapacity, const void *inVoid, int codedLength) {
    if (outCapacity < 0 || codedLength < 0 || (codedLength > 0 && inVoid == nullptr) ||
        (outCapacity > 0 && outVoid == nullptr))
        return kPairBadArgument;
    auto *out = static_cast<uint8_t *>(outVoid);
    const auto *in = static_cast<const uint8_t *>(inVoid);
    const int64_t capacity = outCapacity;

    ExpandTable t;
    // Defined bytes behind every expansion: the copies of kWidth bytes carry
    // them along (into output that later copies overwrite).
    std::memset(t.bytes, 0, sizeof t.bytes);
    for (int c = 0; c < 256; ++c) {
        t.left[c] = uint8_t(c);
        t.right[c] = 0;
        t.length[c] = 1;
        t.bytes[c][0] = uint8_t(c);
    }
    uint8_t pairs[256]; // the pair codes of the piece, ascending
    int pairCount = 0;
    int ip = 0;
    int64_t op = 0;
    while (ip < codedLength) {
        // The pair codes of the last piece map to themselves again.
        for (int i = 0; i < pairCount; ++i) {
            const uint8_t c = pairs[i];
            t.left[c] = c;
            t.right[c] = 0;
            t.length[c] = 1;
            t.bytes[c][0] = c;
        }
        pairCount = 0;
        // Pair table: runs until all 256 codes are covered.
        int c = 0;
        while (c < 256) {
            if (ip >= codedLength)
                return kPairTruncated;
            const int count = in[ip++];
            if (count >= 128) {
                c += count - 127;
                if (c > 256)
                    return kPairBadTable;
                continue;
            }
            if (c + count + 1 > 256)
                return kPairBadTable;
            for (int k = 0; k <= count; ++k, ++c) {
                if (ip >= codedLength)
                    return kPairTruncated;
                const uint8_t left = in[ip++];
                if (left != c) {
                    if (ip >= codedLength)
                        return kPairTruncated;
                    t.left[c] = left;
                    t.right[c] = in[ip++];
                    pairs[pairCount++] = uint8_t(c);
                }
            }
        }
        if (codedLength - ip < 2)
            return kPairTruncated;
        const int size = (int(in[ip]) << 8) | in[ip + 1];
        ip += 2;
        if (size > codedLength - ip)
            return kPairTruncated;
        if (pairCount > 0 && !BuildTable(t, pairs, pairCount))
            return kPairCycle;

        // Each coded byte: one copy of kWidth bytes while that much room is
        // left and the code's expansion is that short; the careful form
        // otherwise.
        const uint8_t *p = in + ip;
        const uint8_t *const end = p + size;
        ip += size;
        while (p < end) {
            const uint8_t b = *p++;
            const uint32_t n = t.length[b];
            if (n <= kWidth && op + int64_t(kWidth) <= capacity) {
                std::memcpy(out + op, t.bytes[b], kWidth);
                op += n;
                continue;
            }
            op = PutCode(t, b, out, op, capacity);
            if (op < 0)
                return kPairOverflow;
        }
    }
    return int(op);
}

} // namespace Vok
