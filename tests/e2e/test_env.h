#pragma once
// What the end-to-end test program knows about the build: the programs, the
// source tree, and the one suite (temporary folder) of this run.
#include "harness.h"

#include <map>
#include <string>

namespace e2e {

// name -> path of each built program (from the build configuration).
const std::map<std::string, std::string> &BuiltPrograms();
// The source tree ({src}).
std::string SourceDir();
// tests/e2e in the source tree: fixture paths are relative to it.
std::string E2eDir();
// The suite of this test-program run, made on first use and removed at the
// end (kept, with its path printed, when a test failed).
Suite &TheSuite();

} // namespace e2e
