#pragma once
// The content tool's command dispatcher: one command of the command line
// or of a batch file line, run against the engine objects, reporting into
// the command's results log and on the console.
#include "contentdata/KUID.h"
#include "kelvaro/support/EngineObjects.h"
#include "kelvaro/support/ResultsLog.h"

#include <cstdint>

// The working folder as it was when the program started (the program then
// works in its own folder); compile and encrypt switch back to it while
// they run.
extern char StartupDirectory[4096];

// The build number that "version" prints.
inline constexpr int kKelvaroBuild = 38807;

// Runs the command argv[1] with its arguments argv[2...] (argv[0] is the
// program path). 0 when the command succeeded, 255 when it failed; failures
// are messages in the log (printed by the caller with PrintResultsLog) or,
// for createcdp, a line on the error stream.
uint8_t DispatchCommand(ResultsLog &log, EngineObjects &engine, int argc, char **argv);

// The "status" line of an asset on the output stream; false, with
// "Unknown AssetID." in the log, when the database does not know it.
bool PrintAssetStatus(const KUID &kuid, ResultsLog &log);
// Validates the asset's folder, its messages carrying the asset; false
// (without a message) when the asset has no folder.
bool ValidateAsset(const KUID &kuid, ResultsLog &log);
