#pragma once
// Peers for the network tests: an in-memory transport with canned input,
// and a loopback server on 127.0.0.1 that records what it received and
// plays a canned answer. Nothing leaves the machine.
#include "net/NetTransport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace nettest {

// A file's bytes ("" when it cannot be read).
inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Plays input in pieces of at most piece bytes; records what is sent.
class MemoryTransport : public Net::NetTransport {
public:
    explicit MemoryTransport(std::string input, size_t piece = 1 << 20) : input_(std::move(input)), piece_(piece) {}
    int Receive(void *buffer, int size) override {
        if (failAtEnd_ && position_ == input_.size()) {
            SetErrorOnce(Net::kNetReceiveFailed);
            return -1;
        }
        size_t n = std::min({static_cast<size_t>(size), piece_, input_.size() - position_});
        memcpy(buffer, input_.data() + position_, n);
        position_ += n;
        return static_cast<int>(n);
    }
    int Peek(void *buffer, int size) override {
        size_t n = std::min({static_cast<size_t>(size), piece_, input_.size() - position_});
        memcpy(buffer, input_.data() + position_, n);
        return static_cast<int>(n);
    }
    int Send(const void *data, int length) override {
        sent_.append(static_cast<const char *>(data), static_cast<size_t>(length));
        return length;
    }
    void Close() override { error_.store(Net::kNetClosed); }
    Net::NetTransport *OpenDataConnection(int, Vok::Platform::SocketCancel * = nullptr) override { return nullptr; }
    bool HasData() override { return position_ < input_.size(); }

    const std::string &Sent() const { return sent_; }
    size_t Position() const { return position_; }
    // A receive at the end of the input fails instead of ending the stream.
    void FailAtEnd() { failAtEnd_ = true; }

private:
    std::string input_;
    size_t piece_;
    size_t position_ = 0;
    std::string sent_;
    bool failAtEnd_ = false;
};

// A listening socket on 127.0.0.1 (port chosen by the system).
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        // A queue as deep as servers keep: ten transfers connecting at once
        // must not lose a SYN (its resend waits a whole second).
        listen(fd_, SOMAXCONN);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { Stop(); }
    int Port() const { return port_; }
    int Fd() const { return fd_; }
    int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    void Stop() {
        if (fd_ >= 0) {
            shutdown(fd_, SHUT_RDWR);
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Reads from fd until the text holds marker (or the stream ends).
inline std::string ReadUntil(int fd, const std::string &marker, size_t limit = 1 << 20) {
    std::string text;
    char buffer[4096];
    while (text.find(marker) == std::string::npos && text.size() < limit) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

inline void SendAll(int fd, const std::string &text) {
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

// One connection served on a thread: the handler gets the accepted socket.
// The destructor waits for the handler; when nobody connected it stops
// listening (a connection already queued is still served).
class OneShotServer {
public:
    explicit OneShotServer(std::function<void(int)> handler)
        : thread_([this, handler] {
              for (;;) {
                  pollfd waiter{listener_.Fd(), POLLIN, 0};
                  bool ready = poll(&waiter, 1, 20) == 1;
                  if (ready) {
                      int fd = listener_.Accept();
                      if (fd >= 0) {
                          handler(fd);
                          close(fd);
                      }
                      return;
                  }
                  if (stop_.load())
                      return;
              }
          }) {}
    ~OneShotServer() {
        stop_ = true;
        thread_.join();
    }
    int Port() const { return listener_.Port(); }

private:
    Listener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A CONNECT proxy that relays the tunnel to the requested port on 127.0.0.1.
inline std::function<void(int)> RelayProxy(std::string *request) {
    return [request](int client) {
        *request = ReadUntil(client, "\r\n\r\n");
        size_t colon = request->find(':');
        int port = atoi(request->c_str() + colon + 1);
        int server = Net::ConnectSocket(port, "127.0.0.1");
        if (server < 0)
            return;
        SendAll(client, "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n");
        pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buffer[16384];
        for (bool open = true; open;) {
            if (poll(both, 2, 5000) <= 0)
                break;
            for (int i = 0; i < 2; ++i) {
                if (!(both[i].revents & (POLLIN | POLLHUP)))
                    continue;
                ssize_t n = recv(both[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                SendAll(both[1 - i].fd, std::string(buffer, static_cast<size_t>(n)));
            }
        }
        close(server);
    };
}

} // namespace nettest
