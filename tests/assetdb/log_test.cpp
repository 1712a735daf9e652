// The database log: the entry tree, closing, the task link, trimming on its
// own thread (with a clock the test drives) and the stream form.
#include "contentdata/Stream.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/QADLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Converts through the string's `const char *` conversion, so a null pointer becomes "" and the
// `EXPECT_EQ` comparisons never read through null.
std::string S(const Vok::String &s) {
    const char *p = s;
    return p ? p : "";
}

// A clock whose time moves only when the test says so.
class TestClock : public QADLogClock {
public:
    // Clears the wake flag, so the next `Wait` blocks again until time runs out or `Wake` is
    // called.
    void Reset() override {
        std::lock_guard<std::mutex> hold(mutex_);
        woken_ = false;
    }
    // Blocks until `Advance` has moved `now_` to the deadline taken at entry, or until `Wake` is
    // called. For example, starting at 0, `Wait(2000)` is still blocked after `Advance(1999)` and
    // returns after one more `Advance(1)`.
    void Wait(uint32_t ms) override {
        std::unique_lock<std::mutex> hold(mutex_);
        const uint64_t deadline = now_ + ms;
        ++waiting_;
        waits_.push_back(ms);
        // Tells `WaitUntilWaiting`, which shares `cv_`, that a waiter has parked; each requested
        // span is kept in `waits_` so a test can check them.
        cv_.notify_all();
        cv_.wait(hold, [&] { return woken_ || now_ >= deadline; });
        --waiting_;
    }
    // `woken_` stays true until `Reset`, so every `Wait` before then returns at once, whatever the
    // time.
    void Wake() override {
        std::lock_guard<std::mutex> hold(mutex_);
        woken_ = true;
        cv_.notify_all();
    }
    void Advance(uint64_t ms) {
        std::lock_guard<std::mutex> hold(mutex_);
        now_ += ms;
        cv_.notify_all();
    }
    // Lets the test wait until the other thread has fixed its deadline before calling `Advance`.
    // Advancing first would put that deadline beyond the advanced time, and the wait would not end
    // on this step.
    void WaitUntilWaiting() {
        std::unique_lock<std::mutex> hold(mutex_);
        cv_.wait(hold, [&] { return waiting_ > 0; });
    }
    std::vector<uint32_t> Waits() {
        std::lock_guard<std::mutex> hold(mutex_);
        return waits_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t now_ = 0;
    bool woken_ = false;
    // The number of threads now inside `Wait`.
    int waiting_ = 0;
    std::vector<uint32_t> waits_;
};

// `clock` is declared before `log`, so it is set when `log` takes ownership of it; the test keeps
// the raw pointer to drive time while `log` owns and deletes the clock.
struct Log {
    TestClock *clock = new TestClock;
    QADLog log{std::unique_ptr<QADLogClock>(clock)};
};

// A log stream of n kept entries "e0", "e1" ... at depth 0.
void Fill(QADLog &log, uint32_t n) {
    // Writes the stream form checked in `StreamForm`: two version bytes, the log sequence, the
    // entry count, then for each entry its kind, has-KUID byte, text, depth and sequence.
    TBuffer buffer(new Vok::DynamicBuffer, true);
    const uint8_t version[2] = {0, 0};
    buffer.Write(version, 2);
    // The log sequence is n, the same as the newest entry's sequence below.
    buffer.WriteUInt(n);
    buffer.WriteUInt(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Kind 0, then the has-KUID byte 0, so no KUID bytes follow.
        buffer.WriteByte(0);
        buffer.WriteByte(0);
        Vok::String text;
        text.Setf("e%u", i);
        buffer.WriteString(text, true);
        buffer.WriteByte(0);
        // Sequences run 1..n, so "e0" is the oldest entry.
        buffer.WriteUInt(i + 1);
    }
    buffer.Seek(0, 0);
    // `ASSERT_TRUE` in a void helper returns only from `Fill`; the calling test goes on.
    ASSERT_TRUE(log.Load(buffer));
}

// Atomic because the hook may also be called from the log's trim thread.
std::atomic<int> g_changes{0};
void CountChange(uint32_t bits) {
    if (bits == kChangeLog) ++g_changes;
}

TEST(QADLog, ClosingMovesFinishedSubtrees) {
    Log t;
    QADLogEntry *head = t.log.AddEntry(nullptr, "head", nullptr, 0);
    QADLogEntry *child = t.log.AddEntry(head, "child", nullptr, 0);
    QADLogEntry *grandchild = t.log.AddEntry(child, "grandchild", nullptr, 0);
    QADLogEntry *second = t.log.AddEntry(head, "second", nullptr, 0);
    ASSERT_TRUE(head && child && grandchild && second);
    // Descendants stay right behind their parent.
    std::vector<std::string> order;
    // Each item is the text with its depth appended, e.g. "child1".
    for (const QADLogEntry &e : t.log.OpenEntries()) order.push_back(S(e.text) + std::to_string(e.depth));
    EXPECT_EQ(order, (std::vector<std::string>{"head0", "child1", "grandchild2", "second1"}));

    // A parent pointer that is not one of the log's entries makes `AddEntry` refuse and return
    // null.
    EXPECT_EQ(t.log.AddEntry(reinterpret_cast<QADLogEntry *>(&order), "x", nullptr, 0), nullptr);
    // `CloseEntry` takes the caller's pointer and nulls it, so a copy is closed here and `head`
    // stays usable in the checks below.
    QADLogEntry *h = head;
    t.log.CloseEntry(h);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(t.log.OpenCount(), 4u); // open children keep it
    t.log.CloseEntry(grandchild);
    // The grandchild has no children, so closing it moves it to the kept list at once.
    EXPECT_EQ(t.log.KeptCount(), 1u);
    t.log.CloseEntry(child);
    t.log.CloseEntry(second);
    // `grandchild`, `child` and `second` are kept, while the closed `head` is still counted as
    // open.
    EXPECT_EQ(t.log.KeptCount(), 3u);
    EXPECT_EQ(t.log.OpenCount(), 1u); // the closed headline waits for the trim

    // A headline whose children are all closed goes with them.
    QADLogEntry *task = t.log.AddEntry(nullptr, "task", nullptr, 0);
    // A message with a parent becomes its child: "done 2" is kind 1 at depth 1.
    t.log.AddMessage(nullptr, task, "done 1", 0);
    t.log.AddMessage(nullptr, task, "done 2", 1);
    // Every child is already closed, so `task` and its two messages move together: 3 + 3 = 6 kept
    // entries.
    t.log.CloseEntry(task);
    const std::vector<QADLogEntry> kept = t.log.KeptEntries();
    ASSERT_EQ(kept.size(), 6u);
    EXPECT_EQ(S(kept[3].text), "task");
    EXPECT_EQ(S(kept[4].text), "done 1");
    EXPECT_EQ(kept[5].kind, 1);
    EXPECT_EQ(kept[5].depth, 1);
    EXPECT_LT(kept[3].sequence, kept[5].sequence);
}

TEST(QADLog, UpdatesMessagesAndShutDown) {
    g_changes = 0;
    SetDatabaseChangeHook(&CountChange);
    {
        Log t;
        const KUID k(4, 5, 0);
        QADLogEntry *e = t.log.AddEntry(nullptr, "start", nullptr, 0);
        const uint32_t before = e->sequence;
        // `kKeep` leaves the kind at 0; the text and KUID are replaced and the sequence is raised.
        t.log.UpdateEntry(e, QADLog::kKeep, "working", &k);
        EXPECT_EQ(e->kind, 0);
        EXPECT_EQ(S(e->text), "working");
        EXPECT_TRUE(e->hasKuid);
        EXPECT_GT(e->sequence, before);
        // A message without a parent goes straight to the kept list.
        t.log.AddMessage(&k, nullptr, "top note", 2);
        EXPECT_EQ(t.log.KeptCount(), 1u);
        EXPECT_EQ(t.log.KeptEntries()[0].kind, 2);

        // After `Shutdown`, the open entry is kept, and later additions are refused without adding
        // anything.
        t.log.Shutdown();
        EXPECT_EQ(t.log.OpenCount(), 0u);
        EXPECT_EQ(t.log.KeptCount(), 2u);
        EXPECT_EQ(t.log.AddEntry(nullptr, "late", nullptr, 0), nullptr);
        t.log.AddMessage(nullptr, nullptr, "late", 0);
        EXPECT_EQ(t.log.KeptCount(), 2u);
        // Joins the trim thread before `Clear`, so no trim runs during or after it.
        t.log.JoinTrimThread();
        t.log.Clear();
        EXPECT_EQ(t.log.KeptCount(), 0u);
        // `Clear` also resets the sequence.
        EXPECT_EQ(t.log.Sequence(), 0u);
    }
    EXPECT_GT(g_changes.load(), 5);
    SetDatabaseChangeHook(nullptr);
}

TEST(QADLog, TaskMessagesBecomeChildren) {
    Log t;
    auto *task = new ResultsLog;
    // The headline opens a task; each message on the `ResultsLog` becomes a child of it.
    QADLogEntry *head = t.log.BeginTask("$qad_task_repair", *task);
    ASSERT_NE(head, nullptr);
    // Messages 1, 2 and 3 show up as kinds 0, 1 and 2, in `open[1]` to `open[3]`.
    task->AddMessage(1, MorvexPropertyRef(), Vok::PString("note"));
    task->AddMessage(2, MorvexPropertyRef(), Vok::PString("warned"));
    // The asset-id property gives this child the KUID 3:4:0.
    task->AddMessage(3, MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(Vok::PString("asset_kuid"), KUID(3, 4, 0))),
                     Vok::PString("failed"));
    std::vector<QADLogEntry> open = t.log.OpenEntries();
    ASSERT_EQ(open.size(), 4u);
    EXPECT_EQ(open[1].kind, 0);
    EXPECT_EQ(open[2].kind, 1);
    EXPECT_EQ(open[3].kind, 2);
    EXPECT_TRUE(open[3].hasKuid);
    EXPECT_EQ(open[3].kuid, KUID(3, 4, 0));
    // Messages arrive already closed; only the headline stays open until the task ends.
    EXPECT_FALSE(open[3].open);
    delete task; // the headline takes the error kind and closes
    EXPECT_EQ(t.log.OpenCount(), 0u);
    const std::vector<QADLogEntry> kept = t.log.KeptEntries();
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(S(kept[0].text), "$qad_task_repair");
    EXPECT_EQ(kept[0].kind, 2);
}

