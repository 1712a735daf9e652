/*
 * Loads a configuration into a tree of Containers checked against schema entries from the
 * DataManager, and writes it back out through per-type writers. Load reads and upgrades the build,
 * picks the schema kind, then calls BindSchema to make defaults from the merged definitions,
 * RunRules to queue container checks, and ProcessTags to walk the children into nested containers
 * and value tags. Plain tags can be held as compact slots that point back at their configuration
 * child. Their ids are firstId + child index, reserved once by StartWalk. The export makes such
 * slots full for the writers and compacts them again afterwards. Once a container holds more than
 * kScanLimit tags, name lookups go through the open-addressed NameSet and NameCounts tables
 * instead of scans.
 */
#include "tetlib/Container.h"

#include "contentdata/KUID.h"
#include "contentdata/RootedPath.h"
#include "contentdata/Utilities.h"
#include "contentdata/ValueConvert.h"
#include "tetlib/BuildCode.h"
#include "tetlib/DataManager.h"
#include "tetlib/MessageFormat.h"
#include "tetlib/TextureDescription.h"
#include "vokbase/File.h"
#include "vokbase/FileFind.h"
#include "vokdraw/Bitmap.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <utility>

namespace ZUDLib {

// A value tag's value as text (a container has none), as bytes and length
// (to its first NUL) in a block that out keeps.
static size_t ChunkTextBytes(const ACSChunkRef &chunk, ACSRawDataRef &out, const char *&bytes) {
    // bytes is cleared first so that every early return leaves it null, which the callers below
    // use to tell a value with no text from one whose text is empty.
    bytes = nullptr;
    // An empty ref, a null chunk and a container all give 0 with bytes null. Otherwise the value
    // is converted to ACS_TYPE_STRING into out, and bytes points into that block, so it stays
    // usable only while out is alive.
    if (chunk.IsEmpty() || chunk.IsNull() || chunk->Type() == ACS_TYPE_CONTAINER) return 0;
    ACSConverterList::Convert(chunk->Type(), chunk->BorrowValue(), ACS_TYPE_STRING, out);
    if (!out || !out->Size()) return 0;
    bytes = reinterpret_cast<const char *>(out->Data());
    // The length stops at the first NUL: a 6-byte block "abc\0\0\0" gives 3. A block with no NUL
    // counts in full.
    const void *nul = std::memchr(bytes, 0, out->Size());
    return nul ? size_t(static_cast<const char *>(nul) - bytes) : out->Size();
}

// Copies exactly the length found, so text past an embedded NUL is dropped. No text gives a
// default PString.
Vok::PString ChunkValueText(const ACSChunkRef &chunk) {
    ACSRawDataRef out;
    const char *bytes = nullptr;
    const size_t length = ChunkTextBytes(chunk, out, bytes);
    return bytes ? Vok::PString(bytes, int(length)) : Vok::PString();
}

// The text is copied into the caller's scratch, so the pointer returned lives as long as scratch
// does and is "" rather than null when there is no text.
const char *ChunkValueText(const ACSChunkRef &chunk, std::string &scratch) {
    ACSRawDataRef out;
    const char *bytes = nullptr;
    const size_t length = ChunkTextBytes(chunk, out, bytes);
    scratch.assign(bytes ? bytes : "", bytes ? length : 0);
    return scratch.c_str();
}

// True both for a value whose text is empty and for a chunk that has no value text at all (empty,
// null or a container).
bool ChunkValueTextEmpty(const ACSChunkRef &chunk) {
    ACSRawDataRef out;
    const char *bytes = nullptr;
    return ChunkTextBytes(chunk, out, bytes) == 0;
}

namespace {

// Bumped by the default constructor, which every constructor delegates to. It is never decreased,
// so ConstructedCount gives constructions so far, not live containers.
std::atomic<int64_t> g_constructed{0};

// The schema and configuration words, interned once.
struct Words {
    // Each word is made once, in W(), and reused by every lookup and comparison below instead of
    // being built from a literal on each call.
    Vok::PString morvexBuild{"morvex-build"}, kind{"kind"}, height{"height"}, chunkyMesh{"chunky_mesh"},
        unitMesh{"unit_mesh"}, trackside{"trackside"}, topLevel{"top-level"}, alias{"alias"},
        inherit{"inherit"}, subpossibilities{"subpossibilities"}, tagarray{"tagarray"},
        obsoleteTag{"obsolete-tag"}, compulsory{"compulsory"}, element{"element"},
        elementType{"element-type"}, containerType0{"container-type0"}, icon{"icon"}, sequence{"sequence"},
        arrayElement{"array-element"}, numarray{"numarray"}, validation{"validation"}, type{"type"},
        defaultWord{"default"}, filter{"filter"}, category{"category"}, source{"source"}, unique{"unique"},
        disabled{"disabled"}, datatype{"datatype"}, savingname{"savingname"}, smoke{"smoke"},
        stringTable{"string-table"}, extensions{"extensions"}, file{"file"}, fileWord{"file"};
};

const Words &W() {
    // A function-local static, so the words are built on the first call, and the language makes
    // that first construction happen once even across threads.
    static const Words words;
    return words;
}

bool Valid(const ACSChunkRef &ref) {
    // Only a null ref counts as invalid; an empty ref passes, which is why some callers test
    // IsEmpty on their own as well.
    return !ref.IsNull();
}

bool Equals(const char *a, const char *b) {
    // A null on either side gives false, so two null texts are not equal.
    return a && b && std::strcmp(a, b) == 0;
}

bool StartsWith(const char *text, const char *prefix) {
    // A null text gives false; prefix must not be null.
    return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

const char *Text(const Vok::PString &s) {
    // Maps a null PString text to "", so callers can run strlen and strcmp on it.
    const char *t = s;
    return t ? t : "";
}

std::string Lower(const char *text) {
    // Lowers ASCII A to Z only; any other byte, including non-ASCII, is kept as it is.
    std::string s = text ? text : "";
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}


ErrorHandler *Errors() {
    // May give null. Every report helper below then reports nothing.
    return ErrorHandler::Instance();
}

// The findings go to the handler as their entry and arguments: their texts
// are made only if the list is read (a count of them formats nothing).
void ReportError(int entry, MessageArgs args) {
    if (ErrorHandler *e = Errors()) e->ReportEntry(kError, 0, 0, entry, args);
}
void ReportWarning(int entry, MessageArgs args) {
    if (ErrorHandler *e = Errors()) e->ReportEntry(kWarning, 0, 0, entry, args);
}
void ReportContainerError(const Container *c, int entry, MessageArgs args) {
    // The finding is filed under the container's id as owner; a null container files it under 0.
    if (ErrorHandler *e = Errors()) e->ReportEntry(kError, c ? c->GetId() : 0, 0, entry, args);
}
void ReportTagError(const Tag *t, int entry, MessageArgs args) {
    if (ErrorHandler *e = Errors()) e->ReportEntry(kError, 0, t ? t->GetId() : 0, entry, args);
}
void ReportTagWarning(const Tag *t, int entry, MessageArgs args) {
    if (ErrorHandler *e = Errors()) e->ReportEntry(kWarning, 0, t ? t->GetId() : 0, entry, args);
}
void ReportTagIdFinding(int32_t kind, OwnerId tag, int entry, MessageArgs args) {
    // Takes the tag as a bare id and the kind (error or warning) as given, for compact tags that
    // have no Tag object to pass.
    if (ErrorHandler *e = Errors()) e->ReportEntry(kind, 0, tag, entry, args);
}

// Names that a walk never holds in the compact form: the comment words of
// old builds have a type of their own, and the key tags move to the front.
bool KeepsFullTag(const char *name) {
    // A null name counts as one to keep full, so it never takes the compact form.
    if (!name) return true;
    // The comment words match case-sensitively, while kuid and username match in any case, just as
    // AddTag tests them.
    return std::strcmp(name, "!") == 0 || std::strcmp(name, "rem") == 0 || std::strcmp(name, ";") == 0 ||
           strcasecmp(name, "kuid") == 0 || strcasecmp(name, "username") == 0;
}

int32_t TypeCodeOf(const char *word) {
    // The mapping is case-sensitive and "rgb" gives the same code as "vector3". A null, empty or
    // unlisted word gives -1, which SetupTag and DefaultMadeInFull take as an unknown type.
    static const struct {
        const char *word;
        int32_t code;
    } kTypes[] = {{"float", kTypeFloat},         {"string", kTypeString},
                  {"int", kTypeInt},             {"bool", kTypeBool},
                  {"vector2", kTypeVector2},     {"vector3", kTypeVector3},
                  {"rgb", kTypeVector3},         {"vector4", kTypeVector4},
                  {"vector5", kTypeVector5},     {"floatlist", kTypeFloatList},
                  {"combobox", kTypeCombo},      {"intcombobox", kTypeIntCombo},
                  {"listbox", kTypeListBox},     {"doublestring", kTypeDoubleString},
                  {"kuid", kTypeKUID},           {"filepath", kTypeFilePath},
                  {"filepathedit", kTypeFilePathEdit}, {"stringkuid", kTypeStringKUID},
                  {"kuidbrowser", kTypeKUIDBrowser},   {"stringkuidbrowser", kTypeStringKUIDBrowser}};
    if (!word || !*word) return -1;
    for (const auto &row : kTypes)
        if (row.word[0] == word[0] && std::strcmp(row.word, word) == 0) return row.code;
    return -1;
}

// The extensions a file tag's "filter" allows; null for any.
const char *const *ExtensionsOf(const char *filter) {
    // Each list ends with nullptr, which is what CheckFileTag's loop stops on.
    static const char *const kImage[] = {"texture", "bmp", "tga", "jpg", nullptr};
    static const char *const kMeshes[] = {"im", "lm", "pm", "lm.txt", nullptr};
    static const char *const kAnimation[] = {"kin", nullptr};
    if (Equals(filter, "image")) return kImage;
    if (Equals(filter, "meshes")) return kMeshes;
    if (Equals(filter, "animation")) return kAnimation;
    // Any other filter, null included, puts no limit on the extension.
    return nullptr;
}

bool HasExtension(const char *name, const char *ext) {
    const size_t n = std::strlen(name);
    const size_t e = std::strlen(ext);
    // At least one character must come before the dot, and the match ignores case. "a.im" against
    // "im" gives n=4, e=2: 4 > 3, name[1] is '.', so true. ".im" gives n=3, not above 3, so false.
    // "m.lm.txt" matches "lm.txt".
    return n > e + 1 && name[n - e - 1] == '.' && strcasecmp(name + n - e, ext) == 0;
}

KUID KUIDOfText(const char *text) {
    // A null or empty text gives KUID::Null without calling the parser.
    return text && *text ? KUID::Parse(text, false) : KUID::Null();
}

// Whether a file tag of that value is handed to the preview by its check
// (which may keep the tag).
bool PreviewsFile(const Tag *tag, const char *value) {
    // Any value passes under the "meshes" filter; otherwise the extension decides. KnownPrototype
    // keeps such tags full, and CheckFileTag loads their preview.
    return Equals(tag->Filter(), "meshes") || HasExtension(value, "im") || HasExtension(value, "lm") ||
           HasExtension(value, "pm") || HasExtension(value, "kin");
}

bool IsListAName(const char *name) {
    // These sources are checked with IsReferenced rather than as templates (see CheckSource).
    return Equals(name, "attached-track") || Equals(name, "queues") || Equals(name, "mesh-table");
}

// Calls test on each ";"-separated token of value, empty ones included,
// until one gives true.
template <class Test>
bool AnyListToken(const char *value, Test test) {
    // Tokens include the empty ones: "a;;b" gives "a", "" and "b", a trailing ";" gives a last
    // empty token, and an empty value gives one empty token.
    const std::string all = value ? value : "";
    for (size_t start = 0;;) {
        const size_t end = all.find(';', start);
        if (test(all.substr(start, end == std::string::npos ? std::string::npos : end - start))) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// The KUID of a "stringkuid" value; a value that is not one is reported
// (97) and gives false.
bool StringKUIDOf(const Tag *tag, const Vok::PString &ownerName, KUID &kuid) {
    const char *value = Text(tag->GetValue());
    kuid = KUIDOfText(value);
    // An empty value passes with kuid null. A non-empty value passes only if it parses to a
    // non-null KUID.
    if (!*value || !kuid.IsNull()) return true;
    ReportTagError(tag, 97, {tag->GetName(), ownerName, value});
    return false;
}

} // namespace

// Definitions merged by a binding, in merge order; a later definition of a
// name replaces the earlier one and moves to the end.
struct MergedDefinitions {
    // A replaced entry is marked dead rather than erased, so the indices held in where stay valid.
    struct Entry {
        Vok::PString name;
        ACSChunkRef definition;
        bool alive;
    };
    std::vector<Entry> entries;
    // Maps a name's pooled node to the index of its live entry.
    std::unordered_map<const void *, size_t> where;

    // Put(a), Put(b), Put(a) leaves a (dead), b, a (alive), so the live order is b then a.
    void Put(const Vok::PString &name, const ACSChunkRef &definition) {
        auto it = where.find(name.GetNode());
        if (it != where.end()) entries[it->second].alive = false;
        where[name.GetNode()] = entries.size();
        entries.push_back(Entry{name, definition, true});
    }
    // Each subpossibility is put under its child name, in the order the schema lists them. An
    // empty child is created first, so it still gets a chunk.
    void MergeFrom(const ACSChunkRef &schema) {
        ACSChunkRef subs = schema.GetContainer(W().subpossibilities);
        const int32_t count = subs.ChildCount();
        for (int32_t i = 0; i < count; ++i) {
            ACSChunkRef child = subs.GetContainerAt(i);
            if (child.IsEmpty()) child.CreateIfEmpty();
            Put(subs.GetChildName(i), child);
        }
    }
};

int64_t Container::ConstructedCount() {
    // Counts constructions so far; see g_constructed.
    return g_constructed.load();
}

namespace {

// Home slot of a pooled-name node in a table of capacity slots (of any
// size). Nodes are aligned: the low bits carry nothing. The upper half of
// the product, scaled to the table.
size_t NodeHome(const void *node, uint32_t capacity) {
    // Node addresses are aligned, so the low 3 bits are always zero and carry no information.
    const uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(node)) >> 3;
    // Multiplies by a fixed 64-bit constant and keeps bits 32 to 63 of the product as a 32-bit
    // hash.
    const uint64_t hash = (key * 0x9E3779B97F4A7C15ull) >> 32;
    // Scales the hash into [0, capacity) with no modulo, so any capacity works, including the 1.5x
    // sizes Grow makes. Hash 0x80000000 with capacity 12 gives slot 6.
    return size_t((hash * capacity) >> 32);
}

} // namespace

size_t NameCounts::Home(const void *node) const {
    return NodeHome(node, capacity_);
}

size_t NameCounts::SlotOf(const void *node) const {
    // Linear probing with wrap-around; gives the node's slot or the first empty slot. It ends
    // because the 3/4 load limit in Add always leaves an empty slot. Callers check used_ first, so
    // capacity_ is never 0 here.
    for (size_t i = Home(node);; i = i + 1 == capacity_ ? 0 : i + 1)
        if (slots_[i].node == node || !slots_[i].node) return i;
}

size_t NameSet::Home(const void *node) const {
    return NodeHome(node, capacity_);
}

size_t NameSet::SlotOf(const void *node) const {
    // The same probe as NameCounts::SlotOf, over bare node pointers.
    for (size_t i = Home(node);; i = i + 1 == capacity_ ? 0 : i + 1)
        if (slots_[i] == node || !slots_[i]) return i;
}

bool NameSet::Contains(const void *node) const {
    // The table's own address stands in for null: no pooled node can share it.
    if (!node) node = this; // the null name: a key no node can have
    // A table with no entries answers false without probing, even before any slots exist.
    return used_ && slots_[SlotOf(node)];
}

void NameSet::Grow() {
    // Capacities run 8, 12, 18, 27 and so on.
    const uint32_t capacity = capacity_ ? capacity_ + capacity_ / 2 : 8;
    std::unique_ptr<const void *[]> old(std::exchange(slots_, std::make_unique<const void *[]>(capacity)));
    const uint32_t oldCapacity = std::exchange(capacity_, capacity);
    // Each old node is reinserted at its home for the new capacity; the new slots start out null
    // from make_unique.
    for (uint32_t i = 0; i < oldCapacity; ++i)
        if (old[i]) slots_[SlotOf(old[i])] = old[i];
}

bool NameSet::Insert(const void *node) {
    if (!node) node = this;
    // The table grows before probing when one more name would pass 3/4 full. With capacity 8, the
    // 7th insert (7 * 4 = 28 > 24) grows it to 12. The first insert grows it from 0 to 8.
    if ((size_t(used_) + 1) * 4 > size_t(capacity_) * 3) Grow();
    const void *&slot = slots_[SlotOf(node)];
    // The name is already there: nothing changes and false tells the caller so.
    if (slot) return false;
    slot = node;
    ++used_;
    return true;
}

uint32_t NameCounts::Count(const void *node) const {
    if (!node) node = this;
    // An empty table answers 0 without probing.
    if (!used_) return 0;
    const Slot &slot = slots_[SlotOf(node)];
    // A node present in the table always has a count of at least 1, since Add starts at 1 and Drop
    // removes the slot at 0.
    return slot.node ? slot.count : 0;
}

void NameCounts::Grow() {
    // Half as large again: a table of a million names is not left half
    // empty, as doubling may leave it.
    const uint32_t capacity = capacity_ ? capacity_ + capacity_ / 2 : 8;
    std::unique_ptr<Slot[]> old(std::exchange(slots_, std::make_unique<Slot[]>(capacity)));
    const uint32_t oldCapacity = std::exchange(capacity_, capacity);
    for (uint32_t i = 0; i < oldCapacity; ++i)
        if (old[i].node) slots_[SlotOf(old[i].node)] = old[i];
}

uint32_t NameCounts::Add(const void *node) {
    if (!node) node = this; // the null name: a key no node can have
    // The same 3/4 load rule as NameSet::Insert.
    if ((used_ + 1) * 4 > capacity_ * 3) Grow();
    Slot &slot = slots_[SlotOf(node)];
    if (!slot.node) {
        slot.node = node;
        slot.count = 0;
        ++used_;
    }
    // Gives the count before this add: 0 when the node is new, so callers can tell first
    // occurrences.
    return slot.count++;
}

void NameCounts::Drop(const void *node) {
    if (!node) node = this;
    if (!used_) return;
    size_t i = SlotOf(node);
    // Nothing is removed when the node is absent or its count is still above zero after the
    // decrement.
    if (!slots_[i].node || --slots_[i].count) return;
    // Removal by shifting back the slots of the probe run behind it, so
    // that no lookup ever stops short of its node.
    auto distance = [this](size_t from, size_t to) { return to >= from ? to - from : to + capacity_ - from; };
    // j walks forward from the hole at i along the probe run, looking for an entry that may fill
    // the hole.
    size_t j = i;
    for (;;) {
        slots_[i].node = nullptr;
        for (;;) {
            j = j + 1 == capacity_ ? 0 : j + 1;
            // An empty slot ends the run. The hole can stay empty, and the removed node is finally
            // counted out.
            if (!slots_[j].node) {
                --used_;
                return;
            }
            // Slot j may move to i when its home does not lie in (i, j],
            // cyclically.
            if (distance(Home(slots_[j].node), j) >= distance(i, j)) break;
        }
        // The moved entry leaves a new hole at j, and the scan goes on from there.
        slots_[i] = slots_[j];
        i = j;
    }
}

// Every container takes a fresh owner id before anything else is set.
Container::Container() : id_(NextOwnerId()) {
    ++g_constructed;
}

Container::Container(const Vok::PString &name, Container *parent, const Vok::PString &kind, int32_t index,
                     const ACSChunkRef &config, const Vok::PString &savingName)
    : Container() {
    name_ = name;
    parent_ = parent;
    kind_ = kind;
    index_ = index;
    config_ = config;
    savingName_ = savingName;
}

Container::~Container() {
    // The attached chunk is let go first. The error handler and the data manager then hear of the
    // container before any of its tags go.
    if (rare_) rare_->extensions.Reset();
    if (ErrorHandler *e = Errors()) e->OnContainerRemoved(this);
    DataManager *dm = DataManager::Find();
    if (dm) dm->OnContainerRemoved(this);
    // A compact tag goes as a tag of its serial number made for that
    // moment, so the error handler and the data manager hear of it.
    for (const TagSlot &slot : tags_)
        if (slot.IsCompact())
            Tag(Tag::Adopt{}, walk_->firstId + OwnerId(slot.ConfigIndex()), slot.ListIndex(), this, Vok::PString());
    // The tags are cleared only after the compact ones have been announced one by one, as the
    // comment above describes.
    tags_.clear();
    if (rare_) rare_->keyTags.clear();
    defaults_.clear();
    if (rare_) rare_->nested.clear();
    // The data manager's caches are purged last, after every tag and nested container is gone.
    if (dm) dm->PurgeCaches();
}

bool Container::Load(const ACSChunkRef &configIn) {
    DataManager *dm = DataManager::Instance();
    ACSChunkRef config = configIn;
    // The alias flag is reset for each load. The alias tag here, or a "mesh-asset" file in
    // CheckFileTag, sets it again.
    dm->SetAliasFlag(false);
    // A missing morvex-build reads as 1.3. The kept number is the one BuildCode.h describes: a
    // stored 2.89 becomes 2.891f, and code 289.
    const float build = LoadBuildNumber(config.GetFloat(W().morvexBuild, kDefaultBuild));
    // The data manager keeps the build as read, from before any upgrade, so later build tests in
    // SetupTag, ReportUnknownTag and ConvertFolder see the old build.
    dm->SetBuildNumber(build);
    const int32_t code = LoadBuildCode(build);
    // A stored 2.9 gives code 290 and is kept as it is. A stored 2.89 gives 289: it is upgraded
    // and rewritten as 2.9.
    if (code < 290) {
        UpgradeLegacyConfig(config);
        config.SetFloat(W().morvexBuild, 2.9f);
    }
    const Vok::PString kindText = config.GetString(W().kind);
    // A missing or empty kind is reported as entry 115, and nothing is loaded.
    if (!kindText.Length()) {
        ReportError(115, {});
        return false;
    }
    // The kind is lowered before the lookup. A bridge is split by its height: -2 stays "bridge", 5
    // gives "tunnel", and 0 (within 0.001) gives "double-track". ExportInto maps these names back.
    std::string lookup = Lower(kindText);
    if (lookup == "bridge") {
        const float height = config.GetFloat(W().height, 0.0f);
        if (height < -0.001f)
            lookup = "bridge";
        else if (height > 0.001f)
            lookup = "tunnel";
        else
            lookup = "double-track";
    } else if (lookup == "track" && code < 290) {
        if (config.HasChild(W().chunkyMesh))
            lookup = "chunky-track";
        else if (config.HasChild(W().unitMesh))
            lookup = "mesh-reducing-track";
        else
            lookup = "obsolete-track";
    } else if (lookup == "scenery" && config.HasChild(W().trackside)) {
        lookup = "scenery-trackside";
    }
    const Vok::PString lookupKind(lookup.c_str());
    ACSChunkRef schema = dm->GetSchemaEntry(lookupKind);
    // When the first lookup has no top-level entry, the schema is loaded and looked up once more.
    if (schema.GetInt(W().topLevel, 0) == 0) {
        dm->EnsureSchemaLoaded();
        schema = dm->GetSchemaEntry(lookupKind);
    }
    // An entry that is still missing, not a container or not top-level is reported as 112 with the
    // kind as written.
    if (schema.IsNull() || schema->Type() != ACS_TYPE_CONTAINER || schema.GetInt(W().topLevel, 0) == 0) {
        ReportError(112, {kindText});
        return false;
    }
    config_ = config;
    // Name and kind both take the lookup kind, so a bridge of positive height is named "tunnel"
    // from here on.
    name_ = lookupKind;
    kind_ = lookupKind;
    index_ = 0;
    loaded_ = true;
    // Defaults are made before the tags are walked, so that the walk can drop those the
    // configuration replaces. The rules are queued before the walk too.
    BindSchema(schema);
    RunRules(schema, this);
    if (config.HasChild(W().alias)) {
        dm->SetAliasFlag(true);
        ReportWarning(119, {});
    }
    // Load's result is that of the tag walk; the alias warning does not change it.
    return ProcessTags(config, schema, this);
}

void Container::MergeInheritedDefinitions(const ACSChunkRef &inherit, MergedDefinitions &merged,
                                          std::vector<const void *> &path) {
    DataManager *dm = DataManager::Instance();
    const int32_t count = inherit.ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        const Vok::PString name = inherit.GetChildName(i);
        // A kind already on the path is not merged again: a cycle stops.
        bool onPath = false;
        for (const void *p : path) onPath = onPath || p == name.GetNode();
        if (onPath) continue;
        ACSChunkRef schema = dm->GetSchemaEntry(name);
        // An inherited kind with no schema entry is skipped without a report.
        if (!Valid(schema)) continue;
        path.push_back(name.GetNode());
        ACSChunkRef further = schema.GetContainer(W().inherit);
        if (Valid(further)) MergeInheritedDefinitions(further, merged, path);
        merged.MergeFrom(schema);
        path.pop_back();
    }
}

void Container::BindSchema(const ACSChunkRef &schema) {
    MergedDefinitions merged;
    ACSChunkRef inherit = schema.GetContainer(W().inherit);
    if (Valid(inherit)) {
        std::vector<const void *> path;
        // The path starts with the container's own kind, so an inherit that leads back to it stops
        // there.
        path.push_back(kind_.GetNode());
        MergeInheritedDefinitions(inherit, merged, path);
    }
    // The schema's own definitions are merged last, so they replace any inherited one of the same
    // name.
    merged.MergeFrom(schema);
    // At most one default per definition; what the configuration's own tags
    // replace goes again when its tags have been walked (TrimDefaults).
    defaults_.reserve(defaults_.size() + merged.entries.size());
    for (const MergedDefinitions::Entry &entry : merged.entries) {
        // Skips replaced entries, definitions that are not containers and nameless ones.
        if (!entry.alive || !Valid(entry.definition) || entry.definition->Type() != ACS_TYPE_CONTAINER ||
            !entry.name.Length())
            continue;
        // Only optional "value" definitions get a default here. ProcessTags adds the compulsory
        // ones the configuration lacks, with warning 114.
        if (!Equals(entry.definition.GetString(W().kind), "value") ||
            entry.definition.GetInt(W().compulsory, 0) != 0)
            continue;
        // A full default tag is made only when making it reports or checks something (see
        // DefaultMadeInFull). Otherwise only the name is kept, with a null tag.
        if (DefaultMadeInFull(entry.definition)) {
            Tag *tag = MakeValueTag(this, entry.name, entry.definition, ACSChunkRef(), false);
            // MakeValueTag gives null when a tag of that name is already held.
            if (!tag) continue;
            tag->BindRules(entry.definition);
            defaults_.push_back({entry.name, std::unique_ptr<Tag>(tag)});
        } else {
            // What making it would have done that anyone sees: nothing when
            // a tag of the name is held already.
            if (HasTagRecord(entry.name)) continue;
            defaults_.push_back({entry.name, nullptr});
        }
        // Once the defaults pass kScanLimit, every name made so far is counted into defaultNames
        // in one pass, and each later one as it is made. RemoveTag then finds them without a scan.
        if (defaultsIndexed_) {
            RareFields().defaultNames.Add(entry.name.GetNode());
        } else if (defaults_.size() > kScanLimit) {
            for (const DefaultTag &made : defaults_) RareFields().defaultNames.Add(made.name.GetNode());
            defaultsIndexed_ = true;
        }
    }
}

void Container::AddTag(Tag *tag) {
    // Tags named kuid or username wait in keyTags until MoveKeyTagsToFront puts them first. All
    // other tags go to the end of the list, with their names indexed once the list is large.
    const char *name = tag->GetName();
    if (name && (strcasecmp(name, "kuid") == 0 || strcasecmp(name, "username") == 0)) {
        RareFields().keyTags.emplace_back(tag);
        return;
    }
    tags_.emplace_back(tag);
    CountTagNames(tags_.size() - 1, tags_.size());
}

Vok::PString Container::TagNameAt(size_t index) const {
    // A compact slot's name is read from the configuration child at its index, so the walk must
    // exist.
    const TagSlot &slot = tags_[index];
    if (const Tag *tag = slot.Full()) return tag->GetName();
    return walk_->config.GetChildName(slot.ConfigIndex());
}

OwnerId Container::TagIdAt(size_t index) const {
    const TagSlot &slot = tags_[index];
    if (const Tag *tag = slot.Full()) return tag->GetId();
    // The same id StartWalk reserved for that child, so a compact tag and the full tag made from
    // it carry one id.
    return walk_->firstId + OwnerId(slot.ConfigIndex());
}

namespace {
// When set, ProcessTags makes no known tag compact. It is read with a relaxed load at each tag.
std::atomic<bool> g_keepKnownFull{false};
} // namespace

void Container::KeepKnownTagsFullForTest(bool keep) {
    g_keepKnownFull = keep;
}

namespace {
// While the export writes a container's tags: the compact known tags made
// full since the current tag's writer began (the writer's own and those its
// rules looked up), to be made compact again when it is done.
struct MadeFull {
    // The container whose tag was made full, the tag's position in its list, and the configuration
    // child it came from.
    const Container *container;
    size_t index;
    int32_t configIndex;
};
// Per thread. It points at ExportInto's list while that container's tags are written, and is null
// at other times.
thread_local std::vector<MadeFull> *t_madeFull = nullptr;
} // namespace

Tag *Container::MakeFullTag(size_t index) const {
    // A const method that still replaces the slot, so a reader can get a full tag on demand.
    TagSlot &slot = tags_[index];
    const int32_t at = slot.ConfigIndex();
    Tag *tag = new Tag(Tag::Adopt{}, walk_->firstId + OwnerId(at), slot.ListIndex(), const_cast<Container *>(this),
                       walk_->config.GetChildName(at));
    const ACSChunkRef chunk = walk_->config.GetChildAt(at);
    // A non-zero prototype marks a known compact tag. It is rebuilt from the child's value and the
    // prototype, and recorded so the export can compact it again.
    if (const uint32_t prototype = slot.Prototype()) {
        // As the walk made it: the configuration's value, and what the set-up
        // and the rules' binding gave every tag of its definition.
        tag->SetValueFromChunk(chunk);
        tag->TakePrototype(prototype);
        if (t_madeFull) t_madeFull->push_back({this, index, at});
    } else {
        // As MakeValueTag and SetupTag made it: the configuration's value
        // (none when its text is empty), no type, not compulsory, nothing
        // bound.
        if (!ChunkValueTextEmpty(chunk)) tag->SetValueFromChunk(chunk);
        tag->SetCompulsory(false);
        tag->SetType(kTypeNone);
    }
    // The set-up result stored in the slot is carried over, so WriteFilePath sees the same outcome
    // as for a tag that was never compact.
    tag->setupOk = slot.SetupOk();
    // The slot now owns the new tag, and later lookups of this index return it.
    slot = TagSlot(tag);
    return tag;
}

Tag *TagList::Entry::get() const {
    // Resolved through the container on each call, so the entry gives whatever tag the index
    // currently holds.
    return container_->TagAt(index_);
}

bool Container::AddUnknownTag(const ACSChunkRef &config, int32_t configIndex, const Vok::PString &name) {
    // Key tags, comment words and slot indices that do not fit give false, so the caller takes the
    // full path.
    if (KeepsFullTag(name) || tags_.size() >= size_t(INT32_MAX) ||
        !TagSlot::Fits(configIndex, int32_t(tags_.size())))
        return false;
    // A walk of another configuration is already held: its ids would not match this one's
    // children.
    if (walk_ && !(walk_->config == config)) return false; // a second walk of another configuration
    // What MakeValueTag, SetupTag, BindRules and AddTag do for a tag without
    // a schema entry, in that order.
    if (HasTagRecord(name)) return true;
    StartWalk(config);
    // The default of this name goes, as it would for a full tag taken from the configuration.
    RemoveTag(name);
    if (ErrorHandler *e = Errors()) e->TraceDetail(Text(name), this);
    // The finding is filed under the id the compact slot will carry. setupOk is true only for the
    // obsolete or category names of old builds.
    const bool setupOk = ReportUnknownTag(walk_->firstId + OwnerId(configIndex), name);
    tags_.push_back(TagSlot::Compact(configIndex, int32_t(tags_.size()), setupOk));
    // The walk's bit for this child lets HasTagRecord find the name through the walk's index.
    walk_->SetCompact(size_t(configIndex));
    Tag::CountCompact();
    CountTagNames(tags_.size() - 1, tags_.size());
    return true;
}

bool Container::StartWalk(const ACSChunkRef &config) {
    // A container walks one configuration only. A second call answers whether it asks for the same
    // one.
    if (walk_) return walk_->config == config;
    walk_ = std::make_unique<Walk>();
    walk_->config = config;
    const int32_t children = config.ChildCount();
    walk_->children = uint32_t(children > 0 ? children : 0);
    // One id is reserved per child (at least one), so child i always has id firstId + i.
    walk_->firstId = NextOwnerIds(walk_->children ? walk_->children : 1);
    // More than 64 children need a zeroed heap array of one word per 64 children: 130 children
    // take 3 words.
    if (walk_->children > 64) walk_->bits.many = new uint64_t[(walk_->children + 63) / 64]();
    // Only a TDBContainerTag configuration gives the indexed lookups that FirstChildIndex and
    // FoundThroughWalk rely on.
    walk_->indexed = dynamic_cast<TDBContainerTag *>(config.GetPointer());
    return true;
}

uint32_t Container::KnownPrototype(const Tag *tag, int32_t configIndex, int32_t listIndex) const {
    // 0 means "keep it full". The compact slot must be able to rebuild the same index, container
    // and id.
    if (!walk_ || !TagSlot::FitsKnown(configIndex, listIndex) || tag->GetIndex() != listIndex ||
        tag->GetContainer() != this || tag->GetId() != walk_->firstId + OwnerId(configIndex))
        return 0;
    // Key tags, comment words and "kind" stay full. ExportInto rewrites a kind's value.
    if (KeepsFullTag(tag->GetName()) || tag->GetName() == W().kind) return 0;
    // The value must equal the child's value or its text, or rebuilding from the chunk would
    // change it.
    if (!tag->ValueIsChunkOrItsText(walk_->config.GetChildAt(configIndex))) return 0;
    std::string scratch;
    // File tags handed to the preview stay full.
    if (tag->isFile && PreviewsFile(tag, tag->ValueText(scratch))) return 0;
    return Tag::PrototypeOf(*tag);
}

bool Container::AddCompactKnownTag(Tag *tag, int32_t configIndex) {
    // The slot's list index is the position it is about to take, which the tag must already carry.
    const int32_t listIndex = int32_t(tags_.size());
    const uint32_t prototype = KnownPrototype(tag, configIndex, listIndex);
    if (!prototype) return false;
    tags_.push_back(TagSlot::CompactKnown(configIndex, listIndex, tag->setupOk, prototype));
    walk_->SetCompact(size_t(configIndex));
    // The full tag is discarded once its prototype has been taken; the slot holds all that is
    // needed to rebuild it.
    Tag::DiscardQuietly(tag);
    CountTagNames(tags_.size() - 1, tags_.size());
    return true;
}

void Container::CompactAgain(size_t index, int32_t configIndex) {
    // Only a tag that is still full and still passes KnownPrototype is compacted again. A writer
    // that changed the value leaves it full.
    const Tag *tag = tags_[index].Full();
    if (!tag) return;
    const uint32_t prototype = KnownPrototype(tag, configIndex, tag->GetIndex());
    if (!prototype) return;
    const bool setupOk = tag->setupOk;
    const int32_t listIndex = tag->GetIndex();
    Tag::DiscardQuietly(tags_[index].TakeFull());
    tags_[index] = TagSlot::CompactKnown(configIndex, listIndex, setupOk, prototype);
}

bool Container::ReportUnknownTag(OwnerId tag, const Vok::PString &name) {
    // Uses the build the data manager keeps, which is the one from before any upgrade.
    const int32_t build = LoadBuildCode(DataManager::Instance()->GetBuildNumber());
    const char *text = Text(name);
    // A name that is not obsolete and has neither category prefix is always an error (107).
    if (!IsObsoleteName(name) && !StartsWith(text, "category-region-") && !StartsWith(text, "category-era-")) {
        ReportTagIdFinding(kError, tag, 107, {name, name_});
        return false;
    }
    // A build code of 290 or more, such as 2.9, makes an obsolete name an error. Codes up to 289
    // only warn (117) and count as set up.
    if (build > 289) {
        ReportTagIdFinding(kError, tag, 117, {name, name_});
        return false;
    }
    ReportTagIdFinding(kWarning, tag, 117, {name, name_});
    return true;
}

void Container::CountTagNames(size_t from, size_t to) {
    // At or below kScanLimit nothing is indexed; HasTagRecord scans the list instead.
    if (tags_.size() <= kScanLimit) return;
    // The first time the list passes the limit, every slot is indexed, not just the new ones.
    if (!tagNamesIndexed_) {
        from = 0;
        to = tags_.size();
        tagNamesIndexed_ = true;
    }
    Vok::PString hold;
    for (size_t i = from; i < to; ++i)
        if (!FoundThroughWalk(i)) RareFields().tagNames.Insert(TagNameAt(i, hold).GetNode());
}

bool Container::FoundThroughWalk(size_t index) const {
    const TagSlot &slot = tags_[index];
    // True only when a compact slot is the first configuration child of its name. A later
    // duplicate is indexed in tagNames.
    return slot.IsCompact() && walk_->indexed && walk_->FirstChildIndex(TagNameAt(index)) == slot.ConfigIndex();
}

bool Container::HasTagRecord(const Vok::PString &name) const {
    // A large list looks in the hashed names first, then through the walk's index for the compact
    // slots that were left out of it.
    if (tags_.size() > kScanLimit) {
        if (rare_ && rare_->tagNames.Contains(name.GetNode())) return true;
        if (!walk_ || !walk_->indexed) return false;
        const int64_t first = walk_->FirstChildIndex(name);
        return first >= 0 && walk_->IsCompact(size_t(first));
    }
    const void *node = name.GetNode();
    // A small list compares name nodes slot by slot.
    for (size_t i = 0; i < tags_.size(); ++i) {
        const Tag *tag = tags_[i].Full();
        if ((tag ? tag->GetName().GetNode() : TagNameAt(i).GetNode()) == node) return true;
    }
    return false;
}

ACSChunkRef Container::GetSchemaEntry(const Vok::PString &kind) {
    return DataManager::Instance()->GetSchemaEntry(kind);
}

std::vector<Vok::PString> Container::DefaultTagNames() const {
    std::vector<Vok::PString> names;
    names.reserve(defaults_.size());
    for (const DefaultTag &made : defaults_) names.push_back(made.name);
    return names;
}

std::vector<const Tag *> Container::FullDefaultTags() const {
    std::vector<const Tag *> full;
    // Defaults kept by name only have no tag and are left out.
    for (const DefaultTag &made : defaults_)
        if (made.full) full.push_back(made.full.get());
    return full;
}

bool Container::DefaultMadeInFull(const ACSChunkRef &definition) {
    // The set-up of a type word the engine does not know reports the tag;
    // that of a file path with a value checks the file, unless the tag is
    // disabled (see SetupTag and CheckFileTag).
    const int32_t code = TypeCodeOf(definition.GetString(W().type));
    // An unknown type word: the set-up reports the tag, so it is made in full.
    if (code < 0) return true;
    // Every other known type makes nothing visible on set-up.
    if (code != kTypeFilePath && code != kTypeFilePathEdit) return false;
    // A file path default is made in full only when it has a default value to check and is not
    // disabled.
    return definition.GetString(W().defaultWord).Length() > 0 && definition.GetInt(W().disabled, 0) == 0;
}

void Container::RemoveTag(const Vok::PString &name) {
    // With the index, an absent name returns without scanning the list.
    if (defaultsIndexed_ && !rare_->defaultNames.Count(name.GetNode())) return;
    for (auto it = defaults_.begin(); it != defaults_.end(); ++it) {
        if (it->name == name) {
            // Only the first default of the name goes, and its count in the index drops with it.
            defaults_.erase(it);
            if (defaultsIndexed_) rare_->defaultNames.Drop(name.GetNode());
            return;
        }
    }
}

ACSChunkRef Container::GetTagDefinition(const ACSChunkRef &schema, const Vok::PString &name) {
    ACSChunkRef subs = schema.GetContainer(W().subpossibilities);
    // The lookup order is the schema's own definition of the name, then array-element (which
    // serves any name), then a numarray definition for numeric names.
    ACSChunkRef own = subs.GetContainer(name);
    if (!own.IsEmpty()) return own;
    ACSChunkRef array = schema.GetContainer(W().arrayElement);
    if (!array.IsEmpty()) return array;
    const char *text = name;
    // Numeric means "0" or anything atof reads as non-zero: "3", "2.5" and "1abc" qualify, "00"
    // does not. The first numarray child wins.
    if (text && (Equals(text, "0") || std::atof(text) != 0.0)) {
        const int32_t count = subs.ChildCount();
        for (int32_t i = 0; i < count; ++i) {
            ACSChunkRef child = subs.GetContainerAt(i);
            if (!child.IsEmpty() && child.GetInt(W().numarray, 0) != 0) return child;
        }
    }
    return ACSChunkRef();
}

bool Container::FindContainerDefinition(const ACSChunkRef &schema, const Vok::PString &name, Container *owner,
                                        ACSChunkRef &definition) {
    definition = GetTagDefinition(schema, name);
    if (Valid(definition)) return true;
    const char *text = name;
    // string-table-* names fall back to the string-table definition.
    if (text && std::strncmp(text, "string-table-", 13) == 0) {
        definition = GetTagDefinition(schema, W().stringTable);
    } else if (text && std::strncmp(text, "smoke", 5) == 0) {
        definition = GetSchemaEntry(W().smoke);
        if (!Valid(definition)) ReportContainerError(owner, 108, {});
    }
    return Valid(definition);
}

Vok::PString Container::ChooseContainerType(const ACSChunkRef &definition, const char *kindText) {
    // Tries container-type0 up to one below the definition's child count. The first value that
    // contains the kind text wins: kind "steam" picks "steam-engine".
    const int32_t count = definition.ChildCount();
    if (kindText && *kindText) {
        for (int32_t i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "container-type%d", i);
            const Vok::PString value = definition.GetString(Vok::PString(name));
            if (value.Length() && std::strstr(value, kindText)) return value;
        }
    }
    // An empty kind, or one that matches nothing, takes container-type0.
    return definition.GetString(W().containerType0);
}

std::vector<Vok::PString> Container::GetCompulsoryNames(const ACSChunkRef &schema) {
    std::vector<Vok::PString> names;
    ACSChunkRef subs = schema.GetContainer(W().subpossibilities);
    const int32_t count = subs.ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        ACSChunkRef child = subs.GetContainerAt(i);
        if (child.IsEmpty()) continue;
        // Compulsory definitions with an "element" are left out.
        if (child.GetInt(W().compulsory, 0) != 0 && child.GetString(W().element).Length() == 0)
            names.push_back(subs.GetChildName(i));
    }
    return names;
}

