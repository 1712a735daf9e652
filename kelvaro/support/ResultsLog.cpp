/*
 * Implements recipient pipes and the results log. Each recipient keeps a doubly linked list of
 * pipes (head and tail). Connect makes two partnered ends, one in each recipient's list, and Close
 * unlinks and deletes both ends before it tells the peer. AddMessage resolves the text, picks the
 * property (its own or the top of the context stack), fills placeholders, stores the message and
 * calls Count, which raises a counter and notifies the connected recipients. CopyFrom locks two
 * logs in address order, and PrintResultsLog writes the stored messages under the lock.
 */
#include "kelvaro/support/ResultsLog.h"

#include "contentdata/InterfaceText.h"
#include "contentdata/KUID.h"
#include "contentdata/MorvexLog.h"

#include <cstring>
#include <functional>
#include <string>
#include <utility>

// ---------------------------------------------------------------------------
// Notifications

NuMessageData::~NuMessageData() = default;

NuMessageRecipient::~NuMessageRecipient() {
    // Close deletes the head pipe and its partner, which moves pipesHead_ on, so looping until the
    // head is null closes every pipe.
    while (pipesHead_)
        pipesHead_->Close();
}

NuMessageRecipient *NuMessageRecipient::GetHandler() { return nullptr; }

int32_t NuMessageRecipient::Receive(const NuMessageData &message) {
    if (NuMessageRecipient *handler = GetHandler())
        return handler->Receive(message);
    return 1;
}

void NuMessageRecipient::Notify(const NuMessageData &message) {
    NuMessagePipe *pipe = pipesHead_;
    // Next is read before Receive because a target may close, and so delete, the pipe it was
    // reached through.
    while (pipe) {
        NuMessagePipe *next = pipe->next_;
        if (pipe->target_)
            pipe->target_->Receive(message);
        pipe = next;
    }
}

int32_t NuMessageRecipient::PipeCount() const {
    int32_t n = 0;
    for (const NuMessagePipe *p = pipesHead_; p; p = p->next_)
        ++n;
    return n;
}

NuMessagePipe *NuMessagePipe::Connect(NuMessageRecipient &source, NuMessageRecipient &listener) {
    // Only the source's end has a target, so the listener's notifications are not sent back to the
    // source; Notify skips ends without a target.
    auto *out = new NuMessagePipe(&source, &listener, &listener);
    auto *in = new NuMessagePipe(&listener, &source, nullptr);
    out->partner_ = in;
    in->partner_ = out;
    out->LinkAtTail();
    in->LinkAtTail();
    return out;
}

void NuMessagePipe::LinkAtTail() {
    previous_ = owner_->pipesTail_;
    next_ = nullptr;
    if (previous_)
        previous_->next_ = this;
    else
        owner_->pipesHead_ = this;
    owner_->pipesTail_ = this;
}

// An end with no previous that is not the head is already unlinked; both branches then change
// nothing, so a second Unlink is harmless.
void NuMessagePipe::Unlink() {
    if (previous_)
        previous_->next_ = next_;
    else if (owner_->pipesHead_ == this)
        owner_->pipesHead_ = next_;
    if (next_)
        next_->previous_ = previous_;
    else if (owner_->pipesTail_ == this)
        owner_->pipesTail_ = previous_;
    previous_ = next_ = nullptr;
}

void NuMessagePipe::Close() {
    // The peer is saved in a local because this end is deleted before the peer is told.
    NuMessageRecipient *peer = std::exchange(peer_, nullptr);
    Unlink();
    if (NuMessagePipe *other = std::exchange(partner_, nullptr)) {
        other->partner_ = nullptr;
        other->peer_ = nullptr;
        other->Unlink();
        delete other;
    }
    // The message is built while target_ can still be read; after delete this only locals are
    // used.
    const NuMessageData closed(Vok::PString("pipe-closed"), target_);
    delete this;
    if (peer)
        peer->Receive(closed);
}

// ---------------------------------------------------------------------------
// ResultsLog

namespace {

// The message names, made once.
const Vok::PString &ListUpdated() {
    static const Vok::PString name("list-updated");
    return name;
}
const Vok::PString &ListDestroyed() {
    static const Vok::PString name("list-destroyed");
    return name;
}

// A text that names an interface text: "$" and not the placeholder "$(".
bool IsTextKey(const char *text) { return text && text[0] == '$' && text[1] != '(' && text[1] != 0; }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Position of pattern in text at or after start, ASCII case ignored; -1.
int FindIgnoreCase(const char *text, int length, const std::string &pattern, int start) {
    const int n = int(pattern.size());
    for (int i = start; i + n <= length; ++i) {
        int j = 0;
        // Because the comparison ignores ASCII case, a pattern "$(NAME)" also matches "$(name)" in
        // the text.
        while (j < n && AsciiUpper(text[i + j]) == AsciiUpper(pattern[size_t(j)]))
            ++j;
        if (j == n)
            return i;
    }
    return -1;
}

} // namespace

ResultsLog::ResultsLog() = default;

ResultsLog::~ResultsLog() {
    // Recipients are told while the messages and context stack still exist; the base destructor
    // closes the pipes afterwards.
    Notify(NuMessageData(ListDestroyed(), this));
    contextStack_.clear();
    messages_.FreeAll();
}

void ResultsLog::Lock() {
    lock_.Lock(Vok::kInfinite);
    lockDepth_.fetch_add(1);
}

void ResultsLog::Unlock() {
    lockDepth_.fetch_sub(1);
    lock_.Unlock();
}

