// The in-memory tables of the asset database and the sections of the file
// that are kept for other components.
#include "kelvaro/assetdb/DatabaseTables.h"

#include "contentdata/MorvexLog.h"
#include "contentdata/Stream.h"
#include "kelvaro/assetdb/DependencyTable.h"
#include "kelvaro/assetdb/QADLog.h"
#include "kelvaro/assetdb/StreamHelpers.h"
#include "vokbase/Rand.h"
#include "vokbase/Sync.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

using namespace AssetStream;

namespace {

std::atomic<void (*)(uint32_t)> g_changeHook{nullptr};
std::atomic<void (*)()> g_recordsChangedHook{nullptr};
std::atomic<DependencyCollector> g_collector{nullptr};

void DefaultDownloadState(std::vector<uint8_t> &bytes) {
    // Version 1, no last file, time 0, no queued URLs.
    bytes.assign(20, 0);
    bytes[0] = 1;
}

} // namespace

Vok::Rand &DatabaseRand() {
    static Vok::Rand *rand = [] {
        auto *r = new Vok::Rand;
        r->Randomise();
        return r;
    }();
    return *rand;
}

ArchiveRecord::ArchiveRecord() : identifier(DatabaseRand().NextInt(0, 0x7fffffff)) {}

QADDatabase &GetDatabase() {
    static QADDatabase *db = [] {
        auto *d = new QADDatabase;
        d->userNameCache.assign(8, 0);
        DefaultDownloadState(d->downloadState);
        return d;
    }();
    return *db;
}

QADAssetRecord *FindRecord(const KUID &kuid) {
    TouchDatabase();
    return GetDatabase().assets.Lookup(kuid);
}

KUID ResolveKUID(const KUID &kuid) {
    if (kuid.IsNull()) return kuid;
    const KUID r = GetDatabase().resolution.Resolve(kuid);
    return r.IsNull() ? kuid : r;
}

QADAssetRecord *GetRecordAt(size_t n) {
    QADDatabase &db = GetDatabase();
    return n < db.assetList.size() ? db.assetList[n] : nullptr;
}

bool MergeLoadedRecord(QADAssetRecord *known, QADAssetRecord *record) {
    // Stored twice: merged as a scan would merge a second root.
    const bool merged = known->MergeLocations(*record);
    delete record;
    return merged;
}

bool InsertLoadedRecord(QADAssetRecord *record, bool knownNew) {
    QADDatabase &db = GetDatabase();
    if (record->kuid.IsNull()) {
        delete record;
        return false;
    }
    if (QADAssetRecord *known = knownNew ? nullptr : db.assets.Lookup(record->kuid))
        return MergeLoadedRecord(known, record);
    db.assetList.push_back(record);
    db.assets.Add(record);
    db.sortedList.push_back(record);
    return true;
}

