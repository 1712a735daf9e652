#pragma once
// The results log: what a command or an asset-database task did, as an
// ordered list of messages, each with a level, the asset it concerns (a
// property, PropertyBinding.h) and a text. The front end prints a command's
// log after the command (PrintResultsLog); asset-database tasks are results
// logs themselves.
//
// Levels and their printed prefixes:
//
//   level  meaning       prefix  counted in
//   1      information   "; "    (nothing)
//   2      warning       "! "    warningCount
//   3      error         "- "    errorCount
//   4      success       "+ "    successCount
//
// Other levels are stored and printed without prefix and count nowhere.
//
// Texts. Message texts are resolved in one place, when a message is added:
// a text that begins with "$" (and not with the placeholder opening "$(")
// is an interface text key and is replaced by its text from the interface
// text database (GetInterfaceText, contentdata/InterfaceText.h); a key that
// is not found stays as it is. Then every "$(NAME)" placeholder is filled
// from the parameter container: each child, in order, fills the
// placeholders that carry its name (in any case) with its value as text.
//
// Notifications. A results log is a NuMessageRecipient: recipients
// connected to it (NuMessagePipe::Connect) are told "list-updated" when a
// message is added and "list-destroyed" when the log goes away, on the
// thread that adds or destroys, while the log is locked.
//
// Concurrency. AddMessage, PushContext, PopContext and CopyFrom take the
// log's lock (a recursive Vok::CriticalSection with a depth count), so any
// number of threads may add messages to one log at once. Readers that walk
// the messages (PrintResultsLog) hold the lock with Lock/Unlock or a Guard.
// CopyFrom holds both logs' locks and takes them in one global order, so
// two threads that copy two logs into each other at the same time never
// deadlock.
#include "contentdata/ACSChunkRef.h"
#include "kelvaro/support/PropertyBinding.h"
#include "vokbase/DynamicArray.h"
#include "vokbase/PString.h"
#include "vokbase/Sync.h"
#include "vokbase/VokString.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

class NuMessageRecipient;
class NuMessagePipe;

// ---------------------------------------------------------------------------
// Messages between recipients

// One notification: its name ("list-updated", "list-destroyed",
// "pipe-closed") and the object it is about.
class NuMessageData {
public:
    NuMessageData(const Vok::PString &name, const void *sender) : name(name), sender(sender) {}
    virtual ~NuMessageData();

    Vok::PString name;
    const void *sender;
};

// Something that can be told about events. A recipient owns the pipes in
// its list: its notifications go to their targets, and destroying it closes
// them all.
class NuMessageRecipient {
public:
    NuMessageRecipient() = default;
    NuMessageRecipient(const NuMessageRecipient &) = delete;
    NuMessageRecipient &operator=(const NuMessageRecipient &) = delete;
    // Closes the first pipe of the list until the list is empty.
    virtual ~NuMessageRecipient();

    // The object that handles what this recipient receives; null here and
    // in ResultsLog.
    virtual NuMessageRecipient *GetHandler();
    // With a handler, the handler's Receive; without one, 1.
    virtual int32_t Receive(const NuMessageData &message);

    // Delivers the message to the target of every pipe of the list, from
    // the head. The next pipe is taken before each delivery, so a target may
    // close the pipe it is reached through (and no other).
    void Notify(const NuMessageData &message);

    // Pipes in the list (for inspection).
    int32_t PipeCount() const;

private:
    friend class NuMessagePipe;
    NuMessagePipe *pipesHead_ = nullptr;
    NuMessagePipe *pipesTail_ = nullptr;
};

// One end of a connection between two recipients. Connect makes two ends:
// one in the source's list, whose target is the listener (the source's
// notifications go there), and one in the listener's list without target.
// Each end's peer is the recipient at the other end. Closing either end
// closes the connection: both ends leave their lists, and the closed end's
// peer receives "pipe-closed" whose sender is the closed end's target.
// Connecting and closing are not locked: the owner of the two recipients
// does them while neither is in use on another thread.
class NuMessagePipe {
public:
    // Connects source to listener; gives the source's end.
    static NuMessagePipe *Connect(NuMessageRecipient &source, NuMessageRecipient &listener);

    // Takes the peer and clears it, unlinks this end (and the other end of
    // the connection) from its list, tells the peer "pipe-closed" (sender:
    // this end's target) and deletes both ends.
    void Close();

    NuMessageRecipient *Owner() const { return owner_; }
    NuMessageRecipient *Peer() const { return peer_; }
    NuMessageRecipient *Target() const { return target_; }

private:
    NuMessagePipe(NuMessageRecipient *owner, NuMessageRecipient *peer, NuMessageRecipient *target)
        : owner_(owner), peer_(peer), target_(target) {}
    ~NuMessagePipe() = default;
    void LinkAtTail();
    void Unlink();

