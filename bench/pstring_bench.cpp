// Pooling many distinct names: the time per name must stay flat as the count
// grows (100k, 400k, 1M), as it does for a hash set of strings.
//
// Each iteration pools N distinct names into a fresh process-wide cache
// (first pass: every name inserted), looks every name up once more (second
// pass: every name found), then drops the cache, all inside the timed
// region. The names are of the shape the consist import makes ("train-N") and
// of tag-name shape with the varying part early ("entry-N/mesh-table"), so
// that a hash over the end of the text alone does not tell them apart.
//
// Baseline, like for like: std::unordered_set<std::string> doing the same
// two passes (insert every name, find every name) and freeing itself. Both
// copy each text once into a heap block of its own and hand out a stable
// handle; the pooled cache also takes its lock on each call and keeps the
// reference counts.
#include "vokbase/Kernel.h"
#include "vokbase/PString.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

const std::vector<std::string> &Names(int shape, size_t count) {
    static std::vector<std::string> cache[2];
    std::vector<std::string> &names = cache[shape];
    if (names.size() != count) {
        names.clear();
        names.reserve(count);
        char text[64];
        for (size_t i = 0; i < count; ++i) {
            if (shape == 0)
                std::snprintf(text, sizeof text, "train-%zu", i);
            else
                std::snprintf(text, sizeof text, "entry-%zu/mesh-table", i);
            names.emplace_back(text);
        }
    }
    return names;
}

void BM_PooledNames(benchmark::State &state, int shape) {
    const size_t count = size_t(state.range(0));
    const std::vector<std::string> &names = Names(shape, count);
    std::vector<Vok::PString> held(count);
    for (auto _ : state) {
        auto *cache = new Vok::PStringCache;
        std::vector<Vok::PStringCache::Node *> nodes(count);
        for (size_t i = 0; i < count; ++i)
            nodes[i] = cache->Create(names[i].c_str(), int(names[i].size()));
        for (size_t i = 0; i < count; ++i) {
            Vok::PStringCache::Node *again = cache->Create(names[i].c_str(), int(names[i].size()));
            if (again != nodes[i])
                state.SkipWithError("a name was pooled twice");
            cache->Destroy(again);
        }
        for (Vok::PStringCache::Node *n : nodes)
            cache->Destroy(n);
        delete cache;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
    state.counters["ns_per_name"] = benchmark::Counter(
        double(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_UnorderedSet(benchmark::State &state, int shape) {
    const size_t count = size_t(state.range(0));
    const std::vector<std::string> &names = Names(shape, count);
    for (auto _ : state) {
        auto *set = new std::unordered_set<std::string>;
        std::vector<const std::string *> handles(count);
        for (size_t i = 0; i < count; ++i)
            handles[i] = &*set->insert(names[i]).first;
        for (size_t i = 0; i < count; ++i)
            if (&*set->find(names[i]) != handles[i])
                state.SkipWithError("a name was stored twice");
        delete set;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
    state.counters["ns_per_name"] = benchmark::Counter(
        double(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Copies and moves of PString handles through a vector that grows: moves
// take no lock, copies take it twice (add, drop).
void BM_PStringVectorGrowth(benchmark::State &state) {
    Vok::PString name("category-region");
    for (auto _ : state) {
        std::vector<Vok::PString> v;
        for (int i = 0; i < 4096; ++i)
            v.push_back(name);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 4096);
}

} // namespace

BENCHMARK_CAPTURE(BM_PooledNames, train_names, 0)
    ->Arg(100000)->Arg(400000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnorderedSet, train_names, 0)
    ->Arg(100000)->Arg(400000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PooledNames, early_varying_names, 1)
    ->Arg(100000)->Arg(400000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnorderedSet, early_varying_names, 1)
    ->Arg(100000)->Arg(400000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PStringVectorGrowth);

BENCHMARK_MAIN();
