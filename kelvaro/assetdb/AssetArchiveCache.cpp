// The cache of open asset archives.
#include "kelvaro/assetdb/AssetArchiveCache.h"

#include "contentdata/RootedPath.h"

#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// One cached archive: uses counts acquires not yet released, and an entry at zero uses stays open
// until an eviction deletes its database.
struct Entry {
    Vok::PString name;
    MorvexResourceDatabase *database;
    int32_t uses;
};

struct Cache {
    std::mutex lock;
    std::vector<Entry> entries;
};

Cache &C() {
    static Cache *cache = new Cache(); // lives to the end of the process
    return *cache;
}

// Deletes every entry without a use (the last entry takes its place).
void EvictUnused(std::vector<Entry> &entries) {
    // Removal copies the last entry into slot i and does not advance i, so the moved entry is
    // checked too; entry order is not kept.
    for (size_t i = 0; i < entries.size();) {
        if (entries[i].uses != 0) {
            ++i;
            continue;
        }
        delete entries[i].database;
        entries[i] = entries.back();
        entries.pop_back();
    }
}

} // namespace

MorvexResourceDatabase *AcquireAssetArchive(const Vok::PString &name, const Vok::PString &folder) {
    if (name.Length() == 0) return nullptr;
    Cache &c = C();
    std::lock_guard<std::mutex> hold(c.lock);
    for (Entry &e : c.entries) {
        // A hit hands out the same database with one more use, so each non-null acquire needs its
        // own ReleaseAssetArchive.
        if (e.name == name) {
            ++e.uses;
            return e.database;
        }
    }
    // Unused entries are evicted only when the cache is full: with 256 entries, 3 of them unused,
    // 253 remain and the new one fits; with all 256 in use the second check returns null.
    if (c.entries.size() >= size_t(kAssetArchiveCacheSize)) EvictUnused(c.entries);
    if (c.entries.size() >= size_t(kAssetArchiveCacheSize)) return nullptr;
    MorvexResourceDatabase *database = nullptr;
    // Any exception from opening, allocation included, becomes a null result and leaves the cache
    // unchanged.
    try {
        database = new MorvexResourceDatabase(MorvexResourceDatabase::ArchiveExists(name, folder), name, folder);
    } catch (...) {
        return nullptr;
    }
    if (!database->IsMounted()) {
        // Nothing of that name (or a name that may not be mounted): the
        // archive is unavailable, and nothing is cached for it.
        delete database;
        return nullptr;
    }
    c.entries.push_back(Entry{name, database, 1});
    return database;
}

void ReleaseAssetArchive(Vok::ResourceDatabase *database) {
    if (!database) return;
    Cache &c = C();
    std::lock_guard<std::mutex> hold(c.lock);
    for (Entry &e : c.entries) {
        if (e.database == database) {
            // The count never drops below zero, and a database not in the cache is ignored.
            if (e.uses > 0) --e.uses;
            return;
        }
    }
}

int32_t FlushAssetArchives() {
    Cache &c = C();
    std::lock_guard<std::mutex> hold(c.lock);
    EvictUnused(c.entries);
    return int32_t(c.entries.size());
}

int32_t CachedAssetArchiveCount() {
    Cache &c = C();
    std::lock_guard<std::mutex> hold(c.lock);
    return int32_t(c.entries.size());
}

AssetLibraryPlace::AssetLibraryPlace(const Vok::PString &library) {
    if (library.Length() == 0) {
        usable_ = true;
        return;
    }
    const char *name = library;
    // A name that fails this check leaves usable_ false, with no archive held.
    if (!Vok::File::Path::IsSafeRelativeName(name)) return;
    if (!ArchiveFileExists(name)) {
        folder_ = library;
        usable_ = true;
        return;
    }
    // The use taken here is given back by the destructor.
    archive_ = AcquireAssetArchive(library, Vok::PString(GetContentRootPath().Text()));
    if (!archive_) return;
    folder_ = archive_->GetMountName();
    usable_ = true;
}
