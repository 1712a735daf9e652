// Linux sockets for the network client (see Sockets.h).
#include "vokbase/platform/Sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace Vok::Platform {

// Monotonic, so wall-clock changes never move a deadline.
int64_t SteadyMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool SocketCancel::Attach(int socket) {
    std::lock_guard<std::mutex> hold(lock_);
    // Checked under the lock Cancel takes, so either Cancel sees the socket and shuts it down, or
    // Attach sees the flag and refuses.
    if (cancelled_.load())
        return false;
    socket_ = socket;
    return true;
}

void SocketCancel::Detach(int socket) {
    std::lock_guard<std::mutex> hold(lock_);
    // Only a matching socket is cleared, so a stale Detach cannot forget a newer attachment.
    if (socket_ == socket)
        socket_ = -1;
}

void SocketCancel::Cancel() {
    std::lock_guard<std::mutex> hold(lock_);
    // Both steps happen under the lock, so a Detach followed by close cannot slip in between and
    // let a reused descriptor be shut down.
    cancelled_.store(true);
    if (socket_ >= 0)
        shutdown(socket_, SHUT_RDWR);
}

uint32_t ParseIPv4(const char *text) {
    if (!text || !*text)
        return 0;
    in_addr address{};
    if (inet_pton(AF_INET, text, &address) != 1)
        return 0;
    return address.s_addr;
}

uint32_t LookUpIPv4(const char *name) {
    if (!name || !*name)
        return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || !result)
        return 0;
    uint32_t address = 0;
    for (addrinfo *entry = result; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            address = reinterpret_cast<sockaddr_in *>(entry->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(result);
    return address;
}

// A cancel is looked at between waits of this length (a shutdown wakes a
// connected socket's waiter at once; one still connecting may not wake).
constexpr int kCancelSliceMs = 100;

int SocketConnect(uint32_t address, uint16_t port, uint32_t timeoutMs, SocketCancel *cancel) {
    // Non-blocking, so connect returns at once and the wait below can be bounded and cancelled.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Attached before connecting so that any Cancel from now on shuts this socket down; a refused
    // Attach means it was already cancelled.
    if (cancel && !cancel->Attach(fd)) {
        close(fd);
        return -1;
    }
    // Detaches before closing, so Cancel never shuts down a descriptor number that is reused after
    // the close.
    auto fail = [fd, cancel]() {
        if (cancel)
            cancel->Detach(fd);
        close(fd);
        return -1;
    };
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = address;
    if (connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
        if (errno != EINPROGRESS)
            return fail();
        const int64_t deadline = SteadyMilliseconds() + timeoutMs;
        pollfd waiter{fd, POLLOUT, 0};
        int ready = 0;
        for (;;) {
            if (cancel && cancel->Cancelled())
                return fail();
            const int64_t left = deadline - SteadyMilliseconds();
            if (left <= 0)
                return fail();
            // Slices of at most kCancelSliceMs let the cancel flag be read between polls; the
            // default 30000 ms means up to 300 slices.
            ready = poll(&waiter, 1, static_cast<int>(left < kCancelSliceMs ? left : kCancelSliceMs));
            if (ready < 0 && errno == EINTR)
                continue;
            // Readiness or an error other than EINTR ends the loop; a negative ready then fails
            // the check below.
            if (ready != 0)
                break;
        }
        int failure = 0;
        socklen_t length = sizeof failure;
        // POLLOUT only says the attempt finished; SO_ERROR tells whether it succeeded.
        if (ready != 1 || (cancel && cancel->Cancelled()) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0)
            return fail();
    }
    int flags = fcntl(fd, F_GETFL);
    // Back to blocking mode; send and receive timeouts equal the idle limit, and TCP_NODELAY turns
    // off Nagle's delay.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval idle{static_cast<time_t>(kSocketIdleTimeoutMs / 1000), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

long SocketSend(int socket, const void *data, size_t length) {
    const char *bytes = static_cast<const char *>(data);
    size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL makes a broken pipe fail with EPIPE instead of a signal; 0 counts as
        // failure so the loop cannot spin.
        ssize_t n = send(socket, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        sent += static_cast<size_t>(n);
    }
    return static_cast<long>(sent);
}

long SocketReceive(int socket, void *buffer, size_t size, bool peek, int64_t deadline) {
    // The idle limit counts from this call, the deadline is absolute:
    // bytes that trickle in never stretch a receive past the deadline.
    const int64_t idleEnd = SteadyMilliseconds() + kSocketIdleTimeoutMs;
    // Example: a deadline 5000 ms away ends the wait then; 0, or one beyond the idle limit, leaves
    // the 120 s idle end.
    const int64_t end = deadline > 0 && deadline < idleEnd ? deadline : idleEnd;
    for (;;) {
        const int64_t left = end - SteadyMilliseconds();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd waiter{socket, POLLIN, 0};
        const int ready = poll(&waiter, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return -1;
        // A poll that timed out or was interrupted loops back to recheck the time left.
        if (ready <= 0)
            continue;
        // MSG_DONTWAIT keeps a readiness that has vanished from blocking; 0 from recv means the
        // peer closed and is returned as is.
        const ssize_t n = recv(socket, buffer, size, (peek ? MSG_PEEK : 0) | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return n;
    }
}

long SocketPendingBytes(int socket) {
    int count = 0;
    if (ioctl(socket, FIONREAD, &count) != 0)
        return 0;
    return count;
}

void SocketShutdown(int socket) {
    if (socket >= 0)
        shutdown(socket, SHUT_RDWR);
}

void SocketClose(int socket) {
    if (socket >= 0)
        close(socket);
}

static bool SigPipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

ScopedNoSigPipe::ScopedNoSigPipe() {
    // Recorded before blocking, so the destructor only consumes a SIGPIPE raised while this object
    // lived.
    wasPending_ = SigPipePending();
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    wasBlocked_ = sigismember(&old, SIGPIPE) == 1;
}

ScopedNoSigPipe::~ScopedNoSigPipe() {
    if (!wasPending_ && SigPipePending()) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        timespec none{0, 0};
        // A zero timeout takes the pending SIGPIPE without waiting; EINTR retries.
        while (sigtimedwait(&only, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    // Unblocks only if the signal was unblocked before, so nested guards keep it blocked until the
    // outermost one ends.
    if (!wasBlocked_) {
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    }
}

} // namespace Vok::Platform
