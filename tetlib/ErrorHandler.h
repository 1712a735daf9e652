#pragma once
// The validation engine's error handler: the one place where validation
// findings are collected. The program makes it first at start-up and
// destroys it last at shut-down.
namespace ZUDLib {

class ErrorHandler {
public:
    // Makes the handler; false when one exists already.
    static bool Create();
    // Destroys the handler; nothing when there is none.
    static void Destroy();
    // The handler, or null.
    static ErrorHandler *Instance();

private:
    ErrorHandler() = default;
    ~ErrorHandler() = default;
};

} // namespace ZUDLib
