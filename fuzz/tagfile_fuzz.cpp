// Reads arbitrary bytes as tag files from disk, by extension, the way the
// tools load configurations, packages and consist lists
// (ACSChunkRef::LoadFromFile): ".txt" as configuration text, ".chump" and
// ".cdp" as binary tag files, each by complete path and below a folder. The
// load never crashes or hangs; whatever it gives is a tree that can be
// walked completely and saved again.
#include "contentdata/ACSChunk.h"
#include "contentdata/ACSChunkRef.h"
#include "contentdata/KUID.h"

#include "vokbase/PString.h"

#include "fuzz_util.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Walk(const ACSChunkRef &c, int depth) {
    if (depth > kMaxTagDepth) std::abort();
    const int32_t count = c.ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        const Vok::PString name = c.GetChildName(i);
        ACSChunkRef child = c.GetChildAt(i);
        c.GetInt(name, 0);
        c.GetFloat(name, 0);
        c.GetString(name);
        c.GetKUID(name, KUID());
        if (child.ChildCount() > 0) Walk(child, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::string &folder = fuzzutil::ProcessScratchFolder("tagfile_fuzz");
    for (const char *extension : {"txt", "chump", "cdp"}) {
        const std::string name = std::string("input.") + extension;
        const std::string path = folder + "/" + name;
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        if (size && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);

        ACSChunkRef byPath;
        if (!byPath.LoadFromFile(Vok::PString(), path.c_str())) std::abort(); // the file is there
        Walk(byPath, 0);
        // Below a folder the file layer expands packed ("CFIL") files; a
        // damaged packed file fails to load there, which is a refusal, not a
        // fault. Every other file must load as it did by its path.
        ACSChunkRef inFolder;
        const bool packed = size >= 4 && std::memcmp(data, "CFIL", 4) == 0;
        if (!inFolder.LoadFromFile(Vok::PString(folder.c_str()), name.c_str()) && !packed) std::abort();
        Walk(inFolder, 0);
        // What was read can be written back in the same form.
        const std::string out = folder + "/output." + extension;
        if (!byPath.IsNull() && !byPath.SaveToFile(Vok::PString(), out.c_str())) std::abort();
        std::remove(out.c_str());
    }
    return 0;
}
