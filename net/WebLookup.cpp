#include "net/WebLookup.h"

Vok::PString GetCachedUserName(int32_t userId) {
    (void)userId;
    return Vok::PString();
}
