#include "vokdraw/Material.h"

#include "vokdraw/Display.h"
#include "vokdraw/MaterialPlugin.h"
#include "vokdraw/OneTextureMaterial.h"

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

GeometryChunk *Material::CreateGeometryChunk(uint32_t, uint32_t, int, const StandardChunkHint *) { return nullptr; }

void Material::RenderNumChunks(Display *display, Viewport *viewport, GeometryChunk **chunks, int count,
                               LightList *lights, const Matrix4 *matrices) {
    for (int i = 0; i < count; ++i) RenderChunk(display, viewport, chunks[i], lights, matrices[i].data(), 0);
}

uint32_t Material::MakeGeometryChunkFlags(int type, const StandardChunkHint *hint) {
    // Our own layout: the geometry type in the low byte, the hint's flags
    // above it when its options say they apply.
    uint32_t flags = uint32_t(type) & 0xFF;
    if (hint && (hint->options & 1)) flags |= uint32_t(hint->flags) << 8;
    return flags;
}

Material *Material::CreateInstance(const char *type, MaterialManager *manager) {
    if (!type || !manager) return nullptr;
    if (PString(type).EqualsIgnoreCase(OneTextureMaterial::UNDECORATED_TYPE)) {
        auto *material = new OneTextureMaterial(manager, nullptr, nullptr, nullptr);
        material->AddReference(); // the caller's
        return material;
    }
    PluginType *found = nullptr;
    if (PluginBase::LookupPluginType(found, MaterialFamily(), PString(type)) != 0 || !found) return nullptr;
    Material *material = nullptr;
    if (auto *plugin = dynamic_cast<MaterialPlugin *>(found)) {
        MaterialCreateArguments arguments;
        arguments.manager = manager;
        material = plugin->CreateMaterialInstance(&arguments, manager->GetKernel());
    }
    found->ReleaseReference();
    return material;
}

} // namespace Vok
