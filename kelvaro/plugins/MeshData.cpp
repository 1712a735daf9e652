/*
 * Loads a mesh for preview and reports on it through the tag error handler. MeshData lowercases
 * the path, looks it up in the resource database, locks the resource and keeps one instance of an
 * accepted kind. It then gathers the mesh's attachment points, skeleton particles and texture
 * problems from the resource's definition. LODMeshData changes only which instance is accepted and
 * where its definition and face counts come from. Load and AddAnimation post their step to the
 * main-thread callback queue and answer what that step stored. A single preview loader, with a
 * drawless display and materials that only test whether they can be made, serves the tool and the
 * upgrade's attachment reader.
 */
#include "kelvaro/plugins/MeshData.h"

#include "contentdata/CallbackQueue.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/plugins/MeshInstance.h"
#include "kelvaro/plugins/MeshLODInstance.h"
#include "tetlib/DataManager.h"
#include "tetlib/ErrorHandler.h"
#include "tetlib/MessageFormat.h"
#include "tetlib/TextureDescription.h"
#include "tetlib/Upgrade.h"
#include "vokbase/File.h"
#include "vokdraw/Display.h"
#include "vokstore/ResourceDatabase.h"
#include "vokstore/ResourceSystem.h"
#include "vokstore/ResourceType.h"

#include <cstring>

