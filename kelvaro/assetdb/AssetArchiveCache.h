#pragma once
// The process-wide cache of open asset archives: the database of an asset
// library ("base", "builtin/1" ...) opened once and shared by every reader,
// kept open after its last release until room is needed.
#include "kelvaro/plugins/resdb/MorvexResourceDatabase.h"

#include <cstdint>

// At most this many archives stay open.
constexpr int32_t kAssetArchiveCacheSize = 256;

// The database of the archive name in folder (a disk folder): a cached one
// gets one more use; otherwise a new one mounts "<folder>/<name>.vka" when
// that file exists, else the folder "<folder>/<name>". Null for an empty
// name, a name that mounts nothing, or a full cache whose every entry is in
// use (unused entries are evicted first).
MorvexResourceDatabase *AcquireAssetArchive(const Vok::PString &name, const Vok::PString &folder);
// One use less; the database stays cached. Null is ignored.
void ReleaseAssetArchive(Vok::ResourceDatabase *database);
// Closes every unused archive (the database's close); the number still in
// use.
int32_t FlushAssetArchives();
// The number of cached archives (tests).
int32_t CachedAssetArchiveCount();

// A library of the content root ("base", "builtin/1" ...) as the place its
// assets' files are read through, whatever this process opened before:
// while it lives, a library kept as an archive ("<root>/<name>.vka") is
// held open and Folder() is its mount name; a library kept as a folder
// ("<root>/<name>") is read on disk and Folder() is the name itself. Either
// way Folder() is the folder of a RootedPath. An empty name is no library
// (Folder() empty: paths are absolute). Not Usable() when the name is not a
// plain relative name, or its archive cannot be opened.
class AssetLibraryPlace {
public:
    explicit AssetLibraryPlace(const Vok::PString &library);
    ~AssetLibraryPlace() { ReleaseAssetArchive(archive_); }
    AssetLibraryPlace(const AssetLibraryPlace &) = delete;
    AssetLibraryPlace &operator=(const AssetLibraryPlace &) = delete;

    bool Usable() const { return usable_; }
    bool IsArchive() const { return archive_ != nullptr; }
    const Vok::PString &Folder() const { return folder_; }

private:
    MorvexResourceDatabase *archive_ = nullptr;
    Vok::PString folder_;
    bool usable_ = false;
};
