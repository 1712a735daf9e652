// The results log: levels, counters and printed lines; the property of a
// message and the context stack; placeholders and interface text keys;
// copying between logs (also from two threads in opposite directions);
// many threads adding at once; notifications through pipes.
//
// Key resolution is tested twice: without any interface text file (keys
// print as themselves) and with the small file data/resultslog/
// interfacetext.txt, copied into a temporary "data" folder.
#include "common/log_capture.h"
#include "kelvaro/support/ResultsLog.h"

#include "contentdata/InterfaceText.h"
#include "contentdata/KUID.h"
#include "vokbase/Log.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Turns a possibly null C string into a std::string, null giving an empty one.
std::string Str(const char *t) { return t ? std::string(t) : std::string(); }

// Adopt makes the returned handle the only holder of the new property.
MorvexPropertyRef Asset(const KUID &kuid) {
    return MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(MorvexPropertyAssetID::kAssetIdName, kuid));
}

// The printed log as text.
std::string Printed(ResultsLog &log) {
    // Prints into an anonymous temporary file, rewinds it and reads it back in 512-byte chunks;
    // printing also marks the log as reported, which several tests rely on.
    FILE *f = std::tmpfile();
    PrintResultsLog(log, f);
    std::rewind(f);
    std::string s;
    char chunk[512];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        s.append(chunk, n);
    std::fclose(f);
    return s;
}

// The texts of the messages, in order.
std::vector<std::string> Texts(ResultsLog &log) {
    // Holds the log's lock while the message list is walked, so no other thread changes it
    // meanwhile; the guard lets go on return.
    ResultsLog::Guard guard(log);
    std::vector<std::string> out;
    for (auto p = log.GetMessages().Begin(); !p.IsEnd(); ++p)
        out.push_back(Str(p->text));
    return out;
}

using testutil::LogCapture;

