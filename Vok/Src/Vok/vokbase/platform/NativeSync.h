#pragma once
// Native waitable objects: the kernel's events, semaphores, mutexes and
// thread handles, with waits on one object or on several (any or all).
//
// All objects share one process-wide std::mutex. A waiter that cannot be
// satisfied at once registers itself on every object it waits for and sleeps
// on its own condition variable with a predicate ("done"), bounded by a
// deadline on the steady clock. Whoever changes an object's state (Set,
// Release, the end of a thread) hands the object to the registered waiters
// that can take it now, in the order they started waiting, consumes the
// signalled state on their behalf (an auto-reset event resets, a semaphore
// count drops, a mutex gets its owner) and notifies them under the lock.
// Because the hand-over happens under the one lock, a "wait for all" takes
// all its objects at the same instant or none of them, and a pulse reaches
// exactly the waiters present at that instant.
//
// Destroying an object that still has waiters ends their waits with
// kWaitFailed instead of leaving them on a dangling object.
#include <cstdint>

namespace Vok::Platform {

// Wait results in the Windows style.
inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
// Most objects one wait may name (as the system call it replaces).
inline constexpr int kMaxWaitObjects = 64;

struct Waiter;
struct Node;

class Waitable {
public:
    Waitable(const Waitable &) = delete;
    Waitable &operator=(const Waitable &) = delete;
    virtual ~Waitable();

    // Waits up to timeoutMs ms (kWaitInfinite: no limit) until the object is
    // signalled for the calling thread and takes it: an auto-reset event is
    // reset, a semaphore's count drops by one, a mutex becomes owned (once
    // more) by the caller; a manual-reset event and an ended thread stay
    // signalled. A time-out of 0 tests without blocking. True when taken.
    bool Wait(uint32_t timeoutMs);

    // Signals the object in its own way: an event is set, a semaphore is
    // released by one, a mutex is released by its owner. False for kinds that
    // cannot be signalled (a thread handle) or when the release fails.
    virtual bool Signal();

    // Threads currently blocked in a wait that names this object (for tests
    // and diagnostics).
    int WaiterCount() const;

protected:
    Waitable() = default;

    // Called with the process-wide lock held.
    virtual bool IsSignalledFor(uint32_t threadId) const = 0;
    virtual void ConsumeFor(uint32_t threadId) = 0;
    // After a change that may signal the object: hands it to the waiters that
    // can take it now. Called with the process-wide lock held.
    void Changed();

    friend uint32_t WaitForMultiple(Waitable *const *objects, int count, bool waitAll, uint32_t timeoutMs);
    friend struct WaitList;

private:
    Node *head_ = nullptr;
    Node *tail_ = nullptr;
};

// Waits for any or all of count objects (1..kMaxWaitObjects).
// Any: returns kWaitObject0 + i of the first object (lowest index) that was
// taken. All: returns kWaitObject0 when every object was taken at once.
// kWaitTimeout when the time ran out, kWaitFailed for a bad argument (no
// objects, too many, a null object, the same object twice in a wait for all)
// or when an object was destroyed during the wait.
uint32_t WaitForMultiple(Waitable *const *objects, int count, bool waitAll, uint32_t timeoutMs);

class Event : public Waitable {
public:
    Event(bool manualReset, bool initialState);
    ~Event() override;
    bool Set();
    bool Reset();
    // Manual reset: wakes every thread waiting at this instant and leaves the
    // event reset. Auto reset: wakes one waiting thread, if any; the event
    // stays reset either way.
    bool Pulse();
    bool Signal() override { return Set(); }
    bool IsManualReset() const { return manual_; }

protected:
    bool IsSignalledFor(uint32_t threadId) const override;
    void ConsumeFor(uint32_t threadId) override;

private:
    const bool manual_;
    bool signalled_;
};

class Semaphore : public Waitable {
public:
    // Signalled while count > 0. Counts must satisfy 0 <= initial <= maximum
    // and maximum > 0; IsValid tells whether they did.
    Semaphore(int32_t initialCount, int32_t maximumCount);
    ~Semaphore() override;
    bool IsValid() const { return maximum_ > 0; }
    // Adds count (> 0); fails and changes nothing when the result would pass
    // the maximum. previous (optional) receives the count before the release.
    bool Release(int32_t count, int32_t *previous = nullptr);
    bool Signal() override { return Release(1); }
    int32_t Count() const;

protected:
    bool IsSignalledFor(uint32_t threadId) const override;
    void ConsumeFor(uint32_t threadId) override;

private:
    int32_t count_;
    int32_t maximum_;
};

// A recursive mutex: the owner may take it again; each take needs a release.
class Mutex : public Waitable {
public:
    Mutex();
    ~Mutex() override;
    // Releases one take of the calling thread; fails when the caller does not
    // own the mutex.
    bool Release();
    bool Signal() override { return Release(); }
    // Owner thread id (0 when free) and its take count.
    uint32_t Owner() const;
    uint32_t Recursion() const;

protected:
    bool IsSignalledFor(uint32_t threadId) const override;
    void ConsumeFor(uint32_t threadId) override;

private:
    uint32_t owner_ = 0;
    uint32_t count_ = 0;
};

// A thread of execution. It is created held (suspended): it runs nothing of
// its procedure until Resume. The handle is signalled when the procedure has
// returned; waiting on it does not consume anything.
class ThreadHandle : public Waitable {
public:
    using Entry = unsigned int (*)(void *);

    ThreadHandle();
    // Joins the thread (it must have ended or be about to end).
    ~ThreadHandle() override;

    // Creates the thread, held until Resume. False when the system refused
    // to create it.
    bool Start(Entry entry, void *argument);
    // Lets a held thread run. False when there is no thread.
    bool Resume();
    // True once the entry has returned; its result is then in exitCode.
    bool HasEnded(unsigned int *exitCode = nullptr) const;
    // Linux id of the thread (0 before it has started running).
    uint32_t ThreadId() const;
    // Waits for the thread's end (no limit) and joins it. Must not be called
    // on the thread itself.
    void Join();

protected:
    bool IsSignalledFor(uint32_t threadId) const override;
    void ConsumeFor(uint32_t threadId) override;

private:
    static void Run(ThreadHandle *self, Entry entry, void *argument);
    struct Impl;
    Impl *impl_;
};

} // namespace Vok::Platform
