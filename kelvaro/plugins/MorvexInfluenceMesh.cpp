/*
 * Builds a bone tree from bone definitions, binds it to skeleton particles and skins mesh chunks
 * once per frame. Build or BuildSingleLevel fills bones_ with per-level influence groups, records
 * which chunks of hardware levels read which bone matrices, and ends with Link, which rebuilds the
 * child lists from parent names. Bind then resolves each bone's particle and stores the bind pose
 * through Walk, a parents-first traversal that derives world matrices. UpdateSkin uses the same
 * walk to either accumulate weighted vertex positions (software levels) or store one influence
 * matrix per bone (hardware levels). frames_ keeps the last skinned frame of each level, so
 * repeated calls within one frame do nothing.
 */
#include "kelvaro/plugins/MorvexInfluenceMesh.h"

#include "vokdraw/GeometryItems.h"
#include "vokdraw/ScaledParticle.h"
#include "vokdraw/SceneObjects.h"

#include <algorithm>
#include <cstring>

namespace {

// Deeper trees than this are not walked further (a bone table holds at
// most a few hundred bones; the limit only guards the walk).
constexpr size_t kMaxDepth = 4096;

// A null string compares as the empty string, so a null name equals "".
bool SameName(const Vok::PString &a, const Vok::PString &b) {
    const char *x = a;
    const char *y = b;
    return std::strcmp(x ? x : "", y ? y : "") == 0;
}

// True for a null pointer as well as for a zero-length string.
bool IsEmpty(const Vok::PString &s) {
    const char *t = s;
    return !t || !*t;
}

// The first three rows scaled by the particle's scale, when it is a
// scaled particle whose flag is clear.
Vok::Matrix4 OwnScale(const Vok::Particle *particle, const Vok::Matrix4 &world) {
    // Null particles, particles of another type and scaled particles with the flag set all get
    // world back unchanged.
    if (!particle || particle->GetID() != Vok::ScaledParticle::kTypeId) return world;
    const auto *scaled = static_cast<const Vok::ScaledParticle *>(particle);
    if (scaled->scaleFlag) return world;
    Vok::Matrix4 out = world;
    // Only rows 0 to 2 are scaled, and row 3, the translation row for row vectors, is kept; e.g.
    // scale {2,1,1} doubles all four entries of row 0.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) out[size_t(r * 4 + c)] *= scaled->scale[r];
    return out;
}

} // namespace

// frames_ gets the size of other's list but all zeros, so the next UpdateSkin on any level of the
// copy runs. Link recomputes root_ and the child lists from the copied names.
MorvexInfluenceMesh::MorvexInfluenceMesh(const MorvexInfluenceMesh &other)
    : bones_(other.bones_), skeleton_(other.skeleton_), frames_(other.frames_.size(), 0) {
    Link();
}

// The nine orientation floats are a 3x3 matrix stored as a rest quaternion; the position is copied
// as three floats.
void MorvexInfluenceMesh::BoneFromSource(InfluenceBone &bone, const char *name, const char *parent,
                                         const float position[3], const float orientation[9]) {
    bone.name = Vok::PString(name);
    bone.parent = Vok::PString(parent);
    std::memcpy(bone.restPosition, position, sizeof bone.restPosition);
    Vok::MatrixToQuaternion(orientation, bone.restOrientation);
}

void MorvexInfluenceMesh::Build(uint32_t boneCount, const MeshLODBone *source,
                                const std::vector<InfluenceLevelChunks> &levels) {
    // A null source gives an empty table whatever boneCount says; otherwise source must hold at
    // least boneCount entries.
    bones_.assign(source ? boneCount : 0, InfluenceBone());
    frames_.clear();
    assigned_.clear();
    for (uint32_t i = 0; i < bones_.size(); ++i) {
        InfluenceBone &bone = bones_[i];
        const MeshLODBone &from = source[i];
        BoneFromSource(bone, from.name.c_str(), from.parent.c_str(), from.position, from.orientation);
        // A level of the bone needs a level record to know its chunks.
        const size_t count = std::min(from.levels.size(), levels.size());
        bone.levels.resize(count);
        for (size_t j = 0; j < count; ++j) {
            // frames_ grows to the largest level count seen among the bones, with new entries at
            // 0.
            if (frames_.size() <= j) frames_.resize(j + 1, 0);
            InfluenceLevel &level = bone.levels[j];
            level.hardware = levels[j].hardware;
            // A hardware level keeps no groups for the bone; instead every non-null chunk of the
            // level is recorded as reading bone i's matrix, so each chunk lists its bones in table
            // order.
            if (level.hardware) {
                for (uint32_t c = 0; c < levels[j].chunkCount; ++c)
                    if (levels[j].chunks[c]) AssignInfluenceMatrix(levels[j].chunks[c], i);
            } else {
                // A software level copies the bone's entries for level j into groups, keeping each
                // entry's chunk number and influence list.
                for (const Vok::InfluenceEntry &entry : from.levels[j])
                    level.groups.push_back(InfluenceGroup{entry.chunk, entry.influences});
            }
        }
    }
    Link();
}

