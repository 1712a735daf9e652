// Vok::Log and Vok::LogClient: the banner, the start-up switches, the line
// prefix, the channel settings, the console copy and the paths that end the
// log (Shutdown, Done, the exit callbacks and the fatal-error report).
#include "vokbase/Exception.h"
#include "vokbase/FatalError.h"
#include "vokbase/Log.h"
#include "vokbase/Options.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The exact bytes the log writes first, banner line, CRLF and an empty CRLF line included; every
// expected file content below starts with it, and the fatal-error report repeats part of it as its
// version.
const std::string kBanner = "Vok vRRRRR.RR Build 1234.5.QQQQQ on Apr  2 2009 at 14:40:25.\r\n\r\n";

// Reads the whole file as raw bytes, so the CRLF line ends stay visible; a file that cannot be
// opened gives an empty string, and the expectation fails instead of this helper.
std::string ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// access() follows symbolic links, so a link whose target is gone counts as absent here.
bool Exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// mkdtemp fills in the six X's in place, so the pattern is copied into a writable, zero-terminated
// buffer; on failure the empty string is returned and SetUp's assertion stops the test.
std::string MakeTempFolder() {
    std::string pattern = Vok::Platform::TempFolder() + "/voklog_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    const char *made = ::mkdtemp(buf.data());
    return made ? std::string(made) : std::string();
}

// The fixed clock and thread of the prefix tests.
std::atomic<double> g_now{0.0};
// The prefix tests set g_now between lines; the elapsed time printed is this value less its value
// when Init ran.
double FixedClock() { return g_now.load(); }
// Every line then carries the same thread id, printed as the eight hex digits 1234ABCD.
uint32_t FixedThread() { return 0x1234ABCDu; }

class LogTest : public ::testing::Test {
protected:
    // The log name holds a blank, so it can reach the options only inside quotes, as Start writes
    // it.
    void SetUp() override {
        folder_ = MakeTempFolder();
        ASSERT_FALSE(folder_.empty());
        logPath_ = folder_ + "/test log.txt";
    }
    // Done comes first so the file is closed and a later test can Init again; the stream, clock
    // and thread hooks are set through static calls and would otherwise carry into the next test.
    // rmdir removes only an empty folder.
    void TearDown() override {
        Vok::Log::Done();
        Vok::Log::SetOutputStream(nullptr);
        Vok::Log::SetClockForTests(nullptr);
        Vok::Log::SetThreadIdForTests(nullptr);
        std::remove(logPath_.c_str());
        std::remove((folder_ + "/VokLog.txt").c_str());
        ::rmdir(folder_.c_str());
    }
    // Starts the log with the flags reset, the log file in the test's
    // folder and then raw.
    void Start(const std::string &raw) {
        // Kept in the fixture so the options stay alive for the whole test after Init receives
        // their address.
        options_ = std::make_unique<Vok::Options>();
        // Flushing and the module-name prefix are switched off first so the file holds bare lines;
        // raw is processed last and can switch them on again.
        options_->ProcessRaw("-LogFlush=off -LogDisplayModuleName=off");
        // Quoted because the path holds a blank.
        options_->ProcessRaw(("-LogFile=\"" + logPath_ + "\"").c_str());
        options_->ProcessRaw(raw.c_str());
        Vok::Log::Init(options_.get());
    }
    std::string Contents() const { return ReadFile(logPath_); }

    std::string folder_;
    std::string logPath_;
    std::unique_ptr<Vok::Options> options_;
};

