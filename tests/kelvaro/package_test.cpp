// Content packages: the name rules, the package bytes against hand-computed
// fixtures, packing of asset folders, the header check, the files checksum,
// the dependency collector, and extraction of damaged and hostile trees.
#include "common/hex_bytes.h"
#include "common/temp_folder.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/DpxCommands.h"
#include "kelvaro/Package.h"
#include "kelvaro/PackageInstall.h"
#include "kelvaro/assetdb/Ownership.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Vok::PString;

using testutil::HexBytes;

// Reads the whole file as raw bytes. A path that cannot be opened gives an empty vector rather
// than an error, so comparisons against a file that should not exist fail plainly instead of
// throwing.
Bytes ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the parent folders first, so one call can write a nested path such as
// "asset/sub/deep.tga". An existing file is truncated and rewritten, because the ofstream opens in
// its default truncating mode.
void WriteBytes(const std::string &path, const Bytes &data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

// Writes the characters of text exactly, with no line-end translation, so "\r\n" in a config
// reaches the disk as two bytes.
void WriteText(const std::string &path, const std::string &text) { WriteBytes(path, Bytes(text.begin(), text.end())); }

// A PString can convert to a null pointer. Mapping that to "" lets EXPECT_STREQ, stream output and
// string concatenation take any result. The pointer returned belongs to s and is valid only while
// s lives.
const char *TextOf(const PString &s) {
    const char *t = s;
    return t ? t : "";
}

// Returns a std::string copy rather than a pointer. EXPECT_EQ then compares text instead of
// addresses, and the text outlives the temporary string that ChecksumText, EscapeText or JoinKUIDs
// returned.
std::string TextOf(const Vok::String &s) {
    const char *t = s;
    return t ? t : "";
}

// Every message text of the log, one per line, for looking at failures.
std::string Messages(ResultsLog &log) {
    // Messages are joined in log order, each ended by a newline. A log holding one message
    // therefore reads exactly "key\n", which the too-large test compares against.
    std::string out;
    for (auto p = log.GetMessages().Begin(); !p.IsEnd(); ++p) {
        out += TextOf(p->text);
        out += "\n";
    }
    return out;
}

// Searches the joined text for a substring, so a message key still matches when the message
// carries parameters or follows other messages.
bool LogHas(ResultsLog &log, const char *text) { return Messages(log).find(text) != std::string::npos; }

// Everything below a folder, as relative paths.
std::vector<std::string> Tree(const std::string &root) {
    // Uses the error_code form so that a missing root gives an empty list instead of an exception.
    // That is how tests assert that nothing was written at all.
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(fs::relative(it->path(), root).string());
    // Sorted so that comparisons do not depend on directory iteration order. Folders appear as
    // entries of their own, for example "asset" before "asset/old.txt".
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------------------
// Name rules

TEST(PackageNames, ValidFileNames) {
    // Each row pairs a candidate file name with the validity expected of it.
    const struct {
        const char *name;
        bool valid;
    } cases[] = {
        {"a.txt", true},        {"A b $&'()+,-._~.tga", true}, {"x~", true},       {"", false},
        {" a.txt", false},      {"a.txt ", false},             {".hidden", false}, {"~temp.txt", false},
        {"..", false},          {"a%b.txt", false},            {"a/b.txt", false}, {"a\\b.txt", false},
        {"c:x.txt", false},     {"caf\xc3\xa9.txt", false},    {"tab\t.txt", false},
    };
    // The rows show the rules. Leading or trailing spaces, a leading '.' or '~', '%', either
    // slash, ':', bytes above ASCII and control characters are refused. The listed punctuation is
    // accepted, and so is a '~' at the end.
    for (const auto &c : cases) EXPECT_EQ(IsValidPackageFileName(c.name), c.valid) << "'" << c.name << "'";
    // A null name is answered as invalid rather than dereferenced.
    EXPECT_FALSE(IsValidPackageFileName(nullptr));
}

TEST(PackageNames, IgnoredFiles) {
    // Each row pairs a file name with whether packing should skip it silently as an ignored file.
    const struct {
        const char *name;
        bool ignored;
    } cases[] = {
        {"thumbs.db", true}, {"Thumbs.DB", true}, {"PSPBRWSE.JBF", true}, {"x.imw", true},  {"x.gmw", true},
        {".gmw", true},      {"x.GMW", false},    {"x.doc", false},       {"thumbs.dbx", false}, {"gmw", false},
    };
    // The fixed names match in any case ("Thumbs.DB", "PSPBRWSE.JBF"). The ".gmw" and ".imw"
    // suffixes match only in lower case ("x.GMW" is not ignored), and a bare ".gmw" still counts.
    // Names that merely contain these, such as "thumbs.dbx" or "gmw", are not ignored.
    for (const auto &c : cases) EXPECT_EQ(IsIgnoredFile(c.name), c.ignored) << c.name;
}

TEST(PackageNames, PackableExtensions) {
    // Every extension packing accepts. Each is tried behind a folder prefix and again fully
    // upper-cased, so matching must ignore case and look only at the last path element.
    for (const char *ext : {"txt", "bmp", "tga", "chump", "pm", "im", "kin", "wav", "jpg", "jpeg",
                            "gnd", "ref", "tso", "obs", "trk", "texture", "bmk", "dat", "gs", "gse",
                            "html", "htm", "evt", "lm", "mp3", "lst", "pfx", "tfx", "avi", "wmv"}) {
        // The "dir/" prefix checks that a folder in front of the name does not hide the extension.
        EXPECT_TRUE(IsPackableExtension((std::string("dir/f.") + ext).c_str())) << ext;
        std::string upper = std::string("F.") + ext;
        // Characters are passed to toupper as unsigned char, because a negative char value is
        // undefined input for toupper.
        for (char &ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(IsPackableExtension(upper.c_str())) << upper;
    }
    // The rejections show four things. Only the final extension counts ("f.txt.bak"). A name
    // without a dot has none ("txt", "f"). A prefix of a packable extension is not enough
    // ("f.tx"). A dotted folder does not lend its extension to the file inside it ("dir.txt/f").
    for (const char *name : {"f.doc", "f.exe", "f", "txt", "f.txt.bak", "f.tx", "dir.txt/f"})
        EXPECT_FALSE(IsPackableExtension(name)) << name;
}

TEST(PackageNames, SafeRelativePaths) {
    // Each row pairs a relative path with whether it may be used below a destination folder.
    const struct {
        const char *path;
        bool safe;
    } cases[] = {
        {"a", true},      {"a/b", true},    {"a\\b", true},  {"..a", true},   {"a..", true},     {"a/..b", true},
        {"..", true},     // no separator follows: IsValidPackageFileName refuses it
        {"/x", false},    {"\\x", false},   {"a//b", false}, {"a\\/b", false}, {"../x", false},  {"..\\x", false},
        {"a/../x", false}, {"./x", false},  {"a/./b", false},
    };
    // Both '/' and '\\' are treated as separators. Absolute starts, empty segments and "." or ".."
    // segments are refused, while ".." inside a longer segment ("..a", "a..") is allowed.
    for (const auto &c : cases) EXPECT_EQ(IsSafeRelativePath(c.path), c.safe) << c.path;
}

// ---------------------------------------------------------------------------
// Package bytes

TEST(PackageBytes, EmptyPackageIsTheHandComputedFile) {
    // Pins the exact bytes of a package with no assets, then reads them back through the header
    // check.
    testutil::TempFolder dir;
    const std::string path = dir.File("e.cdp");
    PString error;
    // WritePackage reports failure only through error, so the assertion that follows is what stops
    // the byte comparison running against a missing file.
    WritePackage(NewPackage(), error, path.c_str());
    ASSERT_EQ(error.Length(), 0u) << TextOf(error);
    // The expected file is a 16-byte header followed by the root tags in the order NewPackage
    // creates them. The comments inside the string give each tag's name and value.
    const Bytes expected = HexBytes(
        "41 43 53 24 01 00 00 00 00 00 00 00 8c 00 00 00"
        // "compression" = "LZSS"
        "13 00 00 00 0c 63 6f 6d 70 72 65 73 73 69 6f 6e 00 03 4c 5a 53 53 00"
        // "assets" {}
        "09 00 00 00 07 61 73 73 65 74 73 00 00"
        // "contents-table" {}
        "11 00 00 00 0f 63 6f 6e 74 65 6e 74 73 2d 74 61 62 6c 65 00 00"
        // "kuid-table" {}
        "0d 00 00 00 0b 6b 75 69 64 2d 74 61 62 6c 65 00 00"
        // "obsolete-table" {}
        "11 00 00 00 0f 6f 62 73 6f 6c 65 74 65 2d 74 61 62 6c 65 00 00"
        // "kind" = "archive"
        "0f 00 00 00 05 6b 69 6e 64 00 03 61 72 63 68 69 76 65 00"
        // "package-version" = 1
        "16 00 00 00 10 70 61 63 6b 61 67 65 2d 76 65 72 73 69 6f 6e 00 01 01 00 00 00");
    // Guards the hand-written hex itself, so a typo in the string fails here rather than as a
    // confusing mismatch of file contents.
    ASSERT_EQ(expected.size(), 156u);
    EXPECT_EQ(ReadBytes(path), expected);
    // And it reads back as a package of no assets.
    ACSChunkRef package;
    // The read-back must accept the file it just wrote and fill package, and the count must then
    // be zero.
    CheckPackageHeader(package, error, PString(), path.c_str());
    EXPECT_EQ(error.Length(), 0u) << TextOf(error);
    EXPECT_EQ(PackageAssetCount(package), 0);
}

TEST(PackageBytes, SmallFilePacksStoredBehindItsSize) {
    // One packable file, one ignored file and a config file are laid out to show which of them
    // reach the files tree.
    testutil::TempFolder dir;
    WriteText(dir.File("asset/a.txt"), "abc");
    // "thumbs.db" is an ignored name, so packing drops it without a message and without failing.
    WriteText(dir.File("asset/thumbs.db"), "ignored");
    WriteText(dir.File("asset/config.txt"), "kind \"scenery\"\r\n");
    ResultsLog log;
    ACSChunkRef files;
    // Flag 0 means any unpackable file would fail the pack, so success here shows that the ignored
    // name is not counted as unpackable.
    ASSERT_TRUE(PackAssetFolder(files, PString(), dir.File("asset").c_str(), "LZSS", log, 0)) << Messages(log);
    // config.txt is packed like any text file. Only this separate step removes it, leaving a.txt
    // as the single child.
    StripConfigFiles(files);
    ASSERT_EQ(files.ChildCount(), 1);
    // Saved as a tag file so that its bytes can be checked. The first 16 bytes are the file header
    // and are skipped in the comparison below.
    ASSERT_TRUE(files.SaveToFile(PString(), dir.File("files.chump").c_str()));
    const Bytes bytes = ReadBytes(dir.File("files.chump"));
    // 16 header bytes plus a 20-byte tag for a.txt. The three-byte file is stored as eight data
    // bytes, with no coded stream.
    ASSERT_EQ(bytes.size(), 16u + 20u);
    EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.end()),
              HexBytes("10 00 00 00 06 61 2e 74 78 74 00 04 03 00 00 00 00 61 62 63"));
    // The value equals the checksum case for the same eight data bytes, so the tree checksum of a
    // single file is that file's own checksum.
    EXPECT_EQ(TextOf(ChecksumText(ChecksumOfFiles(files))), "8:-960183795");
}

TEST(PackageBytes, CompressibleFilesStartWithSizeAndLevelNineHeader) {
    testutil::TempFolder dir;
    // Each row gives a file size and the first five bytes its packed data must start with. The
    // first four bytes are the size in little-endian order: 300 is 0x12C, giving "2c 01 00 00",
    // and 5000 is 0x1388, giving "88 13 00 00".
    const struct {
        size_t size;
        const char *start;
    } cases[] = {{300, "2c 01 00 00 19"}, {5000, "88 13 00 00 29"}};
    for (const auto &c : cases) {
        std::string text;
        while (text.size() < c.size) text += "compressible text, ";
        text.resize(c.size);
        const std::string path = dir.File("f" + std::to_string(c.size) + ".txt");
        WriteText(path, text);
        ResultsLog log;
        ACSRawDataRef data;
        ASSERT_TRUE(PackFile(data, PString(), path.c_str(), "LZSS", log)) << Messages(log);
        const Bytes start = HexBytes(c.start);
        ASSERT_GT(data->Size(), 5u);
        // Repetitive text must come out smaller than its source, which shows the coded form was
        // kept rather than a stored copy.
        EXPECT_LT(data->Size(), c.size) << "shrunk to the coder's output";
        EXPECT_EQ(Bytes(data->Data(), data->Data() + 5), start) << c.size;
        // Uncompressed packing keeps the bytes as they are.
        ACSRawDataRef plain;
        // An empty compression name keeps the bytes unchanged, with no size word in front.
        ASSERT_TRUE(PackFile(plain, PString(), path.c_str(), "", log));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(plain->Data()), plain->Size()), text);
    }
}

