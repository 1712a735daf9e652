/*
 * Changes the detail of a progressive mesh at run time. InitFromDefinition takes private copies of
 * the chunks, marks them fully used and puts the instance at the last set. RefineTo and CoarsenTo
 * then walk the sets forward or back, and ApplyStep adds or subtracts each step's vertex, index
 * and face counts and shifts the listed index entries. Clones copy the detail state and step and
 * duplicate their chunks again, and the skinned form updates its skin before either draw path.
 */
#include "kelvaro/plugins/MeshProgressiveInstance.h"

std::unique_ptr<MorvexIndexedMeshInstance> MorvexProgressiveMeshInstance::MakeEmpty() const {
    return std::make_unique<MorvexProgressiveMeshInstance>(context_);
}

void MorvexProgressiveMeshInstance::OwnAllChunks() {
    UnshareChunks();
    for (uint32_t i = 0; i < chunkCount_; ++i) DuplicateChunk(i);
}

void MorvexProgressiveMeshInstance::InitFromDefinition(MorvexIndexedMeshDefinition *definition) {
    MorvexIndexedMeshInstance::InitFromDefinition(definition);
    // The chunks are duplicated first, so the counts below and all later steps write this
    // instance's copies.
    OwnAllChunks();
    for (uint32_t i = 0; i < chunkCount_; ++i)
        if (const auto &chunk = (*chunks_)[i]) {
            chunk->usedIndices = uint32_t(chunk->indices.size());
            // Positions are three floats per vertex: 300 floats give 100 used vertices.
            chunk->usedVertices = uint32_t(chunk->positions.size() / 3);
        }
    progressive_ = dynamic_cast<const MorvexProgressiveMeshDefinition *>(definition);
    // The sets are the refinement steps.
    step_ = progressive_ ? int32_t(progressive_->GetSets().size()) - 1 : -1;
    Init(progressive_ ? progressive_->GetFullFaceCount() : GetFaceCount());
}

void MorvexProgressiveMeshInstance::ApplyStep(uint32_t s, int sign) {
    const ProgressiveSet &set = progressive_->GetSets()[s];
    // With sign -1, k is 0xFFFFFFFF, so k * 10 wraps to 2^32 - 10, and adding that takes 10 away.
    const uint32_t k = uint32_t(sign); // 1 or all ones: adding or taking away, modulo 2^32
    for (uint32_t g = 0; g < set.r; ++g) {
        const ProgressiveGroup &group = set.groups[g];
        Vok::GeometryChunk *chunk = group.d < chunkCount_ ? (*chunks_)[group.d].get() : nullptr;
        for (uint32_t r = 0; r < group.j; ++r) {
            const ProgressiveStep &record = group.steps[r];
            faces_ += k * record.b;
            if (!chunk) continue;
            chunk->usedVertices += k * record.a;
            chunk->usedIndices += k * 3 * record.b;
            chunk->faceCount += k * record.b;
            // This is truncated to 16 bits like the indices: h 3 with sign -1 gives 65533, which
            // moves an index down by 3 modulo 2^16. Positions past the index array are skipped,
            // and a missing chunk still changes faces_.
            const uint16_t delta = uint16_t(k * record.h);
            for (uint32_t i = 0; i < record.k; ++i) {
                const uint32_t at = record.indices[i];
                if (at < chunk->indices.size()) chunk->indices[at] = uint16_t(chunk->indices[at] + delta);
            }
        }
    }
}

int64_t MorvexProgressiveMeshInstance::StepFaces(uint32_t s) const {
    const ProgressiveSet &set = progressive_->GetSets()[s];
    int64_t faces = 0;
    for (uint32_t g = 0; g < set.r; ++g)
        for (uint32_t r = 0; r < set.groups[g].j; ++r) faces += int32_t(set.groups[g].steps[r].b);
    return faces;
}

void MorvexProgressiveMeshInstance::RefineTo(uint32_t faces) {
    if (!progressive_ || faces_ >= faces) return;
    const int32_t last = int32_t(progressive_->GetSets().size()) - 1;
    while (faces_ < faces && step_ < last) ApplyStep(uint32_t(++step_), 1);
}

void MorvexProgressiveMeshInstance::CoarsenTo(uint32_t faces) {
    if (!progressive_ || faces >= faces_) return;
    while (step_ > 0) {
        // A set is undone only if the count stays at or above the target. From 180 faces with a
        // target of 120 and sets of 40, one set is undone to reach 140, and it stops there because
        // the next would give 100.
        if (int64_t(faces_) - StepFaces(uint32_t(step_)) < int64_t(faces)) return;
        ApplyStep(uint32_t(step_), -1);
        --step_;
        if (faces_ <= faces) return;
    }
}

void MorvexProgressiveMeshInstance::CopyOwnPartsInto(MorvexIndexedMeshInstance &made) const {
    auto &copy = static_cast<MorvexProgressiveMeshInstance &>(made);
    static_cast<Vok::ScalableDetail &>(copy) = *this;
    copy.progressive_ = progressive_;
    copy.step_ = step_;
    // The copy's chunks are duplicated again, so later steps on either instance write separate
    // arrays.
    copy.OwnAllChunks();
}

std::unique_ptr<MorvexIndexedMeshInstance> MorvexDynamicProgressiveMeshInstance::MakeEmpty() const {
    return std::make_unique<MorvexDynamicProgressiveMeshInstance>(context_);
}

bool MorvexDynamicProgressiveMeshInstance::InitFromResource(MorvexGeometryBaseResource *resource,
                                                            MorvexIndexedMeshDefinition *definition) {
    // The skinned progressive instance holds its resource locked while it
    // lives.
    return SetUpSkinned(resource, definition, true);
}

void MorvexDynamicProgressiveMeshInstance::CopyOwnPartsInto(MorvexIndexedMeshInstance &copy) const {
    MorvexProgressiveMeshInstance::CopyOwnPartsInto(copy);
    CloneSkinInto(copy);
}

void MorvexDynamicProgressiveMeshInstance::Render(Vok::Display *display, Vok::Viewport &viewport,
                                                  Vok::Matrix4 &matrix) {
    // Both draw paths update the skin for the display's frame before the progressive draw.
    UpdateSkinForFrame(display);
    MorvexProgressiveMeshInstance::Render(display, viewport, matrix);
}

void MorvexDynamicProgressiveMeshInstance::RenderGeometry(Vok::Display *display, Vok::Viewport *viewport,
                                                          const float *matrix, bool withLighting) {
    UpdateSkinForFrame(display);
    MorvexProgressiveMeshInstance::RenderGeometry(display, viewport, matrix, withLighting);
}
