// Runs arbitrary bytes as a batch file through the whole batch loop
// (RunBatchFile): reading lines ended by LF, CR LF or a lone CR, over-long
// lines, NUL bytes, quotes, and dispatching each line. Inputs that name a
// command which changes files or the asset database are skipped, so a run
// never writes outside its own folder; every other word (unknown commands
// included) is dispatched. The loop must end, open the file and never
// crash.
#include "kelvaro/Entry.h"
#include "kelvaro/support/EngineObjects.h"

#include "fuzz_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Commands that write files or change the asset database.
const char *const kChanging[] = {"installcdp", "installfrompath", "importconsists", "edit",
                                 "compile", "encrypt", "commit", "revert", "delete",
                                 "generatekuid", "repairdatabase", "compresstexture", "createcdp",
                                 "dpxparse", "dpxdeleteall", "backupkeywords", "importkeywords",
                                 "setlanguage", "validate"};

bool NamesAChangingCommand(const uint8_t *data, size_t size) {
    std::string lower(reinterpret_cast<const char *>(data), size);
    for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char *word : kChanging)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

std::string BatchPath() {
    static std::string path;
    if (path.empty()) {
        path = fuzzutil::ProcessScratchFolder("batchfile_fuzz") + "/batch.txt";
        // The commands' output is not looked at.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
    }
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536 || NamesAChangingCommand(data, size)) return 0;
    const std::string path = BatchPath();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    EngineObjects engine;
    char argv0[] = "kelvaro";
    uint8_t status = 0;
    // Only a damaged packed ("CFIL") file may fail to open.
    const bool packed = size >= 4 && data[0] == 'C' && data[1] == 'F' && data[2] == 'I' && data[3] == 'L';
    if (!RunBatchFile(path.c_str(), engine, argv0, status) && !packed) std::abort();
    if (status != 0 && status != 255) std::abort();
    return 0;
}
