// Feeds arbitrary texts to the KUID parser (strict and lenient) and to the
// text-to-number converters. Whatever a parse gives is a valid KUID or the
// NULL KUID, and its tag text parses back to it (leniently: the strict
// kuid form takes no sign before the content id).
#include "contentdata/KUID.h"
#include "contentdata/ValueConvert.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto *text = reinterpret_cast<const char *>(data);
    for (bool strict : {false, true}) {
        const KUID k = KUID::Parse(text, size, strict);
        if (!k.IsNull() && !k.IsValid()) std::abort();
        if (KUID::Parse(k.ToTagText(), false) != k) std::abort();
        k.ToLogText();
        k.ToColonText(':');
        uint8_t packed[8];
        KUID::PackBytes(k, packed);
    }
    IsNumericText(text, size);
    if (size < 0xFFFFFFFFu) {
        ACSRawDataRef in = ACSRawDataCore::Copy(data, uint32_t(size));
        for (int32_t to : {ACS_TYPE_INTS, ACS_TYPE_FLOATS, ACS_TYPE_KUID}) {
            ACSRawDataRef out;
            ACSConverterList::Convert(ACS_TYPE_STRING, in, to, out);
            // And back to text.
            ACSRawDataRef back;
            ACSConverterList::Convert(to, out, ACS_TYPE_STRING, back);
        }
    }
    return 0;
}
