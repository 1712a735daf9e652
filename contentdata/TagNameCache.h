#pragma once
// The names a reader of a tag file has already pooled.
//
// A tag file names the same few tags over and over ("kuid", "mesh",
// "kind" ...). Pooling a name (Vok::PString) hashes it and searches the
// process-wide string pool under its lock; a reader that keeps the names it
// has pooled in this read finds them again by their bytes alone, so each
// distinct name is pooled once and every further use only adds a reference.
//
// The cache is small and fixed: each name has one slot, chosen by a hash of
// its bytes, and the first name pooled into a slot keeps it for the life of
// the cache (names that meet a taken slot are pooled as usual). Slots are
// filled with an atomic exchange, so one cache may serve several threads
// reading one loaded file at once. The cache holds a reference to every
// name it keeps until it is destroyed.
#include "vokbase/PString.h"

#include <atomic>
#include <cstdint>
#include <memory>

class TagNameCache {
public:
    // slots is rounded up to a power of two.
    explicit TagNameCache(uint32_t slots = 256);
    ~TagNameCache();
    TagNameCache(const TagNameCache &) = delete;
    TagNameCache &operator=(const TagNameCache &) = delete;

    // The pooled string of length bytes (no NUL among them); the null
    // string for length 0.
    Vok::PString Get(const char *bytes, uint32_t length) {
        Vok::PString spare;
        return Get(bytes, length, spare);
    }
    // The same without a reference of its own: the cache's own string when
    // it holds the name (valid while the cache lives), else spare, which
    // receives the name.
    const Vok::PString &Get(const char *bytes, uint32_t length, Vok::PString &spare);

private:
    struct Entry {
        Vok::PString name;
        const char *text; // the name's bytes, held by name
        uint32_t length;
    };
    // The pool's own hash of the whole text (the slot is its low bits).
    static uint32_t Hash(const char *bytes, uint32_t length) { return Vok::PStringCache::WideHash(bytes, length); }

    uint32_t mask_;
    std::unique_ptr<std::atomic<Entry *>[]> slots_;
};
