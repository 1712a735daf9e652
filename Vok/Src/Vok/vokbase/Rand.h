#pragma once
// Vok::Rand: the engine's general random number generator, a lagged
// exclusive-or generator over a table of 250 32-bit words with lag 147
// (the partner of the word at position p is the word at p - 147, wrapping,
// that is p + 103 modulo 250).
//
// Every generator starts in a defined state: position 0 and both tables
// filled from a fixed seed by Seed. Randomise seeds from the clock.
//
// Seed(s) fills the tables from a 64-bit linear congruential sequence:
//   state = s; for each word: state = state * 6364136223846793005
//   + 1442695040888963407 (modulo 2^64), word = state >> 32;
// first the 250 words of the table, then the 100 words of the second table.
// Then, so that the table can never fall into a state that only repeats
// itself, word 7j + 3 of the table (j = 0 to 31) gets bit 31 - j set and the
// bits above it cleared: those 32 words are linearly independent. The
// position becomes 0. The second table is kept filled; no operation draws
// from it.
#include <cstdint>

namespace Vok {

class Rand {
public:
    static constexpr uint32_t kLag = 147;
    static constexpr uint32_t kTableSize = 250;
    static constexpr uint32_t kSecondSize = 100;
    static constexpr uint64_t kDefaultSeed = 1;

    // Allocates both tables and seeds them with kDefaultSeed.
    Rand();
    Rand(const Rand &) = delete;
    Rand &operator=(const Rand &) = delete;
    ~Rand();

    // Refills the tables from seed (see above); position 0.
    void Seed(uint64_t seed);
    // Seeds from the clock (wall-clock FILETIME and the monotonic clock),
    // the process id and a per-process call counter.
    void Randomise();

    // The next word of the sequence:
    //   j = position - lag (+ table size when position < lag);
    //   result = table[j] XOR table[position]; table[position] = result;
    //   position = position + 1, or 0 after the last word.
    int NextInt();
    // A value in lo .. hi - 1 (the half-open range [lo, hi)), taken from the
    // high bits of NextInt: lo + (NextInt as unsigned x (hi - lo)) >> 32.
    // lo when hi <= lo.
    int NextInt(int lo, int hi);

    // The state, for tests and diagnostics.
    uint32_t Position() const { return position_; }
    const uint32_t *Table() const { return table_; }
    const uint32_t *SecondTable() const { return second_; }

private:
    uint32_t position_ = 0;
    uint32_t lag_ = kLag;
    uint32_t tableSize_ = kTableSize;
    uint32_t secondSize_ = kSecondSize;
    uint32_t zero_ = 0;
    uint32_t *table_ = nullptr;
    uint32_t *second_ = nullptr;
};

// The process-wide generator (made on first use).
Rand &GlobalRand();

} // namespace Vok