// 999 filled entries plus one message makes 1000, which is not above the kept limit, so the trim
// removes nothing.
TEST(QADLog, TrimWaitsForAQuietPeriod) {
    {
        Log t;
        Fill(t.log, 999);
        t.log.AddMessage(nullptr, nullptr, "one more", 0);
        // Advances only once the trim thread is parked in `Wait`.
        t.clock->WaitUntilWaiting();
        t.clock->Advance(2000);
        t.log.JoinTrimThread();
        EXPECT_EQ(t.log.KeptCount(), 1000u); // 1000 in total: nothing goes
    }
    Log t;
    Fill(t.log, 1000);
    t.log.AddMessage(nullptr, nullptr, "one more", 0);
    t.clock->WaitUntilWaiting();
    // 1999 ms does not reach the 2000 ms deadline; the next 1 ms does, and the trim drops 1001
    // down to 1000.
    t.clock->Advance(1999);
    EXPECT_EQ(t.log.KeptCount(), 1001u);
    t.clock->Advance(1);
    t.log.JoinTrimThread();
    const std::vector<QADLogEntry> kept = t.log.KeptEntries();
    ASSERT_EQ(kept.size(), 1000u);
    EXPECT_EQ(S(kept[0].text), "e1"); // the oldest went
    EXPECT_EQ(S(kept.back().text), "one more");
    // Exactly one wait, of 2000 ms, was requested.
    EXPECT_EQ(t.clock->Waits(), (std::vector<uint32_t>{2000}));
}

