// The indexed mesh definition: the chunk hint per setting, the skinning
// decision, the weight slots, the bone tree, attachment points for
// instances, refused textures, bounds and texel scale.
#include "meshtestkit.h"

#include <gtest/gtest.h>

using namespace meshkit;

namespace {

// Probe exposes the protected EnterInfluences and MakeHint, and lets a test set the skinning flag
// directly, so hints and weight slots can be checked without a display deciding.
class Probe : public MorvexIndexedMeshDefinition {
public:
    using MorvexIndexedMeshDefinition::MorvexIndexedMeshDefinition;
    using MorvexIndexedMeshDefinition::EnterInfluences;
    using MorvexIndexedMeshDefinition::MakeHint;
    // Writes the flag that Load would otherwise set from the display and settings; MakeHint reads
    // it when choosing the skinning bits.
    void SetSkinning(bool on) { hardwareSkinning_ = on; }
};

// Mesh keeps Load's return code together with the resource and definition it was loaded against;
// code stays -1 only if Load was never reached.
struct Mesh {
    int code = -1;
    std::unique_ptr<MorvexIndexedMeshResource> resource;
    std::unique_ptr<Probe> def;
};

// capability26 decides whether the test Display answers true for capability 26. The fallback
// Materials is static, so the materials it hands out stay alive after this call returns.
// SetFileData has to come before Load, which reads those bytes.
Mesh LoadIm(const Bytes &bytes, bool capability26, MeshSettings settings = MeshSettings(),
            Vok::MaterialManager *manager = nullptr) {
    static Materials materials;
    Display display(capability26);
    Mesh m;
    m.resource = std::make_unique<MorvexIndexedMeshResource>(Vok::PString("x/mesh.im"), nullptr);
    m.def = std::make_unique<Probe>(settings);
    m.def->SetFileData(bytes.data(), bytes.size());
    m.code = m.def->Load(&display, manager ? manager : &materials, m.resource.get(), Vok::PString("x/mesh.im"), 0);
    return m;
}

// One triangle chunk influenced by the bones (each: weight on vertex 0).
Bytes Skinned(uint32_t maxInfluences, uint32_t maxBones, uint32_t bones, float weight = 0.5f) {
    // Skinned builds a version-102 mesh with one chunk declaring maxInfluences per vertex. It has
    // `bones` bones: b0 is the root and every other bone names b0 as parent. Each bone has one
    // entry on chunk 0 that gives vertex 0 the weight. For example, Skinned(2, 2, 1) is one root
    // bone with weight 0.5 on vertex 0.
    Geom g;
    g.influences = maxInfluences;
    std::vector<Bone> list;
    for (uint32_t b = 0; b < bones; ++b)
        list.push_back(Bone{"b" + std::to_string(b), b ? "b0" : "", {{0, {{0, weight}}}}});
    return Im({InfoIm(102, 1, maxInfluences, maxBones), Chnk(Matl(), GeomChunk(g)), Infl(list)});
}

// Reads byte `slot` of vertex v's element in the indices item, where each vertex carries its
// matrix slots as bytes, in host byte order.
uint8_t IndexByte(const Vok::GeometryChunk &c, uint32_t v, int slot) {
    return reinterpret_cast<const uint8_t *>(c.items[Vok::kItemIndices].data() + v)[slot];
}

} // namespace

