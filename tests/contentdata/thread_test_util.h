#pragma once
// Helpers of the multi-threaded tests: bounded waits, threads that must end
// within a bound, a one-shot signal and a capture of the log's console copy.
// No wait here is without a limit: a thread that does not end within its
// bound fails the test and ends the program instead of hanging it.
#include "common/log_capture.h"
#include "vokbase/Log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace threadtest {

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls pred every ms until it holds or timeoutMs passed.
inline bool WaitUntil(const std::function<bool()> &pred, int timeoutMs = 5000) {
    const auto start = Clock::now();
    while (!pred()) {
        if (MsSince(start) > timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A thread that must end within a bound. Join fails the test when it does
// not; the destructor then ends the program rather than hang it.
class TestThread {
public:
    explicit TestThread(std::function<void()> body) {
        thread_ = std::thread([this, body = std::move(body)] {
            body();
            std::lock_guard<std::mutex> lk(m_);
            done_ = true;
            cv_.notify_all();
        });
    }
    TestThread(const TestThread &) = delete;
    TestThread &operator=(const TestThread &) = delete;
    bool Done() {
        std::lock_guard<std::mutex> lk(m_);
        return done_;
    }
    bool Join(int timeoutMs = 5000) {
        if (!thread_.joinable())
            return true;
        std::unique_lock<std::mutex> lk(m_);
        if (!cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return done_; })) {
            ADD_FAILURE() << "thread did not end within " << timeoutMs << " ms";
            return false;
        }
        lk.unlock();
        thread_.join();
        return true;
    }
    ~TestThread() {
        if (thread_.joinable() && !Join(10000)) {
            std::fprintf(stderr, "a test thread hangs; ending the test program\n");
            std::fflush(stderr);
            std::_Exit(3);
        }
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// A one-shot signal between threads (a gate that calls wait at); waits are
// bounded.
class Signal {
public:
    void Set() {
        std::lock_guard<std::mutex> lk(m_);
        set_ = true;
        cv_.notify_all();
    }
    bool Wait(int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return set_; });
    }
    bool IsSet() {
        std::lock_guard<std::mutex> lk(m_);
        return set_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

using testutil::LogCapture;

} // namespace threadtest
