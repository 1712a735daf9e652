#include "contentdata/CallbackQueue.h"

#include "contentdata/Locks.h"
#include "contentdata/MorvexLog.h"
#include "vokbase/Thread.h"
#include "vokbase/platform/MessageQueue.h"
#include "vokbase/platform/Platform.h"

#include <chrono>
#include <cstdio>

namespace {

// A wake-up message for the main thread is outstanding.
std::atomic<bool> g_mainNotified{false};

// The process's queue while it exists.
std::atomic<CXCallbackQueue *> g_singleton{nullptr};

} // namespace

CXCallbackQueue &CXCallbackQueue::Singleton() {
    static CXCallbackQueue queue("singleton");
    g_singleton.store(&queue);
    return queue;
}

CXCallbackQueue *CXCallbackQueue::Existing() { return g_singleton.load(); }

CXCallbackQueue::CXCallbackQueue(const char *name, uint32_t workerIdleMs) : workerIdleMs_(workerIdleMs) {
    std::snprintf(name_, sizeof name_, "%s", name ? name : "");
}

CXCallbackQueue::~CXCallbackQueue() {
    CXCallbackQueue *self = this;
    g_singleton.compare_exchange_strong(self, nullptr);
    {
        std::lock_guard<std::mutex> lk(lock_);
        stopping_.store(true);
        for (Item &item : pending_)
            DropLocked(item);
        pending_.clear();
    }
    changed_.notify_all();
    Shutdown();
    // Posters woken above may still be on their way out of the wait; the
    // lock and the condition variables must outlive them.
    std::unique_lock<std::mutex> lk(lock_);
    changed_.wait(lk, [&] { return waitingPosters_ == 0 && running_.empty(); });
}

void CXCallbackQueue::Shutdown() {
    stopping_.store(true);
    {
        std::lock_guard<std::mutex> lk(lock_);
        workSignal_ = true;
    }
    work_.notify_all();
    std::vector<Vok::Thread *> threads;
    {
        std::lock_guard<std::mutex> wl(workerLock_);
        threads.swap(workers_);
    }
    // Each worker sees stopping after its current call and returns; the
    // Thread destructor waits for that.
    for (Vok::Thread *thread : threads)
        delete thread;
}

int32_t CXCallbackQueue::CallerMask() { return IsMainThread() ? kCallbackNotOnMain : kCallbackMainThread; }

void CXCallbackQueue::RunGuarded(CXCallbackBase *callback, int32_t arg) {
    try {
        callback->Call(arg);
    } catch (...) {
        // A call that throws counts as run.
    }
    delete callback;
}

void CXCallbackQueue::DropLocked(Item &item) {
    delete item.callback;
    item.callback = nullptr;
    if (item.heldLock)
        item.heldLock->Unlock();
    if (item.done) {
        item.done->done = true;
        item.done->cancelled = true;
    }
}

bool CXCallbackQueue::Post(int32_t flags, CXCallbackBase *callback, int32_t arg, ReadWriteLock *heldLock) {
    if (!callback) {
        MorvexLogError("CXCallbackQueue::Post> no callback");
        return false;
    }
    const bool forMain = (flags & kCallbackMainThread) != 0;
    if (forMain && (flags & kCallbackNotOnMain)) {
        // No thread could ever run it.
        MorvexLogError("CXCallbackQueue::Post> flags %d ask for the main thread and forbid it", flags);
        delete callback;
        if (heldLock)
            heldLock->Unlock();
        return false;
    }

    // 1. The calling thread may run it: at once. A program without a
    //    recorded main thread has no thread that could take a call for the
    //    main thread, so the poster runs that too.
    const bool noMainThread = forMain && GetMainThreadId() == 0;
    if (noMainThread || (!(flags & kCallbackNoWait) && (flags & CallerMask()) == 0)) {
        RunGuarded(callback, arg);
        return true;
    }

    // 2. Queue it.
    DonePair pair;
    {
        std::lock_guard<std::mutex> lk(lock_);
        if (stopping_.load()) {
            Item item{callback, arg, heldLock, flags, nullptr};
            DropLocked(item);
            return false;
        }
        pending_.push_back(Item{callback, arg, heldLock, flags, (flags & kCallbackNoWait) ? nullptr : &pair, 0});
    }

    if (forMain) {
        // 3. A main thread that waits for a lock runs the call at once
        //    (Locks.h). Send the wake-up message once while one is
        //    outstanding. A post that does not arrive (the thread has no
        //    message queue) leaves the flag clear, so a later call tries
        //    again.
        WakeWaits();
        if (!g_mainNotified.exchange(true)) {
            if (!Vok::Platform::MessageQueue::Post(GetMainThreadId(), kCallbackWakeMessage, 0, 0))
                g_mainNotified.store(false);
        }
    } else {
        // 4. Wake (or start) a worker.
        Service();
    }

    // 5.
    if (flags & kCallbackNoWait)
        return true;
    std::unique_lock<std::mutex> lk(lock_);
    ++waitingPosters_;
    changed_.wait(lk, [&] { return pair.done; });
    --waitingPosters_;
    const bool ran = !pair.cancelled;
    changed_.notify_all(); // the destructor waits for the posters to leave
    return ran;
}