void MorvexInfluenceMesh::BuildSingleLevel(uint32_t boneCount, const Vok::InfluenceDefinition *source, bool hardware,
                                           uint32_t chunkCount, Vok::GeometryChunk *const *chunks) {
    bones_.assign(source ? boneCount : 0, InfluenceBone());
    // Exactly one level, so frames_ has exactly one entry.
    frames_.assign(1, 0);
    assigned_.clear();
    for (uint32_t i = 0; i < bones_.size(); ++i) {
        InfluenceBone &bone = bones_[i];
        const Vok::InfluenceDefinition &from = source[i];
        BoneFromSource(bone, from.name.c_str(), from.parent.c_str(), from.position, from.orientation);
        bone.levels.resize(1);
        bone.levels[0].hardware = hardware;
        if (!hardware)
            for (const Vok::InfluenceEntry &entry : from.entries)
                bone.levels[0].groups.push_back(InfluenceGroup{entry.chunk, entry.influences});
    }
    // Assignment runs after the loop because AssignEveryBone covers bones_.size(), which is final
    // only now.
    if (hardware && chunks)
        for (uint32_t c = 0; c < chunkCount; ++c)
            if (chunks[c]) AssignEveryBone(chunks[c]);
    Link();
}

// root_ ends as the last parentless bone in table order, or -1 when there is none. A bone whose
// parent name matches no bone gets no link and is never reached by Walk.
void MorvexInfluenceMesh::Link() {
    root_ = -1;
    const size_t n = bones_.size();
    std::vector<uint8_t> hasParent(n, 0);
    for (InfluenceBone &bone : bones_) bone.children.clear();
    for (size_t i = 0; i < n; ++i) {
        if (IsEmpty(bones_[i].parent)) {
            root_ = int32_t(i);
            continue;
        }
        for (size_t j = 0; j < n; ++j) {
            // A bone naming itself as parent is skipped, so it never becomes its own child.
            if (j == i || !SameName(bones_[j].name, bones_[i].parent)) continue;
            // A second parent is dropped: each bone hangs below one bone.
            if (hasParent[i]) break;
            hasParent[i] = 1;
            bones_[j].children.push_back(uint32_t(i));
        }
    }
}

const InfluenceBone *MorvexInfluenceMesh::GetRootBone() const {
    return root_ < 0 ? nullptr : &bones_[size_t(root_)];
}

// Returns the first match in table order, so a later bone with the same name is never found.
int32_t MorvexInfluenceMesh::FindBone(const Vok::PString &name) const {
    for (size_t i = 0; i < bones_.size(); ++i)
        if (SameName(bones_[i].name, name)) return int32_t(i);
    return -1;
}

Vok::Matrix4 MorvexInfluenceMesh::LocalTransform(const InfluenceBone &bone) const {
    // Once Bind has found a particle, its live pose replaces the rest pose.
    if (bone.particle) return Vok::PoseMatrix(bone.particle->orientation, bone.particle->position);
    return Vok::PoseMatrix(bone.restOrientation, bone.restPosition);
}

