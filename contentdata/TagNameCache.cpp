/*
 * Keeps a fixed, power-of-two array of atomic entry pointers. Each slot is filled at most once, by
 * compare-exchange, and entries are freed only by the destructor, so a returned reference stays
 * valid while the cache lives.
 */
#include "contentdata/TagNameCache.h"

#include <cstring>

// Example: 300 slots gives n 512 and mask 511. A request of 0 or 1 gives a single slot, and the
// cap keeps at most 2^20 slots.
TagNameCache::TagNameCache(uint32_t slots) {
    uint32_t n = 1;
    while (n < slots && n < (1u << 20)) n <<= 1;
    mask_ = n - 1;
    slots_.reset(new std::atomic<Entry *>[n]);
    for (uint32_t i = 0; i < n; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
}

TagNameCache::~TagNameCache() {
    for (uint32_t i = 0; i <= mask_; ++i) delete slots_[i].load(std::memory_order_relaxed);
}

const Vok::PString &TagNameCache::Get(const char *bytes, uint32_t length, Vok::PString &spare) {
    if (!bytes || length == 0) {
        spare = Vok::PString();
        return spare;
    }
    std::atomic<Entry *> &slot = slots_[Hash(bytes, length) & mask_];
    Entry *e = slot.load(std::memory_order_acquire);
    if (e) {
        if (e->length == length && std::memcmp(e->text, bytes, length) == 0) return e->name;
        spare = Vok::PString(bytes, int(length));
        return spare;
    }
    auto *fresh = new Entry{Vok::PString(bytes, int(length)), nullptr, 0};
    fresh->text = fresh->name;
    fresh->length = uint32_t(fresh->name.Length());
    Entry *expected = nullptr;
    // When the exchange is lost, the other thread's entry stays in the slot, and this name reaches
    // the caller through spare instead.
    if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh->name;
    // Another thread filled the slot first.
    spare = fresh->name;
    delete fresh;
    return spare;
}
