#pragma once
// The content tool's entry: start-up, one command or a batch file of
// commands, shut-down and the exit status.
#include "kelvaro/support/EngineObjects.h"
#include "kelvaro/support/ResultsLog.h"

#include <cstdint>
#include <string>
#include <vector>

// The usage text, ending in a line feed; the entry writes it followed by
// one more line feed.
extern const char *const UsageText;

// Engine start-up, in the tool's fixed order. 0 on success; 255 after
// writing the failure's line on the error stream and shutting down what
// had started.
uint8_t InitEngine(EngineObjects &engine, const char *argv0, int argc, char **argv);
// Shut-down in reverse order; the record's fields are null afterwards.
// Every step is safe for a part that never started, so a failed start-up
// shuts down through here too. Always false.
bool ShutdownEngine(EngineObjects &engine);

// DispatchCommand with every exception caught: an exception that escapes
// the command ends the process at once with status -100 (156 here), without
// shut-down and without printing the log.
uint8_t DispatchCommandGuarded(ResultsLog &log, EngineObjects &engine, int argc, char **argv);

// A batch file line split into arguments (without the program path), by
// the batch file rules: blanks separate arguments, two blanks in a row give
// an empty argument, a double-quoted text is one argument (a quote left
// open drops the rest of the line). line is one line without its line end.
std::vector<std::string> SplitBatchLine(const char *line);

// The longest batch file line, in bytes without its line end.
inline constexpr int kMaxBatchLine = 510;

// Runs the batch file (one command per line) and raises status to 255 when
// a line fails. False when the file cannot be opened.
// Saves the database when the command left it changed; false, with the
// error "The asset database could not be saved." in the log, when the save
// failed.
bool SaveChangedDatabase(ResultsLog &log);
bool RunBatchFile(const char *fileName, EngineObjects &engine, char *argv0, uint8_t &status);

// The whole program. Returns only on the early paths (-1 or 0); otherwise
// ends the process with the exit status after flushing the standard streams.
int KelvaroMain(int argc, char **argv);
