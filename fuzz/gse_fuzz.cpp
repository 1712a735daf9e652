// Loads arbitrary bytes as a ".gse" file and unpacks it: never a crash, a
// hang or a read outside a buffer; a failed unpack leaves the container
// cleared.
#include "kelvaro/ScriptFile.h"
#include "vokbase/platform/Platform.h"

#include "fuzz_util.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string &InputPath() {
    static const std::string path = [] {
        static std::string removeAtExit;
        removeAtExit = fuzzutil::MakeScratchFolder("gse_fuzz");
        std::atexit([] {
            unlink((removeAtExit + "/in.gse").c_str());
            rmdir(removeAtExit.c_str());
        });
        return removeAtExit + "/in.gse";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20))
        return 0;
    const std::string &path = InputPath();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
    ScriptFile script;
    if (!script.Load(nullptr, path.c_str()))
        return 0;
    if (!script.IsScrambled() || script.GetLength() == 0)
        std::abort();
    if (!script.Decrypt()) {
        if (script.GetData() != nullptr && !script.IsScrambled())
            std::abort();
        return 0;
    }
    if (script.IsScrambled() || script.GetLength() != script.GetPlainLength())
        std::abort();
    return 0;
}
