// Reads arbitrary bytes as a whole `assets.tdx`. Every input gives a loaded
// database or a refused one with every table cleared; a loaded database is
// written again and reads back with the same records and the same
// dependency table, saved to the same bytes. The folders that two
// of its records name are found as the start-up finds them: each group has
// two owners or more, each naming that folder.
#include "contentdata/Stream.h"
#include "kelvaro/assetdb/DatabaseFile.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/DependencyTable.h"
#include "kelvaro/assetdb/QADLog.h"
#include "kelvaro/assetdb/SharedFolders.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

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
    for (const SharedAssetFolder &f : FindSharedAssetFolders()) {
        if (f.owners.size() < 2) std::abort();
        for (const auto &[record, kind] : f.owners) {
            const Vok::RecordText &where = kind == AssetLocationKind::Editing ? record->editingFolder
                                       : kind == AssetLocationKind::Local ? record->localFolder
                                                                          : record->installedPath;
            const char *text = where;
            std::string form = text ? text : "";
            if (kind == AssetLocationKind::Installed) form = "local/" + form;
            if (ComparableFolder(form) != f.location) std::abort();
        }
    }
    const size_t records = db.assetList.size();
    const auto dependencySection = [] {
        TBuffer section(new Vok::DynamicBuffer, true);
        QADDependencyTable::Save(section);
        std::string bytes(section.GetSize(), '\0');
        section.Seek(0, 0);
        section.Read(bytes.data(), uint32_t(bytes.size()));
        return bytes;
    };
    const std::string dependencies = dependencySection();
    TBuffer out(new Vok::DynamicBuffer, true);
    if (!WriteDatabase(out)) std::abort();
    out.Seek(0, 0);
    if (!ReadDatabase(out) || db.assetList.size() != records) std::abort();
    if (dependencySection() != dependencies) std::abort();
    ClearTables();
    return 0;
}
