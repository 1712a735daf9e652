// The fatal-error report: its lines, their order and exact texts, the flags
// and the one-report-at-a-time rule.
#include "vokbase/Exception.h"
#include "vokbase/FatalError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// These are shared between the sink callbacks and the test bodies; OneReportAtATime writes to them
// from a second thread.
std::mutex g_mutex;
Lines g_lines;
int g_shutdowns = 0;
// This sink write callback records each report line in order, so tests can compare whole reports.
void CaptureLine(const char *line) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_lines.emplace_back(line);
}
void CaptureShutdown() {
    std::lock_guard<std::mutex> guard(g_mutex);
    ++g_shutdowns;
}

class FatalErrorTest : public ::testing::Test {
protected:
    // Each test starts with reports allowed, the fatal flag cleared, an empty capture and the
    // capturing sink installed, because an earlier report leaves FatalError turning later ones
    // away.
    void SetUp() override {
        Vok::FatalError::ResetForTests();
        g_lines.clear();
        g_shutdowns = 0;
        Install(&CaptureLine, &CaptureShutdown);
    }
    void TearDown() override {
        // The empty sink goes in before the reset, so no later report in the process reaches these
        // globals.
        Vok::FatalError::SetLogSink(Vok::FatalErrorLogSink{});
        Vok::FatalError::ResetForTests();
    }
    // This builds a sink from two plain function pointers; FailingReportCountsAsQuit passes a null
    // shutdown.
    static void Install(void (*write)(const char *), void (*shutdown)()) {
        Vok::FatalErrorLogSink sink;
        sink.write = write;
        sink.shutdown = shutdown;
        Vok::FatalError::SetLogSink(sink);
    }
};

TEST_F(FatalErrorTest, FullReportLinesInOrder) {
    Vok::Exception e("Vok/Src/Vok/vokbase/Path", 321, "Bad path");
    e.SetCallStack("frame one\r\nframe two\r\n");
    testing::internal::CaptureStderr();
    // ShowDialog returns 1. The same lines reach both the sink and standard error, each ending in
    // a newline there, and the CR LF separated call stack becomes one line per frame.
    EXPECT_EQ(Vok::FatalError::ShowDialog(e), 1);
    const std::string err = testing::internal::GetCapturedStderr();

    const Lines expected = {
        "File: Vok/Src/Vok/vokbase/Path",
        "Line: 321",
        "Class: Unknown",
        "Reason: Bad path",
        "Version: Vok vRRRRR.RR Build 1234.5.QQQQQ",
        "frame one",
        "frame two",
    };
    EXPECT_EQ(g_lines, expected);
    EXPECT_EQ(g_shutdowns, 1);
    std::string joined;
    for (const auto &line : expected) joined += line + "\n";
    EXPECT_EQ(err, joined);
    // After a report the process counts as fatal and no further dialog is allowed.
    EXPECT_TRUE(Vok::FatalError::IsFatal());
    EXPECT_FALSE(Vok::FatalError::IsDialogAllowed());
}

TEST_F(FatalErrorTest, BareExceptionGivesClassReasonAndVersionOnly) {
    struct Case {
        const char *file;
        int line;
    } cases[] = {{nullptr, 0}, {"", 0}, {"", -4}, {nullptr, -1}};
    // A null or empty file name drops the File line, a line number of zero or below drops the Line
    // line, and an empty call stack adds no stack lines.
    for (const Case &c : cases) {
        // The reset is needed between cases; otherwise the first case's report would turn the rest
        // away.
        Vok::FatalError::ResetForTests();
        g_lines.clear();
        Vok::Exception e(c.file, c.line, "Out of luck");
        e.SetCallStack("");
        testing::internal::CaptureStderr();
        EXPECT_EQ(Vok::FatalError::ShowDialog(e), 1);
        testing::internal::GetCapturedStderr();
        const Lines expected = {
            "Class: Unknown",
            "Reason: Out of luck",
            "Version: Vok vRRRRR.RR Build 1234.5.QQQQQ",
        };
        EXPECT_EQ(g_lines, expected);
    }
}

TEST_F(FatalErrorTest, DefaultCallStackTextIsShown) {
    // A FileEx without a set call stack shows its class name and the default stack text, while an
    // empty reason still gives its line.
    Vok::FileEx e(nullptr, 9, "");
    testing::internal::CaptureStderr();
    Vok::FatalError::ShowDialog(e);
    testing::internal::GetCapturedStderr();
    const Lines expected = {
        "Line: 9",
        "Class: File",
        "Reason: ",
        "Version: Vok vRRRRR.RR Build 1234.5.QQQQQ",
        "No call stack available",
    };
    EXPECT_EQ(g_lines, expected);
}

TEST_F(FatalErrorTest, AfterQuitNoFurtherReport) {
    Vok::Exception e("f", 1, "one");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Vok::FatalError::ShowDialog(e), 1);
    const size_t count = g_lines.size();
    // The second call still returns 1, but it writes no line and does not call shutdown again.
    EXPECT_EQ(Vok::FatalError::ShowDialog(e), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_lines.size(), count);
    EXPECT_EQ(g_shutdowns, 1);
    // Even with reports allowed again, the fatal flag turns the next one away.
    Vok::FatalError::ResetForTests();
    EXPECT_FALSE(Vok::FatalError::IsFatal());
    EXPECT_TRUE(Vok::FatalError::IsDialogAllowed());
}

