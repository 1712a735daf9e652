/*
 * Sets up the null render kernel. The constructor uses the caller's scene graph, or an owned empty
 * one, and registers texture resource types. Init chooses OpenGL or Null mode from the OS options.
 */
#include "vokdraw/RenderKernel.h"

#include "vokbase/OS.h"
#include "vokbase/Options.h"
#include "vokbase/VokString.h"
#include "vokdraw/SceneObjects.h"
#include "vokdraw/TextureResource.h"

namespace Vok {

// The render system's own resource types (textures) exist from its start.
RenderKernel::RenderKernel(SceneGraph *sceneGraph, float version)
    : ownGraph_(sceneGraph ? nullptr : std::make_unique<SceneGraph>()),
      sceneGraph_(sceneGraph ? sceneGraph : ownGraph_.get()), version_(version) {
    RegisterTextureResourceTypes();
}

RenderKernel::~RenderKernel() = default;

bool RenderKernel::Init(OS *os, void *displaySelector) {
    (void)displaySelector;
    if (!os) return false;
    Options *options = os->GetOptions();
    String device;
    // Only an options object without NullRender whose render value is "opengl" in any case selects
    // OpenGL. Anything else, including no options at all, gives Null.
    if (options && !options->Get("NullRender") && options->Get("render", device) &&
        device.EqualsIgnoreCase("OpenGL"))
        mode_ = Mode::OpenGL;
    else
        mode_ = Mode::Null;
    // Both modes count as initialised.
    return true;
}

} // namespace Vok
