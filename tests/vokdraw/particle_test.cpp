// A particle's global-to-local conversion composes the places and turns of
// its parents, top down, and takes a global place and turn into its frame.
#include "vokdraw/MeshModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

constexpr float kHalf = 0.70710678f; // sin and cos of 45 degrees

void ExpectNear(const float *got, std::initializer_list<float> want, const char *what) {
    int i = 0;
    for (float w : want) EXPECT_NEAR(got[i++], w, 1e-5f) << what << " component " << i - 1;
}

TEST(Particle, GlobalToLocalUndoesPlacesAndTurnsOfEveryParent) {
    // Root at (0, 2, 0) turned +90 degrees about z (x to y); a child one unit
    // along the root's x, so at (0, 3, 0) globally, turned no further.
    auto root = std::make_unique<Vok::Particle>();
    root->position[1] = 2;
    root->orientation[2] = kHalf;
    root->orientation[3] = kHalf;
    auto child = std::make_unique<Vok::Particle>();
    child->position[0] = 1;
    Vok::Particle *bone = child.get();
    root->Add(std::move(child));

    struct Case {
        const char *what;
        const Vok::Particle *frame;
        float pos[3];
        float quat[4];
        float wantPos[3];
        float wantQuat[4];
    };
    const Case cases[] = {
        // The child's own place and turn are its origin and no turn.
        {"child origin", bone, {0, 3, 0}, {0, 0, kHalf, kHalf}, {0, 0, 0}, {0, 0, 0, 1}},
        // One unit along global -x is one unit along the child's +y.
        {"beside the child", bone, {-1, 3, 0}, {0, 0, kHalf, kHalf}, {0, 1, 0}, {0, 0, 0, 1}},
        // Globally unturned is a quarter turn back about z locally.
        {"unturned", bone, {0, 3, 5}, {0, 0, 0, 1}, {0, 0, 5}, {0, 0, -kHalf, kHalf}},
        // In the root's frame: (0, 3, 0) is one unit along its x.
        {"root", root.get(), {0, 3, 0}, {0, 0, kHalf, kHalf}, {1, 0, 0}, {0, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        float pos[3] = {c.pos[0], c.pos[1], c.pos[2]};
        float quat[4] = {c.quat[0], c.quat[1], c.quat[2], c.quat[3]};
        c.frame->GlobalToLocal(pos, quat);
        ExpectNear(pos, {c.wantPos[0], c.wantPos[1], c.wantPos[2]}, c.what);
        ExpectNear(quat, {c.wantQuat[0], c.wantQuat[1], c.wantQuat[2], c.wantQuat[3]}, c.what);
    }
}

TEST(Particle, GlobalToLocalTakesAZeroTurnAsNone) {
    Vok::Particle p;
    p.position[0] = 4;
    p.orientation[3] = 0; // all zero
    float pos[3] = {5, 1, 2}, quat[4] = {0, 0, 0, 1};
    p.GlobalToLocal(pos, quat);
    ExpectNear(pos, {1, 1, 2}, "position");
    ExpectNear(quat, {0, 0, 0, 1}, "turn");
}

} // namespace
