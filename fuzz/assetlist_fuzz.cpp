// Feeds arbitrary asset-list text (the lines of a download-service list) to
// the merge, line by line, and the same bytes gzip-wrapped through the list
// parser: records are made only for valid KUIDs, with the line's name, and
// nothing crashes or grows without bound. A gzip list read whole gives the
// records of its lines merged one by one, damaged lines (a NUL inside, or
// over-long) left out alone; a refusal by a bound always says why.
#include "contentdata/KUID.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "net/Depotrix.h"
#include "fuzz_util.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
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
    const bool gzip = size && (data[0] & 1);
    if (gzip) {
        gzFile out = gzopen(path.c_str(), "wb");
        gzwrite(out, data, unsigned(size));
        gzclose(out);
    } else {
        FILE *out = fopen(path.c_str(), "wb");
        fwrite(data, 1, size, out);
        fclose(out);
    }
    // What a whole read must give: each line merged alone, except those
    // holding a NUL byte or longer than the longest list line (a damaged
    // line goes alone, never with the next).
    std::set<KUID> expected;
    size_t total = 0;
    for (size_t at = 0; at < size;) {
        const char *end = static_cast<const char *>(memchr(text + at, '\n', size - at));
        size_t length = end ? size_t(end - (text + at)) : size - at;
        ++total;
        const bool overLong = length > size_t(Net::QADDepotrix::kMaxListLine);
        at += length + 1;
        const char *line = text + at - length - 1;
        while (length > 0 && line[length - 1] == '\r') --length;
        if (!overLong && !memchr(line, 0, length)) Net::QADDepotrix::MergeListLine(line, length);
    }
    for (const QADAssetRecord *r : GetDatabase().assetList) expected.insert(r->kuid);
    ClearTables();
    // Small bounds now and then, so that every refusal is reached.
    const bool small = size > 2 && (data[1] & 1);
    Net::QADDepotrix::SetListBounds(small ? 8 : Net::QADDepotrix::kMaxListLines,
                                    Net::QADDepotrix::kMaxListMilliseconds);
    Net::QADDepotrix::SetListLimit(small ? 256 : Net::QADDepotrix::kMaxListBytes);
    std::string why;
    const auto outcome = Net::QADDepotrix::ReadAssetList(path, why);
    using Outcome = Net::QADDepotrix::ListOutcome;
    if ((outcome == Outcome::kRefused) != !why.empty()) std::abort();
    if (gzip && !small && outcome != Outcome::kRead) std::abort();
    if (gzip && outcome == Outcome::kRead) {
        // (An over-long last line without its LF is no line of the read.)
        if (small && (total > 9 || size > 256)) std::abort();
        std::set<KUID> got;
        for (const QADAssetRecord *r : GetDatabase().assetList) got.insert(r->kuid);
        if (got != expected) std::abort();
    }
    Net::QADDepotrix::SetListBounds(Net::QADDepotrix::kMaxListLines, Net::QADDepotrix::kMaxListMilliseconds);
    Net::QADDepotrix::SetListLimit(Net::QADDepotrix::kMaxListBytes);
    ClearTables();
    return 0;
}
