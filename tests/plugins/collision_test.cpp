// The collision tree and its parts: the exact-point map that welds vertices,
// the block chain it allocates from, the geometric routines, the compact tree
// (hand-worked hits, 3-byte references, boxes that must enclose) and its
// segment test against testing every triangle.
#include "kelvaro/plugins/MXAxisBoxTree.h"
#include "kelvaro/plugins/MXMapKDTree.h"
#include "kelvaro/plugins/MXMemoryChain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using PointMap = MXMapKDTree<int, float, 3, 4000>;

// ---------------------------------------------------------------- memory chain

TEST(MXMemoryChain, HandsOutWholeElementsBlockByBlock) {
    // The chain is asked for 20-byte elements from blocks of 80000 bytes, which is 80000 / 20 =
    // 4000 elements per block, so the 4001 calls below must open exactly one more block.
    MXMemoryChain chain(80000, 20);
    EXPECT_EQ(chain.BlockCount(), 0u);
    std::vector<uint8_t *> got;
    for (int i = 0; i < 4001; ++i) got.push_back(static_cast<uint8_t *>(chain.Allocate()));
    // 4000 elements of 20 bytes fill one block exactly; the next opens a second.
    EXPECT_EQ(chain.BlockCount(), 2u);
    // The spacing check stops at element 3999 because element 4000 comes from the second block,
    // whose address says nothing about the first; inside one block elements sit back to back with
    // no padding.
    for (int i = 1; i < 4000; ++i) EXPECT_EQ(got[i] - got[i - 1], 20);
    // Clear gives every block back, and the Allocate after it shows the chain still works by
    // opening a fresh block.
    chain.Clear();
    EXPECT_EQ(chain.BlockCount(), 0u);
    EXPECT_NE(chain.Allocate(), nullptr);
    // A 16-byte block cannot hold one 20-byte element, so Allocate returns nullptr rather than
    // part of an element.
    MXMemoryChain tooSmall(16, 20);
    EXPECT_EQ(tooSmall.Allocate(), nullptr);
}

// ---------------------------------------------------------------- point map

TEST(MXMapKDTree, EmptyDuplicatesAndSignedZero) {
    PointMap map;
    std::vector<int> found;
    const float a[3] = {1, 2, 3};
    // Find returns the number of matches and fills the vector; an empty map gives 0.
    EXPECT_EQ(map.Find(a, found), 0u);
    // The same key inserted twice is kept as two entries, and both values come back.
    map.Insert(a, 7);
    map.Insert(a, 8);
    ASSERT_EQ(map.Find(a, found), 2u);
    // Sorting because the test does not depend on the order in which Find reports duplicates.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int>{7, 8}));
    const float plusZero[3] = {0.0f, 0.0f, 1.0f};
    const float minusZero[3] = {-0.0f, 0.0f, 1.0f};
    // Keys are matched as float values: +0 and -0 are equal numbers, so a query with -0 finds the
    // entry stored with +0.
    map.Insert(plusZero, 9);
    EXPECT_EQ(map.Find(minusZero, found), 1u);
    EXPECT_EQ(found[0], 9);
    // One float step above 3 is already a different key: matching is exact, with no tolerance.
    const float near[3] = {1, 2, std::nextafter(3.0f, 4.0f)};
    EXPECT_EQ(map.Find(near, found), 0u);
}

