// Validating a generated traincar configuration of 2 000 tags on the
// shipped schema folder, beside only reading its text.
#include "contentdata/ConfigText.h"
#include "tetlib/Container.h"
#include "tetlib/DataManager.h"
#include "tetlib/ErrorHandler.h"
#include "vokbase/DynamicBuffer.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>

#ifndef MORVEX_SOURCE_DIR
#define MORVEX_SOURCE_DIR "."
#endif

namespace {

// About 5 tags per entry: the top-level tags and the mesh-table entries of
// four tags each (398 entries: 2 000 tags).
// A build before 2.9 is upgraded first.
std::string TraincarText(int entries, const char *build = "3.1") {
    std::string text = std::string("kuid <kuid:7:100>\r\nusername \"bench\"\r\nkind \"traincar\"\r\nmorvex-build ") +
                       build + "\r\ndescription \"generated\"\r\nmesh-table\r\n{\r\n";
    for (int i = 0; i < entries; ++i) {
        text += "  part" + std::to_string(i) + "\r\n  {\r\n    auto-create 1\r\n    animation-loop-speed 1.5\r\n"
                "    att \"a.";
        text += std::to_string(i) + "\"\r\n    night-mesh-base \"n\"\r\n  }\r\n";
    }
    text += "}\r\n";
    return text;
}

ACSChunkRef Read(const std::string &text) {
    Vok::DynamicBuffer block;
    block.SetExternal(text.data(), uint32_t(text.size()));
    TBuffer stream(&block);
    ACSChunkRef root;
    ConfigTextRead(root, stream, false);
    return root;
}

bool Start() {
    if (ZUDLib::DataManager::Find()) return true;
    ZUDLib::ErrorHandler::Create();
    const std::string folder = std::string(MORVEX_SOURCE_DIR) + "/install-data/ZUDData/";
    if (!ZUDLib::DataManager::Create(folder.c_str())) return false;
    ZUDLib::DataManager::Instance()->EnsureSchemaLoaded();
    return true;
}

void BM_ReadOnly(benchmark::State &state) {
    const std::string text = TraincarText(int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Read(text));
}
BENCHMARK(BM_ReadOnly)->Arg(398)->Arg(20000)->Unit(benchmark::kMillisecond);

// Reads, exports and checks a configuration written for the given build.
void ReadAndValidate(benchmark::State &state, const char *build) {
    static const bool started = Start();
    if (!started) {
        state.SkipWithError("no schema folder");
        return;
    }
    const std::string text = TraincarText(int(state.range(0)), build);
    for (auto _ : state) {
        ZUDLib::ErrorHandler::Instance()->Clear();
        ZUDLib::Container container;
        ACSChunkRef config = Read(text);
        container.Load(config);
        ACSChunkRef out;
        container.Export(out);
        container.RunDeferredChecks();
        benchmark::DoNotOptimize(out);
    }
}

void BM_ReadAndValidate(benchmark::State &state) {
    ReadAndValidate(state, "3.1");
}
BENCHMARK(BM_ReadAndValidate)->Arg(398)->Arg(20000)->Unit(benchmark::kMillisecond);

// The same configuration written for build 2.4: the upgrade runs first.
void BM_ReadUpgradeAndValidate(benchmark::State &state) {
    ReadAndValidate(state, "2.4");
}
BENCHMARK(BM_ReadUpgradeAndValidate)->Arg(398)->Arg(20000)->Unit(benchmark::kMillisecond);

// The heap in use (blocks of the C library's allocator, mapped ones too).
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// 100 000 and 1 000 000 top-level tags the schema does not know: one
// finding each. heap_per_tag: what the read tree, the loaded container and
// the findings hold together, per tag (a tag line is about 15 bytes of text).
void BM_ValidateFlatUnknown(benchmark::State &state) {
    static const bool started = Start();
    if (!started) return;
    const int kTags = int(state.range(0));
    std::string text = "kuid <kuid:7:100>\r\nkind \"traincar\"\r\nmorvex-build 3.1\r\n";
    for (int i = 0; i < kTags; ++i) text += "tag" + std::to_string(i) + " " + std::to_string(i) + "\r\n";
    size_t held = 0;
    for (auto _ : state) {
        ZUDLib::ErrorHandler::Instance()->Clear();
        const size_t before = HeapInUse();
        {
            ZUDLib::Container container;
            ACSChunkRef config = Read(text);
            container.Load(config);
            benchmark::DoNotOptimize(config);
            const size_t after = HeapInUse();
            held = after > before ? after - before : 0;
        }
        ZUDLib::ErrorHandler::Instance()->Clear();
    }
    state.counters["heap_per_tag"] = double(held) / kTags;
}
BENCHMARK(BM_ValidateFlatUnknown)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
