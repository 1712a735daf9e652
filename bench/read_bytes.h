#pragma once
// The baseline the file benchmarks set beside their loaders: read() of a
// whole file's bytes into a buffer sized once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace benchread {

inline void ReadBytes(benchmark::State &state, const std::string &path, size_t fileSize) {
    std::vector<uint8_t> buffer(fileSize);
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY);
        size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t got = read(fd, buffer.data() + done, buffer.size() - done);
            if (got <= 0) break;
            done += size_t(got);
        }
        close(fd);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fileSize));
}

} // namespace benchread
