// Archive mounts and the ".vka" format: byte fixtures (laid out by hand from
// the format tables by data/archive/make_fixtures.py and checked in), lookups,
// enumeration, member writing and deleting, and the failure paths.
#include "vokbase/Crc32.h"
#include "vokbase/Exception.h"
#include "vokbase/FileSubArchive.h"
#include "vokbase/PString.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using Vok::ArchiveMemberRecord;
using Vok::FileSubArchive;
using Vok::ArchiveTesting::MemberWriter;
using Vok::ArchiveTesting::OpenInfo;
using Vok::ArchiveTesting::ProbeOpenRead;
using Vok::ArchiveTesting::ReadMember;
using Vok::ArchiveTesting::WriteMember;
using Bytes = std::string;
namespace fs = std::filesystem;

namespace {

Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::string FixturePath(const char *name) {
    const char *root = std::getenv("MORVEX_TEST_DATA");
    EXPECT_NE(root, nullptr) << "MORVEX_TEST_DATA is not set";
    return std::string(root ? root : ".") + "/archive/" + name;
}

Bytes Fixture(const char *name) { return ReadFile(FixturePath(name)); }

uint32_t U32At(const Bytes &b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
void PutU32At(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = char(uint8_t(v >> (8 * i)));
}

bool Exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A fresh folder for each test, removed with everything in it.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = Vok::Platform::TempFolder() + "/archive_test.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        ASSERT_NE(::mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string At(const std::string &name) const { return dir_ + "/" + name; }
    // Copies a fixture into the test folder and returns its path.
    std::string CopyFixture(const char *name) {
        std::string path = At(name);
        WriteFile(path, Fixture(name));
        return path;
    }
    // Names of the entries in the test folder.
    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
};

std::string Read(FileSubArchive &a, const char *name) {
    std::string out;
    if (!ReadMember(a, name, out))
        return "<missing>";
    return out;
}

struct Listed {
    std::string name;
    uint16_t flags;
    bool operator==(const Listed &o) const { return name == o.name && flags == o.flags; }
};
void PrintTo(const Listed &l, std::ostream *os) { *os << l.name << "/" << l.flags; }

// Enumerates as the directory search does: skipData set, no index lookup.
std::vector<Listed> Enumerate(FileSubArchive &a, const char *pattern) {
    std::vector<Listed> out;
    int slot = a.AllocSearchSlot();
    ArchiveMemberRecord r;
    for (int guard = 0; guard < 100000 && a.FindMember(pattern, slot, r, true, false); ++guard)
        out.push_back({r.name, r.flags});
    a.FreeSearchSlot(slot);
    return out;
}

bool Lookup(FileSubArchive &a, const char *name, ArchiveMemberRecord &r) {
    int slot = a.AllocSearchSlot();
    bool found = a.FindMember(name, slot, r, false, true);
    a.FreeSearchSlot(slot);
    return found;
}

bool ExistsIn(FileSubArchive &a, const char *name) {
    Vok::PString result;
    return a.Exists(result, name);
}

// Restores the file-size limit it lowered.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() { Restore(); }
    void Restore() {
        if (restored_)
            return;
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
        restored_ = true;
    }
    bool Ok() const { return ok_; }

private:
    struct rlimit saved_ {};
    void (*oldHandler_)(int) = nullptr;
    bool ok_ = false;
    bool restored_ = false;
};

} // namespace

// ---------------------------------------------------------------------------
// CRC-32/BZIP2
// ---------------------------------------------------------------------------

TEST(ArchiveCrc, CheckValues) {
    EXPECT_EQ(Vok::Crc32::Of("123456789", 9), 0xFC891918u);
    EXPECT_EQ(Vok::Crc32::Of("hello", 5), 0x1931653Du);
    EXPECT_EQ(Vok::Crc32::Of(nullptr, 0), 0u);
    // Fed in pieces, the same value.
    Vok::Crc32 crc;
    crc.Update("hel", 3);
    crc.Update("lo", 2);
    EXPECT_EQ(crc.Value(), 0x1931653Du);
    crc.Reset();
    EXPECT_EQ(crc.Value(), 0u);
}

// Eight bytes are taken per step: every length and every split of a buffer
// gives what the bit-by-bit definition gives (polynomial 04C11DB7, most
// significant bit first, register and result inverted).
TEST(ArchiveCrc, EightByteStepsAgreeWithTheBitwiseDefinition) {
    uint8_t data[64];
    uint32_t state = 1;
    for (uint8_t &b : data) {
        state = state * 1103515245u + 12345u;
        b = uint8_t(state >> 16);
    }
    for (size_t length = 0; length <= sizeof data; ++length) {
        uint32_t r = 0xFFFFFFFFu;
        for (size_t i = 0; i < length; ++i) {
            r ^= uint32_t(data[i]) << 24;
            for (int bit = 0; bit < 8; ++bit)
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        }
        for (size_t split = 0; split <= length; split += 3) {
            Vok::Crc32 crc;
            crc.Update(data, split);
            crc.Update(data + split, length - split);
            ASSERT_EQ(crc.Value(), ~r) << "length " << length << " split " << split;
        }
    }
}

// ---------------------------------------------------------------------------
// What the writer produces, byte for byte
// ---------------------------------------------------------------------------

TEST_F(ArchiveTest, NewArchiveIs44BytesThen52AfterClose) {
    const std::string path = At("new.vka");
    {
        FileSubArchive a(path.c_str(), true);
        EXPECT_TRUE(a.IsValid());
        EXPECT_FALSE(a.IsReadOnly());
        EXPECT_EQ(a.GetVersion(), 258);
        EXPECT_EQ(a.EntryCount(), 0u);
        EXPECT_EQ(ReadFile(path), Fixture("empty_new.vka"));
        EXPECT_EQ(ReadFile(path).size(), 44u);
    }
    const Bytes closed = ReadFile(path);
    EXPECT_EQ(closed, Fixture("empty_closed.vka"));
    ASSERT_EQ(closed.size(), 52u);
    EXPECT_EQ(closed.substr(44, 4), "IDX ");
    EXPECT_EQ(U32At(closed, 48), 0u);  // index length
    EXPECT_EQ(U32At(closed, 20), 0u);  // INFO entry count
    EXPECT_EQ(U32At(closed, 24), 44u); // INFO index offset

    // Opening the closed archive again and closing it changes nothing.
    { FileSubArchive a(path.c_str(), true); }
    EXPECT_EQ(ReadFile(path), closed);
}

TEST_F(ArchiveTest, OnePlainMemberMatchesFixture) {
    const std::string path = At("one.vka");
    {
        FileSubArchive a(path.c_str(), true);
        ASSERT_TRUE(WriteMember(a, "a.txt", "hello", false));
        EXPECT_EQ(Read(a, "a.txt"), "hello");
    }
    const Bytes written = ReadFile(path);
    EXPECT_EQ(written.size(), 649u);
    EXPECT_EQ(written, Fixture("one_member.vka"));
    EXPECT_EQ(U32At(written, 44 + 8 + 268), 0x1931653Du); // the member CRC of "hello"
}

TEST_F(ArchiveTest, CompressedMemberStoredAsRawBlockMatchesFixture) {
    const std::string path = At("raw.vka");
    {
        FileSubArchive a(path.c_str(), true);
        ASSERT_TRUE(WriteMember(a, "r.bin", "abc", true));
        EXPECT_EQ(Read(a, "r.bin"), "abc");
    }
    EXPECT_EQ(ReadFile(path), Fixture("raw_block.vka"));
}

