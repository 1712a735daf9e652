/*
 * Writes a fatal-error report for an exception to the error stream and to an optional log sink. It
 * keeps the process-wide fatal and report-allowed flags and a count of guarded calls. ShowDialog
 * claims the allowed flag, then holds the guard lock while BuildReport sends each field through
 * AddReportLine. AddReportLine formats and splits the text into lines, which AddLine writes out.
 * The sink, installed with SetLogSink, has its shutdown function run after the report.
 */
#include "vokbase/FatalError.h"

#include "vokbase/Exception.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace Vok {
namespace {

std::atomic<bool> g_fatal{false};
std::atomic<bool> g_dialogAllowed{true};
std::atomic<int> g_guardedCalls{0};
std::atomic<void (*)(const char *)> g_logWrite{nullptr};
std::atomic<void (*)()> g_logShutdown{nullptr};

// The guard lock. It exists for the whole life of the process rather than
// from the first guarded call to the last, so that a report shown outside
// any guarded call, or while guarded calls start and end, always finds it.
std::recursive_mutex &GuardLock() {
    // Allocated once and never deleted, so it is not destroyed with other statics at exit and
    // stays usable by late reports.
    static std::recursive_mutex *lock = new std::recursive_mutex;
    return *lock;
}

void WriteErrorStream(const char *text, size_t length) {
    std::fwrite(text, 1, length, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void AddLine(const char *text, size_t length) {
    WriteErrorStream(text, length);
    // The line is copied into a string so the sink gets NUL-terminated text, while the error
    // stream gets the length-bounded bytes plus a newline.
    if (auto write = g_logWrite.load()) {
        std::string line(text, length);
        write(line.c_str());
    }
}

void BuildReport(const Exception &e) {
    if (e.File() && *e.File()) FatalError::AddReportLine("File: %s\r\n", e.File());
    if (e.Line() > 0) FatalError::AddReportLine("Line: %d\r\n", e.Line());
    FatalError::AddReportLine("Class: %s\r\n", e.ClassName());
    FatalError::AddReportLine("Reason: %s\r\n", e.Reason());
    FatalError::AddReportLine("Version: Vok v%s Build %s.%s\r\n", "RRRRR.RR", "1234.5", "QQQQQ");
    const char *callStack = e.Description();
    if (callStack && *callStack) FatalError::AddReportLine("%s", callStack);
    // Runs after the last line, so the log receives the whole report before it shuts down.
    if (auto shutdown = g_logShutdown.load()) shutdown();
}

} // namespace

int FatalError::ShowDialog(const Exception &exception) {
    // Only the first caller clears the flag and goes on; a concurrent or later caller returns 1 at
    // once without taking the lock.
    if (!g_dialogAllowed.exchange(false)) return 1;
    std::lock_guard<std::recursive_mutex> guard(GuardLock());
    if (g_fatal.load()) return 1;

    int result = 1;
    try {
        BuildReport(exception);
        // Nobody can be asked: the answer is always "quit".
        result = 1;
    } catch (...) {
        static const char message[] =
            "Fatal Error: An error occurred trying to display the fatal error window! (0)";
        WriteErrorStream(message, sizeof(message) - 1);
        result = 1;
    }
    // Every path leaves result at 1, so the fatal flag is always set here and the check below
    // never re-allows reports.
    if (result == 1) g_fatal.store(true);

    if (!g_fatal.load()) g_dialogAllowed.store(true);
    return result;
}

void FatalError::AddReportLine(const char *format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // A first pass with a null buffer measures the text. It uses a copy because a va_list can be
    // consumed only once.
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) {
        va_end(args);
        return;
    }
    std::vector<char> text(size_t(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);

    const char *p = text.data();
    const char *end = p + needed;
    // "A\r\nB\r\n" adds "A" and "B", because after the last break p equals end and the loop stops.
    // "A\r\n\r\nB" adds "A", an empty line and "B".
    while (p < end) {
        const char *br = std::strstr(p, "\r\n");
        if (!br) {
            AddLine(p, size_t(end - p));
            break;
        }
        AddLine(p, size_t(br - p));
        p = br + 2;
    }
}

void FatalError::SetLogSink(const FatalErrorLogSink &sink) {
    // The two pointers are stored separately, so a report running meanwhile may see one new
    // pointer and one old.
    g_logWrite.store(sink.write);
    g_logShutdown.store(sink.shutdown);
}

bool FatalError::IsFatal() { return g_fatal.load(); }
bool FatalError::IsDialogAllowed() { return g_dialogAllowed.load(); }

void FatalError::EnterGuardedCall() { g_guardedCalls.fetch_add(1); }
void FatalError::LeaveGuardedCall() { g_guardedCalls.fetch_sub(1); }
int FatalError::RunningGuardedCalls() { return g_guardedCalls.load(); }

void FatalError::ResetForTests() {
    // Holding the guard lock keeps the reset from landing in the middle of a report.
    std::lock_guard<std::recursive_mutex> guard(GuardLock());
    g_fatal.store(false);
    g_dialogAllowed.store(true);
}

} // namespace Vok
