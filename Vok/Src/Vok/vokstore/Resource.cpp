/*
 * Drives a resource from creation to destruction. Lock is the main path: it waits for the
 * background loader, takes a system slot, and then finishes a background load or loads on the
 * calling thread. Complete runs LoadComplete, counts the statistics once and tells observers.
 * Reference and owner counts decide when a resource is destroyed. Destroy unwinds the dependents,
 * statistics, the database entry and the type reference in that order. The process-wide counters
 * and the ResourceSystem statistics are shared by every resource and are changed only through
 * atomics.
 */
#include "vokstore/Resource.h"

#include "vokbase/VokString.h"
#include "vokstore/ResourceDatabase.h"
#include "vokstore/ResourceSystem.h"
#include "vokstore/ResourceType.h"

#include <algorithm>
#include <string>

namespace Vok {

// The entries follow result codes 1 to 7 in order, and a null pair ends the table.
const ResultPair kResourceResults[8] = {
    {"RES_FAILED_TO_LOAD", "Failed to load resource"},
    {"RES_NOT_AVAILABLE", "Resource not available"},
    {"RES_LOCK_TIMEOUT", "Lock timed out"},
    {"RES_LOCK_FAILED", "Failed to lock resource"},
    {"RES_PARTIAL_LOAD", "Resource is partially loaded"},
    {"RES_NO_LOAD_METHOD", "No load method provided for resource"},
    {"RES_INVALID", "Unable to load resource or is missing"},
    {nullptr, nullptr},
};

namespace {
// The live count rises in each constructor and falls in each destructor. The locked count rises
// only on a resource's first counted lock.
std::atomic<int32_t> g_liveResources{0};
std::atomic<int32_t> g_lockedResources{0};

// Without a resource system, every use time reads as 0.
float Now() {
    ResourceSystem *system = ResourceSystem::Get();
    return system ? system->RunningTime() : 0.0f;
}

// A size kept in slot (-1: not known yet), computed on first use; a size
// the resource cannot tell (0xFFFFFFFF) counts as 0.
template <typename Compute> uint32_t Cached(std::atomic<int64_t> &slot, Compute compute) {
    // Example: slot -1 and a compute of 0xFFFFFFFF store 0, and later calls return 0 without
    // computing again.
    int64_t size = slot.load();
    if (size < 0) {
        const uint32_t computed = compute();
        size = computed == 0xFFFFFFFFu ? 0 : int64_t(computed);
        slot.store(size);
    }
    return uint32_t(size);
}
} // namespace

Resource::Resource(const PString &name, ResourceDatabase *database)
    : name_(name), database_(database), creationTime_(float(Time::GetSeconds())),
      state_(database ? kKnown : kCreated), ownerName_(name) {
    g_liveResources.fetch_add(1);
}

Resource::~Resource() {
    g_liveResources.fetch_sub(1);
}

int32_t Resource::LiveCount() { return g_liveResources.load(); }

void Resource::Touch() { lastUse_.store(Now()); }

uint32_t Resource::CachedSize() {
    return Cached(size_, [this] { return CalculateSize(); });
}

uint32_t Resource::CachedDataSize() {
    return Cached(dataSize_, [this] { return CalculateDataSize(); });
}

void Resource::SetType(ResourceTypeBase *type) {
    // The new type is stored before the old one is released. Passing the current type therefore
    // only gives back the extra reference handed in.
    ResourceTypeBase *old = type_;
    type_ = type;
    if (old) old->ReleaseReference();
}

// ---------------------------------------------------------------------------
// Locking and loading

int Resource::Lock() {
    Touch();
    ResourceSystem *system = ResourceSystem::Get();
    const int32_t before = state_.load();
    // A resource in the loader's hands is waited for, so the switch below sees its finished state
    // rather than loading it a second time.
    if ((before == kQueued || before == kLoading) && system && system->GetLoader())
        system->GetLoader()->WaitFor(this);
    if (state_.load() == kReady) {
        CountLock();
        return RES_RESOURCEOK;
    }
    // From here on every path goes through the switch, and GiveSlot below returns the slot on
    // every result.
    if (system) system->TakeSlot(this);
    int result;
    switch (state_.load()) {
    case kLoaded:
        // A resource loaded in the background is taken off the completed list, so its LoadComplete
        // runs here exactly once.
        if (system) system->TakeCompleted(this);
        result = Complete();
        if (result == RES_RESOURCEOK) CountLock();
        break;
    case kReady:
    // A binned resource is locked without leaving the bin state.
    case kBinned:
        CountLock();
        result = RES_RESOURCEOK;
        break;
    case kFailed:
    case kDeleting:
        result = RES_INVALID;
        break;
    default:
        // Known, created or unqueued resources, and any other state not listed, are loaded on this
        // thread.
        result = LoadHere();
        break;
    }
    if (system) system->GiveSlot(this);
    return result;
}

void Resource::Unlock() {
    // The count never goes below 0, so an Unlock without a matching lock changes nothing but the
    // last-use time.
    int32_t locks = activeLocks_.load();
    while (locks > 0 && !activeLocks_.compare_exchange_weak(locks, locks - 1)) {
    }
    Touch();
}

void Resource::CountLock() {
    // lockCount_ counts every lock ever taken, while activeLocks_ counts only those not yet
    // unlocked.
    if (lockCount_.fetch_add(1) == 0) g_lockedResources.fetch_add(1);
    activeLocks_.fetch_add(1);
}

int Resource::CallLoader() {
    const char *owner = ownerName_;
    if (flags_.load() & kFlagTextForm) {
        // Example: owner "meshes/ship.lm" in text form is loaded from "meshes/ship.lm.txt".
        std::string file(owner ? owner : "");
        file += ".txt";
        return LoadTxt(file.c_str());
    }
    return Load(owner ? owner : "");
}

int Resource::LoadHere() {
    loadCount_.fetch_add(1);
    // Any non-zero loader result, such as RES_NO_LOAD_METHOD, is reported as RES_FAILED_TO_LOAD,
    // and the resource is never loaded again.
    if (CallLoader() != RES_RESOURCEOK) {
        state_.store(kFailed);
        return RES_FAILED_TO_LOAD;
    }
    state_.store(kLoaded);
    const int result = Complete();
    if (result == RES_RESOURCEOK) CountLock();
    return result;
}

int Resource::Complete() {
    if (LoadComplete() != RES_RESOURCEOK) {
        state_.store(kFailed);
        return RES_FAILED_TO_LOAD;
    }
    // Marking comes before notification, so observers already see the resource ready.
    MarkLoaded();
    OnLoadNotify();
    return RES_RESOURCEOK;
}

void Resource::MarkLoaded() {
    ResourceSystem *system = ResourceSystem::Get();
    // fetch_or returns the earlier flags, so the statistics are raised only on the first call,
    // even if a resource completes twice.
    const uint8_t flags = flags_.fetch_or(kFlagCountedLoaded);
    if (!(flags & kFlagCountedLoaded) && system) {
        system->loaded_.fetch_add(1);
        system->loadedDataSize_.fetch_add(CachedDataSize());
    }
    // Only the exact step from loaded to ready moves an unreferenced resource to the bin. A
    // resource in any other state is left as it is.
    if (CompareState(kLoaded, kReady) && refs_.load() == 0 && system) system->BinIfUnused(this);
}

bool Resource::LoadAll() {
    if (Lock() != RES_RESOURCEOK) return false;
    Unlock();
    return true;
}

int Resource::IsAllLoaded() {
    switch (state_.load()) {
    // A binned resource falls to the default case and reports RES_PARTIAL_LOAD, even though its
    // data is loaded.
    case kReady:
        return RES_RESOURCEOK;
    case kFailed:
        return RES_FAILED_TO_LOAD;
    default:
        return RES_PARTIAL_LOAD;
    }
}

void Resource::SetPriority(float priority) { priority_.store(priority); }

void Resource::AddObserver(const ResourceObserver *observer) {
    if (!observer) return;
    {
        std::lock_guard<std::mutex> lock(observerLock_);
        // The notified flag is checked under the lock that OnLoadNotify copies under, so an
        // observer is either kept or called at once. A late observer is called outside the lock.
        if (!notified_.load()) {
            observers_.push_back(observer);
            return;
        }
    }
    observer->OnResourceLoaded(this);
}

void Resource::RemoveObserver(const ResourceObserver *observer) {
    std::lock_guard<std::mutex> lock(observerLock_);
    auto it = std::find(observers_.begin(), observers_.end(), observer);
    // Only the first matching entry is removed, so an observer added twice stays registered once.
    if (it != observers_.end()) observers_.erase(it);
}

void Resource::OnLoadNotify() {
    std::vector<const ResourceObserver *> observers;
    {
        std::lock_guard<std::mutex> lock(observerLock_);
        // The callbacks run on a copy, outside the lock, so an observer may add or remove
        // observers while being called. One added during the calls is kept and is not called in
        // this round.
        observers = observers_;
    }
    for (auto it = observers.rbegin(); it != observers.rend(); ++it) (*it)->OnResourceLoaded(this);
    notified_.store(true);
}

Resource *Resource::CreateInstance(const PString &name) {
    if (!type_) return nullptr;
    Resource *made = type_->Create(name, database_.load());
    if (!made) return nullptr;
    made->ownerName_ = ownerName_;
    // The extra reference is the one SetType takes over, so the new resource holds its own
    // reference to the type.
    type_->AddReference();
    made->SetType(type_);
    if (flags_.load() & kFlagTextForm) made->flags_.fetch_or(kFlagTextForm);
    return made;
}

int Resource::Load(const char *) { return RES_NO_LOAD_METHOD; }
int Resource::LoadTxt(const char *) { return RES_NO_LOAD_METHOD; }
int Resource::LoadComplete() { return RES_RESOURCEOK; }
bool Resource::Unload() { return false; }
// The unknown size counts as 0 in the statistics through Cached.
uint32_t Resource::CalculateSize() { return 0xFFFFFFFFu; }
uint32_t Resource::CalculateDataSize() { return 0; }
Resource *Resource::GetRedirection() { return nullptr; }

// ---------------------------------------------------------------------------
// References, owners and destruction

bool Resource::ReleaseReference() {
    int32_t refs = refs_.load();
    // The compare-exchange loop refuses to drop below 0. Only the call that takes the count from 1
    // to 0 goes on.
    do {
        if (refs <= 0) return false; // nothing to give back
    } while (!refs_.compare_exchange_weak(refs, refs - 1));
    if (refs - 1 != 0) return false;
    // A resource kept by a database stays in its table and only records its last use. One without
    // a database gives up its owner.
    if (database_.load()) {
        Touch();
        return true;
    }
    return ReleaseOwner();
}

bool Resource::ReleaseOwner() {
    // fetch_sub returns the earlier count, so 1 means this call took it to 0. Owners start at 1.
    if (owners_.fetch_sub(1) != 1) return false;
    Destroy();
    return true;
}

void Resource::AddDependent(Resource *dependent) {
    std::lock_guard<std::mutex> lock(dependentLock_);
    dependents_.push_back(dependent);
}

void Resource::RemoveDependent(Resource *dependent) {
    std::lock_guard<std::mutex> lock(dependentLock_);
    auto it = std::find(dependents_.begin(), dependents_.end(), dependent);
    if (it != dependents_.end()) dependents_.erase(it);
}

void Resource::ReleaseDependents() {
    std::vector<Resource *> dependents;
    {
        std::lock_guard<std::mutex> lock(dependentLock_);
        // The list is emptied under the lock, but the owners are released outside it.
        dependents.swap(dependents_);
    }
    for (Resource *dependent : dependents) {
        // Clearing the target first means the redirection's destructor does not call
        // RemoveDependent on this resource while it is being destroyed.
        if (auto *redirection = dynamic_cast<RedirResource *>(dependent)) redirection->target_.store(nullptr);
        dependent->ReleaseOwner();
    }
}

void Resource::Destroy() {
    ReleaseDependents();
    ResourceSystem *system = ResourceSystem::Get();
    // The loaded statistics are taken back only if MarkLoaded counted them, so a resource that
    // never loaded leaves them unchanged.
    if ((flags_.load() & kFlagCountedLoaded) && system) {
        system->loaded_.fetch_sub(1);
        system->loadedDataSize_.fetch_sub(CachedDataSize());
    }
    if (system) system->TakeCompleted(this);
    // RemoveEntry also clears database_, so the resource no longer appears in its table.
    if (ResourceDatabase *database = database_.load()) database->RemoveEntry(this);
    if (counted_ && system) {
        system->created_.fetch_sub(1);
        system->totalSize_.fetch_sub(CachedSize());
    }
    // The type is held in a local because the object is gone after delete, and the type reference
    // is given back last.
    ResourceTypeBase *type = type_;
    type_ = nullptr;
    delete this;
    if (type) type->ReleaseReference();
}

// ---------------------------------------------------------------------------
// Names

void Resource::ConvertResourceName(String &name) {
    const char *text = name;
    if (!text) return;
    std::string out;
    out.reserve(size_t(name.Length()));
    for (const char *p = text; *p; ++p) {
        char c = *p == '\\' ? '/' : *p;
        // Example: ".\\Meshes//Ship.LM" becomes "./meshes/ship.lm" and then "meshes/ship.lm".
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        out.push_back(c);
    }
    while (out.size() >= 2 && out[0] == '.' && out[1] == '/') out.erase(0, 2);
    name = String(out.c_str(), int(out.size()));
}

void Resource::ConvertResourceName(PString &name) {
    String text(name);
    ConvertResourceName(text);
    // The PString form reuses the String rules through a temporary copy.
    name = PString(static_cast<const char *>(text));
}

// ---------------------------------------------------------------------------
// Redirections

RedirResource::RedirResource(const PString &name, ResourceDatabase *database, Resource *target)
    : Resource(name, database), target_(target) {
    // The flag makes lookups follow GetRedirection instead of treating this entry as the resource
    // itself.
    flags_.fetch_or(kFlagRedirection);
}

RedirResource::~RedirResource() {
    // The resource is unhooked from its target's dependents, unless ReleaseDependents already
    // cleared the target.
    if (Resource *target = target_.load()) target->RemoveDependent(this);
}

} // namespace Vok
