// Vok::OS: the stored values, the owned options and Init.
#include "vokbase/OS.h"
#include "vokbase/Options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Unlike the helper in the Options tests, this copy stops at the first NUL.
std::string Value(const Vok::Options &o, const char *name) {
    Vok::String v("<absent>");
    o.Get(name, v);
    const char *t = v;
    return t ? std::string(t) : std::string();
}

// The state starts at 0, and the options stay empty until Init is called.
TEST(OS, ConstructorStoresValues) {
    char commandLine[] = "-Render=OpenGL -HideWindow";
    static const char name[] = "OsTestProgram";
    int instanceObject = 0, windowObject = 0;
    Vok::OS os(commandLine, name, &instanceObject, &windowObject);
    // The command line is copied, the name is not.
    std::strcpy(commandLine, "changed");
    EXPECT_EQ(std::string(os.GetCommandLine()), "-Render=OpenGL -HideWindow");
    EXPECT_EQ(os.GetName(), name);
    EXPECT_EQ(os.GetInstance(), &instanceObject);
    EXPECT_EQ(os.GetWindow(), &windowObject);
    EXPECT_EQ(os.GetState(), 0);
    ASSERT_NE(os.GetOptions(), nullptr);
    EXPECT_EQ(os.GetOptions()->Count(), 0);
}

// Init reads the program's variable before the command line, so the appends give "X,OpenGL". The
// variable is only needed during Init. Init leaves the null window unchanged.
TEST(OS, InitReadsProgramOptionsThenCommandLine) {
    ::setenv("OsTestProgramOptions", "+Render=X -Env", 1);
    Vok::OS os("+Render=OpenGL -HideWindow", "OsTestProgram", nullptr, nullptr);
    os.Init();
    ::unsetenv("OsTestProgramOptions");
    Vok::Options *o = os.GetOptions();
    EXPECT_EQ(Value(*o, "Render"), "X,OpenGL");
    EXPECT_TRUE(o->Get("Env"));
    bool hide = false;
    EXPECT_TRUE(o->GetBool("HideWindow", false, hide));
    EXPECT_TRUE(hide);
    EXPECT_EQ(os.GetWindow(), nullptr);
}

// A null command line gives an empty one, and Init still runs with a null name.
TEST(OS, NullCommandLineAndName) {
    Vok::OS os(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(os.GetCommandLine().Length(), 0);
    os.Init();
    EXPECT_FALSE(os.GetOptions()->Get("Render"));
}

} // namespace
