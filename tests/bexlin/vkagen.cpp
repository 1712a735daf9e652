// vkagen OUT.vka [NAME=TEXT]...: writes a small ".vka" archive for the
// end-to-end cases, written from the format's table alone (it shares no code
// with the kernel's reader): "ARCH", the INFO chunk (version 258), one stored
// "FIL " chunk per member in the order given, then the "IDX " chunk.
// NAME=@PATH takes the member's bytes from a file; NAME=#N*C gives N bytes C;
// NAME=%N:SEED gives N pseudo-random bytes. Damage for the cases that need
// it, before OUT.vka: -cut=N drops the last N bytes of the file,
// -badcrc=NAME flips a bit of that member's CRC (in its chunk and index).
//
// Helpers of the cases, in place of a shell: "vkagen -symlink LINK TARGET",
// "vkagen -chmod OCTAL PATH", "vkagen -mode PATH" (prints the permission
// bits in octal), "vkagen -sparse PATH SIZE" (a file of SIZE zero bytes
// that takes no room).
#include "vka_bytes.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>


int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vkagen OUT.vka [NAME=TEXT]...\n");
        return 1;
    }
    const std::string verb = argv[1];
    if (verb == "-symlink" && argc == 4) return symlink(argv[3], argv[2]) == 0 ? 0 : 1;
    if (verb == "-chmod" && argc == 4) return chmod(argv[3], mode_t(std::stoul(argv[2], nullptr, 8))) == 0 ? 0 : 1;
    if (verb == "-sparse" && argc == 4) {
        const int fd = open(argv[2], O_WRONLY | O_CREAT, 0644);
        const bool ok = fd >= 0 && ftruncate(fd, off_t(std::stoull(argv[3]))) == 0;
        return fd >= 0 && close(fd) == 0 && ok ? 0 : 1;
    }
    if (verb == "-mode" && argc == 3) {
        struct stat info;
        if (lstat(argv[2], &info) != 0) return 1;
        std::printf("%o\n", unsigned(info.st_mode & 07777));
        return 0;
    }
    size_t cut = 0;
    std::string badCrc;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg.rfind("-cut=", 0) == 0) cut = std::stoul(arg.substr(5));
        else if (arg.rfind("-badcrc=", 0) == 0) badCrc = arg.substr(8);
        else break;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: vkagen OUT.vka [NAME=TEXT]...\n");
        return 1;
    }
    const char *outPath = argv[first++];
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = first; i < argc; ++i) {
        const char *eq = std::strchr(argv[i], '=');
        if (!eq || eq == argv[i] || eq - argv[i] >= 260) {
            std::fprintf(stderr, "vkagen: bad member %s\n", argv[i]);
            return 1;
        }
        std::string data = eq + 1;
        if (!data.empty() && data[0] == '@') {
            std::ifstream in(data.substr(1), std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "vkagen: cannot read %s\n", data.c_str() + 1);
                return 1;
            }
            data.assign(std::istreambuf_iterator<char>(in), {});
        } else if (!data.empty() && data[0] == '#') {
            const size_t star = data.find('*');
            if (star == std::string::npos || star + 2 != data.size()) return 1;
            data = std::string(std::stoul(data.substr(1, star - 1)), data[star + 1]);
        } else if (!data.empty() && data[0] == '%') {
            const size_t colon = data.find(':');
            if (colon == std::string::npos) return 1;
            const size_t n = std::stoul(data.substr(1, colon - 1));
            uint32_t state = uint32_t(std::stoul(data.substr(colon + 1)));
            data.clear();
            for (size_t k = 0; k < n; ++k) {
                state = state * 1664525u + 1013904223u;
                data += char(state >> 24);
            }
        }
        members.emplace_back(std::string(argv[i], size_t(eq - argv[i])), data);
    }
    std::string out = vka::Stored(members, badCrc);
    out.resize(cut < out.size() ? out.size() - cut : 0);
    const std::filesystem::path parent = std::filesystem::path(outPath).parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    FILE *file = std::fopen(outPath, "wb");
    if (!file || std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fclose(file) != 0) {
        std::fprintf(stderr, "vkagen: cannot write %s\n", outPath);
        return 1;
    }
    return 0;
}
