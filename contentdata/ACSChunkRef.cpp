/*
 * Implements the counted chunk handle's operations, which mostly hand the call to the held
 * ACSChunk or give an empty result when the handle holds none. Reads go through
 * WithConvertedValue. It borrows the named child through LendChild when the container can lend it,
 * or else takes a counted handle from GetChild. It then passes the value bytes, run through
 * ACSConverterList when the type differs, to a small lambda that checks the size and decodes.
 * Writes go through SetValueBytes or SetValueTag, which remove the first child of the name and
 * append a new value chunk. CopyChunk walks a tree recursively with TagChildWalk, and the escaping
 * functions translate the caret codes of tag text.
 */
#include "contentdata/ACSChunkRef.h"

#include "contentdata/TDBBinaryFile.h"
#include "contentdata/TagContainer.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/ValueConvert.h"

#include <cstring>
#include <limits>
#include <string>

// --- The handle itself ---

void ACSChunkRef::CreateIfEmpty() {
    // Detach hands the creator's reference to chunk_ without a further AddReference, so the new
    // container ends with exactly the one reference this handle owns.
    if (!chunk_) chunk_ = TDBContainerTag::Create().Detach();
}

ACSChunkRef ACSChunkRef::GetOrCreateContainer() {
    CreateIfEmpty();
    // Copying *this adds a reference, so the caller and this handle both hold the same container.
    return *this;
}

bool ACSChunkRef::IsNull() const {
    return !chunk_ || IsSharedNullChunk(chunk_) || chunk_->Type() == ACS_TYPE_NONE;
}

bool ACSChunkRef::IsModified() const {
    // Only a binary soup view can report itself unchanged; any other chunk, and an empty handle
    // (dynamic_cast of null gives null), counts as modified.
    if (auto *soup = dynamic_cast<TDBBinarySoup *>(chunk_)) return soup->File()->HasOverrides();
    return true;
}

// --- Children ---

int32_t ACSChunkRef::ChildCount() const { return chunk_ ? chunk_->ChildCount() : 0; }

Vok::PString ACSChunkRef::GetChildName(int32_t index) const {
    return chunk_ ? chunk_->ChildName(index) : Vok::PString();
}

int32_t ACSChunkRef::FindChildIndex(const Vok::PString &name) const {
    if (!chunk_) return -1;
    // Pooled names are equal exactly when their bytes are.
    const std::string_view wanted(name ? static_cast<const char *>(name) : "", size_t(name.Length()));
    // The walk goes by position, so with duplicate names the lowest index is returned.
    for (TagChildWalk walk(chunk_); walk.Next();)
        if (walk.Name() == wanted) return walk.Index();
    return -1;
}

ACSChunkRef ACSChunkRef::GetChild(const Vok::PString &name) const {
    return chunk_ ? chunk_->GetChild(name) : ACSChunkRef();
}

ACSChunkRef ACSChunkRef::FindChild(const Vok::PString &name) const {
    return chunk_ ? chunk_->FindChild(name) : ACSChunkRef();
}

ACSChunkRef ACSChunkRef::GetChildAt(int32_t index) const {
    return chunk_ ? chunk_->ChildAt(index) : ACSChunkRef();
}

int32_t ACSChunkRef::GetChildType(const Vok::PString &name) const {
    if (!chunk_) return ACS_TYPE_NONE;
    ACSChunk *lent = nullptr;
    // A true return means the container answered without a counted handle, and a null lent pointer
    // then means no such child; a false return falls back to the counted GetChild path.
    if (chunk_->LendChild(name, lent)) return lent ? lent->Type() : ACS_TYPE_NONE;
    ACSChunkRef child = chunk_->GetChild(name);
    return child.IsEmpty() ? ACS_TYPE_NONE : child->Type();
}

// A child stored with SetNull has type 0 and so counts as absent here.
bool ACSChunkRef::HasChild(const Vok::PString &name) const { return GetChildType(name) != ACS_TYPE_NONE; }

ACSChunkRef ACSChunkRef::GetContainer(const Vok::PString &name) const {
    if (!chunk_) return {};
    ACSChunk *lent = nullptr;
    if (chunk_->LendChild(name, lent))
        return lent && lent->Type() == ACS_TYPE_CONTAINER ? ACSChunkRef::Share(lent) : ACSChunkRef();
    ACSChunkRef child = chunk_->GetChild(name);
    if (child.IsEmpty() || child->Type() != ACS_TYPE_CONTAINER) return {};
    return child;
}

