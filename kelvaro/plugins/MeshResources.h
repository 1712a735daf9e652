#pragma once
// The resource classes that the content tool registers: the indexed,
// progressive and LOD mesh resources and the texture compression resource.
//
// A mesh resource loads its definition (MeshDefinition.h and the LOD and
// progressive forms) through the render context its requester gives it:
// the display, the material manager and the default vertex colour. Without
// one every load fails (state 8). CreateDynamicInstance makes the scene
// object that shows the loaded mesh (MeshInstance.h and the LOD and
// progressive forms): the skinned form when the mesh has bones and a
// skeleton, none when it has bones but no skeleton.
#include "kelvaro/plugins/MeshDefinition.h"
#include "kelvaro/plugins/MeshLODDefinition.h"
#include "kelvaro/plugins/MeshProgressiveDefinition.h"
#include "vokstore/Resource.h"

#include <memory>
#include <string>
#include <vector>

namespace Vok {
class Particle;
}

// What a mesh resource draws with; set by whoever requests the resource.
struct MeshRenderContext {
    Vok::Display *display = nullptr;
    Vok::MaterialManager *materials = nullptr;
    uint32_t defaultColour = 0xFFFFFFFFu;
};

class MorvexGeometryBaseResource : public Vok::Resource {
public:
    MorvexGeometryBaseResource(const Vok::PString &name, Vok::ResourceDatabase *database);
    ~MorvexGeometryBaseResource() override;

    bool LoadAll() override;
    // Resolves the definition's textures and prepares its materials.
    int LoadComplete() override;
    int IsAllLoaded() override;
    uint32_t CalculateDataSize() override;
    // A new instance set up from this resource (the caller owns it); none
    // without a render context or a definition.
    virtual Vok::Particle *CreateDynamicInstance();
    MorvexIndexedMeshDefinition *GetDefinition() const { return definition_.get(); }
    void ClearMissingMaterials() { missing_.clear(); }

    void SetRenderContext(const MeshRenderContext *context) { context_ = context; }
    const MeshRenderContext *GetRenderContext() const { return context_; }
    void SetSettings(const MeshSettings &settings) { settings_ = settings; }
    const MeshSettings &GetSettings() const { return settings_; }
    void SetAllowFallbackMaterial(bool on) { allowFallback_ = on; }
    bool AllowsFallbackMaterial() const { return allowFallback_; }
    void AddMissingMaterial(const Vok::PString &name) { missing_.push_back(name); }
    const std::vector<Vok::PString> &GetMissingMaterials() const { return missing_; }
    // Why the last load failed, when it is known ("" otherwise): for a text
    // description that cannot be read, what the file is or the limit it
    // passed.
    const std::string &GetLoadError() const { return loadError_; }

protected:
    // The materials of the definition (every level's for LOD).
    virtual std::vector<std::shared_ptr<Vok::MeshMaterial>> AllMaterials() const;
    // The class of instance the definition asks for: 0 none, 1 plain, 2
    // skinned.
    int InstanceKind(bool skinnedNeedsChunkBones) const;

    const MeshRenderContext *context_ = nullptr;
    MeshSettings settings_;
    bool allowFallback_ = false;
    std::vector<Vok::PString> missing_;
    std::unique_ptr<MorvexIndexedMeshDefinition> definition_;
    std::string loadError_;
};

class MorvexIndexedMeshResource : public MorvexGeometryBaseResource {
public:
    using MorvexGeometryBaseResource::MorvexGeometryBaseResource;
    Vok::Particle *CreateDynamicInstance() override;
    int Load(const char *file) override;
    uint32_t CalculateSize() override { return sizeof(*this); }
};

class MorvexProgressiveMeshResource : public MorvexGeometryBaseResource {
public:
    using MorvexGeometryBaseResource::MorvexGeometryBaseResource;
    Vok::Particle *CreateDynamicInstance() override;
    int Load(const char *file) override;
    uint32_t CalculateSize() override { return sizeof(*this); }
    MorvexProgressiveMeshDefinition *GetProgressiveDefinition() const {
        return static_cast<MorvexProgressiveMeshDefinition *>(definition_.get());
    }
};

// One class for both LOD forms: ".lm" and the text description ".lm.txt".
class MorvexIndexedMeshLODResource : public MorvexGeometryBaseResource {
public:
    using MorvexGeometryBaseResource::MorvexGeometryBaseResource;
    Vok::Particle *CreateDynamicInstance() override;
    int Load(const char *file) override;
    int LoadTxt(const char *file) override;
    int LoadComplete() override;
    MorvexIndexedMeshLODDefinition *GetLODDefinition() const {
        return static_cast<MorvexIndexedMeshLODDefinition *>(definition_.get());
    }

protected:
    std::vector<std::shared_ptr<Vok::MeshMaterial>> AllMaterials() const override;
};

// The texture compression resource lives in TextureCompress.h.
#include "kelvaro/plugins/TextureCompress.h"
