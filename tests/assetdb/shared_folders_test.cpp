// The asset folders that two records name: the compared form, the groups
// and their order, against a plain map of every folder.
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/SharedFolders.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Locations for one record. A null member leaves that field of the record unset, so a case can
// give a record only some of its locations.
struct Where {
    const char *editing;
    const char *local;
    const char *library;
    const char *installed;
};

// Records of KUIDs <kuid:100:n>, n from 1 on, with the given locations.
void Fill(const std::vector<Where> &records) {
    // Clearing first lets the same test call Fill once per case and start each case from an empty
    // database.
    ClearTables();
    int n = 0;
    for (const Where &w : records) {
        // ASSERT_TRUE inside this void helper returns only from Fill when an insert fails; the
        // calling test goes on and reports the failure.
        auto *r = new QADAssetRecord;
        // The first record gets content id 1. The numbers in Describe's output are therefore the
        // records' positions in the list, counted from 1.
        r->kuid = KUID(100, ++n, 0);
        if (w.editing) r->editingFolder = w.editing;
        if (w.local) r->localFolder = w.local;
        // Only the library goes through Vok::PString; the three locations are assigned as plain
        // text.
        if (w.library) r->library = Vok::PString(w.library);
        if (w.installed) r->installedPath = w.installed;
        ASSERT_TRUE(InsertLoadedRecord(r));
    }
}

// "location: content id/kind ..." per shared folder.
std::vector<std::string> Describe(const std::vector<SharedAssetFolder> &shared) {
    // Each shared folder becomes one string. Whole results can then be compared with EXPECT_EQ and
    // printed readably when a case fails.
    std::vector<std::string> out;
    for (const SharedAssetFolder &f : shared) {
        std::string line = f.location + ":";
        // Owners are written in the order the result holds them. Any kind other than Editing or
        // Local prints as I. For example, a folder named by the editing folders of records 1 and 2
        // reads "editing/tree: 1/E 2/E".
        for (const auto &[record, kind] : f.owners)
            line += " " + std::to_string(record->kuid.contentId) + "/" +
                    (kind == AssetLocationKind::Editing ? "E" : kind == AssetLocationKind::Local ? "L" : "I");
        out.push_back(line);
    }
    return out;
}

// The cases show ComparableFolder lowering capitals, turning backslashes into slashes, and
// dropping empty and "." segments and a trailing separator. For example, "editing//./Foo/" becomes
// "editing/foo", while bytes above 0x7F are left as they stand.
TEST(SharedFolders, ComparedForm) {
    const struct {
        const char *location;
        const char *form;
    } cases[] = {
        {"", ""},
        {"editing/Foo", "editing/foo"},
        {"Editing\\FOO", "editing/foo"},
        {"editing//./Foo/", "editing/foo"},
        {"./local/Hash-0A/My Asset", "local/hash-0a/my asset"},
        {"a/../b", "a/../b"}, // ".." is kept: stored locations have none
        {"\xC3\x84rger/x", "\xC3\x84rger/x"},
    };
    for (const auto &c : cases) EXPECT_EQ(ComparableFolder(c.location), c.form) << c.location;
}

