/*
 * Instances of an indexed mesh. Each instance starts by sharing its definition's chunk and
 * material arrays, and copies the array, and then the single chunk or material, before it changes
 * one (UnshareChunks, DuplicateChunk, DuplicateMaterial). While it holds a resource, the instance
 * registers as its observer and may hold a reference and a lock. Culling sets the materials'
 * wanted mip level. Rendering scales the matrix, brings the lighting up to date and draws each
 * chunk under the global matrix of the particle the chunk follows. The skinned form builds an
 * influence mesh from the definition's bones, updates the skin before each draw and can join
 * further skinned chunks. Ray tests use the definition's collision tree when one is built, and
 * otherwise test every face.
 */
#include "kelvaro/plugins/MeshInstance.h"

#include "kelvaro/plugins/MXAxisBoxTree.h"
#include "kelvaro/plugins/MeshResources.h"
#include "vokdraw/Bitmap.h"
#include "vokdraw/Display.h"
#include "vokdraw/GeometryItems.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <typeinfo>

namespace {

// Null gives null. Only the exact types MeshMaterial and NullMaterial are copied through their
// copy constructors; any other type goes through Clone. A clone that is a MeshMaterial is held
// with a deleter that releases a reference rather than deleting it. A clone of another kind is
// released, and the original, still shared, is returned.
std::shared_ptr<Vok::MeshMaterial> CopyMaterial(const std::shared_ptr<Vok::MeshMaterial> &material) {
    if (!material) return nullptr;
    // The plain mesh materials copy as values; a material family copies
    // itself (Clone), and one that cannot keeps the original.
    const Vok::MeshMaterial &source = *material;
    // typeid must match exactly, so a derived material never reaches this copy constructor and is
    // never sliced to its base.
    if (typeid(source) == typeid(Vok::MeshMaterial)) return std::make_shared<Vok::MeshMaterial>(source);
    if (typeid(source) == typeid(Vok::NullMaterial))
        return std::make_shared<Vok::NullMaterial>(static_cast<const Vok::NullMaterial &>(source));
    Vok::Material *clone = material->Clone();
    if (auto *mesh = dynamic_cast<Vok::MeshMaterial *>(clone))
        return std::shared_ptr<Vok::MeshMaterial>(mesh, [](Vok::MeshMaterial *m) { m->ReleaseReference(); });
    if (clone) clone->ReleaseReference();
    return material;
}

// The matrix slot of each bone once the bones join the slots a chunk
// already reads (matrices, extended); false when they would not fit.
bool MatrixSlots(std::vector<uint32_t> &matrices, const std::vector<uint32_t> &bones, std::vector<uint32_t> &slots) {
    // The scratch chunk lets AddInfluenceMatrix run on a copy of the list. The caller's matrices
    // are replaced only after every bone gets a slot, so a refusal (a negative slot) leaves the
    // caller's list unchanged.
    Vok::GeometryChunk scratch;
    scratch.influenceMatrices = matrices;
    slots.clear();
    for (uint32_t bone : bones) {
        const int slot = Vok::AddInfluenceMatrix(scratch, bone);
        if (slot < 0) return false;
        slots.push_back(uint32_t(slot));
    }
    matrices = std::move(scratch.influenceMatrices);
    return true;
}

// Whether the chunks' vertex items are alike.
bool SameLayout(const Vok::GeometryChunk &a, const Vok::GeometryChunk &b) {
    if (a.vertexType != b.vertexType || a.vertexLayout != b.vertexLayout) return false;
    // memcmp compares the whole itemWidth array, so the widths must match for every item kind,
    // unused kinds (width 0) included.
    return std::memcmp(a.itemWidth, b.itemWidth, sizeof a.itemWidth) == 0;
}

} // namespace

// Both arrays exist from the start, so code that dereferences chunks_ and materials_ has an empty
// array to read even before a definition is given.
MorvexIndexedMeshInstance::MorvexIndexedMeshInstance(const MeshRenderContext *context)
    : context_(context), chunks_(std::make_shared<ChunkArray>()), materials_(std::make_shared<MaterialArray>()) {}

MorvexIndexedMeshInstance::~MorvexIndexedMeshInstance() {
    // The resource is unlocked, unobserved and released before the arrays go.
    DropResource();
    parents_.clear();
    materials_.reset();
    chunks_.reset();
}

// Any earlier resource is dropped first. A reference is taken only when the resource has a
// database, and referenced_ records this so that DropResource releases exactly what was taken. The
// observer is added in either case.
void MorvexIndexedMeshInstance::TakeResource(MorvexGeometryBaseResource *resource) {
    DropResource();
    resource_ = resource;
    if (!resource_) return;
    referenced_ = resource_->GetDatabase() != nullptr;
    if (referenced_) resource_->AddReference();
    resource_->AddObserver(this);
}

void MorvexIndexedMeshInstance::LockResource() {
    // This does nothing without a resource or when a lock is already held, so one instance never
    // holds two locks.
    if (!resource_ || resourceLocked_) return;
    const int32_t state = resource_->GetState();
    if (state != Vok::Resource::kReady && state != Vok::Resource::kBinned) return;
    // resourceLocked_ becomes true only when Lock answers RES_RESOURCEOK, so Unlock is called only
    // for a lock that succeeded.
    resourceLocked_ = resource_->Lock() == Vok::RES_RESOURCEOK;
}

void MorvexIndexedMeshInstance::DropResource() {
    // Undoes TakeResource and LockResource in the reverse order: unlock, remove the observer, then
    // release the reference when one was taken.
    if (!resource_) return;
    if (resourceLocked_) resource_->Unlock();
    resourceLocked_ = false;
    resource_->RemoveObserver(this);
    if (referenced_) resource_->ReleaseReference();
    resource_ = nullptr;
    referenced_ = false;
}

