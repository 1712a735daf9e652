/*
 * Runs the background side of the resource system: bins that hold unused ready resources until
 * they are deleted or restored, a loader thread that loads queued resources, a periodic task, and
 * the system that owns bin, loader and task and keeps the size counters and database list. Queue
 * puts a resource on the loader's heap with an owner reference. Run loads the highest key under
 * the access hold and pushes successful loads onto the completion queue. The system's Update
 * completes a bounded batch of those under lock slots, advances the bin and trims memory by
 * binning unused entries.
 */
#include "vokstore/ResourceSystem.h"

#include "vokbase/Options.h"
#include "vokbase/Thread.h"
#include "vokbase/VokString.h"
#include "vokstore/Resource.h"
#include "vokstore/ResourceDatabase.h"

#include <algorithm>
#include <cstdlib>

namespace Vok {

namespace {
// Init stores the system here; the destructor clears it only while it still points at that system,
// so a newer system's registration survives.
std::atomic<ResourceSystem *> g_system{nullptr};

// Leaves value unchanged and returns false for null options, an absent or empty option, or text
// with no leading number; trailing text is ignored, so "2.5s" gives 2.5.
bool GetFloat(const Options *options, const char *name, float &value) {
    String text;
    if (!options || !options->Get(name, text)) return false;
    const char *p = text;
    if (!p || !*p) return false;
    char *end = nullptr;
    const double parsed = std::strtod(p, &end);
    if (end == p) return false;
    value = float(parsed);
    return true;
}
} // namespace

// ---------------------------------------------------------------------------
// Bins

void ResourceBin::Init(const Options *) {}

// With no system registered nothing is counted; the sizes are read now and OutOfStatistics reads
// them again, so binnedSize_ balances only while both reads agree.
void ResourceBin::IntoStatistics(Resource *resource) {
    ResourceSystem *system = ResourceSystem::Get();
    if (!system) return;
    system->binned_.fetch_add(1);
    system->binnedSize_.fetch_add(resource->CachedSize() + resource->CachedDataSize());
}

void ResourceBin::OutOfStatistics(Resource *resource) {
    ResourceSystem *system = ResourceSystem::Get();
    if (!system) return;
    system->binned_.fetch_sub(1);
    system->binnedSize_.fetch_sub(resource->CachedSize() + resource->CachedDataSize());
}

// The base bin keeps no list of its own, so restoring only uncounts the resource and makes it
// ready again; it always succeeds.
bool ResourceBin::Restore(Resource *resource) {
    OutOfStatistics(resource);
    resource->SetState(Resource::kReady);
    return true;
}

void ResourceBin::Remove(Resource *resource) { OutOfStatistics(resource); }

// The state is set to binned before the resource is counted.
void ResourceBin::Add(Resource *resource) {
    resource->SetState(Resource::kBinned);
    IntoStatistics(resource);
}

void ResourceBin::Update(float) {}

// This bin holds nothing, so it has nothing to restore.
bool ResourceBinInstant::Restore(Resource *) { return false; }

void ResourceBinInstant::Add(Resource *) {
    // The resource was never counted in the bin, so nothing changes; it
    // stays ready in its database until it is destroyed.
}

ResourceBinCache::ResourceBinCache() : random_(Time::Deadline()) {}

// Each option keeps its default when absent or unparsable; maxDeleted_ is kept at least 1 because
// Update divides by it.
void ResourceBinCache::Init(const Options *options) {
    GetFloat(options, "ResourceBinProcessTime", passInterval_);
    GetFloat(options, "ResourceBinOldest", age_);
    if (options) options->Get("ResourceBinMaxDeleted", maxDeleted_, maxDeleted_);
    if (maxDeleted_ < 1) maxDeleted_ = 1;
}

// random_ stays below 2^32, so the result lies in [0, span); a value of 2^31 with span 10 gives 5.
float ResourceBinCache::Draw(float span) {
    // 16807 x stays below 2^47: the product is taken exactly.
    random_ = uint32_t(uint64_t(random_) * 16807u % 4294967295u);
    return float(double(span) * double(random_) * (1.0 / 4294967296.0));
}

int ResourceBinCache::Count() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return int(items_.size());
}

