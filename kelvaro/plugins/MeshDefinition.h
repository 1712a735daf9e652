#pragma once
// MorvexIndexedMeshDefinition: the loaded, shareable form of an indexed mesh
// (".im"): geometry chunks with their materials and names, the skeleton as
// influence definitions and as a bone tree, attachment points, bounds, an
// oriented box and the texel scale. Read from the chunked "VIRF" files
// (docs/mesh-files.md); the LOD and progressive definitions derive from it.
// The query interface (MeshFileSupport's operations) lets anything read a
// loaded mesh back, whatever file it came from.
#include "kelvaro/plugins/MXAxisBoxTree.h"
#include "vokbase/ConfigParser.h"
#include "vokdraw/Display.h"
#include "vokdraw/GeometryItems.h"
#include "vokdraw/MeshModel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MorvexGeometryBaseResource;
class Overlapped;
class OverlappedResourceSystem;

// The five load settings: a value and whether it is given.
struct MeshSettings {
    enum Setting : int {
        SoftwareLighting = 0,
        SoftwareAnimation = 1,
        DynamicVertex = 2,
        DynamicIndex = 3,
        HardwareAnimationFloatPrecision = 4,
    };
    uint8_t value[5] = {0, 0, 0, 0, 0};
    uint8_t given[5] = {0, 0, 0, 0, 0};
    bool On(Setting s) const { return value[s] && given[s]; }
    void Set(Setting s, bool on) {
        value[s] = on;
        given[s] = 1;
    }
};

using ChunkArray = std::vector<std::shared_ptr<Vok::GeometryChunk>>;
using MaterialArray = std::vector<std::shared_ptr<Vok::MeshMaterial>>;

struct MeshAttachment {
    float orientation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float position[3] = {0, 0, 0};
    Vok::PString name;
};

// A MATL record as read.
struct MaterialRecord {
    std::string name;
    std::vector<std::pair<std::string, std::string>> properties;
    bool flag = false;
    float value = 1.0f;
    Vok::DisplayMaterial display;
    std::vector<Vok::TextureDefinition> textures;
};

// Where a load runs: what it was given.
struct MeshLoadContext {
    Vok::Display *display = nullptr;
    Vok::MaterialManager *manager = nullptr;
    MorvexGeometryBaseResource *resource = nullptr;
    uint32_t colour = 0xFFFFFFFFu;
    bool lodFile = false; // the ".lm" rules
};

// What the collision tree reads a definition's triangles through. A triangle
// identifier is the chunk index in the high 16 bits and 3 x the face index in
// the low 16 (for a triangle list, the position of the face's first index);
// the face's corners follow the chunk's triangle addressing.
class CollisionGeometrySharingInterface : public MXAxisBoxTreeExternalGeometry {
public:
    explicit CollisionGeometrySharingInterface(std::shared_ptr<ChunkArray> chunks) : chunks_(std::move(chunks)) {}
    void GetTriangle(uint32_t id, float corners[3][3]) const override;
    // Adds every face of every chunk to a tree being built. Faces whose first
    // index position would pass 65,535 (the identifier's 16 bits would
    // alias) and faces that name no vertex are left out; answers how many.
    uint32_t Feed(MXAxisBoxTree &tree) const;

private:
    std::shared_ptr<ChunkArray> chunks_;
};

class MorvexIndexedMeshDefinition : public Vok::MeshFileSupport {
public:
    explicit MorvexIndexedMeshDefinition(const MeshSettings &settings);
    ~MorvexIndexedMeshDefinition() override;
    MorvexIndexedMeshDefinition(const MorvexIndexedMeshDefinition &) = delete;
    MorvexIndexedMeshDefinition &operator=(const MorvexIndexedMeshDefinition &) = delete;

    // ---- loads: the codes of the chunk format (0, 2 to 7) ----
    int OpenFileData(MorvexGeometryBaseResource *resource, const Vok::PString &name);
    virtual int Load(Vok::Display *display, Vok::MaterialManager *manager, MorvexGeometryBaseResource *resource,
                     const Vok::PString &name, uint32_t colour);
    // Text meshes: no layout of GeometryConfigData is known here, so both
    // give 3 once the file was found (LoadText: 2 when it cannot be read).
    int LoadConfigData(Vok::Display *display, Vok::MaterialManager *manager, MorvexGeometryBaseResource *resource,
                       const Vok::ConfigData &data, const Vok::PString &name, uint32_t colour);
    int LoadText(Vok::Display *display, Vok::MaterialManager *manager, MorvexGeometryBaseResource *resource,
                 const Vok::PString &name, uint32_t colour);
    // The steps of LoadConfigData after its source is read, with another
    // loaded definition as the source (read through its query interface):
    // materials, chunks, bones and attachment points are copied, then the
    // totals, skeleton, skin, bounds and texel scale are made. The codes of
    // the loads (5 without a material manager, 3 for a chunk that cannot be
    // made, 6 and 7 for materials).
    int LoadFromSource(Vok::Display *display, Vok::MaterialManager *manager, MorvexGeometryBaseResource *resource,
                       const MorvexIndexedMeshDefinition &source, const Vok::PString &name, uint32_t colour);
    // The in-memory form of Load (the bytes are borrowed for the call).
    void SetFileData(const uint8_t *data, size_t length) { file_ = Vok::MemoryFile(data, length); }

