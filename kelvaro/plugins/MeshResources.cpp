/*
 * Mesh resources and the instances made from them. Each Load builds a new definition through the
 * render context and installs it only when the load succeeds; LoadComplete then prepares its
 * materials. LoadAll and IsAllLoaded extend the base loading checks to those materials' textures.
 * CreateDynamicInstance picks no instance, a plain one or a skinned one from the definition's
 * bones and skeleton, and it hands the set-up instance to the caller. When a text LOD description
 * fails, LoadTxt records a readable cause in loadError_.
 */
#include "kelvaro/plugins/MeshResources.h"

#include "kelvaro/plugins/MeshLODInstance.h"
#include "kelvaro/plugins/MeshProgressiveInstance.h"
#include "vokbase/ConfigParser.h"
#include "vokbase/File.h"
#include "vokstore/ResourceDatabase.h"

#include <cerrno>
#include <cstring>
#include <string>

MorvexGeometryBaseResource::MorvexGeometryBaseResource(const Vok::PString &name, Vok::ResourceDatabase *database)
    : Vok::Resource(name, database) {}

MorvexGeometryBaseResource::~MorvexGeometryBaseResource() {
    definition_.reset();
    missing_.clear();
}

uint32_t MorvexGeometryBaseResource::CalculateDataSize() {
    // This is 0 before any successful load.
    return definition_ ? definition_->GetMemorySize() : 0;
}

Vok::Particle *MorvexGeometryBaseResource::CreateDynamicInstance() { return nullptr; }

int MorvexGeometryBaseResource::InstanceKind(bool skinnedNeedsChunkBones) const {
    if (!context_ || !definition_) return 0;
    // The kind is plain when there are no bones, or when chunk bones are required and the
    // definition reports a zero maximum per chunk. Indexed and progressive resources require chunk
    // bones and LOD does not, so an LOD mesh with bones always goes on to the skeleton test.
    if (!definition_->GetNumBones() || (skinnedNeedsChunkBones && !definition_->GetMaxBonesPerChunk())) return 1;
    // Bones with a skeleton root give the skinned kind; bones without a root give none.
    return definition_->GetSkeletonRoot() ? 2 : 0;
}

namespace {
template <class Plain, class Skinned>
Vok::Particle *MakeInstance(int kind, const MeshRenderContext *context, MorvexGeometryBaseResource *resource,
                            MorvexIndexedMeshDefinition *definition) {
    std::unique_ptr<MorvexIndexedMeshInstance> instance;
    if (kind == 1) instance = std::make_unique<Plain>(context);
    else if (kind == 2) instance = std::make_unique<Skinned>(context);
    else return nullptr;
    // The unique_ptr deletes an instance whose set-up fails, so the caller gets either null or an
    // instance it owns.
    if (!instance->InitFromResource(resource, definition)) return nullptr;
    return instance.release();
}
} // namespace

Vok::Particle *MorvexIndexedMeshResource::CreateDynamicInstance() {
    return MakeInstance<MorvexIndexedMeshInstance, MorvexDynamicIndexedMeshInstance>(InstanceKind(true), context_,
                                                                                     this, definition_.get());
}

Vok::Particle *MorvexProgressiveMeshResource::CreateDynamicInstance() {
    return MakeInstance<MorvexProgressiveMeshInstance, MorvexDynamicProgressiveMeshInstance>(
        InstanceKind(true), context_, this, definition_.get());
}

Vok::Particle *MorvexIndexedMeshLODResource::CreateDynamicInstance() {
    return MakeInstance<MorvexIndexedMeshLODInstance, MorvexDynamicIndexedMeshLODInstance>(
        InstanceKind(false), context_, this, definition_.get());
}

std::vector<std::shared_ptr<Vok::MeshMaterial>> MorvexGeometryBaseResource::AllMaterials() const {
    std::vector<std::shared_ptr<Vok::MeshMaterial>> all;
    if (definition_)
        if (auto materials = definition_->GetMaterials()) all = *materials;
    return all;
}

std::vector<std::shared_ptr<Vok::MeshMaterial>> MorvexIndexedMeshLODResource::AllMaterials() const {
    std::vector<std::shared_ptr<Vok::MeshMaterial>> all;
    if (const MorvexIndexedMeshLODDefinition *lod = GetLODDefinition())
        for (const MeshLODLevel &level : lod->GetLevels()) all.insert(all.end(), level.materials->begin(), level.materials->end());
    return all;
}

namespace {
// The texture resources of a material that are not loaded, in the order of
// its texture list.
std::vector<Vok::Resource *> TexturesNotLoaded(const Vok::MeshMaterial &material) {
    std::vector<Vok::Resource *> out;
    for (const Vok::TextureDefinition &t : material.GetTextures()) {
        Vok::Resource *texture = material.GetTextureResource(t.slot);
        if (!texture) continue;
        const int32_t state = texture->GetState();
        // Ready and binned count as loaded, and slots with no resource are skipped.
        if (state != Vok::Resource::kReady && state != Vok::Resource::kBinned) out.push_back(texture);
    }
    return out;
}
} // namespace

bool MorvexGeometryBaseResource::LoadAll() {
    // The base's own loading runs first. Materials at load state 0 are skipped, and the first
    // texture that fails to load ends the call with false.
    if (!Vok::Resource::LoadAll()) return false;
    for (const auto &material : AllMaterials()) {
        if (!material || material->GetLoadState() == 0) continue;
        for (Vok::Resource *texture : TexturesNotLoaded(*material))
            if (!texture->LoadAll()) return false;
    }
    return true;
}

