// TStream, TFile and TBuffer: the stored forms against hand-made byte
// fixtures, the read-ahead (refills, direct reads, stepping back, dropping
// it before writes), strings at their size limits, line reading, sized
// blocks, seeking and the two back ends' edge cases.
#include "common/temp_folder.h"
#include "common/log_capture.h"
#include "contentdata/Stream.h"

#include "vokbase/DynamicBuffer.h"
#include "vokbase/File.h"
#include "vokbase/Log.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An unreadable path gives an empty vector, because the iterator range over a failed stream is
// empty.
Bytes ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// trunc replaces any earlier contents, so the file holds exactly data.
void WriteFileBytes(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

Bytes Fixture(const std::string &name) {
    // MORVEX_TEST_DATA overrides the relative default, which only resolves from the source root.
    const char *dir = std::getenv("MORVEX_TEST_DATA");
    Bytes b = ReadFileBytes(std::string(dir ? dir : "tests/contentdata/data") + "/" + name);
    // A missing fixture is reported here, not only as a mismatch against an empty vector.
    EXPECT_FALSE(b.empty()) << "missing fixture " << name;
    return b;
}

Bytes Contents(const TBuffer &s) {
    const Vok::DynamicBuffer *b = s.GetBuffer();
    // The size check avoids building a range from the data pointer of a block that has never been
    // written.
    return b->size ? Bytes(b->data, b->data + b->size) : Bytes();
}

// A block that holds bytes (written through a second stream).
void Fill(Vok::DynamicBuffer &block, const Bytes &bytes) {
    // A separate writer fills the block, so the stream under test starts with an empty read-ahead;
    // the position goes back to 0 so a reader built on the block afterwards starts at the first
    // byte.
    TBuffer w(&block);
    w.Write(bytes.data(), uint32_t(bytes.size()));
    block.position = 0;
}

Bytes Counting(size_t n) {
    // Each byte is derived from its index, so comparisons check where bytes land, not just which
    // values appear.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 7 + i / 251);
    return b;
}

std::string Str(const Vok::String &s) {
    // A null text pointer yields an empty string; otherwise exactly Length() characters are
    // copied.
    const char *t = s;
    return t ? std::string(t, size_t(s.Length())) : std::string();
}

using testutil::LogCapture;

using testutil::TempFolder;

} // namespace

// ---------------------------------------------------------------------------
// Stored forms against the fixtures
// ---------------------------------------------------------------------------

TEST(StreamForms, StringAbIsLengthTextAndNul) {
    Vok::DynamicBuffer block;
    TBuffer s(&block);
    s.WriteString(Vok::String("ab"), true);
    EXPECT_EQ(Contents(s), Fixture("string_ab.bin"));

    Vok::DynamicBuffer in;
    Fill(in, Fixture("string_ab.bin"));
    TBuffer r(&in);
    Vok::String text;
    r.ReadString(text);
    EXPECT_EQ(Str(text), "ab");
    EXPECT_TRUE(r.Eof());

    TBuffer p(&in);
    // r has already moved the shared block to its end, so p rewinds before reading the same bytes
    // as a pooled string.
    p.Seek(0, 0);
    Vok::PString pooled;
    p.ReadPString(pooled);
    EXPECT_TRUE(pooled == Vok::PString("ab"));
}

TEST(StreamForms, EveryTypedWriteMatchesTheFixture) {
    Vok::DynamicBuffer block;
    TBuffer s(&block);
    s.WriteByte(0xAB);
    s.WriteInt(-2);
    s.WriteUInt(0x12345678u);
    s.WriteFloat(1.0f);
    s.WriteFloat(-2.5f);
    s.WriteInt64(0x0102030405060708LL);
    s.WriteUInt64(0xFFFFFFFF00000001ULL);
    s.WriteIntPair(1, -1);
    s.WriteVec3(Vec3{0.5f, 2.0f, -1.0f});
    s.WriteVec4(Vec3{1.0f, 0.0f, 0.0f}, int32_t(7));
    s.WriteTileCoords(TileCoords{-1, 2});
    WorldPosition wp;
    wp.tile = {3, -4};
    wp.x = 1.5f;
    wp.y = 2.0f;
    wp.z = -1.0f;
    s.WriteWorldPosition(wp);
    const int16_t shorts[2] = {-2, 300};
    s.WriteInt16s(shorts, 2);
    const uint16_t ushorts[2] = {65535, 1};
    s.WriteUInt16s(ushorts, 2);
    const uint8_t rgb[6] = {1, 2, 3, 4, 5, 6};
    s.WriteColours(rgb, 2);
    s.WriteString(Vok::String(), true);   // shared empty: no text buffer
    s.WriteString(Vok::String(""), true); // owns a buffer: 1 and its NUL
    s.WriteString(Vok::String("ab"), false);
    s.WritePString(Vok::PString("x"), true);
    s.WriteAnsiString(Vok::AnsiString("ab"));
    // Printf stores only the formatted characters, with no length and no NUL, which is why the
    // reader below takes them back with a raw 3-byte Read.
    s.Printf("n=%d", 5);
    EXPECT_EQ(Contents(s), Fixture("stream_values.bin"));
}