// Caller holds lock_; a resource not in the cache changes nothing, so statistics are subtracted
// only once.
void ResourceBinCache::TakeOut(Resource *resource) {
    auto it = std::find(items_.begin(), items_.end(), resource);
    if (it == items_.end()) return;
    items_.erase(it);
    OutOfStatistics(resource);
}

// A duplicate Add is ignored so it is not counted twice. The priority is a deadline in elapsed
// time: with age_ 60, elapsed_ 100 and a draw of 3 it is 163, and Update may delete it once
// elapsed_ passes 163 minus the tolerance.
void ResourceBinCache::Add(Resource *resource) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (std::find(items_.begin(), items_.end(), resource) != items_.end()) return;
    resource->SetState(Resource::kBinned);
    IntoStatistics(resource);
    resource->priority_.store(Draw(float(spread_)) + age_ + elapsed_);
    items_.push_back(resource);
}

bool ResourceBinCache::Restore(Resource *resource) {
    // A resource Update already marked as deleting cannot come back.
    if (resource->GetState() == Resource::kDeleting) return false;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    TakeOut(resource);
    resource->SetState(Resource::kReady);
    return true;
}

void ResourceBinCache::Remove(Resource *resource) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    TakeOut(resource);
}

// Accumulates elapsed time and runs a deletion pass at most once per passInterval_ of it.
void ResourceBinCache::Update(float seconds) {
    elapsed_ += seconds;
    if (!(elapsed_ - lastPass_ > passInterval_)) return;
    lastPass_ = elapsed_;
    std::vector<Resource *> removed;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (items_.empty()) return;
        // Highest priority first, so the earliest deadlines sit at the back where the loop pops.
        std::stable_sort(items_.begin(), items_.end(),
                         [](Resource *a, Resource *b) { return a->GetPriority() > b->GetPriority(); });
        const int count = int(items_.size());
        // With 200 items, deleteFraction_ 0.1 and maxDeleted_ 5, k is 20, so the limit becomes 20
        // and the tolerance 4: more may go at once, and deadlines up to 4 seconds ahead also
        // qualify. Otherwise at most maxDeleted_ go with a tolerance of 1.
        const int k = int(float(count) * deleteFraction_);
        float tolerance = 1.0f;
        int limit = maxDeleted_;
        if (k > maxDeleted_) {
            tolerance = float(k) / float(maxDeleted_);
            limit = k;
        }
        limit = std::min(limit, count);
        for (int i = 0; i < limit && !items_.empty(); ++i) {
            Resource *resource = items_.back();
            // The back holds the smallest priority, so once one is not yet due none before it is
            // either.
            if (resource->GetPriority() - tolerance > elapsed_) break;
            items_.pop_back();
            OutOfStatistics(resource);
            // Marked as deleting under the lock, so a concurrent Restore refuses it.
            resource->SetState(Resource::kDeleting);
            resource->ReleaseDependents();
            removed.push_back(resource);
        }
    }
    // Outside the cache lock, only resources with no references leave their table before losing
    // the owner reference, so the table no longer points at them when that reference goes.
    for (Resource *resource : removed) {
        if (resource->GetReferenceCount() != 0) continue;
        if (ResourceDatabase *database = resource->GetDatabase()) database->RemoveEntry(resource);
        resource->ReleaseOwner();
    }
}

// ---------------------------------------------------------------------------
// The task

ResourceSystemTask::ResourceSystemTask(ResourceSystem *system)
    : Task(true, PString("ResourceSystem"), 5.0f), system_(system), last_(Time::GetSeconds()) {}

// Passes on the real time since the previous call; the first interval counts from construction.
Task::UpdateCode ResourceSystemTask::Update() {
    const double now = Time::GetSeconds();
    const float seconds = float(now - last_);
    last_ = now;
    return Update(seconds);
}

// Does nothing without a system and always returns 0.
Task::UpdateCode ResourceSystemTask::Update(float seconds) {
    if (system_) system_->Update(seconds);
    return 0;
}

// ---------------------------------------------------------------------------
// The loader

namespace {
// Entry of the loader thread: the argument is the ResourceLoader that Run belongs to.
unsigned int LoaderProcedure(void *self) {
    static_cast<ResourceLoader *>(self)->Run();
    return 0;
}
} // namespace

