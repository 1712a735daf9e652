#pragma once
// Read-side services of single assets: the description text, the file that
// serves as the thumbnail, and the export and import of every asset's
// keywords as one configuration file.
#include "contentdata/KUID.h"
#include "vokbase/File.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <cstdint>

// The record's description, else the configuration's "description"; empty
// when neither has one.
Vok::String QADGetAssetDescription(const KUID &kuid);
// 1 found (library and path set: a library name and the path inside it),
// 0 none, -1 requested from the download service.
int32_t QADGetAssetThumbnail(const KUID &kuid, int32_t wantedSize, Vok::PString &library, Vok::File::Path &path);
// The file exists; for a ".texture" that does not, its ".texture.txt".
bool ThumbnailFileExists(const Vok::PString &library, Vok::File::Path path);

// The download service's requests for a description or thumbnail that is
// not local. The download-service client installs them; without it no
// request is taken (false).
using QADAssetRequest = bool (*)(const KUID &kuid);
void QADSetAssetRequests(QADAssetRequest description, QADAssetRequest thumbnail);

// Writes, for every record in display-name order, a child named by the
// KUID's tag text holding its keyword list; the result of the save.
bool QADBackupKeywords(const char *folder, const char *fileName, const char *extension);
// Reads such a file: each child naming a known KUID gives that asset its
// user keywords and rebuilds its keyword list; other children are
// skipped. False when the file does not load.
bool QADImportKeywords(const char *folder, const char *fileName, const char *extension);
