// The asset record: filling from a configuration, keywords, the stream
// form, locations and the cached tests.
#include "kelvaro/assetdb/AssetRecord.h"

#include "contentdata/InterfaceText.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "contentdata/Stream.h"
#include "kelvaro/assetdb/AssetText.h"
#include "kelvaro/assetdb/DatabaseCore.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/DependencyTable.h"
#include "kelvaro/assetdb/KeywordUtils.h"
#include "kelvaro/assetdb/StaticTables.h"
#include "kelvaro/assetdb/StreamHelpers.h"
#include "vokbase/Sync.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <thread>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

using namespace AssetStream;
using AssetTables::ConfigWordName;

namespace {

using assettext::Text;

Vok::String Lower(const char *text) {
    std::string s(text ? text : "");
    for (char &c : s) c = Vok::AsciiToLower(c);
    return s.empty() ? Vok::String() : Vok::String(s.c_str(), int(s.size()));
}

Vok::String Upper(const char *text) {
    std::string s(text ? text : "");
    for (char &c : s) c = Vok::AsciiToUpper(c);
    return s.empty() ? Vok::String() : Vok::String(s.c_str(), int(s.size()));
}

Vok::String MakeString(const std::string &s) {
    return s.empty() ? Vok::String() : Vok::String(s.c_str(), int(s.size()));
}

Vok::PString Word(const char *text) { return Vok::PString(text); }

// The tag names a record is filled from, pooled once: a rebuild fills a
// record from every asset's configuration, and pooling a name costs a hash
// and the pool's lock.
struct RecordWords {
    Vok::PString morvexBuild{"morvex-build"}, kind{"kind"}, categoryRegion{"category-region"}, kuid{"kuid"},
        mapKuid{"map-kuid"}, secret{"secret"};
    Vok::PString names[3] = {Vok::PString("username"), Vok::PString("name"), Vok::PString("asset-filename")};
};

const RecordWords &Words() {
    static const RecordWords words;
    return words;
}

// A value's text as GetString gives it, not pooled (a record copies the few
// values it reads from each configuration; pooling each costs a hash and the
// pool's lock): a string's bytes up to its first NUL; any other type as
// GetString converts it.
std::string StringText(const ACSChunkRef &config, const Vok::PString &name) {
    return config.GetStringText(name);
}

// Sets or clears bits of an atomic bit set in one step.
void SetBits(std::atomic<uint8_t> &bits, uint8_t clear, uint8_t set) {
    uint8_t old = bits.load();
    while (!bits.compare_exchange_weak(old, uint8_t((old & ~clear) | set))) {
    }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

// ---------------------------------------------------------------------------
// Copy

QADAssetRecord::QADAssetRecord(const QADAssetRecord &other) { *this = other; }

QADAssetRecord &QADAssetRecord::operator=(const QADAssetRecord &other) {
    if (this == &other) return *this;
    // The copy holds the other's loaded bytes too: their texts are shared
    // as they lie.
    loadedBytes_ = other.loadedBytes_;
    kuid = other.kuid;
    categories.ShareFrom(other.categories);
    regions.ShareFrom(other.regions);
    eras.ShareFrom(other.eras);
    size = other.size;
    filesChecksum = other.filesChecksum;
    build = other.build;
    editingFolder.ShareFrom(other.editingFolder);
    installedPath.ShareFrom(other.installedPath);
    library = other.library;
    localFolder.ShareFrom(other.localFolder);
    mapKuid = other.mapKuid;
    flags.store(other.flags.load());
    stateFlags.store(other.stateFlags.load());
    obsoleteStamp.store(other.obsoleteStamp.load());
    links.store(uint8_t(other.links.load() & 0x1F));
    hasScripts = other.hasScripts;
    rating = other.rating;
    installedTime = other.installedTime;
    modifiedTime = other.modifiedTime;
    description.ShareFrom(other.description);
    userKeywords.ShareFrom(other.userKeywords);
    name.ShareFrom(other.name);
    nameOverride.ShareFrom(other.nameOverride);
    // A list not built yet is built for the copy when it is asked for.
    if (other.keywordState_.load(std::memory_order_acquire) == kKeywordsBuilt) {
        keywordList_ = other.keywordList_;
        keywordState_.store(kKeywordsBuilt, std::memory_order_release);
    } else {
        keywordList_ = Vok::String();
        keywordState_.store(kKeywordsStale, std::memory_order_release);
    }
    return *this;
}

// ---------------------------------------------------------------------------
// Names and builds

namespace {
int32_t TruncatedHundredths(float hundredths) {
    if (std::isnan(hundredths)) return 0;
    if (!(hundredths > -2147483648.0f && hundredths < 2147483648.0f)) return hundredths > 0 ? INT32_MAX : INT32_MIN;
    return int32_t(hundredths);
}
} // namespace

int32_t ConfigBuildHundredths(float configBuild) {
    return TruncatedHundredths((configBuild + 0.005f) * 100.0f);
}

int32_t StoredBuildHundredths(float build) { return TruncatedHundredths(build * 100.0f); }

float ConfigBuildValue(const ACSChunkRef &config) {
    const float value = config.GetFloat(Words().morvexBuild, 0.0f);
    if (value >= 1.0f && value < 100.0f) return value;
    if (config.HasChild(ConfigWordName(AssetTables::kWordMeshTable)) ||
        config.HasChild(ConfigWordName(AssetTables::kWordClass)) ||
        config.HasChild(ConfigWordName(AssetTables::kWordScriptClass)))
        return 2.0f;
    return 1.3f;
}

float BuildFromConfig(const ACSChunkRef &config) {
    const float value = config.GetFloat(Words().morvexBuild, 0.0f);
    if (value >= 1.0f && value < 100.0f) return value + 0.005f;
    return ConfigBuildValue(config);
}

Vok::String NormaliseAssetName(const char *name, float configBuild) {
    std::string s(name ? name : "");
    if (ConfigBuildHundredths(configBuild) < 290)
        for (char &c : s)
            if (c == '_') c = ' ';
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    s = s.substr(b, e - b);
    // One pair of quotes around the name goes (a lone quote is part of
    // the name, as in 12" gauge).
    auto isQuote = [](char c) { return c == '"' || c == '\''; };
    if (s.size() >= 2 && isQuote(s.front()) && isQuote(s.back())) s = s.substr(1, s.size() - 2);
    if (s.empty()) return Vok::String(GetInterfaceText(Vok::PString("$cm_general_untitled")));
    return MakeString(s);
}

namespace {
Vok::PString FirstNameText(const ACSChunkRef &config) {
    for (const Vok::PString &key : Words().names) {
        Vok::PString v = config.GetString(key);
        if (v.Length() > 0) return v;
    }
    return Vok::PString();
}
} // namespace

Vok::String GetAssetNameFromConfig(const ACSChunkRef &config) {
    return NormaliseAssetName(Text(FirstNameText(config)), ConfigBuildValue(config));
}

// ---------------------------------------------------------------------------
// Filling from a configuration

namespace {

// The category list derived from the configuration.
Vok::String DeriveCategories(const ACSChunkRef &config) {
    const Vok::String kind = Lower(StringText(config, Words().kind).c_str());
    const Vok::String categoryClass(StringText(config, ConfigWordName(AssetTables::kWordCategoryClass)).c_str());

    // 1. The candidate from the legacy code.
    Vok::String candidate(AssetTables::LegacyTypeToCategory(kind, categoryClass));

    // 2. The type text.
    const bool isTrack = config.GetInt(ConfigWordName(AssetTables::kWordIsTrack), 0) != 0;
    const bool trackside = config.HasChild(ConfigWordName(AssetTables::kWordTrackside)) ||
                           strcmp(Text(kind), "mojunction") == 0 || strcmp(Text(kind), "speedboard") == 0 ||
                           strcmp(Text(kind), "signal") == 0;
    std::string type = Text(Lower(StringText(config, ConfigWordName(AssetTables::kWordType)).c_str()));
    if (type == "trackside") type.clear();
    if (isTrack)
        type += ";track";
    else if (config.GetInt(ConfigWordName(AssetTables::kWordIsRoad), 0) != 0)
        type += ";road";
    else if (trackside)
        type += ";trackside";
    else if (config.HasChild(ConfigWordName(AssetTables::kWordIsTrack)))
        type += ";road";
    if (strcmp(Text(kind), "traincar") == 0) {
        if (config.GetInt(ConfigWordName(AssetTables::kWordTender), 0) != 0)
            type += ";tender";
        else if (config.GetInt(ConfigWordName(AssetTables::kWordEngine), -1) == 1)
            type += ";locomotive";
        else
            type += ";rollingstock";
    }
    const Vok::String fromKind = CategoryForKindText(Text(kind), type.c_str());

    // 3. The candidate stands only when it agrees with the configuration.
    Vok::String list;
    bool keep = candidate.Length() > 0;
    if (keep) {
        const char *back = AssetTables::KindFromCategories(candidate);
        if (back[0] && strcmp(back, Text(kind)) != 0) keep = false;
        if (ListHasEntry(candidate, "TO") != trackside) keep = false;
        if (ListHasEntry(candidate, "TK") != isTrack) keep = false;
    }
    list = keep ? AppendMissingTokens(candidate, fromKind) : fromKind;

    // 4. "TO" follows the trackside test.
    const bool hasTO = ListHasEntry(list, "TO");
    if (trackside && !hasTO) {
        list = AppendMissingTokens(list, "TO");
    } else if (!trackside && hasTO) {
        Vok::String without;
        CollectMissingTokens(list, "TO", without);
        list = without;
    }

    // 5. The asset's own categories.
    const std::string custom = StringText(config, ConfigWordName(AssetTables::kWordCustomCategoryList));
    if (!custom.empty() && custom.size() <= 64) list = AppendMissingTokens(list, Upper(custom.c_str()));
    return list;
}

// A region text as a code: a known code stays, a region name gives its
// code; anything else gives "".
Vok::String ConvertRegion(const char *text) {
    std::string s = Text(Upper(text));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (AssetTables::IsRegionCode(s.c_str())) return MakeString(s);
    return AssetTables::RegionCodeText(AssetTables::RegionCodeForName(s.c_str()));
}

void AddRegion(Vok::String &list, const char *text) {
    const Vok::String code = ConvertRegion(text);
    if (code.Length() > 0 && !ListHasEntry(list, code)) AppendListToken(code, list);
}

Vok::String DeriveRegions(const ACSChunkRef &config, float configBuild) {
    if (config.HasChild(Words().categoryRegion))
        return Vok::String(StringText(config, Words().categoryRegion).c_str());
    Vok::String list;
    if (config.HasChild(ConfigWordName(AssetTables::kWordCategoryRegion0))) {
        for (int i = 0;; ++i) {
            char key[32];
            snprintf(key, sizeof(key), "category-region-%d", i);
            const Vok::PString v = config.GetString(Word(key));
            if (v.Length() == 0) break;
            AddRegion(list, Text(v));
        }
        if (ConfigBuildHundredths(configBuild) < 250 && strcmp(Text(list), "TO") == 0) list = Vok::String("00");
        return list;
    }
    if (config.HasChild(ConfigWordName(AssetTables::kWordRegion))) {
        const Vok::PString v = config.GetString(ConfigWordName(AssetTables::kWordRegion));
        if (Text(v)[0] != '<') AddRegion(list, Text(v));
        return list;
    }
    if (config.HasChild(ConfigWordName(AssetTables::kWordOrigin)))
        AddRegion(list, StringText(config, ConfigWordName(AssetTables::kWordOrigin)).c_str());
    return list;
}

Vok::String DeriveEras(const ACSChunkRef &config) {
    if (config.HasChild(ConfigWordName(AssetTables::kWordCategoryEra)))
        return Vok::String(StringText(config, ConfigWordName(AssetTables::kWordCategoryEra)).c_str());
    std::string list; // grows geometrically: many eras stay linear
    for (int i = 0;; ++i) {
        char key[32];
        snprintf(key, sizeof(key), "category-era-%d", i);
        const Vok::PString v = config.GetString(Word(key));
        if (v.Length() == 0) break;
        std::string s = Text(v);
        size_t b = 0, e = s.size();
        while (b < e && s[b] == ' ') ++b;
        while (e > b && s[e - 1] == ' ') --e;
        s = s.substr(b, e - b);
        if (!s.empty() && (s.back() == 's' || s.back() == 'S')) s.pop_back();
        bool digits = s.size() == 2 || s.size() == 4;
        for (char c : s) digits = digits && c >= '0' && c <= '9';
        if (!digits) continue;
        if (!list.empty()) list += ';';
        list += s;
    }
    return MakeString(list);
}

} // namespace

bool QADAssetRecord::FillFromConfig(const ACSChunkRef &config, bool takeKUID) {
    if (config.IsEmpty() || config.IsNull()) return false;
    if (takeKUID) {
        const KUID k = config.GetKUID(Words().kuid, KUID::Null());
        if (k.IsNull()) return false;
        kuid = k;
    }
    // The build first: the name and the regions depend on the
    // configuration's own value, the privileges on the stored build.
    const float configBuild = ConfigBuildValue(config);
    const float newBuild = BuildFromConfig(config);

    categories = DeriveCategories(config);
    name = NormaliseAssetName(Text(FirstNameText(config)), configBuild);
    regions = DeriveRegions(config, configBuild);
    eras = DeriveEras(config);

    Vok::String keywords(StringText(config, ConfigWordName(AssetTables::kWordCategoryKeyword)).c_str());
    if (keywords.Length() == 0) keywords = NormaliseKeywords(StringText(config, ConfigWordName(AssetTables::kWordCompany)).c_str());
    userKeywords = Lower(keywords);

    mapKuid = ListHasEntry(categories, "SS") ? config.GetKUID(Words().mapKuid, KUID::Null()) : KUID::Null();
    if (size == -1) size = ComputeSize();
    build = newBuild;

    const std::string productType = StringText(config, ConfigWordName(AssetTables::kWordProductType));
    const bool reskin = !productType.empty() && Vok::AsciiCompareIgnoreCase(productType.c_str(), "reskin") == 0;
    SetBits(flags, kFromPigmora | kInArchiveValid, reskin ? kFromPigmora : 0);

    // Privileges.
    const ACSChunkRef privileges = config.GetContainer(ConfigWordName(AssetTables::kWordPrivileges));
    const bool hasPrivileges = !privileges.IsEmpty() && !privileges.IsNull();
    const bool hasSecret = config.HasChild(Words().secret);
    const bool secret = config.GetInt(Words().secret, 0) != 0;
    uint8_t p = 0;
    if (StoredBuildHundredths(build) >= 250 || hasPrivileges) {
        auto permit = [&](int word) {
            return hasPrivileges ? privileges.GetInt(ConfigWordName(word), 1) != 0 : true;
        };
        if (IsBuiltIn()) {
            if (permit(AssetTables::kWordPermitCommit)) p |= kCommitPermitted;
            if (permit(AssetTables::kWordPermitEdit)) p |= kEditPermitted;
        } else {
            p |= kCommitPermitted | kEditPermitted;
        }
        if (permit(AssetTables::kWordPermitListing)) p |= kListingPrivilege;
        if (hasSecret) p = uint8_t(secret ? (p & ~kListingPrivilege) : (p | kListingPrivilege));
    } else {
        p = kCommitPermitted | kEditPermitted;
        const bool isTemplate = Vok::AsciiCompareIgnoreCase(productType.c_str(), "template") == 0;
        if (!secret && !isTemplate) p |= kListingPrivilege;
    }
    uint8_t old = links.load();
    while (!links.compare_exchange_weak(old, uint8_t((old & 0x03) | p))) {
    }

    // Built on first use: a refresh of the record builds it anyway.
    DropKeywordList();
    return true;
}

void QADAssetRecord::BuildKeywordList() {
    keywordList_ = MakeKeywordList();
    keywordState_.store(kKeywordsBuilt, std::memory_order_release);
}

void QADAssetRecord::DropKeywordList() {
    keywordList_ = Vok::String();
    keywordState_.store(kKeywordsStale, std::memory_order_release);
}

const Vok::String &QADAssetRecord::KeywordList() const {
    if (keywordState_.load(std::memory_order_acquire) == kKeywordsBuilt) return keywordList_;
    uint8_t state = kKeywordsStale;
    if (keywordState_.compare_exchange_strong(state, kKeywordsBuilding, std::memory_order_acquire)) {
        try {
            keywordList_ = MakeKeywordList();
        } catch (...) {
            keywordState_.store(kKeywordsStale, std::memory_order_release);
            throw;
        }
        keywordState_.store(kKeywordsBuilt, std::memory_order_release);
        return keywordList_;
    }
    // Another reader builds it: a short wait.
    while (keywordState_.load(std::memory_order_acquire) != kKeywordsBuilt) {
        if (keywordState_.load(std::memory_order_acquire) == kKeywordsStale) return KeywordList();
        std::this_thread::yield();
    }
    return keywordList_;
}

Vok::String QADAssetRecord::MakeKeywordList() const {
    // The display name's words (as NormaliseKeywords makes them, without a
    // trailing separator), then the user keywords and the words of some
    // categories that the list lacks; built in one buffer big enough for
    // all of them.
    static constexpr struct {
        const char *code;
        std::string_view word;
    } kExtras[] = {{"ACTV", "interactive"}, {"LOCO", "locomotive"}, {"TEND", "tender"}, {"ROLL", "rollingstock"}};
    static constexpr size_t kExtrasRoom = [] {
        size_t n = 0;
        for (const auto &x : kExtras) n += 1 + x.word.size();
        return n;
    }();
    const char *name = Text(DisplayName());
    const char *keywords = Text(userKeywords);
    const size_t nameLength = strlen(name), keywordsLength = strlen(keywords);
    thread_local std::string buffer;
    // Name, ';' and every keyword, ';' and each extra word, and the NUL.
    const size_t room = nameLength + keywordsLength + 1 + kExtrasRoom + 1;
    if (buffer.size() < room) buffer.resize(room);
    char *list = buffer.data();
    size_t length = 0;
    bool atSeparator = true;
    for (const char *p = name; *p; ++p) {
        if (IsKeywordSeparator(*p)) {
            if (!atSeparator) list[length++] = ';';
            atSeparator = true;
        } else {
            list[length++] = Vok::AsciiToLower(*p);
            atSeparator = false;
        }
    }
    while (length && list[length - 1] == ';') --length;
    list[length] = 0;
    // A long list is looked up through a hash set of its entries (views
    // into the buffer, which does not move), so that merging stays linear;
    // a short one is searched as it stands.
    const bool hashed = keywordsLength > 256;
    std::unordered_set<std::string_view> entries;
    if (hashed)
        for (size_t at = 0; at < length;) {
            size_t n = 0;
            while (at + n < length && list[at + n] != ';') ++n;
            if (n) entries.insert(std::string_view(list + at, n));
            at += n + 1;
        }
    auto add = [&](const char *entry, size_t n) {
        if (n == 0) return;
        if (hashed ? entries.count(std::string_view(entry, n)) != 0 : ListHasEntry(list, entry, n)) return;
        if (length) list[length++] = ';';
        memcpy(list + length, entry, n);
        if (hashed) entries.insert(std::string_view(list + length, n));
        length += n;
        list[length] = 0;
    };
    for (const char *p = keywords; *p;) {
        size_t n = 0;
        while (p[n] && p[n] != ';') ++n;
        add(p, n);
        p += n;
        if (*p) ++p;
    }
    // The codes found in one pass over the categories.
    unsigned found = 0;
    for (const char *p = Text(categories); *p;) {
        size_t n = 0;
        while (p[n] && p[n] != ';') ++n;
        if (n == 4)
            for (unsigned k = 0; k < 4; ++k)
                if (memcmp(p, kExtras[k].code, 4) == 0) found |= 1u << k;
        p += n;
        if (*p) ++p;
    }
    for (unsigned k = 0; k < 4; ++k)
        if (found & (1u << k)) add(kExtras[k].word.data(), kExtras[k].word.size());
    return length ? Vok::String(list, int(length)) : Vok::String();
}

void QADAssetRecord::PrefetchTexts() const {
    // Texts left in the loaded bytes are not touched when the record goes.
    for (const Vok::RecordText *t : {&categories, &regions, &eras, &editingFolder, &installedPath, &localFolder,
                                     &description, &userKeywords, &name, &nameOverride})
        if (!t->InBlock())
            if (const char *p = *t) __builtin_prefetch(p);
    if (const char *p = keywordList_) __builtin_prefetch(p);
}

QADAssetRecord::ReleaseBatch::~ReleaseBatch() {
    if (Vok::PString::cache) Vok::PString::cache->DropReferences(library_, libraryCount_);
}

void QADAssetRecord::ReleaseBatch::Take(QADAssetRecord &record) {
    blocks_.Take(record.loadedBytes_);
    Vok::PStringCache::Node *node = record.library.Detach();
    if (!node) return;
    if (node != library_) {
        if (Vok::PString::cache) Vok::PString::cache->DropReferences(library_, libraryCount_);
        library_ = node;
        libraryCount_ = 0;
    }
    ++libraryCount_;
}

// ---------------------------------------------------------------------------
// Stream form

void QADAssetRecord::Save(TStream &s, int32_t version) const {
    BodyWriter out(s, 1024);
    Save(out, version, GetDatabase().changeCounter.load());
}

namespace {
// Byte i is bit i of the bits (0 or 1), lowest first.
uint64_t BitsAsBytes(uint8_t bits) {
    const uint64_t each = (uint64_t(bits) * 0x0101010101010101ull) & 0x8040201008040201ull;
    return ((each + 0x7F7F7F7F7F7F7F7Full) >> 7) & 0x0101010101010101ull;
}
} // namespace

void QADAssetRecord::Save(BodyWriter &s, int32_t version, int32_t changeCounter) const {
    // The texts in stored order: the first nine, then the last two.
    const char *const text[11] = {TextBytes(categories),    TextBytes(name),      TextBytes(regions),
                                  TextBytes(eras),          TextBytes(userKeywords), TextBytes(editingFolder),
                                  TextBytes(installedPath), TextBytes(library),   TextBytes(localFolder),
                                  TextBytes(description),   TextBytes(nameOverride)};
    const uint32_t length[11] = {uint32_t(categories.Length()),    uint32_t(name.Length()),
                                 uint32_t(regions.Length()),       uint32_t(eras.Length()),
                                 uint32_t(userKeywords.Length()),  uint32_t(editingFolder.Length()),
                                 uint32_t(installedPath.Length()), uint32_t(library.Length()),
                                 uint32_t(localFolder.Length()),   uint32_t(description.Length()),
                                 uint32_t(nameOverride.Length())};
    // Two KUIDs, 8 flag bits, at most 8 state bits, the stamp, 5 link
    // bits, scripts, size, build, rating, two times, the checksum.
    uint32_t bound = 16 + 8 + 8 + 1 + 5 + 1 + 4 + 4 + 1 + 8 + 8 + 4;
    for (const uint32_t n : length) bound += StoredTextBytes(n);
    uint8_t *p = s.Reserve(bound);
    p = StoreKUID(p, kuid);
    for (int i = 0; i < 9; ++i) p = StoreText(p, text[i], length[i]);
    p = StoreKUID(p, mapKuid);
    p = StoreU64(p, BitsAsBytes(flags.load()));
    const uint8_t st = stateFlags.load();
    for (int i = 0; i < 8; ++i) {
        if (i == 4 && version <= 27) continue;
        if (i == 7 && version <= 22) continue;
        p = StoreU8(p, (st >> i) & 1);
    }
    if (version > 22) p = StoreU8(p, obsoleteStamp.load() == changeCounter ? 1 : 0);
    const uint8_t l = links.load();
    p = StoreU8(p, (l >> 2) & 1);
    p = StoreU8(p, (l >> 3) & 1);
    p = StoreU8(p, (l >> 4) & 1);
    if (version > 28) {
        p = StoreU8(p, l & 1);
        p = StoreU8(p, (l >> 1) & 1);
    }
    if (version > 32) p = StoreU8(p, hasScripts ? 1 : 0);
    p = StoreU32(p, uint32_t(size));
    p = StoreF32(p, build);
    p = StoreU8(p, rating);
    p = StoreU64(p, installedTime);
    p = StoreU64(p, modifiedTime);
    p = StoreText(p, text[9], length[9]);
    p = StoreText(p, text[10], length[10]);
    if (version > 20) p = StoreU32(p, uint32_t(filesChecksum));
    s.Advance(p);
}

bool QADAssetRecord::Load(TStream &s, int32_t version, int32_t changeCounter, SharedTexts *shared) {
    if (version < 20) return false;
    // A record is a few hundred bytes: read ahead in a small window, the
    // bytes past the record given back.
    BodyReader reader(s, nullptr, 1024);
    const bool ok = Load(reader, version, changeCounter, shared);
    reader.Finish();
    return ok && s.GetError() == 0;
}

namespace {
// Bytes of the record's fixed fields between the map KUID and the
// description in a file version.
uint32_t FixedFieldBytes(int32_t version) {
    uint32_t n = 8 + 8; // flag bits, state bits
    if (version <= 27) --n;
    if (version <= 22) --n;
    if (version > 22) ++n; // stamp current
    n += version > 28 ? 5 : 3;
    if (version > 32) ++n; // scripts
    return n + 4 + 4 + 1 + 8 + 8;
}

// One bit per byte of the eight at p, set where the byte is not 0 (the
// first byte in bit 0): bit 7 of each byte marks a byte not 0 (exact, no
// carry between bytes), and the multiplication gathers the eight marks
// into the top byte (each lands on its own bit, no two products meet).
uint8_t NonZeroBits(const uint8_t *p) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t v = LoadU64(p);
    const uint64_t nonZero = (((v & kLow7) + kLow7) | v) & ~kLow7;
    return uint8_t(((nonZero >> 7) * 0x0102040810204080ull) >> 56);
}
} // namespace

bool QADAssetRecord::Load(BodyReader &s, int32_t version, int32_t changeCounter, SharedTexts *shared) {
    if (version < 20) return false;
    const uint8_t *p = s.Take(8);
    if (!p) return false;
    kuid = KUID::Unpack(LoadU32(p + 4), LoadU32(p));
    // Most records leave several texts empty: those are taken here, with
    // no call. The others are left in a reader's kept bytes (the record
    // holds its block) or copied.
    auto read = [&](Vok::RecordText &text) {
        if (s.TakeEmptyText()) {
            if (!text.IsSharedEmpty()) text.Clear();
            return true;
        }
        return ReadRecordText(s, text);
    };
    auto readPooled = [&](Vok::PString &text) {
        if (s.TakeEmptyText()) {
            if (text.GetNode()) text = Vok::PString();
            return true;
        }
        return shared ? shared->ReadPooled(s, text) : ReadText(s, text);
    };
    if (s.Block() && !(loadedBytes_ == s.Block())) {
        // Texts of a block loaded before go with it (a record read again
        // from another file), even when this read fails half way.
        if (loadedBytes_)
            for (Vok::RecordText *t : {&categories, &regions, &eras, &editingFolder, &installedPath, &localFolder,
                                       &description, &userKeywords, &name, &nameOverride})
                if (t->InBlock()) t->Clear();
        loadedBytes_ = s.ShareBlock();
    }
    if (!read(categories) || !read(name) || !read(regions) || !read(eras) || !read(userKeywords) ||
        !read(editingFolder) || !read(installedPath) || !readPooled(library) || !read(localFolder))
        return false;
    if (!(p = s.Take(8))) return false;
    mapKuid = KUID::Unpack(LoadU32(p + 4), LoadU32(p));
    if (!(p = s.Take(FixedFieldBytes(version)))) return false;
    uint8_t f = NonZeroBits(p);
    p += 8;
    uint8_t st = 0;
    if (version > 27) {
        st = NonZeroBits(p);
        p += 8;
    } else {
        for (int i = 0; i < 8; ++i) {
            if (i == 4) continue;
            if (i == 7 && version <= 22) continue;
            st |= uint8_t((*p++ ? 1 : 0) << i);
        }
    }
    bool stampCurrent = false;
    if (version > 22) stampCurrent = *p++ != 0;
    uint8_t l = uint8_t((p[0] ? 0x04 : 0) | (p[1] ? 0x08 : 0) | (p[2] ? 0x10 : 0));
    p += 3;
    if (version > 28) {
        l = uint8_t(l | (p[0] ? 0x01 : 0) | (p[1] ? 0x02 : 0));
        p += 2;
    }
    if (version > 32) hasScripts = *p++ != 0;
    size = int32_t(LoadU32(p));
    const uint32_t buildBits = LoadU32(p + 4);
    static_assert(sizeof(float) == 4);
    __builtin_memcpy(&build, &buildBits, 4);
    rating = p[8];
    installedTime = LoadU64(p + 9);
    modifiedTime = LoadU64(p + 17);
    if (!read(description) || !read(nameOverride)) return false;
    if (version > 20) {
        if (!(p = s.Take(4))) return false;
        filesChecksum = int32_t(LoadU32(p));
    }

    // Locations come from outside: each must name exactly one asset folder
    // of its kind, or it is dropped (the record stays, as for a folder that
    // is gone).
    auto check = [&](Vok::RecordText &where, AssetLocationKind kind, const char *what) {
        if (!where.Length()) return true;
        if (CheckStoredLocation(kind, kuid, Text(library), where)) return true;
        MorvexLogError("QADAssetRecord::Load> %s of %s dropped: \"%s\"", what, Text(kuid.ToLogText()), Text(where));
        where.Clear();
        return false;
    };
    if (editingFolder.Length()) check(editingFolder, AssetLocationKind::Editing, "editing folder");
    if (localFolder.Length()) check(localFolder, AssetLocationKind::Local, "local folder");
    if (installedPath.Length() && !IsAssetLibraryName(Text(library))) {
        MorvexLogError("QADAssetRecord::Load> library of %s dropped: \"%s\"", Text(kuid.ToLogText()), Text(library));
        installedPath.Clear();
    }
    if (installedPath.Length()) check(installedPath, AssetLocationKind::Installed, "installed path");
    if (!installedPath.Length()) library = Vok::PString();

    // Bits valid only with an installed path.
    if (installedPath.Length() == 0) {
        f = uint8_t(f & ~kKeptInstalled);
        st = uint8_t(st & ~kBuiltIn);
    }
    // The record is its loader's alone (a fresh record of the load, or one
    // under the write guard, whose release orders these for the readers):
    // plain stores, no fence each.
    flags.store(f, std::memory_order_relaxed);
    stateFlags.store(st, std::memory_order_relaxed);
    links.store(l, std::memory_order_relaxed);
    obsoleteStamp.store(stampCurrent ? changeCounter : 0, std::memory_order_relaxed);
    return true;
}

// ---------------------------------------------------------------------------
// Locations

namespace {
// Whether text is exactly the literal (compared in line: the load asks
// this of every record).
template <size_t N> bool IsText(const char *text, const char (&literal)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (text[i] != literal[i]) return false;
    return true;
}
template <size_t N> bool StartsWith(const char *text, const char (&literal)[N]) {
    for (size_t i = 0; i + 1 < N; ++i)
        if (text[i] != literal[i]) return false;
    return true;
}
} // namespace

bool IsAssetLibraryName(const char *library) {
    if (!library) return false;
    switch (library[0]) {
    case 'l':
        return IsText(library, "local");
    case 'b':
        if (library[1] == 'a') return IsText(library, "base");
        return StartsWith(library, "builtin/") && library[8] >= '1' && library[8] <= '9' && !library[9];
    default:
        return false;
    }
}

namespace {

bool SameIgnoringCase(std::string_view a, const char *b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (Vok::AsciiToLower(a[i]) != Vok::AsciiToLower(b[i])) return false;
    return true;
}

// "hash-XX" for each hash, as a little-endian word of its eight bytes (a
// NUL last), and the case bit of each letter in it: a folder name of any
// case ORed with the bits is the word (a digit or '-' must match as it is).
struct HashFolderWords {
    uint64_t name[256];
    uint64_t caseBits[256];
};
constexpr HashFolderWords MakeHashFolderWords() {
    HashFolderWords w{};
    constexpr char kHex[] = "0123456789abcdef";
    for (unsigned h = 0; h < 256; ++h) {
        const char text[7] = {'h', 'a', 's', 'h', '-', kHex[h >> 4], kHex[h & 15]};
        for (unsigned i = 0; i < 7; ++i) {
            w.name[h] |= uint64_t(uint8_t(text[i])) << (8 * i);
            if (text[i] >= 'a' && text[i] <= 'z') w.caseBits[h] |= uint64_t(0x20) << (8 * i);
        }
    }
    return w;
}
constexpr HashFolderWords kHashFolderWords = MakeHashFolderWords();

// "hash-XX" of the KUID (the folder HashFolderName names), any case: the
// seven bytes compared in one word.
bool IsHashFolderOf(std::string_view part, const KUID &kuid) {
    if (part.size() != 7) return false;
    uint32_t x = uint32_t(kuid.userId) ^ uint32_t(kuid.contentId);
    x ^= x >> 16;
    const uint32_t h = (x ^ (x >> 8)) & 0xFF;
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first byte is the lowest");
    uint64_t have = 0;
    std::memcpy(&have, part.data(), 7);
    return (have | kHashFolderWords.caseBits[h]) == kHashFolderWords.name[h];
}

} // namespace

namespace {

constexpr size_t kMaxLocationParts = 8;

// The bytes before the first byte that ends a part of a location (NUL,
// either separator) or refuses it (':'). With padded, 16 bytes may be read
// from any place up to the NUL (a text left in a loaded block), so they
// are looked at 16 at a time.
size_t PartLength(const char *p, bool padded) {
    static constexpr auto kStops = [] {
        std::array<bool, 256> stops{};
        stops[0] = stops['/'] = stops['\\'] = stops[':'] = true;
        return stops;
    }();
    size_t n = 0;
#ifdef __SSE2__
    if (padded) {
        const __m128i slash = _mm_set1_epi8('/'), back = _mm_set1_epi8('\\'), colon = _mm_set1_epi8(':');
        const __m128i zero = _mm_setzero_si128();
        for (;; n += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + n));
            const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, slash)),
                                              _mm_or_si128(_mm_cmpeq_epi8(v, back), _mm_cmpeq_epi8(v, colon)));
            if (const unsigned hits = unsigned(_mm_movemask_epi8(stop))) return n + size_t(__builtin_ctz(hits));
        }
    }
