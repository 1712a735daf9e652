/*
 * Tests the pooled strings: PStringCache interns byte texts into reference-counted nodes kept in
 * singly linked bucket chains, and PString is a one-pointer handle into the global cache
 * PString::cache. Most tests build a cache of their own to check the node layout, the hash, the
 * insert, hit and probe counts, move-to-front lookup, table growth, and the sweep that
 * CollectGarbage makes of one bucket per call. Destroy drops one reference, and a node at zero
 * stays in its chain until the sweep reaches its bucket or a lookup revives it. Ins, Del, ToLower
 * and ToUpper each take the caller's reference to a node and return a node holding it. The PString
 * tests use the global cache made by KernelOnceInit, and cover copying, moving, the cache's lock
 * and what happens after the exit callbacks have run.
 */
#include "vokbase/Kernel.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// Set when the build uses AddressSanitizer, found through GCC's __SANITIZE_ADDRESS__ or Clang's
// __has_feature; only then is the leak-check interface included.
#define LEAK_CHECK_AVAILABLE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LEAK_CHECK_AVAILABLE 1
#endif
#endif
#ifndef LEAK_CHECK_AVAILABLE
// Without the sanitizer the leak check in NodesOfALargeGrownTableAreReachable is compiled out, and
// that test checks only the counts.
#define LEAK_CHECK_AVAILABLE 0
#endif
#if LEAK_CHECK_AVAILABLE
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using Vok::PString;
using Vok::PStringCache;
using Node = PStringCache::Node;

namespace {

// Uses the stored length, so embedded NULs are kept, and gives "<null>" for the null node so that
// expected texts can name it.
std::string textOf(const Node *n) { return n ? std::string(n->Text(), n->length) : std::string("<null>"); }
std::string textOf(const PString &p) { return textOf(p.GetNode()); }

// Walks the chain by its next links, so it finds unreferenced nodes as well as held ones.
bool inBucket(PStringCache &cache, const Node *node, uint32_t bucket) {
    for (const Node *n = cache.BucketInfo(bucket).head; n; n = n->next)
        if (n == node) return true;
    return false;
}

// Checks the links of a bucket: head to tail, and the count.
void expectBucketConsistent(PStringCache &cache, uint32_t bucket) {
    PStringCache::Bucket b = cache.BucketInfo(bucket);
    uint32_t forward = 0;
    const Node *last = nullptr;
    for (const Node *n = b.head; n; n = n->next) {
        // The bucket is checked only while the table has its first 997 buckets, where BucketOf
        // gives it; a grown table places nodes by WideHash instead.
        if (cache.BucketCount() == PStringCache::kBucketCount) {
            EXPECT_EQ(PStringCache::BucketOf(n->Text(), n->length), bucket);
        }
        last = n;
        ++forward;
    }
    // The last node reached by next must be the recorded tail, and the number walked must be the
    // recorded count.
    EXPECT_EQ(last, b.tail);
    EXPECT_EQ(forward, b.count);
}

// Some text whose bucket is the given one: a two-byte text "xy" hashes to
// y ^ (x * 8).
std::string textInBucket(uint32_t bucket, char first = 'a') {
    // The first byte runs from first upward, so callers get distinct texts by starting one past an
    // earlier result's first byte. The second byte starts at 1, since a NUL would cut the text at
    // c_str. If nothing matches, the result is empty.
    for (int x = static_cast<unsigned char>(first); x < 256; ++x)
        for (int y = 1; y < 256; ++y) {
            std::string t{char(x), char(y)};
            if (PStringCache::BucketOf(t.c_str()) == bucket) return t;
        }
    return {};
}

// A global pooled string whose destructor is registered before the kernel's
// exit callbacks (constant-initialised, assigned only in a test): it runs
// after the cache has been destroyed at exit and must leave the node alone.
PString g_lateHolder;

} // namespace

TEST(PStringCache, NodeLayoutAndBlockSize) {
    static_assert(sizeof(PString) == sizeof(void *), "a PString is one pointer");
    // The header is 20 bytes, and the text starts right after it, with the length, capacity and
    // reference count at the offsets checked.
    EXPECT_EQ(PStringCache::kNodeHeaderSize, 20u);
    EXPECT_EQ(offsetof(Node, length), 8u);
    EXPECT_EQ(offsetof(Node, capacity), 12u);
    EXPECT_EQ(offsetof(Node, refs), 16u);
    struct Case {
        size_t length;
        size_t block;
    };
    // (n + 20 + 17) & ~15
    const Case cases[] = {{0, 32}, {10, 32}, {11, 48}, {26, 48}, {27, 64}, {100, 128}, {1000, 1024}};
    // For length 10: (10 + 37) & ~15 = 32, leaving 12 bytes after the header, exactly the text,
    // its NUL and the spare byte. Length 11 needs 13 bytes and moves to 48.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(PStringCache::BlockSize(c.length), c.block);
        EXPECT_GE(c.block - 20, c.length + 2) << "room for the text, the NUL and a spare byte";
    }
    PStringCache cache;
    for (size_t n : {size_t(0), size_t(10), size_t(11), size_t(100)}) {
        std::string text(n, 'n');
        Node *node = cache.Create(text.c_str());
        // Capacity is the block less the header, so it counts the NUL and the spare byte.
        EXPECT_EQ(node->capacity, PStringCache::BlockSize(n) - 20);
        EXPECT_EQ(node->length, n);
        EXPECT_EQ(reinterpret_cast<const char *>(node->Text()) - reinterpret_cast<const char *>(node), 20);
        EXPECT_EQ(node->Text()[n], 0);
        EXPECT_EQ(textOf(node), text);
        cache.Destroy(node);
    }
}

TEST(PStringCache, Hash) {
    struct Case {
        const char *text;
        uint32_t hash;
    };
    const Case cases[] = {
        {"", 0},
        {"a", 0x61},
        {"ab", 0x62 ^ (0x61 * 8)},                             // 0x36A
        {"abc", 0x63 ^ ((0x62 ^ (0x61 * 8)) * 8)},             // 0x1B33
        {"\xFF", 0xFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PStringCache::Hash(c.text, std::strlen(c.text)), c.hash);
        // In the table as made, a text's bucket is its hash modulo 997.
        EXPECT_EQ(PStringCache::BucketOf(c.text), c.hash % 997);
    }
    EXPECT_EQ(PStringCache::BucketOf("ab"), 0x36Au % 997);
    // Only the last 16 bytes count.
    const std::string tail = "0123456789abcdef";
    // The 22-byte text hashes as its last 16 bytes alone, so texts that share their last 16 bytes
    // always share a bucket in the first table.
    EXPECT_EQ(PStringCache::Hash(("prefix" + tail).c_str(), 22), PStringCache::Hash(tail.c_str(), 16));
    EXPECT_NE(PStringCache::Hash(("x" + tail).c_str(), 17), PStringCache::Hash((tail + "x").c_str(), 17));
    // Sixteen 'z's by hand: h = z ^ 8h, unsigned 32-bit.
    uint32_t h = 0;
    // The hash worked by hand with 32-bit unsigned wrap-around; the 40-byte text must give the
    // hash of its last 16 bytes.
    for (int i = 0; i < 16; ++i) h = 0x7Au ^ (h * 8u);
    EXPECT_EQ(PStringCache::Hash(std::string(40, 'z').c_str(), 40), h);
}

