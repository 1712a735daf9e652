// Overlapped loading: 64 meshes parsed on the caller while the overlapped
// resource system's worker builds their collision trees, against parsing and
// building one after the other on one thread. Each mesh is a ".im" of 4,096
// triangles (three vertices each) plus vertices no face uses, so that parsing
// (which reads every vertex) costs about as much as building (which reads
// only the faces); BM_ParseOnly and BM_BuildOnly give the two halves. Wall
// times: run it on two cores (taskset -c a,b). The files live in a temporary
// folder removed at exit.
#include "bench/mesh_bench_kit.h"
#include "kelvaro/plugins/MeshDefinition.h"
#include "kelvaro/plugins/MeshResources.h"
#include "kelvaro/plugins/OverlappedResource.h"
#include "tests/common/temp_folder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMeshes = 64;
constexpr uint32_t kTriangles = 4096;
constexpr uint32_t kUnused = 20 * 1024; // vertices after the faces' own

// One chunk: a row of triangles, each with its own three corners, then the
// unused vertices.
std::vector<uint8_t> MeshBytes(uint32_t seed) {
    std::vector<uint8_t> f;
    const size_t outer = meshbench::PutHeader(f, 1);
    meshbench::PutTriangleChunk(f, kTriangles, float(seed), kUnused, 0.25f);
    meshbench::Close(f, outer);
    return f;
}

struct Fixture {
    testutil::TempFolder folder;
    std::vector<std::string> paths;
    Fixture() {
        for (uint32_t m = 0; m < kMeshes; ++m) {
            paths.push_back(folder.File("mesh" + std::to_string(m) + ".im"));
            const std::vector<uint8_t> bytes = MeshBytes(m * 7);
            if (FILE *out = std::fopen(paths.back().c_str(), "wb")) {
                std::fwrite(bytes.data(), 1, bytes.size(), out);
                std::fclose(out);
            }
        }
    }
};

Fixture &Data() {
    static Fixture fixture;
    return fixture;
}

using Definitions = std::vector<std::unique_ptr<MorvexIndexedMeshDefinition>>;

// Parses every mesh; with the overlapped system present each load queues
// its tree's build.
bool ParseAll(Definitions &out) {
    meshbench::Materials materials;
    Vok::Display display;
    out.clear();
    for (const std::string &path : Data().paths) {
        auto def = std::make_unique<MorvexIndexedMeshDefinition>(MeshSettings());
        const Vok::PString name(path.c_str());
        int code = def->OpenFileData(nullptr, name);
        if (!code) code = def->Load(&display, &materials, nullptr, name, 0xFFFFFFFFu);
        if (code || def->GetTotalFaces() != kTriangles) return false;
        out.push_back(std::move(def));
    }
    return true;
}

// The worker's build, done here.
bool BuildHere(const MorvexIndexedMeshDefinition &def) {
    CollisionGeometrySharingInterface geometry(def.GetChunks());
    MXAxisBoxTree tree;
    tree.BeginBuild(&geometry, 64);
    geometry.Feed(tree);
    return tree.FinishBuild() && tree.TriangleCount() == kTriangles;
}

void BM_ParseOnly(benchmark::State &state) {
    Data();
    Definitions defs;
    for (auto _ : state)
        if (!ParseAll(defs)) state.SkipWithError("load failed");
}

void BM_BuildOnly(benchmark::State &state) {
    Definitions defs;
    if (!ParseAll(defs)) state.SkipWithError("load failed");
    for (auto _ : state)
        for (const auto &def : defs)
            if (!BuildHere(*def)) state.SkipWithError("build failed");
}

void BM_ParseThenBuild(benchmark::State &state) {
    Data();
    Definitions defs;
    for (auto _ : state) {
        if (!ParseAll(defs)) state.SkipWithError("load failed");
        for (const auto &def : defs)
            if (!BuildHere(*def)) state.SkipWithError("build failed");
    }
}

void BM_Overlapped(benchmark::State &state) {
    Data();
    OverlappedResourceSystem system;
    Definitions defs;
    for (auto _ : state) {
        if (!ParseAll(defs)) state.SkipWithError("load failed");
        // Every tree, finished on this thread once its build is done.
        for (const auto &def : defs) {
            if (Overlapped *job = def->GetCollisionJob()) job->Poll(true);
            const MXAxisBoxTree *tree = def->GetCollisionTree();
            if (!tree || tree->TriangleCount() != kTriangles) state.SkipWithError("no tree");
        }
    }
}

BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BuildOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ParseThenBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Overlapped)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