ACSChunkRef ACSChunkRef::GetContainerAt(int32_t index) const {
    if (!chunk_) return {};
    ACSChunkRef child = chunk_->ChildAt(index);
    if (child.IsEmpty() || child->Type() != ACS_TYPE_CONTAINER) return {};
    return child;
}

// --- Typed getters ---

template <class Use>
auto ACSChunkRef::WithConvertedValue(const Vok::PString &name, int32_t type, Use use) const {
    // Without a container every getter's lambda sees null and 0 and returns its own default.
    if (!chunk_) return use(nullptr, 0u);
    // A lent child is read without a counted handle (a lookup that misses
    // takes none of the shared null chunk either): the read ends here,
    // while this container holds the child.
    ACSChunk *lent = nullptr;
    // Stays empty on the lend path; on the GetChild path it keeps the child, and so its bytes,
    // alive until use returns.
    ACSChunkRef held;
    if (!chunk_->LendChild(name, lent)) {
        held = chunk_->GetChild(name);
        lent = held.GetPointer();
    }
    // No child converts like the null chunk's value: to nothing.
    if (!lent) return use(nullptr, 0u);
    const int32_t from = lent->Type();
    // Same type: the bytes are read in place from the chunk, with no copy.
    if (from == type) return use(static_cast<const uint8_t *>(lent->Data()), lent->DataSize());
    if (from == ACS_TYPE_NONE) return use(nullptr, 0u);
    ACSRawDataRef out;
    // The converted bytes live in out, which lives until the use call ends; a failed conversion
    // leaves out empty and yields null and 0.
    ACSConverterList::Convert(from, lent->BorrowValue(), type, out);
    return out ? use(out->Data(), out->Size()) : use(nullptr, 0u);
}

int32_t ACSChunkRef::GetInt(const Vok::PString &name, int32_t def) const {
    return WithConvertedValue(name, ACS_TYPE_INTS, [def](const uint8_t *data, uint32_t size) {
        // Only a single value is accepted: an int list of two values (8 bytes) gives def, not its
        // first value.
        return data && size == 4 ? int32_t(TagBytes::LoadU32(data)) : def;
    });
}

float ACSChunkRef::GetFloat(const Vok::PString &name, float def) const {
    return WithConvertedValue(name, ACS_TYPE_FLOATS, [def](const uint8_t *data, uint32_t size) {
        return data && size == 4 ? TagBytes::LoadFloat(data) : def;
    });
}

bool ACSChunkRef::GetFloatList(const Vok::PString &name, std::vector<float> &values) const {
    values.clear();
    return WithConvertedValue(name, ACS_TYPE_FLOATS, [&values](const uint8_t *data, uint32_t size) {
        if (!data) return false;
        // Bytes past a multiple of 4 are ignored, so 10 bytes give 2 floats.
        const uint32_t count = size / 4;
        values.reserve(count);
        for (uint32_t i = 0; i < count; ++i) values.push_back(TagBytes::LoadFloat(data + size_t(i) * 4));
        return count > 0;
    });
}

TagColor ACSChunkRef::GetColor(const Vok::PString &name, const TagColor &def) const {
    std::vector<float> v;
    GetFloatList(name, v);
    if (v.size() < 3) return def;
    // Example: values 255, 128, 0 give r 1.0, g about 0.502, b 0 and alpha 1.0; a fifth value is
    // ignored.
    return TagColor{float(v[0] / 255.0), float(v[1] / 255.0), float(v[2] / 255.0),
                    v.size() >= 4 ? float(v[3] / 255.0) : 1.0f};
}

Vok::PString ACSChunkRef::GetString(const Vok::PString &name) const {
    return WithConvertedValue(name, ACS_TYPE_STRING, [](const uint8_t *data, uint32_t size) {
        if (!data) return Vok::PString();
        const auto *text = reinterpret_cast<const char *>(data);
        // strnlen stops at the first NUL or at size, so a value without a terminator is still
        // bounded; bytes a, b, NUL, c, d yield ab.
        const size_t length = strnlen(text, size);
        if (length == 0) return Vok::PString();
        // The PString length is an int, hence the clamp to INT32_MAX.
        return Vok::PString(text, int(std::min<size_t>(length, INT32_MAX)));
    });
}

