/*
 * Runs the slow Load step of OverlappedResource requests on one worker thread, and lets a
 * requester bring any request to its end on its own thread. Queue hands a request to the worker.
 * WorkerLoop takes the oldest, runs Load outside the lock and parks a loaded request in finished_.
 * Complete takes a still-queued request back and runs both steps itself, waits for a request the
 * worker is loading, or runs Finish on a loaded one. Overlapped wraps one request: its destructor
 * and Poll call Complete and delete the request once it is idle or done. The queue, finished list,
 * current request, slots and every state change are shared under lock_, and waiters sleep on
 * changed_.
 */
#include "kelvaro/plugins/OverlappedResource.h"

#include "vokbase/Sync.h"
#include "vokbase/Thread.h"

#include <algorithm>
#include <atomic>

namespace {
// Set by the first system constructed and cleared only by that same system's destructor; a later
// system never replaces it.
std::atomic<OverlappedResourceSystem *> g_system{nullptr};
}

OverlappedResource::OverlappedResource() : name("unknown"), creationTime(Vok::Time::GetSeconds()) {}

int32_t OverlappedResource::GetState() const {
    // Queue is what sets system, so a request never queued has no lock to take.
    if (!system) return state_;
    std::lock_guard<std::mutex> guard(system->lock_);
    return state_;
}

// ---------------------------------------------------------------- handle

Overlapped::~Overlapped() {
    if (!request) return;
    if (request->system) request->system->Complete(request);
    // After Complete the state is idle when a step failed or the request was never queued, and
    // done on success; only those two states lead to deletion.
    const int32_t state = request->GetState();
    if (state == OverlappedResource::kIdle || state == OverlappedResource::kDone) delete request;
}

int Overlapped::Poll(bool complete) {
    // Without complete the request is only inspected: the worker leaves it loaded or idle, never
    // done, so only a failed load or an earlier completion lets it go.
    if (request && complete && request->system) request->system->Complete(request);
    if (request) {
        const int32_t state = request->GetState();
        if (state == OverlappedResource::kIdle || state == OverlappedResource::kDone) {
            delete request;
            request = nullptr;
        }
    }
    // For example, Poll(true) on a loaded request runs Finish, reaches done, deletes the request
    // and returns 2.
    return request ? 1 : 2;
}

void Overlapped::Attach(OverlappedResource *r) {
    request = r;
    if (r) r->owner = this;
}

// ---------------------------------------------------------------- system

OverlappedResourceSystem::OverlappedResourceSystem(bool startWorker) {
    OverlappedResourceSystem *none = nullptr;
    // The exchange succeeds only when no system is registered, so a second system runs but Get
    // never returns it.
    g_system.compare_exchange_strong(none, this);
    if (startWorker) Start();
}

OverlappedResourceSystem::~OverlappedResourceSystem() {
    OverlappedResourceSystem *self = this;
    // The exchange clears the pointer only while it still names this system.
    g_system.compare_exchange_strong(self, nullptr);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set under the lock so the worker's wait predicate cannot miss it.
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.reset(); // waits for the worker's end
}

OverlappedResourceSystem *OverlappedResourceSystem::Get() { return g_system.load(); }

void OverlappedResourceSystem::Start() {
    // A second Start does nothing while the worker exists.
    if (worker_) return;
    worker_ = std::make_unique<Vok::Thread>(&WorkerProc, this, true);
}

unsigned int OverlappedResourceSystem::WorkerProc(void *self) {
    static_cast<OverlappedResourceSystem *>(self)->WorkerLoop();
    return 0;
}

void OverlappedResourceSystem::WorkerLoop() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Stopping wins over a non-empty queue.
        if (stopping_) break;
        // The oldest request first: its priority is its age.
        const double now = Vok::Time::GetSeconds();
        size_t pick = 0;
        for (size_t i = 0; i < queue_.size(); ++i) {
            queue_[i]->priority = float(now - queue_[i]->creationTime);
            // Ages are rewritten on every pick, and the strict comparison keeps the earliest index
            // on a tie: at now 12, creation times 10, 8, 8 give ages 2, 4, 4 and index 1 is
            // picked.
            if (queue_[i]->priority > queue_[pick]->priority) pick = i;
        }
        OverlappedResource *request = queue_[pick];
        queue_.erase(queue_.begin() + std::ptrdiff_t(pick));
        request->state_ = OverlappedResource::kLoading;
        // Marks the request while the lock is released, so Complete can wait for the worker to let
        // go of it.
        current_ = request;
        // Load runs unlocked so Queue, Complete and the counts are not blocked meanwhile.
        lock.unlock();
        const bool loaded = request->Load();
        lock.lock();
        if (loaded) {
            request->state_ = OverlappedResource::kLoaded;
            finished_.push_back(request);
        } else {
            request->state_ = OverlappedResource::kIdle;
        }
        current_ = nullptr;
        // Wakes both the Complete callers waiting on current_ and this loop's own wait.
        changed_.notify_all();
    }
}

