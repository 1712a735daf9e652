// TLS transports against an in-process TLS server whose certificates the
// test makes: a test CA, a certificate for localhost and 127.0.0.1, one
// for another name, one from an unknown CA and a self-signed one. Also
// plain and TLS streams through a relaying CONNECT proxy.
#include "net/HTTPConnection.h"
#include "net/NetTransport.h"
#include "net_test_util.h"
#include "test_certs.h"

#include "common/log_capture.h"
#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>

using namespace nettest;

namespace {

// Everything made once per process: the client context loads the CA file
// on its first use.
struct Certificates {
    testutil::TempFolder folder;
    Identity ca, good, otherName, unknownCA, unknownLeaf, selfSigned;
    bool trusted = false;
    Certificates() {
        ca = MakeIdentity("Morvex Test CA", nullptr, nullptr, true);
        good = MakeIdentity("localhost", "DNS:localhost,IP:127.0.0.1", &ca, false);
        otherName = MakeIdentity("other.test", "DNS:other.test", &ca, false);
        unknownCA = MakeIdentity("Unknown CA", nullptr, nullptr, true);
        unknownLeaf = MakeIdentity("localhost", "DNS:localhost,IP:127.0.0.1", &unknownCA, false);
        selfSigned = MakeIdentity("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
        trusted = TrustCA(ca, folder.File("ca.pem"));
    }
};

Certificates &Certs() {
    static Certificates certificates;
    return certificates;
}

// Serves one TLS connection with the identity: reads a request head and
// answers with a five-byte body.
std::function<void(int)> TLSServer(const Identity &id) {
    return [&id](int fd) {
        SSL_CTX *context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, id.cert);
        SSL_CTX_use_PrivateKey(context, id.key);
        SSL *ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char buffer[1024];
            int n;
            while (request.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
                request.append(buffer, static_cast<size_t>(n));
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        SSL_CTX_free(context);
    };
}

std::string Fetch(Net::NetTransport *transport, const char *url) {
    Net::HTTPConnection connection;
    connection.server.Parse(url);
    connection.SetTransport(transport);
    testutil::TempFolder folder;
    std::string file = folder.File("body");
    if (connection.Get("/file") != 0 || !connection.ReadResponseHead() || !connection.ReceiveToFile(file.c_str()))
        return "failed " + std::to_string(connection.GetError());
    return ReadFile(file);
}

} // namespace

TEST(SSLTransport, VerifiedPeersWorkByNameAndByAddress) {
    Certificates &certs = Certs();
    ASSERT_TRUE(certs.trusted);
    for (const char *host : {"localhost", "127.0.0.1"}) {
        OneShotServer server(TLSServer(certs.good));
        auto *transport = new Net::SSLTransport(host, server.Port(), nullptr, 0);
        EXPECT_EQ(transport->GetError(), 0) << host;
        EXPECT_TRUE(transport->HasData());
        EXPECT_EQ(transport->OpenDataConnection(21), nullptr);
        std::string url = std::string("https://") + host + ":" + std::to_string(server.Port()) + "/";
        EXPECT_EQ(Fetch(transport, url.c_str()), "hello") << host;
    }
}

// Each case stands up a server with a certificate the client must reject; wrongAddress fails too
// because otherName lists only DNS:other.test and has no IP entry for 127.0.0.1.
TEST(SSLTransport, UntrustedOrMisnamedCertificatesGiveTwo) {
    Certificates &certs = Certs();
    ASSERT_TRUE(certs.trusted);
    struct Case {
        const char *name;
        const Identity *identity;
        const char *host;
    } cases[] = {
        {"wrongName", &certs.otherName, "localhost"},
        {"wrongAddress", &certs.otherName, "127.0.0.1"},
        {"unknownCA", &certs.unknownLeaf, "localhost"},
        {"selfSigned", &certs.selfSigned, "localhost"},
    };
    for (const Case &c : cases) {
        OneShotServer server(TLSServer(*c.identity));
        Net::SSLTransport transport(c.host, server.Port(), nullptr, 0);
        // The rejection happens inside the constructor, so the error is already set and a later
        // Receive returns less than one byte.
        EXPECT_EQ(transport.GetError(), Net::kNetServerFailed) << c.name;
        char byte;
        EXPECT_LT(transport.Receive(&byte, 1), 1) << c.name;
    }
}

// A handshake that fails says why in the library's words (never a bare
// number), in the log and as the transport's reason.
TEST(SSLTransport, HandshakeFailuresGiveTheirReason) {
    Certificates &certs = Certs();
    struct Case {
        const char *name;
        std::function<void(int)> peer;
        const char *reason;
    } cases[] = {
        // A plain HTTP server on the TLS port answers the ClientHello.
        {"plainAnswer",
         [](int fd) {
             // The ClientHello is binary, so this read ends at a CRLF or at its limit; the
             // plain-text answer that follows is what the client's TLS layer reports as a wrong
             // version number.
             ReadUntil(fd, "\r\n", 16);
             SendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
         },
         "handshake with localhost failed: wrong version number"},
        {"closedAtOnce", [](int) {}, "handshake with localhost failed: the server ended the connection"},
        {"unknownCA", TLSServer(certs.unknownLeaf),
         "certificate of localhost refused: unable to get local issuer certificate"},
    };
    for (const Case &c : cases) {
        // A fresh capture per case, so the count below sees only this case's log lines and must
        // find the reason exactly once, prefixed and ended with CRLF.
        testutil::LogCapture log;
        OneShotServer server(c.peer);
        Net::SSLTransport transport("localhost", server.Port(), nullptr, 0);
        EXPECT_EQ(transport.GetError(), Net::kNetServerFailed) << c.name;
        EXPECT_EQ(transport.GetReason(), c.reason) << c.name;
        EXPECT_EQ(log.Count(std::string("SSLTransport> ") + c.reason + "\r\n"), 1u) << c.name << "\n" << log.Text();
    }
}

// Nothing listens on the port of a stopped listener, so connects there fail.
TEST(SSLTransport, UnreachableServerOrProxy) {
    // Called only so the CA file is set before this test's transports could be the TLS client's
    // first use, after which it can no longer be changed.
    Certs();
    Listener closed;
    int port = closed.Port();
    closed.Stop();
    Net::SSLTransport server("localhost", port, nullptr, 0);
    EXPECT_EQ(server.GetError(), Net::kNetServerFailed);
    // With a proxy the socket goes to the proxy's dead port, so the failure is the proxy's code,
    // not the server's.
    Net::SSLTransport proxy("localhost", 443, "127.0.0.1", port);
    EXPECT_EQ(proxy.GetError(), Net::kNetProxyFailed);
}

TEST(ProxyTunnel, PlainAndTLSThroughARelayingProxy) {
    Certificates &certs = Certs();
    {
        OneShotServer server([](int fd) {
            ReadUntil(fd, "\r\n\r\n");
            SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain");
        });
        std::string request;
        // The relay stores the CONNECT request it got in request and then passes bytes both ways,
        // so the checks after the fetch see exactly what the transport sent.
        OneShotServer proxy(RelayProxy(&request));
        auto *transport = new Net::TCPTransport("localhost", server.Port(), "127.0.0.1", proxy.Port());
        ASSERT_EQ(transport->GetError(), 0);
        std::string url = "http://localhost:" + std::to_string(server.Port()) + "/";
        EXPECT_EQ(Fetch(transport, url.c_str()), "plain");
        // The tunnel request is HTTP/1.0, names the target as host:port both in the request line
        // and in Host, and ends with an empty line.
        EXPECT_EQ(request, "CONNECT localhost:" + std::to_string(server.Port()) + " HTTP/1.0\r\nHost: localhost:" +
                               std::to_string(server.Port()) + "\r\n\r\n");
    }
    {
        OneShotServer server(TLSServer(certs.good));
        std::string request;
        OneShotServer proxy(RelayProxy(&request));
        // The name checked is the server's, not the proxy's.
        auto *transport = new Net::SSLTransport("localhost", server.Port(), "127.0.0.1", proxy.Port());
        ASSERT_EQ(transport->GetError(), 0);
        std::string url = "https://localhost:" + std::to_string(server.Port()) + "/";
        EXPECT_EQ(Fetch(transport, url.c_str()), "hello");
    }
}
