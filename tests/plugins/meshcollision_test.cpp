// The indexed mesh definition's collision tree: the geometry interface the
// tree reads triangles through (triangle addressing of lists, strips and
// fans, identifiers that would alias), the background job on the overlapped
// resource system (started by a load, finished on the caller, taken back when
// still queued), and the face queries of the triangle geometry layer.
#include "kelvaro/plugins/MeshDefinition.h"
#include "kelvaro/plugins/OverlappedResource.h"
#include "meshtestkit.h"
#include "vokdraw/TriangleGeometry.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace meshkit;

// Two one-triangle chunks: (0,0,0), (1,0,0), (0,1,0) and the same at z = 1.
Bytes TwoLayers() {
    Geom low;
    Geom high;
    high.pos = {0, 0, 1, 1, 0, 1, 0, 1, 1};
    return Im({InfoIm(101, 2), Chnk(Matl(), GeomChunk(low)), Chnk(Matl(), GeomChunk(high))});
}

struct Loaded {
    Bytes bytes;
    Materials materials;
    Display display;
    std::unique_ptr<MorvexIndexedMeshDefinition> definition;
    explicit Loaded(Bytes b) : bytes(std::move(b)), definition(std::make_unique<MorvexIndexedMeshDefinition>(MeshSettings())) {
        definition->SetFileData(bytes.data(), bytes.size());
        code = definition->Load(&display, &materials, nullptr, Vok::PString("layers.im"), 0xFFFFFFFFu);
    }
    int code = -1;
};

void ExpectLayerHits(const MXAxisBoxTree &tree) {
    MXSegmentResult r;
    const float from[3] = {0.25f, 0.25f, 5}, to[3] = {0.25f, 0.25f, -5};
    ASSERT_TRUE(tree.TestSegment(r, to, from));
    EXPECT_NEAR(r.t, 0.4f, 1e-6f);
    EXPECT_NEAR(r.point[2], 1.0f, 1e-6f);
    EXPECT_NEAR(r.normal[2], 1.0f, 1e-6f);
    EXPECT_EQ(r.id, 0x00010000);
    const float missFrom[3] = {0.75f, 0.75f, 5}, missTo[3] = {0.75f, 0.75f, -5};
    EXPECT_FALSE(tree.TestSegment(r, missTo, missFrom));
    const float lowFrom[3] = {0.25f, 0.25f, 0.5f}, lowTo[3] = {0.25f, 0.25f, -0.5f};
    ASSERT_TRUE(tree.TestSegment(r, lowTo, lowFrom));
    EXPECT_EQ(r.id, 0);
    EXPECT_NEAR(r.t, 0.5f, 1e-6f);
}

TEST(MeshCollision, NoSystemNoJobNoTree) {
    ASSERT_EQ(OverlappedResourceSystem::Get(), nullptr);
    Loaded mesh(TwoLayers());
    ASSERT_EQ(mesh.code, 0);
    EXPECT_EQ(mesh.definition->GetCollisionJob(), nullptr);
    EXPECT_EQ(mesh.definition->GetCollisionTree(), nullptr);
    EXPECT_EQ(mesh.definition->GetCollisionJob(), nullptr);
}

TEST(MeshCollision, LoadStartsTheJobAndTheCallerFinishesIt) {
    OverlappedResourceSystem system;
    Loaded mesh(TwoLayers());
    ASSERT_EQ(mesh.code, 0);
    Overlapped *job = mesh.definition->GetCollisionJob();
    ASSERT_NE(job, nullptr);
    ASSERT_NE(job->request, nullptr);
    // Wait for the worker's build, then ask: the finishing step runs here.
    job->Poll(true);
    const MXAxisBoxTree *tree = mesh.definition->GetCollisionTree();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(mesh.definition->GetCollisionJob(), nullptr);
    EXPECT_EQ(tree->TriangleCount(), 2u);
    EXPECT_EQ(mesh.definition->GetCollisionRefusedCount(), 0u);
    ExpectLayerHits(*tree);
    EXPECT_EQ(mesh.definition->GetCollisionTree(), tree); // kept
}

