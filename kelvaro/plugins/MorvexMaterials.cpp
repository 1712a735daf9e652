/*
 * Defines material variants built on the one-texture and reflective base materials, plus shared
 * helpers: rendering caches, bump program texts and texture-combiner descriptor tables. Most
 * materials follow one pattern. Clone creates a new instance through the plug-in by type name and
 * copies state, and Equals compares the material's own textures before deferring to its base.
 * SetDisplayState and ClearDisplayState bracket each draw and must be called as a pair, because
 * several materials keep the display state they replaced in member fields and restore it on clear.
 * The bump materials draw a parallel-light pass and then a blended spot-light pass, each lit by
 * the brightest light of its kind. Gloss-rust chooses between a reflective pass and a rust pass
 * for each chunk from its RustAge property.
 */
#include "kelvaro/plugins/MorvexMaterials.h"

#include "vokdraw/Display.h"
#include "vokdraw/RenderKernel.h"

#include <cmath>
#include <cstring>
#include <map>

namespace Vok {

namespace {

// Multiplies component by component, alpha included.
Colour Times(const Colour &a, const Colour &b) { return {a.r * b.r, a.g * b.g, a.b * b.b, a.a * b.a}; }

float Clamp01(float v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

// The made material as T, or null (the made one released) when it is not
// one.
template <class T>
T *Typed(Material *made) {
    // When the cast fails, the made material's reference is released so that nothing holds it, and
    // the caller gets null.
    auto *typed = dynamic_cast<T *>(made);
    if (!typed && made) made->ReleaseReference();
    return typed;
}

// A new material of source's type through its plug-in (Clone's first step),
// or null.
template <class T>
T *NewInstanceLike(const T &source) {
    // The gloss and environment Clone methods call the bump Clone and then need its result to cast
    // to their own type; Typed releases it and gives null when it does not.
    return Typed<T>(Material::CreateInstance(source.GetTypeName(), source.GetManager()));
}

// A rendering cache that keeps the chunks it is given and draws them with
// their materials.
class ChunkListCache : public RenderingCache {
public:
    ChunkListCache(const char *name, float order) : RenderingCache(PString(name), order) {}
    void Clear() override { items_.clear(); }
    // Only pointers are stored, so the material, chunk, lights and matrix must stay valid until
    // Draw.
    void Add(Material *material, GeometryChunk *chunk, LightList *lights, const float *matrix) override {
        items_.push_back({material, chunk, lights, matrix});
    }
    void Draw(Display *display, Viewport *viewport) override {
        // Items are drawn in the order they were added, and the list is emptied afterwards, so
        // each Add is drawn at most once.
        for (const Item &i : items_) i.material->RenderChunk(display, viewport, i.chunk, i.lights, i.matrix, 0);
        items_.clear();
    }

private:
    struct Item {
        Material *material;
        GeometryChunk *chunk;
        LightList *lights;
        const float *matrix;
    };
    std::vector<Item> items_;
};

// The light of that kind with the largest r + g + b of its diffuse colour
// (the first of equal ones), or null.
const DisplayLight *Brightest(const LightList *lights, int kind) {
    const DisplayLight *best = nullptr;
    if (!lights) return nullptr;
    for (size_t i = 0; i < lights->Count(); ++i) {
        const DisplayLight &light = lights->lights[i];
        // The strict comparison keeps the earlier light when two are equally bright.
        if (light.kind == kind && (!best || Brightness(light.diffuse) > Brightness(best->diffuse))) best = &light;
    }
    return best;
}

// Camera space into the chunk's object space.
Matrix4 ToObjectSpace(const Viewport *viewport, const Matrix4 &world) {
    // A null viewport uses the identity view. The passes push the origin through this matrix to
    // get the camera position in object space.
    const Matrix4 view = viewport ? viewport->view : IdentityMatrix();
    return Multiply(view, Inverse(world));
}

void Render(Display *display, GeometryChunk *chunk, const VertexProgram *program, bool primitives,
            uint32_t primitiveCount) {
    // A primitive draw starts at primitive 0 and covers primitiveCount primitives; otherwise the
    // whole chunk is drawn.
    if (primitives) display->RenderPrimitives(chunk, program, 0, primitiveCount);
    else display->RenderGeometry(chunk, program);
}

// The constant slots named here (5 light position, 6 spot cosine and inverse radius, 7 light
// direction, 13 camera position) are the ones ParallelPass and SpotPass write with
// SetVertexConstant.
const char *const kBumpVertexText =
    "set MorvexBumpMaterial_Vtx\n"
    "version 2.0\n"
    "layout PNTA\n"
    "inputs position normal tangent(4) texcoord0\n"
    "constants 4 lightcolour*materialcolour, 5 lightposition, 6 spotcos,invradius,0,0, 7 lightdirection, "
    "8 lightambient*materialambient, 9-11 basis, 12 globalambient, 13 cameraposition\n"
    "outputs position colour0=tangentlight*0.5+0.5 texcoord2=tangenthalfangle*0.5+0.5 "
    "colour1=max(halfangle.z,0)^32 fog\n"
    "program MorvexBump_ParallelLight: ParallelLight OneTex Fog\n"
    "program MorvexBump_SpotLight: SpotLight OneTex Fog\n"
    "program MorvexBumpGloss_ParallelLight: ParallelLight OneTex Fog SphereMap\n"
    "program MorvexBumpGloss_SpotLight: SpotLight OneTex Fog SphereMap\n"
    "program MorvexBumpEnv_ParallelLight: ParallelLight OneTex Fog cubeMap\n"
    "program MorvexBumpEnv_SpotLight: SpotLight OneTex Fog cubeMap\n";

// The gloss variant puts Gloss in register 2 and moves Specular to register 3, which is why the
// passes pick the specular register as gloss ? 3 : 2 and DrawPass writes the gloss colour to
// register 2.
std::string PixelText(const char *name, bool gloss) {
    std::string text = std::string("pixelprogram ") + name + "\nversion 1.1\n" +
                       "register 0 LightDiff 0,0,0,1\nregister 1 LightAmb 0,0,0,1\n";
    text += gloss ? "register 2 Gloss 0,0,0,0\nregister 3 Specular 0.9,0.9,0.9,0.75\n"
                  : "register 2 Specular 0.9,0.9,0.9,0.75\n";
    text += "sample t0 diffuse\nsample t1 normalmap\n"
            "out.rgb = t0 * (dot(t1, colour0) * LightDiff + LightAmb) * 2 + "
            "clamp(4 * (dot(t1, halfangle)^4 - Specular.a)) * Specular * t1.a\n"
            "out.a = t0.a * LightDiff.a\n";
    return text;
}

const std::map<std::string, std::string> &PixelTexts() {
    // The map is built once, on the first call, and is keyed by the same names that the program
    // texts carry.
    static const std::map<std::string, std::string> texts = {
        {"MorvexBumpMat_ParallelLight", PixelText("MorvexBumpMat_ParallelLight", false)},
        {"MorvexBumpGlossMat_ParallelLight", PixelText("MorvexBumpGlossMat_ParallelLight", true)},
        {"MorvexBumpGlossMat_SpotLight", PixelText("MorvexBumpGlossMat_SpotLight", true)},
        {"MorvexBumpRustMat_ParallelLight", PixelText("MorvexBumpRustMat_ParallelLight", true)},
        {"MorvexBumpEnvMat_ParallelLight", PixelText("MorvexBumpEnvMat_ParallelLight", false)},
        {"MorvexBumpEnvMat_SpotLight", PixelText("MorvexBumpEnvMat_SpotLight", false)},
    };
    return texts;
}

TextureArgs Args(int stage, unsigned count, int mode, int function, TexArg a1, TexArg a2, TexArg a3, TexArg a4) {
    TextureArgs t;
    t.stage = stage, t.count = count, t.mode = mode, t.function = function;
    t.args[0] = a1, t.args[1] = a2, t.args[2] = a3, t.args[3] = a4;
    return t;
}
const TexArg k033{0, 3, 3};

} // namespace

// ---------------------------------------------------------------------------

bool AcquireMaterialCaches(RenderKernel *kernel, MaterialCaches &caches) {
    // Each empty slot is first looked up by id in the kernel's cache manager, and only if none
    // exists is a ChunkListCache created with order 3, 2 or 1 (blend, mask, chunk) and registered,
    // so later callers find the same cache. It returns false only for a null kernel.
    if (!kernel) return false;
    RenderingCacheManager &manager = kernel->GetRenderingCacheManager();
    struct Slot {
        std::shared_ptr<RenderingCache> &cache;
        const char *id;
        float order;
    } slots[] = {{caches.blend, kAlphaBlendCacheId, 3}, {caches.mask, kAlphaMaskCacheId, 2},
                 {caches.chunk, kMaterialChunkCacheId, 1}};
    for (Slot &slot : slots) {
        // A slot that is already filled is left untouched, so calling this again changes nothing.
        if (slot.cache) continue;
        slot.cache = manager.FindCache(slot.id);
        if (!slot.cache) {
            slot.cache = std::make_shared<ChunkListCache>(slot.id, slot.order);
            manager.AddCache(slot.id, slot.cache);
        }
    }
    return true;
}

const std::string &BumpVertexProgramText() {
    static const std::string text = kBumpVertexText;
    return text;
}

const std::string &BumpPixelProgramText(const std::string &name) {
    // An unknown name returns a reference to a static empty string, so the result stays valid and
    // callers can test it with empty().
    static const std::string none;
    auto found = PixelTexts().find(name);
    return found == PixelTexts().end() ? none : found->second;
}

const OneTextureDescriptors &GlossRustDescriptors(int combiner) {
    static const OneTextureDescriptors d[4] = {
        {Args(0, 2, 0, 1, {0, 0, 0}, {0, 0, 2}, k033, k033), Args(0, 1, 1, 0, {0, 1, 0}, k033, k033, k033)},
        {Args(1, 1, 0, 7, {0, 0, 2}, {0, 0, 0}, {0, 0, 3}, k033), Args(1, 1, 1, 0, {0, 1, 1}, k033, k033, k033)},
        {Args(0, 2, 0, 1, {0, 0, 0}, {0, 0, 2}, k033, k033), Args(0, 1, 1, 1, {1, 1, 2}, {0, 1, 3}, k033, k033)},
        {Args(1, 1, 0, 7, {0, 0, 3}, {0, 0, 0}, {0, 1, 0}, k033), Args(1, 1, 1, 0, {0, 1, 1}, k033, k033, k033)},
    };
    // The index is clamped to 0..3, e.g. -1 selects entry 0 and 9 selects entry 3.
    return d[combiner < 0 ? 0 : combiner > 3 ? 3 : combiner];
}

const OneTextureDescriptors &MultiPFXDescriptors(int stage) {
    static const OneTextureDescriptors d[2] = {
        {Args(0, 2, 0, 1, {0, 0, 2}, {0, 0, 0}, k033, k033), Args(0, 1, 1, 1, {0, 1, 2}, {0, 1, 0}, k033, k033)},
        {Args(1, 1, 0, 0, {0, 0, 0}, k033, k033, k033), Args(1, 1, 1, 1, {0, 1, 0}, {0, 1, 2}, k033, k033)},
    };
    // Any nonzero stage selects the second entry.
    return d[stage ? 1 : 0];
}

const OneTextureDescriptors &OneTexNoAlphaDescriptors() {
    // The same pair as entry 0 of the gloss-rust table.
    static const OneTextureDescriptors d = {Args(0, 2, 0, 1, {0, 0, 0}, {0, 0, 2}, k033, k033),
                                            Args(0, 1, 1, 0, {0, 1, 0}, k033, k033, k033)};
    return d;
}

// ---------------------------------------------------------------------------
// Bump

MorvexBumpMaterial::MorvexBumpMaterial(MaterialManager *manager, const MaterialCaches &caches)
    : OneTextureMaterial(manager, caches.chunk, caches.mask, caches.blend), bump_(SharedTextureCollection::Get(0)) {}

void MorvexBumpMaterial::CopyBumpInto(MorvexBumpMaterial &target) const {
    // InitInstance copies the one-texture state; the bump texture is copied separately.
    InitInstance(target);
    target.bump_ = bump_;
}

Material *MorvexBumpMaterial::Clone() const {
    // copy is null when the plug-in cannot create the type or creates a different one.
    MorvexBumpMaterial *copy = NewInstanceLike(*this);
    if (copy) CopyBumpInto(*copy);
    return copy;
}

bool MorvexBumpMaterial::Equals(const Material &other) const {
    const auto *o = dynamic_cast<const MorvexBumpMaterial *>(&other);
    // Textures compare by TexturePtr equality, then the one-texture state is compared.
    return o && o->bump_ == bump_ && OneTextureMaterial::Equals(other);
}

void MorvexBumpMaterial::Activate(int n) {
    if (bump_) bump_->Activate(n);
    OneTextureMaterial::Activate(n);
}

GeometryChunk *MorvexBumpMaterial::CreateGeometryChunk(uint32_t vertices, uint32_t indices, int type,
                                                       const StandardChunkHint *hint) {
    GeometryChunk *chunk = OneTextureMaterial::CreateGeometryChunk(vertices, indices, type, hint);
    // Matches the layout line of the bump vertex program text.
    chunk->vertexLayout = "PNTA";
    // Indices are shared and tangents generated only when hint options bit 1 and flag bits 4 and
    // 16 are all set.
    if (hint && (hint->options & 1) && (hint->flags & 4) && (hint->flags & 16)) {
        chunk->sharedIndices = true;
        chunk->generateTangents = true;
    }
    return chunk;
}

const TexturePtr *MorvexBumpMaterial::OwnTexture(int index) const {
    // The texture lookup chains through the class levels: an index that is not this class's goes
    // to the base class, as in gloss, then bump, then one-texture.
    return index == kBumpIndex ? &bump_ : OneTextureMaterial::OwnTexture(index);
}

int MorvexBumpMaterial::IsLoaded() const {
    // Returns 4 when the bump texture is missing or not loaded, before the base class is asked.
    if (!bump_ || !bump_->IsLoaded()) return 4;
    return OneTextureMaterial::IsLoaded();
}

void MorvexBumpMaterial::SetDisplayState(Display *display) {
    // The bump texture goes on stage 1, and ClearDisplayState resets that stage.
    display->SetTexture(1, bump_.get());
    OneTextureMaterial::SetDisplayState(display);
}

void MorvexBumpMaterial::ClearDisplayState(Display *display) {
    display->ResetStage(1);
    OneTextureMaterial::ClearDisplayState(display);
}

void MorvexBumpMaterial::DrawPass(Display *display, const Draw &draw, const BumpPass &pass, const Colour *gloss) {
    const TextureCombiner *combiner = pass.combiner.get();
    // The gloss colour is written here, after ParallelPass or SpotPass has filled the other
    // registers, and just before the combiner is selected.
    if (gloss) display->SetCombinerRegister(combiner, 2, *gloss);
    display->SelectCombiner(combiner);
    Render(display, draw.chunk, pass.program.get(), draw.primitives, draw.primitiveCount);
    display->DeselectCombiner(combiner);
}

// Ambient is the display's global ambient plus the ambient of lights of kind 0 or 3. Only the
// brightest kind-3 light provides direction, diffuse and specular; without one those inputs are
// zero, so the draw shows only ambient and emissive light.
void MorvexBumpMaterial::ParallelPass(Display *display, Viewport *viewport, LightList *lights, const Draw &draw,
                                      const BumpPass &pass, const Colour *gloss) {
    const int specularRegister = gloss ? 3 : 2;
    Colour sum = display->GetGlobalAmbient();
    if (lights)
        for (size_t i = 0; i < lights->Count(); ++i) {
            const DisplayLight &light = lights->lights[i];
            if (light.kind == 0 || light.kind == 3) {
                sum.r += light.ambient.r;
                sum.g += light.ambient.g;
                sum.b += light.ambient.b;
            }
        }
    const DisplayLight *light = Brightest(lights, 3);
    const Matrix4 toObject = ToObjectSpace(viewport, *draw.world);
    const TextureCombiner *combiner = pass.combiner.get();
    if (light) {
        const auto d = TransformDirection(light->direction, toObject);
        display->SetVertexConstant(7, d[0], d[1], d[2], 0);
        Colour c = Times(light->diffuse, diffuse);
        c.a = alpha;
        display->SetCombinerRegister(combiner, 0, c);
        const auto camera = TransformPoint({0, 0, 0}, toObject);
        display->SetVertexConstant(13, camera[0], camera[1], camera[2], 1);
        Colour s = Times(light->specular, specular);
        // An alpha of 0.75 matches the Specular alpha that the pixel text subtracts before
        // clamping the highlight.
        s.a = 0.75f;
        display->SetCombinerRegister(combiner, specularRegister, s);
    } else {
        display->SetVertexConstant(7, 0, 0, 0, 0);
        display->SetCombinerRegister(combiner, 0, Colour{0, 0, 0, 1});
        display->SetVertexConstant(13, 0, 0, 0, 0);
        display->SetCombinerRegister(combiner, specularRegister, Colour{0, 0, 0, 1});
    }
    const Colour a = Times(ambient, sum);
    // Register 1 is the clamped ambient times the light sum plus emissive; e.g. ambient 0.5, sum
    // 0.6 and emissive 0.8 give 1.1, which clamps to 1.
    display->SetCombinerRegister(combiner, 1,
                                 Colour{Clamp01(a.r + emissive.r), Clamp01(a.g + emissive.g), Clamp01(a.b + emissive.b), 1});
    DrawPass(display, draw, pass, gloss);
}

void MorvexBumpMaterial::SpotPass(Display *display, Viewport *viewport, LightList *lights, const Draw &draw,
                                  const BumpPass &pass, const Colour *gloss, int source, int destination) {
    // With no kind-2 light the pass is skipped, and blend state is never touched.
    const DisplayLight *light = Brightest(lights, 2);
    if (!light) return;
    const int specularRegister = gloss ? 3 : 2;
    // The blend mode and function are saved here and restored after the draw, so the spot pass
    // blends with the given factors over the parallel result without changing later draws.
    const bool savedMode = display->GetAlphaBlendMode();
    int savedSource = 1, savedDestination = 0;
    display->GetAlphaBlendFunction(savedSource, savedDestination);
    display->SetAlphaBlendMode(true);
    display->SetAlphaBlendFunction(source, destination);
    const Matrix4 toObject = ToObjectSpace(viewport, *draw.world);
    const TextureCombiner *combiner = pass.combiner.get();
    const auto d = TransformDirection(light->direction, toObject);
    display->SetVertexConstant(7, d[0], d[1], d[2], 0);
    const auto camera = TransformPoint({0, 0, 0}, toObject);
    display->SetVertexConstant(13, camera[0], camera[1], camera[2], 1);
    const auto p = TransformPoint(light->position, toObject);
    display->SetVertexConstant(5, p[0], p[1], p[2], 1);
    // The angle is converted from degrees to radians; e.g. 60 gives 0.5, and range 20 gives 0.05,
    // while range 0 gives 0.
    display->SetVertexConstant(6, std::cos(light->spotAngle * 3.1415927f / 180.0f),
                               light->range != 0 ? 1.0f / light->range : 0.0f, 0, 0);
    Colour c = Times(light->diffuse, diffuse);
    c.a = alpha;
    display->SetCombinerRegister(combiner, 0, c);
    // Register 1 is black so that ambient light, already added by the parallel pass, is not added
    // a second time.
    display->SetCombinerRegister(combiner, 1, Colour{0, 0, 0, 1});
    Colour s = Times(light->specular, specular);
    s.a = 0.75f;
    display->SetCombinerRegister(combiner, specularRegister, s);
    DrawPass(display, draw, pass, gloss);
    display->SetAlphaBlendMode(savedMode);
    display->SetAlphaBlendFunction(savedSource, savedDestination);
}

void MorvexBumpMaterial::DrawBothPasses(Display *display, Viewport *viewport, LightList *lights, const Draw &draw,
                                        bool beforeFirst) {
    // Order: set state, run the optional hook, draw the parallel pass, draw the spot pass with
    // blend factors 4 and 1, then clear state.
    SetDisplayState(display);
    if (beforeFirst) BeforeFirstPass(display, viewport);
    ParallelPass(display, viewport, lights, draw, parallel, nullptr);
    SpotPass(display, viewport, lights, draw, spot, nullptr, 4, 1);
    ClearDisplayState(display);
}

void MorvexBumpMaterial::RenderChunk(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                                     const float *matrix, int) {
    if (!display) return;
    // world lives on the stack for this call only, which is enough because Draw keeps only its
    // address during the passes.
    const Matrix4 world = MatrixOf(matrix);
    DrawBothPasses(display, viewport, lights, Draw{chunk, &world}, true);
}

void MorvexBumpMaterial::RenderPrimitives(Display *display, Viewport *viewport, GeometryChunk *chunk,
                                          LightList *lights, const float *matrix, uint32_t, const uint16_t *,
                                          uint32_t primitiveCount, int, int) {
    if (!display) return;
    const Matrix4 world = MatrixOf(matrix);
    // Primitive draws pass false, so BeforeFirstPass runs only for whole-chunk draws.
    DrawBothPasses(display, viewport, lights, Draw{chunk, &world, true, primitiveCount}, false);
}

void MorvexBumpMaterial::RenderNumChunks(Display *display, Viewport *viewport, GeometryChunk **chunks, int count,
                                         LightList *lights, const Matrix4 *matrices) {
    // State is set once; every chunk gets its parallel pass before any chunk gets its spot pass. A
    // non-positive count draws nothing.
    if (!display || count <= 0) return;
    SetDisplayState(display);
    for (int i = 0; i < count; ++i) ParallelPass(display, viewport, lights, Draw{chunks[i], &matrices[i]}, parallel, nullptr);
    for (int i = 0; i < count; ++i) SpotPass(display, viewport, lights, Draw{chunks[i], &matrices[i]}, spot, nullptr, 4, 1);
    ClearDisplayState(display);
}

// ---------------------------------------------------------------------------
// Bump-gloss

MorvexBumpGlossMaterial::MorvexBumpGlossMaterial(MaterialManager *manager, const MaterialCaches &caches)
    : MorvexBumpMaterial(manager, caches), gloss_(SharedTextureCollection::Get(0)) {}

Material *MorvexBumpGlossMaterial::Clone() const {
    // The bump Clone has already copied the one-texture and bump state; only the gloss fields are
    // added here.
    auto *copy = Typed<MorvexBumpGlossMaterial>(MorvexBumpMaterial::Clone());
    if (!copy) return nullptr;
    copy->gloss_ = gloss_;
    copy->glossAmount = glossAmount;
    return copy;
}

bool MorvexBumpGlossMaterial::Equals(const Material &other) const {
    const auto *o = dynamic_cast<const MorvexBumpGlossMaterial *>(&other);
    return o && o->gloss_ == gloss_ && o->glossAmount == glossAmount && MorvexBumpMaterial::Equals(other);
}

void MorvexBumpGlossMaterial::Activate(int n) {
    if (gloss_) gloss_->Activate(n);
    MorvexBumpMaterial::Activate(n);
}

GeometryChunk *MorvexBumpGlossMaterial::CreateGeometryChunk(uint32_t vertices, uint32_t indices, int type,
                                                            const StandardChunkHint *hint) {
    GeometryChunk *chunk = MorvexBumpMaterial::CreateGeometryChunk(vertices, indices, type, hint);
    // Each chunk starts with RustAge 0, and RenderChunk reads it back at draw time.
    chunk->AddProperty("RustAge", 0);
    return chunk;
}

const TexturePtr *MorvexBumpGlossMaterial::OwnTexture(int index) const {
    return index == kGlossIndex ? &gloss_ : MorvexBumpMaterial::OwnTexture(index);
}

void MorvexBumpGlossMaterial::OnTextureTaken(int index, float amount) {
    // Only the gloss index records the amount.
    if (index == kGlossIndex) glossAmount = amount;
}

int MorvexBumpGlossMaterial::IsLoaded() const {
    if (!gloss_ || !gloss_->IsLoaded()) return 4;
    return MorvexBumpMaterial::IsLoaded();
}

void MorvexBumpGlossMaterial::SetDisplayState(Display *display) {
    // The gloss texture uses stage 3, which ClearDisplayState resets.
    display->SetTexture(3, gloss_.get());
    MorvexBumpMaterial::SetDisplayState(display);
}

void MorvexBumpGlossMaterial::ClearDisplayState(Display *display) {
    display->ResetStage(3);
    MorvexBumpMaterial::ClearDisplayState(display);
}

void MorvexBumpGlossMaterial::RenderChunk(Display *display, Viewport *viewport, GeometryChunk *chunk,
                                          LightList *lights, const float *matrix, int) {
    if (!display) return;
    const Matrix4 world = MatrixOf(matrix);
    const Colour savedAmbient = ambient;
    // Ambient is white during the passes, so ParallelPass's ambient register gets the light sum
    // itself; the saved value is put back at the end.
    ambient = Colour{1, 1, 1, 1};
    const float rust = chunk ? chunk->GetProperty("RustAge") : 0.0f;
    // Example: glossAmount 0.8 and rust 0.25 give 0.4. Rust of 0.5 or more gives g of 0 or less,
    // which skips both passes while display state is still set and cleared.
    const float g = glossAmount * (1 - 2 * rust);
    SetDisplayState(display);
    if (g > 0.003921569f) {
        const Colour gloss{g, g, g, g};
        const Draw draw{chunk, &world};
        ParallelPass(display, viewport, lights, draw, parallel, &gloss);
        // Blend factors 1 and 1 here, unlike the 4 and 1 of the plain bump spot pass.
        SpotPass(display, viewport, lights, draw, spot, &gloss, 1, 1);
    }
    ClearDisplayState(display);
    ambient = savedAmbient;
}

void MorvexBumpGlossMaterial::RenderNumChunks(Display *display, Viewport *viewport, GeometryChunk **chunks, int count,
                                              LightList *lights, const Matrix4 *matrices) {
    // Chunk by chunk, each with both its passes.
    Material::RenderNumChunks(display, viewport, chunks, count, lights, matrices);
}

// ---------------------------------------------------------------------------
// Bump-environment

MorvexBumpEnvMaterial::MorvexBumpEnvMaterial(MaterialManager *manager, const MaterialCaches &caches)
    : MorvexBumpMaterial(manager, caches), environment_(SharedTextureCollection::Get(0)) {}

Material *MorvexBumpEnvMaterial::Clone() const {
    auto *copy = Typed<MorvexBumpEnvMaterial>(MorvexBumpMaterial::Clone());
    if (!copy) return nullptr;
    // Environment texture, amount and matrix are copied after the bump state.
    copy->environment_ = environment_;
    copy->amount = amount;
    copy->environmentMatrix = environmentMatrix;
    return copy;
}

bool MorvexBumpEnvMaterial::Equals(const Material &other) const {
    const auto *o = dynamic_cast<const MorvexBumpEnvMaterial *>(&other);
    return o && o->environment_ == environment_ && o->amount == amount && MorvexBumpMaterial::Equals(other);
}

const TexturePtr *MorvexBumpEnvMaterial::OwnTexture(int index) const {
    return index == kEnvironmentIndex ? &environment_ : MorvexBumpMaterial::OwnTexture(index);
}

void MorvexBumpEnvMaterial::OnTextureTaken(int index, float value) {
    // Only the environment index records the value.
    if (index == kEnvironmentIndex) amount = value;
}

int MorvexBumpEnvMaterial::IsLoaded() const {
    if (!environment_ || !environment_->IsLoaded()) return 4;
    return MorvexBumpMaterial::IsLoaded();
}

void MorvexBumpEnvMaterial::ClearDisplayState(Display *display) {
    display->ResetStage(3);
    MorvexBumpMaterial::ClearDisplayState(display);
}

void MorvexBumpEnvMaterial::BeforeFirstPass(Display *display, Viewport *viewport) {
    if (!environment_) return;
    const Matrix4 view = viewport ? viewport->view : IdentityMatrix();
    // Stage 1's texture matrix becomes the view's transposed rotation times environmentMatrix;
    // without an environment texture the matrix is left as it is.
    display->SetTextureMatrix(1, Multiply(TransposedRotation(view), environmentMatrix));
}

void MorvexBumpEnvMaterial::RenderChunk(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                                        const float *matrix, int) {
    if (!display) return;
    const Matrix4 world = MatrixOf(matrix);
    const Draw draw{chunk, &world};
    SetDisplayState(display);
    // Stage 3 is emptied before the passes run; ClearDisplayState resets it afterwards.
    display->SetTexture(3, nullptr);
    BeforeFirstPass(display, viewport);
    ParallelPass(display, viewport, lights, draw, parallel, nullptr);
    SpotPass(display, viewport, lights, draw, spot, nullptr, 4, 1);
    ClearDisplayState(display);
}

void MorvexBumpEnvMaterial::RenderNumChunks(Display *display, Viewport *viewport, GeometryChunk **chunks, int count,
                                            LightList *lights, const Matrix4 *matrices) {
    // Chunk by chunk, each with both its passes.
    Material::RenderNumChunks(display, viewport, chunks, count, lights, matrices);
}

// ---------------------------------------------------------------------------
// Ground base and one-texture-no-alpha

MorvexGroundBaseMaterial::MorvexGroundBaseMaterial(MaterialManager *manager,
                                                   std::shared_ptr<RenderingCache> chunkCache,
                                                   std::shared_ptr<RenderingCache> blendCache)
    : OneTextureMaterial(manager, std::move(chunkCache), nullptr, std::move(blendCache)) {}

void MorvexGroundBaseMaterial::InitGround(MorvexGroundBaseMaterial &target) const {
    // The base instance state plus the two ground flags.
    InitInstance(target);
    target.depthWrite = depthWrite;
    target.alphaTest = alphaTest;
}

Material *MorvexGroundBaseMaterial::Clone() const {
    // Unlike the other Clone methods, this one constructs the type directly with this material's
    // manager and caches.
    auto *copy = new MorvexGroundBaseMaterial(manager_, chunkCache_, blendCache_);
    copy->AddReference(); // the caller's
    InitGround(*copy);
    return copy;
}

void MorvexGroundBaseMaterial::SetDisplayState(Display *display) {
    OneTextureMaterial::SetDisplayState(display);
    // The alpha test mode is saved after the base state is set and is restored in
    // ClearDisplayState.
    savedAlphaTest_ = display->GetAlphaTestMode();
    display->SetAlphaTestMode(alphaTest);
    display->SetDepthWriteMode(depthWrite);
}

void MorvexGroundBaseMaterial::ClearDisplayState(Display *display) {
    OneTextureMaterial::ClearDisplayState(display);
    display->SetAlphaTestMode(savedAlphaTest_);
    // Depth writing is always turned back on, whatever it was before SetDisplayState.
    display->SetDepthWriteMode(true);
}

Material *MorvexOneTexNoAlphaMaterial::Clone() const {
    MorvexOneTexNoAlphaMaterial *copy = NewInstanceLike(*this);
    if (copy) InitGround(*copy);
    return copy;
}

bool MorvexOneTexNoAlphaMaterial::Equals(const Material &other) const {
    return dynamic_cast<const MorvexOneTexNoAlphaMaterial *>(&other) && OneTextureMaterial::Equals(other);
}

GeometryChunk *MorvexOneTexNoAlphaMaterial::CreateGeometryChunk(uint32_t vertices, uint32_t indices, int type,
                                                                const StandardChunkHint *hint) {
    GeometryChunk *chunk = OneTextureMaterial::CreateGeometryChunk(vertices, indices, type, hint);
    // Hint options bit 1 selects the PCT layout with separate normals and vertex type 19;
    // otherwise vertex type 18.
    if (hint && (hint->options & 1)) {
        chunk->vertexLayout = "PCT";
        chunk->separateNormals = true;
        chunk->vertexType = 19;
    } else {
        chunk->vertexType = 18;
    }
    return chunk;
}

void MorvexOneTexNoAlphaMaterial::SetDisplayState(Display *display) {
    MorvexGroundBaseMaterial::SetDisplayState(display);
    // Colour material mode 5 holds only between SetDisplayState and ClearDisplayState, which sets
    // it back to 0.
    display->SetColorMaterialMode(5);
}

void MorvexOneTexNoAlphaMaterial::ClearDisplayState(Display *display) {
    MorvexGroundBaseMaterial::ClearDisplayState(display);
    display->SetColorMaterialMode(0);
}

// ---------------------------------------------------------------------------
// No-fog

Material *MorvexNoFogMaterial::Clone() const {
    MorvexNoFogMaterial *copy = NewInstanceLike(*this);
    if (!copy) return nullptr;
    // The material's own state only (not the one-texture state), then the
    // same diffuse texture.
    copy->textures_ = textures_;
    copy->priority_ = priority_;
    copy->texture_ = texture_;
    return copy;
}

bool MorvexNoFogMaterial::Equals(const Material &other) const {
    return dynamic_cast<const MorvexNoFogMaterial *>(&other) && OneTextureMaterial::Equals(other);
}

void MorvexNoFogMaterial::SetDisplayState(Display *display) {
    // Does not call the one-texture SetDisplayState. It saves and disables fog, takes the cull
    // mode from material flag bit 1 (set gives 0, clear gives 1), binds the diffuse texture and
    // sets blending itself.
    savedFog_ = display->GetFogMode();
    display->SetFogMode(0);
    display->SetCullMode((materialFlags & 1) ? 0 : 1);
    display->SetTexture(0, texture_.get());
    SetBlending(display);
    // Records whether a combiner was selected, so ClearDisplayState resets stage 0 only in that
    // case.
    combinerSelected_ = combiner != nullptr;
    if (combiner) display->SelectCombiner(combiner.get());
}

void MorvexNoFogMaterial::ClearDisplayState(Display *display) {
    display->SetFogMode(savedFog_);
    // The cull mode is always set back to 1.
    display->SetCullMode(1);
    RestoreBlending(display);
    if (combinerSelected_) display->ResetStage(0);
    combinerSelected_ = false;
}

// ---------------------------------------------------------------------------
// Multi-PFX

MorvexMultiPFXMaterial::MorvexMultiPFXMaterial(MaterialManager *manager, const MaterialCaches &caches)
    : OneTextureMaterial(manager, caches.chunk, caches.mask, caches.blend) {}

Material *MorvexMultiPFXMaterial::Clone() const {
    MorvexMultiPFXMaterial *copy = NewInstanceLike(*this);
    if (!copy) return nullptr;
    // One-texture state first, then the second texture and its matrix.
    InitInstance(*copy);
    copy->second_ = second_;
    copy->textureMatrix = textureMatrix;
    return copy;
}

bool MorvexMultiPFXMaterial::Equals(const Material &other) const {
    const auto *o = dynamic_cast<const MorvexMultiPFXMaterial *>(&other);
    return o && o->second_ == second_ && OneTextureMaterial::Equals(other);
}

void MorvexMultiPFXMaterial::Activate(int n) {
    OneTextureMaterial::Activate(n);
    if (second_) second_->Activate(n);
}

GeometryChunk *MorvexMultiPFXMaterial::CreateGeometryChunk(uint32_t vertices, uint32_t indices, int type,
                                                           const StandardChunkHint *hint) {
    GeometryChunk *chunk = OneTextureMaterial::CreateGeometryChunk(vertices, indices, type, hint);
    chunk->vertexLayout = "PCT";
    chunk->separateNormals = true;
    // The vertex type (streams 1; items 1, 2, 15 of stream 0, then 16
    // reading item 15's data) is made with the first chunk; it reaches the
    // display with the material's first display state, since chunk creation
    // has no display.
    vertexTypeMade_ = true;
    chunk->vertexType = kVertexTypeId;
    return chunk;
}

const TexturePtr *MorvexMultiPFXMaterial::OwnTexture(int index) const {
    return index == kSecondIndex ? &second_ : OneTextureMaterial::OwnTexture(index);
}

int MorvexMultiPFXMaterial::IsLoaded() const {
    if (!second_ || !second_->IsLoaded()) return 4;
    return OneTextureMaterial::IsLoaded();
}

void MorvexMultiPFXMaterial::SetDisplayState(Display *display) {
    // The vertex type is registered once per material, at the first display state after a chunk
    // has been created; both flags then stay set.
    if (vertexTypeMade_ && !vertexTypeRegistered_) {
        display->RegisterVertexType(kVertexTypeId);
        vertexTypeRegistered_ = true;
    }
    OneTextureMaterial::SetDisplayState(display);
    // Both stage combiners are selected only when both exist.
    if (stage0 && stage1) {
        display->SelectCombiner(stage0.get());
        display->SelectCombiner(stage1.get());
    }
    display->SetTexture(1, second_.get());
    // This texture matrix belongs to the second texture; ClearDisplayState resets it together with
    // stages 0 and 1.
    display->SetTextureMatrix(1, textureMatrix);
}

void MorvexMultiPFXMaterial::ClearDisplayState(Display *display) {
    OneTextureMaterial::ClearDisplayState(display);
    display->ResetStage(0);
    display->ResetStage(1);
    display->ResetTextureMatrix(1);
}

// ---------------------------------------------------------------------------
// Gloss-rust

Material *MorvexGlossRustMaterial::Clone() const {
    MorvexGlossRustMaterial *copy = NewInstanceLike(*this);
    if (copy) InitReflective(*copy);
    return copy;
}

GeometryChunk *MorvexGlossRustMaterial::CreateGeometryChunk(uint32_t vertices, uint32_t indices, int type,
                                                            const StandardChunkHint *hint) {
    GeometryChunk *chunk = ReflectiveMaterial::CreateGeometryChunk(vertices, indices, type, hint);
    chunk->AddProperty("RustAge", 0);
    return chunk;
}

void MorvexGlossRustMaterial::ClearDisplayState(Display *display) {
    // Both combiner stages are reset after the reflective base state is cleared.
    ReflectiveMaterial::ClearDisplayState(display);
    display->ResetStage(1);
    display->ResetStage(0);
}

// Saves ambient and specular in saved, sets ambient to white, and above rust 0.5 scales specular
// by 1 - (rust - 0.5), e.g. rust 0.75 gives 0.75. Only the one-texture display state is set here.
// Every Begin must be followed by End with the same saved, which restores both colours.
float MorvexGlossRustMaterial::Begin(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                                     const Matrix4 &world, Saved &saved) {
    saved.ambient = ambient;
    saved.specular = specular;
    ambient = Colour{1, 1, 1, 1};
    const float rust = chunk ? chunk->GetProperty("RustAge") : 0.0f;
    if (rust > 0.5f) {
        const float f = 1 - (rust - 0.5f);
        specular = Colour{saved.specular.r * f, saved.specular.g * f, saved.specular.b * f, saved.specular.a * f};
    }
    OneTextureMaterial::SetDisplayState(display);
    // The reflection texture is bound to stage 1 only when there are combiners.
    if (combinerCount > 0) display->SetTexture(1, reflection.get());
    SetLightingState(display, viewport, chunk, chunk ? chunk->vertexProgram : nullptr, lights, world, alpha);
    display->SetWorldMatrix(world);
    return rust;
}

// Example: reflectivity 1 and rust 0.5 give 0, so the chunk does not reflect and gets the rust
// pass.
bool MorvexGlossRustMaterial::Reflects(float rust) const { return reflectivity * (1 - 2 * rust) > 0.003921569f; }

void MorvexGlossRustMaterial::ReflectivePass(Display *display, Viewport *viewport, GeometryChunk *chunk,
                                             const Matrix4 &world, float rust, bool primitives,
                                             uint32_t primitiveCount) {
    // Texture coordinate generation is switched on (true) when the chunk has no vertex program.
    ChangeTexGen(display, !(chunk && chunk->vertexProgram));
    if (combinerCount >= 2) {
        display->SelectCombiner(combiners[0].get());
        display->SelectCombiner(combiners[1].get());
    }
    const float g = reflectivity * (1 - 2 * rust);
    // Uses the same factor as Reflects, written to both stage constants.
    display->SetTextureStageConstant(0, Colour{g, g, g, g});
    display->SetTextureStageConstant(1, Colour{g, g, g, g});
    const bool cube = reflection && reflection->GetKind() == 1;
    // A cube reflection with flag bit 2 and a viewport gets the view's rotation times
    // reflectionMatrix on stage 1; any other case that enters here gets spherical texture
    // coordinates.
    if (cube || (materialFlags & 1)) {
        if (viewport && (materialFlags & 2) && cube)
            display->SetTextureMatrix(1, Multiply(RotationPart(viewport->view), reflectionMatrix));
        else
            SetSphericalTexureCoordinates(display, chunk, world);
    }
    Render(display, chunk, nullptr, primitives, primitiveCount);
    // Coordinate generation on stage 1 is reset only in the cases that set it up, while the
    // texture matrix is always reset.
    if ((cube && (materialFlags & 2)) || (!cube && (materialFlags & 1))) display->SetTextureCoordGen(1, 0, 2);
    display->ResetTextureMatrix(1);
}

void MorvexGlossRustMaterial::RustPass(Display *display, GeometryChunk *chunk, LightList *lights, const Saved &saved,
                                       float rust, bool primitives, uint32_t primitiveCount) {
    if (combinerCount >= 4) {
        display->SelectCombiner(combiners[2].get());
        display->SelectCombiner(combiners[3].get());
    }
    // Unlike ParallelPass, every light's ambient is added here, whatever its kind.
    Colour sum = display->GetGlobalAmbient();
    if (lights)
        for (size_t i = 0; i < lights->Count(); ++i) {
            sum.r += lights->lights[i].ambient.r;
            sum.g += lights->lights[i].ambient.g;
            sum.b += lights->lights[i].ambient.b;
        }
    // Alpha rises with rust above 0.5: rust 0.75 gives 0.5, and rust of 0.5 or less gives 0. The
    // colour uses saved.ambient because Begin made the live ambient white.
    const float a = 2 * (rust - 0.5f);
    const Colour colour{Clamp01(sum.r) * saved.ambient.r, Clamp01(sum.g) * saved.ambient.g,
                        Clamp01(sum.b) * saved.ambient.b, a < 0 ? 0 : a};
    display->SetTextureStageConstant(0, colour);
    display->SetTextureStageConstant(1, colour);
    Render(display, chunk, nullptr, primitives, primitiveCount);
}

void MorvexGlossRustMaterial::End(Display *display, const Saved &saved) {
    ClearDisplayState(display);
    ambient = saved.ambient;
    specular = saved.specular;
}

void MorvexGlossRustMaterial::DrawOnePass(Display *display, Viewport *viewport, GeometryChunk *chunk,
                                          LightList *lights, const float *matrix, bool primitives,
                                          uint32_t primitiveCount) {
    // Without a reflection texture nothing is drawn, not even the rust pass.
    if (!display || !reflection) return;
    const Matrix4 world = MatrixOf(matrix);
    Saved saved;
    const float rust = Begin(display, viewport, chunk, lights, world, saved);
    // Exactly one of the two passes draws each chunk.
    if (Reflects(rust)) ReflectivePass(display, viewport, chunk, world, rust, primitives, primitiveCount);
    else RustPass(display, chunk, lights, saved, rust, primitives, primitiveCount);
    End(display, saved);
}

void MorvexGlossRustMaterial::RenderChunk(Display *display, Viewport *viewport, GeometryChunk *chunk,
                                          LightList *lights, const float *matrix, int) {
    DrawOnePass(display, viewport, chunk, lights, matrix, false, 0);
}

void MorvexGlossRustMaterial::RenderPrimitives(Display *display, Viewport *viewport, GeometryChunk *chunk,
                                               LightList *lights, const float *matrix, uint32_t, const uint16_t *,
                                               uint32_t primitiveCount, int, int) {
    DrawOnePass(display, viewport, chunk, lights, matrix, true, primitiveCount);
}

void MorvexGlossRustMaterial::RenderNumChunks(Display *display, Viewport *viewport, GeometryChunk **chunks, int count,
                                              LightList *lights, const Matrix4 *matrices) {
    // The first sweep draws only chunks that reflect and the second only those that do not, so
    // each chunk is drawn once and all reflective chunks come first. A null chunk reads rust 0.
    if (!display || !reflection) return;
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < count; ++i) {
            const float rust = chunks[i] ? chunks[i]->GetProperty("RustAge") : 0.0f;
            if (Reflects(rust) != (pass == 0)) continue;
            Saved saved;
            Begin(display, viewport, chunks[i], lights, matrices[i], saved);
            if (pass == 0) ReflectivePass(display, viewport, chunks[i], matrices[i], rust, false, 0);
            else RustPass(display, chunks[i], lights, saved, rust, false, 0);
            End(display, saved);
        }
}

} // namespace Vok
