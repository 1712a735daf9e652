// Reading 10,000 files of 1 KB from a folder mount: through the resource
// system (Get + Lock + Unlock + ReleaseReference of a test resource type,
// with the loader thread and without it), against Vok::File reads of the
// same files through the mount and plain POSIX reads. "Cold" passes start
// from an empty database (every resource is made and loaded); "warm" passes
// find every resource ready. The files live in a temporary folder removed
// at exit; all reads hit the page cache.
#include "vokbase/File.h"
#include "vokbase/Options.h"
#include "vokbase/platform/Platform.h"
#include "vokstore/Resource.h"
#include "vokstore/ResourceDatabase.h"
#include "vokstore/ResourceSystem.h"
#include "vokstore/ResourceType.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kFiles = 10000;
constexpr size_t kFileSize = 1024;

class BenchResource : public Vok::Resource {
public:
    using Resource::Resource;
    int Load(const char *file) override {
        Vok::ResourceDatabase *database = GetDatabase();
        const Vok::PString path = database ? database->GetFileName(Vok::PString(file)) : Vok::PString(file);
        Vok::File f;
        if (f.Open(path, 0x20).Failed()) return Vok::RES_FAILED_TO_LOAD;
        bytes = f.Read(data, sizeof data, 1);
        return Vok::RES_RESOURCEOK;
    }
    uint32_t CalculateSize() override { return sizeof(*this); }
    uint32_t CalculateDataSize() override { return kFileSize; }
    char data[kFileSize];
    uint32_t bytes = 0;
};

struct Files {
    std::string folder;
    std::vector<std::string> names;      // "fNNNNN.tst"
    std::vector<std::string> mountPaths; // "bench:fNNNNN.tst"
    std::vector<std::string> diskPaths;
    std::vector<Vok::PString> pooled;
    Files() {
        folder = Vok::Platform::TempFolder() + "/morvex-resource-bench-" + std::to_string(::getpid());
        std::filesystem::create_directories(folder);
        std::string block(kFileSize, 'r');
        for (int i = 0; i < kFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%05d.tst", i);
            names.push_back(name);
            mountPaths.push_back(std::string("bench:") + name);
            diskPaths.push_back(folder + "/" + name);
            if (FILE *f = std::fopen(diskPaths.back().c_str(), "wb")) {
                std::fwrite(block.data(), 1, block.size(), f);
                std::fclose(f);
            }
            pooled.emplace_back(name);
        }
        Vok::File::Subst("bench", (folder + "/").c_str(), false);
        new Vok::ResourceType<BenchResource>(Vok::PString("tst"), Vok::UId("BE000000-0000-0000-0000-000000000001"),
                                             Vok::ResourceTypeFamily());
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Files &TheFiles() {
    static Files files;
    return files;
}

void BM_PosixRead(benchmark::State &state) {
    Files &files = TheFiles();
    char buffer[kFileSize];
    for (auto _ : state) {
        for (const std::string &path : files.diskPaths) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
            ::close(fd);
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_VokFileRead(benchmark::State &state) {
    Files &files = TheFiles();
    char buffer[kFileSize];
    for (auto _ : state) {
        for (const std::string &path : files.mountPaths) {
            Vok::File f;
            if (f.Open(path.c_str(), 0x20).Succeeded()) benchmark::DoNotOptimize(f.Read(buffer, sizeof buffer, 1));
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

// One pass over every file: Get, Lock, Unlock, ReleaseReference.
void Pass(Vok::ResourceDatabase &db, Files &files) {
    for (const Vok::PString &name : files.pooled) {
        Vok::Resource *resource = db.Get(name);
        if (!resource) std::abort();
        if (resource->Lock() != 0) std::abort();
        resource->Unlock();
        resource->ReleaseReference();
    }
}

// state.range(0): 1 with the loader thread (caching), 0 without.
void BM_ResourceCold(benchmark::State &state) {
    Files &files = TheFiles();
    Vok::Options options;
    options.ProcessRaw(state.range(0) ? "-ResourceMemory=1000" : "-ResourceCaching=off -ResourceMemory=1000");
    for (auto _ : state) {
        state.PauseTiming();
        auto *system = new Vok::ResourceSystem();
        system->Init(&options);
        auto *db = new Vok::ResourceDatabase(Vok::PString("bench"));
        state.ResumeTiming();
        Pass(*db, files);
        state.PauseTiming();
        // Destroying the database removes the mount of its name: mount again.
        delete db;
        delete system;
        Vok::File::Subst("bench", (files.folder + "/").c_str(), false);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_ResourceWarm(benchmark::State &state) {
    Files &files = TheFiles();
    Vok::Options options;
    options.ProcessRaw(state.range(0) ? "-ResourceMemory=1000" : "-ResourceCaching=off -ResourceMemory=1000");
    auto *system = new Vok::ResourceSystem();
    system->Init(&options);
    auto *db = new Vok::ResourceDatabase(Vok::PString("bench"));
    Pass(*db, files);
    for (auto _ : state) Pass(*db, files);
    state.SetItemsProcessed(state.iterations() * kFiles);
    delete db;
    delete system;
    Vok::File::Subst("bench", (files.folder + "/").c_str(), false);
}

BENCHMARK(BM_PosixRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VokFileRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResourceCold)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ResourceWarm)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
