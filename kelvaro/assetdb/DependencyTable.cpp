// The dependency table and its section of the database file.
#include "kelvaro/assetdb/DependencyTable.h"

#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/StreamHelpers.h"
#include "kelvaro/support/KUIDHashTable.h"
#include "vokbase/BulkMemory.h"

#include <algorithm>
#include <vector>

using namespace AssetStream;

namespace QADDependencyTable {

uint32_t DependencyInfoBase::Hash() const {
    return (uint32_t(kuid.contentId) << 5) ^ uint32_t(kuid.version) ^ uint32_t(kuid.userId);
}

int32_t DependencyInfoBase::Compare(const Utils::IHashNode &other) const {
    return CompareKUIDs(kuid, static_cast<const DependencyInfoBase &>(other).kuid);
}

int32_t DependencyInfoBase::CompareKUIDs(const KUID &a, const KUID &b) {
    if (a.userId != b.userId) return a.userId < b.userId ? -1 : 1;
    if (a.contentId != b.contentId) return a.contentId < b.contentId ? -1 : 1;
    if (a.version != b.version) return a.version < b.version ? -1 : 1;
    return 0;
}

bool NodeOrder::operator()(const DependencyInfo *a, const DependencyInfo *b) const { return a->Compare(*b) < 0; }

// A link set's word tells a node from a block by the low two bits, which
// the addresses of nodes and blocks leave clear.
static_assert(alignof(DependencyInfo) >= 4 && alignof(LinkSet::Set) >= 4 && alignof(LinkSet::Array) >= 4);

// A node is linked once each way (the table holds one node per KUID, so
// the same KUID is the same node).
void LinkSet::insert(DependencyInfo *node) {
    if (Set *set = AsSet()) {
        set->insert(node);
        return;
    }
    NodeOrder before;
    if (Array *array = AsArray()) {
        if (before(array->back(), node)) {
            array->push_back(node);
            return;
        }
        auto at = std::lower_bound(array->begin(), array->end(), node, before);
        if (at != array->end() && *at == node) return;
        if (array->size() < kArrayEdits)
            array->insert(at, node);
        else
            ToSet()->insert(node);
        return;
    }
    DependencyInfo *one = One();
    if (!one) {
        word_ = node;
    } else if (one != node) {
        auto *array = new Array;
        array->reserve(4);
        if (before(one, node)) {
            array->push_back(one);
            array->push_back(node);
        } else {
            array->push_back(node);
            array->push_back(one);
        }
        SetArray(array);
    }
}

void LinkSet::erase(DependencyInfo *node) {
    if (Array *array = AsArray()) {
        auto at = std::lower_bound(array->begin(), array->end(), node, NodeOrder());
        if (at == array->end() || *at != node) return;
        if (at + 1 == array->end() || array->size() <= kArrayEdits) {
            array->erase(at);
            if (array->empty()) clear();
            return;
        }
        ToSet();
    }
    if (Set *set = AsSet()) {
        set->erase(node);
        if (set->empty()) clear();
    } else if (word_ == node) {
        word_ = nullptr;
    }
}

void LinkSet::clear() {
    if (Array *array = AsArray())
        delete array;
    else
        delete AsSet();
    word_ = nullptr;
}

void LinkSet::assign(Array &&nodes) {
    clear();
    if (nodes.size() == 1) {
        word_ = nodes.front();
    } else if (!nodes.empty()) {
        auto *array = new Array(std::move(nodes));
        array->shrink_to_fit();
        SetArray(array);
    }
}

LinkSet::Set *LinkSet::ToSet() {
    Array *array = AsArray();
    auto *set = new Set(array->begin(), array->end());
    delete array;
    SetSet(set);
    return set;
}

namespace {

Utils::HashTable &Table() {
    static Utils::HashTable *table = [] {
        auto *t = new Utils::HashTable;
        t->Init(kBucketCount);
        // A root whose assets name a million KUIDs would walk chains of a
        // hundred nodes for each; the table grows instead.
        t->SetGrowth(8);
        return t;
    }();
    return *table;
}

void UpdateLinkBits(QADAssetRecord &record, const DependencyInfo &node) {
    uint8_t links = record.links.load();
    uint8_t want = uint8_t(links & ~(QADAssetRecord::kDependsOnOthers | QADAssetRecord::kOthersDependOnIt));
    if (!node.dependencies.empty()) want |= QADAssetRecord::kDependsOnOthers;
    if (!node.dependents.empty()) want |= QADAssetRecord::kOthersDependOnIt;
    record.links.store(want);
    if (node.dependencies.empty()) {
        // Nothing needed: both dependency caches are valid and false.
        uint8_t s = record.stateFlags.load();
        uint8_t n;
        do {
            n = uint8_t((s & ~(QADAssetRecord::kMissingDeps | QADAssetRecord::kFaultyDeps)) |
                        QADAssetRecord::kMissingDepsValid | QADAssetRecord::kFaultyDepsValid);
        } while (!record.stateFlags.compare_exchange_weak(s, n));
    }
    MarkDatabaseChanged(kDirtyDependencyStates);
}

} // namespace

void Clear() {
    Utils::HashTable &t = Table();
    // An empty table of the start's size is cleared already.
    if (t.Count() == 0 && t.BucketCount() == kBucketCount) return;
    std::vector<Utils::IHashNode *> nodes;
    nodes.reserve(size_t(t.Count()));
    for (int32_t i = 0; i < t.BucketCount(); ++i)
        for (Utils::IHashNode *n = t.BucketHead(i); n; n = n->next) nodes.push_back(n);
    t.Init(kBucketCount);
    for (Utils::IHashNode *n : nodes) delete n;
}

DependencyInfo *Find(const KUID &kuid) {
    DependencyInfoBase key(kuid);
    Utils::HashTableIterator it;
    if (!Table().Find(key, it)) return nullptr;
    return static_cast<DependencyInfo *>(it.Node());
}

DependencyInfo *FindOrCreate(const KUID &kuid) {
    if (DependencyInfo *n = Find(kuid)) return n;
    auto *node = new DependencyInfo(kuid);
    Table().Insert(node);
    return node;
}

int32_t Count() { return Table().Count(); }

void SetDependencies(QADAssetRecord &record, const KUIDList &list) {
    if (record.kuid.IsNull()) return;
    TouchDatabase();
    DependencyInfo *self = Find(record.kuid);
    if (self) {
        for (DependencyInfo *d : self->dependencies) d->dependents.erase(self);
        self->dependencies.clear();
    } else {
        self = FindOrCreate(record.kuid);
    }
    UpdateLinkBits(record, *self);
    // The whole list at once, in order: an asset that names a million KUIDs
    // keeps a word for each.
    LinkSet::Array nodes;
    nodes.reserve(list.Count());
    for (const KUID &k : list)
        if (!k.IsNull()) nodes.push_back(FindOrCreate(k));
    std::sort(nodes.begin(), nodes.end(), NodeOrder());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    self->dependencies.assign(std::move(nodes));
    for (DependencyInfo *d : self->dependencies) {
        d->dependents.insert(self);
        if (QADAssetRecord *other = FindRecord(d->kuid)) UpdateLinkBits(*other, *d);
        TouchDatabase();
    }
    if (!self->dependencies.empty()) UpdateLinkBits(record, *self);
}

void CollectDependencies(const KUID &kuid, KUIDList &out) {
    if (kuid.IsNull()) return;
    DependencyInfo *node = Find(kuid);
    if (!node) return;
    for (DependencyInfo *d : node->dependencies) out.AddUnique(d->kuid);
}

void CollectDependents(const KUID &kuid, KUIDList &out) {
    if (kuid.IsNull()) return;
    KUIDList linked;
    linked.Add(kuid);
    GetDatabase().resolution.CollectSources(kuid, linked);
    GetDatabase().obsoleteLinks.CollectSources(kuid, linked);
    for (const KUID &k : linked) {
        DependencyInfo *node = Find(k);
        if (!node) continue;
        for (DependencyInfo *d : node->dependents) out.AddUnique(d->kuid);
    }
}

void Save(TStream &stream) {
    Utils::HashTable &t = Table();
    AssetStream::BodyWriter out(stream, 64u << 10);
    out.PutU8(1); // u16 version 1
    out.PutU8(0);
    out.PutU32(uint32_t(t.Count()));
    for (int32_t i = 0; i < t.BucketCount(); ++i) {
        for (Utils::IHashNode *n = t.BucketHead(i); n; n = n->next) {
            auto *node = static_cast<DependencyInfo *>(n);
            out.PutKUID(node->kuid);
            out.PutU32(uint32_t(node->dependencies.size()));
            for (DependencyInfo *d : node->dependencies) out.PutKUID(d->kuid);
            out.PutU32(uint32_t(node->dependents.size()));
            for (DependencyInfo *d : node->dependents) out.PutKUID(d->kuid);
        }
    }
}

namespace {

// The nodes a load has made, by KUID: the section names each KUID many
// times (as a node of its own and in the links of each node it is linked
// to), and the table's chains would be walked for each. Open addressing,
// at least two slots a node, each slot the KUID and its node; the table
// is empty when a load starts, so every node it holds is here.
class NodesRead {
public:
    explicit NodesRead(uint32_t nodes) {
        slots_.assign(OpenSlotsFor(nodes), Slot{});
        mask_ = slots_.size() - 1;
    }
    // Asks the processor to fetch the KUID's first slot.
    void Prefetch(const KUID &k) const { __builtin_prefetch(&slots_[Hash(k) & mask_]); }
    DependencyInfo *FindOrCreate(const KUID &k) {
        if (used_ * 2 >= slots_.size()) Grow();
        for (size_t s = Hash(k) & mask_;; s = (s + 1) & mask_) {
            Slot &slot = slots_[s];
            if (!slot.node) {
                slot.kuid = k;
                slot.node = QADDependencyTable::FindOrCreate(k);
                ++used_;
                return slot.node;
            }
            if (slot.kuid == k) return slot.node;
        }
    }

private:
    struct Slot {
        KUID kuid;
        DependencyInfo *node = nullptr;
    };
    static size_t Hash(const KUID &k) { return size_t(MixKUID(k)); }
    // Twice the slots, every node moved (a section naming more KUIDs than
    // its node count).
    void Grow() {
        Vok::BulkArray<Slot> old(slots_.size() * 2, Slot{});
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot &slot : old) {
            if (!slot.node) continue;
            size_t s = Hash(slot.kuid) & mask_;
            while (slots_[s].node) s = (s + 1) & mask_;
            slots_[s] = slot;
        }
    }
    Vok::BulkArray<Slot> slots_;
    size_t mask_ = 0;
    size_t used_ = 0;
};

} // namespace