TEST(MXMapKDTree, AutomaticPolicyRebuildsAtTheQueryAfterElevenPending) {
    PointMap map;
    std::vector<int> found;
    const float q[3] = {0, 0, 0};
    for (int i = 0; i < 10; ++i) {
        const float p[3] = {float(i), 1, 1};
        map.Insert(p, i);
    }
    map.Find(q, found);
    EXPECT_EQ(map.BuiltCount(), 0u); // 10 pending never rebuild
    const float p[3] = {10, 1, 1};
    map.Insert(p, 10);
    EXPECT_EQ(map.BuiltCount(), 0u); // checked at the query, not the insert
    map.Find(q, found);
    // Together with the check above, this shows two conditions: 10 pending with nothing built stay
    // pending, while the 11th makes the query move all 11 into the built part.
    EXPECT_EQ(map.BuiltCount(), 11u);
    EXPECT_EQ(map.PendingCount(), 0u);

    // pending x 8 > built: 11 pending against 100 built do not rebuild, 13 do.
    PointMap big;
    for (int i = 0; i < 100; ++i) {
        const float r[3] = {float(i), 0, 0};
        big.Insert(r, i);
    }
    // An explicit Rebuild puts all 100 into the built part, so the pending count starts again from
    // zero.
    big.Rebuild();
    for (int i = 0; i < 12; ++i) {
        const float r[3] = {float(i), 5, 0};
        big.Insert(r, i);
    }
    // 12 pending: 12 × 8 = 96 is not above 100 built, so this query leaves them pending.
    big.Find(q, found);
    EXPECT_EQ(big.BuiltCount(), 100u);
    const float r[3] = {50, 5, 0};
    big.Insert(r, 50);
    // 13 pending: 13 × 8 = 104 is above 100, so this query rebuilds with 100 + 13 = 113 built.
    big.Find(q, found);
    EXPECT_EQ(big.BuiltCount(), 113u);
}

TEST(MXMapKDTree, PoliciesAgreeWithALinearScan) {
    struct Case {
        int32_t policy;
        bool atQuery;
    };
    // Besides the named policies, the raw values 5 and 0 also go through SetInsertPolicy; whatever
    // each value selects, the answers must match the scan.
    const Case cases[] = {{PointMap::kAutomatic, true}, {PointMap::kAutomatic, false}, {PointMap::kNeverRebuild, true},
                          {PointMap::kAlwaysRebuild, false}, {5, false}, {0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "policy " << c.policy << (c.atQuery ? " at query" : " at insert"));
        // The generator is reseeded for each case, so every policy sees the same points and
        // queries, and a failure repeats.
        std::mt19937 random(1234);
        std::uniform_int_distribution<int> coordinate(0, 7); // small grid: many equal keys and ties
        PointMap map;
        map.SetInsertPolicy(c.policy);
        map.SetRebuildAtQuery(c.atQuery);
        std::vector<std::array<float, 3>> points;
        std::vector<int> found;
        for (int i = 0; i < 1500; ++i) {
            std::array<float, 3> p{float(coordinate(random)), float(coordinate(random)), float(coordinate(random))};
            points.push_back(p);
            map.Insert(p.data(), i);
            // A query after every 37th insert, starting at insert 0, meets the map at many
            // different pending counts between rebuilds.
            if (i % 37 == 0) {
                std::array<float, 3> q{float(coordinate(random)), float(coordinate(random)), float(coordinate(random))};
                std::vector<int> expected;
                // The scan walks indices in ascending order, so the expected list is already
                // sorted and only the map's answer needs sorting.
                for (int k = 0; k <= i; ++k)
                    if (points[size_t(k)] == q) expected.push_back(k);
                map.Find(q.data(), found);
                std::sort(found.begin(), found.end());
                ASSERT_EQ(found, expected) << "after insert " << i;
            }
        }
    }
}

// The tail is compared sixteen keys at a time as bit patterns: signed zeros
// must still meet, NaN must meet nothing, and a key in any lane of a block or
// in the short rest after the blocks must be found.
TEST(MXMapKDTree, TailBlocksKeepFloatEquality) {
    PointMap map;
    // Never rebuilding keeps all 37 entries in the pending tail, which is what the check on
    // BuiltCount confirms.
    map.SetInsertPolicy(PointMap::kNeverRebuild);
    const float nan = std::nanf("");
    for (int i = 0; i < 37; ++i) { // two blocks of 16 and a rest of 5
        // Row 20 stores -0 in y and row 33 stores NaN in z; every other row holds +0 and 2.
        const float p[3] = {float(i), i == 20 ? -0.0f : 0.0f, i == 33 ? nan : 2.0f};
        map.Insert(p, i);
    }
    EXPECT_EQ(map.BuiltCount(), 0u);
    std::vector<int> found;
    // 0 and 15 are the first and last lanes of the first block, 16 and 31 those of the second, 32
    // and 36 lie in the rest of five, and 20 is the row whose stored zero is negative.
    for (int i : {0, 15, 16, 20, 31, 32, 36}) {
        const float q[3] = {float(i), i == 20 ? 0.0f : -0.0f, 2.0f}; // the other zero
        ASSERT_EQ(map.Find(q, found), 1u) << i;
        EXPECT_EQ(found[0], i);
    }
    const float stored[3] = {33, 0, nan}, query[3] = {33, 0, 2}, nanQuery[3] = {nan, 0, 2};
    // Even the exact stored NaN key is not found, since NaN is unequal to itself; row 33 with z =
    // 2 does not exist, and a NaN query meets nothing.
    EXPECT_EQ(map.Find(stored, found), 0u);
    EXPECT_EQ(map.Find(query, found), 0u);
    EXPECT_EQ(map.Find(nanQuery, found), 0u);
}

