#pragma once
// The download-service preparation commands.
#include "kelvaro/support/ResultsLog.h"

// Installs, commits and validates the assets of a package and writes one
// single-asset package and one thumbnail per asset beside it; true on
// success. Not part of this build: says so in the log and gives false.
bool DpxParseCdp(const char *path, ResultsLog &log);

// Deletes every local asset (QADDeleteAsset for each asset that the filter
// "local" matches). Succeeds whatever the deletions returned.
bool DpxDeleteAll(ResultsLog &log);
