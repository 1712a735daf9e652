// ScriptFile: ".gs" and ".gse" loading and saving against hand-computed
// fixtures, and the refusal of files that do not hold together.
#include "common/hex_bytes.h"
#include "kelvaro/ScriptFile.h"

#include "vokbase/filetest_util.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using filetest::Bytes;
using filetest::ReadFileBytes;
using filetest::TempDir;
using filetest::WriteFileBytes;

using testutil::HexBytes;

Bytes Data(const ScriptFile &f) { return Bytes(f.GetData(), f.GetData() + f.GetLength()); }

// A file's bytes as readers see them (a "CFIL" file unpacked).
Bytes ReadUnpacked(const std::string &path) {
    Vok::File f;
    EXPECT_EQ(int(f.Open(path.c_str(), 16)), 0) << path;
    Bytes all = filetest::ReadThrough(f);
    f.Close();
    return all;
}

// Source "hi;\n" (4 bytes, at most 6: stored by the coder as 00 68 69 3B
// 0A). Buffer: length word 04 00 00 00, then the stream = 9 bytes, XORed
// with key bytes 5E 21 C0 7A 9B 3F 44 D1 8A:
//   04^5E=5A 00^21=21 00^C0=C0 00^7A=7A 00^9B=9B 68^3F=57 69^44=2D
//   3B^D1=EA 0A^8A=80
// File: header word 0, 0, N = 9, 0, then the buffer.
const char *kHiGse = "00000000 00000000 09000000 00000000 5A21C07A9B572DEA80";

// Source "abc" five times (15 bytes): the coder's stream at level 9 is
// 06 78 00 00 00 61 62 63 09 03 (window code 0, level 6: three literals and
// a match of 12 at distance 3). Buffer: 0F 00 00 00 and the 10 bytes = 14
// bytes, XORed with key bytes 5E 21 C0 7A 9B 3F 44 D1 8A 06 E7 B2 C9 5D:
//   0F^5E=51 21 C0 7A 06^9B=9D 78^3F=47 00^44=44 00^D1=D1 00^8A=8A
//   61^06=67 62^E7=85 63^B2=D1 09^C9=C0 03^5D=5E
const char *kAbcGse = "00000000 00000000 0E000000 00000000 5121C07A9D4744D18A6785D1C05E";

std::string Fixture(const char *name) { return filetest::FixturePath(name); }

TEST(ScriptFileKey, KeyBytes) {
    EXPECT_EQ(Bytes(ScriptFile::kKey, ScriptFile::kKey + 32),
              HexBytes("5e21c07a9b3f44d18a06e7b2c95d1f3870ab42e6d9c1538f26b7a04e91dc3a65"));
}

TEST(ScriptFileFixtures, CheckedInFixturesMatchTheDerivation) {
    EXPECT_EQ(ReadFileBytes(Fixture("hi.gse")), HexBytes(kHiGse));
    EXPECT_EQ(ReadFileBytes(Fixture("abc.gse")), HexBytes(kAbcGse));
}

TEST(ScriptFileFixtures, ReadEachFixture) {
    struct Case {
        const char *gse;
        const char *hex;
        std::string plain;
    } cases[] = {{"hi.gse", kHiGse, "hi;\n"}, {"abc.gse", kAbcGse, "abcabcabcabcabc"}};
    for (const auto &c : cases) {
        ScriptFile f;
        ASSERT_TRUE(f.Load(nullptr, Fixture(c.gse).c_str())) << c.gse;
        EXPECT_TRUE(f.IsScrambled());
        EXPECT_EQ(f.GetHeaderWord(), 0u);
        EXPECT_EQ(f.GetPlainLength(), 0u); // unknown until unpacked
        const Bytes file = HexBytes(c.hex);
        EXPECT_EQ(Data(f), Bytes(file.begin() + 16, file.end()));
        ASSERT_TRUE(f.Decrypt());
        EXPECT_FALSE(f.IsScrambled());
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.GetData()), f.GetLength()), c.plain);
        EXPECT_EQ(f.GetPlainLength(), c.plain.size());
    }
}

