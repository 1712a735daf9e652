/*
 * Writes a crash report when the process takes SIGSEGV, SIGBUS, SIGFPE or SIGILL. Install notes
 * the values the handler cannot look up safely (user name, processor count, time zone offset) and
 * installs VokFaultHandler for all four signals. The handler calls Write, which lets only the
 * first faulting thread create ERRORLOG.TXT in the temporary folder and fill it through
 * WriteReport; the handler then restores the default action and raises the signal again. The
 * report text comes from FormatV, a small printf-like formatter, through the shared ReportWriter,
 * and all work buffers are static globals. SignalStack gives a thread an alternate stack so the
 * handler, installed with SA_ONSTACK, still has room to run after the thread's own stack is used
 * up.
 */
#include "vokbase/CrashReport.h"

#include "vokbase/Exception.h"
#include "vokbase/Kernel.h"
#include "vokbase/platform/Platform.h"
#include "vokbase/platform/Descriptor.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

// Set by the C library's start-up to the stack pointer it was entered with,
// which points at argc (weak: 0 where the library does not export it).
extern "C" void *__libc_stack_end __attribute__((weak));

// Read by TempFolder, which walks the environment itself instead of calling getenv.
extern char **environ;

namespace Vok {

// ---------------------------------------------------------------- tables

namespace {

// One entry of the exception name table: a 32-bit code and the name the report prints for it.
struct CodeName {
    uint32_t code;
    const char *name;
};

// Searched linearly by ExceptionName. Each name carries its own article so it reads directly into
// "caused %s".
constexpr CodeName kExceptionNames[] = {
    {0x40010005u, "a Control-C"},
    {0x40010008u, "a Control-Break"},
    {0x80000002u, "a Datatype Misalignment"},
    {0x80000003u, "a Breakpoint"},
    {0xC0000005u, "an Access Violation"},
    {0xC0000006u, "an In Page Error"},
    {0xC0000017u, "a No Memory"},
    {0xC000001Du, "an Illegal Instruction"},
    {0xC0000025u, "a Noncontinuable Exception"},
    {0xC0000026u, "an Invalid Disposition"},
    {0xC000008Cu, "a Array Bounds Exceeded"},
    {0xC000008Du, "a Float Denormal Operand"},
    {0xC000008Eu, "a Float Divide by Zero"},
    {0xC000008Fu, "a Float Inexact Result"},
    {0xC0000090u, "a Float Invalid Operation"},
    {0xC0000091u, "a Float Overflow"},
    {0xC0000092u, "a Float Stack Check"},
    {0xC0000093u, "a Float Underflow"},
    {0xC0000094u, "an Integer Divide by Zero"},
    {0xC0000095u, "an Integer Overflow"},
    {0xC0000096u, "a Privileged Instruction"},
    {0xC00000FDu, "a Stack Overflow"},
    {0xC0000142u, "a DLL Initialization Failed"},
    {0xE06D7363u, "a Microsoft C++ Exception"},
};

// The code for a SIGSEGV that is not judged a stack overflow; WriteReport also uses it to decide
// whether to print the read/write line.
constexpr uint32_t kAccessViolation = 0xC0000005u;
// A SIGSEGV whose fault address lies within this many bytes of the stack pointer, on either side,
// counts as a stack overflow. For example, with sp 0x7ffd0000 and fault 0x7ffcf000 the distance is
// 0x1000, so the fault is reported as a stack overflow.
constexpr uintptr_t kStackOverflowReach = 65536;
// Bounds the stack dump to 3072 words (24 KiB), which is the size of g_stackWords.
constexpr size_t kMaxStackWords = 3072;
// Printed as the "type %d" of the processor line.
constexpr int kProcessorType = 8664; // x86-64 (PROCESSOR_AMD_X8664)
// User address space of an x86-64 process: 47 bits.
constexpr uint64_t kUserAddressSpace = uint64_t(1) << 47;

} // namespace

// Returns a static string. Codes not in the table get the fallback name, including the 0 that
// ExceptionCode returns for other signals.
const char *CrashReport::ExceptionName(uint32_t code) {
    for (const CodeName &entry : kExceptionNames)
        if (entry.code == code) return entry.name;
    return "an Unknown exception type";
}

// Maps a platform id, major and minor version and build to a name and a numeric code. *code is
// written only when the pointer is non-null, and an unmatched combination yields the "unknown"
// name with code 0. For example, platform 1, version 4.10, build 2000 falls in 1999..2182 and
// gives code 5. Platform 2 ignores the build, and platform 3 ignores everything else.
const char *GetWindowsVersionName(uint32_t platform, uint32_t major, uint32_t minor, uint32_t build, int *code) {
    const char *name = "unknown Windows version";
    int c = 0;
    if (platform == 1) {
        if (major == 4 && minor < 10) {
            if (build == 950) {
                name = "Windows 95", c = 1;
            } else if (build >= 951 && build <= 1080) {
                name = "Windows 95 SP1", c = 2;
            } else if (build > 1080) {
                name = "Windows 95 OSR2", c = 3;
            }
        } else if (major == 4 && minor == 10) {
            if (build == 1998) {
                name = "Windows 98", c = 4;
            } else if (build >= 1999 && build <= 2182) {
                name = "Windows 98 SP1", c = 5;
            } else if (build > 2182) {
                name = "Windows 98 SE", c = 6;
            }
        } else if (major == 4 && minor == 90) {
            name = "Windows ME", c = 7;
        }
    } else if (platform == 2) {
        if (major == 3 && minor == 51) {
            name = "Windows NT 3.51", c = 101;
        } else if (major == 4 && minor == 0) {
            name = "Windows NT 4", c = 102;
        } else if (major == 5 && minor == 0) {
            name = "Windows 2000", c = 103;
        } else if (major == 5 && minor == 1) {
            name = "Windows XP", c = 104;
        } else if (major == 5 && minor == 2) {
            name = "Windows 2003 Server", c = 105;
        }
    } else if (platform == 3) {
        name = "Windows CE", c = 201;
    }
    if (code) *code = c;
    return name;
}

// Chooses a table code from the signal and its si_code.
uint32_t CrashReport::ExceptionCode(int signal, int signalCode, uintptr_t faultAddress, uintptr_t stackPointer) {
    switch (signal) {
    case SIGSEGV:
        // Only faults raised by the kernel (si_code > 0) carry a real fault address, and the
        // distance test also needs a known stack pointer.
        if (signalCode > 0 && stackPointer != 0) {
            const uintptr_t distance =
                faultAddress > stackPointer ? faultAddress - stackPointer : stackPointer - faultAddress;
            if (distance <= kStackOverflowReach) return 0xC00000FDu;
        }
        return kAccessViolation;
    case SIGBUS:
        // Misaligned access (BUS_ADRALN) gets its own code; every other bus error reads as an
        // in-page error.
        return signalCode == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
    case SIGFPE:
        switch (signalCode) {
        case FPE_INTDIV: return 0xC0000094u;
        case FPE_INTOVF: return 0xC0000095u;
        case FPE_FLTDIV: return 0xC000008Eu;
        case FPE_FLTOVF: return 0xC0000091u;
        case FPE_FLTUND: return 0xC0000093u;
        case FPE_FLTRES: return 0xC000008Fu;
        case FPE_FLTINV: return 0xC0000090u;
        case FPE_FLTSUB: return 0xC000008Cu;
        // An FPE subcode that is not listed above falls back to integer divide by zero.
        default: return 0xC0000094u;
        }
    case SIGILL:
        return (signalCode == ILL_PRVOPC || signalCode == ILL_PRVREG) ? 0xC0000096u : 0xC000001Du;
    default:
        // Any other signal gets 0, which ExceptionName reports as an unknown type.
        return 0;
    }
}

// ---------------------------------------------------------------- formatter

namespace {

// A null string counts as length 0.
size_t TextLength(const char *s) {
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

// Exact, case-sensitive comparison. Both pointers must be non-null.
bool SameText(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// An empty prefix always matches. A shorter s fails at its terminator, so the loop never reads
// past the end of s.
bool StartsWith(const char *s, const char *prefix) {
    while (*prefix)
        if (*s++ != *prefix++) return false;
    return true;
}

// Copies at most size-1 characters and always terminates when size > 0. A null src gives an empty
// string.
void CopyText(char *dst, size_t size, const char *src) {
    if (size == 0) return;
    size_t n = 0;
    if (src)
        while (src[n] && n + 1 < size) dst[n] = src[n], ++n;
    dst[n] = 0;
}

// Fixed-buffer sink: Put silently drops characters once limit is reached, so n is the number
// actually stored and never exceeds size-1.
struct Output {
    char *buffer;
    size_t limit; // characters that fit (size - 1)
    size_t n = 0;

    void Put(char c) {
        if (n < limit) buffer[n++] = c;
    }
    void Put(const char *s, size_t len) {
        for (size_t i = 0; i < len; ++i) Put(s[i]);
    }
    void Repeat(char c, size_t count) {
        for (size_t i = 0; i < count; ++i) Put(c);
    }
    // prefix (sign or "0x") and body, padded to width.
    void Field(const char *prefix, size_t prefixLen, const char *body, size_t bodyLen, size_t width, bool left,
               bool zero) {
        // With width 6, prefix "-" and body "42": left gives "-42   ", zero gives "-00042" (zeros
        // go after the sign or "0x"), and the default gives "   -42".
        const size_t len = prefixLen + bodyLen;
        const size_t pad = width > len ? width - len : 0;
        if (left) {
            Put(prefix, prefixLen);
            Put(body, bodyLen);
            Repeat(' ', pad);
        } else if (zero) {
            Put(prefix, prefixLen);
            Repeat('0', pad);
            Put(body, bodyLen);
        } else {
            Repeat(' ', pad);
            Put(prefix, prefixLen);
            Put(body, bodyLen);
        }
    }
};

// Digits of value in base 10 or 16 into digits (at least 24 characters),
// returns their count; they are at the end of the array.
size_t Digits(unsigned long long value, unsigned base, bool upper, char *digits, size_t size) {
    // Base 16 output is lower case unless %X chose upper.
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t pos = size;
    // The do-while emits "0" for a zero value. Digits are written backwards from the end of the
    // array; for example, 255 in base 16 fills the last two slots with "ff" and returns 2.
    do {
        digits[--pos] = set[value % base];
        value /= base;
    } while (value && pos > 0);
    return size - pos;
}

} // namespace

// Handles a printf subset: the flags '-' and '0', a width capped at 4096, a precision (used only
// by %s), the lengths hh, h, l, ll and z, and the conversions d i u x X p c s %. It stores at most
// size-1 characters and returns the count stored rather than the count wanted, which is why
// callers can add the result to their offsets.
int CrashReport::FormatV(char *buffer, size_t size, const char *format, va_list args) {
    // A null or empty buffer is left untouched.
    if (!buffer || size == 0) return 0;
    Output out{buffer, size - 1};
    for (const char *p = format; p && *p; ++p) {
        if (*p != '%') {
            out.Put(*p);
            continue;
        }
        // Remembers the '%' so an unknown or cut-off conversion can be echoed as written.
        const char *start = p++;
        bool left = false, zero = false;
        for (;; ++p) {
            if (*p == '-')
                left = true;
            else if (*p == '0')
                zero = true;
            else
                break;
        }
        size_t width = 0;
        while (*p >= '0' && *p <= '9') {
            width = width * 10 + size_t(*p++ - '0');
            // Caps the width so that a huge number in the format cannot demand endless padding.
            if (width > 4096) width = 4096;
        }
        long precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            while (*p >= '0' && *p <= '9') {
                precision = precision * 10 + (*p++ - '0');
                // Caps the precision for the same reason.
                if (precision > 1000000) precision = 1000000;
            }
        }
        int length = 0; // -2 hh, -1 h, 1 l, 2 ll, 3 z
        if (*p == 'h') {
            ++p;
            length = -1;
            if (*p == 'h') ++p, length = -2;
        } else if (*p == 'l') {
            ++p;
            length = 1;
            if (*p == 'l') ++p, length = 2;
        } else if (*p == 'z') {
            ++p;
            length = 3;
        }
        char digits[32];
        switch (*p) {
        case 'd':
        case 'i': {
            long long v;
            if (length == 2)
                v = va_arg(args, long long);
            else if (length == 1)
                v = va_arg(args, long);
            else if (length == 3)
                v = va_arg(args, ssize_t);
            else
                v = va_arg(args, int);
            // h and hh arguments arrive promoted to int; here they are narrowed back to their
            // declared size.
            if (length == -1) v = short(v);
            if (length == -2) v = static_cast<signed char>(v);
            // Negating in unsigned arithmetic also gives the right magnitude for the most negative
            // long long.
            const unsigned long long magnitude = v < 0 ? 0ull - static_cast<unsigned long long>(v)
                                                       : static_cast<unsigned long long>(v);
            const size_t n = Digits(magnitude, 10, false, digits, sizeof(digits));
            // Passing the sign as the prefix lets the '0' flag put zeros between the sign and the
            // digits.
            out.Field(v < 0 ? "-" : "", v < 0 ? 1 : 0, digits + sizeof(digits) - n, n, width, left, zero);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long v;
            if (length == 2)
                v = va_arg(args, unsigned long long);
            else if (length == 1)
                v = va_arg(args, unsigned long);
            else if (length == 3)
                v = va_arg(args, size_t);
            else
                v = va_arg(args, unsigned int);
            if (length == -1) v = static_cast<unsigned short>(v);
            if (length == -2) v = static_cast<unsigned char>(v);
            // %x and %X share the hex path and differ only in letter case.
            const unsigned base = *p == 'u' ? 10 : 16;
            const size_t n = Digits(v, base, *p == 'X', digits, sizeof(digits));
            out.Field("", 0, digits + sizeof(digits) - n, n, width, left, zero);
            break;
        }
        case 'p': {
            // The "0x" prefix is always added, so with the '0' flag the zeros fall between "0x"
            // and the digits.
            const uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(args, void *));
            const size_t n = Digits(v, 16, false, digits, sizeof(digits));
            out.Field("0x", 2, digits + sizeof(digits) - n, n, width, left, zero);
            break;
        }
        case 'c': {
            const char c = char(va_arg(args, int));
            // %c and %s ignore the '0' flag and pad with spaces.
            out.Field("", 0, &c, 1, width, left, false);
            break;
        }
        case 's': {
            const char *s = va_arg(args, const char *);
            // A null %s argument prints as "(null)".
            if (!s) s = "(null)";
            size_t n = 0;
            while (s[n] && (precision < 0 || n < size_t(precision))) ++n;
            out.Field("", 0, s, n, width, left, false);
            break;
        }
        case '%':
            out.Put('%');
            break;
        case '\0':
            // A conversion cut off by the end of the format: kept as text.
            out.Put(start, size_t(p - start));
            // Steps back so the loop's ++p lands on the terminator and the loop ends.
            --p;
            break;
        default:
            // An unknown conversion is copied as written and takes no argument; for example, "%5q"
            // stays "%5q".
            out.Put(start, size_t(p - start + 1));
            break;
        }
    }
    // n is at most size-1, so the terminator always fits.
    buffer[out.n] = 0;
    return int(out.n);
}

// Variadic front end of FormatV with the same truncation and return rules.
int CrashReport::Format(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = FormatV(buffer, size, format, args);
    va_end(args);
    return n;
}

// Flushes first once more than kFlushThreshold characters are pending, then formats into whatever
// space is left. Text that does not fit in that space is cut by FormatV.
void CrashReport::ReportWriter::Add(const char *format, ...) {
    if (pending_ > kFlushThreshold) Flush();
    va_list args;
    va_start(args, format);
    // FormatV returns the count it stored, so pending_ advances exactly past the new text.
    pending_ += size_t(FormatV(buffer_ + pending_, kBufferSize - pending_, format, args));
    va_end(args);
}

// Sends out the last buffered text; WriteReport calls it once at the end.
void CrashReport::ReportWriter::Finish() { Flush(); }

// With no valid descriptor the buffered text is dropped. pending_ is reset either way.
void CrashReport::ReportWriter::Flush() {
    if (fd_ >= 0) Platform::WriteAll(fd_, buffer_, pending_);
    pending_ = 0;
}

// ---------------------------------------------------------------- the report

namespace {

// What the handler cannot find out safely: noted by Install.
std::atomic<bool> g_installed{false};
// Set last in Install, so the handler reads g_userName only after it has been filled.
std::atomic<bool> g_prepared{false};
// The user name as Install found it; printed only when g_prepared is true.
char g_userName[256];
// 0 means not yet noted, and WriteReport then asks sched_getaffinity instead.
std::atomic<int> g_processors{0};
// Seconds east of UTC, noted once at install and added by FormatTime.
std::atomic<long> g_utcOffset{0};

// 0: no report yet, 1: being written, 2: written (or failed).
std::atomic<int> g_reportState{0};

// Shared by every Write* helper. WriteReport calls Begin before any Add.
CrashReport::ReportWriter g_writer;

// Static work buffers of the report (it is written once, by one thread).
char g_folder[PATH_MAX];
// The extra 32 bytes leave room for "/ERRORLOG.TXT" after a folder of up to PATH_MAX.
char g_reportPath[PATH_MAX + 32];
char g_programPath[PATH_MAX];
char g_reportName[256];
char g_moduleName[256];
// Holds one /proc/self/maps line while ForEachMapping assembles it. Mapping::path points into it.
char g_mapsLine[PATH_MAX + 256];
// Raw read buffer for /proc/self/maps.
char g_mapsChunk[4096];
// Used in turn by /proc/meminfo and /proc/self/status, each read fully parsed before the next.
char g_procText[8192];
// Receives the stack words copied by SafeRead.
uint64_t g_stackWords[kMaxStackWords];
// In WriteModules this holds the path of the module being collected. It is also the path
// WriteModule prints and stats.
char g_modulePath[PATH_MAX + 256];

// Zero by default, so a null context, or a build for another architecture, reports all registers
// as 0.
struct Registers {
    uint64_t rdi = 0, rsi = 0, rax = 0, rbx = 0, rcx = 0, rdx = 0;
    uint64_t rip = 0, rbp = 0, rsp = 0, efl = 0, csgsfs = 0, err = 0, trapno = 0;
    uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
};

// Copies the general registers out of the ucontext_t given to the SA_SIGINFO handler.
Registers ReadRegisters(const void *context) {
    Registers r;
#if defined(__x86_64__)
    if (!context) return r;
    const ucontext_t *uc = static_cast<const ucontext_t *>(context);
    const greg_t *g = uc->uc_mcontext.gregs;
    r.rdi = uint64_t(g[REG_RDI]), r.rsi = uint64_t(g[REG_RSI]), r.rax = uint64_t(g[REG_RAX]);
    r.rbx = uint64_t(g[REG_RBX]), r.rcx = uint64_t(g[REG_RCX]), r.rdx = uint64_t(g[REG_RDX]);
    r.rip = uint64_t(g[REG_RIP]), r.rbp = uint64_t(g[REG_RBP]), r.rsp = uint64_t(g[REG_RSP]);
    r.efl = uint64_t(g[REG_EFL]), r.csgsfs = uint64_t(g[REG_CSGSFS]);
    r.err = uint64_t(g[REG_ERR]), r.trapno = uint64_t(g[REG_TRAPNO]);
    r.r8 = uint64_t(g[REG_R8]), r.r9 = uint64_t(g[REG_R9]), r.r10 = uint64_t(g[REG_R10]);
    r.r11 = uint64_t(g[REG_R11]), r.r12 = uint64_t(g[REG_R12]), r.r13 = uint64_t(g[REG_R13]);
    r.r14 = uint64_t(g[REG_R14]), r.r15 = uint64_t(g[REG_R15]);
#else
    (void)context;
#endif
    return r;
}

// Reads n bytes at address in pieces of unit bytes, stopping at the first
// piece that cannot be read. Never dereferences the address: the kernel
// copies the memory (process_vm_readv on our own process, or, where that
// call is not allowed, a write of the memory into a pipe). Returns the
// number of bytes read.
size_t SafeRead(void *destination, uintptr_t address, size_t n, size_t unit) {
    // Copying is done by the kernel, so an unmapped address yields a short count instead of a new
    // fault.
    char *dst = static_cast<char *>(destination);
    // A zero unit or a null address reads nothing.
    if (unit == 0 || address == 0) return 0;
    size_t done = 0;
    const pid_t self = ::getpid();
    while (done < n) {
        struct iovec local[64], remote[64];
        int elements = 0;
        size_t chunk = 0;
        // Batches up to 64 pieces per call. Each piece is at most unit bytes, so a failure is
        // found per piece; for example, n=20 with unit 8 gives pieces of 8, 8 and 4 bytes.
        while (elements < 64 && done + chunk < n) {
            const size_t len = (n - done - chunk) < unit ? n - done - chunk : unit;
            local[elements].iov_base = dst + done + chunk;
            local[elements].iov_len = len;
            remote[elements].iov_base = reinterpret_cast<void *>(address + done + chunk);
            remote[elements].iov_len = len;
            chunk += len;
            ++elements;
        }
        // process_vm_readv returns the bytes copied before the first remote piece that faults.
        const long r = ::syscall(SYS_process_vm_readv, long(self), local, long(elements), remote, long(elements), 0L);
        if (r < 0) {
            // EFAULT means the first piece itself could not be read. Any other error moves to the
            // pipe path.
            if (errno == EFAULT) return done;
            break; // not allowed here: read the rest through a pipe
        }
        done += size_t(r);
        // A short count means a later piece faulted, so reading stops there.
        if (size_t(r) < chunk) return done;
    }
    if (done >= n) return done;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return done;
    while (done < n) {
        const size_t len = (n - done) < unit ? n - done : unit;
        // Writing straight from the address into the pipe makes the kernel report an unreadable
        // source as an error. Each piece is written and then drained before the next, so the pipe
        // only ever holds one piece.
        const long w = ::syscall(SYS_write, long(fds[1]), reinterpret_cast<const void *>(address + done), len);
        // A short or failed write ends the copy at the last whole piece.
        if (w != long(len)) break;
        size_t got = 0;
        while (got < len) {
            const ssize_t r = ::read(fds[0], dst + done + got, len - got);
            if (r <= 0) break;
            got += size_t(r);
        }
        // A piece that cannot be read back in full is not counted.
        if (got != len) break;
        done += len;
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return done;
}

// Reads at most size-1 bytes and terminates the text; larger files are cut off. On an open failure
// it returns 0 with the buffer empty.
size_t ReadSmallFile(const char *path, char *buffer, size_t size) {
    if (size == 0) return 0;
    buffer[0] = 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t n = 0;
    while (n + 1 < size) {
        const ssize_t r = ::read(fd, buffer + n, size - 1 - n);
        // Interrupted reads are retried.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += size_t(r);
    }
    ::close(fd);
    buffer[n] = 0;
    return n;
}

// Value in kB of a "Key:   value kB" line of a /proc text.
bool FindKb(const char *text, const char *key, uint64_t &value) {
    // Scans line by line for "key:" at a line start.
    const size_t keyLen = TextLength(key);
    for (const char *line = text; *line;) {
        // The ':' must follow the key directly, so a key does not match a longer key that begins
        // with it.
        if (StartsWith(line, key) && line[keyLen] == ':') {
            const char *p = line + keyLen + 1;
            while (*p == ' ' || *p == '\t') ++p;
            uint64_t v = 0;
            bool any = false;
            while (*p >= '0' && *p <= '9') v = v * 10 + uint64_t(*p++ - '0'), any = true;
            value = v;
            // With no digits the value is still set, to 0, but false is returned.
            return any;
        }
        while (*line && *line != '\n') ++line;
        if (*line) ++line;
    }
    return false;
}

// Rounds up to whole MiB: 1 byte gives 1, 1048576 gives 1, and 1048577 gives 2.
uint64_t MegaBytes(uint64_t bytes) { return (bytes + 0xFFFFF) >> 20; }

// path points into g_mapsLine and is only valid during the ForEachMapping callback.
struct Mapping {
    uintptr_t start = 0;
    uintptr_t end = 0;
    uint64_t offset = 0;
    const char *path = "";
};

// Advances p past the hex digits. With no digit, value is set to 0 and false is returned.
bool ParseHex(const char *&p, uint64_t &value) {
    uint64_t v = 0;
    bool any = false;
    for (;; ++p) {
        const char c = *p;
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = unsigned(c - 'A' + 10);
        else
            break;
        v = (v << 4) | d;
        any = true;
    }
    value = v;
    return any;
}

// "start-end perms offset dev inode   path"
bool ParseMapsLine(const char *line, Mapping &m) {
    // Each field must be followed by its separator, or the line is rejected.
    const char *p = line;
    uint64_t start, end, offset;
    if (!ParseHex(p, start) || *p++ != '-') return false;
    if (!ParseHex(p, end) || *p++ != ' ') return false;
    while (*p && *p != ' ') ++p; // permissions
    if (*p++ != ' ') return false;
    if (!ParseHex(p, offset) || *p++ != ' ') return false;
    while (*p && *p != ' ') ++p; // device
    if (*p++ != ' ') return false;
    while (*p && *p != ' ') ++p; // inode
    while (*p == ' ') ++p;
    m.start = uintptr_t(start);
    m.end = uintptr_t(end);
    m.offset = offset;
    m.path = p;
    return true;
}

// Calls f(mapping) for each line of /proc/self/maps until it returns false.
template <typename F>
bool ForEachMapping(F &&f) {
    // Assembles lines from 4096-byte reads without allocating. Returns false only when the file
    // cannot be opened.
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t len = 0;
    bool stop = false;
    // Terminates and parses the current line, then resets len for the next one.
    auto line = [&]() {
        g_mapsLine[len] = 0;
        len = 0;
        Mapping m;
        if (ParseMapsLine(g_mapsLine, m) && !f(m)) stop = true;
    };
    while (!stop) {
        const ssize_t r = ::read(fd, g_mapsChunk, sizeof(g_mapsChunk));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (ssize_t i = 0; i < r && !stop; ++i) {
            const char c = g_mapsChunk[i];
            if (c == '\n')
                line();
            else if (len + 1 < sizeof(g_mapsLine))
                g_mapsLine[len++] = c; // an overlong line keeps its beginning
        }
    }
    // A last line with no newline is still passed to f.
    if (!stop && len > 0) line();
    ::close(fd);
    return true;
}

// Returns the part after the last '/', or the whole path when there is none.
const char *BaseName(const char *path) {
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

// Local time as "month/day/year hh:mm:ss", with the time zone offset noted
// at install time (the handler cannot read the zone safely).
void FormatTime(char *out, size_t size, int64_t unixSeconds) {
    // The offset is the one noted at install, so a zone or daylight-saving change after that is
    // not reflected.
    const int64_t t = unixSeconds + g_utcOffset.load(std::memory_order_relaxed);
    int64_t days = t / 86400;
    int64_t secs = t % 86400;
    // Floors toward the previous day for times before the epoch.
    if (secs < 0) secs += 86400, --days;
    // Civil date from days since 1970-01-01.
    const int64_t z = days + 719468;
    // Counts 400-year eras of 146097 days from 0000-03-01. Years start in March here, which puts
    // February's leap day at the end of the year.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Traced for t=0: z=719468, era=4, doe=135080, yoe=369, doy=306, mp=10, so day=1, month=1 and
    // year=369+1600+1=1970.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // For example, "1/1/1970 00:00:00"; only the time fields are zero-padded.
    CrashReport::Format(out, size, "%d/%d/%d %02d:%02d:%02d", int(month), int(day), int(year), int(secs / 3600),
                        int(secs / 60 % 60), int(secs % 60));
}

// The temporary folder as Platform::TempFolder finds it, without allocating:
// $TMPDIR when it names a folder, else /tmp; no trailing separator.
void TempFolder(char *out, size_t size) {
    // Walks environ directly rather than calling getenv.
    const char *t = nullptr;
    for (char **e = environ; e && *e; ++e) {
        if (StartsWith(*e, "TMPDIR=")) {
            t = *e + 7;
            break;
        }
    }
    struct stat st;
    const size_t len = TextLength(t);
    // An empty or too-long TMPDIR, or one that is not a folder, falls back to /tmp, so the path is
    // never truncated.
    if (len > 0 && len < size && ::stat(t, &st) == 0 && S_ISDIR(st.st_mode)) {
        CopyText(out, size, t);
        size_t n = len;
        while (n > 1 && out[n - 1] == '/') out[--n] = 0;
    } else {
        CopyText(out, size, "/tmp");
    }
}

// Reports to standard error; the result is ignored.
void WriteError(const char *text) {
    const size_t n = TextLength(text);
    [[maybe_unused]] const ssize_t r = ::write(2, text, n);
}

// Prints one module entry. base and end span all of the module's consecutive mappings. The version
// fields are always "Unknown".
void WriteModule(int index, uintptr_t base, uintptr_t end) {
    CrashReport::ReportWriter &w = g_writer;
    w.Add("Module %d\r\n", index);
    w.Add("%s\r\n", g_modulePath);
    w.Add("Image Base: 0x%016lx  Image Size: 0x%08lx\r\n", static_cast<unsigned long>(base),
          static_cast<unsigned long>(end - base));
    struct stat st;
    char when[64];
    // When stat fails, the size is 0 and the time is "Unknown".
    if (::stat(g_modulePath, &st) == 0) {
        FormatTime(when, sizeof(when), int64_t(st.st_mtime));
        w.Add("File Size:  %-10lld  File Time:  %s\r\n", static_cast<long long>(st.st_size), when);
    } else {
        w.Add("File Size:  %-10d  File Time:  %s\r\n", 0, "Unknown");
    }
    w.Add("Version Information:\r\n");
    w.Add("   Company:    %s\r\n", "Unknown");
    w.Add("   Product:    %s\r\n", "Unknown");
    w.Add("   FileDesc:   %s\r\n", "Unknown");
    w.Add("   FileVer:    %s\r\n", "Unknown");
    w.Add("   ProdVer:    %s\r\n", "Unknown");
    w.Add("\r\n");
}

// Walks the mappings in address order and groups consecutive mappings of the same file into one
// module.
void WriteModules() {
    int index = 0;
    bool open = false;
    uintptr_t base = 0, end = 0;
    ForEachMapping([&](const Mapping &m) {
        // Mappings without a file path are skipped without closing the open module, so its later
        // mappings still join it.
        if (m.path[0] != '/') return true;
        // Another mapping of the same file only extends the module's end.
        if (open && SameText(g_modulePath, m.path)) {
            if (m.end > end) end = m.end;
            return true;
        }
        // A mapping of a different file closes the open module and prints it.
        if (open) WriteModule(++index, base, end);
        open = false;
        // A module starts with the mapping of its file's first page, which
        // holds the ELF header.
        unsigned char magic[4];
        if (m.offset != 0 || SafeRead(magic, m.start, 4, 4) != 4) return true;
        if (magic[0] != 0x7F || magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F') return true;
        CopyText(g_modulePath, sizeof(g_modulePath), m.path);
        base = m.start;
        end = m.end;
        open = true;
        return true;
    });
    // The last module is still open when the walk ends.
    if (open) WriteModule(++index, base, end);
}

// Prefers /proc/meminfo and falls back to sysinfo. The "paging file" figures are RAM plus swap.
void WriteMemory() {
    CrashReport::ReportWriter &w = g_writer;
    uint64_t totalKb = 0, availKb = 0, swapTotalKb = 0, swapFreeKb = 0;
    uint64_t total = 0, avail = 0, pageTotal = 0, pageFree = 0;
    // MemFree is used only when MemAvailable is absent.
    if (ReadSmallFile("/proc/meminfo", g_procText, sizeof(g_procText)) > 0 && FindKb(g_procText, "MemTotal", totalKb) &&
        (FindKb(g_procText, "MemAvailable", availKb) || FindKb(g_procText, "MemFree", availKb))) {
        FindKb(g_procText, "SwapTotal", swapTotalKb);
        FindKb(g_procText, "SwapFree", swapFreeKb);
        total = totalKb * 1024;
        avail = availKb * 1024;
        pageTotal = (totalKb + swapTotalKb) * 1024;
        pageFree = (availKb + swapFreeKb) * 1024;
    } else {
        struct sysinfo si;
        if (::sysinfo(&si) == 0) {
            // A mem_unit of 0 is treated as 1.
            const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
            total = uint64_t(si.totalram) * unit;
            avail = uint64_t(si.freeram) * unit;
            pageTotal = (uint64_t(si.totalram) + si.totalswap) * unit;
            pageFree = (uint64_t(si.freeram) + si.freeswap) * unit;
        }
    }
    uint64_t vmKb = 0;
    if (ReadSmallFile("/proc/self/status", g_procText, sizeof(g_procText)) > 0) FindKb(g_procText, "VmSize", vmKb);
    // Clamps VmSize to the address space so the "free" figure cannot go below zero.
    const uint64_t used = vmKb * 1024 < kUserAddressSpace ? vmKb * 1024 : kUserAddressSpace;
    // Percent in use; for example, total 8 GiB with 2 GiB available gives 75.
    const unsigned long long load = total ? (total - (avail < total ? avail : total)) * 100 / total : 0;

    w.Add("%llu%% memory in use.\r\n", load);
    w.Add("%llu MBytes physical memory.\r\n", static_cast<unsigned long long>(MegaBytes(total)));
    w.Add("%llu MBytes physical memory free.\r\n", static_cast<unsigned long long>(MegaBytes(avail)));
    w.Add("%llu MBytes paging file.\r\n", static_cast<unsigned long long>(MegaBytes(pageTotal)));
    w.Add("%llu MBytes paging file free.\r\n", static_cast<unsigned long long>(MegaBytes(pageFree)));
    w.Add("%llu MBytes user address space.\r\n", static_cast<unsigned long long>(MegaBytes(kUserAddressSpace)));
    w.Add("%llu MBytes user address space free.\r\n",
          static_cast<unsigned long long>(MegaBytes(kUserAddressSpace - used)));
}

// Holds /proc/self/stat for ArgumentAreaStart.
char g_statText[1024];

// The lowest address of the area at the top of the main thread's stack that
// holds the program's arguments and environment (the argc word, the argument
// and environment pointer arrays, the auxiliary vector and the strings); 0
// when it cannot be found. The stack dump stops below it: a password or a
// token passed on the command line or in the environment must not end up
// in the report.
uintptr_t ArgumentAreaStart() {
    // Keeps the smallest non-zero candidate address seen.
    uintptr_t lowest = 0;
    auto consider = [&lowest](uintptr_t address) {
        if (address != 0 && (lowest == 0 || address < lowest)) lowest = address;
    };
    // Where the program's start-up found argc: everything above it is the
    // area itself.
    if (&__libc_stack_end) consider(reinterpret_cast<uintptr_t>(__libc_stack_end));
    // The kernel's own record of the argument and environment strings
    // (fields 48 and 50 of /proc/self/stat), in case the above is missing.
    if (ReadSmallFile("/proc/self/stat", g_statText, sizeof(g_statText)) > 0) {
        const char *p = g_statText;
        // Uses the last ')' because the command name itself may contain ')' or spaces.
        for (const char *q = g_statText; *q; ++q)
            if (*q == ')') p = q + 1;
        // Fields from 3 on follow the command name's closing parenthesis.
        for (int field = 3; *p && field <= 50; ++field) {
            while (*p == ' ') ++p;
            uint64_t value = 0;
            while (*p >= '0' && *p <= '9') value = value * 10 + uint64_t(*p++ - '0');
            while (*p && *p != ' ') ++p;
            // Non-numeric fields parse as 0, which consider ignores.
            if (field == 48 || field == 50) consider(uintptr_t(value));
        }
    }
    return lowest;
}

// Dumps memory from the stack pointer upward, up to the end of the stack mapping, and never more
// than kMaxStackWords words.
void WriteStack(uint64_t sp, uintptr_t stackStart, uintptr_t stackEnd) {
    CrashReport::ReportWriter &w = g_writer;
    const uintptr_t area = ArgumentAreaStart();
    if (area >= stackStart && area < stackEnd) {
        // The faulting thread runs on the main stack: stop below the area
        // (nothing at all when the stack pointer is inside it).
        stackEnd = area > sp ? area : uintptr_t(sp);
    }
    size_t maxWords = kMaxStackWords;
    // Without a known mapping end, the full kMaxStackWords are tried, and SafeRead stops at the
    // first unreadable word. For example, sp = end - 0x100 gives 32 words.
    if (stackEnd != 0 && stackEnd <= sp)
        maxWords = 0;
    else if (stackEnd > sp && (stackEnd - sp) / 8 < maxWords)
        maxWords = size_t((stackEnd - sp) / 8);
    // Only whole readable words are dumped.
    const size_t words = SafeRead(g_stackWords, uintptr_t(sp), maxWords * 8, 8) / 8;

    w.Add("\r\n\r\nStack:\r\n");
    // Four words per line: the address, the words in hex, then the same bytes as characters.
    for (size_t i = 0; i < words; i += 4) {
        const size_t inLine = words - i < 4 ? words - i : 4;
        char line[256];
        size_t n = size_t(CrashReport::Format(line, sizeof(line), "0x%016lx: ",
                                              static_cast<unsigned long>(sp + i * 8)));
        for (size_t k = 0; k < 4; ++k) {
            if (k < inLine)
                n += size_t(CrashReport::Format(line + n, sizeof(line) - n, "%016lx ",
                                                static_cast<unsigned long>(g_stackWords[i + k])));
            else
                n += size_t(CrashReport::Format(line + n, sizeof(line) - n, "%17s", ""));
        }
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&g_stackWords[i]);
        for (size_t b = 0; b < inLine * 8 && n + 1 < sizeof(line); ++b) {
            const unsigned char c = bytes[b];
            // Control characters and DEL print as '.'; bytes of 128 and up are copied as they are.
            line[n++] = (c < 32 || c == 127) ? '.' : char(c);
        }
        line[n] = 0;
        w.Add("%s\r\n", line);
    }
    w.Add("\r\n");
}

// Writes the header, context, code bytes, stack and modules in that order into fd.
void WriteReport(int fd, int signal, const siginfo_t *info, const void *context) {
    CrashReport::ReportWriter &w = g_writer;
    w.Begin(fd);

    // The program and the report's name (its file name without extension).
    const ssize_t pathLen = ::readlink("/proc/self/exe", g_programPath, sizeof(g_programPath) - 1);
    if (pathLen > 0)
        g_programPath[pathLen] = 0;
    else
        CopyText(g_programPath, sizeof(g_programPath), "Unknown");
    CopyText(g_reportName, sizeof(g_reportName), BaseName(g_programPath));
    // Cuts at the last dot, but never at index 0, so "game.bin" becomes "game" while ".hidden"
    // stays whole.
    for (size_t i = TextLength(g_reportName); i-- > 1;) {
        if (g_reportName[i] == '.') {
            g_reportName[i] = 0;
            break;
        }
    }

    const Registers r = ReadRegisters(context);
    const int signalCode = info ? info->si_code : 0;
    // Signals sent by a process (si_code <= 0) carry no fault address, so 0 is used.
    const uintptr_t faultAddress = info && signalCode > 0 ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    const uint32_t code = CrashReport::ExceptionCode(signal, signalCode, faultAddress, uintptr_t(r.rsp));

    // The module holding the faulting instruction, and the end of the
    // faulting thread's stack.
    CopyText(g_moduleName, sizeof(g_moduleName), "Unknown");
    uintptr_t stackStart = 0, stackEnd = 0;
    // The same walk also finds the stack mapping that holds rsp.
    ForEachMapping([&](const Mapping &m) {
        if (r.rip >= m.start && r.rip < m.end && m.path[0] == '/')
            CopyText(g_moduleName, sizeof(g_moduleName), BaseName(m.path));
        if (r.rsp >= m.start && r.rsp < m.end) stackStart = m.start, stackEnd = m.end;
        return true;
    });

    // The "%04x" segment is CS, the low 16 bits of csgsfs.
    w.Add("%s caused %s (0x%08x) \r\nin module %s at %04x:%016lx.\r\n\r\n", g_reportName,
          CrashReport::ExceptionName(code), code, g_moduleName, unsigned(r.csgsfs & 0xFFFF),
          static_cast<unsigned long>(r.rip));

    const uint32_t tid = uint32_t(::syscall(SYS_gettid));
    const uint32_t mainThread = MainThreadId();
    // When MainThreadId gives 0, the main thread is the one whose thread id equals the process id.
    if (mainThread ? tid == mainThread : tid == uint32_t(::getpid())) {
        w.Add("Exception handler called in %s.\r\n", "main thread");
    } else {
        char thread[32];
        CrashReport::Format(thread, sizeof(thread), "thread %u", tid);
        w.Add("Exception handler called in %s.\r\n", thread);
    }

    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    char when[64];
    FormatTime(when, sizeof(when), int64_t(now.tv_sec));
    w.Add("Error occurred at %s.\r\n", when);
    // The user name is trusted only after Install has finished noting it.
    w.Add("%s, run by %s.\r\n", g_programPath, g_prepared.load() && g_userName[0] ? g_userName : "Unknown");

    struct utsname system;
    if (::uname(&system) == 0)
        w.Add("Operating system:  %s (%s).\r\n", system.sysname, system.release);
    else
        w.Add("Operating system:  %s (%s).\r\n", "Unknown", "Unknown");

    int processors = g_processors.load();
    // Install has not run, so the count is taken from the CPU affinity mask instead.
    if (processors <= 0) {
        cpu_set_t set;
        processors = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    }
    w.Add("%d processor(s), type %d.\r\n", processors, kProcessorType);
    WriteMemory();

    // The read/write line is printed only for access violations raised by the kernel, which carry
    // a fault address.
    if (code == kAccessViolation && signalCode > 0) {
        // Page faults carry the kind of access in bit 1 of the error code.
        const bool isWrite = r.trapno == 14 && (r.err & 2) != 0;
        w.Add("%s location %016lx caused an access violation.\r\n", isWrite ? "Write to" : "Read from",
              static_cast<unsigned long>(faultAddress));
    }

    w.Add("\r\n");
    w.Add("Context:\r\n");
    w.Add("RDI:    0x%016lx  RSI: 0x%016lx  RAX:   0x%016lx\r\n", static_cast<unsigned long>(r.rdi),
          static_cast<unsigned long>(r.rsi), static_cast<unsigned long>(r.rax));
    w.Add("RBX:    0x%016lx  RCX: 0x%016lx  RDX:   0x%016lx\r\n", static_cast<unsigned long>(r.rbx),
          static_cast<unsigned long>(r.rcx), static_cast<unsigned long>(r.rdx));
    w.Add("RIP:    0x%016lx  RBP: 0x%016lx  SegCs: 0x%08x\r\n", static_cast<unsigned long>(r.rip),
          static_cast<unsigned long>(r.rbp), unsigned(r.csgsfs & 0xFFFF));
    // SS is taken from bits 48..63 of csgsfs.
    w.Add("EFlags: 0x%08x  RSP: 0x%016lx  SegSs: 0x%08x\r\n", unsigned(r.efl & 0xFFFFFFFFu),
          static_cast<unsigned long>(r.rsp), unsigned((r.csgsfs >> 48) & 0xFFFF));
    w.Add("R8:     0x%016lx  R9:  0x%016lx  R10:   0x%016lx\r\n", static_cast<unsigned long>(r.r8),
          static_cast<unsigned long>(r.r9), static_cast<unsigned long>(r.r10));
    w.Add("R11:    0x%016lx  R12: 0x%016lx  R13:   0x%016lx\r\n", static_cast<unsigned long>(r.r11),
          static_cast<unsigned long>(r.r12), static_cast<unsigned long>(r.r13));
    w.Add("R14:    0x%016lx  R15: 0x%016lx\r\n", static_cast<unsigned long>(r.r14),
          static_cast<unsigned long>(r.r15));

    w.Add("\r\nBytes at CS:RIP:\r\n");
    unsigned char code16[16];
    const size_t readable = SafeRead(code16, uintptr_t(r.rip), sizeof(code16), 1);
    for (size_t i = 0; i < sizeof(code16); ++i) {
        if (i < readable)
            w.Add("%02x ", unsigned(code16[i]));
        else
            w.Add("?? ");
    }

    WriteStack(r.rsp, stackStart, stackEnd);
    WriteModules();
    // End marker of the report.
    w.Add("\r\n===== [end of %s] =====\r\n", "ERRORLOG.TXT");
    w.Finish();
}

extern "C" void VokFaultHandler(int signal, siginfo_t *info, void *context) {
    // Saved so that the interrupted code sees the errno it had.
    const int savedErrno = errno;
    CrashReport::Write(signal, info, context);
    // Pass the fault on: with the default action restored, the signal raised
    // again here is delivered as soon as the handler returns, and the
    // process dies with it.
    struct sigaction action;
    __builtin_memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
    errno = savedErrno;
}

} // namespace

// Only the first caller writes a report: the state moves from 0 to 1 in a single compare-exchange.
int CrashReport::Write(int signal, const siginfo_t *info, const void *context) {
    int expected = 0;
    if (!g_reportState.compare_exchange_strong(expected, 1)) {
        // Another thread is writing the report: let it finish before this
        // fault ends the process.
        for (int i = 0; i < 500 && g_reportState.load() == 1; ++i) {
            struct timespec pause = {0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
        // A later caller waits up to 500 × 10 ms (5 s) and writes nothing.
        return 0;
    }

    TempFolder(g_folder, sizeof(g_folder));
    const size_t length = size_t(Format(g_reportPath, sizeof(g_reportPath), "%s/%s", g_folder, "ERRORLOG.TXT"));
    int fd = -1;
    // O_EXCL makes an existing report file fail the open, so no report is written; O_NOFOLLOW
    // refuses a symbolic link as the last path part.
    if (length + 1 < sizeof(g_reportPath))
        fd = ::open(g_reportPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        WriteError("Error creating exception report\r\n");
        // Marks the state done so that waiting threads stop waiting.
        g_reportState.store(2);
        return 0;
    }
    // The umask may only take rights away; make the mode exactly 0600.
    ::fchmod(fd, 0600);
    WriteReport(fd, signal, info, context);
    ::fsync(fd);
    ::close(fd);
    g_reportState.store(2);
    return 0;
}

// Re-arms Write so one process can produce another report.
void CrashReport::ResetForTests() { g_reportState.store(0); }

bool CrashReport::IsInstalled() { return g_installed.load(); }

// Runs its body once. All values the handler reads are stored before the handlers are installed.
void CrashReport::Install() {
    static std::once_flag once;
    std::call_once(once, [] {
        CopyToField(g_userName, int(sizeof(g_userName)), Platform::UserName().c_str());
        const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
        g_processors.store(processors > 0 ? int(processors) : 1);
        const time_t now = ::time(nullptr);
        struct tm local;
        if (::localtime_r(&now, &local)) g_utcOffset.store(local.tm_gmtoff);
        g_prepared.store(true);

        struct sigaction action;
        __builtin_memset(&action, 0, sizeof(action));
        action.sa_sigaction = &VokFaultHandler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        const int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
        // The four signals are blocked while the handler runs.
        for (int s : signals) sigaddset(&action.sa_mask, s);
        for (int s : signals) ::sigaction(s, &action, nullptr);
        g_installed.store(true);
    });
}

// ---------------------------------------------------------------- alternate stack

CrashReport::SignalStack::SignalStack() {
    stack_t current;
    // Does nothing when the thread already has an alternate stack, or when the query fails.
    if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    // Uses 64 KiB, or four times the system minimum when that is larger.
    size_t size = 64 * 1024;
#ifdef _SC_SIGSTKSZ
    const long minimum = ::sysconf(_SC_SIGSTKSZ);
#else
    const long minimum = SIGSTKSZ;
#endif
    if (minimum > 0 && size_t(minimum) * 4 > size) size = size_t(minimum) * 4;
    void *memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack;
    stack.ss_sp = memory;
    stack.ss_size = size;
    stack.ss_flags = 0;
    // If the stack cannot be installed, the memory is released and nothing is recorded.
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, size);
        return;
    }
    // Recorded only on success, which is what the destructor checks.
    memory_ = memory;
    size_ = size;
}

CrashReport::SignalStack::~SignalStack() {
    // Only a stack installed by this object is disabled and unmapped.
    if (!memory_) return;
    stack_t off;
    __builtin_memset(&off, 0, sizeof(off));
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory_, size_);
}

} // namespace Vok