void MorvexIndexedMeshInstance::SetResource(MorvexGeometryBaseResource *resource) { TakeResource(resource); }

// ---------------------------------------------------------------------------
// Set-up

bool MorvexIndexedMeshInstance::InitFromResource(MorvexGeometryBaseResource *resource,
                                                 MorvexIndexedMeshDefinition *definition) {
    // A null definition is refused before the resource is touched.
    if (!definition) return false;
    TakeResource(resource);
    InitFromDefinition(definition);
    // With a skeleton, parents_ gets one particle per chunk. That particle is the skeleton bone
    // with the chunk's name, or the instance for an unnamed chunk. RenderChunks skips a chunk
    // whose entry is null. Without a skeleton, parents_ is left as it was, and for a new instance
    // it is empty, so chunks draw with the instance's matrix.
    if (Vok::Particle *root = AddSkeleton(*definition)) {
        parents_.clear();
        for (uint32_t i = 0; i < chunkCount_; ++i) parents_.push_back(ChunkParticle(root, definition->GetChunkName(i)));
    }
    definition->AddAttachmentPoints(*this, points_);
    return true;
}

bool MorvexIndexedMeshInstance::SetUpSkinned(MorvexGeometryBaseResource *resource,
                                             MorvexIndexedMeshDefinition *definition, bool lock) {
    if (!definition) return false;
    TakeResource(resource);
    // The lock is optional; the dynamic instance asks for none.
    if (lock) LockResource();
    InitFromDefinition(definition);
    // Skinning rewrites the vertex positions: the instance owns its chunks
    // so that the definition's never change.
    UnshareChunks();
    for (uint32_t i = 0; i < chunkCount_; ++i) {
        const auto &chunk = (*chunks_)[i];
        // UnshareChunks copied only the array of pointers. Each chunk the display does not own is
        // copied here too, so the skin writes into this instance's vertices alone.
        if (chunk && !(chunk->flags & kDisplayOwned)) DuplicateChunk(i);
    }
    const std::vector<Vok::InfluenceDefinition> &bones = definition->GetInfluenceDefinitions();
    // The bone count is capped by the size of the influence vector, so BuildSingleLevel never
    // reads past its data.
    const uint32_t boneCount = std::min<uint32_t>(definition->GetNumBones(), uint32_t(bones.size()));
    const std::vector<Vok::GeometryChunk *> raw = RawChunks(*chunks_, chunkCount_);
    influence_ = std::make_unique<MorvexInfluenceMesh>();
    // The raw pointers are borrowed; chunks_ keeps owning the chunks.
    influence_->BuildSingleLevel(boneCount, bones.data(), definition->UsesHardwareSkinning(), chunkCount_,
                                 raw.data());
    // Binds to the copied skeleton's root, or to null when the definition has no skeleton.
    influence_->Bind(AddSkeleton(*definition));
    definition->AddAttachmentPoints(*this, points_);
    return true;
}

// A null or empty name maps to the instance itself. Otherwise the bone of that name is looked up
// below the root.
Vok::Particle *MorvexIndexedMeshInstance::ChunkParticle(Vok::Particle *root, const Vok::PString &name) {
    const char *text = name;
    // A chunk without a name stays with the instance itself.
    return text && *text ? root->FindByName(name) : this;
}

// The loop is bounded by both count and the array size. The pointers stay valid only while the
// array holds its chunks.
std::vector<Vok::GeometryChunk *> MorvexIndexedMeshInstance::RawChunks(const ChunkArray &chunks, uint32_t count) {
    std::vector<Vok::GeometryChunk *> raw;
    for (uint32_t i = 0; i < count && i < chunks.size(); ++i) raw.push_back(chunks[i].get());
    return raw;
}

void MorvexIndexedMeshInstance::UpdateSkinForFrame(const Vok::Display *display) {
    if (!influence_) return;
    const std::vector<Vok::GeometryChunk *> raw = RawChunks(*chunks_, chunkCount_);
    // Without a display the frame counter passed on is 0.
    influence_->UpdateSkin(chunkCount_, raw.data(), display ? display->GetFrameCounter() : 0, 0);
}

// The influence mesh is copied. It is then bound to the copy's own particle that has the root
// bone's name, so the copy's skin follows the copy's skeleton. This needs the copy's children to
// exist already, which CreateInstance ensures by calling CopyInto first.
bool MorvexIndexedMeshInstance::CopySkinInto(MorvexIndexedMeshInstance &copy) const {
    if (!influence_) return false;
    copy.influence_ = std::make_unique<MorvexInfluenceMesh>(*influence_);
    const InfluenceBone *root = copy.influence_->GetRootBone();
    copy.influence_->Bind(root ? copy.FindOwn(root->name) : nullptr);
    return true;
}

void MorvexIndexedMeshInstance::CloneSkinInto(MorvexIndexedMeshInstance &copy) const {
    if (!CopySkinInto(copy)) return;
    // For a hardware-level copy, every bone is assigned to each chunk the copy owns, below.
    const bool hardware = copy.influence_->IsHardwareLevel(0);
    // After CopyInto the copy shares this instance's array; it gets its own before any chunk in it
    // is replaced.
    copy.UnshareChunks();
    for (uint32_t i = 0; i < copy.chunkCount_; ++i) {
        const auto &chunk = (*copy.chunks_)[i];
        if (!chunk || (chunk->flags & kDisplayOwned)) continue;
        // A chunk the progressive form copied already is the clone's own.
        if (i < chunkCount_ && chunk == (*chunks_)[i]) copy.DuplicateChunk(i);
        if (hardware) copy.influence_->AssignEveryBone((*copy.chunks_)[i].get());
    }
}

