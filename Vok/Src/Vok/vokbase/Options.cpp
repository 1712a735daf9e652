/*
 * Keeps named options, each with a text value, as records on a doubly linked list in order of
 * first appearance, plus a map from the lowercase name to the record for case-insensitive lookup.
 * ProcessRaw parses switch text into records. Init feeds it from environment variables, then
 * options files in the program and working folders, then the command line, so a later source
 * overrides an earlier one unless a '+' prefix appends. GetNext walks a value item by item with a
 * per-record cursor that SetSeparators must set first and that any new assignment resets.
 */
#include "vokbase/Options.h"

#include "vokbase/KernelFileIO.h"
#include "vokbase/TextConvert.h"
#include "vokbase/platform/Platform.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Vok {
namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsPrefix(char c) { return c == '+' || c == '-' || c == '/'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }

std::string LowerCase(const char *text, size_t length) {
    std::string out(text, length);
    for (char &c : out) c = AsciiToLower(c);
    return out;
}

bool EqualsIgnoreCase(const char *a, const char *b) { return AsciiCompareIgnoreCase(a, b) == 0; }

// atoi without its undefined overflow: the number is clamped to the int range.
int ToInt(const char *text) {
    if (!text) return 0;
    // strtoll stops at the first non-digit, so "12abc" gives 12 and text with no number gives 0.
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return int(v);
}

std::string WorkingFolder() {
    // With a null buffer and size 0, glibc's getcwd allocates the buffer, which is freed here; an
    // empty result means the folder is unknown.
    char *cwd = ::getcwd(nullptr, 0);
    if (!cwd) return std::string();
    std::string folder(cwd);
    std::free(cwd);
    return folder;
}

bool SameFolder(const std::string &a, const std::string &b) {
    if (a == b) return true;
    struct stat sa, sb;
    // Different spellings of one folder match by device and inode; a path that cannot be stat'ed
    // never matches.
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string WithSeparator(const std::string &folder) {
    if (!folder.empty() && folder.back() == '/') return folder;
    return folder + "/";
}

} // namespace

Options::~Options() {
    Record *r = first_;
    while (r) {
        Record *next = r->next;
        delete r;
        r = next;
    }
    first_ = last_ = nullptr;
    index_.clear();
}

int Options::Count() const {
    int n = 0;
    for (const Record *r = first_; r; r = r->next) ++n;
    return n;
}

Options::Record *Options::Find(const char *name) const {
    if (!name) return nullptr;
    // The key is the lowercase name, so "LogFile" and "logfile" find the same record.
    auto it = index_.find(LowerCase(name, std::strlen(name)));
    return it == index_.end() ? nullptr : it->second;
}

// The stored name is the lowercase form, and a new record goes to the end of the list, so Count
// and list order follow first appearance.
Options::Record *Options::FindOrAdd(const char *name, size_t length) {
    std::string lower = LowerCase(name, length);
    auto it = index_.find(lower);
    if (it != index_.end()) return it->second;
    Record *r = new Record;
    index_.emplace(lower, r);
    r->name = String(lower.c_str(), int(lower.size()));
    r->prev = last_;
    if (last_) last_->next = r;
    else first_ = r;
    last_ = r;
    return r;
}

