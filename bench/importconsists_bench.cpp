// A consist list of many trains: the time per train must stay flat as the
// count grows (100k, 400k, 1M), because a container finds a child by name
// through its name index instead of a scan of the children before it.
//
// BM_ImportConsistsList goes through the path `importconsists` takes over
// its input: the list ("train-0" .. "train-<N-1>", each a block with a
// "name" and a "list" of one KUID) is parsed as config text from memory,
// then every train is looked up the way the command does it (HasChild and
// GetContainer of "train-<t>" with a name pooled for each call, HasChild of
// "name" and "list", GetString of the name, GetContainer of the list); the
// tree is freed. All inside the timed region.
//
// BM_ContainerDistinctNames makes the same container calls alone: N
// distinct names appended to one container (each after a lookup of the
// absent name, as a setter does), then each one looked up again.
//
// Baseline, like for like: BM_UnorderedMapNames does the second benchmark's
// work with std::unordered_map<std::string, int> (find, insert, find), the
// flat time per name any hash lookup gives. Read the ns_per_name counters
// across the three sizes: flat within 1.5x.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/ConfigText.h"
#include "contentdata/TagContainer.h"

#include "vokbase/DynamicBuffer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

const std::string &ListText(size_t count) {
    static std::string text;
    static size_t made = 0;
    if (made != count) {
        text.clear();
        char line[256];
        for (size_t t = 0; t < count; ++t) {
            std::snprintf(line, sizeof line,
                          "train-%zu\r\n{\r\n  name                                 \"Express %zu\"\r\n  list\r\n  {\r\n"
                          "    car-0                                <kuid:5:%zu>\r\n  }\r\n}\r\n",
                          t, t, t);
            text += line;
        }
        made = count;
    }
    return text;
}

const std::vector<std::string> &Keys(size_t count) {
    static std::vector<std::string> keys;
    if (keys.size() != count) {
        keys.clear();
        char key[32];
        for (size_t t = 0; t < count; ++t) {
            std::snprintf(key, sizeof key, "train-%zu", t);
            keys.emplace_back(key);
        }
    }
    return keys;
}

void PerName(benchmark::State &state, size_t count) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
    state.counters["ns_per_name"] = benchmark::Counter(
        double(count) / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ImportConsistsList(benchmark::State &state) {
    const size_t count = size_t(state.range(0));
    const std::string &text = ListText(count);
    for (auto _ : state) {
        Vok::DynamicBuffer block;
        block.SetExternal(text.data(), uint32_t(text.size()));
        TBuffer stream(&block);
        ACSChunkRef root;
        ConfigTextRead(root, stream, false);
        size_t found = 0;
        char key[32];
        for (int t = 0;; ++t) {
            std::snprintf(key, sizeof key, "train-%d", t);
            if (!root.HasChild(Vok::PString(key))) break;
            ACSChunkRef train = root.GetContainer(Vok::PString(key));
            if (train.IsEmpty() || !train.HasChild(Vok::PString("name")) || !train.HasChild(Vok::PString("list")))
                continue;
            const Vok::PString name = train.GetString(Vok::PString("name"));
            ACSChunkRef list = train.GetContainer(Vok::PString("list"));
            found += list.ChildCount() + (name ? 0 : 1);
        }
        if (found != count) state.SkipWithError("a train was not found");
        root.Reset();
    }
    PerName(state, count);
}
BENCHMARK(BM_ImportConsistsList)->Arg(100000)->Arg(400000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ContainerDistinctNames(benchmark::State &state) {
    const size_t count = size_t(state.range(0));
    const std::vector<std::string> &keys = Keys(count);
    for (auto _ : state) {
        ACSChunkRef root = TDBContainerTag::Create();
        auto *c = static_cast<TDBContainerTag *>(root.GetPointer());
        for (const std::string &k : keys) {
            const Vok::PString name(k.c_str());
            c->ReplaceChild(name, c->CreateValueChunk(ACS_TYPE_INTS, "\1\0\0\0", 4));
        }
        size_t found = 0;
        for (const std::string &k : keys) found += root.HasChild(Vok::PString(k.c_str())) ? 1 : 0;
        if (found != count) state.SkipWithError("a name was not found");
        root.Reset();
    }
    PerName(state, count);
}
BENCHMARK(BM_ContainerDistinctNames)->Arg(100000)->Arg(400000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapNames(benchmark::State &state) {
    const size_t count = size_t(state.range(0));
    const std::vector<std::string> &keys = Keys(count);
    for (auto _ : state) {
        std::unordered_map<std::string, int> map;
        for (const std::string &k : keys)
            if (map.find(k) == map.end()) map.emplace(k, 1);
        size_t found = 0;
        for (const std::string &k : keys) found += map.find(k) != map.end() ? 1 : 0;
        if (found != count) state.SkipWithError("a name was not found");
    }
    PerName(state, count);
}
BENCHMARK(BM_UnorderedMapNames)->Arg(100000)->Arg(400000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
