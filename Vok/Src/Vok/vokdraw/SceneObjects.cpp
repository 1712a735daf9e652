/*
 * Scene-side geometry and bookkeeping. It covers a ray test against oriented boxes, and pose
 * matrices composed up a particle's parent chain. Functions that walk a whole subtree set culled
 * frames or the detail flag on every particle in it. A view point records each particle culling
 * adds. ObjectLOD turns camera distance into a detail value and a level index, with Init setting
 * the switch distances first. Scene roots and the scene graph keep unowned particle lists that
 * refuse nulls and duplicates, while the graph's death row owns retired particles until it is
 * purged.
 */
#include "vokdraw/SceneObjects.h"

#include "vokdraw/Display.h"
#include "vokdraw/Material.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace Vok {

bool TestCollision(const OrientedBox &box, const Ray &ray) {
    // Slabs along the box's axes, in double precision; a tiny margin keeps
    // rays that graze a face (or cross a flat box) in.
    double lo = 0, hi = INFINITY;
    // Slab test per box axis: the ray is projected onto the axis, and [lo, hi] is narrowed to the
    // parameter range inside that slab. Starting lo at 0 excludes hits behind the ray's point.
    for (int a = 0; a < 3; ++a) {
        const float *axis = box.axes + 3 * a;
        double origin = 0, direction = 0;
        for (int k = 0; k < 3; ++k) {
            origin += double(axis[k]) * (double(ray.point[k]) - box.centre[k]);
            direction += double(axis[k]) * ray.direction[k];
        }
        // The half-width is widened by one part in a million plus 1e-6, so a box with half 0 still
        // has a thin slab to hit.
        const double half = double(box.half[a]) * (1 + 1e-6) + 1e-6;
        // A ray parallel to this slab either lies within it for every parameter or misses the box.
        if (std::fabs(direction) < 1e-12) {
            if (std::fabs(origin) > half) return false;
            continue;
        }
        // For example, half 1, origin -3 and direction 1 give t0 = 2 and t1 = 4.
        double t0 = (-half - origin) / direction, t1 = (half - origin) / direction;
        if (t0 > t1) std::swap(t0, t1);
        if (t0 > lo) lo = t0;
        if (t1 < hi) hi = t1;
        // Written as a negation so that a NaN interval also counts as a miss.
        if (!(lo <= hi)) return false;
    }
    return true;
}

Matrix4 PoseMatrix(const float orientation[4], const float position[3]) {
    float r[9];
    QuaternionToMatrix(orientation, r);
    return {r[0], r[1], r[2], 0, r[3], r[4], r[5], 0, r[6], r[7], r[8], 0, position[0], position[1], position[2], 1};
}

Matrix4 GlobalMatrix(const Particle &particle, const Particle *above) {
    Matrix4 global = IdentityMatrix();
    // Multiplying on the right applies the particle's own pose first, then each parent's. The walk
    // stops at above, or after the root when above is not an ancestor.
    for (const Particle *p = &particle; p && p != above; p = p->parent)
        global = Multiply(global, PoseMatrix(p->orientation, p->position));
    return global;
}

namespace {
template <class F> void ForTree(Particle &root, F f) {
    // An explicit stack avoids recursion depth on deep trees. Children are visited last-pushed
    // first, and a parent is always handled before its children.
    std::vector<Particle *> stack{&root};
    while (!stack.empty()) {
        Particle *p = stack.back();
        stack.pop_back();
        f(*p);
        for (auto &c : p->children) stack.push_back(c.get());
    }
}
} // namespace

void MarkCulled(Particle &particle, uint32_t frame) {
    ForTree(particle, [frame](Particle &p) { p.culledFrame = frame; });
}

void SetLODFlag(Particle &particle, bool on) {
    ForTree(particle, [on](Particle &p) {
        p.sceneFlags = on ? (p.sceneFlags | Particle::kLODFlag) : (p.sceneFlags & ~Particle::kLODFlag);
    });
}

// ---------------------------------------------------------------------------

uint32_t ViewPoint::GetFrame() const { return display_ ? display_->GetFrameCounter() : 0; }

int ViewPoint::CalcWantedMipLevelsForCull(const Particle &, float) { return wantedMipLevel; }