bool Load(TStream &stream) {
    Clear();
    uint16_t version = 0;
    uint32_t count = 0;
    if (!ReadU16(stream, version) || version != 1) return false;
    if (!ReadU32(stream, count)) return false;
    if (count == 0) return true;
    // A node takes at least 16 bytes (its KUID and two counts).
    if (!CountFits(stream, count, 16)) return false;
    NodesRead nodes(count);
    // A saved table lists each node's links in NodeOrder: told from the
    // KUIDs read, such a list is taken whole, without a look at the nodes
    // it links; any other goes in link by link.
    // A list's KUIDs are read in one piece, and its nodes gathered, in
    // blocks reused from list to list.
    std::vector<uint8_t> raw;
    std::vector<KUID> keys;
    LinkSet::Array read;
    for (uint32_t i = 0; i < count; ++i) {
        KUID kuid;
        if (!ReadKUID(stream, kuid)) return Clear(), false;
        DependencyInfo *node = nodes.FindOrCreate(kuid);
        for (int set = 0; set < 2; ++set) {
            uint32_t n = 0;
            if (!ReadU32(stream, n) || !CountFits(stream, n, 8)) return Clear(), false;
            raw.resize(size_t(n) * 8);
            if (n && !ReadBytes(stream, raw.data(), uint32_t(raw.size()))) return Clear(), false;
            LinkSet &links = set == 0 ? node->dependencies : node->dependents;
            // The KUIDs first (the stream form: content id, then the packed
            // word), their slots fetched together; then their nodes.
            keys.clear();
            for (uint32_t j = 0; j < n; ++j) {
                const uint8_t *p = raw.data() + size_t(j) * 8;
                keys.push_back(KUID::Unpack(LoadU32(p + 4), LoadU32(p)));
                nodes.Prefetch(keys.back());
            }
            read.clear();
            bool ordered = links.empty();
            for (uint32_t j = 0; j < n; ++j) {
                if (j > 0 && DependencyInfoBase::CompareKUIDs(keys[j - 1], keys[j]) >= 0) ordered = false;
                read.push_back(nodes.FindOrCreate(keys[j]));
            }
            if (ordered && read.size() > 1) {
                links.assign(LinkSet::Array(read.begin(), read.end()));
            } else {
                for (DependencyInfo *other : read) links.insert(other);
            }
        }
    }
    return true;
}

} // namespace QADDependencyTable
