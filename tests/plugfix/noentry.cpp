// Plug-in fixture: a library without the entry point "VokGetPlugins".
extern "C" __attribute__((weak)) void PluginFixtureEvent(const char *what);

namespace {
__attribute__((constructor)) void Loaded() {
    if (PluginFixtureEvent) PluginFixtureEvent("noentry:loaded");
}
} // namespace

extern "C" int NotTheEntryPoint() { return 1; }
