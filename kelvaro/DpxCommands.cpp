#include "kelvaro/DpxCommands.h"

#include "kelvaro/assetdb/QADDatabase.h"

bool DpxParseCdp(const char *path, ResultsLog &log) {
    (void)path;
    log.AddMessage(3, MorvexPropertyRef(), Vok::PString("Preparing packages for the download service is not available in this build."));
    return false;
}

bool DpxDeleteAll(ResultsLog &log) {
    (void)log;
    QADFilterElementBool local(0);
    KUIDList assets;
    QADFilterAssets(local, assets);
    for (const KUID &kuid : assets) QADDeleteAsset(kuid, 1, 0);
    return true;
}
