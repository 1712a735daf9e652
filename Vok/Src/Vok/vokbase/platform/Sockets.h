#pragma once
// Outgoing IPv4 stream sockets for the network client: name lookup, a
// bounded connect, sends that never raise SIGPIPE, receives with an idle
// limit, and the shutdown that wakes a receive blocked in another thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Vok::Platform {

// Connect waits at most this long; a receive that sees no byte for the idle
// limit fails.
constexpr uint32_t kSocketConnectTimeoutMs = 30000;
constexpr uint32_t kSocketIdleTimeoutMs = 120000;

// A monotonic clock in milliseconds, for receive deadlines.
int64_t SteadyMilliseconds();

// Lets another thread stop the setting-up of a connection from the moment
// its socket exists: the socket being connected (and then tunnelled or
// shaken hands over) is attached; Cancel shuts it down, so a connect, a
// poll or a receive blocked on it returns, and every later Attach fails.
class SocketCancel {
public:
    // False (nothing attached) once cancelled.
    bool Attach(int socket);
    // Forgets the socket (before it is closed, so that a reused descriptor
    // is never shut down).
    void Detach(int socket);
    void Cancel();
    bool Cancelled() const { return cancelled_.load(); }

private:
    std::mutex lock_;
    int socket_ = -1;
    std::atomic<bool> cancelled_{false};
};

// The IPv4 address of a dotted quad (exactly four numbers 0..255), in
// network byte order; 0 when the text is not one.
uint32_t ParseIPv4(const char *text);
// The first IPv4 address that the resolver gives for the name, in network
// byte order; 0 when there is none.
uint32_t LookUpIPv4(const char *name);

// A connected TCP socket to address (network order) and port (host order),
// or -1. The socket has the idle limit set on its receives. With a cancel,
// the socket is attached to it as soon as it exists (the caller detaches
// it once the connection is set up); a cancel ends the wait with -1.
int SocketConnect(uint32_t address, uint16_t port, uint32_t timeoutMs = kSocketConnectTimeoutMs,
                  SocketCancel *cancel = nullptr);
// send() without SIGPIPE; bytes sent or -1. Partial sends are continued
// until everything went out or the socket fails.
long SocketSend(int socket, const void *data, size_t length);
// recv(); with peek the bytes stay in the stream. -1 on failure, when no
// byte came for the idle limit, or when the deadline (SteadyMilliseconds
// time; 0 for none) passed.
long SocketReceive(int socket, void *buffer, size_t size, bool peek, int64_t deadline = 0);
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
