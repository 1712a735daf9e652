// The binary tag file "ACS$": reading from streams (files followed by other
// data included), writing exact bytes, damaged input, and the stream form
// of KUIDs. The byte fixtures in data/acs were composed by hand (see the
// README there).
#include "common/temp_folder.h"
#include "contentdata/ACSFile.h"
#include "contentdata/KUID.h"
#include "contentdata/Stream.h"
#include "contentdata/TDBBinaryFile.h"
#include "contentdata/TagContainer.h"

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

Bytes Fixture(const std::string &name) {
    const char *dir = std::getenv("MORVEX_TEST_DATA");
    std::ifstream in(std::string(dir ? dir : "tests/contentdata/data") + "/acs/" + name, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(b.empty()) << "missing fixture " << name;
    return b;
}

Bytes LE32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Text(const std::string &t) { return Bytes(t.begin(), t.end()); }
// One record: size, name length (with NUL), name, NUL, code, payload.
Bytes Rec(const std::string &name, uint8_t code, const Bytes &payload) {
    Bytes r = LE32(uint32_t(1 + name.size() + 1 + 1 + payload.size()));
    r.push_back(uint8_t(name.size() + 1));
    r.insert(r.end(), name.begin(), name.end());
    r.push_back(0);
    r.push_back(code);
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}
Bytes Header(uint32_t version, uint32_t bodySize) {
    return Cat({Text("ACS$"), LE32(version), LE32(0), LE32(bodySize)});
}
Bytes File(const Bytes &body, uint32_t version = 1) { return Cat({Header(version, uint32_t(body.size())), body}); }

std::string S(const Vok::PString &p) {
    const char *t = p;
    return t ? std::string(t, size_t(p.Length())) : std::string();
}
Bytes ValueBytes(const ACSChunkRef &c) {
    const auto *p = static_cast<const uint8_t *>(c->Data());
    return p ? Bytes(p, p + c->DataSize()) : Bytes();
}

// A memory stream holding the bytes, positioned at 0.
struct MemoryStream {
    explicit MemoryStream(const Bytes &bytes = {}) : stream(&block) {
        if (!bytes.empty()) block.Write(bytes.data(), uint32_t(bytes.size()));
        block.SetPosition(0);
    }
    Bytes Contents() const { return block.size ? Bytes(block.data, block.data + block.size) : Bytes(); }
    Vok::DynamicBuffer block;
    TBuffer stream;
};

Bytes Written(const ACSChunkRef &tree) {
    MemoryStream m;
    WriteACSBinaryFile(tree, m.stream);
    return m.Contents();
}

struct Loaded {
    CountedRef<TDBBinaryFile> file;
    ACSChunkRef root;
    bool ok;
};
Loaded Load(const Bytes &bytes) {
    MemoryStream m(bytes);
    Loaded l{TDBBinaryFile::Create(), {}, false};
    l.ok = l.file->Read(m.stream);
    l.root = l.file->Root();
    return l;
}

// The whole tree as text: names, types and value bytes, children by
// position. Two trees are equal when their descriptions are.
void Describe(const ACSChunkRef &c, std::string &out, int depth) {
    ASSERT_LE(depth, kMaxTagDepth + 1);
    const int32_t count = c.ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        ACSChunkRef child = c.GetChildAt(i);
        out += std::string(size_t(depth) * 2, ' ') + "'" + S(c.GetChildName(i)) + "' " +
               std::to_string(child->Type()) + ":";
        char hex[4];
        for (uint8_t b : ValueBytes(child)) {
            std::snprintf(hex, sizeof hex, " %02x", b);
            out += hex;
        }
        out += "\n";
        if (child->Type() == ACS_TYPE_CONTAINER) Describe(child, out, depth + 1);
    }
}
std::string Describe(const ACSChunkRef &c) {
    std::string out;
    Describe(c, out, 0);
    return out;
}

ACSChunkRef Value(int32_t type, const Bytes &bytes) {
    return ACSChunkRef::Adopt(
        new TDBDataTag(type, bytes.empty() ? ACSRawDataRef() : ACSRawDataCore::Copy(bytes.data(), uint32_t(bytes.size()))));
}

// The tree of every_code.chump, built in memory.
ACSChunkRef EveryCodeTree() {
    ACSChunkRef root = TDBContainerTag::Create();
    root.SetInt("package-version", 1);
    root.SetString("kind", "archive");
    const int32_t ints[] = {7, -8};
    root->AddChild("ints", Value(ACS_TYPE_INTS, Cat({LE32(uint32_t(ints[0])), LE32(uint32_t(ints[1]))})));
    root.SetFloat("scale", 2.5f);
    root->AddChild("raw", Value(ACS_TYPE_RAW, {1, 2, 3}));
    root.SetNull("none");
    root.SetKUID("kuid", KUID(5, 100, 3));
    root.SetString("empty", "");
    ACSChunkRef box;
    box.SetInt("inner", 42);
    box.SetString("leaf", "L");
    root.SetContainer("box", box);
    ACSChunkRef nothing = TDBContainerTag::Create();
    root.SetContainer("nothing", nothing);
    root->AddChild("dup", Value(ACS_TYPE_INTS, LE32(1)));
    root->AddChild("dup", Value(ACS_TYPE_INTS, LE32(2)));
    root->AddChild(Vok::PString(), Value(ACS_TYPE_INTS, LE32(5)));
    return root;
}

// Captures the log lines written while it lives.
class ErrorCapture {
public:
    ErrorCapture() {
        testing::internal::CaptureStderr();
        Vok::Log::SetOutputStream(stderr); // the log's console copy shows the errors
    }
    std::string Text() {
        if (!done_) {
            Vok::Log::SetOutputStream(nullptr);
            text_ = testing::internal::GetCapturedStderr();
            done_ = true;
        }
        return text_;
    }
    ~ErrorCapture() { Text(); }

private:
    bool done_ = false;
    std::string text_;
};

