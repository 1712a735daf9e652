// The null render kernel and the resource system's settings: both command
// lines of the content tool start them.
#include "vokbase/OS.h"
#include "vokbase/Options.h"
#include "vokdraw/RenderKernel.h"
#include "vokstore/ResourceSystem.h"

#include <gtest/gtest.h>

namespace {

// OpenGL mode is chosen only for -render=OpenGL without -NullRender. -NullRender wins over
// -render=OpenGL, and Direct3D or an empty line falls back to Null. Init succeeds in every one of
// these cases.
TEST(RenderKernel, AcceptsBothCommandLinesAndDrawsNothing) {
    struct Case {
        const char *commandLine;
        Vok::RenderKernel::Mode mode;
    };
    const Case cases[] = {
        {"-render=OpenGL -hidewindow -LogFile=/dev/null", Vok::RenderKernel::Mode::OpenGL},
        {"-NullRender -LogFile=/dev/null", Vok::RenderKernel::Mode::Null},
        {"-render=OpenGL -NullRender", Vok::RenderKernel::Mode::Null},
        {"-render=Direct3D", Vok::RenderKernel::Mode::Null},
        {"", Vok::RenderKernel::Mode::Null},
    };
    for (const Case &c : cases) {
        // The command line goes both to the OS and to its options object, so the kernel can read
        // the flags through the OS.
        Vok::OS os(c.commandLine, "Kelvaro", nullptr, nullptr);
        os.GetOptions()->ProcessRaw(c.commandLine);
        // The version given to the constructor is what GetVersion returns. The kernel is
        // uninitialised and at frame 0 until Init.
        Vok::RenderKernel kernel(nullptr, 8.0f);
        EXPECT_FALSE(kernel.IsInitialised());
        EXPECT_TRUE(kernel.Init(&os, nullptr)) << c.commandLine;
        EXPECT_EQ(kernel.GetMode(), c.mode) << c.commandLine;
        EXPECT_EQ(kernel.GetFrameCount(), 0u);
        EXPECT_FLOAT_EQ(kernel.GetVersion(), 8.0f);
    }
    Vok::RenderKernel kernel(nullptr, 8.0f);
    // Without an OS, Init fails.
    EXPECT_FALSE(kernel.Init(nullptr, nullptr));
}

// With no options object, or an empty one, the defaults are caching on, 30000000 bytes and no
// instant bin. -ResourceMemory counts millions of bytes (256 gives 256000000), and -5 is raised to
// the 10000000 floor.
TEST(ResourceSystem, ReadsItsThreeSettings) {
    struct Case {
        const char *options; // null: no options object
        bool caching;
        uint32_t memoryLimit;
        bool instantBin;
    };
    const Case cases[] = {
        {nullptr, true, 30000000u, false},
        {"", true, 30000000u, false},
        {"-ResourceCaching=off -ResourceMemory=256 -ResourceInstantBin", false, 256000000u, true},
        {"-ResourceCaching=on -ResourceMemory=-5", true, 10000000u, false}, // below the floor of 10 MB
    };
    for (const Case &c : cases) {
        Vok::Options options;
        if (c.options) options.ProcessRaw(c.options);
        Vok::ResourceSystem system;
        EXPECT_FALSE(system.IsInitialised());
        // Init accepts a null options pointer and still marks the system initialised.
        system.Init(c.options ? &options : nullptr);
        const char *name = c.options ? c.options : "(none)";
        EXPECT_TRUE(system.IsInitialised()) << name;
        EXPECT_EQ(system.CachingEnabled(), c.caching) << name;
        EXPECT_EQ(system.MemoryLimit(), c.memoryLimit) << name;
        EXPECT_EQ(system.InstantBin(), c.instantBin) << name;
    }
}

} // namespace