// Example: "-Log=Render:Diag +Log=Net:Prog -LogFlush+ /NoLog" gives Log = "Render:Diag,Net:Prog",
// LogFlush = "+" and NoLog with an empty value.
void Options::ProcessRaw(const char *text) {
    if (!text) return;
    const char *p = text;
    for (;;) {
        while (*p && IsBlank(*p)) ++p;
        if (!*p) break;

        char prefix = 0;
        // Only one prefix character is taken, and only '+' changes what happens to the value.
        if (IsPrefix(*p)) prefix = *p++;

        const char *name = p;
        while (*p && !IsBlank(*p) && *p != '+' && *p != '-' && *p != '=') ++p;
        const size_t nameLength = size_t(p - name);

        std::string value;
        if (*p == '+' || *p == '-') {
            value.assign(1, *p);
            ++p;
        } else {
            while (*p && IsBlank(*p)) ++p;
            if (*p == '=') {
                ++p;
                while (*p && IsBlank(*p)) ++p;
                // A quoted value runs to the next quote of either kind, with no escapes; an
                // unclosed quote takes the rest of the text.
                if (IsQuote(*p)) {
                    const char *start = ++p;
                    while (*p && !IsQuote(*p)) ++p;
                    value.assign(start, size_t(p - start));
                    if (*p) ++p;
                } else {
                    // Unquoted values may contain blanks: "Title=My Game -X" gives Title = "My
                    // Game"; end tracks the last non-blank, so trailing blanks are dropped.
                    const char *start = p;
                    const char *end = p;
                    for (;;) {
                        if (!*p) break;
                        if (IsBlank(*p)) {
                            const char *q = p;
                            while (*q && IsBlank(*q)) ++q;
                            // A run of blanks before the next switch, or at the
                            // end of the text, ends the value.
                            if (!*q || IsPrefix(*q)) {
                                p = q;
                                break;
                            }
                            p = q;
                            continue;
                        }
                        ++p;
                        end = p;
                    }
                    value.assign(start, size_t(end - start));
                }
            }
        }

        // A token with no name, such as a bare "=5", is parsed and then discarded.
        if (nameLength == 0) continue;
        Record *r = FindOrAdd(name, nameLength);
        // '+' appends ",value" only to a non-empty value, and an empty new value still adds the
        // comma; otherwise, and for '-', '/' or no prefix, the value is replaced.
        if (prefix == '+' && r->value.Length() > 0) {
            // The room grows by doubling, so that a long run of appends
            // costs time in proportion to the text, not to its square.
            const size_t needed = size_t(r->value.Length()) + 1 + value.size();
            if (needed > size_t(r->value.Capacity())) {
                const size_t doubled = 2 * size_t(r->value.Capacity());
                r->value.Reserve(int(std::min<size_t>(std::max(needed, doubled), size_t(0x7FFFFF00))), true);
            }
            r->value += String(",", 1);
            if (!value.empty()) r->value += String(value.c_str(), int(value.size()));
        } else {
            r->value = String(value.c_str(), int(value.size()));
        }
        // A value set or extended here rewinds iteration: GetNext returns false until
        // SetSeparators is called again.
        r->cursor = -1;
    }
}

bool Options::Get(const char *name) const { return Find(name) != nullptr; }

bool Options::Get(const char *name, String &value) const {
    const Record *r = Find(name);
    if (!r) return false;
    value = r->value;
    return true;
}

bool Options::Get(const char *name, int &value, int def) const {
    const Record *r = Find(name);
    if (!r) {
        value = def;
        return false;
    }
    value = ToInt(r->value);
    return true;
}

// A bare option (empty value) or unrecognised text yields the opposite of def; text starting with
// '-', "false" and "off" give false, and '+', "true" and "on" give true. The result only tells
// whether the option exists.
bool Options::GetBool(const char *name, bool def, bool &value) const {
    const Record *r = Find(name);
    if (!r) {
        value = def;
        return false;
    }
    const char *v = r->value;
    if (!v || !*v) {
        value = !def;
    } else if (*v == '-' || EqualsIgnoreCase(v, "false") || EqualsIgnoreCase(v, "off")) {
        value = false;
    } else if (*v == '+' || EqualsIgnoreCase(v, "true") || EqualsIgnoreCase(v, "on")) {
        value = true;
    } else {
        value = !def;
    }
    return true;
}

void Options::SetSeparators(const char *name, const char *separators) {
    Record *r = Find(name);
    if (!r) return;
    r->separators = String(separators ? separators : "");
    r->cursor = 0;
}