// Rebuilding every thousand inserts keeps a few balanced runs (each merged
// into a larger one when it is not more than twice as small), and every key
// is still found once, wherever it went.
TEST(MXMapKDTree, ManyRebuildsKeepFewRunsAndFindEverything) {
    PointMap map;
    std::vector<int> found;
    const int count = 60000;
    // The three coordinates are the digits of i in a mixed base 97, 89, then the rest, so every
    // key differs; for example i = 8634 gives (1, 0, 1).
    auto key = [](int i, float out[3]) {
        out[0] = float(i % 97);
        out[1] = float((i / 97) % 89);
        out[2] = float(i / (97 * 89));
    };
    uint32_t mostRuns = 0;
    for (int i = 0; i < count; ++i) {
        float p[3];
        key(i, p);
        map.Insert(p, i);
        if (i % 500 == 0) {
            ASSERT_EQ(map.Find(p, found), 1u);
            ASSERT_EQ(found[0], i);
            mostRuns = std::max(mostRuns, map.RunCount());
            // The automatic policy: never more than 1,000 pending after a query.
            ASSERT_LE(map.PendingCount(), 1000u);
            // Built plus pending must equal every insert so far, so no rebuild may drop or
            // duplicate an entry.
            ASSERT_EQ(map.BuiltCount() + map.PendingCount(), uint32_t(i + 1));
        }
    }
    EXPECT_LE(mostRuns, 12u);
    // A final Rebuild leaves a single built set holding all 60000 entries.
    map.Rebuild();
    EXPECT_EQ(map.BuiltCount(), uint32_t(count));
    EXPECT_EQ(map.PendingCount(), 0u);
    for (int i = 0; i < count; i += 7) {
        float p[3];
        key(i, p);
        ASSERT_EQ(map.Find(p, found), 1u) << i;
        ASSERT_EQ(found[0], i);
    }
    // 0.5 falls between the whole-number grid coordinates, so no key can equal it.
    const float absent[3] = {0.5f, 0, 0};
    EXPECT_EQ(map.Find(absent, found), 0u);
}

TEST(MXMapKDTree, KeysThatAreNotNumbersNeverHangTheBalance) {
    PointMap map;
    // Rebuilding on every insert sorts keys containing NaN again and again; the test passes only
    // if each rebuild finishes.
    map.SetInsertPolicy(PointMap::kAlwaysRebuild);
    map.SetRebuildAtQuery(false);
    const float nan = std::nanf("");
    for (int i = 0; i < 200; ++i) {
        // Rows divisible by 3 have NaN in x and rows divisible by 7 have NaN in z, so neither can
        // ever be found.
        const float p[3] = {i % 3 == 0 ? nan : float(i), float(i % 5), i % 7 == 0 ? nan : 1.0f};
        map.Insert(p, i);
    }
    std::vector<int> found;
    const float q[3] = {3, 3, 1};
    EXPECT_EQ(map.Find(q, found), 0u); // 3 is a NaN row
    // Row 4 is a multiple of neither 3 nor 7 and has y = 4 % 5 = 4 and z = 1; x is unique per row,
    // so exactly one match is expected.
    const float r[3] = {4, 4, 1};
    ASSERT_EQ(map.Find(r, found), 1u);
    EXPECT_EQ(found[0], 4);
}

// ---------------------------------------------------------------- geometry

