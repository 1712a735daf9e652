/*
 * Builds the process context with an empty option set, fills the options from the stored name and
 * command line on Init, and frees them on destruction.
 */
#include "vokbase/OS.h"

#include "vokbase/Options.h"

namespace Vok {

OS::OS(const char *commandLine, const char *name, void *instance, void *window)
    : instance_(instance), name_(name), options_(new Options), window_(window), commandLine_(commandLine) {}

OS::~OS() {
    delete options_;
    options_ = nullptr;
}

void OS::Init() { options_->Init(name_, commandLine_); }

} // namespace Vok
