/*
 * Builds and queries a bounding-box tree over mesh triangles. BeginBuild starts a build context,
 * and AddTriangle welds corners into shared vertices and records each triangle's id and box.
 * FinishBuild splits the triangle set recursively at the median along the axis of least child
 * overlap. Compact then quantises every node box to 16-bit centres and extents, packs the ids into
 * 3-byte references and lets the context go. TestSegment walks the nodes nearer child first,
 * decodes boxes the way Compact encoded them and reads triangle corners back through the external
 * geometry by id.
 */
#include "kelvaro/plugins/MXAxisBoxTree.h"

#include "kelvaro/plugins/MXMapKDTree.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// Reaching either limit makes FinishBuild fail.
constexpr uint32_t kMaxTriangles = 8300000;
constexpr uint32_t kMaxVertices = 16700000;

inline void Sub(const float *a, const float *b, float *out) {
    out[0] = a[0] - b[0];
    out[1] = a[1] - b[1];
    out[2] = a[2] - b[2];
}
inline void Cross(const float *a, const float *b, float *out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}
inline float Dot(const float *a, const float *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The axis of the largest magnitude; ties go to z before y, y before x.
int DominantAxis(const float *n) {
    const float x = std::fabs(n[0]), y = std::fabs(n[1]), z = std::fabs(n[2]);
    if (x > y && x > z) return 0;
    return y > z ? 1 : 2;
}

// Points on an edge count as inside.
bool PointInTriangle(const float *p, const float *const corners[3], const float *normal) {
    // Projects onto the two axes other than the normal's dominant one, which keeps the projected
    // triangle from collapsing; the sign of that normal component decides which side of each edge
    // counts as inside.
    const int k = DominantAxis(normal);
    const int u = (k + 1) % 3, v = (k + 2) % 3;
    const float sign = normal[k];
    for (int e = 0; e < 3; ++e) {
        const float *a = corners[e];
        const float *b = corners[(e + 1) % 3];
        const float cross = (b[u] - a[u]) * (p[v] - a[v]) - (b[v] - a[v]) * (p[u] - a[u]);
        if (cross * sign < 0) return false;
    }
    return true;
}

} // namespace

bool IntersectRayTriangle(const float *c0, const float *c1, const float *c2, bool twoSided, const float *origin,
                          const float *direction, float &nearest) {
    constexpr float kEpsilon = 1e-6f;
    float edge1[3], edge2[3], p[3], s[3], q[3];
    Sub(c1, c0, edge1);
    Sub(c2, c0, edge2);
    Cross(direction, edge2, p);
    const float det = Dot(edge1, p);
    Sub(origin, c0, s);
    Cross(s, edge1, q);
    if (twoSided) {
        // A near-zero det means the ray runs parallel to the plane.
        if (std::fabs(det) < kEpsilon) return false;
        const float inverse = 1.0f / det;
        const float u = Dot(s, p) * inverse;
        if (!(u >= 0 && u <= 1)) return false;
        const float v = Dot(direction, q) * inverse;
        if (!(v >= 0 && u + v <= 1)) return false;
    } else {
        // The one-sided branch skips the division: u and v stay scaled by det, so their bounds are
        // 0..det instead of 0..1, and a det below epsilon (a back face or an edge-on triangle)
        // misses.
        if (!(det >= kEpsilon)) return false;
        const float u = Dot(s, p);
        if (!(u >= 0 && u <= det)) return false;
        const float v = Dot(direction, q);
        if (!(v >= 0 && u + v <= det)) return false;
    }
    const float t = Dot(edge2, q) / det;
    // Behind the origin is no hit.
    if (!(t >= 0) || !(t < nearest)) return false;
    nearest = t;
    return true;
}

void TriangleNormal(const float *a, const float *b, const float *c, float out[3]) {
    float ca[3], ba[3], n[3];
    Sub(c, a, ca);
    Sub(b, a, ba);
    Cross(ca, ba, n);
    const float length = std::sqrt(Dot(n, n));
    // Dividing only when the length is positive keeps a degenerate triangle's normal zero instead
    // of NaN.
    if (length > 0) {
        out[0] = n[0] / length;
        out[1] = n[1] / length;
        out[2] = n[2] / length;
    } else {
        out[0] = n[0];
        out[1] = n[1];
        out[2] = n[2];
    }
}