void ViewPoint::Add(const Particle *particle, const Matrix4 &matrix) {
    added_.push_back({particle, matrix});
    // A null particle or an unnamed one is recorded with empty parentheses.
    if (display_)
        display_->Record("ViewPoint::Add(" + std::string(particle && particle->name ? static_cast<const char *>(particle->name)
                                                                                   : "") +
                         ")");
}

void LightTarget::CalculateLighting(Display *display, uint32_t count, const std::shared_ptr<GeometryChunk> *) {
    // The count rises even without a display. The chunk pointer is not read.
    ++lightingCount_;
    if (display) display->Record("CalculateLighting(" + std::to_string(count) + ")");
}

// ---------------------------------------------------------------------------

void ObjectLOD::Init(const std::vector<float> &distances, uint32_t calcPoint) {
    distances_ = distances;
    calcPoint_ = calcPoint;
    // Cached results are reset so that a re-initialised object reports level 0 until the next
    // lookups.
    lodValue_ = 0;
    lodIndex_ = 0;
}

float ObjectLOD::FindLOD(const float centre[3], float radius, const ViewPoint &point) {
    double d2 = 0;
    for (int k = 0; k < 3; ++k) {
        const double d = double(centre[k]) - point.camera[k];
        d2 += d * d;
    }
    double distance = std::sqrt(d2);
    // Calc point 1 measures to the sphere's near side and 2 to its far side. For example, camera
    // at the origin, centre (3, 4, 0) and radius 1 give 4 for point 1, and with multiplier 2 and
    // offset 1 the value is 9.
    if (calcPoint_ == 1) distance -= radius;
    else if (calcPoint_ == 2) distance += radius;
    lodValue_ = float(distance * multiplier + offset);
    return lodValue_;
}

uint32_t ObjectLOD::FindLODIndex(float value) {
    uint32_t index = 0;
    for (uint32_t i = 0; i < distances_.size(); ++i)
        if (distances_[i] <= value) index = i;
    lodIndex_ = index;
    return index;
}

// ---------------------------------------------------------------------------

Transformation Transformation::MultiplyTransform(const Transformation &parent, const float orientation[4],
                                                 const float position[3]) {
    float local[9];
    QuaternionToMatrix(orientation, local);
    Transformation out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            float sum = 0;
            // Row-vector composition: local rotation times parent rotation, so the local rotation
            // applies first.
            for (int k = 0; k < 3; ++k) sum += local[3 * r + k] * parent.rotation[3 * k + c];
            out.rotation[3 * r + c] = sum;
        }
    // The local position is carried into the parent's frame to become the combined translation.
    Transform(parent, position, out.translation);
    return out;
}

void Transformation::Transform(const Transformation &t, const float in[3], float out[3]) {
    float r[3];
    for (int c = 0; c < 3; ++c)
        r[c] = in[0] * t.rotation[c] + in[1] * t.rotation[3 + c] + in[2] * t.rotation[6 + c] + t.translation[c];
    // Results go through r first, so in and out may be the same array.
    for (int c = 0; c < 3; ++c) out[c] = r[c];
}

// ---------------------------------------------------------------------------

namespace {
template <class T> bool Holds(const std::vector<T *> &list, const Particle *particle) {
    return std::find(list.begin(), list.end(), particle) != list.end();
}
template <class T> bool Drop(std::vector<T *> &list, const Particle *particle) {
    // Linear search removes only the first match. Attach and AddRoot never store a duplicate.
    auto at = std::find(list.begin(), list.end(), particle);
    if (at == list.end()) return false;
    list.erase(at);
    return true;
}
} // namespace

bool SceneRoot::Attach(Particle *particle) {
    // A root may not be attached to itself.
    if (!particle || particle == this || Holds(attached_, particle)) return false;
    attached_.push_back(particle);
    return true;
}

bool SceneRoot::Detach(const Particle *particle) { return Drop(attached_, particle); }

bool SceneRoot::IsAttached(const Particle *particle) const { return Holds(attached_, particle); }

bool SceneGraph::AddRoot(Particle *root) {
    if (!root || Holds(roots_, root)) return false;
    roots_.push_back(root);
    return true;
}

bool SceneGraph::RemoveRoot(const Particle *root) { return Drop(roots_, root); }

bool SceneGraph::HasRoot(const Particle *root) const { return Holds(roots_, root); }

void SceneGraph::Retire(std::unique_ptr<Particle> particle) {
    // A null pointer is ignored, so the death row holds only real particles.
    if (particle) deathRow_.push_back(std::move(particle));
}

} // namespace Vok
