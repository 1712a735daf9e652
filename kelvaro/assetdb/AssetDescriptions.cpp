/*
 * Answers one asset's description and thumbnail lookups and exports or imports every asset's
 * keywords, each step under a database guard: a read guard for lookups and the backup, a write
 * guard for the import. A description comes from the record, then the configuration, then (only
 * for assets that are not local) the installed download-service callback. A thumbnail comes from a
 * cached JPEG first, then from the configuration's thumbnail list or an older naming rule, then
 * from the callback. QADSetAssetRequests may replace the callbacks at any time, so each lookup
 * loads them once from the atomics.
 */
#include "kelvaro/assetdb/AssetDescriptions.h"

#include "contentdata/RootedPath.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/assetdb/AssetOps.h"
#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/AssetText.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"

#include <atomic>
#include <cstring>
#include <string>

using Vok::PString;

namespace {

// Null until QADSetAssetRequests stores a callback; each lookup tests and calls the one value it
// loaded, so a concurrent change cannot make it call a different pointer than it tested.
std::atomic<QADDescriptionRequest> g_requestDescription{nullptr};
std::atomic<QADAssetRequest> g_requestThumbnail{nullptr};

using assettext::Text;

// A name taken from a configuration is used only when it stays inside the
// asset's folder: relative, without a ".." component.
bool IsContainedName(const char *name) {
    // Null, empty, rooted names and any name holding a colon are refused before the walk; the walk
    // then refuses only a component that is exactly "..", so "a/../b" fails while "a/..b" passes.
    if (!name || !name[0] || name[0] == '/' || name[0] == '\\' || std::strchr(name, ':')) return false;
    const char *p = name;
    while (*p) {
        const char *end = p;
        while (*end && *end != '/' && *end != '\\') ++end;
        if (end - p == 2 && p[0] == '.' && p[1] == '.') return false;
        // Steps past the separator, or stops on the terminating null.
        p = *end ? end + 1 : end;
    }
    return true;
}

} // namespace

void QADSetAssetRequests(QADDescriptionRequest description, QADAssetRequest thumbnail) {
    g_requestDescription.store(description);
    g_requestThumbnail.store(thumbnail);
}

Vok::String QADGetAssetDescription(const KUID &kuid) {
    QADDatabaseGuard guard(false, 0);
    const QADAssetRecord *record = guard.IsHeld() ? FindRecord(kuid) : nullptr;
    if (!record) return Vok::String();
    // A description stored in the record wins; the configuration is read only when it is empty.
    if (record->description.Length()) return record->description.Str();
    const bool local = record->IsLocal();
    const ACSChunkRef config = QADGetAssetConfig(kuid);
    Vok::String text;
    if (!config.IsEmpty()) text = Vok::String(Text(config.GetString(PString("description"))));
    // A request that answers false has only asked in the background, so the caller gets an empty
    // text now and may ask again later.
    if (text.Length() == 0 && !local)
        if (QADDescriptionRequest request = g_requestDescription.load()) {
            Vok::String answered;
            if (request(kuid, answered)) text = answered;
        }
    return text;
}

bool ThumbnailFileExists(const PString &library, Vok::File::Path path) {
    // Inside a library archive: through its own mount, held meanwhile.
    const AssetLibraryPlace place(library);
    if (!place.Usable()) return false;
    if (FileExistsAt(RootedPath(place.Folder(), path.Text()))) return true;
    if (!path.IsExt("texture")) return false;
    path.SetExt("texture.txt");
    // Truncated means the longer extension no longer fit the path, so no fallback name is tried.
    return !path.Truncated() && FileExistsAt(RootedPath(place.Folder(), path.Text()));
}

