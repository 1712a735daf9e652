// Overlapped loading: the worker loads the oldest request first; completing a
// request finishes it on the caller's thread, takes a queued one back and runs
// both steps here, waits for one the worker holds, and runs nothing for one
// that is done.
#include "kelvaro/plugins/OverlappedResource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Journal {
    std::mutex lock;
    std::vector<std::string> steps;
    void Note(const std::string &step) {
        std::lock_guard<std::mutex> guard(lock);
        steps.push_back(step);
    }
};

class Recorded : public OverlappedResource {
public:
    Recorded(Journal &journal, const char *tag, double created) : journal_(journal) {
        name = tag;
        creationTime = created;
    }
    bool Load() override {
        journal_.Note(std::string("load ") + static_cast<const char *>(name) + (std::this_thread::get_id() == main_ ? "@caller" : "@worker"));
        return loadResult;
    }
    bool Finish() override {
        journal_.Note(std::string("finish ") + static_cast<const char *>(name) + (std::this_thread::get_id() == main_ ? "@caller" : "@worker"));
        return finishResult;
    }
    bool loadResult = true;
    bool finishResult = true;

private:
    Journal &journal_;
    std::thread::id main_ = std::this_thread::get_id();
};

TEST(OverlappedResourceSystem, WorkerLoadsOldestFirstAndCallerFinishes) {
    Journal journal;
    OverlappedResourceSystem system(false);
    EXPECT_EQ(OverlappedResourceSystem::Get(), &system);
    Recorded b(journal, "b", 2.0), a(journal, "a", 1.0), c(journal, "c", 3.0);
    ASSERT_TRUE(system.Queue(&b));
    ASSERT_TRUE(system.Queue(&a));
    ASSERT_TRUE(system.Queue(&c));
    EXPECT_FALSE(system.Queue(&a)); // never twice
    EXPECT_EQ(a.GetState(), OverlappedResource::kQueued);
    system.Start();
    for (Recorded *r : {&a, &b, &c}) {
        system.Complete(r);
        EXPECT_EQ(r->GetState(), OverlappedResource::kDone);
    }
    // The worker may still be loading when a request is completed; whichever
    // thread loads, the loads follow the age order when the worker takes them
    // and every finish runs on the caller.
    std::vector<std::string> loads, finishes;
    for (const std::string &s : journal.steps) (s.rfind("load", 0) == 0 ? loads : finishes).push_back(s);
    ASSERT_EQ(finishes.size(), 3u);
    for (const std::string &f : finishes) EXPECT_NE(f.find("@caller"), std::string::npos) << f;
    ASSERT_EQ(loads.size(), 3u);
    EXPECT_EQ(loads[0].substr(0, 6), "load a");
}

TEST(OverlappedResourceSystem, CompletingAQueuedRequestRunsBothStepsHere) {
    Journal journal;
    OverlappedResourceSystem system(false); // no worker: the request stays queued
    Recorded r(journal, "r", 1.0);
    ASSERT_TRUE(system.Queue(&r));
    EXPECT_EQ(system.QueuedCount(), 1u);
    system.Complete(&r);
    EXPECT_EQ(r.GetState(), OverlappedResource::kDone);
    EXPECT_EQ(system.QueuedCount(), 0u); // taken back from the queue
    EXPECT_EQ(journal.steps, (std::vector<std::string>{"load r@caller", "finish r@caller"}));
    system.Complete(&r); // done: runs nothing
    EXPECT_EQ(journal.steps.size(), 2u);

    Recorded failing(journal, "f", 1.0);
    failing.loadResult = false;
    ASSERT_TRUE(system.Queue(&failing));
    system.Complete(&failing);
    EXPECT_EQ(failing.GetState(), OverlappedResource::kIdle);
    EXPECT_EQ(journal.steps.back(), "load f@caller"); // no finish after a failed load
}

TEST(OverlappedResourceSystem, WaitsForTheRequestTheWorkerHolds) {
    struct Slow : OverlappedResource {
        std::mutex lock;
        std::condition_variable cv;
        bool entered = false, release = false;
        std::atomic<int> finishes{0};
        bool Load() override {
            std::unique_lock<std::mutex> guard(lock);
            entered = true;
            cv.notify_all();
            cv.wait(guard, [&] { return release; });
            return true;
        }
        bool Finish() override {
            ++finishes;
            return true;
        }
    };
    OverlappedResourceSystem system;
    Slow slow;
    ASSERT_TRUE(system.Queue(&slow));
    {
        std::unique_lock<std::mutex> guard(slow.lock);
        slow.cv.wait(guard, [&] { return slow.entered; });
    }
    EXPECT_EQ(slow.GetState(), OverlappedResource::kLoading);
    std::thread completer([&] { system.Complete(&slow); });
    std::thread second([&] { system.Complete(&slow); });
    {
        std::lock_guard<std::mutex> guard(slow.lock);
        slow.release = true;
    }
    slow.cv.notify_all();
    completer.join();
    second.join();
    EXPECT_EQ(slow.GetState(), OverlappedResource::kDone);
    EXPECT_EQ(slow.finishes.load(), 1); // two completers, one finish
    EXPECT_EQ(system.FinishedCount(), 0u);
}

TEST(OverlappedResourceSystem, QueueLimitAndHandles) {
    Journal journal;
    OverlappedResourceSystem system(false);
    std::vector<std::unique_ptr<Recorded>> many;
    for (uint32_t i = 0; i < OverlappedResourceSystem::kMaxQueued; ++i) {
        many.push_back(std::make_unique<Recorded>(journal, "m", 1.0));
        ASSERT_TRUE(system.Queue(many.back().get()));
    }
    Recorded extra(journal, "x", 1.0);
    EXPECT_FALSE(system.Queue(&extra));
    EXPECT_EQ(extra.GetState(), OverlappedResource::kIdle);
    system.Complete(&extra); // never queued: runs nothing
    EXPECT_TRUE(journal.steps.empty());
    for (auto &r : many) system.Complete(r.get());
    EXPECT_EQ(system.QueuedCount(), 0u);

    // A handle completes its request when asked or when it goes, and deletes it.
    int finished = 0;
    auto *request = new OverlappedResourceCallback(&finished, nullptr, [](void *data) {
        ++*static_cast<int *>(data);
        return true;
    });
    {
        Overlapped handle;
        handle.Attach(request);
        EXPECT_EQ(request->owner, &handle);
        ASSERT_TRUE(system.Queue(request));
        EXPECT_EQ(handle.Poll(false), 1);
        EXPECT_EQ(handle.Poll(true), 2);
        EXPECT_EQ(handle.request, nullptr);
    }
    EXPECT_EQ(finished, 1);
    {
        Overlapped handle;
        handle.Attach(new OverlappedResourceCallback(&finished, nullptr, [](void *data) {
            ++*static_cast<int *>(data);
            return true;
        }));
        ASSERT_TRUE(system.Queue(handle.request));
    } // completed and deleted here (the address sanitizer sees a leak otherwise)
    EXPECT_EQ(finished, 2);
}

} // namespace