// The heap is reserved before the thread starts, so Run never races the reservation.
ResourceLoader::ResourceLoader(ResourceSystem *system) : system_(system) {
    heap_.reserve(64);
    thread_ = new Thread(&LoaderProcedure, this, false);
    thread_->Resume();
}

// stop_ is set under the mutex so Run's wait predicate sees it; a load already running finishes
// first, since stop_ is checked only at the wait.
ResourceLoader::~ResourceLoader() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    delete thread_; // waits for the procedure to return
}

// Max-heap on loadKey_: an item rises while its parent's key is smaller; equal keys stay put.
void ResourceLoader::SiftUp(size_t index) {
    while (index > 0) {
        const size_t parent = (index - 1) / 2;
        if (!(heap_[parent]->loadKey_ < heap_[index]->loadKey_)) break;
        std::swap(heap_[parent], heap_[index]);
        index = parent;
    }
}

void ResourceLoader::SiftDown(size_t index) {
    for (;;) {
        size_t largest = index;
        const size_t left = 2 * index + 1, right = left + 1;
        if (left < heap_.size() && heap_[largest]->loadKey_ < heap_[left]->loadKey_) largest = left;
        if (right < heap_.size() && heap_[largest]->loadKey_ < heap_[right]->loadKey_) largest = right;
        if (largest == index) return;
        std::swap(heap_[largest], heap_[index]);
        index = largest;
    }
}

// The last item fills the hole and may belong above or below it, so both sifts run and at most one
// moves it; removing the last slot needs no sift.
void ResourceLoader::RemoveAt(size_t index) {
    heap_[index] = heap_.back();
    heap_.pop_back();
    if (index < heap_.size()) {
        SiftUp(index);
        SiftDown(index);
    }
}

// Refuses while stopping, when the heap is full or when already queued; on success the owner
// reference taken here is given back by Run, WaitFor, Unqueue or the stop. Created at 10 s with
// priority 5 and queued at 40 s, the key is 35.
bool ResourceLoader::Queue(Resource *resource) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ || int(heap_.size()) >= kCapacity || resource->GetState() == Resource::kQueued) return false;
        resource->AddOwner();
        resource->SetState(Resource::kQueued);
        resource->loadKey_ = float(Time::GetSeconds()) - resource->creationTime_ + resource->GetPriority();
        heap_.push_back(resource);
        SiftUp(heap_.size() - 1);
    }
    changed_.notify_all();
    return true;
}

// A still-queued resource leaves the heap as unqueued; otherwise this blocks until the loader is
// not working on it, returning at once when it never was.
void ResourceLoader::WaitFor(Resource *resource) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = std::find(heap_.begin(), heap_.end(), resource);
    if (it != heap_.end()) {
        RemoveAt(size_t(it - heap_.begin()));
        resource->SetState(Resource::kUnqueued);
        lock.unlock();
        resource->ReleaseOwner(); // the caller's reference keeps it alive
        return;
    }
    changed_.wait(lock, [&] { return current_ != resource; });
}

// One exclusive hold per thread, nestable: Run starts a load only at depth 0 and holds depth 1
// itself during a load, so a holder keeps loads from starting and waits while one runs. Pair each
// call with ReleaseAccess.
void ResourceLoader::HoldAccess() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    changed_.wait(lock, [&] { return accessDepth_ == 0 || accessOwner_ == self; });
    ++accessDepth_;
    accessOwner_ = self;
}

void ResourceLoader::ReleaseAccess() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Releasing at depth 0 changes nothing.
        if (accessDepth_ > 0 && --accessDepth_ == 0) accessOwner_ = std::thread::id();
    }
    changed_.notify_all();
}

void ResourceLoader::Unqueue(ResourceDatabase *database) {
    std::vector<Resource *> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // i does not advance after a swap, so the item moved into slot i is checked too.
        for (size_t i = 0; i < heap_.size();) {
            if (heap_[i]->GetDatabase() == database) {
                taken.push_back(heap_[i]);
                heap_[i] = heap_.back();
                heap_.pop_back();
            } else {
                ++i;
            }
        }
        // Removal broke the heap order, so it is rebuilt bottom-up; with an empty heap only
        // SiftDown(0) runs and returns at once.
        for (size_t i = heap_.size() / 2 + 1; i-- > 0;) SiftDown(i);
    }
    // States change and references go outside the mutex; a resource being loaded now is not
    // touched.
    for (Resource *resource : taken) {
        resource->SetState(Resource::kCreated);
        resource->ReleaseOwner();
    }
}