bool MakeTrianglePlane(const float *c0, const float *c1, const float *c2, float normal[3], float &offset) {
    // Passing c1, c0, c2 makes the cross product (c2 - c1) x (c0 - c1), which equals (c1 - c0) x
    // (c2 - c0).
    TriangleNormal(c1, c0, c2, normal);
    offset = Dot(normal, c0);
    // A normalised normal has a squared length near 1 and a degenerate one stays 0, so 0.1 splits
    // them.
    return Dot(normal, normal) >= 0.1f;
}

void OrderAxesByMagnitude(const float *v, int order[3]) {
    const float a = std::fabs(v[0]), b = std::fabs(v[1]), c = std::fabs(v[2]);
    auto set = [&](int x, int y, int z) {
        order[0] = x;
        order[1] = y;
        order[2] = z;
    };
    // For v = (1, -3, 2): a < b, b is not below c and a < c, so the order is 1, 2, 0.
    if (a < b) {
        if (b < c) set(2, 1, 0);
        else if (a < c) set(1, 2, 0);
        else set(1, 0, 2);
    } else if (a < c) {
        set(2, 0, 1);
    } else if (b > c) {
        set(0, 1, 2);
    } else {
        set(0, 2, 1);
    }
}

float NormalizeFast(const float *v, float out[3]) {
    const float s = Dot(v, v);
    // A zero, NaN or infinite squared length gives a zero vector and length 0 instead of dividing.
    if (!(s > 0) || !std::isfinite(s)) {
        out[0] = out[1] = out[2] = 0;
        return 0;
    }
    float r = 1.0f / std::sqrt(s);
    // Two Newton steps refine r towards 1/sqrt(s); s * r is then |v|.
    r = r * (1.5f - 0.5f * s * r * r);
    r = r * (1.5f - 0.5f * s * r * r);
    out[0] = v[0] * r;
    out[1] = v[1] * r;
    out[2] = v[2] * r;
    return s * r;
}

// ---------------------------------------------------------------- building

struct MXAxisBoxTree::BuildContext {
    struct Box {
        float min[3];
        float max[3];
    };
    // first and second mean the same as in Node; the box stays in floats until Compact.
    struct BuildNode {
        int32_t first = 0;
        uint32_t second = 0;
        Box box;
    };

    std::vector<float> vertices;      // welded, three floats each
    std::vector<uint32_t> triangles;  // three vertex indices each
    std::vector<uint32_t> ids;        // one per triangle
    std::vector<Box> boxes;           // one per triangle
    std::vector<BuildNode> nodes;
    std::vector<uint32_t> leafList;   // triangle indices, leaf by leaf
    // Reused by every Split for the median trials, so each level does not allocate fresh lists.
    std::vector<uint32_t> scratch[2];
    uint32_t leafSize = 64;
    // Finds an earlier corner at the same spot, so shared corners become one vertex index.
    MXMapKDTree<int, float, 3, 4000> weld;
    std::vector<int> found;

    // An empty range gives an inverted box, min FLT_MAX and max -FLT_MAX.
    Box BoxOf(const std::vector<uint32_t> &list, size_t begin, size_t end) const {
        Box box{{FLT_MAX, FLT_MAX, FLT_MAX}, {-FLT_MAX, -FLT_MAX, -FLT_MAX}};
        for (size_t i = begin; i < end; ++i) {
            const Box &t = boxes[list[i]];
            for (int a = 0; a < 3; ++a) {
                box.min[a] = std::min(box.min[a], t.min[a]);
                box.max[a] = std::max(box.max[a], t.max[a]);
            }
        }
        return box;
    }
};

MXAxisBoxTree::MXAxisBoxTree() = default;
MXAxisBoxTree::~MXAxisBoxTree() = default;

uint32_t MXAxisBoxTree::RefusedCount() const { return refused_; }

void MXAxisBoxTree::BeginBuild(const MXAxisBoxTreeExternalGeometry *geometry, uint32_t leafSize) {
    geometry_ = geometry;
    nodes_.clear();
    references_.clear();
    triangleCount_ = 0;
    deepest_ = 0;
    refused_ = 0;
    build_ = std::make_unique<BuildContext>();
    // Makes the leaf size even: 7 becomes 6, and 3 becomes 2 and then 4 by the floor.
    leafSize &= ~1u;
    build_->leafSize = std::max<uint32_t>(leafSize, 4);
}

