#include "kelvaro/support/KUIDHashTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

// A record that starts with its KUID (the asset table's records).
struct AssetRecord {
    KUID kuid;
    int id = 0;
};

// A record with three KUIDs (the KUID maps' records): indexed by the first
// and by the third.
struct RemapRecord {
    KUID source;
    KUID requested;
    KUID resolved;
    int id = 0;
};

// A record with a virtual table in front of its KUID (the assets that the
// host program registers in memory).
struct RegisteredRecord {
    virtual ~RegisteredRecord() = default;
    KUID kuid;
    int id = 0;
};

using AssetTable = KUIDAssetTable<AssetRecord, &AssetRecord::kuid>;
using SourceIndex = KUIDIndex<RemapRecord, &RemapRecord::source>;
using TargetIndex = KUIDIndex<RemapRecord, &RemapRecord::resolved>;
using RegistryTable = KUIDRegistryTable<RegisteredRecord, &RegisteredRecord::kuid>;

template <typename Table>
std::vector<int> Walk(const Table &t) {
    std::vector<int> ids;
    for (auto p = t.Begin(); !p.IsEnd(); p.Next()) ids.push_back(p->id);
    return ids;
}

// Records that all fall into one bucket of a table of n buckets: the user
// ids differ by multiples of n, content id and version are 0.
std::vector<std::unique_ptr<AssetRecord>> Colliding(int count, int32_t bucket, int32_t n) {
    std::vector<std::unique_ptr<AssetRecord>> records;
    for (int i = 0; i < count; ++i) {
        auto r = std::make_unique<AssetRecord>();
        r->kuid = KUID(bucket + i * n, 0, 0);
        r->id = i;
        records.push_back(std::move(r));
    }
    return records;
}

} // namespace

TEST(KUIDHashTable, MadeEmpty) {
    AssetTable assets;
    EXPECT_EQ(assets.Count(), 0);
    EXPECT_EQ(assets.GetBucketCount(), 4093);
    EXPECT_TRUE(assets.Begin().IsEnd());
    EXPECT_TRUE(assets.Find(KUID(1, 2, 0)).IsEnd());
    SourceIndex index;
    EXPECT_EQ(index.GetBucketCount(), 97);
    EXPECT_EQ(index.Table().GetInsertion(), KUIDHashTable::Insertion::Grouped);
    RegistryTable registry;
    EXPECT_EQ(registry.GetBucketCount(), 4093);
    EXPECT_EQ(registry.Table().GetInsertion(), KUIDHashTable::Insertion::Append);
    EXPECT_EQ(assets.Table().GetInsertion(), KUIDHashTable::Insertion::Append);
    for (int32_t b = 0; b < 4093; b += 97) EXPECT_EQ(assets.Table().BucketSize(b), 0u);
}

// h = userId ^ (contentId << 5) ^ version on unsigned words, mod the bucket
// count; values worked out by hand.
TEST(KUIDHashTable, HashAndBucket) {
    struct Case {
        KUID k;
        uint32_t hash;
        int32_t large;
        int32_t small;
    };
    const Case cases[] = {
        {KUID(1, 2, 0), 65, 65, 65},
        {KUID(1, 0, 64), 65, 65, 65},
        {KUID(100, 200, 0), 6500, 2407, 1},
        // NULL KUID: 0xFFFFFFFF ^ 0xFFFFFFE0 ^ 0x7F = 0x60.
        {KUID(-1, -1, 127), 0x60, 96, 96},
        // Negative user id hashes as its bit pattern: 0xFFFFFFFE ^ 0 ^ 127 =
        // 0xFFFFFF81 = 4294967169; mod 4093 = 2177, mod 97 = 5.
        {KUID(-2, 0, 127), 0xFFFFFF81u, 2177, 5},
        // The content id's high bits are shifted out: 0x08000001 << 5 = 0x20.
        {KUID(0, 0x08000001, 0), 0x20, 32, 32},
        {KUID(0, 0, 0), 0, 0, 0},
    };
    AssetTable large;
    SourceIndex small;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hash);
        EXPECT_EQ(KUIDHashTable::Hash(c.k.userId, c.k.contentId, c.k.version), c.hash);
        EXPECT_EQ(large.Table().BucketOf(c.k.userId, c.k.contentId, c.k.version), c.large);
        EXPECT_EQ(small.Table().BucketOf(c.k.userId, c.k.contentId, c.k.version), c.small);
    }
}

