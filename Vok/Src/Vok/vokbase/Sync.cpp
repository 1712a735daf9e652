/*
 * Puts the platform waitables behind one SyncObject interface. Each subclass stores its Platform
 * object in handle_, Lock waits on it, and Unlock depends on the class. SingleLock and MultiLock
 * record which locks they hold, so that their destructors release them. The Time functions read
 * the platform clocks, with a process-wide fixed-time switch and a strictly rising stamp.
 */
#include "vokbase/Sync.h"

#include "vokbase/platform/NativeSync.h"
#include "vokbase/platform/Platform.h"

#include <atomic>
#include <mutex>

namespace Vok {

// ---------------------------------------------------------------- SyncObject

SyncObject::~SyncObject() { delete handle_; }
// MultiLock reads this pointer as a Platform::Waitable.
SyncObject::operator void *() const { return handle_; }
bool SyncObject::Lock(uint32_t timeout) { return handle_ ? handle_->Wait(timeout) : false; }
// The base class has nothing to release and reports failure; SingleLock then keeps counting itself
// locked.
bool SyncObject::Unlock(int32_t) { return false; }
bool SyncObject::Unlock() { return false; }
bool SyncObject::Signal() { return handle_ ? handle_->Signal() : false; }

// ---------------------------------------------------------------- Mutex

Mutex::Mutex() { handle_ = new Platform::Mutex; }
bool Mutex::Unlock(int32_t) { return Unlock(); }
bool Mutex::Unlock() { return static_cast<Platform::Mutex *>(handle_)->Release(); }

// ---------------------------------------------------------------- Semaphore

Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount, const char *) {
    Platform::Semaphore *s = new Platform::Semaphore(initialCount, maximumCount);
    // An invalid platform semaphore is deleted and handle_ stays null, so Lock and Unlock on it
    // return false.
    if (s->IsValid()) {
        handle_ = s;
    } else {
        delete s;
    }
}

bool Semaphore::Unlock(int32_t count) {
    return handle_ ? static_cast<Platform::Semaphore *>(handle_)->Release(count) : false;
}

bool Semaphore::Unlock() { return Unlock(1); }

// ---------------------------------------------------------------- WEvent

WEvent::WEvent(bool manualReset, bool initialState, const char *) {
    handle_ = new Platform::Event(manualReset, initialState);
}

bool WEvent::Set() { return static_cast<Platform::Event *>(handle_)->Set(); }
bool WEvent::Pulse() { return static_cast<Platform::Event *>(handle_)->Pulse(); }
bool WEvent::Reset() { return static_cast<Platform::Event *>(handle_)->Reset(); }
bool WEvent::Unlock(int32_t) { return false; }
// An event lock is only a wait, so releasing succeeds at once and lets the lock objects clear
// their flag.
bool WEvent::Unlock() { return true; }

// ---------------------------------------------------------------- CriticalSection

struct CriticalSection::Impl {
    // Recursive: the owning thread may Lock again and needs one Unlock for each Lock.
    std::recursive_mutex mutex;
};

CriticalSection::CriticalSection(const char *) : section_(new Impl) {}
CriticalSection::~CriticalSection() { delete section_; }
// The timeout is ignored: the call blocks until the mutex is owned and always returns true.
bool CriticalSection::Lock(uint32_t) {
    section_->mutex.lock();
    return true;
}
bool CriticalSection::Unlock() {
    section_->mutex.unlock();
    return true;
}

// ---------------------------------------------------------------- SingleLock

SingleLock::SingleLock(SyncObject *object, bool initialLock) : object_(object) {
    if (initialLock) Lock();
}

SingleLock::~SingleLock() { Unlock(); }

bool SingleLock::Lock(uint32_t timeout) {
    // A second Lock on a lock already held does not wait again, so a single Unlock balances both.
    if (locked_) return true;
    if (!object_) return false;
    locked_ = object_->Lock(timeout);
    return locked_;
}