// The root pointer is taken before ownership moves into Add, and it stays valid as a child of the
// instance. The result is null when the definition has no skeleton.
Vok::Particle *MorvexIndexedMeshInstance::AddSkeleton(const MorvexIndexedMeshDefinition &definition) {
    const Vok::ParticleBone *skeleton = definition.GetSkeletonRoot();
    if (!skeleton) return nullptr;
    std::unique_ptr<Vok::Particle> copy = skeleton->Copy();
    Vok::Particle *root = copy.get();
    Add(std::move(copy));
    return root;
}

void MorvexIndexedMeshInstance::InitFromDefinition(MorvexIndexedMeshDefinition *definition) {
    if (!definition) return;
    // Arrays are shared with the definition, and the owned flags go false, so the first change
    // copies them. A definition without arrays leaves empty ones.
    chunks_ = definition->GetChunks();
    materials_ = definition->GetMaterials();
    if (!chunks_) chunks_ = std::make_shared<ChunkArray>();
    if (!materials_) materials_ = std::make_shared<MaterialArray>();
    chunksOwned_ = materialsOwned_ = false;
    // Never more chunks than both arrays hold.
    chunkCount_ = definition->GetNumChunks();
    if (chunkCount_ > chunks_->size()) chunkCount_ = uint32_t(chunks_->size());
    if (chunkCount_ > materials_->size()) chunkCount_ = uint32_t(materials_->size());
    mipReference_ = definition->GetTexelScale();
    std::memcpy(boundsMin_, definition->GetBoundsMin(), sizeof boundsMin_);
    std::memcpy(boundsMax_, definition->GetBoundsMax(), sizeof boundsMax_);
    box_ = definition->GetOrientedBox();
    for (const MeshAttachment &a : definition->GetAttachments()) {
        const char *text = a.name;
        // Only attachments whose name begins with p or P become reference points. The point takes
        // the first sub-name, and its 3x3 orientation matrix is turned into a quaternion.
        if (!text || (text[0] != 'p' && text[0] != 'P')) continue;
        std::string first, second;
        Vok::AttachmentPoint::GetSubNames(text, first, second);
        Vok::ReferencePoint point;
        point.name = first;
        std::memcpy(point.position, a.position, sizeof point.position);
        Vok::MatrixToQuaternion(a.orientation, point.orientation);
        AddReferencePoint(point);
    }
    name = definition->GetName();
    // volume_ is derived from the box just copied, so it must follow the copy of box_.
    UpdateBounds();
    // This runs last, once the arrays are set, so per-instance chunks are copied from this
    // definition's chunks.
    DuplicatePerInstanceChunks();
}

// The array is copied at most once, on the first per-instance chunk. Without such chunks the array
// stays shared.
void MorvexIndexedMeshInstance::DuplicatePerInstanceChunks() {
    bool unshared = false;
    for (uint32_t i = 0; i < chunkCount_; ++i) {
        const auto &chunk = (*chunks_)[i];
        if (!chunk || !(chunk->flags & kPerInstance)) continue;
        if (!unshared) {
            // UnshareChunks is called directly rather than left to DuplicateChunk's chunksOwned_
            // test, so a new array is made even when that flag is already set.
            UnshareChunks();
            unshared = true;
        }
        // The copy owns every array it has: nothing further to duplicate.
        DuplicateChunk(i);
    }
}

// ---------------------------------------------------------------------------
// Cloning

std::unique_ptr<MorvexIndexedMeshInstance> MorvexIndexedMeshInstance::MakeEmpty() const {
    // This is virtual, so CreateInstance on a derived instance makes an instance of the derived
    // type.
    return std::make_unique<MorvexIndexedMeshInstance>(context_);
}

std::unique_ptr<MorvexIndexedMeshInstance> MorvexIndexedMeshInstance::CreateInstance() const {
    std::unique_ptr<MorvexIndexedMeshInstance> copy = MakeEmpty();
    // CopyInto comes first: the skin binding in CopyOwnPartsInto looks up particles that CopyInto
    // copied.
    CopyInto(*copy);
    CopyOwnPartsInto(*copy);
    return copy;
}

void MorvexIndexedMeshInstance::CopyOwnPartsInto(MorvexIndexedMeshInstance &copy) const {
    copy.DuplicatePerInstanceChunks();
}

Vok::Particle *MorvexIndexedMeshInstance::FindOwn(const Vok::PString &wanted) const {
    // Only the children are searched, in order, and the first match wins. The instance itself is
    // never a match.
    for (const auto &child : children)
        if (Vok::Particle *found = child->FindByName(wanted)) return found;
    return nullptr;
}

Vok::Particle *MorvexIndexedMeshInstance::FindOwn(const Vok::Particle *other) const {
    return other ? FindOwn(other->name) : nullptr;
}

void MorvexIndexedMeshInstance::CopyInto(MorvexIndexedMeshInstance &copy) const {
    // The structure: name, place, children (the skeleton) and points.
    Vok::Particle::CopyInto(copy);
    copy.referencePoints = referencePoints;
    // Each attachment point is recreated. The copy owns it through points_ and lists the raw
    // pointer in attachments.
    for (Vok::AttachmentPoint *point : attachments) {
        auto made = std::make_unique<Vok::AttachmentPoint>(point->part1, point->part2);
        made->name = point->name;
        std::memcpy(made->position, point->position, sizeof made->position);
        std::memcpy(made->orientation, point->orientation, sizeof made->orientation);
        copy.attachments.push_back(made.get());
        copy.points_.push_back(std::move(made));
    }
    copy.lights_ = lights_;
    copy.lightingOutOfDate_ = true;
    // Both now share the arrays: either copies them before a change.
    copy.chunks_ = chunks_;
    copy.materials_ = materials_;
    // These flags belong to this instance, not to the copy. Once the arrays are shared, this
    // instance too must copy them before its next change.
    chunksOwned_ = materialsOwned_ = false;
    copy.chunkCount_ = chunkCount_;
    // The copy takes its own reference and observer registration on the resource.
    copy.TakeResource(resource_);
    std::memcpy(copy.scale_, scale_, sizeof scale_);
    copy.scaled_ = scaled_;
    std::memcpy(copy.boundsMin_, boundsMin_, sizeof boundsMin_);
    std::memcpy(copy.boundsMax_, boundsMax_, sizeof boundsMax_);
    copy.box_ = box_;
    copy.volume_ = volume_;
    copy.mipReference_ = mipReference_;
    // An entry for this instance becomes the copy. Any other particle becomes the copy's particle
    // of the same name, or null when there is none.
    for (Vok::Particle *p : parents_) copy.parents_.push_back(p == this ? &copy : copy.FindOwn(p));
}

