#include "net/WebLookup.h"

#include <cstdio>

Vok::PString GetCachedUserName(int32_t userId) {
    // The fixed answers; any other author's name would come from the
    // download service's user-name lookup, which this build does not make:
    // the id stands for the name, as while a lookup is pending.
    if (userId == 0) return Vok::PString("-");
    if (userId == -2) return Vok::PString("unknown");
    if (userId < 0) return Vok::PString("Velmo");
    char text[16];
    std::snprintf(text, sizeof text, "#%d", userId);
    return Vok::PString(text);
}
