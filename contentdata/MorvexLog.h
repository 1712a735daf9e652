#pragma once
// Error reporting of the content data library: errors are written as lines
// of the log client "Morvex"; where the caller cannot go on, the library's
// exception VadivaDo is thrown. Also the frame-time average logged at the
// end of a run and the record of the content library's main thread.
//
// The main thread of the content library is the one recorded with
// SetMainThread (the kernel keeps its own main-thread identity apart). A
// program that records none has no main thread here: IsMainThread is then
// false on every thread.
#include "vokbase/Exception.h"

#include <atomic>
#include <cstdint>

// The library's exception: a Vok::Exception whose class label is
// "Morvex Error". Catchers read the reason through the Vok::Exception
// operations.
class VadivaDo : public Vok::Exception {
public:
    explicit VadivaDo(const Vok::Exception &source) : Vok::Exception(source) {}
    const char *ClassName() const override;
};

// When set, MorvexLogErrorAndThrowIf throws after logging. False unless a
// program sets it.
extern std::atomic<bool> throwOnError;

// Formats the message and writes it as a level-2 line of the log client
// "Morvex". Does not fail and does not throw.
void MorvexLogError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// As MorvexLogError, then throws VadivaDo (source ".\MorvexLog", line 53)
// with the message as its reason.
[[noreturn]] void MorvexLogErrorAndThrow(const char *format, ...) __attribute__((format(printf, 1, 2)));
// As MorvexLogError; then throws VadivaDo (".\MorvexLog", line 68) only
// when throwOnError is set, else returns.
void MorvexLogErrorAndThrowIf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Adds a frame time below 0.2 seconds to the process-wide average; longer
// frames are ignored.
void MorvexLogFrameTime(float seconds);
// When frames were counted, logs "MorvexLogEnd> Averaged %ffps over %fsec"
// with (count / sum, sum).
void MorvexLogEnd();
// The frame-time sum and count (for diagnostics and tests); Reset sets both
// to 0.
float MorvexFrameTimeSum();
int32_t MorvexFrameCount();
void MorvexResetFrameTimes();

// Sleeps ms milliseconds when ms > 0; otherwise returns at once.
void SleepMs(int32_t ms);

// Records the calling thread as the main thread and returns its id.
uint32_t SetMainThread();
// Records none (0).
void ClearMainThread();
// Saves the recorded id, then records the calling thread.
void PushMainThread();
// Restores the id saved by the matching PushMainThread. A pop without a
// push is ignored.
void PopMainThread();
// The calling thread is the recorded main thread (false when none is).
bool IsMainThread();
// The recorded id, 0 when none.
uint32_t GetMainThreadId();
