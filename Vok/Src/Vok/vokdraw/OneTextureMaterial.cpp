/*
 * Implements the one-texture material and its reflective subclass. OwnTexture maps texture indices
 * to the slots each class holds, and the shared texture calls go through it. Rendering is done by
 * DrawOnce, which sets the display state, records the lighting and the world matrix, draws, and
 * then clears the state. SetBlending saves the display's blending and RestoreBlending puts it
 * back, so the two must run in pairs. Clone builds a new object with the same manager and caches,
 * then copies the state into it.
 */
#include "vokdraw/OneTextureMaterial.h"

#include "vokdraw/Display.h"
#include "vokdraw/MaterialPlugin.h"

#include <cstdio>
#include <cstring>

namespace Vok {

const char *const OneTextureMaterial::UNDECORATED_TYPE = "onetex";

OneTextureMaterial::OneTextureMaterial(MaterialManager *manager, std::shared_ptr<RenderingCache> chunkCache,
                                       std::shared_ptr<RenderingCache> maskCache,
                                       std::shared_ptr<RenderingCache> blendCache)
    : chunkCache_(std::move(chunkCache)), maskCache_(std::move(maskCache)), blendCache_(std::move(blendCache)) {
    manager_ = manager;
}

void OneTextureMaterial::InitInstance(OneTextureMaterial &target) const {
    // Assigning through the OneTextureState base copies every state field at once; the combiner
    // shared_ptr is shared, not duplicated.
    static_cast<OneTextureState &>(target) = *this;
    target.texture_ = texture_;
    target.textures_ = textures_;
    target.priority_ = priority_;
}

Material *OneTextureMaterial::Clone() const {
    auto *copy = new OneTextureMaterial(manager_, chunkCache_, maskCache_, blendCache_);
    // The new material starts with one reference, which belongs to whoever called Clone.
    copy->AddReference(); // the caller's
    InitInstance(*copy);
    return copy;
}

bool OneTextureMaterial::Equals(const Material &other) const {
    const auto *o = dynamic_cast<const OneTextureMaterial *>(&other);
    // Fails at once when other is not a OneTextureMaterial. Otherwise it compares the held
    // texture, the colours, alpha, flags, blend factors and combiner, and last the MeshMaterial
    // part.
    return o && o->texture_ == texture_ && o->diffuse == diffuse && o->ambient == ambient &&
           o->specular == specular && o->emissive == emissive && o->alpha == alpha &&
           o->materialFlags == materialFlags && o->blendSource == blendSource &&
           o->blendDestination == blendDestination && o->combiner == combiner && MeshMaterial::Equals(other);
}

void OneTextureMaterial::Activate(int n) {
    if (texture_) texture_->Activate(n);
}

GeometryChunk *OneTextureMaterial::CreateGeometryChunk(uint32_t vertices, uint32_t indices, int type,
                                                       const StandardChunkHint *hint) {
    auto *chunk = new GeometryChunk;
    chunk->primitiveType = type;
    // Three floats per vertex, so 100 vertices give 300 position entries.
    chunk->positions.resize(size_t(vertices) * 3);
    chunk->indices.resize(indices);
    chunk->vertexLayout = "PNT";
    chunk->flags = MakeGeometryChunkFlags(type, hint);
    return chunk;
}

const TexturePtr *OneTextureMaterial::OwnTexture(int index) const { return index == 0 ? &texture_ : nullptr; }

int OneTextureMaterial::DuplicateTexture(int index) {
    auto *slot = const_cast<TexturePtr *>(OwnTexture(index));
    // An index the material does not own and an empty slot both give 3; the slot is left as it
    // was.
    if (!slot || !*slot) return 3;
    *slot = (*slot)->Duplicate();
    return 0;
}

TexturePtr OneTextureMaterial::GetTexture(int index) const {
    const TexturePtr *slot = OwnTexture(index);
    return slot ? *slot : nullptr;
}

int OneTextureMaterial::SetTexture(int index, TexturePtr texture, float amount) {
    auto *slot = const_cast<TexturePtr *>(OwnTexture(index));
    // Returns 3 for a foreign index or a null texture before anything changes. On success the
    // texture takes the material's priority, the definition records its name, and the subclass
    // hook sees the amount.
    if (!slot || !texture) return 3;
    *slot = std::move(texture);
    (*slot)->SetPriority(priority_);
    SetTextureDefinition(index, (*slot)->GetName(), amount);
    OnTextureTaken(index, amount);
    return 0;
}

int OneTextureMaterial::SetTexture(int index, ResourceDatabase *database, const char *name, float amount) {
    if (!manager_ || !name) return 3;
    TexturePtr found = manager_->GetTextureManager().Find(database, name);
    // A lookup miss and a refused index both give 3. The sort key is reset only after the texture
    // has really been taken.
    if (!found || SetTexture(index, found, amount) != 0) return 3;
    ResetSortKey();
    return 0;
}

void OneTextureMaterial::Bind(Display *display, bool keepState) {
    // With keepState the caller's display state stays as it is, and no blending is saved.
    if (!keepState) SetDisplayState(display);
}

void OneTextureMaterial::Unbind(Display *display, bool keepState) {
    if (!keepState) ClearDisplayState(display);
}

void OneTextureMaterial::SetLightingState(Display *display, Viewport *, GeometryChunk *, const VertexProgram *program,
                                          LightList *lights, const Matrix4 &, float chunkAlpha) {
    char text[32];
    // %g keeps the recorded alpha short: 0.5 becomes "0.5" and 1 becomes "1". A draw with two
    // lights and no program records "SetLightingState(2,0.5,)".
    std::snprintf(text, sizeof text, "%g", double(chunkAlpha));
    display->Record("SetLightingState(" + std::to_string(lights ? lights->Count() : 0) + "," + text + "," +
                    (program ? program->name : std::string()) + ")");
}

void OneTextureMaterial::DrawOnce(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                                  const float *matrix, bool primitives, uint32_t primitiveCount) {
    if (!display) return;
    const Matrix4 world = MatrixOf(matrix);
    // The state is set before lighting and drawing, and cleared only after the draw. This pairs
    // SetBlending with RestoreBlending inside a single call.
    SetDisplayState(display);
    SetLightingState(display, viewport, chunk, chunk ? chunk->vertexProgram : nullptr, lights, world, alpha);
    display->SetWorldMatrix(world);
    if (primitives) display->RenderPrimitives(chunk, nullptr, 0, primitiveCount);
    else display->RenderGeometry(chunk, nullptr);
    ClearDisplayState(display);
}

void OneTextureMaterial::RenderChunk(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                                     const float *matrix, int) {
    DrawOnce(display, viewport, chunk, lights, matrix, false, 0);
}

void OneTextureMaterial::RenderPrimitives(Display *display, Viewport *viewport, GeometryChunk *chunk,
                                          LightList *lights, const float *matrix, uint32_t, const uint16_t *,
                                          uint32_t primitiveCount, int, int) {
    DrawOnce(display, viewport, chunk, lights, matrix, true, primitiveCount);
}

// Returns 0 only when a texture is held and loaded. A missing texture counts as not loaded (4).
int OneTextureMaterial::IsLoaded() const { return texture_ && texture_->IsLoaded() ? 0 : 4; }

// Alpha 0.5 caches 1 (translucent); alpha 1 caches 0.
void OneTextureMaterial::CacheAlphaHint() { alphaHint = alpha < 1 ? 1 : 0; }

void OneTextureMaterial::SetBlending(Display *display) {
    if (materialFlags & 2) return;
    // The display's current mode and factors are saved before they are overwritten, so
    // RestoreBlending can return them exactly.
    savedBlendMode_ = display->GetAlphaBlendMode();
    display->GetAlphaBlendFunction(savedSource_, savedDestination_);
    display->SetAlphaBlendFunction(blendSource, blendDestination);
    display->SetAlphaBlendMode(true);
}

void OneTextureMaterial::RestoreBlending(Display *display) {
    // The same flag test as SetBlending, so nothing is restored when nothing was saved.
    if (materialFlags & 2) return;
    display->SetAlphaBlendMode(savedBlendMode_);
    display->SetAlphaBlendFunction(savedSource_, savedDestination_);
}

void OneTextureMaterial::SetDisplayState(Display *display) {
    // A null texture_ passes null to stage 0. The combiner is selected only when one is set.
    display->SetTexture(0, texture_.get());
    SetBlending(display);
    if (combiner) display->SelectCombiner(combiner.get());
}

void OneTextureMaterial::ClearDisplayState(Display *display) {
    // The saved blending is restored before stage 0 is reset, the reverse of the order in
    // SetDisplayState.
    RestoreBlending(display);
    display->ResetStage(0);
}

// ---------------------------------------------------------------------------

void ReflectiveMaterial::InitReflective(ReflectiveMaterial &target) const {
    // Copies the one-texture state and textures first, then the reflection, its amount and its
    // matrix.
    InitInstance(target);
    target.reflection = reflection;
    target.reflectivity = reflectivity;
    target.reflectionMatrix = reflectionMatrix;
}

Material *ReflectiveMaterial::Clone() const {
    auto *copy = new ReflectiveMaterial(manager_, chunkCache_, maskCache_, blendCache_);
    copy->AddReference(); // the caller's
    InitReflective(*copy);
    return copy;
}

bool ReflectiveMaterial::Equals(const Material &other) const {
    const auto *o = dynamic_cast<const ReflectiveMaterial *>(&other);
    // The reflection and reflectivity are checked here; everything else falls through to the
    // one-texture comparison.
    return o && o->reflection == reflection && o->reflectivity == reflectivity && OneTextureMaterial::Equals(other);
}

const TexturePtr *ReflectiveMaterial::OwnTexture(int index) const {
    // Index 1 is the reflection, and any other index defers to the base: 0 is the diffuse texture
    // and the rest are null.
    return index == kReflectionIndex ? &reflection : OneTextureMaterial::OwnTexture(index);
}

void ReflectiveMaterial::OnTextureTaken(int index, float amount) {
    // SetTexture(1, tex, 0.4) sets reflectivity to 0.4. The amount given for index 0 is ignored
    // here.
    if (index == kReflectionIndex) reflectivity = amount;
}

void ReflectiveMaterial::ChangeTexGen(Display *display, bool on) const {
    display->Record(std::string("ChangeTexGen(") + (on ? "1)" : "0)"));
}

void ReflectiveMaterial::SetSphericalTexureCoordinates(Display *display, GeometryChunk *, const Matrix4 &) const {
    display->Record("SetSphericalTexureCoordinates()");
}

} // namespace Vok
