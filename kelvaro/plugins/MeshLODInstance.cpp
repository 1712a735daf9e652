/*
 * Builds, draws and clones instances of a mesh that has several levels of detail. Each level's
 * chunk and material arrays are kept in a record in levels_, and SelectLevel copies one record
 * into the inherited current fields so that base-class code works on that level. Set-up runs
 * SetUpLevels first, which takes the resource and fills the level records, then adds the skeleton
 * and attachment points. Cull picks the displayed level from a distance-based LOD value, and
 * Render updates lighting and then draws that level. The skinned variant builds one influence mesh
 * over all levels and reskins the displayed level plus any levels named as animated.
 */
#include "kelvaro/plugins/MeshLODInstance.h"

#include "kelvaro/plugins/MeshResources.h"
#include "vokdraw/Display.h"

#include <cmath>
#include <cstring>

// Gives a blank instance of this exact type on the same context_.
std::unique_ptr<MorvexIndexedMeshInstance> MorvexIndexedMeshLODInstance::MakeEmpty() const {
    return std::make_unique<MorvexIndexedMeshLODInstance>(context_);
}

// ---------------------------------------------------------------------------
// Set-up

bool MorvexIndexedMeshLODInstance::InitLODFromDefinition(MorvexIndexedMeshLODDefinition *definition) {
    // A null definition fails before any state changes.
    if (!definition) return false;
    Init(definition->GetDistances(), definition->GetCalcPoint());
    offset = definition->GetOffset();
    multiplier = definition->GetMultiplier();
    renderCutOff_ = definition->GetRenderCutOff();
    attachmentCutOff_ = definition->GetAttachmentCutOff();
    mipReference_ = definition->GetTexelScale();
    levelNames_ = definition->GetNamedLevels();
    levels_.clear();
    lighting_.clear();
    // One record is made for each definition level. Null arrays are replaced by empty ones so that
    // the code below can dereference them, and a lighting flag of 1 marks the level as still
    // needing lighting.
    for (const MeshLODLevel &level : definition->GetLevels()) {
        MeshInstanceLevel record;
        record.chunks = level.chunks ? level.chunks : std::make_shared<ChunkArray>();
        record.materials = level.materials ? level.materials : std::make_shared<MaterialArray>();
        record.chunkCount = level.chunkCount;
        // chunkCount is clamped to both array sizes. For example, a count of 5 with 4 chunks and 3
        // materials gives 3, so loops that index both arrays up to chunkCount stay in range.
        if (record.chunkCount > record.chunks->size()) record.chunkCount = uint32_t(record.chunks->size());
        if (record.chunkCount > record.materials->size()) record.chunkCount = uint32_t(record.materials->size());
        record.skinningMode = level.hardwareSkinning ? 1 : 0;
        levels_.push_back(record);
        lighting_.push_back(1);
        // The new level is made current so that DuplicatePerInstanceChunks runs while this level
        // is selected.
        SelectLevel(uint32_t(levels_.size() - 1));
        DuplicatePerInstanceChunks();
    }
    // Counts the levels still flagged for lighting. UpdateLevelLighting decrements it and clears
    // lightingOutOfDate_ when it reaches zero.
    flaggedLevels_ = uint32_t(levels_.size());
    InitFromDefinition(definition);
    // After the base initialisation, the collision level becomes both the current level and the
    // first displayed level.
    SelectLevel(CollisionLevel());
    displayLevel_ = currentLevel_;
    return true;
}

// Returns the in-range level labelled "collision" if one exists, otherwise the last level, or 0
// when there are no levels. For example, three unlabelled levels give 2.
uint32_t MorvexIndexedMeshLODInstance::CollisionLevel() const {
    const Vok::PString collision("collision");
    for (const MeshNamedLevel &n : levelNames_)
        if (n.label == collision && n.level < levels_.size()) return n.level;
    return levels_.empty() ? 0 : uint32_t(levels_.size() - 1);
}

