#pragma once
// MorvexIndexedMeshLODInstance and its skinned form: an LOD mesh (".lm",
// ".lm.txt") shown at the level its distance picks each frame. Two levels
// matter at a time: the instance's own level (ray tests, face queries and
// copy on write work on it: "collision", else the last) and the display
// level that culling chose (drawn and lit).
#include "kelvaro/plugins/MeshInstance.h"
#include "kelvaro/plugins/MeshLODDefinition.h"

#include <cstdint>
#include <memory>
#include <vector>

// One level of the instance: its chunks and materials (shared with the
// definition until changed), chunk particles and skinning mode.
struct MeshInstanceLevel {
    uint32_t chunkCount = 0;
    std::shared_ptr<ChunkArray> chunks;
    std::shared_ptr<MaterialArray> materials;
    std::vector<Vok::Particle *> parents;
    uint8_t skinningMode = 0;
    mutable bool ownChunks = false;
    mutable bool ownMaterials = false;
};

class MorvexIndexedMeshLODInstance : public MorvexIndexedMeshInstance, public Vok::ObjectLOD {
public:
    using MorvexIndexedMeshInstance::MorvexIndexedMeshInstance;

    bool InitFromResource(MorvexGeometryBaseResource *resource, MorvexIndexedMeshDefinition *definition) override;
    void Cull(Vok::ViewPoint &point, const Vok::Matrix4 &matrix) override;
    void Render(Vok::Display *display, Vok::Viewport &viewport, Vok::Matrix4 &matrix) override;
    int GetID() const override { return 21; }
    void SetOpacity(float opacity) override;
    void UnshareChunks() override;
    void UnshareMaterials() override;
    bool AddChunk(const std::shared_ptr<Vok::GeometryChunk> &, const std::shared_ptr<Vok::MeshMaterial> &) override {
        return false;
    }
    bool AppendChunkGeometry(const std::shared_ptr<Vok::GeometryChunk> &, uint32_t) override { return false; }
    // Stores the scale only: the bounds stay.
    void SetScale(const float scale[3]) override;

    virtual void UpdateLevelLighting(Vok::Display *display, Vok::Viewport *viewport, const Vok::Matrix4 &matrix,
                                     uint32_t level, bool force);
    virtual void UpdateAllLevelLighting(Vok::Display *display, Vok::Viewport *viewport, const Vok::Matrix4 &matrix,
                                        bool allLevels, bool force);
    virtual bool InitLODFromDefinition(MorvexIndexedMeshLODDefinition *definition);

    // Makes level i the instance's own (ignored past the levels).
    void SelectLevel(uint32_t level);
    // While locked, culling keeps the display level.
    void LockLevel(bool locked) { locked_ = locked; }
    bool IsLevelLocked() const { return locked_; }
    uint32_t GetCurrentLevel() const { return currentLevel_; }
    uint32_t GetDisplayLevel() const { return displayLevel_; }
    uint32_t GetLevelCount() const { return uint32_t(levels_.size()); }
    const MeshInstanceLevel &GetLevel(uint32_t level) const { return levels_[level]; }
    bool IsLevelLightingOutOfDate(uint32_t level) const { return level < lighting_.size() && lighting_[level]; }
    float GetRenderCutOff() const { return renderCutOff_; }
    float GetAttachmentCutOff() const { return attachmentCutOff_; }
    const std::vector<Vok::Particle *> &GetAttachedParticles() const { return attached_; }

protected:
    std::unique_ptr<MorvexIndexedMeshInstance> MakeEmpty() const override;
    // The LOD clone's own part: detail state, levels and attached
    // sub-particles.
    void CopyOwnPartsInto(MorvexIndexedMeshInstance &copy) const override;
    // The first steps of both set-ups: the resource taken and the levels
    // set up from the definition; null (nothing done) when it is not an LOD
    // definition.
    MorvexIndexedMeshLODDefinition *SetUpLevels(MorvexGeometryBaseResource *resource,
                                                MorvexIndexedMeshDefinition *definition);
    // The "collision" level, else the last.
    uint32_t CollisionLevel() const;
    // The skeleton child and the chunk particles of every level.
    void AddLevelSkeleton(const MorvexIndexedMeshLODDefinition &definition);

    uint32_t currentLevel_ = 0;
    std::vector<MeshNamedLevel> levelNames_;
    std::vector<MeshInstanceLevel> levels_;
    uint32_t displayLevel_ = 0;
    bool locked_ = false;
    std::vector<uint8_t> lighting_;
    uint32_t flaggedLevels_ = 0;
    float renderCutOff_ = 0.0f;
    float attachmentCutOff_ = 0.0f;
    std::vector<Vok::Particle *> attached_;
    std::vector<Vok::PString> attachedNames_;
};

// The skinned LOD instance: its bones move the chunks of the level last
// chosen and of the forced levels, through its influence mesh, while it is
// animating (and once after set-up).
class MorvexDynamicIndexedMeshLODInstance : public MorvexIndexedMeshLODInstance {
public:
    static constexpr uint8_t kSkinOutOfDate = 1, kAnimating = 2;
    explicit MorvexDynamicIndexedMeshLODInstance(const MeshRenderContext *context)
        : MorvexIndexedMeshLODInstance(context) {}

    bool InitFromResource(MorvexGeometryBaseResource *resource, MorvexIndexedMeshDefinition *definition) override;
    void Render(Vok::Display *display, Vok::Viewport &viewport, Vok::Matrix4 &matrix) override;
    int GetID() const override { return 22; }
    // The two queries the skinned form adds after the LOD operations; they
    // ask nothing of the instance and both answer false.
    virtual bool SkinnedQueryOne() const { return false; }
    virtual bool SkinnedQueryTwo() const { return false; }

    uint8_t GetSkinFlags() const { return skinFlags_; }
    float GetAnimationCutOff() const { return animationCutOff_; }
    const std::vector<uint32_t> &GetForcedLevels() const { return forced_; }
    // The levels whose skin the last Render asked for (the level last
    // chosen, then the forced ones).
    const std::vector<uint32_t> &GetSkinRequests() const { return skinned_; }
    const MorvexInfluenceMesh *GetInfluenceMesh() const { return influence_.get(); }

protected:
    std::unique_ptr<MorvexIndexedMeshInstance> MakeEmpty() const override;
    // Its own influence mesh, animation state and skinned levels as well.
    void CopyOwnPartsInto(MorvexIndexedMeshInstance &copy) const override;
    // Sets or clears the animating state from the LOD value.
    void UpdateAnimationState();
    // Each level's chunks as the influence mesh takes them.
    std::vector<std::vector<Vok::GeometryChunk *>> LevelChunks() const;
    // The chunks of every level the instance's own (skinning rewrites
    // them); the chunks of hardware levels read every bone's matrix.
    void OwnSkinnedLevels(const MorvexDynamicIndexedMeshLODInstance *original, bool assign);

    uint8_t skinFlags_ = kSkinOutOfDate;
    std::vector<uint32_t> forced_;
    float animationCutOff_ = 0.0f;
    std::vector<uint32_t> skinned_;
};
