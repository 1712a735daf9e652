// The content library's error reporting: VadivaDo, the "Morvex" log lines
// of the report functions, the frame-time average and the main-thread
// record.
#include "common/log_capture.h"
#include "contentdata/MorvexLog.h"

#include "vokbase/Exception.h"
#include "vokbase/Log.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

namespace {

using testutil::LogCapture;

// Runs test on a fresh thread and joins before returning, so the thread's write to result has
// finished before result is read.
bool OnOtherThread(bool (*test)()) {
    bool result = true;
    std::thread t([&] { result = test(); });
    t.join();
    return result;
}

// The main-thread record is process-wide and outlives a test, so TearDown clears it and no test
// sees an id left by another.
class MainThreadTest : public ::testing::Test {
protected:
    void TearDown() override { ClearMainThread(); }
};

} // namespace

// VadivaDo is built from a Vok::Exception and keeps its reason, file and line. The class name
// reads "Morvex Error" both directly and through a base reference, so ClassName is overridden
// rather than hidden.
TEST(VadivaDo, IsAVokExceptionLabelledMorvexError) {
    const Vok::Exception source("some/File", 12, "the reason");
    const VadivaDo e(source);
    EXPECT_STREQ(e.ClassName(), "Morvex Error");
    EXPECT_STREQ(e.Reason(), "the reason");
    EXPECT_STREQ(e.File(), "some/File");
    EXPECT_EQ(e.Line(), 12);
    EXPECT_FALSE(e.IsHardwareException());
    EXPECT_STREQ(e.Description(), source.Description()); // the base operation
    const Vok::Exception &base = e;
    EXPECT_STREQ(base.ClassName(), "Morvex Error");
}

TEST(MorvexLogError, WritesALevelTwoLineOfTheMorvexClient) {
    LogCapture log;
    Vok::LogClient *client = Vok::Log::GetClient("Morvex");
    // The level is set to 0 first, so the check below proves that MorvexLogError itself sets the
    // level to 2 rather than finding it already there.
    client->SetLineLevel(0);
    MorvexLogError("value %d of '%s'", 42, "thing");
    // In the default format a line is only the formatted text and a CRLF, with no prefix.
    EXPECT_EQ(log.Text(), "value 42 of 'thing'\r\n");
    EXPECT_EQ(client->GetLineLevel(), 2);

    // With the prefix the line carries the level's mark and the client name.
    const uint32_t format = client->GetFormat();
    // The saved format is put back straight after the call, so later tests that share the "Morvex"
    // client still see plain lines.
    client->SetFormat(Vok::LogClient::kFormatPrefix | Vok::LogClient::kFormatNewlines);
    MorvexLogError("%s", "100% sure"); // the message is not a format again
    client->SetFormat(format);
    const std::string text = log.Text();
    // The capture holds both lines, so the second is taken as everything after the first line's
    // exact length.
    const std::string second = text.substr(std::strlen("value 42 of 'thing'\r\n"));
    EXPECT_EQ(second.substr(0, 2), "? ");
    EXPECT_NE(second.find("Morvex"), std::string::npos);
    EXPECT_NE(second.find(": 100% sure\r\n"), std::string::npos);
}

// A 5000-character message still comes out in full with its CRLF, so the formatting does not cut
// messages at a fixed length.
TEST(MorvexLogError, LongMessagesAreLoggedWhole) {
    LogCapture log;
    const std::string big(5000, 'm');
    MorvexLogError("%s", big.c_str());
    EXPECT_EQ(log.Text(), big + "\r\n");
}

TEST(MorvexLogError, AndThrowLogsThenThrowsWithTheMessage) {
    LogCapture log;
    try {
        MorvexLogErrorAndThrow("cannot go on: %d", 7);
        // If the call returns instead of throwing, FAIL ends the test here.
        FAIL() << "did not throw";
    } catch (const Vok::Exception &e) {
        EXPECT_STREQ(e.ClassName(), "Morvex Error");
        EXPECT_STREQ(e.Reason(), "cannot go on: 7");
        // File and line name the throwing place inside the library, not this caller.
        EXPECT_STREQ(e.File(), ".\\MorvexLog");
        EXPECT_EQ(e.Line(), 53);
        // The object is caught through the base type, and the cast shows it is really a VadivaDo.
        EXPECT_NE(dynamic_cast<const VadivaDo *>(&e), nullptr);
    }
    // The line is logged before the throw, so it is present even though the call never returned.
    EXPECT_EQ(log.Text(), "cannot go on: 7\r\n");

    // A reason longer than the exception's field is cut, never overflowed;
    // the log line keeps it whole.
    const std::string big(1000, 'r');
    try {
        MorvexLogErrorAndThrow("%s", big.c_str());
    } catch (const VadivaDo &e) {
        // The reason field keeps kReasonSize - 1 characters, leaving room for the terminating NUL.
        EXPECT_EQ(std::strlen(e.Reason()), size_t(Vok::Exception::kReasonSize - 1));
    }
    // The search uses find because the capture still holds the earlier line.
    EXPECT_NE(log.Text().find(big + "\r\n"), std::string::npos);
}

