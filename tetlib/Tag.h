#pragma once
// ZUDLib::Tag: one configuration tag as the schema-bound container sees it:
// name and value text, its place in the container, its type code and the
// named rules its schema entry binds to it. The number-list parser, the
// element-count check and the KUID reference check that the container's
// value writers call live here too.
//
// The rule tables hold every rule word with its check. "mustbeownparent"
// needs the attachment points of the mesh the program's preview mesh loader
// loads (PreviewMesh.h); a process without that loader (a test of this
// library alone) reports that it cannot check the tag (message 205) and
// fails, so nothing passes unchecked.
#include "contentdata/ACSChunkRef.h"
#include "tetlib/ErrorHandler.h"
#include "vokbase/PString.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace ZUDLib {

class Container;
class Tag;

using TagRule = bool (*)(Tag *tag, const ACSChunkRef &argument);
using ContainerRule = bool (*)(Container *container, const ACSChunkRef &argument);

struct RuleEntry {
    const char *name;
    TagRule check;
};
struct ContainerRuleEntry {
    const char *name;
    ContainerRule check;
};

// The tag rules (11 rows) and container rules (2 rows), in table order.
const std::vector<RuleEntry> &TagRuleTable();
const std::vector<ContainerRuleEntry> &ContainerRuleTable();

// Tag type codes.
enum TagType : int32_t {
    kTypeFloat = 0,
    kTypeString = 1,
    kTypeNone = 2, // never exported
    kTypeInt = 3,
    kTypeBool = 4,
    kTypeVector2 = 5,
    kTypeVector3 = 6,
    kTypeVector4 = 7,
    kTypeVector5 = 8,
    kTypeFloatList = 9,
    kTypeCombo = 10,
    kTypeIntCombo = 11,
    kTypeListBox = 12,
    kTypeDoubleString = 13,
    kTypeKUID = 14,
    kTypeFilePath = 15,
    kTypeFilePathEdit = 16,
    kTypeStringKUID = 17,
    kTypeKUIDBrowser = 18,
    kTypeStringKUIDBrowser = 19,
    kTypeComment = 20,
};

class Tag {
public:
    Tag();
    Tag(int32_t index, Container *container, const Vok::PString &name);
    Tag(const Tag &) = delete;
    Tag &operator=(const Tag &) = delete;
    // Tells the error handler and the data manager that the tag is gone.
    virtual ~Tag();

    // Binds the rules named in the entry's "validation" child (unknown
    // names are ignored).
    virtual void BindRules(const ACSChunkRef &entry);
    // Runs every bound rule; true when all passed.
    bool RunRules();

    OwnerId GetId() const { return id_; }
    const Vok::PString &GetName() const { return name_; }
    const Vok::PString &GetValue() const {
        if (valueIsChunk_) TakeValueText();
        return value_.text;
    }
    // The value read as a KUID (NULL when empty or not one), without
    // pooling its text: a value still kept as its configuration tag is read
    // from there (a table of a million KUIDs read once for their checks
    // pools none of their texts).
    KUID ValueKUID() const;
    void SetValue(const Vok::PString &value) {
        if (valueIsChunk_) {
            Vok::PString copy = value; // value may be the text the chunk keeps alive
            DropValueChunk();
            value_.text = std::move(copy);
        } else {
            value_.text = value;
        }
    }
    // The value is the text of that configuration value tag (not empty),
    // pooled only when first read: the tags of a large configuration that
    // nothing reads (those the schema does not know) pool no value.
    void SetValueFromChunk(const ACSChunkRef &chunk) {
        if (valueIsChunk_) {
            value_.chunk = chunk;
            return;
        }
        value_.text.~PString();
        ::new (&value_.chunk) ACSChunkRef(chunk);
        valueIsChunk_ = true;
    }
    int32_t GetType() const { return type_; }
    // The value's text without pooling it: in scratch when it is still
    // kept as its configuration tag ("" when empty).
    const char *ValueText(std::string &scratch) const;
    // Type codes are small; a code outside 16 bits is kept as kTypeNone
    // (neither has a writer).
    void SetType(int32_t type) { type_ = type >= INT16_MIN && type <= INT16_MAX ? int16_t(type) : int16_t(kTypeNone); }
    int32_t GetIndex() const { return index_; }
    Container *GetContainer() const { return container_; }
    bool IsCompulsory() const { return compulsory_; }
    void SetCompulsory(bool compulsory) { compulsory_ = compulsory; }
    // The block of schema texts and rules (tests: tags of one entry share it).
    const void *SchemaFieldsForTest() const { return extras_; }
    size_t RuleCount() const {
        if (!extras_ || !extras_->firstRule) return 0;
        return 1 + (extras_->moreRules ? extras_->moreRules->size() : 0);
    }

    // Schema texts the container's set-up fills (null until set).
    const Vok::PString &Source() const { return extras_ ? extras_->source : NoText(); }     // the entry's "source"
    const Vok::PString &Category() const { return extras_ ? extras_->category : NoText(); } // "kuidbrowser" pattern
    const Vok::PString &Filter() const { return extras_ ? extras_->filter : NoText(); }     // the entry's "filter"
    const Vok::PString &Datatype() const { return extras_ ? extras_->datatype : NoText(); } // the entry's "datatype"
    void SetSource(const Vok::PString &text) {
        if (extras_ || text.GetNode()) Extras().source = text;
    }
    void SetCategory(const Vok::PString &text) {
        if (extras_ || text.GetNode()) Extras().category = text;
    }
    void SetFilter(const Vok::PString &text) {
        if (extras_ || text.GetNode()) Extras().filter = text;
    }
    void SetDatatype(const Vok::PString &text) {
        if (extras_ || text.GetNode()) Extras().datatype = text;
    }