TEST(PackageBytes, EmptyFileAndIncompressibleFile) {
    // Covers the two edge sizes for the coder: nothing to code, and data that will not shrink.
    testutil::TempFolder dir;
    WriteText(dir.File("empty.txt"), "");
    Bytes noise(700);
    uint32_t x = 12345;
    // A fixed linear congruential sequence produces the same 700 noise bytes on every run. x wraps
    // modulo 2^32 as an unsigned value, and only the top byte of each state is kept.
    for (auto &b : noise) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    WriteBytes(dir.File("noise.dat"), noise);
    ResultsLog log;
    ACSRawDataRef data;
    ASSERT_TRUE(PackFile(data, PString(), dir.File("empty.txt").c_str(), "LZSS", log));
    // An empty file packs to five zero bytes: a size word of 0 followed by a single stream byte.
    EXPECT_EQ(Bytes(data->Data(), data->Data() + data->Size()), HexBytes("00 00 00 00 00"));
    // Matches the "00 00 00 00 00" row of the checksum table, since the data are the same.
    EXPECT_EQ(TextOf(ChecksumText(ChecksumOfData(data->Data(), data->Size()))), "4:1");
    ASSERT_TRUE(PackFile(data, PString(), dir.File("noise.dat").c_str(), "LZSS", log));
    // Incompressible input may grow by at most the five bytes of size word and stream header.
    ASSERT_LE(data->Size(), noise.size() + 5);
    // 700 is 0x2BC, so the size word reads "bc 02 00 00" even when the data cannot be coded
    // smaller.
    EXPECT_EQ(Bytes(data->Data(), data->Data() + 4), HexBytes("bc 02 00 00"));
    // An unknown compression name fails the pack and logs its own message key.
    EXPECT_FALSE(PackFile(data, PString(), dir.File("noise.dat").c_str(), "ZIP", log));
    EXPECT_TRUE(LogHas(log, "$qad_package_unknown_compression"));
}

// ---------------------------------------------------------------------------
// Packing folders

