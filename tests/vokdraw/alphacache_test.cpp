// The alpha-blend caches: the bucket distance bit for bit, draw order,
// blend calls, per-primitive sorting and strip winding.
#include "vokdraw/AlphaBlendCaches.h"
#include "vokdraw/Display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

// Identity 4x4 whose only changed slots are 12, 13 and 14, which the tests use as a translation,
// so each chunk is placed by its distance alone.
struct Matrix {
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The comma operators write all three translation components in one statement.
    Matrix(float x, float y, float z) { m[12] = x, m[13] = y, m[14] = z; }
};

// A material that records which chunk it draws.
class NamedMaterial : public Vok::Material {
public:
    // Logs "chunk <name> <pass>", so the expected call lists show which chunk was drawn and in
    // what order. The pass is -1 in every draw below.
    void RenderChunk(Vok::Display *display, Vok::Viewport *, Vok::GeometryChunk *chunk, Vok::LightList *,
                     const float *, int pass) override {
        display->Record("chunk " + Name(chunk) + " " + std::to_string(pass));
    }
    // Logs a "sorted" marker, then forwards every argument to the base Material, so any calls the
    // base makes on the display still reach the log.
    void RenderPrimitives(Vok::Display *display, Vok::Viewport *viewport, Vok::GeometryChunk *chunk,
                          Vok::LightList *lights, const float *matrix, uint32_t indexCount, const uint16_t *indices,
                          uint32_t primitiveCount, int kind, int pass) override {
        display->Record("sorted " + Name(chunk));
        Material::RenderPrimitives(display, viewport, chunk, lights, matrix, indexCount, indices, primitiveCount,
                                   kind, pass);
    }
    // Maps chunk pointers to names. The lookup is a linear search, and a chunk with no entry is
    // named "?".
    std::vector<std::pair<Vok::GeometryChunk *, std::string>> names;
    std::string Name(Vok::GeometryChunk *chunk) {
        for (auto &[c, n] : names)
            if (c == chunk) return n;
        return "?";
    }
};