int32_t CXCallbackQueue::RunNext(int32_t mask) {
    // 1.
    if (stopping_.load())
        return 0;
    mask |= CallerMask();

    // 2.
    int32_t count = 0;
    bool passedOver = false;
    bool taken = false;
    std::list<Item>::iterator it;
    {
        std::lock_guard<std::mutex> lk(lock_);
        count = int32_t(pending_.size());
        if (count == 0)
            workSignal_ = false;
        for (it = pending_.begin(); it != pending_.end(); ++it) {
            if ((it->flags & mask) == 0) {
                taken = true;
                break;
            }
            passedOver = true;
        }
        if (taken) {
            it->runner = Vok::Platform::CurrentThreadId();
            running_.splice(running_.end(), pending_, it);
        }
    }

    // 3.
    if (passedOver && (mask & kCallbackNotOnMain))
        Service();

    // 4.
    if (!taken)
        return 0;

    // 5.
    Item &item = *it;
    RunGuarded(item.callback, item.arg);
    item.callback = nullptr;

    // 6.
    {
        std::lock_guard<std::mutex> lk(lock_);
        if (item.done)
            item.done->done = true;
        running_.erase(it);
    }
    changed_.notify_all();

    // 7.
    return count - 1;
}

void CXCallbackQueue::RunPending() {
    int32_t more = RunNext(0);
    while (more > 0) {
        if (RunNext(0) == 0)
            break;
        --more;
    }
}

void CXCallbackQueue::RunUntil(const std::function<bool()> &ready, int32_t mask, uint32_t pauseMs) {
    RunUntilOn(this, ready, mask, pauseMs);
}

void CXCallbackQueue::RunExistingUntil(const std::function<bool()> &ready, int32_t mask, uint32_t pauseMs) {
    RunUntilOn(nullptr, ready, mask, pauseMs);
}

void CXCallbackQueue::RunUntilOn(CXCallbackQueue *fixed, const std::function<bool()> &ready, int32_t mask,
                                 uint32_t pauseMs) {
    WakeableWait waiting;
    for (;;) {
        // The ticket comes first: a post or a wake-up after it ends the
        // pause below.
        const uint64_t ticket = WaitWakeTicket();
        if (ready())
            return;
        CXCallbackQueue *queue = fixed ? fixed : Existing();
        if (queue && queue->RunNext(mask) > 0)
            continue; // one ran, more are pending
        // It may have run the last one, which may have made ready true.
        if (ready())
            return;
        PauseUntilWake(ticket, pauseMs);
    }
}

void CXCallbackQueue::Service() {
    ReapWorkers();
    bool start = false;
    {
        std::lock_guard<std::mutex> lk(lock_);
        if (stopping_.load())
            return;
        if (activeWorkers_ < kMaxWorkers) {
            ++activeWorkers_;
            start = true;
        }
    }
    if (start)
        StartWorker();
    {
        std::lock_guard<std::mutex> lk(lock_);
        workSignal_ = true;
    }
    work_.notify_one();
}

