/*
 * Holds the material plug-in family identity and the base plug-in behaviour. The identifier is
 * built once, on first call, and every plug-in registers itself when constructed. The bases report
 * support everywhere and make no material and no resources.
 */
#include "vokdraw/MaterialPlugin.h"

#include "vokdraw/Display.h"

namespace Vok {

const UId &MaterialFamily() {
    static const UId family(kMaterialFamily);
    return family;
}

MaterialPlugin::MaterialPlugin(const PString &name, const UId &id) : PluginType(id, name, MaterialFamily()) {
    Register();
}

bool MaterialPlugin::IsSupported(const Display *, PString &) const { return true; }

Material *MaterialPlugin::CreateMaterialInstance(const void *, RenderKernel *) { return nullptr; }

bool OneTextureMaterialPlugin::IsSupported(const Display *, PString &) const { return true; }

bool OneTextureMaterialPlugin::CreatePluginResources(RenderKernel *) { return false; }

} // namespace Vok
