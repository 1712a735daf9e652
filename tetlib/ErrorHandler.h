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
// A finding reported from a message-table entry (ReportEntry, which the
// validation's own reports use) keeps the entry's format and its arguments
// (a pooled name by reference), not its text: the text is made when the
// list is read, or when a duplicate check has to compare it. An owned
// finding is checked only against the earlier records of its owner
// (usually none), so a configuration with a million findings, checked only
// for its counts, neither formats nor copies nor pools a million texts.
// Only ownerless findings (and IsNewText) need an index of every record's
// text; it is made the first time one asks.
#include "tetlib/MessageFormat.h"
#include "vokbase/PString.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
    // The same with the text as bytes, as Vok::PString(text) would hold it
    // (cut at a NUL); the record's pooled text is made when the list is read.
    bool ReportText(int32_t kind, OwnerId container, OwnerId tag, std::string_view text);
    // The same with the text of a message-table entry filled with args, as
    // FormatEntryText gives it (cut at a NUL); the text is made only when
    // the list is read or a check compares it.
    bool ReportEntry(int32_t kind, OwnerId container, OwnerId tag, int entry, MessageArgs args);

    // The records in list order without making their pooled texts: their
    // number and each one's kind.
    size_t RecordCount() const;
    int32_t RecordKind(size_t index) const;

