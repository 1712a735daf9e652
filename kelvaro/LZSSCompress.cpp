#include "kelvaro/LZSSCompress.h"

#include "vokbase/File.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace Vok {
namespace Compress {

// ---------------------------------------------------------------------------
// Output slaves
// ---------------------------------------------------------------------------

IOSlaveOut::~IOSlaveOut() = default;

IOSlaveOutMemory::IOSlaveOutMemory(void *data, uint32_t capacity)
    : data_(static_cast<uint8_t *>(data)), capacity_(data ? capacity : 0) {}

bool IOSlaveOutMemory::WriteByte(uint8_t value) {
    if (position_ >= capacity_)
        return false;
    data_[position_++] = value;
    return true;
}

uint32_t IOSlaveOutMemory::Write(const void *data, uint32_t count) {
    const uint32_t n = std::min(count, capacity_ - position_);
    if (n > 0)
        std::memcpy(data_ + position_, data, n);
    position_ += n;
    return n;
}

bool IOSlaveOutMemory::SeekTo(uint64_t position) {
    if (position > capacity_)
        return false;
    position_ = uint32_t(position);
    return true;
}

IOSlaveOutFile::IOSlaveOutFile(Vok::File *file) : file_(file) {
    start_ = file_ && file_->IsOpen() ? file_->Seek(0, 1) : -1;
}

bool IOSlaveOutFile::WriteByte(uint8_t value) { return Write(&value, 1) == 1; }

uint32_t IOSlaveOutFile::Write(const void *data, uint32_t count) {
    if (!file_ || !file_->IsOpen() || count == 0)
        return 0;
    uint32_t n = 0;
    try {
        n = file_->Write(data, count, 1);
    } catch (...) {
        n = 0;
    }
    written_ += n;
    return n;
}

bool IOSlaveOutFile::SeekTo(uint64_t position) {
    if (!file_ || !file_->IsOpen() || start_ < 0 || position > 0x7FFFFFFFu - uint64_t(start_))
        return false;
    try {
        if (file_->Seek(int32_t(start_ + int64_t(position)), 0) < 0)
            return false;
    } catch (...) {
        return false;
    }
    written_ = position;
    return true;
}

} // namespace Compress

using Compress::IOSlave;
using Compress::IOSlaveOut;
using Compress::IOSlaveReadCursor;

namespace {

// Length codes of the Huffman coder: length - 3 = base + extra value.
constexpr uint16_t kLengthBase[16] = {0, 1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129};
constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 7};

// The code of each length - 3 (0-255): the largest base not above it.
struct LengthCodes {
    uint8_t code[256];
    constexpr LengthCodes() : code() {
        for (int i = 0; i < 256; ++i) {
            int k = 15;
            while (kLengthBase[k] > i)
                --k;
            code[i] = uint8_t(k);
        }
    }
};
constexpr LengthCodes kLengthCodes;

// Window table by window code: bits, position low bits, escape length.
constexpr uint32_t kWindowBits[3] = {8, 12, 14};
constexpr uint32_t kLowBits[3] = {0, 6, 8};
constexpr uint32_t kEscape[3] = {7, 15, 3};
// Level table: window code and good length.
constexpr uint32_t kLevelWindow[10] = {0, 1, 1, 1, 2, 2, 2, 2, 2, 2};
constexpr uint32_t kGoodLength[10] = {0, 8, 16, 32, 64, 128, 256, 64, 128, 256};

constexpr int32_t kLiteralSymbols = 273;
constexpr int32_t kPositionSymbols = 64;
constexpr int32_t kEndSymbol = 272;
constexpr uint32_t kGroupData = 4144;
constexpr uint32_t kMaxMatch = 258;
// The decoder's lookups: the bits most codes of each tree fit in.
constexpr int32_t kLiteralLookupBits = LZSSCompress::Tree::kDecoderLookupBits;
constexpr int32_t kPositionLookupBits = LZSSCompress::Tree::kDecoderLookupBits;

} // namespace

// ---------------------------------------------------------------------------
// Adaptive Huffman tree
// ---------------------------------------------------------------------------

bool LZSSCompress::Tree::Init(int32_t n, int32_t bits) {
    const int32_t l = (n + 1) & ~1;
    const int32_t nodes = 2 * l - 1;
    if (n <= 0 || nodes > 0x7FFF || bits < 0 || bits > kMaxLookupBits)
        return false;
    if (symbols != n || lookupBits != bits) {
        Free();
        count = new (std::nothrow) uint32_t[nodes + 2];
        parent = new (std::nothrow) int16_t[nodes + 2 * l];
        child = new (std::nothrow) uint16_t[nodes];
        runEnd = new (std::nothrow) uint16_t[kRunEnds];
        if (bits > 0) {
            lookup = new (std::nothrow) uint32_t[size_t(1) << bits];
            place = new (std::nothrow) uint32_t[nodes];
            rowStride = bits <= 8 ? 8 : 16;
            ancestors = new (std::nothrow) uint16_t[size_t(nodes) * size_t(rowStride)];
        }
        if (!count || !parent || !child || !runEnd || (bits > 0 && (!lookup || !place || !ancestors))) {
            Free();
            return false;
        }
        symbols = n;
        lookupBits = bits;
    }
    leaves = l;
    root = nodes - 1;
    leafOf.first = parent + nodes;
    for (int32_t i = 0; i < l; ++i) {
        count[i] = 1;
        child[i] = uint16_t(i | 0x8000);
        leafOf[i] = i;
    }
    for (int32_t k = 0; l + k < nodes; ++k) {
        const int32_t node = l + k;
        child[node] = uint16_t(2 * k);
        count[node] = count[2 * k] + count[2 * k + 1];
        parent[2 * k] = parent[2 * k + 1] = int16_t(node);
    }
    parent[root] = kNone;
    ResetPad();
    std::fill(runEnd, runEnd + kRunEnds, uint16_t(0));
    MakeLookup();
    return true;
}

void LZSSCompress::Tree::Free() {
    delete[] count;
    delete[] parent;
    delete[] child;
    delete[] runEnd;
    delete[] lookup;
    delete[] place;
    delete[] ancestors;
    count = nullptr;
    parent = nullptr;
    child = nullptr;
    leafOf.first = nullptr;
    runEnd = nullptr;
    lookup = nullptr;
    place = nullptr;
    ancestors = nullptr;
    symbols = leaves = root = lookupBits = rowStride = 0;
}

void LZSSCompress::Tree::Update(int32_t symbol) {
    if (count[root] >= 0x8000)
        Rebuild();
    UpdateFrom(leafOf[symbol]);
}

void LZSSCompress::Tree::UpdateFrom(int32_t t) {
    // The decoder's own lookup width gets its own copy of the walk.
    if (lookupBits == kDecoderLookupBits)
        UpdateFromOf<kDecoderLookupBits>(t);
    else
        UpdateFromOf<0>(t);
}

