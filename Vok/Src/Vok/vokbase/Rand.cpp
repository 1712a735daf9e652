/*
 * Implements the lagged exclusive-or generator, whose whole state is the main table plus a
 * position. Seed refills both tables and resets the position, so every later NextInt call replays
 * the same sequence from that point. Randomise only builds a seed from the clocks, the process id
 * and a call counter, then hands it to Seed.
 */
#include "vokbase/Rand.h"

#include "vokbase/Alloc.h"
#include "vokbase/platform/Platform.h"

#include <atomic>

namespace Vok {

namespace {

constexpr uint64_t kMultiplier = 6364136223846793005ull;
constexpr uint64_t kIncrement = 1442695040888963407ull;

// Spreads the bits of a clock reading over the whole word.
uint64_t Mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Counts Randomise calls in this process, so two calls that read identical clock values still mix
// in different counts and get different seeds.
std::atomic<uint64_t> g_randomiseCount{0};

} // namespace

Rand::Rand() {
    table_ = static_cast<uint32_t *>(Alloc::New(tableSize_ * sizeof(uint32_t)));
    second_ = static_cast<uint32_t *>(Alloc::New(secondSize_ * sizeof(uint32_t)));
    Seed(kDefaultSeed);
}

Rand::~Rand() {
    Alloc::Delete(table_);
    Alloc::Delete(second_);
}

void Rand::Seed(uint64_t seed) {
    uint64_t state = seed;
    auto next = [&state] {
        state = state * kMultiplier + kIncrement;
        return uint32_t(state >> 32);
    };
    for (uint32_t i = 0; i < tableSize_; ++i) table_[i] = next();
    for (uint32_t i = 0; i < secondSize_; ++i) second_[i] = next();
    uint32_t mask = 0xFFFFFFFFu;
    uint32_t bit = 0x80000000u;
    for (uint32_t j = 0; j < 32; ++j) {
        // Runs over words 3, 10, ... 220, all inside the 250-word table; each later word keeps one
        // fewer of its high random bits.
        uint32_t k = 7 * j + 3;
        table_[k] = (table_[k] & mask) | bit;
        mask >>= 1;
        bit >>= 1;
    }
    position_ = 0;
}

void Rand::Randomise() {
    uint64_t seed = Platform::FileTimeNow();
    seed ^= Mix(uint64_t(Platform::MonotonicSeconds() * 1e9));
    seed ^= uint64_t(uint32_t(Platform::CurrentProcessId())) << 32;
    seed = Mix(seed + g_randomiseCount.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
    Seed(seed);
}

int Rand::NextInt() {
    uint32_t j = position_ - lag_;
    // Unsigned wrap-around: at position 0, j becomes 2^32 - 147, and adding 250 wraps it to 103.
    if (position_ < lag_) j += tableSize_;
    uint32_t result = table_[j] ^ table_[position_];
    table_[position_] = result;
    position_ = position_ < tableSize_ - 1 ? position_ + 1 : 0;
    return int(result);
}

int Rand::NextInt(int lo, int hi) {
    if (hi <= lo) return lo;
    const uint64_t span = uint64_t(int64_t(hi) - int64_t(lo));
    const uint64_t r = uint32_t(NextInt());
    // r * span stays below 2^64 because both are below 2^32; for example lo 0, hi 6 and r
    // 0x80000000 give 0 + (0x80000000 * 6 >> 32) = 3.
    return int(int64_t(lo) + int64_t((r * span) >> 32));
}

Rand &GlobalRand() {
    // A function-local static, so the language runs its first initialisation once even when
    // threads race to call this.
    static Rand *rand = new Rand(); // never destroyed: usable until the process ends
    return *rand;
}

} // namespace Vok