TEST(PackFolder, BadNamesExtensionsAndLinksAreReportedAndTheWalkGoesOn) {
    // One asset folder holds every kind of bad entry beside good ones. The packing, check and link
    // walks must all report the same problems and keep going.
    testutil::TempFolder dir;
    const std::string asset = dir.File("asset");
    WriteText(asset + "/good.txt", "x");
    WriteText(asset + "/Thumbs.DB", "x");
    WriteText(asset + "/x.gmw", "x");
    WriteText(asset + "/notes.doc", "x");
    WriteText(asset + "/bad%name.txt", "x");
    WriteText(asset + "/sub/deep.tga", "y");
    WriteText(dir.File("secret.txt"), "outside");
    // A link to a file outside the asset, and on the next line a link to the folder that contains
    // the asset. Packing must refuse both rather than read through them.
    ASSERT_EQ(::symlink(dir.File("secret.txt").c_str(), (asset + "/link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(dir.Path().c_str(), (asset + "/linkdir").c_str()), 0);

    ResultsLog log;
    ACSChunkRef files;
    // The pack fails overall, but the checks that follow show the good files, including the one in
    // the sub-folder, were still packed.
    EXPECT_FALSE(PackAssetFolder(files, PString(), asset.c_str(), "LZSS", log, 0));
    EXPECT_TRUE(LogHas(log, "$qad_package_file_bad_ext")) << Messages(log);
    EXPECT_TRUE(LogHas(log, "$qad_package_file_bad_name"));
    EXPECT_TRUE(LogHas(log, "$qad_package_file_link"));
    EXPECT_TRUE(files.HasChild("good.txt"));
    EXPECT_TRUE(files.GetContainer("sub").HasChild("deep.tga"));
    for (const char *absent : {"Thumbs.DB", "x.gmw", "notes.doc", "bad%name.txt", "link.txt", "linkdir"})
        EXPECT_FALSE(files.HasChild(absent)) << absent;

    // Flag bit 0 skips unpackable files silently; bad names and links
    // still fail. The check walk says the same as the pack.
    ResultsLog quiet;
    ACSChunkRef files2;
    // Flag bit 0 set, with no compression: unpackable extensions are skipped without a message,
    // but the bad name and the links still fail the walk.
    EXPECT_FALSE(PackAssetFolder(files2, PString(), asset.c_str(), "", quiet, 1));
    EXPECT_FALSE(LogHas(quiet, "$qad_package_file_bad_ext"));
    ResultsLog check;
    // The check-only walk with the same flag must produce identical message text, so a check
    // predicts exactly what a pack would say.
    EXPECT_FALSE(CheckAssetFolderFiles(PString(), asset.c_str(), check, 1));
    EXPECT_EQ(Messages(check), Messages(quiet));
    // The link walk too; what it takes is linked (same file), the rest is
    // not there, and the links are never followed.
    ResultsLog linking;
    const std::string linked = dir.File("linked");
    fs::create_directories(linked);
    // The link walk with flag 1 must say the same as the pack. Equivalent files afterwards show
    // that the accepted files were linked to the originals, not copied.
    EXPECT_FALSE(LinkAssetFolder(asset.c_str(), linked.c_str(), linking, 1));
    EXPECT_EQ(Messages(linking), Messages(quiet));
    EXPECT_TRUE(fs::equivalent(linked + "/good.txt", asset + "/good.txt"));
    EXPECT_TRUE(fs::equivalent(linked + "/sub/deep.tga", asset + "/sub/deep.tga"));
    for (const char *absent : {"Thumbs.DB", "x.gmw", "notes.doc", "bad%name.txt", "link.txt", "linkdir"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(linked + "/" + absent))) << absent;
    // Into a folder that already holds the name: refused, nothing replaced.
    ResultsLog again;
    // Repeating the link walk into the folder it just filled must fail, because every accepted
    // name already exists there.
    EXPECT_FALSE(LinkAssetFolder(asset.c_str(), linked.c_str(), again, 1));

    // Removing the bad name and both links leaves only good or skippable files, so the check and
    // the pack with flag 1 now succeed.
    fs::remove(asset + "/bad%name.txt");
    fs::remove(asset + "/link.txt");
    fs::remove(asset + "/linkdir");
    ResultsLog clean;
    EXPECT_TRUE(CheckAssetFolderFiles(PString(), asset.c_str(), clean, 1)) << Messages(clean);
    EXPECT_TRUE(PackAssetFolder(files2, PString(), asset.c_str(), "", clean, 1));
    ResultsLog missing;
    // A folder that does not exist is a read error with its own key, not an empty asset.
    EXPECT_FALSE(CheckAssetFolderFiles(PString(), dir.File("nothere").c_str(), missing, 0));
    EXPECT_TRUE(LogHas(missing, "$qad_package_folder_read_err"));
}

TEST(PackFolder, StripConfigFilesInAnyCaseAtTheTopOnly) {
    // Config names at the top level differ in case and extension. One near-name and one config
    // inside a sub-folder are there to show what is kept.
    ACSChunkRef files;
    files.SetRawData("config.txt", ACSRawDataCore::Copy("a", 1));
    files.SetRawData("Config.CHUMP", ACSRawDataCore::Copy("b", 1));
    files.SetRawData("config.txt.bak.txt", ACSRawDataCore::Copy("c", 1));
    ACSChunkRef sub;
    sub.SetRawData("config.txt", ACSRawDataCore::Copy("d", 1));
    files.SetContainer("sub", sub);
    StripConfigFiles(files);
    // Two children remain: the ".bak.txt" near-name and the "sub" container. Both "config.txt" and
    // "Config.CHUMP" were removed regardless of case.
    ASSERT_EQ(files.ChildCount(), 2);
    // Stripping keeps the remaining children in their order, so the near-name, added before "sub",
    // is at index 0.
    EXPECT_STREQ(TextOf(files.GetChildName(0)), "config.txt.bak.txt");
    EXPECT_TRUE(files.GetContainer("sub").HasChild("config.txt"));
}

TEST(PackFolder, StripCompiledTexturesOnlyBesideTheirSource) {
    // A compiled texture is removed only when a sibling of the same name with ".txt" appended
    // exists. "alone.texture" has no such sibling and stays. The sub-folder case shows the rule
    // applies below the top and with an upper-case ".TEXTURE".
    ACSChunkRef files;
    files.SetRawData("texture.texture", ACSRawDataCore::Copy("t", 1));
    files.SetRawData("texture.texture.txt", ACSRawDataCore::Copy("s", 1));
    files.SetRawData("alone.texture", ACSRawDataCore::Copy("t", 1));
    ACSChunkRef sub;
    sub.SetRawData("B.TEXTURE", ACSRawDataCore::Copy("t", 1));
    sub.SetRawData("B.TEXTURE.txt", ACSRawDataCore::Copy("s", 1));
    files.SetContainer("sub", sub);
    StripCompiledTextures(files);
    EXPECT_FALSE(files.HasChild("texture.texture"));
    EXPECT_TRUE(files.HasChild("texture.texture.txt"));
    EXPECT_TRUE(files.HasChild("alone.texture"));
    EXPECT_FALSE(files.GetContainer("sub").HasChild("B.TEXTURE"));
    EXPECT_TRUE(files.GetContainer("sub").HasChild("B.TEXTURE.txt"));
}

TEST(PackFolder, EntryNamesTheFolderOnlyForOldAssetsThatDoNotNameIt) {
    // One shared files tree is used for every case. Each case varies only the config's build
    // number and whether the config names the asset file itself.
    ACSChunkRef files;
    files.SetRawData("a.txt", ACSRawDataCore::Copy("a", 1));
    struct Case {
        const char *name;
        float build;      // 0: no "morvex-build"
        const char *kept; // the config's own "asset-filename", or null
        const char *want; // the entry's "asset-filename", or null
    } cases[] = {
        {"old asset", 2.4f, nullptr, "My Asset"},
        {"no build counts as old", 0.0f, nullptr, "My Asset"},
        {"2.5 and later", 2.5f, nullptr, nullptr},
        {"named by the config", 2.0f, "given", "given"},
    };
    // A fresh config and entry per case, so nothing set by one case carries into the next.
    for (const Case &c : cases) {
        ACSChunkRef config;
        config.SetString("kind", "scenery");
        if (c.build > 0) config.SetFloat("morvex-build", c.build);
        if (c.kept) config.SetString("asset-filename", c.kept);
        ACSChunkRef entry;
        // The folder path ends in a slash. "My Asset", the expected name, is its last component,
        // so the trailing separator must be ignored when the name is taken.
        FillPackageEntry(entry, config, "/lib/assets/My Asset/", "LZSS", files);
        EXPECT_STREQ(TextOf(entry.GetString("kind")), "scenery") << c.name;
        EXPECT_STREQ(TextOf(entry.GetString("compression")), "LZSS") << c.name;
        EXPECT_TRUE(entry.GetContainer("files").HasChild("a.txt")) << c.name;
        // A build below 2.5, or none at all, gets the folder's name, a build of 2.5 gets no name,
        // and a name the config already has is carried over unchanged.
        if (c.want)
            EXPECT_STREQ(TextOf(entry.GetString("asset-filename")), c.want) << c.name;
        else
            EXPECT_FALSE(entry.HasChild("asset-filename")) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Building packages

ACSChunkRef Entry(const KUID &kuid) {
    // Builds a minimal LZSS entry with a KUID, a kind and one file. The file's data are the
    // eight-byte stored form of "abc" seen in the small-file test, so the entry can be extracted
    // as well as packaged.
    ACSChunkRef entry;
    entry.SetKUID("kuid", kuid);
    entry.SetString("kind", "scenery");
    entry.SetString("compression", "LZSS");
    ACSChunkRef files;
    // The length 8 must match the hex string. Copy takes the pointer and byte count, not the
    // vector.
    files.SetRawData("a.txt", ACSRawDataCore::Copy(HexBytes("03 00 00 00 00 61 62 63").data(), 8));
    entry.SetContainer("files", files);
    return entry;
}

// Adds two entries whose dependency and obsolete tables overlap with each other, plus one
// duplicate and one entry without a KUID, and checks the three package tables that result.
TEST(PackageBuild, TablesFollowTheEntries) {
    ACSChunkRef package = NewPackage();
    ACSChunkRef a = Entry(KUID(7, 100, 0));
    ACSChunkRef deps;
    deps.SetKUID("0", KUID(7, 101, 0)); // in the package: only in contents-table
    deps.SetKUID("1", KUID(9, 1, 0));   // outside: in kuid-table
    a.SetContainer("kuid-table", deps);
    // "obsoletes-kuid" feeds both tables: 7:99 is expected in the outside table and in the
    // obsolete table.
    a.SetKUID("obsoletes-kuid", KUID(7, 99, 0));
    ACSChunkRef b = Entry(KUID(7, 101, 0));
    ACSChunkRef obs;
    obs.SetKUID("0", KUID(7, 101, 0)); // its own KUID is never obsolete
    obs.SetKUID("1", KUID(7, 98, 0));
    b.SetContainer("obsolete-table", obs);

    PString error;
    AddAssetToPackage(package, error, a);
    ASSERT_EQ(error.Length(), 0u);
    AddAssetToPackage(package, error, b);
    ASSERT_EQ(error.Length(), 0u);
    AddAssetToPackage(package, error, Entry(KUID(7, 100, 0)));
    // A duplicate KUID is refused with this text and not added, which is why the count stays 2.
    EXPECT_STREQ(TextOf(error), "Unable to add content as an item with KUID <kuid:7:100> is already present");
    ACSChunkRef none;
    none.SetString("kind", "scenery");
    // An entry with only a kind has no KUID and is refused. The error variable is overwritten, not
    // appended to.
    AddAssetToPackage(package, error, none);
    EXPECT_STREQ(TextOf(error), "Unable to add content as it doesnt not contain a valid KUID");

    EXPECT_EQ(PackageAssetCount(package), 2);
    // The index is the 0-based position of the add, and a KUID not in the package gives -1.
    EXPECT_EQ(FindAssetInPackage(package, KUID(7, 101, 0)), 1);
    EXPECT_EQ(FindAssetInPackage(package, KUID(7, 102, 0)), -1);
    KUIDList contents, outside, obsolete;
    ReadKUIDListTag(package.GetContainer("contents-table"), contents);
    ReadKUIDListTag(package.GetContainer("kuid-table"), outside);
    ReadKUIDListTag(package.GetContainer("obsolete-table"), obsolete);
    // This JoinKUIDs separates with a comma and a space, as the DpxText test shows. The contents
    // table lists the package's own assets in the order they were added.
    EXPECT_EQ(TextOf(JoinKUIDs(contents)), "<kuid:7:100>, <kuid:7:101>");
    // "obsoletes-kuid" is not among the excluded KUIDs of the collector.
    EXPECT_EQ(TextOf(JoinKUIDs(outside)), "<kuid:9:1>, <kuid:7:99>");
    // 7:99 comes from a's "obsoletes-kuid" and 7:98 from b's table. b's own KUID in its table is
    // left out.
    EXPECT_EQ(TextOf(JoinKUIDs(obsolete)), "<kuid:7:99>, <kuid:7:98>");
    // The root order stays that of the empty package.
    const char *order[] = {"compression", "assets", "contents-table", "kuid-table", "obsolete-table", "kind",
                           "package-version"};
    // Adding assets must not reorder or add root tags; the seven tags stay in the order NewPackage
    // created them.
    ASSERT_EQ(package.ChildCount(), 7);
    for (int i = 0; i < 7; ++i) EXPECT_STREQ(TextOf(package.GetChildName(i)), order[i]);
}

TEST(PackageBuild, WriteRefusesOtherExtensionsAndReportsFailedWrites) {
    testutil::TempFolder dir;
    PString error;
    // The extension is checked before anything is written, so the wrong name produces no file.
    WritePackage(NewPackage(), error, dir.File("p.zip").c_str());
    EXPECT_STREQ(TextOf(error), "Unable to write archive file. Needs to be .cdp file extension");
    const std::string bad = dir.File("missing/p.cdp");
    // A missing parent folder is not created. The message names the full path it could not write.
    WritePackage(NewPackage(), error, bad.c_str());
    EXPECT_EQ(TextOf(error), "Unable to write archive file " + bad + ".");
    // A second write replaces the first whole.
    const std::string good = dir.File("p.cdp");
    ACSChunkRef package = NewPackage();
    AddAssetToPackage(package, error, Entry(KUID(7, 100, 0)));
    // A package holding one asset is written first, then the empty package over it. The result is
    // the 156-byte empty file, so nothing of the first write remains.
    WritePackage(package, error, good.c_str());
    ASSERT_EQ(error.Length(), 0u);
    WritePackage(NewPackage(), error, good.c_str());
    EXPECT_EQ(ReadBytes(good).size(), 156u);
    // Only the final file exists in the folder: the failed writes and the replacement left nothing
    // beside it.
    EXPECT_EQ(Tree(dir.Path()), (std::vector<std::string>{"p.cdp"}));
}

// ---------------------------------------------------------------------------
// Header check

std::string SavePackage(const testutil::TempFolder &dir, const char *name, const ACSChunkRef &package) {
    // Saves through the tag layer directly rather than WritePackage, so tests can store
    // deliberately altered packages. The returned path is what the readers are pointed at.
    const std::string path = dir.File(name);
    EXPECT_TRUE(package.SaveToFile(PString(), path.c_str()));
    return path;
}

// Each case alters a copy of a valid one-asset package in a single way. The header check must then
// accept it, or refuse it with the given text.
TEST(PackageHeader, KindTablesAndVersion) {
    testutil::TempFolder dir;
    ACSChunkRef good = NewPackage();
    PString error;
    AddAssetToPackage(good, error, Entry(KUID(7, 100, 0)));

    // change edits the copy before saving, and error is the text expected, where "" means
    // accepted.
    struct Case {
        const char *name;
        void (*change)(ACSChunkRef &);
        const char *error;
    };
    const Case cases[] = {
        {"upper.cdp", [](ACSChunkRef &p) { p.SetString("kind", "ARCHIVE"); }, ""},
        {"foo.cdp", [](ACSChunkRef &p) { p.SetString("kind", "foo"); },
         "Content could not be read, as the file is not a valid CDP"},
        {"v2.cdp", [](ACSChunkRef &p) { p.SetInt("package-version", 2); },
         "This content requires a newer Morvex version"},
        {"nov.cdp", [](ACSChunkRef &p) { p.RemoveChild("package-version"); },
         "This content requires a newer Morvex version"},
        {"short.cdp", [](ACSChunkRef &p) { p.SetContainer("contents-table", ACSChunkRef()); },
         "Content could not be read, as the CDP file is damaged"},
        {"noassets.cdp", [](ACSChunkRef &p) { p.RemoveChild("assets"); },
         "Content could not be read, as the CDP file is damaged"},
    };
    for (const Case &c : cases) {
        ACSChunkRef copy;
        copy.CopyContainer(good);
        c.change(copy);
        const std::string path = SavePackage(dir, c.name, copy);
        ACSChunkRef package;
        CheckPackageHeader(package, error, PString(), path.c_str());
        EXPECT_STREQ(TextOf(error), c.error) << c.name;
        // The package is filled only when the check passes. On any error it is left empty.
        EXPECT_EQ(package.IsEmpty(), *c.error != 0) << c.name;
    }
    // Cut and foreign files.
    const std::string whole = SavePackage(dir, "whole.cdp", good);
    Bytes bytes = ReadBytes(whole);
    // Cuts at 0, 10 and 16 bytes (inside and at the end of the header), at half, and one byte
    // short. Every cut is "not a valid CDP" rather than damage.
    for (size_t cut : {size_t(0), size_t(10), size_t(16), bytes.size() / 2, bytes.size() - 1}) {
        WriteBytes(dir.File("cut.cdp"), Bytes(bytes.begin(), bytes.begin() + long(cut)));
        ACSChunkRef package;
        CheckPackageHeader(package, error, PString(), dir.File("cut.cdp").c_str());
        EXPECT_STREQ(TextOf(error), "Content could not be read, as the file is not a valid CDP") << cut;
    }
    ACSChunkRef package;
    CheckPackageHeader(package, error, PString(), dir.File("absent.cdp").c_str());
    // A file that is not there is named, not called damaged.
    EXPECT_EQ(TextOf(error), "Content could not be read, as the file " + dir.File("absent.cdp") + " does not exist");
}

// ---------------------------------------------------------------------------
// Checksum

TEST(FilesChecksum, HandComputedValues) {
    // Each row gives raw data bytes and the checksum text expected for them. The comments in the
    // table note which bytes count.
    const struct {
        const char *hex;
        const char *text;
    } cases[] = {
        {"", "0:0"},
        {"01 02 03 04", "0:0"},
        {"00 00 00 00 00", "4:1"},
        {"01 00 00 00 ff ff ff", "4:2"},               // 7 bytes count 4
        {"03 00 00 00 00 61 62 63", "8:-960183795"},   // a.txt's data
        {"ff ff ff ff", "0:0"},
        {"00 00 00 c0 00", "4:-2147483645"},           // shift by 30: bits 31 and 30 both come round
    };
    for (const auto &c : cases) {
        const Bytes b = HexBytes(c.hex);
        // The size is passed as uint32_t, the type ChecksumOfData takes here.
        EXPECT_EQ(TextOf(ChecksumText(ChecksumOfData(b.data(), uint32_t(b.size())))), c.text) << c.hex;
    }
    // A tree adds lengths and sums, in child order and recursively.
    ACSChunkRef files;
    files.SetRawData("a.txt", ACSRawDataCore::Copy(HexBytes("03 00 00 00 00 61 62 63").data(), 8));
    ACSChunkRef sub;
    sub.SetRawData("e.txt", ACSRawDataCore::Copy(HexBytes("00 00 00 00 00").data(), 5));
    sub.SetRawData("s.txt", ACSRawDataCore::Copy("ab", 2));
    files.SetContainer("sub", sub);
    files.SetString("note", "not data");
    // The total is 8 + 4 + 0 = 12 and -960183795 + 1 = -960183794. a.txt's 8 bytes and e.txt's 5
    // bytes add their table values, "ab" adds nothing, and the string "note" is not data.
    EXPECT_EQ(TextOf(ChecksumText(ChecksumOfFiles(files))), "12:-960183794");

    ACSChunkRef entry;
    entry.SetContainer("files", files);
    // An entry with no "dsid" stamp does not count as unchanged.
    EXPECT_FALSE(IsPackageEntryUnchanged(entry));
    // Stamping writes the files checksum text into "dsid", after which the entry reads as
    // unchanged.
    StampPackageEntry(entry);
    EXPECT_STREQ(TextOf(entry.GetString("dsid")), "12:-960183794");
    EXPECT_TRUE(IsPackageEntryUnchanged(entry));
    // Replacing s.txt through sub after stamping must make the entry read as changed, because the
    // check recomputes the checksum from the files.
    sub.SetRawData("s.txt", ACSRawDataCore::Copy("abcdefgh", 8));
    EXPECT_FALSE(IsPackageEntryUnchanged(entry));
}

// ---------------------------------------------------------------------------
// Dependencies

TEST(Dependencies, CollectedTagsTraincarDefaultAndExclusions) {
    // Every single-KUID tag the collector recognises is set to its own KUID, along with the
    // asset's own "kuid".
    const KUID own(7, 100, 0);
    const char *tags[] = {"alias", "bridgetrack", "bogey", "preview-mesh-kuid", "map-kuid", "product-category",
                          "bogey-1", "bogey-1-r", "interior", "enginespec", "enginesound"};
    ACSChunkRef config;
    config.SetKUID("kuid", own);
    for (int i = 0; i < 11; ++i) config.SetKUID(tags[i], KUID(8, i, 0));
    KUIDList out;
    // All 11 must be found and the asset's own KUID must not be.
    CollectAssetDependencies(own, config, out);
    EXPECT_EQ(out.Count(), 11u);
    for (int i = 0; i < 11; ++i) EXPECT_TRUE(out.Find(KUID(8, i, 0))) << tags[i];
    EXPECT_FALSE(out.Find(own));

    struct Case {
        const char *kind;
        int engine;
        bool interior;
        bool adds;
    };
    // Each row is a kind, an engine value, whether an interior is set, and whether the default
    // KUID is expected. A traincar with engine 1 and no interior gets it, and the kind is compared
    // ignoring case.
    const Case cases[] = {{"traincar", 1, false, true}, {"TrainCar", 1, false, true}, {"traincar", 0, false, false},
                          {"traincar", 1, true, false}, {"scenery", 1, false, false}};
    for (const Case &c : cases) {
        ACSChunkRef car;
        car.SetString("kind", c.kind);
        car.SetInt("engine", c.engine);
        if (c.interior) car.SetKUID("interior", KUID(8, 50, 0));
        // out is reused without clearing. The rows expecting false pass only because each call
        // starts the list afresh, and the final check relies on the same behaviour.
        CollectAssetDependencies(own, car, out);
        EXPECT_EQ(bool(out.Find(KUID(-10, 172, 127))), c.adds) << c.kind << c.engine << c.interior;
    }

    ACSChunkRef withTables;
    ACSChunkRef table;
    table.SetKUID("0", KUID(9, 1, 0));
    table.SetKUID("1", KUID(9, 2, 0));
    table.SetKUID("2", own);
    withTables.SetContainer("kuid-table", table);
    ACSChunkRef obsolete;
    obsolete.SetKUID("0", KUID(9, 2, 0));
    withTables.SetContainer("obsolete-table", obsolete);
    withTables.SetString("note", "<kuid:9:3>"); // strings that parse as KUIDs count
    CollectAssetDependencies(own, withTables, out);
    // 9:2 is in the kuid-table but also in the obsolete-table, so it is dropped. The own KUID is
    // dropped too, and the string "<kuid:9:3>" parses and is added after the table entries.
    EXPECT_EQ(TextOf(JoinKUIDs(out)), "<kuid:9:1>, <kuid:9:3>");
}

TEST(Dependencies, MergeKUIDTableAppendsUnderNextNumbers) {
    // The set to merge holds 9:1, already in the table, and 9:5, which is new.
    KUIDList set;
    set.Add(KUID(9, 1, 0));
    set.Add(KUID(9, 5, 0));

    ACSChunkRef config;
    ACSChunkRef table;
    // Keys "0" and "3" leave a gap, and "x" is not a number. Both shape how the next key is
    // chosen.
    table.SetKUID("0", KUID(9, 1, 0));
    table.SetKUID("3", KUID(9, 2, 0));
    table.SetKUID("x", KUID(9, 4, 0));
    config.SetContainer("kuid-table", table);
    MergeKUIDTable(config, set);
    const ACSChunkRef merged = config.GetContainer("kuid-table");
    // Three original children plus 9:5 make four. 9:1 is not added a second time.
    ASSERT_EQ(merged.ChildCount(), 4);
    // The new key is "4", one above the highest numeric key "3". The gap at 1 and 2 is not filled
    // and "x" is ignored for numbering.
    EXPECT_STREQ(TextOf(merged.GetChildName(3)), "4");
    EXPECT_EQ(merged.GetKUID("4", KUID::Null()), KUID(9, 5, 0));

    // A missing or empty table, or an empty set, changes nothing.
    ACSChunkRef bare;
    bare.SetString("kind", "scenery");
    MergeKUIDTable(bare, set);
    EXPECT_FALSE(bare.HasChild("kuid-table"));
    ACSChunkRef empty;
    empty.SetContainer("kuid-table", ACSChunkRef());
    MergeKUIDTable(empty, set);
    EXPECT_EQ(empty.GetContainer("kuid-table").ChildCount(), 0);
    // An empty set leaves the merged table at its four children.
    MergeKUIDTable(config, KUIDList());
    EXPECT_EQ(config.GetContainer("kuid-table").ChildCount(), 4);
}

TEST(Dependencies, ConfigFromEntry) {
    // The entry carries package-only tags alongside config tags. Extraction must drop the former,
    // normalise the kind and add the traincar default.
    ACSChunkRef entry = Entry(KUID(7, 100, 0));
    entry.SetString("kind", "TrainCar");
    entry.SetInt("engine", 1);
    entry.SetString("dsid", "1:1");
    entry.SetString("folder-icon", "x");
    entry.SetString(".cache", "x");
    ACSChunkRef table;
    table.SetKUID("0", KUID(9, 1, 0));
    entry.SetContainer("kuid-table", table);
    // Returns a new config; the entry keeps "files" afterwards, as the last check shows.
    const ACSChunkRef config = ExtractConfigFromEntry(entry);
    for (const char *gone : {"files", "dsid", "compression", "folder-icon", ".cache"})
        EXPECT_FALSE(config.HasChild(gone)) << gone;
    // "TrainCar" comes back lower-cased.
    EXPECT_STREQ(TextOf(config.GetString("kind")), "traincar");
    KUIDList deps;
    ReadKUIDListTag(config.GetContainer("kuid-table"), deps);
    // The entry's own table entry stays first, and the traincar default for engine 1 is appended
    // after it.
    EXPECT_EQ(TextOf(JoinKUIDs(deps)), "<kuid:9:1>, <kuid:-10:172>");
    // The entry itself is untouched.
    EXPECT_TRUE(entry.HasChild("files"));
}

// Each row is input text and its escaped form.
TEST(DpxText, EscapeTextAndJoin) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"plain", "plain"},       {"a\r\nb", "a\\nb"},    {"a\n\rb", "a\\nb"},   {"a\r\rb", "a\\n\\nb"},
        {"a\n\nb", "a\\n\\nb"},   {"a\\b", "a\\\\b"},     {"\r\n\r\n", "\\n\\n"}, {"", ""},
    };
    // A CR LF or LF CR pair becomes one "\n". Two CRs or two LFs in a row become two, and a
    // backslash is doubled.
    for (const auto &c : cases) EXPECT_EQ(TextOf(EscapeText(c.in)), c.out) << c.in;
    KUIDList list;
    // An empty list joins to empty text.
    EXPECT_EQ(TextOf(JoinKUIDs(list)), "");
    list.Add(KUID(7, 100, 0));
    list.Add(KUID(7, 100, 3));
    // A KUID with version 0 prints as "kuid", while one with a version prints as "kuid2" with the
    // version added.
    EXPECT_EQ(TextOf(JoinKUIDs(list)), "<kuid:7:100>, <kuid2:7:100:3>");
}

TEST(DpxText, ThumbnailIsReplacedWholeAndAnEarlierErrorStopsIt) {
    testutil::TempFolder dir;
    // The file name contains spaces, so the write must take the path as given.
    const std::string path = dir.File("kuid 7 100.jpg");
    ACSChunkRef holder;
    holder.SetRawData("thumbnail", ACSRawDataCore::Copy("JPEG1", 5));
    PString error;
    ASSERT_TRUE(WriteThumbnailData(holder.GetChild("thumbnail"), error, path.c_str())) << TextOf(error);
    holder.SetRawData("thumbnail", ACSRawDataCore::Copy("JPEG-two", 8));
    // The second write over the same path replaces the file: the result holds only the eight new
    // bytes.
    ASSERT_TRUE(WriteThumbnailData(holder.GetChild("thumbnail"), error, path.c_str())) << "a second run refreshes it";
    EXPECT_EQ(ReadBytes(path), Bytes({'J', 'P', 'E', 'G', '-', 't', 'w', 'o'}));
    // No temporary or backup file is left beside the thumbnail.
    EXPECT_EQ(Tree(dir.Path()), (std::vector<std::string>{"kuid 7 100.jpg"}));
    // An error already set makes the call return false and write nothing, so a failure earlier in
    // a sequence stops this step.
    error = "earlier";
    EXPECT_FALSE(WriteThumbnailData(holder.GetChild("thumbnail"), error, dir.File("other.jpg").c_str()));
    EXPECT_FALSE(fs::exists(dir.File("other.jpg")));
    error = PString();
    // A missing parent folder gives the generic write-failure text.
    EXPECT_FALSE(WriteThumbnailData(holder.GetChild("thumbnail"), error, dir.File("no/such/x.jpg").c_str()));
    EXPECT_STREQ(TextOf(error), "Unable to write content files to disk");
}

// ---------------------------------------------------------------------------
// Extraction

TEST(Extract, PackedFolderComesBackByteIdentical) {
    // A packed folder must extract to the same tree with the same bytes, both with LZSS and
    // stored.
    testutil::TempFolder dir;
    const std::string asset = dir.File("asset");
    std::string big;
    while (big.size() < 70000) big += "line of text " + std::to_string(big.size()) + "\n";
    WriteText(asset + "/a.txt", "abc");
    WriteText(asset + "/empty.txt", "");
    WriteText(asset + "/big.txt", big);
    // A folder name with a space, two levels deep, holding 1000 identical bytes.
    WriteText(asset + "/Sub Folder/deep/x.tga", std::string(1000, '\x7f'));
    for (const char *compression : {"LZSS", ""}) {
        ResultsLog log;
        ACSChunkRef files;
        ASSERT_TRUE(PackAssetFolder(files, PString(), asset.c_str(), compression, log, 0)) << Messages(log);
        // Each mode extracts to its own folder, named "out-LZSS" or "out-plain".
        const std::string out = dir.File(std::string("out-") + (*compression ? compression : "plain"));
        PString error;
        ExtractPackageTree(error, files, out.c_str(), compression);
        ASSERT_EQ(error.Length(), 0u) << TextOf(error);
        // The extracted tree must match the source exactly, so empty.txt must be created even
        // though it has no bytes.
        EXPECT_EQ(Tree(out), Tree(asset));
        for (const char *f : {"a.txt", "empty.txt", "big.txt", "Sub Folder/deep/x.tga"})
            EXPECT_EQ(ReadBytes(out + "/" + f), ReadBytes(asset + "/" + f)) << f;
    }
}

// Runs body with the process allowed every processor it had, then one only
// (where the extraction takes no helpers), and gives the mask back.
template <typename Body>
void OnAllProcessorsThenOne(Body body) {
    // Saves the current affinity mask so it can be given back after the one-processor run.
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    body("all processors");
    cpu_set_t one;
    CPU_ZERO(&one);
    // Keeps only the lowest-numbered processor the process was allowed, so the second run has
    // exactly one.
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    // Restricts the whole process before the second run. The body's own assertions return only
    // from the body, so the mask is still given back after it.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    body("one processor");
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

// Five files of 300000 bytes or more, about 1.5 MB together, put the tree above the 1 MiB point at
// which the extraction shares files between workers.
TEST(Extract, LargeTreesAreSharedWithWorkersAndReportTheLastFailure) {
    testutil::TempFolder dir;
    const std::string asset = dir.File("asset");
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
        std::string text;
        while (text.size() < 300000) text += "file " + std::to_string(i) + " line " + std::to_string(text.size()) + "\n";
        // Odd indices go into "sub", giving f0, sub/f1, f2, sub/f3 and f4, so both folders are
        // written in one run.
        names.push_back((i % 2 ? "sub/f" : "f") + std::to_string(i) + ".txt");
        WriteText(asset + "/" + names.back(), text);
    }
    ResultsLog log;
    ACSChunkRef files;
    ASSERT_TRUE(PackAssetFolder(files, PString(), asset.c_str(), "LZSS", log, 0)) << Messages(log);
    OnAllProcessorsThenOne([&](const char *mode) {
        SCOPED_TRACE(mode);
        // Both output folders are cleared so that the one-processor run does not find files left
        // by the first run.
        fs::remove_all(dir.File("out"));
        fs::remove_all(dir.File("out2"));
        PString error;
        ExtractPackageTree(error, files, dir.File("out").c_str(), "LZSS");
        ASSERT_EQ(error.Length(), 0u) << TextOf(error);
        for (const std::string &name : names)
            EXPECT_EQ(ReadBytes(dir.File("out/" + name)), ReadBytes(asset + "/" + name));

        // Two damaged files: both fail, the other files are written, and the
        // failure reported is the one last in tree order.
        ACSChunkRef damaged;
        damaged.CopyContainer(files);
        // A string tag where file data belong is another failure in the same tree.
        damaged.SetString("bad.txt", "a string");
        // f0's data are replaced by six bytes whose size word says 255 while the stream ends
        // almost at once, so decoding it fails.
        damaged.SetRawData("f0.txt", ACSRawDataCore::Copy(HexBytes("ff 00 00 00 19 00").data(), 6));
        // zz.txt is added last, and its two bytes are shorter than a size word. Its failure is the
        // one the error must report, being last in tree order.
        damaged.SetRawData("zz.txt", ACSRawDataCore::Copy("xx", 2));
        ExtractPackageTree(error, damaged, dir.File("out2").c_str(), "LZSS");
        EXPECT_STREQ(TextOf(error), "Failed to decompress data. Content package may be damaged");
        EXPECT_FALSE(fs::exists(dir.File("out2/f0.txt")));
        EXPECT_FALSE(fs::exists(dir.File("out2/zz.txt")));
        // A file between the damaged ones is still written whole.
        EXPECT_EQ(ReadBytes(dir.File("out2/f2.txt")), ReadBytes(asset + "/f2.txt"));
    });
}

TEST(Extract, HostileNamesNeverWriteOutside) {
    testutil::TempFolder dir;
    const Bytes data = HexBytes("03 00 00 00 00 61 62 63");
    // Each name is placed beside a good file. "a/b.txt" is refused too: a child name may not
    // contain a separator even where the path itself would be safe.
    const char *names[] = {"../x.txt", "/x.txt", "a\\b.txt", "..", ".x.txt", "~x.txt", "x:y.txt", "a/b.txt"};
    for (const char *name : names) {
        ACSChunkRef files;
        files.SetRawData(name, ACSRawDataCore::Copy(data.data(), uint32_t(data.size())));
        files.SetRawData("ok.txt", ACSRawDataCore::Copy(data.data(), uint32_t(data.size())));
        const std::string out = dir.File("out/dest");
        PString error;
        ExtractPackageTree(error, files, out.c_str(), "LZSS");
        EXPECT_EQ(TextOf(error), std::string("Unsafe file name \"") + name +
                                     "\" in content package. Content package may be damaged");
        // The good file is still written; nothing lands beside the folder.
        EXPECT_EQ(Tree(dir.File("out")), (std::vector<std::string>{"dest", "dest/ok.txt"})) << name;
        // Cleared so that the next name starts from an empty "out".
        fs::remove_all(dir.File("out"));
    }
    // A folder named ".." or "/".
    ACSChunkRef files;
    ACSChunkRef sub;
    sub.SetRawData("x.txt", ACSRawDataCore::Copy(data.data(), uint32_t(data.size())));
    // A container named ".." must be refused as a folder, just as a file of that name is.
    files.SetContainer("..", sub);
    PString error;
    ExtractPackageTree(error, files, dir.File("out2").c_str(), "LZSS");
    EXPECT_NE(error.Length(), 0u);
    // Only the destination folder exists in the temporary folder, and nothing was written inside
    // it or beside it.
    EXPECT_EQ(Tree(dir.Path()), (std::vector<std::string>{"out2"}));
}

// Paths too long for the 259-character limit must fail with that limit in the message, not as an
// unsafe name.
TEST(Extract, DeepNestingPastThePathLengthIsRefused) {
    testutil::TempFolder dir;
    const Bytes data = HexBytes("00 00 00 00 00");
    ACSChunkRef leaf;
    leaf.SetRawData("f.txt", ACSRawDataCore::Copy(data.data(), 5));
    ACSChunkRef tree = leaf;
    // Forty levels of "folder/" come to 280 characters before the destination's own path, already
    // over 259.
    for (int i = 0; i < 40; ++i) {
        ACSChunkRef up;
        up.SetContainer("folder", tree);
        tree = up;
    }
    PString error;
    ExtractPackageTree(error, tree, dir.File("out").c_str(), "LZSS");
    EXPECT_NE(TextOf(error), std::string()) << "the path does not fit";
    // Sound names that only the folder's place makes too long: the limit
    // is said, not damage.
    EXPECT_NE(std::string(TextOf(error)).find("longer than the limit of 259"), std::string::npos) << TextOf(error);
    EXPECT_EQ(std::string(TextOf(error)).find("Unsafe file name"), std::string::npos) << TextOf(error);

    // One file whose name fits, below a destination whose own path is long.
    const std::string deep = dir.File("d/" + std::string(230, 'p'));
    const std::string name = std::string(40, 'n') + ".txt";
    ACSChunkRef one;
    one.SetRawData(name.c_str(), ACSRawDataCore::Copy(data.data(), 5));
    ExtractPackageTree(error, one, deep.c_str(), "LZSS");
    const std::string expected = "Unable to write \"" + name +
                                 "\": its path would be longer than the limit of 259 characters; install from a "
                                 "content root with a shorter path";
    // Checked after the call: if the destination alone were over the limit, the message could come
    // from the folder rather than the name.
    ASSERT_LE(deep.size(), 259u) << "the temporary folder's own path is too long for this case";
    EXPECT_EQ(TextOf(error), expected);
}

TEST(Extract, DuplicatesAndExistingLinksAreDamage) {
    testutil::TempFolder dir;
    const Bytes data = HexBytes("03 00 00 00 00 61 62 63");
    // Two children of one name, or of names that differ in case only.
    int round = 0;
    // The second child either repeats "a.txt" exactly or differs from it only in case. Both are
    // unsafe, because they would land on the same file on a case-insensitive disk.
    for (const char *second : {"a.txt", "A.TXT"}) {
        ACSChunkRef files;
        files.SetRawData("a.txt", ACSRawDataCore::Copy(data.data(), 8));
        ACSChunkRef other;
        other.SetRawData(second, ACSRawDataCore::Copy(HexBytes("03 00 00 00 00 78 79 7a").data(), 8));
        // Added by hand, so both names stay.
        files->AddChild(PString(second), other.GetChild(second));
        const std::string out = dir.File("dup" + std::to_string(++round));
        PString error;
        ExtractPackageTree(error, files, out.c_str(), "LZSS");
        // Each duplicate is reported as an unsafe name.
        EXPECT_NE(std::string(TextOf(error)).find("Unsafe file name"), std::string::npos) << second;
        // The first child is written with its own three bytes, and the duplicate does not replace
        // them.
        EXPECT_EQ(ReadBytes(out + "/a.txt"), HexBytes("61 62 63")) << "the first stays as it was";
    }
    // A link already in the destination is never written through.
    const std::string dest = dir.File("dest");
    fs::create_directories(dest);
    WriteText(dir.File("target.txt"), "keep");
    fs::create_directories(dir.File("elsewhere"));
    // A file link and a folder link already sit in the destination under the names the tree will
    // write.
    ASSERT_EQ(::symlink(dir.File("target.txt").c_str(), (dest + "/a.txt").c_str()), 0);
    ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), (dest + "/sub").c_str()), 0);
    ACSChunkRef files;
    files.SetRawData("a.txt", ACSRawDataCore::Copy(data.data(), 8));
    ACSChunkRef sub;
    sub.SetRawData("b.txt", ACSRawDataCore::Copy(data.data(), 8));
    files.SetContainer("sub", sub);
    PString error;
    ExtractPackageTree(error, files, dest.c_str(), "LZSS");
    EXPECT_NE(error.Length(), 0u);
    // The link target still holds "keep", so the extraction did not write through the file link.
    EXPECT_EQ(ReadBytes(dir.File("target.txt")), HexBytes("6b 65 65 70"));
    // Nothing was written through the folder link into "elsewhere".
    EXPECT_TRUE(Tree(dir.File("elsewhere")).empty());
}

