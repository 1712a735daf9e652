/*
 * Shares open MorvexResourceDatabase objects by name under one mutex. Acquiring a name that is
 * already open adds a use and returns the same database. Otherwise a new one is constructed and
 * kept only if it mounted. Each release drops one use and deletes the database at the last.
 */
#include "kelvaro/plugins/AssetArchive.h"

#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Open archives by name with their use counts: jobs of one folder share
// one database (and so one mount), which closes with its last use.
struct OpenArchive {
    std::string name;
    MorvexResourceDatabase *database;
    int uses;
};

std::mutex g_lock;
std::vector<OpenArchive> g_open;

} // namespace

MorvexResourceDatabase *AcquireAssetArchive(const Vok::PString &name, const Vok::PString &folder) {
    if (name.Length() == 0) return nullptr;
    const std::string key = static_cast<const char *>(name);
    std::lock_guard<std::mutex> guard(g_lock);
    for (OpenArchive &open : g_open) {
        if (open.name == key) {
            ++open.uses;
            return open.database;
        }
    }
    try {
        // Constructor errors and unmounted databases both give null and leave nothing in the list.
        auto *database =
            new MorvexResourceDatabase(MorvexResourceDatabase::ArchiveExists(name, folder), name, folder);
        if (!database->IsMounted()) {
            delete database;
            return nullptr;
        }
        g_open.push_back(OpenArchive{key, database, 1});
        return database;
    } catch (const std::exception &) {
        return nullptr;
    }
}

void ReleaseAssetArchive(Vok::ResourceDatabase *database) {
    if (!database) return;
    std::lock_guard<std::mutex> guard(g_lock);
    for (size_t i = 0; i < g_open.size(); ++i) {
        // A database that is not in the list is ignored.
        if (g_open[i].database != database) continue;
        if (--g_open[i].uses == 0) {
            delete g_open[i].database;
            g_open.erase(g_open.begin() + long(i));
        }
        return;
    }
}
