// TCP transports, name lookup, connecting and proxy tunnels against
// loopback peers of the test itself.
#include "net/NetTransport.h"
#include "net_test_util.h"
#include "vokbase/platform/Sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <thread>

using namespace nettest;

namespace {

// Packs a dotted quad so a is the first byte in memory after htonl: Quad(192,168,0,1) is
// 0xC0A80001 in host order and the bytes C0 A8 00 01 on the wire.
uint32_t Quad(int a, int b, int c, int d) {
    return htonl(static_cast<uint32_t>(a << 24 | b << 16 | c << 8 | d));
}

} // namespace

TEST(NameToIPAddress, DottedQuadsAndNames) {
    struct Case {
        const char *name;
        uint32_t address;
    } cases[] = {
        {"192.168.0.1", Quad(192, 168, 0, 1)}, // first number is the first byte on the wire
        {"127.0.0.1", Quad(127, 0, 0, 1)},
        {"1.2.3", 0},                          // digits and dots only: never a lookup
        {"999.1.1.1", 0},
        {"1.2.3.4.5", 0},
        {"", 0},
        {"localhost", Quad(127, 0, 0, 1)},
        {"no-such-host.invalid", 0},
    };
    // Zero is the failure value for every bad case: too few or too many parts, a part over 255, an
    // empty string and a name that does not resolve.
    for (const Case &c : cases)
        EXPECT_EQ(Net::NameToIPAddress(c.name), c.address) << c.name;
    EXPECT_EQ(Net::NameToIPAddress(nullptr), 0u);
}

TEST(ConnectSocket, ReachesALoopbackListenerAndFailsOtherwise) {
    Listener listener;
    // ConnectSocket returns a descriptor on success and -1 on every failure, including a name that
    // cannot be looked up and port 0.
    int fd = Net::ConnectSocket(listener.Port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(Net::ConnectSocket(listener.Port(), "no-such-host.invalid"), -1);
    int port = listener.Port();
    listener.Stop();
    EXPECT_EQ(Net::ConnectSocket(port, "127.0.0.1"), -1); // refused
    EXPECT_EQ(Net::ConnectSocket(0, "127.0.0.1"), -1);
}

TEST(TCPTransport, SendsReceivesPeeksAndReportsTheEnd) {
    // The peer returns right after sending pong, so the stream ends after four bytes; the zero
    // from Receive further down relies on that.
    OneShotServer server([](int fd) {
        std::string got = ReadUntil(fd, "ping");
        EXPECT_EQ(got, "ping");
        SendAll(fd, "pong");
    });
    Net::TCPTransport transport("127.0.0.1", server.Port(), nullptr, 0);
    ASSERT_EQ(transport.GetError(), 0);
    EXPECT_STREQ(transport.GetHostName(), "127.0.0.1");
    EXPECT_EQ(transport.GetPort(), server.Port());
    EXPECT_EQ(transport.Send("ping", 4), 4);
    char buffer[8] = {};
    // Peek leaves the bytes in place, so HasData still reports them; the loop after it then
    // collects pong across however many reads TCP splits it into.
    int peeked = transport.Peek(buffer, 4);
    ASSERT_GT(peeked, 0);
    EXPECT_TRUE(transport.HasData());
    std::string got;
    while (got.size() < 4) {
        int n = transport.Receive(buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "pong");
    // Zero means the peer ended the stream and is not an error: GetError stays 0 until Close,
    // which sets kNetClosed and makes later Receive and Send return -1.
    EXPECT_EQ(transport.Receive(buffer, sizeof buffer), 0); // the peer closed
    EXPECT_EQ(transport.GetError(), 0);
    transport.Close();
    EXPECT_EQ(transport.GetError(), Net::kNetClosed);
    EXPECT_EQ(transport.Receive(buffer, 1), -1);
    EXPECT_EQ(transport.Send("x", 1), -1);
}

TEST(TCPTransport, ConnectFailuresSetTheServerOrProxyCode) {
    Listener closed;
    int port = closed.Port();
    closed.Stop();
    Net::TCPTransport server("127.0.0.1", port, nullptr, 0);
    EXPECT_EQ(server.GetError(), Net::kNetServerFailed);
    EXPECT_EQ(server.GetSocket(), -1);
    Net::TCPTransport proxy("example.invalid", 80, "127.0.0.1", port);
    EXPECT_EQ(proxy.GetError(), Net::kNetProxyFailed);
    // The stored endpoint is the proxy's; proxy port 0 keeps the server's.
    EXPECT_STREQ(proxy.GetHostName(), "127.0.0.1");
    EXPECT_EQ(proxy.GetPort(), port);
    // An empty proxy name with port 0x10000, one past the largest TCP port, leaves the stored host
    // and port the server's.
    Net::TCPTransport noProxyPort("127.0.0.1", port, "", 0x10000);
    EXPECT_STREQ(noProxyPort.GetHostName(), "127.0.0.1");
    EXPECT_EQ(noProxyPort.GetPort(), port);
}

TEST(TCPTransport, CloseFromAnotherThreadWakesABlockedReceive) {
    std::atomic<bool> done{false};
    // The peer only reads, so the client's Receive blocks; its loop ends when the client's Close
    // makes recv return 0 or when done is set.
    OneShotServer server([&](int fd) {
        // A silent peer: holds the connection until the test is over.
        while (!done.load()) {
            char byte;
            if (recv(fd, &byte, 1, 0) <= 0)
                break;
        }
    });
    Net::TCPTransport transport("127.0.0.1", server.Port(), nullptr, 0);
    ASSERT_EQ(transport.GetError(), 0);
    std::chrono::steady_clock::time_point closedAt;
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // closedAt is written on the closer thread and read only after join, which orders the two.
        closedAt = std::chrono::steady_clock::now();
        transport.Close();
    });
    char buffer[16];
    int n = transport.Receive(buffer, sizeof buffer);
    auto returnedAt = std::chrono::steady_clock::now();
    closer.join();
    done = true;
    EXPECT_LE(n, 0);
    // Close on another thread must wake the blocked Receive within a second of being called,
    // leaving kNetClosed as the error.
    EXPECT_LT(returnedAt - closedAt, std::chrono::seconds(1));
    EXPECT_EQ(transport.GetError(), Net::kNetClosed);
}