TEST(Extract, LzssDataThatLiesAboutItsSizeOrIsCut) {
    testutil::TempFolder dir;
    // A real stream of 300 compressible bytes.
    std::string text;
    while (text.size() < 300) text += "compressible text, ";
    text.resize(300);
    WriteText(dir.File("src.txt"), text);
    ResultsLog log;
    ACSRawDataRef packed;
    ASSERT_TRUE(PackFile(packed, PString(), dir.File("src.txt").c_str(), "LZSS", log));
    // good is a valid packed form of the 300 bytes, and each case below is derived from it.
    const Bytes good(packed->Data(), packed->Data() + packed->Size());

    // Returns good with its first four bytes replaced by size in little-endian order, leaving the
    // stream untouched.
    auto withSize = [&](uint32_t size) {
        Bytes b = good;
        b[0] = uint8_t(size);
        b[1] = uint8_t(size >> 8);
        b[2] = uint8_t(size >> 16);
        b[3] = uint8_t(size >> 24);
        return b;
    };
    // The size word must equal the decoded length exactly. One more or one less, an absurd size,
    // zero, a stream cut short, a size word alone, and a size with no stream are all damage.
    const struct {
        const char *name;
        Bytes data;
    } cases[] = {
        {"bigger", withSize(301)},
        {"smaller", withSize(299)},
        {"huge", withSize(0xFFFFFFFFu)},
        {"zero", withSize(0)},
        {"cut", Bytes(good.begin(), good.end() - 3)},
        {"four", HexBytes("00 00 00 00")},
        {"header-only", HexBytes("05 00 00 00 00")},
    };
    for (const auto &c : cases) {
        const std::string path = dir.File(std::string(c.name) + ".txt");
        ACSChunkRef holder;
        holder.SetRawData("d", ACSRawDataCore::Copy(c.data.data(), uint32_t(c.data.size())));
        PString error;
        WriteContentFile(error, holder.GetChild("d"), path.c_str(), "LZSS");
        EXPECT_STREQ(TextOf(error), "Failed to decompress data. Content package may be damaged") << c.name;
        // A failed decode leaves no partial file at the path.
        EXPECT_FALSE(fs::exists(path)) << c.name << ": no half file is left";
    }
    ACSChunkRef holder;
    holder.SetRawData("d", ACSRawDataCore::Copy(good.data(), uint32_t(good.size())));
    PString error;
    WriteContentFile(error, holder.GetChild("d"), dir.File("ok.txt").c_str(), "LZSS");
    EXPECT_EQ(error.Length(), 0u);
    // The unaltered stream decodes to the original 300 bytes.
    EXPECT_EQ(ReadBytes(dir.File("ok.txt")), Bytes(text.begin(), text.end()));
    // Writing again to the same path is refused: an existing file is never overwritten.
    WriteContentFile(error, holder.GetChild("d"), dir.File("ok.txt").c_str(), "LZSS");
    EXPECT_STREQ(TextOf(error), "Unable to write content files to disk") << "never over an existing file";
    // An unknown compression name is reported as damage.
    WriteContentFile(error, holder.GetChild("d"), dir.File("z.txt").c_str(), "ZIP");
    EXPECT_STREQ(TextOf(error), "Unknown compression type encountered. Content package may be damaged");
    // Empty LZSS file: size word 0 and the one-byte stored stream.
    holder.SetRawData("e", ACSRawDataCore::Copy(HexBytes("00 00 00 00 00").data(), 5));
    // The five-byte empty form decodes to a file that exists with a size of 0.
    WriteContentFile(error, holder.GetChild("e"), dir.File("empty.txt").c_str(), "LZSS");
    EXPECT_EQ(error.Length(), 0u) << TextOf(error);
    EXPECT_TRUE(fs::exists(dir.File("empty.txt")));
    EXPECT_EQ(fs::file_size(dir.File("empty.txt")), 0u);
}

