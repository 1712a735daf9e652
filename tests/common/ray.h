#pragma once
// A ray from a point along a direction, as the scene and instance tests
// write them.
#include "vokdraw/SceneObjects.h"

namespace testutil {

inline Vok::Ray RayOf(float x, float y, float z, float dx, float dy, float dz) {
    Vok::Ray r;
    r.point[0] = x, r.point[1] = y, r.point[2] = z;
    r.direction[0] = dx, r.direction[1] = dy, r.direction[2] = dz;
    return r;
}

} // namespace testutil
