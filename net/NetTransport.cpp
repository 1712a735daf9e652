// Network transports: TCP and TLS streams, name lookup, proxy tunnels.
#include "net/NetTransport.h"
#include "net/LocalFiles.h"

#include "vokbase/Log.h"
#include "vokbase/platform/Module.h"
#include "vokbase/platform/Sockets.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace Net {

namespace {

constexpr int kTunnelAnswerLimit = 8192;

// Looks up the "Net" log client on each call and writes nothing when it is missing or its level is
// below the line's level (1 for failures, 3 for detail here); the text goes through "%s", so a '%'
// in a host name or reason is printed as it is.
void LogLine(int level, const char *text) {
    Vok::LogClient *client = Vok::Log::GetClient("Net");
    if (!client || client->GetLevel() < level)
        return;
    client->SetLineLevel(level);
    client->Printf("%s", text);
}

// Truncates to 511 bytes plus the terminator and turns a null name into "", so hostName_ always
// holds a terminated string.
void CopyName(char (&out)[512], const char *text) {
    snprintf(out, sizeof out, "%s", text ? text : "");
}

// The stored name and port: the proxy's when one is given.
void ChooseEndpoint(const char *host, int port, const char *proxyHost, int proxyPort, char (&name)[512], int &storedPort) {
    if (proxyHost && *proxyHost)
        CopyName(name, proxyHost);
    else
        CopyName(name, host);
    // The low 16 bits decide: proxyPort 8080 is stored, while 0 or 65536 (low bits 0) keeps the
    // server's port.
    storedPort = (proxyPort & 0xFFFF) != 0 ? proxyPort : port;
}

// "host:port" as a reason shows it (no control byte).
std::string Endpoint(const char *host, int port) {
    const char *name = host ? host : "";
    // Reads at most 512 bytes of the name, the size of hostName_, and drops control bytes so a
    // reason or log line cannot be split by a name.
    return WithoutControls(name, strnlen(name, 512)) + ":" + std::to_string(port);
}

bool IsIPv4Literal(const char *name) {
    for (const char *c = name; *c; ++c)
        if (!isdigit(static_cast<unsigned char>(*c)) && *c != '.')
            return false;
    return true;
}

} // namespace

uint32_t NameToIPAddress(const char *name) {
    // A null or empty name gives 0, the same value callers take as a failed lookup.
    if (!name || !*name)
        return 0;
    // Dotted names skip the resolver; everything else, including "::1", goes to the IPv4 lookup.
    if (IsIPv4Literal(name)) {
        LogLine(3, "NameToIPAddress> we're connecting with an ip address");
        return Vok::Platform::ParseIPv4(name);
    }
    return Vok::Platform::LookUpIPv4(name);
}

int ConnectSocket(int port, const char *name, Vok::Platform::SocketCancel *cancel) {
    // A cancel that has already fired stops the connect before any name lookup is made.
    if (cancel && cancel->Cancelled())
        return -1;
    uint32_t address = NameToIPAddress(name);
    // Ports outside 1..65535 and unresolved names fail here, so the cast below never truncates a
    // port.
    if (address == 0 || port <= 0 || port > 0xFFFF)
        return -1;
    return Vok::Platform::SocketConnect(address, static_cast<uint16_t>(port), Vok::Platform::kSocketConnectTimeoutMs,
                                        cancel);
}