// ---------------------------------------------------------------------------
// Culling, drawing, lighting

void MorvexIndexedMeshInstance::Cull(Vok::ViewPoint &point, const Vok::Matrix4 &matrix) {
    // The stand-in view keeps everything: the particle and its children
    // are culled in for this frame.
    Vok::MarkCulled(*this, point.GetFrame());
    // At zero or negative opacity nothing is added to the view point, although the marking above
    // has already happened.
    if (opacity_ <= 0) return;
    // One mip level, worked out from mipReference_ (the definition's texel scale), is asked of
    // every chunk's material.
    const int mip = point.CalcWantedMipLevelsForCull(*this, mipReference_);
    for (uint32_t i = 0; i < chunkCount_; ++i)
        if (const auto &m = (*materials_)[i]) m->SetWantedMipLevel(mip);
    point.Add(this, matrix);
    // The matrix is stored per viewport and frame.
    StoreMatrix(point.viewport, matrix.data(), point.GetFrame());
}

void MorvexIndexedMeshInstance::ScaleMatrix(Vok::Matrix4 &matrix) const {
    // The first three rows of the row-major 4x4 are scaled, row r by scale_[r]. For example, with
    // scale {2,1,1} the entries 0 to 3 are doubled.
    if (!scaled_) return;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) matrix[4 * r + c] *= scale_[r];
}

void MorvexIndexedMeshInstance::Render(Vok::Display *display, Vok::Viewport &viewport, Vok::Matrix4 &matrix) {
    // The caller's matrix is scaled in place, so the caller sees the scaled matrix afterwards.
    ScaleMatrix(matrix);
    UpdateLighting(display, &viewport, matrix, false);
    RenderChunks(display, &viewport, matrix, chunkCount_, chunks_, materials_, parents_);
}

void MorvexIndexedMeshInstance::RenderChunks(Vok::Display *display, Vok::Viewport *viewport,
                                             const Vok::Matrix4 &matrix, uint32_t count,
                                             const std::shared_ptr<ChunkArray> &chunks,
                                             const std::shared_ptr<MaterialArray> &materials,
                                             const std::vector<Vok::Particle *> &parents) {
    // The count is bounded by both arrays' sizes as well as count. Chunks without faces or without
    // a material are skipped.
    if (!chunks || !materials) return;
    const uint32_t frame = display ? display->GetFrameCounter() : 0;
    for (uint32_t i = 0; i < count && i < chunks->size() && i < materials->size(); ++i) {
        Vok::GeometryChunk *chunk = (*chunks)[i].get();
        Vok::MeshMaterial *material = (*materials)[i].get();
        if (!chunk || !chunk->faceCount || !material) continue;
        if (parents.empty()) {
            DrawChunk(display, viewport, chunk, material, GetLightList(), matrix.data());
            continue;
        }
        const Vok::Particle *particle = i < parents.size() ? parents[i] : nullptr;
        // Chunks whose particle was not culled in this frame are skipped.
        if (!particle || particle->culledFrame != frame) continue;
        // The particle's place below this instance, then the instance's.
        const Vok::Matrix4 global = Vok::Multiply(Vok::GlobalMatrix(*particle, this), matrix);
        DrawChunk(display, viewport, chunk, material, GetLightList(), global.data());
    }
}

void MorvexIndexedMeshInstance::DrawChunk(Vok::Display *display, Vok::Viewport *viewport, Vok::GeometryChunk *chunk,
                                          Vok::MeshMaterial *material, Vok::LightList *lights, const float *matrix) {
    // The display reads the influence matrices assigned to the chunk (the
    // hardware levels of the skinned forms) as it draws it.
    if (influence_ && display) {
        std::string call;
        for (uint32_t bone : influence_->GetAssignedBones(chunk)) {
            if (bone >= influence_->GetBoneCount()) continue;
            call += (call.empty() ? "InfluenceMatrices(" : ";") + std::to_string(bone) + ":" +
                    Vok::MatrixText(influence_->GetBone(bone).influence);
        }
        if (!call.empty()) display->Record(call + ")");
    }
    material->RenderChunk(display, viewport, chunk, lights, matrix, 0);
}

void MorvexIndexedMeshInstance::UpdateLighting(Vok::Display *display, Vok::Viewport *, const Vok::Matrix4 &,
                                               bool force) {
    // The lighting is recalculated only when it is marked out of date (CopyInto marks each copy
    // so) or when forced.
    if (!lightingOutOfDate_ && !force) return;
    CalculateLighting(display, chunkCount_, chunks_->data());
    lightingOutOfDate_ = false;
}

