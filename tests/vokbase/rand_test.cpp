#include "vokbase/Rand.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <set>
#include <vector>

using Vok::Rand;

namespace {

// The generator step written out again from its definition: the partner of
// position p is p - 147, wrapping at 250.
uint32_t ModelStep(std::vector<uint32_t> &table, uint32_t &position) {
    uint32_t j = position >= 147 ? position - 147 : position + 250 - 147;
    uint32_t r = table[j] ^ table[position];
    table[position] = r;
    position = position == 249 ? 0 : position + 1;
    return r;
}

std::vector<uint32_t> TableOf(const Rand &r) { return std::vector<uint32_t>(r.Table(), r.Table() + Rand::kTableSize); }

} // namespace

TEST(Rand, StartsInADefinedState) {
    Rand r;
    EXPECT_EQ(r.Position(), 0u);
    // Words of the seed-1 fill, worked out from the linear congruential
    // sequence: state1 = 1 x 6364136223846793005 + 1442695040888963407
    // = 7806831264735756412, whose high half is 0x6C576FAC.
    const uint32_t *t = r.Table();
    EXPECT_EQ(t[0], 0x6C576FACu);
    EXPECT_EQ(t[1], 0x826886B3u);
    EXPECT_EQ(t[2], 0xA5FAE199u);
    EXPECT_EQ(t[3], 0xE20355CDu); // word 3: bit 31 forced on
    EXPECT_EQ(t[4], 0xCBA276B4u);
    EXPECT_EQ(t[103], 0xFE2BFC94u);
    EXPECT_EQ(t[249], 0x4AA86903u);
    EXPECT_EQ(r.SecondTable()[0], 0x9D069E0Fu);
    EXPECT_EQ(r.SecondTable()[99], 0x33F7DA4Bu);
    // Two fresh generators give the same sequence.
    Rand a, b;
    for (int i = 0; i < 600; ++i) ASSERT_EQ(a.NextInt(), b.NextInt());
}

TEST(Rand, ExactSequenceFromTheDefaultSeed) {
    Rand r;
    const uint32_t expected[] = {0x927C9338u, 0xBA0068AFu, 0x03B879E2u, 0x8A45DFE5u, 0x802F7152u, 0x8020F83Au};
    for (uint32_t e : expected) EXPECT_EQ(uint32_t(r.NextInt()), e);
    Rand s;
    EXPECT_EQ(s.NextInt(), -1837329608); // 0x927C9338 as a signed int
    for (int i = 1; i < 147; ++i) s.NextInt();
    EXPECT_EQ(uint32_t(s.NextInt()), 0x8AFB123Cu); // the 148th word
    for (int i = 148; i < 249; ++i) s.NextInt();
    EXPECT_EQ(uint32_t(s.NextInt()), 0x4D55CBF9u); // the 250th word (position 249)
    EXPECT_EQ(s.Position(), 0u);
    EXPECT_EQ(uint32_t(s.NextInt()), 0x6C576FA9u); // position 0 again
}

TEST(Rand, PartnerWordsAndWrap) {
    Rand r;
    r.Seed(12345);
    std::vector<uint32_t> table = TableOf(r);
    // Position 0: partner word 103.
    const uint32_t first = table[0] ^ table[103];
    EXPECT_EQ(uint32_t(r.NextInt()), first);
    EXPECT_EQ(r.Table()[0], first);
    EXPECT_EQ(r.Position(), 1u);
    while (r.Position() != 147) r.NextInt();
    // Position 147: partner word 0 (as rewritten by the first call).
    table = TableOf(r);
    EXPECT_EQ(uint32_t(r.NextInt()), table[0] ^ table[147]);
    while (r.Position() != 249) r.NextInt();
    table = TableOf(r);
    EXPECT_EQ(uint32_t(r.NextInt()), table[102] ^ table[249]);
    EXPECT_EQ(r.Position(), 0u); // after position 249 comes position 0
}

TEST(Rand, MatchesTheStepDefinitionOverManyRounds) {
    Rand r;
    r.Seed(0xDEADBEEFCAFEull);
    std::vector<uint32_t> table = TableOf(r);
    uint32_t position = 0;
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(uint32_t(r.NextInt()), ModelStep(table, position)) << i;
}

TEST(Rand, SeedForcesIndependentDiagonalWords) {
    for (uint64_t seed : {0ull, 1ull, 42ull, ~0ull}) {
        Rand r;
        r.Seed(seed);
        for (uint32_t j = 0; j < 32; ++j) {
            const uint32_t word = r.Table()[7 * j + 3];
            EXPECT_EQ(word >> (31 - j), 1u) << "seed " << seed << " word " << j;
        }
    }
}

TEST(Rand, RandomiseSeedsFromTheClock) {
    Rand fixed;
    Rand a;
    a.Randomise();
    Rand b;
    b.Randomise();
    EXPECT_EQ(a.Position(), 0u);
    for (uint32_t j = 0; j < 32; ++j) EXPECT_EQ(a.Table()[7 * j + 3] >> (31 - j), 1u);
    std::vector<int> sa, sb, sf;
    for (int i = 0; i < 8; ++i) {
        sa.push_back(a.NextInt());
        sb.push_back(b.NextInt());
        sf.push_back(fixed.NextInt());
    }
    EXPECT_NE(sa, sf);
    EXPECT_NE(sa, sb);
}

TEST(Rand, NextIntOverARange) {
    Rand r;
    // The first words 0x927C9338, 0xBA0068AF, 0x03B879E2, 0x8A45DFE5 scaled
    // to 256: (word x 256) >> 32 is the word's top byte.
    EXPECT_EQ(r.NextInt(0, 256), 0x92);
    EXPECT_EQ(r.NextInt(0, 256), 0xBA);
    EXPECT_EQ(r.NextInt(0, 256), 0x03);
    EXPECT_EQ(r.NextInt(0, 256), 0x8A);
    // (0x802F7152 x 20) >> 32 = 10, so -10 + 10.
    EXPECT_EQ(r.NextInt(-10, 10), 0);
    // Empty and reversed ranges give lo and draw nothing.
    const uint32_t before = r.Position();
    EXPECT_EQ(r.NextInt(5, 5), 5);
    EXPECT_EQ(r.NextInt(7, 3), 7);
    EXPECT_EQ(r.Position(), before);

    std::set<int> seen;
    for (int i = 0; i < 20000; ++i) {
        int v = r.NextInt(0, 256);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 256);
        seen.insert(v);
        v = r.NextInt(-3, 4);
        ASSERT_GE(v, -3);
        ASSERT_LT(v, 4);
        v = r.NextInt(INT_MIN, INT_MAX);
        ASSERT_LT(v, INT_MAX);
    }
    EXPECT_EQ(seen.size(), 256u);
}