TEST_F(LogTest, BannerBeginLinesAndEnd) {
    // The banner text is available before Init.
    EXPECT_EQ(std::string(Vok::Log::Banner()), kBanner);
    Start("");
    EXPECT_TRUE(Vok::Log::IsStarted());
    EXPECT_TRUE(Vok::Log::HasFile());
    // Init writes the banner and "Begin:" at once, before any client writes.
    EXPECT_EQ(Contents(), kBanner + "Begin:\r\n");

    Vok::LogClient *c = Vok::Log::GetClient("Test");
    // The line level is Warn, which the default client level of Warn lets through.
    c->SetLineLevel(Vok::LogClient::Warn);
    c->Printf("hello %d", 42);
    // Each line reaches the file as it is written.
    EXPECT_EQ(Contents(), kBanner + "Begin:\r\nhello 42\r\n");

    // Done appends "End.", closes the file and leaves the log not started.
    Vok::Log::Done();
    EXPECT_FALSE(Vok::Log::IsStarted());
    EXPECT_FALSE(Vok::Log::HasFile());
    EXPECT_EQ(Contents(), kBanner + "Begin:\r\nhello 42\r\nEnd.\r\n");
}

TEST_F(LogTest, NoLogWritesOnlyBannerAndDisabled) {
    // With -NoLog the log counts as started but has no file: the file keeps only the banner and
    // "Log Disabled.", with no line, "Shutdown." or "End.".
    Start("-NoLog");
    EXPECT_TRUE(Vok::Log::IsStarted());
    EXPECT_FALSE(Vok::Log::HasFile());
    Vok::Log::GetClient("Test")->Printf("not written");
    Vok::Log::Shutdown();
    Vok::Log::Done();
    EXPECT_EQ(Contents(), kBanner + "Log Disabled.\r\n");
}

TEST_F(LogTest, ShutdownThenDone) {
    // Shutdown writes "Shutdown." and closes the file, but the client and the stderr copy keep
    // working; a second Shutdown and the Done after it add nothing.
    Start("-LogStdErr");
    Vok::LogClient *c = Vok::Log::GetClient("Test");
    testing::internal::CaptureStderr();
    c->Printf("before");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "before\r\n");
    Vok::Log::Shutdown();
    EXPECT_FALSE(Vok::Log::HasFile());
    testing::internal::CaptureStderr();
    c->Printf("after"); // the client stays; the line goes to the copy only
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "after\r\n");
    Vok::Log::Shutdown(); // nothing more
    Vok::Log::Done();     // no file: no "End."
    EXPECT_EQ(Contents(), kBanner + "Begin:\r\nbefore\r\nShutdown.\r\n");
}

// A second Init while the log is started is ignored as a whole: the other file is never created
// and its -NoLog does not close the first file.
TEST_F(LogTest, SecondInitDoesNothing) {
    Start("");
    const std::string other = folder_ + "/other.txt";
    Vok::Options o;
    o.ProcessRaw(("-LogFile=\"" + other + "\" -NoLog").c_str());
    Vok::Log::Init(&o);
    EXPECT_FALSE(Exists(other));
    EXPECT_TRUE(Vok::Log::HasFile());
    EXPECT_EQ(Contents(), kBanner + "Begin:\r\n");
}

// Without -LogFile the log is VokLog.txt in the working folder at the moment of Init; the old
// folder is restored after Done.
TEST_F(LogTest, LogFileDefaultEmptyAndUnopenable) {
    // Default name, in the working folder.
    char *cwd = ::getcwd(nullptr, 0);
    // getcwd with a null buffer allocates the result, which is copied and freed; "/" stands in if
    // it fails.
    const std::string old = cwd ? cwd : "/";
    std::free(cwd);
    ASSERT_EQ(::chdir(folder_.c_str()), 0);
    Vok::Options o;
    Vok::Log::Init(&o);
    Vok::Log::Done();
    ASSERT_EQ(::chdir(old.c_str()), 0);
    EXPECT_EQ(ReadFile(folder_ + "/VokLog.txt"), kBanner + "Begin:\r\nEnd.\r\n");

    // An empty name: no log file.
    Vok::Options empty;
    // (The value of "-LogFile= -LogStdOut" would be "-LogStdOut": blanks
    // after "=" are skipped.)
    empty.ProcessRaw("-LogFile=\"\" -LogStdOut");
    // An empty quoted name gives no file, yet lines still reach the stdout copy.
    Vok::Log::Init(&empty);
    EXPECT_FALSE(Vok::Log::HasFile());
    testing::internal::CaptureStdout();
    Vok::Log::GetClient("Test")->Printf("still copied");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "still copied\r\n");
    Vok::Log::Done();

    // A file that cannot be created: no log file, lines still copied.
    Vok::Options bad;
    // The parent folders do not exist and are not made, so the log starts without a file while the
    // stderr copy still works.
    bad.ProcessRaw(("-LogFile=\"" + folder_ + "/missing/folder/log.txt\" -LogStdErr").c_str());
    Vok::Log::Init(&bad);
    EXPECT_TRUE(Vok::Log::IsStarted());
    EXPECT_FALSE(Vok::Log::HasFile());
    testing::internal::CaptureStderr();
    Vok::Log::GetClient("Test")->Printf("copied");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "copied\r\n");
}

