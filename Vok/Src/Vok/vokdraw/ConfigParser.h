#pragma once
// Keyed text: the configuration form of mesh descriptions.
//
//   version=1.00
//   offset=2.5
//   mesh=10
//   {
//     name=body_hi.im
//   }
//
// One item a line, "key=value" (blanks around both are dropped; a line
// without "=" is a key with an empty value); "{" on its own line opens the
// children of the item before it and "}" closes them. Empty lines and lines
// starting with ";", "#" or "//" are comments. The top-level "version" item
// gives the file's version number (1.00 when absent).
#include <cstddef>
#include <string>
#include <vector>

namespace Vok {

struct ConfigData {
    std::string key;
    std::string value;
    std::vector<ConfigData> children;

    // The first child of that key (compared without regard to case), or
    // none (the engine's unknownItem).
    const ConfigData *Find(const char *name) const;
    // These leave out unchanged and give false for a missing key or a value
    // that is not of the kind.
    bool GetFloat(const char *name, float &out) const;
    bool GetText(const char *name, std::string &out) const;
    // true/false, yes/no, 1/0 in any case.
    bool GetBool(const char *name, bool &out) const;
};

class ConfigParser {
public:
    // Results: 0, 2 the file cannot be read, 3 malformed (a "}" or "{"
    // without its item, braces left open, nesting over 64), 4 larger than
    // 16 MB.
    static int Parse(const char *path, ConfigData &root, float &version);
    static int ParseText(const char *text, size_t length, ConfigData &root, float &version);
    static constexpr size_t kMaxSize = 16u << 20;
    static constexpr int kMaxDepth = 64;
};

} // namespace Vok
