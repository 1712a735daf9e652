// The worker call chain: steps in order, each on a thread its flags allow;
// the waiting main thread runs the main-thread steps; an escaping exception
// marks the chain failed and the remaining steps still run.
#include "contentdata/MorvexLog.h"
#include "kelvaro/plugins/WorkerCallChain.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Job {
    std::mutex lock;
    std::vector<std::string> log;
    std::thread::id main = std::this_thread::get_id();
    MorvexWorkerCallChain chain;
    bool throwInTwo = false;

    void Note(const char *step) {
        std::lock_guard<std::mutex> guard(lock);
        log.push_back(std::string(step) + (std::this_thread::get_id() == main ? "@main" : "@worker"));
    }
    void One(int32_t) { Note("1"); }
    void Two(int32_t) {
        Note("2");
        if (throwInTwo) throw std::runtime_error("step two");
    }
    void Three(int32_t) { Note("3"); }
    void Queue() {
        using Call = CXCallbackCPPVoidPtr<Job>;
        chain.AddStep(new Call(this, &Job::One), 11);
        chain.AddStep(new Call(this, &Job::Two), 24);
        chain.AddStep(new Call(this, &Job::Three), 9);
    }
};

TEST(WorkerCallChain, MainThreadStepsRunWhileItWaits) {
    SetMainThread();
    std::vector<std::unique_ptr<Job>> jobs;
    for (int i = 0; i < 12; ++i) {
        jobs.push_back(std::make_unique<Job>());
        jobs.back()->throwInTwo = i == 5;
        jobs.back()->Queue();
        jobs.back()->chain.Start();
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        jobs[i]->chain.Wait();
        EXPECT_FALSE(jobs[i]->chain.IsRunning());
        EXPECT_EQ(jobs[i]->chain.Failed(), i == 5);
        const std::vector<std::string> expected = {"1@main", "2@worker", "3@main"};
        std::lock_guard<std::mutex> guard(jobs[i]->lock);
        EXPECT_EQ(jobs[i]->log, expected);
        // Freed at once after the wait: nothing of the chain is touched
        // later (ASan would see it).
    }
    jobs.clear();
}

TEST(WorkerCallChain, AnEmptyChainDoesNotStart) {
    MorvexWorkerCallChain chain;
    chain.Start();
    EXPECT_FALSE(chain.IsRunning());
    chain.Wait(); // returns at once
}

} // namespace
