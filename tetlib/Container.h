#pragma once
// ZUDLib::Container: one asset configuration bound to the schema of its
// kind. Loading normalises the build and the kind, upgrades configurations
// of builds before 2.9, binds the kind's schema and walks every tag: value
// tags become ZUDLib::Tag records with a type and rules from their schema
// definition, container tags become nested containers that are bound and
// walked in turn. Exporting writes the checked tags back through one value
// writer per tag type. All findings go to the error handler as entries of
// the data manager's message table.
//
// Container tags are walked by position: two container tags of one name
// each walk their own contents. Name lookups of the walk are hashed, so a
// configuration of many thousands of tags is walked in linear time.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/TagContainer.h"
#include "tetlib/ErrorHandler.h"
#include "tetlib/Tag.h"
#include "vokbase/PString.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ZUDLib {

// Counts by pooled-name node (the node's address is the key): an
// open-addressed table of node-and-count slots, at most three quarters
// full. A container of a million tags holds a million names; a hash map
// node for each was several times the slot. Empty, it holds no block.
class NameCounts {
public:
    NameCounts() = default;
    NameCounts(const NameCounts &) = delete;
    NameCounts &operator=(const NameCounts &) = delete;

    uint32_t Count(const void *node) const;
    // Adds one to the node's count; gives the count before.
    uint32_t Add(const void *node);
    // Takes one from the node's count (nothing when it has none); the node
    // goes at 0.
    void Drop(const void *node);
    size_t Size() const { return used_; }

private:
    struct Slot {
        const void *node;
        uint32_t count;
    };
    size_t Home(const void *node) const;
    size_t SlotOf(const void *node) const;
    void Grow();

    std::unique_ptr<Slot[]> slots_;
    uint32_t capacity_ = 0;
    uint32_t used_ = 0;
};

// The names of a list that only grows, by pooled-name node: open-addressed
// node slots (8 bytes each), at most three quarters full, growing by half.
// A container of a million tags asks each new tag's name once; the names
// need no count. Empty, it holds no block.
class NameSet {
public:
    NameSet() = default;
    NameSet(const NameSet &) = delete;
    NameSet &operator=(const NameSet &) = delete;

    bool Contains(const void *node) const;
    // Adds the node; true when it was not there.
    bool Insert(const void *node);
    size_t Size() const { return used_; }

private:
    size_t Home(const void *node) const;
    size_t SlotOf(const void *node) const;
    void Grow();

    std::unique_ptr<const void *[]> slots_;
    uint32_t capacity_ = 0;
    uint32_t used_ = 0;
};

class Container;

// One entry of a container's tag list, one word: a full tag the list owns,
// or a tag in its compact form, held as its place in the configuration the
// container walked and its place in the list when it was made. A compact
// tag the schema does not know has no type, rules or schema texts, and its
// finding is made when it is added. A compact known tag is a value tag
// whose value is its configuration tag's and whose type, flags, schema
// texts and rules are those of a prototype (see Tag::PrototypeOf): the
// many tags of a large table, which are all alike, are a word each rather
// than a tag each. The container makes the full tag where something asks
// for it (TagAt).
class TagSlot {
public:
    explicit TagSlot(Tag *tag) : word_(reinterpret_cast<uintptr_t>(tag)) {}
    TagSlot(TagSlot &&other) noexcept : word_(std::exchange(other.word_, 0)) {}
    TagSlot &operator=(TagSlot &&other) noexcept {
        if (this != &other) {
            Release();
            word_ = std::exchange(other.word_, 0);
        }
        return *this;
    }
    TagSlot(const TagSlot &) = delete;
    TagSlot &operator=(const TagSlot &) = delete;
    ~TagSlot() { Release(); }

    // Fits the compact form: a configuration place below 2^29 and a list
    // place that is not negative (below 2^22 for a known tag, whose
    // prototype takes the word's last ten bits).
    static constexpr int32_t kConfigLimit = 1 << 29;
    static constexpr int32_t kKnownListLimit = 1 << 22;
    static bool Fits(int32_t configIndex, int32_t listIndex) {
        return configIndex >= 0 && configIndex < kConfigLimit && listIndex >= 0;
    }
    static bool FitsKnown(int32_t configIndex, int32_t listIndex) {
        return Fits(configIndex, listIndex) && listIndex < kKnownListLimit;
    }
    static TagSlot Compact(int32_t configIndex, int32_t listIndex, bool setupOk) {
        TagSlot slot(nullptr);
        slot.word_ = uint64_t(uint32_t(listIndex)) << 32 | uint64_t(uint32_t(configIndex)) << 3 |
                     (setupOk ? 2u : 0u) | 1u;
        return slot;
    }
    // prototype: 1 to 1023 (Tag::PrototypeOf).
    static TagSlot CompactKnown(int32_t configIndex, int32_t listIndex, bool setupOk, uint32_t prototype) {
        TagSlot slot = Compact(configIndex, listIndex, setupOk);
        slot.word_ |= uint64_t(prototype) << 54 | 4u;
        return slot;
    }

