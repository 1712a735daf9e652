// Opening a shared database: QADOpenDatabase on a root whose `assets.tdx`
// holds 100,000 generated records, up to the first read guard, side by side
// with read() of the file's bytes. The root lives in a temporary folder
// removed at exit.
#include "kelvaro/assetdb/DatabaseFile.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "vokbase/platform/Platform.h"

#include "read_bytes.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRecords = 100000;

struct Fixture {
    std::string root;
    std::string path;
    size_t fileSize = 0;

    Fixture() {
        root = Vok::Platform::TempFolder() + "/assetdb_open_bench_" + std::to_string(getpid());
        std::filesystem::create_directories(root + "/cache");
        path = root + "/assets.tdx";
        std::mt19937 rng(100000);
        for (int i = 0; i < kRecords; ++i) {
            auto *r = new QADAssetRecord;
            r->kuid = KUID(int32_t(1000 + rng() % 400000), int32_t(i), 0);
            const std::string name = "Asset " + std::to_string(i);
            r->name = Vok::String(name.c_str());
            r->categories = "TR;TV;LOCO";
            r->regions = "UK;DE";
            const std::string local = "local/hash-" + std::to_string(rng() % 256) + "/" + name;
            r->installedPath = Vok::String(local.c_str());
            r->size = int32_t(rng() % 5000000);
            r->build = 3.5f;
            if (!InsertLoadedRecord(r)) delete r;
        }
        SaveDatabaseFile(path.c_str());
        fileSize = std::filesystem::file_size(path);
        ClearTables();
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Fixture &Data() {
    static Fixture f;
    return f;
}

void BM_OpenToFirstReadGuard(benchmark::State &state) {
    Fixture &f = Data();
    QADOpenParams params;
    std::snprintf(params.rootPath, sizeof params.rootPath, "%s", f.root.c_str());
    size_t records = 0;
    for (auto _ : state) {
        if (!QADOpenDatabase(params)) state.SkipWithError("open failed");
        {
            QADDatabaseGuard guard(false, 0);
            if (!guard.IsHeld()) state.SkipWithError("no guard");
            records = GetDatabase().assetList.size();
        }
        state.PauseTiming();
        QADCloseDatabase();
        ClearTables();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.fileSize));
    state.counters["records"] = double(records);
}
BENCHMARK(BM_OpenToFirstReadGuard)->Unit(benchmark::kMillisecond);

void BM_ReadBytes(benchmark::State &state) {
    Fixture &f = Data();
    benchread::ReadBytes(state, f.path, f.fileSize);
}
BENCHMARK(BM_ReadBytes)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