TEST(PStringCache, CreateCountsAndIdentity) {
    PStringCache cache;
    // A null text gives the null node whatever length is passed, and the counts stay at zero.
    EXPECT_EQ(cache.Create(nullptr), nullptr);
    EXPECT_EQ(cache.Create(nullptr, 0), nullptr);
    EXPECT_EQ(cache.Create(nullptr, 5), nullptr);
    EXPECT_EQ(cache.CreateN(nullptr, 3), nullptr);
    PStringCache::Stats s = cache.GetStats();
    EXPECT_EQ(s.liveNodes, 0);
    EXPECT_EQ(s.references, 0);
    EXPECT_EQ(s.inserts, 0u);

    // Stats count: inserts are new nodes made, hits are lookups that found one, liveNodes are
    // nodes with a count above zero and references is the sum of the counts.
    Node *a = cache.Create("alpha");
    s = cache.GetStats();
    EXPECT_EQ(s.inserts, 1u);
    EXPECT_EQ(s.liveNodes, 1);
    EXPECT_EQ(s.references, 1);
    EXPECT_EQ(s.hits, 0u);
    EXPECT_EQ(a->refs, 1u);

    // Both calls cut "alphabet" to its first five bytes, so each finds the "alpha" node and raises
    // its count.
    Node *b = cache.Create("alpha", 5);
    Node *c = cache.CreateN("alphabet", 5);
    Node *d = cache.Create("alphabet", 5);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a, d);
    EXPECT_EQ(a->refs, 4u);
    s = cache.GetStats();
    EXPECT_EQ(s.inserts, 1u);
    EXPECT_EQ(s.hits, 3u);
    EXPECT_EQ(s.liveNodes, 1);
    EXPECT_EQ(s.references, 4);

    // A length of -1 takes the text up to its NUL.
    Node *whole = cache.CreateN("alphabet", -1);
    // CreateN stops at the NUL, so a count past the end still gives "alpha".
    Node *longer = cache.CreateN("alpha", 99);
    EXPECT_EQ(textOf(whole), "alphabet");
    EXPECT_EQ(longer, a);

    Node *empty = cache.Create("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->length, 0u);
    // A length of 0 gives the node of the empty text, not the null node.
    EXPECT_EQ(cache.Create("abc", 0), empty);

    // Eight references were taken, the empty text's twice, so eight drops bring every count to
    // zero.
    for (Node *n : {a, b, c, d, whole, longer, empty, empty}) cache.Destroy(n);
    s = cache.GetStats();
    EXPECT_EQ(s.liveNodes, 0);
    EXPECT_EQ(s.references, 0);
    EXPECT_EQ(a->refs, 0u);
    EXPECT_TRUE(inBucket(cache, a, PStringCache::BucketOf("alpha"))) << "release never frees";

    // Lookup finds the zero-count node still in its chain and makes it live again, with no new
    // insert.
    Node *again = cache.Create("alpha");
    EXPECT_EQ(again, a);
    s = cache.GetStats();
    EXPECT_EQ(s.liveNodes, 1) << "a found node with count 0 becomes live again";
    cache.AddReference(again);
    EXPECT_EQ(again->refs, 2u);
    EXPECT_EQ(cache.GetStats().liveNodes, 1);
    EXPECT_EQ(cache.GetStats().references, 2);
    cache.Destroy(again);
    cache.Destroy(again);
    // Null is ignored by both Destroy and AddReference.
    cache.Destroy(nullptr);
    cache.AddReference(nullptr);
    EXPECT_EQ(cache.GetStats().liveNodes, 0);
}

// References taken and dropped many at a time: counted as the same
// number of single steps would count them, a handle adopting one takes no
// step of its own, a detached handle gives its reference to the caller,
// and a drop never takes the count below 0.
TEST(PStringCache, ReferencesManyAtATime) {
    PStringCache cache;
    Node *a = cache.Create("library");
    // One reference from Create plus 64 gives 65.
    cache.AddReferences(a, 64);
    EXPECT_EQ(a->refs, 65u);
    EXPECT_EQ(cache.GetStats().references, 65);
    // 65 less 60 gives 5; the zero and null calls below change nothing.
    cache.DropReferences(a, 60);
    EXPECT_EQ(a->refs, 5u);
    cache.AddReferences(nullptr, 3);
    cache.AddReferences(a, 0);
    cache.DropReferences(nullptr, 3);
    cache.DropReferences(a, 0);
    EXPECT_EQ(a->refs, 5u);
    // Dropping 9 from 5 clamps at 0 instead of wrapping the unsigned count.
    cache.DropReferences(a, 9);
    EXPECT_EQ(a->refs, 0u) << "never below 0";
    EXPECT_EQ(cache.GetStats().liveNodes, 0);
    // A node only cached (count 0) is raised under the lock, as one step
    // would raise it, and found again by a lookup.
    cache.AddReferences(a, 2);
    // The count rises straight from 0 to 2, and the node is live again.
    EXPECT_EQ(a->refs, 2u);
    EXPECT_EQ(cache.Create("library"), a);
    EXPECT_EQ(a->refs, 3u);
    cache.DropReferences(a, 3);
    EXPECT_EQ(a->refs, 0u);

    // Threads taking and dropping batches and single references at once
    // leave the count where it started.
    cache.AddReference(a);
    // Three odd-numbered threads take and drop batches of 7 and three even-numbered ones single
    // references, 3000 rounds each; every round nets zero, so the count must end at the 1 taken
    // before.
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&cache, a, t] {
            for (int round = 0; round < 3000; ++round) {
                if (t % 2) {
                    cache.AddReferences(a, 7);
                    cache.DropReferences(a, 7);
                } else {
                    cache.AddReference(a);
                    cache.Destroy(a);
                }
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(a->refs, 1u);
    cache.Destroy(a);
}

TEST(PString, AdoptAndDetachMoveAReferenceWithoutAStep) {
    PString held("adopted text");
    Node *node = held.GetNode();
    ASSERT_NE(node, nullptr);
    const uint32_t before = node->refs;
    // Three references taken in advance; each Adopt below wraps one without raising the count.
    PString::cache->AddReferences(node, 3);
    {
        PString a = PString::Adopt(node), b = PString::Adopt(node), c = PString::Adopt(node);
        EXPECT_EQ(node->refs, before + 3);
        EXPECT_STREQ(static_cast<const char *>(b), "adopted text");
        // Detach empties the handle without dropping, so the count is unchanged until the caller
        // drops it.
        Node *taken = c.Detach();
        EXPECT_EQ(taken, node);
        EXPECT_EQ(c.GetNode(), nullptr);
        EXPECT_EQ(node->refs, before + 3) << "the detached reference is the caller's now";
        PString::cache->DropReferences(taken, 1);
        EXPECT_EQ(node->refs, before + 2);
    }
    // a and b dropped their adopted references when they left scope.
    EXPECT_EQ(node->refs, before);
    EXPECT_EQ(PString::Adopt(nullptr).GetNode(), nullptr);
}

TEST(PStringCache, EmbeddedNulsAreBytes) {
    PStringCache cache;
    // With an explicit length the bytes after a NUL count, so "a\0b" and "a\0c" differ at their
    // third byte and both differ from "a".
    Node *a = cache.Create("a\0b", 3);
    Node *b = cache.Create("a\0c", 3);
    Node *c = cache.Create("a");
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a->length, 3u);
    for (Node *n : {a, b, c}) cache.Destroy(n);
}

TEST(PStringCache, SameBucketTextsAreToldApart) {
    PStringCache cache;
    // The tail is exactly 16 bytes, so all five texts hash as the tail alone and share one bucket.
    const std::string tail = "-same-last-16-ch";
    ASSERT_EQ(tail.size(), 16u);
    const std::string texts[] = {"A" + tail, "B" + tail, "AA" + tail, "BB" + tail, tail};
    const uint32_t bucket = PStringCache::BucketOf(tail.c_str());
    std::vector<Node *> nodes;
    for (const std::string &t : texts) {
        EXPECT_EQ(PStringCache::BucketOf(t.c_str()), bucket);
        nodes.push_back(cache.Create(t.c_str()));
    }
    std::set<Node *> distinct(nodes.begin(), nodes.end());
    EXPECT_EQ(distinct.size(), 5u);
    EXPECT_EQ(cache.BucketInfo(bucket).count, 5u);
    expectBucketConsistent(cache, bucket);
    for (size_t i = 0; i < nodes.size(); ++i) {
        // Texts of one bucket are told apart by comparing their bytes; each lookup finds its own
        // node.
        Node *n = cache.Create(texts[i].c_str());
        EXPECT_EQ(n, nodes[i]);
        EXPECT_EQ(textOf(n), texts[i]);
        cache.Destroy(n);
    }
    for (Node *n : nodes) cache.Destroy(n);
}

TEST(PStringCache, FoundNodesMoveToTheFrontAndProbesAreCounted) {
    PStringCache cache;
    const std::string tail = "0123456789ABCDEF";
    const std::string first = "x" + tail, second = "y" + tail, third = "z" + tail;
    const uint32_t bucket = PStringCache::BucketOf(tail.c_str());
    Node *a = cache.Create(first.c_str());
    Node *b = cache.Create(second.c_str());
    Node *c = cache.Create(third.c_str());
    // Newest at the head: c, b, a.
    PStringCache::Bucket info = cache.BucketInfo(bucket);
    // Each insert puts its node at the head.
    EXPECT_EQ(info.head, c);
    EXPECT_EQ(info.tail, a);
    // The inserts walked past 0 + 1 + 2 non-matching nodes.
    EXPECT_EQ(cache.GetStats().probes, 3u);

    Node *a2 = cache.Create(first.c_str());
    EXPECT_EQ(a2, a);
    // Finding a passed c and b, adding two probes, then moved a to the head: a, c, b.
    EXPECT_EQ(cache.GetStats().probes, 5u) << "c and b passed";
    info = cache.BucketInfo(bucket);
    EXPECT_EQ(info.head, a);
    EXPECT_EQ(info.tail, b);
    EXPECT_EQ(info.head->next, c);
    expectBucketConsistent(cache, bucket);

    Node *a3 = cache.Create(first.c_str());
    EXPECT_EQ(a3, a);
    EXPECT_EQ(cache.GetStats().probes, 5u) << "a hit at the head costs no probe";
    EXPECT_EQ(cache.GetStats().hits, 2u);
    for (Node *n : {a, b, c, a2, a3}) cache.Destroy(n);
}

