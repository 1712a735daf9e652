// HTTP requests, response heads and bodies: request bytes against what a
// loopback peer received, heads and bodies over an in-memory transport.
#include "net/HTTPConnection.h"
#include "net_test_util.h"

#include "common/temp_folder.h"
#include "contentdata/TagContainer.h"
#include "kelvaro/assetdb/QADDatabase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

using namespace nettest;

namespace {

// A connection over canned input.
struct Canned {
    // SetTransport hands the transport to the connection. The raw pointer is kept only to read the
    // bytes that were sent or to make receiving fail. The piece argument caps how many bytes each
    // receive returns. The default of 1 << 20 delivers most inputs in one receive, while tests
    // pass 7, 3 or 1 to split heads and bodies across receives.
    explicit Canned(const std::string &input, size_t piece = 1 << 20) : transport(new MemoryTransport(input, piece)) {
        connection.SetTransport(transport);
    }
    Net::HTTPConnection connection;
    // Because the connection owns it, this pointer is only usable while connection is alive, which
    // is the lifetime of this Canned.
    MemoryTransport *transport; // owned by the connection
};

} // namespace

// For each cookie case, a one-shot loopback server captures the request head up to its blank line,
// and the exact bytes are compared with the expected request.
TEST(HTTPGet, RequestBytesAsTheServerReceivedThem) {
    // The client name is set first because the User-Agent line is built from it; it appears twice
    // in the expected line below.
    QADSetClientName("Kelvaro");
    // cookieLine is the exact Cookie header expected, or empty when no cookie is set. Pairs are
    // joined by ';' with no space, and values go out as given, including a space or an empty
    // value.
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> cookies;
        std::string cookieLine;
    } cases[] = {
        {"none", {}, ""},
        {"one", {{"a", "1"}}, "Cookie: a=1\r\n"},
        {"four", {{"a", "1"}, {"b", "2"}, {"sid", "x y"}, {"d", ""}}, "Cookie: a=1;b=2;sid=x y;d=\r\n"},
    };
    for (const Case &c : cases) {
        std::string request;
        int port;
        {
            // The callback writes into request by reference. The port is saved because the server
            // leaves scope before the expected string is built.
            OneShotServer server([&](int fd) { request = ReadUntil(fd, "\r\n\r\n"); });
            port = server.Port();
            Net::HTTPConnection connection;
            // The parsed URL supplies the Host line. The port is not a default one, so it appears
            // as "localhost:port".
            connection.server.Parse(("http://localhost:" + std::to_string(port) + "/").c_str());
            // Cookies are written straight into the connection's fixed arrays. cookieCount is
            // bumped first so i is the slot just claimed. snprintf caps names at 31 characters and
            // values at 255, leaving room for the terminator.
            for (auto &[name, value] : c.cookies) {
                int i = connection.cookieCount++;
                snprintf(connection.cookieNames[i], 32, "%s", name);
                snprintf(connection.cookieValues[i], 256, "%s", value);
            }
            // A real TCP transport is used so that the bytes compared are the ones the server
            // actually read.
            connection.SetTransport(new Net::TCPTransport("localhost", port, nullptr, 0));
            // Get takes a printf-style format: "/a/%s?x=%d" with "b.zip" and 1 gives
            // "/a/b.zip?x=1". A result of 0 is success.
            ASSERT_EQ(connection.Get("/a/%s?x=%d", "b.zip", 1), 0) << c.name;
            EXPECT_STREQ(connection.GetRequestPath(), "/a/b.zip?x=1");
        }
        // The expected order is request line, User-Agent, Host with port, the two keep-alive
        // lines, the optional Cookie line, then the empty line.
        EXPECT_EQ(request, "GET /a/b.zip?x=1 HTTP/1.1\r\nUser-Agent: Kelvaro/0 (PVN) Kelvaro/0\r\nHost: localhost:" +
                               std::to_string(port) +
                               "\r\nProxy-Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n" + c.cookieLine + "\r\n")
            << c.name;
    }
}