TEST(MeshCollision, QueuedJobGivesNoTreeUntilCompleted) {
    OverlappedResourceSystem system(false); // no worker: the job stays queued
    Loaded mesh(TwoLayers());
    ASSERT_EQ(mesh.code, 0);
    ASSERT_NE(mesh.definition->GetCollisionJob(), nullptr);
    EXPECT_EQ(mesh.definition->GetCollisionTree(), nullptr);
    EXPECT_EQ(system.QueuedCount(), 1u);
    // Completing a queued request takes it back and runs both steps here.
    mesh.definition->GetCollisionJob()->Poll(true);
    EXPECT_EQ(system.QueuedCount(), 0u);
    const MXAxisBoxTree *tree = mesh.definition->GetCollisionTree();
    ASSERT_NE(tree, nullptr);
    ExpectLayerHits(*tree);
}

TEST(MeshCollision, DestroyingTheDefinitionCompletesItsJob) {
    OverlappedResourceSystem system(false);
    Loaded mesh(TwoLayers());
    ASSERT_EQ(mesh.code, 0);
    EXPECT_EQ(system.QueuedCount(), 1u);
    mesh.definition.reset();
    EXPECT_EQ(system.QueuedCount(), 0u);
}

TEST(MeshCollision, AFailedBuildIsNotStartedAgain) {
    OverlappedResourceSystem system;
    // Only a degenerate triangle: the tree refuses it and builds nothing.
    Geom flat;
    flat.pos = {0, 0, 0, 1, 0, 0, 2, 0, 0};
    Loaded mesh(Im({InfoIm(101, 1), Chnk(Matl(), GeomChunk(flat))}));
    ASSERT_EQ(mesh.code, 0);
    ASSERT_NE(mesh.definition->GetCollisionJob(), nullptr);
    mesh.definition->GetCollisionJob()->Poll(true);
    EXPECT_EQ(mesh.definition->GetCollisionTree(), nullptr);
    EXPECT_EQ(mesh.definition->GetCollisionJob(), nullptr);
    EXPECT_EQ(mesh.definition->GetCollisionTree(), nullptr);
    EXPECT_EQ(mesh.definition->GetCollisionJob(), nullptr);
}

// ---------------------------------------------------------------- geometry interface

std::shared_ptr<Vok::GeometryChunk> MakeChunk(uint32_t kind, std::vector<float> positions, std::vector<uint16_t> indices,
                                              uint32_t faces) {
    auto chunk = std::make_shared<Vok::GeometryChunk>();
    chunk->flags = kind;
    chunk->positions.assign(positions.begin(), positions.end());
    chunk->indices.assign(indices.begin(), indices.end());
    chunk->faceCount = faces;
    return chunk;
}

TEST(MeshCollision, GeometryReadsFacesByTheirAddressing) {
    // Four points of a unit square at heights 0..3, addressed three ways.
    const std::vector<float> square = {0, 0, 0, 1, 0, 1, 0, 1, 2, 1, 1, 3};
    auto chunks = std::make_shared<ChunkArray>();
    chunks->push_back(MakeChunk(Vok::kPrimTriangles, square, {0, 1, 2, 1, 3, 2}, 2));
    chunks->push_back(MakeChunk(Vok::kPrimTriangleStrip, square, {0, 1, 2, 3}, 2));
    chunks->push_back(MakeChunk(Vok::kPrimTriangleFan, square, {0, 1, 3, 2}, 2));
    CollisionGeometrySharingInterface geometry(chunks);
    struct Case {
        uint32_t id;
        float z[3]; // the corners' heights name the points
    };
    const Case cases[] = {
        {0x00000000, {0, 1, 2}}, {0x00000003, {1, 3, 2}},  // list: 3f, 3f+1, 3f+2
        {0x00010000, {0, 1, 2}}, {0x00010003, {1, 3, 2}},  // strip: the odd face swaps its last two
        {0x00020000, {0, 1, 3}}, {0x00020003, {0, 3, 2}},  // fan: always from position 0
        {0x00020006, {0, 0, 0}}, {0x00030000, {0, 0, 0}},  // past the faces, past the chunks
    };
    for (const Case &c : cases) {
        float corners[3][3];
        geometry.GetTriangle(c.id, corners);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(corners[k][2], c.z[k]) << std::hex << c.id << " corner " << k;
    }
    MXAxisBoxTree tree;
    tree.BeginBuild(&geometry);
    EXPECT_EQ(geometry.Feed(tree), 0u);
    ASSERT_TRUE(tree.FinishBuild());
    EXPECT_EQ(tree.TriangleCount(), 6u);
}

