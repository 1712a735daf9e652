#pragma once
// Utils::HashTable: an intrusive chained hash table of Utils::IHashNode
// objects. The bucket of a node is its Hash() modulo the bucket count; each
// chain is kept sorted ascending by Compare, with no two equal nodes. The
// table only links the nodes: their owner makes and frees them.
//
// Iteration runs in bucket order, then chain order. A position
// (Utils::HashTableIterator) holds the link that points at the current node
// (a bucket head or the previous node's next field), the table and the
// bucket index (-1 when iteration has finished).
#include <cstdint>

namespace Utils {

class IHashNode {
public:
    IHashNode() = default;
    IHashNode(const IHashNode &) = delete;
    IHashNode &operator=(const IHashNode &) = delete;
    virtual ~IHashNode();
    virtual uint32_t Hash() const = 0;
    // Negative: this sorts before other; 0: equal; positive: after.
    virtual int32_t Compare(const IHashNode &other) const = 0;

    IHashNode *next = nullptr;
};

class HashTable;

class HashTableIterator {
public:
    IHashNode **link = nullptr;
    HashTable *table = nullptr;
    int32_t index = -1;

    // The current node, null when iteration has finished.
    IHashNode *Node() const { return link ? *link : nullptr; }
    bool IsDone() const { return index < 0 || Node() == nullptr; }
    // Moves to the next node of the chain, else to the head of the next
    // bucket that has one; false (index -1, link null) when none is left.
    bool Next();
};

class HashTable {
public:
    HashTable() = default;
    HashTable(const HashTable &) = delete;
    HashTable &operator=(const HashTable &) = delete;
    // Frees the bucket array; the nodes are not touched.
    ~HashTable();

    // Makes bucketCount empty buckets (an earlier bucket array is freed
    // first, as by FreeBuckets). False for a count below 1 or a failed
    // allocation.
    bool Init(int32_t bucketCount);

    // Links node into its chain before the first node that sorts after it;
    // false when an equal node is already there (or without buckets).
    bool Insert(IHashNode *node);
    // The position of the node equal to key; false when the chain has none
    // (the walk stops at the first node that sorts after the key).
    bool Find(const IHashNode &key, HashTableIterator &position);
    // Position at the first node (finished for an empty table).
    HashTableIterator Begin();
    // Clears every bucket head, sets the count to 0 and frees the bucket
    // array; the nodes are not touched.
    void FreeBuckets();
    // Lets the table double its buckets (and one more) whenever it holds
    // more than maxChain nodes a bucket, so that chains stay short however
    // many nodes come; 0 (as made) keeps the count Init gave. A growth
    // moves nodes to other buckets: a position held across an Insert is
    // not valid after it. The setting outlives Init.
    void SetGrowth(int32_t maxChain) { growLoad_ = maxChain < 0 ? 0 : maxChain; }

    // For an owner that builds a whole table at once, the same table that
    // inserting its nodes one by one makes: BucketCountAfter gives the
    // bucket count the table has after count nodes are inserted into it
    // as it is now (by the growth setting); Init makes the buckets; then
    // LinkChain hands over each bucket's chain, already linked through
    // next in Insert's order, of nodes whose Hash() modulo the bucket
    // count is that bucket. The bucket must be empty.
    int32_t BucketCountAfter(int64_t count) const;
    void LinkChain(int32_t bucket, IHashNode *head, int32_t nodes) {
        buckets_[bucket] = head;
        count_ += nodes;
    }

    int32_t Count() const { return count_; }
    int32_t BucketCount() const { return bucketCount_; }
    IHashNode *BucketHead(int32_t i) const { return buckets_[i]; }
    // The table's own cursor, for owners that walk the table with it.
    HashTableIterator &Cursor() { return cursor_; }

private:
    friend class HashTableIterator;
    uint32_t BucketOf(const IHashNode &node) const { return node.Hash() % uint32_t(bucketCount_); }

    HashTableIterator cursor_;
    // Moves every node to a table of twice the buckets and one more (each
    // chain still sorted); nothing changes when the room cannot be had.
    void Grow();
    IHashNode **buckets_ = nullptr;
    int32_t bucketCount_ = 0;
    int32_t count_ = 0;
    int32_t growLoad_ = 0;
};

} // namespace Utils
