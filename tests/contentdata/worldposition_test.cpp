/*
 * Tests WorldPosition, a point given as int16 tile coordinates plus float offsets x and y within
 * 720-unit tiles and a height z, along with the small TileCoords and Vec2 helpers. Normalize moves
 * whole tiles out of the offsets and sets the normalised flag; offsetting, interpolating, rotating
 * and snapping to the nearest step clear that flag. Comparisons, differences and grid cells are
 * worked out after bringing the other point into one tile, so the same place named from
 * neighbouring tiles compares equal. Bad inputs such as NaN, infinities and non-positive steps are
 * checked for defined results.
 */
#include "contentdata/WorldPosition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

// Builds a position directly from its parts without normalising it; the normalised flag is left at
// its default.
WorldPosition At(int16_t tx, int16_t ty, float x, float y, float z = 0) {
    WorldPosition p;
    p.tile = {tx, ty};
    p.x = x;
    p.y = y;
    p.z = z;
    return p;
}

} // namespace

// TileCoords compares and adds component by component.
TEST(TileCoords, SumDifferenceAndEquality) {
    TileCoords a{3, -4}, b{-1, 10};
    EXPECT_EQ(a + b, (TileCoords{2, 6}));
    EXPECT_EQ(a - b, (TileCoords{4, -14}));
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE((TileCoords{3, -4}) == a);
    EXPECT_TRUE((TileCoords{3, -3}) != a); // one component differs
    // Per component int16 arithmetic wraps.
    EXPECT_EQ((TileCoords{32767, 0}) + (TileCoords{1, 0}), (TileCoords{-32768, 0}));
    EXPECT_EQ((TileCoords{-32768, 0}) - (TileCoords{1, 0}), (TileCoords{32767, 0}));
}

TEST(Vec2, ScaleSumDifference) {
    Vec2 a{1.5f, -2}, b{0.5f, 4};
    Vec2 s = a * 2;
    EXPECT_EQ(s.x, 3.0f);
    EXPECT_EQ(s.y, -4.0f);
    Vec2 sum = a + b;
    EXPECT_EQ(sum.x, 2.0f);
    EXPECT_EQ(sum.y, 2.0f);
    Vec2 d = a - b;
    EXPECT_EQ(d.x, 1.0f);
    EXPECT_EQ(d.y, -6.0f);
}

