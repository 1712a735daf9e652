// End-to-end test harness: case file parser, install tree, process runner
// and comparison. The case file format is described in harness.h.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace e2e {

// ---------------------------------------------------------------- texts

void Text::AddLiteral(const std::string &bytes) {
    // Empty bytes add nothing, and bytes that follow a literal piece join it, so a Text never
    // holds an empty literal and never holds two literals side by side. Adding "a" and then "b"
    // leaves one piece "ab".
    if (bytes.empty()) return;
    if (!pieces_.empty() && !pieces_.back().placeholder)
        pieces_.back().value += bytes;
    else
        pieces_.push_back({false, bytes});
}

// Placeholders are never merged: two in a row stay two pieces, and each is expanded on its own.
void Text::AddPlaceholder(const std::string &name) { pieces_.push_back({true, name}); }

// Re-adds each piece through AddLiteral and AddPlaceholder rather than copying the vector, so a
// literal at the end of this text and one at the start of `other` become one piece. Appending
// ("y", {bin}) to "x" gives ("xy", {bin}).
void Text::Append(const Text &other) {
    for (const Piece &p : other.pieces_) {
        if (p.placeholder)
            AddPlaceholder(p.value);
        else
            AddLiteral(p.value);
    }
}

// True when any placeholder other than {src} appears. The parser's own Places fill only `src`, so
// this is how fixture paths are held to {src} before any case folder exists.
bool Text::NeedsCase() const {
    for (const Piece &p : pieces_)
        if (p.placeholder && p.value != "src") return true;
    return false;
}

// A plain scan by name. RunStep uses it to find {port} in texts that would be expanded before a
// peer has set `places.port`.
bool Text::Uses(const std::string &name) const {
    for (const Piece &p : pieces_)
        if (p.placeholder && p.value == name) return true;
    return false;
}

// Builds the result piece by piece from `places`. Any placeholder name not matched by the four
// branches falls to `places.src`; SplitWords admits only root, bin, case, src and port, so that
// last branch serves {src}. With root "/t/c/root", ({root}, "/x") expands to "/t/c/root/x".
std::string Text::Expand(const Places &places) const {
    std::string out;
    for (const Piece &p : pieces_) {
        if (!p.placeholder)
            out += p.value;
        else if (p.value == "root")
            out += places.root;
        else if (p.value == "bin")
            out += places.bin;
        else if (p.value == "case")
            out += places.caseDir;
        else if (p.value == "port")
            out += places.port;
        else
            out += places.src;
    }
    return out;
}

// Splits only when `sep` lies in the leading literal piece. A text that starts with a placeholder,
// or whose first literal holds no `sep`, gives false even when `sep` comes later. "A=b{root}"
// gives head "A" and rest ("b", {root}). `env NAME=VALUE` relies on this so the name is always
// plain bytes.
bool Text::SplitLiteralPrefix(char sep, std::string &head, Text &rest) const {
    if (pieces_.empty() || pieces_[0].placeholder) return false;
    size_t at = pieces_[0].value.find(sep);
    if (at == std::string::npos) return false;
    head = pieces_[0].value.substr(0, at);
    // `rest` is reset so nothing the caller held stays in it. AddLiteral drops an empty remainder,
    // so "A={bin}" leaves `rest` with the placeholder alone.
    rest = Text();
    rest.AddLiteral(pieces_[0].value.substr(at + 1));
    for (size_t i = 1; i < pieces_.size(); ++i) {
        if (pieces_[i].placeholder)
            rest.AddPlaceholder(pieces_[i].value);
        else
            rest.AddLiteral(pieces_[i].value);
    }
    return true;
}

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Returns -1 for any byte that is not a hex digit; the \x escape treats that as a fault. Both
// letter cases are read.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of a placeholder-shaped run `{letters}` at s[i], or 0.
size_t PlaceholderShape(const std::string &s, size_t i) {
    // Needs at least one lowercase letter and then a closing brace. "{}", "{Root}" and an unclosed
    // "{ab" all give 0; at "{bin}x" it gives 5. This checks the shape only, and KnownPlaceholder
    // decides whether the name is accepted.
    if (i >= s.size() || s[i] != '{') return 0;
    size_t j = i + 1;
    while (j < s.size() && IsLower(s[j])) ++j;
    if (j == i + 1 || j >= s.size() || s[j] != '}') return 0;
    return j + 1 - i;
}

// These five names are the only ones SplitWords accepts; Text::Expand maps them to the fields of
// Places.
bool KnownPlaceholder(const std::string &name) {
    return name == "root" || name == "bin" || name == "case" || name == "src" || name == "port";
}

} // namespace

// Produces the quoted form that SplitWords reads back to the same bytes; reports use it through
// Show and Quoted. Control bytes and bytes from 0x7f up become \xNN with upper-case digits: byte
// 0xC3 becomes "\xC3", which HexValue reads in either case.
std::string Escape(const std::string &bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Only a starting capacity; each escape grows the string further as needed.
    out.reserve(bytes.size() + 8);
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        // A brace that does not open a {letters} run reads back as a plain byte, so it is left
        // bare. "{1}" stays as it is, while "{x}" becomes "\{x}".
        case '{':
            // Only where a case file would read a placeholder.
            out += PlaceholderShape(bytes, i) ? "\\{" : "{";
            break;
        default:
            // Printable ASCII other than the cases above is copied unchanged.
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                out += "\\x";
                // The high four bits give the first hex digit and the low four the second, so 0x0A
                // would be "0A" if it were not already caught as '\n'.
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
    }
    return out;
}

// Maps every byte outside [A-Za-z0-9_] to '_', one byte at a time, so a multi-byte character
// becomes several underscores. Different names can give the same result: "a-b" and "a b" both give
// "a_b". The parser and LoadCaseFolder check test names for such clashes.
std::string SanitizeName(const std::string &name) {
    std::string out = name;
    for (char &c : out) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_';
        if (!ok) c = '_';
    }
    return out;
}

// ---------------------------------------------------------------- parser

