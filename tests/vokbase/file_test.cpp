// Vok::File: open modes and result codes, buffered reading and writing,
// seeking, "CFIL" reading and packing against hand-made fixtures, ReadLine
// in both encodings, and the disk-path rules (case, drive prefixes).
#include "vokbase/File.h"

#include "vokbase/Exception.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/Utf16.h"
#include "vokbase/filetest_util.h"
#include "vokbase/platform/FileReplace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace filetest;
using Vok::File;

namespace {

// ---------------------------------------------------------------------------
// Fixtures in tests/vokbase/data, made by hand from the "CFIL" layout:
//
//   header  "CFIL", uint32 version 257 (01 01 00 00), uint32 plain length
//   chunk   uint16 header (bits 0-14 stored length, bit 15 raw), the bytes
//
// The byte-pair code of 2048 zero bytes is the 28-byte piece
//   FE F5 09 F6 F6 F7 F7 F8 F8 F9 F9 FA FA FB FB FC FC FD FD FE FE 00 00 80
//   00 02 F5 F5
// (the pair table: 0..244 map to themselves, a run over 245..254 with the
// entries F5->(F6,F6) ... FD->(FE,FE), FE->(00,00), 255 alone; then the
// coded length 00 02 and the data F5 F5). 16384 zeros are eight such pieces:
// 224 bytes, chunk header E0 00.
//
// cfil_zeros16k.bin        header (length 00 40 00 00), E0 00, 8 x piece:
//                          238 bytes
// cfil_raw_abc.bin         header (length 3), 03 80 "abc": 17 bytes ("abc"
//                          does not pack, so the chunk is raw)
// cfil_zeros_then_raw.bin  header (length 16387 = 03 40 00 00), the zero
//                          chunk, then 03 80 "abc": 243 bytes
// cfil_empty.bin           header with length 0 and no chunk: 12 bytes
// cfil_v256_zeros_then_raw.bin
//                          as cfil_zeros_then_raw.bin with version 256 (00
//                          01 00 00) and the length field EF BE AD DE, which
//                          a reader must not take: the plain length comes
//                          from the chunks
// ---------------------------------------------------------------------------

Bytes Zeros16kPlusAbc() {
    Bytes b(16384, 0);
    b.push_back('a');
    b.push_back('b');
    b.push_back('c');
    return b;
}

// Writes plain through mode 258 and returns the bytes left on disk.
Bytes PackThroughClose(const std::string &path, const Bytes &plain, size_t step = 5000) {
    File f;
    EXPECT_EQ(int(f.Open(path.c_str(), 258)), 0);
    for (size_t at = 0; at < plain.size(); at += step) {
        size_t n = std::min(step, plain.size() - at);
        EXPECT_EQ(f.Write(plain.data() + at, uint32_t(n), 1), n);
    }
    EXPECT_EQ(f.Close(), 0);
    return ReadFileBytes(path);
}

Bytes ReadWithMode(const std::string &path, uint32_t mode, size_t step = 1000) {
    File f;
    EXPECT_EQ(int(f.Open(path.c_str(), mode)), 0);
    Bytes b = ReadThrough(f, step);
    f.Close();
    return b;
}

// Catches the FileEx of an operation and checks its reason and line.
template <class F> void ExpectFileEx(F &&op, const char *reason, int line) {
    try {
        op();
        ADD_FAILURE() << "no exception; expected " << reason;
    } catch (const Vok::FileEx &e) {
        EXPECT_STREQ(e.Reason(), reason);
        EXPECT_EQ(e.Line(), line);
        EXPECT_STREQ(e.File(), "Vok/Src/Vok/vokbase/File");
        EXPECT_STREQ(e.ClassName(), "File");
    }
}

} // namespace