// The same value is used for x and y, so both must step by the same number of tiles.
TEST(WorldPosition, NormalizeMovesWholeTiles) {
    struct Case {
        float value;
        int tileStep;
        float expected;
        float tolerance; // 0: exact
    };
    // Worked: -1440.5 / 720 is about -2.0007, so the position steps back three tiles and 2160 -
    // 1440.5 = 719.5 remains. 7200.25 steps ten tiles and leaves 0.25, and even -0.00001 steps
    // back a whole tile.
    const Case cases[] = {
        {0, 0, 0, 0},
        {360, 0, 360, 0},
        {719.5f, 0, 719.5f, 0},
        {720, 1, 0, 0},
        {1440, 2, 0, 0},
        {-0.5f, -1, 719.5f, 0},
        {-720, -1, 0, 0},
        {-1440.5f, -3, 719.5f, 0},
        {719.95f, 1, -0.05f, 1e-4f}, // the 0.0001 bias rolls it into the next tile
        {719.9f, 0, 719.9f, 0},       // 0.99986 + 0.0001 stays below 1
        {-0.00001f, -1, 719.99999f, 1e-3f},
        {7200.25f, 10, 0.25f, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        WorldPosition p = At(5, -7, c.value, c.value, 3);
        p.Normalize();
        EXPECT_TRUE(p.normalised);
        EXPECT_EQ(p.tile.x, 5 + c.tileStep);
        EXPECT_EQ(p.tile.y, -7 + c.tileStep);
        if (c.tolerance == 0) {
            EXPECT_EQ(p.x, c.expected);
            EXPECT_EQ(p.y, c.expected);
        } else {
            EXPECT_NEAR(p.x, c.expected, c.tolerance);
            EXPECT_NEAR(p.y, c.expected, c.tolerance);
        }
        EXPECT_EQ(p.z, 3.0f); // the height is not touched
    }
}

TEST(WorldPosition, NormalizeWrapsTheTileAndSurvivesBadValues) {
    // 32767 + 1 wraps to -32768 and -32768 - 1 wraps to 32767, as in TileCoords arithmetic, while
    // y -1 becomes 719 in the wrapped tile.
    WorldPosition p = At(32767, -32768, 720, -1);
    p.Normalize();
    EXPECT_EQ(p.tile.x, -32768);
    EXPECT_EQ(p.tile.y, 32767);
    EXPECT_EQ(p.x, 0.0f);
    EXPECT_EQ(p.y, 719.0f);

    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Only for NaN is the result pinned down: the tile stays put and the offset stays NaN.
    for (float v : {inf, -inf, nan, 1e30f, -1e30f, 3e12f}) {
        WorldPosition q = At(1, 2, v, v);
        q.Normalize(); // no crash, no undefined conversion
        EXPECT_TRUE(q.normalised);
        if (std::isnan(v)) {
            EXPECT_EQ(q.tile.x, 1);
            EXPECT_TRUE(std::isnan(q.x));
        }
    }
}

TEST(WorldPosition, RelativeToDifferenceAndEquals) {
    WorldPosition a = At(0, 0, 700, 10, 2);
    WorldPosition b = At(1, 0, -20, 10, 2); // the same point from the next tile
    // b lies at -20 + 720 = 700 in a's tile, so both name the same point.
    EXPECT_TRUE(a.Equals(b));
    EXPECT_TRUE(b.Equals(a));
    // b.RelativeTo(a) gives b's coordinates as seen from a's tile, here x 700.
    Vec3 r = b.RelativeTo(a);
    EXPECT_EQ(r.x, 700.0f);
    EXPECT_EQ(r.y, 10.0f);
    EXPECT_EQ(r.z, 2.0f);
    // Seen from b's tile, a is at 700 - 720 = -20.
    r = a.RelativeTo(b);
    EXPECT_EQ(r.x, -20.0f);

    // c is one tile on in y, where -710 + 720 = 10 in a's tile.
    WorldPosition c = At(0, 1, 700, -710, 2);
    EXPECT_TRUE(a.Equals(c));
    WorldPosition d = At(1, 0, -20, 10, 2.5f);
    EXPECT_FALSE(a.Equals(d)); // height differs

    WorldPosition e = At(-2, 3, 100, 200, 5);
    // From tile (1, 1), tile x -2 is three tiles back and tile y 3 is two tiles ahead, giving 100
    // - 2160 and 200 + 1440.
    r = e.RelativeTo(At(1, 1, 0, 0));
    EXPECT_EQ(r.x, 100.0f - 3 * 720);
    EXPECT_EQ(r.y, 200.0f + 2 * 720);
    EXPECT_EQ(r.z, 5.0f);

    Vec3 diff = a.Difference(At(-1, 0, 710, 0, 1)); // that point is 700 - (710 - 720) = 10 behind in x
    // Difference subtracts the other point, taken into a's tile, from a: that point's x is 710 -
    // 720 = -10, so 700 - (-10) = 710, with 10 - 0 for y and 2 - 1 for z.
    EXPECT_EQ(diff.x, 710.0f);
    EXPECT_EQ(diff.y, 10.0f);
    EXPECT_EQ(diff.z, 1.0f);

    // Far apart tiles: the full offset, no int16 wrap.
    WorldPosition far1 = At(-30000, 0, 0, 0);
    WorldPosition far2 = At(30000, 0, 0, 0);
    EXPECT_EQ(far2.RelativeTo(far1).x, 60000.0f * 720.0f);
}

// self.IsAfter(other) holds when self's y is greater than other's; on equal y, when its x is
// greater; and on equal x, when its z is greater, with other seen from self's tile. Equal points
// are not after each other.
TEST(WorldPosition, IsAfterOrdersByYThenXThenZ) {
    struct Case {
        WorldPosition other;
        bool after;
    };
    const WorldPosition self = At(0, 0, 100, 100, 10);
    const Case cases[] = {
        {At(0, 0, 500, 99, 50), true},    // y greater wins whatever x
        {At(0, 0, 0, 101, 0), false},     // y less
        {At(0, 0, 99, 100, 50), true},    // y equal, x greater
        {At(0, 0, 101, 100, 0), false},   // y equal, x less
        {At(0, 0, 100, 100, 9), true},    // x, y equal, z greater
        {At(0, 0, 100, 100, 10), false},  // equal
        {At(0, 0, 100, 100, 11), false},
        {At(0, -1, 100, 819, 0), true},   // y 819 - 720 = 99 seen from self's tile
        {At(1, 0, -620, 100, 11), false}, // x 100, z 11
    };
    for (const Case &c : cases) EXPECT_EQ(self.IsAfter(c.other), c.after) << c.other.x << " " << c.other.y;
}

TEST(WorldPosition, LerpInTheFirstPositionsTile) {
    WorldPosition a = At(0, 0, 100, 50, 0);
    a.normalised = true;
    // In a's tile, b is at x 820, so halfway gives (100 + 820) / 2 = 460, y 100 and z 5, still in
    // a's tile and not normalised.
    WorldPosition b = At(1, 0, 100, 150, 10);
    WorldPosition m = WorldPosition::Lerp(a, b, 0.5f);
    EXPECT_EQ(m.tile, a.tile);
    EXPECT_EQ(m.x, 460.0f);
    EXPECT_EQ(m.y, 100.0f);
    EXPECT_EQ(m.z, 5.0f);
    EXPECT_FALSE(m.normalised);
    // The two ends reproduce the inputs up to Equals, which compares across tiles.
    WorldPosition end = WorldPosition::Lerp(a, b, 1.0f);
    EXPECT_TRUE(end.Equals(b));
    WorldPosition start = WorldPosition::Lerp(a, b, 0.0f);
    EXPECT_TRUE(start.Equals(a));
}

TEST(WorldPosition, RotateAroundACentre) {
    const WorldPosition centre = At(2, 3, 10, 10, 5);
    // Relative to the centre, the point is at (10, 0); a quarter turn takes it to (0, 10), so it
    // lands at (10, 20) in the centre's tile.
    WorldPosition p = At(3, 3, -700, 10, 7); // x 20 in the centre's tile
    p.normalised = true;
    p.RotateAround(centre, float(std::numbers::pi / 2));
    EXPECT_EQ(p.tile, centre.tile);
    EXPECT_NEAR(p.x, 10.0f, 1e-4f);
    EXPECT_NEAR(p.y, 20.0f, 1e-4f);
    EXPECT_EQ(p.z, 7.0f); // centre.z + (7 - 5)
    EXPECT_FALSE(p.normalised);
    // A further half turn takes (0, 10) to (0, -10), giving (10, 0).
    p.RotateAround(centre, float(std::numbers::pi));
    EXPECT_NEAR(p.x, 10.0f, 1e-4f);
    EXPECT_NEAR(p.y, 0.0f, 1e-4f);
    WorldPosition q = At(2, 3, 13, 14, 5);
    // An angle of 0 leaves the offsets exactly as they were.
    q.RotateAround(centre, 0);
    EXPECT_EQ(q.x, 13.0f);
    EXPECT_EQ(q.y, 14.0f);
}

// With step 10, snapping moves x and y down to the multiple at or below, up to the one at or
// above, or to the nearest one with halfway values going up, so 15 gives 20 and -15 gives -10.
// SnapDown and SnapUp keep the normalised flag, while SnapNearest clears it.
TEST(WorldPosition, Snapping) {
    struct Case {
        float value;
        float down, up, nearest;
    };
    const Case cases[] = {
        {15, 10, 20, 20},
        {-15, -20, -10, -10},
        {14.9f, 10, 20, 10},
        {20, 20, 20, 20},
        {0, 0, 0, 0},
        {-0.1f, -10, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        WorldPosition p = At(0, 0, c.value, c.value, 1);
        p.normalised = true;
        p.SnapDown(10);
        EXPECT_EQ(p.x, c.down);
        EXPECT_EQ(p.y, c.down);
        EXPECT_TRUE(p.normalised); // left alone
        p = At(0, 0, c.value, c.value, 1);
        p.normalised = true;
        p.SnapUp(10);
        EXPECT_EQ(p.x, c.up);
        EXPECT_TRUE(p.normalised);
        p = At(0, 0, c.value, c.value, 1);
        p.normalised = true;
        p.SnapNearest(10);
        EXPECT_EQ(p.x, c.nearest);
        EXPECT_EQ(p.y, c.nearest);
        EXPECT_EQ(p.z, 1.0f);
        EXPECT_FALSE(p.normalised);
    }
    // A step that is not a positive number changes nothing.
    for (float step : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        WorldPosition p = At(0, 0, 15, 25);
        p.normalised = true;
        p.SnapNearest(step);
        p.SnapDown(step);
        p.SnapUp(step);
        EXPECT_EQ(p.x, 15.0f);
        EXPECT_EQ(p.y, 25.0f);
        EXPECT_TRUE(p.normalised);
    }
}

TEST(WorldPosition, GridCells) {
    uint32_t tileWord = 0;
    int32_t gx = 0, gy = 0;
    WorldPosition p = At(-2, 5, 730, 19, 0); // not normalised: x moves to the next tile
    // Normalising first takes x 730 to 10 in tile -1, so the cells are floor(10 / 4) = 2 and
    // floor(19 / 4) = 4. The tile word packs tile x -1 as 0xFFFF, with tile y 5 in the high half.
    p.GridCell(4, gx, gy, tileWord);
    EXPECT_TRUE(p.normalised);
    EXPECT_EQ(p.tile.x, -1);
    EXPECT_EQ(p.x, 10.0f);
    EXPECT_EQ(gx, 2);
    EXPECT_EQ(gy, 4);
    EXPECT_EQ(tileWord, 0x0005FFFFu); // x in the low half
    // Already normalised: left as it is, even with an offset outside the tile.
    WorldPosition q = At(0, 0, -3, 800);
    q.normalised = true;
    // Cells round down, so -3 / 2 = -1.5 gives -2, while 800 / 2 gives 400 even though 800 lies
    // beyond the tile.
    q.GridCell(2, gx, gy, tileWord);
    EXPECT_EQ(gx, -2);
    EXPECT_EQ(gy, 400);
    EXPECT_EQ(tileWord, 0u);
    // Centred: a copy moved by half a step and normalised.
    const WorldPosition r = At(7, 1, 718, 3);
    // Works on a copy, so the const r keeps x 718; the tile word carries tile y 1 in the high half
    // and tile x 8 in the low half.
    r.GridCellCentred(8, gx, gy, tileWord);
    EXPECT_EQ(gx, 0);  // 718 + 4 = 722 -> x 2 in tile 8
    EXPECT_EQ(gy, 0);  // 3 + 4 = 7
    EXPECT_EQ(tileWord, 0x00010008u);
    EXPECT_EQ(r.x, 718.0f);
    // Unusable values give saturated or zero cells, never undefined ones.
    WorldPosition s = At(0, 0, 5, std::numeric_limits<float>::quiet_NaN());
    s.normalised = true;
    // With step 0, the positive x saturates to INT32_MAX and the NaN y gives cell 0; below, a
    // negative x gives INT32_MIN.
    s.GridCell(0, gx, gy, tileWord);
    EXPECT_EQ(gx, INT32_MAX);
    EXPECT_EQ(gy, 0);
    s.x = -5;
    s.GridCell(0, gx, gy, tileWord);
    EXPECT_EQ(gx, INT32_MIN);
}

TEST(WorldPosition, OffsetClearsNormalised) {
    // Both Offset forms add to the offsets: 1 + 1 - 2 = 0, 2 + 1 + 0.5 = 3.5 and 3 + 1 + 4 = 8.
    WorldPosition p = At(0, 0, 1, 2, 3);
    p.normalised = true;
    p.Offset(Vec3{1, 1, 1});
    EXPECT_FALSE(p.normalised);
    p.normalised = true;
    p.Offset(-2, 0.5f, 4);
    EXPECT_EQ(p.x, 0.0f);
    EXPECT_EQ(p.y, 3.5f);
    EXPECT_EQ(p.z, 8.0f);
    EXPECT_FALSE(p.normalised);
}