TEST(Extract, OtherTagTypesAndUnpackableNames) {
    testutil::TempFolder dir;
    ACSChunkRef files;
    // An unpackable extension beside a string tag. The string is reported as an unknown data type,
    // and the ".exe" produces no file either.
    files.SetRawData("skip.exe", ACSRawDataCore::Copy("MZ", 2));
    files.SetString("odd.txt", "a string");
    PString error;
    ExtractPackageTree(error, files, dir.File("out").c_str(), "");
    EXPECT_STREQ(TextOf(error), "Unknown data type encountered. Content package may be damaged");
    // Nothing was written, not even the ".exe".
    EXPECT_TRUE(Tree(dir.File("out")).empty());
}

// ---------------------------------------------------------------------------
// Replacing folders and installing

TEST(Install, SwapReplacesTheFolderAndKeepsTheOldOneOnRequest) {
    testutil::TempFolder dir;
    // Set to the temporary folder for this test and cleared at its end, because the swap works
    // below the content root.
    SetContentRootPath(dir.Path().c_str());
    const std::string target = dir.File("asset");
    WriteText(target + "/old.txt", "old");
    WriteText(dir.File("stage/new.txt"), "new");
    std::string holding;
    // With a holding string given, the old folder is moved aside rather than deleted, and its
    // location is returned through holding.
    ASSERT_TRUE(SwapFolderIntoPlace(dir.File("stage").c_str(), target.c_str(), &holding));
    EXPECT_EQ(Tree(target), (std::vector<std::string>{"new.txt"}));
    ASSERT_FALSE(holding.empty());
    // The former folder waits in a marked holding folder, under its own name.
    EXPECT_EQ(Tree(holding), (std::vector<std::string>{"asset", "asset/old.txt"}));
    // A marker file with the ".kelvaro-work" suffix sits beside the holding folder.
    EXPECT_TRUE(fs::exists(holding + ".kelvaro-work"));
    // Removing the held folder succeeds once its contents are no longer needed.
    EXPECT_TRUE(RemoveHeld(holding));

    WriteText(dir.File("stage2/newer.txt"), "newer");
    // With nullptr in place of the holding string, the old folder is removed outright. Only the
    // new folder remains under the temporary folder, with no marker left beside it.
    ASSERT_TRUE(SwapFolderIntoPlace(dir.File("stage2").c_str(), target.c_str(), nullptr));
    EXPECT_EQ(Tree(dir.Path()), (std::vector<std::string>{"asset", "asset/newer.txt"}));
    // A target that does not exist yet is simply the staging folder renamed.
    WriteText(dir.File("stage3/f.txt"), "f");
    ASSERT_TRUE(SwapFolderIntoPlace(dir.File("stage3").c_str(), dir.File("fresh").c_str(), &holding));
    // Nothing was replaced, so the holding path comes back empty.
    EXPECT_TRUE(holding.empty());
    EXPECT_TRUE(fs::exists(dir.File("fresh/f.txt")));
    // Clears the content root so that later tests do not work below this test's deleted folder.
    SetContentRootPath("");
}