using testutil::TempFolder;

void WriteDiskFile(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace

// ===================================================================
// KUID stream form
// ===================================================================

TEST(KUIDStream, FixtureKuid5_100_3) {
    MemoryStream out;
    KUID(5, 100, 3).WriteToStream(out.stream);
    EXPECT_EQ(out.Contents(), Fixture("kuid_5_100_3.bin"));
    EXPECT_EQ(out.Contents(), (Bytes{0x64, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x06}));

    // Its 8 bytes end exactly at the end of the stream: NULL.
    MemoryStream alone(Fixture("kuid_5_100_3.bin"));
    KUID k(1, 2, 3);
    k.ReadFromStream(alone.stream);
    EXPECT_EQ(k, KUID::Null());
    // Followed by any byte it reads back whole, and the stream stands at 8.
    MemoryStream followed(Cat({Fixture("kuid_5_100_3.bin"), {0x00}}));
    k.ReadFromStream(followed.stream);
    EXPECT_EQ(k, KUID(5, 100, 3));
    EXPECT_EQ(followed.stream.Tell(), 8);
}

TEST(KUIDStream, FixtureSequence) {
    const KUID sequence[] = {KUID(5, 100, 3), KUID(-3, 7, 127), KUID::Null(), KUID(5, 100, 0)};
    MemoryStream out;
    for (const KUID &k : sequence) k.WriteToStream(out.stream);
    EXPECT_EQ(out.Contents(), Fixture("kuids.bin"));

    MemoryStream in(Fixture("kuids.bin"));
    KUID k;
    k.ReadFromStream(in.stream);
    EXPECT_EQ(k, KUID(5, 100, 3));
    k.ReadFromStream(in.stream);
    EXPECT_EQ(k, KUID(-3, 7, 127));
    k = KUID(1, 1, 1);
    k.ReadFromStream(in.stream);
    EXPECT_EQ(k, KUID::Null());
    k.ReadFromStream(in.stream);
    EXPECT_EQ(k, KUID::Null()); // the last one ends at the end of the stream
    k = KUID(1, 1, 1);
    k.ReadFromStream(in.stream);
    EXPECT_EQ(k, KUID::Null()); // read at the end
}

TEST(KUIDStream, ShortAndEmptyStreams) {
    const Bytes fixture = Fixture("kuid_5_100_3.bin");
    for (size_t n = 0; n <= 8; ++n) {
        MemoryStream in(Bytes(fixture.begin(), fixture.begin() + long(n)));
        KUID k(1, 2, 3);
        k.ReadFromStream(in.stream);
        EXPECT_EQ(k, KUID::Null()) << n;
    }
}

TEST(KUIDStream, PackBoundariesRoundTrip) {
    const KUID cases[] = {
        KUID(0, 0, 0),           KUID(33554431, 2147483647, 0), KUID(33554431, -2147483647 - 1, 126),
        KUID(16777216, 5, 1),    KUID(-1, 7, 127),              KUID(-16777216, 1, 127),
        KUID(16777215, -1, 127), KUID(0, -1, 127),
    };
    for (const KUID &kuid : cases) {
        MemoryStream m;
        kuid.WriteToStream(m.stream);
        m.stream.WriteByte(0xAA); // so the KUID does not end the stream
        const KUID::Packed p = KUID::Pack(kuid);
        EXPECT_EQ(m.Contents(), Cat({LE32(p.word1), LE32(p.word0), {0xAA}}));
        m.stream.Seek(0, 0);
        KUID back;
        back.ReadFromStream(m.stream);
        EXPECT_EQ(back, KUID::Unpack(p.word0, p.word1));
        EXPECT_EQ(back, kuid) << kuid.userId << " " << kuid.contentId << " " << kuid.version;
    }
    // (-1, 7, 127) packs to word 0 = 0xFFFFFFFF.
    MemoryStream m;
    KUID(-1, 7, 127).WriteToStream(m.stream);
    EXPECT_EQ(m.Contents(), (Bytes{0x07, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(KUIDStream, WriteLandsAtTheLogicalPosition) {
    // After a read the read-ahead holds the rest of the stream; the write
    // must land where the reader stands.
    MemoryStream m(Bytes(16, 0xEE));
    uint32_t first = 0;
    m.stream.ReadUInt(first);
    EXPECT_GT(m.stream.ReadAheadCount(), 0);
    KUID(5, 100, 3).WriteToStream(m.stream);
    EXPECT_EQ(m.stream.Tell(), 12);
    EXPECT_EQ(m.Contents(), Cat({Bytes(4, 0xEE), Fixture("kuid_5_100_3.bin"), Bytes(4, 0xEE)}));
}

TEST(KUIDStream, ThroughAFile) {
    TempFolder dir;
    const std::string exact = dir.File("exact.bin");
    const std::string more = dir.File("more.bin");
    WriteDiskFile(exact, Fixture("kuid_5_100_3.bin"));
    WriteDiskFile(more, Fixture("kuids.bin"));
    {
        TFile f;
        ASSERT_EQ(f.Open(exact.c_str(), 32).Code(), 0);
        KUID k(1, 2, 3);
        k.ReadFromStream(f);
        EXPECT_EQ(k, KUID::Null());
    }
    {
        TFile f;
        ASSERT_EQ(f.Open(more.c_str(), 32).Code(), 0);
        KUID k;
        k.ReadFromStream(f);
        EXPECT_EQ(k, KUID(5, 100, 3));
        k.ReadFromStream(f);
        EXPECT_EQ(k, KUID(-3, 7, 127));
    }
    {
        TFile f;
        ASSERT_EQ(f.Open(dir.File("w.bin").c_str(), 257).Code(), 0);
        KUID(5, 100, 3).WriteToStream(f);
        f.Close();
        std::ifstream in(dir.File("w.bin"), std::ios::binary);
        const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(b, Fixture("kuid_5_100_3.bin"));
    }
}

// ===================================================================
// Reading and writing the fixtures
// ===================================================================

TEST(ACSFileFixtures, EveryCodeReads) {
    Loaded l = Load(Fixture("every_code.chump"));
    ASSERT_TRUE(l.ok);
    ACSChunkRef root = l.root;
    ASSERT_FALSE(root.IsNull());
    EXPECT_EQ(l.file->Version(), 1u);
    EXPECT_EQ(l.file->BodySize(), 226);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(l.file->Body()) % 16, 0u); // held 16-byte aligned
    EXPECT_EQ(root.ChildCount(), 13);
    EXPECT_EQ(root.GetInt("package-version", 0), 1);
    EXPECT_EQ(root.GetChildType("kind"), ACS_TYPE_STRING);
    EXPECT_EQ(S(root.GetString("kind")), "archive");
    EXPECT_EQ(ValueBytes(root.GetChild("kind")), Cat({Text("archive"), {0}}));
    EXPECT_EQ(root.GetChildType("ints"), ACS_TYPE_INTS);
    EXPECT_EQ(S(root.GetString("ints")), "7,-8");
    EXPECT_EQ(root.GetChildType("scale"), ACS_TYPE_FLOATS);
    EXPECT_FLOAT_EQ(root.GetFloat("scale", 0), 2.5f);
    EXPECT_EQ(root.GetChildType("raw"), ACS_TYPE_RAW);
    EXPECT_EQ(ValueBytes(root.GetChild("raw")), (Bytes{1, 2, 3}));
    EXPECT_EQ(root.GetChildType("none"), ACS_TYPE_NONE);
    EXPECT_FALSE(root.HasChild("none"));
    EXPECT_EQ(root.GetChildType("kuid"), ACS_TYPE_KUID);
    EXPECT_EQ(root.GetKUID("kuid", KUID()), KUID(5, 100, 3));
    EXPECT_EQ(root.GetChildType("empty"), ACS_TYPE_STRING);
    EXPECT_EQ(root.GetChild("empty")->DataSize(), 0u);
    ACSChunkRef box = root.GetContainer("box");
    ASSERT_FALSE(box.IsEmpty());
    EXPECT_EQ(box.ChildCount(), 2);
    EXPECT_EQ(box.GetInt("inner", 0), 42);
    EXPECT_EQ(S(box.GetString("leaf")), "L");
    EXPECT_EQ(root.GetContainer("nothing").ChildCount(), 0);
    // Two children named "dup", each with its own value; a name lookup
    // finds the first.
    EXPECT_EQ(S(root.GetChildName(10)), "dup");
    EXPECT_EQ(S(root.GetChildName(11)), "dup");
    EXPECT_EQ(ValueBytes(root.GetChildAt(10)), LE32(1));
    EXPECT_EQ(ValueBytes(root.GetChildAt(11)), LE32(2));
    EXPECT_EQ(root.GetInt("dup", 0), 1);
    // The record without a name.
    EXPECT_EQ(root.GetChildName(12).GetNode(), nullptr);
    EXPECT_EQ(ValueBytes(root.GetChildAt(12)), LE32(5));
    EXPECT_FALSE(root.IsModified());
    // The in-memory tree describes the same.
    EXPECT_EQ(Describe(root), Describe(EveryCodeTree()));
}

TEST(ACSFileFixtures, EveryCodeWrites) {
    const Bytes fixture = Fixture("every_code.chump");
    // The in-memory tree.
    EXPECT_EQ(Written(EveryCodeTree()), fixture);
    // The loaded view, and a deep copy of it: children of one name are
    // written by position, each with its own value.
    Loaded l = Load(fixture);
    EXPECT_EQ(Written(l.root), fixture);
    ACSChunkRef copy;
    copy.CopyContainer(l.root);
    EXPECT_EQ(Written(copy), fixture);
}

TEST(ACSFileFixtures, PackageVersionAndKindRecords) {
    ACSChunkRef tree;
    tree.SetInt("package-version", 1);
    tree.SetString("kind", "archive");
    const Bytes packageVersion = {0x16, 0x00, 0x00, 0x00, 0x10, 'p', 'a', 'c', 'k', 'a', 'g', 'e', '-',
                                  'v',  'e',  'r',  's',  'i',  'o', 'n', 0x00, 0x01, 0x01, 0x00, 0x00, 0x00};
    const Bytes kind = {0x0F, 0x00, 0x00, 0x00, 0x05, 'k', 'i', 'n', 'd', 0x00,
                        0x03, 'a',  'r',  'c',  'h',  'i', 'v', 'e', 0x00};
    EXPECT_EQ(Written(tree), Cat({{0x41, 0x43, 0x53, 0x24, 1, 0, 0, 0, 0, 0, 0, 0, 45, 0, 0, 0}, packageVersion, kind}));
    // One record on its own.
    MemoryStream m;
    EXPECT_TRUE(WriteACSRecord(tree.GetChild("package-version"), "package-version", m.stream));
    EXPECT_EQ(m.Contents(), packageVersion);
    MemoryStream children;
    WriteACSChildRecords(tree, children.stream);
    EXPECT_EQ(children.Contents(), Cat({packageVersion, kind}));
}

TEST(ACSFileFixtures, OtherCodesRead) {
    Loaded l = Load(Fixture("other_codes.chump"));
    ASSERT_TRUE(l.ok);
    ACSChunkRef root = l.root;
    EXPECT_EQ(root.ChildCount(), 5); // the 3 spare bytes are ignored
    // Code 12: the value starts at the next multiple of 16 from the body's
    // start (body offset 16).
    ACSChunkRef aligned = root.GetChild("aligned");
    EXPECT_EQ(aligned->Type(), ACS_TYPE_RAW);
    EXPECT_EQ(ValueBytes(aligned), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(static_cast<const uint8_t *>(aligned->Data()), l.file->Body() + 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned->Data()) % 16, 0u);
    // Padding larger than the payload: an empty value.
    ACSChunkRef short12 = root.GetChild("short12");
    EXPECT_EQ(short12->Type(), ACS_TYPE_RAW);
    EXPECT_EQ(short12->DataSize(), 0u);
    // Code 7, an unknown code and code 11: type 0, no bytes.
    for (const char *name : {"code7", "code200", "code11"}) {
        EXPECT_EQ(root.GetChildType(name), ACS_TYPE_NONE) << name;
        EXPECT_EQ(root.GetChild(name)->DataSize(), 0u) << name;
        EXPECT_FALSE(root.HasChild(name)) << name;
    }
    EXPECT_EQ(S(root.GetChildName(4)), "code11");
}

TEST(ACSFileFixtures, OtherCodesWrite) {
    Loaded l = Load(Fixture("other_codes.chump"));
    const Bytes written = Written(l.root);
    EXPECT_EQ(written, Fixture("other_codes_written.chump"));
    Loaded back = Load(written);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(Describe(back.root), Describe(l.root));
}

TEST(ACSFileFixtures, EmptyFile) {
    const Bytes fixture = Fixture("empty.chump");
    ASSERT_EQ(fixture.size(), 16u);
    // A container without children, an empty handle and a value chunk
    // (which has no children) all give the 16-byte file.
    EXPECT_EQ(Written(TDBContainerTag::Create()), fixture);
    EXPECT_EQ(Written(ACSChunkRef()), fixture);
    EXPECT_EQ(Written(Value(ACS_TYPE_INTS, LE32(3))), fixture);
    // It reads back as the null chunk; the stream stands after it.
    MemoryStream m(fixture);
    CountedRef<TDBBinaryFile> file = TDBBinaryFile::Create();
    EXPECT_FALSE(file->Read(m.stream));
    EXPECT_TRUE(IsSharedNullChunk(file->Root().GetPointer()));
    EXPECT_EQ(file->BodySize(), 0);
    EXPECT_EQ(m.stream.Tell(), 16);
}

TEST(ACSFileFixtures, Version0Strings) {
    const Bytes fixture = Fixture("v0_strings.chump");
    Loaded l = Load(fixture);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.file->Version(), 0u);
    ACSChunkRef root = l.root;
    // Windows-1252 to UTF-8; text and exactly one NUL.
    EXPECT_EQ(ValueBytes(root.GetChild("cafe")), (Bytes{0x63, 0x61, 0x66, 0xC3, 0xA9, 0x00}));
    EXPECT_EQ(ValueBytes(root.GetChild("euro")), (Bytes{0xE2, 0x82, 0xAC, 0x20, 0x35, 0x00}));
    EXPECT_EQ(ValueBytes(root.GetChild("plain")), (Bytes{0x61, 0x62, 0x00}));
    EXPECT_EQ(ValueBytes(root.GetChild("nonul")), (Bytes{0x61, 0xC3, 0xA9, 0x00}));
    EXPECT_EQ(S(root.GetString("cafe")), "caf\xC3\xA9");
    // Written again, the file is version 1 with the converted text.
    EXPECT_EQ(Written(root), Fixture("v0_strings_written.chump"));

    // The same body in a version-1 file is served unchanged.
    Bytes v1 = fixture;
    v1[4] = 1;
    Loaded l1 = Load(v1);
    ASSERT_TRUE(l1.ok);
    EXPECT_EQ(ValueBytes(l1.root.GetChild("cafe")), (Bytes{0x63, 0x61, 0x66, 0xE9, 0x00}));
    EXPECT_EQ(ValueBytes(l1.root.GetChild("euro")), (Bytes{0x80, 0x20, 0x35, 0x00}));
    EXPECT_EQ(ValueBytes(l1.root.GetChild("nonul")), (Bytes{0x61, 0xE9}));
    EXPECT_EQ(S(l1.root.GetString("nonul")), "a\xE9"); // bounded by the byte count
}

TEST(ACSFileFixtures, Version0SetterReplacesAConvertedString) {
    Loaded l = Load(Fixture("v0_strings.chump"));
    l.root.SetString("cafe", "new");
    EXPECT_EQ(S(l.root.GetString("cafe")), "new");
    EXPECT_EQ(l.root.ChildCount(), 4);
    EXPECT_TRUE(l.root.IsModified());
    const Bytes written = Written(l.root);
    Loaded back = Load(written);
    EXPECT_EQ(S(back.root.GetString("cafe")), "new");
    EXPECT_EQ(S(back.root.GetChildName(3)), "cafe"); // a replaced tag moves to the end
    EXPECT_EQ(S(back.root.GetString("euro")), "\xE2\x82\xAC 5");
}

TEST(ACSFileFixtures, FilesFollowedByOtherData) {
    const Bytes fixture = Fixture("followed.bin");
    MemoryStream m(fixture);
    CountedRef<TDBBinaryFile> a = TDBBinaryFile::Create();
    ASSERT_TRUE(a->Read(m.stream));
    EXPECT_EQ(m.stream.Tell(), 28);
    EXPECT_EQ(a->Root().GetInt("a", 0), 1);
    CountedRef<TDBBinaryFile> b = TDBBinaryFile::Create();
    EXPECT_FALSE(b->Read(m.stream));
    EXPECT_TRUE(IsSharedNullChunk(b->Root().GetPointer()));
    EXPECT_EQ(m.stream.Tell(), 44);
    CountedRef<TDBBinaryFile> c = TDBBinaryFile::Create();
    ASSERT_TRUE(c->Read(m.stream));
    EXPECT_EQ(m.stream.Tell(), 70);
    EXPECT_EQ(S(c->Root().GetString("b")), "x");
    uint8_t tail[4] = {};
    EXPECT_EQ(m.stream.Read(tail, 4), 4u);
    EXPECT_EQ(Bytes(tail, tail + 4), Text("TAIL"));

    // Writing the same sequence gives the same bytes.
    MemoryStream out;
    ACSChunkRef first;
    first.SetInt("a", 1);
    ACSChunkRef third;
    third.SetString("b", "x");
    WriteACSBinaryFile(first, out.stream);
    WriteACSBinaryFile(ACSChunkRef(), out.stream);
    WriteACSBinaryFile(third, out.stream);
    out.stream.Write("TAIL", 4);
    EXPECT_EQ(out.Contents(), fixture);
}

TEST(ACSFileFixtures, FileFollowedByLotsOfDataThroughAFile) {
    // Through a TFile, whose read-ahead reaches past the body: the next
    // reader still starts right after it.
    TempFolder dir;
    const std::string path = dir.File("embedded.bin");
    Bytes after(10000);
    for (size_t i = 0; i < after.size(); ++i) after[i] = uint8_t(i * 7);
    const Bytes every = Fixture("every_code.chump");
    WriteDiskFile(path, Cat({LE32(0xCEEBA2DB), every, Fixture("v0_strings.chump"), after}));
    TFile f;
    ASSERT_EQ(f.Open(path.c_str(), 32).Code(), 0);
    uint32_t magic = 0;
    f.ReadUInt(magic);
    EXPECT_EQ(magic, 0xCEEBA2DBu);
    CountedRef<TDBBinaryFile> one = TDBBinaryFile::Create();
    ASSERT_TRUE(one->Read(f));
    EXPECT_EQ(f.Tell(), int32_t(4 + every.size()));
    CountedRef<TDBBinaryFile> two = TDBBinaryFile::Create();
    ASSERT_TRUE(two->Read(f));
    EXPECT_EQ(S(two->Root().GetString("cafe")), "caf\xC3\xA9");
    Bytes rest(after.size());
    EXPECT_EQ(f.Read(rest.data(), uint32_t(rest.size())), uint32_t(after.size()));
    EXPECT_EQ(rest, after);
    EXPECT_EQ(Describe(one->Root()), Describe(EveryCodeTree()));
}

TEST(ACSFileFixtures, WriteAndReadThroughAFile) {
    TempFolder dir;
    const std::string path = dir.File("config.chump");
    {
        TFile f;
        ASSERT_EQ(f.Open(path.c_str(), 257).Code(), 0);
        WriteACSBinaryFile(EveryCodeTree(), f);
        EXPECT_EQ(f.GetError(), 0);
    }
    std::ifstream in(path, std::ios::binary);
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(b, Fixture("every_code.chump"));
    TFile f;
    ASSERT_EQ(f.Open(path.c_str(), 32).Code(), 0);
    CountedRef<TDBBinaryFile> file = TDBBinaryFile::Create();
    ASSERT_TRUE(file->Read(f));
    EXPECT_EQ(Describe(file->Root()), Describe(EveryCodeTree()));
}

// ===================================================================
// Reading: headers and damaged files
// ===================================================================

TEST(ACSFileRead, HeaderCases) {
    const Bytes body = Rec("x", 1, LE32(9));
    const Bytes whole = File(body);
    struct Case {
        const char *what;
        Bytes bytes;
        bool ok;
        int32_t endsAt; // the stream's position afterwards; -1: not checked
    };
    const Case cases[] = {
        {"good", File(body), true, 28},
        {"version 0", File(body, 0), true, 28},
        {"version 2", File(body, 2), false, 28},
        {"version 0xFFFFFFFF", File(body, 0xFFFFFFFF), false, 28},
        {"reserved is ignored", Cat({Text("ACS$"), LE32(1), LE32(0xDEADBEEF), LE32(12), body}), true, 28},
        {"wrong magic", Cat({Text("ACS#"), LE32(1), LE32(0), LE32(12), body}), false, 16},
        {"lower-case magic", Cat({Text("acs$"), LE32(1), LE32(0), LE32(12), body}), false, 16},
        {"body size 0", Cat({Header(1, 0), body}), false, 16},
        {"negative body size", Cat({Header(1, 0xFFFFFFF6), body}), false, 16},
        {"body size INT32_MAX", Cat({Header(1, 0x7FFFFFFF), body}), false, -1},
        {"one byte short", Cat({Header(1, 11), body}), false, 27},
        {"no body", Header(1, 10), false, -1},
        {"header cut", Bytes(whole.begin(), whole.begin() + 15), false, -1},
        {"nothing", {}, false, -1},
        {"body of 5 bytes", File(Bytes(5, 0xAB)), true, 21},
        {"record does not fit", File(Cat({LE32(11), Bytes{2, 'x', 0, 1, 9, 0, 0, 0}})), false, 28},
        {"spare 6 bytes", File(Cat({body, Bytes(6, 0)})), false, 34},
    };
    for (const Case &c : cases) {
        MemoryStream m(c.bytes);
        CountedRef<TDBBinaryFile> file = TDBBinaryFile::Create();
        EXPECT_EQ(file->Read(m.stream), c.ok) << c.what;
        if (c.endsAt >= 0) {
            EXPECT_EQ(m.stream.Tell(), c.endsAt) << c.what;
        }
        ACSChunkRef root = file->Root();
        if (c.ok) {
            EXPECT_FALSE(IsSharedNullChunk(root.GetPointer())) << c.what;
        } else {
            EXPECT_TRUE(IsSharedNullChunk(root.GetPointer())) << c.what;
            EXPECT_EQ(file->BodySize(), 0) << c.what;
        }
    }
}

TEST(ACSFileRead, AnotherReadReplacesTheBody) {
    CountedRef<TDBBinaryFile> file = TDBBinaryFile::Create();
    MemoryStream first(File(Rec("one", 1, LE32(1))));
    ASSERT_TRUE(file->Read(first.stream));
    ACSChunkRef oldRoot = file->Root();
    oldRoot.SetInt("added", 5);
    // A failed read leaves no body; views of the old one stay valid.
    MemoryStream bad(Header(1, 0));
    EXPECT_FALSE(file->Read(bad.stream));
    EXPECT_TRUE(IsSharedNullChunk(file->Root().GetPointer()));
    EXPECT_EQ(oldRoot.GetInt("one", 0), 1);
    MemoryStream second(File(Rec("two", 1, LE32(2))));
    ASSERT_TRUE(file->Read(second.stream));
    ACSChunkRef root = file->Root();
    EXPECT_EQ(root.ChildCount(), 1);
    EXPECT_EQ(root.GetInt("two", 0), 2);
    EXPECT_FALSE(root.HasChild("one"));
}

namespace {
Bytes Nested(int depth) {
    Bytes inner = Rec("v", 1, LE32(1));
    for (int i = 0; i < depth; ++i) inner = Rec("c", 0, inner);
    return inner;
}
int CountLevels(ACSChunkRef c) {
    int levels = 0;
    for (;;) {
        ACSChunkRef next = c.GetContainer("c");
        if (next.IsEmpty()) return levels;
        ++levels;
        c = next;
    }
}
} // namespace

TEST(ACSFileRead, NestingDepthLimit) {
    Loaded ok = Load(File(Nested(kMaxTagDepth)));
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(CountLevels(ok.root), kMaxTagDepth);
    // And written back it is the same file.
    EXPECT_EQ(Written(ok.root), File(Nested(kMaxTagDepth)));
    Loaded deeper = Load(File(Nested(kMaxTagDepth + 1)));
    EXPECT_FALSE(deeper.ok);
    EXPECT_TRUE(IsSharedNullChunk(deeper.root.GetPointer()));
    EXPECT_FALSE(Load(File(Nested(2000))).ok);
}

// Every cut and every changed byte of a good file gives a null root or a
// tree that can be walked completely and written back into a file that
// reads as the same tree.
namespace {
void ExpectNullOrValid(const Bytes &bytes, const std::string &what) {
    MemoryStream m(bytes);
    CountedRef<TDBBinaryFile> file = TDBBinaryFile::Create();
    const bool ok = file->Read(m.stream);
    ACSChunkRef root = file->Root();
    if (!ok) {
        ASSERT_TRUE(IsSharedNullChunk(root.GetPointer())) << what;
        return;
    }
    ASSERT_EQ(root->Type(), ACS_TYPE_CONTAINER) << what;
    ASSERT_LE(m.stream.Tell(), int32_t(bytes.size())) << what;
    const std::string tree = Describe(root);
    const Bytes again = Written(root);
    Loaded back = Load(again);
    if (root.ChildCount() == 0) {
        EXPECT_FALSE(back.ok) << what; // nothing to write: the empty file
        return;
    }
    ASSERT_TRUE(back.ok) << what;
    EXPECT_EQ(Describe(back.root), tree) << what;
    EXPECT_EQ(Written(back.root), again) << what;
}
} // namespace

TEST(ACSFileRead, MalformedInputTruncatedAtEveryLength) {
    for (const char *name : {"every_code.chump", "other_codes.chump", "v0_strings.chump"}) {
        const Bytes good = Fixture(name);
        for (size_t n = 0; n <= good.size(); ++n)
            ExpectNullOrValid(Bytes(good.begin(), good.begin() + long(n)), std::string(name) + " cut at " +
                                                                                std::to_string(n));
        // The header claims less than the file holds: the body is cut.
        for (uint32_t claimed = 1; claimed < good.size() - 16; ++claimed) {
            Bytes cut = good;
            const Bytes size = LE32(claimed);
            std::copy(size.begin(), size.end(), cut.begin() + 12);
            ExpectNullOrValid(cut, std::string(name) + " body size " + std::to_string(claimed));
        }
    }
}

TEST(ACSFileRead, MalformedInputFlippedBytes) {
    for (const char *name : {"every_code.chump", "other_codes.chump", "v0_strings.chump"}) {
        const Bytes good = Fixture(name);
        for (size_t i = 0; i < good.size(); ++i)
            for (uint8_t mask : {0x01, 0x02, 0x10, 0x80, 0xFF}) {
                Bytes bad = good;
                bad[i] ^= mask;
                ExpectNullOrValid(bad, std::string(name) + " byte " + std::to_string(i) + " ^ " + std::to_string(mask));
            }
        // Bytes set to the values that matter to the format.
        for (size_t i = 16; i < good.size(); ++i)
            for (uint8_t value : {0x00, 0x05, 0x06, 0x0C, 0x0D, 0x7F, 0xFE, 0xFF}) {
                Bytes bad = good;
                bad[i] = value;
                ExpectNullOrValid(bad, std::string(name) + " byte " + std::to_string(i) + " = " + std::to_string(value));
            }
    }
}

TEST(ACSFileRead, HugeRecordSizesAndNameLengths) {
    const Bytes cases[] = {
        Cat({LE32(0xFFFFFFFF), Bytes{2, 'a', 0, 1, 1, 0, 0, 0}}),
        Cat({LE32(0xFFFFFFFC), Bytes{2, 'a', 0, 1, 1, 0, 0, 0}}),
        Cat({LE32(0x80000000), Bytes{2, 'a', 0, 1, 1, 0, 0, 0}}),
        Cat({LE32(7), Bytes{0xFF, 'a', 0, 1, 1, 0, 0, 0}}),
        Cat({LE32(1), Bytes{0, 1, 1, 0, 0, 0}}),
        Rec("box", 0, Cat({LE32(0xFFFFFFF0), Bytes{2, 'a', 0, 0}})),
        Rec("box", 0, Cat({LE32(100), Bytes{2, 'a', 0, 0}})),
    };
    for (const Bytes &body : cases) ExpectNullOrValid(File(body), "case");
}

// A body of more than one read piece (256 KB) is checked piece by piece
// while it is read: a record whose head lies across the end of the first
// piece, a damaged record in a later piece and the end of a container that
// lies in a later piece are each judged as the whole-body check judges them.
TEST(ACSFileRead, BodyLongerThanOneReadPiece) {
    // "c" holds 1400 records of 211 bytes (a 200-byte name and an int), but
    // record 1242 holds two ints; "z" follows "c". Record k of "c" starts at
    // 8 + 211 k (4 more behind record 1242): record 1242 starts at 262,070
    // and its code byte lies at 262,276, behind the piece end at 262,144.
    // Its payload would be a damaged record if the code byte were taken for
    // a container's.
    const std::string longName(200, 'n');
    Bytes inner;
    for (uint32_t i = 0; i < 1400; ++i) {
        const Bytes r = Rec(longName, TAG_RECORD_INTS, i == 1242 ? Cat({LE32(0xFFFF), LE32(0)}) : LE32(i));
        inner.insert(inner.end(), r.begin(), r.end());
    }
    const Bytes good = Cat({Rec("c", TAG_RECORD_CONTAINER, inner), Rec("z", TAG_RECORD_INTS, LE32(7))});
    ASSERT_EQ(good.size(), 8 + 1400 * 211 + 4 + 12u);
    const size_t straddling = 8 + 1242 * 211, last = 8 + 1399 * 211 + 4, z = 8 + 1400 * 211 + 4;
    struct Case {
        const char *what;
        size_t at;      // where a size field is changed
        uint32_t value; // the new size
        bool ok;
    };
    const Case cases[] = {
        {"sound", 0, 4 + 1400 * 211 + 4, true},
        {"record across the piece end: size beyond the range", straddling, 0x00FFFFFF, false},
        {"record across the piece end: size below its name", straddling, 100, false},
        {"last record of c reaches past c (but not past the body)", last, 208, false},
        {"record behind c reaches past the body", z, 9, false},
    };
    for (const Case &c : cases) {
        Bytes body = good;
        const Bytes size = LE32(c.value);
        std::copy(size.begin(), size.end(), body.begin() + long(c.at));
        EXPECT_EQ(TDBBinaryFile::CheckStructure(body.data(), uint32_t(body.size())), c.ok) << c.what;
        MemoryStream m(File(body));
        CountedRef<TDBBinaryFile> file = TDBBinaryFile::Create();
        EXPECT_EQ(file->Read(m.stream), c.ok) << c.what;
        EXPECT_EQ(m.stream.Tell(), int32_t(16 + body.size())) << c.what; // read to its end all the same
        if (!c.ok) continue;
        ACSChunkRef root = file->Root();
        ASSERT_EQ(root.ChildCount(), 2);
        EXPECT_EQ(root.GetContainer("c").ChildCount(), 1400);
        EXPECT_EQ(root.GetInt("z", 0), 7);
    }
}

// ===================================================================
// Writing
// ===================================================================

TEST(ACSFileWrite, NameLengthLimit) {
    const std::string name254(254, 'n');
    const std::string name255(255, 'm');
    const std::string name300(300, 'o');
    ACSChunkRef tree;
    tree.SetInt("a", 1);
    tree.SetInt(name254.c_str(), 2);
    tree.SetInt(name255.c_str(), 3);
    tree.SetInt(name300.c_str(), 4);
    tree.SetInt("z", 5);
    ErrorCapture log;
    const Bytes written = Written(tree);
    const std::string err = log.Text();
    // The 254-byte name is written (its length byte is 255); the longer
    // names are left out and reported.
    EXPECT_EQ(written, File(Cat({Rec("a", 1, LE32(1)), Rec(name254, 1, LE32(2)), Rec("z", 1, LE32(5))})));
    EXPECT_EQ(written[16 + 12 + 4], 0xFF);
    EXPECT_NE(err.find("WriteACSRecord> tag name of 255 bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("WriteACSRecord> tag name of 300 bytes"), std::string::npos) << err;
    Loaded back = Load(written);
    EXPECT_EQ(back.root.GetInt(name254.c_str(), 0), 2);
    EXPECT_EQ(back.root.ChildCount(), 3);

    MemoryStream m;
    ErrorCapture again;
    EXPECT_FALSE(WriteACSRecord(tree.GetChild(name255.c_str()), name255.c_str(), m.stream));
    EXPECT_TRUE(m.Contents().empty());
    EXPECT_NE(again.Text().find("WriteACSRecord>"), std::string::npos);
}

TEST(ACSFileWrite, TypeToCodeTable) {
    struct Case {
        int32_t type;
        Bytes value;
        uint8_t code;
        Bytes payload;
    };
    const Case cases[] = {
        {ACS_TYPE_NONE, {}, 5, {}},
        {ACS_TYPE_RAW, {9, 8}, 4, {9, 8}},
        {ACS_TYPE_FLOATS, {0, 0, 0x80, 0x3F}, 2, {0, 0, 0x80, 0x3F}},
        {ACS_TYPE_STRING, {'h', 'i', 0}, 3, {'h', 'i', 0}},
        {ACS_TYPE_STRING, {'h', 'i'}, 3, {'h', 'i'}}, // the bytes as they are
        {5, {'y', 0}, 3, {'y', 0}},
        {ACS_TYPE_INTS, {1, 0, 0, 0, 2, 0, 0, 0}, 1, {1, 0, 0, 0, 2, 0, 0, 0}},
        {ACS_TYPE_KUID, {5, 0, 0, 6, 100, 0, 0, 0}, 13, {5, 0, 0, 6, 100, 0, 0, 0}},
        {8, {7, 7}, 5, {7, 7}},
        {1000, {}, 5, {}},
        {-1, {1}, 5, {1}},
    };
    for (const Case &c : cases) {
        ACSChunkRef tree = TDBContainerTag::Create();
        tree->AddChild("t", Value(c.type, c.value));
        EXPECT_EQ(Written(tree), File(Rec("t", c.code, c.payload))) << c.type;
    }
    // The shared null chunk, a container value.
    ACSChunkRef tree = TDBContainerTag::Create();
    tree->AddChild("n", GetNullChunk());
    tree->AddChild("c", TDBContainerTag::Create());
    EXPECT_EQ(Written(tree), File(Cat({Rec("n", 5, {}), Rec("c", 0, {})})));
}

TEST(ACSFileWrite, DuplicateNamesByPosition) {
    ACSChunkRef tree = TDBContainerTag::Create();
    tree->AddChild("k", Value(ACS_TYPE_INTS, LE32(1)));
    ACSChunkRef box = TDBContainerTag::Create();
    box.SetString("s", "x");
    tree->AddChild("k", box);
    tree->AddChild("k", Value(ACS_TYPE_STRING, {'z', 0}));
    const Bytes expected = File(Cat({Rec("k", 1, LE32(1)), Rec("k", 0, Rec("s", 3, {'x', 0})), Rec("k", 3, {'z', 0})}));
    EXPECT_EQ(Written(tree), expected);
    Loaded l = Load(expected);
    EXPECT_EQ(Written(l.root), expected);
}

TEST(ACSFileWrite, LoadedTreeWithChanges) {
    const Bytes original = File(Cat({Rec("a", 1, LE32(1)), Rec("dup", 1, LE32(2)), Rec("dup", 1, LE32(3)),
                                     Rec("box", 0, Rec("in", 1, LE32(4)))}));
    Loaded l = Load(original);
    ASSERT_TRUE(l.ok);
    // Remove the first "dup", replace "a", add to the inner container.
    l.root.RemoveChild("dup");
    l.root.SetInt("a", 10);
    ACSChunkRef box = l.root.GetContainer("box");
    box.SetString("new", "n");
    EXPECT_TRUE(l.root.IsModified());
    const Bytes expected = File(Cat({Rec("dup", 1, LE32(3)), Rec("box", 0, Cat({Rec("in", 1, LE32(4)), Rec("new", 3, {'n', 0})})),
                                     Rec("a", 1, LE32(10))}));
    EXPECT_EQ(Written(l.root), expected);
    // The body itself is unchanged.
    EXPECT_EQ(Bytes(l.file->Body(), l.file->Body() + l.file->BodySize()), Bytes(original.begin() + 16, original.end()));
}

TEST(ACSFileWrite, DeepTreesAreCutAtTheLimit) {
    // A chain of containers deeper than a reader follows, a value at every
    // level.
    ACSChunkRef root;
    root.SetInt("v", 0);
    ACSChunkRef level = root;
    for (int i = 1; i < kMaxTagDepth + 20; ++i) {
        ACSChunkRef next;
        next.SetInt("v", i);
        level.SetContainer("c", next);
        level = next;
    }
    ErrorCapture log;
    const Bytes written = Written(root);
    EXPECT_NE(log.Text().find("WriteACSBinaryFile>"), std::string::npos);
    Loaded back = Load(written);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(CountLevels(back.root), kMaxTagDepth);
    ACSChunkRef c = back.root;
    for (int i = 0; i < kMaxTagDepth; ++i) c = c.GetContainer("c");
    EXPECT_EQ(c.GetInt("v", -1), kMaxTagDepth); // the deepest level keeps its values

    // A tree that contains itself ends as well.
    ACSChunkRef loop;
    loop.SetInt("v", 1);
    loop->AddChild("c", loop);
    ErrorCapture log2;
    Loaded loopBack = Load(Written(loop));
    EXPECT_NE(log2.Text().find("WriteACSBinaryFile>"), std::string::npos);
    ASSERT_TRUE(loopBack.ok);
    EXPECT_EQ(CountLevels(loopBack.root), kMaxTagDepth);
    loop.RemoveChild("c"); // break the cycle so the tree can go
}

TEST(ACSFileWrite, WritesAtTheStreamsPosition) {
    // After reading part of a stream the file is written where the reader
    // stands, and the stream ends up at the file's end.
    MemoryStream m(Bytes(64, 0xCC));
    uint32_t skip = 0;
    m.stream.ReadUInt(skip);
    ACSChunkRef tree;
    tree.SetInt("a", 1);
    WriteACSBinaryFile(tree, m.stream);
    const Bytes file = File(Rec("a", 1, LE32(1)));
    EXPECT_EQ(m.stream.Tell(), int32_t(4 + file.size()));
    EXPECT_EQ(m.Contents(), Cat({Bytes(4, 0xCC), file, Bytes(64 - 4 - file.size(), 0xCC)}));
}

TEST(ACSFileWrite, NamesWithHighBytesAndEmptyNames) {
    ACSChunkRef tree = TDBContainerTag::Create();
    tree->AddChild("caf\xC3\xA9", Value(ACS_TYPE_INTS, LE32(1)));
    tree->AddChild("", Value(ACS_TYPE_INTS, LE32(2)));
    const Bytes expected =
        File(Cat({Rec("caf\xC3\xA9", 1, LE32(1)), Cat({LE32(6), Bytes{0, 1}, LE32(2)})}));
    EXPECT_EQ(Written(tree), expected);
    Loaded l = Load(expected);
    EXPECT_EQ(l.root.GetInt("caf\xC3\xA9", 0), 1);
    EXPECT_EQ(l.root.GetInt("", 0), 2);
}