// A symbolic link at the log's name is not followed: the file it points to
// (a user's file) keeps its bytes, and the run has no log file.
TEST_F(LogTest, LogFileAtALinkLeavesItsTargetAlone) {
    const std::string mine = folder_ + "/mine.txt";
    std::ofstream(mine, std::ios::binary) << "the user's own text";
    // The link sits at the log's own path before Start runs.
    ASSERT_EQ(::symlink(mine.c_str(), logPath_.c_str()), 0);
    Start("");
    EXPECT_FALSE(Vok::Log::HasFile());
    Vok::Log::GetClient("Test")->Printf("a line");
    Vok::Log::Done();
    EXPECT_EQ(ReadFile(mine), "the user's own text");
    // TearDown removes only the log path, here the link, so the target is removed by the test
    // itself.
    std::remove(mine.c_str());
}

TEST_F(LogTest, NullOptionsCountAsEmpty) {
    char *cwd = ::getcwd(nullptr, 0);
    const std::string old = cwd ? cwd : "/";
    std::free(cwd);
    ASSERT_EQ(::chdir(folder_.c_str()), 0);
    // A null pointer behaves like empty options: the default VokLog.txt in the working folder.
    Vok::Log::Init(nullptr);
    ASSERT_EQ(::chdir(old.c_str()), 0);
    EXPECT_TRUE(Vok::Log::HasFile());
    Vok::Log::Done();
    EXPECT_EQ(ReadFile(folder_ + "/VokLog.txt"), kBanner + "Begin:\r\nEnd.\r\n");
}

// ---- The line prefix ----