TEST(Install, BadPackagesInstallNothing) {
    testutil::TempFolder dir;
    ResultsLog log;
    bool answer = false;
    ACSChunkRef v2 = NewPackage();
    v2.SetInt("package-version", 2);
    const std::string path = SavePackage(dir, "v2.cdp", v2);
    // A package needing a newer version installs no assets and logs exactly one error.
    EXPECT_EQ(InstallCdp(path.c_str(), log, 2, answer, nullptr), 0);
    EXPECT_EQ(log.GetErrorCount(), 1);
    EXPECT_TRUE(LogHas(log, "$qad_unreadable_cdp"));
    // An entry without a KUID is damage, never a new asset.
    ACSChunkRef noKuid;
    noKuid.SetString("kind", "scenery");
    ResultsLog log2;
    // The null result means no asset was installed, and the log names a failed install.
    EXPECT_TRUE(InstallAssetFolder(noKuid, log2, 2, answer, nullptr).IsNull());
    EXPECT_TRUE(LogHas(log2, "$qad_failed_install"));
    // Nothing but the package file exists in the temporary folder.
    EXPECT_EQ(Tree(dir.Path()), (std::vector<std::string>{"v2.cdp"}));
}

TEST(Install, FromPathCountsAssetFoldersAndSkipsLinks) {
    testutil::TempFolder dir;
    // Two asset folders at different depths, one folder with no config, and a link to a tree
    // holding a third asset.
    WriteText(dir.File("tree/one/config.txt"), "kuid <kuid:7:100>\r\nkind \"scenery\"\r\n");
    WriteText(dir.File("tree/deeper/two/config.txt"), "kuid <kuid:7:101>\r\nkind \"scenery\"\r\n");
    WriteText(dir.File("tree/none/readme.txt"), "no asset");
    WriteText(dir.File("other/three/config.txt"), "kuid <kuid:7:102>\r\n");
    ASSERT_EQ(::symlink(dir.File("other").c_str(), dir.File("tree/link").c_str()), 0);
    ResultsLog log;
    bool answer = false;
    // Two assets are counted: the linked "three" is not followed, and "none" has no config.
    EXPECT_EQ(InstallFromPath(dir.File("tree").c_str(), log, 0, answer, nullptr), 2);
    EXPECT_EQ(InstallFromPath(dir.File("tree/none").c_str(), log, 0, answer, nullptr), 0);
    // An empty path installs nothing.
    EXPECT_EQ(InstallFromPath("", log, 0, answer, nullptr), 0);
}

} // namespace