bool SingleLock::Unlock() {
    // locked_ stays true when the object refuses to release; the result tells whether the lock is
    // now free.
    if (locked_) locked_ = !object_->Unlock();
    return !locked_;
}

// ---------------------------------------------------------------- MultiLock

MultiLock::MultiLock(SyncObject *const *objects, uint32_t count, bool initialLock) {
    if (objects && count > 0) {
        count_ = count;
        objects_ = new SyncObject *[count];
        handles_ = new Platform::Waitable *[count];
        locked_ = new bool[count];
        for (uint32_t i = 0; i < count; ++i) {
            objects_[i] = objects[i];
            // operator void * gives back the Waitable pointer it was made from.
            handles_[i] = objects[i] ? static_cast<Platform::Waitable *>(static_cast<void *>(*objects[i])) : nullptr;
            locked_[i] = false;
        }
    }
    if (initialLock) Lock();
}

MultiLock::~MultiLock() {
    // Released before the arrays are deleted, because Unlock reads them.
    Unlock();
    delete[] objects_;
    delete[] handles_;
    delete[] locked_;
}

uint32_t MultiLock::Lock(uint32_t timeout, bool waitForAll) {
    // With no objects (null or a zero count given to the constructor) or more than the platform
    // can wait on, the call fails without waiting.
    if (count_ == 0 || count_ > uint32_t(Platform::kMaxWaitObjects)) return kWaitFailed;
    const uint32_t result = Platform::WaitForMultiple(handles_, int(count_), waitForAll, timeout);
    if (result == Platform::kWaitFailed || result == Platform::kWaitTimeout) return result;
    if (waitForAll) {
        for (uint32_t i = 0; i < count_; ++i) locked_[i] = true;
    } else if (result - Platform::kWaitObject0 < count_) {
        locked_[result - Platform::kWaitObject0] = true;
    }
    return result;
}

bool MultiLock::Unlock() {
    for (uint32_t i = 0; i < count_; ++i)
        if (locked_[i] && objects_[i]->Unlock()) locked_[i] = false;
    return true;
}

bool MultiLock::IsLocked(uint32_t index) const { return index < count_ && locked_[index]; }

// ---------------------------------------------------------------- Time

namespace {
std::atomic<bool> g_fixedTime{false};
std::atomic<uint32_t> g_fixedTimeMs{0};
std::atomic<uint64_t> g_lastStamp{0};
} // namespace

void Time::Delay(uint32_t ms) { Platform::SleepMs(ms); }

double Time::GetSeconds() { return Platform::MonotonicSeconds(); }

uint32_t Time::Ms() { return uint32_t(Platform::MonotonicMs()); }

uint32_t Time::Deadline() {
    if (g_fixedTime.load()) {
        // Kept exactly as the kernel has always computed it: the fixed time
        // is multiplied by 0.001 and then 10 is added. The units do not
        // agree (the result is seconds plus ten, not milliseconds plus ten);
        // whoever uses fixed-time mode must expect this value.
        return uint32_t(double(g_fixedTimeMs.load()) * 0.001 + 10);
    }
    // Wraps modulo 2^32 together with Ms, which itself wraps about every 49.7 days.
    return Ms() + 10;
}

void Time::SetFixedTime(bool enabled, uint32_t timeMs) {
    g_fixedTimeMs.store(timeMs);
    // The time is stored before the flag, so a Deadline that sees the flag set also reads this
    // time.
    g_fixedTime.store(enabled);
}

bool Time::IsFixedTime() { return g_fixedTime.load(); }

uint64_t Time::TimeStamp() {
    const uint64_t now = Platform::FileTimeNow();
    uint64_t last = g_lastStamp.load();
    uint64_t next;
    do {
        // The stamp never goes back or repeats: when the clock has not passed the last stamp (for
        // example last 1000 and now 1000), the stamp is 1001. A failed exchange reloads last and
        // retries.
        next = now > last ? now : last + 1;
    } while (!g_lastStamp.compare_exchange_weak(last, next));
    return next;
}

} // namespace Vok
