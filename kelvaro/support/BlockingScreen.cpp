#include "kelvaro/support/BlockingScreen.h"

BlockingScreen &BlockingScreen::Instance() {
    static BlockingScreen instance;
    return instance;
}

BlockingScreen::BlockingScreen() : imageName(kImageName) {}

BlockingScreen::~BlockingScreen() { ReleaseImage(); }

// Every operation that draws needs a render target. None is ever attached in
// these programs, so each returns at once and leaves the state (the show
// count among it) as it is.
void BlockingScreen::Show() {}

void BlockingScreen::Hide() {}

void BlockingScreen::Update() {}

// No display to make a texture of.
bool BlockingScreen::LoadImage() { return false; }

void BlockingScreen::ReleaseImage() {
    texture = nullptr;
    material = 0;
}
