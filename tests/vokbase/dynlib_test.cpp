/*
 * Checks how DynamicLibrary turns a requested module name into a disk path, and how loading,
 * symbol lookup and reloading behave, using test modules from the folder TESTLIB_DIR names.
 */
#include "vokbase/DynamicLibrary.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

using Vok::DynamicLibrary;

TEST(DynamicLibrary, MapsWindowsNamesToSharedObjects) {
    // Names without a folder resolve against the program's own folder, so those expected paths are
    // built from it with a trailing separator.
    const std::string exeDir = Vok::Platform::ExecutableFolder() + "/";
    struct Case {
        const char *in;
        std::string out;
    } cases[] = {
        {"/opt/x/plug.dll", "/opt/x/libplug.so"},
        {"/opt/x/Plug.DLL", "/opt/x/libPlug.so"},
        {"\\opt\\x\\plug.dll", "/opt/x/libplug.so"},
        {"/opt/x/libplug.so", "/opt/x/libplug.so"},
        {"plug.dll", exeDir + "libplug.so"}, // never the working folder
        {"libplug.so", exeDir + "libplug.so"},
        {".dll", exeDir + ".dll"},
    };
    // Per the table, a .dll ending in any case becomes lib<name>.so, backslashes become slashes,
    // .so names are kept, and a bare ".dll" is only placed in the program folder.
    for (const auto &c : cases) EXPECT_EQ(DynamicLibrary::MapFileName(c.in), c.out) << c.in;
    EXPECT_EQ(DynamicLibrary::MapFileName(nullptr), "");
}

TEST(DynamicLibrary, LoadAndFindSymbols) {
    DynamicLibrary lib;
    ASSERT_TRUE(lib.Load(TESTLIB_DIR "/testplug.dll")) << lib.LastError();
    // Starting from a non-null value lets the failed lookup below show that GetSymbol sets the
    // output to null.
    void *sym = reinterpret_cast<void *>(1);
    ASSERT_TRUE(lib.GetSymbol(&sym, "TestPlugAnswer"));
    EXPECT_EQ(reinterpret_cast<int (*)()>(sym)(), 42);
    EXPECT_FALSE(lib.GetSymbol(&sym, "NoSuchEntry"));
    EXPECT_EQ(sym, nullptr);
}

TEST(DynamicLibrary, SecondLoadReplacesTheFirst) {
    DynamicLibrary lib;
    ASSERT_TRUE(lib.Load(TESTLIB_DIR "/testplug.dll"));
    ASSERT_TRUE(lib.Load(TESTLIB_DIR "/otherplug.dll"));
    void *sym = nullptr;
    EXPECT_FALSE(lib.GetSymbol(&sym, "TestPlugAnswer")) << "the first module must be freed";
    EXPECT_TRUE(lib.GetSymbol(&sym, "OtherPlugAnswer"));
    // A failing load leaves no module loaded.
    EXPECT_FALSE(lib.Load(TESTLIB_DIR "/missing.dll"));
    EXPECT_FALSE(lib.IsLoaded());
    EXPECT_FALSE(lib.GetSymbol(&sym, "OtherPlugAnswer"));
    EXPECT_FALSE(lib.LastError().empty());
}
