#pragma once
// KUIDRemapTable: a map from a KUID to the KUID that replaces it, kept
// free of cycles and of chains (every record's resolved target is final
// when it is inserted). The database holds two: table A, the resolution
// map, and table B, the obsolete links.
#include "contentdata/KUID.h"
#include "kelvaro/support/KUIDHashTable.h"

class TStream;

class KUIDRemapTable {
public:
    struct Record {
        KUID source;
        KUID requested; // the target as given
        KUID resolved;  // the target after following the table
    };

    KUIDRemapTable() = default;
    KUIDRemapTable(const KUIDRemapTable &) = delete;
    KUIDRemapTable &operator=(const KUIDRemapTable &) = delete;
    ~KUIDRemapTable() { Clear(); }

    // The resolved target of the source's record, else the NULL KUID.
    KUID Resolve(const KUID &source) const;
    // Maps source to target (resolved through the table first). False for a
    // NULL source or target, and when the resolved target is the source (a
    // cycle). Records pointing at source are re-pointed to the new target.
    bool Add(const KUID &source, const KUID &target) { return AddStored(source, target, target); }
    bool AddStored(const KUID &source, const KUID &resolvedTarget, const KUID &requestedTarget);
    // Deletes every record whose resolved target is target.
    void RemoveByTarget(const KUID &target);
    // Appends the source of every record whose resolved target is target.
    void CollectSources(const KUID &target, KUIDList &out) const;
    void Clear();
    int32_t Count() const { return bySource_.Count(); }

    // Version 0: per record, in the order of the source index, resolved
    // target then source; the NULL KUID ends the section.
    void Save(TStream &stream) const;
    // Clears, then reads; a refused entry or a short stream clears the table
    // and gives false.
    bool Load(TStream &stream);

private:
    void EraseFromTargetIndex(Record *record);
    KUIDIndex<Record, &Record::source> bySource_;
    KUIDIndex<Record, &Record::resolved> byTarget_;
};