TEST(LogPrefix, Table) {
    // A prefix is the level mark, the thread id in hex, the level name, minutes:seconds.tenths
    // with the minutes right-aligned in three places, and the client name padded or cut to 15
    // bytes, then " : ".
    struct Case {
        int level;
        double elapsed;
        const char *client;
        const char *expected;
    } cases[] = {
        {1, 75.5, "File", "! 1234ABCD Err   1:15.5 File            : "},
        // Rounded to tenths first: never "0:60.0", never " -0".
        {2, 59.99, "File", "? 1234ABCD Warn   1:00.0 File            : "},
        {2, 59.94, "File", "? 1234ABCD Warn   0:59.9 File            : "},
        {3, 0.0, "Resources", "+ 1234ABCD Diag   0:00.0 Resources       : "},
        {4, 0.04, "x", "- 1234ABCD Prog   0:00.0 x               : "},
        {0, 3600.0, "", "  1234ABCD None  60:00.0                 : "},
        {2, 119.96, "a", "? 1234ABCD Warn   2:00.0 a               : "},
        {2, 29.95, "a", "? 1234ABCD Warn   0:30.0 a               : "},
        {1, 59999.9, "a", "! 1234ABCD Err 999:59.9 a               : "},
        {2, -5.0, "a", "? 1234ABCD Warn   0:00.0 a               : "},
        {2, std::numeric_limits<double>::quiet_NaN(), "a", "? 1234ABCD Warn   0:00.0 a               : "},
        {9, 1.0, "a", "- 1234ABCD Prog   0:01.0 a               : "},
        {-3, 1.0, "a", "  1234ABCD None   0:01.0 a               : "},
        {1, 1.0, "ABCDEFGHIJKLMNOPQRS", "! 1234ABCD Err   0:01.0 ABCDEFGHIJKLMNO : "},
    };
    // FormatPrefix is called directly with the level, thread and elapsed seconds, so no clock or
    // Init is involved. Worked: 59.99 is 600 tenths, hence "1:00.0", while 59.94 is 599 tenths,
    // "0:59.9"; -5 and NaN print "0:00.0"; level 9 prints as Prog and -3 as None.
    for (const Case &c : cases) {
        Vok::String p = Vok::LogClient::FormatPrefix(c.level, 0x1234ABCDu, c.elapsed, c.client);
        EXPECT_EQ(std::string(p), c.expected) << c.elapsed;
    }
    // Only the head is checked for an elapsed time far past the widest field; a null client name
    // is accepted, and thread 7 is padded to 00000007.
    EXPECT_EQ(std::string(Vok::LogClient::FormatPrefix(1, 7, 1e300, nullptr)).substr(0, 14), "! 00000007 Err");
}

TEST_F(LogTest, PrefixForFixedTimeAndThread) {
    Vok::Log::SetClockForTests(&FixedClock);
    Vok::Log::SetThreadIdForTests(&FixedThread);
    // A client made before Init gets its prefix bit from the option.
    Vok::LogClient *early = Vok::Log::GetClient("File");
    EXPECT_FALSE(early->GetFormat() & Vok::LogClient::kFormatPrefix);
    // Init records 1000 as the start, so 1075.5 gives 75.5 seconds, "1:15.5", and 1059.99 gives
    // 59.99, which rounds to "1:00.0".
    g_now = 1000.0;
    Start("-LogDisplayModuleName");
    EXPECT_TRUE(early->GetFormat() & Vok::LogClient::kFormatPrefix);
    Vok::LogClient *later = Vok::Log::GetClient("Later");
    EXPECT_TRUE(later->GetFormat() & Vok::LogClient::kFormatPrefix);

    g_now = 1075.5;
    early->SetLineLevel(Vok::LogClient::Err);
    early->Printf("a %s", "message");
    g_now = 1059.99;
    later->SetLineLevel(Vok::LogClient::Prog);
    later->Printf("second");
    EXPECT_EQ(Contents(), kBanner + "Begin:\r\n"
                                    "! 1234ABCD Err   1:15.5 File            : a message\r\n"
                                    "- 1234ABCD Prog   1:00.0 Later           : second\r\n");
}