TEST_F(ArchiveTest, Version257ArchiveGetsTheFourByteCompressedForm) {
    const std::string path = CopyFixture("v257.vka");
    {
        FileSubArchive a(path.c_str(), true);
        ASSERT_TRUE(a.IsValid());
        EXPECT_EQ(a.GetVersion(), 257);
        EXPECT_EQ(Read(a, "c.txt"), "hello"); // 4-byte "CFIL", plain size from the record
        EXPECT_EQ(Read(a, "p.txt"), "plain");
        ASSERT_TRUE(WriteMember(a, "d.txt", "abc", true));
        EXPECT_EQ(Read(a, "d.txt"), "abc");
    }
    EXPECT_EQ(ReadFile(path), Fixture("v257_after_write.vka"));
    FileSubArchive a(path.c_str(), false);
    EXPECT_EQ(a.GetVersion(), 257);
    EXPECT_EQ(Read(a, "c.txt"), "hello");
    EXPECT_EQ(Read(a, "d.txt"), "abc");
}

// A new member goes to the old index's offset only when that index ends the
// file; members found after the index are never overwritten.
TEST_F(ArchiveTest, MemberAfterTailGoesToTheEndOfTheFile) {
    const std::string path = CopyFixture("tail.vka");
    {
        FileSubArchive a(path.c_str(), true);
        ASSERT_TRUE(WriteMember(a, "n.txt", "x", false));
        EXPECT_EQ(Read(a, "b/c.txt"), "tail");
    }
    EXPECT_EQ(ReadFile(path), Fixture("tail_after_write.vka"));
    FileSubArchive a(path.c_str(), false);
    EXPECT_EQ(a.EntryCount(), 3u); // all three come from the index now
    EXPECT_EQ(Read(a, "a.txt"), "hello");
    EXPECT_EQ(Read(a, "b/c.txt"), "tail");
    EXPECT_EQ(Read(a, "n.txt"), "x");
}

TEST_F(ArchiveTest, MemberGoesToTheIndexOffsetWhenTheIndexEndsTheFile) {
    const std::string path = CopyFixture("one_member.vka");
    {
        FileSubArchive a(path.c_str(), true);
        ASSERT_TRUE(WriteMember(a, "b.txt", "world", false));
    }
    const Bytes b = ReadFile(path);
    const Bytes one = Fixture("one_member.vka");
    EXPECT_EQ(b.substr(0, 12), one.substr(0, 12));
    EXPECT_EQ(b.substr(44, 301), one.substr(44, 301)); // the first member is untouched
    EXPECT_EQ(b.substr(345, 4), "FIL ");                // the new member replaced the old index
    EXPECT_EQ(b.size(), 345u + 296 + 5 + 8 + 2 * 296);
    EXPECT_EQ(U32At(b, 24), 345u + 296 + 5); // index offset
    EXPECT_EQ(U32At(b, 20), 2u);
}

// ---------------------------------------------------------------------------
// Reading the fixtures
// ---------------------------------------------------------------------------

TEST_F(ArchiveTest, ReadsFixtures) {
    struct Case {
        const char *fixture;
        int version;
        const char *name;
        const char *content; // null: absent
    };
    const Case cases[] = {
        {"empty_closed.vka", 258, "a.txt", nullptr},
        {"one_member.vka", 258, "a.txt", "hello"},
        {"one_member.vka", 258, "A.TXT", "hello"},
        {"one_member.vka", 258, "/a.txt", "hello"},
        {"one_member.vka", 258, "\\A.Txt", "hello"},
        {"one_member.vka", 258, "./a.txt", "hello"},
        {"one_member.vka", 258, "b.txt", nullptr},
        {"one_member.vka", 258, "a.txt/", nullptr},
        {"raw_block.vka", 258, "r.bin", "abc"},
        {"raw_block.vka", 258, "R.BIN", "abc"},
        {"v257.vka", 257, "c.txt", "hello"},
        {"v257.vka", 257, "p.txt", "plain"},
        {"deleted_unknown.vka", 258, "keep.txt", "data"},
        {"deleted_unknown.vka", 258, "gone.txt", nullptr},
        {"bad_chunks.vka", 258, "good.txt", "fine"},
        {"bad_chunks.vka", 258, "past.txt", nullptr},
        {"tail.vka", 258, "a.txt", "hello"},
        {"tail.vka", 258, "b/c.txt", "tail"},
        {"tail.vka", 258, "B\\C.TXT", "tail"},
        {"tail.vka", 258, "b", nullptr}, // a folder is no member
        {"index_past_end.vka", 258, "a.txt", "hello"},
        {"index_past_end.vka", 258, "z.txt", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.name);
        FileSubArchive a(FixturePath(c.fixture).c_str(), false);
        ASSERT_TRUE(a.IsValid());
        EXPECT_EQ(a.GetVersion(), c.version);
        std::string out;
        bool found = ReadMember(a, c.name, out);
        EXPECT_EQ(found, c.content != nullptr);
        if (c.content) {
            EXPECT_EQ(out, c.content);
        }
        EXPECT_EQ(a.OpenFileCount(), 0);
    }
}

TEST_F(ArchiveTest, RecordFieldsOfFixtureMembers) {
    FileSubArchive a(FixturePath("raw_block.vka").c_str(), false);
    ArchiveMemberRecord r;
    ASSERT_TRUE(Lookup(a, "r.bin", r));
    EXPECT_STREQ(r.name, "r.bin");
    EXPECT_EQ(r.plainSize, 3u);
    EXPECT_EQ(r.storedSize, 17u); // "CFIL", 257, 3, then 0x8003 and "abc"
    EXPECT_EQ(r.crc, Vok::Crc32::Of("abc", 3));
    EXPECT_EQ(r.flags, FileSubArchive::kFlagCompressed);

    FileSubArchive t(FixturePath("tail.vka").c_str(), false);
    uint32_t time = 1;
    EXPECT_TRUE(t.GetTime(time, "a.txt"));
    EXPECT_EQ(time, 0u);
    EXPECT_TRUE(t.GetTime(time, "B/C.txt")); // found by the tail scan
    EXPECT_EQ(time, 0x5F5E1000u);
    EXPECT_FALSE(t.GetTime(time, "missing.txt"));
    EXPECT_FALSE(t.GetTime(time, "b"));
}

// A stored name is bounded to its 260 bytes and always ends with a NUL.
TEST_F(ArchiveTest, StoredNameWithoutNulIsCut) {
    FileSubArchive a(FixturePath("long_name.vka").c_str(), false);
    auto listed = Enumerate(a, "*");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, std::string(259, 'n'));
    EXPECT_EQ(Read(a, std::string(259, 'N').c_str()), "long");
    EXPECT_EQ(Read(a, std::string(260, 'n').c_str()), "<missing>");
}