void MorvexIndexedMeshInstance::RenderGeometry(Vok::Display *display, Vok::Viewport *viewport, const float *matrix,
                                               bool withLighting) {
    // The loop has no size checks of its own. It relies on chunkCount_ never passing either
    // array's size, which InitFromDefinition and AddChunk keep.
    for (uint32_t i = 0; i < chunkCount_; ++i) {
        Vok::GeometryChunk *chunk = (*chunks_)[i].get();
        Vok::MeshMaterial *material = (*materials_)[i].get();
        if (!chunk || !chunk->faceCount || !material) continue;
        // Without lighting, the chunk is drawn with a null light list.
        DrawChunk(display, viewport, chunk, material, withLighting ? GetLightList() : nullptr, matrix);
    }
}

// True until the instance has been culled in currentFrame.
bool MorvexIndexedMeshInstance::NeedsUpdate(uint32_t currentFrame) const { return culledFrame != currentFrame; }

void MorvexIndexedMeshInstance::SetOpacity(float value) {
    // opacity_ is what Cull tests, and opacity is the particle's own field; both are kept equal.
    // The chunks get the value through the context's display, or null without one.
    opacity_ = value;
    Vok::Display *display = context_ ? context_->display : nullptr;
    for (uint32_t i = 0; i < chunkCount_; ++i)
        if (const auto &chunk = (*chunks_)[i]) chunk->SetOpacity(display, value);
    opacity = value;
}

// ---------------------------------------------------------------------------
// Copy on write

void MorvexIndexedMeshInstance::UnshareChunks() {
    // This copies only the pointers: the chunks stay shared until DuplicateChunk replaces one.
    chunks_ = std::make_shared<ChunkArray>(*chunks_);
    chunksOwned_ = true;
}

void MorvexIndexedMeshInstance::UnshareMaterials() {
    materials_ = std::make_shared<MaterialArray>(*materials_);
    materialsOwned_ = true;
}

// Out-of-range and null entries are ignored. The array is made this instance's own before the
// entry is replaced.
void MorvexIndexedMeshInstance::DuplicateChunk(uint32_t index) {
    if (index >= chunkCount_) return;
    if (!chunksOwned_) UnshareChunks();
    auto &chunk = (*chunks_)[index];
    if (!chunk) return;
    // The original chunk is kept so that the influence mesh can give the copy the same matrix
    // assignments.
    const Vok::GeometryChunk *original = chunk.get();
    chunk = std::make_shared<Vok::GeometryChunk>(*chunk);
    // The copy reads the same influence matrices as the original.
    if (influence_) influence_->CopyAssignments(original, chunk.get());
}

void MorvexIndexedMeshInstance::DuplicateMaterial(uint32_t index) {
    if (index >= chunkCount_) return;
    if (!materialsOwned_) UnshareMaterials();
    auto &material = (*materials_)[index];
    // A material that cannot be cloned stays shared, as CopyMaterial returns the original.
    material = CopyMaterial(material);
}

bool MorvexIndexedMeshInstance::AddChunk(const std::shared_ptr<Vok::GeometryChunk> &chunk,
                                         const std::shared_ptr<Vok::MeshMaterial> &material) {
    // In use: held by anyone besides the caller.
    if (!chunk || (chunk->flags & kDisplayOwned) || chunk.use_count() > 1 || !chunks_) return false;
    // A per-instance chunk is copied rather than held.
    auto added = (chunk->flags & kPerInstance) ? std::make_shared<Vok::GeometryChunk>(*chunk) : chunk;
    // The new arrays take only the first chunkCount_ entries, so any entries past the count are
    // dropped. The old arrays are left untouched for their other holders.
    auto chunks = std::make_shared<ChunkArray>(chunks_->begin(), chunks_->begin() + chunkCount_);
    auto materials = std::make_shared<MaterialArray>(materials_->begin(), materials_->begin() + chunkCount_);
    chunks->push_back(added);
    materials->push_back(material);
    chunks_ = chunks;
    materials_ = materials;
    chunksOwned_ = materialsOwned_ = true;
    ++chunkCount_;
    return true;
}

bool MorvexIndexedMeshInstance::AppendChunkGeometry(const std::shared_ptr<Vok::GeometryChunk> &source,
                                                    uint32_t index) {
    // Both chunks must be triangle lists of the same vertex layout, and the source must be held by
    // the caller alone.
    if (!source || (source->flags & kDisplayOwned) || source.use_count() > 1 || index >= chunkCount_ ||
        !(source->flags & kList))
        return false;
    const Vok::GeometryChunk *target = (*chunks_)[index].get();
    if (!target || !(target->flags & kList) || !SameLayout(*target, *source)) return false;
    // 16-bit indices: the joined chunk must stay addressable.
    const uint32_t base = uint32_t(target->positions.size() / 3);
    const uint32_t added = uint32_t(source->positions.size() / 3);
    // With 16-bit indices at most 65,536 vertices can be addressed. For example, a base of 60,000
    // plus 6,000 added gives 66,000, which is refused.
    if (uint64_t(base) + added > 65536) return false;
    // The array and then the chunk are copied, so the shared original keeps its geometry.
    UnshareChunks();
    DuplicateChunk(index);
    Vok::GeometryChunk &out = *(*chunks_)[index];
    out.positions.insert(out.positions.end(), source->positions.begin(), source->positions.end());
    for (int k = 0; k < Vok::GeometryChunk::kItemCount; ++k) {
        if (!out.itemWidth[k]) continue;
        // The source's items are cut or zero-padded to exactly added vertices, and the target's to
        // base vertices. This keeps every item array in step with the positions.
        Vok::BulkArray<uint32_t> words = source->items[k];
        words.resize(size_t(added) * out.itemWidth[k], 0);
        out.items[k].resize(size_t(base) * out.itemWidth[k], 0);
        out.items[k].insert(out.items[k].end(), words.begin(), words.end());
    }
    const uint32_t sourceIndices = source->GetIndexCount();
    // Indices past the target's index count are dropped before the source's are added.
    out.indices.resize(out.GetIndexCount());
    // Source indices are shifted past the target's vertices; with a base of 100, source index 2
    // becomes 102.
    for (uint32_t i = 0; i < sourceIndices; ++i) out.indices.push_back(uint16_t(base + source->indices[i]));
    const uint32_t targetFaces = out.faceCount;
    out.faceCount += source->faceCount;
    // Face normals are three floats per face. They are kept only when the target has them and the
    // source has one for each of its faces.
    if (!out.faceNormals.empty() && source->faceNormals.size() >= size_t(source->faceCount) * 3) {
        out.faceNormals.resize(size_t(targetFaces) * 3);
        out.faceNormals.insert(out.faceNormals.end(), source->faceNormals.begin(),
                               source->faceNormals.begin() + size_t(source->faceCount) * 3);
    } else {
        out.faceNormals.clear(); // worked out from the corners instead
    }
    if (!out.faceNeighbors.empty()) {
        // Neighbour data is 12 bytes per face. The target's faces keep theirs, and the new faces
        // are filled with 0xFF.
        out.faceNeighbors.resize(size_t(targetFaces) * 12);
        out.faceNeighbors.resize(size_t(out.faceCount) * 12, 0xFF); // no neighbours across the join
    }
    out.usedIndices = out.usedVertices = ~0u;
    return true;
}

