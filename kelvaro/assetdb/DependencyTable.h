#pragma once
// QADDependencyTable: for every KUID that takes part in a dependency, the
// KUIDs it depends on and the KUIDs that depend on it. It keeps the two
// link bits of the asset records current and is saved as a section of the
// database file.
#include "contentdata/KUID.h"
#include "contentdata/UtilsHash.h"
#include "vokbase/Alloc.h"
#include "vokbase/AllocArena.h"

#include <cstddef>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

class QADAssetRecord;
class TStream;

namespace QADDependencyTable {

class DependencyInfoBase : public Utils::IHashNode {
public:
    explicit DependencyInfoBase(const KUID &k) : kuid(k) {}
    // (content << 5) ^ version ^ user.
    uint32_t Hash() const override { return HashKUID(kuid); }
    static uint32_t HashKUID(const KUID &k) {
        return (uint32_t(k.contentId) << 5) ^ uint32_t(k.version) ^ uint32_t(k.userId);
    }
    // By user number, then content number, then version.
    int32_t Compare(const Utils::IHashNode &other) const override;
    // The same order of two KUIDs.
    static int32_t CompareKUIDs(const KUID &a, const KUID &b) {
        if (a.userId != b.userId) return a.userId < b.userId ? -1 : 1;
        if (a.contentId != b.contentId) return a.contentId < b.contentId ? -1 : 1;
        if (a.version != b.version) return a.version < b.version ? -1 : 1;
        return 0;
    }
    KUID kuid;
};

class DependencyInfo;
struct NodeOrder {
    bool operator()(const DependencyInfo *a, const DependencyInfo *b) const;
};

// The links of one node in NodeOrder, as a set of them, in one word. Most
// nodes have none or one link each way (a KUID one asset needs): one is
// kept in the word itself, and only a second makes a block, so such a node
// is 48 bytes (a heap block of 64) with no block of its own for its links.
// Links that come in order (a table read back, an asset's whole list set
// at once) or stay few are a sorted array, a word each, in one block with
// its length and room (from the kernel's allocator), or, as a load reads
// them, a run in the load's store of links (its length, then the links),
// which the table keeps until it is cleared and which is copied into a
// block of its own at its first change; a long list
// changed out of order becomes a tree set, which takes any change in
// logarithmic time (a KUID that a hundred thousand assets need, linked one
// asset after the other).
class LinkSet {
public:
    using Set = std::set<DependencyInfo *, NodeOrder>;
    // A list of links handed over whole.
    using Array = std::vector<DependencyInfo *>;
    // The sorted array's block: its length and room, then the links.
    struct Block {
        uint32_t size;
        uint32_t room;
        DependencyInfo **Items() { return reinterpret_cast<DependencyInfo **>(this + 1); }
        DependencyInfo *const *Items() const { return reinterpret_cast<DependencyInfo *const *>(this + 1); }
        // A block with room for room links, none held.
        static Block *Make(uint32_t room);
        static void Free(Block *block) { Vok::Alloc::Delete(block); }
    };
    // An array longer than this becomes a set at its first change out of order.
    static constexpr size_t kArrayEdits = 64;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = DependencyInfo *;
        using difference_type = std::ptrdiff_t;
        using pointer = DependencyInfo *const *;
        using reference = DependencyInfo *const &;
        const_iterator() = default;
        explicit const_iterator(DependencyInfo *const *at) : at_(at) {}
        explicit const_iterator(Set::const_iterator it) : it_(it), inSet_(true) {}
        reference operator*() const { return inSet_ ? *it_ : *at_; }
        const_iterator &operator++() {
            if (inSet_)
                ++it_;
            else
                ++at_;
            return *this;
        }
        bool operator==(const const_iterator &o) const { return inSet_ ? it_ == o.it_ : at_ == o.at_; }
        bool operator!=(const const_iterator &o) const { return !(*this == o); }

    private:
        DependencyInfo *const *at_ = nullptr;
        Set::const_iterator it_{};
        bool inSet_ = false;
    };

    LinkSet() = default;
    LinkSet(const LinkSet &) = delete;
    LinkSet &operator=(const LinkSet &) = delete;
    ~LinkSet() { clear(); }

