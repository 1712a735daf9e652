/*
 * Implements the process log. One process-wide state behind one lock holds the optional log file,
 * the console copy stream and a circular list of named clients. Log::Init reads the options once,
 * opens the file, sets each client's prefix bit and applies per-client channel settings.
 * LogClient::VPrintf then builds each line (prefix, message, newline) and sends it to the file and
 * the stream under the lock. Log::Shutdown only closes the file, while Log::Done also frees every
 * client, so client pointers stay valid until Done.
 */
#include "vokbase/Log.h"

#include "vokbase/FatalError.h"
#include "vokbase/Format.h"
#include "vokbase/Kernel.h"
#include "vokbase/KernelFileIO.h"
#include "vokbase/Options.h"
#include "vokbase/Sync.h"
#include "vokbase/platform/Platform.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

namespace Vok {
namespace {

// Both tables are indexed by a level already clamped to 0..4, so each needs exactly five entries
// in level order.
const char kLevelChars[] = {' ', '!', '?', '+', '-'};
const char *const kLevelNames[] = {"None", "Err", "Warn", "Diag", "Prog"};

// The log's state. It lives for the whole process: the lock in particular is
// never destroyed, so that a line written on another thread while the log
// is being finished, or an exit callback that runs after Log::Done, never
// meets a destroyed lock.
struct LogState {
    CriticalSection lock{"Log"};
    bool started = false;
    double startTime = 0.0;
    KernelFileIO::LogFileWriter *file = nullptr; // null: no log file
    bool flush = false;                           // LogFlush
    bool prefix = false;                          // LogDisplayModuleName
    FILE *stream = nullptr;                       // console copy
    LogClient *clients = nullptr;                 // circular list, first client
    bool exitCallbackPushed = false;
};

LogState &State() {
    static LogState *state = new LogState;
    return *state;
}

// Test hooks: when null, Now and ThreadId fall back to the real clock and thread id; they are
// atomic so a hook can be swapped while other threads write lines.
std::atomic<double (*)()> g_clock{nullptr};
std::atomic<uint32_t (*)()> g_threadId{nullptr};

double Now() {
    if (auto clock = g_clock.load()) return clock();
    return Time::GetSeconds();
}

uint32_t ThreadId() {
    if (auto id = g_threadId.load()) return id();
    return Platform::CurrentThreadId();
}

int ClampLevel(int level) { return level < LogClient::None ? LogClient::None : level > LogClient::Prog ? LogClient::Prog : level; }

// Every write is followed by a flush; s.flush (LogFlush) decides whether that flush also commits
// the line to disk.
void WriteFileText(LogState &s, const char *text, size_t length) {
    if (!s.file) return;
    s.file->Write(text, length);
    s.file->Flush(s.flush);
}

void CloseFile(LogState &s) {
    if (!s.file) return;
    s.file->Close();
    delete s.file;
    s.file = nullptr;
}

std::string Trim(const std::string &text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

bool Same(const std::string &a, const char *b) { return AsciiCompareIgnoreCase(a.c_str(), b) == 0; }

// One item of the option Log: "Client:item:item...".
void ApplyChannelSetting(const char *setting) {
    // A null setting counts as empty. Example: "Render: Diag : file=off" trims to client "Render",
    // sets its level to Diag, then clears its file output bit; an item with no colon only creates
    // the client.
    std::string text(setting ? setting : "");
    size_t colon = text.find(':');
    std::string clientName = Trim(text.substr(0, colon));
    // A blank client name drops the whole item before any client is created.
    if (clientName.empty()) return;
    LogClient *client = Log::GetClient(clientName.c_str());
    size_t pos = colon == std::string::npos ? text.size() : colon + 1;
    while (pos < text.size()) {
        size_t end = text.find(':', pos);
        if (end == std::string::npos) end = text.size();
        std::string item = Trim(text.substr(pos, end - pos));
        pos = end + 1;

        // Level words are checked first, so a level word is never taken as a switch.
        static const struct { const char *word; int level; } levels[] = {
            {"Err", LogClient::Err}, {"Warn", LogClient::Warn}, {"Diag", LogClient::Diag},
            {"Prog", LogClient::Prog}, {"None", LogClient::None}};
        bool done = false;
        for (const auto &l : levels) {
            if (Same(item, l.word)) {
                client->SetLevel(l.level);
                done = true;
                break;
            }
        }
        if (done) continue;

        std::string word = item;
        bool on = true;
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            word = Trim(item.substr(0, eq));
            // Any right-hand side other than "off" (case ignored), even an empty one, switches the
            // bit on.
            on = !Same(Trim(item.substr(eq + 1)), "off");
        }
        auto apply = [on](uint32_t bits, uint32_t bit) { return on ? (bits | bit) : (bits & ~bit); };
        if (Same(word, "file")) client->SetOutputs(apply(client->GetOutputs(), LogClient::kOutputFile));
        else if (Same(word, "mono")) client->SetOutputs(apply(client->GetOutputs(), LogClient::kOutputDebugger));
        else if (Same(word, "window")) client->SetOutputs(apply(client->GetOutputs(), LogClient::kOutputWindow));
        else if (Same(word, "newlines")) client->SetFormat(apply(client->GetFormat(), LogClient::kFormatNewlines));
        else if (Same(word, "displaymodulename")) client->SetFormat(apply(client->GetFormat(), LogClient::kFormatPrefix));
        // Any other word is ignored.
    }
}

// The log's part of the fatal-error report.
void SinkWrite(const char *line) {
    // The ExceptionHandler client is created on the first report if needed; its default level Warn
    // lets Err lines through unless a Log setting lowered it to None.
    LogClient *client = Log::GetClient("ExceptionHandler");
    if (client->GetLevel() < LogClient::Err) return;
    client->SetLineLevel(LogClient::Err);
    client->Printf("%s", line ? line : "");
}

void SinkShutdown() { Log::Shutdown(); }

void ShutdownAtExit() { Log::Shutdown(); }

} // namespace

// ---- LogClient ----

String LogClient::FormatPrefix(int level, uint32_t threadId, double elapsed, const char *clientName) {
    level = ClampLevel(level);
    if (!(elapsed > 0.0)) elapsed = 0.0;   // also NaN
    if (elapsed > 1e12) elapsed = 1e12;    // keeps the text short
    // Rounded to tenths first, so that the seconds never show as 60.0.
    const double tenths = std::nearbyint(elapsed * 10.0);
    // Example: elapsed 125.34 gives tenths 1253, minutes 2 and seconds (1253 - 1200) / 10 = 5.3,
    // shown as "  2:05.3".
    const double minutes = std::floor(tenths / 600.0);
    const double seconds = (tenths - minutes * 600.0) / 10.0;
    String prefix;
    prefix.Setf("%c %08X %s %3.0f:%04.1f %-15.15s : ", kLevelChars[level], threadId, kLevelNames[level], minutes,
                seconds, clientName ? clientName : "");
    return prefix;
}

void LogClient::Printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    VPrintf(format, args);
    va_end(args);
}