TEST(PStringCache, CollectGarbageSweepsOneBucketPerCall) {
    PStringCache cache;
    EXPECT_EQ(cache.Cursor(), 0u);
    // "a" hashes to its one byte, 0x61 = 97, below 997.
    const uint32_t target = 97; // "a"
    ASSERT_EQ(PStringCache::BucketOf("a"), target);
    Node *dropped = cache.Create("a");
    // The first match scanning from 'a' is byte 0x80 then 'F': 0x46 ^ (0x80 * 8) = 1094, and 1094
    // % 997 = 97.
    Node *held = cache.Create(textInBucket(target).c_str());
    ASSERT_NE(held, dropped);
    // The dropped node's count is 0, but it stays in the chain beside the held one.
    cache.Destroy(dropped);
    ASSERT_EQ(cache.BucketInfo(target).count, 2u);

    // The cursor advances first: the first call sweeps bucket 1.
    for (uint32_t i = 1; i < target; ++i) cache.CollectGarbage();
    // After 96 calls the cursor stands at 96, and bucket 97 has not been swept.
    EXPECT_EQ(cache.Cursor(), target - 1);
    EXPECT_TRUE(inBucket(cache, dropped, target)) << "not swept before the cursor reaches it";

    // The 97th call moves the cursor onto bucket 97 and sweeps it.
    cache.CollectGarbage();
    EXPECT_EQ(cache.Cursor(), target);
    EXPECT_FALSE(inBucket(cache, dropped, target));
    EXPECT_TRUE(inBucket(cache, held, target)) << "held nodes survive";
    EXPECT_EQ(cache.BucketInfo(target).count, 1u);
    expectBucketConsistent(cache, target);

    Node *fresh = cache.Create("a");
    EXPECT_EQ(textOf(fresh), "a");
    // Inserts: "a", the held text, and "a" again after its node was freed.
    EXPECT_EQ(cache.GetStats().inserts, 3u) << "a collected text is inserted anew";
    cache.Destroy(fresh);
    cache.Destroy(held);
}

TEST(PStringCache, NineHundredNinetySevenCallsSweepEverything) {
    PStringCache cache;
    // Unreferenced nodes in many buckets, bucket 0 (the empty text) and 996
    // included, several per bucket so that unlinking from the middle of a
    // chain is exercised too.
    std::vector<std::string> texts;
    // 3000 texts spread over many buckets, several to a bucket.
    for (int i = 0; i < 3000; ++i) texts.push_back("text number " + std::to_string(i));
    // The empty text hashes to 0, so it lies in bucket 0, reached last by a cursor that starts at
    // 0 and advances before sweeping.
    texts.push_back("");
    texts.push_back(textInBucket(996));
    std::vector<Node *> held;
    Node *emptyText = nullptr;
    for (size_t i = 0; i < texts.size(); ++i) {
        Node *n = cache.Create(texts[i].c_str());
        if (texts[i].empty()) emptyText = n;
        // Every seventh node is held; the rest drop to zero and wait for the sweep.
        if (i % 7 == 0)
            held.push_back(n);
        else
            cache.Destroy(n);
    }
    ASSERT_NE(emptyText, nullptr);
    ASSERT_EQ(emptyText->refs, 0u);
    EXPECT_TRUE(inBucket(cache, emptyText, 0));
    EXPECT_GE(cache.BucketInfo(996).count, 1u);
    for (int i = 0; i < 996; ++i) cache.CollectGarbage();
    EXPECT_EQ(cache.Cursor(), 996u);
    EXPECT_TRUE(inBucket(cache, emptyText, 0)) << "bucket 0 is the last one reached";
    // The 997th call wraps the cursor to 0 and sweeps bucket 0.
    cache.CollectGarbage();
    EXPECT_EQ(cache.Cursor(), 0u);
    EXPECT_FALSE(inBucket(cache, emptyText, 0));
    uint32_t total = 0;
    for (uint32_t b = 0; b < PStringCache::kBucketCount; ++b) {
        total += cache.BucketInfo(b).count;
        expectBucketConsistent(cache, b);
    }
    // After one round only the held nodes are left anywhere in the table.
    EXPECT_EQ(total, held.size());
    EXPECT_EQ(cache.GetStats().liveNodes, int64_t(held.size()));
    for (Node *n : held) cache.Destroy(n);
}

// Names of the shape that defeats a hash of the last 16 bytes: every one
// ends in the same 16 bytes, so in the table as made they share one bucket.
std::string earlyVaryingName(int i) { return "entry-" + std::to_string(i) + "/same-sixteen-end"; }

TEST(PStringCache, TableKeepsItsBucketsUpToFourNodesPerBucketThenGrows) {
    PStringCache cache;
    // Four nodes per bucket of the first table.
    const uint32_t limit = PStringCache::kGrowLoad * PStringCache::kBucketCount; // 3988
    std::vector<Node *> nodes;
    // Exactly the limit: the table keeps its 997 buckets.
    for (uint32_t i = 0; i < limit; ++i) nodes.push_back(cache.Create(("n" + std::to_string(i)).c_str()));
    EXPECT_EQ(cache.BucketCount(), 997u) << "four nodes per bucket still fit";
    EXPECT_EQ(PStringCache::BucketOf("n17"), PStringCache::Hash("n17", 3) % 997);
    EXPECT_TRUE(inBucket(cache, nodes[17], PStringCache::BucketOf("n17")));
    // Unreferenced nodes count as well: they stay in their chains.
    cache.Destroy(cache.Create("one more"));
    // Insert number 3989, one past four per bucket, grew the table even though that node was
    // dropped at once.
    EXPECT_EQ(cache.BucketCount(), 4096u) << "the smallest grown table";
    uint32_t total = 0;
    for (uint32_t b = 0; b < cache.BucketCount(); ++b) {
        total += cache.BucketInfo(b).count;
        expectBucketConsistent(cache, b);
    }
    EXPECT_EQ(total, limit + 1);
    EXPECT_EQ(cache.BucketInfo(4096).count, 0u) << "past the table";
    for (uint32_t i = 0; i < limit; ++i) {
        Node *again = cache.Create(("n" + std::to_string(i)).c_str());
        ASSERT_EQ(again, nodes[i]) << i;
        cache.Destroy(again);
    }
    // The grown table keeps its buckets up to two nodes per bucket, then
    // doubles (one node per bucket again, not a quarter of one).
    const uint32_t wideLimit = PStringCache::kWideGrowLoad * 4096u;
    // Nodes so far: 3988 "n" texts, "one more", and "m" texts 3989 to 8191, so 8192 in all,
    // exactly two per bucket of 4096.
    for (uint32_t i = limit + 1; i < wideLimit; ++i) cache.Destroy(cache.Create(("m" + std::to_string(i)).c_str()));
    EXPECT_EQ(cache.BucketCount(), 4096u) << "two nodes per bucket still fit";
    cache.Destroy(cache.Create("past two per bucket"));
    EXPECT_EQ(cache.BucketCount(), 8192u);
    // After each growth, lookups find the same nodes: the nodes themselves are moved to the new
    // chains.
    for (uint32_t i = 0; i < limit; ++i) {
        Node *again = cache.Create(("n" + std::to_string(i)).c_str());
        ASSERT_EQ(again, nodes[i]) << i;
        cache.Destroy(again);
    }
    for (Node *n : nodes) cache.Destroy(n);
}

