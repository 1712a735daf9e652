#pragma once
// Vok::RenderKernel: the render system as the content tool sees it.
//
// The tool runs without a screen. This render kernel is a null renderer: it
// accepts the OS object's render switches ("-render=OpenGL -hidewindow" and
// "-NullRender"), remembers which was asked for, and never draws anything.
// Init therefore succeeds in both modes.
#include "vokdraw/RenderState.h"

#include <memory>

namespace Vok {

class OS;
class SceneGraph;

class RenderKernel {
public:
    enum class Mode { None, OpenGL, Null };

    // sceneGraph: the scene graph to render (not owned); without one (the
    // tool passes none) the kernel keeps an empty one of its own. version:
    // the render interface version the caller expects (8.0).
    RenderKernel(SceneGraph *sceneGraph, float version);
    RenderKernel(const RenderKernel &) = delete;
    RenderKernel &operator=(const RenderKernel &) = delete;
    virtual ~RenderKernel();

    // Reads the render switches from the OS object's options ("NullRender"
    // selects the null mode, otherwise "render" names the device; anything
    // else counts as the null mode here too). displaySelector picks a
    // display and may be null. False without an OS object.
    bool Init(OS *os, void *displaySelector);

    bool IsInitialised() const { return mode_ != Mode::None; }
    Mode GetMode() const { return mode_; }
    float GetVersion() const { return version_; }
    // Never null.
    SceneGraph *GetSceneGraph() const { return sceneGraph_; }
    // Frames drawn: always 0.
    unsigned GetFrameCount() const { return 0; }

    // The managers that materials share their programs, combiners and
    // rendering caches through, and the material manager through which
    // materials are loaded by decorated name.
    MaterialManager &GetMaterialManager() { return materials_; }
    VertexProgramManager &GetVertexProgramManager() { return vertexPrograms_; }
    TextureCombinerManager &GetTextureCombinerManager() { return combiners_; }
    RenderingCacheManager &GetRenderingCacheManager() { return caches_; }

private:
    std::unique_ptr<SceneGraph> ownGraph_;
    SceneGraph *sceneGraph_;
    float version_;
    Mode mode_ = Mode::None;
    VertexProgramManager vertexPrograms_;
    TextureCombinerManager combiners_;
    RenderingCacheManager caches_;
    MaterialManager materials_{this};
};

} // namespace Vok
