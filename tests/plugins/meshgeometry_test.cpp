// Where each block of a GEOM lands in the loaded chunk: every vertex, set,
// normal, colour, face normal and extra vector of the hand-built bytes has
// a value of its own, so a block read from the wrong place or with the
// wrong stride shows. Also the whole-file read of a large mesh file.
#include "meshtestkit.h"

#include "common/temp_folder.h"
#include "vokbase/BulkMemory.h"
#include "vokdraw/MeshModel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

using namespace meshkit;

namespace {

// 3 vertices, one face (indices 2, 0, 1), one face normal. Vertex v's
// position is (10v+1, 10v+2, 10v+3); set s's pair (100s+10v+1, 100s+10v+2);
// normal (-v-1, -v-2, -v-3); colour 0xAA000000 + v; the face normal
// (7, 8, 9); extra vector v (1000+v, 2000+v, 3000+v).
Bytes Geometry(uint32_t version, uint32_t sets, bool extra) {
    Bytes p = U32({version, 4});
    if (version > 200) p = Cat({p, U32({extra ? 1u : 0u})});
    p = Cat({p, F32({0.0f}), U32({3, 1, 3, 1})});
    if (version >= 103 && version <= 199) p = Cat({p, U32({sets})});
    p = Cat({p, U32({0})});
    if (version == 200 || version == 201) p = Cat({p, PS("")});
    for (uint32_t v = 0; v < 3; ++v) {
        const float b = float(10 * v);
        p = Cat({p, F32({b + 1, b + 2, b + 3})});
        for (uint32_t s = 0; s < sets; ++s) p = Cat({p, F32({float(100 * s) + b + 1, float(100 * s) + b + 2})});
    }
    p = Cat({p, U16({2, 0, 1})});
    for (uint32_t v = 0; v < 3; ++v) p = Cat({p, F32({-float(v) - 1, -float(v) - 2, -float(v) - 3})});
    if (version >= 104 && version <= 199) p = Cat({p, U32({0xAA000000u, 0xAA000001u, 0xAA000002u})});
    p = Cat({p, F32({7, 8, 9})});
    if (extra)
        for (uint32_t v = 0; v < 3; ++v)
            p = Cat({p, F32({1000.0f + float(v), 2000.0f + float(v), 3000.0f + float(v)})});
    return Chunk("GEOM", p);
}

struct Loaded {
    int code = -1;
    std::unique_ptr<MorvexIndexedMeshResource> resource;
    std::unique_ptr<MorvexIndexedMeshDefinition> def;
};

Loaded Load(const Bytes &geom) {
    static Materials materials;
    Display display(false);
    static Bytes bytes;
    bytes = Im({InfoIm(101, 1), Chnk(Matl(), geom)});
    Loaded out;
    out.resource = std::make_unique<MorvexIndexedMeshResource>(Vok::PString("x/y/mesh.im"), nullptr);
    out.def = std::make_unique<MorvexIndexedMeshDefinition>(MeshSettings());
    out.def->SetFileData(bytes.data(), bytes.size());
    out.code = out.def->Load(&display, &materials, out.resource.get(), Vok::PString("x/y/mesh.im"), 0x12345678u);
    return out;
}

TEST(MeshGeometryBlocks, EveryBlockLandsInItsItem) {
    Loaded a = Load(Geometry(150, 3, false));
    ASSERT_EQ(a.code, 0);
    const MorvexIndexedMeshDefinition &d = *a.def;
    ASSERT_EQ(d.GetVertexCount(0), 3u);
    ASSERT_EQ(d.GetTextureSetCount(0), 3u);
    float pos[9];
    d.CopyPositions(0, pos, 12);
    EXPECT_EQ(std::vector<float>(pos, pos + 9), (std::vector<float>{1, 2, 3, 11, 12, 13, 21, 22, 23}));
    for (uint32_t s = 0; s < 3; ++s) {
        float uv[6];
        d.CopyTextureSet(0, s, uv, 8);
        const float o = float(100 * s);
        EXPECT_EQ(std::vector<float>(uv, uv + 6), (std::vector<float>{o + 1, o + 2, o + 11, o + 12, o + 21, o + 22}))
            << "set " << s;
    }
    uint16_t index[3];
    d.CopyIndices(0, index);
    EXPECT_EQ(std::vector<uint16_t>(index, index + 3), (std::vector<uint16_t>{2, 0, 1}));
    float normals[9];
    d.CopyNormals(0, normals, 12);
    EXPECT_EQ(std::vector<float>(normals, normals + 9), (std::vector<float>{-1, -2, -3, -2, -3, -4, -3, -4, -5}));
    uint32_t colours[3];
    d.CopyColours(0, false, 0, colours);
    EXPECT_EQ(std::vector<uint32_t>(colours, colours + 3),
              (std::vector<uint32_t>{0xAA000000u, 0xAA000001u, 0xAA000002u}));
    ASSERT_EQ(d.GetFaceNormalCount(0), 1u);
    float face[3];
    d.CopyFaceNormals(0, face);
    EXPECT_EQ(std::vector<float>(face, face + 3), (std::vector<float>{7, 8, 9}));
}

TEST(MeshGeometryBlocks, ExtraVectorsAndTheItemsTheFileLacks) {
    Loaded a = Load(Geometry(201, 1, true));
    ASSERT_EQ(a.code, 0);
    const Vok::GeometryChunk &chunk = *(*a.def->GetChunks())[0];
    const float *extra = Vok::ItemFloats(chunk, Vok::kItemExtra);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(std::vector<float>(extra, extra + 9),
              (std::vector<float>{1000, 2000, 3000, 1001, 2001, 3001, 1002, 2002, 3002}));
    // No colours in a 201 file: each vertex gets the load's colour value.
    const uint32_t *colours = Vok::ItemWords(const_cast<Vok::GeometryChunk &>(chunk), Vok::kItemColour);
    ASSERT_NE(colours, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(colours, colours + 3), (std::vector<uint32_t>(3, 0x12345678u)));
    const float *uv = Vok::ItemFloats(chunk, Vok::kItemTexture0);
    ASSERT_NE(uv, nullptr);
    EXPECT_EQ(std::vector<float>(uv, uv + 6), (std::vector<float>{1, 2, 11, 12, 21, 22}));
    float face[3];
    a.def->CopyFaceNormals(0, face);
    EXPECT_EQ(std::vector<float>(face, face + 3), (std::vector<float>{7, 8, 9}));

    // Without the flag the same vertices load with no extra item.
    Loaded b = Load(Geometry(201, 1, false));
    ASSERT_EQ(b.code, 0);
    EXPECT_FALSE(Vok::HasItem(*(*b.def->GetChunks())[0], Vok::kItemExtra));
}

// A file large enough to be read into mapped pages (and not a whole number
// of them) comes back byte for byte; one byte short of its length it is
// still read whole.
TEST(MeshGeometryBlocks, LargeFileReadWhole) {
    testutil::TempFolder dir;
    for (size_t size : {size_t(5) * 1024 * 1024 + 7, size_t(4) * 1024 * 1024 - 1}) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 2654435761u >> 24);
        const std::string path = dir.File("big.im");
        FILE *out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, size, out), size);
        std::fclose(out);
        Vok::MemoryFile file;
        ASSERT_TRUE(file.Open(path.c_str()));
        ASSERT_EQ(file.Length(), size);
        std::vector<uint8_t> back(size);
        ASSERT_TRUE(file.ReadBytes(back.data(), size));
        EXPECT_TRUE(back == bytes) << size;
        EXPECT_FALSE(file.ReadBytes(back.data(), 1)); // nothing past the end
        file.Close();
        EXPECT_TRUE(file.Empty());
    }
}

