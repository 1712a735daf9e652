// The kernel's first-use initialisation.
#include "vokbase/Kernel.h"

#include "vokbase/PString.h"
#include "vokbase/platform/Platform.h"

#include <clocale>
#include <mutex>

namespace Vok {
namespace {

std::once_flag g_once;

// Pushed first, so it runs last among the exit callbacks. The pointer is
// cleared before the cache goes, so that PStrings destroyed later (statics
// whose destructors run after the exit callbacks) leave their node alone.
void DestroyPStringCache() {
    PStringCache *c = PString::cache;
    PString::cache = nullptr;
    delete c;
}

} // namespace

void KernelOnceInit() {
    std::call_once(g_once, [] {
        // Character classification is plain ASCII: the kernel's code page is
        // Windows-1252 and case is mapped for ASCII letters only, so the
        // "C" classification is the right one.
        std::setlocale(LC_CTYPE, "C");
        SetMainThreadId(Platform::CurrentThreadId());
        if (!PString::cache) PString::cache = new PStringCache;
        ExitCallbacks::Push(&DestroyPStringCache);
    });
}

} // namespace Vok
