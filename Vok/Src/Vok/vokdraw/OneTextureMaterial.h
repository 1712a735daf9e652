#pragma once
// The engine's one-texture and reflective materials: the bases of the
// program's material families. One diffuse texture (index 0) on stage 0,
// colours, alpha and blending; the reflective material adds a reflection
// texture (index 1) on stage 1. They record on the display what they would
// draw. Both are mesh materials (GeometryItems.h): a mesh holds them with
// its MATL values.
#include "vokdraw/GeometryItems.h"

#include <memory>

namespace Vok {

// The state a one-texture material copies into its instances
// (InitInstance): colours, alpha, flags, blend factors, combiner and the
// cached alpha hint.
struct OneTextureState {
    Colour diffuse{1, 1, 1, 1};
    Colour ambient{1, 1, 1, 1};
    Colour specular{0, 0, 0, 1};
    Colour emissive{0, 0, 0, 1};
    float alpha = 1;
    // bit 0: no culling (no-fog), bit 1: no blending.
    uint32_t materialFlags = 0;
    int blendSource = 4;
    int blendDestination = 5;
    std::shared_ptr<TextureCombiner> combiner;
    // The cached alpha hint (-1: not cached).
    int alphaHint = -1;
};

class OneTextureMaterial : public MeshMaterial, public OneTextureState {
public:
    // The type name of the undecorated one-texture material.
    static const char *const UNDECORATED_TYPE;

    // manager: the material manager; the three rendering caches may be null.
    OneTextureMaterial(MaterialManager *manager, std::shared_ptr<RenderingCache> chunkCache,
                       std::shared_ptr<RenderingCache> maskCache, std::shared_ptr<RenderingCache> blendCache);

    Material *Clone() const override;
    bool Equals(const Material &other) const override;
    const char *GetTypeName() const override { return UNDECORATED_TYPE; }
    void Activate(int n) override;
    GeometryChunk *CreateGeometryChunk(uint32_t vertices, uint32_t indices, int type,
                                       const StandardChunkHint *hint) override;
    // The texture operations of the material's own indices (OwnTexture):
    // a held texture replaced by its duplicate (0; 3 when none is held), the
    // held texture, and a texture taken with its amount (3 when it is
    // missing or the index is not the material's).
    int DuplicateTexture(int index) override;
    TexturePtr GetTexture(int index) const override;
    int SetTexture(int index, TexturePtr texture, float amount) override;
    // Looks the texture up through the manager's texture manager and takes
    // it (above); 3 when it is missing.
    int SetTexture(int index, ResourceDatabase *database, const char *name, float amount) override;
    void Bind(Display *display, bool keepState) override;
    void Unbind(Display *display, bool keepState) override;
    void RenderChunk(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                     const float *matrix, int pass) override;
    void RenderPrimitives(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                          const float *matrix, uint32_t indexCount, const uint16_t *indices,
                          uint32_t primitiveCount, int kind, int pass) override;
    int IsLoaded() const override;
    void CacheAlphaHint() override;
    // Binds the diffuse texture to stage 0 (or switches it off), then the
    // material's blending unless flag bit 1 is set, and its combiner.
    void SetDisplayState(Display *display) override;
    void ClearDisplayState(Display *display) override;

    // Copies this material's state into target (which shares the textures
    // and combiner).
    void InitInstance(OneTextureMaterial &target) const;
    // Sets the lighting of a draw: records the chunk alpha times the
    // material's alpha and the number of lights.
    static void SetLightingState(Display *display, Viewport *viewport, GeometryChunk *chunk,
                                 const VertexProgram *program, LightList *lights, const Matrix4 &world,
                                 float alpha);

    const std::shared_ptr<RenderingCache> &GetChunkCache() const { return chunkCache_; }
    const std::shared_ptr<RenderingCache> &GetMaskCache() const { return maskCache_; }
    const std::shared_ptr<RenderingCache> &GetBlendCache() const { return blendCache_; }

protected:
    // The texture held at one of the material's own indices, or null when
    // the index is not its own. The one-texture material owns index 0 (the
    // diffuse texture); each family adds its own indices.
    virtual const TexturePtr *OwnTexture(int index) const;
    // Told the amount of a texture taken at an own index.
    virtual void OnTextureTaken(int, float) {}
    // Saves the display's blending and sets the material's (unless flag bit
    // 1 is set), and puts the saved blending back.
    void SetBlending(Display *display);
    void RestoreBlending(Display *display);
    // One draw of the chunk (or of primitiveCount primitives) with the
    // material's display state and lighting.
    void DrawOnce(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights, const float *matrix,
                  bool primitives, uint32_t primitiveCount);

    TexturePtr texture_;
    std::shared_ptr<RenderingCache> chunkCache_;
    std::shared_ptr<RenderingCache> maskCache_;
    std::shared_ptr<RenderingCache> blendCache_;
    bool savedBlendMode_ = false;
    int savedSource_ = 1;
    int savedDestination_ = 0;
};

class ReflectiveMaterial : public OneTextureMaterial {
public:
    static constexpr int kReflectionIndex = 1;
    using OneTextureMaterial::OneTextureMaterial;

    const char *GetTypeName() const override { return "reflect"; }
    Material *Clone() const override;
    bool Equals(const Material &other) const override;

    // Texture coordinate generation of stage 1 for the reflection (on, or
    // off when the chunk has a vertex program).
    void ChangeTexGen(Display *display, bool on) const;
    // Sphere-map coordinates computed on the chunk.
    void SetSphericalTexureCoordinates(Display *display, GeometryChunk *chunk, const Matrix4 &world) const;

    TexturePtr reflection;
    float reflectivity = 0;
    Matrix4 reflectionMatrix = IdentityMatrix();
    // (materialFlags) bit 0: sphere map on plain textures, bit 1: cube map.

protected:
    const TexturePtr *OwnTexture(int index) const override;
    void OnTextureTaken(int index, float amount) override;
    // InitInstance, then the reflection, its amount and matrix.
    void InitReflective(ReflectiveMaterial &target) const;
};

} // namespace Vok
