#pragma once
// The program's material classes: the bump family (a tangent-space normal
// map lit per pixel by one parallel and one spot light in two passes) and
// the one-texture family (fixed-function stages). Each is made by its
// material plug-in (MaterialPlugins.h) and records its draws on the
// display. docs/materials.md tells what each records.
#include "vokdraw/OneTextureMaterial.h"

#include <memory>
#include <string>

namespace Vok {

// Shared render resources of the bump and multi-PFX plug-ins' materials.
struct MaterialCaches {
    std::shared_ptr<RenderingCache> blend, mask, chunk;
};
// Finds each cache not yet held in the kernel's cache manager, or makes
// and adds it. False without a kernel.
bool AcquireMaterialCaches(RenderKernel *kernel, MaterialCaches &caches);
// Cache identifiers in the render kernel's cache manager.
inline constexpr const char *kAlphaBlendCacheId = "AlphaBlendCache";
inline constexpr const char *kAlphaMaskCacheId = "AlphaMaskCache";
inline constexpr const char *kMaterialChunkCacheId = "MaterialChunkCache";

// The bump family's program texts (our declarative form).
const std::string &BumpVertexProgramText();
inline constexpr const char *kBumpVertexProgramSet = "MorvexBumpMaterial_Vtx";
// The pixel program text registered under name (empty for an unknown one).
const std::string &BumpPixelProgramText(const std::string &name);

// A light pass's programs: vertex program and combiner.
struct BumpPass {
    std::shared_ptr<VertexProgram> program;
    std::shared_ptr<TextureCombiner> combiner;
};

class MorvexBumpMaterial : public OneTextureMaterial {
public:
    static constexpr int kBumpIndex = 8;
    MorvexBumpMaterial(MaterialManager *manager, const MaterialCaches &caches);

    Material *Clone() const override;
    bool Equals(const Material &other) const override;
    const char *GetTypeName() const override { return "tbumptex"; }
    void Activate(int n) override;
    GeometryChunk *CreateGeometryChunk(uint32_t vertices, uint32_t indices, int type,
                                       const StandardChunkHint *hint) override;
    void RenderChunk(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                     const float *matrix, int pass) override;
    void RenderPrimitives(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                          const float *matrix, uint32_t indexCount, const uint16_t *indices,
                          uint32_t primitiveCount, int kind, int pass) override;
    void RenderNumChunks(Display *display, Viewport *viewport, GeometryChunk **chunks, int count,
                         LightList *lights, const Matrix4 *matrices) override;
    int IsLoaded() const override;
    void SetDisplayState(Display *display) override;
    void ClearDisplayState(Display *display) override;

    BumpPass parallel, spot;

protected:
    // One draw of a pass: the whole chunk, or primitiveCount primitives.
    struct Draw {
        Draw(GeometryChunk *c, const Matrix4 *w, bool p = false, uint32_t n = 0)
            : chunk(c), world(w), primitives(p), primitiveCount(n) {}
        GeometryChunk *chunk;
        const Matrix4 *world;
        bool primitives;
        uint32_t primitiveCount;
    };
    void ParallelPass(Display *display, Viewport *viewport, LightList *lights, const Draw &draw,
                      const BumpPass &pass, const Colour *gloss);
    void SpotPass(Display *display, Viewport *viewport, LightList *lights, const Draw &draw, const BumpPass &pass,
                  const Colour *gloss, int blendSource, int blendDestination);
    // A pass's end: the gloss register, then select, draw and deselect.
    static void DrawPass(Display *display, const Draw &draw, const BumpPass &pass, const Colour *gloss);
    // Display state, the environment set-up (when asked), both passes.
    void DrawBothPasses(Display *display, Viewport *viewport, LightList *lights, const Draw &draw, bool beforeFirst);
    virtual void BeforeFirstPass(Display *, Viewport *) {}
    // Shares this material's own state with a clone.
    void CopyBumpInto(MorvexBumpMaterial &target) const;
    const TexturePtr *OwnTexture(int index) const override;

