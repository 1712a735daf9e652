#pragma once
// The process log.
//
// Named clients (Vok::LogClient) write lines with a level, the thread id, the
// elapsed time and the client name to the log file and to a console copy
// stream. The log is configured from the options (Log::Init), so the options
// are read first.
//
// Levels and the character that marks them in the line prefix:
//   0 None " ", 1 Err "!", 2 Warn "?", 3 Diag "+", 4 Prog "-".
// A caller writes a line at level L by testing the client's level (L must
// not exceed it), setting the client's line level to L and calling Printf.
//
// Lines are handed to the system as each one is complete, so no line that
// was written is lost however the process ends (also on the _exit and crash
// paths); LogFlush additionally commits every line to disk. The log is shut
// down ("Shutdown.") by the kernel's exit callbacks and by the fatal-error
// report.
//
// The debugger output of the log (outputs bit 1, the switch "mono") has no
// counterpart on Linux: the bit is kept and can be switched, but it writes
// nothing.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "vokbase/VokString.h"

namespace Vok {

class Options;

class LogClient {
public:
    enum Level : int { None = 0, Err = 1, Warn = 2, Diag = 3, Prog = 4 };
    // outputs bits
    static constexpr uint32_t kOutputFile = 1u << 0;
    static constexpr uint32_t kOutputDebugger = 1u << 1; // writes nothing on Linux
    static constexpr uint32_t kOutputWindow = 1u << 3;   // stored only
    // format bits
    static constexpr uint32_t kFormatNewlines = 1u << 0; // append "\r\n"
    static constexpr uint32_t kFormatPrefix = 1u << 1;   // write the line prefix

    // Writes one line at the current line level:
    //  1. elapsed seconds e = now - the log's start time (0 before Log::Init),
    //     rounded to tenths; the minutes m are the whole minutes of e and the
    //     seconds s = e - 60 m (so 59.99 s shows as 1 minute 0.0 seconds,
    //     never as "0:60.0");
    //  2. with the prefix bit, the line starts with
    //     "%c %08X %s %3.0f:%04.1f %-15.15s : " from the level's character,
    //     the thread id, the level's name, m, s and the client name (cut or
    //     padded to 15 characters);
    //  3. the message follows, whatever its length; with the newlines bit
    //     "\r\n" is added;
    //  4. file output (bit 0), when there is a log file: under the log lock,
    //     unless the client is already busy writing (a line written from
    //     within a write): mark busy, write, hand the line to the system
    //     (and commit it to disk when LogFlush is on), clear busy;
    //  5. debugger output (bit 1): nothing on Linux;
    //  6. the console copy stream, when set, gets the text ("%s").
    void Printf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void VPrintf(const char *format, va_list args);
    // Writes a ready text as Printf("%s", text) would.
    void OutputString(const char *text);

    const String &GetName() const { return name_; }
    int GetLevel() const { return level_; }
    void SetLevel(int level) { level_ = level; }
    int GetLineLevel() const { return lineLevel_; }
    void SetLineLevel(int level) { lineLevel_ = level; }
    uint32_t GetOutputs() const { return outputs_; }
    void SetOutputs(uint32_t outputs) { outputs_ = outputs; }
    uint32_t GetFormat() const { return format_; }
    void SetFormat(uint32_t format) { format_ = format; }

    // The prefix of a line, as step 2 above; level outside 0..4 counts as the
    // nearest level. Negative or non-number elapsed times count as 0.
    static String FormatPrefix(int level, uint32_t threadId, double elapsed, const char *clientName);

private:
    friend class Log;
    LogClient() = default;
    LogClient(const LogClient &) = delete;
    LogClient &operator=(const LogClient &) = delete;

    LogClient *next_ = nullptr;
    LogClient *prev_ = nullptr;
    String name_;
    bool busy_ = false;
    int level_ = Warn;
    int lineLevel_ = None;
    uint32_t outputs_ = kOutputFile | kOutputDebugger;
    uint32_t format_ = kFormatNewlines;
};

class Log {
public:
    // Starts the log; nothing when it is already started. A null options
    // object counts as an empty one.
    //  1. records the start time;
    //  2. formats the banner "Vok vRRRRR.RR Build 1234.5.QQQQQ on Apr  2 2009
    //     at 14:40:25.\r\n\r\n";
    //  3. reads LogFlush and LogDisplayModuleName with GetBool (defaults:
    //     their current values, at first off);
    //  4. the log file name is the value of LogFile, default "VokLog.txt";
    //     an empty name means no log file;
    //  5. creates or truncates the file. When it opens: the banner, then with
    //     NoLog "Log Disabled.\r\n" and the file is closed (no log file),
    //     otherwise "Begin:\r\n". When it does not open there is no log file;
    //  6. LogStdOut copies lines to stdout, LogStdErr to stderr (it wins when
    //     both are given);
    //  7. sets the prefix bit of every existing client from
    //     LogDisplayModuleName;
    //  8. applies each item of the option Log (separated by ",") as a channel
    //     setting: "Client:item:item...", where an item is a level word
    //     (Err, Warn, Diag, Prog, None) or a switch (file, mono, window,
    //     newlines, displaymodulename) alone or followed by "=on" or "=off";
    //     words ignore case and only "=off" switches off;
    //  9. marks the log started.
    // It also installs the log's part of the fatal-error report (the client
    // "ExceptionHandler" writes the report's lines at level Err; the report
    // shuts the log down) and, once per process, an exit callback that shuts
    // the log down.
    static void Init(Options *options);

    // The client of that name (ASCII case ignored), created at the end of the
    // list when missing. A client lives until Log::Done; a pointer to it must
    // not be used after Done. Null name counts as "".
    static LogClient *GetClient(const char *name);

    // The console copy stream: stdout, stderr or null for none.
    static void SetOutputStream(FILE *stream);

    // When the log file is open, under the log lock: writes "Shutdown.\r\n"
    // and closes the file. Clients stay; lines then go only to the console
    // copy.
    static void Shutdown();

    // Marks the log not started, writes "End.\r\n" and closes the file when
    // there is one, frees every client and removes the log's part of the
    // fatal-error report.
    static void Done();

    static bool IsStarted();
    static bool HasFile();

    // The banner text written first to the log file.
    static String Banner();

    // For tests: the source of the clock (seconds) and of the thread id used
    // by the line prefix; null restores the real ones.
    static void SetClockForTests(double (*seconds)());
    static void SetThreadIdForTests(uint32_t (*threadId)());
};

} // namespace Vok
