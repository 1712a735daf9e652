// The KUID remap tables and their section of the database file.
#include "kelvaro/assetdb/KUIDRemapTable.h"

#include "contentdata/Stream.h"
#include "kelvaro/assetdb/StreamHelpers.h"

using namespace AssetStream;

#include <vector>

KUID KUIDRemapTable::Resolve(const KUID &source) const {
    // A single lookup is enough, because records store final targets and never chains.
    const Record *r = bySource_.Lookup(source);
    return r ? r->resolved : KUID::Null();
}

void KUIDRemapTable::EraseFromTargetIndex(Record *record) {
    // Several records can share a resolved target. The scan starts at the first record with that
    // key and gives up on reaching one with another key.
    for (auto p = byTarget_.Find(record->resolved); !p.IsEnd(); p.Next()) {
        if (p.Get() == record) {
            byTarget_.EraseAt(p);
            return;
        }
        if (p->resolved != record->resolved) return;
    }
}

bool KUIDRemapTable::AddStored(const KUID &source, const KUID &resolvedTarget, const KUID &requestedTarget) {
    if (source.IsNull() || resolvedTarget.IsNull()) return false;
    KUID resolved = resolvedTarget;
    // One step of resolution suffices because stored targets are final. For example, with A→B
    // stored, Add(C, A) stores C→B.
    if (const Record *r = bySource_.Lookup(resolved)) resolved = r->resolved;
    // For example, with A→B stored, Add(B, A) resolves to B, which equals the source, and is
    // refused as a cycle.
    if (resolved == source) return false;

    // Re-point every record that ends at the source.
    std::vector<Record *> pointing;
    // Pointers are gathered first, since erasing and reinserting during the walk would alter
    // byTarget_ under the iterator.
    for (auto p = byTarget_.Find(source); !p.IsEnd() && p->resolved == source; p.Next()) pointing.push_back(p.Get());
    for (Record *r : pointing) {
        EraseFromTargetIndex(r);
        r->resolved = resolved;
        byTarget_.Insert(r);
    }
    // The source's old record goes.
    auto old = bySource_.Find(source);
    if (!old.IsEnd()) {
        Record *r = old.Get();
        bySource_.EraseAt(old);
        EraseFromTargetIndex(r);
        delete r;
    }
    // The table owns each record. It is deleted only here in AddStored, in RemoveByTarget, or in
    // Clear.
    auto *record = new Record{source, requestedTarget, resolved};
    bySource_.Insert(record);
    byTarget_.Insert(record);
    return true;
}

void KUIDRemapTable::RemoveByTarget(const KUID &target) {
    std::vector<Record *> gone;
    for (auto p = byTarget_.Find(target); !p.IsEnd() && p->resolved == target; p.Next()) gone.push_back(p.Get());
    for (Record *r : gone) {
        EraseFromTargetIndex(r);
        for (auto p = bySource_.Find(r->source); !p.IsEnd(); p.Next()) {
            if (p.Get() == r) {
                bySource_.EraseAt(p);
                break;
            }
        }
        delete r;
    }
}

void KUIDRemapTable::CollectSources(const KUID &target, KUIDList &out) const {
    for (auto p = byTarget_.Find(target); !p.IsEnd() && p->resolved == target; p.Next()) out.Add(p->source);
}

void KUIDRemapTable::Clear() {
    std::vector<Record *> all;
    // Every record sits in both indexes, so walking the source index alone finds each one exactly
    // once for deletion.
    for (auto p = bySource_.Begin(); !p.IsEnd(); p.Next()) all.push_back(p.Get());
    bySource_.Clear();
    byTarget_.Clear();
    for (Record *r : all) delete r;
}

void KUIDRemapTable::Save(TStream &stream) const {
    BodyWriter out(stream, 64u << 10);
    // Version 0 is written and requested targets are not saved, so a reload goes through Add and
    // requested becomes the resolved target.
    out.PutU32(0);
    for (auto p = bySource_.Begin(); !p.IsEnd(); p.Next()) {
        out.PutKUID(p->resolved);
        out.PutKUID(p->source);
    }
    out.PutKUID(KUID::Null());
}


bool KUIDRemapTable::Load(TStream &stream) {
    Clear();
    uint32_t version = 0;
    if (!ReadU32(stream, version)) return false;
    for (;;) {
        KUID target, source, requested;
        if (!ReadKUID(stream, target)) break;
        if (target.IsNull()) return true;
        if (!ReadKUID(stream, source)) break;
        bool added;
        // Any nonzero version carries a third KUID per record, the requested target.
        if (version != 0) {
            if (!ReadKUID(stream, requested)) break;
            added = AddStored(source, target, requested);
        } else {
            added = Add(source, target);
        }
        if (!added) break;
    }
    // A short stream or a refused record discards everything read so far, not just the bad entry.
    Clear();
    return false;
}