// A broken index is rejected as a whole (never read past the end of the
// file); the members are then found by scanning the chunks.
TEST_F(ArchiveTest, BrokenIndexFallsBackToTheScan) {
    struct Case {
        const char *what;
        size_t at;
        uint32_t value;
    };
    const Case cases[] = {
        {"entry count past the end", 20, 0xFFFFFFFFu},
        {"two entries, one record", 20, 2},
        {"index offset past the end", 24, 100000},
        {"index offset on a member", 24, 44},
        {"index offset inside the data", 24, 341},
        {"index length shorter than the records", 349, 295},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes broken = Fixture("one_member.vka");
        PutU32At(broken, c.at, c.value);
        const std::string path = At("broken.vka");
        WriteFile(path, broken);
        {
            FileSubArchive a(path.c_str(), false);
            ASSERT_TRUE(a.IsValid());
            EXPECT_EQ(a.EntryCount(), 0u);
            EXPECT_EQ(Read(a, "a.txt"), "hello");
            EXPECT_EQ(Enumerate(a, "*"), (std::vector<Listed>{{"a.txt", 0}}));
            EXPECT_EQ(a.EntryCount(), 1u);
        }
        // Writable: a new member goes to the end of the file, and a new index
        // after it replaces the broken one; nothing before the end but the
        // INFO record's count and offset changes.
        {
            FileSubArchive a(path.c_str(), true);
            ASSERT_TRUE(WriteMember(a, "b.txt", "more", false));
            EXPECT_EQ(Read(a, "b.txt"), "more");
            EXPECT_EQ(Read(a, "a.txt"), "hello");
        }
        const Bytes after = ReadFile(path);
        EXPECT_TRUE(after.substr(0, 20) == broken.substr(0, 20));
        EXPECT_TRUE(after.substr(28, broken.size() - 28) == broken.substr(28));
        EXPECT_EQ(U32At(after, 20), 2u);
        FileSubArchive a(path.c_str(), false);
        EXPECT_EQ(a.EntryCount(), 2u);
        EXPECT_EQ(Read(a, "a.txt"), "hello");
        EXPECT_EQ(Read(a, "b.txt"), "more");
    }
}

// A session that ended before its index was written leaves a member where the
// old index stood, the rest of that index after it, and an INFO record that
// still names the old index. The next session keeps every member reachable.
TEST_F(ArchiveTest, SessionAfterAnUnfinishedOneKeepsEveryMember) {
    const std::string path = CopyFixture("one_member.vka");
    Bytes unfinished;
    {
        FileSubArchive a(path.c_str(), true);
        ASSERT_TRUE(WriteMember(a, "b.txt", "world", false));
        unfinished = ReadFile(path); // the file as a crash at this point leaves it
    }
    ASSERT_EQ(unfinished.size(), 649u);
    EXPECT_EQ(unfinished.substr(345, 4), "FIL ");
    EXPECT_EQ(U32At(unfinished, 24), 345u); // INFO still names the old index
    WriteFile(path, unfinished);
    {
        FileSubArchive a(path.c_str(), true);
        EXPECT_EQ(Read(a, "a.txt"), "hello");
        EXPECT_EQ(Read(a, "b.txt"), "world");
        ASSERT_TRUE(WriteMember(a, "c.txt", "third", false));
        EXPECT_EQ(Read(a, "c.txt"), "third");
    }
    const Bytes after = ReadFile(path);
    EXPECT_EQ(after.substr(0, 12), unfinished.substr(0, 12));
    EXPECT_EQ(after.substr(44, 605), unfinished.substr(44, 605)); // nothing before the end is changed
    FileSubArchive a(path.c_str(), false);
    EXPECT_EQ(a.EntryCount(), 3u); // from the new index
    EXPECT_EQ(Read(a, "a.txt"), "hello");
    EXPECT_EQ(Read(a, "b.txt"), "world");
    EXPECT_EQ(Read(a, "c.txt"), "third");
}

// ---------------------------------------------------------------------------
// Files that are not archives
// ---------------------------------------------------------------------------

TEST_F(ArchiveTest, NonArchiveIsNeverOverwritten) {
    Bytes badVersion = Fixture("empty_closed.vka");
    PutU32At(badVersion, 16, 259);
    Bytes infoMissing = Bytes("ARCH") + "JUNK" + Bytes(4, '\0') + "more text that is no header";
    Bytes shortInfo = Bytes("ARCHINFO\x20\0\0\0", 12) + "0CRA";
    const std::pair<const char *, Bytes> cases[] = {
        {"bad magic", Fixture("bad_magic.vka")},
        {"bad version", badVersion},
        {"no ARCH", "hello, this is a text file and not an archive\n"},
        {"empty file", ""},
        {"INFO missing", infoMissing},
        {"cut INFO", shortInfo},
    };
    for (const auto &[what, bytes] : cases) {
        SCOPED_TRACE(what);
        const std::string path = At("notarchive.vka");
        WriteFile(path, bytes);
        for (bool writable : {true, false}) {
            {
                FileSubArchive a(path.c_str(), writable);
                EXPECT_FALSE(a.IsValid());
                EXPECT_EQ(a.GetVersion(), 0);
                EXPECT_FALSE(WriteMember(a, "x.txt", "x", false));
                EXPECT_FALSE(a.Delete("x.txt"));
                EXPECT_FALSE(ExistsIn(a, "x.txt"));
                OpenInfo info;
                EXPECT_FALSE(ProbeOpenRead(a, "x.txt", info));
            }
            EXPECT_EQ(ReadFile(path), bytes);
        }
        EXPECT_EQ(Listing(), std::vector<std::string>{"notarchive.vka"});
    }
}

// A FIFO or a device named as an archive is refused at the open, which never
// waits for a writer, in both modes; nothing replaces the FIFO.
TEST_F(ArchiveTest, FifoOrDeviceIsNoArchiveAndNeverWaitedOn) {
    const std::string fifo = At("pipe.vka");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/dev/null")}) {
        for (bool writable : {false, true}) {
            SCOPED_TRACE(path + (writable ? " writable" : " read-only"));
            FileSubArchive a(path.c_str(), writable);
            EXPECT_FALSE(a.IsValid());
            EXPECT_EQ(a.OpenError(), FileSubArchive::kNotRegularFile);
            EXPECT_STREQ(a.OpenErrorText(), "not a regular file");
            EXPECT_FALSE(WriteMember(a, "x.txt", "x", false));
            EXPECT_FALSE(ExistsIn(a, "x.txt"));
        }
    }
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(Listing(), std::vector<std::string>{"pipe.vka"});
}

TEST_F(ArchiveTest, BadMagicFixtureStaysByteIdentical) {
    const std::string path = CopyFixture("bad_magic.vka");
    const Bytes before = ReadFile(path);
    struct stat st1, st2;
    ASSERT_EQ(::stat(path.c_str(), &st1), 0);
    EXPECT_NO_THROW({ FileSubArchive a(path.c_str(), true); });
    ASSERT_EQ(::stat(path.c_str(), &st2), 0);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(st1.st_size, st2.st_size);
    EXPECT_EQ(st1.st_mtim.tv_sec, st2.st_mtim.tv_sec);
    EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);
}

TEST_F(ArchiveTest, ReadOnlyMountOfMissingPathIsInvalidAndCreatesNothing) {
    const std::string path = At("missing.vka");
    {
        FileSubArchive a(path.c_str(), false);
        EXPECT_FALSE(a.IsValid());
        EXPECT_TRUE(a.IsReadOnly());
        EXPECT_EQ(a.GetVersion(), 0);
        EXPECT_FALSE(WriteMember(a, "a.txt", "a", false));
        EXPECT_FALSE(ExistsIn(a, "a.txt"));
        int slot = a.AllocSearchSlot();
        ArchiveMemberRecord r;
        EXPECT_FALSE(a.FindMember("*", slot, r, true, false));
        a.FreeSearchSlot(slot);
    }
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(Listing().empty());
}