// The table shows that a setting counts only when given through Set. Given true gives mode 1,
// given false gives 0, and absent gives 2. Flag bits: 1 for software lighting, 2 for skinned, 4
// for skinning in software, 8 for float precision. The weight count is 4 only in hardware.
TEST(MeshHint, BitsPerSetting) {
    struct Case {
        const char *what;
        MeshSettings settings;
        bool hardware;
        uint32_t influences;
        int vertexMode, indexMode;
        uint8_t flags;
        uint32_t weights;
    };
    MeshSettings none, lighting, lightingNotGiven, dynamic, floats;
    lighting.Set(MeshSettings::SoftwareLighting, true);
    // Stores the value without marking it given, so the hint ignores it, as the third row expects.
    lightingNotGiven.value[MeshSettings::SoftwareLighting] = 1;
    dynamic.Set(MeshSettings::DynamicVertex, true);
    dynamic.Set(MeshSettings::DynamicIndex, false);
    floats.Set(MeshSettings::HardwareAnimationFloatPrecision, true);
    const std::vector<Case> cases = {
        {"nothing given", none, false, 0, 2, 2, 0, 0},
        {"software lighting", lighting, false, 0, 2, 2, 1, 0},
        {"lighting value without given", lightingNotGiven, false, 0, 2, 2, 0, 0},
        {"dynamic vertex 1, index 0", dynamic, false, 0, 1, 0, 0, 0},
        {"skinned in software", none, false, 2, 2, 2, 2 | 4, 0},
        {"skinned in hardware, bytes", none, true, 2, 2, 2, 2, 4},
        {"skinned in hardware, floats", floats, true, 2, 2, 2, 2 | 8, 4},
    };
    for (const Case &c : cases) {
        Probe p(c.settings);
        p.SetSkinning(c.hardware);
        const Vok::StandardChunkHint h = p.MakeHint(c.influences, 1, false);
        EXPECT_EQ(h.vertexMode, c.vertexMode) << c.what;
        EXPECT_EQ(h.indexMode, c.indexMode) << c.what;
        EXPECT_EQ(h.flags, c.flags) << c.what;
        EXPECT_EQ(h.weightCount, c.weights) << c.what;
        // No display has lowered the matrices on a bare Probe, so 25 remains.
        if (c.hardware) {
            EXPECT_EQ(h.matrixCount, 25u) << c.what;
        }
    }
}

// Skinning stays in software whenever a condition fails: more than four influences, more bones
// than the supported matrices, no capability 26, or SoftwareAnimation given.
TEST(MeshSkin, TheHardwareDecision) {
    // Five influences per vertex are more than four.
    Mesh five = LoadIm(Skinned(5, 1, 1), true);
    ASSERT_EQ(five.code, 0);
    EXPECT_FALSE(five.def->UsesHardwareSkinning());
    // Capability 26 lowers the matrices to 24: 25 bones skin in software.
    Mesh many = LoadIm(Skinned(2, 25, 25), true);
    ASSERT_EQ(many.code, 0);
    EXPECT_EQ(many.def->GetSupportedBoneMatrices(), 24u);
    EXPECT_FALSE(many.def->UsesHardwareSkinning());
    Mesh fits = LoadIm(Skinned(2, 24, 2), true);
    ASSERT_EQ(fits.code, 0);
    EXPECT_TRUE(fits.def->UsesHardwareSkinning());
    // Without capability 26 the matrix count is not lowered, yet the skinning still falls back to
    // software.
    Mesh noCapability = LoadIm(Skinned(2, 2, 2), false);
    EXPECT_EQ(noCapability.def->GetSupportedBoneMatrices(), 25u);
    EXPECT_FALSE(noCapability.def->UsesHardwareSkinning());
    MeshSettings software;
    software.Set(MeshSettings::SoftwareAnimation, true);
    // The given SoftwareAnimation setting wins over a display that could skin.
    EXPECT_FALSE(LoadIm(Skinned(2, 2, 2), true, software).def->UsesHardwareSkinning());
}

