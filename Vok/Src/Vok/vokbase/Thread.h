#pragma once
// Threads of the kernel. Every thread runs its procedure inside the guarded
// call, so that an engine exception on any thread reaches the fatal-error
// report and a processor fault the crash report.
#include "vokbase/Sync.h"

#include <atomic>

namespace Vok {

// A Thread is a SyncObject whose native object is the thread itself: Lock
// waits for the thread's end. operator void * gives the handle of its stop
// event instead, so a MultiLock over a Thread waits on that event.
//
// Stopping a thread: the owner destroys the Thread (or calls End); the
// procedure is expected to wait on the stop event (StopEvent()) and return
// when it is set.
class Thread : public SyncObject {
public:
    using Procedure = unsigned int (*)(void *);

    // Thread priorities (the Windows values). Accepted and ignored: all
    // threads run at the process's priority.
    enum Priority {
        Idle = -15,
        Lowest = -2,
        BelowNormal = -1,
        Normal = 0,
        AboveNormal = 1,
        Highest = 2,
        TimeCritical = 15,
    };

    // Creates the stop event (auto reset, not set), sets owned and running
    // and creates the thread with the default stack size. Unless start is
    // set the thread is suspended: it runs nothing of its procedure until
    // Resume. When the thread cannot be created (or procedure is null) there
    // is no native object, running is cleared and IsDone is true.
    Thread(Procedure procedure, void *argument, bool start);
    // When owned and the thread exists: sets the stop event, resumes the
    // thread (it may be suspended), waits without a limit for its end and
    // reads its exit code; then closes the stop event and the thread. Must
    // not run on the thread itself.
    ~Thread() override;

    // The handle of the stop event.
    operator void *() const override;
    bool Unlock(int32_t count) override; // false
    bool Unlock() override;              // false

    // Lets a suspended thread run; true also when it already runs. False
    // when there is no thread.
    bool Resume();
    // Accepted and ignored; false when there is no thread.
    bool SetPriority(Priority priority);

    // Sets the stop event, resumes the thread and waits up to timeout ms for
    // its end. True when the thread has ended.
    bool End(uint32_t timeout = kInfinite);
    // A thread cannot be killed without leaving its locks and memory in an
    // unknown state, so Terminate does what End does without a limit: it
    // sets the stop event, resumes the thread and waits for the procedure to
    // return. It therefore returns only once a procedure that honours the
    // stop event has returned. True when the thread has ended.
    bool Terminate();

    // True once the procedure has returned (or when there is no thread).
    bool IsDone() const;
    // The running flag: set by the constructor, cleared when the procedure
    // has returned.
    bool IsRunning() const { return running_.load(); }
    // The procedure's result; false while the thread has not ended.
    bool GetExitCode(unsigned int &code) const;

    WEvent &StopEvent() { return stopEvent_; }

    // Linux id of the calling thread (gettid).
    static uint32_t GetCurrentId();
    // Id of the calling process.
    static int GetProcessId();
    // True while a process with this id exists (kill(pid, 0)).
    static bool IsProcessAlive(int pid);

    // The guarded call, run by every Thread around its procedure:
    //  a. when a fatal error has been confirmed, returns 0 without calling
    //     the procedure;
    //  b. counts one more running guarded call (the guard lock of the fatal
    //     error report always exists) and installs the processor-fault
    //     handler of the crash report (once per process);
    //  c. calls procedure(argument) on an alternate signal stack, so that a
    //     stack overflow can still be reported. An AssertEx (an assertion
    //     that was already reported) ends the call quietly; a Vok::Exception
    //     of any kind is shown in the fatal-error report and ends the call;
    //     the result is then 0. A processor fault writes the crash report
    //     and the process dies with the signal. Other C++ exceptions are not
    //     caught: the runtime ends the process.
    //  d. counts one less.
    static unsigned int GuardedRun(Procedure procedure, void *argument);

private:
    static unsigned int ThreadProc(void *self);

    WEvent stopEvent_;
    bool owned_;
    std::atomic<bool> running_;
    Procedure procedure_;
    void *argument_;
};

} // namespace Vok
