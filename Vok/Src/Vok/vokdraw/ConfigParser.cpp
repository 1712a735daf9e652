/*
 * Parses line-based key and value text into a tree of ConfigData, and reads typed values back by
 * name. A line is a comment, "{", "}", "key" or "key = value". A "{" makes the last item added at
 * the current level the parent of the lines that follow, up to the matching "}". Parse loads a
 * file and hands its bytes to ParseText. The result is 0 on success, 2 when the file cannot be
 * opened, 3 for unbalanced braces or nesting that is too deep, and 4 for text that is too large.
 */
#include "vokdraw/ConfigParser.h"

#include "vokdraw/MeshModel.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <strings.h>

namespace Vok {

const ConfigData *ConfigData::Find(const char *name) const {
    for (const ConfigData &c : children)
        if (strcasecmp(c.key.c_str(), name) == 0) return &c;
    return nullptr;
}

bool ConfigData::GetText(const char *name, std::string &out) const {
    const ConfigData *c = Find(name);
    if (!c) return false;
    out = c->value;
    return true;
}

bool ConfigData::GetFloat(const char *name, float &out) const {
    const ConfigData *c = Find(name);
    if (!c || c->value.empty()) return false;
    char *end = nullptr;
    errno = 0;
    const float v = std::strtof(c->value.c_str(), &end);
    // The whole value must be a number, so "1.5x" is refused and out is left unchanged.
    if (end == c->value.c_str() || *end != '\0') return false;
    out = v;
    return true;
}

bool ConfigData::GetBool(const char *name, bool &out) const {
    const ConfigData *c = Find(name);
    if (!c) return false;
    const char *v = c->value.c_str();
    // "1" and "0" must match exactly. Any other text returns false and leaves out unchanged.
    if (!strcasecmp(v, "true") || !strcasecmp(v, "yes") || !strcmp(v, "1")) {
        out = true;
        return true;
    }
    if (!strcasecmp(v, "false") || !strcasecmp(v, "no") || !strcmp(v, "0")) {
        out = false;
        return true;
    }
    return false;
}

namespace {
std::string Trim(const char *b, const char *e) {
    while (b < e && (*b == ' ' || *b == '\t' || *b == '\r')) ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r')) --e;
    return std::string(b, e);
}
} // namespace

int ConfigParser::ParseText(const char *text, size_t length, ConfigData &root, float &version) {
    // root and version are reset first, so a failed parse never leaves an earlier result behind.
    root = ConfigData();
    version = 1.0f;
    if (length > kMaxSize) return 4;
    // open is a stack of levels, and new items go into the last one. A parent's children vector
    // never grows while a child of it is open, so the pointers held here stay valid.
    std::vector<ConfigData *> open{&root};
    const char *p = text, *end = text + length;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        const char *lineEnd = nl ? nl : end;
        const std::string line = Trim(p, lineEnd);
        p = nl ? nl + 1 : end;
        if (line.empty() || line[0] == ';' || line[0] == '#' || line.compare(0, 2, "//") == 0) continue;
        ConfigData *level = open.back();
        if (line == "{") {
            // A "{" with no item before it at this level has nothing to open.
            if (level->children.empty() || int(open.size()) > kMaxDepth) return 3;
            open.push_back(&level->children.back());
            continue;
        }
        if (line == "}") {
            if (open.size() == 1) return 3;
            open.pop_back();
            continue;
        }
        ConfigData item;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            item.key = line;
        } else {
            item.key = Trim(line.data(), line.data() + eq);
            item.value = Trim(line.data() + eq + 1, line.data() + line.size());
            // Quotes are stripped only when both ends are quotes, so "a b" in quotes becomes a b.
            if (item.value.size() >= 2 && item.value.front() == '"' && item.value.back() == '"')
                item.value = item.value.substr(1, item.value.size() - 2);
        }
        level->children.push_back(std::move(item));
    }
    if (open.size() != 1) return 3;
    if (const ConfigData *v = root.Find("version")) {
        char *stop = nullptr;
        const float f = std::strtof(v->value.c_str(), &stop);
        // A version that is not a number becomes 0; with no version key, it stays 1.
        version = (stop == v->value.c_str() || *stop != '\0') ? 0.0f : f;
    }
    return 0;
}

int ConfigParser::Parse(const char *path, ConfigData &root, float &version) {
    MemoryFile file;
    if (!path || !file.Open(path)) return 2;
    // The size is checked before any parsing.
    if (file.Length() > kMaxSize) return 4;
    return ParseText(reinterpret_cast<const char *>(file.Cursor()), file.Length(), root, version);
}

} // namespace Vok
