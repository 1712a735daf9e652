#pragma once
// Material plug-ins: the plug-in types that make the materials of meshes.
//
// A material plug-in registers itself in the material family when it is
// made. This build draws nothing, so no plug-in can make a material
// instance here: CreateMaterialInstance gives null. What a plug-in decides
// without drawing (whether a display can run it, and which material to use
// instead) works.
#include "vokbase/Plugin.h"
#include "vokdraw/OneTextureMaterial.h"

namespace Vok {

class Display;
class Material;
class RenderKernel;

// The family of every material plug-in (our own identifier: the engine's
// is not known here).
inline constexpr const char *kMaterialFamily = "6B3F2A10-8C4D-4E57-9A61-2D7E5C8B9F04";
const UId &MaterialFamily();

class MaterialPlugin : public PluginType {
public:
    // Registers the plug-in in the material family.
    MaterialPlugin(const PString &name, const UId &id);

    // Whether the plug-in can run on the display; when it cannot, fallback
    // names the material type to use instead. The base runs anywhere.
    virtual bool IsSupported(const Display *display, PString &fallback) const;
    // A new material instance (creation arguments, render kernel); null:
    // nothing can be drawn here.
    virtual Material *CreateMaterialInstance(const void *arguments, RenderKernel *kernel);
};

// Base of the one-texture material family.
class OneTextureMaterialPlugin : public MaterialPlugin {
public:
    using MaterialPlugin::MaterialPlugin;
    // One texture runs on every display.
    bool IsSupported(const Display *display, PString &fallback) const override;
    // The shared render resources of the family; none can be made here.
    virtual bool CreatePluginResources(RenderKernel *kernel);
};


} // namespace Vok
