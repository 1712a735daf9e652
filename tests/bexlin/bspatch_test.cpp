// The in-memory application of a difference as vokdiff writes it: blocks
// built here from hand-made control triples, difference and extra bytes
// (each bzip2-coded), and damaged ones refused.
#include "bexlin/BsPatch.h"

#include <gtest/gtest.h>

#include <bzlib.h>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string Bz(const std::string &plain) {
    std::vector<char> out(plain.size() + plain.size() / 100 + 700);
    unsigned size = unsigned(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char *>(plain.data()), unsigned(plain.size()), 9, 0, 0),
              BZ_OK);
    return std::string(out.data(), size);
}

// An 8-byte sign-magnitude little-endian number.
std::string Off(int64_t value) {
    uint64_t magnitude = uint64_t(value < 0 ? -value : value);
    if (value < 0) magnitude |= uint64_t(1) << 63;
    std::string out;
    for (int i = 0; i < 8; ++i) out += char((magnitude >> (8 * i)) & 0xFF);
    return out;
}

std::string Triples(const std::vector<int64_t> &numbers) {
    std::string out;
    for (int64_t n : numbers) out += Off(n);
    return out;
}

std::string Patch(const std::string &control, const std::string &difference, const std::string &extra, int64_t newSize,
                  const char *magic = "BSDIFF40") {
    const std::string c = Bz(control), d = Bz(difference), e = Bz(extra);
    return std::string(magic, 8) + Off(int64_t(c.size())) + Off(int64_t(d.size())) + Off(newSize) + c + d + e;
}

bool Apply(const std::string &old, const std::string &patch, std::string &out, uint64_t limit = 1 << 20) {
    return ApplyBsDiff(reinterpret_cast<const unsigned char *>(old.data()), old.size(),
                       reinterpret_cast<const unsigned char *>(patch.data()), patch.size(), limit, out);
}

TEST(BsPatch, AppliesControlTriples) {
    const std::string old = "abcdef";
    const struct {
        std::vector<int64_t> control;
        std::string difference, extra, expected;
    } cases[] = {
        // Old bytes kept (difference of zeros), then new bytes from extra.
        {{6, 2, 0}, std::string(6, '\0'), "XY", "abcdefXY"},
        // A difference adds to the old bytes: 'a' + 1 = 'b'.
        {{3, 0, 0}, std::string("\x01\x01\x01", 3), "", "bcd"},
        // Seek back: copy "ab", then jump back 2 and copy "ab" again.
        {{2, 0, -2, 2, 0, 0}, std::string(4, '\0'), "", "abab"},
        // Reads past the old file's end add nothing.
        {{0, 0, 5, 3, 0, 0}, std::string(3, '\0'), "", std::string("f\0\0", 3)},
        // Nothing at all.
        {{}, "", "", ""},
    };
    for (const auto &c : cases) {
        std::string out;
        ASSERT_TRUE(Apply(old, Patch(Triples(c.control), c.difference, c.extra, int64_t(c.expected.size())), out))
            << c.expected;
        EXPECT_EQ(out, c.expected);
    }
}

