#pragma once
// The download-service preparation commands (not listed in the usage
// text): dpxparse and dpxdeleteall.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/KUID.h"
#include "kelvaro/support/ResultsLog.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

// Installs the assets of a package (any error reverts them all and ends
// with "Aborted processing"), commits and validates each, logs a summary of
// each asset and writes beside the package one single-asset package
// "<kuid text>.cdp" and one thumbnail "<kuid text>.jpg" per asset. True on
// success.
bool DpxParseCdp(const char *path, ResultsLog &log);

// Writes the per-asset packages and thumbnails of a dpxparse that was
// killed after its commits were saved (its journal in the content root);
// removes the journal of one killed before. Runs at each start.
void SettleDpxParseOutputs();

// Deletes every local asset (the filter "local"), without asking. Succeeds
// whatever the deletions returned.
bool DpxDeleteAll(ResultsLog &log);

// The asset's package (its files stamped with their checksum) written to
// path; a failure is logged.
void WriteAssetToCdp(const KUID &kuid, const char *path, ResultsLog &log);
// Writes the thumbnail data to path by the safe save; false (and nothing
// written) when error is already set or the write fails.
bool WriteThumbnailData(const ACSChunkRef &data, Vok::PString &error, const char *path);

// CR, LF, CR LF and LF CR become "\n" (backslash, n); a backslash is
// doubled.
Vok::String EscapeText(const char *text);
// The tag texts joined by ", ".
Vok::String JoinKUIDs(const KUIDList &list);