    // ---- query interface ----
    virtual uint32_t GetNumChunks() const { return chunkCount_; }
    virtual uint32_t GetVertexCount(uint32_t chunk) const;
    virtual uint32_t GetMaxInfluencesPerVertex() const { return maxInfluences_; }
    virtual uint32_t GetMaxBonesPerChunk() const { return maxBones_; }
    virtual uint32_t GetIndexCount(uint32_t chunk) const;
    virtual uint32_t GetFaceNormalCount(uint32_t chunk) const;
    virtual uint32_t GetTextureSetCount(uint32_t chunk) const;
    virtual uint32_t GetChunkInfluencesPerVertex(uint32_t chunk) const;
    // stride: bytes between two vertices of the target.
    virtual void CopyPositions(uint32_t chunk, void *target, uint32_t stride) const;
    virtual void CopyTextureSet(uint32_t chunk, uint32_t set, void *target, uint32_t stride) const;
    virtual void CopyIndices(uint32_t chunk, uint16_t *target) const;
    virtual void CopyNormals(uint32_t chunk, void *target, uint32_t stride) const;
    virtual void CopyColours(uint32_t chunk, bool second, uint32_t fill, uint32_t *target) const;
    virtual void CopyFaceNormals(uint32_t chunk, float *target) const;
    virtual std::string GetMaterialName(uint32_t material) const;
    virtual std::vector<Vok::TextureDefinition> GetMaterialTextures(uint32_t material) const;
    virtual bool GetMaterialFlag(uint32_t material) const;
    virtual float GetMaterialValue(uint32_t material) const;
    virtual Vok::DisplayMaterial GetDisplayMaterial(uint32_t material) const;
    virtual uint32_t GetMaterialPropertyCount(uint32_t material) const;
    // Key (value false) or value of property j; empty when none.
    virtual std::string GetMaterialPropertyText(uint32_t material, uint32_t j, bool value) const;
    virtual const std::vector<Vok::TextureDefinition> &GetFailedTextures() const { return failedTextures_; }
    virtual uint32_t GetNumBones() const { return boneCount_; }
    virtual Vok::PString GetBoneName(uint32_t bone) const;
    virtual Vok::PString GetBoneParentName(uint32_t bone) const;
    virtual void GetBonePosition(uint32_t bone, float out[3]) const;
    virtual void GetBoneOrientation(uint32_t bone, float out[4]) const;
    virtual uint32_t GetBoneEntryCount(uint32_t bone) const;
    virtual uint32_t GetBoneEntryChunk(uint32_t bone, uint32_t entry) const;
    virtual uint32_t GetBoneEntryInfluenceCount(uint32_t bone, uint32_t entry) const;
    virtual void CopyBoneEntryInfluences(uint32_t bone, uint32_t entry, Vok::Influence *target) const;
    virtual uint32_t GetNumAttachments() const { return attachmentCount_; }
    virtual Vok::PString GetAttachmentName(uint32_t point) const;
    virtual void GetAttachmentOrientation(uint32_t point, float out[4]) const;
    virtual void GetAttachmentPosition(uint32_t point, float out[3]) const;

    // ---- other operations ----
    void AddAttachmentPoints(Vok::ParticleStructure &structure,
                             std::vector<std::unique_ptr<Vok::AttachmentPoint>> &made) const;
    std::shared_ptr<MaterialArray> GetMaterials() const { return materials_; }
    std::shared_ptr<ChunkArray> GetChunks() const { return chunks_; }
    Vok::PString GetChunkName(uint32_t chunk) const;
    // The collision tree, built in the background by the overlapped
    // resource system: none while its job runs, when the build failed, or
    // without the system. With no tree and no job it starts one; a job whose
    // build is done is finished here, on the caller's thread.
    const MXAxisBoxTree *GetCollisionTree() const;
    // The pending collision job (none when there is none): destroying or
    // polling it completes the build on the caller's thread.
    Overlapped *GetCollisionJob() const { return collisionJob_.get(); }
    // Faces the collision feed left out (see CollisionGeometrySharingInterface).
    uint32_t GetCollisionRefusedCount() const { return collisionRefused_; }
    virtual uint32_t GetMemorySize() const;
    void ResolveTextures();
    virtual int PrepareMaterials(Vok::Display *display);
    float GetTexelScale() const { return texelScale_; }