TEST(ScriptFileFixtures, WriteEachFixture) {
    TempDir dir;
    struct Case {
        const char *gs;
        const char *hex;
    } cases[] = {{"hi.gs", kHiGse}, {"abc.gs", kAbcGse}};
    for (const auto &c : cases) {
        ScriptFile f;
        ASSERT_TRUE(f.Load("", Fixture(c.gs).c_str())) << c.gs;
        EXPECT_FALSE(f.IsScrambled());
        const std::string target = dir / (std::string(c.gs) + "e");
        ASSERT_TRUE(f.Save(nullptr, target.c_str()));
        EXPECT_TRUE(f.IsScrambled());
        // Written compressed: packed as "CFIL" on disk, read back unpacked.
        const Bytes raw = ReadFileBytes(target);
        ASSERT_GE(raw.size(), 4u);
        EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "CFIL");
        EXPECT_EQ(ReadUnpacked(target), HexBytes(c.hex));
        EXPECT_STREQ(f.GetTargetPath().Text(), target.c_str());
    }
}

TEST(ScriptFileRoundTrip, GsToGseAndBack) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "void Init(void) { inherited(); x = " + std::to_string(i % 17) + "; }\n";
    const std::string gs = dir / "big.gs";
    filetest::WriteFileText(gs, text);
    ScriptFile a;
    ASSERT_TRUE(a.Load(nullptr, gs.c_str()));
    EXPECT_EQ(a.GetLength(), text.size());
    ASSERT_TRUE(a.Save(nullptr, (dir / "big.gse").c_str()));
    EXPECT_LT(a.GetLength(), text.size() / 4);

    ScriptFile b;
    ASSERT_TRUE(b.Load(nullptr, (dir / "big.gse").c_str()));
    ASSERT_TRUE(b.Decrypt());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.GetData()), b.GetLength()), text);

    // And back to plain text through SavePlain (which unpacks first).
    ScriptFile c;
    ASSERT_TRUE(c.Load(nullptr, (dir / "big.gse").c_str()));
    ASSERT_TRUE(c.Save(nullptr, (dir / "again.gs").c_str()));
    EXPECT_EQ(filetest::ReadFileBytes(dir / "again.gs"), filetest::ToBytes(text));
}

TEST(ScriptFileRoundTrip, HeaderWordIsCarried) {
    TempDir dir;
    Bytes file = HexBytes(kHiGse);
    file[0] = 0x44, file[1] = 0x33, file[2] = 0x22, file[3] = 0x11;
    file[4] = 0xAA; // ignored words
    file[12] = 0xBB;
    WriteFileBytes(dir / "h.gse", file);
    ScriptFile f;
    ASSERT_TRUE(f.Load(nullptr, (dir / "h.gse").c_str()));
    EXPECT_EQ(f.GetHeaderWord(), 0x11223344u);
    ASSERT_TRUE(f.Save(nullptr, (dir / "out.gse").c_str()));
    Bytes expect = HexBytes(kHiGse);
    expect[0] = 0x44, expect[1] = 0x33, expect[2] = 0x22, expect[3] = 0x11;
    EXPECT_EQ(ReadUnpacked(dir / "out.gse"), expect);
}

TEST(ScriptFileEdge, EmptySource) {
    TempDir dir;
    WriteFileBytes(dir / "empty.gs", {});
    ScriptFile f;
    ASSERT_TRUE(f.Load(nullptr, (dir / "empty.gs").c_str()));
    EXPECT_EQ(f.GetLength(), 0u);
    ASSERT_TRUE(f.Save(nullptr, (dir / "empty.gse").c_str()));
    // Plain length 0, the stream for zero bytes (the byte 0): 00 00 00 00 00
    // XORed with 5E 21 C0 7A 9B.
    EXPECT_EQ(ReadUnpacked(dir / "empty.gse"), HexBytes("00000000 00000000 05000000 00000000 5E21C07A9B"));
    ScriptFile g;
    ASSERT_TRUE(g.Load(nullptr, (dir / "empty.gse").c_str()));
    const Bytes before = Data(g);
    EXPECT_FALSE(g.Decrypt());
    // The buffer stays as it was, still scrambled.
    EXPECT_TRUE(g.IsScrambled());
    EXPECT_EQ(Data(g), before);
}

