// A self-describing plug-in library for the end-to-end cases. Its
// "PluginList" adds nothing to the catalogue; each call appends the path the
// library was opened from, and a line feed, to the file that the variable
// E2E_PLUGIN_MARK names, so a case can tell which copies were read.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) const char *const *PluginList() {
    static const char *const lines[] = {nullptr};
    if (const char *mark = std::getenv("E2E_PLUGIN_MARK")) {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&PluginList), &info) && info.dli_fname) {
            if (std::FILE *f = std::fopen(mark, "a")) {
                std::fprintf(f, "%s\n", info.dli_fname);
                std::fclose(f);
            }
        }
    }
    return lines;
}
