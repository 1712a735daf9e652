#pragma once
// The door through which the asset database runs the validation engine on
// one asset: ValidateAssetConfig reads the configuration, screens future
// and obsolete builds, binds the rest to its kind's schema and copies the
// findings into the caller's results log; ConvertAssetTextures then runs
// the texture pass, the export and the deferred checks.
#include "kelvaro/support/ResultsLog.h"
#include "tetlib/Container.h"
#include "vokbase/File.h"
#include "vokbase/PString.h"

#include <mutex>

namespace ZUDLib {

// One validation at a time in the process: the engine keeps its state in
// process-wide singletons. Recursive, so the entry functions may take it
// inside a caller's scope.
class ValidationScope {
public:
    ValidationScope() { Mutex().lock(); }
    ~ValidationScope() { Mutex().unlock(); }
    ValidationScope(const ValidationScope &) = delete;
    ValidationScope &operator=(const ValidationScope &) = delete;
    static std::recursive_mutex &Mutex();
};

// False only for a configuration of a future build or one that cannot be
// read; true when it was screened out (obsolete kind, old build of an
// archived asset); else the result of the container's load. container may
// be null (one is made for the call).
bool ValidateAssetConfig(const Vok::PString &archiveName, Vok::File::Path configPath, ResultsLog &log,
                         Container *container);
bool ConvertAssetTextures(Container &container, ResultsLog &log);

// Validates the asset in folder (inside the library archive mounted under
// archiveName, an asset of an archive; or on disk when empty) whose configuration
// file is configFileName, for the asset database: holds the validation
// scope, sets the data manager up, runs both entry functions under a guard
// that turns an exception into "$qad_validating_crash", purges the caches.
void RunAssetValidation(const Vok::PString &archiveName, const char *folder, const char *configFileName,
                        ResultsLog &log);

// Hands RunAssetValidation to the asset database (the data manager's
// Create and Destroy do this).
void RegisterValidationEngine();
void UnregisterValidationEngine();

} // namespace ZUDLib
