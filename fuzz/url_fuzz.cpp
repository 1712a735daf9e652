// Feeds arbitrary texts to the URL parser. Every field of the result is
// terminated inside its size, a refused port leaves the record cleared, the
// display form shows the mask in place of a non-empty password, and the text
// forms, comparison and inheritance stay inside the record.
#include "kelvaro/support/URL.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <size_t N>
void CheckTerminated(const char (&field)[N]) {
    if (!std::memchr(field, 0, N)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    URL u;
    const uint32_t result = u.Parse(text.c_str());
    CheckTerminated(u.scheme);
    CheckTerminated(u.user);
    CheckTerminated(u.password);
    CheckTerminated(u.host);
    CheckTerminated(u.path);
    CheckTerminated(u.query);
    if (result & URL::kBadPort) {
        if (result != URL::kBadPort) std::abort();
        if (u.scheme[0] || u.host[0] || u.path[0] || u.port != 0) std::abort();
    }
    if (u.port < 0) std::abort();
    if (u.query[0] && u.query[0] != '?') std::abort();

    const Vok::PString stored = u.ToString();
    const Vok::PString shown = u.ToDisplayString();
    if (u.user[0] && u.password[0]) {
        // The user information of the display form is the mask.
        const std::string head = std::string(u.scheme[0] ? u.scheme : "http") + "://" + u.user + ":" +
                                 URL::kHiddenPassword + "@";
        const char *s = shown;
        if (!s || std::strncmp(s, head.c_str(), head.size()) != 0) std::abort();
    }
    if (!u.Equals(u)) std::abort();
    u.GetPathAndQuery();
    u.DefaultPort();

    URL base;
    base.Parse("https://b:p@base.example:8443/x?y");
    URL copy = u;
    copy.InheritFrom(base);
    if (std::strcmp(copy.path, u.path) != 0 || std::strcmp(copy.query, u.query) != 0) std::abort();
    URL again;
    again.FromPString(stored);
    return 0;
}
