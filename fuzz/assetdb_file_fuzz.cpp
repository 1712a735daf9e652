// Reads arbitrary bytes as a whole `assets.tdx`. Every input gives a loaded
// database or a refused one with every table cleared; a loaded database is
// written again and reads back with the same records.
#include "contentdata/Stream.h"
#include "kelvaro/assetdb/DatabaseFile.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/DependencyTable.h"
#include "kelvaro/assetdb/QADLog.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    TBuffer in(new Vok::DynamicBuffer, true);
    in.Write(data, uint32_t(size));
    in.Seek(0, 0);
    QADDatabase &db = GetDatabase();
    if (!ReadDatabase(in)) {
        if (db.assets.Count() != 0 || !db.assetList.empty() || db.resolution.Count() != 0 ||
            db.obsoleteLinks.Count() != 0 || QADDependencyTable::Count() != 0 || !db.archiveRecords.empty())
            std::abort();
        return 0;
    }
    if (size_t(db.assets.Count()) != db.assetList.size() || db.sortedList.size() != db.assetList.size()) std::abort();
    const size_t records = db.assetList.size();
    TBuffer out(new Vok::DynamicBuffer, true);
    if (!WriteDatabase(out)) std::abort();
    out.Seek(0, 0);
    if (!ReadDatabase(out) || db.assetList.size() != records) std::abort();
    ClearTables();
    return 0;
}