namespace {

// One blank-separated word of a line, after its quotes, escapes and placeholders have been read.
struct Word {
    // Literal pieces and placeholders in their order; expectations and paths expand it later.
    Text text;
    // Collects only the literal bytes, with placeholders left out. Error messages show it even
    // when the word is not plain.
    std::string literal;    // the bytes when the word is plain
    bool plain = true;      // no quotes and no placeholders
    // Cleared by any byte outside quotes, so `"a"b` is not quoted-only; Texts requires this for
    // every text word.
    bool quotedOnly = true; // made only of quoted strings
};

// Splits one line into words. Returns false with a message on a fault.
bool SplitWords(const std::string &line, std::vector<Word> &words, std::string &error) {
    // Each pass of the outer loop reads one word. It returns only at the end of the line, at a '#'
    // where a word would start, or on a fault.
    size_t i = 0;
    const size_t n = line.size();
    while (true) {
        while (i < n && IsBlank(line[i])) ++i;
        // '#' starts a comment only where a word would begin. Inside a word, as in a#b, or inside
        // quotes it is an ordinary byte.
        if (i >= n || line[i] == '#') return true;
        Word w;
        // Literal bytes wait here so that quoted and unquoted parts of one word join into a single
        // literal piece. The flush lambda runs before each placeholder and at the end of the word.
        std::string pending; // literal bytes not yet added to w.text
        auto flush = [&] {
            w.text.AddLiteral(pending);
            w.literal += pending;
            pending.clear();
        };
        // `at` and `len` come from PlaceholderShape, and the name excludes the braces. An unknown
        // name is a fault, not literal text, whether or not it is quoted.
        auto placeholder = [&](size_t at, size_t len) -> bool {
            std::string name = line.substr(at + 1, len - 2);
            if (!KnownPlaceholder(name)) {
                error = "unknown placeholder {" + name +
                        "} (known: {root} {bin} {case} {src} {port}; write \\{ in quotes for a brace)";
                return false;
            }
            flush();
            w.text.AddPlaceholder(name);
            w.plain = false;
            return true;
        };
        // A word runs until an unquoted blank, and quotes join their parts into it: a"b c"d is one
        // word holding "ab cd".
        while (i < n && !IsBlank(line[i])) {
            char c = line[i];
            if (c == '"') {
                // Any quote makes the word non-plain, so a quoted directive, program name or
                // number is refused later.
                w.plain = false;
                ++i;
                bool closed = false;
                while (i < n) {
                    c = line[i];
                    if (c == '"') {
                        closed = true;
                        ++i;
                        break;
                    }
                    if (c == '\\') {
                        // A backslash as the last byte of the line leaves the loop with `closed`
                        // still false, which is reported as an unterminated string.
                        if (i + 1 >= n) break;
                        char e = line[i + 1];
                        i += 2;
                        switch (e) {
                        case 'n': pending += '\n'; break;
                        case 'r': pending += '\r'; break;
                        case 't': pending += '\t'; break;
                        case 'a': pending += '\a'; break;
                        case 'b': pending += '\b'; break;
                        case 'f': pending += '\f'; break;
                        case 'v': pending += '\v'; break;
                        case '\\': pending += '\\'; break;
                        case '"': pending += '"'; break;
                        case '\'': pending += '\''; break;
                        case '{': pending += '{'; break;
                        // A \0 followed by an octal digit is refused, so "\012" cannot silently
                        // mean a NUL byte and then "12". A lone \0 gives one NUL byte.
                        case '0':
                            if (i < n && line[i] >= '0' && line[i] <= '7') {
                                error = "octal escapes are not read; write \\xNN";
                                return false;
                            }
                            pending += '\0';
                            break;
                        // Exactly two hex digits must follow: "\x41" gives 'A', while "\x4g" or a
                        // \x at the end of the line is a fault.
                        case 'x': {
                            int hi = i < n ? HexValue(line[i]) : -1;
                            int lo = i + 1 < n ? HexValue(line[i + 1]) : -1;
                            if (hi < 0 || lo < 0) {
                                error = "\\x needs exactly two hex digits";
                                return false;
                            }
                            pending += static_cast<char>(hi * 16 + lo);
                            i += 2;
                            break;
                        }
                        default:
                            error = std::string("unknown escape \\") + e;
                            return false;
                        }
                        // Skips the placeholder test for the escaped byte. After "\{bin}" the
                        // index is on 'b', so the rest reads as the plain bytes "bin}".
                        continue;
                    }
                    // Placeholders work inside quotes too; only \{ gives a literal brace there.
                    if (size_t len = PlaceholderShape(line, i)) {
                        if (!placeholder(i, len)) return false;
                        i += len;
                        continue;
                    }
                    pending += c;
                    ++i;
                }
                if (!closed) {
                    error = "unterminated quoted string";
                    return false;
                }
                // After the closing quote the same word goes on, so unquoted bytes or another
                // quoted part may follow with no blank.
                continue;
            }
            // A byte outside quotes, so the word is no longer quoted-only.
            w.quotedOnly = false;
            if (size_t len = PlaceholderShape(line, i)) {
                if (!placeholder(i, len)) return false;
                i += len;
                continue;
            }
            pending += c;
            ++i;
        }
        // An empty pair of quotes still makes a word: empty text, not plain, and quoted-only.
        flush();
        words.push_back(std::move(w));
    }
}

// Accepts only a plain word of 1 to 10 ASCII digits, so no sign, blank or quote. Leading zeros are
// read as decimal: "007" gives 7, and "0300" is 300, which falls outside 0..255.
bool ParseNumber(const Word &w, int min, int max, int &value) {
    if (!w.plain || w.literal.empty() || w.literal.size() > 10) return false;
    for (char c : w.literal)
        if (!IsDigit(c)) return false;
    long v = std::strtol(w.literal.c_str(), nullptr, 10);
    // The range check comes before the narrowing to int, so the cast below always gets a value
    // between min and max.
    if (v < min || v > max) return false;
    value = static_cast<int>(v);
    return true;
}

// True when a component of the path is "..".
bool HasDotDot(const fs::path &path) {
    for (const fs::path &part : path)
        if (part == "..") return true;
    return false;
}

// Letters, digits and '_' only, with no leading digit, so the name can never hold '='.
bool ValidEnvName(const std::string &name) {
    if (name.empty() || IsDigit(name[0])) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_')) return false;
    return true;
}

// '/' is not among the allowed bytes, so `run` always names a file directly inside the install
// tree's bin folder; "." and ".." are refused.
bool ValidProgramName(const std::string &name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// The file must be a regular file, following links, before it is opened. A folder or FIFO gives an
// error rather than a blocking read. The whole file is read in binary.
bool ReadFileBytes(const std::string &path, std::string &bytes, std::string &error) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        error = "not a readable file: " + path;
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    bytes = ss.str();
    return true;
}

// Holds the state of one case file. Line handles each line: setup directives gather in
// pendingFiles_, env_, cwd_, timeout_ and fileSizeLimit_ until a `run` copies them into a new
// Step, and expectations attach to the last Step. FinishCase checks a case when the next header or
// the end of the text closes it.
class Parser {
public:
    // The stem is the label's file name without a trailing ".cases" and prefixes every test name:
    // "dir/x.cases" gives "x". A name that is just ".cases" keeps all six bytes, because the size
    // must exceed 6.
    Parser(const std::string &label, const std::string &fixtureBase, const std::string &src)
        : label_(label), fixtureBase_(fixtureBase) {
        srcPlaces_.src = src;
        std::string stem = fs::path(label).filename().string();
        if (stem.size() > 6 && stem.compare(stem.size() - 6, 6, ".cases") == 0) stem.resize(stem.size() - 6);
        stem_ = stem;
    }

