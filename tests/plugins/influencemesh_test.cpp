// The skinning engine: the bind pose, software and hardware skinning worked
// by hand, the frame check, scaled particles, rootless and looping bone
// tables, copies, and the blend-index rewrite of added chunks.
#include "kelvaro/plugins/MorvexInfluenceMesh.h"

#include "vokdraw/GeometryItems.h"
#include "vokdraw/ScaledParticle.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Sine and cosine of 45 degrees, so a quaternion with these as its z and w parts is the half-angle
// form of a 90-degree turn about z; TurnB writes it into a particle and the rest-pose test turns
// it into a matrix.
const float kTurn = 0.70710678f; // +90 degrees about z: (0, 0, s, s)

// Builds one bone definition. An empty parent name marks the root, as the tests show through
// GetRootBone naming A. The rest position goes in position, and each entry lists the influences
// the bone has on one chunk.
Vok::InfluenceDefinition Bone(const char *name, const char *parent, float x, float y, float z,
                              std::vector<Vok::InfluenceEntry> entries = {}) {
    Vok::InfluenceDefinition b;
    b.name = name;
    b.parent = parent;
    b.position[0] = x;
    b.position[1] = y;
    b.position[2] = z;
    b.entries = std::move(entries);
    return b;
}

// One entry with a single influence on one vertex of one chunk. The three extra values are the
// vertex position in the bone's space: a lone unbound bone with weight 1 writes them out
// unchanged, as the past-the-chunk test shows with (1, 2, 3).
Vok::InfluenceEntry On(uint32_t chunk, uint32_t vertex, float weight, float x, float y, float z) {
    Vok::InfluenceEntry e;
    e.chunk = chunk;
    Vok::Influence in;
    in.vertex = vertex;
    in.weight = weight;
    in.extra[0] = x;
    in.extra[1] = y;
    in.extra[2] = z;
    e.influences.push_back(in);
    return e;
}

// The skeleton of the particles a scene gives: A at the origin, B below it
// at (0, 2, 0).
struct Skeleton {
    // The child is moved into A, which then owns it; b is a borrowed pointer that stays valid only
    // as long as a lives.
    Skeleton() {
        a.name = Vok::PString("A");
        auto child = std::make_unique<Vok::Particle>();
        child->name = Vok::PString("B");
        child->position[1] = 2;
        b = child.get();
        a.Add(std::move(child));
    }
    // Turns B in place after binding, so the next skin sees a world for B that differs from its
    // bind pose.
    void TurnB() {
        b->orientation[2] = kTurn;
        b->orientation[3] = kTurn;
    }
    Vok::Particle a;
    Vok::Particle *b;
};

// The vertex (1, 1, 0) weighted 0.75 on A (bind space (1, 1, 0)) and 0.25 on
// B (bind space (1, -1, 0)).
std::vector<Vok::InfluenceDefinition> TwoBones() {
    // Unturned, A sits at the origin and gives 0.75 x (1, 1, 0), and B adds its (0, 2, 0) to give
    // 0.25 x (1, 1, 0), so the sum is the rest point (1, 1, 0). With B turned 90 degrees about z,
    // (1, -1, 0) becomes (1, 1, 0), plus (0, 2, 0) is (1, 3, 0), and 0.75 x (1, 1) + 0.25 x (1, 3)
    // = (1, 1.5).
    return {Bone("A", "", 0, 0, 0, {On(0, 0, 0.75f, 1, 1, 0)}), Bone("B", "A", 0, 2, 0, {On(0, 0, 0.25f, 1, -1, 0)})};
}

Vok::GeometryChunk OneVertex(float x, float y, float z) {
    Vok::GeometryChunk c;
    c.positions = {x, y, z};
    return c;
}

// TwoBones built for software skinning of the one vertex at (1, 1, 0),
// bound to a skeleton of its own.
struct SoftwareSkin {
    SoftwareSkin() {
        // Members are built in declaration order, so bones, skeleton and chunk exist before this
        // body runs. false asks for software skinning, and the last two arguments are the chunk
        // count and the chunk array. Bind comes after the build because it matches the built bones
        // to the skeleton's particles by name.
        mesh.BuildSingleLevel(2, bones.data(), false, 1, chunks);
        mesh.Bind(&skeleton.a);
    }
    const std::vector<Vok::InfluenceDefinition> bones = TwoBones();
    Skeleton skeleton;
    Vok::GeometryChunk chunk = OneVertex(1, 1, 0);
    Vok::GeometryChunk *chunks[1] = {&chunk};
    MorvexInfluenceMesh mesh;
};

