// The LZSS coder: worked streams checked byte for byte, hand-derived
// vectors, round trips at every level and hostile streams.
#include "common/hex_bytes.h"
#include "kelvaro/LZSSCompress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Capacity input size + 1 as the callers give, unless told otherwise.
Bytes Compress(const Bytes &in, uint32_t level, size_t extraRoom = 0) {
    Bytes out(in.size() + 1 + extraRoom);
    auto *coder = new Vok::LZSSCompress;
    const uint32_t n = coder->CompressBlock(out.data(), uint32_t(out.size()), in.data(), uint32_t(in.size()), level);
    coder->ReleaseReference();
    EXPECT_GT(n, 0u);
    out.resize(n);
    return out;
}

// Decodes into a buffer of capacity bytes; false when the coder refuses.
bool Decompress(const Bytes &stream, uint32_t capacity, Bytes &out) {
    out.assign(capacity, 0xEE);
    Vok::LZSSCompress coder;
    const int64_t n = coder.DecompressBlock(out.data(), capacity, stream.data(), uint32_t(stream.size()));
    if (n < 0)
        return false;
    out.resize(size_t(n));
    return true;
}

Bytes FromString(const std::string &s) { return Bytes(s.begin(), s.end()); }

using testutil::HexBytes;

Bytes Repeat(const std::string &unit, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i)
        s += unit;
    return FromString(s);
}

Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &b : out)
        b = uint8_t(rng());
    return out;
}

// Words drawn from a small vocabulary: compressible like source text.
Bytes Text(size_t n, uint32_t seed) {
    static const char *words[] = {"train", "signal", "track ", "kuid", "asset", "config", "the ", "and ",
                                  "\n", "{", "}", "  ", "speed", "if (x > 0) ", "return;", "junction"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n)
        s += words[rng() % 16];
    s.resize(n);
    return FromString(s);
}

// ---------------------------------------------------------------------------
// Worked streams
// ---------------------------------------------------------------------------

TEST(LZSSWorked, LettersAbcFiveTimesAtLevel9) {
    // Under 256 bytes: window code 0, level lowered to 6. Flags: three
    // literals (bits 0-2 clear), the match flag (bit 3) and its three length
    // flags (g = 7: bits 4-6) = 0x78; data: a b c, length byte 12 - 3 = 9,
    // distance 3.
    const Bytes in = Repeat("abc", 5);
    EXPECT_EQ(Compress(in, 9), HexBytes("06 78 00 00 00 61 62 63 09 03"));
    Bytes out;
    ASSERT_TRUE(Decompress(HexBytes("06 78 00 00 00 61 62 63 09 03"), 15, out));
    EXPECT_EQ(out, in);
}

TEST(LZSSWorked, LettersAToHFortyTimesAtLevel2) {
    // Window code 1 (320 > 256). Flags 0,1 (run), 1 (match), 1 (match) =
    // 0x0E; run count 8 - 3 = 5 and the letters; then length 312 split into
    // 258 and 54 at distance 8: word 8 + (15 << 12) = 0xF008 with the length
    // bytes 255 and 51.
    const Bytes in = Repeat("abcdefgh", 40);
    const Bytes expect = HexBytes("12 0E 00 00 00 05 61 62 63 64 65 66 67 68 08 F0 FF 08 F0 33");
    EXPECT_EQ(Compress(in, 2), expect);
    Bytes out;
    ASSERT_TRUE(Decompress(expect, 320, out));
    EXPECT_EQ(out, in);
}

TEST(LZSSWorked, HuffmanStreamDerivedByHand) {
    // 257 bytes 'a' at level 9: 257 <= 4096 lowers window code 2 to 1, so the
    // header is 0x19 (6 position low bits). Tokens: literal 'a', then a match
    // of length 256 at distance 1 (the search runs to maxLen = 256), then
    // the end symbol.
    //
    // Literal tree (n = 273, L = 274, root 546): leaves 0-273, node 274 + k
    // has children 2k, 2k + 1, so the parent of x is 274 + x / 2. Counts:
    // 274-410 are 2; 411-478 are 4; 479 = 410 + 411 = 6; 480-512 are 8,
    // 513 = 478 + 479 = 10; 514-529 are 16, 530 = 512 + 513 = 18; 531-538
    // are 32, 539 = 530 + 531 = 50; 540-542 are 64, 543 = 538 + 539 = 82;
    // 544 = 128, 545 = 146, root = 274.
    //
    // 1. Code of 97: path 97 -> 322 -> 435 -> 491 -> 519 -> 533 -> 540 ->
    //    544 -> 546. Bits from the root's child down (node & 1): 544:0
    //    540:0 533:1 519:1 491:1 435:1 322:0 97:1 = 0 0 1 1 1 1 0 1.
    // 2. Update 97: count[97] = 2 > count[98] = 1; the last node below 2
    //    is leaf 273 (node 274 holds 2): nodes 97 and 273 swap, symbol 97
    //    now sits at 273. Then up from 273: 410 (3; 411 holds 4), 479 (7;
    //    480 holds 8), 513 (11), 530 (19), 539 (51), 543 (83), 545 (147): no
    //    further swaps; root 275.
    // 3. Length 256: 256 - 3 = 253, code 15 (base 129, 7 extra bits, value
    //    124), symbol 271 at node 271: path 271 -> 409 -> 478 -> 513 -> 530
    //    -> 539 -> 543 -> 545 -> 546: bits 1 1 1 0 1 0 1 1.
    //    Update 271: count 2 > count[272] = 1, the last node below 2 is 272
    //    (273 holds 2): 271 and 272 swap, end symbol 272 now at node 271.
    // 4. Extra bits 124 in 7 bits, low first: 0 0 1 1 1 1 1.
    // 5. Position tree (n = 64, L = 64, root 126): distance 1 >> 6 = 0:
    //    path 0 -> 64 -> 96 -> 112 -> 120 -> 124 -> 126, six 0 bits.
    // 6. Low bits 1 in 6 bits: 1 0 0 0 0 0.
    // 7. End symbol 272 at node 271: same path as step 3: 1 1 1 0 1 0 1 1.
    // 43 bits, padded with zeros to 48:
    //   bits 0-7   0 0 1 1 1 1 0 1 -> 0xBC
    //   bits 8-15  1 1 1 0 1 0 1 1 -> 0xD7
    //   bits 16-23 0 0 1 1 1 1 1 | 0 -> 0x7C
    //   bits 24-31 0 0 0 0 0 | 1 0 0 -> 0x20
    //   bits 32-39 0 0 0 | 1 1 1 0 1 -> 0xB8
    //   bits 40-47 0 1 1 | 0 0 0 0 0 -> 0x06
    const Bytes in(257, 'a');
    const Bytes expect = HexBytes("19 BC D7 7C 20 B8 06");
    EXPECT_EQ(Compress(in, 9), expect);
    Bytes out;
    ASSERT_TRUE(Decompress(expect, 257, out));
    EXPECT_EQ(out, in);
}