TEST(ScriptFileEdge, FilesThatDoNotHoldTogetherAreRefused) {
    TempDir dir;
    const Bytes good = HexBytes(kHiGse);
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"more announced than held", [&] {
             Bytes b = good;
             b[8] = 10;
             return b;
         }()},
        {"huge length", [&] {
             Bytes b = good;
             b[8] = b[9] = b[10] = b[11] = 0xFF;
             return b;
         }()},
        {"zero length", [&] {
             Bytes b = good;
             b[8] = 0;
             return b;
         }()},
        {"short header", Bytes(good.begin(), good.begin() + 10)},
        {"empty file", {}},
    };
    for (const auto &c : cases) {
        WriteFileBytes(dir / "bad.gse", c.bytes);
        ScriptFile f;
        EXPECT_FALSE(f.Load(nullptr, (dir / "bad.gse").c_str())) << c.name;
        EXPECT_EQ(f.GetData(), nullptr) << c.name;
    }
    ScriptFile f;
    EXPECT_FALSE(f.Load(nullptr, (dir / "missing.gse").c_str()));
    EXPECT_FALSE(f.Load(nullptr, (dir / "missing.gs").c_str()));
    WriteFileBytes(dir / "x.txt", {1, 2, 3});
    EXPECT_FALSE(f.Load(nullptr, (dir / "x.txt").c_str()));
}

TEST(ScriptFileEdge, BadScrambledContentIsRejectedAndCleared) {
    TempDir dir;
    auto scrambled = [](Bytes buffer) {
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] ^= ScriptFile::kKey[i % 32];
        Bytes file = HexBytes("00000000 00000000 00000000 00000000");
        file[8] = uint8_t(buffer.size());
        file.insert(file.end(), buffer.begin(), buffer.end());
        return file;
    };
    struct Case {
        const char *name;
        Bytes buffer;
    } cases[] = {
        {"length word above the limit", HexBytes("01000004 00 61")},
        {"stream shorter than announced", HexBytes("05000000 00 61 62")},
        {"stream longer than announced", HexBytes("01000000 00 61 62")},
        {"broken stream", HexBytes("10000000 11 01000000 0000")},
        {"no length word", HexBytes("0100")},
    };
    for (const auto &c : cases) {
        WriteFileBytes(dir / "s.gse", scrambled(c.buffer));
        ScriptFile f;
        ASSERT_TRUE(f.Load(nullptr, (dir / "s.gse").c_str())) << c.name;
        EXPECT_FALSE(f.Decrypt()) << c.name;
        EXPECT_EQ(f.GetData(), nullptr) << c.name;
        EXPECT_EQ(f.GetLength(), 0u) << c.name;
        EXPECT_FALSE(f.IsScrambled()) << c.name;
    }
}

TEST(ScriptFileEdge, SaveToOtherExtensionTouchesNothing) {
    TempDir dir;
    ScriptFile f;
    ASSERT_TRUE(f.Load(nullptr, Fixture("hi.gs").c_str()));
    EXPECT_FALSE(f.Save(nullptr, (dir / "out.txt").c_str()));
    EXPECT_FALSE(f.Save(nullptr, (dir / "out.gsx").c_str()));
    EXPECT_FALSE(f.IsScrambled());
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(ScriptFileEdge, SavingReplacesAnExistingFile) {
    TempDir dir;
    WriteFileBytes(dir / "t.gse", Bytes(5000, 7));
    WriteFileBytes(dir / "t.gs", Bytes(5000, 7));
    ScriptFile f;
    ASSERT_TRUE(f.Load(nullptr, Fixture("abc.gs").c_str()));
    ASSERT_TRUE(f.Save(nullptr, (dir / "t.gs").c_str()));
    EXPECT_EQ(ReadFileBytes(dir / "t.gs"), filetest::ToBytes("abcabcabcabcabc"));
    ASSERT_TRUE(f.Save(nullptr, (dir / "t.gse").c_str()));
    EXPECT_EQ(ReadUnpacked(dir / "t.gse"), HexBytes(kAbcGse));
}

TEST(ScriptFileEdge, TargetThatCannotBeDeletedOrWrittenFails) {
    TempDir dir;
    // A folder under the target's name cannot be deleted as a file.
    std::filesystem::create_directory(dir / "busy.gse");
    WriteFileBytes(dir / "busy.gse/inside", {1});
    ScriptFile f;
    ASSERT_TRUE(f.Load(nullptr, Fixture("hi.gs").c_str()));
    EXPECT_FALSE(f.Save(nullptr, (dir / "busy.gse").c_str()));
    // A folder that does not exist cannot take the file.
    EXPECT_FALSE(f.Save(nullptr, (dir / "no/such/x.gse").c_str()));
    EXPECT_FALSE(f.Save(nullptr, (dir / "no/such/x.gs").c_str()));
}

// A save that fails half-way (here the file-size limit, which holds for
// every user, root included) leaves the older file byte for byte and no
// temporary file beside it; a save that succeeds leaves only the target.
TEST(ScriptFileEdge, FailedSaveKeepsTheOlderFile) {
    TempDir dir;
    const Bytes old(3000, 0x5A);
    WriteFileBytes(dir / "big.gse", old);
    WriteFileBytes(dir / "big.gs", old);
    Bytes source(200000);
    uint32_t x = 12345;
    for (uint8_t &b : source) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 24); // random bytes: they do not pack below the limit
    }
    WriteFileBytes(dir / "src.gs", source);
    ScriptFile f;
    ASSERT_TRUE(f.Load(nullptr, (dir / "src.gs").c_str()));

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit low = saved;
    low.rlim_cur = 65536;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    const bool savedPlain = f.Save(nullptr, (dir / "big.gs").c_str());
    const bool savedScrambled = f.Save(nullptr, (dir / "big.gse").c_str());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    EXPECT_FALSE(savedPlain);
    EXPECT_FALSE(savedScrambled);
    EXPECT_EQ(ReadFileBytes(dir / "big.gse"), old);
    EXPECT_EQ(ReadFileBytes(dir / "big.gs"), old);
    size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.Path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 3u) << "a temporary file was left behind";

    ASSERT_TRUE(f.Save(nullptr, (dir / "big.gse").c_str()));
    entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.Path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 3u);
    ScriptFile back;
    ASSERT_TRUE(back.Load(nullptr, (dir / "big.gse").c_str()));
    ASSERT_TRUE(back.Decrypt());
    EXPECT_EQ(Data(back), source);
}

