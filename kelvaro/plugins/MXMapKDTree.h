#pragma once
// A map from exact points to values: a balanced part over the points present
// at the last rebuild plus an unsorted tail of points inserted since. The
// collision tree's build welds identical vertex positions through it.
//
// The balanced part is a short list of runs, each a balanced KD tree over its
// own range of the items. A rebuild balances the tail as a new run and merges
// it with the runs before it while they are at most twice its size, so that
// the run sizes fall geometrically: rebuilding every thousand inserts costs
// each point a logarithmic number of re-balances instead of one per rebuild
// (welding a million-vertex mesh stays near-linear), and a query searches a
// logarithmic number of runs. The policy, the counts and the answers are
// those of one balanced tree.
#include "kelvaro/plugins/MXMemoryChain.h"

#include <cstdint>
#include <cstring>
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
        for (int i = 0; i < Dims; ++i) tailKeys_[i].push_back(Pattern(key[i]));
        ++pending_;
        if (!rebuildAtQuery_) ApplyPolicy();
    }

    // Clears results and appends the value of every point equal to key in all
    // components (float equality: -0.0 equals +0.0). Answers the count.
    uint32_t Find(const Coord *key, std::vector<Value> &results) {
        if (rebuildAtQuery_) ApplyPolicy();
        results.clear();
        for (size_t r = 0; r < runs_.size(); ++r) {
            const uint32_t end = r + 1 < runs_.size() ? runs_[r + 1] : built_;
            Search(key, runs_[r], int64_t(end) - 1, results);
        }
        ScanTail(key, results);
        return uint32_t(results.size());
    }

    // Balances every item: the tail becomes a run of the balanced part.
    void Rebuild() {
        const uint32_t count = uint32_t(items_.size());
        pending_ = 0;
        for (auto &keys : tailKeys_) keys.clear();
        if (count == built_) return;
        uint32_t start = built_;
        while (!runs_.empty() && uint64_t(start - runs_.back()) <= 2 * uint64_t(count - start)) {
            start = runs_.back();
            runs_.pop_back();
        }
        runs_.push_back(start);
        built_ = count;
        Balance(start, int64_t(count) - 1);
    }

    void SetInsertPolicy(int32_t policy) { policy_ = policy; }
    void SetRebuildAtQuery(bool atQuery) { rebuildAtQuery_ = atQuery; }
    uint32_t Count() const { return uint32_t(items_.size()); }
    uint32_t BuiltCount() const { return built_; }
    uint32_t PendingCount() const { return pending_; }
    // How many balanced runs the built part is made of.
    uint32_t RunCount() const { return uint32_t(runs_.size()); }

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

    // The linear scan of the tail. The tail's keys are kept a second time as
    // bit patterns, component by component, with -0.0 stored as +0.0: for a
    // query that holds no NaN, equal patterns are exactly equal floats, and
    // integer compares run sixteen at a time. Only a block holding an equal
    // key is looked at item by item.
    static uint32_t Pattern(Coord c) {
        if (c == Coord(0)) c = Coord(0);
        uint32_t bits = 0;
        std::memcpy(&bits, &c, sizeof(c) < 4 ? sizeof(c) : 4);
        return bits;
    }
    void ScanTail(const Coord *key, std::vector<Value> &results) const {
        if constexpr (sizeof(Coord) != 4 || Dims != 3) {
            ScanRange(key, 0, tailKeys_[0].size(), results);
        } else {
            uint32_t query[Dims];
            for (int d = 0; d < Dims; ++d) {
                if (!(key[d] == key[d])) return; // NaN equals nothing
                query[d] = Pattern(key[d]);
            }
            const uint32_t *xs = tailKeys_[0].data(), *ys = tailKeys_[1].data(), *zs = tailKeys_[2].data();
            const uint32_t qx = query[0], qy = query[1], qz = query[2];
            const size_t n = tailKeys_[0].size();
            size_t i = 0;
            using Lanes = int32_t __attribute__((vector_size(16)));
            const Lanes vx = Lanes{} + int32_t(qx), vy = Lanes{} + int32_t(qy), vz = Lanes{} + int32_t(qz);
            for (; i + 16 <= n; i += 16) {
                Lanes any = Lanes{};
                for (size_t j = i; j < i + 16; j += 4) {
                    Lanes x, y, z;
                    std::memcpy(&x, xs + j, 16);
                    std::memcpy(&y, ys + j, 16);
                    std::memcpy(&z, zs + j, 16);
                    any |= (x == vx) & (y == vy) & (z == vz);
                }
                if (any[0] | any[1] | any[2] | any[3]) ScanRange(key, i, i + 16, results);
            }
            ScanRange(key, i, n, results);
        }
    }
    void ScanRange(const Coord *key, size_t from, size_t to, std::vector<Value> &results) const {
        for (size_t i = from; i < to; ++i)
            if (Equal(items_[built_ + i]->key, key)) results.push_back(items_[built_ + i]->value);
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
    std::vector<uint32_t> tailKeys_[Dims]; // the tail's key patterns, component by component
    std::vector<uint32_t> runs_; // start of each run; the last ends at built_
    uint32_t built_ = 0;
    uint32_t pending_ = 0;
    int32_t policy_ = kAutomatic;
    bool rebuildAtQuery_ = true;
};
