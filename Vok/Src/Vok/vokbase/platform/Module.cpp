/*
 * Wraps the dynamic loader with naming rules: OpenModule takes only paths that hold a slash,
 * OpenSystemLibrary only bare names, and the program's own handle is opened once and never closed.
 */
#include "vokbase/platform/Module.h"

#include <cstring>
#include <dlfcn.h>

namespace Vok::Platform {

namespace {
void *ProgramModule() {
    static void *const program = ::dlopen(nullptr, RTLD_NOW);
    return program;
}
} // namespace

void *OpenModule(const char *path) {
    if (!path) return ProgramModule();
    // An empty path or a bare name fails without calling dlopen.
    if (!*path || !std::strchr(path, '/')) return nullptr;
    return ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void CloseModule(void *module) {
    if (module && module != ProgramModule()) ::dlclose(module);
}

void *OpenSystemLibrary(const char *fileName, std::string &error) {
    if (!fileName || !*fileName || std::strchr(fileName, '/')) {
        error = "not a library name";
        return nullptr;
    }
    void *library = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *reason = ::dlerror();
        // dlerror may give null; the file name then serves as the reason.
        error = reason ? reason : std::string("cannot load ") + fileName;
    }
    return library;
}

void *ModuleSymbol(void *module, const char *name) {
    if (!module || !name) return nullptr;
    return ::dlsym(module, name);
}

} // namespace Vok::Platform
