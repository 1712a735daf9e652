#pragma once
// Batch texture conversion: every texture description below a folder is
// compressed into a texture file.
#include "kelvaro/support/ResultsLog.h"
#include "vokbase/PString.h"

// Converts the texture descriptions of the folder tree (below the archive
// archiveName, or on disk when it is empty). 2 when every job succeeded,
// 1 when a step raised an exception and the conversion was abandoned, 0
// otherwise. This build has no texture compressor: it reports that in the
// log and gives 0.
int CompressTexturesInFolder(const Vok::PString &archiveName, const char *folder, ResultsLog &log);
