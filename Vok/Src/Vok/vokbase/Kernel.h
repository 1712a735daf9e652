#pragma once
// The kernel's defined start and end: first-use initialisation, the
// exit-callback stack and the main thread's identity.
#include <cstdint>

namespace Vok {

class ExitCallbacks {
public:
    using Callback = void (*)();
    static constexpr int kCapacity = 1024;

    // Stores the callback on the stack; a push onto a full stack traps.
    static void Push(Callback callback);
    // Runs the callbacks last in, first out, emptying the stack. Registered
    // with atexit by the first Push.
    static void Run();
    static int Count();
};

// Runs once, on the first call from any static initialiser of the kernel:
// sets the character classification (ASCII, the code page's view of case),
// records the main thread and creates the pooled-string cache.
void KernelOnceInit();

// The kernel's main thread (recorded by KernelOnceInit) as a Linux thread id.
uint32_t MainThreadId();
void SetMainThreadId(uint32_t id);
bool IsMainThread();

} // namespace Vok
