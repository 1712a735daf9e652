// Stored locations: which are sound for their kind, the form kept, and
// that a location already in that form keeps its own text at the load.
#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/UserData.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