std::array<float, 3> Blend(const MorvexInfluenceMesh &mesh, const std::array<float, 3> &rest,
                           const std::vector<std::pair<uint32_t, float>> &weights) {
    std::array<float, 3> out{0, 0, 0};
    for (const auto &[bone, w] : weights) {
        const std::array<float, 3> p = Vok::TransformPoint(rest, mesh.GetBone(bone).influence);
        for (int i = 0; i < 3; ++i) out[size_t(i)] += w * p[size_t(i)];
    }
    return out;
}

TEST(InfluenceMesh, SoftwareAndHardwareSkinOfATurnedChildAgree) {
    SoftwareSkin software;
    ASSERT_NE(software.mesh.GetRootBone(), nullptr);
    EXPECT_STREQ(software.mesh.GetRootBone()->name, "A");
    ASSERT_EQ(software.mesh.GetBone(1).particle, software.skeleton.b);
    software.skeleton.TurnB();
    // The arguments are the chunk count, the chunks, the frame number and the level; frame 0
    // always skins.
    software.mesh.UpdateSkin(1, software.chunks, 0, 0);
    EXPECT_NEAR(software.chunk.positions[0], 1.0f, 1e-6);
    EXPECT_NEAR(software.chunk.positions[1], 1.5f, 1e-6);
    EXPECT_NEAR(software.chunk.positions[2], 0.0f, 1e-6);

    const auto bones = TwoBones();
    Skeleton again;
    Vok::GeometryChunk shown = OneVertex(1, 1, 0);
    Vok::GeometryChunk *hwChunks[] = {&shown};
    MorvexInfluenceMesh hardware;
    // The true flag makes a hardware level. It records, for each chunk, the bones that chunk uses
    // and leaves the positions alone.
    hardware.BuildSingleLevel(2, bones.data(), true, 1, hwChunks);
    EXPECT_EQ(hardware.GetAssignedBones(&shown), (std::vector<uint32_t>{0, 1}));
    hardware.Bind(&again.a);
    again.TurnB();
    // Frame 7 on level 0. For this hardware level the result is only the bone matrices that Blend
    // reads below.
    hardware.UpdateSkin(1, hwChunks, 7, 0);
    // The display's part: the rest position through each bone's matrix.
    const std::array<float, 3> p = Blend(hardware, {1, 1, 0}, {{0, 0.75f}, {1, 0.25f}});
    EXPECT_NEAR(p[0], 1.0f, 1e-6);
    EXPECT_NEAR(p[1], 1.5f, 1e-6);
    EXPECT_NEAR(p[2], 0.0f, 1e-6);
    // A hardware level leaves the vertex positions as they were.
    EXPECT_EQ(shown.positions, (Vok::BulkArray<float>{1, 1, 0}));
}

TEST(InfluenceMesh, BindTakesTheWorldOfEachBoundBoneAndItsInverse) {
    SoftwareSkin s;
    EXPECT_EQ(s.mesh.GetBone(0).particle, &s.skeleton.a); // the skeleton itself by name
    // Index 13 holds the y translation in these matrices. B's bind world sits at (0, 2, 0), so its
    // inverse carries -2.
    EXPECT_FLOAT_EQ(s.mesh.GetBone(1).influence[13], 2.0f);
    EXPECT_FLOAT_EQ(s.mesh.GetBone(1).inverseBind[13], -2.0f);
    // Unturned, the skin is the rest position.
    s.mesh.UpdateSkin(1, s.chunks, 0, 0);
    EXPECT_NEAR(s.chunk.positions[0], 1.0f, 1e-6);
    EXPECT_NEAR(s.chunk.positions[1], 1.0f, 1e-6);
}