// ---------------------------------------------------------------------------
// Scale, bounds, footprint, textures

void MorvexIndexedMeshInstance::SetScale(const float scale[3]) {
    std::memcpy(scale_, scale, sizeof scale_);
    // Only an exact 1 on every axis counts as unscaled. With scaled_ false, ScaleMatrix and the
    // ray transform do nothing.
    scaled_ = scale_[0] != 1.0f || scale_[1] != 1.0f || scale_[2] != 1.0f;
    UpdateBounds();
}

void MorvexIndexedMeshInstance::GetScale(float out[3]) const { std::memcpy(out, scale_, sizeof scale_); }

void MorvexIndexedMeshInstance::UpdateBounds() {
    volume_ = box_;
    // Only the half extents are scaled: half {1,2,3} with scale {2,2,2} gives {2,4,6}.
    if (scaled_)
        for (int k = 0; k < 3; ++k) volume_.half[k] *= scale_[k];
}

void MorvexIndexedMeshInstance::GetLocalBoundingSphere(float centre[3], float &radius) const {
    std::memcpy(centre, volume_.centre, 12);
    // The radius is the length of the half-extent vector, so the sphere encloses the box; half
    // {1,2,2} gives 3.
    radius = std::sqrt(volume_.half[0] * volume_.half[0] + volume_.half[1] * volume_.half[1] +
                       volume_.half[2] * volume_.half[2]);
}

bool MorvexIndexedMeshInstance::GetGlobalBoundingSphere(float centre[3], float &radius) const {
    float local[3];
    GetLocalBoundingSphere(local, radius);
    // Poses turn and move: the radius stays.
    const std::array<float, 3> placed = Vok::TransformPoint({local[0], local[1], local[2]}, Vok::GlobalMatrix(*this));
    std::memcpy(centre, placed.data(), 12);
    return true;
}

uint32_t MorvexIndexedMeshInstance::GetFaceCount() const {
    // Sums faceCount over the chunks within the count, skipping null entries.
    uint32_t faces = 0;
    for (uint32_t i = 0; i < chunkCount_; ++i)
        if (const auto &chunk = (*chunks_)[i]) faces += chunk->faceCount;
    return faces;
}

void MorvexIndexedMeshInstance::CollectFootprint(std::vector<std::array<float, 2>> &points,
                                                 const Vok::Matrix4 &matrix, const float offset[3]) const {
    for (uint32_t i = 0; i < chunkCount_; ++i) {
        const Vok::GeometryChunk *chunk = (*chunks_)[i].get();
        if (!chunk) continue;
        const uint32_t vertices = chunk->GetVertexCount();
        for (uint32_t v = 0; v < vertices; ++v) {
            const float *p = chunk->positions.data() + 3 * v;
            float out[2];
            for (int c = 0; c < 2; ++c)
                out[c] = p[0] * matrix[c] + p[1] * matrix[4 + c] + p[2] * matrix[8 + c] + offset[c];
            points.push_back({out[0], out[1]});
        }
    }
}

bool MorvexIndexedMeshInstance::ReplaceTextureFromFile(int a, int b, uint32_t material, uint32_t texture,
                                                       const char *path) {
    // A null path or a failed load gives false. The bitmap is freed when the call returns.
    std::unique_ptr<Vok::Bitmap> bitmap(path ? Vok::Bitmap::Load(path) : nullptr);
    if (!bitmap) return false;
    return ReplaceTextureFromBitmap(a, b, material, texture, *bitmap);
}

bool MorvexIndexedMeshInstance::ReplaceTextureFromBitmap(int a, int b, uint32_t material, uint32_t texture,
                                                         const Vok::Bitmap &bitmap) {
    // The material index must be within the chunk count and name a material, and that material
    // must have the texture slot.
    if (material >= chunkCount_ || !(*materials_)[material]) return false;
    Vok::TexturePtr slot = (*materials_)[material]->GetTexture(int(texture));
    if (!slot) return false;
    int format;
    // Maps the bitmap's format to the display's format code; any unlisted format is refused.
    switch (bitmap.GetFormat()) {
    case 1: format = 5; break;
    case 2: format = 1; break;
    case 3: format = 3; break;
    case 4: format = 8; break;
    default: return false;
    }
    // The stand-in texture keeps no pixels: the upload is recorded.
    if (context_ && context_->display)
        context_->display->Record("ReplaceTexture(" + slot->GetName() + "," + std::to_string(a) + "," +
                                  std::to_string(b) + "," + std::to_string(format) + ")");
    // The answer is true once the format is known, whether or not a display recorded the upload.
    return true;
}

