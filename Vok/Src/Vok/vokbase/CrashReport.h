#pragma once
// The crash report: the last resort for a processor fault.
//
// A fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) on any thread, once the handler
// is installed, writes the text report ERRORLOG.TXT in the temporary folder
// ($TMPDIR when it names a folder, else /tmp), at most once per process, and
// the process then dies with the signal (the default action). There is no
// minidump (no CRASH.DMP) and no outside crash reporter.
//
// The handler is installed by the first guarded call (Thread::GuardedRun);
// kernel start-up may install it earlier with Install. Signal dispositions
// are process-wide, so from then on a fault on any thread is reported, not
// only a fault inside a guarded call. Each guarded call runs on an
// alternate signal stack, so a stack overflow can be reported too.
//
// The report file is created exclusively without following links (O_CREAT |
// O_EXCL | O_NOFOLLOW) with mode 0600. When it cannot be created (also when
// an ERRORLOG.TXT is already there, for instance from an earlier crash) the
// error stream gets "Error creating exception report\r\n" and nothing is
// written: an existing file is never overwritten nor followed.
//
// The stack dump runs from the faulting stack pointer up to the end of its
// stack (at most 3072 words), but on the main thread it stops below the area
// that holds the program's arguments and environment: what was passed there
// (a token, a password) never reaches the report.
//
// Everything the handler does is async-signal-safe: no allocation, no stdio,
// its own small formatter over static buffers, memory of the faulting thread
// read only through process_vm_readv (or a pipe), never by dereferencing.
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Vok {

// Name of a Windows version (the table of the report's operating-system line
// on Windows): platform 1 (9x), 2 (NT) or 3 (CE), major, minor and build
// number. code (optional) receives the version's code (0 when unknown).
// On Linux the report names the system from uname instead.
const char *GetWindowsVersionName(uint32_t platform, uint32_t major, uint32_t minor, uint32_t build,
                                  int *code = nullptr);

class CrashReport {
public:
    // Text for a Windows exception code ("an Access Violation" for
    // 0xC0000005, ..., "an Unknown exception type" for any other code).
    static const char *ExceptionName(uint32_t code);

    // The Windows exception code matching a Linux fault:
    //   SIGSEGV                  0xC0000005 access violation, or 0xC00000FD
    //                            stack overflow when the faulting address lies
    //                            within 64 KB of the stack pointer
    //   SIGBUS BUS_ADRALN        0x80000002 datatype misalignment
    //   SIGBUS other             0xC0000006 in-page error (a mapped file that
    //                            cannot be read, the usual cause on Linux)
    //   SIGFPE FPE_INTDIV        0xC0000094, FPE_INTOVF 0xC0000095,
    //          FPE_FLTDIV        0xC000008E, FPE_FLTOVF 0xC0000091,
    //          FPE_FLTUND        0xC0000093, FPE_FLTRES 0xC000008F,
    //          FPE_FLTINV        0xC0000090, FPE_FLTSUB 0xC000008C,
    //          other             0xC0000094 (integer division, the only
    //                            trapping integer case on x86-64)
    //   SIGILL ILL_PRVOPC/PRVREG 0xC0000096 privileged instruction
    //   SIGILL other             0xC000001D illegal instruction
    //   any other signal         0 (an unknown exception type)
    // faultAddress and stackPointer count only for a fault raised by the
    // processor (signalCode > 0); pass 0 when not known.
    static uint32_t ExceptionCode(int signal, int signalCode, uintptr_t faultAddress = 0,
                                  uintptr_t stackPointer = 0);

    // Installs the fault handler for SIGSEGV, SIGBUS, SIGFPE and SIGILL (once
    // per process; later calls do nothing) and notes what the handler cannot
    // find out safely later: the user name, the processor count and the
    // local time zone's offset.
    static void Install();
    static bool IsInstalled();

    // Writes the report for a fault (the signal, its information and the
    // ucontext_t of the faulting thread; info and context may be null). Only
    // the first call in the process writes; a call while another thread is
    // writing waits (up to 5 s) for it to finish. Always returns 0: the fault
    // is passed on and the process dies with the signal.
    static int Write(int signal, const siginfo_t *info, const void *context);

    // For tests only: lets the next Write write again.
    static void ResetForTests();

    // An alternate signal stack for the calling thread while it exists
    // (nothing is changed when the thread already has one).
    class SignalStack {
    public:
        SignalStack();
        ~SignalStack();
        SignalStack(const SignalStack &) = delete;
        SignalStack &operator=(const SignalStack &) = delete;

    private:
        void *memory_ = nullptr;
        size_t size_ = 0;
    };

    // The report's formatter, safe in a signal handler. Conversions: d i u x
    // X c s p %, flags '-' and '0', a width, a precision for s, and the
    // length modifiers h hh l ll z. Writes at most size - 1 characters and a
    // terminating NUL; returns the number of characters written.
    static int FormatV(char *buffer, size_t size, const char *format, va_list args);
    static int Format(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

    // The report writer: pieces are formatted after the pending text; before
    // a piece is added, pending text of more than kFlushThreshold characters
    // is written to the file. A piece longer than the free room is cut.
    class ReportWriter {
    public:
        static constexpr size_t kFlushThreshold = 7168;
        static constexpr size_t kBufferSize = 16384;

        void Begin(int fd) {
            fd_ = fd;
            pending_ = 0;
        }
        void Add(const char *format, ...) __attribute__((format(printf, 2, 3)));
        // Writes the pending text.
        void Finish();
        size_t Pending() const { return pending_; }

    private:
        void Flush();
        int fd_ = -1;
        size_t pending_ = 0;
        char buffer_[kBufferSize] = {};
    };
};

} // namespace Vok
