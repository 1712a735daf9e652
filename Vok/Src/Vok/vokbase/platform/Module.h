#pragma once
// Shared modules of the platform layer: dlopen, dlsym and dlclose.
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

} // namespace Vok::Platform
