// The archive tool's block viewer ("b") over arbitrary file bytes: chunk
// heads with any sizes, short files, "CFIL" starts. It must end (sizes that
// run past the end or wrap never loop) and never read out of bounds.
#include "bexlin/VokArchive.h"

#include "fuzz_util.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string folder = fuzzutil::ProcessScratchFolder("blocks");
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    const std::string path = folder + "/in.bin";
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (size && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    Vok::VokArchive tool;
    tool.SetFlags(Vok::Tool::kExpectsCommandWord | Vok::Tool::kExpectsArchiveName | Vok::Tool::kSearchesArchive);
    const std::string text = "b \"" + path + "\"";
    tool.ProcessCommandLine(tool.GetCommand(), text.c_str());
    if (tool.GetCommand().fileEntries.size() != 1) std::abort();
    tool.Shutdown();
    return 0;
}
