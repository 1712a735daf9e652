/*
 * Two ways of choosing asset records, each tested against every record in the database's asset
 * list. The first is a tree of filter elements: single flag tests, text-field tests, and groups
 * that combine them with all-of or any-of and may negate the result. The second is a flat
 * QADAssetSearch whose tests all must pass. Both use FlagHolds for the record flags and the
 * keyword helpers for list fields. Both append matching KUIDs to the caller's list without
 * clearing it, and add nothing when the guard is not held.
 */
#include "kelvaro/assetdb/AssetSearch.h"

#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/AssetText.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/KeywordUtils.h"
#include "kelvaro/assetdb/StaticTables.h"

#include <cstring>
#include <strings.h>

using Vok::PString;

namespace {

using assettext::Text;

// value occurs in text, ignoring ASCII case.
bool ContainsIgnoringCase(const char *text, const char *value) {
    // An empty value matches any text. Otherwise every start position of text is tried with a
    // case-blind compare of the value's length.
    const size_t n = std::strlen(value);
    if (n == 0) return true;
    for (const char *p = text; *p; ++p)
        if (strncasecmp(p, value, n) == 0) return true;
    return false;
}

// The position of each name is the flag number that FlagHolds tests, and
// QADFilterElementBool::NameText looks names up here.
const char *const kFlagNames[] = {
    "local", "depotrix", "location-unknown", "locally-available", "up-to-date", "obsolete", "locally-modified",
    "valid-name", "open-for-edit", "in-archive", "locally-enabled", "has-missing-dependencies",
    "has-faulty-dependencies", "faulty", "from-pigmora", "builtin", "listing-privilege", "favorite", "warnings"};
constexpr uint32_t kFlagCount = sizeof kFlagNames / sizeof kFlagNames[0];

// The flag bytes are loaded once per call. Flags 1 and 2 split the non-local records by the
// download-service bit, so at most one of 0, 1 and 2 holds for a record. An unknown flag number
// never matches.
bool FlagHolds(uint32_t flag, QADAssetRecord &r) {
    const uint8_t flags = r.flags.load();
    const uint8_t state = r.stateFlags.load();
    switch (flag) {
    case 0: return r.IsLocal();
    case 1: return (flags & QADAssetRecord::kOnDownloadService) && !r.IsLocal();
    case 2: return !r.IsLocal() && !(flags & QADAssetRecord::kOnDownloadService);
    case 3: return r.IsLocallyAvailable();
    case 4: return r.IsUpToDate();
    case 5: return r.IsObsolete();
    case 6: return r.localFolder.Length() != 0;
    case 7: return r.DisplayName().Length() != 0;
    case 8: return r.editingFolder.Length() != 0;
    case 9: return r.IsInArchive();
    case 10: return (flags & QADAssetRecord::kLocallyEnabled) != 0;
    case 11: return r.HasMissingDependencies();
    case 12: return r.HasFaultyDependencies();
    case 13: return (state & QADAssetRecord::kFaulty) && r.IsLocallyAvailable();
    case 14: return (flags & QADAssetRecord::kFromPigmora) != 0;
    case 15: return (state & QADAssetRecord::kBuiltIn) != 0;
    case 16: return (r.links.load() & QADAssetRecord::kListingPrivilege) != 0;
    case 17: return (flags & QADAssetRecord::kFavourite) != 0;
    case 18: return (state & QADAssetRecord::kWarnings) && r.IsLocallyAvailable();
    default: return false;
    }
}

// A tri-state test: 2 passes; 0 needs the test true, 1 false.
bool TriState(int32_t selector, bool value) { return selector == 2 || (selector == 0) == value; }

} // namespace

QADFilterElement::~QADFilterElement() = default;

// Only the texts are compared, so elements of different classes with equal name and value texts
// count as equal.
bool QADFilterElement::Equals(const QADFilterElement &other) const {
    return NameText() == other.NameText() && ValueText() == other.ValueText();
}

// A flag past the table is named "unknown", and its Match is always false.
PString QADFilterElementBool::NameText() const { return PString(flag_ < kFlagCount ? kFlagNames[flag_] : "unknown"); }
PString QADFilterElementBool::ValueText() const { return PString("true"); }
bool QADFilterElementBool::Match(QADAssetRecord &record) const { return FlagHolds(flag_, record); }