// Adds one parent particle for each chunk, looked up by chunk name under the skeleton root; a
// chunk without a name passes an empty PString. Nothing is added when AddSkeleton returns null,
// and the loop stops at the shorter of the two level lists.
void MorvexIndexedMeshLODInstance::AddLevelSkeleton(const MorvexIndexedMeshLODDefinition &definition) {
    Vok::Particle *root = AddSkeleton(definition);
    if (!root) return;
    const std::vector<MeshLODLevel> &source = definition.GetLevels();
    for (size_t l = 0; l < levels_.size() && l < source.size(); ++l) {
        MeshInstanceLevel &level = levels_[l];
        for (uint32_t c = 0; c < level.chunkCount; ++c)
            level.parents.push_back(
                ChunkParticle(root, c < source[l].chunkNames.size() ? source[l].chunkNames[c] : Vok::PString()));
    }
}

// Returns null with nothing changed when the definition is not an LOD definition, which makes both
// InitFromResource variants fail.
MorvexIndexedMeshLODDefinition *MorvexIndexedMeshLODInstance::SetUpLevels(MorvexGeometryBaseResource *resource,
                                                                          MorvexIndexedMeshDefinition *definition) {
    auto *lod = dynamic_cast<MorvexIndexedMeshLODDefinition *>(definition);
    if (!lod) return nullptr;
    TakeResource(resource);
    InitLODFromDefinition(lod);
    return lod;
}

bool MorvexIndexedMeshLODInstance::InitFromResource(MorvexGeometryBaseResource *resource,
                                                    MorvexIndexedMeshDefinition *definition) {
    MorvexIndexedMeshLODDefinition *lod = SetUpLevels(resource, definition);
    if (!lod) return false;
    AddLevelSkeleton(*lod);
    lod->AddAttachmentPoints(*this, points_);
    // Each culled name that resolves to a particle is stored together with its name, so Cull can
    // toggle the particle's LOD flag and a clone can find its own particle by that name.
    for (const Vok::PString &wanted : lod->GetCulledNames())
        if (Vok::Particle *found = FindByName(wanted)) {
            attached_.push_back(found);
            attachedNames_.push_back(wanted);
        }
    return true;
}

// An out-of-range level is ignored and the current state is kept. Otherwise the record's pointers
// and ownership flags become the current fields.
void MorvexIndexedMeshLODInstance::SelectLevel(uint32_t level) {
    if (level >= levels_.size()) return;
    const MeshInstanceLevel &record = levels_[level];
    chunkCount_ = record.chunkCount;
    chunks_ = record.chunks;
    materials_ = record.materials;
    chunksOwned_ = record.ownChunks;
    materialsOwned_ = record.ownMaterials;
    currentLevel_ = level;
}

// ---------------------------------------------------------------------------
// Copy on write: the instance's arrays are its current level's.

void MorvexIndexedMeshLODInstance::UnshareChunks() {
    // The old pointer is kept for comparison. The level record is switched to the new copy and
    // marked owned only if it still pointed at the array that was just replaced, so the record and
    // the current arrays stay the same array.
    const std::shared_ptr<ChunkArray> old = chunks_;
    MorvexIndexedMeshInstance::UnshareChunks();
    if (currentLevel_ < levels_.size() && levels_[currentLevel_].chunks == old) {
        levels_[currentLevel_].chunks = chunks_;
        levels_[currentLevel_].ownChunks = true;
    }
}

void MorvexIndexedMeshLODInstance::UnshareMaterials() {
    const std::shared_ptr<MaterialArray> old = materials_;
    MorvexIndexedMeshInstance::UnshareMaterials();
    if (currentLevel_ < levels_.size() && levels_[currentLevel_].materials == old) {
        levels_[currentLevel_].materials = materials_;
        levels_[currentLevel_].ownMaterials = true;
    }
}

void MorvexIndexedMeshLODInstance::SetScale(const float scale[3]) {
    std::memcpy(scale_, scale, sizeof scale_);
    // scaled_ is set only when at least one axis differs from 1.
    scaled_ = scale_[0] != 1.0f || scale_[1] != 1.0f || scale_[2] != 1.0f;
}

void MorvexIndexedMeshLODInstance::SetOpacity(float value) {
    opacity_ = value;
    Vok::Display *display = context_ ? context_->display : nullptr;
    // Opacity is applied to the chunks of every level, not only the displayed one, so a change of
    // level keeps the same opacity. Null chunks are skipped.
    for (const MeshInstanceLevel &level : levels_)
        for (uint32_t i = 0; i < level.chunkCount; ++i)
            if (const auto &chunk = (*level.chunks)[i]) chunk->SetOpacity(display, value);
    opacity = value;
}

