/*
 * Turns decorated material names into materials and gives the base Material its recording
 * behaviour. MaterialManager::CreateMaterial splits the name at its last ".m.".
 * CreateMaterialOfType then looks the type up in the material plug-in family, and a plug-in that
 * cannot run on the display may name one fallback type. When no plug-in makes a material, an
 * EngineMaterial is built for the engine's own type names. Material::CreateInstance makes the
 * undecorated one-texture type itself and otherwise asks the plug-in's CreateMaterialInstance.
 * Materials made here with new carry one reference, the caller's.
 */
#include "vokdraw/Material.h"

#include "vokdraw/Display.h"
#include "vokdraw/MaterialPlugin.h"
#include "vokdraw/OneTextureMaterial.h"

#include <string>

namespace Vok {

// Nothing is drawn: the call is written to the display's record, for example "RenderChunk(36,0)"
// for a 36-index chunk in pass 0. A null chunk records a count of 0, and a null display records
// nothing.
void Material::RenderChunk(Display *display, Viewport *, GeometryChunk *chunk, LightList *, const float *, int pass) {
    if (!display) return;
    display->Record("RenderChunk(" + std::to_string(chunk ? chunk->GetIndexCount() : 0) + "," + std::to_string(pass) +
                    ")");
}

void Material::RenderPrimitives(Display *display, Viewport *, GeometryChunk *, LightList *, const float *,
                                uint32_t indexCount, const uint16_t *indices, uint32_t primitiveCount, int kind,
                                int pass) {
    if (!display) return;
    // indices must hold indexCount entries. For example, 2 primitives of kind 4 with indices 0 1 2
    // 2 1 3 in pass 0 record "RenderPrimitives(2,4,[0 1 2 2 1 3],0)".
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
    // matrices must hold count entries, and each chunk is drawn in pass 0 with its own matrix.
    for (int i = 0; i < count; ++i) RenderChunk(display, viewport, chunks[i], lights, matrices[i].data(), 0);
}

void Material::SetTextureDefinition(int index, const std::string &name, float amount) {
    // A negative index wraps to a large slot number rather than being refused.
    const uint32_t slot = uint32_t(index);
    // A slot given again is updated in place, so it keeps the position it had when first given.
    for (TextureDefinition &t : textures_)
        if (t.slot == slot) {
            t.name = name;
            t.value = amount;
            return;
        }
    textures_.push_back(TextureDefinition{slot, name, amount});
}

std::map<int, std::pair<std::string, float>> Material::GetTextureDefinitions() const {
    std::map<int, std::pair<std::string, float>> byIndex;
    // Keyed and sorted by index, unlike GetTextures, which keeps first-given order.
    for (const TextureDefinition &t : textures_) byIndex[int(t.slot)] = {t.name, t.value};
    return byIndex;
}

uint32_t Material::MakeGeometryChunkFlags(int type, const StandardChunkHint *hint) {
    // Our own layout: the geometry type in the low byte, the hint's flags
    // above it when its options say they apply.
    uint32_t flags = uint32_t(type) & 0xFF;
    // Only bit 0 of the hint's options enables its flags. For example, type 4 with hint flags 3
    // gives 0x304.
    if (hint && (hint->options & 1)) flags |= uint32_t(hint->flags) << 8;
    return flags;
}

namespace {
// The engine's own material types: plain one-texture records under their
// type name.
class EngineMaterial : public OneTextureMaterial {
public:
    EngineMaterial(MaterialManager *manager, std::string type)
        : OneTextureMaterial(manager, nullptr, nullptr, nullptr), type_(std::move(type)) {}
    const char *GetTypeName() const override { return type_.c_str(); }
    // InitInstance is applied after the reference is taken, so the copy is already owned if it
    // throws nothing.
    Material *Clone() const override {
        auto *copy = new EngineMaterial(manager_, type_);
        copy->AddReference(); // the caller's
        InitInstance(*copy);
        return copy;
    }
    // Two materials are equal only when both are engine materials of the same type name and the
    // one-texture state also compares equal.
    bool Equals(const Material &other) const override {
        const auto *o = dynamic_cast<const EngineMaterial *>(&other);
        return o && o->type_ == type_ && OneTextureMaterial::Equals(other);
    }

private:
    std::string type_;
};

// All lower case: types are lowered in SplitMaterialName, and IsEngineType compares exactly.
const char *const kEngineTypes[] = {"onetex", "notex", "gloss", "reflect", "tbumpcoltex", "tbumpglosscol",
                                    "tgroundonetex", "tgroundonetexvs"};
} // namespace

bool MaterialManager::SplitMaterialName(const std::string &decorated, std::string &name, std::string &type) {
    // The last ".m." wins. For example, "wall.m.Gloss" gives name "wall." (the dot is kept) and
    // type "gloss".
    const size_t at = decorated.rfind(".m.");
    if (at == std::string::npos) return false;
    name = decorated.substr(0, at + 1);
    type = decorated.substr(at + 3);
    for (char &c : type)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return true;
}

bool MaterialManager::IsEngineType(const std::string &type) {
    for (const char *known : kEngineTypes)
        if (type == known) return true;
    return false;
}

Material *MaterialManager::CreateMaterial(const std::string &decorated, const Display *display, int &result) {
    std::string name, type;
    if (!SplitMaterialName(decorated, name, type)) {
        result = 3;
        return nullptr;
    }
    return CreateMaterialOfType(type, display, result);
}

Material *MaterialManager::CreateMaterialOfType(const std::string &type, const Display *display, int &result) {
    result = 3;
    if (type.empty()) return nullptr;
    std::string chosen = type;
    PluginType *found = nullptr;
    // A plug-in's reference is released before its material is made. CreateInstance looks it up
    // again by name.
    if (PluginBase::LookupPluginType(found, MaterialFamily(), PString(type.c_str())) == 0 && found) {
        auto *plugin = dynamic_cast<MaterialPlugin *>(found);
        PString fallback;
        // A type counts as runnable when it is not a MaterialPlugin, when no display is given, or
        // when the plug-in says it runs.
        const bool runs = !plugin || !display || plugin->IsSupported(display, fallback);
        found->ReleaseReference();
        if (runs) {
            Material *material = Material::CreateInstance(type.c_str(), this);
            if (material) result = 0;
            return material;
        }
        // One step of fallback: the type named runs in its own right.
        const char *other = fallback;
        // The fallback is not checked for support again. An empty fallback uses kFallbackType.
        chosen = other && *other ? std::string(other) : std::string(kFallbackType);
    } else if (!IsEngineType(type)) {
        return nullptr;
    }
    // A plug-in of that name or the engine's "onetex", else an engine type.
    Material *material = Material::CreateInstance(chosen.c_str(), this);
    if (!material && IsEngineType(chosen)) {
        material = new EngineMaterial(this, chosen);
        material->AddReference(); // the caller's
    }
    if (material) result = 0;
    return material;
}

Material *Material::CreateInstance(const char *type, MaterialManager *manager) {
    if (!type || !manager) return nullptr;
    if (PString(type).EqualsIgnoreCase(OneTextureMaterial::UNDECORATED_TYPE)) {
        auto *material = new OneTextureMaterial(manager, nullptr, nullptr, nullptr);
        material->AddReference(); // the caller's
        return material;
    }
    PluginType *found = nullptr;
    // A failed lookup, or a found type that is not a MaterialPlugin, gives null. The found
    // reference is released either way.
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