TEST(PStringCache, ALongChainInTheTableAsMadeGrowsItEarly) {
    PStringCache cache;
    // Every earlyVaryingName ends in the same 16 bytes, so all of them fall into one bucket of the
    // first table.
    const uint32_t bucket = PStringCache::BucketOf(earlyVaryingName(0).c_str());
    std::vector<Node *> nodes;
    for (int i = 0; i < int(PStringCache::kLongChain); ++i) {
        ASSERT_EQ(PStringCache::BucketOf(earlyVaryingName(i).c_str()), bucket) << "one bucket for all";
        nodes.push_back(cache.Create(earlyVaryingName(i).c_str()));
    }
    EXPECT_EQ(cache.BucketCount(), 997u);
    EXPECT_EQ(cache.BucketInfo(bucket).count, PStringCache::kLongChain);
    // One node past kLongChain in one chain grows the table, though the table holds far fewer than
    // four nodes per bucket.
    nodes.push_back(cache.Create(earlyVaryingName(int(PStringCache::kLongChain)).c_str()));
    EXPECT_EQ(cache.BucketCount(), PStringCache::kFirstWideCount);
    uint32_t longest = 0;
    for (uint32_t b = 0; b < cache.BucketCount(); ++b) {
        longest = std::max(longest, cache.BucketInfo(b).count);
        expectBucketConsistent(cache, b);
    }
    // In the grown table the wide hash spreads these names over many buckets.
    EXPECT_LE(longest, 4u);
    for (size_t i = 0; i < nodes.size(); ++i) {
        Node *again = cache.Create(earlyVaryingName(int(i)).c_str());
        EXPECT_EQ(again, nodes[i]);
        cache.Destroy(again);
        cache.Destroy(nodes[i]);
    }
}

TEST(PStringCache, GrownTableFindsEveryNameWithShortChains) {
    PStringCache cache;
    const int count = 40000;
    std::vector<Node *> nodes;
    for (int i = 0; i < count; ++i) {
        const std::string name = earlyVaryingName(i);
        Node *n = cache.Create(name.c_str());
        ASSERT_EQ(textOf(n), name);
        nodes.push_back(n);
    }
    const uint32_t buckets = cache.BucketCount();
    // Two nodes per bucket at most before growing means at least 20000 buckets for 40000 names.
    EXPECT_GE(buckets, uint32_t(count / 2)) << "at most two nodes per bucket";
    // A power of two, so the bucket is the wide hash masked by the count less one.
    EXPECT_EQ(buckets & (buckets - 1), 0u) << "a power of two";
    PStringCache::Stats s = cache.GetStats();
    EXPECT_EQ(s.inserts, uint64_t(count));
    EXPECT_EQ(s.liveNodes, count);
    const uint64_t probesBefore = s.probes;
    for (int i = 0; i < count; ++i) {
        Node *again = cache.Create(earlyVaryingName(i).c_str());
        ASSERT_EQ(again, nodes[size_t(i)]) << i;
        cache.Destroy(again);
    }
    s = cache.GetStats();
    EXPECT_EQ(s.hits, uint64_t(count));
    // 40000 lookups must pass fewer than 60000 non-matching nodes.
    EXPECT_LT(s.probes - probesBefore, uint64_t(count) * 3 / 2) << "under one and a half chain steps per lookup";
    uint32_t longest = 0;
    for (uint32_t b = 0; b < buckets; ++b) longest = std::max(longest, cache.BucketInfo(b).count);
    EXPECT_LE(longest, 12u);

    // Edits intern into the grown table too.
    Node *edited = cache.Del(cache.Create(earlyVaryingName(7).c_str()), 0, 6); // "7/same-sixteen-end"
    Node *direct = cache.Create("7/same-sixteen-end");
    EXPECT_EQ(edited, direct);
    cache.Destroy(edited);
    cache.Destroy(direct);
    for (Node *n : nodes) cache.Destroy(n);
}

// A chain is linked one way: a node leaves it through the node ahead of
// it. Three texts of one bucket, taken out at the head, in the middle and
// at the tail (a hit moves a node to the front, the sweep frees one, an
// edit in place takes one out): the chain keeps the others in order, its
// tail and its count.
TEST(PStringCache, OneWayChainsLoseNodesAtEveryPlace) {
    PStringCache cache;
    const uint32_t bucket = 5;
    // Here a is 'a' then byte 0xE2: 0xE2 ^ (0x61 * 8) = 1002, and 1002 % 997 = 5; b and c start
    // with 'b' and 'c' the same way.
    const std::string a = textInBucket(bucket, 'a'), b = textInBucket(bucket, char(a[0] + 1)),
                      c = textInBucket(bucket, char(b[0] + 1));
    auto chain = [&] {
        std::vector<std::string> texts;
        for (const Node *n = cache.BucketInfo(bucket).head; n; n = n->next) texts.push_back(textOf(n));
        expectBucketConsistent(cache, bucket);
        return texts;
    };
    using Texts = std::vector<std::string>;
    Node *na = cache.Create(a.c_str());
    Node *nb = cache.Create(b.c_str());
    Node *nc = cache.Create(c.c_str());
    EXPECT_EQ(chain(), (Texts{c, b, a}));
    // Each Create here takes one more reference, kept until the drops below.
    cache.Create(a.c_str()); // the tail found: to the front
    EXPECT_EQ(chain(), (Texts{a, c, b}));
    EXPECT_EQ(textOf(cache.BucketInfo(bucket).tail), b);
    cache.Create(c.c_str()); // the middle
    EXPECT_EQ(chain(), (Texts{c, a, b}));
    cache.Create(c.c_str()); // the head stays
    EXPECT_EQ(chain(), (Texts{c, a, b}));
    // The sweep of the bucket frees the middle one, then the tail.
    cache.Destroy(na);
    cache.Destroy(na);
    while (cache.Cursor() != bucket) cache.CollectGarbage();
    EXPECT_EQ(chain(), (Texts{c, b}));
    // An edit in place (the caller holds the only reference) takes the
    // tail out; the edited text lands in a bucket of its own.
    Node *edited = cache.Ins(nb, "zz", 0);
    EXPECT_EQ(edited, nb);
    EXPECT_EQ(chain(), (Texts{c}));
    EXPECT_EQ(textOf(cache.BucketInfo(bucket).tail), c);
    // The head leaves through the sweep once it is not held.
    for (int i = 0; i < 3; ++i) cache.Destroy(nc);
    // The cursor stands on bucket 5 already, so this call moves it off; the loop then goes round
    // the whole table back to bucket 5.
    cache.CollectGarbage();
    while (cache.Cursor() != bucket) cache.CollectGarbage();
    EXPECT_EQ(chain(), Texts{});
    EXPECT_EQ(cache.BucketInfo(bucket).tail, nullptr);
    cache.Destroy(edited);
}

// In a grown table, edits in place and sweeps in the middle of chains: a
// long random mix against a plain count of references per text. Every
// held text is found as the node that holds it, with its count, in the
// bucket its hash gives, and no node is reached twice.
TEST(PStringCache, GrownChainsStayWholeThroughEditsAndSweeps) {
    PStringCache cache;
    std::map<std::string, std::pair<Node *, uint32_t>> held;
    uint32_t seed = 777;
    // A fixed-seed linear congruential generator, so every run makes the same sequence; the shift
    // drops its low bits.
    auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int step = 0; step < 60000; ++step) {
        // 9000 names sharing their last 16 bytes, enough to make the table grow.
        const std::string text = earlyVaryingName(int(next() % 9000));
        const uint32_t op = next() % 8;
        auto it = held.find(text);
        // Ops 0 to 3 take a reference, as does any op on a text not held; 4 and 5 drop one; 6 on a
        // text held once edits it; the rest sweep.
        if (op < 4 || it == held.end()) {
            Node *n = cache.Create(text.c_str());
            // A text not held gets an entry with count 0; once a text is held, a lookup must give
            // its recorded node.
            auto &entry = held[text];
            if (entry.second) {
                EXPECT_EQ(entry.first, n) << text;
            }
            entry = {n, entry.second + 1};
        } else if (op < 6) {
            cache.Destroy(it->second.first);
            if (--it->second.second == 0) held.erase(it);
        } else if (op == 6 && it->second.second == 1) {
            // Held once: edited in place, out of its chain and into another.
            Node *n = cache.Del(it->second.first, 0, 1);
            const std::string shorter = text.substr(1);
            held.erase(it);
            auto &entry = held[shorter];
            if (entry.second) {
                EXPECT_EQ(entry.first, n) << shorter;
            }
            entry = {n, entry.second + 1};
        } else {
            for (int i = 0; i < 50; ++i) cache.CollectGarbage();
        }
    }
    ASSERT_GT(cache.BucketCount(), PStringCache::kBucketCount);
    std::set<const Node *> seen;
    for (uint32_t b = 0; b < cache.BucketCount(); ++b)
        for (const Node *n = cache.BucketInfo(b).head; n; n = n->next) {
            EXPECT_TRUE(seen.insert(n).second);
            // In a grown table the bucket is the wide hash masked by the bucket count less one.
            EXPECT_EQ(PStringCache::WideHash(n->Text(), n->length) & (cache.BucketCount() - 1), b);
            auto it = held.find(textOf(n));
            // A node that no text in the map holds must be unreferenced, waiting for the sweep.
            EXPECT_EQ(n->refs, it == held.end() ? 0u : it->second.second) << textOf(n);
        }
    for (const auto &[text, entry] : held) {
        EXPECT_TRUE(seen.count(entry.first)) << text;
        // Gives back every reference the map recorded.
        for (uint32_t i = 0; i < entry.second; ++i) cache.Destroy(entry.first);
    }
}

