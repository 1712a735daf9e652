#pragma once
// Shared modules of the platform layer: dlopen, dlsym and dlclose.
#include <string>

namespace Vok::Platform {

// Opens the shared object at path (which must hold a separator, so that the
// system's search folders and the working folder are never searched);
// null when it cannot be loaded. A null path gives the program's own module,
// which is never closed.
void *OpenModule(const char *path);
// Closes a module opened from a file; the program's module and null are
// ignored.
void CloseModule(void *module);
// The address of an exported symbol, or null.
void *ModuleSymbol(void *module, const char *name);

// Opens a library of the system by its file name with its version (e.g.
// "libz.so.1"), found where the program's own libraries are found; never a
// path. Libraries that only some commands need are opened this way when
// first needed, so that every other command starts without loading them.
// The library stays loaded for the life of the process. Null when it cannot
// be loaded, with the loader's reason in error.
void *OpenSystemLibrary(const char *fileName, std::string &error);

} // namespace Vok::Platform
