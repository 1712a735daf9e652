/*
 * Waitable objects in the manner of Windows events, semaphores, mutexes and thread handles, all
 * guarded by one process-wide mutex. WaitForMultiple builds a Waiter on the caller's stack and
 * links one Node into each object's list. Whatever changes an object calls Changed under that
 * lock, which offers the object to its waiters in list order through IsSignalledFor and ConsumeFor
 * and wakes each one it satisfies. Destroying an object completes its waiters with kWaitFailed.
 */
#include "vokbase/platform/NativeSync.h"

#include "vokbase/platform/Platform.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace Vok::Platform {

// One registration of a waiter on one object.
struct Node {
    Waiter *waiter = nullptr;
    Waitable *object = nullptr;
    Node *prev = nullptr;
    Node *next = nullptr;
};

// Lives on the waiting thread's stack for one WaitForMultiple call; done and result are written
// under the global lock, and registered counts the linked nodes so that Unregister removes only
// those.
struct Waiter {
    std::condition_variable cv;
    uint32_t threadId = 0;
    Waitable *const *objects = nullptr;
    int count = 0;
    bool waitAll = false;
    bool done = false;
    uint32_t result = kWaitFailed;
    int registered = 0;
    // One node per object, at the object's index; the bound check in WaitForMultiple keeps count
    // within this array.
    Node nodes[kMaxWaitObjects];
};

namespace {

std::mutex &GlobalLock() {
    // Never destroyed: threads may still wait while static destructors run.
    static std::mutex *lock = new std::mutex;
    return *lock;
}

} // namespace

// Access to the waiter lists of the objects (all under the global lock).
struct WaitList {
    static void Append(Waitable *object, Node *node) {
        node->object = object;
        node->next = nullptr;
        node->prev = object->tail_;
        if (object->tail_)
            object->tail_->next = node;
        else
            object->head_ = node;
        object->tail_ = node;
    }

    static void Remove(Node *node) {
        Waitable *object = node->object;
        if (node->prev)
            node->prev->next = node->next;
        else
            object->head_ = node->next;
        if (node->next)
            node->next->prev = node->prev;
        else
            object->tail_ = node->prev;
        node->prev = node->next = nullptr;
    }

    static void Register(Waiter &w) {
        for (int i = 0; i < w.count; ++i) {
            w.nodes[i].waiter = &w;
            Append(w.objects[i], &w.nodes[i]);
        }
        w.registered = w.count;
    }

    static void Unregister(Waiter &w) {
        for (int i = 0; i < w.registered; ++i) Remove(&w.nodes[i]);
        w.registered = 0;
    }

    // Takes the waiter's objects when it can have them now.
    static bool TrySatisfy(Waiter &w) {
        // All or nothing: every object is checked before any is consumed, so a free mutex beside
        // an unset event stays untouched.
        if (w.waitAll) {
            for (int i = 0; i < w.count; ++i)
                if (!w.objects[i]->IsSignalledFor(w.threadId)) return false;
            for (int i = 0; i < w.count; ++i) w.objects[i]->ConsumeFor(w.threadId);
            w.result = kWaitObject0;
            return true;
        }
        // The lowest signalled index wins: with objects 1 and 2 signalled, the result is
        // kWaitObject0 + 1 and only object 1 is consumed.
        for (int i = 0; i < w.count; ++i) {
            if (w.objects[i]->IsSignalledFor(w.threadId)) {
                w.objects[i]->ConsumeFor(w.threadId);
                w.result = kWaitObject0 + uint32_t(i);
                return true;
            }
        }
        return false;
    }

    static void Complete(Waiter &w) {
        // Unlinks the waiter from every object it waits on, not only the one that changed, so no
        // later change completes it twice.
        Unregister(w);
        w.done = true;
        // Notified under the lock: the waiter cannot leave (and take its
        // condition variable with it) before the lock is released.
        w.cv.notify_one();
    }

    static void Changed(Waitable *object) {
        // A completion removes the waiter's nodes from every list, possibly
        // more than one of this list; start over after each one.
        Node *n = object->head_;
        while (n) {
            Waiter *w = n->waiter;
            if (TrySatisfy(*w)) {
                Complete(*w);
                n = object->head_;
            } else {
                n = n->next;
            }
        }
    }

    // Each completion unlinks the head's waiter from this list, so the loop ends when the list is
    // empty; each such waiter returns kWaitFailed.
    static void FailAll(Waitable *object) {
        while (Node *n = object->head_) {
            Waiter *w = n->waiter;
            w->result = kWaitFailed;
            Complete(*w);
        }
    }

    static int Count(const Waitable *object) {
        int c = 0;
        for (Node *n = object->head_; n; n = n->next) ++c;
        return c;
    }
};

