#pragma once
// Vok::LZSSCompress: the tool chain's LZSS coder. A whole input block becomes
// a self-describing stream: one header byte (bits 0-3 the level, bits 4-5
// the window code), then either the input stored unchanged (level 0), an
// LZSS stream in one of two flag-word formats (levels 1-6), or an LZSS
// stream whose symbols are coded with two adaptive Huffman trees (levels
// 7-9). Every format rule, the adaptive trees' update and rebuild included,
// is fixed: streams written by any build must read back in any other, and
// the same input at the same level always gives the same stream.
//
// The coder reads its input through a Vok::Compress::IOSlaveReadCursor over
// an IOSlave, and writes through an output slave (below).
//
// Decoding treats every stream as outside input: a distance of 0 or one
// that reaches before the start of the output, a read past the end of the
// input, or output beyond the room of the output slave (for a slave with no
// bound, beyond kMaxOutput) ends with false, never with a crash, a hang or a
// write past a buffer.
#include "vokbase/CompressCursor.h"
#include "vokbase/ReferenceCount.h"

#include <cstdint>
#include <cstring>

namespace Vok {
class File;

namespace Compress {

// Where a coder writes. Positions are byte offsets from where the slave
// started.
class IOSlaveOut {
public:
    IOSlaveOut() = default;
    IOSlaveOut(const IOSlaveOut &) = delete;
    IOSlaveOut &operator=(const IOSlaveOut &) = delete;
    virtual ~IOSlaveOut();

    // True when the byte was written.
    virtual bool WriteByte(uint8_t value) = 0;
    // Writes count bytes; returns the number written.
    virtual uint32_t Write(const void *data, uint32_t count) = 0;
    virtual uint64_t Position() = 0;
    // Moves back (or forward) to a position reported earlier.
    virtual bool SeekTo(uint64_t position) = 0;
    // Bytes that can still be written from the position; UINT64_MAX when
    // the slave sets no bound.
    virtual uint64_t Room() { return UINT64_MAX; }
};

// Output into a block of memory of a fixed capacity that the caller keeps.
class IOSlaveOutMemory : public IOSlaveOut {
public:
    IOSlaveOutMemory(void *data, uint32_t capacity);
    bool WriteByte(uint8_t value) override;
    uint32_t Write(const void *data, uint32_t count) override;
    uint64_t Position() override { return position_; }
    bool SeekTo(uint64_t position) override;
    uint64_t Room() override { return capacity_ - position_; }

private:
    uint8_t *data_;
    uint32_t capacity_;
    uint32_t position_ = 0;
};

// Output into an open Vok::File (the caller keeps it open). Positions count
// from where the file stood when the slave was made.
class IOSlaveOutFile : public IOSlaveOut {
public:
    explicit IOSlaveOutFile(Vok::File *file);
    bool WriteByte(uint8_t value) override;
    uint32_t Write(const void *data, uint32_t count) override;
    uint64_t Position() override { return written_; }
    bool SeekTo(uint64_t position) override;

private:
    Vok::File *file_;
    int32_t start_ = 0;
    uint64_t written_ = 0;
};

} // namespace Compress

class LZSSCompress : public ReferenceCount {
public:
    // Largest output of a decoding into a slave that sets no bound.
    static constexpr uint64_t kMaxOutput = 0x40000000;
    // Bytes of earlier output that a decoding copy can reach.
    static constexpr uint32_t kHistory = 32768;

    // The reference count starts at 1: the creator owns the first reference
    // and lets the coder go with ReleaseReference.
    LZSSCompress();
    ~LZSSCompress() override;

    // Compresses the first size bytes of input at level (0-9; anything
    // above 9, taken as unsigned, is 9) into output. Falls back to the stored
    // form whenever a write of the compressed form fails. True when a stream
    // was written.
    virtual bool DoCompress(Compress::IOSlaveOut *output, Compress::IOSlave *input, uint32_t size,
                            uint32_t level);
    // Decodes the size bytes of a stream from input into output. True on
    // success.
    virtual bool DoDecompress(Compress::IOSlaveOut *output, Compress::IOSlave *input, uint32_t size);
    // Frees the match finder's tables and both trees.
    virtual void Reset();

