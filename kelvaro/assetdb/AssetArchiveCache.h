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