std::string ACSChunkRef::GetStringText(const Vok::PString &name) const {
    return WithConvertedValue(name, ACS_TYPE_STRING, [](const uint8_t *data, uint32_t size) {
        if (!data) return std::string();
        const auto *text = reinterpret_cast<const char *>(data);
        return std::string(text, std::min<size_t>(strnlen(text, size), INT32_MAX));
    });
}

KUID ACSChunkRef::GetKUID(const Vok::PString &name, const KUID &def) const {
    return WithConvertedValue(name, ACS_TYPE_KUID, [&def](const uint8_t *data, uint32_t size) {
        // Any other size, and a failed conversion, returns def.
        return data && size == 8 ? KUID::UnpackBytes(data) : def;
    });
}

ACSRawDataRef ACSChunkRef::GetRawData(const Vok::PString &name) const {
    if (!chunk_) return {};
    ACSChunk *lent = nullptr;
    if (chunk_->LendChild(name, lent))
        return !lent || lent->Type() == ACS_TYPE_NONE ? ACSRawDataRef() : lent->BorrowValue();
    ACSChunkRef child = chunk_->GetChild(name);
    if (child.IsEmpty() || child->Type() == ACS_TYPE_NONE) return {};
    return child->BorrowValue();
}

int32_t ACSChunkRef::GetRawInt(const Vok::PString &name) const {
    // A raw child matches the wanted type and is read in place; a child of another non-zero type
    // goes to the converter list.
    return WithConvertedValue(name, ACS_TYPE_RAW, [](const uint8_t *data, uint32_t size) {
        return data && size == 4 ? int32_t(TagBytes::LoadU32(data)) : 0;
    });
}

Vok::PString ACSChunkRef::GetFreeChildName() const {
    Vok::PString name;
    for (int32_t n = 0;; ++n) {
        // Names are tried in increasing order, so with children 0, 1 and 3 the answer is 2.
        name.Setf("%d", n);
        // Among count + 1 names one is always free.
        if (!HasChild(name) || n == std::numeric_limits<int32_t>::max()) return name;
    }
}

// --- Changes ---

void ACSChunkRef::RemoveChild(const Vok::PString &name) {
    if (!chunk_) return;
    ACSChunkRef child = chunk_->FindChild(name);
    // No container holds the shared null chunk as a child (adding it adds a
    // tag of its own), so the null chunk means "no such child".
    if (child.IsEmpty() || IsSharedNullChunk(child.GetPointer())) return;
    // The handle is moved in so the container receives the exact chunk object to drop.
    chunk_->RemoveChild(std::move(child));
}

void ACSChunkRef::RemoveChunk(ACSChunkRef chunk) {
    if (chunk_) chunk_->RemoveChild(std::move(chunk));
}

void ACSChunkRef::SwapChildren(ACSChunkRef a, ACSChunkRef b) {
    if (chunk_) chunk_->SwapChildren(std::move(a), std::move(b));
}

void ACSChunkRef::SortChildren() {
    if (chunk_) chunk_->SortChildren();
}

namespace {

// Copies s into d recursively. depth counts container levels below the root of the copy, and cut
// records that some container was added without children because it lay deeper than kMaxTagDepth.
void CopyChunkAt(ACSChunk *d, ACSChunk *s, int depth, bool &cut) {
    const int32_t type = s->Type();
    // A type-0 source leaves d's own value as it was.
    if (type != ACS_TYPE_NONE) d->SetValue(type, s->BorrowValue());
    // Empty the destination.
    const int32_t existing = d->ChildCount();
    for (int32_t k = 0; k < existing; ++k) {
        // Runs once per child present at the start, reading names from the highest index downward.
        ACSChunkRef old = d->FindChild(d->ChildName(existing - 1 - k));
        if (!old.IsEmpty() && !IsSharedNullChunk(old.GetPointer())) d->RemoveChild(std::move(old));
    }
    for (TagChildWalk walk(s); walk.Next();) {
        const int32_t childType = walk.Type();
        // Each new child is made by d, so the destination decides the chunk class; a null result
        // drops that child from the copy.
        ACSChunkRef fresh = d->CreateChunk(childType, {});
        if (fresh.IsEmpty()) continue;
        if (childType == ACS_TYPE_CONTAINER) {
            // A container met at depth kMaxTagDepth would sit one level deeper, so it is added
            // without children.
            if (depth + 1 > kMaxTagDepth) {
                cut = true; // added empty: the walk goes no deeper
            } else {
                const ACSChunkRef child = walk.Container();
                if (!child.IsEmpty()) CopyChunkAt(fresh.GetPointer(), child.GetPointer(), depth + 1, cut);
            }
        } else if (childType != ACS_TYPE_NONE) {
            fresh->SetValue(childType, walk.BorrowValue());
        }
        // Appended in walk order, so child order and duplicate names match the source.
        d->AddChild(walk.PooledName(), std::move(fresh));
    }
}

} // namespace

