// Loading a generated ".im" of 1,048,576 triangles (64 chunks of 16,384,
// three vertices each, one texture set) through the indexed mesh definition,
// beside reading the same bytes with Vok::File (the baseline). The peak
// memory of a load is reported as a counter: the growth of the process's
// peak resident size over the first load, against the file size. The file
// lives in a temporary folder removed at exit.
#include "bench/mesh_bench_kit.h"
#include "kelvaro/plugins/MeshResources.h"
#include "tests/common/temp_folder.h"
#include "vokbase/File.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kChunks = 64;
constexpr uint32_t kTriangles = 16384;

// Writes the file chunk by chunk, so that the generator does not raise the
// peak the load is measured against. Returns the file size.
size_t Generate(FILE *out) {
    std::vector<uint8_t> f;
    meshbench::PutHeader(f, kChunks);
    size_t total = f.size();
    std::fwrite(f.data(), 1, f.size(), out);
    for (uint32_t c = 0; c < kChunks; ++c) {
        f.clear();
        meshbench::PutTriangleChunk(f, kTriangles, float(c) * 20000.0f);
        std::fwrite(f.data(), 1, f.size(), out);
        total += f.size();
    }
    const uint32_t outer = uint32_t(total - 8);
    std::fseek(out, 4, SEEK_SET);
    std::fwrite(&outer, 4, 1, out);
    return total;
}

struct Fixture {
    testutil::TempFolder folder;
    std::string path = folder.File("big.im");
    size_t size = 0;
    Fixture() {
        FILE *out = std::fopen(path.c_str(), "wb");
        size = out ? Generate(out) : 0;
        if (out) std::fclose(out);
    }
};

Fixture &Data() {
    static Fixture fixture;
    return fixture;
}

long PeakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

void BM_LoadIndexedMesh(benchmark::State &state) {
    Fixture &data = Data();
    meshbench::Materials materials;
    Vok::Display display;
    MorvexIndexedMeshResource resource{Vok::PString(data.path.c_str()), nullptr};
    double growth = 0, firstMs = 0, restMs = 0;
    bool first = true;
    const long faults = MinorFaults();
    for (auto _ : state) {
        const long before = PeakKilobytes();
        const auto start = std::chrono::steady_clock::now();
        {
            MorvexIndexedMeshDefinition def{MeshSettings()};
            const Vok::PString name(data.path.c_str());
            int code = def.OpenFileData(&resource, name);
            if (!code) code = def.Load(&display, &materials, &resource, name, 0xFFFFFFFFu);
            if (code || def.GetTotalFaces() != kChunks * kTriangles) state.SkipWithError("load failed");
            benchmark::DoNotOptimize(def.GetTexelScale());
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (first) growth = double(PeakKilobytes() - before) * 1024.0;
        (first ? firstMs : restMs) += ms;
        first = false;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size));
    state.counters["file_MB"] = double(data.size) / 1e6;
    state.counters["peak_over_file"] = growth / double(data.size);
    // Page faults a load takes (each costs a trap, which a virtual machine
    // makes dear): the file's bytes and the chunk arrays are fresh memory.
    state.counters["faults_per_load"] = double(MinorFaults() - faults) / double(state.iterations());
    // The first load of a process takes all its memory fresh from the
    // system; the later ones reuse what the earlier ones gave back.
    state.counters["first_load_ms"] = firstMs;
    if (state.iterations() > 1) state.counters["later_load_ms"] = restMs / double(state.iterations() - 1);
}

void BM_ReadBytesWithVokFile(benchmark::State &state) {
    Fixture &data = Data();
    std::vector<uint8_t> buffer(data.size);
    for (auto _ : state) {
        Vok::File file;
        if (!file.Open(data.path.c_str(), Vok::File::kReadDetect).Succeeded()) state.SkipWithError("open failed");
        const int32_t size = file.Size();
        if (file.Read(buffer.data(), uint32_t(size), 1) != uint32_t(size)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size));
}

// The load first, so that its peak is measured on a fresh process.
BENCHMARK(BM_LoadIndexedMesh)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadBytesWithVokFile)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
