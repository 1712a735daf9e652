/*
 * One process-wide lookup is kept in an atomic pointer, so a test can swap it while other threads
 * are looking up texts.
 */
#include "contentdata/TextKeys.h"

#include "contentdata/InterfaceText.h"

#include <atomic>

namespace {
std::atomic<InterfaceTextLookup> g_lookup{nullptr};
} // namespace

const char *LookupInterfaceText(const char *key) {
    if (!key)
        return "";
    const InterfaceTextLookup lookup = g_lookup.load();
    const char *text = lookup ? lookup(key) : GetInterfaceTextPointer(key);
    return text ? text : key;
}

void SetInterfaceTextLookup(InterfaceTextLookup lookup) { g_lookup.store(lookup); }