// Empty canned input means nothing is received, so only the sent bytes matter. The default port
// (80 for http, 443 for https) is left out of Host, but https on port 80 keeps it. A space, a CR
// LF that would start a new header line, a 0x7f byte, or a space in the host makes Get refuse with
// nothing sent.
TEST(HTTPGet, HostPortEmptyPathAndRefusedBytes) {
    QADSetClientName("Kelvaro");
    struct Case {
        const char *url;
        const char *path;
        int result;
        std::string firstLines; // request line and Host line ("" when nothing is sent)
    } cases[] = {
        {"http://example.test/", "", 0, "GET / HTTP/1.1\r\nHost: example.test\r\n"},
        {"http://example.test:80/", "/x", 0, "GET /x HTTP/1.1\r\nHost: example.test\r\n"},
        {"https://example.test:443/", "/x", 0, "GET /x HTTP/1.1\r\nHost: example.test\r\n"},
        {"https://example.test:80/", "/x", 0, "GET /x HTTP/1.1\r\nHost: example.test:80\r\n"},
        {"http://example.test/", "/a b", Net::kNetFailed, ""},
        {"http://example.test/", "/a\r\nX-Evil: 1", Net::kNetFailed, ""},
        {"http://example.test/", "/a\x7f", Net::kNetFailed, ""},
        {"http://exa mple.test/", "/a", Net::kNetFailed, ""},
    };
    for (const Case &c : cases) {
        Canned canned("");
        canned.connection.server.Parse(c.url);
        // The path is passed as an argument to "%s", so a '%' in it is never read as a format. The
        // first case shows an empty path goes out as "/".
        EXPECT_EQ(canned.connection.Get("%s", c.path), c.result) << c.url << " " << c.path;
        const std::string &sent = canned.transport->Sent();
        // For refused requests, nothing at all reaches the transport and the error stays
        // kNetFailed after Get returns.
        if (c.firstLines.empty()) {
            EXPECT_EQ(sent, "") << c.path;
            EXPECT_EQ(canned.connection.GetError(), Net::kNetFailed);
            continue;
        }
        // The User-Agent line depends on the client name, so it is cut out. Everything from
        // "User-Agent: " through its CR LF is removed, which leaves the request line directly
        // followed by Host. For example, "GET / HTTP/1.1\r\nUser-Agent: …\r\nHost:
        // example.test\r\n" becomes "GET / HTTP/1.1\r\nHost: example.test\r\n".
        size_t agent = sent.find("User-Agent: ");
        ASSERT_NE(agent, std::string::npos);
        std::string withoutAgent = sent.substr(0, agent) + sent.substr(sent.find("\r\n", agent) + 2);
        EXPECT_EQ(withoutAgent.substr(0, c.firstLines.size()), c.firstLines) << c.url;
    }
}

// With no transport, GetError reports kNetNoTransport before any call. Get returns that same code,
// both receiving calls return false, and Close must still be callable.
TEST(HTTPConnection, WithoutATransportEveryCallFailsWithSix) {
    Net::HTTPConnection connection;
    EXPECT_EQ(connection.GetError(), Net::kNetNoTransport);
    EXPECT_EQ(connection.Get("/"), Net::kNetNoTransport);
    EXPECT_FALSE(connection.ReadResponseHead());
    // A real temporary path is given so that the failure comes from the missing transport rather
    // than from the file.
    testutil::TempFolder folder;
    EXPECT_FALSE(connection.ReceiveToFile(folder.File("x").c_str()));
    connection.Close();
}

