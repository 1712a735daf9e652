#pragma once
// Network transports: one outgoing byte stream, plain TCP or TLS over TCP,
// made straight to the server or through an HTTP proxy's CONNECT tunnel.
// A transport connects in its constructor and keeps the first failure as a
// small error code (NetError); nothing here throws.
#include <atomic>
#include <cstdint>
#include <string>

namespace Vok::Platform {
class SocketCancel;
}

namespace Net {

// The longest each step of setting up a connection or reading an answer's
// head may take as a whole (the connect, a proxy's tunnel answer, a TLS
// handshake, an HTTP head, an FTP reply), however slowly the peer trickles
// its bytes; a body only has the idle limit.
constexpr uint32_t kPhaseDeadlineMs = 30000;

// Error codes kept by transports and connections.
enum NetError : int32_t {
    kNetOK = 0,
    kNetProxyFailed = 1,     // proxy or connection failure
    kNetServerFailed = 2,    // server unreachable or TLS failure
    kNetLoginRefused = 3,    // FTP login refused
    kNetHTTPError = 4,       // HTTP error status or file missing
    kNetClosed = 5,          // closed or cancelled
    kNetNoTransport = 6,     // no transport
    kNetReceiveFailed = 7,   // no response line or receive failure
    kNetFailed = 8,          // failure without a code
};

class NetTransport {
public:
    NetTransport() = default;
    NetTransport(const NetTransport &) = delete;
    NetTransport &operator=(const NetTransport &) = delete;

    // Bytes read, 0 at the end of the stream, negative on failure.
    virtual int Receive(void *buffer, int size) = 0;
    // Like Receive, leaving the bytes in the stream.
    virtual int Peek(void *buffer, int size) = 0;
    // Bytes sent, negative on failure.
    virtual int Send(const void *data, int length) = 0;
    // Ends the stream (a receive blocked in another thread returns) and
    // sets error 5. The descriptor itself is freed by the destructor, so no
    // other thread can touch a reused one.
    virtual void Close() = 0;
    // A second connection to the same host on another port (FTP passive
    // data), or null. The caller owns it. A cancel reaches its setting-up
    // as for the constructors below.
    virtual NetTransport *OpenDataConnection(int port, Vok::Platform::SocketCancel *cancel = nullptr) = 0;
    virtual ~NetTransport();
    // Whether received bytes are waiting.
    virtual bool HasData() = 0;

    int32_t GetError() const { return error_.load(); }
    int GetSocket() const { return socket_.load(); }
    // Host name and port actually dialled (the proxy's when there is one).
    const char *GetHostName() const { return hostName_; }
    int GetPort() const { return port_; }
    // Why setting the transport up failed, in words ("" when it did not):
    // written by the constructor alone.
    const std::string &GetReason() const { return reason_; }

    // Receives fail (error 7) once this many milliseconds have passed, on
    // top of the idle limit; 0 clears it.
    void SetDeadline(uint32_t milliseconds);
    // Whether a receive failed because its time ran out (the deadline or
    // the idle limit), not because the peer ended or broke the stream.
    bool TimedOut() const { return timedOut_.load(); }

protected:
    // Sets the code unless one is set already.
    void SetErrorOnce(int32_t code);
    // Shuts the socket down, marks it gone and sets error 5.
    void ShutdownSocket();

    std::atomic<int32_t> error_{0};
    std::atomic<int> socket_{-1};
    // The descriptor to free in the destructor (socket_ turns -1 on Close).
    int descriptor_ = -1;
    // Receives end at this SteadyMilliseconds time (0: none).
    std::atomic<int64_t> deadline_{0};
    std::atomic<bool> timedOut_{false};
    // Host name and port actually dialled (the proxy's when there is one).
    char hostName_[512] = {};
    int port_ = 0;
    std::string reason_;
};

class TCPTransport : public NetTransport {
public:
    // With a cancel, the socket is attached to it while the transport is
    // set up (connect and tunnel), so that another thread can stop it.
    TCPTransport(const char *host, int port, const char *proxyHost, int proxyPort,
                 Vok::Platform::SocketCancel *cancel = nullptr);
    ~TCPTransport() override;
    int Receive(void *buffer, int size) override;
    int Peek(void *buffer, int size) override;
    int Send(const void *data, int length) override;
    void Close() override;
    NetTransport *OpenDataConnection(int port, Vok::Platform::SocketCancel *cancel = nullptr) override;
    bool HasData() override;

    // True when the transport goes through a proxy.
    bool IsProxied() const { return proxied_; }

private:
    bool proxied_ = false;
};

struct SSLSession;

class SSLTransport : public NetTransport {
public:
    // A cancel reaches the connect, the tunnel and the handshake.
    SSLTransport(const char *host, int port, const char *proxyHost, int proxyPort,
                 Vok::Platform::SocketCancel *cancel = nullptr);
    ~SSLTransport() override;
    int Receive(void *buffer, int size) override;
    int Peek(void *buffer, int size) override;
    int Send(const void *data, int length) override;
    void Close() override;
    NetTransport *OpenDataConnection(int port, Vok::Platform::SocketCancel *cancel = nullptr) override;
    bool HasData() override;

    // A PEM file of certificate authorities trusted besides the system's
    // store. Takes effect only when set before the first TLS transport is
    // made (the client context is made once per process); null or "" for
    // none. True when it was taken.
    static bool SetCAFile(const char *path);

private:
    // Makes the session over the connected socket and runs the handshake.
    void Handshake(const char *host, Vok::Platform::SocketCancel *cancel);

    SSLSession *session_ = nullptr;
};

// IPv4 address of a dotted quad or a host name, in network byte order; 0
// when it cannot be resolved.
uint32_t NameToIPAddress(const char *name);
// A connected socket to name:port, or -1 (attached to the cancel, when
// given, as soon as it exists).
int ConnectSocket(int port, const char *name, Vok::Platform::SocketCancel *cancel = nullptr);
// A socket to host:port, straight or through a CONNECT tunnel of the proxy;
// -1 with error set to 2 (server) or 1 (proxy), and the reason in words
// when asked for. The proxy's answer must be complete within
// kPhaseDeadlineMs. The socket stays attached to the cancel; the caller
// detaches it.
int OpenTunnel(const char *proxyHost, int proxyPort, int port, const char *host, int32_t &error,
               Vok::Platform::SocketCancel *cancel = nullptr, std::string *reason = nullptr);

} // namespace Net
