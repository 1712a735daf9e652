// Plug-in fixture: appends a line to the file named by PLUGFIX_TRAP_MARKER
// whenever it is loaded, so a test can prove it was never loaded.
#include <cstdio>
#include <cstdlib>

namespace {
__attribute__((constructor)) void Loaded() {
    const char *marker = std::getenv("PLUGFIX_TRAP_MARKER");
    if (!marker) return;
    if (FILE *f = std::fopen(marker, "a")) {
        std::fputs("trap loaded\n", f);
        std::fclose(f);
    }
}
} // namespace

extern "C" void VokGetPlugins() {}
extern "C" const char *const *PluginList() {
    static const char *const lines[] = {nullptr};
    return lines;
}