TEST(BsPatch, DamagedDifferencesAreRefused) {
    const std::string old = "abcdef";
    const std::string good = Patch(Triples({6, 2, 0}), std::string(6, '\0'), "XY", 8);
    std::string flipped = good;
    flipped[40] = char(flipped[40] ^ 0x55); // inside the control block's coded bytes
    const struct {
        const char *what;
        std::string patch;
        uint64_t limit;
    } cases[] = {
        {"bad magic", Patch(Triples({6, 2, 0}), std::string(6, '\0'), "XY", 8, "BSDIFF41"), 1 << 20},
        {"short header", good.substr(0, 31), 1 << 20},
        {"cut short", good.substr(0, good.size() - 5), 1 << 20},
        {"bytes behind the extra block", good + "zz", 1 << 20},
        {"flipped control bytes", flipped, 1 << 20},
        {"new size over the limit", good, 7},
        {"negative new size", std::string("BSDIFF40") + Off(0) + Off(0) + Off(-1), 1 << 20},
        {"control block longer than the file", std::string("BSDIFF40") + Off(1000) + Off(0) + Off(1), 1 << 20},
        {"negative control length", std::string("BSDIFF40") + Off(-5) + Off(0) + Off(1), 1 << 20},
        {"add past the new size", Patch(Triples({9, 0, 0}), std::string(9, '\0'), "", 8), 1 << 20},
        {"copy past the new size", Patch(Triples({6, 5, 0}), std::string(6, '\0'), "XYZAB", 8), 1 << 20},
        {"negative add", Patch(Triples({-1, 2, 0}), "", "XY", 2), 1 << 20},
        {"control ends early", Patch(Triples({6, 0, 0}), std::string(6, '\0'), "", 8), 1 << 20},
        {"difference ends early", Patch(Triples({6, 2, 0}), std::string(3, '\0'), "XY", 8), 1 << 20},
        {"extra ends early", Patch(Triples({6, 2, 0}), std::string(6, '\0'), "X", 8), 1 << 20},
        {"seek out of range", Patch(Triples({0, 1, INT64_MAX, 1, 0, 0}), "\x01", "X", 2), 1 << 20},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_FALSE(Apply(old, c.patch, out, c.limit)) << c.what;
    }
}

// The new file's length in the header is outside input: a difference that
// states gigabytes but gives no bytes for them is refused with the memory
// of one piece, not of the stated length (the output grows only as the
// blocks give their bytes).
TEST(BsPatch, AStatedLengthWithoutItsBytesTakesLittleMemory) {
    const std::string old = "abcdef";
    const int64_t huge = int64_t(3) << 30;
    const struct {
        const char *what;
        std::string patch;
    } cases[] = {
        {"no control triple", Patch("", "", "", huge)},
        {"an add without its difference bytes", Patch(Triples({huge, 0, 0}), "", "", huge)},
        {"a copy without its extra bytes", Patch(Triples({0, huge, 0}), "", "", huge)},
        {"a short add, then a copy without its bytes", Patch(Triples({6, huge - 6, 0}), std::string(6, '\0'), "XY", huge)},
        {"nothing but the header", std::string("BSDIFF40") + Off(0) + Off(0) + Off(huge)},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_FALSE(Apply(old, c.patch, out, uint64_t(1) << 32)) << c.what;
        EXPECT_LE(out.capacity(), size_t(4) << 20) << c.what;
    }
}

// A new file longer than the room taken up front and than one piece, made
// of many triples and of one long copy: byte for byte what the triples
// say.
TEST(BsPatch, ALongNewFileGrowsAsItsBytesCome) {
    std::string old(1000, '\0');
    for (size_t i = 0; i < old.size(); ++i) old[i] = char('a' + i % 26);
    std::vector<int64_t> control;
    std::string difference, expected;
    // 1500 times the old file, every byte one higher: 1.5 MB from a few
    // hundred bytes of difference.
    for (int round = 0; round < 1500; ++round) {
        control.insert(control.end(), {1000, 0, -1000});
        difference += std::string(1000, '\x01');
        for (char ch : old) expected += char(ch + 1);
    }
    // Then 1.5 MiB of extra bytes in one copy.
    std::string extra((3u << 20) / 2, '\0');
    for (size_t i = 0; i < extra.size(); ++i) extra[i] = char('A' + (i / 1000) % 26);
    control.insert(control.end(), {0, int64_t(extra.size()), 0});
    expected += extra;
    const std::string patch = Patch(Triples(control), difference, extra, int64_t(expected.size()));
    ASSERT_LT(patch.size() + old.size(), expected.size() / 2);
    std::string out;
    ASSERT_TRUE(Apply(old, patch, out, uint64_t(1) << 32));
    EXPECT_TRUE(out == expected);
    EXPECT_EQ(out.size(), expected.size());
}

} // namespace
