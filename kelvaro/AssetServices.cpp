#include "kelvaro/AssetServices.h"

#include "kelvaro/Package.h"
#include "kelvaro/PackageInstall.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/assetdb/AssetCopy.h"
#include "kelvaro/assetdb/AssetDescriptions.h"
#include "kelvaro/assetdb/AssetOps.h"
#include "kelvaro/assetdb/DatabaseCore.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/plugins/AssetArchive.h"
#include "kelvaro/plugins/TextureBatch.h"
#include "contentdata/RootedPath.h"
#include "net/DownloadManager.h"
#include "net/WebLookup.h"

namespace {

// The walks below read a library archive through its own mount, held open
// while they run ("builtin/1" mounts as "builtin-1").
bool PackFolder(ACSChunkRef &files, const Vok::PString &archive, const char *folder, ResultsLog &log) {
    const AssetLibraryPlace place(archive);
    // A copy between folders of one machine is stored, not compressed.
    return place.Usable() && PackAssetFolder(files, place.Folder(), folder, "", log, 0);
}

bool CheckFolderFiles(const Vok::PString &archive, const char *folder, ResultsLog &log) {
    const AssetLibraryPlace place(archive);
    return place.Usable() && CheckAssetFolderFiles(place.Folder(), folder, log, 0);
}

// The same walk as PackFolder's, linking instead of reading.
bool LinkFolder(const char *folder, const char *target, ResultsLog &log) {
    return LinkAssetFolder(folder, target, log, 0);
}

bool ExtractTree(const ACSChunkRef &files, const char *folder, ResultsLog &log) {
    Vok::PString error;
    ExtractPackageTree(error, files, folder, "");
    if (error.Length() > 0) log.AddMessage(3, MorvexPropertyRef(), error);
    return error.Length() == 0;
}

bool CollectDependencies(const QADAssetRecord &record, KUIDList &out) {
    ACSChunkRef config;
    if (!LoadRecordConfig(record, config)) return false;
    CollectAssetDependencies(record.kuid, config, out);
    return true;
}

// The web lookups behind the database's description and thumbnail
// requests. Without a web service (no host, no download manager) nothing
// can be fetched, so no request is taken.
bool WebServiceRuns() { return Net::DownloadManager::Get() && !Net::GetWebServiceHost().empty(); }

bool RequestDescription(const KUID &kuid, Vok::String &answered) {
    std::string text;
    if (Net::GetAssetDescription(kuid, text)) {
        answered = Vok::String(text.c_str());
        return true;
    }
    if (WebServiceRuns()) Net::RequestAssetDescription(kuid);
    return false;
}

bool RequestThumbnail(const KUID &kuid) { return WebServiceRuns() && Net::RequestAssetThumbnail(kuid); }

} // namespace

void RegisterAssetServices() {
    QADFolderServices services;
    services.packFolder = &PackFolder;
    services.checkFolderFiles = &CheckFolderFiles;
    services.extractTree = &ExtractTree;
    services.linkFolder = &LinkFolder;
    services.compressTextures = &CompressTexturesInFolder;
    services.deleteCompressedTextures = &DeleteCompressedTextures;
    QADSetFolderServices(&services);
    SetDependencyCollector(&CollectDependencies);
    QADSetAssetRequests(&RequestDescription, &RequestThumbnail);
}

void UnregisterAssetServices() {
    QADSetFolderServices(nullptr);
    SetDependencyCollector(nullptr);
    QADSetAssetRequests(nullptr, nullptr);
}
