#include "tetlib/Tag.h"

#include "contentdata/KUID.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/KeywordUtils.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "tetlib/BuildCode.h"
#include "tetlib/Container.h"
#include "tetlib/DataManager.h"
#include "tetlib/MessageFormat.h"
#include "tetlib/PreviewMesh.h"
#include "vokbase/File.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <strings.h>
#include <unordered_set>

namespace ZUDLib {

namespace {

std::atomic<int64_t> g_liveTags{0};
std::atomic<uint64_t> g_nextId{1};

const char *Text(const Vok::PString &text) {
    const char *p = text;
    return p ? p : "";
}

// Calls take(token) for each item of a number list; one separator is
// blanks, at most one comma, blanks. An empty item gives an empty token.
template <class Take>
void ForEachNumberToken(const char *text, Take take) {
    std::string token;
    const char *p = text ? text : "";
    while (*p) {
        if (*p != ' ' && *p != ',') {
            token += *p++;
            continue;
        }
        while (*p == ' ') ++p;
        if (*p == ',') ++p;
        while (*p == ' ') ++p;
        take(token);
        token.clear();
    }
    take(token);
}

bool Same(const Vok::PString &a, const char *b) {
    return std::strcmp(Text(a), b) == 0;
}

// The first tag of the container with that name, or null (default tags
// stand for what the configuration lacks, so they do not count).
Tag *FindTag(const Container *container, const char *name) {
    if (!container) return nullptr;
    Vok::PString hold;
    for (size_t i = 0, count = container->TagCount(); i < count; ++i)
        if (Same(container->TagNameAt(i, hold), name)) return container->TagAt(i);
    return nullptr;
}

// The findings go to the handler as their entry and arguments: their texts
// are made only if the list is read.
void TagFinding(int32_t kind, const Tag *tag, int entry, MessageArgs args) {
    if (ErrorHandler *errors = ErrorHandler::Instance())
        errors->ReportEntry(kind, 0, tag ? tag->GetId() : 0, entry, args);
}
void TagError(const Tag *tag, int entry, MessageArgs args = {}) {
    TagFinding(kError, tag, entry, args);
}
void TagWarning(const Tag *tag, int entry, MessageArgs args = {}) {
    TagFinding(kWarning, tag, entry, args);
}

// The parent of the container's parent, or null.
Container *Grandparent(const Tag *tag) {
    Container *container = tag->GetContainer();
    Container *parent = container ? container->GetParent() : nullptr;
    return parent ? parent->GetParent() : nullptr;
}

// Whether the asset lies in an archive, whose scripts and textures are not
// looked for: it is read through an archive's mount ("base", or
// "builtin/1", which mounts as "builtin-1"), or content root / archive
// name, extension "vka" (the content root itself when there is no archive
// name) exists.
bool AssetArchiveExists() {
    DataManager *dm = DataManager::Instance();
    if (dm->GetArchiveMount().Length()) return true;
    Vok::File::Path archive = GetContentRootPath();
    if (dm->GetArchiveNameRaw().Length()) archive.AddPath(dm->GetArchiveNameRaw());
    archive.DelSlash();
    if (!archive.Length() || !archive.SetExt("vka") || archive.Truncated()) return false;
    return Vok::File::Exists(archive.Text()).Succeeded();
}

// The asset folder's file named by value with the extension ext (value's
// own replaced); false for names that would leave the folder or do not fit.
bool AssetFileExists(const char *value, const char *ext) {
    Vok::File::Path name(value);
    name.ReplaceBackSlashes();
    if (name.Truncated() || !name.SetExt(ext) || name.Truncated()) return false;
    return DataManager::Instance()->AssetFileExists(name.Text());
}

// A number a value rule accepts at all: NaN and infinities never pass.
bool IsFinite(float number) {
    return std::isfinite(number);
}

bool IsTracksideType(Tag *tag, const ACSChunkRef &) {
    if (Tag *type = FindTag(tag->GetContainer(), "type")) {
        if (Same(type->GetValue(), "trackside")) return true;
        TagError(type, 153, {"type", "trackside", tag->GetName()});
        return false;
    }
    TagError(tag, 154, {tag->GetName(), "type", "trackside"});
    return false;
}

bool NeedCollateMeshes(Tag *tag, const ACSChunkRef &) {
    if (FindTag(tag->GetContainer(), "collate-meshes")) return true;
    TagError(tag, 155, {tag->GetName(), "collate-meshes"});
    return false;
}

// A value that is no number at all (NaN, an infinity) breaks every rule on
// numbers the same way: it is said as such, not as the rule's own text.
bool NotFinite(Tag *tag) {
    TagError(tag, 206, {tag->GetName(), Text(tag->GetValue())});
    return false;
}

bool IsPositive(Tag *tag, const ACSChunkRef &) {
    if (!*Text(tag->GetValue())) return false;
    for (float number : ParseNumberList(tag->GetValue())) {
        if (!IsFinite(number)) return NotFinite(tag);
        if (number < 0.0f) {
            TagError(tag, 156, {tag->GetName()});
            return false;
        }
    }
    return true;
}

bool IsNotZero(Tag *tag, const ACSChunkRef &) {
    if (!*Text(tag->GetValue())) return false;
    for (float number : ParseNumberList(tag->GetValue())) {
        if (!IsFinite(number)) return NotFinite(tag);
        if (number == 0.0f) {
            TagError(tag, 157, {tag->GetName()});
            return false;
        }
    }
    return true;
}

bool ScriptFileExists(Tag *tag, const ACSChunkRef &) {
    const char *value = Text(tag->GetValue());
    if (!*value) return false;
    if (value[0] == '/') return true;
    if (AssetArchiveExists()) return true;
    if (AssetFileExists(value, ".gse") || AssetFileExists(value, ".gs")) return true;
    TagError(tag, 197, {value});
    return false;
}

bool Range(Tag *tag, const ACSChunkRef &argument) {
    if (!*Text(tag->GetValue())) return false;
    auto bound = [&](const char *name) {
        if (argument.IsNull()) return 0.0f;
        const char *text = argument.GetString(name);
        return text ? static_cast<float>(std::atof(text)) : 0.0f;
    };
    const float low = bound("min");
    const float high = bound("max");
    for (float number : ParseNumberList(tag->GetValue())) {
        if (!IsFinite(number)) return NotFinite(tag);
        if (number < low || number > high) {
            TagError(tag, 158, {tag->GetName(), double(low), double(high)});
            return false;
        }
    }
    return true;
}

bool ArraySize(Tag *tag, const ACSChunkRef &argument) {
    const char *size = argument.IsNull() ? nullptr : static_cast<const char *>(argument.GetString("size"));
    if (!size) return false;
    return CheckElementCount(tag, std::atoi(size));
}

bool NotOwnParent(Tag *tag, const ACSChunkRef &) {
    Container *container = tag->GetContainer();
    if (!container || !Same(tag->GetName(), Text(container->GetName()))) return true;
    TagError(tag, 160);
    return false;
}

bool MustBeOwnParent(Tag *tag, const ACSChunkRef &) {
    // Needs the mesh the data manager keeps for the grandparent container;
    // none without one.
    Container *top = Grandparent(tag);
    if (!top) return false;
    if (!GetPreviewMeshLoader()) {
        // No preview mesh loader installed (kelvaro installs one): the
        // attachment points cannot be read, which is said, never passed.
        TagWarning(tag, 205, {tag->GetValue()});
        return false;
    }
    const PreviewMesh *mesh = DataManager::Instance()->GetPreviewMesh(top);
    if (!mesh) return false;
    const char *value = Text(tag->GetValue());
    for (const std::string &point : mesh->GetAttachmentNames())
        if (strcasecmp(point.c_str(), value) == 0) return true;
    TagError(tag, 161, {tag->GetValue(), mesh->GetMeshName()});
    return false;
}

// Integers separated as ParseNumberList separates numbers.
std::vector<int> ParseIntegerList(const char *text) {
    std::vector<int> numbers;
    ForEachNumberToken(text, [&](const std::string &token) {
        numbers.push_back(token.empty() ? 0 : std::atoi(token.c_str()));
    });
    return numbers;
}

bool MustBeInLightContainer(Tag *tag, const ACSChunkRef &) {
    const std::vector<int> lights = ParseIntegerList(tag->GetValue());
    const Container *lightsContainer = nullptr;
    if (Container *top = Grandparent(tag)) {
        for (const auto &nested : top->GetNested())
            if (Same(nested->GetName(), "lights")) {
                lightsContainer = nested.get();
                break;
            }
    }
    if (!lightsContainer) {
        TagError(tag, 163);
        return false;
    }
    bool ok = true;
    for (int light : lights) {
        const std::string name = std::to_string(light);
        bool found = false;
        for (const auto &nested : lightsContainer->GetNested())
            if (Same(nested->GetName(), name.c_str())) found = true;
        if (!found) {
            TagError(tag, 162, {light});
            ok = false;
        }
    }
    return ok;
}

bool MustBePaired(Tag *tag, const ACSChunkRef &argument) {
    if (Same(tag->GetName(), "initial-count") && Same(tag->GetValue(), "0")) return true;
    const char *first = argument.IsNull() ? nullptr : static_cast<const char *>(argument.GetString("0"));
    const char *second = argument.IsNull() ? nullptr : static_cast<const char *>(argument.GetString("1"));
    first = first ? first : "";
    second = second ? second : "";
    const bool hasFirst = FindTag(tag->GetContainer(), first) != nullptr;
    const bool hasSecond = FindTag(tag->GetContainer(), second) != nullptr;
    if (!hasFirst) TagError(tag, 164, {second, first});
    if (!hasSecond) TagError(tag, 164, {first, second});
    return hasFirst && hasSecond;
}

bool UniqueNames(Container *container, const ACSChunkRef &) {
    ErrorHandler *errors = ErrorHandler::Instance();
    bool ok = true;
    // Names seen so far (by pooled node, a word each: a table of a million
    // entries asks a million); every later holder of a seen name is
    // reported.
    {
        NameSet seen;
        for (const auto &nested : container->GetNested()) {
            if (!seen.Insert(nested->GetName().GetNode())) {
                if (errors)
                    errors->ReportEntry(kError, nested->GetId(), 0, 149, {nested->GetName(), container->GetName()});
                ok = false;
            }
        }
    }
    // By name and serial number: a tag the container holds in its compact
    // form is not made for this.
    NameSet seen;
    Vok::PString hold;
    for (size_t i = 0, count = container->TagCount(); i < count; ++i) {
        const Vok::PString &name = container->TagNameAt(i, hold);
        if (!seen.Insert(name.GetNode())) {
            if (errors)
                errors->ReportEntry(kError, 0, container->TagIdAt(i), 149, {name, container->GetName()});
            ok = false;
        }
    }
    return ok;
}

bool HasValidTextureFile(Container *container, const ACSChunkRef &) {
    if (AssetArchiveExists()) return true;
    Vok::PString hold;
    for (size_t i = 0, count = container->TagCount(); i < count; ++i) {
        const Vok::PString &name = container->TagNameAt(i, hold);
        if (!Same(name, "texture") && !Same(name, "asset-filename")) continue;
        Tag *tag = container->TagAt(i);
        const char *value = Text(tag->GetValue());
        if (*value && AssetFileExists(value, ".texture")) return true;
        TagError(tag, 203, {value});
        return false;
    }
    if (ErrorHandler *errors = ErrorHandler::Instance()) errors->ReportEntry(kError, 0, 0, 204, {});
    return false;
}

} // namespace

// A configuration of a million tags has a million of these.
static_assert(sizeof(void *) != 8 || sizeof(Tag) <= 56, "a tag grew");

OwnerId NextOwnerId() {
    return g_nextId.fetch_add(1);
}

OwnerId NextOwnerIds(uint32_t count) {
    return g_nextId.fetch_add(count);
}

const std::vector<RuleEntry> &TagRuleTable() {
    static const std::vector<RuleEntry> table = {
        {"istracksidetype", IsTracksideType},
        {"needcollatemeshes", NeedCollateMeshes},
        {"ispositive", IsPositive},
        {"isnotzero", IsNotZero},
        {"scriptfileexists", ScriptFileExists},
        {"range", Range},
        {"arraysize", ArraySize},
        {"notownparent", NotOwnParent},
        {"mustbeownparent", MustBeOwnParent},
        {"mustbeinlightcontainer", MustBeInLightContainer},
        {"mustbepaired", MustBePaired},
    };
    return table;
}

const std::vector<ContainerRuleEntry> &ContainerRuleTable() {
    static const std::vector<ContainerRuleEntry> table = {
        {"uniquenames", UniqueNames},
        {"hasvalidtexturefile", HasValidTextureFile},
    };
    return table;
}

Tag::Tag() : id_(NextOwnerId()) {
    ++g_liveTags;
}

Tag::Tag(int32_t index, Container *container, const Vok::PString &name) : Tag() {
    index_ = index;
    container_ = container;
    name_ = name;
}

Tag::Tag(Adopt, OwnerId id, int32_t index, Container *container, const Vok::PString &name) : id_(id) {
    index_ = index;
    container_ = container;
    name_ = name;
}

Tag::Tag(WithId, OwnerId id, int32_t index, Container *container, const Vok::PString &name)
    : Tag(Adopt{}, id, index, container, name) {
    ++g_liveTags;
}

void Tag::CountCompact() {
    ++g_liveTags;
}

Tag::~Tag() {
    ReleaseExtras(std::exchange(extras_, nullptr));
    if (valueIsChunk_)
        value_.chunk.~ACSChunkRef();
    else
        value_.text.~PString();
    if (quiet_) return;
    if (ErrorHandler *errors = ErrorHandler::Instance()) errors->OnTagRemoved(this);
    // A destructor never throws: without a data manager there is no list
    // to leave.
    if (DataManager *dm = DataManager::Find()) dm->OnTagRemoved(this);
    --g_liveTags;
}

int64_t Tag::LiveCount() {
    return g_liveTags.load();
}

void Tag::BindRules(const ACSChunkRef &entry) {
    ACSChunkRef validation = entry.IsNull() ? ACSChunkRef() : entry.GetContainer("validation");
    if (validation.IsNull()) {
        ShareExtras();
        return;
    }
    const int32_t count = validation.ChildCount();
    const auto &table = TagRuleTable();
    for (int32_t i = 0; i < count; ++i) {
        const Vok::PString name = validation.GetChildName(i);
        const char *text = name;
        if (!text) continue;
        for (const RuleEntry &row : table) {
            if (row.name[0] == text[0] && std::strcmp(row.name, text) == 0) {
                ExtraFields &extras = Extras();
                if (!extras.firstRule) {
                    extras.firstRule = row.check;
                    extras.firstArgument = validation.GetChildAt(i);
                } else {
                    if (!extras.moreRules) extras.moreRules = std::make_unique<std::vector<std::pair<TagRule, ACSChunkRef>>>();
                    extras.moreRules->emplace_back(row.check, validation.GetChildAt(i));
                }
            }
        }
    }
    ShareExtras();
}

// The shared blocks of schema texts and rules, found by their contents.
struct Tag::SharedExtras {
    static size_t Mix(size_t h, const void *p) {
        return (h ^ reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull;
    }
    struct Hash {
        size_t operator()(const ExtraFields *e) const {
            size_t h = Mix(0, e->source.GetNode());
            h = Mix(h, e->category.GetNode());
            h = Mix(h, e->filter.GetNode());
            h = Mix(h, e->datatype.GetNode());
            h = Mix(h, reinterpret_cast<const void *>(e->firstRule));
            h = Mix(h, e->firstArgument.GetPointer());
            if (e->moreRules)
                for (const auto &rule : *e->moreRules) {
                    h = Mix(h, reinterpret_cast<const void *>(rule.first));
                    h = Mix(h, rule.second.GetPointer());
                }
            return h ^ (h >> 29);
        }
    };
    struct Same {
        bool operator()(const ExtraFields *a, const ExtraFields *b) const {
            if (a->source.GetNode() != b->source.GetNode() || a->category.GetNode() != b->category.GetNode() ||
                a->filter.GetNode() != b->filter.GetNode() || a->datatype.GetNode() != b->datatype.GetNode() ||
                a->firstRule != b->firstRule || a->firstArgument.GetPointer() != b->firstArgument.GetPointer())
                return false;
            const size_t more = a->moreRules ? a->moreRules->size() : 0;
            if (more != (b->moreRules ? b->moreRules->size() : 0)) return false;
            for (size_t i = 0; i < more; ++i)
                if ((*a->moreRules)[i].first != (*b->moreRules)[i].first ||
                    (*a->moreRules)[i].second.GetPointer() != (*b->moreRules)[i].second.GetPointer())
                    return false;
            return true;
        }
    };
    std::mutex lock;
    std::unordered_set<ExtraFields *, Hash, Same> blocks;
    // Made once and never destroyed: tags may go after static destructors.
    static SharedExtras &Instance() {
        static SharedExtras *table = new SharedExtras();
        return *table;
    }
};

Tag::ExtraFields &Tag::Extras() {
    if (!extras_) {
        extras_ = new ExtraFields();
    } else if (extras_->shared) {
        ExtraFields *own = new ExtraFields();
        own->source = extras_->source;
        own->category = extras_->category;
        own->filter = extras_->filter;
        own->datatype = extras_->datatype;
        own->firstRule = extras_->firstRule;
        own->firstArgument = extras_->firstArgument;
        if (extras_->moreRules)
            own->moreRules = std::make_unique<std::vector<std::pair<TagRule, ACSChunkRef>>>(*extras_->moreRules);
        ReleaseExtras(std::exchange(extras_, own));
    }
    return *extras_;
}

void Tag::ShareExtras() {
    if (!extras_ || extras_->shared) return;
    SharedExtras &table = SharedExtras::Instance();
    ExtraFields *own = extras_;
    {
        std::lock_guard<std::mutex> hold(table.lock);
        const auto found = table.blocks.find(own);
        if (found == table.blocks.end()) {
            own->shared = true;
            table.blocks.insert(own);
            return;
        }
        ++(*found)->refs;
        extras_ = *found;
    }
    delete own;
}

void Tag::ReleaseExtras(ExtraFields *extras) {
    if (!extras) return;
    if (extras->shared) {
        SharedExtras &table = SharedExtras::Instance();
        std::lock_guard<std::mutex> hold(table.lock);
        if (--extras->refs != 0) return;
        table.blocks.erase(extras);
    }
    delete extras;
}

namespace {

// What a prototype gives a tag besides its shared block of texts and rules.
enum PrototypeFlag : uint8_t {
    kProtoCompulsory = 1,
    kProtoFile = 2,
    kProtoUnique = 4,
    kProtoDisabled = 8,
};

} // namespace

// The prototypes of compact known tags: few (the value definitions of the
// kinds in use), made once and kept for the process. An entry is written
// once, under the lock, before its number is handed out; whoever holds a
// number reads its entry without the lock. Each holds a reference on its
// shared block. A thread remembers the last prototypes it was given, so a
// table of a million alike tags takes the lock a handful of times.
struct Tag::Prototypes {
    struct Entry {
        const void *extras = nullptr;
        int16_t type = 0;
        uint8_t flags = 0;
    };
    std::mutex lock;
    uint32_t count = 0;
    Entry entries[kPrototypes + 1];
    static Prototypes &Instance() {
        static Prototypes *table = new Prototypes();
        return *table;
    }
};

uint32_t Tag::PrototypeOf(const Tag &tag) {
    if (tag.extras_ && !tag.extras_->shared) return 0;
    const uint8_t flags = uint8_t((tag.compulsory_ ? kProtoCompulsory : 0) | (tag.isFile ? kProtoFile : 0) |
                                  (tag.unique ? kProtoUnique : 0) | (tag.disabled ? kProtoDisabled : 0));
    struct Recent {
        const void *extras;
        int16_t type;
        uint8_t flags;
        uint32_t number; // 0: empty
    };
    static thread_local Recent recent[8] = {};
    const size_t home = ((reinterpret_cast<uintptr_t>(tag.extras_) >> 4) ^ uint16_t(tag.type_) ^ flags) & 7;
    Recent &mine = recent[home];
    if (mine.number && mine.extras == tag.extras_ && mine.type == tag.type_ && mine.flags == flags) return mine.number;
    Prototypes &table = Prototypes::Instance();
    uint32_t number = 0;
    {
        std::lock_guard<std::mutex> hold(table.lock);
        for (uint32_t i = 1; i <= table.count && !number; ++i) {
            const Prototypes::Entry &e = table.entries[i];
            if (e.extras == tag.extras_ && e.type == tag.type_ && e.flags == flags) number = i;
        }
        if (!number) {
            if (table.count == kPrototypes) return 0;
            if (tag.extras_) {
                // The prototype's own reference, taken as a tag takes one.
                std::lock_guard<std::mutex> shared(SharedExtras::Instance().lock);
                ++tag.extras_->refs;
            }
            number = ++table.count;
            table.entries[number] = {tag.extras_, tag.type_, flags};
        }
    }
    mine = {tag.extras_, tag.type_, flags, number};
    return number;
}

void Tag::TakePrototype(uint32_t prototype) {
    const Prototypes::Entry &e = Prototypes::Instance().entries[prototype];
    type_ = e.type;
    compulsory_ = e.flags & kProtoCompulsory;
    isFile = e.flags & kProtoFile;
    unique = e.flags & kProtoUnique;
    disabled = e.flags & kProtoDisabled;
    ReleaseExtras(std::exchange(extras_, nullptr));
    if (e.extras) {
        ExtraFields *extras = static_cast<ExtraFields *>(const_cast<void *>(e.extras));
        std::lock_guard<std::mutex> hold(SharedExtras::Instance().lock);
        ++extras->refs;
        extras_ = extras;
    }
}

bool Tag::ValueIsChunkOrItsText(const ACSChunkRef &chunk) const {
    if (valueIsChunk_) return value_.chunk.GetPointer() == chunk.GetPointer();
    const char *text = value_.text;
    if (!text || !*text) return false;
    std::string scratch;
    ChunkValueText(chunk, scratch);
    return scratch.size() == size_t(value_.text.Length()) && std::memcmp(scratch.data(), text, scratch.size()) == 0;
}

const char *Tag::ValueText(std::string &scratch) const {
    const char *text = valueIsChunk_ ? ChunkValueText(value_.chunk, scratch) : static_cast<const char *>(value_.text);
    return text ? text : "";
}

KUID Tag::ValueKUID() const {
    std::string scratch;
    const char *text = ValueText(scratch);
    return *text ? KUID::Parse(text, false) : KUID::Null();
}

void Tag::TakeValueText() const {
    Vok::PString text = ChunkValueText(value_.chunk);
    DropValueChunk();
    value_.text = std::move(text);
}

void Tag::DropValueChunk() const {
    value_.chunk.~ACSChunkRef();
    ::new (&value_.text) Vok::PString();
    valueIsChunk_ = false;
}

bool Tag::RunRules() {
    bool ok = true;
    if (!extras_ || !extras_->firstRule) return true;
    if (!extras_->firstRule(this, extras_->firstArgument)) ok = false;
    if (extras_->moreRules)
        for (size_t i = 0; i < extras_->moreRules->size(); ++i)
            if (!(*extras_->moreRules)[i].first(this, (*extras_->moreRules)[i].second)) ok = false;
    return ok;
}

std::vector<float> ParseNumberList(const char *text) {
    std::vector<float> numbers;
    ForEachNumberToken(text, [&](const std::string &token) {
        numbers.push_back(token.empty() ? 0.0f : static_cast<float>(std::atof(token.c_str())));
    });
    return numbers;
}

bool CheckElementCount(Tag *tag, int expected) {
    const char *value = tag->GetValue();
    if (!value || !*value) return false;
    if (!ElementCountChecked(DataManager::Instance()->GetBuildNumber())) return true;
    const size_t count = ParseNumberList(value).size();
    if (count == size_t(expected)) return true;
    TagError(tag, 198, {tag->GetName(), expected, int64_t(count)});
    return false;
}

bool CheckKUIDReference(Tag *tag) {
    Container *container = tag->GetContainer();
    if (container && container->GetName() && std::strcmp(container->GetName(), "obsolete-table") == 0) return true;
    const KUID kuid = tag->ValueKUID();
    if (kuid.IsNull()) {
        TagWarning(tag, 165, {tag->GetName()});
        return true;
    }
    // A KUID that an installed asset declares obsolete stands for that
    // asset: the reference is checked against what the resolution table
    // maps it to.
    KUID target = kuid;
    {
        QADDatabaseGuard guard(false, 0);
        if (guard.IsHeld()) target = ResolveKUID(kuid);
    }
    QADAssetState state;
    // The KUID's text goes with the finding as a copy, not pooled.
    char text[KUID::kTagTextRoom];
    if (!QADGetAssetInfo(target, state, 4)) {
        target.FormatTagText(text);
        TagWarning(tag, 166, {text});
        return true;
    }
    if (!(state.flags1 & QADAssetState::kLocal)) {
        target.FormatTagText(text);
        TagWarning(tag, 168, {text});
        return true;
    }
    const char *name = tag->GetName();
    if (tag->Category().Length() && !(name && std::strcmp(name, "mesh-asset") == 0)) {
        const char *codes = state.categories;
        if (!codes || !*codes) codes = state.categoryText;
        if (!MatchCategoryList(tag->Category(), codes ? codes : "")) {
            TagError(tag, 167, {tag->GetName()});
            return false;
        }
    }
    return true;
}

} // namespace ZUDLib