TEST(LZSSWorked, FlagWordLiteralsDerivedByHand) {
    // 7 distinct bytes at level 1: 7 < 256 gives window code 0, level 1; no
    // match; seven literal flags 0 in one word, then the bytes. (Longer
    // than the stored form: given room, the coded form is kept.)
    const Bytes in = FromString("abcdefg");
    EXPECT_EQ(Compress(in, 1, 100), HexBytes("01 00 00 00 00 61 62 63 64 65 66 67"));
}

TEST(LZSSWorked, SixteenBitLiteralsAndRunDerivedByHand) {
    // 300 bytes at level 1, window code 1: "0123456789" once and 290 bytes
    // that repeat it. Pending literals 10 >= 6 form a run: flags 0,1, count
    // byte 7; then the match of 290 at distance 10 splits into 258 (word
    // 10 + (15 << 12) = 0xF00A, byte 255) and 32 (0xF00A, byte 29). Flags
    // 0,1,1,1 = 0x0E.
    Bytes in = Repeat("0123456789", 30);
    EXPECT_EQ(Compress(in, 1),
              HexBytes("11 0E 00 00 00 07 30 31 32 33 34 35 36 37 38 39 0A F0 FF 0A F0 1D"));
}

// ---------------------------------------------------------------------------
// Header choice
// ---------------------------------------------------------------------------

TEST(LZSSHeader, LevelAndWindowChoice) {
    struct Case {
        size_t size;
        uint32_t level;
        uint8_t header;
    } cases[] = {
        {7, 9, 0x06},    {255, 9, 0x06},  {256, 2, 0x02},  {256, 9, 0x19},  {3000, 9, 0x19},
        {5000, 9, 0x29}, {5000, 1, 0x11}, {4096, 4, 0x14}, {4097, 4, 0x24}, {256, 1, 0x01},
        {257, 1, 0x11},  {300, 7, 0x17},  {300, 12, 0x19}, {255, 3, 0x03},
    };
    for (const auto &c : cases) {
        const Bytes in = Text(c.size, 7);
        const Bytes out = Compress(in, c.level, 1000);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], c.header) << c.size << " at level " << c.level;
    }
}

TEST(LZSSHeader, SmallInputsAreStored) {
    for (size_t n = 0; n <= 6; ++n) {
        const Bytes in = Random(n, uint32_t(n));
        for (uint32_t level = 0; level <= 9; ++level) {
            Bytes expect{0};
            expect.insert(expect.end(), in.begin(), in.end());
            EXPECT_EQ(Compress(in, level), expect);
        }
    }
    Bytes out;
    ASSERT_TRUE(Decompress(Bytes{0}, 0, out));
    EXPECT_TRUE(out.empty());
}

TEST(LZSSHeader, IncompressibleFallsBackToStored) {
    const Bytes in = Random(10000, 3);
    for (uint32_t level = 1; level <= 9; ++level) {
        const Bytes out = Compress(in, level);
        ASSERT_EQ(out.size(), in.size() + 1);
        EXPECT_EQ(out[0], 0);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin() + 1));
    }
}

TEST(LZSSHeader, NoRoomForTheStoredFormFails) {
    const Bytes in = Random(100, 4);
    Bytes out(100);
    Vok::LZSSCompress coder;
    EXPECT_EQ(coder.CompressBlock(out.data(), 100, in.data(), 100, 9), 0u);
    EXPECT_EQ(coder.CompressBlock(out.data(), 0, in.data(), 100, 9), 0u);
}

// ---------------------------------------------------------------------------
// Token structure of streams (read back with the coder's own tree)
// ---------------------------------------------------------------------------

struct Token {
    int32_t literal; // -1 for a match
    uint32_t length, distance;
    bool operator==(const Token &o) const {
        return literal == o.literal && length == o.length && distance == o.distance;
    }
};