void Container::AddObsoleteTags(const ACSChunkRef &schema) {
    ACSChunkRef list = schema.GetContainer(W().obsoleteTag);
    const int32_t count = list.ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        const Vok::PString name = list.GetChildName(i);
        Rare &rare = RareFields();
        // The set drops duplicates, and obsoleteNames keeps the first-seen order.
        if (rare.obsolete.Insert(name.GetNode())) rare.obsoleteNames.push_back(name);
    }
}

void Container::RunRules(const ACSChunkRef &schema, Container *container) {
    DataManager *dm = DataManager::Instance();
    const auto &table = ContainerRuleTable();
    // The schema chunks already visited, kept by pointer, stop repeats and inherit cycles.
    std::vector<const void *> seen;
    // The schema's own "validation", then those its inherited kinds bring.
    std::vector<ACSChunkRef> pending{schema};
    while (!pending.empty()) {
        ACSChunkRef s = pending.back();
        pending.pop_back();
        if (!Valid(s)) continue;
        bool done = false;
        for (const void *p : seen) done = done || p == s.GetPointer();
        if (done) continue;
        seen.push_back(s.GetPointer());
        ACSChunkRef validation = s.GetContainer(W().validation);
        const int32_t count = validation.ChildCount();
        for (int32_t i = 0; i < count; ++i) {
            const char *name = validation.GetChildName(i);
            for (const ContainerRuleEntry &row : table)
                if (Equals(row.name, name)) container->RareFields().deferred.emplace_back(row.check, validation.GetChildAt(i));
        }
        ACSChunkRef inherit = s.GetContainer(W().inherit);
        const int32_t parents = inherit.ChildCount();
        for (int32_t i = parents - 1; i >= 0; --i) pending.push_back(dm->GetSchemaEntry(inherit.GetChildName(i)));
    }
}

