#pragma once
// QADDependencyTable: for every KUID that takes part in a dependency, the
// KUIDs it depends on and the KUIDs that depend on it. It keeps the two
// link bits of the asset records current and is saved as a section of the
// database file.
#include "contentdata/KUID.h"
#include "contentdata/UtilsHash.h"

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

class DependencyInfo : public DependencyInfoBase {
public:
    using DependencyInfoBase::DependencyInfoBase;
    std::set<DependencyInfo *, NodeOrder> dependencies; // what this KUID needs
    std::set<DependencyInfo *, NodeOrder> dependents;   // who needs this KUID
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
