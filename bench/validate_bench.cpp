// Validating a generated traincar configuration of 2 000 tags on the
// shipped schema folder, beside only reading its text.
#include "contentdata/ConfigText.h"
#include "tetlib/Container.h"
#include "tetlib/DataManager.h"
#include "tetlib/ErrorHandler.h"
#include "vokbase/DynamicBuffer.h"

#include <benchmark/benchmark.h>

#include <string>

#ifndef MORVEX_SOURCE_DIR
#define MORVEX_SOURCE_DIR "."
#endif

namespace {

// 2 000 tags: the top-level tags, 400 mesh-table entries of four tags each.
std::string TraincarText() {
    std::string text = "kuid <kuid:7:100>\r\nusername \"bench\"\r\nkind \"traincar\"\r\nmorvex-build 3.1\r\n"
                       "description \"generated\"\r\nmesh-table\r\n{\r\n";
    for (int i = 0; i < 398; ++i) {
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
    ZUDLib::ErrorHandler::Create();
    const std::string folder = std::string(MORVEX_SOURCE_DIR) + "/install-data/ZUDData/";
    if (!ZUDLib::DataManager::Create(folder.c_str())) return false;
    ZUDLib::DataManager::Instance()->EnsureSchemaLoaded();
    return true;
}

void BM_ReadOnly(benchmark::State &state) {
    const std::string text = TraincarText();
    for (auto _ : state) benchmark::DoNotOptimize(Read(text));
}
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond);

void BM_ReadAndValidate(benchmark::State &state) {
    static const bool started = Start();
    if (!started) {
        state.SkipWithError("no schema folder");
        return;
    }
    const std::string text = TraincarText();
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
BENCHMARK(BM_ReadAndValidate)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
