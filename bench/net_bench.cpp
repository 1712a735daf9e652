// HTTP body receiving over loopback: ReceiveToFile for a Content-Length and
// a chunked body, beside a bare recv loop writing the same file. The sender
// is a thread of this process.
#include "net/HTTPConnection.h"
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

constexpr size_t kBodySize = 256u << 20;
constexpr size_t kChunk = 1 << 16;

struct Sender {
    int listener = -1;
    int port = 0;
    std::thread thread;

    explicit Sender(bool chunked) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener, 1);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this, chunked] {
            int fd = accept(listener, nullptr, nullptr);
            std::string head = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodySize) + "\r\n\r\n";
            send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            std::string block(kChunk, 'x');
            char size[32];
            int sizeLength = snprintf(size, sizeof size, "%zx\r\n", kChunk);
            for (size_t sent = 0; sent < kBodySize; sent += kChunk) {
                if (chunked)
                    send(fd, size, static_cast<size_t>(sizeLength), MSG_NOSIGNAL);
                size_t done = 0;
                while (done < block.size()) {
                    ssize_t n = send(fd, block.data() + done, block.size() - done, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    done += static_cast<size_t>(n);
                }
                if (chunked)
                    send(fd, "\r\n", 2, MSG_NOSIGNAL);
            }
            if (chunked)
                send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
            close(fd);
        });
    }
    ~Sender() {
        thread.join();
        close(listener);
    }
};

std::string Target() {
    return Vok::Platform::TempFolder() + "/net_bench_" + std::to_string(getpid()) + ".bin";
}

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

} // namespace

BENCHMARK_CAPTURE(ReceiveToFile, length, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(ReceiveToFile, chunked, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BareLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