// A mount path that differs from the file on disk only in case finds the
// file, as every other disk path of the kernel does; writing to it changes
// that file and makes no second one.
TEST_F(ArchiveTest, MountPathIsMatchedIgnoringCase) {
    WriteFile(At("Base.vka"), Fixture("one_member.vka"));
    {
        FileSubArchive a(At("base.VKA").c_str(), false);
        ASSERT_TRUE(a.IsValid());
        std::string out;
        EXPECT_TRUE(ReadMember(a, "a.txt", out));
        EXPECT_EQ(out, "hello");
    }
    {
        FileSubArchive a(At("BASE.vka").c_str(), true);
        ASSERT_TRUE(a.IsValid());
        EXPECT_TRUE(WriteMember(a, "b.txt", "added", false));
    }
    EXPECT_EQ(Listing(), std::vector<std::string>{"Base.vka"});
    FileSubArchive a(At("Base.vka").c_str(), false);
    std::string out;
    EXPECT_TRUE(ReadMember(a, "b.txt", out));
    EXPECT_EQ(out, "added");
}

TEST_F(ArchiveTest, NewArchiveThatCannotBeCreatedThrows) {
    const std::string path = At("no/such/folder/x.vka");
    try {
        FileSubArchive a(path.c_str(), true);
        FAIL() << "no exception";
    } catch (const Vok::Exception &e) {
        EXPECT_STREQ(e.Reason(), "Substitute() Open new archive failed");
        EXPECT_STREQ(e.File(), "Vok/Src/Vok/vokbase/FileSubArchive");
        EXPECT_EQ(e.Line(), 207);
        EXPECT_STREQ(e.ClassName(), Vok::FileEx("", 0, "").ClassName());
    }
    EXPECT_TRUE(Listing().empty());

    // A path that does not fit the 260-character field is not cut to another file.
    const std::string longPath = At(std::string(300, 'x') + ".vka");
    EXPECT_THROW({ FileSubArchive a(longPath.c_str(), true); }, Vok::FileEx);
    FileSubArchive ro(longPath.c_str(), false);
    EXPECT_FALSE(ro.IsValid());
}

// ---------------------------------------------------------------------------
// Mount interface
// ---------------------------------------------------------------------------

TEST_F(ArchiveTest, KindPathAndSearchQueue) {
    const std::string path = CopyFixture("one_member.vka");
    FileSubArchive a(path.c_str(), false);
    EXPECT_TRUE(a.IsKind(0));
    EXPECT_FALSE(a.IsKind(1));
    EXPECT_TRUE(a.IsPath(path.c_str()));
    std::string upper = path;
    upper.back() = 'A';
    EXPECT_FALSE(a.IsPath(upper.c_str())); // exact, case-sensitive
    EXPECT_FALSE(a.IsPath(nullptr));
    EXPECT_FALSE(a.IsPath(""));
    EXPECT_STREQ(a.ArchivePath(), path.c_str());
    std::vector<Vok::FileSub *> queue;
    a.AddTo(queue);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0], &a);
    // The base operations that archives keep.
    EXPECT_TRUE(a.MakeDir("x"));
    EXPECT_FALSE(a.Rename("a.txt", "b.txt"));
    char full[260] = "a.txt";
    EXPECT_FALSE(a.GetFullPath(full));
    char resolved[260];
    EXPECT_TRUE(a.Resolve("a.txt", resolved));
    EXPECT_STREQ(resolved, "a.txt");
    // Lock is recursive and may be taken around the mount's own operations.
    a.Lock();
    a.Lock();
    EXPECT_EQ(Read(a, "a.txt"), "hello");
    a.Unlock();
    a.Unlock();
}

TEST_F(ArchiveTest, OpenReadFillsTheFileFields) {
    const std::string path = CopyFixture("one_member.vka");
    FileSubArchive a(path.c_str(), false);
    OpenInfo info;
    ASSERT_TRUE(ProbeOpenRead(a, "/A.txt", info));
    EXPECT_GE(info.descriptor, 0);
    EXPECT_NE(info.flags & 2, 0); // the descriptor is the archive's
    EXPECT_EQ(info.mount, &a);
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.dataStart, 340u);
    EXPECT_EQ(info.rawPosition, 340u);
    EXPECT_EQ(info.position, 0u);
    EXPECT_EQ(info.path, path);
    EXPECT_EQ(info.memberName, "A.txt");
    EXPECT_EQ(a.OpenFileCount(), 0);

    // Members are never opened for writing in place.
    for (int flags : {O_WRONLY, O_RDWR, O_RDONLY | O_CREAT, O_RDONLY | O_TRUNC}) {
        SCOPED_TRACE(flags);
        EXPECT_FALSE(ProbeOpenRead(a, "a.txt", info, flags));
    }
    EXPECT_FALSE(ProbeOpenRead(a, "missing.txt", info));
    EXPECT_EQ(a.OpenFileCount(), 0);
}

// A member's bytes collect in a temporary file without a name on the
// archive's file system: nothing appears beside the archive, not even while
// the member is open, and a commit hands the file on to the next member.
TEST_F(ArchiveTest, OpenWriteTakesANamelessTempFileBesideTheArchive) {
    const std::string path = At("w.vka");
    char cwdBefore[4096];
    ASSERT_NE(::getcwd(cwdBefore, sizeof cwdBefore), nullptr);
    struct stat folder;
    ASSERT_EQ(::stat(dir_.c_str(), &folder), 0);
    {
        FileSubArchive a(path.c_str(), true);
        MemberWriter w(a);
        ASSERT_TRUE(w.Open("\\Dir/Name.txt", false));
        const OpenInfo &info = w.Info();
        EXPECT_GE(info.descriptor, 0);
        EXPECT_EQ(info.flags & 2, 0);
        EXPECT_EQ(info.mount, &a);
        EXPECT_EQ(info.memberName, "Dir/Name.txt");
        EXPECT_EQ(a.OpenFileCount(), 1);
        struct stat st;
        ASSERT_EQ(::fstat(info.descriptor, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_nlink, 0u);
        EXPECT_EQ(st.st_dev, folder.st_dev);
        EXPECT_EQ(Listing(), std::vector<std::string>{"w.vka"});

        // A second writer gets a file of its own.
        MemberWriter w2(a);
        ASSERT_TRUE(w2.Open("other.txt", false));
        struct stat st2;
        ASSERT_EQ(::fstat(w2.Info().descriptor, &st2), 0);
        EXPECT_NE(st2.st_ino, st.st_ino);
        EXPECT_EQ(a.OpenFileCount(), 2);

        ASSERT_TRUE(w.Write("content", 7));
        ASSERT_TRUE(w.Close());
        ASSERT_TRUE(w2.Write("other bytes", 11));
        ASSERT_TRUE(w2.Close());
        EXPECT_EQ(a.OpenFileCount(), 0);
        EXPECT_EQ(Read(a, "dir/name.txt"), "content");
        EXPECT_EQ(Read(a, "other.txt"), "other bytes");

        // The next member starts empty in the file the last one left.
        MemberWriter w3(a);
        ASSERT_TRUE(w3.Open("third.txt", false));
        ASSERT_EQ(::fstat(w3.Info().descriptor, &st), 0);
        EXPECT_EQ(st.st_size, 0);
        ASSERT_TRUE(w3.Write("3", 1));
        ASSERT_TRUE(w3.Close());
        EXPECT_EQ(Read(a, "third.txt"), "3");
        EXPECT_EQ(Read(a, "other.txt"), "other bytes");
    }
    EXPECT_EQ(Listing(), std::vector<std::string>{"w.vka"});
    char cwdAfter[4096];
    ASSERT_NE(::getcwd(cwdAfter, sizeof cwdAfter), nullptr);
    EXPECT_STREQ(cwdBefore, cwdAfter);
}

// The temporary file kept after a commit holds none of the member's bytes:
// they would hold their room on the disk for as long as the archive stays
// mounted.
TEST_F(ArchiveTest, TheKeptTemporaryFileIsEmptiedAtTheCommit) {
    const std::string path = At("w.vka");
    const std::string folder = fs::canonical(dir_).string() + "/";
    // Sizes of this process's open files without a name in the test folder.
    auto namelessSizes = [&folder] {
        std::vector<int64_t> sizes;
        for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
            char link[4096];
            const ssize_t n = ::readlink(e.path().c_str(), link, sizeof link - 1);
            if (n <= 0)
                continue;
            const std::string target(link, size_t(n));
            const std::string deleted = " (deleted)";
            if (target.compare(0, folder.size(), folder) != 0 || target.size() < deleted.size() ||
                target.compare(target.size() - deleted.size(), deleted.size(), deleted) != 0)
                continue;
            struct stat st;
            if (::stat(e.path().c_str(), &st) == 0)
                sizes.push_back(int64_t(st.st_size));
        }
        return sizes;
    };
    FileSubArchive a(path.c_str(), true);
    const std::string big(300000, 'b');
    {
        MemberWriter w(a);
        ASSERT_TRUE(w.Open("big.bin", false));
        ASSERT_TRUE(w.Write(big.data(), big.size()));
        const std::vector<int64_t> writing = namelessSizes();
        ASSERT_EQ(writing.size(), 1u);
        EXPECT_GT(writing[0], 0);
        ASSERT_TRUE(w.Close());
    }
    EXPECT_EQ(namelessSizes(), std::vector<int64_t>{0});
    EXPECT_EQ(Read(a, "big.bin"), big);
    // The next member in the kept file holds its own bytes only.
    ASSERT_TRUE(WriteMember(a, "small.txt", "small", false));
    EXPECT_EQ(namelessSizes(), std::vector<int64_t>{0});
    EXPECT_EQ(Read(a, "small.txt"), "small");
}

