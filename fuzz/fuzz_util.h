#pragma once
// Helpers the fuzz targets share: a scratch folder made once per process,
// and a transport that replays the fuzzer's bytes as a peer's answers.
#include "net/NetTransport.h"
#include "vokbase/File.h"
#include "vokbase/platform/Platform.h"

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzzutil {

// A fresh folder "<temp>/<prefix>.XXXXXX"; aborts when none can be made.
// The caller removes it.
inline std::string MakeScratchFolder(const char *prefix) {
    std::string pattern = Vok::Platform::TempFolder() + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    char *dir = mkdtemp(buf.data());
    if (!dir)
        std::abort();
    return dir;
}

// The process's one scratch folder (MakeScratchFolder on the first call),
// removed with everything in it when the process exits.
inline const std::string &ProcessScratchFolder(const char *prefix) {
    static std::string folder;
    if (folder.empty()) {
        folder = MakeScratchFolder(prefix);
        std::atexit([] { Vok::File::Prune(folder.c_str()); });
    }
    return folder;
}

// Hands out the bytes given, at most `piece` of them per Receive or Peek;
// sends go nowhere.
class ReplayTransport : public Net::NetTransport {
public:
    ReplayTransport(const uint8_t *data, size_t size, size_t piece = SIZE_MAX)
        : data_(data), size_(size), piece_(piece) {}
    int Receive(void *buffer, int size) override {
        size_t n = std::min({static_cast<size_t>(size), piece_, size_ - position_});
        memcpy(buffer, data_ + position_, n);
        position_ += n;
        return static_cast<int>(n);
    }
    int Peek(void *buffer, int size) override {
        size_t n = std::min({static_cast<size_t>(size), piece_, size_ - position_});
        memcpy(buffer, data_ + position_, n);
        return static_cast<int>(n);
    }
    int Send(const void *, int length) override { return length; }
    void Close() override { error_.store(Net::kNetClosed); }
    Net::NetTransport *OpenDataConnection(int, Vok::Platform::SocketCancel * = nullptr) override { return nullptr; }
    bool HasData() override { return position_ < size_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t piece_;
    size_t position_ = 0;
};

} // namespace fuzzutil
