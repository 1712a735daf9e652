#pragma once
// The mesh animation data: the scene objects through which the validation
// engine loads an asset's mesh file to check it. MeshData serves indexed
// meshes (".im"; a progressive mesh counts as loaded at once) and
// LODMeshData LOD meshes (".lm", ".lm.txt"). A load looks the mesh up in
// the asset's resource database, puts its instance below the object,
// attaches a skeleton modifier and an animator, collects the attachment
// points, the skeleton's particles and the texture references, and reports
// what is missing through the validation engine's error handler. Loads and
// animation requests always run on the main thread (the deferred-callback
// queue); a caller on another thread waits for them.
//
// MeshData shows an indexed mesh instance, LODMeshData an LOD mesh
// instance; any other instance a resource makes is reported as not
// prepared (message 132).
#include "kelvaro/plugins/MeshResources.h"
#include "tetlib/PreviewMesh.h"
#include "vokdraw/Animation.h"
#include "vokdraw/MeshModel.h"
#include "vokdraw/RenderState.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ZUDLib {
class Tag;
}
namespace Vok {
class Display;
class ResourceDatabase;
}

// Where preview meshes load: the resource database of the asset under
// check and the render context the mesh resources are given.
struct MeshDataEnvironment {
    Vok::ResourceDatabase *database = nullptr;
    const MeshRenderContext *render = nullptr;
};

// One particle of the mesh's skeleton.
struct MeshDataParticle {
    Vok::PString name;
    float position[3] = {0, 0, 0};
};

// The 28-byte records: exposed and freed only; nothing fills them.
struct MeshDataRecord {
    uint8_t bytes[28] = {};
};

class MeshData : public Vok::Particle, public ZUDLib::PreviewMesh {
public:
    explicit MeshData(const MeshDataEnvironment &environment);
    ~MeshData() override;
    MeshData(const MeshData &) = delete;
    MeshData &operator=(const MeshData &) = delete;

    // Loads the mesh at path (a resource name of the environment's
    // database), reporting about owner (may be null); whether it loaded.
    virtual bool Load(const char *path, ZUDLib::Tag *owner);
    virtual uint32_t GetFaceCount() const;
    // A constant name shared by every preview object.
    virtual Vok::PString GetConstantName() const;
    virtual Vok::PString GetDefinitionName() const;
    virtual uint32_t GetAttachmentCount() const { return uint32_t(attachments_.size()); }
    virtual uint32_t GetParticleCount() const { return uint32_t(particles_.size()); }
    virtual uint32_t GetRecordCount() const { return uint32_t(records_.size()); }
    virtual const std::vector<MeshAttachment> &GetAttachments() const { return attachments_; }
    virtual const std::vector<MeshDataParticle> &GetParticles() const { return particles_; }
    virtual const std::vector<MeshDataRecord> &GetRecords() const { return records_; }
    virtual const std::vector<Vok::PString> &GetAnimations() const { return animations_; }
    virtual Vok::Particle *GetInstance() const { return instance_; }
    virtual MorvexIndexedMeshDefinition *GetDefinition() const { return definition_; }
    // Updates the shown instance's lighting (its light target's
    // UpdateLighting with these arguments), then flags it to be worked out
    // again at the instance's next update. False when nothing is shown.
    virtual bool UpdateLighting(Vok::Display *display, Vok::Viewport *viewport, const Vok::Matrix4 &matrix,
                                bool force);

    // Loads one animation onto the mesh; whether it was added.
    bool AddAnimation(const char *name) override;
    bool IsLoaded() const { return loaded_; }
    const Vok::PString &GetResourceName() const { return resourceName_; }
    Vok::Animator *GetAnimator() const { return animator_.get(); }
    Vok::SkeletonModifier *GetSkeletonModifier() const { return modifier_.get(); }

