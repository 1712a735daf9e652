// Building a definition from another one through its query interface (the
// steps of a configuration-data load): chunks, materials (power x 128,
// undecorated names given a decorated one), bones and attachment points, and
// a text mesh, whose layout is not known, failing with 3.
#include "kelvaro/plugins/MeshDefinition.h"
#include "meshtestkit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace meshkit;

// Names its materials by the stored part only (no decoration), as a
// material family might.
class PlainNames : public Materials {
public:
    // When plain is set, the material is renamed to the text after the last '*'. A name with no
    // '*' makes find_last_of return npos, and npos + 1 wraps to 0, so the whole name is kept.
    std::shared_ptr<Vok::MeshMaterial> GetMaterial(const Vok::PString &name, int &code) override {
        auto m = Materials::GetMaterial(name, code);
        if (m && plain) {
            std::string text = static_cast<const char *>(name);
            m->SetName(Vok::PString(text.substr(text.find_last_of('*') + 1).c_str()));
        }
        return m;
    }
    bool plain = false;
};

// Source loads a version-102 mesh with two chunks. Chunk 0 is named body, with a textured material
// of colour 0.5 and power 12. Chunk 1 sits at z = 2 and reaches x = 4. There are two bones and two
// attachment points; arm's second entry, on chunk 0, has no influences.
struct Source {
    Bytes bytes;
    PlainNames materials;
    Display display;
    MorvexIndexedMeshDefinition definition{MeshSettings()};
    int code;
    explicit Source(bool plain) {
        materials.plain = plain;
        Geom first;
        first.name = "body";
        Geom second;
        second.pos = {0, 0, 2, 4, 0, 2, 0, 2, 2};
        bytes = Im({InfoIm(102, 2, 2, 2), Chnk(Matl(103, "t.m.onetex", 0.5f, 12.0f, {"skin.texture"}), GeomChunk(first)),
                    Chnk(Matl(), GeomChunk(second)),
                    Infl({{"root", "", {{0, {{0, 1.0f}, {1, 0.5f}}}}}, {"arm", "root", {{1, {{2, 0.25f}}}, {0, {}}}}}),
                    Atch({"a.hand:arm", "p.light"})});
        definition.SetFileData(bytes.data(), bytes.size());
        code = definition.Load(&display, &materials, nullptr, Vok::PString("src.im"), 0xFFFFFFFFu);
    }
};

// LoadFromSource reads the loaded definition only through its query calls, with no resource.
TEST(MeshFromSource, CopiesEverythingTheQueryInterfaceGives) {
    Source src(false);
    ASSERT_EQ(src.code, 0);
    const MorvexIndexedMeshDefinition &s = src.definition;
    Materials materials;
    Display display;
    MorvexIndexedMeshDefinition copy{MeshSettings()};
    ASSERT_EQ(copy.LoadFromSource(&display, &materials, nullptr, s, Vok::PString("x/copy.imtxt"), 0x11223344u), 0);
    ASSERT_EQ(copy.GetNumChunks(), 2u);
    // Two chunks of three vertices and one face each give 6 and 2.
    EXPECT_EQ(copy.GetTotalVertices(), 6u);
    EXPECT_EQ(copy.GetTotalFaces(), 2u);
    for (uint32_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        ASSERT_EQ(copy.GetVertexCount(c), 3u);
        float a[9], b[9];
        // The strides 12 and 8 match packed three-float positions and two-float pairs, filling 9
        // and 6 floats for three vertices.
        s.CopyPositions(c, a, 12);
        copy.CopyPositions(c, b, 12);
        EXPECT_EQ(std::vector<float>(a, a + 9), std::vector<float>(b, b + 9));
        uint16_t ia[3], ib[3];
        s.CopyIndices(c, ia);
        copy.CopyIndices(c, ib);
        EXPECT_EQ(std::vector<uint16_t>(ia, ia + 3), std::vector<uint16_t>(ib, ib + 3));
        float ta[6], tb[6];
        s.CopyTextureSet(c, 0, ta, 8);
        copy.CopyTextureSet(c, 0, tb, 8);
        EXPECT_EQ(std::vector<float>(ta, ta + 6), std::vector<float>(tb, tb + 6));
        EXPECT_EQ(copy.GetMaterialName(c), s.GetMaterialName(c)); // already decorated: kept
        // The copy stores the source's display power multiplied by 128.
        EXPECT_FLOAT_EQ(copy.GetDisplayMaterial(c).power, s.GetDisplayMaterial(c).power * 128.0f);
    }
    EXPECT_STREQ(static_cast<const char *>(copy.GetChunkName(0)), "body");
    EXPECT_EQ(copy.GetMaterialTextures(0).size(), 0u); // textures wait for the load's completion
    // One material request per chunk.
    EXPECT_EQ(materials.asked.size(), 2u);
    // Bones with their entries (the empty entry was dropped by the reader),
    // a skeleton and attachment points.
    ASSERT_EQ(copy.GetNumBones(), 2u);
    EXPECT_STREQ(static_cast<const char *>(copy.GetBoneName(1)), "arm");
    EXPECT_STREQ(static_cast<const char *>(copy.GetBoneParentName(1)), "root");
    ASSERT_EQ(copy.GetBoneEntryCount(0), 1u);
    EXPECT_EQ(copy.GetBoneEntryInfluenceCount(0, 0), 2u);
    EXPECT_EQ(copy.GetBoneEntryCount(1), 1u);
    EXPECT_EQ(copy.GetBoneEntryChunk(1, 0), 1u);
    ASSERT_NE(copy.GetSkeletonRoot(), nullptr);
    EXPECT_EQ(copy.GetChunkInfluencesPerVertex(0), 1u);
    ASSERT_EQ(copy.GetNumAttachments(), 2u);
    EXPECT_STREQ(static_cast<const char *>(copy.GetAttachmentName(0)), "a.hand:arm");
    float p[3];
    copy.GetAttachmentPosition(0, p);
    // Atch writes the position (1, 2, 3) for every point.
    EXPECT_EQ(p[2], 3.0f);
    // Bounds cover the second chunk: z up to 2, x up to 4.
    EXPECT_FLOAT_EQ(copy.GetBoundsMax()[2], 2.0f);
    EXPECT_FLOAT_EQ(copy.GetBoundsMax()[0], 4.0f);
    EXPECT_GT(copy.GetTexelScale(), 0.0f);
}

