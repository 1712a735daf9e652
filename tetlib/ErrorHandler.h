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
//
// The handler keeps one copy of each distinct text of its own, and the
// checks compare texts by those copies. A finding reported as bytes
// (ReportText, which the validation's own reports use) is not pooled as a
// string until the list is read: a configuration with a million findings,
// checked only for its counts, does not put a million texts into the
// program's string pool (whose table never shrinks).
#include "vokbase/PString.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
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
    Vok::PString text;     // (in GetRecords' list always filled)
    int32_t kind = kError;
    uint32_t textId = UINT32_MAX; // the handler's copy of the text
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
    // The same with the text as bytes, as Vok::PString(text) would hold it
    // (cut at a NUL); the record's pooled text is made when the list is read.
    bool ReportText(int32_t kind, OwnerId container, OwnerId tag, std::string_view text);

    // The records in list order without making their pooled texts: their
    // number and each one's kind.
    size_t RecordCount() const;
    int32_t RecordKind(size_t index) const;

private:
    ErrorHandler() = default;

    // An owner as one word: its serial number and whether it is a tag.
    static uint64_t OwnerSlot(OwnerId id, bool isTag) { return id * 2 + (isTag ? 1 : 0); }
    // A table of 16-byte slots keyed by an owner slot (never 0, which
    // marks a free slot) and, for the owner-and-text counts, a text id too:
    // open-addressed, at most three quarters full, removal by shifting the
    // rest of the probe run back. A hash map node for each owner, or each
    // owner and text, took three times the slot.
    struct OwnerSlotEntry {
        uint64_t owner; // 0: free
        uint32_t a;     // the text id (counts), or the first position
        uint32_t b;     // the count, or the last position
    };
    class OwnerTable {
    public:
        explicit OwnerTable(bool keyedByText) : keyedByText_(keyedByText) {}
        // The entry of the key, or null.
        OwnerSlotEntry *Find(uint64_t owner, uint32_t text = 0) const;
        // The entry of the key, made (its other field 0) when missing, and
        // then *made set. The entry stays where it is until the next Get or
        // Erase.
        OwnerSlotEntry &Get(uint64_t owner, uint32_t text = 0, bool *made = nullptr);
        void Erase(OwnerSlotEntry &entry);
        void Clear();

    private:
        size_t Home(uint64_t owner, uint32_t text) const;
        bool Matches(const OwnerSlotEntry &e, uint64_t owner, uint32_t text) const {
            return e.owner == owner && (!keyedByText_ || e.a == text);
        }
        size_t SlotOf(uint64_t owner, uint32_t text) const;
        bool keyedByText_;
        std::unique_ptr<OwnerSlotEntry[]> slots_;
        size_t capacity_ = 0;
        size_t used_ = 0;
    };
    static constexpr uint32_t kNoPosition = UINT32_MAX;

    // The handler's copy of a distinct text: where its bytes (NUL-terminated)
    // are, and how many records hold it. Until a second record holds the
    // text at once, its one record is known by position and its owners are
    // not counted in ownerCounts_: most findings have a text of their own,
    // and need no count. Sixteen bytes: a million findings of texts of their
    // own hold a million of these.
    struct TextEntry {
        uint32_t where;       // see BytesOf; kNullBytes for the null text
        uint32_t length;
        uint32_t uses : 31;
        uint32_t counted : 1; // its records' owners are in ownerCounts_
        uint32_t only;        // while not counted and used: the record's position
    };
    static_assert(sizeof(TextEntry) == 16);
    // A text's place as one word: with the top bit set, the rest is its
    // index in longTexts_ (a block of its own); otherwise the upper half is
    // a block of textBlocks_ and the lower half the offset in it.
    static constexpr uint32_t kNullBytes = UINT32_MAX;
    static constexpr uint32_t kOwnBlock = 0x80000000u;
    static constexpr size_t kTextBlock = 64 * 1024;
    static constexpr size_t kMaxTextBlocks = 0x8000;
    // The text's bytes, or null for the null text.
    const char *BytesOf(const TextEntry &t) const;
    // The index slot of the text: the one holding its id, or the empty one
    // where it would go. The index is not empty.
    size_t SlotOfText(std::string_view text, size_t hash) const;
    static constexpr uint32_t kNoText = UINT32_MAX;
    // The id of the text (null: the null text, apart from the empty one),
    // or kNoText when no record has held it since the last Clear.
    uint32_t FindText(std::string_view text, bool null) const;
    // The same, made when missing.
    uint32_t InternText(std::string_view text, bool null);
    // The same for a text known to be missing.
    uint32_t AddText(std::string_view text, bool null);
    bool Add(int32_t kind, OwnerId container, OwnerId tag, std::string_view text, bool null, const Vok::PString *pooled);
    // Makes the pooled texts of the records that have none.
    void FillTexts() const;
    void Forget(const ErrorRecord &record);
    // The record is about to be placed at position.
    void Remember(const ErrorRecord &record, size_t position);
    void CountOwners(const ErrorRecord &record);
    void RemoveFirst(OwnerId id, bool isTag);
    // Adds the record's position to its owners' lists.
    void Place(const ErrorRecord &record, size_t position) const;

    // Drops the removed records from the list (and renumbers the index).
    void Compact() const;

    bool echo_ = false;
    // Removed records are only marked until the list is next read, so that
    // removing the records of many owners stays linear.
    mutable std::vector<ErrorRecord> records_;
    mutable std::vector<uint8_t> removed_;
    mutable size_t removedCount_ = 0;
    // Each owner's records (by OwnerSlot) in list order: the first and the
    // last position, and for each record the next of the same owner, one
    // word for its container and one for its tag.
    mutable OwnerTable positions_{false};
    mutable std::vector<uint32_t> nextOfOwner_;
    // The texts by id, and an open-addressed index of the ids of the texts
    // other than the null one by their bytes (at most half full; an empty
    // slot holds kNoText). Four bytes a slot: a map node per text took
    // twelve times that.
    mutable std::vector<TextEntry> texts_; // (Compact moves the records)
    std::vector<uint32_t> textIndex_;
    static size_t HashText(std::string_view text);
    uint32_t nullTextId_ = kNoText;
    std::vector<std::unique_ptr<char[]>> textBlocks_;
    std::vector<std::unique_ptr<char[]>> longTexts_;
    char *blockNext_ = nullptr;
    size_t blockLeft_ = 0;
    // Records whose pooled text is not made yet.
    mutable size_t unfilled_ = 0;
    // How many records hold each (owner, text) pair, for the counted texts.
    OwnerTable ownerCounts_{true};
};

} // namespace ZUDLib