TEST_F(FatalErrorTest, ReportWithoutLogSinkGoesToTheErrorStream) {
    // With an empty sink the report goes only to standard error. The reason is printed as given,
    // so its % is not taken as a format.
    Vok::FatalError::SetLogSink(Vok::FatalErrorLogSink{});
    Vok::Exception e("x.cpp", 5, "reason %d");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Vok::FatalError::ShowDialog(e), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "File: x.cpp\nLine: 5\nClass: Unknown\nReason: reason %d\n"
                   "Version: Vok vRRRRR.RR Build 1234.5.QQQQQ\nNo call stack available\n");
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(FatalErrorTest, AddReportLineSplitsAtLineBreaks) {
    struct Case {
        const char *text;
        Lines lines;
    } cases[] = {
        {"one line", {"one line"}},
        {"with break\r\n", {"with break"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"\r\n", {""}},
        {"", {}},
        {"bare\nnewline\r\n", {"bare\nnewline"}},
        {"cr\ronly", {"cr\ronly"}},
    };
    // AddReportLine splits only at CR LF pairs. A trailing pair adds no empty line, a lone LF or
    // CR stays inside the line, and empty text gives no line.
    for (const Case &c : cases) {
        g_lines.clear();
        testing::internal::CaptureStderr();
        Vok::FatalError::AddReportLine("%s", c.text);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_lines, c.lines) << c.text;
    }
    g_lines.clear();
    testing::internal::CaptureStderr();
    // Arguments are formatted before the split, so one call can give several lines.
    Vok::FatalError::AddReportLine("Line: %d\r\nClass: %s\r\n", 17, "File");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_lines, (Lines{"Line: 17", "Class: File"}));
}

TEST_F(FatalErrorTest, LongCallStackIsNotCut) {
    std::string stack;
    // 300 frames give 303 sink lines, the Class, Reason and Version lines first, so a stack under
    // kCallStackSize is shown whole.
    for (int i = 0; i < 300; ++i) stack += "frame " + std::to_string(i) + "\r\n";
    ASSERT_LT(stack.size(), size_t(Vok::Exception::kCallStackSize));
    Vok::Exception e(nullptr, 0, "deep");
    e.SetCallStack(stack.c_str());
    testing::internal::CaptureStderr();
    Vok::FatalError::ShowDialog(e);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(g_lines.size(), 3u + 300u);
    EXPECT_EQ(g_lines[3], "frame 0");
    EXPECT_EQ(g_lines.back(), "frame 299");
}

TEST_F(FatalErrorTest, FailingReportCountsAsQuit) {
    // A sink that throws makes ShowDialog write a fallback message to standard error, still return
    // 1 and set the fatal flag.
    Install(+[](const char *) { throw std::runtime_error("log broken"); }, nullptr);
    Vok::Exception e("f.cpp", 2, "r");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Vok::FatalError::ShowDialog(e), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Fatal Error: An error occurred trying to display the fatal error window! (0)\n"),
              std::string::npos);
    EXPECT_TRUE(Vok::FatalError::IsFatal());
}

// While one report is being written, a second thread's exception is turned
// away at once with "quit".
std::atomic<bool> g_inside{false};
std::atomic<bool> g_release{false};
// This holds the first report inside the sink for at most 500 x 10 ms, about five seconds, until
// the test releases it.
void BlockingLine(const char *line) {
    CaptureLine(line);
    g_inside = true;
    for (int i = 0; i < 500 && !g_release.load(); ++i) std::this_thread::sleep_for(10ms);
}

TEST_F(FatalErrorTest, OneReportAtATime) {
    g_inside = false;
    g_release = false;
    Install(&BlockingLine, &CaptureShutdown);
    testing::internal::CaptureStderr();
    std::thread first([] {
        Vok::Exception e("first.cpp", 1, "first");
        Vok::FatalError::ShowDialog(e);
    });
    // The wait uses the same bound, until the first thread is inside the sink; from then on no
    // dialog is allowed.
    for (int i = 0; i < 500 && !g_inside.load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(g_inside.load());
    EXPECT_FALSE(Vok::FatalError::IsDialogAllowed());

    const auto start = std::chrono::steady_clock::now();
    Vok::Exception second("second.cpp", 2, "second");
    // The second report must return 1 within one second instead of waiting for the first, and none
    // of its lines may reach the sink.
    EXPECT_EQ(Vok::FatalError::ShowDialog(second), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    g_release = true;
    first.join();
    testing::internal::GetCapturedStderr();
    for (const auto &line : g_lines) EXPECT_EQ(line.find("second"), std::string::npos) << line;
    EXPECT_TRUE(Vok::FatalError::IsFatal());
}

// Each Enter or Leave call moves the counter by one, so the check compares against the value read
// first rather than against zero.
TEST_F(FatalErrorTest, GuardedCallCounting) {
    const int before = Vok::FatalError::RunningGuardedCalls();
    Vok::FatalError::EnterGuardedCall();
    Vok::FatalError::EnterGuardedCall();
    EXPECT_EQ(Vok::FatalError::RunningGuardedCalls(), before + 2);
    Vok::FatalError::LeaveGuardedCall();
    Vok::FatalError::LeaveGuardedCall();
    EXPECT_EQ(Vok::FatalError::RunningGuardedCalls(), before);
}

} // namespace