Tag *Container::NewTag(int32_t index, Container *owner, const Vok::PString &name, OwnerId id) {
    // A non-zero id is one StartWalk reserved, so the tag matches its child's compact id.
    if (id) return new Tag(Tag::WithId{}, id, index, owner, name);
    return new Tag(index, owner, name);
}

Tag *Container::MakeValueTag(Container *owner, const Vok::PString &name, const ACSChunkRef &definition,
                             const ACSChunkRef &configTag, bool configGiven, OwnerId id) {
    // A name already held gives null; the caller adds nothing.
    if (owner->HasTagRecord(name)) return nullptr;
    // The tag's index is the list's current size, but it is not added here; the caller adds it.
    Tag *tag = NewTag(int32_t(owner->tags_.size()), owner, name, id);
    // The configuration's value wins when it has text. Otherwise the definition's default is used,
    // and "parent" stands for the owner's name.
    if (configGiven && !ChunkValueTextEmpty(configTag)) {
        tag->SetValueFromChunk(configTag);
    } else {
        Vok::PString fallback = definition.GetString(W().defaultWord);
        if (Equals(fallback, "parent")) fallback = owner->name_;
        tag->SetValue(fallback);
    }
    // A non-compulsory tag that the configuration gives replaces its default.
    if (configGiven && definition.GetInt(W().compulsory, 0) == 0) owner->RemoveTag(name);
    if (ErrorHandler *e = Errors()) e->TraceDetail(Text(name), owner);
    owner->SetupTag(configTag, definition, tag);
    return tag;
}