TEST(CollisionGeometry, RayTriangleBothFacesAndBehind) {
    // The triangle lies in the plane z = 1, and (b − a) × (c − a) = (1, 0, 0) × (0, 1, 0) points
    // along +z, the side the one-sided test treats as front.
    const float a[3] = {0, 0, 1}, b[3] = {1, 0, 1}, c[3] = {0, 1, 1};
    struct Case {
        float origin[3];
        float direction[3];
        bool twoSided;
        bool hit;
        float t;
    };
    // t counts lengths of the direction vector: from z = 5 down to z = 1 is 4, from z = -5 up is
    // 6; (0.75, 0.75) has x + y = 1.5 > 1, so it lies outside the hypotenuse.
    const Case cases[] = {
        {{0.25f, 0.25f, 5}, {0, 0, -1}, false, true, 4},   // front face
        {{0.25f, 0.25f, -5}, {0, 0, 1}, false, false, 0},  // back face, one-sided
        {{0.25f, 0.25f, -5}, {0, 0, 1}, true, true, 6},    // back face, two-sided
        {{0.25f, 0.25f, 5}, {0, 0, 1}, true, false, 0},    // triangle behind the origin
        {{0.75f, 0.75f, 5}, {0, 0, -1}, true, false, 0},   // beside the hypotenuse
        {{0.25f, 0.25f, 5}, {1, 0, 0}, true, false, 0},    // parallel
        {{0.5f, 0.5f, 5}, {0, 0, -1}, false, true, 4},     // on the edge counts
    };
    for (const Case &k : cases) {
        // Starting from FLT_MAX lets any hit replace the nearest value.
        float nearest = FLT_MAX;
        EXPECT_EQ(IntersectRayTriangle(a, b, c, k.twoSided, k.origin, k.direction, nearest), k.hit)
            << k.origin[0] << "," << k.origin[1] << "," << k.origin[2];
        if (k.hit) {
            EXPECT_FLOAT_EQ(nearest, k.t);
        }
    }
    // Only a nearer hit replaces the nearest so far.
    float nearest = 3.0f;
    const float origin[3] = {0.25f, 0.25f, 5}, down[3] = {0, 0, -1};
    // The hit lies at t = 4, farther than 3, so the call reports false and keeps 3: its result
    // means the nearest value was replaced.
    EXPECT_FALSE(IntersectRayTriangle(a, b, c, false, origin, down, nearest));
    EXPECT_EQ(nearest, 3.0f);
}

TEST(CollisionGeometry, PlaneNormalAxesAndLength) {
    float n[3], offset;
    const float a[3] = {0, 0, 1}, b[3] = {1, 0, 1}, c[3] = {0, 1, 1};
    // The plane is written as n · p = offset: (0, 0, 1) · (0, 0, 1) = 1.
    ASSERT_TRUE(MakeTrianglePlane(a, b, c, n, offset));
    EXPECT_FLOAT_EQ(n[2], 1.0f);
    EXPECT_FLOAT_EQ(offset, 1.0f);
    const float d[3] = {2, 0, 1}; // on the line through a and b
    // Collinear corners give no plane: the call returns false and leaves a zero normal.
    EXPECT_FALSE(MakeTrianglePlane(a, b, d, n, offset));
    EXPECT_EQ(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 0.0f);

    struct AxisCase {
        float v[3];
        int order[3];
    };
    // Each order lists axis indices by decreasing absolute value, e.g. {-3, 1, -2} gives 0, 2, 1;
    // the all-equal case fixes the order produced for ties.
    const AxisCase axes[] = {
        {{1, 2, 3}, {2, 1, 0}},  {{1, 3, 2}, {1, 2, 0}}, {{2, 3, 1}, {1, 0, 2}}, {{2, 1, 3}, {2, 0, 1}},
        {{3, 2, 1}, {0, 1, 2}},  {{3, 1, 2}, {0, 2, 1}}, {{-3, 1, -2}, {0, 2, 1}}, {{1, 1, 1}, {0, 2, 1}},
    };
    for (const AxisCase &k : axes) {
        int order[3];
        OrderAxesByMagnitude(k.v, order);
        EXPECT_EQ(std::vector<int>(order, order + 3), std::vector<int>(k.order, k.order + 3))
            << k.v[0] << " " << k.v[1] << " " << k.v[2];
    }

    float unit[3];
    const float v[3] = {3, 0, 4};
    // Near rather than exact comparisons leave room for an approximate length; the return value is
    // the length, 5 for (3, 0, 4).
    EXPECT_NEAR(NormalizeFast(v, unit), 5.0f, 1e-5f);
    EXPECT_NEAR(unit[0], 0.6f, 1e-6f);
    EXPECT_NEAR(unit[2], 0.8f, 1e-6f);
    const float zero[3] = {0, 0, 0};
    // A zero vector returns length 0 and a zero result instead of dividing by zero.
    EXPECT_EQ(NormalizeFast(zero, unit), 0.0f);
    EXPECT_EQ(unit[0], 0.0f);
}

