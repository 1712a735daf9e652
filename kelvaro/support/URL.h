#pragma once
// URL: the fixed-size record in which the network client and the asset
// database keep web and FTP addresses (requests, redirections, queued
// downloads, stored client state).
//
// It is a plain value: copied byte for byte, compared field by field, parsed
// from text and turned back into text. Every text field is zero-terminated
// within its size; text that does not fit is cut to the field's size less
// one, and Parse tells the caller which fields were cut.
//
// Port 0 stands for the scheme's default port (DefaultPort).
#include "vokbase/PString.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct URL {
    static constexpr int kSchemeSize = 32;
    static constexpr int kUserSize = 64;
    static constexpr int kPasswordSize = 64;
    static constexpr int kHostSize = 128;
    static constexpr int kPathSize = 256;
    static constexpr int kQuerySize = 512;

    // What the password is written as in the display form (ToDisplayString).
    static constexpr const char *kHiddenPassword = "****";

    // Parse results: a bit set of what did not go into the record as given.
    // 0 (kParseComplete) means every part of the text was stored whole.
    enum ParseResult : uint32_t {
        kParseComplete = 0,
        kCutScheme = 1u << 0,
        kCutUser = 1u << 1,
        kCutPassword = 1u << 2,
        kCutHost = 1u << 3,
        kCutPath = 1u << 4,
        kCutQuery = 1u << 5,
        // The port's digits stand for a number beyond the 32-bit range; the
        // text is refused and the record is left cleared.
        kBadPort = 1u << 6,
    };

    char scheme[kSchemeSize] = {};     // without "://"
    char user[kUserSize] = {};
    char password[kPasswordSize] = {};
    char host[kHostSize] = {};
    int32_t port = 0;                  // 0: the scheme's default
    char path[kPathSize] = {};         // from its leading '/'
    char query[kQuerySize] = {};       // from its leading '?'

    // Every text field empty, port 0.
    void Clear();

    // Fills the record from a zero-terminated text (null counts as empty).
    //  1. The record is cleared.
    //  2. The text is scanned to the first ':', '@', '/' or its end. A ':'
    //     followed by "//" ends the scheme; the scan is then repeated once
    //     behind the "://".
    //  3. When that scan stopped at ':' or '@' and an '@' follows before the
    //     next '/' (or the end), the text up to the stop is the user. After
    //     a ':' the text up to the '@' is the password (when the next stop is
    //     that '@'). An '@' behind the first '/' belongs to the path.
    //  4. The text up to the current stop is the host.
    //  5. A ':' there is followed by the port's decimal digits (none: 0).
    //  6. The rest up to the first '?' is the path; the '?' and what follows
    //     is the query.
    // Fields are cut to their size less one. The result is kParseComplete or
    // the bits of the fields that were cut; with kBadPort the record is
    // cleared again, so that no address with a wrong port is ever used.
    uint32_t Parse(const char *text);
    // The same for a pooled string (an empty one parses as empty text).
    uint32_t FromPString(const Vok::PString &text);

    // "scheme://" ("http://" when the scheme is empty), then "user:password@"
    // or "user@" when there is a user (the password only when not empty),
    // then "host:port" and the path, or host and path when the port is 0,
    // then the query when there is one. This is the stored form: it carries
    // the password as it is.
    Vok::PString ToString() const;
    // The same text with a non-empty password written as kHiddenPassword:
    // the form for the console, messages and the log.
    Vok::PString ToDisplayString() const;
    // The path followed by the query.
    Vok::PString GetPathAndQuery() const;

    // Scheme, user and host equal ignoring (ASCII) case; password, port,
    // path and query exactly equal.
    bool Equals(const URL &other) const;

    // Completes a record from a base (a redirection given without scheme or
    // host): an empty scheme takes the base's scheme; an empty host takes the
    // base's user, password, host and port. Path and query are never taken.
    void InheritFrom(const URL &base);

    // The port, or when it is 0: 443 for "https", 21 for "ftp" (either in any
    // case), 80 for every other scheme.
    int32_t DefaultPort() const;

    // A full copy of other with the path and the query cleared.
    void CopyWithoutPathAndQuery(const URL &other);
};

static_assert(sizeof(URL) == 1060, "URL is a fixed record of 1060 bytes");
static_assert(std::is_trivially_copyable_v<URL>, "URL is copied byte for byte");