// ---------------------------------------------------------------------------
// Culling, drawing, lighting

void MorvexIndexedMeshLODInstance::Cull(Vok::ViewPoint &point, const Vok::Matrix4 &matrix) {
    float local[3], radius;
    GetLocalBoundingSphere(local, radius);
    const std::array<float, 3> centre = Vok::TransformPoint({local[0], local[1], local[2]}, matrix);
    // The bounding-sphere centre is moved into the frame of matrix before FindLOD computes the LOD
    // value from the view point.
    const float lod = FindLOD(centre.data(), radius, point);
    for (Vok::Particle *p : attached_) {
        // Each attached culled particle gets kLODFlag while the LOD value is above
        // attachmentCutOff_, and loses the flag otherwise.
        if (attachmentCutOff_ < lod) p->sceneFlags |= Vok::Particle::kLODFlag;
        else p->sceneFlags &= ~Vok::Particle::kLODFlag;
    }
    Vok::MarkCulled(*this, point.GetFrame());
    // Zero or negative opacity resets culledFrame, so the frame check below returns and the
    // instance is not queued.
    if (opacity_ <= 0) culledFrame = 0;
    if (culledFrame != point.GetFrame()) return;
    // While locked_ is set, displayLevel_ keeps its value; an out-of-range index from FindLODIndex
    // also leaves it unchanged.
    if (!locked_) {
        const uint32_t index = FindLODIndex(lod);
        if (index < levels_.size()) displayLevel_ = index;
    }
    // Nothing is queued when renderCutOff_ is above the current LOD value.
    if (renderCutOff_ > GetLODValue()) return;
    if (displayLevel_ < levels_.size()) {
        const MeshInstanceLevel &level = levels_[displayLevel_];
        for (uint32_t i = 0; i < level.chunkCount; ++i)
            if (const auto &m = (*level.materials)[i]) m->SetWantedMipLevel(-1);
    }
    // The instance is queued with its matrix only after the wanted mip level of each of the
    // displayed level's materials has been set to -1.
    point.Add(this, matrix);
    StoreMatrix(point.viewport, matrix.data(), point.GetFrame());
}

void MorvexIndexedMeshLODInstance::Render(Vok::Display *display, Vok::Viewport &viewport, Vok::Matrix4 &matrix) {
    ScaleMatrix(matrix);
    // Lighting is updated for the level at GetLODIndex before the displayed level's chunks are
    // drawn.
    UpdateLevelLighting(display, &viewport, matrix, GetLODIndex(), false);
    if (displayLevel_ >= levels_.size()) return;
    const MeshInstanceLevel &level = levels_[displayLevel_];
    RenderChunks(display, &viewport, matrix, level.chunkCount, level.chunks, level.materials, level.parents);
}

void MorvexIndexedMeshLODInstance::UpdateLevelLighting(Vok::Display *display, Vok::Viewport *, const Vok::Matrix4 &,
                                                       uint32_t level, bool force) {
    if (level >= levels_.size()) return;
    const MeshInstanceLevel &record = levels_[level];
    // A flagged level is lit, its flag is cleared and the pending count drops by one; force
    // relights the level even when it is not flagged. For example, with 3 flagged levels, lighting
    // three different levels leaves lightingOutOfDate_ false.
    if (level < lighting_.size() && lighting_[level]) {
        CalculateLighting(display, record.chunkCount, record.chunks->data());
        lighting_[level] = 0;
        if (flaggedLevels_ && --flaggedLevels_ == 0) lightingOutOfDate_ = false;
    } else if (force) {
        CalculateLighting(display, record.chunkCount, record.chunks->data());
    }
}

void MorvexIndexedMeshLODInstance::UpdateAllLevelLighting(Vok::Display *display, Vok::Viewport *viewport,
                                                          const Vok::Matrix4 &matrix, bool allLevels, bool force) {
    // allLevels walks levels_, otherwise lighting_; InitLODFromDefinition fills both lists
    // together, one entry for each level.
    const size_t count = allLevels ? levels_.size() : lighting_.size();
    for (size_t l = 0; l < count; ++l) UpdateLevelLighting(display, viewport, matrix, uint32_t(l), force);
}