TEST_F(LogTest, LinesBeforeInitHaveNoElapsedTime) {
    Vok::Log::SetThreadIdForTests(&FixedThread);
    // Before Init, lines reach only the stream set here; the elapsed time is 0:00.0 and, with the
    // prefix bit alone in the format, no CRLF follows.
    Vok::Log::SetOutputStream(stdout);
    Vok::LogClient *c = Vok::Log::GetClient("Early");
    c->SetFormat(Vok::LogClient::kFormatPrefix);
    c->SetLineLevel(Vok::LogClient::Warn);
    testing::internal::CaptureStdout();
    c->Printf("x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "? 1234ABCD Warn   0:00.0 Early           : x");
}

// ---- Clients and channel settings ----

TEST_F(LogTest, ClientsByNameIgnoringCase) {
    // Names are matched ignoring case and the client keeps its first spelling; a fresh client has
    // level Warn, file and debugger outputs, and only the newlines format bit since Start switched
    // the prefix off.
    Start("");
    Vok::LogClient *a = Vok::Log::GetClient("Render");
    EXPECT_EQ(Vok::Log::GetClient("RENDER"), a);
    EXPECT_EQ(Vok::Log::GetClient("render"), a);
    EXPECT_EQ(std::string(a->GetName()), "Render");
    EXPECT_EQ(a->GetLevel(), Vok::LogClient::Warn);
    EXPECT_EQ(a->GetOutputs(), Vok::LogClient::kOutputFile | Vok::LogClient::kOutputDebugger);
    EXPECT_EQ(a->GetFormat(), Vok::LogClient::kFormatNewlines);
    EXPECT_NE(Vok::Log::GetClient("Other"), a);
    // A null name finds the same client as the empty name.
    EXPECT_EQ(Vok::Log::GetClient(nullptr), Vok::Log::GetClient(""));
}

TEST_F(LogTest, ChannelSettings) {
    Vok::Log::SetClockForTests(&FixedClock);
    Vok::Log::SetThreadIdForTests(&FixedThread);
    g_now = 5.0;
    // Made before Init; the "gamma" entry still reaches it, since names match ignoring case.
    Vok::LogClient *gamma = Vok::Log::GetClient("Gamma");
    // Entries are split at commas and fields at colons: Alpha loses its file output, Beta keeps
    // only the prefix format, gamma ends with file and window outputs, and Delta's bad file value
    // and unknown field leave its outputs at the defaults.
    Start("-Log=\"Alpha:Err:file=off, Beta:Diag:newlines=OFF:DisplayModuleName,"
          "gamma:prog:MONO=off:window, Delta:file=xyz:None:Unknown, :Err, File:Err\"");
    Vok::LogClient *alpha = Vok::Log::GetClient("alpha");
    EXPECT_EQ(alpha->GetLevel(), Vok::LogClient::Err);
    EXPECT_EQ(alpha->GetOutputs(), Vok::LogClient::kOutputDebugger);
    Vok::LogClient *beta = Vok::Log::GetClient("BETA");
    EXPECT_EQ(beta->GetLevel(), Vok::LogClient::Diag);
    EXPECT_EQ(beta->GetFormat(), Vok::LogClient::kFormatPrefix);
    EXPECT_EQ(gamma->GetLevel(), Vok::LogClient::Prog);
    EXPECT_EQ(gamma->GetOutputs(), Vok::LogClient::kOutputFile | Vok::LogClient::kOutputWindow);
    Vok::LogClient *delta = Vok::Log::GetClient("Delta");
    EXPECT_EQ(delta->GetLevel(), Vok::LogClient::None);
    EXPECT_EQ(delta->GetOutputs(), Vok::LogClient::kOutputFile | Vok::LogClient::kOutputDebugger);
    EXPECT_EQ(Vok::Log::GetClient("File")->GetLevel(), Vok::LogClient::Err);

    // Alpha's lines do not reach the file; they still reach the copy.
    Vok::Log::SetOutputStream(stderr);
    // Alpha's line reaches only the copy, with CRLF; Beta's has the prefix but no CRLF because its
    // newlines bit is off, and None because no line level was set.
    testing::internal::CaptureStderr();
    alpha->Printf("alpha line");
    beta->Printf("beta line");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "alpha line\r\n"
                                                      "  1234ABCD None   0:00.0 Beta            : beta line");
    const std::string text = Contents();
    EXPECT_EQ(text.find("alpha line"), std::string::npos);
    EXPECT_NE(text.find("beta line"), std::string::npos);
}

// ---- Console copy ----

