#pragma once
// Read-side services of single assets: the description text, the file that
// serves as the thumbnail, and the export and import of every asset's
// keywords as one configuration file.
#include "contentdata/KUID.h"
#include "vokbase/File.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <cstdint>

// The record's description, else the configuration's "description"; for an
// asset that is not local, else the download service's answer (asked for
// in the background when there is none yet); empty when none has one.
Vok::String QADGetAssetDescription(const KUID &kuid);
// 1 found (library and path set: a library name and the path inside it),
// 0 none, -1 requested from the download service.
int32_t QADGetAssetThumbnail(const KUID &kuid, int32_t wantedSize, Vok::PString &library, Vok::File::Path &path);
// The file exists; for a ".texture" that does not, its ".texture.txt".
bool ThumbnailFileExists(const Vok::PString &library, Vok::File::Path path);

// The download service's requests for a description or thumbnail that is
// not local. The front end installs them over the web lookups; without
// them no request is taken (false).
// Description: true with the text when the service has answered for the
// KUID; otherwise asks for it in the background and gives false.
using QADDescriptionRequest = bool (*)(const KUID &kuid, Vok::String &answered);
// Thumbnail: true when a request was made or is pending (ask again later).
using QADAssetRequest = bool (*)(const KUID &kuid);
void QADSetAssetRequests(QADDescriptionRequest description, QADAssetRequest thumbnail);

// Writes, for every record in display-name order, a child named by the
// KUID's tag text holding its keyword list; the result of the save.
bool QADBackupKeywords(const char *folder, const char *fileName, const char *extension);
// Reads such a file: each child naming a known KUID gives that asset its
// user keywords and rebuilds its keyword list; other children are
// skipped. False when the file does not load.
bool QADImportKeywords(const char *folder, const char *fileName, const char *extension);