template <int K>
void LZSSCompress::Tree::UpdateFromOf(int32_t t) {
    // The tree's fields in locals: a count written could otherwise be any
    // of them. K is the lookup's width when known here (0: read from the
    // tree).
    uint32_t *const cnt = count;
    int16_t *const up = parent;
    uint16_t *const down = child;
    uint16_t *const ends = runEnd;
    const int32_t top = root;
    const uint32_t k = K > 0 ? uint32_t(K) : uint32_t(lookupBits);
    const uint32_t *const places = place;
    const uint16_t *const rows = ancestors;
    const size_t stride = K > 0 ? size_t(8) : size_t(rowStride);
    const uint32_t covered = k << 16;     // places below: depth < k
    const uint32_t reach = (k + 1) << 16; // places below: depth k or less
    // A node that moved tells what is below it where it is now: a leaf its
    // symbol's entry, an inner node both children. Whether a node is a leaf
    // cannot be foreseen, so the index is computed without a branch: c for
    // an inner node, root + 1 + 2 * symbol (2 * c + root + 1 - 0x10000) for
    // a leaf, whose second entry is spare.
    const uint32_t leafBase = uint32_t(top) + 1u - 0x10000u;
    auto relink = [up, down, leafBase](int32_t node) {
        const uint32_t c = down[node];
        const uint32_t leafAt = c + c + leafBase;
        const uint32_t at = __builtin_expect_with_probability(c >= 0x8000u, 1, 0.5) ? leafAt : c;
        up[at] = int16_t(node);
        up[at + 1] = int16_t(node);
    };
    while (t != top) {
        const uint32_t v = cnt[t] + 1;
        if (cnt[t + 1] < v) {
            // The node moves to the last place of the run of lighter nodes
            // above it, which takes the new count (t keeps the old one,
            // the count of that run). The counts never decrease from node
            // to node: a short run is stepped over, a long one (many equal
            // counts) is found by a binary search.
            // The last move out of this run (most often into a run of
            // young counts) left its end, right while nothing else moved it.
            const uint32_t c = v - 1;
            // Counts from kRunEnds - 1 on share the last guess: a guess is
            // only ever taken where the counts confirm it.
            const uint32_t slot = std::min(c, kRunEnds - 1);
            int32_t d = ends[slot];
            // The root's count is above every other node's, so the run
            // ends below it: no step needs a bound but the count.
            if (!(d > t && cnt[d] == c && cnt[d + 1] >= v)) {
                d = t + 1;
                while (d < t + 8 && cnt[d + 1] < v)
                    ++d;
                if (d == t + 8 && cnt[d + 1] < v) {
                    int32_t lo = d + 1, hi = top; // first node from lo on with a count of v or more
                    while (lo < hi) {
                        const int32_t mid = lo + (hi - lo) / 2;
                        if (cnt[mid] < v)
                            lo = mid + 1;
                        else
                            hi = mid;
                    }
                    d = lo - 1;
                }
            }
            cnt[d] = v;
            ends[slot] = uint16_t(d - 1);
            std::swap(down[t], down[d]);
            relink(d);
            relink(t);
            // Most moves happen deep down, below what the lookup covers
            // (a node at depth k has its child word in the lookup).
            if (k > 0 && (places[t] < reach || places[d] < reach)) {
                if (places[t] < covered || places[d] < covered) {
                    if ((places[t] ^ places[d]) < 0x10000) {
                        // The same depth: only codes and rows below them change.
                        Exchanged(t, d);
                    } else {
                        Replaced(t);
                        Replaced(d);
                    }
                } else {
                    // Both at depth k or below, their children below k.
                    if (places[t] != kDeep)
                        lookup[places[t] & 0xFFFF] = Entry(t, k);
                    if (places[d] != kDeep)
                        lookup[places[d] & 0xFFFF] = Entry(d, k);
                }
            }
            t = d;
        } else {
            // t was the last node of its run: the run now ends before it.
            cnt[t] = v;
            ends[std::min(v - 1, kRunEnds - 1)] = uint16_t(std::max(t - 1, 0));
        }
        if (k > 0 && places[t] != kDeep) {
            // Up along the row of t (t itself is its last entry) while no
            // node has to move.
            t = K > 0 ? ClimbRowOf<K - 1>(rows + size_t(t) * stride + 1)
                      : ClimbRow(rows + size_t(t) * stride + 1, int32_t(k) - 1);
            if (t < 0)
                return;
            continue;
        }
        t = up[t];
    }
    ++cnt[top];
}

template <int W>
void LZSSCompress::Tree::PlaceBelow(int32_t p, uint32_t d, uint32_t code, const RowWords<W> &row) {
    const uint32_t k = uint32_t(lookupBits);
    const uint16_t c = child[p];
    if (c & 0x8000) {
        FillLeaf(p, d, code, k);
        return;
    }
    if (d + 1 < k) {
        for (int32_t i = 0; i < 2; ++i) {
            const int32_t q = c + i;
            const uint32_t at = code | uint32_t(i) << d;
            place[q] = (d + 1) << 16 | at;
            PlaceBelow(q, d + 1, at, TakeRow(q, row));
        }
        return;
    }
    // Both children end the lookup's walk.
    for (int32_t i = 0; i < 2; ++i) {
        const int32_t q = c + i;
        const uint32_t at = code | uint32_t(i) << d;
        TakeRow(q, row);
        EndWalkAt(q, at, k);
    }
}

template <int D>
inline void LZSSCompress::Tree::PlaceBelowOf(int32_t p, uint32_t code, const RowWords<2> &row) {
    constexpr uint32_t k = uint32_t(kDecoderLookupBits);
    static_assert(D >= 0 && uint32_t(D) < k, "within the lookup");
    const uint16_t c = child[p];
    if (c & 0x8000) {
        FillLeaf(p, D, code, k);
        return;
    }
    for (int32_t i = 0; i < 2; ++i) {
        const int32_t q = c + i;
        const uint32_t at = code | uint32_t(i) << D;
        const RowWords<2> below = TakeRow(q, row);
        if constexpr (uint32_t(D) + 1 < k) {
            place[q] = (D + 1) << 16 | at;
            PlaceBelowOf<D + 1>(q, at, below);
        } else {
            // Both children end the lookup's walk.
            EndWalkAt(q, at, k);
        }
    }
}

void LZSSCompress::Tree::MarkDeep(int32_t p) {
    // Everything below a deep node is deep already.
    if (place[p] == kDeep)
        return;
    place[p] = kDeep;
    const uint16_t c = child[p];
    if (!(c & 0x8000))
        MarkChildrenDeep(c);
}

void LZSSCompress::Tree::MarkChildrenDeep(int32_t c) {
    // Most often both are deep already (a node at depth k placed again).
    if (place[c] != kDeep)
        MarkDeep(c);
    if (place[c + 1] != kDeep)
        MarkDeep(c + 1);
}

void LZSSCompress::Tree::Replaced(int32_t p) {
    if (place[p] < uint32_t(lookupBits) << 16) {
        // p's own place and row stay: only what is below it is new.
        if (lookupBits == kDecoderLookupBits) {
            static_assert(kDecoderLookupBits == 6, "the levels below written out for 6");
            const uint32_t code = place[p] & 0xFFFF;
            switch (place[p] >> 16) {
            case 5:
                PlaceBelowOf<5>(p, code, LoadRow<2>(p));
                return;
            case 4:
                PlaceBelowOf<4>(p, code, LoadRow<2>(p));
                return;
            case 3:
                PlaceBelowOf<3>(p, code, LoadRow<2>(p));
                return;
            default:
                break;
            }
        }
        if (rowStride == 8)
            PlaceBelow(p, place[p] >> 16, place[p] & 0xFFFF, LoadRow<2>(p));
        else
            PlaceBelow(p, place[p] >> 16, place[p] & 0xFFFF, LoadRow<4>(p));
        return;
    }
    // At depth k or below: the lookup's entry for p (at depth k) takes p's
    // child word; a subtree from higher up may have come down below p.
    if (place[p] != kDeep)
        lookup[place[p] & 0xFFFF] = Entry(p, uint32_t(lookupBits));
    const uint16_t c = child[p];
    if (!(c & 0x8000))
        MarkChildrenDeep(c);
}

