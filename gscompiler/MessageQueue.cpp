/*
 * Keeps a run's messages in order. Utils::Queue is a growable ring of pointers; MessageQueue
 * copies each text, cut to kFrameSize - 1 characters, into frame memory and pushes the copy.
 * Reserve pushes an empty text of its own and returns that text with the entry's number in
 * queueing order. Fill later finds the entry by taking away the number of entries already read,
 * and it swaps in a copy only if the mark still stands there. Because queued_ and read_ count over
 * the whole run, a place stays usable across reads and growth.
 */
#include "gscompiler/MessageQueue.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

namespace Utils {

Queue::~Queue() { Clear(); }

void Queue::Clear() {
    delete[] items_;
    items_ = nullptr;
    read_ = write_ = count_ = capacity_ = 0;
}

bool Queue::Grow() {
    // Doubling past INT32_MAX would overflow, so the ring stops growing there and Push fails.
    if (capacity_ > INT32_MAX / 2) return false;
    const int32_t capacity = capacity_ == 0 ? kGrowth : capacity_ * 2;
    void **items = new (std::nothrow) void *[size_t(capacity)];
    if (!items) return false;
    int32_t n = 0;
    if (count_ > 0) {
        // From the read position to the end, then from the start to the
        // write position (the ring is full, so the two runs hold every entry).
        for (int32_t i = read_; i < capacity_; ++i) items[n++] = items_[i];
        for (int32_t i = 0; i < write_; ++i) items[n++] = items_[i];
    }
    delete[] items_;
    items_ = items;
    capacity_ = capacity;
    read_ = 0;
    // Grow runs only when the ring is full, so the entries now fill 0 to count_ - 1. For example,
    // 128 entries with read_ at 5 become slots 0 to 127 of 256, with write_ at 128.
    write_ = count_;
    return true;
}

bool Queue::Push(void *item) {
    if (count_ == capacity_ && !Grow()) return false;
    items_[write_] = item;
    write_ = (write_ + 1) % capacity_;
    ++count_;
    return true;
}

void *Queue::Pop() {
    if (count_ == 0) return nullptr;
    void *item = items_[read_];
    read_ = (read_ + 1) % capacity_;
    --count_;
    return item;
}

void Queue::DropNewest() {
    if (count_ == 0) return;
    // Steps the write position back one place, wrapping: write_ 0 with capacity 128 becomes 127.
    write_ = (write_ + capacity_ - 1) % capacity_;
    --count_;
}

} // namespace Utils

namespace GSCompiler {

char *MessageQueue::Copy(const char *text) {
    size_t length = std::strlen(text);
    if (length > kFrameSize - 1) length = kFrameSize - 1;
    char *copy = static_cast<char *>(texts_.Alloc(length + 1, 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

void MessageQueue::Add(const char *text) {
    if (!text) return;
    char *copy = Copy(text);
    if (copy && queue_.Push(copy)) ++queued_;
}

MessageQueue::Place MessageQueue::Reserve() {
    // An empty text of its own: the place is known by it.
    char *mark = Copy("");
    if (!mark || !queue_.Push(mark)) return {};
    return {queued_++, mark};
}

void MessageQueue::Fill(const Place &place, const char *text) {
    // place.at - read_ is the entry's distance from the oldest entry. For example, place 7 with 5
    // entries read gives At(2).
    if (!text || !place.mark || place.at < read_ || place.at >= queued_) return;
    void *&entry = queue_.At(int32_t(place.at - read_));
    // If the entry was taken back and another pushed since, a different pointer stands here and
    // nothing changes.
    if (entry != place.mark) return;
    if (char *copy = Copy(text)) entry = copy;
}

} // namespace GSCompiler
