#pragma once
// The installation identifier saved near the end of the database file:
// three random bytes, a save counter and a hash of the machine, so that a
// database file carried to another computer gets a new identifier there.
#include "vokbase/VokString.h"

#include <array>
#include <cstdint>

class TStream;

namespace InstallationId {

constexpr uint32_t kMarker = 0xDEADD00D;
using Bytes = std::array<uint8_t, 8>;

// What the machine hash is taken from.
struct MachineInfo {
    Vok::String name;       // gethostname
    uint32_t processors = 0; // configured processors
    uint16_t architecture = 9;
    uint16_t level = 0;    // CPU family
    uint16_t revision = 0; // model << 8 | stepping
};
// This machine's values (/proc/cpuinfo; 0 where absent).
MachineInfo ThisMachine();
// The 4-byte hash word of the values: bytes 0 and 1 the hash, 2 and 3 zero.
uint32_t HashMachine(const MachineInfo &info);

// Clears the identifier and the valid flag and sets the machine hash word
// (start-up does this with ThisMachine()).
void Reset(uint32_t machineHash);
uint32_t MachineHash();

// Bytes 0-2 random, byte 3 zero, bytes 4-7 the machine hash word.
void Make();
bool MatchesMachine();
bool IsValid();
const Bytes &Get();
void Set(const Bytes &bytes);

// u32 marker, then (after byte 3 is raised) the 8 bytes.
void Write(TStream &stream);
// False, and the identifier unchanged, for another marker or a short
// stream.
bool Read(TStream &stream);
// The 8 bytes as 16 lower-case hex digits.
Vok::String Text();

} // namespace InstallationId
