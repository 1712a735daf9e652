/*
 * Defines the seven material plug-ins this module offers and the entry point that makes them
 * together with five resource types. Each plug-in checks a display in IsSupported and, when the
 * display lacks what it needs, names a simpler material as its fallback. All but the no-fog
 * plug-in make their vertex programs, texture combiners or caches under the plug-in's lock on
 * first need and reuse them for later materials. Every CreateMaterialInstance then makes a
 * material pointing at those shared objects and adds one reference for the caller. VokGetPlugins
 * makes the whole set at most once per process.
 */
#include "kelvaro/plugins/Registration.h"

#include "kelvaro/plugins/MaterialPlugins.h"
#include "kelvaro/plugins/MeshResources.h"
#include "vokdraw/Display.h"
#include "vokdraw/RenderKernel.h"
#include "vokstore/ResourceType.h"

#include <atomic>
#include <new>

namespace Vok {

// ---------------------------------------------------------------------------
// Start-up constants

namespace {
// Names and type ids used by the plug-in constructors, by the fallbacks that name another plug-in,
// and by the MorvexMaterialNames accessors.
const PString kGlossRustName("tglossrust");
const UId kGlossRustType("AFCA4E1B-811A-56EE-89E4-CAB13F9B6712");
const PString kOneTexNoAlphaName("tonetexnoalpha");
const UId kOneTexNoAlphaType("4BB6C98F-6FDF-4cb9-9CE2-7E40B2A78626");
const PString kMultiPFXName("tmpfx");
const UId kMultiPFXType("643AFE90-426A-46EE-C19F-FFA0A471ABD7");
const PString kBumpGlossName("tbumpgloss");
const UId kBumpGlossType("F7478888-C721-48AB-B3C0-19621E66554E");
const PString kBumpName("tbumptex");
const UId kBumpType("E34011F3-C721-48ba-B3C0-19621E408CBD");
const PString kBumpEnvName("tbumpenv");
const UId kBumpEnvType("0ECEE41C-76E7-47fd-ADBB-0E938E809C03");
const PString kNoFogName("nofogtex");
const UId kNoFogType("AB84944B-00A6-4a18-8BAF-4664E98075AA");

// The bump plug-ins need capability 18, then 14 (asked only when 18 is
// there).
bool HasBumpCapabilities(const Display *display) {
    // A null display counts as lacking the capabilities, so the caller reports its fallback.
    return display && display->QueryCapability(18) && display->QueryCapability(14);
}
} // namespace

// These return the very objects the plug-ins were constructed with.
const PString &MorvexMaterialNames::GlossRust() { return kGlossRustName; }
const PString &MorvexMaterialNames::OneTexNoAlpha() { return kOneTexNoAlphaName; }
const UId &MorvexMaterialNames::GlossRustType() { return kGlossRustType; }
const UId &MorvexMaterialNames::OneTexNoAlphaType() { return kOneTexNoAlphaType; }

// ---------------------------------------------------------------------------
// Material plug-ins

MorvexBumpGlossMaterialPlugin::MorvexBumpGlossMaterialPlugin()
    : MaterialPlugin(kBumpGlossName, kBumpGlossType),
      resources({{"MorvexBumpGlossMat_ParallelLight", "MorvexBumpGlossMat_SpotLight", "MorvexBumpRustMat_ParallelLight"},
                 {"MorvexBumpGloss_ParallelLight", "MorvexBumpGloss_SpotLight", "MorvexBump_ParallelLight",
                  "MorvexBump_SpotLight"},
                 {"MorvexBumpGlossMat_ParallelLight", "MorvexBumpGlossMat_SpotLight",
                  "MorvexBumpRustMat_ParallelLight", "MorvexBumpRustMat_ParallelLight"}}) {}
// fallback is written only when false is returned. For example, without capability 18 this names
// "tglossrust", whose own IsSupported may in turn send the display on to the undecorated
// one-texture type.
bool MorvexBumpGlossMaterialPlugin::IsSupported(const Display *display, PString &fallback) const {
    if (HasBumpCapabilities(display)) return true;
    fallback = kGlossRustName;
    return false;
}

MorvexBumpMaterialPlugin::MorvexBumpMaterialPlugin()
    : MaterialPlugin(kBumpName, kBumpType),
      resources({{"MorvexBumpMat_ParallelLight"},
                 {"MorvexBump_ParallelLight", "MorvexBump_SpotLight"},
                 {"MorvexBumpMat_ParallelLight", "MorvexBumpMat_ParallelLight"}}) {}
// Unlike the other two bump plug-ins, this one falls straight back to the undecorated one-texture
// type.
bool MorvexBumpMaterialPlugin::IsSupported(const Display *display, PString &fallback) const {
    if (HasBumpCapabilities(display)) return true;
    fallback = OneTextureMaterial::UNDECORATED_TYPE;
    return false;
}

MorvexBumpEnvMaterialPlugin::MorvexBumpEnvMaterialPlugin()
    : MaterialPlugin(kBumpEnvName, kBumpEnvType),
      resources({{"MorvexBumpEnvMat_ParallelLight", "MorvexBumpEnvMat_SpotLight"},
                 {"MorvexBumpEnv_ParallelLight", "MorvexBumpEnv_SpotLight"},
                 {"MorvexBumpEnvMat_ParallelLight", "MorvexBumpEnvMat_SpotLight"}}) {}
bool MorvexBumpEnvMaterialPlugin::IsSupported(const Display *display, PString &fallback) const {
    if (HasBumpCapabilities(display)) return true;
    fallback = kOneTexNoAlphaName;
    return false;
}

// Its one combiner is made later, by CreatePluginResources.
MorvexOneTexNoAlphaMaterialPlugin::MorvexOneTexNoAlphaMaterialPlugin()
    : OneTextureMaterialPlugin(kOneTexNoAlphaName, kOneTexNoAlphaType) {}

MorvexGlossRustMaterialPlugin::MorvexGlossRustMaterialPlugin()
    : OneTextureMaterialPlugin(kGlossRustName, kGlossRustType) {}
bool MorvexGlossRustMaterialPlugin::IsSupported(const Display *display, PString &fallback) const {
    // Capability 1 alone decides.
    if (display && display->QueryCapability(1)) return true;
    fallback = OneTextureMaterial::UNDECORATED_TYPE;
    return false;
}

MorvexMultiPFXMaterialPlugin::MorvexMultiPFXMaterialPlugin() : MaterialPlugin(kMultiPFXName, kMultiPFXType) {}
bool MorvexMultiPFXMaterialPlugin::IsSupported(const Display *display, PString &fallback) const {
    // Needs at least two texture stages, since its materials use a combiner on stage 0 and one on
    // stage 1; a display with one stage gets the undecorated type.
    if (display && display->GetTextureStageCount() >= 2) return true;
    fallback = OneTextureMaterial::UNDECORATED_TYPE;
    return false;
}

MorvexNoFogMaterialPlugin::MorvexNoFogMaterialPlugin() : OneTextureMaterialPlugin(kNoFogName, kNoFogType) {}

// ---------------------------------------------------------------------------
// Material creation

namespace {
MaterialManager *ManagerOf(const void *arguments) {
    // Null arguments give a material with no manager; any other pointer is read as a
    // MaterialCreateArguments.
    return arguments ? static_cast<const MaterialCreateArguments *>(arguments)->manager : nullptr;
}
} // namespace

bool MorvexBumpPluginResources::Acquire(RenderKernel *kernel) {
    if (!kernel) return false;
    // One lock per resources object, so concurrent creations for a plug-in build its programs
    // once.
    std::lock_guard<std::mutex> hold(lock);
    if (!AcquireMaterialCaches(kernel, caches)) return false;
    // The texts are registered each time a material is made.
    VertexProgramManager &vertex = kernel->GetVertexProgramManager();
    TextureCombinerManager &pixel = kernel->GetTextureCombinerManager();
    vertex.RegisterBuiltInPrograms(BumpVertexProgramText());
    for (const char *name : names_.pixelPrograms) pixel.RegisterBuiltInPrograms(name, BumpPixelProgramText(name));
    // The work goes on copies, so the members change only when every program and combiner exists;
    // after a failure the next call makes the missing entries again.
    std::vector<std::shared_ptr<VertexProgram>> madePrograms = programs;
    std::vector<std::shared_ptr<TextureCombiner>> madeCombiners = combiners;
    // Sized to the name lists so entry i matches name i; entries from an earlier call stay and are
    // not remade.
    madePrograms.resize(names_.vertexPrograms.size());
    madeCombiners.resize(names_.combiners.size());
    for (size_t i = 0; i < madePrograms.size(); ++i)
        if (!madePrograms[i] &&
            !(madePrograms[i] = vertex.Create(names_.vertexPrograms[i], kBumpVertexProgramSet, 99, 0)))
            return false; // what this call made goes with the local lists
    for (size_t i = 0; i < madeCombiners.size(); ++i)
        if (!madeCombiners[i] && !(madeCombiners[i] = pixel.Create(names_.combiners[i]))) return false;
    // Committed only after both loops have succeeded.
    programs = std::move(madePrograms);
    combiners = std::move(madeCombiners);
    return true;
}

namespace {
// The parallel and spot passes of a bump material from the plug-in's
// programs (vertex programs and combiners in pass order).
void AssignPasses(MorvexBumpMaterial &material, const MorvexBumpPluginResources &r) {
    // Entry 0 of each list feeds the parallel-light pass and entry 1 the spot-light pass.
    material.parallel = {r.programs[0], r.combiners[0]};
    material.spot = {r.programs[1], r.combiners[1]};
}
} // namespace

Material *MorvexBumpMaterialPlugin::CreateMaterialInstance(const void *arguments, RenderKernel *kernel) {
    if (!resources.Acquire(kernel)) return nullptr;
    // The passes hold shared_ptr copies, so every material of this plug-in shares the same
    // programs and combiners.
    auto *material = new MorvexBumpMaterial(ManagerOf(arguments), resources.caches);
    AssignPasses(*material, resources);
    material->AddReference(); // the caller's
    return material;
}

Material *MorvexBumpGlossMaterialPlugin::CreateMaterialInstance(const void *arguments, RenderKernel *kernel) {
    if (!resources.Acquire(kernel)) return nullptr;
    auto *material = new MorvexBumpGlossMaterial(ManagerOf(arguments), resources.caches);
    AssignPasses(*material, resources);
    // The gloss material adds two rust passes from entries 2 and 3.
    material->rustParallel = {resources.programs[2], resources.combiners[2]};
    material->rustSpot = {resources.programs[3], resources.combiners[3]};
    material->AddReference(); // the caller's
    return material;
}

Material *MorvexBumpEnvMaterialPlugin::CreateMaterialInstance(const void *arguments, RenderKernel *kernel) {
    if (!resources.Acquire(kernel)) return nullptr;
    auto *material = new MorvexBumpEnvMaterial(ManagerOf(arguments), resources.caches);
    AssignPasses(*material, resources);
    material->AddReference(); // the caller's
    return material;
}

bool MorvexOneTexNoAlphaMaterialPlugin::CreatePluginResources(RenderKernel *kernel) {
    if (!kernel) return false;
    std::lock_guard<std::mutex> hold(lock_);
    // Made once under the lock and shared by every no-alpha material; if creation fails it stays
    // null and the next call tries again.
    if (!combiner) {
        const OneTextureDescriptors &d = OneTexNoAlphaDescriptors();
        combiner = kernel->GetTextureCombinerManager().Create(0, d.colour, d.alpha);
    }
    return combiner != nullptr;
}

Material *MorvexOneTexNoAlphaMaterialPlugin::CreateMaterialInstance(const void *arguments, RenderKernel *kernel) {
    if (!CreatePluginResources(kernel)) return nullptr;
    auto *material = new MorvexOneTexNoAlphaMaterial(ManagerOf(arguments), nullptr, nullptr);
    // Every material points at the one combiner the plug-in made.
    material->combiner = combiner;
    material->AddReference(); // the caller's
    return material;
}

bool MorvexGlossRustMaterialPlugin::CreatePluginResources(RenderKernel *kernel) {
    if (!kernel) return false;
    std::lock_guard<std::mutex> hold(lock_);
    // combinerCount reaches 4 only once all four exist, so it marks a complete set.
    if (combinerCount == 4) return true;
    TextureCombinerManager &manager = kernel->GetTextureCombinerManager();
    // Each attempt remakes all four from index 0, each on its descriptor's own colour stage.
    for (combinerCount = 0; combinerCount < 4; ++combinerCount) {
        const OneTextureDescriptors &d = GlossRustDescriptors(combinerCount);
        combiners[combinerCount] = manager.Create(d.colour.stage, d.colour, d.alpha);
        if (!combiners[combinerCount]) {
            // On any failure the entries are handed back to the manager and the count reset, so a
            // later call starts afresh.
            for (auto &made : combiners) manager.Release(made);
            combinerCount = 0;
            return false;
        }
    }
    return true;
}

Material *MorvexGlossRustMaterialPlugin::CreateMaterialInstance(const void *arguments, RenderKernel *kernel) {
    if (!kernel) return nullptr;
    // Without its combiners the material still draws (its passes select
    // them only when there are enough).
    CreatePluginResources(kernel);
    auto *material = new MorvexGlossRustMaterial(ManagerOf(arguments), nullptr, nullptr, nullptr);
    // Copied under the lock, so the count a material gets is 0 or 4, never a set still being
    // built.
    std::lock_guard<std::mutex> hold(lock_);
    for (int i = 0; i < 4; ++i) material->combiners[i] = combiners[i];
    material->combinerCount = combinerCount;
    material->AddReference(); // the caller's
    return material;
}

Material *MorvexMultiPFXMaterialPlugin::CreateMaterialInstance(const void *arguments, RenderKernel *kernel) {
    if (!kernel) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    // Without caches no material is made.
    if (!AcquireMaterialCaches(kernel, caches)) return nullptr;
    TextureCombinerManager &manager = kernel->GetTextureCombinerManager();
    // Each stage combiner is made once, from its own stage's descriptors, and then shared by every
    // material.
    if (!stage0) stage0 = manager.Create(0, MultiPFXDescriptors(0).colour, MultiPFXDescriptors(0).alpha);
    if (!stage1) stage1 = manager.Create(1, MultiPFXDescriptors(1).colour, MultiPFXDescriptors(1).alpha);
    auto *material = new MorvexMultiPFXMaterial(ManagerOf(arguments), caches);
    material->stage0 = stage0;
    material->stage1 = stage1;
    material->AddReference(); // the caller's
    return material;
}

Material *MorvexNoFogMaterialPlugin::CreateMaterialInstance(const void *arguments, RenderKernel *kernel) {
    if (!kernel) return nullptr;
    // Needs no plug-in resources; the kernel is only checked for null.
    auto *material = new MorvexNoFogMaterial(ManagerOf(arguments), nullptr, nullptr, nullptr);
    material->AddReference(); // the caller's
    return material;
}

} // namespace Vok

