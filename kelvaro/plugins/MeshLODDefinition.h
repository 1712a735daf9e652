#pragma once
// MorvexIndexedMeshLODDefinition: a mesh at several levels of detail, read
// from an ".lm" file or built from an ".lm.txt" description that names one
// indexed mesh for each level; the only definition that writes itself (as
// ".lm"). The levels share one skeleton, one bone table and one set of
// attachment points; after a load the current chunk set (the inherited
// chunks, materials and totals) is the level with the largest distance.
#include "kelvaro/plugins/MeshDefinition.h"

namespace Vok {
class File;
}

struct MeshLODLevel {
    uint32_t chunkCount = 0;
    uint32_t totalVertices = 0;
    uint32_t totalFaces = 0;
    bool hardwareSkinning = false;
    std::shared_ptr<ChunkArray> chunks = std::make_shared<ChunkArray>();
    std::shared_ptr<MaterialArray> materials = std::make_shared<MaterialArray>();
    std::vector<Vok::PString> chunkNames;
};

struct MeshLODBone {
    std::string name;
    std::string parent;
    float position[3] = {0, 0, 0};
    float orientation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // One influence list for each level.
    std::vector<std::vector<Vok::InfluenceEntry>> levels;
};

struct MeshNamedLevel {
    Vok::PString label;
    uint32_t level = 0;
    bool animated = false;
};

class MorvexIndexedMeshLODDefinition : public MorvexIndexedMeshDefinition {
public:
    explicit MorvexIndexedMeshLODDefinition(const MeshSettings &settings);
    ~MorvexIndexedMeshLODDefinition() override;

    // Reads an ".lm" file (the in-memory form when SetFileData gave bytes).
    int Load(Vok::Display *display, Vok::MaterialManager *manager, MorvexGeometryBaseResource *resource,
             const Vok::PString &name, uint32_t colour) override;
    // Reads an ".lm.txt" description: 2 parse failure, 3 bad content, 4 a
    // version other than 1.00, or a level mesh's own code.
    virtual int LoadLodText(Vok::Display *display, Vok::MaterialManager *manager,
                            MorvexGeometryBaseResource *resource, const Vok::PString &name, uint32_t colour);
    // Writes the ".lm" file: 0, 1 without a level, 2 when a write failed.
    virtual int Write(Vok::File &file);
    void CompleteLoad(Vok::Display *display);
    uint32_t GetMemorySize() const override;
    int PrepareMaterials(Vok::Display *display) override;

    const std::vector<float> &GetDistances() const { return distances_; }
    uint32_t GetCalcPoint() const { return calcPoint_; }
    float GetOffset() const { return offset_; }
    float GetMultiplier() const { return multiplier_; }
    float GetAnimationCutOff() const { return animationCutOff_; }
    float GetRenderCutOff() const { return renderCutOff_; }
    float GetAttachmentCutOff() const { return attachmentCutOff_; }
    const std::vector<Vok::PString> &GetCulledNames() const { return culled_; }
    const std::vector<MeshNamedLevel> &GetNamedLevels() const { return named_; }
    uint32_t GetLevelCount() const { return levelCount_; }
    const std::vector<MeshLODLevel> &GetLevels() const { return levels_; }
    const std::vector<MeshLODBone> &GetBoneTable() const { return bones_; }

protected:
    void BuildSkin() override;
    int ReadInfo(Vok::MemoryFile &file, MeshLoadContext &context) override;
    // Takes the influences of a level mesh for every bone of the table: 3
    // when one has no bone of that name.
    virtual int GetLevelInfluences(const MorvexIndexedMeshDefinition &mesh, uint32_t level);
    virtual int ReadBoneTable(Vok::MemoryFile &file);
    virtual int ReadMaterialTable(Vok::MemoryFile &file, MeshLoadContext &context);
    virtual int ReadLevel(Vok::MemoryFile &file, MeshLoadContext &context, uint32_t level);
    virtual int ReadLevelInfluences(Vok::MemoryFile &file, uint32_t level);
    virtual int ReadLevelChunk(Vok::MemoryFile &file, MeshLoadContext &context, MeshLODLevel &level);
    int ReadBoneTree(Vok::MemoryFile &file);

    virtual bool WriteInfo(Vok::File &file);
    virtual bool WriteBoneTable(Vok::File &file);
    virtual bool WriteMaterialTable(Vok::File &file, std::vector<const Vok::MeshMaterial *> &table);
    virtual bool WriteMaterial(Vok::File &file, const Vok::MeshMaterial &material);
    virtual bool WriteLevel(Vok::File &file, uint32_t level, const std::vector<const Vok::MeshMaterial *> &table);
    virtual bool WriteLevelInfluences(Vok::File &file, uint32_t level);
    virtual bool WriteGeometry(Vok::File &file, const Vok::GeometryChunk &chunk, uint32_t influences,
                               const Vok::PString &name);
    virtual bool WriteAttachments(Vok::File &file);
    virtual bool WriteNeighbours(Vok::File &file, const Vok::GeometryChunk &chunk);
    bool WriteBoneTree(Vok::File &file);

private:
    int LoadLevelMesh(MeshLoadContext &context, const Vok::PString &name, bool first);
    void RemoveCullMarkers();
    void AdoptLastDistanceLevel();
    uint32_t ChunkInfluences(uint32_t level, uint32_t chunk) const;
    uint32_t ChunkBones(uint32_t level, uint32_t chunk) const;

    std::vector<float> distances_;
    uint32_t calcPoint_ = 0;
    float offset_ = 0.0f;
    float multiplier_ = 1.0f;
    float animationCutOff_ = 0.0f;
    float renderCutOff_ = 0.0f;
    float attachmentCutOff_ = 0.0f;
    std::vector<Vok::PString> culled_;
    std::vector<MeshNamedLevel> named_;
    uint32_t levelCount_ = 0;
    std::vector<MeshLODLevel> levels_;
    std::vector<MeshLODBone> bones_;
    std::vector<std::string> boneNames_;
    std::vector<std::unique_ptr<MorvexIndexedMeshDefinition>> levelDefinitions_;
    std::vector<Vok::PString> loadedNames_;
    MaterialArray materialTable_;
    uint32_t distanceLevels_ = 0;
    bool namedSeen_ = false;
};