    // Memory wrappers. CompressBlock returns the number of bytes written
    // (0 when even the stored form did not fit). DecompressBlock returns the
    // number of bytes produced, or -1 when the stream is broken or would
    // produce more than capacity bytes.
    uint32_t CompressBlock(void *output, uint32_t capacity, const void *input, uint32_t size, uint32_t level);
    int64_t DecompressBlock(void *output, uint32_t capacity, const void *input, uint32_t size);

    // One adaptive Huffman tree (exposed for its tests).
    struct Tree {
        static constexpr int32_t kUnassigned = -2;
        static constexpr int32_t kNone = -1;
        int32_t symbols = 0; // n
        int32_t leaves = 0;  // L
        int32_t root = 0;    // 2L - 2
        // One array per field, indexed by node position: the update's climb
        // compares count[t] with count[t + 1] level after level and touches
        // the links only where a node moves.
        // parent and leafOf share one block: the parents of the nodes
        // (parent[0] to parent[root]), then each symbol's leaf every second
        // entry (leafOf[s] is parent[root + 1 + 2 * s]). A node that moves
        // tells what is below it where it is now by writing two entries from
        // one index: a leaf's symbol entry and the spare one after it, or an
        // inner node's two children.
        uint32_t *count = nullptr;
        int16_t *parent = nullptr;
        uint16_t *child = nullptr; // leaf: symbol | 0x8000; internal: first child
        struct Leaves {
            int16_t *first = nullptr;
            int16_t &operator[](int32_t symbol) const { return first[2 * symbol]; }
        };
        Leaves leafOf;
        // A guess, per count c below kRunEnds, at the last node with count
        // c, left by the update's last move out of that run: used only when
        // the counts around it show it is still right.
        static constexpr uint32_t kRunEnds = 1024;
        uint16_t *runEnd = nullptr;

        // The decoder's lookup (Init with lookup bits k > 0): entry i of
        // lookup is where the walk from the root ends after taking the bits
        // of i, least significant first: at a leaf within k bits, or at the
        // node k levels down, as position << 4 | bits taken, with that
        // node's child word above (Entry): the decoder knows whether the
        // walk ended at a leaf, and which, from the entry alone. It depends
        // on the tree's shape only, so it changes only where the update
        // swaps two nodes down to depth k, and a rebuild makes it again. place[p]
        // holds depth << 16 | code for a position down to depth k, kDeep
        // for any other. Row p of ancestors (Row(p), rowStride entries of
        // which the first lookupBits count) holds, for a position p at depth
        // d up to k, the way up from p: p itself, its parent and so on up to
        // the node below the root (d entries), then k - d times Pad(), a
        // spare node past the root whose count never has to move
        // (count[Pad() + 1] is the largest count). The update climbs every row over the same
        // k entries, without loading one parent after the other and without
        // a loop whose end depends on the depth. A row is 8 or 16 entries
        // wide, so a child's row is its own position and its parent's row
        // taken in one piece.
        static constexpr uint32_t kDeep = 0xFFFFFFFFu;
        static constexpr int32_t kMaxLookupBits = 12;
        // The width of the decoder's lookups (both trees).
        static constexpr int32_t kDecoderLookupBits = 6;
        int32_t lookupBits = 0;
        int32_t rowStride = 0;
        uint32_t *lookup = nullptr;
        uint32_t *place = nullptr;
        uint16_t *ancestors = nullptr;
        const uint16_t *Row(int32_t p) const { return ancestors + size_t(p) * size_t(rowStride); }
        // The lookup's entry for a walk that ends at position p after bits
        // taken: p's child word << 16 | p << 4 | taken.
        uint32_t Entry(int32_t p, uint32_t taken) const {
            return uint32_t(child[p]) << 16 | uint32_t(uint16_t(p << 4 | int32_t(taken)));
        }
        int32_t Pad() const { return root + 1; }