    const Vok::PString &GetName() const { return name_; }
    const float *GetBoundsMin() const { return boundsMin_; }
    const float *GetBoundsMax() const { return boundsMax_; }
    const float *GetBasePosition() const { return basePosition_; }
    const float *GetBaseOrientation() const { return baseOrientation_; }
    const Vok::OrientedBox &GetOrientedBox() const { return box_; }
    uint32_t GetTotalVertices() const { return totalVertices_; }
    uint32_t GetTotalFaces() const { return totalFaces_; }
    uint32_t GetSupportedBoneMatrices() const { return supportedMatrices_; }
    bool UsesHardwareSkinning() const { return hardwareSkinning_; }
    const Vok::ParticleBone *GetSkeletonRoot() const { return skeleton_.get(); }
    const std::vector<Vok::InfluenceDefinition> &GetInfluenceDefinitions() const { return influences_; }
    const std::vector<MeshAttachment> &GetAttachments() const { return attachments_; }
    const MeshSettings &GetSettings() const { return settings_; }

protected:
    // ---- chunk readers ----
    virtual void BuildSkin();
    virtual int ReadInfo(Vok::MemoryFile &file, MeshLoadContext &context);
    // One CHNK (its MATL, GEOM and NINF) for chunk index i.
    virtual int ReadChunkNames(Vok::MemoryFile &file, MeshLoadContext &context, uint32_t index);
    // A GEOM; the chunk is created through material and stored at out.
    virtual int ReadGeometry(Vok::MemoryFile &file, MeshLoadContext &context, Vok::MeshMaterial *material,
                             uint32_t maxBones, std::shared_ptr<Vok::GeometryChunk> &out, std::string &name);
    virtual int ReadMaterial(Vok::MemoryFile &file, MeshLoadContext &context, MaterialRecord &record);
    virtual int CreateMaterial(MeshLoadContext &context, MaterialRecord &record, uint32_t index);
    // CreateMaterial for a name that is already decorated.
    int CreateMaterialNamed(MeshLoadContext &context, MaterialRecord &record, const std::string &decorated,
                            uint32_t index);
    virtual int ReadNeighbours(Vok::MemoryFile &file, Vok::GeometryChunk &chunk);
    virtual int ReadAttachments(Vok::MemoryFile &file);
    virtual int ReadInfluences(Vok::MemoryFile &file);
    virtual int ReadBones(Vok::MemoryFile &file, int depth, const std::string &parent);
    // ---- building from a source's query interface ----
    virtual int CreateMaterialFromSource(MeshLoadContext &context, const MorvexIndexedMeshDefinition &source,
                                         uint32_t index);
    virtual int BuildChunkFromSource(MeshLoadContext &context, const MorvexIndexedMeshDefinition &source,
                                     uint32_t index);
    virtual void CopyBonesFromSource(const MorvexIndexedMeshDefinition &source);
    virtual void CopyAttachmentsFromSource(const MorvexIndexedMeshDefinition &source);

    // ---- shared steps of the three readers ----
    // Opens the file data when a load was not handed it: the name resolved
    // through the resource's database (path gets what was opened); 2 when
    // it cannot be read.
    int OpenForLoad(MorvexGeometryBaseResource *resource, const Vok::PString &name, Vok::PString &path);
    // The start of the derived definitions' loads: 5 without a material
    // manager, then OpenForLoad and ReadOuter with form.
    int BeginFileLoad(Vok::MaterialManager *manager, MorvexGeometryBaseResource *resource, const Vok::PString &name,
                      const char *form, Vok::PString &path, uint64_t &outerEnd);
    // "VIRF", its size and the form tag ("IDXM", "LODM"); end gets the end of
    // the outer chunk. 3 on a wrong tag.
    static int ReadOuter(Vok::MemoryFile &file, const char *form, uint64_t &end);
    // INFO, then one CHNK for each chunk it announces (empty ones dropped).
    int ReadIndexedChunks(Vok::MemoryFile &file, MeshLoadContext &context);
    // The head of a chunk: its tag when one is given (else it was read; 3
    // when it differs), its size and version 100 (else 4; 3 when the bytes
    // end first); end gets the chunk's end.
    static int ReadChunkHead(Vok::MemoryFile &file, uint64_t &end, const char *tag = nullptr);
    // The head of a table chunk whose tag was read: size, version 100 (else
    // 4) and an item count that the bytes left can hold at perItem bytes an
    // item (else 3); end gets the chunk's end.
    static int ReadTableHead(Vok::MemoryFile &file, uint32_t perItem, uint64_t &end, uint32_t &count);
    // One list of (chunk index, influences) entries; entries without
    // influences are dropped.
    static int ReadInfluenceEntries(Vok::MemoryFile &file, std::vector<Vok::InfluenceEntry> &entries);

