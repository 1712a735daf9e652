#pragma once
// Network transports: one outgoing byte stream, plain TCP or TLS over TCP,
// made straight to the server or through an HTTP proxy's CONNECT tunnel.
// A transport connects in its constructor and keeps the first failure as a
// small error code (NetError); nothing here throws.
#include <atomic>
#include <cstdint>

namespace Net {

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
    // data), or null. The caller owns it.
    virtual NetTransport *OpenDataConnection(int port) = 0;
    virtual ~NetTransport();
    // Whether received bytes are waiting.
    virtual bool HasData() = 0;

    int32_t GetError() const { return error_.load(); }
    int GetSocket() const { return socket_.load(); }
    // Host name and port actually dialled (the proxy's when there is one).
    const char *GetHostName() const { return hostName_; }
    int GetPort() const { return port_; }

protected:
    // Sets the code unless one is set already.
    void SetErrorOnce(int32_t code);
    // Shuts the socket down, marks it gone and sets error 5.
    void ShutdownSocket();

    std::atomic<int32_t> error_{0};
    std::atomic<int> socket_{-1};
    // The descriptor to free in the destructor (socket_ turns -1 on Close).
    int descriptor_ = -1;
    // Host name and port actually dialled (the proxy's when there is one).
    char hostName_[512] = {};
    int port_ = 0;
};

class TCPTransport : public NetTransport {
public:
    TCPTransport(const char *host, int port, const char *proxyHost, int proxyPort);
    ~TCPTransport() override;
    int Receive(void *buffer, int size) override;
    int Peek(void *buffer, int size) override;
    int Send(const void *data, int length) override;
    void Close() override;
    NetTransport *OpenDataConnection(int port) override;
    bool HasData() override;

    // True when the transport goes through a proxy.
    bool IsProxied() const { return proxied_; }

private:
    bool proxied_ = false;
};

struct SSLSession;

class SSLTransport : public NetTransport {
public:
    SSLTransport(const char *host, int port, const char *proxyHost, int proxyPort);
    ~SSLTransport() override;
    int Receive(void *buffer, int size) override;
    int Peek(void *buffer, int size) override;
    int Send(const void *data, int length) override;
    void Close() override;
    NetTransport *OpenDataConnection(int port) override;
    bool HasData() override;

    // A PEM file of certificate authorities trusted besides the system's
    // store. Takes effect only when set before the first TLS transport is
    // made (the client context is made once per process); null or "" for
    // none. True when it was taken.
    static bool SetCAFile(const char *path);

private:
    SSLSession *session_ = nullptr;
};

// IPv4 address of a dotted quad or a host name, in network byte order; 0
// when it cannot be resolved.
uint32_t NameToIPAddress(const char *name);
// A connected socket to name:port, or -1.
int ConnectSocket(int port, const char *name);
// A socket to host:port, straight or through a CONNECT tunnel of the proxy;
// -1 with error set to 2 (server) or 1 (proxy).
int OpenTunnel(const char *proxyHost, int proxyPort, int port, const char *host, int32_t &error);

} // namespace Net