TEST(ScriptFileEdge, LoadThroughAnArchiveMount) {
    TempDir dir;
    std::filesystem::copy_file(Fixture("abc.gse"), dir / "abc.gse");
    ASSERT_TRUE(Vok::File::Subst("gsetest", (dir.Path() + "/").c_str(), true));
    {
        ScriptFile f;
        ASSERT_TRUE(f.Load("gsetest", "abc.gse"));
        EXPECT_STREQ(f.GetArchiveName(), "gsetest");
        ASSERT_TRUE(f.Decrypt());
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.GetData()), f.GetLength()), "abcabcabcabcabc");
        ASSERT_TRUE(f.Save("gsetest", "copy.gse"));
        EXPECT_EQ(ReadUnpacked(dir / "copy.gse"), HexBytes(kAbcGse));
        EXPECT_FALSE(f.Load("gsetest", "missing.gse"));
    }
    Vok::File::Subst("gsetest", nullptr);
}

TEST(ScriptFileEdge, ClearKeepsTheArchiveName) {
    ScriptFile f;
    ASSERT_TRUE(f.Load("", Fixture("hi.gs").c_str()));
    f.Clear();
    EXPECT_EQ(f.GetData(), nullptr);
    EXPECT_EQ(f.GetLength(), 0u);
    EXPECT_STREQ(f.GetSourcePath().Text(), "");
    EXPECT_STREQ(f.GetArchiveName(), "");
}

} // namespace

// A source of 2 MB or more is read into a buffer of its own kind (huge
// pages): its bytes are the file's, it encrypts and decrypts like any, and
// a second load and the end of the file let it go (a sanitizer build
// catches a wrong free).
TEST(ScriptFileEdge, LargeSourcesAroundTheHugeBufferSize) {
    TempDir dir;
    for (size_t size : {(size_t(2) << 20) - 1, size_t(2) << 20, (size_t(2) << 20) + 4097, (size_t(7) << 19) + 3}) {
        Bytes text(size);
        for (size_t i = 0; i < size; ++i) text[i] = uint8_t('a' + (i * 7 + i / 4096) % 26);
        WriteFileBytes(dir / "large.gs", text);
        ScriptFile f;
        ASSERT_TRUE(f.Load(nullptr, (dir / "large.gs").c_str())) << size;
        EXPECT_EQ(Data(f), text) << size;
        ASSERT_TRUE(f.Encrypt()) << size;
        ASSERT_TRUE(f.Decrypt()) << size;
        EXPECT_EQ(Data(f), text) << size;
        ASSERT_TRUE(f.Load(nullptr, (dir / "large.gs").c_str())) << size;
        ASSERT_TRUE(f.Load(nullptr, (dir / "large.gs").c_str())) << size;
        EXPECT_EQ(Data(f), text) << size;
    }
}
