/*
 * Keeps one queue per thread id in a registry that is never freed; Post only looks a queue up,
 * while the owning thread's calls make one on demand. Each queue has its own mutex and condition
 * variable, so the registry lock is held only to look up, add or erase. A shared pointer keeps a
 * queue alive for a post or wait that outlasts Remove.
 */
#include "vokbase/platform/MessageQueue.h"

#include "vokbase/platform/Platform.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace Vok::Platform {
namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<ThreadMessage> messages;
};

struct Registry {
    std::mutex mutex;
    std::map<uint32_t, std::shared_ptr<Queue>> queues;
};

Registry &registry() {
    static Registry *r = new Registry; // outlives exit-time posts
    return *r;
}

std::shared_ptr<Queue> find(uint32_t threadId, bool create) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.queues.find(threadId);
    if (it != r.queues.end()) return it->second;
    if (!create) return nullptr;
    auto q = std::make_shared<Queue>();
    r.queues[threadId] = q;
    return q;
}

} // namespace

void MessageQueue::Ensure() { find(CurrentThreadId(), true); }

bool MessageQueue::Post(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // No queue is made here, so a post to a thread that has never called Ensure, Peek or Wait
    // fails.
    auto q = find(threadId, false);
    if (!q) return false;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        q->messages.push_back(ThreadMessage{message, wParam, lParam});
    }
    q->cv.notify_all();
    return true;
}

bool MessageQueue::Peek(ThreadMessage &out, bool remove) {
    auto q = find(CurrentThreadId(), true);
    std::lock_guard<std::mutex> lock(q->mutex);
    if (q->messages.empty()) return false;
    out = q->messages.front();
    if (remove) q->messages.pop_front();
    return true;
}

bool MessageQueue::Wait(uint32_t timeoutMs) {
    auto q = find(CurrentThreadId(), true);
    std::unique_lock<std::mutex> lock(q->mutex);
    // The predicate checks the queue first, so a message posted before the wait began returns true
    // at once.
    return q->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !q->messages.empty(); });
}

void MessageQueue::Remove() {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.queues.erase(CurrentThreadId());
}

} // namespace Vok::Platform