void CopyChunk(ACSChunk *destination, ACSChunk *source) {
    if (!destination || !source) return;
    // Hold both for the walk, in case the caller's handles go meanwhile.
    ACSChunkRef d = ACSChunkRef::Share(destination);
    ACSChunkRef s = ACSChunkRef::Share(source);
    bool cut = false;
    // The raw pointers go to the recursion; d and s only keep them alive for its duration.
    CopyChunkAt(destination, source, 0, cut);
    if (cut) {
        // Reported once per call, however many containers were cut.
        NoteTagDepthCut();
        MorvexLogError("CopyContainer> tag tree nested deeper than %d levels; the deeper levels are not copied", kMaxTagDepth);
    }
}

void ACSChunkRef::CopyContainer(const ACSChunkRef &source) {
    // The source is held before this handle lets its old chunk go: the
    // source may be that chunk or one of its descendants.
    ACSChunkRef from = source;
    // Always a new container, so the copy never writes into the chunk it reads from.
    ACSChunkRef fresh = TDBContainerTag::Create();
    // A source without children copies nothing, not even its own value, and the handle ends up
    // holding an empty container.
    if (!from.IsEmpty() && from->ChildCount() > 0) CopyChunk(fresh.GetPointer(), from.GetPointer());
    *this = std::move(fresh);
}

void ACSChunkRef::SetValueTag(const Vok::PString &name, int32_t type, ACSRawDataRef raw) {
    CreateIfEmpty();
    RemoveChild(name);
    ACSChunkRef child = chunk_->CreateChunk(type, std::move(raw));
    chunk_->AddChild(name, std::move(child));
}

void ACSChunkRef::SetValueBytes(const Vok::PString &name, int32_t type, const void *bytes, uint32_t size) {
    CreateIfEmpty();
    RemoveChild(name);
    // The callers pass stack buffers, so the chunk must own a copy of these bytes once this
    // returns.
    ACSChunkRef child = chunk_->CreateValueChunk(type, bytes, size);
    chunk_->AddChild(name, std::move(child));
}

void ACSChunkRef::SetInt(const Vok::PString &name, int32_t value) {
    uint8_t bytes[4];
    // Written with TagBytes so GetInt's LoadU32 reads the same byte order; negative values
    // round-trip through the unsigned cast.
    TagBytes::StoreU32(bytes, uint32_t(value));
    SetValueBytes(name, ACS_TYPE_INTS, bytes, 4);
}

void ACSChunkRef::SetFloat(const Vok::PString &name, float value) {
    uint8_t bytes[4];
    TagBytes::StoreFloat(bytes, value);
    SetValueBytes(name, ACS_TYPE_FLOATS, bytes, 4);
}

void ACSChunkRef::SetFloatList(const Vok::PString &name, const float *values, size_t count) {
    // count * 4 must fit the uint32 size; a larger list is logged and the old tag kept.
    if (count > std::numeric_limits<uint32_t>::max() / 4) {
        MorvexLogError("ACSChunkRef::SetFloatList> %zu values do not fit a tag value; the tag is left unchanged", count);
        return;
    }
    // A null pointer with a nonzero count is treated as an empty list.
    if (count == 0 || !values) {
        CreateIfEmpty();
        RemoveChild(name);
        return;
    }
    // Lists that fit a data tag's inline bytes are built on the stack and copied by SetValueBytes.
    // Longer ones are written straight into a newly allocated core that SetValueTag hands on, with
    // no second copy.
    constexpr size_t kSmall = TDBDataTag::kInlineBytes / 4;
    if (count <= kSmall) {
        uint8_t small[kSmall * 4];
        for (size_t i = 0; i < count && i < kSmall; ++i) TagBytes::StoreFloat(small + i * 4, values[i]);
        SetValueBytes(name, ACS_TYPE_FLOATS, small, uint32_t(count * 4));
        return;
    }
    uint8_t *bytes;
    // Allocate reports the writable bytes through the out pointer.
    ACSRawDataRef raw = ACSRawDataCore::Allocate(uint32_t(count * 4), &bytes);
    for (size_t i = 0; i < count; ++i) TagBytes::StoreFloat(bytes + i * 4, values[i]);
    SetValueTag(name, ACS_TYPE_FLOATS, std::move(raw));
}

