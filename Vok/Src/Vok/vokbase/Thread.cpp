/*
 * Runs a procedure on a native thread. The constructor starts the platform thread on ThreadProc
 * with this object, and ThreadProc runs the procedure inside GuardedRun and then clears the
 * running flag. The base class's handle is the thread itself, so Lock waits for its end. Stopping
 * sets the stop event, resumes the thread and only then waits, because a suspended thread could
 * never see the event.
 */
#include "vokbase/Thread.h"

#include "vokbase/CrashReport.h"
#include "vokbase/Exception.h"
#include "vokbase/FatalError.h"
#include "vokbase/platform/NativeSync.h"
#include "vokbase/platform/Platform.h"

namespace Vok {

namespace {
Platform::ThreadHandle *Native(Platform::Waitable *handle) { return static_cast<Platform::ThreadHandle *>(handle); }
} // namespace

Thread::Thread(Procedure procedure, void *argument, bool start)
    : stopEvent_(false, false, nullptr), owned_(true), running_(true), procedure_(procedure), argument_(argument) {
    Platform::ThreadHandle *thread = new Platform::ThreadHandle;
    // The handle is kept only when the platform thread started; otherwise handle_ stays null,
    // which makes Resume false and IsDone true.
    if (procedure && thread->Start(&Thread::ThreadProc, this)) {
        handle_ = thread;
        if (start) thread->Resume();
    } else {
        delete thread;
        running_.store(false);
    }
}

Thread::~Thread() {
    if (owned_ && handle_) {
        stopEvent_.Set();
        Resume();
        Lock(kInfinite);
        unsigned int code = 0;
        GetExitCode(code);
    }
    // The base closes the thread handle (joining the ended thread); the stop
    // event closes with its member.
}

unsigned int Thread::ThreadProc(void *self) {
    Thread *thread = static_cast<Thread *>(self);
    const unsigned int result = GuardedRun(thread->procedure_, thread->argument_);
    // Cleared after GuardedRun returns, so IsRunning also turns false when the procedure was
    // skipped or ended by an engine exception.
    thread->running_.store(false);
    return result;
}

Thread::operator void *() const { return static_cast<void *>(stopEvent_); }

bool Thread::Unlock(int32_t) { return false; }
bool Thread::Unlock() { return false; }

bool Thread::Resume() { return handle_ ? Native(handle_)->Resume() : false; }

bool Thread::SetPriority(Priority) { return handle_ != nullptr; }

bool Thread::End(uint32_t timeout) {
    // With no thread there is nothing to wait for, so it counts as ended.
    if (!handle_) return true;
    stopEvent_.Set();
    Resume();
    return Lock(timeout);
}

bool Thread::Terminate() { return End(kInfinite); }

bool Thread::IsDone() const { return !handle_ || Native(handle_)->HasEnded(); }

bool Thread::GetExitCode(unsigned int &code) const { return handle_ && Native(handle_)->HasEnded(&code); }

uint32_t Thread::GetCurrentId() { return Platform::CurrentThreadId(); }
int Thread::GetProcessId() { return Platform::CurrentProcessId(); }
bool Thread::IsProcessAlive(int pid) { return Platform::IsProcessAlive(pid); }

unsigned int Thread::GuardedRun(Procedure procedure, void *argument) {
    // a. After a confirmed fatal error nothing runs any more.
    if (FatalError::IsFatal()) return 0;
    // b.
    FatalError::EnterGuardedCall();
    CrashReport::Install();
    // c.
    unsigned int result = 0;
    {
        // The alternate stack lives only around the call and is gone before the guarded call is
        // counted off.
        CrashReport::SignalStack signalStack;
        try {
            result = procedure ? procedure(argument) : 0;
        } catch (const AssertEx &) {
            result = 0;
        } catch (const Exception &e) {
            FatalError::ShowDialog(e);
            result = 0;
        }
    }
    // d.
    FatalError::LeaveGuardedCall();
    return result;
}

} // namespace Vok
