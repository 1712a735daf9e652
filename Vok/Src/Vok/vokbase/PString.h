#pragma once
// Pooled (interned) strings. Vok::PString is one pointer to a node owned by
// the process-wide Vok::PStringCache; equal texts share one node, so two
// PStrings are equal exactly when they hold the same node.
//
// The cache starts with 997 buckets and hashes the last min(length, 16)
// bytes of a text into one of them; each bucket is a doubly linked chain
// with a head, a tail and a node count. Found nodes move to the front of
// their chain. So that pooling stays linear in the number of texts, the
// table grows with its count: once it holds more than four nodes per bucket
// it moves to a power-of-two table under a hash of the whole text (a hash
// of the last 16 bytes alone gives too few values to spread a million names
// such as "train-N"), and that table grows to the power of two at or above
// its node count whenever it holds more than two nodes per bucket (a bucket
// is 24 bytes: a table of a million names costs about 16 bytes a name, not
// 48). A chain of more than 64 nodes in the table as made (texts
// that differ only before their last 16 bytes) moves it to the larger table
// early. It never shrinks.
//
// Dropping the last reference does not free a node: it stays cached with
// count 0 until CollectGarbage, which sweeps one bucket per call, reaches its
// bucket. The cursor wraps at the current bucket count and keeps its index
// when the table grows, so the sweep still visits every node over time.
//
// Every change of buckets and nodes happens under the cache's one critical
// section. A reference count changes by an atomic step: copying or dropping
// a handle to a node that is held takes no lock (the count cannot reach 0
// from elsewhere while this handle holds it, and a count that falls to 0 is
// only ever looked at again under the lock, by lookups and the sweep). A
// count is raised from 0 only under the lock. PString handles may be made,
// copied and dropped from any thread (moving one takes no lock). A node's text never
// changes while a handle holds it (an edit of a shared node works on a copy),
// so reading the text of a held node needs no lock.
//
// Case mapping is ASCII-only: bytes above 0x7F are never changed.
#include "vokbase/Sync.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Vok {

class PStringCache {
public:
    // One heap block per distinct text, from Vok::Alloc::NewPacked. The header is
    // the four fields below (20 bytes with 8-byte pointers); the text follows
    // it. The block for a text of length n is (n + header + 17) & ~15 bytes,
    // which is (n + 37) & ~15 here (32 bytes for n = 0), and capacity is the
    // block size less the header: always room for the text, its NUL and at
    // least one spare byte.
    //
    // A chain is linked one way: a node leaves it through the node before
    // it, which the walk that finds the node has at hand (a lookup, the
    // sweep); an edit in place walks its chain from the head, and chains
    // are short (the table grows). A configuration of a million distinct
    // names holds a million nodes: a back link and a spare word were 16
    // bytes more each.
    struct Node {
        Node *next;       // towards the tail of the bucket chain
        uint32_t length;  // text length in bytes
        uint32_t capacity; // text room in bytes, the NUL included
        std::atomic<uint32_t> refs; // PString handles holding the node; 0: cached only
        // The text starts right after the count, not at the struct's
        // 8-byte-aligned end: four bytes less per node.
        char *Text() { return reinterpret_cast<char *>(this) + kTextOffset; }
        const char *Text() const { return reinterpret_cast<const char *>(this) + kTextOffset; }
        static constexpr size_t kTextOffset = sizeof(void *) + 3 * sizeof(uint32_t);
    };
    static constexpr size_t kNodeHeaderSize = Node::kTextOffset;
    static constexpr size_t BlockSize(size_t n) { return (n + kNodeHeaderSize + 17) & ~size_t(15); }

    // Buckets of the table as made; it keeps them until it holds more than
    // kGrowLoad nodes per bucket.
    static constexpr uint32_t kBucketCount = 997;
    static constexpr uint32_t kGrowLoad = 4;
    // ... or as soon as one of its chains holds more than kLongChain nodes.
    static constexpr uint32_t kLongChain = 64;
    // The smallest grown table.
    static constexpr uint32_t kFirstWideCount = 4096;
    // A grown table grows again when it holds more than this many nodes
    // per bucket.
    static constexpr uint32_t kWideGrowLoad = 2;
    struct Bucket {
        Node *head;
        Node *tail;
        uint32_t count;
    };

    // Statistics; nothing in the kernel decides on them.
    struct Stats {
        int64_t liveNodes;  // nodes whose reference count is above 0
        int64_t references; // references handed out and not yet dropped
        uint64_t hits;      // lookups that found an existing node
        uint64_t inserts;   // nodes created
        uint64_t probes;    // chain steps past a non-matching node
    };

