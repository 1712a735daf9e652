#pragma once
// The database's fixed vocabulary: world regions with their two-letter
// codes, asset categories, asset kinds with the category codes that stand
// for them, the legacy two-letter type codes of old configurations, the
// category-code patterns with their type words, and the configuration words
// the database reads.
//
// Category codes are upper-case tokens joined by ";" (TR;TV;LOCO); tables
// that map codes to something else match them with MatchCategoryList
// (KeywordUtils.h), so the pattern TK;BRG needs both tokens. The tables are
// constant and may be read from any thread.
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <cstdint>

namespace AssetTables {

// A region code holds two letters: the first in bits 8-15, the second in
// bits 0-7, blanks in bits 16-31 (AD is 0x20204144). 0 means none.
constexpr uint32_t RegionCode(char a, char b) {
    return 0x20200000u | (uint32_t(uint8_t(a)) << 8) | uint32_t(uint8_t(b));
}

struct Region {
    uint32_t code;
    const char *name;
};
struct Category {
    const char *codes;
    const char *displayName;
    int32_t flag;
};
struct Kind {
    const char *kind;        // "" ends the table
    const char *legacyWords; // ";"-separated pattern, possibly empty
    const char *codes;
};
struct LegacyKindCode {
    const char *kind; // null: any kind; the last record has null code too
    const char *code;
    const char *codes;
};
struct CategoryType {
    const char *pattern; // the last record has "" here
    const char *type;
    int32_t priority;
};

constexpr int kRegionCount = 264;
constexpr int kCategoryCount = 36;
constexpr int kKindCount = 54;
constexpr int kLegacyKindCodeCount = 163;
constexpr int kCategoryTypeCount = 26;
constexpr int kConfigWordCount = 28;

extern const Region kRegions[kRegionCount];
extern const Category kCategories[kCategoryCount];
extern const Kind kKinds[kKindCount];
extern const LegacyKindCode kLegacyKindCodes[kLegacyKindCodeCount];
extern const CategoryType kCategoryTypes[kCategoryTypeCount];

// The region's code as two characters ("" for 0).
Vok::String RegionCodeText(uint32_t code);
// True when text is exactly two characters that are a region's code.
bool IsRegionCode(const char *text);
// The code of the first region whose name equals text, ignoring ASCII
// case; 0 when none does.
uint32_t RegionCodeForName(const char *text);
// A search's region text: used as it stands when its first two characters
// are a region's code; else looked up as a region name and replaced by its
// code; else "".
Vok::String RegionPatternFromText(const char *text);

// The kind word of the first kinds record whose category codes, used as a
// pattern, match the category text; "" when none does.
const char *KindFromCategories(const char *categories);
// The type word of the category-types record of highest priority whose
// pattern matches the category text (on equal priority the earlier record
// stays); "" when none matches.
const char *CategoryTypeFromCategories(const char *categories);
// The category codes of the first legacy record whose code equals code and
// whose kind is none or equals kind, both ignoring ASCII case; an empty or
// null kind matches every record. "" when no record applies.
const char *LegacyTypeToCategory(const char *kind, const char *code);

// The configuration words, interned once on first use, in this order.
enum ConfigWord : int {
    kWordCategoryClass,
    kWordCategoryRegion0,
    kWordOrigin,
    kWordMeshTable,
    kWordClass,
    kWordScriptClass,
    kWordRegion,
    kWordKuidTable,
    kWordType,
    kWordIsTrack,
    kWordIsRoad,
    kWordIsFreeway,
    kWordTrackside,
    kWordProductType,
    kWordCategoryEra,
    kWordCategoryKeyword,
    kWordCompany,
    kWordPrivileges,
    kWordPermitCommit,
    kWordPermitEdit,
    kWordPermitListing,
    kWordEngine,
    kWordTraincar,
    kWordTender,
    kWordMojunction,
    kWordSpeedboard,
    kWordSignal,
    kWordCustomCategoryList,
};
const Vok::PString &ConfigWordName(int word);
// The texts of the words, in order (for the count and order checks).
extern const char *const kConfigWords[kConfigWordCount];

} // namespace AssetTables