TEST(PStringCache, CollectionSweepsEveryBucketOfAGrownTable) {
    PStringCache cache;
    // The cursor has moved before the table grows.
    for (int i = 0; i < 10; ++i) cache.CollectGarbage();
    // Ten sweeps moved the cursor to 10 in the table as made.
    EXPECT_EQ(cache.Cursor(), 10u);
    std::vector<Node *> held;
    const int count = 20000;
    for (int i = 0; i < count; ++i) {
        Node *n = cache.Create(earlyVaryingName(i).c_str());
        if (i % 5 == 0)
            held.push_back(n);
        else
            cache.Destroy(n);
    }
    const uint32_t buckets = cache.BucketCount();
    ASSERT_GT(buckets, 997u);
    EXPECT_EQ(cache.Cursor(), 10u) << "growing keeps the cursor's index";
    // One call per bucket: the cursor goes round the grown table once and
    // every unreferenced node is freed; held nodes stay.
    for (uint32_t i = 0; i < buckets; ++i) cache.CollectGarbage();
    // As many calls as buckets take the cursor once round the grown table, back to 10.
    EXPECT_EQ(cache.Cursor(), 10u);
    uint32_t total = 0;
    for (uint32_t b = 0; b < buckets; ++b) {
        total += cache.BucketInfo(b).count;
        expectBucketConsistent(cache, b);
    }
    EXPECT_EQ(total, held.size());
    EXPECT_EQ(cache.GetStats().liveNodes, int64_t(held.size()));
    // A collected name is made anew; a held one is found.
    Node *fresh = cache.Create(earlyVaryingName(1).c_str());
    EXPECT_EQ(textOf(fresh), earlyVaryingName(1));
    Node *found = cache.Create(earlyVaryingName(5).c_str());
    // held[1] is name 5, since every fifth name was held.
    EXPECT_EQ(found, held[1]);
    // Only name 1, collected, was inserted again.
    EXPECT_EQ(cache.GetStats().inserts, uint64_t(count) + 1);
    cache.Destroy(fresh);
    cache.Destroy(found);
    for (Node *n : held) cache.Destroy(n);
}

// A table large enough to be aligned to huge pages is still ordinary heap
// memory: a leak check run while it lives finds every node through it (a
// private mapping is not scanned, and the nodes only it points to were
// reported lost).
TEST(PStringCache, NodesOfALargeGrownTableAreReachable) {
    PStringCache cache;
    const int count = 270000; // 262,144 chain heads: 2 MB
    // Each name is dropped at once, but unreferenced nodes stay in their chains and count toward
    // growth.
    for (int i = 0; i < count; ++i) cache.Destroy(cache.Create(earlyVaryingName(i).c_str()));
    ASSERT_GE(uint64_t(cache.BucketCount()) * sizeof(Node *), uint64_t(2) << 20);
    // Long texts (blocks of their own, not from the allocator's pools), made
    // by editing a shared node: each lands at the head of its chain, where
    // only the bucket array points to it.
    const int longCount = 64;
    // Each long text is made, shared, then extended: Ins on a shared node copies it, so both the
    // long node and the longer copy stay cached with count 0.
    for (int i = 0; i < longCount; ++i) {
        Node *n = cache.Create((earlyVaryingName(i) + std::string(1000, 'x')).c_str());
        cache.AddReference(n); // shared: the edit makes a copy
        Node *longer = cache.Ins(n, "/and-a-tail", int(n->length));
        cache.Destroy(n);
        cache.Destroy(longer);
    }
#if LEAK_CHECK_AVAILABLE
    // A nonzero result means the sanitizer found memory that nothing reachable points to.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    uint32_t total = 0;
    for (uint32_t b = 0; b < cache.BucketCount(); ++b) total += cache.BucketInfo(b).count;
    // The 270000 names plus two long nodes for each of the 64 edits.
    EXPECT_EQ(total, uint32_t(count + 2 * longCount));
}

TEST(PStringCache, Ins) {
    struct Case {
        const char *initial; // null: the null node
        const char *text;
        int pos;
        const char *expected;
        bool same; // the node comes back untouched
    };
    // A position past the end or below zero, a null text or an empty text return the node
    // unchanged; a null node with text gives the text, whatever the position.
    const Case cases[] = {
        {"hello", "XY", 0, "XYhello", false}, {"hello", "XY", 2, "heXYllo", false},
        {"hello", "XY", 5, "helloXY", false}, {"hello", "XY", 6, "hello", true},
        {"hello", "XY", -1, "hello", true},   {"hello", nullptr, 0, "hello", true},
        {"hello", "", 0, "hello", true},      {nullptr, "abc", 7, "abc", false},
        {nullptr, nullptr, 0, "<null>", true}, {"", "abc", 0, "abc", false},
    };
    PStringCache cache;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.initial ? c.initial : "<null>") + " ins " + (c.text ? c.text : "<null>"));
        Node *node = cache.Create(c.initial);
        Node *result = cache.Ins(node, c.text, c.pos);
        EXPECT_EQ(textOf(result), c.expected);
        if (c.same) {
            EXPECT_EQ(result, node);
        }
        Node *looked = cache.Create(c.expected);
        // When both are null the result is the null node, and Create("<null>") makes a real text
        // that cannot match it.
        if (c.initial || c.text) {
            EXPECT_EQ(looked, result) << "the result is interned";
        }
        cache.Destroy(looked);
        cache.Destroy(result);
    }
    EXPECT_EQ(cache.GetStats().references, 0);
    EXPECT_EQ(cache.GetStats().liveNodes, 0);
}

TEST(PStringCache, Del) {
    struct Case {
        int pos;
        int count;
        const char *expected;
        bool same;
    };
    // A position at or past the end, a negative position or a negative count change nothing; a
    // count past the end cuts to the end, INT32_MAX included, where position plus count would pass
    // the int range.
    const Case cases[] = {
        {0, 0, "abcdef", true},  {2, 2, "abef", false},  {0, 1, "bcdef", false}, {5, 1, "abcde", false},
        {2, 100, "ab", false},   {0, 6, "", false},      {6, 1, "abcdef", true}, {-1, 1, "abcdef", true},
        {1, -2, "abcdef", true}, {3, INT32_MAX, "abc", false},
    };
    PStringCache cache;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.count));
        Node *node = cache.Create("abcdef");
        Node *result = cache.Del(node, c.pos, c.count);
        EXPECT_EQ(textOf(result), c.expected);
        if (c.same) {
            EXPECT_EQ(result, node);
        }
        Node *looked = cache.Create(c.expected);
        EXPECT_EQ(looked, result);
        cache.Destroy(looked);
        cache.Destroy(result);
    }
    EXPECT_EQ(cache.Del(nullptr, 0, 1), nullptr);
    EXPECT_EQ(cache.GetStats().references, 0);
}

TEST(PStringCache, CaseMapping) {
    struct Case {
        const char *text;
        const char *lower;
        const char *upper;
    };
    // Only ASCII letters change case: UTF-8 bytes stay, and '@', '[', '`' and '{', just beside the
    // letters in ASCII, are left alone.
    const Case cases[] = {
        {"MiXeD Case 123", "mixed case 123", "MIXED CASE 123"},
        {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"}, // UTF-8 bytes stay
        {"[_]@`{", "[_]@`{", "[_]@`{"},
        {"", "", ""},
    };
    PStringCache cache;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Each case mapping takes the reference that Create returned.
        Node *lower = cache.ToLower(cache.Create(c.text));
        Node *upper = cache.ToUpper(cache.Create(c.text));
        EXPECT_EQ(textOf(lower), c.lower);
        EXPECT_EQ(textOf(upper), c.upper);
        cache.Destroy(lower);
        cache.Destroy(upper);
    }
    EXPECT_EQ(cache.ToLower(nullptr), nullptr);
    EXPECT_EQ(cache.ToUpper(nullptr), nullptr);
    Node *already = cache.Create("lower");
    // A text already in lower case gives back the same node.
    EXPECT_EQ(cache.ToLower(already), already);
    cache.Destroy(already);
    EXPECT_EQ(cache.GetStats().references, 0);
}

