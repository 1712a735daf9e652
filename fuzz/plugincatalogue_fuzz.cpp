// Feeds arbitrary texts to the plug-in catalogue reader as the text of a
// plugins.ini, then looks up every name and identifier it may have made.
// Nothing is loaded: the catalogue folder does not exist, so every library
// fails to open, and the program itself exports no entry point.
#include "vokbase/Plugin.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool once = [] {
        Vok::PluginSystem::SetCatalogueFolder("/nonexistent-morvex-fuzz");
        return true;
    }();
    (void)once;
    const std::string text(reinterpret_cast<const char *>(data), size);
    Vok::PluginSystemBase hold;
    Vok::PluginSystem *system = hold.GetPluginSystem();
    system->AddCatalogueText(text.c_str(), "/nonexistent-morvex-fuzz");
    // Look up with pieces of the text as family identifiers and names.
    for (size_t at = 0; at < text.size() && at < 512; at += 37) {
        const std::string piece = text.substr(at, 37);
        Vok::PluginType *type = nullptr;
        Vok::PluginSystem::Lock();
        system->LookupByName(type, Vok::UId(piece.c_str()), Vok::PString(piece.c_str()));
        if (type) type->ReleaseReference();
        type = nullptr;
        system->LookupById(type, Vok::UId(piece.c_str()));
        if (type) type->ReleaseReference();
        Vok::PluginSystem::Unlock();
    }
    return 0;
}