Container *Container::MakeNestedContainer(const Vok::PString &name, Container *parent, const Vok::PString &kind,
                                          int32_t index, const ACSChunkRef &config) {
    // The kind must have a container schema entry; otherwise 110 is reported on the parent.
    ACSChunkRef entry = GetSchemaEntry(kind);
    if (!Valid(entry) || entry->Type() != ACS_TYPE_CONTAINER) {
        ReportContainerError(parent, 110, {kind});
        return nullptr;
    }
    // savingname, when set, becomes the key this container is exported under.
    return new Container(name, parent, kind, index, config,
                         entry.GetString(W().savingname));
}

void Container::AttachChunk(const ACSChunkRef &chunk) {
    // An attached chunk makes ExportInto write it as "extensions" in place of the tags.
    RareFields().extensions = chunk;
}

ACSChunkRef Container::FindTagDefinition(const Vok::PString &name, const ACSChunkRef &schema,
                                         const std::vector<ACSChunkRef> &inherited) {
    // Lookup order: the schema's own definition, then for each parent its definition and then its
    // tagarray, and last the schema's tagarray. A parent's tagarray therefore comes before a later
    // parent's named definition.
    ACSChunkRef own = schema.GetContainer(W().subpossibilities).GetContainer(name);
    if (Valid(own)) return own;
    for (const ACSChunkRef &parent : inherited) {
        ACSChunkRef def = parent.GetContainer(W().subpossibilities).GetContainer(name);
        if (Valid(def)) return def;
        ACSChunkRef array = parent.GetContainer(W().tagarray);
        if (Valid(array)) return array;
    }
    return schema.GetContainer(W().tagarray);
}

