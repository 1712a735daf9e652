// Reads arbitrary bytes as a file through Vok::File: detection of "CFIL",
// expansion of its chunks, seeking and line reading must never crash, hang
// or read outside their buffers.
#include "vokbase/Exception.h"
#include "vokbase/File.h"
#include "vokbase/platform/Platform.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string &InputPath() {
    static const std::string path = [] {
        std::string pattern = Vok::Platform::TempFolder() + "/cfil_fuzz.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        int fd = mkstemp(buf.data());
        if (fd < 0)
            std::abort();
        close(fd);
        std::string made(buf.data());
        static std::string removeAtExit;
        removeAtExit = made;
        std::atexit([] { unlink(removeAtExit.c_str()); });
        return made;
    }();
    return path;
}

void WriteInput(const uint8_t *data, size_t size) {
    FILE *f = std::fopen(InputPath().c_str(), "wb");
    if (!f)
        std::abort();
    if (size && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    WriteInput(data, size);
    static std::vector<uint8_t> out(70000);

    // Read everything with detection, in requests of changing sizes.
    {
        Vok::File f;
        if (int(f.Open(InputPath().c_str(), 16)) == 0) {
            size_t step = 1 + (size ? data[0] : 0) * 300;
            uint32_t total = 0;
            for (int i = 0; i < 10000; ++i) {
                uint32_t n = f.Read(out.data(), uint32_t(std::min(step, out.size())), 1);
                total += n;
                if (n == 0)
                    break;
                step = step * 7 % 65537 + 1;
            }
            (void)total;
            f.Eof();
            // Seeks taken from the input, each followed by a small read.
            for (size_t i = 1; i + 4 <= size && i < 40; i += 4) {
                int32_t to = int32_t(uint32_t(data[i]) | (uint32_t(data[i + 1]) << 8) |
                                     (uint32_t(data[i + 2] & 0x7F) << 16));
                f.Seek(to % 70000, data[i + 3] % 3);
                f.Read(out.data(), 100, 1);
            }
            f.Close();
        }
    }
    // Lines in both encodings, and the compressed-only mode.
    {
        Vok::File f;
        if (int(f.Open(InputPath().c_str(), size && (data[0] & 1) ? 48 : 16)) == 0) {
            f.DetectEncoding();
            char line[300];
            int bufferSize = 2 + (size > 1 ? data[1] : 0);
            for (int i = 0; i < 2000; ++i) {
                if (f.ReadLine(line, bufferSize) == 0 && f.Eof())
                    break;
                if (f.ReadLine(line, bufferSize, 2) == 0 && f.Eof())
                    break;
            }
            f.Size();
        }
    }
    return 0;
}