// Whether the display recorded that call.
bool Recorded(const Vok::Display &display, const std::string &call) {
    // Tests only that the call appears somewhere in the log. Neither its position nor its count is
    // checked.
    const Calls &calls = display.GetCalls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// memcpy is the defined way to read a float's representation, so the distances are compared bit
// for bit rather than by value.
uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// The approximate length comes out slightly below the true one: 995 gives 993.2923 and 997 gives
// 995.2980. Each pair of inputs one or two units apart lands in adjacent buckets (198/199 and
// 69/70). A change in the low bits of the distance could therefore move an entry to another
// bucket.
TEST(AlphaBucket, FastDistanceIsBitExact) {
    struct Row {
        float x;
        uint32_t bits; // computed by hand, step by step in single precision
        int bucket;
    } rows[] = {
        {995.0f, 0x447852b5, 198}, // 993.2923
        {997.0f, 0x4478d313, 199}, // 995.2980
        {350.0f, 0x43aed949, 69},  // 349.6975
        {351.0f, 0x43af5b8e, 70},  // 350.7153
        {1.0f, 0x3f7f910f, 0},     // 0.9983
        {0.0f, 0x00000000, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.x);
        Matrix m(r.x, 0, 0);
        const float d = Vok::FastTranslationLength(m.m);
        EXPECT_EQ(Bits(d), r.bits);
        EXPECT_EQ(Vok::AlphaBucketOf(d), r.bucket);
        // The same offset on z must give the same bits as on x.
        Matrix spread(0, 0, r.x); // any axis
        EXPECT_EQ(Bits(Vok::FastTranslationLength(spread.m)), r.bits);
    }
    // Any distance past the last bucket is clamped to 199, even 1e30.
    EXPECT_EQ(Vok::AlphaBucketOf(1000.0f), 199);
    EXPECT_EQ(Vok::AlphaBucketOf(1e30f), 199);
}

TEST(AlphaBucket, ChunksLandInTheirBuckets) {
    Vok::MorvexAlphaBlendCache cache;
    NamedMaterial material;
    Vok::GeometryChunk chunk; // no indices: never sorted
    const Matrix far(995, 0, 0), farther(997, 0, 0), sorted(350, 0, 0), near(351, 0, 0), zero(0, 0, 0);
    // The same chunk is added five times, and each Add keeps its own entry in the bucket its
    // matrix picks.
    for (const Matrix *m : {&far, &farther, &sorted, &near, &zero}) cache.Add(&material, &chunk, nullptr, m->m);
    EXPECT_EQ(cache.BucketSize(198), 1u);
    EXPECT_EQ(cache.BucketSize(199), 1u);
    EXPECT_EQ(cache.BucketSize(69), 1u);
    EXPECT_EQ(cache.BucketSize(70), 1u);
    EXPECT_EQ(cache.BucketSize(0), 1u);
    // Clear drops the entries without drawing them.
    cache.Clear();
    EXPECT_TRUE(cache.AllBucketsEmpty());
}

// Buckets are drawn far to near: b and d/a at about 900 come before c at 500. Within one bucket
// the farther b comes first. For the equal distances of a and d, the later-added d is drawn before
// a. Every chunk is preceded by its own SetAlphaBlendFunction(4,5). The blend function is reset to
// (1,0) before blend mode, alpha test and depth write are restored.
TEST(AlphaCache, DrawOrderAndBlendCalls) {
    Vok::MorvexAlphaBlendCache cache;
    NamedMaterial material;
    Vok::GeometryChunk a, b, c, d;
    material.names = {{&a, "a"}, {&b, "b"}, {&c, "c"}, {&d, "d"}};
    const Matrix m1(900, 0, 0), m2(902, 0, 0), m3(500, 0, 0);
    cache.Add(&material, &a, nullptr, m1.m); // bucket 179
    cache.Add(&material, &b, nullptr, m2.m); // same bucket, farther
    cache.Add(&material, &c, nullptr, m3.m); // nearer bucket
    cache.Add(&material, &d, nullptr, m1.m); // same distance as a, added later
    Vok::Display display;
    cache.Draw(&display, nullptr);
    const Calls expected = {
        "SetAlphaTestMode(0)",         "SetAlphaBlendMode(1)", "SetDepthWriteMode(0)",
        "SetAlphaBlendFunction(4,5)",  "chunk b -1",
        "SetAlphaBlendFunction(4,5)",  "chunk d -1",
        "SetAlphaBlendFunction(4,5)",  "chunk a -1",
        "SetAlphaBlendFunction(4,5)",  "chunk c -1",
        "SetAlphaBlendFunction(1,0)",  "SetAlphaBlendMode(0)", "SetAlphaTestMode(0)", "SetDepthWriteMode(1)",
    };
    EXPECT_EQ(display.GetCalls(), expected);
    // Entries live until the draw.
    EXPECT_TRUE(cache.AllBucketsEmpty());
    // A draw of the empty cache still emits the full state setup and teardown, but no (4,5) calls
    // and no chunks.
    display.ClearCalls();
    cache.Draw(&display, nullptr);
    const Calls empty = {"SetAlphaTestMode(0)",        "SetAlphaBlendMode(1)", "SetDepthWriteMode(0)",
                         "SetAlphaBlendFunction(1,0)", "SetAlphaBlendMode(0)", "SetAlphaTestMode(0)",
                         "SetDepthWriteMode(1)"};
    EXPECT_EQ(display.GetCalls(), empty);
}

TEST(AlphaCache, NearStripIsSortedBackToFrontWithItsWinding) {
    // A strip of four triangles along x; the viewer sits at x = +10 in the
    // chunk's space (translation -10: camera = -(R t) = (10, 0, 0)).
    Vok::GeometryChunk strip;
    strip.primitiveType = Vok::kPrimTriangleStrip;
    // Vertex i sits at x = (i / 2) * 2, y = i % 2: vertices 0 and 1 at x 0, 2 and 3 at x 2, 4 and
    // 5 at x 4. Triangles with lower indices are therefore farther from the viewer at x = 10.
    for (int i = 0; i < 6; ++i) {
        strip.positions.push_back(float(i / 2) * 2.0f);
        strip.positions.push_back(float(i % 2));
        strip.positions.push_back(0);
        strip.indices.push_back(uint16_t(i));
    }
    NamedMaterial material;
    material.names = {{&strip, "s"}};
    Vok::MorvexAlphaBlendCache cache;
    const Matrix m(-10, 0, 0);
    cache.Add(&material, &strip, nullptr, m.m);
    Vok::Display display;
    cache.Draw(&display, nullptr);
    // Farthest first: triangle 0 (0 1 2), 1 odd (3 2 1), 2 (2 3 4), 3 odd
    // (5 4 3); kind 4, triangles.
    EXPECT_TRUE(Recorded(display, "RenderPrimitives(4,4,[0 1 2 3 2 1 2 3 4 5 4 3],-1)"));
}

// Vertices 0 to 2 lie near x = 0.3 and vertices 3 to 5 near x = 5.3. With the viewer at x = 10 the
// first triangle is already the farther one, so the index order stays as given.
TEST(AlphaCache, TriangleListSortsIndexCountOverThree) {
    Vok::GeometryChunk list;
    list.primitiveType = Vok::kPrimTriangles;
    list.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 0, 0, 6, 0, 0, 5, 1, 0};
    list.indices = {0, 1, 2, 3, 4, 5};
    NamedMaterial material;
    Vok::MorvexAlphaBlendCache cache;
    const Matrix m(-10, 0, 0); // viewer at x = 10: the first triangle is farther
    cache.Add(&material, &list, nullptr, m.m);
    Vok::Display display;
    cache.Draw(&display, nullptr);
    EXPECT_TRUE(Recorded(display, "RenderPrimitives(2,4,[0 1 2 3 4 5],-1)"));
    // Seen from the other side the order turns round.
    const Matrix other(10, 0, 0);
    // The previous Draw emptied the cache, so only this entry is drawn. The viewer is now at x =
    // -10, so the second triangle is farther and goes first.
    cache.Add(&material, &list, nullptr, other.m);
    display.ClearCalls();
    cache.Draw(&display, nullptr);
    EXPECT_TRUE(Recorded(display, "RenderPrimitives(2,4,[3 4 5 0 1 2],-1)"));
}

