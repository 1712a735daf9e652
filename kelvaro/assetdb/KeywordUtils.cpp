// List and pattern operations of the asset database.
#include "kelvaro/assetdb/KeywordUtils.h"

#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/StaticTables.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

namespace {

// Length of the token at p: up to ";" or "|" or the end.
size_t TokenLength(const char *p) {
    size_t n = 0;
    while (p[n] && p[n] != ';' && p[n] != '|') ++n;
    return n;
}

// The entry test of a pattern: token (n bytes) equals one whole entry of
// the data, which ends at its end or at a "|".
bool DataHasEntry(const char *data, const char *token, size_t n) {
    if (!data || !data[0] || data[0] == '|') return false;
    const char *p = data;
    for (;;) {
        size_t len = 0;
        while (p[len] && p[len] != ';' && p[len] != '|') ++len;
        if (len == n && memcmp(p, token, n) == 0) return true;
        if (p[len] != ';') return false;
        p += len + 1;
    }
}

void AppendEntry(Vok::String &list, const char *entry, size_t n) {
    if (n == 0) return;
    if (list.Length() > 0) list += ";";
    list += Vok::String(entry, int(n));
}

// Calls f(entry, length) for every non-empty ";" entry of list.
template <typename F>
void ForEachEntry(const char *list, F f) {
    if (!list) return;
    const char *p = list;
    while (*p) {
        size_t n = 0;
        while (p[n] && p[n] != ';') ++n;
        if (n) f(p, n);
        p += n;
        if (*p == ';') ++p;
    }
}

// Whether any '|'-separated alternative of the pattern holds: every
// ';'-separated token of it passes the test (tested left to right, up to
// the first that fails).
template <class Test>
bool AnyAlternativeHolds(const char *pattern, Test test) {
    const char *p = pattern;
    for (;;) {
        bool holds = true;
        while (*p && *p != '|') {
            if (*p == ';') {
                ++p;
                continue;
            }
            const size_t n = TokenLength(p);
            if (holds) holds = test(p, n);
            p += n;
        }
        if (holds) return true;
        if (*p != '|') return false;
        ++p;
    }
}

} // namespace

bool IsKeywordSeparator(char c) {
    switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '\'': case '(': case ')': case ',': case '|':
        return true;
    default:
        return false;
    }
}


bool ListHasEntry(const char *list, const char *entry, size_t entryLength) {
    if (!list || entryLength == 0) return false;
    const char *p = list;
    for (;;) {
        size_t len = 0;
        while (p[len] && p[len] != ';') ++len;
        if (len == entryLength && memcmp(p, entry, len) == 0) return true;
        if (!p[len]) return false;
        p += len + 1;
    }
}

bool MatchCategoryList(const char *pattern, const char *data) {
    if (!pattern || !pattern[0]) return true;
    return AnyAlternativeHolds(pattern, [&](const char *token, size_t n) {
        if (!data || !data[0]) return false; // no token is satisfied by empty data
        if (token[0] == '-') return !DataHasEntry(data, token + 1, n - 1);
        return DataHasEntry(data, token, n);
    });
}

bool ContainsTokens(const char *text, const char *data) {
    if (!text) return true;
    if (!data) data = "";
    return AnyAlternativeHolds(text, [&](const char *token, size_t n) {
        return std::string_view(data).find(std::string_view(token, n)) != std::string_view::npos;
    });
}

void AppendListToken(const char *position, Vok::String &list) {
    if (!position) return;
    AppendEntry(list, position, TokenLength(position));
}

Vok::String FirstListToken(const char *position) {
    if (!position) return Vok::String();
    const size_t n = TokenLength(position);
    return n ? Vok::String(position, int(n)) : Vok::String();
}

Vok::String NormaliseKeywords(const char *text) {
    std::string out;
    bool atSeparator = true;
    for (const char *p = text ? text : ""; *p; ++p) {
        if (IsKeywordSeparator(*p)) {
            if (!atSeparator) {
                out += ';';
                atSeparator = true;
            }
        } else {
            out += Vok::AsciiToLower(*p);
            atSeparator = false;
        }
    }
    return out.empty() ? Vok::String() : Vok::String(out.c_str(), int(out.size()));
}

