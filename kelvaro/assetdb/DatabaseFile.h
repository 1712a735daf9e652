#pragma once
// `assets.tdx`: the byte form of the whole asset database, and the
// scrambling stream through which everything after its plain header
// passes.
//
// Layout (little-endian): u32 magic 0xCEEBA2DB, u32 version (36 written,
// 20..36 read), u32 total file length, then from version 34 on a u32 seed
// and the scrambled body; up to version 33 the body follows the 12-byte
// header plainly. The body's sections are listed in DatabaseFile.cpp with
// the versions that hold them.
#include "contentdata/Stream.h"
#include "kelvaro/assetdb/StreamHelpers.h"

#include <cstdint>

// A TStream over another stream that scrambles (mode 1) or passes (mode 0)
// the bytes. A byte at absolute offset p of the inner stream is stored as
// (p mod 256) XOR rotr8(b, r) XOR k, where k is the seed's low byte rotated
// right (p / 3) mod 8 times and r = (p + seed) mod 8.
class TStreamObfuscated : public TStream {
public:
    // Over inner (may be null). Writing in mode 1 draws a seed from the
    // database's generator and writes it to inner; reading in mode 1 reads
    // it from inner.
    TStreamObfuscated(TStream *inner, bool writing, int32_t mode);
    // The same, writing with the given seed; or reading with the given
    // seed from inner's position on (the seed already read).
    TStreamObfuscated(TStream *inner, int32_t mode, uint32_t seed, bool writing = true);
    ~TStreamObfuscated() override;

    uint32_t Seed() const { return key_.Seed(); }
    // Hands scrambled bytes still held here to the inner stream.
    void Flush();

    void Reopen() override {}
    int32_t Tell() override;
    bool IsOpen() override;
    uint32_t GetSize() override;
    int32_t WriteRaw(const void *data, int32_t n) override;
    int32_t ReadRaw(void *data, int32_t n) override;
    void SeekRaw(int32_t offset, int whence) override;
    bool Eof() override;

    // One byte at absolute position p.
    static uint8_t Scramble(uint8_t b, int32_t p, uint32_t seed);
    static uint8_t Unscramble(uint8_t x, int32_t p, uint32_t seed);

private:
    void Setup(TStream *inner, bool writing, int32_t mode, bool seedKnown);

    TStream *inner_ = nullptr;
    int32_t mode_ = 0;
    bool writing_ = false;
    int32_t position_ = 0;
    uint32_t readSize_ = 0;
    AssetStream::ScrambleKey key_;
    // Scrambled bytes not yet handed to the inner stream.
    uint8_t pending_[16384];
    int32_t pendingCount_ = 0;
};

constexpr uint32_t kDatabaseMagic = 0xCEEBA2DB;
constexpr int32_t kDatabaseVersion = 36;
constexpr int32_t kOldestDatabaseVersion = 20;

// Writes the whole database; true when every byte went out.
bool WriteDatabase(TStream &stream);
// The largest database file: its header holds the length, and the load
// reads it with 32-bit positions.
constexpr uint64_t kLargestDatabaseFile = 0x7FFFFFFF;
// The whole file written to fd (open for writing, at the file's start) a
// block at a time, never whole in memory; true when every byte was stored.
// A file that would grow past largest bytes fails the save.
bool WriteDatabaseToDescriptor(int fd, uint64_t largest = kLargestDatabaseFile);
// The same in an older file version (the sections and record fields that
// version lacks are left out), with a given seed when seed is not null.
bool WriteDatabaseAs(TStream &stream, int32_t version, const uint32_t *seed);
// Clears every table, then reads a whole database; false (tables cleared)
// for anything but a complete database.
bool ReadDatabase(TStream &stream);

// The two over a file (open modes 257 and 16); false when it cannot be
// opened, and the save also when any byte could not be stored.
bool SaveDatabaseFile(const char *path);
bool LoadDatabaseFile(const char *path);
