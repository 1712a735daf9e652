#pragma once
// The fatal-error report: the last resort for an engine exception that
// reaches the top of a guarded thread.
//
// The program runs without a user to ask, so the fatal-error "dialog" is a
// report: its lines go to the error stream (flushed) and to the log, and the
// answer is always "quit" (result 1), which sets the fatal flag. Once the
// fatal flag is set, guarded calls no longer run and no further report is
// shown.
//
// Report lines, in order: "File: <file>" (when the file is non-empty),
// "Line: <line>" (when above 0), "Class: <class label>", "Reason: <reason>",
// "Version: Vok vRRRRR.RR Build 1234.5.QQQQQ", then the call-stack text split
// into lines (when non-empty). Then the log is shut down.
namespace Vok {

class Exception;

// An assertion that was already reported: it ends a guarded call quietly.
class AssertEx {
public:
    AssertEx() = default;
    virtual ~AssertEx() = default;
};

// Where the report lines go besides the error stream. The log installs it at
// start-up (its client "ExceptionHandler" writes each line at the error
// level when it lets errors through; shutdown is the log's shut-down). Either
// function may be null.
struct FatalErrorLogSink {
    void (*write)(const char *line) = nullptr;
    void (*shutdown)() = nullptr;
};

class FatalError {
public:
    // Shows the report for an exception. Returns 1 (quit), also when another
    // report is being shown at this moment or the fatal flag is already set.
    //  1. When reports are not allowed, returns 1. Clears the allowed flag
    //     and enters the guard lock.
    //  2. When the fatal flag is set, leaves the lock and returns 1.
    //  3. Writes the report; the answer 1 sets the fatal flag. When writing it
    //     fails with an exception, the error stream gets "Fatal Error: An
    //     error occurred trying to display the fatal error window! (0)", the
    //     fatal flag is set and the result is 1.
    //  4. When the fatal flag is not set, allows reports again. Leaves the
    //     lock and returns the result.
    static int ShowDialog(const Exception &exception);

    // Formats text (printf style) and adds it line by line (split at "\r\n";
    // an empty piece after a final "\r\n" is no line) to the error stream and
    // to the log.
    static void AddReportLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

    static void SetLogSink(const FatalErrorLogSink &sink);

    // The fatal flag: set once the answer was "quit".
    static bool IsFatal();
    // The dialog-allowed flag: cleared while a report is written.
    static bool IsDialogAllowed();

    // Counting of running guarded calls (Thread::GuardedRun).
    static void EnterGuardedCall();
    static void LeaveGuardedCall();
    static int RunningGuardedCalls();

    // For tests only: clears the fatal flag and allows reports again.
    static void ResetForTests();
};

} // namespace Vok