// Reads a level 7-9 stream with window code w into tokens.
std::vector<Token> HuffmanTokens(const Bytes &stream) {
    static const uint16_t base[16] = {0, 1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129};
    static const uint8_t extra[16] = {0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 7};
    const uint32_t w = (stream[0] >> 4) & 3;
    const uint32_t low = w == 1 ? 6 : 8;
    Vok::LZSSCompress::Tree lit, pos;
    lit.Init(273);
    pos.Init(64);
    size_t bit = 8;
    auto get = [&](uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i, ++bit)
            v |= uint32_t((stream.at(bit / 8) >> (bit % 8)) & 1) << i;
        return v;
    };
    auto symbol = [&](Vok::LZSSCompress::Tree &t) {
        int32_t f = t.child[t.root];
        for (;;) {
            const int32_t node = f + int32_t(get(1));
            if (t.IsLeaf(node)) {
                const int32_t s = t.child[node] & 0x7FFF;
                t.Update(s);
                return s;
            }
            f = t.child[node];
        }
    };
    std::vector<Token> tokens;
    for (;;) {
        const int32_t x = symbol(lit);
        if (x == 272)
            break;
        if (x < 256) {
            tokens.push_back({x, 0, 0});
            continue;
        }
        const uint32_t len = base[x - 256] + get(extra[x - 256]) + 3;
        const uint32_t h = uint32_t(symbol(pos));
        const uint32_t d = (h << low) + get(low);
        tokens.push_back({-1, len, d});
    }
    return tokens;
}

TEST(LZSSTokens, ThousandEqualBytesAtLevel9) {
    const Bytes in(1000, 'z');
    const Bytes out = Compress(in, 9);
    ASSERT_EQ(out[0], 0x19);
    const std::vector<Token> expect = {
        {'z', 0, 0}, {-1, 258, 1}, {-1, 258, 1}, {-1, 258, 1}, {-1, 225, 1}};
    EXPECT_EQ(HuffmanTokens(out), expect);
    Bytes back;
    ASSERT_TRUE(Decompress(out, 1000, back));
    EXPECT_EQ(back, in);
}

TEST(LZSSTokens, IncompressibleTailIsWrittenAsRunsOfAtMost258) {
    // A compressible head keeps the stream shorter than the stored form;
    // the random tail of 1000 bytes must come out as runs of 258 and less.
    Bytes in(3000, 'q');
    const Bytes tail = Random(1000, 9);
    in.insert(in.end(), tail.begin(), tail.end());
    const Bytes out = Compress(in, 1);
    ASSERT_EQ(out[0], 0x11);
    // Walk the flag words and count the run lengths.
    size_t at = 1;
    uint32_t flags = 0, used = 32;
    std::vector<uint32_t> runs;
    auto flag = [&]() {
        if (used == 32) {
            flags = uint32_t(out[at]) | uint32_t(out[at + 1]) << 8 | uint32_t(out[at + 2]) << 16 |
                    uint32_t(out[at + 3]) << 24;
            at += 4;
            used = 0;
        }
        return (flags >> used++) & 1;
    };
    while (at < out.size()) {
        if (flag()) {
            const uint32_t v = out[at] | out[at + 1] << 8;
            at += 2;
            if (((v >> 12) & 15) == 15) {
                ++at;
            }
        } else if (flag()) {
            runs.push_back(out[at] + 3u);
            at += 1 + out[at] + 3u;
        } else {
            ++at;
        }
    }
    EXPECT_EQ(at, out.size());
    uint32_t total = 0;
    for (uint32_t r : runs) {
        EXPECT_LE(r, 258u);
        EXPECT_GE(r, 6u);
        total += r;
    }
    EXPECT_GE(runs.size(), 4u);
    EXPECT_GE(total, 990u);
    Bytes back;
    ASSERT_TRUE(Decompress(out, uint32_t(in.size()), back));
    EXPECT_EQ(back, in);
}

// ---------------------------------------------------------------------------
// Adaptive tree
// ---------------------------------------------------------------------------

TEST(LZSSTree, InitialStateAndUpdatesKeepTheRules) {
    Vok::LZSSCompress::Tree t;
    ASSERT_TRUE(t.Init(273));
    EXPECT_EQ(t.leaves, 274);
    EXPECT_EQ(t.root, 546);
    EXPECT_TRUE(t.Valid());
    Vok::LZSSCompress::Tree p;
    ASSERT_TRUE(p.Init(64));
    EXPECT_EQ(p.leaves, 64);
    EXPECT_EQ(p.root, 126);
    EXPECT_TRUE(p.Valid());

    // Skewed symbols drive many rebuilds (each at a root count of 32768).
    std::mt19937 rng(5);
    int rebuilds = 0;
    for (int i = 0; i < 200000; ++i) {
        const uint32_t r = rng();
        const int32_t s = (r & 7) ? int32_t(r % 16) : int32_t((r >> 8) % 273);
        const bool due = t.count[t.root] >= 0x8000;
        t.Update(s);
        if (due) {
            ++rebuilds;
            ASSERT_TRUE(t.Valid()) << "after rebuild " << rebuilds;
        }
        if (i % 997 == 0) {
            ASSERT_TRUE(t.Valid()) << "at step " << i;
        }
    }
    EXPECT_GT(rebuilds, 5);
    EXPECT_TRUE(t.Valid());
}