void ResultsLog::ExpandTextParameter(const char *value, Vok::String &text, const char *name) {
    // A null name gives the pattern "$()", which is never empty, so the search always advances.
    const std::string pattern = std::string("$(") + (name ? name : "") + ")";
    const int valueLength = value ? int(std::strlen(value)) : 0;
    int position = 0;
    while (text.Length() > 0) {
        const int p = FindIgnoreCase(text, text.Length(), pattern, position);
        if (p < 0)
            break;
        // Example: in "a $(X) b" with value "1", the placeholder found at 2 is deleted and "1"
        // inserted, giving "a 1 b"; the search goes on from 3, past the value.
        text.Del(p, int(pattern.size()));
        if (valueLength > 0)
            text.Ins(value, p);
        position = p + valueLength;
    }
}

void ResultsLog::AddMessage(int32_t level, const MorvexPropertyRef &property, const Vok::PString &text,
                            const ACSChunkRef *parameters) {
    // The text lookup and placeholder filling are skipped entirely; only the counter and
    // notification happen.
    if (countsOnly_) {
        Guard guard(*this);
        Count(level);
        return;
    }
    // The key is looked up before the lock is taken: the first lookup loads
    // the interface text database.
    Vok::String message;
    if (IsTextKey(text))
        message = Vok::String(GetInterfaceText(text));
    else
        message = Vok::String(text);

    Guard guard(*this);
    // Copying the handle adds a reference, so the stored message keeps its property after the
    // caller or the stack lets go.
    MorvexPropertyRef carried = property;
    if (carried.IsEmpty() && !contextStack_.empty())
        carried = contextStack_.back();

    if (parameters && !parameters->IsEmpty()) {
        // The value is the one found by name (the first child of that name,
        // converted to text), as a lookup by the parameter's key gives it.
        for (TagChildWalk walk(*parameters); walk.Next();) {
            const Vok::PString name = walk.PooledName();
            // With two children of one name, the second gets the first's value; its placeholders
            // were already filled anyway.
            const Vok::PString value = parameters->GetString(name);
            std::string upper(name ? static_cast<const char *>(name) : "");
            for (char &c : upper)
                c = AsciiUpper(c);
            ExpandTextParameter(value, message, upper.c_str());
        }
    }

    ResultsLogMessage entry;
    entry.level = level;
    entry.text = message;
    entry.property = carried;
    messages_.PushBack(entry);
    Count(level);
}

// Level 1 and any level other than 2 to 4 raise no counter but still clear reported and notify.
void ResultsLog::Count(int32_t level) {
    if (level == 2)
        ++warningCount_;
    else if (level == 3)
        ++errorCount_;
    else if (level == 4)
        ++successCount_;
    reported_.store(false);
    Notify(NuMessageData(ListUpdated(), this));
}

void ResultsLog::PushContext(const MorvexPropertyRef &property) {
    Guard guard(*this);
    contextStack_.push_back(property);
}

bool ResultsLog::PopContext() {
    Guard guard(*this);
    if (contextStack_.empty()) {
        MorvexLogError("ResultsLog::PopContext> the context stack is empty");
        return false;
    }
    contextStack_.pop_back();
    return true;
}

int32_t ResultsLog::ContextDepth() {
    Guard guard(*this);
    return int32_t(contextStack_.size());
}

void ResultsLog::CopyFrom(ResultsLog &other) {
    // Without this, FreeAll would empty the source before it is copied.
    if (&other == this)
        return;
    // One global order for every pair of logs: the lower address first.
    ResultsLog *first = std::less<ResultsLog *>()(this, &other) ? this : &other;
    ResultsLog *second = first == this ? &other : this;
    first->Lock();
    second->Lock();
    messages_.FreeAll();
    messages_.CopyFrom(other.messages_);
    warningCount_ = other.warningCount_;
    errorCount_ = other.errorCount_;
    successCount_ = other.successCount_;
    reported_.store(false);
    second->Unlock();
    first->Unlock();
}

// ---------------------------------------------------------------------------
// Printing

const char *ResultsLogPrefix(int32_t level) {
    switch (level) {
    case 1:
        return "; ";
    case 2:
        return "! ";
    case 3:
        return "- ";
    case 4:
        return "+ ";
    default:
        return "";
    }
}

void PrintResultsLog(ResultsLog &log, FILE *out) {
    // A null stream prints nothing and leaves reported unchanged.
    if (!out)
        return;
    ResultsLog::Guard guard(log);
    log.SetReported(true);
    const ResultsLog::Messages &messages = log.GetMessages();
    for (auto p = messages.Begin(); !p.IsEnd(); ++p) {
        const ResultsLogMessage &m = *p.Item();
        const Vok::PString propertyText = m.property.ToString();
        // The property's text is parsed back into a KUID, so an empty handle or text that is not a
        // KUID prints as the NULL KUID's tag.
        const Vok::PString kuidText = KUID::Parse(propertyText ? static_cast<const char *>(propertyText) : "", false)
                                          .ToTagText();
        const char *text = m.text;
        std::fprintf(out, "%s%s : %s\n", ResultsLogPrefix(m.level), static_cast<const char *>(kuidText),
                     text ? text : "");
    }
    // The totals line is written even for an empty log; successes are counted but not printed.
    std::fprintf(out, "OK (%d Errors, %d Warnings)\n", int(log.GetErrorCount()), int(log.GetWarningCount()));
    std::fflush(out);
}
