#include "vokdraw/RenderKernel.h"

#include "vokbase/OS.h"
#include "vokbase/Options.h"
#include "vokbase/VokString.h"
#include "vokdraw/TextureResource.h"

namespace Vok {

// The render system's own resource types (textures) exist from its start.
RenderKernel::RenderKernel(void *sceneGraph, float version) : sceneGraph_(sceneGraph), version_(version) {
    RegisterTextureResourceTypes();
}

RenderKernel::~RenderKernel() = default;

bool RenderKernel::Init(OS *os, void *displaySelector) {
    (void)displaySelector;
    if (!os) return false;
    Options *options = os->GetOptions();
    String device;
    if (options && !options->Get("NullRender") && options->Get("render", device) &&
        device.EqualsIgnoreCase("OpenGL"))
        mode_ = Mode::OpenGL;
    else
        mode_ = Mode::Null;
    return true;
}

} // namespace Vok
