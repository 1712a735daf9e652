#pragma once
// The scene objects that show a loaded mesh: MorvexIndexedMeshInstance and
// its skinned form. An instance shares its definition's chunk and material
// arrays and copies them only when something changes them (copy on
// write); it culls, draws, lights and ray-tests the chunks, and answers the
// engine's face queries. The LOD and progressive forms derive from it
// (MeshLODInstance.h, MeshProgressiveInstance.h); the mesh resources make
// all of them (CreateDynamicInstance).
#include "kelvaro/plugins/MeshDefinition.h"
#include "kelvaro/plugins/MorvexInfluenceMesh.h"
#include "vokdraw/SceneObjects.h"
#include "vokstore/Resource.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class MXAxisBoxTree;
class MorvexGeometryBaseResource;
struct MeshRenderContext;

namespace Vok {
class Bitmap;
}

class MorvexIndexedMeshInstance : public Vok::ParticleStructure,
                                  public Vok::TriangleGeometry,
                                  public Vok::LightTarget,
                                  public Vok::ResourceObserver {
public:
    // Primitive kinds of a chunk (the low five bits of its flags).
    static constexpr uint32_t kList = 4, kStrip = 8, kFan = 16;
    // Chunk flags: owned by the display (never added, appended or
    // duplicated for skinning), and owned by every instance.
    static constexpr uint32_t kDisplayOwned = 0x40, kPerInstance = 0x1000;

    explicit MorvexIndexedMeshInstance(const MeshRenderContext *context);
    ~MorvexIndexedMeshInstance() override;
    MorvexIndexedMeshInstance(const MorvexIndexedMeshInstance &) = delete;
    MorvexIndexedMeshInstance &operator=(const MorvexIndexedMeshInstance &) = delete;

    // Set-up by the resource that made the instance (null: none).
    virtual bool InitFromResource(MorvexGeometryBaseResource *resource, MorvexIndexedMeshDefinition *definition);

    // ---- the instance's operations, in the engine's order ----
    virtual void Cull(Vok::ViewPoint &point, const Vok::Matrix4 &matrix);
    virtual void Render(Vok::Display *display, Vok::Viewport &viewport, Vok::Matrix4 &matrix);
    // A copy on the same render context: what every clone copies
    // (CopyInto), then what the class copies of its own (CopyOwnPartsInto).
    virtual std::unique_ptr<MorvexIndexedMeshInstance> CreateInstance() const;
    std::unique_ptr<Vok::Particle> Copy() const override { return CreateInstance(); }
    int GetID() const override { return 17; }
    virtual float GetOpacity() const { return opacity_; }
    virtual void SetOpacity(float opacity);
    // The ray in the instance's own space. True when a face nearer than
    // nearest was hit: nearest and face take it.
    virtual bool TestCollisionGeometry(const Vok::Ray &ray, float &nearest, Vok::ConstFaceDescriptor &face) const;
    virtual void SetResource(MorvexGeometryBaseResource *resource);
    virtual void UnshareChunks();
    virtual void UnshareMaterials();
    virtual void DuplicateChunk(uint32_t index);
    virtual void DuplicateMaterial(uint32_t index);
    virtual bool AddChunk(const std::shared_ptr<Vok::GeometryChunk> &chunk,
                          const std::shared_ptr<Vok::MeshMaterial> &material);
    virtual bool AppendChunkGeometry(const std::shared_ptr<Vok::GeometryChunk> &chunk, uint32_t index);
    virtual void SetScale(const float scale[3]);
    virtual void GetScale(float out[3]) const;
    virtual uint32_t GetFaceCount() const;
    virtual void CollectFootprint(std::vector<std::array<float, 2>> &points, const Vok::Matrix4 &matrix,
                                  const float offset[3]) const;
    virtual bool ReplaceTextureFromFile(int a, int b, uint32_t material, uint32_t texture, const char *path);
    virtual bool ReplaceTextureFromBitmap(int a, int b, uint32_t material, uint32_t texture,
                                          const Vok::Bitmap &bitmap);
    virtual void UpdateBounds();
    virtual void InitFromDefinition(MorvexIndexedMeshDefinition *definition);

    // ---- the geometry part (the face queries read the chunks below) ----
    void RenderGeometry(Vok::Display *display, Vok::Viewport *viewport, const float *matrix,
                        bool withLighting) override;
    // Whether the particle was culled in another frame than currentFrame.
    bool NeedsUpdate(uint32_t currentFrame) const override;
    // The particle's global bounding sphere.
    bool GetBoundingSphere(float centre[3], float &radius) const override { return GetGlobalBoundingSphere(centre, radius); }

    // ---- the light-target part ----
    void UpdateLighting(Vok::Display *display, Vok::Viewport *viewport, const Vok::Matrix4 &matrix,
                        bool force) override;

    void OnResourceLoaded(Vok::Resource *) const override {}

    // ---- what the instance holds ----
    const MeshRenderContext *GetContext() const { return context_; }
    MorvexGeometryBaseResource *GetResource() const { return resource_; }
    uint32_t GetChunkCount() const { return chunkCount_; }
    const std::shared_ptr<ChunkArray> &GetChunks() const { return chunks_; }
    const std::shared_ptr<MaterialArray> &GetMaterials() const { return materials_; }
    const std::vector<Vok::Particle *> &GetChunkParticles() const { return parents_; }
    bool IsScaled() const { return scaled_; }
    // The box the particle is bounded by (scaled when the instance is).
    const Vok::OrientedBox &GetBoundingVolume() const { return volume_; }
    const Vok::OrientedBox &GetLocalBox() const { return box_; }
    // The sphere around the bounding volume, in the instance's space.
    void GetLocalBoundingSphere(float centre[3], float &radius) const;
    // The same sphere placed where the particle stands in its tree (its
    // own pose and its parents'); true.
    bool GetGlobalBoundingSphere(float centre[3], float &radius) const;
    float GetMipReference() const { return mipReference_; }

    // The corners of a face, through the chunk's index array (the triangle
    // addressing of TriangleGeometry.h); false when the face is past the
    // chunk's faces or an index or position lies outside the chunk.
    static bool FaceCorners(const Vok::GeometryChunk &chunk, uint32_t face, float corners[3][3]);
    // The faces of a chunk that its index array really holds.
    static uint32_t UsableFaces(const Vok::GeometryChunk &chunk);

protected:
    const Vok::GeometryChunk *GetFaceChunk(uint32_t chunk) const override;
    Vok::MeshMaterial *GetFaceChunkMaterial(uint32_t chunk) const override;
    // A new instance of the same class (nothing set up).
    virtual std::unique_ptr<MorvexIndexedMeshInstance> MakeEmpty() const;
    // Copies what every clone copies into copy.
    void CopyInto(MorvexIndexedMeshInstance &copy) const;
    // The clone's own parts, after CopyInto; copy is of this class. Here:
    // the chunks every instance owns are duplicated in the copy.
    virtual void CopyOwnPartsInto(MorvexIndexedMeshInstance &copy) const;
    // The collision tree of the definition of an indexed mesh resource.
    virtual const MXAxisBoxTree *CollisionTree() const;
    // Draws count chunks with their materials; each with its particle's
    // matrix when parents is not empty.
    void RenderChunks(Vok::Display *display, Vok::Viewport *viewport, const Vok::Matrix4 &matrix, uint32_t count,
                      const std::shared_ptr<ChunkArray> &chunks, const std::shared_ptr<MaterialArray> &materials,
                      const std::vector<Vok::Particle *> &parents);
    // Draws one chunk with its material; the display first reads the
    // influence matrices assigned to the chunk (recorded as
    // "InfluenceMatrices(bone:matrix;...)").
    void DrawChunk(Vok::Display *display, Vok::Viewport *viewport, Vok::GeometryChunk *chunk,
                   Vok::MeshMaterial *material, Vok::LightList *lights, const float *matrix);
    void ScaleMatrix(Vok::Matrix4 &matrix) const;
    // Step 5 of the set-up: copies of the chunks each instance must own.
    void DuplicatePerInstanceChunks();
    // A copy of the definition's skeleton as a child (none without one).
    Vok::Particle *AddSkeleton(const MorvexIndexedMeshDefinition &definition);
    // The skinned set-up (indexed and progressive): resource (locked when
    // lock is set), definition, skeleton child and attachment points, no
    // chunk particles. False without a definition.
    bool SetUpSkinned(MorvexGeometryBaseResource *resource, MorvexIndexedMeshDefinition *definition, bool lock);
    // The skin of every chunk brought up to the display's frame (level 0).
    void UpdateSkinForFrame(const Vok::Display *display);
    // A clone's own copy of the influence mesh, bound to the skeleton the
    // clone holds (found by the root bone's name); false without one.
    bool CopySkinInto(MorvexIndexedMeshInstance &copy) const;
    // A skinned clone's own influence mesh, bound to its own skeleton, and
    // its own chunks (the influence matrices assigned to them again).
    void CloneSkinInto(MorvexIndexedMeshInstance &copy) const;
    // The first count chunks as the influence mesh takes them.
    static std::vector<Vok::GeometryChunk *> RawChunks(const ChunkArray &chunks, uint32_t count);
    // The particle a chunk of that name moves with: the instance itself for
    // an empty name, else the one of that name below root (or null).
    Vok::Particle *ChunkParticle(Vok::Particle *root, const Vok::PString &name);
    void TakeResource(MorvexGeometryBaseResource *resource);
    // Locks the resource for the instance's life (the skinned progressive
    // set-up does). Only a resource whose load is complete is locked: a lock
    // on any other would load it again and replace the definition the
    // instance was set up from.
    void LockResource();
    // Unlocks (when locked), stops observing and releases the resource.
    void DropResource();
    // The particle of that name below this instance (its children's trees).
    Vok::Particle *FindOwn(const Vok::PString &name) const;
    // The chunk particle of the same name below this instance.
    Vok::Particle *FindOwn(const Vok::Particle *other) const;

    const MeshRenderContext *context_;
    MorvexGeometryBaseResource *resource_ = nullptr;
    bool referenced_ = false;
    bool resourceLocked_ = false;
    uint32_t chunkCount_ = 0;
    std::shared_ptr<ChunkArray> chunks_;
    std::shared_ptr<MaterialArray> materials_;
    // Whether no one else holds the arrays (a clone clears both sides').
    mutable bool chunksOwned_ = false;
    mutable bool materialsOwned_ = false;
    float opacity_ = 1.0f;
    std::vector<Vok::Particle *> parents_;
    float scale_[3] = {1, 1, 1};
    bool scaled_ = false;
    float boundsMin_[3] = {0, 0, 0};
    float boundsMax_[3] = {0, 0, 0};
    Vok::OrientedBox box_;
    float mipReference_ = 0.0f;
    Vok::OrientedBox volume_;
    std::vector<std::unique_ptr<Vok::AttachmentPoint>> points_;
    // The skinned forms' bones (null for the others).
    std::unique_ptr<MorvexInfluenceMesh> influence_;
};

