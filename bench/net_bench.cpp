// HTTP body receiving over loopback: ReceiveToFile for a Content-Length and
// a chunked body, beside a bare recv loop writing the same file; and the
// same Content-Length body over TLS, beside a bare OpenSSL client loop
// (SSL_read into the file, no verification). The sender is a thread of this
// process.
#include "net/HTTPConnection.h"
#include "tests/net/test_certs.h"
#include "vokbase/platform/Platform.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

// The body is 256 << 20 = 268,435,456 bytes. Every benchmark reports bytes processed as iterations
// times this, whatever else crosses the socket.
constexpr size_t kBodySize = 256u << 20;
// 65,536 bytes: the sender's block, and also the bare loops' receive buffer. The body is exactly
// 268,435,456 / 65,536 = 4,096 blocks, so no short last block is ever sent.
constexpr size_t kChunk = 1 << 16;

// The server's certificate and the CA file the client trusts, made once.
struct Identity {
    nettest::Identity ca, server;
    std::string caFile;
    // The CA file is written to the temporary folder, named by process id, before SetCAFile points
    // the transport at it. An SSLTransport made after this trusts the CA that signed the server's
    // "localhost" certificate.
    Identity() {
        ca = nettest::MakeIdentity("Bench CA", nullptr, nullptr, true);
        server = nettest::MakeIdentity("localhost", "DNS:localhost,IP:127.0.0.1", &ca, false);
        caFile = Vok::Platform::TempFolder() + "/net_bench_ca_" + std::to_string(getpid()) + ".pem";
        FILE *out = fopen(caFile.c_str(), "w");
        PEM_write_X509(out, ca.cert);
        fclose(out);
        Net::SSLTransport::SetCAFile(caFile.c_str());
    }
    // Runs at static destruction, at process exit, so the CA file outlives every benchmark.
    ~Identity() { unlink(caFile.c_str()); }
};

// A function-local static, built on the first call only. The TLS benchmarks call this before their
// timed loop so that key and certificate generation is not timed.
Identity &TheIdentity() {
    static Identity identity;
    return identity;
}

// Sends over a plain socket or a TLS session.
struct Channel {
    int fd;
    SSL *ssl;
    // Loops because send and SSL_write may take fewer bytes than asked. It stops quietly on the
    // first result of zero or less. MSG_NOSIGNAL keeps a receiver that has closed early from
    // raising SIGPIPE in this process.
    void Send(const void *data, size_t size) {
        size_t done = 0;
        while (done < size) {
            ssize_t n = ssl ? SSL_write(ssl, static_cast<const char *>(data) + done, int(size - done))
                            : send(fd, static_cast<const char *>(data) + done, size - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }
};

struct Sender {
    int listener = -1;
    int port = 0;
    std::thread thread;

    // Binding port 0 on loopback lets the kernel choose a free port, which getsockname then reads
    // back. The thread accepts exactly one connection, so each Sender serves one transfer.
    explicit Sender(bool chunked, bool tls = false) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener, 1);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this, chunked, tls] {
            int fd = accept(listener, nullptr, nullptr);
            SSL_CTX *context = nullptr;
            Channel channel{fd, nullptr};
            if (tls) {
                context = SSL_CTX_new(TLS_server_method());
                SSL_CTX_use_certificate(context, TheIdentity().server.cert);
                SSL_CTX_use_PrivateKey(context, TheIdentity().server.key);
                channel.ssl = SSL_new(context);
                SSL_set_fd(channel.ssl, fd);
                if (SSL_accept(channel.ssl) != 1) {
                    SSL_free(channel.ssl);
                    SSL_CTX_free(context);
                    close(fd);
                    return;
                }
            }
            // For the Content-Length case, the head announces "Content-Length: 268435456".
            std::string head = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodySize) + "\r\n\r\n";
            channel.Send(head.data(), head.size());
            std::string block(kChunk, 'x');
            char size[32];
            // "%zx" of 65,536 gives the chunk-size line "10000\r\n", which is 7 bytes. It is built
            // once and reused for all 4,096 chunks.
            int sizeLength = snprintf(size, sizeof size, "%zx\r\n", kChunk);
            for (size_t sent = 0; sent < kBodySize; sent += kChunk) {
                if (chunked)
                    channel.Send(size, static_cast<size_t>(sizeLength));
                channel.Send(block.data(), block.size());
                if (chunked)
                    channel.Send("\r\n", 2);
            }
            // The zero-size chunk plus the blank line ends a chunked body. Without it, the
            // receiver would wait for more chunks until the socket closes.
            if (chunked)
                channel.Send("0\r\n\r\n", 5);
            // SSL_shutdown sends close_notify before the socket closes, which ends the client's
            // SSL_read loop cleanly.
            if (channel.ssl) {
                SSL_shutdown(channel.ssl);
                SSL_free(channel.ssl);
                SSL_CTX_free(context);
            }
            close(fd);
        });
    }
    // The join must come before closing the listener, because the thread reads listener and this.
    // It blocks until the whole body is sent or a send fails.
    ~Sender() {
        thread.join();
        close(listener);
    }
};