// Depth-first and preorder, with an explicit stack; children are pushed in reverse so they pop in
// the order of their child list. A bone's world is its local transform times its parent's world,
// starting from the identity at the root.
template <class Fn> void MorvexInfluenceMesh::Walk(Fn fn) {
    if (root_ < 0) return;
    struct Step {
        uint32_t bone;
        Vok::Matrix4 parent;
        size_t depth;
    };
    // Each bone has at most one parent and the root none, so every bone is
    // reached at most once; the visited marks only make that certain.
    std::vector<uint8_t> visited(bones_.size(), 0);
    std::vector<Step> stack{Step{uint32_t(root_), Vok::IdentityMatrix(), 0}};
    while (!stack.empty()) {
        const Step step = stack.back();
        stack.pop_back();
        // Skipping steps deeper than kMaxDepth bounds the walk even on a very deep chain.
        if (visited[step.bone] || step.depth > kMaxDepth) continue;
        visited[step.bone] = 1;
        const Vok::Matrix4 world = Vok::Multiply(LocalTransform(bones_[step.bone]), step.parent);
        fn(step.bone, world);
        const std::vector<uint32_t> &children = bones_[step.bone].children;
        for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back(Step{*c, world, step.depth + 1});
    }
}

// After the particles are resolved, the walk takes world poses from the bound particles. influence
// is set for every reached bone, but inverseBind only for bound ones; unbound bones keep their
// previous inverseBind, which is the identity in a new bone.
void MorvexInfluenceMesh::Bind(Vok::Particle *skeleton) {
    skeleton_ = skeleton;
    for (InfluenceBone &bone : bones_) {
        // A null skeleton clears every particle, so the walk falls back to rest poses.
        if (!skeleton)
            bone.particle = nullptr;
        else if (SameName(skeleton->name, bone.name))
            bone.particle = skeleton;
        else
            bone.particle = skeleton->FindByName(bone.name);
    }
    Walk([&](uint32_t i, const Vok::Matrix4 &world) {
        InfluenceBone &bone = bones_[i];
        bone.influence = world;
        if (bone.particle) bone.inverseBind = Vok::Inverse(world);
    });
}

bool MorvexInfluenceMesh::IsHardwareLevel(uint32_t level) const {
    // An empty table, or a level past the first bone's level list, counts as software.
    return !bones_.empty() && level < bones_[0].levels.size() && bones_[0].levels[level].hardware;
}

void MorvexInfluenceMesh::ClearSkin(uint32_t chunkCount, Vok::GeometryChunk *const *chunks, uint32_t level) {
    // Hardware levels are left alone because their chunks read influence matrices instead of moved
    // positions.
    if (IsHardwareLevel(level) || !chunks) return;
    for (uint32_t c = 0; c < chunkCount; ++c)
        if (chunks[c]) std::fill(chunks[c]->positions.begin(), chunks[c]->positions.end(), 0.0f);
}

void MorvexInfluenceMesh::UpdateSkin(uint32_t chunkCount, Vok::GeometryChunk *const *chunks, uint32_t frame,
                                     uint32_t level) {
    // A level beyond frames_ is added with frame 0 before the check.
    if (frames_.size() <= level) frames_.resize(level + 1, 0);
    // Frame 0 always skins. Otherwise a repeated frame returns early, e.g. a second call with
    // frame 7 on the same level does nothing.
    if (frame != 0 && frames_[level] == frame) return;
    frames_[level] = frame;
    // Without a root nothing would be added back: the positions stay.
    if (root_ < 0) return;
    // Positions are zeroed first because the software walk only adds weighted contributions, so a
    // vertex ends as the sum of weight times transformed point over its influences.
    ClearSkin(chunkCount, chunks, level);
    if (IsHardwareLevel(level)) {
        Walk([&](uint32_t i, const Vok::Matrix4 &world) {
            InfluenceBone &bone = bones_[i];
            // Row vectors: a rest position goes through the inverse bind
            // first, then the world.
            bone.influence = Vok::Multiply(bone.inverseBind, OwnScale(bone.particle, world));
        });
        return;
    }
    Walk([&](uint32_t i, const Vok::Matrix4 &world) {
        const InfluenceBone &bone = bones_[i];
        // A bone without this level, or a null chunk array, adds nothing.
        if (level >= bone.levels.size() || !chunks) return;
        const Vok::Matrix4 t = OwnScale(bone.particle, world);
        for (const InfluenceGroup &group : bone.levels[level].groups) {
            if (group.chunk >= chunkCount || !chunks[group.chunk]) continue;
            Vok::BulkArray<float> &positions = chunks[group.chunk]->positions;
            // A vertex index at or beyond size / 3 is skipped, so influences cannot write past the
            // position array.
            const size_t vertices = positions.size() / 3;
            for (const Vok::Influence &in : group.influences) {
                if (in.vertex >= vertices) continue;
                // The point stored in extra[0..2] is carried by the bone's current world; e.g.
                // weight 0.5 and p = (2,0,0) add (1,0,0) to the vertex.
                const std::array<float, 3> p = Vok::TransformPoint({in.extra[0], in.extra[1], in.extra[2]}, t);
                float *out = &positions[size_t(in.vertex) * 3];
                out[0] += in.weight * p[0];
                out[1] += in.weight * p[1];
                out[2] += in.weight * p[2];
            }
        }
    });
}

