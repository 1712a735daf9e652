#pragma once
// Small operations on pooled strings, counted objects and floats that the
// content tool uses everywhere. Each is a few lines; together they fix the
// edge behaviour callers rely on: an empty pooled string (no node) has size
// 0 and the text null, not "", and equals only a null text; null objects
// and null texts are ignored.
//
// The pooled string and the tag handle are kernel and content-library
// classes, so the operations that act like their members are free
// functions here: PStringOps for the pooled string, ACSChunkRefFromValid
// for the tag handle. Related operations that the lower libraries already
// carry with the same behaviour: Vok::PString's operator const char *
// (null for an empty string), KUID's operator== (all three fields equal)
// and TStream::WriteInt (gives the read-ahead back first, so the four bytes
// land where the caller has read to).
#include "contentdata/ACSChunk.h"
#include "contentdata/ACSChunkRef.h"
#include "vokbase/Alloc.h"
#include "vokbase/PString.h"

#include <cstddef>
#include <cstdint>

namespace PStringOps {

// The node's length; 0 for an empty string.
uint32_t Size(const Vok::PString &s);
// The node's text; null (not "") for an empty string.
inline const char *Text(const Vok::PString &s) { return static_cast<const char *>(s); }
// Replace the string's node, in place, by its lower- or upper-cased form
// (Vok::PStringCache::ToLower / ToUpper); give the new node (null for an
// empty string).
Vok::PStringCache::Node *ToLower(Vok::PString &s);
Vok::PStringCache::Node *ToUpper(Vok::PString &s);
// A non-empty string: text is not null and equals it ignoring ASCII case.
// An empty string equals only a null text, not "".
bool EqualsIgnoreCase(const Vok::PString &s, const char *text);
// When n is below the length: removes the characters from position n to
// the end. Else unchanged.
void Left(Vok::PString &s, uint32_t n);
// When n is below the length: removes the first length - n characters.
// Else unchanged.
void Right(Vok::PString &s, uint32_t n);

} // namespace PStringOps

namespace Vok {
// A copy of s (one more reference) with text appended; a null (or empty)
// text leaves the copy unchanged.
PString operator+(const PString &s, const char *text);
// The same with the second string's text; an empty second string changes
// nothing.
PString operator+(const PString &s, const PString &other);
} // namespace Vok

// Two pooled strings; destroying the pair releases the second, then the
// first.
struct PStringPair {
    Vok::PString first;
    Vok::PString second; // declared last, so released first
};

// Base of classes whose objects live in the engine allocator: new takes
// the block from Vok::Alloc::New, delete does nothing for null and gives
// the block back with Vok::Alloc::Delete. (The process-wide operator new
// and delete stay the system's, so that the standard library and the
// memory checkers keep their own.)
struct VokAllocated {
    static void *operator new(std::size_t size) { return Vok::Alloc::New(size); }
    static void operator delete(void *p) noexcept {
        if (p)
            Vok::Alloc::Delete(p);
    }
};

// Release of a counted tag-file object: lowers its count; at zero the object
// is deleted through its virtual destructor. True when it was deleted;
// false for a null object.
bool ReleaseTagObject(ReferenceCountMP *object);

// Returns the value unchanged: floats are stored in the machine's order,
// which is the stored order (little-endian). Applied to every float before
// it goes into a growable byte buffer of the script library writer.
inline float FloatByteOrder(float value) { return value; }

// The handle's chunk with one more reference when the handle holds a chunk
// that is not a shared null chunk and whose type is not 0; otherwise an
// empty handle. The handle passed in is released.
ACSChunkRef ACSChunkRefFromValid(ACSChunkRef ref);