void LZSSCompress::Tree::Exchanged(int32_t t, int32_t d) {
    if (lookupBits == kDecoderLookupBits) {
        // Most such swaps are one or two levels above the lookup's end.
        static_assert(kDecoderLookupBits == 6, "the levels below written out for 6");
        switch (place[t] >> 16) {
        case 5:
            ExchangedOf<5>(t, d);
            return;
        case 4:
            ExchangedOf<4>(t, d);
            return;
        case 3:
            ExchangedOf<3>(t, d);
            return;
        default:
            break;
        }
    }
    ExchangedOf<0>(t, d);
}

template <int D>
inline void LZSSCompress::Tree::ExchangedOf(int32_t t, int32_t d) {
    // Both walks now go on below the other position: their entries change
    // places, except where the walk ends at t or d itself (a leaf), whose
    // entries name the position.
    const uint32_t depth = D > 0 ? uint32_t(D) : place[t] >> 16;
    const uint32_t xt = place[t] & 0xFFFF;
    const uint32_t xd = place[d] & 0xFFFF;
    const uint16_t ct = child[t];
    const uint16_t cd = child[d];
    const uint32_t end = D > 0 ? 1u << kDecoderLookupBits : 1u << lookupBits;
    const uint32_t step = 1u << depth;
    if ((ct & cd) & 0x8000) {
        const uint32_t et = Entry(t, depth);
        const uint32_t ed = Entry(d, depth);
        for (uint32_t i = 0; i < end; i += step) {
            lookup[xt + i] = et;
            lookup[xd + i] = ed;
        }
        return;
    }
    if (ct & 0x8000) {
        const uint32_t et = Entry(t, depth);
        for (uint32_t i = 0; i < end; i += step) {
            lookup[xd + i] = lookup[xt + i];
            lookup[xt + i] = et;
        }
    } else if (cd & 0x8000) {
        const uint32_t ed = Entry(d, depth);
        for (uint32_t i = 0; i < end; i += step) {
            lookup[xt + i] = lookup[xd + i];
            lookup[xd + i] = ed;
        }
    } else {
        for (uint32_t i = 0; i < end; i += step)
            std::swap(lookup[xt + i], lookup[xd + i]);
    }
    const uint32_t delta = xt ^ xd;
    if constexpr (D > 0) {
        // Children at depth D + 1, 5 - D levels above the lookup's end.
        if (!(ct & 0x8000))
            MovedChildrenOf<2, kDecoderLookupBits - 1 - D>(ct, delta, LoadRow<2>(t));
        if (!(cd & 0x8000))
            MovedChildrenOf<2, kDecoderLookupBits - 1 - D>(cd, delta, LoadRow<2>(d));
    } else if (rowStride == 8) {
        if (!(ct & 0x8000))
            MovedChildren(ct, depth + 1, delta, LoadRow<2>(t));
        if (!(cd & 0x8000))
            MovedChildren(cd, depth + 1, delta, LoadRow<2>(d));
    } else {
        if (!(ct & 0x8000))
            MovedChildren(ct, depth + 1, delta, LoadRow<4>(t));
        if (!(cd & 0x8000))
            MovedChildren(cd, depth + 1, delta, LoadRow<4>(d));
    }
}

template <int W>
void LZSSCompress::Tree::MovedChildren(int32_t c, uint32_t dc, uint32_t delta, const RowWords<W> &above) {
    for (int32_t q = c; q < c + 2; ++q) {
        const RowWords<W> row = TakeRow(q, above);
        place[q] ^= delta;
        const uint16_t below = child[q];
        if (dc < uint32_t(lookupBits) && !(below & 0x8000))
            MovedChildren(below, dc + 1, delta, row);
    }
}

template <int W, int L>
inline void LZSSCompress::Tree::MovedChildrenOf(int32_t c, uint32_t delta, const RowWords<W> &above) {
    for (int32_t q = c; q < c + 2; ++q) {
        const RowWords<W> row = TakeRow(q, above);
        place[q] ^= delta;
        if constexpr (L > 0) {
            const uint16_t below = child[q];
            if (!(below & 0x8000))
                MovedChildrenOf<W, L - 1>(below, delta, row);
        }
    }
}

void LZSSCompress::Tree::MakeLookup() {
    if (lookupBits <= 0)
        return;
    std::fill(place, place + root + 1, kDeep);
    // The root's row is all padding; the nodes below it take it over.
    std::fill(ancestors + size_t(root) * size_t(rowStride), ancestors + size_t(root + 1) * size_t(rowStride),
              uint16_t(Pad()));
    place[root] = 0;
    if (rowStride == 8)
        PlaceBelow(root, 0, 0, LoadRow<2>(root));
    else
        PlaceBelow(root, 0, 0, LoadRow<4>(root));
}

void LZSSCompress::Tree::Rebuild() {
    int32_t leavesLeft = leaves;
    for (int32_t i = 0; i < root; ++i) {
        if (IsLeaf(i))
            count[i] = (count[i] + 1) / 2;
        parent[i] = kUnassigned;
    }
    parent[root] = kUnassigned;
    int32_t a = 0; // pair scan
    int32_t k = 0; // slot scan
    for (;;) {
        // Pair: the next two nodes without a parent.
        int32_t f = a;
        while (f < root && parent[f] != kUnassigned)
            ++f;
        if (f >= root) {
            parent[root] = kNone;
            ResetPad();
            MakeLookup();
            return;
        }
        a = f + 2;
        // Slot: the next node that is neither a leaf nor placed.
        while (k <= root) {
            if (IsLeaf(k)) {
                --leavesLeft;
                ++k;
            } else if (parent[k] == kUnassigned) {
                break;
            } else {
                ++k;
            }
        }
        int32_t q = k;
        k = q + 1;
        const uint32_t v = count[f] + count[f + 1];
        if (q > 0 && count[q - 1] > v) {
            // The new node belongs lower down: move the heavier ones up.
            int32_t m = q - 1;
            while (m > 0 && count[m - 1] > v)
                --m;
            for (int32_t i = q - 1; i >= m; --i) {
                if (IsLeaf(i)) {
                    ++leafOf[child[i] & 0x7FFF];
                } else {
                    ++parent[child[i]];
                    ++parent[child[i] + 1];
                }
            }
            for (int32_t i = q - 1; i >= m; --i) {
                count[i + 1] = count[i];
                child[i + 1] = child[i];
            }
            q = m;
        } else {
            // Lighter leaves from above go first.
            int32_t l = q + 1;
            while (leavesLeft > 0) {
                while (l < root && !IsLeaf(l))
                    ++l;
                if (l >= root || count[l] >= v)
                    break;
                count[q] = count[l];
                child[q] = child[l];
                parent[q] = kUnassigned;
                leafOf[child[q] & 0x7FFF] = q;
                child[l] = 0;
                --leavesLeft;
                ++q;
                k = q + 1;
            }
        }
        count[q] = v;
        child[q] = uint16_t(f);
        parent[f] = int16_t(q);
        parent[f + 1] = int16_t(q);
    }
}

int32_t LZSSCompress::Tree::Code(int32_t symbol, uint8_t *bits) const {
    int32_t n = 0;
    for (int32_t t = leafOf[symbol]; t != root && n < root + 1; t = parent[t])
        bits[n++] = uint8_t(t & 1);
    std::reverse(bits, bits + n);
    return n;
}

