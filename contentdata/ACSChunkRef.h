#pragma once
// ACSChunkRef: the counted handle to a tag chunk, and the typed access to
// its children that the rest of the system uses.
//
// Every operation tolerates an empty handle: a getter gives its empty
// result or the default, a setter first makes the handle hold a new empty
// container. "The child" below is the first child of that name.
//
// Getters convert the child's value to the wanted type with the value
// converters (ValueConvert.h). Setters follow one pattern: remove the first
// child of that name, then add a new value tag holding an owned copy of the
// bytes, so a replaced tag moves to the end of the child order.
#include "contentdata/ACSChunk.h"
#include "contentdata/KUID.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A colour read from a float list of 0..255 values.
struct TagColor {
    float r;
    float g;
    float b;
    float a;
};

class ACSChunkRef {
public:
    constexpr ACSChunkRef() noexcept = default;
    constexpr ACSChunkRef(std::nullptr_t) noexcept {}
    // Takes over a reference the caller owns (the creator's, after new).
    static ACSChunkRef Adopt(ACSChunk *chunk) noexcept {
        ACSChunkRef r;
        r.chunk_ = chunk;
        return r;
    }
    // Adds a reference of its own.
    static ACSChunkRef Share(ACSChunk *chunk) noexcept {
        if (chunk) chunk->AddReference();
        return Adopt(chunk);
    }
    ACSChunkRef(const ACSChunkRef &other) noexcept : chunk_(other.chunk_) {
        if (chunk_) chunk_->AddReference();
    }
    ACSChunkRef(ACSChunkRef &&other) noexcept : chunk_(std::exchange(other.chunk_, nullptr)) {}
    ~ACSChunkRef() {
        if (chunk_) chunk_->Release();
    }
    // The new chunk gains its reference before the old one is released.
    ACSChunkRef &operator=(const ACSChunkRef &other) noexcept {
        ACSChunkRef copy(other);
        std::swap(chunk_, copy.chunk_);
        return *this;
    }
    ACSChunkRef &operator=(ACSChunkRef &&other) noexcept {
        ACSChunkRef taken(std::move(other));
        std::swap(chunk_, taken.chunk_);
        return *this;
    }

    ACSChunk *GetPointer() const noexcept { return chunk_; }
    ACSChunk *operator->() const noexcept { return chunk_; }
    // True when the handle holds no chunk at all (see IsNull for the wider test).
    bool IsEmpty() const noexcept { return chunk_ == nullptr; }
    explicit operator bool() const noexcept { return chunk_ != nullptr; }
    // Gives up the reference without dropping it.
    ACSChunk *Detach() noexcept { return std::exchange(chunk_, nullptr); }
    // Same chunk object.
    bool operator==(const ACSChunkRef &other) const noexcept { return chunk_ == other.chunk_; }

    // --- The handle itself ---
    // Makes the handle hold a new empty container when it is empty.
    void CreateIfEmpty();
    // CreateIfEmpty, then another reference to the held chunk.
    ACSChunkRef GetOrCreateContainer();
    // Another reference to the held chunk (empty for an empty handle).
    ACSChunkRef Get() const { return *this; }
    // Releases the chunk; the handle becomes empty.
    void Reset() { ACSChunkRef().Swap(*this); }
    void Swap(ACSChunkRef &other) noexcept { std::swap(chunk_, other.chunk_); }
    // Empty handle, the shared null chunk, or a chunk of type 0.
    bool IsNull() const;
    bool HasValue() const { return !IsNull(); }
    // False only for a loaded binary container view whose file has no
    // changes; true for an empty handle and every other chunk.
    bool IsModified() const;

    // --- Children ---
    int32_t ChildCount() const;
    Vok::PString GetChildName(int32_t index) const;
    // Index of the first child of that name, -1 when none.
    int32_t FindChildIndex(const Vok::PString &name) const;
    // The child itself; empty for an empty handle, else the chunk's own
    // answer (the shared null chunk when there is no such child).
    ACSChunkRef GetChild(const Vok::PString &name) const;
    ACSChunkRef FindChild(const Vok::PString &name) const;
    // Child i itself; empty for an empty handle, else the chunk's own answer
    // (the shared null chunk when out of range).
    ACSChunkRef GetChildAt(int32_t index) const;
    // Type of the child, 0 when absent.
    int32_t GetChildType(const Vok::PString &name) const;
    // The child exists and its type is not 0.
    bool HasChild(const Vok::PString &name) const;
    // The child itself (shared) when it is a container; else empty.
    ACSChunkRef GetContainer(const Vok::PString &name) const;
    // Child i when it is a container; else empty.
    ACSChunkRef GetContainerAt(int32_t index) const;

