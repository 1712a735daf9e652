// The database log: entries, the task link, trimming and the stream form.
#include "kelvaro/assetdb/QADLog.h"

#include "contentdata/Stream.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/StreamHelpers.h"

#include <chrono>
#include <cstring>

using namespace AssetStream;

QADLogClock::~QADLogClock() = default;

namespace {

// Wake latches woken_, so a Wake that comes before Wait still ends that Wait at once; only Reset
// clears it.
class SteadyClock : public QADLogClock {
public:
    void Reset() override {
        std::lock_guard<std::mutex> hold(mutex_);
        woken_ = false;
    }
    void Wait(uint32_t ms) override {
        std::unique_lock<std::mutex> hold(mutex_);
        // The predicate form ignores spurious wakeups; the wait ends on Wake or after ms,
        // whichever comes first.
        cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return woken_; });
    }
    void Wake() override {
        std::lock_guard<std::mutex> hold(mutex_);
        woken_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
};

void DeleteEntries(std::vector<QADLogEntry *> &list) {
    for (QADLogEntry *e : list) delete e;
    list.clear();
}

// An entry of the given kind, text and item; the caller places it.
QADLogEntry *NewEntry(const char *text, const KUID *kuid, int32_t kind) {
    // The entry starts open with depth 0 and sequence 0; callers set these before placing it.
    auto *entry = new QADLogEntry;
    entry->kind = kind;
    if (kuid) {
        entry->hasKuid = true;
        entry->kuid = *kuid;
    }
    entry->text = text ? Vok::String(text) : Vok::String();
    return entry;
}

} // namespace

QADLog &QADLog::Instance() {
    static QADLog log;
    return log;
}

QADLog::QADLog(std::unique_ptr<QADLogClock> clock)
    : clock_(clock ? std::move(clock) : std::make_unique<SteadyClock>()) {}

// Setting shut_ and a zero delay before Wake makes a waiting trim thread trim and exit on its next
// pass. The join runs outside the lock because the trim thread takes lock_ to finish.
QADLog::~QADLog() {
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        trimDelay_ = 0;
        shut_ = true;
    }
    clock_->Wake();
    if (trimThread_.joinable()) trimThread_.join();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (QADLogEntry *e : kept_) delete e;
    kept_.clear();
    DeleteEntries(open_);
    tasks_.clear();
}

// Linear search of the open list only; size_t(-1) means not found, so an entry already moved to
// the kept list counts as not open.
size_t QADLog::FindOpen(const QADLogEntry *entry) const {
    for (size_t i = 0; i < open_.size(); ++i)
        if (open_[i] == entry) return i;
    return size_t(-1);
}

QADLogEntry *QADLog::AddEntryLocked(QADLogEntry *parent, const char *text, const KUID *kuid, int32_t kind) {
    if (shut_) return nullptr;
    // Without a parent the entry goes at the end of the open list at depth 0.
    size_t at = open_.size();
    uint8_t depth = 0;
    if (parent) {
        const size_t p = FindOpen(parent);
        if (p == size_t(-1)) return nullptr;
        // Example: with open_ = [A0, B1, C2, D0] and parent B at index 1, at moves past C (depth 2
        // > 1), stops at D, and the new depth-2 entry is inserted at index 3.
        depth = uint8_t(parent->depth + 1);
        // At the end of the parent's subtree, so that every entry's
        // descendants stay right behind it.
        at = p + 1;
        while (at < open_.size() && open_[at]->depth > parent->depth) ++at;
    }
    auto *entry = NewEntry(text, kuid, kind);
    entry->depth = depth;
    entry->sequence = ++sequence_;
    open_.insert(open_.begin() + ptrdiff_t(at), entry);
    return entry;
}

QADLogEntry *QADLog::AddEntry(QADLogEntry *parent, const char *text, const KUID *kuid, int32_t kind) {
    QADLogEntry *entry;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // The change hook is called after the lock is released, so the hook never runs while this
        // call holds lock_.
        entry = AddEntryLocked(parent, text, kuid, kind);
        if (!entry) return nullptr;
        RequestTrim(false);
    }
    CallDatabaseChangeHook(kChangeLog);
    return entry;
}

