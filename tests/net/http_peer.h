#pragma once
// A keep-alive HTTP server on 127.0.0.1 for the download tests: serves
// routes by path (query included), records every request line and counts
// connections. Each connection runs on its own thread; the destructor shuts
// every connection down and waits for them.
#include "net/DownloadManager.h"
#include "net_test_util.h"
#include "test_certs.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <netinet/tcp.h>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

struct Route {
    int status = 200;
    std::string headers;   // extra head lines, each ending in CR LF
    std::string body;
    bool hold = false;     // wait for Release() before answering
    // The answer has no Content-Length (its end is the end of the stream);
    // with stall, the peer waits for Release() after the body's bytes and
    // then closes the connection.
    bool noLength = false;
    bool stall = false;
    // Sent as it is instead of an answer made from the fields above (a
    // hostile server's bytes); the connection closes after it.
    std::string raw = std::string();
    // The connection is closed at once after the request, without a byte
    // of an answer.
    bool closeAtOnce = false;
    // The same, broken off: a TLS peer sends no closing notice, and the
    // socket is reset.
    bool breakAtOnce = false;
};

class HttpPeer {
public:
    // With an identity the peer speaks TLS.
    explicit HttpPeer(const Identity *identity = nullptr)
        : identity_(identity), acceptor_([this] { AcceptLoop(); }) {}
    ~HttpPeer() {
        stop_ = true;
        Release();
        acceptor_.join();
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (int fd : open_) shutdown(fd, SHUT_RDWR);
        }
        for (std::thread &t : workers_) t.join();
    }
    int Port() const { return listener_.Port(); }
    void Set(const std::string &target, Route route) {
        std::lock_guard<std::mutex> hold(lock_);
        routes_[target] = std::move(route);
    }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }
    std::string Heads() {
        std::lock_guard<std::mutex> hold(lock_);
        return heads_;
    }
    int Connections() const { return connections_.load(); }
    void Release() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            released_ = true;
        }
        wake_.notify_all();
    }

private:
    void AcceptLoop() {
        while (!stop_) {
            pollfd waiter{listener_.Fd(), POLLIN, 0};
            if (poll(&waiter, 1, 20) != 1) continue;
            const int fd = listener_.Accept();
            if (fd < 0) continue;
            // As servers of kept-alive connections do: an answer's last
            // piece never waits for the client's delayed acknowledgement.
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ++connections_;
            std::lock_guard<std::mutex> hold(lock_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { Serve(fd); });
        }
    }
    void Serve(int fd) {
        SSL_CTX *context = nullptr;
        SSL *ssl = nullptr;
        if (identity_) {
            context = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate(context, identity_->cert);
            SSL_CTX_use_PrivateKey(context, identity_->key);
            ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                SSL_CTX_free(context);
                close(fd);
                return;
            }
        }
        auto finish = [&] {
            if (ssl) SSL_free(ssl);
            if (context) SSL_CTX_free(context);
            close(fd);
        };
        std::string pending;
        char buffer[4096];
        for (;;) {
            size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ssl ? SSL_read(ssl, buffer, sizeof buffer) : recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    finish();
                    return;
                }
                pending.append(buffer, size_t(n));
            }
            std::string head = pending.substr(0, end);
            pending.erase(0, end + 4);
            // Keep-alive pings (empty lines) come before a request.
            while (head.compare(0, 2, "\r\n") == 0) head.erase(0, 2);
            if (head.empty()) continue;
            const std::string line = head.substr(0, head.find("\r\n"));
            const size_t a = line.find(' '), b = line.rfind(' ');
            const std::string target = line.substr(a + 1, b - a - 1);
            Route route;
            bool found;
            {
                std::unique_lock<std::mutex> hold(lock_);
                requests_.push_back(line);
                heads_ += head + "\r\n\r\n";
                auto it = routes_.find(target);
                found = it != routes_.end();
                if (found) route = it->second;
                if (found && route.hold) wake_.wait(hold, [this] { return released_ || stop_.load(); });
            }
            if (!found) route = Route{404, "", "missing"};
            if (route.closeAtOnce) {
                if (ssl) SSL_shutdown(ssl);
                finish();
                return;
            }
            if (route.breakAtOnce) {
                linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                finish();
                return;
            }
            if (!route.raw.empty()) {
                if (ssl) {
                    SSL_write(ssl, route.raw.data(), int(route.raw.size()));
                    SSL_shutdown(ssl);
                } else {
                    SendAll(fd, route.raw);
                }
                finish();
                return;
            }
            const std::string length =
                route.noLength ? std::string() : "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
            std::string answer =
                "HTTP/1.1 " + std::to_string(route.status) + " X\r\n" + length + route.headers + "\r\n" + route.body;
            if (ssl)
                SSL_write(ssl, answer.data(), int(answer.size()));
            else
                SendAll(fd, answer);
            if (route.stall) {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [this] { return released_ || stop_.load(); });
            }
            if (route.noLength) {
                if (ssl) SSL_shutdown(ssl);
                finish();
                return;
            }
        }
    }

    const Identity *identity_;
    Listener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex lock_;
    std::condition_variable wake_;
    bool released_ = false;
    std::map<std::string, Route> routes_;
    std::vector<std::string> requests_;
    std::string heads_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Replaces the download manager by one on folder whose http and https go
// through the CONNECT proxy at 127.0.0.1:proxyPort.
inline Net::DownloadManager *ProxiedManager(const std::string &folder, int proxyPort) {
    Net::DownloadManager::Destroy();
    Net::DownloadSettings settings;
    settings.folder = folder;
    settings.httpProxyHost = "127.0.0.1";
    settings.httpProxyPort = proxyPort;
    return Net::DownloadManager::Create(settings);
}

} // namespace nettest
