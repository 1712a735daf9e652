#pragma once
// The deferred-callback queue: any thread hands a call to another thread:
// to the main thread (work that must happen there), to a small pool of
// worker threads (work that must not block the main thread), or to
// whichever thread is free. A posted call is a CXCallbackBase object that
// the queue owns from the moment it is posted; the poster may wait until it
// has run or go on at once.
//
// There is one queue per process, named "singleton" (CXCallbackQueue::
// Singleton), made on first use and destroyed at exit. The main thread runs
// queued calls when it polls the queue (RunNext, RunPending) and while it
// waits for a ThreadReadWriteLock (Locks.h).
//
// The main thread is the content library's main thread (SetMainThread,
// MorvexLog.h). When a call for the main thread is queued, the message
// kCallbackWakeMessage (3524) is posted once to that thread's message queue
// (Vok::Platform::MessageQueue); what the thread does on receiving it is
// the front end's business (it is expected to call RunNext or RunPending).
//
// Waiting posters and Cancel wait on condition variables with predicates,
// so no wake-up is lost. Every poster's wait ends: its call ran, was
// cancelled or was dropped when the queue went away.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

namespace Vok {
class Thread;
}
class ReadWriteLock;

// A posted call.
class CXCallbackBase {
public:
    virtual int32_t Call(int32_t arg) = 0;
    virtual ~CXCallbackBase() = default;
};

// A call of a member function of T, taking one int32, on an object.
template <class T>
class CXCallbackCPPVoidPtr : public CXCallbackBase {
public:
    using Method = void (T::*)(int32_t);
    CXCallbackCPPVoidPtr(T *object, Method method) : object_(object), method_(method) {}
    // Invokes the member on the object with the argument; gives 0.
    int32_t Call(int32_t arg) override {
        (object_->*method_)(arg);
        return 0;
    }

private:
    T *object_;
    Method method_;
};

// Item flags (bits of an int32).
enum CXCallbackFlags : int32_t {
    kCallbackMainThread = 1,   // must run on the main thread
    kCallbackNotInLockWait = 4, // must not run while the main thread waits for a lock
    kCallbackNoWait = 8,        // the poster does not wait (fire and forget)
    kCallbackNotOnMain = 16,    // must not run on the main thread
};

// The thread message that tells the main thread that calls wait for it.
inline constexpr uint32_t kCallbackWakeMessage = 3524; // WM_USER + 2500

class CXCallbackQueue {
public:
    static constexpr int32_t kMaxWorkers = 4;
    // A worker without work ends after this many ms.
    static constexpr uint32_t kWorkerIdleMs = 5000;
    // HasBacklog: more than this many items pending.
    static constexpr int32_t kBacklog = 10;

    // The process's queue, named "singleton".
    static CXCallbackQueue &Singleton();
    // The process's queue when it has been made and not yet destroyed, else
    // null; never makes it.
    static CXCallbackQueue *Existing();

    // workerIdleMs: how long an idle worker waits for work before it ends
    // (kWorkerIdleMs; tests shorten it).
    explicit CXCallbackQueue(const char *name, uint32_t workerIdleMs = kWorkerIdleMs);
    CXCallbackQueue(const CXCallbackQueue &) = delete;
    CXCallbackQueue &operator=(const CXCallbackQueue &) = delete;
    // Drops every pending item (its poster's wait ends with false, its
    // callback is deleted, its held lock unlocked), stops and joins the
    // workers, and returns once no poster waits on the queue any more.
    ~CXCallbackQueue();

    // kCallbackNotOnMain (16) on the main thread, else kCallbackMainThread (1):
    // the flags of items the calling thread must not run.
    static int32_t CallerMask();

    // Hands over callback (the queue owns it from here on; null is refused
    // with false).
    //  1. When kCallbackNoWait is clear and the calling thread may run the
    //     call (flags & CallerMask() is 0), it runs at once here: Call(arg),
    //     any exception caught and counted as run; the callback is deleted;
    //     true. A call for the main thread in a program that has recorded no
    //     main thread also runs here (no thread would ever run it), also
    //     when kCallbackNoWait is set.
    //  2. Otherwise the item is queued in posting order. With
    //     kCallbackMainThread a wait of the main thread for a
    //     ThreadReadWriteLock is woken (WakeWaits: it runs the call
    //     without finishing its pause) and the main thread is sent
    //     kCallbackWakeMessage unless a message is outstanding; without it a
    //     worker is woken (one is started when fewer than four exist).
    //  3. With kCallbackNoWait the result is true at once. Otherwise the
    //     poster waits until the item has run (true) or was cancelled or
    //     dropped (false). There is no time-out.
    // heldLock (may be null) is unlocked when the item is cancelled or
    // dropped; after a normal run the call itself is in charge of it.
    // A queue that is shutting down queues nothing: such a post deletes
    // the callback, unlocks heldLock and gives false.
    bool Post(int32_t flags, CXCallbackBase *callback, int32_t arg, ReadWriteLock *heldLock = nullptr);

