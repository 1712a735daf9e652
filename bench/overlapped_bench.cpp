// Overlapped loading: 64 meshes parsed on the caller while the overlapped
// resource system's worker builds their collision trees, against parsing and
// building one after the other on one thread. Each mesh is a ".im" of 4,096
// triangles (three vertices each) plus vertices no face uses, so that parsing
// (which reads every vertex) costs about as much as building (which reads
// only the faces); BM_ParseOnly and BM_BuildOnly give the two halves. Wall
// times: run it on two cores (taskset -c a,b). The files live in a temporary
// folder removed at exit.
#include "kelvaro/plugins/MeshDefinition.h"
#include "kelvaro/plugins/MeshResources.h"
#include "kelvaro/plugins/OverlappedResource.h"
#include "vokbase/platform/Platform.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMeshes = 64;
constexpr uint32_t kTriangles = 4096;
constexpr uint32_t kUnused = 20 * 1024; // vertices after the faces' own

void Put32(std::vector<uint8_t> &out, uint32_t v) {
    const size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(&out[at], &v, 4);
}
void PutF(std::vector<uint8_t> &out, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    Put32(out, bits);
}
void PutTag(std::vector<uint8_t> &out, const char *tag) {
    const size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(&out[at], tag, 4);
}
size_t Mark(std::vector<uint8_t> &out) {
    Put32(out, 0);
    return out.size() - 4;
}
void Close(std::vector<uint8_t> &out, size_t mark) {
    const uint32_t size = uint32_t(out.size() - mark - 4);
    std::memcpy(&out[mark], &size, 4);
}

// One chunk: a row of triangles, each with its own three corners, then the
// unused vertices.
std::vector<uint8_t> MeshBytes(uint32_t seed) {
    std::vector<uint8_t> f;
    PutTag(f, "VIRF");
    const size_t outer = Mark(f);
    PutTag(f, "IDXM");
    PutTag(f, "INFO");
    const size_t info = Mark(f);
    Put32(f, 101);
    for (float v : {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f}) PutF(f, v);
    Put32(f, 1);
    Close(f, info);
    PutTag(f, "CHNK");
    const size_t chunk = Mark(f);
    Put32(f, 100);
    Put32(f, 0);
    PutTag(f, "MATL");
    const size_t matl = Mark(f);
    Put32(f, 103);
    Put32(f, 10);
    PutTag(f, "t.m.");
    PutTag(f, "onet");
    Put32(f, 0x7865); // "ex" and two zero bytes
    Put32(f, 0);
    Put32(f, 0);
    for (int i = 0; i < 14; ++i) PutF(f, i == 13 ? 10.0f : 1.0f);
    Put32(f, 0);
    Close(f, matl);
    PutTag(f, "GEOM");
    const size_t geom = Mark(f);
    const uint32_t used = kTriangles * 3, vertices = used + kUnused;
    for (uint32_t v : {201u, 4u, 0u}) Put32(f, v);
    PutF(f, 0.0f);
    for (uint32_t v : {vertices, kTriangles, used, 0u, 0u, 0u}) Put32(f, v);
    for (uint32_t v = 0; v < vertices; ++v) {
        const float x = float(v / 3) + float(seed);
        const float corner[3][2] = {{0, 0}, {1, 0}, {0, 1}};
        PutF(f, x + corner[v % 3][0]);
        PutF(f, corner[v % 3][1]);
        PutF(f, float(v % 7) * 0.25f);
        PutF(f, corner[v % 3][0]);
        PutF(f, corner[v % 3][1]);
    }
    for (uint32_t i = 0; i < used; ++i) {
        const uint16_t index = uint16_t(i);
        const size_t at = f.size();
        f.resize(at + 2);
        std::memcpy(&f[at], &index, 2);
    }
    for (uint32_t v = 0; v < vertices; ++v) {
        PutF(f, 0);
        PutF(f, 0);
        PutF(f, 1);
    }
    Close(f, geom);
    Close(f, chunk);
    Close(f, outer);
    return f;
}

struct Fixture {
    std::string folder;
    std::vector<std::string> paths;
    Fixture() {
        folder = Vok::Platform::TempFolder() + "/overlappedbench_" + std::to_string(getpid());
        std::filesystem::create_directories(folder);
        for (uint32_t m = 0; m < kMeshes; ++m) {
            paths.push_back(folder + "/mesh" + std::to_string(m) + ".im");
            const std::vector<uint8_t> bytes = MeshBytes(m * 7);
            if (FILE *out = std::fopen(paths.back().c_str(), "wb")) {
                std::fwrite(bytes.data(), 1, bytes.size(), out);
                std::fclose(out);
            }
        }
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Fixture &Data() {
    static Fixture fixture;
    return fixture;
}

class Materials : public Vok::MaterialManager {
public:
    std::shared_ptr<Vok::MeshMaterial> GetMaterial(const Vok::PString &name, int &code) override {
        code = 0;
        return std::make_shared<Vok::MeshMaterial>(name);
    }
    const Vok::PString &GetNameString() const override { return own_; }

private:
    Vok::PString own_{"default"};
};

using Definitions = std::vector<std::unique_ptr<MorvexIndexedMeshDefinition>>;

// Parses every mesh; with the overlapped system present each load queues
// its tree's build.
bool ParseAll(Definitions &out) {
    Materials materials;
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