    // Splits the text on '\n'. Cases reach `out` only when the whole text parses, so a fault adds
    // nothing to it.
    bool Parse(const std::string &text, std::vector<Case> &out, std::string &error) {
        size_t pos = 0;
        int lineNo = 0;
        // The `<=` together with the break below makes a last line without '\n' still count. Text
        // ending in '\n' ends with one more empty line, which does nothing.
        while (pos <= text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            ++lineNo;
            if (lineNo == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
            // A trailing '\r' is removed, so files with "\r\n" line ends read the same.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string message;
            if (!Line(line, lineNo, message)) {
                // errorLine_ is nonzero only after FinishCase failed. A header that closes a
                // faulty case then reports the earlier line where that case's fault lies, not the
                // header's line.
                error = label_ + ":" + std::to_string(errorLine_ ? errorLine_ : lineNo) + ": " + message;
                return false;
            }
            if (end == text.size()) break;
        }
        std::string message;
        if (!FinishCase(message)) {
            // Closes the last case of the file, which no later header closes.
            error = label_ + ":" + std::to_string(errorLine_) + ": " + message;
            return false;
        }
        if (cases_.empty()) {
            error = label_ + ":1: the file holds no case";
            return false;
        }
        for (Case &c : cases_) out.push_back(std::move(c));
        return true;
    }

private:
    // Always returns false, so `return Fail(...)` records the message and ends the line's handling
    // in one step.
    bool Fail(std::string &message, const std::string &text) {
        message = text;
        return false;
    }

    // A relative path is joined to fixtureBase_, and an absolute one is kept. The bytes are read
    // now and stored as one literal, so braces inside a fixture are never placeholders, and the
    // run uses the bytes as they were when the case file was parsed.
    bool Fixture(const Word &w, Text &content, std::string &message) {
        if (w.text.NeedsCase()) return Fail(message, "a fixture path may use only {src}");
        std::string path = w.text.Expand(srcPlaces_);
        if (path.empty()) return Fail(message, "empty fixture path");
        if (path[0] != '/') path = fixtureBase_ + "/" + path;
        std::string bytes, why;
        if (!ReadFileBytes(path, bytes, why)) return Fail(message, "fixture: " + why);
        content.AddLiteral(bytes);
        return true;
    }

    // Every word from `from` on must be wholly quoted. Words join with nothing between them, so
    // `out "a" "b"` expects "ab", and placeholders are kept for later expansion.
    bool Texts(const std::vector<Word> &words, size_t from, Text &text, std::string &message) {
        for (size_t i = from; i < words.size(); ++i) {
            if (!words[i].quotedOnly)
                return Fail(message, "expected a double-quoted text, got `" + words[i].literal + "`");
            text.Append(words[i].text);
        }
        return true;
    }

    // Keeps the first setup line since the last run. `run` clears it, so a nonzero value at
    // FinishCase means setup that no run follows.
    void MarkSetup(int lineNo) {
        if (!setupLine_) setupLine_ = lineNo;
    }

    bool Line(const std::string &line, int lineNo, std::string &message) {
        size_t first = 0;
        while (first < line.size() && IsBlank(line[first])) ++first;
        if (first < line.size() && line[first] == '[') {
            size_t close = line.find(']', first);
            if (close == std::string::npos) return Fail(message, "case header without `]`");
            size_t rest = close + 1;
            while (rest < line.size() && IsBlank(line[rest])) ++rest;
            // Only blanks and a comment may follow the closing bracket.
            if (rest < line.size() && line[rest] != '#') return Fail(message, "text after the case header");
            // The name runs to the first ']', so it can never hold one; blanks at both ends are
            // trimmed.
            std::string name = line.substr(first + 1, close - first - 1);
            while (!name.empty() && IsBlank(name.front())) name.erase(0, 1);
            while (!name.empty() && IsBlank(name.back())) name.pop_back();
            if (name.empty()) return Fail(message, "empty case name");
            // The previous case is closed first, so its faults are reported before anything about
            // the new header.
            if (!FinishCase(message)) return false;
            // Exact repeats are caught here; different names that SanitizeName turns into the same
            // test name are caught just below.
            if (!names_.insert(name).second) return Fail(message, "case [" + name + "] appears twice");
            std::string testName = SanitizeName(stem_ + "_" + name);
            auto known = testNames_.find(testName);
            if (known != testNames_.end())
                return Fail(message, "case [" + name + "] has the same test name " + testName + " as [" +
                                         known->second + "]");
            testNames_[testName] = name;
            // Setup never carries from one case to the next: the defaults are 60 s, no file size
            // limit (-1), no cwd, no variables and no peer.
            open_ = true;
            current_ = Case();
            current_.file = label_;
            current_.line = lineNo;
            current_.name = name;
            current_.testName = testName;
            pendingFiles_.clear();
            peerLine_ = 0;
            env_.clear();
            cwd_.reset();
            timeout_ = 60;
            fileSizeLimit_ = -1;
            setupLine_ = 0;
            return true;
        }

        std::vector<Word> words;
        if (!SplitWords(line, words, message)) return false;
        // A blank line or one holding only a comment.
        if (words.empty()) return true;
        // A quoted or placeholder-bearing first word is refused, so a directive is always bare
        // bytes.
        if (!words[0].plain) return Fail(message, "a line must start with a directive");
        const std::string &d = words[0].literal;
        if (!open_) return Fail(message, "`" + d + "` before the first [case]");
        // Expectations apply to this step. The pointer is used only before the `run` branch adds a
        // step, so it never outlives a reallocation.
        Step *step = current_.steps.empty() ? nullptr : &current_.steps.back();
        const size_t argc = words.size() - 1;

        // All five kinds take their path from word 1, which may use placeholders and quotes.
        if (d == "file" || d == "program" || d == "file-from" || d == "remove" || d == "fifo") {
            FileSetup f;
            f.line = lineNo;
            if (d == "file" || d == "program") {
                if (argc < 2) return Fail(message, "usage: " + d + " PATH \"TEXT\"");
                if (!Texts(words, 2, f.content, message)) return false;
                // `program` differs from `file` only in this flag: RunStep removes what stands at
                // the path first and then makes the file executable.
                f.exec = d == "program";
            } else if (d == "file-from") {
                if (argc != 2) return Fail(message, "usage: file-from PATH FIXTURE");
                if (!Fixture(words[2], f.content, message)) return false;
            } else if (d == "fifo") {
                if (argc != 1) return Fail(message, "usage: fifo PATH");
                f.fifo = true;
            } else {
                if (argc != 1) return Fail(message, "usage: remove PATH");
                f.remove = true;
            }
            // A path can still expand to nothing, as `file "" "x"` does; Empty catches that here.
            f.path = words[1].text;
            if (f.path.Empty()) return Fail(message, "empty path");
            // Waits for the next `run`, which takes the list and clears it. Files are therefore
            // made just before that run, in the order they were written.
            pendingFiles_.push_back(std::move(f));
            MarkSetup(lineNo);
            return true;
        }
        // The script must be a plain relative path without `..`, read below the source tree. There
        // is at most one peer per case; peerLine_ is reset by each header.
        if (d == "peer") {
            if (argc < 1) return Fail(message, "usage: peer SCRIPT ARGS...");
            const Word &script = words[1];
            if (!script.plain || script.literal.empty() || script.literal[0] == '/' || HasDotDot(script.literal))
                return Fail(message, "the peer script is a path below the source tree without `..`");
            if (peerLine_) return Fail(message, "one `peer` per case (the first is on line " + std::to_string(peerLine_) + ")");
            peerLine_ = lineNo;
            FileSetup f;
            f.line = lineNo;
            f.peer = true;
            f.path = script.text;
            // The arguments stay as Texts and expand when the peer starts, so they may use {case},
            // {root} or {bin}.
            for (size_t i = 2; i < words.size(); ++i) f.args.push_back(words[i].text);
            pendingFiles_.push_back(std::move(f));
            MarkSetup(lineNo);
            return true;
        }
        // A later `env` for the same name replaces the value in its first position. Unlike pending
        // files, env_ is not cleared by `run`, so a variable applies to every later run of the
        // case.
        if (d == "env") {
            if (argc != 1) return Fail(message, "usage: env NAME=VALUE (quote a value with blanks)");
            std::string name;
            Text value;
            if (!words[1].text.SplitLiteralPrefix('=', name, value)) return Fail(message, "usage: env NAME=VALUE");
            if (!ValidEnvName(name)) return Fail(message, "bad variable name `" + name + "`");
            auto it = std::find_if(env_.begin(), env_.end(), [&](const auto &p) { return p.first == name; });
            if (it != env_.end())
                it->second = value;
            else
                env_.emplace_back(name, value);
            MarkSetup(lineNo);
            return true;
        }
        // Like env, the cwd stays set for all later runs of the case.
        if (d == "cwd") {
            if (argc != 1) return Fail(message, "usage: cwd PATH");
            if (words[1].text.Empty()) return Fail(message, "empty path");
            cwd_ = words[1].text;
            MarkSetup(lineNo);
            return true;
        }
        // The timeout also stays in force for later runs until changed.
        if (d == "timeout") {
            int seconds = 0;
            if (argc != 1 || !ParseNumber(words[1], 1, 86400, seconds))
                return Fail(message, "usage: timeout SECONDS (1..86400)");
            timeout_ = seconds;
            MarkSetup(lineNo);
            return true;
        }
        if (d == "filesize") {
            int bytes = 0;
            // 1 << 30 is 1073741824. 0 is accepted, and then the program cannot grow any file.
            if (argc != 1 || !ParseNumber(words[1], 0, 1 << 30, bytes))
                return Fail(message, "usage: filesize BYTES (0..1073741824)");
            fileSizeLimit_ = bytes;
            MarkSetup(lineNo);
            return true;
        }
        if (d == "run") {
            if (argc < 1) return Fail(message, "usage: run PROGRAM ARGS...");
            if (!words[1].plain || !ValidProgramName(words[1].literal))
                return Fail(message, "bad program name `" + words[1].literal + "`");
            // Every run needs its `status` before the next `run` starts; FinishCase checks the
            // last run.
            if (step && !step->status)
                return Fail(message, "the run on line " + std::to_string(step->line) + " has no `status`");
            Step s;
            s.line = lineNo;
            // After the move, clear leaves the list certainly empty for the next run's files.
            s.files = std::move(pendingFiles_);
            pendingFiles_.clear();
            // The current setup is copied into the step, so later changes reach only later runs.
            s.env = env_;
            s.cwd = cwd_;
            s.timeoutSeconds = timeout_;
            s.fileSizeLimit = fileSizeLimit_;
            s.program = words[1].literal;
            for (size_t i = 2; i < words.size(); ++i) s.args.push_back(words[i].text);
            current_.steps.push_back(std::move(s));
            // Marks the setup so far as used by this run.
            setupLine_ = 0;
            return true;
        }

        // Everything else is an expectation of the most recent run.
        static const std::set<std::string> expectations = {"out", "out-file", "err", "err-file", "status",
                                                           "exists", "absent", "contains", "holds", "same"};
        if (!expectations.count(d)) return Fail(message, "unknown directive `" + d + "`");
        if (!step) return Fail(message, "`" + d + "` before the first `run` of the case");

        if (d == "out" || d == "err" || d == "out-file" || d == "err-file") {
            // The first letter picks the stream for the four directives.
            Expectation &e = d[0] == 'o' ? step->out : step->err;
            const std::string stream = d[0] == 'o' ? "out" : "err";
            // `out *` or `err *` means the stream is not compared; it must be the only line for
            // that stream in the run.
            if (argc == 1 && words[1].plain && words[1].literal == "*") {
                if (e.given || e.ignored)
                    return Fail(message, "`" + stream + " *` must be the only `" + stream + "` line of its run");
                e.ignored = true;
                return true;
            }
            if (e.ignored) return Fail(message, "`" + stream + " *` was given for this run already");
            // Only "out-file" and "err-file" are longer than three bytes; they read a fixture.
            if (d.size() > 3) {
                if (argc != 1) return Fail(message, "usage: " + d + " FIXTURE");
                if (!Fixture(words[1], e.text, message)) return false;
            } else {
                if (argc < 1) return Fail(message, "usage: " + d + " \"TEXT\" (or " + d + " *)");
                if (!Texts(words, 1, e.text, message)) return false;
            }
            e.given = true;
            return true;
        }
        if (d == "status") {
            if (step->status) return Fail(message, "a second `status` for one run");
            ExpectedStatus st;
            // First tries `status N` for an exit status from 0 to 255, then `status signal N` for
            // a signal from 1 to 64.
            if (argc == 1 && ParseNumber(words[1], 0, 255, st.value)) {
                step->status = st;
                return true;
            }
            if (argc == 2 && words[1].plain && words[1].literal == "signal" && ParseNumber(words[2], 1, 64, st.value)) {
                st.signal = true;
                step->status = st;
                return true;
            }
            return Fail(message, "usage: status N (0..255) or status signal N (1..64)");
        }
        // Each remaining directive becomes one Check, which Compare runs after the process ends,
        // in the order written.
        Check check;
        check.line = lineNo;
        if (d == "exists" || d == "absent") {
            if (argc != 1) return Fail(message, "usage: " + d + " PATH");
            check.kind = d == "exists" ? Check::Exists : Check::Absent;
        } else if (d == "same") {
            if (argc != 2) return Fail(message, "usage: same PATH PATH");
            check.kind = Check::Same;
            // The second path of `same` is held in `other`; word 1 becomes the first path below.
            check.other = words[2].text;
            if (check.other.Empty()) return Fail(message, "empty path");
        } else {
            // `contains` looks for the text anywhere in the file; `holds` needs the file to equal
            // the text exactly.
            if (argc < 2) return Fail(message, "usage: " + d + " PATH \"TEXT\"");
            check.kind = d == "holds" ? Check::Holds : Check::Contains;
            if (!Texts(words, 2, check.text, message)) return false;
        }
        check.path = words[1].text;
        if (check.path.Empty()) return Fail(message, "empty path");
        step->checks.push_back(std::move(check));
        return true;
    }

    // Closes the open case. On a fault, `errorLine_` names the line at fault.
    bool FinishCase(std::string &message) {
        // Does nothing before the first header; open_ is cleared first, so a second call does
        // nothing.
        if (!open_) return true;
        open_ = false;
        auto at = [&](int line, const std::string &text) {
            errorLine_ = line;
            message = text;
            return false;
        };
        // The checks run in this order: the case has a run, no setup follows the last run, and the
        // last run has a status.
        if (current_.steps.empty()) return at(current_.line, "case [" + current_.name + "] has no `run`");
        if (setupLine_) return at(setupLine_, "setup after the last `run` of the case applies to no run");
        if (!current_.steps.back().status) return at(current_.steps.back().line, "the run has no `status`");
        cases_.push_back(std::move(current_));
        return true;
    }

    std::string label_, fixtureBase_, stem_;
    Places srcPlaces_;
    std::vector<Case> cases_;
    std::set<std::string> names_;
    std::map<std::string, std::string> testNames_;
    bool open_ = false;
    Case current_;
    std::vector<FileSetup> pendingFiles_;
    std::vector<std::pair<std::string, Text>> env_;
    std::optional<Text> cwd_;
    int timeout_ = 60;
    int64_t fileSizeLimit_ = -1;
    int setupLine_ = 0;
    int errorLine_ = 0;
    int peerLine_ = 0;
};

} // namespace

// Uses one fresh Parser per text, so names and test names are checked only within the file;
// LoadCaseFolder checks across files.
bool ParseCases(const std::string &text, const std::string &label, const std::string &fixtureBase,
                const std::string &src, std::vector<Case> &out, std::string &error) {
    Parser p(label, fixtureBase, src);
    return p.Parse(text, out, error);
}

// Reads the *.cases regular files directly in `folder`, without going down into subfolders, sorted
// by path so the order is stable. A file that cannot be read or parsed adds one error and none of
// its cases. A test name seen in an earlier file keeps that case and reports the later one.
std::vector<Case> LoadCaseFolder(const std::string &folder, const std::string &fixtureBase,
                                 const std::string &src, std::vector<std::string> &errors) {
    std::vector<Case> cases;
    std::vector<std::string> files;
    std::error_code ec;
    // Listing stops at the first error, and the check below reports it.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path &p = it->path();
        // The entry's is_regular_file follows links, so a link to a case file counts.
        if (p.extension() == ".cases" && it->is_regular_file(ec)) files.push_back(p.string());
    }
    if (ec) {
        errors.push_back(folder + ": cannot list the case folder: " + ec.message());
        return cases;
    }
    if (files.empty()) {
        errors.push_back(folder + ": no *.cases file");
        return cases;
    }
    std::sort(files.begin(), files.end());
    std::map<std::string, std::string> seen; // test name -> where
    for (const std::string &file : files) {
        std::string text, why;
        if (!ReadFileBytes(file, text, why)) {
            errors.push_back(file + ":1: " + why);
            continue;
        }
        std::vector<Case> parsed;
        std::string error;
        if (!ParseCases(text, file, fixtureBase, src, parsed, error)) {
            errors.push_back(error);
            continue;
        }
        for (Case &c : parsed) {
            std::string where = c.file + ":" + std::to_string(c.line);
            auto known = seen.find(c.testName);
            if (known != seen.end()) {
                errors.push_back(where + ": test name " + c.testName + " is also used at " + known->second);
                continue;
            }
            seen[c.testName] = where;
            cases.push_back(std::move(c));
        }
    }
    return cases;
}