int OpenTunnel(const char *proxyHost, int proxyPort, int port, const char *host, int32_t &error,
               Vok::Platform::SocketCancel *cancel, std::string *reason) {
    // Writes the reason only when the caller asked for one; the error code is set on every failure
    // path regardless.
    auto fail = [reason](const std::string &text) {
        if (reason)
            *reason = text;
    };
    if (!proxyHost || !*proxyHost) {
        int fd = ConnectSocket(port, host, cancel);
        if (fd < 0) {
            error = kNetServerFailed;
            fail("cannot connect to " + Endpoint(host, port));
        }
        return fd;
    }
    // Through a proxy, the socket goes to the proxy's address; host and port only appear inside
    // the CONNECT request.
    int fd = ConnectSocket(proxyPort, proxyHost, cancel);
    if (fd < 0) {
        error = kNetProxyFailed;
        fail("cannot connect to the proxy " + Endpoint(proxyHost, proxyPort));
        return -1;
    }
    // A complete request (with the Host line HTTP/1.1 proxies want), then
    // the answer read to its empty line, no further: what follows belongs
    // to the tunnelled stream.
    char request[1200];
    snprintf(request, sizeof request, "CONNECT %s:%d HTTP/1.0\r\nHost: %s:%d\r\n\r\n", host ? host : "", port,
             host ? host : "", port);
    // A partial send counts as failure, because a half-written request would leave the proxy
    // waiting.
    bool ok = Vok::Platform::SocketSend(fd, request, strlen(request)) == static_cast<long>(strlen(request));
    std::string answer;
    // Why the answer was not taken, in words: what happened, never a
    // refusal the proxy did not make.
    std::string why = ok ? std::string() : "the CONNECT request could not be sent to the proxy";
    // The whole answer within the deadline: a proxy that sends one byte at
    // a time never holds the caller longer.
    const int64_t deadline = Vok::Platform::SteadyMilliseconds() + kPhaseDeadlineMs;
    // Reads one byte at a time so that nothing past the blank line is consumed; a bulk read could
    // swallow the first bytes of a TLS handshake.
    while (ok) {
        // The limit is checked before each byte, so an answer of 8192 bytes or more without a
        // blank line is refused.
        if (answer.size() >= kTunnelAnswerLimit) {
            why = "the proxy's answer is over " + std::to_string(kTunnelAnswerLimit / 1024) + " KiB";
            ok = false;
            break;
        }
        char byte;
        const long got = Vok::Platform::SocketReceive(fd, &byte, 1, false, deadline);
        if (got != 1) {
            // errno is read right after the failed receive, before any other call can change it.
            const bool late = got < 0 && errno == ETIMEDOUT;
            const std::string seconds = std::to_string(kPhaseDeadlineMs / 1000) + " s";
            if (late)
                why = answer.empty() ? "the proxy gave no answer within " + seconds
                                     : "the proxy's answer was not complete within " + seconds;
            else if (got == 0)
                why = answer.empty() ? std::string("the proxy closed the connection without an answer")
                                     : std::string("the proxy closed the connection before its answer ended");
            else
                why = "the proxy's answer could not be read";
            ok = false;
            break;
        }
        answer += byte;
        size_t n = answer.size();
        // Accepts both "\r\n\r\n" and a bare "\n\n" as the end of the head.
        if ((n >= 4 && answer.compare(n - 4, 4, "\r\n\r\n") == 0) || (n >= 2 && answer.compare(n - 2, 2, "\n\n") == 0))
            break;
    }
    // "HTTP/x.y 2xx"
    if (ok && !(answer.size() >= 12 && answer.compare(0, 5, "HTTP/") == 0 && answer[8] == ' ' && answer[9] == '2' &&
                isdigit(static_cast<unsigned char>(answer[10])) && isdigit(static_cast<unsigned char>(answer[11])))) {
        // For "HTTP/1.1 407 Proxy Authentication Required\r\n..." only the first line is quoted,
        // cut to 200 bytes.
        const std::string status = answer.substr(0, answer.find_first_of("\r\n"));
        why = "the proxy refused the tunnel: " + WithoutControls(status.data(), std::min<size_t>(status.size(), 200));
        ok = false;
    }
    // Every failure after the connect ends here: the socket is detached from the cancel before it
    // is closed, so the cancel never holds a freed descriptor.
    if (!ok) {
        std::string line = "OpenTunnel> " + why;
        LogLine(1, line.c_str());
        fail(why);
        if (cancel)
            cancel->Detach(fd);
        Vok::Platform::SocketClose(fd);
        error = kNetProxyFailed;
        return -1;
    }
    return fd;
}

NetTransport::~NetTransport() = default;

