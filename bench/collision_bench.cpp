// The collision tree over a mesh of 1,048,576 triangles (64 chunks of 16,384):
// its build time and size, and segments through the tree against testing every
// triangle (the mesh instance's fallback without a tree).
#include "kelvaro/plugins/MXAxisBoxTree.h"

#include <benchmark/benchmark.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

namespace {

// 64 chunks of 16,384 triangles make the 1,048,576-triangle mesh.
constexpr uint32_t kChunks = 64;
// A chunk has 8,192 x 6 = 49,152 index entries. Every triangle's starting position therefore fits
// in the 16 low bits of its id.
constexpr uint32_t kQuadsX = 64, kQuadsY = 128; // 8,192 quads = 16,384 triangles a chunk

// A rolling terrain of 8 x 8 chunks, each a grid of quads of two triangles.
struct Terrain : MXAxisBoxTreeExternalGeometry {
    // Each chunk holds 65 x 129 = 8,385 points of three floats.
    std::vector<float> vertices[kChunks];  // (kQuadsX + 1) x (kQuadsY + 1) points
    std::vector<uint32_t> indices[kChunks]; // three per triangle

    Terrain() {
        for (uint32_t c = 0; c < kChunks; ++c) {
            // Chunk c sits at column c % 8 and row c / 8. For example, c = 9 gives ox = 64 and oy
            // = 128, and the whole terrain spans 512 x 1024.
            const float ox = float(c % 8) * kQuadsX, oy = float(c / 8) * kQuadsY;
            for (uint32_t y = 0; y <= kQuadsY; ++y)
                for (uint32_t x = 0; x <= kQuadsX; ++x) {
                    const float px = ox + float(x), py = oy + float(y);
                    vertices[c].insert(vertices[c].end(),
                                       {px, py, 4.0f * std::sin(px * 0.05f) * std::cos(py * 0.03f)});
                }
            for (uint32_t y = 0; y < kQuadsY; ++y)
                for (uint32_t x = 0; x < kQuadsX; ++x) {
                    // a is a quad's corner, b the next point in its row, d the point a row up and
                    // e the one diagonal to a. For example, x = 0, y = 0 gives 0, 1, 65, 66 and
                    // the triangles (0,1,65) and (1,66,65).
                    const uint32_t a = y * (kQuadsX + 1) + x, b = a + 1, d = a + kQuadsX + 1, e = d + 1;
                    indices[c].insert(indices[c].end(), {a, b, d, b, e, d});
                }
        }
    }
    const float *Corner(uint32_t chunk, uint32_t position) const {
        // position indexes the index list. The triangle starting at p uses entries p, p+1 and p+2.
        return &vertices[chunk][size_t(indices[chunk][position]) * 3];
    }
    void GetTriangle(uint32_t id, float corners[3][3]) const override {
        // This undoes Build's (c << 16) | p. For example, id 0x10006 is chunk 1, position 6.
        const uint32_t chunk = id >> 16, position = id & 0xFFFF;
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a) corners[k][a] = Corner(chunk, position + uint32_t(k))[a];
    }
};

const Terrain &GetTerrain() {
    static const Terrain terrain;
    return terrain;
}

void Build(MXAxisBoxTree &tree, uint32_t chunks = kChunks) {
    const Terrain &t = GetTerrain();
    // The terrain goes in as external geometry; its GetTriangle decodes the ids given to
    // AddTriangle.
    tree.BeginBuild(&t);
    for (uint32_t c = 0; c < chunks; ++c)
        for (uint32_t p = 0; p < t.indices[c].size(); p += 3)
            tree.AddTriangle(t.Corner(c, p), t.Corner(c, p + 1), t.Corner(c, p + 2), (c << 16) | p);
    tree.FinishBuild();
}

// Built on first use, so BM_TreeSegments never times the build.
const MXAxisBoxTree &GetTree() {
    static MXAxisBoxTree tree;
    static bool built = false;
    if (!built) {
        Build(tree);
        built = true;
    }
    return tree;
}

// Segments from above the terrain down through it, slanted.
std::vector<float> Segments(uint32_t count) {
    // The fixed seed 7 gives the same segments every run. Segments(1000) yields the first 1,000 of
    // Segments(100000).
    std::mt19937 random(7);
    std::uniform_real_distribution<float> x(0, 8 * kQuadsX), y(0, 8 * kQuadsY), slant(-3, 3);
    std::vector<float> out;
    for (uint32_t i = 0; i < count; ++i) {
        const float sx = x(random), sy = y(random);
        out.insert(out.end(), {sx, sy, 10.0f, sx + slant(random), sy + slant(random), -10.0f});
    }
    return out;
}

// The argument is the chunk count: 16 chunks (262,144 triangles) against 64
// show how the build grows with the mesh.
void BM_Build(benchmark::State &state) {
    for (auto _ : state) {
        MXAxisBoxTree tree;
        Build(tree, uint32_t(state.range(0)));
        // The counters are overwritten each iteration and report the last build.
        state.counters["nodes"] = tree.NodeCount();
        state.counters["bytes"] = tree.GetMemorySize();
        benchmark::DoNotOptimize(tree.NodeCount());
    }
}
BENCHMARK(BM_Build)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TreeSegments(benchmark::State &state) {
    const MXAxisBoxTree &tree = GetTree();
    const std::vector<float> segments = Segments(100000);
    uint64_t hits = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < segments.size(); i += 6) {
            MXSegmentResult r;
            // Every TestSegment result is summed over all iterations. The hit_share below divides
            // by iterations x 100,000.
            hits += tree.TestSegment(r, &segments[i + 3], &segments[i]);
        }
    }
    // kIsRate divides by elapsed time, reporting queries per second.
    state.counters["queries"] = benchmark::Counter(double(state.iterations()) * 100000, benchmark::Counter::kIsRate);
    state.counters["hit_share"] = double(hits) / (double(state.iterations()) * 100000);
}
BENCHMARK(BM_TreeSegments)->Unit(benchmark::kMillisecond);

void BM_BruteForceSegments(benchmark::State &state) {
    const Terrain &t = GetTerrain();
    const std::vector<float> segments = Segments(1000);
    uint64_t hits = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < segments.size(); i += 6) {
            const float *start = &segments[i];
            // The direction is end minus start, so the segment's end lies at 1.0 along it.
            const float direction[3] = {segments[i + 3] - start[0], segments[i + 4] - start[1], segments[i + 5] - start[2]};
            float nearest = FLT_MAX;
            bool hit = false;
            for (uint32_t c = 0; c < kChunks; ++c)
                for (uint32_t p = 0; p < t.indices[c].size(); p += 3)
                    hit |= IntersectRayTriangle(t.Corner(c, p), t.Corner(c, p + 1), t.Corner(c, p + 2), true, start,
                                                direction, nearest);
            // A hit counts only when the nearest crossing lies at or before the end point, 1.0
            // along the direction.
            hits += hit && nearest <= 1.0f;
        }
    }
    state.counters["queries"] = benchmark::Counter(double(state.iterations()) * 1000, benchmark::Counter::kIsRate);
    state.counters["hit_share"] = double(hits) / (double(state.iterations()) * 1000);
}
// One iteration only, since 1,000 queries against every triangle make about a billion triangle
// tests.
BENCHMARK(BM_BruteForceSegments)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