TEST(FileResults, TableIsExact) {
    struct Row {
        int code;
        const char *name, *message;
    };
    const Row rows[] = {
        {1, "RES_UNKNOWN", "Unknown file error"},
        {2, "RES_FILENOTFOUND", "File not found"},
        {3, "RES_ALREADYOPEN", "File is already open"},
        {4, "RES_MODENOTSUPPORTED", "Open mode not supported"},
        {5, "RES_CANTWRITECOMPRESSED", "Can't write to a compressed file"},
        {6, "RES_NOTCOMPRESSED", "Can't open non-compressed as read compressed file"},
        {7, "RES_SUBSTNOTFOUND", "Subst not found"},
        {8, "RES_FILEALREADYEXISTS", "File already exists"},
        {9, "RES_READONLY", "File is read-only"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(File::results[r.code - 1].name, r.name);
        EXPECT_STREQ(File::results[r.code - 1].message, r.message);
        Vok::ResultClass result = File::Result(r.code);
        EXPECT_STREQ(result.Name(), r.name);
        EXPECT_STREQ(result.Message(), r.message);
        EXPECT_TRUE(result.Failed());
    }
    EXPECT_EQ(File::results[9].name, nullptr);
    EXPECT_EQ(File::results[9].message, nullptr);
    EXPECT_EQ(File::RES_UNKNOWN, 1);
    EXPECT_EQ(File::RES_READONLY, 9);
    Vok::ResultClass ok = File::Result(0);
    EXPECT_TRUE(ok.Succeeded());
    EXPECT_STREQ(ok.Name(), "");
    EXPECT_STREQ(File::Result(10).Message(), "");
}

// ---------------------------------------------------------------------------
// Open modes against file kinds.
// ---------------------------------------------------------------------------

enum class Kind { Missing, Plain, Packed, ShortPlain, ShortCfil };

struct ModeCase {
    const char *label;
    Kind kind;
    uint32_t mode;
    int code;
    // Expected bytes when read through the file after the open (only when
    // the code is 0 and the mode reads); empty: not checked.
    enum class Content { None, Plain, PackedBytes, Empty, Short, ShortCfil } content;
};

const Bytes kPlain = ToBytes("The plain contents of a small file, longer than twelve bytes.\n");

class FileModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(FileModes, ResultAndContents) {
    const ModeCase &c = GetParam();
    TempDir dir;
    std::string path = dir / "f.bin";
    Bytes packed;
    switch (c.kind) {
    case Kind::Missing:
        break;
    case Kind::Plain:
        WriteFileBytes(path, kPlain);
        break;
    case Kind::Packed:
        packed = PackThroughClose(path, kPlain);
        ASSERT_EQ(std::memcmp(packed.data(), "CFIL", 4), 0);
        break;
    case Kind::ShortPlain:
        WriteFileText(path, "CFI");
        break;
    case Kind::ShortCfil:
        WriteFileText(path, "CFIL\x01\x01");
        break;
    }
    File f;
    const int before = File::OpenFileCount();
    EXPECT_EQ(int(f.Open(path.c_str(), c.mode)), c.code);
    EXPECT_EQ(f.IsOpen(), c.code == 0);
    EXPECT_EQ(File::OpenFileCount(), before + (c.code == 0 ? 1 : 0));
    if (c.code != 0)
        return;
    Bytes got;
    if (c.mode & File::kReadMask)
        got = ReadThrough(f, 7);
    switch (c.content) {
    case ModeCase::Content::None:
        break;
    case ModeCase::Content::Plain:
        EXPECT_EQ(got, kPlain);
        break;
    case ModeCase::Content::PackedBytes:
        EXPECT_EQ(got, packed);
        break;
    case ModeCase::Content::Empty:
        EXPECT_TRUE(got.empty());
        break;
    case ModeCase::Content::Short:
        EXPECT_EQ(got, ToBytes("CFI"));
        break;
    case ModeCase::Content::ShortCfil:
        EXPECT_EQ(got, ToBytes("CFIL\x01\x01"));
        break;
    }
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(File::OpenFileCount(), before);
}

using C = ModeCase::Content;
INSTANTIATE_TEST_SUITE_P(
    Table, FileModes,
    ::testing::Values(
        ModeCase{"16_plain_reads_plain", Kind::Plain, 16, 0, C::Plain},
        ModeCase{"16_packed_reads_unpacked", Kind::Packed, 16, 0, C::Plain},
        ModeCase{"32_plain_reads_plain", Kind::Plain, 32, 0, C::Plain},
        ModeCase{"32_packed_reads_packed_bytes", Kind::Packed, 32, 0, C::PackedBytes},
        ModeCase{"48_plain_is_6", Kind::Plain, 48, 6, C::None},
        ModeCase{"48_packed_reads_unpacked", Kind::Packed, 48, 0, C::Plain},
        ModeCase{"48_short_plain_is_6", Kind::ShortPlain, 48, 6, C::None},
        ModeCase{"48_short_cfil_is_6", Kind::ShortCfil, 48, 6, C::None},
        ModeCase{"16_short_plain_reads_it", Kind::ShortPlain, 16, 0, C::Short},
        ModeCase{"16_short_cfil_reads_it_plain", Kind::ShortCfil, 16, 0, C::ShortCfil},
        ModeCase{"16_missing_is_2", Kind::Missing, 16, 2, C::None},
        ModeCase{"32_missing_is_2", Kind::Missing, 32, 2, C::None},
        ModeCase{"1_missing_is_2", Kind::Missing, 1, 2, C::None},
        ModeCase{"17_packed_is_5", Kind::Packed, 0x11, 5, C::None},
        ModeCase{"49_packed_is_5", Kind::Packed, 0x31, 5, C::None},
        ModeCase{"18_packed_is_5", Kind::Packed, 0x12, 5, C::None},
        ModeCase{"33_packed_is_plain_rw", Kind::Packed, 0x21, 0, C::PackedBytes},
        ModeCase{"17_plain_is_rw", Kind::Plain, 0x11, 0, C::Plain},
        ModeCase{"770_existing_is_8", Kind::Plain, 770, 8, C::None},
        ModeCase{"770_missing_creates", Kind::Missing, 770, 0, C::None},
        ModeCase{"769_existing_is_8", Kind::Plain, 769, 8, C::None},
        ModeCase{"783_existing_is_8", Kind::Plain, 783, 8, C::None},
        ModeCase{"783_missing_creates", Kind::Missing, 783, 0, C::None},
        ModeCase{"257_existing_truncates", Kind::Plain, 257, 0, C::None},
        ModeCase{"257_missing_creates", Kind::Missing, 257, 0, C::None},
        ModeCase{"258_packed_truncates", Kind::Packed, 258, 0, C::None},
        ModeCase{"289_plain_truncates_and_reads_nothing", Kind::Plain, 289, 0, C::Empty},
        ModeCase{"272_create_detect_becomes_plain", Kind::Packed, 0x110, 0, C::Empty},
        ModeCase{"513_missing_creates", Kind::Missing, 513, 0, C::None},
        ModeCase{"513_existing_opens", Kind::Plain, 513, 0, C::None},
        ModeCase{"0x1010_not_supported", Kind::Plain, 0x1010, 4, C::None},
        ModeCase{"0x1001_not_supported", Kind::Missing, 0x1001, 4, C::None},
        ModeCase{"0x2010_is_not_0x1000", Kind::Plain, 0x2010, 0, C::Plain}),
    [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.label); });

TEST(FileOpen, AlreadyOpenGives3) {
    TempDir dir;
    WriteFileBytes(dir / "a", kPlain);
    File f;
    ASSERT_EQ(int(f.Open((dir / "a").c_str(), 16)), 0);
    EXPECT_EQ(int(f.Open((dir / "a").c_str(), 16)), 3);
    EXPECT_TRUE(f.IsOpen());
    // The open file is unharmed.
    EXPECT_EQ(ReadThrough(f), kPlain);
}

TEST(FileOpen, ReadingRefusesNamesThatAreNoRegularFilesWithoutWaiting) {
    TempDir dir;
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    for (const std::string &path : {fifo, dir / "sub"}) {
        SCOPED_TRACE(path);
        for (uint32_t mode : {File::kReadDetect, File::kReadPlain, File::kReadCompressed}) {
            SCOPED_TRACE(mode);
            File f;
            // A blocking open of a FIFO without a writer never returns.
            EXPECT_NE(int(f.Open(path.c_str(), mode)), 0);
            EXPECT_FALSE(f.IsOpen());
        }
    }
}

TEST(FileOpen, AppendStartsAtTheEnd) {
    TempDir dir;
    std::string path = dir / "log.txt";
    WriteFileText(path, "first\n");
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 513)), 0);
    EXPECT_EQ(f.Seek(0, 1), 6);
    EXPECT_EQ(f.Write("second\n", 7, 1), 7u);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(ReadFileBytes(path), ToBytes("first\nsecond\n"));
}

TEST(FileOpen, TruncateAndCreateNewGiveSizeZero) {
    TempDir dir;
    std::string path = dir / "t";
    WriteFileBytes(path, kPlain);
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 289)), 0);
    EXPECT_EQ(f.Size(), 0);
    EXPECT_EQ(f.Write("xy", 1, 2), 1u);
    EXPECT_EQ(f.Size(), 2);
    f.Close();
    EXPECT_EQ(ReadFileBytes(path), ToBytes("xy"));
}

TEST(FileOpen, FolderIsNotAFile) {
    TempDir dir;
    File f;
    EXPECT_EQ(int(f.Open(dir.Path().c_str(), 16)), 2);
    EXPECT_EQ(int(f.Open(dir.Path().c_str(), 769)), 8);
    EXPECT_FALSE(f.IsOpen());
}

TEST(FileOpen, NewFilesGetPermissionFromUmask) {
    TempDir dir;
    mode_t old = umask(027);
    File f;
    ASSERT_EQ(int(f.Open((dir / "n").c_str(), 257)), 0);
    f.Close();
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir / "n").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(FileOpen, FileLongerThan32BitPositionsIsRefused) {
    TempDir dir;
    std::string path = dir / "huge";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(0x80000000LL)), 0); // sparse: one byte past the limit
    close(fd);
    const int base = File::OpenFileCount();
    File f;
    EXPECT_EQ(int(f.Open(path.c_str(), 32)), 1);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(File::OpenFileCount(), base);

    fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_EQ(ftruncate(fd, off_t(0x7FFFFFFF)), 0); // the largest length that fits
    close(fd);
    ASSERT_EQ(int(f.Open(path.c_str(), 32)), 0);
    EXPECT_EQ(f.Size(), 0x7FFFFFFF);
    f.Close();
}