    // Schema fields the container's set-up fills.
    bool isFile : 1 = false;   // "filepath" or "filepathedit"
    bool unique : 1 = false;   // the entry's "unique"
    bool disabled : 1 = false; // the entry's "disabled": the writer is skipped
    bool setupOk : 1 = true;   // false when the set-up reported an error

    // Live tags in the process (a tag a container holds in its compact
    // form counts too).
    static int64_t LiveCount();

private:
    friend class Container;
    // A tag that takes over the serial number of a tag a container held in
    // its compact form (already counted as live): made when something asks
    // for the full tag, or for a moment when the compact one goes, so that
    // the error handler and the data manager hear of it as of any tag.
    struct Adopt {};
    Tag(Adopt, OwnerId id, int32_t index, Container *container, const Vok::PString &name);
    // A compact tag was made.
    static void CountCompact();
    // A tag of a walk with the serial number the walk keeps for its
    // configuration child (counted as live, as any new tag).
    struct WithId {};
    Tag(WithId, OwnerId id, int32_t index, Container *container, const Vok::PString &name);
    // The prototype of the tag's type, flags, schema texts and rules
    // (1 to kPrototypes), made when none is alike; 0 when the table is
    // full or the tag's texts and rules are its own (not shared).
    static constexpr uint32_t kPrototypes = 1023;
    static uint32_t PrototypeOf(const Tag &tag);
    // Takes the prototype's type, flags, texts and rules.
    void TakePrototype(uint32_t prototype);
    // Whether the value is that configuration value tag itself, or its
    // text (not empty) that a reader pooled.
    bool ValueIsChunkOrItsText(const ACSChunkRef &chunk) const;
    // A tag whose compact form stands in for it from now on: it goes
    // without telling anyone (the compact form is still live, and its
    // findings stay).
    static void DiscardQuietly(Tag *tag) {
        tag->quiet_ = true;
        delete tag;
    }

    // A configuration of a million tags has a million of these: the flags
    // share one byte with the flags above, and the value is either its
    // text or the configuration's value tag that stands for it, in one
    // word (a block of 56 bytes rather than 72).
    bool compulsory_ : 1 = true;
    mutable bool valueIsChunk_ : 1 = false; // value_ holds the chunk
    bool quiet_ : 1 = false;                 // see DiscardQuietly
    int16_t type_ = kTypeNone;
    int32_t index_ = -1;
    OwnerId id_;
    Vok::PString name_;
    union ValueSlot {
        Vok::PString text;
        ACSChunkRef chunk;
        ValueSlot() : text() {}
        ~ValueSlot() {}
    };
    mutable ValueSlot value_;
    Container *container_ = nullptr;
    // The schema texts and the bound rules (each with its argument). The
    // tags the schema does not know, and most others, have none of them,
    // and take no block for them.
    // Most tags with rules bind one: it is kept here, the others in a list
    // of their own (a block of 64 bytes in all for such a tag, not 96).
    // They come from the schema entry alone, so every tag bound to one entry
    // holds the same: once its rules are bound, a tag takes the block an
    // equal tag already holds (the same texts, rules and arguments), and
    // a change to a shared block is made on a copy of its own.
    struct ExtraFields {
        Vok::PString source, category, filter, datatype;
        TagRule firstRule = nullptr;
        ACSChunkRef firstArgument;
        std::unique_ptr<std::vector<std::pair<TagRule, ACSChunkRef>>> moreRules;
        uint32_t refs = 1;   // tags holding a shared block (under the table's lock)
        bool shared = false; // in the table of shared blocks, never changed again
    };
    struct SharedExtras;
    struct Prototypes;
    ExtraFields *extras_ = nullptr;
    // The block to change: made, or copied from a shared one.
    ExtraFields &Extras();
    // Takes an equal shared block in place of its own, or shares its own.
    void ShareExtras();
    static void ReleaseExtras(ExtraFields *extras);
    static const Vok::PString &NoText() {
        static const Vok::PString none;
        return none;
    }
    void TakeValueText() const;
    // value_ holds the chunk: it goes, and value_ holds the null text.
    void DropValueChunk() const;
};

// A configuration value tag's value as text (a container, or no tag, has
// none), and whether that text is empty (nothing is pooled).
Vok::PString ChunkValueText(const ACSChunkRef &chunk);
// The same text in scratch (not pooled); gives scratch's text.
const char *ChunkValueText(const ACSChunkRef &chunk, std::string &scratch);
bool ChunkValueTextEmpty(const ACSChunkRef &chunk);

// A serial number for a new container or tag (never 0).
OwnerId NextOwnerId();
// The first of count serial numbers that follow each other (count > 0).
OwnerId NextOwnerIds(uint32_t count);

// The value read as a list of numbers. Blanks and commas separate; blanks
// next to a comma belong to it, so "1, 2, 3" is three numbers; two commas
// in a row enclose an empty token, read as 0. A token is read with atof.
// The result holds at least one number.
std::vector<float> ParseNumberList(const char *text);

// The tag's value holds exactly expected numbers; else message 198 (tag
// name, expected, count) as an error about the tag. An empty value fails
// without a message; before build 2.89 every value passes.
bool CheckElementCount(Tag *tag, int expected);

// A KUID reference: see the source for the steps.
bool CheckKUIDReference(Tag *tag);

} // namespace ZUDLib