TEST_F(ArchiveTest, OpenWriteRefusals) {
    const std::string path = At("w.vka");
    FileSubArchive a(path.c_str(), true);
    EXPECT_FALSE(WriteMember(a, "", "x", false));
    EXPECT_FALSE(WriteMember(a, nullptr, "x", false));
    EXPECT_FALSE(WriteMember(a, std::string(260, 'a').c_str(), "x", false)); // does not fit the record
    EXPECT_TRUE(WriteMember(a, std::string(259, 'a').c_str(), "x", false));
    EXPECT_EQ(Read(a, std::string(259, 'A').c_str()), "x");

    const std::string ro = CopyFixture("one_member.vka");
    FileSubArchive r(ro.c_str(), false);
    EXPECT_TRUE(r.IsReadOnly());
    EXPECT_FALSE(WriteMember(r, "b.txt", "x", false));
    EXPECT_FALSE(r.Delete("a.txt"));
    EXPECT_EQ(Read(r, "a.txt"), "hello");
    EXPECT_EQ(r.OpenFileCount(), 0);
}

// Names from callers and from archives are member names only: they never
// become disk paths.
TEST_F(ArchiveTest, MemberNamesAreNeverDiskPaths) {
    const std::string sub = At("sub");
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    const std::string path = sub + "/a.vka";
    {
        FileSubArchive a(path.c_str(), true);
        for (const char *name : {"../evil.txt", "/etc/passwd-copy", "C:\\x.txt", "data:y.txt"}) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(WriteMember(a, name, name, false));
            EXPECT_EQ(Read(a, name), name);
        }
    }
    EXPECT_EQ(Listing(), std::vector<std::string>{"sub"});
    std::vector<std::string> inSub;
    for (const auto &e : fs::directory_iterator(sub))
        inSub.push_back(e.path().filename().string());
    EXPECT_EQ(inSub, std::vector<std::string>{"a.vka"});
}

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------

TEST_F(ArchiveTest, LookupsIgnoreCaseAndSeparatorKind) {
    const std::string path = At("case.vka");
    struct Case {
        const char *stored;
        const char *asked;
    };
    const Case cases[] = {
        {"Dir\\Mixed.TXT", "dir/mixed.txt"}, {"Dir\\Mixed.TXT", "DIR\\MIXED.TXT"},
        {"Dir\\Mixed.TXT", "/dir\\Mixed.txt"}, {"lower.txt", "LOWER.TXT"},
        {"UPPER.TXT", "upper.txt"},          {"a/b/c.dat", "A\\B\\C.DAT"},
        {"x//y.txt", "x/y.txt"},             {"Caf\xc3\x89.txt", "caf\xc3\x89.TXT"},
    };
    {
        FileSubArchive a(path.c_str(), true);
        for (const Case &c : cases)
            ASSERT_TRUE(WriteMember(a, c.stored, c.stored, false));
        for (const Case &c : cases)
            EXPECT_EQ(Read(a, c.asked), c.stored) << c.asked;
        // UTF-8 bytes are not case-mapped.
        EXPECT_EQ(Read(a, "caf\xc3\xa9.txt"), "<missing>");
    }
    // The same after the index has been written and loaded again.
    FileSubArchive a(path.c_str(), false);
    for (const Case &c : cases)
        EXPECT_EQ(Read(a, c.asked), c.stored) << c.asked;
}

