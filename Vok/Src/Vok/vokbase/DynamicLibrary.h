#pragma once
// Loads a shared library and finds its entry points.
//
// A library named "x.dll" is the file "libx.so" in the same folder. A name
// without a folder is looked up in the program's folder, never in the working
// folder or the system's search path.
#include <string>

namespace Vok {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    DynamicLibrary(const DynamicLibrary &) = delete;
    DynamicLibrary &operator=(const DynamicLibrary &) = delete;
    virtual ~DynamicLibrary();

    // Frees a module already loaded, then loads fileName; true when loaded.
    virtual bool Load(const char *fileName);
    // Frees the module when one is loaded.
    virtual void Free();
    // Looks up an entry point; stores its address (or null); true when found.
    virtual bool GetSymbol(void **address, const char *name);

    bool IsLoaded() const { return handle_ != nullptr; }
    // The reason of the last failed Load or GetSymbol (dlerror text).
    const std::string &LastError() const { return lastError_; }

    // The file a library name maps to: "dir/x.dll" -> "dir/libx.so"; a name
    // without a folder is placed in the program's folder.
    static std::string MapFileName(const char *fileName);

private:
    void *handle_ = nullptr;
    std::string lastError_;
};

} // namespace Vok
