#pragma once
// Overlapped loading: slow preparation work for a loaded resource (a mesh's
// collision tree) runs on a worker thread while the requester goes on, and is
// finished on the requester's thread when the result is first needed.
//
// One mutex and one condition variable guard the queue, the finished list,
// the worker's current request and the completion slots; every wait is on a
// predicate over that state, so no wake-up is missed. Thread priorities are
// not used.
#include "vokbase/VokString.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Vok {
class Thread;
}

class Overlapped;
class OverlappedResourceSystem;

class OverlappedResource {
public:
    enum State : int32_t {
        kIdle = 0,     // idle or failed
        kQueued = 1,
        kLoading = 2,  // on the worker
        kLoaded = 3,   // waiting for Finish
        kDone = 4,
        kTakenBack = 5 // taken from the queue by the requester
    };

    OverlappedResource();
    OverlappedResource(const OverlappedResource &) = delete;
    OverlappedResource &operator=(const OverlappedResource &) = delete;
    virtual ~OverlappedResource() = default;

    // May run on the worker.
    virtual bool Load() { return true; }
    // Runs on the thread that completes the request.
    virtual bool Finish() { return true; }

    int32_t GetState() const;

    Overlapped *owner = nullptr;
    OverlappedResourceSystem *system = nullptr;
    Vok::String name;
    float priority = 0;     // age in seconds when the worker last picked
    double creationTime = 0; // Vok::Time::GetSeconds at construction

private:
    friend class OverlappedResourceSystem;
    int32_t state_ = kIdle; // guarded by the system's lock once queued
};

// A request whose two steps are callbacks; an absent callback succeeds.
class OverlappedResourceCallback : public OverlappedResource {
public:
    using Step = bool (*)(void *userData);
    OverlappedResourceCallback(void *userData, Step load, Step finish)
        : userData_(userData), load_(load), finish_(finish) {}
    bool Load() override { return load_ ? load_(userData_) : true; }
    bool Finish() override { return finish_ ? finish_(userData_) : true; }

private:
    void *userData_;
    Step load_;
    Step finish_;
};

// A caller's hold on one request; destroying it completes the request.
class Overlapped {
public:
    Overlapped() = default;
    Overlapped(const Overlapped &) = delete;
    Overlapped &operator=(const Overlapped &) = delete;
    // Completes the request, then deletes it when it is done or failed.
    virtual ~Overlapped();

    // Completes the request when complete is set; deletes a done or failed
    // request. 2 when no request remains, else 1.
    int Poll(bool complete);
    // Takes ownership of request and points it back at this handle.
    void Attach(OverlappedResource *request);

    void *result = nullptr; // what Finish publishes
    OverlappedResource *request = nullptr;
};

class OverlappedResourceSystem {
public:
    static constexpr uint32_t kMaxQueued = 5000;
    static constexpr uint32_t kSlotCount = 8;

    // Becomes the process-wide system when there is none. The worker starts
    // at once unless startWorker is false (then Start starts it).
    explicit OverlappedResourceSystem(bool startWorker = true);
    // Stops the worker (a request it is loading finishes its Load first) and
    // clears the process-wide pointer when it names this system. Requests
    // still queued stay queued and never load.
    virtual ~OverlappedResourceSystem();

    static OverlappedResourceSystem *Get();

    void Start();
    // Enqueues for the worker. False (the request stays idle) when the queue
    // holds kMaxQueued requests or the request is not idle.
    bool Queue(OverlappedResource *request);
    // Brings the request to its end on the calling thread: a queued request
    // is taken back and both steps run here; a request on the worker is
    // waited for; a loaded one is finished. Its state then tells the outcome
    // (4 done, 0 failed or never queued).
    void Complete(OverlappedResource *request);

    uint32_t QueuedCount() const;
    uint32_t FinishedCount() const;

private:
    friend class OverlappedResource;
    static unsigned int WorkerProc(void *self);
    void WorkerLoop();
    bool TakeBack(OverlappedResource *request); // caller holds lock_
    void AcquireSlot(OverlappedResource *request, std::unique_lock<std::mutex> &lock);
    void ReleaseSlot(OverlappedResource *request);

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<OverlappedResource *> queue_;
    std::vector<OverlappedResource *> finished_;
    OverlappedResource *current_ = nullptr;
    OverlappedResource *slots_[kSlotCount] = {};
    bool stopping_ = false;
    std::unique_ptr<Vok::Thread> worker_;
};
