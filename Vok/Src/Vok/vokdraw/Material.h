#pragma once
// Geometry chunks, materials and rendering caches of the render stand-in.
// Chunks are CPU arrays; materials record what they would draw on the
// display (Display::Record); nothing reaches a device.
#include "vokbase/PString.h"

#include <cstdint>
#include <vector>

namespace Vok {

class Display;
class Viewport;
class LightList;

// Primitive types of a chunk.
enum PrimitiveType : int {
    kPrimPoints = 0,
    kPrimLines = 1,
    kPrimLineStrip = 2,
    kPrimTriangles = 4,
    kPrimTriangleStrip = 8,
    kPrimTriangleFan = 16,
};

// A geometry chunk: vertex positions (x, y, z a vertex) and indices.
class GeometryChunk {
public:
    int primitiveType = kPrimTriangles;
    std::vector<float> positions;
    std::vector<uint16_t> indices;

    uint32_t GetIndexCount() const { return uint32_t(indices.size()); }
    uint32_t GetVertexCount() const { return uint32_t(positions.size() / 3); }
};

class Material {
public:
    virtual ~Material() = default;
    // Draws the whole chunk.
    virtual void RenderChunk(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                             const float *matrix, int pass);
    // Draws count primitives of kind given by an index array of its own.
    virtual void RenderPrimitives(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                                  const float *matrix, uint32_t indexCount, const uint16_t *indices,
                                  uint32_t primitiveCount, int kind, int pass);
};

// A rendering cache of the render kernel: collects chunks while the scene
// is walked and draws them afterwards.
class RenderingCache {
public:
    RenderingCache(const PString &name, float order) : name_(name), order_(order) {}
    virtual ~RenderingCache() = default;
    virtual void Clear() = 0;
    virtual void Draw(Display *display, Viewport *viewport) = 0;
    virtual void Enter(Display *, Viewport *, bool) {}
    virtual void Leave(Display *, Viewport *, bool) {}
    virtual void Add(Material *material, GeometryChunk *chunk, LightList *lights, const float *matrix) = 0;

    const PString &GetName() const { return name_; }
    float GetOrder() const { return order_; }

private:
    PString name_;
    float order_;
};

} // namespace Vok