// LZSS file data of size + 1 bytes as packing would store them: the size
// word, then a level-1 stream (16-bit flag-word format, window code 1: 12
// position bits, escape length 15) of one literal 'x' followed by matches
// at distance 1, 258 bytes each, the last one shorter.
Bytes LongRunData(uint32_t size) {
    // The four-byte little-endian size word followed by the stream's first byte, 0x11.
    Bytes out = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24), 0x11};
    // word gathers flag bits, and mask is the bit the next flag sets. data queues the bytes that
    // follow the current flag word.
    uint32_t word = 0, mask = 1;
    Bytes data;
    // Sets the flag bit if asked, queues its bytes, then moves to the next bit. After 32 flags the
    // shift wraps mask to 0, and the word is written in four little-endian bytes followed by its
    // queued bytes.
    auto flag = [&](bool set, std::initializer_list<uint8_t> bytes = {}) {
        if (set) word |= mask;
        data.insert(data.end(), bytes);
        mask <<= 1;
        if (mask == 0) {
            for (int i = 0; i < 4; ++i) out.push_back(uint8_t(word >> (8 * i)));
            out.insert(out.end(), data.begin(), data.end());
            word = 0;
            mask = 1;
            data.clear();
        }
    };
    // The first literal takes two clear flags, with the 'x' queued on the second. The short tail
    // below writes literals the same way.
    flag(false);
    flag(false, {'x'});
    // left counts the bytes still owed after the first literal. Computing size - 1 in 64 bits
    // means a size of 0 could not wrap to a huge count.
    for (uint64_t left = uint64_t(size) - 1; left > 0;) {
        // Each match covers at most 258 bytes.
        const uint32_t len = uint32_t(std::min<uint64_t>(left, 258));
        // Fewer than 3 bytes cannot be a match here, so they are written as literals and the loop
        // ends.
        if (len < 3) {
            for (uint32_t i = 0; i < len; ++i) {
                flag(false);
                flag(false, {'x'});
            }
            break;
        }
        // g is the length above 3, capped at 15. For len 258, g is 15 and the extra byte holds
        // 255. For len 10, g is 7 and no extra byte is needed.
        const uint32_t g = std::min<uint32_t>(len - 3, 15);
        // The low 12 bits hold distance 1 and the top four hold g, so len 258 gives 0xF001,
        // written as 01 F0.
        const uint16_t v = uint16_t(1 + (g << 12));
        if (g == 15)
            flag(true, {uint8_t(v), uint8_t(v >> 8), uint8_t(len - 3)});
        else
            flag(true, {uint8_t(v), uint8_t(v >> 8)});
        left -= len;
    }
    // Flushes a partly filled word. For size 1000, 999 bytes remain after the literal: three
    // matches of 258 cover 774, and the last 225 need g = 15 and an extra byte of 222.
    if (mask != 1) {
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(word >> (8 * i)));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

TEST(Extract, TheSizeWordBoundsTheOutputPastOneGibibyte) {
    // One rule on both sides: what packing takes (up to the file layer's
    // largest file), installing writes; the size word is the bound, not a
    // limit of the coder. 2^30 + 1 bytes install; the same stream under a
    // word one smaller, or a word above the largest file, is damage.
    testutil::TempFolder dir;
    // 2^30 + 1 is 1073741825 bytes, one byte past 1 GiB.
    const uint32_t size = (1u << 30) + 1;
    const Bytes small = LongRunData(1000);
    ACSChunkRef holder;
    holder.SetRawData("small", ACSRawDataCore::Copy(small.data(), uint32_t(small.size())));
    PString error;
    WriteContentFile(error, holder.GetChild("small"), dir.File("small.txt").c_str(), "LZSS");
    ASSERT_EQ(error.Length(), 0u) << TextOf(error);
    // The small stream must decode to exactly 1000 'x' bytes before the large one is trusted.
    EXPECT_EQ(ReadBytes(dir.File("small.txt")), Bytes(1000, 'x')) << "the generator's stream is sound";

    // About 2^30 / 258, roughly 4.16 million matches, kept in memory as one packed buffer.
    Bytes big = LongRunData(size);
    holder.SetRawData("big", ACSRawDataCore::Copy(big.data(), uint32_t(big.size())));
    WriteContentFile(error, holder.GetChild("big"), dir.File("big.txt").c_str(), "LZSS");
    EXPECT_EQ(error.Length(), 0u) << TextOf(error);
    // The decoded file has exactly the size word's length.
    EXPECT_EQ(fs::file_size(dir.File("big.txt")), uint64_t(size));
    // Removed at once so the gigabyte file does not stay on disk for the rest of the test.
    fs::remove(dir.File("big.txt"));

    // One word one below the real length, and one word above the largest file packing accepts.
    // Both must fail with nothing left behind.
    for (const uint32_t word : {size - 1, uint32_t(kMaxPackedFileSize) + 1}) {
        // Only the size word changes; the stream is the same valid one.
        big[0] = uint8_t(word);
        big[1] = uint8_t(word >> 8);
        big[2] = uint8_t(word >> 16);
        big[3] = uint8_t(word >> 24);
        holder.SetRawData("big", ACSRawDataCore::Copy(big.data(), uint32_t(big.size())));
        WriteContentFile(error, holder.GetChild("big"), dir.File("bad.txt").c_str(), "LZSS");
        EXPECT_STREQ(TextOf(error), "Failed to decompress data. Content package may be damaged") << word;
        EXPECT_FALSE(fs::exists(dir.File("bad.txt"))) << word;
    }
}

TEST(Pack, FilesAboveTheLargestAreRefusedAsTooLarge) {
    testutil::TempFolder dir;
    const std::string path = dir.File("asset/huge.dat");
    fs::create_directories(dir.File("asset"));
    {
        // Creates an empty file, closed again at the end of the block before it is resized.
        std::ofstream out(path, std::ios::binary);
    }
    // A sparse file one byte above the largest: no disk room is taken.
    fs::resize_file(path, kMaxPackedFileSize + 1);
    ResultsLog log;
    ACSRawDataRef data;
    EXPECT_FALSE(PackFile(data, PString(), path.c_str(), "LZSS", log));
    // Too large (with the limit as a parameter of the text), not unreadable.
    EXPECT_EQ(Messages(log), "$qad_package_file_too_large\n");
    fs::remove(path);
}