// A chunk large enough that its arrays live in huge-page regions: 6,000
// faces, 18,000 vertices, two texture sets and colours (version 150), every
// value its own. Vertex v's position is (10v+1, 10v+2, 10v+3), set s's pair
// (500000s+10v+1, 500000s+10v+2), normal (-v, -v-0.5, -v-0.25), colour
// 0xBB000000 + v; face f's indices (3f+2, 3f, 3f+1), its normal (f, f+0.5, -f).
constexpr uint32_t kBigFaces = 6000;
constexpr uint32_t kBigVertices = 3 * kBigFaces;

void Append(Bytes &out, const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    out.insert(out.end(), b, b + n);
}

Bytes BigGeometry() {
    Bytes p = Cat({U32({150, 4}), F32({0.0f}), U32({kBigVertices, kBigFaces, kBigVertices, kBigFaces, 2, 0})});
    for (uint32_t v = 0; v < kBigVertices; ++v) {
        const float b = float(10 * v);
        const float vertex[7] = {b + 1, b + 2, b + 3, b + 1, b + 2, 500000.0f + b + 1, 500000.0f + b + 2};
        Append(p, vertex, sizeof vertex);
    }
    for (uint32_t f = 0; f < kBigFaces; ++f) {
        const uint16_t face[3] = {uint16_t(3 * f + 2), uint16_t(3 * f), uint16_t(3 * f + 1)};
        Append(p, face, sizeof face);
    }
    for (uint32_t v = 0; v < kBigVertices; ++v) {
        const float normal[3] = {-float(v), -float(v) - 0.5f, -float(v) - 0.25f};
        Append(p, normal, sizeof normal);
    }
    for (uint32_t v = 0; v < kBigVertices; ++v) {
        const uint32_t colour = 0xBB000000u + v;
        Append(p, &colour, 4);
    }
    for (uint32_t f = 0; f < kBigFaces; ++f) {
        const float normal[3] = {float(f), float(f) + 0.5f, -float(f)};
        Append(p, normal, sizeof normal);
    }
    return Chunk("GEOM", p);
}