#endif
    (void)padded;
    while (!kStops[uint8_t(p[n])]) ++n;
    return n;
}

// Whether the count parts of a location (none empty, "." or "..") are the
// ones its kind asks for.
bool PartsFitKind(AssetLocationKind kind, const KUID &kuid, const char *library, const std::string_view *parts,
                  size_t count) {
    switch (kind) {
    case AssetLocationKind::Editing:
        return count == 2 && SameIgnoringCase(parts[0], "editing");
    case AssetLocationKind::Local:
        return count == 3 && SameIgnoringCase(parts[0], "local") && IsHashFolderOf(parts[1], kuid);
    case AssetLocationKind::Installed:
        if (!IsAssetLibraryName(library)) return false;
        if (IsText(library, "local")) return count == 2 && IsHashFolderOf(parts[0], kuid);
        return count == 1;
    }
    return false;
}

// The parts of a sound location (see NormaliseAssetLocation) in parts,
// their number in count; asStored tells whether the path is already the
// form kept ('/' between the parts and nothing else), so that a location
// read as it was saved needs no text of its own. False when refused.
bool SoundLocationParts(AssetLocationKind kind, const KUID &kuid, const char *library, const char *path,
                        std::string_view (&parts)[kMaxLocationParts], size_t &count, bool &asStored,
                        bool padded = false) {
    count = 0;
    asStored = true;
    if (!path || !path[0] || path[0] == '/' || path[0] == '\\') return false;
    for (const char *p = path; *p;) {
        const size_t n = PartLength(p, padded);
        if (p[n] == ':') return false;
        const std::string_view part(p, n);
        p += n;
        if (*p) {
            // A separator: only a single '/' between two parts stays as it is.
            if (*p == '\\' || !p[1]) asStored = false;
            ++p;
        }
        const bool dots = n >= 1 && n <= 2 && part[0] == '.' && (n == 1 || part[1] == '.');
        if (n == 0 || (dots && n == 1)) {
            asStored = false;
            continue;
        }
        if (dots) {
            if (count == 0) return false;
            --count;
            asStored = false;
            continue;
        }
        if (count == kMaxLocationParts) return false;
        parts[count++] = part;
    }
    return PartsFitKind(kind, kuid, library, parts, count);
}

