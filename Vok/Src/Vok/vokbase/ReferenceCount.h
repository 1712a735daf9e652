#pragma once
// Vok::ReferenceCount: base class of objects that live while they are
// referenced. The count is changed by atomic operations, from any thread.
//
// A new object starts with the count 0; whoever keeps it calls AddReference,
// and the ReleaseReference that brings the count back to 0 deletes it
// through DeleteThis.
#include <atomic>
#include <cstdint>

namespace Vok {

class ReferenceCount {
public:
    ReferenceCount() = default;
    // A copy is a new object: it starts unreferenced.
    ReferenceCount(const ReferenceCount &) : count_(0) {}
    // Assignment leaves the count of the target alone.
    ReferenceCount &operator=(const ReferenceCount &) { return *this; }

    // Deletes the object (through the virtual destructor).
    virtual void DeleteThis();
    virtual ~ReferenceCount();

    // Raises the count; returns the new count.
    int32_t AddReference();
    // Lowers the count and, when it reaches 0, calls DeleteThis. True when
    // the object was deleted.
    bool ReleaseReference();

    int32_t GetReferenceCount() const { return count_.load(std::memory_order_acquire); }

private:
    std::atomic<int32_t> count_{0};
};

} // namespace Vok
