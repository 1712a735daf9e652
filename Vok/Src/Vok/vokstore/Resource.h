#pragma once
// Vok::Resource: a named piece of engine data (a mesh, a texture, a
// material description) loaded from a file on demand, shared by reference
// counting, locked while it is used and cached after its last user lets it
// go. Resources live in resource databases (ResourceDatabase.h); the
// resource system (ResourceSystem.h) loads them in the background, keeps
// their statistics and caches them in its bin.
//
// Two counts keep a resource: the reference count of its users (Get hands
// out one, ReleaseReference takes it back) and the owner count of what owns
// it: its database (or its creator) and, while it is queued, the loader.
// The resource is destroyed when the owner count reaches 0. Counts and
// states are atomic, because the loader thread changes them while other
// threads lock.
#include "vokbase/PString.h"
#include "vokbase/ResultClass.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Vok {

class Resource;
class ResourceDatabase;
class ResourceTypeBase;
class String;

// Told when a resource has loaded.
class ResourceObserver {
public:
    virtual ~ResourceObserver() = default;
    virtual void OnResourceLoaded(Resource *resource) const = 0;
};

// Result codes of the resource table (0 is success).
enum ResourceResult : int {
    RES_RESOURCEOK = 0,
    RES_FAILED_TO_LOAD = 1,
    RES_NOT_AVAILABLE = 2,
    RES_LOCK_TIMEOUT = 3,
    RES_LOCK_FAILED = 4,
    RES_PARTIAL_LOAD = 5,
    RES_NO_LOAD_METHOD = 6,
    RES_INVALID = 7,
};
extern const ResultPair kResourceResults[8];

class Resource {
public:
    // States.
    enum State : int32_t {
        kKnown = 0,      // known to a database, never requested
        kCreated = 1,    // created, not loaded
        kQueued = 2,     // waiting in the loader queue
        kLoading = 3,    // being loaded by the loader thread
        kLoaded = 4,     // loaded, waiting for LoadComplete
        kUnqueued = 5,   // taken out of the queue by a Lock that loads it itself
        kReady = 6,
        kBinned = 7,     // ready and held in the cache bin
        kFailed = 8,     // never loaded again
        kDeleting = 9,   // being deleted by the cache bin
    };
    // Flag bits.
    static constexpr uint8_t kFlagCountedLoaded = 1u << 0;
    static constexpr uint8_t kFlagTextForm = 1u << 2;
    static constexpr uint8_t kFlagRedirection = 1u << 3;

    // database: the owning database, or null for a resource of its own
    // (state 1; otherwise state 0).
    Resource(const PString &name, ResourceDatabase *database);
    Resource(const Resource &) = delete;
    Resource &operator=(const Resource &) = delete;

    // ---- virtual operations, in the engine's slot order ----
    // Loads the resource if needed and counts one active lock: 0, or
    // RES_FAILED_TO_LOAD / RES_INVALID.
    virtual int Lock();
    virtual void Unlock();
    // Lock, then Unlock on success.
    virtual bool LoadAll();
    // 0 ready, 1 failed, 5 anything else.
    virtual int IsAllLoaded();
    virtual void SetPriority(float priority);
    // After the load the observer is called at once and not kept.
    virtual void AddObserver(const ResourceObserver *observer);
    virtual void RemoveObserver(const ResourceObserver *observer);
    virtual ~Resource();
    // A new resource of this one's type for the same database, named like
    // this one (owner name), with this type and text flag.
    virtual Resource *CreateInstance(const PString &name);
    // Loaders; the defaults have none (RES_NO_LOAD_METHOD).
    virtual int Load(const char *file);
    virtual int LoadTxt(const char *file);
    // Runs on the main thread after a load; non-zero fails the resource.
    virtual int LoadComplete();
    // Calls every observer, the last added first, then marks them told.
    virtual void OnLoadNotify();
    virtual bool Unload();
    // Bytes of the object and of its loaded data; -1 (unknown) counts as 0
    // in the statistics.
    virtual uint32_t CalculateSize();
    virtual uint32_t CalculateDataSize();
    virtual Resource *GetRedirection();