    bool IsCompact() const { return word_ & 1u; }
    // A compact tag that the schema knows.
    bool IsKnown() const { return (word_ & 5u) == 5u; }
    // The full tag (null for a compact one).
    Tag *Full() const { return IsCompact() ? nullptr : reinterpret_cast<Tag *>(word_); }
    // The full tag, which the slot no longer owns (the slot is empty).
    Tag *TakeFull() {
        Tag *tag = Full();
        if (tag) word_ = 0;
        return tag;
    }
    int32_t ConfigIndex() const { return int32_t(uint32_t(word_) >> 3); }
    int32_t ListIndex() const {
        return IsKnown() ? int32_t((word_ >> 32) & (kKnownListLimit - 1)) : int32_t(word_ >> 32);
    }
    bool SetupOk() const { return word_ & 2u; }
    uint32_t Prototype() const { return IsKnown() ? uint32_t(word_ >> 54) : 0; }

private:
    void Release() {
        delete Full();
        word_ = 0;
    }
    uint64_t word_;
};

// The tag list as readers see it: each entry answers like the owning
// pointer it stands for (->, *, get()), making the full tag of a compact
// entry when it is asked for. Name and serial number are had without that
// (Container::TagNameAt, TagIdAt).
class TagList {
public:
    class Entry {
    public:
        Entry(const Container *container, size_t index) : container_(container), index_(index) {}
        Tag *get() const;
        Tag *operator->() const { return get(); }
        Tag &operator*() const { return *get(); }
        explicit operator bool() const { return get() != nullptr; }

    private:
        const Container *container_;
        size_t index_;
    };
    class Iterator {
    public:
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        Iterator(const Container *container, size_t index) : container_(container), index_(index) {}
        Entry operator*() const { return Entry(container_, index_); }
        Iterator &operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const Iterator &other) const { return index_ == other.index_; }
        bool operator!=(const Iterator &other) const { return index_ != other.index_; }

    private:
        const Container *container_;
        size_t index_;
    };

    TagList(const Container *container, size_t size) : container_(container), size_(size) {}
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Entry operator[](size_t index) const { return Entry(container_, index); }
    Entry front() const { return Entry(container_, 0); }
    Entry back() const { return Entry(container_, size_ - 1); }
    Iterator begin() const { return Iterator(container_, 0); }
    Iterator end() const { return Iterator(container_, size_); }

private:
    const Container *container_;
    size_t size_;
};

class Container {
public:
    // A top-level container, empty until Load.
    Container();
    // A nested container made by a walk.
    Container(const Vok::PString &name, Container *parent, const Vok::PString &kind, int32_t index,
              const ACSChunkRef &config, const Vok::PString &savingName);
    Container(const Container &) = delete;
    Container &operator=(const Container &) = delete;
    virtual ~Container();

    // Binds the configuration to its kind's schema and walks it; the result
    // of the walk (false also for a missing kind or schema).
    virtual bool Load(const ACSChunkRef &config);
    // Merges the inherited and own tag definitions; makes the default tags.
    virtual void BindSchema(const ACSChunkRef &schema);
    // Writes the tags and nested containers into out; false when a check
    // failed (the export goes on).
    virtual bool Export(ACSChunkRef &out);
    // The same checks and findings, in the same order, when the written
    // tree is not wanted: each nested container writes into a tree of its
    // own that goes as soon as it is written, so a configuration of many
    // nested containers is never held a second time as written tags.
    bool ExportChecksOnly();
    virtual void AddTag(Tag *tag);
    // The data manager's schema entry of that name (exact).
    virtual ACSChunkRef GetSchemaEntry(const Vok::PString &kind);
    // The tag walk over config with schema; owner is always this container.
    virtual bool ProcessTags(const ACSChunkRef &config, const ACSChunkRef &schema, Container *owner);
    // Deletes the first default tag of that name.
    virtual void RemoveTag(const Vok::PString &name);