// ---------------------------------------------------------------- processes

std::string ProcessEnd::Describe(int timeoutSeconds) const {
    // NotStarted falls through to the error text. RunProcess also uses it for a failed wait and an
    // unknown wait status.
    switch (kind) {
    case Exited: return "exit status " + std::to_string(value);
    case Signaled: return "signal " + std::to_string(value);
    case TimedOut: return "timed out after " + std::to_string(timeoutSeconds) + " s (killed)";
    case NotStarted: break;
    }
    return "not started: " + error;
}

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor. Close can run more than once, and the destructor closes the descriptor on
// every return path of RunProcess and StartPeer.
struct Fd {
    int fd = -1;
    ~Fd() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Starts argv in cwd in a process group of its own (so killing the group
// ends what it started too), with no blocked signals and default handlers,
// standard input /dev/null and standard output and error on outFd and
// errFd; argv[0] is looked up on PATH when `search`. 0 or the error number.
int Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &cwd,
          int outFd, int errFd, bool search, pid_t &pid) {
    // The file actions run in the child in this order: stdin from /dev/null, the two outputs, then
    // the change of folder.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads standard input sees its end at once; the fixture's `stdin` action
    // prints "stdin 0 bytes".
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the new descriptors 1 and 2, so the pipe ends survive the exec
    // even though pipe2 opened them O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // On glibc 2.34 and later, every other descriptor from 3 up is closed in the child; elsewhere
    // only close-on-exec descriptors close.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // SETPGROUP with group 0 makes the child lead a new group whose id is its pid. kill(-pid)
    // later relies on this to reach the child and what it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // SIGKILL and SIGSTOP cannot have their action changed, so they are left out of the set that
    // is reset to default.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<char *> argvP, envP;
    // exec takes char pointers. The strings belong to `argv` and `env`, which outlive the call.
    for (const std::string &a : argv) argvP.push_back(const_cast<char *>(a.c_str()));
    argvP.push_back(nullptr);
    for (const std::string &e : env) envP.push_back(const_cast<char *>(e.c_str()));
    envP.push_back(nullptr);
    const int rc = search ? ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, argvP.data(), envP.data())
                          : ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, argvP.data(), envP.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

} // namespace