    // --- Typed getters ---
    // Converted to an int list: the value when exactly 4 bytes, else def.
    int32_t GetInt(const Vok::PString &name, int32_t def) const;
    bool GetBool(const Vok::PString &name, bool def) const { return GetInt(name, def ? 1 : 0) != 0; }
    // Converted to a float list: the value when exactly 4 bytes, else def.
    float GetFloat(const Vok::PString &name, float def) const;
    // The list is emptied, then receives size / 4 floats of the value
    // converted to a float list; true when it holds at least one.
    bool GetFloatList(const Vok::PString &name, std::vector<float> &values) const;
    // From the float list: def with fewer than 3 values; else the first
    // three / 255 and the fourth / 255 as alpha (1.0 without a fourth).
    TagColor GetColor(const Vok::PString &name, const TagColor &def) const;
    // Converted to a string: its text up to the first NUL, bounded by the
    // byte count; the empty pooled string when there is no text.
    Vok::PString GetString(const Vok::PString &name) const;
    // The same text, not pooled (a read that only looks at it).
    std::string GetStringText(const Vok::PString &name) const;
    // Converted to a KUID: unpacked when exactly 8 bytes, else def.
    KUID GetKUID(const Vok::PString &name, const KUID &def) const;
    // The child's own bytes, unconverted, as a core that keeps them alive;
    // empty when the child is absent or of type 0.
    ACSRawDataRef GetRawData(const Vok::PString &name) const;
    // Raw bytes only (no converter makes them): the 4 bytes as int32 when
    // exactly 4, else 0.
    int32_t GetRawInt(const Vok::PString &name) const;
    // The first of "0", "1", "2" ... that HasChild denies.
    Vok::PString GetFreeChildName() const;

    // --- Changes ---
    // Removes the first child of that name, when there is one.
    void RemoveChild(const Vok::PString &name);
    // Removes that chunk from the held container.
    void RemoveChunk(ACSChunkRef chunk);
    void SwapChildren(ACSChunkRef a, ACSChunkRef b);
    void SortChildren();
    // The handle gets a new container that receives a deep copy of the
    // source's children (the old chunk is released afterwards, so the source
    // may be this handle's own chunk or one of its descendants). Children
    // are copied by position: several children of one name each keep their
    // own value. Values are shared with the source, which they keep alive.
    void CopyContainer(const ACSChunkRef &source);

    void SetInt(const Vok::PString &name, int32_t value);
    void SetBool(const Vok::PString &name, bool flag) { SetInt(name, flag ? 1 : 0); }
    void SetFloat(const Vok::PString &name, float value);
    // An empty list only removes the old child.
    void SetFloatList(const Vok::PString &name, const float *values, size_t count);
    void SetFloatList(const Vok::PString &name, const std::vector<float> &values) {
        SetFloatList(name, values.data(), values.size());
    }
    // The text and its NUL; an empty (or null) text stores a string tag
    // without bytes.
    void SetString(const Vok::PString &name, const char *text);
    void SetKUID(const Vok::PString &name, const KUID &kuid);
    void SetRawInt(const Vok::PString &name, int32_t value);
    // The given core, shared as it is.
    void SetRawData(const Vok::PString &name, ACSRawDataRef raw);
    // A tag of type 0 without a value.
    void SetNull(const Vok::PString &name);
    // Adds the other handle's container itself under the name (shared, not
    // copied), after removing the old child. An empty other handle is first
    // given a new empty container (the lvalue form fills the caller's
    // handle).
    void SetContainer(const Vok::PString &name, ACSChunkRef &other);
    void SetContainer(const Vok::PString &name, ACSChunkRef &&other);

