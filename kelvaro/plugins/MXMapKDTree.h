#pragma once
// A map from exact points to values: a balanced KD tree over the points present
// at the last rebuild plus an unsorted tail of points inserted since. The
// collision tree's build welds identical vertex positions through it.
#include "kelvaro/plugins/MXMemoryChain.h"

#include <cstdint>
#include <utility>
#include <vector>

template <typename Value, typename Coord, int Dims, int GrowStep>
class MXMapKDTree {
public:
    // Rebuild policies (the insert policy word).
    static constexpr int32_t kNeverRebuild = -1;
    static constexpr int32_t kAlwaysRebuild = -2;
    static constexpr int32_t kAutomatic = -3;

    struct Node {
        Coord key[Dims];
        uint8_t axis;    // 255 until placed in a built tree
        uint8_t removed; // 0
        Value value;
    };

    MXMapKDTree() : pool_(80000, uint32_t(sizeof(Node))) {}
    MXMapKDTree(const MXMapKDTree &) = delete;
    MXMapKDTree &operator=(const MXMapKDTree &) = delete;
    virtual ~MXMapKDTree() = default;

    // Adds one point; an equal key already present is kept too.
    void Insert(const Coord *key, Value value) {
        auto *node = static_cast<Node *>(pool_.Allocate());
        for (int i = 0; i < Dims; ++i) node->key[i] = key[i];
        node->axis = 255;
        node->removed = 0;
        node->value = value;
        if (items_.size() == items_.capacity()) items_.reserve(items_.size() + GrowStep);
        items_.push_back(node);
        ++pending_;
        if (!rebuildAtQuery_) ApplyPolicy();
    }

    // Clears results and appends the value of every point equal to key in all
    // components (float equality: -0.0 equals +0.0). Answers the count.
    uint32_t Find(const Coord *key, std::vector<Value> &results) {
        if (rebuildAtQuery_) ApplyPolicy();
        results.clear();
        if (built_ > 0) Search(key, 0, int64_t(built_) - 1, results);
        for (size_t i = built_; i < items_.size(); ++i)
            if (Equal(items_[i]->key, key)) results.push_back(items_[i]->value);
        return uint32_t(results.size());
    }

    // Balances every item.
    void Rebuild() {
        built_ = uint32_t(items_.size());
        pending_ = 0;
        Balance(0, int64_t(items_.size()) - 1);
    }

    void SetInsertPolicy(int32_t policy) { policy_ = policy; }
    void SetRebuildAtQuery(bool atQuery) { rebuildAtQuery_ = atQuery; }
    uint32_t Count() const { return uint32_t(items_.size()); }
    uint32_t BuiltCount() const { return built_; }
    uint32_t PendingCount() const { return pending_; }

private:
    static bool Equal(const Coord *a, const Coord *b) {
        for (int i = 0; i < Dims; ++i)
            if (!(a[i] == b[i])) return false;
        return true;
    }

    void ApplyPolicy() {
        bool rebuild;
        if (policy_ == kNeverRebuild) rebuild = false;
        else if (policy_ == kAutomatic) rebuild = pending_ > 1000 || (pending_ > 10 && uint64_t(pending_) * 8 > built_);
        else rebuild = int64_t(pending_) > int64_t(policy_);
        if (rebuild) Rebuild();
    }

    void Search(const Coord *key, int64_t lo, int64_t hi, std::vector<Value> &results) const {
        while (lo <= hi) {
            const int64_t mid = (lo + hi) / 2;
            const Node *node = items_[size_t(mid)];
            const Coord d = key[node->axis] - node->key[node->axis];
            if (d < 0) {
                hi = mid - 1;
            } else if (d > 0) {
                lo = mid + 1;
            } else {
                if (Equal(node->key, key)) results.push_back(node->value);
                Search(key, lo, mid - 1, results);
                lo = mid + 1;
            }
        }
    }

    void Balance(int64_t lo, int64_t hi) {
        while (lo <= hi) {
            if (lo == hi) {
                items_[size_t(lo)]->axis = 0;
                return;
            }
            Coord low[Dims], high[Dims];
            for (int i = 0; i < Dims; ++i) low[i] = high[i] = items_[size_t(lo)]->key[i];
            for (int64_t n = lo + 1; n <= hi; ++n)
                for (int i = 0; i < Dims; ++i) {
                    const Coord c = items_[size_t(n)]->key[i];
                    if (c < low[i]) low[i] = c;
                    if (c > high[i]) high[i] = c;
                }
            int axis = 0;
            for (int i = 1; i < Dims; ++i)
                if (high[i] - low[i] > high[axis] - low[axis]) axis = i;
            const int64_t mid = (lo + hi) / 2;
            Select(lo, hi, mid, axis);
            items_[size_t(mid)]->axis = uint8_t(axis);
            Balance(lo, mid - 1);
            lo = mid + 1;
        }
    }

    // Puts the median along axis at position k: smaller keys to its left,
    // larger to its right. Quickselect with a median-of-three pivot and Hoare's
    // partition, whose scans stop on the pivot's own value and so stay inside
    // the range whatever the keys (NaN included).
    void Select(int64_t lo, int64_t hi, int64_t k, int axis) {
        auto key = [&](int64_t i) { return items_[size_t(i)]->key[axis]; };
        auto swap = [&](int64_t a, int64_t b) { std::swap(items_[size_t(a)], items_[size_t(b)]); };
        while (hi > lo) {
            const int64_t mid = lo + (hi - lo) / 2;
            if (key(mid) < key(lo)) swap(mid, lo);
            if (key(hi) < key(lo)) swap(hi, lo);
            if (key(hi) < key(mid)) swap(hi, mid);
            const Coord pivot = key(mid);
            int64_t i = lo - 1, j = hi + 1;
            for (;;) {
                do ++i;
                while (key(i) < pivot);
                do --j;
                while (key(j) > pivot);
                if (i >= j) break;
                swap(i, j);
            }
            if (k <= j) hi = j;
            else lo = j + 1;
        }
    }

    std::vector<Node *> items_;
    MXMemoryChain pool_;
    uint32_t built_ = 0;
    uint32_t pending_ = 0;
    int32_t policy_ = kAutomatic;
    bool rebuildAtQuery_ = true;
};
