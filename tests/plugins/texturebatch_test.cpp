// Batch texture conversion through the library: a folder under the content
// root, its outputs deleted again, and a folder outside the root.
#include "common/temp_folder.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/plugins/Registration.h"
#include "kelvaro/plugins/TextureBatch.h"
#include "vokstore/ResourceSystem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string Messages(const ResultsLog &log) {
    std::string out;
    for (auto p = log.GetMessages().Begin(); !p.IsEnd(); ++p) {
        const char *text = p->text;
        out += text ? text : "";
        out += "\n";
    }
    return out;
}

std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Fixture() {
    const char *data = std::getenv("MORVEX_TEST_DATA");
    return std::string(data ? data : ".") + "/red-4x4.png";
}

TEST(TextureBatch, ConvertsAndDeletesUnderTheContentRoot) {
    SetMainThread();
    VokGetPlugins();
    Vok::ResourceSystem system;
    system.Init(nullptr);
    testutil::TempFolder root;
    SetContentRootPath(root.Path().c_str());
    std::filesystem::create_directories(root.File("tex/sub"));
    for (const char *name : {"tex/a", "tex/sub/b"}) {
        std::filesystem::copy_file(Fixture(), root.File(std::string(name) + ".png"));
        std::ofstream(root.File(std::string(name) + ".texture.txt"))
            << "Primary=" << std::filesystem::path(name).filename().string() << ".png\n";
    }
    ResultsLog log;
    EXPECT_EQ(CompressTexturesInFolder(Vok::PString(), root.File("tex").c_str(), log), 2);
    EXPECT_EQ(log.GetErrorCount(), 0);
    EXPECT_TRUE(std::filesystem::exists(root.File("tex/a.texture")));
    EXPECT_TRUE(std::filesystem::exists(root.File("tex/sub/b.texture")));
    EXPECT_TRUE(std::filesystem::exists(root.File("tex/a.texture.txt")));

    EXPECT_TRUE(DeleteCompressedTextures(Vok::PString(), root.File("tex").c_str()));
    EXPECT_FALSE(std::filesystem::exists(root.File("tex/a.texture")));
    EXPECT_FALSE(std::filesystem::exists(root.File("tex/sub/b.texture")));
    EXPECT_TRUE(std::filesystem::exists(root.File("tex/sub/b.texture.txt")));
    // Nothing left to delete still succeeds; a missing folder does not.
    EXPECT_TRUE(DeleteCompressedTextures(Vok::PString(), root.File("tex").c_str()));
    EXPECT_FALSE(DeleteCompressedTextures(Vok::PString(), root.File("nosuch").c_str()));
}

TEST(TextureBatch, AFolderOutsideTheContentRootFailsEachJob) {
    SetMainThread();
    VokGetPlugins();
    Vok::ResourceSystem system;
    system.Init(nullptr);
    testutil::TempFolder root, elsewhere;
    SetContentRootPath(root.Path().c_str());
    std::filesystem::copy_file(Fixture(), elsewhere.File("a.png"));
    std::ofstream(elsewhere.File("a.texture.txt")) << "Primary=a.png\n";
    // No conversion ever renames a description out here: a conversion name
    // is someone else's file and stays as it is.
    std::ofstream(elsewhere.File("b.convert-tex.txt")) << "Primary=a.png\n";
    ResultsLog log;
    EXPECT_EQ(CompressTexturesInFolder(Vok::PString(), elsewhere.Path().c_str(), log), 0);
    EXPECT_GE(log.GetErrorCount(), 1);
    EXPECT_EQ(log.GetWarningCount(), 0);
    EXPECT_FALSE(std::filesystem::exists(elsewhere.File("a.texture")));
    EXPECT_TRUE(std::filesystem::exists(elsewhere.File("a.texture.txt")));
    EXPECT_TRUE(std::filesystem::exists(elsewhere.File("b.convert-tex.txt")));
    EXPECT_FALSE(std::filesystem::exists(elsewhere.File("b.texture.txt")));
}

// The plug-ins, a resource system and a content root of its own.
struct ConversionSetup {
    struct Plugins {
        Plugins() {
            SetMainThread();
            VokGetPlugins();
        }
    } plugins;
    Vok::ResourceSystem system;
    testutil::TempFolder root;
    ConversionSetup() {
        system.Init(nullptr);
        // Archives opened below an earlier test's root are not this one's.
        FlushAssetArchives();
        SetContentRootPath(root.Path().c_str());
    }
};