// ---------------------------------------------------------------- the tree

// Triangles kept by identifier, as a mesh definition answers the tree.
struct Soup : MXAxisBoxTreeExternalGeometry {
    struct Triangle {
        float c[3][3];
        uint32_t id;
    };
    std::vector<Triangle> triangles;

    void Add(const float *a, const float *b, const float *c, uint32_t id) {
        Triangle t;
        for (int i = 0; i < 3; ++i) {
            t.c[0][i] = a[i];
            t.c[1][i] = b[i];
            t.c[2][i] = c[i];
        }
        t.id = id;
        triangles.push_back(t);
    }
    // The tree and ExpectBoxesEnclose read corners back through this by identifier; an unknown id
    // fails the test and leaves the corners unwritten.
    void GetTriangle(uint32_t id, float corners[3][3]) const override {
        for (const Triangle &t : triangles)
            if (t.id == id) {
                std::copy(&t.c[0][0], &t.c[0][0] + 9, &corners[0][0]);
                return;
            }
        ADD_FAILURE() << "asked for unknown id " << id;
    }
    // Feed only begins the build and adds the triangles; the caller still has to call FinishBuild.
    void Feed(MXAxisBoxTree &tree, uint32_t leafSize = 64) const {
        tree.BeginBuild(this, leafSize);
        for (const Triangle &t : triangles) tree.AddTriangle(t.c[0], t.c[1], t.c[2], t.id);
    }
};

Soup TwoLayers() {
    Soup soup;
    const float a0[3] = {0, 0, 0}, b0[3] = {1, 0, 0}, c0[3] = {0, 1, 0};
    const float a1[3] = {0, 0, 1}, b1[3] = {1, 0, 1}, c1[3] = {0, 1, 1};
    // MXTriangleId(1, 0) is expected back as 0x00010000 and MXTriangleId(0, 0) as 0, so the first
    // argument lands in the bits from 16 up.
    soup.Add(a0, b0, c0, MXTriangleId(0, 0));
    soup.Add(a1, b1, c1, MXTriangleId(1, 0));
    return soup;
}

TEST(MXAxisBoxTree, TwoLayersHitAsWorkedByHand) {
    Soup soup = TwoLayers();
    MXAxisBoxTree tree;
    soup.Feed(tree);
    ASSERT_TRUE(tree.FinishBuild());
    EXPECT_EQ(tree.NodeCount(), 1u); // two triangles: a single leaf
    // One node and two triangle references: 20 bytes for the node plus 3 for each reference.
    EXPECT_EQ(tree.GetMemorySize(), 20u + 2 * 3u);

    MXSegmentResult r;
    const float top[3] = {0.25f, 0.25f, 5}, bottom[3] = {0.25f, 0.25f, -5};
    // t is measured from the third argument: from top at z = 5 towards bottom at z = -5, length
    // 10, the z = 1 layer is met at 5 − 0.4 × 10 = 1, before the z = 0 layer at 0.5, so the nearer
    // wins.
    ASSERT_TRUE(tree.TestSegment(r, bottom, top));
    EXPECT_FLOAT_EQ(r.t, 0.4f);
    EXPECT_FLOAT_EQ(r.point[0], 0.25f);
    EXPECT_FLOAT_EQ(r.point[1], 0.25f);
    EXPECT_FLOAT_EQ(r.point[2], 1.0f);
    EXPECT_FLOAT_EQ(r.normal[2], 1.0f);
    EXPECT_EQ(r.id, 0x00010000);
    EXPECT_EQ(r.secondId, -1);

    const float offTop[3] = {0.75f, 0.75f, 5}, offBottom[3] = {0.75f, 0.75f, -5};
    EXPECT_FALSE(tree.TestSegment(r, offBottom, offTop));
    // A miss resets the result: t becomes -1 and id -1.
    EXPECT_EQ(r.t, -1.0f);
    EXPECT_EQ(r.id, -1);

    const float upper[3] = {0.25f, 0.25f, 0.5f}, lower[3] = {0.25f, 0.25f, -0.5f};
    // Between z = 0.5 and -0.5 only the z = 0 layer is crossed, at the midpoint, so t = 0.5 and
    // the id is 0.
    ASSERT_TRUE(tree.TestSegment(r, lower, upper));
    EXPECT_EQ(r.id, 0);
    EXPECT_FLOAT_EQ(r.t, 0.5f);

    // A segment of no length tests its one point: on the plane it hits.
    const float onPlane[3] = {0.25f, 0.25f, 1};
    ASSERT_TRUE(tree.TestSegment(r, onPlane, onPlane));
    EXPECT_EQ(r.id, 0x00010000);
    EXPECT_EQ(r.t, 0.0f);
    const float above[3] = {0.25f, 0.25f, 2};
    EXPECT_FALSE(tree.TestSegment(r, above, above));
}