void LogClient::OutputString(const char *text) { Printf("%s", text ? text : ""); }

void LogClient::VPrintf(const char *format, va_list args) {
    LogState &s = State();
    // The message is formatted before the lock is taken, so formatting does not hold up other
    // threads.
    FormatBuffer message(format, args);
    SingleLock guard(&s.lock, true);

    std::string line;
    if (format_ & kFormatPrefix) {
        // Before Log::Init, or after Done, the elapsed time shows as 0.
        const double elapsed = s.started ? Now() - s.startTime : 0.0;
        String prefix = FormatPrefix(lineLevel_, ThreadId(), elapsed, name_);
        line.append(static_cast<const char *>(prefix), size_t(prefix.Length()));
    }
    line.append(message.Text(), message.Length());
    if (format_ & kFormatNewlines) line.append("\r\n");

    // busy_ stops a line that this client writes from within its own file write from entering the
    // file writer again; such a line still reaches the console copy.
    if ((outputs_ & kOutputFile) && s.file && !busy_) {
        busy_ = true;
        WriteFileText(s, line.data(), line.size());
        busy_ = false;
    }
    // Debugger output (kOutputDebugger): there is no debugger channel on
    // Linux, so the bit writes nothing.
    if (s.stream) std::fprintf(s.stream, "%s", line.c_str());
}

// ---- Log ----

String Log::Banner() {
    String banner;
    banner.Setf("Vok v%s Build %s.%s on %s at %s.\r\n\r\n", "RRRRR.RR", "1234.5", "QQQQQ", "Apr  2 2009",
                "14:40:25");
    return banner;
}

