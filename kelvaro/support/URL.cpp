/*
 * Splits an address text into the fixed fields of a URL record, writes the record back as text,
 * and compares, completes and copies records. Parse clears the record, then walks the text once
 * from the front through a pointer that stops at ':', '/' or '@', filling scheme, user, password,
 * host, port, path and query in that order. Each field is copied by CopyRange, and any field that
 * is cut sets its bit in the result. BuildText serves both text forms; they differ only in the
 * password text passed in. The comparison helpers and FieldLength never read past a field's size.
 */
#include "kelvaro/support/URL.h"

#include "vokbase/VokString.h"

#include <climits>
#include <cstring>

namespace {

// Copies the characters [begin, end) into a field of size bytes, cut to
// size - 1 and always terminated. True when the text was cut.
bool CopyRange(char *field, size_t size, const char *begin, const char *end) {
    // Example: with size 32 and 40 characters, 31 are copied, byte 31 gets the terminator and the
    // result is true.
    size_t length = size_t(end - begin);
    const bool cut = length > size - 1;
    if (cut) length = size - 1;
    std::memcpy(field, begin, length);
    field[length] = 0;
    return cut;
}

bool IsStop(char c, bool atSign) { return c == 0 || c == ':' || c == '/' || (atSign && c == '@'); }

// The first of ':', '/' (and '@' when atSign is set) or the end of the text.
const char *ScanToStop(const char *p, bool atSign) {
    while (!IsStop(*p, atSign)) ++p;
    return p;
}

// True when an '@' comes at or after p before the next '/' or the end.
bool AtSignBeforeSlash(const char *p) {
    // Only an '@' that comes before the first '/' counts, so "h/a@b" keeps "a@b" in the path.
    for (; *p && *p != '/'; ++p)
        if (*p == '@') return true;
    return false;
}

// Text fields are compared and written only within their size, so a record
// filled byte for byte from elsewhere without its terminator is still safe.
template <size_t N>
bool FieldEqualsIgnoreCase(const char (&a)[N], const char (&b)[N]) {
    // The loop stops at the first terminator in a, so bytes after it are not compared.
    for (size_t i = 0; i < N; ++i) {
        if (Vok::AsciiToLower(a[i]) != Vok::AsciiToLower(b[i])) return false;
        if (a[i] == 0) return true;
    }
    return true;
}
template <size_t N>
bool FieldEquals(const char (&a)[N], const char (&b)[N]) {
    return std::strncmp(a, b, N) == 0;
}
template <size_t N>
bool FieldIsIgnoreCase(const char (&a)[N], const char *b) {
    const size_t length = strnlen(a, N);
    if (std::strlen(b) != length) return false;
    for (size_t i = 0; i < length; ++i)
        if (Vok::AsciiToLower(a[i]) != Vok::AsciiToLower(b[i])) return false;
    return true;
}
template <size_t N>
int FieldLength(const char (&a)[N]) {
    return int(strnlen(a, N));
}

} // namespace

void URL::Clear() {
    std::memset(scheme, 0, sizeof scheme);
    std::memset(user, 0, sizeof user);
    std::memset(password, 0, sizeof password);
    std::memset(host, 0, sizeof host);
    port = 0;
    std::memset(path, 0, sizeof path);
    std::memset(query, 0, sizeof query);
}