// ---------------------------------------------------------------------------
// Cloning

void MorvexIndexedMeshLODInstance::CopyOwnPartsInto(MorvexIndexedMeshInstance &made) const {
    // made must have this dynamic type, as MakeEmpty gives.
    auto &copy = static_cast<MorvexIndexedMeshLODInstance &>(made);
    ObjectLOD::InitInstance(copy);
    copy.levelNames_ = levelNames_;
    copy.locked_ = locked_;
    copy.lighting_ = lighting_;
    copy.flaggedLevels_ = flaggedLevels_;
    copy.renderCutOff_ = renderCutOff_;
    copy.attachmentCutOff_ = attachmentCutOff_;
    // The copy shares every level array, so the ownership flags on both sides are cleared; neither
    // instance then treats a shared array as its own.
    copy.levels_ = levels_;
    for (size_t l = 0; l < levels_.size(); ++l) {
        levels_[l].ownChunks = levels_[l].ownMaterials = false;
        MeshInstanceLevel &level = copy.levels_[l];
        level.ownChunks = level.ownMaterials = false;
        // Parent pointers are remapped: a pointer to this becomes the copy, and any other particle
        // becomes the copy's own match from FindOwn.
        for (Vok::Particle *&p : level.parents) p = p == this ? &copy : copy.FindOwn(p);
        // Each level of the copy is made current so that DuplicatePerInstanceChunks runs for that
        // level.
        copy.SelectLevel(uint32_t(l));
        copy.DuplicatePerInstanceChunks();
    }
    // Restores the original's current level and displayed level on the copy, since the loop left
    // the last level current.
    copy.SelectLevel(currentLevel_);
    copy.displayLevel_ = displayLevel_;
    // The copy's attached list is rebuilt by looking up each name in the copy's own hierarchy.
    for (const Vok::PString &wanted : attachedNames_)
        if (Vok::Particle *found = copy.FindByName(wanted)) {
            copy.attached_.push_back(found);
            copy.attachedNames_.push_back(wanted);
        }
}

// ---------------------------------------------------------------------------
// The skinned LOD instance

std::unique_ptr<MorvexIndexedMeshInstance> MorvexDynamicIndexedMeshLODInstance::MakeEmpty() const {
    return std::make_unique<MorvexDynamicIndexedMeshLODInstance>(context_);
}

bool MorvexDynamicIndexedMeshLODInstance::InitFromResource(MorvexGeometryBaseResource *resource,
                                                           MorvexIndexedMeshDefinition *definition) {
    MorvexIndexedMeshLODDefinition *lod = SetUpLevels(resource, definition);
    if (!lod) return false;
    animationCutOff_ = lod->GetAnimationCutOff();
    // The collision level is current before OwnSkinnedLevels runs, and that call restores it
    // afterwards.
    SelectLevel(CollisionLevel());
    // With no original, every chunk that is not kDisplayOwned is duplicated, giving this instance
    // its own chunks to skin.
    OwnSkinnedLevels(nullptr, false);
    const std::vector<std::vector<Vok::GeometryChunk *>> raw = LevelChunks();
    std::vector<InfluenceLevelChunks> table;
    // Each entry holds the level's chunk count, a pointer into the local raw vector (which lives
    // through the Build call) and whether the level uses hardware skinning.
    for (size_t l = 0; l < levels_.size(); ++l)
        table.push_back({levels_[l].chunkCount, raw[l].data(), levels_[l].skinningMode != 0});
    const std::vector<MeshLODBone> &bones = lod->GetBoneTable();
    influence_ = std::make_unique<MorvexInfluenceMesh>();
    influence_->Build(uint32_t(bones.size()), bones.data(), table);
    // Levels named as animated are recorded in forced_, and Render reskins them even when they are
    // not displayed.
    for (const MeshNamedLevel &n : levelNames_)
        if (n.animated && n.level < levels_.size()) forced_.push_back(n.level);
    influence_->Bind(AddSkeleton(*lod));
    lod->AddAttachmentPoints(*this, points_);
    return true;
}

std::vector<std::vector<Vok::GeometryChunk *>> MorvexDynamicIndexedMeshLODInstance::LevelChunks() const {
    std::vector<std::vector<Vok::GeometryChunk *>> raw;
    for (const MeshInstanceLevel &level : levels_) raw.push_back(RawChunks(*level.chunks, level.chunkCount));
    return raw;
}