    // ---- shared steps ----
    // The decorated name of a stored material name.
    std::string DecorateName(MorvexGeometryBaseResource *resource, const std::string &stored) const;
    // The folder of the resource's name ("" without one).
    static std::string ResourceFolder(MorvexGeometryBaseResource *resource);
    Vok::StandardChunkHint MakeHint(uint32_t influences, uint32_t maxBones, bool fromDefault) const;
    void DecideSkinning(uint32_t maxBones);
    // Enters each influence of the entries into the chunks with the bone's
    // slot.
    static void EnterInfluences(const std::vector<Vok::InfluenceEntry> &entries, uint32_t bone, ChunkArray &chunks);
    void ComputeTotals();
    static void ComputeBounds(const ChunkArray &chunks, float lo[3], float hi[3]);
    static float ComputeTexelScale(const ChunkArray &chunks);
    static void ComputeBox(const ChunkArray &chunks, Vok::OrientedBox &box);
    // Bone tree from (name, parent, position, matrix) records; false keeps
    // the old tree (no root).
    template <class Bone> void BuildSkeleton(std::vector<Bone> &bones, bool frames);
    void DropEmptyChunk(uint32_t index);
    // Weight items of a new chunk start as one influence of matrix 0 (as the
    // hint asked), colours as the default vertex colour.
    static void PrepareVertexItems(Vok::GeometryChunk &chunk, const Vok::StandardChunkHint &hint, uint32_t vertices,
                                   uint32_t colour);
    // The weight items alone.
    static void PrepareWeightItems(Vok::GeometryChunk &chunk, const Vok::StandardChunkHint &hint, uint32_t vertices);
    // Queues the background build when the overlapped resource system
    // exists and there is neither a tree nor a job.
    void StartCollisionJob() const;

    MeshSettings settings_;
    float basePosition_[3] = {0, 0, 0};
    float baseOrientation_[4] = {0, 0, 0, 1};
    float boundsMax_[3] = {0, 0, 0};
    float boundsMin_[3] = {0, 0, 0};
    Vok::PString name_;
    uint32_t chunkCount_ = 0;
    uint32_t totalVertices_ = 0;
    uint32_t totalFaces_ = 0;
    uint32_t attachmentCount_ = 0;
    uint32_t boneCount_ = 0;
    uint32_t maxInfluences_ = 0;
    uint32_t maxBones_ = 0;
    uint32_t supportedInfluences_ = 4;
    uint32_t supportedMatrices_ = 25;
    bool hardwareSkinning_ = false;
    bool capability26_ = false;
    std::shared_ptr<ChunkArray> chunks_;
    std::shared_ptr<MaterialArray> materials_;
    std::vector<MeshAttachment> attachments_;
    std::vector<Vok::TextureDefinition> failedTextures_;
    Vok::MemoryFile file_;
    struct PendingTextures {
        std::shared_ptr<Vok::MeshMaterial> material;
        MorvexGeometryBaseResource *resource;
        std::string decorated;
        std::vector<Vok::TextureDefinition> textures;
    };
    std::vector<PendingTextures> pending_;
    std::vector<Vok::InfluenceDefinition> influences_;
    std::vector<Vok::PString> chunkNames_;
    std::unique_ptr<Vok::ParticleBone> skeleton_;
    // The bone table of the LOD definition a level mesh belongs to (not
    // owned): bone i is looked up by its name there.
    const std::vector<std::string> *lodBoneNames_ = nullptr;
    float texelScale_ = 0.0f;
    Vok::OrientedBox box_;

    friend class MorvexIndexedMeshLODDefinition;

private:
    class CollisionJob;
    // The collision tree and what it reads through; the job is declared
    // last so that it is completed (waited for) before the rest goes.
    mutable std::unique_ptr<MXAxisBoxTree> collisionTree_;
    mutable std::unique_ptr<CollisionGeometrySharingInterface> collisionGeometry_;
    mutable uint32_t collisionRefused_ = 0;
    mutable bool collisionFailed_ = false; // a failed build is not started again
    mutable std::unique_ptr<Overlapped> collisionJob_;
};