// B's rest orientation is a 90-degree turn about z, and only A has a particle, so B stays unbound
// with an identity inverse and its influence is its rest transform. The chunk starts at (0, 0, 0)
// to show that the result comes from the bind-space extras and not from the old positions: 0.75 x
// (1, 1) + 0.25 x (1, 3) = (1, 1.5).
TEST(InfluenceMesh, UnboundBonesUseTheirRestPose) {
    // Rest pose of B turned; no skeleton particle named B.
    auto bones = TwoBones();
    float q[4] = {0, 0, kTurn, kTurn};
    Vok::QuaternionToMatrix(q, bones[1].orientation);
    Vok::Particle lone;
    lone.name = Vok::PString("A");
    Vok::GeometryChunk chunk = OneVertex(0, 0, 0);
    Vok::GeometryChunk *chunks[] = {&chunk};
    MorvexInfluenceMesh mesh;
    mesh.BuildSingleLevel(2, bones.data(), false, 1, chunks);
    mesh.Bind(&lone);
    EXPECT_EQ(mesh.GetBone(1).particle, nullptr);
    EXPECT_EQ(mesh.GetBone(1).inverseBind, Vok::IdentityMatrix());
    mesh.UpdateSkin(1, chunks, 0, 0);
    // B's rest transform applies to (1, -1, 0): (1, 1, 0) + (0, 2, 0).
    EXPECT_NEAR(chunk.positions[0], 0.75f * 1 + 0.25f * 1, 1e-6);
    EXPECT_NEAR(chunk.positions[1], 0.75f * 1 + 0.25f * 3, 1e-6);
}

// The last skinned frame is kept per level. A repeat of that frame is skipped, a new frame skins
// again, and frame 0 skins on every call.
TEST(InfluenceMesh, TheFrameCheckSkinsOncePerFrameAndAlwaysAtFrameZero) {
    SoftwareSkin s;
    s.mesh.UpdateSkin(1, s.chunks, 5, 0);
    EXPECT_EQ(s.mesh.GetLastSkinnedFrame(0), 5u);
    s.skeleton.TurnB();
    s.mesh.UpdateSkin(1, s.chunks, 5, 0); // same frame: nothing
    EXPECT_NEAR(s.chunk.positions[1], 1.0f, 1e-6);
    s.mesh.UpdateSkin(1, s.chunks, 6, 0);
    EXPECT_NEAR(s.chunk.positions[1], 1.5f, 1e-6);
    // Garbage positions, then frame 0 twice. Both calls recompute from the bind-space extras, so
    // the result is the turned (1, 1.5) and owes nothing to the 9s or to the first result.
    s.chunk.positions = {9, 9, 9};
    s.mesh.UpdateSkin(1, s.chunks, 0, 0);
    s.mesh.UpdateSkin(1, s.chunks, 0, 0); // frame 0 always skins: no doubling
    EXPECT_NEAR(s.chunk.positions[0], 1.0f, 1e-6);
    EXPECT_NEAR(s.chunk.positions[1], 1.5f, 1e-6);
}

// Vertex 0, at (1, 0, 0) on R alone, lands at x = 2 when scaleFlag is false and at x = 1 when it
// is true. Vertex 1, at (1, 0, 0) on C, lands at (1, 2, 0) either way, so R's scale never reaches
// C's world.
TEST(InfluenceMesh, AScaledParticleScalesItsOwnBoneOnly) {
    // Root R scaled by 2 in x; child C at (0, 2, 0). Vertex 0 on R only,
    // vertex 1 on C only.
    std::vector<Vok::InfluenceDefinition> bones = {Bone("R", "", 0, 0, 0, {On(0, 0, 1, 1, 0, 0)}),
                                                   Bone("C", "R", 0, 2, 0, {On(0, 1, 1, 1, 0, 0)})};
    Vok::ScaledParticle root;
    root.name = Vok::PString("R");
    root.scale[0] = 2;
    auto child = std::make_unique<Vok::Particle>();
    child->name = Vok::PString("C");
    child->position[1] = 2;
    root.Add(std::move(child));

    for (bool flag : {false, true}) {
        root.scaleFlag = flag;
        Vok::GeometryChunk chunk;
        // Six floats make two vertices, one for each bone.
        chunk.positions = {0, 0, 0, 0, 0, 0};
        Vok::GeometryChunk *chunks[] = {&chunk};
        MorvexInfluenceMesh mesh;
        mesh.BuildSingleLevel(2, bones.data(), false, 1, chunks);
        mesh.Bind(&root);
        mesh.UpdateSkin(1, chunks, 0, 0);
        EXPECT_NEAR(chunk.positions[0], flag ? 1.0f : 2.0f, 1e-6) << flag;
        EXPECT_NEAR(chunk.positions[3], 1.0f, 1e-6) << flag; // the child is never scaled
        EXPECT_NEAR(chunk.positions[4], 2.0f, 1e-6) << flag;
    }
}

