// Feeds arbitrary asset-list text (the lines of a download-service list) to
// the merge, line by line, and the same bytes gzip-wrapped through the list
// parser: records are made only for valid KUIDs, with the line's name, and
// nothing crashes or grows without bound.
#include "contentdata/KUID.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "net/Depotrix.h"
#include "fuzz_util.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string folder = fuzzutil::MakeScratchFolder("assetlist_fuzz");
    Net::QADDepotrix::SetLineYield(0);
    const char *text = reinterpret_cast<const char *>(data);
    size_t lines = 0;
    for (size_t at = 0; at < size;) {
        const char *end = static_cast<const char *>(memchr(text + at, '\n', size - at));
        const size_t length = end ? size_t(end - (text + at)) : size - at;
        if (Net::QADDepotrix::MergeListLine(text + at, length)) ++lines;
        at += length + 1;
    }
    if (GetDatabase().assetList.size() > lines) std::abort();
    for (const QADAssetRecord *r : GetDatabase().assetList)
        if (r->kuid.IsNull()) std::abort();
    ClearTables();

    // The same bytes as a gzip list (and, when they are not, as a damaged one).
    const std::string path = folder + "/list.gz";
    if (size && data[0] & 1) {
        gzFile out = gzopen(path.c_str(), "wb");
        gzwrite(out, data, unsigned(size));
        gzclose(out);
    } else {
        FILE *out = fopen(path.c_str(), "wb");
        fwrite(data, 1, size, out);
        fclose(out);
    }
    Net::QADDepotrix::ParseAssetList(path);
    ClearTables();
    return 0;
}
