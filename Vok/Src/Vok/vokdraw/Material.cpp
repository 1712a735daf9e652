#include "vokdraw/Material.h"

#include "vokdraw/Display.h"

#include <string>

namespace Vok {

void Material::RenderChunk(Display *display, Viewport *, GeometryChunk *chunk, LightList *, const float *, int pass) {
    if (!display) return;
    display->Record("RenderChunk(" + std::to_string(chunk ? chunk->GetIndexCount() : 0) + "," + std::to_string(pass) +
                    ")");
}

void Material::RenderPrimitives(Display *display, Viewport *, GeometryChunk *, LightList *, const float *,
                                uint32_t indexCount, const uint16_t *indices, uint32_t primitiveCount, int kind,
                                int pass) {
    if (!display) return;
    std::string call = "RenderPrimitives(" + std::to_string(primitiveCount) + "," + std::to_string(kind) + ",[";
    for (uint32_t i = 0; i < indexCount; ++i) {
        if (i) call += ' ';
        call += std::to_string(indices[i]);
    }
    display->Record(call + "]," + std::to_string(pass) + ")");
}

} // namespace Vok