    TexturePtr bump_;
};

class MorvexBumpGlossMaterial : public MorvexBumpMaterial {
public:
    static constexpr int kGlossIndex = 9;
    MorvexBumpGlossMaterial(MaterialManager *manager, const MaterialCaches &caches);

    Material *Clone() const override;
    bool Equals(const Material &other) const override;
    const char *GetTypeName() const override { return "tbumpgloss"; }
    void Activate(int n) override;
    GeometryChunk *CreateGeometryChunk(uint32_t vertices, uint32_t indices, int type,
                                       const StandardChunkHint *hint) override;
    void RenderChunk(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                     const float *matrix, int pass) override;
    void RenderPrimitives(Display *, Viewport *, GeometryChunk *, LightList *, const float *, uint32_t,
                          const uint16_t *, uint32_t, int, int) override {}
    void RenderNumChunks(Display *display, Viewport *viewport, GeometryChunk **chunks, int count,
                         LightList *lights, const Matrix4 *matrices) override;
    int IsLoaded() const override;
    void CacheAlphaHint() override { alphaHint = 0; }
    void SetDisplayState(Display *display) override;
    void ClearDisplayState(Display *display) override;

    float glossAmount = 0;
    // The rust programs (made with the plug-in's others, held only).
    BumpPass rustParallel, rustSpot;

protected:
    const TexturePtr *OwnTexture(int index) const override;
    void OnTextureTaken(int index, float amount) override;

private:
    TexturePtr gloss_;
};

class MorvexBumpEnvMaterial : public MorvexBumpMaterial {
public:
    static constexpr int kEnvironmentIndex = 9;
    MorvexBumpEnvMaterial(MaterialManager *manager, const MaterialCaches &caches);

    Material *Clone() const override;
    bool Equals(const Material &other) const override;
    const char *GetTypeName() const override { return "tbumpenv"; }
    void RenderChunk(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                     const float *matrix, int pass) override;
    void RenderPrimitives(Display *, Viewport *, GeometryChunk *, LightList *, const float *, uint32_t,
                          const uint16_t *, uint32_t, int, int) override {}
    void RenderNumChunks(Display *display, Viewport *viewport, GeometryChunk **chunks, int count,
                         LightList *lights, const Matrix4 *matrices) override;
    int IsLoaded() const override;
    void CacheAlphaHint() override { alphaHint = 0; }
    void ClearDisplayState(Display *display) override;

    float amount = 0;
    Matrix4 environmentMatrix{1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1};

protected:
    const TexturePtr *OwnTexture(int index) const override;
    void OnTextureTaken(int index, float value) override;

private:
    void BeforeFirstPass(Display *display, Viewport *viewport) override;
    TexturePtr environment_;
};

// ---------------------------------------------------------------------------
// One-texture family

class MorvexGroundBaseMaterial : public OneTextureMaterial {
public:
    // The ground-base family passes no mask cache.
    MorvexGroundBaseMaterial(MaterialManager *manager, std::shared_ptr<RenderingCache> chunkCache,
                             std::shared_ptr<RenderingCache> blendCache);
    Material *Clone() const override;
    const char *GetTypeName() const override { return "groundbase"; }
    void SetDisplayState(Display *display) override;
    void ClearDisplayState(Display *display) override;