// Only folders with two or more owners are listed. Groups come sorted by compared form:
// "editing/long nam/e" comes before "editing/long name" because '/' sorts below 'n'. Owners come
// in record order; within one record the local folder comes before the installed path.
TEST(SharedFolders, Groups) {
    const struct {
        const char *what;
        std::vector<Where> records;
        std::vector<std::string> shared;
    } cases[] = {
        {"nothing", {}, {}},
        {"each its own",
         {{"editing/a", nullptr, nullptr, nullptr},
          {nullptr, "local/hash-01/a", nullptr, nullptr},
          {nullptr, nullptr, "local", "hash-02/a"}},
         {}},
        {"one editing folder, case and separators apart",
         {{"editing/Tree", nullptr, nullptr, nullptr}, {"EDITING\\tree\\", nullptr, nullptr, nullptr}},
         {"editing/tree: 1/E 2/E"}},
        {"a local folder and an installed path in local",
         {{nullptr, "local/hash-0A/x", nullptr, nullptr}, {nullptr, nullptr, "local", "hash-0a/./X"}},
         {"local/hash-0a/x: 1/L 2/I"}},
        {"installed paths of other libraries are not folders of the root",
         {{nullptr, nullptr, "base", "x"}, {nullptr, nullptr, "base", "x"}},
         {}},
        {"three owners in list order, groups by form",
         {{"editing/z", nullptr, nullptr, nullptr},
          {"editing/b", "local/hash-01/q", nullptr, nullptr},
          {"editing/Z", nullptr, nullptr, nullptr},
          {nullptr, nullptr, "local", "hash-01/Q"},
          {"editing/z/", nullptr, nullptr, nullptr}},
         {"editing/z: 1/E 3/E 5/E", "local/hash-01/q: 2/L 4/I"}},
        {"long plain locations: capitals lowered in every word, neighbours of the letters and bytes above 0x7F "
         "kept",
         {{"editing/ABCDEFGHIJKLMNOPQRSTUVWXYZ", nullptr, nullptr, nullptr},
          {"editing/abcdefghijklmnopqrstuvwxyz", nullptr, nullptr, nullptr},
          {"editing/Border@[\xC1\xDA-of-letters", nullptr, nullptr, nullptr},
          {"editing/border`{\xE1\xFA-of-letters", nullptr, nullptr, nullptr},
          {nullptr, "local/hash-01/longer name OF ASSET", nullptr, nullptr},
          {nullptr, nullptr, "local", "hash-01/Longer Name of Asset"}},
         {"editing/abcdefghijklmnopqrstuvwxyz: 1/E 2/E", "local/hash-01/longer name of asset: 5/L 6/I"}},
        {"long locations not in the plain form: separators at and across the edges of eight bytes",
         {{"editing/Long Name", nullptr, nullptr, nullptr},
          {"editing//long name", nullptr, nullptr, nullptr},
          {"editing/long name/.", nullptr, nullptr, nullptr},
          {"editing/long name\\", nullptr, nullptr, nullptr},
          {"editing/./long name", nullptr, nullptr, nullptr},
          {"editing/long nam//e", nullptr, nullptr, nullptr},
          {"editing/long nam/e", nullptr, nullptr, nullptr}},
         {"editing/long nam/e: 6/E 7/E", "editing/long name: 1/E 2/E 3/E 4/E 5/E"}},
        {"one record naming one folder twice",
         {{nullptr, "local/hash-01/q", "local", "hash-01/q"}},
         {"local/hash-01/q: 1/L 1/I"}},
    };
    // Fill clears the tables, so no record carries over from the previous case.
    for (const auto &c : cases) {
        Fill(c.records);
        EXPECT_EQ(Describe(FindSharedAssetFolders()), c.shared) << c.what;
    }
    // Later tests start from empty tables.
    ClearTables();
}

// A folder named by a location in the plain form (its hash taken from the
// stored bytes) and by one that is not (its compared form made first)
// is found, at every length of the name around the eight-byte words of
// the hash, with the "local/" an installed path's form begins with and
// without; a name one letter apart is not.
TEST(SharedFolders, PlainAndOtherFormsOfOneFolderMeet) {
    // With "editing/" and "local/hash-01/" in front, lengths 1 to 40 put the name's end at every
    // offset in several eight-byte words.
    for (size_t length = 1; length <= 40; ++length) {
        std::string name, upper, other;
        // The letters run a, b, c and start again at 'a' from length 27 on.
        for (size_t i = 0; i < length; ++i) name += char('a' + i % 26);
        for (char ch : name) upper += char(ch - 'a' + 'A');
        other = name;
        // Only the last letter differs from name. It is 'z', or 'y' when name already ends in 'z'
        // (length 26).
        other.back() = other.back() == 'z' ? 'y' : 'z';
        const std::string installed = "hash-01/" + name;        // plain, in "local"
        const std::string local = "LOCAL\\hash-01\\" + upper;   // not plain
        const std::string localPlain = "local/hash-01/" + upper; // plain
        const std::string editing = "editing/" + name;          // plain
        const std::string editingOther = "editing//" + upper + "/"; // not plain
        const std::string editingApart = "editing/" + other;
        // Record 4's editing folder is one letter apart from the others, so it has no partner and
        // must not appear. Records 2 and 3 share the editing folder, and records 1, 2 and 4 share
        // the local folder.
        Fill({{nullptr, nullptr, "local", installed.c_str()},
              {editing.c_str(), local.c_str(), nullptr, nullptr},
              {editingOther.c_str(), nullptr, nullptr, nullptr},
              {editingApart.c_str(), localPlain.c_str(), nullptr, nullptr}});
        const std::vector<std::string> expected = {"editing/" + name + ": 2/E 3/E",
                                                   "local/hash-01/" + name + ": 1/I 2/L 4/L"};
        EXPECT_EQ(Describe(FindSharedAssetFolders()), expected) << length;
    }
    ClearTables();
}

