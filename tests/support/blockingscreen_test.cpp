/*
 * Checks the single BlockingScreen that Instance hands out: its starting state, and that without a
 * render target the show, update, hide and image calls return at once and leave the show count at
 * zero, even when four threads call them together. All tests share that instance, so each relies
 * on no test here giving it a render target.
 */
#include "kelvaro/support/BlockingScreen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

TEST(BlockingScreen, OneInstance) {
    BlockingScreen &a = BlockingScreen::Instance();
    BlockingScreen &b = BlockingScreen::Instance();
    EXPECT_EQ(&a, &b);
}

TEST(BlockingScreen, StateAfterConstruction) {
    const BlockingScreen &s = BlockingScreen::Instance();
    EXPECT_FALSE(s.HasRenderTarget());
    EXPECT_EQ(std::string(static_cast<const char *>(s.GetImageName())), "BlockingScreen.jpg");
    EXPECT_EQ(s.GetScaleMode(), 3);
    EXPECT_EQ(s.GetShowCount(), 0);
    const auto &st = s.GetSavedState();
    EXPECT_EQ(st.blendSource, 1);
    EXPECT_EQ(st.blendDestination, 0);
    for (const auto &m : st.matrices)
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) EXPECT_EQ(m[r][c], r == c ? 1.0f : 0.0f);
}

// Without a render target every operation returns at once and changes
// nothing, however it is nested and from whichever thread.
TEST(BlockingScreen, NothingWithoutARenderTarget) {
    BlockingScreen &s = BlockingScreen::Instance();
    // The start time bounds the whole test to five seconds, so any call that waited would make it
    // fail.
    const auto start = std::chrono::steady_clock::now();
    s.Show();
    s.Show();
    s.Update();
    EXPECT_EQ(s.GetShowCount(), 0);
    // Three hides after two shows must still leave the count at zero, never below it.
    s.Hide();
    s.Hide();
    s.Hide();
    EXPECT_EQ(s.GetShowCount(), 0);
    EXPECT_FALSE(s.LoadImage());
    s.ReleaseImage();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&s] {
            for (int i = 0; i < 1000; ++i) {
                s.Show();
                s.Update();
                s.Hide();
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(s.GetShowCount(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