namespace {
// The entries met so far, as views into the lists being merged (which
// outlive it): a short list is searched as it stands, a long one through a
// hash set, so that a merge stays linear without a string made per entry.
class SeenEntries {
public:
    // False when the entry was met before.
    bool Insert(std::string_view entry) {
        if (hashed_.empty()) {
            for (size_t i = 0; i < count_; ++i)
                if (few_[i] == entry) return false;
            if (count_ < kFew) {
                few_[count_++] = entry;
                return true;
            }
            hashed_.insert(few_.begin(), few_.end());
        }
        return hashed_.insert(entry).second;
    }

private:
    static constexpr size_t kFew = 16;
    std::array<std::string_view, kFew> few_;
    size_t count_ = 0;
    std::unordered_set<std::string_view> hashed_;
};
} // namespace

Vok::String AppendMissingTokens(const char *a, const char *b) {
    // a is kept as it stands (repeated entries too); b's entries follow.
    SeenEntries seen;
    ForEachEntry(a, [&](const char *e, size_t n) { seen.Insert(std::string_view(e, n)); });
    std::string text = a ? a : "";
    ForEachEntry(b, [&](const char *e, size_t n) {
        if (!seen.Insert(std::string_view(e, n))) return;
        if (!text.empty()) text += ';';
        text.append(e, n);
    });
    return text.empty() ? Vok::String() : Vok::String(text.c_str(), int(text.size()));
}

Vok::String AppendMissingHashTokens(const char *a, const char *b) {
    std::unordered_set<std::string> seen;
    ForEachEntry(a, [&](const char *e, size_t n) { seen.insert(std::string(e, n)); });
    std::string text = a ? a : "";
    ForEachEntry(b, [&](const char *e, size_t n) {
        std::string hashed = "#";
        hashed.append(e, n);
        if (!seen.insert(hashed).second) return;
        if (!text.empty()) text += ';';
        text += hashed;
    });
    return text.empty() ? Vok::String() : Vok::String(text.c_str(), int(text.size()));
}

void CollectMissingTokens(const char *source, const char *reference, Vok::String &out) {
    std::unordered_set<std::string> inReference;
    ForEachEntry(reference, [&](const char *e, size_t n) { inReference.insert(std::string(e, n)); });
    std::string text = static_cast<const char *>(out) ? static_cast<const char *>(out) : "";
    bool added = false;
    ForEachEntry(source, [&](const char *e, size_t n) {
        if (inReference.count(std::string(e, n))) return;
        if (!text.empty()) text += ';';
        text.append(e, n);
        added = true;
    });
    if (added) out = Vok::String(text.c_str(), int(text.size()));
}

namespace {

// The codes of the first kinds record that applies, or null.
const char *KindCodes(const char *kindText, const char *legacyText) {
    for (const AssetTables::Kind &k : AssetTables::kKinds) {
        if (!k.kind[0]) break;
        if (strcmp(k.kind, kindText) != 0) continue;
        if (!k.legacyWords[0] || MatchCategoryList(k.legacyWords, legacyText)) return k.codes;
    }
    return nullptr;
}

} // namespace

Vok::String CategoryForKind(const Vok::PString &kind, const char *legacyText) {
    return CategoryForKindText(kind.GetNode() ? static_cast<const char *>(kind) : "", legacyText);
}

Vok::String CategoryForKindText(const char *kindText, const char *legacyText) {
    if (!kindText) kindText = "";
    if (!legacyText) legacyText = "";
    // The answers for the pairs met last on this thread: a rebuild asks for
    // the same few kinds and type texts asset after asset, and each was a
    // walk of the kinds table.
    struct Answer {
        std::string kind, legacy;
        const char *codes = nullptr;
        bool set = false;
    };
    constexpr size_t kKept = 8;
    thread_local Answer answers[kKept];
    thread_local size_t next = 0;
    for (const Answer &a : answers)
        if (a.set && a.kind == kindText && a.legacy == legacyText)
            return a.codes ? Vok::String(a.codes) : Vok::String();
    const char *codes = KindCodes(kindText, legacyText);
    if (std::strlen(kindText) + std::strlen(legacyText) > 256) return codes ? Vok::String(codes) : Vok::String();
    Answer &put = answers[next++ % kKept];
    put.kind = kindText;
    put.legacy = legacyText;
    put.codes = codes;
    put.set = true;
    return codes ? Vok::String(codes) : Vok::String();
}

Vok::String GetCategoryTypeText(const QADAssetRecord &record) {
    return Vok::String(AssetTables::CategoryTypeFromCategories(record.categories));
}

void ResolveKUIDList(KUIDList &list) {
    KUIDList resolved;
    for (const KUID &k : list) {
        const KUID target = ResolveKUID(k);
        resolved.Add(target.IsNull() ? k : target);
    }
    list = std::move(resolved);
}

bool StringIsNotEmpty(const Vok::String *holder) { return holder && holder->Length() > 0; }
