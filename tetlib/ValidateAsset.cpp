#include "tetlib/ValidateAsset.h"

#include "contentdata/InterfaceText.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "tetlib/BuildCode.h"
#include "tetlib/DataManager.h"
#include "tetlib/ErrorHandler.h"

#include <memory>

namespace ZUDLib {

namespace {

void CopyRecords(ResultsLog &log) {
    ErrorHandler *errors = ErrorHandler::Instance();
    if (!errors) return;
    if (log.CountsOnly()) {
        // Only counted: the texts are not made.
        for (size_t i = 0, n = errors->RecordCount(); i < n; ++i)
            if (errors->RecordKind(i) != kNote) log.AddMessage(errors->RecordKind(i), MorvexPropertyRef(), Vok::PString());
        return;
    }
    for (const ErrorRecord &record : errors->GetRecords())
        if (record.kind != kNote) log.AddMessage(record.kind, MorvexPropertyRef(), record.text);
}

void AddKeyMessage(ResultsLog &log, int level, const char *key, const char *filePath = nullptr) {
    if (filePath) {
        ACSChunkRef parameters;
        parameters.SetString("file_path", filePath);
        log.AddMessage(level, MorvexPropertyRef(), Vok::PString(key), &parameters);
    } else {
        log.AddMessage(level, MorvexPropertyRef(), Vok::PString(key));
    }
}

} // namespace

std::recursive_mutex &ValidationScope::Mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

bool ValidateAssetConfig(const Vok::PString &archiveName, Vok::File::Path configPath, ResultsLog &log,
                         Container *container) {
    ValidationScope scope;
    DataManager *dm = DataManager::Instance();
    dm->EnsureSchemaLoaded();
    Vok::File::Path folder(configPath);
    folder.DelName(true);
    dm->SetAssetPath(folder.Text(), archiveName);
    if (ErrorHandler *errors = ErrorHandler::Instance()) errors->Clear();

    ACSChunkRef config;
    bool read = false;
    if (archiveName.Length()) read = config.LoadFromFile(archiveName, configPath.Text());
    // A rebuild has just read this very file: its tree comes along.
    if (!read && !archiveName.Length()) read = QADTakeLentConfig(configPath.Text(), config);
    if (!read) read = config.LoadFromFile(Vok::PString(), configPath.Text());
    if (!read || config.IsNull() || config->Type() != ACS_TYPE_CONTAINER) {
        // Nothing can be checked: never a silent pass.
        AddKeyMessage(log, 3, "$zud_unreadable_config", configPath.Text());
        return false;
    }
    static const Vok::PString kBuild("morvex-build");
    static const Vok::PString kKind("kind");
    const int32_t code = EntryBuildCode(config.GetFloat(kBuild, kDefaultBuild));
    if (code > 310) {
        AddKeyMessage(log, 3, "$zud_future_asset");
        return false;
    }
    const Vok::PString kind = config.GetString(kKind);
    if (kind.EqualsIgnoreCase("water")) {
        AddKeyMessage(log, 2, "$zud_obsolete_water");
        return true;
    }
    if (kind.EqualsIgnoreCase("pigmora-skin")) {
        AddKeyMessage(log, 2, "$zud_obsolete_pigmora");
        return true;
    }
    if (dm->IsArchivedAsset() && code < 290) return true;

    std::unique_ptr<Container> own;
    if (!container) {
        own = std::make_unique<Container>();
        container = own.get();
    }
    const bool result = container->Load(config);
    CopyRecords(log);
    return result;
}

bool ConvertAssetTextures(Container &container, ResultsLog &log) {
    ValidationScope scope;
    ACSChunkRef config = container.GetConfigChunk();
    if (config.ChildCount() == 0) return true;
    if (ErrorHandler *errors = ErrorHandler::Instance()) errors->Clear();
    DataManager *dm = DataManager::Instance();
    const Vok::File::Path folder = dm->GetAssetFolder();
    // A folder the rebuild's walk just found flat and without texture
    // files has nothing for the check: the walk is not made again.
    const bool textures =
        (ErrorHandler::Instance() && !dm->IsArchivedAsset() && QADIsFlatFolderWithoutTextures(folder.Text())) ||
        container.ConvertTexture(folder.Text());
    // Only the checks of the export are wanted, not the written tree.
    const bool exported = container.ExportChecksOnly();
    const bool checked = container.RunDeferredChecks();
    if (exported && checked && textures) return true;
    CopyRecords(log);
    return false;
}

void RunAssetValidation(const Vok::PString &archiveName, const char *folder, const char *configFileName,
                        ResultsLog &log) {
    ValidationScope scope;
    Vok::File::Path configPath(folder);
    configPath.AddPath(configFileName);
    try {
        DataManager *dm = DataManager::Instance();
        // The database names a mount only for an asset inside a library
        // archive ("builtin/1" mounts as "builtin-1").
        dm->SetArchivedAsset(archiveName.Length() != 0);
        dm->SetConfigFileName(configFileName);
        Container container;
        if (ValidateAssetConfig(archiveName, configPath, log, &container)) ConvertAssetTextures(container, log);
        dm->PurgeCaches();
        dm->SetMeshReportFlag(false);
        // The log has what it keeps of the findings: the handler's records
        // go now, before the container and the configuration it holds, not
        // with the next validation (a large configuration's findings were
        // held while its tree was dropped).
        if (ErrorHandler *errors = ErrorHandler::Instance()) errors->Clear();
    } catch (...) {
        AddKeyMessage(log, 3, "$qad_validating_crash", configPath.Text());
    }
}

void RegisterValidationEngine() {
    QADSetValidationRunner(&RunAssetValidation);
}

void UnregisterValidationEngine() {
    QADSetValidationRunner(nullptr);
}

} // namespace ZUDLib