void JoinParts(const std::string_view *parts, size_t count, std::string &out) {
    out.clear();
    for (size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out.append(parts[i]);
    }
}

} // namespace

bool NormaliseAssetLocation(AssetLocationKind kind, const KUID &kuid, const char *library, const char *path,
                            std::string &normalised) {
    normalised.clear();
    std::string_view parts[kMaxLocationParts];
    size_t count = 0;
    bool asStored = false;
    if (!SoundLocationParts(kind, kuid, library, path, parts, count, asStored)) return false;
    JoinParts(parts, count, normalised);
    return true;
}

namespace {

// A location of n bytes lying in a loaded block (16 bytes may be read from
// any place up to its NUL) that is already in the kept form and sound,
// told in one pass over its bytes: no '\\' or ':', no empty part, no part
// starting with '.', and the parts its kind asks for. False when it is
// not plainly so; the full check decides then.
bool PlainlyKeptAndSound(AssetLocationKind kind, const KUID &kuid, const char *library, const char *p, size_t n) {
#ifdef __SSE2__
    if (n == 0 || n > 4096) return false;
    // Every kind has at most three parts.
    size_t slashes[2];
    size_t count = 0;
    const __m128i slash = _mm_set1_epi8('/'), back = _mm_set1_epi8('\\'), colon = _mm_set1_epi8(':');
    for (size_t k = 0; k < n; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
        const unsigned live = n - k >= 16 ? 0xFFFFu : (1u << (n - k)) - 1;
        if (unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, back), _mm_cmpeq_epi8(v, colon)))) & live)
            return false;
        for (unsigned at = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash))) & live; at; at &= at - 1) {
            if (count == 2) return false;
            slashes[count++] = k + size_t(__builtin_ctz(at));
        }
    }
    std::string_view parts[3];
    size_t from = 0;
    for (size_t i = 0; i <= count; ++i) {
        const size_t to = i < count ? slashes[i] : n;
        if (to == from || p[from] == '.') return false;
        parts[i] = std::string_view(p + from, to - from);
        from = to + 1;
    }
    return PartsFitKind(kind, kuid, library, parts, count + 1);