TEST(FileWrite, WriteIsCutAtTheLargestPosition) {
    TempDir dir;
    std::string path = dir / "edge";
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 289)), 0);
    EXPECT_EQ(f.Seek(0x7FFFFFF0, 0), 0x7FFFFFF0);
    Bytes data(32, 'x');
    EXPECT_EQ(f.Write(data.data(), 32, 1), 15u);
    EXPECT_EQ(f.Write(data.data(), 1, 1), 0u);
    EXPECT_EQ(f.Size(), 0x7FFFFFFF);
    EXPECT_EQ(f.Close(), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x7FFFFFFF);
}

// ---------------------------------------------------------------------------
// Exceptions.
// ---------------------------------------------------------------------------

TEST(FileErrors, ExceptionTextsAndLines) {
    TempDir dir;
    std::string path = dir / "e";
    WriteFileBytes(path, kPlain);
    char buf[16];
    File closed;
    ExpectFileEx([&] { closed.Read(buf, 1, 1); }, "Read() File is not open", 1979);
    ExpectFileEx([&] { closed.Write(buf, 1, 1); }, "Write() File not open", 2046);
    ExpectFileEx([&] { closed.Size(); }, "Size() failed to get file length", 2759);

    File writer;
    ASSERT_EQ(int(writer.Open(path.c_str(), 1)), 0);
    ExpectFileEx([&] { writer.Read(buf, 1, 1); }, "Read() File not open for reading", 1983);
    writer.Close();

    File reader;
    ASSERT_EQ(int(reader.Open(path.c_str(), 16)), 0);
    ExpectFileEx([&] { reader.Write(buf, 1, 1); }, "Write() File not open for writing", 2050);
    reader.Close();

    File packer;
    ASSERT_EQ(int(packer.Open((dir / "p").c_str(), 258)), 0);
    ExpectFileEx([&] { packer.Seek(0, 0); }, "Seek() Can't seek writing compressed file", 2252);
    EXPECT_EQ(packer.Close(), 0);
}

// ---------------------------------------------------------------------------
// Reading, writing and seeking of plain files.
// ---------------------------------------------------------------------------

TEST(FileRead, RequestSizesAllGiveTheSameBytes) {
    TempDir dir;
    std::string path = dir / "r";
    Bytes data = NoiseBytes(100000);
    WriteFileBytes(path, data);
    for (size_t step : {size_t(1), size_t(7), size_t(16383), size_t(16384), size_t(16385), size_t(65536),
                        size_t(200000)}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(ReadWithMode(path, 32, step), data);
        EXPECT_EQ(ReadWithMode(path, 16, step), data);
    }
}

TEST(FileRead, ItemsCountWholeItems) {
    TempDir dir;
    std::string path = dir / "r";
    WriteFileText(path, "0123456789");
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 32)), 0);
    char buf[16];
    EXPECT_EQ(f.Read(buf, 3, 4), 2u); // 10 bytes: two whole items of 4
    EXPECT_EQ(f.Read(buf, 3, 4), 0u);
    EXPECT_EQ(f.Read(buf, 1, 0), 0u);
}

TEST(FileSeek, WhenceAndEnd) {
    TempDir dir;
    std::string path = dir / "s";
    Bytes data = NoiseBytes(40000);
    WriteFileBytes(path, data);
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 32)), 0);
    EXPECT_EQ(f.Seek(0, 2), 40000);
    EXPECT_TRUE(f.Eof());
    EXPECT_EQ(f.Seek(10, 2), 39990);
    uint8_t tail[32];
    EXPECT_EQ(f.Read(tail, 32, 1), 10u);
    EXPECT_EQ(0, std::memcmp(tail, data.data() + 39990, 10));
    EXPECT_EQ(f.Seek(100, 0), 100);
    EXPECT_EQ(f.Seek(-50, 1), 50);
    uint8_t b;
    EXPECT_EQ(f.Read(&b, 1, 1), 1u);
    EXPECT_EQ(b, data[50]);
    EXPECT_EQ(f.Seek(0, 3), -1);
    EXPECT_EQ(f.Seek(-1, 0), -1);
    EXPECT_EQ(f.Seek(40001, 2), -1);
    EXPECT_EQ(f.Seek(0, 1), 51); // failed seeks do not move
    EXPECT_EQ(f.Seek(50000, 0), 50000);
    EXPECT_EQ(f.Read(&b, 1, 1), 0u);
    EXPECT_TRUE(f.Eof());
    File closed;
    EXPECT_EQ(closed.Seek(0, 0), -1);
}

TEST(FileWrite, SmallAndLargeWritesAndReadBack) {
    TempDir dir;
    std::string path = dir / "w";
    Bytes data = NoiseBytes(70000, 3);
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 289)), 0);
    // 10 small pieces, one large piece, then small pieces across the buffer end.
    size_t at = 0;
    for (int i = 0; i < 10; ++i, at += 100)
        ASSERT_EQ(f.Write(data.data() + at, 100, 1), 100u);
    ASSERT_EQ(f.Write(data.data() + at, 30000, 1), 30000u);
    at += 30000;
    while (at < data.size()) {
        size_t n = std::min<size_t>(3000, data.size() - at);
        ASSERT_EQ(f.Write(data.data() + at, uint32_t(n), 1), n);
        at += n;
    }
    EXPECT_EQ(f.Size(), 70000);
    // Overwrite a piece in the middle, then read everything back.
    EXPECT_EQ(f.Seek(500, 0), 500);
    EXPECT_EQ(f.Write("XYZ", 3, 1), 3u);
    std::memcpy(data.data() + 500, "XYZ", 3);
    EXPECT_EQ(f.Seek(0, 0), 0);
    EXPECT_EQ(ReadThrough(f, 4096), data);
    // Read then write continues at the logical position.
    EXPECT_EQ(f.Seek(10, 0), 10);
    uint8_t two[2];
    EXPECT_EQ(f.Read(two, 2, 1), 2u);
    EXPECT_EQ(f.Write("!", 1, 1), 1u);
    data[12] = '!';
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(ReadFileBytes(path), data);
}

TEST(FileWrite, SizeFollowsUnflushedWritesOfAnExistingFile) {
    TempDir dir;
    std::string path = dir / "x";
    WriteFileText(path, "12345");
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 0x21)), 0); // existing, read plain and write
    EXPECT_EQ(f.Seek(5, 0), 5);
    EXPECT_EQ(f.Write("678", 3, 1), 3u);
    EXPECT_EQ(f.Size(), 8);
    EXPECT_TRUE(f.Flush(true));
    EXPECT_EQ(ReadFileBytes(path), ToBytes("12345678"));
    f.Close();
}

TEST(FileEof, EndOfAFileOpenedForReading) {
    TempDir dir;
    std::string path = dir / "e";
    WriteFileText(path, "ab");
    File f;
    EXPECT_TRUE(f.Eof()); // closed
    ASSERT_EQ(int(f.Open(path.c_str(), 16)), 0);
    EXPECT_FALSE(f.Eof());
    char c;
    f.Read(&c, 1, 1);
    EXPECT_FALSE(f.Eof());
    f.Read(&c, 1, 1);
    EXPECT_TRUE(f.Eof());
    f.Close();
    ASSERT_EQ(int(f.Open(path.c_str(), 1)), 0);
    EXPECT_TRUE(f.Eof()); // not open for reading
    f.Close();
    WriteFileText(path, "");
    ASSERT_EQ(int(f.Open(path.c_str(), 32)), 0);
    EXPECT_TRUE(f.Eof());
}