    // The value writers, one per tag type: run the tag's checks, write the
    // converted value under the tag's name, give whether the checks passed.
    bool WriteFloat(Tag *tag, ACSChunkRef &out);
    bool WriteString(Tag *tag, ACSChunkRef &out);
    bool WriteInt(Tag *tag, ACSChunkRef &out);
    bool WriteBool(Tag *tag, ACSChunkRef &out);
    bool WriteVector2(Tag *tag, ACSChunkRef &out);
    bool WriteVector3(Tag *tag, ACSChunkRef &out);
    bool WriteVector4(Tag *tag, ACSChunkRef &out);
    bool WriteVector5(Tag *tag, ACSChunkRef &out);
    bool WriteFloatList(Tag *tag, ACSChunkRef &out);
    bool WriteCombo(Tag *tag, ACSChunkRef &out);
    bool WriteIntCombo(Tag *tag, ACSChunkRef &out);
    bool WriteListBox(Tag *tag, ACSChunkRef &out);
    bool WriteKUID(Tag *tag, ACSChunkRef &out);
    bool WriteStringKUID(Tag *tag, ACSChunkRef &out);
    bool WriteDoubleString(Tag *tag, ACSChunkRef &out);
    bool WriteFilePath(Tag *tag, ACSChunkRef &out);
    bool WriteFilePathEdit(Tag *tag, ACSChunkRef &out);
    bool WriteKUIDBrowser(Tag *tag, ACSChunkRef &out);
    bool WriteStringKUIDBrowser(Tag *tag, ACSChunkRef &out);
    bool WriteComment(Tag *tag, ACSChunkRef &out);
    // The writer of the tag's type code; true for codes without a writer.
    bool WriteTag(Tag *tag, ACSChunkRef &out);

    // The value is the first word of a line of the schema-folder file that
    // the entry's "source" names (ASCII case ignored).
    bool IsInSourceList(const char *value, const ACSChunkRef &entry);
    bool IsInSourceListAlt(const char *value, const ACSChunkRef &entry);
    // Some ";"-separated token of the value is.
    bool AreAllInSourceList(const char *value, const ACSChunkRef &entry);

    // Sets the tag's type and defaults from the schema entry; configTag is
    // the configuration's tag (may be empty). False for the types whose
    // set-up is incomplete and for a set-up that reported an error.
    virtual bool SetupTag(const ACSChunkRef &configTag, const ACSChunkRef &entry, Tag *tag);
    virtual bool FindContainerDefinition(const ACSChunkRef &schema, const Vok::PString &name, Container *owner,
                                         ACSChunkRef &definition);
    virtual Vok::PString ChooseContainerType(const ACSChunkRef &definition, const char *kindText);
    virtual std::vector<Vok::PString> GetCompulsoryNames(const ACSChunkRef &schema);
    virtual void AddObsoleteTags(const ACSChunkRef &schema);
    // Registers the container rules named in the schema's "validation"
    // (and its inherited kinds') on container, as deferred checks.
    virtual void RunRules(const ACSChunkRef &schema, Container *container);
    virtual ACSChunkRef GetTagDefinition(const ACSChunkRef &schema, const Vok::PString &name);
    // id: the serial number the walk keeps for the tag's configuration
    // child, or 0 for a new one.
    virtual Tag *NewTag(int32_t index, Container *owner, const Vok::PString &name, OwnerId id = 0);
    // A tag for name (see the source); null when owner holds one already.
    // configTag: the configuration's tag of that name when a configuration
    // is given (configGiven), possibly empty; id as for NewTag.
    virtual Tag *MakeValueTag(Container *owner, const Vok::PString &name, const ACSChunkRef &definition,
                              const ACSChunkRef &configTag, bool configGiven, OwnerId id = 0);
    virtual Container *MakeNestedContainer(const Vok::PString &name, Container *parent, const Vok::PString &kind,
                                           int32_t index, const ACSChunkRef &config);
    virtual void AttachChunk(const ACSChunkRef &chunk);

    ACSChunkRef GetConfigChunk() const { return config_; }
    bool RunDeferredChecks();
    // The texture files of an asset folder (recursively).
    bool ConvertTexture(const char *assetFolder);

