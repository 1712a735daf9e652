#pragma once
// Batch texture conversion: every texture description (X.texture.txt) below
// a folder is compressed into a texture file (X.texture) beside it, one job
// a description. A job's three steps run through the deferred-callback
// queue: opening and locking on the main thread, compressing and writing on
// a worker, releasing on the main thread; the main thread runs its steps
// while it waits for the jobs.
#include "kelvaro/support/ResultsLog.h"
#include "vokbase/PString.h"

// Converts the texture descriptions of the folder tree (below the archive
// archiveName, or on disk when it is empty). 2 when every job succeeded,
// 1 when a step raised an exception and the conversion was abandoned, 0
// otherwise (the folder cannot be searched, or a job failed).
int CompressTexturesInFolder(const Vok::PString &archiveName, const char *folder, ResultsLog &log);

// Deletes the X.texture beside every X.texture.txt of the tree: true when
// every deletion succeeded (absent outputs do not count).
bool DeleteCompressedTextures(const Vok::PString &archiveName, const char *folder);

// Whether graphics-processor acceleration is disabled for conversion (the
// asset database's setting; off until the database publishes it).
void SetTextureAccelerationDisabled(bool disabled);
