// Mesh instances: face addressing, normals, scale and opacity, ray tests
// (every triangle, and through a collision tree), copy on write, adding
// and appending chunks, culling and drawing, the instances the mesh
// resources make, and the skinned forms bending their chunks.
#include "meshtestkit.h"

#include "kelvaro/plugins/MXAxisBoxTree.h"
#include "kelvaro/plugins/MeshLODInstance.h"
#include "kelvaro/plugins/MeshProgressiveInstance.h"
#include "kelvaro/plugins/Registration.h"
#include "vokdraw/GeometryItems.h"

#include "common/ray.h"
#include "common/temp_folder.h"
#include "vokbase/File.h"
#include "vokstore/ResourceDatabase.h"
#include "vokstore/ResourceSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace meshkit;

namespace {

// One chunk: primitive flags, positions (x, y, z a vertex), indices, faces.
struct Shape {
    // Primitive kind bits as these tests use them: 4 is a triangle list (the default), 8 a strip,
    // 16 a fan. Adding 0x1000 makes a chunk that each instance copies for itself at set-up.
    uint32_t flags = 4;
    // Flat x, y, z triples. GeomOf takes the vertex count as pos.size() / 3, so a trailing partial
    // triple is never written.
    std::vector<float> pos;
    std::vector<uint16_t> idx;
    // Written as the face count independently of idx, so each shape must keep it consistent with
    // its kind: idx.size() / 3 for a list, idx.size() - 2 for a strip or fan (2, 3 and 2 in the
    // addressing test).
    uint32_t faces = 0;
    std::string material = "t.m.onetex";
    // Written as the chunk's name string; the skeleton tests match it against bone names, and an
    // empty name ties the chunk to no bone.
    std::string name;
};

// Builds a version 201 GEOM block: version, the shape's flags, then 0 so no extra vectors follow,
// a zero float, then vertex, face and index counts with no face normals. Each vertex carries its
// position plus a single (0, 0) texture pair. All normals are +z, and there are no colours, so the
// load fills colours from its colour argument.
Bytes GeomOf(const Shape &s) {
    const uint32_t n = uint32_t(s.pos.size() / 3);
    // The two zero words after the index count mean the block carries no face normals and nothing
    // else counted. The name string sits at the end of the header, before the vertex data.
    Bytes p = Cat({U32({201, s.flags, 0}), F32({0.0f}), U32({n, s.faces, uint32_t(s.idx.size()), 0, 0}), PS(s.name)});
    // Five floats a vertex, the position then one texture pair of zeros. This is the stride a 201
    // block with one texture set expects, so the vertices read back as positions and not shifted.
    for (uint32_t v = 0; v < n; ++v) p = Cat({p, F32({s.pos[3 * v], s.pos[3 * v + 1], s.pos[3 * v + 2], 0, 0})});
    // Sixteen-bit indices in order, one per entry of idx; their count was already written in the
    // header as idx.size().
    for (uint16_t i : s.idx) p = Cat({p, U16({i})});
    for (uint32_t v = 0; v < n; ++v) p = Cat({p, F32({0, 0, 1})});
    return Chunk("GEOM", p);
}

// Wraps the shapes in one ".im" image: an info block (102, chunk count), then a chunk of material
// and geometry per shape, in order, so chunk i and material i are shape i. The tail (an influence
// or progressive block) follows the last chunk inside the same image.
Bytes MeshOf(const std::vector<Shape> &shapes, const Bytes &tail = {}) {
    Bytes body = InfoIm(102, uint32_t(shapes.size()));
    for (const Shape &s : shapes) body = Cat({body, Chnk(Matl(103, s.material), GeomOf(s))});
    return Im({Cat({body, tail})});
}

// The triangle (0,0,z), (1,0,z), (0,1,z) as a list chunk.
Shape Triangle(float z, const std::string &material = "t.m.onetex") {
    Shape s;
    s.pos = {0, 0, z, 1, 0, z, 0, 1, z};
    // Counterclockwise seen from +z, so the face normal is (0, 0, 1). A ray coming from below hits
    // it only when its material is marked two-sided.
    s.idx = {0, 1, 2};
    s.faces = 1;
    s.material = material;
    return s;
}

// Five vertices on a zigzag, so that every face has its own corners.
const std::vector<float> kZigzag = {0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 2, 0, 0};

// Each test loads at most one definition at a time and makes instances over it. The instances
// borrow the definition, so they must be gone before Load is called again or the fixture is torn
// down.
class Instances : public ::testing::Test {
protected:
    // Loads an ".im" from bytes (the resource has no database: the
    // instances take no reference on it).
    MorvexIndexedMeshDefinition *Load(const Bytes &bytes, bool progressive = false) {
        // A new Load replaces both resource and definition and destroys the previous ones. This is
        // why the last test makes each instance inside its own block before loading the next file.
        resource = std::make_unique<MorvexIndexedMeshResource>(Vok::PString("x/body.im"), nullptr);
        // The progressive definition is held through the base pointer, so callers get the same
        // return type either way.
        if (progressive) def = std::make_unique<MorvexProgressiveMeshDefinition>(MeshSettings());
        else def = std::make_unique<MorvexIndexedMeshDefinition>(MeshSettings());
        // The bytes are given as pointer and size before Load; Load reads from them.
        def->SetFileData(bytes.data(), bytes.size());
        // The last argument is the colour each vertex gets when the file carries none. A 201 block
        // has no colours, so every vertex here loads as 0xFFFFFFFF.
        const int code = def->Load(loadDisplay, &materials, resource.get(), Vok::PString("x/body.im"), 0xFFFFFFFFu);
        EXPECT_EQ(code, 0);
        // On a nonzero code the EXPECT has already recorded the failure, and the null return lets
        // callers stop with ASSERT_NE.
        return code ? nullptr : def.get();
    }
    // InitFromResource gets a null resource, so the instance takes no reference or lock; it still
    // returns the instance when set-up fails, leaving the EXPECT to report it.
    template <class T = MorvexIndexedMeshInstance> std::unique_ptr<T> Make(MorvexIndexedMeshDefinition *d) {
        auto made = std::make_unique<T>(&context);
        EXPECT_TRUE(made->InitFromResource(nullptr, d));
        return made;
    }
    // The context carries the fixture's display and materials to every instance made with it. It
    // must be filled before Make, which passes its address to the constructor.
    void SetUp() override {
        context.display = &display;
        context.materials = &materials;
    }
    Materials materials;
    Display display;
    // The display definitions load with (asked whether it skins).
    Vok::Display *loadDisplay = &display;
    MeshRenderContext context;
    std::unique_ptr<MorvexIndexedMeshResource> resource;
    std::unique_ptr<MorvexIndexedMeshDefinition> def;
};

// The descriptor lists geometry, face, chunk, in the opposite order to this helper's chunk, face
// parameters. A face or chunk out of range comes back as zeros.
std::vector<float> Corner(const MorvexIndexedMeshInstance &m, uint32_t chunk, uint32_t face, int corner) {
    float out[3];
    m.GetFaceVertex({&m, face, chunk}, corner, out);
    return {out[0], out[1], out[2]};
}

using testutil::RayOf;

} // namespace