    // --- Accessors ---
    OwnerId GetId() const { return id_; }
    const Vok::PString &GetName() const { return name_; }
    const Vok::PString &GetKind() const { return kind_; }
    const Vok::PString &GetSavingName() const { return savingName_; }
    Container *GetParent() const { return parent_; }
    int32_t GetIndex() const { return index_; }
    bool IsLoaded() const { return loaded_; }
    // The tags in list order (see TagList).
    TagList GetTags() const { return TagList(this, tags_.size()); }
    size_t TagCount() const { return tags_.size(); }
    // Tag i's name and serial number, without making the full tag.
    Vok::PString TagNameAt(size_t index) const;
    // The same without a reference of the caller's own where the tag is
    // full; a compact tag's name is put in hold, which keeps it.
    const Vok::PString &TagNameAt(size_t index, Vok::PString &hold) const {
        if (const Tag *tag = tags_[index].Full()) return tag->GetName();
        return hold = TagNameAt(index);
    }
    OwnerId TagIdAt(size_t index) const;
    // Tag i itself; a compact one becomes a full tag with the same name,
    // value, serial number and place.
    Tag *TagAt(size_t index) const {
        if (Tag *tag = tags_[index].Full()) return tag;
        return MakeFullTag(index);
    }
    // Whether tag i is held in its compact form.
    bool IsCompactTag(size_t index) const { return tags_[index].IsCompact(); }
    // The default tags' names, in the order they were made.
    std::vector<Vok::PString> DefaultTagNames() const;
    // The default tags held as full tags (see DefaultTag), in order.
    std::vector<const Tag *> FullDefaultTags() const;
    const std::vector<std::unique_ptr<Container>> &GetNested() const {
        static const std::vector<std::unique_ptr<Container>> none;
        return rare_ ? rare_->nested : none;
    }
    size_t DeferredCheckCount() const { return rare_ ? rare_->deferred.size() : 0; }
    bool IsObsoleteName(const Vok::PString &name) const {
        return rare_ && rare_->obsolete.Contains(name.GetNode());
    }

    // Containers constructed in the process.
    static int64_t ConstructedCount();
    // Tests: known tags are kept full (as a reference for their compact
    // form).
    static void KeepKnownTagsFullForTest(bool keep);

private:
    // Export, attaching each nested container's tree to out only when
    // keep is set.
    bool ExportInto(ACSChunkRef &out, bool keep);
    bool WriteNumbers(Tag *tag, ACSChunkRef &out, int expected);
    bool CheckSource(Tag *tag, const char *value, bool anyToken);
    // A combo or list box value: rules, then emptyCode when empty, else
    // the value checked against its source.
    bool WriteSourcedString(Tag *tag, ACSChunkRef &out, int emptyCode, bool anyToken);
    bool CheckFileTag(Tag *tag, Container *owner);
    void MoveKeyTagsToFront();
    ACSChunkRef FindTagDefinition(const Vok::PString &name, const ACSChunkRef &schema,
                                  const std::vector<ACSChunkRef> &inherited);
    void MergeInheritedDefinitions(const ACSChunkRef &inherit, struct MergedDefinitions &merged,
                                   std::vector<const void *> &path);
    bool ConvertFolder(const char *folder, int depth);
    bool HasTagRecord(const Vok::PString &name) const;
    // A compact tag i made full in its place.
    Tag *MakeFullTag(size_t index) const;
    // Adds a tag of the walked configuration's child at configIndex (a
    // value tag) that the schema does not know, in its compact form when
    // it fits; true when that was done (false: make a full tag).
    bool AddUnknownTag(const ACSChunkRef &config, int32_t configIndex, const Vok::PString &name);
    // The walk of config (made at its first compact tag); false when this
    // container walks another configuration already.
    bool StartWalk(const ACSChunkRef &config);
    // The prototype of the compact form of the full tag of the walked
    // configuration's child at configIndex, listed at listIndex; 0 when it
    // has none: its value is not that child's, it is a key tag or "kind",
    // its file check may have handed it to the preview, or it does not
    // fit.
    uint32_t KnownPrototype(const Tag *tag, int32_t configIndex, int32_t listIndex) const;
    // Adds the known tag the walk just made of the child at configIndex in
    // its compact form when it has one (the tag goes); false otherwise.
    bool AddCompactKnownTag(Tag *tag, int32_t configIndex);
    // Tag i, made full for a moment (the export's writer), compact again
    // when it still can be.
    void CompactAgain(size_t index, int32_t configIndex);
    // The finding for a tag the schema does not know, about the tag of that
    // serial number; whether the tag's set-up is still good.
    bool ReportUnknownTag(OwnerId tag, const Vok::PString &name);
    // The names of tags_[from, to) were just added: counted once the list
    // is too long for a scan (then every name is).
    void CountTagNames(size_t from, size_t to);
    // Gives back the room of the defaults that the walk removed.
    void TrimDefaults();
    // Lists this short are searched by a scan and keep no name table: most
    // nested containers hold a handful of tags.
    static constexpr size_t kScanLimit = 16;