namespace {
// The first 24 bytes of a name, ASCII letters lowered, as three big-endian
// words padded with zeros: comparing the words orders two names as
// AsciiCompareIgnoreCase orders their first 24 bytes, so most comparisons
// of the sort never leave the key array.
// A sort key: the first kHeadBytes bytes of the display name, ASCII letters
// lowered, as three big-endian words padded with zeros, and the record's
// place in the sorted list (names alike in those bytes are compared from
// there on).
constexpr size_t kHeadBytes = 24;
struct SortKey {
    uint64_t head0, head1, head2;
    uint32_t index : 31;
    uint32_t longName : 1; // kHeadBytes or more: the rest decides a tie
};
static_assert(sizeof(SortKey) == 32);

void MakeSortKey(SortKey &key, const char *name, uint32_t index) {
    key.index = index;
    const size_t n = strnlen(name, kHeadBytes);
    key.longName = n == kHeadBytes ? 1 : 0;
    unsigned char bytes[kHeadBytes] = {};
    std::memcpy(bytes, name, n);
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the words are loaded little-endian");
    uint64_t head[3];
    for (size_t w = 0; w < 3; ++w) {
        uint64_t x;
        std::memcpy(&x, bytes + w * 8, 8);
        // Eight bytes at once: a byte from 'A' to 'Z' (its top bit clear)
        // gains 0x20; every other byte stays.
        const uint64_t low = x & (kOnes * 0x7F);
        const uint64_t fromA = low + kOnes * (0x80 - 'A');
        const uint64_t pastZ = low + kOnes * (0x80 - 'Z' - 1);
        x |= ((fromA ^ pastZ) & ~x & (kOnes * 0x80)) >> 2;
        // Big-endian: the first byte weighs most.
        head[w] = __builtin_bswap64(x);
    }
    key.head0 = head[0];
    key.head1 = head[1];
    key.head2 = head[2];
}

const char *SortName(const QADAssetRecord *record) {
    const char *name = record->DisplayName();
    return name ? name : "";
}

// Orders keys by name: the three words, then (names alike in their first 24
// bytes) the rest of the names, ignoring ASCII case.
struct KeyLess {
    QADAssetRecord *const *records; // by key index
    bool operator()(const SortKey &a, const SortKey &b) const {
        if (a.head0 != b.head0) return a.head0 < b.head0;
        if (a.head1 != b.head1) return a.head1 < b.head1;
        if (a.head2 != b.head2) return a.head2 < b.head2;
        // Equal words: both names end inside them (equal names) or both go
        // on.
        if (!a.longName) return false;
        const auto *p = reinterpret_cast<const unsigned char *>(SortName(records[a.index])) + kHeadBytes;
        const auto *q = reinterpret_cast<const unsigned char *>(SortName(records[b.index])) + kHeadBytes;
        for (;; ++p, ++q) {
            const unsigned cp = (*p >= 'A' && *p <= 'Z') ? *p + 32u : *p;
            const unsigned cq = (*q >= 'A' && *q <= 'Z') ? *q + 32u : *q;
            if (cp != cq) return cp < cq;
            if (!cp) return false;
        }
    }
};

// Orders keys[0, n) by name, stably (keys of equal names keep their
// order), spare being room for n keys. A byte-wise radix order from the
// most significant byte: each range is spread by the first byte of its
// words in which its keys differ (the bytes all share before it are
// skipped in one pass); small ranges and ranges alike in all 24 bytes are
// finished by comparison.
void RadixOrder(SortKey *items, SortKey *spare, size_t n, const KeyLess &less) {
    if (n <= 24) {
        for (size_t i = 1; i < n; ++i) {
            const SortKey item = items[i];
            size_t j = i;
            for (; j > 0 && less(item, items[j - 1]); --j) items[j] = items[j - 1];
            items[j] = item;
        }
        return;
    }
    uint64_t differ[3] = {0, 0, 0};
    for (size_t i = 1; i < n; ++i) {
        differ[0] |= items[i].head0 ^ items[0].head0;
        differ[1] |= items[i].head1 ^ items[0].head1;
        differ[2] |= items[i].head2 ^ items[0].head2;
    }
    const unsigned word = differ[0] ? 0 : differ[1] ? 1 : differ[2] ? 2 : 3;
    if (word == 3) {
        std::stable_sort(items, items + n, less);
        return;
    }
    // The digit: that byte of the word (big-endian, the first byte highest).
    const unsigned shift = 56 - (unsigned(__builtin_clzll(differ[word])) & ~7u);
    const auto digit = [word, shift](const SortKey &item) {
        return unsigned(((word == 0 ? item.head0 : word == 1 ? item.head1 : item.head2) >> shift) & 0xFF);
    };
    size_t start[257] = {};
    for (size_t i = 0; i < n; ++i) ++start[digit(items[i]) + 1];
    for (unsigned d = 0; d < 256; ++d) start[d + 1] += start[d];
    size_t next[256];
    std::memcpy(next, start, sizeof(next));
    for (size_t i = 0; i < n; ++i) spare[next[digit(items[i])]++] = items[i];
    std::memcpy(static_cast<void *>(items), spare, n * sizeof(SortKey));
    for (unsigned d = 0; d < 256; ++d)
        if (start[d + 1] - start[d] > 1) RadixOrder(items + start[d], spare + start[d], start[d + 1] - start[d], less);
}
} // namespace

void SortAssetList() {
    QADDatabase &db = GetDatabase();
    db.unsortedRecords.store(db.sortedList.size());
    TouchDatabase();
}

namespace {
// Orders the first n records of the sorted list by name, stably.
void SortFront(size_t n) {
    QADDatabase &db = GetDatabase();
    n = std::min(n, db.sortedList.size());
    if (n < 2) return;
    // Each record's display name is taken once. The keys order the names
    // exactly as AsciiCompareIgnoreCase would; records of equal names keep
    // the order they had in the list.
    Vok::BulkArray<SortKey> keys(n);
    for (size_t i = 0; i < n; ++i) MakeSortKey(keys[i], SortName(db.sortedList[i]), uint32_t(i));
    const KeyLess less{db.sortedList.data()};
    // Names already in order (a file written in name order) need no sort.
    if (std::is_sorted(keys.begin(), keys.end(), less)) return;
    Vok::BulkArray<SortKey> spare(n);
    RadixOrder(keys.data(), spare.data(), n, less);
    // The records in their new order (the list itself is what the keys'
    // indexes point into until then).
    Vok::BulkArray<QADAssetRecord *> ordered(n);
    for (size_t i = 0; i < n; ++i) ordered[i] = db.sortedList[keys[i].index];
    std::memcpy(static_cast<void *>(db.sortedList.data()), ordered.data(), n * sizeof(QADAssetRecord *));
}
} // namespace