    friend class NuMessageRecipient;
    NuMessagePipe *previous_ = nullptr;
    NuMessagePipe *next_ = nullptr;
    NuMessageRecipient *owner_;
    NuMessageRecipient *peer_;
    NuMessageRecipient *target_;
    NuMessagePipe *partner_ = nullptr;
};

// ---------------------------------------------------------------------------
// The results log

struct ResultsLogMessage {
    int32_t level = 0;
    Vok::String text;
    MorvexPropertyRef property; // may be empty
};

class ResultsLog : public NuMessageRecipient {
public:
    // Messages are kept in a block-ring array, 13 to a block.
    using Messages = Vok::DynamicArray<ResultsLogMessage, 13>;

    // No messages, counters 0, reported, empty context stack.
    ResultsLog();
    // Tells the connected recipients "list-destroyed" (sender: this log),
    // releases the context stack and the messages; then the pipes close.
    ~ResultsLog() override;

    // Adds a message, under the lock:
    //  1. its property is property when that holds one, else the top of the
    //     context stack, else none;
    //  2. its text is text, resolved when it is an interface text key (see
    //     above), then with each "$(NAME)" filled from the string value of
    //     each child of parameters (null: no parameters), the child's name
    //     upper-cased, in child order (ExpandTextParameter); a '%' has no
    //     special meaning;
    //  3. level 2 raises warningCount, 3 errorCount, 4 successCount;
    //  4. reported becomes false and the recipients are told "list-updated".
    void AddMessage(int32_t level, const MorvexPropertyRef &property, const Vok::PString &text,
                    const ACSChunkRef *parameters = nullptr);

    // A log that keeps counts only: each message still raises its counter,
    // clears reported and tells the recipients, but its text is not made
    // nor kept (for a caller that reads the counters alone, such as the
    // database's refresh of an asset with a million findings).
    void SetCountsOnly(bool countsOnly) { countsOnly_ = countsOnly; }
    bool CountsOnly() const { return countsOnly_; }

    // Appends a copy of the handle to the context stack; messages added
    // without a property of their own carry the top of the stack.
    void PushContext(const MorvexPropertyRef &property);
    // Removes (and releases) the top of the stack. An empty stack is
    // refused: false, nothing changes and the misuse is logged.
    bool PopContext();
    int32_t ContextDepth();

    // Replaces this log's messages and its three counters by copies of
    // other's (the copied messages share their properties) and clears
    // reported; both logs are locked meanwhile. Nothing for other == this.
    void CopyFrom(ResultsLog &other);

    // The lock: a recursive critical section and the depth of its holds.
    virtual void Lock();
    virtual void Unlock();
    int32_t LockDepth() const { return lockDepth_.load(); }

    class Guard {
    public:
        explicit Guard(ResultsLog &log) : log_(log) { log_.Lock(); }
        ~Guard() { log_.Unlock(); }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

    private:
        ResultsLog &log_;
    };

    // Read these under the lock when other threads may add messages.
    const Messages &GetMessages() const { return messages_; }
    size_t MessageCount() const { return messages_.Count(); }
    int32_t GetWarningCount() const { return warningCount_; }
    int32_t GetErrorCount() const { return errorCount_; }
    int32_t GetSuccessCount() const { return successCount_; }
    // True when the log was made or printed after its last change.
    bool IsReported() const { return reported_.load(); }
    void SetReported(bool reported) { reported_.store(reported); }

    // Replaces each "$(name)" of text, found without regard to case, by
    // value; the search goes on after the inserted value, so a value is
    // never expanded again. An empty (or null) value removes the
    // placeholder.
    static void ExpandTextParameter(const char *value, Vok::String &text, const char *name);

private:
    // Raises the level's counter, clears reported, tells the recipients.
    void Count(int32_t level);

    Vok::CriticalSection lock_;
    std::atomic<int32_t> lockDepth_{0};
    Messages messages_;
    int32_t warningCount_ = 0;
    int32_t errorCount_ = 0;
    int32_t successCount_ = 0;
    bool countsOnly_ = false;
    std::atomic<bool> reported_{true};
    std::vector<MorvexPropertyRef> contextStack_;
};

// The prefix of a level: "; ", "! ", "- ", "+ ", or "" for other levels.
const char *ResultsLogPrefix(int32_t level);

// Prints the log to out (the standard output by default), under the log's
// lock: sets reported, then writes each message as one line: the level's
// prefix, the property's text taken as a KUID and written in tag-text form
// ("<NULL>" for a message without property), " : " and the text; then the
// line "OK (<errors> Errors, <warnings> Warnings)". Lines end in "\n"; the
// stream is flushed.
void PrintResultsLog(ResultsLog &log, FILE *out = stdout);