// compare_exchange succeeds only while the code is 0, so the first failure (for example 5 from
// Close) is kept and a later receive error does not hide it.
void NetTransport::SetErrorOnce(int32_t code) {
    int32_t none = 0;
    error_.compare_exchange_strong(none, code);
}

void NetTransport::SetDeadline(uint32_t milliseconds) {
    // Stores an absolute time: at SteadyMilliseconds 1000, SetDeadline(30000) stores 31000, while
    // SetDeadline(0) stores 0, meaning no deadline.
    deadline_.store(milliseconds ? Vok::Platform::SteadyMilliseconds() + milliseconds : 0);
}

void NetTransport::ShutdownSocket() {
    // The code first: a receive that the shutdown ends sees it, and never
    // takes the end of the stream for the end of a body.
    error_.store(kNetClosed);
    // exchange makes every later Receive, Peek or Send see -1 and return -1, while the descriptor
    // stays open in descriptor_ until the destructor runs.
    int fd = socket_.exchange(-1);
    Vok::Platform::SocketShutdown(fd);
}

// ---------------------------------------------------------------- TCP

TCPTransport::TCPTransport(const char *host, int port, const char *proxyHost, int proxyPort,
                           Vok::Platform::SocketCancel *cancel) {
    // hostName_ and port_ get the proxy's endpoint when a proxy is given, which is why
    // OpenDataConnection refuses to work through one.
    ChooseEndpoint(host, port, proxyHost, proxyPort, hostName_, port_);
    proxied_ = proxyHost && *proxyHost;
    int32_t error = 0;
    int fd = OpenTunnel(proxyHost, proxyPort, port, host, error, cancel, &reason_);
    // After setup the cancel no longer owns the socket; a cancel that fired during setup is still
    // honoured by shutting the socket down here.
    if (cancel && fd >= 0) {
        cancel->Detach(fd);
        // Cancelled while it was set up: closed as by Close.
        if (cancel->Cancelled()) {
            Vok::Platform::SocketShutdown(fd);
            error = kNetClosed;
        }
    }
    descriptor_ = fd;
    // A socket cancelled during setup is kept in descriptor_ for the destructor, but socket_ is
    // -1, so every I/O call fails at once.
    socket_.store(error == kNetClosed ? -1 : fd);
    // If the socket failed without a code, the error falls back to kNetServerFailed, so a failed
    // transport never reports 0.
    if (fd < 0 || error != 0)
        error_.store(error ? error : kNetServerFailed);
}

TCPTransport::~TCPTransport() {
    Vok::Platform::SocketClose(descriptor_);
}

int TCPTransport::Receive(void *buffer, int size) {
    int fd = socket_.load();
    if (fd < 0 || size < 0)
        return -1;
    // The stored deadline is passed on each call; 0 leaves only the platform's idle limit.
    long n = Vok::Platform::SocketReceive(fd, buffer, static_cast<size_t>(size), false, deadline_.load());
    if (n < 0) {
        // A timeout sets timedOut_ as well as the error code, so callers can tell a slow peer from
        // a broken stream; a return of 0 (end of stream) sets neither.
        if (errno == ETIMEDOUT)
            timedOut_.store(true);
        SetErrorOnce(kNetReceiveFailed);
    }
    return static_cast<int>(n);
}

