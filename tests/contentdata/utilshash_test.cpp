#include "contentdata/UtilsHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <vector>

using Utils::HashTable;
using Utils::HashTableIterator;
using Utils::IHashNode;

namespace {

// A node with a key and a hash of the test's choice; counts the comparisons
// made on its behalf.
class KeyNode : public IHashNode {
public:
    KeyNode(int key, uint32_t hash) : key_(key), hash_(hash) {}
    uint32_t Hash() const override { return hash_; }
    int32_t Compare(const IHashNode &other) const override {
        ++compares;
        const int o = static_cast<const KeyNode &>(other).key_;
        return key_ < o ? -1 : key_ > o ? 1 : 0;
    }
    int Key() const { return key_; }
    mutable int compares = 0;

private:
    int key_;
    uint32_t hash_;
};

int KeyOf(const IHashNode *n) { return static_cast<const KeyNode *>(n)->Key(); }

std::vector<int> Chain(const HashTable &t, int bucket) {
    std::vector<int> keys;
    for (const IHashNode *n = t.BucketHead(bucket); n; n = n->next) keys.push_back(KeyOf(n));
    return keys;
}

std::vector<int> Walk(HashTable &t) {
    std::vector<int> keys;
    HashTableIterator it = t.Begin();
    while (!it.IsDone()) {
        keys.push_back(KeyOf(it.Node()));
        if (!it.Next()) break;
    }
    return keys;
}

// Inserts nodes of random keys below range until count distinct ones are
// in (a repeated key is refused), hashed in the style of the dependency
// table: shifted and mixed bits.
void InsertRandomKeys(HashTable &t, size_t count, int range, uint32_t seed,
                      std::vector<std::unique_ptr<KeyNode>> &nodes, std::set<int> &keys) {
    std::mt19937 rng(seed);
    while (keys.size() < count) {
        const int key = int(rng() % uint32_t(range));
        auto node = std::make_unique<KeyNode>(key, (uint32_t(key) << 5) ^ uint32_t(key >> 3));
        const bool fresh = keys.insert(key).second;
        EXPECT_EQ(t.Insert(node.get()), fresh);
        if (fresh) nodes.push_back(std::move(node));
    }
}

} // namespace

TEST(HashTable, MadeEmpty) {
    HashTable t;
    EXPECT_EQ(t.Cursor().link, nullptr);
    EXPECT_EQ(t.Cursor().table, nullptr);
    EXPECT_EQ(t.Cursor().index, -1);
    EXPECT_EQ(t.BucketCount(), 0);
    EXPECT_EQ(t.Count(), 0);
    KeyNode n(1, 1);
    EXPECT_FALSE(t.Insert(&n)); // no buckets yet
    HashTableIterator pos;
    EXPECT_FALSE(t.Find(n, pos));
    EXPECT_TRUE(t.Begin().IsDone());
    EXPECT_FALSE(t.Init(0));
    ASSERT_TRUE(t.Init(31));
    EXPECT_EQ(t.BucketCount(), 31);
    for (int i = 0; i < 31; ++i) EXPECT_EQ(t.BucketHead(i), nullptr);
}

TEST(HashTable, ChainsAreSortedAndEqualNodesRefused) {
    HashTable t;
    ASSERT_TRUE(t.Init(31));
    std::vector<std::unique_ptr<KeyNode>> nodes;
    for (int key : {50, 10, 40, 20, 30, 5, 45}) {
        nodes.push_back(std::make_unique<KeyNode>(key, 7)); // all in bucket 7
        EXPECT_TRUE(t.Insert(nodes.back().get()));
    }
    EXPECT_EQ(t.Count(), 7);
    EXPECT_EQ(Chain(t, 7), (std::vector<int>{5, 10, 20, 30, 40, 45, 50}));
    KeyNode again(30, 7);
    EXPECT_FALSE(t.Insert(&again));
    EXPECT_EQ(t.Count(), 7);
    EXPECT_EQ(Chain(t, 7).size(), 7u);
    EXPECT_FALSE(t.Insert(nullptr));
}

TEST(HashTable, BucketIsTheUnsignedHashModuloTheCount) {
    HashTable t;
    ASSERT_TRUE(t.Init(31));
    KeyNode high(1, 0xFFFFFFFFu); // 4294967295 mod 31 = 3
    KeyNode plain(2, 64);         // 64 mod 31 = 2
    ASSERT_TRUE(t.Insert(&high));
    ASSERT_TRUE(t.Insert(&plain));
    EXPECT_EQ(Chain(t, 3), std::vector<int>{1});
    EXPECT_EQ(Chain(t, 2), std::vector<int>{2});
}