// ---------------------------------------------------------------------------
// Faces

bool MorvexIndexedMeshInstance::FaceCorners(const Vok::GeometryChunk &chunk, uint32_t face, float corners[3][3]) {
    const float *at[3];
    // GetFaceCorners gives pointers into the positions, and each corner's three floats are copied
    // out.
    if (!Vok::GetFaceCorners(chunk, face, at)) return false;
    for (int c = 0; c < 3; ++c) std::memcpy(corners[c], at[c], 12);
    return true;
}

uint32_t MorvexIndexedMeshInstance::UsableFaces(const Vok::GeometryChunk &chunk) {
    const uint32_t count = chunk.GetIndexCount();
    uint32_t most = 0;
    // The low five bits of the flags choose the addressing: a list has count/3 faces, a strip or
    // fan count-2. faceCount is capped by that. For example, a list with 10 indices and faceCount
    // 5 gives 3; a strip with 10 indices gives at most 8.
    switch (chunk.flags & 0x1F) {
    case kList: most = count / 3; break;
    case kStrip:
    case kFan: most = count >= 3 ? count - 2 : 0; break;
    default: return 0;
    }
    return chunk.faceCount < most ? chunk.faceCount : most;
}

const Vok::GeometryChunk *MorvexIndexedMeshInstance::GetFaceChunk(uint32_t chunk) const {
    // A chunk index within the count but past the array gives null too.
    if (chunk >= chunkCount_ || chunk >= chunks_->size()) return nullptr;
    return (*chunks_)[chunk].get();
}

Vok::MeshMaterial *MorvexIndexedMeshInstance::GetFaceChunkMaterial(uint32_t chunk) const {
    if (chunk >= chunkCount_ || chunk >= materials_->size()) return nullptr;
    return (*materials_)[chunk].get();
}

// ---------------------------------------------------------------------------
// Ray test

const MXAxisBoxTree *MorvexIndexedMeshInstance::CollisionTree() const {
    // Only an indexed-mesh resource with a definition has a tree. GetCollisionTree may start a
    // background build and give null until it is done; the ray test then tests the faces one by
    // one.
    auto *indexed = dynamic_cast<MorvexIndexedMeshResource *>(resource_);
    if (!indexed || !indexed->GetDefinition()) return nullptr;
    return static_cast<const MXAxisBoxTree *>(indexed->GetDefinition()->GetCollisionTree());
}

bool MorvexIndexedMeshInstance::TestCollisionGeometry(const Vok::Ray &incoming, float &nearest,
                                                      Vok::ConstFaceDescriptor &face) const {
    Vok::Ray ray = incoming;
    // The ray is brought into unscaled space by dividing by the scale. A zero component is
    // refused, and the direction is normalised again.
    if (scaled_) {
        if (scale_[0] == 0 || scale_[1] == 0 || scale_[2] == 0) return false;
        for (int k = 0; k < 3; ++k) {
            ray.point[k] /= scale_[k];
            ray.direction[k] /= scale_[k];
        }
        NormalizeFast(ray.direction, ray.direction);
    }
    // A ray that misses the oriented box is rejected before any face is tested.
    if (!Vok::TestCollision(box_, ray)) return false;
    if (const MXAxisBoxTree *tree = CollisionTree()) {
        float end[3];
        // The tree is asked about a segment 5,000 units long, so hits beyond it are not found. The
        // distance is hit.t times that length.
        for (int k = 0; k < 3; ++k) end[k] = ray.point[k] + 5000.0f * ray.direction[k];
        MXSegmentResult hit;
        if (!tree->TestSegment(hit, end, ray.point)) return false;
        const float distance = hit.t * 5000.0f;
        // Written as !(distance < nearest), the test also rejects a NaN distance.
        if (!(distance < nearest)) return false;
        nearest = distance;
        // The face the tree names, not the first face of the first chunk.
        const uint32_t id = uint32_t(hit.id);
        // The identifier follows CollisionGeometrySharingInterface's packing. For example,
        // 0x0002000F gives chunk 2, and its low 15 divided by 3 gives face 5.
        face = {this, (id & 0xFFFF) / 3, id >> 16};
        return true;
    }
    float best = nearest;
    bool found = false;
    uint32_t hitFace = 0, hitChunk = 0;
    // Each test is handed best, and a face that reports a hit replaces the recorded face and
    // chunk. Bit 0 of the material's flags makes its faces two-sided.
    for (uint32_t i = 0; i < chunkCount_; ++i) {
        const Vok::GeometryChunk *chunk = (*chunks_)[i].get();
        if (!chunk) continue;
        const Vok::MeshMaterial *material = (*materials_)[i].get();
        const bool twoSided = material && (material->GetFlags() & 1);
        const uint32_t faces = UsableFaces(*chunk);
        for (uint32_t f = 0; f < faces; ++f) {
            float c[3][3];
            if (!FaceCorners(*chunk, f, c)) continue;
            if (IntersectRayTriangle(c[0], c[1], c[2], twoSided, ray.point, ray.direction, best)) {
                found = true;
                hitFace = f;
                hitChunk = i;
            }
        }
    }
    if (!found) return false;
    nearest = best;
    face = {this, hitFace, hitChunk};
    return true;
}

// ---------------------------------------------------------------------------
// The skinned indexed instance

std::unique_ptr<MorvexIndexedMeshInstance> MorvexDynamicIndexedMeshInstance::MakeEmpty() const {
    // A skinned instance's copies are skinned instances too.
    return std::make_unique<MorvexDynamicIndexedMeshInstance>(context_);
}

