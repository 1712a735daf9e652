// Searching by category: QADFindAssets with a category pattern over 100,000
// records of an open database, side by side with MatchCategoryList looped
// over the same category texts (the baseline: the search's own test with
// nothing around it). The root lives in a temporary folder removed at exit.
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/KeywordUtils.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "vokbase/platform/Platform.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Used both as the number of records generated and as the items counted per iteration in each
// benchmark, so both benchmarks report throughput against the same 100,000.
constexpr int kRecords = 100000;
// The same pattern text goes to the search and to the loop, so their two "matches" counters can be
// set side by side.
const char *const kPattern = "TR;LOCO|BU;-IN";

struct Fixture {
    std::string root;
    std::vector<std::string> categories;

    // The fixed seed 142 makes every run generate the same KUIDs and category texts, so timings
    // and match counts stay comparable between runs.
    Fixture() {
        // The process id in the folder name keeps two runs at once from sharing one root.
        root = Vok::Platform::TempFolder() + "/assetdb_search_bench_" + std::to_string(getpid());
        std::filesystem::create_directories(root);
        QADOpenParams params;
        std::snprintf(params.rootPath, sizeof params.rootPath, "%s", root.c_str());
        // A failed open is only reported; the records are still generated and inserted.
        if (!QADOpenDatabase(params)) std::fprintf(stderr, "open failed\n");
        static const char *const kCodes[] = {"TR", "LOCO", "TV", "BU", "IN", "SC", "MESH", "CMP", "RD", "TK", "CN", "BD"};
        std::mt19937 rng(142);
        for (int i = 0; i < kRecords; ++i) {
            auto *r = new QADAssetRecord;
            r->kuid = KUID(int32_t(1000 + rng() % 400000), int32_t(i), 0);
            std::string text;
            // Each text joins one to three codes with ';'. For example, n = 2 might give
            // "TR;MESH". Codes may repeat within one text.
            const int n = 1 + int(rng() % 3);
            for (int k = 0; k < n; ++k) {
                if (k) text += ';';
                text += kCodes[rng() % 12];
            }
            r->categories = Vok::String(text.c_str());
            r->installedPath = Vok::String(("asset" + std::to_string(i)).c_str());
            r->library = Vok::PString("base");
            // The tables take the record (a refused one is deleted).
            if (InsertLoadedRecord(r, true)) categories.push_back(text);
        }
    }
    ~Fixture() {
        // The tables are marked clean before closing. The whole temporary root is then removed,
        // with any error swallowed by ec.
        GetDatabase().dirty = 0;
        QADCloseDatabase();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// A function-local static: built on the first call, shared by both benchmarks and destroyed at
// exit, which removes the root.
Fixture &Data() {
    static Fixture f;
    return f;
}

void BM_FindAssetsByCategory(benchmark::State &state) {
    // Called before the timed loop, so building the 100,000 records is never part of a
    // measurement.
    Data();
    QADAssetSearch search;
    search.categoryPattern = Vok::PString(kPattern);
    size_t found = 0;
    for (auto _ : state) {
        // A fresh list each iteration, so the count is that of one search.
        KUIDList out;
        QADFindAssets(search, out);
        found = out.Count();
    }
    // The count comes from the last iteration; every iteration searches the same data.
    state.counters["matches"] = double(found);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}
BENCHMARK(BM_FindAssetsByCategory)->Unit(benchmark::kMillisecond);

void BM_MatchCategoryListLoop(benchmark::State &state) {
    const Fixture &f = Data();
    size_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (const std::string &text : f.categories) found += MatchCategoryList(kPattern, text.c_str());
        benchmark::DoNotOptimize(found);
    }
    state.counters["matches"] = double(found);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}
BENCHMARK(BM_MatchCategoryListLoop)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
