// Patch list files (addedFiles.txt, deletedFiles.txt, patchedFiles.txt) as
// read from a patch archive: every accepted path must be a safe relative
// name and every digest 32 lower-case hex digits.
#include "bexlin/PatchConverter.h"
#include "vokbase/File.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (int fields : {2, 3}) {
        std::map<std::string, std::string> out;
        if (!ParsePatchList(text, fields, out)) continue;
        for (const auto &[path, digests] : out) {
            if (!Vok::File::Path::IsSafeRelativeName(path.c_str())) std::abort();
            if (digests.size() != size_t(fields == 2 ? 32 : 65)) std::abort();
        }
    }
    return 0;
}
