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

int32_t DependencyInfoBase::Compare(const Utils::IHashNode &other) const {
    return CompareKUIDs(kuid, static_cast<const DependencyInfoBase &>(other).kuid);
}

bool NodeOrder::operator()(const DependencyInfo *a, const DependencyInfo *b) const { return a->Compare(*b) < 0; }

// A link set's word tells a node from a block by the low two bits, which
// the addresses of nodes and blocks leave clear.
static_assert(alignof(DependencyInfo) >= 4 && alignof(LinkSet::Set) >= 4 && alignof(LinkSet::Block) >= 4);

LinkSet::Block *LinkSet::Block::Make(uint32_t room) {
    const size_t bytes = sizeof(Block) + size_t(room) * sizeof(DependencyInfo *);
    auto *block = static_cast<Block *>(Vok::Alloc::New(bytes));
    block->size = 0;
    block->room = room;
    return block;
}

// A node is linked once each way (the table holds one node per KUID, so
// the same KUID is the same node).
void LinkSet::OwnRun() {
    DependencyInfo *const *run = AsRun();
    const size_t n = RunLength(run);
    Block *array = Block::Make(uint32_t(n + n / 2 + 1));
    std::copy(run + 1, run + 1 + n, array->Items());
    array->size = uint32_t(n);
    SetArray(array);
}

void LinkSet::insert(DependencyInfo *node) {
    if (AsRun()) OwnRun();
    if (Set *set = AsSet()) {
        set->insert(node);
        return;
    }
    NodeOrder before;
    if (Block *array = AsArray()) {
        DependencyInfo **items = array->Items();
        DependencyInfo **at = items + array->size;
        if (!before(items[array->size - 1], node)) {
            at = std::lower_bound(items, items + array->size, node, before);
            if (*at == node) return;
            if (array->size >= kArrayEdits) {
                ToSet()->insert(node);
                return;
            }
        }
        if (array->size == array->room) {
            // Twice the room.
            Block *grown = Block::Make(array->room * 2);
            const size_t head = size_t(at - items);
            std::copy(items, at, grown->Items());
            grown->Items()[head] = node;
            std::copy(at, items + array->size, grown->Items() + head + 1);
            grown->size = array->size + 1;
            Block::Free(array);
            SetArray(grown);
            return;
        }
        std::copy_backward(at, items + array->size, items + array->size + 1);
        *at = node;
        ++array->size;
        return;
    }
    DependencyInfo *one = One();
    if (!one) {
        word_ = node;
    } else if (one != node) {
        Block *array = Block::Make(4);
        array->Items()[0] = before(one, node) ? one : node;
        array->Items()[1] = before(one, node) ? node : one;
        array->size = 2;
        SetArray(array);
    }
}