#else
    (void)kind, (void)kuid, (void)library, (void)p, (void)n;
#endif
    return false;
}

} // namespace

bool CheckStoredLocation(AssetLocationKind kind, const KUID &kuid, const char *library, Vok::RecordText &location) {
    // A location saved by this program is in the kept form: most are told
    // sound in one pass.
    if (location.InBlock() && PlainlyKeptAndSound(kind, kuid, library, Text(location), size_t(location.Length())))
        return true;
    std::string_view parts[kMaxLocationParts];
    size_t count = 0;
    bool asStored = false;
    if (!SoundLocationParts(kind, kuid, library, Text(location), parts, count, asStored, location.InBlock()))
        return false;
    if (!asStored) {
        // The kept form is never longer than the stored one: a location in
        // the loaded block (another writer's form, '\\' between the parts)
        // takes it where it lies, without a text of its own.
        thread_local std::string normal;
        JoinParts(parts, count, normal);
        if (location.InBlock() && !normal.empty() && normal.size() <= size_t(location.Length()))
            location.ShortenInBlock(normal.data(), normal.size());
        else
            location = MakeString(normal);
    }
    return true;
}

bool HasSoundLocation(const QADAssetRecord &record, AssetLocationKind kind) {
    const Vok::RecordText &where = kind == AssetLocationKind::Editing ? record.editingFolder
                               : kind == AssetLocationKind::Local ? record.localFolder
                                                                  : record.installedPath;
    if (!where.Length()) return false;
    std::string_view parts[kMaxLocationParts];
    size_t count = 0;
    bool asStored = false;
    return SoundLocationParts(kind, record.kuid, Text(record.library), Text(where), parts, count, asStored) &&
           asStored;
}