TEST(MXAxisBoxTree, RefusalsAndReferences) {
    Soup soup;
    const float a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, c[3] = {0, 1, 0}, line[3] = {2, 0, 0};
    const float inf[3] = {INFINITY, 0, 0};
    // The comment's position follows from 21845 × 3 = 65535, the largest that still fits in 16
    // bits, next to chunk 511, the largest in 9 bits.
    soup.Add(a, b, c, MXTriangleId(511, 21845)); // the largest chunk and index position 65535
    soup.Add(a, c, b, MXTriangleId(1, 1));
    MXAxisBoxTree tree;
    soup.Feed(tree);
    // Chunk 512 needs a tenth bit; position 4 is not a multiple of 3, so it cannot be a corner's
    // index position.
    tree.AddTriangle(a, b, c, 512u << 16); // chunk past 9 bits
    tree.AddTriangle(a, b, line, 0);       // degenerate
    tree.AddTriangle(a, b, inf, 0);        // not finite
    tree.AddTriangle(a, b, c, 4);          // not a corner's index position
    // Each refused triangle is counted and left out, so only the two valid triangles reach the
    // tree.
    EXPECT_EQ(tree.RefusedCount(), 4u);
    ASSERT_TRUE(tree.FinishBuild());
    EXPECT_EQ(tree.TriangleCount(), 2u);
    std::vector<uint32_t> ids{tree.LeafTriangleId(0), tree.LeafTriangleId(1)};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32_t>{MXTriangleId(1, 1), MXTriangleId(511, 21845)}));

    // A build whose only triangle is refused has nothing to hold: FinishBuild fails, segments miss
    // and no memory is reported.
    MXAxisBoxTree empty;
    empty.BeginBuild(&soup);
    empty.AddTriangle(a, b, line, 0);
    EXPECT_FALSE(empty.FinishBuild());
    MXSegmentResult r;
    EXPECT_FALSE(empty.TestSegment(r, a, c));
    EXPECT_EQ(empty.GetMemorySize(), 0u);
}

// A strip of n unit triangles along x, one per step.
Soup Strip(int n, float step = 2.0f) {
    Soup soup;
    for (int i = 0; i < n; ++i) {
        const float x = float(i) * step;
        const float a[3] = {x, 0, 0}, b[3] = {x + 1, 0, 0}, c[3] = {x, 1, 0};
        soup.Add(a, b, c, MXTriangleId(0, uint32_t(i)));
    }
    return soup;
}

