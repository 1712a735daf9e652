// Finding the asset folders that two records name.
#include "kelvaro/assetdb/SharedFolders.h"

#include "kelvaro/assetdb/AssetText.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "vokbase/BulkMemory.h"

#include <cstdint>
#include <cstring>
#include <map>

namespace {

using assettext::Text;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Appends the compared form of location to out (which holds the form of
// the pieces before it, joined by '/').
void AppendComparable(std::string &out, std::string_view location) {
    size_t at = 0;
    while (at < location.size()) {
        size_t end = at;
        while (end < location.size() && !IsSeparator(location[end])) ++end;
        const std::string_view part = location.substr(at, end - at);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            for (char c : part) out += Lower(c);
        }
        at = end + 1;
    }
}

// The n bytes of in, ASCII capitals lowered, into out: eight bytes at a
// time (a byte of 0x41..0x5A without its top bit gets 0x20).
void LowerInto(char *out, const char *in, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, in + i, 8);
        const uint64_t low7 = w & (kOnes * 0x7F);
        // Bit 7 of each byte: its low seven bits are at least 'A', above 'Z'
        // (no sum carries into the next byte).
        const uint64_t atLeastA = low7 + kOnes * (0x80 - 'A');
        const uint64_t aboveZ = low7 + kOnes * (0x80 - 'Z' - 1);
        const uint64_t capital = atLeastA & ~aboveZ & ~w & (kOnes * 0x80);
        w |= capital >> 2;
        std::memcpy(out + i, &w, 8);
    }
    for (; i < n; ++i) out[i] = Lower(in[i]);
}

// Per byte of w, 0x80 where the byte is c and 0 elsewhere (exact).
uint64_t BytesOf(uint64_t w, char c) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t x = w ^ (0x0101010101010101ull * uint8_t(c));
    return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The bytes from the start of location, eight at a time, that hold no
// '.', no '\\' and no "//" (nor a '/' after one that ends the word before):
// what the check below need not look at byte by byte.
size_t PlainWords(std::string_view location) {
    size_t i = 0;
    for (; i + 8 <= location.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, location.data() + i, 8);
        if (BytesOf(w, '.') | BytesOf(w, '\\')) break;
        const uint64_t slash = BytesOf(w, '/');
        if (slash & (slash >> 8)) break;
        if (i && (slash & 0x80) && location[i - 1] == '/') break;
    }
    return i;
}

// Whether location is in the compared form but for case: parts joined by
// single '/', none empty or ".", no separator at either end.
bool PlainForm(std::string_view location) {
    if (location.empty() || location.front() == '/' || location.back() == '/') return false;
    // The bytes before start passed the test; the walk goes on from there
    // with the two bytes before it (a '/' before the first part).
    const size_t start = PlainWords(location);
    char before = start ? location[start - 1] : '/';
    char twoBefore = start >= 2 ? location[start - 2] : 0;
    for (size_t i = start; i < location.size(); ++i) {
        const char c = location[i];
        if (c == '\\') return false;
        // "//", "/./" and a leading "./" (before is '/' at the start).
        if (c == '/' && (before == '/' || (before == '.' && twoBefore == '/'))) return false;
        twoBefore = before;
        before = c;
    }
    // A last part ".".
    return !(before == '.' && twoBefore == '/');
}

// The compared forms of the record's folders, each handed to put(kind,
// form); form is reused between calls.
template <class Put> void ForEachFolder(const QADAssetRecord &r, std::string &form, Put put) {
    const auto make = [&form](const char *prefix, std::string_view location) {
        // A location saved by this program is already plain: lowered in
        // one pass instead of part by part.
        if (!*prefix && PlainForm(location)) {
            form.resize(location.size());
            LowerInto(form.data(), location.data(), location.size());
            return;
        }
        form.assign(prefix);
        AppendComparable(form, location);
    };
    // A text's length is known: no search for its end.
    const auto view = [](const Vok::RecordText &t) { return std::string_view(t, size_t(t.Length())); };
    if (r.editingFolder.Length()) {
        make("", view(r.editingFolder));
        put(AssetLocationKind::Editing, form);
    }
    if (r.localFolder.Length()) {
        make("", view(r.localFolder));
        put(AssetLocationKind::Local, form);
    }
    if (r.installedPath.Length() && r.library.Length() == 5 &&
        std::memcmp(static_cast<const char *>(r.library), "local", 5) == 0) {
        const std::string_view path = view(r.installedPath);
        if (PlainForm(path)) {
            form.resize(6 + path.size());
            std::memcpy(form.data(), "local/", 6);
            LowerInto(form.data() + 6, path.data(), path.size());
        } else {
            make("local", path);
        }
        put(AssetLocationKind::Installed, form);
    }
}

