// Loading a generated ".im" of 1,048,576 triangles (64 chunks of 16,384,
// three vertices each, one texture set) through the indexed mesh definition,
// beside reading the same bytes with Vok::File (the baseline). The peak
// memory of a load is reported as a counter: the growth of the process's
// peak resident size over the first load, against the file size. The file
// lives in a temporary folder removed at exit.
#include "kelvaro/plugins/MeshResources.h"
#include "vokbase/File.h"
#include "vokbase/platform/Platform.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kChunks = 64;
constexpr uint32_t kTriangles = 16384;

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
void PutTag(std::vector<uint8_t> &out, const char *tag) { out.insert(out.end(), tag, tag + 4); }
size_t Mark(std::vector<uint8_t> &out) {
    Put32(out, 0);
    return out.size() - 4;
}
void Close(std::vector<uint8_t> &out, size_t mark) {
    const uint32_t size = uint32_t(out.size() - mark - 4);
    std::memcpy(&out[mark], &size, 4);
}

// Writes the file chunk by chunk, so that the generator does not raise the
// peak the load is measured against. Returns the file size.
size_t Generate(FILE *out) {
    std::vector<uint8_t> f;
    PutTag(f, "VIRF");
    Mark(f);
    PutTag(f, "IDXM");
    PutTag(f, "INFO");
    const size_t info = Mark(f);
    Put32(f, 101);
    for (float v : {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f}) PutF(f, v);
    Put32(f, kChunks);
    Close(f, info);
    size_t total = f.size();
    std::fwrite(f.data(), 1, f.size(), out);
    const uint32_t vertices = kTriangles * 3;
    for (uint32_t c = 0; c < kChunks; ++c) {
        f.clear();
        PutTag(f, "CHNK");
        const size_t chunk = Mark(f);
        Put32(f, 100);
        Put32(f, 0);
        PutTag(f, "MATL");
        const size_t matl = Mark(f);
        Put32(f, 103);
        Put32(f, 10);
        f.insert(f.end(), {'t', '.', 'm', '.', 'o', 'n', 'e', 't', 'e', 'x', 0, 0});
        Put32(f, 0);
        Put32(f, 0);
        for (int i = 0; i < 14; ++i) PutF(f, i == 13 ? 10.0f : 1.0f);
        Put32(f, 0);
        Close(f, matl);
        PutTag(f, "GEOM");
        const size_t geom = Mark(f);
        for (uint32_t v : {201u, 4u, 0u}) Put32(f, v);
        PutF(f, 0.0f);
        for (uint32_t v : {vertices, kTriangles, vertices, 0u, 0u, 0u}) Put32(f, v);
        for (uint32_t v = 0; v < vertices; ++v) {
            const float x = float(v / 3) + float(c) * 20000.0f;
            const float corner[3][2] = {{0, 0}, {1, 0}, {0, 1}};
            PutF(f, x + corner[v % 3][0]);
            PutF(f, corner[v % 3][1]);
            PutF(f, 0.0f);
            PutF(f, corner[v % 3][0]);
            PutF(f, corner[v % 3][1]);
        }
        for (uint32_t i = 0; i < vertices; ++i) {
            const uint16_t index = uint16_t(i);
            f.insert(f.end(), reinterpret_cast<const uint8_t *>(&index), reinterpret_cast<const uint8_t *>(&index) + 2);
        }
        for (uint32_t v = 0; v < vertices; ++v) {
            PutF(f, 0);
            PutF(f, 0);
            PutF(f, 1);
        }
        Close(f, geom);
        Close(f, chunk);
        std::fwrite(f.data(), 1, f.size(), out);
        total += f.size();
    }
    const uint32_t outer = uint32_t(total - 8);
    std::fseek(out, 4, SEEK_SET);
    std::fwrite(&outer, 4, 1, out);
    return total;
}

struct Fixture {
    std::string folder, path;
    size_t size = 0;
    Fixture() {
        folder = Vok::Platform::TempFolder() + "/meshbench_" + std::to_string(getpid());
        std::filesystem::create_directories(folder);
        path = folder + "/big.im";
        FILE *out = std::fopen(path.c_str(), "wb");
        size = out ? Generate(out) : 0;
        if (out) std::fclose(out);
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

long PeakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_LoadIndexedMesh(benchmark::State &state) {
    Fixture &data = Data();
    Materials materials;
    Vok::Display display;
    MorvexIndexedMeshResource resource{Vok::PString(data.path.c_str()), nullptr};
    double growth = 0;
    bool first = true;
    for (auto _ : state) {
        const long before = PeakKilobytes();
        {
            MorvexIndexedMeshDefinition def{MeshSettings()};
            const Vok::PString name(data.path.c_str());
            int code = def.OpenFileData(&resource, name);
            if (!code) code = def.Load(&display, &materials, &resource, name, 0xFFFFFFFFu);
            if (code || def.GetTotalFaces() != kChunks * kTriangles) state.SkipWithError("load failed");
            benchmark::DoNotOptimize(def.GetTexelScale());
        }
        if (first) growth = double(PeakKilobytes() - before) * 1024.0;
        first = false;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size));
    state.counters["file_MB"] = double(data.size) / 1e6;
    state.counters["peak_over_file"] = growth / double(data.size);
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