bool Container::ProcessTags(const ACSChunkRef &config, const ACSChunkRef &schema, Container *owner) {
    DataManager *dm = DataManager::Instance();
    std::vector<ACSChunkRef> inherited;
    ACSChunkRef inherit = schema.GetContainer(W().inherit);
    const int32_t parents = inherit.ChildCount();
    // Only direct parents are gathered here, not their ancestors.
    for (int32_t i = 0; i < parents; ++i) inherited.push_back(dm->GetSchemaEntry(inherit.GetChildName(i)));

    std::vector<Vok::PString> outstanding = GetCompulsoryNames(schema);
    for (const ACSChunkRef &parent : inherited) {
        std::vector<Vok::PString> more = GetCompulsoryNames(parent);
        outstanding.insert(outstanding.end(), more.begin(), more.end());
    }
    owner->AddObsoleteTags(schema);
    for (const ACSChunkRef &parent : inherited) owner->AddObsoleteTags(parent);

    int32_t nestedIndex = 0;
    const int32_t count = config.ChildCount();
    // Every tag the list takes here is one of the children or a compulsory
    // name they lack: room for all of them at once, not a list that doubles
    // (half of it empty) on the way to a million tags.
    owner->tags_.reserve(owner->tags_.size() + size_t(count > 0 ? count : 0) + outstanding.size());
    for (int32_t i = 0; i < count; ++i) {
        const Vok::PString name = config.GetChildName(i);
        ACSChunkRef child = config.GetChildAt(i);
        if (ErrorHandler *e = Errors()) e->Trace(Text(name), owner);
        if (!child.IsEmpty() && child->Type() == ACS_TYPE_CONTAINER) {
            // --- A container tag ---
            ACSChunkRef definition;
            bool found = FindContainerDefinition(schema, name, owner, definition);
            // The schema is tried first, then each direct parent in order, until one gives a
            // definition.
            for (size_t p = 0; !found && p < inherited.size(); ++p)
                if (Valid(inherited[p])) found = FindContainerDefinition(inherited[p], name, owner, definition);
            if (!found) {
                // An unknown container child is only a warning when it is an obsolete name of a
                // kind with parents. ".cache" is reported again as 145.
                if (!inherited.empty() && owner->IsObsoleteName(name))
                    ReportWarning(117, {name, owner->name_});
                else
                    ReportContainerError(owner, 107, {name, owner->name_});
                if (Equals(name, ".cache")) ReportError(145, {});
                continue;
            }
            Container *nested = nullptr;
            ACSChunkRef nestedSchema;
            // Three definition shapes make a container: a container-type choice, registered with
            // the data manager; an element kind, bound only when it has subpossibilities; or the
            // smoke icon, where the definition itself is the schema.
            if (definition.HasChild(W().containerType0)) {
                const Vok::PString kindText = child.GetString(W().kind);
                const Vok::PString nestedKind = ChooseContainerType(definition, kindText);
                if (ErrorHandler *e = Errors()) e->Trace(Text(nestedKind), owner);
                nested = MakeNestedContainer(name, owner, nestedKind, nestedIndex++, config);
                // A nested container that cannot be made ends the whole walk with false.
                if (!nested) return false;
                dm->AddToListA(owner->name_, nested);
                nestedSchema = GetSchemaEntry(nestedKind);
                nested->BindSchema(nestedSchema);
            } else if (Equals(definition.GetString(W().kind), "element")) {
                const Vok::PString nestedKind = definition.GetString(W().elementType);
                nested = MakeNestedContainer(name, owner, nestedKind, nestedIndex++, config);
                if (!nested) return false;
                nestedSchema = GetSchemaEntry(nestedKind);
                if (nestedSchema.HasChild(W().subpossibilities)) nested->BindSchema(nestedSchema);
            } else if (Equals(definition.GetString(W().icon), "smoke")) {
                nested = MakeNestedContainer(name, owner, W().smoke, nestedIndex++, config);
                if (!nested) return false;
                nestedSchema = definition;
                nested->BindSchema(nestedSchema);
            } else {
                ReportContainerError(owner, 113, {definition.GetString(W().kind)});
                continue;
            }
            // The nested container's rules are queued before it joins owner's list and its own
            // tags are walked.
            RunRules(nestedSchema, nested);
            owner->RareFields().nested.emplace_back(nested);
            if (!nested->ProcessTags(child, nestedSchema, nested)) return false;
            continue;
        }
        // --- A value tag ---
        for (auto it = outstanding.begin(); it != outstanding.end(); ++it) {
            if (*it == name) {
                outstanding.erase(it);
                break;
            }
        }
        Vok::PString lookup = name;
        // description-* and username-* find their base definition; the tag keeps its full name.
        if (StartsWith(name, "description-"))
            lookup = "description";
        else if (StartsWith(name, "username-"))
            lookup = "username";
        ACSChunkRef definition = FindTagDefinition(lookup, schema, inherited);
        if (!Valid(definition)) {
            const char *text = Text(lookup);
            const size_t length = std::strlen(text);
            auto digit = [](char c) { return c >= '0' && c <= '9'; };
            size_t cut = 0;
            // Trailing digits are cut for sequence definitions: "light12" gives "light", "ab1"
            // gives "ab", and "x12" (length 3) cuts only 1, giving "x1".
            if (length > 3 && digit(text[length - 1]) && digit(text[length - 2]))
                cut = 2;
            else if (length > 2 && digit(text[length - 1]))
                cut = 1;
            if (cut) {
                definition = FindTagDefinition(Vok::PString(text, int(length - cut)), schema, inherited);
                // The shortened name counts only if its definition is a sequence.
                if (definition.GetInt(W().sequence, 0) == 0) definition = ACSChunkRef();
            }
        }
        // Without a definition, the tag is held compact when allowed; otherwise it goes on to the
        // full path below.
        if (!Valid(definition) && owner->AddUnknownTag(config, i, name)) continue;
        // A tag the walk may hold in its compact form takes the serial
        // number the walk keeps for its child.
        const bool compactable = !g_keepKnownFull.load(std::memory_order_relaxed) && Valid(definition) && !child.IsEmpty() && TagSlot::FitsKnown(i, int32_t(owner->tags_.size())) &&
                                 owner->StartWalk(config);
        Tag *tag = MakeValueTag(owner, name, definition, child, true,
                                compactable ? owner->walk_->firstId + OwnerId(i) : 0);
        if (tag) {
            tag->BindRules(definition);
            // Compacting is tried only after the rules are bound; when it is refused, the tag is
            // added full.
            if (!compactable || !owner->AddCompactKnownTag(tag, i)) owner->AddTag(tag);
        }
    }

    // --- Compulsory tags the configuration lacks ---
    for (const Vok::PString &name : outstanding) {
        ACSChunkRef definition = FindTagDefinition(name, schema, inherited);
        const char *text = name;
        // These names are not required once a "file" tag is held.
        if ((Equals(text, "lifetime") || Equals(text, "maxsize") || Equals(text, "minsize") ||
             Equals(text, "rate") || Equals(text, "velocity")) &&
            owner->HasTagRecord(W().file))
            continue;
        // A child of the name may still exist, for instance as a container; its value is then
        // used.
        const int32_t at = config.FindChildIndex(name);
        const ACSChunkRef configTag = at >= 0 ? config.GetChildAt(at) : ACSChunkRef();
        Tag *tag = MakeValueTag(owner, name, definition, configTag, true);
        if (!tag) continue;
        tag->BindRules(definition);
        // Each compulsory tag added here is reported as warning 114.
        ReportTagWarning(tag, 114, {tag->GetName()});
        owner->AddTag(tag);
    }
    // Key tags go to the front only after all the others are in.
    owner->MoveKeyTagsToFront();
    owner->TrimDefaults();
    return true;
}