void LinkSet::erase(DependencyInfo *node) {
    if (AsRun()) OwnRun();
    if (Block *array = AsArray()) {
        DependencyInfo **items = array->Items();
        DependencyInfo **last = items + array->size;
        DependencyInfo **at = std::lower_bound(items, last, node, NodeOrder());
        if (at == last || *at != node) return;
        if (at + 1 == last || array->size <= kArrayEdits) {
            std::copy(at + 1, last, at);
            if (--array->size == 0) clear();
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
    // A run stays in its store.
    if (Block *array = AsArray())
        Block::Free(array);
    else
        delete AsSet();
    word_ = nullptr;
}

void LinkSet::assign(Array &&nodes) {
    clear();
    if (nodes.size() == 1) {
        word_ = nodes.front();
    } else if (nodes.size() > 1) {
        Block *array = Block::Make(uint32_t(nodes.size()));
        std::copy(nodes.begin(), nodes.end(), array->Items());
        array->size = uint32_t(nodes.size());
        SetArray(array);
    }
}

LinkSet::Set *LinkSet::ToSet() {
    Block *array = AsArray();
    auto *set = new Set(array->Items(), array->Items() + array->size);
    Block::Free(array);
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

// The stores of links that loads made: the runs of their nodes' links lie
// there, so a store goes only when the table is cleared.
using LinkStore = Vok::BulkArray<DependencyInfo *>;
std::vector<LinkStore> &Stores() {
    static auto *stores = new std::vector<LinkStore>;
    return *stores;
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
    // An empty table of the start's size is cleared already (a load that
    // keeps a store of links made nodes).
    if (t.Count() == 0 && t.BucketCount() == kBucketCount) return;
    // Each chain's nodes are deleted as it is walked (a node's links are
    // its own blocks, or runs in a store: deleting one touches no other
    // node), then the stores go and the table starts again. A loaded
    // table's nodes lie in an arena in this order.
    {
        Vok::AllocArena::DeleteBatch batch;
        for (int32_t i = 0; i < t.BucketCount(); ++i) {
            for (Utils::IHashNode *n = t.BucketHead(i); n;) {
                Utils::IHashNode *next = n->next;
                delete n;
                n = next;
            }
        }
    }
    Stores().clear();
    t.Init(kBucketCount);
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
        for (DependencyInfo *d : self->dependencies) {
            d->dependents.erase(self);
            // The last asset that needed d no longer does: d's record says
            // so (its bit would stay set, saved and shown, otherwise).
            if (d->dependents.empty())
                if (QADAssetRecord *other = FindRecord(d->kuid)) UpdateLinkBits(*other, *d);
        }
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

// A KUID as the section stores it, content id and packed word in one
// 64-bit word. The packing is one to one, so equal words are equal KUIDs.
using StoredKUID = uint64_t;
StoredKUID StoredForm(const uint8_t *p) { return uint64_t(LoadU32(p)) | uint64_t(LoadU32(p + 4)) << 32; }
KUID Unstore(StoredKUID k) { return KUID::Unpack(uint32_t(k >> 32), uint32_t(k)); }

// The nodes a load makes, by KUID: the section names each KUID many times
// (as a node of its own and in the links of each node it is linked to).
// Open addressing, at least two slots a node, each slot a KUID and its
// node. The nodes stay out of the table while the section is read (every
// insert would walk a chain of nodes in random memory, and the table
// would grow step by step); at the end they go in at once, into the
// chains that inserting them one by one makes.
class NodesRead {
public:
    explicit NodesRead(size_t nodes) {
        slots_.assign(OpenSlotsFor(nodes), Slot{});
        mask_ = slots_.size() - 1;
    }
    NodesRead(const NodesRead &) = delete;
    NodesRead &operator=(const NodesRead &) = delete;
    // Nodes that never went into the table are deleted.
    ~NodesRead() {
        if (!moved_)
            for (const Slot &slot : slots_) delete slot.node;
    }
    // Asks the processor to fetch the KUID's first slot.
    void Prefetch(StoredKUID k) const { __builtin_prefetch(&slots_[Hash(k) & mask_]); }
    DependencyInfo *FindOrCreate(StoredKUID k) {
        if (used_ * 2 >= slots_.size()) Grow();
        for (size_t s = Hash(k) & mask_;; s = (s + 1) & mask_) {
            Slot &slot = slots_[s];
            if (!slot.node) {
                slot.kuid = k;
                slot.node = new (arena_) DependencyInfo(Unstore(k));
                ++used_;
                return slot.node;
            }
            if (slot.kuid == k) return slot.node;
        }
    }
    // Links every node into the table, which must be empty. own: the
    // nodes of the section's entries, in its order.
    void MoveIntoTable(DependencyInfo *const *own, size_t ownCount);

private:
    struct Slot {
        StoredKUID kuid = 0;
        DependencyInfo *node = nullptr;
    };
    static size_t Hash(StoredKUID k) { return size_t(MixBits(k * 0x9E3779B97F4A7C15ull)); }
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
    // The nodes in the order they are made.
    Vok::AllocArena arena_;
    Vok::BulkArray<Slot> slots_;
    size_t mask_ = 0;
    size_t used_ = 0;
    bool moved_ = false;
};

// A saved table lists its nodes in its own order: by bucket, each chain in
// KUID order. When the section's entries are every node, in that order,
// each chain is a run of them; otherwise the chains are made from the
// slots, without a look at a node until its link is written: the nodes
// sorted by bucket (a counting sort), then each bucket's few by KUID.
void NodesRead::MoveIntoTable(DependencyInfo *const *own, size_t ownCount) {
    moved_ = true;
    Utils::HashTable &t = Table();
    const int32_t buckets = t.BucketCountAfter(int64_t(used_));
    if (buckets != t.BucketCount() && !t.Init(buckets)) {
        // No room for the grown buckets: one by one, as the table allows.
        t.Init(kBucketCount);
        for (const Slot &slot : slots_)
            if (slot.node) t.Insert(slot.node);
        return;
    }
    const Remainder remainder{uint32_t(buckets)};
    const auto bucketOf = [&remainder](const KUID &k) { return remainder.Of(DependencyInfoBase::HashKUID(k)); };
    if (ownCount == used_) {
        bool inOrder = true;
        uint32_t bucket = bucketOf(own[0]->kuid);
        for (size_t i = 1; i < ownCount && inOrder; ++i) {
            const uint32_t next = bucketOf(own[i]->kuid);
            inOrder = next > bucket ||
                      (next == bucket && DependencyInfoBase::CompareKUIDs(own[i - 1]->kuid, own[i]->kuid) < 0);
            bucket = next;
        }
        if (inOrder) {
            for (size_t first = 0; first < ownCount;) {
                bucket = bucketOf(own[first]->kuid);
                size_t last = first + 1;
                while (last < ownCount && bucketOf(own[last]->kuid) == bucket) ++last;
                for (size_t i = first; i + 1 < last; ++i) own[i]->next = own[i + 1];
                own[last - 1]->next = nullptr;
                t.LinkChain(int32_t(bucket), own[first], int32_t(last - first));
                first = last;
            }
            return;
        }
    }
    struct Keyed {
        KUID kuid;
        DependencyInfo *node;
    };
    Vok::BulkArray<uint32_t> starts(size_t(buckets) + 1, 0u);
    for (const Slot &slot : slots_)
        if (slot.node) ++starts[bucketOf(Unstore(slot.kuid)) + 1];
    for (int32_t b = 0; b < buckets; ++b) starts[size_t(b) + 1] += starts[size_t(b)];
    Vok::BulkArray<Keyed> sorted(used_);
    {
        Vok::BulkArray<uint32_t> at(starts.begin(), starts.end() - 1);
        for (const Slot &slot : slots_) {
            if (!slot.node) continue;
            const KUID k = Unstore(slot.kuid);
            sorted[at[bucketOf(k)]++] = Keyed{k, slot.node};
        }
    }
    for (int32_t b = 0; b < buckets; ++b) {
        Keyed *first = sorted.data() + starts[size_t(b)];
        Keyed *last = sorted.data() + starts[size_t(b) + 1];
        if (first == last) continue;
        // Insertion sort: a bucket holds a few nodes.
        for (Keyed *i = first + 1; i < last; ++i) {
            const Keyed moving = *i;
            Keyed *j = i;
            for (; j > first && DependencyInfoBase::CompareKUIDs(moving.kuid, (j - 1)->kuid) < 0; --j) *j = *(j - 1);
            *j = moving;
        }
        for (Keyed *i = first; i + 1 < last; ++i) i->node->next = (i + 1)->node;
        (last - 1)->node->next = nullptr;
        t.LinkChain(b, first->node, int32_t(last - first));
    }
}

} // namespace

// The section is read whole before a node is made: every node's KUID, the
// length of each of its two lists and every KUID listed. A refused section
// leaves nothing behind. Then the nodes are found or made, the nodes' own
// KUIDs first (so that the nodes lie in memory in the section's order, which
// is the table's) and the listed ones after, each a few steps after its
// slot was asked for. Last, each node's links are set (a list in order as
// the run it is in the load's store), and the nodes go into the table at
// once.
bool Load(TStream &stream) {
    Clear();
    uint16_t version = 0;
    uint32_t count = 0;
    if (!ReadU16(stream, version) || version != 1) return false;
    if (!ReadU32(stream, count)) return false;
    if (count == 0) return true;
    // A node takes at least 16 bytes (its KUID and two counts).
    if (!CountFits(stream, count, 16)) return false;
    // The lists go into one store, each as a run: its length word, with
    // this bit set while its KUIDs come in NodeOrder without repeats (as a
    // saved table lists them; a list fits in the stream, so its length
    // leaves the bit clear), then its KUIDs, which become its nodes. A list
    // in order is then taken as it lies there.
    constexpr uintptr_t kInOrder = 0x80000000u;
    static_assert(sizeof(uintptr_t) == sizeof(StoredKUID));
    const auto word = [](uintptr_t w) { return reinterpret_cast<DependencyInfo *>(w); };
    const auto value = [](DependencyInfo *w) { return reinterpret_cast<uintptr_t>(w); };
    // Filled in order (their room taken once: no step clears it first).
    Vok::BulkArray<StoredKUID> own;
    own.reserve(count);
    LinkStore store;
    {
        // Taken from the stream in 64 KB pieces.
        BodyReader bytes(stream, nullptr, 64 * 1024);
        // A length word for each list, and every KUID listed takes 8 bytes
        // of what is left.
        store.reserve(size_t(count) * 2 + size_t(bytes.Left() / 8));
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t *entry = bytes.Take(12);
            if (!entry) return false;
            own.push_back(StoredForm(entry));
            uint32_t n = LoadU32(entry + 8);
            for (int set = 0; set < 2; ++set) {
                if (set == 1) {
                    const uint8_t *p = bytes.Take(4);
                    if (!p) return false;
                    n = LoadU32(p);
                }
                if (uint64_t(n) * 8 > bytes.Left()) return false;
                const uint8_t *p = n ? bytes.Take(n * 8) : nullptr;
                if (n && !p) return false;
                const size_t length = store.size();
                store.push_back(nullptr);
                bool ordered = true;
                StoredKUID previous = 0;
                for (uint32_t j = 0; j < n; ++j) {
                    const StoredKUID k = StoredForm(p + size_t(j) * 8);
                    store.push_back(word(k));
                    if (j > 0 && ordered && DependencyInfoBase::CompareKUIDs(Unstore(previous), Unstore(k)) >= 0)
                        ordered = false;
                    previous = k;
                }
                store[length] = word(n | (ordered ? kInOrder : 0));
            }
        }
        // The bytes read past the section are given back.
        const uint32_t end = bytes.Position();
        bytes.Finish();
        if (uint32_t(stream.Tell()) != end) return false;
    }
    // Each KUID's slot is asked for this many KUIDs ahead.
    constexpr size_t kAhead = 16;
    NodesRead nodes(count);
    Vok::BulkArray<DependencyInfo *> ownNodes;
    ownNodes.reserve(count);
    for (size_t i = 0; i < own.size(); ++i) {
        if (i + kAhead < own.size()) nodes.Prefetch(own[i + kAhead]);
        ownNodes.push_back(nodes.FindOrCreate(own[i]));
    }
    // The store's KUIDs become their nodes (a length word fetches a slot in
    // vain now and then).
    for (size_t x = 0, nextLength = 0; x < store.size(); ++x) {
        if (x + kAhead < store.size()) nodes.Prefetch(value(store[x + kAhead]));
        if (x == nextLength) {
            nextLength = x + 1 + (value(store[x]) & ~kInOrder);
            continue;
        }
        store[x] = nodes.FindOrCreate(value(store[x]));
    }
    // A list in order is taken as it lies, without a look at the nodes it
    // links; any other (or one for a node listed before) goes in link by
    // link.
    size_t at = 0;
    bool runs = false;
    for (uint32_t i = 0; i < count; ++i) {
        DependencyInfo *node = ownNodes[i];
        for (int set = 0; set < 2; ++set) {
            const uintptr_t length = value(store[at]);
            const size_t n = length & ~kInOrder;
            LinkSet &links = set == 0 ? node->dependencies : node->dependents;
            if ((length & kInOrder) && n > 1 && links.empty()) {
                store[at] = word(n);
                links.TakeRun(&store[at]);
                runs = true;
            } else {
                for (size_t j = 1; j <= n; ++j) links.insert(store[at + j]);
            }
            at += 1 + n;
        }
    }
    // The runs stay where they lie: the store moves, its block does not.
    if (runs) Stores().push_back(std::move(store));
    nodes.MoveIntoTable(ownNodes.data(), ownNodes.size());
    return true;
}

} // namespace QADDependencyTable