    // Runs at most one pending item: the first in posting order whose flags
    // share no bit with mask | CallerMask(). When items were passed over and
    // the caller is the main thread, workers are serviced (they may take
    // them). Gives the number of items that were pending before minus 1, or
    // 0 when nothing ran (also when the queue is shutting down).
    int32_t RunNext(int32_t mask);
    // RunNext(0), then as many more times as it gave, stopping early when a
    // call gives 0.
    void RunPending();
    // Runs the queued calls the calling thread may run (RunNext(mask)) until
    // ready() gives true. ready is asked before each look at the queue and
    // after each call that ran. With nothing to run the thread pauses for at
    // most pauseMs, less at a wake-up (WakeWaits, Locks.h): a call queued for
    // the main thread, or the one that whatever makes ready true gives.
    void RunUntil(const std::function<bool()> &ready, int32_t mask, uint32_t pauseMs);
    // RunUntil on the process's queue while it exists (Existing(), looked
    // up again on every pass: a queue made meanwhile is served, and the post
    // that makes it wakes the pause).
    static void RunExistingUntil(const std::function<bool()> &ready, int32_t mask, uint32_t pauseMs);

    // Wakes a worker: reaps ended workers, starts one when fewer than four
    // are active, then signals the work event.
    void Service();
    // Deletes the worker threads that have ended.
    void ReapWorkers();

    // Removes every pending item whose arg equals arg: its callback is
    // deleted, its held lock unlocked and its poster's wait ends with false
    // (done and cancelled). With wait, then waits as long as a running item
    // has that arg.
    void Cancel(int32_t arg, bool wait);
    // A running item has that arg.
    bool IsRunning(int32_t arg);
    // More than kBacklog items are pending.
    bool HasBacklog();
    // Priority for workers started from now on (accepted; threads all run
    // at the process's priority).
    void SetWorkerPriority(int32_t priority);
    // Allows the next call for the main thread to send kCallbackWakeMessage
    // again.
    static void ClearMainNotification();

    const char *Name() const { return name_; }

    // Inspection.
    int32_t PendingCount();
    // Workers that take work (started and not ending).
    int32_t ActiveWorkerCount();
    // Worker thread objects not yet reaped.
    int32_t WorkerObjectCount();
    static bool IsMainNotified();

private:
    // The poster's {done, cancelled} pair; guarded by the queue lock.
    struct DonePair {
        bool done = false;
        bool cancelled = false;
    };
    struct Item {
        CXCallbackBase *callback;
        int32_t arg;
        ReadWriteLock *heldLock;
        int32_t flags;
        DonePair *done; // null for kCallbackNoWait
        uint32_t runner = 0; // thread running it (while in running_)
    };

    static void RunUntilOn(CXCallbackQueue *fixed, const std::function<bool()> &ready, int32_t mask,
                           uint32_t pauseMs);
    static unsigned int WorkerProc(void *self);
    void WorkerLoop();
    void StartWorker();
    // Deletes the callback and unlocks the held lock of an item taken out of
    // the queue without running; marks its poster done and cancelled. Under
    // the queue lock.
    void DropLocked(Item &item);
    static void RunGuarded(CXCallbackBase *callback, int32_t arg);
    void Shutdown();

    // The queue lock: pending, running, the posters' pairs, the work signal
    // and the active worker count.
    std::mutex lock_;
    // Notified whenever a poster's pair changes or an item leaves running.
    std::condition_variable changed_;
    // Notified when work is signalled or the queue stops.
    std::condition_variable work_;
    std::list<Item> pending_;
    std::list<Item> running_;
    bool workSignal_ = false; // the auto-reset work event
    int32_t activeWorkers_ = 0;
    int32_t waitingPosters_ = 0;

    // The worker lock: guards workers_. The queue lock is never taken while
    // it is held.
    std::mutex workerLock_;
    std::vector<Vok::Thread *> workers_;

    std::atomic<int32_t> workerPriority_{0};
    std::atomic<bool> stopping_{false};
    const uint32_t workerIdleMs_;
    char name_[32];
};