// With a parent, the closed entry sits in the open list under the parent and moves to the kept
// list with the parent's subtree. Without one, it goes straight to the kept list at depth 0.
void QADLog::AddMessage(const KUID *kuid, QADLogEntry *parent, const char *text, int32_t kind) {
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        if (shut_) return;
        if (parent) {
            QADLogEntry *entry = AddEntryLocked(parent, text, kuid, kind);
            if (!entry) return;
            entry->open = false;
            RequestTrim(false);
        } else {
            auto *entry = NewEntry(text, kuid, kind);
            entry->open = false;
            entry->sequence = ++sequence_;
            kept_.push_back(entry);
            RequestTrim(false);
        }
    }
    CallDatabaseChangeHook(kChangeLog);
}

void QADLog::UpdateEntry(QADLogEntry *entry, int32_t kind, const char *text, const KUID *kuid) {
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // Only entries still in the open list and still open change; a closed entry that waits
        // there for its descendants is left as it is.
        if (shut_ || !entry || FindOpen(entry) == size_t(-1) || !entry->open) return;
        if (kind != kKeep) entry->kind = kind;
        if (text) entry->text = Vok::String(text);
        if (kuid) {
            entry->hasKuid = true;
            entry->kuid = *kuid;
        }
        entry->sequence = ++sequence_;
    }
    CallDatabaseChangeHook(kChangeLog);
}

// The entry is marked closed and renumbered even when it has to stay. Its subtree moves only when
// every descendant is closed. Example: in [P0 closed, C1 closed, D0], closing P moves P and C and
// leaves D.
void QADLog::CloseEntryLocked(QADLogEntry *entry) {
    const size_t p = FindOpen(entry);
    if (p == size_t(-1)) return;
    entry->open = false;
    entry->sequence = ++sequence_;
    size_t end = p + 1;
    while (end < open_.size() && open_[end]->depth > entry->depth) {
        if (open_[end]->open) return; // an open descendant keeps it here
        ++end;
    }
    for (size_t i = p; i < end; ++i) {
        // Each moved descendant gets a newer sequence than the entry, in list order.
        if (i > p) open_[i]->sequence = ++sequence_;
        kept_.push_back(open_[i]);
    }
    // The pointers now belong to the kept list; erasing only drops them from the open list.
    open_.erase(open_.begin() + ptrdiff_t(p), open_.begin() + ptrdiff_t(end));
}

void QADLog::CloseEntry(QADLogEntry *&entry) {
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // When the log is shut the caller's handle is left unchanged.
        if (shut_) return;
        CloseEntryLocked(entry);
        entry = nullptr;
    }
    CallDatabaseChangeHook(kChangeLog);
}

QADLogEntry *QADLog::BeginTask(const char *text, ResultsLog &task) {
    QADLogEntry *entry;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        entry = AddEntryLocked(nullptr, text, nullptr, 0);
        if (!entry) return nullptr;
        // copied 0: none of the task's messages have been copied yet.
        tasks_[&task] = Task{entry, 0};
        RequestTrim(false);
    }
    // The pipe is connected after the lock is released.
    NuMessagePipe::Connect(task, *this);
    CallDatabaseChangeHook(kChangeLog);
    return entry;
}