// The skinned indexed instance. Its bones move the chunks through its
// influence mesh, bound to the copy of the definition's skeleton it holds
// as a child; the skin is brought up to the display's frame before each
// draw.
class MorvexDynamicIndexedMeshInstance : public MorvexIndexedMeshInstance {
public:
    using MorvexIndexedMeshInstance::MorvexIndexedMeshInstance;
    bool InitFromResource(MorvexGeometryBaseResource *resource, MorvexIndexedMeshDefinition *definition) override;
    void Render(Vok::Display *display, Vok::Viewport &viewport, Vok::Matrix4 &matrix) override;
    void RenderGeometry(Vok::Display *display, Vok::Viewport *viewport, const float *matrix,
                        bool withLighting) override;
    int GetID() const override { return 18; }
    // As AddChunk and AppendChunkGeometry, for a chunk skinned by the bones
    // of another mesh: sourceBones is that mesh's bone table (by bone
    // number; each bone's influences on this chunk). Every source bone is
    // found by name among the instance's bones, the chunk reads those
    // bones' matrices, its blend indices are rewritten to them, and the
    // influences join the bones. False (nothing changed) when a source bone
    // is not among the instance's, or as AddChunk/AppendChunkGeometry.
    virtual bool AddSkinnedChunk(const std::shared_ptr<Vok::GeometryChunk> &chunk,
                                 const std::shared_ptr<Vok::MeshMaterial> &material,
                                 const std::vector<Vok::InfluenceDefinition> &sourceBones);
    virtual bool AppendSkinnedChunkGeometry(const std::shared_ptr<Vok::GeometryChunk> &chunk, uint32_t index,
                                            const std::vector<Vok::InfluenceDefinition> &sourceBones);
    // Whether the instance has bones that move its chunks.
    bool IsSkinned() const { return influence_ && influence_->GetBoneCount() > 0; }
    const MorvexInfluenceMesh *GetInfluenceMesh() const { return influence_.get(); }

private:
    // The instance's bone for each source bone; false when one is missing.
    bool MapBones(const std::vector<Vok::InfluenceDefinition> &sourceBones, std::vector<uint32_t> &mapping) const;
    // The chunk reads the mapped matrices, its blend indices are rewritten
    // and the influences (vertex numbers shifted by offset) join the bones.
    void JoinSkin(Vok::GeometryChunk &chunk, uint32_t index, uint32_t offset,
                  const std::vector<Vok::InfluenceDefinition> &sourceBones, const std::vector<uint32_t> &mapping);

protected:
    std::unique_ptr<MorvexIndexedMeshInstance> MakeEmpty() const override;
    // Its own influence mesh and chunks as well.
    void CopyOwnPartsInto(MorvexIndexedMeshInstance &copy) const override;
};
