/*
 * Keeps specifications in memory, keyed by KUID, for the life of one registry. Every entry point
 * takes a recursive lock. The lock is recursive because the lookup helpers run under it, and
 * because the spec destructors run while QADDestroySpecRegistry holds it. Each spec removes its
 * own map entry when deleted, so deleting a spec is how it leaves the registry. Factories are kept
 * in a separate global list that outlives any registry.
 */
#include "kelvaro/assetdb/SpecRegistry.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Orders by userId, then contentId, then version.
struct KUIDLess {
    bool operator()(const KUID &a, const KUID &b) const {
        if (a.userId != b.userId) return a.userId < b.userId;
        if (a.contentId != b.contentId) return a.contentId < b.contentId;
        return a.version < b.version;
    }
};

struct Registry {
    std::vector<GXSpecFactory *> factories;
    std::map<KUID, GlimmeraxSpec *, KUIDLess> specs;
};

std::recursive_mutex g_lock;
Registry *g_registry = nullptr;
std::vector<GXSpecFactory *> g_factories; // factories live outside one database

bool Reserved(const KUID &kuid) { return kuid.IsNull() || (kuid.userId == -1 && kuid.contentId == -2 && kuid.version == 127); }

} // namespace

GlimmeraxSpec::~GlimmeraxSpec() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (!g_registry) return;
    auto it = g_registry->specs.find(kuid_);
    // Only the entry that maps to this object is erased, so a spec refused as a duplicate leaves
    // the registered one in place.
    if (it != g_registry->specs.end() && it->second == this) g_registry->specs.erase(it);
}

GXSpecFactory::GXSpecFactory(const char *name) : name_(name ? name : "") {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_factories.push_back(this);
}

GXSpecFactory::~GXSpecFactory() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_factories.erase(std::remove(g_factories.begin(), g_factories.end(), this), g_factories.end());
}

void QADCreateSpecRegistry() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (!g_registry) g_registry = new Registry();
}

void QADDestroySpecRegistry() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (!g_registry) return;
    while (!g_registry->specs.empty()) delete g_registry->specs.begin()->second; // leaves the table itself
    delete g_registry;
    g_registry = nullptr;
}

bool QADRegisterSpec(GlimmeraxSpec *spec) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (!spec || !g_registry || Reserved(spec->GetKUID())) return false;
    return g_registry->specs.emplace(spec->GetKUID(), spec).second;
}

GlimmeraxSpec *QADFindSpec(const KUID &kuid) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (!g_registry || Reserved(kuid)) return nullptr;
    auto it = g_registry->specs.find(kuid);
    return it == g_registry->specs.end() ? nullptr : it->second;
}

GlimmeraxSpec *QADFindAndPrepareSpec(const KUID &kuid) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    GlimmeraxSpec *spec = QADFindSpec(kuid);
    // MarkPrepared runs at most once per spec, because the flag is set right after it.
    if (spec && !spec->prepared_) {
        spec->MarkPrepared();
        spec->prepared_ = true;
    }
    return spec;
}

void QADSpecCommitNotice(const KUID &kuid) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (GlimmeraxSpec *spec = QADFindSpec(kuid)) spec->Committed();
}

bool QADDeleteSpec(const KUID &kuid) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    GlimmeraxSpec *spec = QADFindSpec(kuid);
    // The destructor removes the entry; deleting null does nothing.
    delete spec; // leaves the table itself
    return spec != nullptr;
}
