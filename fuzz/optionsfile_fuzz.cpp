// Reads arbitrary bytes as an options file through Options::Init, the way
// the programs read "<name>Options.txt" at start-up: through the file layer
// (a "CFIL" file is expanded), a file that starts with FF FE as UTF-16. The
// switches it gives must be those of the same text handed to the switch
// parser directly, and loading never crashes or hangs.
#include "vokbase/File.h"
#include "vokbase/KernelFileIO.h"
#include "vokbase/Options.h"
#include "vokbase/TextConvert.h"

#include "fuzz_util.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr char kName[] = "FuzzSample";

const std::string &Folder() {
    static std::string folder;
    if (folder.empty()) {
        folder = fuzzutil::ProcessScratchFolder("optionsfile_fuzz");
        // Init reads the environment first.
        ::unsetenv("Options");
        ::unsetenv((std::string(kName) + "Options").c_str());
    }
    return folder;
}

std::vector<std::pair<std::string, std::string>> Switches(const Vok::Options &options) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Vok::Options::Record *r = options.First(); r; r = r->next) {
        const char *name = r->name;
        const char *value = r->value;
        out.emplace_back(name ? name : "", value ? value : "");
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::string path = Folder() + "/" + kName + "Options.txt";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    // Init reads the working folder's files: be there only meanwhile (the
    // fuzzer's own paths may be relative).
    char saved[4096];
    if (!::getcwd(saved, sizeof saved) || ::chdir(Folder().c_str()) != 0) std::abort();
    Vok::Options fromFile;
    fromFile.Init(kName, "");
    if (::chdir(saved) != 0) std::abort();
    if (!fromFile.NotRegularFiles().empty()) std::abort();
    for (const Vok::Options::Record *r = fromFile.First(); r; r = r->next) {
        const char *name = r->name;
        if (!name || !*name) std::abort();
    }

    // The same bytes as the file layer hands them over, parsed directly.
    std::string bytes;
    if (!Vok::KernelFileIO::LoadWholeFile(path.c_str(), bytes)) return 0; // a damaged "CFIL" file
    std::string text;
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE)
        text = Vok::Utf16LEBytesToUtf8(reinterpret_cast<const uint8_t *>(bytes.data()) + 2, bytes.size() - 2);
    else
        text = bytes;
    Vok::Options direct;
    direct.ProcessRaw(text.c_str());
    direct.ProcessRaw("");
    if (Switches(direct) != Switches(fromFile)) std::abort();
    return 0;
}