        Tree() = default;
        Tree(const Tree &) = delete;
        Tree &operator=(const Tree &) = delete;
        ~Tree() { Free(); }
        // Allocates (when needed) and sets the initial state for n symbols,
        // with a lookup of lookupBits (0: none; at most kMaxLookupBits).
        bool Init(int32_t n, int32_t lookupBits = 0);
        void Free();
        bool IsLeaf(int32_t node) const { return (child[node] & 0x8000) != 0; }
        void Update(int32_t symbol);
        // The same for a symbol just decoded whose leaf is within the lookup:
        // row is the leaf's (Row(leaf)).
        void Update(int32_t symbol, const uint16_t *row) {
            if (count[root] >= 0x8000) {
                Update(symbol);
                return;
            }
            const int32_t t = ClimbRow(row, lookupBits);
            if (t >= 0)
                UpdateFrom(t);
        }
        // Update(symbol, Row(leaf)) for a tree whose lookup is known to have
        // N bits. The leaf (the row's first entry) is given: the climb's
        // first test, whether the leaf itself moves (most often the one
        // that does), waits for no load of the row.
        template <int N>
        void UpdateRowOf(int32_t symbol, int32_t leaf) {
            if (count[root] >= 0x8000) {
                Update(symbol);
                return;
            }
            const uint16_t *const row = ancestors + size_t(leaf) * size_t(N <= 8 ? 8 : 16);
            const int i = ClimbLevelsOf<N, true>(row, leaf);
            if (i < N)
                UpdateFrom(i == 0 ? leaf : int32_t(row[i]));
        }
        // The same for a symbol just decoded whose leaf is at position leaf.
        void UpdateAt(int32_t symbol, int32_t leaf) {
            if (count[root] >= 0x8000)
                Update(symbol);
            else
                UpdateFrom(leaf);
        }
        // Counts the first n nodes of a row (row[0] first) and then the
        // root, as the update does for as long as no node has to move.
        // Returns the first node that has to move, with everything below it
        // counted, or -1 when the root was counted.
        int32_t ClimbRow(const uint16_t *row, int32_t n) {
            // The decoder's trees climb 6 or 5 entries: written out.
            if (n == 6)
                return ClimbRowOf<6>(row);
            if (n == 5)
                return ClimbRowOf<5>(row);
            uint32_t *const c = count;
            const int32_t top = root;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t t = row[i];
                if (c[t + 1] <= c[t]) [[unlikely]]
                    return t;
                ++c[t];
            }
            ++c[top];
            return -1;
        }
        void Rebuild();
        // The code of symbol: bit i of the result is the i-th bit sent
        // (the root's child first); returns the number of bits.
        int32_t Code(int32_t symbol, uint8_t *bits) const;
        // Checks the ordering and sum rules, and the lookup against one made
        // afresh (for tests).
        bool Valid() const;