TEST(PStringCache, EditsOfASharedNodeLeaveTheOtherHolderUnchanged) {
    PStringCache cache;
    Node *holder = cache.Create("Shared Text");
    struct Edit {
        const char *name;
        Node *(*apply)(PStringCache &, Node *);
        const char *expected;
    };
    // Each edit gets a node that the holder also holds, so it must copy rather than change the
    // holder's text.
    const Edit edits[] = {
        {"Ins", [](PStringCache &c, Node *n) { return c.Ins(n, "!!", 6); }, "Shared!! Text"},
        {"Del", [](PStringCache &c, Node *n) { return c.Del(n, 0, 7); }, "Text"},
        {"ToLower", [](PStringCache &c, Node *n) { return c.ToLower(n); }, "shared text"},
        {"ToUpper", [](PStringCache &c, Node *n) { return c.ToUpper(n); }, "SHARED TEXT"},
    };
    for (const Edit &e : edits) {
        SCOPED_TRACE(e.name);
        Node *mine = cache.Create("Shared Text");
        ASSERT_EQ(mine, holder);
        Node *edited = e.apply(cache, mine);
        EXPECT_NE(edited, holder);
        EXPECT_EQ(textOf(edited), e.expected);
        EXPECT_EQ(textOf(holder), "Shared Text");
        EXPECT_EQ(holder->refs, 1u) << "the caller's reference moved to the edited node";
        cache.Destroy(edited);
    }
    // The same through PString holders of the global cache.
    PString a("Global Shared");
    // Same text in the global cache: the node that a holds.
    Node *mine = PString::cache->Create("Global Shared");
    ASSERT_EQ(mine, a.GetNode());
    mine = PString::cache->ToLower(mine);
    EXPECT_EQ(textOf(a), "Global Shared");
    EXPECT_EQ(textOf(mine), "global shared");
    PString::cache->Destroy(mine);
    cache.Destroy(holder);
}

TEST(PStringCache, EditInPlaceWhenHeldOnlyByTheCaller) {
    PStringCache cache;
    Node *n = cache.Create("abc");
    ASSERT_EQ(n->capacity, 12u); // block 32, header 20
    const uint32_t oldBucket = PStringCache::BucketOf("abc");
    Node *grown = cache.Ins(n, "defghijk", 3); // 11 characters and the NUL fit in 12
    EXPECT_EQ(grown, n) << "edited in place";
    EXPECT_EQ(textOf(grown), "abcdefghijk");
    ASSERT_NE(oldBucket, PStringCache::BucketOf("abcdefghijk"));
    EXPECT_FALSE(inBucket(cache, grown, oldBucket)) << "moved out of the old text's bucket";
    EXPECT_TRUE(inBucket(cache, grown, PStringCache::BucketOf("abcdefghijk")));
    PStringCache::Stats s = cache.GetStats();
    EXPECT_EQ(s.liveNodes, 1);
    EXPECT_EQ(s.references, 1);

    Node *m = cache.Create("abc");
    // 12 characters and the NUL need 13 bytes, so the result is a new node and m drops to zero.
    Node *tooBig = cache.Ins(m, "defghijkl", 3); // 12 characters and the NUL do not fit in 12
    EXPECT_NE(tooBig, m);
    EXPECT_EQ(textOf(tooBig), "abcdefghijkl");
    EXPECT_EQ(m->refs, 0u) << "the old node stays cached, unreferenced";
    EXPECT_TRUE(inBucket(cache, m, oldBucket));
    s = cache.GetStats();
    EXPECT_EQ(s.liveNodes, 2);
    EXPECT_EQ(s.references, 2);

    // An edit whose result exists already takes that node; the working node
    // (here m itself, edited in place) is freed.
    Node *x = cache.Create("abc");
    EXPECT_EQ(x, m);
    Node *joined = cache.Ins(x, "defghijk", 3);
    EXPECT_EQ(joined, grown);
    EXPECT_EQ(grown->refs, 2u);
    s = cache.GetStats();
    EXPECT_EQ(s.liveNodes, 2);
    // Three references: two on grown, one on tooBig.
    EXPECT_EQ(s.references, 3);
    for (const Node *n = cache.BucketInfo(oldBucket).head; n; n = n->next)
        EXPECT_NE(textOf(n), "abc") << "the working node was freed, not cached";
    expectBucketConsistent(cache, oldBucket);

    // A copy node is big enough to shrink in place.
    Node *shrunk = cache.Del(tooBig, 3, 9);
    EXPECT_EQ(textOf(shrunk), "abc");
    EXPECT_EQ(shrunk, tooBig);
    EXPECT_TRUE(inBucket(cache, shrunk, oldBucket));

    for (Node *node : {grown, joined, shrunk}) cache.Destroy(node);
    s = cache.GetStats();
    EXPECT_EQ(s.liveNodes, 0);
    EXPECT_EQ(s.references, 0);
    for (uint32_t b = 0; b < PStringCache::kBucketCount; ++b) expectBucketConsistent(cache, b);
}

TEST(PStringCache, InsOfTheNodesOwnText) {
    PStringCache cache;
    // Shrunk in place from a long text, so that the insertion would fit in
    // place if the source did not lie inside the node.
    Node *n = cache.Del(cache.Create("abcdefghijklmnopqrstuvwxyz"), 6, 100);
    ASSERT_EQ(textOf(n), "abcdef");
    ASSERT_GT(n->capacity, 12u);
    // The source text "def" is read from inside the node being edited.
    n = cache.Ins(n, n->Text() + 3, 0);
    EXPECT_EQ(textOf(n), "defabcdef");
    cache.Destroy(n);
}

TEST(PStringCache, Find) {
    PStringCache cache;
    Node *n = cache.Create("one/two/one");
    struct TextCase {
        const char *text;
        int start;
        int expected;
    };
    // A start past the last match or past the end gives -1; the empty text is found at any start
    // up to the length, 11, but not at 12; a negative start counts from 0.
    const TextCase texts[] = {
        {"one", 0, 0}, {"one", 1, 8}, {"one", 8, 8}, {"one", 9, -1}, {"two", 0, 4}, {"three", 0, -1},
        {"", 0, 0},    {"", 11, 11},  {"", 12, -1},  {"one", -5, 0}, {nullptr, 0, -1}, {"one/two/one/", 0, -1},
    };
    for (const TextCase &c : texts) {
        SCOPED_TRACE(std::string(c.text ? c.text : "<null>") + " " + std::to_string(c.start));
        EXPECT_EQ(PStringCache::Find(n, c.text, c.start), c.expected);
    }
    struct CharCase {
        char ch;
        int start;
        int expected;
    };
    // The NUL is never found as a character; a negative start counts from 0, and a start past the
    // end gives -1.
    const CharCase chars[] = {{'/', 0, 3}, {'/', 4, 7}, {'/', 8, -1}, {'o', 10, -1}, {'e', 10, 10},
                              {'x', 0, -1}, {'/', -1, 3}, {'\0', 0, -1}, {'/', 100, -1}};
    for (const CharCase &c : chars) {
        SCOPED_TRACE(std::string(1, c.ch) + " " + std::to_string(c.start));
        EXPECT_EQ(PStringCache::Find(n, c.ch, c.start), c.expected);
    }
    EXPECT_EQ(PStringCache::Find(nullptr, "a", 0), -1);
    EXPECT_EQ(PStringCache::Find(nullptr, 'a', 0), -1);
    cache.Destroy(n);
}