int32_t QADGetAssetThumbnail(const KUID &kuid, int32_t wanted, PString &library, Vok::File::Path &path) {
    QADDatabaseGuard guard(false, 0);
    library = PString();
    path = "";
    {
        Vok::File::Path cached(GetContentRootPath());
        cached.AddPath("cache/thumbnails");
        cached.AddPath(Text(kuid.ToColonText('_')));
        std::string name = cached.Text();
        name += ".jpg";
        // The cached JPEG, named by the KUID's colon text with '_', is found before the record is
        // consulted, even for assets that are not local; it is reported as library "cache", path
        // "thumbnails/<name>.jpg".
        if (Vok::File::Exists(name.c_str()).Succeeded()) {
            library = PString("cache");
            path = ("thumbnails/" + std::string(Text(kuid.ToColonText('_'))) + ".jpg").c_str();
            return 1;
        }
    }
    const QADAssetRecord *record = guard.IsHeld() ? FindRecord(kuid) : nullptr;
    Vok::File::Path found;
    PString foundLibrary;
    bool have = false;
    if (record && record->IsLocal()) {
        const QADAssetRef ref = QADOpenAsset(kuid, false, nullptr);
        Vok::File::Path folder;
        const ACSChunkRef config = QADGetAssetConfig(kuid);
        if (QADAssetRef::GetFolder(ref, foundLibrary, folder) && !config.IsEmpty()) {
            const ACSChunkRef thumbnails = config.GetContainer(PString("thumbnails"));
            if (!thumbnails.IsEmpty()) {
                int32_t best = -1, bestDistance = 100000;
                for (int32_t i = 0; i < thumbnails.ChildCount(); ++i) {
                    const ACSChunkRef child = thumbnails.GetContainerAt(i);
                    if (child.IsEmpty()) continue;
                    const int32_t w = child.GetInt(PString("width"), 32), h = child.GetInt(PString("height"), 32);
                    const int32_t m = w > h ? w : h;
                    // A larger image costs its excess and a smaller one twice its shortfall, so
                    // larger ones are preferred: wanting 64, an 80-wide image scores 16 and a
                    // 48-wide one 32. Missing sizes count as 32; on a tie the earlier child stays,
                    // since the test is strict.
                    const int32_t distance = m >= wanted ? m - wanted : 2 * (wanted - m);
                    if (distance < bestDistance) {
                        bestDistance = distance;
                        best = i;
                    }
                }
                if (best >= 0) {
                    const PString image = thumbnails.GetContainerAt(best).GetString(PString("image"));
                    if (IsContainedName(Text(image))) {
                        found = folder;
                        found.AddPath(Text(image));
                        have = !found.Truncated() && ThumbnailFileExists(foundLibrary, found);
                    }
                }
            } else if (StoredBuildHundredths(ConfigBuildValue(config)) <= 290) {
                std::string base = Text(config.GetString(PString("asset-filename")));
                if (base.empty()) {
                    std::string f = folder.Text();
                    while (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.pop_back();
                    const size_t cut = f.find_last_of("/\\");
                    base = cut == std::string::npos ? f : f.substr(cut + 1);
                }
                std::string candidate;
                if (config.HasChild(PString("icon-texture")))
                    candidate = Text(config.GetString(PString("icon-texture")));
                else if (config.HasChild(PString("face-texture")))
                    candidate = Text(config.GetString(PString("face-texture")));
                else
                    candidate = base + "_art/" + base + (wanted <= 128 ? "_art_icon.texture" : "_art_512.texture");
                if (IsContainedName(candidate.c_str())) {
                    found = folder;
                    found.AddPath(candidate.c_str());
                    have = !found.Truncated() && ThumbnailFileExists(foundLibrary, found);
                }
            }
        }
    }
    // Nothing usable locally: -1 only when a callback exists and it took the request.
    if (!have) {
        QADAssetRequest request = g_requestThumbnail.load();
        return request && request(kuid) ? -1 : 0;
    }
    if (foundLibrary.Length() == 0) {
        // A path below the content root: its first folder is the library.
        Vok::File::Path relative(found);
        if (!relative.MakeRelativeTo(GetContentRootPath())) return 0;
        std::string rest = relative.Text();
        const size_t cut = rest.find_first_of("/\\");
        if (cut == std::string::npos) return 0;
        std::string lib = rest.substr(0, cut);
        for (char &c : lib) c = Vok::AsciiToLower(c);
        library = PString(lib.c_str());
        path = rest.substr(cut + 1).c_str();
        return 1;
    }
    library = foundLibrary;
    path = found;
    return 1;
}

bool QADBackupKeywords(const char *folder, const char *fileName, const char *extension) {
    ACSChunkRef container;
    container.CreateIfEmpty();
    {
        QADDatabaseGuard guard(false, 0);
        if (!guard.IsHeld()) return false;
        // Filled under the read guard; the save below runs after the guard is released.
        for (const QADAssetRecord *record : SortedAssetList())
            container.SetString(record->kuid.ToTagText(), Text(record->KeywordList()));
    }
    // The user's earlier backup stays whole until the new one takes its
    // place in one step.
    return container.SaveToFileSafe(PString(folder ? folder : ""), fileName, extension);
}

bool QADImportKeywords(const char *folder, const char *fileName, const char *extension) {
    ACSChunkRef container;
    // The file is read before the write guard is taken, so the guard is not held during the read.
    if (!container.LoadFromFile(PString(folder ? folder : ""), fileName, extension)) return false;
    // The new keywords are a change: they are saved with the database.
    QADDatabaseGuard guard(true, 0);
    if (!guard.IsHeld()) return false;
    bool changed = false;
    for (int32_t i = 0; i < container.ChildCount(); ++i) {
        const PString name = container.GetChildName(i);
        const KUID kuid = KUID::Parse(Text(name), false);
        // Children whose names do not parse or name no record are skipped; the import still
        // returns true when none matched.
        QADAssetRecord *record = kuid.IsNull() ? nullptr : FindRecord(kuid);
        if (!record) continue;
        // The stored user keywords are replaced whole, and the combined list is rebuilt from them.
        record->userKeywords = Vok::String(Text(container.GetString(name)));
        record->BuildKeywordList();
        changed = true;
    }
    // The database is marked changed only when at least one record took new keywords.
    if (changed) MarkDatabaseChanged(kDirtyRecords);
    return true;
}
