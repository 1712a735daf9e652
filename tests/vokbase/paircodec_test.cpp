#include "vokbase/PairCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;
using Vok::kPairChunkSize;
using Vok::PairCompress;
using Vok::PairExpand;

namespace {

Bytes Repeat(const std::string &unit, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Codes `in`; the output buffer is exactly the input's size, as the codec
// promises never to write more.
Bytes Compress(const Bytes &in) {
    Bytes out(in.size() + 1, 0xCD); // one guard byte past the promised size
    int n = PairCompress(out.data(), in.data(), int(in.size()));
    EXPECT_GE(n, 0);
    EXPECT_LE(size_t(n), in.size());
    EXPECT_EQ(out[in.size()], 0xCD) << "wrote past the input length";
    out.resize(size_t(std::max(n, 0)));
    return out;
}

int Expand(const Bytes &coded, Bytes &plain, int capacity = kPairChunkSize) {
    plain.assign(size_t(capacity), 0);
    int n = PairExpand(plain.data(), capacity, coded.data(), int(coded.size()));
    plain.resize(size_t(std::max(n, 0)));
    return n;
}

// One coded piece: the table of the 2048-zero piece. The coder replaces
// (0,0) by 254, then (254,254) by 253, ... halving the run each time:
//   2048 x 00 -> 1024 x FE -> 512 x FD -> 256 x FC -> 128 x FB -> 64 x FA
//   -> 32 x F9 -> 16 x F8 -> 8 x F7 -> 4 x F6 -> 2 x F5
// Counts: (00,00) = 2047 saturates at 255; the count of (code, code) after
// each pass is the number of replacements with a byte before them:
// 1023 (255), 511 (255), 255, 127, 63, 31, 15, 7, 3, then 1 for F5 F5, which
// is below 3, so coding stops with 244 down to 0 unused.
// Table: 0..126 map to themselves (count 127+127 = FE), 127..244 too
// (118 codes: F5), a pair run over 245..254 (count 10-1 = 09) with the
// entries F5->(F6,F6) ... FD->(FE,FE), FE->(00,00), then 255 alone (80).
// Length 00 02, data F5 F5.
const Bytes kZeros2048Coded = {
    0xFE, 0xF5, 0x09, 0xF6, 0xF6, 0xF7, 0xF7, 0xF8, 0xF8, 0xF9, 0xF9, 0xFA, 0xFA, 0xFB,
    0xFB, 0xFC, 0xFC, 0xFD, 0xFD, 0xFE, 0xFE, 0x00, 0x00, 0x80, 0x00, 0x02, 0xF5, 0xF5,
};

struct Fixture {
    const char *name;
    Bytes plain;
    Bytes coded; // the expected output of PairCompress
};

std::vector<Fixture> Fixtures() {
    std::vector<Fixture> f;

    // "ab" x 8 (16 bytes). Counts: (a,b) 8, (b,a) 7.
    // FE <- (61,62): FE x 8. Updates per replacement: with a byte after it,
    //   (b,a) falls and (FE,a) rises; with one before it, (FE,a) falls (not
    //   below 1) and (FE,FE) rises: (FE,FE) = 7.
    // FD <- (FE,FE): FD x 4, (FD,FD) = 3.
    // FC <- (FD,FD): FC FC, (FC,FC) = 1; the best count left is (FD,FE) = 2: stop.
    // Table: FE (0..126), FC (127..251: 125 codes), run 02 over 252..254:
    //   FC->(FD,FD) FD->(FE,FE) FE->(61,62); 80 (255). Length 00 02. Data FC FC.
    f.push_back({"ab x 8", Repeat("ab", 8),
                 {0xFE, 0xFC, 0x02, 0xFD, 0xFD, 0xFE, 0xFE, 0x61, 0x62, 0x80, 0x00, 0x02, 0xFC,
                  0xFC}});

    f.push_back({"2048 zeros", Bytes(2048, 0), kZeros2048Coded});

    // Three different bytes: no pair occurs 3 times; an all-identity table
    // (FE FE 81) alone already reaches the input length: raw.
    f.push_back({"abc", Repeat("abc", 1), Repeat("abc", 1)});

    // Ties go to the first hash slot holding the highest count.
    // "xy" x 8 + "zw" x 8 (32 bytes): (x,y) = 8 at slot (78^(79<<5))&FFF = F58,
    // (z,w) = 8 at slot (7A^(77<<5))&FFF = E9A: (z,w) comes first.
    //   FE <- (7A,77): xy x 8, FE x 8; (FE,FE) = 7, (x,y) = 8 is now the best.
    //   FD <- (78,79): FD x 8, FE x 8; (FD,FD) = 7 at slot F5D, (FE,FE) = 7 at F3E.
    //   FC <- (FE,FE): FD x 8, FC x 4; (FD,FD) = 7, (FC,FC) = 3.
    //   FB <- (FD,FD): FB x 4, FC x 4; (FB,FB) = 3 at slot F9B, (FC,FC) = 3 at F7C.
    //   FA <- (FC,FC): FB FB FB FB FA FA; (FB,FB) = 3.
    //   F9 <- (FB,FB): F9 F9 FA FA; nothing reaches 3: stop.
    // Table: FE, F9 (127..248: 122 codes), run 05 over 249..254:
    //   F9->(FB,FB) FA->(FC,FC) FB->(FD,FD) FC->(FE,FE) FD->(78,79) FE->(7A,77); 80.
    f.push_back({"tie by hash slot", Concat({Repeat("xy", 8), Repeat("zw", 8)}),
                 {0xFE, 0xF9, 0x05, 0xFB, 0xFB, 0xFC, 0xFC, 0xFD, 0xFD, 0xFE, 0xFE,
                  0x78, 0x79, 0x7A, 0x77, 0x80, 0x00, 0x04, 0xF9, 0xF9, 0xFA, 0xFA}});

    // A code that occurs in the piece is not free, and a pair run takes in a
    // lone self-mapping code. FD + "ab" x 8 (17 bytes):
    //   FE <- (61,62): FD, FE x 8.  FD occurs: skipped.
    //   FC <- (FE,FE): FD, FC x 4.  FB <- (FC,FC): FD FB FB.  Then stop.
    // Table: FE, FB (127..250: 124 codes), run 03 over 251..254 with 253 taken
    //   in (the code after it, 254, maps to a pair): FB->(FC,FC) FC->(FE,FE)
    //   FD (left byte only) FE->(61,62); 80. Length 00 03. Data FD FB FB.
    f.push_back({"used code skipped, literal bridged",
                 Concat({Bytes{0xFD}, Repeat("ab", 8)}),
                 {0xFE, 0xFB, 0x03, 0xFC, 0xFC, 0xFE, 0xFE, 0xFD, 0x61, 0x62, 0x80, 0x00, 0x03,
                  0xFD, 0xFB, 0xFB}});

    // Saturated counts: "ba" x 301 (602 bytes) has (b,a) = 301 and (a,b) = 300,
    // both held as 255. The tie goes to (a,b) at slot C21 before (b,a) at C42.
    //   FE <- (61,62): b, FE x 300, a.   FD <- (FE,FE): b, FD x 150, a.
    //   FC: b, FC x 75, a.   FB <- (FC,FC): b, FB x 37, FC, a.
    //   FA: b, FA x 18, FB, FC, a.   F9: b, F9 x 9, FB, FC, a.
    //   F8 <- (F9,F9): b, F8 x 4, F9, FB, FC, a.   F7 <- (F8,F8): b F7 F7 F9 FB FC a.
    // Table: FE, F7 (127..246: 120 codes), run 07 over 247..254:
    //   F7->(F8,F8) ... FD->(FE,FE), FE->(61,62); 80. Length 00 07.
    f.push_back({"saturated counts", Repeat("ba", 301),
                 {0xFE, 0xF7, 0x07, 0xF8, 0xF8, 0xF9, 0xF9, 0xFA, 0xFA, 0xFB, 0xFB, 0xFC,
                  0xFC, 0xFD, 0xFD, 0xFE, 0xFE, 0x61, 0x62, 0x80, 0x00, 0x07, 0x62, 0xF7,
                  0xF7, 0xF9, 0xFB, 0xFC, 0x61}});

    // A piece ends with the byte that brings the count of different values to
    // 210: bytes 00..D1 form the first piece (no pair repeats: table FE FE 81,
    // length 00 D2, the 210 bytes as they are); 2048 zeros form the second.
    {
        Bytes ramp(210);
        for (int i = 0; i < 210; ++i)
            ramp[size_t(i)] = uint8_t(i);
        Bytes coded = Concat({Bytes{0xFE, 0xFE, 0x81, 0x00, 0xD2}, ramp, kZeros2048Coded});
        f.push_back({"piece ends at 210 values", Concat({ramp, Bytes(2048, 0)}), coded});
    }

    // 2049 zeros: a full piece, then a piece of one byte (FE FE 81 00 01 00).
    f.push_back({"2049 zeros", Bytes(2049, 0),
                 Concat({kZeros2048Coded, Bytes{0xFE, 0xFE, 0x81, 0x00, 0x01, 0x00}})});

    // 16384 equal bytes: eight 2048-byte pieces of 28 bytes each.
    {
        Bytes coded;
        for (int i = 0; i < 8; ++i)
            coded.insert(coded.end(), kZeros2048Coded.begin(), kZeros2048Coded.end());
        f.push_back({"16384 zeros", Bytes(16384, 0), coded});
    }

    // 16384 equal bytes 0x41: the same, with FE -> (41,41).
    {
        Bytes piece = kZeros2048Coded;
        piece[21] = piece[22] = 0x41;
        Bytes coded;
        for (int i = 0; i < 8; ++i)
            coded.insert(coded.end(), piece.begin(), piece.end());
        f.push_back({"16384 x 41", Bytes(16384, 0x41), coded});
    }
    return f;
}

} // namespace

TEST(PairCodec, CompressFixtures) {
    for (const Fixture &f : Fixtures()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(Compress(f.plain), f.coded);
    }
}

TEST(PairCodec, ExpandFixtures) {
    for (const Fixture &f : Fixtures()) {
        SCOPED_TRACE(f.name);
        if (f.coded.size() == f.plain.size())
            continue; // stored raw by the caller, never expanded
        Bytes plain;
        EXPECT_EQ(Expand(f.coded, plain, int(f.plain.size())), int(f.plain.size()));
        EXPECT_EQ(plain, f.plain);
    }
}

TEST(PairCodec, SixteenKEqualBytesCodeToAFewBytesPerPiece) {
    for (int value : {0x00, 0x41, 0xFE, 0xFF}) {
        SCOPED_TRACE(value);
        Bytes plain(16384, uint8_t(value));
        Bytes coded = Compress(plain);
        EXPECT_LE(coded.size(), 8u * 30u);
        Bytes back;
        EXPECT_EQ(Expand(coded, back), 16384);
        EXPECT_EQ(back, plain);
    }
}

TEST(PairCodec, RandomBytesStayRaw) {
    std::mt19937 rng(12345);
    for (int size : {16384, 4096, 300, 6, 1}) {
        SCOPED_TRACE(size);
        Bytes plain(static_cast<size_t>(size));
        for (auto &b : plain)
            b = uint8_t(rng());
        Bytes out(plain.size(), 0);
        EXPECT_EQ(PairCompress(out.data(), plain.data(), size), size);
        EXPECT_EQ(out, plain);
    }
}

TEST(PairCodec, ShortInputsStayRaw) {
    // Even a table alone (3 bytes) plus the length (2) reaches five bytes.
    for (const std::string s : {"a", "aa", "aaa", "aaaa", "aaaaa", "abab"}) {
        SCOPED_TRACE(s);
        Bytes in(s.begin(), s.end());
        EXPECT_EQ(Compress(in), in);
    }
    uint8_t dummy = 0;
    EXPECT_EQ(PairCompress(&dummy, &dummy, 0), 0);
    EXPECT_EQ(PairCompress(nullptr, nullptr, 0), 0);
}

TEST(PairCodec, CompressRejectsBadArguments) {
    uint8_t buf[4] = {};
    EXPECT_EQ(PairCompress(buf, buf, -1), -1);
    EXPECT_EQ(PairCompress(nullptr, buf, 4), -1);
    EXPECT_EQ(PairCompress(buf, nullptr, 4), -1);
}

TEST(PairCodec, CodedOutputJustBelowInputLengthIsKept) {
    // "ab" x 8 codes to 14 bytes: kept. Removing bytes from the input until the
    // coded form would reach the input length turns it raw.
    for (int times = 1; times <= 12; ++times) {
        SCOPED_TRACE(times);
        Bytes in = Repeat("ab", times);
        Bytes out = Compress(in);
        if (out.size() < in.size()) {
            Bytes back;
            EXPECT_EQ(Expand(out, back), int(in.size()));
            EXPECT_EQ(back, in);
        } else {
            EXPECT_EQ(out, in);
        }
    }
    EXPECT_EQ(Compress(Repeat("ab", 8)).size(), 14u);
}

// ---- The pair table's runs -------------------------------------------------

namespace {

struct Table {
    uint8_t left[256];
    uint8_t right[256];
    Table() {
        for (int c = 0; c < 256; ++c) {
            left[c] = uint8_t(c);
            right[c] = 0;
        }
    }
    // Code c maps to the pair (c+1, c); distinct from c and easy to check.
    void Pair(int from, int to) {
        for (int c = from; c <= to; ++c) {
            left[c] = uint8_t(c + 1);
            right[c] = uint8_t(c);
        }
    }
    Bytes Write() const {
        Bytes out(1024);
        int n = Vok::PairCodecInternal::WritePairTable(left, right, out.data(), int(out.size()));
        EXPECT_GE(n, 0);
        out.resize(size_t(std::max(n, 0)));
        return out;
    }
    // Expected entries of codes from..to.
    Bytes Entries(int from, int to) const {
        Bytes out;
        for (int c = from; c <= to; ++c) {
            out.push_back(left[c]);
            if (left[c] != c)
                out.push_back(right[c]);
        }
        return out;
    }
};

} // namespace

TEST(PairCodec, TableRuns) {
    {
        SCOPED_TRACE("all self-mapping: 127 + 127 + 2");
        Table t;
        EXPECT_EQ(t.Write(), (Bytes{0xFE, 0xFE, 0x81}));
    }
    {
        SCOPED_TRACE("a pair run holds at most 128 codes");
        Table t;
        t.Pair(0, 199);
        // 0..127 (count 7F), 128..199 (72 codes: 47), 200..255 (56: B7).
        Bytes want = Concat({Bytes{0x7F}, t.Entries(0, 127), Bytes{0x47}, t.Entries(128, 199),
                             Bytes{0xB7}});
        EXPECT_EQ(t.Write(), want);
    }
    {
        SCOPED_TRACE("all 256 codes map to pairs");
        Table t;
        t.Pair(0, 255);
        Bytes want = Concat({Bytes{0x7F}, t.Entries(0, 127), Bytes{0x7F}, t.Entries(128, 255)});
        EXPECT_EQ(t.Write(), want);
    }
    {
        SCOPED_TRACE("a lone self-mapping code is taken in while fewer than 125 were added");
        Table t;
        t.Pair(0, 124);
        t.Pair(126, 130);
        // 124 added when 125 is reached: taken; then 126, 127 while below 127.
        Bytes want = Concat({Bytes{0x7F}, t.Entries(0, 127), Bytes{0x02}, t.Entries(128, 130),
                             Bytes{0xFC}});
        EXPECT_EQ(t.Write(), want);
    }
    {
        SCOPED_TRACE("not once 125 were added");
        Table t;
        t.Pair(0, 125);
        t.Pair(127, 130);
        Bytes want = Concat({Bytes{0x7D}, t.Entries(0, 125), Bytes{0x80}, Bytes{0x03},
                             t.Entries(127, 130), Bytes{0xFC}});
        EXPECT_EQ(t.Write(), want);
    }
    {
        SCOPED_TRACE("two self-mapping codes close the run");
        Table t;
        t.Pair(10, 10);
        t.Pair(13, 13);
        Bytes want = Concat({Bytes{0x89, 0x00}, t.Entries(10, 10), Bytes{0x81, 0x00},
                             t.Entries(13, 13), Bytes{0xFE, 0xF2}});
        EXPECT_EQ(t.Write(), want);
    }
    {
        SCOPED_TRACE("the code after a lone literal must be at most 254");
        Table t;
        t.Pair(253, 253);
        t.left[255] = 7;
        t.right[255] = 8;
        // 254 is not taken in although 255 maps to a pair.
        Bytes want = Concat({Bytes{0xFE, 0xFD, 0x00}, t.Entries(253, 253), Bytes{0x80, 0x00},
                             Bytes{7, 8}});
        EXPECT_EQ(t.Write(), want);
    }
    {
        SCOPED_TRACE("a table that does not fit");
        Table t;
        t.Pair(0, 199);
        uint8_t out[100];
        EXPECT_EQ(Vok::PairCodecInternal::WritePairTable(t.left, t.right, out, 100), -1);
    }
}

// ---- Round trips ---------------------------------------------------------------

namespace {

// Walks the pieces of a coded chunk; checks that no piece maps code 255 to a
// pair and that every piece holds at most 2048 coded bytes. Returns the
// number of pieces, or -1 when the chunk does not parse.
int CheckPieces(const Bytes &coded) {
    size_t ip = 0;
    int pieces = 0;
    while (ip < coded.size()) {
        uint8_t left[256];
        for (int c = 0; c < 256; ++c)
            left[c] = uint8_t(c);
        int c = 0;
        while (c < 256) {
            if (ip >= coded.size())
                return -1;
            int count = coded[ip++];
            if (count >= 128) {
                c += count - 127;
                continue;
            }
            for (int k = 0; k <= count; ++k, ++c) {
                if (c > 255 || ip >= coded.size())
                    return -1;
                left[c] = coded[ip++];
                if (left[c] != c)
                    ++ip;
            }
        }
        if (c != 256 || ip + 2 > coded.size())
            return -1;
        EXPECT_EQ(left[255], 255) << "piece " << pieces << " uses code 255 for a pair";
        size_t len = size_t(coded[ip]) << 8 | coded[ip + 1];
        EXPECT_GE(len, 1u);
        EXPECT_LE(len, 2048u);
        ip += 2 + len;
        ++pieces;
    }
    return ip == coded.size() ? pieces : -1;
}

Bytes TextData(size_t size, uint32_t seed) {
    static const char *words[] = {"the",    "asset",  "kuid",  "config", "texture", "mesh",
                                  "=",      "\n",     "{",     "}",      "  ",      "name",
                                  "0.5",    "region", "track", "1",      "author",  "\"",
                                  "script", ";",      "value", "of",     "and",     "with"};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        const char *w = words[rng() % (sizeof words / sizeof *words)];
        out.insert(out.end(), w, w + std::strlen(w));
        out.push_back(' ');
    }
    out.resize(size);
    return out;
}

Bytes BinaryData(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    int32_t id = 1000;
    while (out.size() < size) {
        // little-endian records: int32 id, float x, float y, uint16 flags
        id += int32_t(rng() % 3);
        float x = float(rng() % 1000) * 0.25f;
        float y = float(rng() % 50) * 0.5f;
        uint16_t flags = uint16_t(rng() % 4);
        uint8_t rec[14];
        uint32_t xb, yb;
        std::memcpy(&xb, &x, 4);
        std::memcpy(&yb, &y, 4);
        for (int i = 0; i < 4; ++i) {
            rec[i] = uint8_t(uint32_t(id) >> (8 * i));
            rec[4 + i] = uint8_t(xb >> (8 * i));
            rec[8 + i] = uint8_t(yb >> (8 * i));
        }
        rec[12] = uint8_t(flags);
        rec[13] = uint8_t(flags >> 8);
        out.insert(out.end(), rec, rec + 14);
    }
    out.resize(size);
    return out;
}

Bytes AllValues(size_t size) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = uint8_t(i * 7 + (i >> 8));
    return out;
}

