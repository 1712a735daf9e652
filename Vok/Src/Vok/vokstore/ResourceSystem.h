#pragma once
// Vok::ResourceSystem: the process-wide manager of resources. It keeps the
// list of resource databases, the memory statistics and limit, the cache bin
// that holds resources nobody uses for a while, the loader thread that loads
// requested resources in the background (oldest and most urgent first), the
// completion queue that hands loaded resources back to the main thread, and
// the lock slots that let at most eight resources load in Lock at once.
//
// Its task ("ResourceSystem") drives it: Update(seconds) completes a bounded
// number of loaded resources, runs the bin and trims memory every 0.1 s.
// There is no engine loop here: the program calls the update when it wants;
// Lock completes what the loader has finished.
#include "vokbase/Sync.h"
#include "vokbase/Task.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace Vok {

class Options;
class Resource;
class ResourceDatabase;
class ResourceSystem;
class Thread;

// The cache policy: what happens to a ready resource that nobody uses.
class ResourceBin {
public:
    virtual ~ResourceBin() = default;
    virtual void Init(const Options *options);
    // Takes the resource back out of the bin: ready again (true).
    virtual bool Restore(Resource *resource);
    virtual void Remove(Resource *resource);
    // Puts an unused ready resource into the bin (state 7).
    virtual void Add(Resource *resource);
    virtual void Update(float seconds);
    virtual void Flush() {}

protected:
    static void IntoStatistics(Resource *resource);
    static void OutOfStatistics(Resource *resource);
};

// Drops what it is given at once (only the statistics change; the resource
// stays in its database until it is destroyed).
class ResourceBinInstant : public ResourceBin {
public:
    bool Restore(Resource *resource) override;
    void Add(Resource *resource) override;
};

// Keeps binned resources for ResourceBinOldest seconds (plus a random part
// below 2 s) and deletes the expired ones, a bounded number per pass.
class ResourceBinCache : public ResourceBin {
public:
    ResourceBinCache();
    // Options: ResourceBinProcessTime (default 0.5 s), ResourceBinOldest
    // (10 s), ResourceBinMaxDeleted (5).
    void Init(const Options *options) override;
    bool Restore(Resource *resource) override;
    void Remove(Resource *resource) override;
    void Add(Resource *resource) override;
    void Update(float seconds) override;

    // Inspection and the random draw (a Lehmer generator:
    // x <- 16807 x mod (2^32 - 1); a draw in [0, s) is s x 2^-32).
    int Count();
    float Elapsed() const { return elapsed_; }
    uint32_t RandomState() const { return random_; }
    void SetRandomState(uint32_t state) { random_ = state; }
    float Draw(float span);
    float PassInterval() const { return passInterval_; }
    float Age() const { return age_; }
    int MaxDeleted() const { return maxDeleted_; }

private:
    void TakeOut(Resource *resource);

    std::recursive_mutex lock_;
    std::vector<Resource *> items_;
    float elapsed_ = 0.0f;
    float lastPass_ = 0.0f;
    float passInterval_ = 0.5f;
    float age_ = 10.0f;
    int spread_ = 2;
    float deleteFraction_ = 0.1f;
    int maxDeleted_ = 5;
    uint32_t random_;
};

// The task that updates the system.
class ResourceSystemTask : public Task {
public:
    explicit ResourceSystemTask(ResourceSystem *system);
    // The system's update with the seconds since the previous call.
    UpdateCode Update() override;
    UpdateCode Update(float seconds);

private:
    ResourceSystem *system_;
    double last_;
};

// The background loader: one thread, a max-heap of queued resources by load
// key (age + priority), an access hold that covers one whole background
// load (and a database's destruction), and the resource being loaded. The
// thread waits in one wait for a queued item, a free access hold, or the
// stop request, so it stops at once.
class ResourceLoader {
public:
    static constexpr int kCapacity = 5000;
    explicit ResourceLoader(ResourceSystem *system);
    ~ResourceLoader();

    // Queues a resource in state 1 (owner +1, state 2); false when full.
    bool Queue(Resource *resource);
    // For Lock: a queued resource leaves the queue (state 5); for the one
    // being loaded, waits until that load has finished.
    void WaitFor(Resource *resource);
    // The access hold (recursive for one thread).
    void HoldAccess();
    void ReleaseAccess();
    // Takes every queued resource of the database out of the queue.
    void Unqueue(ResourceDatabase *database);
    int QueuedCount();
    // Waits until the queue is empty and nothing loads (tests).
    bool WaitIdle(uint32_t timeoutMs);

