/*
 * Keeps one process-wide DataManager that is built from a schema folder and reads that folder's
 * files, the asset location and engine objects. Create must run before Instance. Load picks the
 * locale and lists the template files. The message table and template lines are read once, on
 * first use, through call_once; the schema chunks are merged on request. SetAssetPath resolves the
 * archive and asset path that LoadPreviewMesh uses to find meshes. It keeps each container's
 * preview in a scene root tied to the render context, and tracks listed objects so references can
 * be checked. The start-up materials and alpha-blend caches live in file-scope globals, set by
 * RegisterMorvexBumpVertexType and dropped by UnregisterMorvexBumpVertexTypes.
 */
#include "tetlib/DataManager.h"

#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "contentdata/Utilities.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "vokdraw/AlphaBlendCaches.h"
#include "tetlib/BuildCode.h"
#include "tetlib/Container.h"
#include "tetlib/ErrorHandler.h"
#include "tetlib/MessageFormat.h"
#include "tetlib/PreviewMesh.h"
#include "tetlib/Tag.h"
#include "tetlib/ValidateAsset.h"
#include "vokbase/Exception.h"
#include "vokbase/File.h"
#include "vokbase/FileFind.h"
#include "vokbase/FileSubstList.h"
#include "vokdraw/Display.h"
#include "vokdraw/RenderKernel.h"
#include "vokdraw/SceneObjects.h"
#include "vokstore/ResourceSystem.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <utility>