TEST(MeshCollision, FeedLeavesOutFacesWhoseIdentifierWouldAlias) {
    // 21,850 list faces: face 21,845 starts at index position 65,535, the
    // last that fits 16 bits; the four after it are left out, as is a face
    // naming a vertex that does not exist.
    const uint32_t faces = 21850;
    std::vector<uint16_t> indices;
    for (uint32_t f = 0; f < faces; ++f) indices.insert(indices.end(), {0, 1, 2});
    indices[30] = 7; // face 10
    auto chunks = std::make_shared<ChunkArray>();
    chunks->push_back(MakeChunk(Vok::kPrimTriangles, {0, 0, 0, 1, 0, 0, 0, 1, 0}, indices, faces));
    CollisionGeometrySharingInterface geometry(chunks);
    MXAxisBoxTree tree;
    tree.BeginBuild(&geometry);
    EXPECT_EQ(geometry.Feed(tree), 5u);
    ASSERT_TRUE(tree.FinishBuild());
    EXPECT_EQ(tree.TriangleCount(), faces - 5);
    MXSegmentResult r;
    const float from[3] = {0.25f, 0.25f, 1}, to[3] = {0.25f, 0.25f, -1};
    ASSERT_TRUE(tree.TestSegment(r, to, from));
    EXPECT_EQ(uint32_t(r.id) & 0xFFFF0000u, 0u);
    EXPECT_LE(uint32_t(r.id) & 0xFFFFu, 65535u);
}

// ---------------------------------------------------------------- face queries

class Faces : public Vok::TriangleGeometry {
public:
    ChunkArray chunks;
    std::vector<std::shared_ptr<Vok::MeshMaterial>> materials;

protected:
    const Vok::GeometryChunk *GetFaceChunk(uint32_t i) const override {
        return i < chunks.size() ? chunks[i].get() : nullptr;
    }
    Vok::MeshMaterial *GetFaceChunkMaterial(uint32_t i) const override {
        return i < materials.size() ? materials[i].get() : nullptr;
    }
};