    bool depthWrite = true;
    bool alphaTest = false;

protected:
    // InitInstance, then the depth-write and alpha-test flags.
    void InitGround(MorvexGroundBaseMaterial &target) const;
    bool savedAlphaTest_ = false;
};

class MorvexOneTexNoAlphaMaterial : public MorvexGroundBaseMaterial {
public:
    using MorvexGroundBaseMaterial::MorvexGroundBaseMaterial;
    Material *Clone() const override;
    bool Equals(const Material &other) const override;
    const char *GetTypeName() const override { return "tonetexnoalpha"; }
    GeometryChunk *CreateGeometryChunk(uint32_t vertices, uint32_t indices, int type,
                                       const StandardChunkHint *hint) override;
    void CacheAlphaHint() override { alphaHint = 0; }
    void SetDisplayState(Display *display) override;
    void ClearDisplayState(Display *display) override;
};

class MorvexNoFogMaterial : public OneTextureMaterial {
public:
    using OneTextureMaterial::OneTextureMaterial;
    Material *Clone() const override;
    bool Equals(const Material &other) const override;
    const char *GetTypeName() const override { return "nofogtex"; }
    void SetDisplayState(Display *display) override;
    void ClearDisplayState(Display *display) override;

private:
    int savedFog_ = 0;
    bool combinerSelected_ = false;
};

class MorvexMultiPFXMaterial : public OneTextureMaterial {
public:
    static constexpr int kSecondIndex = 12;
    static constexpr int kVertexTypeId = 99;
    MorvexMultiPFXMaterial(MaterialManager *manager, const MaterialCaches &caches);
    Material *Clone() const override;
    bool Equals(const Material &other) const override;
    const char *GetTypeName() const override { return "tmpfx"; }
    void Activate(int n) override;
    GeometryChunk *CreateGeometryChunk(uint32_t vertices, uint32_t indices, int type,
                                       const StandardChunkHint *hint) override;
    int IsLoaded() const override;
    void SetDisplayState(Display *display) override;
    void ClearDisplayState(Display *display) override;

    std::shared_ptr<TextureCombiner> stage0, stage1;
    Matrix4 textureMatrix = IdentityMatrix();
    // The vertex type's items (stream, item) once made: items 1, 2 and 15
    // of stream 0, then 16 reading item 15's data.
    bool HasVertexType() const { return vertexTypeMade_; }

protected:
    const TexturePtr *OwnTexture(int index) const override;

private:
    TexturePtr second_;
    bool vertexTypeMade_ = false;
    bool vertexTypeRegistered_ = false;
};

class MorvexGlossRustMaterial : public ReflectiveMaterial {
public:
    using ReflectiveMaterial::ReflectiveMaterial;
    Material *Clone() const override;
    const char *GetTypeName() const override { return "tglossrust"; }
    GeometryChunk *CreateGeometryChunk(uint32_t vertices, uint32_t indices, int type,
                                       const StandardChunkHint *hint) override;
    void RenderChunk(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                     const float *matrix, int pass) override;
    void RenderPrimitives(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                          const float *matrix, uint32_t indexCount, const uint16_t *indices,
                          uint32_t primitiveCount, int kind, int pass) override;
    void RenderNumChunks(Display *display, Viewport *viewport, GeometryChunk **chunks, int count,
                         LightList *lights, const Matrix4 *matrices) override;
    void ClearDisplayState(Display *display) override;

    // The plug-in's four combiners (fewer when some could not be made).
    std::shared_ptr<TextureCombiner> combiners[4];
    int combinerCount = 0;

private:
    struct Saved {
        Colour ambient, specular;
    };
    // Draws the chunk (or primitiveCount primitives) in its one pass.
    void DrawOnePass(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                     const float *matrix, bool primitives, uint32_t primitiveCount);
    // Steps 1 and 2; returns the rust age.
    float Begin(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights, const Matrix4 &world,
                Saved &saved);
    bool Reflects(float rust) const;
    void ReflectivePass(Display *display, Viewport *viewport, GeometryChunk *chunk, const Matrix4 &world, float rust,
                        bool primitives, uint32_t primitiveCount);
    void RustPass(Display *display, GeometryChunk *chunk, LightList *lights, const Saved &saved, float rust,
                  bool primitives, uint32_t primitiveCount);
    void End(Display *display, const Saved &saved);
};

// The texture-argument descriptors of the one-texture family.
struct OneTextureDescriptors {
    TextureArgs colour, alpha;
};
const OneTextureDescriptors &GlossRustDescriptors(int combiner); // 0..3
const OneTextureDescriptors &MultiPFXDescriptors(int stage);     // 0, 1
const OneTextureDescriptors &OneTexNoAlphaDescriptors();

} // namespace Vok