// 0xFE follows the last filled slot of a vertex when fewer than four are used. A vertex with no
// influence keeps the packed weight 0xFF000000.
TEST(MeshSkin, PackedWeightsAndTheFifthInfluence) {
    Mesh m = LoadIm(Skinned(2, 2, 1, 0.5f), true);
    ASSERT_EQ(m.code, 0);
    ASSERT_TRUE(m.def->UsesHardwareSkinning());
    const Vok::GeometryChunk &c = *(*m.def->GetChunks())[0];
    ASSERT_TRUE(Vok::HasItem(c, Vok::kItemPackedWeights));
    EXPECT_EQ(c.items[Vok::kItemPackedWeights][0] >> 24, 127u); // 0.5 packed
    EXPECT_EQ(IndexByte(c, 0, 0), 0);
    EXPECT_EQ(IndexByte(c, 0, 1), 0xFE);
    EXPECT_EQ(c.items[Vok::kItemPackedWeights][1], 0xFF000000u); // untouched vertex

    // Five bones on one vertex: the fifth restarts the vertex at slot 0.
    Vok::MeshMaterial material;
    // Flag 2 is the skinned bit from the hint table; the chunk is made directly, with no load
    // behind it.
    Vok::StandardChunkHint hint;
    hint.flags = 2;
    std::shared_ptr<Vok::GeometryChunk> chunk(material.CreateGeometryChunk(0, 3, 1, 3, 0, hint));
    ChunkArray chunks{chunk};
    const float weights[5] = {0.1f, 0.2f, 0.3f, 0.25f, 1.0f};
    // One influence on vertex 0 per call. Bone 4 arrives as the fifth, after all four slots are
    // full.
    for (uint32_t bone = 0; bone < 5; ++bone) {
        Vok::InfluenceEntry entry{0, {Vok::Influence{0, weights[bone], {0, 0, 0}}}};
        Probe::EnterInfluences({entry}, bone, chunks);
        if (bone == 3) {
            // Four slots in use: matrices 0, 3, 6, 9 (3 x slot).
            EXPECT_EQ(IndexByte(*chunk, 0, 0), 0);
            EXPECT_EQ(IndexByte(*chunk, 0, 1), 3);
            EXPECT_EQ(IndexByte(*chunk, 0, 2), 6);
            EXPECT_EQ(IndexByte(*chunk, 0, 3), 9);
        }
    }
    // After the restart, only slot 0 is used, 0xFE marks its end, and the byte after it is 0.
    EXPECT_EQ(IndexByte(*chunk, 0, 0), 12);
    EXPECT_EQ(IndexByte(*chunk, 0, 1), 0xFE);
    EXPECT_EQ(IndexByte(*chunk, 0, 2), 0);
    EXPECT_EQ(chunk->items[Vok::kItemPackedWeights][0], 0xFF000000u);

    // An influence on a vertex past the chunk is skipped.
    Vok::InfluenceEntry outside{0, {Vok::Influence{2, 1.0f, {0, 0, 0}}, Vok::Influence{7, 1.0f, {0, 0, 0}}}};
    // Vertex 7 lies past the chunk's three vertices and is dropped, while vertex 2 in the same
    // entry is still written.
    Probe::EnterInfluences({outside}, 6, chunks);
    EXPECT_EQ(IndexByte(*chunk, 2, 0), 15);
}

// The first bone is the root. A later bone with an empty, unknown or self parent is hung under it,
// which gives root four children.
TEST(MeshSkin, BoneTreeAndAttachmentPoints) {
    Geom g;
    const Bytes bytes = Im({InfoIm(102, 1, 1, 1), Chnk(Matl(), GeomChunk(g)),
                            Infl({{"root", "", {}}, {"arm", "root", {}}, {"lost", "nobody", {}}, {"self", "self", {}},
                                  {"second", "", {}}}),
                            Atch({"a.lamp", "Ab", "door"})});
    // The info declares one bone while five are stored, and the load still returns 0.
    Mesh m = LoadIm(bytes, false);
    ASSERT_EQ(m.code, 0);
    const Vok::ParticleBone *root = m.def->GetSkeletonRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->name, "root");
    EXPECT_EQ(root->children.size(), 4u); // arm, lost, self, second
    EXPECT_STREQ(m.def->GetBoneParentName(2), "root");
    EXPECT_STREQ(m.def->GetBoneParentName(3), "root");
    EXPECT_STREQ(m.def->GetBoneParentName(4), "root");

    Vok::ParticleStructure structure;
    std::vector<std::unique_ptr<Vok::AttachmentPoint>> made;
    // The points are handed over as unique_ptrs in made; only two of the three names yield one,
    // and door yields none.
    m.def->AddAttachmentPoints(structure, made);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_STREQ(made[0]->name, "a.lamp");
    EXPECT_STREQ(made[1]->name, "Ab");
}