void MXAxisBoxTree::AddTriangle(const float *a, const float *b, const float *c, uint32_t id) {
    // Calls made outside a build do nothing.
    if (!build_) return;
    const float *corners[3] = {a, b, c};
    for (const float *corner : corners)
        for (int i = 0; i < 3; ++i)
            if (!std::isfinite(corner[i])) {
                ++refused_;
                return;
            }
    float normal[3], offset;
    // The identifier must survive its 3-byte reference: 9 bits of chunk, 15 of face.
    if ((id >> 16) > 511 || (id & 0xFFFF) % 3 != 0 || !MakeTrianglePlane(a, b, c, normal, offset)) {
        ++refused_;
        return;
    }
    BuildContext &ctx = *build_;
    // Past the capacity limits the triangle is dropped without being counted as refused.
    if (ctx.ids.size() >= kMaxTriangles || ctx.vertices.size() / 3 >= kMaxVertices) return;
    uint32_t index[3];
    for (int k = 0; k < 3; ++k) {
        // A corner that is already welded reuses the first match's index.
        if (ctx.weld.Find(corners[k], ctx.found) > 0) {
            index[k] = uint32_t(ctx.found[0]);
            continue;
        }
        const uint32_t next = uint32_t(ctx.vertices.size() / 3);
        if (next >= kMaxVertices) {
            // Corners welded before this one stay: they belong to other triangles too.
            return;
        }
        ctx.vertices.insert(ctx.vertices.end(), corners[k], corners[k] + 3);
        ctx.weld.Insert(corners[k], int(next));
        index[k] = next;
    }
    ctx.triangles.insert(ctx.triangles.end(), index, index + 3);
    ctx.ids.push_back(id);
    BuildContext::Box box;
    for (int i = 0; i < 3; ++i) {
        box.min[i] = std::min({a[i], b[i], c[i]});
        box.max[i] = std::max({a[i], b[i], c[i]});
    }
    ctx.boxes.push_back(box);
}

bool MXAxisBoxTree::FinishBuild() {
    if (!build_) return false;
    BuildContext &ctx = *build_;
    const uint32_t count = uint32_t(ctx.ids.size());
    // Needs at least one triangle and both counts below their limits; the context is released
    // either way, so a failed build leaves no nodes and TestSegment misses.
    const bool ok = count >= 1 && count < kMaxTriangles && ctx.vertices.size() / 3 < kMaxVertices;
    if (ok) {
        std::vector<uint32_t> list(count);
        // The split works on indices into ids and boxes, and the root starts with all of them.
        for (uint32_t i = 0; i < count; ++i) list[i] = i;
        BuildContext::BuildNode root;
        root.box = ctx.BoxOf(list, 0, count);
        ctx.nodes.push_back(root);
        deepest_ = 0;
        Split(0, list, 0);
        Compact();
    }
    build_.reset();
    return ok;
}