QADFilterElementString::QADFilterElementString(uint32_t field, const char *value) : field_(field) {
    const char *v = value ? value : "";
    const size_t n = std::strlen(v);
    // Only the asset-name field takes quotes. For example, "Oak" in quotes becomes value Oak with
    // an exact match. A lone quote character is shorter than two and is kept as typed.
    if (field == 0 && n >= 2 && v[0] == '"' && v[n - 1] == '"') {
        exact_ = true;
        value_ = PString(std::string(v + 1, n - 2).c_str());
    } else {
        value_ = PString(v);
    }
}

PString QADFilterElementString::NameText() const {
    static const char *const kNames[] = {"asset-name", "category-list", "era-list", "keyword-list", "region-list"};
    return PString(field_ < 5 ? kNames[field_] : "unknown");
}

// An unquoted empty name matches every record. Fields 1, 2 and 4 treat the value as a pattern
// against the record's list, and field 3 needs the value's tokens in the keyword list.
bool QADFilterElementString::Match(QADAssetRecord &r) const {
    const char *value = Text(value_);
    switch (field_) {
    case 0:
        return exact_ ? strcasecmp(Text(r.DisplayName()), value) == 0 : ContainsIgnoringCase(Text(r.DisplayName()), value);
    case 1: return MatchCategoryList(value, Text(r.categories));
    case 2: return MatchCategoryList(value, Text(r.eras));
    case 3: return ContainsTokens(value, Text(r.KeywordList()));
    case 4: return MatchCategoryList(value, Text(r.regions));
    default: return false;
    }
}

PString QADFilterElementGroup::NameText() const { return PString("group"); }

// Members are joined with no separator, so two flags give "(local:truefavorite:true)". Negation
// and all-of do not appear in the text.
PString QADFilterElementGroup::ValueText() const {
    std::string text = "(";
    for (const auto &m : members_) {
        text += Text(m->NameText());
        text += ':';
        text += Text(m->ValueText());
    }
    text += ')';
    return PString(text.c_str());
}

// Members are compared in position order. Each pair is tested both ways because a nested group's
// Equals checks its class, while the base Equals compares only texts.
bool QADFilterElementGroup::Equals(const QADFilterElement &other) const {
    const auto *g = dynamic_cast<const QADFilterElementGroup *>(&other);
    if (!g || g->members_.size() != members_.size() || g->negated_ != negated_ || g->allOf_ != allOf_) return false;
    for (size_t i = 0; i < members_.size(); ++i)
        if (!members_[i]->Equals(*g->members_[i]) || !g->members_[i]->Equals(*members_[i])) return false;
    return true;
}

// Evaluation stops at the first member that decides the result: a failure in all-of, a success in
// any-of. Negation then flips that answer.
bool QADFilterElementGroup::Match(QADAssetRecord &record) const {
    if (members_.empty()) return !negated_;
    if (allOf_) {
        for (const auto &m : members_)
            if (!m->Match(record)) return negated_;
        return !negated_;
    }
    for (const auto &m : members_)
        if (m->Match(record)) return !negated_;
    return negated_;
}

// If the guard cannot be taken, out is left untouched and the caller gets no sign of it.
void QADFilterAssets(const QADFilterElement &element, KUIDList &out) {
    QADDatabaseGuard guard(false, 0);
    if (!guard.IsHeld()) return;
    for (QADAssetRecord *record : GetDatabase().assetList)
        if (element.Match(*record)) out.Add(record->kuid);
}

// ---------------------------------------------------------------------------

QADAssetSearch::QADAssetSearch() {
    // Every selector starts at 2. With the other defaults (rating max below min, build mode 2,
    // empty texts), a fresh search matches every record.
    for (int32_t &selector : selectors) selector = 2;
}

QADAssetSearch::~QADAssetSearch() = default;