namespace {
// The path relative to the content root, without a trailing separator;
// false when it cannot be made relative.
bool RelativeToRoot(const char *path, Vok::String &out) {
    if (!path || !path[0]) return false;
    Vok::File::Path p(path);
    const Vok::File::Path root = GetContentRootPath();
    if (!p.MakeRelativeTo(root)) return false;
    std::string s = static_cast<const char *>(p);
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    if (s.empty()) return false;
    out = MakeString(s);
    return true;
}
} // namespace

bool QADAssetRecord::SetEditingFolder(const char *path) {
    Vok::String rel;
    if (!RelativeToRoot(path, rel)) return false;
    editingFolder = rel;
    if (modifiedTime == 0) modifiedTime = Vok::Time::TimeStamp();
    if (installedTime == 0) installedTime = Vok::Time::TimeStamp();
    return true;
}

void QADAssetRecord::ClearEditingFolder() { editingFolder.Clear(); }

bool QADAssetRecord::SetLocalFolder(const char *path) {
    Vok::String rel;
    if (!RelativeToRoot(path, rel)) return false;
    localFolder = rel;
    filesChecksum = 0;
    return true;
}

void QADAssetRecord::ClearLocalFolder() {
    localFolder = Vok::String();
    filesChecksum = 0;
}

void QADAssetRecord::ClearInstalledLocation() {
    library = Vok::PString();
    installedPath = Vok::String();
    if (localFolder.Length() == 0) filesChecksum = 0;
    SetBits(stateFlags, kBuiltIn, 0);
    SetBits(flags, kKeptInstalled, 0);
}

