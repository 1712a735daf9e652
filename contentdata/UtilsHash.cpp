/*
 * Implements an intrusive hash table whose chains stay sorted by Compare. Insert and Find both
 * walk a chain from its head and stop at the first node that sorts after the key, and that order
 * is what lets Find give up early. Grow rebuilds the chains in a bucket array of 2n + 1 heads, and
 * BucketCountAfter repeats the same growth rule on numbers alone. A position is a pointer to a
 * link (a bucket head or a next field), which Begin and HashTableIterator::Next move forward; Grow
 * and FreeBuckets reset the table's own cursor because its link pointed into the array being
 * freed.
 */
#include "contentdata/UtilsHash.h"

#include "vokbase/Alloc.h"

#include <new>

namespace Utils {

IHashNode::~IHashNode() = default;

bool HashTableIterator::Next() {
    // A default-made or finished position (index -1) stays finished.
    if (!table || index < 0) return false;
    IHashNode *current = link ? *link : nullptr;
    // When the current node has a successor, link becomes the current node's next field, which
    // points at that successor.
    if (current && current->next) {
        link = &current->next;
        return true;
    }
    // Otherwise the scan starts at the bucket after the current one; a link at an empty head, as
    // Begin makes when bucket 0 is empty, also arrives here.
    for (int32_t i = index + 1; i < table->bucketCount_; ++i) {
        if (table->buckets_[i]) {
            index = i;
            link = &table->buckets_[i];
            return true;
        }
    }
    link = nullptr;
    index = -1;
    return false;
}

HashTable::~HashTable() { FreeBuckets(); }

namespace {
// count empty bucket heads from the kernel's allocator; null when there is
// no room.
IHashNode **NewBucketArray(int32_t count) {
    IHashNode **buckets;
    try {
        // The size_t product keeps the byte count from overflowing int32.
        buckets = static_cast<IHashNode **>(Vok::Alloc::New(size_t(count) * sizeof(IHashNode *)));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    for (int32_t i = 0; i < count; ++i) buckets[i] = nullptr;
    return buckets;
}
} // namespace

bool HashTable::Init(int32_t bucketCount) {
    FreeBuckets();
    if (bucketCount < 1) return false;
    IHashNode **buckets = NewBucketArray(bucketCount);
    if (!buckets) return false;
    buckets_ = buckets;
    bucketCount_ = bucketCount;
    return true;
}

bool HashTable::Insert(IHashNode *node) {
    if (!node || bucketCount_ < 1) return false;
    IHashNode **link = &buckets_[BucketOf(*node)];
    while (IHashNode *n = *link) {
        const int32_t r = node->Compare(*n);
        // Stopping before the first node that sorts after the new one keeps the chain ascending;
        // an equal node refuses the insertion and leaves the count as it was.
        if (r < 0) break;
        if (r == 0) return false;
        link = &n->next;
    }
    node->next = *link;
    *link = node;
    ++count_;
    // Example: 7 buckets with growth 2: the 15th node makes 15 > 14, and the table grows to 15
    // buckets. The int64 product cannot overflow.
    if (growLoad_ > 0 && int64_t(count_) > int64_t(growLoad_) * bucketCount_) Grow();
    return true;
}

namespace {
constexpr int64_t kMostBuckets = int64_t(1) << 30;
} // namespace

int32_t HashTable::BucketCountAfter(int64_t count) const {
    int64_t buckets = bucketCount_;
    if (growLoad_ <= 0 || buckets < 1) return bucketCount_;
    // Insert grows once the count passes the load, to 2n + 1 buckets:
    // never twice for one node.
    for (int64_t n = count_ + count; n > int64_t(growLoad_) * buckets && buckets * 2 + 1 <= kMostBuckets;)
        buckets = buckets * 2 + 1;
    return int32_t(buckets);
}

void HashTable::Grow() {
    const int64_t wanted = int64_t(bucketCount_) * 2 + 1;
    // Beyond 2^30 buckets the table stays as it is and its chains just get longer.
    if (wanted > kMostBuckets) return;
    const auto count = int32_t(wanted);
    IHashNode **grown = NewBucketArray(count);
    if (!grown) return;
    for (int32_t b = 0; b < bucketCount_; ++b) {
        for (IHashNode *n = buckets_[b]; n;) {
            IHashNode *next = n->next;
            IHashNode **link = &grown[n->Hash() % uint32_t(count)];
            while (*link && n->Compare(**link) > 0) link = &(*link)->next;
            n->next = *link;
            *link = n;
            n = next;
        }
    }
    Vok::Alloc::Delete(buckets_);
    buckets_ = grown;
    bucketCount_ = count;
    cursor_ = HashTableIterator();
}

bool HashTable::Find(const IHashNode &key, HashTableIterator &position) {
    if (bucketCount_ < 1) return false;
    const uint32_t bucket = BucketOf(key);
    IHashNode **link = &buckets_[bucket];
    while (IHashNode *n = *link) {
        const int32_t r = key.Compare(*n);
        // The chain is ascending: once a node sorts after the key, no equal node can follow.
        if (r < 0) return false;
        if (r == 0) {
            position.link = link;
            position.table = this;
            position.index = int32_t(bucket);
            return true;
        }
        link = &n->next;
    }
    return false;
}

HashTableIterator HashTable::Begin() {
    HashTableIterator it;
    it.table = this;
    if (bucketCount_ < 1) return it; // finished: link null, index -1
    it.link = &buckets_[0];
    it.index = 0;
    if (!buckets_[0]) it.Next();
    return it;
}

void HashTable::FreeBuckets() {
    for (int32_t i = 0; i < bucketCount_; ++i) buckets_[i] = nullptr;
    count_ = 0;
    Vok::Alloc::Delete(buckets_);
    buckets_ = nullptr;
    bucketCount_ = 0;
    cursor_ = HashTableIterator();
}

} // namespace Utils