    OwnerId id_;
    int32_t index_ = -1;
    bool loaded_ = false;
    bool defaultsIndexed_ = false;
    bool tagNamesIndexed_ = false;
    Vok::PString name_;
    Vok::PString kind_;
    Vok::PString savingName_;
    Container *parent_ = nullptr;
    mutable std::vector<TagSlot> tags_; // a compact entry becomes full when asked for
    // The configuration the compact tags are places of (it is not changed
    // while the container holds it), the serial number of its child 0's
    // tag (child i's is that plus i), and which children are compact tags;
    // made with the first compact tag.
    struct Walk {
        ACSChunkRef config;
        OwnerId firstId = 0;
        // Which children are compact tags: a bit each, in the word itself
        // for the few children of most nested containers (a table's
        // entries), else in a block.
        uint32_t children = 0;
        union {
            uint64_t few;
            uint64_t *many;
        } bits{0};
        Walk() = default;
        Walk(const Walk &) = delete;
        Walk &operator=(const Walk &) = delete;
        ~Walk() {
            if (children > 64) delete[] bits.many;
        }
        void SetCompact(size_t child) {
            (children > 64 ? bits.many[child / 64] : bits.few) |= uint64_t(1) << (child % 64);
        }
        bool IsCompact(size_t child) const {
            return child < children && ((children > 64 ? bits.many[child / 64] : bits.few) >> (child % 64) & 1);
        }
        // The configuration as a container with an index of names (a read
        // configuration is one); null otherwise, and then every name goes
        // into Rare::tagNames.
        TDBContainerTag *indexed = nullptr;
        int64_t FirstChildIndex(const Vok::PString &name) const { return indexed->FirstChildIndex(name); }
    };
    std::unique_ptr<Walk> walk_;
    // Whether tag i is a compact tag that is the first child of its name in
    // the walked configuration (found through its index; see Rare::tagNames).
    bool FoundThroughWalk(size_t index) const;
    // A default tag. Nothing reads a default tag's value or runs its rules:
    // it only stands for an optional definition the configuration did not
    // give, until a tag of its name replaces it. So it is made in full only
    // where making it can report a finding (a file path is checked, a type
    // the engine does not know is reported); any other is its name alone.
    // A table of many small entries then keeps two words per default
    // instead of a tag for each.
    struct DefaultTag {
        Vok::PString name;
        std::unique_ptr<Tag> full; // null: held by its name alone
    };
    std::vector<DefaultTag> defaults_;
    static bool DefaultMadeInFull(const ACSChunkRef &definition);
    ACSChunkRef config_;
    // What few containers hold, in a block of its own that the others (a
    // configuration of many small nested containers: a table's entries of
    // a few tags each) never take: nested containers, the name tables of
    // lists longer than a scan, deferred container rules, key tags waiting
    // to move to the front, the obsolete names, an attached tree.
    struct Rare {
        std::vector<std::unique_ptr<Container>> nested;
        // The names of tags_, once it is longer than a scan, except those of
        // compact tags that are the first child of their name in the walked
        // configuration: those are found through its own index of names and
        // the walk's flags, so a configuration of a million unknown tags
        // keeps no second table of their names.
        NameSet tagNames;
        NameCounts defaultNames; // the names of defaults_, once indexed
        std::vector<std::pair<ContainerRule, ACSChunkRef>> deferred;
        std::vector<std::unique_ptr<Tag>> keyTags;
        NameSet obsolete;
        std::vector<Vok::PString> obsoleteNames; // keeps the nodes alive
        ACSChunkRef extensions;
    };
    std::unique_ptr<Rare> rare_;
    Rare &RareFields() {
        if (!rare_) rare_ = std::make_unique<Rare>();
        return *rare_;
    }
};

// Runs the upgrade of a configuration of a build before 2.9 in place
// (tetlib/Upgrade.h).
void UpgradeLegacyConfig(ACSChunkRef &config);

} // namespace ZUDLib