// The decoder's lookup is patched where the update swaps nodes above its
// depth and made again at each rebuild: through moves and rebuilds, for
// skewed and even symbols and for lookups of several depths, the tree stays
// node for node the one without a lookup, and the lookup the one made
// afresh from it.
TEST(LZSSTree, LookupFollowsEveryMoveAndRebuild) {
    struct Case {
        int32_t symbols;
        int32_t bits;
        bool skewed;
    };
    // 6 bits is the decoder's own (its climb is written out for rows of 5
    // and 6 entries); 7 and 8 fill a row of 8 entries.
    const Case cases[] = {{273, 10, true}, {273, 10, false}, {273, 1, true}, {273, 12, false},
                          {64, 8, true},   {64, 8, false},   {64, 3, true},  {273, 6, true},
                          {273, 6, false}, {64, 6, false},   {273, 7, true}, {273, 8, false},
                          {64, 5, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.symbols << " symbols, " << c.bits << " bits"
                                        << (c.skewed ? ", skewed" : ", even"));
        Vok::LZSSCompress::Tree plain, looked;
        ASSERT_TRUE(plain.Init(c.symbols));
        ASSERT_TRUE(looked.Init(c.symbols, c.bits));
        ASSERT_TRUE(looked.Valid());
        std::mt19937 rng(uint32_t(c.symbols * 31 + c.bits * 7 + c.skewed));
        int rebuilds = 0;
        for (int i = 0; i < 40000; ++i) {
            const uint32_t r = rng();
            const int32_t s = c.skewed && (r & 7) ? int32_t(r % 16) : int32_t((r >> 8) % uint32_t(c.symbols));
            const bool due = plain.count[plain.root] >= 0x8000;
            rebuilds += due;
            plain.Update(s);
            // Every other symbol as the decoder gives it: with the row of
            // the leaf's ancestors when the leaf is within the lookup.
            const int32_t leaf = looked.leafOf[s];
            if (i % 2 && looked.place[leaf] != Vok::LZSSCompress::Tree::kDeep)
                looked.Update(s, looked.Row(leaf));
            else
                looked.Update(s);
            int32_t differs = -1;
            for (int32_t n = 0; n <= plain.root && differs < 0; ++n)
                if (looked.count[n] != plain.count[n] || looked.child[n] != plain.child[n] ||
                    looked.parent[n] != plain.parent[n])
                    differs = n;
            ASSERT_EQ(differs, -1) << "step " << i;
            if (due || i < 800 || i % 97 == 0) {
                ASSERT_TRUE(looked.Valid()) << "step " << i;
            }
        }
        EXPECT_GE(rebuilds, 1);
        EXPECT_TRUE(looked.Valid());
    }
}

// Two nodes at the same depth within the lookup that swap (most swaps of
// young trees near the top) exchange what is below them: their entries
// change places, a leaf's entries take its new position, and every node
// below either takes a new code and row. Each kind of pair (two leaves, a
// leaf and an inner node either way, two inner nodes) must leave the
// lookup, the rows and the places as made afresh, checked after every step.
// One update of symbol s: from its leaf's row when fromRow and the leaf is
// within the lookup (the decoder's way for a short code), else by the walk.
void UpdateAsTheDecoder(Vok::LZSSCompress::Tree &tree, int32_t s, bool fromRow) {
    const int32_t leaf = tree.leafOf[s];
    if (fromRow && tree.place[leaf] != Vok::LZSSCompress::Tree::kDeep)
        tree.Update(s, tree.Row(leaf));
    else
        tree.Update(s);
}

TEST(LZSSTree, LookupFollowsExchangesAtTheSameDepth) {
    struct Case {
        int32_t symbols;
        int32_t bits;
    };
    const Case cases[] = {{273, 6}, {64, 6}, {273, 8}, {64, 5}, {273, 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.symbols << " symbols, " << c.bits << " bits");
        Vok::LZSSCompress::Tree tree;
        ASSERT_TRUE(tree.Init(c.symbols, c.bits));
        std::mt19937 rng(uint32_t(c.symbols + c.bits));
        // Pairs seen: [t is a leaf][d is a leaf] after the swap.
        int seen[2][2] = {};
        std::vector<uint16_t> before;
        for (int i = 0; i < 6000; ++i) {
            const uint32_t r = rng();
            // Skewed towards a few symbols, so that young leaves climb past
            // whole runs of equal counts.
            const int32_t s = (r & 3) ? int32_t((r >> 2) % 24) : int32_t((r >> 8) % uint32_t(c.symbols));
            before.assign(tree.child, tree.child + tree.root + 1);
            UpdateAsTheDecoder(tree, s, i % 2 != 0);
            ASSERT_TRUE(tree.Valid()) << "step " << i;
            // The positions within the lookup whose child word changed, by depth.
            std::vector<int32_t> changed[Vok::LZSSCompress::Tree::kMaxLookupBits];
            for (int32_t n = 0; n <= tree.root; ++n) {
                const uint32_t at = tree.place[n];
                if (tree.child[n] != before[size_t(n)] && at >> 16 < uint32_t(c.bits))
                    changed[at >> 16].push_back(n);
            }
            for (const std::vector<int32_t> &pair : changed)
                if (pair.size() == 2)
                    ++seen[tree.IsLeaf(pair[0])][tree.IsLeaf(pair[1])];
        }
        EXPECT_GT(seen[0][0], 0);
        EXPECT_GT(seen[0][1], 0);
        EXPECT_GT(seen[1][0], 0);
        EXPECT_GT(seen[1][1], 0);
    }
}

