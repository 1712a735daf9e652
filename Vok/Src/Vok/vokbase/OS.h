#pragma once
// Vok::OS: the process context that a program hands to the kernel at
// start-up: its command line, its name, its module instance, its main window
// and the options built from them.
//
// The program fills the options after construction, with Init (or Init of
// Vok::Options on the object GetOptions returns), then starts the log with
// Log::Init on the same options object (the log task does that).
#include "vokbase/VokString.h"

namespace Vok {

class Options;

class OS {
public:
    // Stores the four values (the command line copied, the name not copied:
    // it must outlive the object) and creates an empty Options object.
    // State is 0. window may be null (console programs have none).
    OS(const char *commandLine, const char *name, void *instance, void *window);
    OS(const OS &) = delete;
    OS &operator=(const OS &) = delete;
    // Frees every option and the options object, releases the command-line
    // copy.
    ~OS();

    // Fills the options: Options::Init with the program name and the stored
    // command line (environment, options files, then the command line).
    void Init();

    Options *GetOptions() const { return options_; }
    void *GetInstance() const { return instance_; }
    int GetState() const { return state_; }
    const char *GetName() const { return name_; }
    void *GetWindow() const { return window_; }
    const String &GetCommandLine() const { return commandLine_; }

private:
    void *instance_;
    int state_ = 0;
    const char *name_;
    Options *options_;
    void *window_;
    String commandLine_;
};

} // namespace Vok