void Container::TrimDefaults() {
    // A table's entries each keep the few defaults their tags did not
    // replace, not room for every definition of their kind.
    if (defaults_.capacity() > defaults_.size()) defaults_.shrink_to_fit();
}

void Container::MoveKeyTagsToFront() {
    if (!rare_ || rare_->keyTags.empty()) return;
    std::vector<std::unique_ptr<Tag>> &keyTags = rare_->keyTags;
    const size_t moved = keyTags.size();
    std::vector<TagSlot> front;
    front.reserve(moved);
    // Key tags keep the order they were found in and go ahead of all others.
    for (auto &tag : keyTags) front.emplace_back(tag.release());
    tags_.insert(tags_.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
    keyTags.clear();
    // Only the slots just inserted are indexed, and only once the list is large.
    CountTagNames(0, moved);
}

bool Container::CheckFileTag(Tag *tag, Container *owner) {
    DataManager *dm = DataManager::Instance();
    // Read without pooling: a table of a million file names pools none.
    std::string scratch;
    const char *value = tag->ValueText(scratch);
    // An empty value passes here.
    if (!*value) return true; // said by the writer, for the tags that are written
    if (Equals(tag->Datatype(), "mesh-asset")) {
        // A file of another asset: not looked for here.
        dm->SetAliasFlag(true);
        return true;
    }
    // Under a known filter, the value must end in one of its extensions, or it is reported as 95.
    const char *const *extensions = ExtensionsOf(tag->Filter());
    if (extensions) {
        bool allowed = false;
        for (const char *const *e = extensions; *e; ++e) allowed = allowed || HasExtension(value, *e);
        if (!allowed) {
            ReportTagError(tag, 95, {tag->GetName(), owner->name_, value});
            return false;
        }
    }
    Vok::File::Path name(value);
    name.ReplaceBackSlashes();
    const char *text = name.Text();
    // "/x/y.im" and "C:\x\y.im" (once backslashes are turned) count as absolute.
    const bool absolute = text[0] == '/' || (text[0] && text[1] == ':' && text[2] == '/');
    if (absolute) {
        Vok::File::Path base = GetContentRootPath();
        if (dm->GetArchiveNameRaw().Length()) base.AddPath(dm->GetArchiveNameRaw());
        // An absolute path outside the content root (and archive) becomes empty, and is then
        // reported as missing.
        if (!name.MakeRelativeTo(base.Text())) name = "";
    }
    // Inside the asset's archive when it has one, else in its folder.
    if (name.Truncated() || !dm->AssetFileExists(name.Text())) {
        // A path that was cut short, or that names no file, is reported as 94 with the value as
        // written.
        ReportTagError(tag, 94, {tag->GetName(), owner->name_, value});
        return false;
    }
    if (PreviewsFile(tag, value)) dm->LoadPreviewMesh(tag, owner);
    return true;
}

bool Container::SetupTag(const ACSChunkRef &configTag, const ACSChunkRef &entry, Tag *tag) {
    DataManager *dm = DataManager::Instance();
    // Reports go to the tag's own container when it has one.
    Container *owner = tag->GetContainer() ? tag->GetContainer() : this;
    const Vok::PString typeWord = entry.GetString(W().type);
    const int32_t code = TypeCodeOf(typeWord);
    tag->SetCompulsory(entry.GetInt(W().compulsory, 0) != 0);
    tag->SetSource(entry.GetString(W().source));
    tag->unique = entry.GetInt(W().unique, 0) != 0;
    tag->disabled = entry.GetInt(W().disabled, 0) != 0;
    tag->SetDatatype(entry.GetString(W().datatype));
    const char *name = Text(tag->GetName());
    if (code < 0) {
        tag->SetType(kTypeNone);
        const int32_t build = LoadBuildCode(dm->GetBuildNumber());
        // Comment words in builds below 250 (a build of 2.4 gives 240) become comment tags.
        if ((Equals(name, "!") || Equals(name, "rem") || Equals(name, ";")) && build < 250) {
            tag->SetType(kTypeComment);
            return true;
        }
        // Any other unknown type is reported, and the result is kept as the tag's set-up outcome.
        tag->setupOk = owner->ReportUnknownTag(tag->GetId(), tag->GetName());
        return false;
    }
    tag->SetType(code);
    switch (code) {
    case kTypeString: {
        // An empty string is filled from the personal details by name, when the detail is not
        // empty.
        if (ChunkValueTextEmpty(configTag)) {
            const PersonalDetails &details = dm->GetPersonalDetails();
            const Vok::PString *fallback = nullptr;
            if (Equals(name, "license"))
                fallback = &details.license;
            else if (Equals(name, "author"))
                fallback = &details.author;
            else if (Equals(name, "contact-email"))
                fallback = &details.email;
            else if (Equals(name, "contact-website") || Equals(name, "website"))
                fallback = &details.website;
            else if (Equals(name, "organisation"))
                fallback = &details.organisation;
            if (fallback && fallback->Length()) tag->SetValue(*fallback);
        }
        tag->SetFilter(entry.GetString(W().filter));
        return true;
    }
    case kTypeKUIDBrowser:
        tag->SetCategory(entry.GetString(W().category));
        tag->SetFilter(entry.GetString(W().filter));
        return true;
    case kTypeDoubleString:
    case kTypeStringKUID:
        // Nothing more is set for these types, and false is returned.
        return false;
    case kTypeFilePath:
    case kTypeFilePathEdit:
        tag->isFile = true;
        tag->SetFilter(entry.GetString(W().filter));
        // A disabled file tag is not checked; a failed check marks the tag as not set up.
        if (!tag->disabled && !CheckFileTag(tag, owner)) tag->setupOk = false;
        return tag->setupOk;
    default:
        return true;
    }
}

// --- Export ---

bool Container::WriteNumbers(Tag *tag, ACSChunkRef &out, int expected) {
    // The rules run first. The count check applies only when expected is above 0, and the list is
    // written even when a check fails.
    bool ok = tag->RunRules();
    if (expected > 0 && !CheckElementCount(tag, expected)) ok = false;
    out.SetFloatList(tag->GetName(), ParseNumberList(tag->GetValue()));
    return ok;
}

bool Container::WriteFloat(Tag *tag, ACSChunkRef &out) {
    const bool ok = tag->RunRules();
    const char *value = Text(tag->GetValue());
    // An empty value writes 0. atof gives 0 for text such as "abc" too.
    out.SetFloat(tag->GetName(), *value ? static_cast<float>(std::atof(value)) : 0.0f);
    return ok;
}

bool Container::WriteString(Tag *tag, ACSChunkRef &out) {
    bool ok = tag->RunRules();
    // An empty string is an error (103) when compulsory and a warning (96) otherwise. It is
    // written either way.
    if (!tag->GetValue().Length()) {
        if (tag->IsCompulsory()) {
            ReportTagError(tag, 103, {tag->GetName(), name_});
            ok = false;
        } else {
            ReportTagWarning(tag, 96, {tag->GetName(), name_});
        }
    }
    out.SetString(tag->GetName(), Text(tag->GetValue()));
    return ok;
}

namespace {
int32_t IntOfText(const char *text) {
    // Null or empty gives 0. Values are clamped to int32: "99999999999" gives INT32_MAX. "12abc"
    // gives 12, and "abc" gives 0.
    if (!text || !*text) return 0;
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}
} // namespace

bool Container::WriteInt(Tag *tag, ACSChunkRef &out) {
    const bool ok = tag->RunRules();
    out.SetInt(tag->GetName(), IntOfText(tag->GetValue()));
    return ok;
}

bool Container::WriteBool(Tag *tag, ACSChunkRef &out) {
    const bool ok = tag->RunRules();
    // Only an exact "1" writes 1; "true" writes 0.
    out.SetInt(tag->GetName(), Equals(tag->GetValue(), "1") ? 1 : 0);
    return ok;
}

bool Container::WriteVector2(Tag *tag, ACSChunkRef &out) {
    return WriteNumbers(tag, out, 2);
}
bool Container::WriteVector3(Tag *tag, ACSChunkRef &out) {
    return WriteNumbers(tag, out, 3);
}
bool Container::WriteVector4(Tag *tag, ACSChunkRef &out) {
    return WriteNumbers(tag, out, 4);
}
bool Container::WriteVector5(Tag *tag, ACSChunkRef &out) {
    return WriteNumbers(tag, out, 5);
}
bool Container::WriteFloatList(Tag *tag, ACSChunkRef &out) {
    return WriteNumbers(tag, out, 0);
}

bool Container::CheckSource(Tag *tag, const char *value, bool anyToken) {
    const char *source = tag->Source();
    // A tag with no source always passes.
    if (!source || !*source) return true;
    DataManager *dm = DataManager::Instance();
    if (IsListAName(source)) {
        if (dm->IsReferenced(value, tag->Source())) return true;
    } else if (dm->GetTemplate(source)) {
        // In token mode one non-empty token in the template is enough: "x;;y" passes when "y" is a
        // word.
        if (anyToken) {
            if (AnyListToken(value, [&](const std::string &token) {
                    return !token.empty() && dm->TemplateHasWord(source, token.c_str());
                }))
                return true;
        } else if (dm->TemplateHasWord(source, value)) {
            return true;
        }
    } else {
        // A source that is neither a list name nor a template is reported as 104.
        ReportTagError(tag, 104, {tag->GetName(), name_, source});
        return false;
    }
    // A value not found in its list or template is reported as 118.
    ReportTagError(tag, 118, {tag->GetName(), name_, value});
    return false;
}

bool Container::WriteSourcedString(Tag *tag, ACSChunkRef &out, int emptyCode, bool anyToken) {
    bool ok = tag->RunRules();
    const char *value = Text(tag->GetValue());
    // An empty value is reported under the caller's code, and its source is not checked.
    if (!*value) {
        ReportTagError(tag, emptyCode, {tag->GetName(), name_});
        ok = false;
    } else if (!CheckSource(tag, value, anyToken)) {
        ok = false;
    }
    out.SetString(tag->GetName(), value);
    return ok;
}

bool Container::WriteCombo(Tag *tag, ACSChunkRef &out) {
    return WriteSourcedString(tag, out, 101, false);
}

bool Container::WriteIntCombo(Tag *tag, ACSChunkRef &out) {
    bool ok = tag->RunRules();
    // An int combo checks only for emptiness, not against a source.
    if (!tag->GetValue().Length()) {
        ReportTagError(tag, 101, {tag->GetName(), name_});
        ok = false;
    }
    out.SetInt(tag->GetName(), IntOfText(tag->GetValue()));
    return ok;
}

bool Container::WriteListBox(Tag *tag, ACSChunkRef &out) {
    return WriteSourcedString(tag, out, 102, true);
}

bool Container::WriteKUID(Tag *tag, ACSChunkRef &out) {
    const bool ok = tag->RunRules();
    out.SetKUID(tag->GetName(), tag->ValueKUID());
    return ok;
}

bool Container::WriteStringKUID(Tag *tag, ACSChunkRef &out) {
    bool ok = tag->RunRules();
    KUID kuid;
    if (!StringKUIDOf(tag, name_, kuid)) ok = false;
    out.SetKUID(tag->GetName(), kuid);
    return ok;
}

bool Container::WriteDoubleString(Tag *tag, ACSChunkRef &out) {
    const bool ok = tag->RunRules();
    if (!tag->GetValue().Length()) ReportTagWarning(tag, 96, {tag->GetName(), name_});
    out.SetString(tag->GetName(), Text(tag->GetValue()));
    return ok;
}

bool Container::WriteFilePath(Tag *tag, ACSChunkRef &out) {
    // RunRules is always called, and a failed set-up (such as a missing file) fails the write.
    const bool ok = tag->RunRules() && tag->setupOk;
    if (!tag->GetValue().Length()) ReportTagWarning(tag, 96, {tag->GetName(), name_});
    out.SetString(tag->GetName(), Text(tag->GetValue()));
    return ok;
}

bool Container::WriteFilePathEdit(Tag *tag, ACSChunkRef &out) {
    return WriteFilePath(tag, out);
}

bool Container::WriteKUIDBrowser(Tag *tag, ACSChunkRef &out) {
    bool ok = tag->RunRules();
    if (!CheckKUIDReference(tag)) ok = false;
    out.SetKUID(tag->GetName(), tag->ValueKUID());
    return ok;
}

bool Container::WriteStringKUIDBrowser(Tag *tag, ACSChunkRef &out) {
    bool ok = tag->RunRules();
    KUID kuid;
    if (!StringKUIDOf(tag, name_, kuid)) ok = false;
    if (!CheckKUIDReference(tag)) ok = false;
    out.SetKUID(tag->GetName(), kuid);
    return ok;
}

bool Container::WriteComment(Tag *tag, ACSChunkRef &out) {
    out.SetString(tag->GetName(), Text(tag->GetValue()));
    return true;
}

bool Container::WriteTag(Tag *tag, ACSChunkRef &out) {
    // Disabled tags write nothing and pass; types without a writer also pass without writing.
    if (tag->disabled) return true;
    switch (tag->GetType()) {
    case kTypeFloat: return WriteFloat(tag, out);
    case kTypeString: return WriteString(tag, out);
    case kTypeInt: return WriteInt(tag, out);
    case kTypeBool: return WriteBool(tag, out);
    case kTypeVector2: return WriteVector2(tag, out);
    case kTypeVector3: return WriteVector3(tag, out);
    case kTypeVector4: return WriteVector4(tag, out);
    case kTypeVector5: return WriteVector5(tag, out);
    case kTypeFloatList: return WriteFloatList(tag, out);
    case kTypeCombo: return WriteCombo(tag, out);
    case kTypeIntCombo: return WriteIntCombo(tag, out);
    case kTypeListBox: return WriteListBox(tag, out);
    case kTypeDoubleString: return WriteDoubleString(tag, out);
    case kTypeKUID: return WriteKUID(tag, out);
    case kTypeFilePath: return WriteFilePath(tag, out);
    case kTypeFilePathEdit: return WriteFilePathEdit(tag, out);
    case kTypeStringKUID: return WriteStringKUID(tag, out);
    case kTypeKUIDBrowser: return WriteKUIDBrowser(tag, out);
    case kTypeStringKUIDBrowser: return WriteStringKUIDBrowser(tag, out);
    case kTypeComment: return WriteComment(tag, out);
    default: return true;
    }
}

bool Container::Export(ACSChunkRef &out) {
    return ExportInto(out, true);
}

namespace {
// Where the export writes when only its checks are wanted: a container
// that keeps nothing written into it (the writers never read back what
// they wrote), so that checking a table of a million KUIDs does not build
// a second table of them.
class DiscardingContainer final : public TDBContainerTag {
public:
    // Drops every child and value written, so the writers still run their checks while nothing
    // accumulates.
    void AddChild(const Vok::PString &, ACSChunkRef) override {}
    ACSChunkRef CreateValueChunk(int32_t, const void *, uint32_t) override { return ACSChunkRef(); }
};
ACSChunkRef NewExportTarget(bool keep) {
    if (keep) return TDBContainerTag::Create();
    return ACSChunkRef::Adopt(new DiscardingContainer);
}
} // namespace

bool Container::ExportChecksOnly() {
    ACSChunkRef scratch = NewExportTarget(false);
    // Runs the same checks and reports as Export, into a target that keeps nothing.
    return ExportInto(scratch, false);
}

bool Container::ExportInto(ACSChunkRef &out, bool keep) {
    // An attached chunk replaces the tags entirely, and nested containers are not visited.
    if (rare_ && !rare_->extensions.IsEmpty()) {
        out.SetContainer(W().extensions, ACSChunkRef(rare_->extensions));
        return true;
    }
    out.CreateIfEmpty();
    bool ok = true;
    std::vector<MadeFull> madeFull;
    // The list is installed for this container's tags and the outer one restored before the nested
    // containers are visited.
    std::vector<MadeFull> *const outer = std::exchange(t_madeFull, &madeFull);
    for (size_t i = 0; i < tags_.size(); ++i) {
        // A compact tag has no type, so no writer: only a "kind" of that
        // form is asked for (its value is renamed as any kind's).
        if (tags_[i].IsCompact() && !tags_[i].IsKnown() && !(TagNameAt(i) == W().kind)) continue;
        Tag *tag = TagAt(i);
        // Maps load's lookup kinds back: "tunnel" and "double-track" to "bridge", the track
        // variants to "track", "scenery-trackside" to "scenery".
        if (tag->GetName() == W().kind) {
            const char *value = Text(tag->GetValue());
            if (Equals(value, "double-track") || Equals(value, "tunnel"))
                tag->SetValue("bridge");
            else if (Equals(value, "chunky-track") || Equals(value, "mesh-reducing-track") ||
                     Equals(value, "obsolete-track"))
                tag->SetValue("track");
            else if (Equals(value, "scenery-trackside"))
                tag->SetValue("scenery");
        }
        if (!WriteTag(tag, out)) ok = false;
        // The compact known tags made full for the writer and its rules'
        // lookups are compact again.
        for (const MadeFull &made : madeFull) const_cast<Container *>(made.container)->CompactAgain(made.index, made.configIndex);
        madeFull.clear();
    }
    t_madeFull = outer;
    for (const auto &nested : GetNested()) {
        if (ErrorHandler *e = Errors()) e->Trace(Text(nested->name_), this);
        // A nested container is saved under its savingname when it has one, else under its name.
        const Vok::PString &key = nested->savingName_.Length() ? nested->savingName_ : nested->name_;
        ACSChunkRef fresh = NewExportTarget(keep);
        // The child is attached only when keeping. Otherwise it is written into a discarding
        // target.
        if (keep) out.SetContainer(key, fresh);
        if (!nested->ExportInto(fresh, keep)) ok = false;
        // Each nested container's queued checks run right after its export.
        if (!nested->RunDeferredChecks()) ok = false;
    }
    return ok;
}

bool Container::RunDeferredChecks() {
    bool ok = true;
    if (!rare_) return true;
    // Every check runs, even after one fails.
    for (auto &check : rare_->deferred)
        if (!check.first(this, check.second)) ok = false;
    return ok;
}

bool Container::IsInSourceList(const char *value, const ACSChunkRef &entry) {
    // The word list is the template named by the entry's "source".
    const Vok::PString source = entry.GetString(W().source);
    return DataManager::Instance()->TemplateHasWord(source, value);
}

bool Container::IsInSourceListAlt(const char *value, const ACSChunkRef &entry) {
    return IsInSourceList(value, entry);
}

bool Container::AreAllInSourceList(const char *value, const ACSChunkRef &entry) {
    return AnyListToken(value, [&](const std::string &token) { return IsInSourceList(token.c_str(), entry); });
}

// --- Texture files ---

namespace {
// n & (n - 1) clears the lowest set bit: 64 gives 0 and passes, 96 gives 64 and fails, and 0 is
// excluded.
bool IsPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }
} // namespace