// One chunk of each primitive kind over the same five zigzag vertices, so a corner read with the
// wrong rule lands on a different vertex.
TEST_F(Instances, FacesAreAddressedByTheirPrimitiveKind) {
    Shape list, strip, fan;
    list.pos = strip.pos = fan.pos = kZigzag;
    // List faces take three indices each: face 1 is indices 2, 1, 3, that is (1, 0, 0), (0, 1, 0),
    // (1, 1, 0).
    list.idx = {0, 1, 2, 2, 1, 3};
    list.faces = 2;
    strip.flags = 8;
    strip.idx = {0, 1, 2, 3, 4};
    strip.faces = 3;
    fan.flags = 16;
    // Fan faces share index position 0 (vertex 4, at (2, 0, 0)); face f adds positions f + 1 and f
    // + 2.
    fan.idx = {4, 0, 1, 3};
    fan.faces = 2;
    auto m = Make(Load(MeshOf({list, strip, fan})));
    ASSERT_EQ(m->GetChunkCount(), 3u);
    // Seven is the sum over chunks: 2 list faces, 3 strip faces, 2 fan faces.
    EXPECT_EQ(m->GetFaceCount(), 7u);
    using V = std::vector<float>;
    struct Case {
        uint32_t chunk, face;
        V c0, c1, c2;
    } cases[] = {
        {0, 0, {0, 0, 0}, {0, 1, 0}, {1, 0, 0}},
        {0, 1, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}},
        {1, 0, {0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, // even: f, f+1, f+2
        {1, 1, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, // odd: f, f+2, f+1
        {1, 2, {1, 0, 0}, {1, 1, 0}, {2, 0, 0}},
        {2, 0, {2, 0, 0}, {0, 0, 0}, {0, 1, 0}}, // fan: position 0 first
        {2, 1, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Corner(*m, c.chunk, c.face, 0), c.c0) << c.chunk << "/" << c.face;
        EXPECT_EQ(Corner(*m, c.chunk, c.face, 1), c.c1) << c.chunk << "/" << c.face;
        EXPECT_EQ(Corner(*m, c.chunk, c.face, 2), c.c2) << c.chunk << "/" << c.face;
    }
    float centre[3];
    // Centre of list face 1, the mean of (1, 0, 0), (0, 1, 0) and (1, 1, 0): (2/3, 2/3, 0).
    m->GetFaceCentre({m.get(), 1, 0}, centre);
    EXPECT_NEAR(centre[0], 2.0f / 3, 1e-6);
    EXPECT_NEAR(centre[1], 2.0f / 3, 1e-6);
    // The instance has copied nothing, so chunk 2's material is the very object in the
    // definition's third slot.
    EXPECT_EQ(m->GetFaceMaterial({m.get(), 0, 2}), (*def->GetMaterials())[2].get());
    // Past the index array: zeros, never a read outside it.
    EXPECT_EQ(Corner(*m, 1, 3, 0), V({0, 0, 0}));
    // Chunk 7 is past the three chunks.
    EXPECT_EQ(Corner(*m, 7, 0, 0), V({0, 0, 0}));
}

TEST_F(Instances, FaceNormalsAndTheDegenerateFace) {
    Shape s;
    s.pos = {0, 0, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0};
    // Vertex 3 at (2, 0, 0) lies on the x axis with vertices 0 and 1, so the cross product of the
    // second face's edges is zero.
    s.idx = {0, 1, 2, 0, 1, 3}; // the second face lies on one line
    s.faces = 2;
    auto m = Make(Load(MeshOf({s})));
    float n[3];
    m->GetFaceNormal({m.get(), 0, 0}, n);
    // (1, 0, 0) cross (0, 1, 0) gives +z for the first face.
    EXPECT_EQ(std::vector<float>(n, n + 3), std::vector<float>({0, 0, 1}));
    m->GetFaceNormal({m.get(), 1, 0}, n);
    // With a zero cross product the normal still comes back as the unit vector (1, 0, 0), not a
    // division by zero.
    EXPECT_EQ(std::vector<float>(n, n + 3), std::vector<float>({1, 0, 0}));
    Vok::ConstFaceDescriptor other;
    EXPECT_FALSE(m->GetFaceNeighbour({m.get(), 0, 0}, 0, other)); // no neighbour array
    // Three entries a face: chunk in the high 16 bits, face in the low.
    m->DuplicateChunk(0);
    // Six words, three for each of the two faces: face 0 has neighbours across edge 0 and edge 2
    // and none across edge 1; face 1's entries are all zero.
    const Bytes neighbours = U32({0x00020005, 0xFFFFFFFFu, 0x00000001, 0, 0, 0});
    (*m->GetChunks())[0]->faceNeighbors.assign(neighbours.begin(), neighbours.end());
    ASSERT_TRUE(m->GetFaceNeighbour({m.get(), 0, 0}, 0, other));
    EXPECT_EQ(other.chunk, 2u);
    EXPECT_EQ(other.face, 5u);
    EXPECT_EQ(other.geometry, m.get());
    EXPECT_FALSE(m->GetFaceNeighbour({m.get(), 0, 0}, 1, other)); // none across that edge
    ASSERT_TRUE(m->GetFaceNeighbour({m.get(), 0, 0}, 2, other));
    EXPECT_EQ(other.chunk, 0u);
    EXPECT_EQ(other.face, 1u);
    // Edge 3 is past a triangle's three edges.
    EXPECT_FALSE(m->GetFaceNeighbour({m.get(), 0, 0}, 3, other));
    // Face 2 is past the two faces the array covers.
    EXPECT_FALSE(m->GetFaceNeighbour({m.get(), 2, 0}, 0, other)); // past the array
    // The definition's chunk keeps none.
    EXPECT_TRUE((*def->GetChunks())[0]->faceNeighbors.empty());
}

TEST_F(Instances, ScaleOpacityAndTheRayTest) {
    auto m = Make(Load(MeshOf({Triangle(0), Triangle(1)})));
    const float one[3] = {1, 1, 1}, twice[3] = {2, 2, 2}, flat[3] = {1, 1, 0};
    // The half extent at unit scale, the reference the doubled scale is checked against.
    const float half = m->GetBoundingVolume().half[0];
    m->SetScale(one);
    // A scale of exactly (1, 1, 1) counts as no scale.
    EXPECT_FALSE(m->IsScaled());
    m->SetScale(twice);
    EXPECT_TRUE(m->IsScaled());
    EXPECT_FLOAT_EQ(m->GetBoundingVolume().half[0], 2 * half);

    Vok::ConstFaceDescriptor face;
    float nearest = 1e30f;
    // Scaled by 2: the ray's point is halved, its distance is unscaled.
    EXPECT_TRUE(m->TestCollisionGeometry(RayOf(0.5f, 0.5f, 5, 0, 0, -3), nearest, face));
    EXPECT_FLOAT_EQ(nearest, 1.5f);
    EXPECT_EQ(face.chunk, 1u);
    m->SetScale(flat);
    nearest = 1e30f;
    // With a zero z scale the ray finds no triangle.
    EXPECT_FALSE(m->TestCollisionGeometry(RayOf(0.25f, 0.25f, 5, 0, 0, -1), nearest, face));

    m->SetScale(one);
    m->SetOpacity(0.5f);
    EXPECT_FLOAT_EQ(m->GetOpacity(), 0.5f);
    // Opacity is copied into every chunk, not only held on the instance.
    for (const auto &chunk : *m->GetChunks()) EXPECT_FLOAT_EQ(chunk->opacity, 0.5f);
    // An invisible instance is culled in but not added to the view.
    m->SetOpacity(0);
    Vok::ViewPoint point(&display);
    m->Cull(point, Vok::IdentityMatrix());
    EXPECT_TRUE(point.GetAdded().empty());
    // The cull still records the frame, so NeedsUpdate sees the instance as culled this frame.
    EXPECT_EQ(m->culledFrame, display.GetFrameCounter());
}

// Two stacked one-face chunks at z = 0 (chunk 0) and z = 1 (chunk 1). Each case starts from a
// given nearest distance, which the test only counts as beaten by a strictly nearer hit.
TEST_F(Instances, RayTestsAgainstEveryTriangle) {
    auto m = Make(Load(MeshOf({Triangle(0), Triangle(1)})));
    struct Case {
        const char *what;
        Vok::Ray ray;
        float nearest;
        bool twoSided;
        bool hit;
        float distance;
        uint32_t chunk;
    } cases[] = {
        {"from above: the z = 1 chunk first", RayOf(0.25f, 0.25f, 5, 0, 0, -1), 1e30f, false, true, 4, 1},
        {"a nearer hit already known", RayOf(0.25f, 0.25f, 5, 0, 0, -1), 3, false, false, 0, 0},
        {"beside the triangles", RayOf(0.75f, 0.75f, 5, 0, 0, -1), 1e30f, false, false, 0, 0},
        {"from below, one-sided", RayOf(0.25f, 0.25f, -5, 0, 0, 1), 1e30f, false, false, 0, 0},
        {"from below, two-sided", RayOf(0.25f, 0.25f, -5, 0, 0, 1), 1e30f, true, true, 5, 0},
        {"between them, looking up", RayOf(0.25f, 0.25f, 0.5f, 0, 0, 1), 1e30f, true, true, 0.5f, 1},
        {"pointing away: nothing behind counts", RayOf(0.25f, 0.25f, 5, 0, 0, 1), 1e30f, true, false, 0, 0},
    };
    for (const Case &c : cases) {
        // Flag 1 on every material is what the two-sided cases turn on; back faces hit only while
        // it is set.
        for (const auto &material : *m->GetMaterials()) material->SetFlag(1, c.twoSided);
        float nearest = c.nearest;
        Vok::ConstFaceDescriptor face;
        EXPECT_EQ(m->TestCollisionGeometry(c.ray, nearest, face), c.hit) << c.what;
        if (!c.hit) {
            // A miss must leave nearest exactly as it was passed in.
            EXPECT_EQ(nearest, c.nearest) << c.what;
            continue;
        }
        EXPECT_NEAR(nearest, c.distance, 1e-5) << c.what;
        EXPECT_EQ(face.geometry, m.get());
        EXPECT_EQ(face.chunk, c.chunk) << c.what;
        // Each chunk has a single face, so every hit names face 0.
        EXPECT_EQ(face.face, 0u) << c.what;
    }
}

namespace {
// An instance that takes its collision tree from the test.
class TreeInstance : public MorvexIndexedMeshInstance {
public:
    using MorvexIndexedMeshInstance::MorvexIndexedMeshInstance;
    // Null unless a test sets it; the tree belongs to the test, not the instance.
    const MXAxisBoxTree *tree = nullptr;

protected:
    // Replaces the instance's own tree lookup so the ray test goes through the test's tree.
    const MXAxisBoxTree *CollisionTree() const override { return tree; }
};

// Lets the tree fetch a triangle by id: the chunk comes from the top 16 bits of the id and the
// face from the low 16 bits divided by 3.
class ChunkGeometry : public MXAxisBoxTreeExternalGeometry {
public:
    explicit ChunkGeometry(const MorvexIndexedMeshInstance &m) : m_(m) {}
    void GetTriangle(uint32_t id, float corners[3][3]) const override {
        MorvexIndexedMeshInstance::FaceCorners(*(*m_.GetChunks())[id >> 16], (id & 0xFFFF) / 3, corners);
    }

private:
    // Held by reference, so the instance must outlive this object.
    const MorvexIndexedMeshInstance &m_;
};
} // namespace

TEST_F(Instances, TheTreeRayTestNamesTheFaceItHit) {
    Shape lower = Triangle(0);
    // A second triangle at x 3 to 4 gives chunk 0 a face 1 that a ray can hit on its own.
    lower.pos.insert(lower.pos.end(), {3, 0, 0, 4, 0, 0, 3, 1, 0});
    lower.idx = {0, 1, 2, 3, 4, 5};
    lower.faces = 2;
    auto m = Make<TreeInstance>(Load(MeshOf({lower, Triangle(1)})));
    ChunkGeometry geometry(*m);
    MXAxisBoxTree tree;
    // The triangles and their ids go in between BeginBuild and FinishBuild; the tree is searched
    // only after FinishBuild succeeds.
    tree.BeginBuild(&geometry);
    for (uint32_t chunk = 0; chunk < 2; ++chunk)
        for (uint32_t f = 0; f < (*m->GetChunks())[chunk]->faceCount; ++f) {
            float c[3][3];
            ASSERT_TRUE(MorvexIndexedMeshInstance::FaceCorners(*(*m->GetChunks())[chunk], f, c));
            // Each triangle is tagged with its chunk and face, which the ray test must hand back
            // as the face it hit.
            tree.AddTriangle(c[0], c[1], c[2], MXTriangleId(chunk, f));
        }
    ASSERT_TRUE(tree.FinishBuild());
    m->tree = &tree;

    struct Case {
        Vok::Ray ray;
        bool hit;
        float distance;
        uint32_t chunk, face;
    } cases[] = {
        {RayOf(0.25f, 0.25f, 5, 0, 0, -1), true, 4, 1, 0},
        {RayOf(3.25f, 0.25f, 5, 0, 0, -1), true, 5, 0, 1}, // not (0, 0): the face the tree names
        {RayOf(0.25f, 0.25f, 0.5f, 0, 0, -1), true, 0.5f, 0, 0},
        {RayOf(2.0f, 0.5f, 5, 0, 0, -1), false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        float nearest = 1e30f;
        Vok::ConstFaceDescriptor face;
        ASSERT_EQ(m->TestCollisionGeometry(c.ray, nearest, face), c.hit) << c.ray.point[0];
        if (!c.hit) continue;
        EXPECT_NEAR(nearest, c.distance, 1e-3);
        EXPECT_EQ(face.chunk, c.chunk);
        EXPECT_EQ(face.face, c.face);
    }
}

TEST_F(Instances, CopyOnWriteSparesTheDefinition) {
    MorvexIndexedMeshDefinition *d = Load(MeshOf({Triangle(0), Triangle(1)}));
    auto m = Make(d);
    // Copies of the pointer lists, taken before any change, so later checks can tell whether the
    // definition's entries were replaced.
    const auto definitionChunks = *d->GetChunks();
    const auto definitionMaterials = *d->GetMaterials();
    // Before any change the instance holds the definition's chunk list itself, not a copy.
    EXPECT_EQ(m->GetChunks(), d->GetChunks()); // shared until changed

    m->DuplicateChunk(1);
    m->DuplicateMaterial(0);
    // Chunk 9 does not exist; the call changes nothing.
    m->DuplicateChunk(9); // past the chunks: ignored
    EXPECT_EQ(*d->GetChunks(), definitionChunks);
    EXPECT_EQ(*d->GetMaterials(), definitionMaterials);
    EXPECT_NE(m->GetChunks(), d->GetChunks());
    EXPECT_EQ((*m->GetChunks())[0], definitionChunks[0]);
    EXPECT_NE((*m->GetChunks())[1], definitionChunks[1]);
    // The copied chunk is a new object, but its indices compare equal to the definition's.
    EXPECT_EQ((*m->GetChunks())[1]->indices, definitionChunks[1]->indices);
    EXPECT_NE((*m->GetMaterials())[0], definitionMaterials[0]);
    // The material copy keeps its name.
    EXPECT_EQ((*m->GetMaterials())[0]->GetName(), definitionMaterials[0]->GetName());

    // A clone shares the arrays; a change on either side copies first.
    auto clone = m->CreateInstance();
    EXPECT_EQ(clone->GetID(), 17);
    // A clone starts on the same chunk list as its source.
    EXPECT_EQ(clone->GetChunks(), m->GetChunks());
    const auto shared = *m->GetChunks();
    // Copying a chunk on the source gives it a new list, while the clone keeps the old one
    // unchanged.
    m->DuplicateChunk(0);
    EXPECT_EQ(*clone->GetChunks(), shared);
    EXPECT_NE((*m->GetChunks())[0], shared[0]);
}

TEST_F(Instances, ChunksEveryInstanceMustOwnAreCopiedAtSetUp) {
    Shape own = Triangle(0);
    // 0x1000 marks the chunk as one each instance must own, so set-up copies it at once.
    own.flags = 4 | 0x1000;
    MorvexIndexedMeshDefinition *d = Load(MeshOf({own, Triangle(1)}));
    auto a = Make(d), b = Make(d);
    EXPECT_NE((*a->GetChunks())[0], (*d->GetChunks())[0]);
    EXPECT_NE((*a->GetChunks())[0], (*b->GetChunks())[0]);
    // The unmarked chunk stays shared with the definition.
    EXPECT_EQ((*a->GetChunks())[1], (*d->GetChunks())[1]);
    auto clone = a->CreateInstance();
    // A clone gets its own copy of the marked chunk too, not the source instance's.
    EXPECT_NE((*clone->GetChunks())[0], (*a->GetChunks())[0]);
}

TEST_F(Instances, AddingAndAppendingChunks) {
    MorvexIndexedMeshDefinition *d = Load(MeshOf({Triangle(0)}));
    auto m = Make(d);
    auto fresh = std::make_shared<Vok::GeometryChunk>(*(*d->GetChunks())[0]);
    auto material = std::make_shared<Vok::MeshMaterial>(Vok::PString("second"));

    auto owned = std::make_shared<Vok::GeometryChunk>(*fresh);
    // A chunk carrying 0x40 is refused.
    owned->flags |= 0x40;
    EXPECT_FALSE(m->AddChunk(owned, material));
    // With a second shared pointer to it, the chunk counts as in use and is refused. Once that
    // holder is reset, the same chunk is taken.
    auto held = fresh; // a second holder: the chunk is in use
    EXPECT_FALSE(m->AddChunk(fresh, material));
    held.reset();
    ASSERT_TRUE(m->AddChunk(fresh, material));
    EXPECT_EQ(m->GetChunkCount(), 2u);
    // Adding a chunk gives the instance its own list; the definition keeps its one chunk.
    EXPECT_EQ(d->GetChunks()->size(), 1u);
    EXPECT_EQ((*m->GetMaterials())[1], material);

    auto more = std::make_shared<Vok::GeometryChunk>(*(*d->GetChunks())[0]);
    // Every third float is a z, so the appended triangle lies at z = 2.
    for (size_t i = 0; i < more->positions.size(); i += 3) more->positions[i + 2] = 2;
    // Chunk 5 does not exist, so nothing is appended.
    EXPECT_FALSE(m->AppendChunkGeometry(more, 5));
    ASSERT_TRUE(m->AppendChunkGeometry(more, 0));
    const Vok::GeometryChunk &joined = *(*m->GetChunks())[0];
    EXPECT_EQ(joined.faceCount, 2u);
    // The appended indices are shifted by the three vertices already there: 0, 1, 2 become 3, 4,
    // 5.
    EXPECT_EQ(joined.indices, Vok::BulkArray<uint16_t>({0, 1, 2, 3, 4, 5}));
    // Face 1's first corner is appended vertex 0, now vertex 3, at z = 2.
    EXPECT_EQ(Corner(*m, 0, 1, 0), std::vector<float>({0, 0, 2}));
    EXPECT_EQ((*d->GetChunks())[0]->faceCount, 1u); // the definition's chunk is untouched
    auto strip = std::make_shared<Vok::GeometryChunk>(*more);
    strip->flags = 8;
    // A strip chunk cannot be joined to a list chunk.
    EXPECT_FALSE(m->AppendChunkGeometry(strip, 0));
}

TEST_F(Instances, CullingAndDrawing) {
    auto m = Make(Load(MeshOf({Triangle(0), Triangle(1)})));
    Vok::Viewport viewport;
    Vok::ViewPoint point(&display);
    point.viewport = &viewport;
    point.wantedMipLevel = 3;
    Vok::Matrix4 matrix = Vok::IdentityMatrix();
    // Element 12 is the x translation, so the stored matrix can be told apart from the identity.
    matrix[12] = 7;
    m->Cull(point, matrix);
    ASSERT_EQ(point.GetAdded().size(), 1u);
    EXPECT_EQ(point.GetAdded()[0].particle, m.get());
    EXPECT_EQ(Vok::MatrixOf(m->GetStoredMatrix()), matrix);
    EXPECT_EQ(m->GetLastCulledFrame(), display.GetFrameCounter());
    EXPECT_EQ(m->GetStoredViewport(), &viewport);
    // Culling hands the view point's wanted mip level to each material.
    EXPECT_EQ((*m->GetMaterials())[0]->GetWantedMipLevel(), 3);

    const float twice[3] = {2, 2, 2};
    m->SetScale(twice);
    display.ClearCalls();
    m->Render(&display, viewport, matrix);
    // Render writes the scale into the caller's matrix.
    EXPECT_EQ(matrix[0], 2.0f); // scaled rows
    EXPECT_EQ(display.GetCalls(),
              std::vector<std::string>({"CalculateLighting(2)", "RenderChunk(3,0)", "RenderChunk(3,0)"}));
    display.ClearCalls();
    m->Render(&display, viewport, matrix);
    // Drawing again in the same frame skips the lighting and only draws.
    EXPECT_EQ(display.GetCalls(), std::vector<std::string>({"RenderChunk(3,0)", "RenderChunk(3,0)"}));
    EXPECT_FALSE(m->NeedsUpdate(display.GetFrameCounter()));
    display.SetFrameCounter(display.GetFrameCounter() + 1);
    // NeedsUpdate compares the last culled frame with the given frame: equal means no update.
    EXPECT_TRUE(m->NeedsUpdate(display.GetFrameCounter()));
}

TEST_F(Instances, TheGeometrysBoundingSphereStandsWhereTheParticleStands) {
    auto made = Make(Load(MeshOf({Triangle(0), Triangle(1)})));
    MorvexIndexedMeshInstance *m = made.get();
    float local[3], radius;
    m->GetLocalBoundingSphere(local, radius);
    // Below a parent turned +90 degrees about z and moved by (10, 0, 0); the
    // instance itself stands at (0, 0, 5) in it.
    Vok::Particle parent;
    parent.position[0] = 10;
    // A quaternion (0, 0, sin 45, cos 45), a +90 degree turn about z, maps (x, y, z) to (-y, x,
    // z).
    parent.orientation[2] = parent.orientation[3] = 0.70710678f;
    m->position[2] = 5;
    // The parent takes ownership; the raw pointer m stays valid while parent lives.
    parent.Add(std::move(made));
    const Vok::TriangleGeometry &geometry = *m;
    float centre[3], r;
    ASSERT_TRUE(geometry.GetBoundingSphere(centre, r));
    EXPECT_FLOAT_EQ(r, radius);
    // Worked through: the local centre plus (0, 0, 5) turned gives (-ly, lx, lz + 5), and the
    // parent's x of 10 is added to the first coordinate.
    EXPECT_NEAR(centre[0], 10 - local[1], 1e-5);
    EXPECT_NEAR(centre[1], local[0], 1e-5);
    EXPECT_NEAR(centre[2], local[2] + 5, 1e-5);
}

TEST_F(Instances, ChunksFollowTheirSkeletonParticles) {
    // Two bones (no chunk bones: the plain class) and chunks named after
    // them; a third chunk names no bone at all, a fourth one that is missing.
    Shape a = Triangle(0), b = Triangle(1), plain = Triangle(2), lost = Triangle(3);
    a.name = "root";
    b.name = "arm";
    lost.name = "leg";
    // Bone "arm" has "root" as parent, so the skeleton has one root.
    std::vector<Bone> bones = {{"root", "", {{0, {{0, 1.0f}}}}}, {"arm", "root", {{1, {{0, 1.0f}}}}}};
    auto m = Make(Load(MeshOf({a, b, plain, lost}, Infl(bones))));
    ASSERT_EQ(m->GetChunkParticles().size(), 4u);
    EXPECT_NE(m->GetChunkParticles()[1], nullptr);
    // The unnamed chunk follows the instance itself.
    EXPECT_EQ(m->GetChunkParticles()[2], m.get());
    // Chunk 3 names "leg", which is not a bone, so it has no particle.
    EXPECT_EQ(m->GetChunkParticles()[3], nullptr);
    Vok::Viewport viewport;
    Vok::ViewPoint point(&display);
    Vok::Matrix4 matrix = Vok::IdentityMatrix();
    m->Cull(point, matrix);
    display.ClearCalls();
    m->Render(&display, viewport, matrix);
    // Of the four chunks only three are drawn; the chunk with no particle is left out.
    EXPECT_EQ(std::count(display.GetCalls().begin(), display.GetCalls().end(), "RenderChunk(3,0)"), 3);
    // A bone not culled in this frame keeps its chunk back.
    m->GetChunkParticles()[1]->culledFrame = 0;
    display.ClearCalls();
    m->Render(&display, viewport, matrix);
    EXPECT_EQ(std::count(display.GetCalls().begin(), display.GetCalls().end(), "RenderChunk(3,0)"), 2);
}

// ---------------------------------------------------------------------------
// Progressive instances

namespace {

// A list chunk of three faces over five vertices, built in three steps:
// step 0 the first face (never undone), step 1 the second, step 2 the
// third, which also moves index position 2 by one (the step's index delta).
Bytes ProgressiveMesh() {
    Shape s;
    s.pos = kZigzag;
    // Three list faces: 0, 1, 3, then 2, 1, 3, then 2, 3, 4. Index position 2 holds 3 when fully
    // refined.
    s.idx = {0, 1, 3, 2, 1, 3, 2, 3, 4};
    s.faces = 3;
    // The -1 index delta is written as its unsigned 32-bit form.
    const uint32_t minus1 = uint32_t(-1);
    return MeshOf({s}, Pmin(101, {2}, {{3, 1, 0, 0}, {1, 1, 0, 0}, {1, 1, minus1, 1}}, {{0, 1}, {0, 1}, {0, 1}}, {1, 1, 1}));
}
} // namespace

TEST_F(Instances, RefineAndCoarsenStepByStep) {
    MorvexIndexedMeshDefinition *d = Load(ProgressiveMesh(), true);
    ASSERT_NE(d, nullptr);
    auto m = Make<MorvexProgressiveMeshInstance>(d);
    EXPECT_EQ(m->GetID(), 19);
    // A fresh progressive instance starts at its last step with all three faces.
    EXPECT_EQ(m->GetCurrentStep(), 2);
    EXPECT_EQ(m->GetCurrentFaceCount(), 3u);
    // Each progressive instance edits indices and face counts, so it always has its own chunk.
    EXPECT_NE((*m->GetChunks())[0], (*d->GetChunks())[0]); // every chunk its own
    struct Case {
        const char *what;
        bool refine;
        uint32_t target;
        int32_t step;
        uint32_t faces;
        uint32_t indices;
        uint16_t atTwo;
    } cases[] = {
        {"coarsen to the current count: nothing", false, 3, 2, 3, 9, 3},
        {"coarsen by one step (its index delta undone)", false, 2, 1, 2, 6, 4},
        {"coarsen to 0 stops at step 0", false, 0, 0, 1, 3, 4},
        {"refine to 1: nothing", true, 1, 0, 1, 3, 4},
        {"refine to 2", true, 2, 1, 2, 6, 4},
        {"refine past the full count stops at the last step", true, 100, 2, 3, 9, 3},
        {"coarsen to 1", false, 1, 0, 1, 3, 4},
    };
    for (const Case &c : cases) {
        if (c.refine) m->RefineTo(c.target);
        else m->CoarsenTo(c.target);
        const Vok::GeometryChunk &chunk = *(*m->GetChunks())[0];
        EXPECT_EQ(m->GetCurrentStep(), c.step) << c.what;
        EXPECT_EQ(m->GetCurrentFaceCount(), c.faces) << c.what;
        EXPECT_EQ(chunk.faceCount, c.faces) << c.what;
        EXPECT_EQ(chunk.GetIndexCount(), c.indices) << c.what;
        EXPECT_EQ(chunk.indices[2], c.atTwo) << c.what;
        EXPECT_EQ(m->GetFaceCount(), c.faces) << c.what;
    }
    // The definition's own chunk never moves.
    EXPECT_EQ((*d->GetChunks())[0]->faceCount, 3u);
    EXPECT_EQ((*d->GetChunks())[0]->indices[2], 3u);
    // A clone keeps the detail and owns its chunks.
    auto clone = m->CreateInstance();
    auto *copy = static_cast<MorvexProgressiveMeshInstance *>(clone.get());
    EXPECT_EQ(copy->GetCurrentStep(), 0);
    EXPECT_EQ(copy->GetCurrentFaceCount(), 1u);
    EXPECT_NE((*copy->GetChunks())[0], (*m->GetChunks())[0]);
    copy->RefineTo(3);
    // Refining the clone leaves the source instance's chunk at one face.
    EXPECT_EQ((*m->GetChunks())[0]->faceCount, 1u);
    EXPECT_FALSE(m->AddChunk(std::make_shared<Vok::GeometryChunk>(), nullptr));
    // A progressive instance refuses both added and appended chunks.
    EXPECT_FALSE(m->AppendChunkGeometry(std::make_shared<Vok::GeometryChunk>(*(*d->GetChunks())[0]), 0));
}

// ---------------------------------------------------------------------------
// LOD instances

namespace {
class LodInstances : public Instances {
protected:
    // The resource is named "ship.lm" while the text read is "ship.lm.txt". The temporary stream
    // is flushed and closed at the end of its statement, before LoadLodText reads the file.
    MorvexIndexedMeshLODDefinition *LoadLod(const std::string &text) {
        std::ofstream(dir.File("ship.lm.txt")) << text;
        lodResource = std::make_unique<MorvexIndexedMeshLODResource>(Vok::PString(dir.File("ship.lm").c_str()), nullptr);
        lod = std::make_unique<MorvexIndexedMeshLODDefinition>(MeshSettings());
        const int code = lod->LoadLodText(&display, &materials, lodResource.get(),
                                          Vok::PString(dir.File("ship.lm.txt").c_str()), 0xFFFFFFFFu);
        EXPECT_EQ(code, 0);
        return code ? nullptr : lod.get();
    }
    void Put(const std::string &name, const Bytes &bytes) {
        std::ofstream(dir.File(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    void SetUp() override {
        Instances::SetUp();
        // Level files: two triangles at z = 0 and 1, one at z = 0, and one at z = 5. A ray or draw
        // count shows which level was used.
        Put("hi.im", MeshOf({Triangle(0), Triangle(1)}));
        Put("mid.im", MeshOf({Triangle(0)}));
        Put("lo.im", MeshOf({Triangle(5)}));
    }
    static std::string Level(const std::string &value, const std::string &file, const std::string &more = "") {
        // One level block: "mesh=" with a distance threshold or "collision", then the file name
        // and any further lines inside braces.
        return "mesh=" + value + "\n{\nname=" + file + "\n" + more + "}\n";
    }
    // Culls with the camera at distance along z from the mesh.
    void CullAt(MorvexIndexedMeshInstance &m, Vok::ViewPoint &point, float distance) {
        point.camera[0] = m.GetBoundingVolume().centre[0];
        point.camera[1] = m.GetBoundingVolume().centre[1];
        // The camera stands straight above the bounding centre, so the LOD value is the given
        // distance, plus any offset the file sets.
        point.camera[2] = m.GetBoundingVolume().centre[2] + distance;
        m.Cull(point, Vok::IdentityMatrix());
    }
    testutil::TempFolder dir;
    std::unique_ptr<MorvexIndexedMeshLODResource> lodResource;
    std::unique_ptr<MorvexIndexedMeshLODDefinition> lod;
};
} // namespace

TEST_F(LodInstances, TheOwnLevelIsCollisionOrTheLast) {
    auto m = Make<MorvexIndexedMeshLODInstance>(
        LoadLod(std::string("version=1.00\n") + Level("0", "hi.im") + Level("20", "mid.im") + Level("50", "lo.im")));
    EXPECT_EQ(m->GetID(), 21);
    ASSERT_EQ(m->GetLevelCount(), 3u);
    // With no collision level the instance's own level is the last one, 2, and so is the display
    // level.
    EXPECT_EQ(m->GetCurrentLevel(), 2u);
    EXPECT_EQ(m->GetDisplayLevel(), 2u);
    EXPECT_EQ(m->GetChunkCount(), 1u);
    float nearest = 1e30f;
    Vok::ConstFaceDescriptor face;
    EXPECT_TRUE(m->TestCollisionGeometry(RayOf(0.25f, 0.25f, 10, 0, 0, -1), nearest, face));
    // From z = 10 down to the last level's triangle at z = 5 is 5.
    EXPECT_FLOAT_EQ(nearest, 5.0f); // the last level's triangle at z = 5

    auto c = Make<MorvexIndexedMeshLODInstance>(LoadLod(std::string("version=1.00\n") + Level("0", "hi.im") +
                                                         Level("50", "lo.im") + Level("collision", "mid.im")));
    // With a "collision" level that level becomes the own level, here the third listed.
    EXPECT_EQ(c->GetCurrentLevel(), 2u);
    // The own level shares the definition's chunk list until something is changed.
    EXPECT_EQ(c->GetLevel(2).chunks, (*lod).GetLevels()[2].chunks);
    // An LOD instance refuses added and appended chunks.
    EXPECT_FALSE(c->AddChunk(std::make_shared<Vok::GeometryChunk>(), nullptr));
    EXPECT_FALSE(c->AppendChunkGeometry(std::make_shared<Vok::GeometryChunk>(), 0));
    // Copy on write stores into the own level and spares the definition.
    c->DuplicateChunk(0);
    // The copy becomes the own level's list, which is also what GetChunks returns.
    EXPECT_EQ(c->GetLevel(2).chunks, c->GetChunks());
    EXPECT_NE(c->GetLevel(2).chunks, (*lod).GetLevels()[2].chunks);
    // Level 0 is untouched by the copy and still the definition's.
    EXPECT_EQ(c->GetLevel(0).chunks, (*lod).GetLevels()[0].chunks);
}

TEST_F(LodInstances, CullingPicksTheLevelByDistance) {
    auto m = Make<MorvexIndexedMeshLODInstance>(LoadLod(std::string("version=1.00\nrenderCutOff=5\n") + Level("0", "hi.im") +
                                                         Level("20", "mid.im") + Level("50", "lo.im")));
    Vok::ViewPoint point(&display);
    struct Case {
        float distance;
        bool locked;
        uint32_t level;
        bool added;
    } cases[] = {
        {10, false, 0, true}, {20, false, 1, true}, {49, false, 1, true}, {70, false, 2, true},
        {10, true, 2, true},  // locked: the display level stays
        {3, false, 0, false}, // nearer than "renderCutOff": not added
    };
    for (const Case &c : cases) {
        m->LockLevel(c.locked);
        const size_t before = point.GetAdded().size();
        CullAt(*m, point, c.distance);
        EXPECT_NEAR(m->GetLODValue(), c.distance, 1e-4);
        EXPECT_EQ(m->GetDisplayLevel(), c.level) << c.distance;
        EXPECT_EQ(point.GetAdded().size() - before, c.added ? 1u : 0u) << c.distance;
        EXPECT_EQ(m->culledFrame, display.GetFrameCounter());
    }
    // Culling changes only the display level, never the own level.
    EXPECT_EQ(m->GetCurrentLevel(), 2u); // culling never moves the own level

    // Drawing: the display level's chunks, the lighting of the level last
    // chosen (each level once).
    Vok::Viewport viewport;
    CullAt(*m, point, 10);
    display.ClearCalls();
    Vok::Matrix4 matrix = Vok::IdentityMatrix();
    m->Render(&display, viewport, matrix);
    // Level 0 (hi.im, two chunks) was last chosen: its lighting with argument 2, then its two
    // chunks.
    EXPECT_EQ(display.GetCalls(),
              std::vector<std::string>({"CalculateLighting(2)", "RenderChunk(3,0)", "RenderChunk(3,0)"}));
    EXPECT_FALSE(m->IsLevelLightingOutOfDate(0));
    EXPECT_TRUE(m->IsLevelLightingOutOfDate(1));
    display.ClearCalls();
    m->UpdateAllLevelLighting(&display, &viewport, matrix, true, false);
    // Only the levels still out of date are lit, each once: levels 1 and 2, one chunk each.
    EXPECT_EQ(display.GetCalls(), std::vector<std::string>({"CalculateLighting(1)", "CalculateLighting(1)"}));
    EXPECT_FALSE(m->IsLightingOutOfDate());
}

TEST_F(LodInstances, TheAnimationSwitchHasAMargin) {
    MorvexIndexedMeshLODDefinition *d = LoadLod(std::string("version=1.00\noffset=2\nanimationCutOff=30\n") +
                                                Level("0", "hi.im") + Level("50", "lo.im"));
    MorvexDynamicIndexedMeshLODInstance m(&context);
    ASSERT_TRUE(m.InitFromResource(nullptr, d));
    EXPECT_EQ(m.GetID(), 22);
    // The marker and its child are checked to follow the animation state through the LOD flag.
    auto marker = std::make_unique<Vok::Particle>();
    marker->name = Vok::PString("b.light");
    marker->Add(std::make_unique<Vok::Particle>());
    Vok::Particle *light = marker.get();
    // The instance takes ownership; light keeps a raw pointer to the marker.
    m.Add(std::move(marker));
    Vok::ViewPoint point(&display);
    Vok::Viewport viewport;
    // The LOD value is the distance plus the offset (2).
    struct Case {
        float distance;
        bool animating;
    } cases[] = {{40, true}, {28, true}, {31, true}, {25, false}, {29, false}, {31, true}};
    for (const Case &c : cases) {
        CullAt(m, point, c.distance);
        Vok::Matrix4 matrix = Vok::IdentityMatrix();
        m.Render(&display, viewport, matrix);
        // Bit 2 of the skin flags is on exactly while the instance animates.
        EXPECT_EQ((m.GetSkinFlags() & 2) != 0, c.animating) << c.distance;
        EXPECT_EQ((light->sceneFlags & Vok::Particle::kLODFlag) != 0, c.animating) << c.distance;
        EXPECT_EQ((light->children[0]->sceneFlags & Vok::Particle::kLODFlag) != 0, c.animating) << c.distance;
    }
}

// ---------------------------------------------------------------------------
// The instances the resources make

namespace {
class ResourceInstances : public Instances {
protected:
    // Plugins are registered once for the whole suite, before any case's database is made.
    static void SetUpTestSuite() { VokGetPlugins(); }
    void SetUp() override {
        Instances::SetUp();
        system.Init(nullptr);
        std::filesystem::create_directories(folder.File("x"));
        std::vector<Bone> bones = {{"root", "", {{0, {{0, 1.0f}}}}}, {"arm", "root", {{0, {{1, 1.0f}}}}}};
        // Each bone names the other as parent, so no bone is a root.
        std::vector<Bone> rootless = {{"arm", "leg", {{0, {{0, 1.0f}}}}}, {"leg", "arm", {{0, {{1, 1.0f}}}}}};
        Bytes skinned = Im({Cat({InfoIm(102, 1, 2, 2), Chnk(Matl(), GeomOf(Triangle(0))), Infl(bones)})});
        // Differs from the skinned image only in the last info word (0). The resource then makes
        // the plain class, 17, although the influence block is present.
        Bytes rigid = Im({Cat({InfoIm(102, 1, 2, 0), Chnk(Matl(), GeomOf(Triangle(0))), Infl(bones)})});
        Bytes noRoot = Im({Cat({InfoIm(102, 1, 2, 2), Chnk(Matl(), GeomOf(Triangle(0))), Infl(rootless)})});
        Put("x/plain.im", MeshOf({Triangle(0)}));
        Put("x/plain.pm", ProgressiveMesh());
        Put("x/skinned.im", skinned);
        // The same bytes under a ".pm" name make the skinned progressive class instead.
        Put("x/skinned.pm", skinned);
        Put("x/rigid.im", rigid);
        Put("x/noroot.im", noRoot);
        std::ofstream(folder.File("x/ship.lm.txt")) << "version=1.00\nmesh=10\n{\nname=plain.im\n}\n";
        std::ofstream(folder.File("x/skin.lm.txt")) << "version=1.00\nmesh=10\n{\nname=skinned.im\n}\n";
        // A mount of its own for each case: the folder goes with the case.
        static int made = 0;
        const std::string mount = "instances" + std::to_string(++made);
        // The mount maps to the case's own temporary folder, with a trailing slash.
        ASSERT_TRUE(Vok::File::Subst(mount.c_str(), (folder.Path() + "/").c_str(), true));
        db = std::make_unique<Vok::ResourceDatabase>(Vok::PString(mount.c_str()));
    }
    void TearDown() override { db.reset(); }
    void Put(const std::string &name, const Bytes &bytes) {
        std::ofstream(folder.File(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    // The type identifier of the instance the resource makes (0: none).
    int Kind(const char *name, bool withContext = true) {
        // kGetNoQueue is used for every request here, and the database hands back a reference the
        // caller must release.
        Vok::Resource *r = db->Get(Vok::PString(name), Vok::ResourceDatabase::kGetNoQueue);
        auto *mesh = dynamic_cast<MorvexGeometryBaseResource *>(r);
        if (!mesh) {
            ADD_FAILURE() << name;
            return -1;
        }
        // The context is set both before and after the lock, and the instance is made only after
        // the lock succeeds.
        mesh->SetRenderContext(withContext ? &context : nullptr);
        int id = 0;
        if (mesh->Lock() == Vok::RES_RESOURCEOK) {
            mesh->SetRenderContext(withContext ? &context : nullptr);
            std::unique_ptr<Vok::Particle> made(mesh->CreateDynamicInstance());
            if (auto *instance = dynamic_cast<MorvexIndexedMeshInstance *>(made.get())) {
                id = instance->GetID();
                EXPECT_EQ(instance->GetResource(), mesh);
                // While the instance lives it holds one reference besides the caller's, and drops
                // it when destroyed.
                EXPECT_EQ(mesh->GetReferenceCount(), 2); // the caller's and the instance's
            }
            made.reset();
            EXPECT_EQ(mesh->GetReferenceCount(), 1);
            mesh->Unlock();
        }
        mesh->ReleaseReference();
        // 0 when the lock fails or the particle made is not a mesh instance; the noroot case
        // expects 0.
        return id;
    }
    testutil::TempFolder folder;
    Vok::ResourceSystem system;
    std::unique_ptr<Vok::ResourceDatabase> db;
};
} // namespace

TEST_F(ResourceInstances, EachResourceMakesItsClass) {
    struct Case {
        const char *name;
        int id;
    } cases[] = {
        {"x/plain.im", 17},   {"x/skinned.im", 18}, {"x/rigid.im", 17}, // bones, no chunk bones
        {"x/noroot.im", 0},                                            // bones but no skeleton
        {"x/plain.pm", 19},   {"x/skinned.pm", 20}, {"x/ship.lm", 21},  {"x/skin.lm", 22},
    };
    for (const Case &c : cases) EXPECT_EQ(Kind(c.name), c.id) << c.name;
}

TEST_F(ResourceInstances, TheSkinnedProgressiveInstanceHoldsItsResourceLocked) {
    for (const std::string name : {"x/skinned.pm", "x/plain.pm", "x/skinned.im", "x/skin.lm"}) {
        auto *mesh = dynamic_cast<MorvexGeometryBaseResource *>(
            db->Get(Vok::PString(name.c_str()), Vok::ResourceDatabase::kGetNoQueue));
        ASSERT_NE(mesh, nullptr) << name;
        mesh->SetRenderContext(&context);
        ASSERT_EQ(mesh->Lock(), Vok::RES_RESOURCEOK) << name;
        // Only the skinned progressive instance takes a lock of its own on top of the caller's.
        const int32_t held = name == "x/skinned.pm" ? 2 : 1;
        {
            std::unique_ptr<Vok::Particle> made(mesh->CreateDynamicInstance());
            auto *instance = dynamic_cast<MorvexIndexedMeshInstance *>(made.get());
            ASSERT_NE(instance, nullptr) << name;
            EXPECT_EQ(mesh->GetActiveLocks(), held) << name;
            // A clone references the resource but takes no lock of its own.
            auto clone = instance->CreateInstance();
            EXPECT_EQ(mesh->GetActiveLocks(), held) << name;
            // Three references: the caller's, the instance's and the clone's.
            EXPECT_EQ(mesh->GetReferenceCount(), 3) << name;
        }
        // Destroying the instance and its clone gives back the extra lock.
        EXPECT_EQ(mesh->GetActiveLocks(), 1) << name;
        mesh->Unlock();
        mesh->ReleaseReference();
    }
}

TEST_F(ResourceInstances, NoneWithoutARenderContext) {
    Vok::Resource *r = db->Get(Vok::PString("x/plain.im"), Vok::ResourceDatabase::kGetNoQueue);
    auto *mesh = dynamic_cast<MorvexGeometryBaseResource *>(r);
    ASSERT_NE(mesh, nullptr);
    // Before a lock there is no definition, so nothing is made.
    EXPECT_EQ(mesh->CreateDynamicInstance(), nullptr); // no definition either
    mesh->SetRenderContext(&context);
    ASSERT_EQ(mesh->Lock(), Vok::RES_RESOURCEOK);
    mesh->SetRenderContext(nullptr);
    // With the definition loaded but no context, nothing is made either.
    EXPECT_EQ(mesh->CreateDynamicInstance(), nullptr);
    mesh->Unlock();
    mesh->ReleaseReference();
}

TEST_F(Instances, TheSkinnedSetUpAndItsClone) {
    std::vector<Bone> bones = {{"root", "", {{0, {{0, 1.0f}}}}}, {"arm", "root", {{0, {{1, 1.0f}}}}}};
    Shape named = Triangle(0);
    named.name = "arm";
    MorvexIndexedMeshDefinition *d =
        Load(Im({Cat({InfoIm(102, 1, 2, 2), Chnk(Matl(), GeomOf(named)), Infl(bones), Atch({"a.lamp:arm", "p.eye"})})}));
    ASSERT_NE(d->GetSkeletonRoot(), nullptr);
    auto m = Make<MorvexDynamicIndexedMeshInstance>(d);
    EXPECT_EQ(m->GetID(), 18);
    ASSERT_EQ(m->children.size(), 1u); // the skeleton, copied
    // The skeleton is copied, not shared with the definition's.
    EXPECT_NE(m->children[0].get(), d->GetSkeletonRoot());
    EXPECT_NE(m->FindByName(Vok::PString("arm")), nullptr);
    // The skinned form keeps no per-chunk bone particles.
    EXPECT_TRUE(m->GetChunkParticles().empty());
    EXPECT_EQ(m->attachments.size(), 1u);
    ASSERT_EQ(m->referencePoints.size(), 1u);
    EXPECT_EQ(m->referencePoints[0].name, "p");
    EXPECT_TRUE(m->IsSkinned());
    Vok::InfluenceDefinition stranger;
    stranger.name = "leg"; // not among the instance's bones
    // The added chunk is refused and the chunk count stays at one.
    EXPECT_FALSE(m->AddSkinnedChunk(std::make_shared<Vok::GeometryChunk>(), nullptr, {stranger}));
    EXPECT_EQ(m->GetChunkCount(), 1u);

    auto clone = m->CreateInstance();
    EXPECT_EQ(clone->GetID(), 18);
    ASSERT_EQ(clone->children.size(), 1u);
    // The clone copies the skeleton again, and its attachment is a different object.
    EXPECT_NE(clone->children[0].get(), m->children[0].get());
    EXPECT_EQ(clone->attachments.size(), 1u);
    EXPECT_NE(clone->attachments[0], m->attachments[0]);
    EXPECT_EQ(clone->referencePoints.size(), 1u);
    Vok::Viewport viewport;
    Vok::Matrix4 matrix = Vok::IdentityMatrix();
    display.ClearCalls();
    clone->Render(&display, viewport, matrix);
    // The clone draws its single chunk once.
    EXPECT_EQ(std::count(display.GetCalls().begin(), display.GetCalls().end(), "RenderChunk(3,0)"), 1);
}

namespace {
// A material with one texture in slot 0.
class Textured : public Vok::MeshMaterial {
public:
    using Vok::MeshMaterial::MeshMaterial;
    // Only slot 0 has a texture; any other slot gives null.
    Vok::TexturePtr GetTexture(int slot) const override { return slot == 0 ? texture : nullptr; }
    Vok::TexturePtr texture = std::make_shared<Vok::Texture>("body.tga");
};
} // namespace

TEST_F(Instances, TexturesFootprintsAndTheirRefusals) {
    MorvexIndexedMeshDefinition *d = Load(MeshOf({Triangle(0), Triangle(1)}));
    (*d->GetMaterials())[1] = std::make_shared<Textured>(Vok::PString("textured"));
    auto m = Make(d);
    struct Case {
        uint32_t material, slot;
        int format;
        bool done;
        const char *call;
    } cases[] = {
        {1, 0, Vok::Bitmap::kAlpha, true, "ReplaceTexture(body.tga,4,5,1)"},
        {1, 0, Vok::Bitmap::kOpaque, true, "ReplaceTexture(body.tga,4,5,3)"},
        {1, 0, Vok::Bitmap::kRaw, false, nullptr}, // no display format
        {1, 1, Vok::Bitmap::kOpaque, false, nullptr},
        {0, 0, Vok::Bitmap::kOpaque, false, nullptr}, // no texture there
        {2, 0, Vok::Bitmap::kOpaque, false, nullptr}, // no such material
    };
    for (const Case &c : cases) {
        display.ClearCalls();
        Vok::Bitmap bitmap(2, 2, c.format, 16);
        EXPECT_EQ(m->ReplaceTextureFromBitmap(4, 5, c.material, c.slot, bitmap), c.done) << c.material << c.slot;
        EXPECT_EQ(display.GetCalls(), c.call ? std::vector<std::string>({c.call}) : std::vector<std::string>());
    }
    // A file that cannot be read gives false.
    EXPECT_FALSE(m->ReplaceTextureFromFile(0, 0, 1, 0, "/nonexistent/body.png"));

    std::vector<std::array<float, 2>> points;
    // Column-major, so x maps to (0, 1, 0) and y to (-1, 0, 0).
    Vok::Matrix4 turn = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; // x to y
    const float offset[3] = {10, 20, 30};
    m->CollectFootprint(points, turn, offset);
    // Three corners for each of the two triangles.
    ASSERT_EQ(points.size(), 6u);
    // Vertex (1, 0, z) turns to (0, 1), plus offset (10, 20) gives (10, 21). The z offset does not
    // appear in the two-dimensional points.
    EXPECT_EQ(points[1], (std::array<float, 2>{10, 21}));
    // Vertex (0, 1, z) turns to (-1, 0), plus the offset gives (9, 20).
    EXPECT_EQ(points[2], (std::array<float, 2>{9, 20}));
}

TEST_F(LodInstances, AClonePicksUpTheLevelsAndTheLock) {
    Shape own = Triangle(0);
    own.flags = 4 | 0x1000;
    Put("own.im", MeshOf({own}));
    auto m = Make<MorvexIndexedMeshLODInstance>(
        LoadLod(std::string("version=1.00\n") + Level("0", "hi.im") + Level("30", "own.im") + Level("collision", "lo.im")));
    EXPECT_EQ(m->GetCurrentLevel(), 2u);
    // The 0x1000 chunk of level 1 is copied for the instance at set-up.
    EXPECT_NE(m->GetLevel(1).chunks, lod->GetLevels()[1].chunks); // the per-instance chunk copied
    m->LockLevel(true);
    m->SelectLevel(0);
    m->SelectLevel(9); // past the levels: ignored
    // SelectLevel moves the own level even while the level is locked, and an index past the three
    // levels is ignored.
    EXPECT_EQ(m->GetCurrentLevel(), 0u);
    auto made = m->CreateInstance();
    auto *clone = static_cast<MorvexIndexedMeshLODInstance *>(made.get());
    EXPECT_EQ(clone->GetID(), 21);
    EXPECT_EQ(clone->GetCurrentLevel(), 0u);
    EXPECT_TRUE(clone->IsLevelLocked());
    EXPECT_EQ(clone->GetLevelCount(), 3u);
    // The clone's current level 0 is hi.im with two chunks.
    EXPECT_EQ(clone->GetChunkCount(), 2u);
    EXPECT_EQ(clone->GetLevel(0).chunks, m->GetLevel(0).chunks); // shared until changed
    // The clone again gets its own copy of the per-instance chunk.
    EXPECT_NE((*clone->GetLevel(1).chunks)[0], (*m->GetLevel(1).chunks)[0]);
    clone->DuplicateChunk(1);
    // Copying a chunk on the clone gives it its own level 0 list; the source's stays as it was.
    EXPECT_NE(clone->GetLevel(0).chunks, m->GetLevel(0).chunks);
    EXPECT_EQ((*m->GetLevel(0).chunks)[1], (*lod->GetLevels()[0].chunks)[1]);
    // Opacity reaches every level's chunks.
    clone->SetOpacity(0.25f);
    for (uint32_t l = 0; l < clone->GetLevelCount(); ++l)
        EXPECT_FLOAT_EQ((*clone->GetLevel(l).chunks)[0]->opacity, 0.25f);
}

namespace {

// The z and w components of the turn, both cos 45.
const float kTurn = 0.70710678f; // +90 degrees about z as (x, y, z, w)

// A bone of an influence list with its rest position and its influences
// on chunk 0: (vertex, weight, bind-space position).
struct PlacedBone {
    std::string name, parent;
    float x = 0, y = 0, z = 0;
    // The array holds the weight, then the bind-space x, y, z.
    std::vector<std::pair<uint32_t, std::array<float, 4>>> on;
};

// Builds an influence block: version 100 and the bone count. Each bone has its name, parent, rest
// position and an identity 3 by 3, then a count of chunks it influences (0 or 1). For chunk 0 an
// entry count follows, then each vertex with its four floats.
Bytes PlacedInfl(const std::vector<PlacedBone> &bones) {
    Bytes p = U32({100, uint32_t(bones.size())});
    for (const PlacedBone &b : bones) {
        p = Cat({p, PS(b.name), PS(b.parent), F32({b.x, b.y, b.z, 1, 0, 0, 0, 1, 0, 0, 0, 1}),
                 U32({b.on.empty() ? 0u : 1u})});
        if (b.on.empty()) continue;
        p = Cat({p, U32({0, uint32_t(b.on.size())})});
        for (const auto &[vertex, w] : b.on) p = Cat({p, U32({vertex}), F32({w[0], w[1], w[2], w[3]})});
    }
    return Chunk("INFL", p);
}

// A at the origin, B at (0, 2, 0) below it. Vertex 0 (1, 1, 0) is weighted
// 0.75 on A and 0.25 on B (bind space (1, -1, 0)); vertices 1 and 2 follow A.
std::vector<PlacedBone> TwoPlacedBones() {
    // Vertex 1 (2, 0, 0) and vertex 2 (0, 1, 0) sit on A at the origin, so their bind positions
    // equal their rest positions.
    PlacedBone a{"A", "", 0, 0, 0, {{0, {0.75f, 1, 1, 0}}, {1, {1, 2, 0, 0}}, {2, {1, 0, 1, 0}}}};
    // B's bind position of vertex 0 is its rest position (1, 1, 0) less B's (0, 2, 0).
    PlacedBone b{"B", "A", 0, 2, 0, {{0, {0.25f, 1, -1, 0}}}};
    return {a, b};
}

void Turn(Vok::Particle *bone) {
    ASSERT_NE(bone, nullptr);
    // Only z and w are set; x and y keep the values the bone already had.
    bone->orientation[2] = kTurn;
    bone->orientation[3] = kTurn;
}

std::vector<float> Vertex(const Vok::GeometryChunk &chunk, uint32_t v) {
    // Reads the chunk's positions, which for a skinned instance hold the bent result of the last
    // skinning.
    return {chunk.positions[3 * v], chunk.positions[3 * v + 1], chunk.positions[3 * v + 2]};
}

void ExpectNear(const std::vector<float> &got, const std::vector<float> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << "coordinate " << i;
}

} // namespace

class SkinnedInstances : public Instances {
protected:
    MorvexIndexedMeshDefinition *LoadBent(bool progressive = false) {
        Shape s;
        // The same three vertices as the placed bones' weights, so the rest pose reproduces them.
        s.pos = {1, 1, 0, 2, 0, 0, 0, 1, 0};
        s.idx = {0, 1, 2};
        s.faces = 1;
        // The info words 2, 2 select the skinned form.
        return Load(Im({Cat({InfoIm(102, 1, 2, 2), Chnk(Matl(), GeomOf(s)), PlacedInfl(TwoPlacedBones())})}),
                    progressive);
    }
    void Draw(MorvexIndexedMeshInstance &m, uint32_t frame) {
        // Skinning runs at most once per frame, so each Draw needs a new frame number to see a
        // changed pose.
        display.SetFrameCounter(frame);
        Vok::Viewport viewport;
        Vok::Matrix4 matrix = Vok::IdentityMatrix();
        m.Render(&display, viewport, matrix);
    }
};

TEST_F(SkinnedInstances, TheBonesBendTheVerticesAndTheDefinitionKeepsItsRestPose) {
    MorvexIndexedMeshDefinition *d = LoadBent();
    ASSERT_NE(d, nullptr);
    // The fixture's display was built without arguments, so the definition skins in software.
    ASSERT_FALSE(d->UsesHardwareSkinning());
    auto m = Make<MorvexDynamicIndexedMeshInstance>(d);
    ASSERT_TRUE(m->IsSkinned());
    ASSERT_EQ(m->GetInfluenceMesh()->GetBoneCount(), 2u);
    // The influence mesh reads the copied skeleton, the instance's first child.
    EXPECT_EQ(m->GetInfluenceMesh()->GetSkeleton(), m->children[0].get());
    EXPECT_NE((*m->GetChunks())[0], (*d->GetChunks())[0]); // skinning writes the instance's own copy

    Draw(*m, 2); // the bind pose gives the rest positions back
    ExpectNear(Vertex(*(*m->GetChunks())[0], 0), {1, 1, 0});
    Turn(m->FindByName(Vok::PString("B")));
    Draw(*m, 2); // the same frame: skinned already
    ExpectNear(Vertex(*(*m->GetChunks())[0], 0), {1, 1, 0});
    Draw(*m, 3);
    // Worked through: B's (1, -1, 0) turned is (1, 1, 0), plus B's (0, 2, 0) gives (1, 3, 0).
    // Blended as 0.75 × (1, 1, 0) + 0.25 × (1, 3, 0) that is (1, 1.5, 0).
    ExpectNear(Vertex(*(*m->GetChunks())[0], 0), {1, 1.5f, 0});
    ExpectNear(Vertex(*(*m->GetChunks())[0], 1), {2, 0, 0});
    ExpectNear(Vertex(*(*m->GetChunks())[0], 2), {0, 1, 0});
    // The bent positions go only into the instance's chunk.
    ExpectNear(Vertex(*(*d->GetChunks())[0], 0), {1, 1, 0});

    // The geometry pass skins as well.
    Turn(m->FindByName(Vok::PString("A")));
    display.SetFrameCounter(4);
    m->RenderGeometry(&display, nullptr, Vok::IdentityMatrix().data(), false);
    // Vertex 1 on A alone: (2, 0, 0) turned by +90 about z is (0, 2, 0).
    ExpectNear(Vertex(*(*m->GetChunks())[0], 1), {0, 2, 0});

    // A clone has its own skeleton and chunks: its bones stand at rest.
    auto clone = m->CreateInstance();
    auto *skinned = dynamic_cast<MorvexDynamicIndexedMeshInstance *>(clone.get());
    ASSERT_NE(skinned, nullptr);
    ASSERT_NE(skinned->GetInfluenceMesh(), nullptr);
    EXPECT_EQ(skinned->GetInfluenceMesh()->GetSkeleton(), clone->children[0].get());
    EXPECT_NE((*clone->GetChunks())[0], (*m->GetChunks())[0]);
    // Resetting the clone's bones to the identity and redrawing shows it skins from its own
    // skeleton: the source's vertex stays bent.
    clone->FindByName(Vok::PString("A"))->orientation[2] = 0;
    clone->FindByName(Vok::PString("A"))->orientation[3] = 1;
    clone->FindByName(Vok::PString("B"))->orientation[2] = 0;
    clone->FindByName(Vok::PString("B"))->orientation[3] = 1;
    Draw(*clone, 5);
    ExpectNear(Vertex(*(*clone->GetChunks())[0], 0), {1, 1, 0});
    ExpectNear(Vertex(*(*m->GetChunks())[0], 1), {0, 2, 0});
}

TEST_F(SkinnedInstances, TheDisplayReadsTheHardwareInfluenceMatricesAsItDraws) {
    // Built with true, this display reports that it skins, so the definition loads for hardware
    // skinning.
    Display hardware(true);
    loadDisplay = &hardware;
    context.display = &hardware;
    MorvexIndexedMeshDefinition *d = LoadBent();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->UsesHardwareSkinning());
    auto m = Make<MorvexDynamicIndexedMeshInstance>(d);
    ASSERT_TRUE(m->IsSkinned());
    const MorvexInfluenceMesh &bones = *m->GetInfluenceMesh();
    Turn(m->FindByName(Vok::PString("B")));
    for (uint32_t frame : {3u, 4u}) {
        hardware.ClearCalls();
        hardware.SetFrameCounter(frame);
        Vok::Viewport viewport;
        Vok::Matrix4 matrix = Vok::IdentityMatrix();
        // Frame 3 goes through Render and frame 4 through the geometry pass; both must hand the
        // matrices over.
        if (frame == 3) m->Render(&hardware, viewport, matrix);
        else m->RenderGeometry(&hardware, &viewport, matrix.data(), false);
        // The display skins: the positions stay, each bone's matrix is read
        // just before the chunk is drawn.
        ExpectNear(Vertex(*(*m->GetChunks())[0], 0), {1, 1, 0});
        // The expected call lists each bone's current influence matrix as text. The call must be
        // found, and the next recorded call must be the chunk draw.
        const std::string read = "InfluenceMatrices(0:" + Vok::MatrixText(bones.GetBone(0).influence) + ";1:" +
                                 Vok::MatrixText(bones.GetBone(1).influence) + ")";
        const std::vector<std::string> &calls = hardware.GetCalls();
        const auto at = std::find(calls.begin(), calls.end(), read);
        ASSERT_NE(at, calls.end()) << frame;
        ASSERT_NE(at + 1, calls.end());
        EXPECT_EQ(at[1], "RenderChunk(3,0)");
    }
    // The matrices read are the turned pose's: vertex 0 (0.75 on A, 0.25 on
    // B) lands on (1, 1.5, 0).
    std::array<float, 3> bent = {0, 0, 0};
    for (uint32_t b = 0; b < 2; ++b) {
        // Each influence matrix takes a rest position to its posed place: A's leaves (1, 1, 0),
        // B's gives (1, 3, 0).
        const std::array<float, 3> p = Vok::TransformPoint({1, 1, 0}, bones.GetBone(b).influence);
        for (int k = 0; k < 3; ++k) bent[k] += (b ? 0.25f : 0.75f) * p[k];
    }
    ExpectNear({bent[0], bent[1], bent[2]}, {1, 1.5f, 0});
}

TEST_F(SkinnedInstances, AResourceNotLoadedYetIsNotLockedUnderTheInstance) {
    // A lock would load it, replacing the definition the instance uses.
    MorvexIndexedMeshDefinition *d = LoadBent(true);
    ASSERT_NE(d, nullptr);
    // Load only read bytes into the definition, so the resource itself is not ready.
    const int32_t state = resource->GetState();
    ASSERT_NE(state, Vok::Resource::kReady);
    MorvexDynamicProgressiveMeshInstance m(&context);
    ASSERT_TRUE(m.InitFromResource(resource.get(), d));
    EXPECT_EQ(m.GetResource(), resource.get());
    // The instance references the resource but takes no lock on it.
    EXPECT_EQ(resource->GetActiveLocks(), 0);
    EXPECT_EQ(resource->GetState(), state);
}

TEST_F(SkinnedInstances, TheProgressiveFormBendsToo) {
    MorvexIndexedMeshDefinition *d = LoadBent(true);
    ASSERT_NE(d, nullptr);
    MorvexDynamicProgressiveMeshInstance m(&context);
    ASSERT_TRUE(m.InitFromResource(nullptr, d));
    Turn(m.FindByName(Vok::PString("B")));
    // The first draw after set-up skins even though this instance was never culled.
    Draw(m, 2);
    ExpectNear(Vertex(*(*m.GetChunks())[0], 0), {1, 1.5f, 0});
    ExpectNear(Vertex(*(*d->GetChunks())[0], 0), {1, 1, 0});
    auto clone = m.CreateInstance();
    EXPECT_EQ(clone->GetID(), 20);
    // Turned B is copied into the clone, so its first draw bends vertex 0 as well.
    Draw(*clone, 3); // the clone's skeleton is a copy of the turned one
    ExpectNear(Vertex(*(*clone->GetChunks())[0], 0), {1, 1.5f, 0});
}

TEST_F(SkinnedInstances, AddedAndAppendedChunksFollowTheInstancesBones) {
    MorvexIndexedMeshDefinition *d = LoadBent();
    ASSERT_NE(d, nullptr);
    auto m = Make<MorvexDynamicIndexedMeshInstance>(d);
    // The instance's chunk (its own copy) carries blend indices as well.
    Vok::GeometryChunk &own = *(*m->GetChunks())[0];
    // Width 1 gives one 32-bit word of blend indices per vertex; 0xFE in a byte marks an unused
    // slot.
    own.itemWidth[Vok::kItemIndices] = 1;
    own.items[Vok::kItemIndices].assign(3, 0xFEFEFEFEu);

    // A chunk of another mesh whose bone 0 is "B" and bone 1 is "A": one
    // vertex on each, blend indices naming them (b / 3), the rest free.
    auto MakeSource = [&] {
        auto c = std::make_shared<Vok::GeometryChunk>(own);
        c->positions = {1, -1, 0, 5, 5, 0, 0, 0, 0};
        // The source must not carry the per-instance flag, and its own slot list is cleared so the
        // add builds a new one.
        c->flags &= ~MorvexIndexedMeshInstance::kPerInstance;
        c->influenceMatrices.clear();
        c->itemWidth[Vok::kItemIndices] = 1;
        // Byte values divided by 3 name the source bone: vertex 0 uses bone 0 (B), vertex 1 bone 1
        // (A), vertex 2 both.
        const uint8_t bytes[3][4] = {{0, 0xFE, 0xFE, 0xFE}, {3, 0xFE, 0xFE, 0xFE}, {3, 0, 0xFE, 0xFE}};
        c->items[Vok::kItemIndices].assign(3, 0);
        for (int v = 0; v < 3; ++v) std::memcpy(&c->items[Vok::kItemIndices][size_t(v)], bytes[v], 4);
        return c;
    };
    std::vector<Vok::InfluenceDefinition> sourceBones(2);
    sourceBones[0].name = "B";
    sourceBones[0].entries = {{0, {{0, 1.0f, {1, -1, 0}}}}};
    sourceBones[1].name = "A";
    // Bone names are matched against the instance's skeleton, so source bone order may differ from
    // the instance's (A is 0, B is 1 there).
    sourceBones[1].entries = {{0, {{1, 1.0f, {5, 5, 0}}, {2, 1.0f, {0, 0, 0}}}}};

    // Refusals change nothing: a bone the instance lacks, a chunk in use.
    std::vector<Vok::InfluenceDefinition> stranger = sourceBones;
    stranger[1].name = "C";
    // One unknown bone name refuses the whole chunk.
    EXPECT_FALSE(m->AddSkinnedChunk(MakeSource(), nullptr, stranger));
    auto held = MakeSource();
    // A second holder makes the chunk in use for both adding and appending.
    auto other = held;
    EXPECT_FALSE(m->AddSkinnedChunk(held, nullptr, sourceBones));
    EXPECT_FALSE(m->AppendSkinnedChunkGeometry(held, 0, sourceBones));
    EXPECT_EQ(m->GetChunkCount(), 1u);
    // After the refusals the chunk still has its three vertices.
    EXPECT_EQ(m->GetChunks()->at(0)->positions.size(), 9u);

    ASSERT_TRUE(m->AddSkinnedChunk(MakeSource(), std::make_shared<Vok::MeshMaterial>(), sourceBones));
    ASSERT_EQ(m->GetChunkCount(), 2u);
    const Vok::GeometryChunk &added = *(*m->GetChunks())[1];
    // Slot 0 reads bone 1 (B), slot 1 bone 0 (A).
    EXPECT_EQ(added.influenceMatrices, (std::vector<uint32_t>{1, 0}));

    ASSERT_TRUE(m->AppendSkinnedChunkGeometry(MakeSource(), 0, sourceBones));
    const Vok::GeometryChunk &joined = *(*m->GetChunks())[0];
    // Six vertices of three floats after the append.
    ASSERT_EQ(joined.positions.size(), 18u);
    const std::vector<uint32_t> &slots = joined.influenceMatrices;
    const auto slotOf = [&](uint32_t bone) {
        // A slot's byte value is three times its position in the joined chunk's slot list.
        return uint8_t(3 * (std::find(slots.begin(), slots.end(), bone) - slots.begin()));
    };
    ASSERT_NE(std::find(slots.begin(), slots.end(), 1u), slots.end());
    ASSERT_NE(std::find(slots.begin(), slots.end(), 0u), slots.end());
    uint8_t bytes[4];
    // Source vertex 0 is joined vertex 3; its second byte stays unused.
    std::memcpy(bytes, &joined.items[Vok::kItemIndices][3 * joined.itemWidth[Vok::kItemIndices]], 4);
    EXPECT_EQ(bytes[0], slotOf(1)); // was B as source bone 0
    EXPECT_EQ(bytes[1], 0xFE);
    // Source vertex 2 is joined vertex 5, with both its bytes remapped.
    std::memcpy(bytes, &joined.items[Vok::kItemIndices][5 * joined.itemWidth[Vok::kItemIndices]], 4);
    EXPECT_EQ(bytes[0], slotOf(0)); // was A as source bone 1
    EXPECT_EQ(bytes[1], slotOf(1));

    // Both follow a turn of B: (1, -1, 0) about B at (0, 2, 0) is (1, 3, 0).
    Turn(m->FindByName(Vok::PString("B")));
    Draw(*m, 7);
    // Worked through: (1, -1, 0) turned is (1, 1, 0), plus B's (0, 2, 0) gives (1, 3, 0). Vertex 1
    // is on A alone and stays (5, 5, 0).
    ExpectNear(Vertex(*(*m->GetChunks())[1], 0), {1, 3, 0});
    ExpectNear(Vertex(*(*m->GetChunks())[1], 1), {5, 5, 0});
    ExpectNear(Vertex(*(*m->GetChunks())[0], 0), {1, 1.5f, 0});
    // The appended vertices skin with the chunk they joined, alongside the original vertex 0.
    ExpectNear(Vertex(*(*m->GetChunks())[0], 3), {1, 3, 0});
    ExpectNear(Vertex(*(*m->GetChunks())[0], 4), {5, 5, 0});
}

TEST_F(LodInstances, TheSkinnedFormBendsTheLevelsItIsAskedToSkin) {
    Shape s;
    s.pos = {1, 1, 0, 2, 0, 0, 0, 1, 0};
    s.idx = {0, 1, 2};
    s.faces = 1;
    Put("bent.im", Im({Cat({InfoIm(102, 1, 2, 2), Chnk(Matl(), GeomOf(s)), PlacedInfl(TwoPlacedBones())})}));
    MorvexIndexedMeshLODDefinition *d =
        LoadLod(std::string("version=1.00\nanimationCutOff=30\n") + Level("0", "bent.im"));
    ASSERT_NE(d, nullptr);
    MorvexDynamicIndexedMeshLODInstance m(&context);
    ASSERT_TRUE(m.InitFromResource(nullptr, d));
    ASSERT_NE(m.GetInfluenceMesh(), nullptr);
    ASSERT_EQ(m.GetInfluenceMesh()->GetBoneCount(), 2u);
    const Vok::GeometryChunk &chunk = *(*m.GetLevel(0).chunks)[0];
    // The skinned LOD form copies the level's chunk, so skinning writes only its copy.
    ASSERT_NE(&chunk, (*d->GetLevels()[0].chunks)[0].get()); // the instance's own copy

    Vok::Viewport viewport;
    Vok::Matrix4 matrix = Vok::IdentityMatrix();
    Turn(m.FindByName(Vok::PString("B")));
    display.SetFrameCounter(2);
    m.Render(&display, viewport, matrix); // out of date after set-up: skinned once
    // Level 0 was the only level asked to skin in this draw.
    EXPECT_EQ(m.GetSkinRequests(), (std::vector<uint32_t>{0}));
    ExpectNear(Vertex(chunk, 0), {1, 1.5f, 0});
    ExpectNear(Vertex(*(*d->GetLevels()[0].chunks)[0], 0), {1, 1, 0});

    // Near the camera (below the cut-off) it is not animating: the skin
    // stays as it was.
    m.FindByName(Vok::PString("B"))->orientation[2] = 0;
    m.FindByName(Vok::PString("B"))->orientation[3] = 1;
    display.SetFrameCounter(3);
    matrix = Vok::IdentityMatrix();
    m.Render(&display, viewport, matrix);
    // No level is asked to skin, so the chunk keeps its earlier bent shape although B was turned
    // back.
    EXPECT_TRUE(m.GetSkinRequests().empty());
    ExpectNear(Vertex(chunk, 0), {1, 1.5f, 0});

    // A clone skins its own chunks with its own skeleton (at rest here).
    auto clone = m.CreateInstance();
    auto &copy = static_cast<MorvexDynamicIndexedMeshLODInstance &>(*clone);
    ASSERT_NE(copy.GetInfluenceMesh(), nullptr);
    // The clone's influence mesh reads its own copy of the skeleton, rooted at bone "A".
    EXPECT_EQ(copy.GetInfluenceMesh()->GetSkeleton(), copy.FindByName(Vok::PString("A")));
    const Vok::GeometryChunk &copied = *(*copy.GetLevel(0).chunks)[0];
    ASSERT_NE(&copied, &chunk);
    display.SetFrameCounter(4);
    matrix = Vok::IdentityMatrix();
    copy.Render(&display, viewport, matrix);
    // B was turned back before cloning, so the copied skeleton is at rest and the clone's first
    // draw gives (1, 1, 0).
    ExpectNear(Vertex(copied, 0), {1, 1, 0});
    ExpectNear(Vertex(chunk, 0), {1, 1.5f, 0});
}

// The geometry part's entries that pass a call on to the instance: through
// a Vok::TriangleGeometry reference (a base at its own address inside the
// instance) every class answers with its own operations, as the instance
// itself does. The base alone would read no chunk, have no sphere, judge
// by the stored frame and draw nothing.
TEST_F(LodInstances, TheGeometryPartAnswersAsTheInstanceDoes) {
    Vok::Viewport viewport;
    const auto check = [&](MorvexIndexedMeshInstance &m, int id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(m.GetID(), id);
        m.position[0] = 3;
        Vok::TriangleGeometry &g = m;
        // The geometry base sits at a different address than the instance, so each call through g
        // has to be routed to the instance.
        EXPECT_NE(static_cast<void *>(&g), static_cast<void *>(&m));

        ASSERT_GT(m.GetChunkCount(), 0u);
        float expected[3][3], corner[3];
        ASSERT_TRUE(MorvexIndexedMeshInstance::FaceCorners(*(*m.GetChunks())[0], 0, expected));
        for (uint32_t k = 0; k < 3; ++k) {
            ASSERT_TRUE(g.GetFaceVertex({&g, 0, 0}, k, corner));
            EXPECT_EQ(std::vector<float>(corner, corner + 3), std::vector<float>(expected[k], expected[k] + 3));
        }
        EXPECT_EQ(g.GetFaceMaterial({&g, 0, 0}), (*m.GetMaterials())[0].get());
        // A chunk index equal to the chunk count is out of range, and the corner read fails.
        EXPECT_FALSE(g.GetFaceVertex({&g, 0, m.GetChunkCount()}, 0, corner));

        float centre[3], radius = 0, own[3], ownRadius = 0;
        ASSERT_TRUE(g.GetBoundingSphere(centre, radius));
        m.GetGlobalBoundingSphere(own, ownRadius);
        // Through g the sphere equals the instance's global sphere, computed after the position
        // was moved to x = 3.
        EXPECT_EQ(std::vector<float>(centre, centre + 3), std::vector<float>(own, own + 3));
        EXPECT_EQ(radius, ownRadius);

        m.culledFrame = 7;
        // Judged by the culled frame set just above: no update for frame 7, one for frame 8.
        EXPECT_FALSE(g.NeedsUpdate(7));
        EXPECT_TRUE(g.NeedsUpdate(8));

        display.ClearCalls();
        g.RenderGeometry(&display, &viewport, Vok::IdentityMatrix().data(), false);
        const auto &calls = display.GetCalls();
        // The pass through g must draw at least one chunk.
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                                [](const std::string &c) { return c.rfind("RenderChunk(", 0) == 0; }));
    };
    {
        // Each block lets its instance go before the next Load replaces the definition it borrows.
        auto m = Make(Load(MeshOf({Triangle(0), Triangle(1)})));
        check(*m, 17);
    }
    {
        auto m = Make<MorvexProgressiveMeshInstance>(Load(ProgressiveMesh(), true));
        check(*m, 19);
    }
    {
        auto m = Make<MorvexIndexedMeshLODInstance>(
            LoadLod(std::string("version=1.00\n") + Level("0", "hi.im") + Level("50", "lo.im")));
        check(*m, 21);
    }
    Shape s;
    s.pos = {1, 1, 0, 2, 0, 0, 0, 1, 0};
    s.idx = {0, 1, 2};
    s.faces = 1;
    Put("bent.im", Im({Cat({InfoIm(102, 1, 2, 2), Chnk(Matl(), GeomOf(s)), PlacedInfl(TwoPlacedBones())})}));
    // No cut-off is given, so no animation cut-off applies to the skinned form here.
    MorvexIndexedMeshLODDefinition *d = LoadLod(std::string("version=1.00\n") + Level("0", "bent.im"));
    ASSERT_NE(d, nullptr);
    MorvexDynamicIndexedMeshLODInstance skinned(&context);
    ASSERT_TRUE(skinned.InitFromResource(nullptr, d));
    check(skinned, 22);

    // The two queries only the skinned LOD form has answer false, a clone's
    // too.
    EXPECT_FALSE(skinned.SkinnedQueryOne());
    EXPECT_FALSE(skinned.SkinnedQueryTwo());
    auto clone = skinned.CreateInstance();
    auto &copy = static_cast<MorvexDynamicIndexedMeshLODInstance &>(*clone);
    // A clone answers the same two queries with false as well.
    EXPECT_FALSE(copy.SkinnedQueryOne());
    EXPECT_FALSE(copy.SkinnedQueryTwo());
}
