// Stored locations: which are sound for their kind, the form kept, and
// that a location already in that form keeps its own text at the load.
#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/UserData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A text laid in a block as a loaded file lays it (its length in the 4
// bytes before it, a NUL after it, and bytes of the file after that), in
// a record text that refers to it.
struct InBlock {
    explicit InBlock(const std::string &text) {
        block = Vok::TextBlock::Make(4 + text.size() + 1 + 32);
        uint8_t *p = block.Data();
        std::memset(p, '/', 4 + text.size() + 1 + 32);
        const uint32_t n = uint32_t(text.size());
        std::memcpy(p, &n, 4);
        std::memcpy(p + 4, text.c_str(), text.size() + 1);
        location.Refer(reinterpret_cast<const char *>(p + 4));
    }
    Vok::TextBlock::Ref block;
    Vok::RecordText location;
};

TEST(LocationForm, SoundLocationsAndTheirKeptForm) {
    const KUID kuid(100, 5, 0);
    const std::string hash = HashFolderName(kuid); // "hash-XX"
    std::string other = hash;
    other[6] = other[6] == '0' ? '1' : '0';
    const std::string hashLower = "Hash-" + std::string(1, char(std::tolower(hash[5]))) + char(std::tolower(hash[6]));
    using K = AssetLocationKind;
    const struct {
        K kind;
        std::string library;
        std::string path;
        std::string kept; // empty: refused
    } cases[] = {
        {K::Editing, "", "editing/Tree", "editing/Tree"},
        {K::Editing, "", "EDITING\\Tree", "EDITING/Tree"},
        {K::Editing, "", "editing//./Tree/", "editing/Tree"},
        {K::Editing, "", "editing/x/../Tree", "editing/Tree"},
        {K::Editing, "", "editing", ""},
        {K::Editing, "", "editing/.", ""},
        {K::Editing, "", "editing/a/b", ""},
        {K::Editing, "", "/editing/a", ""},
        {K::Editing, "", "\\editing\\a", ""},
        {K::Editing, "", "editing/c:a", ""},
        {K::Editing, "", "c:/editing/a", ""},
        {K::Editing, "", "../editing/a", ""},
        {K::Editing, "", "local/a", ""},
        {K::Local, "", "local/" + hash + "/x", "local/" + hash + "/x"},
        {K::Local, "", "local\\" + hashLower + "\\x\\", "local/" + hashLower + "/x"},
        {K::Local, "", "local/" + other + "/x", ""},
        {K::Local, "", "local/" + hash, ""},
        {K::Installed, "local", hash + "/x", hash + "/x"},
        {K::Installed, "local", "./" + hash + "/x", hash + "/x"},
        {K::Installed, "local", "x", ""},
        {K::Installed, "base", "x", "x"},
        {K::Installed, "base", "x/", "x"},
        {K::Installed, "base", "x/y", ""},
        {K::Installed, "builtin/3", "x", "x"},
        {K::Installed, "other", "x", ""},
        {K::Installed, "base", "", ""},
        // Names and forms near what a single pass over a kept location
        // takes: dots, separators at 16-byte edges, long names, case.
        {K::Installed, "local", hash + "/.x", hash + "/.x"},
        {K::Installed, "local", hash + "/..", ""},
        {K::Installed, "local", hash + "/x/..", ""},
        {K::Installed, "local", hash + "/x/.", hash + "/x"},
        {K::Installed, "local", hash + "/...", hash + "/..."},
        {K::Installed, "local", hash + "//x", hash + "/x"},
        {K::Installed, "local", hash + "/x/y", ""},
        {K::Installed, "local", hashLower + "/x", hashLower + "/x"},
        {K::Installed, "local", other + "/x", ""},
        {K::Installed, "local", hash + "x/y", ""},
        {K::Installed, "local", hash + "/" + std::string(8, 'n'), hash + "/" + std::string(8, 'n')},
        {K::Installed, "local", hash + "/" + std::string(9, 'n') + "\\", hash + "/" + std::string(9, 'n')},
        {K::Installed, "local", hash + "/" + std::string(40, 'n') + ":z", ""},
        {K::Installed, "local", hash + "/" + std::string(40, 'n') + "\\z", ""},
        {K::Installed, "local", hash + "/" + std::string(100, 'n'), hash + "/" + std::string(100, 'n')},
        {K::Installed, "base", std::string(15, 'b') + "/", std::string(15, 'b')},
        {K::Installed, "base", std::string(16, 'b') + "/", std::string(16, 'b')},
        {K::Installed, "base", std::string(31, 'b') + "/c", ""},
        {K::Installed, "base", ".b", ".b"},
        {K::Installed, "base", "b/.", "b"},
        {K::Installed, "builtin/9", "b", "b"},
        {K::Installed, "builtin/0", "b", ""},
        {K::Installed, "local", "b", ""},
        {K::Editing, "", "Editing/" + std::string(20, 't'), "Editing/" + std::string(20, 't')},
        {K::Editing, "", "editinG/t/", "editinG/t"},
        {K::Editing, "", "editing/t:", ""},
        {K::Editing, "", "edit/t", ""},
        {K::Local, "", "LOCAL/" + hash + "/" + std::string(30, 'x'), "LOCAL/" + hash + "/" + std::string(30, 'x')},
        {K::Local, "", "local/" + hash + "/x/y", ""},
        {K::Local, "", "local/" + hash + "/.", ""},
    };
    for (const auto &c : cases) {
        const std::string what = c.path + " in '" + c.library + "'";
        std::string normal = "left over";
        const bool sound = NormaliseAssetLocation(c.kind, kuid, c.library.c_str(), c.path.c_str(), normal);
        EXPECT_EQ(sound, !c.kept.empty()) << what;
        if (!c.kept.empty()) {
            EXPECT_EQ(normal, c.kept) << what;
        }

        Vok::RecordText stored(c.path.c_str());
        const char *before = stored;
        EXPECT_EQ(CheckStoredLocation(c.kind, kuid, c.library.c_str(), stored), !c.kept.empty()) << what;
        if (!c.kept.empty()) {
            EXPECT_STREQ(static_cast<const char *>(stored), c.kept.c_str()) << what;
            // A location in the kept form keeps its text.
            if (c.path == c.kept) {
                EXPECT_EQ(static_cast<const char *>(stored), before) << what;
            }
        }

        // The same location lying in a loaded block (the load's case).
        InBlock laid(c.path);
        const char *laidBefore = laid.location;
        EXPECT_EQ(CheckStoredLocation(c.kind, kuid, c.library.c_str(), laid.location), !c.kept.empty())
            << what << " in a block";
        if (!c.kept.empty()) {
            EXPECT_STREQ(static_cast<const char *>(laid.location), c.kept.c_str()) << what << " in a block";
            // The kept form is made where the location lies, its length
            // word set: no text of its own.
            EXPECT_EQ(static_cast<const char *>(laid.location), laidBefore) << what << " in a block";
            EXPECT_TRUE(laid.location.InBlock()) << what;
            EXPECT_EQ(size_t(laid.location.Length()), c.kept.size()) << what;
        }

        QADAssetRecord record;
        record.kuid = kuid;
        if (!c.library.empty()) record.library = Vok::PString(c.library.c_str());
        Vok::RecordText &field = c.kind == K::Editing ? record.editingFolder
                             : c.kind == K::Local ? record.localFolder
                                                  : record.installedPath;
        field = c.path.c_str();
        EXPECT_EQ(HasSoundLocation(record, c.kind), !c.kept.empty() && c.path == c.kept) << what;
    }
}

} // namespace