namespace {
// SetTexture reports code 2 for every texture; the using declaration keeps the base overloads
// visible.
class Refusing : public Vok::MeshMaterial {
public:
    using MeshMaterial::MeshMaterial;
    using MeshMaterial::SetTexture;
    int SetTexture(int, Vok::ResourceDatabase *, const char *, float) override { return 2; }
};
// Each material it returns is a Refusing one, with flag 8 set or cleared from bit3.
class RefusingMaterials : public Materials {
public:
    explicit RefusingMaterials(bool bit3) : bit3_(bit3) {}
    std::shared_ptr<Vok::MeshMaterial> GetMaterial(const Vok::PString &name, int &code) override {
        code = 0;
        auto m = std::make_shared<Refusing>(name);
        m->SetFlag(8, bit3_);
        return m;
    }

private:
    bool bit3_;
};
} // namespace

// Textures are tried only in ResolveTextures, after Load. A code-2 refusal is recorded in the
// failed list only when flag 8 is clear.
TEST(MeshSkin, TexturesRefusedWithCode2) {
    const Bytes bytes = Im({InfoIm(101, 1), Chnk(Matl(103, "m", 1, 10, {"wood.tga"}), GeomChunk(Geom()))});
    RefusingMaterials quiet(true), loud(false);
    Mesh a = LoadIm(bytes, false, MeshSettings(), &quiet);
    ASSERT_EQ(a.code, 0);
    a.def->ResolveTextures();
    EXPECT_TRUE(a.def->GetFailedTextures().empty());
    Mesh b = LoadIm(bytes, false, MeshSettings(), &loud);
    ASSERT_EQ(b.code, 0);
    b.def->ResolveTextures();
    ASSERT_EQ(b.def->GetFailedTextures().size(), 1u);
    EXPECT_EQ(b.def->GetFailedTextures()[0].name, "wood.tga");
}

TEST(MeshSkin, BoundsAndTexelScaleOfTwoTriangles) {
    // A large triangle with ratio 1 (weight 50) and a small one with ratio
    // 100 (weight 0.5): mean (100 + 100) / 101, the scale 8 x mean.
    Geom big;
    big.pos = {0, 0, 0, 10, 0, 0, 0, 10, 0};
    big.uv = {0, 0, 10, 0, 0, 10};
    Geom small;
    small.pos = {0, 0, -1, 1, 0, -1, 0, 1, -1};
    small.uv = {0, 0, 0.01f, 0, 0, 0.01f};
    // One chunk per triangle: x and y bounds come from the big triangle, the negative z from the
    // small one.
    Mesh m = LoadIm(Im({InfoIm(101, 2), Chnk(Matl(), GeomChunk(big)), Chnk(Matl(), GeomChunk(small))}), false);
    ASSERT_EQ(m.code, 0);
    // 8 x 200 / 101 is about 15.842.
    EXPECT_NEAR(m.def->GetTexelScale(), 8.0 * 200.0 / 101.0, 1e-3);
    EXPECT_FLOAT_EQ(m.def->GetBoundsMax()[0], 10.0f);
    EXPECT_FLOAT_EQ(m.def->GetBoundsMax()[1], 10.0f);
    EXPECT_FLOAT_EQ(m.def->GetBoundsMin()[2], -1.0f);
    EXPECT_FLOAT_EQ(m.def->GetBoundsMax()[2], 0.0f);
    // The oriented box (a box over the chunks' boxes) encloses both.
    float corners[24];
    m.def->GetOrientedBox().CalcCorners(corners);
    float hi = -1e9f;
    // Only the x coordinate of each corner (every third float) is checked.
    for (int i = 0; i < 8; ++i) hi = std::max(hi, corners[3 * i]);
    EXPECT_GE(hi, 10.0f - 1e-3f);
}