namespace {

// Only ASCII capitals are changed, and a null text reads as empty.
std::string Lower(const char *text) {
    std::string s = text ? text : "";
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// A PString may convert to a null pointer; callers always get a string they can copy.
const char *Text(const Vok::PString &s) {
    const char *t = s;
    return t ? t : "";
}

// "art/Rock.TGA" gives "tga", "a.b/rock" gives "" (the dot lies before the last slash), and
// "rock." gives "".
std::string Extension(const std::string &name) {
    const size_t slash = name.find_last_of("/\\");
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return Lower(name.c_str() + dot + 1);
}

// "meshes/rock.x" gives "meshes"; a name without a slash has no folder and gives "".
std::string FolderOf(const std::string &name) {
    const size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// Joins a name read from a file to its folder: "" when the name would leave
// the folder.
std::string Confined(const std::string &folder, const std::string &name) {
    Vok::File::Path joined;
    // The empty result marks a refused join; callers then report the name as it was written.
    if (!Vok::File::Path::JoinConfined(folder.c_str(), name.c_str(), joined)) return "";
    return joined.Text();
}

// Whether a texture is present below the database: its file, or the
// description it is made from (name + ".txt"), exists.
bool TexturePresent(Vok::ResourceDatabase *database, const std::string &name) {
    if (name.empty()) return false;
    // For "rock.tga", the file "rock.tga" is tried first, then its description "rock.tga.txt".
    for (const std::string &candidate : {name, name + ".txt"}) {
        const Vok::PString plain(candidate.c_str());
        // The database maps a name to its file on disk; without a database the name is used as the
        // file name.
        const Vok::PString file = database ? database->GetFileName(plain) : plain;
        if (Vok::File::Exists(Text(file)).Succeeded()) return true;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------
// MeshData

MeshData::MeshData(const MeshDataEnvironment &environment) : environment_(environment) {}

// The animator was made with the modifier's pointer, so it goes first. Next, instance_ is only a
// view of a child owned through Add, so it is cleared before the children. The resource reference
// goes last because the definitions live in it.
MeshData::~MeshData() {
    animator_.reset();
    modifier_.reset();
    instance_ = nullptr;
    children.clear();
    if (resource_) resource_->ReleaseReference();
    resource_ = nullptr;
}

LODMeshData::~LODMeshData() {
    // Like instance_, lodInstance_ is a view of the same child and owns nothing.
    lodInstance_ = nullptr;
}

void MeshData::ReportUnloadable(const std::string &path) const {
    // A type found means some plug-in reads this kind of file, so the plain entry 131 is enough.
    // The reference the lookup handed over is released at once.
    Vok::ResourceTypeBase *type = Vok::LookupResourceTypeForFile(path.c_str());
    if (type) {
        type->ReleaseReference();
        Report(ZUDLib::kError, 131, path);
        return;
    }
    ZUDLib::ErrorHandler *errors = ZUDLib::ErrorHandler::Instance();
    if (!errors) return;
    // When no type is found, entry 131 is extended with the likely cause, because no loader exists
    // for the file at all.
    std::string text = static_cast<const char *>(ZUDLib::FormatEntry(131, {path}));
    text += ": no plug-in handles this kind of mesh file (plugins.ini beside the program is missing, damaged or does "
            "not load the plug-ins)";
    // With an owner the message is tied to that tag; otherwise it goes to the general list.
    owner_ ? errors->ReportTagError(Vok::PString(text.c_str()), owner_) : errors->ReportError(Vok::PString(text.c_str()));
}

void MeshData::ReportWithCause(int entry, const std::string &path, const std::string &cause) const {
    // Without a cause text the entry is reported alone, exactly as Report would.
    if (cause.empty()) {
        Report(ZUDLib::kError, entry, path);
        return;
    }
    ZUDLib::ErrorHandler *errors = ZUDLib::ErrorHandler::Instance();
    if (!errors) return;
    std::string text = static_cast<const char *>(ZUDLib::FormatEntry(entry, {path}));
    text += ": " + cause;
    owner_ ? errors->ReportTagError(Vok::PString(text.c_str()), owner_) : errors->ReportError(Vok::PString(text.c_str()));
}

void MeshData::Report(int kind, int entry, const std::string &a, const std::string &b) const {
    ZUDLib::ErrorHandler *errors = ZUDLib::ErrorHandler::Instance();
    if (!errors) return;
    // An empty second argument selects the one-argument form of the entry.
    const Vok::PString text = b.empty() ? ZUDLib::FormatEntry(entry, {a}) : ZUDLib::FormatEntry(entry, {a, b});
    switch (kind) {
    case ZUDLib::kError:
        owner_ ? errors->ReportTagError(text, owner_) : errors->ReportError(text);
        break;
    case ZUDLib::kWarning:
        owner_ ? errors->ReportTagWarning(text, owner_) : errors->ReportWarning(text);
        break;
    // Every kind other than error or warning is reported as a note.
    default:
        owner_ ? errors->ReportTagNote(text, owner_) : errors->ReportNote(text);
        break;
    }
}

bool MeshData::Load(const char *path, ZUDLib::Tag *owner) {
    owner_ = owner;
    path_ = Vok::PString(path);
    // Load answers stepResult_ as it stands after posting, so a step that has not run by then
    // reads as a failure.
    stepResult_ = false;
    CXCallbackQueue::Singleton().Post(kCallbackMainThread, new CXCallbackCPPVoidPtr<MeshData>(this, &MeshData::RunLoad),
                                      0);
    return stepResult_;
}

void MeshData::RunLoad(int32_t) {
    stepResult_ = LoadStep();
}

// This method takes ownership of the made particle and deletes any kind it rejects. Derived forms
// of the indexed instance pass the cast too.
Vok::Particle *MeshData::AcceptInstance(Vok::Particle *made) {
    // Indexed mesh instances and the forms built on them.
    if (dynamic_cast<MorvexIndexedMeshInstance *>(made)) return made;
    delete made;
    return nullptr;
}

Vok::Particle *LODMeshData::AcceptInstance(Vok::Particle *made) {
    // LOD mesh instances only: a progressive mesh is not taken here.
    if (dynamic_cast<MorvexIndexedMeshLODInstance *>(made)) return made;
    delete made;
    return nullptr;
}

void MeshData::KeepDefinition(MorvexGeometryBaseResource *resource) {
    definition_ = resource->GetDefinition();
}

void LODMeshData::KeepDefinition(MorvexGeometryBaseResource *resource) {
    MeshData::KeepDefinition(resource);
    auto *lod = dynamic_cast<MorvexIndexedMeshLODResource *>(resource);
    // With a non-LOD resource the LOD definition stays null, so the LOD level, distance and face
    // queries answer zero or empty.
    lodDefinition_ = lod ? lod->GetLODDefinition() : nullptr;
    // The LOD instance is the same object AcceptInstance accepted, so it is set only after
    // instance_.
    lodInstance_ = instance_;
}

bool MeshData::LoadStep() {
    // The database is searched by the lowercased path, so "Art/Rock.X" and "art/rock.x" find the
    // same resource.
    resourceName_ = Vok::PString(Lower(Text(path_)).c_str());
    ZUDLib::DataManager *manager = ZUDLib::DataManager::Instance(); // throws without one
    const std::string path = Text(path_);

    // A mesh that failed before, or changed since it was cached, is read
    // afresh (this step runs on the main thread).
    if (Vok::ResourceSystem *system = Vok::ResourceSystem::Get()) system->DumpUnusedResourcesFromCache();
    // An empty name or a missing database counts as not found.
    Vok::Resource *found = environment_.database && resourceName_.Length()
                               ? environment_.database->Get(resourceName_, Vok::ResourceDatabase::kGetNoQueue)
                               : nullptr;
    if (!found) {
        // The unloadable report is made only for a tagged load, and only while the data manager's
        // mesh report flag is off.
        if (owner_ && !manager->GetMeshReportFlag()) ReportUnloadable(path);
        return false;
    }
    // A progressive mesh is accepted only by a form that takes one. It then succeeds without an
    // instance or a definition.
    if (dynamic_cast<MorvexProgressiveMeshResource *>(found) && AcceptsProgressive()) {
        found->ReleaseReference();
        return true;
    }
    auto *resource = dynamic_cast<MorvexGeometryBaseResource *>(found);
    // A resource that is not geometry, or a progressive mesh this form does not take, fails with
    // entry 131.
    if (!resource || dynamic_cast<MorvexProgressiveMeshResource *>(found)) {
        Report(ZUDLib::kError, 131, path);
        found->ReleaseReference();
        return false;
    }
    resource->SetRenderContext(environment_.render);
    // A failed lock is reported with the resource's own load error as cause, but only for a tagged
    // load.
    if (resource->Lock() != Vok::RES_RESOURCEOK) {
        if (owner_) ReportWithCause(132, path, resource->GetLoadError());
        resource->ReleaseReference();
        return false;
    }
    Vok::Particle *instance = AcceptInstance(resource->CreateDynamicInstance());
    // Once the lock succeeded, a rejected instance must undo both steps: unlock first, then drop
    // the reference.
    if (!instance) {
        Report(ZUDLib::kError, 132, path);
        resource->Unlock();
        resource->ReleaseReference();
        return false;
    }
    instance_ = instance;
    Add(std::unique_ptr<Vok::Particle>(instance));
    // The definition is read while the resource is still locked.
    KeepDefinition(resource);
    resource->Unlock();
    // The modifier is made first because the animator keeps the modifier's pointer.
    modifier_ = std::make_unique<Vok::SkeletonModifier>(this, nullptr, 0.5f);
    animator_ = std::make_unique<Vok::Animator>(environment_.render ? environment_.render->display : nullptr,
                                                environment_.database, modifier_.get());
    loaded_ = true;
    // The definition lives in the resource: the reference is kept while
    // this object shows it.
    resource_ = resource;
    if (owner_) Report(ZUDLib::kNote, 138, path);
    // These three steps read definition_, so they must run after KeepDefinition.
    CollectAttachments();
    CheckTextures();
    CollectParticles();
    return true;
}

void MeshData::CollectAttachments() {
    attachments_.clear();
    if (!definition_) return;
    for (const MeshAttachment &a : definition_->GetAttachments()) {
        MeshAttachment copy = a;
        const std::string name = Text(a.name);
        const size_t slash = name.rfind('/');
        // Only the part after the last '/' is kept: "body/hand_l" becomes "hand_l".
        if (slash != std::string::npos) copy.name = Vok::PString(name.c_str() + slash + 1);
        attachments_.push_back(copy);
    }
}

void MeshData::CollectParticles() {
    particles_.clear();
    if (!definition_ || !definition_->GetSkeletonRoot()) return;
    // The walk is depth-first in pre-order. Children are pushed in reverse, so the first child is
    // popped and listed first.
    std::vector<const Vok::Particle *> stack{definition_->GetSkeletonRoot()};
    while (!stack.empty()) {
        const Vok::Particle *p = stack.back();
        stack.pop_back();
        MeshDataParticle entry;
        entry.name = p->name;
        std::memcpy(entry.position, p->position, sizeof entry.position);
        particles_.push_back(entry);
        for (auto c = p->children.rbegin(); c != p->children.rend(); ++c) stack.push_back(c->get());
    }
}

Vok::PString MeshData::FileName(const std::string &name) const {
    const Vok::PString plain(name.c_str());
    return environment_.database ? environment_.database->GetFileName(plain) : plain;
}

bool MeshData::FileExists(const std::string &name) const {
    if (name.empty()) return false;
    const Vok::PString file = FileName(name);
    return Vok::File::Exists(Text(file)).Succeeded();
}

std::string MeshData::MeshFolder() const {
    return FolderOf(Text(resourceName_));
}

std::string MeshData::BelowAsset(const std::string &name) const {
    // Paths are shown below the asset for messages; without a data manager the name is used
    // unchanged.
    const ZUDLib::DataManager *manager = ZUDLib::DataManager::Find();
    return manager ? manager->BelowAssetPath(name) : name;
}

void MeshData::CheckDescription(const std::string &description) {
    // A missing or unreadable description is left alone; only the images it names are checked.
    if (!FileExists(description)) return;
    ZUDLib::TextureDescriptionImages named;
    if (!ZUDLib::ReadTextureDescription(Text(FileName(description)), named)) return;
    const std::string folder = FolderOf(description);
    // The primary and alpha images are named relative to the description's own folder. A name that
    // would leave that folder is reported as written.
    for (const std::string *name : {&named.primary, &named.alpha}) {
        if (name->empty()) continue;
        const std::string image = Lower(name->c_str());
        const std::string joined = Confined(folder, image);
        if (joined.empty() || !FileExists(joined))
            Report(ZUDLib::kError, 133, BelowAsset(description), joined.empty() ? image : BelowAsset(joined));
    }
}

void MeshData::CheckTextures() {
    if (!definition_) return;
    const std::string folder = MeshFolder();
    // Textures the definition failed to load are reported with entry 144 together with the mesh's
    // name.
    for (const Vok::TextureDefinition &t : definition_->GetFailedTextures()) {
        const std::string joined = Confined(folder, t.name);
        Report(ZUDLib::kError, 144, joined.empty() ? t.name : BelowAsset(joined), Text(resourceName_));
    }
    const auto materials = definition_->GetMaterials();
    const size_t count = materials ? materials->size() : 0;
    for (size_t i = 0; i < count; ++i) {
        // The materials hold their textures by name below the database
        // (joined to the mesh's folder and confined when the mesh loaded).
        for (const Vok::TextureDefinition &t : definition_->GetMaterialTextures(uint32_t(i))) {
            const std::string &reference = t.name;
            if (reference.empty()) continue;
            const std::string ext = Extension(reference);
            // A ".txt" reference is a description itself; a ".texture" reference is checked
            // through "name.texture.txt".
            if (ext == "txt")
                CheckDescription(reference);
            else if (ext == "texture")
                CheckDescription(reference + ".txt");
            // Every reference is also looked up as a texture, whatever its extension or
            // description said.
            if (!TextureFound(reference))
                Report(ZUDLib::kError, 133, Text(resourceName_), BelowAsset(reference));
        }
    }
}

bool MeshData::TextureFound(const std::string &reference) const {
    // The render kernel's texture manager is asked, through the resource
    // database; without one, the file itself (or its description) counts.
    // A texture that reports a failed load still counts: the data manager
    // has no texture switch here.
    if (environment_.render && environment_.render->materials)
        return environment_.render->materials->GetTextureManager().Find(environment_.database, reference) != nullptr;
    return TexturePresent(environment_.database, reference);
}

std::vector<std::string> MeshData::GetAttachmentNames() const {
    std::vector<std::string> names;
    for (const MeshAttachment &a : attachments_) names.emplace_back(Text(a.name));
    return names;
}

uint32_t MeshData::GetFaceCount() const {
    // An instance shows its definition's faces.
    return instance_ && definition_ ? definition_->GetTotalFaces() : 0;
}

uint32_t LODMeshData::GetFaceCount() const {
    // Both the LOD instance and the LOD definition are needed, so a non-LOD resource answers 0.
    return lodInstance_ && lodDefinition_ ? lodDefinition_->GetTotalFaces() : 0;
}

Vok::PString MeshData::GetConstantName() const {
    // The same name is answered for every mesh.
    static const Vok::PString name("some name");
    return name;
}

Vok::PString MeshData::GetDefinitionName() const {
    return definition_ ? definition_->GetName() : Vok::PString();
}

Vok::PString LODMeshData::GetDefinitionName() const {
    return lodDefinition_ ? lodDefinition_->GetName() : Vok::PString();
}

uint32_t LODMeshData::GetLevelCount() const {
    return lodDefinition_ ? lodDefinition_->GetLevelCount() : 0;
}

bool LODMeshData::HasLevelData() const {
    return lodDefinition_ && !lodDefinition_->GetLevels().empty();
}

float LODMeshData::GetLODDistance() const {
    if (!lodDefinition_ || lodDefinition_->GetDistances().empty()) return 0.0f;
    // The last distance is answered: distances {10, 40, 90} give 90.
    return lodDefinition_->GetDistances().back();
}

bool MeshData::UpdateLighting(Vok::Display *display, Vok::Viewport *viewport, const Vok::Matrix4 &matrix,
                              bool force) {
    // The LOD form shows its LOD instance.
    auto *target = dynamic_cast<Vok::LightTarget *>(GetInstance());
    // Without an instance, or with one that takes no lighting, nothing is updated and false is
    // answered.
    if (!target) return false;
    target->UpdateLighting(display, viewport, matrix, force);
    target->SetUpdateLighting(true);
    return true;
}

bool MeshData::AddAnimation(const char *name) {
    animationName_ = Vok::PString(name);
    // As with Load, the answer is whatever the posted step stored, and false if it has not run.
    stepResult_ = false;
    CXCallbackQueue::Singleton().Post(kCallbackMainThread,
                                      new CXCallbackCPPVoidPtr<MeshData>(this, &MeshData::RunAnimation), 0);
    return stepResult_;
}

void MeshData::RunAnimation(int32_t) {
    stepResult_ = AnimationStep();
}

bool MeshData::AnimationStep() {
    const std::string name = Text(animationName_);
    if (!animator_) {
        Report(ZUDLib::kError, 143, name);
        return false;
    }
    // Add's codes 2, 3 and 4 become entries 142, 141 and 140; every other code counts as success.
    switch (animator_->Add(Lower(name.c_str()).c_str(), 5, 0)) {
    case 2:
        Report(ZUDLib::kError, 142, name);
        return false;
    case 3:
        Report(ZUDLib::kError, 141, name);
        return false;
    case 4:
        Report(ZUDLib::kError, 140, name);
        return false;
    default:
        break;
    }
    // Made once to be read, then dropped.
    Vok::AnimationModifier::CreateInstance(environment_.database, Lower(name.c_str()).c_str(), 5).reset();
    // The name is kept as given, while the animator and modifier received it lowercased.
    animations_.push_back(animationName_);
    Report(ZUDLib::kNote, 139, name);
    return true;
}

// ---------------------------------------------------------------------------
// The loader of the validation engine

namespace {

// A material of a known type that draws nothing; its textures count as
// found when their file, or the description they are made from, exists.
class PreviewMaterial : public Vok::NullMaterial {
public:
    using Vok::NullMaterial::NullMaterial;
    int SetTexture(int slot, Vok::ResourceDatabase *database, const char *name, float value) override {
        Vok::NullMaterial::SetTexture(slot, database, name, value);
        // The answer is 0 when the texture's file or description exists, and 2 otherwise.
        return TexturePresent(database, name ? name : "") ? 0 : 2;
    }
};

// Materials of the types the material plug-ins (or the engine) can make;
// any other type is not found.
class PreviewMaterials : public Vok::MaterialManager {
public:
    std::shared_ptr<Vok::MeshMaterial> GetMaterial(const Vok::PString &decorated, int &code) override {
        std::string type, name;
        Vok::MaterialManager::SplitDecoratedMaterialName(Text(decorated), type, name);
        // An empty type or a type no plug-in can make leaves the material not found, with code 3.
        // The probe serves only this test and is released at once.
        Vok::Material *probe = type.empty() ? nullptr : Vok::Material::CreateInstance(type.c_str(), this);
        if (!probe) {
            code = 3;
            return nullptr;
        }
        probe->ReleaseReference();
        // The material that is handed back draws nothing but records the type it stands for.
        auto material = std::make_shared<PreviewMaterial>(decorated);
        material->SetCreationType(type);
        code = 0;
        return material;
    }
};

class PreviewLoader : public ZUDLib::PreviewMeshLoader {
public:
    PreviewLoader() {
        // The render context points into this loader, so environments it hands out are valid only
        // while the loader lives.
        render_.display = &display_;
        render_.materials = &materials_;
    }
    ~PreviewLoader() override { ReleaseArchive(); }

    MeshDataEnvironment Environment() {
        MeshDataEnvironment environment;
        environment.render = &render_;
        const ZUDLib::DataManager *manager = ZUDLib::DataManager::Find();
        const std::string archive = manager ? Text(manager->GetArchiveNameRaw()) : "";
        // An asset outside the content root has no resource database: its
        // meshes cannot be looked up.
        if (archive.empty()) return environment;
        // One archive is kept at a time. A different name releases the old archive before
        // acquiring the new one, and the same name reuses it.
        if (archive != archiveName_) {
            ReleaseArchive();
            archive_ = AcquireAssetArchive(Vok::PString(archive.c_str()), Vok::PString(GetContentRootPath().Text()));
            archiveName_ = archive;
        }
        environment.database = archive_;
        return environment;
    }

    std::unique_ptr<ZUDLib::PreviewMesh> LoadMesh(const char *path, ZUDLib::Tag *owner) override {
        auto mesh = std::make_unique<MeshData>(Environment());
        // A failed load destroys the mesh and answers null.
        if (!mesh->Load(path, owner)) return nullptr;
        return mesh;
    }
    std::unique_ptr<ZUDLib::PreviewMesh> LoadLODMesh(const char *path, ZUDLib::Tag *owner) override {
        auto mesh = std::make_unique<LODMeshData>(Environment());
        if (!mesh->Load(path, owner)) return nullptr;
        return mesh;
    }

private:
    void ReleaseArchive() {
        if (archive_) ReleaseAssetArchive(archive_);
        archive_ = nullptr;
        archiveName_.clear();
    }

    Vok::Display display_;
    PreviewMaterials materials_;
    MeshRenderContext render_;
    MorvexResourceDatabase *archive_ = nullptr;
    std::string archiveName_;
};

// This single loader is shared by the preview registration, the upgrade reader and
// PreviewEnvironment.
std::unique_ptr<PreviewLoader> g_loader;

// The upgrade's mesh reader: the attachment point names of a mesh, with an
// animation added first when one is named.
bool ReadAttachments(const char *path, const char *animation, std::vector<std::string> &names) {
    // The names are cleared first, so every failure leaves the list empty.
    names.clear();
    if (!g_loader) return false;
    MeshData mesh(g_loader->Environment());
    if (!mesh.Load(path, nullptr)) return false;
    // A failed animation is reported by the step itself, and the attachment names are still read.
    if (animation) mesh.AddAnimation(animation);
    names = mesh.GetAttachmentNames();
    return true;
}

} // namespace

void InstallPreviewMeshes() {
    // Repeated installs reuse the loader that already exists.
    if (!g_loader) g_loader = std::make_unique<PreviewLoader>();
    ZUDLib::SetPreviewMeshLoader(g_loader.get());
    ZUDLib::SetUpgradeMeshReader(ReadAttachments);
}

void UninstallPreviewMeshes() {
    // The preview registration is cleared only when it still points at this loader.
    if (ZUDLib::GetPreviewMeshLoader() == g_loader.get()) ZUDLib::SetPreviewMeshLoader(nullptr);
    const ZUDLib::MeshAttachmentReader previous = ZUDLib::SetUpgradeMeshReader(nullptr);
    // Clearing the reader hands back whatever was set before. Anything other than ReadAttachments
    // is put back in place.
    if (previous != ReadAttachments) ZUDLib::SetUpgradeMeshReader(previous); // not ours: kept
    // The loader is destroyed only after it is unregistered; its destructor releases the archive
    // it held.
    g_loader.reset();
    // The asset's archive went back to the cache: close it with the rest.
    FlushAssetArchives();
}

MeshDataEnvironment PreviewEnvironment() {
    // Without an installed loader there is neither database nor render context.
    if (!g_loader) return MeshDataEnvironment();
    return g_loader->Environment();
}