namespace {

// ---------------------------------------------------------------------------
// Extraction buffers and the mapped package

// size bytes that no other file of a test holds at the same places.
Bytes Pattern(uint32_t size, uint32_t seed) {
    // Each byte depends on i / 7, i % 3 and the seed. Files made with different seeds differ at
    // the same offsets, and uint8_t keeps only the low byte of the sum.
    Bytes out(size);
    for (uint32_t i = 0; i < size; ++i) out[i] = uint8_t((i / 7) * 13 + seed * 101 + (i % 3));
    return out;
}

struct TreeFile {
    // A leading "sub/" is the only folder form FilesOf understands; any other path is used as a
    // top-level name.
    std::string path; // below the tree; "sub/" puts it in the folder "sub"
    Bytes bytes;
};

// The files tree of the files in this order, each packed with the
// compression; data, when given, replaces the packed data of the file of
// that index.
ACSChunkRef FilesOf(const testutil::TempFolder &dir, const std::vector<TreeFile> &list, const char *compression,
                    const std::vector<std::pair<size_t, Bytes>> &data = {}) {
    ACSChunkRef files;
    // Created even when empty, so an empty list still yields an existing container.
    files.CreateIfEmpty();
    ACSChunkRef sub;
    sub.CreateIfEmpty();
    for (size_t i = 0; i < list.size(); ++i) {
        ACSRawDataRef packed;
        // Looks for an override given for index i. The first match wins.
        const auto given = std::find_if(data.begin(), data.end(), [i](const auto &d) { return d.first == i; });
        if (given != data.end()) {
            packed = ACSRawDataCore::Copy(given->second.data(), uint32_t(given->second.size()));
        } else {
            // Each file is written to the scratch "src" and packed from disk, so packing runs
            // through its real file path.
            WriteBytes(dir.File("src"), list[i].bytes);
            ResultsLog log;
            EXPECT_TRUE(PackFile(packed, PString(), dir.File("src").c_str(), compression, log)) << Messages(log);
        }
        const std::string &path = list[i].path;
        // An rfind at position 0 is a prefix test for "sub/".
        if (path.rfind("sub/", 0) == 0) {
            sub.SetRawData(path.substr(4).c_str(), packed);
        } else {
            files.SetRawData(path.c_str(), packed);
        }
    }
    // "sub" is attached only if it holds files and only after all top-level files, so its files
    // come last in tree order.
    if (sub.ChildCount() > 0) files.SetContainer("sub", sub);
    return files;
}

TEST(Extract, FilesOfEverySizeComeBackWhole) {
    // Each file is written straight from the package or from the decoder's
    // output buffer, one write per block: a file after a larger one, an
    // empty file, files around a page, the last file of the entry (in a
    // sub-folder), and a file of many output blocks between small ones must
    // all come back whole. Below 1 MiB one thread writes the files in tree
    // order; above it the workers share them.
    testutil::TempFolder dir;
    std::vector<TreeFile> list;
    uint32_t seed = 0;
    // Sizes chosen around edges: 70000 ahead of smaller files, 0, 1, 4096 and one byte on each
    // side, 65536 and 70003. The seed advances per file, so no two share a pattern.
    for (uint32_t size : {70000u, 0u, 1u, 300u, 4096u, 4095u, 4097u, 70003u, 17u, 65536u}) {
        list.push_back({"f" + std::to_string(seed) + ".txt", Pattern(size, seed)});
        ++seed;
    }
    // The last file of the tree sits in a sub-folder.
    list.push_back({"sub/last.txt", Pattern(5000, seed)});
    for (const char *compression : {"LZSS", ""}) {
        const std::string out = dir.File(std::string("small-") + (*compression ? "lzss" : "stored"));
        PString error;
        ExtractPackageTree(error, FilesOf(dir, list, compression), out.c_str(), compression);
        ASSERT_EQ(error.Length(), 0u) << TextOf(error);
        for (const TreeFile &f : list) EXPECT_EQ(ReadBytes(out + "/" + f.path), f.bytes) << compression << f.path;
    }

    // 4 MiB + 1 bytes of "x" (a stream built by hand), between small files.
    const uint32_t big = (4u << 20) + 1;
    std::vector<TreeFile> withBig = list;
    // Inserted at index 3, which is the index the LongRunData override below replaces.
    withBig.insert(withBig.begin() + 3, TreeFile{"big.txt", Bytes(big, 'x')});
    const std::string out = dir.File("with-big");
    PString error;
    // Supplies the hand-built stream for the big file instead of packing 4 MiB from disk.
    ExtractPackageTree(error, FilesOf(dir, withBig, "LZSS", {{3, LongRunData(big)}}), out.c_str(), "LZSS");
    ASSERT_EQ(error.Length(), 0u) << TextOf(error);
    for (const TreeFile &f : withBig) EXPECT_EQ(ReadBytes(out + "/" + f.path), f.bytes) << f.path;
}

TEST(Extract, ADamagedFileLeavesNothingAndTheNextFileIsWhole) {
    // The damaged files (written in part before the damage shows) leave no
    // file, the files after them come back whole, and the failure reported
    // is the last in tree order.
    testutil::TempFolder dir;
    // Damaged files sit between whole ones, of sizes both below and above a page, with an empty
    // file last.
    const std::vector<TreeFile> list = {
        {"a.txt", Pattern(70000, 1)}, {"bigger.txt", Pattern(3000, 2)}, {"b.txt", Pattern(300, 3)},
        {"cut.txt", Pattern(3000, 4)}, {"c.txt", Pattern(4096, 5)},     {"empty.txt", Bytes()},
    };
    // Packed as they are, then two of them damaged: a size word one above
    // the data, and a stream cut short.
    ResultsLog log;
    ACSRawDataRef packed;
    WriteBytes(dir.File("src"), list[1].bytes);
    ASSERT_TRUE(PackFile(packed, PString(), dir.File("src").c_str(), "LZSS", log));
    Bytes bigger(packed->Data(), packed->Data() + packed->Size());
    // 3001 is 0x0BB9, so bytes 0 and 1 become B9 and 0B. Bytes 2 and 3 stay 0 because 3000 already
    // fit in 16 bits.
    bigger[0] = uint8_t(3001);
    bigger[1] = uint8_t(3001 >> 8);
    WriteBytes(dir.File("src"), list[3].bytes);
    ASSERT_TRUE(PackFile(packed, PString(), dir.File("src").c_str(), "LZSS", log));
    // The last three bytes of cut.txt's stream are dropped.
    const Bytes cut(packed->Data(), packed->Data() + packed->Size() - 3);

    const std::string out = dir.File("out");
    PString error;
    // Indices 1 and 3 replace bigger.txt and cut.txt. The other four are packed from their
    // patterns.
    ExtractPackageTree(error, FilesOf(dir, list, "LZSS", {{1, bigger}, {3, cut}}), out.c_str(), "LZSS");
    EXPECT_STREQ(TextOf(error), "Failed to decompress data. Content package may be damaged");
    EXPECT_FALSE(fs::exists(out + "/bigger.txt"));
    EXPECT_FALSE(fs::exists(out + "/cut.txt"));
    // The four undamaged files, including the empty one, come back whole.
    for (size_t i : {size_t(0), size_t(2), size_t(4), size_t(5)})
        EXPECT_EQ(ReadBytes(out + "/" + list[i].path), list[i].bytes) << list[i].path;
}

TEST(PackageHeader, AMappedPackageServesEveryEntryWhole) {
    // A package on disk is mapped, not read: every entry's files (stored
    // and coded) come back whole from it, and bytes after the tag file
    // are ignored as the reader ignores them.
    testutil::TempFolder dir;
    const std::vector<TreeFile> list = {{"a.txt", Pattern(70000, 1)}, {"empty.txt", Bytes()},
                                        {"sub/last.txt", Pattern(4097, 2)}};
    ACSChunkRef built = NewPackage();
    PString error;
    // Entry 0 is coded with LZSS and entry 1 is stored, each with the same three files.
    for (int i = 0; i < 2; ++i) {
        const char *compression = i == 0 ? "LZSS" : "";
        // KUIDs 7:100 and 7:101, so the two entries are distinct assets.
        ACSChunkRef entry = Entry(KUID(7, 100 + i, 0));
        entry.SetString("compression", compression);
        entry.SetContainer("files", FilesOf(dir, list, compression));
        AddAssetToPackage(built, error, entry);
        ASSERT_EQ(error.Length(), 0u) << TextOf(error);
    }
    const std::string path = SavePackage(dir, "p.cdp", built);
    Bytes withTail = ReadBytes(path);
    // Three stray bytes after the tag data must not disturb reading.
    withTail.insert(withTail.end(), {1, 2, 3});
    WriteBytes(dir.File("tail.cdp"), withTail);
    for (const std::string &file : {path, dir.File("tail.cdp")}) {
        ACSChunkRef package;
        CheckPackageHeader(package, error, PString(), file.c_str());
        ASSERT_EQ(error.Length(), 0u) << TextOf(error);
        ASSERT_EQ(PackageAssetCount(package), 2);
        for (int32_t i = 0; i < 2; ++i) {
            const ACSChunkRef entry = GetPackageAsset(package, i);
            const std::string out = dir.File("out" + std::to_string(i));
            fs::remove_all(out);
            // Each entry's own compression is used, so the stored entry is not decoded.
            ExtractPackageTree(error, GetAssetFiles(entry), out.c_str(), TextOf(GetPackageCompression(entry)));
            ASSERT_EQ(error.Length(), 0u) << TextOf(error);
            for (const TreeFile &f : list) EXPECT_EQ(ReadBytes(out + "/" + f.path), f.bytes) << file << i << f.path;
        }
    }
}

} // namespace

namespace {

TEST(Extract, AWriteThatFailsIsAFailedWriteAndLeavesNoFile) {
    // A file the disk refuses part-way (here the file size limit, as a full
    // disk would) is "Unable to write content files to disk" (with the
    // system's reason when the extraction writes it), whether its
    // data are stored or decoded, and no part of it is left; a file below
    // the limit is written whole.
    testutil::TempFolder dir;
    // 3000 bytes fit under the size limit set below, while 70000 do not.
    const std::vector<TreeFile> list = {{"small.txt", Pattern(3000, 1)}, {"large.txt", Pattern(70000, 2)}};
    // Keeps the current file size limit so it can be restored before any assertion reads files.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    for (const char *compression : {"LZSS", ""}) {
        // Built before the limit is set, because packing writes the 70000-byte source to disk.
        const ACSChunkRef files = FilesOf(dir, list, compression);
        rlimit limited = saved;
        // A 20000-byte limit fails the large file partway through.
        limited.rlim_cur = 20000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const std::string out = dir.File(std::string("out-") + (*compression ? "lzss" : "stored"));
        PString error;
        ExtractPackageTree(error, files, out.c_str(), compression);
        // The same file written through the file layer (one file, not an
        // extraction's own folder).
        PString single;
        const std::string one = dir.File(std::string("one-") + (*compression ? "lzss" : "stored"));
        // The same file through WriteContentFile, which gives the plain message without the
        // system's reason.
        WriteContentFile(single, files.GetChild("large.txt"), one.c_str(), compression);
        // Restored before the checks, because reading and later tests must not meet the limit.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        // The extraction says the system's reason too.
        EXPECT_STREQ(TextOf(error), "Unable to write content files to disk: File too large") << compression;
        EXPECT_FALSE(fs::exists(out + "/large.txt")) << compression;
        EXPECT_EQ(ReadBytes(out + "/small.txt"), list[0].bytes) << compression;
        EXPECT_STREQ(TextOf(single), "Unable to write content files to disk") << compression;
        EXPECT_FALSE(fs::exists(one)) << compression;
    }
    // Puts back the SIGXFSZ handler in force before the test.
    std::signal(SIGXFSZ, previous);
}

} // namespace