// A working folder without a "data" folder, so that no interface text file
// is found and keys print as themselves; or with the test's own file.
class ResultsLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp needs a writable, zero-terminated buffer ending in XXXXXX, hence the copy into a
        // vector.
        std::string pattern = Vok::Platform::TempFolder() + "/resultslog_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        const char *made = ::mkdtemp(buf.data());
        ASSERT_NE(made, nullptr);
        dir_ = made;
        cwd_ = fs::current_path();
        // Working inside an empty temporary folder means no "data" folder is found;
        // InterfaceTextDB::Reset drops any texts loaded by an earlier test.
        fs::current_path(dir_);
        InterfaceTextDB::Reset();
    }
    void TearDown() override {
        // Resets the database before the folder holding its file is removed; the error_code form
        // of remove_all reports failure without throwing.
        InterfaceTextDB::Reset();
        fs::current_path(cwd_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void InstallTexts() {
        // MORVEX_TEST_DATA names the test data folder when set, otherwise the fixed relative path
        // is used.
        const char *data = std::getenv("MORVEX_TEST_DATA");
        fs::create_directory(dir_ + "/data");
        // The file goes into dir_/data, the folder looked up relative to the working directory set
        // in SetUp; it must be in place before any message with a key is added.
        fs::copy_file(std::string(data ? data : "tests/support/data") + "/resultslog/interfacetext.txt",
                      dir_ + "/data/interfacetext.txt");
    }

    std::string dir_;
    fs::path cwd_;
};

// ---------------------------------------------------------------------------
// Levels, counters and printing

TEST_F(ResultsLogTest, AFreshLogIsEmptyAndReported) {
    ResultsLog log;
    EXPECT_EQ(log.MessageCount(), 0u);
    EXPECT_EQ(log.GetWarningCount(), 0);
    EXPECT_EQ(log.GetErrorCount(), 0);
    EXPECT_EQ(log.GetSuccessCount(), 0);
    // A log with no messages counts as already reported.
    EXPECT_TRUE(log.IsReported());
    EXPECT_EQ(log.ContextDepth(), 0);
    EXPECT_EQ(Printed(log), "OK (0 Errors, 0 Warnings)\n");
}

TEST_F(ResultsLogTest, PrefixTable) {
    const struct {
        int32_t level;
        const char *prefix;
    } cases[] = {{1, "; "}, {2, "! "}, {3, "- "}, {4, "+ "}, {0, ""}, {5, ""}, {-1, ""}};
    for (const auto &c : cases)
        EXPECT_STREQ(ResultsLogPrefix(c.level), c.prefix) << c.level;
}

TEST_F(ResultsLogTest, PrintedLinesAndCounters) {
    ResultsLog log;
    const MorvexPropertyRef a = Asset(KUID(45324, 100234, 0));
    // Version 0 prints in the short form, version 3 in the kuid2 form.
    const MorvexPropertyRef b = Asset(KUID(1, 2, 3));
    log.AddMessage(3, a, "Asset is not local.");
    // The "%" checks that the text is printed as it is and not used as a format string.
    log.AddMessage(1, b, "Note 100% done");
    log.AddMessage(2, MorvexPropertyRef(), "A warning without asset");
    log.AddMessage(3, b, "Second error");
    log.AddMessage(4, a, "Committed");
    // Level 7 is printed with no prefix and counted nowhere.
    log.AddMessage(7, a, "Other level");
    EXPECT_FALSE(log.IsReported());
    EXPECT_EQ(log.GetErrorCount(), 2);
    EXPECT_EQ(log.GetWarningCount(), 1);
    EXPECT_EQ(log.GetSuccessCount(), 1);
    EXPECT_EQ(log.MessageCount(), 6u);
    // The closing line reads "OK" even when errors were counted.
    EXPECT_EQ(Printed(log), "- <kuid:45324:100234> : Asset is not local.\n"
                            "; <kuid2:1:2:3> : Note 100% done\n"
                            "! <NULL> : A warning without asset\n"
                            "- <kuid2:1:2:3> : Second error\n"
                            "+ <kuid:45324:100234> : Committed\n"
                            "<kuid:45324:100234> : Other level\n"
                            "OK (2 Errors, 1 Warnings)\n");
    // Printing marks the log as reported; any later message clears the mark again.
    EXPECT_TRUE(log.IsReported());
    log.AddMessage(1, a, "more");
    EXPECT_FALSE(log.IsReported());
}

TEST_F(ResultsLogTest, LevelOneChangesNoCounter) {
    ResultsLog log;
    for (int i = 0; i < 5; ++i)
        log.AddMessage(1, MorvexPropertyRef(), "info");
    EXPECT_EQ(log.MessageCount(), 5u);
    // Level 1 adds a message but changes none of the three counters.
    EXPECT_EQ(log.GetErrorCount() + log.GetWarningCount() + log.GetSuccessCount(), 0);
}

// ---------------------------------------------------------------------------
// Properties and the context stack

TEST_F(ResultsLogTest, MessagesCarryTheirPropertyOrTheTopOfTheContextStack) {
    ResultsLog log;
    const MorvexPropertyRef p = Asset(KUID(10, 20, 0));
    const MorvexPropertyRef q = Asset(KUID(30, 40, 0));
    const MorvexPropertyRef own = Asset(KUID(50, 60, 0));
    // With no property and an empty context stack the message prints as <NULL>.
    log.AddMessage(1, MorvexPropertyRef(), "no context");
    log.PushContext(p);
    log.AddMessage(1, MorvexPropertyRef(), "in p");
    log.PushContext(q);
    log.AddMessage(1, MorvexPropertyRef(), "in q");
    // A property given with the message wins over the top of the context stack.
    log.AddMessage(1, own, "own property");
    EXPECT_EQ(log.ContextDepth(), 2);
    EXPECT_TRUE(log.PopContext());
    log.AddMessage(1, MorvexPropertyRef(), "back in p");
    EXPECT_TRUE(log.PopContext());
    log.AddMessage(1, MorvexPropertyRef(), "no context again");
    EXPECT_EQ(Printed(log), "; <NULL> : no context\n"
                            "; <kuid:10:20> : in p\n"
                            "; <kuid:30:40> : in q\n"
                            "; <kuid:50:60> : own property\n"
                            "; <kuid:10:20> : back in p\n"
                            "; <NULL> : no context again\n"
                            "OK (0 Errors, 0 Warnings)\n");
    ResultsLog::Guard guard(log);
    auto second = log.GetMessages().Begin();
    ++second;
    // Handles compare equal here because both refer to the same property object.
    EXPECT_EQ(second->property, p) << "the message holds the context's property itself";
}

TEST_F(ResultsLogTest, PoppingAnEmptyContextStackIsRefused) {
    ResultsLog log;
    LogCapture capture;
    // The refused pop returns false and writes its complaint to the Vok log, which LogCapture
    // collects.
    EXPECT_FALSE(log.PopContext());
    EXPECT_NE(capture.Text().find("ResultsLog::PopContext> the context stack is empty"), std::string::npos);
    log.PushContext(Asset(KUID(1, 1, 0)));
    EXPECT_TRUE(log.PopContext());
    EXPECT_FALSE(log.PopContext());
    EXPECT_EQ(log.ContextDepth(), 0);
    // A lock depth of 0 shows the lock was let go on the refused path as well.
    EXPECT_EQ(log.LockDepth(), 0);
}

// Counts the references of a property through its deletion.
std::atomic<int> g_deleted{0};
class CountedAsset : public MorvexPropertyAssetID {
public:
    using MorvexPropertyAssetID::MorvexPropertyAssetID;
    // Counts deletions so the test can see when the last holder let go.
    ~CountedAsset() override { ++g_deleted; }
};

TEST_F(ResultsLogTest, PropertiesLiveAsLongAsTheirLastHolder) {
    g_deleted = 0;
    {
        ResultsLog copy;
        {
            ResultsLog log;
            MorvexPropertyRef p = MorvexPropertyRef::Adopt(new CountedAsset("AssetID", KUID(7, 8, 0)));
            log.PushContext(p);
            // After this Reset the context stack holds the only reference; the message added next
            // takes one of its own.
            p.Reset();
            log.AddMessage(3, MorvexPropertyRef(), "x");
            EXPECT_TRUE(log.PopContext());
            EXPECT_EQ(g_deleted.load(), 0) << "the message holds it";
            // The copy takes its own references to the properties of the copied messages, so they
            // outlive the original log.
            copy.CopyFrom(log);
        }
        EXPECT_EQ(g_deleted.load(), 0) << "the copied message holds it";
        EXPECT_EQ(Printed(copy), "- <kuid:7:8> : x\nOK (1 Errors, 0 Warnings)\n");
    }
    EXPECT_EQ(g_deleted.load(), 1);
}

// ---------------------------------------------------------------------------
// Placeholders and keys

TEST(ResultsLogText, ExpandTextParameterTable) {
    // Checks that names match in any case, that only the full "$(NAME)" is replaced, that a value
    // is never expanded again, that a null or empty value removes the placeholder, and that an
    // unclosed one and any "%" stay as they are.
    const struct {
        const char *value;
        const char *text;
        const char *name;
        const char *result;
    } cases[] = {
        {"/content/x", "Unable to search path: '$(FILE_NAME)'", "FILE_NAME", "Unable to search path: '/content/x'"},
        {"v", "$(file_name) and $(File_Name)", "FILE_NAME", "v and v"},
        {"v", "$(FILE_NAME)", "file_name", "v"},
        {"3", "$(N)$(N)$(N)", "N", "333"},
        {"$(N)", "a $(N) b $(N)", "N", "a $(N) b $(N)"},
        {"x$(N)y", "$(N)", "N", "x$(N)y"},
        {"", "a$(N)b", "N", "ab"},
        {nullptr, "a$(N)b", "N", "ab"},
        {"v", "no placeholder", "N", "no placeholder"},
        {"v", "$(NAME_LONGER)", "NAME", "$(NAME_LONGER)"},
        {"v", "$(N", "N", "$(N"},
        {"v", "", "N", ""},
        {"long value here", "[$(N)]", "N", "[long value here]"},
        {"100%", "%d $(N) %s", "N", "%d 100% %s"},
    };
    for (const auto &c : cases) {
        Vok::String text(c.text);
        // Replaces the placeholders of text in place.
        ResultsLog::ExpandTextParameter(c.value, text, c.name);
        EXPECT_EQ(Str(text), c.result) << c.text << " / " << (c.value ? c.value : "(null)");
    }
}

TEST_F(ResultsLogTest, ParametersFillPlaceholdersByChildName) {
    ResultsLog log;
    ACSChunkRef params;
    params.SetString("file_name", "/root/a.txt");
    // An integer child is filled in as its decimal text, here 12.
    params.SetInt("count", 12);
    params.SetString("Mixed", "m"); // names in containers are matched in any case
    // $(other) has no child of that name and stays as it is.
    log.AddMessage(3, MorvexPropertyRef(), "Unable to search path: '$(FILE_NAME)' ($(file_name)), $(COUNT) $(mixed) $(other)",
                   &params);
    // Children fill the text one after the other: a value is never expanded
    // by its own child again, but a later child's placeholder inside it is
    // filled like any other; an earlier child's is not.
    ACSChunkRef tricky;
    tricky.SetString("a", "$(B)");
    tricky.SetString("b", "bee");
    tricky.SetString("c", "$(A)");
    // Worked through: a gives "$(B) $(B) $(C)", b then gives "bee bee $(C)", and c gives "bee bee
    // $(A)", which a, already done, does not fill again.
    log.AddMessage(1, MorvexPropertyRef(), "$(A) $(B) $(C)", &tricky);
    // Children sharing one name each fill in the value found by that name
    // (the first child's): here its own placeholder comes back once more.
    ACSChunkRef twice;
    twice.SetString("d", "$(D)1");
    // Worked through: the first d turns "$(D)" into "$(D)1"; the second d looks its value up by
    // name, finds the first child's "$(D)1" and gives "$(D)11".
    twice->AddChild("d", twice->CreateValueChunk(ACS_TYPE_STRING, "two", 4));
    log.AddMessage(1, MorvexPropertyRef(), "$(D)", &twice);
    // No parameters, or an empty container: the text as it is.
    ACSChunkRef none;
    // An empty container and a null pointer both leave the text as it is.
    log.AddMessage(1, MorvexPropertyRef(), "$(A) stays", &none);
    log.AddMessage(1, MorvexPropertyRef(), "$(A) stays", nullptr);
    EXPECT_EQ(Texts(log), (std::vector<std::string>{
                              "Unable to search path: '/root/a.txt' (/root/a.txt), 12 m $(other)",
                              "bee bee $(A)",
                              "$(D)11",
                              "$(A) stays",
                              "$(A) stays",
                          }));
}

struct KeyCase {
    const char *text;
    const char *parameterName; // null: no parameters
    const char *parameterValue;
    // The text expected when no interface text file is installed.
    const char *withoutFile;
    // The text expected with the test's interface text file installed.
    const char *withFile;
};
// A key is only text that starts with "$" not followed by "("; placeholders the parameters do not
// name stay in the resolved text, and a value that looks like a placeholder is not expanded again.
const KeyCase kKeyCases[] = {
    {"$rltest_found", nullptr, nullptr, "$rltest_found", "The asset was found"},
    {"$rltest_missing", nullptr, nullptr, "$rltest_missing", "$rltest_missing"},
    {"$rltest_search", "file_name", "/x/y", "$rltest_search", "Unable to search path: '/x/y'"},
    {"$rltest_two", "count", "3", "$rltest_two", "Copied 3 files from $(FROM) to $(To), 3 in all"},
    {"$rltest_percent", "name", "$(NAME)", "$rltest_percent", "100% of $(NAME)"},
    // Not keys: a placeholder at the start, a lone "$", ordinary text.
    {"$(NAME) is no key", "name", "it", "it is no key", "it is no key"},
    {"$", nullptr, nullptr, "$", "$"},
    {"plain $rltest_found", nullptr, nullptr, "plain $rltest_found", "plain $rltest_found"},
};

void AddKeyCases(ResultsLog &log) {
    for (const KeyCase &c : kKeyCases) {
        ACSChunkRef params;
        if (c.parameterName)
            params.SetString(Vok::PString(c.parameterName), c.parameterValue);
        // A case without a parameter name passes a null pointer, not an empty container.
        log.AddMessage(1, MorvexPropertyRef(), c.text, c.parameterName ? &params : nullptr);
    }
}

TEST_F(ResultsLogTest, KeysPrintAsThemselvesWithoutTheInterfaceTextFile) {
    ResultsLog log;
    // Captured because the database reports keys it cannot find through the Vok log.
    LogCapture capture;
    AddKeyCases(log);
    std::vector<std::string> expected;
    for (const KeyCase &c : kKeyCases)
        expected.push_back(c.withoutFile);
    EXPECT_EQ(Texts(log), expected);
    // The misses are reported by the database (at most ten in all).
    EXPECT_NE(capture.Text().find("Tag '$rltest_found' not found"), std::string::npos);
}

TEST_F(ResultsLogTest, KeysAreResolvedWhenTheMessageIsAdded) {
    // Installed before any message is added, since keys are resolved at that moment.
    InstallTexts();
    ResultsLog log;
    AddKeyCases(log);
    std::vector<std::string> expected;
    for (const KeyCase &c : kKeyCases)
        expected.push_back(c.withFile);
    EXPECT_EQ(Texts(log), expected);
    log.AddMessage(3, Asset(KUID(5, 6, 0)), "$rltest_found");
    const std::string printed = Printed(log);
    // Searched for rather than compared whole, as the lines from the key cases come first.
    EXPECT_NE(printed.find("- <kuid:5:6> : The asset was found\nOK (1 Errors, 0 Warnings)\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// CopyFrom

TEST_F(ResultsLogTest, CopyFromReplacesMessagesAndCounters) {
    ResultsLog a, b;
    a.AddMessage(3, MorvexPropertyRef(), "a1");
    a.AddMessage(2, MorvexPropertyRef(), "a2");
    a.AddMessage(4, MorvexPropertyRef(), "a3");
    // With 30 messages the target holds more than the source's three, so every one of them must be
    // replaced.
    for (int i = 0; i < 30; ++i) // several blocks of 13
        b.AddMessage(i % 2 ? 3 : 1, MorvexPropertyRef(), ("b" + std::to_string(i)).c_str());
    b.PushContext(Asset(KUID(1, 2, 0)));
    // Printing sets the reported mark, so that CopyFrom clearing it can be seen.
    Printed(b);
    ASSERT_TRUE(b.IsReported());

    b.CopyFrom(a);
    EXPECT_EQ(Texts(b), (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_EQ(b.GetErrorCount(), 1);
    EXPECT_EQ(b.GetWarningCount(), 1);
    EXPECT_EQ(b.GetSuccessCount(), 1);
    EXPECT_FALSE(b.IsReported());
    EXPECT_EQ(b.ContextDepth(), 1) << "the context stack is not copied";
    EXPECT_EQ(Texts(a).size(), 3u) << "the source is unchanged";

    // Copying a log onto itself changes nothing.
    Printed(b);
    // Copying a log onto itself must not block on its own lock and leaves messages, mark and lock
    // depth as they were.
    b.CopyFrom(b);
    EXPECT_EQ(Texts(b).size(), 3u);
    EXPECT_TRUE(b.IsReported());
    EXPECT_EQ(b.LockDepth(), 0);
    EXPECT_EQ(a.LockDepth(), 0);

    // An empty source empties the log.
    ResultsLog empty;
    b.CopyFrom(empty);
    EXPECT_EQ(b.MessageCount(), 0u);
    EXPECT_EQ(b.GetErrorCount(), 0);
}

// Runs body on a thread and waits at most timeout; a body that does not
// finish in time (a deadlock) ends the test program, so the test never
// hangs.
template <typename Body>
void WithinTime(std::chrono::seconds timeout, Body body) {
    // The shared_ptr lets the runner thread own the task by copy while the future reports when the
    // body has finished.
    auto task = std::make_shared<std::packaged_task<void()>>(body);
    std::future<void> done = task->get_future();
    std::thread runner([task] { (*task)(); });
    if (done.wait_for(timeout) != std::future_status::ready) {
        ADD_FAILURE() << "did not finish within " << timeout.count() << " s (deadlock)";
        std::fflush(nullptr);
        // _Exit ends the program without destructors, since the stuck thread cannot be joined;
        // fflush first so the failure message is written out.
        std::_Exit(1);
    }
    runner.join();
    // get passes on any exception thrown by the body.
    done.get();
}

TEST_F(ResultsLogTest, CopyingInOppositeDirectionsAtOnceDoesNotDeadlock) {
    ResultsLog a, b;
    for (int i = 0; i < 20; ++i) {
        a.AddMessage(3, MorvexPropertyRef(), "from a");
        b.AddMessage(2, MorvexPropertyRef(), "from b");
    }
    WithinTime(std::chrono::seconds(30), [&] {
        // Both copiers wait for go so that their copies overlap as much as possible.
        std::atomic<bool> go{false};
        auto copier = [&](ResultsLog &into, ResultsLog &from) {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                // Each CopyFrom works with both logs, and the other thread copies in the opposite
                // direction at the same time, so a fixed lock order matters.
                into.CopyFrom(from);
                into.AddMessage(1, MorvexPropertyRef(), "added");
            }
        };
        std::thread t1(copier, std::ref(a), std::ref(b));
        std::thread t2(copier, std::ref(b), std::ref(a));
        go.store(true);
        t1.join();
        t2.join();
    });
    // Each log ends as a copy of the other plus its own additions; the
    // counters match the messages.
    for (ResultsLog *log : {&a, &b}) {
        ResultsLog::Guard guard(*log);
        int32_t errors = 0, warnings = 0;
        for (auto p = log->GetMessages().Begin(); !p.IsEnd(); ++p) {
            errors += p->level == 3;
            warnings += p->level == 2;
        }
        EXPECT_EQ(log->GetErrorCount(), errors);
        EXPECT_EQ(log->GetWarningCount(), warnings);
        // Depth 1 inside the guard shows that no copy left a hold behind.
        EXPECT_EQ(log->LockDepth(), 1);
    }
}

// ---------------------------------------------------------------------------
// Many threads adding at once

TEST_F(ResultsLogTest, FourThreadsAddTenThousandMessagesEach) {
    ResultsLog log;
    const MorvexPropertyRef context = Asset(KUID(9, 9, 0));
    log.PushContext(context);
    WithinTime(std::chrono::seconds(60), [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&log, t] {
                for (int i = 0; i < 10000; ++i) {
                    // i + t runs through four consecutive values, so each thread adds 2500
                    // messages per level and four threads give 10000 each; level 1 counts nowhere.
                    const int32_t level = 1 + (i + t) % 4;
                    log.AddMessage(level, MorvexPropertyRef(), "message");
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
    });
    EXPECT_EQ(log.MessageCount(), 40000u);
    EXPECT_EQ(log.GetWarningCount(), 10000);
    EXPECT_EQ(log.GetErrorCount(), 10000);
    EXPECT_EQ(log.GetSuccessCount(), 10000);
    EXPECT_EQ(log.LockDepth(), 0);
    ResultsLog::Guard guard(log);
    int32_t withContext = 0;
    for (auto p = log.GetMessages().Begin(); !p.IsEnd(); ++p)
        withContext += p->property == context;
    EXPECT_EQ(withContext, 40000);
}

// ---------------------------------------------------------------------------
// Notifications

// Records what it receives.
class Listener : public NuMessageRecipient {
public:
    int32_t Receive(const NuMessageData &message) override {
        events.push_back(Str(message.name));
        senders.push_back(message.sender);
        // std::exchange clears pipe before Close, so a later "list-updated" cannot close it twice.
        if (closeOnUpdate && pipe && Str(message.name) == "list-updated") {
            NuMessagePipe *p = std::exchange(pipe, nullptr);
            // Closing from inside Receive delivers "pipe-closed" to this same listener.
            p->Close();
        }
        // Returns 5 so that the forwarding test can see the handler's result come back.
        return 5;
    }
    std::vector<std::string> events;
    std::vector<const void *> senders;
    bool closeOnUpdate = false;
    NuMessagePipe *pipe = nullptr;
};

TEST_F(ResultsLogTest, ListenersHearOfAddedMessagesAndOfTheEnd) {
    Listener first, second;
    {
        ResultsLog log;
        // Connect returns the new pipe, whose owner is the log and whose target is the listener;
        // both ends count it.
        NuMessagePipe *p1 = NuMessagePipe::Connect(log, first);
        NuMessagePipe::Connect(log, second);
        EXPECT_EQ(p1->Owner(), &log);
        EXPECT_EQ(p1->Target(), &first);
        EXPECT_EQ(log.PipeCount(), 2);
        EXPECT_EQ(first.PipeCount(), 1);
        log.AddMessage(1, MorvexPropertyRef(), "one");
        log.AddMessage(3, MorvexPropertyRef(), "two");
        ResultsLog other;
        // CopyFrom replaces the messages without sending any notification.
        log.CopyFrom(other); // copying tells nobody
        EXPECT_EQ(first.events, (std::vector<std::string>{"list-updated", "list-updated"}));
        EXPECT_EQ(first.senders[0], &log);
    }
    // The end: "list-destroyed" from the log, then each pipe closes.
    EXPECT_EQ(first.events,
              (std::vector<std::string>{"list-updated", "list-updated", "list-destroyed", "pipe-closed"}));
    EXPECT_EQ(first.senders[3], &first) << "pipe-closed names the closed end's target";
    EXPECT_EQ(second.events.size(), 4u);
    EXPECT_EQ(first.PipeCount(), 0);
    EXPECT_EQ(second.PipeCount(), 0);
}

TEST_F(ResultsLogTest, AListenerThatGoesFirstIsForgotten) {
    ResultsLog log;
    {
        // The listener is destroyed before the log, and its pipe goes with it, so the log no
        // longer counts the pipe or sends to it.
        Listener gone;
        NuMessagePipe::Connect(log, gone);
        log.AddMessage(1, MorvexPropertyRef(), "heard");
        EXPECT_EQ(gone.events.size(), 1u);
    }
    EXPECT_EQ(log.PipeCount(), 0);
    log.AddMessage(1, MorvexPropertyRef(), "nobody hears this");
    EXPECT_EQ(log.MessageCount(), 2u);
}

TEST_F(ResultsLogTest, AListenerMayCloseItsOwnPipeWhileBeingTold) {
    ResultsLog log;
    Listener closing, staying;
    closing.closeOnUpdate = true;
    // This listener closes its own pipe on the first "list-updated", so it hears nothing of the
    // second message while the other listener hears both.
    closing.pipe = NuMessagePipe::Connect(log, closing);
    NuMessagePipe::Connect(log, staying);
    log.AddMessage(1, MorvexPropertyRef(), "first");
    log.AddMessage(1, MorvexPropertyRef(), "second");
    EXPECT_EQ(closing.events, (std::vector<std::string>{"list-updated", "pipe-closed"}));
    EXPECT_EQ(staying.events, (std::vector<std::string>{"list-updated", "list-updated"}));
    EXPECT_EQ(log.PipeCount(), 1);
    EXPECT_EQ(closing.PipeCount(), 0);
}

// Hands what it receives to another recipient.
class Forwarder : public NuMessageRecipient {
public:
    explicit Forwarder(NuMessageRecipient *to) : to_(to) {}
    // Forwarder overrides only GetHandler; the base Receive hands the message to the handler and
    // returns its result, or returns 1 when there is none.
    NuMessageRecipient *GetHandler() override { return to_; }

private:
    NuMessageRecipient *to_;
};

TEST_F(ResultsLogTest, ReceiveGoesToTheHandler) {
    Listener handler;
    Forwarder forwarder(&handler);
    NuMessageRecipient plain;
    // The message has no sender.
    const NuMessageData message(Vok::PString("list-updated"), nullptr);
    EXPECT_EQ(forwarder.Receive(message), 5);
    EXPECT_EQ(handler.events, std::vector<std::string>{"list-updated"});
    EXPECT_EQ(plain.Receive(message), 1);
    EXPECT_EQ(plain.GetHandler(), nullptr);
    ResultsLog log;
    // The log is itself a recipient, with no handler.
    EXPECT_EQ(log.GetHandler(), nullptr);
    EXPECT_EQ(log.Receive(message), 1);
}

// ---------------------------------------------------------------------------
// The lock

TEST_F(ResultsLogTest, TheLockCountsItsHoldsAndIsRecursive) {
    ResultsLog log;
    EXPECT_EQ(log.LockDepth(), 0);
    log.Lock();
    log.Lock();
    EXPECT_EQ(log.LockDepth(), 2);
    // Adding a message while this thread holds the lock does not block, and the depth is the same
    // afterwards.
    log.AddMessage(1, MorvexPropertyRef(), "while held");
    EXPECT_EQ(log.LockDepth(), 2);
    log.Unlock();
    {
        // After one Unlock the depth is 1; the guard adds a hold of its own.
        ResultsLog::Guard guard(log);
        EXPECT_EQ(log.LockDepth(), 2);
    }
    log.Unlock();
    EXPECT_EQ(log.LockDepth(), 0);
    // Another thread waits while the log is held.
    std::atomic<bool> added{false};
    log.Lock();
    std::thread adder([&] {
        log.AddMessage(1, MorvexPropertyRef(), "later");
        added.store(true);
    });
    // The wait gives the adder time to run; it must still be waiting on the lock held here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(added.load());
    log.Unlock();
    adder.join();
    EXPECT_TRUE(added.load());
}

} // namespace