TEST(MXAxisBoxTree, LeavesAndOddHalves) {
    {
        Soup soup = Strip(64);
        MXAxisBoxTree tree;
        soup.Feed(tree);
        ASSERT_TRUE(tree.FinishBuild());
        // 64 triangles equal the default leaf size, so the root stays a leaf: first = ~0 marks a
        // leaf starting at triangle 0, and second is its count.
        EXPECT_EQ(tree.NodeCount(), 1u);
        EXPECT_EQ(tree.NodeAt(0).first, ~0);
        EXPECT_EQ(tree.NodeAt(0).second, 64u);
    }
    {
        Soup soup = Strip(65);
        MXAxisBoxTree tree;
        soup.Feed(tree);
        ASSERT_TRUE(tree.FinishBuild());
        // 65 triangles exceed the leaf size, so the root splits into two leaves of 32 and 33.
        EXPECT_EQ(tree.NodeCount(), 3u);
        EXPECT_EQ(tree.NodeAt(1).second + tree.NodeAt(2).second, 65u);
        EXPECT_EQ(tree.NodeAt(1).second, 32u);
    }
    {
        // Six triangles, leaf size 4: halves of 3 and 3 become 2 and 4, and
        // along x the left leaf holds the two smallest centres.
        Soup soup = Strip(6);
        MXAxisBoxTree tree;
        soup.Feed(tree, 4);
        ASSERT_TRUE(tree.FinishBuild());
        ASSERT_EQ(tree.NodeCount(), 3u);
        // An inner node keeps its two child indices in first and second; the root here points at
        // nodes 1 and 2.
        EXPECT_EQ(tree.NodeAt(0).first, 1);
        EXPECT_EQ(tree.NodeAt(0).second, 2u);
        EXPECT_EQ(tree.NodeAt(1).second, 2u);
        EXPECT_EQ(tree.NodeAt(2).second, 4u);
        // A leaf's first holds the complement of its start in the triangle list, so ~first and
        // ~first + 1 are its two triangles.
        std::vector<uint32_t> left{tree.LeafTriangleId(uint32_t(~tree.NodeAt(1).first)),
                                   tree.LeafTriangleId(uint32_t(~tree.NodeAt(1).first) + 1)};
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<uint32_t>{MXTriangleId(0, 0), MXTriangleId(0, 1)}));
        EXPECT_EQ(tree.DeepestDepth(), 1u);
    }
}

// The true box of every node (the union of its triangles' corners) lies inside
// its decoded box.
void ExpectBoxesEnclose(const MXAxisBoxTree &tree, const Soup &soup, uint32_t index, float low[3], float high[3]) {
    const MXAxisBoxTree::Node &node = tree.NodeAt(index);
    for (int a = 0; a < 3; ++a) {
        // Starting the box inverted lets the first value met set both bounds.
        low[a] = FLT_MAX;
        high[a] = -FLT_MAX;
    }
    // first >= 0 marks an inner node whose true box is the union of its children's; a leaf unions
    // its triangles' corners.
    if (node.first >= 0) {
        float l[3], h[3];
        for (uint32_t child : {uint32_t(node.first), node.second}) {
            ExpectBoxesEnclose(tree, soup, child, l, h);
            for (int a = 0; a < 3; ++a) {
                low[a] = std::min(low[a], l[a]);
                high[a] = std::max(high[a], h[a]);
            }
        }
    } else {
        for (uint32_t i = 0; i < node.second; ++i) {
            float c[3][3];
            soup.GetTriangle(tree.LeafTriangleId(uint32_t(~node.first) + i), c);
            for (auto &corner : c)
                for (int a = 0; a < 3; ++a) {
                    low[a] = std::min(low[a], corner[a]);
                    high[a] = std::max(high[a], corner[a]);
                }
        }
    }
    float centre[3], extent[3];
    tree.DecodeNode(index, centre, extent);
    // Only enclosure is checked, so a decoded box may be looser than the true one.
    for (int a = 0; a < 3; ++a) {
        EXPECT_LE(centre[a] - extent[a], low[a]) << "node " << index << " axis " << a;
        EXPECT_GE(centre[a] + extent[a], high[a]) << "node " << index << " axis " << a;
    }
}

