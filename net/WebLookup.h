#pragma once
// Web lookups of the content service: user names by user id.
#include "vokbase/PString.h"

#include <cstdint>

// The user name of the user id: "-" for 0, "unknown" for -2, the
// publisher "Velmo" for other negative ids, else "#<id>" (this build looks
// no name up on the web).
Vok::PString GetCachedUserName(int32_t userId);
