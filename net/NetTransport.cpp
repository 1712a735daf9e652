// Network transports: TCP and TLS streams, name lookup, proxy tunnels.
#include "net/NetTransport.h"

#include "vokbase/Log.h"
#include "vokbase/platform/Sockets.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace Net {

namespace {

constexpr int kTunnelAnswerLimit = 8192;

void LogLine(int level, const char *text) {
    Vok::LogClient *client = Vok::Log::GetClient("Net");
    if (!client || client->GetLevel() < level)
        return;
    client->SetLineLevel(level);
    client->Printf("%s", text);
}

void CopyName(char (&out)[512], const char *text) {
    snprintf(out, sizeof out, "%s", text ? text : "");
}

// The stored name and port: the proxy's when one is given.
void ChooseEndpoint(const char *host, int port, const char *proxyHost, int proxyPort, char (&name)[512], int &storedPort) {
    if (proxyHost && *proxyHost)
        CopyName(name, proxyHost);
    else
        CopyName(name, host);
    storedPort = (proxyPort & 0xFFFF) != 0 ? proxyPort : port;
}

bool IsIPv4Literal(const char *name) {
    for (const char *c = name; *c; ++c)
        if (!isdigit(static_cast<unsigned char>(*c)) && *c != '.')
            return false;
    return true;
}

} // namespace

uint32_t NameToIPAddress(const char *name) {
    if (!name || !*name)
        return 0;
    if (IsIPv4Literal(name)) {
        LogLine(3, "NameToIPAddress> we're connecting with an ip address");
        return Vok::Platform::ParseIPv4(name);
    }
    return Vok::Platform::LookUpIPv4(name);
}

int ConnectSocket(int port, const char *name) {
    uint32_t address = NameToIPAddress(name);
    if (address == 0 || port <= 0 || port > 0xFFFF)
        return -1;
    return Vok::Platform::SocketConnect(address, static_cast<uint16_t>(port));
}

int OpenTunnel(const char *proxyHost, int proxyPort, int port, const char *host, int32_t &error) {
    if (!proxyHost || !*proxyHost) {
        int fd = ConnectSocket(port, host);
        if (fd < 0)
            error = kNetServerFailed;
        return fd;
    }
    int fd = ConnectSocket(proxyPort, proxyHost);
    if (fd < 0) {
        error = kNetProxyFailed;
        return -1;
    }
    // A complete request (with the Host line HTTP/1.1 proxies want), then
    // the answer read to its empty line, no further: what follows belongs
    // to the tunnelled stream.
    char request[1200];
    snprintf(request, sizeof request, "CONNECT %s:%d HTTP/1.0\r\nHost: %s:%d\r\n\r\n", host ? host : "", port,
             host ? host : "", port);
    bool ok = Vok::Platform::SocketSend(fd, request, strlen(request)) == static_cast<long>(strlen(request));
    std::string answer;
    while (ok) {
        char byte;
        if (Vok::Platform::SocketReceive(fd, &byte, 1, false) != 1 || answer.size() >= kTunnelAnswerLimit) {
            ok = false;
            break;
        }
        answer += byte;
        size_t n = answer.size();
        if ((n >= 4 && answer.compare(n - 4, 4, "\r\n\r\n") == 0) || (n >= 2 && answer.compare(n - 2, 2, "\n\n") == 0))
            break;
    }
    // "HTTP/x.y 2xx"
    if (ok)
        ok = answer.size() >= 12 && answer.compare(0, 5, "HTTP/") == 0 && answer[8] == ' ' && answer[9] == '2' &&
             isdigit(static_cast<unsigned char>(answer[10])) && isdigit(static_cast<unsigned char>(answer[11]));
    if (!ok) {
        std::string line = "OpenTunnel> the proxy refused the tunnel: " + answer.substr(0, answer.find_first_of("\r\n"));
        LogLine(1, line.c_str());
        Vok::Platform::SocketClose(fd);
        error = kNetProxyFailed;
        return -1;
    }
    return fd;
}

NetTransport::~NetTransport() = default;

void NetTransport::SetErrorOnce(int32_t code) {
    int32_t none = 0;
    error_.compare_exchange_strong(none, code);
}

void NetTransport::ShutdownSocket() {
    int fd = socket_.exchange(-1);
    Vok::Platform::SocketShutdown(fd);
    error_.store(kNetClosed);
}

// ---------------------------------------------------------------- TCP

TCPTransport::TCPTransport(const char *host, int port, const char *proxyHost, int proxyPort) {
    ChooseEndpoint(host, port, proxyHost, proxyPort, hostName_, port_);
    proxied_ = proxyHost && *proxyHost;
    int32_t error = 0;
    int fd = OpenTunnel(proxyHost, proxyPort, port, host, error);
    descriptor_ = fd;
    socket_.store(fd);
    if (fd < 0)
        error_.store(error);
}

TCPTransport::~TCPTransport() {
    Vok::Platform::SocketClose(descriptor_);
}

int TCPTransport::Receive(void *buffer, int size) {
    int fd = socket_.load();
    if (fd < 0 || size < 0)
        return -1;
    long n = Vok::Platform::SocketReceive(fd, buffer, static_cast<size_t>(size), false);
    if (n < 0)
        SetErrorOnce(kNetReceiveFailed);
    return static_cast<int>(n);
}

int TCPTransport::Peek(void *buffer, int size) {
    int fd = socket_.load();
    if (fd < 0 || size < 0)
        return -1;
    return static_cast<int>(Vok::Platform::SocketReceive(fd, buffer, static_cast<size_t>(size), true));
}