Soup RandomSoup(std::mt19937 &random, int count, float offset, float size, float spread) {
    std::uniform_real_distribution<float> where(-spread, spread);
    std::uniform_real_distribution<float> corner(-size, size);
    Soup soup;
    for (int i = 0; i < count; ++i) {
        float centre[3] = {offset + where(random), where(random), where(random)};
        float c[3][3];
        for (auto &p : c)
            for (int a = 0; a < 3; ++a) p[a] = centre[a] + corner(random);
        // Ids spread over chunks by thousands: i = 2345 becomes MXTriangleId(2, 345).
        soup.Add(c[0], c[1], c[2], MXTriangleId(uint32_t(i / 1000), uint32_t(i % 1000)));
    }
    return soup;
}

TEST(MXAxisBoxTree, DecodedBoxesEncloseTrueBoxes) {
    struct Case {
        const char *what;
        int count;
        float offset, size, spread;
    };
    // The cases move triangles far from the origin, where floats are coarse, and make them tiny
    // against a wide spread, the two places where a decoded box could fall short.
    const Case cases[] = {
        {"around the origin", 3000, 0, 1, 50},
        {"small triangles far from the origin", 2000, 1000000, 0.5f, 5},
        {"one large triangle among specks", 500, 0, 0.001f, 1000},
    };
    // One generator serves all cases, so each case's triangles depend on those drawn before it.
    std::mt19937 random(99);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Soup soup = RandomSoup(random, c.count, c.offset, c.size, c.spread);
        MXAxisBoxTree tree;
        soup.Feed(tree, 8);
        ASSERT_TRUE(tree.FinishBuild());
        float low[3], high[3];
        ExpectBoxesEnclose(tree, soup, 0, low, high);
    }
}

// Every triangle in turn, through the two-sided ray test, as a mesh without
// a tree is tested.
bool BruteForce(const Soup &soup, const float *start, const float *end, float &t, uint32_t &id) {
    // The direction is the whole segment, not a unit vector, so t is the fraction of the way from
    // start to end and only hits with t ≤ 1 count.
    const float direction[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
    t = FLT_MAX;
    bool hit = false;
    for (const Soup::Triangle &tri : soup.triangles) {
        // Passing the nearest t so far lets a triangle replace it only when nearer.
        float nearest = t;
        if (IntersectRayTriangle(tri.c[0], tri.c[1], tri.c[2], true, start, direction, nearest) && nearest <= 1.0f) {
            t = nearest;
            id = tri.id;
            hit = true;
        }
    }
    return hit;
}

TEST(MXAxisBoxTree, SegmentsAgreeWithTestingEveryTriangle) {
    std::mt19937 random(2024);
    std::uniform_real_distribution<float> unit(-1, 1);
    int hits = 0, total = 0;
    // The sizes cover a single triangle, a mesh just past the leaf size of 64 (65) and large
    // meshes with many levels.
    for (int count : {1, 7, 65, 300, 1500, 5000}) {
        Soup soup = RandomSoup(random, count, 0, 1.5f, 10);
        MXAxisBoxTree tree;
        soup.Feed(tree);
        ASSERT_TRUE(tree.FinishBuild());
        // Large meshes get fewer segments because the brute-force check visits every triangle for
        // each segment.
        const int segments = count >= 1500 ? 300 : 600;
        for (int s = 0; s < segments; ++s) {
            float start[3], end[3];
            for (int a = 0; a < 3; ++a) {
                start[a] = unit(random) * 14;
                end[a] = unit(random) * 14;
            }
            float t;
            uint32_t id = 0;
            const bool expected = BruteForce(soup, start, end, t, id);
            MXSegmentResult r;
            // The ends are swapped because TestSegment measures t from its third argument, which
            // matches BruteForce measuring from start.
            const bool got = tree.TestSegment(r, end, start);
            ++total;
            ASSERT_EQ(got, expected) << "mesh of " << count << ", segment " << s;
            if (!got) continue;
            ++hits;
            EXPECT_NEAR(r.t, t, 1e-5f) << "mesh of " << count << ", segment " << s;
            EXPECT_EQ(uint32_t(r.id), id) << "mesh of " << count << ", segment " << s;
            // Whatever triangle is hit, the reported normal must have unit length.
            EXPECT_NEAR(r.normal[0] * r.normal[0] + r.normal[1] * r.normal[1] + r.normal[2] * r.normal[2], 1.0f, 1e-5f);
        }
    }
    EXPECT_GT(hits, total / 10); // the segments really reach the meshes
}

} // namespace
