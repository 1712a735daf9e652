#include "tetlib/ErrorHandler.h"

#include "tetlib/Container.h"
#include "tetlib/DataManager.h"
#include "tetlib/Tag.h"

#include <cstdio>

namespace ZUDLib {

namespace {
ErrorHandler *g_instance = nullptr;

OwnerId IdOf(const Container *c) {
    return c ? c->GetId() : 0;
}
OwnerId IdOf(const Tag *t) {
    return t ? t->GetId() : 0;
}
} // namespace

bool ErrorHandler::Create() {
    if (g_instance) return false;
    g_instance = new ErrorHandler();
    return true;
}

void ErrorHandler::Destroy() {
    if (!g_instance) return;
    g_instance->Clear();
    delete g_instance;
    g_instance = nullptr;
}

ErrorHandler *ErrorHandler::Instance() {
    return g_instance;
}

ErrorHandler::~ErrorHandler() = default;

void ErrorHandler::Clear() {
    records_.clear();
    removed_.clear();
    removedCount_ = 0;
    positions_.clear();
    textCounts_.clear();
    ownerCounts_.clear();
}

void ErrorHandler::Remember(const ErrorRecord &r) {
    const void *text = r.text.GetNode();
    ++textCounts_[text];
    if (r.container) {
        ++ownerCounts_[OwnerKey{OwnerSlot(r.container, false), text}];
    }
    if (r.tag) {
        ++ownerCounts_[OwnerKey{OwnerSlot(r.tag, true), text}];
    }
}

void ErrorHandler::Forget(const ErrorRecord &r) {
    const void *text = r.text.GetNode();
    auto drop = [](auto &map, const auto &key) {
        auto it = map.find(key);
        if (it != map.end() && --it->second == 0) map.erase(it);
    };
    drop(textCounts_, text);
    if (r.container) {
        drop(ownerCounts_, OwnerKey{OwnerSlot(r.container, false), text});
    }
    if (r.tag) {
        drop(ownerCounts_, OwnerKey{OwnerSlot(r.tag, true), text});
    }
}

void ErrorHandler::Place(const ErrorRecord &r, size_t position) const {
    if (r.container) positions_[OwnerSlot(r.container, false)].push_back(position);
    if (r.tag) positions_[OwnerSlot(r.tag, true)].push_back(position);
}

bool ErrorHandler::Report(int32_t kind, OwnerId container, OwnerId tag, const Vok::PString &text) {
    const void *node = text.GetNode();
    if (container) {
        if (ownerCounts_.count(OwnerKey{OwnerSlot(container, false), node})) return false;
    } else if (tag) {
        if (ownerCounts_.count(OwnerKey{OwnerSlot(tag, true), node})) return false;
    } else if (textCounts_.count(node)) {
        return false;
    }
    const int entry = kind == kError ? 125 : kind == kWarning ? 126 : 127;
    const Vok::PString &prefix = DataManager::Instance()->GetMessage(entry);
    if (echo_) {
        const char *p = prefix;
        const char *t = text;
        std::printf("%s%s\n", p ? p : "", t ? t : "");
    }
    ErrorRecord record;
    record.container = container;
    record.tag = tag;
    record.text = text;
    record.kind = kind;
    Remember(record);
    Place(record, records_.size());
    records_.push_back(std::move(record));
    removed_.push_back(0);
    return true;
}

bool ErrorHandler::ReportContainerError(const Vok::PString &text, const Container *owner) {
    return Report(kError, IdOf(owner), 0, text);
}
bool ErrorHandler::ReportTagError(const Vok::PString &text, const Tag *owner) {
    return Report(kError, 0, IdOf(owner), text);
}
bool ErrorHandler::ReportError(const Vok::PString &text) {
    return Report(kError, 0, 0, text);
}
bool ErrorHandler::ReportContainerWarning(const Vok::PString &text, const Container *owner) {
    return Report(kWarning, IdOf(owner), 0, text);
}
bool ErrorHandler::ReportTagWarning(const Vok::PString &text, const Tag *owner) {
    return Report(kWarning, 0, IdOf(owner), text);
}
bool ErrorHandler::ReportWarning(const Vok::PString &text) {
    return Report(kWarning, 0, 0, text);
}
bool ErrorHandler::ReportContainerNote(const Vok::PString &text, const Container *owner) {
    return Report(kNote, IdOf(owner), 0, text);
}
bool ErrorHandler::ReportTagNote(const Vok::PString &text, const Tag *owner) {
    return Report(kNote, 0, IdOf(owner), text);
}
bool ErrorHandler::ReportNote(const Vok::PString &text) {
    return Report(kNote, 0, 0, text);
}

bool ErrorHandler::Trace(const char *, const void *) {
    return true;
}

bool ErrorHandler::TraceDetail(const char *, const void *) {
    return true;
}

bool ErrorHandler::IsNewText(const Vok::PString &text) const {
    return textCounts_.count(text.GetNode()) == 0;
}

void ErrorHandler::AssignRecords(const std::vector<ErrorRecord> &records) {
    Compact();
    const std::vector<ErrorRecord> copy(records); // records may be our own
    Clear();
    for (const ErrorRecord &r : copy) {
        Remember(r);
        Place(r, records_.size());
        records_.push_back(r);
        removed_.push_back(0);
    }
}

void ErrorHandler::SetEcho(bool echo) {
    echo_ = echo;
}

void ErrorHandler::RemoveFirst(OwnerId id, bool isTag) {
    if (!id) return;
    auto it = positions_.find(OwnerSlot(id, isTag));
    if (it == positions_.end()) return;
    PositionQueue &list = it->second;
    while (!list.empty() && removed_[list.front()]) list.pop_front();
    if (list.empty()) {
        positions_.erase(it);
        return;
    }
    const size_t at = list.front();
    list.pop_front();
    if (list.empty()) positions_.erase(it);
    Forget(records_[at]);
    removed_[at] = 1;
    ++removedCount_;
}

void ErrorHandler::Compact() const {
    if (!removedCount_) return;
    std::vector<ErrorRecord> kept;
    kept.reserve(records_.size() - removedCount_);
    positions_.clear();
    for (size_t i = 0; i < records_.size(); ++i) {
        if (removed_[i]) continue;
        Place(records_[i], kept.size());
        kept.push_back(std::move(records_[i]));
    }
    records_.swap(kept);
    removed_.assign(records_.size(), 0);
    removedCount_ = 0;
}

void ErrorHandler::OnTagRemoved(const Tag *tag) {
    RemoveFirst(IdOf(tag), true);
}

void ErrorHandler::OnContainerRemoved(const Container *container) {
    RemoveFirst(IdOf(container), false);
}

const std::vector<ErrorRecord> &ErrorHandler::GetRecords() const {
    Compact();
    return records_;
}

} // namespace ZUDLib
