/*
 * Hands out temporary-file counters process-wide, starting at 1, from any thread.
 */
#include "vokbase/File.h"

#include <atomic>

namespace Vok {

uint32_t File::NextTempCounter() {
    static std::atomic<uint32_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace Vok
