#include "kelvaro/plugins/AssetArchive.h"

#include <new>

MorvexResourceDatabase *AcquireAssetArchive(const Vok::PString &name, const Vok::PString &folder) {
    if (name.Length() == 0) return nullptr;
    try {
        auto *database =
            new MorvexResourceDatabase(MorvexResourceDatabase::ArchiveExists(name, folder), name, folder);
        if (!database->IsMounted()) {
            delete database;
            return nullptr;
        }
        return database;
    } catch (const std::exception &) {
        return nullptr;
    }
}

void ReleaseAssetArchive(Vok::ResourceDatabase *database) { delete database; }
