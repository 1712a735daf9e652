#include "kelvaro/support/URL.h"

#include "vokbase/DynamicArray.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

std::string S(const Vok::PString &p) {
    const char *t = p;
    return t ? std::string(t) : std::string();
}

// The expected fields of a parsed record.
struct Fields {
    const char *scheme;
    const char *user;
    const char *password;
    const char *host;
    int32_t port;
    const char *path;
    const char *query;
};

void ExpectFields(const URL &u, const Fields &f) {
    EXPECT_STREQ(u.scheme, f.scheme);
    EXPECT_STREQ(u.user, f.user);
    EXPECT_STREQ(u.password, f.password);
    EXPECT_STREQ(u.host, f.host);
    EXPECT_EQ(u.port, f.port);
    EXPECT_STREQ(u.path, f.path);
    EXPECT_STREQ(u.query, f.query);
}

URL Make(const Fields &f) {
    URL u;
    std::strcpy(u.scheme, f.scheme);
    std::strcpy(u.user, f.user);
    std::strcpy(u.password, f.password);
    std::strcpy(u.host, f.host);
    u.port = f.port;
    std::strcpy(u.path, f.path);
    std::strcpy(u.query, f.query);
    return u;
}

bool AllZero(const char *field, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (field[i]) return false;
    return true;
}

bool IsCleared(const URL &u) {
    return AllZero(u.scheme, sizeof u.scheme) && AllZero(u.user, sizeof u.user) &&
           AllZero(u.password, sizeof u.password) && AllZero(u.host, sizeof u.host) && u.port == 0 &&
           AllZero(u.path, sizeof u.path) && AllZero(u.query, sizeof u.query);
}

} // namespace

TEST(URL, FixedRecordLayout) {
    EXPECT_EQ(sizeof(URL), 1060u);
    EXPECT_EQ(offsetof(URL, scheme), 0u);
    EXPECT_EQ(offsetof(URL, user), 32u);
    EXPECT_EQ(offsetof(URL, password), 96u);
    EXPECT_EQ(offsetof(URL, host), 160u);
    EXPECT_EQ(offsetof(URL, port), 288u);
    EXPECT_EQ(offsetof(URL, path), 292u);
    EXPECT_EQ(offsetof(URL, query), 548u);
    URL fresh;
    EXPECT_TRUE(IsCleared(fresh));
}

TEST(URL, ClearEmptiesEveryField) {
    URL u;
    u.Parse("ftp://me:secret@files.example.org:2121/pub/x?y=1");
    u.Clear();
    EXPECT_TRUE(IsCleared(u));
}