namespace {

// A zero bound is open. With range {100, 0}, value 50 fails and 500 passes.
bool InRange(uint64_t value, const uint64_t range[2]) {
    if (range[0] != 0 && value < range[0]) return false;
    if (range[1] != 0 && value > range[1]) return false;
    return true;
}

// Tests run in a fixed order and stop at the first failure. For some selectors, FlagHolds is
// called only when the selector is not 2.
bool Matches(const QADAssetSearch &s, QADAssetRecord &r, const char *region, const KUID &mapKuid) {
    using S = QADAssetSearch;
    if (!TriState(s.selectors[S::kLocal], FlagHolds(0, r))) return false;
    if (!TriState(s.selectors[S::kLocallyAvailable], FlagHolds(3, r))) return false;
    if (s.categoryPattern.Length() && !MatchCategoryList(Text(s.categoryPattern), Text(r.categories))) return false;
    if (!TriState(s.selectors[S::kLocallyModified], FlagHolds(6, r))) return false;
    if (!TriState(s.selectors[S::kOpenForEdit], FlagHolds(8, r))) return false;
    if (s.selectors[S::kInArchive] != 2 && !TriState(s.selectors[S::kInArchive], FlagHolds(9, r))) return false;
    if (!TriState(s.selectors[S::kLocallyEnabled], FlagHolds(10, r))) return false;
    if (s.buildMode == 0 && !(r.build >= s.buildValue)) return false;
    if (s.buildMode == 1 && !(r.build < s.buildValue)) return false;
    if (!InRange(r.installedTime, s.installedTime) || !InRange(r.modifiedTime, s.modifiedTime)) return false;
    // The rating test applies only when max is at least min. With min 3 and max 5, a rating of 2
    // fails.
    if (s.maxRating >= s.minRating && (int32_t(r.rating) < s.minRating || int32_t(r.rating) > s.maxRating))
        return false;
    if (!TriState(s.selectors[S::kHasName], FlagHolds(7, r))) return false;
    if (s.eraPattern.Length() && !MatchCategoryList(Text(s.eraPattern), Text(r.eras))) return false;
    // This tests region, the code already worked out by QADFindAssets, not the raw regionPattern
    // text.
    if (s.regionPattern.Length() && !MatchCategoryList(region, Text(r.regions))) return false;
    if (s.assetSet && !s.assetSet->Find(r.kuid)) return false;
    if (s.selectors[S::kUpToDate] != 2 && !TriState(s.selectors[S::kUpToDate], FlagHolds(4, r))) return false;
    if (s.selectors[S::kObsolete] != 2 && !TriState(s.selectors[S::kObsolete], FlagHolds(5, r))) return false;
    // In exact mode an empty nameText matches only records whose display name is empty.
    if (s.nameMode == 0 && strcasecmp(Text(r.DisplayName()), Text(s.nameText)) != 0) return false;
    if (s.nameMode == 1 && s.nameText.Length() && !ContainsIgnoringCase(Text(r.DisplayName()), Text(s.nameText)))
        return false;
    // The author is compared with the user number of the record's KUID.
    if (s.author != 0 && r.kuid.userId != s.author) return false;
    if (s.selectors[S::kMissingDependencies] != 2 && !TriState(s.selectors[S::kMissingDependencies], FlagHolds(11, r)))
        return false;
    if (s.selectors[S::kFaultyDependencies] != 2 && !TriState(s.selectors[S::kFaultyDependencies], FlagHolds(12, r)))
        return false;
    if (s.selectors[S::kFaulty] != 2 && !TriState(s.selectors[S::kFaulty], FlagHolds(13, r))) return false;
    if (!TriState(s.selectors[S::kFromLiveryTool], FlagHolds(14, r))) return false;
    if (!TriState(s.selectors[S::kBuiltIn], FlagHolds(15, r))) return false;
    if (!TriState(s.selectors[S::kListingPrivilege], FlagHolds(16, r))) return false;
    if (!TriState(s.selectors[S::kFavourite], FlagHolds(17, r))) return false;
    if (!mapKuid.IsNull() && ResolveKUID(r.mapKuid) != mapKuid) return false;
    if (s.keywordText.Length()) {
        if (s.keywordMode == 1 && !ContainsTokens(Text(s.keywordText), Text(r.KeywordList()))) return false;
        if (s.keywordMode == 0 && !MatchCategoryList(Text(s.keywordText), Text(r.KeywordList()))) return false;
    }
    return true;
}

} // namespace

// A false result means either that the guard was not held or that no record matched.
bool QADFindAssets(const QADAssetSearch &search, KUIDList &out) {
    QADDatabaseGuard guard(false, 0);
    if (!guard.IsHeld()) return false;
    // The region text is turned into a code once: a name becomes its code,
    // an unknown name the empty pattern (which matches every record).
    const Vok::String region =
        search.regionPattern.Length() ? AssetTables::RegionPatternFromText(Text(search.regionPattern)) : Vok::String();
    // The search's map KUID is resolved once here, while each record's map KUID is resolved in
    // turn inside Matches.
    const KUID mapKuid = ResolveKUID(search.mapKuid);
    bool any = false;
    for (QADAssetRecord *record : GetDatabase().assetList) {
        if (!Matches(search, *record, Text(region), mapKuid)) continue;
        out.Add(record->kuid);
        any = true;
    }
    return any;
}