// ---------------------------------------------------------------------------
// "CFIL" reading and packing against the fixtures.
// ---------------------------------------------------------------------------

struct CfilFixture {
    const char *file;
    Bytes plain;
};

std::vector<CfilFixture> CfilFixtures() {
    return {
        {"cfil_zeros16k.bin", Bytes(16384, 0)},
        {"cfil_raw_abc.bin", ToBytes("abc")},
        {"cfil_zeros_then_raw.bin", Zeros16kPlusAbc()},
        {"cfil_empty.bin", Bytes()},
    };
}

TEST(FileCfil, FixturesReadAndWriteByteForByte) {
    for (const CfilFixture &fx : CfilFixtures()) {
        SCOPED_TRACE(fx.file);
        Bytes packed = Fixture(fx.file);
        TempDir dir;
        std::string in = dir / "in.bin";
        WriteFileBytes(in, packed);
        // Read with detection and with "must be compressed".
        for (uint32_t mode : {16u, 48u}) {
            File f;
            ASSERT_EQ(int(f.Open(in.c_str(), mode)), 0);
            EXPECT_EQ(f.Size(), int32_t(fx.plain.size()));
            EXPECT_EQ(ReadThrough(f, 999), fx.plain);
            EXPECT_TRUE(f.Eof());
        }
        // Mode 32 reads the packed bytes.
        EXPECT_EQ(ReadWithMode(in, 32), packed);
        // Packing the plain bytes at close writes the fixture exactly.
        EXPECT_EQ(PackThroughClose(dir / "out.bin", fx.plain), packed);
        // In one write as well as in pieces.
        EXPECT_EQ(PackThroughClose(dir / "out2.bin", fx.plain, 1 << 20), packed);
    }
}

// ReadAll takes a file whole, byte for byte, into either kind of buffer;
// a length a "CFIL" header states (up to 2 GiB) without the chunks for it
// fails after the bytes that came, with the room of a piece, not of the
// stated length.
TEST(FileCfil, ReadAllGrowsOnlyAsTheBytesCome) {
    TempDir dir;
    const std::string plain = dir / "plain.bin", noise = dir / "noise.bin";
    const Bytes noiseBytes = NoiseBytes((3u << 20) / 2 + 7);
    WriteFileBytes(noise, noiseBytes);
    WriteFileText(plain, "plain text");
    struct Case {
        const char *what;
        std::string path;
        Bytes expected;
        bool whole;
    };
    std::vector<Case> cases;
    for (const CfilFixture &fx : CfilFixtures()) {
        const std::string path = dir / fx.file;
        WriteFileBytes(path, Fixture(fx.file));
        cases.push_back({fx.file, path, fx.plain, true});
    }
    cases.push_back({"plain", plain, ToBytes("plain text"), true});
    cases.push_back({"a plain file of more than a piece", noise, noiseBytes, true});
    // The zero chunk and "abc", stated as 2 GiB - 1.
    Bytes stated = Fixture("cfil_zeros_then_raw.bin");
    stated[8] = 0xFF, stated[9] = 0xFF, stated[10] = 0xFF, stated[11] = 0x7F;
    WriteFileBytes(dir / "stated.bin", stated);
    cases.push_back({"a stated length without its chunks", dir / "stated.bin", Zeros16kPlusAbc(), false});
    Bytes header = ToBytes("CFIL\x01\x01");
    header.resize(8, 0);
    for (uint8_t b : {0xFF, 0xFF, 0xFF, 0x7F}) header.push_back(b);
    WriteFileBytes(dir / "header.bin", header);
    cases.push_back({"a header alone", dir / "header.bin", Bytes(), false});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int kind = 0; kind < 2; ++kind) {
            File f;
            ASSERT_EQ(int(f.Open(c.path.c_str(), File::kReadDetect)), 0);
            const uint32_t size = uint32_t(f.Size());
            Bytes got;
            if (kind == 0) {
                std::vector<uint8_t> bytes;
                EXPECT_EQ(f.ReadAll(bytes, size), c.whole);
                EXPECT_LE(bytes.capacity(), std::max<size_t>(2 * c.expected.size(), size_t(2) << 20));
                got.assign(bytes.begin(), bytes.end());
            } else {
                std::string text;
                EXPECT_EQ(f.ReadAll(text, size), c.whole);
                EXPECT_LE(text.capacity(), std::max<size_t>(2 * c.expected.size(), size_t(2) << 20));
                got.assign(text.begin(), text.end());
            }
            EXPECT_TRUE(got == c.expected) << got.size() << " bytes";
        }
    }
}

TEST(FileCfil, Version256TakesTheLengthFromTheChunks) {
    TempDir dir;
    std::string path = dir / "v256";
    WriteFileBytes(path, Fixture("cfil_v256_zeros_then_raw.bin"));
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 16)), 0);
    EXPECT_EQ(f.Size(), 16387);
    EXPECT_EQ(ReadThrough(f, 5000), Zeros16kPlusAbc());
    File g; // without asking Size first
    ASSERT_EQ(int(g.Open(path.c_str(), 48)), 0);
    EXPECT_EQ(ReadThrough(g, 100), Zeros16kPlusAbc());
}

TEST(FileCfil, EmptyWriteIsTheHeaderAlone) {
    TempDir dir;
    std::string path = dir / "empty";
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 258)), 0);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(ReadFileBytes(path), Fixture("cfil_empty.bin"));
    EXPECT_EQ(ReadFileBytes(path).size(), 12u);
}

TEST(FileCfil, ExactlyOneChunkAndOneMore) {
    TempDir dir;
    // 16384 bytes: one block.
    Bytes one = PackThroughClose(dir / "a", TextBytes(16384));
    ASSERT_GE(one.size(), 14u);
    uint16_t h = uint16_t(one[12] | (one[13] << 8));
    EXPECT_EQ(one.size(), 14u + (h & 0x7FFF));
    // 16385 bytes: the second block holds one byte (raw: it cannot shrink).
    Bytes two = PackThroughClose(dir / "b", TextBytes(16385));
    uint16_t h1 = uint16_t(two[12] | (two[13] << 8));
    size_t second = 14u + (h1 & 0x7FFF);
    ASSERT_EQ(two.size(), second + 3);
    EXPECT_EQ(two[second], 0x01);
    EXPECT_EQ(two[second + 1], 0x80);
    EXPECT_EQ(two[second + 2], TextBytes(16385).back());
    EXPECT_EQ(ReadWithMode(dir / "b", 16), TextBytes(16385));
}

