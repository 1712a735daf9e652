/*
 * Implements the bucketed KUID table: each key hashes to one bucket, a block-ring array of record
 * pointers, and Find, Insert and EraseAt work only within that bucket. Positions and SeekBucket
 * walk the buckets in index order for iteration. The record's KUID is read through the key reader
 * given at construction, except in Add's append path, which uses the KUID the caller passes.
 * entryCount_ follows each insertion, erasure and Clear.
 */
#include "kelvaro/support/KUIDHashTable.h"

namespace {

// All three fields must match, since different KUIDs can hash to the same bucket.
bool SameKey(const KUID &k, int32_t userId, int32_t contentId, int32_t version) {
    return k.userId == userId && k.contentId == contentId && k.version == version;
}

} // namespace

// A count of zero or below becomes one bucket; remainder_ is declared after bucketCount_, so it is
// built from the corrected count.
KUIDHashTable::KUIDHashTable(int32_t bucketCount, Insertion insertion, KeyReader key)
    : bucketCount_(bucketCount > 0 ? bucketCount : 1), remainder_(uint32_t(bucketCount_)),
      insertion_(insertion), key_(key) {
    // Every bucket head starts null (an empty block ring).
    buckets_ = new Bucket[size_t(bucketCount_)];
}

KUIDHashTable::~KUIDHashTable() {
    Clear();
    delete[] buckets_;
}

KUIDHashTable::Position KUIDHashTable::MakePosition(int32_t bucket, const Bucket::Position &p) const {
    // An end inside a bucket becomes the table's end.
    if (p.IsEnd()) return End();
    Position out;
    out.table = this;
    out.bucketIndex = bucket;
    out.item = p.Item();
    out.bucketFirstBlock = buckets_[bucket].FirstBlock();
    out.itemBlock = p.GetBlock();
    return out;
}

KUIDHashTable::Position KUIDHashTable::End() const {
    Position end;
    end.table = this;
    return end;
}

// Example: key (100, 4, 1) hashes to 100 ^ 128 ^ 1 = 229, and with 97 buckets only bucket 35 is
// searched, front to back, so a grouped table gives the newest equal record.
KUIDHashTable::Position KUIDHashTable::Find(int32_t userId, int32_t contentId, int32_t version) const {
    const int32_t b = BucketOf(userId, contentId, version);
    for (Bucket::Position p = buckets_[b].Begin(); !p.IsEnd(); ++p)
        if (SameKey(key_(*p), userId, contentId, version)) return MakePosition(b, p);
    return End();
}

KUIDHashTable::Position KUIDHashTable::Insert(void *record) {
    if (!record) return End();
    const KUID k = key_(record);
    const int32_t b = BucketOf(k.userId, k.contentId, k.version);
    Bucket &bucket = buckets_[b];
    // When no equal KUID is present, the grouped form falls through to an append.
    if (insertion_ == Insertion::Grouped) {
        for (Bucket::Position p = bucket.Begin(); !p.IsEnd(); ++p) {
            if (SameKey(key_(*p), k.userId, k.contentId, k.version)) {
                const Bucket::Position at = bucket.InsertBefore(p, record);
                ++entryCount_;
                return MakePosition(b, at);
            }
        }
    }
    const uint32_t slot = bucket.PushBack(record);
    ++entryCount_;
    // The ring's first block links back to its last, where PushBack put the record; slot indexes
    // that block.
    BucketBlock *last = bucket.FirstBlock()->prev;
    return MakePosition(b, Bucket::Position(last->Slot(slot), bucket.FirstBlock(), last));
}

void KUIDHashTable::Add(void *record, const KUID &k) {
    if (!record) return;
    if (insertion_ == Insertion::Grouped) {
        Insert(record);
        return;
    }
    // The record is placed by k alone, so Find reaches it only when k is the KUID the key reader
    // gives.
    buckets_[BucketOf(k.userId, k.contentId, k.version)].PushBack(record);
    ++entryCount_;
}

KUIDHashTable::Position KUIDHashTable::EraseAt(const Position &position) {
    // A bucket index outside the table erases nothing.
    if (position.IsEnd() || position.bucketIndex < 0 || position.bucketIndex >= bucketCount_) return End();
    const int32_t b = position.bucketIndex;
    Bucket &bucket = buckets_[b];
    const Bucket::Position next =
        bucket.EraseAt(Bucket::Position(position.item, position.bucketFirstBlock, position.itemBlock));
    --entryCount_;
    if (!next.IsEnd()) return MakePosition(b, next);
    // Iteration continues in the next non-empty bucket, as Position::Next does.
    if (b < bucketCount_ - 1) return SeekBucket(b + 1);
    return End();
}

KUIDHashTable::Position KUIDHashTable::SeekBucket(int32_t index) const {
    for (int32_t b = index < 0 ? 0 : index; b < bucketCount_; ++b)
        if (buckets_[b].FirstBlock()) return MakePosition(b, buckets_[b].Begin());
    return End();
}

KUIDHashTable::Position &KUIDHashTable::Position::Next() {
    if (!item) return *this;
    Bucket::Position p(item, bucketFirstBlock, itemBlock);
    ++p;
    if (!p.IsEnd()) {
        item = p.Item();
        itemBlock = p.GetBlock();
        return *this;
    }
    if (bucketIndex < table->BucketCount() - 1) {
        *this = table->SeekBucket(bucketIndex + 1);
    } else {
        *this = table->End();
    }
    return *this;
}

void KUIDHashTable::Clear() {
    for (int32_t b = 0; b < bucketCount_; ++b) buckets_[b].FreeAll();
    entryCount_ = 0;
}

size_t KUIDHashTable::BucketSize(int32_t index) const {
    if (index < 0 || index >= bucketCount_) return 0;
    return buckets_[index].Count();
}