// Many records over few names (many folders shared, hashes of the table
// meeting often) give what a map of every folder gives.
TEST(SharedFolders, SameAsAMapOfEveryFolder) {
    // A fixed seed gives the same records on every run.
    std::mt19937 rng(57);
    // Mixed case, "." and empty parts give many spellings of few compared forms, so most folders
    // end up shared.
    const char *const parts[] = {"a", "B", "c", ".", ""};
    auto name = [&](const char *start) {
        std::string s = start;
        // Two segments, the first after "/" and the second after "\\". For example, parts "B", "."
        // then "", "c" give "editing/B.\\c".
        for (int i = 0; i < 2; ++i) s += std::string(i ? "\\" : "/") + parts[rng() % 5] + parts[rng() % 5];
        return s;
    };
    std::vector<std::string> texts;
    // Reserving all 9000 strings keeps emplace_back from reallocating. A reallocation could move
    // short strings and leave the c_str() pointers held in records invalid.
    texts.reserve(3 * 3000);
    std::vector<Where> records;
    for (int i = 0; i < 3000; ++i) {
        Where w{nullptr, nullptr, nullptr, nullptr};
        if (rng() % 2) w.editing = texts.emplace_back(name("editing")).c_str();
        if (rng() % 3 == 0) w.local = texts.emplace_back(name("local")).c_str();
        if (rng() % 2) {
            // One in four installed paths is in "base", and those must stay out of every group.
            w.library = rng() % 4 ? "local" : "base";
            w.installed = texts.emplace_back(name("x")).c_str();
        }
        records.push_back(w);
    }
    Fill(records);
    // The reference groups by compared form in a std::map. Visiting assetList in order gives
    // owners in list order and keys in sorted order, the order the function under test must match.
    std::map<std::string, std::vector<std::pair<QADAssetRecord *, AssetLocationKind>>> named;
    for (QADAssetRecord *r : GetDatabase().assetList) {
        if (r->editingFolder.Length())
            named[ComparableFolder(static_cast<const char *>(r->editingFolder))].emplace_back(
                r, AssetLocationKind::Editing);
        if (r->localFolder.Length())
            named[ComparableFolder(static_cast<const char *>(r->localFolder))].emplace_back(r, AssetLocationKind::Local);
        // An installed path counts only in library "local", compared with "local/" put in front.
        if (r->installedPath.Length() && std::string(static_cast<const char *>(r->library)) == "local")
            named[ComparableFolder("local/" + std::string(static_cast<const char *>(r->installedPath)))]
                .emplace_back(r, AssetLocationKind::Installed);
    }
    std::vector<SharedAssetFolder> expected;
    for (auto &[location, owners] : named)
        if (owners.size() >= 2) expected.push_back(SharedAssetFolder{location, owners});
    const std::vector<std::string> got = Describe(FindSharedAssetFolders());
    // This keeps the check from passing with both sides empty.
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got, Describe(expected));
    ClearTables();
}

} // namespace