    // The thread's procedure.
    void Run();

private:
    void SiftUp(size_t index);
    void SiftDown(size_t index);
    void RemoveAt(size_t index);

    ResourceSystem *system_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Resource *> heap_;
    Resource *current_ = nullptr;
    bool stop_ = false;
    int accessDepth_ = 0;
    std::thread::id accessOwner_;
    Thread *thread_ = nullptr;
};

class ResourceSystem {
public:
    struct Statistics {
        float runningTime;
        uint32_t created;
        uint32_t loaded;
        uint32_t binned;
        uint32_t totalSize;
        uint32_t loadedDataSize;
        uint32_t binnedSize;
        uint32_t memoryLimit;
        uint32_t destructionDepth;
    };

    ResourceSystem();
    ResourceSystem(const ResourceSystem &) = delete;
    ResourceSystem &operator=(const ResourceSystem &) = delete;
    // Deletes the task, stops the loader, deletes the bin.
    virtual ~ResourceSystem();

    // Options (none: caching on, a cache bin):
    //   ResourceCaching     boolean, default true: a loader thread runs
    //   ResourceMemory      megabytes, default 30, at least 10
    //   ResourceInstantBin  present: the instant bin instead of the cache
    void Init(const Options *options);

    // The process's system, or null.
    static ResourceSystem *Get();

    // One update step (the task's).
    void Update(float seconds);
    // Destroys every unused cached resource: reference count 0, no active
    // lock, state 6, 7 or 8 (so a file added after a miss is found next
    // time). Main thread.
    void DumpUnusedResourcesFromCache();

    bool IsInitialised() const { return initialised_; }
    bool CachingEnabled() const { return (flags_ & 1) != 0; }
    uint32_t MemoryLimit() const { return memoryLimit_.load(); }
    bool InstantBin() const;
    ResourceBin *GetBin() const { return bin_; }
    // Replaces the bin (null: an instant bin) and runs its Init.
    void SetBin(ResourceBin *bin);
    ResourceLoader *GetLoader() const { return loader_; }
    ResourceSystemTask *GetTask() const { return task_; }
    Statistics GetStatistics() const;
    // The sum of all update steps, in seconds.
    float RunningTime() const { return runningTime_.load(); }
    int DatabaseCount();
    int CompletionQueueLength();

    // Lock slots: at most eight resources load in Lock at once; the same
    // resource is loaded by one thread at a time.
    void TakeSlot(Resource *resource);
    void GiveSlot(Resource *resource);
    int BusySlots();

private:
    friend class Resource;
    friend class ResourceDatabase;
    friend class ResourceBin;
    friend class ResourceBinCache;
    friend class ResourceBinInstant;
    friend class ResourceLoader;

    void AddDatabase(ResourceDatabase *database);
    void RemoveDatabase(ResourceDatabase *database);
    void AppendCompleted(Resource *resource);
    bool TakeCompleted(Resource *resource);
    void TrimMemory();
    void BinIfUnused(Resource *resource);

    std::mutex databaseLock_;
    std::vector<ResourceDatabase *> databases_;
    const Options *options_ = nullptr;
    ResourceBin *bin_ = nullptr;
    ResourceSystemTask *task_ = nullptr;
    uint8_t flags_ = 1;
    bool initialised_ = false;
    ResourceLoader *loader_ = nullptr;
    std::mutex completionLock_;
    std::vector<Resource *> completion_;

    struct Slot {
        Resource *resource = nullptr;
        std::thread::id owner;
        int depth = 0;
    };
    std::mutex slotLock_;
    std::condition_variable slotFreed_;
    Slot slots_[8];

    std::atomic<float> runningTime_{0.0f};
    float nextCheck_ = 0.0f;
    std::atomic<uint32_t> created_{0};
    std::atomic<uint32_t> loaded_{0};
    std::atomic<uint32_t> binned_{0};
    std::atomic<uint32_t> totalSize_{0};
    std::atomic<uint32_t> loadedDataSize_{0};
    std::atomic<uint32_t> binnedSize_{0};
    std::atomic<uint32_t> memoryLimit_{30000000};
    std::atomic<uint32_t> destructionDepth_{0};
};

} // namespace Vok