TEST_F(ArchiveTest, ExistsForMembersAndFolders) {
    const std::string path = CopyFixture("tail.vka");
    FileSubArchive a(path.c_str(), true);
    ASSERT_TRUE(WriteMember(a, "x/y/z.txt", "z", false)); // folders of a member added now
    struct Case {
        const char *name;
        bool exists;
    };
    const Case cases[] = {
        {"a.txt", true},  {"A.TXT", true},   {"/a.txt", true},   {"b/c.txt", true}, {"b", true},
        {"B", true},      {"b/", true},      {"b\\", true},      {"x", true},       {"x/y", true},
        {"X\\Y\\", true}, {"x/y/z.txt", true}, {"x/q", false},   {"c", false},      {"b.txt", false},
        {"y", false},     {"", false},       {"b/c", false},     {"x/y/*", false},  {"missing.txt", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ExistsIn(a, c.name), c.exists) << c.name;
    EXPECT_FALSE(ExistsIn(a, nullptr));
}

TEST_F(ArchiveTest, FoldersOfIndexedMembersAreRegistered) {
    const std::string path = At("f.vka");
    {
        FileSubArchive a(path.c_str(), true);
        ASSERT_TRUE(WriteMember(a, "Art\\Tex\\wood.tga", "w", false));
        ASSERT_TRUE(WriteMember(a, "Art/Mesh/box.im", "b", false));
    }
    // Folders of a member found after the index.
    {
        FileSubArchive t(FixturePath("tail.vka").c_str(), false);
        EXPECT_EQ(Read(t, "b/c.txt"), "tail"); // the tail scan makes its entry
        EXPECT_TRUE(ExistsIn(t, "B"));          // from the folder set: nothing is left to scan
        EXPECT_FALSE(ExistsIn(t, "c"));
    }
    FileSubArchive a(path.c_str(), false);
    for (const char *folder : {"art", "ART", "art/tex", "Art\\Mesh", "art/mesh/"})
        EXPECT_TRUE(ExistsIn(a, folder)) << folder;
    for (const char *no : {"tex", "art/wood", "mesh"})
        EXPECT_FALSE(ExistsIn(a, no)) << no;
}

// ---------------------------------------------------------------------------
// Enumeration
// ---------------------------------------------------------------------------

TEST_F(ArchiveTest, EnumerationSkipsDeletedMembersAndUnknownChunks) {
    FileSubArchive a(FixturePath("deleted_unknown.vka").c_str(), false);
    EXPECT_EQ(Enumerate(a, "*"), (std::vector<Listed>{{"keep.txt", 0}}));
    EXPECT_EQ(Enumerate(a, "*.txt"), (std::vector<Listed>{{"keep.txt", 0}}));
    EXPECT_EQ(Enumerate(a, "gone.txt"), std::vector<Listed>{});

    FileSubArchive b(FixturePath("bad_chunks.vka").c_str(), false);
    EXPECT_EQ(Enumerate(b, "*"), (std::vector<Listed>{{"good.txt", 0}}));
}

TEST_F(ArchiveTest, EnumerationListsIndexedMembersFirstThenTheTail) {
    FileSubArchive a(FixturePath("tail.vka").c_str(), false);
    EXPECT_EQ(Enumerate(a, "*"), (std::vector<Listed>{{"a.txt", 0}, {"b", FileSubArchive::kFlagFolder}}));
    EXPECT_EQ(Enumerate(a, "b/*"), (std::vector<Listed>{{"b/c.txt", 0}}));
    EXPECT_EQ(Enumerate(a, "B\\*.TXT"), (std::vector<Listed>{{"b/c.txt", 0}}));
    EXPECT_EQ(Enumerate(a, "*.txt"), (std::vector<Listed>{{"a.txt", 0}}));
    EXPECT_EQ(Enumerate(a, "*.dat;*.txt"), (std::vector<Listed>{{"a.txt", 0}}));
    EXPECT_EQ(Enumerate(a, "b/"), (std::vector<Listed>{{"b", FileSubArchive::kFlagFolder}}));
    EXPECT_EQ(a.EntryCount(), 2u);
}

TEST_F(ArchiveTest, MemberWrittenTwiceLeavesDeletedFirstCopy) {
    const std::string path = At("twice.vka");
    {
        FileSubArchive a(path.c_str(), true);
        ASSERT_TRUE(WriteMember(a, "a.txt", "one", false));
        ASSERT_TRUE(WriteMember(a, "A.TXT", "second", false));
        EXPECT_EQ(Read(a, "a.txt"), "second");
        EXPECT_EQ(a.EntryCount(), 1u);
        EXPECT_EQ(Enumerate(a, "*"), (std::vector<Listed>{{"A.TXT", 0}}));
    }
    const Bytes b = ReadFile(path);
    EXPECT_EQ(b.substr(44, 4), "FIL!");
    EXPECT_EQ(U32At(b, 48), 288u + 3);
    EXPECT_EQ(b.substr(44 + 296 + 3, 4), "FIL ");
    EXPECT_EQ(U32At(b, 20), 1u);

    FileSubArchive a(path.c_str(), false);
    EXPECT_EQ(Read(a, "a.txt"), "second");
    EXPECT_EQ(Enumerate(a, "*"), (std::vector<Listed>{{"A.TXT", 0}}));

    // Without the index (offset 0) the chunks are scanned: still one member.
    Bytes noIndex = b;
    PutU32At(noIndex, 20, 0);
    PutU32At(noIndex, 24, 0);
    WriteFile(At("scan.vka"), noIndex);
    FileSubArchive s(At("scan.vka").c_str(), false);
    EXPECT_EQ(Enumerate(s, "*"), (std::vector<Listed>{{"A.TXT", 0}}));
    EXPECT_EQ(Read(s, "a.txt"), "second");
}

// Member data that look like a chunk are never taken for one, also when the
// search is stepped without skipData.
TEST_F(ArchiveTest, MemberDataAreNeverParsedAsChunks) {
    Bytes fake = Bytes("FIL ") + Bytes("\x24\x01\0\0", 4) + "fake.txt" + Bytes(280, '\0') + "data";
    const std::string path = At("trap.vka");
    {
        FileSubArchive a(path.c_str(), true);
        ASSERT_TRUE(WriteMember(a, "trap.bin", fake, false));
        ASSERT_TRUE(WriteMember(a, "last.txt", "end", false));
    }
    // Without the index the file is scanned from its start.
    Bytes b = ReadFile(path);
    PutU32At(b, 20, 0);
    PutU32At(b, 24, 0);
    WriteFile(path, b);
    for (bool skipData : {true, false}) {
        FileSubArchive a(path.c_str(), false);
        std::vector<std::string> names;
        int slot = a.AllocSearchSlot();
        ArchiveMemberRecord r;
        for (int guard = 0; guard < 10 && a.FindMember("*", slot, r, skipData, false); ++guard)
            names.push_back(r.name);
        a.FreeSearchSlot(slot);
        EXPECT_EQ(names, (std::vector<std::string>{"trap.bin", "last.txt"})) << skipData;
        EXPECT_EQ(Read(a, "fake.txt"), "<missing>");
        EXPECT_EQ(Read(a, "trap.bin"), fake);
    }
}

// Two searches at once: every member is listed once by each, also when one
// of them creates the entries of the tail.
TEST_F(ArchiveTest, InterleavedSearchesListEachMemberOnce) {
    FileSubArchive a(FixturePath("tail.vka").c_str(), false);
    int s1 = a.AllocSearchSlot();
    int s2 = a.AllocSearchSlot();
    EXPECT_NE(s1, s2);
    std::vector<Listed> l1, l2;
    ArchiveMemberRecord r;
    bool more1 = true, more2 = true;
    for (int guard = 0; guard < 20 && (more1 || more2); ++guard) {
        if (more1 && (more1 = a.FindMember("*", s1, r, true, false)))
            l1.push_back({r.name, r.flags});
        if (more2 && (more2 = a.FindMember("*", s2, r, true, false)))
            l2.push_back({r.name, r.flags});
    }
    const std::vector<Listed> expected{{"a.txt", 0}, {"b", FileSubArchive::kFlagFolder}};
    EXPECT_EQ(l1, expected);
    EXPECT_EQ(l2, expected);
    a.FreeSearchSlot(s1);
    a.FreeSearchSlot(s2);
    // A freed slot finds nothing; a slot index never handed out neither.
    EXPECT_FALSE(a.FindMember("*", s1, r, true, false));
    EXPECT_FALSE(a.FindMember("*", 1000, r, true, false));
    EXPECT_FALSE(a.FindMember("*", -1, r, true, false));
    // Freed slots are reused.
    int s3 = a.AllocSearchSlot();
    EXPECT_TRUE(s3 == s1 || s3 == s2);
    a.FreeSearchSlot(s3);
}

// A member written while a search has run past the place it is written to is
// still listed by that search, once.
TEST_F(ArchiveTest, SearchSeesMemberWrittenDuringIt) {
    const std::string path = CopyFixture("one_member.vka");
    FileSubArchive a(path.c_str(), true);
    int slot = a.AllocSearchSlot();
    ArchiveMemberRecord r;
    ASSERT_TRUE(a.FindMember("*", slot, r, true, false));
    EXPECT_STREQ(r.name, "a.txt");
    EXPECT_FALSE(a.FindMember("*", slot, r, true, false)); // at the end of the file
    ASSERT_TRUE(WriteMember(a, "late.txt", "late", false));
    ASSERT_TRUE(a.FindMember("*", slot, r, true, false));
    EXPECT_STREQ(r.name, "late.txt");
    EXPECT_FALSE(a.FindMember("*", slot, r, true, false));
    a.FreeSearchSlot(slot);
    EXPECT_EQ(a.EntryCount(), 2u);
}

// ---------------------------------------------------------------------------
// Deleting
// ---------------------------------------------------------------------------

TEST_F(ArchiveTest, DeleteMarksTheChunkAndTruncatesAfterTheShorterIndex) {
    const std::string path = CopyFixture("one_member.vka");
    {
        FileSubArchive a(path.c_str(), true);
        EXPECT_TRUE(a.Delete("\\A.TXT"));
        EXPECT_FALSE(a.Delete("a.txt"));
        EXPECT_EQ(Read(a, "a.txt"), "<missing>");
        EXPECT_FALSE(ExistsIn(a, "a.txt"));
        EXPECT_EQ(a.EntryCount(), 0u);
    }
    const Bytes b = ReadFile(path);
    const Bytes one = Fixture("one_member.vka");
    ASSERT_EQ(b.size(), 345u + 8); // the index of no records, nothing after it
    EXPECT_EQ(b.substr(44, 4), "FIL!");
    EXPECT_EQ(b.substr(48, 297), one.substr(48, 297)); // length, record and data stay
    EXPECT_EQ(b.substr(345, 4), "IDX ");
    EXPECT_EQ(U32At(b, 349), 0u);
    EXPECT_EQ(U32At(b, 20), 0u);
    EXPECT_EQ(U32At(b, 24), 345u);
}

// Delete writes "FIL!" only where a "FIL " tag stands.
TEST_F(ArchiveTest, DeleteChecksTheTagItOverwrites) {
    Bytes patched = Fixture("one_member.vka");
    PutU32At(patched, 345 + 8, 344); // the index record's data offset, 4 bytes off
    const std::string path = At("patched.vka");
    WriteFile(path, patched);
    {
        FileSubArchive a(path.c_str(), true);
        ASSERT_TRUE(a.IsValid());
        EXPECT_FALSE(a.Delete("a.txt"));
    }
    EXPECT_EQ(ReadFile(path), patched);

    // Writing the member anew supersedes the broken entry without writing over
    // what stands at its place.
    {
        FileSubArchive a(path.c_str(), true);
        ASSERT_TRUE(WriteMember(a, "a.txt", "new", false));
        EXPECT_EQ(Read(a, "a.txt"), "new");
    }
    const Bytes b = ReadFile(path);
    EXPECT_EQ(b.substr(44, 301), patched.substr(44, 301)); // the first chunk is left alone
    FileSubArchive a(path.c_str(), false);
    EXPECT_EQ(Read(a, "a.txt"), "new");
    EXPECT_EQ(a.EntryCount(), 1u);
}

// Delete and replace work on the exact name: wildcard characters in a name
// never select another member.
TEST_F(ArchiveTest, DeleteAndReplaceUseTheExactName) {
    const std::string path = CopyFixture("tail.vka");
    {
        FileSubArchive a(path.c_str(), true);
        EXPECT_FALSE(a.Delete("b/*.txt"));
        EXPECT_FALSE(a.Delete("?.txt"));
        ASSERT_TRUE(WriteMember(a, "b/?.txt", "question", false));
        ASSERT_TRUE(WriteMember(a, "*.txt", "star", false));
        EXPECT_EQ(Read(a, "b/c.txt"), "tail");
        EXPECT_EQ(Read(a, "a.txt"), "hello");
        EXPECT_EQ(Read(a, "b/?.txt"), "question");
        EXPECT_EQ(Read(a, "*.TXT"), "star");
    }
    FileSubArchive a(path.c_str(), false);
    EXPECT_EQ(a.EntryCount(), 4u);
    EXPECT_EQ(Read(a, "b/c.txt"), "tail");
    EXPECT_EQ(Read(a, "a.txt"), "hello");
}

// Rewriting the index after a delete never overwrites members that lie after
// the old index.
TEST_F(ArchiveTest, IndexRewriteKeepsMembersAfterTheOldIndex) {
    for (bool readTailFirst : {true, false}) {
        SCOPED_TRACE(readTailFirst);
        const std::string path = CopyFixture("tail.vka");
        {
            FileSubArchive a(path.c_str(), true);
            if (readTailFirst) {
                EXPECT_EQ(Read(a, "b/c.txt"), "tail");
            }
            EXPECT_TRUE(a.Delete("a.txt"));
        }
        const Bytes b = ReadFile(path);
        const Bytes tail = Fixture("tail.vka");
        EXPECT_EQ(b.substr(649, 300), tail.substr(649, 300)); // the tail member is untouched
        EXPECT_EQ(b.size(), 949u + 8 + 296);                  // the new index follows it
        EXPECT_EQ(U32At(b, 24), 949u);
        FileSubArchive a(path.c_str(), false);
        EXPECT_EQ(a.EntryCount(), 1u);
        EXPECT_EQ(Read(a, "b/c.txt"), "tail");
        EXPECT_EQ(Read(a, "a.txt"), "<missing>");
    }
}

// ---------------------------------------------------------------------------
// Compressed members
// ---------------------------------------------------------------------------

TEST_F(ArchiveTest, CompressedBlocks) {
    struct Case {
        const char *what;
        Bytes plain;
        size_t blocks;
    };
    Bytes text;
    for (int i = 0; text.size() < 40000; ++i)
        text += "line " + std::to_string(i % 97) + " of some repetitive text\n";
    text.resize(40000);
    const Case cases[] = {
        {"empty", "", 0},
        {"16384 zero bytes", Bytes(16384, '\0'), 1},
        {"16384 text bytes", text.substr(0, 16384), 1},
        {"16385 bytes", text.substr(0, 16385), 2},
        {"40000 bytes", text, 3},
    };
    const std::string path = At("c.vka");
    FileSubArchive a(path.c_str(), true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteMember(a, "m.bin", c.plain, true));
        EXPECT_EQ(Read(a, "m.bin"), c.plain);
        ArchiveMemberRecord r;
        ASSERT_TRUE(Lookup(a, "m.bin", r));
        EXPECT_EQ(r.flags, FileSubArchive::kFlagCompressed);
        EXPECT_EQ(r.plainSize, c.plain.size());
        EXPECT_EQ(r.crc, Vok::Crc32::Of(c.plain.data(), c.plain.size()));
        // Walk the stored blocks.
        OpenInfo info;
        ASSERT_TRUE(ProbeOpenRead(a, "m.bin", info));
        const Bytes file = ReadFile(path);
        const Bytes stored = file.substr(info.dataStart, r.storedSize);
        ASSERT_GE(stored.size(), 12u);
        EXPECT_EQ(stored.substr(0, 4), "CFIL");
        EXPECT_EQ(U32At(stored, 4), 257u);
        EXPECT_EQ(U32At(stored, 8), c.plain.size());
        size_t pos = 12, blocks = 0;
        while (pos < stored.size()) {
            uint16_t h = uint16_t(uint8_t(stored[pos]) | uint8_t(stored[pos + 1]) << 8);
            pos += 2 + (h & 0x7FFF);
            ++blocks;
        }
        EXPECT_EQ(pos, stored.size());
        EXPECT_EQ(blocks, c.blocks);
    }
    // The 16385th byte alone is a raw block of one byte.
    ASSERT_TRUE(WriteMember(a, "one.bin", text.substr(0, 16385), true));
    ArchiveMemberRecord r;
    ASSERT_TRUE(Lookup(a, "one.bin", r));
    OpenInfo info;
    ASSERT_TRUE(ProbeOpenRead(a, "one.bin", info));
    const Bytes file = ReadFile(path);
    const Bytes stored = file.substr(info.dataStart, r.storedSize);
    EXPECT_EQ(stored.substr(stored.size() - 3), Bytes("\x01\x80", 2) + text[16384]);
}

