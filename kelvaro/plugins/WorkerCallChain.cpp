#include "kelvaro/plugins/WorkerCallChain.h"

#include "contentdata/Locks.h"

MorvexWorkerCallChain::~MorvexWorkerCallChain() {
    for (Step &step : steps_) delete step.callback;
}

void MorvexWorkerCallChain::AddStep(CXCallbackBase *callback, int32_t flags) {
    if (!callback) return;
    std::lock_guard<std::mutex> lock(guard_);
    steps_.push_back(Step{callback, flags});
}

bool MorvexWorkerCallChain::IsRunning() const {
    std::lock_guard<std::mutex> lock(guard_);
    return running_;
}

bool MorvexWorkerCallChain::Failed() const {
    std::lock_guard<std::mutex> lock(guard_);
    return failed_;
}

void MorvexWorkerCallChain::Start() {
    {
        std::lock_guard<std::mutex> lock(guard_);
        if (steps_.empty() || holders_ != 0) return;
        holders_ = 1;
        exclusive_ = true;
        failed_ = false;
        running_ = true;
        queue_ = &CXCallbackQueue::Singleton();
    }
    RunNext();
}

void MorvexWorkerCallChain::RunNext() {
    int32_t flags = 0;
    bool finished = false;
    {
        std::lock_guard<std::mutex> lock(guard_);
        if (steps_.empty()) {
            // The last step has run. Nothing of the chain is touched after
            // this: the waiter may free it as soon as the guard is free.
            running_ = false;
            exclusive_ = false;
            holders_ = 0;
            finished = true;
        } else {
            flags = steps_.front().flags;
        }
    }
    if (finished) {
        WakeWaits(); // a waiter sees the guard free at once
        return;
    }
    auto *call = new CXCallbackCPPVoidPtr<MorvexWorkerCallChain>(this, &MorvexWorkerCallChain::RunStep);
    if (!queue_->Post(flags, call, 0)) {
        // A queue that shuts down runs nothing more: the remaining steps
        // are dropped and the chain counts as failed.
        {
            std::lock_guard<std::mutex> lock(guard_);
            for (Step &step : steps_) delete step.callback;
            steps_.clear();
            failed_ = true;
            running_ = false;
            exclusive_ = false;
            holders_ = 0;
        }
        WakeWaits();
    }
}

void MorvexWorkerCallChain::RunStep(int32_t) {
    CXCallbackBase *callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(guard_);
        if (steps_.empty()) return;
        callback = steps_.front().callback;
    }
    bool threw = false;
    try {
        callback->Call(0);
    } catch (...) {
        threw = true;
    }
    {
        std::lock_guard<std::mutex> lock(guard_);
        if (threw) failed_ = true;
        steps_.pop_front();
    }
    delete callback;
    RunNext();
}

void MorvexWorkerCallChain::Wait() {
    CXCallbackQueue &queue = queue_ ? *queue_ : CXCallbackQueue::Singleton();
    queue.RunUntil(
        [this] {
            std::lock_guard<std::mutex> lock(guard_);
            return holders_ == 0; // taken and released at once
        },
        0, 10);
}