void CXCallbackQueue::ReapWorkers() {
    std::vector<Vok::Thread *> ended;
    {
        std::lock_guard<std::mutex> wl(workerLock_);
        for (auto w = workers_.begin(); w != workers_.end();) {
            if ((*w)->IsDone()) {
                ended.push_back(*w);
                w = workers_.erase(w);
            } else {
                ++w;
            }
        }
    }
    // The thread objects are deleted outside the lock: deleting one joins
    // the thread, which has already returned from its procedure.
    for (Vok::Thread *thread : ended)
        delete thread;
}

void CXCallbackQueue::StartWorker() {
    // The active count was raised by the caller for this worker.
    Vok::Thread *thread = new Vok::Thread(&CXCallbackQueue::WorkerProc, this, false);
    if (thread->IsDone()) {
        // The thread could not be made.
        delete thread;
        std::lock_guard<std::mutex> lk(lock_);
        --activeWorkers_;
        MorvexLogError("CXCallbackQueue::StartWorker> cannot start a worker of '%s'", name_);
        return;
    }
    thread->SetPriority(Vok::Thread::Priority(workerPriority_.load()));
    bool kept = false;
    {
        std::lock_guard<std::mutex> wl(workerLock_);
        // Shutdown sets stopping before it takes the worker list, so a
        // worker started after that is not left out of its join.
        if (!stopping_.load()) {
            workers_.push_back(thread);
            kept = true;
        }
    }
    if (kept)
        thread->Resume();
    else
        delete thread; // runs, finds the queue stopping and ends
}

unsigned int CXCallbackQueue::WorkerProc(void *self) {
    static_cast<CXCallbackQueue *>(self)->WorkerLoop();
    return 0;
}

void CXCallbackQueue::WorkerLoop() {
    for (;;) {
        while (RunNext(0) != 0) {
        }
        std::unique_lock<std::mutex> lk(lock_);
        const bool woken = work_.wait_for(lk, std::chrono::milliseconds(workerIdleMs_),
                                          [&] { return stopping_.load() || workSignal_; });
        if (stopping_.load() || !woken) {
            // The decision to end is taken under the queue lock together
            // with the count, so a post that finds this worker counted also
            // finds its signal taken by a worker that goes on.
            --activeWorkers_;
            return;
        }
        workSignal_ = false; // auto reset
    }
}

void CXCallbackQueue::Cancel(int32_t arg, bool wait) {
    const uint32_t self = Vok::Platform::CurrentThreadId();
    {
        std::lock_guard<std::mutex> lk(lock_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->arg == arg) {
                DropLocked(*it);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    changed_.notify_all();
    if (!wait)
        return;
    // A call that cancels its own arg is not waited for: it would wait for
    // itself.
    std::unique_lock<std::mutex> lk(lock_);
    changed_.wait(lk, [&] {
        for (const Item &item : running_)
            if (item.arg == arg && item.runner != self)
                return false;
        return true;
    });
}

bool CXCallbackQueue::IsRunning(int32_t arg) {
    std::lock_guard<std::mutex> lk(lock_);
    for (const Item &item : running_)
        if (item.arg == arg)
            return true;
    return false;
}

bool CXCallbackQueue::HasBacklog() { return PendingCount() > kBacklog; }

void CXCallbackQueue::SetWorkerPriority(int32_t priority) { workerPriority_.store(priority); }

void CXCallbackQueue::ClearMainNotification() { g_mainNotified.store(false); }

bool CXCallbackQueue::IsMainNotified() { return g_mainNotified.load(); }

int32_t CXCallbackQueue::PendingCount() {
    std::lock_guard<std::mutex> lk(lock_);
    return int32_t(pending_.size());
}

int32_t CXCallbackQueue::ActiveWorkerCount() {
    std::lock_guard<std::mutex> lk(lock_);
    return activeWorkers_;
}

int32_t CXCallbackQueue::WorkerObjectCount() {
    std::lock_guard<std::mutex> wl(workerLock_);
    return int32_t(workers_.size());
}