    // ---- what the validation's checks read ----
    Vok::PString GetMeshName() const override { return GetDefinitionName(); }
    std::vector<std::string> GetAttachmentNames() const override;
    bool HasAnimationSet() const override { return animator_ != nullptr; }
    Vok::Particle *GetSceneParticle() override { return this; }

protected:
    // The load step proper (on the main thread): whether the mesh loaded.
    virtual bool LoadStep();
    // Takes the instance made by the resource; null when it is not of the
    // kind this object shows (the resource is then reported as not made).
    virtual Vok::Particle *AcceptInstance(Vok::Particle *made);
    // Keeps what the resource's definition is for this object.
    virtual void KeepDefinition(MorvexGeometryBaseResource *resource);
    virtual bool AcceptsProgressive() const { return true; }

    void Report(int kind, int entry, const std::string &a, const std::string &b = std::string()) const;
    // An error of the entry for path, with ": cause" after it when known.
    void ReportWithCause(int entry, const std::string &path, const std::string &cause) const;
    // Entry 131 ("the mesh cannot be loaded") for path, with the cause
    // added when no plug-in handles the file's extension.
    void ReportUnloadable(const std::string &path) const;
    void CollectAttachments();
    void CollectParticles();
    void CheckTextures();
    void CheckDescription(const std::string &description);
    // Whether the texture manager gives a texture for a material's reference.
    bool TextureFound(const std::string &reference) const;
    // The database file name of a resource name, and whether it exists.
    Vok::PString FileName(const std::string &name) const;
    bool FileExists(const std::string &name) const;
    // The resource name's folder ("" without one) and the same below the
    // asset folder.
    std::string MeshFolder() const;
    std::string BelowAsset(const std::string &name) const;

    MeshDataEnvironment environment_;
    Vok::Particle *instance_ = nullptr; // a child of this object
    MorvexIndexedMeshDefinition *definition_ = nullptr;
    // The resource stays referenced while its definition is shown.
    MorvexGeometryBaseResource *resource_ = nullptr;
    Vok::PString path_;
    Vok::PString animationName_;
    Vok::PString resourceName_;
    std::vector<MeshAttachment> attachments_;
    std::vector<MeshDataParticle> particles_;
    std::vector<MeshDataRecord> records_;
    std::vector<Vok::PString> animations_;
    std::unique_ptr<Vok::SkeletonModifier> modifier_;
    std::unique_ptr<Vok::Animator> animator_;
    ZUDLib::Tag *owner_ = nullptr;
    bool loaded_ = false;

private:
    void RunLoad(int32_t);
    void RunAnimation(int32_t);
    bool AnimationStep();
    bool stepResult_ = false;
};

class LODMeshData : public MeshData {
public:
    using MeshData::MeshData;
    ~LODMeshData() override;
    uint32_t GetFaceCount() const override;
    Vok::PString GetDefinitionName() const override;
    Vok::Particle *GetInstance() const override { return lodInstance_; }
    MorvexIndexedMeshLODDefinition *GetLODDefinition() const { return lodDefinition_; }

    bool IsLOD() const override { return true; }
    uint32_t GetLevelCount() const override;
    bool HasLevelData() const override;
    // The largest switch distance (the distance of the last level).
    float GetLODDistance() const override;

protected:
    Vok::Particle *AcceptInstance(Vok::Particle *made) override;
    void KeepDefinition(MorvexGeometryBaseResource *resource) override;
    bool AcceptsProgressive() const override { return false; }

private:
    Vok::Particle *lodInstance_ = nullptr;
    MorvexIndexedMeshLODDefinition *lodDefinition_ = nullptr;
};

// The loader the validation engine uses: preview meshes of the data
// manager's asset, in a render context of their own (a display that draws
// nothing and a material manager that accepts the material types the
// plug-ins know, drawing nothing with them). Install it once the render
// kernel is up; uninstall after the data manager is gone.
void InstallPreviewMeshes();
void UninstallPreviewMeshes();
// The environment of the data manager's asset under check.
MeshDataEnvironment PreviewEnvironment();