TEST_F(LogTest, ConsoleCopy) {
    Start("-LogStdErr");
    testing::internal::CaptureStderr();
    Vok::Log::GetClient("Test")->Printf("to stderr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\r\n");
    Vok::Log::Done();

    Start("-LogStdOut");
    testing::internal::CaptureStdout();
    Vok::Log::GetClient("Test")->Printf("to stdout");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\r\n");
    Vok::Log::Done();

    // With both switches only stderr receives the copy.
    Start("-LogStdErr -LogStdOut"); // stderr wins
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Vok::Log::GetClient("Test")->Printf("both");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "both\r\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    Vok::Log::Done();

    // Clears the stream left by the earlier runs, so with neither switch nothing reaches stderr.
    Vok::Log::SetOutputStream(nullptr);
    Start("");
    testing::internal::CaptureStderr();
    Vok::Log::GetClient("Test")->Printf("file only");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- Texts ----

TEST_F(LogTest, LongLinesAreWritten) {
    Vok::Log::SetClockForTests(&FixedClock);
    Vok::Log::SetThreadIdForTests(&FixedThread);
    g_now = 0.0;
    Start("-LogDisplayModuleName");
    // The formatted 5000-byte line and the 100000-byte string both reach the file whole, each
    // after one prefix.
    const std::string longText(5000, 'x');
    const std::string huge(100000, 'y');
    Vok::LogClient *c = Vok::Log::GetClient("Long");
    c->SetLineLevel(Vok::LogClient::Diag);
    c->Printf("%s|end", longText.c_str());
    c->OutputString(huge.c_str());
    EXPECT_EQ(Contents(), kBanner + "Begin:\r\n" + "+ 1234ABCD Diag   0:00.0 Long            : " + longText +
                              "|end\r\n" + "+ 1234ABCD Diag   0:00.0 Long            : " + huge + "\r\n");
}

TEST_F(LogTest, OutputStringAndFormatBits) {
    Start("");
    Vok::LogClient *c = Vok::Log::GetClient("Text");
    // OutputString writes its text as given, so "%" is not expanded; a null text writes an empty
    // line.
    c->OutputString("100% %s %d");
    c->OutputString(nullptr);
    // With the format cleared no CRLF is added, so the next two Printf calls join into "nonewline"
    // at the end of the file.
    c->SetFormat(0);
    c->Printf("no");
    c->Printf("newline");
    EXPECT_EQ(Contents(), kBanner + "Begin:\r\n100% %s %d\r\n\r\nnonewline");
}

TEST_F(LogTest, LogFlushLinesOnDisk) {
    // With flushing on, the line is on disk just as without it.
    Start("-LogFlush");
    Vok::Log::GetClient("Flush")->Printf("line");
    EXPECT_EQ(Contents(), kBanner + "Begin:\r\nline\r\n");
}

// ---- Threads ----

TEST_F(LogTest, ConcurrentLinesStayWhole) {
    // Eight threads of 200 lines each; the even ones ask for "SHARED" and the odd ones for
    // "Shared", which must give one client.
    Start("");
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    std::vector<Vok::LogClient *> clients(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &clients] {
            // Clients are looked up and made from several threads at once.
            Vok::LogClient *c = Vok::Log::GetClient(t % 2 ? "Shared" : "SHARED");
            clients[size_t(t)] = c;
            for (int i = 0; i < kLines; ++i) c->Printf("thread %d line %d %s", t, i, std::string(50, char('a' + t)).c_str());
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(clients[size_t(t)], clients[0]);

    std::string text = Contents();
    const std::string head = kBanner + "Begin:\r\n";
    ASSERT_EQ(text.compare(0, head.size(), head), 0);
    std::istringstream lines(text.substr(head.size()));
    std::string line;
    std::set<std::string> seen;
    int count = 0;
    while (std::getline(lines, line)) {
        ASSERT_FALSE(line.empty());
        // getline splits at the '\n' only, so each whole line still ends in its '\r'.
        ASSERT_EQ(line.back(), '\r');
        int t = -1, i = -1;
        char tail[64] = {};
        // %63s stops at the '\r', a blank for scanf, and fits the 50 letters into the 64-byte
        // buffer.
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %63s", &t, &i, tail), 3) << line;
        EXPECT_EQ(std::string(tail), std::string(50, char('a' + t)));
        seen.insert(line);
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
    // A count of 1600 lines that are also 1600 distinct ones means none was lost, repeated or
    // torn.
    EXPECT_EQ(int(seen.size()), kThreads * kLines);
}

// ---- Paths that end the process ----

TEST_F(LogTest, FatalErrorReportGoesToLogAndShutsItDown) {
    // Reset before and after so fatal-error state set here does not carry into other tests; the
    // report's stderr output is captured only to keep it off the console.
    Vok::FatalError::ResetForTests();
    Start("");
    Vok::Log::GetClient("Test")->Printf("before");
    Vok::Exception e("Vok/Src/Vok/vokbase/Test", 12, "Boom");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Vok::FatalError::ShowDialog(e), 1);
    testing::internal::GetCapturedStderr();
    Vok::FatalError::ResetForTests();
    EXPECT_FALSE(Vok::Log::HasFile());
    const std::string text = Contents();
    // 16 is the eight bytes of "Begin:\r\n" and the eight of "before\r\n", so the file starts
    // exactly with the lines written before the report.
    EXPECT_EQ(text.compare(0, kBanner.size() + 16, kBanner + "Begin:\r\nbefore\r\n"), 0);
    EXPECT_NE(text.find("File: Vok/Src/Vok/vokbase/Test\r\nLine: 12\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Reason: Boom\r\n"), std::string::npos);
    EXPECT_NE(text.find("Version: Vok vRRRRR.RR Build 1234.5.QQQQQ\r\n"), std::string::npos);
    ASSERT_GE(text.size(), 11u);
    // 11 is the length of "Shutdown.\r\n": the report shuts the log down after writing.
    EXPECT_EQ(text.substr(text.size() - 11), "Shutdown.\r\n");
}

TEST_F(LogTest, FatalErrorReportFollowsClientLevel) {
    Vok::FatalError::ResetForTests();
    // With the ExceptionHandler client at None none of the report reaches the file, yet the log is
    // still shut down.
    Start("-Log=ExceptionHandler:None");
    Vok::Exception e("Vok/Src/Vok/vokbase/Test", 12, "Quiet");
    testing::internal::CaptureStderr();
    Vok::FatalError::ShowDialog(e);
    testing::internal::GetCapturedStderr();
    Vok::FatalError::ResetForTests();
    EXPECT_EQ(Contents(), kBanner + "Begin:\r\nShutdown.\r\n");
}

TEST_F(LogTest, DoneRemovesFatalErrorSink) {
    Vok::FatalError::ResetForTests();
    Start("");
    // After Done a fatal error writes nothing to the closed file.
    Vok::Log::Done();
    Vok::Exception e("Vok/Src/Vok/vokbase/Test", 12, "After");
    testing::internal::CaptureStderr();
    Vok::FatalError::ShowDialog(e);
    testing::internal::GetCapturedStderr();
    Vok::FatalError::ResetForTests();
    EXPECT_EQ(Contents(), kBanner + "Begin:\r\nEnd.\r\n");
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, ExitShutsTheLogDown) {
    // EXPECT_EXIT runs the block in a child process; std::exit runs the exit callbacks, which add
    // "Shutdown." before the parent reads the file.
    EXPECT_EXIT(
        {
            Start("");
            Vok::Log::GetClient("Test")->Printf("last words");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Contents(), kBanner + "Begin:\r\nlast words\r\nShutdown.\r\n");
}

TEST_F(LogDeathTest, FastExitKeepsWrittenLines) {
    // _exit skips the exit callbacks, so no "Shutdown." follows, but "kept" is there because each
    // line reaches the file as it is written.
    EXPECT_EXIT(
        {
            Start("");
            Vok::Log::GetClient("Test")->Printf("kept");
            ::_exit(3);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(Contents(), kBanner + "Begin:\r\nkept\r\n");
}

} // namespace
