#include "tetlib/ErrorHandler.h"

namespace ZUDLib {

namespace {
ErrorHandler *g_instance = nullptr;
}

bool ErrorHandler::Create() {
    if (g_instance) return false;
    g_instance = new ErrorHandler();
    return true;
}

void ErrorHandler::Destroy() {
    delete g_instance;
    g_instance = nullptr;
}

ErrorHandler *ErrorHandler::Instance() {
    return g_instance;
}

} // namespace ZUDLib
