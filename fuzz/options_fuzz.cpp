// Feeds arbitrary texts to the switch parser, as an options file would: the
// bytes as they are and, when they start with FF FE, as UTF-16. Then every
// option is read as a text, a number, a boolean and a list, and the UTF-8 to
// UTF-16 conversion is checked to round-trip what it produced.
#include "vokbase/Options.h"
#include "vokbase/TextConvert.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text;
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) text = Vok::Utf16LEBytesToUtf8(data + 2, size - 2);
    else text.assign(reinterpret_cast<const char *>(data), size);

    // What the converters produce converts back to the same text.
    std::u16string wide = Vok::Utf8ToUtf16(text.data(), text.size());
    std::string narrow = Vok::Utf16ToUtf8(wide.data(), wide.size());
    std::u16string again = Vok::Utf8ToUtf16(narrow.data(), narrow.size());
    if (again != wide) std::abort();

    Vok::Options options;
    options.ProcessRaw(text.c_str());
    options.ProcessRaw(text.c_str());

    std::vector<std::string> names;
    for (const Vok::Options::Record *r = options.First(); r; r = r->next) {
        const char *name = r->name;
        if (!name || !*name) std::abort(); // an empty name is never recorded
        names.emplace_back(name);
    }
    for (const std::string &name : names) {
        Vok::String value;
        if (!options.Get(name.c_str(), value)) std::abort();
        int number = 0;
        options.Get(name.c_str(), number, 0);
        bool flag = false;
        options.GetBool(name.c_str(), false, flag);
        options.SetSeparators(name.c_str(), ",; ");
        int guard = 0;
        while (options.GetNext(name.c_str(), value)) {
            if (value.Length() == 0) std::abort();
            if (++guard > int(size) + 1) std::abort(); // every item consumes text
        }
        options.SetSeparators(name.c_str(), ",");
        while (options.GetNext(name.c_str(), number))
            if (++guard > 2 * (int(size) + 1)) std::abort();
    }
    return 0;
}