// The arrays of a loaded definition come from huge-page regions (and go
// back with it) and read back value for value.
TEST(MeshGeometryBlocks, LargeChunkArraysReadBackEqual) {
    const size_t before = Vok::BulkMemory::GetStats().liveBlocks;
    {
        Loaded a = Load(BigGeometry());
        ASSERT_EQ(a.code, 0);
        // Positions, two sets, normals, colours and face normals at least.
        EXPECT_GE(Vok::BulkMemory::GetStats().liveBlocks, before + 6);
        const MorvexIndexedMeshDefinition &d = *a.def;
        ASSERT_EQ(d.GetVertexCount(0), kBigVertices);
        ASSERT_EQ(d.GetTextureSetCount(0), 2u);
        ASSERT_EQ(d.GetFaceNormalCount(0), kBigFaces);
        std::vector<float> pos(kBigVertices * 3), normals(kBigVertices * 3), faces(kBigFaces * 3);
        std::vector<float> uv0(kBigVertices * 2), uv1(kBigVertices * 2);
        std::vector<uint16_t> index(kBigVertices);
        std::vector<uint32_t> colours(kBigVertices);
        d.CopyPositions(0, pos.data(), 12);
        d.CopyTextureSet(0, 0, uv0.data(), 8);
        d.CopyTextureSet(0, 1, uv1.data(), 8);
        d.CopyIndices(0, index.data());
        d.CopyNormals(0, normals.data(), 12);
        d.CopyColours(0, false, 0, colours.data());
        d.CopyFaceNormals(0, faces.data());
        size_t wrong = 0;
        for (uint32_t v = 0; v < kBigVertices; ++v) {
            const float b = float(10 * v);
            wrong += pos[3 * v] != b + 1 || pos[3 * v + 1] != b + 2 || pos[3 * v + 2] != b + 3;
            wrong += uv0[2 * v] != b + 1 || uv0[2 * v + 1] != b + 2;
            wrong += uv1[2 * v] != 500000.0f + b + 1 || uv1[2 * v + 1] != 500000.0f + b + 2;
            wrong += normals[3 * v] != -float(v) || normals[3 * v + 1] != -float(v) - 0.5f ||
                     normals[3 * v + 2] != -float(v) - 0.25f;
            wrong += colours[v] != 0xBB000000u + v;
        }
        for (uint32_t f = 0; f < kBigFaces; ++f) {
            wrong += index[3 * f] != 3 * f + 2 || index[3 * f + 1] != 3 * f || index[3 * f + 2] != 3 * f + 1;
            wrong += faces[3 * f] != float(f) || faces[3 * f + 1] != float(f) + 0.5f || faces[3 * f + 2] != -float(f);
        }
        EXPECT_EQ(wrong, 0u);
    }
    EXPECT_EQ(Vok::BulkMemory::GetStats().liveBlocks, before);
}

} // namespace