void Log::Init(Options *options) {
    LogState &s = State();
    SingleLock guard(&s.lock, true);
    // Shutdown leaves started set, so after a Shutdown Init does nothing until Done has run.
    if (s.started) return;
    Options empty;
    Options &o = options ? *options : empty;

    s.startTime = Now();
    const String banner = Banner();

    bool value = false;
    // The current value is GetBool's default, and a bare option with no value flips it, so a bare
    // LogFlush turns flushing on from off.
    o.GetBool("LogFlush", s.flush, value);
    s.flush = value;
    o.GetBool("LogDisplayModuleName", s.prefix, value);
    s.prefix = value;

    String fileName("VokLog.txt");
    // Get leaves fileName unchanged when LogFile is absent, keeping the default; an empty LogFile
    // value gives no file.
    o.Get("LogFile", fileName);
    // The log file is ANSI whether LogAnsi is given or not.
    (void)o.Get("LogAnsi");

    CloseFile(s);
    const char *name = fileName;
    if (name && *name) {
        auto *file = new KernelFileIO::LogFileWriter;
        if (file->Open(name)) {
            s.file = file;
            WriteFileText(s, banner, size_t(banner.Length()));
            // With NoLog the file still receives the banner and a notice, then is closed, so
            // HasFile reports false.
            if (o.Get("NoLog")) {
                static const char disabled[] = "Log Disabled.\r\n";
                WriteFileText(s, disabled, sizeof(disabled) - 1);
                CloseFile(s);
            } else {
                static const char begin[] = "Begin:\r\n";
                WriteFileText(s, begin, sizeof(begin) - 1);
                // Forced commit, so the banner and "Begin:" reach disk even with LogFlush off.
                s.file->Flush(true);
            }
        } else {
            delete file;
        }
    }

    if (o.Get("LogStdOut")) s.stream = stdout;
    if (o.Get("LogStdErr")) s.stream = stderr;

    // Clients created before Init took the prefix bit from the initial off value; this walks the
    // ring once and brings each one in line with LogDisplayModuleName.
    if (LogClient *c = s.clients) {
        do {
            c->format_ = s.prefix ? (c->format_ | LogClient::kFormatPrefix) : (c->format_ & ~LogClient::kFormatPrefix);
            c = c->next_;
        } while (c != s.clients);
    }

    if (o.Get("Log")) {
        // SetSeparators also rewinds the option's cursor to 0, without which GetNext returns
        // false; a value such as "Render:Diag,Net:Prog" yields two items.
        o.SetSeparators("Log", ",");
        String item;
        while (o.GetNext("Log", item)) ApplyChannelSetting(item);
    }

    FatalErrorLogSink sink;
    sink.write = &SinkWrite;
    sink.shutdown = &SinkShutdown;
    FatalError::SetLogSink(sink);
    // The flag survives Done, so a later Init does not push a second exit callback.
    if (!s.exitCallbackPushed) {
        s.exitCallbackPushed = true;
        ExitCallbacks::Push(&ShutdownAtExit);
    }

    s.started = true;
}

LogClient *Log::GetClient(const char *name) {
    LogState &s = State();
    SingleLock guard(&s.lock, true);
    if (!name) name = "";
    if (LogClient *c = s.clients) {
        do {
            // Names are compared ignoring ASCII case, so "render" finds a client created as
            // "Render".
            if (AsciiCompareIgnoreCase(c->name_, name) == 0) return c;
            c = c->next_;
        } while (c != s.clients);
    }
    // A new client is linked in before the head, that is at the end of the ring, so walking next_
    // from the head follows creation order; it takes the current prefix setting.
    LogClient *c = new LogClient;
    c->name_ = String(name, -1);
    if (s.prefix) c->format_ |= LogClient::kFormatPrefix;
    if (!s.clients) {
        c->next_ = c->prev_ = c;
        s.clients = c;
    } else {
        LogClient *last = s.clients->prev_;
        c->prev_ = last;
        c->next_ = s.clients;
        last->next_ = c;
        s.clients->prev_ = c;
    }
    return c;
}

void Log::SetOutputStream(FILE *stream) {
    LogState &s = State();
    SingleLock guard(&s.lock, true);
    s.stream = stream;
}

void Log::Shutdown() {
    LogState &s = State();
    SingleLock guard(&s.lock, true);
    // Without a file this does nothing; clients and the started flag are untouched, so lines keep
    // reaching the console copy stream.
    if (!s.file) return;
    static const char text[] = "Shutdown.\r\n";
    WriteFileText(s, text, sizeof(text) - 1);
    CloseFile(s);
}

void Log::Done() {
    LogState &s = State();
    // The fatal-error sink is cleared before the lock is taken and before any client is freed, so
    // a later report no longer writes through the log.
    FatalError::SetLogSink(FatalErrorLogSink{});
    SingleLock guard(&s.lock, true);
    s.started = false;
    if (s.file) {
        static const char text[] = "End.\r\n";
        WriteFileText(s, text, sizeof(text) - 1);
        CloseFile(s);
    }
    if (LogClient *c = s.clients) {
        // Breaking the ring at the last client turns it into a null-terminated chain, so the loop
        // frees each client exactly once.
        c->prev_->next_ = nullptr;
        while (c) {
            LogClient *next = c->next_;
            delete c;
            c = next;
        }
        s.clients = nullptr;
    }
}

bool Log::IsStarted() {
    LogState &s = State();
    SingleLock guard(&s.lock, true);
    return s.started;
}

bool Log::HasFile() {
    LogState &s = State();
    SingleLock guard(&s.lock, true);
    return s.file != nullptr;
}

void Log::SetClockForTests(double (*seconds)()) { g_clock.store(seconds); }
void Log::SetThreadIdForTests(uint32_t (*threadId)()) { g_threadId.store(threadId); }

} // namespace Vok