    // ---- non-virtual ----
    // Drops one reference. At 0 a resource with a database stays there
    // (true); one without loses its owner and is destroyed (true only then).
    bool ReleaseReference();
    // One more reference, for a user that keeps the resource (a mesh
    // instance); ReleaseReference gives it back. A resource without a
    // database is destroyed when the count returns to 0, so only resources
    // of a database take these.
    void AddReference() { AddReferenceInternal(); }
    const PString &GetName() const { return name_; }
    const PString &GetOwnerName() const { return ownerName_; }
    void SetOwnerName(const PString &name) { ownerName_ = name; }
    ResourceDatabase *GetDatabase() const { return database_.load(); }
    ResourceDatabase *GetRequestingDatabase() const { return requesting_.load(); }
    ResourceTypeBase *GetType() const { return type_; }
    // Takes over one reference on type (the previous type is released).
    void SetType(ResourceTypeBase *type);

    int32_t GetState() const { return state_.load(); }
    int32_t GetReferenceCount() const { return refs_.load(); }
    int32_t GetOwnerCount() const { return owners_.load(); }
    int32_t GetActiveLocks() const { return activeLocks_.load(); }
    int32_t GetLockCount() const { return lockCount_.load(); }
    int32_t GetLoadCount() const { return loadCount_.load(); }
    uint8_t GetFlags() const { return flags_.load(); }
    float GetPriority() const { return priority_.load(); }
    float GetLastUse() const { return lastUse_.load(); }
    float GetCreationTime() const { return creationTime_; }

    // Normalises a resource name in place: "\" becomes "/", repeated
    // separators become one, a leading "./" is dropped and ASCII letters
    // are lower-cased.
    static void ConvertResourceName(String &name);
    static void ConvertResourceName(PString &name);

    // Resources constructed and not yet destroyed, in the process.
    static int32_t LiveCount();

protected:
    // Marks the resource loaded: first time counted in the statistics; a
    // resource in state 4 becomes ready (and, unreferenced, goes to the bin).
    void MarkLoaded();

private:
    friend class ResourceDatabase;
    friend class ResourceSystem;
    friend class ResourceBin;
    friend class ResourceBinCache;
    friend class ResourceBinInstant;
    friend class ResourceLoader;
    friend class RedirResource;

    void AddReferenceInternal() { refs_.fetch_add(1); }
    void AddOwner() { owners_.fetch_add(1); }
    // Drops one owner; destroys the resource at 0. True when destroyed.
    bool ReleaseOwner();
    void Destroy();
    void ReleaseDependents();
    void SetState(int32_t state) { state_.store(state); }
    bool CompareState(int32_t expected, int32_t state) { return state_.compare_exchange_strong(expected, state); }
    void Touch();
    // The cached sizes (unknown counts as 0).
    uint32_t CachedSize();
    uint32_t CachedDataSize();
    // Loads on the calling thread and completes; the slot is held.
    int LoadHere();
    // LoadComplete and the marking: 0 or RES_FAILED_TO_LOAD.
    int Complete();
    void CountLock();
    // The file to load: the owner name (".txt" added for the text form).
    int CallLoader();
    void AddDependent(Resource *dependent);
    void RemoveDependent(Resource *dependent);

    PString name_;
    std::atomic<ResourceDatabase *> database_;
    std::atomic<ResourceDatabase *> requesting_{nullptr};
    float creationTime_;
    std::atomic<float> priority_{0.0f};
    float loadKey_ = 0.0f;
    std::atomic<int32_t> refs_{0};
    std::atomic<float> lastUse_{0.0f};
    std::atomic<int32_t> owners_{1};
    std::atomic<int32_t> state_;
    std::mutex observerLock_;
    std::vector<const ResourceObserver *> observers_;
    std::atomic<bool> notified_{false};
    ResourceTypeBase *type_ = nullptr;
    PString ownerName_;
    std::atomic<int32_t> lockCount_{0};
    std::atomic<int32_t> loadCount_{0};
    std::atomic<int32_t> activeLocks_{0};
    std::mutex dependentLock_;
    std::vector<Resource *> dependents_;
    std::atomic<int64_t> size_{-1};
    std::atomic<int64_t> dataSize_{-1};
    std::atomic<uint8_t> flags_{0};
    bool counted_ = false; // in the system's created count and total size
};

// Stands in one database for a resource of another.
class RedirResource : public Resource {
public:
    RedirResource(const PString &name, ResourceDatabase *database, Resource *target);
    ~RedirResource() override;
    Resource *GetRedirection() override { return target_.load(); }

private:
    friend class Resource;
    std::atomic<Resource *> target_;
};

} // namespace Vok