// Two nodes at different depths within the lookup that swap: what was
// below the deeper one comes up (nodes that were past the lookup's end
// enter it), what was below the other goes down (nodes within it may fall
// past its end), so every entry, code and row below either is new while
// the two positions' own places and rows stay. For each pair of depths
// met (the shallower one from the lookup's top to one level above its
// end, the deeper one down to its end or past it) and each kind of pair
// (leaf or inner node on either side), the lookup, the rows and the
// places must be those made afresh, checked after every step.
TEST(LZSSTree, LookupFollowsSwapsAtDifferentDepths) {
    struct Case {
        int32_t symbols;
        int32_t bits;
    };
    const Case cases[] = {{273, 6}, {64, 6}, {273, 8}, {64, 5}, {273, 12}, {273, 3}, {64, 4}};
    // What is below each afterwards (leaf or inner node), over all cases.
    int seen[2][2] = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.symbols << " symbols, " << c.bits << " bits");
        Vok::LZSSCompress::Tree tree;
        ASSERT_TRUE(tree.Init(c.symbols, c.bits));
        std::mt19937 rng(uint32_t(c.symbols * 5 + c.bits));
        // The swaps of nodes at different depths with the shallower one
        // within the lookup: by the shallower one's depth, and by whether
        // the deeper one is within the lookup (0) or at its end (1).
        int byDepth[Vok::LZSSCompress::Tree::kMaxLookupBits] = {};
        int byReach[2] = {};
        std::vector<uint16_t> before;
        std::vector<int32_t> depth;
        for (int i = 0; i < 12000; ++i) {
            const uint32_t r = rng();
            // Phases of one to eleven favoured symbols, so that leaves climb
            // from the deep levels over nodes of other depths up to the
            // top, and what the last phase raised is overtaken.
            const int32_t phase = i / 1000;
            const uint32_t favoured = uint32_t(phase * 7 % c.symbols);
            const uint32_t set = 1 + uint32_t(phase % 3) * 5;
            const int32_t s = (r & 3) ? int32_t((favoured + (r >> 2) % set) % uint32_t(c.symbols))
                                      : int32_t((r >> 8) % uint32_t(c.symbols));
            // One update's swaps are of distinct positions, each at the
            // depth it had before the update (later swaps are higher up).
            before.assign(tree.child, tree.child + tree.root + 1);
            depth.assign(size_t(tree.root + 1), 0);
            for (int32_t n = tree.root - 1; n >= 0; --n)
                depth[size_t(n)] = depth[size_t(tree.parent[n])] + 1;
            UpdateAsTheDecoder(tree, s, i % 2 != 0);
            ASSERT_TRUE(tree.Valid()) << "step " << i;
            for (int32_t n = 0; n <= tree.root; ++n) {
                if (tree.child[n] == before[size_t(n)])
                    continue;
                // n took what was at m, and m what was at n.
                const int32_t m = int32_t(std::find(before.begin(), before.end(), tree.child[n]) - before.begin());
                ASSERT_LE(m, tree.root);
                ASSERT_EQ(tree.child[m], before[size_t(n)]) << "step " << i;
                if (m < n)
                    continue;
                int32_t a = n, b = m;
                if (depth[size_t(a)] > depth[size_t(b)])
                    std::swap(a, b);
                const int32_t da = depth[size_t(a)], db = depth[size_t(b)];
                if (da == db || da >= c.bits)
                    continue;
                ++byDepth[da];
                ++byReach[db < c.bits ? 0 : 1];
                ++seen[tree.IsLeaf(a)][tree.IsLeaf(b)];
            }
        }
        for (int32_t d = 1; d < c.bits; ++d)
            EXPECT_GT(byDepth[d], 0) << "depth " << d;
        EXPECT_GT(byReach[0], 0);
        EXPECT_GT(byReach[1], 0);
    }
    EXPECT_GT(seen[0][0], 0);
    EXPECT_GT(seen[0][1], 0);
    EXPECT_GT(seen[1][0], 0);
    EXPECT_GT(seen[1][1], 0);
}

// The update written out step by step as the format states it (increment,
// scan for the last node below the new count, exchange, back-links), with
// the tree's own rebuild. Young trees (every file starts from one) have
// long runs of equal counts, where the update's remembered run ends are
// used and go stale; the tree must stay node for node this one, for each
// stream of symbols, through rebuilds and in a coder used again.
static void ReferenceUpdate(Vok::LZSSCompress::Tree &t, int32_t symbol) {
    if (t.count[t.root] >= 0x8000)
        t.Rebuild();
    auto relink = [&t](int32_t node) {
        if (t.IsLeaf(node)) {
            t.leafOf[t.child[node] & 0x7FFF] = node;
        } else {
            t.parent[t.child[node]] = int16_t(node);
            t.parent[t.child[node] + 1] = int16_t(node);
        }
    };
    for (int32_t x = t.leafOf[symbol]; x != t.root; x = t.parent[x]) {
        const uint32_t v = ++t.count[x];
        if (t.count[x + 1] < v) {
            int32_t d = x + 1;
            while (t.count[d + 1] < v)
                ++d;
            std::swap(t.count[x], t.count[d]);
            std::swap(t.child[x], t.child[d]);
            relink(d);
            relink(x);
            x = d;
        }
    }
    ++t.count[t.root];
}