uint32_t URL::Parse(const char *text) {
    Clear();
    // A null text leaves the record empty and still reports complete.
    if (!text) return kParseComplete;
    uint32_t result = kParseComplete;
    // Every field goes through this helper, so the result collects one cut bit per field that did
    // not fit.
    auto store = [&result](char *field, size_t size, const char *begin, const char *end, uint32_t cutBit) {
        if (CopyRange(field, size, begin, end)) result |= cutBit;
    };

    const char *token = text;
    const char *p = ScanToStop(token, true);
    // A ':' without "//" after it is not a scheme: in "h:80/x" no scheme is stored and the ':' is
    // read as the port.
    if (p[0] == ':' && p[1] == '/' && p[2] == '/') {
        store(scheme, sizeof scheme, token, p, kCutScheme);
        token = p + 3;
        p = ScanToStop(token, true);
    }

    if ((*p == ':' || *p == '@') && AtSignBeforeSlash(p)) {
        const char stop = *p;
        store(user, sizeof user, token, p, kCutUser);
        token = p + 1;
        p = ScanToStop(token, true);
        if (stop == ':' && *p == '@') {
            store(password, sizeof password, token, p, kCutPassword);
            token = p + 1;
            // Once past the '@', a further '@' no longer stops the scan, so it becomes part of the
            // host.
            p = ScanToStop(token, false);
        }
    }

    store(host, sizeof host, token, p, kCutHost);

    if (*p == ':') {
        ++p;
        int64_t value = 0;
        bool overflow = false;
        // Once the value passes INT32_MAX it stops growing, so the int64_t cannot overflow however
        // many digits follow; the remaining digits are still consumed.
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (!overflow) {
                value = value * 10 + (*p - '0');
                if (value > INT32_MAX) overflow = true;
            }
        }
        if (overflow) {
            // The record is cleared again, so a failed parse leaves no fields partly filled.
            Clear();
            return kBadPort;
        }
        port = int32_t(value);
    }

    // The query keeps its '?': for "/a?b" the path is "/a" and the query "?b".
    const char *mark = std::strchr(p, '?');
    const char *end = p + std::strlen(p);
    store(path, sizeof path, p, mark ? mark : end, kCutPath);
    if (mark) store(query, sizeof query, mark, end, kCutQuery);
    return result;
}

uint32_t URL::FromPString(const Vok::PString &text) {
    const char *t = text;
    // A PString with no text parses as empty.
    return Parse(t ? t : "");
}

namespace {

// The password is written as shownPassword (its own text, or the mask).
Vok::PString BuildText(const URL &url, const char *shownPassword, int shownLength) {
    Vok::PString out;
    if (url.scheme[0])
        out.Setf("%.*s://", FieldLength(url.scheme), url.scheme);
    else
        out.Setf("http://");
    if (url.user[0]) {
        if (url.password[0])
            out.Addf("%.*s:%.*s@", FieldLength(url.user), url.user, shownLength, shownPassword);
        else
            out.Addf("%.*s@", FieldLength(url.user), url.user);
    }
    // A port of 0 is left out of the text, so reading the text back gives 0 again.
    if (url.port != 0)
        out.Addf("%.*s:%d%.*s", FieldLength(url.host), url.host, url.port, FieldLength(url.path), url.path);
    else
        out.Addf("%.*s%.*s", FieldLength(url.host), url.host, FieldLength(url.path), url.path);
    if (url.query[0]) out.Addf("%.*s", FieldLength(url.query), url.query);
    return out;
}

} // namespace

Vok::PString URL::ToString() const { return BuildText(*this, password, FieldLength(password)); }

Vok::PString URL::ToDisplayString() const {
    return BuildText(*this, kHiddenPassword, int(std::strlen(kHiddenPassword)));
}

Vok::PString URL::GetPathAndQuery() const {
    Vok::PString out;
    out.Setf("%.*s%.*s", FieldLength(path), path, FieldLength(query), query);
    return out;
}

bool URL::Equals(const URL &other) const {
    return FieldEqualsIgnoreCase(scheme, other.scheme) && FieldEqualsIgnoreCase(user, other.user) &&
           FieldEqualsIgnoreCase(host, other.host) && FieldEquals(password, other.password) && port == other.port &&
           FieldEquals(path, other.path) && FieldEquals(query, other.query);
}

void URL::InheritFrom(const URL &base) {
    if (this == &base) return;
    if (!scheme[0]) std::memcpy(scheme, base.scheme, sizeof scheme);
    // The user, password and port are taken from the base only together with its host, never
    // alone.
    if (!host[0]) {
        std::memcpy(user, base.user, sizeof user);
        std::memcpy(password, base.password, sizeof password);
        std::memcpy(host, base.host, sizeof host);
        port = base.port;
    }
}

int32_t URL::DefaultPort() const {
    if (port != 0) return port;
    // For example, port 0 with scheme "HTTPS" gives 443.
    if (FieldIsIgnoreCase(scheme, "https")) return 443;
    if (FieldIsIgnoreCase(scheme, "ftp")) return 21;
    return 80;
}

void URL::CopyWithoutPathAndQuery(const URL &other) {
    // A copy onto itself is skipped; the path and query are cleared in either case.
    if (this != &other) *this = other;
    std::memset(path, 0, sizeof path);
    std::memset(query, 0, sizeof query);
}
