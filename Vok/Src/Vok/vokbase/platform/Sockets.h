#pragma once
// Outgoing IPv4 stream sockets for the network client: name lookup, a
// bounded connect, sends that never raise SIGPIPE, receives with an idle
// limit, and the shutdown that wakes a receive blocked in another thread.
#include <cstddef>
#include <cstdint>

namespace Vok::Platform {

// Connect waits at most this long; a receive that sees no byte for the idle
// limit fails.
constexpr uint32_t kSocketConnectTimeoutMs = 30000;
constexpr uint32_t kSocketIdleTimeoutMs = 120000;

// The IPv4 address of a dotted quad (exactly four numbers 0..255), in
// network byte order; 0 when the text is not one.
uint32_t ParseIPv4(const char *text);
// The first IPv4 address that the resolver gives for the name, in network
// byte order; 0 when there is none.
uint32_t LookUpIPv4(const char *name);

// A connected TCP socket to address (network order) and port (host order),
// or -1. The socket has the idle limit set on its receives.
int SocketConnect(uint32_t address, uint16_t port, uint32_t timeoutMs = kSocketConnectTimeoutMs);
// send() without SIGPIPE; bytes sent or -1. Partial sends are continued
// until everything went out or the socket fails.
long SocketSend(int socket, const void *data, size_t length);
// recv(); with peek the bytes stay in the stream. -1 on failure or when the
// idle limit passed.
long SocketReceive(int socket, void *buffer, size_t size, bool peek);
// Bytes waiting to be read (FIONREAD); 0 on failure.
long SocketPendingBytes(int socket);
// Ends both directions so that a blocked receive returns; keeps the
// descriptor allocated.
void SocketShutdown(int socket);
// Frees the descriptor.
void SocketClose(int socket);

// While it lives, SIGPIPE is blocked in the calling thread; one raised in
// the meantime is consumed when it ends (for writes that cannot pass
// MSG_NOSIGNAL, such as a TLS library's).
class ScopedNoSigPipe {
public:
    ScopedNoSigPipe();
    ~ScopedNoSigPipe();
    ScopedNoSigPipe(const ScopedNoSigPipe &) = delete;
    ScopedNoSigPipe &operator=(const ScopedNoSigPipe &) = delete;

private:
    bool wasPending_ = false;
    bool wasBlocked_ = false;
};

} // namespace Vok::Platform