// A scripted proxy: records the CONNECT request, answers, then echoes
// whatever comes through the tunnel with a prefix.
struct ProxyCase {
    const char *name;
    std::string answer;
    bool tunnel; // whether the tunnel must be usable
    // Why it is not, in words: what happened, a refusal only when the proxy
    // refused.
    std::string reason = std::string();
};

// Concatenates text times times: Repeated("ab", 3) is "ababab", and zero or fewer gives an empty
// string.
std::string Repeated(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

class OpenTunnelTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(OpenTunnelTest, ReadsTheAnswerToItsEmptyLineAndNeedsTwoHundreds) {
    const ProxyCase &c = GetParam();
    std::string request;
    // Reads the CONNECT head up to its empty line, sends the scripted answer, and only for usable
    // tunnels echoes what arrives, so tunnel bytes come back as "echo:" plus hello.
    OneShotServer proxy([&](int fd) {
        request = ReadUntil(fd, "\r\n\r\n");
        SendAll(fd, c.answer);
        if (c.tunnel) {
            std::string through = ReadUntil(fd, "hello");
            SendAll(fd, "echo:" + through);
        }
    });
    Net::TCPTransport transport("files.example", 8443, "127.0.0.1", proxy.Port());
    if (!c.tunnel) {
        EXPECT_EQ(transport.GetError(), Net::kNetProxyFailed);
        EXPECT_EQ(transport.GetSocket(), -1);
        EXPECT_EQ(transport.GetReason(), c.reason);
        return;
    }
    ASSERT_EQ(transport.GetError(), 0);
    EXPECT_EQ(request, "CONNECT files.example:8443 HTTP/1.0\r\nHost: files.example:8443\r\n\r\n");
    ASSERT_EQ(transport.Send("hello", 5), 5);
    std::string got;
    char buffer[64];
    int n;
    // Ten bytes is the length of "echo:hello"; the loop also stops on end of stream or an error,
    // so a short or polluted stream fails the check below.
    while (got.size() < 10 && (n = transport.Receive(buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<size_t>(n));
    // Nothing of the proxy's answer is left in the tunnelled stream.
    EXPECT_EQ(got, "echo:hello");
}

// The refusal reason quotes the status line without its line end; BareLF shows LF-only endings are
// accepted; LongHead's 100 header lines of 5 + 90 + 2 = 97 bytes make 9,700 bytes, over the 8 KiB
// limit although no single line is long; test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(
    Answers, OpenTunnelTest,
    ::testing::Values(ProxyCase{"StatusOnly", "HTTP/1.0 200 Connection established\r\n\r\n", true},
                      ProxyCase{"OneHeader", "HTTP/1.1 200 OK\r\nProxy-Agent: test\r\n\r\n", true},
                      ProxyCase{"TwoHeaders", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n", true},
                      ProxyCase{"BareLF", "HTTP/1.0 200 OK\n\n", true},
                      ProxyCase{"AuthRequired", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", false,
                                "the proxy refused the tunnel: HTTP/1.0 407 Proxy Authentication Required"},
                      ProxyCase{"Forbidden", "HTTP/1.1 403 Forbidden\r\nX: y\r\n\r\n", false,
                                "the proxy refused the tunnel: HTTP/1.1 403 Forbidden"},
                      ProxyCase{"NotHTTP", "SSH-2.0-Test\r\n\r\n", false, "the proxy refused the tunnel: SSH-2.0-Test"},
                      ProxyCase{"CutShort", "HTTP/1.0 200 OK\r\n", false,
                                "the proxy closed the connection before its answer ended"},
                      ProxyCase{"Closes", "", false, "the proxy closed the connection without an answer"},
                      ProxyCase{"Endless", "HTTP/1.0 200 OK\r\n" + std::string(9000, 'x'), false,
                                "the proxy's answer is over 8 KiB"},
                      ProxyCase{"LongHead", "HTTP/1.0 200 OK\r\n" + Repeated("X-A: " + std::string(90, 'b') + "\r\n", 100) + "\r\n", false,
                                "the proxy's answer is over 8 KiB"}),
    [](const ::testing::TestParamInfo<ProxyCase> &info) { return std::string(info.param.name); });

TEST(TCPTransport, DataConnectionGoesToTheStoredHost) {
    Listener data;
    // The control connection goes to the data listener itself; it is accepted and closed only so
    // the second connect has a free backlog slot.
    Net::TCPTransport control("127.0.0.1", data.Port(), nullptr, 0);
    ASSERT_EQ(control.GetError(), 0);
    int accepted = data.Accept();
    ASSERT_GE(accepted, 0);
    close(accepted);
    std::unique_ptr<Net::NetTransport> second(control.OpenDataConnection(data.Port()));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->GetError(), 0);
    // Through a proxy the stored host is the proxy: no data connection.
    std::string request;
    OneShotServer proxy([&](int fd) {
        request = ReadUntil(fd, "\r\n\r\n");
        SendAll(fd, "HTTP/1.0 200 OK\r\n\r\n");
    });
    // The proxy answers 200, so the tunnel opens; IsProxied is then true and the stored host is
    // the proxy's, hence the null data connection.
    Net::TCPTransport proxied("ftp.example", 21, "127.0.0.1", proxy.Port());
    ASSERT_EQ(proxied.GetError(), 0);
    EXPECT_TRUE(proxied.IsProxied());
    EXPECT_EQ(proxied.OpenDataConnection(data.Port()), nullptr);
}

// A cancel reaches a transport still being set up, from the moment its
// socket exists: a proxy that never answers the CONNECT, a server that
// never answers the TLS handshake. Once cancelled, a canceller lets no new
// transport start.
TEST(TransportSetUp, CancelStopsATunnelOrAHandshakeAtOnce) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "handshake" : "tunnel");
        Listener silent;   // the connection completes in its backlog; nothing answers
        Vok::Platform::SocketCancel cancel;
        // The cancel fires after 200 ms, while the constructor is still blocked in the unanswered
        // CONNECT or handshake; the 5-second bound below only checks that it returned long before
        // any natural timeout.
        std::thread canceller([&cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            cancel.Cancel();
        });
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<Net::NetTransport> transport;
        if (tls)
            transport.reset(new Net::SSLTransport("127.0.0.1", silent.Port(), nullptr, 0, &cancel));
        else
            transport.reset(new Net::TCPTransport("127.0.0.1", 80, "127.0.0.1", silent.Port(), &cancel));
        canceller.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_NE(transport->GetError(), 0);
        char byte;
        EXPECT_LT(transport->Receive(&byte, 1), 0);
        // The SocketCancel stays cancelled, so a transport given it afterwards fails at once even
        // though the listener would accept.
        Net::TCPTransport late("127.0.0.1", silent.Port(), nullptr, 0, &cancel);
        EXPECT_NE(late.GetError(), 0);
    }
}