void ACSChunkRef::SetString(const Vok::PString &name, const char *text) {
    const size_t length = text ? std::strlen(text) : 0;
    // length + 1 is stored below and must also fit a uint32, hence >= rather than >.
    if (length >= std::numeric_limits<uint32_t>::max()) {
        MorvexLogError("ACSChunkRef::SetString> text of %zu bytes does not fit a tag value; the tag is left unchanged", length);
        return;
    }
    // The size counts the NUL: abc stores 4 bytes, so GetString's strnlen finds the end within the
    // value.
    SetValueBytes(name, ACS_TYPE_STRING, length ? text : nullptr, length ? uint32_t(length + 1) : 0);
}

void ACSChunkRef::SetKUID(const Vok::PString &name, const KUID &kuid) {
    uint8_t bytes[8];
    KUID::PackBytes(kuid, bytes);
    SetValueBytes(name, ACS_TYPE_KUID, bytes, 8);
}

void ACSChunkRef::SetRawInt(const Vok::PString &name, int32_t value) {
    uint8_t bytes[4];
    TagBytes::StoreU32(bytes, uint32_t(value));
    SetValueBytes(name, ACS_TYPE_RAW, bytes, 4);
}

void ACSChunkRef::SetRawData(const Vok::PString &name, ACSRawDataRef raw) {
    SetValueTag(name, ACS_TYPE_RAW, std::move(raw));
}

// The tag exists but has type 0, so HasChild and GetChildType report it absent.
void ACSChunkRef::SetNull(const Vok::PString &name) { SetValueTag(name, ACS_TYPE_NONE, {}); }

void ACSChunkRef::SetContainer(const Vok::PString &name, ACSChunkRef &other) {
    CreateIfEmpty();
    // The caller's handle is filled too, so after the call it refers to the very container that
    // was added.
    other.CreateIfEmpty();
    // Held apart: other may be the very child that is removed first.
    ACSChunkRef child = other;
    RemoveChild(name);
    chunk_->AddChild(name, std::move(child));
}

void ACSChunkRef::SetContainer(const Vok::PString &name, ACSChunkRef &&other) {
    // Moved into a named local so the lvalue overload can fill it; the caller's temporary gives up
    // its reference.
    ACSChunkRef held = std::move(other);
    SetContainer(name, held);
}

// --- Text escaping ---

void EscapeTagText(Vok::String &text, bool blanksToUnderscore) {
    // A null text pointer leaves text untouched.
    const char *p = text;
    if (!p) return;
    std::string out;
    // Eight extra bytes leave room for a few two-byte escapes before the string must grow.
    out.reserve(size_t(text.Length()) + 8);
    for (; *p; ++p) {
        const char c = *p;
        switch (c) {
        case '"': out += "^Q"; break;
        case '\r': out += "^M"; break;
        case '^': out += "^^"; break;
        case '\n': break;
        case ' ':
        // Example: a, quote, b, blank, c with blanksToUnderscore set becomes a^Qb_c.
        case '\t': out.push_back(blanksToUnderscore ? '_' : c); break;
        default: out.push_back(c); break;
        }
    }
    text = Vok::String(out.data(), int(out.size()));
}

void UnescapeTagText(Vok::String &text) {
    const char *p = text;
    if (!p) return;
    std::string out;
    out.reserve(size_t(text.Length()));
    while (*p) {
        if (*p != '^') {
            out.push_back(*p++);
            continue;
        }
        // Reading p[1] stays inside the string because *p is '^', not the terminator; when p[1] is
        // the NUL, p advances by one and the loop ends.
        const char next = p[1];
        // ^M expands to CR LF, so a CR LF pair round-trips: escaping writes ^M for the CR and
        // drops the LF.
        if (next == 'M')
            out += "\r\n";
        else if (next == 'Q')
            out.push_back('"');
        else if (next == '^')
            out.push_back('^');
        // Any other character after the '^' is dropped with it.
        p += next ? 2 : 1;
    }
    text = Vok::String(out.data(), int(out.size()));
}
