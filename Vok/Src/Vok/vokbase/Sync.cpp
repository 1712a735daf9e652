#include "vokbase/Sync.h"

#include <mutex>

namespace Vok {

SyncObject::~SyncObject() = default;
SyncObject::operator void *() const { return handle_; }
bool SyncObject::Lock(uint32_t) { return false; }
bool SyncObject::Unlock(int32_t) { return false; }
bool SyncObject::Unlock() { return false; }

struct CriticalSection::Impl {
    std::recursive_mutex mutex;
};

CriticalSection::CriticalSection(const char *) : section_(new Impl) {}
CriticalSection::~CriticalSection() { delete section_; }
bool CriticalSection::Lock(uint32_t) {
    section_->mutex.lock();
    return true;
}
bool CriticalSection::Unlock() {
    section_->mutex.unlock();
    return true;
}

} // namespace Vok
