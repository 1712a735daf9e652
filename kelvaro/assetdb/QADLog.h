#pragma once
// QADLog: the asset database's change log, a bounded tree-shaped list of
// entries. A database task gets a headline entry with one child per message
// of its results log; asset operations write single notes. The log is
// saved inside the database file and trimmed to 1000 entries on a thread of
// its own, 2000 ms after the last of a burst of requests, or at once after
// more than 100 requests.
//
// Every change ends with the database change hook called with 256.
#include "contentdata/KUID.h"
#include "kelvaro/support/ResultsLog.h"
#include "vokbase/VokString.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TStream;

struct QADLogEntry {
    int32_t kind = 0; // 0 note, 1 warning, 2 error
    bool hasKuid = false;
    KUID kuid;
    Vok::String text;
    bool open = true;
    uint32_t sequence = 0;
    uint8_t depth = 0;
};

// What the trim thread waits with: Wait returns when Wake was called since
// the last Reset, or when ms milliseconds have passed. The trim thread
// resets before it reads its delay, so no request is missed. Tests give
// their own clock.
class QADLogClock {
public:
    virtual ~QADLogClock();
    virtual void Reset() = 0;
    virtual void Wait(uint32_t ms) = 0;
    virtual void Wake() = 0;
};

class QADLog : public NuMessageRecipient {
public:
    static constexpr size_t kMaxEntries = 1000;
    static constexpr int32_t kForcedTrimRequests = 100;
    static constexpr uint32_t kTrimDelayMs = 2000;
    static constexpr int32_t kKeep = 3; // update entry: keep the kind

    // The process-wide log, made on first use.
    static QADLog &Instance();

    // A log of its own (tests); clock null uses the real clock.
    explicit QADLog(std::unique_ptr<QADLogClock> clock = nullptr);
    ~QADLog() override;

    // A new open entry, after its parent (which must be open) or at the end
    // of the open list; null when shut or the parent is not open.
    QADLogEntry *AddEntry(QADLogEntry *parent, const char *text, const KUID *kuid, int32_t kind);
    // A closed child of parent, or without parent a closed top-level entry
    // straight in the kept list.
    void AddMessage(const KUID *kuid, QADLogEntry *parent, const char *text, int32_t kind);
    // Changes an open entry (kind kKeep keeps it; null text or KUID keep
    // them) and gives it a new sequence number.
    void UpdateEntry(QADLogEntry *entry, int32_t kind, const char *text, const KUID *kuid);
    // Closes the entry and clears the handle; a closed entry whose
    // descendants are all closed moves with them to the kept list.
    void CloseEntry(QADLogEntry *&entry);
    // A headline entry for a task; the task's messages become its children
    // and its counts set its kind when the task's log goes away.
    QADLogEntry *BeginTask(const char *text, ResultsLog &task);
    // Deletes every kept entry; the sequence counter becomes 0.
    void Clear();
    // Closes every open entry into the kept list and trims at once; every
    // later change is ignored.
    void Shutdown();
    // Takes changes again after Shutdown: the database was opened anew in
    // the same process.
    void Restart();

    void Save(TStream &stream);
    // Clears the kept list, then reads; false for another version or a
    // short stream.
    bool Load(TStream &stream);

    // Inspection.
    size_t KeptCount();
    size_t OpenCount();
    uint32_t Sequence();
    std::vector<QADLogEntry> KeptEntries();
    std::vector<QADLogEntry> OpenEntries();
    // Waits for a running trim thread to end (it ends after its trim).
    void JoinTrimThread();

    int32_t Receive(const NuMessageData &message) override;

private:
    struct Task {
        QADLogEntry *headline;
        size_t copied;
    };
    void RequestTrim(bool immediate);
    void TrimThread();
    void TrimLocked();
    QADLogEntry *AddEntryLocked(QADLogEntry *parent, const char *text, const KUID *kuid, int32_t kind);
    void CloseEntryLocked(QADLogEntry *entry);
    size_t FindOpen(const QADLogEntry *entry) const;

    std::recursive_mutex lock_;
    std::vector<QADLogEntry *> open_;
    std::deque<QADLogEntry *> kept_;
    std::map<const ResultsLog *, Task> tasks_;
    uint32_t sequence_ = 0;
    bool shut_ = false;
    int32_t trimRequests_ = 0;
    uint32_t trimDelay_ = 0;
    bool trimRunning_ = false;
    std::thread trimThread_;
    std::unique_ptr<QADLogClock> clock_;
};
