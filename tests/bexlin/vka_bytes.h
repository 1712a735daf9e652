// A small stored ".vka" archive written from the format's table alone (it
// shares no code with the kernel's reader): "ARCH", the INFO chunk
// (version 258, entry count, index offset), one stored "FIL " chunk per
// member in the order given (its 288-byte record, then its bytes), then the
// "IDX " chunk of {data offset, size, record} entries.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vka {

inline void Put32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

// CRC-32/BZIP2: polynomial 0x04C11DB7, not reflected, init and final xor ~0.
inline uint32_t Crc(const std::string &bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= uint32_t(c) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return ~crc;
}

// The 288-byte record of a stored member: name (260 bytes), plain and
// stored size, CRC, two zero words, the time, flags 0 (stored).
inline std::string Record(const std::string &name, const std::string &data, uint32_t time = 1700000000u) {
    std::string r(name);
    r.resize(260, '\0');
    Put32(r, uint32_t(data.size()));
    Put32(r, uint32_t(data.size()));
    Put32(r, Crc(data));
    Put32(r, 0);
    Put32(r, 0);
    Put32(r, time);
    Put32(r, 0);
    return r;
}

// The archive of members; badCrc names a member whose CRC gets one bit
// flipped (in its chunk and in the index).
inline std::string Stored(const std::vector<std::pair<std::string, std::string>> &members,
                          const std::string &badCrc = {}) {
    std::string out = "ARCHINFO";
    Put32(out, 32);
    Put32(out, 0x41524330u);
    Put32(out, 258);
    Put32(out, uint32_t(members.size()));
    const size_t indexAt = out.size();
    Put32(out, 0); // index offset, filled below
    out.append(16, '\0');
    std::string index;
    for (const auto &[name, data] : members) {
        out += "FIL ";
        Put32(out, uint32_t(288 + data.size()));
        std::string record = Record(name, data);
        if (!badCrc.empty() && name == badCrc) record[268] = char(record[268] ^ 1);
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
    for (int i = 0; i < 4; ++i) out[indexAt + i] = char((indexOffset >> (8 * i)) & 0xFF);
    return out;
}

} // namespace vka