TEST(QADLog, ManyRequestsTrimAtOnce) {
    Log t;
    Fill(t.log, 1000);
    // 1000 + 101 entries; the clock never moves, so only the number of requests can start this
    // trim.
    for (int i = 0; i < 101; ++i) t.log.AddMessage(nullptr, nullptr, "burst", 0);
    // No time passes: the 101st request makes the trim immediate.
    t.log.JoinTrimThread();
    EXPECT_EQ(t.log.KeptCount(), 1000u);
}

TEST(QADLog, TrimKeepsOpenEntriesAndWholeSubtreesFirst) {
    Log t;
    // 999 + "open" + its child makes 1001, so one entry has to go.
    Fill(t.log, 999);
    QADLogEntry *open = t.log.AddEntry(nullptr, "open", nullptr, 0);
    t.log.AddMessage(nullptr, open, "child", 0);
    t.log.Shutdown(); // immediate trim; everything is kept now
    t.log.JoinTrimThread();
    EXPECT_EQ(t.log.KeptCount(), 1000u);
    // The oldest filled entry is dropped; "open" and its child are kept.
    EXPECT_EQ(S(t.log.KeptEntries()[0].text), "e1");
}

TEST(QADLog, StreamForm) {
    Log t;
    // Written as 77 as a little-endian word, then the combined version and user-id word given in
    // the layout comment below.
    const KUID k(-2, 77, 127);
    t.log.AddMessage(&k, nullptr, "with kuid", 1);
    // Empty text is stored as a zero length with no NUL: 1 + 1 + 4 + 1 + 4 = 11 bytes.
    t.log.AddMessage(nullptr, nullptr, "", 0);
    TBuffer buffer(new Vok::DynamicBuffer, true);
    t.log.Save(buffer);
    const uint32_t size = buffer.GetSize();
    // 10 + (1 + 1 + 8 + 14 + 1 + 4) + (1 + 1 + 4 + 1 + 4)
    EXPECT_EQ(size, 10u + 29u + 11u);
    {
        // Version, sequence, count; kind, has-KUID, KUID (content id, then
        // version << 25 | user id), text with its NUL, depth, sequence.
        const std::vector<uint8_t> expected = {
            0, 0, 2, 0, 0, 0, 2, 0, 0, 0,
            1, 1, 77, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 10, 0, 0, 0, 'w', 'i', 't', 'h', ' ', 'k', 'u', 'i', 'd', 0,
            0, 1, 0, 0, 0,
            0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
        std::vector<uint8_t> stored(size);
        buffer.Seek(0, 0);
        ASSERT_EQ(buffer.Read(stored.data(), size), size);
        EXPECT_EQ(stored, expected);
    }
    Log back;
    buffer.Seek(0, 0);
    ASSERT_TRUE(back.log.Load(buffer));
    // The saved sequence, 2, comes back with the entries.
    EXPECT_EQ(back.log.Sequence(), 2u);
    const std::vector<QADLogEntry> kept = back.log.KeptEntries();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].kind, 1);
    EXPECT_TRUE(kept[0].hasKuid);
    EXPECT_EQ(kept[0].kuid, k);
    EXPECT_EQ(S(kept[0].text), "with kuid");
    EXPECT_EQ(kept[0].sequence, 1u);
    EXPECT_FALSE(kept[1].hasKuid);

    // A first version byte of 1 is refused, and the failed load also leaves the log empty.
    TBuffer wrong(new Vok::DynamicBuffer, true);
    wrong.Write("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10);
    wrong.Seek(0, 0);
    EXPECT_FALSE(back.log.Load(wrong));
    EXPECT_EQ(back.log.KeptCount(), 0u);
    TBuffer huge(new Vok::DynamicBuffer, true);
    // A count of 0xFFFFFFFF with no entry bytes after it is refused.
    huge.Write("\x00\x00\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 10);
    huge.Seek(0, 0);
    EXPECT_FALSE(back.log.Load(huge));
}

// The has-KUID byte of an entry: 0 reads no KUID, 1 reads one, any other
// value refuses the log (and so the database file).
TEST(QADLog, TheHasKUIDByteIsZeroOrOne) {
    // Version 0, sequence 7, one entry: kind 2, has-KUID, [KUID], text "ab",
    // depth 0, sequence 7.
    const std::string head("\x00\x00\x07\x00\x00\x00\x01\x00\x00\x00\x02", 11);
    // Zero bytes that are overwritten with the KUID's real stream form just below.
    std::string kuid(8, '\0'); // <kuid:-2:180> in its stream form
    {
        TBuffer k(new Vok::DynamicBuffer, true);
        KUID(-2, 180, 127).WriteToStream(k);
        ASSERT_EQ(k.GetSize(), 8u);
        k.Seek(0, 0);
        k.Read(kuid.data(), 8);
    }
    // Text length 2, "ab", depth 0, sequence 7: 11 bytes.
    const std::string tail("\x02\x00\x00\x00" "ab" "\x00\x07\x00\x00\x00", 11);
    struct Case {
        std::string bytes;
        bool loads;
        bool hasKuid;
    } const cases[] = {
        {head + std::string(1, '\0') + tail, true, false},
        {head + std::string(1, '\1') + kuid + tail, true, true},
        {head + std::string(1, char(46)) + kuid + tail, false, false},
        {head + std::string(1, char(46)) + tail, false, false},
        {head + std::string(1, char(2)) + kuid + tail, false, false},
        {head + std::string(1, char(255)) + kuid + tail, false, false},
    };
    for (const Case &c : cases) {
        Log t;
        TBuffer in(new Vok::DynamicBuffer, true);
        in.Write(c.bytes.data(), uint32_t(c.bytes.size()));
        in.Seek(0, 0);
        // Byte 11, right after the 11-byte head, is the has-KUID byte; it is printed when a check
        // fails.
        const int flag = uint8_t(c.bytes[11]);
        EXPECT_EQ(t.log.Load(in), c.loads) << flag;
        const std::vector<QADLogEntry> kept = t.log.KeptEntries();
        // A refused load keeps no entries at all.
        ASSERT_EQ(kept.size(), c.loads ? 1u : 0u) << flag;
        if (!c.loads) continue;
        EXPECT_EQ(kept[0].hasKuid, c.hasKuid) << flag;
        if (c.hasKuid) {
            EXPECT_EQ(kept[0].kuid, KUID(-2, 180, 127)) << flag;
        }
        EXPECT_EQ(S(kept[0].text), "ab") << flag;
        EXPECT_EQ(kept[0].sequence, 7u) << flag;
    }
}

} // namespace
