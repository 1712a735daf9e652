// The scene objects mesh instances stand on: distance levels, ray against
// box, transformations, particle matrices and marks, and the least scene
// graph (roots, attached particles, the death row).
#include "common/ray.h"
#include "vokdraw/Display.h"
#include "vokdraw/RenderKernel.h"
#include "vokdraw/SceneObjects.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// An empty subclass gives the tests an ObjectLOD instance to configure.
class Lod : public Vok::ObjectLOD {};

using testutil::RayOf;

} // namespace

// The centre is 10 units out with radius 2. calcPoint 1 subtracts the radius (8), 2 adds it (12),
// and any other value uses the centre. The multiplier and offset then apply as 10 * 2 + 1 = 21.
// FindLOD also stores the value GetLODValue returns.
TEST(SceneObjects, TheLODValueAndItsLevel) {
    const float centre[3] = {0, 0, 10};
    Vok::ViewPoint point;
    struct Case {
        uint32_t calcPoint;
        float multiplier, offset;
        float value;
    } cases[] = {
        {0, 1, 0, 10},  // the centre
        {1, 1, 0, 8},   // near: minus the radius
        {2, 1, 0, 12},  // far: plus the radius
        {0, 2, 1, 21},  // times the multiplier, plus the offset
        {7, 1, 0, 10},  // anything else: the centre
    };
    for (const Case &c : cases) {
        Lod lod;
        lod.Init({5, 15, 30}, c.calcPoint);
        lod.multiplier = c.multiplier;
        lod.offset = c.offset;
        EXPECT_FLOAT_EQ(lod.FindLOD(centre, 2, point), c.value) << c.calcPoint;
        EXPECT_FLOAT_EQ(lod.GetLODValue(), c.value);
    }
    Lod lod;
    lod.Init({5, 15, 30}, 0);
    struct Index {
        float value;
        uint32_t level;
    } indices[] = {{0, 0}, {4.9f, 0}, {5, 0}, {14.9f, 0}, {15, 1}, {29, 1}, {30, 2}, {1e9f, 2}};
    for (const Index &i : indices) {
        EXPECT_EQ(lod.FindLODIndex(i.value), i.level) << i.value;
        EXPECT_EQ(lod.GetLODIndex(), i.level);
    }
    Lod none;
    // An ObjectLOD never given thresholds reports level 0.
    EXPECT_EQ(none.FindLODIndex(100), 0u);
}