TEST(FileCfil, NoiseIsStoredRawWithBit15) {
    TempDir dir;
    Bytes plain = NoiseBytes(40000, 9);
    Bytes packed = PackThroughClose(dir / "n", plain);
    // Three raw chunks: 16384, 16384, 7232 bytes.
    ASSERT_EQ(packed.size(), 12u + 3 * 2 + 40000);
    EXPECT_EQ(packed[12], 0x00);
    EXPECT_EQ(packed[13], 0xC0); // 0x4000 | 0x8000
    EXPECT_EQ(0, std::memcmp(packed.data() + 14, plain.data(), 16384));
    size_t third = 12 + 2 * (2 + 16384);
    EXPECT_EQ(packed[third], uint8_t(7232 & 0xFF));
    EXPECT_EQ(packed[third + 1], uint8_t(0x80 | (7232 >> 8)));
    EXPECT_EQ(ReadWithMode(dir / "n", 16, 3333), plain);
}

TEST(FileCfil, PackedRoundTripOfMixedData) {
    TempDir dir;
    Bytes plain = TextBytes(50000);
    Bytes noise = NoiseBytes(20000, 5);
    plain.insert(plain.end(), noise.begin(), noise.end());
    Bytes more = TextBytes(30001);
    plain.insert(plain.end(), more.begin(), more.end());
    PackThroughClose(dir / "m", plain, 777);
    for (size_t step : {size_t(1), size_t(100), size_t(16384), size_t(16385), size_t(65536)}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(ReadWithMode(dir / "m", 16, step), plain);
    }
}

TEST(FileCfil, SeekInsideAPackedFile) {
    TempDir dir;
    Bytes plain = TextBytes(60000);
    for (size_t i = 20000; i < 30000; ++i)
        plain[i] = uint8_t(i * 31 + (i >> 7)); // a stretch that stores raw
    PackThroughClose(dir / "s", plain);
    File f;
    ASSERT_EQ(int(f.Open((dir / "s").c_str(), 16)), 0);
    EXPECT_EQ(f.Size(), 60000);
    const int32_t targets[] = {0, 5, 16383, 16384, 16385, 40000, 32767, 32768, 59999, 100, 49151, 49152};
    for (int32_t t : targets) {
        SCOPED_TRACE(t);
        ASSERT_EQ(f.Seek(t, 0), t);
        uint8_t buf[50];
        uint32_t n = f.Read(buf, 50, 1);
        ASSERT_EQ(n, std::min<uint32_t>(50, uint32_t(60000 - t)));
        EXPECT_EQ(0, std::memcmp(buf, plain.data() + t, n));
    }
    EXPECT_EQ(f.Seek(0, 2), 60000);
    EXPECT_TRUE(f.Eof());
    EXPECT_EQ(f.Seek(10, 2), 59990);
    uint8_t tail[20];
    EXPECT_EQ(f.Read(tail, 20, 1), 10u);
    EXPECT_EQ(0, std::memcmp(tail, plain.data() + 59990, 10));
    EXPECT_EQ(f.Seek(-20, 1), 59980);
    EXPECT_EQ(f.Read(tail, 20, 1), 20u);
    EXPECT_EQ(0, std::memcmp(tail, plain.data() + 59980, 20));
}

TEST(FileCfil, ChunksAcrossTheReadAheadRead) {
    // Packed chunks well past the read-ahead of 64 KB: coded text chunks and
    // raw noise chunks (16386 bytes on disk each), so chunk headers and
    // bodies fall across the read-ahead's end at many places.
    TempDir dir;
    Bytes plain;
    for (int part = 0; part < 6; ++part) {
        Bytes text = TextBytes(40000 + size_t(part) * 777);
        plain.insert(plain.end(), text.begin(), text.end());
        Bytes noise = NoiseBytes(30000 + size_t(part) * 1111, uint32_t(part + 7));
        plain.insert(plain.end(), noise.begin(), noise.end());
    }
    const Bytes packed = PackThroughClose(dir / "big", plain);
    ASSERT_GT(packed.size(), size_t(3) * 65536);
    for (size_t step : {size_t(1000), size_t(16384), size_t(65536 + 3)}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(ReadWithMode(dir / "big", 16, step), plain);
    }

    // Seeks forwards and backwards over the whole file.
    File f;
    ASSERT_EQ(int(f.Open((dir / "big").c_str(), 16)), 0);
    ASSERT_EQ(f.Size(), int32_t(plain.size()));
    std::mt19937 rng(31);
    for (int i = 0; i < 60; ++i) {
        const int32_t to = int32_t(rng() % plain.size());
        SCOPED_TRACE(to);
        ASSERT_EQ(f.Seek(to, 0), to);
        uint8_t buf[300];
        const uint32_t n = f.Read(buf, sizeof buf, 1);
        ASSERT_EQ(n, std::min<uint32_t>(sizeof buf, uint32_t(plain.size()) - uint32_t(to)));
        ASSERT_EQ(0, std::memcmp(buf, plain.data() + to, n));
    }
    f.Close();

    // Cut inside a chunk that lies beyond the first read-ahead: the whole
    // chunks before the cut read back, then the file ends.
    Bytes cut(packed.begin(), packed.begin() + long(packed.size() - 5000));
    WriteFileBytes(dir / "cut", cut);
    Bytes back = ReadWithMode(dir / "cut", 16, 4096);
    EXPECT_LT(back.size(), plain.size());
    EXPECT_GT(back.size(), size_t(3) * 65536);
    EXPECT_EQ(back.size() % 16384, 0u) << "whole chunks only";
    EXPECT_TRUE(std::equal(back.begin(), back.end(), plain.begin()));
}

TEST(FileCfil, PackingKeepsThePermissionAndLeavesNoTemporaryFile) {
    TempDir dir;
    std::string path = dir / "perm";
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 258)), 0);
    f.Write("hello hello hello hello", 23, 1);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // A working folder of this test's own (other tests write beside the
    // test programs, which is where ctest runs them).
    TempDir work;
    char cwdBefore[4096];
    ASSERT_NE(getcwd(cwdBefore, sizeof(cwdBefore)), nullptr);
    ASSERT_EQ(chdir(work.Path().c_str()), 0);
    const int closed = f.Close();
    ASSERT_EQ(chdir(cwdBefore), 0);
    EXPECT_EQ(closed, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(FolderNames(dir.Path()), std::vector<std::string>{"perm"});
    EXPECT_TRUE(FolderNames(work.Path()).empty()); // nothing made in the working folder
    EXPECT_EQ(ReadWithMode(path, 16), ToBytes("hello hello hello hello"));
}

// A caller's own unnamed new file, opened through its handle and marked, is
// packed over itself (the fixtures' bytes exactly) and put in place by its
// caller; the target keeps its older bytes until then, and nothing else is
// made in the folder.
TEST(FileCfil, AFileMarkedAsTheCallersOwnIsPackedInPlace) {
    for (const CfilFixture &fx : CfilFixtures()) {
        SCOPED_TRACE(fx.file);
        TempDir dir;
        const std::string target = dir / "out.bin";
        WriteFileBytes(target, ToBytes("older"));
        Vok::Platform::FileReplacement replacement;
        ASSERT_TRUE(replacement.Begin(target));
        File f;
        ASSERT_EQ(int(f.Open(replacement.Handle().c_str(), 0x102)), 0);
        f.PackInPlace();
        if (!fx.plain.empty()) {
            ASSERT_EQ(f.Write(fx.plain.data(), uint32_t(fx.plain.size()), 1), fx.plain.size());
        }
        ASSERT_EQ(f.Close(), 0);
        EXPECT_EQ(ReadFileBytes(target), ToBytes("older"));
        ASSERT_TRUE(replacement.Commit());
        EXPECT_EQ(ReadFileBytes(target), Fixture(fx.file));
        EXPECT_EQ(FolderNames(dir.Path()), std::vector<std::string>{"out.bin"});
    }
}