TEST(PStringCache, CopyText) {
    PStringCache cache;
    Node *n = cache.Create("hello");
    struct Case {
        const Node *node;
        int size;
        const char *expected; // null: the buffer is not written
        int result;
    };
    // Size is the buffer's size, NUL included: at most size - 1 bytes are copied and their number
    // returned; a size of 0 or below writes nothing; the null node writes an empty text.
    const Case cases[] = {
        {n, 100, "hello", 5}, {n, 6, "hello", 5}, {n, 5, "hell", 4}, {n, 2, "h", 1},
        {n, 1, "", 0},        {n, 0, nullptr, 0}, {n, -3, nullptr, 0}, {nullptr, 10, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        char buffer[128];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(PStringCache::CopyText(c.node, buffer, c.size), c.result);
        if (c.expected) {
            EXPECT_STREQ(buffer, c.expected);
            // The byte after the NUL must be untouched.
            EXPECT_EQ(buffer[std::strlen(c.expected) + 1], '#') << "nothing past the NUL";
        } else {
            EXPECT_EQ(buffer[0], '#');
        }
    }
    EXPECT_EQ(PStringCache::CopyText(n, nullptr, 10), 0);
    cache.Destroy(n);
}

TEST(PString, PooledIdentity) {
    PString a("identity");
    PString b("identity");
    PString c("other");
    PString d(std::string("identity").c_str());
    EXPECT_EQ(a.GetNode(), b.GetNode());
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == d);
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(a != c);
    EXPECT_STREQ(static_cast<const char *>(a), "identity");
    EXPECT_EQ(a.Length(), 8);

    // A default handle and one made from null both hold the null node, which differs from the
    // empty text.
    PString none;
    PString fromNull(nullptr);
    PString empty("");
    EXPECT_EQ(static_cast<const char *>(none), nullptr);
    EXPECT_EQ(fromNull.GetNode(), nullptr);
    EXPECT_TRUE(none == fromNull);
    ASSERT_NE(empty.GetNode(), nullptr) << "\"\" is a text, not the null node";
    EXPECT_STREQ(static_cast<const char *>(empty), "");
    EXPECT_FALSE(none == empty);

    // A length cuts the text, and -1 takes all of it; both give a's node.
    PString cut("identity card", 8);
    EXPECT_TRUE(cut == a);
    PString whole("identity", -1);
    EXPECT_TRUE(whole == a);
}

TEST(PString, CopyAndAssignCountReferences) {
    PString a("counted text");
    PStringCache &cache = *PString::cache;
    Node *node = a.GetNode();
    EXPECT_EQ(node->refs, 1u);
    PStringCache::Stats before = cache.GetStats();
    {
        PString b(a);
        EXPECT_EQ(node->refs, 2u);
        PStringCache::Stats during = cache.GetStats();
        EXPECT_EQ(during.references, before.references + 1);
        EXPECT_EQ(during.liveNodes, before.liveNodes) << "the node was held already";
        PString c;
        c = b;
        EXPECT_EQ(node->refs, 3u);
        const PString &alias = c;
        // Assigning a handle to itself leaves the count as it was.
        c = alias;
        EXPECT_EQ(node->refs, 3u);
        c = "something else";
        EXPECT_EQ(node->refs, 2u);
        // A handle assigned its own text must keep that text; the old node may not go before the
        // text is read.
        c = static_cast<const char *>(c); // its own text
        EXPECT_STREQ(static_cast<const char *>(c), "something else");
        c = nullptr;
        EXPECT_EQ(c.GetNode(), nullptr);
    }
    EXPECT_EQ(node->refs, 1u);
    PString none;
    PString copyOfNone(none);
    EXPECT_EQ(copyOfNone.GetNode(), nullptr);
    EXPECT_EQ(cache.GetStats().references, before.references);
}

// Runs work on a thread of its own while another thread holds the cache's
// lock; true when the work finished before the lock was given back (5 s at
// most): work that took the lock would wait until then.
bool FinishesWhileCacheIsLocked(PStringCache &cache, const std::function<void()> &work) {
    // The holder thread takes the lock and keeps it until release; the worker runs the work
    // meanwhile.
    std::atomic<bool> locked{false}, release{false}, done{false};
    std::thread holder([&] {
        cache.Lock();
        locked = true;
        while (!release.load()) std::this_thread::yield();
        cache.Unlock();
    });
    while (!locked.load()) std::this_thread::yield();
    std::thread worker([&] {
        work();
        done = true;
    });
    // Polls every 10 ms for at most 500 rounds, 5 s, before giving up.
    for (int i = 0; i < 500 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool finished = done.load();
    // Release comes only after done is read, so a worker blocked on the lock finishes and both
    // threads can be joined.
    release = true;
    holder.join();
    worker.join();
    return finished;
}

TEST(PString, MovesTakeNoReferenceAndNoLock) {
    PString a("moved text");
    PString other("other moved text");
    PStringCache &cache = *PString::cache;
    Node *node = a.GetNode();
    Node *otherNode = other.GetNode();
    const PStringCache::Stats before = cache.GetStats();

    Node *constructed = nullptr, *assigned = nullptr, *left = nullptr, *emptyAfter = nullptr;
    // Each move below hands the node across without touching counts or the lock.
    const bool finishedUnderLock = FinishesWhileCacheIsLocked(cache, [&] {
        PString b(std::move(a));
        constructed = b.GetNode();
        emptyAfter = a.GetNode();
        PString c(std::move(other));
        c = std::move(b); // c's old node goes to b
        assigned = c.GetNode();
        left = b.GetNode();
        a = std::move(c);
        PString &same = b;
        b = std::move(same); // a self-move keeps the node
        other = std::move(b);
    });
    EXPECT_TRUE(finishedUnderLock) << "a move waited for the cache's lock";
    EXPECT_EQ(constructed, node);
    EXPECT_EQ(emptyAfter, nullptr) << "a moved-from handle is null";
    EXPECT_EQ(assigned, node);
    EXPECT_EQ(left, otherNode) << "the assigned-to handle's old node goes to the source";
    EXPECT_EQ(a.GetNode(), node);
    EXPECT_EQ(other.GetNode(), otherNode);
    EXPECT_EQ(node->refs, 1u);
    EXPECT_EQ(otherNode->refs, 1u);
    const PStringCache::Stats after = cache.GetStats();
    EXPECT_EQ(after.references, before.references);
    EXPECT_EQ(after.liveNodes, before.liveNodes);

    // Containers move handles when they grow: the counts stay as they are.
    std::vector<PString> v;
    // Each push_back copies a; moves made when the vector grows take no step, so 100 copies plus a
    // give 101.
    for (int i = 0; i < 100; ++i) v.push_back(a);
    EXPECT_EQ(node->refs, 101u);
    v.clear();
    EXPECT_EQ(node->refs, 1u);
}

// Copying and dropping handles of a node that is held change its count by
// an atomic step: they finish while another thread holds the cache's lock,
// and the counts come out as before.
TEST(PString, CopiesOfAHeldNodeTakeNoLock) {
    PString a("copied while locked");
    PStringCache &cache = *PString::cache;
    Node *node = a.GetNode();
    const PStringCache::Stats before = cache.GetStats();
    uint32_t refsWhileCopied = 0;
    const bool finishedUnderLock = FinishesWhileCacheIsLocked(cache, [&] {
        PString b(a);
        PString c;
        c = b;
        std::vector<PString> many(50, c);
        // a, b, c and the 50 elements of many: 53.
        refsWhileCopied = node->refs.load();
    });
    EXPECT_TRUE(finishedUnderLock) << "a copy or a drop waited for the cache's lock";
    EXPECT_EQ(refsWhileCopied, 53u);
    EXPECT_EQ(node->refs, 1u);
    const PStringCache::Stats after = cache.GetStats();
    EXPECT_EQ(after.references, before.references);
    EXPECT_EQ(after.liveNodes, before.liveNodes);
}

TEST(PString, SetfAndAddf) {
    PString p("before");
    p.Setf("%s-%03d", "item", 7);
    EXPECT_EQ(textOf(p), "item-007");
    EXPECT_TRUE(p == PString("item-007"));
    // A format that yields no text leaves the null node.
    p.Setf("%s", "");
    EXPECT_EQ(p.GetNode(), nullptr) << "an empty result gives the null node";

    PString q("abc");
    // Both arguments are q's own text, and the result must still be that text twice.
    q.Setf("%s%s", static_cast<const char *>(q), static_cast<const char *>(q));
    EXPECT_EQ(textOf(q), "abcabc");

    PString r;
    // Addf returns the number of characters added; adding none leaves the null node.
    EXPECT_EQ(r.Addf("%s", ""), 0);
    EXPECT_EQ(r.GetNode(), nullptr);
    EXPECT_EQ(r.Addf("%d", 12), 2);
    EXPECT_EQ(textOf(r), "12");
    // held shares r's node, so the append must leave held's text as it was.
    PString held(r);
    EXPECT_EQ(r.Addf("/%s", "x"), 2);
    EXPECT_EQ(textOf(r), "12/x");
    EXPECT_EQ(textOf(held), "12") << "the other holder keeps its text";
    EXPECT_TRUE(r == PString("12/x"));
    EXPECT_EQ(r.Addf("%s", static_cast<const char *>(r)), 4);
    EXPECT_EQ(textOf(r), "12/x12/x");

    PString big;
    std::string text(100000, 'b');
    // 100000 characters, far more than a small buffer holds, appended in full.
    EXPECT_EQ(big.Addf("%s", text.c_str()), 100000);
    EXPECT_EQ(big.Addf("%s", "!"), 1);
    EXPECT_EQ(textOf(big), text + "!");
}

TEST(PString, Order) {
    struct Case {
        const char *left;
        const char *right;
        bool less;
    };
    // The null node sorts before every text, "" included; shorter prefixes come first; bytes
    // compare unsigned, so 0x80 follows 'a', and 'B' (0x42) comes before 'a' (0x61).
    const Case cases[] = {
        {nullptr, nullptr, false}, {nullptr, "", true},    {nullptr, "a", true}, {"a", nullptr, false},
        {"", "a", true},           {"a", "", false},       {"a", "b", true},     {"b", "a", false},
        {"ab", "abc", true},       {"abc", "ab", false},   {"abc", "abc", false}, {"a", "\x80", true},
        {"B", "a", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.left ? c.left : "<null>") + " < " + (c.right ? c.right : "<null>"));
        EXPECT_EQ(PString(c.left) < PString(c.right), c.less);
    }
    // The second "apple" is a duplicate and is dropped; the null handle sorts first.
    std::set<PString> sorted{PString("pear"), PString("apple"), PString(), PString("fig"), PString("apple")};
    std::vector<std::string> order;
    for (const PString &p : sorted) order.push_back(textOf(p));
    EXPECT_EQ(order, (std::vector<std::string>{"<null>", "apple", "fig", "pear"}));
}

