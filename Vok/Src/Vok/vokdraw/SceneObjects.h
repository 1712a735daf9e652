#pragma once
// The scene side of the render stand-in that mesh instances stand on: the
// view point that culling adds particles to, per-object lighting,
// distance-selected detail levels, scalable detail, rays and bone
// transformations (geometry with stored matrices and face queries is
// TriangleGeometry.h's), and the least scene graph a render kernel holds:
// scene roots, the particles attached to them, views and the parallel
// light. Nothing here draws: what would reach the device is recorded on the
// display (Display::Record).
#include "vokdraw/MeshModel.h"
#include "vokdraw/RenderState.h"
#include "vokdraw/TriangleGeometry.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Vok {

class Display;
class GeometryChunk;

// A ray: a point and a direction (not necessarily of unit length).
struct Ray {
    float point[3] = {0, 0, 0};
    float direction[3] = {0, 0, 1};
};

// Whether the ray meets the box (at a parameter of 0 or more along it).
// Faces count as inside, so a flat box is still hit.
bool TestCollision(const OrientedBox &box, const Ray &ray);

// The transform of a pose: the rotation of the quaternion (x, y, z, w),
// then the move by position (row vectors).
Matrix4 PoseMatrix(const float orientation[4], const float position[3]);
// The transform of a particle relative to above, one of its ancestors (the
// root of its tree when null): its own pose, then its parent's, and so on
// up to but not including above (row vectors).
Matrix4 GlobalMatrix(const Particle &particle, const Particle *above = nullptr);
// Marks the particle and everything below it as culled in (updated in) the
// frame.
void MarkCulled(Particle &particle, uint32_t frame);
// Sets (or clears) the level-of-detail flag of the particle and everything
// below it.
void SetLODFlag(Particle &particle, bool on);

// The camera position and frame of one culling pass, and the particles the
// pass added to the view (with their matrices).
class ViewPoint {
public:
    explicit ViewPoint(Display *display = nullptr) : display_(display) {}
    Display *GetDisplay() const { return display_; }
    // The viewport the pass draws into (geometry stores its matrix for it).
    Viewport *viewport = nullptr;
    // The display's frame counter (0 without a display).
    uint32_t GetFrame() const;
    float camera[3] = {0, 0, 0};
    // The mip level CalcWantedMipLevelsForCull answers: the stand-in has no
    // screen size to derive one from.
    int wantedMipLevel = 0;

    int CalcWantedMipLevelsForCull(const Particle &particle, float mipReference);
    void Add(const Particle *particle, const Matrix4 &matrix);
    struct Entry {
        const Particle *particle;
        Matrix4 matrix;
    };
    const std::vector<Entry> &GetAdded() const { return added_; }

private:
    Display *display_;
    std::vector<Entry> added_;
};

// Lighting kept per object: the lights that reach it, and a flag saying it
// must be worked out again.
class LightTarget {
public:
    virtual ~LightTarget() = default;
    LightList *GetLightList() { return &lights_; }
    bool IsLightingOutOfDate() const { return lightingOutOfDate_; }
    // Flags the lighting to be worked out again at the next update.
    void SetUpdateLighting(bool on) { lightingOutOfDate_ = on; }
    // Times CalculateLighting ran.
    uint32_t GetLightingCount() const { return lightingCount_; }
    // Works the lighting out when it is flagged out of date, or always when
    // force is set (the object says how).
    virtual void UpdateLighting(Display *display, Viewport *viewport, const Matrix4 &matrix, bool force) = 0;

protected:
    // Works out the lighting of count chunks (recorded on the display).
    void CalculateLighting(Display *display, uint32_t count, const std::shared_ptr<GeometryChunk> *chunks);

    LightList lights_;
    bool lightingOutOfDate_ = true;
    uint32_t lightingCount_ = 0;
};

