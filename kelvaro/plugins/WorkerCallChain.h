#pragma once
// MorvexWorkerCallChain: steps that run one after another through the
// process's deferred-callback queue, each on a thread its queue flags
// allow. Wait lets the waiting thread run queued calls meanwhile, so a
// chain whose steps must run on the main thread finishes while the main
// thread waits for it.
#include "contentdata/CallbackQueue.h"

#include <cstdint>
#include <deque>
#include <mutex>

class MorvexWorkerCallChain {
public:
    MorvexWorkerCallChain() = default;
    MorvexWorkerCallChain(const MorvexWorkerCallChain &) = delete;
    MorvexWorkerCallChain &operator=(const MorvexWorkerCallChain &) = delete;
    // Deletes the steps that never ran.
    ~MorvexWorkerCallChain();

    // Appends a step (the chain owns callback).
    void AddStep(CXCallbackBase *callback, int32_t flags);
    // Starts the chain when a step is queued: the guard is held until the
    // last step has run.
    void Start();
    // Until the last step has run, runs queued calls this thread may run
    // (CXCallbackQueue::RunUntil: with none, a pause of at most 10 ms that
    // a call queued for the main thread or the chain's end cuts short).
    void Wait();

    bool IsRunning() const;
    // A step let an exception escape.
    bool Failed() const;

private:
    struct Step {
        CXCallbackBase *callback;
        int32_t flags;
    };
    void RunNext();
    void RunStep(int32_t arg);

    mutable std::mutex guard_; // the guard's critical section
    int32_t holders_ = 0;
    bool exclusive_ = false;
    bool running_ = false;
    bool failed_ = false;
    std::deque<Step> steps_;
    CXCallbackQueue *queue_ = nullptr;
};