TEST_F(ArchiveTest, EmptyPlainMember) {
    const std::string path = At("e.vka");
    FileSubArchive a(path.c_str(), true);
    ASSERT_TRUE(WriteMember(a, "empty", "", false));
    ArchiveMemberRecord r;
    ASSERT_TRUE(Lookup(a, "empty", r));
    EXPECT_EQ(r.plainSize, 0u);
    EXPECT_EQ(r.storedSize, 0u);
    EXPECT_EQ(r.crc, 0u);
    EXPECT_EQ(r.flags, 0);
    std::string out = "x";
    EXPECT_TRUE(ReadMember(a, "empty", out));
    EXPECT_EQ(out, "");
}

namespace {
std::vector<std::pair<uint32_t, uint32_t>> g_progress;
bool RecordProgress(uint32_t plain, uint32_t stored) {
    g_progress.emplace_back(plain, stored);
    return false; // the result is ignored
}
} // namespace

TEST_F(ArchiveTest, ProgressHookAfterEachBlock) {
    EXPECT_EQ(Vok::g_archiveProgressHook, nullptr);
    const std::string path = At("p.vka");
    FileSubArchive a(path.c_str(), true);
    Bytes data(40000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char((i * 7) % 13);

    Vok::g_archiveProgressHook = RecordProgress;
    g_progress.clear();
    bool plainOk = WriteMember(a, "plain.bin", data, false);
    auto plainCalls = g_progress;
    g_progress.clear();
    bool packedOk = WriteMember(a, "packed.bin", data, true);
    auto packedCalls = g_progress;
    Vok::g_archiveProgressHook = nullptr;

    ASSERT_TRUE(plainOk);
    ASSERT_TRUE(packedOk);
    EXPECT_EQ(plainCalls, (std::vector<std::pair<uint32_t, uint32_t>>{{16384, 0}, {32768, 0}, {40000, 0}}));
    ASSERT_EQ(packedCalls.size(), 3u);
    EXPECT_EQ(packedCalls[0].first, 16384u);
    EXPECT_EQ(packedCalls[1].first, 32768u);
    EXPECT_EQ(packedCalls[2].first, 40000u);
    EXPECT_LT(packedCalls[0].second, packedCalls[1].second);
    EXPECT_LT(packedCalls[1].second, packedCalls[2].second);
    ArchiveMemberRecord r;
    ASSERT_TRUE(Lookup(a, "packed.bin", r));
    EXPECT_EQ(packedCalls[2].second, r.storedSize);
    EXPECT_EQ(Read(a, "packed.bin"), data);
}

// ---------------------------------------------------------------------------
// Failures while committing a member
// ---------------------------------------------------------------------------

// A write error while the member is copied makes the commit fail and leaves
// the index and the earlier members as they were.
TEST_F(ArchiveTest, WriteErrorLeavesTheIndexUntouched) {
    const Bytes big(100000, 'b');
    for (const char *name : {"big.bin", "a.txt"}) {
        SCOPED_TRACE(name);
        const std::string path = CopyFixture("one_member.vka");
        {
            FileSubArchive a(path.c_str(), true);
            MemberWriter w(a);
            ASSERT_TRUE(w.Open(name, false));
            ASSERT_TRUE(w.Write(big.data(), big.size()));
            bool closed;
            {
                FileSizeLimit limit(4000);
                ASSERT_TRUE(limit.Ok());
                closed = w.Close();
                limit.Restore();
            }
            EXPECT_FALSE(closed);
            EXPECT_EQ(Listing(), std::vector<std::string>{"one_member.vka"});
            EXPECT_EQ(a.OpenFileCount(), 0);
            EXPECT_EQ(a.EntryCount(), 1u);
            EXPECT_EQ(Read(a, "a.txt"), "hello");
            if (std::string(name) != "a.txt") {
                EXPECT_EQ(Read(a, name), "<missing>");
            }
        }
        // The index is written again where it stood: the archive is as before.
        EXPECT_EQ(ReadFile(path), Fixture("one_member.vka"));
        EXPECT_EQ(Listing(), std::vector<std::string>{"one_member.vka"});
    }
}

TEST_F(ArchiveTest, WriteErrorAtTheEndOfTheFileIsCutOff) {
    const std::string path = CopyFixture("tail.vka");
    {
        FileSubArchive a(path.c_str(), true);
        MemberWriter w(a);
        ASSERT_TRUE(w.Open("big.bin", true));
        Bytes noise(60000, '\0');
        uint32_t x = 12345;
        for (char &c : noise) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 24);
        }
        ASSERT_TRUE(w.Write(noise.data(), noise.size()));
        bool closed;
        {
            FileSizeLimit limit(5000);
            ASSERT_TRUE(limit.Ok());
            closed = w.Close();
        }
        EXPECT_FALSE(closed);
        EXPECT_EQ(ReadFile(path), Fixture("tail.vka")); // the partial chunk is cut off again
        EXPECT_EQ(Read(a, "big.bin"), "<missing>");
        EXPECT_EQ(Read(a, "b/c.txt"), "tail");
    }
    FileSubArchive a(path.c_str(), false);
    EXPECT_EQ(Read(a, "a.txt"), "hello");
    EXPECT_EQ(Read(a, "b/c.txt"), "tail");
}