// Duplicates are kept, so the same pair added twice is listed twice.
void MorvexInfluenceMesh::AssignInfluenceMatrix(const Vok::GeometryChunk *chunk, uint32_t bone) {
    assigned_.push_back(Assignment{chunk, bone});
}

void MorvexInfluenceMesh::AssignEveryBone(const Vok::GeometryChunk *chunk) {
    for (uint32_t bone = 0; bone < bones_.size(); ++bone) AssignInfluenceMatrix(chunk, bone);
}

// A linear scan over all assignments, in the order they were added; an unknown chunk gives an
// empty list.
std::vector<uint32_t> MorvexInfluenceMesh::GetAssignedBones(const Vok::GeometryChunk *chunk) const {
    std::vector<uint32_t> out;
    for (const Assignment &a : assigned_)
        if (a.chunk == chunk) out.push_back(a.bone);
    return out;
}

void MorvexInfluenceMesh::CopyAssignments(const Vok::GeometryChunk *original, const Vok::GeometryChunk *copy) {
    for (uint32_t bone : GetAssignedBones(original)) AssignInfluenceMatrix(copy, bone);
}

void MorvexInfluenceMesh::MergeGroups(std::vector<InfluenceGroup> &target, const std::vector<InfluenceGroup> &other,
                                      uint32_t offset) {
    // Each group is taken by value, so other is unchanged; e.g. offset 100 turns vertex 5 into
    // 105.
    for (InfluenceGroup group : other) {
        for (Vok::Influence &in : group.influences) in.vertex += offset;
        target.push_back(std::move(group));
    }
}

bool MorvexInfluenceMesh::AppendGroup(uint32_t bone, const InfluenceGroup &group) {
    // Only level 0 receives the group.
    if (bone >= bones_.size() || bones_[bone].levels.empty()) return false;
    bones_[bone].levels[0].groups.push_back(group);
    return true;
}

// Only the first four bytes (one word) of each vertex's index entry are rewritten. A zero item
// width counts as one word, and the loop stops at the smaller of the vertex count and the number
// of words stored. Example: byte 6 names source bone 2, and mapping[2] = 5 makes it 15.
void RemapBlendIndices(Vok::GeometryChunk &chunk, uint32_t sourceBones, const std::vector<uint32_t> &mapping) {
    if (!Vok::HasItem(chunk, Vok::kItemIndices)) return;
    uint32_t *words = Vok::ItemWords(chunk, Vok::kItemIndices);
    const uint32_t vertices = chunk.GetVertexCount();
    const size_t width = chunk.itemWidth[Vok::kItemIndices] ? chunk.itemWidth[Vok::kItemIndices] : 1;
    const size_t available = chunk.items[Vok::kItemIndices].size() / width;
    for (uint32_t v = 0; v < vertices && v < available; ++v) {
        uint8_t bytes[4];
        std::memcpy(bytes, &words[v * width], 4);
        for (uint8_t &b : bytes) {
            const uint32_t source = b / 3u;
            if (source >= sourceBones || source >= mapping.size()) continue; // 0xFE and strays stay
            const uint32_t mapped = 3u * mapping[source];
            // A mapped value above 0xFD leaves the byte as it was; e.g. mapping 90 gives 270,
            // which does not fit in a byte.
            if (mapped <= 0xFDu) b = uint8_t(mapped);
        }
        std::memcpy(&words[v * width], bytes, 4);
    }
}
