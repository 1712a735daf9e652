#pragma once
// The content tool's seven material plug-ins. Each registers itself in the
// material family when it is made (by VokGetPlugins), decides from the
// display whether it can run (naming the material to use instead when it
// cannot) and makes its materials (MorvexMaterials.h) with the render
// resources it shares among them.
#include "kelvaro/plugins/MorvexMaterials.h"
#include "vokdraw/MaterialPlugin.h"

#include <mutex>

namespace Vok {

// The plug-ins' start-up constants: names and type identifiers.
struct MorvexMaterialNames {
    static const PString &GlossRust();       // "tglossrust"
    static const PString &OneTexNoAlpha();   // "tonetexnoalpha"
    static const UId &GlossRustType();
    static const UId &OneTexNoAlphaType();
};

// The shared part of the three bump plug-ins: caches, programs and
// combiners made on the first material (step by step: a failed creation
// keeps nothing half-made).
class MorvexBumpPluginResources {
public:
    // The pixel programs this plug-in registers and the vertex programs and
    // combiners of its passes, in the order they are made.
    struct Names {
        std::vector<const char *> pixelPrograms;
        std::vector<const char *> vertexPrograms;
        std::vector<const char *> combiners;
    };
    explicit MorvexBumpPluginResources(Names names) : names_(std::move(names)) {}
    // Registers the program texts and makes what is missing: false when a
    // program, combiner or cache cannot be made (what this call made is
    // released again).
    bool Acquire(RenderKernel *kernel);
    MaterialCaches caches;
    std::vector<std::shared_ptr<VertexProgram>> programs;
    std::vector<std::shared_ptr<TextureCombiner>> combiners;
    std::mutex lock;

private:
    Names names_;
};

class MorvexBumpGlossMaterialPlugin : public MaterialPlugin {
public:
    MorvexBumpGlossMaterialPlugin();
    bool IsSupported(const Display *display, PString &fallback) const override;
    Material *CreateMaterialInstance(const void *arguments, RenderKernel *kernel) override;
    MorvexBumpPluginResources resources;
};

class MorvexBumpMaterialPlugin : public MaterialPlugin {
public:
    MorvexBumpMaterialPlugin();
    bool IsSupported(const Display *display, PString &fallback) const override;
    Material *CreateMaterialInstance(const void *arguments, RenderKernel *kernel) override;
    MorvexBumpPluginResources resources;
};

class MorvexBumpEnvMaterialPlugin : public MaterialPlugin {
public:
    MorvexBumpEnvMaterialPlugin();
    bool IsSupported(const Display *display, PString &fallback) const override;
    Material *CreateMaterialInstance(const void *arguments, RenderKernel *kernel) override;
    MorvexBumpPluginResources resources;
};

class MorvexOneTexNoAlphaMaterialPlugin : public OneTextureMaterialPlugin {
public:
    MorvexOneTexNoAlphaMaterialPlugin();
    Material *CreateMaterialInstance(const void *arguments, RenderKernel *kernel) override;
    bool CreatePluginResources(RenderKernel *kernel) override;
    std::shared_ptr<TextureCombiner> combiner;

private:
    std::mutex lock_;
};

class MorvexGlossRustMaterialPlugin : public OneTextureMaterialPlugin {
public:
    MorvexGlossRustMaterialPlugin();
    bool IsSupported(const Display *display, PString &fallback) const override;
    Material *CreateMaterialInstance(const void *arguments, RenderKernel *kernel) override;
    // The four combiners; on a failure those made are released and the
    // count goes back to 0.
    bool CreatePluginResources(RenderKernel *kernel) override;
    std::shared_ptr<TextureCombiner> combiners[4];
    int combinerCount = 0;

private:
    std::mutex lock_;
};

class MorvexMultiPFXMaterialPlugin : public MaterialPlugin {
public:
    MorvexMultiPFXMaterialPlugin();
    bool IsSupported(const Display *display, PString &fallback) const override;
    Material *CreateMaterialInstance(const void *arguments, RenderKernel *kernel) override;
    MaterialCaches caches;
    std::shared_ptr<TextureCombiner> stage0, stage1;

private:
    std::mutex lock_;
};

class MorvexNoFogMaterialPlugin : public OneTextureMaterialPlugin {
public:
    MorvexNoFogMaterialPlugin();
    Material *CreateMaterialInstance(const void *arguments, RenderKernel *kernel) override;
};

} // namespace Vok
