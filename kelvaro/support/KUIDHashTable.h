#pragma once
// Hash tables of record pointers keyed by the records' KUIDs.
//
// The asset database finds its records by KUID through these tables. Each
// bucket is a block-ring array of record pointers, 13 to a block. The tables
// hold pointers only: the records belong to their owners, who take a
// record's pointer out of every table before they free the record.
//
// One design serves every record kind; the forms differ only in
//   - where the record keeps its KUID (a key reader),
//   - the number of buckets (4093 for the tables that hold every installed
//     asset, 97 for the smaller KUID maps), fixed for the table's life, and
//   - the insertion: appended to the bucket (no duplicate test; the owner
//     looks a KUID up before it adds a record for it), or grouped: placed
//     before the first record of an equal KUID, so that equal KUIDs stay
//     together in their bucket, the newest first.
//
// The forms in use:
//   asset table                 record's own KUID, 4093 buckets, append
//   KUID index (first KUID)     97 buckets, grouped (the KUID maps)
//   KUID index (third KUID)     97 buckets, grouped (the same maps indexed by
//                               their resolved target)
//   registry table              KUID after the object's virtual table,
//                               4093 buckets, append
//
// KUIDHashTable does the work over untyped record pointers; KUIDTable gives
// it a record type and the member that holds the KUID.
#include "contentdata/KUID.h"
#include "vokbase/DynamicArray.h"

#include <cstddef>
#include <cstdint>

// n % d for every 32-bit n, by multiplying with d's inverse (2^64 / d,
// rounded up) taken once, instead of a division for each n.
class Remainder {
public:
    explicit Remainder(uint32_t divisor) : divisor_(divisor ? divisor : 1), inverse_(UINT64_MAX / divisor_ + 1) {}
    uint32_t Of(uint32_t n) const {
        const uint64_t low = inverse_ * n;
        return uint32_t((static_cast<unsigned __int128>(low) * divisor_) >> 64);
    }

private:
    uint32_t divisor_;
    uint64_t inverse_;
};

class KUIDHashTable {
public:
    static constexpr int32_t kLargeBucketCount = 4093;
    static constexpr int32_t kSmallBucketCount = 97;
    static constexpr int kBucketBlockSize = 13;

    using Bucket = Vok::FastDynamicArray<void *, kBucketBlockSize>;
    using BucketBlock = Bucket::Block;

    enum class Insertion : int32_t { Append, Grouped };
    // Reads the KUID of a record.
    using KeyReader = KUID (*)(const void *record);

    // Where a record pointer stands: its bucket, its slot, the bucket's first
    // block and the block of the slot. The end position has no slot.
    // Positions are not kept up to date: after an insertion or an erasure
    // only the position that operation returned is valid.
    class Position {
    public:
        Position() = default;

        bool IsEnd() const { return item == nullptr; }
        // The record, or null at the end.
        void *Record() const { return item ? *item : nullptr; }
        // The next slot of the block; else slot 0 of the bucket's next block
        // (unless the ring is back at the first block); else the first entry
        // of the next non-empty bucket; past the last bucket, the end.
        Position &Next();

        bool operator==(const Position &other) const { return item == other.item; }

        const KUIDHashTable *table = nullptr;
        int32_t bucketIndex = 0;
        void **item = nullptr;
        BucketBlock *bucketFirstBlock = nullptr;
        BucketBlock *itemBlock = nullptr;
    };

    KUIDHashTable(int32_t bucketCount, Insertion insertion, KeyReader key);
    KUIDHashTable(const KUIDHashTable &) = delete;
    KUIDHashTable &operator=(const KUIDHashTable &) = delete;
    // Frees every bucket's blocks, then the bucket array.
    ~KUIDHashTable();

    // h = userId ^ (contentId << 5) ^ version on unsigned 32-bit words;
    // negative user ids hash as their bit patterns.
    static uint32_t Hash(int32_t userId, int32_t contentId, int32_t version) {
        return uint32_t(userId) ^ (uint32_t(contentId) << 5) ^ uint32_t(version);
    }
    // The hash modulo the bucket count (without a division).
    int32_t BucketOf(int32_t userId, int32_t contentId, int32_t version) const {
        return int32_t(remainder_.Of(Hash(userId, contentId, version)));
    }

    // The first record of the key's bucket whose KUID equals the key in all
    // three fields, or the end.
    Position Find(int32_t userId, int32_t contentId, int32_t version) const;
    Position Find(const KUID &key) const { return Find(key.userId, key.contentId, key.version); }

    // Hints for a caller that will insert the key soon: step 0 asks the
    // processor to fetch the key's bucket, step 1 (once the bucket has had
    // time to arrive) its last block, where an append lands. Nothing else
    // happens.
    void Prefetch(const KUID &key, int step) const {
        const Bucket &bucket = buckets_[BucketOf(key.userId, key.contentId, key.version)];
        if (BucketBlock *first = bucket.FirstBlock()) __builtin_prefetch(step == 0 ? first : first->prev);
    }