TEST(PString, CompareIgnoreCase) {
    struct Case {
        const char *node; // null: the null node
        const char *text;
        int sign;
    };
    // The null node compares equal to null and to "", and "" to null; only ASCII folds, so bytes
    // C3 89 and C3 A9 compare as bytes, 0x89 below 0xA9.
    const Case cases[] = {
        {nullptr, nullptr, 0}, {nullptr, "", 0},   {nullptr, "a", -1}, {"", nullptr, 0},
        {"a", nullptr, 1},     {"", "", 0},        {"ABC", "abc", 0},  {"abc", "ABD", -1},
        {"abd", "ABC", 1},     {"ab", "ABC", -1},  {"\xC3\x89", "\xC3\xA9", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.node ? c.node : "<null>") + " vs " + (c.text ? c.text : "<null>"));
        PString p(c.node);
        const int r = p.CompareIgnoreCase(c.text);
        // Only the sign of the result is checked.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        EXPECT_EQ(p.EqualsIgnoreCase(c.text), c.sign == 0);
    }
}

TEST(PString, DroppedNodesStayUntilTheCursorReachesTheirBucket) {
    // Makes sure the global cache exists before its nodes are used.
    Vok::KernelOnceInit();
    PStringCache &cache = *PString::cache;
    const std::string text = "dropped pooled text";
    const uint32_t bucket = PStringCache::BucketOf(text.c_str());
    Node *node;
    {
        PString a(text.c_str());
        PString b(text.c_str());
        ASSERT_EQ(a.GetNode(), b.GetNode());
        node = a.GetNode();
    }
    EXPECT_EQ(node->refs, 0u);
    EXPECT_TRUE(inBucket(cache, node, bucket));
    // Stops one bucket short, since each call advances the cursor first and then sweeps the bucket
    // it reaches.
    while ((cache.Cursor() + 1) % PStringCache::kBucketCount != bucket) {
        cache.CollectGarbage();
        ASSERT_TRUE(inBucket(cache, node, bucket));
    }
    cache.CollectGarbage();
    EXPECT_EQ(cache.Cursor(), bucket);
    EXPECT_FALSE(inBucket(cache, node, bucket));
}

TEST(KernelOnceInit, MakesTheCacheOnceAndSetsTheClassification) {
    Vok::KernelOnceInit();
    ASSERT_NE(PString::cache, nullptr);
    PStringCache *first = PString::cache;
    // A repeated KernelOnceInit must register no more exit callbacks than this.
    const int callbacks = Vok::ExitCallbacks::Count();
    EXPECT_GE(callbacks, 1);
    Vok::KernelOnceInit();
    PString p("after init");
    EXPECT_EQ(PString::cache, first);
    EXPECT_EQ(Vok::ExitCallbacks::Count(), callbacks) << "runs once";
    // Initialisation leaves the character classification at the "C" locale.
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    EXPECT_NE(Vok::MainThreadId(), 0u);
}

namespace {

void firstPStringOnAnotherThread() {
    if (PString::cache) std::_Exit(2); // the kernel must not have started yet
    uint32_t id = 0;
    // The first PString made on this thread starts the kernel, so MainThreadId must be this
    // thread's id.
    std::thread t([&] {
        PString p("made on another thread");
        id = Vok::Platform::CurrentThreadId();
    });
    t.join();
    // Exits 0 only when the main thread id is the new thread's and the cache exists.
    std::_Exit(Vok::MainThreadId() == id && PString::cache ? 0 : 1);
}

void pooledStringsAfterTheExitCallbacks() {
    PString *held = new PString("held at exit");
    PString *copy = new PString(*held);
    // The exit callbacks destroy the global cache and clear PString::cache.
    Vok::ExitCallbacks::Run();
    bool ok = PString::cache == nullptr;
    // Dropping a handle made before the callbacks must not touch the destroyed cache.
    delete held;
    PString late("made after the cache is gone");
    // Handles made afterwards hold the null node; copying, assigning and formatting give null too.
    ok = ok && late.GetNode() == nullptr;
    PString copied(late);
    copied = "again";
    copied.Setf("%s", "formatted");
    ok = ok && copied.GetNode() == nullptr;
    delete copy;
    // _Exit skips static destructors, so the callbacks do not run a second time.
    std::_Exit(ok ? 0 : 1);
}

} // namespace

TEST(KernelOnceInit, FirstCallerIsTheMainThread) {
    // The "threadsafe" style runs the child as a new process of this program
    // that runs only this test, so earlier tests of this process cannot have
    // started the kernel; the child makes the first PString on a thread of
    // its own.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The flag is restored after the check so that later death tests keep the style they had.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(firstPStringOnAnotherThread(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(KernelOnceInit, PooledStringsOutliveTheCacheSafely) {
    // Run the exit callbacks as the process exit would, then drop, copy and
    // make pooled strings: none may touch the destroyed cache.
    EXPECT_EXIT(pooledStringsAfterTheExitCallbacks(), ::testing::ExitedWithCode(0), "");
    // A global holder destroyed after the exit callbacks have run.
    g_lateHolder = "held by a static until after the exit callbacks";
    // g_lateHolder now holds a node, which its destructor meets at process exit after the cache is
    // gone.
    EXPECT_NE(g_lateHolder.GetNode(), nullptr);
}

TEST(PString, ThreadSafety) {
    Vok::KernelOnceInit();
    PStringCache &cache = *PString::cache;
    const PStringCache::Stats before = cache.GetStats();
    const char *words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // Sweeps without pause, so nodes dropped to zero by the workers are freed while others look
    // them up.
    std::thread collector([&] {
        while (!stop.load()) cache.CollectGarbage();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                // Each thread starts at a different word, so threads share nodes at the same time.
                const char *w = words[(i + t) % 8];
                PString a(w);
                PString b(a);
                PString c;
                c = b;
                // i % 50 limits the formatted texts to 400, shared across threads.
                c.Setf("%s#%d", w, i % 50);
                PString d;
                d.Addf("%s#%d", w, i % 50);
                // Setf and Addf of the same text must give the same node.
                if (!(c == d)) ++failures;
                if (!(a == PString(w))) ++failures;
                if (std::strcmp(static_cast<const char *>(b), w) != 0) ++failures;
                // Create, ToUpper, Ins and Del each pass the one reference along; the result is
                // the word in upper case, with the length it began with.
                PStringCache::Node *n = cache.Create(w);
                n = cache.ToUpper(n);
                n = cache.Ins(n, "-", 0);
                n = cache.Del(n, 0, 1);
                if (std::strlen(n->Text()) != std::strlen(w)) ++failures;
                cache.Destroy(n);
            }
        });
    for (auto &th : threads) th.join();
    stop.store(true);
    collector.join();
    EXPECT_EQ(failures.load(), 0);
    const PStringCache::Stats after = cache.GetStats();
    // Every reference taken by the workers was given back, so the counts match those from before.
    EXPECT_EQ(after.references, before.references);
    EXPECT_EQ(after.liveNodes, before.liveNodes);
    for (uint32_t b = 0; b < PStringCache::kBucketCount; ++b) expectBucketConsistent(cache, b);
}