uint64_t HashForm(const std::string &form) {
    // Eight bytes at a time, then mixed: the table takes the low bits.
    constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
    uint64_t h = (form.size() + 1) * kMix;
    size_t i = 0;
    for (; i + 8 <= form.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, form.data() + i, 8);
        h = (h ^ w) * kMix;
        h ^= h >> 32;
    }
    uint64_t last = 0;
    std::memcpy(&last, form.data() + i, form.size() - i);
    h = (h ^ last) * 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
}

struct Entry {
    uint64_t hash;
    uint32_t record;   // index in the asset list
    uint8_t kind;      // AssetLocationKind
    bool candidate;    // another entry has the same hash
};

} // namespace

std::string ComparableFolder(std::string_view location) {
    std::string out;
    AppendComparable(out, location);
    return out;
}

std::vector<std::pair<AssetLocationKind, std::string>> ComparableFoldersOf(const QADAssetRecord &r) {
    std::vector<std::pair<AssetLocationKind, std::string>> out;
    std::string form;
    ForEachFolder(r, form, [&out](AssetLocationKind kind, const std::string &f) { out.emplace_back(kind, f); });
    return out;
}

std::vector<SharedAssetFolder> FindSharedAssetFolders() {
    const RecordList &list = GetDatabase().assetList;
    // Arrays of a pass over every record: in huge pages.
    Vok::BulkArray<Entry> entries;
    entries.reserve(list.size() + list.size() / 8 + 16);
    std::string form;
    for (size_t i = 0; i < list.size(); ++i)
        ForEachFolder(*list[i], form, [&](AssetLocationKind kind, const std::string &f) {
            entries.push_back(Entry{HashForm(f), uint32_t(i), uint8_t(kind), false});
        });

    // An open-addressed table of entry numbers (plus one) by hash: entries
    // whose hashes meet are the only ones that may name one folder.
    size_t slots = 16;
    while (slots < entries.size() * 2) slots <<= 1;
    Vok::BulkArray<uint32_t> table(slots, 0);
    size_t candidates = 0;
    for (size_t e = 0; e < entries.size(); ++e) {
        // The slot of an entry a few ahead is fetched meanwhile.
        if (e + 8 < entries.size()) __builtin_prefetch(&table[size_t(entries[e + 8].hash) & (slots - 1)]);
        for (size_t s = size_t(entries[e].hash) & (slots - 1);; s = (s + 1) & (slots - 1)) {
            if (table[s] == 0) {
                table[s] = uint32_t(e + 1);
                break;
            }
            Entry &first = entries[table[s] - 1];
            if (first.hash == entries[e].hash) {
                if (!first.candidate) ++candidates;
                first.candidate = true;
                entries[e].candidate = true;
                ++candidates;
                break;
            }
        }
    }
    std::vector<SharedAssetFolder> shared;
    if (candidates == 0) return shared;

    // The candidates compared in full, in the list's order.
    std::map<std::string, std::vector<std::pair<QADAssetRecord *, AssetLocationKind>>> named;
    for (const Entry &e : entries) {
        if (!e.candidate) continue;
        QADAssetRecord *r = list[e.record];
        ForEachFolder(*r, form, [&](AssetLocationKind kind, const std::string &f) {
            if (uint8_t(kind) == e.kind) named[f].emplace_back(r, kind);
        });
    }
    for (auto &[location, owners] : named)
        if (owners.size() >= 2) shared.push_back(SharedAssetFolder{location, std::move(owners)});
    return shared;
}
