// Damaged archives: an index cut short, member data past the end of the
// file, a flipped CRC. The archive tool's "l" and "e" and the patch
// converter's patchdiff name what they skip and fail; nothing is extracted
// from a member whose bytes do not match its record, and no patch is made.
#include "bexlin/PatchConverter.h"
#include "bexlin/VokArchive.h"

#include "vokbase/File.h"
#include "vokbase/FileSubArchive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void Put32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

void Set32(std::string &out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// The stored archive of the members a.txt "hello" and b.txt "world!", laid
// out by hand:
//   0    "ARCH", "INFO", 32, magic, version 258, 2 entries, index at 643
//   44   "FIL ", 293, record of a.txt (CRC 1931653D), "hello"
//   345  "FIL ", 294, record of b.txt (CRC B9307B14), "world!"
//   647  "IDX ", 592, {340, 5, record}, {641, 6, record}
struct Layout {
    // Where the header's index offset points: just after b's data, which ends at 641 + 6 = 647.
    static constexpr size_t kIndex = 647;
    // b's chunk starts at 345, and its record follows the 8-byte "FIL " and size. In that record
    // the CRC sits after 260 name bytes and two 4-byte sizes, so at 345 + 8 + 268 = 621.
    static constexpr size_t kCrcOfB = 345 + 8 + 268;       // in b's chunk
    // The second index entry begins after "IDX ", its size and the first 296-byte entry. It holds
    // a 4-byte offset and a 4-byte size ahead of its record, so b's CRC copy is at 647 + 8 + 296 +
    // 8 + 268.
    static constexpr size_t kIndexCrcOfB = 647 + 8 + 296 + 8 + 268;
    // The stored-size word of b's index entry, 4 bytes past the entry's offset word.
    static constexpr size_t kIndexStoredOfB = 647 + 8 + 296 + 4;
    static constexpr size_t kDataOfB = 345 + 296;
};

// Builds the 288-byte member record: the name padded to 260 bytes, plain and stored size (equal,
// because the data are not coded), the CRC, twelve zero bytes and zero flags.
std::string Record(const std::string &name, const std::string &data, uint32_t crc) {
    std::string r = name;
    r.resize(260, '\0');
    Put32(r, uint32_t(data.size()));
    Put32(r, uint32_t(data.size()));
    Put32(r, crc);
    for (int i = 0; i < 3; ++i) Put32(r, 0);
    Put32(r, 0); // flags
    return r;
}

// Chunk sizes are 288 plus the data length, and each index entry is 296 bytes (offset, size,
// record). So the whole archive is 647 + 8 + 592 = 1247 bytes, and the offsets in Layout stay
// valid only while these pieces keep their lengths.
std::string GoodArchive() {
    const std::string a = Record("a.txt", "hello", 0x1931653Du), b = Record("b.txt", "world!", 0xB9307B14u);
    std::string out = "ARCHINFO";
    Put32(out, 32);
    Put32(out, 0x41524330u);
    Put32(out, 258);
    Put32(out, 2);
    Put32(out, uint32_t(Layout::kIndex));
    // Pads the header to 44 bytes so that a's chunk starts where the index entry below says (44 +
    // 296 = 340 for its data).
    out.append(16, '\0');
    out += "FIL ";
    Put32(out, 288 + 5);
    out += a + "hello";
    out += "FIL ";
    Put32(out, 288 + 6);
    out += b + "world!";
    out += "IDX ";
    Put32(out, 2 * 296);
    Put32(out, 44 + 296);
    Put32(out, 5);
    out += a;
    Put32(out, uint32_t(Layout::kDataOfB));
    Put32(out, 6);
    out += b;
    return out;
}

enum class Damage { kNone, kCutIndex, kDataPastEnd, kDataCut, kCrcFlipped };

// Each damage starts from the sound archive. Cutting 100 bytes leaves 1147, which ends inside b's
// index record. kDataCut keeps only 641 + 3 = 644 bytes, so just "wor" of b's data remains and no
// index at all.
std::string Damaged(Damage damage) {
    std::string bytes = GoodArchive();
    switch (damage) {
    case Damage::kNone: break;
    case Damage::kCutIndex: bytes.resize(bytes.size() - 100); break;
    // b's index entry claims 6000 stored bytes, while its chunk holds only 6.
    case Damage::kDataPastEnd: Set32(bytes, Layout::kIndexStoredOfB, 6000); break;
    case Damage::kDataCut: bytes.resize(Layout::kDataOfB + 3); break;
    // Both copies of b's CRC are flipped alike, so the records still agree with each other and
    // only the data no longer match them.
    case Damage::kCrcFlipped:
        bytes[Layout::kCrcOfB] ^= 1;
        bytes[Layout::kIndexCrcOfB] ^= 1;
        break;
    }
    return bytes;
}

// While alive it is the working folder, holding a fresh directory made from the mkdtemp template.
class Folder {
public:
    Folder() {
        std::string templ = (fs::temp_directory_path() / "damagetestXXXXXX").string();
        path = mkdtemp(templ.data());
        Vok::File::GetCwd(old_);
        Vok::File::Cd(path.c_str());
    }
    ~Folder() {
        // Steps back out before deleting, because the tree being removed is still the working
        // folder at this point.
        Vok::File::Cd(old_.Text());
        fs::remove_all(path);
    }
    void Write(const std::string &name, const std::string &bytes) const {
        fs::create_directories(fs::path(path + "/" + name).parent_path());
        std::ofstream(path + "/" + name, std::ios::binary) << bytes;
    }
    std::string path;

private:
    Vok::File::Path old_;
};

// Uses a fresh tool per command and stops capturing before Shutdown, so only the command's own
// output is returned; ok carries ProcessCommandLine's result.
std::string RunTool(const std::string &text, bool &ok) {
    Vok::VokArchive tool;
    tool.SetFlags(Vok::Tool::kExpectsCommandWord | Vok::Tool::kExpectsArchiveName | Vok::Tool::kSearchesArchive);
    testing::internal::CaptureStdout();
    ok = tool.ProcessCommandLine(tool.GetCommand(), text.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    tool.Shutdown();
    return out;
}

// The start of the line printed when a command fails; tests look only for this prefix.
const char kFailed[] = "Tool::ProcessCommandLine(): Command execution failed";

// Each case lists the start of the expected output. An empty note matches any output, because
// rfind("", 0) is 0.
const struct DamageCase {
    const char *what;
    Damage damage;
    const char *note; // the damage line of "l" and "e" ("" for none)
    bool listsB;      // b.txt still appears in "l"
} kCases[] = {
    {"cut index", Damage::kCutIndex,
     "Error, Damaged archive record in t.vka: index: records past the end of the archive!\n", true},
    {"index record past the data", Damage::kDataPastEnd,
     "Error, Damaged archive record in t.vka: member \"b.txt\": index record points past its data!\n", true},
    {"member data cut", Damage::kDataCut,
     "Error, Damaged archive record in t.vka: member \"b.txt\": data past the end of the archive!\n"
     "Error, Damaged archive record in t.vka: index: no index where the header says!\n",
     false},
    {"CRC flipped", Damage::kCrcFlipped, "", true},
};

TEST(DamagedArchive, ListNamesEveryDamagedRecordAndFails) {
    for (const DamageCase &c : kCases) {
        Folder dir;
        dir.Write("t.vka", Damaged(c.damage));
        bool ok = false;
        const std::string out = RunTool("l t.vka *", ok);
        // Listing reads records, not data: a flipped CRC is shown as stored.
        const bool damaged = c.note[0] != 0;
        EXPECT_EQ(ok, !damaged) << c.what << "\n" << out;
        EXPECT_EQ(out.rfind(c.note, 0), 0u) << c.what << "\n" << out;
        EXPECT_NE(out.find("    0k/    0k 100% 1931653D .. ./a.txt\n"), std::string::npos) << c.what << "\n" << out;
        // With the data cut there is no index left, so b.txt disappears from the listing.
        EXPECT_EQ(out.find("./b.txt\n") != std::string::npos, c.listsB) << c.what << "\n" << out;
        EXPECT_EQ(out.find(kFailed) != std::string::npos, damaged) << c.what << "\n" << out;
    }
}

TEST(DamagedArchive, ExtractFailsAndWritesNoDamagedMember) {
    for (const DamageCase &c : kCases) {
        Folder dir;
        dir.Write("t.vka", Damaged(c.damage));
        // Extracts from a subfolder so that the only files in it are what "e" writes. The archive
        // is then reached as ../t.vka, which also changes the name printed in the notes.
        fs::create_directories(dir.path + "/w");
        Vok::File::Cd((dir.path + "/w").c_str());
        bool ok = true;
        const std::string out = RunTool("e ../t.vka *", ok);
        EXPECT_FALSE(ok) << c.what << "\n" << out;
        std::string note = c.note;
        // " t.vka:" is 7 characters. Replacing it in every note line lets the expected start match
        // the relative path the tool prints.
        for (size_t at; (at = note.find(" t.vka:")) != std::string::npos;) note.replace(at, 7, " ../t.vka:");
        EXPECT_EQ(out.rfind(note, 0), 0u) << c.what << "\n" << out;
        // a.txt sits before every damage, so it must be extracted whole in every case.
        std::ifstream a(dir.path + "/w/a.txt", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "hello") << c.what;
        // In the CRC case the member is read through to its end, and the mismatch is reported
        // right after its progress line.
        if (c.damage == Damage::kCrcFlipped) {
            EXPECT_NE(out.find("    0k 100%/    0k .. ./b.txt" "Error, Damaged member (CRC mismatch)!\n"), std::string::npos)
                << out;
        }
        // Never wrong bytes: b.txt is missing or whole.
        if (fs::exists(dir.path + "/w/b.txt")) {
            std::ifstream b(dir.path + "/w/b.txt", std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), "world!") << c.what;
        }
        // Any other entry would be a leftover partial or temporary file.
        for (const auto &entry : fs::directory_iterator(dir.path + "/w"))
            EXPECT_TRUE(entry.path().filename() == "a.txt" || entry.path().filename() == "b.txt")
                << c.what << ": " << entry.path(); // no temporary file left
    }
}

// patchdiff of a damaged archive against a sound one, in either place:
// exit 2, a line naming the damage, no patch archive.
TEST(DamagedArchive, PatchdiffMakesNoPatch) {
    const struct {
        Damage damage;
        const char *line;
    } lines[] = {
        {Damage::kCutIndex, ">>>> DAMAGED ARCHIVE \"%s\": index: records past the end of the archive\n"},
        {Damage::kDataPastEnd, ">>>> DAMAGED ARCHIVE \"%s\": member \"b.txt\": index record points past its data\n"},
        {Damage::kDataCut, ">>>> DAMAGED ARCHIVE \"%s\": member \"b.txt\": data past the end of the archive\n"},
        {Damage::kCrcFlipped, ">>>> CRC ERROR b.txt\n"},
    };
    for (const auto &c : lines) {
        // Each damage is tried once as the old archive and once as the new one; the expected line
        // names whichever path holds the damage.
        for (const bool damagedIsOld : {true, false}) {
            Folder dir;
            const std::string oldPath = dir.path + "/old.vka", newPath = dir.path + "/new.vka";
            dir.Write("old.vka", damagedIsOld ? Damaged(c.damage) : GoodArchive());
            dir.Write("new.vka", damagedIsOld ? GoodArchive() : Damaged(c.damage));
            const std::string out = dir.path + "/out";
            // argv ends in nullptr, while argc passes only the five real arguments.
            const char *argv[] = {"bexlin", "patchdiff", oldPath.c_str(), newPath.c_str(), out.c_str(), nullptr};
            int code = -1;
            testing::internal::CaptureStdout();
            {
                PatchConverter converter;
                if (converter.ParseArgs(5, const_cast<char **>(argv))) code = converter.Run();
            }
            const std::string printed = testing::internal::GetCapturedStdout();
            // Shuts the asset archives down after each run, before the next case's folder is made.
            bexlin::ShutdownAssetArchives();
            char expected[512];
            std::snprintf(expected, sizeof expected, c.line, (damagedIsOld ? oldPath : newPath).c_str());
            EXPECT_EQ(code, 2) << printed;
            EXPECT_NE(printed.find(expected), std::string::npos) << expected << "\n" << printed;
            EXPECT_FALSE(fs::exists(out + "/old-diff.vka")) << printed;
            EXPECT_EQ(printed.find("Removed"), std::string::npos) << printed;
        }
    }
}

// The stored copy that patchapply uses for unchanged members: the bytes
// arrive as they were stored (compressed ones are not coded again), the
// record is kept, and damaged data are refused without a trace.
TEST(StoredCopy, CopiesStoredBytesAndRefusesDamage) {
    Folder dir;
    std::string text;
    // 3000 lines cycling through 37 texts, repetitive enough that the compressed member ends up
    // smaller than its plain size, as checked at the end.
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i % 37) + "\n";
    using Result = Vok::FileSubArchive::StoredResult;
    {
        Vok::FileSubArchive source((dir.path + "/s.vka").c_str(), true);
        ASSERT_TRUE(Vok::ArchiveTesting::WriteMember(source, "Sub/Packed.txt", text, true));
        ASSERT_TRUE(Vok::ArchiveTesting::WriteMember(source, "plain.bin", "hello", false));
    }
    dir.Write("bad.vka", Damaged(Damage::kCrcFlipped));
    Vok::FileSubArchive source((dir.path + "/s.vka").c_str(), false);
    Vok::FileSubArchive bad((dir.path + "/bad.vka").c_str(), false);
    Vok::FileSubArchive target((dir.path + "/t.vka").c_str(), true);

    // The member was written as "Sub/Packed.txt", so a lowercase request still finds it.
    EXPECT_EQ(target.CopyStoredFrom(source, "sub/packed.txt"), Result::kDone); // found in any case
    EXPECT_EQ(target.CopyStoredFrom(source, "plain.bin"), Result::kDone);
    EXPECT_EQ(target.CopyStoredFrom(source, "missing.bin"), Result::kNotFound);
    EXPECT_EQ(bad.CheckStored("a.txt"), Result::kDone);
    EXPECT_EQ(bad.CheckStored("b.txt"), Result::kDamaged);
    EXPECT_EQ(target.CopyStoredFrom(bad, "b.txt"), Result::kDamaged);
    // Only the two kDone copies were added; the missing member and the damaged member add nothing.
    EXPECT_EQ(target.EntryCount(), 2u);

    for (const char *name : {"sub/packed.txt", "plain.bin"}) {
        Vok::FileSubArchive::StoredInfo from, to;
        ASSERT_TRUE(source.StoredMember(name, from));
        ASSERT_TRUE(target.StoredMember(name, to));
        EXPECT_EQ(to.record.crc, from.record.crc) << name;
        EXPECT_EQ(to.record.flags, from.record.flags) << name;
        EXPECT_EQ(to.record.plainSize, from.record.plainSize) << name;
        ASSERT_EQ(to.storedSize, from.storedSize) << name;
        // Compares raw stored bytes, so a compressed member must arrive still in its compressed
        // form.
        std::string a(from.storedSize, '\0'), b(to.storedSize, '\0');
        EXPECT_EQ(source.ReadStored(from.dataOffset, a.data(), a.size()), int64_t(a.size()));
        EXPECT_EQ(target.ReadStored(to.dataOffset, b.data(), b.size()), int64_t(b.size()));
        EXPECT_EQ(a, b) << name;
        EXPECT_EQ(target.CheckStored(name), Result::kDone) << name;
    }
    std::string back;
    ASSERT_TRUE(Vok::ArchiveTesting::ReadMember(target, "sub/packed.txt", back));
    EXPECT_EQ(back, text);
    Vok::FileSubArchive::StoredInfo packed;
    ASSERT_TRUE(target.StoredMember("Sub/Packed.txt", packed));
    // The record copied into the target takes the name passed to CopyStoredFrom, not the source's
    // spelling, although the lookup here uses the source's spelling.
    EXPECT_EQ(std::string(packed.record.name), "sub/packed.txt"); // the name asked for
    EXPECT_EQ(packed.headerBytes, 12u);
    EXPECT_LT(packed.storedSize, packed.record.plainSize);
}

} // namespace