TEST(MorvexLogError, AndThrowIfFollowsTheFlag) {
    LogCapture log;
    // An ASSERT stops at once if an earlier test left the flag set, since every check below
    // depends on it being false.
    ASSERT_FALSE(throwOnError.load()); // false unless a program sets it
    EXPECT_NO_THROW(MorvexLogErrorAndThrowIf("only logged %d", 1));
    EXPECT_EQ(log.Text(), "only logged 1\r\n");

    // throwOnError is a process-wide atomic, so it must be reset before the test ends.
    throwOnError = true;
    try {
        MorvexLogErrorAndThrowIf("now thrown %d", 2);
        // ADD_FAILURE rather than FAIL lets the test go on to the reset below even when nothing is
        // thrown.
        ADD_FAILURE() << "did not throw";
    } catch (const VadivaDo &e) {
        EXPECT_STREQ(e.Reason(), "now thrown 2");
        // This line differs from the one MorvexLogErrorAndThrow reports, so the conditional form
        // throws from its own place.
        EXPECT_EQ(e.Line(), 68);
        EXPECT_STREQ(e.File(), ".\\MorvexLog");
    }
    throwOnError = false;
    EXPECT_EQ(log.Text(), "only logged 1\r\nnow thrown 2\r\n");
}

TEST(MorvexFrameTime, CountsFramesBelowTwoTenthsOfASecond) {
    MorvexResetFrameTimes();
    LogCapture log;
    MorvexLogEnd(); // nothing counted: nothing logged
    EXPECT_EQ(log.Text(), "");

    struct Case {
        float seconds;
        bool counted;
    };
    // 0.2 itself is not counted, so the bound is strict; 0.0 is counted.
    for (const Case &c : {Case{0.2f, false}, Case{0.5f, false}, Case{0.125f, true}, Case{0.19999f, true},
                          Case{0.0f, true}}) {
        SCOPED_TRACE(c.seconds);
        const int32_t before = MorvexFrameCount();
        MorvexLogFrameTime(c.seconds);
        EXPECT_EQ(MorvexFrameCount(), before + (c.counted ? 1 : 0));
    }
    // NaN is not counted either: only 0.125, 0.19999 and 0.0 were, giving 3.
    MorvexLogFrameTime(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(MorvexFrameCount(), 3);

    MorvexResetFrameTimes();
    MorvexLogFrameTime(0.125f);
    MorvexLogFrameTime(0.125f);
    MorvexLogFrameTime(0.2f);
    // The 0.2 frame is dropped, so the sum is 0.125 + 0.125 = 0.25.
    EXPECT_EQ(MorvexFrameTimeSum(), 0.25f);
    MorvexLogEnd();
    // Two frames over 0.25 seconds average 2 / 0.25 = 8 fps.
    EXPECT_EQ(log.Text(), "MorvexLogEnd> Averaged 8.000000fps over 0.250000sec\r\n");
    // Reset so the process-wide frame totals do not reach other tests.
    MorvexResetFrameTimes();
}

TEST(MorvexSleep, NonPositiveReturnsAtOnce) {
    const uint64_t start = Vok::Platform::MonotonicMs();
    SleepMs(0);
    SleepMs(-100);
    EXPECT_LT(Vok::Platform::MonotonicMs() - start, 50u);
    SleepMs(30);
    // 29 rather than 30 allows for the monotonic clock reading whole milliseconds.
    EXPECT_GE(Vok::Platform::MonotonicMs() - start, 29u);
}

TEST_F(MainThreadTest, NoneRecordedMeansNoThreadIsMain) {
    ClearMainThread();
    // An id of 0 means no thread is recorded.
    EXPECT_EQ(GetMainThreadId(), 0u);
    EXPECT_FALSE(IsMainThread());
    // A lambda with no captures converts to the plain function pointer that OnOtherThread takes.
    EXPECT_FALSE(OnOtherThread([] { return IsMainThread(); }));
}

TEST_F(MainThreadTest, SetRecordsTheCallingThread) {
    const uint32_t id = SetMainThread();
    EXPECT_EQ(id, Vok::Platform::CurrentThreadId());
    EXPECT_EQ(GetMainThreadId(), id);
    EXPECT_TRUE(IsMainThread());
    // Only the thread that called SetMainThread counts as main; a new thread does not.
    EXPECT_FALSE(OnOtherThread([] { return IsMainThread(); }));
    ClearMainThread();
    EXPECT_FALSE(IsMainThread());
}

TEST_F(MainThreadTest, PushOnAnotherThreadAndPopRestores) {
    const uint32_t a = SetMainThread();
    uint32_t b = 0;
    bool mainOnB = false;
    std::thread t([&] {
        // The push on thread B saves A's id and records B as main; the pop later happens on this
        // thread.
        PushMainThread();
        b = Vok::Platform::CurrentThreadId();
        mainOnB = IsMainThread();
    });
    t.join();
    EXPECT_TRUE(mainOnB);
    EXPECT_EQ(GetMainThreadId(), b);
    // After B's push the record names B, so the thread that set it first is no longer main.
    EXPECT_FALSE(IsMainThread());
    PopMainThread();
    EXPECT_EQ(GetMainThreadId(), a);
    EXPECT_TRUE(IsMainThread());

    // Nested: each pop restores the id saved by its push.
    PushMainThread();
    // u pushes and exits without popping, so the record names a thread that has ended.
    std::thread u([] { PushMainThread(); });
    u.join();
    EXPECT_FALSE(IsMainThread());
    // This pop restores the id saved by u's push, which is this thread's own id.
    PopMainThread();
    EXPECT_TRUE(IsMainThread());
    PopMainThread();
    EXPECT_EQ(GetMainThreadId(), a);

    // A pop without a push changes nothing.
    PopMainThread();
    EXPECT_EQ(GetMainThreadId(), a);
}
