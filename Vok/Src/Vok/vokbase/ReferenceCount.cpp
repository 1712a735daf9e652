/*
 * Implements the atomic count: the release that brings it to zero uses acquire-release ordering,
 * then deletes through DeleteThis.
 */
#include "vokbase/ReferenceCount.h"

namespace Vok {

void ReferenceCount::DeleteThis() { delete this; }

ReferenceCount::~ReferenceCount() = default;

int32_t ReferenceCount::AddReference() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

bool ReferenceCount::ReleaseReference() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) - 1 == 0) {
        DeleteThis();
        return true;
    }
    return false;
}

} // namespace Vok