bool MorvexDynamicIndexedMeshInstance::InitFromResource(MorvexGeometryBaseResource *resource,
                                                        MorvexIndexedMeshDefinition *definition) {
    // Skinned set-up without taking the resource lock.
    return SetUpSkinned(resource, definition, false);
}

void MorvexDynamicIndexedMeshInstance::CopyOwnPartsInto(MorvexIndexedMeshInstance &copy) const {
    // Per-instance chunks are copied first; the skin is then cloned and bound to the copy's
    // skeleton.
    MorvexIndexedMeshInstance::CopyOwnPartsInto(copy);
    CloneSkinInto(copy);
}

void MorvexDynamicIndexedMeshInstance::Render(Vok::Display *display, Vok::Viewport &viewport, Vok::Matrix4 &matrix) {
    // The skin is brought to this frame before any chunk is drawn.
    UpdateSkinForFrame(display);
    MorvexIndexedMeshInstance::Render(display, viewport, matrix);
}

void MorvexDynamicIndexedMeshInstance::RenderGeometry(Vok::Display *display, Vok::Viewport *viewport,
                                                      const float *matrix, bool withLighting) {
    UpdateSkinForFrame(display);
    MorvexIndexedMeshInstance::RenderGeometry(display, viewport, matrix, withLighting);
}

bool MorvexDynamicIndexedMeshInstance::MapBones(const std::vector<Vok::InfluenceDefinition> &sourceBones,
                                                std::vector<uint32_t> &mapping) const {
    if (!influence_) return false;
    mapping.clear();
    for (const Vok::InfluenceDefinition &bone : sourceBones) {
        // Each source bone is found by name among the instance's bones. Any missing name refuses
        // the whole set, and mapping[k] is the instance bone for source bone k.
        const int32_t found = influence_->FindBone(Vok::PString(bone.name.c_str()));
        if (found < 0) return false;
        mapping.push_back(uint32_t(found));
    }
    return true;
}

void MorvexDynamicIndexedMeshInstance::JoinSkin(Vok::GeometryChunk &chunk, uint32_t index, uint32_t offset,
                                                const std::vector<Vok::InfluenceDefinition> &sourceBones,
                                                const std::vector<uint32_t> &mapping) {
    // Each mapped bone that is not yet assigned to the chunk is assigned to it. Each source bone's
    // influences are then gathered, with vertices shifted by offset, and appended to its mapped
    // bone. With offset 100, vertex 4 becomes 104. The entries' own chunk indices are not read:
    // every influence goes to index. Empty groups are skipped.
    const std::vector<uint32_t> assigned = influence_->GetAssignedBones(&chunk);
    for (uint32_t bone : mapping)
        if (std::find(assigned.begin(), assigned.end(), bone) == assigned.end())
            influence_->AssignInfluenceMatrix(&chunk, bone);
    for (size_t k = 0; k < sourceBones.size(); ++k) {
        InfluenceGroup group;
        group.chunk = index;
        for (const Vok::InfluenceEntry &entry : sourceBones[k].entries)
            for (Vok::Influence in : entry.influences) {
                in.vertex += offset;
                group.influences.push_back(in);
            }
        if (!group.influences.empty()) influence_->AppendGroup(mapping[k], group);
    }
}

bool MorvexDynamicIndexedMeshInstance::AddSkinnedChunk(const std::shared_ptr<Vok::GeometryChunk> &chunk,
                                                       const std::shared_ptr<Vok::MeshMaterial> &material,
                                                       const std::vector<Vok::InfluenceDefinition> &sourceBones) {
    std::vector<uint32_t> mapping, slots, matrices;
    // Bones and slots are checked before AddChunk, so a refusal leaves the instance unchanged.
    // matrices starts empty, so the slots are those of a fresh chunk.
    if (!MapBones(sourceBones, mapping) || !MatrixSlots(matrices, mapping, slots)) return false;
    if (!AddChunk(chunk, material)) return false;
    // AddChunk put the new chunk last.
    Vok::GeometryChunk &added = *(*chunks_)[chunkCount_ - 1];
    // The source's blend indices name its own bones (source bone b / 3):
    // they now name the matrices the chunk reads.
    RemapBlendIndices(added, uint32_t(sourceBones.size()), slots);
    added.influenceMatrices = matrices;
    JoinSkin(added, chunkCount_ - 1, 0, sourceBones, mapping);
    return true;
}

bool MorvexDynamicIndexedMeshInstance::AppendSkinnedChunkGeometry(
    const std::shared_ptr<Vok::GeometryChunk> &chunk, uint32_t index,
    const std::vector<Vok::InfluenceDefinition> &sourceBones) {
    std::vector<uint32_t> mapping, slots;
    if (!chunk || chunk.use_count() > 1 || index >= chunkCount_ || !(*chunks_)[index] ||
        !MapBones(sourceBones, mapping))
        return false;
    // The target's matrix list is extended on a copy and stored only after the append succeeds.
    std::vector<uint32_t> matrices = (*chunks_)[index]->influenceMatrices;
    if (!MatrixSlots(matrices, mapping, slots)) return false;
    // The target's vertex count before the append is where the appended vertices begin, and
    // JoinSkin shifts their influences by it.
    const uint32_t base = uint32_t((*chunks_)[index]->positions.size() / 3);
    // The blend indices are rewritten on a copy: the caller's chunk stays
    // as it was when the append is refused.
    auto source = std::make_shared<Vok::GeometryChunk>(*chunk);
    RemapBlendIndices(*source, uint32_t(sourceBones.size()), slots);
    if (!AppendChunkGeometry(source, index)) return false;
    Vok::GeometryChunk &joined = *(*chunks_)[index];
    joined.influenceMatrices = matrices;
    JoinSkin(joined, index, base, sourceBones, mapping);
    return true;
}
