#pragma once
// Per-thread message queues: what Windows posts to a thread (the callback
// queue's wake-up, the database's notices) is posted here and drained by the
// owning thread while it waits.
#include <cstdint>

namespace Vok::Platform {

struct ThreadMessage {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

class MessageQueue {
public:
    // Gives the calling thread a queue (as a thread's first message call does
    // on Windows). Posts to a thread without a queue fail.
    static void Ensure();
    // Posts a message to the thread's queue; false when the thread has none.
    static bool Post(uint32_t threadId, uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);
    // Takes (or only reads, when remove is false) the oldest message of the
    // calling thread's queue; false when it is empty.
    static bool Peek(ThreadMessage &out, bool remove = true);
    // Waits up to timeoutMs for a message on the calling thread's queue;
    // true when one is waiting.
    static bool Wait(uint32_t timeoutMs);
    // Drops the calling thread's queue and its messages.
    static void Remove();
};

} // namespace Vok::Platform