TEST(URL, ParseTable) {
    struct Case {
        const char *text;
        Fields want;
    };
    const Case cases[] = {
        // Every field, in order.
        {"http://user:pass@www.example.com:8080/dir/file.html?a=1&b=2",
         {"http", "user", "pass", "www.example.com", 8080, "/dir/file.html", "?a=1&b=2"}},
        // No "://" and no ':' or '@' before the first '/': host and path.
        {"www.example.com/a/b", {"", "", "", "www.example.com", 0, "/a/b", ""}},
        // Scheme and host only.
        {"https://example.com", {"https", "", "", "example.com", 0, "", ""}},
        // An '@' behind the first '/' belongs to the path.
        {"http://example.com:80/a@b/c", {"http", "", "", "example.com", 80, "/a@b/c", ""}},
        {"http://example.com/mail/me@there", {"http", "", "", "example.com", 0, "/mail/me@there", ""}},
        // Host and port without a scheme.
        {"example.com:8080", {"", "", "", "example.com", 8080, "", ""}},
        // A user without a password.
        {"ftp://anonymous@ftp.example.org/pub/", {"ftp", "anonymous", "", "ftp.example.org", 0, "/pub/", ""}},
        {"ftp://anonymous@ftp.example.org:21/", {"ftp", "anonymous", "", "ftp.example.org", 21, "/", ""}},
        // User information without a scheme.
        {"user:pass@host/x", {"", "user", "pass", "host", 0, "/x", ""}},
        // Empty password, empty user.
        {"http://user:@host/", {"http", "user", "", "host", 0, "/", ""}},
        {"http://:pass@host/", {"http", "", "pass", "host", 0, "/", ""}},
        // Empty text.
        {"", {"", "", "", "", 0, "", ""}},
        // Only a path and a query.
        {"/only/path?q", {"", "", "", "", 0, "/only/path", "?q"}},
        // The query runs to the end, further '?' included.
        {"http://host/p?a?b", {"http", "", "", "host", 0, "/p", "?a?b"}},
        // A query right after the port.
        {"http://host:8080?q=1", {"http", "", "", "host", 8080, "", "?q=1"}},
        // '?' does not end the host: without a '/' it stays part of it.
        {"http://host?x=1", {"http", "", "", "host?x=1", 0, "", ""}},
        // A ':' without digits leaves port 0.
        {"http://host:/p", {"http", "", "", "host", 0, "/p", ""}},
        // Digits stop at the first non-digit; the rest is the path.
        {"http://host:12ab/p", {"http", "", "", "host", 12, "ab/p", ""}},
        // Leading zeros are digits like any other.
        {"host:0000000000000080/", {"", "", "", "host", 80, "/", ""}},
        // The largest port that fits.
        {"host:2147483647/", {"", "", "", "host", 2147483647, "/", ""}},
        // Scheme kept as written.
        {"HTTP://Host.Example/X", {"HTTP", "", "", "Host.Example", 0, "/X", ""}},
        // Two '@': the first ends the user, the second starts the path.
        {"http://a@b@c/p", {"http", "a", "", "b", 0, "@c/p", ""}},
        // A ':' not followed by "//" is no scheme; with an '@' after it, what
        // comes before is the user and the rest up to the '@' the password.
        {"mailto:someone@example.com", {"", "mailto", "someone", "example.com", 0, "", ""}},
        // "://" is recognised once.
        {"http://ftp://x", {"http", "", "", "ftp", 0, "//x", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        URL u;
        std::memset(static_cast<void *>(&u), 'z', sizeof u); // Parse clears whatever was there
        EXPECT_EQ(u.Parse(c.text), uint32_t(URL::kParseComplete));
        ExpectFields(u, c.want);
    }
}

TEST(URL, ParseNullAndFromPString) {
    URL u;
    u.Parse("http://a/b");
    EXPECT_EQ(u.Parse(nullptr), uint32_t(URL::kParseComplete));
    EXPECT_TRUE(IsCleared(u));

    u.Parse("http://a/b");
    EXPECT_EQ(u.FromPString(Vok::PString()), uint32_t(URL::kParseComplete));
    EXPECT_TRUE(IsCleared(u));

    EXPECT_EQ(u.FromPString(Vok::PString("https://me@x.org:444/y?z")), uint32_t(URL::kParseComplete));
    ExpectFields(u, {"https", "me", "", "x.org", 444, "/y", "?z"});
}

// Fields that do not fit are cut to their size less one, and the caller is
// told which.
TEST(URL, TruncationIsCutAndReported) {
    const std::string a70(70, 'a');
    const std::string p300 = "/" + std::string(299, 'p');
    const std::string h200(200, 'h');
    const std::string q600 = "?" + std::string(599, 'q');
    const std::string s40(40, 's');
    const std::string w100(100, 'w');
    struct Case {
        std::string text;
        uint32_t result;
        Fields want;
    };
    const std::string a63(63, 'a');
    const std::string p255 = p300.substr(0, 255);
    const std::string h127(127, 'h');
    const std::string q511 = q600.substr(0, 511);
    const std::string s31(31, 's');
    const std::string w63(63, 'w');
    const Case cases[] = {
        // A user name of 70 characters keeps its first 63.
        {"http://" + a70 + "@host/", URL::kCutUser, {"http", a63.c_str(), "", "host", 0, "/", ""}},
        // A path of 300 characters keeps its first 255.
        {"http://host" + p300, URL::kCutPath, {"http", "", "", "host", 0, p255.c_str(), ""}},
        {"http://" + h200 + "/x", URL::kCutHost, {"http", "", "", h127.c_str(), 0, "/x", ""}},
        {"http://host/x" + q600, URL::kCutQuery, {"http", "", "", "host", 0, "/x", q511.c_str()}},
        {s40 + "://host", URL::kCutScheme, {s31.c_str(), "", "", "host", 0, "", ""}},
        {"http://u:" + w100 + "@host", URL::kCutPassword, {"http", "u", w63.c_str(), "host", 0, "", ""}},
        // Several at once.
        {"http://" + h200 + p300 + q600,
         URL::kCutHost | URL::kCutPath | URL::kCutQuery,
         {"http", "", "", h127.c_str(), 0, p255.c_str(), q511.c_str()}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        URL u;
        EXPECT_EQ(u.Parse(c.text.c_str()), c.result);
        ExpectFields(u, c.want);
    }
}

TEST(URL, FieldsThatExactlyFitAreNotReported) {
    const std::string h127(127, 'h');
    const std::string p255 = "/" + std::string(254, 'p');
    const std::string q511 = "?" + std::string(510, 'q');
    URL u;
    EXPECT_EQ(u.Parse(("http://" + h127 + p255 + q511).c_str()), uint32_t(URL::kParseComplete));
    EXPECT_EQ(std::strlen(u.host), 127u);
    EXPECT_EQ(std::strlen(u.path), 255u);
    EXPECT_EQ(std::strlen(u.query), 511u);

    const std::string h128(128, 'h');
    EXPECT_EQ(u.Parse(("http://" + h128).c_str()), uint32_t(URL::kCutHost));
    EXPECT_EQ(std::strlen(u.host), 127u);
}

// A port whose digits stand for a number beyond the 32-bit range is refused:
// the record is left cleared rather than holding a wrapped-around port.
TEST(URL, OverlongPortIsRejected) {
    const char *cases[] = {
        "host:2147483648/",
        "http://host:99999999999999999999/x?y",
        "http://user:pw@host:4294967376/path",
        "host:123456789012345678901234567890123456789012345678901234567890",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        URL u;
        u.Parse("http://left:over@before:81/old?q");
        EXPECT_EQ(u.Parse(text), uint32_t(URL::kBadPort));
        EXPECT_TRUE(IsCleared(u));
    }
}

TEST(URL, ToStringTable) {
    struct Case {
        Fields record;
        const char *text;
        const char *display;
    };
    const Case cases[] = {
        {{"http", "user", "pass", "www.example.com", 8080, "/dir/f.html", "?a=1"},
         "http://user:pass@www.example.com:8080/dir/f.html?a=1",
         "http://user:****@www.example.com:8080/dir/f.html?a=1"},
        // No scheme: http.
        {{"", "", "", "example.com", 8080, "", ""}, "http://example.com:8080", "http://example.com:8080"},
        // Port 0 is not written.
        {{"https", "", "", "example.com", 0, "/x", ""}, "https://example.com/x", "https://example.com/x"},
        // A user without a password.
        {{"ftp", "anonymous", "", "ftp.example.org", 21, "/pub/", ""},
         "ftp://anonymous@ftp.example.org:21/pub/", "ftp://anonymous@ftp.example.org:21/pub/"},
        // A password without a user is not written.
        {{"http", "", "secret", "h", 0, "/", ""}, "http://h/", "http://h/"},
        // The query only when there is one.
        {{"http", "", "", "h", 0, "", "?q"}, "http://h?q", "http://h?q"},
        // Everything empty.
        {{"", "", "", "", 0, "", ""}, "http://", "http://"},
        // '%' in a field is text, not a format.
        {{"http", "a%sb", "p%d", "h%n", 0, "/%s", "?%x"}, "http://a%sb:p%d@h%n/%s?%x", "http://a%sb:****@h%n/%s?%x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const URL u = Make(c.record);
        EXPECT_EQ(S(u.ToString()), c.text);
        EXPECT_EQ(S(u.ToDisplayString()), c.display);
    }
}

// The display form never carries the password; the stored form does.
TEST(URL, DisplayFormHidesThePassword) {
    URL u;
    ASSERT_EQ(u.Parse("ftp://admin:Tr0ub4dor@files.example.org/incoming/"), uint32_t(URL::kParseComplete));
    EXPECT_STREQ(u.password, "Tr0ub4dor");
    EXPECT_NE(S(u.ToString()).find("Tr0ub4dor"), std::string::npos);
    EXPECT_EQ(S(u.ToDisplayString()).find("Tr0ub4dor"), std::string::npos);
    EXPECT_EQ(S(u.ToDisplayString()), "ftp://admin:****@files.example.org/incoming/");
}

TEST(URL, ParseThenToStringRoundTrips) {
    const char *texts[] = {
        "http://user:pass@www.example.com:8080/dir/file.html?a=1&b=2",
        "https://example.com",
        "ftp://anonymous@ftp.example.org:21/pub/",
        "http://example.com:80/a@b/c",
        "http://h/p?a?b",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        URL u;
        u.Parse(text);
        EXPECT_EQ(S(u.ToString()), text);
        URL again;
        again.FromPString(u.ToString());
        EXPECT_TRUE(again.Equals(u));
    }
    // A host and port without a scheme come back with "http://" in front
    // and the ':' and port at the end.
    URL u;
    u.Parse("example.com:8080");
    const std::string t = S(u.ToString());
    EXPECT_EQ(t.rfind("http://", 0), 0u);
    EXPECT_EQ(t.substr(t.size() - 5), ":8080");
}

TEST(URL, GetPathAndQuery) {
    URL u;
    u.Parse("http://h/a/b?x=1");
    EXPECT_EQ(S(u.GetPathAndQuery()), "/a/b?x=1");
    u.Parse("http://h/a/b");
    EXPECT_EQ(S(u.GetPathAndQuery()), "/a/b");
    u.Parse("http://h?q");
    EXPECT_EQ(S(u.GetPathAndQuery()), "");
    u.Parse("http://h:1?q");
    EXPECT_EQ(S(u.GetPathAndQuery()), "?q");
    u.Parse("http://h");
    EXPECT_EQ(u.GetPathAndQuery().Length(), 0);
}

TEST(URL, EqualsTable) {
    const Fields base = {"http", "User", "Pass", "Host.Example", 8080, "/Path", "?Query"};
    struct Case {
        const char *what;
        Fields other;
        bool equal;
    };
    const Case cases[] = {
        {"same", base, true},
        {"host case", {"http", "User", "Pass", "HOST.example", 8080, "/Path", "?Query"}, true},
        {"scheme case", {"HTTP", "User", "Pass", "Host.Example", 8080, "/Path", "?Query"}, true},
        {"user case", {"http", "uSER", "Pass", "Host.Example", 8080, "/Path", "?Query"}, true},
        {"path case", {"http", "User", "Pass", "Host.Example", 8080, "/path", "?Query"}, false},
        {"password case", {"http", "User", "pass", "Host.Example", 8080, "/Path", "?Query"}, false},
        {"query case", {"http", "User", "Pass", "Host.Example", 8080, "/Path", "?query"}, false},
        {"port", {"http", "User", "Pass", "Host.Example", 80, "/Path", "?Query"}, false},
        {"port 0 is not the default", {"http", "User", "Pass", "Host.Example", 0, "/Path", "?Query"}, false},
        {"scheme", {"https", "User", "Pass", "Host.Example", 8080, "/Path", "?Query"}, false},
        {"host", {"http", "User", "Pass", "Host.Example2", 8080, "/Path", "?Query"}, false},
        {"user", {"http", "", "Pass", "Host.Example", 8080, "/Path", "?Query"}, false},
        {"query missing", {"http", "User", "Pass", "Host.Example", 8080, "/Path", ""}, false},
    };
    const URL a = Make(base);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const URL b = Make(c.other);
        EXPECT_EQ(a.Equals(b), c.equal);
        EXPECT_EQ(b.Equals(a), c.equal);
    }
}

TEST(URL, InheritFromTable) {
    const Fields base = {"https", "bu", "bp", "base.example", 8443, "/base", "?bq"};
    struct Case {
        const char *what;
        Fields record;
        Fields want;
    };
    const Case cases[] = {
        {"neither scheme nor host: both taken, path and query kept",
         {"", "", "", "", 0, "/new", "?n"},
         {"https", "bu", "bp", "base.example", 8443, "/new", "?n"}},
        {"host given: only the scheme is taken; own empty user, password and port stay",
         {"", "", "", "other.example", 0, "/x", ""},
         {"https", "", "", "other.example", 0, "/x", ""}},
        {"scheme given, no host: user, password, host and port taken",
         {"ftp", "", "", "", 0, "/y", ""},
         {"ftp", "bu", "bp", "base.example", 8443, "/y", ""}},
        {"no host: the record's own user and port are replaced",
         {"", "mine", "", "", 21, "", ""},
         {"https", "bu", "bp", "base.example", 8443, "", ""}},
        {"complete: unchanged",
         {"http", "u", "p", "h", 1, "/p", "?q"},
         {"http", "u", "p", "h", 1, "/p", "?q"}},
        {"path and query are never inherited",
         {"", "", "", "", 0, "", ""},
         {"https", "bu", "bp", "base.example", 8443, "", ""}},
    };
    const URL b = Make(base);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        URL u = Make(c.record);
        u.InheritFrom(b);
        ExpectFields(u, c.want);
    }
    // A redirection target without scheme and host.
    URL target;
    target.Parse("/moved/here?x");
    target.InheritFrom(b);
    EXPECT_EQ(S(target.ToString()), "https://bu:bp@base.example:8443/moved/here?x");
    // From itself: nothing changes.
    URL self = b;
    self.InheritFrom(self);
    EXPECT_TRUE(self.Equals(b));
}

TEST(URL, DefaultPortTable) {
    struct Case {
        const char *scheme;
        int32_t port;
        int32_t want;
    };
    const Case cases[] = {
        {"https", 0, 443}, {"HTTPS", 0, 443}, {"Https", 0, 443}, {"ftp", 0, 21},   {"FTP", 0, 21},
        {"http", 0, 80},   {"", 0, 80},       {"gopher", 0, 80}, {"ftps", 0, 80},  {"https", 8443, 8443},
        {"ftp", 2121, 2121}, {"http", 8080, 8080},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scheme);
        URL u = Make({c.scheme, "", "", "h", c.port, "", ""});
        EXPECT_EQ(u.DefaultPort(), c.want);
    }
}

TEST(URL, CopyWithoutPathAndQuery) {
    URL src;
    src.Parse("https://u:p@h.example:99/path/x?q=1");
    URL dst;
    dst.Parse("ftp://other/thing?z");
    dst.CopyWithoutPathAndQuery(src);
    ExpectFields(dst, {"https", "u", "p", "h.example", 99, "", ""});
    ExpectFields(src, {"https", "u", "p", "h.example", 99, "/path/x", "?q=1"});
    src.CopyWithoutPathAndQuery(src);
    ExpectFields(src, {"https", "u", "p", "h.example", 99, "", ""});
}

// A record filled byte for byte from elsewhere may lack a terminator inside
// a field; the text forms and the comparison stay inside each field.
TEST(URL, UnterminatedFieldsStayInsideTheirSize) {
    URL u;
    std::memset(static_cast<void *>(&u), 'x', sizeof u);
    u.port = 0;
    const std::string t = S(u.ToString());
    EXPECT_EQ(t, std::string(32, 'x') + "://" + std::string(64, 'x') + ":" + std::string(64, 'x') + "@" +
                     std::string(128, 'x') + std::string(256, 'x') + std::string(512, 'x'));
    EXPECT_EQ(S(u.ToDisplayString()).find(std::string(64, 'x') + "@"), std::string::npos);
    URL v = u;
    EXPECT_TRUE(u.Equals(v));
    v.query[511] = 'y';
    EXPECT_FALSE(u.Equals(v));
    EXPECT_EQ(u.DefaultPort(), 80);
    EXPECT_EQ(S(u.GetPathAndQuery()).size(), 768u);
}

// The download client keeps URL records by value in a block-ring array, 13
// to a block; a record copies as plain bytes.
TEST(URL, KeptByValueInABlockRing) {
    Vok::FastDynamicArray<URL, 13> list;
    for (int i = 0; i < 30; ++i) {
        URL u;
        std::string text = "http://host" + std::to_string(i) + "/file";
        u.Parse(text.c_str());
        list.PushBack(u);
    }
    EXPECT_EQ(list.Count(), 30u);
    EXPECT_STREQ(list.At(29)->host, "host29");
    EXPECT_STREQ(list.At(13)->path, "/file");
}