void MXAxisBoxTree::Split(uint32_t node, std::vector<uint32_t> &list, uint32_t depth) {
    BuildContext &ctx = *build_;
    if (depth > deepest_) deepest_ = depth;
    const uint32_t count = uint32_t(list.size());
    if (count <= ctx.leafSize) {
        // A leaf stores ~offset into leafList, which is always negative: offset 0 becomes -1. That
        // sign is how Visit tells leaves from inner nodes.
        ctx.nodes[node].first = ~int32_t(ctx.leafList.size());
        ctx.nodes[node].second = count;
        ctx.leafList.insert(ctx.leafList.end(), list.begin(), list.end());
        return;
    }
    const BuildContext::Box parent = ctx.nodes[node].box;
    float extent[3];
    for (int a = 0; a < 3; ++a) extent[a] = parent.max[a] - parent.min[a];
    int order[3];
    OrderAxesByMagnitude(extent, order);

    size_t leftCount = count / 2;
    // Both halves are kept even where possible: 10 triangles split 5 and 5 would be odd twice, so
    // the split becomes 4 and 6, while 9 splits 4 and 5 unchanged.
    if (leftCount % 2 == 1 && (count - leftCount) % 2 == 1) --leftCount;

    // Try each axis, largest extent first; a strictly smaller cost wins.
    std::vector<uint32_t> &trial = ctx.scratch[0];
    std::vector<uint32_t> &best = ctx.scratch[1];
    float bestCost = 0;
    int bestAxis = -1;
    BuildContext::Box bestLeft{}, bestRight{};
    for (int k = 0; k < 3; ++k) {
        const int axis = order[k];
        trial = list;
        // Only which half a triangle falls in matters, not the order inside it.
        std::nth_element(trial.begin(), trial.begin() + std::ptrdiff_t(leftCount), trial.end(),
                         [&](uint32_t x, uint32_t y) {
                             // min + max is twice the box centre, so ordering by it needs no
                             // halving.
                             return ctx.boxes[x].min[axis] + ctx.boxes[x].max[axis] <
                                    ctx.boxes[y].min[axis] + ctx.boxes[y].max[axis];
                         });
        const BuildContext::Box left = ctx.BoxOf(trial, 0, leftCount);
        const BuildContext::Box right = ctx.BoxOf(trial, leftCount, count);
        const float span = parent.max[axis] - parent.min[axis];
        // The overlap of the two halves along the axis as a share of the parent's span; a gap
        // between them makes it negative, and a zero span gives a cost of 0.
        const float cost = span > 0 ? (left.max[axis] - right.min[axis]) / span : 0.0f;
        if (bestAxis < 0 || cost < bestCost) {
            bestCost = cost;
            bestAxis = axis;
            // Swapping keeps the winning order without a copy; trial is refilled from list on the
            // next pass.
            best.swap(trial);
            bestLeft = left;
            bestRight = right;
        }
    }
    std::vector<uint32_t> leftList(best.begin(), best.begin() + leftCount);
    std::vector<uint32_t> rightList(best.begin() + leftCount, best.end());
    // The parent list is freed before recursing, so only the two halves stay allocated at each
    // depth.
    list.clear();
    list.shrink_to_fit();

    // The two children sit side by side, so an inner node's second is always first + 1.
    const uint32_t first = uint32_t(ctx.nodes.size());
    ctx.nodes.push_back({});
    ctx.nodes.push_back({});
    ctx.nodes[first].box = bestLeft;
    ctx.nodes[first + 1].box = bestRight;
    ctx.nodes[node].first = int32_t(first);
    ctx.nodes[node].second = first + 1;
    Split(first, leftList, depth + 1);
    Split(first + 1, rightList, depth + 1);
}

void MXAxisBoxTree::DecodeNode(uint32_t index, float centre[3], float extent[3]) const {
    const Node &node = nodes_[index];
    for (int a = 0; a < 3; ++a) {
        // Inverts Compact's encoding: centre = origin + q * centreUnit and extent = q *
        // extentUnit.
        centre[a] = origin_[a] + float(node.centre[a]) * centreUnit_;
        extent[a] = float(node.extent[a]) * extentUnit_;
    }
}

