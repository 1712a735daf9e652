// Plug-in fixture: a self-describing library. Its "PluginList" adds a group
// and a plug-in of the library plugA to the catalogue.
extern "C" const char *const *PluginList() {
    static const char *const lines[] = {
        "+PluginGroup=fixture:F1F1F1F1-0000-0000-0000-000000000001",
        "+PluginGroup=listgroup:F1F1F1F1-0000-0000-0000-0000000000AA:F1F1F1F1-0000-0000-0000-000000000001",
        "+Plugin=plugA:alpha:A0000000-0000-0000-0000-000000000001:F1F1F1F1-0000-0000-0000-0000000000AA",
        nullptr,
    };
    return lines;
}