TEST(FileCfil, PackingFailureLeavesThePlainDataAndReportsIt) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    std::string path = dir / "d/data.txt";
    Bytes plain = TextBytes(30000);
    const int base = File::OpenFileCount();
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 258)), 0);
    ASSERT_EQ(f.Write(plain.data(), uint32_t(plain.size()), 1), plain.size());
    // The folder moves away: the packed file cannot be made beside the target.
    ASSERT_EQ(rename((dir / "d").c_str(), (dir / "moved").c_str()), 0);
    EXPECT_EQ(f.Close(), -1);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(File::OpenFileCount(), base);
    EXPECT_EQ(ReadFileBytes(dir / "moved/data.txt"), plain);
    EXPECT_EQ(FolderNames(dir / "moved"), std::vector<std::string>{"data.txt"});
}

TEST(FileCfil, TheLengthIsTakenAtClose) {
    // Data flushed and then cut by someone else: the packer packs what the
    // file holds when it is closed.
    TempDir dir;
    std::string path = dir / "t";
    Bytes plain = TextBytes(20000);
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 258)), 0);
    ASSERT_EQ(f.Write(plain.data(), uint32_t(plain.size()), 1), plain.size());
    ASSERT_TRUE(f.Flush());
    ASSERT_EQ(truncate(path.c_str(), 100), 0);
    EXPECT_EQ(f.Close(), 0); // the length is taken at close: 100 bytes
    Bytes expect(plain.begin(), plain.begin() + 100);
    EXPECT_EQ(ReadWithMode(path, 16), expect);
}

TEST(FileCfil, DamagedChunksEndTheFileWithoutReadingPastIt) {
    TempDir dir;
    auto header = [](uint32_t length) {
        Bytes h = ToBytes("CFIL");
        h.insert(h.end(), {0x01, 0x01, 0x00, 0x00});
        for (int i = 0; i < 4; ++i)
            h.push_back(uint8_t(length >> (8 * i)));
        return h;
    };
    struct Case {
        const char *label;
        Bytes file;
        Bytes expect;
    };
    std::vector<Case> cases;
    {
        // A raw chunk claiming 16385 bytes (0xC001) does not fit a chunk.
        Bytes b = header(20000);
        b.insert(b.end(), {0x01, 0xC0});
        Bytes body(16385, 'r');
        b.insert(b.end(), body.begin(), body.end());
        cases.push_back({"oversized raw chunk", b, {}});
    }
    {
        // The header promises more than the chunks hold.
        Bytes b = header(1000);
        b.insert(b.end(), {0x03, 0x80, 'a', 'b', 'c'});
        cases.push_back({"length beyond the chunks", b, ToBytes("abc")});
    }
    {
        // A chunk cut short.
        Bytes b = header(10);
        b.insert(b.end(), {0x0A, 0x80, 'a', 'b'});
        cases.push_back({"cut chunk", b, {}});
    }
    {
        // A coded chunk that is not a valid code.
        Bytes b = header(50);
        b.insert(b.end(), {0x03, 0x00, 0x05, 0x05, 0x05});
        cases.push_back({"bad code", b, {}});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = dir / "bad";
        WriteFileBytes(path, c.file);
        File f;
        ASSERT_EQ(int(f.Open(path.c_str(), 16)), 0);
        EXPECT_EQ(ReadThrough(f, 64), c.expect);
        EXPECT_TRUE(f.Eof());
        EXPECT_EQ(f.Seek(5, 0) == -1 || f.Seek(5, 0) == 5, true);
        f.Close();
    }
    // A header whose length does not fit 32-bit positions is refused.
    WriteFileBytes(dir / "big", header(0x80000000u));
    File f;
    EXPECT_EQ(int(f.Open((dir / "big").c_str(), 16)), 1);
}

// ---------------------------------------------------------------------------
// ReadLine and the text encoding.
// ---------------------------------------------------------------------------

TEST(FileReadLine, AnsiLinesAndOverlongLines) {
    TempDir dir;
    std::string path = dir / "t.txt";
    WriteFileText(path, "one\r\ntwenty characters!!\nx\n\nlast");
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 16)), 0);
    char buf[8];
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(f.ReadLine(buf, 8), 5);
    EXPECT_STREQ(buf, "one\r\n");
    // At most size - 2 bytes; the rest of the line is dropped.
    EXPECT_EQ(f.ReadLine(buf, 8), 6);
    EXPECT_STREQ(buf, "twenty");
    EXPECT_EQ(f.ReadLine(buf, 8), 2);
    EXPECT_STREQ(buf, "x\n");
    EXPECT_EQ(f.ReadLine(buf, 8), 1);
    EXPECT_STREQ(buf, "\n");
    EXPECT_EQ(f.ReadLine(buf, 8), 4);
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(f.ReadLine(buf, 8), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(f.ReadLine(buf, 1), 0);
    EXPECT_EQ(f.ReadLine(nullptr, 0), 0);
}

TEST(FileReadLine, AnsiLineAcrossBufferAndChunkEdges) {
    TempDir dir;
    std::string text(16380, 'a');
    text += "\nbbbbbbbbbbbbbbbbbbbb\n";
    Bytes plain = ToBytes(text);
    WriteFileBytes(dir / "plain", plain);
    PackThroughClose(dir / "packed", plain);
    for (const char *name : {"plain", "packed"}) {
        SCOPED_TRACE(name);
        File f;
        ASSERT_EQ(int(f.Open((dir / name).c_str(), 16)), 0);
        std::vector<char> big(20000);
        EXPECT_EQ(f.ReadLine(big.data(), int(big.size())), 16381);
        EXPECT_EQ(f.ReadLine(big.data(), int(big.size())), 21);
        EXPECT_STREQ(big.data(), "bbbbbbbbbbbbbbbbbbbb\n");
    }
}

Bytes Utf16File(const std::u16string &text, bool bom = true) {
    Bytes b;
    if (bom)
        b = {0xFF, 0xFE};
    for (char16_t u : text) {
        b.push_back(uint8_t(u & 0xFF));
        b.push_back(uint8_t(u >> 8));
    }
    return b;
}

TEST(FileReadLine, Utf16ConvertedToUtf8) {
    TempDir dir;
    std::string path = dir / "u.txt";
    // "Grüße\r\n", U+1F600 as a surrogate pair, a lone surrogate, no line end.
    WriteFileBytes(path, Utf16File(u"Gr\u00FC\u00DFe\r\n\U0001F600!\n\xD800x"));
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 16)), 0);
    EXPECT_EQ(f.DetectEncoding(), 2);
    EXPECT_EQ(f.GetEncoding(), 2);
    EXPECT_EQ(f.Seek(0, 1), 2); // after the mark
    char buf[64];
    EXPECT_EQ(f.ReadLine(buf, 64), 9);
    EXPECT_STREQ(buf, "Gr\xC3\xBC\xC3\x9F" "e\r\n");
    EXPECT_EQ(f.ReadLine(buf, 64), 6);
    EXPECT_STREQ(buf, "\xF0\x9F\x98\x80!\n");
    EXPECT_EQ(f.ReadLine(buf, 64), 4);
    EXPECT_STREQ(buf, "\xEF\xBF\xBDx");
    EXPECT_EQ(f.ReadLine(buf, 64), 0);
}