void MXAxisBoxTree::Compact() {
    BuildContext &ctx = *build_;
    // Centres are quantised from the root's centre: a mesh far from the
    // world's origin would otherwise need a centre unit so coarse that no
    // 16-bit extent could make a small node's decoded box enclose it.
    const BuildContext::Box &rootBox = ctx.nodes[0].box;
    for (int a = 0; a < 3; ++a) origin_[a] = (rootBox.min[a] + rootBox.max[a]) * 0.5f;
    float largestCentre = 0, largestExtent = 0;
    for (const auto &node : ctx.nodes)
        for (int a = 0; a < 3; ++a) {
            largestCentre = std::max(largestCentre, std::fabs((node.box.min[a] + node.box.max[a]) * 0.5f - origin_[a]));
            largestExtent = std::max(largestExtent, (node.box.max[a] - node.box.min[a]) * 0.5f);
        }
    // The largest centre offset and the largest half-size each map to 32767, so every node fits
    // the 16-bit range; a zero largest value gives a unit of 0.
    const float centreScale = largestCentre > 0 ? 32767.0f / largestCentre : 0.0f;
    const float extentScale = largestExtent > 0 ? 32767.0f / largestExtent : 0.0f;
    centreUnit_ = centreScale > 0 ? 1.0f / centreScale : 0.0f;
    extentUnit_ = extentScale > 0 ? 1.0f / extentScale : 0.0f;

    nodes_.resize(ctx.nodes.size());
    for (size_t n = 0; n < ctx.nodes.size(); ++n) {
        const auto &src = ctx.nodes[n];
        Node &dst = nodes_[n];
        dst.first = src.first;
        dst.second = src.second;
        for (int a = 0; a < 3; ++a) {
            const float centre = (src.box.min[a] + src.box.max[a]) * 0.5f - origin_[a];
            const float half = (src.box.max[a] - src.box.min[a]) * 0.5f;
            // Clamping to ±32767 and truncating toward zero can move the decoded centre by up to
            // one unit, and the extent search below covers that shift.
            dst.centre[a] = int16_t(std::clamp(centre * centreScale, -32767.0f, 32767.0f));
            const float decodedCentre = origin_[a] + float(dst.centre[a]) * centreUnit_;
            auto encloses = [&](uint32_t q) {
                const float e = float(q) * extentUnit_;
                return decodedCentre - e <= src.box.min[a] && decodedCentre + e >= src.box.max[a];
            };
            // Example: with extentUnit 0.5, a decoded centre of 10 and a box from 8.9 to 11.2,
            // half 1.15 gives q = 2 (e = 1.0), which misses; need = 1.2, so q = ceil(2.4) = 3 and
            // e = 1.5, which encloses.
            uint32_t q = uint32_t(std::clamp(half * extentScale, 0.0f, 65535.0f));
            // The smallest extent not below the truncated one that encloses the
            // true box: found from the gap, then settled by the same float
            // arithmetic the traversal decodes with.
            if (!encloses(q) && extentUnit_ > 0) {
                const float need = std::max(decodedCentre - src.box.min[a], src.box.max[a] - decodedCentre);
                const uint32_t start = q;
                q = uint32_t(std::clamp(std::ceil(need / extentUnit_), float(start), 65535.0f));
                while (q > start && encloses(q - 1)) --q;
                while (q < 65535 && !encloses(q)) ++q;
            }
            dst.extent[a] = uint16_t(q);
        }
    }
    // 3-byte references: face index in 15 bits, chunk index in 9.
    triangleCount_ = uint32_t(ctx.leafList.size());
    references_.resize(size_t(triangleCount_) * 3);
    for (uint32_t i = 0; i < triangleCount_; ++i) {
        const uint32_t id = ctx.ids[ctx.leafList[i]];
        const uint32_t face = (id & 0xFFFF) / 3;
        const uint32_t chunk = id >> 16;
        references_[i * 3 + 0] = uint8_t(face & 0xFF);
        // For chunk 5 and face 100 the bytes are 0x64, then 0x80 (the chunk's low bit in the top
        // bit), then 0x02.
        references_[i * 3 + 1] = uint8_t(((face >> 8) & 0x7F) | ((chunk & 1) << 7));
        references_[i * 3 + 2] = uint8_t(chunk >> 1);
    }
}

uint32_t MXAxisBoxTree::LeafTriangleId(uint32_t position) const {
    const uint8_t *r = &references_[size_t(position) * 3];
    const uint32_t a = uint32_t(r[0]) | uint32_t(r[1]) << 8 | uint32_t(r[2]) << 16;
    // Reverses the packing: the 24-bit value 0x28064 gives chunk 0x28064 >> 15 = 5 and face 0x64 =
    // 100, so the id is (5 << 16) | 300.
    return (a >> 15) << 16 | (a & 0x7FFF) * 3;
}

// ---------------------------------------------------------------- queries

struct MXSegmentQuery {
    float start[3];
    float vector[3];
    float mid[3];
    float half[3];
    float absHalf[3];
    float direction[3];
    float absDirection[3];
    // Turns a distance along direction into a fraction of the segment, the unit t is kept in; it
    // is 0 for a zero-length segment.
    float reciprocalLength;
    // The start's position along direction, subtracted from each child's projection.
    float startProjection;
};

namespace {

// Separating-axis test of the segment (midpoint plus or minus half) against the box: first the
// three box axes, then the cross products of the segment with each of them. Any one separating
// axis rules out overlap.
bool SegmentOverlapsBox(const MXSegmentQuery &q, const float *centre, const float *e) {
    float d[3];
    Sub(q.mid, centre, d);
    const float *w = q.half;
    const float *aw = q.absHalf;
    for (int i = 0; i < 3; ++i)
        if (std::fabs(d[i]) > e[i] + aw[i]) return false;
    if (std::fabs(d[1] * w[2] - d[2] * w[1]) > e[1] * aw[2] + e[2] * aw[1]) return false;
    if (std::fabs(d[2] * w[0] - d[0] * w[2]) > e[0] * aw[2] + e[2] * aw[0]) return false;
    if (std::fabs(d[0] * w[1] - d[1] * w[0]) > e[0] * aw[1] + e[1] * aw[0]) return false;
    return true;
}

} // namespace