// Event, Semaphore, Mutex and ThreadHandle fail their waiters in their own destructors while their
// state still exists; for them this call finds the list already empty.
Waitable::~Waitable() {
    std::lock_guard<std::mutex> guard(GlobalLock());
    WaitList::FailAll(this);
}

// True only when the object was taken; a timeout and a failure both give false.
bool Waitable::Wait(uint32_t timeoutMs) {
    Waitable *self = this;
    return WaitForMultiple(&self, 1, false, timeoutMs) == kWaitObject0;
}

bool Waitable::Signal() { return false; }

int Waitable::WaiterCount() const {
    std::lock_guard<std::mutex> guard(GlobalLock());
    return WaitList::Count(this);
}

void Waitable::Changed() { WaitList::Changed(this); }

uint32_t WaitForMultiple(Waitable *const *objects, int count, bool waitAll, uint32_t timeoutMs) {
    if (!objects || count <= 0 || count > kMaxWaitObjects) return kWaitFailed;
    for (int i = 0; i < count; ++i) {
        if (!objects[i]) return kWaitFailed;
        // Taking the same object twice at once would consume it twice.
        if (waitAll)
            for (int j = 0; j < i; ++j)
                if (objects[j] == objects[i]) return kWaitFailed;
    }

    Waiter w;
    w.threadId = CurrentThreadId();
    w.objects = objects;
    w.count = count;
    w.waitAll = waitAll;

    std::unique_lock<std::mutex> lock(GlobalLock());
    // Objects already available are taken without registering; a timeout of zero only polls.
    if (WaitList::TrySatisfy(w)) return w.result;
    if (timeoutMs == 0) return kWaitTimeout;

    WaitList::Register(w);
    auto done = [&w] { return w.done; };
    if (timeoutMs == kWaitInfinite) {
        w.cv.wait(lock, done);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // wait_until returns the predicate's value, so a waiter completed right at the deadline
        // keeps its result; only one still linked is unregistered.
        if (!w.cv.wait_until(lock, deadline, done)) {
            WaitList::Unregister(w);
            return kWaitTimeout;
        }
    }
    // Set by the thread that completed the waiter: an object index, or kWaitFailed when one of its
    // objects was destroyed.
    return w.result;
}

// ---------------------------------------------------------------- Event

Event::Event(bool manualReset, bool initialState) : manual_(manualReset), signalled_(initialState) {}

Event::~Event() {
    std::lock_guard<std::mutex> guard(GlobalLock());
    WaitList::FailAll(this);
}

// An auto event is consumed by the first waiter that can take it, so it stays set only when no
// waiter took it.
bool Event::Set() {
    std::lock_guard<std::mutex> guard(GlobalLock());
    signalled_ = true;
    Changed();
    return true;
}

bool Event::Reset() {
    std::lock_guard<std::mutex> guard(GlobalLock());
    signalled_ = false;
    return true;
}

bool Event::Pulse() {
    std::lock_guard<std::mutex> guard(GlobalLock());
    // Signalled for the waiters present now: a manual event satisfies all of
    // them, an auto event the first one (which resets it).
    signalled_ = true;
    Changed();
    signalled_ = false;
    return true;
}

bool Event::IsSignalledFor(uint32_t) const { return signalled_; }

void Event::ConsumeFor(uint32_t) {
    if (!manual_) signalled_ = false;
}

// ---------------------------------------------------------------- Semaphore

Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount) : count_(initialCount), maximum_(maximumCount) {
    // Invalid arguments give a semaphore with maximum 0, which is never signalled and refuses
    // every Release.
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        count_ = 0;
        maximum_ = 0;
    }
}

Semaphore::~Semaphore() {
    std::lock_guard<std::mutex> guard(GlobalLock());
    WaitList::FailAll(this);
}

bool Semaphore::Release(int32_t count, int32_t *previous) {
    std::lock_guard<std::mutex> guard(GlobalLock());
    if (count <= 0 || maximum_ <= 0) return false;
    // Summed in 64 bits so the count cannot wrap: count 5, maximum 10, release 6 gives 11 and
    // fails, leaving count and previous untouched.
    if (int64_t(count_) + int64_t(count) > int64_t(maximum_)) return false;
    if (previous) *previous = count_;
    count_ += count;
    Changed();
    return true;
}

int32_t Semaphore::Count() const {
    std::lock_guard<std::mutex> guard(GlobalLock());
    return count_;
}

bool Semaphore::IsSignalledFor(uint32_t) const { return count_ > 0; }

void Semaphore::ConsumeFor(uint32_t) { --count_; }

// ---------------------------------------------------------------- Mutex

Mutex::Mutex() = default;

Mutex::~Mutex() {
    std::lock_guard<std::mutex> guard(GlobalLock());
    WaitList::FailAll(this);
}

