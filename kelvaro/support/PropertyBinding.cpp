/*
 * Implements the property types' out-of-line members. The MorvexProperty base does nothing:
 * Release reports no deletion, FromText ignores its text and ToText writes the empty text.
 * MorvexPropertyAssetID keeps a KUID, counts its holders through Vok::ReferenceCount and reads and
 * writes the KUID's tag text. MorvexPropertyRef::ToString reads a held property's text through the
 * virtual ToText.
 */
#include "kelvaro/support/PropertyBinding.h"

IdentifiableType::~IdentifiableType() = default;

MorvexProperty::~MorvexProperty() = default;

bool MorvexProperty::Release() { return false; }

void MorvexProperty::FromText(const Vok::PString &) {}

void MorvexProperty::ToText(Vok::PString &out) const { out = Vok::PString(); }

MorvexPropertyRefCounted::~MorvexPropertyRefCounted() = default;

MorvexPropertyAssetID::MorvexPropertyAssetID(const Vok::PString &name, int32_t userId, int32_t contentId,
                                             int32_t version)
    : MorvexProperty(name), value(userId, contentId, version) {
    // Takes the maker's first reference, which MorvexPropertyRef::Adopt later takes over without
    // adding another.
    Vok::ReferenceCount::AddReference();
}

MorvexPropertyAssetID::~MorvexPropertyAssetID() = default;

MorvexProperty *MorvexPropertyAssetID::AddReference() {
    Vok::ReferenceCount::AddReference();
    return this;
}

// The result comes straight from ReleaseReference, so a true return means the object is gone and
// the caller must not touch it again.
bool MorvexPropertyAssetID::Release() { return Vok::ReferenceCount::ReleaseReference(); }

void MorvexPropertyAssetID::FromText(const Vok::PString &text) { value = KUID::Parse(text, false); }

void MorvexPropertyAssetID::ToText(Vok::PString &out) const { out = value.ToTagText(); }

Vok::PString MorvexPropertyRef::ToString() const {
    Vok::PString out;
    // An empty handle leaves out as the default PString, so callers get empty text rather than a
    // null dereference.
    if (property_) property_->ToText(out);
    return out;
}