    private:
        template <int N>
        int32_t ClimbRowOf(const uint16_t *row) {
            // The level where the climb stopped is a constant at each exit,
            // the node there is read again only then: a level costs no copy
            // of its node kept for the exit.
            const int i = ClimbLevelsOf<N>(row);
            return i < N ? int32_t(row[i]) : -1;
        }
        // The number of row entries counted (N: the root counted as well).
        // With kFirst, first is row[0], taken without a load.
        template <int N, bool kFirst = false>
        int ClimbLevelsOf(const uint16_t *row, int32_t first = 0) {
            uint32_t *const c = count;
            const int32_t top = root;
            for (int i = 0; i < N; ++i) {
                const int32_t t = kFirst && i == 0 ? first : int32_t(row[i]);
                if (c[t + 1] <= c[t]) [[unlikely]]
                    return i;
                ++c[t];
            }
            ++c[top];
            return N;
        }
        // The padding node's count and the one above it. The padding's own
        // count grows by at most lookupBits per symbol and is set back at
        // every rebuild (at most 32768 symbols apart), so it never reaches
        // the one above it.
        void ResetPad() {
            count[root + 1] = 0;
            count[root + 2] = 0xFFFFFFFFu;
        }
        // The update's walk from node t to the root.
        void UpdateFrom(int32_t t);
        template <int K>
        void UpdateFromOf(int32_t t);
        // A row's entries as W words of 64 bits (W = rowStride / 4). Placing
        // a subtree hands each node's row down to its children as a value:
        // a child's row is its parent's moved up by one entry with the child
        // in front, made in registers and stored in whole words, never
        // loaded back from the stores just made for the parent.
        template <int W>
        struct RowWords {
            uint64_t w[W];
        };
        template <int W>
        RowWords<W> LoadRow(int32_t p) const {
            RowWords<W> r;
            std::memcpy(r.w, Row(p), sizeof r.w);
            return r;
        }
        // Row of q, below the node whose row is above: q, then above without
        // its last entry (past what counts). Stored, and returned.
        template <int W>
        RowWords<W> TakeRow(int32_t q, const RowWords<W> &above) {
            RowWords<W> r;
            for (int i = W - 1; i > 0; --i)
                r.w[i] = above.w[i] << 16 | above.w[i - 1] >> 48;
            r.w[0] = above.w[0] << 16 | uint16_t(q);
            std::memcpy(ancestors + size_t(q) * size_t(rowStride), r.w, sizeof r.w);
            return r;
        }
        // Lookup upkeep below p at depth d (below lookupBits) with code, whose
        // place and row (row) are right already: p's entries if it is a
        // leaf, else its children's places, rows and entries, and on down.
        template <int W>
        void PlaceBelow(int32_t p, uint32_t d, uint32_t code, const RowWords<W> &row);
        // The same for the decoder's lookup width with p at depth D, known
        // where it is called: the levels below written out.
        template <int D>
        void PlaceBelowOf(int32_t p, uint32_t code, const RowWords<2> &row);
        // The lookup's entries of leaf p at depth d with code: every code of
        // width k that begins with it.
        void FillLeaf(int32_t p, uint32_t d, uint32_t code, uint32_t k) {
            const uint32_t entry = Entry(p, d);
            for (uint32_t i = code; i < (1u << k); i += 1u << d)
                lookup[i] = entry;
        }
        // Position q at depth k (the lookup's width) with code at: its
        // place and entry, and the nodes below it deep.
        void EndWalkAt(int32_t q, uint32_t at, uint32_t k) {
            place[q] = k << 16 | at;
            lookup[at] = Entry(q, k);
            const uint16_t below = child[q];
            if (!(below & 0x8000) && (place[below] != kDeep || place[below + 1] != kDeep))
                MarkChildrenDeep(below);
        }
        void MarkDeep(int32_t p);
        // Both children c and c + 1.
        void MarkChildrenDeep(int32_t c);
        // After the subtree at position p changed (p's child word included).
        void Replaced(int32_t p);
        // After positions t and d, at the same depth above the lookup's end,
        // exchanged what is below them.
        void Exchanged(int32_t t, int32_t d);
        // The same with t and d at depth D (0: read from the places).
        template <int D>
        void ExchangedOf(int32_t t, int32_t d);
        // Children c and c + 1 at depth dc, whose code changed by delta
        // (their depth did not), below the node whose row is above.
        template <int W>
        void MovedChildren(int32_t c, uint32_t dc, uint32_t delta, const RowWords<W> &above);
        // The same with the children L levels above the lookup's end, known
        // where it is called: the levels written out, without a call per
        // pair of nodes.
        template <int W, int L>
        void MovedChildrenOf(int32_t c, uint32_t delta, const RowWords<W> &above);
        void MakeLookup();
    };

private:
    struct State;
    bool CompressStream(Compress::IOSlaveOut *output, Compress::IOSlaveReadCursor &in, uint32_t size,
                        uint32_t level, uint32_t window);
    bool WriteStored(Compress::IOSlaveOut *output, Compress::IOSlave *input, uint64_t outStart,
                     uint32_t size);

    uint16_t *head_ = nullptr;
    uint16_t *chain_ = nullptr;
    Tree literals_;
    Tree positions_;
};

} // namespace Vok
