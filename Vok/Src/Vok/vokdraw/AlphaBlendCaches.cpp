/*
 * Collects alpha-blended draws and replays them with blending on and depth writes off. The
 * unsorted cache keeps four parallel vectors filled by Add and draws them in insertion order,
 * restoring the blend function it found. The Morvex cache files each draw as a pooled node in a
 * distance bucket from AlphaBucketOf, ordered by key inside the bucket, and Draw walks them
 * farthest first while recycling the nodes; near draws also get their primitives sorted. Enter and
 * Leave with newLevel push and pop a separate window of buckets in one growing ring, so a nested
 * level is drawn apart from the outer one.
 */
#include "vokdraw/AlphaBlendCaches.h"

#include "vokdraw/Display.h"

#include <cstdlib>
#include <cstring>

namespace Vok {

// Length of the translation in elements 12 to 14: a bit trick gives a first estimate of 1/sqrt(s),
// one Newton step refines it, and s times that approximates sqrt(s); a zero translation yields 0.
float FastTranslationLength(const float *matrix) {
    const float x = matrix[12], y = matrix[13], z = matrix[14];
    const float s = x * x + y * y + z * z;
    uint32_t bits;
    std::memcpy(&bits, &s, 4);
    bits = 0x5F3759DFu - (bits >> 1);
    float y0;
    std::memcpy(&y0, &bits, 4);
    const float half = 0.5f * s;
    const float refined = y0 * (1.5f - half * y0 * y0);
    return s * refined;
}

int AlphaBucketOf(float distance) {
    const double scaled = (200.0 / 1000.0) * double(distance);
    // Buckets are 5 units wide: distance 37 gives 7.4, bucket 7; 995 and beyond, and NaN, land in
    // 199; negatives land in 0.
    if (!(scaled < 199.0)) return 199; // also NaN
    return scaled < 0 ? 0 : int(scaled);
}

// ---------------------------------------------------------------------------

AlphaBlendCacheUnsorted::AlphaBlendCacheUnsorted() : RenderingCache(PString("AlphaBlendCacheUnsorted"), 55.0f) {}

UnsortedAlphaBlendCache::UnsortedAlphaBlendCache(int argument)
    : AlphaBlendCacheUnsorted(PString("UnsortedAlphaBlendCache"), 55.0f), argument_(argument) {}

void AlphaBlendCacheUnsorted::Clear() {
    chunks_.clear();
    materials_.clear();
    matrices_.clear();
    lights_.clear();
}

void AlphaBlendCacheUnsorted::Add(Material *material, GeometryChunk *chunk, LightList *lights, const float *matrix) {
    materials_.push_back(material);
    chunks_.push_back(chunk);
    lights_.push_back(lights);
    matrices_.push_back(matrix);
}

void AlphaBlendCacheUnsorted::Draw(Display *display, Viewport *viewport) {
    if (!display) return;
    // The current blend function is saved so that the one set below is undone after drawing.
    display->GetAlphaBlendFunction(savedSource_, savedDestination_);
    display->SetAlphaBlendFunction(4, 5);
    display->SetAlphaTestMode(false);
    display->SetAlphaBlendMode(true);
    display->SetDepthWriteMode(false);
    // Drawn in Add order; entries without a material are skipped, and the vectors are not cleared
    // here.
    for (size_t i = 0; i < chunks_.size(); ++i)
        if (materials_[i]) materials_[i]->RenderChunk(display, viewport, chunks_[i], lights_[i], matrices_[i], -1);
    display->SetAlphaBlendFunction(savedSource_, savedDestination_);
    display->SetAlphaBlendMode(false);
    display->SetAlphaTestMode(false);
    display->SetDepthWriteMode(true);
}

// ---------------------------------------------------------------------------

MorvexAlphaBlendCache::MorvexAlphaBlendCache() : RenderingCache(PString("MorvexAlphaBlendCache"), 55.0f) {
    // The ring starts with one window of kBuckets buckets; Enter grows it as levels nest.
    ring_.resize(kBuckets);
}

MorvexAlphaBlendCache::~MorvexAlphaBlendCache() {
    for (Bucket &bucket : ring_)
        for (auto &entry : bucket) delete entry.second;
    for (Node *node : free_) delete node;
}

MorvexAlphaBlendCache::Node *MorvexAlphaBlendCache::TakeNode() {
    // Nodes come from the free list when possible, so a steady frame allocates none.
    if (free_.empty()) return new Node();
    Node *node = free_.back();
    free_.pop_back();
    return node;
}

void MorvexAlphaBlendCache::Recycle(Bucket &bucket) {
    for (auto &entry : bucket) {
        Node *node = entry.second;
        // Swapping with an empty vector frees the sorted indices' memory, which clear alone would
        // keep.
        std::vector<uint16_t>().swap(node->sorted);
        *node = Node();
        free_.push_back(node);
    }
    bucket.clear();
}

void MorvexAlphaBlendCache::Clear() {
    for (size_t i = 0; i < size_t(kBuckets); ++i) Recycle(ring_[windowStart_ + i]);
}

bool MorvexAlphaBlendCache::AllBucketsEmpty() const {
    for (size_t i = 0; i < size_t(kBuckets); ++i)
        if (!ring_[windowStart_ + i].empty()) return false;
    return true;
}

size_t MorvexAlphaBlendCache::BucketSize(int bucket) const {
    if (bucket < 0 || bucket >= kBuckets) return 0;
    return ring_[windowStart_ + size_t(bucket)].size();
}

void MorvexAlphaBlendCache::Enter(Display *, Viewport *, bool newLevel) {
    if (!newLevel) return;
    // Example: with windowStart_ 0, a new level moves the window to kBuckets, and the ring grows
    // to twice kBuckets if it was shorter.
    windowStart_ += kBuckets;
    if (windowStart_ + kBuckets > ring_.size()) ring_.resize(windowStart_ + kBuckets);
    Clear();
}

void MorvexAlphaBlendCache::Leave(Display *display, Viewport *viewport, bool newLevel) {
    if (!newLevel) return;
    // Draws, and so empties, the inner level's buckets before stepping back to the outer window.
    Draw(display, viewport);
    // The outermost window stays where it is.
    if (windowStart_ >= size_t(kBuckets)) windowStart_ -= kBuckets;
}

void MorvexAlphaBlendCache::Add(Material *material, GeometryChunk *chunk, LightList *lights, const float *matrix) {
    if (!chunk || !matrix) return;
    const float distance = FastTranslationLength(matrix);
    const int bucket = AlphaBucketOf(distance);
    Node *node = TakeNode();
    node->chunk = chunk;
    node->material = material;
    node->lights = lights;
    node->matrix = matrix;
    node->distance = distance;
    node->kind = chunk->primitiveType;
    // Only buckets below kSortLimit, the nearer ones, get their primitives sorted, and that can
    // replace node->distance before it becomes the key.
    if (bucket < kSortLimit) SortPrimitives(*node);
    ring_[windowStart_ + size_t(bucket)].emplace(node->distance, node);
}

void MorvexAlphaBlendCache::SortPrimitives(Node &node) {
    const GeometryChunk &chunk = *node.chunk;
    const uint32_t indices = chunk.GetIndexCount();
    uint32_t per = 0, count = 0, step = 0;
    switch (chunk.primitiveType) {
    case kPrimPoints: per = 1, step = 1, count = indices; break;
    case kPrimLines: per = 2, step = 2, count = indices / 2; break;
    case kPrimLineStrip: per = 2, step = 1, count = indices >= 1 ? indices - 1 : 0; break;
    // A list of triangles has index count / 3 of them.
    case kPrimTriangles: per = 3, step = 3, count = indices / 3; break;
    case kPrimTriangleStrip: per = 3, step = 1, count = indices >= 2 ? indices - 2 : 0; break;
    case kPrimTriangleFan: per = 3, step = 1, count = indices >= 2 ? indices - 2 : 0; break;
    default: return;
    }
    if (count == 0) return;
    const float *m = node.matrix;
    const float tx = m[12], ty = m[13], tz = m[14];
    // (cx, cy, cz) is the local point the matrix maps to the origin, which holds when its upper
    // 3x3 is a rotation; primitive distances are measured from it.
    const float cx = -(m[0] * tx + m[1] * ty + m[2] * tz);
    const float cy = -(m[4] * tx + m[5] * ty + m[6] * tz);
    const float cz = -(m[8] * tx + m[9] * ty + m[10] * tz);
    const bool fan = chunk.primitiveType == kPrimTriangleFan;
    const uint32_t vertices = chunk.GetVertexCount();
    // Fan triangle i uses indices 0, i+1 and i+2; other kinds start primitive i at i*step, so
    // strip triangle 1 is indices 1, 2, 3.
    auto corner = [&](uint32_t primitive, uint32_t k) -> uint16_t {
        if (fan) return chunk.indices[k == 0 ? 0 : primitive + k];
        return chunk.indices[primitive * step + k];
    };
    scratch_.clear();
    for (uint32_t i = 0; i < count; ++i) {
        float sx = 0, sy = 0, sz = 0;
        for (uint32_t k = 0; k < per; ++k) {
            const uint16_t v = corner(i, k);
            if (v >= vertices) return; // an index past the vertices: drawn unsorted
            sx += chunk.positions[v * 3u];
            sy += chunk.positions[v * 3u + 1];
            sz += chunk.positions[v * 3u + 2];
        }
        const float dx = sx / float(per) - cx, dy = sy / float(per) - cy, dz = sz / float(per) - cz;
        scratch_.emplace_back(i, dx * dx + dy * dy + dz * dz);
    }
    std::qsort(scratch_.data(), scratch_.size(), sizeof(scratch_[0]), [](const void *a, const void *b) {
        const float da = static_cast<const std::pair<uint32_t, float> *>(a)->second;
        const float db = static_cast<const std::pair<uint32_t, float> *>(b)->second;
        // Descending order: the farthest primitive comes first, as back-to-front blending needs.
        return db > da ? 1 : db < da ? -1 : 0;
    });
    // The key becomes the midpoint of the farthest and nearest squared distances.
    node.distance = (scratch_.front().second + scratch_.back().second) / 2.0f;
    node.sorted.clear();
    node.sorted.reserve(size_t(count) * per);
    const bool strip = chunk.primitiveType == kPrimTriangleStrip;
    for (const auto &[primitive, distance] : scratch_) {
        (void)distance;
        // Odd strip triangles have their corners written reversed so that their winding matches
        // the even ones once drawn as a plain list.
        if (strip && (primitive & 1u)) {
            for (uint32_t k = per; k-- > 0;) node.sorted.push_back(corner(primitive, k));
        } else {
            for (uint32_t k = 0; k < per; ++k) node.sorted.push_back(corner(primitive, k));
        }
    }
    node.primitiveCount = count;
    // The output is an independent list, so strips and fans are recorded as plain triangles and
    // line strips as lines.
    node.kind = per == 3 ? kPrimTriangles : per == 2 ? kPrimLines : kPrimPoints;
}

void MorvexAlphaBlendCache::Draw(Display *display, Viewport *viewport) {
    if (display) {
        display->SetAlphaTestMode(false);
        display->SetAlphaBlendMode(true);
        display->SetDepthWriteMode(false);
    }
    // Farther buckets first, and within one the largest keys first, so nearer draws blend over
    // farther ones.
    for (int b = kBuckets - 1; b >= 0; --b) {
        Bucket &bucket = ring_[windowStart_ + size_t(b)];
        for (auto it = bucket.rbegin(); it != bucket.rend(); ++it) {
            Node &node = *it->second;
            // Set again before each node, since a material's rendering may change the blend
            // function.
            if (display) display->SetAlphaBlendFunction(4, 5);
            if (!node.material) continue;
            if (!node.sorted.empty())
                node.material->RenderPrimitives(display, viewport, node.chunk, node.lights, node.matrix,
                                                uint32_t(node.sorted.size()), node.sorted.data(), node.primitiveCount,
                                                node.kind, -1);
            else
                node.material->RenderChunk(display, viewport, node.chunk, node.lights, node.matrix, -1);
        }
        // Nodes go back to the free list right after their bucket is drawn, leaving the window
        // empty.
        Recycle(bucket);
    }
    if (display) {
        display->SetAlphaBlendFunction(1, 0);
        display->SetAlphaBlendMode(false);
        display->SetAlphaTestMode(false);
        display->SetDepthWriteMode(true);
    }
}

} // namespace Vok
