#pragma once
// MorvexInfluenceMesh: the skinning engine of the skinned mesh instances.
// It holds the mesh's bone hierarchy, binds it to the particles of a
// skeleton, and once per display frame either moves the vertex positions of
// the instance's chunks on the processor (software levels) or works out one
// influence matrix per bone for the display (hardware levels).
//
// Matrices are row-vector matrices (a point p becomes p x M). A bone's
// local transform rotates first and then translates; its world transform
// is the local one followed by its parent's.
//
// The bone tree is linked by names. A link that would give a bone a second
// parent is dropped (so no link can close a loop reachable from the root),
// and the walks are iterative with a depth check, so a hostile mesh can
// never make them run without end.
#include "kelvaro/plugins/MeshLODDefinition.h"
#include "vokdraw/MeshModel.h"
#include "vokdraw/RenderState.h"

#include <cstdint>
#include <vector>

// One bone's influences on one chunk of one level.
struct InfluenceGroup {
    uint32_t chunk = 0;
    std::vector<Vok::Influence> influences;
};

// What a bone does on one level.
struct InfluenceLevel {
    bool hardware = false;
    std::vector<InfluenceGroup> groups;
};

struct InfluenceBone {
    Vok::PString name;
    Vok::PString parent;
    Vok::Matrix4 influence = Vok::IdentityMatrix();
    Vok::Matrix4 inverseBind = Vok::IdentityMatrix();
    Vok::Particle *particle = nullptr; // not owned
    std::vector<InfluenceLevel> levels;
    float restOrientation[4] = {0, 0, 0, 1};
    float restPosition[3] = {0, 0, 0};
    std::vector<uint32_t> children; // bone numbers
};

// One level as the LOD instance shows it: its chunks and whether the
// display skins it.
struct InfluenceLevelChunks {
    uint32_t chunkCount = 0;
    Vok::GeometryChunk *const *chunks = nullptr;
    bool hardware = false;
};

class MorvexInfluenceMesh {
public:
    MorvexInfluenceMesh() = default;
    // The deep copy an instance's clone gets: bone records with their
    // influence lists, the tree linked again, every level never skinned.
    // The copy keeps the bound particles until it is bound itself.
    MorvexInfluenceMesh(const MorvexInfluenceMesh &other);
    MorvexInfluenceMesh &operator=(const MorvexInfluenceMesh &) = delete;
    virtual ~MorvexInfluenceMesh() = default;

    // Finds each bone's particle below skeleton (or the skeleton itself when
    // it has the bone's name) and takes the bind pose. Null unbinds.
    virtual void Bind(Vok::Particle *skeleton);
    // Zeroes the vertex positions of a software level's chunks.
    virtual void ClearSkin(uint32_t chunkCount, Vok::GeometryChunk *const *chunks, uint32_t level);
    // Skins one level once per frame (frame 0: always).
    virtual void UpdateSkin(uint32_t chunkCount, Vok::GeometryChunk *const *chunks, uint32_t frame, uint32_t level);
    // The bones of an LOD mesh: one level entry for each level record.
    virtual void Build(uint32_t boneCount, const MeshLODBone *bones, const std::vector<InfluenceLevelChunks> &levels);
    // The bones of a one-level mesh.
    virtual void BuildSingleLevel(uint32_t boneCount, const Vok::InfluenceDefinition *bones, bool hardware,
                                  uint32_t chunkCount, Vok::GeometryChunk *const *chunks);
    // The bone without a parent (the last such in table order), or null.
    virtual const InfluenceBone *GetRootBone() const;

    uint32_t GetBoneCount() const { return uint32_t(bones_.size()); }
    const InfluenceBone &GetBone(uint32_t i) const { return bones_[i]; }
    // The bone of that name, or -1.
    int32_t FindBone(const Vok::PString &name) const;
    Vok::Particle *GetSkeleton() const { return skeleton_; }
    uint32_t GetLastSkinnedFrame(uint32_t level) const { return level < frames_.size() ? frames_[level] : 0; }
    // Whether the display skins the level (the first bone's record says).
    bool IsHardwareLevel(uint32_t level) const;

    // ---- influence matrices handed to chunks of hardware levels ----
    // The chunk reads the bone's influence matrix.
    void AssignInfluenceMatrix(const Vok::GeometryChunk *chunk, uint32_t bone);
    // The chunk reads every bone's matrix (bone order).
    void AssignEveryBone(const Vok::GeometryChunk *chunk);
    // The bones whose matrices the chunk reads, in assignment order.
    std::vector<uint32_t> GetAssignedBones(const Vok::GeometryChunk *chunk) const;
    // Everything assigned to original is assigned to copy as well.
    void CopyAssignments(const Vok::GeometryChunk *original, const Vok::GeometryChunk *copy);

    // ---- appending influence groups (skinned chunks added to an instance) ----
    // Appends the groups of other to target, each vertex index shifted by
    // offset.
    static void MergeGroups(std::vector<InfluenceGroup> &target, const std::vector<InfluenceGroup> &other,
                            uint32_t offset);
    // Appends group to the first level entry of bone; false when the bone
    // is out of range or has no level.
    bool AppendGroup(uint32_t bone, const InfluenceGroup &group);

private:
    void BoneFromSource(InfluenceBone &bone, const char *name, const char *parent, const float position[3],
                        const float orientation[9]);
    void Link();
    // The bone's local transform: its particle's pose when bound, else the
    // rest pose.
    Vok::Matrix4 LocalTransform(const InfluenceBone &bone) const;
    // Visits the bones from the root, parents first: fn(bone number, world).
    template <class Fn> void Walk(Fn fn);

    std::vector<InfluenceBone> bones_;
    int32_t root_ = -1;
    Vok::Particle *skeleton_ = nullptr;
    std::vector<uint32_t> frames_;
    struct Assignment {
        const Vok::GeometryChunk *chunk;
        uint32_t bone;
    };
    std::vector<Assignment> assigned_;
};

// The blend-index rewrite of a skinned chunk added to an instance: each of
// the four index bytes b of a vertex (item 10) whose b / 3 names one of the
// sourceBones becomes 3 x mapping[b / 3]; any other byte (the 0xFE mark of
// a free slot, or a byte naming no source bone) stays as it is.
void RemapBlendIndices(Vok::GeometryChunk &chunk, uint32_t sourceBones, const std::vector<uint32_t> &mapping);
