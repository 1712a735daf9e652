/*
 * Writes the library's error lines to the "Morvex" log client, and throws VadivaDo where asked. It
 * keeps two pieces of process-wide state, each behind its own mutex: the running sum and count of
 * short frame times, and a stack of main-thread ids saved by PushMainThread. The recorded id
 * itself is atomic, so IsMainThread and GetMainThreadId read it without taking the stack's lock;
 * only push and pop take that lock.
 */
#include "contentdata/MorvexLog.h"

#include "vokbase/Format.h"
#include "vokbase/Log.h"
#include "vokbase/platform/Platform.h"

#include <cstdarg>
#include <mutex>
#include <vector>

std::atomic<bool> throwOnError{false};

namespace {

constexpr const char *kSource = ".\\MorvexLog";
constexpr const char *kClientName = "Morvex";

// The client is looked up by name on every call and its line level set before each line, so each
// error goes out at level 2 whatever level another user of the client set.
void WriteLine(const char *text) {
    Vok::LogClient *client = Vok::Log::GetClient(kClientName);
    client->SetLineLevel(2);
    client->Printf("%s", text);
}

// The frame-time average.
std::mutex g_frameLock;
float g_frameSum = 0.0f;
int32_t g_frameCount = 0;

// The main-thread record.
std::atomic<uint32_t> g_mainThread{0};
std::mutex g_stackLock;
std::vector<uint32_t> &SavedIds() {
    static std::vector<uint32_t> ids;
    return ids;
}

} // namespace

const char *VadivaDo::ClassName() const { return "Morvex Error"; }

void MorvexLogError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    Vok::FormatBuffer text(format, args);
    va_end(args);
    WriteLine(text.Text());
}

void MorvexLogErrorAndThrow(const char *format, ...) {
    va_list args;
    va_start(args, format);
    Vok::FormatBuffer text(format, args);
    va_end(args);
    WriteLine(text.Text());
    throw VadivaDo(Vok::Exception(kSource, 53, text.Text()));
}

void MorvexLogErrorAndThrowIf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    Vok::FormatBuffer text(format, args);
    va_end(args);
    WriteLine(text.Text());
    if (throwOnError.load())
        throw VadivaDo(Vok::Exception(kSource, 68, text.Text()));
}

void MorvexLogFrameTime(float seconds) {
    // The test is written negated so that NaN, which fails every comparison, is dropped along with
    // frames of 0.2 seconds or more.
    if (!(seconds < 0.2f))
        return; // long frames (and NaN) are not counted
    std::lock_guard<std::mutex> lock(g_frameLock);
    g_frameSum += seconds;
    ++g_frameCount;
}

void MorvexLogEnd() {
    float sum;
    int32_t count;
    {
        std::lock_guard<std::mutex> lock(g_frameLock);
        sum = g_frameSum;
        count = g_frameCount;
    }
    if (sum > 0.0f)
        MorvexLogError("MorvexLogEnd> Averaged %ffps over %fsec", double(float(count) / sum), double(sum));
}

float MorvexFrameTimeSum() {
    std::lock_guard<std::mutex> lock(g_frameLock);
    return g_frameSum;
}

int32_t MorvexFrameCount() {
    std::lock_guard<std::mutex> lock(g_frameLock);
    return g_frameCount;
}

void MorvexResetFrameTimes() {
    std::lock_guard<std::mutex> lock(g_frameLock);
    g_frameSum = 0.0f;
    g_frameCount = 0;
}

void SleepMs(int32_t ms) {
    // Values of 0 or less return before the cast, so a negative ms never becomes a huge unsigned
    // sleep.
    if (ms > 0)
        Vok::Platform::SleepMs(uint32_t(ms));
}

uint32_t SetMainThread() {
    const uint32_t id = Vok::Platform::CurrentThreadId();
    g_mainThread.store(id);
    return id;
}

void ClearMainThread() { g_mainThread.store(0); }

void PushMainThread() {
    std::lock_guard<std::mutex> lock(g_stackLock);
    // The previous id is saved even when it is 0, so a pop after pushing from an unrecorded state
    // records none again.
    SavedIds().push_back(g_mainThread.load());
    g_mainThread.store(Vok::Platform::CurrentThreadId());
}

void PopMainThread() {
    std::lock_guard<std::mutex> lock(g_stackLock);
    std::vector<uint32_t> &ids = SavedIds();
    if (ids.empty())
        return;
    g_mainThread.store(ids.back());
    ids.pop_back();
}

bool IsMainThread() {
    const uint32_t id = g_mainThread.load();
    // 0 means no recorded thread, so it is ruled out first instead of being compared with the
    // current id.
    return id != 0 && id == Vok::Platform::CurrentThreadId();
}

uint32_t GetMainThreadId() { return g_mainThread.load(); }
