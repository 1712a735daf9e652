// Every failure of the real kelvaro names its cause: a symbolic link in an
// asset's folder, a full disk (the system's reason, injected with strace
// where it can trace), a path that the root's place makes longer than the
// file layer's limit. A refusal is never also called an unknown asset, and
// no command fails without a message.
#include "common/kelvaro_tree.h"
#include "common/kill_kit.h"
#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A root with <kuid:7:100> "Asset" committed in its local folder (none
// without withAsset).
std::string LayRoot(const std::string &root, bool withAsset = true) {
    testutil::LayOutKelvaro(root + "/bin");
    if (!withAsset) return root;
    fs::create_directories(root + "/local/hash-63/a");
    std::ofstream(root + "/local/hash-63/a/config.txt") << "kuid <kuid:7:100>\r\nkind \"scenery\"\r\nusername "
                                                           "\"Asset\"\r\nmorvex-build 3.1\r\n";
    std::ofstream(root + "/local/hash-63/a/notes.txt") << "notes";
    return root;
}

killkit::Outcome RunKelvaro(const std::string &root, std::vector<std::string> args, const std::string &out,
                     const std::vector<std::string> &prefix = {}) {
    args.insert(args.begin(), root + "/bin/kelvaro");
    args.insert(args.begin(), prefix.begin(), prefix.end());
    return killkit::Spawn(args, out, true);
}

struct CauseRow {
    const char *name;
    // Prepares the root (after its first start); may run kelvaro.
    void (*prepare)(const std::string &root, const std::string &out);
    std::vector<std::string> args;
    std::vector<std::string> strace; // system calls failed with ENOSPC ("when" form), none: run plainly
    std::vector<std::string> said;   // texts the output must hold ("{root}" stands for the root)
};

void LinkInLocal(const std::string &root, const std::string &) {
    fs::create_symlink("/etc/hostname", root + "/local/hash-63/a/link.txt");
}

void LinkInEditing(const std::string &root, const std::string &out) {
    RunKelvaro(root, {"edit", "<kuid:7:100>"}, out);
    fs::create_symlink("/etc/hostname", root + "/editing/Asset/link.txt");
}

void Nothing(const std::string &, const std::string &) {}

const std::vector<CauseRow> &Rows() {
    static const std::vector<CauseRow> rows = {
        {"edit of a folder holding a link",
         LinkInLocal,
         {"edit", "<kuid:7:100>"},
         {},
         {"- <kuid:7:100> : The file {root}/local/hash-63/a/link.txt is a symbolic link, which an asset's folder "
          "may not hold.\n",
          "- <kuid:7:100> : Unable to copy the asset <kuid:7:100> into its editing folder.\n"}},
        {"commit of an asset whose folder holds a link",
         LinkInLocal,
         {"commit", "<kuid:7:100>"},
         {},
         {"- <kuid:7:100> : The file {root}/local/hash-63/a/link.txt is a symbolic link"}},
        {"commit of an editing folder holding a link",
         LinkInEditing,
         {"commit", "<kuid:7:100>"},
         {},
         {"- <kuid:7:100> : The file {root}/editing/Asset/link.txt is a symbolic link",
          "- <kuid:7:100> : The asset <kuid:7:100> holds files with names or extensions that cannot be "
          "committed.\n"}},
        {"edit on a full disk: the editing folder",
         Nothing,
         {"edit", "<kuid:7:100>"},
         {"-e", "trace=mkdir,mkdirat", "-e", "inject=mkdir,mkdirat:error=ENOSPC"},
         {"- <kuid:7:100> : Unable to make an editing folder for the asset <kuid:7:100>: No space left on "
          "device.\n"}},
        {"edit on a full disk: its copy",
         Nothing,
         {"edit", "<kuid:7:100>"},
         {"-e", "trace=mkdir,mkdirat", "-e", "inject=mkdir,mkdirat:error=ENOSPC:when=2+"},
         {"Unable to make a folder in {root}/editing: No space left on device.\n",
          "- <kuid:7:100> : Unable to copy the asset <kuid:7:100> into its editing folder.\n"}},
    };
    return rows;
}

std::string WithRoot(std::string text, const std::string &root) {
    for (size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root);
    return text;
}

TEST(FailureCauses, EachFailureNamesItsCause) {
    testutil::TempFolder tmp;
    const bool traceable = killkit::CanTrace(tmp.File("probe.txt"));
    int n = 0;
    for (const CauseRow &row : Rows()) {
        SCOPED_TRACE(row.name);
        if (!row.strace.empty() && !traceable) continue;
        const std::string root = LayRoot(tmp.File("root" + std::to_string(n++)));
        const std::string out = tmp.File("out.txt");
        ASSERT_EQ(RunKelvaro(root, {"status", "<kuid:7:100>"}, out).status, 0) << killkit::Read(out);
        row.prepare(root, out);
        std::vector<std::string> prefix;
        if (!row.strace.empty()) {
            prefix = {killkit::kStrace, "-f", "-o", "/dev/null"};
            prefix.insert(prefix.end(), row.strace.begin(), row.strace.end());
        }
        const killkit::Outcome run = RunKelvaro(root, row.args, out, prefix);
        EXPECT_EQ(run.status, 255) << run.out;
        for (const std::string &said : row.said) EXPECT_NE(run.out.find(WithRoot(said, root)), std::string::npos)
                                                     << "missing: " << WithRoot(said, root) << "\nin: " << run.out;
        // A refusal with its cause is not also an unknown asset.
        EXPECT_EQ(run.out.find("Unknown AssetID."), std::string::npos) << run.out;
        // The asset is as it was: committed, not open for edit unless it was.
        EXPECT_EQ(RunKelvaro(root, {"status", "<kuid:7:100>"}, out).status, 0);
    }
}

// An install whose commit step would make a path longer than the file
// layer's 259 characters says so, naming the limit, whichever step meets it.
TEST(FailureCauses, PathsTooLongNameTheLimit) {
    testutil::TempFolder tmp;
    // Roots whose own path leaves too little room for the local folder's
    // files (the program itself must still start).
    int tried = 0, refused = 0;
    for (size_t length = 200; length <= 224; length += 2) {
        std::string root = tmp.Path() + "/";
        while (root.size() < length) root += root.size() % 60 == 59 ? '/' : 'x';
        root += "/root";
        LayRoot(root, false);
        const std::string out = tmp.File("out.txt");
        const killkit::Outcome run =
            RunKelvaro(root, {"installcdp", INSTALL_DATA "/../tests/e2e/fixtures/packages/a.cdp"}, out);
        if (run.out.find("initialisation failed") != std::string::npos) break; // the program cannot start here
        ++tried;
        if (run.status == 0) continue;
        ++refused;
        SCOPED_TRACE("root of " + std::to_string(root.size()) + " characters");
        EXPECT_NE(run.out.find("its path would be longer than the limit of 259 characters"), std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("Unable to write content files to disk\n"), std::string::npos) << run.out;
        std::error_code ec;
        fs::remove_all(tmp.Path() + "/" + root.substr(tmp.Path().size() + 1, root.find('/', tmp.Path().size() + 1) -
                                                                                 tmp.Path().size() - 1),
                       ec);
    }
    EXPECT_GT(tried, 0);
    EXPECT_GT(refused, 0); // the limit was met by some root
}

} // namespace