TEST(LZSSTree, UpdateMatchesTheStepByStepRule) {
    struct Case {
        int32_t symbols;
        int32_t bits;   // the lookup's (0: the encoder's tree)
        int32_t spread; // symbols drawn from the first spread ones
        int steps;
    };
    const Case cases[] = {{273, 0, 273, 9000},  {273, 6, 273, 9000}, {273, 6, 40, 9000},
                          {273, 0, 3, 40000},   {64, 6, 64, 3000},   {64, 0, 7, 40000},
                          {273, 6, 273, 70000}, {64, 6, 64, 70000},
                          // Moves among counts of a thousand and more, where
                          // all counts share one remembered run end.
                          {273, 6, 3, 40000},   {64, 6, 7, 40000},   {64, 0, 2, 40000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.symbols << " symbols, " << c.bits << " bits, spread " << c.spread
                                        << ", " << c.steps << " steps");
        Vok::LZSSCompress::Tree tree, reference;
        std::mt19937 rng(uint32_t(c.symbols * 131 + c.bits * 17 + c.spread));
        // Twice over the same objects: a new stream starts from a flat tree.
        for (int stream = 0; stream < 2; ++stream) {
            ASSERT_TRUE(tree.Init(c.symbols, c.bits));
            ASSERT_TRUE(reference.Init(c.symbols));
            for (int i = 0; i < c.steps; ++i) {
                const uint32_t r = rng();
                // Mostly the spread, now and then any symbol.
                const int32_t s = (r & 15) ? int32_t(r % uint32_t(c.spread)) : int32_t((r >> 8) % uint32_t(c.symbols));
                tree.Update(s);
                ReferenceUpdate(reference, s);
                int32_t differs = -1;
                for (int32_t n = 0; n <= tree.root && differs < 0; ++n)
                    if (tree.count[n] != reference.count[n] || tree.child[n] != reference.child[n] ||
                        tree.parent[n] != reference.parent[n])
                        differs = n;
                ASSERT_EQ(differs, -1) << "stream " << stream << ", step " << i;
            }
            ASSERT_TRUE(tree.Valid());
        }
    }
}

TEST(LZSSTree, RebuildHalvesLeafCounts) {
    Vok::LZSSCompress::Tree t;
    ASSERT_TRUE(t.Init(64));
    for (int i = 0; i < 40000; ++i)
        t.Update(i % 3 == 0 ? 5 : 60);
    // A rebuild ran at 32768: the total is small again and the tree sound.
    EXPECT_LT(t.count[t.root], 0x8000u);
    EXPECT_TRUE(t.Valid());
    uint32_t leafTotal = 0;
    for (int32_t i = 0; i < t.root; ++i)
        if (t.IsLeaf(i))
            leafTotal += t.count[i];
    EXPECT_EQ(leafTotal, t.count[t.root]);
}

// ---------------------------------------------------------------------------
// Round trips
// ---------------------------------------------------------------------------

TEST(LZSSRoundTrip, EveryLevelOverATableOfInputs) {
    struct Input {
        const char *name;
        Bytes data;
    };
    std::vector<Input> inputs = {
        {"empty", {}},
        {"one byte", {42}},
        {"six bytes", FromString("abcdef")},
        {"seven equal", Bytes(7, 1)},
        {"255 text", Text(255, 1)},
        {"256 text", Text(256, 2)},
        {"257 text", Text(257, 3)},
        {"run 1000", Bytes(1000, 0)},
        {"run 70000", Bytes(70000, 0xAB)},
        {"4095 text", Text(4095, 4)},
        {"4096 text", Text(4096, 5)},
        {"4097 text", Text(4097, 6)},
        {"8192+258 text", Text(8192 + 258, 7)},
        {"16384 text", Text(16384, 8)},
        {"32768 text", Text(32768, 9)},
        {"33026 text", Text(33026, 10)},
        {"100000 text", Text(100000, 11)},
        {"random 5000", Random(5000, 12)},
        {"random then text", [] {
             Bytes b = Random(20000, 13);
             Bytes t = Text(50000, 14);
             b.insert(b.end(), t.begin(), t.end());
             return b;
         }()},
        {"period 3", Repeat("xyz", 20000)},
        {"sparse", [] {
             Bytes b(60000, 0);
             std::mt19937 rng(15);
             for (int i = 0; i < 600; ++i)
                 b[rng() % b.size()] = uint8_t(rng());
             return b;
         }()},
    };
    for (const auto &input : inputs) {
        for (uint32_t level = 0; level <= 9; ++level) {
            const Bytes out = Compress(input.data, level);
            Bytes back;
            ASSERT_TRUE(Decompress(out, uint32_t(input.data.size()), back)) << input.name << " level " << level;
            ASSERT_EQ(back, input.data) << input.name << " level " << level;
            EXPECT_LE(out.size(), input.data.size() + 1);
        }
    }
}

TEST(LZSSRoundTrip, LongHuffmanStreamNeedsIdenticalRebuilds) {
    // Far more than 32768 symbols: the trees rebuild many times on both sides.
    Bytes in = Random(300000, 21);
    for (auto &b : in)
        b = uint8_t(b % 5 == 0 ? b : b % 7); // skewed but hard to match
    for (uint32_t level : {7u, 8u, 9u}) {
        const Bytes out = Compress(in, level);
        ASSERT_NE(out[0], 0);
        Bytes back;
        ASSERT_TRUE(Decompress(out, uint32_t(in.size()), back));
        EXPECT_EQ(back, in);
    }
}