bool Container::ConvertTexture(const char *assetFolder) {
    return ConvertFolder(assetFolder, 0);
}

bool Container::ConvertFolder(const char *folder, int depth) {
    DataManager *dm = DataManager::Instance();
    ErrorHandler *errors = Errors();
    // No error handler, or nesting deeper than 64 folders, gives false.
    if (!errors || depth > 64) return false;
    // The outcome also depends on whether any finding at all was filed during this call,
    // subfolders included.
    const size_t recordsBefore = errors->RecordCount();
    bool ok = true;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    {
        Vok::File::Path pattern(folder);
        pattern.AddPath("*");
        Vok::File::Find find;
        // The folder is listed in full before anything is checked. A pattern cut short lists
        // nothing.
        for (bool more = !pattern.Truncated() && find.Open(pattern.Text()); more; more = find.Next()) {
            const char *name = find.GetName();
            if (IsDotEntry(name)) continue;
            (find.IsFolder() ? folders : files).emplace_back(name);
        }
    }
    for (const std::string &name : files) {
        Vok::File::Path path(folder);
        path.AddPath(name.c_str());
        if (path.Truncated()) continue;
        if (HasExtension(name.c_str(), "texture")) {
            // Outside an archive, each .texture needs its .texture.txt beside it. That is a
            // warning for build codes below 290, else an error (186).
            if (!dm->IsArchivedAsset()) {
                Vok::File::Path description(path);
                description.Add(".txt");
                if (description.Truncated() || !Vok::File::Exists(description.Text()).Succeeded()) {
                    if (LoadBuildCode(dm->GetBuildNumber()) < 290)
                        ReportWarning(186, {path.Text()});
                    else
                        ReportError(186, {path.Text()});
                }
            }
        } else if (HasExtension(name.c_str(), "convert-tex.txt")) {
            ReportError(191, {path.Text()});
        } else if (HasExtension(name.c_str(), "texture.txt")) {
            TextureDescriptionImages images;
            // An unreadable description is skipped here without a report.
            if (!ReadTextureDescription(path.Text(), images)) continue;
            Vok::File::Path here(folder);
            std::unique_ptr<Vok::Bitmap> loaded[2];
            int slot = 0;
            // Slot 0 takes the primary image and slot 1 the alpha.
            for (const std::string *image : {&images.primary, &images.alpha}) {
                const int index = slot++;
                if (image->empty()) continue;
                Vok::File::Path imageName(image->c_str());
                imageName.ReplaceBackSlashes();
                Vok::File::Path full;
                // The image must resolve inside this folder (JoinConfined) and exist, or it is
                // reported as 133.
                if (imageName.Truncated() ||
                    !Vok::File::Path::JoinConfined(here.Text(), imageName.Text(), full) ||
                    !Vok::File::Exists(full.Text()).Succeeded()) {
                    ReportError(133, {path.Text(), image->c_str()});
                    continue;
                }
                loaded[index].reset(Vok::Bitmap::Load(full.Text()));
                if (!loaded[index]) {
                    ReportError(191, {path.Text()});
                } else if (!IsPowerOfTwo(loaded[index]->GetWidth()) || !IsPowerOfTwo(loaded[index]->GetHeight())) {
                    ReportError(190, {path.Text()});
                }
            }
            // Two images that both loaded must match in width and height, or 189 is reported.
            if (loaded[0] && loaded[1] && (loaded[0]->GetWidth() != loaded[1]->GetWidth() ||
                                           loaded[0]->GetHeight() != loaded[1]->GetHeight()))
                ReportError(189, {path.Text()});
        }
    }
    for (const std::string &name : folders) {
        Vok::File::Path path(folder);
        path.AddPath(name.c_str());
        // A subfolder path cut short, or a failing subfolder, makes the result false.
        if (path.Truncated() || !ConvertFolder(path.Text(), depth + 1)) ok = false;
    }
    if (errors->RecordCount() != recordsBefore) ok = false;
    return ok;
}

} // namespace ZUDLib