std::string Target() {
    return Vok::Platform::TempFolder() + "/net_bench_" + std::to_string(getpid()) + ".bin";
}

// Each iteration makes a new Sender and connection, so the timed region includes the connect and
// the head parsing. The same Target path is overwritten every time.
void ReceiveToFile(benchmark::State &state, bool chunked) {
    for (auto _ : state) {
        Sender sender(chunked);
        Net::HTTPConnection connection;
        connection.SetTransport(new Net::TCPTransport("127.0.0.1", sender.port, nullptr, 0));
        if (!connection.ReadResponseHead() || !connection.ReceiveToFile(Target().c_str()))
            state.SkipWithError("transfer failed");
    }
    unlink(Target().c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

// recv runs until the sender closes (a result of 0). The response head is written into the file
// too, so the file is 268,435,456 bytes plus the head's length.
void BareLoop(benchmark::State &state) {
    for (auto _ : state) {
        Sender sender(false);
        int fd = Net::ConnectSocket(sender.port, "127.0.0.1");
        FILE *out = fopen(Target().c_str(), "wb");
        std::string buffer(kChunk, '\0');
        ssize_t n;
        while ((n = recv(fd, buffer.data(), buffer.size(), 0)) > 0)
            fwrite(buffer.data(), 1, static_cast<size_t>(n), out);
        fclose(out);
        close(fd);
    }
    unlink(Target().c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

void ReceiveToFileTLS(benchmark::State &state) {
    TheIdentity();
    for (auto _ : state) {
        Sender sender(false, true);
        Net::HTTPConnection connection;
        // The host is "localhost" rather than the address so that it matches the server
        // certificate's DNS name.
        connection.SetTransport(new Net::SSLTransport("localhost", sender.port, nullptr, 0));
        if (!connection.ReadResponseHead() || !connection.ReceiveToFile(Target().c_str()))
            state.SkipWithError("transfer failed");
    }
    unlink(Target().c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

void BareLoopTLS(benchmark::State &state) {
    TheIdentity();
    // The client context is created once outside the loop; each iteration makes only an SSL object
    // and a socket.
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    for (auto _ : state) {
        Sender sender(false, true);
        int fd = Net::ConnectSocket(sender.port, "127.0.0.1");
        SSL *ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1)
            state.SkipWithError("handshake failed");
        FILE *out = fopen(Target().c_str(), "wb");
        std::string buffer(kChunk, '\0');
        int n;
        while ((n = SSL_read(ssl, buffer.data(), int(buffer.size()))) > 0)
            fwrite(buffer.data(), 1, static_cast<size_t>(n), out);
        fclose(out);
        SSL_free(ssl);
        close(fd);
    }
    SSL_CTX_free(context);
    unlink(Target().c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

} // namespace

// There are three fixed iterations. Each one moves 256 MiB, so the reported rate is 768 MiB
// divided by the total time.
BENCHMARK(ReceiveToFileTLS)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BareLoopTLS)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(ReceiveToFile, length, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(ReceiveToFile, chunked, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BareLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
