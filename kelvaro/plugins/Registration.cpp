#include "kelvaro/plugins/Registration.h"

#include "kelvaro/plugins/MaterialPlugins.h"
#include "kelvaro/plugins/MeshResources.h"
#include "vokdraw/Display.h"
#include "vokstore/ResourceType.h"

#include <atomic>
#include <new>

namespace Vok {

// ---------------------------------------------------------------------------
// Start-up constants

namespace {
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
    return display && display->QueryCapability(18) && display->QueryCapability(14);
}
} // namespace

const PString &MorvexMaterialNames::GlossRust() { return kGlossRustName; }
const PString &MorvexMaterialNames::OneTexNoAlpha() { return kOneTexNoAlphaName; }
const UId &MorvexMaterialNames::GlossRustType() { return kGlossRustType; }
const UId &MorvexMaterialNames::OneTexNoAlphaType() { return kOneTexNoAlphaType; }

// ---------------------------------------------------------------------------
// Material plug-ins

MorvexBumpGlossMaterialPlugin::MorvexBumpGlossMaterialPlugin() : MaterialPlugin(kBumpGlossName, kBumpGlossType) {}
bool MorvexBumpGlossMaterialPlugin::IsSupported(const Display *display, PString &fallback) const {
    if (HasBumpCapabilities(display)) return true;
    fallback = kGlossRustName;
    return false;
}

MorvexBumpMaterialPlugin::MorvexBumpMaterialPlugin() : MaterialPlugin(kBumpName, kBumpType) {}
bool MorvexBumpMaterialPlugin::IsSupported(const Display *display, PString &fallback) const {
    if (HasBumpCapabilities(display)) return true;
    fallback = OneTextureMaterial::UNDECORATED_TYPE;
    return false;
}

MorvexBumpEnvMaterialPlugin::MorvexBumpEnvMaterialPlugin() : MaterialPlugin(kBumpEnvName, kBumpEnvType) {}
bool MorvexBumpEnvMaterialPlugin::IsSupported(const Display *display, PString &fallback) const {
    if (HasBumpCapabilities(display)) return true;
    fallback = kOneTexNoAlphaName;
    return false;
}

MorvexOneTexNoAlphaMaterialPlugin::MorvexOneTexNoAlphaMaterialPlugin()
    : OneTextureMaterialPlugin(kOneTexNoAlphaName, kOneTexNoAlphaType) {}

MorvexGlossRustMaterialPlugin::MorvexGlossRustMaterialPlugin()
    : OneTextureMaterialPlugin(kGlossRustName, kGlossRustType) {}
bool MorvexGlossRustMaterialPlugin::IsSupported(const Display *display, PString &fallback) const {
    if (display && display->QueryCapability(1)) return true;
    fallback = OneTextureMaterial::UNDECORATED_TYPE;
    return false;
}

MorvexMultiPFXMaterialPlugin::MorvexMultiPFXMaterialPlugin() : MaterialPlugin(kMultiPFXName, kMultiPFXType) {}
bool MorvexMultiPFXMaterialPlugin::IsSupported(const Display *display, PString &fallback) const {
    if (display && display->GetTextureStageCount() >= 2) return true;
    fallback = OneTextureMaterial::UNDECORATED_TYPE;
    return false;
}

MorvexNoFogMaterialPlugin::MorvexNoFogMaterialPlugin() : OneTextureMaterialPlugin(kNoFogName, kNoFogType) {}

} // namespace Vok

// ---------------------------------------------------------------------------
// The entry point

namespace {
std::atomic<int> g_registrations{0};
std::atomic<bool> g_registered{false};

// Makes one object; an allocation failure skips it and the rest are made.
template <class T, class... Args>
void Make(Args &&...args) {
    try {
        new T(std::forward<Args>(args)...);
    } catch (const std::bad_alloc &) {
    }
}

template <class T>
void MakeResourceType(const char *name, const char *type) {
    Make<Vok::ResourceType<T>>(Vok::PString(name), Vok::UId(type), Vok::ResourceTypeFamily());
}
} // namespace

int MorvexPluginRegistrations() { return g_registrations.load(); }

extern "C" __attribute__((visibility("default"))) void VokGetPlugins() {
    if (g_registered.exchange(true)) return;
    g_registrations.fetch_add(1);
    Make<Vok::MorvexBumpGlossMaterialPlugin>();
    Make<Vok::MorvexBumpMaterialPlugin>();
    Make<Vok::MorvexBumpEnvMaterialPlugin>();
    Make<Vok::MorvexOneTexNoAlphaMaterialPlugin>();
    Make<Vok::MorvexGlossRustMaterialPlugin>();
    Make<Vok::MorvexMultiPFXMaterialPlugin>();
    Make<Vok::MorvexNoFogMaterialPlugin>();
    MakeResourceType<MorvexIndexedMeshResource>("morvex.im", "B9E68EA1-56A3-4a6d-9D5D-C5C020F944E6");
    MakeResourceType<MorvexProgressiveMeshResource>("morvex.pm", "2E8739F0-412F-48c2-9F71-912B659C58B6");
    MakeResourceType<MorvexIndexedMeshLODResource>("morvex.lm.txt", "8FCC40D7-8BDD-4d14-B528-65692F5DF710");
    MakeResourceType<MorvexIndexedMeshLODResource>("morvex.lm", "8FCC40D7-8BDD-4d14-B528-65692F5DF710");
    MakeResourceType<CompressAsciiResource>("convert-tex.txt", "A6805E60-4C54-1278-1111-00010251467D");
}
