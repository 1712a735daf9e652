#include "kelvaro/PackageInstall.h"

// Package reading and installation are not part of this build: both say so
// in the log and install nothing.

int InstallCdp(const char *path, ResultsLog &log, int mode, bool &answer, void *prompt) {
    (void)path;
    (void)mode;
    (void)prompt;
    answer = false;
    log.AddMessage(3, MorvexPropertyRef(), Vok::PString("Installing content packages is not available in this build."));
    return 0;
}

int InstallFromPath(const char *path, ResultsLog &log, int mode, bool &answer, void *prompt) {
    (void)path;
    (void)mode;
    (void)prompt;
    answer = false;
    log.AddMessage(3, MorvexPropertyRef(), Vok::PString("Installing asset folders is not available in this build."));
    return 0;
}