Bytes SmallAlphabet(size_t size, uint32_t seed, int alphabet) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto &b : out)
        b = uint8_t('A' + rng() % unsigned(alphabet));
    return out;
}

Bytes Mixed(size_t size, uint32_t seed) {
    // Runs of random bytes between runs of text: pieces end on both limits.
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        if (rng() % 2) {
            Bytes t = TextData(rng() % 3000, rng());
            out.insert(out.end(), t.begin(), t.end());
        } else {
            size_t n = rng() % 700;
            for (size_t i = 0; i < n; ++i)
                out.push_back(uint8_t(rng()));
        }
    }
    out.resize(size);
    return out;
}

std::vector<int> Sizes() {
    std::vector<int> s;
    for (int i = 1; i <= 40; ++i)
        s.push_back(i);
    for (int v : {63, 64, 65, 127, 128, 129, 209, 210, 211, 255, 256, 257, 1000, 2047, 2048,
                  2049, 2050, 3001, 4095, 4096, 4097, 6143, 8191, 8192, 10000, 12289, 14000,
                  16381, 16383, 16384})
        s.push_back(v);
    return s;
}

void RoundTrip(const Bytes &plain) {
    Bytes coded = Compress(plain);
    ASSERT_LE(coded.size(), plain.size());
    if (coded.size() == plain.size()) {
        EXPECT_EQ(coded, plain) << "a raw chunk is a copy of the input";
        return;
    }
    EXPECT_GT(CheckPieces(coded), 0) << "coded chunk does not parse";
    Bytes back;
    ASSERT_EQ(Expand(coded, back), int(plain.size()));
    EXPECT_EQ(back, plain);
}

} // namespace