namespace ZUDLib {

namespace {
// Create sets this and Destroy clears it; while it is null, Instance throws and Find returns null.
DataManager *g_instance = nullptr;
// Set at the start of registration, so a second call does nothing even when the first one stopped
// early. Only unregistration clears it.
bool g_bumpTypesRegistered = false;

// GetMessage returns this by reference for unknown entries, so it must outlive every caller; a
// file-scope object does.
const Vok::PString kEmpty;

// Only ASCII A-Z is changed, and a null pointer gives an empty string, so callers may pass values
// that may be absent.
std::string Lower(const char *text) {
    std::string s = text ? text : "";
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Cuts CR and LF at the end of a line read by ReadLine.
void CutLineEnd(char *line) {
    // Any run of trailing CR and LF is cut: "abc\r\n" becomes "abc".
    size_t n = std::strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
}

// No separator is inserted: folder "a/" and name "b.txt" give "a/b.txt", while folder "a" gives
// "ab.txt". A null folder gives the name alone.
std::string FolderFile(const Vok::PString &folder, const char *name) {
    std::string path = folder ? static_cast<const char *>(folder) : "";
    path += name;
    return path;
}

// The material loads of the start-up registration: the decorated name
// and the name in the logged text.
struct MaterialLoad {
    const char *resource;
    const char *logged;
};
// Row order matters: kOptionalMaterials, kGloss, kReflect and the release order all use these
// indices.
const MaterialLoad kMaterials[] = {
    {"MorvexDummyLoad.m.tbumptex", "m.tbumptex"},
    {"MorvexDummyLoad.m.tbumpcoltex", "m.tbumpcoltex"},
    {"MorvexDummyLoad.m.tbumpglosscol", "m.tbumpglosscol"},
    {"MorvexDummyLoad.m.tbumpenv", "m.tbumpenv"},
    {"MorvexDummyLoad.m.tgroundonetex", "m.tgroundonetex"},
    {"MorvexDummyLoad.m.tgroundonetexvs", "m.tgroundonetexvs"},
    {"MorvexDummyLoad.m.tonetexnoalpha", "m.tonetexnoalpha"},
    {"MorvexDummyLoad.m.tbumpgloss", "m.tbumpgloss"},
    {"MorvexDummyLoad.m.tglossrust", "m.tglossrust"},
    {"MorvexDummyLoad.m.notex", "m.notex"},
    {"MorvexDummyLoad.m.onetex", "m.onetex"},
    {"MorvexDummyLoad.m.nofogtex", "m.nofogtex"},
    {"MorvexDummyLoad.m.gloss", "m.glose"},
    {"MorvexDummyLoad.m.reflect", "m.reflect"},
};
constexpr size_t kMaterialCount = sizeof kMaterials / sizeof kMaterials[0];
// Indices 0 to 8. A failure at index 9 or later ends the registration and leaves the later slots
// null.
constexpr size_t kOptionalMaterials = 9; // a failure of the first nine is not fatal
// Indices of the "m.gloss" and "m.reflect" rows, which get the shared texture.
constexpr size_t kGloss = 12, kReflect = 13;

// What the registration keeps until shut-down: the materials (by the index
// of kMaterials) and the two alpha-blend caches of the program.
struct BumpRegistration {
    // Null until a material loads; slots after a fatal failure stay null.
    Vok::Material *materials[kMaterialCount] = {};
    // The cache manager and this record both hold these; unregistration drops the record's
    // references.
    std::shared_ptr<Vok::RenderingCache> sortedCache, unsortedCache, engineUnsortedCache;
};
BumpRegistration g_bump;

} // namespace

// Only the first instance is kept: a second Create returns false. The folder is stored before Load
// because Load reads it. A failed load tears the new instance down again. The validation engine is
// registered only after a successful load.
bool DataManager::Create(const char *schemaFolder) {
    if (g_instance) return false;
    g_instance = new DataManager();
    g_instance->schemaFolder_ = Vok::PString(schemaFolder);
    if (!g_instance->Load()) {
        Destroy();
        return false;
    }
    RegisterValidationEngine();
    return true;
}

// Throws for callers that cannot work without the manager; Find is for callers that can.
DataManager *DataManager::Instance() {
    if (!g_instance) throw Vok::Exception(__FILE__, __LINE__, "DataManager::Instance> datamanger not initialised");
    return g_instance;
}

DataManager *DataManager::Find() {
    return g_instance;
}

// Order: the validation engine goes first, then ShutDown runs while the instance still exists,
// then the instance is deleted and the pointer cleared. A second call returns at once.
void DataManager::Destroy() {
    if (!g_instance) return;
    UnregisterValidationEngine();
    g_instance->ShutDown();
    delete g_instance;
    g_instance = nullptr;
}

DataManager::DataManager() = default;
DataManager::~DataManager() = default;

// Details are saved only when marked changed. Caches are purged before the scene is torn down,
// because purging detaches previews from sceneRoot_ and uses sceneGraph_.
void DataManager::ShutDown() {
    if (personalChanged_) SavePersonalDetails();
    PurgeCaches();
    ReleaseArchive();
    uniqueObjects_.clear();
    objects_.clear();
    // The scene goes: the root leaves the scene graph, then the view, the
    // light and the root are deleted. The record's third object is a word
    // that stays zero here: there is nothing to delete for it.
    if (sceneGraph_ && sceneRoot_) sceneGraph_->RemoveRoot(sceneRoot_.get());
    sceneGraph_ = nullptr;
    view_.reset();
    // Cleared so that context_ does not point at the view that view_.reset just deleted.
    context_.view = nullptr;
    // The light is detached before it and the root are deleted.
    if (light_ && sceneRoot_) sceneRoot_->Detach(light_.get());
    light_.reset();
    sceneRoot_.reset();
    templates_.clear();
    templateWords_.clear();
}

// Codes match without regard to case, and the first matching row wins: "de" gives 1031. A null or
// unknown code gives 3081, the same as "EN".
int32_t DataManager::LocaleOfLanguage(const char *code) {
    static const struct {
        const char *code;
        int32_t locale;
    } kLocales[] = {{"EN", 3081}, {"AU", 3081}, {"US", 3081}, {"UK", 2057}, {"DE", 1031}, {"FR", 1036},
                    {"IT", 1040}, {"RU", 1049}, {"CZ", 1029}, {"PL", 1045}, {"ES", 3082}, {"CH", 4108},
                    {"SE", 1053}, {"CN", 1028}, {"NL", 1043}, {"KR", 1042}, {"HU", 1038}};
    if (!code) return 3081;
    for (const auto &row : kLocales)
        if (strcasecmp(row.code, code) == 0) return row.locale;
    return 3081;
}

bool DataManager::Load() {
    const Vok::PString language = QADTryGetSetting("internet", "language");
    // The locale is set even when the folder check below fails.
    locale_ = LocaleOfLanguage(language);
    // The message table is read at the first finding that asks for an
    // entry (a rebuild of assets refused at once makes none).
    const char *folder = schemaFolder_;
    // A null, empty or missing folder fails the load, and so Create. A missing personal-details
    // file does not.
    if (!folder || !*folder || !Vok::File::Exists(folder).Succeeded()) return false;
    LoadPersonalDetails();
    return LoadTemplates();
}

// Message i is the table child named by the decimal text of i. The first pass keeps the first
// child of each name, keyed by its node. The second pass makes a new name for "0" up to "count-1"
// and finds it by node, so a missing index gives an empty string. For children "0", "2", "2" the
// count is 3 and the messages are text0, empty, and the first "2". If the table fails to load,
// messages_ stays empty.
void DataManager::LoadStringTable() {
    messages_.clear();
    ACSChunkRef table;
    if (!table.LoadFromFile(Vok::PString(), FolderFile(schemaFolder_, "stringtable.txt").c_str())) return;
    const int32_t count = table.ChildCount();
    messages_.reserve(size_t(std::max(count, 0)));
    // Entries are found by name through one pass, not one search per entry.
    std::unordered_map<const void *, Vok::PString> byName;
    for (int32_t i = 0; i < count; ++i) {
        const Vok::PString name = table.GetChildName(i);
        if (!byName.count(name.GetNode())) byName[name.GetNode()] = table.GetString(name);
    }
    for (int32_t i = 0; i < count; ++i) {
        const Vok::PString name(std::to_string(i).c_str());
        auto it = byName.find(name.GetNode());
        messages_.push_back(it == byName.end() ? Vok::PString() : it->second);
    }
}

void DataManager::EnsureMessagesRead() const {
    // A const accessor fills the cache once, from any thread. If LoadStringTable throws, call_once
    // does not count the run, so the next call tries again.
    std::call_once(messagesRead_, [this] { const_cast<DataManager *>(this)->LoadStringTable(); });
}

size_t DataManager::GetMessageCount() const {
    EnsureMessagesRead();
    return messages_.size();
}

const Vok::PString &DataManager::GetMessage(int entry) const {
    EnsureMessagesRead();
    // A negative or out-of-range entry gives the shared empty string and never throws.
    if (entry < 0 || size_t(entry) >= messages_.size()) return kEmpty;
    return messages_[size_t(entry)];
}

// If the file is missing or unreadable, personal_ keeps its values; the switch defaults to false
// when its key is absent. Loading does not mark the details as changed.
void DataManager::LoadPersonalDetails() {
    const std::string path = FolderFile(schemaFolder_, "personalDetails.txt");
    if (!Vok::File::Exists(path.c_str()).Succeeded()) return;
    ACSChunkRef details;
    if (!details.LoadFromFile(Vok::PString(), path.c_str())) return;
    personal_.author = details.GetString("author");
    personal_.organisation = details.GetString("organisation");
    personal_.email = details.GetString("email");
    personal_.website = details.GetString("website");
    personal_.license = details.GetString("license");
    personal_.inputBoxOn = details.GetBool("isinputboxon", false);
}

void DataManager::SavePersonalDetails() {
    // The chunk starts empty, so the file holds only these six keys and drops any others it had.
    ACSChunkRef details;
    details.SetString("author", personal_.author);
    details.SetString("organisation", personal_.organisation);
    details.SetString("email", personal_.email);
    details.SetString("website", personal_.website);
    details.SetString("license", personal_.license);
    details.SetBool("isinputboxon", personal_.inputBoxOn);
    // A failed save is ignored: the details are a convenience.
    if (details.SaveToFileSafe(Vok::PString(), FolderFile(schemaFolder_, "personalDetails.txt").c_str()))
        personalChanged_ = false;
}

// The schema folder's files are listed, and each is opened once to see that
// it can be read, at the load; their lines are read on first use (most
// commands, a rebuild among them, never read one: the lines of every file,
// each word pooled, were a third of a process's start-up).
bool DataManager::LoadTemplates() {
    const std::string pattern = FolderFile(schemaFolder_, "*.*");
    templateNames_.clear();
    {
        Vok::File::Find find;
        for (bool more = find.Open(pattern.c_str()); more; more = find.Next()) {
            const char *name = find.GetName();
            // Dot entries and subfolders are not templates.
            if (IsDotEntry(name) || find.IsFolder()) continue;
            templateNames_.emplace_back(name);
        }
    }
    for (const std::string &name : templateNames_) {
        Vok::File file;
        // One file that cannot be opened fails the whole load, and so Create.
        if (!file.Open(FolderFile(schemaFolder_, name.c_str()).c_str(), 32).Succeeded()) return false;
    }
    return true;
}

void DataManager::EnsureTemplatesRead() const {
    std::call_once(templatesRead_, [this] { const_cast<DataManager *>(this)->ReadTemplates(); });
}

// Each line splits at its first blank into a first word and the rest: "kind traincar" gives "kind"
// and "traincar". A line with no blank, or with its only blank at the end, stays whole in first
// with an empty rest, so "kind " keeps its trailing blank.
void DataManager::ReadTemplates() {
    for (const std::string &name : templateNames_) {
        Vok::File file;
        // A file that went since the load has no lines.
        if (!file.Open(FolderFile(schemaFolder_, name.c_str()).c_str(), 32).Succeeded()) continue;
        std::vector<TemplateLine> lines;
        char line[257];
        while (file.ReadLine(line, sizeof line) > 0) {
            CutLineEnd(line);
            TemplateLine record;
            const char *blank = std::strchr(line, ' ');
            if (blank && blank[1]) {
                record.first = Vok::PString(line, int(blank - line));
                record.rest = Vok::PString(blank + 1);
            } else {
                record.first = Vok::PString(line);
                record.rest = Vok::PString("");
            }
            lines.push_back(std::move(record));
        }
        // A file listed twice keeps the lines read last.
        templates_[name] = std::move(lines);
    }
    // The word sets are built from templates_, so they are cleared after templates_ is filled.
    templateWords_.clear();

    newFormKinds_.clear();
    Vok::File file;
    if (file.Open(FolderFile(schemaFolder_, "newFormTemplate.txt").c_str(), 32).Succeeded()) {
        char line[257];
        while (file.ReadLine(line, sizeof line) > 0) {
            CutLineEnd(line);
            // New-form kinds are lowercased.
            newFormKinds_.emplace_back(Lower(line).c_str());
        }
    }
    // "bridge" is always appended last, even when the file is missing or already lists it.
    newFormKinds_.emplace_back("bridge");
}

const std::map<std::string, std::vector<TemplateLine>> &DataManager::GetTemplates() const {
    EnsureTemplatesRead();
    return templates_;
}

const std::vector<Vok::PString> &DataManager::GetNewFormKinds() const {
    EnsureTemplatesRead();
    return newFormKinds_;
}

const std::vector<TemplateLine> *DataManager::GetTemplate(const char *fileName) const {
    // A null name returns before the templates are read. The lookup uses std::map with the exact
    // text, so it is case-sensitive.
    if (!fileName) return nullptr;
    EnsureTemplatesRead();
    auto it = templates_.find(fileName);
    return it == templates_.end() ? nullptr : &it->second;
}

// The word set for a file is built on its first query from the lowercased first words, so the
// match ignores case: a line "Kind x" makes "KIND" match. A null value becomes "" and matches only
// if the file has an empty line.
bool DataManager::TemplateHasWord(const char *fileName, const char *value) const {
    const std::vector<TemplateLine> *lines = GetTemplate(fileName);
    if (!lines) return false;
    auto it = templateWords_.find(fileName);
    if (it == templateWords_.end()) {
        std::unordered_set<std::string> words;
        for (const TemplateLine &line : *lines) words.insert(Lower(line.first));
        it = templateWords_.emplace(fileName, std::move(words)).first;
    }
    return it->second.count(Lower(value)) != 0;
}

void DataManager::EnsureSchemaLoaded() {
    if (schemasLoaded_) return;
    schema_.Reset();
    schema_.CreateIfEmpty();
    schemaIndex_.clear();
    for (const char *file : {"inheritance.txt", "kind.txt", "container.txt"}) {
        ACSChunkRef part;
        if (!part.LoadFromFile(Vok::PString(), FolderFile(schemaFolder_, file).c_str())) continue;
        const int32_t count = part.ChildCount();
        for (int32_t i = 0; i < count; ++i) {
            const Vok::PString name = part.GetChildName(i);
            ACSChunkRef child = part.GetChildAt(i);
            // The earlier child is removed first, so schema_ holds one child per name.
            if (schemaIndex_.count(name.GetNode())) schema_.RemoveChild(name);
            schema_->AddChild(name, child);
            schemaIndex_[name.GetNode()] = child;
        }
    }
    schemasLoaded_ = true;
}

// This does not load the schema; before EnsureSchemaLoaded, and for unknown names, it returns an
// empty chunk reference.
ACSChunkRef DataManager::GetSchemaEntry(const Vok::PString &name) const {
    auto it = schemaIndex_.find(name.GetNode());
    return it == schemaIndex_.end() ? ACSChunkRef() : it->second;
}

namespace {
std::mutex g_archiveAccessLock;
// The open and release hooks are shared by every instance. The mutex covers both replacing the
// hooks and calling them.
DataManager::ArchiveAccess g_archiveAccess;
} // namespace

// The previous hooks are returned so the caller can put them back.
DataManager::ArchiveAccess DataManager::SetArchiveAccess(const ArchiveAccess &access) {
    std::lock_guard<std::mutex> hold(g_archiveAccessLock);
    const ArchiveAccess previous = g_archiveAccess;
    g_archiveAccess = access;
    return previous;
}

// The fields are cleared before the hook runs, so the instance never keeps a released handle. With
// no release hook, the handle is only forgotten.
void DataManager::ReleaseArchive() {
    void *handle = openArchive_;
    openArchive_ = nullptr;
    archiveMount_ = Vok::PString();
    if (!handle) return;
    std::lock_guard<std::mutex> hold(g_archiveAccessLock);
    if (g_archiveAccess.release) g_archiveAccess.release(handle);
}

// There are two modes. When an archive name is given, the folder is kept as given. Otherwise the
// folder is made relative to the content root: its first component becomes the archive name and
// the rest becomes the asset path. Any archive held before is released first.
void DataManager::SetAssetPath(const char *assetFolder, const char *archiveName) {
    ReleaseArchive();
    auto open = [this](const Vok::PString &name) {
        // An empty name or a missing open hook leaves openArchive_ null; the mount is kept only
        // when a handle comes back.
        if (!name.Length()) return;
        std::lock_guard<std::mutex> hold(g_archiveAccessLock);
        if (!g_archiveAccess.open) return;
        Vok::PString mount;
        openArchive_ = g_archiveAccess.open(name, mount);
        if (openArchive_) archiveMount_ = mount;
    };
    if (archiveName && *archiveName) {
        archiveName_ = archiveName;
        assetPath_ = assetFolder ? assetFolder : "";
        open(archiveName_);
        // The caller may name the archive by the mount it keeps open (a
        // library below a folder, "builtin/1", mounts as "builtin-1"): its
        // files are read through that mount.
        if (!openArchive_) {
            // The guard is held across the lookup in the substitution list.
            Vok::FileSubstList::Guard guard;
            if (Vok::FileSubstList::Lookup(archiveName_)) archiveMount_ = archiveName_;
        }
        return;
    }
    Vok::File::Path folder(assetFolder);
    folder.ReplaceBackSlashes();
    const Vok::File::Path root = GetContentRootPath();
    if (root.Length() && folder.MakeRelativeTo(root.Text())) {
        const Vok::File::Path first = folder.ExtractFirstPath();
        archiveName_ = first.Text();
        folder.DelSlash();
        assetPath_ = folder.Text();
        open(archiveName_);
    } else {
        // Not below the content root: kept whole.
        archiveName_ = "";
        // The archive name is empty here, so GetAssetFolder and GetArchiveName fall back to the
        // content root.
        folder.DelSlash();
        assetPath_ = folder.Text();
    }
}

// With a mount, the name is joined within assetPath_ and looked up through the mount; otherwise it
// is looked up on disk under GetAssetFolder. A name that the confined join refuses counts as
// absent.
bool DataManager::AssetFileExists(const char *name) const {
    if (archiveMount_.Length()) {
        Vok::File::Path inside;
        if (!Vok::File::Path::JoinConfined(assetPath_.c_str(), name, inside)) return false;
        return FileExistsAt(RootedPath(archiveMount_, inside.Text()));
    }
    const Vok::File::Path folder = GetAssetFolder();
    Vok::File::Path full;
    if (!Vok::File::Path::JoinConfined(folder.Text(), name, full)) return false;
    return Vok::File::Exists(full.Text()).Succeeded();
}

Vok::PString DataManager::GetArchiveName() const {
    // With no archive name, the content root path serves as the name.
    if (archiveName_.Length()) return archiveName_;
    return Vok::PString(GetContentRootPath().Text());
}

// Removes the asset path and one separator, ignoring case. With asset "trains/a",
// "Trains/A/body.lm" gives "body.lm", but "trains/ab/x" stays whole because no separator follows
// the prefix. An empty asset path changes nothing.
std::string DataManager::BelowAssetPath(const std::string &name) const {
    const std::string &asset = assetPath_;
    if (!asset.empty() && name.size() > asset.size() && strncasecmp(name.c_str(), asset.c_str(), asset.size()) == 0 &&
        (name[asset.size()] == '/' || name[asset.size()] == '\\'))
        return name.substr(asset.size() + 1);
    return name;
}

Vok::File::Path DataManager::GetAssetFolder() const {
    const char *asset = assetPath_.c_str();
    // An asset path that starts with '/' is used as it is; otherwise the folder is content root,
    // then archive, then asset path.
    if (asset[0] == '/') return Vok::File::Path(asset);
    Vok::File::Path folder = GetContentRootPath();
    if (archiveName_.Length()) folder.AddPath(archiveName_);
    if (asset && *asset) folder.AddPath(asset);
    return folder;
}

void DataManager::PurgeCaches() {
    // Cleared first so it never points at a preview freed below.
    recentPreview_ = nullptr;
    for (auto &entry : previews_) DetachPreview(entry.second.get());
    previews_.clear();
    // Meshes changed on disk are read again by the next validation.
    if (IsMainThread()) {
        if (Vok::ResourceSystem *system = Vok::ResourceSystem::Get()) system->DumpUnusedResourcesFromCache();
        if (sceneGraph_) sceneGraph_->PurgeDeathRow();
    }
}

// This does nothing without a scene root, or when the preview has no scene particle.
void DataManager::DetachPreview(PreviewMesh *preview) {
    if (!preview || !sceneRoot_) return;
    if (Vok::Particle *particle = preview->GetSceneParticle()) sceneRoot_->Detach(particle);
}

// Each container has one preview. The old one is detached before the assignment destroys it. The
// new one becomes the recent preview but is not attached here; LoadPreviewMesh attaches only LOD
// meshes.
PreviewMesh *DataManager::SetPreview(const Container *container, std::unique_ptr<PreviewMesh> mesh) {
    std::unique_ptr<PreviewMesh> &slot = previews_[container];
    DetachPreview(slot.get());
    slot = std::move(mesh);
    recentPreview_ = slot.get();
    return recentPreview_;
}

PreviewMesh *DataManager::GetPreviewMesh(const Container *container) const {
    // This uses find, so asking about a container never adds an entry for it.
    auto found = previews_.find(container);
    return found == previews_.end() ? nullptr : found->second.get();
}

// The scene root is made once and moved between scene graphs when the kernel's graph changes. A
// non-null view that differs from the held one is taken over by view_, and the reset deletes the
// previous view. The light is made and attached once, and its colour is copied from each new view.
// The result is always true.
bool DataManager::InitRenderContext(const EngineObjects &engine) {
    context_ = engine;
    if (!sceneRoot_) sceneRoot_ = std::make_unique<Vok::SceneRoot>();
    Vok::SceneGraph *graph = engine.renderKernel ? engine.renderKernel->GetSceneGraph() : nullptr;
    if (graph != sceneGraph_) {
        if (sceneGraph_) sceneGraph_->RemoveRoot(sceneRoot_.get());
        if (graph) graph->AddRoot(sceneRoot_.get());
        sceneGraph_ = graph;
    }
    if (!engine.view || engine.view == view_.get()) {
        // Without a new view, context_ keeps the held view in place of the null or duplicate
        // pointer just copied in.
        context_.view = view_.get(); // the view held, if any
        return true;
    }
    view_.reset(engine.view);
    view_->LinkScene(sceneRoot_.get());
    if (!light_) {
        light_ = std::make_unique<Vok::ParallelLight>();
        light_->range = 100000.0f;
        light_->lightType = Vok::ParallelLight::kParallel;
        light_->lightFlags |= 1u << 1;
        light_->ambient = {0.1f, 0.1f, 0.1f, 1.0f};
        light_->diffuse = {0.7f, 0.7f, 0.7f, 1.0f};
        light_->specular = {0.6f, 0.6f, 0.6f, 1.0f};
        sceneRoot_->Attach(light_.get());
    }
    light_->colour = view_->colour;
    if (Vok::Display *display = view_->GetDisplay()) {
        display->SetFogDensity(1e-18f);
        display->SetFogMode(3);
    }
    return true;
}

void DataManager::OnContainerShown(Container *) {}

void DataManager::AddToListB(const Vok::PString &name, void *object) {
    // A null name files under "" and duplicates are kept.
    listB_[name ? static_cast<const char *>(name) : ""].push_back(object);
    OnListsChanged();
}

void DataManager::AddToListA(const Vok::PString &name, Container *object) {
    // The container's id is recorded with it, so IsReferenced can skip entries whose id has
    // changed since. The object must not be null.
    listA_[name ? static_cast<const char *>(name) : ""].emplace_back(object, object->GetId());
    if (!listedLive_) listedLive_ = std::make_unique<NameCounts>();
    // A container in several lists is counted once in the live set.
    if (!listedLive_->Count(object)) listedLive_->Add(object);
    OnListsChanged();
}

void DataManager::OnListsChanged() {}
void DataManager::OnUniqueObjectsChanged() {}
void DataManager::OnObjectsChanged() {}

void DataManager::AddUniqueObject(void *object) {
    // This is a linear search; a duplicate is not added, but the hook still runs.
    if (std::find(uniqueObjects_.begin(), uniqueObjects_.end(), object) == uniqueObjects_.end())
        uniqueObjects_.push_back(object);
    OnUniqueObjectsChanged();
}

void DataManager::AddObject(void *object) {
    objects_.push_back(object);
    OnObjectsChanged();
}

// Only live containers whose id is unchanged count, and the name match ignores case. If list "x"
// holds a container named "Body", "body" is found until that container is removed. A null value or
// an unknown list gives false.
bool DataManager::IsReferenced(const char *value, const Vok::PString &listName) const {
    auto it = listA_.find(listName ? static_cast<const char *>(listName) : "");
    if (it == listA_.end() || !value) return false;
    for (const auto &[c, id] : it->second) {
        if (!listedLive_ || !listedLive_->Count(c) || c->GetId() != id) continue;
        const char *name = c->GetName();
        if (name && strcasecmp(name, value) == 0) return true;
    }
    return false;
}

void DataManager::OnContainerRemoved(Container *container) {
    auto preview = previews_.find(container);
    // The recent pointer is cleared if it names this preview, so a later ".kin" tag cannot reach
    // the freed mesh.
    if (preview != previews_.end()) {
        if (recentPreview_ == preview->second.get()) recentPreview_ = nullptr;
        DetachPreview(preview->second.get());
        previews_.erase(preview);
    }
    // A container that is gone is never read through the lists again.
    if (listedLive_ && listedLive_->Count(container)) {
        listedLive_->Drop(container);
        // Stale entries stay in listA_ until the live set empties; then every list is cleared at
        // once.
        if (listedLive_->Size() == 0) listA_.clear();
    }
    OnUniqueObjectsChanged();
    OnObjectsChanged();
}

void DataManager::OnTagRemoved(Tag *tag) {
    // Every copy of the tag is removed from each list, by pointer. Emptied lists stay as keys, and
    // no hook is called.
    for (auto &entry : listB_) {
        auto &list = entry.second;
        list.erase(std::remove(list.begin(), list.end(), static_cast<void *>(tag)), list.end());
    }
    uniqueObjects_.erase(std::remove(uniqueObjects_.begin(), uniqueObjects_.end(), static_cast<void *>(tag)),
                         uniqueObjects_.end());
    objects_.erase(std::remove(objects_.begin(), objects_.end(), static_cast<void *>(tag)), objects_.end());
}

namespace {

// The kind of the configuration at the root of the container's tree.
std::string RootKind(const Container *container) {
    while (container && container->GetParent()) container = container->GetParent();
    // A null container gives ""; otherwise the root's "kind" setting wins over its own kind.
    if (!container) return "";
    const Vok::PString kind = container->GetConfigChunk().GetString(Vok::PString("kind"));
    const char *text = kind;
    return text && *text ? text : (container->GetKind() ? static_cast<const char *>(container->GetKind()) : "");
}

bool ExemptFromLodChecks(const std::string &kind) {
    // Only whole words match, ignoring case: "Bogey" is exempt and "bogeys" is not.
    for (const char *word : {"traincar", "bogey", "interior", "pantograph", "drivercharacter"})
        if (strcasecmp(kind.c_str(), word) == 0) return true;
    return false;
}

// "C:\x" or "C:/x", or "\\server".
bool IsRootedWindowsPath(const char *value) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // Short strings are read no further than their terminator, because each test fails before the
    // next character: "c:" is not rooted.
    if (letter(value[0]) && value[1] == ':' && (value[2] == '\\' || value[2] == '/')) return true;
    return value[0] == '\\' && value[1] == '\\';
}

} // namespace

void DataManager::LoadPreviewMesh(Tag *tag, Container *container) {
    // A tag with no value, no extension or no error handler returns without a report.
    if (!tag) return;
    Vok::File::Path path(tag->GetValue());
    if (!path.Length() || !path.GetExt()) return;
    ErrorHandler *errors = ErrorHandler::Instance();
    if (!errors) return;
    const bool pm = path.IsExt("pm");
    const bool lm = path.IsExt("lm");
    // Only the last six characters, lowercased, are tested, so "car.lm.txt", and any name ending
    // in "lm.txt", counts.
    const bool lmText = path.IsExt("txt") && Lower(path.Text()).size() > 6 &&
                        Lower(path.Text()).compare(Lower(path.Text()).size() - 6, 6, "lm.txt") == 0;
    const bool kin = path.IsExt("kin");
    // A ".pm" value is always reported, as an error from build code 290 and as a warning below it,
    // and is still loaded further down.
    if (pm) {
        meshReport_ = true;
        const Vok::PString text = FormatEntry(122, {path.Text()});
        if (EntryBuildCode(buildNumber_) >= 290)
            errors->ReportContainerError(text, container);
        else
            errors->ReportContainerWarning(text, container);
    }
    PreviewMeshLoader *loader = GetPreviewMeshLoader();
    if (!loader) {
        // Meshes cannot be loaded: the asset is never passed as checked.
        meshReport_ = true;
        errors->ReportContainerWarning(FormatEntry(205, {path.Text()}), container);
        return;
    }
    // Extensions other than pm, lm, lm.txt, kin and im are ignored without a report.
    if (!pm && !lm && !lmText && !kin && !path.IsExt("im")) return;

    // The name below the asset's resource database: the asset path joined
    // with the value. A rooted Windows path is taken below the folder of
    // the content root and the archive; a value that would leave the asset
    // folder names nothing.
    std::string name;
    const std::string &asset = assetPath_;
    // For example, with base "/content/lib", "C:\content\lib\trains\a.im" has its slashes turned,
    // loses "C:" and its prefix, and gives "trains/a.im". Text outside the base stays whole. The
    // comparison is case-sensitive.
    if (IsRootedWindowsPath(path.Text())) {
        Vok::File::Path local(path.Text());
        local.ReplaceBackSlashes();
        Vok::File::Path base = GetContentRootPath();
        if (archiveName_.Length()) base.AddPath(archiveName_);
        std::string text = local.Text();
        if (text.size() > 2 && text[1] == ':') text = text.substr(2);
        const std::string folder = base.Text();
        if (text.compare(0, folder.size(), folder) == 0 && text.size() > folder.size() + 1)
            name = text.substr(folder.size() + 1);
        else
            name = text;
    } else {
        Vok::File::Path joined;
        if (Vok::File::Path::JoinConfined(asset.c_str(), path.Text(), joined)) name = joined.Text();
    }
    // Reached when the confined join refused the value.
    if (name.empty()) {
        meshReport_ = true;
        errors->ReportContainerError(FormatEntry(131, {path.Text()}), container);
        return;
    }

    if (kin) {
        // An animation goes to the most recent preview set for any container, not only this one.
        // Error 88 is given once, and only when nothing was reported before and the alias flag is
        // clear.
        if (recentPreview_ && recentPreview_->HasAnimationSet()) {
            recentPreview_->AddAnimation(name.c_str());
        } else if (!meshReport_ && !aliasFlag_) {
            meshReport_ = true;
            errors->ReportContainerError(FormatEntry(88, {path.Text()}), container);
        }
        return;
    }
    if (pm) {
        // The loaded mesh is dropped at once and is never kept as a preview.
        loader->LoadMesh(name.c_str(), tag); // checked once, then dropped
        return;
    }
    // Only ".im" reaches this point; its mesh is stored but not attached to the scene.
    if (!lm && !lmText) {
        std::unique_ptr<PreviewMesh> mesh = loader->LoadMesh(name.c_str(), tag);
        if (!mesh) {
            meshReport_ = true;
            return;
        }
        SetPreview(container, std::move(mesh));
        return;
    }
    std::unique_ptr<PreviewMesh> mesh = loader->LoadLODMesh(name.c_str(), tag);
    if (!mesh) {
        meshReport_ = true;
        return;
    }
    PreviewMesh *shown = SetPreview(container, std::move(mesh));
    // Only LOD meshes are attached; shown is non-null because the loader's result was checked.
    if (sceneRoot_)
        if (Vok::Particle *particle = shown->GetSceneParticle()) sceneRoot_->Attach(particle);
    OnUniqueObjectsChanged();
    OnObjectsChanged();
    OnContainerShown(container);
    // The level checks apply only to ".lm" values, not to "lm.txt" ones, and are skipped when the
    // root's kind is exempt.
    if (!lm || ExemptFromLodChecks(RootKind(container))) return;
    const std::string cut = BelowAssetPath(name);
    // One mesh can raise several warnings: one level and a distance of 250 give both 200 and 201.
    if (shown->GetLevelCount() == 0 && !shown->HasLevelData())
        errors->ReportContainerWarning(FormatEntry(202, {cut}), container);
    if (shown->GetLevelCount() == 1) errors->ReportContainerWarning(FormatEntry(200, {cut}), container);
    if (shown->GetLODDistance() < 300.0f) errors->ReportContainerWarning(FormatEntry(201, {cut}), container);
}

// The caches are made only when the instance's context has a render kernel. Without a kernel every
// material is null: indices 0 to 8 log and go on, and index 9 logs and returns, so ten errors are
// logged and the flag stays set.
void DataManager::RegisterMorvexBumpVertexType() {
    if (g_bumpTypesRegistered) return;
    g_bumpTypesRegistered = true;
    Vok::RenderKernel *kernel = g_instance ? g_instance->context_.renderKernel : nullptr;
    if (kernel) {
        Vok::RenderingCacheManager &caches = kernel->GetRenderingCacheManager();
        g_bump.sortedCache = std::make_shared<Vok::MorvexAlphaBlendCache>();
        caches.AddCache(static_cast<const char *>(g_bump.sortedCache->GetName()), g_bump.sortedCache);
        g_bump.unsortedCache = std::make_shared<Vok::AlphaBlendCacheUnsorted>();
        caches.AddCache(static_cast<const char *>(g_bump.unsortedCache->GetName()), g_bump.unsortedCache);
        g_bump.engineUnsortedCache = std::make_shared<Vok::UnsortedAlphaBlendCache>(1);
        caches.AddCache(static_cast<const char *>(g_bump.engineUnsortedCache->GetName()),
                        g_bump.engineUnsortedCache);
    }
    // The render kernel has no display here: each plug-in makes its own
    // material without being asked whether it runs.
    for (size_t i = 0; i < kMaterialCount; ++i) {
        // Set to a nonzero value beforehand, so a manager that leaves it unwritten counts as
        // failed.
        int result = 3;
        Vok::Material *material =
            kernel ? kernel->GetMaterialManager().CreateMaterial(kMaterials[i].resource, nullptr, result) : nullptr;
        if (!material || result != 0) {
            // A material returned with a nonzero result is released at once, so its slot holds
            // nothing.
            if (material) material->ReleaseReference();
            MorvexLogError("DataManager::RegisterMorvexBumpVertexType> Unable to load '%s'", kMaterials[i].logged);
            if (i >= kOptionalMaterials) return;
            continue;
        }
        g_bump.materials[i] = material;
    }
    const Vok::TexturePtr shared = Vok::SharedTextureCollection::Get(0);
    if (!shared) {
        MorvexLogError("DataManager::RegisterMorvexBumpVertexType> SharedTextureCollection failed");
        return;
    }
    // Slot 9 of the engine's gloss and reflection materials; their answer
    // is not looked at.
    g_bump.materials[kGloss]->SetTexture(9, shared, 1.0f);
    g_bump.materials[kReflect]->SetTexture(9, shared, 1.0f);
}

// Each slot is nulled as it is released, so no material is released twice.
void DataManager::UnregisterMorvexBumpVertexTypes() {
    if (!g_bumpTypesRegistered) return;
    g_bumpTypesRegistered = false;
    // The first nine, then notex, nofogtex, onetex, gloss and reflect.
    static const size_t kReleaseOrder[kMaterialCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10, 12, 13};
    for (size_t i : kReleaseOrder)
        if (Vok::Material *material = std::exchange(g_bump.materials[i], nullptr)) material->ReleaseReference();
    g_bump.sortedCache.reset();
    g_bump.unsortedCache.reset();
    g_bump.engineUnsortedCache.reset();
}

// Gives null for an index out of range and for a material that did not load.
const Vok::Material *DataManager::GetStartupMaterial(size_t index) {
    return index < kMaterialCount ? g_bump.materials[index] : nullptr;
}

// Reports that registration was attempted, not that every material loaded.
bool DataManager::BumpVertexTypesRegistered() {
    return g_bumpTypesRegistered;
}

} // namespace ZUDLib
