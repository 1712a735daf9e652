#include "contentdata/TextKeys.h"

#include <atomic>

namespace {
std::atomic<InterfaceTextLookup> g_lookup{nullptr};
} // namespace

const char *LookupInterfaceText(const char *key) {
    if (!key)
        return "";
    if (InterfaceTextLookup lookup = g_lookup.load()) {
        const char *text = lookup(key);
        if (text)
            return text;
    }
    return key;
}

void SetInterfaceTextLookup(InterfaceTextLookup lookup) { g_lookup.store(lookup); }