// Folders that are not plainly below the content root: reached through a
// link to the root, a link inside the root that leads out, or a path with a
// dot-dot component. Each is refused as a whole before any file in it is
// changed: the old output and the description stay as they were.
TEST(TextureBatch, AFolderNotProvenBelowTheRootChangesNothing) {
    const ConversionSetup setup;
    const testutil::TempFolder &root = setup.root;
    testutil::TempFolder elsewhere, links;
    namespace fs = std::filesystem;
    fs::create_directories(root.File("tex"));
    fs::create_directories(root.File("bin"));
    for (const std::string &folder : {root.File("tex"), elsewhere.Path()}) {
        fs::copy_file(Fixture(), folder + "/a.png");
        std::ofstream(folder + "/a.texture.txt") << "Primary=a.png\n";
        std::ofstream(folder + "/a.texture") << "old";
    }
    fs::create_directory_symlink(root.Path(), links.File("root"));
    fs::create_directory_symlink(elsewhere.Path(), root.File("out"));
    struct Case {
        std::string folder;
        const char *cause;
    };
    const Case cases[] = {
        {links.File("root") + "/tex", "is not below the content root"},
        {root.File("out"), "outside the content root"},
        {root.File("bin") + "/../tex", "holds a '..' component"},
        {root.File("tex") + "/.", "holds a '.' component"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        ResultsLog log;
        EXPECT_EQ(CompressTexturesInFolder(Vok::PString(), c.folder.c_str(), log), 0);
        EXPECT_NE(Messages(log).find(c.cause), std::string::npos) << Messages(log);
        EXPECT_EQ(log.GetErrorCount(), 1) << Messages(log);
        EXPECT_FALSE(DeleteCompressedTextures(Vok::PString(), c.folder.c_str()));
        for (const std::string &folder : {root.File("tex"), elsewhere.Path()}) {
            EXPECT_EQ(ReadText(folder + "/a.texture"), "old");
            EXPECT_EQ(ReadText(folder + "/a.texture.txt"), "Primary=a.png\n");
        }
    }
}

// A folder another conversion is working in (its lock held) is refused with
// a message; nothing in it is restored, converted or deleted. Once the lock
// is gone the same folder converts, the leftover restored.
TEST(TextureBatch, AFolderInUseByAnotherConversionIsLeftToIt) {
    const ConversionSetup setup;
    const testutil::TempFolder &root = setup.root;
    namespace fs = std::filesystem;
    fs::create_directories(root.File("tex"));
    fs::copy_file(Fixture(), root.File("tex/a.png"));
    std::ofstream(root.File("tex/a.texture.txt")) << "Primary=a.png\n";
    std::ofstream(root.File("tex/a.texture")) << "old";
    // In flight in the other conversion: renamed, its description absent.
    std::ofstream(root.File("tex/b.convert-tex.txt")) << "Primary=a.png\n";
    const int held = ::open(root.File("tex").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    ResultsLog log;
    EXPECT_EQ(CompressTexturesInFolder(Vok::PString(), root.File("tex").c_str(), log), 0);
    EXPECT_NE(Messages(log).find("another conversion is running there"), std::string::npos) << Messages(log);
    EXPECT_EQ(log.GetErrorCount(), 1);
    EXPECT_EQ(ReadText(root.File("tex/a.texture")), "old");
    EXPECT_TRUE(fs::exists(root.File("tex/b.convert-tex.txt")));
    EXPECT_FALSE(fs::exists(root.File("tex/b.texture.txt")));
    ::close(held);

    ResultsLog again;
    EXPECT_EQ(CompressTexturesInFolder(Vok::PString(), root.File("tex").c_str(), again), 2) << Messages(again);
    EXPECT_EQ(again.GetWarningCount(), 1) << Messages(again);
    EXPECT_NE(ReadText(root.File("tex/a.texture")), "old");
    EXPECT_TRUE(fs::exists(root.File("tex/b.texture")));
    EXPECT_TRUE(fs::exists(root.File("tex/b.texture.txt")));
    EXPECT_FALSE(fs::exists(root.File("tex/b.convert-tex.txt")));
}

// Images that cannot be read say why: a link to nothing, a folder.
TEST(TextureBatch, AnImageThatCannotBeReadSaysWhy) {
    const ConversionSetup setup;
    const testutil::TempFolder &root = setup.root;
    namespace fs = std::filesystem;
    fs::create_directories(root.File("tex"));
    fs::create_symlink("gone.png", root.File("tex/a.png"));
    std::ofstream(root.File("tex/a.texture.txt")) << "Primary=a.png\n";
    ResultsLog log;
    EXPECT_EQ(CompressTexturesInFolder(Vok::PString(), root.File("tex").c_str(), log), 0);
    EXPECT_NE(Messages(log).find("the image a.png does not exist: a.png is a symbolic link to 'gone.png', which does not exist"), std::string::npos)
        << Messages(log);
    EXPECT_TRUE(fs::exists(root.File("tex/a.texture.txt")));
}

// Special files as descriptions and as images: each is refused at once
// with what it is (nothing waits for a FIFO's writer or reads a device
// without end), its old output stays, and every other description of the
// folder is converted. A folder named like a description is walked as the
// folder it is.
TEST(TextureBatch, SpecialFilesAreRefusedWithTheirKindAndTheRestConverted) {
    const ConversionSetup setup;
    const testutil::TempFolder &root = setup.root;
    namespace fs = std::filesystem;
    fs::create_directories(root.File("tex"));
    fs::copy_file(Fixture(), root.File("tex/a.png"));
    std::ofstream(root.File("tex/ok.texture.txt")) << "Primary=a.png\n";
    const bool asRoot = ::geteuid() == 0;
    struct Case {
        const char *name;
        const char *cause;
    };
    std::vector<Case> cases = {
        {"fifo", "it is a FIFO (named pipe), not a regular file"},
        {"zero", "it is a device, not a regular file"},
        {"folder", "it is a folder, not a regular file"},
    };
    // Root reads whatever the permission bits say.
    if (!asRoot) cases.push_back({"unreadable", "Permission denied"});
    auto make = [](const std::string &kind, const std::string &path) {
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        if (kind == "zero") fs::create_symlink("/dev/zero", path);
        if (kind == "folder") fs::create_directory(path);
        if (kind == "unreadable") {
            std::ofstream(path) << "Primary=a.png\n";
            ::chmod(path.c_str(), 0);
        }
    };
    for (const Case &c : cases) {
        const std::string kind = c.name;
        // As the description.
        if (kind != "folder") make(kind, root.File("tex/d-" + kind + ".texture.txt"));
        std::ofstream(root.File("tex/d-" + kind + ".texture")) << "old";
        // As the image.
        make(kind, root.File("tex/i-" + kind + ".png"));
        std::ofstream(root.File("tex/i-" + kind + ".texture.txt")) << "Primary=i-" << kind << ".png\n";
        std::ofstream(root.File("tex/i-" + kind + ".texture")) << "old";
    }
    // A folder named as a description holds one of its own.
    fs::create_directories(root.File("tex/d-folder.texture.txt"));
    fs::copy_file(Fixture(), root.File("tex/d-folder.texture.txt/b.png"));
    std::ofstream(root.File("tex/d-folder.texture.txt/b.texture.txt")) << "Primary=b.png\n";

    ResultsLog log;
    EXPECT_EQ(CompressTexturesInFolder(Vok::PString(), root.File("tex").c_str(), log), 0);
    const std::string messages = Messages(log);
    int expected = 0;
    for (const Case &c : cases) {
        const std::string kind = c.name;
        SCOPED_TRACE(kind);
        if (kind != "folder") {
            EXPECT_NE(messages.find("Unable to convert '" + root.File("tex/d-" + kind + ".texture.txt") +
                                    "': the description cannot be read: " + c.cause),
                      std::string::npos)
                << messages;
            EXPECT_FALSE(fs::exists(root.File("tex/d-" + kind + ".convert-tex.txt")));
            ++expected;
        }
        EXPECT_NE(messages.find("Unable to load source texture 'i-" + kind + ".texture.txt' in subst 'tex': i-" + kind +
                                ".png cannot be used as a texture: " + c.cause),
                  std::string::npos)
            << messages;
        ++expected;
        EXPECT_EQ(ReadText(root.File("tex/d-" + kind + ".texture")), "old");
        EXPECT_EQ(ReadText(root.File("tex/i-" + kind + ".texture")), "old");
        EXPECT_TRUE(fs::exists(root.File("tex/i-" + kind + ".texture.txt")));
    }
    EXPECT_EQ(log.GetErrorCount(), expected) << messages;
    EXPECT_TRUE(fs::exists(root.File("tex/ok.texture")));
    EXPECT_TRUE(fs::exists(root.File("tex/d-folder.texture.txt/b.texture")));
    EXPECT_EQ(fs::read_symlink(root.File("tex/d-zero.texture.txt")), "/dev/zero");
}

// Symbolic links to folders: one that leads inside the root is converted
// (and its outputs deleted) like any folder, each folder once even when
// reached twice or through a circle; one that leads out is named in a
// warning with the reason and nothing there is touched. The next run does
// the same.
TEST(TextureBatch, LinkedFoldersAreConvertedInsideTheRootAndNamedOutside) {
    const ConversionSetup setup;
    const testutil::TempFolder &root = setup.root;
    testutil::TempFolder elsewhere;
    namespace fs = std::filesystem;
    fs::create_directories(root.File("tex"));
    fs::create_directories(root.File("other/deep"));
    for (const std::string &folder : {root.File("other/deep"), elsewhere.Path()}) {
        fs::copy_file(Fixture(), folder + "/a.png");
        std::ofstream(folder + "/a.texture.txt") << "Primary=a.png\n";
    }
    fs::create_directory_symlink(root.File("other/deep"), root.File("tex/inside"));
    fs::create_directory_symlink(elsewhere.Path(), root.File("tex/outside"));
    fs::create_directory_symlink(root.File("tex"), root.File("tex/circle"));
    fs::create_symlink("nothing-here", root.File("tex/dangling"));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ResultsLog log;
        EXPECT_EQ(CompressTexturesInFolder(Vok::PString(), root.File("tex").c_str(), log), 2) << Messages(log);
        EXPECT_EQ(log.GetErrorCount(), 0) << Messages(log);
        EXPECT_EQ(log.GetWarningCount(), 1) << Messages(log);
        EXPECT_NE(Messages(log).find("Skipped the descriptions below '" + root.File("tex/outside") +
                                     "': it is a symbolic link to the folder '" +
                                     fs::canonical(elsewhere.Path()).string() +
                                     "', outside the content root '" + fs::canonical(root.Path()).string() + "'"),
                  std::string::npos)
            << Messages(log);
        EXPECT_TRUE(fs::exists(root.File("other/deep/a.texture")));
        EXPECT_FALSE(fs::exists(elsewhere.File("a.texture")));
        EXPECT_FALSE(fs::exists(elsewhere.File("a.convert-tex.txt")));
    }
    EXPECT_TRUE(DeleteCompressedTextures(Vok::PString(), root.File("tex").c_str()));
    EXPECT_FALSE(fs::exists(root.File("other/deep/a.texture")));
    EXPECT_TRUE(fs::exists(root.File("other/deep/a.texture.txt")));
}

// A one-letter folder directly below the root ("a:" would read as a drive)
// is converted, in its own case, and a second run replaces its outputs; a
// failing description there keeps its old output.
TEST(TextureBatch, OneLetterFoldersBelowTheRootAreConverted) {
    const ConversionSetup setup;
    const testutil::TempFolder &root = setup.root;
    namespace fs = std::filesystem;
    for (const char *folder : {"a", "K", "k"}) {
        fs::create_directories(root.File(folder));
        fs::copy_file(Fixture(), root.File(std::string(folder) + "/" + folder + ".png"));
        std::ofstream(root.File(std::string(folder) + "/t.texture.txt")) << "Primary=" << folder << ".png\n";
    }
    std::ofstream(root.File("a/bad.texture.txt")) << "Primary=gone.png\n";
    std::ofstream(root.File("a/bad.texture")) << "old";
    for (int run = 0; run < 2; ++run) {
        for (const char *folder : {"a", "K", "k"}) {
            SCOPED_TRACE(std::string(folder) + " run " + std::to_string(run));
            ResultsLog log;
            const int result = CompressTexturesInFolder(Vok::PString(), root.File(folder).c_str(), log);
            EXPECT_EQ(result, folder == std::string("a") ? 0 : 2) << Messages(log);
            EXPECT_EQ(Messages(log).find("Unable to open subst"), std::string::npos) << Messages(log);
            EXPECT_TRUE(fs::exists(root.File(std::string(folder) + "/t.texture")));
            EXPECT_TRUE(fs::exists(root.File(std::string(folder) + "/t.texture.txt")));
        }
        EXPECT_EQ(ReadText(root.File("a/bad.texture")), "old");
    }
}

} // namespace
