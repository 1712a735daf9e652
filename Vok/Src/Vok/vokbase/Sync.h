#pragma once
// Synchronisation objects with one virtual interface, so that code can lock,
// wait on and release any of them alike.
#include <cstdint>

namespace Vok {

namespace Platform {
class Waitable;
}

// Infinite time-out for Lock.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class SyncObject {
public:
    SyncObject() = default;
    SyncObject(const SyncObject &) = delete;
    SyncObject &operator=(const SyncObject &) = delete;
    virtual ~SyncObject();

    // The native waitable object, or null when there is none.
    virtual operator void *() const;
    // Waits up to timeout ms; true when the object was signalled.
    virtual bool Lock(uint32_t timeout = kInfinite);
    virtual bool Unlock(int32_t count);
    virtual bool Unlock();

protected:
    Platform::Waitable *handle_ = nullptr;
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

} // namespace Vok
