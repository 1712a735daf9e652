#include "kelvaro/support/InlineOps.h"

#include <cstring>

namespace {

// The string's node after an edit by the cache: the cache hands back a node
// carrying one reference; the string takes the same node (interned, so the
// text finds it) and the extra reference is dropped.
void Replace(Vok::PString &s, Vok::PStringCache::Node *edited) {
    Vok::PStringCache *cache = Vok::PString::cache;
    if (!edited || !cache) {
        s = Vok::PString();
        return;
    }
    Vok::PString result(edited->Text(), int(edited->length));
    cache->Destroy(edited);
    s = result;
}

// A reference of its own to the string's node, for an edit that takes one
// over.
Vok::PStringCache::Node *Referenced(const Vok::PString &s) {
    Vok::PStringCache::Node *node = s.GetNode();
    if (node && Vok::PString::cache)
        Vok::PString::cache->AddReference(node);
    return node;
}

} // namespace

namespace PStringOps {

uint32_t Size(const Vok::PString &s) {
    const Vok::PStringCache::Node *node = s.GetNode();
    return node ? node->length : 0;
}

Vok::PStringCache::Node *ToLower(Vok::PString &s) {
    if (!s.GetNode() || !Vok::PString::cache)
        return s.GetNode();
    Replace(s, Vok::PString::cache->ToLower(Referenced(s)));
    return s.GetNode();
}

Vok::PStringCache::Node *ToUpper(Vok::PString &s) {
    if (!s.GetNode() || !Vok::PString::cache)
        return s.GetNode();
    Replace(s, Vok::PString::cache->ToUpper(Referenced(s)));
    return s.GetNode();
}

bool EqualsIgnoreCase(const Vok::PString &s, const char *text) {
    if (!s.GetNode())
        return text == nullptr;
    return text != nullptr && s.CompareIgnoreCase(text) == 0;
}

void Left(Vok::PString &s, uint32_t n) {
    const uint32_t length = Size(s);
    if (n >= length || !Vok::PString::cache)
        return;
    Replace(s, Vok::PString::cache->Del(Referenced(s), int(n), int(length - n)));
}

void Right(Vok::PString &s, uint32_t n) {
    const uint32_t length = Size(s);
    if (n >= length || !Vok::PString::cache)
        return;
    Replace(s, Vok::PString::cache->Del(Referenced(s), 0, int(length - n)));
}

} // namespace PStringOps

namespace Vok {

PString operator+(const PString &s, const char *text) {
    PString copy(s);
    if (!text || !*text)
        return copy;
    if (!PString::cache)
        return PString(text); // after the cache is gone every text is null
    if (!copy.GetNode())
        return PString(text);
    PStringCache::Node *edited = PString::cache->Ins(Referenced(copy), text, int(copy.GetNode()->length));
    Replace(copy, edited);
    return copy;
}

PString operator+(const PString &s, const PString &other) { return s + static_cast<const char *>(other); }

} // namespace Vok

bool ReleaseTagObject(ReferenceCountMP *object) { return object ? object->Release() : false; }

ACSChunkRef ACSChunkRefFromValid(ACSChunkRef ref) {
    if (ref.IsNull())
        return ACSChunkRef();
    return ref;
}