// Heads: state, GetError, what the head sets, what is left for the body.
TEST(HTTPHead, StatusLinesAndHeaders) {
    // In the cases below, state 0 goes with success, 1 with a 3xx redirect, 2 with kNetHTTPError
    // and 3 with kNetReceiveFailed. The reason is empty whenever the head is accepted.
    struct Case {
        const char *name;
        std::string input;
        bool result;
        int32_t state;
        int32_t error;
        const char *reason;   // in words, for a failure
    } cases[] = {
        {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, 0, 0, ""},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://b/c\r\n\r\n", true, 1, 0, ""},
        {"notFound", "HTTP/1.1 404 Not Found\r\n\r\n", false, 2, Net::kNetHTTPError, "HTTP 404 Not Found"},
        {"serverError", "HTTP/1.0 503 x\r\n\r\n", false, 2, Net::kNetHTTPError, "HTTP 503 x"},
        {"noStatusLine", "", false, 3, Net::kNetReceiveFailed, "no answer: the server closed the connection"},
        {"emptyFirstLine", "\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false, 2, Net::kNetHTTPError, "not an HTTP answer"},
        {"cutStatusLine", "HTTP/1.1 2", false, 3, Net::kNetReceiveFailed, "head cut short"},
        {"cutAfterStatusLine", "HTTP/1.1 200 OK\r\n", false, 3, Net::kNetReceiveFailed, "head cut short"},
        {"megabyteStatusLine", "HTTP/1.1 200 " + std::string(1 << 20, 'k'), false, 3, Net::kNetReceiveFailed,
         "header too long: over 64 KiB"},
        {"unknownStatus", "HTTP/1.1 100 Continue\r\n\r\n", false, 2, Net::kNetHTTPError, "HTTP 100 Continue"},
        {"notHTTP", "garbage\r\n\r\n", false, 2, Net::kNetHTTPError, "not an HTTP answer"},
        {"noBlankAfterCode", "HTTP/1.1 200\r\n\r\n", false, 2, Net::kNetHTTPError, "not an HTTP answer"},
        {"bareLF", "HTTP/1.1 200 OK\nContent-Length: 1\n\nz", true, 0, 0, ""},
        {"cutHead", "HTTP/1.1 200 OK\r\nContent-Le", false, 3, Net::kNetReceiveFailed, "head cut short"},
        {"endlessHead", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'h'), false, 3, Net::kNetReceiveFailed,
         "header too long: over 64 KiB"},
        // The status is the status line's: a later line that reads like one
        // never changes it, whichever way.
        {"statusInALaterLine", "HTTP/1.1 404 Not Found\r\nX-A: b\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlist",
         false, 2, Net::kNetHTTPError, "HTTP 404 Not Found"},
        {"errorInALaterLine", "HTTP/1.1 200 OK\r\nHTTP/1.1 500 Oops\r\nContent-Length: 1\r\n\r\nz", true, 0, 0, ""},
        {"redirectThenOK", "HTTP/1.1 302 Found\r\nHTTP/1.1 200 OK\r\nLocation: /a\r\n\r\n", true, 1, 0, ""},
        {"statusAfterGarbage", "garbage\r\nHTTP/1.1 200 OK\r\n\r\n", false, 2, Net::kNetHTTPError,
         "not an HTTP answer"},
    };
    for (const Case &c : cases) {
        // A piece of 7 splits the head into 7-byte receives, such as "HTTP/1." then "1 200 O".
        // Status lines, line ends and the 64 KiB limit must therefore hold across receive
        // boundaries. The cases also pin these rules: a 100 status is an error, a code must be
        // followed by a space, bare LF line ends are accepted, and empty lines before the status
        // line are not skipped.
        Canned canned(c.input, 7);
        EXPECT_EQ(canned.connection.ReadResponseHead(), c.result) << c.name;
        EXPECT_EQ(canned.connection.GetState(), c.state) << c.name;
        EXPECT_EQ(canned.connection.GetError(), c.error) << c.name;
        EXPECT_EQ(canned.connection.GetReason(), c.reason) << c.name;
    }
}

// Each "X-A: b\r\n" is 8 bytes, so 200 of them make 1600 bytes, far below 64 KiB. The failure
// therefore comes from the count of more than 100 lines, not from the size.
TEST(HTTPHead, TooManyHeaderLinesFail) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 200; ++i)
        head += "X-A: b\r\n";
    Canned canned(head + "\r\n");
    EXPECT_FALSE(canned.connection.ReadResponseHead());
    EXPECT_NE(canned.connection.GetError(), 0);
    EXPECT_EQ(canned.connection.GetReason(), "header too long: over 100 lines");
}