bool LZSSCompress::Tree::Valid() const {
    if (parent[root] != kNone)
        return false;
    for (int32_t i = 0; i < root; ++i) {
        if (count[i] > count[i + 1])
            return false;
        if (!IsLeaf(i)) {
            const int32_t c = child[i];
            if ((c & 1) || c + 1 >= i || count[i] != count[c] + count[c + 1] || parent[c] != i ||
                parent[c + 1] != i)
                return false;
        } else if (leafOf[child[i] & 0x7FFF] != i) {
            return false;
        }
    }
    const int32_t c = child[root];
    if (IsLeaf(root) || count[root] != count[c] + count[c + 1] || parent[c] != root || parent[c + 1] != root)
        return false;
    // A remembered run end is only a guess, but its checks read the counts
    // at it and after it: it must be a position below the root.
    for (uint32_t i = 0; i < kRunEnds; ++i)
        if (runEnd[i] >= root)
            return false;
    if (lookupBits <= 0)
        return true;
    // The lookup and the places against the tree itself.
    const uint32_t k = uint32_t(lookupBits);
    for (uint32_t i = 0; i < (1u << k); ++i) {
        int32_t p = root;
        uint32_t d = 0;
        while (d < k && (d == 0 || !IsLeaf(p)))
            p = child[p] + int32_t((i >> d++) & 1);
        if (lookup[i] != Entry(p, d))
            return false;
        const uint16_t *row = Row(int32_t(lookup[i] & 0xFFFF) >> 4);
        for (uint32_t j = 0; j < k; ++j) {
            if (row[j] != (j < d ? p : Pad()))
                return false;
            if (j < d)
                p = parent[p];
        }
    }
    for (int32_t i = 0; i <= root; ++i) {
        uint32_t d = 0, code = 0;
        for (int32_t t = i; t != root && d <= k; t = parent[t], ++d)
            code = code << 1 | uint32_t(t & 1);
        if (place[i] != (d <= k ? d << 16 | code : kDeep))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Compression
// ---------------------------------------------------------------------------

struct LZSSCompress::State {
    IOSlaveOut *out = nullptr;
    bool failed = false;
    // Flag group.
    uint32_t flags = 0;
    uint32_t mask = 1;
    uint32_t dataCount = 0;
    uint8_t data[kGroupData];
    // Bit writer.
    uint64_t bitBuffer = 0;
    uint32_t bitCount = 0;

    void WriteGroup() {
        uint8_t word[4] = {uint8_t(flags), uint8_t(flags >> 8), uint8_t(flags >> 16), uint8_t(flags >> 24)};
        if (out->Write(word, 4) != 4 || out->Write(data, dataCount) != dataCount)
            failed = true;
        flags = 0;
        mask = 1;
        dataCount = 0;
    }
    void Place(bool one) {
        if (one)
            flags |= mask;
    }
    void Advance() {
        mask <<= 1;
        if (mask == 0)
            WriteGroup();
    }
    void Flag(bool one) {
        Place(one);
        Advance();
    }
    void Data(uint8_t b) { data[dataCount++] = b; }

    void PutBits(uint32_t value, uint32_t n) {
        bitBuffer |= uint64_t(value) << bitCount;
        bitCount += n;
        while (bitCount >= 16) {
            uint8_t unit[2] = {uint8_t(bitBuffer), uint8_t(bitBuffer >> 8)};
            if (out->Write(unit, 2) != 2)
                failed = true;
            bitBuffer >>= 16;
            bitCount -= 16;
        }
    }
    void PutSymbol(const Tree &tree, int32_t symbol) {
        uint8_t bits[1200];
        const int32_t n = tree.Code(symbol, bits);
        int32_t i = 0;
        while (i < n) {
            uint32_t value = 0;
            uint32_t m = 0;
            for (; m < 16 && i < n; ++m, ++i)
                value |= uint32_t(bits[i]) << m;
            PutBits(value, m);
        }
    }
};

bool LZSSCompress::WriteStored(IOSlaveOut *output, IOSlave *input, uint64_t outStart, uint32_t size) {
    if (!output->SeekTo(outStart) || !output->WriteByte(0))
        return false;
    IOSlaveReadCursor in(input);
    uint32_t left = size;
    while (left > 0) {
        const uint32_t n = std::min<uint32_t>(left, 65536);
        const void *block = in.Access(0, n);
        if (!block || output->Write(block, n) != n)
            return false;
        in += n;
        left -= n;
    }
    return true;
}

bool LZSSCompress::DoCompress(IOSlaveOut *output, IOSlave *input, uint32_t size, uint32_t level) {
    if (!output || !input)
        return false;
    const uint64_t outStart = output->Position();
    if (level > 9)
        level = 9;
    if (level == 0 || size <= 6)
        return WriteStored(output, input, outStart, size);
    uint32_t w = kLevelWindow[level];
    if (size < 256) {
        w = 0;
        if (level >= 7)
            level = 6;
    }
    if (w != 0 && size <= (1u << kWindowBits[w - 1]))
        --w;
    if (!output->WriteByte(uint8_t(16 * w + level)))
        return false;
    IOSlaveReadCursor in(input);
    const bool ok = CompressStream(output, in, size, level, w);
    Reset();
    if (!ok)
        return WriteStored(output, input, outStart, size);
    return true;
}

bool LZSSCompress::CompressStream(IOSlaveOut *output, IOSlaveReadCursor &in, uint32_t size, uint32_t level,
                                  uint32_t w) {
    State *st = new (std::nothrow) State;
    if (!st)
        return false;
    struct Holder {
        State *s;
        ~Holder() { delete s; }
    } holder{st};
    st->out = output;

    const bool huffman = level >= 7;
    const uint32_t bits = kWindowBits[w];
    const int64_t W = int64_t(1) << bits;
    const uint32_t escape = kEscape[w];
    const uint32_t lowBits = kLowBits[w];
    const uint32_t span = uint32_t(std::min<int64_t>(size, 2 * W + 258));
    int64_t r = size;
    int64_t p = 0;
    int64_t litStart = 0;
    const uint32_t s = span < 2000 ? 3 : span < 24000 ? 4 : 5;
    const uint32_t hashMask = (1u << (3 * s)) - 1;
    head_ = new (std::nothrow) uint16_t[hashMask + 1];
    chain_ = new (std::nothrow) uint16_t[span];
    if (!head_ || !chain_)
        return false;
    std::fill(head_, head_ + hashMask + 1, uint16_t(0xFFFF));
    std::fill(chain_, chain_ + span, uint16_t(0xFFFF));
    const int64_t runMin = w == 0 ? 259 : 6;
    const int64_t good = kGoodLength[level];
    if (huffman && (!literals_.Init(kLiteralSymbols) || !positions_.Init(kPositionSymbols)))
        return false;

    // The bytes from the window start on (one more than span plus the two
    // bytes that the hash of the last matched position looks at).
    // A source in memory is read in place; any other goes through the
    // cursor, which copies each window it is asked for.
    uint64_t windowStart = 0;
    const uint8_t *b = nullptr;
    const uint8_t *inPlace = in.Source() ? in.Source()->InPlace(uint32_t(in.AbsolutePosition()), size) : nullptr;
    auto access = [&]() -> bool {
        if (inPlace) {
            b = inPlace + windowStart;
            return true;
        }
        const uint64_t n = std::min<uint64_t>(uint64_t(span) + 2, size - windowStart);
        b = static_cast<const uint8_t *>(in.Access(0, uint32_t(n)));
        return b != nullptr || n == 0;
    };
    if (!access())
        return false;

    auto emitLiterals = [&](int64_t start, int64_t n) {
        if (n <= 0)
            return;
        if (huffman) {
            for (int64_t i = 0; i < n; ++i) {
                const uint8_t c = b[start + i];
                st->PutSymbol(literals_, c);
                literals_.Update(c);
            }
        } else if (n >= runMin) {
            st->Flag(false);
            st->Place(true);
            st->Data(uint8_t(n - 3));
            std::memcpy(st->data + st->dataCount, b + start, size_t(n));
            st->dataCount += uint32_t(n);
            st->Advance();
        } else if (w == 0) {
            for (int64_t i = 0; i < n; ++i) {
                st->Place(false);
                st->Data(b[start + i]);
                st->Advance();
            }
        } else {
            for (int64_t i = 0; i < n; ++i) {
                st->Flag(false);
                st->Place(false);
                st->Data(b[start + i]);
                st->Advance();
            }
        }
    };
    auto emitMatch = [&](uint32_t len, uint32_t d) {
        const uint32_t g = len - 3;
        if (huffman) {
            const uint32_t code = kLengthCodes.code[g];
            st->PutSymbol(literals_, int32_t(256 + code));
            literals_.Update(int32_t(256 + code));
            st->PutBits(g - kLengthBase[code], kLengthExtra[code]);
            const int32_t h = int32_t(d >> lowBits);
            st->PutSymbol(positions_, h);
            positions_.Update(h);
            st->PutBits(d & ((1u << lowBits) - 1), lowBits);
        } else if (w == 0) {
            const uint32_t g3 = std::min(g, 7u);
            st->Flag(true);
            st->Flag(g3 & 1);
            st->Flag(g3 & 2);
            st->Place(g3 & 4);
            if (g3 == 7)
                st->Data(uint8_t(g));
            st->Data(uint8_t(d));
            st->Advance();
        } else {
            const uint32_t word = d + (std::min(g, escape) << bits);
            st->Place(true);
            st->Data(uint8_t(word));
            st->Data(uint8_t(word >> 8));
            if (g >= escape)
                st->Data(uint8_t(g));
            st->Advance();
        }
    };

    uint32_t hash = 0;
    if (r >= 3)
        hash = ((uint32_t(b[0]) << s) ^ b[1]) & hashMask;
    while (r > 0 && !st->failed) {
        if (p - litStart >= int64_t(kMaxMatch)) {
            emitLiterals(litStart, p - litStart);
            litStart = p;
        }
        if (r >= 3) {
            if (p >= 2 * W) {
                const int64_t d = p - W;
                windowStart += uint64_t(d);
                in += uint32_t(d);
                if (!access())
                    return false;
                p -= d;
                litStart -= d;
                auto move = [d](uint16_t value) -> uint16_t {
                    return int16_t(value) < d ? uint16_t(0xFFFF) : uint16_t(value - d);
                };
                for (uint32_t i = 0; i <= hashMask; ++i)
                    head_[i] = move(head_[i]);
                for (int64_t i = 0; i < int64_t(span) - d; ++i)
                    chain_[i] = move(chain_[i + d]);
                for (int64_t i = std::max<int64_t>(0, int64_t(span) - d); i < int64_t(span); ++i)
                    chain_[i] = 0xFFFF;
            }
            hash = ((hash << s) ^ b[p + 2]) & hashMask;
            const uint16_t j = head_[hash];
            chain_[p] = j;
            head_[hash] = uint16_t(p);
            if (j != 0xFFFF && int64_t(j) > p - W) {
                // Search the chain.
                const int64_t limit = p - W < 0 ? -1 : p - W;
                const int64_t maxLen = std::min<int64_t>(int64_t(span) - p, r);
                const int64_t stop = std::min(good, maxLen);
                int64_t best = 2;
                int64_t matchPos = 0;
                const uint8_t *here = b + p;
                int64_t cand = j;
                for (;;) {
                    const uint8_t *there = b + cand;
                    if (there[0] == here[0] && there[best] == here[best] && there[1] == here[1]) {
                        int64_t len = 3;
                        while (len < maxLen && there[len] == here[len])
                            ++len;
                        if (len > best) {
                            matchPos = cand;
                            best = len;
                            if (best >= stop)
                                break;
                        }
                    }
                    const int16_t next = int16_t(chain_[cand]);
                    if (next <= limit)
                        break;
                    cand = next;
                }
                if (best >= 3) {
                    const uint32_t dist = uint32_t(p - matchPos);
                    emitLiterals(litStart, p - litStart);
                    int64_t n = best;
                    while (n > int64_t(kMaxMatch)) {
                        emitMatch(kMaxMatch, dist);
                        n -= kMaxMatch;
                    }
                    if (n < 3)
                        best -= n;
                    else
                        emitMatch(uint32_t(n), dist);
                    for (int64_t i = 1; i < best; ++i) {
                        ++p;
                        --r;
                        if (r >= 3) {
                            hash = ((hash << s) ^ b[p + 2]) & hashMask;
                            chain_[p] = head_[hash];
                            head_[hash] = uint16_t(p);
                        }
                    }
                    litStart = p + 1;
                }
            }
        }
        ++p;
        --r;
    }
    if (st->failed)
        return false;
    emitLiterals(litStart, p - litStart);
    if (huffman) {
        st->PutSymbol(literals_, kEndSymbol);
        if (st->bitCount > 0)
            st->PutBits(0, 16 - st->bitCount);
    } else if (st->mask != 1) {
        st->WriteGroup();
    }
    return !st->failed;
}

// ---------------------------------------------------------------------------
// Decompression
// ---------------------------------------------------------------------------

namespace {

// The input of a decoding: bytes handed out from cursor blocks, counting
// what is left.
class InReader {
public:
    InReader(IOSlave *input, uint32_t size) : cursor_(input), left_(size) {
        // A source in memory is read in place, without the cursor's copy.
        if (const uint8_t *p = input ? input->InPlace(0, size) : nullptr) {
            next_ = p;
            avail_ = size;
        }
    }

    uint32_t Left() const { return left_; }
    bool Byte(uint8_t &value) {
        if (left_ == 0 || (avail_ == 0 && !Refill()))
            return false;
        value = *next_++;
        --avail_;
        --left_;
        return true;
    }
    bool UInt32(uint32_t &value) {
        uint8_t v[4];
        for (auto &x : v)
            if (!Byte(x))
                return false;
        value = uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24;
        return true;
    }
    // Up to n bytes in one piece (fewer at a block end); null at the end.
    const uint8_t *Block(uint32_t n, uint32_t &got) {
        if (left_ == 0 || (avail_ == 0 && !Refill()))
            return nullptr;
        got = std::min(n, avail_);
        const uint8_t *p = next_;
        next_ += got;
        avail_ -= got;
        left_ -= got;
        return p;
    }
    // The Huffman levels read through a 64-bit bit buffer, least significant
    // bit first (never mixed with the byte reads above): bit i of the buffer is the
    // i-th next bit of the stream, and Fill tops it up to more than 56 bits
    // whenever the input still holds them, mostly with one 8-byte load.
    void Fill() {
        if (bufferBits_ > 56)
            return;
        Bits b = Save();
        if (LoadWord(b)) {
            Restore(b);
            return;
        }
        while (bufferBits_ <= 56) {
            if (left_ == 0 || (avail_ == 0 && !Refill()))
                return;
            buffer_ |= uint64_t(*next_++) << bufferBits_;
            --avail_;
            --left_;
            bufferBits_ += 8;
        }
    }
    // The bit reader's state, for a loop that keeps it in registers (a
    // byte written to the output could otherwise be this object's).
    // Only the read position moves in it; the counts of what is left
    // follow from it when it is given back.
    struct Bits {
        const uint8_t *next;
        const uint8_t *stop; // the end of the bytes at hand
        uint64_t buffer;
        uint32_t bufferBits;
    };
    Bits Save() const { return {next_, avail_ ? next_ + avail_ : next_, buffer_, bufferBits_}; }
    // Tops b up to more than 56 bits with one 8-byte load when 8 bytes are
    // at hand; false when they are not.
    static bool LoadWord(Bits &b) {
        if (b.stop - b.next < 8)
            return false;
        uint64_t v;
        std::memcpy(&v, b.next, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        v = __builtin_bswap64(v);
#endif
        // The bits above the whole bytes taken are the next byte's own:
        // the next load puts the same bits there again.
        b.buffer |= v << b.bufferBits;
        const uint32_t take = (63 - b.bufferBits) >> 3;
        b.next += take;
        b.bufferBits += take * 8;
        return true;
    }
    void Restore(const Bits &b) {
        const uint32_t taken = uint32_t(b.next - next_);
        avail_ -= taken;
        left_ -= taken;
        next_ = b.next;
        buffer_ = b.buffer;
        bufferBits_ = b.bufferBits;
    }
    uint64_t Buffer() const { return buffer_; }
    uint32_t BufferBits() const { return bufferBits_; }
    void Consume(uint32_t n) {
        buffer_ >>= n;
        bufferBits_ -= n;
    }
private:
    bool Refill() {
        cursor_ += consumed_;
        const uint32_t n = std::min<uint32_t>(left_, 65536);
        next_ = static_cast<const uint8_t *>(cursor_.Access(0, n));
        if (!next_) {
            left_ = 0;
            consumed_ = avail_ = 0;
            return false;
        }
        consumed_ = avail_ = n;
        return true;
    }

    IOSlaveReadCursor cursor_;
    uint32_t left_;
    const uint8_t *next_ = nullptr;
    uint32_t avail_ = 0;
    uint32_t consumed_ = 0;
    uint64_t buffer_ = 0;
    uint32_t bufferBits_ = 0;
};

// Copies len bytes from distance back to dst, the repeating way when the
// distance is shorter than the copy. Whole pieces no longer than the
// distance, so each reads only bytes already there; the last may run up to
// 15 bytes past the copy, into room nothing reads before it is written
// again (OutCursor::kSlack).
inline void CopyBack(uint8_t *dst, uint32_t distance, uint32_t len) {
    const uint8_t *src = dst - distance;
    if (distance >= 16) {
        for (uint32_t i = 0; i < len; i += 16)
            std::memcpy(dst + i, src + i, 16);
    } else if (distance >= 8) {
        for (uint32_t i = 0; i < len; i += 8)
            std::memcpy(dst + i, src + i, 8);
    } else if (distance == 1) {
        std::memset(dst, *src, len);
    } else {
        for (uint32_t i = 0; i < len; ++i)
            dst[i] = src[i];
    }
}

// The output of a decoding: keeps the last kHistory bytes for copies and
// refuses anything beyond the limit.
class OutCursor {
public:
    static constexpr uint32_t kCapacity = 4 * LZSSCompress::kHistory;
    // Room past the capacity that a copy's last piece may write over.
    static constexpr uint32_t kSlack = 16;

    // The buffer is kept per thread from one decoding to the next: a package
    // decodes thousands of small files in a row, and a fresh 64 KB block for
    // each made the heap shrink and grow again around every file.
    OutCursor(IOSlaveOut *out, uint64_t limit) : out_(out), limit_(limit) {
        buffer_ = std::exchange(Spare().block, nullptr);
        if (!buffer_)
            buffer_ = new (std::nothrow) uint8_t[kCapacity + kSlack];
    }
    ~OutCursor() {
        SpareBlock &spare = Spare();
        if (!spare.block)
            spare.block = buffer_;
        else
            delete[] buffer_;
    }
    bool Ok() const { return buffer_ != nullptr; }

    bool Put(uint8_t value) {
        if (total_ >= limit_ || !Room(1))
            return false;
        buffer_[fill_++] = value;
        ++total_;
        return true;
    }
    bool Put(const uint8_t *data, uint32_t n) {
        if (n > limit_ - total_ || !Room(n))
            return false;
        std::memcpy(buffer_ + fill_, data, n);
        fill_ += n;
        total_ += n;
        return true;
    }
    // Copies len bytes from distance back; returns the count copied.
    uint32_t Copy(uint32_t distance, uint32_t len) {
        if (distance == 0 || distance > total_ || distance > LZSSCompress::kHistory || len > limit_ - total_ ||
            !Room(len))
            return 0;
        CopyBack(buffer_ + fill_, distance, len);
        fill_ += len;
        total_ += len;
        return len;
    }
    // The state a loop keeps in registers and gives back before any call
    // above: n bytes go to Base()[fill] as long as fill + n stays within
    // FastEnd(fill, total), the end of both the buffer and the limit.
    uint8_t *Base() const { return buffer_; }
    uint32_t Filled() const { return fill_; }
    uint64_t Total() const { return total_; }
    void Set(uint32_t fill, uint64_t total) {
        fill_ = fill;
        total_ = total;
    }
    uint32_t FastEnd(uint32_t fill, uint64_t total) const {
        return fill + uint32_t(std::min<uint64_t>(kCapacity - fill, limit_ - total));
    }
    bool Finish() {
        if (fill_ > 0 && out_->Write(buffer_, fill_) != fill_)
            return false;
        fill_ = 0;
        return true;
    }

private:
    // Makes room for n bytes (n <= kCapacity - kHistory), writing out all
    // but the last kHistory bytes.
    bool Room(uint32_t n) {
        if (fill_ + n <= kCapacity)
            return true;
        if (n > kCapacity - kHistory)
            return false;
        const uint32_t keep = std::min(fill_, kHistory);
        const uint32_t flush = fill_ - keep;
        if (out_->Write(buffer_, flush) != flush)
            return false;
        std::memmove(buffer_, buffer_ + flush, keep);
        fill_ = keep;
        return true;
    }
    static constexpr uint32_t kHistory = LZSSCompress::kHistory;

    struct SpareBlock {
        uint8_t *block = nullptr;
        ~SpareBlock() { delete[] block; }
    };
    static SpareBlock &Spare() {
        thread_local SpareBlock spare;
        return spare;
    }

    IOSlaveOut *out_;
    uint64_t limit_;
    uint8_t *buffer_ = nullptr;
    uint32_t fill_ = 0;
    uint64_t total_ = 0;
};

bool DecodeFlagWords(InReader &in, OutCursor &out, uint32_t w) {
    const uint32_t bits = kWindowBits[w];
    const uint32_t escape = kEscape[w];
    uint32_t flags = 0;
    uint32_t used = 32;
    auto flag = [&](uint32_t &f) -> bool {
        if (used == 32) {
            if (!in.UInt32(flags))
                return false;
            used = 0;
        }
        f = (flags >> used++) & 1;
        return true;
    };
    while (in.Left() > 0) {
        if (!in.UInt32(flags))
            return false;
        used = 0;
        if (in.Left() == 0)
            return true;
        for (;;) {
            uint32_t f;
            if (!flag(f))
                return false;
            if (w == 0) {
                if (f) {
                    uint32_t g = 0, x;
                    for (uint32_t i = 0; i < 3; ++i) {
                        if (!flag(x))
                            return false;
                        g |= x << i;
                    }
                    uint8_t byte;
                    if (g == 7) {
                        if (!in.Byte(byte))
                            return false;
                        g = byte;
                    }
                    if (!in.Byte(byte))
                        return false;
                    if (out.Copy(byte, g + 3) != g + 3)
                        return false;
                } else {
                    uint8_t byte;
                    if (!in.Byte(byte) || !out.Put(byte))
                        return false;
                }
            } else if (f) {
                uint8_t lo, hi;
                if (!in.Byte(lo) || !in.Byte(hi))
                    return false;
                const uint32_t v = uint32_t(lo) | uint32_t(hi) << 8;
                uint32_t g = (v >> bits) & escape;
                if (g == escape) {
                    uint8_t byte;
                    if (!in.Byte(byte))
                        return false;
                    g = byte;
                }
                const uint32_t d = v & ((1u << bits) - 1);
                if (out.Copy(d, g + 3) != g + 3)
                    return false;
            } else {
                uint32_t f2;
                if (!flag(f2))
                    return false;
                uint8_t byte;
                if (!in.Byte(byte))
                    return false;
                if (f2) {
                    uint32_t n = uint32_t(byte) + 3;
                    while (n > 0) {
                        uint32_t got = 0;
                        const uint8_t *block = in.Block(n, got);
                        if (!block || !out.Put(block, got))
                            return false;
                        n -= got;
                    }
                } else if (!out.Put(byte)) {
                    return false;
                }
            }
            if (in.Left() == 0)
                return true;
            if (used == 32)
                break;
        }
    }
    return true;
}

// Tops the bit buffer up to more than 56 bits while the input holds them:
// mostly one 8-byte load, else through the reader.
// The 8-byte load is made whether the buffer needs it or not (a full
// buffer takes no whole byte from it): how full the buffer is cannot be
// foreseen, whether 8 bytes are at hand nearly always can. Only the byte
// reader's fill can leave all 64 bits full.
inline void FillBits(InReader::Bits &b, InReader &in) {
    if ((b.bufferBits < 64 && InReader::LoadWord(b)) || b.bufferBits > 56)
        return;
    in.Restore(b);
    in.Fill();
    b = in.Save();
}

// n (at most 32) bits from the bit buffer.
inline bool TakeBits(InReader::Bits &b, InReader &in, uint32_t n, uint32_t &value) {
    if (b.bufferBits < n) {
        FillBits(b, in);
        if (b.bufferBits < n)
            return false;
    }
    value = uint32_t(b.buffer & ((uint64_t(1) << n) - 1));
    b.buffer >>= n;
    b.bufferBits -= n;
    return true;
}

// The rest of a code longer than the lookup (or one met at the input's end)
// bit by bit from first child f at depth. Only a walk longer than the bits
// at hand (the end of the input, or a tree deeper than 56 levels, which the
// counts' bound keeps from happening) goes back for more.
[[gnu::noinline]] bool WalkOn(InReader &in, LZSSCompress::Tree &tree, int32_t f, int32_t depth, int32_t &symbol) {
    const uint16_t *const down = tree.child;
    for (;;) {
        in.Fill();
        uint64_t bits = in.Buffer();
        const uint32_t have = in.BufferBits();
        if (have == 0)
            return false;
        uint32_t used = 0;
        while (used < have) {
            const uint16_t c = down[f + int32_t(bits & 1)];
            bits >>= 1;
            ++used;
            if (c & 0x8000) {
                in.Consume(used);
                symbol = c & 0x7FFF;
                tree.Update(symbol);
                return true;
            }
            f = c;
        }
        in.Consume(used);
        depth += int32_t(used);
        if (depth > tree.root)
            return false;
    }
}

// One symbol: one fill, then the tree's lookup takes up to its k bits at
// once; the update climbs the row of the leaf's ancestors.
// K is the tree's lookup bits.
template <int K, bool kAfterFill = false>
inline bool DecodeSymbol(InReader::Bits &b, InReader &in, LZSSCompress::Tree &tree, int32_t &symbol) {
    static_assert(K > 0 && K <= 8, "rows of 8 entries");
    // A symbol that follows a fill closely (a match's position, after its
    // length code and extra bits) nearly always finds the bits it needs
    // at hand: a fill only when fewer than 32 are left.
    // The entry tells where the walk ended and what is there: whether it
    // ended at a leaf is known without a second load.
    constexpr uint64_t mask = (uint64_t(1) << K) - 1;
    uint32_t entry;
    if (kAfterFill) {
        if (b.bufferBits < 32) [[unlikely]]
            FillBits(b, in);
        entry = tree.lookup[b.buffer & mask];
    } else if (b.bufferBits >= uint32_t(K)) [[likely]] {
        // A fill leaves the lowest bits as they are when K of them are at
        // hand: read before it, the lookup does not wait for the fill's
        // shift and merge.
        entry = tree.lookup[b.buffer & mask];
        FillBits(b, in);
    } else {
        FillBits(b, in);
        entry = tree.lookup[b.buffer & mask];
    }
    const uint32_t taken = entry & 15;
    const int32_t at = int32_t(entry & 0xFFFF) >> 4;
    const uint32_t c = entry >> 16;
    if (taken <= b.bufferBits) [[likely]] {
        b.buffer >>= taken;
        b.bufferBits -= taken;
        if (c & 0x8000) [[likely]] {
            symbol = c & 0x7FFF;
            tree.UpdateRowOf<K>(symbol, at);
            return true;
        }
        // Longer code: on bit by bit through the bits at hand (more than 56
        // but near the input's end), WalkOn only when they run out.
        int32_t f = c;
        int32_t depth = int32_t(taken);
        const uint16_t *const down = tree.child;
        while (b.bufferBits > 0) {
            const int32_t at = f + int32_t(b.buffer & 1);
            const uint16_t next = down[at];
            b.buffer >>= 1;
            --b.bufferBits;
            ++depth;
            if (next & 0x8000) {
                symbol = next & 0x7FFF;
                tree.UpdateAt(symbol, at);
                return true;
            }
            f = next;
        }
        in.Restore(b);
        const bool ok = WalkOn(in, tree, f, depth, symbol);
        b = in.Save();
        return ok;
    }
    in.Restore(b);
    const bool ok = WalkOn(in, tree, tree.child[tree.root], 0, symbol);
    b = in.Save();
    return ok;
}

// The Huffman levels' symbols until the end symbol. The bit reader and the
// output's place are kept in locals; the checked output calls (which write
// out) run only near the end of the output's room.
bool DecodeHuffman(InReader &in, OutCursor &out, LZSSCompress::Tree &literals, LZSSCompress::Tree &positions,
                   uint32_t lowBits, uint32_t windowMask) {
    InReader::Bits b = in.Save();
    uint8_t *const base = out.Base();
    // The output goes to op, up to stop (the end of both the buffer and the
    // limit); the output's total is its fill (op - base) plus written, what
    // went out before the buffer's start.
    uint8_t *op = base + out.Filled();
    uint64_t written = out.Total() - out.Filled();
    uint8_t *stop = base + out.FastEnd(out.Filled(), out.Total());
    auto give = [&] { out.Set(uint32_t(op - base), written + uint64_t(op - base)); };
    auto take = [&] {
        op = base + out.Filled();
        written = out.Total() - out.Filled();
        stop = base + out.FastEnd(out.Filled(), out.Total());
    };
    for (;;) {
        int32_t x;
        if (!DecodeSymbol<kLiteralLookupBits>(b, in, literals, x))
            return false;
        if (x < 256) {
            if (op < stop) [[likely]] {
                *op++ = uint8_t(x);
            } else {
                give();
                if (!out.Put(uint8_t(x)))
                    return false;
                take();
            }
            continue;
        }
        if (x == kEndSymbol) {
            give();
            in.Restore(b);
            return true;
        }
        if (x > kEndSymbol)
            return false; // the spare leaf is never coded
        const int32_t code = x - 256;
        uint32_t e, l;
        int32_t h;
        if (!TakeBits(b, in, kLengthExtra[code], e) || !DecodeSymbol<kPositionLookupBits, true>(b, in, positions, h) ||
            !TakeBits(b, in, lowBits, l))
            return false;
        const uint32_t len = kLengthBase[code] + e + 3;
        const uint32_t d = ((uint32_t(h) << lowBits) + l) & windowMask;
        // The buffer keeps at least the last kHistory bytes (more than any
        // window) before op once anything went out, so a distance within
        // the buffer's fill is one within the output.
        if (d != 0 && d <= uint64_t(op - base) && len <= uint64_t(stop - op)) [[likely]] {
            CopyBack(op, d, len);
            op += len;
        } else {
            give();
            if (out.Copy(d, len) != len)
                return false;
            take();
        }
    }
}

// The decoder's two trees. Every stream starts from the same flat trees
// with the same lookups and rows, so that start is made once (StartTrees)
// and copied at the start of each stream; the trees a decoding works on are
// kept per thread from one decoding to the next, as the output buffer is.
struct DecoderTrees {
    LZSSCompress::Tree literals;
    LZSSCompress::Tree positions;
    bool Init() {
        return literals.Init(kLiteralSymbols, kLiteralLookupBits) &&
               positions.Init(kPositionSymbols, kPositionLookupBits);
    }
};

// The first position whose row is read: rows are read only for positions
// within the lookup's depth, which in a flat tree are the topmost ones.
int32_t FirstRow(const LZSSCompress::Tree &tree) {
    int32_t p = tree.root;
    while (p > 0 && tree.place[p - 1] != LZSSCompress::Tree::kDeep)
        --p;
    return p;
}

struct StartTrees {
    DecoderTrees trees;
    int32_t literalRows = 0;
    int32_t positionRows = 0;
    bool ok = false;
    StartTrees() {
        ok = trees.Init();
        if (ok) {
            literalRows = FirstRow(trees.literals);
            positionRows = FirstRow(trees.positions);
        }
    }
    static const StartTrees &Get() {
        static const StartTrees start;
        return start;
    }
};

// Sets to (made by Init for the same symbols and lookup bits) to the state
// of from: every array copied, the rows only from firstRow on (no other row
// is read before it is written).
void CopyTree(LZSSCompress::Tree &to, const LZSSCompress::Tree &from, int32_t firstRow) {
    const size_t nodes = size_t(from.root) + 1;
    const size_t stride = size_t(from.rowStride);
    std::memcpy(to.count, from.count, (nodes + 2) * sizeof *to.count);
    std::memcpy(to.parent, from.parent, (nodes + 2 * size_t(from.leaves)) * sizeof *to.parent);
    std::memcpy(to.child, from.child, nodes * sizeof *to.child);
    std::memcpy(to.runEnd, from.runEnd, LZSSCompress::Tree::kRunEnds * sizeof *to.runEnd);
    std::memcpy(to.lookup, from.lookup, (size_t(1) << from.lookupBits) * sizeof *to.lookup);
    std::memcpy(to.place, from.place, nodes * sizeof *to.place);
    std::memcpy(to.ancestors + size_t(firstRow) * stride, from.ancestors + size_t(firstRow) * stride,
                (nodes - size_t(firstRow)) * stride * sizeof *to.ancestors);
    to.leaves = from.leaves;
    to.root = from.root;
}

// The decoder's trees for one stream, set to the start.
class TreesAtStart {
public:
    TreesAtStart() {
        const StartTrees &start = StartTrees::Get();
        if (!start.ok)
            return;
        trees_ = std::exchange(Spare().trees, nullptr);
        if (!trees_) {
            trees_ = new (std::nothrow) DecoderTrees;
            if (trees_ && !trees_->Init()) {
                delete trees_;
                trees_ = nullptr;
            }
            if (!trees_)
                return;
        }
        CopyTree(trees_->literals, start.trees.literals, start.literalRows);
        CopyTree(trees_->positions, start.trees.positions, start.positionRows);
    }
    ~TreesAtStart() {
        SpareTrees &spare = Spare();
        if (!spare.trees)
            spare.trees = trees_;
        else
            delete trees_;
    }
    TreesAtStart(const TreesAtStart &) = delete;
    TreesAtStart &operator=(const TreesAtStart &) = delete;
    DecoderTrees *operator->() const { return trees_; }
    bool Ok() const { return trees_ != nullptr; }

private:
    struct SpareTrees {
        DecoderTrees *trees = nullptr;
        ~SpareTrees() { delete trees; }
    };
    static SpareTrees &Spare() {
        thread_local SpareTrees spare;
        return spare;
    }
    DecoderTrees *trees_ = nullptr;
};

} // namespace

bool LZSSCompress::DoDecompress(IOSlaveOut *output, IOSlave *input, uint32_t size) {
    if (!output || !input || size == 0)
        return false;
    InReader in(input, size);
    uint8_t header;
    if (!in.Byte(header))
        return false;
    const uint32_t w = (header >> 4) & 3;
    const uint32_t level = header & 15;
    // A slave that sets its own bound (a file bounded by its size word, a
    // block of memory) is bounded by it alone; kMaxOutput stands in for a
    // bound only where the slave has none.
    const uint64_t room = output->Room();
    const uint64_t limit = room == UINT64_MAX ? kMaxOutput : room;
    if (level == 0) {
        uint64_t written = 0;
        while (in.Left() > 0) {
            uint32_t got = 0;
            const uint8_t *block = in.Block(65536, got);
            if (!block || got > limit - written || output->Write(block, got) != got)
                return false;
            written += got;
        }
        return true;
    }
    if (w == 3)
        return false; // never written: no window size
    OutCursor out(output, limit);
    if (!out.Ok())
        return false;
    if (w == 0 || level <= 6)
        return DecodeFlagWords(in, out, w) && out.Finish();

    TreesAtStart trees;
    return trees.Ok() &&
           DecodeHuffman(in, out, trees->literals, trees->positions, kLowBits[w], (1u << kWindowBits[w]) - 1) &&
           out.Finish();
}

// ---------------------------------------------------------------------------

LZSSCompress::LZSSCompress() { AddReference(); }

LZSSCompress::~LZSSCompress() { Reset(); }

void LZSSCompress::Reset() {
    delete[] head_;
    delete[] chain_;
    head_ = nullptr;
    chain_ = nullptr;
    literals_.Free();
    positions_.Free();
}

uint32_t LZSSCompress::CompressBlock(void *output, uint32_t capacity, const void *input, uint32_t size,
                                     uint32_t level) {
    Compress::IOSlaveOutMemory out(output, capacity);
    Compress::IOSlaveMemory in(input, size);
    if (!DoCompress(&out, &in, size, level))
        return 0;
    return uint32_t(out.Position());
}

int64_t LZSSCompress::DecompressBlock(void *output, uint32_t capacity, const void *input, uint32_t size) {
    Compress::IOSlaveOutMemory out(output, capacity);
    Compress::IOSlaveMemory in(input, size);
    if (!DoDecompress(&out, &in, size))
        return -1;
    return int64_t(out.Position());
}

} // namespace Vok