// Each case is built, bound to a particle named x and skinned once; the test only finishes if none
// of these calls loops forever on a bad table.
TEST(InfluenceMesh, BadTablesNeverLoopAndSkinNothingWithoutARoot) {
    Vok::GeometryChunk chunk = OneVertex(4, 5, 6);
    Vok::GeometryChunk *chunks[] = {&chunk};
    const struct {
        const char *what;
        std::vector<Vok::InfluenceDefinition> bones;
        bool root;
    } cases[] = {
        {"every bone has a parent", {Bone("p", "q", 0, 0, 0, {On(0, 0, 1, 1, 1, 1)}), Bone("q", "p", 0, 0, 0)}, false},
        // x is the root; P (also named x) hangs below y and y below x: y
        // would get two parents (R and P), closing the loop P -> y -> P.
        {"a loop below the root",
         {Bone("x", "", 0, 0, 0), Bone("x", "y", 0, 0, 0), Bone("y", "x", 0, 1, 0, {On(0, 0, 1, 1, 1, 1)})},
         true},
        {"a bone its own parent", {Bone("s", "", 0, 0, 0), Bone("t", "t", 0, 0, 0)}, true},
    };
    for (const auto &c : cases) {
        chunk.positions = {4, 5, 6};
        Vok::Particle skeleton;
        skeleton.name = Vok::PString("x");
        MorvexInfluenceMesh mesh;
        mesh.BuildSingleLevel(uint32_t(c.bones.size()), c.bones.data(), false, 1, chunks);
        EXPECT_EQ(mesh.GetRootBone() != nullptr, c.root) << c.what;
        mesh.Bind(&skeleton);
        mesh.UpdateSkin(1, chunks, 0, 0);
        // Counts the child links across all bones. A root has no parent and every other bone has
        // at most one, so the links plus one for a root can never exceed the bone count. A loop
        // would add a second parent link and break this.
        size_t links = 0;
        for (uint32_t i = 0; i < mesh.GetBoneCount(); ++i) links += mesh.GetBone(i).children.size();
        EXPECT_LE(links + (c.root ? 1 : 0), c.bones.size()) << c.what; // one parent at most
        // With no root nothing is skinned, so the chunk keeps (4, 5, 6).
        if (!c.root) {
            EXPECT_EQ(chunk.positions, (Vok::BulkArray<float>{4, 5, 6})) << c.what;
        }
    }
}

// The second entry names vertex 1 of a one-vertex chunk, and the third names chunk 3 of a
// one-chunk list; both are skipped. Only the first is left, and its extras (1, 2, 3) pass through
// the unbound root unchanged.
TEST(InfluenceMesh, InfluencesPastTheChunkAreSkipped) {
    std::vector<Vok::InfluenceDefinition> bones = {
        Bone("A", "", 0, 0, 0, {On(0, 0, 1, 1, 2, 3), On(0, 1, 1, 7, 7, 7), On(3, 0, 1, 7, 7, 7)})};
    Vok::GeometryChunk chunk = OneVertex(0, 0, 0);
    Vok::GeometryChunk *chunks[] = {&chunk};
    MorvexInfluenceMesh mesh;
    mesh.BuildSingleLevel(1, bones.data(), false, 1, chunks);
    mesh.Bind(nullptr);
    mesh.UpdateSkin(1, chunks, 0, 0);
    EXPECT_EQ(chunk.positions, (Vok::BulkArray<float>{1, 2, 3}));
}

// Level 0 is software and level 1 is hardware. Each level takes its own influence lists from
// root.levels, and only the hardware level records assigned bones.
TEST(InfluenceMesh, LevelsOfAnLODMeshSkinTheirOwnWay) {
    MeshLODBone root;
    root.name = "A";
    root.levels = {{On(0, 0, 1, 1, 1, 0)}, {On(0, 0, 1, 2, 2, 0)}};
    Vok::GeometryChunk near = OneVertex(0, 0, 0), far = OneVertex(5, 5, 5);
    Vok::GeometryChunk *nearChunks[] = {&near};
    Vok::GeometryChunk *farChunks[] = {&far};
    MorvexInfluenceMesh mesh;
    mesh.Build(1, &root, {InfluenceLevelChunks{1, nearChunks, false}, InfluenceLevelChunks{1, farChunks, true}});
    EXPECT_EQ(mesh.GetAssignedBones(&far), (std::vector<uint32_t>{0}));
    EXPECT_TRUE(mesh.GetAssignedBones(&near).empty());
    mesh.Bind(nullptr);
    // The last argument picks the level, and each level records frame 3 on its own.
    mesh.UpdateSkin(1, nearChunks, 3, 0);
    mesh.UpdateSkin(1, farChunks, 3, 1);
    EXPECT_EQ(near.positions, (Vok::BulkArray<float>{1, 1, 0}));
    EXPECT_EQ(far.positions, (Vok::BulkArray<float>{5, 5, 5})); // hardware: untouched
    EXPECT_EQ(mesh.GetLastSkinnedFrame(0), 3u);
    EXPECT_EQ(mesh.GetLastSkinnedFrame(1), 3u);
}

