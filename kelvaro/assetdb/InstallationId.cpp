// The installation identifier and the machine hash.
#include "kelvaro/assetdb/InstallationId.h"

#include "contentdata/Stream.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/StreamHelpers.h"
#include "vokbase/Rand.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace InstallationId {

namespace {

struct State {
    Bytes id{};
    uint32_t machineHash = 0;
    bool valid = false;
    State() { machineHash = HashMachine(ThisMachine()); }
};

State &S() {
    static State state;
    return state;
}

void HashBytes(uint8_t &h0, uint8_t &h1, const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t t = uint8_t((h1 << 2) | (h0 >> 6));
        h1 = uint8_t((h0 << 2) | (h1 >> 6));
        h0 = uint8_t(t ^ p[i]);
    }
}

} // namespace

MachineInfo ThisMachine() {
    MachineInfo info;
    char name[HOST_NAME_MAX + 1] = {0};
    // Passing one byte less than the buffer keeps its zeroed last byte, so the name stays
    // terminated even when gethostname truncates it; on failure the name stays empty.
    if (gethostname(name, sizeof(name) - 1) == 0) info.name = Vok::String(name);
    const long n = sysconf(_SC_NPROCESSORS_CONF);
    // sysconf gives -1 when the count is unknown, which is stored as 0 processors.
    info.processors = n > 0 ? uint32_t(n) : 0;
    info.architecture = 9;
    if (FILE *f = fopen("/proc/cpuinfo", "r")) {
        char line[512];
        int family = -1, model = -1, stepping = -1;
        while (fgets(line, sizeof(line), f)) {
            int v;
            // A blank in a scanf format matches any run of white space, including none, so "cpu
            // family\t: 6" is read. "model name : ..." fails at the ':' and is not taken as the
            // model. Each field keeps its first occurrence.
            if (family < 0 && sscanf(line, "cpu family : %d", &v) == 1) family = v;
            else if (model < 0 && sscanf(line, "model : %d", &v) == 1) model = v;
            else if (stepping < 0 && sscanf(line, "stepping : %d", &v) == 1) stepping = v;
            // Stops once the first processor's three fields are known.
            if (family >= 0 && model >= 0 && stepping >= 0) break;
        }
        fclose(f);
        info.level = family > 0 ? uint16_t(family) : 0;
        // Absent or non-positive values count as 0. For example, model 158 and stepping 10 give a
        // revision of (158 << 8) | 10 = 0x9E0A.
        info.revision = uint16_t(((model > 0 ? model : 0) << 8) | (stepping > 0 ? stepping : 0));
    }
    return info;
}

uint32_t HashMachine(const MachineInfo &info) {
    uint8_t h0 = 0, h1 = 0;
    HashBytes(h0, h1, static_cast<const char *>(info.name), size_t(info.name.Length()));
    // The bytes are fed low first, so the hash does not depend on the host's byte order.
    const uint8_t procs[4] = {uint8_t(info.processors), uint8_t(info.processors >> 8),
                              uint8_t(info.processors >> 16), uint8_t(info.processors >> 24)};
    HashBytes(h0, h1, procs, 4);
    for (uint16_t v : {info.architecture, info.level, info.revision}) {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        HashBytes(h0, h1, b, 2);
    }
    // Only 16 bits of state exist, so the upper two bytes of the word are always zero.
    return uint32_t(h0) | uint32_t(h1) << 8;
}

void Reset(uint32_t machineHash) {
    State &s = S();
    s.id.fill(0);
    s.machineHash = machineHash;
    s.valid = false;
}

uint32_t MachineHash() { return S().machineHash; }

void Make() {
    State &s = S();
    // Byte 3 starts at zero and serves as the save counter that Write raises.
    for (int i = 0; i < 3; ++i) s.id[size_t(i)] = uint8_t(DatabaseRand().NextInt(0, 256));
    s.id[3] = 0;
    // Stores the hash word low byte first, the order MatchesMachine reads it back in. For example,
    // hash 0x1234 gives bytes 34 12 00 00.
    for (int i = 0; i < 4; ++i) s.id[size_t(4 + i)] = uint8_t(s.machineHash >> (8 * i));
    s.valid = true;
}

bool MatchesMachine() {
    const State &s = S();
    // The comparison ignores the valid flag, so a cleared identifier matches only a zero hash.
    const uint32_t word = uint32_t(s.id[4]) | uint32_t(s.id[5]) << 8 | uint32_t(s.id[6]) << 16 |
                          uint32_t(s.id[7]) << 24;
    return word == s.machineHash;
}

bool IsValid() { return S().valid; }
const Bytes &Get() { return S().id; }

void Set(const Bytes &bytes) {
    S().id = bytes;
    // Set marks the identifier valid without checking it against this machine.
    S().valid = true;
}

void Write(TStream &stream) {
    State &s = S();
    stream.WriteUInt(kMarker);
    // The counter is raised in memory before the bytes are written, so every save counts. It wraps
    // from 255 to 0.
    s.id[3] = uint8_t(s.id[3] + 1);
    stream.Write(s.id.data(), 8);
}

bool Read(TStream &stream) {
    uint32_t marker = 0;
    // The state is only changed by Set, after both reads succeed, so a failed read leaves the
    // identifier as it was.
    if (!AssetStream::ReadU32(stream, marker) || marker != kMarker) return false;
    Bytes bytes;
    if (!AssetStream::ReadBytes(stream, bytes.data(), 8)) return false;
    Set(bytes);
    return true;
}

Vok::String Text() {
    const Bytes &b = S().id;
    Vok::String out;
    out.Setf("%02x%02x%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    return out;
}

} // namespace InstallationId