// (1, 2, 0) and (1, 0, 64) share bucket 65; Find tells them apart by all
// three words.
TEST(KUIDHashTable, FindTellsCollidingKeysApart) {
    AssetRecord a{KUID(1, 2, 0), 1};
    AssetRecord b{KUID(1, 0, 64), 2};
    AssetTable t;
    auto pa = t.Insert(&a);
    auto pb = t.Insert(&b);
    EXPECT_EQ(pa.Get(), &a);
    EXPECT_EQ(pb.Get(), &b);
    EXPECT_EQ(pa.Raw().bucketIndex, 65);
    EXPECT_EQ(pb.Raw().bucketIndex, 65);
    EXPECT_EQ(t.Table().BucketSize(65), 2u);
    EXPECT_EQ(t.Find(KUID(1, 2, 0)).Get(), &a);
    EXPECT_EQ(t.Find(1, 0, 64).Get(), &b);
    EXPECT_EQ(t.Lookup(KUID(1, 2, 0)), &a);
    EXPECT_TRUE(t.Find(KUID(1, 2, 64)).IsEnd());
    EXPECT_TRUE(t.Find(KUID(1, 0, 0)).IsEnd());
    EXPECT_EQ(t.Lookup(KUID(2, 2, 0)), nullptr);
    EXPECT_EQ(t.Count(), 2);
}

// Many KUIDs in one bucket (several 13-slot blocks): insert, find, erase and
// iterate.
TEST(KUIDHashTable, ManyCollidingKUIDs) {
    auto records = Colliding(100, 65, 4093);
    AssetTable t;
    for (auto &r : records) {
        auto p = t.Insert(r.get());
        ASSERT_EQ(p.Get(), r.get());
        EXPECT_EQ(p.Raw().bucketIndex, 65);
    }
    EXPECT_EQ(t.Count(), 100);
    EXPECT_EQ(t.Table().BucketSize(65), 100u);
    for (auto &r : records) EXPECT_EQ(t.Lookup(r->kuid), r.get());

    // Appended: iteration is insertion order.
    std::vector<int> want(100);
    for (int i = 0; i < 100; ++i) want[i] = i;
    EXPECT_EQ(Walk(t), want);

    // Erase the first, one in the middle and the last.
    for (int id : {0, 50, 99}) {
        auto p = t.Find(records[id]->kuid);
        ASSERT_FALSE(p.IsEnd());
        auto next = t.EraseAt(p);
        if (id == 99)
            EXPECT_TRUE(next.IsEnd());
        else
            EXPECT_EQ(next->id, id + 1);
        want.erase(std::find(want.begin(), want.end(), id));
    }
    EXPECT_EQ(t.Count(), 97);
    EXPECT_EQ(Walk(t), want);
    for (int id : {0, 50, 99}) EXPECT_TRUE(t.Find(records[id]->kuid).IsEnd());
    for (int id : want) EXPECT_EQ(t.Lookup(records[id]->kuid), records[id].get());

    // Erase everything from the front.
    auto p = t.Begin();
    int erased = 0;
    while (!p.IsEnd()) {
        p = t.EraseAt(p);
        ++erased;
    }
    EXPECT_EQ(erased, 97);
    EXPECT_EQ(t.Count(), 0);
    EXPECT_TRUE(t.Begin().IsEnd());
}