// The original skins frame 4 first, so the copy's frame of 0 shows it was reset. The copy keeps
// the bone tree, but its bindings and lists are its own.
TEST(InfluenceMesh, ACopyIsDeepNeverSkinnedAndBindsOnItsOwn) {
    SoftwareSkin s;
    Skeleton second;
    s.mesh.UpdateSkin(1, s.chunks, 4, 0);
    MorvexInfluenceMesh copy(s.mesh);
    EXPECT_EQ(copy.GetLastSkinnedFrame(0), 0u);
    ASSERT_NE(copy.GetRootBone(), nullptr);
    EXPECT_EQ(copy.GetRootBone()->children, (std::vector<uint32_t>{1}));
    copy.Bind(&second.a);
    EXPECT_EQ(copy.GetBone(1).particle, second.b);
    EXPECT_EQ(s.mesh.GetBone(1).particle, s.skeleton.b);
    // Appending to the copy leaves the original's lists alone.
    EXPECT_TRUE(copy.AppendGroup(1, InfluenceGroup{0, {}}));
    // AppendGroup takes a bone index; 2 is past the two bones, so it is refused with false.
    EXPECT_FALSE(copy.AppendGroup(2, InfluenceGroup{0, {}}));
    EXPECT_EQ(copy.GetBone(1).levels[0].groups.size(), 2u);
    EXPECT_EQ(s.mesh.GetBone(1).levels[0].groups.size(), 1u);
}

// MergeGroups appends each group of other with its vertex indices raised by the offset: vertex 0
// becomes 10, while the target's own group keeps vertex 1.
TEST(InfluenceMesh, MergedGroupsShiftTheirVertices) {
    std::vector<InfluenceGroup> target{InfluenceGroup{0, {Vok::Influence{1, 1, {0, 0, 0}}}}};
    const std::vector<InfluenceGroup> other{InfluenceGroup{2, {Vok::Influence{0, 0.5f, {1, 2, 3}}}}};
    MorvexInfluenceMesh::MergeGroups(target, other, 10);
    ASSERT_EQ(target.size(), 2u);
    EXPECT_EQ(target[1].chunk, 2u);
    EXPECT_EQ(target[1].influences[0].vertex, 10u);
    EXPECT_EQ(target[0].influences[0].vertex, 1u);
}

// Two vertices, each with one index word of four bytes. In this data a bone byte is the bone
// number times 3: 0 and 3 name source bones 0 and 1, which map to 4 and 7 and so become 12 and 21.
// The trailing 0 likewise becomes 12, 0xFE stays, and 15, naming a bone past the 2-bone source, is
// left as it is.
TEST(InfluenceMesh, BlendIndicesAreMappedAndTheFreeSlotMarkStays) {
    Vok::GeometryChunk chunk;
    chunk.positions.assign(6, 0);
    Vok::AddItem(chunk, Vok::kItemIndices, 1);
    uint32_t *words = Vok::ItemWords(chunk, Vok::kItemIndices);
    // Vertex 0: source bones 0 and 1, then the mark, then 0. Vertex 1: a
    // byte naming source bone 5 of a 2-bone source.
    const uint8_t v0[4] = {0, 3, 0xFE, 0}, v1[4] = {15, 3, 0xFE, 0};
    std::memcpy(&words[0], v0, 4);
    std::memcpy(&words[1], v1, 4);
    RemapBlendIndices(chunk, 2, {4, 7});
    uint8_t out[8];
    std::memcpy(out, words, 8);
    const uint8_t expected[8] = {12, 21, 0xFE, 12, 15, 21, 0xFE, 12};
    EXPECT_EQ(std::memcmp(out, expected, 8), 0);
}

} // namespace
