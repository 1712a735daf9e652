// The null render kernel and the resource system's settings: both command
// lines of the content tool start them.
#include "vokbase/OS.h"
#include "vokbase/Options.h"
#include "vokdraw/RenderKernel.h"
#include "vokstore/ResourceSystem.h"

#include <gtest/gtest.h>

namespace {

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
        Vok::OS os(c.commandLine, "Kelvaro", nullptr, nullptr);
        os.GetOptions()->ProcessRaw(c.commandLine);
        Vok::RenderKernel kernel(nullptr, 8.0f);
        EXPECT_FALSE(kernel.IsInitialised());
        EXPECT_TRUE(kernel.Init(&os, nullptr)) << c.commandLine;
        EXPECT_EQ(kernel.GetMode(), c.mode) << c.commandLine;
        EXPECT_EQ(kernel.GetFrameCount(), 0u);
        EXPECT_FLOAT_EQ(kernel.GetVersion(), 8.0f);
    }
    Vok::RenderKernel kernel(nullptr, 8.0f);
    EXPECT_FALSE(kernel.Init(nullptr, nullptr));
}

TEST(ResourceSystem, ReadsItsThreeSettings) {
    {
        Vok::ResourceSystem system;
        system.Init(nullptr);
        EXPECT_TRUE(system.IsInitialised());
        EXPECT_TRUE(system.CachingEnabled());
        EXPECT_EQ(system.MemoryBudgetMB(), 64);
        EXPECT_FALSE(system.InstantBin());
    }
    {
        Vok::Options options;
        options.ProcessRaw("-ResourceCaching=off -ResourceMemory=256 -ResourceInstantBin");
        Vok::ResourceSystem system;
        system.Init(&options);
        EXPECT_FALSE(system.CachingEnabled());
        EXPECT_EQ(system.MemoryBudgetMB(), 256);
        EXPECT_TRUE(system.InstantBin());
    }
    {
        Vok::Options options;
        options.ProcessRaw("-ResourceMemory=-5");
        Vok::ResourceSystem system;
        system.Init(&options);
        EXPECT_EQ(system.MemoryBudgetMB(), 64);
    }
}

} // namespace
