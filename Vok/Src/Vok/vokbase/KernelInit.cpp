// The kernel's process-wide start (KernelInit) and end (KernelShutdown).
#include "vokbase/KernelInit.h"
#include "vokbase/Plugin.h"

#include "vokbase/Kernel.h"
#include "vokbase/PString.h"
#include "vokbase/Task.h"
#include "vokbase/platform/Platform.h"

#include <new>

namespace Vok {

extern TaskManager *g_taskManager;

namespace {

LogTask *g_logTask = nullptr;
KernelLists *g_kernelLists = nullptr;

// Constant-initialised, so the table exists before any initialiser runs; its
// destructor (the process's exit destructors) releases the names.
PString g_staticNames[kStaticNameCount];

const char *const kStaticNameTexts[kStaticNameCount] = {
    "OnMinZoom",      "OnMaxZoom",        "OnMinPitch",       "OnMaxPitch",     "OnMinYaw",
    "OnMaxYaw",       "OnMinRoll",        "OnMaxRoll",        "OnMinTargetPitch", "OnMaxTargetPitch",
    "OnMinTargetYaw", "OnMaxTargetYaw",   "undefined",        "default",        "MCP",
    "NULL",           "BaseLandscape",    "Sky",              "Main_void",      "UserInterface",
    "",
};

const PString kNoName;

} // namespace

void KernelInit() {
    // 1. The calling thread is the main thread.
    SetMainThreadId(Platform::CurrentThreadId());
    // 2. The pooled-string cache (with its exit callback).
    KernelOnceInit();
    if (!PString::cache) {
        try {
            PString::cache = new PStringCache;
        } catch (const std::bad_alloc &) {
        }
    }
    // 3. The static names.
    for (int i = 0; i < kStaticNameCount; ++i) g_staticNames[i] = kStaticNameTexts[i];
    // 4. The task manager. A manager that is already there hands its tasks
    //    over, so that their links and list entries stay valid.
    TaskManager *old = g_taskManager;
    TaskManager *fresh = nullptr;
    try {
        fresh = new TaskManager;
    } catch (const std::bad_alloc &) {
    }
    if (old && fresh) {
        fresh->TakeTasksFrom(*old);
        delete old;
    } else if (old) {
        // No new manager could be made: the old one stays in use.
        fresh = old;
    }
    g_taskManager = fresh;
    // 5. The log task. One made by an earlier KernelInit is deleted (it
    //    unregisters from the manager) once the new one exists.
    LogTask *oldLogTask = g_logTask;
    g_logTask = nullptr;
    try {
        g_logTask = new LogTask;
    } catch (const std::bad_alloc &) {
    }
    delete oldLogTask;
    // 6. The kernel's list object, kept when it exists.
    if (!g_kernelLists) {
        try {
            g_kernelLists = new KernelLists;
        } catch (const std::bad_alloc &) {
        }
    }
}

void KernelShutdown() {
    try {
        // Registered plug-in types hold the plug-in system; they go first.
        PluginSystem::ReleaseRegisteredTypes();
        if (KernelLists *lists = g_kernelLists) {
            g_kernelLists = nullptr;
            for (IList &list : lists->lists) list.Clear();
            delete lists;
        }
        if (LogTask *task = g_logTask) {
            g_logTask = nullptr;
            delete task;
        }
        if (TaskManager *manager = g_taskManager) {
            // The manager stays reachable while its run-list tasks are
            // deleted, so that each one leaves the task lists.
            delete manager;
            g_taskManager = nullptr;
        }
    } catch (...) {
        // Shut-down never lets an exception escape.
    }
}

LogTask *GetLogTask() { return g_logTask; }
KernelLists *GetKernelLists() { return g_kernelLists; }

const PString &StaticName(int index) {
    if (index < 0 || index >= kStaticNameCount) return kNoName;
    return g_staticNames[index];
}

} // namespace Vok
