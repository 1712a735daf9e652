#pragma once
// Synchronisation objects with one virtual interface, so that code can lock,
// wait on and release any of them alike, the scoped lock helpers and the
// kernel's time helpers. Threads are in Thread.h.
//
// The kinds and what their virtual operations do:
//
//   operation        SyncObject      Mutex          Semaphore        WEvent        CriticalSection
//   destructor       closes handle   as base        as base          as base       frees the section
//   operator void *  the handle      as base        as base          as base       as base (null)
//   Lock(timeout)    waits, true     as base        as base          as base       always true, no time-out
//                    when signalled
//   Unlock(count)    false           release        release by count false         false
//   Unlock()         false           release        release by 1     true, no-op   leave; true
#include <cstdint>

namespace Vok {

namespace Platform {
class Waitable;
}

// Infinite time-out for Lock.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Results of MultiLock::Lock, in the Windows style.
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

class SyncObject {
public:
    SyncObject() = default;
    SyncObject(const SyncObject &) = delete;
    SyncObject &operator=(const SyncObject &) = delete;
    // Closes the native object; threads still waiting on it fail their wait.
    virtual ~SyncObject();

    // The native waitable object, or null when there is none.
    virtual operator void *() const;
    // Waits up to timeout ms; true when the object was signalled (and taken:
    // an auto-reset event resets, a semaphore's count drops, a mutex becomes
    // owned). False at once when there is no native object.
    virtual bool Lock(uint32_t timeout = kInfinite);
    virtual bool Unlock(int32_t count);
    virtual bool Unlock();

    // Waits for the object (the same as Lock).
    bool Wait(uint32_t timeout = kInfinite) { return Lock(timeout); }
    // Signals the native object in its own way: sets an event, releases a
    // semaphore by one or a mutex owned by the caller. False when there is no
    // native object or it cannot be signalled.
    bool Signal();

protected:
    Platform::Waitable *handle_ = nullptr;
};

// A recursive mutex; only its owner can release it, once per take. Made
// without a name.
class Mutex : public SyncObject {
public:
    Mutex();
    bool Unlock(int32_t count) override; // releases once; the count is not used
    bool Unlock() override;
};

// A counting semaphore. The counts are the initial and the maximum count;
// counts that do not satisfy 0 <= initial <= maximum, maximum > 0 make no
// native object (every Lock and Unlock then fails). The name is accepted and
// not used: the semaphore is private to the process.
class Semaphore : public SyncObject {
public:
    Semaphore(int32_t initialCount, int32_t maximumCount, const char *name = nullptr);
    // Releases by count; fails and changes nothing past the maximum.
    bool Unlock(int32_t count) override;
    bool Unlock() override;
};

// An event. The name is accepted and not used: the event is private to the
// process.
class WEvent : public SyncObject {
public:
    explicit WEvent(bool manualReset = false, bool initialState = false, const char *name = nullptr);
    bool Set();
    // Manual reset: releases every thread waiting now and leaves the event
    // reset. Auto reset: releases one waiting thread, if any.
    bool Pulse();
    bool Reset();
    bool Unlock(int32_t count) override; // false
    bool Unlock() override;              // true, does nothing
};

// A recursive lock that cannot time out.
class CriticalSection : public SyncObject {
public:
    explicit CriticalSection(const char *name = nullptr);
    ~CriticalSection() override;
    bool Lock(uint32_t timeout = kInfinite) override; // always true, the timeout is ignored
    bool Unlock() override;                           // true
    using SyncObject::Unlock;

private:
    struct Impl;
    Impl *section_;
};

// Locks one object for a scope.
class SingleLock {
public:
    explicit SingleLock(SyncObject *object, bool initialLock = false);
    SingleLock(const SingleLock &) = delete;
    SingleLock &operator=(const SingleLock &) = delete;
    // Unlocks when locked.
    ~SingleLock();

    // Locks the object; true when it is locked. A lock already held is kept
    // and not taken a second time.
    bool Lock(uint32_t timeout = kInfinite);
    // When locked, calls the object's Unlock and stays locked only when that
    // failed. True when no longer locked.
    bool Unlock();
    bool IsLocked() const { return locked_; }

private:
    SyncObject *object_;
    bool locked_ = false;
};

// Waits for several objects at once, through their native objects (taken
// with operator void * when the lock is made; for a Thread that is its stop
// event).
class MultiLock {
public:
    MultiLock(SyncObject *const *objects, uint32_t count, bool initialLock = false);
    MultiLock(const MultiLock &) = delete;
    MultiLock &operator=(const MultiLock &) = delete;
    // Unlocks every object marked locked.
    ~MultiLock();

    // Waits up to timeout ms for all objects (waitForAll) or any of them.
    // Returns kWaitObject0 (all) or kWaitObject0 + index of the object taken
    // (any) and marks what was taken as locked; kWaitTimeout when the time
    // ran out; kWaitFailed when an object has no native object, for more
    // than 64 objects, or for the same object twice in a wait for all.
    uint32_t Lock(uint32_t timeout = kInfinite, bool waitForAll = true);
    // Calls Unlock of each object marked locked and clears the mark when it
    // succeeded. True.
    bool Unlock();
    bool IsLocked(uint32_t index) const;

private:
    SyncObject **objects_ = nullptr;
    Platform::Waitable **handles_ = nullptr;
    bool *locked_ = nullptr;
    uint32_t count_ = 0;
};

class Time {
public:
    // Sleeps ms milliseconds.
    static void Delay(uint32_t ms);
    // Monotonic seconds with sub-millisecond resolution.
    static double GetSeconds();
    // Monotonic milliseconds, 32 bits wide like the system's millisecond
    // clock: it wraps after 49.7 days, so compare differences, not values.
    static uint32_t Ms();
    // The current time in milliseconds plus 10: Ms() + 10, or in fixed-time
    // mode the stored fixed time x 0.001 + 10.
    static uint32_t Deadline();
    // Fixed-time mode: Deadline is computed from the stored time instead of
    // the clock (for deterministic runs).
    static void SetFixedTime(bool enabled, uint32_t timeMs = 0);
    static bool IsFixedTime();
    // The wall-clock time in FILETIME units (100 ns since 1601-01-01 UTC),
    // strictly increasing from one call to the next within the process.
    static uint64_t TimeStamp();
};

} // namespace Vok
