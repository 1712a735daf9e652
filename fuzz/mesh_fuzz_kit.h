#pragma once
// What the mesh fuzz targets (and the mesh benchmarks) load with: a material
// manager that makes a plain material for every name and a display that
// skins in hardware.
#include "kelvaro/plugins/MeshResources.h"

namespace meshfuzz {

class Materials : public Vok::MaterialManager {
public:
    std::shared_ptr<Vok::MeshMaterial> GetMaterial(const Vok::PString &name, int &code) override {
        code = 0;
        return std::make_shared<Vok::MeshMaterial>(name);
    }
    const Vok::PString &GetNameString() const override { return own_; }

private:
    Vok::PString own_{"default"};
};

class Display : public Vok::Display {
public:
    bool QueryCapability(int capability) const override { return capability == 26; }
};

// Reads everything a loaded definition answers.
inline void Walk(const MorvexIndexedMeshDefinition &d) {
    for (uint32_t c = 0; c < d.GetNumChunks(); ++c) {
        (void)d.GetChunkInfluencesPerVertex(c);
        (void)d.GetMaterialName(c);
        (void)d.GetChunkName(c);
    }
    for (uint32_t b = 0; b < d.GetNumBones(); ++b) {
        float q[4];
        d.GetBoneOrientation(b, q);
        for (uint32_t e = 0; e < d.GetBoneEntryCount(b); ++e) (void)d.GetBoneEntryInfluenceCount(b, e);
    }
    (void)d.GetMemorySize();
    Vok::ParticleStructure structure;
    std::vector<std::unique_ptr<Vok::AttachmentPoint>> made;
    d.AddAttachmentPoints(structure, made);
}

} // namespace meshfuzz