// Iteration runs bucket by bucket, then in bucket order.
TEST(KUIDHashTable, IterationOrder) {
    // KUIDs (u, 0, 0) land in bucket u mod 97.
    std::vector<AssetRecord> recs = {
        {KUID(50, 0, 0), 0}, {KUID(3, 0, 0), 1}, {KUID(96, 0, 0), 2},
        {KUID(3 + 97, 0, 0), 3}, {KUID(0, 0, 0), 4}, {KUID(50 + 97 * 5, 0, 0), 5},
    };
    KUIDTable<AssetRecord, &AssetRecord::kuid, 97, KUIDHashTable::Insertion::Append> t;
    for (auto &r : recs) t.Insert(&r);
    EXPECT_EQ(Walk(t), (std::vector<int>{4, 1, 3, 0, 5, 2}));
    EXPECT_EQ(t.SeekBucket(4)->id, 0);
    EXPECT_EQ(t.SeekBucket(50)->id, 0);
    EXPECT_EQ(t.SeekBucket(51)->id, 2);
    EXPECT_TRUE(t.SeekBucket(97).IsEnd());
    EXPECT_EQ(t.SeekBucket(-5)->id, 4);
}

// Erasing the last entry of a bucket gives the first entry of the next
// non-empty bucket; erasing the last entry of the last non-empty bucket gives
// the end.
TEST(KUIDHashTable, EraseMovesOnToTheNextBucket) {
    std::vector<AssetRecord> recs = {
        {KUID(10, 0, 0), 0}, {KUID(10 + 4093, 0, 0), 1}, {KUID(700, 0, 0), 2}, {KUID(4000, 0, 0), 3},
    };
    AssetTable t;
    for (auto &r : recs) t.Insert(&r);

    auto next = t.EraseAt(t.Find(recs[1].kuid)); // last of bucket 10
    ASSERT_FALSE(next.IsEnd());
    EXPECT_EQ(next->id, 2);
    EXPECT_EQ(next.Raw().bucketIndex, 700);

    next = t.EraseAt(t.Find(recs[3].kuid)); // last of the last bucket
    EXPECT_TRUE(next.IsEnd());
    EXPECT_EQ(next.Raw().bucketIndex, 0);
    EXPECT_EQ(next.Raw().bucketFirstBlock, nullptr);
    EXPECT_EQ(next.Raw().itemBlock, nullptr);

    next = t.EraseAt(t.Find(recs[0].kuid)); // only one left in bucket 10
    ASSERT_FALSE(next.IsEnd());
    EXPECT_EQ(next->id, 2);

    // Erasing at the end erases nothing.
    EXPECT_TRUE(t.EraseAt(t.End()).IsEnd());
    EXPECT_EQ(t.Count(), 1);
    EXPECT_EQ(Walk(t), std::vector<int>{2});

    // An entry in the very last bucket.
    AssetRecord last{KUID(4092, 0, 0), 9};
    auto p = t.Insert(&last);
    EXPECT_EQ(p.Raw().bucketIndex, 4092);
    EXPECT_TRUE(t.EraseAt(p).IsEnd());
    EXPECT_EQ(t.Count(), 1);
}

// A grouped insertion of a KUID already present goes before the first record
// of that KUID; Find then gives the newest.
TEST(KUIDHashTable, GroupedInsertionKeepsEqualKeysTogether) {
    RemapRecord a{KUID(1, 2, 0), {}, {}, 1};
    RemapRecord b{KUID(1, 0, 64), {}, {}, 2}; // same bucket, other key
    RemapRecord c{KUID(1, 2, 0), {}, {}, 3};
    RemapRecord d{KUID(1, 0, 64), {}, {}, 4};
    SourceIndex t;
    t.Insert(&a);
    t.Insert(&b);
    auto pc = t.Insert(&c);
    EXPECT_EQ(pc.Get(), &c);
    EXPECT_EQ(Walk(t), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(t.Lookup(KUID(1, 2, 0)), &c);
    auto pd = t.Insert(&d);
    EXPECT_EQ(pd.Get(), &d);
    EXPECT_EQ(Walk(t), (std::vector<int>{3, 1, 4, 2}));
    EXPECT_EQ(t.Lookup(KUID(1, 0, 64)), &d);
    EXPECT_EQ(t.Count(), 4);

    // Erasing the newest shows the older one again.
    auto next = t.EraseAt(t.Find(KUID(1, 2, 0)));
    EXPECT_EQ(next.Get(), &a);
    EXPECT_EQ(t.Lookup(KUID(1, 2, 0)), &a);
}

// A grouped insertion into a full 13-slot block splits it 6/7 and the order
// stays right.
TEST(KUIDHashTable, GroupedInsertionIntoAFullBlock) {
    std::vector<RemapRecord> recs(14);
    SourceIndex t;
    // 13 different keys in bucket 5: user ids 5, 5 + 97, ...
    for (int i = 0; i < 13; ++i) {
        recs[i].source = KUID(5 + 97 * i, 0, 0);
        recs[i].id = i;
        t.Insert(&recs[i]);
    }
    const auto *firstBlock = t.Begin().Raw().bucketFirstBlock;
    ASSERT_NE(firstBlock, nullptr);
    EXPECT_EQ(firstBlock->count, 13u);
    EXPECT_EQ(firstBlock->next, firstBlock);

    // A second record for the key at slot 9.
    recs[13].source = recs[9].source;
    recs[13].id = 13;
    auto p = t.Insert(&recs[13]);
    EXPECT_EQ(p.Get(), &recs[13]);
    EXPECT_EQ(t.Lookup(recs[9].source), &recs[13]);
    EXPECT_EQ(Walk(t), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 13, 9, 10, 11, 12}));
    const auto *b0 = t.Begin().Raw().bucketFirstBlock;
    EXPECT_EQ(b0->count, 6u);
    EXPECT_EQ(b0->next->count, 8u);
    EXPECT_EQ(p.Raw().itemBlock, b0->next);
    EXPECT_EQ(t.Count(), 14);
    for (int i = 0; i < 13; ++i) {
        if (i != 9) {
            EXPECT_EQ(t.Lookup(recs[i].source), &recs[i]);
        }
    }
}