void MorvexDynamicIndexedMeshLODInstance::OwnSkinnedLevels(const MorvexDynamicIndexedMeshLODInstance *original,
                                                          bool assign) {
    // The current level is saved and restored because the loop selects each level in turn.
    const uint32_t selected = currentLevel_;
    for (uint32_t l = 0; l < levels_.size(); ++l) {
        SelectLevel(l);
        if (!chunksOwned_) UnshareChunks();
        for (uint32_t c = 0; c < chunkCount_; ++c) {
            const auto &chunk = (*chunks_)[c];
            if (!chunk || (chunk->flags & kDisplayOwned)) continue;
            // Chunks copied for every instance already are this one's own.
            const bool shared = !original || (l < original->levels_.size() && c < original->levels_[l].chunkCount &&
                                              (*original->levels_[l].chunks)[c] == chunk);
            if (shared) DuplicateChunk(c);
            // With assign set, every chunk of a hardware-skinned level is given every bone.
            if (assign && influence_ && levels_[l].skinningMode) influence_->AssignEveryBone((*chunks_)[c].get());
        }
    }
    SelectLevel(selected);
}

void MorvexDynamicIndexedMeshLODInstance::UpdateAnimationState() {
    const float lod = GetLODValue();
    bool on;
    // A band of width 2×offset around the cut-off prevents flicker. With a cut-off of 10 and an
    // offset of 2, lod 13 turns animation on, lod 7 turns it off, and lod 9 leaves it unchanged.
    if (lod - offset > animationCutOff_) on = true;
    else if (animationCutOff_ > lod + offset) on = false;
    else return; // between the two bounds nothing changes
    skinFlags_ = on ? uint8_t(skinFlags_ | kAnimating) : uint8_t(skinFlags_ & ~kAnimating);
    for (auto &child : children) {
        const char *text = child->name;
        // Children whose names start with "b." and are longer than two characters have their LOD
        // flag set to match the animating state.
        if (text && std::strlen(text) > 2 && text[0] == 'b' && text[1] == '.') Vok::SetLODFlag(*child, on);
    }
}

void MorvexDynamicIndexedMeshLODInstance::Render(Vok::Display *display, Vok::Viewport &viewport,
                                                 Vok::Matrix4 &matrix) {
    UpdateAnimationState();
    skinned_.clear();
    // Reskinning happens when the skin is out of date or animating, and clears the out-of-date
    // bit. The level at GetLODIndex is skinned first, then each forced level that differs from it.
    if (skinFlags_ & (kSkinOutOfDate | kAnimating)) {
        skinFlags_ &= uint8_t(~kSkinOutOfDate);
        skinned_.push_back(GetLODIndex());
        for (uint32_t level : forced_)
            if (level != GetLODIndex()) skinned_.push_back(level);
        // The frame number is 0 when there is no display.
        const uint32_t frame = display ? display->GetFrameCounter() : 0;
        for (uint32_t level : skinned_) {
            if (!influence_ || level >= levels_.size()) continue;
            const std::vector<Vok::GeometryChunk *> raw = RawChunks(*levels_[level].chunks, levels_[level].chunkCount);
            influence_->UpdateSkin(levels_[level].chunkCount, raw.data(), frame, level);
        }
    }
    MorvexIndexedMeshLODInstance::Render(display, viewport, matrix);
}

void MorvexDynamicIndexedMeshLODInstance::CopyOwnPartsInto(MorvexIndexedMeshInstance &made) const {
    MorvexIndexedMeshLODInstance::CopyOwnPartsInto(made);
    auto &copy = static_cast<MorvexDynamicIndexedMeshLODInstance &>(made);
    copy.animationCutOff_ = animationCutOff_;
    // The copy keeps its own skin flags and takes only the animating bit from this instance.
    copy.skinFlags_ = uint8_t((copy.skinFlags_ & ~kAnimating) | (skinFlags_ & kAnimating));
    copy.forced_ = forced_;
    // When CopySkinInto succeeds, the copy duplicates every chunk it still shares with this
    // instance and assigns bones to its skinned levels.
    if (CopySkinInto(copy)) copy.OwnSkinnedLevels(this, true);
}