    bool empty() const { return word_ == nullptr; }
    size_t size() const {
        if (const Set *set = AsSet()) return set->size();
        if (const Block *array = AsArray()) return array->size;
        if (DependencyInfo *const *run = AsRun()) return RunLength(run);
        return word_ ? 1 : 0;
    }
    void insert(DependencyInfo *node);
    void erase(DependencyInfo *node);
    void clear();
    // Replaces the links by nodes, which are in NodeOrder without repeats.
    void assign(Array &&nodes);
    const_iterator begin() const {
        if (const Set *set = AsSet()) return const_iterator(set->cbegin());
        if (const Block *array = AsArray()) return const_iterator(array->Items());
        if (DependencyInfo *const *run = AsRun()) return const_iterator(run + 1);
        return const_iterator(word_ ? &word_ : nullptr);
    }
    const_iterator end() const {
        if (const Set *set = AsSet()) return const_iterator(set->cend());
        if (const Block *array = AsArray()) return const_iterator(array->Items() + array->size);
        if (DependencyInfo *const *run = AsRun()) return const_iterator(run + 1 + RunLength(run));
        return const_iterator(word_ ? &word_ + 1 : nullptr);
    }
    // Takes a run of at least two links in NodeOrder without repeats: run
    // points at its length (a word of the store, as an integer), the links
    // follow. The store outlives the links (the table keeps it).
    void TakeRun(DependencyInfo *const *run) {
        clear();
        word_ = reinterpret_cast<DependencyInfo *>(reinterpret_cast<uintptr_t>(run) | kRunBits);
    }
    // Which form holds the links (tests): a sorted array (a block or a run),
    // a run alone.
    bool IsArrayForTest() const { return AsArray() != nullptr || AsRun() != nullptr; }
    bool IsRunForTest() const { return AsRun() != nullptr; }

private:
    // Null (no link), the one link (its low two bits clear, as in any
    // block's address), or the block: an Array's address with bit 0 set, a
    // Set's with bit 1 set, a run's with both set.
    DependencyInfo *word_ = nullptr;
    static constexpr uintptr_t kArrayBit = 1, kSetBit = 2, kRunBits = 3, kTagBits = 3;
    uintptr_t Bits() const { return reinterpret_cast<uintptr_t>(word_); }
    DependencyInfo *One() const { return (Bits() & kTagBits) ? nullptr : word_; }
    Set *AsSet() const {
        return (Bits() & kTagBits) == kSetBit ? reinterpret_cast<Set *>(Bits() & ~kTagBits) : nullptr;
    }
    Block *AsArray() const {
        return (Bits() & kTagBits) == kArrayBit ? reinterpret_cast<Block *>(Bits() & ~kTagBits) : nullptr;
    }
    void SetArray(Block *array) {
        word_ = reinterpret_cast<DependencyInfo *>(reinterpret_cast<uintptr_t>(array) | kArrayBit);
    }
    void SetSet(Set *set) { word_ = reinterpret_cast<DependencyInfo *>(reinterpret_cast<uintptr_t>(set) | kSetBit); }
    DependencyInfo *const *AsRun() const {
        return (Bits() & kTagBits) == kRunBits ? reinterpret_cast<DependencyInfo *const *>(Bits() & ~kTagBits)
                                               : nullptr;
    }
    static size_t RunLength(DependencyInfo *const *run) { return reinterpret_cast<uintptr_t>(run[0]); }
    // A run's links into a block of their own, before a change.
    void OwnRun();
    // The array's links move into a set.
    Set *ToSet();
};

class DependencyInfo : public DependencyInfoBase {
public:
    using DependencyInfoBase::DependencyInfoBase;
    // Nodes come from the kernel's pooled allocator; a load makes one for
    // every KUID of the section, one after another in an arena.
    static void *operator new(size_t size) { return Vok::Alloc::New(size); }
    static void *operator new(size_t size, Vok::AllocArena &arena) { return arena.New(size); }
    static void operator delete(void *p) { Vok::Alloc::Delete(p); }
    static void operator delete(void *p, Vok::AllocArena &) { Vok::Alloc::Delete(p); }
    LinkSet dependencies; // what this KUID needs
    LinkSet dependents;   // who needs this KUID
};

constexpr int32_t kBucketCount = 8191;

// Deletes every node.
void Clear();
// The node of the KUID, or null.
DependencyInfo *Find(const KUID &kuid);
// The node of the KUID, made and inserted when missing.
DependencyInfo *FindOrCreate(const KUID &kuid);
int32_t Count();

// Replaces the record's outgoing links by the KUIDs of the list (see
// DependencyTable.cpp); nothing for a NULL KUID.
void SetDependencies(QADAssetRecord &record, const KUIDList &list);
// Appends the KUIDs the KUID depends on, skipping those in the list.
void CollectDependencies(const KUID &kuid, KUIDList &out);
// Appends the KUIDs that depend on the KUID or on a KUID linked to it
// through the remap tables, skipping those in the list.
void CollectDependents(const KUID &kuid, KUIDList &out);

// Version 1, node count, then per node its KUID, dependencies and
// dependents.
void Save(TStream &stream);
// Clears, then reads; false for another version or a short stream.
bool Load(TStream &stream);

} // namespace QADDependencyTable
