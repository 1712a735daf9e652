/*
 * Holds a configuration as a tree of named string items and builds it from name = value lines,
 * where { and } open and close the children of the item just above. ParseText keeps a stack of
 * open items and works line by line; on any error it clears the tree and records the line. Parse
 * loads a file through File and passes its bytes to ParseText. The typed Read overloads convert an
 * item's string on demand and write their output only on success.
 */
#include "vokbase/ConfigParser.h"

#include "vokbase/File.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Vok {

// Find returns this shared empty item for any missing name, so chained lookups never meet a null.
const ConfigData ConfigData::unknownItem;

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

void Trim(const char *&begin, const char *&end) {
    while (begin < end && Blank(*begin)) ++begin;
    while (end > begin && Blank(end[-1])) --end;
}

// Case folding covers ASCII A-Z only; every other byte must match exactly.
bool SameIgnoreCase(const std::string &a, const char *b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

} // namespace

// The search is linear; when names repeat, the first item added wins.
const ConfigData &ConfigData::Find(const char *name) const {
    if (!name) return unknownItem;
    for (const auto &child : children_)
        if (SameIgnoreCase(child->name_, name)) return *child;
    return unknownItem;
}

ConfigData &ConfigData::Add(const char *name, const char *value) {
    children_.push_back(std::make_unique<ConfigData>(name ? name : "", value ? value : ""));
    return *children_.back();
}

bool ConfigData::Read(int32_t &value) const {
    if (IsUnknown() || value_.empty()) return false;
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(value_.c_str(), &end, 10);
    // end must reach the terminator, so trailing text such as "12px" fails. errno is cleared first
    // so a stale ERANGE is not taken for overflow.
    if (*end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    value = int32_t(v);
    return true;
}

bool ConfigData::Read(uint32_t &value) const {
    // A leading minus is refused up front because strtoull would accept "-1" and wrap it to a huge
    // value.
    if (IsUnknown() || value_.empty() || value_[0] == '-') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(value_.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || v > UINT32_MAX) return false;
    value = uint32_t(v);
    return true;
}

// Example: "-2.5e1" gives sign -1, whole 2.5, times 10^1, so the result is -25. ".5" and "3." are
// accepted; "e5" is not, since it has no mantissa digit.
bool ConfigData::Read(float &value) const {
    if (IsUnknown() || value_.empty()) return false;
    // Decimal only, whatever the process locale says.
    const char *p = value_.c_str();
    double sign = 1;
    if (*p == '-' || *p == '+') sign = *p++ == '-' ? -1 : 1;
    double whole = 0, scale = 1;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p) whole = whole * 10 + (*p - '0'), digits = true;
    if (*p == '.')
        for (++p; *p >= '0' && *p <= '9'; ++p) scale /= 10, whole += (*p - '0') * scale, digits = true;
    if (!digits) return false;
    if (*p == 'e' || *p == 'E') {
        ++p;
        int esign = 1, exponent = 0;
        if (*p == '-' || *p == '+') esign = *p++ == '-' ? -1 : 1;
        if (!(*p >= '0' && *p <= '9')) return false;
        // Further digits are still consumed, but the exponent stops growing once it passes 999. A
        // huge positive exponent then fails the finite check below, and a huge negative one yields
        // 0.
        for (; *p >= '0' && *p <= '9'; ++p)
            if (exponent < 1000) exponent = exponent * 10 + (*p - '0');
        whole *= std::pow(10.0, esign * exponent);
    }
    if (*p != '\0') return false;
    const double result = sign * whole;
    if (!std::isfinite(result) || std::fabs(result) > 3.4028234663852886e38) return false;
    value = float(result);
    return true;
}

bool ConfigData::Read(bool &value) const {
    if (IsUnknown()) return false;
    // Only 1, 0, true and false (in any case) are accepted; anything else, empty included, fails
    // and leaves value unchanged.
    if (value_ == "1" || SameIgnoreCase(value_, "true")) value = true;
    else if (value_ == "0" || SameIgnoreCase(value_, "false")) value = false;
    else return false;
    return true;
}

bool ConfigData::Read(std::string &value) const {
    if (IsUnknown()) return false;
    value = value_;
    return true;
}

// ---------------------------------------------------------------------------

int ConfigParser::ParseText(const char *text, size_t size) {
    // Each call starts from an empty tree and version 1.0, so a failed parse never leaves an
    // earlier tree behind.
    root_.Clear();
    version_ = 1.0f;
    errorLine_ = 0;
    if (!text) size = 0;
    const char *p = text, *const stop = text + size;
    // A UTF-8 byte-order mark is not part of the first name.
    if (size >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;

    // open.back() receives new items; root_ stays at the bottom and is never popped.
    std::vector<ConfigData *> open{&root_};
    ConfigData *last = nullptr; // the item a "{" would open
    int line = 0;
    auto fail = [&](int at) {
        root_.Clear();
        errorLine_ = at;
        return int(kMalformed);
    };
    while (p < stop) {
        ++line;
        const char *end = p;
        while (end < stop && *end != '\n' && *end != '\r') ++end;
        const char *b = p, *e = end;
        p = end;
        // CR, LF and CRLF each end exactly one line, so error line numbers are the same for all
        // three endings.
        if (p < stop && *p == '\r') ++p;
        if (p < stop && *p == '\n') ++p;
        Trim(b, e);
        // Blank and comment lines leave last untouched, so they may stand between an item and its
        // {.
        if (b == e || *b == ';') continue;
        if (e - b == 1 && *b == '{') {
            if (!last) return fail(line);
            // Because open includes root_, at most kMaxDepth blocks can nest.
            if (int(open.size()) > kMaxDepth) return fail(line);
            open.push_back(last);
            last = nullptr;
            continue;
        }
        if (e - b == 1 && *b == '}') {
            if (open.size() == 1) return fail(line);
            open.pop_back();
            last = nullptr;
            continue;
        }
        // The first = splits the line, so a value may itself contain =; an empty value is allowed,
        // an empty name is not.
        const char *eq = static_cast<const char *>(std::memchr(b, '=', size_t(e - b)));
        if (!eq) return fail(line);
        const char *nb = b, *ne = eq, *vb = eq + 1, *ve = e;
        Trim(nb, ne);
        Trim(vb, ve);
        if (nb == ne) return fail(line);
        last = &open.back()->Add(std::string(nb, ne).c_str(), std::string(vb, ve).c_str());
    }
    // An unclosed block is reported at the last line read.
    if (open.size() != 1) return fail(line);
    // A missing or unparsable version leaves 1.0, since Read writes only on success.
    root_.Find("version").Read(version_);
    return kOk;
}

int ConfigParser::Parse(const char *file) {
    root_.Clear();
    version_ = 1.0f;
    errorLine_ = 0;
    if (!file) return kUnreadable;
    File in;
    if (in.Open(file, File::kReadDetect).Failed()) return kUnreadable;
    const int32_t size = in.Size();
    // Sizes below zero or above kMaxFileSize are refused before any bytes are read.
    if (size < 0 || uint32_t(size) > kMaxFileSize) {
        in.Close();
        return kUnreadable;
    }
    // (A packed file's length is its header's: the room grows as its bytes
    // come.)
    std::string text;
    const bool read = in.ReadAll(text, uint32_t(size));
    in.Close();
    if (!read) return kUnreadable;
    return ParseText(text.data(), text.size());
}

} // namespace Vok
