// A package of many assets is built with its tables made once, after the
// last add: the bytes written are those of a package whose tables were
// made again after every add (the stored fixture was written that way), in
// every order that the tables depend on (dependencies inside and outside
// the package, obsolete KUIDs named before and after their asset, an asset
// obsoleting itself, repeated and refused entries, lists past the length
// at which a KUID list takes an index).
#include "contentdata/ACSChunkRef.h"
#include "contentdata/KUID.h"
#include "kelvaro/Package.h"
#include "vokbase/PString.h"

#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Vok::PString;

namespace {

std::string TextOf(const PString &s) {
    const char *text = s;
    return text ? text : "";
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

ACSChunkRef KUIDTable(const std::vector<KUID> &kuids) {
    ACSChunkRef table;
    table.CreateIfEmpty();
    for (size_t i = 0; i < kuids.size(); ++i) table.SetKUID(std::to_string(i).c_str(), kuids[i]);
    return table;
}

struct Shape {
    KUID kuid;
    std::vector<KUID> dependencies; // "kuid-table"
    std::vector<KUID> obsolete;     // "obsolete-table"
    KUID obsoletes = KUID::Null();  // "obsoletes-kuid"
};

ACSChunkRef EntryOf(const Shape &s) {
    ACSChunkRef entry;
    if (!s.kuid.IsNull()) entry.SetKUID("kuid", s.kuid);
    entry.SetString("kind", "scenery");
    entry.SetString("username", "Asset");
    if (!s.dependencies.empty()) entry.SetContainer("kuid-table", KUIDTable(s.dependencies));
    if (!s.obsolete.empty()) entry.SetContainer("obsolete-table", KUIDTable(s.obsolete));
    if (!s.obsoletes.IsNull()) entry.SetKUID("obsoletes-kuid", s.obsoletes);
    entry.SetString("compression", "");
    ACSChunkRef files;
    const char bytes[] = "abc";
    files.SetRawData("a.txt", ACSRawDataCore::Copy(bytes, 3));
    entry.SetContainer("files", files);
    return entry;
}

// The entries in the order they are added; the refused ones (a KUID met
// again, no KUID) among them.
std::vector<Shape> Shapes() {
    std::vector<Shape> shapes = {
        // Needs an asset added later (inside) and one outside; obsoletes one.
        {KUID(7, 100, 0), {KUID(7, 101, 0), KUID(9, 1, 0)}, {}, KUID(7, 99, 0)},
        // Obsoletes itself (never listed), one outside and one added later
        // (it leaves the table when that asset comes).
        {KUID(7, 101, 0), {}, {KUID(7, 101, 0), KUID(7, 98, 0), KUID(7, 103, 0)}},
        // Obsoletes an asset added before it: that one stays listed.
        {KUID(7, 102, 0), {KUID(9, 1, 0), KUID(9, 2, 0)}, {KUID(7, 100, 0)}},
        {KUID(7, 103, 0), {KUID(9, 2, 0), KUID(7, 100, 0)}, {}},
        // Named again after its asset was added: listed again, at the end.
        {KUID(7, 104, 0), {}, {KUID(7, 103, 0)}},
        // Refused: a KUID already present, and no KUID at all.
        {KUID(7, 101, 0), {KUID(9, 3, 0)}, {KUID(9, 4, 0)}},
        {KUID::Null(), {KUID(9, 5, 0)}, {}},
        // Another version of a KUID of the package is another asset.
        {KUID(7, 100, 2), {KUID(7, 100, 0), KUID(7, 100, 1)}, {KUID(7, 100, 1)}},
    };
    // A chain long enough for every list to pass 64 entries: each asset
    // needs five outside KUIDs (shared) and one of its own, and obsoletes
    // the next asset of the chain.
    for (int i = 0; i < 90; ++i) {
        Shape s{KUID(8, i, 0), {KUID(10, i % 5, 0), KUID(11, i, 0)}, {KUID(8, i + 1, 0), KUID(12, i, 0)}};
        if (i % 7 == 0) s.obsoletes = KUID(8, i / 2, 0);
        shapes.push_back(s);
    }
    return shapes;
}

// Refusals as AddAssetToPackage gives them.
std::vector<std::string> BuildEachTablesAfterEveryAdd(ACSChunkRef &package) {
    std::vector<std::string> errors;
    for (const Shape &s : Shapes()) {
        PString error;
        AddAssetToPackage(package, error, EntryOf(s));
        errors.push_back(TextOf(error));
    }
    return errors;
}

std::string Written(const testutil::TempFolder &dir, const ACSChunkRef &package, const char *name) {
    PString error;
    const std::string path = dir.File(name);
    WritePackage(package, error, path.c_str());
    EXPECT_EQ(error.Length(), 0u) << TextOf(error);
    return ReadFile(path);
}

std::string FixturePath() {
    const char *data = std::getenv("MORVEX_TEST_DATA");
    return std::string(data ? data : "tests/kelvaro/data") + "/package-tables.cdp";
}

TEST(PackageTables, TablesAfterEveryAddGiveTheStoredBytes) {
    testutil::TempFolder dir;
    ACSChunkRef package = NewPackage();
    const std::vector<std::string> errors = BuildEachTablesAfterEveryAdd(package);
    EXPECT_EQ(errors[5], "Unable to add content as an item with KUID <kuid:7:101> is already present");
    EXPECT_EQ(errors[6], "Unable to add content as it doesnt not contain a valid KUID");
    const std::string bytes = Written(dir, package, "each.cdp");
    // MORVEX_WRITE_FIXTURE=1 writes the fixture from this path.
    if (std::getenv("MORVEX_WRITE_FIXTURE")) std::ofstream(FixturePath(), std::ios::binary) << bytes;
    EXPECT_EQ(bytes, ReadFile(FixturePath()));
}

std::string JoinKUIDs(const KUIDList &list) {
    std::string out;
    for (const KUID &k : list) out += (out.empty() ? "" : " ") + TextOf(k.ToTagText());
    return out;
}

TEST(PackageTables, TablesBuiltOnceGiveTheSameBytes) {
    testutil::TempFolder dir;
    ACSChunkRef package = NewPackage();
    PackageAssetAdder adder(package);
    std::vector<std::string> errors;
    for (const Shape &s : Shapes()) {
        PString error;
        adder.Add(error, EntryOf(s));
        errors.push_back(TextOf(error));
    }
    adder.Finish();
    ACSChunkRef each = NewPackage();
    EXPECT_EQ(errors, BuildEachTablesAfterEveryAdd(each));
    const std::string bytes = Written(dir, package, "once.cdp");
    EXPECT_EQ(bytes, Written(dir, each, "each.cdp"));
    EXPECT_EQ(bytes, ReadFile(FixturePath()));

    // What the order decides, read back from the package.
    KUIDList contents, outside, obsolete;
    ReadKUIDListTag(package.GetContainer("contents-table"), contents);
    ReadKUIDListTag(package.GetContainer("kuid-table"), outside);
    ReadKUIDListTag(package.GetContainer("obsolete-table"), obsolete);
    EXPECT_EQ(contents.Count(), 96u);
    // Dependencies outside the package, once each, in the order first
    // needed (an obsolete KUID of the asset is none of its dependencies).
    EXPECT_EQ(JoinKUIDs(outside).substr(0, 57), "<kuid:9:1> <kuid:7:99> <kuid:9:2> <kuid:10:0> <kuid:11:0>");
    const std::string listed = JoinKUIDs(obsolete);
    // An asset named before it is added leaves the table; one named after
    // stays; the chain's last link points outside the package.
    EXPECT_EQ(listed.substr(0, 72), "<kuid:7:99> <kuid:7:98> <kuid:7:100> <kuid:7:103> <kuid2:7:100:1> <kuid:");
    EXPECT_EQ(listed.find("<kuid:7:101>"), std::string::npos);
    EXPECT_EQ(listed.find("<kuid:8:1>"), std::string::npos);
    EXPECT_NE(listed.find("<kuid:8:3>"), std::string::npos); // obsoleted by 8:7, added before it
    EXPECT_NE(listed.find("<kuid:8:90>"), std::string::npos);
}

TEST(PackageTables, AnAdderStartsFromTheAssetsAPackageHolds) {
    testutil::TempFolder dir;
    ACSChunkRef package = NewPackage(), each = NewPackage();
    const std::vector<Shape> shapes = Shapes();
    PString error;
    AddAssetToPackage(package, error, EntryOf(shapes[0]));
    AddAssetToPackage(each, error, EntryOf(shapes[0]));
    PackageAssetAdder adder(package);
    adder.Add(error, EntryOf(shapes[0]));
    EXPECT_EQ(TextOf(error), "Unable to add content as an item with KUID <kuid:7:100> is already present");
    adder.Add(error, EntryOf(shapes[1]));
    EXPECT_EQ(error.Length(), 0u);
    adder.Finish();
    AddAssetToPackage(each, error, EntryOf(shapes[1]));
    EXPECT_EQ(Written(dir, package, "a.cdp"), Written(dir, each, "b.cdp"));
}

} // namespace
