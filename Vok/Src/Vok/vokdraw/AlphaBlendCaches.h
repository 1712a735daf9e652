#pragma once
// The program's two alpha-blend rendering caches, and the stand-in of the
// engine's own: transparent chunks are collected while the scene is walked
// and drawn after the opaque scene.
//  - AlphaBlendCacheUnsorted draws them in the order they came;
//  - MorvexAlphaBlendCache sorts them back to front into 200 distance
//    buckets and, in the 70 nearest buckets, sorts each chunk's primitives
//    by distance too.
#include "vokdraw/Material.h"

#include <map>
#include <memory>
#include <vector>

namespace Vok {

// The chunk's distance from the viewer: the length of the matrix's
// translation (elements 12, 13, 14) by the fast inverse square root with
// one refinement step, bit for bit.
float FastTranslationLength(const float *matrix);
// The bucket of a distance: min(199, 200 / 1000 * distance), truncated.
int AlphaBucketOf(float distance);

class AlphaBlendCacheUnsorted : public RenderingCache {
public:
    AlphaBlendCacheUnsorted();
    void Clear() override;
    void ResetFrame() { Clear(); }
    void Add(Material *material, GeometryChunk *chunk, LightList *lights, const float *matrix) override;
    void Draw(Display *display, Viewport *viewport) override;
    size_t GetCount() const { return chunks_.size(); }

protected:
    AlphaBlendCacheUnsorted(const PString &name, float order) : RenderingCache(name, order) {}

private:
    std::vector<GeometryChunk *> chunks_;
    std::vector<Material *> materials_;
    std::vector<const float *> matrices_;
    std::vector<LightList *> lights_;
    int savedSource_ = 1;
    int savedDestination_ = 0;
};

// The engine's own unsorted alpha-blend cache ("UnsortedAlphaBlendCache"),
// registered beside the program's two. Its construction argument belongs
// to the engine (the program passes 1); the stand-in keeps it and draws
// the chunks in the order they came, as AlphaBlendCacheUnsorted does.
class UnsortedAlphaBlendCache : public AlphaBlendCacheUnsorted {
public:
    explicit UnsortedAlphaBlendCache(int argument);
    int GetArgument() const { return argument_; }

private:
    int argument_;
};

class MorvexAlphaBlendCache : public RenderingCache {
public:
    static constexpr int kBuckets = 200;
    static constexpr int kSortLimit = 70;
    static constexpr float kFarDistance = 1000.0f;

    MorvexAlphaBlendCache();
    ~MorvexAlphaBlendCache() override;

    void Clear() override;
    void Add(Material *material, GeometryChunk *chunk, LightList *lights, const float *matrix) override;
    void Draw(Display *display, Viewport *viewport) override;
    // With newLevel: a new window of 200 buckets (Enter), or the current
    // window drawn and the previous one restored (Leave).
    void Enter(Display *display, Viewport *viewport, bool newLevel) override;
    void Leave(Display *display, Viewport *viewport, bool newLevel) override;
    bool AllBucketsEmpty() const;
    // Accepted; it changes nothing here.
    void SetViewDistance(float) {}

    // Inspection: chunks in bucket b of the current level.
    size_t BucketSize(int bucket) const;
    size_t WindowStart() const { return windowStart_; }

private:
    struct Node {
        GeometryChunk *chunk = nullptr;
        Material *material = nullptr;
        LightList *lights = nullptr;
        const float *matrix = nullptr;
        std::vector<uint16_t> sorted; // own index array, when sorted
        uint32_t primitiveCount = 0;
        int kind = 0;
        float distance = 0;
    };
    // A bucket keeps its nodes ordered by distance; equal distances after
    // those already there.
    using Bucket = std::multimap<float, Node *>;

    Node *TakeNode();
    void Recycle(Bucket &bucket);
    void SortPrimitives(Node &node);

    std::vector<Bucket> ring_;
    size_t windowStart_ = 0;
    std::vector<Node *> free_;
    std::vector<std::pair<uint32_t, float>> scratch_;
};

} // namespace Vok