TEST(PairCodec, RoundTripsOverSizesAndKinds) {
    int coded = 0;
    for (int size : Sizes()) {
        const Bytes kinds[] = {
            TextData(size_t(size), uint32_t(size)),
            BinaryData(size_t(size), uint32_t(size) + 1),
            AllValues(size_t(size)),
            SmallAlphabet(size_t(size), uint32_t(size) + 2, 2),
            SmallAlphabet(size_t(size), uint32_t(size) + 3, 16),
            Mixed(size_t(size), uint32_t(size) + 4),
            Bytes(size_t(size), 0xFF),
        };
        for (size_t k = 0; k < sizeof kinds / sizeof *kinds; ++k) {
            SCOPED_TRACE(testing::Message() << "size " << size << " kind " << k);
            RoundTrip(kinds[k]);
            coded += Compress(kinds[k]).size() < size_t(size);
        }
    }
    EXPECT_GT(coded, 100); // most of them actually coded
}

TEST(PairCodec, RoundTripsOfRandomChunks) {
    std::mt19937 rng(777);
    for (int i = 0; i < 60; ++i) {
        int size = 1 + int(rng() % 16384);
        Bytes plain;
        switch (i % 4) {
        case 0: plain = TextData(size_t(size), rng()); break;
        case 1: plain = BinaryData(size_t(size), rng()); break;
        case 2: plain = Mixed(size_t(size), rng()); break;
        default: plain = SmallAlphabet(size_t(size), rng(), 1 + int(rng() % 60)); break;
        }
        SCOPED_TRACE(testing::Message() << "chunk " << i << " size " << size);
        RoundTrip(plain);
    }
}