TEST(TriangleGeometry, FaceCornersCentreNormalNeighbourAndMaterial) {
    Faces g;
    // Strip of two faces, then a chunk with a degenerate face and stored normals absent.
    g.chunks.push_back(MakeChunk(Vok::kPrimTriangleStrip, {0, 0, 0, 3, 0, 0, 0, 3, 0, 3, 3, 0}, {0, 1, 2, 3}, 2));
    g.chunks.push_back(MakeChunk(Vok::kPrimTriangles, {0, 0, 0, 1, 1, 1, 2, 2, 2}, {0, 1, 2}, 1));
    g.materials.push_back(std::make_shared<Vok::MeshMaterial>(Vok::PString("first")));
    float out[3];
    const Vok::ConstFaceDescriptor odd{&g, 1, 0};
    // Odd strip face: positions 1, 3, 2.
    ASSERT_TRUE(g.GetFaceVertex(odd, 1, out));
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[1], 3.0f);
    ASSERT_TRUE(g.GetFaceCentre(odd, out));
    EXPECT_FLOAT_EQ(out[0], 6.0f * 0.33333334f);
    EXPECT_FLOAT_EQ(out[1], 6.0f * 0.33333334f);
    ASSERT_TRUE(g.GetFaceNormal(odd, out)); // (3,3)-(3,0) x (0,3)-(3,0): +z
    EXPECT_FLOAT_EQ(out[2], 1.0f);
    const Vok::ConstFaceDescriptor flat{&g, 0, 1};
    ASSERT_TRUE(g.GetFaceNormal(flat, out));
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_FALSE(g.GetFaceVertex({&g, 2, 0}, 0, out));  // past the faces
    EXPECT_FALSE(g.GetFaceVertex({&g, 0, 0}, 3, out));  // no fourth corner
    EXPECT_FALSE(g.GetFaceNormal({&g, 0, 5}, out));     // no such chunk
    // Stored face normals win.
    g.chunks[1]->faceNormals = {0, 1, 0};
    ASSERT_TRUE(g.GetFaceNormal(flat, out));
    EXPECT_EQ(out[1], 1.0f);
    // Neighbours: chunk in the high 16 bits, face in the low; all ones is none.
    Vok::ConstFaceDescriptor n;
    EXPECT_FALSE(g.GetFaceNeighbour(odd, 0, n)); // no records
    const uint32_t records[6] = {0x00010000u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x00000000u, 0xFFFFFFFFu, 0xFFFFFFFFu};
    g.chunks[0]->faceNeighbors.assign(reinterpret_cast<const uint8_t *>(records),
                                      reinterpret_cast<const uint8_t *>(records) + sizeof records);
    ASSERT_TRUE(g.GetFaceNeighbour({&g, 0, 0}, 0, n));
    EXPECT_EQ(n.chunk, 1u);
    EXPECT_EQ(n.face, 0u);
    EXPECT_EQ(n.geometry, &g);
    EXPECT_FALSE(g.GetFaceNeighbour({&g, 0, 0}, 1, n));
    ASSERT_TRUE(g.GetFaceNeighbour(odd, 0, n));
    EXPECT_EQ(n.face, 0u);
    EXPECT_FALSE(g.GetFaceNeighbour({&g, 2, 0}, 0, n)); // past the records
    EXPECT_EQ(g.GetFaceMaterial(odd), g.materials[0].get());
    EXPECT_EQ(g.GetFaceMaterial(flat), nullptr);
    // The culled frame decides whether an update is needed.
    EXPECT_FALSE(g.NeedsUpdate(0));
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
    g.StoreMatrix(nullptr, identity, 9);
    EXPECT_TRUE(g.NeedsUpdate(10));
    EXPECT_FALSE(g.NeedsUpdate(9));
    EXPECT_EQ(g.GetStoredMatrix()[12], 5.0f);
}

TEST(TriangleGeometry, FaceIndexPositionsTable) {
    struct Case {
        uint32_t kind, face;
        bool ok;
        uint32_t p[3];
    };
    const Case cases[] = {
        {Vok::kPrimTriangles, 2, true, {6, 7, 8}},     {Vok::kPrimTriangleStrip, 2, true, {2, 3, 4}},
        {Vok::kPrimTriangleStrip, 3, true, {3, 5, 4}}, {Vok::kPrimTriangleFan, 3, true, {0, 4, 5}},
        {Vok::kPrimLines, 0, false, {0, 0, 0}},       {0, 0, false, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        uint32_t p[3] = {0, 0, 0};
        EXPECT_EQ(Vok::FaceIndexPositions(c.kind, c.face, p), c.ok) << c.kind;
        if (c.ok) {
            EXPECT_EQ(std::vector<uint32_t>(p, p + 3), std::vector<uint32_t>(c.p, c.p + 3)) << c.kind;
        }
    }
    // A face count that would take 3 x face past 32 bits reads nothing.
    auto chunk = MakeChunk(Vok::kPrimTriangles, {0, 0, 0}, {0, 0, 0}, 0xFFFFFFFFu);
    const float *corners[3];
    EXPECT_FALSE(Vok::GetFaceCorners(*chunk, 0x55555556u, corners));
    EXPECT_TRUE(Vok::GetFaceCorners(*chunk, 0, corners));
}

} // namespace