// The same records indexed by their first and by their third KUID.
TEST(KUIDHashTable, IndexByLaterWords) {
    std::vector<RemapRecord> recs = {
        {KUID(10, 1, 0), KUID(20, 1, 0), KUID(30, 1, 0), 0},
        {KUID(11, 1, 0), KUID(30, 1, 0), KUID(30, 1, 0), 1},
        {KUID(12, 1, 0), KUID(40, 1, 0), KUID(40, 1, 0), 2},
    };
    SourceIndex bySource;
    TargetIndex byTarget;
    for (auto &r : recs) {
        bySource.Insert(&r);
        byTarget.Insert(&r);
    }
    EXPECT_EQ(bySource.Lookup(KUID(11, 1, 0)), &recs[1]);
    EXPECT_TRUE(bySource.Find(KUID(30, 1, 0)).IsEnd());
    // Two records resolve to (30, 1, 0): the newest first, the other next.
    auto p = byTarget.Find(KUID(30, 1, 0));
    ASSERT_FALSE(p.IsEnd());
    EXPECT_EQ(p->id, 1);
    p.Next();
    ASSERT_FALSE(p.IsEnd());
    EXPECT_EQ(p->id, 0);
    EXPECT_EQ(byTarget.Lookup(KUID(40, 1, 0)), &recs[2]);
    EXPECT_TRUE(byTarget.Find(KUID(20, 1, 0)).IsEnd());
}

TEST(KUIDHashTable, KeyAfterTheVirtualTable) {
    auto a = std::make_unique<RegisteredRecord>();
    a->kuid = KUID(-7, 3, 127);
    a->id = 1;
    auto b = std::make_unique<RegisteredRecord>();
    b->kuid = KUID(7, 3, 0);
    b->id = 2;
    RegistryTable t;
    t.Insert(a.get());
    t.Insert(b.get());
    EXPECT_EQ(t.Lookup(KUID(-7, 3, 127)), a.get());
    EXPECT_EQ(t.Lookup(KUID(7, 3, 0)), b.get());
    EXPECT_EQ(t.Lookup(KUID(-1, -2, 127)), nullptr);
}

