// vkagen OUT.vka [NAME=TEXT]...: writes a small ".vka" archive for the
// end-to-end cases, written from the format's table alone (it shares no code
// with the kernel's reader): "ARCH", the INFO chunk (version 258), one stored
// "FIL " chunk per member in the order given, then the "IDX " chunk.
// NAME=@PATH takes the member's bytes from a file; NAME=#N*C gives N bytes C;
// NAME=%N:SEED gives N pseudo-random bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void Put32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

void Put16(std::string &out, uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}

// CRC-32/BZIP2: polynomial 0x04C11DB7, not reflected, init and final xor ~0.
uint32_t Crc(const std::string &bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= uint32_t(c) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return ~crc;
}

std::string Record(const std::string &name, const std::string &data) {
    std::string r(name);
    r.resize(260, '\0');
    Put32(r, uint32_t(data.size())); // plain size
    Put32(r, uint32_t(data.size())); // stored size
    Put32(r, Crc(data));
    Put32(r, 0);
    Put32(r, 0);
    Put32(r, 1700000000u); // time
    Put16(r, 0);           // flags: stored
    Put16(r, 0);
    return r;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vkagen OUT.vka [NAME=TEXT]...\n");
        return 1;
    }
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = 2; i < argc; ++i) {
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
    std::string out = "ARCH";
    out += "INFO";
    Put32(out, 32);
    const size_t infoBody = out.size();
    Put32(out, 0x41524330u);
    Put32(out, 258);
    Put32(out, uint32_t(members.size()));
    Put32(out, 0); // index offset, filled below
    out.append(16, '\0');
    std::string index;
    for (const auto &[name, data] : members) {
        out += "FIL ";
        Put32(out, uint32_t(288 + data.size()));
        const std::string record = Record(name, data);
        out += record;
        Put32(index, uint32_t(out.size())); // data offset
        Put32(index, uint32_t(data.size()));
        index += record;
        out += data;
    }
    const uint32_t indexOffset = uint32_t(out.size());
    out += "IDX ";
    Put32(out, uint32_t(index.size()));
    out += index;
    for (int i = 0; i < 4; ++i) out[infoBody + 12 + i] = char((indexOffset >> (8 * i)) & 0xFF);
    const std::filesystem::path parent = std::filesystem::path(argv[1]).parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    FILE *file = std::fopen(argv[1], "wb");
    if (!file || std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fclose(file) != 0) {
        std::fprintf(stderr, "vkagen: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
