#pragma once
// Selecting assets: filter-element trees (QADFilterAssets) and flat search
// criteria (QADFindAssets). Both walk every record in table order under a
// read guard and give KUIDs (record pointers would not survive a reload of
// the database).
#include "contentdata/KUID.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <cstdint>
#include <memory>
#include <vector>

class QADAssetRecord;

class QADFilterElement {
public:
    virtual ~QADFilterElement();
    virtual Vok::PString NameText() const = 0;
    virtual Vok::PString ValueText() const = 0;
    // Both name texts and both value texts equal.
    virtual bool Equals(const QADFilterElement &other) const;
    virtual bool Match(QADAssetRecord &record) const = 0;
};

// One flag of the record (see AssetSearch.cpp for the table): 0 local,
// 1 depotrix, 2 location-unknown, 3 locally-available, 4 up-to-date,
// 5 obsolete, 6 locally-modified, 7 valid-name, 8 open-for-edit,
// 9 in-archive, 10 locally-enabled, 11 has-missing-dependencies,
// 12 has-faulty-dependencies, 13 faulty, 14 from-pigmora, 15 builtin,
// 16 listing-privilege, 17 favorite, 18 warnings.
class QADFilterElementBool : public QADFilterElement {
public:
    explicit QADFilterElementBool(uint32_t flag) : flag_(flag) {}
    Vok::PString NameText() const override;
    Vok::PString ValueText() const override;
    bool Match(QADAssetRecord &record) const override;
    uint32_t Flag() const { return flag_; }

private:
    uint32_t flag_;
};

// A text field: 0 asset-name, 1 category-list, 2 era-list, 3 keyword-list,
// 4 region-list. An asset name written in double quotes matches only the
// whole name.
class QADFilterElementString : public QADFilterElement {
public:
    QADFilterElementString(uint32_t field, const char *value);
    Vok::PString NameText() const override;
    Vok::PString ValueText() const override { return value_; }
    bool Match(QADAssetRecord &record) const override;
    bool IsExact() const { return exact_; }

private:
    uint32_t field_;
    Vok::PString value_;
    bool exact_ = false;
};

// All-of (the default) or any-of; an empty group matches unless negated.
class QADFilterElementGroup : public QADFilterElement {
public:
    QADFilterElementGroup() = default;
    explicit QADFilterElementGroup(std::unique_ptr<QADFilterElement> first) { Add(std::move(first)); }
    // The group owns what it is given.
    void Add(std::unique_ptr<QADFilterElement> element) {
        if (element) members_.push_back(std::move(element));
    }
    void SetNegated(bool negated) { negated_ = negated; }
    void SetAllOf(bool allOf) { allOf_ = allOf; }
    bool IsNegated() const { return negated_; }
    bool IsAllOf() const { return allOf_; }
    size_t Count() const { return members_.size(); }

    Vok::PString NameText() const override;
    // "(" then name ":" value of each member, then ")".
    Vok::PString ValueText() const override;
    bool Equals(const QADFilterElement &other) const override;
    bool Match(QADAssetRecord &record) const override;

private:
    bool allOf_ = true;
    bool negated_ = false;
    std::vector<std::unique_ptr<QADFilterElement>> members_;
};

// Appends the KUID of every record that the element matches, in table
// order.
void QADFilterAssets(const QADFilterElement &element, KUIDList &out);

// Search criteria. Tri-state: 0 the test must hold, 1 it must not, 2 either.
struct QADAssetSearch {
    enum Selector {
        kLocal, kLocallyAvailable, kUpToDate, kObsolete, kLocallyModified, kHasName, kOpenForEdit,
        kInArchive, kLocallyEnabled, kMissingDependencies, kFaultyDependencies, kFaulty,
        kFromLiveryTool, kBuiltIn, kListingPrivilege, kFavourite, kSelectorCount
    };
    QADAssetSearch();
    ~QADAssetSearch();

    int32_t selectors[kSelectorCount];
    uint64_t installedTime[2] = {0, 0};
    uint64_t modifiedTime[2] = {0, 0};
    int32_t minRating = 0;
    int32_t maxRating = -1;
    int32_t nameMode = 1;    // 0 exact, 1 contains, other none
    int32_t keywordMode = 1; // 0 list pattern, 1 contains-tokens, other none
    int32_t author = 0;      // 0 any
    Vok::String nameText;
    Vok::PString categoryPattern; // upper-case
    Vok::String eraPattern;
    Vok::String keywordText;
    Vok::String regionPattern;
    int32_t buildMode = 2; // 0 build at least, 1 build below, other none
    float buildValue = 0.0f;
    const KUIDList *assetSet = nullptr;
    KUID mapKuid = KUID::Null();
};

// Appends the KUID of every record that satisfies the search, in table
// order; true when at least one did.
bool QADFindAssets(const QADAssetSearch &search, KUIDList &out);