void QADAssetRecord::ConvertLocalOnly() {
    if (installedPath.Length() != 0 || localFolder.Length() <= 6) return;
    installedPath = Vok::String(Text(localFolder) + 6);
    library = Vok::PString("local");
    localFolder = Vok::String();
}

int32_t QADAssetRecord::ComputeSize() const {
    // The local folder first; a built-in asset without one counts 0; else
    // the installed location, inside its library's archive when it has one.
    if (!localFolder.Length() && IsBuiltIn()) return 0;
    return SizeFromFilesSize(ComputeFilesSize(*this));
}

int32_t QADAssetRecord::SizeFromFilesSize(int64_t filesSize) const {
    if (!localFolder.Length() && IsBuiltIn()) return 0;
    if (filesSize < 0) return -1;
    return filesSize > INT32_MAX ? INT32_MAX : int32_t(filesSize);
}

bool QADAssetRecord::HasScripts(const char *folder) {
    std::error_code ec;
    if (!folder) return false;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string ext = it->path().extension().string();
        for (char &c : ext) c = Vok::AsciiToLower(c);
        if (ext == ".gs" || ext == ".gse") return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Cached tests

bool QADAssetRecord::IsObsolete() {
    const int32_t counter = GetDatabase().changeCounter.load();
    if (obsoleteStamp.load() != counter) {
        const KUID resolved = GetDatabase().resolution.Resolve(kuid);
        const bool obsolete = !resolved.IsNull() && resolved != kuid;
        SetBits(stateFlags, kObsolete, obsolete ? kObsolete : 0);
        obsoleteStamp.store(counter);
    }
    return (stateFlags.load() & kObsolete) != 0;
}

bool QADAssetRecord::IsUpToDate() const {
    const KUID resolved = GetDatabase().resolution.Resolve(kuid);
    return resolved.IsNull() || resolved == kuid;
}

namespace {
// Computes both dependency caches of the record; false when its
// dependencies cannot be told (no collector).
bool ComputeDependencyStates(QADAssetRecord &record) {
    DependencyCollector collect = GetDependencyCollector();
    if (!collect) return false;
    KUIDList deps;
    if (!collect(record, deps)) return false;
    bool missing = false, faulty = false;
    for (const KUID &k : deps) {
        const QADAssetRecord *found = FindRecord(k);
        if (!found) {
            missing = true;
            continue;
        }
        const KUID resolved = ResolveKUID(k);
        if (resolved != k && !FindRecord(resolved)) missing = true;
        if ((found->stateFlags.load() & QADAssetRecord::kFaulty) && found->IsLocallyAvailable()) faulty = true;
    }
    SetBits(record.stateFlags, QADAssetRecord::kMissingDeps | QADAssetRecord::kFaultyDeps,
            uint8_t(QADAssetRecord::kMissingDepsValid | QADAssetRecord::kFaultyDepsValid |
                    (missing ? QADAssetRecord::kMissingDeps : 0) | (faulty ? QADAssetRecord::kFaultyDeps : 0)));
    MarkDatabaseChanged(kDirtyDependencyStates);
    return true;
}
} // namespace

bool QADAssetRecord::HasMissingDependencies() {
    if (!(stateFlags.load() & kMissingDepsValid) && IsLocal()) ComputeDependencyStates(*this);
    return (stateFlags.load() & (kMissingDepsValid | kMissingDeps)) == (kMissingDepsValid | kMissingDeps);
}

bool QADAssetRecord::HasFaultyDependencies() {
    if (!(stateFlags.load() & kFaultyDepsValid) && IsLocal()) ComputeDependencyStates(*this);
    return (stateFlags.load() & (kFaultyDepsValid | kFaultyDeps)) == (kFaultyDepsValid | kFaultyDeps);
}

bool QADAssetRecord::IsInArchive() {
    if (!(flags.load() & kInArchiveValid)) {
        const bool in = ArchiveRecordListContains(*this);
        SetBits(flags, kInArchive, uint8_t(kInArchiveValid | (in ? kInArchive : 0)));
    }
    return (flags.load() & kInArchive) != 0;
}

bool QADAssetRecord::MergeLocations(const QADAssetRecord &other) {
    if (other.kuid != kuid) return false;
    auto agree = [](const Vok::RecordText &a, const Vok::RecordText &b) {
        return a.Length() == 0 || b.Length() == 0 || strcmp(a, b) == 0;
    };
    if (!agree(editingFolder, other.editingFolder) || !agree(localFolder, other.localFolder)) return false;
    if (installedPath.Length() && other.installedPath.Length() &&
        (strcmp(installedPath, other.installedPath) != 0 || library != other.library))
        return false;
    if (editingFolder.Length() == 0) editingFolder = other.editingFolder;
    if (localFolder.Length() == 0) localFolder = other.localFolder;
    if (installedPath.Length() == 0 && other.installedPath.Length()) {
        installedPath = other.installedPath;
        library = other.library;
    }
    const uint8_t of = other.flags.load();
    SetBits(flags, kInArchiveValid, uint8_t(of & (kOnDownloadService | kKeptInstalled)));
    SetBits(stateFlags, 0, uint8_t(other.stateFlags.load() & kBuiltIn));
    return true;
}