private:
    ErrorHandler() = default;

    // An owner as one word: its serial number and whether it is a tag.
    static uint64_t OwnerSlot(OwnerId id, bool isTag) { return id * 2 + (isTag ? 1 : 0); }
    static constexpr uint32_t kNoPosition = UINT32_MAX;

    // Each owner's first and last record: a table of 16-byte slots keyed by
    // an owner slot (never 0, which marks a free slot), open-addressed, at
    // most three quarters full, removal by shifting the rest of the probe
    // run back.
    struct OwnerSlotEntry {
        uint64_t owner; // 0: free
        uint32_t first;
        uint32_t last;
    };
    class OwnerTable {
    public:
        OwnerSlotEntry *Find(uint64_t owner) const;
        // The entry of the owner, made (first and last kNoPosition) when
        // missing. It stays where it is until the next Get or Erase.
        OwnerSlotEntry &Get(uint64_t owner);
        void Erase(OwnerSlotEntry &entry);
        void Clear();

    private:
        size_t Home(uint64_t owner) const;
        size_t SlotOf(uint64_t owner) const;
        std::unique_ptr<OwnerSlotEntry[]> slots_;
        size_t capacity_ = 0;
        size_t used_ = 0;
    };

    // Positions of records by a 32-bit hash, several per hash allowed:
    // open-addressed 8-byte slots, at most half full. Nothing is erased
    // (the finders skip removed records; Compact makes it again).
    class PositionIndex {
    public:
        void Insert(uint32_t hash, uint32_t position);
        // Calls found(position) for each position under hash until it
        // gives true; gives whether one did.
        template <class F> bool Any(uint32_t hash, F found) const;
        bool Empty() const { return used_ == 0; }
        void Clear();

    private:
        struct Slot {
            uint32_t hash;
            uint32_t position; // kNoPosition: free
        };
        std::unique_ptr<Slot[]> slots_;
        size_t mask_ = 0;
        size_t used_ = 0;
    };

    // A record: its one owner slot (the container's when it has both; the
    // tag's then lives in seconds_), where its data lie, and, once the
    // owners are in the table, the next record of that owner: twelve bytes
    // (sixteen with the link), in blocks that never move.
    //
    // While every record has exactly one owner and the owners come in
    // ascending order (the validation reports each tag's findings as it
    // reaches the tag, and serial numbers grow), an owner's records lie
    // together and are found by a search: no owner table and no links are
    // kept. A record whose owner is below the last one starts a new run of
    // ascending owners (a second pass over the same containers); an owner
    // is then looked for in each run. The ninth run, an ownerless record or
    // one with two owners makes the table and the links, for good until
    // Clear.
    static constexpr size_t kRecordBlock = 4096;
    // A record's data, in the byte blocks: a head byte (the kind's code in
    // its low two bits, the text's form in the next two, whether the record
    // has a second owner above), the kind itself when its code is 3, then
    // the text: a copy (its length, its bytes and a NUL), a pooled string (its
    // index in names_), or an entry's format (its index in formats_) with
    // its arguments (their number, then each one's type and value: a pooled
    // name as an index in names_, a text as a copy, an integer or a number
    // as eight bytes). Lengths and indexes are varints (a million names
    // take three bytes an index, the few formats one).
    enum Form : uint8_t { kCopy = 0, kPooled = 1, kEntry = 2, kNull = 3 };
    enum ArgType : uint8_t { kArgName = 0, kArgText = 1, kArgInt = 2, kArgNumber = 3 };
    struct Second {
        uint64_t owner;
        uint32_t next;
    };
    // A record's text as the checks compare it.
    struct TextView {
        std::string_view bytes;
        bool null = false;
        bool operator==(const TextView &o) const { return null == o.null && bytes == o.bytes; }
    };

    uint64_t &OwnerAt(size_t position) const { return owners_[position / kRecordBlock][position % kRecordBlock]; }
    uint32_t WhereAt(size_t position) const { return wheres_[position / kRecordBlock][position % kRecordBlock]; }
    uint32_t &NextAt(size_t position) const { return nexts_[position / kRecordBlock][position % kRecordBlock]; }
    bool Removed(size_t position) const { return (removed_[position / 64] >> (position % 64)) & 1; }
    void PushRecord(uint64_t owner, uint32_t where);
    const uint8_t *DataAt(size_t position) const;
    int32_t KindOf(size_t position) const;
    // The record's text (made in scratch when it is a formatted one).
    TextView TextOf(size_t position, std::string &scratch) const;
    // While the owners are in order: the first position of [low, high)
    // whose owner is not below owner; the search starts at hint and leaves
    // its result there.
    size_t LowerBound(uint64_t owner, size_t low, size_t high, uint32_t &hint) const;
    // Calls f(position) for each record of the owner (removed ones too) in
    // list order until it gives true; gives whether one did.
    template <class F> bool AnyOfOwner(uint64_t owner, F f) const;
    // Puts the owners into the table and links their records.
    void MakeOwnerTable() const;
    static uint32_t HashOf(const TextView &text);
    static uint32_t OwnerHash(uint64_t owner, uint32_t textHash);
    bool HasOwner(uint32_t position, uint64_t owner) const;
    uint32_t NextOf(uint32_t position, uint64_t owner) const;
    uint8_t *Reserve(size_t size, uint32_t &where);
    uint32_t NameIndex(const Vok::PString &name);

    // A new finding: its kind and owners, its text as given (text, or
    // null; pooled when the caller has it so), or (format >= 0) the entry's
    // format and arguments, whose text is made only when wanted.
    struct Finding {
        int32_t kind;
        OwnerId container;
        OwnerId tag;
        TextView text;
        const Vok::PString *pooled = nullptr;
        int format = -1;
        const MessageArg *args = nullptr;
        size_t argCount = 0;
    };
    // The finding's text (made in scratch from an entry).
    TextView TextOf(const Finding &f, std::string &scratch) const;
    bool Add(const Finding &f);
    bool IsDuplicate(const Finding &f, uint64_t owner, TextView &text, std::string &scratch, bool &made);
    void Append(const Finding &f, TextView text, bool made);
    // Adds the record at position to its owners' lists.
    void Place(uint32_t position) const;
    void IndexRecord(uint32_t position, const TextView *known) const;
    void MakeAllTextsIndex() const;
    void MakeBig(uint64_t owner) const;
    void RemoveFirst(OwnerId id, bool isTag);
    // Drops the removed records from the list (and renumbers the rest).
    void Compact() const;
    void Rebuild() const;
    void FillList() const;

    bool echo_ = false;
    mutable std::vector<std::unique_ptr<uint64_t[]>> owners_;
    mutable std::vector<std::unique_ptr<uint32_t[]>> wheres_;
    mutable std::vector<std::unique_ptr<uint32_t[]>> nexts_; // once not in order
    mutable size_t count_ = 0;
    mutable bool inOrder_ = true;
    mutable uint64_t lastOwner_ = 0; // the last record's owner
    // The runs of ascending owners: where each starts, and where the last
    // search in it ended (owners are mostly removed and looked for in list
    // order).
    struct Run {
        uint32_t start;
        uint32_t hint;
    };
    static constexpr size_t kMaxRuns = 8;
    mutable std::vector<Run> runs_;
    // Removed records are only marked until the list is next read, so that
    // removing the records of many owners stays linear.
    mutable std::vector<uint64_t> removed_;
    mutable size_t removedCount_ = 0;
    mutable OwnerTable positions_;
    // The second owner (the tag) of the records that have both, by position.
    mutable std::unordered_map<uint32_t, Second> seconds_;
    // Every record by its text's hash, once an ownerless finding or
    // IsNewText has asked.
    mutable bool allTexts_ = false;
    mutable PositionIndex textIndex_;
    // The owners with more than a few records, and their records by owner
    // and text, so that a check of such an owner stays constant.
    mutable std::unordered_set<uint64_t> bigOwners_;
    mutable PositionIndex ownerTexts_;
    // The records' data, in 64 KB blocks (a larger one in a block of its
    // own), never moved.
    static constexpr size_t kDataBlock = 64 * 1024;
    static constexpr size_t kMaxDataBlocks = 0x8000;
    static constexpr uint32_t kOwnBlock = 0x80000000u;
    std::vector<std::unique_ptr<uint8_t[]>> dataBlocks_;
    std::vector<std::unique_ptr<uint8_t[]>> longData_;
    uint8_t *dataNext_ = nullptr;
    size_t dataLeft_ = 0;
    // The pooled strings the records hold, in blocks, and a small cache of
    // the last ones kept (a finding's container name comes again and again).
    static constexpr size_t kNameBlock = 4096;
    std::vector<std::unique_ptr<Vok::PString[]>> names_;
    size_t nameCount_ = 0;
    struct NameCacheSlot {
        const void *node;
        uint32_t index;
    };
    std::unique_ptr<NameCacheSlot[]> nameCache_;
    // The entries' formats the records use (at most 65,536).
    std::vector<Vok::PString> formats_;
    std::unordered_map<const void *, uint32_t> formatIndex_;
    // The list as GetRecords gives it: its first listed_ entries are made.
    mutable std::vector<ErrorRecord> list_;
    std::string encoded_; // a record's data while it is written
    mutable std::vector<MessageArg> argScratch_; // a record's arguments while its text is made
};

} // namespace ZUDLib