// Clear empties every bucket, keeps the bucket count and leaves the records
// alone; the table works on afterwards.
TEST(KUIDHashTable, ClearKeepsTheBucketCount) {
    auto records = Colliding(40, 7, 97);
    KUIDTable<AssetRecord, &AssetRecord::kuid, 97, KUIDHashTable::Insertion::Grouped> t;
    for (auto &r : records) t.Insert(r.get());
    AssetRecord other{KUID(8, 0, 0), 99};
    t.Insert(&other);
    EXPECT_EQ(t.Count(), 41);
    t.Clear();
    EXPECT_EQ(t.Count(), 0);
    EXPECT_EQ(t.GetBucketCount(), 97);
    EXPECT_TRUE(t.Begin().IsEnd());
    for (int32_t b = 0; b < 97; ++b) EXPECT_EQ(t.Table().BucketSize(b), 0u);
    EXPECT_TRUE(t.Find(KUID(7, 0, 0)).IsEnd());
    EXPECT_EQ(records[3]->id, 3); // untouched
    t.Insert(&other);
    EXPECT_EQ(t.Lookup(KUID(8, 0, 0)), &other);
    EXPECT_EQ(t.Count(), 1);
}

TEST(KUIDHashTable, NullRecordIsRefused) {
    AssetTable t;
    EXPECT_TRUE(t.Insert(nullptr).IsEnd());
    EXPECT_EQ(t.Count(), 0);
    EXPECT_TRUE(t.Begin().IsEnd());
}

// The untyped core with a bucket count of its own; a count below 1 is taken
// as 1.
TEST(KUIDHashTable, UntypedCore) {
    auto key = [](const void *r) { return static_cast<const AssetRecord *>(r)->kuid; };
    KUIDHashTable one(0, KUIDHashTable::Insertion::Append, key);
    EXPECT_EQ(one.BucketCount(), 1);
    AssetRecord a{KUID(123, 4, 5), 1};
    AssetRecord b{KUID(9, 9, 9), 2};
    one.Insert(&a);
    one.Insert(&b);
    EXPECT_EQ(one.Find(9, 9, 9).Record(), &b);
    auto p = one.Begin();
    EXPECT_EQ(p.Record(), &a);
    p.Next();
    EXPECT_EQ(p.Record(), &b);
    p.Next();
    EXPECT_TRUE(p.IsEnd());
    p.Next(); // the end stays the end
    EXPECT_TRUE(p.IsEnd());
}

// Random insertions and erasures against a plain model, for both kinds of
// insertion, with few buckets so that chains are long and span blocks.
TEST(KUIDHashTable, RandomAgainstModel) {
    for (auto mode : {KUIDHashTable::Insertion::Append, KUIDHashTable::Insertion::Grouped}) {
        SCOPED_TRACE(int(mode));
        auto key = [](const void *r) { return static_cast<const AssetRecord *>(r)->kuid; };
        KUIDHashTable t(7, mode, key);
        // The model: per bucket, the records in bucket order.
        std::vector<std::vector<AssetRecord *>> model(7);
        std::vector<std::unique_ptr<AssetRecord>> pool;
        std::mt19937 rng(1234 + int(mode));
        for (int step = 0; step < 4000; ++step) {
            const int action = int(rng() % 3);
            if (action < 2 || t.Count() == 0) {
                auto r = std::make_unique<AssetRecord>();
                r->kuid = KUID(int32_t(rng() % 40), int32_t(rng() % 3), 0);
                r->id = step;
                const int32_t b = t.BucketOf(r->kuid.userId, r->kuid.contentId, r->kuid.version);
                auto &chain = model[b];
                auto at = chain.end();
                if (mode == KUIDHashTable::Insertion::Grouped)
                    at = std::find_if(chain.begin(), chain.end(), [&](AssetRecord *x) { return x->kuid == r->kuid; });
                chain.insert(at, r.get());
                auto p = t.Insert(r.get());
                ASSERT_EQ(p.Record(), r.get());
                pool.push_back(std::move(r));
            } else {
                // Erase the n-th entry in iteration order.
                const int n = int(rng() % uint32_t(t.Count()));
                auto p = t.Begin();
                for (int i = 0; i < n; ++i) p.Next();
                auto *victim = static_cast<AssetRecord *>(p.Record());
                const int32_t b = p.bucketIndex;
                auto &chain = model[b];
                auto it = std::find(chain.begin(), chain.end(), victim);
                ASSERT_NE(it, chain.end());
                it = chain.erase(it);
                AssetRecord *expectNext = nullptr;
                if (it != chain.end()) {
                    expectNext = *it;
                } else {
                    for (int32_t nb = b + 1; nb < 7 && !expectNext; ++nb)
                        if (!model[nb].empty()) expectNext = model[nb].front();
                }
                auto next = t.EraseAt(p);
                ASSERT_EQ(next.Record(), expectNext);
            }
            if (step % 97 == 0) {
                std::vector<AssetRecord *> want;
                for (auto &chain : model) want.insert(want.end(), chain.begin(), chain.end());
                std::vector<AssetRecord *> got;
                for (auto p = t.Begin(); !p.IsEnd(); p.Next()) got.push_back(static_cast<AssetRecord *>(p.Record()));
                ASSERT_EQ(got, want);
                ASSERT_EQ(size_t(t.Count()), want.size());
                // Find gives the first record of the key in its bucket.
                for (int32_t u = 0; u < 40; ++u) {
                    const KUID k(u, 1, 0);
                    const auto &chain = model[t.BucketOf(k.userId, k.contentId, k.version)];
                    auto it = std::find_if(chain.begin(), chain.end(), [&](AssetRecord *x) { return x->kuid == k; });
                    ASSERT_EQ(t.Find(k).Record(), it == chain.end() ? nullptr : *it);
                }
            }
        }
    }
}