const RecordList &SortedAssetList() {
    static std::mutex sorting;
    QADDatabase &db = GetDatabase();
    std::lock_guard<std::mutex> hold(sorting);
    if (const size_t n = db.unsortedRecords.load()) {
        SortFront(n);
        db.unsortedRecords.store(0);
    }
    return db.sortedList;
}

void ClearTables() {
    QADDatabase &db = GetDatabase();
    db.assets.Clear();
    // Records and their texts are long out of the cache: each is fetched a
    // few records ahead of its deletion. A load's records lie one after
    // another in its arena's chunks: their cells go back in one step per
    // chunk.
    const size_t count = db.assetList.size();
    {
        Vok::AllocArena::DeleteBatch batch;
        // The library names and the loaded bytes that runs of records share
        // are given back one step per run.
        QADAssetRecord::ReleaseBatch shared;
        for (size_t i = 0; i < count; ++i) {
            if (i + 8 < count) __builtin_prefetch(db.assetList[i + 8]);
            if (i + 4 < count) db.assetList[i + 4]->PrefetchTexts();
            QADAssetRecord *r = db.assetList[i];
            shared.Take(*r);
            delete r;
        }
    }
    db.assetList.clear();
    db.assetList.shrink_to_fit();
    db.sortedList.clear();
    db.sortedList.shrink_to_fit();
    db.unsortedRecords.store(0);
    db.resolution.Clear();
    db.obsoleteLinks.Clear();
    QADDependencyTable::Clear();
    ClearUserNameCache();
    ClearArchiveRecords();
    QADLog::Instance().Clear();
    db.perAuthor.Reset();
    db.settings.Reset();
    db.settingsLoaded = false;
    db.dirty.store(0);
    db.revalidate = false;
}

void MarkDatabaseChanged(uint32_t bits) {
    QADDatabase &db = GetDatabase();
    const uint32_t before = db.dirty.fetch_or(bits);
    db.pendingChanges.fetch_or(bits);
    TouchDatabase();
    if ((bits & kDirtyRecords) && !(before & kDirtyRecords))
        if (auto hook = g_recordsChangedHook.load()) hook();
}

bool DatabaseNeedsSave() { return (GetDatabase().dirty.load() & ~kDirtyDependencyStates) != 0; }

void RaiseNotifications(uint32_t bits) { GetDatabase().pendingNotifications.fetch_or(bits); }

void TouchDatabase() { GetDatabase().lastActivity.store(Vok::Time::TimeStamp(), std::memory_order_relaxed); }

void SetRecordsChangedHook(void (*hook)()) { g_recordsChangedHook.store(hook); }

void SetDatabaseChangeHook(void (*hook)(uint32_t)) { g_changeHook.store(hook); }

void CallDatabaseChangeHook(uint32_t bits) {
    if (auto hook = g_changeHook.load()) hook(bits);
}

void SetDependencyCollector(DependencyCollector collector) { g_collector.store(collector); }
DependencyCollector GetDependencyCollector() { return g_collector.load(); }

// ---------------------------------------------------------------------------
// Archive record list

bool ArchiveRecordListContains(const QADAssetRecord &record) {
    for (const ArchiveRecord *a : GetDatabase().archiveRecords)
        if (a->kuids.Find(record.kuid)) return true;
    return false;
}

void ClearArchiveRecords() {
    QADDatabase &db = GetDatabase();
    for (ArchiveRecord *a : db.archiveRecords) delete a;
    db.archiveRecords.clear();
}

void SaveArchiveRecords(TStream &stream) {
    QADDatabase &db = GetDatabase();
    uint32_t present = 0;
    for (const ArchiveRecord *a : db.archiveRecords) present += a->present ? 1 : 0;
    BodyWriter out(stream, 64u << 10);
    out.PutU32(0);
    out.PutU32(present);
    for (const ArchiveRecord *a : db.archiveRecords) {
        if (!a->present) continue;
        out.PutU32(1);
        out.PutU8((a->flag0 || a->storedFlag) ? 1 : 0);
        out.PutU32(uint32_t(a->storedNumber));
        out.PutText(a->path);
        out.PutText(a->name);
        out.PutU32(uint32_t(a->identifier));
        out.PutU32(uint32_t(a->kuids.Count()));
        for (const KUID &k : a->kuids) out.PutKUID(k);
        out.PutU32(kArchiveRecordEndTag);
    }
}

