#pragma once
// QADDependencyTable: for every KUID that takes part in a dependency, the
// KUIDs it depends on and the KUIDs that depend on it. It keeps the two
// link bits of the asset records current and is saved as a section of the
// database file.
#include "contentdata/KUID.h"
#include "contentdata/UtilsHash.h"

#include <cstddef>
#include <iterator>
#include <memory>
#include <set>

class QADAssetRecord;
class TStream;

namespace QADDependencyTable {

class DependencyInfoBase : public Utils::IHashNode {
public:
    explicit DependencyInfoBase(const KUID &k) : kuid(k) {}
    // (content << 5) ^ version ^ user.
    uint32_t Hash() const override;
    // By user number, then content number, then version.
    int32_t Compare(const Utils::IHashNode &other) const override;
    KUID kuid;
};

class DependencyInfo;
struct NodeOrder {
    bool operator()(const DependencyInfo *a, const DependencyInfo *b) const;
};

// The links of one node in NodeOrder, as a set of them. Most nodes have
// none or one link each way (a KUID one asset needs): one is kept in place,
// and only a second makes a set, so such a node is 64 bytes with no block
// of its own for its links (two empty sets and a set node were 136).
class LinkSet {
public:
    using Set = std::set<DependencyInfo *, NodeOrder>;
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = DependencyInfo *;
        using difference_type = std::ptrdiff_t;
        using pointer = DependencyInfo *const *;
        using reference = DependencyInfo *const &;
        const_iterator() = default;
        explicit const_iterator(DependencyInfo *const *one) : one_(one) {}
        explicit const_iterator(Set::const_iterator it) : it_(it), inSet_(true) {}
        reference operator*() const { return inSet_ ? *it_ : *one_; }
        const_iterator &operator++() {
            if (inSet_)
                ++it_;
            else
                one_ = nullptr;
            return *this;
        }
        bool operator==(const const_iterator &o) const { return inSet_ ? it_ == o.it_ : one_ == o.one_; }
        bool operator!=(const const_iterator &o) const { return !(*this == o); }

    private:
        DependencyInfo *const *one_ = nullptr;
        Set::const_iterator it_{};
        bool inSet_ = false;
    };

    LinkSet() = default;
    LinkSet(const LinkSet &) = delete;
    LinkSet &operator=(const LinkSet &) = delete;

    bool empty() const { return many_ ? many_->empty() : one_ == nullptr; }
    size_t size() const { return many_ ? many_->size() : (one_ ? 1 : 0); }
    void insert(DependencyInfo *node);
    void erase(DependencyInfo *node);
    void clear() {
        one_ = nullptr;
        many_.reset();
    }
    const_iterator begin() const {
        if (many_) return const_iterator(many_->cbegin());
        return const_iterator(one_ ? &one_ : nullptr);
    }
    const_iterator end() const { return many_ ? const_iterator(many_->cend()) : const_iterator(); }

private:
    DependencyInfo *one_ = nullptr; // the one link while there is no set
    std::unique_ptr<Set> many_;
};

class DependencyInfo : public DependencyInfoBase {
public:
    using DependencyInfoBase::DependencyInfoBase;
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
