#pragma once
// Asset specifications registered in memory by the host program. A
// registered specification stands in for the asset of its KUID: reading an
// asset's configuration, committing and deleting ask the registry first.
// Nothing in this program makes a factory or a specification, so the
// registry stays empty and every lookup misses.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/KUID.h"
#include "vokbase/PString.h"

class GlimmeraxSpec {
public:
    explicit GlimmeraxSpec(const KUID &kuid) : kuid_(kuid) {}
    // Leaves the registry.
    virtual ~GlimmeraxSpec();
    GlimmeraxSpec(const GlimmeraxSpec &) = delete;
    GlimmeraxSpec &operator=(const GlimmeraxSpec &) = delete;
    // Called once, before the first use of a found specification.
    virtual void MarkPrepared() {}
    // The configuration the specification stands for; reading the asset's
    // configuration gives it in place of the record's.
    virtual ACSChunkRef GetConfig() const { return ACSChunkRef(); }
    // The commit notice: the asset of this KUID was committed.
    virtual void Committed() {}
    const KUID &GetKUID() const { return kuid_; }
    bool IsPrepared() const { return prepared_; }

private:
    friend GlimmeraxSpec *QADFindAndPrepareSpec(const KUID &kuid);
    KUID kuid_;
    bool prepared_ = false;
};

class GXSpecFactory {
public:
    explicit GXSpecFactory(const char *name);
    // Leaves the registry's factory list.
    virtual ~GXSpecFactory();
    GXSpecFactory(const GXSpecFactory &) = delete;
    GXSpecFactory &operator=(const GXSpecFactory &) = delete;
    virtual GlimmeraxSpec *Create(const KUID &kuid) = 0;
    const Vok::PString &GetName() const { return name_; }

private:
    Vok::PString name_;
};

// Made by QADOpenDatabase, emptied by QADCloseDatabase (every
// specification deleted).
void QADCreateSpecRegistry();
void QADDestroySpecRegistry();
// Registers a specification (the registry takes it); false without a
// registry, for the NULL or reserved KUID, or when the KUID has one.
bool QADRegisterSpec(GlimmeraxSpec *spec);
// The specification of the KUID; null for the NULL KUID, the reserved KUID
// (-1, -2, 127), without a registry, or when none is registered.
GlimmeraxSpec *QADFindSpec(const KUID &kuid);
// The same; a specification not yet prepared is prepared first.
GlimmeraxSpec *QADFindAndPrepareSpec(const KUID &kuid);
// After a commit: the KUID's specification, when one is registered, is told.
void QADSpecCommitNotice(const KUID &kuid);
// A delete of the asset deletes the KUID's specification; false when none
// was registered.
bool QADDeleteSpec(const KUID &kuid);
