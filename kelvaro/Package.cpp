#include "kelvaro/Package.h"

// Reading asset folders into packages and writing packages are not part of
// this build: each says so and fails.

ACSChunkRef NewPackage() {
    ACSChunkRef package;
    package.CreateIfEmpty();
    package.SetString("compression", "LZSS");
    return package;
}

bool LoadAssetFolder(ACSChunkRef &entry, const KUID &kuid, ResultsLog &log, int flags) {
    (void)flags;
    entry.Reset();
    log.AddMessage(3, MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(Vok::PString(MorvexPropertyAssetID::kAssetIdName), kuid)),
                   Vok::PString("Reading asset folders into packages is not available in this build."));
    return false;
}

void AddAssetToPackage(ACSChunkRef &package, Vok::PString &error, const ACSChunkRef &entry) {
    (void)package;
    (void)entry;
    error = "Adding assets to packages is not available in this build.";
}

void WritePackage(const ACSChunkRef &package, Vok::PString &error, const char *path) {
    (void)package;
    (void)path;
    error = "Writing content packages is not available in this build.";
}