int32_t QADLog::Receive(const NuMessageData &message) {
    // Only senders registered by BeginTask are handled here; any other sender or message name goes
    // to the base class.
    const auto *task = static_cast<const ResultsLog *>(message.sender);
    const char *name = message.name.GetNode() ? static_cast<const char *>(message.name) : "";
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto it = tasks_.find(task);
    if (it == tasks_.end()) return NuMessageRecipient::Receive(message);
    if (strcmp(name, "list-updated") == 0) {
        const ResultsLog::Messages &messages = task->GetMessages();
        const size_t count = messages.Count();
        // When the task's list holds fewer messages than were copied, copying starts again from
        // its first message.
        if (count < it->second.copied) it->second.copied = 0;
        size_t index = 0;
        for (auto m = messages.Begin(); !m.IsEnd(); ++m, ++index) {
            if (index < it->second.copied) continue;
            // Level 2 becomes a warning (1), level 3 an error (2), and any other level a note (0).
            const int32_t kind = m->level == 2 ? 1 : m->level == 3 ? 2 : 0;
            KUID kuid;
            // A property that parses to the null KUID gives a message with no KUID.
            if (!m->property.IsEmpty()) kuid = KUID::Parse(m->property.ToString(), false);
            AddMessage(kuid.IsNull() ? nullptr : &kuid, it->second.headline, m->text, kind);
        }
        it->second.copied = count;
        return 1;
    }
    if (strcmp(name, "list-destroyed") == 0 || strcmp(name, "pipe-closed") == 0) {
        // The headline is read before the erase invalidates it. Errors win over warnings, and with
        // neither the kind stays as it was.
        QADLogEntry *headline = it->second.headline;
        if (task->GetErrorCount() > 0)
            UpdateEntry(headline, 2, nullptr, nullptr);
        else if (task->GetWarningCount() > 0)
            UpdateEntry(headline, 1, nullptr, nullptr);
        tasks_.erase(it);
        // Only the local copy of the handle is cleared.
        CloseEntry(headline);
        return 1;
    }
    return NuMessageRecipient::Receive(message);
}

// Only kept entries go; open entries stay, and the sequence numbering starts again from 0.
void QADLog::Clear() {
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        for (QADLogEntry *e : kept_) delete e;
        kept_.clear();
        sequence_ = 0;
    }
    CallDatabaseChangeHook(kChangeLog);
}

void QADLog::Shutdown() {
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        if (shut_) return;
        shut_ = true;
        // Open entries move in list order, so every subtree stays contiguous in the kept list.
        for (QADLogEntry *e : open_) {
            e->open = false;
            kept_.push_back(e);
        }
        open_.clear();
        // immediate makes the delay 0, so the trim thread trims on its first pass.
        RequestTrim(true);
    }
    CallDatabaseChangeHook(kChangeLog);
}

void QADLog::Restart() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    shut_ = false;
}

// Each request restarts the delay. Example: the 101st request before a trim exceeds
// kForcedTrimRequests, so the delay becomes 0. Wake makes a waiting thread read the new delay.
void QADLog::RequestTrim(bool immediate) {
    // Under the lock.
    ++trimRequests_;
    trimDelay_ = (trimRequests_ > kForcedTrimRequests || immediate) ? 0 : kTrimDelayMs;
    clock_->Wake();
    if (trimRunning_) return;
    // trimRunning_ is false only after the old thread has left its loop, so this join waits at
    // most for its change hook.
    if (trimThread_.joinable()) trimThread_.join(); // a finished one
    trimRunning_ = true;
    trimThread_ = std::thread([this] { TrimThread(); });
}

// Reset comes before the delay is read, so a Wake after the read cuts short the next wait.
// Example: a request at 0 ms and another at 1500 ms make the thread wait again from 1500 ms, read
// a zero delay at 3500 ms, and trim then.
void QADLog::TrimThread() {
    for (;;) {
        uint32_t delay;
        clock_->Reset();
        {
            std::lock_guard<std::recursive_mutex> hold(lock_);
            delay = trimDelay_;
            if (delay == 0) {
                TrimLocked();
                trimRunning_ = false;
                break;
            }
            trimDelay_ = 0;
        }
        clock_->Wait(delay);
    }
    CallDatabaseChangeHook(kChangeLog);
}