    // --- Files by extension (contentdata/TagFileIO.h, TagFileIO.cpp) ---
    // A file is named by a folder and a file name: folder names a mount of
    // the file layer (a substitution), or a disk folder (absolute, or
    // relative to the working folder), or is empty, and fileName is then
    // the complete path. The extension argument, when not null or empty,
    // chooses the form instead of fileName's own extension.
    bool LoadFromFile(const Vok::PString &folder, const char *fileName, const char *extension = nullptr);
    bool SaveToFile(const Vok::PString &folder, const char *fileName, const char *extension = nullptr) const;
    bool SaveToFileSafe(const Vok::PString &folder, const char *fileName, const char *extension = nullptr) const;
    bool LoadFromFileSafe(const Vok::PString &folder, const char *fileName, const char *extension = nullptr);
    // Writes the held tree as config text to the standard output.
    void PrintToConsole() const;

private:
    // Calls use(bytes, size) with the child's value converted to the type
    // (null and 0 when there is none). A value already of that type is read
    // in place, without a core.
    template <class Use>
    auto WithConvertedValue(const Vok::PString &name, int32_t type, Use use) const;
    void SetValueTag(const Vok::PString &name, int32_t type, ACSRawDataRef raw);
    void SetValueBytes(const Vok::PString &name, int32_t type, const void *bytes, uint32_t size);

    ACSChunk *chunk_ = nullptr;
};

// The shared null chunk, with a reference added.
ACSChunkRef GetNullChunk();

// A walk over the children of a container in child order, without a pooled
// name, a handle or a heap block per child:
//
//   for (TagChildWalk walk(container); walk.Next();)
//       use(walk.Name(), walk.Type(), walk.Data(), walk.Size());
//
// Each step gives the child's name as bytes, its chunk type and its value
// bytes. Name and value are borrowed: they stay valid until the next step,
// and only while the container is held and not changed. A counted handle is
// made only when asked for: Container() for a container child, Chunk() for
// any child, BorrowValue() for a core that keeps the value alive. Children
// are seen by position, so several children of one name are each seen with
// their own value.
//
// A container changed during the walk is not walked reliably (as with
// indexes); the walk never reads outside the container's storage.
struct TagChildWalkState {
    uint64_t position = 0; // where the next child is looked for
    uint64_t extra = 0;    // the container's own use
    const void *item = nullptr;
    ACSChunkRef held;      // the current child, for chunks that hand out handles
    Vok::PString heldName;
    std::string scratch;   // value bytes made for this step (converted text)
};

class TagChildWalk {
public:
    // Holds the container for the walk; an empty handle walks nothing.
    explicit TagChildWalk(const ACSChunkRef &container);
    // Borrows the container: the caller keeps it alive for the walk.
    explicit TagChildWalk(ACSChunk *container);
    ~TagChildWalk();
    TagChildWalk(const TagChildWalk &) = delete;
    TagChildWalk &operator=(const TagChildWalk &) = delete;

    // Steps to the next child; false at the end.
    bool Next();

    std::string_view Name() const { return {name_ ? name_ : "", nameLength_}; }
    int32_t Type() const { return type_; }
    const uint8_t *Data() const { return data_; }
    uint32_t Size() const { return size_; }
    // Position of the current child among the container's children.
    int32_t Index() const { return index_; }

    // The current child when it is a container; else empty.
    ACSChunkRef Container();
    // The current child itself, any type.
    ACSChunkRef Chunk();
    // A core that keeps the current value alive; empty without value bytes.
    ACSRawDataRef BorrowValue();
    // The current name as a pooled string.
    Vok::PString PooledName();

    // For the containers that implement the steps.
    TagChildWalkState &State() { return state_; }
    void SetChild(const char *name, uint32_t nameLength, int32_t type, const void *data, uint32_t size) {
        name_ = name;
        nameLength_ = nameLength;
        type_ = type;
        data_ = size ? static_cast<const uint8_t *>(data) : nullptr;
        size_ = data_ ? size : 0;
    }

private:
    ACSChunk *container_ = nullptr;
    bool owned_ = false;
    int32_t index_ = -1;
    const char *name_ = nullptr;
    uint32_t nameLength_ = 0;
    int32_t type_ = ACS_TYPE_NONE;
    const uint8_t *data_ = nullptr;
    uint32_t size_ = 0;
    TagChildWalkState state_;
};


// Deep copy of source into destination: destination's value becomes a
// shared view of source's value, its children are removed, and every child
// of source is copied into a new chunk made by destination's CreateChunk,
// by position. Containers deeper than kMaxTagDepth are copied empty and the
// cut is logged.
void CopyChunk(ACSChunk *destination, ACSChunk *source);

// Escaping of string values, in place: '"' becomes "^Q", CR "^M", '^'
// "^^"; LF is dropped; blank and tab become '_' when blanksToUnderscore.
void EscapeTagText(Vok::String &text, bool blanksToUnderscore);
// The reverse: "^M" becomes CR LF, "^Q" '"', "^^" '^'; a '^' before any
// other character (or at the end) is dropped with that character.
void UnescapeTagText(Vok::String &text);
