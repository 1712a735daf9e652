#pragma once
// The text of a pooled or counted string as the asset operations read it:
// "" (never null) for an empty string.
#include "vokbase/PString.h"
#include "vokbase/RecordText.h"
#include "vokbase/VokString.h"

namespace assettext {

inline const char *Text(const Vok::PString &s) { return s.GetNode() ? static_cast<const char *>(s) : ""; }
inline const char *Text(const Vok::String &s) {
    const char *t = s;
    return t ? t : "";
}
inline const char *Text(const Vok::RecordText &s) {
    const char *t = s;
    return t ? t : "";
}

} // namespace assettext
