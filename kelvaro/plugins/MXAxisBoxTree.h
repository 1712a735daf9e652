#pragma once
// A compact bounding-box tree over the triangles of a mesh (20-byte nodes with
// 16-bit boxes, 3-byte triangle references) that finds where a segment first
// hits the mesh, and the geometric routines the tree and the mesh instance's
// ray test share.
#include <cstdint>
#include <memory>
#include <vector>

struct MXSegmentQuery;

// Triangle identifier: chunk index in the high 16 bits, the index position of
// the face's first corner (3 x face index) in the low 16. The tree keeps 9 bits
// of chunk and 15 bits of face.
inline uint32_t MXTriangleId(uint32_t chunk, uint32_t face) { return (chunk << 16) | (face * 3); }

// Where the tree reads triangles: the mesh definition answers for the
// identifiers it fed the tree.
class MXAxisBoxTreeExternalGeometry {
public:
    virtual ~MXAxisBoxTreeExternalGeometry() = default;
    virtual void GetTriangle(uint32_t id, float corners[3][3]) const = 0;
};

struct MXSegmentResult {
    float point[3];
    float normal[3]; // unit length
    float t;         // 0 at the segment's start, 1 at its end
    int32_t id;
    int32_t secondId; // always -1
};

class MXAxisBoxTree {
public:
    MXAxisBoxTree();
    MXAxisBoxTree(const MXAxisBoxTree &) = delete;
    MXAxisBoxTree &operator=(const MXAxisBoxTree &) = delete;
    virtual ~MXAxisBoxTree();

    // Starts a build reading triangles through geometry; the leaf size is made
    // even and at least 4.
    void BeginBuild(const MXAxisBoxTreeExternalGeometry *geometry, uint32_t leafSize = 64);
    // Adds one triangle. Refused (and counted) for a chunk index above 511, a
    // face index above 32767, a degenerate or non-finite triangle; ignored
    // past the capacity limits.
    void AddTriangle(const float *a, const float *b, const float *c, uint32_t id);
    // Builds the nodes and the compact form and ends the build; false (and no
    // nodes) for an empty or over-large triangle set.
    bool FinishBuild();

    // Whether the segment from start to end hits a triangle; the nearest hit
    // goes to result.
    bool TestSegment(MXSegmentResult &result, const float *end, const float *start) const;

    uint32_t GetMemorySize() const { return uint32_t(nodes_.size()) * 20u + triangleCount_ * 3u; }
    uint32_t NodeCount() const { return uint32_t(nodes_.size()); }
    uint32_t TriangleCount() const { return triangleCount_; }
    uint32_t RefusedCount() const;
    uint32_t DeepestDepth() const { return deepest_; }

    struct Node {
        int32_t first;  // inner: first child; leaf: ~(first reference)
        uint32_t second; // inner: second child; leaf: triangle count
        int16_t centre[3];
        uint16_t extent[3];
    };
    // The decoded box of a node, as the traversal sees it.
    void DecodeNode(uint32_t index, float centre[3], float extent[3]) const;
    const Node &NodeAt(uint32_t index) const { return nodes_[index]; }
    // The identifier stored at a position of the leaf triangle list.
    uint32_t LeafTriangleId(uint32_t position) const;

private:
    struct BuildContext;

    void Split(uint32_t node, std::vector<uint32_t> &list, uint32_t depth);
    void Compact();
    void Visit(uint32_t index, const MXSegmentQuery &query, MXSegmentResult &result, float &t) const;

    const MXAxisBoxTreeExternalGeometry *geometry_ = nullptr;
    std::vector<Node> nodes_;
    std::vector<uint8_t> references_;
    uint32_t triangleCount_ = 0;
    float origin_[3] = {0, 0, 0}; // quantised centres are taken from here
    float centreUnit_ = 0;
    float extentUnit_ = 0;
    uint32_t deepest_ = 0;
    uint32_t refused_ = 0;
    std::unique_ptr<BuildContext> build_;
};

// Moller-Trumbore. Two-sided tests both faces; one-sided ignores back faces (a
// negative determinant). A hit behind the origin (t < 0) is no hit. When the
// hit is nearer than nearest, nearest takes it and the answer is true.
bool IntersectRayTriangle(const float *c0, const float *c1, const float *c2, bool twoSided, const float *origin,
                          const float *direction, float &nearest);
// Normal (c1 - c0) x (c2 - c0) normalised and offset normal . c0; false for a
// degenerate triangle (squared normal length below 0.1 before normalising
// means a zero normal after it).
bool MakeTrianglePlane(const float *c0, const float *c1, const float *c2, float normal[3], float &offset);
// (c - a) x (b - a), normalised; a zero vector stays zero.
void TriangleNormal(const float *a, const float *b, const float *c, float out[3]);
// The axes sorted by |component|, largest first.
void OrderAxesByMagnitude(const float *v, int order[3]);
// out = v / |v|; answers |v| (0 for a zero vector, which stays zero).
float NormalizeFast(const float *v, float out[3]);

// The debug viewport: every drawing operation does nothing.
class MXDebugVp {
public:
    MXDebugVp() = default;
    virtual ~MXDebugVp() = default;
    virtual bool IsEnabled() const { return enabled_; }
    virtual void DrawLine(const float * /*a*/, const float * /*b*/, uint32_t /*colour*/) {}

private:
    bool enabled_ = true;
};