    // Adds the record (as the table's insertion says) and returns the
    // position of the new entry. A null record is refused: nothing changes
    // and the result is the end.
    Position Insert(void *record);
    // The same for a caller that knows the record's KUID and wants no
    // position back (a load adding many records).
    void Add(void *record, const KUID &k);

    // Removes the entry at position; the result is the position of the
    // entry that followed it in iteration order, or the end. The end
    // position erases nothing.
    Position EraseAt(const Position &position);

    // The first entry of the first non-empty bucket at or after index (a
    // negative index counts as 0), or the end.
    Position SeekBucket(int32_t index) const;
    Position Begin() const { return SeekBucket(0); }
    Position End() const;

    // Frees every bucket's blocks; the records are not touched and the
    // bucket count stays.
    void Clear();

    int32_t Count() const { return entryCount_; }
    int32_t BucketCount() const { return bucketCount_; }
    Insertion GetInsertion() const { return insertion_; }
    // The number of entries in bucket index.
    size_t BucketSize(int32_t index) const;

private:
    Position MakePosition(int32_t bucket, const Bucket::Position &p) const;

    Bucket *buckets_;
    int32_t entryCount_ = 0;
    int32_t bucketCount_;
    Remainder remainder_; // by bucketCount_
    Insertion insertion_;
    KeyReader key_;
};

// For the open-addressed tables a load keeps of the KUIDs it reads: a KUID
// mixed into 64 bits (each number's bits reach every bit of the result),
// and the slots for n entries (a power of two, at least 1,024 and twice n).
// The last steps of the mix, for a key already spread over 64 bits.
inline uint64_t MixBits(uint64_t h) {
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
}
inline uint64_t MixKUID(const KUID &k) {
    uint64_t h = uint64_t(uint32_t(k.userId)) * 0x9E3779B97F4A7C15ull;
    h ^= uint64_t(uint32_t(k.contentId)) * 0xC2B2AE3D27D4EB4Full;
    h ^= uint64_t(uint32_t(k.version)) << 17;
    return MixBits(h);
}
inline size_t OpenSlotsFor(size_t n) {
    size_t slots = 1024;
    while (slots < n * 2) slots <<= 1;
    return slots;
}

// A KUIDHashTable of Record pointers whose KUID is the member Key.
template <typename Record, KUID Record::*Key, int32_t BucketCount, KUIDHashTable::Insertion Mode>
class KUIDTable {
public:
    class Position {
    public:
        Position() = default;
        explicit Position(const KUIDHashTable::Position &p) : raw_(p) {}
        bool IsEnd() const { return raw_.IsEnd(); }
        Record *Get() const { return static_cast<Record *>(raw_.Record()); }
        Record *operator->() const { return Get(); }
        Record &operator*() const { return *Get(); }
        Position &Next() {
            raw_.Next();
            return *this;
        }
        bool operator==(const Position &other) const { return raw_ == other.raw_; }
        const KUIDHashTable::Position &Raw() const { return raw_; }

    private:
        KUIDHashTable::Position raw_;
    };

    KUIDTable() : table_(BucketCount, Mode, &ReadKey) {}

    Position Find(int32_t userId, int32_t contentId, int32_t version) const {
        return Position(table_.Find(userId, contentId, version));
    }
    Position Find(const KUID &key) const { return Position(table_.Find(key)); }
    // The record, or null.
    Record *Lookup(const KUID &key) const { return Find(key).Get(); }
    Position Insert(Record *record) { return Position(table_.Insert(record)); }
    // Insert for a caller that wants no position back.
    void Add(Record *record) {
        if (record) table_.Add(record, record->*Key);
    }
    Position EraseAt(const Position &position) { return Position(table_.EraseAt(position.Raw())); }
    Position SeekBucket(int32_t index) const { return Position(table_.SeekBucket(index)); }
    Position Begin() const { return Position(table_.Begin()); }
    Position End() const { return Position(table_.End()); }
    void Clear() { table_.Clear(); }
    int32_t Count() const { return table_.Count(); }
    int32_t GetBucketCount() const { return table_.BucketCount(); }
    const KUIDHashTable &Table() const { return table_; }

private:
    static KUID ReadKey(const void *record) { return static_cast<const Record *>(record)->*Key; }
    KUIDHashTable table_;
};

// The asset table and the table of assets registered in memory by the host
// program: 4093 buckets, appended.
template <typename Record, KUID Record::*Key>
using KUIDAssetTable = KUIDTable<Record, Key, KUIDHashTable::kLargeBucketCount, KUIDHashTable::Insertion::Append>;
template <typename Record, KUID Record::*Key>
using KUIDRegistryTable = KUIDTable<Record, Key, KUIDHashTable::kLargeBucketCount, KUIDHashTable::Insertion::Append>;
// The indexes of the KUID maps: 97 buckets, grouped.
template <typename Record, KUID Record::*Key>
using KUIDIndex = KUIDTable<Record, Key, KUIDHashTable::kSmallBucketCount, KUIDHashTable::Insertion::Grouped>;