// Header names match without regard to case ("set-cookie", "TRANSFER-ENCODING"). A repeated cookie
// name replaces the value in its first slot, and attributes after ';' are dropped. "Connection:
// close" marks the connection to be closed after this answer.
TEST(HTTPHead, HeaderValuesCookiesAndLongLines) {
    // "Location: " is 10 characters, so this line is 600 long before it is cut.
    std::string longLine = "Location: " + std::string(590, 'L');
    Canned canned("HTTP/1.1 301 Moved\r\n"
                  "set-cookie: a=1; path=/\r\n"
                  "Set-Cookie: b=2\r\n"
                  "Set-Cookie: a=3; HttpOnly\r\n"
                  "Set-Cookie: c=3\r\n"
                  "Set-Cookie: d=4\r\n"
                  "Set-Cookie: e=5\r\n" // a fifth new name is dropped
                  "Set-Cookie: " + std::string(40, 'n') + "=" + std::string(300, 'v') + "\r\n" +
                  longLine + "\r\n"
                  "TRANSFER-ENCODING: Chunked\r\n"
                  "Connection: close\r\n"
                  "\r\n");
    ASSERT_TRUE(canned.connection.ReadResponseHead());
    // The jar keeps first-seen order. a stays in slot 0 but holds 3, its last value, and neither e
    // nor the long name gets a slot.
    Net::HTTPCookieJar &jar = canned.connection.Jar();
    ASSERT_EQ(jar.cookieCount, 4);
    const char *names[] = {"a", "b", "c", "d"};
    const char *values[] = {"3", "2", "3", "4"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(jar.cookieNames[i], names[i]);
        EXPECT_STREQ(jar.cookieValues[i], values[i]);
    }
    // The line is cut to 511 characters, so the target is 501 of them.
    EXPECT_EQ(canned.connection.GetRedirect(), std::string(501, 'L'));
    // The Transfer-Encoding value is kept with its case as sent; only the header name is matched
    // loosely.
    EXPECT_EQ(canned.connection.GetTransferEncoding(), "Chunked");
    EXPECT_TRUE(canned.connection.GetCloseAfterResponse());
}