// Trimming happens only when kept and open entries together exceed kMaxEntries.
void QADLog::TrimLocked() {
    auto total = [&] { return kept_.size() + open_.size(); };
    if (total() > kMaxEntries) {
        // The end of the first subtree of the kept list, one at a time.
        while (total() > kMaxEntries && !kept_.empty()) {
            // The scan walks down while depth strictly rises and removes the entry where it stops,
            // a leaf of the first subtree. Example: [A0, B1, C2, D1] removes C, so a parent never
            // goes before its children.
            size_t i = 0;
            while (i + 1 < kept_.size() && kept_[i + 1]->depth > kept_[i]->depth) ++i;
            delete kept_[i];
            kept_.erase(kept_.begin() + ptrdiff_t(i));
        }
        while (total() > kMaxEntries && !open_.empty()) {
            size_t i = 0;
            while (i + 1 < open_.size() && open_[i + 1]->depth > open_[i]->depth) ++i;
            // An entry that is still open stops trimming of the open list.
            if (open_[i]->open) break;
            delete open_[i];
            open_.erase(open_.begin() + ptrdiff_t(i));
        }
    }
    trimRequests_ = 0;
    trimDelay_ = 0;
}

void QADLog::JoinTrimThread() {
    // The thread is taken out under the lock and joined outside it, because the trim thread needs
    // lock_ to finish.
    std::thread done;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        done = std::move(trimThread_);
    }
    if (done.joinable()) done.join();
}

void QADLog::Save(TStream &stream) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    BodyWriter out(stream, 64u << 10);
    // Only kept entries are saved; open entries are not written.
    out.PutU8(0); // u16 version 0
    out.PutU8(0);
    out.PutU32(sequence_);
    out.PutU32(uint32_t(kept_.size()));
    for (const QADLogEntry *e : kept_) {
        out.PutU8(uint8_t(e->kind));
        out.PutU8(e->hasKuid ? 1 : 0);
        if (e->hasKuid) out.PutKUID(e->kuid);
        out.PutText(e->text);
        out.PutU8(e->depth);
        out.PutU32(e->sequence);
    }
}

bool QADLog::Load(TStream &stream) {
    bool ok = false;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        for (QADLogEntry *e : kept_) delete e;
        kept_.clear();
        sequence_ = 0;
        uint16_t version = 0;
        uint32_t sequence = 0, count = 0;
        if (ReadU16(stream, version) && version == 0 && ReadU32(stream, sequence) && ReadU32(stream, count) &&
            CountFits(stream, count, 11)) {
            sequence_ = sequence;
            ok = true;
            for (uint32_t i = 0; i < count && ok; ++i) {
                auto e = std::make_unique<QADLogEntry>();
                uint8_t kind = 0, hasKuid = 0;
                // The has-KUID byte is 0 or 1; any other value is a damaged
                // file (reading it as 1 would make up a KUID).
                ok = ReadU8(stream, kind) && ReadU8(stream, hasKuid) && hasKuid <= 1;
                e->kind = kind;
                e->hasKuid = hasKuid == 1;
                if (ok && e->hasKuid) ok = ReadKUID(stream, e->kuid);
                ok = ok && ReadText(stream, e->text) && ReadU8(stream, e->depth) && ReadU32(stream, e->sequence);
                e->open = false;
                if (ok) kept_.push_back(e.release());
            }
        }
        // On any failure everything already read is discarded, so a failed load leaves an empty
        // kept list and sequence 0.
        if (!ok) {
            for (QADLogEntry *e : kept_) delete e;
            kept_.clear();
            sequence_ = 0;
        }
    }
    CallDatabaseChangeHook(kChangeLog);
    return ok;
}

size_t QADLog::KeptCount() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return kept_.size();
}

size_t QADLog::OpenCount() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return open_.size();
}

uint32_t QADLog::Sequence() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return sequence_;
}

std::vector<QADLogEntry> QADLog::KeptEntries() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<QADLogEntry> out;
    // Copies are returned, so the caller reads them without holding the lock.
    for (const QADLogEntry *e : kept_) out.push_back(*e);
    return out;
}

std::vector<QADLogEntry> QADLog::OpenEntries() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<QADLogEntry> out;
    for (const QADLogEntry *e : open_) out.push_back(*e);
    return out;
}
