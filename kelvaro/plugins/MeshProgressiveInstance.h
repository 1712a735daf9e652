#pragma once
// MorvexProgressiveMeshInstance and its skinned form: a progressive mesh
// (".pm") whose face count is lowered and raised step by step (RefineTo,
// CoarsenTo). Each instance owns copies of its chunks, since refinement
// rewrites their counts and index arrays; a fresh instance stands at the
// last step (full detail).
#include "kelvaro/plugins/MeshInstance.h"
#include "kelvaro/plugins/MeshProgressiveDefinition.h"

class MorvexProgressiveMeshInstance : public MorvexIndexedMeshInstance, public Vok::ScalableDetail {
public:
    using MorvexIndexedMeshInstance::MorvexIndexedMeshInstance;

    int GetID() const override { return 19; }
    void InitFromDefinition(MorvexIndexedMeshDefinition *definition) override;
    bool AddChunk(const std::shared_ptr<Vok::GeometryChunk> &, const std::shared_ptr<Vok::MeshMaterial> &) override {
        return false;
    }
    bool AppendChunkGeometry(const std::shared_ptr<Vok::GeometryChunk> &, uint32_t) override { return false; }

    // Applies the next steps until the face count reaches faces (never
    // past the last step).
    void RefineTo(uint32_t faces) override;
    // Undoes steps (never step 0) while the face count stays at or above
    // faces, until it is at most faces.
    void CoarsenTo(uint32_t faces) override;

    // The step the instance stands at (-1 for a mesh without steps).
    int32_t GetCurrentStep() const { return step_; }
    const MorvexProgressiveMeshDefinition *GetProgressiveDefinition() const { return progressive_; }

protected:
    std::unique_ptr<MorvexIndexedMeshInstance> MakeEmpty() const override;
    // The detail state and chunks of its own (instead of the plain form's
    // per-instance chunks).
    void CopyOwnPartsInto(MorvexIndexedMeshInstance &copy) const override;
    // Every chunk copied with its own arrays, counting from its full size.
    void OwnAllChunks();
    // Adds (sign 1) or takes away (sign -1) what step s adds.
    void ApplyStep(uint32_t s, int sign);
    // The net face change of step s.
    int64_t StepFaces(uint32_t s) const;

    int32_t step_ = -1;
    const MorvexProgressiveMeshDefinition *progressive_ = nullptr;
};

// The skinned progressive instance: its bones move its chunks through its
// influence mesh, brought up to the display's frame before each draw.
class MorvexDynamicProgressiveMeshInstance : public MorvexProgressiveMeshInstance {
public:
    using MorvexProgressiveMeshInstance::MorvexProgressiveMeshInstance;
    bool InitFromResource(MorvexGeometryBaseResource *resource, MorvexIndexedMeshDefinition *definition) override;
    int GetID() const override { return 20; }
    void Render(Vok::Display *display, Vok::Viewport &viewport, Vok::Matrix4 &matrix) override;
    void RenderGeometry(Vok::Display *display, Vok::Viewport *viewport, const float *matrix,
                        bool withLighting) override;
    const MorvexInfluenceMesh *GetInfluenceMesh() const { return influence_.get(); }

protected:
    std::unique_ptr<MorvexIndexedMeshInstance> MakeEmpty() const override;
    // Its own influence mesh as well.
    void CopyOwnPartsInto(MorvexIndexedMeshInstance &copy) const override;
};
