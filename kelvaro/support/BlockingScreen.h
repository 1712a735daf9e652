#pragma once
// BlockingScreen: the full-screen wait picture that the main thread puts up
// while it waits for a lock held by another thread or process, so that a
// window of the process keeps being painted and takes no input meanwhile.
//
// The picture is drawn on the display of an attached render target. These
// programs never attach one (they have no window), so Show, Hide and Update
// return at once without effect, LoadImage finds nothing to load into and
// the drawing path is not part of the build. The class keeps the state a
// program with a display would use, so that the lock code can call it
// unconditionally.
#include "vokbase/PString.h"

#include <cstdint>

class BlockingScreen {
public:
    // The picture's file in the folder "data".
    static constexpr const char *kImageName = "BlockingScreen.jpg";
    static constexpr const char *kImageFolder = "data";

    // Picture rectangles against the reference size 1280 x 768:
    // 1 the reference size centred, 2 the largest 5:3 rectangle that fits,
    // 3 the reference size scaled to cover the target, other values the
    // whole target.
    enum ScaleMode : int32_t { kScaleNone = 1, kScaleFit = 2, kScaleCover = 3 };

    // The process-wide instance, made on first use, destroyed at exit.
    static BlockingScreen &Instance();

    virtual ~BlockingScreen();
    BlockingScreen(const BlockingScreen &) = delete;
    BlockingScreen &operator=(const BlockingScreen &) = delete;

    // Puts the picture up (nested: only the first Show draws). Nothing
    // without a render target.
    void Show();
    // Takes one Show back; the last one releases the picture. Nothing
    // without a render target.
    void Hide();
    // Draws the picture again and handles the thread's pending window
    // messages, throwing keyboard and mouse input away. Nothing without a
    // render target.
    void Update();

    // Loads the picture into a texture of the display; false when there is
    // no display to load it into, or the picture cannot be read.
    bool LoadImage();
    // Lets the texture and the material go.
    void ReleaseImage();

    bool HasRenderTarget() const { return renderTarget != nullptr; }
    int32_t GetShowCount() const { return showCount; }
    int32_t GetScaleMode() const { return scaleMode; }
    const Vok::PString &GetImageName() const { return imageName; }

    // The display state saved around a drawing and put back after it.
    struct DisplayState {
        int32_t blendSource = 1;
        int32_t blendDestination = 0;
        int32_t cullMode = 0;
        uint8_t alphaTest = 0;
        uint8_t alphaBlend = 0;
        uint8_t depthWrite = 0;
        uint8_t depthTest = 0;
        uint8_t lighting = 0;
        int32_t matrixMode = 0;
        float matrices[2][4][4] = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}},
                                   {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
        struct Viewport {
            int32_t x = 0, y = 0, width = 0, height = 0;
        } viewport;
    };
    const DisplayState &GetSavedState() const { return saved; }

private:
    BlockingScreen();

    void *renderTarget = nullptr; // the engine render object drawn on; never attached here
    Vok::PString imageName;
    int32_t scaleMode = kScaleCover;
    int32_t showCount = 0;
    void *texture = nullptr;      // the picture in the display's memory
    uintptr_t material = 0;       // engine material handle, 0 when none
    DisplayState saved;
};
