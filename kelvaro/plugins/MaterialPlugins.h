#pragma once
// The content tool's seven material plug-ins. Each registers itself in the
// material family when it is made (by VokGetPlugins) and decides from the
// display whether it can run, naming the material to use instead when it
// cannot. Their material instances arrive with the material families; until
// then CreateMaterialInstance gives null.
#include "vokdraw/MaterialPlugin.h"

namespace Vok {

// The plug-ins' start-up constants: names and type identifiers.
struct MorvexMaterialNames {
    static const PString &GlossRust();       // "tglossrust"
    static const PString &OneTexNoAlpha();   // "tonetexnoalpha"
    static const UId &GlossRustType();
    static const UId &OneTexNoAlphaType();
};

class MorvexBumpGlossMaterialPlugin : public MaterialPlugin {
public:
    MorvexBumpGlossMaterialPlugin();
    bool IsSupported(const Display *display, PString &fallback) const override;
};

class MorvexBumpMaterialPlugin : public MaterialPlugin {
public:
    MorvexBumpMaterialPlugin();
    bool IsSupported(const Display *display, PString &fallback) const override;
};

class MorvexBumpEnvMaterialPlugin : public MaterialPlugin {
public:
    MorvexBumpEnvMaterialPlugin();
    bool IsSupported(const Display *display, PString &fallback) const override;
};

class MorvexOneTexNoAlphaMaterialPlugin : public OneTextureMaterialPlugin {
public:
    MorvexOneTexNoAlphaMaterialPlugin();
};

class MorvexGlossRustMaterialPlugin : public OneTextureMaterialPlugin {
public:
    MorvexGlossRustMaterialPlugin();
    bool IsSupported(const Display *display, PString &fallback) const override;
};

class MorvexMultiPFXMaterialPlugin : public MaterialPlugin {
public:
    MorvexMultiPFXMaterialPlugin();
    bool IsSupported(const Display *display, PString &fallback) const override;
};

class MorvexNoFogMaterialPlugin : public OneTextureMaterialPlugin {
public:
    MorvexNoFogMaterialPlugin();
};

} // namespace Vok