// ---------------------------------------------------------------------------
// The entry point

namespace {
// g_registered admits one caller ever; g_registrations counts that caller for
// MorvexPluginRegistrations.
std::atomic<int> g_registrations{0};
std::atomic<bool> g_registered{false};

// Makes one object; an allocation failure skips it and the rest are made.
template <class T, class... Args>
void Make(Args &&...args) {
    // The pointer is dropped: the constructed object registers itself with the plug-in system.
    // Only allocation failure is swallowed; any other exception propagates.
    try {
        new T(std::forward<Args>(args)...);
    } catch (const std::bad_alloc &) {
    }
}

template <class T>
void MakeResourceType(const char *name, const char *type) {
    // Each resource type is made from its name and type id with a default family.
    Make<Vok::ResourceType<T>>(Vok::PString(name), Vok::UId(type), Vok::ResourceTypeFamily());
}
} // namespace

// Reads 1 once the first call has begun, even while its objects are still being made.
int MorvexPluginRegistrations() { return g_registrations.load(); }

extern "C" __attribute__((visibility("default"))) void VokGetPlugins() {
    // exchange tests and sets in one step, so two threads calling at once still make a single set.
    if (g_registered.exchange(true)) return;
    g_registrations.fetch_add(1);
    Make<Vok::MorvexBumpGlossMaterialPlugin>();
    Make<Vok::MorvexBumpMaterialPlugin>();
    Make<Vok::MorvexBumpEnvMaterialPlugin>();
    Make<Vok::MorvexOneTexNoAlphaMaterialPlugin>();
    Make<Vok::MorvexGlossRustMaterialPlugin>();
    Make<Vok::MorvexMultiPFXMaterialPlugin>();
    Make<Vok::MorvexNoFogMaterialPlugin>();
    // The two LOD names below share one type id, so both file forms map to the same resource
    // class.
    MakeResourceType<MorvexIndexedMeshResource>("morvex.im", "B9E68EA1-56A3-4a6d-9D5D-C5C020F944E6");
    MakeResourceType<MorvexProgressiveMeshResource>("morvex.pm", "2E8739F0-412F-48c2-9F71-912B659C58B6");
    MakeResourceType<MorvexIndexedMeshLODResource>("morvex.lm.txt", "8FCC40D7-8BDD-4d14-B528-65692F5DF710");
    MakeResourceType<MorvexIndexedMeshLODResource>("morvex.lm", "8FCC40D7-8BDD-4d14-B528-65692F5DF710");
    // The texture conversion looks this type up by its "convert-tex.txt" name.
    MakeResourceType<CompressAsciiResource>("convert-tex.txt", "A6805E60-4C54-1278-1111-00010251467D");
}