// Runs one program with pipes on both outputs, collects them until both close or the deadline
// passes, then reaps the program. On timeout, the program's whole group is killed.
ProcessResult RunProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &cwd, int64_t timeoutMs, int64_t fileSizeLimit) {
    ProcessResult r;
    if (argv.empty()) {
        r.end.error = "no program";
        return r;
    }
    int outPipe[2], errPipe[2];
    // Opened close-on-exec so later spawns do not inherit these ends.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        r.end.error = std::string("pipe: ") + std::strerror(errno);
        return r;
    }
    // The Fd wrappers close every descriptor on each early return below.
    Fd outRead{outPipe[0]}, outWrite{outPipe[1]};
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        r.end.error = std::string("pipe: ") + std::strerror(errno);
        return r;
    }
    Fd errRead{errPipe[0]}, errWrite{errPipe[1]};

    // posix_spawn has no limit of its own: the child inherits this process's
    // limit, lowered only for the moment of the spawn (nothing here writes
    // a file meanwhile).
    struct rlimit savedLimit;
    // The limit is applied only when one is asked for and the current limit can be read. Only the
    // soft limit is lowered, never raised: with a soft limit of 1 MiB, a request for 10 MiB stays
    // at 1 MiB.
    const bool limited = fileSizeLimit >= 0 && ::getrlimit(RLIMIT_FSIZE, &savedLimit) == 0;
    if (limited) {
        struct rlimit lower = savedLimit;
        if (savedLimit.rlim_cur == RLIM_INFINITY || rlim_t(fileSizeLimit) < savedLimit.rlim_cur)
            lower.rlim_cur = rlim_t(fileSizeLimit);
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    pid_t pid = -1;
    int rc = Spawn(argv, env, cwd, outWrite.fd, errWrite.fd, false, pid);
    // The saved limit returns at once after the spawn.
    if (limited) ::setrlimit(RLIMIT_FSIZE, &savedLimit);
    // The parent's copies of the write ends must close, or the reads below would never see end of
    // file and would wait until the deadline.
    outWrite.Close();
    errWrite.Close();
    // Spawn returns an error number, which strerror turns into the message.
    if (rc != 0) {
        r.end.kind = ProcessEnd::NotStarted;
        r.end.error = argv[0] + " in " + cwd + ": " + std::strerror(rc);
        return r;
    }

    // One deadline covers both the draining of output and the wait for the exit.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto remainingMs = [&]() -> int64_t {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    };
    bool timedOut = false;
    // One 64 KiB buffer serves both streams, since they are read one after the other.
    std::vector<char> buf(65536);
    struct Stream {
        Fd *fd;
        std::string *text;
        bool *cut;
    } streams[2] = {{&outRead, &r.out, &r.outCut}, {&errRead, &r.err, &r.errCut}};

    // Drain both pipes until both are closed (the program and everything it
    // started have let go of them), or until the time is up.
    while (outRead.fd >= 0 || errRead.fd >= 0) {
        // The time left is computed again each round, so the poll timeout shrinks as the deadline
        // nears.
        int64_t left = remainingMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[2];
        int count = 0;
        Stream *which[2];
        for (Stream &s : streams) {
            if (s.fd->fd < 0) continue;
            fds[count] = {s.fd->fd, POLLIN, 0};
            which[count++] = &s;
        }
        // The wait in ms is clamped to int, the type poll takes.
        int ready = ::poll(fds, count, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            timedOut = true; // cannot watch the pipes any more; do not wait blind
            break;
        }
        for (int k = 0; k < count; ++k) {
            // POLLHUP, POLLERR and POLLNVAL also lead to a read, and its 0 or error result closes
            // the stream.
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            ssize_t got = ::read(fds[k].fd, buf.data(), buf.size());
            // EINTR and EAGAIN only retry on the next round.
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // 0 means end of file. Other errors also close the stream, so the loop cannot spin on
            // a broken descriptor.
            if (got <= 0) {
                which[k]->fd->Close();
                continue;
            }
            std::string &text = *which[k]->text;
            // Output past kMaxCapture is still read, so the writer never blocks on a full pipe.
            // The surplus is dropped and the cut flag is set: once a text is at the limit, room is
            // 0 and every later read only sets the flag.
            size_t room = kMaxCapture - std::min(kMaxCapture, text.size());
            size_t keep = std::min(room, static_cast<size_t>(got));
            text.append(buf.data(), keep);
            if (keep < static_cast<size_t>(got)) *which[k]->cut = true;
        }
    }

    int status = 0;
    // Both pipes closing does not mean the program has exited, so it is polled with WNOHANG every
    // 2 ms until the same deadline.
    if (!timedOut) {
        while (true) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            // A wait failure other than EINTR ends the run as NotStarted, with the reason kept.
            if (w < 0 && errno != EINTR) {
                r.end.kind = ProcessEnd::NotStarted;
                r.end.error = std::string("waitpid: ") + std::strerror(errno);
                return r;
            }
            if (remainingMs() <= 0) {
                timedOut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The group kill reaches everything the program started. The direct kill reaches the program
    // even if it has left its group. The blocking wait then reaps it, and output collected so far
    // is kept.
    if (timedOut) {
        // The program is not reaped yet, so its id still names its group.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.end.kind = ProcessEnd::TimedOut;
        return r;
    }
    // A normal exit gives its status and a signal death gives the signal number; anything else is
    // reported as an unknown wait status.
    if (WIFEXITED(status)) {
        r.end.kind = ProcessEnd::Exited;
        r.end.value = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.end.kind = ProcessEnd::Signaled;
        r.end.value = WTERMSIG(status);
    } else {
        r.end.kind = ProcessEnd::NotStarted;
        r.end.error = "unknown wait status " + std::to_string(status);
    }
    return r;
}

// ---------------------------------------------------------------- suite

namespace {

// TMPDIR is used only when it is set, non-empty and a folder.
std::string TempBase() {
    const char *t = std::getenv("TMPDIR");
    std::error_code ec;
    if (t && *t && fs::is_directory(t, ec)) return t;
    return "/tmp";
}

// Copies a file with its permission bits; returns an empty string or why not.
std::string CopyFile(const std::string &from, const std::string &to) {
    std::error_code ec;
    // overwrite_existing lets a later copy replace an earlier one at the same target.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return "cannot copy " + from + " to " + to + ": " + ec.message();
    return "";
}

// Lexical check that `path` (absolute, normal form) lies below `folder`.
bool Inside(const fs::path &path, const fs::path &folder) {
    // Walks the components of both paths together. `path` must have all of folder's components and
    // at least one more, so the folder itself is not inside. Inside("/a/b/c", "/a/b") is true,
    // while "/a/b" and "/a/bc" give false.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f) return false;
    }
    return p != path.end();
}

// At most 64 KiB of any text is shown in a report.
constexpr size_t kShowLimit = 64 * 1024;

// Shows bytes as quoted lines, one per line of the text.
std::string Show(const std::string &bytes, const std::string &indent) {
    // Each line keeps its '\n' inside the quotes, shown as \n: "a\nb" shows as "a\n" and then "b".
    // The cut at kShowLimit may fall inside a line, and the bytes past it are only counted.
    if (bytes.empty()) return indent + "(empty)\n";
    std::string shown = bytes.substr(0, kShowLimit);
    std::string out;
    size_t pos = 0;
    while (pos < shown.size()) {
        size_t nl = shown.find('\n', pos);
        size_t end = nl == std::string::npos ? shown.size() : nl + 1;
        out += indent + "\"" + Escape(shown.substr(pos, end - pos)) + "\"\n";
        pos = end;
    }
    if (bytes.size() > kShowLimit)
        out += indent + "... " + std::to_string(bytes.size() - kShowLimit) + " more bytes\n";
    return out;
}

std::string Difference(const std::string &what, const std::string &expected, const std::string &actual) {
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < at; ++i)
        if (expected[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    std::string out = "  " + what + " differs at byte " + std::to_string(at) + " (line " + std::to_string(line) +
                      ", column " + std::to_string(at - lineStart + 1) + "; expected " +
                      std::to_string(expected.size()) + " bytes, got " + std::to_string(actual.size()) + ")\n";
    out += "    expected:\n" + Show(expected, "      ");
    out += "    actual:\n" + Show(actual, "      ");
    return out;
}

std::string DescribeExpected(const ExpectedStatus &s) {
    return s.signal ? "signal " + std::to_string(s.value) : "exit status " + std::to_string(s.value);
}

// The text is escaped and wrapped in double quotes, as a case file would write it.
std::string Quoted(const std::string &s) { return "\"" + Escape(s) + "\""; }

} // namespace

// Makes a private temporary folder and copies each built program into its programs/ subfolder as a
// master copy. A program that fails to copy is recorded in missing_, and only runs that use it
// fail. A failure of the folder itself goes to setupError_, which every case then reports.
Suite::Suite(const std::map<std::string, std::string> &programs, const std::string &src) : src_(src) {
    // mkdtemp replaces the trailing XXXXXX in the buffer in place, so the buffer needs its own
    // terminating NUL.
    std::string pattern = TempBase() + "/e2e_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        setupError_ = "mkdtemp " + pattern + ": " + std::strerror(errno);
        return;
    }
    // The real path: the programs see their folder through /proc/self/exe,
    // which has every link resolved.
    std::error_code ec;
    fs::path real = fs::canonical(buf.data(), ec);
    // Falls back to the name mkdtemp produced when the real path cannot be resolved.
    folder_ = ec ? std::string(buf.data()) : real.string();
    std::string masterDir = folder_ + "/programs";
    fs::create_directory(masterDir, ec);
    if (ec) {
        setupError_ = "cannot make " + masterDir + ": " + ec.message();
        return;
    }
    for (const auto &[name, path] : programs) {
        // '/' becomes '_', so a nested name such as "a/b" gets the flat master name "a_b".
        std::string flat = name;
        std::replace(flat.begin(), flat.end(), '/', '_');
        std::string master = masterDir + "/" + flat;
        std::string why = CopyFile(path, master);
        if (!why.empty()) {
            missing_[name] = why;
            continue;
        }
        // Master copies are 0755, and the install trees link or copy them with these bits.
        fs::permissions(master, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec, ec);
        masters_[name] = master;
    }
}

Suite::~Suite() {
    // With keep_ set the folder stays for inspection; errors during removal are not reported.
    if (folder_.empty() || keep_) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

// The case folder's install tree. Keep this layout in step with
// scripts/install-tree.sh, which lays out the same tree for ./run.sh.
std::string Suite::BuildTree(const Places &places) {
    std::error_code ec;
    // Makes bin and the case's tmp folder, which OwnVariables gives the programs as TMPDIR.
    fs::create_directories(places.bin, ec);
    if (!ec) fs::create_directories(places.caseDir + "/tmp", ec);
    if (ec) return "cannot make " + places.bin + ": " + ec.message();
    for (const auto &[name, master] : masters_) {
        // A name with a "/" is a path below the root (an outside program
        // that the tools start from its own place); it is not run by cases.
        std::string target = (name.find('/') == std::string::npos ? places.bin : places.root) + "/" + name;
        if (name.find('/') != std::string::npos) {
            fs::create_directories(fs::path(target).parent_path(), ec);
            if (ec) return "cannot make the folder of " + target + ": " + ec.message();
        }
        // A hard link shares the master's file and saves a copy per case; when linking fails, the
        // file is copied instead.
        if (::link(master.c_str(), target.c_str()) != 0) {
            std::string why = CopyFile(master, target);
            if (!why.empty()) return why;
        }
    }
    // Both data folders are optional, and a missing one is skipped.
    for (const char *dir : {"data", "ZUDData"}) {
        fs::path from = fs::path(src_) / "install-data" / dir;
        if (!fs::is_directory(from, ec)) continue;
        fs::copy(from, places.bin + "/" + dir, fs::copy_options::recursive, ec);
        if (ec) return "cannot copy " + from.string() + ": " + ec.message();
    }
    // The plugins.ini catalogue is optional too; when present it is copied next to the programs in
    // bin.
    const fs::path catalogue = fs::path(src_) / "install-data" / "plugins.ini";
    if (fs::is_regular_file(catalogue, ec)) {
        fs::copy_file(catalogue, places.bin + "/plugins.ini", fs::copy_options::overwrite_existing, ec);
        if (ec) return "cannot copy " + catalogue.string() + ": " + ec.message();
    }
    return "";
}

namespace {

// The variables every program of a case gets, not the caller's.
std::vector<std::pair<std::string, std::string>> OwnVariables(const Places &places) {
    // PATH comes from this process, or a fixed list when unset or empty. HOME and TMPDIR point
    // into the case folder, and LANG is fixed.
    std::vector<std::pair<std::string, std::string>> vars;
    const char *path = std::getenv("PATH");
    vars.emplace_back("PATH", path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    vars.emplace_back("LANG", "C");
    vars.emplace_back("HOME", places.caseDir);
    vars.emplace_back("TMPDIR", places.caseDir + "/tmp");
    return vars;
}

// The environment of a run: a small one of our own, not the caller's, and
// what the case adds.
std::vector<std::string> Environment(const Step &step, const Places &places) {
    // Starts from OwnVariables and passes on the three sanitizer option variables when set.
    std::vector<std::pair<std::string, std::string>> vars = OwnVariables(places);
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = std::getenv(name)) vars.emplace_back(name, v);
    // A case variable replaces one of the same name, PATH and HOME included, or is appended: `env
    // HOME={case}/h` replaces HOME.
    for (const auto &var : step.env) {
        std::string v = var.second.Expand(places);
        auto it = std::find_if(vars.begin(), vars.end(), [&](const auto &p) { return p.first == var.first; });
        if (it != vars.end())
            it->second = v;
        else
            vars.emplace_back(var.first, v);
    }
    std::vector<std::string> env;
    for (const auto &[name, value] : vars) env.push_back(name + "=" + value);
    return env;
}

// A path of a check, relative to the case folder unless absolute.
std::string CasePath(const Text &path, const Places &places) {
    std::string p = path.Expand(places);
    // An empty path becomes the case folder with a trailing '/'.
    if (p.empty() || p[0] != '/') p = places.caseDir + "/" + p;
    return p;
}

// What differs between a finished run and the step's expectations.
std::string Compare(const Step &step, const Places &places, const ProcessResult &run) {
    std::string problems;
    // A cut stream is a problem even when the kept bytes match the expected text.
    if (run.outCut) problems += "  standard output passed " + std::to_string(kMaxCapture) + " bytes\n";
    if (run.errCut) problems += "  standard error passed " + std::to_string(kMaxCapture) + " bytes\n";
    // The parser gives every run a status, so this dereference always has a value.
    const ExpectedStatus &status = *step.status;
    // The kind must match too: exit status 9 does not satisfy `status signal 9`.
    bool statusOk = status.signal ? run.end.kind == ProcessEnd::Signaled && run.end.value == status.value
                                  : run.end.kind == ProcessEnd::Exited && run.end.value == status.value;
    if (!statusOk)
        problems += "  status: expected " + DescribeExpected(status) + ", got " +
                    run.end.Describe(step.timeoutSeconds) + "\n";
    // An unignored stream with no expectation lines is compared with the empty text.
    if (!step.out.ignored) {
        std::string want = step.out.text.Expand(places);
        if (want != run.out) problems += Difference("standard output", want, run.out);
    }
    if (!step.err.ignored) {
        std::string want = step.err.text.Expand(places);
        if (want != run.err) problems += Difference("standard error", want, run.err);
    }
    for (const Check &check : step.checks) {
        std::string p = CasePath(check.path, places);
        std::string where = "  line " + std::to_string(check.line) + ": ";
        struct stat st;
        // lstat does not follow links, so a link counts as present even when its target is
        // missing.
        bool there = ::lstat(p.c_str(), &st) == 0;
        if (check.kind == Check::Exists && !there) problems += where + "missing: " + p + "\n";
        if (check.kind == Check::Absent && there) problems += where + "should not exist: " + p + "\n";
        if (check.kind == Check::Contains || check.kind == Check::Holds) {
            std::string bytes, why;
            std::string want = check.text.Expand(places);
            // A folder, FIFO or missing file is reported with ReadFileBytes's reason.
            if (!ReadFileBytes(p, bytes, why))
                problems += where + why + "\n";
            else if (check.kind == Check::Contains && bytes.find(want) == std::string::npos)
                problems += where + p + " does not contain " + Quoted(want) + "; it holds:\n" + Show(bytes, "      ");
            else if (check.kind == Check::Holds && bytes != want)
                problems += where + p + " does not hold exactly " + Quoted(want) + "; it holds:\n" + Show(bytes, "      ");
        }
        if (check.kind == Check::Same) {
            std::string other = CasePath(check.other, places);
            std::string a, b, why;
            // When either read fails, the message names the first file that failed.
            if (!ReadFileBytes(p, a, why) || !ReadFileBytes(other, b, why))
                problems += where + why + "\n";
            else if (a != b)
                problems += where + p + " and " + other + " differ\n";
        }
    }
    return problems;
}

} // namespace

// Prepares the step's files and peer in order, checks that the program exists, runs it and
// compares the result. failedLine names the setup line while setup runs and the run's line after
// that.
std::string Suite::RunStep(const Step &step, size_t index, Places &places, int &failedLine) {
    failedLine = step.line;
    // The arguments as the program gets them ({port} is known once the
    // peer runs).
    auto head = [&] {
        std::string text = "  step " + std::to_string(index + 1) + " (line " + std::to_string(step.line) + "): run " +
                           step.program;
        // The arguments are expanded again at report time, so a report shows {port} as the peer
        // set it.
        for (const Text &a : step.args) text += " " + Quoted(a.Expand(places));
        return text + "\n";
    };

    // The case's files, confined to the case folder, and its peer.
    for (const FileSetup &f : step.files) {
        failedLine = f.line;
        // The peer starts at its place among the files, so files listed before it already exist,
        // and files after it may use {port}.
        if (f.peer) {
            std::string why = StartPeer(f, places);
            if (!why.empty()) return head() + why;
            continue;
        }
        // Only content is checked here; a {port} in a path expands to empty.
        if (f.content.Uses("port") && places.port.empty())
            return head() + "  {port} is used before a `peer` started\n";
        // The path is normalised by text, without following links, and must lie strictly below the
        // case folder, so an absolute path elsewhere or one that climbs out with ".." is refused.
        fs::path p = fs::path(CasePath(f.path, places)).lexically_normal();
        if (HasDotDot(p) || !Inside(p, places.caseDir))
            return head() + "  file " + p.string() + " is outside the case folder\n";
        std::error_code ec;
        // remove_all treats a missing path as nothing to do, not as an error.
        if (f.remove) {
            fs::remove_all(p, ec);
            if (ec) return head() + "  cannot remove " + p.string() + "\n";
            continue;
        }
        if (f.fifo) {
            fs::create_directories(p.parent_path(), ec);
            // mkfifo fails when something already stands at the path, and that ends the step.
            if (::mkfifo(p.c_str(), 0600) != 0) return head() + "  cannot make the FIFO " + p.string() + "\n";
            continue;
        }
        fs::create_directories(p.parent_path(), ec);
        // A program replaces what stands at its path (never writing through a
        // hard link to the master copy of a built program).
        if (f.exec) fs::remove(p, ec);
        std::string content = f.content.Expand(places);
        // trunc replaces any earlier content. The stream state is checked after close, so a failed
        // write or flush is reported.
        std::ofstream o(p, std::ios::binary | std::ios::trunc);
        o.write(content.data(), static_cast<std::streamsize>(content.size()));
        o.close();
        if (!o) return head() + "  cannot write " + p.string() + "\n";
        // Programs made by a case become 0755 so the install tree can run them.
        if (f.exec && ::chmod(p.c_str(), 0755) != 0) return head() + "  cannot make " + p.string() + " a program\n";
    }
    failedLine = step.line;
    // {port} in the run's arguments or variables needs a peer that has already started, in this
    // step or an earlier one.
    if (places.port.empty()) {
        bool uses = false;
        for (const Text &a : step.args) uses = uses || a.Uses("port");
        for (const auto &var : step.env) uses = uses || var.second.Uses("port");
        if (uses) return head() + "  {port} is used before a `peer` started\n";
    }

    // The program must have been copied into the Suite. missing_ gives the copy error when there
    // was one.
    if (!masters_.count(step.program)) {
        auto why = missing_.find(step.program);
        return head() + "  program `" + step.program + "` is " +
               (why == missing_.end() ? "not part of this build" : why->second) + "\n";
    }
    // argv[0] is the full path inside bin, and Spawn is called without PATH search.
    std::vector<std::string> argv{places.bin + "/" + step.program};
    for (const Text &a : step.args) argv.push_back(a.Expand(places));
    // A relative cwd is taken inside the case folder; without a cwd, the run starts in the case
    // folder.
    std::string cwd = step.cwd ? CasePath(*step.cwd, places) : places.caseDir;

    // The timeout in seconds becomes ms for RunProcess.
    ProcessResult run =
        RunProcess(argv, Environment(step, places), cwd, int64_t(step.timeoutSeconds) * 1000, step.fileSizeLimit);
    std::string ended = run.end.Describe(step.timeoutSeconds);
    // A run that timed out or never started is not compared; the output collected so far is shown
    // instead.
    if (run.end.kind == ProcessEnd::TimedOut || run.end.kind == ProcessEnd::NotStarted)
        return head() + "  the run did not finish: " + ended + "\n    standard output so far:\n" +
               Show(run.out, "      ") + "    standard error so far:\n" + Show(run.err, "      ");
    std::string problems = Compare(step, places, run);
    return problems.empty() ? "" : head() + "  ended: " + ended + "\n" + problems;
}

// Gives each case its own folder and install tree, runs the steps in order and stops at the first
// one that reports a problem.
CaseResult Suite::Run(const Case &c) {
    CaseResult result;
    result.failedLine = c.line;
    // The report starts with the case's file, line and name, and adds the case folder once one has
    // been chosen.
    auto fail = [&](int line, const std::string &text) {
        result.failedLine = line;
        result.report = c.file + ":" + std::to_string(c.line) + ": case [" + c.name + "]\n" + text;
        if (!result.caseDir.empty()) result.report += "  case folder: " + result.caseDir + "\n";
        return result;
    };
    // A load error is reported before any folder is made.
    if (!c.loadError.empty()) return fail(c.line, c.loadError);
    if (!setupError_.empty()) return fail(c.line, "  " + setupError_ + "\n");

    std::string caseDir = folder_ + "/" + c.testName;
    std::error_code ec;
    // A second run of a case with the same test name gets a numbered folder, such as x_1, so the
    // first one's files stay.
    if (fs::exists(caseDir, ec)) caseDir += "_" + std::to_string(++serial_);
    result.caseDir = caseDir;
    // The order is root, bin, case, src, port; port stays empty until a peer writes one.
    Places places{caseDir + "/root", caseDir + "/root/bin", caseDir, src_, ""};
    std::string why = BuildTree(places);
    if (!why.empty()) return fail(c.line, "  " + why + "\n");

    // The case's peer ends with the case, however it ends.
    struct PeerGuard {
        Suite *suite;
        // Runs on every return from Run, passing or failing, and StopPeer does nothing when no
        // peer started.
        ~PeerGuard() { suite->StopPeer(); }
    } peerGuard{this};
    for (size_t index = 0; index < c.steps.size(); ++index) {
        int line = 0;
        std::string problems = RunStep(c.steps[index], index, places, line);
        if (!problems.empty()) return fail(line, problems);
    }
    result.passed = true;
    return result;
}

std::string Suite::StartPeer(const FileSetup &peer, Places &places) {
    // The script word is plain and relative, so the path is always below the source tree.
    const std::string script = src_ + "/" + peer.path.Expand(places);
    const std::string portFile = places.caseDir + "/port";
    const std::string logFile = places.caseDir + "/peer.log";
    // The system's interpreter (its modules come with the system's
    // packages), else the first python3 on PATH.
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv{python, script};
    for (const Text &a : peer.args) argv.push_back(a.Expand(places));
    std::string shown;
    for (const std::string &a : argv) shown += " " + Quoted(a);
    std::error_code ec;
    // A port file left from an earlier peer in the same case folder is removed, so only this
    // peer's file is read.
    fs::remove(portFile, ec);

    // The peer gets only OwnVariables, not the step's variables or the sanitizer options.
    std::vector<std::string> env;
    for (const auto &[name, value] : OwnVariables(places)) env.push_back(name + "=" + value);
    Fd output{::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (output.fd < 0) return "  cannot write " + logFile + ": " + std::strerror(errno) + "\n";
    pid_t pid = -1;
    // Both of the peer's outputs go to one log file. With search on, a bare "python3" is looked up
    // on PATH.
    const int rc = Spawn(argv, env, places.caseDir, output.fd, output.fd, true, pid);
    output.Close();
    if (rc != 0) return "  the peer" + shown + " did not start: " + std::strerror(rc) + "\n";
    // The pid is stored at once, so StopPeer kills the group even when waiting for the port fails
    // below.
    peerPid_ = pid;
    peerReaped_ = false;

    auto log = [&] {
        std::string bytes, why;
        ReadFileBytes(logFile, bytes, why);
        return "    its output:\n" + Show(bytes, "      ");
    };
    // The peer writes its port when it listens (a whole number, then
    // perhaps a line end); 30 s at most.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::string text, why;
        if (ReadFileBytes(portFile, text, why)) {
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            int port = 0;
            // At most five ASCII digits with a value from 1 to 65535: "8080\n" gives "8080", while
            // "0", "70000" and "80a" are refused.
            bool digits = !text.empty() && text.size() <= 5;
            for (char c : text) digits = digits && IsDigit(c);
            if (digits) port = std::atoi(text.c_str());
            if (port < 1 || port > 65535)
                return "  the peer" + shown + " wrote a bad port: " + Quoted(text) + "\n" + log();
            // The port is kept as the text the peer wrote; {port} expands to it.
            places.port = text;
            return "";
        }
        int status = 0;
        // A peer that ended is already reaped here, so StopPeer must not wait for it again.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // What it started may still run: the group is killed anyway.
            peerReaped_ = true;
            return "  the peer" + shown + " ended before writing " + portFile + "\n" + log();
        }
        // The port file is checked every 20 ms until 30 s have passed since the spawn.
        if (Clock::now() >= deadline) return "  the peer" + shown + " wrote no port in 30 s\n" + log();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Suite::StopPeer() {
    // Does nothing without a live peer, so it can run more than once.
    if (peerPid_ <= 0) return;
    // The id names the peer's group while the peer or anything it started
    // is alive.
    ::kill(-peerPid_, SIGKILL);
    // Waits only for a peer not yet reaped; a second wait on a reaped pid would fail.
    if (!peerReaped_) {
        ::kill(peerPid_, SIGKILL);
        int status = 0;
        while (::waitpid(peerPid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Cleared so the next case starts without a peer.
    peerPid_ = -1;
    peerReaped_ = false;
}

} // namespace e2e