// Each call returns the next item with trailing blanks trimmed, then moves the cursor past the
// following blanks and separators, so "a, b,,c" yields a, b and c. A value that starts with a
// separator yields nothing, and NUL never counts as a separator.
bool Options::GetNext(const char *name, String &value) {
    Record *r = Find(name);
    if (!r || r->cursor < 0) return false;
    const char *text = r->value;
    const int length = r->value.Length();
    if (!text || r->cursor >= length) return false;
    const char *seps = r->separators;
    if (!seps) seps = "";
    auto isSeparator = [seps](char c) { return c != 0 && std::strchr(seps, c) != nullptr; };

    int start = r->cursor;
    int end = start;
    while (end < length && !isSeparator(text[end])) ++end;
    int itemEnd = end;
    while (itemEnd > start && IsBlank(text[itemEnd - 1])) --itemEnd;
    if (itemEnd == start) return false;

    int next = end;
    while (next < length && (IsBlank(text[next]) || isSeparator(text[next]))) ++next;
    r->cursor = next;
    value = String(text + start, itemEnd - start);
    return true;
}

bool Options::GetNext(const char *name, int &value) {
    String item;
    if (!GetNext(name, item)) return false;
    value = ToInt(item);
    return true;
}

// Example: "/opt/vok/Game_7s.bin" gives "Game"; both '/' and '\' count as folder separators, and
// only the last extension is removed.
std::string Options::ModuleName(const char *modulePath) {
    if (!modulePath) return std::string();
    std::string path(modulePath);
    size_t slash = path.find_last_of("/\\");
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = file.rfind('.');
    if (dot != std::string::npos) file.resize(dot);
    if (file.size() >= 3 && file.compare(file.size() - 3, 3, "_7s") == 0) file.resize(file.size() - 3);
    return file;
}

void Options::LoadFile(const std::string &path) {
    std::string bytes;
    // A path that exists but is not a regular file, such as a folder, is recorded in notRegular_;
    // a missing file is skipped silently.
    if (!KernelFileIO::LoadWholeFile(path.c_str(), bytes)) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) notRegular_.push_back(path);
        return;
    }
    // A UTF-16 little-endian byte-order mark selects conversion to UTF-8 with the mark dropped;
    // any other content is parsed as it is, up to its first NUL byte.
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        std::string text =
            Utf16LEBytesToUtf8(reinterpret_cast<const uint8_t *>(bytes.data()) + 2, bytes.size() - 2);
        ProcessRaw(text.c_str());
    } else {
        ProcessRaw(bytes.c_str());
    }
}

// For name "Vok" and executable "Game", this reads the environment variables Options, VokOptions
// and GameOptions, then VokOptions.txt and GameOptions.txt from the program folder, then again
// from the working folder when that folder differs, and finally raw.
void Options::Init(const char *name, const char *raw) {
    const std::string nOptions = std::string(name ? name : "") + "Options";
    const std::string mOptions = ModuleName(Platform::ExecutablePath().c_str()) + "Options";
    // useM is false when the two names match ignoring case, so the same variable and files are not
    // read twice.
    const bool useM = !EqualsIgnoreCase(nOptions.c_str(), mOptions.c_str());

    ProcessRaw(std::getenv("Options"));
    // An empty name makes nOptions plain "Options", which was already read on the line above.
    if (!EqualsIgnoreCase(nOptions.c_str(), "Options")) ProcessRaw(std::getenv(nOptions.c_str()));
    if (useM && !EqualsIgnoreCase(mOptions.c_str(), "Options")) ProcessRaw(std::getenv(mOptions.c_str()));

    const std::string programFolder = Platform::ExecutableFolder();
    const std::string workingFolder = WorkingFolder();
    auto loadFrom = [&](const std::string &folder) {
        const std::string base = WithSeparator(folder);
        LoadFile(base + nOptions + ".txt");
        if (useM) LoadFile(base + mOptions + ".txt");
    };
    if (!programFolder.empty()) loadFrom(programFolder);
    if (!workingFolder.empty() && (programFolder.empty() || !SameFolder(programFolder, workingFolder)))
        loadFrom(workingFolder);

    ProcessRaw(raw ? raw : "");
}

} // namespace Vok