TEST(StreamForms, EveryTypedReadOfTheFixture) {
    Vok::DynamicBuffer block;
    Fill(block, Fixture("stream_values.bin"));
    TBuffer s(&block);
    uint8_t byte = 0;
    s.ReadByte(byte);
    EXPECT_EQ(byte, 0xAB);
    int32_t i = 0;
    s.ReadInt(i);
    EXPECT_EQ(i, -2);
    uint32_t u = 0;
    s.ReadUInt(u);
    EXPECT_EQ(u, 0x12345678u);
    float f = 0;
    s.ReadFloat(f);
    EXPECT_EQ(f, 1.0f);
    s.ReadFloat(f);
    EXPECT_EQ(f, -2.5f);
    int64_t i64 = 0;
    s.ReadInt64(i64);
    EXPECT_EQ(i64, 0x0102030405060708LL);
    uint64_t u64 = 0;
    s.ReadUInt64(u64);
    EXPECT_EQ(u64, 0xFFFFFFFF00000001ULL);
    int32_t a = 0, b = 0;
    s.ReadIntPair(a, b);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, -1);
    Vec3 v;
    s.ReadVec3(v);
    EXPECT_EQ(v.x, 0.5f);
    EXPECT_EQ(v.y, 2.0f);
    EXPECT_EQ(v.z, -1.0f);
    int32_t w = 0;
    s.ReadVec4(v, w);
    EXPECT_EQ(v.x, 1.0f);
    EXPECT_EQ(w, 7);
    TileCoords t;
    s.ReadTileCoords(t);
    EXPECT_EQ(t, (TileCoords{-1, 2}));
    WorldPosition wp;
    // The flag starts true so that the check after the read shows it was cleared.
    wp.normalised = true;
    s.ReadWorldPosition(wp);
    EXPECT_EQ(wp.tile, (TileCoords{3, -4}));
    EXPECT_EQ(wp.x, 1.5f);
    EXPECT_EQ(wp.y, 2.0f);
    EXPECT_EQ(wp.z, -1.0f);
    EXPECT_FALSE(wp.normalised); // the reader clears the flag
    int16_t shorts[2];
    s.ReadInt16s(shorts, 2);
    EXPECT_EQ(shorts[0], -2);
    EXPECT_EQ(shorts[1], 300);
    uint16_t ushorts[2];
    s.ReadUInt16s(ushorts, 2);
    EXPECT_EQ(ushorts[0], 65535);
    EXPECT_EQ(ushorts[1], 1);
    uint8_t rgb[6] = {};
    s.ReadColours(rgb, 2);
    EXPECT_EQ(Bytes(rgb, rgb + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    // The string starts as "old", so the shared-empty check proves the reader replaced it.
    Vok::String text("old");
    s.ReadString(text);
    EXPECT_TRUE(text.IsSharedEmpty());
    s.ReadString(text);
    EXPECT_EQ(Str(text), "");
    EXPECT_FALSE(text.IsSharedEmpty()); // one NUL stored: a real empty text
    char raw[2];
    // The "ab" written without a length holds only its two characters, so it comes back through a
    // raw Read.
    EXPECT_EQ(s.Read(raw, 2), 2u);
    EXPECT_EQ(std::string(raw, 2), "ab");
    Vok::PString pooled;
    s.ReadPString(pooled);
    EXPECT_TRUE(pooled == Vok::PString("x"));
    s.ReadString(text); // the form without a NUL reads back too
    EXPECT_EQ(Str(text), "ab");
    char printed[3];
    EXPECT_EQ(s.Read(printed, 3), 3u);
    EXPECT_EQ(std::string(printed, 3), "n=5");
    EXPECT_TRUE(s.Eof());
    EXPECT_EQ(s.Tell(), 129);
}

TEST(StreamForms, FourValueFormsAndFloatArrays) {
    Vok::DynamicBuffer block;
    TBuffer s(&block);
    s.WriteVec4(Vec3{1, 2, 3}, 4.0f);
    const int32_t four[4] = {1, -2, 3, -4};
    s.WriteFourInts(four);
    const float ff[4] = {0.25f, 0.5f, 1.0f, 2.0f};
    s.WriteFourFloats(ff);
    // A Vec4 with a float w is 16 bytes, followed by 16 for the four ints and 16 for the four
    // floats: 48 in all.
    ASSERT_EQ(block.size, 48u);
    EXPECT_EQ(Bytes(block.data + 12, block.data + 16), (Bytes{0x00, 0x00, 0x80, 0x40})); // 4.0f
    // Bytes 20 to 23 are four[1], which is -2 in little-endian two's complement; the ints start at
    // offset 16.
    EXPECT_EQ(Bytes(block.data + 20, block.data + 24), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    s.Seek(0, 0);
    Vec3 v;
    float w = 0;
    s.ReadVec4(v, w);
    EXPECT_EQ(v.z, 3.0f);
    EXPECT_EQ(w, 4.0f);
    int32_t ri[4];
    s.ReadFourInts(ri);
    EXPECT_EQ(ri[3], -4);
    float rf[4];
    s.ReadFourFloats(rf);
    EXPECT_EQ(rf[0], 0.25f);
    EXPECT_EQ(rf[3], 2.0f);
}

TEST(StreamForms, LongArraysCrossChunksAndRefills) {
    // More elements than one encoding chunk, read back through the refills.
    std::vector<int32_t> ints(3000);
    std::vector<float> floats(3000);
    std::vector<Vec3> vecs(700);
    for (size_t i = 0; i < ints.size(); ++i) {
        // The large multiplier spreads each index over all four bytes, so byte-order mistakes show
        // up.
        ints[i] = int32_t(i * 2654435761u);
        floats[i] = float(i) * 0.5f - 7.0f;
    }
    for (size_t i = 0; i < vecs.size(); ++i)
        vecs[i] = Vec3{float(i), -float(i), 0.125f * float(i)};
    Vok::DynamicBuffer block;
    TBuffer s(&block);
    s.WriteInts(ints.data(), uint32_t(ints.size()));
    s.WriteFloats(floats.data(), uint32_t(floats.size()));
    s.WriteVec3s(vecs.data(), uint32_t(vecs.size()));
    // 3000 ints and 3000 floats at 4 bytes each, plus 700 Vec3s at 12 bytes: 24000 + 8400 = 32400.
    ASSERT_EQ(block.size, 3000u * 4 * 2 + 700u * 12);
    // Little-endian element by element.
    EXPECT_EQ(block.data[4], uint8_t(ints[1]));
    EXPECT_EQ(block.data[7], uint8_t(uint32_t(ints[1]) >> 24));

    s.Seek(0, 0);
    std::vector<int32_t> ri(3000);
    std::vector<float> rf(3000);
    std::vector<Vec3> rv(700);
    s.ReadInts(ri.data(), 3000);
    s.ReadFloats(rf.data(), 3000);
    s.ReadVec3s(rv.data(), 700);
    EXPECT_EQ(ri, ints);
    EXPECT_EQ(rf, floats);
    for (size_t i = 0; i < vecs.size(); ++i)
        EXPECT_EQ(rv[i].z, vecs[i].z);
    EXPECT_TRUE(s.Eof());
}

TEST(StreamForms, WorldPositionIsNormalisedBeforeWriting) {
    WorldPosition wp;
    wp.tile = {0, 0};
    wp.x = 800.0f; // past the 720-unit tile
    wp.y = -10.0f;
    Vok::DynamicBuffer block;
    TBuffer s(&block);
    s.WriteWorldPosition(wp);
    EXPECT_EQ(wp.x, 800.0f); // the caller's value stays
    s.Seek(0, 0);
    WorldPosition back;
    s.ReadWorldPosition(back);
    // 800 is past the 720-unit tile, so x becomes 80 in tile 1; -10 is below zero, so y becomes
    // 710 in tile -1.
    EXPECT_EQ(back.tile, (TileCoords{1, -1}));
    EXPECT_FLOAT_EQ(back.x, 80.0f);
    EXPECT_FLOAT_EQ(back.y, 710.0f);
    EXPECT_FALSE(back.normalised);
}

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

TEST(StreamStrings, SizeLimitsAndLocalAndHeapBuffers) {
    struct Case {
        size_t length;
        uint32_t storedLength; // 0: written as the empty string
    };
    // The stored length counts the NUL, so n characters store n + 1. 65534 characters store the
    // largest value that fits, 65535; 65535 characters and longer are written as the empty form
    // with a stored length of 0.
    const Case cases[] = {{1, 2}, {509, 510}, {510, 511}, {511, 512}, {65533, 65534}, {65534, 65535}, {65535, 0},
                          {70000, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 'x');
        for (size_t i = 0; i < c.length; ++i)
            text[i] = char('a' + i % 26);
        LogCapture log;
        Vok::DynamicBuffer block;
        TBuffer s(&block);
        s.WriteString(Vok::String(text.c_str()), true);
        ASSERT_GE(block.size, 4u);
        // The top byte is widened to uint32 before its shift by 24, so it does not land in the
        // sign bit of an int.
        const uint32_t stored = block.data[0] | (block.data[1] << 8) | (block.data[2] << 16) | (uint32_t(block.data[3]) << 24);
        EXPECT_EQ(stored, c.storedLength);
        if (c.storedLength == 0) {
            EXPECT_EQ(block.size, 4u);
            // Too long for the stored form: reported, not silent.
            EXPECT_NE(log.Text().find("too long"), std::string::npos);
        } else {
            EXPECT_EQ(block.size, 4u + c.storedLength);
            EXPECT_EQ(block.data[block.size - 1], 0);
            EXPECT_EQ(log.Text(), "");
        }
        s.Seek(0, 0);
        Vok::String back;
        s.ReadString(back);
        // A string that was too long was stored as empty and reads back as empty.
        EXPECT_EQ(Str(back), c.storedLength ? text : std::string());
        s.Seek(0, 0);
        Vok::PString pooled;
        s.ReadPString(pooled);
        // The pooled reader gives the same length as the plain one, without the NUL.
        EXPECT_EQ(pooled.Length(), c.storedLength ? int(c.length) : 0);
        EXPECT_TRUE(s.Eof());
    }
}

TEST(StreamStrings, PooledAndAnsiFormsAtTheirLimits) {
    LogCapture log;
    Vok::DynamicBuffer block;
    TBuffer s(&block);
    s.WritePString(Vok::PString(), true);
    s.WritePString(Vok::PString(std::string(65535, 'p').c_str()), true);
    // The empty PString and the refused 65535-character one each leave only a 4-byte length of 0.
    EXPECT_EQ(block.size, 8u); // two empty forms
    EXPECT_NE(log.Text().find("WritePString> string of 65535 characters is too long"), std::string::npos);

    Vok::DynamicBuffer ansi;
    TBuffer a(&ansi);
    a.WriteAnsiString(Vok::AnsiString(std::string(65535, 'q').c_str()));
    // The ANSI form stores no NUL, so 65535 characters fit: 4 length bytes plus 65535.
    EXPECT_EQ(ansi.size, 4u + 65535u);
    // 65536 characters are refused and add only the 4-byte empty form.
    a.WriteAnsiString(Vok::AnsiString(std::string(65536, 'q').c_str()));
    EXPECT_EQ(ansi.size, 4u + 65535u + 4u);
    EXPECT_NE(log.Text().find("WriteAnsiString> string of 65536 characters"), std::string::npos);
    a.Seek(0, 0);
    Vok::String back;
    a.ReadString(back);
    // ReadString accepts the ANSI form and returns all 65535 characters.
    EXPECT_EQ(back.Length(), 65535);
    a.ReadString(back);
    EXPECT_TRUE(back.IsSharedEmpty());
}

TEST(StreamStrings, StoredLengthOf65536OrMoreIsSkipped) {
    Vok::DynamicBuffer block;
    TBuffer w(&block);
    // A hand-made length of 65536 followed by that many bytes, one more than any writer produces.
    w.WriteUInt(65536);
    Bytes payload(65536, 'z');
    w.Write(payload.data(), uint32_t(payload.size()));
    w.WriteString(Vok::String("after"), true);
    w.Seek(0, 0);
    Vok::String text("keep");
    w.ReadString(text);
    EXPECT_TRUE(text.IsSharedEmpty());
    // The reader skips the whole payload rather than stopping, so the string after it is still
    // found.
    EXPECT_EQ(w.Tell(), 4 + 65536); // behind the skipped bytes
    w.ReadString(text);
    EXPECT_EQ(Str(text), "after");
}

TEST(StreamStrings, HugeStoredLengthStopsAtTheEnd) {
    // Lengths that would seek past the end, or wrap to a negative offset,
    // leave the stream at its end: a reader loop always ends.
    for (uint32_t n : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF0u, 70000u}) {
        SCOPED_TRACE(n);
        Vok::DynamicBuffer block;
        TBuffer s(&block);
        // Each case stores a huge length n followed by only 4 more bytes, 8 in all.
        s.WriteUInt(n);
        s.WriteUInt(0x11111111);
        s.Seek(0, 0);
        Vok::String text;
        s.ReadString(text);
        EXPECT_TRUE(text.IsSharedEmpty());
        EXPECT_TRUE(s.Eof());
        // The position is 8, the end of the written bytes, whatever n was.
        EXPECT_EQ(s.Tell(), 8);
    }
}

TEST(StreamStrings, StoredNulEndsTheTextAndShortDataGivesOnlyWhatWasRead) {
    Vok::DynamicBuffer block;
    // The stored length of 6 covers "ab", a NUL, "cd" and a NUL. The text stops at the first NUL,
    // yet all 6 bytes are consumed.
    Fill(block, Bytes{6, 0, 0, 0, 'a', 'b', 0, 'c', 'd', 0});
    TBuffer s(&block);
    Vok::String text;
    s.ReadString(text);
    EXPECT_EQ(Str(text), "ab");
    EXPECT_TRUE(s.Eof());

    // The length promises 600 bytes (the heap path) but only 3 follow;
    // and 100 bytes (the local path) with 2 following.
    for (const Bytes &bytes : {Bytes{0x58, 0x02, 0, 0, 'x', 'y', 'z'}, Bytes{100, 0, 0, 0, 'q', 'r'}}) {
        Vok::DynamicBuffer shortBlock;
        Fill(shortBlock, bytes);
        TBuffer r(&shortBlock);
        r.ReadString(text);
        // The text is just the bytes that were present after the length.
        EXPECT_EQ(Str(text), std::string(bytes.begin() + 4, bytes.end()));
        EXPECT_TRUE(r.Eof());
    }
}

TEST(StreamStrings, WithoutLengthOnlyTheCharacters) {
    Vok::DynamicBuffer block;
    TBuffer s(&block);
    s.WriteString(Vok::String("abc"), false);
    s.WriteString(Vok::String(""), false);
    s.WriteString(Vok::String(), false);
    s.WritePString(Vok::PString("de"), false);
    s.WritePString(Vok::PString(), false);
    // Empty and shared-empty strings add nothing when no length is written.
    EXPECT_EQ(Contents(s), (Bytes{'a', 'b', 'c', 'd', 'e'}));
}

// ---------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------

TEST(StreamLines, LineEndsTable) {
    struct Case {
        const char *text;
        std::vector<std::string> lines;
    };
    // CR LF and LF CR each end one line, while two CRs or two LFs end two. A final break adds no
    // empty line, so "abc\n\n" gives one and "\n" gives one, and empty input gives none.
    const Case cases[] = {
        {"a\r\nb", {"a", "b"}},
        {"a\n\rb", {"a", "b"}},
        {"a\r\rb", {"a", "", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"last", {"last"}},
        {"abc\n", {"abc"}},
        {"abc\r\n", {"abc"}},
        {"abc\r", {"abc"}},
        {"abc\n\n", {"abc", ""}},
        {"\n", {""}},
        {"", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Vok::DynamicBuffer block;
        Fill(block, Bytes(c.text, c.text + std::strlen(c.text)));
        TBuffer s(&block);
        std::vector<std::string> lines;
        // The guard of 20 turns a reader that never reaches Eof into a failure instead of a hang.
        for (int guard = 0; guard < 20 && !s.Eof(); ++guard) {
            Vok::String line;
            s.ReadLine(line);
            lines.push_back(Str(line));
        }
        EXPECT_TRUE(s.Eof());
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(StreamLines, FileEndingInALineBreakEndsTheLoop) {
    TempFolder dir;
    const std::string path = dir.File("lines.txt");
    WriteFileBytes(path, Bytes{'o', 'n', 'e', '\r', '\n', 't', 'w', 'o', '\n'});
    TFile s;
    // 0x20 is the mode used for reading throughout these tests.
    ASSERT_EQ(s.Open(path.c_str(), 0x20).Code(), 0);
    std::vector<std::string> lines;
    for (int guard = 0; guard < 10 && !s.Eof(); ++guard) {
        Vok::String line;
        s.ReadLine(line);
        lines.push_back(Str(line));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(s.Eof());
    // Further reads at the end give empty lines without moving back.
    Vok::String line;
    s.ReadLine(line);
    EXPECT_TRUE(line.IsSharedEmpty());
    // The position stays at 9, the file's size.
    EXPECT_EQ(s.Tell(), 9);
}

TEST(StreamLines, LinesAcrossTheReadAheadBoundary) {
    // A CR at the last byte of the first refill and its LF in the next.
    Bytes text(4095, 'a');
    text.push_back('\r');
    text.push_back('\n');
    text.push_back('b');
    Vok::DynamicBuffer block;
    Fill(block, text);
    TBuffer s(&block);
    Vok::String line;
    s.ReadLine(line);
    EXPECT_EQ(line.Length(), 4095);
    s.ReadLine(line);
    EXPECT_EQ(Str(line), "b");
    EXPECT_TRUE(s.Eof());
}

// ---------------------------------------------------------------------------
// Read-ahead
// ---------------------------------------------------------------------------

TEST(StreamReadAhead, WriteAfterReadsLandsAtTheLogicalPosition) {
    const Bytes data = Counting(10000);
    // Memory.
    {
        Vok::DynamicBuffer block;
        Fill(block, data);
        TBuffer s(&block);
        uint8_t b[3];
        s.Read(b, 3);
        // Reading 3 bytes filled 4096, so 4093 are left in the read-ahead.
        EXPECT_EQ(s.ReadAheadCount(), 4093);
        // The write goes to logical position 3, not to 4096 where the block's own position is
        // after the refill.
        s.WriteInt(-1);
        EXPECT_EQ(s.Tell(), 7);
        // The write overwrites bytes inside the block, so the size stays 10000.
        EXPECT_EQ(block.size, 10000u);
        Bytes expect = data;
        for (int i = 3; i < 7; ++i)
            expect[size_t(i)] = 0xFF;
        EXPECT_EQ(Contents(s), expect);
        // Reading goes on behind the write.
        uint8_t next = 0;
        s.ReadByte(next);
        EXPECT_EQ(next, data[7]);
    }
    // File.
    {
        TempFolder dir;
        const std::string path = dir.File("w.bin");
        WriteFileBytes(path, data);
        TFile s;
        ASSERT_EQ(s.Open(path.c_str(), 0x21).Code(), 0); // read and write, plain
        uint8_t b[5000];
        s.Read(b, 10); // refill of 4096
        s.Read(b + 10, 4100); // past the first refill
        EXPECT_EQ(s.Tell(), 4110);
        s.WriteUInt(0xA1B2C3D4u);
        EXPECT_EQ(s.Tell(), 4114);
        // Close writes everything out before the file is read back from disk.
        s.Close();
        Bytes expect = data;
        expect[4110] = 0xD4;
        expect[4111] = 0xC3;
        expect[4112] = 0xB2;
        expect[4113] = 0xA1;
        EXPECT_EQ(ReadFileBytes(path), expect);
    }
}

TEST(StreamReadAhead, ReadsOfEverySizeGiveTheStreamInOrder) {
    const Bytes data = Counting(30000);
    Vok::DynamicBuffer block;
    Fill(block, data);
    TBuffer s(&block);
    Bytes got;
    // The sizes sit just below, at and beyond 4096, and around 4080, so reads end inside, at and
    // past the read-ahead.
    const uint32_t sizes[] = {1, 3, 4095, 4096, 4079, 4080, 7, 5000, 16, 1, 2};
    // Both the round limit and the break on a short read stop the loop.
    for (int round = 0; got.size() < data.size() && round < 100; ++round) {
        const uint32_t n = sizes[round % 11];
        Bytes piece(n);
        const uint32_t r = s.Read(piece.data(), n);
        got.insert(got.end(), piece.begin(), piece.begin() + r);
        if (r < n)
            break;
    }
    EXPECT_EQ(got, data);
    EXPECT_TRUE(s.Eof());
    uint8_t b;
    EXPECT_EQ(s.Read(&b, 1), 0u);
}

TEST(StreamReadAhead, StepBackIsServedWithTheRightBytes) {
    // After a refill that kept 16 bytes in front.
    const Bytes data = Counting(9000);
    Vok::DynamicBuffer block;
    Fill(block, data);
    TBuffer s(&block);
    Bytes b(4096);
    s.Read(b.data(), 100);
    // 100 + 3996 = 4096 uses up the first refill exactly.
    s.Read(b.data(), 3996); // the buffer is used up to its end
    uint8_t one = 0;
    s.ReadByte(one); // refill: 16 bytes kept in front
    EXPECT_EQ(one, data[4096]);
    // From 4097, going back 10 gives 4087, inside the 16 bytes kept in front of the new refill.
    s.Seek(-10, 1);
    EXPECT_EQ(s.Tell(), 4087);
    s.ReadByte(one);
    EXPECT_EQ(one, data[4087]);

    // After a refill at the end of a stream shorter than the buffer: the
    // buffer is not full, so nothing stale may be kept in front.
    Vok::DynamicBuffer small;
    const Bytes data2 = Counting(100);
    Fill(small, data2);
    TBuffer t(&small);
    Bytes sink(100);
    // 50 and then 50 of the asked-for 60 reach the end of the 100 bytes.
    EXPECT_EQ(t.Read(sink.data(), 50), 50u);
    EXPECT_EQ(t.Read(sink.data(), 60), 50u); // short: the end
    t.Seek(-1, 1);
    EXPECT_EQ(t.Tell(), 99);
    t.ReadByte(one);
    EXPECT_EQ(one, data2[99]);
    EXPECT_TRUE(t.Eof());
}

TEST(StreamReadAhead, ShortTypedReadLeavesTheRestOfTheValue) {
    Vok::DynamicBuffer block;
    Fill(block, Bytes{0xAA, 0xBB});
    TBuffer s(&block);
    int32_t value = 0x11223344;
    s.ReadInt(value);
    // Only two bytes were there, and they replace the low bytes in little-endian order; the high
    // 0x1122 stays.
    EXPECT_EQ(uint32_t(value), 0x1122BBAAu);
    uint64_t big = 0x1111111111111111ULL;
    s.ReadUInt64(big); // nothing left
    EXPECT_EQ(big, 0x1111111111111111ULL);
    int32_t many[3] = {7, 8, 9};
    // Nothing is left, so the whole array keeps its values.
    s.ReadInts(many, 3);
    EXPECT_EQ(many[0], 7);
    EXPECT_EQ(many[2], 9);
}

TEST(StreamReadAhead, ValueSplitAcrossRefills) {
    // 4094 zeros put the uint32 at 4094, so 2 of its bytes come from the first refill and 2 from
    // the next.
    Bytes data(4094, 0);
    data.insert(data.end(), {0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01});
    Vok::DynamicBuffer block;
    Fill(block, data);
    TBuffer s(&block);
    Bytes skip(4094);
    for (size_t i = 0; i < skip.size(); ++i)
        s.ReadByte(skip[i]);
    uint32_t u = 0;
    s.ReadUInt(u);
    EXPECT_EQ(u, 0x12345678u);
    uint64_t big = 0;
    s.ReadUInt64(big);
    EXPECT_EQ(big, 0x0123456789ABCDEFULL);
    // The end of the stream: the read-ahead is empty and Eof holds (the
    // test a KUID read makes).
    EXPECT_EQ(s.ReadAheadCount(), 0);
    EXPECT_TRUE(s.Eof());
}

TEST(StreamReadAhead, SeekInsideAndOutsideTheBuffer) {
    const Bytes data = Counting(20000);
    Vok::DynamicBuffer block;
    Fill(block, data);
    TBuffer s(&block);
    uint8_t b = 0;
    s.ReadByte(b);
    // One byte read from a 4096-byte refill leaves 4095.
    EXPECT_EQ(s.ReadAheadCount(), 4095);
    s.Seek(100, 0); // inside
    // Seeking to 100 inside the buffer leaves 4096 - 100 = 3996 bytes ahead.
    EXPECT_EQ(s.ReadAheadCount(), 3996);
    s.ReadByte(b);
    EXPECT_EQ(b, data[100]);
    s.Seek(-50, 1); // inside, backwards
    // After reading byte 100 the position is 101; going back 50 gives 51.
    EXPECT_EQ(s.Tell(), 51);
    s.ReadByte(b);
    EXPECT_EQ(b, data[51]);
    s.Seek(10000, 0); // outside
    EXPECT_EQ(s.ReadAheadCount(), 0);
    EXPECT_EQ(s.Tell(), 10000);
    s.ReadByte(b);
    EXPECT_EQ(b, data[10000]);
    s.Seek(5000, 1); // outside, relative to the logical position
    // After reading byte 10000 the position is 10001, and 10001 + 5000 = 15001.
    EXPECT_EQ(s.Tell(), 15001);
    // With origin 2 the offset counts back from the end: 20000 - 1 = 19999.
    s.Seek(1, 2);
    EXPECT_EQ(s.Tell(), 19999);
    s.ReadByte(b);
    EXPECT_EQ(b, data[19999]);
    EXPECT_TRUE(s.Eof());
}

TEST(StreamReadAhead, GetSizeDoesNotMoveTheLogicalPosition) {
    const Bytes data = Counting(6000);
    Vok::DynamicBuffer block;
    Fill(block, data);
    TBuffer s(&block);
    uint8_t b[7];
    s.Read(b, 7);
    EXPECT_EQ(s.GetSize(), 6000u);
    EXPECT_EQ(s.Tell(), 7);
    uint8_t next = 0;
    s.ReadByte(next);
    // The read-ahead is kept, so the next byte still follows the 7 already read.
    EXPECT_EQ(next, data[7]);

    TempFolder dir;
    const std::string path = dir.File("size.bin");
    WriteFileBytes(path, data);
    TFile f;
    ASSERT_EQ(f.Open(path.c_str(), 0x20).Code(), 0);
    f.Read(b, 5);
    EXPECT_EQ(f.GetSize(), 6000u);
    EXPECT_EQ(f.Tell(), 5);
    f.ReadByte(next);
    EXPECT_EQ(next, data[5]);
}

// ---------------------------------------------------------------------------
// Sized blocks
// ---------------------------------------------------------------------------

TEST(StreamSizedBlocks, EndStoresTheByteCountAndStaysAtTheEnd) {
    Vok::DynamicBuffer block;
    TBuffer s(&block);
    s.WriteByte(0x55);
    // BeginSizedBlock returns where its 4-byte placeholder starts, here 1, after the byte already
    // written.
    const int32_t p = s.BeginSizedBlock();
    EXPECT_EQ(p, 1);
    EXPECT_EQ(Contents(s), (Bytes{0x55, 0xEB, 0xCE, 0xED, 0xFE})); // the placeholder
    const Bytes ten = Counting(10);
    s.Write(ten.data(), 10);
    // The stored count is 10, the bytes after the placeholder, not counting the placeholder
    // itself.
    s.EndSizedBlock(p);
    // 1 + 4 + 10 = 15: the stream is left at the end of the block.
    EXPECT_EQ(s.Tell(), 15);
    Bytes expect{0x55, 10, 0, 0, 0};
    expect.insert(expect.end(), ten.begin(), ten.end());
    EXPECT_EQ(Contents(s), expect);
    s.WriteByte(0x66); // at the end
    EXPECT_EQ(block.size, 16u);

    // WriteUInt32At writes at p and returns to the earlier position, 16.
    s.WriteUInt32At(p, 0x04030201u);
    EXPECT_EQ(s.Tell(), 16);
    EXPECT_EQ(Bytes(block.data, block.data + 6), (Bytes{0x55, 0x01, 0x02, 0x03, 0x04, ten[0]}));
}

TEST(StreamSizedBlocks, SizedBlockInAFileAfterReads) {
    TempFolder dir;
    const std::string path = dir.File("sized.bin");
    WriteFileBytes(path, Counting(100));
    TFile s;
    ASSERT_EQ(s.Open(path.c_str(), 0x21).Code(), 0);
    uint8_t b[20];
    s.Read(b, 20); // read-ahead holds 80 more bytes
    const int32_t p = s.BeginSizedBlock();
    // p is the logical position 20, not 100, where the read-ahead left the file.
    EXPECT_EQ(p, 20);
    s.WriteInt(1);
    s.WriteInt(2);
    s.EndSizedBlock(p);
    // 20 + 4 placeholder bytes + 8 bytes for the two ints = 32.
    EXPECT_EQ(s.Tell(), 32);
    s.Close();
    const Bytes got = ReadFileBytes(path);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(Bytes(got.begin() + 20, got.begin() + 24), (Bytes{8, 0, 0, 0}));
    // Only bytes 20 to 31 were overwritten, so the file keeps its 100 bytes and byte 32 is
    // unchanged.
    EXPECT_EQ(got[32], Counting(100)[32]);
}

// ---------------------------------------------------------------------------
// TBuffer
// ---------------------------------------------------------------------------

TEST(StreamBuffer, GrowthFollowsTheStep) {
    struct Case {
        uint32_t step;
        uint32_t first;
        uint32_t capacity;
    };
    // Capacity is rounded up to a multiple of the step: 5 gives 4096, and 1000 with a step of 512
    // gives 1024. Steps 0 and 1 allocate exactly what is written.
    for (const Case &c : {Case{4096, 5, 4096}, Case{512, 1000, 1024}, Case{1, 7, 7}, Case{0, 3, 3}, Case{100, 100, 100}}) {
        Vok::DynamicBuffer block(c.step);
        EXPECT_EQ(block.data, nullptr);
        EXPECT_EQ(block.capacity, 0u);
        TBuffer s(&block);
        const Bytes bytes = Counting(c.first);
        EXPECT_EQ(s.Write(bytes.data(), c.first), int32_t(c.first));
        EXPECT_EQ(block.capacity, c.capacity) << c.step;
        EXPECT_EQ(block.size, c.first);
        EXPECT_EQ(Contents(s), bytes);
    }
    // Growth keeps what was written.
    Vok::DynamicBuffer block(16);
    TBuffer s(&block);
    const Bytes all = Counting(1000);
    for (size_t i = 0; i < all.size(); i += 10)
        s.Write(all.data() + i, 10);
    EXPECT_EQ(Contents(s), all);
    // Growing in steps of 16, 1000 bytes need 63 steps: 1008.
    EXPECT_EQ(block.capacity, 1008u);
}

TEST(StreamBuffer, SeekRawFromTheEndAndCutToCapacity) {
    Vok::DynamicBuffer block(64);
    // The block was made with a step of 64, so 40 bytes give a capacity of 64.
    Fill(block, Counting(40)); // capacity 64, size 40
    TBuffer s(&block);
    // Counting back from the size of 40 gives 40 - 15 = 25.
    s.SeekRaw(15, 2);
    EXPECT_EQ(s.Tell(), 25);
    s.SeekRaw(1000, 0);
    // The position is clamped to the capacity of 64, not the size of 40.
    EXPECT_EQ(s.Tell(), 64); // cut to the capacity
    s.SeekRaw(-100, 0);
    EXPECT_EQ(s.Tell(), 64); // negative: compared unsigned, also cut
    EXPECT_TRUE(s.Eof());
}

TEST(StreamBuffer, WriteAfterSeekPastTheEndZeroFillsTheGap) {
    Vok::DynamicBuffer block(64);
    TBuffer s(&block);
    // Old content that a later Reopen leaves in the block's memory.
    const Bytes old(64, 0xEE);
    s.Write(old.data(), 64);
    // Reopen makes the size 0 but leaves the 0xEE bytes in memory.
    s.Reopen();
    EXPECT_EQ(block.size, 0u);
    EXPECT_EQ(s.Tell(), 0);
    s.WriteByte(1);
    s.Seek(10, 0); // past the end, inside the capacity
    s.WriteByte(2);
    Bytes expect(11, 0);
    expect[0] = 1;
    expect[10] = 2;
    // Bytes 1 to 9 are zero, not the old 0xEE.
    EXPECT_EQ(Contents(s), expect);
    // Past the end of a block that must grow.
    s.Seek(63, 0);
    s.WriteUInt(0x01020304);
    // 63 + 4 = 67 goes past the capacity of 64, so the block grows.
    ASSERT_EQ(block.size, 67u);
    for (uint32_t i = 11; i < 63; ++i)
        EXPECT_EQ(block.data[i], 0) << i;
}

TEST(StreamBuffer, ExternalBlockIsReadOnly) {
    const Bytes data = Counting(50);
    Vok::DynamicBuffer block;
    // The block points at the caller's bytes and does not own them.
    block.SetExternal(data.data(), uint32_t(data.size()));
    {
        TBuffer s(&block);
        // Write returns 0 and changes nothing in the external memory.
        EXPECT_EQ(s.Write(data.data(), 5), 0);
        s.Seek(0, 0);
        Bytes back(50);
        EXPECT_EQ(s.Read(back.data(), 50), 50u);
        EXPECT_EQ(back, data);
        EXPECT_TRUE(s.Eof());
        EXPECT_TRUE(s.IsOpen());
    }
    // Owned by a TBuffer: the block goes, the bytes stay with their owner.
    auto *owned = new Vok::DynamicBuffer();
    owned->SetExternal(data.data(), uint32_t(data.size()));
    { TBuffer s(owned, true); }
    // The caller's bytes are still readable after the block was deleted.
    EXPECT_EQ(data[49], Counting(50)[49]);
}

TEST(StreamBuffer, OwnedBlockIsFreedWithTheStream) {
    auto *block = new Vok::DynamicBuffer(128);
    TBuffer s(block, true);
    s.WriteString(Vok::String("owned"), true);
    // 4 length bytes + "owned" + its NUL = 10.
    EXPECT_EQ(s.GetSize(), 10u);
    // The sanitizers report a leak if the destructor does not free it.
}

TEST(StreamBuffer, ReadAtTheEndGivesNothing) {
    Vok::DynamicBuffer block;
    TBuffer s(&block);
    uint8_t b = 9;
    EXPECT_TRUE(s.Eof());
    EXPECT_EQ(s.Read(&b, 1), 0u);
    // A read at the end leaves the destination untouched.
    EXPECT_EQ(b, 9);
    EXPECT_EQ(s.Read(&b, 0), 0u);
    EXPECT_EQ(s.GetError(), 0); // a TBuffer never sets the flag
}

// ---------------------------------------------------------------------------
// TFile
// ---------------------------------------------------------------------------

TEST(StreamFile, EofIsFalseWhileTheReadAheadHoldsBytes) {
    TempFolder dir;
    const std::string path = dir.File("eof.bin");
    WriteFileBytes(path, Counting(100));
    TFile s;
    ASSERT_EQ(s.Open(path.c_str(), 0x20).Code(), 0);
    uint8_t b = 0;
    s.ReadByte(b); // the whole file is in the read-ahead, the file at its end
    // 100 bytes fit in one refill, so the file itself is at its end while the stream still has 99
    // bytes.
    EXPECT_TRUE(s.GetFile()->Eof());
    EXPECT_FALSE(s.Eof());
    Bytes rest(99);
    EXPECT_EQ(s.Read(rest.data(), 99), 99u);
    EXPECT_TRUE(s.Eof());
}

TEST(StreamFile, WithoutAFile) {
    TFile s;
    EXPECT_FALSE(s.IsOpen());
    EXPECT_TRUE(s.Eof());
    EXPECT_EQ(s.Tell(), 0);
    EXPECT_EQ(s.GetError(), 0);
    uint8_t b = 0;
    EXPECT_EQ(s.Read(&b, 1), 0u);
    // A read with no file sets the error flag, and Close clears it.
    EXPECT_EQ(s.GetError(), 1);
    s.Close();
    EXPECT_EQ(s.GetError(), 0);
    s.WriteInt(5);
    EXPECT_EQ(s.GetError(), 1);
    s.Reopen(); // nothing to reopen
    EXPECT_FALSE(s.IsOpen());
}

// The bytes of a small write wait in the file's buffer: a disk that
// refuses them is seen only when the file is closed, and Close says so.
TEST(StreamFile, CloseReportsWrittenBytesThatCouldNotBeStored) {
    TempFolder dir;
    const std::string path = dir.File("ok.bin");
    TFile good;
    // 257 is 0x101, the writing mode used elsewhere in these tests.
    ASSERT_EQ(good.Open(path.c_str(), 257).Code(), 0);
    good.WriteInt(7);
    EXPECT_EQ(good.Close(), 0);
    EXPECT_EQ(good.Close(), 0); // nothing left to close

    // /dev/full accepts an open and fails every write, so the test is skipped where the device
    // does not exist.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TFile full;
    ASSERT_EQ(full.Open("/dev/full", 257).Code(), 0);
    full.WriteInt(7);
    EXPECT_EQ(full.GetError(), 0); // still in the buffer
    // The failure surfaces when Close writes the buffer out, and Close leaves the flag cleared.
    EXPECT_EQ(full.Close(), -1);
    EXPECT_EQ(full.GetError(), 0);

    // A borrowed file stays open; its owner closes it.
    Vok::File borrowed;
    ASSERT_EQ(borrowed.Open("/dev/full", 257).Code(), 0);
    // With false the TFile does not own the file.
    TFile over(&borrowed, false);
    over.WriteInt(7);
    // The borrowed file is not closed by the stream, so its buffered write fails only when its
    // owner closes it.
    EXPECT_EQ(over.Close(), 0);
    EXPECT_TRUE(borrowed.IsOpen());
    EXPECT_EQ(borrowed.Close(), -1);
}

TEST(StreamFile, ShortReadAndWriteToAReadOnlyFileSetTheFlag) {
    TempFolder dir;
    const std::string path = dir.File("ro.bin");
    WriteFileBytes(path, Counting(10));
    TFile s;
    ASSERT_EQ(s.Open(path.c_str(), 0x20).Code(), 0);
    EXPECT_EQ(s.GetError(), 0);
    s.WriteInt(1); // not open for writing
    EXPECT_EQ(s.GetError(), 1);
    // Reopening the same path clears the flag set by the failed write.
    EXPECT_EQ(s.Open(path.c_str(), 0x20).Code(), 0);
    EXPECT_EQ(s.GetError(), 0); // the next open clears it
    Bytes big(20000);
    // 20000 is more than one refill, so the read goes straight to the file, which holds only 10
    // bytes.
    EXPECT_EQ(s.Read(big.data(), 20000), 10u); // direct and short
    EXPECT_EQ(s.GetError(), 1);
    s.Close();
    EXPECT_EQ(s.GetError(), 0);
}

TEST(StreamFile, BorrowedFileIsLeftAtTheLogicalPosition) {
    TempFolder dir;
    const std::string path = dir.File("borrowed.bin");
    WriteFileBytes(path, Counting(5000));
    Vok::File file;
    ASSERT_EQ(file.Open(path.c_str(), 0x20).Code(), 0);
    {
        TFile s(&file, false);
        uint8_t b[3];
        s.Read(b, 3);
        EXPECT_EQ(s.Tell(), 3);
    } // the destructor closes: the file is moved back by the unread bytes
    EXPECT_TRUE(file.IsOpen());
    // A relative seek of 0 returns the current position: 3, not the end of the 4096-byte refill.
    EXPECT_EQ(file.Seek(0, 1), 3);

    TFile s;
    s.Attach(&file, false);
    uint8_t b = 0;
    s.ReadByte(b);
    EXPECT_EQ(b, Counting(5000)[3]);
    // Attaching nullptr lets the old file go and leaves it at the logical position 4.
    s.Attach(nullptr, false);
    EXPECT_EQ(file.Seek(0, 1), 4);
    EXPECT_FALSE(s.IsOpen());
}

TEST(StreamFile, OwnedFileAndGetFile) {
    TempFolder dir;
    const std::string path = dir.File("owned.bin");
    auto *file = new Vok::File();
    ASSERT_EQ(file->Open(path.c_str(), 0x101).Code(), 0);
    {
        TFile s(file, true);
        s.WriteString(Vok::String("ab"), true);
    } // deletes (and so closes) the file
    EXPECT_EQ(ReadFileBytes(path), Fixture("string_ab.bin"));

    TFile s;
    // On a TFile without a file, GetFile creates one and keeps returning that same file.
    Vok::File *made = s.GetFile();
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(s.GetFile(), made);
    // Opening the file behind the stream directly makes the stream readable.
    ASSERT_EQ(made->Open(path.c_str(), 0x20).Code(), 0);
    Vok::String text;
    s.ReadString(text);
    EXPECT_EQ(Str(text), "ab");
}

TEST(StreamFile, OpenThroughAMountAndReopen) {
    TempFolder dir;
    // Subst maps the name "streammount" to the temporary folder.
    ASSERT_TRUE(Vok::File::Subst("streammount", (dir.File("") ).c_str(), true));
    const Vok::PString mount("streammount");
    {
        TFile s;
        ASSERT_EQ(s.Open(mount, "m.bin", 0x101).Code(), 0);
        s.WriteUInt64(0x1122334455667788ULL);
        s.Reopen(); // mode 257: the same path made empty again
        EXPECT_TRUE(s.IsOpen());
        EXPECT_EQ(s.GetError(), 0);
        s.WriteUInt(7);
    }
    // Only the uint written after Reopen is left; the earlier 8 bytes are gone.
    EXPECT_EQ(ReadFileBytes(dir.File("m.bin")), (Bytes{7, 0, 0, 0}));
    TFile r;
    EXPECT_NE(r.Open(mount, "missing.bin", 0x10).Code(), 0);
    EXPECT_FALSE(r.IsOpen());
    // The mapping is removed so that later tests do not see it.
    Vok::File::Subst("streammount", nullptr);
}

TEST(StreamFile, LargeFileRoundTripThroughRefillsAndDirectReads) {
    TempFolder dir;
    const std::string path = dir.File("large.bin");
    const Bytes data = Counting(100000);
    {
        TFile w;
        ASSERT_EQ(w.Open(path.c_str(), 0x101).Code(), 0);
        // One large write and then single-byte writes exercise both write paths.
        w.Write(data.data(), 30000);
        for (size_t i = 30000; i < data.size(); ++i)
            w.WriteByte(data[i]);
    }
    EXPECT_EQ(ReadFileBytes(path), data);
    TFile r;
    ASSERT_EQ(r.Open(path.c_str(), 0x20).Code(), 0);
    EXPECT_EQ(r.GetSize(), 100000u);
    Bytes got(100000);
    uint32_t at = 0;
    for (uint32_t n : {1u, 5000u, 3u, 4080u, 4079u, 20000u}) {
        EXPECT_EQ(r.Read(got.data() + at, n), n);
        at += n;
    }
    // The pieces above total 33163 bytes, and this read takes the remaining 66837.
    EXPECT_EQ(r.Read(got.data() + at, 100000 - at), 100000 - at);
    EXPECT_EQ(got, data);
    EXPECT_TRUE(r.Eof());
}