    PStringCache();
    PStringCache(const PStringCache &) = delete;
    PStringCache &operator=(const PStringCache &) = delete;
    // Frees every node, held or not.
    ~PStringCache();

    // The node for the text, found or inserted, with one more reference.
    // Null text gives null; a negative length means strlen.
    Node *Create(const char *text, int length);
    Node *Create(const char *text);
    // The node for the text cut at n characters (n < 0: the whole text).
    Node *CreateN(const char *text, int n);
    // Drops one reference; the node stays cached. Null is ignored.
    void Destroy(Node *node);
    // Adds one reference. Null is ignored.
    void AddReference(Node *node);
    // Adds n references, or drops n the caller holds, in one step (a
    // reader handing one node to many handles: see PString::Adopt and
    // PString::Detach). Null or n = 0 is ignored; a count never goes below
    // 0.
    void AddReferences(Node *node, uint32_t n);
    void DropReferences(Node *node, uint32_t n);
    // Advances the collection cursor by one bucket (wrapping at the current
    // bucket count) and frees that bucket's unreferenced nodes.
    void CollectGarbage();

    // The editing operations take over the caller's reference to node and
    // return the node of the edited text, with one reference. When nothing
    // is to be done, node itself comes back and the caller keeps its
    // reference.
    // Text inserted at pos; a null node gives Create(text); null or empty
    // text or a pos outside 0..length: unchanged.
    Node *Ins(Node *node, const char *text, int pos);
    // count characters removed at pos (a range past the end cuts at pos);
    // null node, count <= 0 or a pos outside 0..length-1: unchanged.
    Node *Del(Node *node, int pos, int count);
    // The lower- or upper-cased text; a null or empty node, or one whose
    // text has no letter to change: unchanged.
    Node *ToLower(Node *node);
    Node *ToUpper(Node *node);

    // Byte position of text (or ch) at or after start, -1 if none. A null
    // node or null text gives -1; a negative start searches from 0.
    static int Find(const Node *node, const char *text, int start = 0);
    static int Find(const Node *node, char ch, int start = 0);

    // Copies the node's text into buffer of size bytes: the whole text when
    // size - 1 is at least the length (result: the length), else size - 1
    // bytes and a NUL (result: size - 1). A null node or a size below 2 gives
    // "" and 0 (nothing is written when size is below 1).
    static int CopyText(const Node *node, char *buffer, int size);

    // Enter and leave the cache's critical section (recursive).
    void Lock();
    void Unlock();

    // Inspection.
    Stats GetStats();
    uint32_t Cursor();
    // Buckets of the current table: kBucketCount until the table grows.
    uint32_t BucketCount();
    // A bucket of the current table; an index past it gives an empty bucket.
    // (A grown table keeps heads only: tail and count are counted here.)
    Bucket BucketInfo(uint32_t bucket);
    // The hash of the table as made, over the last min(length, 16) bytes, and
    // a text's bucket in that table (while the table has not grown, the
    // bucket that holds it).
    static uint32_t Hash(const char *text, size_t length);
    static uint32_t BucketOf(const char *text, size_t length) { return Hash(text, length) % kBucketCount; }
    static uint32_t BucketOf(const char *text);
    // The hash of a grown table, over the whole text.
    static uint32_t WideHash(const char *text, size_t length);

private:
    friend class PString;
    struct Guard;
    // length bytes appended (they may hold NULs); as Ins otherwise.
    Node *Append(Node *node, const char *text, size_t length);
    enum class CaseMap { Lower, Upper };
    Node *CreateLocked(const char *text, size_t length);
    // The pooled node of the text with one more reference: found (moved to
    // the front of its chain; work, when given, is freed) or inserted (work
    // when given, else a new node with a copy of the text).
    Node *PoolLocked(const char *text, size_t length, Node *work);
    // The bucket of a text in the current table.
    uint32_t BucketIndex(const char *text, size_t length) const {
        return wide_ ? WideHash(text, length) & (bucketCount_ - 1) : BucketOf(text, length);
    }
    // Moves the nodes to a larger table when the count, or the length of the
    // chain of bucket (where a node was just linked), calls for it.
    void GrowIfFull(uint32_t bucket);
    // The node of the text in bucket, or null; before: the node ahead of it
    // in the chain (null when it is the head).
    Node *LookupLocked(const char *text, size_t length, uint32_t bucket, Node **before);
    static Node *NewNode(size_t length);
    static void FreeNode(Node *node);
    void LinkAtHead(Node *node, uint32_t bucket);
    // Takes node out of bucket's chain; before is the node ahead of it
    // (null when it is the head).
    void Unlink(Node *node, uint32_t bucket, Node *before);
    // The node ahead of node in bucket's chain (null for the head).
    Node *Before(const Node *node, uint32_t bucket) const;
    void ReleaseLocked(Node *node);
    // Editing steps, under the lock: a working node that holds node's text
    // and can take newLength characters, then the interned result.
    Node *TakeForEdit(Node *node, size_t newLength);
    Node *Intern(Node *work);
    Node *MapCase(Node *node, CaseMap map);
    Node *InsertBytes(Node *node, const char *text, size_t length, size_t pos);