// The bucket is found by multiplying with the count's inverse: it must be
// the remainder for every 32-bit hash, at the edges of each count's
// multiples and at random, for the tables' counts and for others.
TEST(KUIDHashTable, BucketByInverseIsTheRemainder) {
    std::mt19937 rng(4093);
    for (const int32_t count : {1, 2, 3, 7, 97, 4093, 4096, 65521}) {
        SCOPED_TRACE(count);
        const KUIDHashTable table(count, KUIDHashTable::Insertion::Append, nullptr);
        std::vector<uint32_t> hashes = {0u, 1u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u, 0x7FFFFFFFu};
        const uint32_t n = uint32_t(count);
        for (uint32_t m : {1u, 2u, 1000u, 0xFFFFFFFFu / n - 1, 0xFFFFFFFFu / n})
            for (const int64_t d : {-1, 0, 1}) {
                const int64_t h = int64_t(m) * n + d;
                if (h >= 0 && h <= int64_t(0xFFFFFFFFu)) hashes.push_back(uint32_t(h));
            }
        for (int i = 0; i < 20000; ++i) hashes.push_back(uint32_t(rng()));
        for (const uint32_t h : hashes) {
            // Hash(h, 0, 0) is h.
            ASSERT_EQ(table.BucketOf(int32_t(h), 0, 0), int32_t(h % n)) << h;
        }
    }
}

// Add (the load's way in) leaves the table as Insert does: the same
// buckets, order, count and finds, repeated KUIDs included.
TEST(KUIDHashTable, AddLeavesTheTableAsInsertDoes) {
    std::mt19937 rng(97);
    std::vector<std::unique_ptr<AssetRecord>> records;
    for (int i = 0; i < 3000; ++i) {
        auto r = std::make_unique<AssetRecord>();
        r->kuid = KUID(int32_t(rng() % 500), int32_t(rng() % 40), int32_t(rng() % 2));
        r->id = i;
        records.push_back(std::move(r));
    }
    AssetTable inserted, added;
    for (auto &r : records) {
        inserted.Insert(r.get());
        added.Add(r.get());
    }
    added.Add(nullptr);
    EXPECT_EQ(added.Count(), inserted.Count());
    EXPECT_EQ(Walk(added), Walk(inserted));
    for (auto &r : records) EXPECT_EQ(added.Lookup(r->kuid), inserted.Lookup(r->kuid));
    // A grouped index takes Add as Insert: equal KUIDs stay together.
    SourceIndex groupedInsert, groupedAdd;
    std::vector<std::unique_ptr<RemapRecord>> maps;
    for (int i = 0; i < 300; ++i) {
        auto m = std::make_unique<RemapRecord>();
        m->source = KUID(int32_t(rng() % 20), 0, 0);
        m->id = i;
        groupedInsert.Insert(m.get());
        groupedAdd.Add(m.get());
        maps.push_back(std::move(m));
    }
    EXPECT_EQ(Walk(groupedAdd), Walk(groupedInsert));
}
