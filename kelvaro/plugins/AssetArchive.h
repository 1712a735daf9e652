#pragma once
// The asset archives that texture conversion reads through: the asset
// database's open-archive calls, by their names. Until the asset
// database's cache of open archives is built, each call opens a database
// of its own (archive form when "<folder>/<name>.vka" exists, folder form
// otherwise) and releasing it closes it again.
#include "kelvaro/plugins/resdb/MorvexResourceDatabase.h"

// The database of the asset archive name below folder, or null.
MorvexResourceDatabase *AcquireAssetArchive(const Vok::PString &name, const Vok::PString &folder);
// Gives an acquired database back; null is ignored.
void ReleaseAssetArchive(Vok::ResourceDatabase *database);