// ---------------------------------------------------------------------------
// Size and concurrency
// ---------------------------------------------------------------------------

// More index records than one read batch (4096).
TEST_F(ArchiveTest, IndexLargerThanOneBatch) {
    const std::string path = At("many.vka");
    const int count = 4100;
    {
        FileSubArchive a(path.c_str(), true);
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(WriteMember(a, ("f/" + std::to_string(i)).c_str(), std::to_string(i * 3), false)) << i;
    }
    FileSubArchive a(path.c_str(), false);
    EXPECT_EQ(a.EntryCount(), uint32_t(count));
    for (int i : {0, 1, 4095, 4096, 4099})
        EXPECT_EQ(Read(a, ("F\\" + std::to_string(i)).c_str()), std::to_string(i * 3));
    EXPECT_EQ(Bytes(ReadFile(path)).size(), size_t(U32At(ReadFile(path), 24)) + 8 + size_t(count) * 296);
}

TEST_F(ArchiveTest, ConcurrentReadersShareTheDescriptor) {
    const std::string path = At("conc.vka");
    {
        FileSubArchive a(path.c_str(), true);
        for (int i = 0; i < 16; ++i)
            ASSERT_TRUE(WriteMember(a, ("m" + std::to_string(i)).c_str(), Bytes(3000 + i, char('a' + i)), i % 2));
    }
    FileSubArchive shared(path.c_str(), false);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread also opens mounts of its own (index loading is shared).
            for (int round = 0; round < 25; ++round) {
                int i = (t * 5 + round) % 16;
                std::string out;
                if (!ReadMember(shared, ("M" + std::to_string(i)).c_str(), out) ||
                    out != Bytes(3000 + i, char('a' + i)))
                    ++failures;
                if (round % 5 == 0) {
                    FileSubArchive own(path.c_str(), false);
                    if (own.EntryCount() != 16 || !ReadMember(own, "m0", out))
                        ++failures;
                }
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(shared.OpenFileCount(), 0);
}