TEST(FileReadLine, Utf16IsBoundedByTheCallersBuffer) {
    TempDir dir;
    std::string path = dir / "u.txt";
    // 3-byte characters: ten units of U+20AC need 30 bytes of UTF-8.
    std::u16string euros(10, u'\u20AC');
    WriteFileBytes(path, Utf16File(euros + u"\n" + u"ok\n"));
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 16)), 0);
    f.DetectEncoding();
    char buf[16 + 8];
    std::memset(buf, '#', sizeof(buf));
    // (16 & ~1) - 2 = 14 bytes: 7 units; they convert to 21 bytes, cut to
    // whole characters within 15 bytes.
    int n = f.ReadLine(buf, 16);
    EXPECT_EQ(n, 15);
    for (int i = 0; i < 15; i += 3)
        EXPECT_EQ(0, std::memcmp(buf + i, "\xE2\x82\xAC", 3));
    EXPECT_EQ(buf[15], 0);
    for (size_t i = 16; i < sizeof(buf); ++i)
        EXPECT_EQ(buf[i], '#') << "written past the buffer at " << i;
    // The rest of the long line was dropped.
    EXPECT_EQ(f.ReadLine(buf, 16), 3);
    EXPECT_STREQ(buf, "ok\n");
}

TEST(FileReadLine, Utf16LongLinesUseTheLargeBuffer) {
    TempDir dir;
    std::string path = dir / "u.txt";
    std::u16string line(6000, u'a');
    WriteFileBytes(path, Utf16File(line + u"\nb\n"));
    File f;
    ASSERT_EQ(int(f.Open(path.c_str(), 16, 2)), 0); // encoding given at open
    char mark[2];
    f.Read(mark, 1, 2);
    std::vector<char> buf(5000 + 16, '#');
    // (5000 & ~1) - 2 bytes: 2499 units.
    EXPECT_EQ(f.ReadLine(buf.data(), 5000), 2499);
    EXPECT_EQ(std::string(buf.data()), std::string(2499, 'a'));
    EXPECT_EQ(buf[5000], '#');
    EXPECT_EQ(f.ReadLine(buf.data(), 5000), 2);
    EXPECT_STREQ(buf.data(), "b\n");
    // An explicit encoding overrides the file's.
    EXPECT_EQ(f.Seek(2, 0), 2);
    EXPECT_EQ(f.ReadLine(buf.data(), 5000, 1), 4998);
}

TEST(FileReadLine, DetectionOfAnAnsiFileGoesBack) {
    TempDir dir;
    std::string path = dir / "a.txt";
    WriteFileText(path, "\xFF" "a\n");
    PackThroughClose(dir / "p.txt", ToBytes("hello\n"));
    for (const std::string &p : {path, dir / "p.txt"}) {
        File f;
        ASSERT_EQ(int(f.Open(p.c_str(), 16, 2)), 0);
        EXPECT_EQ(f.DetectEncoding(), 1);
        EXPECT_EQ(f.Seek(0, 1), 0);
        char buf[16];
        EXPECT_GT(f.ReadLine(buf, 16), 0);
    }
    // A packed UTF-16 file.
    PackThroughClose(dir / "pu.txt", Utf16File(u"x\n"));
    File f;
    ASSERT_EQ(int(f.Open((dir / "pu.txt").c_str(), 16)), 0);
    EXPECT_EQ(f.DetectEncoding(), 2);
    char buf[16];
    EXPECT_EQ(f.ReadLine(buf, 16), 2);
    EXPECT_STREQ(buf, "x\n");
}

TEST(Utf16, ConversionBothWays) {
    const uint16_t units[] = {'A', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xDC00, 'z'};
    char out[32];
    size_t n = Vok::Utf16ToUtf8(units, 7, out, sizeof(out));
    EXPECT_EQ(std::string(out, n), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBDz");
    // Cut on a character edge, never inside one.
    EXPECT_EQ(Vok::Utf16ToUtf8(units, 7, out, 5), 3u);
    EXPECT_STREQ(out, "A\xC3\xA9");
    EXPECT_EQ(Vok::Utf16ToUtf8(units, 7, out, 1), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(Vok::Utf16ToUtf8(units, 7, nullptr, 0), 0u);

    uint16_t back[16];
    const char *text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    size_t m = Vok::Utf8ToUtf16(text, std::strlen(text), back, 16);
    ASSERT_EQ(m, 6u);
    EXPECT_EQ(back[0], 'A');
    EXPECT_EQ(back[1], 0xE9);
    EXPECT_EQ(back[2], 0x20AC);
    EXPECT_EQ(back[3], 0xD83D);
    EXPECT_EQ(back[4], 0xDE00);
    EXPECT_EQ(back[5], 'z');
    // A pair that does not fit is left out whole.
    EXPECT_EQ(Vok::Utf8ToUtf16(text, std::strlen(text), back, 4), 3u);
    // Malformed input: a stray continuation, an overlong form, a cut sequence.
    const char bad[] = "\x80" "\xC0\xAF" "\xE2\x82";
    m = Vok::Utf8ToUtf16(bad, sizeof(bad) - 1, back, 16);
    for (size_t i = 0; i < m; ++i)
        EXPECT_EQ(back[i], 0xFFFD);
    EXPECT_GE(m, 3u);
}

// ---------------------------------------------------------------------------
// Disk paths: separators, drive prefixes, case.
// ---------------------------------------------------------------------------

TEST(FileDiskPaths, BackslashesAndDrivePrefixes) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    WriteFileText(dir / "sub/f.txt", "content");
    std::string back = dir.Path() + "\\sub\\f.txt";
    File f;
    ASSERT_EQ(int(f.Open(back.c_str(), 16)), 0);
    EXPECT_EQ(ReadThrough(f), ToBytes("content"));
    f.Close();
    std::string drive = "C:" + back; // C:/tmp/.../sub/f.txt: the drive is dropped
    ASSERT_EQ(int(f.Open(drive.c_str(), 16)), 0);
    f.Close();
    EXPECT_EQ(int(File::Exists(drive.c_str())), 0);
    EXPECT_EQ(int(File::Exists(("c:" + dir.Path() + "/sub/missing").c_str())), 2);
}

TEST(FileDiskPaths, CaseInsensitiveFallbackLookup) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "MixedCase").c_str(), 0755), 0);
    WriteFileText(dir / "MixedCase/File.TXT", "mixed");
    File f;
    std::string asked = dir / "mixedcase/file.txt";
    ASSERT_EQ(int(f.Open(asked.c_str(), 16)), 0);
    EXPECT_EQ(ReadThrough(f), ToBytes("mixed"));
    EXPECT_EQ(std::string(f.GetPath().Text()), dir / "MixedCase/File.TXT");
    f.Close();
    EXPECT_EQ(int(File::Exists((dir / "MIXEDCASE/FILE.txt").c_str())), 0);
    uint32_t t = 0;
    EXPECT_TRUE(File::GetTime((dir / "mixedcase/FILE.TXT").c_str(), t));
    EXPECT_GT(t, 0u);

    // New files keep the case asked for; existing folders are found.
    ASSERT_EQ(int(f.Open((dir / "MIXEDCASE/NewOne.Txt").c_str(), 257)), 0);
    f.Close();
    EXPECT_TRUE(PathExists(dir / "MixedCase/NewOne.Txt"));

    // An exact match wins over a case match; among case matches the first
    // in byte order is taken.
    WriteFileText(dir / "dup.txt", "lower");
    WriteFileText(dir / "DUP.txt", "upper");
    WriteFileText(dir / "Dup.TXT", "mixed");
    ASSERT_EQ(int(f.Open((dir / "dup.txt").c_str(), 16)), 0);
    EXPECT_EQ(ReadThrough(f), ToBytes("lower"));
    f.Close();
    ASSERT_EQ(int(f.Open((dir / "dUp.txt").c_str(), 16)), 0);
    EXPECT_EQ(ReadThrough(f), ToBytes("upper")); // "DUP.txt" < "Dup.TXT" < "dup.txt"
    f.Close();

    // Case is ASCII only: UTF-8 bytes never match another case.
    WriteFileText(dir / "\xC3\xA9t\xC3\xA9.txt", "e");
    EXPECT_EQ(int(File::Exists((dir / "\xC3\x89T\xC3\x89.txt").c_str())), 2);
    EXPECT_EQ(int(File::Exists((dir / "\xC3\xA9T\xC3\xA9.TXT").c_str())), 0);
}