bool Mutex::Release() {
    const uint32_t self = CurrentThreadId();
    std::lock_guard<std::mutex> guard(GlobalLock());
    // Only the owning thread releases, and a mutex nobody owns refuses.
    if (count_ == 0 || owner_ != self) return false;
    // Recursive: taken twice by one thread, the first Release leaves count 1 and the same owner;
    // only zero frees it and wakes waiters.
    if (--count_ == 0) {
        owner_ = 0;
        Changed();
    }
    return true;
}

uint32_t Mutex::Owner() const {
    std::lock_guard<std::mutex> guard(GlobalLock());
    return owner_;
}

uint32_t Mutex::Recursion() const {
    std::lock_guard<std::mutex> guard(GlobalLock());
    return count_;
}

bool Mutex::IsSignalledFor(uint32_t threadId) const {
    // Free, or held by the asking thread below the recursion cap, past which even the owner cannot
    // take it again.
    return count_ == 0 || (owner_ == threadId && count_ < 0x7FFFFFFFu);
}

void Mutex::ConsumeFor(uint32_t threadId) {
    owner_ = threadId;
    ++count_;
}

// ---------------------------------------------------------------- ThreadHandle

struct ThreadHandle::Impl {
    std::thread thread;
    std::condition_variable resumed;
    bool started = false;   // Start succeeded
    bool running = false;   // Resume was called: the entry may run
    bool cancelled = false; // destroyed while held: the entry never runs
    bool ended = false;
    unsigned int exitCode = 0;
    uint32_t threadId = 0;
};

ThreadHandle::ThreadHandle() : impl_(new Impl) {}

// Joins only after the global lock is released: a running thread takes that lock to record its
// end, so joining under it would never return.
ThreadHandle::~ThreadHandle() {
    {
        std::lock_guard<std::mutex> guard(GlobalLock());
        WaitList::FailAll(this);
        // A thread that was never let run ends without running its entry.
        if (impl_->started && !impl_->running) {
            impl_->cancelled = true;
            impl_->resumed.notify_one();
        }
    }
    if (impl_->thread.joinable()) impl_->thread.join();
    delete impl_;
}

bool ThreadHandle::Start(Entry entry, void *argument) {
    if (!entry) return false;
    {
        std::lock_guard<std::mutex> guard(GlobalLock());
        if (impl_->started) return false;
        // Marked started before the thread exists, so a second Start fails; a failed creation
        // clears it again so Start may be retried.
        impl_->started = true;
    }
    try {
        // The new thread runs Run, which holds back the entry until Resume.
        impl_->thread = std::thread(&ThreadHandle::Run, this, entry, argument);
    } catch (const std::system_error &) {
        std::lock_guard<std::mutex> guard(GlobalLock());
        impl_->started = false;
        return false;
    }
    return true;
}

void ThreadHandle::Run(ThreadHandle *self, Entry entry, void *argument) {
    Impl *impl = self->impl_;
    {
        std::unique_lock<std::mutex> lock(GlobalLock());
        impl->threadId = CurrentThreadId();
        // Suspended until Resume sets running or the destructor sets cancelled; threadId is
        // already readable during this wait.
        impl->resumed.wait(lock, [impl] { return impl->running || impl->cancelled; });
        if (impl->cancelled) {
            impl->ended = true;
            return;
        }
    }
    // The entry runs without the global lock, so it may itself wait on other objects.
    const unsigned int code = entry(argument);
    std::lock_guard<std::mutex> guard(GlobalLock());
    impl->exitCode = code;
    impl->ended = true;
    // ended stays true and ConsumeFor takes nothing, so every waiter, now or later, sees the
    // thread as ended.
    self->Changed();
    // Nothing of the handle is touched after the lock is released: the
    // owner may destroy it as soon as it sees the end.
}

bool ThreadHandle::Resume() {
    std::lock_guard<std::mutex> guard(GlobalLock());
    if (!impl_->started) return false;
    if (!impl_->running) {
        impl_->running = true;
        impl_->resumed.notify_one();
    }
    return true;
}

bool ThreadHandle::HasEnded(unsigned int *exitCode) const {
    std::lock_guard<std::mutex> guard(GlobalLock());
    if (impl_->ended && exitCode) *exitCode = impl_->exitCode;
    return impl_->ended;
}

// Zero until Run has begun on the new thread, even after Start has returned.
uint32_t ThreadHandle::ThreadId() const {
    std::lock_guard<std::mutex> guard(GlobalLock());
    return impl_->threadId;
}

void ThreadHandle::Join() {
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool ThreadHandle::IsSignalledFor(uint32_t) const { return impl_->ended; }

void ThreadHandle::ConsumeFor(uint32_t) {}

} // namespace Vok::Platform
