#pragma once
// Vok::Array: a growable contiguous array whose capacity grows in steps of N
// elements. Fields in order: count (int32), capacity (int32), items (a
// Vok::Alloc block of capacity elements, or null).
//
// Add grows the storage when count + 1 exceeds the capacity: the new capacity
// is (count + 1 + N) rounded down to a multiple of N, the smallest multiple
// of N above count + 1 (128 for N = 128 and an empty array; an array with
// N = 8192 holds 8192 elements before its first growth to 16384).
#include "vokbase/Alloc.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace Vok {

template <typename T, int N>
class Array {
    static_assert(N >= 1, "the growth step is at least one element");
    static_assert(alignof(T) <= 16, "Vok::Alloc hands out 16-byte aligned blocks");

public:
    Array() = default;
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    Array(Array &&other) noexcept : count_(other.count_), capacity_(other.capacity_), items_(other.items_) {
        other.count_ = other.capacity_ = 0;
        other.items_ = nullptr;
    }
    Array &operator=(Array &&other) noexcept {
        if (this != &other) {
            Free();
            count_ = other.count_;
            capacity_ = other.capacity_;
            items_ = other.items_;
            other.count_ = other.capacity_ = 0;
            other.items_ = nullptr;
        }
        return *this;
    }
    // Destroys the elements, sets the count to 0 and frees the storage.
    ~Array() { Free(); }

    // Appends a copy of value, growing the storage first when it is full.
    // A capacity beyond the int32 range throws std::bad_alloc.
    void Add(const T &value) {
        if (int64_t(count_) + 1 > capacity_) {
            T copy(value); // value may be an element of this array
            Grow();
            new (items_ + count_) T(std::move(copy));
        } else {
            new (items_ + count_) T(value);
        }
        ++count_;
    }

    // For arrays of owned object pointers: deletes every non-null element,
    // then sets the count to 0. The storage stays.
    void DeleteAll() {
        static_assert(std::is_pointer_v<T>, "DeleteAll is for arrays of owned object pointers");
        for (int32_t i = 0; i < count_; ++i) {
            T p = items_[i];
            items_[i] = nullptr;
            delete p;
        }
        count_ = 0;
    }

    int32_t Count() const { return count_; }
    int32_t Capacity() const { return capacity_; }
    T *Items() { return items_; }
    const T *Items() const { return items_; }
    T &operator[](int32_t i) { return items_[i]; }
    const T &operator[](int32_t i) const { return items_[i]; }

private:
    void Grow() {
        const int64_t wanted = (int64_t(count_) + 1 + N) / N * N;
        if (wanted > INT32_MAX || uint64_t(wanted) > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        T *fresh = static_cast<T *>(Alloc::New(size_t(wanted) * sizeof(T)));
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (count_) std::memcpy(static_cast<void *>(fresh), static_cast<const void *>(items_), size_t(count_) * sizeof(T));
        } else {
            for (int32_t i = 0; i < count_; ++i) {
                new (fresh + i) T(std::move(items_[i]));
                items_[i].~T();
            }
        }
        Alloc::Delete(items_);
        items_ = fresh;
        capacity_ = int32_t(wanted);
    }

    void Free() {
        if constexpr (!std::is_trivially_destructible_v<T>)
            for (int32_t i = 0; i < count_; ++i) items_[i].~T();
        count_ = 0;
        capacity_ = 0;
        Alloc::Delete(items_);
        items_ = nullptr;
    }

    int32_t count_ = 0;
    int32_t capacity_ = 0;
    T *items_ = nullptr;
};

} // namespace Vok