TEST(PairCodec, DeepPairChainsRoundTrip) {
    // Few byte values and many different pairs: pieces with long runs of pair
    // codes in their tables.
    std::mt19937 rng(99);
    for (int alphabet : {3, 5, 8, 12}) {
        Bytes plain;
        while (plain.size() < 16384) {
            // a de Bruijn-like walk repeated with variations
            for (int a = 0; a < alphabet; ++a)
                for (int b = 0; b < alphabet; ++b) {
                    plain.push_back(uint8_t(a));
                    plain.push_back(uint8_t(b));
                    if (rng() % 5 == 0)
                        plain.push_back(uint8_t(rng() % unsigned(alphabet)));
                }
        }
        plain.resize(16384);
        SCOPED_TRACE(alphabet);
        RoundTrip(plain);
    }
}

// ---- Damaged input -------------------------------------------------------------

namespace {

struct DamagedCase {
    const char *name;
    Bytes coded;
    int error;
};

} // namespace

TEST(PairCodec, DamagedInputFailsQuickly) {
    const DamagedCase cases[] = {
        // 254 -> (255, 41), 255 -> (254, 42): each expands through the other.
        {"two-code cycle", {0xFE, 0xFE, 0x01, 0xFF, 0x41, 0xFE, 0x42, 0x00, 0x01, 0xFE},
         Vok::kPairCycle},
        // 254 -> (41, 254): its right byte is itself.
        {"code in its own right byte", {0xFE, 0xFE, 0x00, 0x41, 0xFE, 0x80, 0x00, 0x01, 0xFE},
         Vok::kPairCycle},
        // The cycle is found when the table is read, even with no data.
        {"cycle not used by the data",
         {0xFE, 0xFE, 0x01, 0xFF, 0x41, 0xFE, 0x42, 0x00, 0x01, 0x41}, Vok::kPairCycle},
        // Self-mapping runs of 127 + 127 + 3 codes.
        {"self-mapping runs past 256", {0xFE, 0xFE, 0x82, 0x00, 0x00}, Vok::kPairBadTable},
        // A pair run of 3 entries starting at 254.
        {"pair run past 256", {0xFE, 0xFE, 0x02, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46},
         Vok::kPairBadTable},
        {"table cut after a count byte", {0xFE, 0xFE}, Vok::kPairTruncated},
        {"table cut inside a run", {0xFE, 0xFE, 0x01, 0xFF}, Vok::kPairTruncated},
        {"table cut before a right byte", {0xFE, 0xFE, 0x01, 0x41, 0x42, 0x43},
         Vok::kPairTruncated},
        {"no length", {0xFE, 0xFE, 0x81}, Vok::kPairTruncated},
        {"half a length", {0xFE, 0xFE, 0x81, 0x00}, Vok::kPairTruncated},
        {"data shorter than the length", {0xFE, 0xFE, 0x81, 0x00, 0x05, 0x41, 0x41},
         Vok::kPairTruncated},
        {"length FFFF", {0xFE, 0xFE, 0x81, 0xFF, 0xFF, 0x41}, Vok::kPairTruncated},
        {"second piece cut short",
         {0xFE, 0xFE, 0x81, 0x00, 0x01, 0x41, 0xFE, 0xFE, 0x81, 0x00}, Vok::kPairTruncated},
    };
    for (const DamagedCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Expand(c.coded, out), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

TEST(PairCodec, AllCodesMappingToPairsIsACycle) {
    // Every code maps to a pair: nothing would ever be output.
    Bytes coded{0x7F};
    for (int c = 0; c < 128; ++c)
        coded.insert(coded.end(), {uint8_t(c + 1), uint8_t(c)});
    coded.push_back(0x7F);
    for (int c = 128; c < 256; ++c)
        coded.insert(coded.end(), {uint8_t(c + 1), uint8_t(c)});
    coded.insert(coded.end(), {0x00, 0x01, 0x10});
    Bytes out;
    EXPECT_EQ(Expand(coded, out), Vok::kPairCycle);
}

TEST(PairCodec, DeepAcyclicTableExpands) {
    // c -> (c-1, 00) for c = 1..254: code 254 expands to 255 zero bytes through
    // a chain 254 codes deep.
    Bytes coded{0x80, 0x7F};
    for (int c = 1; c <= 128; ++c)
        coded.insert(coded.end(), {uint8_t(c - 1), 0x00});
    coded.push_back(0x7D);
    for (int c = 129; c <= 254; ++c)
        coded.insert(coded.end(), {uint8_t(c - 1), 0x00});
    coded.insert(coded.end(), {0x80, 0x00, 0x02, 0xFE, 0xFF}); // 255 maps to itself
    Bytes out;
    ASSERT_EQ(Expand(coded, out), 256);
    Bytes want(255, 0);
    want.push_back(0xFF);
    EXPECT_EQ(out, want);
}

TEST(PairCodec, ExpansionStopsAtTheBuffersEnd) {
    Bytes out;
    // 2048 zeros into 2047 bytes.
    EXPECT_EQ(Expand(kZeros2048Coded, out, 2047), Vok::kPairOverflow);
    EXPECT_EQ(Expand(kZeros2048Coded, out, 2048), 2048);
    EXPECT_EQ(Expand(kZeros2048Coded, out, 0), Vok::kPairOverflow);

    // Nine 2048-byte pieces into the 16384-byte chunk buffer, through the
    // three-argument form the file layer uses.
    Bytes nine;
    for (int i = 0; i < 9; ++i)
        nine.insert(nine.end(), kZeros2048Coded.begin(), kZeros2048Coded.end());
    std::vector<uint8_t> buffer(kPairChunkSize + 64, 0xCD);
    EXPECT_EQ(PairExpand(buffer.data(), nine.data(), int(nine.size())), Vok::kPairOverflow);
    for (size_t i = kPairChunkSize; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0xCD) << "wrote past the chunk buffer";
    EXPECT_EQ(PairExpand(buffer.data(), nine.data(), int(nine.size()) - 28), 16384);

    // A small table that doubles 16 times: 254 -> (253,253), ..., 239 -> (41,41).
    Bytes bomb{0xFE, 0xEF, 0x0F};
    for (int c = 239; c <= 254; ++c) {
        const uint8_t half = c == 239 ? 0x41 : uint8_t(c - 1);
        bomb.insert(bomb.end(), {half, half});
    }
    bomb.insert(bomb.end(), {0x80, 0x00, 0x02, 0xFE, 0xFE}); // 2 x 65536 bytes
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PairExpand(buffer.data(), bomb.data(), int(bomb.size())), Vok::kPairOverflow);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(PairCodec, ExpandArguments) {
    uint8_t buf[16] = {};
    EXPECT_EQ(PairExpand(buf, 16, buf, 0), 0); // no pieces
    EXPECT_EQ(PairExpand(buf, 16, nullptr, 0), 0);
    EXPECT_EQ(PairExpand(buf, -1, buf, 3), Vok::kPairBadArgument);
    EXPECT_EQ(PairExpand(buf, 16, buf, -1), Vok::kPairBadArgument);
    EXPECT_EQ(PairExpand(nullptr, 16, buf, 3), Vok::kPairBadArgument);
    EXPECT_EQ(PairExpand(buf, 16, nullptr, 3), Vok::kPairBadArgument);
}

TEST(PairCodec, EveryCutOfACodedChunkFails) {
    // Cutting a coded chunk anywhere but at a piece boundary is an error.
    Bytes plain = Concat({Repeat("ab", 8), Bytes(2048 - 16, 'q'), TextData(3000, 5)});
    Bytes coded = Compress(plain);
    ASSERT_LT(coded.size(), plain.size());
    // Find the piece boundaries.
    std::vector<size_t> boundaries{0};
    for (size_t cut = 1; cut <= coded.size(); ++cut) {
        Bytes prefix(coded.begin(), coded.begin() + long(cut));
        Bytes out;
        int n = Expand(prefix, out);
        if (n >= 0)
            boundaries.push_back(cut);
        else
            EXPECT_EQ(n, Vok::kPairTruncated) << "cut at " << cut;
    }
    EXPECT_EQ(boundaries.size(), size_t(CheckPieces(coded)) + 1);
    EXPECT_EQ(boundaries.back(), coded.size());
}

TEST(PairCodec, RandomDamageNeverHangsOrOverruns) {
    std::mt19937 rng(4242);
    std::vector<Bytes> sources = {TextData(16384, 1), BinaryData(16384, 2), Bytes(16384, 0),
                                  Mixed(16384, 3)};
    std::vector<Bytes> codedChunks;
    for (const Bytes &p : sources)
        codedChunks.push_back(Compress(p));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000; ++i) {
        Bytes c = codedChunks[size_t(i) % codedChunks.size()];
        int flips = 1 + int(rng() % 8);
        for (int k = 0; k < flips; ++k)
            c[rng() % c.size()] ^= uint8_t(1u << (rng() % 8));
        if (rng() % 3 == 0)
            c.resize(rng() % c.size());
        Bytes out;
        int n = Expand(c, out);
        EXPECT_GE(n, Vok::kPairBadArgument + 1);
        EXPECT_LE(n, kPairChunkSize);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// ---- Expansion against the format's own definition -----------------------------

namespace {

// The expansion as the format defines it, one byte at a time: a table per
// piece, then a stack from which bytes are taken before the input, a pair
// pushing its right byte and then its left one. Damage gives the same errors
// in the same order: the table and the length first, then a cycle anywhere
// in the table, then the output buffer's end. `written` receives the bytes
// output before the result.
int ReferenceExpand(const Bytes &in, int capacity, Bytes &written) {
    written.clear();
    size_t ip = 0;
    while (ip < in.size()) {
        int left[256], right[256];
        for (int c = 0; c < 256; ++c) {
            left[c] = c;
            right[c] = 0;
        }
        int c = 0;
        while (c < 256) {
            if (ip >= in.size()) return Vok::kPairTruncated;
            const int count = in[ip++];
            if (count >= 128) {
                c += count - 127;
                if (c > 256) return Vok::kPairBadTable;
                continue;
            }
            if (c + count + 1 > 256) return Vok::kPairBadTable;
            for (int k = 0; k <= count; ++k, ++c) {
                if (ip >= in.size()) return Vok::kPairTruncated;
                left[c] = in[ip++];
                if (left[c] != c) {
                    if (ip >= in.size()) return Vok::kPairTruncated;
                    right[c] = in[ip++];
                }
            }
        }
        if (in.size() - ip < 2) return Vok::kPairTruncated;
        const size_t size = size_t(in[ip]) << 8 | in[ip + 1];
        ip += 2;
        if (size > in.size() - ip) return Vok::kPairTruncated;
        // A cycle: some code reaches itself (plain recursion over 256 codes).
        std::vector<int> state(256, 0);
        std::function<bool(int)> cyclic = [&](int code) {
            if (left[code] == code || state[code] == 2) return false;
            if (state[code] == 1) return true;
            state[code] = 1;
            if (cyclic(left[code]) || cyclic(right[code])) return true;
            state[code] = 2;
            return false;
        };
        for (int code = 0; code < 256; ++code)
            if (cyclic(code)) return Vok::kPairCycle;
        std::vector<int> stack;
        const size_t end = ip + size;
        for (;;) {
            int b;
            if (!stack.empty()) {
                b = stack.back();
                stack.pop_back();
            } else {
                if (ip == end) break;
                b = in[ip++];
            }
            if (left[b] == b) {
                if (int(written.size()) >= capacity) return Vok::kPairOverflow;
                written.push_back(uint8_t(b));
            } else {
                stack.push_back(right[b]);
                stack.push_back(left[b]);
            }
        }
    }
    return int(written.size());
}

// A coded piece of random shape: a table whose pair codes point anywhere
// (lower codes, higher codes, literals, now and then themselves), then data.
Bytes RandomPiece(std::mt19937 &rng) {
    Bytes out;
    std::vector<bool> pair(256);
    const int density = int(rng() % 4); // 0: few pairs ... 3: most codes pairs
    for (int c = 0; c < 256; ++c) pair[size_t(c)] = rng() % 8 < unsigned(1 + 2 * density);
    int c = 0;
    while (c < 256) {
        if (!pair[size_t(c)]) {
            int n = 0;
            while (c < 256 && !pair[size_t(c)] && n < 127) ++n, ++c;
            out.push_back(uint8_t(n + 127));
            continue;
        }
        int n = 0;
        const int start = c;
        while (c < 256 && pair[size_t(c)] && n < 128) ++n, ++c;
        out.push_back(uint8_t(n - 1));
        for (int k = start; k < start + n; ++k) {
            uint8_t l, r;
            switch (rng() % 4) {
            case 0: l = uint8_t(k + 1 + rng() % 8); r = uint8_t(k + 1 + rng() % 8); break; // higher codes
            case 1: l = uint8_t(rng()); r = uint8_t(rng()); break;                          // anywhere
            case 2: l = uint8_t(k - 1 - rng() % 4); r = uint8_t(rng() % 64); break;          // lower codes
            default: l = uint8_t(rng() % 32); r = uint8_t(rng() % 32); break;
            }
            if (rng() % 64 == 0) r = uint8_t(k); // a code in its own right half
            if (l == k) l = uint8_t(k ^ 1);
            out.push_back(l);
            out.push_back(r);
        }
    }
    const int size = int(rng() % 64);
    out.push_back(uint8_t(size >> 8));
    out.push_back(uint8_t(size));
    for (int i = 0; i < size; ++i) out.push_back(uint8_t(rng()));
    return out;
}

int ExpectSameAsReference(const Bytes &coded, int capacity, const char *what, int i) {
    Bytes want;
    const int expected = ReferenceExpand(coded, capacity, want);
    [&] {
    Bytes got(size_t(capacity) + 32, 0xCD);
    const int n = PairExpand(got.data(), capacity, coded.data(), int(coded.size()));
    ASSERT_EQ(n, expected) << what << " case " << i;
    ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << what << " case " << i;
    for (size_t k = size_t(capacity); k < got.size(); ++k)
        ASSERT_EQ(got[k], 0xCD) << what << " case " << i << ": wrote past the capacity";
    }();
    return expected;
}

} // namespace

TEST(PairCodec, ExpansionMatchesTheFormatsDefinitionOnDamagedInput) {
    std::mt19937 rng(9090);
    std::vector<Bytes> codedChunks;
    for (const Bytes &p : {TextData(16384, 7), BinaryData(16384, 8), Bytes(16384, 0), Mixed(16384, 9)})
        codedChunks.push_back(Compress(p));
    const int capacities[] = {kPairChunkSize, 5000, 2048, 100, 17, 16, 15, 1, 0};
    std::map<int, int> outcomes; // result (every length counts as 0) -> cases
    auto count = [&](int r) { ++outcomes[r > 0 ? 0 : r]; };
    for (int i = 0; i < 1500; ++i) {
        Bytes c = codedChunks[size_t(i) % codedChunks.size()];
        const int flips = int(rng() % 6);
        for (int k = 0; k < flips; ++k) c[rng() % c.size()] ^= uint8_t(1u << (rng() % 8));
        if (rng() % 4 == 0) c.resize(rng() % c.size());
        count(ExpectSameAsReference(c, capacities[size_t(i) % 9], "damaged chunk", i));
    }
    for (int i = 0; i < 1500; ++i) {
        Bytes c = RandomPiece(rng);
        if (rng() % 2) {
            Bytes second = RandomPiece(rng);
            c.insert(c.end(), second.begin(), second.end());
        }
        count(ExpectSameAsReference(c, capacities[size_t(i) % 9], "random table", i));
    }
    // Every kind of result came up, expansions most of all.
    for (int r : {0, int(Vok::kPairTruncated), int(Vok::kPairBadTable), int(Vok::kPairCycle),
                  int(Vok::kPairOverflow)})
        EXPECT_GE(outcomes[r], 20) << "result " << r;
}
