/*
 * Maps a library name to a file path, opens it with dlopen and looks up symbols with dlsym. It
 * keeps one handle, which Load and the destructor release through Free, and the last dlerror text
 * for callers.
 */
#include "vokbase/DynamicLibrary.h"

#include "vokbase/platform/Platform.h"

#include <cstring>
#include <dlfcn.h>
#include <strings.h>

namespace Vok {

DynamicLibrary::~DynamicLibrary() { Free(); }

std::string DynamicLibrary::MapFileName(const char *fileName) {
    if (!fileName || !*fileName) return std::string();
    std::string name(fileName);
    for (char &c : name)
        if (c == '\\') c = '/';
    size_t slash = name.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // Only a ".dll" ending, in any case, after at least one character is renamed:
    // "plugins\\Foo.DLL" becomes "plugins/libFoo.so".
    if (base.size() > 4 && ::strcasecmp(base.c_str() + base.size() - 4, ".dll") == 0)
        base = "lib" + base.substr(0, base.size() - 4) + ".so";
    // A bare name such as "x.dll" becomes the executable's folder plus "/libx.so".
    if (folder.empty()) folder = Platform::ExecutableFolder() + "/";
    return folder + base;
}

bool DynamicLibrary::Load(const char *fileName) {
    Free();
    std::string path = MapFileName(fileName);
    if (path.empty()) {
        lastError_ = "no library name";
        return false;
    }
    // A path without a separator would make dlopen search the system's
    // folders; MapFileName always gives one.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char *err = ::dlerror();
        lastError_ = err ? err : "dlopen failed";
        return false;
    }
    lastError_.clear();
    return true;
}

void DynamicLibrary::Free() {
    if (handle_) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

bool DynamicLibrary::GetSymbol(void **address, const char *name) {
    void *sym = nullptr;
    if (handle_ && name) {
        ::dlerror();
        sym = ::dlsym(handle_, name);
        if (!sym) {
            const char *err = ::dlerror();
            lastError_ = err ? err : "symbol not found";
        }
    }
    // With no handle or no name, the address is set to null and the last error text is left
    // unchanged.
    if (address) *address = sym;
    return sym != nullptr;
}

} // namespace Vok
