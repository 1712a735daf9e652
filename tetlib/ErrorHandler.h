#pragma once
// The validation engine's error handler: the one place where validation
// findings are collected. The program makes it first at start-up and
// destroys it last at shut-down; the entry functions clear it before a run
// and copy its records into the command's results log afterwards.
//
// Owners are identities only: a record keeps the serial number of the
// container or tag it is about, never its address, so a record about an
// object that is gone can never be confused with a new object at the same
// address. Duplicate checks use hash tables, so a run with many thousands
// of findings stays linear.
#include "vokbase/PString.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ZUDLib {

class Container;
class Tag;

// The serial number of a container or tag; 0 stands for no owner.
using OwnerId = uint64_t;

// Message kinds.
enum MessageKind : int32_t { kNote = 0, kWarning = 2, kError = 3 };

struct ErrorRecord {
    OwnerId container = 0; // the container the message is about, or 0
    OwnerId tag = 0;       // the tag the message is about, or 0
    Vok::PString text;
    int32_t kind = kError;
};

class ErrorHandler {
public:
    // Makes the handler (echo off, no records); false when one exists.
    static bool Create();
    // Frees the records and the handler; nothing when there is none.
    static void Destroy();
    // The handler, or null.
    static ErrorHandler *Instance();

    virtual ~ErrorHandler();

    // Frees every record.
    virtual void Clear();

    // Each report adds a record and gives true, or gives false when it is a
    // duplicate: the same text about the same owner (container or tag
    // variant), or, ownerless, the same text in any record. The kind plays
    // no part in the check. With echo on, the line goes to standard output
    // behind the message-table prefix of its kind (125 error, 126 warning,
    // 127 note). Reporting needs the data manager (for the prefix); without
    // one the data manager's exception is thrown.
    virtual bool ReportContainerError(const Vok::PString &text, const Container *owner);
    virtual bool ReportTagError(const Vok::PString &text, const Tag *owner);
    virtual bool ReportError(const Vok::PString &text);
    virtual bool ReportContainerWarning(const Vok::PString &text, const Container *owner);
    virtual bool ReportTagWarning(const Vok::PString &text, const Tag *owner);
    virtual bool ReportWarning(const Vok::PString &text);
    virtual bool ReportContainerNote(const Vok::PString &text, const Container *owner);
    virtual bool ReportTagNote(const Vok::PString &text, const Tag *owner);
    virtual bool ReportNote(const Vok::PString &text);

    // Progress texts: accepted and dropped.
    virtual bool Trace(const char *text, const void *owner);
    virtual bool TraceDetail(const char *text, const void *owner);

    // True when no record holds this text.
    virtual bool IsNewText(const Vok::PString &text) const;
    // Replaces the records by copies of these.
    virtual void AssignRecords(const std::vector<ErrorRecord> &records);
    virtual void SetEcho(bool echo);
    // Remove and free the first record about that owner; later ones stay.
    virtual void OnTagRemoved(const Tag *tag);
    virtual void OnContainerRemoved(const Container *container);
    virtual const std::vector<ErrorRecord> &GetRecords() const;

    // The same reports by owner serial number (0: none).
    bool Report(int32_t kind, OwnerId container, OwnerId tag, const Vok::PString &text);

private:
    ErrorHandler() = default;

    struct OwnerKey {
        OwnerId id;
        bool isTag;
        const void *text;
        bool operator==(const OwnerKey &o) const { return id == o.id && isTag == o.isTag && text == o.text; }
    };
    struct OwnerKeyHash {
        size_t operator()(const OwnerKey &k) const {
            return std::hash<uint64_t>()(k.id * 2 + (k.isTag ? 1 : 0)) ^ std::hash<const void *>()(k.text);
        }
    };
    void Forget(const ErrorRecord &record);
    void Remember(const ErrorRecord &record);
    void RemoveFirst(OwnerId id, bool isTag);

    // The positions of one owner's records, in list order, taken from the
    // front. Most owners have one record: that one is kept in place, and
    // only further ones take a block (a std::deque takes more than half a
    // kilobyte for its first element, which, with one finding per tag on a
    // configuration of a million tags, was most of the run's memory).
    class PositionQueue {
    public:
        bool empty() const { return !hasFront_; }
        size_t front() const { return front_; }
        void push_back(size_t position) {
            if (!hasFront_) {
                front_ = position;
                hasFront_ = true;
            } else {
                more_.push_back(position);
            }
        }
        void pop_front() {
            if (moreHead_ == more_.size()) {
                hasFront_ = false;
                return;
            }
            front_ = more_[moreHead_++];
            if (moreHead_ == more_.size()) {
                std::vector<size_t>().swap(more_);
                moreHead_ = 0;
            } else if (moreHead_ >= 16 && moreHead_ * 2 >= more_.size()) {
                // Taken elements are dropped once they are half the
                // block, so the block stays within twice what is queued.
                more_.erase(more_.begin(), more_.begin() + std::ptrdiff_t(moreHead_));
                moreHead_ = 0;
            }
        }

    private:
        size_t front_ = 0;
        bool hasFront_ = false;
        size_t moreHead_ = 0;
        std::vector<size_t> more_;
    };

    // Drops the removed records from the list (and renumbers the index).
    void Compact() const;

    bool echo_ = false;
    // Removed records are only marked until the list is next read, so that
    // removing the records of many owners stays linear.
    mutable std::vector<ErrorRecord> records_;
    mutable std::vector<uint8_t> removed_;
    mutable size_t removedCount_ = 0;
    // Positions of each owner's records, in list order.
    mutable std::unordered_map<OwnerKey, PositionQueue, OwnerKeyHash> positions_;
    // How many records hold each text, and each (owner, text) pair.
    std::unordered_map<const void *, uint32_t> textCounts_;
    std::unordered_map<OwnerKey, uint32_t, OwnerKeyHash> ownerCounts_;
};

} // namespace ZUDLib