int ResourceLoader::QueuedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(heap_.size());
}

// True when the heap is empty and no load runs before the timeout, false otherwise.
bool ResourceLoader::WaitIdle(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return heap_.empty() && current_ == nullptr; });
}

void ResourceLoader::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
        // One wait for a queued item and a free access hold, or the stop.
        changed_.wait(lock, [&] { return stop_ || (!heap_.empty() && accessDepth_ == 0); });
        if (stop_) break;

        // Every key grows with the clock at the same rate, so recomputing reorders the heap only
        // where priorities changed since queueing.
        const float now = float(Time::GetSeconds());
        for (Resource *queued : heap_) queued->loadKey_ = now - queued->creationTime_ + queued->GetPriority();
        for (size_t i = heap_.size() / 2 + 1; i-- > 0;) SiftDown(i);
        Resource *resource = heap_.front();
        RemoveAt(0);
        // The loader takes the access hold itself, so HoldAccess callers wait for the load to end.
        accessDepth_ = 1;
        accessOwner_ = self;
        resource->SetState(Resource::kLoading);
        current_ = resource;
        // The mutex is free during the load, so Queue, WaitFor and HoldAccess can proceed.
        lock.unlock();

        resource->loadCount_.fetch_add(1);
        // Success moves the state from loading to loaded and queues it for completion only if
        // nothing changed it meanwhile; failure marks it failed.
        if (resource->CallLoader() == RES_RESOURCEOK) {
            std::lock_guard<std::mutex> completion(system_->completionLock_);
            if (resource->CompareState(Resource::kLoading, Resource::kLoaded)) system_->completion_.push_back(resource);
        } else {
            resource->SetState(Resource::kFailed);
        }
        // Gives back the owner reference that Queue took.
        resource->ReleaseOwner();

        lock.lock();
        // Clearing current_ and the hold, then notifying, wakes WaitFor, HoldAccess and WaitIdle
        // waiters.
        current_ = nullptr;
        accessDepth_ = 0;
        accessOwner_ = std::thread::id();
        changed_.notify_all();
    }
    // After the stop, resources still queued go back to created and lose the queue's reference,
    // outside the mutex.
    std::vector<Resource *> rest;
    rest.swap(heap_);
    lock.unlock();
    changed_.notify_all();
    for (Resource *resource : rest) {
        resource->SetState(Resource::kCreated);
        resource->ReleaseOwner();
    }
}

// ---------------------------------------------------------------------------
// The system

ResourceSystem::ResourceSystem() = default;

// The task goes first, then the loader, whose deletion waits for its thread, then the bin.
ResourceSystem::~ResourceSystem() {
    delete task_;
    task_ = nullptr;
    delete loader_;
    loader_ = nullptr;
    delete bin_;
    bin_ = nullptr;
    ResourceSystem *self = this;
    g_system.compare_exchange_strong(self, nullptr);
}

ResourceSystem *ResourceSystem::Get() { return g_system.load(); }

// May run again: the old task and loader are deleted, counters reset, and SetBin replaces the bin.
void ResourceSystem::Init(const Options *options) {
    delete task_;
    task_ = nullptr;
    delete loader_;
    loader_ = nullptr;

    flags_ = 1;
    g_system.store(this);
    runningTime_.store(0.0f);
    nextCheck_ = 0.0f;
    created_ = loaded_ = binned_ = totalSize_ = loadedDataSize_ = binnedSize_ = 0;
    destructionDepth_ = 0;
    options_ = options;

    uint32_t megabytes = 30;
    ResourceBin *bin = nullptr;
    if (options) {
        bool caching = true;
        options->GetBool("ResourceCaching", true, caching);
        flags_ = caching ? 1 : 0;
        int value = 30;
        options->Get("ResourceMemory", value, 30);
        // Below the floor (negative values included) the floor holds.
        megabytes = value < 10 ? 10u : uint32_t(value);
        bin = options->Get("ResourceInstantBin") ? static_cast<ResourceBin *>(new ResourceBinInstant())
                                                 : static_cast<ResourceBin *>(new ResourceBinCache());
    } else {
        bin = new ResourceBinCache();
    }
    // Megabytes count as millions of bytes: 30 gives 30,000,000; from 4295 up the product passes
    // 32 bits and is held at 0xFFFFFFFF.
    const uint64_t limit = uint64_t(megabytes) * 1000000u;
    memoryLimit_.store(limit > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(limit));
    SetBin(bin);
    // Without caching no loader exists and loader_ stays null.
    if (CachingEnabled()) loader_ = new ResourceLoader(this);
    task_ = new ResourceSystemTask(this);
    initialised_ = true;
}

