#pragma once
// The switch every kill test reads: MORVEX_KILL_SWEEP=full kills a run at
// each of its points instead of the sample a test run tries by default.
// The earlier spellings MORVEX_KILL_SWEEP=1 and KELVARO_KILL_SWEEP=full
// still work.
#include <cstdlib>
#include <cstring>

namespace killsweep {

inline bool Full() {
    const char *sweep = std::getenv("MORVEX_KILL_SWEEP");
    if (sweep && (std::strcmp(sweep, "full") == 0 || std::strcmp(sweep, "1") == 0)) return true;
    const char *older = std::getenv("KELVARO_KILL_SWEEP");
    return older && std::strcmp(older, "full") == 0;
}

} // namespace killsweep