// The path of a file to be written: its folders are found as every path's
// are, its own name keeps the case asked for (a file of another case beside
// it is another file and is never the one written).
TEST(FileDiskPaths, AFileToWriteKeepsItsNameInAFolderFoundIgnoringCase) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "Sub").c_str(), 0755), 0);
    WriteFileText(dir / "Sub/q.gse", "other");
    WriteFileText(dir / "Sub/Same.txt", "same");
    const struct {
        std::string asked;
        std::string found;
    } cases[] = {
        {dir / "SUB/Q.gse", dir / "Sub/Q.gse"},
        {dir / "sub/q.gse", dir / "Sub/q.gse"},
        {dir / "sub/Same.txt", dir / "Sub/Same.txt"},
        {dir / "sub/SAME.txt", dir / "Sub/SAME.txt"},
        {dir / "sub/new/x.txt", dir / "Sub/new/x.txt"},
        {dir.Path() + "\\SUB\\Q.gse", dir / "Sub/Q.gse"},
        {"C:" + dir / "SUB/Q.gse", dir / "Sub/Q.gse"},
        {dir / "SUB/", dir / "Sub/"},
        {"Q.gse", "Q.gse"},
    };
    for (const auto &c : cases) {
        Vok::File::Path out;
        ASSERT_TRUE(Vok::FileDisk::ResolveFolder(c.asked.c_str(), out)) << c.asked;
        EXPECT_EQ(std::string(out.Text()), c.found) << c.asked;
    }
    Vok::File::Path out;
    EXPECT_FALSE(Vok::FileDisk::ResolveFolder("", out));
    EXPECT_FALSE(Vok::FileDisk::ResolveFolder(nullptr, out));
    EXPECT_FALSE(Vok::FileDisk::ResolveFolder(std::string(300, 'a').c_str(), out));
}

// The path of a file written from a source: an older file of another case
// is the one written, unless the source stands beside another case of its
// own name; then the output is named as the source found.
TEST(FileDiskPaths, AnOutputReplacesItsOwnOlderFileOfAnotherCase) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "Sub").c_str(), 0755), 0);
    WriteFileText(dir / "Sub/x.gs", "x");
    WriteFileText(dir / "Sub/x.gse", "older");
    WriteFileText(dir / "Sub/Q.gs", "upper");
    WriteFileText(dir / "Sub/q.gs", "lower");
    WriteFileText(dir / "Sub/q.gse", "lower's");
    WriteFileText(dir / "Sub/Q.gsl", "upper's");
    const struct {
        std::string asked, source, found;
    } cases[] = {
        {dir / "sub/X.gse", dir / "SUB/X.gs", dir / "Sub/x.gse"},  // its own older file
        {dir / "Sub/x.gse", dir / "Sub/x.gs", dir / "Sub/x.gse"},  // as asked
        {dir / "Sub/X.gsl", dir / "Sub/x.gs", dir / "Sub/X.gsl"},  // new: the case asked for
        {dir / "sub/Q.gse", dir / "Sub/Q.gs", dir / "Sub/Q.gse"},  // never q.gs's q.gse
        {dir / "sub/q.gse", dir / "Sub/q.gs", dir / "Sub/q.gse"},
        {dir / "sub/q.gsl", dir / "Sub/q.gs", dir / "Sub/q.gsl"},  // never Q.gs's Q.gsl
        {dir / "sub/q.GSE", dir / "Sub/q.GS", dir / "Sub/Q.GSE"},  // neither exactly: the one read
        {dir / "sub/Q.gsl", dir / "Sub/Q.gs", dir / "Sub/Q.gsl"},  // exists exactly
        {dir / "sub/X.gse", dir / "Sub/none.gs", dir / "Sub/x.gse"}, // no source on disk
        {dir / "sub/X.gse", "", dir / "Sub/x.gse"},
        {dir / "SUB/", dir / "Sub/x.gs", dir / "Sub/"},
    };
    for (const auto &c : cases) {
        Vok::File::Path out;
        ASSERT_TRUE(Vok::FileDisk::ResolveOutput(c.asked.c_str(), c.source.c_str(), out)) << c.asked;
        EXPECT_EQ(std::string(out.Text()), c.found) << c.asked << " from " << c.source;
    }
    Vok::File::Path out;
    EXPECT_FALSE(Vok::FileDisk::ResolveOutput("", "x.gs", out));
    EXPECT_FALSE(Vok::FileDisk::ResolveOutput(nullptr, nullptr, out));
}

TEST(FileDiskPaths, PathsThatDoNotFitAreRefused) {
    std::string longName(300, 'a');
    File f;
    EXPECT_EQ(int(f.Open(longName.c_str(), 257)), 2);
    EXPECT_EQ(int(File::Exists(longName.c_str())), 2);
    EXPECT_FALSE(File::Md(longName.c_str()));
    EXPECT_EQ(int(f.Open("", 16)), 2);
    EXPECT_EQ(int(f.Open(nullptr, 16)), 2);
}

TEST(FileOpenCount, FollowsOpenAndClose) {
    TempDir dir;
    WriteFileText(dir / "a", "a");
    const int base = File::OpenFileCount();
    {
        File a, b;
        ASSERT_EQ(int(a.Open((dir / "a").c_str(), 16)), 0);
        ASSERT_EQ(int(b.Open((dir / "a").c_str(), 32)), 0);
        EXPECT_EQ(File::OpenFileCount(), base + 2);
        a.Close();
        EXPECT_EQ(File::OpenFileCount(), base + 1);
        EXPECT_EQ(a.Close(), 0); // closing twice
    }
    EXPECT_EQ(File::OpenFileCount(), base); // the destructor closes
}