// Detail levels chosen by distance. The LOD value of an object is its
// camera distance (to the bounding sphere's centre; calc point 1, near,
// takes the radius off, 2, far, adds it) times the multiplier plus the
// offset; its level is the last one whose switch distance is not above
// that value (level 0 below the first).
class ObjectLOD {
public:
    virtual ~ObjectLOD() = default;
    void Init(const std::vector<float> &distances, uint32_t calcPoint);
    float FindLOD(const float centre[3], float radius, const ViewPoint &point);
    uint32_t FindLODIndex(float value);
    float GetLODValue() const { return lodValue_; }
    uint32_t GetLODIndex() const { return lodIndex_; }
    float offset = 0.0f;
    float multiplier = 1.0f;

protected:
    void InitInstance(ObjectLOD &copy) const { copy = *this; }

    std::vector<float> distances_;
    uint32_t calcPoint_ = 0;
    float lodValue_ = 0.0f;
    uint32_t lodIndex_ = 0;
};

// An object whose face count can be lowered and raised; the object itself
// says how (RefineTo, CoarsenTo).
class ScalableDetail {
public:
    virtual ~ScalableDetail() = default;
    void Init(uint32_t fullFaces) {
        fullFaces_ = fullFaces;
        faces_ = fullFaces;
    }
    uint32_t GetFullFaceCount() const { return fullFaces_; }
    uint32_t GetCurrentFaceCount() const { return faces_; }
    virtual void RefineTo(uint32_t faces) = 0;
    virtual void CoarsenTo(uint32_t faces) = 0;

protected:
    uint32_t fullFaces_ = 0;
    uint32_t faces_ = 0;
};

// A rotation (rows) and a translation: a point p becomes p R + t.
struct Transformation {
    float rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float translation[3] = {0, 0, 0};
    // The local transform (orientation quaternion, position) followed by
    // parent.
    static Transformation MultiplyTransform(const Transformation &parent, const float orientation[4],
                                           const float position[3]);
    static void Transform(const Transformation &t, const float in[3], float out[3]);
};

// A scene's root: a particle that others are attached to without being
// owned (a particle's children are owned; what hangs below a scene root
// belongs to whoever attached it). An owner detaches what it attached
// before deleting it.
class SceneRoot : public Particle {
public:
    // Attaches the particle (once); false when it is null or already there.
    bool Attach(Particle *particle);
    // False when the particle was not attached.
    bool Detach(const Particle *particle);
    bool IsAttached(const Particle *particle) const;
    const std::vector<Particle *> &GetAttached() const { return attached_; }

private:
    std::vector<Particle *> attached_;
};

// The scenes a render kernel shows: their roots (not owned), and a death
// row of particles given up while a scene may still be walked, deleted at
// the next purge.
class SceneGraph {
public:
    // Adds a root (once); false when it is null or already there.
    bool AddRoot(Particle *root);
    // Unlinks a root; false when it was not there.
    bool RemoveRoot(const Particle *root);
    bool HasRoot(const Particle *root) const;
    const std::vector<Particle *> &GetRoots() const { return roots_; }
    // Keeps the particle until the next PurgeDeathRow.
    void Retire(std::unique_ptr<Particle> particle);
    size_t GetDeathRowSize() const { return deathRow_.size(); }
    void PurgeDeathRow() { deathRow_.clear(); }

private:
    std::vector<Particle *> roots_;
    std::vector<std::unique_ptr<Particle>> deathRow_;
};

// What a scene is seen through: a display (may be null), the colour the
// view holds, and the scene root linked into it (not owned).
class View {
public:
    explicit View(Display *display = nullptr) : display_(display) {}
    virtual ~View() = default;
    Display *GetDisplay() const { return display_; }
    void LinkScene(Particle *root) { scene_ = root; }
    Particle *GetScene() const { return scene_; }
    Colour colour;

private:
    Display *display_;
    Particle *scene_ = nullptr;
};

// A light whose rays all run one way (light type 3), placed like any
// particle.
class ParallelLight : public Particle {
public:
    static constexpr uint32_t kParallel = 3;
    float range = 0.0f;
    Colour colour;
    uint32_t lightType = kParallel;
    // The light's own flag bits (not the particle's scene flags).
    uint32_t lightFlags = 0;
    Colour ambient, diffuse, specular;
};

} // namespace Vok
