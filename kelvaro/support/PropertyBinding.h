#pragma once
// Property bindings: named values that can be read and written as text.
//
// Results-log messages name the asset they concern through a property; the
// asset operations, the validation engine and the front end make one
// MorvexPropertyAssetID per asset they report on and pass it around in
// counted MorvexPropertyRef handles. The only kind of value in use is an
// asset's KUID.
//
// A MorvexPropertyAssetID is made with one reference, adopted by a handle,
// copied into messages and context stacks (each copy one more reference) and
// deleted when the last holder lets go. Counting is atomic, so handles may be
// copied and dropped on any thread.
#include "contentdata/KUID.h"
#include "vokbase/PString.h"
#include "vokbase/ReferenceCount.h"

#include <cstdint>
#include <utility>

// Base of the types that can be told apart at run time.
class IdentifiableType {
public:
    IdentifiableType() = default;
    IdentifiableType(const IdentifiableType &) = default;
    IdentifiableType &operator=(const IdentifiableType &) = default;
    virtual ~IdentifiableType();
};

// A named value with a text form. The base holds no value: it reads no text
// and writes the empty text.
class MorvexProperty : public IdentifiableType {
public:
    explicit MorvexProperty(const Vok::PString &name) : name(name) {}
    MorvexProperty(const MorvexProperty &) = delete;
    MorvexProperty &operator=(const MorvexProperty &) = delete;
    ~MorvexProperty() override;

    // One more reference; returns the property.
    virtual MorvexProperty *AddReference() = 0;
    // One reference less; true when the property was deleted. Nothing in the
    // base.
    virtual bool Release();
    // Sets the value from its text. Nothing in the base.
    virtual void FromText(const Vok::PString &text);
    // The value's text; empty in the base.
    virtual void ToText(Vok::PString &out) const;

    const Vok::PString &GetName() const { return name; }

protected:
    Vok::PString name;
};

// Gives a property its reference count (Vok::ReferenceCount): deleted when
// the count falls to 0.
class MorvexPropertyRefCounted : public Vok::ReferenceCount {
public:
    ~MorvexPropertyRefCounted() override;
};

// The KUID of an asset. Its text form is the KUID's tag text: "<kuid:%d:%d>",
// "<kuid2:%d:%d:%d>" or "<NULL>".
class MorvexPropertyAssetID : public MorvexProperty, public MorvexPropertyRefCounted {
public:
    // The name the asset operations give their properties.
    static constexpr const char *kAssetIdName = "AssetID";

    // Starts with one reference, held by its maker (see MorvexPropertyRef::Adopt).
    MorvexPropertyAssetID(const Vok::PString &name, int32_t userId, int32_t contentId, int32_t version);
    MorvexPropertyAssetID(const Vok::PString &name, const KUID &value)
        : MorvexPropertyAssetID(name, value.userId, value.contentId, value.version) {}
    ~MorvexPropertyAssetID() override;

    MorvexProperty *AddReference() override;
    bool Release() override;
    // value = KUID::Parse(text, false): text that does not parse (and the
    // empty text) gives the NULL KUID.
    void FromText(const Vok::PString &text) override;
    void ToText(Vok::PString &out) const override;

    const KUID &GetValue() const { return value; }

private:
    KUID value;
};

// A counted handle to a property, or empty.
class MorvexPropertyRef {
public:
    MorvexPropertyRef() = default;
    // Holds the same property, with one more reference.
    MorvexPropertyRef(const MorvexPropertyRef &other) : property_(other.property_) {
        if (property_) property_->AddReference();
    }
    MorvexPropertyRef(MorvexPropertyRef &&other) noexcept : property_(std::exchange(other.property_, nullptr)) {}
    MorvexPropertyRef &operator=(MorvexPropertyRef other) noexcept {
        std::swap(property_, other.property_);
        return *this;
    }
    // Releases the held property.
    ~MorvexPropertyRef() { Reset(); }

    // A handle to property with one more reference (empty for null).
    static MorvexPropertyRef FromProperty(MorvexProperty *property) {
        MorvexPropertyRef ref;
        if (property) ref.property_ = property->AddReference();
        return ref;
    }
    // A handle that takes over the reference its maker holds (a property just
    // made starts with one); no reference is added.
    static MorvexPropertyRef Adopt(MorvexProperty *property) {
        MorvexPropertyRef ref;
        ref.property_ = property;
        return ref;
    }

    // Lets the property go; the handle is empty afterwards.
    void Reset() {
        if (MorvexProperty *p = std::exchange(property_, nullptr)) p->Release();
    }

    // The property's text, or the empty string when the handle is empty.
    Vok::PString ToString() const;

    MorvexProperty *Get() const { return property_; }
    MorvexProperty *operator->() const { return property_; }
    bool IsEmpty() const { return property_ == nullptr; }
    explicit operator bool() const { return property_ != nullptr; }
    bool operator==(const MorvexPropertyRef &other) const { return property_ == other.property_; }

private:
    MorvexProperty *property_ = nullptr;
};
