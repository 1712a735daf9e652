#pragma once
// The asset archives that texture conversion reads through: the asset
// database's open-archive calls, by their names. Until the asset
// database's cache of open archives is built, these keep the archives in
// use: a name already open gets one more use of its database, a new one is
// opened (archive form when "<folder>/<name>.vka" exists, folder form
// otherwise), and the last release closes it (nothing stays cached).
#include "kelvaro/plugins/resdb/MorvexResourceDatabase.h"

// The database of the asset archive name below folder, or null.
MorvexResourceDatabase *AcquireAssetArchive(const Vok::PString &name, const Vok::PString &folder);
// Gives an acquired database back (one use less); null is ignored.
void ReleaseAssetArchive(Vok::ResourceDatabase *database);