// A null bin becomes an instant bin; each bin is initialised with the stored options.
void ResourceSystem::SetBin(ResourceBin *bin) {
    delete bin_;
    bin_ = bin ? bin : new ResourceBinInstant();
    bin_->Init(options_);
}

bool ResourceSystem::InstantBin() const { return dynamic_cast<ResourceBinInstant *>(bin_) != nullptr; }

ResourceSystem::Statistics ResourceSystem::GetStatistics() const {
    Statistics s;
    s.runningTime = runningTime_.load();
    s.created = created_.load();
    s.loaded = loaded_.load();
    s.binned = binned_.load();
    s.totalSize = totalSize_.load();
    s.loadedDataSize = loadedDataSize_.load();
    s.binnedSize = binnedSize_.load();
    s.memoryLimit = memoryLimit_.load();
    s.destructionDepth = destructionDepth_.load();
    return s;
}

void ResourceSystem::AddDatabase(ResourceDatabase *database) {
    std::lock_guard<std::mutex> lock(databaseLock_);
    databases_.push_back(database);
}

// Removes every occurrence of the database.
void ResourceSystem::RemoveDatabase(ResourceDatabase *database) {
    std::lock_guard<std::mutex> lock(databaseLock_);
    databases_.erase(std::remove(databases_.begin(), databases_.end(), database), databases_.end());
}

int ResourceSystem::DatabaseCount() {
    std::lock_guard<std::mutex> lock(databaseLock_);
    return int(databases_.size());
}

int ResourceSystem::CompletionQueueLength() {
    std::lock_guard<std::mutex> lock(completionLock_);
    return int(completion_.size());
}

void ResourceSystem::AppendCompleted(Resource *resource) {
    std::lock_guard<std::mutex> lock(completionLock_);
    completion_.push_back(resource);
}

// Removes only the first occurrence and tells whether there was one.
bool ResourceSystem::TakeCompleted(Resource *resource) {
    std::lock_guard<std::mutex> lock(completionLock_);
    auto it = std::find(completion_.begin(), completion_.end(), resource);
    if (it == completion_.end()) return false;
    completion_.erase(it);
    return true;
}

// Resources without a database are never binned; the reference and state check and Add run under
// the table lock.
void ResourceSystem::BinIfUnused(Resource *resource) {
    ResourceDatabase *database = resource->GetDatabase();
    if (!database || !bin_) return;
    database->LockTable();
    if (resource->GetReferenceCount() == 0 && resource->GetState() == Resource::kReady) bin_->Add(resource);
    database->UnlockTable();
}

void ResourceSystem::Update(float seconds) {
    if (CachingEnabled()) {
        std::vector<Resource *> taken;
        {
            std::lock_guard<std::mutex> lock(completionLock_);
            const size_t length = completion_.size();
            // 30 queued gives 7 this call, 10 gives 5, 3 gives 3.
            const size_t n = length > 23 ? length / 4 : std::min<size_t>(length, 5);
            taken.assign(completion_.begin(), completion_.begin() + long(n));
            completion_.erase(completion_.begin(), completion_.begin() + long(n));
        }
        for (Resource *resource : taken) {
            // The slot keeps a Lock on another thread from completing it too.
            TakeSlot(resource);
            // Completes only resources still loaded when their slot is held.
            if (resource->GetState() == Resource::kLoaded) resource->Complete();
            GiveSlot(resource);
        }
    }
    if (bin_) bin_->Update(seconds);
    const float running = runningTime_.load() + seconds;
    runningTime_.store(running);
    // Memory is checked at most once per 0.1 s of accumulated running time.
    if (running > nextCheck_) {
        TrimMemory();
        nextCheck_ = running + 0.1f;
    }
}