int TCPTransport::Peek(void *buffer, int size) {
    int fd = socket_.load();
    if (fd < 0 || size < 0)
        return -1;
    // Unlike Receive, a failed peek leaves the error code and timedOut_ as they are.
    return static_cast<int>(Vok::Platform::SocketReceive(fd, buffer, static_cast<size_t>(size), true, deadline_.load()));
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

// Returns a new direct connection owned by the caller; setup failures show in its GetError and
// GetReason, not as null.
NetTransport *TCPTransport::OpenDataConnection(int port, Vok::Platform::SocketCancel *cancel) {
    // Through a proxy the stored host is the proxy's, not the server's.
    if (proxied_)
        return nullptr;
    // hostName_ here is the server's own name, because a transport without a proxy stores the host
    // as given.
    return new TCPTransport(hostName_, port, nullptr, 0, cancel);
}

bool TCPTransport::HasData() {
    int fd = socket_.load();
    // Counts only bytes already waiting in the socket, and never blocks.
    return fd >= 0 && Vok::Platform::SocketPendingBytes(fd) > 0;
}

// ---------------------------------------------------------------- TLS

// The TLS session and what its socket link reads and writes through.
struct SSLSession {
    // Owned by the session; SSL_free also frees the socket link that SSL_set_bio handed to it.
    SSL *ssl = nullptr;
    // A copy of the descriptor, so the link keeps working after Close sets socket_ to -1 (the
    // shutdown then makes its calls fail).
    int socket = -1;
    // Points at the transport's own deadline_, so SetDeadline also limits reads made inside
    // SSL_connect and SSL_read.
    const std::atomic<int64_t> *deadline = nullptr;
    std::atomic<bool> *timedOut = nullptr;
};

namespace {

// The TLS library is loaded when the first TLS connection is made, not at
// the program's start: most commands never open one, and loading it costs
// each start several milliseconds.
#define MORVEX_TLS_CALLS(X)                                                                                       \
    X(SSL_CTX_ctrl) X(SSL_CTX_load_verify_locations) X(SSL_CTX_new) X(SSL_CTX_set_default_verify_paths)          \
    X(SSL_CTX_set_verify) X(SSL_connect) X(SSL_ctrl) X(SSL_free) X(SSL_get0_param) X(SSL_get_error)               \
    X(SSL_get_verify_result) X(SSL_new) X(SSL_peek) X(SSL_read) X(SSL_set1_host) X(SSL_set_bio) X(SSL_shutdown)   \
    X(SSL_write) X(TLS_client_method) X(BIO_clear_flags) X(BIO_get_data) X(BIO_get_new_index) X(BIO_meth_new)     \
    X(BIO_meth_set_create) X(BIO_meth_set_ctrl) X(BIO_meth_set_read_ex) X(BIO_meth_set_write_ex) X(BIO_new)       \
    X(BIO_set_data) X(BIO_set_init) X(ERR_clear_error) X(ERR_peek_last_error) X(X509_VERIFY_PARAM_set1_ip_asc)   \
    X(X509_verify_cert_error_string) X(ERR_reason_error_string)

// One pointer for each name in the list, typed with decltype of the header's declaration, so every
// call through it is checked against the headers.
struct TlsCalls {
#define MORVEX_TLS_DECLARE(name) decltype(&::name) name = nullptr;
    MORVEX_TLS_CALLS(MORVEX_TLS_DECLARE)
#undef MORVEX_TLS_DECLARE
};

#define MORVEX_TLS_TEXT(x) #x
// Builds the file name from the header's major version; with OPENSSL_VERSION_MAJOR 3 it gives
// "libssl.so.3", so the library loaded matches the headers compiled against.
#define MORVEX_TLS_LIBRARY(base, major) base MORVEX_TLS_TEXT(major)

// Set only after every symbol resolved; the link callbacks and the destructor read it instead of
// calling Tls(), which is enough because a session exists only after a successful load.
std::atomic<const TlsCalls *> g_tlsLoaded{nullptr};

// The library's calls, loaded on the first call; null (and the reason
// logged, once) when it cannot be loaded.
const TlsCalls *Tls() {
    // A function-local static, so the load runs once even with concurrent first callers, and a
    // failure stays cached as null: the library is never tried again and the reason is logged only
    // once.
    static const TlsCalls *const calls = []() -> const TlsCalls * {
        static TlsCalls loaded;
        std::string error;
        // The TLS library brings its crypto library with it; a symbol is
        // looked for in both.
        void *ssl = Vok::Platform::OpenSystemLibrary(MORVEX_TLS_LIBRARY("libssl.so.", OPENSSL_VERSION_MAJOR), error);
        // After the first missing symbol, whole turns false and the remaining symbols are skipped,
        // so error names the first one missing.
        bool whole = ssl != nullptr;
#define MORVEX_TLS_RESOLVE(name)                                                                                 \
    if (whole) {                                                                                                 \
        void *address = Vok::Platform::ModuleSymbol(ssl, #name);                                                 \
        loaded.name = reinterpret_cast<decltype(loaded.name)>(address);                                          \
        if (!address) {                                                                                          \
            whole = false;                                                                                       \
            error = "no " #name " in the library";                                                               \
        }                                                                                                        \
    }
        MORVEX_TLS_CALLS(MORVEX_TLS_RESOLVE)
#undef MORVEX_TLS_RESOLVE
        if (!whole) {
            const std::string line = "SSLTransport> cannot load the TLS library: " + error;
            LogLine(1, line.c_str());
            return nullptr;
        }
        g_tlsLoaded.store(&loaded);
        return &loaded;
    }();
    return calls;
}

// The link between a TLS session and its socket. Every byte the library
// writes (records, alerts, the closing notice, also from within a read)
// goes out with MSG_NOSIGNAL, so a peer that is gone, or a socket that a
// cancel shut down, fails the call and never raises SIGPIPE; every read
// keeps the transport's deadline and idle limit.
int SocketLinkWrite(BIO *bio, const char *data, size_t length, size_t *written) {
    // Clearing the retry flags tells the library that a failed write is final, not "try again".
    const TlsCalls &tls = *g_tlsLoaded.load();
    tls.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    const auto *session = static_cast<const SSLSession *>(tls.BIO_get_data(bio));
    const long n = session ? Vok::Platform::SocketSend(session->socket, data, length) : -1;
    if (n <= 0) {
        *written = 0;
        return 0;
    }
    *written = static_cast<size_t>(n);
    return 1;
}

int SocketLinkRead(BIO *bio, char *buffer, size_t size, size_t *read) {
    const TlsCalls &tls = *g_tlsLoaded.load();
    tls.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    const auto *session = static_cast<const SSLSession *>(tls.BIO_get_data(bio));
    // Each read passes the current deadline_, so a deadline set between reads takes effect on the
    // next one.
    const long n = session ? Vok::Platform::SocketReceive(session->socket, buffer, size, false, session->deadline->load())
                           : -1;
    if (n < 0 && session && errno == ETIMEDOUT)
        session->timedOut->store(true);
    // Both end of stream and failure report nothing read; the library turns this into a session
    // error, and Receive then tells a peer's close_notify apart from a failure.
    if (n <= 0) {
        *read = 0;
        return 0;
    }
    *read = static_cast<size_t>(n);
    return 1;
}

long SocketLinkControl(BIO *, int command, long, void *) {
    // Only flush is answered, as a no-op success, because the library flushes after sending
    // handshake records; all other controls report unsupported.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int SocketLinkCreate(BIO *bio) {
    // Without the init flag the library would refuse to read or write through the link.
    g_tlsLoaded.load()->BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD *SocketLinkMethod(const TlsCalls &tls) {
    // Made once and shared by every session; if BIO_meth_new fails, null is cached and every later
    // handshake fails at the link step.
    static BIO_METHOD *method = [&tls] {
        // A new type index with the source/sink flag marks the link as an endpoint rather than a
        // filter.
        BIO_METHOD *made = tls.BIO_meth_new(tls.BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "morvex socket link");
        if (made) {
            tls.BIO_meth_set_write_ex(made, SocketLinkWrite);
            tls.BIO_meth_set_read_ex(made, SocketLinkRead);
            tls.BIO_meth_set_ctrl(made, SocketLinkControl);
            tls.BIO_meth_set_create(made, SocketLinkCreate);
        }
        return made;
    }();
    return method;
}

std::mutex g_contextLock;
SSL_CTX *g_context = nullptr;
// Set before the context is made, so a failed SSL_CTX_new is not retried and SetCAFile refuses
// from then on.
bool g_contextMade = false;
std::string g_caFile;

// The process-wide client context: TLS 1.2 at least, peers verified
// against the system store and the optional CA file.
SSL_CTX *ClientContext(const TlsCalls &tls) {
    std::lock_guard<std::mutex> guard(g_contextLock);
    if (g_contextMade)
        return g_context;
    // Marking first means that even a context that could not be made locks out later CA file
    // changes.
    g_contextMade = true;
    SSL_CTX *context = tls.SSL_CTX_new(tls.TLS_client_method());
    if (!context)
        return nullptr;
    tls.SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    tls.SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    tls.SSL_CTX_set_default_verify_paths(context);
    // A CA file that does not load is logged but does not stop the context; the system store stays
    // in use.
    if (!g_caFile.empty() && tls.SSL_CTX_load_verify_locations(context, g_caFile.c_str(), nullptr) != 1) {
        std::string line = "SSLTransport> cannot load the certificate authorities of " + g_caFile;
        LogLine(1, line.c_str());
    }
    // With auto retry, SSL_read and SSL_write handle non-application records internally instead of
    // returning a want-read error.
    tls.SSL_CTX_ctrl(context, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr);
    g_context = context;
    return g_context;
}

} // namespace

bool SSLTransport::SetCAFile(const char *path) {
    std::lock_guard<std::mutex> guard(g_contextLock);
    // Refused once any TLS transport has tried to make the context, because the context reads
    // g_caFile only at that point.
    if (g_contextMade)
        return false;
    g_caFile = path ? path : "";
    return true;
}

SSLTransport::SSLTransport(const char *host, int port, const char *proxyHost, int proxyPort,
                           Vok::Platform::SocketCancel *cancel) {
    ChooseEndpoint(host, port, proxyHost, proxyPort, hostName_, port_);
    int32_t error = 0;
    // The cancel stays attached through the handshake, so a cancel can interrupt a slow server as
    // well as the connect.
    int fd = OpenTunnel(proxyHost, proxyPort, port, host, error, cancel, &reason_);
    descriptor_ = fd;
    socket_.store(fd);
    if (fd < 0) {
        error_.store(error);
        return;
    }
    Handshake(host, cancel);
    if (cancel) {
        cancel->Detach(fd);
        // Cancelled while it was set up: closed as by Close.
        if (cancel->Cancelled())
            ShutdownSocket();
    }
}

// Each failure sets reason_ and error 2 and returns, leaving the session (if made) for the
// destructor to free.
void SSLTransport::Handshake(const char *host, Vok::Platform::SocketCancel *cancel) {
    const int fd = descriptor_;
    const TlsCalls *loaded = Tls();
    if (!loaded) {
        reason_ = "the TLS library cannot be loaded";
        error_.store(kNetServerFailed);
        return;
    }
    const TlsCalls &tls = *loaded;
    SSL_CTX *context = ClientContext(tls);
    SSL *ssl = context ? tls.SSL_new(context) : nullptr;
    // SocketLinkMethod is called twice, but its static makes the second call return the same
    // cached method.
    BIO *link = ssl && SocketLinkMethod(tls) ? tls.BIO_new(SocketLinkMethod(tls)) : nullptr;
    if (!link) {
        if (ssl)
            tls.SSL_free(ssl);
        reason_ = "no TLS session could be made";
        error_.store(kNetServerFailed);
        return;
    }
    session_ = new SSLSession{ssl, fd, &deadline_, &timedOut_};
    tls.BIO_set_data(link, session_);
    tls.SSL_set_bio(ssl, link, link);
    // The name to check is the server's, never the proxy's.
    const char *name = host ? host : "";
    bool named;
    // IP literals get an address check and no SNI name, because SNI takes only host names; an
    // empty host also lands here and fails, since *name is 0.
    if (IsIPv4Literal(name))
        named = *name && tls.X509_VERIFY_PARAM_set1_ip_asc(tls.SSL_get0_param(ssl), name) == 1;
    else
        named = tls.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                             const_cast<char *>(name)) == 1 &&
                tls.SSL_set1_host(ssl, name) == 1;
    if (!named) {
        reason_ = "the server's name cannot be checked";
        error_.store(kNetServerFailed);
        return;
    }
    // The whole handshake within the deadline, however slowly the server
    // answers.
    SetDeadline(kPhaseDeadlineMs);
    const int result = tls.SSL_connect(ssl);
    // late is read before SetDeadline(0) clears the deadline, so a handshake that ran out of time
    // is reported as such.
    const bool late = deadline_.load() != 0 && Vok::Platform::SteadyMilliseconds() >= deadline_.load();
    SetDeadline(0);
    if (result != 1) {
        const long verify = tls.SSL_get_verify_result(ssl);
        const std::string shown = WithoutControls(name, strnlen(name, 512));
        // A certificate refusal is reported ahead of the library's error queue, since the
        // handshake fails with a generic error after a bad verify.
        if (verify != X509_V_OK) {
            reason_ = "certificate of " + shown + " refused: " + tls.X509_verify_cert_error_string(verify);
        } else {
            // The library's own words for its last error; without one the
            // stream ended or the time ran out.
            const unsigned long code = tls.ERR_peek_last_error();
            const char *words = code ? tls.ERR_reason_error_string(code) : nullptr;
            std::string why;
            if (words)
                why = words;
            else if (code)
                why = "TLS error " + std::to_string(code);
            else if (cancel && cancel->Cancelled())
                why = "cancelled";
            else if (late)
                why = "no answer within " + std::to_string(kPhaseDeadlineMs / 1000) + " s";
            else
                why = "the server ended the connection";
            reason_ = "handshake with " + shown + " failed: " + why;
        }
        LogLine(1, ("SSLTransport> " + reason_).c_str());
        // Clearing the error queue keeps this failure out of the next ERR_peek_last_error call on
        // this thread.
        tls.ERR_clear_error();
        error_.store(kNetServerFailed);
    }
}

// session_ is set only after Tls() succeeded, so tls is non-null whenever session_ is non-null.
SSLTransport::~SSLTransport() {
    // A session is only made once the library is loaded.
    const TlsCalls *tls = g_tlsLoaded.load();
    if (session_) {
        // The closing notice goes out through the link (no SIGPIPE); a
        // closed or failed stream gets none.
        if (error_.load() == 0)
            tls->SSL_shutdown(session_->ssl);
        tls->SSL_free(session_->ssl);
        delete session_;
    }
    if (tls)
        tls->ERR_clear_error();
    // The descriptor is freed only here, after the session that wrote through it is gone.
    Vok::Platform::SocketClose(descriptor_);
}

int SSLTransport::Receive(void *buffer, int size) {
    if (!session_ || socket_.load() < 0 || size < 0)
        return -1;
    const TlsCalls &tls = *g_tlsLoaded.load();
    int n = tls.SSL_read(session_->ssl, buffer, size);
    if (n <= 0) {
        int reason = tls.SSL_get_error(session_->ssl, n);
        tls.ERR_clear_error();
        // SSL_ERROR_ZERO_RETURN is the peer's close_notify, an orderly end, so it returns 0
        // without setting an error.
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
    const TlsCalls &tls = *g_tlsLoaded.load();
    int n = tls.SSL_peek(session_->ssl, buffer, size);
    if (n <= 0) {
        int reason = tls.SSL_get_error(session_->ssl, n);
        tls.ERR_clear_error();
        // As with TCP Peek, no error code is set here; Receive records failures.
        return reason == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    return n;
}

int SSLTransport::Send(const void *data, int length) {
    if (!session_ || socket_.load() < 0 || length < 0)
        return -1;
    // A zero-length send returns 0 without touching the session.
    if (length == 0)
        return 0;
    const TlsCalls &tls = *g_tlsLoaded.load();
    int n = tls.SSL_write(session_->ssl, data, length);
    if (n <= 0) {
        tls.ERR_clear_error();
        return -1;
    }
    return n;
}

void SSLTransport::Close() {
    ShutdownSocket();
}

// TLS transports never open a second connection; callers get null for any port.
NetTransport *SSLTransport::OpenDataConnection(int, Vok::Platform::SocketCancel *) {
    return nullptr;
}

bool SSLTransport::HasData() {
    // Returns true whatever is buffered, since bytes decrypted inside the session are not visible
    // to a socket byte count.
    return true;
}

} // namespace Net
