/*
 * Keeps the exit-callback stack in a fixed array, emptied by one atexit handler, and the main
 * thread's id in an atomic that any thread can check.
 */
#include "vokbase/Kernel.h"

#include "vokbase/platform/Platform.h"

#include <atomic>
#include <cstdlib>

namespace Vok {
namespace {

ExitCallbacks::Callback g_callbacks[ExitCallbacks::kCapacity];
int g_count = 0;
bool g_registered = false;
std::atomic<uint32_t> g_mainThread{0};

} // namespace

void ExitCallbacks::Push(Callback callback) {
    // A full stack traps at once instead of silently dropping the callback.
    if (g_count >= kCapacity) __builtin_trap();
    if (!g_registered) {
        g_registered = true;
        std::atexit(&ExitCallbacks::Run);
    }
    g_callbacks[g_count++] = callback;
}

void ExitCallbacks::Run() {
    // The count drops before each call, so a callback pushed while Run is working is run as well.
    while (g_count > 0) {
        --g_count;
        g_callbacks[g_count]();
    }
}

int ExitCallbacks::Count() { return g_count; }

uint32_t MainThreadId() { return g_mainThread.load(); }
void SetMainThreadId(uint32_t id) { g_mainThread.store(id); }
bool IsMainThread() { return g_mainThread.load() == Platform::CurrentThreadId(); }

} // namespace Vok