// A source that offers no bytes in place: the decoder reads it through the
// cursor, block by block, as it reads a file.
class CopiedSource : public Vok::Compress::IOSlaveMemory {
public:
    using IOSlaveMemory::IOSlaveMemory;
    const uint8_t *InPlace(uint32_t, uint32_t) override { return nullptr; }
};

// Expands tokens read by the plain bit-by-bit reader above.
Bytes Expand(const std::vector<Token> &tokens) {
    Bytes out;
    for (const Token &t : tokens) {
        if (t.literal >= 0) {
            out.push_back(uint8_t(t.literal));
            continue;
        }
        if (t.distance == 0 || t.distance > out.size())
            return {};
        for (uint32_t i = 0; i < t.length; ++i)
            out.push_back(out[out.size() - t.distance]);
    }
    return out;
}

// A long mixed input at levels 7-9: text, little-endian records, random
// bytes (every literal, codes longer than the decoder's lookup), long runs
// and stretches of few symbols. The decoder's output equals both the input
// and what the plain reader (one bit at a time, the update without lookup)
// makes of the same stream, read from memory and through the cursor.
TEST(LZSSRoundTrip, LongMixedCorpusMatchesThePlainReader) {
    Bytes in;
    std::mt19937 rng(2024);
    for (int piece = 0; piece < 40; ++piece) {
        Bytes part;
        switch (piece % 5) {
        case 0:
            part = Text(6000 + rng() % 9000, rng());
            break;
        case 1:
            for (int i = 0; i < 700; ++i) {
                const uint32_t id = uint32_t(i * 3 + piece), flags = rng() % 4;
                const float x = float(rng() % 1000) / 8.0f;
                uint8_t rec[12];
                std::memcpy(rec, &id, 4);
                std::memcpy(rec + 4, &x, 4);
                std::memcpy(rec + 8, &flags, 4);
                part.insert(part.end(), rec, rec + 12);
            }
            break;
        case 2:
            part = Random(3000 + rng() % 5000, rng());
            break;
        case 3:
            part.assign(200 + rng() % 3000, uint8_t(rng()));
            break;
        default:
            part = Random(8000, rng());
            for (auto &b : part)
                b = uint8_t(b % 3 == 0 ? b % 40 : b % 6);
            break;
        }
        in.insert(in.end(), part.begin(), part.end());
    }
    ASSERT_GT(in.size(), 250000u);
    for (uint32_t level : {7u, 8u, 9u}) {
        SCOPED_TRACE(level);
        const Bytes out = Compress(in, level);
        ASSERT_EQ(out[0], 0x20 + level);
        EXPECT_EQ(Expand(HuffmanTokens(out)), in);
        Bytes back;
        ASSERT_TRUE(Decompress(out, uint32_t(in.size()), back));
        EXPECT_EQ(back, in);

        Bytes copied(in.size());
        Vok::Compress::IOSlaveOutMemory sink(copied.data(), uint32_t(copied.size()));
        CopiedSource source(out.data(), uint32_t(out.size()));
        Vok::LZSSCompress coder;
        ASSERT_TRUE(coder.DoDecompress(&sink, &source, uint32_t(out.size())));
        EXPECT_EQ(sink.Position(), in.size());
        EXPECT_EQ(copied, in);
    }
}

TEST(LZSSRoundTrip, CoderCanBeUsedAgain) {
    Vok::LZSSCompress coder;
    for (int round = 0; round < 3; ++round) {
        const Bytes in = Text(20000, uint32_t(round));
        Bytes out(in.size() + 1);
        const uint32_t n = coder.CompressBlock(out.data(), uint32_t(out.size()), in.data(), uint32_t(in.size()), 9);
        ASSERT_GT(n, 0u);
        Bytes back(in.size());
        ASSERT_EQ(coder.DecompressBlock(back.data(), uint32_t(back.size()), out.data(), n), int64_t(in.size()));
        EXPECT_EQ(back, in);
    }
}

// The decoder keeps its output buffer per thread from one decoding to the
// next: what one file left in it never reaches the next (a match before the
// new output's start is refused, not served from the old bytes), and threads
// decoding at once each get their own.
TEST(LZSSRoundTrip, OutputBufferKeptBetweenDecodings) {
    const Bytes first = Text(70000, 5);
    Bytes back;
    ASSERT_TRUE(Decompress(Compress(first, 9), uint32_t(first.size()), back));
    EXPECT_EQ(back, first);
    EXPECT_FALSE(Decompress(HexBytes("19 D7 7C 20 B8 06"), 1000, back));
    EXPECT_FALSE(Decompress(HexBytes("11 02 00 00 00 61 02 00"), 1000, back));
    const Bytes second = Text(3000, 6);
    ASSERT_TRUE(Decompress(Compress(second, 9), uint32_t(second.size()), back));
    EXPECT_EQ(back, second);

    std::vector<Bytes> inputs, streams, outputs(4);
    for (uint32_t i = 0; i < 4; ++i) {
        inputs.push_back(Text(30000 + 1000 * i, 10 + i));
        streams.push_back(Compress(inputs.back(), 9));
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            Bytes out;
            for (int round = 0; round < 20; ++round)
                if (!Decompress(streams[i], uint32_t(inputs[i].size()), out) || out != inputs[i])
                    return;
            outputs[i] = out;
        });
    for (auto &t : threads)
        t.join();
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(outputs[i], inputs[i]) << i;
}