TEST(HashTable, FindGivesTheLinkToTheNode) {
    HashTable t;
    ASSERT_TRUE(t.Init(31));
    KeyNode a(10, 4), b(20, 4), c(30, 4), d(7, 35);
    for (KeyNode *n : {&a, &b, &c, &d}) ASSERT_TRUE(t.Insert(n));
    HashTableIterator pos;
    KeyNode key(20, 4);
    ASSERT_TRUE(t.Find(key, pos));
    EXPECT_EQ(pos.Node(), &b);
    EXPECT_EQ(pos.link, &a.next);
    EXPECT_EQ(pos.table, &t);
    EXPECT_EQ(pos.index, 4);
    KeyNode first(10, 4);
    ASSERT_TRUE(t.Find(first, pos));
    EXPECT_EQ(pos.Node(), &a); // the link is the bucket head
    KeyNode other(7, 35);
    ASSERT_TRUE(t.Find(other, pos));
    EXPECT_EQ(pos.index, 4);
    EXPECT_EQ(pos.Node(), &d); // 35 mod 31 = 4, key 7 sorts first
    KeyNode missing(25, 4);
    EXPECT_FALSE(t.Find(missing, pos));
    KeyNode elsewhere(20, 5);
    EXPECT_FALSE(t.Find(elsewhere, pos));
}

TEST(HashTable, FindStopsAtTheFirstNodeThatSortsAfterTheKey) {
    HashTable t;
    ASSERT_TRUE(t.Init(31));
    KeyNode a(10, 1), b(30, 1), c(50, 1);
    for (KeyNode *n : {&a, &b, &c}) ASSERT_TRUE(t.Insert(n));
    KeyNode key(20, 1);
    HashTableIterator pos;
    EXPECT_FALSE(t.Find(key, pos));
    EXPECT_EQ(key.compares, 2); // 10 (goes on), 30 (stops)
    // A node placed behind a larger one is never reached.
    KeyNode hidden(40, 1);
    hidden.next = c.next;
    c.next = &hidden;
    KeyNode late(60, 1);
    hidden.next = &late;
    KeyNode seek(60, 1);
    EXPECT_TRUE(t.Find(seek, pos)); // 10, 30, 50, 40, 60: found at the end
    b.next = &late;                 // 10, 30, 60 ...
    KeyNode seek50(50, 1);
    EXPECT_FALSE(t.Find(seek50, pos)); // stops at 60
}

TEST(HashTable, IterationInBucketThenChainOrder) {
    HashTable t;
    ASSERT_TRUE(t.Init(5));
    EXPECT_TRUE(t.Begin().IsDone());
    EXPECT_EQ(t.Begin().index, -1);
    KeyNode n1(3, 4), n2(1, 4), n3(9, 2), n4(2, 2), n5(8, 0);
    for (KeyNode *n : {&n1, &n2, &n3, &n4, &n5}) ASSERT_TRUE(t.Insert(n));
    EXPECT_EQ(Walk(t), (std::vector<int>{8, 2, 9, 1, 3}));
    // Bucket 0 empty: Begin moves on to the first bucket with a head.
    HashTable u;
    ASSERT_TRUE(u.Init(5));
    KeyNode m(1, 3);
    ASSERT_TRUE(u.Insert(&m));
    HashTableIterator it = u.Begin();
    EXPECT_EQ(it.index, 3);
    EXPECT_EQ(it.Node(), &m);
    EXPECT_FALSE(it.Next());
    EXPECT_EQ(it.index, -1);
    EXPECT_EQ(it.link, nullptr);
    EXPECT_FALSE(it.Next()); // stays finished
    HashTableIterator none;
    EXPECT_FALSE(none.Next());
    // The table's own cursor walks the same way.
    t.Cursor() = t.Begin();
    int steps = 1;
    while (t.Cursor().Next()) ++steps;
    EXPECT_EQ(steps, 5);
}

TEST(HashTable, ManyNodesInAPrimeTable) {
    HashTable t;
    ASSERT_TRUE(t.Init(8191));
    std::vector<std::unique_ptr<KeyNode>> nodes;
    std::set<int> keys;
    InsertRandomKeys(t, 20000, 1000000, 7, nodes, keys);
    EXPECT_EQ(t.Count(), 20000);
    std::vector<int> walked = Walk(t);
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, std::vector<int>(keys.begin(), keys.end()));
    for (int b = 0; b < t.BucketCount(); ++b) {
        std::vector<int> chain = Chain(t, b);
        EXPECT_TRUE(std::is_sorted(chain.begin(), chain.end()));
    }
    for (auto &n : nodes) {
        HashTableIterator pos;
        KeyNode key(n->Key(), n->Hash());
        ASSERT_TRUE(t.Find(key, pos));
        ASSERT_EQ(pos.Node(), n.get());
    }
}