// Here the source's material carries only the stored part, t.m.onetex. The copy then asks its
// manager for a decorated name: the CreateMaterial prefix and the copy's name first, with the
// stored name between stars at the end.
TEST(MeshFromSource, UndecoratedNamesGetADecoratedOne) {
    Source src(true);
    ASSERT_EQ(src.code, 0);
    ASSERT_EQ(src.definition.GetMaterialName(0), "t.m.onetex");
    Materials materials;
    Display display;
    MorvexIndexedMeshDefinition copy{MeshSettings()};
    ASSERT_EQ(copy.LoadFromSource(&display, &materials, nullptr, src.definition, Vok::PString("x/copy.imtxt"), 0), 0);
    ASSERT_EQ(materials.asked.size(), 2u);
    const std::string &asked = materials.asked[0];
    const std::string head = "MorvexIndexedMeshDefinition::CreateMaterial> *copy*";
    EXPECT_EQ(asked.compare(0, head.size(), head), 0) << asked;
    EXPECT_EQ(asked.substr(asked.size() - 12), "*t.m.onetex*") << asked;
}

TEST(MeshFromSource, CodesOfTheLoads) {
    Source src(false);
    ASSERT_EQ(src.code, 0);
    Display display;
    MorvexIndexedMeshDefinition none{MeshSettings()};
    // Without a material manager the load returns 5.
    EXPECT_EQ(none.LoadFromSource(&display, nullptr, nullptr, src.definition, Vok::PString("c"), 0), 5);
    Materials refusing;
    // The copy asks for the already decorated name unchanged, so refusing it with 3 hits chunk 1
    // and the load returns 6.
    refusing.refuse[src.definition.GetMaterialName(1)] = 3;
    MorvexIndexedMeshDefinition missing{MeshSettings()};
    EXPECT_EQ(missing.LoadFromSource(&display, &refusing, nullptr, src.definition, Vok::PString("c"), 0), 6);
    // An empty source gives an empty definition.
    MorvexIndexedMeshDefinition empty{MeshSettings()}, fromEmpty{MeshSettings()};
    Materials materials;
    // A definition that was never loaded is a valid source and yields a definition with no chunks
    // and code 0.
    EXPECT_EQ(fromEmpty.LoadFromSource(&display, &materials, nullptr, empty, Vok::PString("c"), 0), 0);
    EXPECT_EQ(fromEmpty.GetNumChunks(), 0u);
}

} // namespace
