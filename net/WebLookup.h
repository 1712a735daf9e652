#pragma once
// Web lookups of the content service: user names by user id.
#include "vokbase/PString.h"

#include <cstdint>

// The user name of the user id from the user-name cache; null when the
// name is not known. This build keeps no cache and looks nothing up on the
// web, so every name is unknown.
Vok::PString GetCachedUserName(int32_t userId);