bool OverlappedResourceSystem::Queue(OverlappedResource *request) {
    if (!request) return false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Only an idle request is accepted, so a done or failed request must not be queued twice
        // without reset; at 5000 queued the next is refused.
        if (queue_.size() >= kMaxQueued || request->state_ != OverlappedResource::kIdle) return false;
        if (std::find(queue_.begin(), queue_.end(), request) != queue_.end()) return false;
        request->system = this;
        request->state_ = OverlappedResource::kQueued;
        queue_.push_back(request);
    }
    // Notified after the guard is dropped, so the woken worker can take the lock at once.
    changed_.notify_all();
    return true;
}

bool OverlappedResourceSystem::TakeBack(OverlappedResource *request) {
    auto it = std::find(queue_.begin(), queue_.end(), request);
    if (it == queue_.end()) return false;
    queue_.erase(it);
    return true;
}

void OverlappedResourceSystem::AcquireSlot(OverlappedResource *request, std::unique_lock<std::mutex> &lock) {
    // One completer per request at a time, and at most kSlotCount at once.
    uint32_t free = kSlotCount;
    changed_.wait(lock, [&] {
        free = kSlotCount;
        for (uint32_t i = 0; i < kSlotCount; ++i) {
            if (slots_[i] == request) return false;
            // free ends as the lowest empty index, or kSlotCount when all eight are taken; finding
            // the request itself in a slot keeps the wait going whatever free is, so two threads
            // never complete one request together. Example: slots 0 and 1 hold other requests and
            // 2 is empty, so free is 2.
            if (!slots_[i] && free == kSlotCount) free = i;
        }
        return free < kSlotCount;
    });
    slots_[free] = request;
}

void OverlappedResourceSystem::ReleaseSlot(OverlappedResource *request) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Clears every slot naming the request, then wakes waiters for a slot.
        for (auto &slot : slots_)
            if (slot == request) slot = nullptr;
    }
    changed_.notify_all();
}

void OverlappedResourceSystem::Complete(OverlappedResource *request) {
    if (!request) return;
    std::unique_lock<std::mutex> lock(lock_);
    // A queued request is pulled out before the worker can pick it, and this thread then loads it
    // itself.
    if (request->state_ == OverlappedResource::kQueued && TakeBack(request)) {
        request->state_ = OverlappedResource::kTakenBack;
    } else if (request->state_ == OverlappedResource::kLoading) {
        // Wait for the worker to be done with it (no missed wake-up: the
        // worker changes the state under this lock and then notifies).
        changed_.wait(lock, [&] { return current_ != request; });
    }
    // A request already done returns before taking a slot.
    if (request->state_ == OverlappedResource::kDone) return;
    AcquireSlot(request, lock);
    // Read again after the slot wait: another completer may have finished it meanwhile, and an
    // idle or done request then passes through unchanged.
    int32_t state = request->state_;
    if (state == OverlappedResource::kLoaded) {
        auto it = std::find(finished_.begin(), finished_.end(), request);
        // Leaves finished_ before Finish, so FinishedCount no longer counts it.
        if (it != finished_.end()) finished_.erase(it);
        lock.unlock();
        const bool finished = request->Finish();
        lock.lock();
        // A failed Finish leaves the request idle, so it can be queued again.
        request->state_ = finished ? OverlappedResource::kDone : OverlappedResource::kIdle;
    } else if (state == OverlappedResource::kTakenBack) {
        lock.unlock();
        bool ok = request->Load();
        // Finish runs only after a successful Load.
        if (ok) ok = request->Finish();
        lock.lock();
        request->state_ = ok ? OverlappedResource::kDone : OverlappedResource::kIdle;
    }
    lock.unlock();
    ReleaseSlot(request);
}

uint32_t OverlappedResourceSystem::QueuedCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return uint32_t(queue_.size());
}

uint32_t OverlappedResourceSystem::FinishedCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return uint32_t(finished_.size());
}