// A table allowed to grow doubles its buckets (and one more) past its
// load: every node is still found in its bucket (hash modulo the new
// count), chains stay sorted, equal nodes are still refused, and chains
// stay short; a table not allowed keeps its count.
TEST(HashTable, GrowthKeepsEveryNodeInItsSortedChain) {
    for (const int growth : {0, 8}) {
        SCOPED_TRACE(growth);
        HashTable t;
        ASSERT_TRUE(t.Init(7));
        t.SetGrowth(growth);
        std::vector<std::unique_ptr<KeyNode>> nodes;
        std::set<int> keys;
        InsertRandomKeys(t, 5000, 100000, 11, nodes, keys);
        EXPECT_EQ(t.Count(), 5000);
        if (growth == 0) {
            EXPECT_EQ(t.BucketCount(), 7);
        } else {
            // 7, 15, 31, ... the first count that holds 5,000 at 8 a bucket.
            EXPECT_EQ(t.BucketCount(), 1023);
        }
        size_t longest = 0;
        for (int b = 0; b < t.BucketCount(); ++b) {
            const std::vector<int> chain = Chain(t, b);
            EXPECT_TRUE(std::is_sorted(chain.begin(), chain.end()));
            for (const int key : chain)
                EXPECT_EQ(((uint32_t(key) << 5) ^ uint32_t(key >> 3)) % uint32_t(t.BucketCount()), uint32_t(b));
            longest = std::max(longest, chain.size());
        }
        if (growth) {
            EXPECT_LE(longest, 40u);
        }
        std::vector<int> walked = Walk(t);
        std::sort(walked.begin(), walked.end());
        EXPECT_EQ(walked, std::vector<int>(keys.begin(), keys.end()));
        for (auto &n : nodes) {
            HashTableIterator pos;
            KeyNode key(n->Key(), n->Hash());
            ASSERT_TRUE(t.Find(key, pos));
            ASSERT_EQ(pos.Node(), n.get());
            KeyNode twin(n->Key(), n->Hash());
            EXPECT_FALSE(t.Insert(&twin));
        }
        t.FreeBuckets();
    }
}

// A table built at once (BucketCountAfter, Init, LinkChain) equals the
// table that inserting the same nodes one by one makes: the same bucket
// count at and around each growth step, with and without growth, from an
// empty table and from one that holds nodes already.
TEST(HashTable, ChainsLinkedAtOnceMatchInsertsOneByOne) {
    struct Case {
        int32_t start;  // buckets at Init
        int32_t growth; // SetGrowth
        int held;       // nodes inserted before
        int count;      // nodes the count is asked for
    };
    std::vector<Case> cases;
    for (const int count : {0, 1, 55, 56, 57, 119, 120, 121, 247, 248, 249, 2000})
        cases.push_back({7, 8, 0, count});
    cases.push_back({7, 0, 0, 2000});
    cases.push_back({7, 8, 50, 70});
    cases.push_back({7, 8, 56, 65});
    cases.push_back({1, 1, 0, 300});
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.growth << " " << c.held << " " << c.count);
        std::vector<std::unique_ptr<KeyNode>> nodes;
        for (int i = 0; i < c.held + c.count; ++i)
            nodes.push_back(std::make_unique<KeyNode>(i * 7919 % 100003, uint32_t(i * 7919 % 100003) * 2654435761u));
        HashTable one;
        ASSERT_TRUE(one.Init(c.start));
        one.SetGrowth(c.growth);
        for (int i = 0; i < c.held; ++i) ASSERT_TRUE(one.Insert(nodes[size_t(i)].get()));
        const int32_t buckets = one.BucketCountAfter(c.count);
        for (int i = c.held; i < c.held + c.count; ++i) ASSERT_TRUE(one.Insert(nodes[size_t(i)].get()));
        EXPECT_EQ(buckets, one.BucketCount());
        const std::vector<int> walked = Walk(one);
        // Every node, each chain linked in the order Insert keeps.
        HashTable built;
        built.SetGrowth(c.growth);
        ASSERT_TRUE(built.Init(buckets));
        std::vector<std::vector<KeyNode *>> chains(static_cast<size_t>(buckets));
        for (const auto &n : nodes) chains[n->Hash() % uint32_t(buckets)].push_back(n.get());
        for (int32_t b = 0; b < buckets; ++b) {
            std::vector<KeyNode *> &chain = chains[size_t(b)];
            if (chain.empty()) continue;
            std::sort(chain.begin(), chain.end(), [](KeyNode *x, KeyNode *y) { return x->Key() < y->Key(); });
            for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i]->next = chain[i + 1];
            chain.back()->next = nullptr;
            built.LinkChain(b, chain.front(), int32_t(chain.size()));
        }
        EXPECT_EQ(built.Count(), one.Count());
        EXPECT_EQ(Walk(built), walked);
        built.FreeBuckets();
        one.FreeBuckets();
    }
}

TEST(HashTable, FreeBucketsLeavesTheNodesAlone) {
    HashTable t;
    ASSERT_TRUE(t.Init(31));
    KeyNode a(1, 3), b(2, 3);
    ASSERT_TRUE(t.Insert(&a));
    ASSERT_TRUE(t.Insert(&b));
    t.FreeBuckets();
    EXPECT_EQ(t.Count(), 0);
    EXPECT_EQ(t.BucketCount(), 0);
    EXPECT_EQ(a.next, &b); // untouched
    EXPECT_TRUE(t.Begin().IsDone());
    EXPECT_FALSE(t.Insert(&a));
    t.FreeBuckets();
    ASSERT_TRUE(t.Init(3));
    a.next = nullptr;
    EXPECT_TRUE(t.Insert(&a));
}