// Order 55 and this name identify the unsorted cache. Entries are drawn in the order added (near a
// before far b). The (4,5) function is set once, before the state setup, and afterwards the
// display's previous function is restored rather than (1,0).
TEST(AlphaCache, UnsortedCacheDrawsInOrderAndRestoresTheBlendFunction) {
    Vok::AlphaBlendCacheUnsorted cache;
    EXPECT_STREQ(static_cast<const char *>(cache.GetName()), "AlphaBlendCacheUnsorted");
    EXPECT_EQ(cache.GetOrder(), 55.0f);
    NamedMaterial material;
    Vok::GeometryChunk a, b;
    material.names = {{&a, "a"}, {&b, "b"}};
    const Matrix far(900, 0, 0), near(1, 0, 0);
    cache.Add(&material, &a, nullptr, near.m);
    cache.Add(&material, &b, nullptr, far.m);
    Vok::Display display;
    // A prior blend function is set and the log cleared, so the restore is seen to bring back
    // (2,3).
    display.SetAlphaBlendFunction(2, 3);
    display.ClearCalls();
    cache.Draw(&display, nullptr);
    const Calls expected = {"SetAlphaBlendFunction(4,5)", "SetAlphaTestMode(0)",  "SetAlphaBlendMode(1)",
                            "SetDepthWriteMode(0)",       "chunk a -1",           "chunk b -1",
                            "SetAlphaBlendFunction(2,3)", "SetAlphaBlendMode(0)", "SetAlphaTestMode(0)",
                            "SetDepthWriteMode(1)"};
    EXPECT_EQ(display.GetCalls(), expected);
    // ResetFrame leaves the cache with no entries.
    cache.ResetFrame();
    EXPECT_EQ(cache.GetCount(), 0u);
}

// Enter opens a new window of buckets, so a later Add and AllBucketsEmpty see only that window.
// Leave draws that window alone and returns to the outer one.
TEST(AlphaCache, LevelsOpenNewWindows) {
    Vok::MorvexAlphaBlendCache cache;
    NamedMaterial material;
    Vok::GeometryChunk a, b;
    material.names = {{&a, "a"}, {&b, "b"}};
    const Matrix m(500, 0, 0);
    cache.Add(&material, &a, nullptr, m.m);
    Vok::Display display;
    cache.Enter(&display, nullptr, true);
    // The inner window starts at 200, one past bucket 199, the highest the clamp reaches.
    EXPECT_EQ(cache.WindowStart(), 200u);
    EXPECT_TRUE(cache.AllBucketsEmpty());
    cache.Add(&material, &b, nullptr, m.m);
    cache.Leave(&display, nullptr, true); // draws only the inner level
    EXPECT_EQ(cache.WindowStart(), 0u);
    const auto &calls = display.GetCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "chunk b -1"), calls.end());
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "chunk a -1"), calls.end());
    // The outer entry is neither drawn nor removed by leaving the inner level.
    EXPECT_EQ(cache.BucketSize(Vok::AlphaBucketOf(Vok::FastTranslationLength(m.m))), 1u); // a is kept
}

} // namespace