// The decoder's trees are kept per thread too and set to the flat start at
// the beginning of every stream: a decoding that stopped halfway (its trees
// far from the start, after rebuilds) leaves nothing to the next, and a
// decoding started from within another one's read gets trees of its own.
class NestedSource : public Vok::Compress::IOSlaveMemory {
public:
    NestedSource(const Bytes &stream, const Bytes &inner, const Bytes &innerPlain)
        : IOSlaveMemory(stream.data(), uint32_t(stream.size())), inner_(inner), innerPlain_(innerPlain) {}
    const uint8_t *InPlace(uint32_t, uint32_t) override { return nullptr; }
    uint32_t Read(void *buffer, uint32_t count) override {
        Bytes out;
        ++nested;
        if (Decompress(inner_, uint32_t(innerPlain_.size()), out) && out == innerPlain_)
            ++nestedOk;
        return IOSlaveMemory::Read(buffer, count);
    }
    int nested = 0;
    int nestedOk = 0;

private:
    const Bytes &inner_;
    const Bytes &innerPlain_;
};

TEST(LZSSRoundTrip, TreesStartFlatInEveryDecoding) {
    const Bytes binary = Random(20000, 31);
    Bytes mixed = Text(80000, 32);
    mixed.insert(mixed.end(), binary.begin(), binary.end());
    const Bytes small = Text(4000, 33);
    const Bytes mixedStream = Compress(mixed, 9);
    const Bytes smallStream = Compress(small, 9);
    ASSERT_EQ(mixedStream[0] & 15, 9u);
    ASSERT_EQ(smallStream[0] & 15, 9u);
    for (size_t cut : {mixedStream.size() / 3, mixedStream.size() - 2}) {
        Bytes out;
        EXPECT_FALSE(Decompress(Bytes(mixedStream.begin(), mixedStream.begin() + long(cut)),
                                uint32_t(mixed.size()), out))
            << cut;
        ASSERT_TRUE(Decompress(smallStream, uint32_t(small.size()), out)) << cut;
        EXPECT_EQ(out, small) << cut;
    }

    NestedSource source(mixedStream, smallStream, small);
    Bytes copied(mixed.size());
    Vok::Compress::IOSlaveOutMemory sink(copied.data(), uint32_t(copied.size()));
    Vok::LZSSCompress coder;
    ASSERT_TRUE(coder.DoDecompress(&sink, &source, uint32_t(mixedStream.size())));
    EXPECT_EQ(copied, mixed);
    EXPECT_GT(source.nested, 0);
    EXPECT_EQ(source.nestedOk, source.nested);
    Bytes out;
    ASSERT_TRUE(Decompress(smallStream, uint32_t(small.size()), out));
    EXPECT_EQ(out, small);
}

// ---------------------------------------------------------------------------
// Hostile streams
// ---------------------------------------------------------------------------

TEST(LZSSHostile, BrokenStreamsAreRefused) {
    struct Case {
        const char *name;
        Bytes stream;
    } cases[] = {
        {"empty input", {}},
        {"distance 0, 8-bit", HexBytes("01 01 00 00 00 00")},
        {"distance before start, 8-bit", HexBytes("01 02 00 00 00 61 05")},
        {"distance 0, 16-bit", HexBytes("11 01 00 00 00 00 00")},
        {"distance before start, 16-bit", HexBytes("11 02 00 00 00 61 02 00")},
        {"truncated flag word", HexBytes("11 00 00")},
        {"match cut short", HexBytes("11 01 00 00 00 01")},
        {"run cut short", HexBytes("11 02 00 00 00 05 61 62")},
        {"escape byte missing", HexBytes("11 03 00 00 00 61 01 F0")},
        {"window code 3", HexBytes("31 00 00 00 00 61")},
        {"huffman without end", HexBytes("19 BC")},
        {"huffman distance before start", HexBytes("19 D7 7C 20 B8 06")},
    };
    for (const auto &c : cases) {
        Bytes out;
        EXPECT_FALSE(Decompress(c.stream, 1000, out)) << c.name;
    }
}

TEST(LZSSHostile, OutputBeyondTheRoomIsRefused) {
    const Bytes in(5000, 'k');
    for (uint32_t level : {0u, 1u, 4u, 9u}) {
        const Bytes out = Compress(in, level);
        Bytes back;
        EXPECT_FALSE(Decompress(out, 4999, back)) << level;
        EXPECT_TRUE(Decompress(out, 5000, back)) << level;
        // The bytes past the room are never touched.
        Bytes guard(6000, 0x55);
        Vok::LZSSCompress coder;
        EXPECT_LT(coder.DecompressBlock(guard.data(), 100, out.data(), uint32_t(out.size())), 0);
        for (size_t i = 100; i < guard.size(); ++i)
            ASSERT_EQ(guard[i], 0x55);
    }
}

TEST(LZSSHostile, RandomStreamsNeverCrash) {
    std::mt19937 rng(77);
    for (int i = 0; i < 3000; ++i) {
        Bytes s = Random(1 + rng() % 200, rng());
        s[0] = uint8_t(rng() % 0x40);
        Bytes out;
        Decompress(s, 70000, out);
    }
}

} // namespace