// Trims only when total size minus binned size exceeds the limit, but toFree ignores the binned
// part: total 50, binned 10 and limit 30 gives toFree 20. The list is copied so databaseLock_ is
// not held while tables are locked.
void ResourceSystem::TrimMemory() {
    const int64_t total = int64_t(totalSize_.load()) + int64_t(loadedDataSize_.load());
    const int64_t limit = int64_t(memoryLimit_.load());
    if (total - int64_t(binnedSize_.load()) <= limit) return;
    int64_t toFree = total - limit;
    std::vector<ResourceDatabase *> databases;
    {
        std::lock_guard<std::mutex> lock(databaseLock_);
        databases = databases_;
    }
    for (ResourceDatabase *database : databases) {
        if (toFree <= 0) break;
        database->LockTable();
        std::vector<Resource *> unused;
        database->CollectUnused(unused, true);
        std::stable_sort(unused.begin(), unused.end(),
                         [](Resource *a, Resource *b) { return a->GetLastUse() < b->GetLastUse(); });
        int taken = 0;
        // At most five per database, largest last-use value first; each counts against toFree even
        // when a reference keeps it out of the bin.
        for (auto it = unused.rbegin(); it != unused.rend() && taken < 5 && toFree > 0; ++it, ++taken) {
            Resource *resource = *it;
            toFree -= int64_t(resource->CachedSize()) + int64_t(resource->CachedDataSize());
            if (resource->GetReferenceCount() == 0 && bin_) bin_->Add(resource);
        }
        database->UnlockTable();
    }
}

// Every unused entry, binned or not, leaves the bin, the completion queue and its table before its
// owner reference is released.
void ResourceSystem::DumpUnusedResourcesFromCache() {
    std::vector<ResourceDatabase *> databases;
    {
        std::lock_guard<std::mutex> lock(databaseLock_);
        databases = databases_;
    }
    for (ResourceDatabase *database : databases) {
        database->LockTable();
        std::vector<Resource *> unused;
        database->CollectUnused(unused, false);
        for (Resource *resource : unused) {
            if (resource->GetState() == Resource::kBinned && bin_) bin_->Remove(resource);
            TakeCompleted(resource);
            database->RemoveEntry(resource);
            resource->ReleaseOwner();
        }
        database->UnlockTable();
    }
}

// ---------------------------------------------------------------------------
// Lock slots

void ResourceSystem::TakeSlot(Resource *resource) {
    // Reentrant per thread; waits while another thread holds this resource's slot or no slot is
    // free.
    std::unique_lock<std::mutex> lock(slotLock_);
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
        Slot *held = nullptr;
        Slot *free = nullptr;
        for (Slot &slot : slots_) {
            if (slot.resource == resource) held = &slot;
            else if (!slot.resource && !free) free = &slot;
        }
        if (held) {
            if (held->owner == self) {
                ++held->depth;
                return;
            }
        } else if (free) {
            free->resource = resource;
            free->owner = self;
            free->depth = 1;
            return;
        }
        slotFreed_.wait(lock);
    }
}

// Only the calling thread's slot for the resource counts down; other calls change nothing but
// still wake waiters.
void ResourceSystem::GiveSlot(Resource *resource) {
    {
        std::lock_guard<std::mutex> lock(slotLock_);
        const std::thread::id self = std::this_thread::get_id();
        for (Slot &slot : slots_)
            if (slot.resource == resource && slot.owner == self) {
                if (--slot.depth == 0) {
                    slot.resource = nullptr;
                    slot.owner = std::thread::id();
                }
                break;
            }
    }
    slotFreed_.notify_all();
}

int ResourceSystem::BusySlots() {
    std::lock_guard<std::mutex> lock(slotLock_);
    int busy = 0;
    for (const Slot &slot : slots_)
        if (slot.resource) ++busy;
    return busy;
}

} // namespace Vok