// end comes before start in the parameters.
bool MXAxisBoxTree::TestSegment(MXSegmentResult &result, const float *end, const float *start) const {
    // A miss leaves t at -1 and both ids at -1.
    result = MXSegmentResult{{0, 0, 0}, {0, 0, 0}, -1.0f, -1, -1};
    if (nodes_.empty()) return false;
    // t stays FLT_MAX until some triangle is hit, which is how a miss is detected.
    float t = FLT_MAX;
    MXSegmentQuery q;
    for (int a = 0; a < 3; ++a) {
        q.start[a] = start[a];
        q.vector[a] = end[a] - start[a];
        q.mid[a] = (start[a] + end[a]) * 0.5f;
        q.half[a] = q.vector[a] * 0.5f;
        q.absHalf[a] = std::fabs(q.half[a]);
    }
    const float length = NormalizeFast(q.vector, q.direction);
    for (int a = 0; a < 3; ++a) q.absDirection[a] = std::fabs(q.direction[a]);
    q.reciprocalLength = length > 0 ? 1.0f / length : 0.0f;
    q.startProjection = Dot(q.direction, q.start);
    Visit(0, q, result, t);
    if (t == FLT_MAX) return false;
    float unit[3];
    NormalizeFast(result.normal, unit);
    for (int a = 0; a < 3; ++a) result.normal[a] = unit[a];
    return true;
}

void MXAxisBoxTree::Visit(uint32_t index, const MXSegmentQuery &q, MXSegmentResult &result, float &t) const {
    float centre[3], extent[3];
    DecodeNode(index, centre, extent);
    // A box the segment misses prunes its whole subtree, the root included.
    if (!SegmentOverlapsBox(q, centre, extent)) return;
    const Node &node = nodes_[index];
    if (node.first >= 0) {
        const uint32_t children[2] = {uint32_t(node.first), node.second};
        float entry[2];
        for (int c = 0; c < 2; ++c) {
            float cc[3], ce[3];
            DecodeNode(children[c], cc, ce);
            // The distance along the direction to where the child's box begins, as a segment
            // fraction: the centre's projection from the start, minus the box's half-width along
            // the direction.
            entry[c] = (Dot(q.direction, cc) - q.startProjection - Dot(q.absDirection, ce)) * q.reciprocalLength;
        }
        // The nearer child first; on equal entries the second.
        const int nearChild = entry[0] < entry[1] ? 0 : 1;
        const int farChild = 1 - nearChild;
        // The near child is entered only if it could begin before the best hit so far; the far
        // child is skipped when the best hit is already nearer than its entry.
        if (entry[nearChild] <= t) Visit(children[nearChild], q, result, t);
        if (t < entry[farChild]) return;
        Visit(children[farChild], q, result, t);
        return;
    }
    const uint32_t first = uint32_t(~node.first);
    for (uint32_t i = 0; i < node.second; ++i) {
        const uint32_t id = LeafTriangleId(first + i);
        float corners[3][3];
        geometry_->GetTriangle(id, corners);
        float normal[3], offset;
        MakeTrianglePlane(corners[0], corners[1], corners[2], normal, offset);
        // Signed distances of the segment's two ends from the triangle's plane.
        const float ds = Dot(normal, q.start) - offset;
        float endPoint[3];
        for (int a = 0; a < 3; ++a) endPoint[a] = q.start[a] + q.vector[a];
        const float de = Dot(normal, endPoint) - offset;
        if ((ds > 0 && de > 0) || (ds < 0 && de < 0)) continue; // same side: no crossing
        // ds == de can hold here only when both are 0, with the segment lying in the plane, and
        // then the start counts as the crossing.
        const float tt = ds == de ? 0.0f : ds / (ds - de);
        // A hit at exactly the best t still replaces it, so the later triangle wins a tie.
        if (!(tt <= t)) continue;
        float point[3];
        for (int a = 0; a < 3; ++a) point[a] = q.start[a] + tt * q.vector[a];
        const float *cp[3] = {corners[0], corners[1], corners[2]};
        if (!PointInTriangle(point, cp, normal)) continue;
        t = tt;
        for (int a = 0; a < 3; ++a) {
            result.point[a] = point[a];
            result.normal[a] = normal[a];
        }
        result.t = tt;
        result.id = int32_t(id);
    }
}