// The box has zero half-thickness on z. A ray lying in its plane still hits, a ray parallel at z =
// 0.1 misses, and a ray pointing away misses, so only the forward direction counts. Starting
// inside counts as a hit.
TEST(SceneObjects, RaysAgainstOrientedBoxes) {
    Vok::OrientedBox flat; // the unit square at z = 0, no thickness
    flat.centre[0] = flat.centre[1] = 0.5f;
    const float axes[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::copy(axes, axes + 9, flat.axes);
    flat.half[0] = flat.half[1] = 0.5f;
    struct Case {
        const char *what;
        Vok::Ray ray;
        bool hit;
    } cases[] = {
        {"down through a flat box", RayOf(0.25f, 0.25f, 5, 0, 0, -1), true},
        {"beside it", RayOf(1.5f, 0.25f, 5, 0, 0, -1), false},
        {"away from it", RayOf(0.25f, 0.25f, 5, 0, 0, 1), false},
        {"along its plane, inside", RayOf(-3, 0.5f, 0, 1, 0, 0), true},
        {"parallel above it", RayOf(-3, 0.5f, 0.1f, 1, 0, 0), false},
        {"starting inside", RayOf(0.5f, 0.5f, 0, 0, 1, 0), true},
        {"slanted onto a corner", RayOf(-1, -1, 1, 1, 1, -1), true},
    };
    for (const Case &c : cases) EXPECT_EQ(Vok::TestCollision(flat, c.ray), c.hit) << c.what;
}

// (1, 0, 0) is turned by the child's quarter turn to (0, 1, 0), moved up 2 to (0, 3, 0), then
// moved right 1 by the parent to (1, 3, 0).
TEST(SceneObjects, TransformationsComposeLocalThenParent) {
    const float quarter[4] = {0, 0, std::sqrt(0.5f), std::sqrt(0.5f)}; // +90 degrees about z
    const float none[4] = {0, 0, 0, 1};
    const float up2[3] = {0, 2, 0}, right1[3] = {1, 0, 0};
    const Vok::Transformation identity;
    const Vok::Transformation parent = Vok::Transformation::MultiplyTransform(identity, none, right1);
    const Vok::Transformation child = Vok::Transformation::MultiplyTransform(parent, quarter, up2);
    const float x[3] = {1, 0, 0}, minus[3] = {1, -1, 0};
    float out[3];
    Vok::Transformation::Transform(child, x, out);
    EXPECT_NEAR(out[0], 1, 1e-6);
    EXPECT_NEAR(out[1], 3, 1e-6);
    EXPECT_NEAR(out[2], 0, 1e-6);
    // (1, -1, 0) turned a quarter is (1, 1, 0), and up 2 gives (1, 3, 0).
    const Vok::Transformation bone = Vok::Transformation::MultiplyTransform(identity, quarter, up2);
    Vok::Transformation::Transform(bone, minus, out);
    EXPECT_NEAR(out[0], 1, 1e-6);
    EXPECT_NEAR(out[1], 3, 1e-6);
}

TEST(SceneObjects, ParticleMatricesAndMarks) {
    Vok::Particle root;
    auto child = std::make_unique<Vok::Particle>();
    child->position[1] = 2;
    child->orientation[2] = child->orientation[3] = std::sqrt(0.5f);
    auto leaf = std::make_unique<Vok::Particle>();
    leaf->position[0] = 1;
    Vok::Particle *c = child.get(), *l = leaf.get();
    child->Add(std::move(leaf));
    root.Add(std::move(child));
    // The root's position is set after the tree is built, and GlobalMatrix still includes it.
    root.position[2] = 5;
    const Vok::Matrix4 m = Vok::GlobalMatrix(*l);
    const auto p = Vok::TransformPoint({0, 0, 0}, m);
    EXPECT_NEAR(p[0], 0, 1e-6); // (1, 0, 0) turned to (0, 1, 0), then up 2 and out 5
    EXPECT_NEAR(p[1], 3, 1e-6);
    EXPECT_NEAR(p[2], 5, 1e-6);
    // Relative to the root: the root's own move out 5 is left off.
    const auto below = Vok::TransformPoint({0, 0, 0}, Vok::GlobalMatrix(*l, &root));
    EXPECT_NEAR(below[0], 0, 1e-6);
    EXPECT_NEAR(below[1], 3, 1e-6);
    EXPECT_NEAR(below[2], 0, 1e-6);
    // A particle relative to itself yields exactly the identity.
    EXPECT_EQ(Vok::GlobalMatrix(*l, l), Vok::IdentityMatrix());

    // Marking the root reaches the leaf two levels down.
    Vok::MarkCulled(root, 9);
    EXPECT_EQ(l->culledFrame, 9u);
    // The flag set on the middle particle reaches its leaf but not the root above it.
    Vok::SetLODFlag(*c, true);
    EXPECT_TRUE(l->sceneFlags & Vok::Particle::kLODFlag);
    EXPECT_FALSE(root.sceneFlags & Vok::Particle::kLODFlag);
    Vok::SetLODFlag(*c, false);
    EXPECT_FALSE(l->sceneFlags & Vok::Particle::kLODFlag);

    Vok::Display display;
    display.SetFrameCounter(4);
    // The ViewPoint takes the display's frame counter when constructed, and Add logs one call on
    // that display.
    Vok::ViewPoint point(&display);
    EXPECT_EQ(point.GetFrame(), 4u);
    point.Add(&root, Vok::IdentityMatrix());
    EXPECT_EQ(point.GetAdded().size(), 1u);
    EXPECT_EQ(display.GetCalls(), std::vector<std::string>({"ViewPoint::Add()"}));
}

// A particle that counts its deletions.
struct Counted : Vok::Particle {
    // Counts each destruction through a caller-owned int, so deletions can be checked after the
    // object is gone.
    explicit Counted(int *deleted) : deleted_(deleted) {}
    ~Counted() override { ++*deleted_; }
    int *deleted_;
};

// Attach refuses a duplicate, null and the root itself, and keeps attach order. It neither sets
// parent nor fills children, and a root's destruction deletes nothing attached.
TEST(SceneObjects, RootsListWhatIsAttachedWithoutOwningIt) {
    int deleted = 0;
    Vok::SceneRoot root;
    auto a = std::make_unique<Counted>(&deleted), b = std::make_unique<Counted>(&deleted);
    EXPECT_TRUE(root.Attach(a.get()));
    EXPECT_FALSE(root.Attach(a.get())); // once
    EXPECT_FALSE(root.Attach(nullptr));
    EXPECT_FALSE(root.Attach(&root));
    EXPECT_TRUE(root.Attach(b.get()));
    EXPECT_EQ(root.GetAttached(), (std::vector<Vok::Particle *>{a.get(), b.get()}));
    EXPECT_TRUE(root.children.empty());
    EXPECT_EQ(a->parent, nullptr);
    EXPECT_TRUE(root.Detach(a.get()));
    EXPECT_FALSE(root.Detach(a.get()));
    EXPECT_FALSE(root.IsAttached(a.get()));
    EXPECT_TRUE(root.IsAttached(b.get()));
    a.reset();
    EXPECT_EQ(deleted, 1);
    {
        // A root deleted with something attached deletes none of it.
        Vok::SceneRoot other;
        other.Attach(b.get());
    }
    EXPECT_EQ(deleted, 1);
    // b is detached before the test ends, so root no longer lists it.
    root.Detach(b.get());
}

// AddRoot refuses duplicates and null. Retire ignores null and keeps ownership of the rest until
// PurgeDeathRow deletes them.
TEST(SceneObjects, TheGraphHoldsRootsAndADeathRow) {
    int deleted = 0;
    Vok::SceneGraph graph;
    Vok::SceneRoot root;
    EXPECT_TRUE(graph.AddRoot(&root));
    EXPECT_FALSE(graph.AddRoot(&root));
    EXPECT_FALSE(graph.AddRoot(nullptr));
    EXPECT_TRUE(graph.HasRoot(&root));
    graph.Retire(std::make_unique<Counted>(&deleted));
    graph.Retire(nullptr);
    EXPECT_EQ(graph.GetDeathRowSize(), 1u);
    EXPECT_EQ(deleted, 0);
    graph.PurgeDeathRow();
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(graph.GetDeathRowSize(), 0u);
    EXPECT_TRUE(graph.RemoveRoot(&root));
    EXPECT_FALSE(graph.RemoveRoot(&root));
    EXPECT_TRUE(graph.GetRoots().empty());

    // A kernel shows the graph it is given, or one of its own.
    Vok::RenderKernel given(&graph, 8.0f);
    EXPECT_EQ(given.GetSceneGraph(), &graph);
    Vok::RenderKernel own(nullptr, 8.0f);
    ASSERT_NE(own.GetSceneGraph(), nullptr);
    EXPECT_NE(own.GetSceneGraph(), &graph);
}