bool LoadArchiveRecords(TStream &stream) {
    ClearArchiveRecords();
    QADDatabase &db = GetDatabase();
    auto fail = [] {
        ClearArchiveRecords();
        return false;
    };
    uint32_t version = 0, count = 0;
    if (!ReadU32(stream, version) || version != 0) return fail();
    if (!ReadU32(stream, count)) return fail();
    // A record takes at least 33 bytes.
    if (!CountFits(stream, count, 33)) return fail();
    for (uint32_t i = 0; i < count; ++i) {
        auto *a = new ArchiveRecord;
        db.archiveRecords.push_back(a);
        uint32_t recordVersion = 0, kuidCount = 0, tag = 0;
        if (!ReadU32(stream, recordVersion) || recordVersion != 1) return fail();
        if (!ReadBool(stream, a->storedFlag)) return fail();
        a->present = true;
        if (!ReadI32(stream, a->storedNumber)) return fail();
        if (!ReadText(stream, a->path) || a->path.Length() >= 260) return fail();
        if (!ReadText(stream, a->name) || !ReadI32(stream, a->identifier)) return fail();
        if (!ReadU32(stream, kuidCount) || !CountFits(stream, kuidCount, 8)) return fail();
        for (uint32_t j = 0; j < kuidCount; ++j) {
            KUID k;
            if (!ReadKUID(stream, k)) return fail();
            if (!k.IsNull()) a->kuids.Add(k);
        }
        if (!ReadU32(stream, tag) || tag != kArchiveRecordEndTag) return fail();
    }
    return true;
}

// ---------------------------------------------------------------------------
// Sections of the download-service client, kept as read

namespace {

// Reads n bytes and appends them to kept.
bool Keep(TStream &stream, std::vector<uint8_t> &kept, uint32_t n) {
    const size_t at = kept.size();
    kept.resize(at + n);
    return ReadBytes(stream, kept.data() + at, n);
}

bool KeepU32(TStream &stream, std::vector<uint8_t> &kept, uint32_t &value) {
    if (!Keep(stream, kept, 4)) return false;
    const uint8_t *b = kept.data() + kept.size() - 4;
    value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

// A u32 length and that many bytes.
bool KeepCounted(TStream &stream, std::vector<uint8_t> &kept) {
    uint32_t n = 0;
    if (!KeepU32(stream, kept, n)) return false;
    if (n > BytesLeft(stream)) return false;
    return Keep(stream, kept, n);
}

} // namespace

namespace {
std::atomic<const NetworkSectionHooks *> g_networkHooks{nullptr};
} // namespace

void SetNetworkSectionHooks(const NetworkSectionHooks *hooks) { g_networkHooks.store(hooks); }

void SaveUserNameCache(TStream &stream) {
    if (const NetworkSectionHooks *hooks = g_networkHooks.load()) return hooks->saveUserNames(stream);
    const std::vector<uint8_t> &bytes = GetDatabase().userNameCache;
    stream.Write(bytes.data(), uint32_t(bytes.size()));
}

bool LoadUserNameCache(TStream &stream) {
    if (const NetworkSectionHooks *hooks = g_networkHooks.load()) return hooks->loadUserNames(stream);
    std::vector<uint8_t> kept;
    uint32_t first = 0, count = 0;
    ClearUserNameCache();
    if (!KeepU32(stream, kept, first) || first != 0) return false;
    if (!KeepU32(stream, kept, count)) return false;
    // An entry takes at least 12 bytes: its name's length and two i32.
    if (!CountFits(stream, count, 12)) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (!KeepCounted(stream, kept) || !Keep(stream, kept, 8)) return false;
    GetDatabase().userNameCache = std::move(kept);
    return true;
}

void ClearUserNameCache() {
    GetDatabase().userNameCache.assign(8, 0);
    if (const NetworkSectionHooks *hooks = g_networkHooks.load()) {
        hooks->clearUserNames();
        hooks->clearLookups();
    }
}

void WriteDownloadState(TStream &stream) {
    if (const NetworkSectionHooks *hooks = g_networkHooks.load()) return hooks->writeClientState(stream);
    const std::vector<uint8_t> &bytes = GetDatabase().downloadState;
    stream.Write(bytes.data(), uint32_t(bytes.size()));
}

bool ReadDownloadState(TStream &stream) {
    if (const NetworkSectionHooks *hooks = g_networkHooks.load()) return hooks->readClientState(stream);
    std::vector<uint8_t> kept;
    uint32_t version = 0, count = 0;
    if (!KeepU32(stream, kept, version)) return false;
    if (version != 1) {
        MorvexLogError("QADDepotrix::Read> unknown file format version %u", version);
        return false;
    }
    if (!KeepCounted(stream, kept) || !Keep(stream, kept, 8)) return false;
    if (!KeepU32(stream, kept, count) || !CountFits(stream, count, 4)) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (!KeepCounted(stream, kept)) return false;
    GetDatabase().downloadState = std::move(kept);
    return true;
}
