#pragma once
// The asset archives that texture conversion reads through: the asset
// database's cache of open archives (kelvaro/assetdb/AssetArchiveCache.h).
#include "kelvaro/assetdb/AssetArchiveCache.h"