    // The first node of a bucket's chain.
    Node *Head(uint32_t bucket) const { return wide_ ? heads_[bucket] : buckets_[bucket].head; }
    Node *&HeadLink(uint32_t bucket) { return wide_ ? heads_[bucket] : buckets_[bucket].head; }

    CriticalSection lock_;
    // The table as made: buckets with head, tail and count.
    Bucket *buckets_;
    // A grown table keeps only each chain's head (8 bytes a bucket, not 24):
    // a chain is walked from its head.
    Node **heads_ = nullptr;
    uint32_t bucketCount_ = kBucketCount;
    bool wide_ = false;    // the table has grown: WideHash, power-of-two count, heads_
    size_t nodes_ = 0;     // nodes in the table, referenced or not
    uint32_t cursor_ = 0;
    // hits, inserts and probes (under the lock); GetStats counts the live
    // nodes and references from the nodes themselves.
    Stats stats_{};
};

class PString {
public:
    // The process-wide cache: made by the kernel's first-use initialisation
    // (or by the first PString made from text), destroyed and set to null by
    // the kernel's exit callbacks.
    static PStringCache *cache;

    constexpr PString() : node_(nullptr) {}
    // Creates the cache if it does not exist yet; null text gives the null
    // node. After the cache has been destroyed at exit every text gives the
    // null node.
    PString(const char *text);
    // The node for the text limited to n characters (n < 0: the whole text).
    PString(const char *text, int n);
    PString(const PString &other);
    // Takes the other's node without the lock; the other becomes null.
    PString(PString &&other) noexcept : node_(other.node_) { other.node_ = nullptr; }
    ~PString();
    // A handle with a reference of its own to a node that something else
    // holds (a count above 0); null gives the null string.
    static PString Share(PStringCache::Node *node);
    // A handle taking over one reference to node that the caller holds
    // (counted through PStringCache::AddReferences); no step on the count.
    static PString Adopt(PStringCache::Node *node) {
        PString adopted;
        adopted.node_ = node;
        return adopted;
    }
    // Hands the node and its reference to the caller (who drops it, in one
    // step with others through PStringCache::DropReferences); the handle
    // becomes null.
    PStringCache::Node *Detach() {
        PStringCache::Node *node = node_;
        node_ = nullptr;
        return node;
    }

    PString &operator=(const PString &other);
    // Exchanges the nodes without the lock: the other handle takes this
    // one's old node and drops it when it is destroyed or assigned.
    PString &operator=(PString &&other) noexcept {
        PStringCache::Node *node = other.node_;
        other.node_ = node_;
        node_ = node;
        return *this;
    }
    PString &operator=(const char *text);

    // Replaces the node by the node of the formatted text; an empty result
    // gives the null node.
    void Setf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Appends the formatted text and returns its length; an empty result
    // changes nothing.
    int Addf(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // Byte-wise order of the texts; the null node sorts before every text.
    bool operator<(const PString &other) const;
    // Same node.
    bool operator==(const PString &other) const { return node_ == other.node_; }

    // stricmp-style result (ASCII case). A null node against non-empty text
    // gives -1, against null or "" 0; a node against null text gives 1 when
    // its text is non-empty, else 0.
    int CompareIgnoreCase(const char *text) const;
    bool EqualsIgnoreCase(const char *text) const { return CompareIgnoreCase(text) == 0; }

    // The node's text, or null for the null node.
    operator const char *() const { return node_ ? node_->Text() : nullptr; }
    int Length() const { return node_ ? int(node_->length) : 0; }
    PStringCache::Node *GetNode() const { return node_; }

private:
    static PStringCache *EnsureCache();
    // Takes node (which carries a reference) and drops the old one.
    void Take(PStringCache::Node *node);

    PStringCache::Node *node_;
};

} // namespace Vok