int MorvexGeometryBaseResource::IsAllLoaded() {
    if (int r = Vok::Resource::IsAllLoaded()) return r;
    for (const auto &material : AllMaterials()) {
        if (!material) continue;
        const int state = material->GetLoadState();
        if (!state) continue;
        if (state != 4) return 1;
        const std::vector<Vok::Resource *> pending = TexturesNotLoaded(*material);
        // This returns from inside the loop, so the first material with a nonzero state decides. A
        // state other than 4 gives 1. State 4 gives 1 when its first pending texture has failed,
        // else 5, which includes the case where no texture is pending.
        return !pending.empty() && pending.front()->GetState() == kFailed ? 1 : 5;
    }
    // This is reached only when every material is null or at state 0.
    return 0;
}

// ---------------------------------------------------------------------------
// Loads

int MorvexIndexedMeshResource::Load(const char *file) {
    ClearMissingMaterials();
    if (!context_) return Vok::RES_FAILED_TO_LOAD;
    auto definition = std::make_unique<MorvexIndexedMeshDefinition>(settings_);
    const Vok::PString name(file);
    int result = definition->OpenFileData(this, name);
    if (!result)
        result = definition->Load(context_->display, context_->materials, this, name, context_->defaultColour);
    if (result) return Vok::RES_FAILED_TO_LOAD;
    // definition_ is replaced only on success, so a failed reload keeps the previous definition.
    definition_ = std::move(definition);
    return Vok::RES_RESOURCEOK;
}

int MorvexGeometryBaseResource::LoadComplete() {
    if (definition_) {
        definition_->ResolveTextures();
        // Without a render context, the materials are prepared with a null display.
        definition_->PrepareMaterials(context_ ? context_->display : nullptr);
    }
    return Vok::Resource::LoadComplete();
}

int MorvexProgressiveMeshResource::Load(const char *file) {
    ClearMissingMaterials();
    if (!context_) return Vok::RES_FAILED_TO_LOAD;
    // This works on a copy, so settings_ keeps what the requester gave. DynamicIndex is turned on
    // unless the requester set it explicitly, whichever value was set.
    MeshSettings settings = settings_;
    if (!settings.given[MeshSettings::DynamicIndex]) settings.Set(MeshSettings::DynamicIndex, true);
    auto definition = std::make_unique<MorvexProgressiveMeshDefinition>(settings);
    if (definition->Load(context_->display, context_->materials, this, Vok::PString(file), context_->defaultColour))
        return Vok::RES_FAILED_TO_LOAD;
    definition_ = std::move(definition);
    return Vok::RES_RESOURCEOK;
}

int MorvexIndexedMeshLODResource::Load(const char *file) {
    ClearMissingMaterials();
    if (!context_) return Vok::RES_FAILED_TO_LOAD;
    auto definition = std::make_unique<MorvexIndexedMeshLODDefinition>(settings_);
    if (definition->Load(context_->display, context_->materials, this, Vok::PString(file), context_->defaultColour))
        return Vok::RES_FAILED_TO_LOAD;
    definition_ = std::move(definition);
    return Vok::RES_RESOURCEOK;
}

namespace {

// Why the keyed-text reader refused the file at path: what it is when it is
// no regular file, the system's error text, or the size limit it passed;
// "" when it could be read (its text is then what failed).
std::string UnreadableTextCause(const char *path) {
    Vok::File file;
    // errno is cleared so that a value left by an earlier call is not reported; zero and ENOENT
    // both mean the file does not exist.
    errno = 0;
    if (file.Open(path, Vok::File::kReadDetect).Failed()) {
        if (file.RefusedKind()) return std::string("it is ") + file.RefusedKind() + ", not a regular file";
        if (errno != 0 && errno != ENOENT) return std::strerror(errno);
        return "it does not exist";
    }
    const int32_t size = file.Size();
    file.Close();
    // A negative size skips the limit test. The limit is printed in whole MiB by a 20-bit shift,
    // so a limit that is not a whole number of MiB prints rounded down.
    if (size >= 0 && uint32_t(size) > Vok::ConfigParser::kMaxFileSize)
        return "it holds " + std::to_string(size) + " bytes, above the limit of " +
               std::to_string(Vok::ConfigParser::kMaxFileSize >> 20) + " MiB for a text description";
    return std::string();
}

} // namespace

int MorvexIndexedMeshLODResource::LoadTxt(const char *file) {
    loadError_.clear();
    if (!context_) return Vok::RES_FAILED_TO_LOAD;
    auto definition = std::make_unique<MorvexIndexedMeshLODDefinition>(settings_);
    if (const int result = definition->LoadLodText(context_->display, context_->materials, this, Vok::PString(file),
                                                   context_->defaultColour)) {
        if (result == 2) {
            // 2 is also a level mesh's own failure: only the description's
            // own faults are named here.
            const Vok::PString path = GetDatabase() ? GetDatabase()->GetFileName(Vok::PString(file)) : Vok::PString(file);
            loadError_ = UnreadableTextCause(path);
            Vok::ConfigParser parser;
            // The file is parsed only when it could be read. If it parses, loadError_ stays empty.
            if (loadError_.empty() && parser.Parse(path) == Vok::ConfigParser::kMalformed)
                loadError_ = "it is not keyed text (line " + std::to_string(parser.GetErrorLine()) + ")";
        }
        return Vok::RES_FAILED_TO_LOAD;
    }
    definition_ = std::move(definition);
    return Vok::RES_RESOURCEOK;
}

int MorvexIndexedMeshLODResource::LoadComplete() {
    // This override calls the LOD definition's CompleteLoad in place of the base's texture and
    // material step, which it does not call; a null definition skips this step.
    if (MorvexIndexedMeshLODDefinition *lod = GetLODDefinition()) lod->CompleteLoad(context_ ? context_->display : nullptr);
    return Vok::Resource::LoadComplete();
}