// A single long cookie shows the cut applied to each part: the name fits a 32-byte buffer and the
// value a 256-byte one, each with its terminator.
TEST(HTTPHead, LongCookieNamesAndValuesAreCut) {
    Canned canned("HTTP/1.1 200 OK\r\nSet-Cookie: " + std::string(40, 'n') + "=" + std::string(300, 'v') +
                  "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(canned.connection.ReadResponseHead());
    // The received cookie lands in the same cookieNames and cookieValues arrays that the first
    // test fills to make the Cookie request line.
    ASSERT_EQ(canned.connection.cookieCount, 1);
    // 40 'n' characters become 31.
    EXPECT_EQ(std::string(canned.connection.cookieNames[0]), std::string(31, 'n'));
    // The line itself is cut to 511 characters first: 12 + 41 taken.
    EXPECT_EQ(std::string(canned.connection.cookieValues[0]), std::string(255, 'v'));
}

// Bodies: the file written, the result, and that the stream after the body
// is left untouched (a second answer behind it).
TEST(HTTPBody, LengthChunkedAndCloseDelimited) {
    // reason defaults to empty, so successful cases leave it out.
    struct Case {
        const char *name;
        std::string head;
        std::string body;
        bool result;
        std::string written;
        const char *reason = "";   // in words, for a failure
    } cases[] = {
        {"length", "Content-Length: 5\r\n", "hello", true, "hello"},
        {"lengthZero", "Content-Length: 0\r\n", "", true, ""},
        {"chunkedHello", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", true, "hello"},
        {"chunkedTwo", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\nA;ext=1\r\n0123456789\r\n0\r\nT: x\r\n\r\n", true,
         "abc0123456789"},
        {"chunkedLF", "Transfer-Encoding: chunked\r\n", "2\nab\n0\n\n", true, "ab"},
        {"chunkedUpper", "Transfer-Encoding: CHUNKED \r\n", "1\r\nz\r\n0\r\n\r\n", true, "z"},
        {"chunkedEmpty", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", true, ""},
        {"badSizeByte", "Transfer-Encoding: chunked\r\n", "5x\r\nhello\r\n0\r\n\r\n", false, "", "chunk size not a number"},
        {"noSizeDigits", "Transfer-Encoding: chunked\r\n", "\r\nhello\r\n0\r\n\r\n", false, "", "chunk size not a number"},
        {"hugeChunk", "Transfer-Encoding: chunked\r\n", "FFFFFFFFFFFFFFFFFF\r\nab", false, "", "body over 256 MiB"},
        {"missingDataEnd", "Transfer-Encoding: chunked\r\n", "2\r\nabX0\r\n\r\n", false, "ab",
         "chunk not ended by a line end"},
        {"hugeLength", "Content-Length: 99999999999999999999999\r\n", "abc", false, "", "length not a number"},
    };
    // A complete second answer follows every body. Reading it afterwards proves ReceiveToFile took
    // exactly the body's bytes, including a chunked body's trailer lines and final empty line.
    const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
    for (const Case &c : cases) {
        // Receives of 1, 3 and 1 MiB bytes put chunk-size lines, extensions such as ";ext=1", and
        // CR LF pairs across receive boundaries. Chunk sizes are hex, so "A" is 10 bytes,
        // "0123456789".
        for (size_t piece : {size_t(1), size_t(3), size_t(1 << 20)}) {
            testutil::TempFolder folder;
            std::string file = folder.File("body.bin");
            Canned canned("HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + c.body + next, piece);
            ASSERT_TRUE(canned.connection.ReadResponseHead()) << c.name;
            EXPECT_EQ(canned.connection.ReceiveToFile(file.c_str()), c.result) << c.name << " piece " << piece;
            // For a failure, the file holds whatever was written before it. In missingDataEnd that
            // is "ab", because "X0" then sits where the chunk's line end belongs.
            EXPECT_EQ(ReadFile(file), c.written) << c.name << " piece " << piece;
            EXPECT_EQ(canned.connection.GetReason(), c.result ? "" : c.reason) << c.name << " piece " << piece;
            // After a failure, the stream position is not checked, so the second answer is
            // skipped.
            if (!c.result)
                continue;
            // The answer behind it is intact.
            ASSERT_TRUE(canned.connection.ReadResponseHead()) << c.name << " piece " << piece;
            std::string second = folder.File("next.bin");
            EXPECT_TRUE(canned.connection.ReceiveToFile(second.c_str())) << c.name;
            EXPECT_EQ(ReadFile(second), "next") << c.name << " piece " << piece;
        }
    }
}

// Two lengths that differ leave the body's end unknown: refused (the same
// length twice is one length). A body larger than the connection's limit
// fails, declared or not; a Close from another thread is no end of a body
// delimited by the end of the stream.
TEST(HTTPBody, ConflictingLengthsLimitsAndClosedStreams) {
    // SetBodyLimit(8) makes 8 bytes pass and 9 fail the same way for every framing. For chunked
    // bodies, 4 + 4 = 8 passes and 5 + 5 = 10 fails. An HTTP/1.1 body with no length and no
    // chunking is counted the same way.
    struct Case {
        const char *name;
        std::string head;
        std::string body;
        bool result;
        const char *reason = "";   // in words, for a failure
    } cases[] = {
        {"twoLengths", "Content-Length: 3\r\nContent-Length: 5\r\n", "hello", false, "two different lengths"},
        {"twoLengthsOtherOrder", "Content-Length: 5\r\nContent-Length: 3\r\n", "hello", false, "two different lengths"},
        {"sameLengthTwice", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello", true},
        {"declaredAtLimit", "Content-Length: 8\r\n", "12345678", true},
        {"declaredOverLimit", "Content-Length: 9\r\n", "123456789", false, "body over 8 bytes"},
        {"chunkedOverLimit", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", false,
         "body over 8 bytes"},
        {"chunkedAtLimit", "Transfer-Encoding: chunked\r\n", "4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n", true},
        {"streamOverLimit", "", "123456789", false, "body over 8 bytes"},
        {"streamAtLimit", "", "12345678", true},
    };
    for (const Case &c : cases) {
        testutil::TempFolder folder;
        const std::string file = folder.File("body.bin");
        Canned canned("HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + c.body);
        // The limit is set before the head is read, so a declared length over it is judged against
        // 8 from the start.
        canned.connection.SetBodyLimit(8);
        ASSERT_TRUE(canned.connection.ReadResponseHead()) << c.name;
        EXPECT_EQ(canned.connection.ReceiveToFile(file.c_str()), c.result) << c.name;
        EXPECT_EQ(canned.connection.GetReason(), c.result ? "" : c.reason) << c.name;
    }
    // The stream ended by a Close from another thread (a cancel: the
    // blocked receive returns 0), not by the server.
    struct ClosedAtEnd : MemoryTransport {
        using MemoryTransport::MemoryTransport;
        // When the memory input runs out and returns 0, this transport closes itself, as a cancel
        // from another thread would. The connection must then treat "partial" as cut short, not as
        // a body ended by the server.
        int Receive(void *buffer, int size) override {
            const int n = MemoryTransport::Receive(buffer, size);
            if (n == 0) Close();
            return n;
        }
    };
    testutil::TempFolder folder;
    Net::HTTPConnection connection;
    connection.SetTransport(new ClosedAtEnd("HTTP/1.1 200 OK\r\n\r\npartial"));
    ASSERT_TRUE(connection.ReadResponseHead());
    EXPECT_FALSE(connection.ReceiveToFile(folder.File("cut.bin").c_str()));
}

TEST(HTTPBody, ShortLongAndCutBodies) {
    testutil::TempFolder folder;
    // Every block below writes the same file, so each later block starts with the bytes an earlier
    // one left.
    std::string file = folder.File("body.bin");
    {
        // Shorter than announced: the stream ends first.
        Canned canned("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        ASSERT_TRUE(canned.connection.ReadResponseHead());
        // 3 of 10 announced bytes arrive. The call fails, and the connection is marked to close
        // because the stream cannot be reused.
        EXPECT_FALSE(canned.connection.ReceiveToFile(file.c_str()));
        EXPECT_TRUE(canned.connection.GetCloseAfterResponse());
    }
    {
        // Longer than announced: only the announced bytes are the body.
        Canned canned("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef");
        ASSERT_TRUE(canned.connection.ReadResponseHead());
        // "cdef" stays on the stream behind the 2 announced bytes.
        EXPECT_TRUE(canned.connection.ReceiveToFile(file.c_str()));
        EXPECT_EQ(ReadFile(file), "ab");
    }
    {
        // Delimited by the end of the stream.
        Canned canned("HTTP/1.0 200 OK\r\n\r\nto the end");
        ASSERT_TRUE(canned.connection.ReadResponseHead());
        // An HTTP/1.0 answer with no length runs to the end of the stream, so the connection must
        // close after it.
        EXPECT_TRUE(canned.connection.ReceiveToFile(file.c_str()));
        EXPECT_EQ(ReadFile(file), "to the end");
        EXPECT_TRUE(canned.connection.GetCloseAfterResponse());
    }
    {
        // A receive failure is not the end of the stream.
        Canned canned("HTTP/1.0 200 OK\r\n\r\npartial");
        // Per the block comment, the end of input is turned into a receive failure. The call must
        // fail with kNetReceiveFailed instead of accepting "partial" as a stream-delimited body.
        canned.transport->FailAtEnd();
        ASSERT_TRUE(canned.connection.ReadResponseHead());
        EXPECT_FALSE(canned.connection.ReceiveToFile(file.c_str()));
        EXPECT_EQ(canned.connection.GetError(), Net::kNetReceiveFailed);
    }
    {
        // 204 without a length has no body: nothing is waited for.
        Canned canned("HTTP/1.1 204 No Content\r\n\r\n");
        // The failing end is armed here too. The call still succeeds, which shows that no body
        // receive is attempted for a 204 with no length.
        canned.transport->FailAtEnd();
        ASSERT_TRUE(canned.connection.ReadResponseHead());
        EXPECT_TRUE(canned.connection.ReceiveToFile(file.c_str()));
        EXPECT_EQ(ReadFile(file), "");
    }
    // The first pass writes "xyz" into the file emptied by the 204 block. The second writes "q"
    // over it, and the file must read "q", not "qyz", so the file is truncated before writing.
    for (const char *body : {"xyz", "q"}) {
        // The empty file takes the body as it is; one holding bytes is cut
        // first.
        Canned canned(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + std::to_string(strlen(body)) +
                      "\r\n\r\n" + body);
        ASSERT_TRUE(canned.connection.ReadResponseHead());
        EXPECT_TRUE(canned.connection.ReceiveToFile(file.c_str()));
        EXPECT_EQ(ReadFile(file), body);
    }
    {
        // After an error status nothing is received.
        Canned canned("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc");
        // After a 404 head, ReceiveToFile returns false even though a 3-byte body follows.
        EXPECT_FALSE(canned.connection.ReadResponseHead());
        EXPECT_FALSE(canned.connection.ReceiveToFile(file.c_str()));
    }
}

TEST(HTTPConnection, KeepAlivePingSendsTwoEmptyLines) {
    Canned canned("");
    // These are the empty lines that the test peer strips before a request. A ping must not mark
    // the connection to close.
    canned.connection.KeepAlivePing();
    EXPECT_EQ(canned.transport->Sent(), "\r\n\r\n");
    EXPECT_FALSE(canned.connection.GetCloseAfterResponse());
}

TEST(HTTPConnection, GetAndBodyOverALoopbackServer) {
    QADSetClientName("Kelvaro");
    // Byte i is 'a' + i % 26, so index 27 is 'b'. Any dropped or shifted byte in the 300000 shows
    // up in the comparison.
    std::string body(300000, 'q');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    // The server answers twice on one connection: first with a length-framed body, then, after
    // reading a second request, with a chunked one. The second request only succeeds if the first
    // body was consumed exactly.
    OneShotServer server([&](int fd) {
        ReadUntil(fd, "\r\n\r\n");
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        std::string second = ReadUntil(fd, "\r\n\r\n");
        SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\n\r\n");
    });
    Net::HTTPConnection connection;
    connection.server.Parse(("http://127.0.0.1:" + std::to_string(server.Port()) + "/").c_str());
    connection.SetTransport(new Net::TCPTransport("127.0.0.1", server.Port(), nullptr, 0));
    testutil::TempFolder folder;
    ASSERT_EQ(connection.Get("/big"), 0);
    ASSERT_TRUE(connection.ReadResponseHead());
    ASSERT_TRUE(connection.ReceiveToFile(folder.File("big").c_str()));
    // GetReceived counts body bytes only: 300000, with no head bytes included.
    EXPECT_EQ(connection.GetReceived(), static_cast<int64_t>(body.size()));
    EXPECT_EQ(ReadFile(folder.File("big")), body);
    ASSERT_EQ(connection.Get("/small"), 0);
    ASSERT_TRUE(connection.ReadResponseHead());
    ASSERT_TRUE(connection.ReceiveToFile(folder.File("small").c_str()));
    EXPECT_EQ(ReadFile(folder.File("small")), "wxyz");
}

namespace {

// Builds a data tag of the given type from a copy of size bytes.
ACSChunkRef Value(int32_t type, const void *bytes, uint32_t size) {
    return ACSChunkRef::Adopt(new TDBDataTag(type, ACSRawDataCore::Copy(bytes, size)));
}

// The size includes the terminating NUL, so "42:100" is stored as 7 bytes. The posted text shows
// no NUL.
ACSChunkRef Text(const char *text) {
    return Value(ACS_TYPE_STRING, text, static_cast<uint32_t>(strlen(text) + 1));
}

// A container holding "filename" and "filedata" is posted as a file part. It gets a filename
// attribute, binary type and encoding lines, and a Content-Length equal to the data size.
ACSChunkRef FilePart(const char *name, const std::string &data) {
    ACSChunkRef part = TDBContainerTag::Create();
    part->AddChild("filename", Text(name));
    part->AddChild("filedata", Value(ACS_TYPE_RAW, data.data(), static_cast<uint32_t>(data.size())));
    return part;
}

} // namespace

// Unlike Get, Post sends "Connection: Close". The Cookie line sits between the content type and
// the length, and Content-length counts the multipart body only. A text field gets just a
// disposition line, while a file part adds three more lines.
TEST(HTTPPost, MultipartBytes) {
    QADSetClientName("Kelvaro");
    ACSChunkRef form = TDBContainerTag::Create();
    form->AddChild("kuid", Text("42:100"));
    form->AddChild("thumb", FilePart("t.jpg", "AB"));
    Canned canned("");
    canned.connection.server.Parse("http://localhost:8080/");
    canned.connection.cookieCount = 1;
    snprintf(canned.connection.cookieNames[0], 32, "s");
    snprintf(canned.connection.cookieValues[0], 256, "1");
    ASSERT_EQ(canned.connection.Post("/upload", form.GetPointer()), 0);
    const std::string body = "--1E3N2D4\r\n"
                             "content-disposition: form-data; name=\"kuid\"\r\n"
                             "\r\n"
                             "42:100\r\n"
                             "--1E3N2D4\r\n"
                             "content-disposition: form-data; name=\"thumb\"; filename=\"t.jpg\"\r\n"
                             "Content-type: application/binary\r\n"
                             "Content-Transfer-Encoding: binary\r\n"
                             "Content-Length: 2\r\n"
                             "\r\n"
                             "AB\r\n"
                             "--1E3N2D4--\r\n";
    // The body length is pinned so that the Content-length value below is checked against a known
    // count.
    ASSERT_EQ(body.size(), 248u);
    EXPECT_EQ(canned.transport->Sent(), "POST /upload HTTP/1.1\r\n"
                                        "User-Agent: Kelvaro/0 (PVN) Kelvaro/0\r\n"
                                        "Host: localhost:8080\r\n"
                                        "Connection: Close\r\n"
                                        "Content-type: multipart/form-data, boundary=1E3N2D4\r\n"
                                        "Cookie: s=1\r\n"
                                        "Content-length: 248\r\n"
                                        "\r\n" +
                                            body);
    // The posted path is recorded the same way a Get path is.
    EXPECT_STREQ(canned.connection.GetRequestPath(), "/upload");
}

// Typed values become text: an integer prints as "-7", a float as "0.5", and a KUID value starts
// with "<kuid:".
TEST(HTTPPost, FieldTextsBoundaryAndRefusedNames) {
    QADSetClientName("Kelvaro");
    {
        ACSChunkRef form = TDBContainerTag::Create();
        int32_t number = -7;
        float ratio = 0.5f;
        uint32_t kuid[2] = {42, 100}; // packed KUID words
        form->AddChild("n", Value(ACS_TYPE_INTS, &number, 4));
        form->AddChild("f", Value(ACS_TYPE_FLOATS, &ratio, 4));
        form->AddChild("k", Value(ACS_TYPE_KUID, kuid, 8));
        Canned canned("");
        canned.connection.server.Parse("http://h/");
        ASSERT_EQ(canned.connection.Post("/p", form.GetPointer()), 0);
        const std::string &sent = canned.transport->Sent();
        EXPECT_NE(sent.find("name=\"n\"\r\n\r\n-7\r\n"), std::string::npos) << sent;
        EXPECT_NE(sent.find("name=\"f\"\r\n\r\n0.5\r\n"), std::string::npos) << sent;
        EXPECT_NE(sent.find("name=\"k\"\r\n\r\n<kuid:"), std::string::npos) << sent;
    }
    {
        // A part holding the boundary gets a longer one that no part holds.
        ACSChunkRef form = TDBContainerTag::Create();
        // The file data contains "--1E3N2D4", so that boundary is replaced by "1E3N2D4-0", which
        // appears in both the header and the closing line.
        form->AddChild("file", FilePart("x.bin", "a\r\n--1E3N2D4--\r\n"));
        Canned canned("");
        canned.connection.server.Parse("http://h/");
        ASSERT_EQ(canned.connection.Post("/p", form.GetPointer()), 0);
        const std::string &sent = canned.transport->Sent();
        EXPECT_NE(sent.find("boundary=1E3N2D4-0\r\n"), std::string::npos);
        EXPECT_NE(sent.find("\r\n--1E3N2D4-0--\r\n"), std::string::npos);
        // With "--1E3N2D4" and "--1E3N2D4-0" both present, the suffix counts up to 1, the first
        // one the text does not contain.
        EXPECT_EQ(Net::HTTPConnection::ChooseBoundary("x--1E3N2D4 --1E3N2D4-0"), "1E3N2D4-1");
    }
    // A filename with a double quote or a CR LF would break the disposition line. Post refuses it
    // with kNetFailed before sending any byte.
    for (const char *name : {"a\"b", "a\r\nX: 1"}) {
        ACSChunkRef form = TDBContainerTag::Create();
        form->AddChild("file", FilePart(name, "x"));
        Canned canned("");
        canned.connection.server.Parse("http://h/");
        EXPECT_EQ(canned.connection.Post("/p", form.GetPointer()), Net::kNetFailed) << name;
        EXPECT_EQ(canned.transport->Sent(), "");
    }
}
