#pragma once
// The compiler's message queue: every message of a run, in the order it was
// reported, printed to the console and the build log when the run ends.
// Utils::Queue is the ring of pointers underneath; MessageQueue copies each
// text into its own frame memory and queues the copy.
#include "contentdata/UtilsPool.h"

#include <cstdint>

namespace Utils {

// A ring buffer of pointers. When full it grows: the new array takes the
// entries from the read position to the end of the old one, then those from
// its start to the write position; the read position becomes 0 and the write
// position the count. It starts at kGrowth entries and then doubles, so a
// run of many messages copies each pointer a bounded number of times (a
// fixed step of 128 made queueing n messages take time in n squared).
class Queue {
public:
    static constexpr int32_t kGrowth = 128;

    Queue() = default;
    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;
    ~Queue();

    // False only when the ring is full and cannot grow.
    bool Push(void *item);
    // The oldest entry, or null when the queue is empty.
    void *Pop();
    // Forgets the newest entry (none when empty).
    void DropNewest();
    // The entry at the given distance from the oldest (at < Count()).
    void *&At(int32_t at) { return items_[(read_ + at) % capacity_]; }
    void Clear();

    int32_t Count() const { return count_; }
    int32_t Capacity() const { return capacity_; }
    int32_t ReadPosition() const { return read_; }
    int32_t WritePosition() const { return write_; }

private:
    bool Grow();

    void **items_ = nullptr;
    int32_t read_ = 0;
    int32_t write_ = 0;
    int32_t count_ = 0;
    int32_t capacity_ = 0;
};

} // namespace Utils

namespace GSCompiler {

class MessageQueue {
public:
    // Texts live in frames of this size; a longer text is cut to fit one.
    static constexpr uint32_t kFrameSize = 2048;

    MessageQueue() : texts_(kFrameSize) {}

    // Queues a copy of text (a null text queues nothing).
    void Add(const char *text);
    // A reserved place: its number in queueing order and the empty text of
    // its own that stands there until it is filled.
    struct Place {
        int64_t at = -1;
        const char *mark = nullptr;
    };
    // Queues an empty text to be filled in later (a message whose place in
    // the order is known before its text, such as a statement's whose line
    // is read after its inner statements' messages); at is -1 when it could
    // not be queued.
    Place Reserve();
    // Puts a copy of text in the place of a reserved entry still queued
    // (one read or taken back since is left alone, whatever stands there
    // now).
    void Fill(const Place &place, const char *text);
    // The oldest text, or null when none is left.
    const char *Next() {
        const char *text = static_cast<const char *>(queue_.Pop());
        if (text) ++read_;
        return text;
    }
    int32_t Count() const { return queue_.Count(); }
    // Forgets the newest texts until count are left.
    void Truncate(int32_t count) {
        while (queue_.Count() > count && queue_.Count() > 0) {
            queue_.DropNewest();
            --queued_;
        }
    }

private:
    char *Copy(const char *text);
    Utils::FrameMemory texts_;
    Utils::Queue queue_;
    int64_t queued_ = 0; // entries ever queued (less those taken back)
    int64_t read_ = 0;   // entries read
};

} // namespace GSCompiler
