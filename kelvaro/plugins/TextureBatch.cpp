#include "kelvaro/plugins/TextureBatch.h"

int CompressTexturesInFolder(const Vok::PString &archiveName, const char *folder, ResultsLog &log) {
    (void)archiveName;
    (void)folder;
    log.AddMessage(3, MorvexPropertyRef(), Vok::PString("Texture compression is not available in this build."));
    return 0;
}