int TCPTransport::Send(const void *data, int length) {
    int fd = socket_.load();
    if (fd < 0 || length < 0)
        return -1;
    return static_cast<int>(Vok::Platform::SocketSend(fd, data, static_cast<size_t>(length)));
}

void TCPTransport::Close() {
    ShutdownSocket();
}

NetTransport *TCPTransport::OpenDataConnection(int port) {
    // Through a proxy the stored host is the proxy's, not the server's.
    if (proxied_)
        return nullptr;
    return new TCPTransport(hostName_, port, nullptr, 0);
}

bool TCPTransport::HasData() {
    int fd = socket_.load();
    return fd >= 0 && Vok::Platform::SocketPendingBytes(fd) > 0;
}

// ---------------------------------------------------------------- TLS

struct SSLSession {
    SSL *ssl = nullptr;
};

namespace {

std::mutex g_contextLock;
SSL_CTX *g_context = nullptr;
bool g_contextMade = false;
std::string g_caFile;

// The process-wide client context: TLS 1.2 at least, peers verified
// against the system store and the optional CA file.
SSL_CTX *ClientContext() {
    std::lock_guard<std::mutex> guard(g_contextLock);
    if (g_contextMade)
        return g_context;
    g_contextMade = true;
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (!context)
        return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(context);
    if (!g_caFile.empty() && SSL_CTX_load_verify_locations(context, g_caFile.c_str(), nullptr) != 1) {
        std::string line = "SSLTransport> cannot load the certificate authorities of " + g_caFile;
        LogLine(1, line.c_str());
    }
    SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
    g_context = context;
    return g_context;
}

} // namespace

bool SSLTransport::SetCAFile(const char *path) {
    std::lock_guard<std::mutex> guard(g_contextLock);
    if (g_contextMade)
        return false;
    g_caFile = path ? path : "";
    return true;
}

SSLTransport::SSLTransport(const char *host, int port, const char *proxyHost, int proxyPort) {
    ChooseEndpoint(host, port, proxyHost, proxyPort, hostName_, port_);
    int32_t error = 0;
    int fd = OpenTunnel(proxyHost, proxyPort, port, host, error);
    descriptor_ = fd;
    socket_.store(fd);
    if (fd < 0) {
        error_.store(error);
        return;
    }
    SSL_CTX *context = ClientContext();
    SSL *ssl = context ? SSL_new(context) : nullptr;
    if (!ssl) {
        error_.store(kNetServerFailed);
        return;
    }
    session_ = new SSLSession{ssl};
    // The name to check is the server's, never the proxy's.
    const char *name = host ? host : "";
    bool named;
    if (IsIPv4Literal(name))
        named = *name && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) == 1;
    else
        named = SSL_set_tlsext_host_name(ssl, name) == 1 && SSL_set1_host(ssl, name) == 1;
    if (!named || SSL_set_fd(ssl, fd) != 1) {
        error_.store(kNetServerFailed);
        return;
    }
    int result;
    {
        Vok::Platform::ScopedNoSigPipe noSigPipe;
        result = SSL_connect(ssl);
    }
    if (result != 1) {
        long verify = SSL_get_verify_result(ssl);
        char line[700];
        if (verify != X509_V_OK)
            snprintf(line, sizeof line, "SSLTransport> certificate of %s refused: %s", name,
                     X509_verify_cert_error_string(verify));
        else
            snprintf(line, sizeof line, "SSLTransport> handshake with %s failed: %lu", name, ERR_peek_last_error());
        LogLine(1, line);
        ERR_clear_error();
        error_.store(kNetServerFailed);
    }
}

SSLTransport::~SSLTransport() {
    if (session_) {
        if (error_.load() == 0) {
            Vok::Platform::ScopedNoSigPipe noSigPipe;
            SSL_shutdown(session_->ssl);
        }
        SSL_free(session_->ssl);
        delete session_;
    }
    ERR_clear_error();
    Vok::Platform::SocketClose(descriptor_);
}

int SSLTransport::Receive(void *buffer, int size) {
    if (!session_ || socket_.load() < 0 || size < 0)
        return -1;
    int n = SSL_read(session_->ssl, buffer, size);
    if (n <= 0) {
        int reason = SSL_get_error(session_->ssl, n);
        ERR_clear_error();
        if (reason == SSL_ERROR_ZERO_RETURN)
            return 0;
        SetErrorOnce(kNetReceiveFailed);
        return -1;
    }
    return n;
}

int SSLTransport::Peek(void *buffer, int size) {
    if (!session_ || socket_.load() < 0 || size < 0)
        return -1;
    int n = SSL_peek(session_->ssl, buffer, size);
    if (n <= 0) {
        int reason = SSL_get_error(session_->ssl, n);
        ERR_clear_error();
        return reason == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    return n;
}

int SSLTransport::Send(const void *data, int length) {
    if (!session_ || socket_.load() < 0 || length < 0)
        return -1;
    if (length == 0)
        return 0;
    Vok::Platform::ScopedNoSigPipe noSigPipe;
    int n = SSL_write(session_->ssl, data, length);
    if (n <= 0) {
        ERR_clear_error();
        return -1;
    }
    return n;
}

void SSLTransport::Close() {
    ShutdownSocket();
}

NetTransport *SSLTransport::OpenDataConnection(int) {
    return nullptr;
}

bool SSLTransport::HasData() {
    return true;
}

} // namespace Net
